// The microphone: framing and resampling, the worklet processor, both
// encoders, both captures on fakes of the platform, and the session screen's
// start/stop state with its stream numbers and words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Framer, micStoppedWhy, pageCanCapture, appCanCapture, opusEncoderKind, micEncoder, openMic, openAppMic, MIC_WORDS, MIC_WORKLET, RESUME_WAIT_MS } from '../mic.js';
import { Microphone } from '../mic/control.js';
import { Resampler } from '../shared/framer.js';
import { fakeCore, FakeAudioContext } from './audio-fakes.mjs';
import { FakeClock } from './fakes.mjs';
import { traceTo } from '../shared/trace.js';

const flush = async (n = 5) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};
const ramp = (from, n) => Float32Array.from({ length: n }, (_, i) => from + i);

test('Framer: frames of 960 out of any blocks, nothing lost or repeated', () => {
  const f = new Framer();
  const emitted = [];
  const quanta = [];
  for (let q = 0; q < 60; q++) {
    const before = emitted.length;
    f.push(ramp(q * 128, 128), (frame) => emitted.push(frame));
    if (emitted.length > before) quanta.push(q);
  }
  const gaps = quanta.map((q, i) => q - (i === 0 ? -1 : quanta[i - 1]));
  assert.deepEqual(gaps.slice(0, 6), [8, 7, 8, 7, 8, 7]);
  const all = emitted.flatMap((fr) => Array.from(fr));
  assert.deepEqual(all, Array.from(ramp(0, all.length)));
  assert.ok(emitted.every((fr) => fr.length === 960 && fr.buffer.byteLength === 960 * 4));
  assert.equal(new Set(emitted.map((fr) => fr.buffer)).size, emitted.length, 'each frame its own buffer');

  const g = new Framer();
  const two = [];
  g.push(ramp(0, 2000), (fr) => two.push(fr));
  assert.equal(two.length, 2);
  assert.equal(g.fill, 80);
  assert.equal(g.frame[79], 1999);
  const small = new Framer(4);
  const out = [];
  small.push(ramp(0, 3), (fr) => out.push(Array.from(fr)));
  small.push(ramp(3, 6), (fr) => out.push(Array.from(fr)));
  assert.deepEqual(out, [[0, 1, 2, 3], [4, 5, 6, 7]]);
});

test('Resampler: another rate brought to 48 kHz without seams between blocks', () => {
  for (const from of [44100, 96000, 16000]) {
    const r = new Resampler(from, 48000);
    const hz = 440;
    const out = [];
    let n = 0;
    for (let b = 0; b < 100; b++) {
      const block = Float32Array.from({ length: 128 }, (_, i) => Math.sin((2 * Math.PI * hz * (n + i)) / from));
      n += 128;
      out.push(...r.push(block));
    }
    const expected = Math.floor(((n - 1) * 48000) / from) + 1;
    assert.ok(Math.abs(out.length - expected) <= 1, `${from}: ${out.length} of ${expected}`);
    let worst = 0;
    for (let k = 0; k < out.length; k++) worst = Math.max(worst, Math.abs(out[k] - Math.sin((2 * Math.PI * hz * k) / 48000)));
    assert.ok(worst < 0.01, `${from}: off by ${worst}`);
  }
  assert.equal(new Resampler(44100, 48000).push(new Float32Array(0)).length, 0);
});

