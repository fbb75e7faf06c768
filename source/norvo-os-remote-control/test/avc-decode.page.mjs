// Runs inside Chromium: each access unit of a stream through the wire core's
// AVC converter, then into a VideoDecoder configured from what the converter
// answers. Every unit must come out as one frame of its stream's size.
import { assert } from '../../../testbed/page-assert.mjs';
import { loadCore } from '../core/core.js';

const FRAME_US = 100_000;

const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms))]);

async function decodeStream({ file, units }) {
  const res = await fetch(`/h264/${file}`);
  assert.ok(res.ok, `fetching ${file}`);
  const bytes = new Uint8Array(await res.arrayBuffer());
  const core = await loadCore(new URL('../core/corvane.wasm', import.meta.url));
  const avc = core.avc();

  const frames = new Map();
  let failure = null;
  const decoder = new VideoDecoder({
    output(frame) {
      try {
        frames.set(frame.timestamp, {
          display: [frame.displayWidth, frame.displayHeight],
          visible: [frame.visibleRect.width, frame.visibleRect.height],
        });
      } finally {
        frame.close();
      }
    },
    error(e) {
      failure = e;
    },
  });
  const flush = async (what) => {
    try {
      await within(decoder.flush(), 5000, what);
    } catch (e) {
      throw new Error(`decoding failed at ${what}: ${failure?.message ?? e.message}`);
    }
  };

  try {
    for (const [i, u] of units.entries()) {
      const { key, config, data } = avc.convert(bytes.subarray(u.at, u.at + u.length));
      assert.equal(key, u.key, `unit ${i}: key`);
      assert.equal(config?.codec ?? null, u.codec, `unit ${i}: codec`);
      if (config) {
        // frames of the old configuration come out before the new one takes over
        if (decoder.state === 'configured') await flush(`unit ${i}`);
        const wanted = { codec: config.codec, description: config.description, optimizeForLatency: true };
        const { supported } = await VideoDecoder.isConfigSupported(wanted);
        assert.ok(supported, `${config.codec} with its record is supported`);
        decoder.configure(wanted);
      }
      assert.ok(!failure, `before unit ${i}: ${failure?.message}`);
      decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: i * FRAME_US, duration: FRAME_US, data }));
    }
    await flush('the end');
  } finally {
    if (decoder.state !== 'closed') decoder.close();
    avc.free();
  }

  // Reordered frames come out in display order, each with its own unit's timestamp.
  assert.deepEqual([...frames.keys()].sort((a, b) => a - b), units.map((_, i) => i * FRAME_US), 'one frame per unit');
  for (const [i, u] of units.entries()) {
    const f = frames.get(i * FRAME_US);
    assert.deepEqual(f, { display: [u.width, u.height], visible: [u.width, u.height] }, `unit ${i}: frame size`);
  }
}

export const baselineCroppedToItsSize = ({ args }) => decodeStream(args.cases.baseline);
export const highWithReorderedFrames = ({ args }) => decodeStream(args.cases.high);
export const newParameterSetsReconfigure = ({ args }) => decodeStream(args.cases.switch);
