import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  Connection, UnitHold, DISCONNECTED_GRACE_MS, PEER_CLOSE_DELAY_MS, REPAIR_GAP_MS, REPAIR_MAX_MS, MIN_FPS, MAX_FPS,
} from '../session/connection.js';
import { CHANNELS, KIND, loadCore, WireError } from '../core/core.js';
import { coreBytes } from './fake-core.mjs';
import {
  sessionTimers, FakePeer, FakeComputer, FakeRecords, FakeReassembler, connectionCore, utf8, text,
} from './session-fakes.mjs';

let real;
before(async () => {
  real = await loadCore(coreBytes());
});

function live({ early = [], repair, withReal = true } = {}) {
  const { clock, timers } = sessionTimers();
  const peer = new FakePeer();
  const computer = new FakeComputer(peer);
  const core = connectionCore(withReal ? real : null);
  const records = new FakeRecords('d');
  const events = [];
  const conn = new Connection({
    core,
    peer,
    records,
    welcome: { hostName: 'desk', scope: 'control', appearance: null },
    stored: null,
    onEvent: (e) => events.push(e),
    early: early.map((make) => make(computer)),
    repair,
    timers,
  });
  const reassembler = core.reassemblers[0];
  const closed = () => events.filter((e) => e.t === 'closed').map((e) => e.code);
  const shown = () => events.filter((e) => e.t === 'video').map((e) => e.au.auId);
  return { clock, peer, computer, core, records, reassembler, conn, events, closed, shown };
}

// Everything a session owns is given back: both handles freed once, the peer
// closed once, 50 ms after the end, and no timer left behind.
function assertReleased(s) {
  assert.equal(s.records.frees, 1, 'records freed once');
  assert.equal(s.reassembler.frees, 1, 'reassembler freed once');
  assert.equal(s.peer.closes, 0, 'the peer closes only after the last record left');
  s.clock.advance(PEER_CLOSE_DELAY_MS);
  assert.equal(s.peer.closes, 1, 'peer closed once');
  assert.equal(s.clock.pending, 0, 'no timer left');
}

test('sending seals each payload on its channel and kind', () => {
  const s = live();
  const batch = new Uint8Array([1, 2, 3]);
  const mic = real.audioPayload(3, 960, new Uint8Array([9, 9]));
  const chunk = real.fileChunk(7, 0, utf8('hello'));
  const cases = [
    [() => s.conn.control({ t: 'listen' }), CHANNELS.ctl, KIND.control, utf8('{"t":"listen"}')],
    [() => s.conn.input(batch), CHANNELS.in, KIND.input, batch],
    [() => s.conn.move(100, 65535), CHANNELS.mv, KIND.move, real.move(100, 65535)],
    [() => s.conn.audioOut(mic), CHANNELS.mv, KIND.audio, mic],
    [() => s.conn.fileChunk(chunk), CHANNELS.file, KIND.file, chunk],
  ];
  let out = 0;
  for (const [send, channel, kind, payload] of cases) {
    assert.equal(send(), true);
    out += s.peer.sent.at(-1)[1].length;
    assert.deepEqual(s.computer.received().at(-1), [channel, kind, payload]);
  }
  assert.equal(s.conn.bytesOut, out);
  assert.equal(s.conn.open, true);
  s.peer.bufferedBytes.set(CHANNELS.file, 1234);
  assert.equal(s.conn.buffered(CHANNELS.file), 1234);
});

test('a payload too large to seal throws the core error; nothing is sent and the session goes on', () => {
  const s = live();
  assert.throws(() => s.conn.fileChunk(new Uint8Array(16360)), (e) => e instanceof WireError && e.code === 'too_large');
  assert.equal(s.peer.sent.length, 0);
  assert.equal(s.conn.bytesOut, 0);
  assert.equal(s.conn.open, true);
  assert.equal(s.conn.fileChunk(new Uint8Array(16359)), true);
});

test('a refused send ends the session "lost"; nothing goes out after the end', () => {
  const s = live();
  s.peer.refuse.add(CHANNELS.in);
  assert.equal(s.conn.input(new Uint8Array([1])), false);
  assert.ok(s.conn.bytesOut > 0, 'the record counts even when the carrier refused it');
  assert.deepEqual(s.closed(), ['lost']);
  assert.equal(s.conn.open, false);
  for (const send of [
    () => s.conn.control({ t: 'x' }),
    () => s.conn.input(new Uint8Array([1])),
    () => s.conn.move(1, 1),
    () => s.conn.audioOut(new Uint8Array([1])),
    () => s.conn.fileChunk(new Uint8Array([1])),
  ]) assert.equal(send(), false);
  assert.equal(s.peer.sent.length, 0);
  assertReleased(s);
});

