import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { WireError, CHANNELS, KIND } from '../core/core.js';
import { Connection } from '../session/connection.js';
import { SessionFailure } from '../session/failures.js';
import {
  openAnyOrigin, awaitReply, OPEN_TIMEOUT_MS, HANDSHAKE_TIMEOUT_MS, DIAL_DISCONNECTED_GRACE_MS,
  EARLY_MAX_COUNT, EARLY_MAX_BYTES, HELD_CANDIDATES_MAX, HELD_CANDIDATE_BYTES,
} from '../session/dial.js';
import { RendezvousError } from '../rendezvous.js';
import { loadTestCore } from './fake-core.mjs';
import { dialRig, BLOB } from './dial-rig.mjs';
import { FakePeer, FakeComputer, text, utf8 } from './session-fakes.mjs';

let real;
before(async () => {
  real = await loadTestCore();
});

const HOST = Object.freeze({ roomId: 'room-1', host: BLOB, origin: 'https://home.example' });

async function expectCode(rig, code, kind = null) {
  await rig.flush();
  assert.equal(rig.settled, true, `the dial should have ended with ${code}`);
  assert.equal(rig.result, null);
  assert.equal(rig.error.code, code, rig.error.stack);
  if (kind) assert.ok(rig.error instanceof kind, `${rig.error.name} is not ${kind.name}`);
  assert.deepEqual(rig.leftovers(), []);
}

test('a pairing from a link: events, signalling, confirmation and the Connection', async () => {
  const rig = dialRig(real);
  await rig.flush();
  assert.equal(rig.socket.url, 'wss://rv.example/v1/dev/room-1');
  rig.socket.open();
  rig.socket.json({ waiting: 'starting' });
  rig.socket.json({ approved: true, iceServers: [{ urls: 'stun:stun.example' }] });
  await rig.flush();
  assert.deepEqual(rig.peer.options, { iceServers: [{ urls: ['stun:stun.example'] }], relayOnly: false });
  assert.equal(rig.sockets[0].sentJson()[0].dev, undefined, 'a pairing knocks without a device id');

  // a candidate of the computer before its answer waits for it; a second answer changes nothing
  rig.fromComputer({ t: 'cand', c: 'candidate:1', mid: '0' });
  rig.fromComputer({ t: 'cand', c: 'candidate:2', mid: 7 });
  rig.fromComputer({ t: 'cand', c: 5 });
  rig.fromComputer({ t: 'cand-end' });
  await rig.flush();
  assert.deepEqual(rig.peer.candidates, []);
  rig.peer.onCandidate({ candidate: 'candidate:local', mid: '0', index: 0 });
  rig.peer.onCandidate({ candidate: 'candidate:nomid', mid: null, index: null });
  rig.peer.onCandidate(null);
  await rig.answer();
  rig.fromComputer({ t: 'answer', sdp: 'v=0 second' });
  rig.fromComputer({ t: 'cand', c: 'candidate:3', mid: '0' });
  await rig.flush();
  assert.deepEqual(rig.peer.answers, ['v=0 answer']);
  assert.deepEqual(rig.peer.candidates, [
    { candidate: 'candidate:1', mid: '0' },
    { candidate: 'candidate:2', mid: null },
    { candidate: 'candidate:3', mid: '0' },
  ]);
  assert.deepEqual(rig.signalled(), [
    { t: 'offer', sdp: 'v=0 offer' },
    { t: 'cand', c: 'candidate:local', mid: '0' },
    { t: 'cand', c: 'candidate:nomid', mid: null },
    { t: 'cand-end' },
  ]);

  await rig.openChannels();
  assert.deepEqual(rig.peer.sent.map(([ch, b]) => [ch, text(b)]), [[CHANNELS.ctl, 'pair1']], 'pair1 goes plain');
  // before the reply, a message on another channel is dropped; after it, everything is early
  const computer = new FakeComputer(rig.peer);
  rig.peer.deliver(CHANNELS.vid, utf8('stray'));
  const early = [
    computer.record(CHANNELS.ctl, KIND.control, '{"t":"hello-early"}'),
    computer.record(CHANNELS.vid, KIND.video, '{"au":1,"ts":0}'),
  ];
  rig.peer.deliver(CHANNELS.ctl, utf8('pair2'));
  rig.peer.deliver(CHANNELS.ctl, early[0]);
  rig.peer.deliver(CHANNELS.vid, early[1]);
  await rig.flush();
  assert.equal(rig.settled, true);
  const conn = rig.result;
  assert.ok(conn instanceof Connection);
  assert.deepEqual(rig.confirms, [{ hostName: 'Studio', scope: 'control', fingerprint: 'AAAA BBBB CCCC DDDD' }]);
  assert.deepEqual(rig.peer.sent.map(([, b]) => text(b)), ['pair1', 'pair3']);
  assert.deepEqual(rig.states(), ['starting', 'approved', 'connecting', 'handshake']);
  assert.deepEqual(conn.welcome, { hostName: 'Studio', scope: 'control', appearance: null, fingerprint: 'AAAA BBBB CCCC DDDD' });
  assert.equal(text(conn.stored.host), 'new pairing blob');
  assert.equal(conn.stored.info.roomId, 'room-1');
  assert.equal(conn.updated, null);
  assert.deepEqual(rig.socket.closeCalls, [[1000, 'done']]);

  // the early records reach the Connection first, after the caller holds it
  rig.clock.advance(0);
  const after = rig.events.slice(4);
  assert.deepEqual(after.map((e) => e.t), ['control', 'video']);
  assert.equal(after[0].message.t, 'hello-early');
  // candidates gathered now are dropped: the rendezvous is gone
  rig.peer.onCandidate({ candidate: 'candidate:late', mid: '0' });
  assert.equal(rig.signalled().length, 4);

  // everything but the live Connection's own is released; its end gives back the rest
  const records = rig.core.handles.filter((h) => !h.freed);
  assert.equal(records.length, 2, 'the records and the reassembler live on');
  conn.close();
  rig.clock.advance(100);
  assert.deepEqual(rig.leftovers(), []);
});

