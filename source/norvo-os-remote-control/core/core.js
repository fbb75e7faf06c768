// The page's one way into the wire core: loading it, the byte-level call
// convention, the constant tables, and the small classes that wrap the core's
// handles. Every byte input is copied into the module and freed after its call
// (the core wipes what it frees); every output is copied out at once, since the
// next producing call replaces it.
import { FRAME_SAMPLES, SAMPLE_RATE } from '../shared/sound.js';

/** Channel numbers, fixed before the offer. */
export const CHANNELS = Object.freeze({ ctl: 0, in: 1, mv: 2, vid: 3, file: 4 });
/** The label of channel n stands at index n. */
export const LABELS = Object.freeze(['ctl', 'in', 'mv', 'vid', 'file']);
/** Record kinds. */
export const KIND = Object.freeze({ control: 1, input: 2, move: 3, video: 4, file: 5, audio: 6 });
/** Opus at 48 kHz in 20 ms packets; the computer's sound stereo, the microphone mono. */
export const AUDIO = Object.freeze({ rate: SAMPLE_RATE, channels: 2, frame: FRAME_SAMPLES, micChannels: 1 });
export const BUTTON = Object.freeze({ left: 1, middle: 2, right: 3, back: 8, forward: 9 });
export const WHEEL_NOTCH = 120;
export const MAX_RECORD = 16384;

/** The core's codes: entry i is the code of the result -(i + 1). */
export const ERRORS = Object.freeze([
  'malformed', 'version', 'bad_mac', 'bad_signature', 'unknown_code', 'code_expired', 'unknown_device',
  'revoked', 'decrypt', 'replay', 'too_large', 'order', 'key_agreement', 'lost', 'expired',
]);
/** qx_origin_verdict's answers by result. */
export const VERDICTS = Object.freeze(['fallback', 'refusal', 'wait', 'renew', 'stop', 'fix']);

const SOCKETS = Object.freeze({ api: 0, host: 1, join: 2 });
// The largest sealed blob the core opens, and the length of its base64url text.
const MAX_SEALED = 49152;
const MAX_SEALED_TEXT = Math.ceil((MAX_SEALED * 4) / 3);
const ENTROPY_BYTES = 32;
const NO_OPUS = 'corvane: await core.loadOpus() before opus() or opusEncoder()';

/** A failure code of the wire core. */
export class WireError extends Error {
  constructor(code) {
    super(`corvane: ${code}`);
    this.code = code;
  }
}
WireError.prototype.name = 'WireError';

/** [Pure] The code name of a negative result of the core. */
export const codeOf = (rc) => (rc >= -ERRORS.length ? ERRORS[-rc - 1] : `error ${rc}`);

// Markers in a call's argument list: a fresh entropy buffer, and the n-th byte input.
export const ENTROPY = Symbol('entropy');
class InRef {
  constructor(n) {
    this.n = n;
  }
}
export const IN = (n) => new InRef(n);

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });
const utf8 = (text) => encoder.encode(text);

function asBytes(input) {
  if (typeof input === 'string') return utf8(input);
  if (input instanceof Uint8Array) return input;
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  throw new TypeError('corvane: a byte input must be text or bytes');
}

/** [Pure] Decodes strict UTF-8 JSON output; decoding and syntax errors propagate. */
function json(bytes) {
  return JSON.parse(strictDecoder.decode(bytes));
}

/**
 * [Command] The call convention over a module's exports x: copies the byte
 * inputs in, gives each ENTROPY a fresh 32-byte buffer and each IN(n) the n-th
 * input's pointer and length, calls fn, copies the output out at once and
 * answers [result, output]; a negative result throws failure(rc). Frees every
 * buffer on every path.
 */