test('the mic-frames processor posts frames by handing their buffers over, and ends once stopped', async () => {
  const posted = [];
  globalThis.AudioWorkletProcessor = class {
    port = { postMessage: (m, transfer) => posted.push([m, transfer]), onmessage: null };
  };
  let registered = null;
  globalThis.registerProcessor = (name, cls) => (registered = [name, cls]);
  globalThis.sampleRate = 48000;
  try {
    const { MicFrames } = await import(`../mic-worklet.js?${Date.now()}`);
    assert.equal(registered[0], 'mic-frames');
    const p = new MicFrames({});
    for (let q = 0; q < 8; q++) assert.equal(p.process([[ramp(q * 128, 128)]]), true);
    assert.equal(posted.length, 1);
    assert.equal(posted[0][0].length, 960);
    assert.deepEqual(posted[0][1], [posted[0][0].buffer]);
    assert.equal(p.process([[]]), true, 'it runs on without input');
    assert.equal(p.process([]), true);
    p.port.onmessage({ data: { t: 'stop' } });
    assert.equal(p.process([[ramp(0, 128)]]), false);

    globalThis.sampleRate = 96000;
    const half = new MicFrames({});
    posted.length = 0;
    for (let q = 0; q < 15; q++) half.process([[ramp(q * 128, 128)]]);
    assert.equal(posted.length, 1, 'a 96 kHz context gives a 48 kHz frame every 15 quanta');
    assert.equal(posted[0][0][1], 2);
  } finally {
    delete globalThis.AudioWorkletProcessor;
    delete globalThis.registerProcessor;
    delete globalThis.sampleRate;
  }
});

test('what the page can capture with, and the words of a failed opening', async () => {
  const media = { navigator: { mediaDevices: { getUserMedia() {} } }, AudioWorkletNode: class {} };
  assert.equal(pageCanCapture(media), true);
  assert.equal(pageCanCapture({ navigator: media.navigator }), false);
  assert.equal(pageCanCapture({ AudioWorkletNode: class {} }), false);
  const bridge = { invoke: async () => {} };
  for (const [scope, can] of [
    [{ __NORVO_OS_REMOTE_CONTROL_APP__: { mic: true }, __NORVO_OS_REMOTE_CONTROL_BRIDGE__: bridge }, true],
    [{ __NORVO_OS_REMOTE_CONTROL_APP__: { mic: 'yes' }, __NORVO_OS_REMOTE_CONTROL_BRIDGE__: bridge }, false],
    [{ __NORVO_OS_REMOTE_CONTROL_APP__: { mic: true } }, false],
    [{ __NORVO_OS_REMOTE_CONTROL_BRIDGE__: bridge }, false],
  ]) assert.equal(appCanCapture(scope), can);

  const denied = Object.assign(new Error('denied'), { name: 'NotAllowedError' });
  for (const [error, words] of [
    ['The shell has no microphone.', 'The shell has no microphone.'],
    [denied, MIC_WORDS.notAllowed],
    [Object.assign(new Error('busy'), { name: 'NotReadableError' }), MIC_WORDS.failed],
    ['  ', MIC_WORDS.failed],
    [undefined, MIC_WORDS.failed],
  ]) assert.equal(micStoppedWhy(error), words);

  const Enc = (supported) => ({ isConfigSupported: async (c) => ({ supported, config: c }) });
  class AudioData {}
  for (const [scope, kind] of [
    [{}, 'core'],
    [{ AudioEncoder: Enc(true), AudioData }, 'webcodecs'],
    [{ AudioEncoder: Enc(false), AudioData }, 'core'],
    [{ AudioEncoder: Enc(true) }, 'core'],
    [{ AudioEncoder: { isConfigSupported: () => Promise.reject(new Error('x')) }, AudioData }, 'core'],
  ]) assert.equal(await opusEncoderKind(scope), kind);
});

// The platform's audio encoder: each encode waits for emit(); fail() raises its error.
function fakeEncoderScope() {
  const made = [];
  class AudioEncoder {
    state = 'unconfigured';
    queue = [];
    constructor({ output, error }) {
      Object.assign(this, { output, error });
      made.push(this);
    }
    configure(c) {
      this.config = c;
      this.state = 'configured';
    }
    encode(data) {
      if (this.state !== 'configured') throw new Error('InvalidStateError');
      this.queue.push({ ...data.init, closedAtEncode: data.closed });
    }
    emit() {
      const d = this.queue.shift();
      this.output({ byteLength: 2, copyTo: (into) => into.set([d.timestamp & 0xff, 1]) });
    }
    fail() {
      this.state = 'closed';
      this.error(new Error('EncodingError'));
    }
    close() {
      this.state = 'closed';
    }
  }
  class AudioData {
    constructor(init) {
      this.init = init;
      this.closed = false;
    }
    close() {
      this.closed = true;
    }
  }
  return { AudioEncoder, AudioData, made };
}

