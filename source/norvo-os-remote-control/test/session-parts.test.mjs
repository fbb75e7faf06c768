// The session screen's parts on their own, with the session fakes: the sound
// rule and its button, the files' drain wait and answers, the one-second tick,
// the table of the computer's control messages, and what a refused control
// message leaves behind.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { Connection } from '../session.js';
import { CHANNELS, loadCore } from '../core/core.js';
import { HIGH_WATER } from '../files.js';
import { coreBytes } from './fake-core.mjs';
import { sessionTimers, FakePeer, FakeComputer, FakeRecords, FakeClock, connectionCore } from './session-fakes.mjs';
import { SessionSound, SOUND_WAIT_MS } from '../app/session-sound.js';
import { SessionFiles, DRAIN_WAIT_MS } from '../app/session-files.js';
import { StatsTick } from '../app/session-stats.js';
import { CONTROL, SessionScreen, WORDS } from '../app/session-screen.js';
import { trace, traceTo } from '../shared/trace.js';

let real;
before(async () => {
  real = await loadCore(coreBytes());
});

const flush = () => new Promise((r) => setImmediate(r));

// A live Connection over the fake peer, its computer side, and the events it emitted.
function live() {
  const { clock, timers } = sessionTimers();
  const peer = new FakePeer();
  const computer = new FakeComputer(peer);
  const events = [];
  const conn = new Connection({
    core: connectionCore(real),
    peer,
    records: new FakeRecords('d'),
    welcome: { hostName: 'desk', scope: 'control', appearance: null },
    onEvent: (e) => events.push(e),
    timers,
  });
  return { clock, peer, computer, conn, events };
}

