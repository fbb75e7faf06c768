// The real program under Xvfb with the page built into it: its window, the page's start with the
// native carrier, the serving of its files, the bridge's checks, the clipboard, the microphone
// rule, a document of another origin, and links at start and at later starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startDisplay, sessionDirs, launchShell, screenshot, pixel, startSound, shellBuilt, SHELL_BINARY, until } from './shell-driver.mjs';
import { startStaticServer } from '../../../testbed/static-server.mjs';

const skip = shellBuilt() ? false : `the program is not built (${SHELL_BINARY})`;
const BRIDGE = '__NORVO_OS_REMOTE_CONTROL_BRIDGE__';
const EVENTS = '__NORVO_OS_REMOTE_CONTROL_EVENTS__';

// Calls a command from the page and answers {value} or {error}.
const call = (command, args) =>
  `try { return { value: await window.${BRIDGE}.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})}) }; } catch (e) { return { error: String(e.message ?? e) }; }`;

async function started(t, { args = [], env = {} } = {}) {
  const display = await startDisplay();
  const dirs = sessionDirs();
  const app = launchShell({ display: display.display, dirs, args, env });
  t.after(async () => {
    await app.close();
    display.close();
    dirs.remove();
  });
  await app.next((e) => e.t === 'load');
  // The page's own start has run once it shows its first screen (after it asked for the opened link).
  await until(() => app.eval(`return document.documentElement.dataset.carrier !== undefined && document.getElementById('app')?.children.length > 0`));
  return { app, display, dirs };
}

test('the window and its page', { skip, timeout: 120_000 }, async (t) => {
  const dirs0 = sessionDirs();
  const sound = await startSound(dirs0);
  const { app, display } = await started(t, { env: sound.env });
  t.after(() => {
    sound.close();
    dirs0.remove();
  });

  await t.test('1180 x 760, no smaller than 360 x 480, #0B1A1F behind the page', async () => {
    assert.deepEqual(await app.size(), { width: 1180, height: 760, viewWidth: 1180, viewHeight: 760 });
    // What shows before the page paints: the web view's own background.
    assert.deepEqual(await app.background(), { view: '#0B1A1F', alpha: 1 });
    const shot = join(tmpdir(), `norvo-window-${process.pid}.png`);
    assert.ok(await screenshot(display.display, shot), 'a screenshot');
    // Outside the window the display is black; inside, the page or that background.
    assert.notEqual(await pixel(shot, 600, 380), '#000000');
    if (process.env.NORVO_KEEP_SHOTS) console.log(`screenshot: ${shot}`);
    await app.resize(200, 200);
    const small = await until(async () => {
      const s = await app.size();
      return s.width !== 1180 ? s : null;
    }, { timeout: 5000 }).catch(() => app.size());
    assert.ok(small.width >= 360 && small.height >= 480, JSON.stringify(small));
    await app.resize(1180, 760);
  });

  await t.test('the page starts with the native carrier', async () => {
    const r = await app.eval(`return {
      carrier: document.documentElement.dataset.carrier,
      peer: typeof window.RTCPeerConnection,
      invoke: typeof window.${BRIDGE}.invoke,
      channel: typeof window.${BRIDGE}.Channel,
      listen: typeof window.${EVENTS}.listen,
      secure: window.isSecureContext,
      origin: location.origin,
    }`);
    assert.deepEqual(r, { carrier: 'native', peer: 'undefined', invoke: 'function', channel: 'function', listen: 'function', secure: true, origin: 'norvo-app://localhost' });
  });

  await t.test('every path is answered: a file, or the document', async () => {
    const r = await app.eval(`
      const get = async (p) => { const res = await fetch(p); return [res.status, res.headers.get('content-type'), (await res.text()).slice(0, 15)]; };
      return { root: await get('/'), missing: await get('/no/such/file'), wasm: (await get('core/corvane.wasm')).slice(0, 2), app: (await get('app.js')).slice(0, 2) };`);
    assert.deepEqual(r.root.slice(0, 2), [200, 'text/html; charset=utf-8']);
    assert.match(r.root[2], /^<!doctype html/i);
    assert.deepEqual(r.missing, r.root);
    assert.deepEqual(r.wasm, [200, 'application/wasm']);
    assert.deepEqual(r.app, [200, 'text/javascript; charset=utf-8']);
  });

  await t.test('the bridge: the key, the granted commands and no more', async () => {
    assert.deepEqual(await app.eval(call('plugin:window|set_title', { title: 'x' })), { error: 'refused: plugin:window|set_title is not allowed' });
    assert.match((await app.eval(call('plugin:clipboard-manager|read_image'))).error, /not allowed/);
    assert.match((await app.eval(call('plugin:deep-link|register'))).error, /not allowed/);
    assert.match((await app.eval(call('carrier_frobnicate'))).error, /unknown command/);
    const forged = await app.eval(`try { await window.webkit.messageHandlers.norvo.postMessage({ k: 'AAAAAAAAAAAAAAAAAAAA', c: 'opened_link', a: '{}' }); return 'answered'; } catch (e) { return String(e.message ?? e); }`);
    assert.match(forged, /no valid key/);
    assert.deepEqual(await app.eval(call('plugin:clipboard-manager|write_text', { text: 'from the page ✓' })), { value: null });
    assert.deepEqual(await app.eval(call('plugin:clipboard-manager|read_text')), { value: 'from the page ✓' });
    // The page took the (absent) opened link at its start; the command answers null.
    assert.deepEqual(await app.eval(call('opened_link')), { value: null });
  });

  await t.test('the microphone is granted without asking; the camera is not', async () => {
    const since = app.mark();
    const mic = await app.eval(`try { const s = await navigator.mediaDevices.getUserMedia({ audio: true }); const n = s.getAudioTracks().length; s.getTracks().forEach((x) => x.stop()); return n; } catch (e) { return e.name; }`);
    assert.equal(mic, 1);
    const asked = await app.next((e) => e.t === 'permission', { since });
    assert.deepEqual(asked, { t: 'permission', kind: 'microphone', answer: 'allow' });
    const camera = await app.eval(`try { await navigator.mediaDevices.getUserMedia({ video: true }); return 'granted'; } catch (e) { return e.name; }`);
    assert.notEqual(camera, 'granted');
    assert.ok(!app.events.slice(since).some((e) => e.t === 'permission' && e.kind === 'camera' && e.answer === 'allow'));
  });

  await t.test('a document of another origin gets no bridge and no command', async () => {
    const server = await startStaticServer();
    t.after(() => server.close());
    const target = server.url('/testbed/blank.html');
    const since = app.mark();
    await app.eval(`location.href = ${JSON.stringify(target)}; return null;`).catch(() => {});
    await app.next((e) => e.t === 'load' && e.uri === target, { since });
    const r = await app.eval(`
      const out = { bridge: typeof window.${BRIDGE}, events: typeof window.${EVENTS} };
      try { await window.webkit.messageHandlers.norvo.postMessage({ k: 'x', c: 'opened_link', a: '{}' }); out.call = 'answered'; } catch (e) { out.call = String(e.message ?? e); }
      try { const s = await navigator.mediaDevices.getUserMedia({ audio: true }); s.getTracks().forEach((x) => x.stop()); out.mic = 'granted'; } catch (e) { out.mic = e.name; }
      return out;`);
    assert.equal(r.bridge, 'undefined');
    assert.equal(r.events, 'undefined');
    assert.match(r.call, /refused/);
    assert.notEqual(r.mic, 'granted');
    const asked = app.events.slice(since).filter((e) => e.t === 'permission');
    assert.ok(asked.every((e) => e.answer === 'default'), JSON.stringify(asked));
  });
});

