// The input controller's pure rules as tables: key events to text or keysyms,
// wheel travel to notch steps, client points to picture coordinates, the local
// zoom, and the computer's pointer image.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { typedText, isImeKey, isPasteKey, editActions } from '../input/keys.js';
import { WheelAccumulator } from '../input/wheel.js';
import { normalizePoint, View, MAX } from '../input/view.js';
import { xButton, pngSize, cursorStyles } from '../input/cursor.js';
import { xButtons } from '../input/controller.js';

const key = (k, mods = {}) => ({
  key: k,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  isComposing: false,
  keyCode: 0,
  ...mods,
  getModifierState: (m) => m === 'AltGraph' && mods.altGraph === true,
});

test('which key presses type a character', () => {
  const rows = [
    // [what, event, typed]
    ['a letter', key('a', { code: 'KeyA' }), 'a'],
    ['Shift and a letter', key('A', { code: 'KeyA', shiftKey: true }), 'A'],
    ['a digit', key('1', { code: 'Digit1' }), '1'],
    ['the space bar', key(' ', { code: 'Space' }), ' '],
    ['a character of another layout', key('é', { code: 'Digit2' }), 'é'],
    ['a character beyond the first plane', key('😀'), '😀'],
    ['Ctrl and a letter', key('a', { ctrlKey: true }), null],
    ['Alt and a letter', key('a', { altKey: true }), null],
    ['Meta and a letter', key('a', { metaKey: true }), null],
    ['AltGr (Ctrl and Alt with AltGraph) and E', key('€', { ctrlKey: true, altKey: true, altGraph: true }), '€'],
    ['a named key', key('Enter', { code: 'Enter' }), null],
    ['a modifier', key('Shift', { code: 'ShiftLeft' }), null],
    ['two code points', key('ab'), null],
    ['a control character', key('\u0007'), null],
    ['DEL', key('\u007f'), null],
    ['a C1 control', key('\u0085'), null],
    ['no key', key(''), null],
  ];
  for (const [what, event, typed] of rows) assert.equal(typedText(event), typed, what);
});

test('input-method keys, paste keys and soft-keyboard edits', () => {
  const ime = [
    [key('a', { isComposing: true }), true],
    [key('a', { keyCode: 229 }), true],
    [key('Process'), true],
    [key('Unidentified'), true],
    [key('Dead', { code: 'BracketLeft' }), true],
    [key('a', { keyCode: 65 }), false],
    [key('Enter'), false],
  ];
  for (const [event, is] of ime) assert.equal(isImeKey(event), is, JSON.stringify(event));
  const paste = [
    [key('v', { ctrlKey: true }), true],
    [key('V', { ctrlKey: true, shiftKey: true }), true],
    [key('v', { metaKey: true }), true],
    [key('v', { ctrlKey: true, altKey: true }), false],
    [key('v'), false],
    [key('c', { ctrlKey: true }), false],
  ];
  for (const [event, is] of paste) assert.equal(isPasteKey(event), is, JSON.stringify(event));
  const edits = [
    ['insertText', 'hé', [{ text: 'hé' }]],
    ['insertText', '', []],
    ['insertText', null, []],
    ['insertReplacementText', 'word', [{ text: 'word' }]],
    ['insertFromComposition', '日本', [{ text: '日本' }]],
    ['insertLineBreak', null, [{ tap: 'Enter' }]],
    ['insertParagraph', null, [{ tap: 'Enter' }]],
    ['deleteContentBackward', null, [{ tap: 'Backspace' }]],
    ['deleteWordBackward', null, [{ tap: 'Backspace' }]],
    ['deleteContentForward', null, [{ tap: 'Delete' }]],
    ['formatBold', null, []],
    ['toString', null, []],
  ];
  for (const [type, data, actions] of edits) assert.deepEqual(editActions(type, data), actions, type);
});

test('wheel travel becomes notch steps with the fractions kept', () => {
  const rows = [
    // [what, [[dx, dy, mode]...], steps per event]
    ['25 px is a quarter notch', [[0, 25, 0]], [{ dx: 0, dy: 30 }]],
    ['half a pixel twice', [[0, 0.5, 0], [0, 0.5, 0]], [null, { dx: 0, dy: 1 }]],
    ['-250 px', [[0, -250, 0]], [{ dx: 0, dy: -300 }]],
    ['3 lines', [[0, 3, 1]], [{ dx: 0, dy: 120 }]],
    ['1 page', [[0, 1, 2]], [{ dx: 0, dy: 360 }]],
    ['sideways', [[-100, 0, 0]], [{ dx: -120, dy: 0 }]],
    ['no travel', [[0, 0, 0]], [null]],
    ['clamped to 16 bits', [[1e6, -1e6, 0]], [{ dx: 32767, dy: -32768 }]],
  ];
  for (const [what, events, steps] of rows) {
    const w = new WheelAccumulator();
    assert.deepEqual(events.map((e) => w.add(...e)), steps, what);
  }
  // float drift of many small steps never loses a unit
  const w = new WheelAccumulator();
  let sum = 0;
  for (let i = 0; i < 100; i++) sum += w.add(0, 0.5)?.dy ?? 0;
  assert.equal(sum, 60);
  const back = new WheelAccumulator();
  let neg = 0;
  for (let i = 0; i < 100; i++) neg += back.add(0, -0.5)?.dy ?? 0;
  assert.equal(neg, -60);
  // never negative zero
  assert.ok(Object.is(new WheelAccumulator().add(-100, 0).dy, 0));
});

