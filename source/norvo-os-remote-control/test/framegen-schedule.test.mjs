import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FrameGenSchedule, frameGenMode, upscales, AUTO_REST_MS } from '../framegen.js';

// Plays a stream against the schedule the way the presenter does: pictures come
// between frame callbacks, and the GPU side's "shown" state decides canPair.
function play({ mode, hz, fps, pictures = 60, size = () => [64, 64], offset = 1 }) {
  const s = new FrameGenSchedule({ mode, refreshHz: hz });
  const frame = 1000 / hz;
  const events = [];
  for (let i = 0; i < pictures; i++) events.push({ t: (i * 1000) / fps + offset, picture: i });
  const end = events.at(-1).t + 4 * frame;
  for (let n = 1; n * frame <= end; n++) events.push({ t: n * frame, vsync: true });
  events.sort((a, b) => a.t - b.t || (a.vsync ? -1 : 1));
  let shown = false;
  let shownSize = null;
  let staged = null;
  const answers = [];
  for (const e of events) {
    if (e.vsync) {
      if (s.vsync()) shown = true, shownSize = staged;
      continue;
    }
    const wh = size(e.picture);
    const canPair = shown && shownSize?.[0] === wh[0] && shownSize?.[1] === wh[1];
    const answer = s.real(e.t, false, canPair);
    answers.push(answer);
    if (answer === 'flush') shown = true, shownSize = staged;
    shown = false; // upload: the new picture is B, not shown yet
    staged = wh;
    if (answer === 'draw') shown = true, shownSize = wh;
  }
  return { s, answers };
}

test('frame-generation mode and upscaling rules', () => {
  for (const v of ['off', 'auto', 'on']) assert.equal(frameGenMode(v), v);
  for (const v of ['sometimes', 'ON', 2, null, undefined, true, {}]) assert.equal(frameGenMode(v), 'off');
  const cases = [
    [2560, 1440, 1920, 1080, true],
    [1920, 1080, 1920, 1080, false],
    [1280, 720, 1920, 1080, false],
    [2560, 1000, 1920, 1080, false], // smaller one way
    [1921, 1080, 1920, 1080, true],
  ];
  for (const [cw, ch, w, h, want] of cases) assert.equal(upscales(cw, ch, w, h), want, `${cw}x${ch} for ${w}x${h}`);
});

test('which streams get in-between pictures, by mode, display and stream rate', () => {
  // [mode, display Hz, stream fps, in-between pictures made of 60]
  const cases = [
    ['auto', 60, 30, 59], // the first has no interval yet
    ['auto', 60, 40, 30], // three frames for two pictures: one free frame each two
    ['auto', 60, 50, 0],
    ['auto', 120, 60, 59],
    ['auto', 120, 90, 0],
    ['off', 60, 30, 0],
    ['on', 60, 30, 59], // "on" needs no interval, only a pair
    ['on', 60, 12.5, 0], // 80 ms apart: no motion to smooth
    ['on', 60, 60, 1], // made pictures take free frames only: at the screen's own rate there are none
  ];
  for (const [mode, hz, fps, made] of cases) {
    const { s } = play({ mode, hz, fps });
    assert.equal(s.counts.made, made, `${mode} ${hz} Hz ${fps} fps`);
    assert.equal(s.counts.overdrawn, 0, `${mode} ${hz} Hz ${fps} fps never draws twice in a frame`);
    assert.equal(s.counts.real + s.counts.skipped, 60, `${mode} ${hz} Hz ${fps} fps: every real picture is drawn or skipped`);
  }
});

test('a made picture stages the real one for the next frame, which vsync then shows', () => {
  const s = new FrameGenSchedule({ mode: 'on', refreshHz: 60 });
  assert.equal(s.real(0, false, false), 'draw'); // the first is never made
  s.vsync(); // frame 1 shows it
  assert.equal(s.real(33, false, true), 'make'); // lands in frame 2, the real one in frame 3
  assert.equal(s.staged, true);
  assert.equal(s.vsync(), false); // frame 2: the made one
  assert.equal(s.vsync(), true); // frame 3: the real one
  assert.equal(s.staged, false);
  assert.deepEqual([s.counts.made, s.counts.real, s.counts.frames], [1, 2, 3]);
});

test('the first picture of a pair of different sizes, or a first picture, is never made', () => {
  const { s } = play({ mode: 'on', hz: 60, fps: 30, pictures: 10, size: (i) => (i % 2 ? [64, 64] : [32, 32]) });
  assert.equal(s.counts.made, 0);
});