// A second start of the program with these arguments, against the running one; answers its exit code.
function secondStart(dirs, display, args) {
  return new Promise((resolve) => {
    const p = spawn(SHELL_BINARY, args, { env: { PATH: process.env.PATH, DISPLAY: display, ...dirs.env }, stdio: 'ignore' });
    const timer = setTimeout(() => p.kill(), 20000);
    p.on('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

test('links at the start and at later starts reach the page', { skip, timeout: 120_000 }, async (t) => {
  const first = 'norvo-remote://127.0.0.1:9/#firstcode1';
  const { app, display, dirs } = await started(t, { args: [first] });

  await t.test('a link at the start: handled twice at setup, taken once by the page', async () => {
    // The page took it through opened_link while it started; nothing is left for a second take.
    assert.deepEqual(await app.eval(call('opened_link')), { value: null });
    assert.equal(app.events.filter((e) => e.t === 'focus').length, 2);
  });

  await app.eval(`window.__heard = []; await window.${EVENTS}.listen('remote-link', (e) => window.__heard.push(e.payload)); return null;`);
  const heard = () => app.eval('return window.__heard.splice(0)');

  await t.test('a second start with one custom-scheme link: heard twice, the window focused, the program stays one', async () => {
    const focus = app.events.filter((e) => e.t === 'focus').length;
    assert.equal(await secondStart(dirs, display.display, ['norvo-remote://127.0.0.1:9/#second22']), 0);
    const got = await until(async () => {
      const h = await app.eval('return window.__heard.length');
      return h >= 2 ? heard() : null;
    });
    assert.deepEqual(got, ['https://127.0.0.1:9/#second22', 'https://127.0.0.1:9/#second22']);
    assert.equal(app.events.filter((e) => e.t === 'focus').length, focus + 2);
    assert.deepEqual(await app.eval(call('opened_link')), { value: 'https://127.0.0.1:9/#second22' });
    assert.deepEqual(await app.eval(call('opened_link')), { value: null });
  });

  await t.test('a second start with two links: each once, in order; with no link: nothing', async () => {
    assert.equal(await secondStart(dirs, display.display, ['https://a.example/#one11111', 'not-a-link', 'norvo-remote://b.example/#two22222']), 0);
    const got = await until(async () => ((await app.eval('return window.__heard.length')) >= 2 ? heard() : null));
    assert.deepEqual(got, ['https://a.example/#one11111', 'https://b.example/#two22222']);
    assert.equal(await secondStart(dirs, display.display, []), 0);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await heard(), []);
    assert.deepEqual(await app.eval(call('opened_link')), { value: 'https://b.example/#two22222' });
  });
});

test('without a display the program stops with its one line', { skip, timeout: 30_000 }, async () => {
  const dirs = sessionDirs();
  try {
    const { code, stderr } = await new Promise((resolve) => {
      const p = spawn(SHELL_BINARY, [], { env: { PATH: process.env.PATH, ...dirs.env }, stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      p.stderr.on('data', (d) => (err += d));
      p.on('exit', (c) => resolve({ code: c, stderr: err }));
    });
    assert.equal(code, 1);
    assert.match(stderr, /^Norvo OS Remote Control could not start: .+\n$/m);
  } finally {
    dirs.remove();
  }
});
