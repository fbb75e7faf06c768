// The video sink with scripted decoders on a fake clock: the key-frame chain
// and its asks, the watchdog and the give-ups, the behind test, the in-band
// step and cropping, H.264 through the converter, JPEG coalescing and the
// report. Every scenario ends with no picture left open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { VideoSink, fitsShape, statusAfterNotice, streamOf, viewerMessage, jpegSize, jpegFits } from '../video/sink.js';
import { fakeScope, fakeCanvas, fakeAvcCore, settle, jpegBytes } from './video-fakes.mjs';

const FRAME_US = 16667;

function rig(options = {}) {
  const scope = fakeScope();
  const canvas = fakeCanvas();
  const core = fakeAvcCore();
  const asks = [];
  const lost = [];
  const log = [];
  let drawnFrames = 0;
  const sink = new VideoSink({
    canvas,
    core,
    needKeyframe: () => asks.push(scope.clock.now),
    onCodecLost: (c) => lost.push(c),
    onFrame: () => drawnFrames++,
    debugLog: (line) => log.push(line),
    scope,
    ...options,
  });
  let n = 0;
  const unit = (key = false, data = new Uint8Array([7, 7, 7])) => ({ key, timestampUs: ++n * FRAME_US, data });
  const r = {
    scope,
    canvas,
    core,
    sink,
    asks,
    lost,
    log,
    drawn: () => drawnFrames,
    unit,
    push: (key, data) => sink.push(unit(key, data)),
    decoder: () => scope.decoders.at(-1),
    after: (ms) => scope.clock.advance(ms),
    /** Stops the sink: nothing may stay open, whatever happened before. */
    end() {
      sink.stop();
      scope.vsync();
      assert.equal(scope.pictures.open, 0, 'every picture closed');
      assert.ok(scope.decoders.every((d) => d.state === 'closed'), 'every decoder closed');
      assert.equal(core.made, core.freed, 'every converter freed');
    },
  };
  return r;
}

const STREAM = Object.freeze({ codec: 'vp8', width: 1920, height: 1080, fps: 60, hardware: false, backup: false, wasm: null });

test('key frames: the chain starts at one, asks come at their pace', async (t) => {
  await t.test('a first delta is dropped and asks at once; again only after 1000 ms', () => {
    const r = rig();
    r.sink.start(STREAM);
    r.push(false);
    assert.deepEqual(r.asks, [0]);
    r.after(500);
    r.push(false);
    r.after(499);
    r.push(false);
    assert.deepEqual(r.asks, [0]);
    r.after(1);
    r.push(false);
    assert.deepEqual(r.asks, [0, 1000]);
    assert.deepEqual(r.log, ['video: no key frame 1000 ms after the ask: asked again']);
    assert.equal(r.sink.dropped, 4);
    assert.equal(r.decoder().taken.length, 0);
    r.push(true);
    r.push(false);
    assert.deepEqual(r.decoder().taken.map((c) => c.type), ['key', 'delta']);
    r.end();
  });

  await t.test('a measured answer of 800 ms spaces asks 1600 ms; one of 2500 ms is not measured', () => {
    const r = rig();
    r.sink.start(STREAM);
    r.push(false); // ask at 0
    r.after(800);
    r.push(true); // answer 800
    r.decoder().refuse = true;
    r.push(false); // refused: ask at 800
    r.decoder().refuse = false;
    assert.deepEqual(r.asks, [0, 800]);
    r.after(1599);
    r.push(false);
    assert.equal(r.asks.length, 2);
    r.after(1);
    r.push(false);
    assert.deepEqual(r.asks, [0, 800, 2400]);
    r.after(1500);
    r.push(true); // answer 1500: asks 3000 ms apart
    r.decoder().refuse = true;
    r.push(false);
    r.decoder().refuse = false;
    r.after(2500);
    r.push(true); // 2500 after the ask: the 1500 stays
    r.decoder().refuse = true;
    r.push(false);
    r.decoder().refuse = false;
    r.after(2999);
    r.push(false);
    r.after(1);
    r.push(false);
    assert.deepEqual(r.asks.slice(3), [3900, 6400, 9400]);
    r.end();
  });

  await t.test('while a key frame is awaited and no unit comes, it is asked again at the same pace', () => {
    const r = rig();
    r.sink.start(STREAM);
    r.push(false); // ask at 0; then the stream goes quiet (its key frame lost on the path)
    r.after(3500);
    assert.deepEqual(r.asks, [0, 1000, 2000, 3000]);
    r.push(false); // a unit inside the pace asks nothing more
    assert.equal(r.asks.length, 4);
    r.after(200);
    r.push(true); // answer 200: the pace stays 1000 (twice 200 is less)
    r.after(5000);
    assert.equal(r.asks.length, 4, 'a key frame ends the asks');
    r.push(false);
    r.decoder().refuse = true;
    r.push(false); // refused: asks at once
    r.decoder().refuse = false;
    r.sink.stop();
    r.after(5000);
    assert.equal(r.asks.length, 5, 'a stopped sink asks nothing');
    r.end();
  });

  await t.test('a refused chunk is dropped, forgotten and asks for a key frame', () => {
    const r = rig();
    r.sink.start(STREAM);
    r.push(true);
    r.decoder().refuse = true;
    r.push(false);
    assert.equal(r.sink.dropped, 1);
    assert.equal(r.asks.length, 1);
    r.decoder().refuse = false;
    r.push(false);
    assert.equal(r.sink.dropped, 2, 'deltas wait for the key frame');
    assert.equal(r.decoder().taken.length, 1, 'only the key unit went in');
    r.end();
  });
});

