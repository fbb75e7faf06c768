// The Opus module through its exports, the way the page drives it: fixed
// encoder settings, 48 kHz stereo decoding, concealment, refusals, and
// packets made by Debian's own encoders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { loadWasm, pageCore, call, out, codeOf } from './wasm-harness.mjs';

const FRAME = 960;
const load = () => loadWasm(pageCore('corvane_opus.wasm'));
const bytesOf = (f32) => new Uint8Array(f32.buffer, f32.byteOffset, f32.byteLength);
const floatsOf = (u8) => new Float32Array(u8.buffer.slice(u8.byteOffset, u8.byteOffset + u8.byteLength));

// n frames of a sine, interleaved over `channels` (each channel its own frequency).
function sine(n, freqs, amp = 0.5, start = 0) {
  const s = new Float32Array(n * freqs.length);
  for (let i = 0; i < n; i++) {
    for (let c = 0; c < freqs.length; c++) s[i * freqs.length + c] = amp * Math.sin((2 * Math.PI * freqs[c] * (start + i)) / 48000);
  }
  return s;
}

// Reproducible noise, interleaved over `channels`.
function noise(n, channels, seed = 1) {
  const s = new Float32Array(n * channels);
  let x = seed >>> 0;
  for (let i = 0; i < s.length; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    s[i] = (x / 2 ** 32 - 0.5) * 0.8;
  }
  return s;
}

// Encodes consecutive 20 ms frames of `signal` with the given encoder.
function encodeAll(x, enc, signal, channels) {
  const packets = [];
  for (let at = 0; at + FRAME * channels <= signal.length; at += FRAME * channels) {
    const n = call(x, 'qx_opus_encode', enc, bytesOf(signal.subarray(at, at + FRAME * channels)));
    assert.ok(n > 0, `encode answered ${codeOf(n) ?? n}`);
    const p = out(x);
    assert.equal(p.length, n);
    packets.push(p);
  }
  return packets;
}

// Decodes packets one by one into one interleaved stereo signal.
function decodeAll(x, dec, packets) {
  const parts = [];
  let frames = 0;
  for (const p of packets) {
    const n = call(x, 'qx_opus_decode', dec, p);
    assert.ok(n > 0, `decode answered ${codeOf(n) ?? n}`);
    assert.equal(x.qx_out_len(), n * 8);
    parts.push(floatsOf(out(x)));
    frames += n;
  }
  const all = new Float32Array(frames * 2);
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return all;
}

const channel = (stereo, c) => stereo.filter((_, i) => i % 2 === c);
const rms = (s) => Math.sqrt(s.reduce((a, v) => a + v * v, 0) / s.length);

// Best normalised correlation of `got` against `want` over the codec's delay.
function bestCorrelation(want, got, maxLag = 1000) {
  const from = 4800; // past the encoder's start-up
  const len = Math.min(24000, want.length - from - maxLag);
  let best = -1;
  for (let lag = 0; lag <= maxLag; lag++) {
    let xy = 0, xx = 0, yy = 0;
    for (let i = from; i < from + len; i++) {
      const a = want[i], b = got[i + lag];
      xy += a * b;
      xx += a * a;
      yy += b * b;
    }
    if (xx > 0 && yy > 0) best = Math.max(best, xy / Math.sqrt(xx * yy));
  }
  return best;
}

// A TOC-code-3 packet of several frames, each with its own length.
function joinFrames(frames) {
  const toc = (frames[0][0] & 0xfc) | 3;
  const head = [toc, 0x80 | frames.length];
  for (const f of frames.slice(0, -1)) {
    const len = f.length - 1;
    if (len < 252) head.push(len);
    else head.push(252 + ((len - 252) & 3), (len - 252 - ((len - 252) & 3)) >> 2);
  }
  return Uint8Array.from([...head, ...frames.flatMap((f) => [...f.subarray(1)])]);
}

