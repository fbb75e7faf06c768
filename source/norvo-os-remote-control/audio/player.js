// The computer's sound on the audio clock: one buffer source per decoded 20 ms
// frame, placed back to back. With the computer's audio clock and a drawn
// picture the sound plays with the picture captured at the same moment;
// without them a small lead absorbs jitter. Every change of timing is taken up
// by stretching or squeezing frames a little, so nothing clicks.
import { RATE, levelDb } from './context.js';
import { coreDecoder, silentDecoder, webCodecsDecoder } from './decoders.js';
import { FRAME_SAMPLES as FRAME } from '../shared/sound.js';
import { clamp } from '../shared/helpers.js';

export { FRAME };
export const LEAD_S = 0.06;
export const MAX_LEAD_S = 0.12;
export const HOLD_S = 0.5;
export const TRIM_EVERY_S = 0.25;
export const TRIM_AFTER_S = 2;
export const CONCEAL = 3;
export const SYNC_HOLD_S = 1;
export const SOON_S = 0.01;
export const PRESENT_MS = 1000 / 60;
export const RAMP_UP = 0.1;
export const RAMP_DOWN = 0.075;
export const LATE_S = 0.03;
export const FOLLOW_MEDIAN_S = 1;
export const FOLLOW_EARLY_S = 0.04;
export const FOLLOW_LATE_S = 0.04;
export const FOLLOW_AFTER_S = 0.5;
export const JUMP_S = 0.25;
/** The stream is dry when its next frame would start sooner than this after its "now". */
export const DRY_S = 0.005;
export const MAX_DELAYS = 250;
const METER_SAMPLES = 2048;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// The picture clock may be given as a function or as the video sink itself.
function readPicture(clock) {
  if (typeof clock === 'function') return clock();
  return clock?.shownOffsetMs ?? null;
}

export class AudioPlayer {
  played = 0;
  concealed = 0;
  dropped = 0;
  channels = 2;
  #context;
  #core;
  #kind;
  #loadOpus;
  #pictureClock;
  #holdClock;
  #now;
  #scope;
  #meter;
  #meterBuffer = new Float32Array(METER_SAMPLES);
  #decoder = null;
  #stream = null;
  #expected = null; // the next packet's position
  #playFrom = null; // the position the schedule has reached
  #next = 0;
  #holdTaken = 0;
  #lastTrim = -Infinity;
  #steadyAt = 0;
  #clockPoint = null; // {position, captureMs}
  #queue = []; // [source, start]
  #delays = []; // [audio time, delay ms]
  #offSince = null;
  #moving = false;
  #onPicture = false;
  #closed = false;

  /**
   * context: the page's audio context; core; kind "webcodecs" or "core";
   * loadOpus (or opusReady): loads the core's Opus module (shared, once); pictureClock: the
   * latest drawn picture's drawn time less its capture time in ms, or null (a
   * function, or the video sink whose shownOffsetMs it reads); holdClock: the
   * repair hold in ms; now: the page's monotonic clock in ms; scope: where the
   * platform's decoder lives.
   */
  constructor({ context, core, kind = 'core', loadOpus, opusReady, pictureClock = null, holdClock, now, scope = globalThis }) {
    this.#context = context;
    this.#core = core;
    this.#kind = kind === 'webcodecs' ? 'webcodecs' : 'core';
    const load = loadOpus ?? opusReady;
    this.#loadOpus = typeof load === 'function' ? load : () => Promise.resolve();
    this.#pictureClock = pictureClock;
    this.#holdClock = typeof holdClock === 'function' ? holdClock : () => 0;
    this.#now = typeof now === 'function' ? now : () => globalThis.performance.now();
    this.#scope = scope;
    this.#meter = context.createAnalyser();
    this.#meter.fftSize = METER_SAMPLES;
    this.#meter.connect(context.destination);
  }

  /** [Query] The stream being played, or null. */
  get stream() {
    return this.#stream;
  }

