// The sound player on a fake audio context whose clock moves only when told:
// the lead and its bounds, concealment and loss, picture sync with its follow,
// move and jump rule, the repair hold's ramp, both decoders and the helpers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AudioPlayer, audioContext, opusDecoderKind, levelDb, deinterleave, PRESENT_MS } from '../audio.js';
import { FakeAudioContext, fakeCore, fakeWebCodecsAudio } from './audio-fakes.mjs';

const near = (a, b, msg, eps = 1e-9) => assert.ok(Math.abs(a - b) <= eps, `${msg ?? ''} ${a} is not ${b}`);
const flush = () => new Promise((r) => setImmediate(r));

// A player on a fake context; the page clock reads the audio clock in ms.
function rig({ kind = 'core', loaded = true, picture = null, hold = () => 0, rateControl = true, loadOpus } = {}) {
  const ctx = new FakeAudioContext({ rateControl });
  ctx.currentTime = 1;
  const core = fakeCore({ loaded });
  const wc = fakeWebCodecsAudio();
  const player = new AudioPlayer({
    context: ctx,
    core,
    kind,
    loadOpus,
    pictureClock: picture,
    holdClock: hold,
    now: () => ctx.currentTime * 1000,
    scope: wc,
  });
  let tick = 0;
  const r = {
    ctx,
    core,
    wc,
    player,
    /** Sets the audio clock to 1 s + n frames, without float drift. */
    at(n) {
      tick = n;
      ctx.currentTime = 1 + n * 0.02;
    },
    get tick() {
      return tick;
    },
    /** One packet of the stream at frame index i (its first byte: 10 + i). */
    push(i, stream = 1) {
      player.push({ stream, position: i * 960, packet: Uint8Array.of((10 + i) & 0x7f) });
      for (const d of wc.made) while (d.chunks.length > 0 && d.state === 'configured') d.emit();
    },
    starts: () => ctx.sources.map((s) => s.startedAt),
    rates: () => ctx.sources.map((s) => s.playbackRate?.value ?? 1),
  };
  return r;
}

test('deinterleave and levelDb', () => {
  assert.deepEqual(deinterleave(Float32Array.of(1, 2, 3, 4, 5), 2), [Float32Array.of(1, 3), Float32Array.of(2, 4)]);
  assert.deepEqual(deinterleave(Float32Array.of(1, 2, 3), 1), [Float32Array.of(1, 2, 3)]);
  assert.equal(levelDb(new Float32Array(8)), -Infinity);
  near(levelDb(new Float32Array(8).fill(0.5)), 10 * Math.log10(0.25));
  near(levelDb(Float32Array.of(1, -1)), 0);
});

test('the page has one audio context, at 48 kHz where the device allows it', () => {
  const asked = [];
  class Picky {
    constructor(options) {
      asked.push(options);
      if (options) throw new Error('NotSupportedError');
      this.made = true;
    }
  }
  const scope = { AudioContext: Picky };
  const ctx = audioContext(scope);
  assert.equal(ctx.made, true);
  assert.deepEqual(asked, [{ latencyHint: 'interactive', sampleRate: 48000 }, undefined]);
  assert.equal(audioContext(scope), ctx);
  assert.equal(asked.length, 2);
  assert.equal(audioContext({}), null);
  class Plain {}
  assert.ok(audioContext({ webkitAudioContext: Plain }) instanceof Plain);
});

test('opusDecoderKind asks the platform once and reads any doubt as the core', async () => {
  const wc = fakeWebCodecsAudio();
  const rows = [
    [{}, 'core'],
    [wc, 'webcodecs'],
    [fakeWebCodecsAudio({ supported: false }), 'core'],
    [{ AudioDecoder: wc.AudioDecoder }, 'core'],
    [{ ...wc, AudioDecoder: { isConfigSupported: async () => Promise.reject(new Error('no')) } }, 'core'],
    [{ ...wc, AudioDecoder: { isConfigSupported: () => { throw new Error('no'); } } }, 'core'],
  ];
  for (const [scope, kind] of rows) assert.equal(await opusDecoderKind(scope), kind);
});

