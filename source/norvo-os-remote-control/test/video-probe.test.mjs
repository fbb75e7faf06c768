// The codec probe with scripted WebCodecs and a scripted in-page decoder, the
// picture size, the view request's worked values, and the refresh measurement.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { probeCodecs, pictureSize, viewRequest, measureRefresh, PROBE_CONFIGS, timeDecode } from '../video/probe.js';
import { fakeScope } from './video-fakes.mjs';

const SAMPLE = Object.freeze({ width: 1920, height: 1080, data: 'AAEC\nAwQF\n' });
const samples = { av1: SAMPLE };

/**
 * A page whose WebCodecs answers `supports` ({codec name: {preference: true}})
 * and whose decoders take decodeMs per picture (a list: one per decode, repeated).
 */
function page({ supports = {}, decodeMs = [5], noPicture = -1, webCodecs = true, bitmaps = true } = {}) {
  const scope = fakeScope({ webCodecs, bitmaps });
  if (webCodecs) {
    for (const [name, prefs] of Object.entries(supports)) {
      const entry = PROBE_CONFIGS.find((e) => e.name === name);
      scope.VideoDecoder.supports[entry.codec] = prefs === 'throw' ? 'throw' : prefs;
    }
  }
  let decodes = 0;
  scope.onDecode = (dec) => {
    if (decodes++ !== noPicture) dec.emit();
    else dec.chunks = [];
  };
  scope.onFlush = () => scope.clock.advance(decodeMs[(decodes - 1) % decodeMs.length]);
  return scope;
}

const HW = { 'prefer-hardware': true, 'prefer-software': true, 'no-preference': true };
const SW = { 'prefer-software': true, 'no-preference': true };

/** A WebAssembly decoder interface on the page's clock: each decode gives its picture, each flush takes ms. */
function wasmApi(scope, ms) {
  const made = [];
  class WasmDecoder {
    state = 'unconfigured';
    constructor({ output }) {
      this.output = output;
      made.push(this);
    }
    configure() {
      this.state = 'configured';
    }
    decode(chunk) {
      this.output({ timestamp: chunk.timestamp, close() {} });
    }
    async flush() {
      scope.clock.advance(ms);
    }
    close() {
      this.state = 'closed';
    }
  }
  const Unit = class {
    constructor(init) {
      Object.assign(this, init);
    }
  };
  return { made, api: { VideoDecoder: WasmDecoder, EncodedVideoChunk: Unit, variant: 'simd' } };
}

const plain = (r) => ({
  codecs: r.codecs,
  hardware: [...r.hardware],
  backup: [...r.backup],
  inWasm: [...r.inWasm],
  wasmApi: r.wasmApi,
});

test('the probe names codecs hardware first, then in ladder order, JPEG last', async (t) => {
  const cases = [
    {
      name: 'hardware HEVC and an in-time software AV1',
      supports: { av1: SW, h265: HW, h264: SW, vp8: SW },
      want: { codecs: ['h265', 'av1', 'h264', 'vp8', 'jpeg'], hardware: ['h265'], backup: [], inWasm: [] },
    },
    {
      name: 'this Chromium: software AV1, H.264 and VP8, no HEVC',
      supports: { av1: SW, h264: SW, vp8: SW },
      want: { codecs: ['av1', 'h264', 'vp8', 'jpeg'], hardware: [], backup: [], inWasm: [] },
    },
    {
      name: 'HEVC in software only is never named (it has no sample)',
      supports: { h265: SW, vp8: SW },
      want: { codecs: ['vp8', 'jpeg'], hardware: [], backup: [], inWasm: [] },
    },
    {
      name: 'softwareToo names HEVC and AV1 in software, untimed',
      supports: { av1: SW, h265: SW },
      options: { softwareToo: true },
      decodeMs: [500],
      want: { codecs: ['av1', 'h265', 'jpeg'], hardware: [], backup: [], inWasm: [] },
    },
    {
      name: 'hardware AV1 whose software decoder is in time has a backup',
      supports: { av1: HW, h264: HW },
      want: { codecs: ['av1', 'h264', 'jpeg'], hardware: ['av1', 'h264'], backup: ['av1'], inWasm: [] },
    },
    {
      name: 'hardware AV1 with a slow software decoder has none',
      supports: { av1: HW },
      decodeMs: [40],
      want: { codecs: ['av1', 'jpeg'], hardware: ['av1'], backup: [], inWasm: [] },
    },
    {
      name: 'a refused capability query is a no; no createImageBitmap, no JPEG',
      supports: { av1: 'throw', vp8: SW },
      bitmaps: false,
      want: { codecs: ['vp8'], hardware: [], backup: [], inWasm: [] },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const scope = page(c);
      const r = await probeCodecs(scope, { samples, ...c.options });
      assert.deepEqual(plain(r), { ...c.want, wasmApi: null });
      assert.ok(scope.decoders.every((d) => d.state === 'closed'), 'every timing decoder is closed');
      assert.equal(scope.pictures.open, 0);
    });
  }
});