// The packets of the first logical stream of an Ogg file, without its two header packets.
function oggPackets(file) {
  const buf = readFileSync(file);
  const packets = [];
  let pending = [];
  let pos = 0;
  while (pos < buf.length) {
    assert.equal(buf.toString('latin1', pos, pos + 4), 'OggS', `page at ${pos}`);
    const segments = buf[pos + 26];
    const table = buf.subarray(pos + 27, pos + 27 + segments);
    let at = pos + 27 + segments;
    for (const lace of table) {
      pending.push(buf.subarray(at, at + lace));
      at += lace;
      // A lacing value below 255 ends a packet; 255 continues it on.
      if (lace < 255) {
        packets.push(new Uint8Array(Buffer.concat(pending)));
        pending = [];
      }
    }
    pos = at;
  }
  const [head, tags, ...audio] = packets;
  assert.equal(Buffer.from(head.subarray(0, 8)).toString('latin1'), 'OpusHead');
  assert.equal(Buffer.from(tags.subarray(0, 8)).toString('latin1'), 'OpusTags');
  return { channels: head[9], audio };
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `${cmd} failed: ${r.error ?? r.stderr}`);
}

// 16-bit little-endian samples, interleaved, for the other encoders' raw input.
const s16 = (f32) => Buffer.from(Int16Array.from(f32, (v) => Math.round(v * 32767)).buffer);

// Packets of Debian's opusenc for the signal, framesize in ms.
function opusenc(dir, name, signal, channels, framesize = 20) {
  const raw = path.join(dir, `${name}.raw`);
  const ogg = path.join(dir, `${name}.opus`);
  writeFileSync(raw, s16(signal));
  run('opusenc', ['--quiet', '--raw', '--raw-rate', '48000', '--raw-chan', String(channels),
    '--framesize', String(framesize), '--bitrate', '64', raw, ogg]);
  return oggPackets(ogg);
}

