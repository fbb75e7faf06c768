// Sound and microphone in headless Chromium against the test computer: the
// computer's two-tone sound plays on each channel with both decoders, in step
// with its pictures, and Chromium's fake microphone (a tone made by sox)
// reaches the computer as Opus packets that decode to that tone, through a
// stop and a restart with new stream numbers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TONES_HZ } from '../../../testbed/computer/sound-side.js';
import { soundSession, MIC_HZ } from './sound-rig.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('sound and microphone against the test computer', { timeout: 150_000 }, async (t) => {
  const { computer, session, sound } = await soundSession(t);
  // pictures leave the computer 120 ms after their capture, as from a real encoder: the sound can wait for them
  await computer.script({ videoDelayMs: 120 });
  const kinds = await sound('kinds');
  assert.equal(kinds.decoder, 'webcodecs', 'this Chromium decodes Opus itself');

  for (const kind of ['webcodecs', 'core']) {
    await t.test(`the computer's tone plays on each channel, in step with its pictures (${kind} decoder)`, async () => {
      const started = await sound('listenWith', { kind });
      assert.equal(started.state, 'running');
      // a cold decoder's first picture may come 50-220 ms late, and the player corrects at most
      // 7.5 % of speed, after 0.5 s off: up to about 3.5 s to come back into step. Measure after that.
      await sleep(7500);
      const r = await sound('soundReport', { settleMs: 4000 });
      // each channel carries its own tone, far above the other's; frames stretched or squeezed to
      // follow the pictures shift it by at most their share (+10 %, -7.5 %)
      r.channels.forEach((c, i) => {
        assert.ok(c.tones[i] > 20 * c.tones[1 - i], `channel ${i}: ${JSON.stringify(c)}`);
        assert.ok(c.hz >= TONES_HZ[i] * 0.9 && c.hz <= TONES_HZ[i] / 0.925 + 5, `channel ${i} peaks at ${c.hz} Hz`);
      });
      assert.ok(r.channels.every((c) => c.rms > 0.05), 'both channels carry their tone');
      assert.ok(r.played > 150, `${r.played} frames played`);
      assert.ok(Number.isFinite(r.level), `the level of what plays: ${r.level}`);
      assert.ok(r.pictures > 30 && r.synced > 50, JSON.stringify(r));
      // the follow band: the sound keeps within 40 ms of its pictures (the benchmark prints its p95)
      assert.ok(Math.abs(r.offsetP50) <= 40, `sound-to-picture offset p50 ${r.offsetP50} ms`);
    });
  }
  assert.equal(session.errors.length, 0, session.errors.join('\n'));

  await t.test('the fake microphone reaches the computer as Opus that decodes to its tone', async () => {
    const { encoder } = await sound('micSetup');
    assert.equal(encoder, 'webcodecs');
    let since = computer.mark();
    await computer.send({ t: 'mic.wanted' });
    const first = await computer.next((e) => e.t === 'mic.started' || e.t === 'mic.stopped', { since, timeout: 15000 });
    assert.equal(first.t, 'mic.started', JSON.stringify(first));
    const started = first;
    assert.deepEqual(started, { ...started, stream: 1, codec: 'opus', rate: 48000, channels: 1, frameMs: 20 });
    const tone = await computer.next('mic.tone', { since, timeout: 15000 });
    assert.equal(tone.stream, 1);
    assert.equal(tone.first, 0, 'positions count from the opening');
    assert.ok(Math.abs(tone.hz - MIC_HZ) <= 10, `the computer hears ${tone.hz} Hz`);
    assert.deepEqual((await sound('micState')).button, { shown: true, pressed: true });

    since = computer.mark();
    const off = await sound('micTap');
    assert.deepEqual(off.button, { shown: true, pressed: false });
    const stopped = await computer.next('mic.stopped', { since });
    assert.equal(stopped.why, 'Turned off on this device.');

    since = computer.mark();
    await computer.send({ t: 'mic.wanted' });
    const again = await computer.next('mic.started', { since, timeout: 15000 });
    assert.equal(again.stream, 2, 'a new opening, a new stream number');
    const tone2 = await computer.next('mic.tone', { since, timeout: 15000 });
    assert.equal(tone2.stream, 2);
    assert.ok(Math.abs(tone2.hz - MIC_HZ) <= 10, `${tone2.hz} Hz`);

    // the core's own encoder, from the Opus module
    await sound('micTap');
    await sound('micEncoderKind', { kind: 'core' });
    since = computer.mark();
    await computer.send({ t: 'mic.wanted' });
    const third = await computer.next('mic.tone', { since, timeout: 15000 });
    assert.equal(third.stream, 3);
    assert.ok(Math.abs(third.hz - MIC_HZ) <= 10, `${third.hz} Hz from the core's encoder`);

    // a capture whose device goes away stops with its words, and the button follows
    since = computer.mark();
    const unplugged = await sound('micUnplug');
    assert.deepEqual([unplugged.stream, unplugged.button], [0, { shown: true, pressed: false }]);
    const gone = await computer.next('mic.stopped', { since });
    assert.equal(gone.why, "This device's microphone could not be opened.");

    since = computer.mark();
    await computer.send({ t: 'mic.unwanted' });
    await sleep(300);
    assert.deepEqual(await sound('micState'), { stream: 0, counter: 3, button: { shown: false, pressed: false }, toasts: [] });
    assert.equal(computer.events.slice(since).filter((e) => e.t === 'mic.stopped').length, 0, 'mic.unwanted is answered by nothing');
    const state = await computer.state();
    const live = state.sessions.filter((x) => x.open).at(-1);
    assert.deepEqual(live.mic.map((m) => m.stream), [1, 2, 3]);
  });
  assert.equal(session.errors.length, 0, session.errors.join('\n'));
});