test('a session with a stored computer: hello, welcome, appearance, updated blob', async (t) => {
  const cases = [
    ['no new blob, no appearance', { appearance: '', host: null }, null, null],
    ['appearance of an object', { appearance: '{"theme":"dark"}' }, { theme: 'dark' }, null],
    ['appearance of a list', { appearance: '[1]' }, null, null],
    ['a rotated key', { host: utf8('rotated blob') }, null, 'rotated blob'],
  ];
  for (const [label, welcome, appearance, updated] of cases) {
    await t.test(label, async () => {
      const rig = dialRig(real, { host: HOST, script: { welcome } });
      await rig.upToReply();
      assert.equal(rig.socket.sentJson()[0].dev, 'dev-1', 'a session knocks with its device id');
      assert.deepEqual(rig.peer.sent.map(([, b]) => text(b)), ['hello']);
      await rig.reply('welcome');
      const conn = rig.result;
      assert.ok(conn, String(rig.error?.stack));
      assert.deepEqual(conn.welcome, { hostName: 'Studio', scope: 'control', appearance });
      assert.equal(conn.stored, null);
      assert.equal(conn.updated === null ? null : text(conn.updated), updated);
      assert.deepEqual(rig.confirms, [], 'a session asks nobody');
    });
  }
});

test('a new blob from the welcome is written before the session is reported open', async (t) => {
  await t.test('the dial waits for the write', async () => {
    const writes = [];
    let finish;
    const rig = dialRig(real, {
      host: HOST,
      script: { welcome: { host: utf8('rotated blob') } },
      saveHost: (blob) => {
        writes.push(text(blob));
        return new Promise((r) => {
          finish = r;
        });
      },
    });
    await rig.upToReply();
    await rig.reply('welcome');
    assert.deepEqual(writes, ['rotated blob']);
    assert.equal(rig.settled, false, 'not open before the blob is stored');
    finish();
    await rig.flush();
    assert.ok(rig.result instanceof Connection);
  });

  await t.test('a failed write fails the dial and releases everything', async () => {
    const rig = dialRig(real, {
      host: HOST,
      script: { welcome: { host: utf8('rotated blob') } },
      saveHost: async () => {
        throw new Error('storage transaction aborted');
      },
    });
    await rig.upToReply();
    await rig.reply('welcome');
    await expectCode(rig, 'lost', SessionFailure);
  });

  await t.test('no write without a new blob', async () => {
    let writes = 0;
    const rig = dialRig(real, { host: HOST, saveHost: () => writes++ });
    await rig.upToReply();
    await rig.reply('welcome');
    assert.ok(rig.result);
    assert.equal(writes, 0);
  });
});

