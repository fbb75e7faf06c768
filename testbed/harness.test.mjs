// The test harness itself: the static server's confinement and types, and the
// browser runner's reporting and clean-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, writeFile, symlink, rm } from 'node:fs/promises';
import { spawn } from 'node:child_process';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStaticServer } from './static-server.mjs';
import { runInPage, loadInPage } from './browser.mjs';

// Sends the request line exactly as written, so nothing normalises the path first.
function rawGet(port, target) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(`GET ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`));
    let data = '';
    s.on('data', (d) => (data += d));
    s.on('end', () => resolve({ status: Number(data.split(' ')[1]), body: data.split('\r\n\r\n').slice(1).join('\r\n\r\n') }));
    s.on('error', reject);
  });
}

test('static server', async (t) => {
  const base = await mkdtemp(path.join(os.tmpdir(), 'static-'));
  t.after(() => rm(base, { recursive: true, force: true }));
  const root = path.join(base, 'root');
  await mkdir(path.join(root, 'sub'), { recursive: true });
  await writeFile(path.join(base, 'secret.txt'), 'outside');
  await writeFile(path.join(root, 'index.html'), '<p>home</p>');
  await writeFile(path.join(root, 'sub', 'index.html'), '<p>sub</p>');
  await writeFile(path.join(root, 'a.mjs'), 'export {}');
  await writeFile(path.join(root, 'a b.js'), '1');
  await writeFile(path.join(root, 'm.wasm'), Buffer.from('0061736d01000000', 'hex'));
  await writeFile(path.join(root, 's.css'), 'p{}');
  await writeFile(path.join(root, 'd.json'), '{}');
  await writeFile(path.join(root, 'blob.xyz'), 'x');
  await symlink(path.join(base, 'secret.txt'), path.join(root, 'leak.txt'));
  await symlink(base, path.join(root, 'up'));

  const server = await startStaticServer({ root, mounts: { '/extra/': path.join(root, 'sub') } });
  t.after(() => server.close());
  assert.match(server.origin, /^http:\/\/127\.0\.0\.1:\d+$/);

  await t.test('types and bodies', async () => {
    const cases = [
      ['/', 200, 'text/html; charset=utf-8', '<p>home</p>'],
      ['/sub/', 200, 'text/html; charset=utf-8', '<p>sub</p>'],
      ['/a.mjs', 200, 'text/javascript; charset=utf-8', 'export {}'],
      ['/a%20b.js', 200, 'text/javascript; charset=utf-8', '1'],
      ['/m.wasm', 200, 'application/wasm', null],
      ['/s.css', 200, 'text/css; charset=utf-8', 'p{}'],
      ['/d.json?x=1', 200, 'application/json; charset=utf-8', '{}'],
      ['/blob.xyz', 200, 'application/octet-stream', 'x'],
      ['/extra/index.html', 200, 'text/html; charset=utf-8', '<p>sub</p>'],
      ['/missing.js', 404, null, null],
    ];
    for (const [p, status, type, body] of cases) {
      const res = await fetch(server.url(p));
      assert.equal(res.status, status, p);
      if (type) assert.equal(res.headers.get('content-type'), type, p);
      const text = await res.text();
      if (body !== null) assert.equal(text, body, p);
    }
  });

  await t.test('nothing outside the root', async () => {
    const targets = [
      '/../secret.txt',
      '/sub/../../secret.txt',
      '/%2e%2e/secret.txt',
      '/sub/%2e%2e%2f%2e%2e%2fsecret.txt',
      '/..%5csecret.txt',
      '/extra/../../secret.txt',
      '/extra/%2e%2e/%2e%2e/secret.txt',
      '//' + path.join(base, 'secret.txt'),
      '/leak.txt',
      '/up/secret.txt',
      '/%00',
      '/%E0%A4%A',
    ];
    for (const target of targets) {
      const res = await rawGet(server.port, target);
      assert.ok(res.status === 404 || res.status === 400, `${target} gave ${res.status}`);
      assert.ok(!res.body.includes('outside'), target);
    }
  });

  await t.test('only GET and HEAD', async () => {
    const head = await fetch(server.url('/a.mjs'), { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers.get('content-length'), '9');
    assert.equal((await fetch(server.url('/a.mjs'), { method: 'POST', body: 'x' })).status, 405);
  });
});

test('page modules run as subtests', (t) =>
  runInPage(t, new URL('./fixtures/sample.page.mjs', import.meta.url), { args: { n: 1 } }));

test('page calls, failures and reloads', async (t) => {
  const p = await loadInPage(t, new URL('./fixtures/calls.page.mjs', import.meta.url));
  assert.deepEqual(await p.call('remember', { value: 'kept' }), { stored: 'kept' });
  await p.reload();
  // storage lives on across the reload, the module's memory does not
  assert.deepEqual(await p.call('recall'), { stored: 'kept', inMemory: null });
  await assert.rejects(p.call('failsWithCode'), (e) => e.code === 'order' && /failsWithCode: Error: boom/.test(e.message));
  await assert.rejects(p.call('assertFails'), /AssertionError: lists: .*differs from/);
  await assert.rejects(p.call('noSuchExport'), /no exported function noSuchExport/);
  assert.equal(await p.call('throwsChecks'), true);
});

test('a failing page test is reported and its browser closed', async () => {
  const fixture = fileURLToPath(new URL('./fixtures/failing-run.fixture.mjs', import.meta.url));
  const child = spawn(process.execPath, ['--test', '--test-reporter=tap', fixture], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'NODE_TEST_CONTEXT')),
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  // a browser left open would keep the child alive past this bound
  const timer = setTimeout(() => child.kill('SIGKILL'), 45_000);
  const [code, signal] = await new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
  clearTimeout(timer);
  assert.equal(signal, null, `the child did not end by itself:\n${output}`);
  assert.notEqual(code, 0);
  assert.match(output, /not ok \d+ - failsOnPurpose/);
  assert.match(output, /arithmetic on purpose: 2 !== 3/);
});