test('decoded pictures: pending, decode time, pacing, and every picture closed', () => {
  const r = rig();
  r.sink.start(STREAM);
  r.push(true);
  r.push(false);
  r.push(false);
  r.after(12);
  r.decoder().emit(1);
  assert.equal(r.sink.decodeMs, 12);
  assert.equal(r.drawn(), 1);
  // the third unit's picture comes: the second gives none any more
  r.decoder().chunks.shift();
  r.after(3);
  r.decoder().emit(1);
  assert.equal(r.sink.report().waiting, 0);
  assert.equal(r.sink.decodeMs, 15);
  assert.deepEqual(r.decoder().configs[0], {
    codec: 'vp8',
    codedWidth: 1920,
    codedHeight: 1080,
    optimizeForLatency: true,
    hardwareAcceleration: 'no-preference',
  });
  r.end();
});

test('the hardware watchdog replays the chain into a software decoder', () => {
  const r = rig();
  const h264 = { ...STREAM, codec: 'h264', hardware: true };
  r.sink.start(h264);
  const hw = r.decoder();
  r.push(true, new Uint8Array([0xcc, 1]));
  assert.equal(hw.configs[0].hardwareAcceleration, 'prefer-hardware');
  assert.equal(hw.configs[0].codec, 'avc1.640028');
  for (let i = 0; i < 3; i++) r.push(false);
  r.after(999);
  assert.equal(r.scope.decoders.length, 1);
  r.after(1);
  const sw = r.decoder();
  assert.notEqual(sw, hw);
  assert.equal(hw.state, 'closed');
  assert.deepEqual(sw.configs.map((c) => [c.codec, c.hardwareAcceleration]), [['avc1.640028', 'prefer-software']]);
  assert.deepEqual(sw.taken.map((c) => c.type), ['key', 'delta', 'delta', 'delta']);
  assert.deepEqual(sw.taken.map((c) => c.timestamp), hw.taken.map((c) => c.timestamp));
  assert.equal(r.asks.length, 0, 'no key-frame ask');
  assert.deepEqual(r.log, ['video: the hardware h264 decoder gave no picture: software for the rest of the session']);
  sw.emit();
  assert.equal(r.drawn(), 1);
  assert.equal(r.sink.report().hw, false);
  // a later stream of the codec decodes in software from the start
  r.sink.start({ ...h264, width: 1280, height: 720 });
  r.push(true, new Uint8Array([0xcc, 1]));
  assert.equal(r.decoder().configs[0].hardwareAcceleration, 'prefer-software');
  r.after(5000);
  assert.equal(r.scope.decoders.length, 3, 'no watchdog on software');
  r.end();
});

