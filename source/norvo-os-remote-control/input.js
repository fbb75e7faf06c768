// This device's input for the computer: the controller and the local zoom it
// drives, and picture coordinates for whatever places things on the picture.
export { InputController } from './input/controller.js';
export { View, normalizePoint } from './input/view.js';
