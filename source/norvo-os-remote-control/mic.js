// This device's microphone for the computer: capture, framing into 20 ms
// frames, Opus encoding, and the session screen's microphone state.
import { openAppMic, openPageMic } from './mic/capture.js';
import { Microphone as MicrophoneState } from './mic/control.js';

export {
  MIC_RATE,
  MIC_FRAME,
  MIC_WORDS,
  pageCanCapture,
  appCanCapture,
  micStoppedWhy,
  opusEncoderKind,
  micEncoder,
  openAppMic,
} from './mic/capture.js';
export { Framer } from './shared/framer.js';
export { RESUME_WAIT_MS } from './mic/control.js';

/** The worklet module that frames the capture, beside this one. */
export const MIC_WORKLET = new URL('./mic-worklet.js', import.meta.url);

/** Opens the page's own capture on the audio context; {close()}. */
export function openMic(options) {
  return openPageMic({ worklet: MIC_WORKLET, ...options });
}

/** The session screen's microphone, capturing with openMic or openAppMic unless told otherwise. */
export class Microphone extends MicrophoneState {
  constructor(options) {
    super({ openPage: openMic, openApp: openAppMic, ...options });
  }
}