test('micEncoder: the platform\'s encoder, the core\'s, and the fall-back between them', async (t) => {
  await t.test('the platform encoder takes f32 planar frames and hands packets out with their positions', () => {
    const scope = fakeEncoderScope();
    const got = [];
    const enc = micEncoder({ kind: 'webcodecs', core: fakeCore(), onPacket: (p, at) => got.push([Array.from(p), at]), scope });
    const e = scope.made[0];
    assert.deepEqual(e.config, { codec: 'opus', sampleRate: 48000, numberOfChannels: 1, bitrate: 32000, opus: { frameDuration: 20000, application: 'voip' } });
    enc.encode(new Float32Array(960), 0);
    enc.encode(new Float32Array(960), 961);
    assert.deepEqual(
      e.queue.map((d) => [d.format, d.sampleRate, d.numberOfFrames, d.numberOfChannels, d.timestamp]),
      [['f32-planar', 48000, 960, 1, 0], ['f32-planar', 48000, 960, 1, 20021]],
    );
    e.emit();
    e.emit();
    assert.deepEqual(got.map((g) => g[1]), [0, 961]);
    enc.close();
    assert.equal(e.state, 'closed');
    enc.close();
  });

  await t.test('a platform encoder error hands the frames to the core\'s encoder', async () => {
    const scope = fakeEncoderScope();
    const core = fakeCore({ loaded: false });
    const got = [];
    const fails = [];
    let loads = 0;
    const enc = micEncoder({
      kind: 'webcodecs',
      core,
      onPacket: (p, at) => got.push(at),
      onFail: (e) => fails.push(e),
      loadOpus: async () => {
        loads++;
        core.loaded = true;
      },
      scope,
    });
    enc.encode(new Float32Array(960), 0);
    scope.made[0].fail();
    enc.encode(new Float32Array(960), 960); // while the module loads: lost
    await flush();
    enc.encode(new Float32Array(960), 1920);
    assert.equal(loads, 1);
    assert.deepEqual(got, [1920]);
    assert.deepEqual(core.encoders[0].options, { channels: 1, kbps: 32 });
    assert.deepEqual(fails, []);
    enc.close();
    assert.equal(core.encoders[0].closed, true);
  });

  await t.test('without the core\'s encoder either, the failure is told', async () => {
    const scope = fakeEncoderScope();
    const fails = [];
    micEncoder({ kind: 'webcodecs', core: fakeCore({ loaded: false }), onPacket() {}, onFail: (e) => fails.push(e.message), loadOpus: () => Promise.reject(new Error('404')), scope });
    scope.made[0].fail();
    await flush();
    assert.deepEqual(fails, ['EncodingError']);
  });

  await t.test('the core encoder answers each frame at once', () => {
    const core = fakeCore();
    const got = [];
    const enc = micEncoder({ kind: 'core', core, onPacket: (p, at) => got.push([Array.from(p), at]) });
    enc.encode(new Float32Array(960), 0);
    enc.encode(new Float32Array(960), 960);
    assert.deepEqual(got, [[[1, 7], 0], [[2, 7], 960]]);
    enc.close();
    assert.equal(core.encoders[0].closed, true);
  });
});

