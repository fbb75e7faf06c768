// The rendezvous client over a fake WebSocket and fake timers: its pure rules,
// both link kinds, admission, held messages, and every failure and its code.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  isName,
  computerOrigins,
  homeHost,
  roomSocketUrl,
  checkIceServers,
  closeReason,
  CLOSE_CODES,
  RendezvousError,
  openRendezvous,
  KEEPALIVE_MS,
  HELD_MAX,
  HELD_MAX_TEXT,
  FRAME_MAX,
  ICE_SERVERS_MAX,
  ICE_URLS_MAX,
  PHASES,
  BEFORE_ADMISSION,
} from '../rendezvous.js';
import { b64url, WireError } from '../core/core.js';
import { FakeClock, FakeWebSocket, fakeRv, sealed, sealedText, KNOCK } from './fakes.mjs';
import { traceTo } from '../shared/trace.js';

const FALLBACK = 'https://rdv.example.net';
const NAME = 'http://alpha.localhost:8443';
const ICE = [{ urls: ['stun:stun.example.net:3478'] }, { urls: 'turn:turn.example.net', username: 'u', credential: 'p' }];
const CHECKED_ICE = [{ urls: ['stun:stun.example.net:3478'] }, { urls: ['turn:turn.example.net'], username: 'u', credential: 'p' }];

test('computer names', () => {
  const cases = [
    ['https://alpha.tunnels.norvo-os.net', true],
    ['https://alpha.tunnels.norvo-os-staging.net', true],
    ['https://alpha.localhost', true],
    ['http://alpha.localhost:8080', true],
    ['https://ALPHA.Localhost', true],
    ['wss://a-1.localhost', true],
    ['https://9.localhost', true],
    ['https://' + 'a'.repeat(63) + '.localhost', true],
    ['https://' + 'a'.repeat(64) + '.localhost', false],
    ['https://rdv2.localhost', false],
    ['https://rdv.tunnels.norvo-os.net', false],
    ['https://-a.localhost', false],
    ['https://a-.localhost', false],
    ['https://a.b.localhost', false],
    ['https://a.b.tunnels.norvo-os.net', false],
    ['https://localhost', false],
    ['https://tunnels.norvo-os.net', false],
    ['https://alpha.norvo-os.net', false],
    ['https://alpha.localhost.example', false],
    ['https://a_b.localhost', false],
    ['https://127.0.0.1:8443', false],
    ['not a url', false],
    ['', false],
    [null, false],
  ];
  for (const [origin, expected] of cases) assert.equal(isName(origin), expected, String(origin));
});

test('socket addresses', () => {
  const cases = [
    [FALLBACK, 'ab/cd', 'wss://rdv.example.net/v1/dev/ab%2Fcd'],
    ['https://rdv.example.net:9443/some/path?q=1#frag', 'r1', 'wss://rdv.example.net:9443/v1/dev/r1'],
    ['http://127.0.0.1:8080', 'room', 'ws://127.0.0.1:8080/v1/dev/room'],
    ['http://localhost:8080/', 'a b', 'ws://localhost:8080/v1/dev/a%20b'],
    [NAME, 'ignored', 'ws://alpha.localhost:8443/_qx/join'],
    ['https://alpha.tunnels.norvo-os.net/x?y#z', 'r', 'wss://alpha.tunnels.norvo-os.net/_qx/join'],
    ['wss://rdv.example.net', 'r', 'wss://rdv.example.net/v1/dev/r'],
  ];
  for (const [origin, room, expected] of cases) assert.equal(roomSocketUrl(origin, room), expected, origin);
  assert.throws(() => roomSocketUrl('no url', 'r'));
});

test('computer origins', () => {
  const cases = [
    [{ origins: ['A', 'B'], rendezvous: 'R' }, 'O', ['A', 'B']],
    [{ origins: [], rendezvous: 'R' }, 'O', ['R']],
    [{ rendezvous: 'R' }, 'O', ['R']],
    [{ origins: [], rendezvous: '' }, 'O', ['O']],
    [{ origins: [], rendezvous: null }, 'O', ['O']],
    [{}, 'O', ['O']],
    [null, 'O', ['O']],
  ];
  for (const [info, origin, expected] of cases) assert.deepEqual(computerOrigins(info, origin), expected, JSON.stringify(info));
  const info = { origins: ['A'] };
  computerOrigins(info, 'O').push('x');
  assert.deepEqual(info.origins, ['A'], 'the answer is a copy');
});

