// Pairing and sessions between the page's module (the device) and the test
// module's computer side, each in its own instance with its own memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWasm, pageCore, wasmBuild, call, out, text, codeOf } from './wasm-harness.mjs';

function entropy(x, seed) {
  const e = new Uint8Array(32).map((_, i) => (seed * 37 + i) & 0xff);
  const p = x.qx_alloc(32);
  new Uint8Array(x.memory.buffer, p, 32).set(e);
  return p;
}

function ok(rc, what) {
  assert.ok(rc >= 0, `${what}: ${codeOf(rc)}`);
  return rc;
}

function contains(x, needle) {
  const mem = new Uint8Array(x.memory.buffer);
  outer: for (let i = 0; i + needle.length <= mem.length; i++) {
    if (mem[i] !== needle[0]) continue;
    for (let j = 1; j < needle.length; j++) if (mem[i + j] !== needle[j]) continue outer;
    return true;
  }
  return false;
}

function setup() {
  const dev = loadWasm(pageCore('corvane.wasm')).exports;
  const pc = loadWasm(wasmBuild('corvane_host.wasm')).exports;
  const computer = ok(pc.qh_computer(entropy(pc, 1)), 'computer');
  return { dev, pc, computer };
}

function pairCode(pc, computer, origin = 'http://127.0.0.1:9') {
  ok(call(pc, 'qh_code', computer, 2, 1700000000, text(origin), entropy(pc, 2)), 'code');
  return new TextDecoder().decode(out(pc));
}

// A whole pairing; answers the blob and both sides' records.
function pair(t) {
  const { dev, pc, computer } = t;
  const link = `http://127.0.0.1:8080/#${pairCode(pc, computer)}`;
  const h = ok(call(dev, 'qx_pair_start', text(link), text('Desk\nweb-linux\n1.0'), entropy(dev, 3)), 'pair_start');
  const pair1 = out(dev);
  ok(call(pc, 'qh_pair2', computer, pair1, text('Studio'), 1, entropy(pc, 4)), 'pair2');
  const pair2 = out(pc);
  ok(call(dev, 'qx_pair_answer', h, pair2), 'pair_answer');
  const offer = JSON.parse(new TextDecoder().decode(out(dev)));
  ok(pc.qh_secret(computer, 0, 0), 'link secret');
  const linkSecret = out(pc);
  const records = ok(dev.qx_pair_confirm(h), 'pair_confirm');
  const pair3 = out(dev);
  const pcRecords = ok(call(pc, 'qh_pair3', computer, pair3), 'pair3');
  assert.equal(new TextDecoder().decode(out(pc)), 'Desk\nweb-linux\n1.0');
  ok(pc.qh_secret(computer, 2, 0), 'keys');
  const keys = out(pc);
  ok(dev.qx_pair_host(h), 'pair_host');
  const blob = out(dev);
  dev.qx_drop(h);
  return { offer, records, pcRecords, blob, linkSecret, keys, pair1 };
}

function exchange(dev, pc, devRecords, pcRecords) {
  const payload = text('{"t":"view","codecs":["h264"]}');
  ok(call(dev, 'qx_seal', devRecords, 0, 1, payload), 'seal');
  assert.equal(call(pc, 'qx_open', pcRecords, 0, out(dev)), 1);
  assert.deepEqual(out(pc), payload);
  ok(call(pc, 'qx_seal', pcRecords, 3, 4, payload), 'seal');
  assert.equal(call(dev, 'qx_open', devRecords, 3, out(pc)), 4);
  assert.deepEqual(out(dev), payload);
}

