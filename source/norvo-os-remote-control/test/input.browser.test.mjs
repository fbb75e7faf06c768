// Input, view area and files end to end in headless Chromium: a device page
// with the input controller, the view area sender, the phone shell and file
// sending on a live session with the test computer, worked with real key,
// mouse, wheel and touch events (touch through the DevTools protocol).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { loadInPage, launchBrowser, PEER_ARGS } from '../../../testbed/browser.mjs';
import { startRendezvous } from '../../../testbed/rendezvous-service.mjs';
import { startComputer } from '../../../testbed/computer/computer.mjs';
import { normalizePoint, MAX } from '../input/view.js';

const PAGE = new URL('./input.page.mjs', import.meta.url);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls the computer's state until check(state) holds; answers the last state. */
async function until(computer, check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let state;
  while (Date.now() < end) {
    state = await computer.state();
    if (check(state)) return state;
    await sleep(25);
  }
  assert.fail(`${what}: ${JSON.stringify(state?.input ?? state).slice(0, 600)}`);
}

const touchPoint = (x, y, id = 1) => ({ x, y, id, radiusX: 1, radiusY: 1, force: 1 });

test('input, view area and files against the test computer', { timeout: 240_000 }, async (t) => {
  const service = await startRendezvous();
  const browser = await launchBrowser({ args: PEER_ARGS });
  let computer = null;
  const dir = mkdtempSync(join(tmpdir(), 'norvo-input-'));
  t.after(async () => {
    await computer?.close();
    await browser.close().catch(() => {});
    await service.close();
    rmSync(dir, { recursive: true, force: true });
  });
  computer = await startComputer({ rendezvous: service.origin, server: service, browser });
  const device = await loadInPage(t, PAGE, {
    server: service,
    browser,
    contextOptions: { viewport: { width: 1280, height: 800 }, hasTouch: true },
  });
  const { page } = device;
  const made = await device.call('setup', { args: { link: computer.link } });
  assert.deepEqual([made.control, made.phone], [true, false]);
  const rect = async () => (await device.call('state')).rect;
  const expect = (r, x, y) => {
    const p = normalizePoint(r, x, y);
    return [p.x, p.y];
  };

  await t.test('the view area goes before anything else and follows a window resize', async () => {
    let s = await until(computer, (st) => st.input.viewports.length >= 1, 'the first view area');
    assert.deepEqual(s.input.viewports[0], { width: 1280, height: 800, scale: 1 });
    assert.deepEqual(s.desktopSize, { width: 1280, height: 800 }, 'the computer laid its desktop out at it');
    const r = await rect();
    assert.deepEqual(r, { left: 0, top: 40, width: 1280, height: 720 }, 'a 1280 x 720 picture letterboxed in 1280 x 800');
    await page.setViewportSize({ width: 1000, height: 700 });
    s = await until(computer, (st) => st.input.viewports.length >= 2, 'the resized view area');
    assert.deepEqual(s.input.viewports.at(-1), { width: 1000, height: 700, scale: 1 });
    assert.deepEqual(s.desktopSize, { width: 1000, height: 700 });
    await sleep(400);
    assert.equal((await computer.state()).input.viewports.length, 2, 'one message per resize');
    await page.setViewportSize({ width: 1280, height: 800 });
    await until(computer, (st) => st.input.viewports.length >= 3, 'the view area back at 1280 x 800');
  });

  await t.test('typed text, a composition and key combinations arrive as the computer shows them', async () => {
    await page.keyboard.type('Hi there!');
    await until(computer, (st) => st.typed.endsWith('Hi there!'), 'typed text');
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Shift+ArrowLeft');
    const s = await until(computer, (st) => st.input.keys.length >= 8, 'key combinations');
    assert.deepEqual(s.input.keys.slice(-8).map((k) => [k.keysym.toString(16), k.pressed, k.code]), [
      ['ffe3', true, 'ControlLeft'],
      ['61', true, 'KeyA'],
      ['61', false, 'KeyA'],
      ['ffe3', false, 'ControlLeft'],
      ['ffe1', true, 'ShiftLeft'],
      ['ff51', true, 'ArrowLeft'],
      ['ff51', false, 'ArrowLeft'],
      ['ffe1', false, 'ShiftLeft'],
    ]);
    assert.ok(s.typed.endsWith('Hi there!'), `a chord types nothing: ${s.typed}`);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 });
    await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
    await cdp.send('Input.insertText', { text: '日本' });
    await until(computer, (st) => st.typed.endsWith('日本'), 'the composition, once, at its end');
    assert.ok(!(await computer.state()).typed.includes('に'), 'nothing of the composition in progress');
    await page.keyboard.press('Backspace');
    await until(computer, (st) => st.typed.endsWith('日'), 'Backspace');
  });

  await t.test('pointer moves and clicks land at the right computer coordinates at two zoom levels', async () => {
    for (const zoom of [null, { factor: 2.5, cx: 900, cy: 300 }]) {
      if (zoom) {
        const z = await device.call('zoom', zoom);
        assert.equal(z.view.scale, 2.5);
      }
      const r = await rect();
      await page.mouse.move(300, 200);
      let s = await until(computer, (st) => `${st.pointer.x},${st.pointer.y}` === expect(r, 300, 200).join(), `the move at zoom ${zoom?.factor ?? 1}`);
      const before = s.input.buttons.length;
      await page.mouse.click(700, 500, { button: 'right' });
      s = await until(computer, (st) => st.input.buttons.length >= before + 2, 'a right click');
      const [x, y] = expect(r, 700, 500);
      assert.deepEqual(s.input.buttons.slice(-2), [{ button: 3, pressed: true, x, y }, { button: 3, pressed: false, x, y }]);
    }
    await device.call('zoom', { factor: 0.1, cx: 0, cy: 0 });
    assert.equal((await device.call('state')).view.scale, 1);
    // a press outside the picture (the bar above it) sends nothing
    const before = (await computer.state()).input.buttons.length;
    await page.mouse.click(640, 20);
    await sleep(300);
    assert.equal((await computer.state()).input.buttons.length, before);
  });

  await t.test('chorded buttons: each press and release of a second button reaches the computer', async () => {
    const r = await rect();
    await page.mouse.move(500, 300);
    const before = (await computer.state()).input.buttons.length;
    // the second button's press and the first's release come as moves whose buttons changed
    await page.mouse.down({ button: 'left' });
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'left' });
    await page.mouse.up({ button: 'right' });
    const s = await until(computer, (st) => st.input.buttons.length >= before + 4, 'four button changes');
    const [x, y] = expect(r, 500, 300);
    assert.deepEqual(s.input.buttons.slice(before), [
      { button: 1, pressed: true, x, y },
      { button: 3, pressed: true, x, y },
      { button: 1, pressed: false, x, y },
      { button: 3, pressed: false, x, y },
    ]);
    await sleep(200);
    assert.equal((await computer.state()).input.buttons.length, before + 4, 'nothing more, nothing left held');
  });

  await t.test('wheel notches and the fractions between them', async () => {
    await page.mouse.move(640, 400);
    await page.mouse.wheel(0, 100);
    let s = await until(computer, (st) => st.input.wheel.dy === 120, 'one notch down');
    await page.mouse.wheel(0, -25);
    await page.mouse.wheel(0, -275);
    s = await until(computer, (st) => st.input.wheel.dy === -240, 'three notches up in two events');
    assert.deepEqual(s.input.wheel.steps.slice(-2), [[0, -30], [0, -330]]);
  });

  await t.test('touch: direct taps and drags, a trackpad cursor and its tap', async () => {
    const cdp = await page.context().newCDPSession(page);
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
    const r = await rect();
    let before = (await computer.state()).input.buttons.length;
    await touch('touchStart', [touchPoint(400, 300)]);
    await touch('touchEnd', []);
    let s = await until(computer, (st) => st.input.buttons.length >= before + 2, 'a tap');
    let [x, y] = expect(r, 400, 300);
    assert.deepEqual(s.input.buttons.slice(-2), [{ button: 1, pressed: true, x, y }, { button: 1, pressed: false, x, y }]);

    before = s.input.buttons.length;
    await touch('touchStart', [touchPoint(400, 300)]);
    for (let i = 1; i <= 5; i++) await touch('touchMove', [touchPoint(400 + i * 20, 300)]);
    await touch('touchEnd', []);
    s = await until(computer, (st) => st.input.buttons.length >= before + 2, 'a drag');
    assert.deepEqual(s.input.buttons.slice(-2).map((b) => [b.pressed, b.x, b.y]), [[true, x, y], [false, ...expect(r, 500, 300)]]);

    const tp = await device.call('setMode', { mode: 'trackpad' });
    assert.equal(tp.cursorShown, true);
    if (process.env.SHOTS) await page.screenshot({ path: `${process.env.SHOTS}/desktop.png` });
    const start = tp.cursor;
    await touch('touchStart', [touchPoint(100, 600)]);
    await touch('touchMove', [touchPoint(120, 600)]);
    await touch('touchMove', [touchPoint(150, 580)]);
    await touch('touchEnd', []);
    const moved = (await device.call('state')).cursor;
    const want = {
      x: Math.min(MAX, Math.max(0, Math.round(Math.round(start.x + (20 * 1.6 * MAX) / r.width) + (30 * 1.6 * MAX) / r.width))),
      y: Math.min(MAX, Math.max(0, Math.round(start.y + (-20 * 1.6 * MAX) / r.height))),
    };
    assert.deepEqual(moved, want);
    await until(computer, (st) => st.pointer.x === want.x && st.pointer.y === want.y, 'the trackpad cursor on the computer');
    before = (await computer.state()).input.buttons.length;
    await touch('touchStart', [touchPoint(900, 200)]);
    await touch('touchEnd', []);
    s = await until(computer, (st) => st.input.buttons.length >= before + 2, 'a trackpad tap');
    [x, y] = [want.x, want.y];
    assert.deepEqual(s.input.buttons.slice(-2), [{ button: 1, pressed: true, x, y }, { button: 1, pressed: false, x, y }], 'clicks where the cursor is');
    // two fingers spread apart zoom the picture locally and send nothing
    before = (await computer.state()).input.buttons.length;
    await touch('touchStart', [touchPoint(600, 400, 1), touchPoint(680, 400, 2)]);
    for (let i = 1; i <= 5; i++) await touch('touchMove', [touchPoint(600 - i * 20, 400, 1), touchPoint(680 + i * 20, 400, 2)]);
    await touch('touchEnd', []);
    const zoomed = await device.call('state');
    assert.ok(zoomed.view.scale > 1.5, `zoomed to ${zoomed.view.scale}`);
    assert.equal((await computer.state()).input.buttons.length, before);
    await device.call('zoom', { factor: 0.1, cx: 0, cy: 0 });
    await device.call('setMode', { mode: 'direct' });
  });

  await t.test("the computer's pointer image and its own moves", async () => {
    // a 2 x 2 PNG
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEklEQVR4nGP4z8DwHwyBNAMDAE+SB/mMFxPHAAAAAElFTkSuQmCC';
    await computer.send({ t: 'cursor', png, hotX: 1, hotY: 1 });
    await computer.send({ t: 'cursor.pos', x: 65535, y: 0 });
    await sleep(300);
    const s = await device.call('state');
    assert.match(s.pictureCursor, /image-set\(url\("data:image\/png;base64,iVBOR/);
    assert.equal(s.cursorShown, true, "the computer's own move shows the cursor element");
    assert.deepEqual([s.cursorAt.left, s.cursorAt.top], [s.rect.left + s.rect.width, s.rect.top]);
    if (process.env.SHOTS) await computer.screenshot(`${process.env.SHOTS}/computer.png`);
    await page.mouse.move(640, 400);
    assert.equal((await device.call('state')).cursorShown, false);
  });

  await t.test('a dropped file and a picked one of 20 MB arrive whole, never above the high water', async () => {
    const r = await rect();
    const mark = computer.mark();
    const dropped = await device.call('drop', { name: 'dropped.bin', size: 300_000, seed: 3, clientX: 640, clientY: 400 });
    assert.equal(dropped.hintShown, true);
    assert.equal(dropped.hintAfter, false);
    const done = await computer.next('files.done', { since: mark });
    assert.equal(done.id, dropped.id);
    assert.deepEqual(done.files.map((f) => [f.name, f.size, f.sha256]), [['dropped.bin', 300_000, dropped.sha256]]);
    assert.equal(done.target, 'pointer');
    const begin = computer.events.slice(mark).find((e) => e.t === 'control' && e.message.t === 'files.begin').message;
    assert.deepEqual([begin.x, begin.y], expect(r, 640, 400));
    // beside the picture: to Downloads only, with no point
    const mark2 = computer.mark();
    const aside = await device.call('drop', { name: 'aside.txt', size: 10, clientX: 640, clientY: 10 });
    const done2 = await computer.next('files.done', { since: mark2 });
    assert.equal(done2.id, aside.id);
    assert.equal(done2.target, 'downloads');

    const big = Buffer.alloc(20 * 1024 * 1024);
    for (let i = 0; i < big.length; i += 4) big.writeUInt32LE((i * 2654435761) >>> 0, i);
    const path = join(dir, 'big.bin');
    writeFileSync(path, big);
    const digest = createHash('sha256').update(big).digest('hex');
    for (let round = 0; round < 2; round++) {
      const mark3 = computer.mark();
      await page.setInputFiles('#picker', path);
      const got = await computer.next('files.done', { since: mark3, timeout: 60000 });
      assert.deepEqual(got.files.map((f) => [f.name, f.size, f.sha256]), [['big.bin', big.length, digest]]);
      assert.equal((await device.call('state')).pickerValue, '', 'the picker is cleared for the next pick');
    }
    const s = await device.call('state');
    assert.ok(s.maxFileBuffered <= made.highWater, `the file channel held at most ${s.maxFileBuffered}`);
    assert.ok(s.maxFileBuffered > 0);
    const words = (await device.call('state')).words;
    assert.ok(words.includes("Sent dropped.bin: dropped in the VM's desktop."), JSON.stringify(words));
    assert.ok(words.includes("Sent aside.txt to the computer's Downloads."), JSON.stringify(words));
    if (process.env.SHOTS) await computer.screenshot(`${process.env.SHOTS}/computer-files.png`);
  });

  await t.test('full screen: the button follows it, and each change lays the page out again', async () => {
    const before = (await device.call('state')).layouts;
    await page.click('text=Full screen');
    // the change event comes a frame after the element changed
    const pressed = (v) => page.waitForFunction((want) => document.querySelector('#toolbar button[title="This device\'s whole screen"]').getAttribute('aria-pressed') === want, v);
    await pressed('true');
    let s = await device.call('state');
    assert.equal(s.fullPressed, 'true');
    assert.ok(s.layouts > before, 'entering full screen runs the layout (and so the view area sender)');
    // left by the browser's own way (Esc), not the button
    await page.evaluate(() => document.exitFullscreen());
    await pressed('false');
    s = await device.call('state');
    assert.equal(s.fullPressed, 'false', 'leaving full screen unpresses the button');
    assert.ok(s.layouts > before + 1);
  });
});

test('a phone gets the phone shell and its keyboard for the computer\'s fields', { timeout: 120_000 }, async (t) => {
  const service = await startRendezvous();
  const browser = await launchBrowser({ args: PEER_ARGS });
  let computer = null;
  t.after(async () => {
    await computer?.close();
    await browser.close().catch(() => {});
    await service.close();
  });
  computer = await startComputer({ rendezvous: service.origin, server: service, browser });
  const device = await loadInPage(t, PAGE, {
    server: service,
    browser,
    contextOptions: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
  });
  const made = await device.call('setup', { args: { link: computer.link } });
  assert.deepEqual([made.control, made.phone], [true, true]);
  let s = await device.call('state');
  assert.equal(s.phone, true);
  assert.ok(s.toolbar.top <= 8 && s.toolbar.top >= 4, `the toolbar at the top: ${s.toolbar.top}`);
  assert.equal(s.stageTop, s.toolbar.bottom, 'the picture lies under the toolbar');
  assert.equal(s.sink.focused, false, "a phone's keyboard opens only for the computer's fields");
  const st = await until(computer, (c) => c.input.viewports.length >= 1, 'the phone view area');
  assert.deepEqual(st.input.viewports[0], { width: 390, height: Math.round(844 - s.toolbar.bottom), scale: 3 });
  await computer.focusField({ focused: true, mode: 'numeric', enter: 'go' });
  await sleep(900);
  s = await device.call('state');
  assert.deepEqual(s.sink, { inputmode: 'numeric', enterkeyhint: 'go', focused: true });
  assert.equal(s.keyHintShown, true, 'no keyboard came up: the Keyboard hint shows');
  if (process.env.SHOTS) await device.page.screenshot({ path: `${process.env.SHOTS}/phone.png` });
  await computer.focusField({ focused: false });
  await sleep(200);
  s = await device.call('state');
  assert.deepEqual([s.sink.focused, s.keyHintShown], [false, false]);
});
