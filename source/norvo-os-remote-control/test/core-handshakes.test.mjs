// The page's Core and its handle classes over the shipped wire core, against
// the computer's side in the test module: a whole pairing and sessions through
// the page's own methods, the records and rendezvous sealing both ways, and
// that every buffer and handle of the page's side is gone at the end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WireError, CHANNELS, KIND, Records, Rendezvous, b64url } from '../core/core.js';
import { openStore } from '../store.js';
import { loadWasm, wasmBuild, call, out, text } from '../../corvane/tests/wasm/wasm-harness.mjs';
import { coreOver, countedExports, realExports } from './fake-core.mjs';

const decoder = new TextDecoder();
const DEVICE = { name: 'Desk', platform: 'web-linux', appVersion: '1.0' };
const ORIGIN = 'http://127.0.0.1:9';

// The computer: the test module's own instance and memory.
function computer() {
  const pc = loadWasm(wasmBuild('corvane_host.wasm')).exports;
  let seed = 1;
  const entropy = () => {
    const p = pc.qx_alloc(32);
    new Uint8Array(pc.memory.buffer, p, 32).set(Uint8Array.from({ length: 32 }, (_, i) => (seed * 37 + i) & 255));
    seed++;
    return p;
  };
  const ok = (rc, what) => {
    assert.ok(rc >= 0, `${what}: ${rc}`);
    return rc;
  };
  const h = ok(pc.qh_computer(entropy()), 'computer');
  return {
    pc,
    link() {
      ok(call(pc, 'qh_code', h, 2, 1700000000, text(ORIGIN), entropy()), 'code');
      return `http://127.0.0.1:8080/#${decoder.decode(out(pc))}`;
    },
    // who knocked (0 the pairing code, 1 + i device i) and the computer's rendezvous handle
    knock(bytes) {
      ok(call(pc, 'qh_knock', h, bytes), 'knock');
      const v = new DataView(out(pc).buffer);
      return { who: v.getUint32(0), rv: v.getUint32(4) };
    },
    pair2(pair1) {
      ok(call(pc, 'qh_pair2', h, pair1, text('Studio'), 1, entropy()), 'pair2');
      return out(pc);
    },
    pair3(pair3) {
      const records = ok(call(pc, 'qh_pair3', h, pair3), 'pair3');
      return { records, words: decoder.decode(out(pc)) };
    },
    welcome(hello, { rotate = false, origins = '', scope = 1 } = {}) {
      const records = ok(
        call(pc, 'qh_welcome', h, hello, text('Studio'), text('{"accent":"#3366ff"}'), text(origins), scope, rotate ? 1 : 0, entropy()),
        'welcome',
      );
      return { records, welcome: out(pc) };
    },
    seal(records, channel, kind, payload) {
      ok(call(pc, 'qx_seal', records, channel, kind, payload), 'seal');
      return out(pc);
    },
    open(records, channel, record) {
      const kind = call(pc, 'qx_open', records, channel, record);
      return { kind, payload: out(pc) };
    },
    rvSeal(rv, bytes) {
      ok(call(pc, 'qx_rv_seal', rv, bytes, entropy()), 'rv seal');
      return out(pc);
    },
    rvOpen(rv, bytes) {
      ok(call(pc, 'qx_rv_open', rv, bytes), 'rv open');
      return out(pc);
    },
  };
}

// The page's Core over the real module, with its allocator and drops counted.
async function pageCore() {
  const { exports, ctx } = countedExports(realExports());
  return { core: await coreOver(exports), ctx };
}

function pairWith(core, host, link = host.link()) {
  const pairing = core.pairStart(link, DEVICE);
  const { who, rv } = host.knock(pairing.rendezvous.knock());
  assert.equal(who, 0, 'the knock is the pairing code’s');
  const offer = pairing.answer(host.pair2(pairing.pair1));
  const confirmed = pairing.confirm();
  const computerSide = host.pair3(confirmed.pair3);
  return { pairing, offer, confirmed, computerSide, rv };
}

