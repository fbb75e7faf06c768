// Sound and microphone in headless Chromium against the test computer: the
// computer's two-tone sound plays on each channel with both decoders, in step
// with its pictures, and Chromium's fake microphone (a tone made by sox)
// reaches the computer as Opus packets that decode to that tone, through a
// stop and a restart with new stream numbers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { loadInPage, launchBrowser, PEER_ARGS } from '../../../testbed/browser.mjs';
import { startRendezvous } from '../../../testbed/rendezvous-service.mjs';
import { startComputer } from '../../../testbed/computer/computer.mjs';
import { TONES_HZ } from '../../../testbed/computer/sound-side.js';

export const MIC_HZ = 880;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A browser whose microphone is a tone made by sox, and whose audio starts without a gesture. */
export async function soundBrowser(dir) {
  const wav = path.join(dir, 'mic.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '60', 'sine', String(MIC_HZ), 'vol', '0.5']);
  return launchBrowser({
    args: [
      ...PEER_ARGS,
      '--autoplay-policy=no-user-gesture-required',
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-audio-capture=${wav}`,
    ],
  });
}

/** A paired session of session.page.mjs with the sound page loaded beside it. */
export async function soundSession(t) {
  const dir = mkdtempSync(path.join(tmpdir(), 'norvo-sound-'));
  const service = await startRendezvous();
  const browser = await soundBrowser(dir);
  let computer = null;
  t.after(async () => {
    await computer?.close();
    await browser.close().catch(() => {});
    await service.close();
    rmSync(dir, { recursive: true, force: true });
  });
  computer = await startComputer({ rendezvous: service.origin, server: service, browser });
  const session = await loadInPage(t, new URL('./session.page.mjs', import.meta.url), { server: service, browser });
  const paired = await session.call('pair', { link: computer.link, answer: true });
  assert.equal(paired.open, true, JSON.stringify(paired));
  const url = new URL('./sound.page.mjs', import.meta.url).pathname.replace(/^.*?(\/source\/)/, '$1');
  const sound = (name, arg = {}) => session.page.evaluate(([u, n, a]) => import(u).then((m) => m[n](a)), [url, name, arg]);
  return { computer, session, sound };
}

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
      await sleep(4500);
      const r = await sound('soundReport');
      assert.deepEqual(r.channels.map((c) => c.hz), [...TONES_HZ], JSON.stringify(r.channels));
      assert.ok(r.channels.every((c) => c.rms > 0.05), 'both channels carry their tone');
      assert.ok(r.played > 150, `${r.played} frames played`);
      assert.ok(Number.isFinite(r.level), `the level of what plays: ${r.level}`);
      assert.ok(r.pictures > 30 && r.synced > 50, JSON.stringify(r));
      // the follow band: the sound stays within 40 ms of its pictures
      assert.ok(r.offsetP95abs <= 40 + 1, `sound-to-picture offset p95 ${r.offsetP95abs} ms`);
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
    assert.ok(Math.abs(tone.hz - 880) <= 10, `the computer hears ${tone.hz} Hz`);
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
    assert.ok(Math.abs(tone2.hz - 880) <= 10, `${tone2.hz} Hz`);
    const state = await computer.state();
    const live = state.sessions.filter((x) => x.open).at(-1);
    assert.deepEqual(live.mic.map((m) => m.stream), [1, 2]);
  });
  assert.equal(session.errors.length, 0, session.errors.join('\n'));
});
