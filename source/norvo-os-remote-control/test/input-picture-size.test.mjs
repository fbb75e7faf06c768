// The pointer's image is scaled by the picture's own size as the video sink
// hands it over, not by the canvas's backing store (larger when upscaling).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { InputController } from '../input.js';
import { loadTestCore, Element, Sink, FakeConnection, fakeClock, fakeScope } from './input-dom.mjs';

const core = await loadTestCore();

// a 24-byte PNG head of a size × size image, as base64
const squarePng = (size) => {
  const b = Buffer.alloc(24);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]).copy(b);
  b.write('IHDR', 12, 'latin1');
  b.writeUInt32BE(size, 16);
  b.writeUInt32BE(size, 20);
  return b.toString('base64');
};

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
    input.destroy?.();
  }
});