test('without the computer\'s clock: lead, burst bound and trim', async (t) => {
  await t.test('the first frame starts 0.06 s ahead; frames follow back to back', () => {
    const r = rig();
    r.player.start({ stream: 1, channels: 2 });
    for (let i = 0; i < 3; i++) {
      r.at(i);
      r.push(i);
    }
    const s = r.starts();
    near(s[0], 1.06);
    near(s[1], 1.08);
    near(s[2], 1.1);
    assert.equal(r.player.played, 3);
    assert.deepEqual(r.rates(), [1, 1, 1]);
    assert.equal(r.ctx.sources[0].buffer.numberOfChannels, 2);
    assert.equal(r.ctx.sources[0].buffer.length, 960);
    assert.equal(r.ctx.sources[0].buffer.sampleRate, 48000);
  });

  await t.test('a burst that would put a frame more than 0.5 s ahead drops it', () => {
    const r = rig();
    r.player.start({ stream: 1 });
    for (let i = 0; i < 30; i++) r.push(i);
    const s = r.starts();
    assert.ok(s.at(-1) <= 1.5 + 1e-9, `last start ${s.at(-1)}`);
    assert.ok(s.length >= 22, `${s.length} played`);
    assert.equal(r.player.played + r.player.dropped, 30);
    assert.ok(r.player.dropped >= 7);
  });

  await t.test('a lead above 0.12 s for 2 s loses a frame every 0.25 s until it is back', () => {
    const r = rig();
    r.player.start({ stream: 1 });
    for (let i = 0; i < 13; i++) r.push(i); // a burst: the lead is 0.32 s
    const drops = [];
    for (let n = 1; n <= 400; n++) {
      r.at(n);
      const before = r.player.dropped;
      r.push(12 + n);
      if (r.player.dropped > before) drops.push(r.ctx.currentTime);
    }
    assert.ok(drops.length >= 9 && drops.length <= 11, `${drops.length} trims`);
    assert.ok(drops[0] >= 3 - 1e-9, `first trim at ${drops[0]}`);
    for (let i = 1; i < drops.length; i++) assert.ok(drops[i] - drops[i - 1] >= 0.25 - 1e-9);
    const lead = r.starts().at(-1) - r.ctx.currentTime;
    assert.ok(lead <= 0.12 + 1e-9 && lead > 0.1, `lead ${lead}`);
    assert.ok(drops.at(-1) < 6, 'no trims once the lead is back');
  });
});

