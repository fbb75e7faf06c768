// The Connection over the real wire core: records keyed by a real pairing with
// the test module's computer side, and video through the real reassembler from
// the computer's own shard writer. Timers are fake; the peer is a fake wire.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { CHANNELS, KIND } from '../core/core.js';
import { Connection } from '../session/connection.js';
import { loadHostCore } from '../../../testbed/computer/host-core.js';
import { loadTestCore } from './fake-core.mjs';
import { sessionTimers, FakePeer, utf8, text } from './session-fakes.mjs';
import { VideoSink } from '../video/sink.js';
import { fakeScope, fakeCanvas } from './video-fakes.mjs';

const HOST_WASM = fileURLToPath(new URL('../../../build/wasm/corvane_host.wasm', import.meta.url));
let core;
let host;

before(async () => {
  core = await loadTestCore();
  host = await loadHostCore(readFileSync(HOST_WASM));
});

// A real pairing: the device's Records and the computer's records handle.
function paired() {
  const h = host.computer();
  const code = host.code(h, { expiry: Math.floor(Date.now() / 1000) + 600 });
  const pairing = core.pairStart(`http://127.0.0.1:9/#${code}`, { name: 'Desk', platform: 'web-linux', appVersion: '1.0' });
  pairing.answer(host.pair2(h, pairing.pair1, 'Studio', 1));
  const done = pairing.confirm();
  pairing.rendezvous.free();
  const computerRecords = host.pair3(h, done.pair3).records;
  return { records: done.records, computerRecords };
}

function live({ repair = true, clock: given, onEvent = () => {} } = {}) {
  const { clock, timers } = sessionTimers(given);
  clock.advance(1000);
  const { records, computerRecords } = paired();
  const peer = new FakePeer();
  const events = [];
  const conn = new Connection({
    core, peer, records, repair, timers,
    onEvent: (e) => {
      events.push(e);
      onEvent(e);
    },
  });
  const send = (channel, kind, payload) => peer.deliver(channel, host.seal(computerRecords, channel, kind, payload));
  const unit = (id, { key = false, repair: coded = repair, drop = [], size = 3000 } = {}) => {
    const bytes = new Uint8Array(size).map((_, i) => (id * 31 + i) & 0xff);
    const shards = host.shards(bytes, { id, key, captureUs: Math.round(clock.now * 1000), shardBytes: 1000, repair: coded, recovery: coded ? 2 : 0 });
    shards.forEach((s, i) => {
      if (!drop.includes(i)) send(CHANNELS.vid, KIND.video, s);
    });
    return bytes;
  };
  const opened = [];
  const sent = () => {
    // each record opens once on the computer: its sequence moves on
    for (const [channel, bytes] of peer.sent.slice(opened.length)) {
      const { kind, payload } = host.open(computerRecords, channel, bytes);
      opened.push(kind === KIND.control ? JSON.parse(text(payload)) : { channel, kind });
    }
    return [...opened];
  };
  const shown = () => events.filter((e) => e.t === 'video').map((e) => e.au);
  return { clock, conn, peer, events, records, send, unit, sent, shown };
}

test('records sealed by the device open on the computer, and the other way', () => {
  const s = live();
  assert.equal(s.conn.control({ t: 'view', codecs: ['h264'] }), true);
  assert.equal(s.conn.move(10, 20), true);
  assert.deepEqual(s.sent(), [{ t: 'view', codecs: ['h264'] }, { channel: CHANNELS.mv, kind: KIND.move }]);
  s.send(CHANNELS.ctl, KIND.control, utf8('{"t":"cursor.pos","x":1,"y":2}'));
  assert.deepEqual(s.events, [{ t: 'control', message: { t: 'cursor.pos', x: 1, y: 2 } }]);
});

test('a record the computer did not seal ends the session with the core code and frees the handles', () => {
  const s = live();
  const { computerRecords } = paired(); // keys of another pairing
  s.peer.deliver(CHANNELS.ctl, host.seal(computerRecords, CHANNELS.ctl, KIND.control, utf8('{}')));
  assert.deepEqual(s.events, [{ t: 'closed', code: 'decrypt' }]);
  assert.equal(s.records.handle, 0);
  assert.equal(s.conn.control({ t: 'x' }), false);
  s.clock.advance(50);
  assert.equal(s.peer.closes, 1);
});