test('close sends one bye and gives one "closed", last', () => {
  for (const [reason, want] of [[undefined, 'user'], ['scope', 'scope']]) {
    const s = live();
    s.conn.close(reason);
    s.conn.close('again');
    assert.deepEqual(s.computer.controls(), [{ t: 'bye', reason: want }]);
    assert.deepEqual(s.closed(), [want]);
    assert.equal(s.events.at(-1).t, 'closed');
    assertReleased(s);
  }
  // a bye the carrier refuses still ends with the person's reason
  const s = live();
  s.peer.refuse.add(CHANNELS.ctl);
  s.conn.close();
  assert.deepEqual(s.closed(), ['user']);
  assertReleased(s);
});

test('control records: handed on, or acted on', () => {
  const cases = [
    // [what the computer sends, events' kinds after, closed code or null]
    [(c) => c.control({ t: 'cursor', png: '', hotX: 0, hotY: 0 }), [{ t: 'control', message: { t: 'cursor', png: '', hotX: 0, hotY: 0 } }], null],
    [(c) => c.control({ t: 'revoked' }), [{ t: 'closed', code: 'revoked' }], 'revoked'],
    [(c) => c.control({ t: 'bye' }), [{ t: 'closed', code: 'lost' }], 'lost'],
    [(c) => c.control({ t: 'bye', reason: 5 }), [{ t: 'closed', code: 'lost' }], 'lost'],
    [(c) => c.control({ t: 'bye', reason: '' }), [{ t: 'closed', code: 'lost' }], 'lost'],
    [(c) => c.control({ t: 'bye', reason: 'scope' }), [{ t: 'closed', code: 'scope' }], 'scope'],
    [(c) => c.send(CHANNELS.ctl, KIND.control, '{"t":'), [], null],
    [(c) => c.send(CHANNELS.ctl, KIND.control, '[1,2]'), [], null],
    [(c) => c.send(CHANNELS.ctl, KIND.control, 'null'), [], null],
    [
      (c) => c.send(CHANNELS.ctl, KIND.control, new Uint8Array([...utf8('{"t":"notice","text":"'), 0xff, ...utf8('"}')])),
      [{ t: 'control', message: { t: 'notice', text: '\ufffd' } }],
      null,
    ],
    [(c) => c.control({ t: 'video.started', codec: 'h264', fps: 30 }), [{ t: 'control', message: { t: 'video.started', codec: 'h264', fps: 30 } }], null],
    // records of kinds the page does not act on
    [(c) => c.send(CHANNELS.in, KIND.input, new Uint8Array([1])), [], null],
    [(c) => c.send(CHANNELS.file, KIND.file, new Uint8Array([1])), [], null],
  ];
  for (const [send, events, code] of cases) {
    const s = live();
    send(s.computer);
    assert.deepEqual(s.events, events, String(send));
    assert.equal(s.conn.open, code === null);
    if (code !== null) assertReleased(s);
  }
});

test('a record that does not open ends the session with the core code; nothing after the end counts', () => {
  const cases = [
    ['bad_mac', (s) => s.computer.records.seal(CHANNELS.ctl, KIND.control, '{}').map((b, i, a) => (i === a.length - 1 ? b ^ 1 : b))],
    ['replay', (s) => {
      const r = s.computer.record(CHANNELS.ctl, KIND.control, '{"t":"a"}');
      s.peer.deliver(CHANNELS.ctl, r);
      return r;
    }],
    ['order', (s) => {
      s.computer.record(CHANNELS.vid, KIND.video, '{}'); // one the device never got
      return s.computer.record(CHANNELS.vid, KIND.video, '{"held":true}');
    }],
  ];
  for (const [code, make] of cases) {
    const s = live();
    const bad = make(s);
    const before = s.conn.bytesIn;
    s.peer.deliver(CHANNELS[code === 'order' ? 'vid' : 'ctl'], bad);
    assert.equal(s.conn.bytesIn, before + bad.length, 'counted before it is opened');
    assert.deepEqual(s.closed(), [code]);
    const after = s.conn.bytesIn;
    s.computer.control({ t: 'late' });
    assert.equal(s.conn.bytesIn, after);
    assert.equal(s.events.at(-1).t, 'closed');
    assertReleased(s);
  }
});