test('loss: concealment, silence of the lost length, old and foreign packets', async (t) => {
  await t.test('a gap of five packets with the core decoder: three concealed frames, then the packet', () => {
    const r = rig();
    r.player.start({ stream: 1 });
    for (const i of [0, 1, 7]) {
      r.at(i);
      r.push(i);
    }
    const values = r.ctx.sources.map((s) => Math.round(s.buffer.data[0][0] * 100));
    assert.deepEqual(values, [10, 11, -100, -100, -100, 17]);
    assert.equal(r.player.concealed, 3);
    assert.equal(r.player.played, 6);
  });

  for (const kind of ['core', 'webcodecs']) {
    await t.test(`one lost packet keeps the lead (${kind})`, () => {
      const r = rig({ kind });
      r.player.start({ stream: 1 });
      for (const i of [0, 1, 3, 4]) {
        r.at(i);
        r.push(i);
      }
      const s = r.starts();
      const last = s.slice(-2);
      // the packet after the gap plays in its own slot, not 20 ms early
      near(last[0], 1.12);
      near(last[1], 1.14);
      assert.equal(r.player.concealed, kind === 'core' ? 1 : 0);
      assert.equal(s.length, kind === 'core' ? 5 : 4);
    });
  }

  // A lost packet leaves silence of its length, up to the burst bound; concealed
  // frames fill their own slots. All packets come at once, so the lead grows.
  const gaps = [
    // [name, decoder, packets, start of the last one (s)]
    ['two lost with WebCodecs: 40 ms of silence', 'webcodecs', [0, 1, 2, 5], 1.16],
    ['a burst past the concealed three: silence for the rest', 'core', [0, 9], 1.24],
    ['a gap longer than the hold is bounded by it', 'webcodecs', [0, 40], 1.5],
  ];
  for (const [name, kind, packets, last] of gaps) {
    await t.test(name, () => {
      const r = rig({ kind });
      r.player.start({ stream: 1 });
      for (const i of packets) r.push(i);
      near(r.starts().at(-1), last, name);
      assert.equal(r.player.dropped, 0);
    });
  }

  await t.test('a repeated or older packet is dropped and does not move the expected position', () => {
    const r = rig();
    r.player.start({ stream: 1 });
    r.push(0);
    r.push(1);
    r.push(1);
    r.push(0);
    assert.equal(r.player.dropped, 2);
    r.push(2);
    assert.equal(r.player.concealed, 0);
    assert.equal(r.player.played, 3);
  });

  await t.test('a packet of another stream, or before any stream, is ignored and not counted', () => {
    const r = rig();
    r.push(0, 1);
    r.player.start({ stream: 2 });
    r.push(0, 1);
    assert.deepEqual([r.player.played, r.player.dropped, r.player.concealed], [0, 0, 0]);
  });

  await t.test('a packet the decoder refuses is counted dropped', () => {
    const r = rig();
    r.player.start({ stream: 1 });
    r.player.push({ stream: 1, position: 0, packet: Uint8Array.of(0xff) });
    assert.deepEqual([r.player.played, r.player.dropped], [0, 1]);
  });
});

// A stream whose sample p shows with the picture drawn at p / 48 ms + 100 ms + PRESENT_MS on the page clock.
function synced(options = {}) {
  let delay = 100;
  const r = rig({ picture: () => delay, ...options });
  r.player.start({ stream: 1 });
  r.player.clock({ stream: 1, position: 0, captureUs: 1_000_000 });
  r.setDelay = (d) => (delay = d);
  r.pictureAt = (i) => (1000 + (i * 960) / 48 + delay + PRESENT_MS) / 1000;
  // packets come 20 ms after their capture
  r.run = (from, to, each = () => {}) => {
    for (let i = from; i < to; i++) {
      r.at(i + 1);
      each(i);
      r.push(i);
    }
  };
  return r;
}

