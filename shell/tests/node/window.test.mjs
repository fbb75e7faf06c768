// The real program under Xvfb with the page built into it: its window, the page's start with the
// native carrier, the serving of its files, the bridge's checks, the clipboard, the microphone
// rule, the web process's sandbox, navigation outside the program's origin, links at start and at
// later starts, the focus a link gives, one instance, and the installed program's lack of a test
// driver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startDisplay, sessionDirs, launchShell, screenshot, pixel, startSound, shellBuilt, SHELL_BINARY, PROGRAM_BINARY, until } from './shell-driver.mjs';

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

  await t.test('the web process runs in namespaces of its own', async () => {
    const ns = (pid, kind) => readlinkSync(`/proc/${pid}/ns/${kind}`);
    const web = webProcesses(app.child.pid);
    assert.ok(web.length > 0, 'a web process of the program');
    for (const pid of web) {
      for (const kind of ['pid', 'mnt']) assert.notEqual(ns(pid, kind), ns(app.child.pid, kind), `${kind} of ${pid}`);
    }
    // The page in it still works: it was served and it runs.
    assert.equal(await app.eval('return location.origin'), 'norvo-app://localhost');
  });

  await t.test('navigation outside the program: a foreign page, a new window and a foreign frame are refused', async () => {
    const foreign = await foreignPages();
    t.after(() => foreign.close());
    const since = app.mark();
    // A top-level load of another origin, and a window.open of one.
    await app.eval(`location.href = ${JSON.stringify(foreign.top)}; return null;`).catch(() => {});
    await app.next((e) => e.t === 'refused' && e.uri === foreign.top, { since });
    // (a window opened from script without a gesture is blocked before any policy asks; either
    // way no window and no fetch)
    await app.eval(`window.open(${JSON.stringify(foreign.top + '?window')}); return null;`);
    // A frame of another origin, allowed the microphone, in the page.
    const frame = await app.eval(`
      const f = document.createElement('iframe');
      f.allow = 'microphone';
      f.src = ${JSON.stringify(foreign.frame)};
      document.body.append(f);
      await new Promise((r) => setTimeout(r, 1500));
      const href = f.contentWindow.location.href; // readable: the frame holds no foreign document
      f.remove();
      return href;`);
    assert.equal(frame, 'about:blank');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await app.eval('return location.href'), 'norvo-app://localhost/index.html');
    assert.ok(!app.events.slice(since).some((e) => e.t === 'load' && !e.uri.startsWith('norvo-app:')), 'no foreign document loaded');
    assert.ok(!app.events.slice(since).some((e) => e.t === 'permission' && e.answer === 'allow'), 'no microphone for it');
    assert.equal(foreign.asked(), 0, 'the foreign pages were never fetched');
    // The program's own page still has its bridge.
    assert.deepEqual(await app.eval(call('opened_link')), { value: null });
  });
});

test('a tooltip goes when its element goes, though the pointer rests', { skip, timeout: 60_000 }, async (t) => {
  const { app } = await started(t);
  // As the toolbar's buttons do when a session ends under a resting pointer.
  await app.eval(`const b = document.createElement('button'); b.id = 'tipped'; b.title = 'End this session';
    b.style.cssText = 'position:fixed;left:100px;top:100px;width:200px;height:100px;z-index:99';
    document.body.append(b); return null;`);
  await app.pointer(150, 150);
  await new Promise((r) => setTimeout(r, 100));
  await app.pointer(160, 150);
  await until(() => app.tooltip(), { timeout: 10000 });
  await app.eval(`document.getElementById('tipped').remove(); return null;`);
  await until(async () => !(await app.tooltip()), { timeout: 5000 });
});

// The web processes that descend from the program's process.
function webProcesses(root) {
  const parent = new Map();
  const command = new Map();
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      parent.set(Number(p), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      command.set(Number(p), readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0]);
    } catch {
      // a process that ended meanwhile
    }
  }
  const descends = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  return [...command].filter(([pid, cmd]) => cmd.endsWith('/WebKitWebProcess') && descends(pid)).map(([pid]) => pid);
}

// A page of another origin that asks for the microphone from a frame of a third origin; counts
// the requests it is asked.
function foreignPages() {
  let asked = 0;
  const server = http.createServer((req, res) => {
    asked++;
    const port = server.address().port;
    res.setHeader('content-type', 'text/html; charset=utf-8');
    if (req.url.startsWith('/frame')) {
      res.end('<!doctype html><script>navigator.mediaDevices.getUserMedia({ audio: true }).then(() => parent.postMessage("granted", "*"), (e) => parent.postMessage(e.name, "*"));</script>');
    } else {
      res.end(`<!doctype html><iframe allow="microphone" src="http://localhost:${port}/frame"></iframe>`);
    }
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      resolve({ top: `http://127.0.0.1:${port}/top`, frame: `http://localhost:${port}/frame`, asked: () => asked, close: () => server.close() });
    }),
  );
}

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

  await t.test('after another document and back, the page still hears "remote-link"', async () => {
    const since = app.mark();
    await app.eval(`location.href = '/elsewhere'; return null;`).catch(() => {});
    await app.next((e) => e.t === 'load' && e.uri === 'norvo-app://localhost/elsewhere', { since });
    const back = app.mark();
    await app.eval(`history.back(); return null;`).catch(() => {});
    await app.next((e) => e.t === 'load' && e.uri === 'norvo-app://localhost/index.html', { since: back });
    // The page's own start listens again (it loaded afresh, not from a cache without listeners).
    await until(() => app.eval(`return document.getElementById('app')?.children.length > 0`));
    const took = `const { page } = await import('./app.js');
      return String(page.openedLink ?? '').includes('backagain') || document.querySelector('[data-screen]')?.dataset.screen === 'pair';`;
    assert.equal(await app.eval(took), false);
    assert.equal(await secondStart(dirs, display.display, ['norvo-remote://127.0.0.1:9/#backagain']), 0);
    assert.ok(await until(() => app.eval(took), { timeout: 10000 }), 'the page took the link');
  });
});

