// Frame generation and upscaling on WebGL2: the schedule that fits made
// pictures into free display frames, the GPU passes, and the presenter.
export * from './framegen/schedule.js';
