// The test computer's way into its side of the wire core (the test module,
// which also carries every device-side export), through the page's own call
// convention: byte inputs copied in and freed after the call, the one output
// copied out at once, negative results thrown as their error code.
import { ENTROPY, IN, callExports, codeOf } from '../../source/norvo-os-remote-control/core/core.js';

const decoder = new TextDecoder();

export class HostError extends Error {
  constructor(code, where) {
    super(`computer: ${code} in ${where}`);
    this.code = code;
  }
}

const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');

export async function loadHostCore(source) {
  let bytes = source;
  if (typeof source === 'string' || source instanceof URL) {
    const res = await fetch(source);
    if (!res.ok) throw new Error(`computer: ${res.status} loading ${source}`);
    bytes = await res.arrayBuffer();
  }
  const { instance } = await WebAssembly.instantiate(bytes, {});
  return new HostCore(instance.exports);
}

export class HostCore {
  #x;
  constructor(exports) {
    this.#x = exports;
  }

  #call(name, inputs, ...args) {
    const fn = this.#x[name];
    if (typeof fn !== 'function') throw new Error(`computer: the test module has no ${name}`);
    return callExports(this.#x, fn, inputs, args, (rc) => new HostError(codeOf(rc), name));
  }

  drop(handle) {
    if (handle) this.#x.qx_drop(handle);
  }

  computer() {
    return this.#call('qh_computer', [], ENTROPY)[0];
  }

  identity(h) {
    const out = this.#call('qh_identity', [], h)[1];
    return { roomId: hex(out.subarray(0, 16)), hostKey: hex(out.subarray(16, 48)) };
  }

  /** The pairing code text of a fresh link secret. expiry: Unix seconds. */
  code(h, { viewOnly = false, origin = '', expiry }) {
    const mode = (viewOnly ? 1 : 0) | (origin ? 2 : 0);
    return decoder.decode(this.#call('qh_code', [origin], h, mode, expiry >>> 0, IN(1), ENTROPY)[1]);
  }

  /** who: 0 the current pairing code, 1 + i paired device i; rv: the Rendezvous handle. */
  knock(h, knock) {
    const out = this.#call('qh_knock', [knock], h, IN(1))[1];
    const v = new DataView(out.buffer);
    return { who: v.getUint32(0), rv: v.getUint32(4) };
  }

  pair2(h, pair1, hostName, scope) {
    return this.#call('qh_pair2', [pair1, hostName], h, IN(1), IN(2), scope, ENTROPY)[1];
  }

  pair3(h, pair3) {
    const [records, words] = this.#call('qh_pair3', [pair3], h, IN(1));
    const [name = '', platform = '', appVersion = ''] = decoder.decode(words).split('\n');
    return { records, device: this.lastDevice(), words: { name, platform, appVersion } };
  }

  welcome(h, hello, { hostName, appearance = '', origins = [], scope = 1, rotate = false, unknownEntry = false }) {
    const flags = (rotate ? 1 : 0) | (unknownEntry ? 2 : 0);
    const [records, welcome] = this.#call(
      'qh_welcome',
      [hello, hostName, appearance, origins.join('\n')],
      h, IN(1), IN(2), IN(3), IN(4), scope, flags, ENTROPY,
    );
    return { records, welcome, device: this.lastDevice() };
  }

  lastDevice() {
    return this.#x.qh_last_device();
  }

  revoke(h, device) {
    this.#call('qh_revoke', [], h, device);
  }

  seal(records, channel, kind, payload) {
    return this.#call('qx_seal', [payload], records, channel, kind, IN(1))[1];
  }

  /** {kind, payload}; kind 0 for a late or repeated mv record. */
  open(records, channel, record) {
    const [kind, payload] = this.#call('qx_open', [record], records, channel, IN(1));
    return { kind, payload };
  }

  rvSeal(rv, bytes) {
    return this.#call('qx_rv_seal', [bytes], rv, IN(1), ENTROPY)[1];
  }

  rvOpen(rv, blob) {
    return this.#call('qx_rv_open', [blob], rv, IN(1))[1];
  }

  /** Cuts one unit into vid shard payloads: repair-coded when recovery is given. */
  shards(unit, { id, key, captureUs, shardBytes, repair, recovery = 0 }) {
    const flags = (key ? 1 : 0) | (repair ? 2 : 0);
    const [count, all] = this.#call('qh_shards', [unit], IN(1), id >>> 0, flags, captureUs, shardBytes, recovery);
    const out = [];
    const v = new DataView(all.buffer);
    let at = 0;
    for (let i = 0; i < count; i++) {
      const n = v.getUint32(at);
      out.push(all.subarray(at + 4, at + 4 + n));
      at += 4 + n;
    }
    return out;
  }

  audioPayload(stream, position, packet) {
    return this.#call('qx_audio_payload', [packet], stream, position, IN(1))[1];
  }

  audioPacket(payload) {
    const [stream, out] = this.#call('qx_audio_packet', [payload], IN(1));
    return { stream, position: Number(new DataView(out.buffer).getBigUint64(0)), packet: out.subarray(8) };
  }
}
