// The rendezvous client against the test rendezvous service over real sockets
// on loopback: both link kinds end to end, and every fault the service can
// make turned into its failure code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openRendezvous, RendezvousError, CLOSE_CODES } from '../rendezvous.js';
import { b64url } from '../core/core.js';
import { startRendezvous, connectComputer, LoopbackWebSocket } from '../../../testbed/rendezvous-service.mjs';
import { fakeRv, sealed, openSealed, KNOCK } from './fakes.mjs';

const ICE = [{ urls: ['stun:127.0.0.1:3478'] }, { urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c', x: 1 }];

async function setUp(t) {
  const service = await startRendezvous({ staticFiles: false });
  const links = [];
  t.after(async () => {
    for (const l of links) l.ws.terminate();
    await service.close();
  });
  const computer = async (room, name) => {
    const link = await connectComputer(service.origin, room, { name });
    links.push(link);
    return link;
  };
  const open = (options) =>
    openRendezvous({ origin: service.origin, roomId: 'room-1', rv: fakeRv(), WebSocketImpl: LoopbackWebSocket, ...options });
  return { service, computer, open };
}

test('end to end on a fallback rendezvous', async (t) => {
  const { computer, open } = await setUp(t);
  const pc = await computer('room/α');
  const waiting = [];
  const opening = open({ roomId: 'room/α', deviceId: 'dev-1', onWaiting: (w) => waiting.push(w) });

  const knock = await pc.next('knock');
  assert.equal(knock.kind, 'dev');
  assert.equal(knock.dev, 'dev-1');
  assert.deepEqual(b64url.decode(knock.knock), KNOCK);
  pc.send({ t: 'waiting', peer: knock.peer, word: 'starting' });
  pc.send({ t: 'sealed', peer: knock.peer, sealed: sealed({ t: 'cand', c: 'early', mid: '0' }) });
  pc.send({ t: 'approve', peer: knock.peer, iceServers: ICE });
  const signal = await opening;
  assert.deepEqual(waiting, ['starting']);
  assert.deepEqual(signal.iceServers, [{ urls: ['stun:127.0.0.1:3478'] }, { urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'c' }]);

  signal.send({ t: 'offer', sdp: 'v=0' });
  const offer = await pc.next('sealed');
  assert.deepEqual(openSealed(offer.sealed), { t: 'offer', sdp: 'v=0' });

  const got = [];
  const closed = new Promise((resolve) =>
    signal.onMessage((m) => {
      got.push(m);
      if (m.t === 'closed') resolve();
    }),
  );
  pc.send({ t: 'sealed', peer: knock.peer, sealed: sealed({ t: 'answer', sdp: 'a' }) });
  pc.send({ t: 'sealed', peer: knock.peer, sealed: 'bm90IHNlYWxlZA' }); // not from this computer
  pc.send({ t: 'close', peer: knock.peer, code: 4000, reason: 'host_closed' });
  await closed;
  assert.deepEqual(got, [{ t: 'cand', c: 'early', mid: '0' }, { t: 'answer', sdp: 'a' }, { t: 'closed', code: 'host_closed' }]);
  signal.close();
});

test('end to end on a computer name', async (t) => {
  const { service, computer, open } = await setUp(t);
  const pc = await computer('room-2', 'alpha');
  const opening = open({ origin: service.nameOrigin('alpha'), roomId: 'room-2' });
  const knock = await pc.next('knock');
  assert.equal(knock.kind, 'join');
  assert.equal(knock.dev, undefined, 'a pairing sends no dev');
  pc.send({ t: 'waiting', peer: knock.peer, word: 'starting' });
  pc.send({ t: 'approve', peer: knock.peer, iceServers: [{ urls: 'stun:ignored' }] });
  pc.send({ t: 'sealed', peer: knock.peer, sealed: sealed({ ice: [] }) });
  const signal = await opening;
  assert.deepEqual(signal.iceServers, [], 'the sealed ice admits, not the service words');

  signal.send({ t: 'cand-end' });
  assert.deepEqual(openSealed((await pc.next('sealed')).sealed), { t: 'cand-end' });
  const answer = new Promise((resolve) => signal.onMessage(resolve));
  pc.send({ t: 'sealed', peer: knock.peer, sealed: sealed({ t: 'answer', sdp: 's' }) });
  assert.deepEqual(await answer, { t: 'answer', sdp: 's' });

  signal.close();
  const gone = await pc.next('gone');
  assert.deepEqual([gone.code, gone.reason], [1000, 'done']);
});

test('failures at the service', async (t) => {
  const { service, computer, open } = await setUp(t);
  await computer('room-1', 'beta');
  const closeAt = (code) => ({ close: code });
  const unreachable = { unreachable: true };
  // [label, faults, options, code, failure]
  const cases = [
    ['no computer in the room', {}, { roomId: 'empty' }, 'host_offline', closeAt(4404)],
    ['no computer of that name', {}, { origin: service.nameOrigin('nobody') }, 'host_offline', closeAt(4404)],
    ['an upgrade slower than the open limit', { slowUpgradeMs: 1000 }, { openWaitMs: 150 }, 'rendezvous_unreachable', unreachable],
    ['an abrupt drop', { drop: 'knock' }, {}, 'rendezvous_closed', closeAt(1006)],
    ['an abrupt drop on a name', { drop: 'knock' }, { origin: service.nameOrigin('beta') }, 'rendezvous_closed', closeAt(1006)],
    ['a frame that is not JSON', { nonJson: true }, {}, 'malformed', null],
    ['a binary frame that is not JSON on a name', { nonJson: true }, { origin: service.nameOrigin('beta') }, 'malformed', null],
    ['a binary frame on the text kind', { binaryOnText: true }, {}, 'malformed', null],
    ['an error word', { error: 'rate_limited' }, {}, 'rate_limited', null],
    ['an error that is no word', { error: 'Slow Down' }, {}, 'refused', null],
    ['a close reason word', { closeCode: 4403, closeReason: 'user_declined' }, {}, 'user_declined', closeAt(4403)],
    ['a close at once', { closeCode: 4429, closeAt: 'connect' }, {}, 'rate_limited', closeAt(4429)],
    ['an unknown close code', { closeCode: 4999 }, {}, 'rendezvous_closed', closeAt(4999)],
    ...Object.entries(CLOSE_CODES).map(([code, word]) => [`close ${code}`, { closeCode: Number(code) }, {}, word, closeAt(Number(code))]),
    ['a short admission limit', {}, { timeoutMs: 200 }, 'rendezvous_timeout', null],
  ];
  for (const [label, faults, options, code, failure] of cases) {
    await t.test(label, async () => {
      service.setFaults(faults);
      await assert.rejects(open(options), (e) => {
        assert.ok(e instanceof RendezvousError, String(e));
        assert.equal(e.code, code);
        assert.deepEqual(e.failure, failure);
        return true;
      });
    });
  }
  service.setFaults({});

  await t.test('no service at that address', async () => {
    const gone = await startRendezvous({ staticFiles: false });
    await gone.close();
    await assert.rejects(open({ origin: gone.origin }), { code: 'rendezvous_unreachable', failure: { unreachable: true } });
  });
});

test('the computer refuses or leaves', async (t) => {
  const { service, computer, open } = await setUp(t);
  const cases = [
    ['refused with a reason', (pc, k) => pc.send({ t: 'refuse', peer: k.peer, reason: 'unknown_device' }), 'unknown_device', { close: 4403 }],
    ['refused without one', (pc, k) => pc.send({ t: 'refuse', peer: k.peer }), 'refused', { close: 4403 }],
    ['an error word of the computer', (pc, k) => pc.send({ t: 'error', peer: k.peer, word: 'revoked' }), 'revoked', null],
    ['the computer leaves', (pc) => pc.ws.close(), 'host_closed', { close: 4410 }],
    ['a bad ICE list on approval', (pc, k) => (service.setFaults({ badIce: true }), pc.send({ t: 'approve', peer: k.peer, iceServers: [] })), 'malformed', null],
  ];
  for (const [label, act, code, failure] of cases) {
    await t.test(label, async () => {
      const pc = await computer(`room-${label}`);
      const opening = open({ roomId: `room-${label}` });
      act(pc, await pc.next('knock'));
      await assert.rejects(opening, (e) => e instanceof RendezvousError && e.code === code && JSON.stringify(e.failure) === JSON.stringify(failure));
      service.setFaults({});
    });
  }
});