test('the stored computer of a computer name page', () => {
  const home = 'https://alpha.localhost';
  const a = { roomId: 'a', origin: 'https://alpha.localhost/', pairedAt: 10, lastSeen: 50 };
  const b = { roomId: 'b', origin: 'https://alpha.localhost', pairedAt: 50 };
  const c = { roomId: 'c', origin: 'https://beta.localhost', pairedAt: 90, lastSeen: 99 };
  const d = { roomId: 'd', origin: 'https://alpha.localhost', lastSeen: 60 };
  const e = { roomId: 'e', origin: 'not a url', lastSeen: 1000 };

  assert.equal(homeHost([a, b, c], FALLBACK), null, 'a fallback page serves every computer');
  assert.equal(homeHost([a, b, c], 'not a url'), null);
  assert.equal(homeHost([a, b], home + '/some/page?x'), a, 'same used time: the earlier record wins');
  assert.equal(homeHost([b, a], home), b, 'same used time: the earlier record wins');
  assert.equal(homeHost([a, b, d], home), d, 'the greatest of lastSeen and pairedAt');
  assert.equal(homeHost([c, e], home), null);
  assert.equal(homeHost([], home), null);
  assert.equal(homeHost([{ roomId: 'x', origin: home }], home).roomId, 'x', 'missing times count as 0');

  const originsOf = (r) => [r.origin, ...(r.more ?? [])];
  const f = { roomId: 'f', origin: FALLBACK, more: ['bad', 'http://alpha.localhost:1'], lastSeen: 5 };
  const g = { roomId: 'g', origin: FALLBACK, more: ['https://alpha.localhost'], lastSeen: 3 };
  assert.equal(homeHost([f, g], home, originsOf), g, 'another port is another origin');
  assert.equal(homeHost([f, g], 'http://alpha.localhost:1', originsOf), f);
});

test('ICE server lists', () => {
  const cases = [
    ['empty', [], []],
    ['a text urls', [{ urls: 'turn:x' }], [{ urls: ['turn:x'] }]],
    ['non-text urls dropped', [{ urls: [5, 'stun:y'] }], [{ urls: ['stun:y'] }]],
    ['credentials kept when text', [{ urls: ['turns:z'], username: 'u', credential: 'c', extra: 1 }], [{ urls: ['turns:z'], username: 'u', credential: 'c' }]],
    ['a number credential dropped', [{ urls: 'turn:x', username: 'u', credential: 7 }], [{ urls: ['turn:x'], username: 'u' }]],
    ['order kept', ICE, CHECKED_ICE],
    ['an http address', [{ urls: ['stun:a', 'http:b'] }], null],
    ['upper-case scheme', [{ urls: 'STUN:a' }], null],
    ['only numbers', [{ urls: [1, 2] }], null],
    ['no urls', [{ username: 'u' }], null],
    ['an empty urls list', [{ urls: [] }], null],
    ['null in the list', [{ urls: 'stun:a' }, null], null],
    ['a text entry', ['stun:a'], null],
    ['a list entry', [['stun:a']], null],
    ['not a list', { urls: 'stun:a' }, null],
    ['undefined', undefined, null],
    // one list past its bounds refuses the whole list
    ['the most servers', Array(ICE_SERVERS_MAX).fill({ urls: 'stun:a' }), Array(ICE_SERVERS_MAX).fill({ urls: ['stun:a'] })],
    ['one server too many', Array(ICE_SERVERS_MAX + 1).fill({ urls: 'stun:a' }), null],
    ['a million servers', Array(1_000_000).fill({ urls: 'stun:a' }), null],
    ['the most addresses', [{ urls: Array(ICE_URLS_MAX).fill('turn:b') }], [{ urls: Array(ICE_URLS_MAX).fill('turn:b') }]],
    ['one address too many', [{ urls: Array(ICE_URLS_MAX + 1).fill('turn:b') }], null],
    ['too many, though not all text', [{ urls: ['turn:b', ...Array(ICE_URLS_MAX).fill(0)] }], null],
  ];
  for (const [label, value, expected] of cases) {
    const got = checkIceServers(value);
    assert.deepEqual(got, expected, label);
    if (got) {
      assert.ok(Object.isFrozen(got) && got.every((s) => Object.isFrozen(s) && Object.isFrozen(s.urls)), `${label}: frozen`);
    }
  }
});

