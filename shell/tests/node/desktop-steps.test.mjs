// The README's desktop-program steps as a person follows them: the run command prints the
// computer's name, fingerprint and the command that opens its link in the program; the program
// started with exactly that command pairs after the person checked the card, and shows the live
// screen in the computer's own colours. Without the test setting the program trusts no such
// certificate, and the same link reaches no service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join, dirname, isAbsolute } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { startDisplay, sessionDirs, launchShell, screenshot, shellBuilt, SHELL_BINARY, PROGRAM_BINARY, until } from './shell-driver.mjs';
import { MARKER, markerCentre } from '../../../testbed/computer/marker.js';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '../../..');
const skip = shellBuilt() ? false : `the program is not built (${SHELL_BINARY})`;
// What the synthetic desktop paints behind everything (testbed/computer/desktop.js).
const BACKGROUND = [0x1d, 0x3b, 0x53];
const LEVELS = 4;

const click = (text) =>
  `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === ${JSON.stringify(text)} && !e.disabled);
   if (!b) return false; b.click(); return true;`;

// The run command as the README has it, on a free port; answers what it printed, line by line.
async function runCommand(t) {
  const run = spawn(process.execPath, ['testbed/run.mjs', '--port', '0'], { cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => run.on('exit', (code) => resolve(code)));
  t.after(async () => {
    run.kill('SIGTERM');
    await exited;
  });
  const lines = [];
  let errors = '';
  run.stdout.setEncoding('utf8');
  run.stderr.setEncoding('utf8');
  run.stderr.on('data', (d) => (errors += d));
  let buffered = '';
  run.stdout.on('data', (d) => {
    buffered += d;
    const parts = buffered.split('\n');
    buffered = parts.pop();
    lines.push(...parts);
  });
  await until(() => lines.includes('Ctrl-C stops everything.') || errors, { timeout: 60_000 });
  assert.equal(errors, '');
  return { lines, exited };
}

// "  in the desktop program: VARIABLE=file program 'link'", read back into its parts.
function desktopCommand(line) {
  const m = /^ {2}in the desktop program: (\w+)=(\S+) (\S+) '(norvo-remote:\/\/[^']+)'$/.exec(line ?? '');
  assert.ok(m, `a desktop command: ${line}`);
  const [, variable, file, program, link] = m;
  return { env: { [variable]: file }, program: isAbsolute(program) ? program : join(ROOT, program), link };
}

