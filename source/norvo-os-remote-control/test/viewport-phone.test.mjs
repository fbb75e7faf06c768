// The view area and its debounced sender, the picture's box with its snap,
// full screen, and the phone shell over stand-in elements.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pictureBox, viewportMessage, ViewportSender, fullScreen } from '../viewport.js';
import { isPhone, keyboardFor, PhoneShell } from '../phone.js';
import { FakeClock } from './fakes.mjs';
import { Element, Sink, Target, fakeScope } from './input-dom.mjs';

test("the picture's box in its area", () => {
  const rows = [
    [[1280, 800, 1024, 768], { left: 107, top: 0, width: 1067, height: 800 }],
    [[1280, 800, 902, 564], { left: 0, top: 0, width: 1280, height: 800 }],
    [[1280, 800, 1920, 1080], { left: 0, top: 40, width: 1280, height: 720 }],
    [[1280, 720, 1916, 1076], { left: 0, top: 0, width: 1280, height: 720 }],
    [[390, 780, 1280, 800], { left: 0, top: 268, width: 390, height: 244 }],
    [[1280, 800, 0, 0], { left: 0, top: 0, width: 1280, height: 800 }],
  ];
  for (const [args, box] of rows) assert.deepEqual(pictureBox(...args), box, args.join(' '));
});

test('the viewport message', () => {
  assert.deepEqual(viewportMessage({ width: 1280.4, height: 799.6 }, 2.625), { t: 'viewport', width: 1280, height: 800, scale: 2.63 });
  assert.deepEqual(viewportMessage({ width: -3, height: 10 }), { t: 'viewport', width: 0, height: 10, scale: 1 });
  assert.deepEqual(viewportMessage(null), { t: 'viewport', width: 0, height: 0, scale: 1 });
  assert.deepEqual(viewportMessage({ width: 1, height: 1 }, undefined).scale, 1);
});

function sender() {
  const clock = new FakeClock();
  const scope = { ...clock.timers(), devicePixelRatio: 1 };
  let area = { width: 1280, height: 800 };
  const sent = [];
  const s = new ViewportSender({ area: () => area, send: (m) => sent.push(m), scope });
  return { clock, scope, s, sent, resize: (w, h) => (area = { width: w, height: h }) };
}

test('the view area goes once it held still, only when changed, and always before a view', () => {
  const r = sender();
  for (const w of [1000, 1100, 1200]) {
    r.resize(w, 700);
    r.s.changed();
    r.clock.advance(100);
  }
  assert.equal(r.sent.length, 0);
  r.clock.advance(49);
  assert.equal(r.sent.length, 0);
  r.clock.advance(1);
  assert.deepEqual(r.sent, [{ t: 'viewport', width: 1200, height: 700, scale: 1 }], 'one message, 150 ms after the last change');
  r.resize(1000, 700);
  r.s.changed();
  r.resize(1200, 700);
  r.clock.advance(150);
  assert.equal(r.sent.length, 1, 'back to the size last sent: nothing');
  assert.equal(r.s.send(true), true, 'a view request sends the area first, even unchanged');
  assert.equal(r.sent.length, 2);
  r.scope.devicePixelRatio = 2.625;
  r.s.changed();
  r.clock.advance(150);
  assert.equal(r.sent.at(-1).scale, 2.63);
  r.resize(0, 600);
  assert.equal(r.s.send(true), false, 'an area not laid out yet is not sent');
  r.resize(800, 600);
  r.s.changed();
  r.s.close();
  r.clock.advance(1000);
  assert.equal(r.s.send(true), false);
  assert.equal(r.sent.length, 3);
  assert.equal(r.clock.pending, 0);
});

test('full screen where the page may hold it', async () => {
  assert.equal(fullScreen({ fullscreenEnabled: false }), null);
  const doc = new Target();
  doc.fullscreenEnabled = true;
  doc.fullscreenElement = null;
  const asked = [];
  doc.documentElement = { requestFullscreen: async (o) => asked.push(o) };
  doc.exitFullscreen = async () => asked.push('exit');
  const fs = fullScreen(doc);
  let changes = 0;
  const stop = fs.watch(() => changes++);
  await fs.toggle();
  assert.deepEqual(asked, [{ navigationUI: 'hide' }]);
  doc.fullscreenElement = doc.documentElement;
  doc.fire('fullscreenchange');
  assert.equal(fs.on, true);
  await fs.toggle();
  assert.equal(asked[1], 'exit');
  stop();
  doc.fire('fullscreenchange');
  assert.equal(changes, 1);
});

