// The input controller in node over stand-in elements and the real core: what
// each key, pointer, wheel, touch and soft-keyboard action puts on the wire.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { InputController } from '../input/controller.js';
import { View, MAX } from '../input/view.js';
import { loadTestCore, Element, Sink, FakeConnection, fakeClock, fakeScope } from './input-dom.mjs';

const core = await loadTestCore();
const KS = Object.freeze({ shift: 0xffe1, ctrl: 0xffe3, enter: 0xff0d, backspace: 0xff08, a: 0x61, A: 0x41 });

// A stage with a 1280 x 800 picture of 1280 x 800 pixels at the page's top left.
function rig({ control = true, mode = 'direct', tapFocus = true, picture = { left: 0, top: 0, width: 1280, height: 800 } } = {}) {
  const scope = fakeScope();
  const { timers, clock, frame, frames } = fakeClock();
  const surface = new Element();
  const canvas = new Element();
  canvas.rect = { ...picture };
  const view = new View();
  // the box as the page reports it: laid out, then moved and scaled by the local zoom
  canvas.getBoundingClientRect = () => ({
    left: canvas.rect.left + view.tx,
    top: canvas.rect.top + view.ty,
    width: canvas.rect.width * view.scale,
    height: canvas.rect.height * view.scale,
  });
  canvas.pictureWidth = 1280;
  canvas.pictureHeight = 800;
  canvas.parentElement = surface;
  surface.rect = { left: 0, top: 0, width: 1280, height: 800 };
  const sink = new Sink();
  const cursorElement = new Element();
  const conn = new FakeConnection();
  const seen = { views: 0, pastes: [] };
  const input = new InputController({
    conn, core, surface, picture: canvas, sink, cursor: cursorElement, view, mode, control, tapFocus, scope, clock: timers,
    onView: () => seen.views++,
    onPaste: (text) => seen.pastes.push(text),
  });
  const keyEvent = (type, k, props = {}) =>
    scope.fire(type, {
      key: k,
      code: '',
      ctrlKey: false,
      altKey: false,
      metaKey: false,
      shiftKey: false,
      repeat: false,
      isComposing: false,
      keyCode: 0,
      getModifierState: () => false,
      target: sink,
      ...props,
    });
  const pointer = (type, x, y, props = {}) =>
    surface.fire(type, { pointerType: 'mouse', pointerId: 1, button: 0, clientX: x, clientY: y, ...props });
  const touch = (type, id, x, y) => surface.fire(type, { pointerType: 'touch', pointerId: id, button: 0, clientX: x, clientY: y });
  return { input, scope, clock, frame, frames, surface, canvas, sink, cursorElement, conn, view, seen, keyEvent, pointer, touch };
}

const k = (keysym, pressed, code = '') => ({ type: 'key', keysym, pressed, code });
const text = (t) => ({ type: 'text', text: t });
const mv = (x, y) => ({ type: 'move', x, y });
const btn = (button, pressed, x, y) => ({ type: 'button', button, pressed, x, y });
const at = (px, size) => Math.round((px / size) * MAX);