// An audio context whose state the test sets; resume() counts and may start it.
class FakeContext {
  state = 'suspended';
  resumes = 0;
  suspends = 0;
  startsOnResume = true;
  #listeners = [];
  addEventListener(type, fn) {
    if (type === 'statechange') this.#listeners.push(fn);
  }
  removeEventListener() {}
  resume() {
    this.resumes++;
    if (this.startsOnResume) this.set('running');
    return Promise.resolve();
  }
  suspend() {
    this.suspends++;
    return Promise.resolve();
  }
  set(state) {
    this.state = state;
    for (const fn of this.#listeners) fn();
  }
}

class FakeButton {
  attrs = new Map();
  setAttribute(k, v) {
    this.attrs.set(k, v);
  }
  get pressed() {
    return this.attrs.get('aria-pressed');
  }
}

function soundRig({ wanted = true, open = true } = {}) {
  const clock = new FakeClock();
  const context = new FakeContext();
  const sent = [];
  const toasts = [];
  const players = [];
  const state = { open, contextChanges: 0 };
  const sound = new SessionSound({
    wanted,
    isOpen: () => state.open,
    control: (m) => sent.push(m.t),
    listen: (target, type, fn) => target.addEventListener(type, fn),
    later: (fn, ms) => clock.timers().setTimeout(fn, ms),
    onContextState: () => state.contextChanges++,
    toast: (text) => toasts.push(text),
    audioContext: () => context,
    player: (o) => {
      const p = { options: o, stops: 0, closes: 0, pushed: [], stop() { this.stops++; }, close() { this.closes++; }, push(x) { this.pushed.push(x); } };
      players.push(p);
      return p;
    },
    core: () => 'core',
    opusReady: () => Promise.resolve(),
    pictureClock: () => null,
    holdClock: () => 0,
  });
  sound.button = new FakeButton();
  return { clock, context, sent, toasts, players, state, sound };
}

test('the sound rule: listening exactly when the kind is known, sound is wanted, the connection open and the clock running', async () => {
  const { context, sent, players, state, sound } = soundRig();
  await sound.wake(); // the screen's opening: the context starts
  assert.equal(context.state, 'running');
  assert.equal(sound.listening, false, 'no decoder kind yet');
  sound.kind = 'webcodecs';
  sound.rule();
  assert.deepEqual([sound.listening, sound.button.pressed, sent], [true, 'true', ['listen']]);
  sound.push('packet 1');
  context.set('suspended'); // the clock stops: the change runs the rule
  assert.deepEqual([sound.listening, sound.button.pressed, sent], [false, 'false', ['listen', 'unlisten']]);
  sound.push('packet 2'); // not listening: dropped
  context.set('running');
  assert.deepEqual([sound.listening, sent.at(-1)], [true, 'listen']);
  state.open = false;
  sound.rule();
  assert.deepEqual([sound.listening, sent.at(-1)], [false, 'unlisten']);
  context.set('suspended');
  context.set('running');
  assert.equal(sound.listening, false, 'a closed connection never listens');
  sound.wanted = false;
  state.open = true;
  sound.rule();
  assert.equal(sound.listening, false, 'nor does a page whose person turned sound off');
  assert.equal(players.length, 1, 'one player for the screen’s life');
  assert.equal(players[0].stops, 2);
  assert.deepEqual(players[0].pushed, ['packet 1']);
  assert.equal(players[0].options.kind, 'webcodecs');
  assert.deepEqual(sent, ['listen', 'unlisten', 'listen', 'unlisten']);
  assert.equal(state.contextChanges, 5, 'each state change of the context tries the microphone again');
});

test('the Sound button: off and on, and the toast when sound does not start within 1.5 s of the press', async () => {
  const cases = [
    // wanted at first, whether the clock starts on resume, what the press gives, the toasts 1.5 s on
    { name: 'a press while listening turns it off', wanted: true, starts: true, press: false, toasts: [] },
    { name: 'a press while off turns it on', wanted: false, starts: true, press: true, toasts: [] },
    { name: 'a clock that never runs is told', wanted: false, starts: false, press: true, toasts: [WORDS.noSound] },
  ];
  for (const c of cases) {
    const { clock, context, toasts, sound } = soundRig({ wanted: c.wanted });
    context.startsOnResume = c.starts;
    sound.kind = 'core';
    if (c.wanted) await sound.wake();
    sound.rule();
    assert.equal(sound.press(), c.press, c.name);
    await flush();
    clock.advance(SOUND_WAIT_MS - 1);
    assert.deepEqual(toasts, [], c.name);
    clock.advance(1);
    assert.deepEqual(toasts, c.toasts, c.name);
  }
  // a press while sound is wanted but silent asks again
  const { context, sound } = soundRig({ wanted: true });
  context.startsOnResume = false;
  sound.kind = 'core';
  await sound.wake();
  assert.equal(sound.press(), true);
  assert.equal(context.resumes, 2);
});

test('after the end the sound is off, its player closed, its clock suspended, and a press wakes nothing', async () => {
  const { clock, context, sent, toasts, players, sound } = soundRig();
  sound.kind = 'core';
  await sound.wake();
  sound.rule();
  sound.end();
  await flush();
  assert.deepEqual([sound.listening, sound.button.pressed, players[0].closes, context.suspends], [false, 'false', 1, 1]);
  const resumes = context.resumes;
  sound.press();
  sound.rule();
  clock.advance(SOUND_WAIT_MS);
  assert.equal(context.resumes, resumes);
  assert.deepEqual(sent, ['listen']);
  assert.deepEqual(toasts, []);
});

test('a file sender waits at the high water for the next drain, or 250 ms when none comes', async () => {
  const { clock, peer, computer, conn, events } = live();
  const files = new SessionFiles({ conn: () => conn, core: () => real, toast: () => {}, scope: clock.timers() });
  // the screen hands the connection's drain events to the files
  const drains = () => {
    for (const e of events.splice(0)) if (e.t === 'file-drain') files.drained();
  };
  peer.bufferedBytes.set(CHANNELS.file, HIGH_WATER);
  const sending = files.send([new File(['abc'], 'a.txt')], 'downloads', null);
  await flush();
  assert.equal(files.waiting, 1);
  clock.advance(DRAIN_WAIT_MS - 1);
  await flush();
  assert.equal(files.waiting, 1, 'still waiting just before the bound');
  peer.onDrain(CHANNELS.file);
  drains();
  await flush();
  assert.equal(files.waiting, 1, 'the drain ended the wait; the carrier is still full, so it waits again');
  clock.advance(DRAIN_WAIT_MS);
  await flush();
  assert.equal(files.waiting, 1, 'the bound ended that wait; still full');
  peer.bufferedBytes.set(CHANNELS.file, 0);
  clock.advance(DRAIN_WAIT_MS);
  await sending;
  assert.equal(files.waiting, 0);
  assert.equal(clock.pending, 0, 'no wait left behind');
  const begun = computer.controls().filter((m) => m.t === 'files.begin');
  assert.deepEqual(begun.map((m) => m.files.map((f) => f.name)), [['a.txt']]);
});

test('files: nothing to send sends nothing, a failed send is told, a saved transfer reads as saved', async () => {
  const toasts = [];
  const { clock, conn, computer } = live();
  const files = new SessionFiles({ conn: () => conn, core: () => real, toast: (t) => toasts.push(t), scope: clock.timers() });
  await files.send([], 'pointer', null);
  await files.send(null, 'pointer', null);
  assert.equal(computer.controls().length, 0);
  const none = new SessionFiles({ conn: () => null, core: () => real, toast: (t) => toasts.push(t) });
  await none.send([new File(['x'], 'x.txt')], 'pointer', null);
  assert.deepEqual(toasts, []);
  conn.close('user');
  await files.send([new File(['x'], 'x.txt')], 'pointer', null);
  assert.deepEqual(toasts, [WORDS.filesFailed]);
  toasts.length = 0;
  files.answered({ t: 'files.done', id: 4, saved: ['C:\\Users\\me\\Downloads\\a.txt'] });
  files.answered({ t: 'files.failed', id: 4, why: 'The window closed.' });
  files.answered({ t: 'files.failed', id: 5, why: 'The disk is full.' });
  assert.deepEqual(toasts, [
    "Sent a.txt to the computer's Downloads.",
    "Saved in the computer's Downloads, not dropped: The window closed.",
    'The files could not be sent: The disk is full.',
  ]);
});

test('the one-second tick: the viewer report, the rates since the last tick, and the statistics box', () => {
  const sent = [];
  const report = { shown: 58, got: 60, waiting: 0, decodeMs: 3.4, hw: true, hz: 60, skips: 0, presentMs: 0.5 };
  const sink = { report: () => report, dropped: 1, presenter: '2d', late: 0, playoutMs: 40, frameGen: { mode: 'on', made: 0, failed: 0 } };
  const conn = { bytesIn: 0 };
  const state = { open: true, visible: true };
  const box = { hidden: true, textContent: '' };
  const ticker = new StatsTick({
    conn: () => conn,
    videoSink: () => sink,
    isOpen: () => state.open,
    visible: () => state.visible,
    control: (m) => sent.push(m),
    box,
    path: () => 'relay',
    sound: { listening: false, player: null },
    refreshHz: () => 120,
  });
  conn.bytesIn = 500_000;
  sink.frameGen.made = 55;
  ticker.tick();
  assert.deepEqual(sent, [{ t: 'viewer', shown: 58, got: 60, waiting: 0, decodeMs: 3, hw: true, hz: 60, skips: 0 }]);
  assert.equal(box.hidden, false);
  assert.match(box.textContent, /^58 fps {2}4000 kbit\/s$/m);
  assert.match(box.textContent, /^frame gen on {2}55 made\/s {2}0 failed$/m);
  conn.bytesIn = 750_000; // 250,000 bytes in the second since
  sink.frameGen.made = 115;
  ticker.tick();
  assert.match(box.textContent, /^58 fps {2}2000 kbit\/s$/m);
  assert.match(box.textContent, /^frame gen on {2}60 made\/s/m);
  // skipped while hidden or closed; nothing came and nothing waits: no report
  for (const [open, visible] of [[true, false], [false, true]]) {
    Object.assign(state, { open, visible });
    ticker.tick();
  }
  assert.equal(sent.length, 2);
  Object.assign(state, { open: true, visible: true });
  Object.assign(report, { got: 0, waiting: 0 });
  ticker.tick();
  assert.equal(sent.length, 2);
  // without the statistics setting the box is never touched
  const quiet = new StatsTick({ conn: () => conn, videoSink: () => sink, isOpen: () => true, visible: () => true, control: () => {}, box: null, path: () => '', sound: {}, refreshHz: () => 60 });
  assert.doesNotThrow(() => quiet.tick());
});

test('the control messages of the computer, each to its part; a part not built yet drops it', () => {
  assert.deepEqual(Object.keys(CONTROL).sort(), [
    'audio.clock', 'audio.started', 'audio.stopped', 'clipboard.changed', 'cursor', 'cursor.pos', 'files.done', 'files.failed',
    'files.landed', 'mic.unwanted', 'mic.wanted', 'notice', 'text.focus', 'video.started',
  ]);
  const calls = [];
  const record = (name) => (...args) => calls.push([name, ...args]);
  const built = {
    probe: { hardware: new Set(['h264']) },
    videoSink: { start: record('sink.start') },
    input: { setCursor: record('input.setCursor'), moveCursor: record('input.moveCursor') },
    sound: { player: { start: record('player.start'), clock: record('player.clock') }, stopped: record('sound.stopped') },
    mic: { wanted: record('mic.wanted'), unwanted: record('mic.unwanted') },
    files: { answered: (m) => calls.push(['files.answered', m.t]) },
    phoneShell: { textFocus: record('phone.textFocus') },
    clipboardChanged: record('clipboardChanged'),
    statusText: 'Waiting for the picture…',
    setStatus: record('setStatus'),
    toast: record('toast'),
  };
  const messages = [
    { t: 'video.started', codec: 'h264', width: 1280, height: 800, fps: 60 },
    { t: 'cursor', image: 'x' },
    { t: 'cursor.pos', x: 5, y: 6 },
    { t: 'audio.started', stream: 1 },
    { t: 'audio.clock', position: 0 },
    { t: 'audio.stopped', why: 'Muted.' },
    { t: 'mic.wanted' },
    { t: 'mic.unwanted' },
    { t: 'clipboard.changed', text: 'copied' },
    { t: 'files.done', id: 1 },
    { t: 'files.landed', id: 1 },
    { t: 'files.failed', id: 1 },
    { t: 'text.focus', focused: true },
    { t: 'notice', code: 'video', text: 'No picture: the screen is locked.' },
    { t: 'notice', code: 'files', text: 'The disk is full.' },
    { t: 'files.progress', id: 1 }, // nothing
    { t: 'bye', reason: 'off' }, // the connection's own
    { t: 'toString' },
    { t: ['cursor'] },
    null,
    'cursor',
  ];
  for (const m of messages) SessionScreen.prototype.onControl.call(built, m);
  assert.deepEqual(calls, [
    ['sink.start', { codec: 'h264', width: 1280, height: 800, fps: 60, hardware: true, backup: false, wasm: null }],
    ['input.setCursor', { t: 'cursor', image: 'x' }],
    ['input.moveCursor', 5, 6],
    ['player.start', { t: 'audio.started', stream: 1 }],
    ['player.clock', { t: 'audio.clock', position: 0 }],
    ['sound.stopped', { t: 'audio.stopped', why: 'Muted.' }],
    ['mic.wanted'],
    ['mic.unwanted'],
    ['clipboardChanged', 'copied'],
    ['files.answered', 'files.done'],
    ['files.answered', 'files.landed'],
    ['files.answered', 'files.failed'],
    ['phone.textFocus', { t: 'text.focus', focused: true }],
    ['setStatus', 'No picture: the screen is locked.'],
    ['toast', 'No picture: the screen is locked.'],
    ['setStatus', 'Waiting for the picture…'],
    ['toast', "Saved in the computer's Downloads, not dropped: The disk is full."],
  ]);
  // before the parts are built: every message but the copied text is dropped
  const early = { sound: { player: null, stopped: () => {} }, clipboardChanged: record('early clipboard'), statusText: '', setStatus: () => {}, toast: () => {} };
  for (const t of ['video.started', 'cursor', 'cursor.pos', 'audio.started', 'audio.clock', 'text.focus']) {
    assert.doesNotThrow(() => SessionScreen.prototype.onControl.call(early, { t, x: 1, y: 1 }), t);
  }
  SessionScreen.prototype.onControl.call(early, { t: 'clipboard.changed', text: 'kept' });
  assert.deepEqual(calls.at(-1), ['early clipboard', 'kept']);
});

test('a control message too long for one record is not sent and leaves no trace; any other refusal leaves one', () => {
  const traced = [];
  const before = traceTo((where, error) => traced.push([where, error?.code ?? error?.name]));
  try {
    const { conn, computer } = live();
    const screen = { conn, isOpen: () => conn.open };
    const send = (m) => SessionScreen.prototype.control.call(screen, m);
    assert.equal(send({ t: 'clipboard.set', text: 'short', paste: true }), true);
    assert.equal(send({ t: 'clipboard.set', text: 'x'.repeat(40_000), paste: true }), false);
    assert.deepEqual(traced, []);
    assert.equal(conn.open, true, 'the session goes on');
    assert.equal(send({ t: 'viewer', shown: 10n }), false); // a message that is no JSON: a fault of the page
    assert.deepEqual(traced, [['session: control message viewer refused', 'TypeError']]);
    assert.deepEqual(computer.controls().map((m) => m.text), ['short']);
    conn.close('user');
    assert.equal(send({ t: 'keyframe' }), false);
    assert.equal(traced.length, 1, 'a closed connection sends nothing and traces nothing');
  } finally {
    traceTo(before);
  }
});

test('the quiet failures go to one sink, which a release build leaves empty', () => {
  const seen = [];
  const before = traceTo((where, e) => seen.push([where, e.message]));
  assert.equal(before, null, 'a release build logs nothing');
  try {
    trace('a step', new Error('refused'));
    traceTo(() => {
      throw new Error('a broken sink');
    });
    assert.doesNotThrow(() => trace('another step', new Error('x')));
  } finally {
    traceTo(before);
  }
  assert.deepEqual(seen, [['a step', 'refused']]);
  assert.doesNotThrow(() => trace('dropped', new Error('y')));
});