// The platform's capture: getUserMedia, the worklet node and the source, as fakes.
function captureScope({ refuse = null, addModuleFails = false } = {}) {
  const log = [];
  const tracks = [];
  const nodes = [];
  const track = () => {
    const tr = {
      stopped: false,
      listeners: {},
      stop() {
        tr.stopped = true;
      },
      addEventListener(type, fn) {
        tr.listeners[type] = fn;
      },
    };
    tracks.push(tr);
    return tr;
  };
  const context = {
    audioWorklet: {
      addModule: async (url) => {
        log.push(['addModule', String(url)]);
        if (addModuleFails) throw new Error('no worklet');
      },
    },
    createMediaStreamSource: () => ({
      connect: (n) => log.push(['connect', n.name]),
      disconnect: () => log.push(['source.disconnect']),
    }),
  };
  class AudioWorkletNode {
    constructor(ctx, name, options) {
      this.name = name;
      this.options = options;
      this.sent = [];
      this.port = { onmessage: null, postMessage: (m) => this.sent.push(m) };
      this.disconnected = false;
      nodes.push(this);
    }
    disconnect() {
      this.disconnected = true;
    }
  }
  const scope = {
    AudioWorkletNode,
    navigator: {
      mediaDevices: {
        getUserMedia: async (c) => {
          log.push(['getUserMedia', c]);
          if (refuse) throw refuse;
          const tr = track();
          return { getTracks: () => [tr] };
        },
      },
    },
  };
  return { scope, context, log, tracks, nodes };
}

test('openMic: the page\'s own capture through the worklet', async (t) => {
  await t.test('it asks for the capture, frames through the worklet and encodes at running positions', async () => {
    const c = captureScope();
    const core = fakeCore();
    const got = [];
    const mic = await openMic({ context: c.context, core, encoder: 'core', onPacket: (p, at) => got.push(at), scope: c.scope });
    assert.deepEqual(c.log[0], ['getUserMedia', { audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } }]);
    assert.deepEqual(c.log[1], ['addModule', MIC_WORKLET.href]);
    assert.match(MIC_WORKLET.href, /\/mic-worklet\.js$/);
    const node = c.nodes[0];
    assert.equal(node.name, 'mic-frames');
    assert.equal(node.options.numberOfInputs, 1);
    assert.equal(node.options.numberOfOutputs, 0);
    for (let i = 0; i < 3; i++) node.port.onmessage({ data: new Float32Array(960) });
    node.port.onmessage({ data: 'not a frame' });
    assert.deepEqual(got, [0, 960, 1920]);
    mic.close();
    assert.deepEqual(node.sent, [{ t: 'stop' }]);
    assert.equal(node.disconnected, true);
    assert.equal(node.port.onmessage, null);
    assert.ok(c.log.some((l) => l[0] === 'source.disconnect'));
    assert.equal(c.tracks[0].stopped, true);
    assert.equal(core.encoders[0].closed, true);
  });

  await t.test('a refused capture fails with its error; a failed worklet stops the capture\'s tracks', async () => {
    const denied = Object.assign(new Error('denied'), { name: 'NotAllowedError' });
    const a = captureScope({ refuse: denied });
    await assert.rejects(openMic({ context: a.context, core: fakeCore(), encoder: 'core', onPacket() {}, scope: a.scope }), denied);
    const b = captureScope({ addModuleFails: true });
    await assert.rejects(openMic({ context: b.context, core: fakeCore(), encoder: 'core', onPacket() {}, scope: b.scope }), /no worklet/);
    assert.equal(b.tracks[0].stopped, true);
  });

  await t.test('parts that refuse a frame or their take-down still let it close, and each refusal leaves a trace', async () => {
    const traced = [];
    const before = traceTo((where, e) => traced.push([where, e.message]));
    try {
      const c = captureScope();
      const refuses = (what) => () => {
        throw new Error(what);
      };
      c.context.createMediaStreamSource = () => ({ connect() {}, disconnect: refuses('not connected') });
      const core = fakeCore();
      const got = [];
      const mic = await openMic({ context: c.context, core, encoder: 'core', onPacket: (p, at) => got.push(at), scope: c.scope });
      const [node] = c.nodes;
      const encoder = core.encoders[0];
      const encode = encoder.encode.bind(encoder);
      encoder.encode = (frame) => (frame[0] === 1 ? refuses('refused frame')() : encode(frame));
      node.port.onmessage({ data: new Float32Array(960).fill(1) });
      node.port.onmessage({ data: new Float32Array(960) });
      assert.equal(got.length, 1, 'a refused frame is lost, the next one goes');
      node.disconnect = refuses('not connected either');
      c.tracks[0].stop = refuses('stopped already');
      mic.close();
      assert.equal(encoder.closed, true, 'the encoder closes all the same');
      assert.deepEqual(traced, [
        ['microphone: a frame lost', 'refused frame'],
        ['microphone: source disconnect', 'not connected'],
        ['microphone: worklet disconnect', 'not connected either'],
        ['microphone: track stop', 'stopped already'],
      ]);
    } finally {
      traceTo(before);
    }
  });

  await t.test('a capture track that ends by itself stops the capture and says so', async () => {
    const c = captureScope();
    const stops = [];
    await openMic({ context: c.context, core: fakeCore(), encoder: 'core', onPacket() {}, onStop: (e) => stops.push(e), scope: c.scope });
    c.tracks[0].listeners.ended();
    c.tracks[0].listeners.ended();
    assert.equal(stops.length, 1);
    assert.deepEqual(c.nodes[0].sent, [{ t: 'stop' }]);
  });
});