test('real pictures in one frame: a staged one is skipped for a newer one, or flushed when its frame came', () => {
  const s = new FrameGenSchedule({ mode: 'on', refreshHz: 60 });
  s.real(0, false, false);
  s.vsync();
  assert.equal(s.real(20, false, true), 'make'); // frame 2 made, real staged for 3
  assert.equal(s.real(25, false, true), 'stage'); // would land in 2, before the staged frame
  assert.equal(s.counts.skipped, 1);
  s.vsync(); // frame 2
  assert.equal(s.real(30, true, true), 'stage'); // in frame 2's callback, still before 3
  assert.equal(s.counts.skipped, 2);
  assert.equal(s.real(31, false, true), 'flush'); // lands in 3: the staged one goes now, this one into 4
  assert.equal(s.vsync(), false); // frame 3 was drawn by the flush
  assert.equal(s.vsync(), true); // frame 4
  assert.equal(s.counts.overdrawn, 0);
});

test('a frame that already has a draw takes no second one', () => {
  const s = new FrameGenSchedule({ mode: 'off', refreshHz: 60 });
  assert.equal(s.real(0, false, false), 'draw'); // into frame 1
  assert.equal(s.real(5, false, true), 'stage'); // frame 1 taken: into frame 2
  assert.equal(s.vsync(), false);
  assert.equal(s.vsync(), true);
  assert.equal(s.counts.overdrawn, 0);
});

test('Auto rests after eight failed matches of the last sixteen, and "on" counts no verdicts', () => {
  const s = new FrameGenSchedule({ mode: 'auto', refreshHz: 60 });
  s.real(0, false, false);
  s.real(33, false, false);
  for (let i = 0; i < 8; i++) s.verdict(100, i % 2 === 0); // 4 of 8
  assert.equal(s.counts.rests, 0);
  for (let i = 0; i < 7; i++) s.verdict(200, i < 3); // 7 of 15
  assert.equal(s.counts.rests, 0);
  assert.equal(s.wants(200), true);
  s.verdict(300, true); // 8 of 16
  assert.deepEqual([s.counts.failed, s.counts.rests], [8, 1]);
  assert.equal(s.wants(300 + AUTO_REST_MS - 1), false);
  assert.equal(s.wants(300 + AUTO_REST_MS), true);
  s.verdict(400, true); // the window started again
  assert.equal(s.counts.rests, 1);

  const on = new FrameGenSchedule({ mode: 'on', refreshHz: 60 });
  for (let i = 0; i < 16; i++) on.verdict(i, true);
  assert.deepEqual([on.counts.failed, on.counts.rests], [0, 0]);
});

test('a picture made ahead: only in Auto with nothing in between wanted, once, after a close pair', () => {
  // 60 Hz display, 50 fps stream: Auto wants no in-between pictures
  const start = (mode = 'auto', gap = 20) => {
    const s = new FrameGenSchedule({ mode, refreshHz: 60 });
    s.real(0, false, false);
    s.vsync();
    s.real(gap, false, true);
    s.vsync(); // the draw went into the previous frame
    s.vsync();
    return s;
  };
  assert.equal(start().ahead(60, true, 1), true);
  const s = start();
  assert.equal(s.ahead(60, true, 1), true);
  assert.equal(s.ahead(60, true, 1), false, 'no second draw in the same frame');
  assert.equal(s.counts.ahead, 1);
  assert.equal(start().ahead(60, true, 2), false, 'only one ahead of a real picture');
  assert.equal(start().ahead(60, false, 1), false, 'not without a pair');
  assert.equal(start('on').ahead(60, true, 1), false, 'not in "on"');
  assert.equal(start('auto', 80).ahead(120, true, 1), false, 'not after a pair more than 70 ms apart');
  // a 30 fps stream wants in-between pictures: no ahead ones
  const slow = new FrameGenSchedule({ mode: 'auto', refreshHz: 60 });
  slow.real(0, false, false);
  slow.vsync();
  slow.real(33, false, false); // no pair: drawn
  slow.vsync();
  slow.vsync();
  assert.equal(slow.ahead(80, true, 1), false);
  // nothing staged
  const staged = start();
  staged.real(70, false, true); // free frame: drawn
  staged.real(71, false, true); // staged
  assert.equal(staged.staged, true);
  assert.equal(staged.ahead(72, true, 1), false);
});

test('a 30 fps stream on a 60 Hz display: the made pictures fill the frames between real ones', () => {
  const { s, answers } = play({ mode: 'auto', hz: 60, fps: 30, pictures: 30 });
  assert.deepEqual(answers.slice(0, 4), ['draw', 'make', 'make', 'make']);
  assert.equal(s.counts.skipped, 0);
  assert.equal(s.counts.real + s.counts.made, s.counts.frames - 3); // every frame drew one, after the first ones
});