test('picture sync', async (t) => {
  await t.test('a frame plays at its picture\'s time; one late picture does not move it', () => {
    const r = synced();
    r.run(0, 10, (i) => r.setDelay(i === 5 ? 400 : 100));
    const s = r.starts();
    for (let i = 0; i < 10; i++) near(s[i], r.pictureAt(i), `frame ${i}`);
    assert.deepEqual(new Set(r.rates()), new Set([1]));
  });

  await t.test('the first frame\'s picture time is kept within 0.01 s and 1 s after base', () => {
    const r = rig({ picture: () => 0 });
    r.player.start({ stream: 1 });
    r.player.clock({ stream: 1, position: 0, captureUs: (1000 + 3000) * 1000 });
    r.push(0);
    near(r.starts()[0], 2);
    const e = rig({ picture: () => 0 });
    e.player.start({ stream: 1 });
    e.player.clock({ stream: 1, position: 0, captureUs: 0 });
    e.push(0);
    near(e.starts()[0], 1.01);
  });

  await t.test('the output timestamp places the picture time on the audio clock', () => {
    const r = rig({ picture: () => 50 });
    r.ctx.getOutputTimestamp = () => ({ contextTime: 0.95, performanceTime: 20_000 });
    r.player.start({ stream: 1 });
    r.player.clock({ stream: 1, position: 0, captureUs: 20_000_000 });
    r.push(0);
    near(r.starts()[0], 0.95 + (50 + PRESENT_MS) / 1000);
  });

  const follow = async (shiftMs, perFrame, frames) => {
    const r = synced();
    r.run(0, 20);
    // the computer's clock now puts every picture shiftMs later
    r.player.clock({ stream: 1, position: 20 * 960, captureUs: (1000 + 400 + shiftMs) * 1000 });
    const shiftAt = r.ctx.sources.length;
    r.run(20, 140);
    const rates = r.rates().slice(shiftAt);
    const moved = rates.map((rate) => 0.02 / rate - 0.02);
    const firstMove = moved.findIndex((m) => Math.abs(m) > 1e-12);
    // half a second off its picture before it moves
    assert.ok(firstMove >= 25 && firstMove <= 27, `moves from frame ${firstMove}`);
    const run = moved.slice(firstMove).filter((m) => Math.abs(m) > 1e-12);
    assert.equal(run.length, frames);
    for (const m of run.slice(0, -1)) near(m, perFrame, 'each frame', 1e-9);
    near(run.reduce((a, b) => a + b, 0), shiftMs / 1000, 'the whole move', 1e-9);
    const s = r.starts();
    near(s.at(-1), r.pictureAt(139) + shiftMs / 1000, 'back on its picture');
    return r;
  };
  await t.test('0.06 s before its pictures for half a second: stretched 2 ms a frame', () => follow(60, 0.002, 30));
  await t.test('0.06 s after its pictures: squeezed 1.5 ms a frame', () => follow(-60, -0.0015, 40));

  await t.test('once a move is under way, an offset of 0.3 s is taken at once', () => {
    const r = synced();
    r.run(0, 20);
    r.player.clock({ stream: 1, position: 20 * 960, captureUs: (1000 + 400 + 60) * 1000 });
    r.run(20, 50); // moving by now
    assert.ok(r.rates().some((x) => x < 1), 'a move is under way');
    r.player.clock({ stream: 1, position: 50 * 960, captureUs: (1000 + 1000 + 360) * 1000 });
    r.run(50, 52);
    const s = r.starts();
    near(s.at(-2), r.pictureAt(50) + 0.36, 'jumped to its picture');
    near(s.at(-1) - s.at(-2), 0.02);
  });

  await t.test('a jump back cancels the frames whose pictures were drawn already', () => {
    const r = synced();
    r.run(0, 20);
    r.player.clock({ stream: 1, position: 20 * 960, captureUs: (1000 + 400 + 60) * 1000 });
    r.run(20, 50);
    const before = r.player.dropped;
    for (let i = 50; i < 65; i++) r.push(i); // a burst of queued frames
    r.player.clock({ stream: 1, position: 65 * 960, captureUs: (1000 + 1300 - 600) * 1000 });
    r.at(51);
    r.push(65);
    const cancelled = r.ctx.sources.filter((x) => x.stopped).length;
    assert.ok(cancelled >= 1, 'queued frames were stopped');
    assert.equal(r.player.dropped - before, cancelled);
  });

  await t.test('without a picture clock value the lead rules apply', () => {
    const r = rig({ picture: () => null });
    r.player.start({ stream: 1 });
    r.player.clock({ stream: 1, position: 0, captureUs: 0 });
    r.push(0);
    near(r.starts()[0], 1.06);
  });

  await t.test('the video sink itself may serve as the picture clock', () => {
    const sink = { shownOffsetMs: null };
    const r = rig({ picture: sink });
    r.player.start({ stream: 1 });
    r.player.clock({ stream: 1, position: 0, captureUs: 1_000_000 });
    r.push(0);
    near(r.starts()[0], 1.06);
    sink.shownOffsetMs = 100;
    r.push(1); // not on its picture's time yet: onto it at once
    near(r.starts()[1], (1000 + 20 + 100 + PRESENT_MS) / 1000);
  });
});

