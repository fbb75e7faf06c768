// The session screen's microphone: when a capture opens and closes, its stream
// numbers, what the computer is told and what the person sees.
import { MIC_RATE, MIC_WORDS, appCanCapture, micStoppedWhy, opusEncoderKind, pageCanCapture } from './capture.js';
import { pageTimers } from '../shared/helpers.js';
import { bestEffortAsync, trace } from '../shared/trace.js';

/** How long a resume of the audio context is waited for before the person is asked to tap. */
export const RESUME_WAIT_MS = 500;

const noop = () => {};

export class Microphone {
  #o;
  #capture = null; // {stream, close}
  #opening = false;
  #waking = false;
  #wanted = false;
  #turnedOff = false;
  #counter = 0;
  #ended = false;

  /**
   * connection: the live Connection; core; audioContext(): the page's context
   * (made on first use) or null; opusReady(): loads the core's Opus module;
   * toast(text); onButton({shown, pressed}); visible(): the page shows;
   * openPage / openApp: the two captures (openMic, openAppMic); timers.
   */
  constructor(options) {
    const scope = options.scope ?? globalThis;
    this.#o = {
      audioContext: () => null,
      opusReady: () => Promise.resolve(),
      toast: noop,
      onButton: noop,
      visible: () => scope.document?.visibilityState !== 'hidden',
      encoderKind: () => opusEncoderKind(scope),
      pageCan: () => pageCanCapture(scope),
      appCan: () => appCanCapture(scope),
      timers: pageTimers(),
      ...options,
      scope,
    };
  }

  /** [Query] The open capture's stream number, or 0. */
  get stream() {
    return this.#capture?.stream ?? 0;
  }

  /** [Query] The last stream number taken. */
  get counter() {
    return this.#counter;
  }

  #button() {
    this.#o.onButton({ shown: this.#wanted, pressed: this.#capture !== null });
  }

  #send(message) {
    const conn = this.#o.connection;
    if (this.#ended || !conn.open) return;
    try {
      conn.control(message);
    } catch (e) {
      // a message the connection refuses is not sent
      trace('microphone: message not sent', e);
    }
  }

  #allowed() {
    return !this.#ended && this.#wanted && !this.#turnedOff && this.#o.visible() && this.#o.connection.open;
  }

  /** [Command] "mic.wanted": the computer wants this device's microphone. */
  wanted() {
    this.#wanted = true;
    this.#turnedOff = false;
    this.#button();
    return this.start();
  }

  /** [Command] "mic.unwanted". */
  unwanted() {
    this.#wanted = false;
    this.stop();
    this.#button();
  }

  /** [Command] The Microphone button. */
  tap() {
    if (this.#capture) {
      this.#turnedOff = true;
      this.stop(MIC_WORDS.turnedOff);
      return Promise.resolve();
    }
    this.#turnedOff = false;
    this.#resume(this.#o.audioContext()); // the tap is the gesture a browser needs
    return this.start();
  }

  /** [Command] The page went hidden. */
  hidden() {
    this.stop(MIC_WORDS.hidden);
  }

  /** [Command] The page shows again, or the audio context changed state: try again. */
  retry() {
    return this.start();
  }

  /** [Command] The session ended: closed without a word, never again. */
  end() {
    this.stop();
    this.#ended = true;
  }

  #resume(ctx) {
    // a refused resume leaves the context as it is; the caller reads its state
    return bestEffortAsync('microphone: resume', () => ctx?.resume?.());
  }

  // Whether the context runs once its resume settled, a state change said so, or the wait ran out.
  async #running(ctx) {
    if (!ctx) return false;
    if (ctx.state === 'running') return true;
    const { setTimeout, clearTimeout } = this.#o.timers;
    let timer = null;
    let onState = null;
    await Promise.race([
      this.#resume(ctx),
      new Promise((resolve) => {
        timer = setTimeout(resolve, RESUME_WAIT_MS);
        onState = () => ctx.state === 'running' && resolve();
        ctx.addEventListener?.('statechange', onState);
      }),
    ]);
    clearTimeout(timer);
    ctx.removeEventListener?.('statechange', onState);
    return ctx.state === 'running';
  }

  /** [Command] Opens a capture when one may open now. */
  async start() {
    if (this.#capture || this.#opening || this.#waking || !this.#allowed()) return;
    const o = this.#o;
    const app = o.appCan();
    if (!app && !o.pageCan()) {
      this.#send({ t: 'mic.stopped', why: MIC_WORDS.cannot });
      return;
    }
    const context = o.audioContext();
    if (app) this.#resume(context);
    else {
      // the page's capture runs on the audio clock, which a browser starts only from a tap
      this.#waking = true;
      let running;
      try {
        running = await this.#running(context);
      } finally {
        this.#waking = false;
      }
      if (this.#capture || this.#opening || !this.#allowed()) return;
      if (!running) {
        o.toast(MIC_WORDS.tap);
        return;
      }
    }
    this.#opening = true;
    const stream = ++this.#counter;
    try {
      let announced = false;
      const onPacket = (packet, position) => {
        const conn = o.connection;
        if (this.#ended || !conn.open || this.#capture?.stream !== stream) return;
        try {
          if (!announced) {
            announced = true;
            conn.control({ t: 'mic.started', codec: 'opus', rate: MIC_RATE, channels: 1, frameMs: 20, stream });
          }
          conn.audioOut(o.core.audioPayload(stream, position, packet));
        } catch (e) {
          // a packet the core or the connection refuses is lost; the computer conceals it
          trace('microphone: packet lost', e);
        }
      };
      let stoppedEarly = null;
      const onStop = (error) => {
        if (this.#capture?.stream === stream) this.stop(micStoppedWhy(error));
        else stoppedEarly = error;
      };
      const kind = await o.encoderKind();
      if (kind === 'core') await o.opusReady();
      const options = { context, core: o.core, encoder: kind, onPacket, onStop, loadOpus: o.opusReady, scope: o.scope };
      const opened = await (app ? o.openApp(options) : o.openPage(options));
      if (!this.#allowed()) {
        // its reason went away while it opened
        opened.close();
        return;
      }
      this.#capture = { stream, close: () => opened.close() };
      this.#button();
      if (stoppedEarly !== null) this.stop(micStoppedWhy(stoppedEarly));
    } catch (e) {
      this.#send({ t: 'mic.stopped', why: micStoppedWhy(e) });
    } finally {
      this.#opening = false;
    }
  }

  /** [Command] Closes the open capture; with a reason, the computer reads why. */
  stop(why) {
    const capture = this.#capture;
    if (!capture) return;
    this.#capture = null;
    try {
      capture.close();
    } catch (e) {
      // closed all the same
      trace('microphone: capture close', e);
    }
    this.#button();
    if (why) this.#send({ t: 'mic.stopped', why });
  }
}
