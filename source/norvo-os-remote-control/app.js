// The page's entry module: its platform checks, its screens and its start-up.
import { Screens } from './session.js';
import { page } from './app/state.js';
import { start } from './app/start.js';
import * as screens from './app/screens.js';
import { session } from './app/session-screen.js';
import { measureRefresh } from './video.js';

// Marks the root at once: the boot guard leaves the page to this module from now on.
if (typeof document !== 'undefined') document.documentElement.setAttribute('data-boot', 'app');
page.root = new URL('./', import.meta.url);
page.screens = new Screens();
page.openSession = (options) => session(options);

export * from './app/platform.js';
export * from './app/screens.js';
export { start, startFailureCard, noCarrierCard } from './app/start.js';
export { page };
export { session, stateWords, statsText, afterEnd } from './app/session-screen.js';

if (typeof document !== 'undefined' && document.getElementById('app')) {
  void start(screens, { applyLook: screens.applyLook, measureRefresh: () => measureRefresh() });
}