test('the phases of an attempt', () => {
  const names = Object.keys(PHASES);
  for (const [phase, next] of Object.entries(PHASES)) {
    assert.ok(Object.isFrozen(next), phase);
    for (const n of next) assert.ok(names.includes(n) && n !== phase, `${phase} -> ${n}`);
  }
  // every phase is reached from the first, and every one ends in rejected or done
  const reached = new Set(['creating']);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of [...reached]) {
      for (const n of PHASES[p]) {
        if (reached.has(n)) continue;
        reached.add(n);
        grew = true;
      }
    }
  }
  assert.deepEqual([...reached].sort(), [...names].sort());
  assert.deepEqual(names.filter((p) => PHASES[p].length === 0).sort(), ['done', 'rejected']);
  // before admission an attempt can only be rejected or admitted; after it, never rejected
  for (const p of BEFORE_ADMISSION) assert.ok(PHASES[p].includes('rejected') && !PHASES[p].includes('done'), p);
  for (const p of names.filter((q) => !BEFORE_ADMISSION.includes(q))) assert.ok(!PHASES[p].includes('rejected'), p);
});

test('close reasons', () => {
  const cases = [
    [{ code: 1000, reason: ' host_closed ' }, 'host_closed'],
    [{ code: 4404, reason: 'Bye!' }, 'host_offline'],
    [{ code: 4999, reason: 'ab' }, 'rendezvous_closed'],
    [{ code: 4403, reason: 'user_declined' }, 'user_declined'],
    [{ code: 4403, reason: '' }, 'refused'],
    [{ code: 4400 }, 'malformed'],
    [{ code: 4408 }, 'rendezvous_timeout'],
    [{ code: 4410 }, 'host_closed'],
    [{ code: 4413 }, 'too_large'],
    [{ code: 4429 }, 'rate_limited'],
    [{ code: 1006, reason: '' }, 'rendezvous_closed'],
    [{ code: 4404, reason: 'x'.repeat(33) }, 'host_offline'],
    [{ code: 4404, reason: 'x'.repeat(32) }, 'x'.repeat(32)],
    [{ code: 4404, reason: 'Host_Offline' }, 'host_offline'],
    [{}, 'rendezvous_closed'],
    [undefined, 'rendezvous_closed'],
  ];
  for (const [event, expected] of cases) assert.equal(closeReason(event), expected, JSON.stringify(event));
  assert.ok(Object.isFrozen(CLOSE_CODES));
  assert.deepEqual(Object.keys(CLOSE_CODES).map(Number), [4400, 4403, 4404, 4408, 4410, 4413, 4429]);
});

test('RendezvousError', () => {
  const e = new RendezvousError('host_offline', { close: 4404 });
  assert.ok(e instanceof Error);
  assert.equal(e.name, 'RendezvousError');
  assert.equal(e.message, 'rendezvous: host_offline');
  assert.equal(e.code, 'host_offline');
  assert.deepEqual(e.failure, { close: 4404 });
  assert.equal(new RendezvousError('malformed').failure, null);
});

// ---- attempts ----------------------------------------------------------------

let clock;
beforeEach(() => {
  FakeWebSocket.reset();
  clock = new FakeClock();
});

function attempt(options = {}) {
  const waiting = [];
  const promise = openRendezvous({
    origin: FALLBACK,
    roomId: 'room/1',
    rv: fakeRv(),
    onWaiting: (w) => waiting.push(w),
    WebSocketImpl: FakeWebSocket,
    timers: clock.timers(),
    ...options,
  });
  const outcome = { value: undefined, error: undefined, done: false };
  promise.then(
    (v) => Object.assign(outcome, { value: v, done: true }),
    (e) => Object.assign(outcome, { error: e, done: true }),
  );
  return { promise, ws: FakeWebSocket.last, waiting, outcome };
}
const turn = () => new Promise((r) => setImmediate(r));

