// The test computer's picture and sound: its desktop encoded with WebCodecs
// (AV1, H.264 as Annex B, VP8) or as JPEG pictures, and a tone encoded as Opus.
const CODEC_STRINGS = Object.freeze({
  av1: ['av01.0.08M.08', 'av01.0.05M.08', 'av01.0.04M.08'],
  h264: ['avc1.42E034', 'avc1.42E032', 'avc1.42E028', 'avc1.42E01F'],
  vp8: ['vp8'],
});
export const VIDEO_CODECS = Object.freeze(['av1', 'h264', 'vp8', 'jpeg']);

/** Microseconds on the computer's clock, the clock of capture times. */
export const nowUs = () => Math.round(performance.now() * 1000);

const even = (n) => Math.max(2, Math.floor(n / 2) * 2);

/** The stream size for a desktop within the asked limits: the desktop's own when smaller, aspect kept. */
export function streamSize(desktopW, desktopH, maxWidth, maxHeight) {
  const mw = Number.isFinite(maxWidth) && maxWidth > 0 ? maxWidth : desktopW;
  const mh = Number.isFinite(maxHeight) && maxHeight > 0 ? maxHeight : desktopH;
  const scale = Math.min(1, mw / desktopW, mh / desktopH);
  return [even(desktopW * scale), even(desktopH * scale)];
}

function encoderConfig(codecString, name, width, height, kbps, fps) {
  const config = { codec: codecString, width, height, bitrate: Math.max(100, kbps) * 1000, framerate: fps, latencyMode: 'realtime' };
  if (name === 'h264') config.avc = { format: 'annexb' };
  return config;
}

/** The first asked codec that this computer can encode at that size, with its encoder config (none for JPEG). */
export async function chooseCodec(asked, { width, height, kbps, fps }) {
  for (const name of asked) {
    if (name === 'jpeg') return { name, config: null };
    for (const s of CODEC_STRINGS[name] ?? []) {
      const config = encoderConfig(s, name, width, height, kbps, fps);
      try {
        if ((await VideoEncoder.isConfigSupported(config)).supported) return { name, config };
      } catch {
        // not this one
      }
    }
  }
  return null;
}

/**
 * One video stream of the desktop. onUnit({bytes, key, captureUs}) gets every
 * encoded unit in order; busy() says to skip a frame (the channel is full).
 */
export class VideoStream {
  constructor({ desktop, codec, width, height, fps, onUnit, busy = () => false, onError = () => {} }) {
    Object.assign(this, { desktop, codec, width, height, fps, onUnit, busy, onError });
    this.canvas = new OffscreenCanvas(width, height);
    this.ctx = this.canvas.getContext('2d');
    this.wantKey = true;
    this.encoder = null;
    this.timer = null;
    this.jpegBusy = false;
    this.frames = 0;
    this.skipped = 0;
    this.stopped = false;
  }

  start() {
    if (this.codec.config) {
      this.encoder = new VideoEncoder({
        output: (chunk) => {
          if (this.stopped) return;
          const bytes = new Uint8Array(chunk.byteLength);
          chunk.copyTo(bytes);
          this.onUnit({ bytes, key: chunk.type === 'key', captureUs: chunk.timestamp });
        },
        error: (e) => this.onError(e),
      });
      this.encoder.configure(this.codec.config);
    }
    this.timer = setInterval(() => this.tick(), Math.max(1, Math.round(1000 / this.fps)));
    this.tick();
  }

  requestKey() {
    this.wantKey = true;
  }

  tick() {
    if (this.stopped) return;
    const queued = this.encoder ? this.encoder.encodeQueueSize > 1 : this.jpegBusy;
    if (queued || this.busy()) {
      this.skipped++;
      return;
    }
    this.desktop.draw();
    this.ctx.drawImage(this.desktop.canvas, 0, 0, this.width, this.height);
    const captureUs = nowUs();
    const key = this.wantKey;
    this.wantKey = false;
    this.frames++;
    if (this.encoder) {
      const frame = new VideoFrame(this.canvas, { timestamp: captureUs });
      try {
        this.encoder.encode(frame, { keyFrame: key });
      } finally {
        frame.close();
      }
      return;
    }
    this.jpegBusy = true;
    this.canvas
      .convertToBlob({ type: 'image/jpeg', quality: 0.7 })
      .then((blob) => blob.arrayBuffer())
      .then((buf) => {
        if (!this.stopped) this.onUnit({ bytes: new Uint8Array(buf), key: true, captureUs });
      })
      .catch((e) => this.onError(e))
      .finally(() => (this.jpegBusy = false));
  }

  stop() {
    this.stopped = true;
    clearInterval(this.timer);
    try {
      if (this.encoder && this.encoder.state !== 'closed') this.encoder.close();
    } catch {
      // closing is best effort
    }
  }
}

/**
 * One sound stream: a tone made in 20 ms frames on the computer's clock and
 * encoded as Opus. onPacket(position, packet) gets each packet; onClock(position,
 * captureUs) ties a sample position to its capture time once a second.
 */
export class AudioStream {
  constructor({ stream, channels = 2, hz = 440, onPacket, onClock, onError = () => {} }) {
    Object.assign(this, { stream, channels, hz, onPacket, onClock, onError });
    this.made = 0;
    this.packets = 0;
    this.stopped = false;
  }

  start() {
    this.startUs = nowUs();
    this.encoder = new AudioEncoder({
      output: (chunk) => {
        if (this.stopped) return;
        const packet = new Uint8Array(chunk.byteLength);
        chunk.copyTo(packet);
        this.packets++;
        this.onPacket(Math.round((chunk.timestamp * 48000) / 1e6), packet);
      },
      error: (e) => this.onError(e),
    });
    this.encoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: this.channels, bitrate: 64000, opus: { frameDuration: 20000 } });
    this.onClock(0, this.startUs);
    this.timer = setInterval(() => this.tick(), 20);
    this.clockTimer = setInterval(() => this.onClock(this.made, this.startUs + Math.round((this.made * 1e6) / 48000)), 1000);
    this.tick();
  }

  tick() {
    if (this.stopped) return;
    const due = Math.floor(((nowUs() - this.startUs) * 48) / 1000);
    // at most a second at once, so a stalled page does not flood the channel
    let frames = Math.min(50, Math.floor((due - this.made) / 960));
    while (frames-- > 0) {
      const data = new Float32Array(960 * this.channels);
      for (let i = 0; i < 960; i++) {
        for (let c = 0; c < this.channels; c++) {
          const hz = Array.isArray(this.hz) ? this.hz[c] : this.hz;
          data[c * 960 + i] = 0.2 * Math.sin((2 * Math.PI * hz * (this.made + i)) / 48000);
        }
      }
      const audio = new AudioData({
        format: 'f32-planar',
        sampleRate: 48000,
        numberOfFrames: 960,
        numberOfChannels: this.channels,
        timestamp: Math.round((this.made * 1e6) / 48000),
        data,
      });
      try {
        this.encoder.encode(audio);
      } finally {
        audio.close();
      }
      this.made += 960;
    }
  }

  stop() {
    this.stopped = true;
    clearInterval(this.timer);
    clearInterval(this.clockTimer);
    try {
      if (this.encoder && this.encoder.state !== 'closed') this.encoder.close();
    } catch {
      // closing is best effort
    }
  }
}
