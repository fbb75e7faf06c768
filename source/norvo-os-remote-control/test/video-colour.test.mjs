// The AV1 stream's own colour description, read from its sequence header, and the sink's mend of
// a platform decoder that labels its pictures otherwise: each such picture is drawn again from its
// samples with the stream's colours, in order, and closed once; a picture labelled right goes on
// as it came.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { av1Colour, mendedColour } from '../video/colour.js';
import { AV1_KEY_FRAME } from '../av1-sample.js';
import { VideoSink } from '../video.js';
import { fakeScope, fakeCanvas, FakePicture, settle } from './video-fakes.mjs';

const hex = (text) => Uint8Array.from(text.split(' '), (h) => parseInt(h, 16));
// A key unit of Chromium's AV1 encoder, cut after its sequence header: a temporal delimiter, the
// sequence header (BT.709, sRGB transfer, full range), an empty frame OBU.
const CHROMIUM_KEY = hex('12 00 0a 0d 00 00 00 04 3c ff bc 01 a2 02 1a 03 08 32 00');
const FULL_709 = Object.freeze({ matrix: 'bt709', primaries: 'bt709', transfer: 'iec61966-2-1', fullRange: true });
// What WebKitGTK's decoder labels every AV1 picture with, whatever the stream said.
const GST_DEFAULT = Object.freeze({ matrix: 'smpte170m', primaries: 'smpte170m', transfer: 'smpte170m', fullRange: false });

test('the colour description of an AV1 unit', () => {
  const sample = Buffer.from(AV1_KEY_FRAME.data, 'base64');
  const cases = [
    ['Chromium key unit', CHROMIUM_KEY, FULL_709],
    ['the recorded sample: no description, limited range', sample, { matrix: null, primaries: null, transfer: null, fullRange: false }],
    ['a temporal delimiter only', hex('12 00'), null],
    ['a header cut short', CHROMIUM_KEY.subarray(0, 9), null],
    ['a size past the end', hex('12 00 0a 7f 00 00'), null],
    ['nothing', new Uint8Array(0), null],
  ];
  for (const [name, bytes, want] of cases) assert.deepEqual(av1Colour(bytes), want, name);
});

test('a picture needs mending when its range or matrix disagrees with the stream', () => {
  const limited = { matrix: null, primaries: null, transfer: null, fullRange: false };
  const cases = [
    ['full range labelled limited', GST_DEFAULT, FULL_709, FULL_709],
    ['labelled as the stream says', FULL_709, FULL_709, null],
    ['another matrix only', { ...FULL_709, matrix: 'bt470bg' }, FULL_709, FULL_709],
    ['the stream names no matrix: the range alone counts', GST_DEFAULT, limited, null],
    ['no matrix named, full range', GST_DEFAULT, { ...limited, fullRange: true }, { ...GST_DEFAULT, fullRange: true }],
    ['no description known', GST_DEFAULT, null, null],
    ['a picture without a colour space', null, FULL_709, null],
  ];
  for (const [name, own, colour, want] of cases) assert.deepEqual(mendedColour({ colorSpace: own }, colour), want, name);
});

// Pictures with samples to copy, and a VideoFrame that also takes a buffer with its colour space.
function colourScope() {
  const scope = fakeScope();
  const Cropping = scope.VideoFrame;
  scope.rebuilt = [];
  scope.VideoFrame = class {
    constructor(source, init) {
      if (!(source instanceof Uint8Array)) return new Cropping(source, init);
      const p = new FakePicture(scope.pictures, { timestamp: init.timestamp, codedWidth: init.codedWidth, codedHeight: init.codedHeight });
      p.colorSpace = init.colorSpace;
      p.format = init.format;
      scope.rebuilt.push(p);
      return p;
    }
  };
  const picture = (timestamp, colorSpace) => {
    const p = new FakePicture(scope.pictures, { timestamp, codedWidth: 1280, codedHeight: 720 });
    Object.assign(p, {
      colorSpace,
      format: 'I420',
      allocationSize: () => 1280 * 720 * 1.5,
      copyTo: async () => {
        if (!p.isOpen) throw new Error('copy of a closed picture');
        return [{ offset: 0, stride: 1280 }];
      },
    });
    return p;
  };
  return { scope, picture };
}

test('the sink draws mislabelled AV1 pictures again with the stream colours, in order, each closed once', async (t) => {
  const STREAM = { codec: 'av1', width: 1280, height: 720, fps: 60, hardware: true, backup: false, wasm: null };
  const make = () => {
    const { scope, picture } = colourScope();
    const canvas = fakeCanvas();
    const sink = new VideoSink({ canvas, core: null, scope });
    sink.start(STREAM);
    sink.push({ key: true, timestampUs: 1000, data: CHROMIUM_KEY });
    sink.push({ key: false, timestampUs: 2000, data: hex('12 00 32 00') });
    return { scope, picture, canvas, sink, decoder: scope.decoders.at(-1) };
  };

  await t.test('labelled limited: drawn from a copy as full-range BT.709; the next waits its turn', async () => {
    const r = make();
    const first = r.picture(1000, GST_DEFAULT);
    const second = r.picture(2000, FULL_709);
    r.decoder.output(first);
    r.decoder.output(second);
    // the copy is asynchronous: nothing is drawn before it, and the second does not pass the first
    assert.equal(r.canvas.draws.length, 0);
    await settle(10);
    r.scope.vsync();
    r.scope.frameAt(r.scope.clock.now + 17);
    assert.deepEqual(r.canvas.draws.map((d) => d.timestamp), [1000, 2000]);
    assert.deepEqual(r.scope.rebuilt.map((p) => [p.timestamp, p.colorSpace]), [[1000, FULL_709]]);
    assert.equal(first.isOpen, false, 'the mislabelled picture is closed');
    r.sink.stop();
    r.scope.vsync();
    assert.equal(r.scope.pictures.open, 0);
  });

  await t.test('a picture labelled as the stream says goes on at once', () => {
    const r = make();
    r.decoder.output(r.picture(1000, FULL_709));
    r.scope.vsync();
    assert.equal(r.canvas.draws.length, 1);
    r.sink.stop();
    assert.equal(r.scope.pictures.open, 0);
  });

  await t.test('a stop while a copy is under way closes its picture unseen', async () => {
    const r = make();
    r.decoder.output(r.picture(1000, GST_DEFAULT));
    r.sink.stop();
    await settle(10);
    r.scope.vsync();
    assert.equal(r.canvas.draws.length, 0);
    assert.equal(r.scope.pictures.open, 0);
  });
});
