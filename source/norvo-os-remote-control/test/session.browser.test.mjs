// The session end to end in headless Chromium: a device page on the page's own
// modules pairs with and dials the test computer through the test rendezvous
// service, receives its picture units and sound, sends it input and a file,
// rides out scripted shard loss, and ends in every scripted way with its code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { computerRig } from '../../../testbed/computer/rig.mjs';

const WORDS = Object.freeze({
  user: 'Disconnected.',
  off: 'Remote control was turned off on the computer.',
  replaced: 'Another device took over.',
  disconnected: 'The person at the computer ended the session.',
  scope: 'The computer changed what this device may do.',
  revoked: 'This device was removed from Norvo OS. Pair it again to use it.',
  lost: 'The connection to the computer was lost.',
  unknown_device: 'This computer does not know this device any more. Pair it again.',
  code_taken: 'This code was already used by another device. Make a new one on the computer.',
});

test('a remote session against the test computer', { timeout: 180_000 }, async (t) => {
  const rig = await computerRig(t);
  const { service, computer } = rig;
  const device = await rig.device(new URL('./session.page.mjs', import.meta.url));
  const session = () => computer.state().then((s) => s.sessions.filter((x) => x.open).at(-1));
  let roomId = null;

  await t.test('a pairing the person does not confirm ends "user" and stores nothing', async () => {
    const r = await device.call('pair', { link: computer.link, answer: false });
    assert.equal(r.failed, 'user');
    assert.equal(r.words, WORDS.user);
    assert.equal(r.offers.length, 1);
    assert.equal(r.offers[0].hostName, 'Test computer');
    assert.match(r.offers[0].fingerprint, /^[0-9A-F]{4}( [0-9A-F]{4}){3}$/);
    assert.deepEqual(r.states, ['approved', 'connecting', 'handshake']);
    assert.deepEqual(await device.call('stored'), []);
  });

  await t.test('pair from a link, receive picture and sound, send input, a move and a file', async () => {
    const since = computer.mark();
    const r = await device.call('pair', { link: computer.link, answer: true });
    assert.equal(r.failed, undefined, JSON.stringify(r));
    assert.equal(r.open, true);
    assert.deepEqual(r.states, ['approved', 'connecting', 'handshake']);
    assert.equal(r.welcome.hostName, 'Test computer');
    roomId = r.roomId;
    assert.equal(roomId, computer.roomId);
    await computer.next('paired', { since });

    device.call('send', { what: 'view' });
    device.call('send', { what: 'listen' });
    let got = await device.call('waitFor', { t: 'video', count: 15 });
    assert.ok(got.video >= 15, JSON.stringify(got));
    assert.ok(got.keyUnits >= 1, 'the stream starts at a key unit');
    assert.ok(got.controls.includes('video.started'));
    got = await device.call('waitFor', { t: 'audio', count: 10 });
    assert.ok(got.audio >= 10, JSON.stringify(got));
    // the computer's records made the link live: the computer is stored
    assert.deepEqual((await device.call('stored')).map((h) => h.roomId), [roomId]);

    const mark = computer.mark();
    assert.equal(await device.call('send', { what: 'input' }), true);
    assert.equal(await device.call('send', { what: 'move' }), true);
    assert.equal(await device.call('send', { what: 'file' }), true);
    await computer.next('input', { since: mark });
    await computer.next('move', { since: mark });
    const done = await computer.next('files.done', { since: mark });
    assert.deepEqual(done.files.map((f) => [f.name, f.size]), [['note.txt', 'a file through the session'.length]]);
    const state = await computer.state();
    assert.ok(state.typed.includes('typed through the session'), state.typed);
    assert.deepEqual([state.pointer.x, state.pointer.y], [1000, 2000]);
  });

  await t.test('with 10 % of the vid shards left out, units are rebuilt from repair shards', async () => {
    const mark = computer.mark();
    await computer.script({ loss: { rate: 0.1, seed: 7 } });
    const before = (await device.call('status')).video;
    const got = await device.call('waitFor', { t: 'video', count: before + 60, timeoutMs: 15000 });
    assert.ok(got.video >= before + 60, `units kept coming: ${got.video - before}`);
    const s = await session();
    assert.ok(s.stats.withheld > 0, 'the computer left shards out');
    // every report the device sent in this run, as the computer received them
    const reports = computer.events.slice(mark).filter((e) => e.t === 'control' && e.message.t === 'video.loss').map((e) => e.message);
    assert.ok(reports.length > 0, 'loss reports came');
    const sum = (k) => reports.reduce((n, r) => n + r[k], 0);
    assert.ok(sum('lost') > 0 && sum('rebuilt') > 0, JSON.stringify(reports));
  });

  await t.test('a unit lost whole asks once for a key frame', async () => {
    await computer.script({ loss: null });
    // a stream of units between key units: a gap before one of them is a loss
    const mark = computer.mark();
    await device.call('send', { what: 'view', codecs: ['vp8'] });
    const started = await computer.next('video.started', { since: mark });
    assert.equal(started.codec, 'vp8');
    await new Promise((r) => setTimeout(r, 700)); // the stream settles past its first key unit
    const s0 = await session();
    const lostUnit = s0.stats.units + 15;
    await computer.script({ loss: { units: [lostUnit] } });
    const deadline = Date.now() + 10000;
    let s1 = s0;
    while (Date.now() < deadline && s1.stats.units < lostUnit + 30) {
      await new Promise((r) => setTimeout(r, 100));
      s1 = await session();
    }
    await new Promise((r) => setTimeout(r, 500));
    s1 = await session();
    assert.equal(s1.stats.keyframeRequests - s0.stats.keyframeRequests, 1);
    await computer.script({ loss: null });
    const r = await device.call('close');
    assert.equal(r.closed, 'user');
    await computer.next('ended', { where: (e) => e.how === 'closed' && e.reason === 'user' });
  });

  await t.test('dial the stored computer again, through a rotation of its key', async () => {
    await computer.script({ rotate: true });
    let r = await device.call('dialStored', { roomId });
    assert.equal(r.failed, undefined, JSON.stringify(r));
    assert.deepEqual(r.states, ['approved', 'connecting', 'handshake']);
    assert.equal(r.updated, true);
    assert.equal(r.storedIsUpdated, true, 'the new blob was stored before the session opened');
    device.call('send', { what: 'view' });
    assert.ok((await device.call('waitFor', { t: 'video', count: 3 })).video >= 3);
    await device.call('close');
    // the old blob no longer opens a session; the stored one does
    r = await device.call('dialStored', { roomId });
    assert.equal(r.failed, undefined, JSON.stringify(r));
    assert.equal(r.updated, false);
    await device.call('close');
  });

  await t.test('each scripted end gives its code and words', async () => {
    const ends = [
      ['off', () => computer.bye('off')],
      ['replaced', () => computer.bye('replaced')],
      ['disconnected', () => computer.bye('disconnected')],
      ['scope', () => computer.bye('scope')],
      ['lost', () => computer.bye('')],
      ['lost', () => computer.dropPeer()],
    ];
    for (const [code, end] of ends) {
      const r = await device.call('dialStored', { roomId });
      assert.equal(r.failed, undefined, JSON.stringify(r));
      await end();
      const e = await device.call('ended');
      assert.equal(e.closed, code, JSON.stringify(e));
      assert.equal(e.words, WORDS[code]);
    }
    await computer.script({ refuse: 'unknown_device' });
    const refused = await device.call('dialStored', { roomId });
    assert.equal(refused.failed, 'unknown_device');
    assert.equal(refused.words, WORDS.unknown_device);
  });

  await t.test('a dropped computer is dialled again after 1, 2, 4 and 8 s of the plan', async () => {
    // a session whose loss is cured by one dial again
    let r = await device.call('dialStored', { roomId });
    assert.equal(r.failed, undefined, JSON.stringify(r));
    let run = device.call('reconnectRun', { roomId, scale: 0.02 });
    await computer.dropPeer();
    let out = await run;
    assert.deepEqual(out.log, [{ ended: 'lost' }, { plan: { attempt: 1, delayMs: 1000 } }, { dial: 'open' }]);

    // a run of losses: every dial again fails until the plan gives up
    service.setFaults({ closeCode: 4404, closeAt: 'connect' });
    try {
      run = device.call('reconnectRun', { roomId, scale: 0.02 });
      await computer.dropPeer();
      out = await run;
    } finally {
      service.setFaults({});
    }
    assert.deepEqual(out.log, [
      { ended: 'lost' },
      { plan: { attempt: 1, delayMs: 1000 } },
      { dial: 'host_offline' },
      { plan: { attempt: 2, delayMs: 2000 } },
      { dial: 'host_offline' },
      { plan: { attempt: 3, delayMs: 4000 } },
      { dial: 'host_offline' },
      { plan: { attempt: 4, delayMs: 8000 } },
      { dial: 'host_offline' },
      { plan: null },
    ]);
    assert.equal(out.conn, false);
  });

  await t.test('a pairing whose link did not live reads "code_taken" and stores nothing', async () => {
    const since = computer.mark();
    const r = await device.call('pair', { link: computer.link, answer: true, keepMs: 10000 });
    assert.equal(r.failed, undefined, JSON.stringify(r));
    await computer.next('paired', { since });
    await computer.dropPeer(); // the computer keeps nothing of a second pairing of one code
    const e = await device.call('ended');
    assert.equal(e.closed, 'code_taken');
    assert.equal(e.words, WORDS.code_taken);
    assert.deepEqual((await device.call('stored')).map((h) => h.roomId), [roomId], 'only the first pairing is stored');
  });

  await t.test('a revoked device ends "revoked" and is refused after', async () => {
    const r = await device.call('dialStored', { roomId });
    assert.equal(r.failed, undefined, JSON.stringify(r));
    await computer.revoke();
    const e = await device.call('ended');
    assert.equal(e.closed, 'revoked');
    assert.equal(e.words, WORDS.revoked);
    const again = await device.call('dialStored', { roomId });
    assert.equal(again.failed, 'revoked');
  });
});