test('openAppMic: the shell\'s capture through its message channel', async () => {
  const calls = [];
  let fail = null;
  class Channel {
    onmessage = null;
  }
  const scope = {
    __NORVO_OS_REMOTE_CONTROL_BRIDGE__: {
      Channel,
      invoke: async (command, args) => {
        calls.push([command, args]);
        if (command === 'mic_stop') throw new Error('gone');
        if (fail) throw fail;
      },
    },
  };
  const core = fakeCore();
  const got = [];
  const mic = await openAppMic({ core, encoder: 'core', onPacket: (p, at) => got.push(at), scope });
  const blocks = calls[0][1].blocks;
  assert.equal(calls[0][0], 'mic_start');
  assert.ok(blocks instanceof Channel);
  const bytes = new Uint8Array(new Float32Array(1500).fill(0.25).buffer);
  blocks.onmessage(bytes.subarray(0, 4000 + 2)); // 1000 whole samples and two stray bytes
  blocks.onmessage(bytes.buffer.slice(0, 1000 * 4));
  assert.deepEqual(got, [0, 960]);
  assert.equal(core.encoders[0].frames[1][0], 0.25);
  mic.close();
  await flush();
  assert.equal(calls.at(-1)[0], 'mic_stop');
  blocks.onmessage?.(bytes);
  assert.deepEqual(got, [0, 960]);
  assert.equal(core.encoders[0].closed, true);

  fail = 'The shell has no microphone.';
  await assert.rejects(openAppMic({ core, encoder: 'core', onPacket() {}, scope }), (e) => e === fail);
  assert.equal(core.encoders[1].closed, true);
});