test('units come through the real reassembler whole and in order', () => {
  const s = live({ repair: false });
  const a = s.unit(1, { key: true });
  const b = s.unit(2);
  const shown = s.shown();
  assert.deepEqual(shown.map((u) => [u.auId, u.key]), [[1, true], [2, false]]);
  assert.deepEqual([...shown[0].data], [...a]);
  assert.deepEqual([...shown[1].data], [...b]);
  assert.equal(shown[0].timestampUs, 1_000_000);
});

test('a repair-coded unit missing a data shard is rebuilt and reported', () => {
  const s = live();
  s.unit(1, { key: true });
  const b = s.unit(2, { drop: [1] });
  assert.deepEqual(s.shown().map((u) => u.auId), [1, 2]);
  assert.deepEqual([...s.shown()[1].data], [...b]);
  // reports come about once a second of a repair-coded stream
  for (let id = 3; id < 40; id++) {
    s.clock.advance(33);
    s.unit(id);
  }
  const reports = s.sent().filter((m) => m.t === 'video.loss');
  assert.ok(reports.length >= 1, JSON.stringify(s.sent()));
  assert.ok(reports.some((r) => r.rebuilt >= 1 && r.lost >= 1), JSON.stringify(reports));
  for (const r of reports) for (const k of ['received', 'lost', 'rebuilt', 'runs', 'through']) assert.equal(typeof r[k], 'number');
  assert.equal(s.sent().filter((m) => m.t === 'keyframe').length, 0);
});

test('a unit lost whole asks once for a key frame; the stream resumes at the next key unit', () => {
  const s = live({ repair: false });
  s.unit(1, { key: true });
  s.unit(3); // unit 2 never came
  s.unit(4);
  assert.deepEqual(s.sent().filter((m) => m.t === 'keyframe'), [{ t: 'keyframe' }]);
  assert.deepEqual(s.shown().map((u) => u.auId), [1]);
  s.unit(5, { key: true });
  s.unit(6);
  assert.deepEqual(s.shown().map((u) => u.auId), [1, 5, 6]);
  assert.equal(s.sent().filter((m) => m.t === 'keyframe').length, 1);
  assert.equal(s.conn.open, true);
});

test('with the repair wait a later unit is held until the missing one is resent', () => {
  const s = live();
  s.unit(1, { key: true });
  // unit 2 loses more shards than its repair shards can rebuild; unit 3 is whole
  const bytes2 = new Uint8Array(3000).map((_, i) => (2 * 31 + i) & 0xff);
  const shards2 = host.shards(bytes2, { id: 2, key: false, captureUs: s.clock.now * 1000, shardBytes: 1000, repair: true, recovery: 2 });
  shards2.slice(0, 2).forEach((x) => s.send(CHANNELS.vid, KIND.video, x));
  s.unit(3);
  const held = s.shown().map((u) => u.auId);
  assert.deepEqual(held, [1], 'unit 3 waits for unit 2');
  s.clock.advance(5);
  shards2.slice(2).forEach((x) => s.send(CHANNELS.vid, KIND.video, x)); // the resent shards
  s.clock.advance(1000);
  assert.deepEqual(s.shown().map((u) => u.auId), [1, 2, 3]);
  assert.equal(s.sent().filter((m) => m.t === 'keyframe').length, 0);
  s.conn.close();
  s.clock.advance(1000);
  assert.equal(s.clock.pending, 0);
});

