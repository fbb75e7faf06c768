// The picture end to end in headless Chromium: the probe's answer on this
// browser, the test computer's AV1, H.264, VP8 and JPEG streams decoded for
// real and drawn on the canvas (its colour block checked pixel by pixel), and
// the sink through a broken unit, a stall and a codec switch. Every decoded
// picture must be closed once the sink stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { computerRig } from '../../../testbed/computer/rig.mjs';

const near = (a, b, tolerance = 48) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

test('the picture against the test computer', { timeout: 240_000 }, async (t) => {
  const rig = await computerRig(t);
  const { computer } = rig;
  const device = await rig.device(new URL('./video.page.mjs', import.meta.url));
  const call = (name, args = {}) => device.call(name, { args });
  const settled = async () => {
    const out = await call('stopSink');
    assert.equal(out.counts.twice, 0, 'no picture closed twice');
    assert.equal(out.counts.opened, out.counts.closed, `every picture closed: ${JSON.stringify(out.counts)}`);
    return out;
  };

  await t.test('the probe on this Chromium: software AV1 timed, H.264, VP8 and JPEG, never HEVC', async () => {
    const sample = await call('recordKeyFrame');
    assert.ok(sample.data.length > 1000);
    const r = await call('probe', { sample });
    assert.ok(!r.codecs.includes('h265'), JSON.stringify(r));
    for (const c of ['h264', 'vp8', 'jpeg']) assert.ok(r.codecs.includes(c), `${c}: ${JSON.stringify(r)}`);
    assert.equal(r.codecs.at(-1), 'jpeg');
    assert.deepEqual(r.hardware, []);
    assert.ok(Number.isFinite(r.decodeMs.av1), `AV1's software decoder was timed: ${JSON.stringify(r.decodeMs)}`);
    assert.equal(r.codecs.includes('av1'), r.decodeMs.av1 <= 1000 / 60, 'AV1 named exactly when in time');
    assert.deepEqual(r.inWasm, []);
    assert.equal(r.wasmApi, null);
    // a slow stream's frame time leaves room for it: it is named
    const slow = await call('probe', { sample, frameMs: 1000 });
    assert.deepEqual(slow.codecs, ['av1', 'h264', 'vp8', 'jpeg']);
  });

  await t.test('pairs with the computer', async () => {
    const r = await call('connect', { link: computer.link });
    assert.equal(r.open, true);
  });

  const cases = [
    { codec: 'av1', size: [640, 360] },
    { codec: 'h264', size: [1280, 720] },
    { codec: 'vp8', size: [854, 480] },
    { codec: 'jpeg', size: [640, 360] },
  ];
  for (const c of cases) {
    await t.test(`${c.codec} at ${c.size.join('×')}: decoded, drawn, the colour block where it belongs`, async () => {
      await call('ask', { codecs: [c.codec], maxWidth: c.size[0], maxHeight: c.size[1], fps: 30 });
      const r = await call('pictures', { codec: c.codec, count: 15 });
      const started = r.started.at(-1);
      assert.equal(started?.codec, c.codec, JSON.stringify(r));
      assert.ok(r.frames >= 15, JSON.stringify(r));
      assert.deepEqual(r.lost, []);
      // the desktop (1280×720) scaled into the asked size, aspect kept
      assert.deepEqual(r.picture, [started.width, started.height]);
      assert.ok(started.width <= c.size[0] && started.height <= c.size[1], JSON.stringify(started));
      const px = await call('sample');
      assert.ok(near(px.marker, px.want), `the marker's colour: ${JSON.stringify(px)}`);
      assert.ok(!near(px.beside, px.want), `beside it the desktop: ${JSON.stringify(px)}`);
      await settled();
    });
  }

  await t.test('broken AV1 units: the codec is given up cleanly and the next one streams', async () => {
    await call('ask', { codecs: ['av1', 'vp8', 'jpeg'] });
    let r = await call('pictures', { codec: 'av1', count: 5 });
    assert.equal(r.started.at(-1).codec, 'av1');
    await computer.fault({ broken: 3 });
    r = await call('pictures', { codec: 'vp8', count: 10 });
    assert.deepEqual(r.lost, ['av1'], JSON.stringify(r));
    assert.deepEqual(r.codecs, ['vp8', 'jpeg'], 'the view asked again without AV1');
    assert.equal(r.started.at(-1).codec, 'vp8');
    const px = await call('sample');
    assert.ok(near(px.marker, px.want), JSON.stringify(px));
    await settled();
  });

  await t.test('a stalled stream keeps its last picture and goes on after', async () => {
    await call('ask', { codecs: ['vp8'] });
    await call('pictures', { codec: 'vp8', count: 5 });
    await computer.fault({ stallMs: 1500 });
    await new Promise((r) => setTimeout(r, 300));
    const during = await call('status');
    await new Promise((r) => setTimeout(r, 700));
    const still = await call('status');
    assert.ok(still.frames - during.frames <= 1, `nothing drawn in the stall: ${during.frames} then ${still.frames}`);
    const px = await call('sample');
    assert.ok(near(px.marker, px.want), `the last picture stays: ${JSON.stringify(px)}`);
    const after = await call('pictures', { count: 10 });
    assert.ok(after.frames >= still.frames + 10, JSON.stringify(after));
    await settled();
  });

  await t.test('a codec switch in mid-stream: a fresh decoder for the new codec', async () => {
    await call('ask', { codecs: ['vp8', 'h264'] });
    await call('pictures', { codec: 'vp8', count: 5 });
    await computer.fault({ switchTo: 'h264' });
    const r = await call('pictures', { codec: 'h264', count: 10 });
    assert.equal(r.started.at(-1).codec, 'h264');
    assert.ok(r.frames >= 10, JSON.stringify(r));
    const px = await call('sample');
    assert.ok(near(px.marker, px.want), JSON.stringify(px));
    const out = await settled();
    assert.ok(out.report === null || out.report.t === 'viewer');
  });

  await t.test('a broken H.264 unit asks for a key frame and the stream recovers', async () => {
    await call('ask', { codecs: ['h264'] });
    const before = await call('pictures', { codec: 'h264', count: 5 });
    await computer.fault({ broken: 1 });
    const r = await call('pictures', { count: 15 });
    assert.deepEqual(r.lost, ['av1'], 'H.264 is not given up');
    assert.ok(r.keyAsks > before.keyAsks, `a key frame was asked for: ${before.keyAsks} then ${r.keyAsks}`);
    assert.ok(r.frames >= before.frames + 15, JSON.stringify(r));
    await settled();
    call('close');
  });
});
