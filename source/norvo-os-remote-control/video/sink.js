// The video sink: one decoder per stream, fed only unbroken chains that start
// at a key frame. It asks the computer for key frames, watches hardware
// decoders that give no picture, restarts decoders after errors, gives up a
// codec this device cannot decode in time, decodes JPEG pictures one at a time,
// and counts the second for the viewer's report. Decoded pictures go to the
// pacing, which draws them; every picture is closed exactly once.
import { IN_TIME_ONLY, ladderEntry } from './probe.js';
import { Pacing, closePicture, twoDPresenter, MAX_PICTURE } from './playout.js';
import { av1Colour, mendedColour, relabelled } from './colour.js';
import { streamFps, KeyAsks, KEY_ASK_AGAIN_MS, KEY_ANSWER_MAX_MS } from '../session.js';

/** A unit inside the decoder longer than this (the second-oldest one) means the decoder is behind the stream, ms. */
export const DECODER_BEHIND_MS = 500;
/** A software decoder of an in-time-only codec that falls behind again within this long of its last fall loses its codec, ms. */
export const FELL_BEHIND_AGAIN_MS = 10000;
/** The pace of key-frame asks (ms), one rule with the connection's. */
export { KEY_ASK_AGAIN_MS, KEY_ANSWER_MAX_MS };
/** A hardware decoder that gives no picture this long after a key frame went in is taken for broken, ms. */
export const HARDWARE_WATCHDOG_MS = 1000;
/** The most a coder pads a picture by on each side, pixels (less than one 16×16 block). */
export const CODER_PAD_MAX = 15;

/** [Pure] A picture of the rectangle's size belongs to a width × height stream (a coder pads by less than a block). */
export function fitsShape(rect, width, height) {
  if (!rect) return false;
  const dw = rect.width - width;
  const dh = rect.height - height;
  return dw >= 0 && dw <= CODER_PAD_MAX && dh >= 0 && dh <= CODER_PAD_MAX;
}

// The start-of-frame markers (SOF0..SOF15 but DHT, JPG and DAC), whose segment names the size.
const isFrameHeader = (m) => m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc;

/**
 * [Pure] The picture size a JPEG's frame header names, {width, height}, or null when
 * the bytes reach the scan (or their end) before one. The decoder sizes its bitmap
 * by it, so a unit is judged by it before any decode.
 */
