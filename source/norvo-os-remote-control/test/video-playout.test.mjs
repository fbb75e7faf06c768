// The playout clock's due times and the pacing's held, late, moved and ahead
// pictures, on a fake clock with frame callbacks run by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PlayoutClock, Pacing, twoDPresenter, MAX_HELD } from '../video/playout.js';
import { fakeScope, fakeCanvas, FakePicture } from './video-fakes.mjs';

test('PlayoutClock', async (t) => {
  await t.test('a constant delay: due at capture plus it, nothing added', () => {
    const c = new PlayoutClock(60);
    for (let ready = 0; ready < 3000; ready += 10) assert.equal(c.due(ready, ready - 30), ready);
    assert.equal(c.addedMs, 0);
  });

  await t.test('the jitter cap: 50 ms at 60 frames a second, 25 at 120, 50 with none named', () => {
    assert.equal(new PlayoutClock(60).jitter, 50);
    assert.equal(new PlayoutClock(120).jitter, 25);
    assert.equal(new PlayoutClock(0).jitter, 50);
    // a rate no computer streams cannot stretch the cap past three frames of 1 or 240 frames a second
    assert.equal(new PlayoutClock(1e-9).jitter, 3000);
    assert.equal(new PlayoutClock(1e9).jitter, 12.5);
    const c = new PlayoutClock(60);
    for (let ready = 0; ready < 500; ready += 10) c.due(ready, ready - 20);
    // a 90 ms picture does not raise the target beyond 20 + 50: it is due in the past
    assert.equal(c.due(500, 410), 430);
    assert.equal(c.addedMs, 0);
  });

  await t.test('a higher target raises the offset at the next update; a lower one drains only after the window', () => {
    const c = new PlayoutClock(60);
    let ready = 0;
    for (; ready < 1000; ready += 10) c.due(ready, ready - 20);
    for (; ready < 1100; ready += 10) c.due(ready, ready - 40);
    assert.equal(c.due(1100, 1060), 1100, 'the 40 ms delays took over at the update');
    assert.equal(c.addedMs, 20);
    ready = 1110;
    // back to 20 ms: until the 40s leave the window and then the targets of the last 2 s, it holds
    for (; ready < 5000; ready += 10) assert.equal(c.due(ready, ready - 20) - (ready - 20), 40, `at ${ready}`);
    const offsets = [];
    for (; ready < 6000; ready += 10) offsets.push(c.due(ready, ready - 20) - (ready - 20));
    const steps = offsets.map((o, i) => (i ? offsets[i - 1] - o : 0));
    assert.ok(Math.max(...steps) <= 100 / 8 + 1e-9, `falls by at most elapsed/8 per update: ${Math.max(...steps)}`);
    assert.equal(offsets.at(-1), 20, 'it reaches the link delay');
  });

  await t.test('a delay below the window\'s smallest lowers the offset at once, between updates', () => {
    const c = new PlayoutClock(60);
    let ready = 0;
    for (; ready < 1000; ready += 10) c.due(ready, ready - (ready % 20 ? 20 : 60));
    assert.equal(c.due(1000, 940) - 940, 60);
    // between updates: delay -20 caps the offset at -20 + 50
    assert.equal(c.due(1005, 1025) - 1025, 30);
  });
});

function rig({ refreshHz = 60, upscale = true, presenter } = {}) {
  const scope = fakeScope();
  const canvas = fakeCanvas();
  const drawn = [];
  const p = presenter ?? twoDPresenter(canvas);
  const spy = {
    ...p,
    kind: p.kind,
    sharper: p.sharper,
    draw(picture, inFrame) {
      drawn.push({ ts: picture.timestamp, inFrame });
      p.draw(picture, inFrame);
    },
  };
  if (presenter && 'staged' in presenter) Object.defineProperty(spy, 'staged', { get: () => presenter.staged });
  let frames = 0;
  const pacing = new Pacing({ canvas, presenter: spy, refreshHz, upscale, scope, onFrame: () => frames++ });
  const pic = (ts, size = [1920, 1080], extra = {}) =>
    new FakePicture(scope.pictures, { timestamp: ts, codedWidth: size[0], codedHeight: size[1], ...extra });
  /** A picture decoded now with this delay (ms) from its capture. */
  const show = (ts, delayMs, size) => {
    const now = scope.clock.now;
    pacing.show(pic(ts, size), now, (now - delayMs) * 1000);
  };
  return { scope, canvas, pacing, drawn, pic, show, onFrames: () => frames };
}

