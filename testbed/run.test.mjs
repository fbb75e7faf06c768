// The run command as a person meets it: what it prints (the computer's name and fingerprint, a
// link that works for two minutes, the desktop program's command), what it leaves behind, and
// its words when its port is taken.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import { dirname } from 'node:path';
import { loadCore } from '../source/norvo-os-remote-control/core/core.js';
import { coreBytes } from '../source/norvo-os-remote-control/test/fake-core.mjs';
import { REPO_ROOT } from './mounts.mjs';
import { TRUST_SETTING } from './loopback-cert.mjs';

// Runs the command until it said `until` (or ended); answers its lines, its error output and its end.
function run(args, { env = {}, until = 'Ctrl-C stops everything.' } = {}) {
  const { PORT, ...rest } = process.env;
  const child = spawn(process.execPath, ['testbed/run.mjs', ...args], {
    cwd: REPO_ROOT,
    env: { ...rest, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { child, lines: [], errors: '' };
  out.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (out.errors += d));
  let buffered = '';
  out.said = new Promise((resolve) => {
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      buffered += d;
      const parts = buffered.split('\n');
      buffered = parts.pop();
      out.lines.push(...parts);
      if (parts.includes(until)) resolve(true);
    });
    out.exited.then(() => resolve(false));
  });
  return out;
}

// A port that something else holds for the test's length.
async function takenPort(t) {
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => holder.close(resolve)));
  return holder.address().port;
}

test('the run command tells the computer with its link and the desktop command, and cleans up', { timeout: 90_000 }, async (t) => {
  const r = run(['--port', '0']);
  t.after(() => r.child.kill('SIGKILL'));
  assert.equal(await r.said, true, r.errors);
  const core = await loadCore(coreBytes());
  const named = r.lines.map((l) => /^the computer: "(.+)", fingerprint (.+)$/.exec(l)).find(Boolean);
  assert.ok(named, r.lines.join('\n'));
  const linkLine = r.lines.find((l) => l.startsWith('pairing link (works once, for two minutes): '));
  const link = linkLine.split(': ')[1];
  const info = core.linkInfo(link);
  assert.equal(named[1], 'Test computer');
  assert.equal(named[2], info.fingerprint, 'the fingerprint the pairing card shows');
  // the page's words say two minutes: so does the code
  const left = info.expiry - Date.now() / 1000;
  assert.ok(left > 100 && left <= 121, `the code works ${left} s`);
  const desktop = r.lines[r.lines.indexOf(linkLine) + 1];
  const m = new RegExp(`^  in the desktop program: ${TRUST_SETTING}=(\\S+) build/shell/norvo-os-remote-control 'norvo-remote://127\\.0\\.0\\.1:(\\d+)/(#[A-Z0-9]+)'$`).exec(desktop);
  assert.ok(m, desktop);
  assert.equal(m[3], new URL(link).hash);
  assert.ok(existsSync(m[1]), 'the certificate is there while it runs');
  assert.ok(r.lines[0].endsWith(`(over TLS on https://127.0.0.1:${m[2]})`), r.lines[0]);
  r.child.kill('SIGTERM');
  assert.equal(await r.exited, 0);
  assert.equal(existsSync(dirname(m[1])), false, 'its certificate goes with it');
});

test('a port in use is told in plain words, with the way to pick another', { timeout: 60_000 }, async (t) => {
  const port = await takenPort(t);
  for (const [args, env] of [[['--port', String(port)], {}], [[], { PORT: String(port) }]]) {
    const r = run(args, { env });
    t.after(() => r.child.kill('SIGKILL'));
    assert.equal(await r.said, false);
    assert.equal(await r.exited, 1);
    assert.equal(
      r.errors.trim(),
      `run: port ${port} on 127.0.0.1 is in use by another program (or another run). Pick another port: bash tools/run.sh --port N, or PORT=N bash tools/run.sh.`,
    );
  }
});
