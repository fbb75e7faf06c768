// The browser carrier over a fake peer connection: channel ids and options,
// the connection's settings, events into handlers, and the path rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LOW_WATER, channelOptions, pathFromStats, browserCarrierAvailable, createBrowserPeer } from '../carrier-browser.js';

class FakeChannel {
  readyState = 'connecting';
  bufferedAmount = 0;
  sent = [];
  closed = false;
  constructor(label, options) {
    this.label = label;
    this.options = options;
  }
  send(b) {
    this.sent.push(b);
  }
  close() {
    this.closed = true;
    throw new Error('close failed');
  }
  open() {
    this.readyState = 'open';
    this.onopen?.();
  }
}

class FakePeerConnection {
  static last = null;
  channels = [];
  added = [];
  connectionState = 'new';
  constructor(config) {
    this.config = config;
    FakePeerConnection.last = this;
  }
  createDataChannel(label, options) {
    const ch = new FakeChannel(label, options);
    this.channels.push(ch);
    return ch;
  }
  async createOffer() {
    return { type: 'offer', sdp: 'offer-sdp' };
  }
  async setLocalDescription(d) {
    this.localDescription = { ...d, sdp: d.sdp + '+gathered' };
  }
  async setRemoteDescription(d) {
    this.remote = d;
  }
  async addIceCandidate(c) {
    if (c.sdpMid === null && c.sdpMLineIndex === null) throw new TypeError('no mid and no index');
    this.added.push(c);
  }
  async getStats() {
    if (!this.stats) throw new Error('no stats');
    return this.stats;
  }
  close() {
    this.closedPc = true;
  }
}
const scope = { RTCPeerConnection: FakePeerConnection };

function makePeer(options = {}) {
  const peer = createBrowserPeer({ scope, ...options });
  const seen = [];
  for (const h of ['onCandidate', 'onOpen', 'onMessage', 'onState', 'onDrain']) peer[h] = (...a) => seen.push([h, ...a]);
  return { peer, pc: FakePeerConnection.last, seen };
}

test('channels and connection settings', () => {
  const { pc } = makePeer({ iceServers: [{ urls: ['stun:x'] }] });
  assert.deepEqual(pc.config, { iceServers: [{ urls: ['stun:x'] }], iceTransportPolicy: 'all', bundlePolicy: 'max-bundle' });
  assert.deepEqual(
    pc.channels.map((c) => [c.label, c.options]),
    [
      ['ctl', { negotiated: true, id: 0, ordered: true }],
      ['in', { negotiated: true, id: 1, ordered: true }],
      ['mv', { negotiated: true, id: 2, ordered: false, maxRetransmits: 0 }],
      ['vid', { negotiated: true, id: 3, ordered: true }],
      ['file', { negotiated: true, id: 4, ordered: true }],
    ],
  );
  for (const c of pc.channels) {
    assert.equal(c.binaryType, 'arraybuffer');
    assert.equal(c.bufferedAmountLowThreshold, LOW_WATER);
  }
  assert.equal(LOW_WATER, 262144);
  assert.equal(makePeer({ relayOnly: true }).pc.config.iceTransportPolicy, 'relay');
  assert.equal(channelOptions('mv').maxRetransmits, 0);
  assert.ok(Object.isFrozen(channelOptions('ctl')));
  assert.equal(channelOptions('video'), null);
  assert.equal(browserCarrierAvailable(scope), true);
  assert.equal(browserCarrierAvailable({}), false);
  assert.equal(browserCarrierAvailable({ RTCPeerConnection: {} }), false);
});