test('client points as picture coordinates', () => {
  const box = { left: 107, top: 0, width: 1067, height: 800 };
  const rows = [
    [box, 107, 0, { x: 0, y: 0, inside: true }],
    [box, 107 + 1067, 800, { x: MAX, y: MAX, inside: true }],
    [box, 107 + 1067 / 2, 400, { x: 32768, y: 32768, inside: true }],
    [box, 106, 400, { x: 0, y: 32768, inside: false }],
    [box, 1200, 801, { x: MAX, y: MAX, inside: false }],
    [{ left: 0, top: 0, width: 0, height: 600 }, 50, 300, { x: 0, y: 32768, inside: false }],
    [{ left: 0, top: 0, width: 100, height: 0 }, 50, 300, { x: 32768, y: 0, inside: false }],
  ];
  for (const [rect, x, y, want] of rows) assert.deepEqual(normalizePoint(rect, x, y), want, `${x},${y}`);
});

test('the local zoom: limits, anchor, pan and clamp', () => {
  const v = new View();
  v.zoomAt(4, 100, 100, 0, 0);
  v.zoomAt(4, 100, 100, 0, 0);
  assert.equal(v.scale, 6, 'zooming in twice by 4 stops at 6');
  // the content under the point stays under it, relative to the picture's own origin
  const z = new View();
  const left = 107;
  const under = (cx) => (cx - left - z.tx) / z.scale;
  const before = under(500);
  z.zoomAt(2, 500, 300, left, 0);
  assert.ok(Math.abs(under(500) - before) < 1e-9);
  assert.equal(z.transform(), `translate(${z.tx}px, ${z.ty}px) scale(2)`);
  // pinching back to 1 resets the translation
  z.zoomAt(0.1, 10, 10, left, 0);
  assert.deepEqual([z.scale, z.tx, z.ty], [1, 0, 0]);
  // panning at scale 1 does nothing
  z.pan(30, 30);
  assert.deepEqual([z.tx, z.ty], [0, 0]);
  // a pan past the edge is clamped back
  z.zoomAt(2, 0, 0, 0, 0);
  z.pan(500, -5000);
  z.clamp(800, 600);
  assert.deepEqual([z.tx, z.ty], [0, -600]);
  assert.equal(z.transform(), 'translate(0px, -600px) scale(2)');
});

// A PNG's first 24 bytes (signature, IHDR length and type, width, height) and a little more.
function png(width, height, { type = 'IHDR', signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a] } = {}) {
  const b = Buffer.alloc(33);
  Buffer.from(signature).copy(b, 0);
  b.writeUInt32BE(13, 8);
  b.write(type, 12, 'latin1');
  b.writeUInt32BE(width, 16);
  b.writeUInt32BE(height, 20);
  return b.toString('base64');
}

test('pointer images: the size of a PNG as base64, and its look', () => {
  const rows = [
    [png(32, 32), { width: 32, height: 32 }],
    [png(1, 256), { width: 1, height: 256 }],
    [png(300, 10), null],
    [png(0, 10), null],
    [png(10, 257), null],
    [png(10, 10, { type: 'IDAT' }), null],
    [png(10, 10, { signature: [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0b] }), null],
    [png(16, 16).slice(0, 28), null], // too short for the size
    ['not base64!', null],
    [`${png(16, 16)}x`.replace(/=/g, ''), { width: 16, height: 16 }],
    [`${png(16, 16)}==A`, null],
    ['A'.repeat(524289), null],
    [42, null],
    [null, null],
  ];
  for (const [text, size] of rows) assert.deepEqual(pngSize(text), size, String(text).slice(0, 40));

  const image = { png: 'QUJD', hotX: 5, hotY: 40, width: 32, height: 32 };
  assert.deepEqual(cursorStyles(image, 1.5), [
    '-webkit-image-set(url("data:image/png;base64,QUJD") 0.667x) 8 47, auto',
    'image-set(url("data:image/png;base64,QUJD") 0.667x) 8 47, auto',
  ]);
  assert.equal(cursorStyles(image, 0)[1], 'image-set(url("data:image/png;base64,QUJD") 1x) 5 31, auto');
  assert.equal(cursorStyles(image, 0.5)[1], 'image-set(url("data:image/png;base64,QUJD") 2x) 3 16, auto');
  assert.deepEqual(cursorStyles({ png: '' }, 1), ['none']);
  assert.deepEqual(cursorStyles({}, 1), ['none']);
  assert.deepEqual([0, 1, 2, 3, 4, 5, -1].map(xButton), [1, 2, 3, 8, 9, 0, 0]);
  // a buttons mask: left 1, right 2, middle 4, back 8, forward 16; a pen's eraser (32) is no button
  const masks = [[0, []], [1, [1]], [2, [3]], [4, [2]], [8, [8]], [16, [9]], [3, [1, 3]], [31, [1, 3, 2, 8, 9]], [33, [1]]];
  for (const [mask, held] of masks) assert.deepEqual([...xButtons(mask)], held, `mask ${mask}`);
  for (const none of [undefined, -1, 1.5, '1']) assert.equal(xButtons(none), null);
});