function session(t, blob, { flags = 0, origins = '' } = {}) {
  const { dev, pc, computer } = t;
  const s = ok(call(dev, 'qx_session_start', blob, entropy(dev, 5)), 'session_start');
  const hello = out(dev);
  assert.equal(hello.length, 21820);
  const pcRecords = ok(call(pc, 'qh_welcome', computer, hello, text('Studio'), text('{"accent":"#3366ff"}'),
    text(origins), 1, flags, entropy(pc, 6)), 'welcome');
  const welcome = out(pc);
  const rc = call(dev, 'qx_session_welcome', s, welcome);
  if (rc < 0) return { error: codeOf(rc), session: s };
  return { records: rc, pcRecords, answer: JSON.parse(new TextDecoder().decode(out(dev))), session: s };
}

test('a device pairs, stores the blob, opens sessions, and follows a rotation', () => {
  const t = setup();
  const { dev, pc } = t;
  const p = pair(t);
  assert.equal(p.offer.hostName, 'Studio');
  assert.equal(p.offer.scope, 'control');
  assert.match(p.offer.fingerprint, /^[0-9A-F]{4}( [0-9A-F]{4}){3}$/);
  exchange(dev, pc, p.records, p.pcRecords);

  ok(call(dev, 'qx_host_info', p.blob), 'host_info');
  const info = JSON.parse(new TextDecoder().decode(out(dev)));
  assert.equal(info.rendezvous, 'http://127.0.0.1:9');
  assert.equal(info.fingerprint, p.offer.fingerprint);

  const plain = session(t, p.blob);
  assert.deepEqual(plain.answer, { hostName: 'Studio', scope: 'control', appearance: '{"accent":"#3366ff"}', host: null });
  exchange(dev, pc, plain.records, plain.pcRecords);

  const rotated = session(t, p.blob, { flags: 1, origins: 'http://127.0.0.1:7\nhttp://127.0.0.1:9' });
  assert.equal(rotated.answer.host, rotated.records - 1);
  ok(dev.qx_pair_host(rotated.answer.host), 'pair_host');
  const newBlob = out(dev);
  dev.qx_drop(rotated.answer.host);
  ok(call(dev, 'qx_host_info', newBlob), 'host_info');
  assert.deepEqual(JSON.parse(new TextDecoder().decode(out(dev))).origins, ['http://127.0.0.1:7', 'http://127.0.0.1:9']);

  assert.ok(session(t, newBlob).records > 0);
  assert.equal(session(t, p.blob).error, 'bad_mac');
});

test('secrets are gone from the module memory once their objects are dropped', () => {
  const t = setup();
  const { dev, pc, computer } = t;
  const p = pair(t);
  const [deviceRecv, deviceSend] = [p.keys.slice(0, 32), p.keys.slice(32)];  // the computer's send is the device's receive
  assert.ok(contains(dev, deviceSend) && contains(dev, deviceRecv), 'the live Records holds its keys');
  assert.ok(!contains(dev, p.linkSecret), 'the link secret went with the pairing');
  dev.qx_drop(p.records);
  assert.ok(!contains(dev, deviceSend) && !contains(dev, deviceRecv), 'dropped Records keys');

  ok(pc.qh_secret(computer, 1, pc.qh_last_device()), 'device key');
  const kDev = out(pc);
  const s = session(t, p.blob);
  dev.qx_drop(s.records);
  ok(dev.qx_version(), 'version');
  call(dev, 'qx_host_info', text('x'));  // a failure: the output still holds the welcome answer
  assert.ok(!contains(dev, kDev), 'K_dev is wiped after the session and the blob buffers');

  // A failed welcome uses the session up and leaves nothing behind.
  const s2 = ok(call(dev, 'qx_session_start', p.blob, entropy(dev, 8)), 'session_start');
  ok(call(pc, 'qh_welcome', computer, out(dev), text(''), text(''), text(''), 0, 0, entropy(pc, 6)), 'welcome');
  const welcome = out(pc);
  welcome[welcome.length - 1] ^= 1;
  assert.equal(codeOf(call(dev, 'qx_session_welcome', s2, welcome)), 'bad_mac');
  assert.equal(codeOf(call(dev, 'qx_session_welcome', s2, welcome)), 'order');
  ok(call(dev, 'qx_seal', 0, 0, 1, text('')) < 0 ? 0 : -1, 'a failing call');
  assert.ok(!contains(dev, kDev), 'K_dev after a failed welcome');

  const link = `http://h/#${pairCode(pc, computer)}`;
  ok(pc.qh_secret(computer, 0, 0), 'link secret');
  const secret = out(pc);
  const rv = ok(call(dev, 'qx_link_rendezvous', text(link)), 'link_rendezvous');
  dev.qx_drop(rv);
  const h = ok(call(dev, 'qx_pair_start', text(link), text('a\nb\nc'), entropy(dev, 9)), 'pair_start');
  dev.qx_drop(h);
  assert.ok(!contains(dev, secret), 'link secret after the pairing and rendezvous were dropped');
});

