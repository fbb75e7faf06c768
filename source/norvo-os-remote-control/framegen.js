// Frame generation and upscaling on WebGL2: the schedule that fits made
// pictures into free display frames, the GPU passes, and the presenter.
export * from './framegen/schedule.js';
export { Gpu, FrameGenError } from './framegen/passes.js';
export { UNITS } from './framegen/shaders.js';
export { frameGenPresenter, standIn2d, CONTEXT_ATTRIBUTES, RESTORE_WAIT_MS } from './framegen/presenter.js';
