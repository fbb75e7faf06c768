// Runs the built program under a display of its own and drives it through its test hook: one JSON
// request a line on its standard input, answers and events ("@@norvo " lines) on its output.
//
//   const display = await startDisplay();
//   const app = await launchShell({ display, args: ['norvo-remote://h/#code'] });
//   await app.next((e) => e.t === 'load');
//   await app.eval('return document.title');
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { computerRig } from '../../../testbed/computer/rig.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '../../..');
// The test build of the program: the program with the test driver built in (the installed one has none).
export const SHELL_BINARY = process.env.NORVO_SHELL_BINARY ?? join(ROOT, 'build/shell/norvo-os-remote-control-test');
// The program as it is installed.
export const PROGRAM_BINARY = process.env.NORVO_PROGRAM_BINARY ?? join(ROOT, 'build/shell/norvo-os-remote-control');
export const shellBuilt = () => existsSync(SHELL_BINARY) && existsSync(PROGRAM_BINARY);

/** An Xvfb display on a free number: { display, close() }. */
export function startDisplay({ width = 1600, height = 1000 } = {}) {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        resolve({ display: `:${text.trim()}`, close: () => xvfb.kill() });
      }
    });
    xvfb.on('error', reject);
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
}

/** Folders of one user's session: runtime (private), data, cache, config, home. */
export function sessionDirs() {
  const base = mkdtempSync(join(tmpdir(), 'norvo-shell-'));
  const dirs = { base, runtime: join(base, 'run'), data: join(base, 'data'), cache: join(base, 'cache'), config: join(base, 'config') };
  for (const d of [dirs.runtime, dirs.data, dirs.cache, dirs.config]) mkdirSync(d, { mode: 0o700 });
  dirs.env = {
    HOME: base,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_CONFIG_HOME: dirs.config,
  };
  // The program's close() waits for the web view's own processes, which outlive it and write
  // their caches; the retries are for anything else that still holds a file a moment.
  dirs.remove = () => rmSync(base, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  return dirs;
}

/**
 * Starts the program: display, dirs (a sessionDirs()), args, env (more variables), hook (the test
 * hook on, by default). Answers { events, lines, next(match, timeout), eval(js), size(), resize(),
 * exited (a promise of the exit code), close() }.
 */
export function launchShell({ display, dirs, args = [], env = {}, hook = true, binary = SHELL_BINARY }) {
  const child = spawn(binary, args, {
    env: {
      PATH: process.env.PATH,
      DISPLAY: display,
      NO_AT_BRIDGE: '1',
      ...dirs.env,
      ...(hook ? { NORVO_SHELL_TEST_HOOK: '1' } : {}),
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
    // a process group of its own, which the web view's processes join: close() waits for all of them
    detached: true,
  });
  const group = child.pid;
  const groupGone = () => {
    try {
      process.kill(-group, 0);
      return false;
    } catch (e) {
      return e.code === 'ESRCH';
    }
  };
  const killGroup = (signal) => {
    try {
      process.kill(-group, signal);
    } catch {
      // gone already
    }
  };
  // nothing of it outlives the test run
  const onExit = () => killGroup('SIGKILL');
  process.on('exit', onExit);
  const events = [];
  const lines = [];
  const waiters = [];
  const answers = new Map();
  let nextId = 1;
  const settle = () => {
    for (let i = 0; i < waiters.length; i++) {
      const w = waiters[i];
      const found = events.find((e, n) => n >= w.since && w.match(e));
      if (found) {
        waiters.splice(i--, 1);
        clearTimeout(w.timer);
        w.resolve(found);
      }
    }
  };
  let buffer = '';
  const onOutput = (chunk) => {
    buffer += chunk;
    let at;
    while ((at = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, at);
      buffer = buffer.slice(at + 1);
      lines.push(line);
      if (!line.startsWith('@@norvo ')) continue;
      const message = JSON.parse(line.slice(8));
      if (message.id !== undefined && answers.has(message.id)) {
        const { resolve, reject } = answers.get(message.id);
        answers.delete(message.id);
        if ('error' in message) reject(new Error(message.error));
        else resolve(message.value);
      } else {
        events.push(message);
        settle();
      }
    }
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', onOutput);
  child.stderr.setEncoding('utf8');
  const stderr = [];
  child.stderr.on('data', (d) => stderr.push(d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  exited.then(() => {
    for (const { reject } of answers.values()) reject(new Error(`the program ended: ${stderr.join('')}`));
    answers.clear();
  });
  const request = (r) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      answers.set(id, { resolve, reject });
      child.stdin.write(`${JSON.stringify({ id, ...r })}\n`);
    });
  return {
    child,
    events,
    lines,
    stderr,
    exited,
    mark: () => events.length,
    next(match, { since = 0, timeout = 20000 } = {}) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no event in ${timeout} ms; saw ${JSON.stringify(events)}; ${stderr.join('')}`)), timeout);
        waiters.push({ match, since, resolve, timer });
        settle();
      });
    },
    /** Runs the body of an async function in the page and answers its JSON result. */
    eval: (js) => request({ js }),
    size: () => request({ op: 'size' }),
    /** Moves the pointer to a point of the window. */
    pointer: (x, y) => request({ op: 'pointer', x, y }),
    /** Whether a tooltip is on screen. */
    tooltip: () => request({ op: 'tooltip' }),
    /** Whether the window has the input focus. */
    active: () => request({ op: 'active' }),
    background: () => request({ op: 'background' }),
    resize: (width, height) => request({ op: 'resize', width, height }),
    /** Ends the program and waits until its web view's processes ended too (killed after 20 s). */
    async close() {
      child.kill('SIGTERM');
      await exited;
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      for (let waited = 0; !groupGone(); waited += 50) {
        if (waited === 20000) killGroup('SIGKILL');
        await sleep(50);
      }
      process.off('exit', onExit);
    },
  };
}

/** A screenshot of the whole display as PNG, when ImageMagick's import is there. */
export function screenshot(display, file) {
  return new Promise((resolve) => {
    const p = spawn('import', ['-display', display, '-window', 'root', file], { stdio: 'ignore' });
    p.on('exit', (code) => resolve(code === 0));
    p.on('error', () => resolve(false));
  });
}

/** Polls fn (async) until it answers a truthy value. */
export async function until(fn, { timeout = 20000, every = 100 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, every));
  }
}

/** A PulseAudio server with a null microphone, in the session's runtime folder: { env, close() }. */
export function startSound(dirs) {
  const socket = join(dirs.runtime, 'pulse-native');
  const pa = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=true',
      `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      '--load=module-null-source source_name=mic', '--load=module-null-sink'],
    { env: { PATH: process.env.PATH, ...dirs.env }, stdio: 'ignore' },
  );
  const env = { PULSE_SERVER: `unix:${socket}` };
  return until(() => existsSync(socket), { timeout: 10000, every: 50 }).then(() => ({ env, close: () => pa.kill() }));
}

/** The colour of one pixel of a PNG, as "#RRGGBB", through ImageMagick. */
export function pixel(file, x, y) {
  return new Promise((resolve) => {
    const p = spawn('convert', [file, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('exit', () => resolve(/#[0-9A-F]{6}/i.exec(out)?.[0]?.toUpperCase() ?? null));
  });
}

/**
 * The test computer with its rendezvous service and browser, a display and the
 * program's own folders for one test; launch(rig) answers how to start the program. Everything
 * closes after the test, the program first and the display last.
 */
export async function shellRig(t, computerOptions, launch) {
  const display = await startDisplay();
  const dirs = sessionDirs();
  const closers = [];
  const rig = { display, dirs, app: null };
  t.after(async () => {
    await rig.app?.close();
    for (const close of closers) await close();
    display.close();
    dirs.remove();
  });
  Object.assign(rig, await computerRig({ after: (fn) => closers.push(fn) }, { computer: computerOptions }));
  rig.app = launchShell({ display: display.display, dirs, ...(await launch(rig)) });
  return rig;
}