test('the repair hold', async (t) => {
  await t.test('a hold of 0.2 s mid-stream is taken up 2 ms a frame until 0.23 s', () => {
    let hold = 0;
    const r = rig({ hold: () => hold });
    r.player.start({ stream: 1 });
    for (let i = 0; i < 10; i++) {
      r.at(i);
      r.push(i);
    }
    hold = 200;
    for (let i = 10; i < 150; i++) {
      r.at(i);
      r.push(i);
    }
    const moved = r.rates().map((rate) => 0.02 / rate - 0.02);
    const stretched = moved.filter((m) => m > 1e-12);
    assert.equal(stretched.length, 115);
    for (const m of stretched) near(m, 0.002);
    assert.ok(moved.slice(0, 10).every((m) => Math.abs(m) < 1e-12));
    near(r.starts().at(-1) - r.ctx.currentTime, 0.06 + 0.23, 'the lead over the held "now"', 1e-6);
    assert.equal(r.player.dropped, 0);
  });

  await t.test('at a stall the hold is taken up at once', () => {
    const r = rig({ hold: () => 200 });
    r.player.start({ stream: 1 });
    r.push(0);
    near(r.starts()[0], 1 + 0.23 + 0.06);
    assert.equal(r.rates()[0], 1);
  });

  await t.test('a source without a playback-rate control plays at its normal length', () => {
    let hold = 0;
    const r = rig({ hold: () => hold, rateControl: false });
    r.player.start({ stream: 1 });
    r.push(0);
    hold = 200;
    r.push(1);
    r.push(2);
    const s = r.starts();
    near(s[2] - s[1], 0.02);
  });
});

