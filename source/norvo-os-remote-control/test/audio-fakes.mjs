// Test doubles for the sound side: an audio context whose clock moves only
// when told, a core whose Opus decoder and encoder are plain counters, and the
// platform's WebCodecs audio classes.

export class FakeSource {
  buffer = null;
  playbackRate = { value: 1 };
  startedAt = null;
  stopped = false;
  connected = [];
  connect(node) {
    this.connected.push(node);
  }
  start(when) {
    this.startedAt = when;
  }
  stop() {
    this.stopped = true;
  }
}

export class FakeAudioContext {
  currentTime = 0;
  state = 'running';
  sampleRate = 48000;
  outputLatency = 0;
  baseLatency = 0;
  destination = { node: 'destination' };
  sources = [];
  meterSamples = new Float32Array(2048);
  listeners = new Map();
  resumeCalls = 0;
  constructor({ rateControl = true } = {}) {
    this.rateControl = rateControl;
  }
  createAnalyser() {
    const ctx = this;
    return {
      fftSize: 0,
      connectedTo: [],
      connect(node) {
        this.connectedTo.push(node);
      },
      disconnect() {
        this.connectedTo = [];
      },
      getFloatTimeDomainData(into) {
        into.set(ctx.meterSamples);
      },
    };
  }
  createBuffer(channels, length, rate) {
    const data = Array.from({ length: channels }, () => new Float32Array(length));
    return { numberOfChannels: channels, length, sampleRate: rate, data, copyToChannel: (plane, c) => data[c].set(plane) };
  }
  createBufferSource() {
    const s = new FakeSource();
    if (!this.rateControl) s.playbackRate = undefined;
    this.sources.push(s);
    return s;
  }
  addEventListener(type, fn) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), fn]);
  }
  removeEventListener(type, fn) {
    this.listeners.set(type, (this.listeners.get(type) ?? []).filter((f) => f !== fn));
  }
  setState(state) {
    this.state = state;
    for (const fn of this.listeners.get('statechange') ?? []) fn();
  }
  resume() {
    this.resumeCalls++;
    return this.onResume ? this.onResume() : Promise.resolve();
  }
  /** The frames started so far, as [start, duration] (duration with the playback rate applied). */
  schedule() {
    return this.sources.map((s) => [s.startedAt, s.buffer.length / 48000 / (s.playbackRate?.value ?? 1)]);
  }
}

/** A stereo Opus decoder whose every frame holds its packet's first byte, and whose concealment holds -1. */
export class FakeOpusDecoder {
  decoded = 0;
  closed = false;
  decode(packet) {
    if (packet === null || packet.length === 0) {
      if (this.decoded === 0) return new Float32Array(0);
      return new Float32Array(1920).fill(-1);
    }
    if (packet[0] === 0xff) throw new Error('corvane: malformed');
    this.decoded++;
    return new Float32Array(1920).fill(packet[0] / 100);
  }
  close() {
    this.closed = true;
  }
}

export class FakeOpusEncoder {
  frames = [];
  closed = false;
  encode(samples) {
    if (samples.length !== 960) throw new Error('corvane: malformed');
    this.frames.push(samples);
    return Uint8Array.of(this.frames.length & 0xff, 7);
  }
  close() {
    this.closed = true;
  }
}

/** A core whose Opus module loads when told (loaded: true makes it there from the start). */
export function fakeCore({ loaded = true } = {}) {
  const core = {
    loaded,
    decoders: [],
    encoders: [],
    payloads: [],
    opus() {
      if (!core.loaded) throw new Error('corvane: await core.loadOpus() before opus() or opusEncoder()');
      const d = new FakeOpusDecoder();
      core.decoders.push(d);
      return d;
    },
    opusEncoder(options) {
      if (!core.loaded) throw new Error('corvane: await core.loadOpus() before opus() or opusEncoder()');
      const e = new FakeOpusEncoder();
      e.options = options;
      core.encoders.push(e);
      return e;
    },
    audioPayload(stream, position, packet) {
      core.payloads.push({ stream, position, packet });
      return Uint8Array.of(stream, position / 960, ...packet);
    },
  };
  return core;
}

/** The platform's audio decoder and chunk classes; each decoder made is kept in made. */
export function fakeWebCodecsAudio({ supported = true } = {}) {
  const made = [];
  class AudioDecoder {
    static isConfigSupported = async (config) => ({ supported, config });
    state = 'unconfigured';
    chunks = [];
    constructor({ output, error }) {
      this.output = output;
      this.error = error;
      made.push(this);
    }
    configure(config) {
      this.config = config;
      this.state = 'configured';
    }
    decode(chunk) {
      if (this.state !== 'configured') throw new Error('InvalidStateError');
      this.chunks.push(chunk);
    }
    close() {
      this.state = 'closed';
    }
    /** Hands out the oldest chunk as decoded audio of n channels (its first byte / 100 in every sample). */
    emit(channels = this.config.numberOfChannels) {
      const chunk = this.chunks.shift();
      const value = chunk.data[0] / 100;
      let closed = false;
      this.output({
        numberOfFrames: 960,
        numberOfChannels: channels,
        timestamp: chunk.timestamp,
        copyTo(into, { planeIndex }) {
          if (closed) throw new Error('closed');
          into.fill(value + planeIndex);
        },
        close() {
          closed = true;
        },
      });
    }
  }
  class EncodedAudioChunk {
    constructor({ type, timestamp, data }) {
      Object.assign(this, { type, timestamp, data });
    }
  }
  return { AudioDecoder, EncodedAudioChunk, made };
}