test('keys: typed text, keysyms with their codes, and what is left to the page', () => {
  const rows = [
    ['a letter types its text; its release sends nothing', [['keydown', 'a', { code: 'KeyA' }], ['keyup', 'a', { code: 'KeyA' }]], [[text('a')]]],
    [
      'Shift goes as a keysym around the typed capital',
      [['keydown', 'Shift', { code: 'ShiftLeft', shiftKey: true }], ['keydown', 'A', { code: 'KeyA', shiftKey: true }], ['keyup', 'A', { code: 'KeyA', shiftKey: true }], ['keyup', 'Shift', { code: 'ShiftLeft' }]],
      [[k(KS.shift, true, 'ShiftLeft')], [text('A')], [k(KS.shift, false, 'ShiftLeft')]],
    ],
    [
      'Ctrl+a goes as keysyms with the W3C code',
      [['keydown', 'Control', { code: 'ControlLeft', ctrlKey: true }], ['keydown', 'a', { code: 'KeyA', ctrlKey: true }], ['keyup', 'a', { code: 'KeyA', ctrlKey: true }], ['keyup', 'Control', { code: 'ControlLeft' }]],
      [[k(KS.ctrl, true, 'ControlLeft')], [k(KS.a, true, 'KeyA')], [k(KS.a, false, 'KeyA')], [k(KS.ctrl, false, 'ControlLeft')]],
    ],
    [
      'Ctrl+Shift+A let go Shift first still releases the key it pressed',
      [
        ['keydown', 'Control', { code: 'ControlLeft', ctrlKey: true }],
        ['keydown', 'Shift', { code: 'ShiftLeft', ctrlKey: true, shiftKey: true }],
        ['keydown', 'A', { code: 'KeyA', ctrlKey: true, shiftKey: true }],
        ['keyup', 'Shift', { code: 'ShiftLeft', ctrlKey: true }],
        ['keyup', 'a', { code: 'KeyA', ctrlKey: true }],
      ],
      [[k(KS.ctrl, true, 'ControlLeft')], [k(KS.shift, true, 'ShiftLeft')], [k(KS.A, true, 'KeyA')], [k(KS.shift, false, 'ShiftLeft')], [k(KS.A, false, 'KeyA')]],
    ],
    ['AltGr types its character', [['keydown', '€', { code: 'KeyE', ctrlKey: true, altKey: true, getModifierState: (m) => m === 'AltGraph' }]], [[text('€')]]],
    ['Ctrl+V is left to the paste path', [['keydown', 'Control', { code: 'ControlLeft', ctrlKey: true }], ['keydown', 'v', { code: 'KeyV', ctrlKey: true }]], [[k(KS.ctrl, true, 'ControlLeft')]]],
    ['a release whose press was not seen is dropped, and so is its repeat', [['keyup', 'Enter', { code: 'Enter' }], ['keydown', 'Enter', { code: 'Enter', repeat: true }]], []],
    [
      'a held key repeats as presses',
      [['keydown', 'Enter', { code: 'Enter' }], ['keydown', 'Enter', { code: 'Enter', repeat: true }], ['keyup', 'Enter', { code: 'Enter' }]],
      [[k(KS.enter, true, 'Enter')], [k(KS.enter, true, 'Enter')], [k(KS.enter, false, 'Enter')]],
    ],
    ['input-method keys are left alone', [['keydown', 'a', { keyCode: 229 }], ['keydown', 'Process'], ['keydown', 'Dead', { code: 'Quote' }], ['keydown', 'x', { isComposing: true }]], []],
    ['a key the core does not know is left to the page', [['keydown', 'F13', { code: 'F13' }]], []],
  ];
  for (const [what, events, batches] of rows) {
    const r = rig();
    for (const [type, name, props] of events) r.keyEvent(type, name, props);
    assert.deepEqual(r.conn.inputs, batches, what);
  }

  const r = rig();
  assert.equal(r.keyEvent('keydown', 'a').defaultPrevented, true);
  assert.equal(r.keyEvent('keydown', 'F13').defaultPrevented, false);
  assert.equal(r.keyEvent('keydown', 'v', { ctrlKey: true }).defaultPrevented, false);
  // a key typed into the page's own field is the page's
  const field = new Element();
  field.closest = (sel) => (sel.includes('input') ? field : null);
  assert.equal(r.keyEvent('keydown', 'a', { target: field }).defaultPrevented, false);
  assert.deepEqual(r.conn.inputs, [[text('a')]]);
});