test('the origins a dial walks', async (t) => {
  const cases = [
    // [label, options, script, the first socket's host]
    ['the override replaces every origin', { host: HOST, override: 'https://service.example' }, { hostInfo: { origins: ['https://a.example'] } }, 'service.example'],
    ["the blob's origins, in order", { host: HOST }, { hostInfo: { origins: ['https://a.example', 'https://b.example'] } }, 'a.example'],
    ["the blob's rendezvous", { host: HOST }, { hostInfo: { rendezvous: 'https://r.example' } }, 'r.example'],
    ["the host record's origin", { host: HOST }, { hostInfo: { rendezvous: null } }, 'home.example'],
    ["the origin the pairing code names", {}, { linkInfo: { rendezvous: 'https://code.example' } }, 'code.example'],
    ["the link's own origin", {}, {}, 'rv.example'],
  ];
  for (const [label, options, script, first] of cases) {
    await t.test(label, async () => {
      const rig = dialRig(real, { ...options, script });
      await rig.flush();
      assert.equal(new URL(rig.socket.url).host, first);
      rig.socket.closed(4403);
      await expectCode(rig, 'refused');
    });
  }
});

test('the origin walk follows the core verdict', async (t) => {
  const two = { host: HOST, script: { hostInfo: { origins: ['https://a.example', 'https://b.example'] } } };

  await t.test('one origin: no open limit of its own, and its "fallback" failure ends the dial', async () => {
    const rig = dialRig(real, { host: HOST });
    await rig.flush();
    rig.clock.advance(10_000);
    assert.equal(rig.settled, false, 'the last origin waits for its socket');
    rig.socket.closed(4404);
    await expectCode(rig, 'host_offline', SessionFailure); // a RendezvousError becomes a SessionFailure of its code
  });

  await t.test('a first origin that closes with a fallback code moves on at once', async () => {
    const rig = dialRig(real, two);
    await rig.flush();
    rig.socket.open();
    rig.socket.closed(4404);
    await rig.flush();
    assert.equal(rig.sockets.length, 2);
    assert.equal(new URL(rig.socket.url).host, 'b.example');
    rig.socket.closed(4403);
    await expectCode(rig, 'refused');
  });

  await t.test('a first origin silent for 3 s counts as unreachable and moves on', async () => {
    const rig = dialRig(real, two);
    await rig.flush();
    rig.clock.advance(2999);
    await rig.flush();
    assert.equal(rig.sockets.length, 1);
    rig.clock.advance(1);
    await rig.flush();
    assert.equal(rig.sockets.length, 2);
    await rig.admit();
    await rig.answer();
    await rig.openChannels();
    await rig.reply('welcome');
    assert.ok(rig.result instanceof Connection);
  });

  const ends = [
    ['a refusal (4403)', (ws) => ws.closed(4403), 'refused'],
    ['a stop (4408)', (ws) => ws.closed(4408), 'rendezvous_timeout'],
    ['an error word, which has no description', (ws) => { ws.open(); ws.json({ error: 'rate_limited' }); }, 'rate_limited'],
    ['a frame that is not JSON', (ws) => { ws.open(); ws.text('{'); }, 'malformed'],
    ["the computer's own reason", (ws) => ws.closed(4403, 'revoked'), 'revoked'],
  ];
  for (const [label, end, code] of ends) {
    await t.test(`${label} on the first of two origins: the second is never tried`, async () => {
      const rig = dialRig(real, two);
      await rig.flush();
      end(rig.socket);
      await expectCode(rig, code);
      assert.equal(rig.sockets.length, 1);
    });
  }

  await t.test('the admission limit of 60 s ends the walk', async () => {
    const rig = dialRig(real, two);
    await rig.flush();
    rig.socket.open();
    rig.clock.advance(60_000);
    await expectCode(rig, 'rendezvous_timeout');
    assert.equal(rig.sockets.length, 1);
  });
});