test('a picture from the hardware decoder disarms the watchdog', () => {
  const r = rig();
  r.sink.start({ ...STREAM, hardware: true });
  r.push(true);
  r.after(500);
  r.decoder().emit();
  r.after(2000);
  assert.equal(r.scope.decoders.length, 1);
  assert.equal(r.sink.report().hw, true);
  r.end();
});

test('decoder errors and give-ups', async (t) => {
  const cases = [
    { name: 'hardware AV1 without a backup loses AV1', stream: { codec: 'av1', hardware: true }, lost: ['av1'], log: 'video: the hardware av1 decoder failed: the page stops naming it' },
    { name: 'software AV1 loses AV1', stream: { codec: 'av1' }, lost: ['av1'], log: 'video: the software av1 decoder failed: the page stops naming it' },
    { name: 'hardware AV1 with a backup goes to software', stream: { codec: 'av1', hardware: true, backup: true }, lost: [], fresh: 'prefer-software', log: 'video: the hardware av1 decoder failed: software for the rest of the session' },
    { name: 'hardware VP8 goes to software', stream: { codec: 'vp8', hardware: true }, lost: [], fresh: 'prefer-software', log: 'video: the hardware vp8 decoder failed: software for the rest of the session' },
    { name: 'software H.264 gets a fresh software decoder that asks for a key frame', stream: { codec: 'h264' }, lost: [], fresh: 'no-preference', log: null },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const r = rig();
      r.sink.start({ ...STREAM, hardware: false, ...c.stream });
      const first = r.decoder();
      r.push(true, new Uint8Array([0xcc, 1]));
      r.push(false);
      first.emit(1); // a picture disarms any watchdog: no chain to replay
      first.fail();
      assert.deepEqual(r.lost, c.lost);
      assert.deepEqual(r.log, c.log ? [c.log] : []);
      if (c.lost.length) {
        assert.equal(r.scope.decoders.length, 1, 'the decoder is gone until the next stream');
        r.push(true);
        r.push(false);
        assert.equal(r.sink.report().got, 4, 'units are counted, not decoded');
        assert.equal(r.sink.report().hw, false);
      } else {
        const fresh = r.decoder();
        assert.notEqual(fresh, first);
        assert.deepEqual(r.asks, [0], 'it waits for a key frame and asks at once');
        r.push(true, new Uint8Array([0xcc, 1]));
        assert.equal(fresh.configs.at(-1).hardwareAcceleration, c.fresh);
        assert.equal(fresh.taken.length, 1);
      }
      // an error of a decoder that is no longer the running one changes nothing
      const decoders = r.scope.decoders.length;
      first.error(new Error('late'));
      assert.equal(r.scope.decoders.length, decoders);
      r.end();
    });
  }
});

test('a decoder behind the stream skips to a key frame; software AV1 behind twice in 10 s is lost', () => {
  const r = rig();
  r.sink.start({ ...STREAM, codec: 'av1' });
  r.push(true);
  r.push(false);
  r.after(100);
  r.push(false);
  r.after(500);
  r.push(false); // the second-oldest went in 600 ms ago
  assert.equal(r.decoder().resets, 1);
  assert.equal(r.sink.dropped, 4, 'the three inside and this delta');
  assert.deepEqual(r.asks, [600]);
  assert.equal(r.decoder().configs.length, 2, 'configured again after the reset');
  assert.equal(r.sink.report().skips, 1);
  // 11 s later only a skip
  r.after(11000);
  r.push(true);
  r.push(false);
  r.after(501);
  r.push(false);
  assert.equal(r.decoder().resets, 2);
  assert.deepEqual(r.lost, []);
  // 5 s later: a repeat loses AV1
  r.after(5000);
  r.push(true);
  r.push(false);
  r.after(501);
  r.push(false);
  assert.deepEqual(r.lost, ['av1']);
  // the 11 s of waiting for a key frame asked again each second
  assert.equal(r.log.filter((l) => l === 'video: no key frame 1000 ms after the ask: asked again').length, 16);
  assert.deepEqual(r.log.filter((l) => !l.endsWith('asked again')), ['video: the software av1 decoder fell behind: the page stops naming it']);
  assert.equal(r.sink.report().skips, 2);
  r.end();
});