test('held keys and buttons are released on blur, on a hidden page and by destroy', () => {
  const r = rig();
  r.keyEvent('keydown', 'Shift', { code: 'ShiftLeft' });
  r.scope.fire('blur');
  assert.deepEqual(r.conn.inputs, [[k(KS.shift, true, 'ShiftLeft')], [k(KS.shift, false, 'ShiftLeft')]]);
  r.scope.fire('blur');
  assert.equal(r.conn.inputs.length, 2, 'nothing held: nothing sent');

  r.keyEvent('keydown', 'Control', { code: 'ControlLeft' });
  r.pointer('pointerdown', 640, 400, { button: 2 });
  r.scope.document.visibilityState = 'hidden';
  r.scope.document.fire('visibilitychange');
  assert.deepEqual(r.conn.inputs.at(-1), [k(KS.ctrl, false, 'ControlLeft'), btn(3, false, 32768, 32768)]);

  r.keyEvent('keydown', 'Alt', { code: 'AltLeft' });
  r.pointer('pointermove', 10, 10);
  r.frame();
  const listening = () => r.surface.listening + r.scope.listening + r.scope.document.listening + r.sink.listening;
  assert.ok(listening() > 0);
  r.input.destroy();
  assert.deepEqual(r.conn.inputs.at(-1), [k(0xffe9, false, 'AltLeft')]);
  assert.equal(listening(), 0, 'every listener unbound');
  r.keyEvent('keydown', 'b');
  assert.deepEqual(r.conn.inputs.at(-1), [k(0xffe9, false, 'AltLeft')]);
});

test('the keyboard sink: soft-keyboard edits, compositions and paste', () => {
  const r = rig();
  assert.equal(r.sink.value, '  ');
  assert.deepEqual(r.sink.caret, [2, 2]);
  const rows = [
    [{ inputType: 'deleteContentBackward' }, [[k(KS.backspace, true), k(KS.backspace, false)]]],
    [{ inputType: 'insertParagraph' }, [[k(KS.enter, true), k(KS.enter, false)]]],
    [{ inputType: 'insertText', data: 'hé' }, [[text('hé')]]],
    [{ inputType: 'insertCompositionText', data: 'に' }, []],
    [{ inputType: 'insertText', data: 'に', isComposing: true }, []],
    [{ inputType: 'formatBold' }, []],
  ];
  for (const [props, batches] of rows) {
    r.conn.inputs = [];
    r.sink.value = 'x';
    const e = r.sink.fire('beforeinput', props);
    assert.deepEqual(r.conn.inputs, batches, props.inputType);
    const composing = props.isComposing || props.inputType === 'insertCompositionText';
    assert.equal(e.defaultPrevented, !composing, props.inputType);
    assert.equal(r.sink.value, composing ? 'x' : '  ', props.inputType);
  }
  r.conn.inputs = [];
  r.sink.fire('compositionend', { data: '日本' });
  r.sink.fire('compositionend', { data: '' });
  assert.deepEqual(r.conn.inputs, [[text('日本')]]);
  const paste = r.sink.fire('paste', { clipboardData: { getData: (t) => (t === 'text/plain' ? 'pasted' : '') } });
  r.sink.fire('paste', { clipboardData: { getData: () => '' } });
  assert.equal(paste.defaultPrevented, true);
  assert.deepEqual(r.seen.pastes, ['pasted']);
  r.input.tapKey('a', ['Control', 'Shift']);
  assert.deepEqual(r.conn.inputs.at(-1), [k(KS.ctrl, true), k(KS.shift, true), k(KS.a, true), k(KS.a, false), k(KS.shift, false), k(KS.ctrl, false)]);
  const before = r.conn.inputs.length;
  r.input.tapKey('a', ['Hyper']);
  assert.equal(r.conn.inputs.length, before, 'an unknown keysym sends nothing');
});

