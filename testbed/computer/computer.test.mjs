// The test computer end to end: a scripted device page (the page's own core
// bridge, rendezvous client and browser carrier) pairs with it through the test
// rendezvous service, holds sessions, and sees every scripted end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, loadInPage, PEER_ARGS } from '../browser.mjs';
import { startRendezvous } from '../rendezvous-service.mjs';
import { startComputer, fingerprintOf as fingerprint } from './computer.mjs';

const DEVICE = new URL('./device.page.mjs', import.meta.url);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function rig(t) {
  const service = await startRendezvous();
  const browser = await launchBrowser({ args: PEER_ARGS });
  const computer = await startComputer({ rendezvous: service.origin, browser, server: service });
  t.after(async () => {
    await computer.close();
    await browser.close();
    await service.close();
  });
  const device = async (st) => {
    const d = await loadInPage(st ?? t, DEVICE, { server: service, browser });
    const call = (name, args = {}) => d.call(name, { args: { origin: service.origin, ...args } });
    return { ...d, call, until: (until, timeout) => call('waitFor', { until, timeout }) };
  };
  return { service, browser, computer, device };
}

test('the test computer with a scripted device', { timeout: 50_000 }, async (t) => {
  const { service, browser, computer, device } = await rig(t);
  const phone = await device();

  await t.test('pairs: the offer names the computer, and the computer keeps the device', async () => {
    const since = computer.mark();
    const link = computer.link;
    const { offer, info } = await phone.call('pair', { link, name: 'Phone' });
    assert.deepEqual(offer, { hostName: 'Test computer', scope: 'control', fingerprint: fingerprint(computer.hostKey) });
    assert.equal(info.roomId, computer.roomId);
    const paired = await computer.next('paired', { since });
    assert.deepEqual(paired.words, { name: 'Phone', platform: 'web-linux', appVersion: '1.0' });
    const fresh = await computer.next('code', { since });
    assert.notEqual(fresh.link, link, 'a code pairs once: a new one follows');
  });

  await t.test('streams each codec it is asked for, in sequence from a key unit', async () => {
    // [codec, size asked, check of the units]
    const cases = [
      ['vp8', [640, 360], async (from) => decodes('vp8', from)],
      ['av1', [320, 180], async (from) => decodes('av1', from)],
      ['h264', [640, 360], async (from) => assert.match((await phone.call('firstBytes', { from })).join(','), /^0,0,(0,)?1/, 'an Annex B start code')],
      ['jpeg', [320, 180], async (from) => assert.equal(await phone.call('decode', { codec: 'jpeg', from }), 5)],
    ];
    const decodes = async (codec, from) => {
      const r = await phone.call('decode', { codec, from });
      assert.ok(r.frames >= 5 && r.frames === r.units, `${codec}: ${JSON.stringify(r)}`);
    };
    for (const [codec, [maxWidth, maxHeight], check] of cases) {
      const started = (await phone.call('summary')).started.length;
      await phone.call('control', { message: { t: 'view', codecs: [codec, 'vp8'], kbps: 800, fps: 30, maxWidth, maxHeight, cursor: true, fec: true } });
      // the new stream's units follow its key unit
      const s = await phone.until(`s.started.length > ${started} && s.streamKey >= 0 && s.units >= s.streamKey + 6`);
      assert.deepEqual(s.started.at(-1), { t: 'video.started', codec, width: maxWidth, height: maxHeight, fps: 30 }, codec);
      assert.ok(s.consecutive, `${codec}: every unit in order`);
      assert.equal(s.lostCalls, 0, codec);
      await check(s.streamKey);
    }
    await phone.call('control', { message: { t: 'unview' } });
  });

  await t.test('a view larger than the desktop gets the desktop size', async () => {
    const started = (await phone.call('summary')).started.length;
    await phone.call('control', { message: { t: 'view', codecs: ['vp8'], kbps: 800, fps: 20, maxWidth: 7680, maxHeight: 4320, fec: true } });
    const s = await phone.until(`s.started.length > ${started}`);
    assert.deepEqual(s.started.at(-1), { t: 'video.started', codec: 'vp8', width: 1280, height: 720, fps: 20 });
    await phone.call('control', { message: { t: 'unview' } });
  });

  await t.test('input, pointer, clipboard and files reach the computer, and its answers come back', async () => {
    const since = computer.mark();
    await phone.call('input', { text: 'hello ', keys: ['w', 'o', 'r', 'l', 'd'], click: { x: 1000, y: 2000 } });
    await phone.call('move', { x: 30000, y: 40000 });
    await phone.call('control', { message: { t: 'clipboard.set', text: 'copied here', paste: true } });
    await computer.next('move', { since });
    const input = await computer.next('input', { since });
    assert.deepEqual(input.events.filter((e) => e.type === 'button').map((e) => [e.button, e.pressed, e.x, e.y]), [
      [1, true, 1000, 2000],
      [1, false, 1000, 2000],
    ]);
    await computer.next('control', { since, where: (e) => e.message.t === 'clipboard.set' });
    const state = await computer.state();
    assert.equal(state.typed, 'hello world');
    assert.deepEqual([state.pointer.x, state.pointer.y], [30000, 40000]);
    assert.equal(state.clipboard, 'copied here');

    await phone.call('mic', { stream: 4 });
    const mic = await computer.next('mic', { since });
    assert.deepEqual([mic.stream, mic.position], [4, 0]);

    await computer.clipboard('from the computer');
    await phone.until(`s.controls.includes('clipboard.changed')`);

    // empty, exactly one chunk, one byte over, several chunks
    const files = [
      { name: 'empty.txt', size: 0 },
      { name: 'one.bin', size: 16347 },
      { name: 'two.bin', size: 16348 },
      { name: 'many.bin', size: 100000 },
    ];
    const digests = await phone.call('sendFiles', { id: 1, firstFileId: 1, target: 'pointer', files });
    const done = await computer.next('files.done', { since });
    assert.deepEqual(done.files.map((f) => [f.name, f.size, f.sha256]), files.map((f, i) => [f.name, f.size, digests[i]]));
    const answer = await phone.until(`s.controls.includes('files.done')`);
    assert.deepEqual(answer.last, { t: 'files.done', id: 1, dropped: 'vm-desktop', saved: files.map((f) => `C:\\Users\\test\\Downloads\\${f.name}`) });

    // a chunk that does not follow the one before fails the transfer
    await phone.call('control', { message: { t: 'files.begin', id: 2, files: [{ file: 9, name: 'x', size: 10 }], target: 'downloads', x: 0, y: 0 } });
    const failed = computer.next('files.failed', { since });
    await phone.call('sendFiles', { id: 3, firstFileId: 9, target: 'downloads', files: [{ name: 'x', size: 20 }] });
    assert.equal((await failed).id, 2);
  });

  await t.test('sound: a stream on listen, with its clock, and none after unlisten', async () => {
    await phone.call('control', { message: { t: 'listen' } });
    const s = await phone.until(`s.audio >= 15 && s.clocks >= 1`);
    assert.deepEqual(s.audioStarted.at(-1), { t: 'audio.started', stream: 1, channels: 2 });
    assert.deepEqual(s.audioStreams, [1]);
    assert.deepEqual(s.audioSteps, [960], 'one 20 ms packet after another');
    await phone.call('control', { message: { t: 'unlisten' } });
    await sleep(150);
    const stopped = (await phone.call('summary')).audio;
    await sleep(300);
    assert.equal((await phone.call('summary')).audio, stopped);
  });

  await t.test('shard loss: a lost unit asks for a key frame; withheld shards are rebuilt or resent', async () => {
    const since = computer.mark();
    const before = await phone.call('summary');
    // a gap a few units into the stream
    await computer.script({ loss: { afterUnits: 4 } });
    await phone.call('control', { message: { t: 'view', codecs: ['vp8'], kbps: 800, fps: 30, maxWidth: 320, maxHeight: 180, fec: true } });
    const s = await phone.until(`s.lostCalls >= 1 && s.keys >= ${before.keys + 2}`);
    assert.ok(s.units > before.units);
    await computer.next('control', { since, where: (e) => e.message.t === 'keyframe' });

    await computer.script({ loss: { rate: 0.3, seed: 5, resendMs: 20 }, recovery: 0.5 });
    const mid = await phone.call('summary');
    const after = await phone.until(`s.units >= ${mid.units + 15} && s.losses > ${mid.losses}`);
    const session = (await computer.state()).sessions.find((x) => x.open);
    assert.ok(session.stats.withheld > 0 && session.stats.resent > 0, JSON.stringify(session.stats));
    assert.ok(session.lastLoss && session.lastLoss.received > 0, 'the device reported the losses');
    await computer.script({ loss: null, recovery: 0.25 });
    await phone.call('control', { message: { t: 'unview' } });
  });

  await t.test('a second session, then one with a rotated key and new origins', async () => {
    const since = computer.mark();
    await phone.call('bye', { reason: 'user' });
    const ended = await computer.next('ended', { since });
    assert.deepEqual([ended.how, ended.reason], ['closed', 'user']);

    await computer.script({ waiting: ['starting'], replyDelayMs: 100, appearance: '{"theme":"dark"}' });
    const plain = await phone.call('session');
    assert.deepEqual([plain.hostName, plain.scope, plain.appearance, plain.newBlob], ['Test computer', 'control', '{"theme":"dark"}', false]);
    assert.deepEqual(plain.waiting, ['starting']);
    await computer.script({ waiting: [], replyDelayMs: 0, appearance: '' });
    await phone.call('control', { message: { t: 'listen' } });
    await phone.until('s.audio >= 3');
    await phone.call('bye', {});

    await computer.script({ rotate: true, origins: [service.origin] });
    const rotated = await phone.call('session');
    assert.equal(rotated.newBlob, true);
    assert.deepEqual(rotated.info.origins, [service.origin]);
    assert.deepEqual(rotated.info.deviceId, rotated.before.deviceId);
    const welcomed = await computer.next('session', { since, where: (e) => e.rotate });
    assert.deepEqual(welcomed.origins, [service.origin]);
    await phone.call('bye', {});
    // the rotated key is the one that opens the next session; an entry of an unknown type is skipped
    await computer.script({ unknownEntry: true });
    const again = await phone.call('session');
    assert.equal(again.newBlob, false);
  });

  await t.test('every scripted end reaches the device', async () => {
    // [label, how the computer ends it, the device's code]
    const cases = [
      ['bye off', () => computer.bye('off'), 'off'],
      ['bye replaced', () => computer.bye('replaced'), 'replaced'],
      ['bye disconnected', () => computer.bye('disconnected'), 'disconnected'],
      ['bye scope', () => computer.bye('scope'), 'scope'],
      ['the peer dropped', () => computer.dropPeer(), 'lost'],
    ];
    // the session of the subtest before is still open
    for (const [label, end, code] of cases) {
      if ((await phone.call('summary')).code !== null) await phone.call('session');
      const since = computer.mark();
      await end();
      const s = await phone.until('s.code !== null');
      assert.equal(s.code, code, label);
      await computer.next('ended', { since });
    }
    for (const reason of ['rate_limited', 'off']) {
      await computer.script({ refuse: reason });
      assert.equal(await phone.call('sessionFails'), reason, `a knock refused with ${reason}`);
    }
    await phone.call('session');
    await computer.revoke();
    assert.equal((await phone.until('s.code !== null')).code, 'revoked');
    assert.equal(await phone.call('sessionFails'), 'revoked', 'a revoked device is refused at the knock');
  });

  await t.test('a code pairs once, an expired code is refused, and a new code pairs again', async (st) => {
    const tablet = await device(st);
    const used = computer.events.find((e) => e.t === 'code').link;
    assert.equal(await tablet.call('pairFails', { link: used }), 'unknown_code');
    const expired = await computer.newCode({ expiresInS: -60 });
    assert.equal(await tablet.call('pairFails', { link: expired }), 'code_expired');
    const viewOnly = await computer.newCode({ viewOnly: true });
    const { offer } = await tablet.call('pair', { link: viewOnly, name: 'Tablet' });
    assert.equal(offer.scope, 'view');
    await tablet.call('bye', {});
    const s = await tablet.call('session');
    assert.equal(s.scope, 'view');
    await tablet.call('bye', {});
  });

  await t.test('a code that runs out is followed by a fresh one; a pairing under way keeps its own', async (st) => {
    const tablet = await device(st);
    let since = computer.mark();
    const short = await computer.newCode({ expiresInS: 1 });
    const next = await computer.next('code', { since: since + 1, timeout: 5000 });
    assert.notEqual(next.link, short);
    assert.ok(next.expiry - Date.now() / 1000 > 110, 'the fresh code works for two minutes');
    // the reply holds the pairing past the code's end: the code is renewed only after it
    await computer.script({ replyDelayMs: 1500 });
    since = computer.mark();
    const held = await computer.newCode({ expiresInS: 1 });
    const { offer } = await tablet.call('pair', { link: held, name: 'Slow tablet' });
    assert.equal(offer.hostName, 'Test computer');
    await computer.script({ replyDelayMs: 0 });
    await tablet.call('bye', {});
    assert.ok(computer.events.slice(since).some((e) => e.t === 'paired'));
  });

  await t.test("on its own name, admitted by the computer's sealed message", async (st) => {
    const named = await startComputer({ rendezvous: service.origin, browser, server: service, label: 'alpha', codeOrigin: service.nameOrigin('alpha') });
    st.after(() => named.close());
    const laptop = await device(st);
    const { offer, info } = await laptop.call('pair', { link: named.link, name: 'Laptop' });
    assert.equal(offer.fingerprint, fingerprint(named.hostKey));
    assert.deepEqual(info.origins, [service.nameOrigin('alpha')]);
    await laptop.call('control', { message: { t: 'view', codecs: ['vp8'], kbps: 500, fps: 30, maxWidth: 320, maxHeight: 180, fec: true } });
    await laptop.until('s.units >= 3');
    await laptop.call('bye', {});
    const s = await laptop.call('session', { origin: undefined });
    assert.equal(s.scope, 'control');
    await laptop.call('bye', {});
  });
});
