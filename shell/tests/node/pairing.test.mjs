// A person pairs inside the program with the page's own screens: the computer's link reaches the
// program as its argument in the custom scheme, the page names the device, asks for the
// confirmation and opens the session, whose picture the window shows. The same link handed over
// again by a second start pairs nothing new.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { shellRig, shellBuilt, SHELL_BINARY, until, screenshot, pixel } from './shell-driver.mjs';

const skip = shellBuilt() ? false : `the program is not built (${SHELL_BINARY})`;

const click = (selector, text) =>
  `const b = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)} && !e.disabled);
   if (!b) return false; b.click(); return true;`;

test('pairing and a session through the page inside the program', { skip, timeout: 180_000 }, async (t) => {
  // The code names the test service itself, so the page dials it over plain ws on loopback.
  let link = null;
  const { computer, app, display, dirs } = await shellRig(t, {}, async (rig) => {
    await rig.computer.newCode({ origin: rig.service.origin });
    link = rig.computer.link.replace(/^https?:\/\//, 'norvo-remote://');
    return { args: [link] };
  });
  await app.next((e) => e.t === 'load');
  await until(() => app.eval(`return document.getElementById('app')?.children.length > 0`));
  if ((await app.eval(`return typeof (await import('./app.js')).page.openSession`)) !== 'function') {
    t.skip('the page does not open session screens yet');
    return;
  }

  await until(() => app.eval(`return document.querySelector('[data-screen="first-run"]') !== null`));
  assert.equal(await app.eval(click('button', 'Continue')), true);
  await until(() => app.eval(click('button', 'Pair')), { timeout: 30000 });
  await computer.next('paired');
  const drawn = await until(async () => {
    const size = await app.eval(`const c = document.querySelector('canvas.picture'); return c && c.pictureWidth > 0 ? [c.pictureWidth, c.pictureHeight] : null`);
    return size;
  }, { timeout: 30000 });
  assert.ok(drawn[0] > 0 && drawn[1] > 0, JSON.stringify(drawn));
  const shot = join(tmpdir(), `norvo-pairing-${process.pid}.png`);
  assert.ok(await screenshot(display.display, shot));
  assert.notEqual(await pixel(shot, 590, 380), '#0B1A1F');
  if (process.env.NORVO_KEEP_SHOTS) console.log(`screenshot: ${shot}`);

  await t.test('the same link from a second start leaves the live session alone', async () => {
    const knocks = computer.events.filter((e) => e.t === 'knock').length;
    const code = await new Promise((resolve) => {
      const p = spawn(SHELL_BINARY, [link], { env: { PATH: process.env.PATH, DISPLAY: display.display, ...dirs.env }, stdio: 'ignore' });
      p.on('exit', resolve);
    });
    assert.equal(code, 0);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(computer.events.filter((e) => e.t === 'knock').length, knocks);
    assert.ok((await computer.state()).sessions.some((s) => s.open));
    assert.equal(await app.eval(`return document.querySelector('canvas.picture') !== null`), true);
  });
});