test('mouse: presses, moves paced on mv, releases and the wheel', () => {
  const r = rig({ picture: { left: 100, top: 0, width: 1080, height: 800 } });
  const x = (px) => at(px - 100, 1080);
  const y = (py) => at(py, 800);
  // outside the picture nothing happens
  r.pointer('pointerdown', 50, 400);
  assert.deepEqual(r.conn.inputs, []);
  r.pointer('pointermove', 50, 400);
  assert.deepEqual(r.conn.moves, []);
  // a press inside, a move at once while mv is empty, a release
  const down = r.pointer('pointerdown', 640, 400);
  assert.equal(down.defaultPrevented, true);
  assert.equal(r.sink.focused, 2);
  assert.deepEqual(r.conn.inputs, [[mv(x(640), y(400)), btn(1, true, x(640), y(400))]]);
  r.pointer('pointermove', 700, 300);
  assert.deepEqual(r.conn.moves, [[x(700), y(300)]]);
  // while mv holds bytes only the newest move goes, once per frame
  r.conn.mvBuffered = 100;
  r.pointer('pointermove', 710, 300);
  r.pointer('pointermove', 720, 300);
  assert.equal(r.frames.size, 1);
  r.frame();
  assert.deepEqual(r.conn.moves.slice(1), [[x(720), y(300)]]);
  // held, a move outside is clamped to the edge
  r.pointer('pointermove', 1500, 300);
  r.frame();
  assert.deepEqual(r.conn.moves.at(-1), [MAX, y(300)]);
  // a release batch carries its own move: the older move waiting on mv is dropped
  r.pointer('pointermove', 800, 500);
  r.pointer('pointerup', 900, 500);
  r.frame();
  assert.deepEqual(r.conn.moves.at(-1), [MAX, y(300)], 'no older move lands after the release');
  assert.deepEqual(r.conn.inputs.at(-1), [mv(x(900), y(500)), btn(1, false, x(900), y(500))]);
  // a release of a button that is not held is dropped; a cancel releases like an up
  r.pointer('pointerup', 900, 500, { button: 2 });
  r.pointer('pointerdown', 640, 400, { button: 1 });
  r.pointer('pointercancel', 640, 400, { button: 1 });
  assert.deepEqual(r.conn.inputs.slice(-2).map((b) => b[1]), [btn(2, true, x(640), y(400)), btn(2, false, x(640), y(400))]);
  assert.equal(r.surface.fire('contextmenu').defaultPrevented, true);

  // chords: a second button's press and the first's release come as moves whose buttons mask changed
  r.conn.inputs = [];
  const chord = [
    ['pointerdown', { button: 0, buttons: 1 }],
    ['pointermove', { button: 2, buttons: 3 }],
    ['pointermove', { button: 0, buttons: 2 }],
    ['pointerup', { button: 2, buttons: 0 }],
  ];
  for (const [type, props] of chord) r.pointer(type, 640, 400, props);
  assert.deepEqual(r.conn.inputs.map((b) => b[1]), [true, true, false, false].map((p, i) => btn([1, 3, 1, 3][i], p, x(640), y(400))));
  // a middle press in a chord, then a cancel: everything the pointer held is let go
  r.conn.inputs = [];
  r.pointer('pointerdown', 640, 400, { button: 0, buttons: 1 });
  r.pointer('pointermove', 640, 400, { button: 1, buttons: 5 });
  r.pointer('pointercancel', 640, 400, { button: -1, buttons: 0 });
  assert.deepEqual(r.conn.inputs.map((b) => [b[1].button, b[1].pressed]), [[1, true], [2, true], [1, false], [2, false]]);
  // a hover with no mask change sends moves only; a drag that began off the surface presses nothing
  r.conn.inputs = [];
  r.pointer('pointermove', 650, 400, { button: -1, buttons: 0 });
  r.pointer('pointermove', 660, 400, { button: -1, buttons: 1 });
  assert.deepEqual(r.conn.inputs, []);

  r.conn.inputs = [];
  const wheel = (props) => r.surface.fire('wheel', { clientX: 640, clientY: 400, deltaX: 0, deltaY: 0, deltaMode: 0, ...props });
  assert.equal(wheel({}).defaultPrevented, true, 'the page never scrolls');
  wheel({ deltaY: 25 });
  wheel({ deltaY: 0.5 });
  wheel({ deltaY: 0.5 });
  wheel({ deltaY: 3, deltaMode: 1, ctrlKey: true });
  assert.deepEqual(r.conn.inputs, [
    [mv(x(640), y(400)), { type: 'wheel', dx: 0, dy: 30 }],
    [mv(x(640), y(400)), { type: 'wheel', dx: 0, dy: 1 }],
    [mv(x(640), y(400)), { type: 'wheel', dx: 0, dy: 120 }],
  ]);
});