async function admittedFallback(options) {
  const a = attempt(options);
  a.ws.open();
  a.ws.json({ approved: true, iceServers: ICE });
  a.signal = await a.promise;
  return a;
}

async function admittedName(options) {
  const a = attempt({ origin: NAME, ...options });
  a.ws.open();
  a.ws.binaryJson({ sealed: sealed({ ice: ICE }) });
  a.signal = await a.promise;
  return a;
}

test('admission on a fallback rendezvous', async (t) => {
  await t.test('knock, waiting words, approval and sealed messages in text frames', async () => {
    const a = attempt({ deviceId: 'dev-7' });
    assert.equal(a.ws.url, 'wss://rdv.example.net/v1/dev/room%2F1');
    assert.equal(a.ws.sent.length, 0, 'nothing before the socket opens');
    a.ws.open();
    assert.deepEqual(a.ws.sentJson(), [{ knock: b64url.encode(KNOCK), dev: 'dev-7' }]);
    assert.equal(typeof a.ws.sent[0], 'string');
    a.ws.json({ waiting: 'starting' });
    a.ws.json({ waiting: 'waking' });
    a.ws.json({ sealed: sealed({ t: 'early', n: 1 }) });
    await turn();
    assert.deepEqual(a.waiting, ['starting', 'waking']);
    assert.equal(a.outcome.done, false);

    a.ws.json({ approved: true, iceServers: ICE });
    const signal = await a.promise;
    assert.deepEqual(signal.iceServers, CHECKED_ICE);
    assert.ok(Object.isFrozen(signal));

    signal.send({ t: 'offer', sdp: 'v=0' });
    assert.equal(typeof a.ws.sent[1], 'string');
    assert.deepEqual(a.ws.sentJson()[1], { sealed: sealed({ t: 'offer', sdp: 'v=0' }) });

    a.ws.json({ sealed: sealed({ t: 'answer', sdp: 'a' }) });
    const got = [];
    signal.onMessage((m) => got.push(m));
    assert.deepEqual(got, [{ t: 'early', n: 1 }, { t: 'answer', sdp: 'a' }], 'held messages first, in order');
    a.ws.json({ sealed: sealed({ t: 'cand', c: 'x', mid: '0' }) });
    a.ws.json({ waiting: 'late' });
    assert.deepEqual(got.at(-1), { t: 'cand', c: 'x', mid: '0' });
    assert.deepEqual(a.waiting, ['starting', 'waking'], 'no waiting words after admission');

    signal.close();
    assert.deepEqual(a.ws.closeCalls, [[1000, 'done']]);
    assert.equal(clock.pending, 0, 'no timer left');
  });

  await t.test('a pairing knocks without dev; no keep-alive on a fallback', async () => {
    const a = await admittedFallback();
    assert.deepEqual(a.ws.sentJson()[0], { knock: b64url.encode(KNOCK) });
    clock.advance(KEEPALIVE_MS * 3);
    assert.equal(a.ws.sent.length, 1);
    assert.equal(a.ws.binaryType, 'blob', 'binary frames are never read here');
  });

  await t.test('frames that are not for the client are ignored', async () => {
    const a = attempt();
    a.ws.open();
    for (const text of ['5', 'null', '"text"', '[1,2]', 'true', '{}', '{"approved":"true"}', '{"approved":1}', '{"error":5}', '{"waiting":3}', '{"sealed":7}']) {
      a.ws.text(text);
    }
    // a sealed frame that does not open is dropped, and leaves a trace
    const traced = [];
    const before = traceTo((where) => traced.push(where));
    try {
      a.ws.json({ sealed: 'not-base64url!' });
      a.ws.json({ sealed: b64url.encode(new TextEncoder().encode('someone else')) });
      a.ws.json({ sealed: sealedText('not json') });
    } finally {
      traceTo(before);
    }
    assert.deepEqual(traced, Array(3).fill('rendezvous: a sealed frame not from this computer'));
    for (const v of [5, null, 'x', [1]]) a.ws.json({ sealed: sealed(v) });
    a.ws.json({ sealed: sealed({ ice: [{ urls: 'http:x' }] }) });
    await turn();
    assert.equal(a.outcome.done, false);
    a.ws.json({ approved: true, iceServers: [] });
    const signal = await a.promise;
    assert.deepEqual(signal.iceServers, []);
    const got = [];
    signal.onMessage((m) => got.push(m));
    assert.deepEqual(got, [5, null, 'x', [1], { ice: [{ urls: 'http:x' }] }], 'every opened message is held, in order; a fallback admits by its own frame');
  });
});

