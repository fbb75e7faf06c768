// The page's entry module: its platform checks, its screens and its start-up.
import { page } from './app/state.js';

// Marks the root at once: the boot guard leaves the page to this module from now on.
if (typeof document !== 'undefined') document.documentElement.setAttribute('data-boot', 'app');
page.root = new URL('./', import.meta.url);

export * from './app/platform.js';
export { start, takeLinkFromLocation, startFailureCard, noCarrierCard } from './app/start.js';
export { page };