  /** [Command] A new stream of the computer's sound: {stream, channels}. */
  start({ stream, channels } = {}) {
    if (this.#closed) return;
    this.stop();
    this.#stream = stream;
    // the computer's word configures a decoder: anything but mono or stereo reads as stereo
    this.channels = channels === 1 || channels === 2 ? channels : 2;
    this.#expected = null;
    this.#playFrom = null;
    this.#clockPoint = null;
    this.#queue = [];
    this.#delays = [];
    this.#offSince = null;
    this.#moving = false;
    this.#onPicture = false;
    this.#decoder = this.#kind === 'webcodecs' ? this.#webCodecs(stream) : this.#coreOrSilent(stream);
  }

  #webCodecs(stream) {
    let decoder = null;
    const onError = () => {
      // the platform gave up on this stream: the core's decoder plays the rest of it
      if (decoder !== null && this.#decoder === decoder && this.#stream === stream) {
        try {
          decoder.close();
        } catch {
          // spent already
        }
        this.#decoder = this.#coreOrSilent(stream);
      }
    };
    try {
      decoder = webCodecsDecoder({ channels: this.channels, play: (p, at) => this.#fromDecoder(decoder, p, at), onError, scope: this.#scope });
    } catch {
      return this.#coreOrSilent(stream);
    }
    return decoder;
  }

  #coreDecoder() {
    const decoder = coreDecoder({
      core: this.#core,
      play: (p, at) => this.#fromDecoder(decoder, p, at),
      onConceal: () => this.concealed++,
    });
    return decoder;
  }

  #coreOrSilent(stream) {
    try {
      return this.#coreDecoder();
    } catch {
      // the Opus module is not loaded yet: silence, and one load; one more try once it came
      const silent = silentDecoder();
      Promise.resolve()
        .then(() => this.#loadOpus())
        .then(
          () => {
            if (this.#decoder !== silent || this.#stream !== stream) return;
            try {
              this.#decoder = this.#coreDecoder();
            } catch {
              // still no decoder: the stream stays silent
            }
          },
          () => {},
        );
      return silent;
    }
  }

  // Output of a decoder that is no longer the player's is not played.
  #fromDecoder(decoder, planes, position) {
    if (decoder !== null && decoder !== this.#decoder) return;
    this.play(planes, position);
  }

  /** [Command] One packet as the connection read it: {stream, position, packet}. */
  push({ stream, position, packet } = {}) {
    const decoder = this.#decoder;
    if (decoder === null || stream !== this.#stream || !finite(position)) return;
    if (this.#expected !== null) {
      const lost = Math.round((position - this.#expected) / FRAME);
      if (lost < 0) {
        this.dropped++; // its time has passed
        return;
      }
      for (let i = 0; i < Math.min(lost, CONCEAL); i++) decoder.conceal(this.#expected + i * FRAME);
    }
    this.#expected = position + FRAME;
    try {
      decoder.decode(packet, position);
    } catch {
      // a core that trapped is gone with the session; nothing of it is used again
      if (this.#core?.stopped === true) {
        try {
          decoder.close();
        } catch {
          // its instance is gone already
        }
        this.#decoder = silentDecoder();
        return;
      }
      this.dropped++; // silence in its place
    }
  }

  /** [Command] The computer's audio clock: sample position of the stream was captured at captureUs. */
  clock({ stream, position, captureUs } = {}) {
    if (this.#stream === null || stream !== this.#stream || !finite(position) || !finite(captureUs)) return;
    this.#clockPoint = { position, captureMs: captureUs / 1000 };
  }

  /** [Query] dBFS RMS of the last 2048 samples played; minus infinity when the context is not running. */
  get level() {
    if (this.#context.state !== 'running') return -Infinity;
    this.#meter.getFloatTimeDomainData(this.#meterBuffer);
    return levelDb(this.#meterBuffer);
  }

  /** [Command] No more packets of this stream; what is queued plays out. */
  stop() {
    const decoder = this.#decoder;
    this.#decoder = null;
    this.#stream = null;
    if (decoder === null) return;
    try {
      decoder.close();
    } catch {
      // a decoder that will not close is dropped all the same
    }
  }

  /** [Command] Stops and leaves the context's audio graph. */
  close() {
    this.stop();
    if (this.#closed) return;
    this.#closed = true;
    try {
      this.#meter.disconnect();
    } catch {
      // already off the graph
    }
  }

  // The median delay of the pictures drawn within the last second, or null.
  #pictureDelay(time) {
    const d = readPicture(this.#pictureClock);
    const delays = this.#delays;
    if (finite(d)) delays.push([time, d]);
    while (delays.length > 0 && (delays[0][0] < time - FOLLOW_MEDIAN_S || delays.length > MAX_DELAYS)) delays.shift();
    if (delays.length === 0) return null;
    const sorted = delays.map((e) => e[1]).sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
  }

  // When the picture captured with this sample shows, on the audio clock; null when unknown.
  #pictureTime(position, delay) {
    const cp = this.#clockPoint;
    if (cp === null || !finite(position) || delay === null) return null;
    const ms = cp.captureMs + ((position - cp.position) * 1000) / RATE + delay + PRESENT_MS;
    const ctx = this.#context;
    const stamp = typeof ctx.getOutputTimestamp === 'function' ? ctx.getOutputTimestamp() : null;
    if (stamp && stamp.performanceTime > 0) return stamp.contextTime + (ms - stamp.performanceTime) / 1000;
    const latency = finite(ctx.outputLatency) ? ctx.outputLatency : finite(ctx.baseLatency) ? ctx.baseLatency : 0;
    return ctx.currentTime + (ms - this.#now()) / 1000 - latency;
  }

  /**
   * [Command] Schedules one decoded frame (one plane per channel) of the
   * stream at its position. Answers its start time on the audio clock, or null
   * when it plays nothing.
   */
  play(planes, position) {
    const length = planes?.[0]?.length ?? 0;
    if (length === 0 || this.#closed) return null;
    const ctx = this.#context;
    const now = ctx.currentTime;
    const dur = length / RATE;
    const held = this.#holdClock();
    const hold = finite(held) && held > 0 ? held / 1000 : 0;
    const wanted = hold > 0 ? hold + LATE_S : 0;
    const dry = this.#next < now + this.#holdTaken + DRY_S;
    if (dry) this.#holdTaken = wanted;
    const base = now + this.#holdTaken;
    let step = clamp(wanted - this.#holdTaken, -RAMP_DOWN * dur, RAMP_UP * dur);
    // A packet that never came leaves silence of its length, so the frames after
    // it keep their time; a burst's silence is held no further than the hold.
    if (!dry && this.#playFrom !== null && position > this.#playFrom) {
      const gap = (position - this.#playFrom) / RATE;
      this.#next = Math.max(this.#next, Math.min(this.#next + gap, base + HOLD_S));
    }
    this.#playFrom = position + length;
    let follow = 0;
    const pictureAt = this.#pictureTime(position, this.#pictureDelay(now));
    if (pictureAt !== null) {
      const at = clamp(pictureAt, base + SOON_S, base + SYNC_HOLD_S);
      if (pictureAt > base + SOON_S) step = 0; // that picture waited for the hold already
      const off = at - this.#next;
      if (!dry && this.#onPicture && !this.#moving) {
        if (off <= FOLLOW_EARLY_S && off >= -FOLLOW_LATE_S) this.#offSince = null;
        else if (this.#offSince === null) this.#offSince = now;
        else if (now - this.#offSince >= FOLLOW_AFTER_S) this.#moving = true;
      }
      if (dry || !this.#onPicture || (this.#moving && Math.abs(off) >= JUMP_S)) {
        if (at < this.#next) this.#cancelFrom(at); // their pictures were drawn already
        this.#next = at;
        this.#moving = false;
        this.#offSince = null;
      } else if (this.#moving) follow = off;
      this.#onPicture = true;
      this.#steadyAt = now;
    } else {
      this.#onPicture = false;
      this.#moving = false;
      this.#offSince = null;
      if (dry) this.#next = base + LEAD_S;
      if (this.#next > base + HOLD_S) {
        this.dropped++;
        return null;
      }
      if (this.#next <= base + MAX_LEAD_S) this.#steadyAt = now;
      else if (now - this.#steadyAt >= TRIM_AFTER_S && now - this.#lastTrim >= TRIM_EVERY_S) {
        this.#lastTrim = now;
        this.dropped++;
        return null;
      }
    }

    const buffer = ctx.createBuffer(planes.length, length, RATE);
    for (let c = 0; c < planes.length; c++) buffer.copyToChannel(planes[c], c);
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    let move = clamp(step + follow, -RAMP_DOWN * dur, RAMP_UP * dur);
    if (!source.playbackRate) {
      move = 0;
      step = 0;
    } else if (move !== 0) source.playbackRate.value = dur / (dur + move);
    source.connect(this.#meter);
    const start = this.#next;
    source.start(start);
    this.#queue = this.#queue.filter(([, at]) => at + dur > now);
    this.#queue.push([source, start]);
    if (this.#moving && Math.abs(move - step - follow) <= 1e-9) {
      this.#moving = false;
      this.#offSince = null;
    }
    this.#holdTaken += step;
    this.#next += dur + move;
    this.played++;
    return start;
  }

  #cancelFrom(at) {
    const kept = [];
    for (const entry of this.#queue) {
      if (entry[1] < at) {
        kept.push(entry);
        continue;
      }
      try {
        entry[0].stop();
      } catch {
        // it played out already
      }
      this.dropped++;
    }
    this.#queue = kept;
  }
}