test('events into handlers', async (t) => {
  await t.test('onOpen once, after the fifth opening, in any order', () => {
    const { pc, seen } = makePeer();
    for (const i of [3, 0, 4, 1]) pc.channels[i].open();
    pc.channels[3].open();
    assert.deepEqual(seen, []);
    pc.channels[2].open();
    pc.channels[2].onopen();
    assert.deepEqual(seen, [['onOpen']]);
  });

  await t.test('candidates, states, messages, drains, channel closes', () => {
    const { pc, seen } = makePeer();
    pc.onicecandidate({ candidate: { candidate: 'candidate:1 1 udp', sdpMid: '0', sdpMLineIndex: 0 } });
    pc.onicecandidate({ candidate: { candidate: '', sdpMid: '0', sdpMLineIndex: 0 } });
    pc.onicecandidate({ candidate: null });
    pc.connectionState = 'connecting';
    pc.onconnectionstatechange();
    pc.channels[3].onmessage({ data: new Uint8Array([1, 2]).buffer });
    pc.channels[0].onmessage({ data: 'hi' });
    pc.channels[4].onbufferedamountlow();
    pc.channels[1].onclose();
    assert.deepEqual(seen, [
      ['onCandidate', { candidate: 'candidate:1 1 udp', mid: '0', index: 0 }],
      ['onCandidate', null],
      ['onCandidate', null],
      ['onState', 'connecting'],
      ['onMessage', 3, new Uint8Array([1, 2])],
      ['onMessage', 0, new TextEncoder().encode('hi')],
      ['onDrain', 4],
      ['onState', 'closed'],
    ]);
  });
});

test('operations', async () => {
  const { peer, pc } = makePeer();
  assert.equal(await peer.createOffer(), 'offer-sdp+gathered', 'the local description as it then stands');
  await peer.acceptAnswer('answer-sdp');
  assert.deepEqual(pc.remote, { type: 'answer', sdp: 'answer-sdp' });

  await peer.addCandidate({ candidate: 'c1', mid: '0', index: 0 });
  await peer.addCandidate({ candidate: 'c2', mid: null });
  await peer.addCandidate({ candidate: 'c3' });
  await peer.addCandidate({ candidate: 'c4', mid: null, index: 1 });
  await peer.addCandidate({ candidate: 'c5', mid: 'data' });
  assert.deepEqual(pc.added, [
    { candidate: 'c1', sdpMid: '0', sdpMLineIndex: 0 },
    { candidate: 'c2', sdpMid: null, sdpMLineIndex: 0 },
    { candidate: 'c3', sdpMid: null, sdpMLineIndex: 0 },
    { candidate: 'c4', sdpMid: null, sdpMLineIndex: 1 },
    { candidate: 'c5', sdpMid: 'data', sdpMLineIndex: null },
  ]);

  assert.throws(() => peer.send(0, new Uint8Array(1)), { message: 'channel_closed' });
  assert.throws(() => peer.send(7, new Uint8Array(1)), { message: 'channel_closed' });
  pc.channels[0].open();
  const bytes = new Uint8Array([5]);
  peer.send(0, bytes);
  assert.equal(pc.channels[0].sent[0], bytes);
  pc.channels[0].bufferedAmount = 99;
  assert.equal(peer.buffered(0), 99);
  assert.equal(peer.buffered(9), 0);

  assert.equal(await peer.path(), '', 'a failed statistics read');
  pc.stats = new Map([
    ['t', { id: 't', type: 'transport', selectedCandidatePairId: 'p' }],
    ['p', { id: 'p', type: 'candidate-pair', localCandidateId: 'l', remoteCandidateId: 'r' }],
    ['l', { id: 'l', candidateType: 'host' }],
    ['r', { id: 'r', candidateType: 'srflx' }],
  ]);
  assert.equal(await peer.path(), 'direct');

  peer.close();
  assert.ok(pc.channels.every((c) => c.closed) && pc.closedPc, 'every channel and the connection, whatever fails');
});