test('decoders: the platform\'s, the core\'s, and the silent one until the module loads', async (t) => {
  await t.test('the platform decoder is configured with the stream\'s checked channel count', () => {
    for (const [asked, configured] of [[1, 1], [2, 2], [6, 2], ['1', 2], [undefined, 2], [0, 2]]) {
      const r = rig({ kind: 'webcodecs' });
      r.player.start({ stream: 1, channels: asked });
      assert.equal(r.wc.made.at(-1).config.numberOfChannels, configured, `channels ${asked}`);
      assert.equal(r.wc.made.at(-1).config.codec, 'opus');
      assert.equal(r.wc.made.at(-1).config.sampleRate, 48000);
    }
  });

  await t.test('platform chunks carry the position as microseconds; outputs play one plane per channel', () => {
    const r = rig({ kind: 'webcodecs' });
    r.player.start({ stream: 3, channels: 1 });
    r.player.push({ stream: 3, position: 1441, packet: Uint8Array.of(20) });
    const d = r.wc.made[0];
    assert.equal(d.chunks[0].timestamp, 30021);
    assert.equal(d.chunks[0].type, 'key');
    d.emit();
    assert.equal(r.ctx.sources[0].buffer.numberOfChannels, 1);
    near(r.ctx.sources[0].buffer.data[0][0], 0.2, '', 1e-6);
  });

  await t.test('a refused packet is one dropped; a core that trapped ends the core decoding for good', () => {
    for (const stopped of [false, true]) {
      const r = rig();
      r.player.start({ stream: 1 });
      r.push(0);
      r.core.stopped = stopped;
      r.player.push({ stream: 1, position: 960, packet: Uint8Array.of(0xff) });
      r.core.stopped = false;
      r.push(2);
      const d = r.core.decoders[0];
      assert.equal(r.player.dropped, stopped ? 0 : 1, `stopped ${stopped}`);
      assert.equal(d.closed, stopped, 'the trapped core\'s decoder is let go');
      assert.equal(d.decoded, stopped ? 1 : 2, 'nothing more goes into a trapped core');
    }
  });

  await t.test('a platform decoder error hands the rest of the stream to the core', () => {
    const r = rig({ kind: 'webcodecs' });
    r.player.start({ stream: 1 });
    r.push(0);
    const d = r.wc.made[0];
    d.error(new Error('EncodingError'));
    assert.equal(d.state, 'closed');
    r.push(1);
    assert.equal(r.core.decoders.length, 1);
    assert.equal(r.player.played, 2);
    // a stale error of a decoder no longer in use changes nothing
    d.error(new Error('late'));
    assert.equal(r.core.decoders.length, 1);
  });

  await t.test('the core decoder is silent until the Opus module loads, asked once', async () => {
    let calls = 0;
    let resolve;
    const r = rig({ loaded: false, loadOpus: () => (calls++, new Promise((ok) => (resolve = ok))) });
    r.player.start({ stream: 1 });
    r.push(0);
    r.push(1);
    await flush();
    assert.equal(calls, 1);
    assert.deepEqual([r.player.played, r.player.dropped], [0, 0]);
    r.core.loaded = true;
    resolve();
    await flush();
    r.push(2);
    assert.equal(r.player.played, 1);
    assert.equal(calls, 1);
  });

  await t.test('the loader may come as opusReady', async () => {
    const ctx = new FakeAudioContext();
    const core = fakeCore({ loaded: false });
    let calls = 0;
    const player = new AudioPlayer({ context: ctx, core, opusReady: async () => { calls++; core.loaded = true; } });
    player.start({ stream: 1 });
    await flush();
    player.push({ stream: 1, position: 0, packet: Uint8Array.of(1) });
    assert.deepEqual([calls, player.played], [1, 1]);
  });

  await t.test('a load that fails or brings no decoder leaves the stream silent, without asking again', async () => {
    for (const loadOpus of [() => Promise.reject(new Error('404')), () => Promise.resolve()]) {
      let calls = 0;
      const r = rig({ loaded: false, loadOpus: () => (calls++, loadOpus()) });
      r.player.start({ stream: 1 });
      r.push(0);
      await flush();
      r.push(1);
      await flush();
      assert.equal(calls, 1);
      assert.equal(r.player.played, 0);
    }
  });

  await t.test('a load that comes after the stream changed does not touch the new stream', async () => {
    let resolve;
    const r = rig({ loaded: false, loadOpus: () => new Promise((ok) => (resolve = ok)) });
    r.player.start({ stream: 1 });
    await flush();
    const first = resolve;
    r.player.start({ stream: 2 });
    r.core.loaded = true;
    await flush();
    first();
    await flush();
    assert.equal(r.core.decoders.length, 0, 'the first stream\'s load made nothing');
    resolve();
    await flush();
    assert.equal(r.core.decoders.length, 1);
  });
});

test('stop, close and the level', () => {
  const r = rig();
  r.player.start({ stream: 1 });
  r.push(0);
  const d = r.core.decoders[0];
  r.player.stop();
  assert.equal(d.closed, true);
  assert.equal(r.player.stream, null);
  r.push(1);
  assert.equal(r.player.played, 1, 'no decoder after stop');
  assert.equal(r.ctx.sources[0].stopped, false, 'what was queued plays out');

  r.ctx.meterSamples.fill(0.5);
  near(r.player.level, 10 * Math.log10(0.25));
  r.ctx.state = 'suspended';
  assert.equal(r.player.level, -Infinity);

  // a failure to close is ignored; after close the meter leaves the graph
  r.player.start({ stream: 2 });
  r.core.decoders[1].close = () => {
    throw new Error('busy');
  };
  r.player.close();
  r.player.start({ stream: 3 });
  assert.equal(r.player.stream, null, 'a closed player starts nothing');
  // the next stream's first frame after a stale `next` starts dry
  const again = rig();
  again.player.start({ stream: 1 });
  again.push(0);
  again.at(100);
  again.player.start({ stream: 2 });
  again.player.push({ stream: 2, position: 0, packet: Uint8Array.of(1) });
  near(again.starts()[1], again.ctx.currentTime + 0.06);
});