test('touch, direct mode: taps, drags, long presses, two-finger taps, pinch and scroll', async (t) => {
  const W = 1280;
  const H = 800;
  await t.test('a finger that moves 9 px and lifts within 500 ms is a tap at its start', () => {
    const r = rig({ tapFocus: false });
    r.touch('pointerdown', 1, 640, 400);
    r.touch('pointermove', 1, 649, 400);
    r.clock.advance(400);
    r.touch('pointerup', 1, 649, 400);
    assert.deepEqual(r.conn.inputs, [[mv(at(640, W), at(400, H)), btn(1, true, at(640, W), at(400, H))], [mv(at(640, W), at(400, H)), btn(1, false, at(640, W), at(400, H))]]);
    assert.deepEqual(r.input.cursor, { x: at(640, W), y: at(400, H) });
    assert.equal(r.sink.focused, 0, 'no tap focus on a phone');
    assert.equal(r.clock.pending, 0, 'the long press is cancelled');
  });
  await t.test('one that moves 11 px drags: press at the start, moves, release at the end', () => {
    const r = rig();
    r.touch('pointerdown', 1, 640, 400);
    r.touch('pointermove', 1, 651, 400);
    r.touch('pointermove', 1, 700, 420);
    r.clock.advance(1000);
    r.touch('pointerup', 1, 700, 420);
    assert.deepEqual(r.conn.inputs, [[mv(at(640, W), at(400, H)), btn(1, true, at(640, W), at(400, H))], [mv(at(700, W), at(420, H)), btn(1, false, at(700, W), at(420, H))]]);
    assert.deepEqual(r.conn.moves, [[at(651, W), at(400, H)], [at(700, W), at(420, H)]]);
    assert.equal(r.sink.focused, 1);
  });
  await t.test('held 550 ms unmoved right-clicks at its point; lifting then clicks nothing', () => {
    const r = rig();
    r.touch('pointerdown', 1, 300, 200);
    r.clock.advance(549);
    assert.deepEqual(r.conn.inputs, []);
    r.clock.advance(1);
    r.touch('pointerup', 1, 300, 200);
    assert.deepEqual(r.conn.inputs, [[mv(at(300, W), at(200, H)), btn(3, true, at(300, W), at(200, H))], [mv(at(300, W), at(200, H)), btn(3, false, at(300, W), at(200, H))]]);
  });
  await t.test('two fingers tapped together right-click at the cursor', () => {
    const r = rig();
    r.input.moveCursor(1000, 2000);
    r.touch('pointerdown', 1, 300, 200);
    r.touch('pointerdown', 2, 400, 200);
    r.clock.advance(100);
    r.touch('pointerup', 1, 300, 200);
    r.touch('pointerup', 2, 400, 200);
    assert.deepEqual(r.conn.inputs, [[mv(1000, 2000), btn(3, true, 1000, 2000)], [mv(1000, 2000), btn(3, false, 1000, 2000)]]);
    assert.equal(r.clock.pending, 0);
  });
  await t.test('a pinch zooms locally around the fingers on a letterboxed picture and sends nothing', () => {
    const r = rig({ picture: { left: 107, top: 0, width: 1067, height: 800 } });
    // the picture pixel under the fingers' midpoint, in its unzoomed CSS px
    const under = (cx) => (cx - 107 - r.view.tx) / r.view.scale;
    r.touch('pointerdown', 1, 480, 400);
    r.touch('pointerdown', 2, 520, 400);
    for (let i = 1; i <= 20; i++) {
      r.touch('pointermove', 1, 480 - 5 * i, 400);
      r.touch('pointermove', 2, 520 + 5 * i, 400);
    }
    assert.ok(r.view.scale > 5, `zoomed to ${r.view.scale}`);
    // anchored on the stage's box instead, the point would drift by about 107 x (1 - 1/scale) px
    assert.ok(Math.abs(under(500) - 393) < 3, `the point under the fingers stays: ${under(500)}`);
    assert.ok(r.seen.views >= 20);
    assert.deepEqual([r.conn.inputs, r.conn.moves], [[], []]);
  });
  await t.test('two fingers moving together scroll an unzoomed picture, pan a zoomed one', () => {
    const r = rig();
    const together = (dy, steps) => {
      for (let i = 1; i <= steps; i++) {
        r.touch('pointermove', 1, 300, 300 + dy * i);
        r.touch('pointermove', 2, 400, 300 + dy * i);
      }
    };
    r.touch('pointerdown', 1, 300, 300);
    r.touch('pointerdown', 2, 400, 300);
    together(-1, 50);
    const wheel = r.conn.inputs.reduce((n, b) => n + b[1].dy, 0);
    assert.equal(wheel, 60, 'the content follows the fingers: 50 px up scroll 60 units down');
    assert.equal(r.view.scale, 1);
    r.touch('pointerup', 1, 300, 250);
    r.touch('pointerup', 2, 400, 250);
    const sent = r.conn.inputs.length;
    r.view.zoomAt(2, 0, 0, 0, 0);
    r.touch('pointerdown', 1, 300, 300);
    r.touch('pointerdown', 2, 400, 300);
    together(-1, 25);
    assert.deepEqual([r.view.tx, r.view.ty], [0, -25]);
    assert.equal(r.conn.inputs.length, sent, 'a zoomed picture pans and sends nothing');
  });
});