test('a software AV1 slower than the frame time is left out, and the WebAssembly decoder is not tried', async () => {
  const scope = page({ supports: { av1: SW, vp8: SW }, decodeMs: [20] });
  let loads = 0;
  const r = await probeCodecs(scope, { samples, wasm: async () => (loads++, wasmApi(scope, 1).api) });
  assert.deepEqual(r.codecs, ['vp8', 'jpeg']);
  assert.equal(loads, 0);
  assert.equal(r.decodeMs.av1, 20);
});

test('the timing is the middle of the three decodes after the first, scaled to the asked pixels', async () => {
  const scope = page({ supports: { av1: SW }, decodeMs: [100, 9, 3, 6] });
  const r = await probeCodecs(scope, { samples, frameMs: 1000 / 30, pixels: 3840 * 2160 });
  assert.equal(r.decodeMs.av1, 24); // 6 ms at 1080p is 24 at 4K
  assert.deepEqual(r.codecs, ['av1', 'jpeg']);
});

test('the WebAssembly AV1 decoder where WebCodecs has none', async (t) => {
  await t.test('a page without WebCodecs names AV1 through it when its timing fits', async () => {
    const scope = page({ webCodecs: false });
    const { api, made } = wasmApi(scope, 8);
    let loads = 0;
    const r = await probeCodecs(scope, { samples, wasm: async () => (loads++, api) });
    assert.deepEqual(plain(r), { codecs: ['av1', 'jpeg'], hardware: [], backup: [], inWasm: ['av1'], wasmApi: api });
    assert.equal(r.decodeMs['av1 wasm'], 8);
    assert.equal(loads, 1);
    assert.ok(made.every((d) => d.state === 'closed'));
  });
  await t.test('when the timing does not fit, wasmApi is null', async () => {
    const scope = page({ webCodecs: false });
    const { api } = wasmApi(scope, 30);
    const r = await probeCodecs(scope, { samples, wasm: async () => api });
    assert.deepEqual(plain(r), { codecs: ['jpeg'], hardware: [], backup: [], inWasm: [], wasmApi: null });
    assert.equal(r.decodeMs['av1 wasm'], 30);
  });
  await t.test('wasmOnly asks WebCodecs nothing for AV1 and names it untimed (timing still recorded)', async () => {
    const scope = page({ supports: { av1: HW, vp8: SW } });
    const { api } = wasmApi(scope, 30);
    const r = await probeCodecs(scope, { samples, wasmOnly: true, wasm: async () => api });
    assert.deepEqual(plain(r), { codecs: ['av1', 'vp8', 'jpeg'], hardware: [], backup: [], inWasm: ['av1'], wasmApi: api });
    assert.equal(r.decodeMs['av1 wasm'], 30);
  });
  await t.test('a loader that answers null, or throws, leaves it out', async () => {
    for (const wasm of [async () => null, async () => {
      throw new Error('no worker');
    }]) {
      const r = await probeCodecs(page({ webCodecs: false }), { samples, wasm });
      assert.deepEqual(plain(r), { codecs: ['jpeg'], hardware: [], backup: [], inWasm: [], wasmApi: null });
    }
  });
  await t.test('no WebCodecs, no loader, no bitmaps: an empty list', async () => {
    const r = await probeCodecs(page({ webCodecs: false, bitmaps: false }), { samples });
    assert.deepEqual(r.codecs, []);
  });
});

test('a failing timing is infinite and its decoder is closed', async (t) => {
  const entry = PROBE_CONFIGS[0];
  const cases = [
    ['a decode that gives no picture', { noPicture: 2 }],
    ['a decoder that takes over 2 s', { decodeMs: [2500] }],
    ['a sample that is missing', { sample: null }],
  ];
  for (const [name, c] of cases) {
    await t.test(name, async () => {
      const scope = page({ supports: { av1: SW }, ...c });
      const ms = await timeDecode(scope, scope, entry, c.sample === null ? null : SAMPLE);
      assert.equal(ms, Infinity);
      assert.ok(scope.decoders.every((d) => d.state === 'closed'));
      assert.equal(scope.clock.pending, 0, 'the timer is cleared');
    });
  }
  await t.test('a picture that comes after the time-out is closed by its own callback', async () => {
    const scope = page({ supports: { av1: SW } });
    scope.onDecode = () => {};
    scope.onFlush = () => new Promise(() => {}); // never settles
    const timing = timeDecode(scope, scope, entry, SAMPLE);
    await new Promise((r) => setImmediate(r));
    scope.clock.advance(2000);
    assert.equal(await timing, Infinity);
    const dec = scope.decoders[0];
    assert.equal(dec.state, 'closed');
    let closed = 0;
    dec.output({ close: () => closed++ });
    assert.equal(closed, 1);
  });
});

