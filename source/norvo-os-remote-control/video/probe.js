// Which codecs this device names to the computer, and the view request that
// asks it for a stream: the codec ladder, the software timing of a recorded
// key frame, the picture size, the quality tiers and the refresh measurement.
import { clamp } from '../shared/helpers.js';

/** The codec ladder in its order of preference; the sink configures AV1 and HEVC with these strings too. */
export const PROBE_CONFIGS = Object.freeze(
  [
    ['av1', 'av01.0.13M.08'],
    ['h265', 'hvc1.1.6.L153.B0'],
    ['h264', 'avc1.42E01F'],
    ['vp8', 'vp8'],
  ].map(([name, codec]) => Object.freeze({ name, codec, optimizeForLatency: true })),
);

/** Codecs named only where they decode in time. */
export const IN_TIME_ONLY = Object.freeze(['av1', 'h265']);
/** Codecs the in-page WebAssembly decoder takes. */
export const WASM_CODECS = Object.freeze(['av1']);
/** The longest one decoder timing may take, ms. */
export const PROBE_TIMEOUT_MS = 2000;
// The recorded key frame's pixels (1920 × 1080): a timing is scaled from it to the picture asked for.
const SAMPLE_PIXELS = 1920 * 1080;

/** [Pure] The ladder's entry of a codec name, or undefined. */
export const ladderEntry = (name) => PROBE_CONFIGS.find((e) => e.name === name);

/**
 * [Read] The recorded key frame per codec that a software decoder is timed with. Only
 * AV1 has one; its module is loaded on the first timing, not with the page.
 */
export async function softwareSamples() {
  try {
    const { AV1_KEY_FRAME } = await import('../av1-sample.js');
    return AV1_KEY_FRAME ? { av1: AV1_KEY_FRAME } : {};
  } catch {
    return {};
  }
}

/** [Pure] A loader of the in-page AV1 decoder for the probe's `wasm` option; its module is fetched only when called. */
export function wasmAv1Loader(sri, scope = globalThis) {
  return async () => {
    try {
      const { wasmAv1 } = await import('../av1.js');
      return (await wasmAv1(scope, { sri })) ?? null;
    } catch {
      return null;
    }
  };
}