test('openAnyOrigin hands each attempt its open limit and answers the first admission', async () => {
  const seen = [];
  const admitted = { iceServers: [] };
  const answers = [
    new RendezvousError('rendezvous_unreachable', { unreachable: true }),
    new RendezvousError('host_offline', { close: 4404 }),
    admitted,
  ];
  const got = await openAnyOrigin({
    core: real,
    origins: ['https://a', 'https://b', 'https://c', 'https://d'],
    roomId: 'r',
    rv: {},
    open: async (o) => {
      seen.push([o.origin, o.openWaitMs]);
      const a = answers.shift();
      if (a instanceof Error) throw a;
      return a;
    },
  });
  assert.equal(got, admitted);
  assert.deepEqual(seen, [['https://a', 3000], ['https://b', 3000], ['https://c', 3000]]);
  // an error that is no RendezvousError ends the walk, whatever it says
  await assert.rejects(
    openAnyOrigin({ core: real, origins: ['https://a', 'https://b'], roomId: 'r', rv: {}, open: async () => { throw Object.assign(new Error('x'), { failure: { unreachable: true } }); } }),
    /x/,
  );
});

test('awaitReply: the first ctl message is the reply; every later one is early, in order', async () => {
  const peer = new FakePeer();
  const { reply, early } = awaitReply(peer);
  peer.deliver(CHANNELS.mv, utf8('m'));
  peer.deliver(CHANNELS.vid, utf8('v'));
  peer.deliver(CHANNELS.ctl, utf8('reply'));
  peer.deliver(CHANNELS.vid, utf8('v2'));
  peer.deliver(CHANNELS.ctl, utf8('c2'));
  assert.equal(text(await reply), 'reply');
  assert.deepEqual(early.map(([ch, b]) => [ch, text(b)]), [[CHANNELS.vid, 'v2'], [CHANNELS.ctl, 'c2']]);
});

// Candidates of HELD_CANDIDATE_BYTES in all, each in a frame the rendezvous takes.
function fillCandidateBytes(r) {
  const piece = 32 * 1024;
  for (let sent = 0; sent < HELD_CANDIDATE_BYTES; sent += piece) r.fromComputer({ t: 'cand', c: 'c'.repeat(piece), mid: '0' });
}