test('a repeated mv record is dropped without an end', () => {
  const s = live();
  const r = s.computer.record(CHANNELS.mv, KIND.audio, real.audioPayload(1, 0, new Uint8Array([5])));
  s.peer.deliver(CHANNELS.mv, r);
  s.peer.deliver(CHANNELS.mv, r);
  assert.equal(s.events.length, 1);
  assert.equal(s.conn.open, true);
});

test('sound packets are read with the core; one that does not read is dropped', () => {
  const s = live();
  const packet = new Uint8Array([0xfc, 1, 2, 3]);
  s.computer.send(CHANNELS.mv, KIND.audio, real.audioPayload(2, 48000, packet));
  s.computer.send(CHANNELS.mv, KIND.audio, new Uint8Array([1, 2])); // too short to be a sound payload
  s.computer.send(CHANNELS.mv, KIND.audio, real.audioPayload(2, 48960, packet));
  const audio = s.events.filter((e) => e.t === 'audio').map((e) => e.packet);
  assert.equal(audio.length, 2);
  assert.deepEqual(audio.map((p) => [p.stream, p.position, [...p.packet]]), [
    [2, 48000, [...packet]],
    [2, 48960, [...packet]],
  ]);
  assert.equal(s.conn.open, true);
});

test('early records open after the caller holds the connection, before anything later', () => {
  const s = live({
    early: [
      (c) => [CHANNELS.ctl, c.record(CHANNELS.ctl, KIND.control, '{"t":"one"}')],
      (c) => [CHANNELS.vid, c.record(CHANNELS.vid, KIND.video, '{"au":1,"ts":0}')],
      (c) => [CHANNELS.ctl, c.record(CHANNELS.ctl, KIND.control, '{"t":"two"}')],
    ],
  });
  assert.deepEqual(s.events, [], 'nothing in the constructor');
  s.computer.control({ t: 'three' });
  assert.deepEqual(s.events, [], 'a later record waits behind them');
  s.clock.advance(0);
  assert.deepEqual(s.events.map((e) => e.message?.t ?? e.au.auId), ['one', 1, 'two', 'three']);
  s.computer.control({ t: 'four' });
  assert.equal(s.events.at(-1).message.t, 'four');
});

test('an end while early records wait drops them and their timer', () => {
  const s = live({ early: [(c) => [CHANNELS.ctl, c.record(CHANNELS.ctl, KIND.control, '{"t":"one"}')]] });
  s.conn.close();
  assert.deepEqual(s.events.map((e) => e.t), ['closed']);
  assertReleased(s);
});

test('a trap in the core is no refusal: the session ends "lost" and asks for nothing', async (t) => {
  // The page reports the trap; the test keeps it off the console.
  const quiet = t.mock.method(console, 'error', () => {});
  const trap = () => {
    throw new WebAssembly.RuntimeError('unreachable');
  };
  const cases = [
    ['pushing a shard', (s) => s.computer.video({ trap: true })],
    ['a held unit', (s) => {
      s.reassembler.ready.push('trap');
      s.computer.video({ au: 1, ts: 0, key: true });
    }],
    ['reading a sound packet', (s) => {
      s.core.audioPacket = trap;
      s.computer.send(CHANNELS.mv, KIND.audio, new Uint8Array([1, 2]));
    }],
    ['opening a record', (s) => {
      s.records.open = trap;
      s.computer.control({ t: 'hello' });
    }],
    ['sealing a record', (s) => {
      s.records.seal = trap;
      assert.equal(s.conn.control({ t: 'listen' }), false);
    }],
  ];
  for (const [what, make] of cases) {
    const s = live({ withReal: false });
    make(s);
    assert.deepEqual(s.closed(), ['lost'], what);
    assert.deepEqual(s.computer.controls(), [], `${what}: no key-frame request`);
    assertReleased(s);
  }
  assert.equal(quiet.mock.callCount(), cases.length);
});