// The screen's microphone on fakes: a connection that records, a capture that opens when told.
function micRig({ page = true, app = false, running = true, kind = 'core', opusReady } = {}) {
  const ctx = new FakeAudioContext();
  ctx.state = running ? 'running' : 'suspended';
  const clock = new FakeClock();
  const sent = [];
  const connection = {
    open: true,
    control: (m) => sent.push(m),
    audioOut: (payload) => sent.push({ audio: Array.from(payload) }),
  };
  const opens = [];
  const openCapture = (options) => {
    let resolve;
    let reject;
    const p = new Promise((res, rej) => ((resolve = res), (reject = rej)));
    const entry = { options, closed: 0, resolve: () => resolve({ close: () => entry.closed++ }), reject: (e) => reject(e) };
    opens.push(entry);
    return p;
  };
  const toasts = [];
  const buttons = [];
  let visible = true;
  const mic = new Microphone({
    connection,
    core: fakeCore(),
    audioContext: () => ctx,
    opusReady: opusReady ?? (() => Promise.resolve()),
    toast: (t) => toasts.push(t),
    onButton: (b) => buttons.push(b),
    visible: () => visible,
    encoderKind: async () => kind,
    pageCan: () => page,
    appCan: () => app,
    openPage: openCapture,
    openApp: (o) => openCapture({ ...o, app: true }),
    timers: clock.timers(),
  });
  return {
    mic,
    ctx,
    clock,
    sent,
    opens,
    toasts,
    buttons,
    connection,
    setVisible: (v) => (visible = v),
    controls: () => sent.filter((m) => m.t).map((m) => (m.t === 'mic.started' ? `started ${m.stream}` : `stopped ${m.why}`)),
    async open() {
      await flush();
      opens.at(-1).resolve();
      await flush();
    },
  };
}

