// In Chromium: H.264 from x264, cut into access units as the computer sends
// them, converted by the real wire core and decoded by WebCodecs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, writeFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { runInPage } from '../../../testbed/browser.mjs';

const FRAMES = 8;

// Cropping (100x60 is not a whole number of macroblocks) and reordering
// (B-frames in high profile) are the two things a wrong conversion would spoil
// while a plain stream still decoded.
const STREAMS = [
  { name: 'baseline', profile: 'baseline', params: 'aud=1:keyint=4', width: 100, height: 60 },
  { name: 'high', profile: 'high', params: 'aud=1:keyint=4:bframes=2', width: 176, height: 144 },
];

// One ffmpeg run for every stream: each run costs a start-up. Square pixels,
// so that the display size is the picture's own.
function encode(dir) {
  const args = ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=176x144:rate=10'];
  for (const s of STREAMS) {
    args.push('-frames:v', String(FRAMES), '-vf', `scale=${s.width}:${s.height},setsar=1`, '-pix_fmt', 'yuv420p', '-c:v', 'libx264',
      '-threads', '1', '-profile:v', s.profile, '-x264-params', s.params, '-f', 'h264', path.join(dir, `${s.name}.h264`));
  }
  execFileSync('ffmpeg', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// The NAL units of an Annex B stream: where each start code begins (with the
// leading zero of a 4-byte one) and where its NAL unit's bytes begin.
function nalUnits(bytes) {
  const nals = [];
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      nals.push({ code: i > 0 && bytes[i - 1] === 0 ? i - 1 : i, at: i + 3, type: bytes[i + 3] & 0x1f });
      i += 2;
    }
  }
  return nals;
}

const hex = (b) => b.toString(16).toUpperCase().padStart(2, '0');

// Cuts a stream at its access unit delimiters. Each unit says what the
// converter must answer for it, read from the stream's own bytes: its key flag,
// and the codec text of its SPS where the parameter sets are new.
function accessUnits(bytes, { width, height }, base = 0) {
  const nals = nalUnits(bytes);
  const starts = nals.filter((n) => n.type === 9);
  assert.equal(starts[0]?.code, 0, 'the stream begins with a delimiter');
  let kept = null;
  return starts.map((s, k) => {
    const end = k + 1 < starts.length ? starts[k + 1].code : bytes.length;
    const inside = nals.filter((n) => n.code >= s.code && n.code < end);
    const sps = inside.findLast((n) => n.type === 7);
    let codec = null;
    if (sps) {
      const spsEnd = inside.find((n) => n.code > sps.code)?.code ?? end;
      const text = `avc1.${[1, 2, 3].map((j) => hex(bytes[sps.at + j])).join('')}`;
      const whole = Buffer.from(bytes.subarray(sps.at, spsEnd)).toString('hex');
      if (whole !== kept) codec = text;
      kept = whole;
    }
    return { at: base + s.code, length: end - s.code, key: inside.some((n) => n.type === 5), codec, width, height };
  });
}

test('converted H.264 decodes in WebCodecs', async (t) => {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'avc-decode-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  encode(dir);

  const cases = {};
  const streams = [];
  for (const s of STREAMS) {
    const bytes = await readFile(path.join(dir, `${s.name}.h264`));
    const units = accessUnits(bytes, s);
    assert.equal(units.length, FRAMES, s.name);
    assert.ok(units[0].key && units[0].codec, `${s.name} opens with a key unit and its parameter sets`);
    cases[s.name] = { file: `${s.name}.h264`, units };
    streams.push(bytes);
  }
  // One stream after the other: new parameter sets mid-way, a new configuration.
  await writeFile(path.join(dir, 'switch.h264'), Buffer.concat(streams));
  cases.switch = {
    file: 'switch.h264',
    units: [...cases.baseline.units, ...accessUnits(streams[1], STREAMS[1], streams[0].length)],
  };

  await runInPage(t, new URL('./avc-decode.page.mjs', import.meta.url), {
    serverOptions: { mounts: { '/h264/': dir } },
    args: { cases },
  });
});