// The whole road of a picture on one fake clock: the computer streams 30 frames
// a second, a key unit first and at its next frame after each key-frame ask it
// opens; `drop(id, key, shards)` gives the shard indexes lost on the path. The
// connection hands its units to a video sink whose decoder gives each picture
// at once and whose display calls back at 60 Hz.
function road({ repair, size, drop }) {
  const scope = fakeScope();
  let sink = null;
  const s = live({ repair, clock: scope.clock, onEvent: (e) => e.t === 'video' && sink.push(e.au) });
  sink = new VideoSink({ canvas: fakeCanvas(), core: {}, needKeyframe: () => s.conn.control({ t: 'keyframe' }), scope });
  sink.start({ codec: 'vp8', width: 1280, height: 720, fps: 30, hardware: false, backup: false, wasm: null });
  scope.onDecode = (decoder) => decoder.emit();
  const timers = scope.clock.timers();
  timers.setInterval(() => scope.vsync(scope.clock.now), 1000 / 60);
  const drawn = []; // the times pictures were drawn
  let frames = 0;
  timers.setInterval(() => {
    for (; frames < sink.frames; frames++) drawn.push(scope.clock.now);
  }, 1);
  let id = 1;
  let asks = 0;
  let keyWanted = true;
  const keys = []; // [time, id] of each key unit sent
  timers.setInterval(() => {
    const now = s.sent().filter((m) => m.t === 'keyframe').length;
    if (now > asks) keyWanted = true;
    asks = now;
    const key = keyWanted;
    keyWanted = false;
    if (key) keys.push([scope.clock.now, id]);
    const count = Math.ceil(size / 1000) + (repair ? 2 : 0);
    s.unit(id, { key, size, drop: drop(id, key, count) });
    id++;
  }, 1000 / 30);
  // the first key unit the connection handed on after time t, and its time
  const keyAfter = (t) => {
    const shownKeys = new Set(s.events.filter((e) => e.t === 'video' && e.au.key).map((e) => e.au.auId));
    return keys.find(([at, k]) => at >= t && shownKeys.has(k)) ?? null;
  };
  const drawnIn = (from, to) => drawn.filter((t) => t >= from && t < to).length;
  return { s, sink, scope, keys, keyAfter, drawnIn, asks: () => asks };
}

test('pictures come back after a lost key frame and after 10 s of 20 % shard loss', async (t) => {
  await t.test('a unit lost whole and the key frame sent in answer lost too', () => {
    let withheld = null;
    const r = road({
      repair: false,
      size: 3000,
      drop: (id, key, count) => {
        if (id === 20 || (key && id > 20 && withheld === null)) {
          if (key) withheld = id;
          return [...Array(count).keys()];
        }
        return [];
      },
    });
    r.scope.clock.advance(5000);
    assert.ok(withheld !== null, 'the answering key frame was sent and lost');
    const [at] = r.keyAfter(r.keys.find(([, k]) => k === withheld)[0] + 1) ?? [null];
    assert.ok(at !== null, `a key frame came again: asks ${r.asks()}, keys ${JSON.stringify(r.keys)}`);
    assert.ok(r.drawnIn(at, at + 1000) >= 25, `pictures within a second of the key frame: ${r.drawnIn(at, at + 1000)}`);
    assert.ok(r.drawnIn(4000, 5000) >= 25, 'and they go on');
    r.s.conn.close();
  });

  await t.test('10 s of 20 % loss on every shard of a repair-coded stream', () => {
    // a fixed draw of losses (mulberry32), so the run is the same every time
    let seed = 0x9e3779b9;
    const random = () => {
      seed = (seed + 0x6d2b79f5) >>> 0;
      let x = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
      return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
    };
    const lossFrom = 3000;
    const lossTo = 13_000;
    const r = road({
      repair: true,
      size: 8000,
      drop: (id, key, count) => {
        const now = r.scope.clock.now;
        if (now < lossFrom || now >= lossTo) return [];
        return [...Array(count).keys()].filter(() => random() < 0.2);
      },
    });
    r.scope.clock.advance(lossTo - 1000);
    const during = r.asks();
    r.scope.clock.advance(6000);
    assert.ok(during > 0, 'the loss broke the picture');
    const [at] = r.keyAfter(lossTo) ?? [null];
    const resumed = at ?? lossTo;
    assert.ok(resumed < lossTo + 2000, `a key frame came within about a second of the loss's end: ${at}, asks ${r.asks()}`);
    assert.ok(r.drawnIn(resumed, resumed + 1000) >= 25, `pictures within a second of it: ${r.drawnIn(resumed, resumed + 1000)}`);
    assert.ok(r.drawnIn(lossTo + 4000, lossTo + 5000) >= 25, 'and they go on');
    r.s.conn.close();
  });
});