test('every failure of a dial gives its code and leaves nothing behind', async (t) => {
  const cases = [
    // [label, options, drive(rig), code, error type]
    ['device words with a line feed', { device: { name: 'a\nb', platform: 'web', appVersion: '1' } }, async () => {}, 'malformed', WireError],
    ['a link the core refuses', { link: 'https://rv.example/no-fragment' }, async () => {}, 'malformed', WireError],
    ['a blob the core refuses', { host: HOST, script: { sessionStartError: 'version' } }, async () => {}, 'version', WireError],
    ['a host record without a blob', { host: { roomId: 'r' } }, async () => {}, 'malformed', SessionFailure],
    ['the carrier factory fails', { createPeer: () => { throw new Error('no carrier'); } }, (r) => r.admit(), 'lost', SessionFailure],
    ['the carrier reports "failed"', {}, async (r) => { await r.admit(); r.peer.state('failed'); }, 'peer_failed'],
    ['the carrier reports "closed"', {}, async (r) => { await r.admit(); await r.answer(); r.peer.state('closed'); }, 'host_closed'],
    ['the carrier stays "disconnected" for 8 s', {}, async (r) => {
      await r.admit();
      r.peer.state('disconnected');
      r.clock.advance(DIAL_DISCONNECTED_GRACE_MS - 1);
      await r.flush();
      assert.equal(r.settled, false);
      r.peer.state('disconnected'); // keeps the first timer
      r.clock.advance(1);
    }, 'host_closed'],
    ['the channels do not all open in 30 s', {}, async (r) => {
      await r.admit();
      await r.answer();
      r.clock.advance(OPEN_TIMEOUT_MS - 1);
      await r.flush();
      assert.equal(r.settled, false);
      r.clock.advance(1);
    }, 'peer_failed'],
    ['the answer is refused', {}, async (r) => { await r.admit(); r.peer.failAnswer = new Error('bad sdp'); await r.answer(); }, 'peer_failed'],
    ['a candidate is refused', {}, async (r) => {
      await r.admit();
      r.peer.failCandidate = new Error('bad candidate');
      await r.answer();
      r.fromComputer({ t: 'cand', c: 'candidate:x', mid: '0' });
    }, 'peer_failed'],
    ['the rendezvous closes before the answer (4410)', {}, async (r) => { await r.admit(); r.socket.closed(4410); }, 'host_closed'],
    ['the rendezvous closes before the answer with no known code', {}, async (r) => { await r.admit(); r.socket.closed(1000); }, 'rendezvous_closed'],
    ['the rendezvous closes with the computer reason', {}, async (r) => { await r.admit(); r.socket.closed(4403, 'code_expired'); }, 'code_expired'],
    ['hello cannot be sent', { host: HOST }, async (r) => { await r.admit(); await r.answer(); r.peer.refuse.add(CHANNELS.ctl); await r.openChannels(); }, 'lost'],
    ['no reply within 30 s', {}, async (r) => {
      await r.upToReply();
      r.clock.advance(HANDSHAKE_TIMEOUT_MS - 1);
      await r.flush();
      assert.equal(r.settled, false);
      r.clock.advance(1);
    }, 'host_offline'],
    ['pair2 fails its signature', { script: { answerError: 'bad_signature' } }, async (r) => { await r.upToReply(); await r.reply('pair2'); }, 'bad_signature', WireError],
    ['the person says no', { confirm: async () => false }, async (r) => { await r.upToReply(); await r.reply('pair2'); }, 'user'],
    ['the card answers something that is not yes', { confirm: async () => 'yes' }, async (r) => { await r.upToReply(); await r.reply('pair2'); }, 'user'],
    ['the card fails', { confirm: async () => { throw new Error('card'); } }, async (r) => { await r.upToReply(); await r.reply('pair2'); }, 'lost'],
    ['the carrier fails while the card waits', { confirm: () => new Promise(() => {}) }, async (r) => {
      await r.upToReply();
      await r.reply('pair2');
      r.clock.advance(10 * 60_000); // no limit on the person
      await r.flush();
      assert.equal(r.settled, false);
      r.peer.state('failed');
    }, 'peer_failed'],
    ['pair3 cannot be made', { script: { confirmError: 'key_agreement' } }, async (r) => { await r.upToReply(); await r.reply('pair2'); }, 'key_agreement', WireError],
    ['pair3 cannot be sent', {}, async (r) => {
      await r.upToReply();
      r.peer.refuse.add(CHANNELS.ctl);
      await r.reply('pair2');
    }, 'lost'],
    ['the welcome fails its MAC', { host: HOST, script: { welcomeError: 'bad_mac' } }, async (r) => { await r.upToReply(); await r.reply('welcome'); }, 'bad_mac', WireError],
    // what is held while the person confirms, or before the answer, is bounded
    ['records past the held count while the card waits', { confirm: () => new Promise(() => {}) }, async (r) => {
      await r.upToReply();
      await r.reply('pair2');
      for (let i = 0; i < EARLY_MAX_COUNT; i++) r.peer.deliver(CHANNELS.vid, utf8('x'));
      await r.flush();
      assert.equal(r.settled, false, 'a full hold is no failure yet');
      r.peer.deliver(CHANNELS.vid, utf8('x'));
    }, 'too_large'],
    ['records past the held bytes while the card waits', { confirm: () => new Promise(() => {}) }, async (r) => {
      await r.upToReply();
      await r.reply('pair2');
      const big = new Uint8Array(16384);
      for (let i = 0; i * big.length < EARLY_MAX_BYTES; i++) r.peer.deliver(CHANNELS.vid, big);
      await r.flush();
      assert.equal(r.settled, false);
      r.peer.deliver(CHANNELS.vid, utf8('x'));
    }, 'too_large'],
    ['candidates past the held count before the answer', {}, async (r) => {
      await r.admit();
      for (let i = 0; i < HELD_CANDIDATES_MAX; i++) r.fromComputer({ t: 'cand', c: `candidate:${i}`, mid: '0' });
      await r.flush();
      assert.equal(r.settled, false);
      r.fromComputer({ t: 'cand', c: 'candidate:more', mid: '0' });
    }, 'too_large'],
    // the bound counts every candidate of the dial: after the answer, while the
    // person confirms with no time limit, it holds as well
    ['candidates past the count after the answer', { confirm: () => new Promise(() => {}) }, async (r) => {
      await r.admit();
      for (let i = 0; i < 10; i++) r.fromComputer({ t: 'cand', c: `candidate:${i}`, mid: '0' });
      await r.upToReply();
      await r.reply('pair2');
      for (let i = 10; i < HELD_CANDIDATES_MAX; i++) r.fromComputer({ t: 'cand', c: `candidate:${i}`, mid: '0' });
      await r.flush();
      assert.equal(r.settled, false);
      assert.equal(r.peer.candidates.length, HELD_CANDIDATES_MAX, 'each one applied');
      r.fromComputer({ t: 'cand', c: 'candidate:more', mid: '0' });
    }, 'too_large'],
    ['candidate text past the bytes after the answer', {}, async (r) => {
      await r.upToReply();
      fillCandidateBytes(r);
      await r.flush();
      assert.equal(r.settled, false);
      r.fromComputer({ t: 'cand', c: 'c', mid: '0' });
    }, 'too_large'],
    ['candidate text past the held bytes before the answer', {}, async (r) => {
      await r.admit();
      fillCandidateBytes(r);
      await r.flush();
      assert.equal(r.settled, false);
      r.fromComputer({ t: 'cand', c: 'c', mid: '0' });
    }, 'too_large'],
  ];
  for (const [label, options, drive, code, kind] of cases) {
    await t.test(label, async () => {
      const rig = dialRig(real, options);
      await drive(rig);
      await expectCode(rig, code, kind ?? null);
      const states = rig.states();
      // the dial's own states come in order, and nothing after its end
      const order = ['approved', 'connecting', 'handshake'];
      assert.deepEqual(states, order.slice(0, states.length));
      assert.ok(!rig.events.some((e) => e.t !== 'state'));
    });
  }
});

test('what does not end a dial', async (t) => {
  await t.test('"disconnected" then "connected" within 8 s', async () => {
    const rig = dialRig(real);
    await rig.admit();
    rig.peer.state('disconnected');
    rig.clock.advance(7000);
    rig.peer.state('connected');
    rig.clock.advance(7000);
    rig.peer.state('checking');
    await rig.answer();
    await rig.openChannels();
    await rig.reply('pair2');
    assert.ok(rig.result instanceof Connection, String(rig.error?.stack));
  });

  await t.test('a rendezvous close after the answer: the handshake goes on over the channels', async () => {
    const rig = dialRig(real, { host: HOST });
    await rig.admit();
    await rig.answer();
    rig.socket.closed(4410);
    await rig.flush();
    await rig.openChannels();
    await rig.reply('welcome');
    assert.ok(rig.result instanceof Connection);
  });
});
