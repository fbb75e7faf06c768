// One remote session from dial to close: the dial, the live connection with its
// unit hold, failure codes with their words and reconnect plan, and the screens' life.
export * from './session/failures.js';
export * from './session/connection.js';
export * from './session/dial.js';
export * from './session/screens.js';