test('a hardware decoder behind twice only skips', () => {
  const r = rig();
  r.sink.start({ ...STREAM, codec: 'av1', hardware: true });
  for (let i = 0; i < 2; i++) {
    r.push(true);
    r.decoder().emit();
    r.push(false);
    r.push(false);
    r.after(501);
    r.push(false);
    r.after(1000);
  }
  assert.equal(r.decoder().resets, 2);
  assert.deepEqual(r.lost, []);
  r.end();
});

test('video.started: the in-band step keeps the decoder, another shape starts afresh', () => {
  const r = rig();
  r.sink.start({ ...STREAM, width: 1280, height: 720, fps: 30 });
  const d = r.decoder();
  r.push(true);
  d.size = [1920, 1088];
  d.emit();
  r.sink.start({ ...STREAM, width: 1920, height: 1080, fps: 60 });
  assert.equal(r.decoder(), d, 'the decoder stays');
  assert.equal(r.asks.length, 0);
  r.push(false);
  assert.equal(d.taken.length, 2, 'no drop to a key frame');
  r.scope.frameAt(20);
  r.after(20);
  d.emit();
  assert.deepEqual([r.canvas.pictureWidth, r.canvas.pictureHeight], [1920, 1080], 'cut to the new shape');
  r.sink.start({ ...STREAM, width: 1280, height: 720 });
  assert.notEqual(r.decoder(), d, 'the old size starts a fresh decoder');
  assert.equal(d.state, 'closed');
  r.end();
});

test('cropping: a coder\'s padding is cut, another shape is shown whole', () => {
  const cases = [
    [[1920, 1082], [1920, 1080]],
    [[1934, 1094], [1920, 1080]],
    [[1936, 1080], [1936, 1080]],
    [[1354, 762], [1354, 762]],
  ];
  for (const [coded, shown] of cases) {
    const r = rig();
    r.sink.start(STREAM);
    assert.equal(r.sink.pictureSize, null, 'no size before a picture');
    r.push(true);
    r.decoder().size = coded;
    r.decoder().emit();
    assert.deepEqual([r.canvas.pictureWidth, r.canvas.pictureHeight], shown, `${coded}`);
    assert.deepEqual(r.sink.pictureSize, shown, 'the sink hands the same size over');
    r.end();
  }
});

test('H.264: a unit the converter refuses asks for a key frame; a core that trapped asks for nothing', () => {
  for (const stopped of [false, true]) {
    const r = rig();
    r.sink.start({ ...STREAM, codec: 'h264' });
    r.push(true, new Uint8Array([0xcc, 1]));
    r.after(2000);
    const asked = r.asks.length;
    const avc = r.core.avc;
    r.core.avc = () => ({ convert: () => { r.core.stopped = stopped; throw new Error(stopped ? 'unreachable' : 'corvane: malformed'); }, free() {} });
    r.sink.stop();
    r.sink.start({ ...STREAM, codec: 'h264' });
    r.push(false);
    assert.equal(r.asks.length - asked, stopped ? 0 : 1, `stopped ${stopped}`);
    assert.equal(r.sink.dropped > 0, !stopped);
    r.core.avc = avc;
    r.sink.stop();
  }
});

test('H.264: new parameters on a delta configure the decoder, then units wait for a key frame', () => {
  const r = rig();
  r.sink.start({ ...STREAM, codec: 'h264' });
  const d = r.decoder();
  r.push(false);
  assert.equal(d.configs.length, 0, 'no configuration before the converter gives one');
  assert.equal(r.sink.dropped, 1);
  r.push(true, new Uint8Array([0xcc, 1, 2]));
  assert.deepEqual([...d.taken[0].data], [1, 2], 'the converted data goes in');
  assert.equal(d.configs[0].description.length, 3);
  r.push(false);
  r.after(2000);
  r.push(false, new Uint8Array([0xcc, 9]));
  assert.equal(d.configs.length, 2);
  r.push(false);
  assert.equal(d.taken.length, 2, 'dropped until a key frame');
  assert.equal(r.sink.dropped, 3);
  r.push(true);
  assert.equal(d.taken.length, 3);
  r.end();
});