test('the platform’s failures reach the caller unchanged', async () => {
  const refused = new DOMException('refused', 'InvalidStateError');
  const cases = [
    ['createOffer', (pc) => (pc.createOffer = async () => { throw refused; }), (peer) => peer.createOffer()],
    ['setLocalDescription', (pc) => (pc.setLocalDescription = async () => { throw refused; }), (peer) => peer.createOffer()],
    ['acceptAnswer', (pc) => (pc.setRemoteDescription = async () => { throw refused; }), (peer) => peer.acceptAnswer('bad')],
    ['addCandidate', (pc) => (pc.addIceCandidate = async () => { throw refused; }), (peer) => peer.addCandidate({ candidate: 'c', mid: '0' })],
  ];
  for (const [label, breakIt, run] of cases) {
    const { peer, pc } = makePeer();
    breakIt(pc);
    await assert.rejects(run(peer), (e) => e === refused, label);
  }
  // a channel that takes no more throws the platform's error from send
  const { peer, pc } = makePeer();
  pc.channels[1].open();
  const full = new DOMException('queue full', 'OperationError');
  pc.channels[1].send = () => {
    throw full;
  };
  assert.throws(() => peer.send(1, new Uint8Array(1)), (e) => e === full);
});

test('the path of a statistics report', () => {
  const pair = (id, l, r, extra = {}) => ({ id, type: 'candidate-pair', localCandidateId: l, remoteCandidateId: r, ...extra });
  const ok = { nominated: true, state: 'succeeded' };
  const cases = [
    ['host to srflx through the transport', [{ id: 't', type: 'transport', selectedCandidatePairId: 'p' }, pair('p', 'l', 'r'), { id: 'l', candidateType: 'host' }, { id: 'r', candidateType: 'srflx' }], 'direct'],
    ['a relay remote', [{ id: 't', type: 'transport', selectedCandidatePairId: 'p' }, pair('p', 'l', 'r'), { id: 'l', candidateType: 'host' }, { id: 'r', candidateType: 'relay' }], 'relay'],
    ['the last transport wins', [
      { id: 't1', type: 'transport', selectedCandidatePairId: 'p1' },
      { id: 't2', type: 'transport', selectedCandidatePairId: 'p2' },
      pair('p1', 'l', 'r'), pair('p2', 'x', 'r'),
      { id: 'l', candidateType: 'host' }, { id: 'x', candidateType: 'relay' }, { id: 'r', candidateType: 'host' },
    ], 'relay'],
    ['no transport name: a succeeded nominated pair', [pair('q', 'l', 'r', { nominated: true, state: 'in-progress' }), pair('p', 'l2', 'r', ok), { id: 'l', candidateType: 'relay' }, { id: 'l2', candidateType: 'prflx' }, { id: 'r', candidateType: 'host' }], 'direct'],
    ['a selected pair counts too', [pair('p', 'l', 'r', { selected: true, state: 'succeeded' }), { id: 'l', candidateType: 'host' }, { id: 'r', candidateType: 'relay' }], 'relay'],
    ['a succeeded pair neither selected nor nominated', [pair('p', 'l', 'r', { state: 'succeeded' }), { id: 'l', candidateType: 'host' }, { id: 'r', candidateType: 'host' }], ''],
    ['a named pair missing from the report', [{ id: 't', type: 'transport', selectedCandidatePairId: 'gone' }, pair('p', 'l', 'r', ok), { id: 'l', candidateType: 'host' }, { id: 'r', candidateType: 'host' }], 'direct'],
    ['a missing remote entry', [pair('p', 'l', 'r', ok), { id: 'l', candidateType: 'host' }], ''],
    ['a missing remote entry, relay local', [pair('p', 'l', 'r', ok), { id: 'l', candidateType: 'relay' }], 'relay'],
    ['an empty report', [], ''],
  ];
  for (const [label, entries, expected] of cases) {
    assert.equal(pathFromStats(new Map(entries.map((e) => [e.id, e]))), expected, label);
    assert.equal(pathFromStats(entries), expected, `${label} (as a list)`);
  }
  assert.equal(pathFromStats(null), '');
});
