// A page for the picture's node tests: a clock that moves only when told, frame
// callbacks run on demand, scripted decoders of the WebCodecs shape, pictures
// that count themselves open and closed, a JPEG decoder that answers when told,
// and a canvas that records its sizes, events and draws.
import { FakeClock } from './fakes.mjs';

/** Every picture made through one scope; open counts those not closed yet. A second close throws. */
export class Pictures {
  made = 0;
  closed = 0;
  get open() {
    return this.made - this.closed;
  }
}

export class FakePicture {
  #pictures;
  closedAt = null;
  constructor(pictures, { timestamp = 0, codedWidth = 0, codedHeight = 0, visibleRect = null, displayWidth, displayHeight, bitmap = false }) {
    this.#pictures = pictures;
    pictures.made++;
    this.timestamp = timestamp;
    if (bitmap) {
      this.width = codedWidth;
      this.height = codedHeight;
    } else {
      this.codedWidth = codedWidth;
      this.codedHeight = codedHeight;
      this.visibleRect = visibleRect ?? { x: 0, y: 0, width: codedWidth, height: codedHeight };
      this.displayWidth = displayWidth ?? this.visibleRect.width;
      this.displayHeight = displayHeight ?? this.visibleRect.height;
    }
  }
  get isOpen() {
    return this.closedAt === null;
  }
  close() {
    if (this.closedAt !== null) throw new Error(`picture ${this.timestamp} closed twice`);
    this.closedAt = true;
    this.#pictures.closed++;
  }
}

/**
 * A decoder of the WebCodecs shape that decodes only when the test says:
 * emit(n) gives pictures for the oldest n units taken (all by default), fail()
 * errs and closes it. Every one made is in scope.decoders.
 */
function decoderClass(scope) {
  return class ScriptedDecoder {
    static supports = {}; // codec -> {preference: true}
    static isConfigSupported(config) {
      const s = ScriptedDecoder.supports[config.codec];
      if (s === 'throw') return Promise.reject(new Error('refused'));
      return Promise.resolve({ supported: Boolean(s?.[config.hardwareAcceleration ?? 'no-preference']), config });
    }
    state = 'unconfigured';
    configs = [];
    chunks = []; // decoded, not yet given out
    taken = []; // every chunk taken, in order
    resets = 0;
    refuse = false; // decode() throws
    size = null; // [w, h] coded size of the pictures; else the configured size
    constructor({ output, error }) {
      this.output = output;
      this.error = error;
      scope.decoders.push(this);
    }
    configure(config) {
      if (this.state === 'closed') throw new Error('InvalidStateError: closed');
      this.configs.push(config);
      this.state = 'configured';
    }
    decode(chunk) {
      if (this.state !== 'configured' || this.refuse) throw new Error('InvalidStateError: not configured');
      this.chunks.push(chunk);
      this.taken.push(chunk);
      scope.onDecode?.(this, chunk);
    }
    async flush() {
      if (this.state !== 'configured') throw new Error('InvalidStateError');
      await scope.onFlush?.(this);
    }
    reset() {
      if (this.state === 'closed') throw new Error('InvalidStateError: closed');
      this.resets++;
      this.chunks = [];
      this.state = 'unconfigured';
    }
    close() {
      if (this.state === 'closed') throw new Error('InvalidStateError: closed');
      this.state = 'closed';
      this.chunks = [];
    }
    emit(n = this.chunks.length, shape = {}) {
      const config = this.configs.at(-1) ?? {};
      for (const chunk of this.chunks.splice(0, n)) {
        const [w, h] = this.size ?? [config.codedWidth ?? 1920, config.codedHeight ?? 1080];
        this.output(new FakePicture(scope.pictures, { timestamp: chunk.timestamp, codedWidth: w, codedHeight: h, ...shape }));
      }
    }
    fail() {
      this.state = 'closed';
      this.error(new Error('EncodingError'));
    }
  };
}

class FakeEvent {
  constructor(type) {
    this.type = type;
  }
}