/** [Pure] The bytes of base64 text (line breaks skipped). */
function base64Bytes(scope, text) {
  const binary = (scope.atob ?? globalThis.atob)(String(text).replace(/\s+/g, ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** [Read] Whether the decoder interface says it supports the configuration; a throw or a rejection is no. */
async function supported(api, config) {
  try {
    return (await api.VideoDecoder.isConfigSupported(config))?.supported === true;
  } catch {
    return false;
  }
}

/** [Pure] The middle of the numbers (the upper of the two middle ones for an even count). */
const middle = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/**
 * [Read] The time in ms to decode the sample through a decoder interface ({VideoDecoder,
 * EncodedVideoChunk}), scaled to `pixels`; infinite on any failure or after
 * PROBE_TIMEOUT_MS.
 */
export async function timeDecode(scope, api, entry, sample, { hardwareAcceleration = 'no-preference', pixels = SAMPLE_PIXELS } = {}) {
  if (typeof scope.setTimeout !== 'function' || !sample) return Infinity;
  const now = () => scope.performance.now();
  let decoder = null;
  let timer;
  const run = async () => {
    const data = base64Bytes(scope, sample.data);
    let pictures = 0;
    decoder = new api.VideoDecoder({
      output: (picture) => {
        pictures++;
        picture.close();
      },
      error: () => {},
    });
    decoder.configure({
      codec: entry.codec,
      optimizeForLatency: true,
      hardwareAcceleration,
      codedWidth: sample.width,
      codedHeight: sample.height,
    });
    const kept = [];
    for (let i = 0; i < 4; i++) {
      const start = now();
      decoder.decode(new api.EncodedVideoChunk({ type: 'key', timestamp: i, data }));
      await decoder.flush();
      if (pictures !== i + 1) return Infinity;
      // the first decode only starts the decoder
      if (i > 0) kept.push(now() - start);
    }
    return (middle(kept) * pixels) / (sample.width * sample.height || SAMPLE_PIXELS);
  };
  try {
    const timeout = new Promise((resolve) => {
      timer = scope.setTimeout(() => resolve(Infinity), PROBE_TIMEOUT_MS);
    });
    return await Promise.race([run().catch(() => Infinity), timeout]);
  } catch {
    return Infinity;
  } finally {
    scope.clearTimeout?.(timer);
    try {
      if (decoder && decoder.state !== 'closed') decoder.close();
    } catch {
      // a decoder that will not close is dropped all the same
    }
  }
}

/**
 * [Read] The codecs this device names, in its order of preference. Never throws.
 * options: frameMs, pixels, wasm (a loader of the in-page AV1 decoder),
 * softwareToo, wasmOnly, samples (a promise or table of recorded key frames).
 */
export async function probeCodecs(scope = globalThis, options = {}) {
  const { frameMs = 1000 / 60, pixels = SAMPLE_PIXELS, wasm = null, softwareToo = false, wasmOnly = false } = options;
  const result = { codecs: [], hardware: new Set(), backup: new Set(), inWasm: new Set(), wasmApi: null, decodeMs: {} };
  const webCodecs = typeof scope.VideoDecoder === 'function' && typeof scope.EncodedVideoChunk === 'function';
  let samples = null;
  const sampleOf = async (name) => {
    samples ??= (await Promise.resolve(options.samples ?? softwareSamples()).catch(() => ({}))) ?? {};
    return samples[name] ?? null;
  };
  let loaded = false;
  let api = null;
  const loadWasm = async () => {
    if (!loaded) {
      loaded = true;
      try {
        api = (await wasm()) ?? null;
      } catch {
        api = null;
      }
    }
    return api;
  };
  const found = [];

  for (const entry of PROBE_CONFIGS) {
    const { name } = entry;
    const timed = IN_TIME_ONLY.includes(name) && !softwareToo;
    const asked = webCodecs && !(wasmOnly && WASM_CODECS.includes(name));
    const decodes = (hardwareAcceleration) => asked && supported(scope, { codec: entry.codec, optimizeForLatency: true, hardwareAcceleration });
    const inTime = async (hardwareAcceleration) => {
      if (!timed) return true;
      const sample = await sampleOf(name);
      if (!sample) return false;
      const ms = await timeDecode(scope, scope, entry, sample, { hardwareAcceleration, pixels });
      result.decodeMs[name] = ms;
      return ms <= frameMs;
    };

    let way = null;
    if (await decodes('prefer-hardware')) {
      way = 'hardware';
      if (IN_TIME_ONLY.includes(name) && (await decodes('prefer-software')) && (await inTime('prefer-software'))) result.backup.add(name);
    } else if (await decodes('no-preference')) {
      // WebCodecs has a decoder: never the WebAssembly one, however slow
      if (await inTime('no-preference')) way = 'software';
    } else if (WASM_CODECS.includes(name) && typeof wasm === 'function') {
      const wasmApi = await loadWasm();
      if (wasmApi) {
        const ms = await timeDecode(scope, wasmApi, entry, await sampleOf(name), { pixels });
        result.decodeMs[`${name} wasm`] = ms;
        if (wasmOnly || ms <= frameMs) way = 'wasm';
      }
    }
    if (!way) continue;
    found.push(name);
    if (way === 'hardware') result.hardware.add(name);
    if (way === 'wasm') result.inWasm.add(name);
  }

  result.codecs = [...found.filter((c) => result.hardware.has(c)), ...found.filter((c) => !result.hardware.has(c))];
  if (typeof scope.createImageBitmap === 'function') result.codecs.push('jpeg');
  if (result.inWasm.size > 0) result.wasmApi = api;
  return result;
}

/** Bit rate of a 1920×1080 picture at the base frame rate, and the highest frame rate, per quality tier. */
export const TIERS = Object.freeze({
  low: Object.freeze({ kbps: 2000, base: 15, cap: 15 }),
  medium: Object.freeze({ kbps: 4000, base: 60, cap: 60 }),
  high: Object.freeze({ kbps: 8000, base: 60, cap: 240 }),
});

const side = (v, lo, hi) => {
  const r = Math.round(Number(v));
  const n = clamp(r > 0 ? r : lo, lo, hi);
  return n % 2 ? n - 1 : n;
};

/** [Pure] The picture size asked of the computer: [width, height]. */
export function pictureSize({ screenWidth = 1920, screenHeight = 1080, pixelRatio = 1, resolution = 'auto' } = {}) {
  const picked = /^(\d+)x(\d+)$/.exec(String(resolution));
  let w;
  let h;
  if (picked) {
    w = Number(picked[1]);
    h = Number(picked[2]);
  } else {
    const a = Number(screenWidth) * Number(pixelRatio);
    const b = Number(screenHeight) * Number(pixelRatio);
    // the longer side goes across: a phone held upright still gets the wide picture whole
    w = Math.max(1920, Math.max(a, b) || 0);
    h = Math.max(1080, Math.min(a, b) || 0);
  }
  return [side(w, 320, 7680), side(h, 240, 4320)];
}

/** [Pure] The `view` control message for the settings and this display. */
export function viewRequest({
  codecs = [],
  quality = 'auto',
  screenWidth = 1920,
  screenHeight = 1080,
  pixelRatio = 1,
  refreshHz = 60,
  frameRate = 'auto',
  resolution = 'auto',
  prefer = 'auto',
} = {}) {
  const hz = clamp(Math.round(Number(refreshHz)) || 60, 30, 240);
  const limit = frameRate === 'auto' ? hz : clamp(Math.round(Number(frameRate)) || hz, 1, 240);
  const tier = TIERS[quality] ?? TIERS.high;
  const fps = Math.min(limit, tier.cap);
  const [maxWidth, maxHeight] = pictureSize({ screenWidth, screenHeight, pixelRatio, resolution });
  // twice the frame rate costs about one and a half times the bits
  const kbps = Math.max(500, Math.round(((tier.kbps * maxWidth * maxHeight) / SAMPLE_PIXELS) * (fps / tier.base) ** 0.6));
  return {
    t: 'view',
    codecs: [...codecs],
    kbps,
    fps,
    maxWidth,
    maxHeight,
    limits: { fps: frameRate, size: resolution },
    prefer,
    cursor: true,
    fec: true,
  };
}

/** [Read] The display's refresh rate in Hz from `frames` frame gaps, or null when the callbacks do not come in time. */
export function measureRefresh({ frames = 30, timeoutMs = 2000, scope = globalThis } = {}) {
  return new Promise((resolve) => {
    const times = [];
    let done = false;
    const timer = scope.setTimeout(() => {
      done = true;
      resolve(null);
    }, timeoutMs);
    const tick = (t) => {
      if (done) return;
      times.push(t);
      if (times.length <= frames) {
        scope.requestAnimationFrame(tick);
        return;
      }
      done = true;
      scope.clearTimeout(timer);
      const gaps = times
        .slice(1)
        .map((x, i) => x - times[i])
        .sort((a, b) => a - b);
      const gap = gaps[Math.floor(gaps.length / 2)];
      resolve(gap > 0 ? Math.round(1000 / gap) : null);
    };
    scope.requestAnimationFrame(tick);
  });
}