test('pacing', async (t) => {
  await t.test('a clean link draws each picture at once, between frames', () => {
    const r = rig();
    for (let i = 0; i < 5; i++) {
      r.scope.clock.advance(16);
      r.show(i, 10);
      assert.deepEqual(r.drawn.at(-1), { ts: i, inFrame: false });
      r.scope.vsync();
    }
    assert.equal(r.pacing.frames, 5);
    assert.equal(r.pacing.late, 0);
    assert.equal(r.onFrames(), 5);
    assert.equal(r.scope.pictures.open, 0);
    assert.equal(r.pacing.shownOffsetMs, 10);
  });

  // the first picture's 50 ms delay sets the offset; later ones of 0 ms wait 50 ms each
  const held = () => {
    const r = rig();
    r.show(100, 50);
    r.scope.frameAt(10);
    return r;
  };

  await t.test('two pictures due by one frame: the older in it, the newer in the next', () => {
    const r = held();
    r.scope.clock.advance(2);
    r.show(1, 0); // due 62
    r.scope.clock.advance(3);
    r.show(2, 0); // due 65
    assert.equal(r.pacing.held, 2);
    r.scope.frameAt(26.67);
    r.scope.frameAt(43.33);
    assert.equal(r.drawn.length, 1);
    r.scope.frameAt(70);
    assert.deepEqual(r.drawn.slice(1), [{ ts: 1, inFrame: true }]);
    r.scope.frameAt(86.67);
    assert.deepEqual(r.drawn.slice(2), [{ ts: 2, inFrame: true }]);
    assert.equal(r.pacing.late, 0);
    assert.equal(r.scope.pictures.open, 0);
  });

  await t.test('three due by one frame: the middle one is closed and counted late', () => {
    const r = held();
    for (const ts of [1, 2, 3]) {
      r.scope.clock.advance(2);
      r.show(ts, 0);
    }
    r.scope.frameAt(70);
    r.scope.frameAt(86.67);
    assert.deepEqual(r.drawn.slice(1).map((d) => d.ts), [1, 3]);
    assert.equal(r.pacing.late, 1);
    assert.equal(r.scope.pictures.open, 0);
    r.scope.frameAt(103.33);
    assert.equal(r.scope.frameCallbacks.length, 0, 'an idle page asks for nothing');
  });

  await t.test(`a picture beyond ${MAX_HELD} held closes the oldest`, () => {
    const r = held();
    for (let ts = 1; ts <= MAX_HELD + 1; ts++) {
      r.scope.clock.advance(1);
      r.show(ts, -40 + ts); // due long after
    }
    assert.equal(r.pacing.held, MAX_HELD);
    assert.equal(r.pacing.late, 1);
    assert.equal(r.scope.pictures.open, MAX_HELD);
    r.pacing.clear();
    assert.equal(r.scope.pictures.open, 0);
    assert.equal(r.pacing.late, 1, 'pictures closed by a stop are not late');
  });

  await t.test('a picture drawn between frames keeps its frame: one due with it waits one frame', () => {
    const r = rig();
    r.scope.frameAt(0);
    r.scope.clock.advance(5);
    r.show(1, 10); // drawn at once, for the frame at 16.67
    r.scope.clock.advance(2);
    r.show(2, 10); // due by that frame too: held, not drawn over the first
    assert.deepEqual(r.drawn.map((d) => d.ts), [1]);
    r.scope.frameAt(16.67);
    assert.deepEqual(r.drawn.map((d) => d.ts), [1], 'the frame shows the first');
    r.scope.frameAt(33.33);
    assert.deepEqual(r.drawn.map((d) => d.ts), [1, 2]);
    assert.equal(r.pacing.late, 0);
  });

  await t.test('a presenter with a staged picture: what it drew since the last frame is not taken for this one', () => {
    const gl = { kind: 'gl', sharper: true, staged: false, draws: 0, draw() {}, vsync() {} };
    const r = rig({ presenter: gl });
    r.scope.frameAt(0);
    r.scope.clock.advance(5);
    r.show(1, 10); // drawn between frames
    gl.staged = true; // the presenter holds it for the next frame callback
    r.scope.clock.advance(2);
    r.show(2, 10);
    r.scope.frameAt(16.67);
    // the staged picture is the presenter's own: the pacing draws the due one in this frame
    assert.deepEqual(r.drawn.map((d) => [d.ts, d.inFrame]), [[1, false], [2, true]]);
    assert.equal(r.pacing.late, 0);
    assert.ok(r.scope.frameCallbacks.length > 0, 'a staged picture keeps the loop going');
  });

  await t.test('the draw loop counts consecutive callbacks for hz', () => {
    const r = held();
    for (const ts of [1, 2, 3]) {
      r.scope.clock.advance(1);
      r.show(ts, 0);
    }
    for (const t0 of [20, 36.67, 53.33, 70, 86.67, 103.33]) r.scope.frameAt(t0);
    assert.ok(r.pacing.second.loops >= 3, JSON.stringify(r.pacing.second));
    assert.equal(Math.round((1000 * r.pacing.second.loops) / r.pacing.second.loopMs), 60);
  });

  await t.test('the canvas: backing store, picture size and one picture-resize per change', () => {
    const cases = [
      { upscale: true, box: [2560, 1440], size: [1920, 1080], backing: [2560, 1440], picture: [1920, 1080] },
      { upscale: false, box: [2560, 1440], size: [1920, 1080], backing: [1920, 1080], picture: [1920, 1080] },
      { upscale: true, box: [1280, 720], size: [1920, 1080], backing: [1920, 1080], picture: [1920, 1080] },
      { upscale: true, box: null, size: [1280, 720], backing: [1280, 720], picture: [1280, 720] },
      { upscale: false, box: null, size: [10000, 9000], backing: [7680, 4320], picture: [7680, 4320] },
    ];
    for (const c of cases) {
      const r = rig({ upscale: c.upscale });
      if (c.box) r.pacing.fit(...c.box);
      r.show(1, 0, c.size);
      r.scope.frameAt(20);
      r.scope.clock.advance(10);
      r.show(2, 0, c.size);
      assert.deepEqual([r.canvas.width, r.canvas.height], c.backing, JSON.stringify(c));
      assert.deepEqual([r.canvas.pictureWidth, r.canvas.pictureHeight], c.picture);
      assert.deepEqual(r.canvas.events, [['picture-resize', ...c.picture]]);
      assert.deepEqual(r.canvas.draws.at(-1), { timestamp: 2, w: c.backing[0], h: c.backing[1], quality: 'high' });
    }
    const r = rig();
    r.pacing.fit(0, 100);
    r.show(1, 0, [640, 480]);
    assert.deepEqual([r.canvas.width, r.canvas.height], [640, 480], 'a box not positive both ways is none');
    assert.deepEqual(r.canvas.contextOptions, { kind: '2d', alpha: false, desynchronized: true });
  });

  await t.test('a bitmap is sized by its width and height', () => {
    const r = rig();
    r.pacing.show(r.pic(1, [1366, 768], { bitmap: true }), 0, 0);
    assert.deepEqual([r.canvas.width, r.canvas.height, r.canvas.pictureWidth, r.canvas.pictureHeight], [1366, 768, 1366, 768]);
  });

  await t.test('shownOffsetMs is none after a new stream until its first picture', () => {
    const r = rig();
    r.show(1, 12);
    assert.equal(r.pacing.shownOffsetMs, 12);
    r.pacing.startPlayout(30);
    assert.equal(r.pacing.shownOffsetMs, null);
    r.scope.frameAt(20);
    r.show(2, 7);
    assert.equal(r.pacing.shownOffsetMs, 7);
  });

  await t.test('ahead pictures: only with a presenter that makes them, one per late real picture', () => {
    const two = rig();
    two.show(1, 0);
    two.scope.frameAt(16.67);
    two.scope.clock.advance(5);
    two.pacing.unitArrived();
    assert.equal(two.scope.frameCallbacks.length, 0, 'the 2D presenter makes none: the last picture holds');

    const aheads = [];
    const gl = { kind: 'gl', sharper: true, staged: false, draw() {}, vsync() {}, ahead: (k) => (aheads.push(k), true) };
    const r = rig({ presenter: gl });
    r.pacing.startPlayout(60);
    r.show(1, 0); // due 0, the next real one at 16.67
    r.scope.frameAt(16.67);
    r.scope.clock.advance(1);
    r.pacing.unitArrived(); // its unit came, its picture is late
    r.scope.frameAt(33.33);
    assert.deepEqual(aheads, [1]);
    r.scope.clock.advance(1);
    r.pacing.unitArrived();
    r.scope.vsync(50);
    assert.deepEqual(aheads, [1], `at most ${1} ahead of a real picture`);
    r.show(2, 0);
    assert.equal(r.drawn.length, 2);

    const refusing = rig({ presenter: { ...gl, ahead: (k) => (aheads.push(`no ${k}`), false) } });
    refusing.show(1, 0);
    refusing.scope.frameAt(16.67);
    refusing.scope.clock.advance(1);
    refusing.pacing.unitArrived();
    refusing.scope.frameAt(33.33);
    refusing.pacing.unitArrived();
    refusing.scope.frameAt(50);
    assert.deepEqual(aheads.slice(1), ['no 1'], 'a refusal stops them until the next real picture');
  });
});