test('a phone and its keyboard for a field', () => {
  const scope = (coarse, w, h) => ({ matchMedia: () => ({ matches: coarse }), screen: { width: w, height: h } });
  assert.equal(isPhone(scope(true, 390, 844)), true);
  assert.equal(isPhone(scope(true, 844, 390)), true);
  assert.equal(isPhone(scope(true, 820, 1180)), false, 'a tablet');
  assert.equal(isPhone(scope(false, 390, 844)), false, 'a fine pointer');
  assert.deepEqual(keyboardFor({ mode: 'numeric', enter: 'go' }), { mode: 'numeric', enter: 'go' });
  assert.deepEqual(keyboardFor({ mode: 'password', enter: 'launch' }), { mode: 'text', enter: 'enter' });
  assert.deepEqual(keyboardFor(), { mode: 'text', enter: 'enter' });
});

function shell() {
  const clock = new FakeClock();
  const scope = Object.assign(fakeScope(), clock.timers(), { innerWidth: 390, innerHeight: 844 });
  const vv = Object.assign(new Target(), { offsetLeft: 0, offsetTop: 0, width: 390, height: 844 });
  scope.visualViewport = vv;
  const root = new Element();
  const stage = new Element();
  const toolbar = Object.assign(new Element(), { offsetTop: 4, offsetHeight: 56 });
  const sink = new Sink();
  const keyHint = new Element();
  keyHint.hidden = true;
  let layouts = 0;
  const phone = new PhoneShell({ root, stage, toolbar, sink, keyHint, scope, onLayout: () => layouts++ });
  const view = (w, h, top = 0) => {
    Object.assign(vv, { width: w, height: h, offsetTop: top });
    vv.fire('resize');
  };
  return { clock, scope, vv, root, stage, sink, keyHint, phone, view, layouts: () => layouts };
}

test('the phone shell follows the visual viewport and opens the keyboard for fields', () => {
  const r = shell();
  assert.equal(r.scope.document.documentElement.hasAttribute('data-phone'), true);
  assert.deepEqual([r.root.style.width, r.root.style.height, r.root.style.bottom, r.stage.style.top], ['390px', '844px', 'auto', '60px']);
  assert.equal(r.layouts(), 1);
  r.phone.textFocus({ focused: true, mode: 'numeric', enter: 'go' });
  assert.deepEqual([r.sink.getAttribute('inputmode'), r.sink.getAttribute('enterkeyhint'), r.sink.focused], ['numeric', 'go', 1]);
  r.clock.advance(599);
  assert.equal(r.keyHint.hidden, true);
  r.clock.advance(1);
  assert.equal(r.keyHint.hidden, false, 'no keyboard came within 600 ms: the hint shows');
  // the keyboard comes up: the session sits above it, the hint hides
  r.view(390, 500, 10);
  assert.equal(r.phone.keyboardUp, true);
  assert.equal(r.keyHint.hidden, true);
  assert.deepEqual([r.root.style.top, r.root.style.height], ['10px', '500px']);
  assert.equal(r.layouts(), 2);
  // a rotation with the keyboard up measures the new orientation afresh
  r.view(844, 200);
  assert.equal(r.phone.keyboardUp, false);
  r.view(844, 390);
  r.view(844, 250);
  assert.equal(r.phone.keyboardUp, true);
  r.view(390, 844);
  // a keyboard already up when the wait ends: no hint
  r.phone.textFocus({ focused: true, mode: 'text' });
  r.view(390, 600);
  r.clock.advance(600);
  assert.equal(r.keyHint.hidden, true);
  // mode none focuses the sink and never shows the hint
  r.view(390, 844);
  r.phone.textFocus({ focused: true, mode: 'none' });
  r.clock.advance(1000);
  assert.equal(r.keyHint.hidden, true);
  assert.equal(r.sink.getAttribute('inputmode'), 'none');
  // the field loses the focus: the keyboard closes
  r.phone.textFocus({ focused: true, mode: 'url' });
  r.phone.textFocus({ focused: false });
  r.clock.advance(1000);
  assert.equal(r.keyHint.hidden, true);
  assert.equal(r.sink.blurred, 1);
  // the hint's tap gives the sink the focus
  r.keyHint.hidden = false;
  const focused = r.sink.focused;
  r.keyHint.fire('click');
  assert.deepEqual([r.keyHint.hidden, r.sink.focused], [true, focused + 1]);
  r.phone.textFocus({ focused: true });
  r.phone.close();
  assert.equal(r.clock.pending, 0);
  assert.equal(r.scope.document.documentElement.hasAttribute('data-phone'), false);
  assert.equal(r.vv.listening + r.scope.listening + r.keyHint.listening, 0);
});