test('the carrier watch', async (t) => {
  for (const state of ['failed', 'closed']) {
    await t.test(`"${state}" ends "lost"`, () => {
      const s = live();
      s.peer.state('connecting');
      s.peer.state('new');
      assert.equal(s.conn.open, true);
      s.peer.state(state);
      assert.deepEqual(s.closed(), ['lost']);
      assertReleased(s);
    });
  }

  await t.test('"disconnected" has 5 s of grace; "connected" forgets it; a second one keeps the first timer', () => {
    const s = live();
    s.peer.state('disconnected');
    s.clock.advance(DISCONNECTED_GRACE_MS - 1);
    s.peer.state('connected');
    s.clock.advance(10000);
    assert.equal(s.conn.open, true);
    s.peer.state('disconnected');
    s.clock.advance(3000);
    s.peer.state('disconnected');
    s.clock.advance(1999);
    assert.equal(s.conn.open, true);
    s.clock.advance(1);
    assert.deepEqual(s.closed(), ['lost']);
    assertReleased(s);
  });

  await t.test('only the file channel drains as an event', () => {
    const s = live();
    s.peer.onDrain(CHANNELS.vid);
    s.peer.onDrain(CHANNELS.file);
    assert.deepEqual(s.events, [{ t: 'file-drain' }]);
  });

  await t.test('after the end the carrier changes nothing', () => {
    const s = live();
    s.conn.close();
    s.peer.state('failed');
    s.peer.onDrain(CHANNELS.file);
    assert.deepEqual(s.closed(), ['user']);
    assert.equal(s.events.length, 1);
  });
});