test('handles of a fresh instance count up from 1 and are never reused; a Records is no Pairing', () => {
  const t = setup();
  const { dev, pc } = t;
  const p = pair(t);  // the Pairing was 1 and became the PairedHost, the Records is 2; 1 was dropped
  assert.equal(p.records, 2);
  const link = text(`http://h/#${pairCode(pc, t.computer)}`);
  assert.equal(call(dev, 'qx_link_rendezvous', link), 3);
  dev.qx_drop(3);
  assert.equal(call(dev, 'qx_link_rendezvous', link), 4);

  const before = out(dev);
  assert.equal(codeOf(call(dev, 'qx_pair_answer', p.records, new Uint8Array(38899))), 'order');
  assert.equal(codeOf(dev.qx_pair_confirm(p.records)), 'order');
  assert.equal(codeOf(dev.qx_pair_host(1)), 'order');  // dropped
  assert.deepEqual(out(dev), before);
  exchange(dev, pc, p.records, p.pcRecords);  // still a working Records
});

test('refused and finished blob readers and a refused pairing start leave no secret behind', () => {
  const t = setup();
  const { pc, computer } = t;
  const p = pair(t);
  ok(pc.qh_secret(computer, 1, pc.qh_last_device()), 'device key');
  const kDev = out(pc);

  // A fresh instance that sees only the blob.
  const dev = loadWasm(pageCore('corvane.wasm')).exports;
  const longer = new Uint8Array([...p.blob, 0]);
  assert.equal(codeOf(call(dev, 'qx_host_info', longer)), 'malformed');
  assert.equal(codeOf(call(dev, 'qx_host_rendezvous', longer)), 'malformed');
  assert.equal(codeOf(call(dev, 'qx_session_start', longer, entropy(dev, 3))), 'malformed');
  assert.ok(!contains(dev, kDev), 'K_dev after refused blobs');
  ok(call(dev, 'qx_host_info', p.blob), 'host_info');
  const rv = ok(call(dev, 'qx_host_rendezvous', p.blob), 'host_rendezvous');
  assert.ok(!contains(dev, kDev), 'K_dev after the blob was read');
  dev.qx_drop(rv);

  // A name too long is refused after the draws; the link secret goes with the pairing.
  const link = `http://h/#${pairCode(pc, computer)}`;
  ok(pc.qh_secret(computer, 0, 0), 'link secret');
  const secret = out(pc);
  const dev2 = loadWasm(pageCore('corvane.wasm')).exports;
  assert.equal(codeOf(call(dev2, 'qx_pair_start', text(link), text(`${'n'.repeat(65)}\nweb\n1`), entropy(dev2, 4))),
    'too_large');
  assert.equal(dev2.qx_out_len(), 0);
  assert.ok(!contains(dev2, secret), 'link secret after a refused pairing start');
  assert.equal(call(dev2, 'qx_link_rendezvous', text(link)), 1, 'the refusal made no handle');
  assert.ok(!contains(dev2, secret), 'link secret after qx_link_rendezvous');
});