test('a pairing and its records through the page’s classes', async () => {
  const { core, ctx } = await pageCore();
  const host = computer();
  const link = host.link();

  const info = core.linkInfo(link);
  assert.equal(info.rendezvous, ORIGIN);
  assert.equal(info.expiry, 1700000000);
  assert.equal(info.viewOnly, false);
  assert.match(info.roomId, /^[0-9A-Za-z_-]{8,64}$/);
  assert.match(info.fingerprint, /^[0-9A-F]{4}( [0-9A-F]{4}){3}$/);

  const { pairing, offer, confirmed, computerSide, rv } = pairWith(core, host, link);
  assert.deepEqual(offer, { hostName: 'Studio', scope: 'control', fingerprint: info.fingerprint });
  assert.equal(computerSide.words, 'Desk\nweb-linux\n1.0', 'the device words reach the computer as one text');
  assert.equal(pairing.handle, 0, 'confirm() leaves the pairing freed');
  assert.ok(confirmed.records instanceof Records && confirmed.records.handle > 0);

  // the rendezvous key of the link seals both ways
  const message = { t: 'offer', sdp: 'v=0\r\n…' };
  const field = pairing.rendezvous.sealJson(message);
  assert.deepEqual(JSON.parse(decoder.decode(host.rvOpen(rv, b64url.decode(field)))), message);
  const back = b64url.encode(host.rvSeal(rv, text('{"t":"answer","sdp":"a"}')));
  assert.deepEqual(pairing.rendezvous.openJson(back), { t: 'answer', sdp: 'a' });
  assert.throws(() => pairing.rendezvous.openJson(b64url.encode(text('someone else'))), WireError);

  const hostInfo = core.hostInfo(confirmed.host);
  assert.equal(hostInfo.roomId, info.roomId);
  assert.equal(hostInfo.fingerprint, info.fingerprint);
  assert.equal(hostInfo.hostName, 'Studio');
  assert.equal(hostInfo.scope, 'control');
  assert.equal(hostInfo.rendezvous, ORIGIN);
  assert.equal(hostInfo.hostKey, info.hostKey);
  assert.match(hostInfo.deviceId, /^[0-9a-f]+$/);

  const records = confirmed.records;
  const pcRecords = computerSide.records;
  const control = { t: 'view', w: 1920 };
  const opened = host.open(pcRecords, CHANNELS.ctl, records.sealControl(control));
  assert.equal(opened.kind, KIND.control);
  assert.deepEqual(JSON.parse(decoder.decode(opened.payload)), control);

  // mv: a repeated record is dropped by the core with kind 0 and no payload, not an error
  const move = host.seal(pcRecords, CHANNELS.mv, KIND.move, Uint8Array.of(1, 2, 3, 4));
  assert.deepEqual(records.open(CHANNELS.mv, move), { kind: KIND.move, payload: Uint8Array.of(1, 2, 3, 4) });
  assert.deepEqual(records.open(CHANNELS.mv, move), { kind: 0, payload: new Uint8Array(0) });
  // on an ordered channel the same repeat is refused
  const video = host.seal(pcRecords, CHANNELS.vid, KIND.video, Uint8Array.of(9));
  assert.equal(records.open(CHANNELS.vid, video).kind, KIND.video);
  assert.throws(() => records.open(CHANNELS.vid, video), (e) => e instanceof WireError && e.code !== 'malformed');
  assert.ok(records.handle > 0, 'a refused record keeps the records');

  records.free();
  pairing.rendezvous.free();
  pairing.free();
  assert.equal(ctx.live.size, 0, 'no buffer outlived its call');
});

test('sessions of the stored blob, with and without a new one', async (t) => {
  const { core, ctx } = await pageCore();
  const host = computer();
  const paired = pairWith(core, host);
  paired.confirmed.records.free();
  paired.pairing.rendezvous.free();
  const blob = paired.confirmed.host;

  await t.test('a welcome that changes nothing', () => {
    const session = core.sessionStart(blob);
    assert.ok(session.rendezvous instanceof Rendezvous);
    assert.equal(host.knock(session.rendezvous.knock()).who, 1, 'the knock is the paired device’s');
    const { welcome, records: pcRecords } = host.welcome(session.hello);
    ctx.dropped.length = 0;
    const answer = session.welcome(welcome);
    assert.equal(session.handle, 0, 'the core consumed the session');
    const { records, ...rest } = answer;
    assert.deepEqual(rest, { hostName: 'Studio', scope: 'control', appearance: '{"accent":"#3366ff"}', host: null });
    assert.deepEqual(ctx.dropped, []);
    session.free();
    assert.deepEqual(ctx.dropped, [], 'a consumed session drops nothing');
    const sealed = host.seal(pcRecords, CHANNELS.file, KIND.file, text('chunk'));
    assert.deepEqual(records.open(CHANNELS.file, sealed), { kind: KIND.file, payload: text('chunk') });
    records.free();
    session.rendezvous.free();
  });

  await t.test('a rotation brings the new blob; its handle is dropped; the old blob no longer opens a session', () => {
    const session = core.sessionStart(blob);
    const origins = ['http://127.0.0.1:7', 'http://127.0.0.1:9'];
    const { welcome } = host.welcome(session.hello, { rotate: true, origins: origins.join('\n'), scope: 0 });
    ctx.dropped.length = 0;
    const answer = session.welcome(welcome);
    assert.equal(answer.scope, 'view');
    assert.ok(answer.host instanceof Uint8Array && answer.host.length > 0);
    assert.equal(ctx.dropped.length, 1, 'the updated-host handle went at once');
    assert.deepEqual(core.hostInfo(answer.host).origins, origins);
    answer.records.free();
    session.rendezvous.free();

    const again = core.sessionStart(answer.host);
    const fresh = again.welcome(host.welcome(again.hello).welcome);
    assert.equal(fresh.host, null);
    fresh.records.free();
    again.rendezvous.free();

    const stale = core.sessionStart(blob);
    // the computer answers, but under its new key: the old blob cannot check it
    assert.throws(() => stale.welcome(host.welcome(stale.hello).welcome), { code: 'bad_mac' });
    assert.equal(stale.handle > 0, true, 'a failed welcome keeps the handle for its owner');
    stale.free();
    stale.rendezvous.free();
  });

  assert.equal(ctx.live.size, 0, 'no buffer outlived its call');
});

test('a device name of 64 characters outside ASCII is stored but refused when a pairing starts', async () => {
  const store = await openStore({ idb: null });
  const { core, ctx } = await pageCore();
  const host = computer();
  const link = host.link();

  const long = (await store.setDevice({ name: 'é'.repeat(64), platform: 'web-linux' })).name;
  assert.equal(long, 'é'.repeat(64), 'the store counts characters');
  assert.throws(
    () => core.pairStart(link, { ...DEVICE, name: long }),
    (e) => e instanceof WireError && e.code === 'too_large',
  );
  // 64 bytes still pass
  const fits = (await store.setDevice({ name: 'é'.repeat(32), platform: 'web-linux' })).name;
  const pairing = core.pairStart(link, { ...DEVICE, name: fits });
  pairing.free();
  pairing.rendezvous.free();
  assert.equal(ctx.live.size, 0);
});