test('the video path', async (t) => {
  await t.test('the reassembler is made with the repair choice', () => {
    assert.equal(live().reassembler.repairChoice, true);
    assert.equal(live({ repair: false }).reassembler.repairChoice, false);
  });

  await t.test('no repair delay: every unit goes to the picture in the turn that completed it', () => {
    const s = live();
    s.clock.advance(1000);
    s.reassembler.ready.push(FakeReassembler.unit(2, 500_000));
    s.computer.video({ au: 1, ts: 400_000, key: true });
    assert.deepEqual(s.shown(), [1, 2]);
    assert.equal(s.events[0].au.key, true);
    assert.equal(text(s.events[0].au.data), 'unit 1');
    assert.equal(s.clock.pending, 0);
    assert.equal(s.conn.holdMs, 0);
  });

  await t.test('a unit given up asks once for a key frame; units complete before it still show', () => {
    const s = live();
    s.reassembler.ready.push(FakeReassembler.unit(2, 1000), 'lost', FakeReassembler.unit(4, 3000));
    s.computer.video({ au: 1, ts: 0 });
    assert.deepEqual(s.shown(), [1, 2]);
    assert.deepEqual(s.computer.controls(), [{ t: 'keyframe' }]);
    s.computer.video({ lost: true });
    assert.deepEqual(s.computer.controls(), [{ t: 'keyframe' }, { t: 'keyframe' }]);
    assert.deepEqual(s.shown(), [1, 2], 'collecting stops at the throw');
    s.computer.video({ held: true });
    assert.deepEqual(s.shown(), [1, 2, 4], 'a unit still held comes with the next call');
  });

  await t.test('while the reassembler drops units after a loss, the key frame is asked again each second until one comes', () => {
    const s = live();
    const asks = () => s.computer.controls().filter((m) => m.t === 'keyframe').length;
    s.computer.video({ au: 1, ts: 0, key: true });
    s.computer.video({ lost: true }); // ask at 0; its answer is lost too, and later units are dropped silently
    assert.equal(asks(), 1);
    s.clock.advance(999);
    s.computer.video({ held: true });
    assert.equal(asks(), 1);
    s.clock.advance(1);
    assert.equal(asks(), 2, 'asked again after 1000 ms of silence');
    s.clock.advance(2000);
    assert.equal(asks(), 4);
    s.clock.advance(300);
    s.computer.video({ au: 9, ts: 3_300_000, key: true }); // answered 300 ms after the last ask
    assert.deepEqual(s.shown(), [1, 9]);
    s.clock.advance(5000);
    assert.equal(asks(), 4, 'a key unit ends the asks');
    assert.equal(s.clock.pending, 0);
    // a later loss asks again at the same pace: the 300 ms answer keeps it at 1000
    s.computer.video({ lost: true });
    s.clock.advance(1000);
    assert.equal(asks(), 6);
    // no stream wanted: nothing is awaited
    s.conn.control({ t: 'unview' });
    s.clock.advance(5000);
    assert.equal(asks(), 6);
    s.computer.video({ lost: true });
    s.conn.close();
    assertReleased(s);
  });

  await t.test('a refused key-frame request ends the session and times nothing more', () => {
    const s = live();
    s.peer.refuse.add(CHANNELS.ctl);
    s.computer.video({ lost: true });
    assert.deepEqual(s.closed(), ['lost']);
    assertReleased(s);
  });

  await t.test('a due loss report goes to the computer as video.loss', () => {
    const s = live();
    s.reassembler.report = { received: 90, lost: 10, rebuilt: 3, runs: 2, through: 7, units: [[5, 2], [6, 0]] };
    s.computer.video({ held: true });
    assert.deepEqual(s.computer.controls(), [
      { t: 'video.loss', received: 90, lost: 10, rebuilt: 3, runs: 2, through: 7, units: [[5, 2], [6, 0]] },
    ]);
    s.computer.video({ held: true });
    assert.equal(s.computer.controls().length, 1, 'only when one is due');
  });

  await t.test('held units come when the repair timer fires', () => {
    const s = live();
    s.clock.advance(100);
    s.reassembler.wait = 40;
    s.computer.video({ held: true });
    assert.deepEqual(s.shown(), []);
    s.reassembler.wait = 0;
    s.reassembler.ready.push(FakeReassembler.unit(8, 0));
    s.clock.advance(39);
    assert.deepEqual(s.shown(), []);
    s.clock.advance(1);
    assert.deepEqual(s.shown(), [8]);
    assert.deepEqual(s.reassembler.calls.at(-2), ['next', 140], 'next() asked at the time the timer fired');
    // a new vid record stops a running repair timer (it runs the path itself)
    s.reassembler.wait = 40;
    s.computer.video({ held: true });
    s.reassembler.wait = 10;
    s.computer.video({ held: true });
    assert.equal(s.clock.pending, 1);
  });

  await t.test('a repair delay holds units back and units leave in arrival order', () => {
    const s = live();
    s.computer.control({ t: 'video.started', fps: 60 });
    s.clock.advance(10_000);
    s.reassembler.repair = 300; // target 300 + 16.7 - 175
    s.computer.video({ au: 1, ts: 10_000_000 }); // captured "now" by the computer's clock: the link's delay is 0
    assert.ok(Math.abs(s.conn.holdMs - (300 + 1000 / 60 - 175)) < 1e-9, String(s.conn.holdMs));
    assert.deepEqual(s.shown(), []);
    s.clock.advance(141);
    assert.deepEqual(s.shown(), []);
    s.clock.advance(1);
    assert.deepEqual(s.shown(), [1]);
    // no new repair: the hold falls 1 ms per 8 ms from the moment it was set
    s.reassembler.repair = 0;
    const hold = s.conn.holdMs;
    s.clock.advance(18); // 160 ms after the hold was set
    s.computer.video({ au: 2, ts: 10_160_000 });
    assert.ok(Math.abs(s.conn.holdMs - (hold - 20)) < 1e-9, String(s.conn.holdMs));
  });

  await t.test('a video.started at a frame rate near zero holds no unit past the bounded hold', () => {
    const s = live();
    s.computer.control({ t: 'video.started', codec: 'h264', width: 1280, height: 720, fps: 1e-9 });
    s.clock.advance(10_000);
    s.reassembler.repair = 2_147_483_647;
    s.computer.video({ au: 1, ts: 10_000_000 });
    const most = REPAIR_MAX_MS + 1000 / MIN_FPS - REPAIR_GAP_MS;
    assert.ok(s.conn.holdMs <= most, String(s.conn.holdMs));
    s.clock.advance(most);
    assert.deepEqual(s.shown(), [1]);
    assert.equal(s.clock.pending, 0);
  });

  await t.test('a unit whose time came waits behind an earlier one whose time has not', () => {
    const s = live();
    s.clock.advance(5000);
    s.reassembler.repair = 300;
    s.computer.video({ au: 1, ts: 5_000_000 }); // due in 141.7 ms
    s.reassembler.repair = 0;
    s.computer.video({ au: 2, ts: 0 }); // captured long ago: due at once by itself
    assert.deepEqual(s.shown(), []);
    s.clock.advance(142);
    assert.deepEqual(s.shown(), [1, 2]);
  });

  await t.test('units still waiting at the end are never shown', () => {
    const s = live();
    s.reassembler.repair = 400;
    s.computer.video({ au: 1, ts: 0 });
    s.reassembler.wait = 50;
    s.computer.video({ held: true });
    s.conn.close();
    assertReleased(s);
    s.clock.advance(1000);
    assert.deepEqual(s.shown(), []);
  });

  await t.test('a page handler that closes during the picture step stops the rest', () => {
    const s = live();
    s.reassembler.ready.push(FakeReassembler.unit(2, 0));
    s.reassembler.report = { received: 1, lost: 0, rebuilt: 0, runs: 0, through: 1, units: [] };
    const conn = s.conn;
    const events = s.events;
    events.push = function (e) {
      Array.prototype.push.call(this, e);
      if (e.t === 'video') conn.close();
    };
    s.computer.video({ au: 1, ts: 0 });
    assert.deepEqual(events.map((e) => e.t), ['video', 'closed']);
    assert.deepEqual(s.computer.controls(), [{ t: 'bye', reason: 'user' }], 'no loss report after the end');
  });
});

