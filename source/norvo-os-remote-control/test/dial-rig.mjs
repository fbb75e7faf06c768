// A dial between fakes: a core whose handshake objects the test scripts (the
// real core decides the origin verdicts and reads the payloads), the real
// rendezvous client over scripted sockets, a fake carrier and fake timers.
// Every handle, socket, peer and timer is counted so that a test can show that
// a failed dial leaves nothing behind.
import { WireError } from '../core/core.js';
import { dial } from '../session.js';
import { FakeWebSocket, sealed, openSealed, KNOCK } from './fakes.mjs';
import { FakeHandle, FakeRecords, FakePeer, connectionCore, sessionTimers, utf8, text } from './session-fakes.mjs';

export const LINK = 'https://rv.example/pair#abcdefghijklmnop';
export const BLOB = utf8('stored blob');

class FakeRv extends FakeHandle {
  knock() {
    return KNOCK;
  }
  sealJson(message) {
    return sealed(message);
  }
  openJson(t) {
    return openSealed(t);
  }
}

/**
 * A core for dials. script may set: linkInfo, hostInfo (objects), pairStartError,
 * sessionStartError, offer (the pairing offer), answerError, welcome (the
 * welcome answer without records), welcomeError, confirmError.
 */
export function dialCore(real, script = {}) {
  const base = connectionCore(real);
  const handles = [];
  const track = (h) => {
    handles.push(h);
    return h;
  };
  const core = {
    ...base,
    handles,
    reassembler(opts) {
      return track(base.reassembler.call(core, opts));
    },
    get originWait() {
      return real.originWait;
    },
    originVerdict: (socket, failure) => real.originVerdict(socket, failure),
    linkInfo(link) {
      if (typeof link !== 'string' || !link.includes('#')) throw new WireError('malformed');
      return { roomId: 'room-1', rendezvous: null, origins: [], fingerprint: 'AAAA BBBB CCCC DDDD', ...script.linkInfo };
    },
    hostInfo(blob) {
      if (!(blob instanceof Uint8Array)) throw new WireError('malformed');
      return { roomId: 'room-1', deviceId: 'dev-1', rendezvous: 'https://rv.example', origins: [], hostName: 'Studio', scope: 'control', ...script.hostInfo };
    },
    pairStart(link, device) {
      for (const w of [device?.name, device?.platform, device?.appVersion]) {
        if (typeof w !== 'string' || w.includes('\n')) throw new WireError('malformed');
      }
      if (script.pairStartError) throw new WireError(script.pairStartError);
      const pairing = track(new FakeHandle());
      pairing.pair1 = utf8('pair1');
      pairing.rendezvous = track(new FakeRv());
      pairing.answer = (pair2) => {
        if (pairing.handle === 0) throw new WireError('order');
        if (script.answerError) throw new WireError(script.answerError);
        if (text(pair2) !== 'pair2') throw new WireError('malformed');
        return { hostName: 'Studio', scope: 'control', fingerprint: 'AAAA BBBB CCCC DDDD', ...script.offer };
      };
      pairing.confirm = () => {
        if (script.confirmError) throw new WireError(script.confirmError);
        const records = track(new FakeRecords('d'));
        pairing.free();
        return { pair3: utf8('pair3'), host: utf8('new pairing blob'), records };
      };
      return pairing;
    },
    sessionStart(blob) {
      if (!(blob instanceof Uint8Array)) throw new WireError('malformed');
      if (script.sessionStartError) throw new WireError(script.sessionStartError);
      const session = track(new FakeHandle());
      session.hello = utf8('hello');
      session.rendezvous = track(new FakeRv());
      session.welcome = (bytes) => {
        if (script.welcomeError) throw new WireError(script.welcomeError);
        if (text(bytes) !== 'welcome') throw new WireError('malformed');
        session.handle = 0; // consumed
        const records = track(new FakeRecords('d'));
        return { hostName: 'Studio', scope: 'control', appearance: '', host: null, ...script.welcome, records };
      };
      return session;
    },
  };
  return core;
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
};

/**
 * One dial and the means to drive its far side. Options go to dial() over the
 * rig's defaults (a pairing of LINK unless host is given).
 */
export function dialRig(real, { script, ...options } = {}) {
  FakeWebSocket.reset();
  const { clock, timers } = sessionTimers();
  const core = dialCore(real, script);
  const events = [];
  const peers = [];
  const confirms = [];
  const rig = {
    clock,
    core,
    events,
    peers,
    confirms,
    sockets: FakeWebSocket.made,
    result: null,
    error: null,
    settled: false,
    flush,
    get socket() {
      return FakeWebSocket.last;
    },
    get peer() {
      return peers.at(-1);
    },
    states: () => events.filter((e) => e.t === 'state').map((e) => e.state),
    /** The sealed messages the device sent through the rendezvous. */
    signalled() {
      return rig.socket.sentJson().filter((m) => typeof m?.sealed === 'string').map((m) => openSealed(m.sealed));
    },
    /** The computer's sealed message, through the service. */
    fromComputer(message) {
      rig.socket.json({ sealed: sealed(message) });
    },
    async admit(iceServers = []) {
      await flush();
      rig.socket.open();
      rig.socket.json({ approved: true, iceServers });
      await flush();
    },
    async answer() {
      rig.fromComputer({ t: 'answer', sdp: 'v=0 answer' });
      await flush();
    },
    async openChannels() {
      rig.peer.onOpen();
      await flush();
    },
    async reply(bytes) {
      rig.peer.deliver(0, utf8(bytes));
      await flush();
    },
    /** Drives a dial that meets no fault up to its reply. */
    async upToReply() {
      await rig.admit();
      await rig.answer();
      await rig.openChannels();
    },
    /** Every socket closed, every peer closed, every handle freed but those given on, no timer left. */
    leftovers({ except = [] } = {}) {
      const out = [];
      for (const ws of rig.sockets) if (ws.readyState < 2 && ws.closeCalls.length === 0) out.push(`socket ${ws.url} open`);
      for (const p of peers) if (p.closes === 0 && !except.includes(p)) out.push('peer open');
      for (const h of core.handles) if (!h.freed && !except.includes(h)) out.push(`handle ${h.constructor.name} live`);
      if (clock.pending > 0) out.push(`${clock.pending} timers`);
      return out;
    },
  };
  const opts = {
    core,
    createPeer: (o) => {
      const p = new FakePeer(o);
      peers.push(p);
      return p;
    },
    link: options.host ? null : LINK,
    device: { name: 'Desk', platform: 'web-linux', appVersion: '1.0' },
    origin: options.host?.origin ?? 'https://rv.example',
    confirm: (offer) => {
      confirms.push(offer);
      return true;
    },
    onEvent: (e) => events.push(e),
    WebSocketImpl: FakeWebSocket,
    timers,
    ...options,
  };
  rig.promise = dial(opts).then(
    (conn) => {
      rig.result = conn;
      rig.settled = true;
      return conn;
    },
    (e) => {
      rig.error = e;
      rig.settled = true;
      throw e;
    },
  );
  rig.promise.catch(() => {});
  return rig;
}