// The colour of a display's pixel through ImageMagick, as [r, g, b].
function rgbAt(file, x, y) {
  return new Promise((resolve) => {
    const p = spawn('convert', [file, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('exit', () => resolve((/\((\d+),(\d+),(\d+)/.exec(out) ?? []).slice(1, 4).map(Number)));
  });
}

// The most common colour of a display's rectangle, as [r, g, b].
function commonest(file, { x, y, width, height }) {
  return new Promise((resolve) => {
    const p = spawn('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '-depth', '8', '-format', '%c', 'histogram:info:-'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('exit', () => {
      const counts = [...out.matchAll(/^\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)/gm)].map((m) => [Number(m[1]), m.slice(2, 5).map(Number)]);
      counts.sort((a, b) => b[0] - a[0]);
      resolve(counts[0]?.[1] ?? null);
    });
  });
}

const near = (got, want) => got?.length === 3 && got.every((v, i) => Math.abs(v - want[i]) <= LEVELS);

// Where the picture lies on the display, in display pixels, and its own size.
const pictureBox = `const c = document.querySelector('canvas.picture'); if (!c || !(c.pictureWidth > 0)) return null;
  const r = c.getBoundingClientRect();
  return { x: window.screenX + r.left, y: window.screenY + r.top, width: r.width, height: r.height, pw: c.pictureWidth, ph: c.pictureHeight, scale: window.devicePixelRatio };`;

async function checkColours(app, display, name) {
  const shot = join(tmpdir(), `norvo-desktop-steps-${name}-${process.pid}.png`);
  // the display shows the picture a moment after the page drew it, and the stream may take a new
  // shape for a new view: read again until the marker is there in any orange
  const { box, marker } = await until(
    async () => {
      const box = await app.eval(pictureBox);
      if (!box || !(await screenshot(display.display, shot))) return null;
      // the canvas's box, transform included, is where the picture is drawn
      const [cx, cy] = markerCentre(box.pw, box.ph);
      const rgb = await rgbAt(shot, Math.round(box.x + (cx * box.width) / box.pw), Math.round(box.y + (cy * box.height) / box.ph));
      return rgb[0] > 180 && rgb[1] > 60 && rgb[1] < 180 && rgb[2] < 80 ? { box, marker: rgb } : null;
    },
    { timeout: 30_000, every: 500 },
  );
  if (process.env.NORVO_KEEP_SHOTS) console.log(`screenshot: ${shot}`);
  assert.ok(near(marker, MARKER.rgb), `the marker drawn as ${marker}, the computer's ${MARKER.rgb}`);
  const ground = await commonest(shot, { x: Math.round(box.x), y: Math.round(box.y), width: Math.floor(box.width), height: Math.floor(box.height * 0.8) });
  assert.ok(near(ground, BACKGROUND), `the background drawn as ${ground}, the computer's ${BACKGROUND}`);
}

test("the README's desktop-program steps against the run command", { skip, timeout: 240_000 }, async (t) => {
  const { lines } = await runCommand(t);
  const named = lines.map((l) => /^the computer: "(.+)", fingerprint ([0-9A-F]{4}( [0-9A-F]{4}){3})$/.exec(l)).find(Boolean);
  assert.ok(named, lines.join('\n'));
  const [, hostName, fingerprint] = named;
  const linkAt = lines.findIndex((l) => l.startsWith('pairing link (works once, for two minutes): http://127.0.0.1:'));
  assert.ok(linkAt >= 0, lines.join('\n'));
  const command = desktopCommand(lines[linkAt + 1]);
  // the printed command names the installed program; the driver runs its test build, the same program with a driver
  assert.equal(command.program, PROGRAM_BINARY);
  // the same code as the browser's link, at the service's TLS port
  assert.equal(new URL(command.link.replace('norvo-remote:', 'https:')).hash, new URL(lines[linkAt].split(': ')[1]).hash);

  const display = await startDisplay();
  t.after(() => display.close());

  // The program with the link (and the setting), past its first-run screen.
  const started = async (t, env = {}) => {
    const dirs = sessionDirs();
    const app = launchShell({ display: display.display, dirs, args: [command.link], env });
    t.after(async () => {
      await app.close();
      dirs.remove();
    });
    await app.next((e) => e.t === 'load');
    await until(() => app.eval(`return document.querySelector('[data-screen="first-run"]') !== null`), { timeout: 30_000 });
    assert.equal(await app.eval(click('Continue')), true);
    return app;
  };

  await t.test('without the test setting the program trusts no such certificate', async (t) => {
    const app = await started(t);
    const words = await until(() => app.eval(`return document.querySelector('.card.end p')?.textContent ?? null`), { timeout: 30_000 });
    assert.match(words, /^The connection service cannot be reached\./);
  });

  await t.test('with it: the card shows what the run command printed, the pairing, the live screen', async (t) => {
    const app = await started(t, command.env);
    const card = await until(() => app.eval(`return document.querySelector('[role="dialog"]')?.textContent ?? null`), { timeout: 30_000 });
    assert.ok(card.includes(`Pair with ${hostName}?`), card);
    assert.ok(card.includes(fingerprint), card);
    assert.equal(await app.eval(click('Pair')), true);
    await until(() => lines.some((l) => l.startsWith('paired with ')), { timeout: 30_000 });
    await until(() => lines.some((l) => l.startsWith('streaming ')), { timeout: 30_000 });

    await checkColours(app, display, 'window');
    // at phone size the page lays itself out again; the picture keeps its colours
    await app.resize(390, 760);
    await until(async () => (await app.size()).width === 390, { timeout: 5000 });
    await checkColours(app, display, 'phone');
  });
});
