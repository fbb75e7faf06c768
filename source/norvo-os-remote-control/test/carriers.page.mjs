// Runs inside Chromium: the rendezvous client over the page's own WebSocket
// through the test service, and two browser peers of this page connected to
// each other on loopback.
import { assert } from '../../../testbed/page-assert.mjs';
import { openRendezvous, RendezvousError } from '../rendezvous.js';
import { createBrowserPeer, browserCarrierAvailable, LOW_WATER } from '../carrier-browser.js';
import { LABELS, CHANNELS } from '../core/core.js';
import { fakeRv } from './fakes.mjs';

const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms))]);

// The node side runs an echo computer: it admits every knock and answers each
// sealed message with {t: "echo", of: message}.
async function echoRound(origin, roomId) {
  const waiting = [];
  const signal = await within(openRendezvous({ origin, roomId, deviceId: 'dev-page', rv: fakeRv(), onWaiting: (w) => waiting.push(w) }), 5000, 'admission');
  assert.deepEqual(waiting, ['starting']);
  const replies = [];
  let closed;
  const done = new Promise((resolve) => (closed = resolve));
  signal.onMessage((m) => {
    replies.push(m);
    if (replies.length === 2) closed();
  });
  signal.send({ t: 'offer', sdp: 'v=0' });
  signal.send({ t: 'cand', c: 'candidate:x', mid: null });
  await within(done, 5000, 'echo');
  assert.deepEqual(replies, [
    { t: 'echo', of: { t: 'offer', sdp: 'v=0' } },
    { t: 'echo', of: { t: 'cand', c: 'candidate:x', mid: null } },
  ]);
  signal.close();
  return signal;
}

export async function rendezvousOnTheFallbackKind({ origin, args }) {
  const signal = await echoRound(origin, args.room);
  assert.deepEqual(signal.iceServers, [{ urls: ['stun:127.0.0.1:3478'] }]);
}

export async function rendezvousOnAComputerName({ args }) {
  const signal = await echoRound(args.nameOrigin, 'unused');
  assert.deepEqual(signal.iceServers, [], 'the sealed ice message admits');
}

export async function rendezvousToAnEmptyRoom({ origin }) {
  const e = await assert.rejects(openRendezvous({ origin, roomId: 'nobody-here', rv: fakeRv() }), RendezvousError);
  assert.equal(e.code, 'host_offline');
  assert.deepEqual(e.failure, { close: 4404 });
}

export async function rendezvousWithNothingListening({ args }) {
  const e = await assert.rejects(openRendezvous({ origin: args.deadOrigin, roomId: 'r', rv: fakeRv() }), RendezvousError);
  assert.equal(e.code, 'rendezvous_unreachable');
  assert.deepEqual(e.failure, { unreachable: true });
}

// Two peers of this page: A offers through createBrowserPeer; B is a second
// createBrowserPeer whose connection answers (the computer's part).
async function connectedPair() {
  let answerer;
  const Answering = class extends RTCPeerConnection {
    constructor(config) {
      super(config);
      answerer = this;
    }
  };
  const a = createBrowserPeer({ iceServers: [] });
  const b = createBrowserPeer({ iceServers: [], scope: { RTCPeerConnection: Answering } });
  const seen = { a: [], b: [] };
  for (const [name, peer] of [['a', a], ['b', b]]) {
    peer.onState = (s) => seen[name].push(s);
  }
  const opened = Promise.all([new Promise((r) => (a.onOpen = r)), new Promise((r) => (b.onOpen = r))]);

  // Candidates wait until the other side has its remote description. B's go
  // to A without a media id, as the computer's may come.
  const toB = [];
  const toA = [];
  let bReady = false;
  let aReady = false;
  const ends = { a: 0, b: 0 };
  const applied = { a: [], b: [] };
  // The end of gathering may come after the channels open (it does on a busy
  // machine): it is waited for, not assumed.
  let endA;
  let endB;
  const gathered = Promise.all([new Promise((r) => (endA = r)), new Promise((r) => (endB = r))]);
  a.onCandidate = (c) => {
    if (!c) return void (ends.a++, endA());
    if (bReady) applied.b.push(b.addCandidate(c));
    else toB.push(c);
  };
  b.onCandidate = (c) => {
    if (!c) return void (ends.b++, endB());
    const bare = { candidate: c.candidate, mid: null };
    if (aReady) applied.a.push(a.addCandidate(bare));
    else toA.push(bare);
  };

  const offer = await a.createOffer();
  assert.ok(offer.includes('m=application'), 'the offer carries the data channels');
  await answerer.setRemoteDescription({ type: 'offer', sdp: offer });
  bReady = true;
  for (const c of toB.splice(0)) applied.b.push(b.addCandidate(c));
  await answerer.setLocalDescription(await answerer.createAnswer());
  await a.acceptAnswer(answerer.localDescription.sdp);
  aReady = true;
  for (const c of toA.splice(0)) applied.a.push(a.addCandidate(c));
  await within(opened, 10000, 'opening of all five channels on both sides');
  await within(gathered, 10000, 'the end of gathering on both sides');
  assert.ok(applied.a.length > 0 && applied.b.length > 0, 'candidates went both ways');
  await Promise.all([...applied.a, ...applied.b]); // those without a media id too
  return { a, b, seen, ends };
}

