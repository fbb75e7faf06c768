// The whole product in Chromium as a person uses it, against the built page,
// the test rendezvous service and the test computer: pairing from the printed
// link, the live picture, input, the clipboard both ways, files, sound and the
// microphone, statistics and quality, the reconnect wait, the end cards,
// connecting again from the list and after a reload. Then the same road,
// shortened, over a lossy stream. No policy violation and no console error
// anywhere. SHOTS=dir writes a screenshot of each step (looked at, not compared);
// PRODUCT_VIEWPORT=phone runs it at phone size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { assertNoProblems, notBuilt } from '../../../testbed/dist-page.mjs';
import { loadCore } from '../core/core.js';
import { failureWords } from '../session.js';
import { productRig, openDevice, pictureAt, near, waitPicture, statusText, shot, DESKTOP, PHONE } from './product-rig.mjs';

const VIEWPORT = process.env.PRODUCT_VIEWPORT === 'phone' ? PHONE : DESKTOP;
const phone = VIEWPORT === PHONE;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeout = 15_000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${timeout} ms`);
    await sleep(100);
  }
}

const toolbarButton = (page, name) => page.getByRole('toolbar', { name: 'Session' }).getByRole('button', { name, exact: true });
const toastWith = (page, text) => page.getByRole('status').filter({ hasText: text }).first().waitFor({ timeout: 10_000 });
const isKeyAsk = (e) => e.t === 'control' && e.message.t === 'keyframe';
const endCard = (page) => page.locator('.session .status [role=alert]');
const liveSession = (computer) => until('live session at the computer', async () => (await computer.state()).sessions.find((s) => s.open && s.stage === 'session'));

// From now on window.statusLog holds every text the status line takes, in order.
const watchStatus = (page) =>
  page.evaluate(() => {
    window.statusLog = [];
    if (window.statusWatch) return;
    window.statusWatch = new MutationObserver(() => {
      const text = document.querySelector('.session .status')?.textContent ?? null;
      if (text && window.statusLog.at(-1) !== text) window.statusLog.push(text);
    });
    window.statusWatch.observe(document.getElementById('app'), { subtree: true, childList: true, characterData: true });
  });

async function fingerprintOf(link) {
  const bytes = await readFile(path.join(import.meta.dirname, '..', 'core', 'corvane.wasm'));
  const core = await loadCore(bytes);
  return core.linkInfo(link).fingerprint;
}

async function pairDevice(page, computer, name = 'Test device') {
  await page.getByLabel('Device name').fill(name);
  await shot(page, '01-first-run');
  await page.getByRole('button', { name: 'Continue' }).click();
  const card = page.getByRole('dialog');
  await card.waitFor({ timeout: 20_000 });
  await shot(page, '02-confirm');
  assert.match(await card.innerText(), /Pair with Test computer\?/);
  return card;
}

test('a person pairs with the computer and works it', { timeout: 240_000 }, async (t) => {
  const rig = await productRig(t);
  const { computer } = rig;
  computer.script({ appearance: JSON.stringify({ theme: 'light' }) });
  const link = computer.link;
  const opened = await openDevice(t, rig, new URL(link).pathname + new URL(link).hash, { viewport: VIEWPORT, touch: phone });
  const { page } = opened;
  const allowed = notBuilt(rig.dist);

  await t.test('pairing: the name, the computer and its fingerprint, then the live desktop', async () => {
    const card = await pairDevice(page, computer);
    const fingerprint = await fingerprintOf(link);
    assert.ok((await card.innerText()).toUpperCase().includes(fingerprint.toUpperCase()), 'the card shows the link’s fingerprint');
    await card.getByRole('button', { name: 'Pair' }).click();
    const paired = await computer.next('paired');
    assert.equal(paired.words.name, 'Test device');
    await waitPicture(page);
    await shot(page, '03-live');
    // the address bar never kept the code
    assert.equal(await page.evaluate(() => location.hash), '');
  });

  await t.test('typing and clicking reach the computer, and its picture shows them', async () => {
    if (!phone) {
      await page.keyboard.type('hello');
      await until('typed text at the computer', async () => (await computer.state()).typed.endsWith('hello'));
    }
    const box = await page.locator('canvas.picture').boundingBox();
    const x = box.x + box.width * 0.3;
    const y = box.y + box.height * 0.6;
    if (phone) await page.touchscreen.tap(x, y);
    else {
      await page.mouse.move(x, y);
      await page.mouse.down();
    }
    const pointer = await until('the pointer at the computer', async () => {
      const p = (await computer.state()).pointer;
      return Math.abs(p.x / 65535 - 0.3) < 0.02 && Math.abs(p.y / 65535 - 0.6) < 0.02 ? p : null;
    });
    if (!phone) {
      // a held button paints the computer's pointer red; the picture shows it
      const s = Math.max(0.5, (await computer.state()).desktopSize.height / 720);
      const size = (await computer.state()).desktopSize;
      const fx = pointer.x / 65535 + (6 * s) / size.width;
      const fy = pointer.y / 65535 + (12 * s) / size.height;
      await until('the pressed pointer on the picture', async () => near(await pictureAt(page, fx, fy), [255, 80, 80], 60));
      await shot(page, '04-pressed');
      await page.mouse.up();
      await until('the button released at the computer', async () => (await computer.state()).pointer.buttons.length === 0);
    }
  });

  await t.test('the clipboard: a paste goes to the computer, its copied text comes here', async () => {
    await page.evaluate(() => navigator.clipboard.writeText('from this device'));
    await toolbarButton(page, 'Paste').click();
    await until('the pasted text at the computer', async () => (await computer.state()).clipboard === 'from this device');
    if (!phone) {
      // the keyboard's own paste sends the same message
      await page.evaluate(() => navigator.clipboard.writeText('typed paste'));
      await page.locator('.keyboard-sink').focus();
      await page.keyboard.press('Control+V');
      await until('the keyboard paste at the computer', async () => (await computer.state()).clipboard === 'typed paste');
    }
    // a text too long for one record is not sent, and the session goes on
    await page.evaluate(() => navigator.clipboard.writeText('x'.repeat(40_000)));
    await toolbarButton(page, 'Paste').click();
    await toastWith(page, "Paste with this device's keyboard (Ctrl+V) or allow clipboard access.");
    assert.notEqual((await computer.state()).clipboard.length, 40_000);
    assert.ok(await liveSession(computer));
    const copy = toolbarButton(page, 'Copy from computer');
    assert.equal(await copy.isDisabled(), true);
    await computer.clipboard('from the computer');
    await until('the synced clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'from the computer');
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await copy.click();
    await toastWith(page, 'Copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'from the computer');
  });

  await t.test('a file picked goes to the computer, and its answer shows', async () => {
    const chooser = page.waitForEvent('filechooser');
    await toolbarButton(page, 'Send files').click();
    await (await chooser).setFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('a file for the computer\n') });
    const done = await computer.next('files.done');
    assert.equal(done.files[0].name, 'notes.txt');
    assert.equal(done.files[0].size, 24);
    await page.getByRole('status').first().waitFor({ timeout: 10_000 });
    await shot(page, '05-file');
    // a file dropped on the picture lands where it was dropped
    const since = computer.mark();
    const box = await page.locator('canvas.picture').boundingBox();
    const dropped = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(['dropped bytes'], 'dropped.txt', { type: 'text/plain' }));
      return data;
    });
    const at = { clientX: box.x + box.width * 0.25, clientY: box.y + box.height * 0.5 };
    await page.dispatchEvent('.stage', 'dragover', { dataTransfer: dropped, ...at });
    assert.equal(await page.locator('.drop-hint').isVisible(), true);
    await shot(page, '05-drop-hint');
    await page.dispatchEvent('.stage', 'drop', { dataTransfer: dropped, ...at });
    const landed = await computer.next('files.done', { since });
    assert.equal(landed.files[0].name, 'dropped.txt');
    assert.equal(landed.target, 'pointer');
    assert.equal(await page.locator('.drop-hint').isVisible(), false);
  });

  await t.test('sound plays and the microphone reaches the computer', async () => {
    const summary = await liveSession(computer);
    await until('sound packets', async () => (await computer.state()).sessions.find((s) => s.peer === summary.peer)?.stats.audioPackets > 20);
    assert.equal(await toolbarButton(page, 'Sound').getAttribute('aria-pressed'), 'true');
    const since = computer.mark();
    await computer.send({ t: 'mic.wanted' });
    const micButton = toolbarButton(page, 'Microphone');
    await micButton.waitFor({ state: 'visible' });
    await computer.next('mic', { since, timeout: 15_000 });
    assert.equal(await micButton.getAttribute('aria-pressed'), 'true');
    await shot(page, '06-mic');
    // the person turns it off: the computer reads why
    const off = computer.mark();
    await micButton.click();
    const stopped = await computer.next((e) => e.t === 'control' && e.message.t === 'mic.stopped', { since: off });
    assert.equal(stopped.message.why, 'Turned off on this device.');
    // a device whose sound will not start: the press is told so, counted from the press
    const sound = toolbarButton(page, 'Sound');
    await sound.click();
    await until('sound off', async () => (await sound.getAttribute('aria-pressed')) === 'false');
    await page.evaluate(() => {
      window.realResume = AudioContext.prototype.resume;
      Object.defineProperty(AudioContext.prototype, 'state', { configurable: true, get: () => 'suspended' });
      AudioContext.prototype.resume = () => new Promise(() => {});
    });
    await sound.click();
    await toastWith(page, 'This device cannot play sound now.');
    await page.evaluate(() => {
      delete AudioContext.prototype.state;
      AudioContext.prototype.resume = window.realResume;
    });
    const listen = computer.mark();
    await sound.click();
    await computer.next((e) => e.t === 'control' && e.message.t === 'listen', { since: listen });
    assert.equal(await sound.getAttribute('aria-pressed'), 'true');
    // sound that plays again is told nothing: the toast of the refused press goes, none follows
    await page.getByRole('status').filter({ hasText: 'This device cannot play sound now.' }).waitFor({ state: 'detached', timeout: 10_000 });
    await sleep(2000);
    assert.equal(await page.getByRole('status').filter({ hasText: 'This device cannot play sound now.' }).count(), 0);
  });

  await t.test('quality steps round and each step asks for a view', async () => {
    const since = computer.mark();
    const quality = page.getByRole('toolbar').getByRole('button', { name: /^Quality: / });
    for (const tier of ['high', 'medium', 'low', 'auto']) {
      await quality.click();
      assert.equal(await quality.innerText(), `Quality: ${tier}`);
    }
    await until('four view requests', async () => computer.events.slice(since).filter((e) => e.t === 'control' && e.message.t === 'view').length >= 4);
    await waitPicture(page);
  });

  await t.test('after a toolbar button the keys reach the computer again: Ctrl+V pastes, text types', async () => {
    if (phone) return; // a phone's keyboard opens only for the computer's fields
    await toolbarButton(page, 'Quality: auto').click();
    await toolbarButton(page, 'Quality: high').click();
    await toolbarButton(page, 'Quality: medium').click();
    await toolbarButton(page, 'Quality: low').click();
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'keyboard-sink');
    await page.evaluate(() => navigator.clipboard.writeText('after a toolbar button'));
    await page.keyboard.press('Control+V');
    await until('the paste after a toolbar button', async () => (await computer.state()).clipboard === 'after a toolbar button');
    await toolbarButton(page, 'Copy from computer').click();
    await toastWith(page, 'Copied.');
    await page.keyboard.type('typed on');
    await until('typed text after Copy', async () => (await computer.state()).typed.endsWith('typed on'));
    await waitPicture(page);
  });

  await t.test('the page hidden and shown again: unview, then a forced viewport and a new view', async () => {
    // the document's own word for it, as a switch of tabs would set it
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    const since = computer.mark();
    await setHidden(true);
    await computer.next((e) => e.t === 'control' && e.message.t === 'unview', { since });
    const shown = computer.mark();
    await setHidden(false);
    await computer.next((e) => e.t === 'control' && e.message.t === 'view', { since: shown });
    const order = computer.events.slice(shown).filter((e) => e.t === 'control').map((e) => e.message.t);
    assert.deepEqual(order.slice(0, 2), ['viewport', 'view'], order.join(', '));
    await page.evaluate(() => delete document.visibilityState);
    await waitPicture(page);
  });

  await t.test('the computer goes away: the reconnect wait dials on its plan and comes back live', async () => {
    await watchStatus(page);
    const since = computer.mark();
    await computer.goAway();
    await page.getByText('Reconnecting…').waitFor({ timeout: 20_000 });
    await shot(page, '07-reconnecting');
    // the first dial, 1 s on, meets nobody at the service and waits again, 2 s this time
    const log = () => page.evaluate(() => window.statusLog);
    const waits = async () => (await log()).filter((s) => s === 'Reconnecting…').length;
    await until('a second wait', async () => (await waits()) >= 2, 20_000);
    const began = Date.now();
    const seen = await log();
    assert.deepEqual(seen.slice(0, 3), ['Reconnecting…', 'Connecting to Test computer…', 'Reconnecting…'], seen.join(' / '));
    await computer.comeBack();
    await computer.next('session', { since, timeout: 30_000 });
    // the second wait's 2 s passed before the dial that found the computer
    assert.ok(Date.now() - began >= 1500, `dialled again after ${Date.now() - began} ms`);
    await waitPicture(page, 30_000);
    assert.equal(await toolbarButton(page, 'Disconnect').isVisible(), true);
  });

  await t.test('Disconnect while a reconnect waits: no more dials, the end card says Disconnected.', async () => {
    await computer.goAway();
    await page.getByText('Reconnecting…').waitFor({ timeout: 20_000 });
    await watchStatus(page);
    // the ended session's toolbar still shows, with no sound playing, and a press of Sound wakes no audio
    assert.equal(await toolbarButton(page, 'Sound').getAttribute('aria-pressed'), 'false');
    await page.evaluate(() => {
      window.resumes = 0;
      window.realResume = AudioContext.prototype.resume;
      AudioContext.prototype.resume = function () {
        window.resumes++;
        return window.realResume.call(this);
      };
    });
    await toolbarButton(page, 'Sound').click();
    await sleep(200);
    assert.equal(await page.evaluate(() => window.resumes), 0);
    await page.evaluate(() => (AudioContext.prototype.resume = window.realResume));
    await toolbarButton(page, 'Disconnect').click();
    await endCard(page).waitFor();
    assert.ok((await endCard(page).innerText()).includes('Disconnected.'));
    await sleep(1500);
    assert.deepEqual(await page.evaluate(() => window.statusLog.filter((s) => s.startsWith('Connecting'))), []);
    await computer.comeBack();
    const since = computer.mark();
    await page.getByRole('button', { name: 'Connect again' }).click();
    await computer.next('session', { since });
    await waitPicture(page);
  });

  await t.test('the computer changes what this device may do: a new session at once, no end card', async () => {
    await watchStatus(page);
    const since = computer.mark();
    await computer.bye('scope');
    await computer.next('session', { since });
    await waitPicture(page);
    const log = await page.evaluate(() => window.statusLog);
    // the new screen's own words replace "Connecting again…" in the same turn
    assert.equal(log[0], 'Connecting to Test computer…', log.join(' / '));
    assert.ok(!log.some((s) => s.includes(failureWords('scope'))), log.join(' / '));
  });

  await t.test("each of the computer's ends shows its words, and Connect again opens it again", async () => {
    for (const reason of ['off', 'replaced', 'disconnected']) {
      await computer.bye(reason);
      await endCard(page).waitFor({ timeout: 15_000 });
      const words = await endCard(page).innerText();
      assert.ok(words.includes(failureWords(reason)), `${reason}: ${words}`);
      assert.equal(await page.getByRole('toolbar').count(), 0);
      if (reason === 'off') await shot(page, '08-end-card');
      const since = computer.mark();
      await page.getByRole('button', { name: 'Connect again' }).click();
      await computer.next('session', { since });
      await waitPicture(page);
    }
  });

  await t.test('Disconnect ends it with a bye; the list connects it again', async () => {
    const since = computer.mark();
    await toolbarButton(page, 'Disconnect').click();
    const bye = await computer.next((e) => e.t === 'control' && e.message.t === 'bye', { since });
    assert.equal(bye.message.reason, 'user');
    assert.ok((await endCard(page).innerText()).includes('Disconnected.'));
    // the end card's main button holds the focus: Enter goes to the list
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Computers');
    await page.getByRole('button', { name: 'Computers' }).click();
    await page.getByRole('button', { name: 'Connect' }).waitFor();
    await shot(page, '09-computers');
    const again = computer.mark();
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await computer.next('session', { since: again });
    await waitPicture(page);
  });

  await t.test('statistics: turned on in the settings, they show from the next session', async () => {
    await toolbarButton(page, 'Computers').click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByLabel('Show connection details').check();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await waitPicture(page);
    const stats = page.locator('.session .stats');
    const text = await until('statistics with sound', async () => {
      const v = await stats.innerText();
      return /fps {2}\d+ kbit\/s/.test(v) && /sound -?\d+ dB/.test(v) ? v : null;
    });
    assert.match(text, /^decode \d+\.\d ms {2}dropped \d+$/m);
    assert.match(text, /^(direct|relay|\?)$/m);
    assert.match(text, /^present \d+\.\d ms {2}late \d+ {2}(2d|gl) {2}\d+ Hz {2}playout \d+\.\d ms {2}(hardware|software)$/m);
    await shot(page, '10-stats');
  });

  await t.test('after a reload the stored computer connects from the list', async () => {
    await page.reload();
    const since = computer.mark();
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await computer.next('session', { since });
    await waitPicture(page);
  });

  await t.test('a computer that stays away: four dials after 1, 2, 4 and 8 s, then the end card', { timeout: 60_000 }, async () => {
    await watchStatus(page);
    const began = Date.now();
    await computer.goAway();
    await endCard(page).waitFor({ timeout: 45_000 });
    const took = Date.now() - began;
    const log = await page.evaluate(() => window.statusLog);
    assert.equal(log.filter((s) => s === 'Reconnecting…').length, 4, log.join(' / '));
    assert.equal(log.filter((s) => s === 'Connecting to Test computer…').length, 4, log.join(' / '));
    assert.ok(took >= 15_000, `the waits took ${took} ms`);
    assert.ok((await endCard(page).innerText()).includes(failureWords('host_offline')));
    await shot(page, '11-gave-up');
    await computer.comeBack();
    const since = computer.mark();
    await page.getByRole('button', { name: 'Connect again' }).click();
    await computer.next('session', { since });
    await waitPicture(page);
  });

  await t.test('revoked: the end card offers no Connect again', async () => {
    await computer.revoke();
    await endCard(page).waitFor({ timeout: 15_000 });
    assert.ok((await endCard(page).innerText()).includes(failureWords('revoked')));
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.card.end') && document.activeElement.textContent), 'Computers');
    assert.equal(await page.getByRole('button', { name: 'Connect again' }).count(), 0);
    await shot(page, '12-revoked');
  });

  assertNoProblems(opened, allowed);
});

test('the picture over a lossy stream: withheld shards repaired, a unit lost whole asks one key frame', { timeout: 120_000 }, async (t) => {
  const rig = await productRig(t);
  const { computer } = rig;
  const link = computer.link;
  const opened = await openDevice(t, rig, new URL(link).pathname + new URL(link).hash, { viewport: VIEWPORT, touch: phone });
  const { page } = opened;
  const card = await pairDevice(page, computer);
  await card.getByRole('button', { name: 'Pair' }).click();
  await waitPicture(page, 30_000);
  const peer = (await liveSession(computer)).peer;
  const stats = async () => (await computer.state()).sessions.find((s) => s.peer === peer).stats;

  // what the repair shards cannot rebuild comes late, within the repair wait
  const lossy = computer.mark();
  computer.script({ loss: { rate: 0.1, seed: 7, resendMs: 40 } });
  await until('shards withheld', async () => (await stats()).withheld > 30);
  await until('units rebuilt in a loss report', () =>
    computer.events.slice(lossy).some((e) => e.t === 'control' && e.message.t === 'video.loss' && e.message.rebuilt > 0),
  );
  await waitPicture(page);
  // without repair nearly every unit would ask; a loaded machine's slow decoder may ask once
  const lossyAsks = computer.events.slice(lossy).filter(isKeyAsk).length;
  assert.ok(lossyAsks <= 1, `${lossyAsks} key-frame requests while the shards were repaired`);

  const since = computer.mark();
  computer.script({ loss: { afterUnits: 3 } });
  // the device asks once, and the computer's next key unit answers it
  const keyUnit = await computer.next((e) => e.t === 'unit' && e.key && computer.events.slice(since, computer.events.indexOf(e)).some(isKeyAsk), { since });
  const asks = computer.events.slice(since, computer.events.indexOf(keyUnit)).filter(isKeyAsk);
  assert.equal(asks.length, 1);
  await waitPicture(page);
  assertNoProblems(opened, notBuilt(rig.dist));
});

test('pairings that end early, and a computer that lets this device only watch', { timeout: 120_000 }, async (t) => {
  const rig = await productRig(t);
  const { computer } = rig;
  const allowed = notBuilt(rig.dist);
  const openLink = (st, link) => openDevice(st, rig, new URL(link).pathname + new URL(link).hash, { viewport: VIEWPORT, touch: phone });

  await t.test('a computer that closes right after the pairing: the code was taken, nothing is stored', async (st) => {
    computer.script({ closeAfterPair: true });
    const opened = await openLink(st, computer.link);
    const card = await pairDevice(opened.page, computer);
    await card.getByRole('button', { name: 'Pair' }).click();
    await endCard(opened.page).waitFor({ timeout: 15_000 });
    assert.ok((await endCard(opened.page).innerText()).includes(failureWords('code_taken')));
    assert.equal(await opened.page.getByRole('button', { name: 'Connect again' }).count(), 0);
    await shot(opened.page, '13-code-taken');
    await opened.page.getByRole('button', { name: 'Computers' }).click();
    await opened.page.getByRole('heading', { name: 'No computer paired yet' }).waitFor();
    assertNoProblems(opened, allowed);
  });

  await t.test('Cancel on the confirmation: Disconnected., and no pairing', async (st) => {
    const opened = await openLink(st, computer.link);
    const card = await pairDevice(opened.page, computer);
    await card.getByRole('button', { name: 'Cancel' }).click();
    await endCard(opened.page).waitFor({ timeout: 15_000 });
    assert.ok((await endCard(opened.page).innerText()).includes('Disconnected.'));
    assert.equal(await opened.page.getByRole('dialog').count(), 0);
    assert.equal(await opened.page.getByRole('button', { name: 'Connect again' }).count(), 0);
    assertNoProblems(opened, allowed);
  });

  await t.test('the computer wants the microphone before the toolbar is built: the button shows it', async (st) => {
    const link = await computer.newCode();
    const opened = await openLink(st, link);
    const card = await pairDevice(opened.page, computer);
    // the codec probe is held, so the screen is still being built when the wish comes
    await opened.page.evaluate(() => {
      const probe = VideoDecoder.isConfigSupported.bind(VideoDecoder);
      window.probeHeld = new Promise((resolve) => (window.releaseProbe = resolve));
      VideoDecoder.isConfigSupported = async (config) => {
        await window.probeHeld;
        return probe(config);
      };
    });
    const since = computer.mark();
    await card.getByRole('button', { name: 'Pair' }).click();
    await liveSession(computer);
    await computer.send({ t: 'mic.wanted' });
    await computer.next('mic', { since, timeout: 15_000 });
    assert.equal(await opened.page.getByRole('toolbar', { name: 'Session' }).isVisible(), false);
    await opened.page.evaluate(() => window.releaseProbe());
    const micButton = toolbarButton(opened.page, 'Microphone');
    await micButton.waitFor({ state: 'visible' });
    assert.equal(await micButton.getAttribute('aria-pressed'), 'true');
    await waitPicture(opened.page);
    assertNoProblems(opened, allowed);
  });

  await t.test('view only: the picture, and no buttons, viewport or input for the computer; then with frame generation on', async (st) => {
    const link = await computer.newCode({ viewOnly: true });
    const opened = await openLink(st, link);
    const card = await pairDevice(opened.page, computer);
    assert.match(await card.innerText(), /This device will see the computer's screen\./);
    const since = computer.mark();
    await card.getByRole('button', { name: 'Pair' }).click();
    await waitPicture(opened.page);
    await shot(opened.page, '14-view-only');
    const names = await opened.page.getByRole('toolbar').getByRole('button').allInnerTexts();
    for (const name of ['Keyboard', 'Trackpad', 'Paste', 'Copy from computer', 'Send files']) assert.ok(!names.includes(name), name);
    assert.ok(names.includes('Disconnect'));
    const box = await opened.page.locator('canvas.picture').boundingBox();
    await opened.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await opened.page.keyboard.type('x');
    await sleep(500);
    const sent = computer.events.slice(since);
    assert.equal(sent.filter((e) => e.t === 'input' || e.t === 'move').length, 0);
    assert.equal(sent.filter((e) => e.t === 'control' && e.message.t === 'viewport').length, 0);

    // frame generation on: the WebGL2 presenter comes with the next session
    await opened.page.getByRole('button', { name: 'Computers', exact: true }).click();
    await opened.page.getByRole('button', { name: 'Settings' }).click();
    await opened.page.getByLabel('Frame generation').selectOption('on');
    await opened.page.getByLabel('Show connection details').check();
    await opened.page.getByRole('button', { name: 'Back' }).click();
    await opened.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await waitPicture(opened.page);
    const stats = await until('the frame generation line', async () => {
      const text = await opened.page.locator('.session .stats').innerText();
      return /^frame gen on {2}\d+ made\/s {2}\d+ failed$/m.test(text) ? text : null;
    });
    assert.match(stats, / {2}gl {2}/);
    await shot(opened.page, '15-frame-gen');
    assertNoProblems(opened, allowed);
  });
});
