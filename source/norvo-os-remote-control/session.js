// One remote session from dial to close: the dial, the live connection with its
// unit hold, failure codes with their words and reconnect plan, and the screens'
// life. What the page uses of it (the picture takes the frame-rate rule and the
// pace of key-frame asks); tests reach the pieces in session/ directly.
export { dial } from './session/dial.js';
export { Connection, streamFps } from './session/connection.js';
export { KeyAsks, KEY_ASK_AGAIN_MS, KEY_ANSWER_MAX_MS } from './session/key-asks.js';
export { SessionFailure, failureCode, failureWords, reconnectPlan, keepWhenLived, parseAppearance } from './session/failures.js';
export { Screens, Life } from './session/life.js';