export async function browserPeersPageToPage() {
  assert.ok(browserCarrierAvailable());
  const early = createBrowserPeer({});
  assert.throws(() => early.send(CHANNELS.ctl, new Uint8Array([1])), { message: 'channel_closed' });
  assert.equal(await early.path(), '');
  early.close();

  const { a, b, seen, ends } = await connectedPair();
  assert.ok(ends.a >= 1 && ends.b >= 1, 'the end of gathering is reported as null');

  // One message each way on every channel, each to its own id.
  const got = { a: [], b: [] };
  const all = new Promise((resolve) => {
    const check = () => got.a.length === 5 && got.b.length === 5 && resolve();
    a.onMessage = (ch, bytes) => (got.a.push([ch, [...bytes]]), check());
    b.onMessage = (ch, bytes) => (got.b.push([ch, [...bytes]]), check());
  });
  for (let ch = 0; ch < LABELS.length; ch++) {
    a.send(ch, new Uint8Array([ch, 1]));
    b.send(ch, new Uint8Array([ch, 2]));
  }
  await within(all, 5000, 'message on every channel');
  const sorted = (list) => list.sort((x, y) => x[0] - y[0]);
  assert.deepEqual(sorted(got.b), [0, 1, 2, 3, 4].map((ch) => [ch, [ch, 1]]));
  assert.deepEqual(sorted(got.a), [0, 1, 2, 3, 4].map((ch) => [ch, [ch, 2]]));

  assert.equal(await a.path(), 'direct');
  assert.equal(await b.path(), 'direct');
  assert.ok(seen.a.includes('connected') && seen.b.includes('connected'), `states: ${seen.a} / ${seen.b}`);

  // A full file channel drains to the low-water mark, and nothing is lost.
  const chunk = 16384;
  const count = Math.ceil((LOW_WATER * 2) / chunk);
  let received = 0;
  const delivered = new Promise((resolve) => {
    b.onMessage = (ch, bytes) => {
      if (ch === CHANNELS.file && bytes.length === chunk && ++received === count) resolve();
    };
  });
  const drained = new Promise((resolve) => (a.onDrain = (ch) => ch === CHANNELS.file && resolve()));
  for (let i = 0; i < count; i++) a.send(CHANNELS.file, new Uint8Array(chunk).fill(i & 255));
  assert.ok(a.buffered(CHANNELS.file) > LOW_WATER, `queued ${a.buffered(CHANNELS.file)}`);
  await within(drained, 5000, 'drain on the file channel');
  assert.ok(a.buffered(CHANNELS.file) <= LOW_WATER);
  await within(delivered, 5000, 'every file chunk');

  // Closing one side closes the other's channels.
  const closedOnA = new Promise((resolve) => (a.onState = (s) => s === 'closed' && resolve()));
  b.close();
  await within(closedOnA, 5000, 'the state "closed" after the far side closed');
  a.close();
  a.close();
}

export async function relayOnlyGathersNoHostCandidates() {
  const peer = createBrowserPeer({ iceServers: [], relayOnly: true });
  const lines = [];
  const end = new Promise((resolve) => {
    peer.onCandidate = (c) => (c ? lines.push(c.candidate) : resolve());
  });
  await peer.createOffer();
  await within(end, 5000, 'the end of gathering');
  assert.deepEqual(lines, [], 'with no TURN server a relay-only peer gathers nothing');
  peer.close();
}