export function callExports(x, fn, inputs, args, failure) {
  const bytes = inputs.map(asBytes);
  const held = [];
  const entropy = [];
  try {
    for (const b of bytes) {
      const ptr = x.qx_alloc(b.length);
      held.push([ptr, b.length]);
      // an allocation may grow the memory: take its current extent for every write
      new Uint8Array(x.memory.buffer, ptr, b.length).set(b);
    }
    const flat = [];
    for (const a of args) {
      if (a === ENTROPY) {
        const ptr = x.qx_alloc(ENTROPY_BYTES);
        entropy.push([ptr, ENTROPY_BYTES]);
        globalThis.crypto.getRandomValues(new Uint8Array(x.memory.buffer, ptr, ENTROPY_BYTES));
        flat.push(ptr);
      } else if (a instanceof InRef) {
        const [ptr, len] = held[a.n - 1];
        flat.push(ptr, len);
      } else flat.push(a);
    }
    const rc = fn(...flat);
    if (rc < 0) throw failure(rc);
    const ptr = x.qx_out_ptr();
    const len = x.qx_out_len();
    const out = new Uint8Array(x.memory.buffer, ptr, len).slice();
    return [rc, out];
  } finally {
    for (const [ptr, len] of held) x.qx_free(ptr, len);
    for (const [ptr, len] of entropy) x.qx_free(ptr, len);
  }
}

// Filled by Core's static block: the convention needs the Core's private exports.
let call;
let plain;
let drop;

const STOPPED = 'corvane: the core stopped';

/** The loaded wire core (or its Opus build). Made only by loadCore. */
export class Core {
  #x;
  #module;
  #source;
  #stopped = false;
  #opus = null;
  #opusLoading = null;

  constructor(module, instance, source, token) {
    if (token !== MAKE) throw new TypeError('corvane: a Core is made by loadCore()');
    this.#module = module;
    this.#x = this.#guard(instance.exports);
    this.#source = source;
    const word = this.#plain('qx_version');
    this.version = Object.freeze({ protocol: word >>> 8, qr: word & 0xff });
  }

  static {
    call = (core, name, inputs, ...args) => core.#call(name, inputs, args);
    plain = (core, name, ...args) => core.#plain(name, ...args);
    drop = (core, handle) => core.#x.qx_drop(handle);
  }

