// The session's sound: the page listens exactly when the decoder kind is known,
// the person wants sound, the connection is open and the audio clock runs. Each
// change of that presses or unpresses the Sound button, makes the player once
// (kept for the screen's life) or stops it, and tells the computer.
import * as audio from '../audio.js';
import { bestEffortAsync, trace } from '../shared/trace.js';
import { WORDS } from './session-words.js';

/** From the press of Sound: how long the sound gets to start before the person is told it cannot. */
export const SOUND_WAIT_MS = 1500;

export class SessionSound {
  /** The decoder kind from the probe; null until known. */
  kind = null;
  /** Whether the person wants sound: the setting at first, then the Sound button. */
  wanted;
  /** Whether the page listens now. */
  listening = false;
  /** The audio context, once made. */
  context = null;
  /** The player, once listening first started. */
  player = null;
  /** The Sound button, once the toolbar is built. */
  button = null;
  #o;
  #watched = false;
  #ended = false;

  /**
   * wanted: the sound setting; isOpen(); control(message); listen(target, type,
   * fn): a listener the screen's life removes; later(fn, ms): a timer the
   * life cancels; onContextState(): the audio clock started or stopped (the
   * microphone tries again); toast(text); player(options) and audioContext()
   * make the player and the context (the page's own by default); the rest is
   * handed to the player: core(), opusReady(), pictureClock(), holdClock(), scope.
   */
  constructor(options) {
    const scope = options.scope ?? globalThis;
    this.#o = {
      audioContext: () => audio.audioContext(scope),
      player: (o) => new audio.AudioPlayer(o),
      onContextState: () => {},
      ...options,
      scope,
    };
    this.wanted = options.wanted !== false;
  }

  /** [Query] Whether the audio clock runs. */
  get runs() {
    return this.context?.state === 'running';
  }

  /**
   * [Command] Makes the audio context (once) and resumes it: called from a
   * person's tap, which lets it start. Answers once the resume settled.
   */
  wake() {
    // the toolbar outlives the end while a reconnect waits: its presses wake nothing
    if (this.#ended) return Promise.resolve();
    this.context ??= this.#o.audioContext();
    if (this.context && !this.#watched) {
      this.#watched = true;
      this.#o.listen(this.context, 'statechange', () => {
        this.rule();
        this.#o.onContextState();
      });
    }
    return bestEffortAsync('sound: resume', () => this.context?.resume?.());
  }

  /** [Command] The sound rule: starts or stops listening when what it hangs on changed. */
  rule() {
    if (this.#ended) return;
    const should = this.kind != null && this.wanted && this.#o.isOpen() && this.runs;
    if (should === this.listening) return;
    this.listening = should;
    this.button?.setAttribute('aria-pressed', String(should));
    if (should) {
      this.player ??= this.#o.player({
        context: this.context,
        core: this.#o.core(),
        kind: this.kind,
        opusReady: this.#o.opusReady,
        pictureClock: this.#o.pictureClock,
        holdClock: this.#o.holdClock,
        scope: this.#o.scope,
      });
      this.#o.control({ t: 'listen' });
    } else {
      this.player?.stop();
      this.#o.control({ t: 'unlisten' });
    }
  }

  /**
   * [Command] The Sound button: sound is wanted when the page does not listen now
   * (so a press while it is wanted but silent asks again). Answers the wish.
   */
  press() {
    this.wanted = !this.listening;
    if (this.wanted && !this.#ended) {
      // counted from the press: a context that never resumes is what the toast is for
      void this.wake();
      this.#o.later(() => {
        if (this.wanted && !this.listening && this.#o.isOpen()) this.#o.toast(WORDS.noSound);
      }, SOUND_WAIT_MS);
    }
    this.rule();
    return this.wanted;
  }

  /** [Command] A sound packet from the computer: played only while listening. */
  push(packet) {
    if (this.listening) this.player?.push(packet);
  }

  /** [Command] "audio.stopped": the player stops; while listening, its reason shows. */
  stopped(message) {
    this.player?.stop();
    if (this.listening && typeof message.why === 'string') this.#o.toast(message.why);
  }

  /** [Command] The screen's end: listening off (the button shows it), the player closed, the clock suspended. */
  end() {
    this.#ended = true;
    this.listening = false;
    // the toolbar stays while a reconnect waits: it shows no sound playing
    this.button?.setAttribute('aria-pressed', 'false');
    this.player?.close();
    Promise.resolve()
      .then(() => this.context?.suspend?.())
      .catch((e) => trace('sound: suspend', e));
  }
}