test('admission on a computer name', async (t) => {
  await t.test('binary JSON, the service words ignored, sealed ice admits', async () => {
    const a = attempt({ origin: NAME, deviceId: 'd1', roomId: 'ignored' });
    assert.equal(a.ws.url, 'ws://alpha.localhost:8443/_qx/join');
    assert.equal(a.ws.binaryType, 'arraybuffer');
    a.ws.open();
    assert.ok(a.ws.sent[0] instanceof Uint8Array, 'the knock goes in a binary frame');
    assert.deepEqual(a.ws.sentJson(), [{ knock: b64url.encode(KNOCK), dev: 'd1' }]);
    a.ws.text('{"approved":true,"iceServers":[]}');
    a.ws.text('{"t":"waiting"}');
    a.ws.text('pong');
    a.ws.text('not json at all');
    a.ws.text(JSON.stringify({ sealed: sealed({ ice: [] }) }));
    a.ws.binaryJson({ approved: true, iceServers: [] });
    a.ws.binaryJson({ waiting: 'starting' });
    a.ws.binaryJson({ sealed: sealed({ t: 'cand', c: 'early', mid: null }) });
    a.ws.binaryJson({ sealed: sealed([]) });
    await turn();
    assert.equal(a.outcome.done, false, 'text frames and an approved frame do not admit');
    assert.deepEqual(a.waiting, ['starting']);

    a.ws.binaryJson({ sealed: sealed({ ice: ICE }) });
    const signal = await a.promise;
    assert.deepEqual(signal.iceServers, CHECKED_ICE);
    signal.send({ t: 'cand-end' });
    assert.ok(a.ws.sent[1] instanceof Uint8Array);
    assert.deepEqual(a.ws.sentJson()[1], { sealed: sealed({ t: 'cand-end' }) });

    const got = [];
    signal.onMessage((m) => got.push(m));
    a.ws.binaryJson({ sealed: sealed(null) });
    a.ws.binaryJson({ sealed: sealed({ ice: [] }) });
    a.ws.binary(new Uint8Array([0x7b, 0xff, 0x7d])); // "{\uFFFD}": invalid UTF-8 parses as nothing
    assert.deepEqual(got, [{ t: 'cand', c: 'early', mid: null }, [], null, { ice: [] }], 'after admission an ice message is an ordinary one');
  });

  await t.test('"ping" every 20 s from the opening, through admission, until close', async () => {
    const a = attempt({ origin: NAME, timeoutMs: 10 * 60000 });
    clock.advance(KEEPALIVE_MS * 2);
    assert.equal(a.ws.sent.length, 0, 'no keep-alive before the socket opens');
    a.ws.open();
    clock.advance(KEEPALIVE_MS - 1);
    assert.equal(a.ws.sent.length, 1);
    clock.advance(1);
    assert.equal(a.ws.sent[1], 'ping');
    a.ws.binaryJson({ sealed: sealed({ ice: [] }) });
    const signal = await a.promise;
    clock.advance(KEEPALIVE_MS * 2);
    assert.deepEqual(a.ws.sent.slice(1), ['ping', 'ping', 'ping']);
    signal.close();
    clock.advance(KEEPALIVE_MS * 3);
    assert.equal(a.ws.sent.length, 4, 'the keep-alive stops at close()');
    assert.equal(clock.pending, 0);
  });

  await t.test('the keep-alive stops when the socket closes', async () => {
    const a = await admittedName();
    a.ws.closed(1006);
    clock.advance(KEEPALIVE_MS * 3);
    assert.equal(a.ws.sent.filter((s) => s === 'ping').length, 0);
    assert.equal(clock.pending, 0);
  });
});