const JPEG = jpegBytes(1280, 720);

test('JPEG: one decode at a time, the newest unit waits', async (t) => {
  await t.test('units 2, 3 and 4 arriving during a decode leave only 4 waiting', async () => {
    const r = rig();
    r.sink.start({ ...STREAM, codec: 'jpeg' });
    for (let i = 0; i < 4; i++) r.push(true, JPEG);
    assert.equal(r.scope.jpegs.length, 1);
    assert.equal(r.sink.dropped, 2);
    r.after(7);
    r.scope.jpegs[0].resolve(1280, 720);
    await settle();
    assert.equal(r.sink.decodeMs, 7);
    assert.equal(r.scope.jpegs.length, 2, 'unit 4 is decoded next');
    r.scope.jpegs[1].resolve(1280, 720);
    await settle();
    for (let t = 20; t < 200; t += 16) r.scope.frameAt(t);
    assert.equal(r.drawn() + r.sink.late, 2);
    assert.deepEqual([r.canvas.pictureWidth, r.canvas.pictureHeight], [1280, 720], 'a bitmap sizes the canvas');
    assert.equal(r.sink.report().waiting, 0, 'a JPEG stream reports a count, not infinity');
    r.end();
  });

  await t.test('a failed decode counts dropped and ends the run', async () => {
    const r = rig();
    r.sink.start({ ...STREAM, codec: 'jpeg' });
    r.push(true, JPEG);
    r.push(true, JPEG);
    r.scope.jpegs[0].reject();
    await settle();
    assert.equal(r.sink.dropped, 2);
    assert.equal(r.scope.jpegs.length, 1);
    r.push(true, JPEG);
    assert.equal(r.scope.jpegs.length, 2, 'the next unit decodes');
    r.scope.jpegs[1].resolve();
    await settle();
    assert.equal(r.drawn(), 1);
    r.end();
  });

  await t.test('a unit whose frame header names a size over the cap, or none, is dropped undecoded', async () => {
    const r = rig();
    r.sink.start({ ...STREAM, codec: 'jpeg' });
    // 16384 × 16384 would be a 1 GiB bitmap; a scan before any frame header names no size
    for (const data of [jpegBytes(16384, 16384), jpegBytes(7681, 4320), jpegBytes(7680, 4321), jpegBytes(640, 0), new Uint8Array([7, 7, 7])]) {
      r.push(true, data);
    }
    assert.equal(r.scope.jpegs.length, 0, 'nothing decoded');
    assert.equal(r.sink.dropped, 5);
    r.push(true, jpegBytes(7680, 4320));
    assert.equal(r.scope.jpegs.length, 1, 'the cap itself decodes');
    r.scope.jpegs[0].resolve(7680, 4320);
    await settle();
    r.end();
  });

  await t.test('a decode in flight at stop() or a new stream is closed unseen, its waiting unit dropped', async () => {
    const stops = (r) => r.sink.stop();
    for (const cut of [stops, (r) => r.sink.start({ ...STREAM, codec: 'jpeg', width: 640 })]) {
      const r = rig();
      r.sink.start({ ...STREAM, codec: 'jpeg' });
      r.push(true, JPEG);
      r.push(true, JPEG);
      cut(r);
      assert.equal(r.sink.dropped, 1, 'the waiting unit is dropped');
      r.scope.jpegs[0].resolve();
      await settle();
      assert.equal(r.drawn(), 0);
      assert.equal(r.scope.pictures.open, 0);
      assert.equal(r.scope.jpegs.length, 1, 'nothing else decodes');
      r.push(true, JPEG);
      assert.equal(r.scope.jpegs.length, cut === stops ? 1 : 2, 'after a stop, no unit decodes until the next stream');
      r.end();
    }
  });
});

