// A paired session against the test computer in a Chromium whose microphone is
// a tone made by sox, with sound.page.mjs loaded beside session.page.mjs.
// Shared by the sound tests and the sound benchmark; t is anything with after(fn).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { loadInPage } from '../../../testbed/browser.mjs';
import { computerRig } from '../../../testbed/computer/rig.mjs';

export const MIC_HZ = 880;

/** Chromium's flags for a microphone that plays the wav file, and for audio that starts without a gesture. */
export const soundArgs = (wav) => [
  '--autoplay-policy=no-user-gesture-required',
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  `--use-file-for-fake-audio-capture=${wav}`,
];

/** A paired session of session.page.mjs with the sound page loaded beside it. */
export async function soundSession(t) {
  const dir = mkdtempSync(path.join(tmpdir(), 'norvo-sound-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const wav = path.join(dir, 'mic.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '60', 'sine', String(MIC_HZ), 'vol', '0.5']);
  const { service, browser, computer } = await computerRig(t, { args: soundArgs(wav) });
  const session = await loadInPage(t, new URL('./session.page.mjs', import.meta.url), { server: service, browser });
  const paired = await session.call('pair', { link: computer.link, answer: true });
  assert.equal(paired.open, true, JSON.stringify(paired));
  const url = new URL('./sound.page.mjs', import.meta.url).pathname.replace(/^.*?(\/source\/)/, '$1');
  const sound = (name, arg = {}) => session.page.evaluate(([u, n, a]) => import(u).then((m) => m[n](a)), [url, name, arg]);
  return { computer, session, sound };
}