test('touch, trackpad mode: the finger moves a cursor, a tap clicks there', () => {
  const r = rig({ mode: 'trackpad' });
  assert.equal(r.cursorElement.hidden, false, 'the cursor element shows in trackpad mode');
  const start = r.input.cursor;
  assert.deepEqual(start, { x: 32768, y: 32768 });
  r.touch('pointerdown', 1, 100, 100);
  r.touch('pointermove', 1, 120, 110);
  const want = { x: Math.round(32768 + (20 * 1.6 * MAX) / 1280), y: Math.round(32768 + (10 * 1.6 * MAX) / 800) };
  assert.deepEqual(r.input.cursor, want);
  assert.deepEqual(r.conn.moves, [[want.x, want.y]]);
  assert.equal(r.cursorElement.style.left, `${(want.x / MAX) * 1280}px`);
  r.touch('pointerup', 1, 120, 110);
  assert.deepEqual(r.conn.inputs, [], 'a moved finger clicks nothing');
  // a tap clicks at the cursor; a long press does nothing here
  r.touch('pointerdown', 1, 500, 500);
  r.touch('pointerup', 1, 500, 500);
  assert.deepEqual(r.conn.inputs, [[mv(want.x, want.y), btn(1, true, want.x, want.y)], [mv(want.x, want.y), btn(1, false, want.x, want.y)]]);
  r.touch('pointerdown', 1, 500, 500);
  r.clock.advance(800);
  r.touch('pointerup', 1, 500, 500);
  assert.equal(r.conn.inputs.length, 2);
  r.input.setMode('direct');
  assert.equal(r.cursorElement.hidden, true);
  // destroy in the middle of a gesture stops its long press
  r.touch('pointerdown', 1, 500, 500);
  assert.equal(r.clock.pending, 1);
  r.input.destroy();
  assert.equal(r.clock.pending, 0);
});

test('a view-only session sends nothing but still zooms and shows the pointer on the cursor element', () => {
  const r = rig({ control: false, mode: 'trackpad' });
  r.keyEvent('keydown', 'a');
  r.keyEvent('keydown', 'Enter');
  r.pointer('pointerdown', 100, 100);
  r.pointer('pointermove', 200, 100);
  r.surface.fire('wheel', { clientX: 1, clientY: 1, deltaY: 300, deltaMode: 0 });
  r.touch('pointerdown', 1, 300, 300);
  r.touch('pointerdown', 2, 400, 300);
  r.touch('pointermove', 2, 500, 300);
  r.sink.fire('paste', { clipboardData: { getData: () => 'x' } });
  assert.deepEqual([r.conn.inputs, r.conn.moves, r.seen.pastes], [[], [], []]);
  assert.ok(r.view.scale > 1);
  r.input.setCursor({ png: squarePng(16), hotX: 2, hotY: 3 });
  assert.deepEqual(r.canvas.style.cursors, [], "the picture's own pointer is left alone");
  assert.equal(r.cursorElement.style.width, `${16 * r.view.scale}px`, 'the image at the zoomed scale');
});