test('report: the second\'s counts, then they start again', () => {
  const r = rig();
  r.sink.start(STREAM);
  let rep = r.sink.report();
  assert.deepEqual(rep, { shown: 0, got: 0, waiting: 0, decodeMs: 0, hw: false, presentMs: 0, hz: 0, skips: 0 });
  assert.equal(viewerMessage(rep), null);
  r.push(true);
  for (let i = 1; i < 20; i++) r.push(false);
  // decode times 1..20 ms, in a shuffled order of arrival
  for (let i = 0; i < 20; i++) {
    r.after(1);
    r.decoder().emit(1);
  }
  rep = r.sink.report();
  assert.equal(rep.got, 20);
  assert.equal(rep.decodeMs, 19, 'the 19th smallest of 20');
  assert.equal(rep.waiting, 0, 'the fewest inside when a unit came');
  assert.deepEqual(viewerMessage({ ...rep, decodeMs: 18.6 }), { t: 'viewer', shown: rep.shown, got: 20, waiting: 0, decodeMs: 19, hw: false, hz: rep.hz, skips: 0 });
  r.push(false);
  r.push(false);
  r.sink.report();
  rep = r.sink.report();
  assert.equal(rep.got, 0);
  assert.equal(rep.waiting, 2, 'none came: those inside now');
  assert.equal(rep.decodeMs, 20, 'no decode this second: the last one');
  assert.ok(viewerMessage(rep));
  r.end();
});

test('stop closes held pictures; stale pictures of an old decoder are closed', () => {
  const r = rig();
  r.sink.start(STREAM);
  const old = r.decoder();
  r.push(true);
  r.push(false);
  r.push(false);
  // decode two pictures: the first is drawn, the second held for its frame
  r.after(1);
  old.emit(1);
  r.after(1);
  old.emit(1);
  const output = old.output;
  r.sink.start({ ...STREAM, width: 1280, height: 720 });
  assert.equal(r.scope.pictures.open, 0, 'a new decoder closes the held pictures');
  output(new (r.scope.VideoFrame)({ isOpen: true, timestamp: 1, codedWidth: 8, codedHeight: 8 }, { visibleRect: { x: 0, y: 0, width: 8, height: 8 } }));
  assert.equal(r.scope.pictures.open, 0, 'a stale decoder\'s picture is closed');
  r.end();
});

test('presenter choice', () => {
  const gl = { kind: 'gl', sharper: true, staged: false, draw() {}, vsync() {}, ahead: () => false, schedule: { mode: 'auto', counts: { real: 1, made: 2 } } };
  const cases = [
    [{ present: '2d' }, () => gl, '2d'],
    [{ present: 'gl' }, () => gl, 'gl'],
    [{ frameGen: 'auto' }, () => gl, 'gl'],
    [{ present: 'gl' }, () => null, '2d'],
    [{ present: 'gl' }, () => {
      throw new Error('no WebGL2');
    }, '2d'],
    [{ present: 'gl' }, null, '2d'],
  ];
  for (const [options, glPresenter, kind] of cases) {
    const asked = [];
    const r = rig({ ...options, refreshHz: 120, glPresenter: glPresenter && ((c, o) => (asked.push(o), glPresenter(c, o))) });
    assert.equal(r.sink.presenter, kind, JSON.stringify(options));
    if (kind === 'gl') {
      assert.deepEqual(r.sink.frameGen, { mode: 'auto', real: 1, made: 2 });
      assert.equal(asked[0].mode, options.frameGen ?? 'off');
      assert.equal(asked[0].refreshHz, 120);
      asked[0].log('frame generation between: refused');
      assert.deepEqual(r.log, ['frame generation between: refused'], 'a refused pass reaches the debug log');
    } else assert.equal(r.sink.frameGen, null);
    r.end();
  }
});

test('only close() lets the presenter go; stop() at each new decoder keeps it', () => {
  let stops = 0;
  const gl = { kind: 'gl', sharper: true, staged: false, draw() {}, vsync() {}, ahead: () => false, schedule: null, stop: () => stops++ };
  const r = rig({ present: 'gl', glPresenter: () => gl });
  r.sink.start(STREAM);
  r.sink.stop();
  assert.equal(stops, 0);
  r.sink.close();
  assert.equal(stops, 1);
  r.end();
  const plain = rig();
  plain.sink.close(); // the 2D presenter holds nothing to let go
  plain.end();
});