test('failures before admission', async (t) => {
  const unreachable = { unreachable: true };
  // [label, options, drive(ws), code, failure]
  const cases = [
    ['socket error', {}, (ws) => ws.error(), 'rendezvous_unreachable', unreachable],
    ['socket error after opening', {}, (ws) => (ws.open(), ws.error()), 'rendezvous_unreachable', unreachable],
    ['no open within openWaitMs', { openWaitMs: 3000 }, () => clock.advance(3000), 'rendezvous_unreachable', unreachable],
    ['no admission within 60 s', {}, (ws) => (ws.open(), clock.advance(59999), clock.advance(1)), 'rendezvous_timeout', null],
    ['a shorter admission limit', { timeoutMs: 50 }, () => clock.advance(50), 'rendezvous_timeout', null],
    ['close 4404', {}, (ws) => (ws.open(), ws.closed(4404, '')), 'host_offline', { close: 4404 }],
    ['close with the computer reason', {}, (ws) => (ws.open(), ws.closed(4403, 'user_declined')), 'user_declined', { close: 4403 }],
    ['close 1006 before opening', {}, (ws) => ws.closed(1006), 'rendezvous_closed', { close: 1006 }],
    ['close without a code', {}, (ws) => ws.closed(undefined), 'rendezvous_closed', unreachable],
    ['close with a fractional code', {}, (ws) => ws.closed(4404.5), 'rendezvous_closed', unreachable],
    ['non-JSON text', {}, (ws) => (ws.open(), ws.text('<html>')), 'malformed', null],
    ['a binary frame on a fallback', {}, (ws) => (ws.open(), ws.binaryJson({ approved: true, iceServers: [] })), 'malformed', null],
    ['non-JSON binary on a name', { origin: NAME }, (ws) => (ws.open(), ws.binary('nope')), 'malformed', null],
    ['error rate_limited', {}, (ws) => (ws.open(), ws.json({ error: 'rate_limited' })), 'rate_limited', null],
    ['error that is no word', {}, (ws) => (ws.open(), ws.json({ error: 'Too Many' })), 'refused', null],
    ['error of two letters', {}, (ws) => (ws.open(), ws.json({ error: 'no' })), 'refused', null],
    ['error on a name', { origin: NAME }, (ws) => (ws.open(), ws.binaryJson({ error: 'host_offline' })), 'host_offline', null],
    ['fallback approval with http: urls', {}, (ws) => (ws.open(), ws.json({ approved: true, iceServers: [{ urls: 'http:x' }] })), 'malformed', null],
    ['fallback approval without a list', {}, (ws) => (ws.open(), ws.json({ approved: true })), 'malformed', null],
    ['name admission with a bad list', { origin: NAME }, (ws) => (ws.open(), ws.binaryJson({ sealed: sealed({ ice: [null] }) })), 'malformed', null],
  ];
  for (const [label, options, drive, code, failure] of cases) {
    await t.test(label, async () => {
      FakeWebSocket.reset();
      clock = new FakeClock();
      const a = attempt(options);
      drive(a.ws);
      await turn();
      assert.ok(a.outcome.error instanceof RendezvousError, `rejected with a RendezvousError: ${a.outcome.error}`);
      assert.equal(a.outcome.error.code, code);
      assert.deepEqual(a.outcome.error.failure, failure);
      assert.ok(a.ws.closeCalls.length >= 1 || a.ws.readyState === 3, 'the socket is closed');
      assert.equal(clock.pending, 0, 'every timer stopped');
      // Later events change nothing and raise nothing.
      a.ws.open();
      a.ws.json({ approved: true, iceServers: [] });
      a.ws.error();
      a.ws.closed(4404);
      clock.advance(120000);
      assert.equal(a.ws.sent.filter((s) => s === 'ping').length, 0);
    });
  }

  await t.test('a frame past FRAME_MAX is refused "too_large" before it is decoded', async (st) => {
    const parse = st.mock.method(JSON, 'parse');
    const big = 256 * 1024 * 1024;
    // [label, origin, frame]: a text frame on a fallback, a binary one on a name
    const cases = [
      ['one character too many', FALLBACK, JSON.stringify({ sealed: 'A'.repeat(FRAME_MAX - 12) })],
      ['one byte too many', NAME, new TextEncoder().encode(JSON.stringify({ sealed: 'A'.repeat(FRAME_MAX - 12) })).buffer],
      ['256 MiB of text', FALLBACK, '{"sealed":"' + 'A'.repeat(big) + '"}'],
      ['256 MiB of bytes', NAME, new ArrayBuffer(big)],
    ];
    for (const [label, origin, frame] of cases) {
      FakeWebSocket.reset();
      const rv = fakeRv();
      let opened = 0;
      const openJson = rv.openJson;
      rv.openJson = (text) => (opened++, openJson(text));
      const a = attempt({ origin, rv });
      a.ws.open();
      parse.mock.resetCalls();
      const start = performance.now();
      a.ws.text(frame);
      const ms = performance.now() - start;
      await turn();
      assert.equal(a.outcome.error?.code, 'too_large', label);
      assert.equal(parse.mock.callCount(), 0, `${label}: never parsed`);
      assert.equal(opened, 0, `${label}: never opened`);
      // decoding 256 MiB takes about a second; refusing it reads only its length
      assert.ok(ms < 250, `${label}: ${ms.toFixed(1)} ms`);
    }
    // the longest frame still passes
    FakeWebSocket.reset();
    const a = attempt();
    a.ws.open();
    const head = '{"approved":true,"iceServers":[],"pad":"';
    const longest = head + 'A'.repeat(FRAME_MAX - head.length - 2) + '"}';
    assert.equal(longest.length, FRAME_MAX);
    a.ws.text(longest);
    await turn();
    assert.equal(a.outcome.error, undefined);
    assert.ok(a.outcome.value, 'admitted');
  });

  await t.test('a socket that opens after the open limit is closed at the limit', async () => {
    const a = attempt({ openWaitMs: 3000 });
    clock.advance(2999);
    await turn();
    assert.equal(a.outcome.done, false);
    clock.advance(1);
    await turn();
    assert.equal(a.outcome.error.code, 'rendezvous_unreachable');
    assert.equal(a.ws.closeCalls.length, 1);
    clock.advance(1000);
    a.ws.open();
    assert.equal(a.ws.sent.length, 0, 'no knock on a socket given up');
  });

  await t.test('an open in time stops the open limit', async () => {
    const a = attempt({ openWaitMs: 3000 });
    clock.advance(2000);
    a.ws.open();
    clock.advance(5000);
    a.ws.json({ approved: true, iceServers: [] });
    await a.promise;
  });

  await t.test('a socket that cannot be made', async () => {
    for (const [label, options] of [
      ['the constructor throws', { WebSocketImpl: class { constructor() { throw new Error('SecurityError'); } } }],
      ['the origin does not parse', { origin: 'no url' }],
      ['no WebSocket at all', { WebSocketImpl: undefined }],
    ]) {
      clock = new FakeClock();
      const { promise } = attempt(options);
      await assert.rejects(promise, (e) => e instanceof RendezvousError && e.code === 'rendezvous_unreachable' && e.failure.unreachable === true, label);
      assert.equal(clock.pending, 0, label);
    }
  });

  await t.test('a knock that the core refuses rejects with its error', async () => {
    const a = attempt({ rv: fakeRv({ knock: () => { throw new WireError('order'); } }) });
    a.ws.open();
    await assert.rejects(a.promise, (e) => e instanceof WireError && e.code === 'order');
    assert.equal(a.ws.closeCalls.length, 1);
    assert.equal(clock.pending, 0);
  });
});