test('UnitHold', async (t) => {
  await t.test('without repairs the hold is 0 and a unit is due at its capture time plus the least delay of 2 s', () => {
    const h = new UnitHold();
    const cases = [
      // [captureMs, now, due]
      [0, 100, 100], // delay 100
      [50, 120, 120], // delay 70: the new least
      [100, 260, 170], // delay 160; least 70
      [2100, 2240, 2240], // delay 140: the delays of 100 and 70 left the window; least 140
      [2200, 2260, 2260], // delay 60, the least again
    ];
    for (const [capture, now, due] of cases) assert.equal(h.due(capture, now), due, `${capture}@${now}`);
    assert.equal(h.holdMs, 0);
  });

  // a frame rate or repair delay no computer streams cannot stretch the hold past its bound
  await t.test('the target follows the frame rate and the repair delay, each within what a computer streams', () => {
    const most = REPAIR_MAX_MS + 1000 / MIN_FPS - REPAIR_GAP_MS;
    const cases = [
      // [fps, repairMs, hold]
      [undefined, 300, 300 + 1000 / 60 - 175], // missing or 0: 60
      [0, 300, 300 + 1000 / 60 - 175],
      [30, 300, 300 + 1000 / 30 - 175],
      [60, 100, 0], // below the gap: no hold
      [60, 0, 0],
      [1e-9, 300, 300 + 1000 / MIN_FPS - REPAIR_GAP_MS],
      [0.5, 300, 300 + 1000 / MIN_FPS - REPAIR_GAP_MS],
      [1e9, 300, 300 + 1000 / MAX_FPS - REPAIR_GAP_MS],
      [-5, 300, 300 + 1000 / 60 - REPAIR_GAP_MS],
      [Infinity, 300, 300 + 1000 / 60 - REPAIR_GAP_MS],
      [NaN, 300, 300 + 1000 / 60 - REPAIR_GAP_MS],
      ['30', 300, 300 + 1000 / 60 - REPAIR_GAP_MS],
      [1e-9, 1e12, most],
      [1e-9, Infinity, most],
      [60, NaN, 0],
      [60, -1, 0],
    ];
    for (const [fps, repair, want] of cases) {
      const h = new UnitHold();
      h.fps = fps;
      h.repairMs = repair;
      h.due(0, 10);
      assert.ok(Math.abs(h.holdMs - want) < 1e-9, `${fps} ${repair}: ${h.holdMs}`);
      assert.ok(h.holdMs <= most);
    }
  });

  await t.test('a rising target applies at once; a falling one drains 1 ms per 8 ms', () => {
    const h = new UnitHold();
    h.repairMs = 300;
    h.due(1000, 1000);
    const top = h.holdMs;
    h.repairMs = 0;
    h.due(1080, 1080);
    assert.ok(Math.abs(h.holdMs - (top - 10)) < 1e-9);
    h.repairMs = 400;
    h.due(1100, 1100);
    assert.ok(Math.abs(h.holdMs - (400 + 1000 / 60 - 175)) < 1e-9);
    h.repairMs = 0;
    h.due(10_000, 10_000);
    assert.equal(h.holdMs, 0, 'never below the target');
  });
});
