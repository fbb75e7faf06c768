// Decode and encode speed of the Opus module against npm opusscript (another
// WebAssembly build of libopus) on the same audio and the same packets,
// as multiples of real time. Printed only.
import { createRequire } from 'node:module';
import { loadWasm, pageCore, wasmBuild } from '../tests/wasm/wasm-harness.mjs';

const require = createRequire(import.meta.url);
const FRAME = 960;
const SECONDS = 10;
const FRAMES = (48000 * SECONDS) / FRAME;
const module = process.argv[2] ?? pageCore('corvane_opus.wasm');

// Ten seconds of a busy signal: a chord that moves, a little noise, and
// quieter stretches, so the encoder switches modes as real sound makes it.
function signal(channels) {
  const s = new Float32Array(FRAMES * FRAME * channels);
  let seed = 12345;
  for (let i = 0; i < FRAMES * FRAME; i++) {
    const t = i / 48000;
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    const env = 0.5 + 0.5 * Math.sin(2 * Math.PI * 0.3 * t);
    for (let c = 0; c < channels; c++) {
      const f = 220 * (1 + c * 0.5) * (1 + 0.1 * Math.sin(2 * Math.PI * 0.5 * t));
      s[i * channels + c] = env * (0.3 * Math.sin(2 * Math.PI * f * t) + 0.15 * Math.sin(2 * Math.PI * 2.5 * f * t)
        + 0.05 * (seed / 2 ** 32 - 0.5));
    }
  }
  return s;
}

// Best of several rounds of each, taken in turns, after a warm-up round that
// lets the engine's optimising tier take over both modules.
function race(fnA, fnB, rounds = 5) {
  fnA();
  fnB();
  let a = Infinity, b = Infinity;
  const secs = (fn) => {
    const t0 = process.hrtime.bigint();
    fn();
    return Number(process.hrtime.bigint() - t0) / 1e9;
  };
  for (let r = 0; r < rounds; r++) {
    a = Math.min(a, secs(fnA));
    b = Math.min(b, secs(fnB));
  }
  return [a, b];
}

// Ours, the way the page calls it: copy in, call, copy the output out.
function ours(x) {
  const mem = () => x.memory.buffer;
  const io = (bytes) => {
    const p = x.qx_alloc(bytes.length);
    new Uint8Array(mem(), p, bytes.length).set(bytes);
    return p;
  };
  return {
    encode(channels, kbps, pcm) {
      const enc = x.qx_opus_encoder(channels, kbps);
      const packets = [];
      const step = FRAME * channels;
      for (let at = 0; at < pcm.length; at += step) {
        const bytes = new Uint8Array(pcm.buffer, at * 4, step * 4);
        const p = io(bytes);
        const n = x.qx_opus_encode(enc, p, bytes.length);
        x.qx_free(p, bytes.length);
        if (n <= 0) throw new Error(`encode ${n}`);
        packets.push(new Uint8Array(mem(), x.qx_out_ptr(), n).slice());
      }
      x.qx_drop(enc);
      return packets;
    },
    decode(packets) {
      const dec = x.qx_opus();
      let frames = 0;
      for (const pk of packets) {
        const p = io(pk);
        const n = x.qx_opus_decode(dec, p, pk.length);
        x.qx_free(p, pk.length);
        if (n <= 0) throw new Error(`decode ${n}`);
        new Float32Array(mem().slice(x.qx_out_ptr(), x.qx_out_ptr() + x.qx_out_len()));
        frames += n;
      }
      x.qx_drop(dec);
      return frames;
    },
  };
}

// opusscript takes 16-bit samples; they are made once, outside the timing.
const pcm16 = new Map();
const to16 = (pcm) => pcm16.set(pcm, Int16Array.from(pcm, (v) => Math.max(-32768, Math.min(32767, Math.round(v * 32768)))));

// opusscript through its own interface, set up like our encoder.
function theirs() {
  const OpusScript = require('opusscript');
  return {
    encode(channels, kbps, pcm) {
      const enc = new OpusScript(48000, channels, OpusScript.Application.VOIP);
      enc.setBitrate(kbps * 1000);
      enc.encoderCTL(4006, 1); // variable rate
      enc.encoderCTL(4020, 0); // unconstrained
      enc.encoderCTL(4010, 5); // complexity
      enc.encoderCTL(4016, 1); // discontinuous transmission
      const s16 = pcm16.get(pcm);
      const packets = [];
      const step = FRAME * channels;
      for (let at = 0; at < s16.length; at += step) packets.push(new Uint8Array(enc.encode(s16.subarray(at, at + step), FRAME)));
      enc.delete();
      return packets;
    },
    decode(packets) {
      const dec = new OpusScript(48000, 2, OpusScript.Application.VOIP);
      let frames = 0;
      for (const pk of packets) frames += dec.decode(Buffer.from(pk)).length / 4;
      dec.delete();
      return frames;
    },
  };
}

const a = ours(loadWasm(module).exports);
const b = theirs();
const row = (what, [secsOurs, secsTheirs]) => console.log(
  `${what.padEnd(28)} ours ${(SECONDS / secsOurs).toFixed(0).padStart(5)}x real time   opusscript ${(SECONDS / secsTheirs).toFixed(0).padStart(5)}x   ours/opusscript ${(secsTheirs / secsOurs).toFixed(2)}`);

console.log(`opus: ${SECONDS} s of 48 kHz audio (${module.split('/').pop()})`);
for (const [channels, kbps] of [[1, 32], [2, 96]]) {
  const pcm = signal(channels);
  to16(pcm);
  const packets = a.encode(channels, kbps, pcm);
  row(`encode ${channels}ch ${kbps} kbit/s`, race(() => a.encode(channels, kbps, pcm), () => b.encode(channels, kbps, pcm)));
  row(`decode ${channels}ch ${kbps} kbit/s`, race(() => a.decode(packets), () => b.decode(packets)));
}