test('after admission', async (t) => {
  await t.test('a close reaches the listener once, as its reason word', async () => {
    for (const make of [admittedFallback, admittedName]) {
      const a = await make();
      const got = [];
      a.signal.onMessage((m) => got.push(m));
      a.ws.closed(4404, '');
      a.ws.closed(4410, '');
      assert.deepEqual(got, [{ t: 'closed', code: 'host_offline' }]);
    }
  });

  await t.test('what waits for a listener is bounded: past it the socket closes "too_large"', async () => {
    const cases = [
      ['count', () => Array.from({ length: HELD_MAX + 1 }, (_, n) => sealed({ t: 'cand', c: 'x', n }))],
      ['text', () => {
        const one = sealed({ t: 'cand', c: 'x'.repeat(40000) });
        return Array.from({ length: Math.ceil(HELD_MAX_TEXT / one.length) + 1 }, () => one);
      }],
    ];
    for (const [what, frames] of cases) {
      const a = await admittedFallback();
      for (const f of frames()) a.ws.json({ sealed: f });
      assert.equal(a.ws.closeCalls.length, 1, what);
      a.ws.closed(1006, '');
      const got = [];
      a.signal.onMessage((m) => got.push(m));
      assert.deepEqual(got, [{ t: 'closed', code: 'too_large' }], what);
    }
    // before admission the attempt fails with the same word
    const b = attempt();
    b.ws.open();
    for (let n = 0; n <= HELD_MAX; n++) b.ws.json({ sealed: sealed({ t: 'cand', n }) });
    await turn();
    assert.equal(b.outcome.error.code, 'too_large');
  });

  await t.test('a close before the listener is set is kept after the held messages', async () => {
    const a = await admittedFallback();
    a.ws.json({ sealed: sealed({ t: 'answer', sdp: 's' }) });
    a.ws.closed(4000, 'host_closed');
    const got = [];
    a.signal.onMessage((m) => got.push(m));
    assert.deepEqual(got, [{ t: 'answer', sdp: 's' }, { t: 'closed', code: 'host_closed' }]);
  });

  await t.test('an error, malformed or too long frame only closes the socket; the close tells the listener', async () => {
    for (const frame of [{ error: 'rate_limited' }, 'garbage', JSON.stringify({ sealed: 'A'.repeat(FRAME_MAX) })]) {
      const a = await admittedFallback();
      const got = [];
      a.signal.onMessage((m) => got.push(m));
      if (typeof frame === 'string') a.ws.text(frame);
      else a.ws.json(frame);
      assert.equal(a.ws.closeCalls.length, 1);
      a.ws.json({ sealed: sealed({ t: 'after' }) });
      assert.deepEqual(got, [], 'nothing after the failure but the close');
      a.ws.closed(1005, '');
      assert.deepEqual(got, [{ t: 'closed', code: 'rendezvous_closed' }]);
    }
  });

  await t.test('a socket error closes the socket; the close tells the listener', async () => {
    const a = await admittedName();
    const got = [];
    a.signal.onMessage((m) => got.push(m));
    a.ws.error();
    assert.equal(a.ws.closeCalls.length, 1);
    a.ws.closed(1006, '');
    assert.deepEqual(got, [{ t: 'closed', code: 'rendezvous_closed' }]);
  });

  await t.test("after the dial's close() nothing more is delivered", async () => {
    const a = await admittedFallback();
    const got = [];
    a.signal.onMessage((m) => got.push(m));
    a.signal.close();
    a.ws.json({ sealed: sealed({ t: 'late' }) });
    a.ws.closed(1000, 'done');
    a.signal.onMessage((m) => got.push(m));
    assert.deepEqual(got, []);
  });

  await t.test('close() on a socket already closed is no failure', async () => {
    const a = await admittedFallback();
    a.ws.closed(1000, '');
    a.ws.close = () => {
      throw new Error('InvalidStateError');
    };
    a.signal.close();
    a.signal.close();
  });

  await t.test('a replaced listener takes the rest', async () => {
    const a = await admittedFallback();
    for (const n of [1, 2, 3]) a.ws.json({ sealed: sealed({ n }) });
    const first = [];
    const second = [];
    const secondFn = (m) => second.push(m);
    a.signal.onMessage((m) => {
      first.push(m);
      if (m.n === 1) a.signal.onMessage(secondFn);
    });
    assert.deepEqual(first, [{ n: 1 }]);
    assert.deepEqual(second, [{ n: 2 }, { n: 3 }]);
  });

  await t.test('timer ends after admission change nothing', async () => {
    const a = await admittedFallback({ openWaitMs: 3000 });
    const got = [];
    a.signal.onMessage((m) => got.push(m));
    clock.advance(120000);
    assert.equal(a.ws.closeCalls.length, 0);
    assert.deepEqual(got, []);
  });
});