function withTemp(fn) {
  const dir = mkdtempSync(path.join(tmpdir(), 'opus-test-'));
  try {
    return fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('the Opus module imports nothing, exports only its own names and answers the version word', () => {
  const { module, exports: x } = load();
  assert.deepEqual(WebAssembly.Module.imports(module), []);
  const names = WebAssembly.Module.exports(module).map((e) => e.name).sort();
  assert.deepEqual(names, ['memory', 'qx_alloc', 'qx_drop', 'qx_free', 'qx_opus', 'qx_opus_decode',
    'qx_opus_encode', 'qx_opus_encoder', 'qx_out_len', 'qx_out_ptr', 'qx_version']);
  assert.equal(x.qx_version(), 0x202);
  assert.equal(x.qx_out_len(), 0);
  assert.notEqual(x.qx_out_ptr(), 0);
  const p = x.qx_alloc(0);
  assert.notEqual(p, 0);
  x.qx_free(p, 0);
  const q = x.qx_alloc(3840);
  assert.throws(() => x.qx_free(q, 3836), WebAssembly.RuntimeError);
});

test('decoders and encoders share one registry numbered from 1, and a dropped handle is gone', () => {
  const { exports: x } = load();
  assert.equal(x.qx_opus(), 1);
  assert.equal(x.qx_opus_encoder(1, 32), 2);
  x.qx_drop(1);
  x.qx_drop(1);
  x.qx_drop(0);
  x.qx_drop(999);
  assert.equal(x.qx_opus(), 3);
  assert.equal(codeOf(call(x, 'qx_opus_decode', 1, new Uint8Array([0xf8, 0xff, 0xfe]))), 'order');
  assert.equal(x.qx_out_len(), 0);
});

test('wrong and unknown handles are "order" and change nothing', () => {
  const { exports: x } = load();
  const dec = x.qx_opus();
  const enc = x.qx_opus_encoder(1, 32);
  assert.ok(call(x, 'qx_opus_encode', enc, bytesOf(sine(FRAME, [1000]))) > 0);
  const before = out(x);
  const cases = [
    ['decoder handle to encode', 'qx_opus_encode', dec, bytesOf(sine(FRAME, [1000]))],
    ['encoder handle to decode', 'qx_opus_decode', enc, before],
    ['encoder handle, lost packet', 'qx_opus_decode', enc, new Uint8Array(0)],
    ['handle 0 to decode', 'qx_opus_decode', 0, before],
    ['never-made handle to encode', 'qx_opus_encode', 77, bytesOf(sine(FRAME, [1000]))],
  ];
  for (const [what, fn, h, arg] of cases) {
    assert.equal(codeOf(call(x, fn, h, arg)), 'order', what);
    assert.deepEqual(out(x), before, what);
  }
  // Both objects still work after being misused.
  assert.equal(call(x, 'qx_opus_decode', dec, before), FRAME);
  assert.ok(call(x, 'qx_opus_encode', enc, bytesOf(sine(FRAME, [1000]))) > 0);
});

test('encoder channels: only 1 and 2 make an encoder', () => {
  const { exports: x } = load();
  for (const ch of [0, 3, 255, 256, -1, 0x80000001]) {
    assert.equal(codeOf(x.qx_opus_encoder(ch, 32)), 'malformed', `channels ${ch}`);
  }
  // No handle was spent on the refusals.
  assert.equal(x.qx_opus_encoder(1, 32), 1);
  assert.equal(x.qx_opus_encoder(2, 32), 2);
});

test('encoder sample buffers must be exactly 960 frames of its channels', () => {
  const { exports: x } = load();
  const mono = x.qx_opus_encoder(1, 32);
  const stereo = x.qx_opus_encoder(2, 32);
  const cases = [
    [mono, 3840, true],
    [mono, 3836, false],
    [mono, 3841, false],
    [mono, 3844, false],
    [mono, 7680, false],
    [mono, 0, false],
    [stereo, 7680, true],
    [stereo, 3840, false],
    [stereo, 7681, false],
    [stereo, 7684, false],
  ];
  let last = new Uint8Array(0);
  for (const [enc, len, ok] of cases) {
    const samples = bytesOf(noise(Math.ceil(len / 4), 1)).slice(0, len);
    const rc = call(x, 'qx_opus_encode', enc, samples);
    if (ok) {
      assert.ok(rc > 0 && rc <= 1275, `${len} bytes answered ${rc}`);
      last = out(x);
      assert.equal(last.length, rc);
    } else {
      assert.equal(codeOf(rc), 'malformed', `${len} bytes`);
      assert.deepEqual(out(x), last, `${len} bytes left the output`);
    }
  }
});

test('kbps is clamped to 6..510 and sets the bit rate', () => {
  // Noise keeps a variable-rate encoder near its target, so the mean packet
  // size tells the rate; equal settings give equal packets.
  const signal = noise(FRAME * 50, 1, 7);
  const { exports: x } = load();
  const packetsAt = (kbps) => encodeAll(x, x.qx_opus_encoder(1, kbps), signal, 1);
  const meanBits = (ps) => (ps.slice(5).reduce((a, p) => a + p.length, 0) * 8) / (ps.length - 5) / 0.02;
  const rates = [
    [6, 6000],
    [32, 32000],
    [128, 128000],
  ];
  const byRate = new Map();
  for (const [kbps, bps] of rates) {
    const ps = packetsAt(kbps);
    byRate.set(kbps, ps);
    const got = meanBits(ps);
    assert.ok(got > bps * 0.6 && got < bps * 1.25, `${kbps} kbps gave ${Math.round(got)} bit/s`);
  }
  // Noise saturates a mono frame well below 510 kbit/s; the top still buys more than 128.
  byRate.set(510, packetsAt(510));
  assert.ok(meanBits(byRate.get(510)) > meanBits(byRate.get(128)) * 1.4);
  const clamped = [
    [0, 6],
    [2, 6],
    [1000, 510],
    [-1, 510],
  ];
  for (const [kbps, as] of clamped) assert.deepEqual(packetsAt(kbps), byRate.get(as), `kbps ${kbps}`);
});

test('silence goes out as single-byte packets that decode like any other', () => {
  const { exports: x } = load();
  const enc = x.qx_opus_encoder(1, 32);
  const dec = x.qx_opus();
  const speech = encodeAll(x, enc, sine(FRAME * 10, [440]), 1);
  const quiet = encodeAll(x, enc, new Float32Array(FRAME * 40), 1);
  const single = quiet.filter((p) => p.length === 1);
  assert.ok(single.length >= 10, `sizes ${quiet.map((p) => p.length)}`);
  decodeAll(x, dec, speech);
  for (const p of single) {
    assert.equal(call(x, 'qx_opus_decode', dec, p), FRAME);
    assert.equal(x.qx_out_len(), FRAME * 8);
  }
});

test('lost packets: nothing before the first decoded one, then 20 ms of concealment', () => {
  const { exports: x } = load();
  const enc = x.qx_opus_encoder(2, 64);
  const packets = encodeAll(x, enc, sine(FRAME * 4, [1000, 500]), 2);
  const dec = x.qx_opus();
  const before = out(x);
  assert.ok(before.length > 0);
  // The output becomes empty, the flag stays clear: again nothing.
  for (let i = 0; i < 2; i++) {
    assert.equal(call(x, 'qx_opus_decode', dec, new Uint8Array(0)), 0);
    assert.equal(x.qx_out_len(), 0);
  }
  decodeAll(x, dec, packets);
  for (let i = 0; i < 3; i++) {
    assert.equal(call(x, 'qx_opus_decode', dec, new Uint8Array(0)), FRAME);
    const pcm = floatsOf(out(x));
    assert.equal(pcm.length, FRAME * 2);
    if (i === 0) assert.ok(rms(pcm) > 0.01, 'the first concealed frame carries on the sound');
  }
  // Decoding resumes after the gap.
  assert.equal(call(x, 'qx_opus_decode', dec, packets[0]), FRAME);
});

test('packets the decoder refuses leave the output and the decoder as they were', () => {
  const { exports: x } = load();
  const enc = x.qx_opus_encoder(1, 32);
  const packets = encodeAll(x, enc, sine(FRAME * 6, [1000]), 1);
  const toc = packets[0][0];
  const dec = x.qx_opus();
  assert.equal(call(x, 'qx_opus_decode', dec, packets[0]), FRAME);
  const before = out(x);
  const cases = [
    ['40 ms: two 20 ms frames in one packet', joinFrames([packets[1], packets[2]])],
    ['60 ms: three 20 ms frames', joinFrames([packets[1], packets[2], packets[3]])],
    ['two equal frames with an odd length', Uint8Array.from([(toc & 0xfc) | 1, 1, 2, 3])],
    ['code 3 with no frames', Uint8Array.from([(toc & 0xfc) | 3, 0])],
    ['code 3 without its count byte', Uint8Array.from([(toc & 0xfc) | 3])],
    ['code 2 whose first length runs past the end', Uint8Array.from([(toc & 0xfc) | 2, 200, 1, 2])],
    ['a frame longer than 1275 bytes', Uint8Array.from([(toc & 0xfc) | 0, ...new Uint8Array(1276)])],
  ];
  for (const [what, p] of cases) {
    assert.equal(codeOf(call(x, 'qx_opus_decode', dec, p)), 'malformed', what);
    assert.deepEqual(out(x), before, what);
  }
  // The decoder carries on with the stream it had.
  const rest = decodeAll(x, dec, packets.slice(1));
  assert.equal(rest.length, FRAME * 2 * 5);
});

test('arbitrary bytes from the peer decode or are refused, never stop the module', () => {
  const { exports: x } = load();
  const dec = x.qx_opus();
  let seed = 99;
  const next = () => (seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0);
  let decoded = 0;
  for (let i = 0; i < 300; i++) {
    const p = Uint8Array.from({ length: 1 + (next() % 400) }, () => next() >>> 24);
    const rc = call(x, 'qx_opus_decode', dec, p);
    if (rc < 0) {
      assert.equal(codeOf(rc), 'malformed');
      continue;
    }
    assert.ok(rc > 0 && rc <= FRAME && rc % 120 === 0, `answered ${rc}`);
    const pcm = floatsOf(out(x));
    assert.equal(pcm.length, rc * 2);
    assert.ok(pcm.every(Number.isFinite));
    decoded++;
  }
  assert.ok(decoded > 50, `${decoded} decoded`);
  assert.equal(call(x, 'qx_opus_decode', dec, new Uint8Array(0)), FRAME);
});

test('non-finite and out-of-range samples neither stop the encoder nor spoil its stream', () => {
  const { exports: x } = load();
  for (const bad of [NaN, Infinity, -Infinity, 1e30]) {
    const enc = x.qx_opus_encoder(2, 64);
    const dec = x.qx_opus();
    for (let f = 0; f < 10; f++) {
      const s = sine(FRAME, [1000, 700], 0.5, f * FRAME);
      if (f % 3 === 1) for (let i = 0; i < s.length; i += 7) s[i] = bad;
      const n = call(x, 'qx_opus_encode', enc, bytesOf(s));
      assert.ok(n > 0 && n <= 1275, `${bad}: encode answered ${codeOf(n) ?? n}`);
      assert.equal(call(x, 'qx_opus_decode', dec, out(x)), FRAME);
      assert.ok(floatsOf(out(x)).every(Number.isFinite), `${bad}: decoded samples are finite`);
    }
  }
});

test('a 1 kHz sine survives encode and decode, mono and stereo', () => {
  const { exports: x } = load();
  for (const channels of [1, 2]) {
    const freqs = channels === 1 ? [1000] : [1000, 1000];
    const input = sine(FRAME * 50, freqs, 0.5);
    const enc = x.qx_opus_encoder(channels, 64);
    const dec = x.qx_opus();
    const decoded = decodeAll(x, dec, encodeAll(x, enc, input, channels));
    assert.equal(decoded.length, FRAME * 50 * 2);
    const want = channels === 1 ? input : channel(input, 0);
    for (const c of [0, 1]) {
      const got = channel(decoded, c);
      const r = bestCorrelation(want, got);
      assert.ok(r > 0.95, `${channels} channel(s), channel ${c}: correlation ${r}`);
      const level = rms(got.slice(4800)) / rms(want.slice(4800));
      assert.ok(level > 0.8 && level < 1.2, `level ratio ${level}`);
    }
    if (channels === 1) assert.deepEqual(channel(decoded, 0), channel(decoded, 1));
    x.qx_drop(enc);
    x.qx_drop(dec);
  }
});

test('packets of Debian\'s opusenc decode: mono as two identical channels, frame sizes as made', () => {
  withTemp((dir) => {
    const { exports: x } = load();
    const input = sine(FRAME * 50, [1000], 0.5);
    const mono = opusenc(dir, 'mono', input, 1);
    assert.equal(mono.channels, 1);
    assert.ok(mono.audio.every((p) => (p[0] & 0x04) === 0), 'opusenc made mono packets');
    const decoded = decodeAll(x, x.qx_opus(), mono.audio);
    const left = channel(decoded, 0);
    assert.deepEqual(left, channel(decoded, 1));
    assert.ok(bestCorrelation(input, left) > 0.95);

    const frames = [
      [10, 480, true],
      [20, 960, true],
      [40, 1920, false],
      [60, 2880, false],
    ];
    for (const [ms, n, ok] of frames) {
      const { audio } = opusenc(dir, `f${ms}`, input, 1, ms);
      const dec = x.qx_opus();
      for (const p of audio.slice(0, 5)) {
        const rc = call(x, 'qx_opus_decode', dec, p);
        if (ok) assert.equal(rc, n, `${ms} ms`);
        else assert.equal(codeOf(rc), 'malformed', `${ms} ms`);
      }
      // Refused packets did not count as decoded: a loss still gives nothing.
      if (!ok) assert.equal(call(x, 'qx_opus_decode', dec, new Uint8Array(0)), 0);
    }
  });
});

test('stereo packets of ffmpeg\'s Opus encoder decode with their channels apart', () => {
  withTemp((dir) => {
    const { exports: x } = load();
    const input = sine(FRAME * 50, [1000, 600], 0.4);
    const raw = path.join(dir, 'stereo.raw');
    const ogg = path.join(dir, 'stereo.ogg');
    writeFileSync(raw, s16(input));
    run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 's16le', '-ar', '48000', '-ac', '2', '-i', raw,
      '-c:a', 'libopus', '-b:a', '96k', '-frame_duration', '20', ogg]);
    const { channels, audio } = oggPackets(ogg);
    assert.equal(channels, 2);
    const decoded = decodeAll(x, x.qx_opus(), audio);
    for (const c of [0, 1]) {
      const want = channel(input, c);
      const other = channel(input, 1 - c);
      const got = channel(decoded, c);
      assert.ok(bestCorrelation(want, got) > 0.95, `channel ${c}`);
      assert.ok(bestCorrelation(other, got) < 0.5, `channel ${c} is not the other one`);
    }
  });
});