test('a link focuses the window without raising it over another', { skip, timeout: 120_000 }, async (t) => {
  const display = await startDisplay();
  const dirsA = sessionDirs();
  const dirsB = sessionDirs();
  const a = launchShell({ display: display.display, dirs: dirsA });
  t.after(async () => {
    await a.close();
    await b?.close();
    display.close();
    dirsA.remove();
    dirsB.remove();
  });
  await a.next((e) => e.t === 'load');
  // A second program of another user session, mapped later: it lies over the first.
  const b = launchShell({ display: display.display, dirs: dirsB });
  await b.next((e) => e.t === 'load');
  await until(async () => (await b.active()) && !(await a.active()), { timeout: 10000 });
  const order = () => stacking(display.display, [a.child.pid, b.child.pid]);
  assert.deepEqual(order(), [a.child.pid, b.child.pid], 'bottom to top');
  const since = a.mark();
  assert.equal(await secondStart(dirsA, display.display, ['norvo-remote://127.0.0.1:9/#focusonly']), 0);
  await a.next((e) => e.t === 'focus', { since });
  await until(() => a.active(), { timeout: 10000 });
  assert.deepEqual(order(), [a.child.pid, b.child.pid], 'the first still lies under the second');
});

// The programs' top-level windows (by their process ids), bottom to top.
function stacking(display, pids) {
  const tree = execFileSync('xwininfo', ['-display', display, '-root', '-children'], { encoding: 'utf8' });
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) "Norvo OS Remote Control"/gm)].map((m) => m[1]);
  const order = [];
  for (const id of ids) {
    const prop = execFileSync('xprop', ['-display', display, '-id', id, '_NET_WM_PID'], { encoding: 'utf8' });
    const pid = Number(/= (\d+)/.exec(prop)?.[1]);
    if (pids.includes(pid) && !order.includes(pid)) order.push(pid);
  }
  // xwininfo lists the children top first
  return order.reverse();
}

test('starts at the same moment make one instance', { skip, timeout: 120_000 }, async (t) => {
  const display = await startDisplay();
  const dirs = sessionDirs();
  const starts = [0, 1, 2].map(() => launchShell({ display: display.display, dirs }));
  t.after(async () => {
    for (const s of starts) await s.close();
    display.close();
    dirs.remove();
  });
  const ended = await Promise.all(starts.map((s) => Promise.race([s.exited, new Promise((r) => setTimeout(() => r('running'), 8000))])));
  assert.deepEqual(ended.sort(), [0, 0, 'running']);
});

test('the installed program has no test driver', { skip, timeout: 60_000 }, async (t) => {
  assert.ok(!readFileSync(PROGRAM_BINARY).includes('@@norvo'), 'no driver text in the program');
  assert.ok(readFileSync(SHELL_BINARY).includes('@@norvo'), 'the test build has it');
  const display = await startDisplay();
  const dirs = sessionDirs();
  const app = launchShell({ display: display.display, dirs, binary: PROGRAM_BINARY });
  t.after(async () => {
    await app.close();
    display.close();
    dirs.remove();
  });
  app.child.stdin.write(`${JSON.stringify({ id: 1, js: 'return 1' })}\n`);
  await new Promise((r) => setTimeout(r, 4000));
  assert.deepEqual(app.lines.filter((l) => l.startsWith('@@norvo')), []);
  assert.equal(app.child.exitCode, null, 'it runs');
});

test('150,000 calls with text answers: the program lives', { skip, timeout: 600_000 }, async (t) => {
  const { app } = await started(t);
  // Half answered at once (the opened link), half later (the clipboard's text, "ab").
  await app.eval(call('plugin:clipboard-manager|write_text', { text: 'ab' }));
  const answered = await app.eval(`
    let ok = 0;
    for (let round = 0; round < 150; round++) {
      const answers = await Promise.all(Array.from({ length: 1000 }, (_, i) =>
        window.${BRIDGE}.invoke(i % 2 ? 'opened_link' : 'plugin:clipboard-manager|read_text')));
      ok += answers.filter((a, i) => a === (i % 2 ? null : 'ab')).length;
    }
    return ok;`);
  assert.equal(answered, 150000);
  assert.equal(app.child.exitCode, null);
  assert.deepEqual(await app.eval(call('opened_link')), { value: null });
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
