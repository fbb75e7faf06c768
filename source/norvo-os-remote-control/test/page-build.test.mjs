// The page build: what it writes, in what order, and that its own check
// refuses a page whose files differ from the digests it states.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile, appendFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { buildPage, verifyPage, MODULES, sri, csp, indexHtml } from '../../../tools/page-build.mjs';

test('the document keeps its order and names every module once', () => {
  const modules = Object.fromEntries([...MODULES, 'boot.js'].map((m) => [m, sri(Buffer.from(m))]));
  const html = indexHtml({ modules, style: sri(Buffer.from('css')) });
  const order = ['<html lang="en" class="glass">', '<meta charset="utf-8">', 'name="viewport"', 'Content-Security-Policy', 'name="referrer"',
    'name="color-scheme"', 'name="theme-color"', '<title>', 'rel="icon"', 'rel="apple-touch-icon"', 'rel="manifest"', 'rel="stylesheet"',
    'type="importmap"', 'rel="modulepreload"', 'src="boot.js"', 'type="module" src="./app.js"', '<main id="app"></main>', '<noscript>'];
  const at = order.map((s) => html.indexOf(s));
  assert.ok(at.every((i) => i >= 0), `missing: ${order.filter((_, i) => at[i] < 0)}`);
  assert.deepEqual([...at].sort((a, b) => a - b), at, 'out of order');
  const map = JSON.parse(/<script type="importmap">([^<]*)<\/script>/.exec(html)[1]);
  assert.deepEqual(Object.keys(map), ['integrity']);
  assert.equal(Object.keys(map.integrity).length, 21);
  assert.equal(html.match(/rel="modulepreload"/g).length, 20);
  assert.ok(!html.includes('rel="modulepreload" href="./app.js"'));
  const hash = createHash('sha256').update(/<script type="importmap">([^<]*)<\/script>/.exec(html)[1]).digest('base64');
  assert.ok(html.includes(`'sha256-${hash}'`.replace(/'/g, "'")));
});

test('the policy has exactly its directives', () => {
  const policy = csp('{}');
  const directives = policy.split('; ').map((d) => d.split(' ')[0]);
  assert.deepEqual(directives, ['default-src', 'script-src', 'style-src', 'img-src', 'font-src', 'connect-src', 'media-src', 'worker-src', 'object-src', 'base-uri', 'form-action']);
  assert.match(policy, /script-src 'self' 'wasm-unsafe-eval' 'sha256-[A-Za-z0-9+/]{43}='/);
  assert.match(policy, /worker-src blob:/);
  assert.ok(!policy.includes('unsafe-inline'));
});

test('the build states digests its files match, and its check refuses any change', async (t) => {
  const out = await mkdtemp(path.join(os.tmpdir(), 'norvo-page-'));
  t.after(() => rm(out, { recursive: true, force: true }));
  const { written, missing } = await buildPage({ out, strict: true });
  assert.deepEqual(missing, []);
  // the shipped set: the document, style sheet and manifest, the 21 modules, the
  // fonts and images, both core modules, the AV1 decoder with its three texts,
  // and the boot guard
  const expected = [
    'index.html', 'style.css', 'manifest.webmanifest', ...MODULES.map((m) => `${m}.js`),
    'look/geist.ttf', 'look/marks.woff2', 'look/mark.svg', 'look/icon_256x256.png',
    'core/corvane.wasm', 'core/corvane_opus.wasm', 'av1/worker.js', 'av1/simd.wasm', 'av1/baseline.wasm',
    'av1/LICENSE', 'av1/NOTICE', 'av1/PATENTS', 'boot.js',
  ].sort();
  assert.deepEqual(written, expected);
  for (const f of ['index.html', 'manifest.webmanifest', 'version.js', 'app.js', 'session.js', 'core/core.js', 'boot.js']) {
    assert.ok(written.includes(f), f);
  }
  const version = await readFile(path.join(out, 'version.js'), 'utf8');
  const wasm = await readFile(path.join(out, 'core', 'corvane.wasm'));
  assert.ok(version.includes(`WASM_SRI = "${sri(wasm)}"`));
  assert.match(sri(wasm), /^sha384-[A-Za-z0-9+/]{64}$/);
  // a joined module keeps the other modules as imports
  const app = await readFile(path.join(out, 'app.js'), 'utf8');
  assert.match(app, /from "\.\/session\.js"/);
  assert.match(app, /from "\.\/core\/core\.js"/);
  const manifest = JSON.parse(await readFile(path.join(out, 'manifest.webmanifest'), 'utf8'));
  assert.equal(manifest.short_name, 'Norvo Remote Control');
  assert.equal(manifest.display, 'standalone');
  await verifyPage(out);

  for (const [rel, change] of [
    ['session.js', (p) => appendFile(p, '\n')],
    ['core/corvane.wasm', (p) => appendFile(p, Buffer.from([0]))],
    ['version.js', (p) => appendFile(p, '//')],
  ]) {
    const file = path.join(out, rel);
    const before = await readFile(file);
    await change(file);
    await assert.rejects(verifyPage(out), /digest differs/, rel);
    await writeFile(file, before);
  }
  await verifyPage(out);
});