test('the screen\'s microphone: openings, stream numbers and words', async (t) => {
  await t.test('mic.wanted opens stream 1; its first packet comes after one mic.started', async () => {
    const r = micRig();
    r.mic.wanted();
    await r.open();
    assert.equal(r.mic.stream, 1);
    assert.deepEqual(r.buttons.at(-1), { shown: true, pressed: true });
    assert.deepEqual(r.sent, [], 'nothing before the first packet');
    const { onPacket } = r.opens[0].options;
    onPacket(Uint8Array.of(9), 0);
    onPacket(Uint8Array.of(8), 960);
    assert.deepEqual(r.sent[0], { t: 'mic.started', codec: 'opus', rate: 48000, channels: 1, frameMs: 20, stream: 1 });
    assert.deepEqual(r.sent.slice(1), [{ audio: [1, 0, 9] }, { audio: [1, 1, 8] }]);
    r.mic.wanted();
    assert.equal(r.opens.length, 1, 'one capture at a time');
  });

  await t.test('mic.unwanted while opening closes the capture that then opens, without a word', async () => {
    const r = micRig();
    r.mic.wanted();
    await flush();
    r.mic.unwanted();
    await r.open();
    assert.equal(r.opens[0].closed, 1);
    assert.equal(r.mic.stream, 0);
    assert.deepEqual(r.sent, []);
    assert.deepEqual(r.buttons.at(-1), { shown: false, pressed: false });
  });

  await t.test('turned off on this device until the computer asks again; hidden and shown', async () => {
    const r = micRig();
    r.mic.wanted();
    await r.open();
    await r.mic.tap();
    assert.deepEqual(r.controls(), ['stopped Turned off on this device.']);
    assert.equal(r.opens[0].closed, 1);
    r.mic.retry();
    await flush();
    assert.equal(r.opens.length, 1, 'the mark holds');
    r.mic.wanted();
    await r.open();
    assert.equal(r.mic.stream, 2);
    r.setVisible(false);
    r.mic.hidden();
    r.mic.hidden();
    assert.deepEqual(r.controls().slice(1), ['stopped The page is hidden.']);
    r.mic.retry();
    await flush();
    assert.equal(r.opens.length, 2, 'not while hidden');
    r.setVisible(true);
    r.mic.retry();
    await r.open();
    assert.equal(r.mic.stream, 3);
    // packets of an older opening never go out
    r.opens[1].options.onPacket(Uint8Array.of(1), 0);
    assert.equal(r.sent.filter((m) => m.audio).length, 0);
  });

  await t.test('the tap that turns it on again clears the mark', async () => {
    const r = micRig();
    r.mic.wanted();
    await r.open();
    await r.mic.tap();
    r.mic.tap();
    await r.open();
    assert.equal(r.mic.stream, 2);
  });

  await t.test('openings that fail say why', async () => {
    const denied = Object.assign(new Error('denied'), { name: 'NotAllowedError' });
    for (const [error, words] of [
      [denied, MIC_WORDS.notAllowed],
      [new Error('busy'), MIC_WORDS.failed],
      ['The shell has no microphone.', 'The shell has no microphone.'],
    ]) {
      const r = micRig({ app: typeof error === 'string' });
      r.mic.wanted();
      await flush();
      r.opens[0].reject(error);
      await flush();
      assert.deepEqual(r.controls(), [`stopped ${words}`]);
      assert.equal(r.mic.stream, 0);
      r.mic.retry();
      await flush();
      assert.equal(r.opens.length, 2, 'a later chance tries again');
    }
    const none = micRig({ page: false });
    none.mic.wanted();
    await flush();
    assert.deepEqual(none.controls(), [`stopped ${MIC_WORDS.cannot}`]);
    assert.equal(none.mic.counter, 0);
    const noOpus = micRig({ opusReady: () => Promise.reject(new Error('404')) });
    noOpus.mic.wanted();
    await flush();
    assert.equal(noOpus.opens.length, 0);
    assert.deepEqual(noOpus.controls(), [`stopped ${MIC_WORDS.failed}`]);
  });

  await t.test('the core encoder waits for the Opus module; the platform\'s does not', async () => {
    for (const kind of ['core', 'webcodecs']) {
      let loads = 0;
      const r = micRig({ kind, opusReady: async () => void loads++ });
      r.mic.wanted();
      await flush();
      assert.equal(loads, kind === 'core' ? 1 : 0);
      assert.equal(r.opens[0].options.encoder, kind);
    }
  });

  await t.test('a capture that stops by itself tells the computer, and the button follows', async () => {
    const r = micRig();
    r.mic.wanted();
    await r.open();
    r.opens[0].options.onStop(new Error('the microphone went away'));
    assert.deepEqual(r.controls(), [`stopped ${MIC_WORDS.failed}`]);
    assert.deepEqual(r.buttons.at(-1), { shown: true, pressed: false });
    assert.equal(r.mic.stream, 0);
  });

  await t.test('an audio clock that does not run: the notice, then one tap starts it', async () => {
    const r = micRig({ running: false });
    r.ctx.onResume = () => new Promise(() => {}); // no gesture: the resume never settles
    r.mic.wanted();
    await flush();
    r.clock.advance(RESUME_WAIT_MS);
    await flush();
    assert.deepEqual(r.toasts, [MIC_WORDS.tap]);
    assert.equal(r.opens.length, 0);
    assert.deepEqual(r.sent, []);
    // the tap: the resume settles a moment later, and the capture opens off that one tap
    r.ctx.onResume = () => Promise.resolve().then(() => (r.ctx.state = 'running'));
    r.mic.tap();
    await r.open();
    assert.equal(r.mic.stream, 1);
    assert.equal(r.toasts.length, 1);
  });

  await t.test('a state change to running while the resume is awaited opens it once', async () => {
    const r = micRig({ running: false });
    r.ctx.onResume = () => new Promise(() => {});
    r.mic.wanted();
    await flush();
    r.ctx.setState('running');
    r.mic.retry();
    await r.open();
    assert.equal(r.opens.length, 1);
    assert.equal(r.mic.stream, 1);
  });

  await t.test('the app\'s capture needs no running audio clock', async () => {
    const r = micRig({ app: true, page: false, running: false });
    r.mic.wanted();
    await flush();
    assert.equal(r.opens[0].options.app, true);
    assert.deepEqual(r.toasts, []);
  });

  await t.test('the end stops it without a word; nothing opens after', async () => {
    const r = micRig();
    r.mic.wanted();
    await r.open();
    const { onPacket } = r.opens[0].options;
    r.mic.end();
    r.connection.open = false;
    onPacket(Uint8Array.of(1), 0);
    assert.equal(r.opens[0].closed, 1);
    assert.deepEqual(r.sent, []);
    r.mic.wanted();
    await flush();
    assert.equal(r.opens.length, 1);
  });
});
