// The page's entry module: its platform checks, its screens and its start-up.
import { page } from './app/state.js';

page.root = new URL('./', import.meta.url);

export * from './app/platform.js';
export { page };