export function jpegSize(bytes) {
  if (!(bytes?.length >= 4) || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let i = 2;
  while (i + 1 < bytes.length) {
    if (bytes[i] !== 0xff) return null;
    const m = bytes[i + 1];
    if (m === 0xff) {
      i++; // a fill byte before the marker
      continue;
    }
    if (m === 0x01 || (m >= 0xd0 && m <= 0xd7)) {
      i += 2; // markers without a segment
      continue;
    }
    if (m === 0xd9 || m === 0xda || i + 3 >= bytes.length) return null; // the end, or the scan, before a frame header
    const length = (bytes[i + 2] << 8) | bytes[i + 3];
    if (isFrameHeader(m)) {
      if (length < 8 || i + 8 >= bytes.length) return null;
      return { width: (bytes[i + 7] << 8) | bytes[i + 8], height: (bytes[i + 5] << 8) | bytes[i + 6] };
    }
    if (length < 2) return null;
    i += 2 + length;
  }
  return null;
}

/** [Pure] A JPEG unit the sink decodes: its frame header names a size within MAX_PICTURE, the largest picture a view asks for (a height left to a later marker is refused). */
export function jpegFits(bytes) {
  const size = jpegSize(bytes);
  return size !== null && size.width > 0 && size.height > 0 && size.width <= MAX_PICTURE.width && size.height <= MAX_PICTURE.height;
}

/** [Pure] Before the first picture, a "video" notice says on the status line why none comes. */
export function statusAfterNotice(status, message) {
  const tells = message?.t === 'notice' && message.code === 'video' && typeof message.text === 'string' && message.text !== '';
  return tells && status ? message.text : status;
}

/** [Pure] The stream record of a `video.started` message with the probe's answers for its codec. */
export function streamOf(message, probe) {
  const codec = String(message?.codec ?? '');
  const has = (set) => Boolean(set?.has?.(codec));
  return {
    codec,
    width: Number(message?.width) || 0,
    height: Number(message?.height) || 0,
    fps: streamFps(Number(message?.fps)),
    hardware: has(probe?.hardware),
    backup: has(probe?.backup),
    wasm: has(probe?.inWasm) ? (probe.wasmApi ?? null) : null,
  };
}

/** [Pure] The `viewer` control message of a report, or null when nothing came and nothing waits. */
export function viewerMessage(r) {
  if (!(r.got > 0 || r.waiting > 0)) return null;
  const { shown, got, waiting, hw, hz, skips } = r;
  return { t: 'viewer', shown, got, waiting, decodeMs: Math.round(r.decodeMs), hw, hz, skips };
}

const quietly = (fn) => {
  try {
    fn();
  } catch {
    // closing or resetting is best effort: what failed is dropped all the same
  }
};
const freshSecond = (frames) => ({ frames, got: 0, least: Infinity, decodes: [], skips: 0 });

export class VideoSink {
  // public counters
  dropped = 0;
  decodeMs = 0;

  #canvas;
  #core;
  #needKeyframe;
  #onCodecLost;
  #debugLog;
  #scope;
  #pacing;
  #frameGenMode;

  #stream = null;
  #decoder = null;
  #api = null;
  #avc = null;
  #hardware = false;
  #softwareSet = new Set();
  #configured = false;
  #config = null;
  #shape = null;
  #waitKey = true;
  #keyAsks = new KeyAsks(); // its measured answer is kept across streams
  #askTimer = null; // asks again while a key frame is awaited and no unit comes
  #pending = new Map(); // timestamp -> when it went in, decode order
  #watchdog = null;
  #chain = null;
  #fellAt = new Map();
  #jpegOn = false;
  #jpegBusy = false;
  #jpegWaiting = null;
  #generation = 0;
  #second;
  // the stream's own colour description (AV1's sequence header), and the pictures drawn again with it, in order
  #colour = null;
  #relabels = null;

  /**
   * options: canvas, core, needKeyframe(), onFrame(), onCodecLost(codec),
   * present ("2d" or "gl"), frameGen ("off", "auto", "on"), refreshHz, upscale
   * ("auto" or "off"), debugLog (or null), scope (the page), glPresenter (the
   * WebGL2 presenter's factory: (canvas, {mode, refreshHz, now, log}) → presenter or null).
   */
  constructor({
    canvas,
    core,
    needKeyframe = () => {},
    onFrame = () => {},
    onCodecLost = () => {},
    present = '2d',
    frameGen = 'off',
    refreshHz = 60,
    upscale = 'auto',
    debugLog = null,
    scope = globalThis,
    glPresenter = null,
  }) {
    this.#canvas = canvas;
    this.#core = core;
    this.#needKeyframe = needKeyframe;
    this.#onCodecLost = onCodecLost;
    this.#debugLog = debugLog;
    this.#scope = scope;
    this.#frameGenMode = frameGen;
    let presenter = null;
    if ((present === 'gl' || frameGen !== 'off') && typeof glPresenter === 'function') {
      try {
        // a pass this GPU refuses is told to the debug log, in the presenter's words
        presenter = glPresenter(canvas, { mode: frameGen, refreshHz, now: () => scope.performance.now(), log: debugLog }) ?? null;
      } catch {
        presenter = null;
      }
    }
    presenter ??= twoDPresenter(canvas);
    this.#pacing = new Pacing({
      canvas,
      presenter,
      refreshHz,
      upscale: upscale === 'auto' && presenter.sharper === true,
      scope,
      onFrame,
    });
    this.#second = freshSecond(0);
  }

  // ---- what the session screen reads ---------------------------------------

  /** [Query] Pictures seen. */
  get frames() {
    return this.#pacing.frames;
  }

  /** [Query] Pictures decoded and never seen. */
  get late() {
    return this.#pacing.late;
  }

  /** [Query] The last picture's decoded to drawn time, ms. */
  get presentMs() {
    return this.#pacing.presentMs;
  }

  /** [Query] The delay the playout adds for the jitter, ms. */
  get playoutMs() {
    return this.#pacing.playoutMs;
  }

  /** [Query] The last drawn picture's drawn time less its capture time (ms), or null: the sound plays on it. */
  get shownOffsetMs() {
    return this.#pacing.shownOffsetMs;
  }

  /** [Query] "2d" or "gl". */
  get presenter() {
    return this.#pacing.presenter.kind;
  }

  /** [Query] Frame generation's mode and counts, or null without the WebGL2 presenter. */
  get frameGen() {
    const schedule = this.#pacing.presenter.schedule;
    return schedule ? { mode: schedule.mode ?? this.#frameGenMode, ...schedule.counts } : null;
  }

  /** [Query] The picture's own size [width, height] once a picture was drawn, else null: what the input controller scales the pointer by. */
  get pictureSize() {
    return this.#pacing.pictureSize;
  }

  /** [Command] The canvas's place in device pixels, from the next picture drawn. */
  fit(width, height) {
    this.#pacing.fit(width, height);
  }

  #now() {
    return this.#scope.performance.now();
  }

  #log(line) {
    this.#debugLog?.(line);
  }

  // ---- streams -------------------------------------------------------------

  /** [Command] A stream the computer announced: the running decoder stays for an in-band step, else a fresh one. */
  start(stream) {
    const s = { ...stream, fps: streamFps(Number(stream.fps)), wasm: stream.wasm ?? null };
    const run = this.#stream;
    const d = this.#decoder;
    if (
      d &&
      run &&
      this.#configured &&
      d.state === 'configured' &&
      s.codec === run.codec &&
      s.codec !== 'jpeg' &&
      Boolean(s.hardware) === Boolean(run.hardware) &&
      Boolean(s.backup) === Boolean(run.backup) &&
      s.wasm === run.wasm &&
      (s.width !== run.width || s.height !== run.height) &&
      fitsShape(this.#shape, s.width, s.height)
    ) {
      // the computer stepped its stream in place, and its pictures came first
      if (s.fps !== run.fps) this.#pacing.startPlayout(s.fps);
      this.#stream = { ...run, width: s.width, height: s.height, fps: s.fps };
      return;
    }
    this.#stream = s;
    this.#fresh();
  }

  #fresh() {
    this.stop();
    const s = this.#stream;
    this.#api = s.wasm ?? this.#scope;
    this.#pacing.startPlayout(s.fps);
    this.#hardware = Boolean(s.hardware) && !this.#softwareSet.has(s.codec);
    this.#waitKey = true;
    this.#keyAsks.forget();
    if (s.codec === 'jpeg') {
      this.#jpegOn = true;
      return;
    }
    let decoder;
    try {
      decoder = new this.#api.VideoDecoder({
        output: (picture) => this.#output(decoder, picture),
        error: () => this.#error(decoder),
      });
    } catch {
      return; // no decoder: units are counted, not decoded
    }
    this.#decoder = decoder;
    if (s.codec === 'h264') {
      this.#avc = this.#core.avc();
      return;
    }
    const entry = ladderEntry(s.codec);
    if (entry) this.#configure({ codec: entry.codec, codedWidth: s.width, codedHeight: s.height });
  }

  #decoderConfig(config) {
    const codec = this.#stream.codec;
    const hardwareAcceleration = this.#hardware ? 'prefer-hardware' : this.#softwareSet.has(codec) ? 'prefer-software' : 'no-preference';
    return { ...config, optimizeForLatency: true, hardwareAcceleration };
  }

  #configure(config) {
    this.#config = config;
    try {
      this.#decoder.configure(this.#decoderConfig(config));
      this.#configured = true;
    } catch {
      this.#configured = false;
    }
  }

  /** [Command] Closes the decoder, frees the converter, forgets the pending units and closes every held picture. */
  stop() {
    this.#disarm();
    this.#stopAsking();
    this.#keyAsks.forget();
    const d = this.#decoder;
    if (d) quietly(() => d.state !== 'closed' && d.close());
    this.#decoder = null;
    this.#shape = null;
    this.#config = null;
    this.#configured = false;
    this.#avc?.free();
    this.#avc = null;
    this.#pending.clear();
    this.#pacing.clear();
    this.#colour = null;
    // a JPEG decode in flight belongs to the old stream: its picture is closed unseen
    this.#generation++;
    this.#jpegOn = false;
    if (this.#jpegWaiting) this.dropped++;
    this.#jpegWaiting = null;
  }

  /** [Command] The end of the sink's life: stop(), and the presenter lets go of what it holds (a GPU side). */
  close() {
    this.stop();
    const p = this.#pacing.presenter;
    if (typeof p.stop === 'function') quietly(() => p.stop());
  }

  // ---- units ---------------------------------------------------------------

  /** [Command] One access unit {key, timestampUs, data}. */
  push(unit) {
    const now = this.#now();
    this.#second.got++;
    this.#pacing.unitArrived(now);
    const s = this.#stream;
    if (s?.codec === 'jpeg') {
      // after a stop, nothing decodes until the next stream
      if (this.#jpegOn) this.#jpeg({ ...unit, arrived: now });
      return;
    }
    const d = this.#decoder;
    if (!d) return;
    this.#second.least = Math.min(this.#second.least, this.#pending.size);
    let data = unit.data;
    if (s.codec === 'h264') {
      let converted;
      try {
        converted = this.#avc.convert(unit.data);
      } catch {
        // a core that trapped refused nothing: the session ends on its next record, so ask for nothing
        if (this.#core?.stopped === true) return;
        this.dropped++;
        this.#waitForKey();
        return;
      }
      if (converted.config) {
        this.#configure({ codec: converted.config.codec, description: converted.config.description });
        if (!unit.key) this.#waitForKey();
      }
      data = converted.data;
    }
    if (this.#configured && !unit.key && !this.#waitKey && this.#behind(now)) {
      this.#second.skips++;
      const last = this.#fellAt.get(s.codec);
      const repeat = last !== undefined && now - last <= FELL_BEHIND_AGAIN_MS;
      this.#fellAt.set(s.codec, now);
      if (!this.#hardware && IN_TIME_ONLY.includes(s.codec) && repeat) {
        this.#giveUp('fell behind');
        return;
      }
      this.#skipToKey();
    }
    if (!this.#configured || (this.#waitKey && !unit.key)) {
      this.dropped++;
      if (!unit.key) this.#waitForKey();
      return;
    }
    if (unit.key && s.codec === 'av1') this.#colour = av1Colour(data) ?? this.#colour;
    this.#decode({ key: unit.key, timestampUs: unit.timestampUs, data });
  }

  // the second-oldest unit inside (the oldest may wait for the next unit, not for the decoder)
  #behind(now) {
    if (this.#pending.size < 2) return false;
    const it = this.#pending.values();
    it.next();
    return now - it.next().value > DECODER_BEHIND_MS;
  }

  #skipToKey() {
    const d = this.#decoder;
    quietly(() => d.reset());
    this.dropped += this.#pending.size;
    this.#pending.clear();
    // a failure here is told by the error callback, which starts a fresh decoder
    quietly(() => d.configure(this.#decoderConfig(this.#config)));
    this.#chain = null;
    this.#waitForKey();
  }

  #decode(unit) {
    const now = this.#now();
    if (unit.key) this.#keyAsks.answered(now);
    else this.#keyAsks.forget();
    this.#waitKey = false;
    this.#stopAsking();
    this.#pending.set(unit.timestampUs, now);
    if (unit.key) {
      this.#arm();
      if (this.#watchdog !== null) this.#chain = [];
    }
    this.#chain?.push(unit);
    try {
      this.#decoder.decode(
        new this.#api.EncodedVideoChunk({ type: unit.key ? 'key' : 'delta', timestamp: unit.timestampUs, data: unit.data }),
      );
    } catch {
      this.#pending.delete(unit.timestampUs);
      this.dropped++;
      this.#chain = null;
      this.#waitForKey();
    }
  }

  // Every unit dropped while waiting runs this again; the ask timer does when none comes.
  #waitForKey() {
    this.#waitKey = true;
    const now = this.#now();
    const asks = this.#keyAsks;
    if (asks.due(now)) {
      if (asks.outstanding) this.#log(`video: no key frame ${Math.round(now - asks.askedAt)} ms after the ask: asked again`);
      asks.asked(now);
      this.#needKeyframe();
    }
    if (this.#askTimer === null && asks.outstanding) {
      this.#askTimer = this.#scope.setTimeout(() => {
        this.#askTimer = null;
        if (this.#waitKey && this.#keyAsks.outstanding) this.#waitForKey();
      }, asks.againInMs(now));
    }
  }

  #stopAsking() {
    if (this.#askTimer !== null) this.#scope.clearTimeout(this.#askTimer);
    this.#askTimer = null;
  }

  // ---- the decoder's answers -----------------------------------------------

  #output(decoder, picture) {
    if (decoder !== this.#decoder) return closePicture(picture);
    this.#disarm();
    const now = this.#now();
    const ts = picture.timestamp;
    const went = this.#pending.get(ts);
    if (went !== undefined) {
      // pictures come in decode order: a unit before this one that gave none gives none any more
      for (const k of this.#pending.keys()) {
        this.#pending.delete(k);
        if (k === ts) break;
      }
      this.#decoded(now - went);
    }
    const rect = picture.visibleRect ?? null;
    // a bitmap has no visible rectangle: its own size is its shape
    this.#shape = rect ? { width: rect.width, height: rect.height } : picture.width > 0 ? { width: picture.width, height: picture.height } : null;
    const s = this.#stream;
    let shown = picture;
    if (rect && s.width > 0 && s.height > 0 && (rect.width > s.width || rect.height > s.height) && fitsShape(rect, s.width, s.height)) {
      try {
        shown = new this.#scope.VideoFrame(picture, { visibleRect: { x: rect.x, y: rect.y, width: s.width, height: s.height } });
      } catch {
        shown = null;
        this.dropped++;
      } finally {
        closePicture(picture);
      }
    }
    if (shown) this.#present(decoder, shown, now, ts);
  }

  // A picture labelled against the stream's own description is drawn again from its samples
  // first (an asynchronous copy); the ones after it wait their turn, so the order holds.
  #present(decoder, picture, now, ts) {
    const colorSpace = mendedColour(picture, this.#colour);
    if (!colorSpace && !this.#relabels) return this.#pacing.show(picture, now, ts);
    const draw = async () => {
      let shown = picture;
      if (colorSpace) {
        try {
          shown = await relabelled(this.#scope, picture, colorSpace);
        } catch {
          // its samples cannot be read: drawn as the decoder labelled it
        }
      }
      if (decoder !== this.#decoder) closePicture(shown);
      else this.#pacing.show(shown, now, ts);
    };
    // a turn that failed still hands on to the next
    const turn = (this.#relabels ?? Promise.resolve()).then(draw, draw);
    this.#relabels = turn;
    const done = () => {
      if (this.#relabels === turn) this.#relabels = null;
    };
    turn.then(done, done);
  }

  #decoded(ms) {
    this.decodeMs = ms;
    this.#second.decodes.push(ms);
  }

  #error(decoder) {
    if (decoder !== this.#decoder) return;
    const failed = this.#hardware || IN_TIME_ONLY.includes(this.#stream.codec);
    this.#giveUp(failed ? 'failed' : null);
  }

  #arm() {
    if (!this.#hardware || this.#watchdog !== null) return;
    const d = this.#decoder;
    this.#watchdog = this.#scope.setTimeout(() => {
      this.#watchdog = null;
      if (d === this.#decoder) this.#giveUp('gave no picture');
    }, HARDWARE_WATCHDOG_MS);
  }

  #disarm() {
    if (this.#watchdog !== null) this.#scope.clearTimeout(this.#watchdog);
    this.#watchdog = null;
    this.#chain = null;
  }

  #giveUp(reason) {
    const chain = this.#chain ?? [];
    const config = this.#config;
    const s = this.#stream;
    const kind = this.#hardware ? 'hardware' : 'software';
    if (reason && IN_TIME_ONLY.includes(s.codec) && !(this.#hardware && s.backup)) {
      this.#log(`video: the ${kind} ${s.codec} decoder ${reason}: the page stops naming it`);
      // the decoder stays gone until the computer starts its next stream
      this.stop();
      this.#onCodecLost(s.codec);
      return;
    }
    if (reason) {
      this.#softwareSet.add(s.codec);
      this.#log(`video: the hardware ${s.codec} decoder ${reason}: software for the rest of the session`);
    }
    this.#fresh();
    if (chain.length === 0 || !this.#decoder) {
      this.#waitForKey();
      return;
    }
    // the chain's parameter sets went to the old converter
    if (s.codec === 'h264' && config) this.#configure(config);
    for (const unit of chain) if (this.#decoder) this.#decode(unit);
  }

  // ---- JPEG ----------------------------------------------------------------

  #jpeg(unit) {
    if (!jpegFits(unit.data)) {
      // a size the view never asks for would cost its whole bitmap before any check
      this.dropped++;
      return;
    }
    if (this.#jpegBusy) {
      if (this.#jpegWaiting) this.dropped++;
      this.#jpegWaiting = unit;
      return;
    }
    this.#jpegDecode(unit);
  }

  async #jpegDecode(unit) {
    this.#jpegBusy = true;
    const generation = this.#generation;
    let bitmap = null;
    try {
      bitmap = await this.#scope.createImageBitmap(new this.#scope.Blob([unit.data], { type: 'image/jpeg' }));
    } catch {
      bitmap = null;
    }
    this.#jpegBusy = false;
    if (generation !== this.#generation) {
      if (bitmap) closePicture(bitmap);
    } else if (!bitmap) {
      // a failed decode ends the run: the waiting unit goes too
      this.dropped++;
      if (this.#jpegWaiting) this.dropped++;
      this.#jpegWaiting = null;
      return;
    } else {
      const now = this.#now();
      this.#decoded(now - unit.arrived);
      this.#shape = { width: bitmap.width, height: bitmap.height };
      this.#pacing.show(bitmap, now, unit.timestampUs);
    }
    const next = this.#jpegWaiting;
    this.#jpegWaiting = null;
    if (next) this.#jpegDecode(next);
  }

  // ---- the viewer's report -------------------------------------------------

  /** [Command] The second's figures {shown, got, waiting, decodeMs, hw, presentMs, hz, skips}; the counts then start again. */
  report() {
    const sec = this.#second;
    const decodes = [...sec.decodes].sort((a, b) => a - b);
    const n = decodes.length;
    const p = this.#pacing.second;
    // no count when no unit reached a decoder (JPEG, a lost codec): those inside now
    const waiting = sec.got > 0 && Number.isFinite(sec.least) ? sec.least : this.#pending.size;
    const r = {
      shown: this.frames - sec.frames,
      got: sec.got,
      waiting,
      decodeMs: n ? decodes[Math.ceil(0.95 * n) - 1] : this.decodeMs,
      hw: this.#hardware && this.#decoder !== null,
      presentMs: p.presented ? p.present / p.presented : this.presentMs,
      hz: p.loops ? Math.round((1000 * p.loops) / p.loopMs) : 0,
      skips: sec.skips,
    };
    this.#second = freshSecond(this.frames);
    this.#pacing.second = { present: 0, presented: 0, loops: 0, loopMs: 0 };
    return r;
  }
}