export function fakeCanvas() {
  const canvas = {
    width: 1280,
    height: 800,
    sizes: [],
    events: [],
    draws: [],
    dispatchEvent(e) {
      this.events.push([e.type, this.pictureWidth, this.pictureHeight]);
    },
    getContext(kind, options) {
      canvas.contextOptions = { kind, ...options };
      return {
        drawImage(picture, x, y, w, h) {
          if (!picture.isOpen) throw new Error('drawing a closed picture');
          canvas.draws.push({ timestamp: picture.timestamp, w, h, quality: this.imageSmoothingQuality });
        },
      };
    },
  };
  return new Proxy(canvas, {
    set(target, key, value) {
      if (key === 'width' || key === 'height') target.sizes.push([key, value]);
      target[key] = value;
      return true;
    },
  });
}

/**
 * The page: performance.now and timers on one fake clock; requestAnimationFrame
 * queued until vsync(t) runs them; VideoDecoder, EncodedVideoChunk, VideoFrame
 * (a cropping copy), createImageBitmap (answers with jpegs.resolve / reject).
 */
export function fakeScope({ webCodecs = true, bitmaps = true } = {}) {
  const clock = new FakeClock();
  const scope = {
    clock,
    pictures: new Pictures(),
    decoders: [],
    frameCallbacks: [],
    jpegs: [],
    performance: { now: () => clock.now },
    ...clock.timers(),
    Event: FakeEvent,
    Blob: class {
      constructor(parts, { type }) {
        this.parts = parts;
        this.type = type;
      }
    },
    atob: (s) => Buffer.from(s, 'base64').toString('latin1'),
    requestAnimationFrame(fn) {
      scope.frameCallbacks.push(fn);
      return scope.frameCallbacks.length;
    },
    /** Runs the frame callbacks asked so far at time t (default: now). */
    vsync(t = clock.now) {
      for (const fn of scope.frameCallbacks.splice(0)) fn(t);
    },
    /** Advances the clock to t and runs a frame callback there. */
    frameAt(t) {
      clock.advance(t - clock.now);
      scope.vsync(t);
    },
  };
  if (webCodecs) {
    scope.VideoDecoder = decoderClass(scope);
    scope.EncodedVideoChunk = class {
      constructor({ type, timestamp, data }) {
        Object.assign(this, { type, timestamp, data });
      }
    };
    scope.VideoFrame = class {
      constructor(source, { visibleRect }) {
        if (!source.isOpen) throw new Error('a frame of a closed frame');
        return new FakePicture(scope.pictures, {
          timestamp: source.timestamp,
          codedWidth: source.codedWidth,
          codedHeight: source.codedHeight,
          visibleRect: { ...visibleRect },
        });
      }
    };
  }
  if (bitmaps) {
    scope.createImageBitmap = (blob) =>
      new Promise((resolve, reject) => {
        scope.jpegs.push({
          blob,
          resolve: (w = 1280, h = 720) => resolve(new FakePicture(scope.pictures, { codedWidth: w, codedHeight: h, bitmap: true })),
          reject: () => reject(new Error('InvalidStateError: not an image')),
        });
      });
  }
  return scope;
}

/** A core whose AVC converter reads a first byte of 0xCC as new parameter sets; frees are counted. */
export function fakeAvcCore() {
  const core = {
    made: 0,
    freed: 0,
    avc() {
      core.made++;
      return {
        convert: (data) => ({
          key: false,
          config: data[0] === 0xcc ? { codec: 'avc1.640028', description: new Uint8Array([1, 2, 3]) } : null,
          data: data.subarray(data[0] === 0xcc ? 1 : 0),
        }),
        free: () => core.freed++,
      };
    },
  };
  return core;
}

/** Lets promise callbacks run. */
export const settle = async (n = 5) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};

/**
 * A JPEG's bytes as far as its frame header: SOI, an APP0 segment, a DQT stub, SOF0
 * naming width × height, then the scan marker and EOI. `marker` picks another SOFn.
 */
export function jpegBytes(width, height, { marker = 0xc0, fill = false } = {}) {
  const app0 = [0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0];
  const dqt = [0xff, 0xdb, 0, 4, 0, 0];
  const sof = [0xff, marker, 0, 11, 8, height >> 8, height & 0xff, width >> 8, width & 0xff, 1, 1, 0x11, 0];
  return Uint8Array.from([0xff, 0xd8, ...app0, ...(fill ? [0xff, 0xff] : []), ...dqt, ...sof, 0xff, 0xda, 0, 2, 0xff, 0xd9]);
}