  // An export throws only when the module trapped (memory exhausted, a fault):
  // its state is undefined from then on, so no later call may reach it. Frees
  // and drops are then skipped, never failed: the whole instance is let go.
  #guard(exports) {
    const guarded = {};
    for (const [name, value] of Object.entries(exports)) {
      const release = name === 'qx_free' || name === 'qx_drop';
      guarded[name] =
        typeof value !== 'function'
          ? value
          : (...args) => {
              if (this.#stopped) {
                if (release) return undefined;
                throw new Error(STOPPED);
              }
              try {
                return value(...args);
              } catch (e) {
                this.#stopped = true;
                throw e;
              }
            };
    }
    return guarded;
  }

  /** [Query] true once a call trapped in this instance or its Opus module; only a fresh instance serves after it. */
  get stopped() {
    return this.#stopped || this.#opus?.stopped === true;
  }

  /**
   * [Command] A new Core over a new instance of the same module, compiled from
   * the bytes that were checked when it was loaded: nothing is fetched. Its
   * Opus module is loaded anew when asked for.
   */
  async fresh() {
    const instance = await WebAssembly.instantiate(this.#module, {});
    return new Core(this.#module, instance, this.#source, MAKE);
  }

  #fn(name) {
    const fn = this.#x[name];
    if (typeof fn !== 'function') throw new Error(`corvane: this core has no ${name}`);
    return fn;
  }

  #call(name, inputs, args) {
    return callExports(this.#x, this.#fn(name), inputs, args, (rc) => new WireError(codeOf(rc)));
  }

  #plain(name, ...args) {
    const rc = this.#fn(name)(...args);
    if (rc < 0) throw new WireError(codeOf(rc));
    return rc;
  }

  /** [Command] The link info of a pairing link. */
  linkInfo(link) {
    return json(call(this, 'qx_link_info', [link], IN(1))[1]);
  }

  /** [Command] Starts a pairing: pair1 and the rendezvous key of the link. */
  pairStart(link, { name, platform, appVersion } = {}) {
    for (const word of [name, platform, appVersion]) {
      if (typeof word !== 'string' || word.includes('\n')) throw new WireError('malformed');
    }
    const [handle, pair1] = call(this, 'qx_pair_start', [link, `${name}\n${platform}\n${appVersion}`], IN(1), IN(2), ENTROPY);
    let rv;
    try {
      rv = call(this, 'qx_link_rendezvous', [link], IN(1))[0];
    } catch (e) {
      drop(this, handle);
      throw e;
    }
    return new Pairing(this, handle, pair1, new Rendezvous(this, rv));
  }

  /** [Command] The host info of a host blob, without its secrets. */
  hostInfo(blob) {
    return json(call(this, 'qx_host_info', [blob], IN(1))[1]);
  }

  /** [Command] Whether a failed rendezvous origin lets the next one be tried: one of VERDICTS. */
  originVerdict(socket, failure) {
    const index = Object.hasOwn(SOCKETS, socket) ? SOCKETS[socket] : -1;
    let kind = -1;
    let code = 0;
    if (failure && typeof failure === 'object') {
      if (failure.unreachable) kind = 0;
      else if (failure.noName) kind = 1;
      else if (Number.isInteger(failure.http)) [kind, code] = [2, failure.http];
      else if (Number.isInteger(failure.close)) [kind, code] = [3, failure.close];
    }
    if (index < 0 || kind < 0 || code < 0 || code > 65535) throw new WireError('malformed');
    return VERDICTS[plain(this, 'qx_origin_verdict', index, kind, code)];
  }

  /** [Query] Milliseconds every origin but the last has to open its socket. */
  get originWait() {
    return plain(this, 'qx_origin_wait');
  }

  /** [Command] Starts a session with a stored computer: hello and the blob's rendezvous key. */
  sessionStart(blob) {
    const [handle, hello] = call(this, 'qx_session_start', [blob], IN(1), ENTROPY);
    let rv;
    try {
      rv = call(this, 'qx_host_rendezvous', [blob], IN(1))[0];
    } catch (e) {
      drop(this, handle);
      throw e;
    }
    return new Session(this, handle, hello, new Rendezvous(this, rv));
  }

  /** [Command] The mv payload of a pointer move, x and y in 0..65535. */
  move(x, y) {
    return call(this, 'qx_move', [], x, y)[1];
  }

  /** [Command] A new input batch. */
  input() {
    return new InputBatch(this, plain(this, 'qx_in_new'));
  }

  /** [Query] The X keysym of a key name, or null. Never touches the output buffer. */
  keysym(key) {
    const fn = this.#fn('qx_keysym');
    const x = this.#x;
    const b = utf8(String(key));
    const ptr = x.qx_alloc(b.length);
    try {
      new Uint8Array(x.memory.buffer, ptr, b.length).set(b);
      const rc = fn(ptr, b.length);
      return rc < 0 ? null : rc;
    } finally {
      x.qx_free(ptr, b.length);
    }
  }

  /** [Command] A new video reassembler. */
  reassembler({ repair = false } = {}) {
    return new Reassembler(this, plain(this, 'qx_reassembler', repair === true ? 1 : 0));
  }

  /** [Command] A new H.264 to AVC converter. */
  avc() {
    return new AvcConverter(this, plain(this, 'qx_avc'));
  }

  /** [Command] The file payload of one chunk. */
  fileChunk(fileId, offset, bytes) {
    return call(this, 'qx_file_chunk', [bytes], fileId, offset, IN(1))[1];
  }

  /** [Command] Reads an audio payload: its stream, position in 48 kHz samples, and Opus packet. */
  audioPacket(payload) {
    const [stream, out] = call(this, 'qx_audio_packet', [payload], IN(1));
    const position = Number(new DataView(out.buffer, out.byteOffset, out.byteLength).getBigUint64(0));
    return { stream, position, packet: out.subarray(8) };
  }

  /** [Command] The audio payload of one microphone packet. */
  audioPayload(stream, position, packet) {
    return call(this, 'qx_audio_payload', [packet], stream, position, IN(1))[1];
  }

  /** [Command] Loads the Opus build once; every caller shares the one load. Answers this Core. */
  loadOpus(source) {
    if (this.#opusLoading) return this.#opusLoading;
    let from = source;
    if (from == null && this.#source != null) {
      try {
        from = new URL('corvane_opus.wasm', new URL(String(this.#source), globalThis.location?.href));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (from == null) return Promise.reject(new Error('corvane: where the Opus module is was not given'));
    const loading = loadCore(from).then(
      (opus) => {
        this.#opus = opus;
        return this;
      },
      (e) => {
        this.#opusLoading = null;
        throw e;
      },
    );
    this.#opusLoading = loading;
    return loading;
  }

  /** [Command] A new Opus decoder on the Opus module. */
  opus() {
    if (!this.#opus) throw new Error(NO_OPUS);
    return new OpusDecoder(this.#opus, plain(this.#opus, 'qx_opus'));
  }

  /** [Command] A new Opus encoder on the Opus module: mono at 32 kbit/s unless told. */
  opusEncoder({ channels = AUDIO.micChannels, kbps = 32 } = {}) {
    if (!this.#opus) throw new Error(NO_OPUS);
    return new OpusEncoder(this.#opus, plain(this.#opus, 'qx_opus_encoder', channels, kbps), channels);
  }
}

const MAKE = Symbol('make');

const isResponse = (v) =>
  v !== null && typeof v === 'object' && typeof v.arrayBuffer === 'function' && typeof v.status === 'number';

/**
 * [Command] Loads the wire core (or its Opus build) from an address, a fetch
 * response or the module's bytes, with an empty import object.
 */
export async function loadCore(source) {
  let bytes;
  const address = typeof source === 'string' || source instanceof URL;
  if (address) {
    const res = await fetch(source);
    if (!res.ok) throw new Error(`corvane: ${res.status} loading the core`);
    bytes = await res.arrayBuffer();
  } else if (isResponse(source)) {
    bytes = await source.arrayBuffer();
  } else {
    bytes = source;
  }
  const { module, instance } = await WebAssembly.instantiate(bytes, {});
  return new Core(module, instance, address ? source : null, MAKE);
}

/**
 * [Command] The core to dial with: this one, or, once it stopped (a trap in a
 * session), a fresh instance of the same checked module. The page keeps the
 * answer as its core.
 */
export async function usableCore(core) {
  return core.stopped ? core.fresh() : core;
}

/** base64url without padding, the form of the rendezvous's sealed fields. */
export const b64url = Object.freeze({
  /** [Pure] */
  encode(bytes) {
    const b = asBytes(bytes);
    let s = '';
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  },
  /** [Pure] A character outside the alphabet is "malformed"; a length of 4n + 1 fails as the platform decides. */
  decode(text) {
    if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text)) throw new WireError('malformed');
    const std = text.replace(/-/g, '+').replace(/_/g, '/');
    const bin = atob(std + '='.repeat((4 - (std.length % 4)) % 4));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  },
});

// ---- handle classes ----------------------------------------------------------

/** A core object's number; freed once, by whoever holds it. */
export class Handle {
  constructor(core, handle) {
    this.core = core;
    this.handle = handle;
  }

  /** [Command] Drops the core object; a second call does nothing. */
  free() {
    if (this.handle !== 0) drop(this.core, this.handle);
    this.handle = 0;
  }
}

/** A pairing in progress. */
export class Pairing extends Handle {
  constructor(core, handle, pair1, rendezvous) {
    super(core, handle);
    this.pair1 = pair1;
    this.rendezvous = rendezvous;
  }

  /** [Command] Reads pair2: the computer's words for the person to confirm. */
  answer(pair2) {
    const offer = json(call(this.core, 'qx_pair_answer', [pair2], this.handle, IN(1))[1]);
    return { hostName: offer.hostName, scope: offer.scope, fingerprint: offer.fingerprint };
  }

  /**
   * [Command] After the person said yes: pair3, the host blob to store and the
   * session's records. Frees the pairing once the blob is read; on a failure the
   * pairing stays for its owner to free.
   */
  confirm() {
    const [rh, pair3] = call(this.core, 'qx_pair_confirm', [], this.handle);
    const records = new Records(this.core, rh);
    let host;
    try {
      host = call(this.core, 'qx_pair_host', [], this.handle)[1];
    } catch (e) {
      records.free();
      throw e;
    }
    this.free();
    return { pair3, host, records };
  }
}

/** A session handshake in progress. */
export class Session extends Handle {
  constructor(core, handle, hello, rendezvous) {
    super(core, handle);
    this.hello = hello;
    this.rendezvous = rendezvous;
  }

  /**
   * [Command] Reads the computer's welcome. The core consumes the session; a new
   * host blob comes back when the computer changed what the stored one holds.
   */
  welcome(message) {
    const [rh, out] = call(this.core, 'qx_session_welcome', [message], this.handle, IN(1));
    this.handle = 0;
    const records = new Records(this.core, rh);
    try {
      const answer = json(out);
      let host = null;
      if (answer.host != null) {
        try {
          host = call(this.core, 'qx_pair_host', [], answer.host)[1];
        } finally {
          drop(this.core, answer.host);
        }
      }
      return {
        hostName: answer.hostName,
        scope: answer.scope,
        appearance: typeof answer.appearance === 'string' ? answer.appearance : '',
        host,
        records,
      };
    } catch (e) {
      records.free();
      throw e;
    }
  }
}

/** A live session's record keys and sequence state. */
export class Records extends Handle {
  /** [Command] Seals one payload (text is UTF-8 encoded) for a channel and kind. */
  seal(channel, kind, payload) {
    return call(this.core, 'qx_seal', [payload], this.handle, channel, kind, IN(1))[1];
  }

  /** [Command] Opens one record; kind 0 is a late or repeated mv record, with nothing to act on. */
  open(channel, record) {
    const [kind, payload] = call(this.core, 'qx_open', [record], this.handle, channel, IN(1));
    return { kind, payload };
  }

  /** [Command] Seals a control message on ctl. */
  sealControl(message) {
    return this.seal(CHANNELS.ctl, KIND.control, JSON.stringify(message));
  }
}

/** A rendezvous key. */
export class Rendezvous extends Handle {
  /** [Command] */
  knock() {
    return call(this.core, 'qx_rv_knock', [], this.handle, ENTROPY)[1];
  }

  /** [Command] */
  seal(bytes) {
    return call(this.core, 'qx_rv_seal', [bytes], this.handle, IN(1), ENTROPY)[1];
  }

  /** [Command] */
  open(blob) {
    return call(this.core, 'qx_rv_open', [blob], this.handle, IN(1))[1];
  }

  /** [Command] A message sealed as the rendezvous's sealed field. */
  sealJson(message) {
    return b64url.encode(this.seal(utf8(JSON.stringify(message))));
  }

  /**
   * [Command] The message of a sealed field. Text longer than the largest blob
   * the core opens could ever be written in is refused ("too_large") before it
   * is decoded or copied into the module.
   */
  openJson(text) {
    if (typeof text === 'string' && text.length > MAX_SEALED_TEXT) throw new WireError('too_large');
    return json(this.open(b64url.decode(text)));
  }
}

/** An in payload being built; every adding method answers the batch. */
export class InputBatch extends Handle {
  move(x, y) {
    plain(this.core, 'qx_in_move', this.handle, x, y);
    return this;
  }

  button(button, pressed, x, y) {
    plain(this.core, 'qx_in_button', this.handle, button, pressed ? 1 : 0, x, y);
    return this;
  }

  wheel(dx, dy) {
    plain(this.core, 'qx_in_wheel', this.handle, dx, dy);
    return this;
  }

  key(keysym, pressed, code = '') {
    call(this.core, 'qx_in_key', [code], this.handle, keysym, pressed ? 1 : 0, IN(1));
    return this;
  }

  text(text) {
    call(this.core, 'qx_in_text', [text], this.handle, IN(1));
    return this;
  }

  /** [Command] The in payload; the batch is spent. */
  finish() {
    const out = call(this.core, 'qx_in_finish', [], this.handle)[1];
    this.handle = 0;
    return out;
  }
}

const view = (b) => new DataView(b.buffer, b.byteOffset, b.byteLength);

// An access unit: id, key flag, capture time (us), then the unit's bytes from byte 16.
function readUnit(out) {
  const v = view(out);
  return { auId: v.getUint32(0), key: out[4] === 1, timestampUs: Number(v.getBigUint64(8)), data: out.subarray(16) };
}

function readLoss(out) {
  const v = view(out);
  const units = [];
  for (let at = 20; at + 8 <= out.length; at += 8) units.push([v.getUint32(at), v.getUint32(at + 4)]);
  return {
    received: v.getUint32(0),
    lost: v.getUint32(4),
    rebuilt: v.getUint32(8),
    runs: v.getUint32(12),
    through: v.getUint32(16),
    units,
  };
}

/** The video reassembly of one stream; times are monotonic milliseconds. */
export class Reassembler extends Handle {
  /** [Command] The access unit this payload completes and that may be decoded now, or null. */
  push(payload, nowMs = 0) {
    const [rc, out] = call(this.core, 'qx_reassemble', [payload], this.handle, IN(1), nowMs);
    return rc === 0 ? null : readUnit(out);
  }

  /** [Command] The next held unit that may be decoded at nowMs, or null. */
  next(nowMs = 0) {
    const [rc, out] = call(this.core, 'qx_reassembler_next', [], this.handle, nowMs);
    return rc === 0 ? null : readUnit(out);
  }

  /** [Query] */
  waitMs(nowMs) {
    return plain(this.core, 'qx_reassembler_wait', this.handle, nowMs);
  }

  /** [Query] */
  repairMs(nowMs) {
    return plain(this.core, 'qx_reassembler_repair', this.handle, nowMs);
  }

  /** [Command] The loss report when one is due, else null. */
  loss() {
    const [rc, out] = call(this.core, 'qx_reassembler_loss', [], this.handle);
    return rc === 0 ? null : readLoss(out);
  }
}

/** Turns one H.264 stream from Annex B into AVC units. */
export class AvcConverter extends Handle {
  /** [Command] */
  convert(annexB) {
    const [flags, out] = call(this.core, 'qx_avc_convert', [annexB], this.handle, IN(1));
    let config = null;
    let data = out;
    if (flags & 2) {
      const l = out[0];
      const codec = strictDecoder.decode(out.subarray(1, 1 + l));
      const d = view(out).getUint16(1 + l);
      const description = out.slice(3 + l, 3 + l + d);
      config = { codec, description };
      data = out.subarray(3 + l + d);
    }
    return { key: (flags & 1) !== 0, config, data };
  }
}

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/** An Opus decoder on the Opus module. */
export class OpusDecoder extends Handle {
  /** [Command] Interleaved stereo floats; a null packet stands for a lost one. */
  decode(packet) {
    const [frames, out] = call(this.core, 'qx_opus_decode', [packet ?? new Uint8Array(0)], this.handle, IN(1));
    const n = frames * AUDIO.channels;
    if (LITTLE_ENDIAN) return new Float32Array(out.buffer, out.byteOffset, n);
    const v = view(out);
    return Float32Array.from({ length: n }, (_, i) => v.getFloat32(i * 4, true));
  }

  close() {
    this.free();
  }
}

/** An Opus encoder on the Opus module. */
export class OpusEncoder extends Handle {
  constructor(core, handle, channels) {
    super(core, handle);
    this.channels = channels;
  }

  /** [Command] One Opus packet of 960 × channels interleaved floats. */
  encode(samples) {
    let bytes = samples;
    if (samples instanceof Float32Array && !LITTLE_ENDIAN) {
      bytes = new Uint8Array(samples.length * 4);
      const v = view(bytes);
      samples.forEach((s, i) => v.setFloat32(i * 4, s, true));
    }
    return call(this.core, 'qx_opus_encode', [bytes], this.handle, IN(1))[1];
  }

  close() {
    this.free();
  }
}
