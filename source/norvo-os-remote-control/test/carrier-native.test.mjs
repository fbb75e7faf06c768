// The native carrier over a fake shell bridge: the frames both ways, the
// commands and their arguments, held candidates, buffered counts and failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  EVENT,
  BRIDGE_GLOBAL,
  sendFrame,
  frames,
  nativeCarrierAvailable,
  createNativePeer,
} from '../carrier-native.js';
import { traceTo } from '../shared/trace.js';

const encoder = new TextEncoder();
const turn = () => new Promise((r) => setImmediate(r));

// One frame of the data channel.
function frame(kind, bytes) {
  const b = typeof bytes === 'string' ? encoder.encode(bytes) : Uint8Array.from(bytes);
  const out = new Uint8Array(5 + b.length);
  out[0] = kind;
  new DataView(out.buffer).setUint32(1, b.length);
  out.set(b, 5);
  return out;
}
const event = (e) => frame(EVENT, JSON.stringify(e));
const join = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) out.set(p, at), (at += p.length);
  return out;
};

/**
 * A shell bridge whose commands a test answers: calls lists [command, args];
 * answers[command] is a value, or a function of args; pending sends are kept
 * in sends so a test can settle them.
 */
function fakeBridge({ answers = {}, holdSends = false } = {}) {
  const calls = [];
  const sends = [];
  const channels = [];
  class Channel {
    onmessage = null;
    constructor() {
      channels.push(this);
    }
  }
  const bridge = {
    Channel,
    invoke(command, args) {
      calls.push([command, args]);
      if (command === 'carrier_send' && holdSends) {
        return new Promise((resolve, reject) => sends.push({ args, resolve, reject }));
      }
      const a = answers[command];
      try {
        return Promise.resolve(typeof a === 'function' ? a(args) : a);
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  const reported = [];
  const scope = { [BRIDGE_GLOBAL]: bridge, reportError: (e) => reported.push(e), setTimeout };
  return { bridge, scope, calls, sends, channels, reported, deliver: (m) => channels[0].onmessage(m) };
}

async function openPeer(options = {}) {
  const fake = fakeBridge({ answers: { carrier_open: 7, carrier_offer: 'v=0 offer', carrier_path: 'relay', ...options.answers }, holdSends: options.holdSends });
  const peer = await createNativePeer({ iceServers: [{ urls: ['stun:a'] }], scope: fake.scope, ...options.peer });
  const seen = [];
  for (const h of ['onCandidate', 'onOpen', 'onMessage', 'onState', 'onDrain']) peer[h] = (...args) => seen.push([h, ...args]);
  return { ...fake, peer, seen };
}

test('send frames', () => {
  assert.deepEqual([...sendFrame(1, 2, new Uint8Array([9, 8, 7]))], [0, 0, 0, 1, 2, 9, 8, 7]);
  assert.deepEqual([...sendFrame(0xfffffffe, 4, new Uint8Array(0))], [0xff, 0xff, 0xff, 0xfe, 4]);
  assert.deepEqual([...sendFrame(0x01020304, 0, new Uint8Array([1]))], [1, 2, 3, 4, 0, 1]);
});

test('data frames', () => {
  const a = frame(0, [1, 2, 3]);
  const b = frame(EVENT, '{"t":"open"}');
  const read = (m) => frames(m).map((f) => [f.kind, [...f.bytes]]);
  const cases = [
    ['two whole frames and 3 stray bytes', join(a, b, new Uint8Array([1, 0, 0])), [[0, [1, 2, 3]], [EVENT, [...encoder.encode('{"t":"open"}')]]]],
    ['a length past the end', join(a, frame(3, [5, 5, 5]).subarray(0, 7)), [[0, [1, 2, 3]]]],
    ['a huge length', join(a, new Uint8Array([3, 0xff, 0xff, 0xff, 0xff, 1])), [[0, [1, 2, 3]]]],
    ['a frame of length 0', frame(4, []), [[4, []]]],
    ['exactly a header short', new Uint8Array([0, 0, 0, 0]), []],
    ['empty', new Uint8Array(0), []],
    ['kind 9 is kept as it is', frame(9, [1]), [[9, [1]]]],
  ];
  for (const [label, message, expected] of cases) assert.deepEqual(read(message), expected, label);
  const whole = join(a, b);
  assert.deepEqual(read(whole.buffer), read(whole), 'a byte buffer reads the same');
  assert.deepEqual(read([...whole]), read(whole), 'a list of numbers reads the same');
  const offset = join(new Uint8Array([0xee, 0xee]), a).subarray(2);
  assert.deepEqual(read(offset), [[0, [1, 2, 3]]], 'a view not at the start of its buffer');
  assert.ok(frames(whole)[0].bytes.buffer === whole.buffer, 'frames are views, not copies');
});

test('availability', () => {
  const { scope } = fakeBridge();
  assert.equal(nativeCarrierAvailable(scope), true);
  assert.equal(nativeCarrierAvailable({}), false);
  assert.equal(nativeCarrierAvailable({ [BRIDGE_GLOBAL]: { invoke: 'no' } }), false);
  assert.equal(nativeCarrierAvailable(undefined), false);
});

test('commands', async (t) => {
  await t.test('open, offer, answer, candidate, path, close', async () => {
    const p = await openPeer({ peer: { relayOnly: true } });
    const [open] = p.calls;
    assert.equal(open[0], 'carrier_open');
    assert.deepEqual(open[1].iceServers, [{ urls: ['stun:a'] }]);
    assert.equal(open[1].relayOnly, true);
    assert.ok(open[1].data === p.channels[0], 'the data channel goes with carrier_open');

    assert.equal(await p.peer.createOffer(), 'v=0 offer');
    await p.peer.acceptAnswer('v=0 answer');
    await p.peer.addCandidate({ candidate: 'candidate:1', mid: '0', index: 0 });
    assert.equal(await p.peer.path(), 'relay');
    p.peer.close();
    assert.deepEqual(p.calls.slice(1), [
      ['carrier_offer', { id: 7 }],
      ['carrier_answer', { id: 7, sdp: 'v=0 answer' }],
      ['carrier_candidate', { id: 7, candidate: 'candidate:1' }],
      ['carrier_path', { id: 7 }],
      ['carrier_close', { id: 7 }],
    ]);
  });

  await t.test('relayOnly is false unless true', async () => {
    for (const relayOnly of [undefined, false, 'yes']) {
      const p = await openPeer({ peer: { relayOnly } });
      assert.equal(p.calls[0][1].relayOnly, false, String(relayOnly));
    }
  });

  await t.test('failures', async () => {
    const boom = () => {
      throw new Error('native refused');
    };
    const fake = fakeBridge({ answers: { carrier_open: boom } });
    await assert.rejects(createNativePeer({ scope: fake.scope }), /native refused/);
    await assert.rejects(createNativePeer({ scope: {} }), /carrier_unavailable/);

    const p = await openPeer({ answers: { carrier_offer: boom, carrier_answer: boom, carrier_candidate: boom, carrier_path: boom, carrier_close: boom } });
    await assert.rejects(p.peer.createOffer(), /native refused/);
    await assert.rejects(p.peer.acceptAnswer('x'), /native refused/);
    await assert.rejects(p.peer.addCandidate({ candidate: 'c' }), /native refused/);
    // an unknown path and a refused close are no failure for the person, but each leaves a trace
    const traced = [];
    const before = traceTo((where, e) => traced.push([where, e.message]));
    try {
      assert.equal(await p.peer.path(), '');
      p.peer.close();
      await turn();
    } finally {
      traceTo(before);
    }
    assert.deepEqual(traced, [['native carrier: path not read', 'native refused'], ['native carrier: close refused', 'native refused']]);
  });

  await t.test('a send is the raw body; a failed send is the state "failed"', async () => {
    const p = await openPeer({ holdSends: true });
    const record = new Uint8Array([1, 2, 3, 4]);
    assert.equal(p.peer.send(3, record), undefined);
    const [send] = p.sends;
    assert.ok(send.args instanceof Uint8Array, 'not JSON');
    assert.deepEqual([...send.args], [0, 0, 0, 7, 3, 1, 2, 3, 4]);
    send.reject(new Error('gone'));
    await turn();
    assert.deepEqual(p.seen, [['onState', 'failed']]);
  });

  await t.test('a bridge that throws at once fails the same way', async () => {
    const p = await openPeer();
    p.bridge.invoke = () => {
      throw new Error('bridge down');
    };
    p.peer.send(0, new Uint8Array(3));
    p.peer.close();
    await turn();
    assert.deepEqual(p.seen, [['onState', 'failed']]);
  });
});

test('candidates are held until the offer has gone out', async () => {
  const p = await openPeer();
  p.deliver(join(event({ t: 'candidate', candidate: 'c1', mid: '0' }), event({ t: 'candidate', candidate: 'c2' })));
  assert.deepEqual(p.seen, []);
  const offered = p.peer.createOffer();
  p.deliver(event({ t: 'candidate', end: true }));
  const order = [];
  const sdp = await offered.then((s) => (order.push(['offer', s]), s));
  assert.equal(sdp, 'v=0 offer');
  assert.deepEqual(p.seen, [], 'not before the offer is answered');
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(p.seen, [
    ['onCandidate', { candidate: 'c1', mid: '0' }],
    ['onCandidate', { candidate: 'c2', mid: null }],
    ['onCandidate', null],
  ]);
  p.deliver(event({ t: 'candidate', candidate: 'c3', mid: '0' }));
  assert.deepEqual(p.seen.at(-1), ['onCandidate', { candidate: 'c3', mid: '0' }], 'then at once');
});

test('events and records', async (t) => {
  await t.test('open, state, records by channel, unknown and broken events', async () => {
    const p = await openPeer();
    p.deliver(
      join(
        event({ t: 'open' }),
        event({ t: 'state', state: 'connected' }),
        frame(0, [1]),
        frame(9, [2, 2]),
        event({ t: 'mystery' }),
        frame(EVENT, 'not json'),
        frame(EVENT, '[1]'),
        frame(EVENT, 'null'),
        frame(EVENT, [0x7b, 0xff]),
        frame(2, []),
      ),
    );
    assert.deepEqual(
      p.seen.map(([h, ...a]) => [h, ...a.map((x) => (x instanceof Uint8Array ? [...x] : x))]),
      [['onOpen'], ['onState', 'connected'], ['onMessage', 0, [1]], ['onMessage', 9, [2, 2]], ['onMessage', 2, []]],
    );
  });

  await t.test('a handler that throws loses no later frame', async () => {
    const p = await openPeer();
    const got = [];
    p.peer.onMessage = (ch, bytes) => {
      got.push([ch, bytes[0]]);
      if (bytes[0] === 1) throw new Error('handler broke');
    };
    p.deliver(join(frame(0, [1]), frame(0, [2]), frame(1, [3])));
    assert.deepEqual(got, [[0, 1], [0, 2], [1, 3]]);
    assert.equal(p.reported.length, 1);
    assert.equal(p.reported[0].message, 'handler broke');
  });

  await t.test('buffered counts', async () => {
    const p = await openPeer({ holdSends: true });
    const drains = () => p.seen.filter(([h]) => h === 'onDrain').map(([, c]) => c);
    assert.deepEqual([0, 1, 2, 3, 4].map((c) => p.peer.buffered(c)), [0, 0, 0, 0, 0]);
    p.deliver(event({ t: 'buffered', channel: 4, amount: 5000 }));
    assert.equal(p.peer.buffered(4), 5000);
    assert.deepEqual(drains(), [], 'a raised count calls no drain');
    p.deliver(event({ t: 'buffered', channel: 4, amount: 100 }));
    assert.equal(p.peer.buffered(4), 100);
    assert.deepEqual(drains(), [4]);
    p.deliver(event({ t: 'buffered', channel: 4, amount: 100 }));
    assert.deepEqual(drains(), [4], 'an unchanged count calls no drain');
    for (const bad of [{ channel: 2, amount: 0 }, { channel: 7, amount: 0 }, { channel: -1, amount: 0 }, { channel: '4', amount: 0 }, { channel: 4, amount: 'x' }]) {
      p.deliver(event({ t: 'buffered', ...bad }));
    }
    assert.equal(p.peer.buffered(4), 100);
    assert.deepEqual(drains(), [4], 'mv, unknown channels and bad amounts change nothing');

    p.peer.send(4, new Uint8Array(10));
    assert.equal(p.peer.buffered(4), 110, 'a reliable send counts until the native side tells');
    p.sends[0].resolve();
    await turn();
    assert.equal(p.peer.buffered(4), 110);
  });

  await t.test('mv counts its own sends until each is answered', async () => {
    const p = await openPeer({ holdSends: true });
    p.peer.send(2, new Uint8Array(30));
    p.peer.send(2, new Uint8Array(12));
    assert.equal(p.peer.buffered(2), 42);
    p.deliver(event({ t: 'buffered', channel: 2, amount: 0 }));
    assert.equal(p.peer.buffered(2), 42);
    p.sends[0].resolve();
    await turn();
    assert.equal(p.peer.buffered(2), 12);
    p.sends[1].reject(new Error('x'));
    await turn();
    assert.equal(p.peer.buffered(2), 0, 'a refused move is gone too');
  });
});