test('jpegSize reads the frame header of every SOFn, past fill bytes and segments', () => {
  const cases = [
    // [bytes, size]
    [jpegBytes(1280, 720), { width: 1280, height: 720 }],
    [jpegBytes(16384, 16384), { width: 16384, height: 16384 }],
    [jpegBytes(640, 480, { marker: 0xc2 }), { width: 640, height: 480 }], // progressive
    [jpegBytes(640, 480, { marker: 0xcf }), { width: 640, height: 480 }],
    [jpegBytes(640, 480, { fill: true }), { width: 640, height: 480 }],
    [jpegBytes(640, 480, { marker: 0xc4 }), null], // a Huffman table, then the scan: no frame header
    [jpegBytes(640, 480).subarray(0, 30), null], // cut inside the frame header
    [Uint8Array.of(0xff, 0xd8, 0xff, 0xe0, 0, 1), null], // a segment shorter than its own length field
    [Uint8Array.of(0x89, 0x50, 0x4e, 0x47), null],
    [new Uint8Array(0), null],
  ];
  for (const [bytes, size] of cases) assert.deepEqual(jpegSize(bytes), size, [...bytes.subarray(0, 8)].join(','));
  assert.equal(jpegFits(jpegBytes(7680, 4320)), true);
  assert.equal(jpegFits(jpegBytes(7680, 4321)), false);
  assert.equal(jpegFits(jpegBytes(0, 480)), false);
});

test('fitsShape, statusAfterNotice and streamOf', () => {
  for (const [rect, w, h, want] of [
    [{ width: 1920, height: 1080 }, 1920, 1080, true],
    [{ width: 1935, height: 1095 }, 1920, 1080, true],
    [{ width: 1936, height: 1080 }, 1920, 1080, false],
    [{ width: 1919, height: 1080 }, 1920, 1080, false],
    [null, 1920, 1080, false],
  ]) assert.equal(fitsShape(rect, w, h), want, JSON.stringify(rect));
  const notice = { t: 'notice', code: 'video', text: 'The screen is locked.' };
  assert.equal(statusAfterNotice('Waiting for the picture…', notice), 'The screen is locked.');
  assert.equal(statusAfterNotice('', notice), '');
  assert.equal(statusAfterNotice('Waiting…', { ...notice, code: 'files' }), 'Waiting…');
  assert.equal(statusAfterNotice('Waiting…', { ...notice, text: '' }), 'Waiting…');
  const api = { VideoDecoder: class {} };
  const probe = { hardware: new Set(['h264']), backup: new Set(), inWasm: new Set(['av1']), wasmApi: api };
  assert.deepEqual(streamOf({ t: 'video.started', codec: 'av1', width: 1920, height: 1080 }, probe), {
    codec: 'av1', width: 1920, height: 1080, fps: 60, hardware: false, backup: false, wasm: api,
  });
  assert.equal(streamOf({ codec: 'h264', fps: 30 }, probe).hardware, true);
  for (const [fps, want] of [[30, 30], [1e-9, 1], [1e9, 240], [-1, 60], ['x', 60]]) assert.equal(streamOf({ codec: 'h264', fps }, probe).fps, want, String(fps));
});

test('the WebAssembly decoder interface is driven like the platform\'s', () => {
  const r = rig();
  const made = [];
  const scope = r.scope;
  class Adapter extends scope.VideoDecoder {
    constructor(init) {
      super(init);
      made.push(this);
    }
  }
  const api = { VideoDecoder: Adapter, EncodedVideoChunk: class Unit {
    constructor(u) {
      Object.assign(this, u);
    }
  } };
  r.sink.start({ ...STREAM, codec: 'av1', wasm: api });
  r.push(true);
  assert.equal(made.length, 1);
  assert.equal(made[0].taken[0].constructor.name, 'Unit');
  assert.equal(made[0].configs[0].codec, 'av01.0.13M.08');
  // the worker's bitmap form: sized by its width and height
  made[0].output(new (class {
    constructor() {
      this.bitmap = scope.pictures.made++;
      this.timestamp = made[0].taken[0].timestamp;
      this.width = 1920;
      this.height = 1080;
      this.isOpen = true;
    }
    close() {
      scope.pictures.closed++;
    }
  })());
  assert.deepEqual([r.canvas.pictureWidth, r.canvas.pictureHeight], [1920, 1080]);
  r.end();
});
