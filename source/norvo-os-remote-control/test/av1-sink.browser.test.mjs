// The video sink's WebAssembly path against the test computer in Chromium:
// the probe times the recorded key frame through the in-page decoder and names
// AV1 through it (its files checked by their digests), and the computer's AV1 stream is decoded by it, drawn, and its
// colour block found where it belongs; every picture the sink holds is closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { computerRig } from '../../../testbed/computer/rig.mjs';
import { AV1_DIR } from './av1-rig.mjs';
import { AV1_KEY_FRAME } from '../av1-sample.js';

const near = (a, b, tolerance = 48) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
const sri = async (file) => `sha384-${createHash('sha384').update(await readFile(path.join(AV1_DIR, file))).digest('base64')}`;

test('the sink decodes the computer\'s AV1 through the in-page decoder', { timeout: 120_000 }, async (t) => {
  const wasm = {
    base: '/source/norvo-os-remote-control/av1/',
    sri: { worker: await sri('worker.js'), simd: await sri('simd.wasm'), baseline: await sri('baseline.wasm') },
  };
  const { computer, device } = await computerRig(t);
  const page = await device(new URL('./video.page.mjs', import.meta.url));
  const call = (name, args = {}) => page.call(name, { args });

  assert.equal((await call('connect', { link: computer.link })).open, true);
  const r = await call('probe', { wasm, sample: { ...AV1_KEY_FRAME } });
  assert.deepEqual(r.inWasm, ['av1'], JSON.stringify(r));
  assert.equal(r.codecs[0], 'av1');
  assert.ok(Number.isFinite(r.decodeMs['av1 wasm']), JSON.stringify(r.decodeMs));
  t.diagnostic(`the recorded key frame in the worker: ${r.decodeMs['av1 wasm'].toFixed(1)} ms`);

  for (const size of [[640, 360], [1280, 720]]) {
    await call('ask', { codecs: ['av1'], maxWidth: size[0], maxHeight: size[1], fps: 30 });
    const got = await call('pictures', { codec: 'av1', count: 15 });
    const started = got.started.at(-1);
    assert.ok(got.frames >= 15, JSON.stringify(got));
    assert.deepEqual(got.lost, []);
    assert.deepEqual(got.picture, [started.width, started.height], JSON.stringify(got));
    const px = await call('sample');
    assert.ok(near(px.marker, px.want), `the marker's colour: ${JSON.stringify(px)}`);
    assert.ok(!near(px.beside, px.want), `beside it the desktop: ${JSON.stringify(px)}`);
    const out = await call('stopSink');
    assert.equal(out.counts.twice, 0, 'no picture closed twice');
    assert.equal(out.counts.opened, out.counts.closed, JSON.stringify(out.counts));
  }
  await call('close');
});
