// This device's input for the computer: the controller, its rules for keys,
// wheel, touch and the computer's pointer image, and picture coordinates with the
// local zoom.
export * from './input/view.js';
export * from './input/keys.js';
export * from './input/wheel.js';
export * from './input/cursor.js';
export * from './input/controller.js';