// The pointer's image is scaled by the picture's own size as the video sink hands
// it over, not by the canvas's backing store (larger when upscaling).
test('the pointer image follows the picture size the sink gives, then the canvas', () => {
  const cases = [
    // [pictureSize option, canvas.pictureWidth, cursor width on a 640 px wide box]
    [() => [1280, 800], undefined, '8px'], // the sink's size: 640 / 1280
    [() => [1280, 800], 2560, '8px'], // it wins over the canvas's own
    [() => null, 1280, '8px'], // no picture yet from the sink: the canvas's
    [undefined, undefined, '4px'], // neither: the backing store, 2560 across
  ];
  for (const [pictureSize, canvasWidth, want] of cases) {
    const surface = new Element();
    const canvas = new Element();
    canvas.rect = { left: 0, top: 0, width: 640, height: 400 };
    canvas.width = 2560;
    canvas.height = 1600;
    if (canvasWidth !== undefined) canvas.pictureWidth = canvasWidth;
    canvas.parentElement = surface;
    const cursor = new Element();
    const input = new InputController({
      conn: new FakeConnection(), core, surface, picture: canvas, pictureSize, sink: new Sink(), cursor, control: false, scope: fakeScope(), clock: fakeClock().timers,
    });
    input.setCursor({ png: squarePng(16), hotX: 0, hotY: 0 });
    assert.equal(cursor.style.width, want, `${pictureSize} ${canvasWidth}`);
  }
});

// a 24-byte PNG head of a size × size image
function squarePng(size) {
  const b = Buffer.alloc(24);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]).copy(b);
  b.write('IHDR', 12, 'latin1');
  b.writeUInt32BE(size, 16);
  b.writeUInt32BE(size, 20);
  return b.toString('base64');
}

test("the computer's pointer image and its own moves", () => {
  const r = rig({ picture: { left: 0, top: 0, width: 640, height: 400 } });
  const png = squarePng(32);
  r.input.setCursor({ png, hotX: 4, hotY: 'x' });
  assert.deepEqual(r.canvas.style.cursors, [
    `-webkit-image-set(url("data:image/png;base64,${png}") 2x) 2 0, auto`,
    `image-set(url("data:image/png;base64,${png}") 2x) 2 0, auto`,
  ]);
  assert.equal(r.cursorElement.style.width, '16px');
  assert.equal(r.cursorElement.style.marginLeft, '-2px');
  // not a text: the image stays; too large: the look stays; a new scale makes it again
  r.input.setCursor({});
  r.input.setCursor({ png: squarePng(300) });
  assert.equal(r.canvas.style.cursors.length, 2);
  r.canvas.rect = { left: 0, top: 0, width: 1280, height: 800 };
  r.pointer('pointermove', 10, 10);
  assert.equal(r.canvas.style.cursors.at(-1), `image-set(url("data:image/png;base64,${png}") 1x) 4 0, auto`);
  // "" hides it: the picture's pointer none, the cursor element its own circle
  r.input.setCursor({ png: '' });
  assert.equal(r.canvas.style.cursors.at(-1), 'none');
  assert.equal(r.cursorElement.style.width, '');
  // the computer's own move shows the cursor element until this device moves
  assert.equal(r.cursorElement.hidden, true);
  r.input.moveCursor(70000, '12.6');
  assert.deepEqual(r.input.cursor, { x: MAX, y: 13 });
  assert.equal(r.cursorElement.hidden, false);
  assert.equal(r.cursorElement.style.left, '1280px');
  r.pointer('pointermove', 640, 400);
  assert.equal(r.cursorElement.hidden, true);
  r.input.moveCursor(-5, null);
  assert.deepEqual(r.input.cursor, { x: 0, y: 0 });
});

test('a batch the core or the connection refuses is dropped and the next goes on', () => {
  const r = rig();
  r.conn.refuse = true;
  r.keyEvent('keydown', 'a');
  r.sink.fire('beforeinput', { inputType: 'insertText', data: 'x'.repeat(5000) });
  r.conn.refuse = false;
  r.sink.fire('beforeinput', { inputType: 'insertText', data: 'y'.repeat(5000) });
  r.keyEvent('keydown', 'b');
  assert.deepEqual(r.conn.inputs, [[text('b')]]);
});