test('pictureSize', () => {
  const cases = [
    [{ resolution: '1001x777' }, [1000, 776]],
    [{ screenWidth: 1366, screenHeight: 768, pixelRatio: 1.25 }, [1920, 1080]],
    [{ screenWidth: 3840, screenHeight: 2160, pixelRatio: 2.5 }, [7680, 4320]],
    [{ screenWidth: 390, screenHeight: 844, pixelRatio: 3 }, [2532, 1170]],
    [{ screenWidth: 2560, screenHeight: 1440 }, [2560, 1440]],
    [{ resolution: '0x0' }, [320, 240]],
    [{ resolution: '100x99999' }, [320, 4320]],
    [{ resolution: 'big' }, [1920, 1080]],
    [{ screenWidth: NaN, screenHeight: undefined }, [1920, 1080]],
    [{}, [1920, 1080]],
  ];
  for (const [input, want] of cases) assert.deepEqual(pictureSize(input), want, JSON.stringify(input));
});

test('viewRequest: worked values and every member', () => {
  const cases = [
    [{}, { fps: 60, kbps: 8000, maxWidth: 1920, maxHeight: 1080 }],
    [{ refreshHz: 144 }, { fps: 144, kbps: 13527 }],
    [{ screenWidth: 2560, screenHeight: 1440 }, { fps: 60, kbps: 14222 }],
    [{ screenWidth: 390, screenHeight: 844, pixelRatio: 3 }, { maxWidth: 2532, maxHeight: 1170, kbps: 11429 }],
    [{ frameRate: '240' }, { fps: 240, kbps: 18379 }],
    [{ quality: 'low', resolution: '640x480' }, { fps: 15, kbps: 500, maxWidth: 640, maxHeight: 480 }],
    [{ quality: 'medium', refreshHz: 144 }, { fps: 60, kbps: 4000 }],
    [{ refreshHz: 0 }, { fps: 60 }],
    [{ refreshHz: 20 }, { fps: 30 }],
    [{ refreshHz: 59.94 }, { fps: 60 }],
    [{ refreshHz: 300 }, { fps: 240 }],
    [{ frameRate: '30', refreshHz: 144 }, { fps: 30 }],
    [{ frameRate: 'x', refreshHz: 75 }, { fps: 75 }],
    [{ quality: 'nonsense' }, { fps: 60, kbps: 8000 }],
  ];
  for (const [input, want] of cases) {
    const v = viewRequest(input);
    for (const [k, value] of Object.entries(want)) assert.equal(v[k], value, `${JSON.stringify(input)}: ${k}`);
  }
  const v = viewRequest({ codecs: ['av1', 'jpeg'], frameRate: '120', resolution: '1280x720', prefer: 'quality' });
  assert.deepEqual(v, {
    t: 'view',
    codecs: ['av1', 'jpeg'],
    kbps: Math.round(8000 * ((1280 * 720) / (1920 * 1080)) * 2 ** 0.6),
    fps: 120,
    maxWidth: 1280,
    maxHeight: 720,
    limits: { fps: '120', size: '1280x720' },
    prefer: 'quality',
    cursor: true,
    fec: true,
  });
});

test('measureRefresh', async (t) => {
  await t.test('answers from the upper middle of 30 sorted gaps', async () => {
    const scope = fakeScope();
    const m = measureRefresh({ scope });
    // 16 gaps of 8.33 ms and 14 of 16.67 ms: index 15 is the 16th smallest
    let t0 = 0;
    for (let i = 0; i <= 30; i++) {
      scope.vsync(t0);
      t0 += i < 16 ? 1000 / 120 : 1000 / 60;
    }
    assert.equal(await m, 120);
    assert.equal(scope.clock.pending, 0, 'its timer is cleared');
    assert.equal(scope.frameCallbacks.length, 0);
  });
  await t.test('a page without frame callbacks answers null after 2 s', async () => {
    const scope = fakeScope();
    let answer;
    measureRefresh({ scope }).then((v) => (answer = v));
    scope.clock.advance(1999);
    await Promise.resolve();
    assert.equal(answer, undefined);
    scope.clock.advance(1);
    await Promise.resolve();
    assert.equal(answer, null);
  });
});

test('the recorded sample and the in-page decoder load lazily, and their absence is no failure', async () => {
  const { softwareSamples, wasmAv1Loader } = await import('../video/probe.js');
  const table = await softwareSamples();
  assert.equal(typeof table, 'object');
  if (table.av1) assert.deepEqual([table.av1.width, table.av1.height], [1920, 1080]);
  const api = await wasmAv1Loader({ worker: '', simd: '', baseline: '' }, { Worker: undefined })();
  assert.equal(api, null, 'no workers here: no in-page decoder');
});
