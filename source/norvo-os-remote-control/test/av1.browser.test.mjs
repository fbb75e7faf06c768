// The AV1 decoder in Chromium, as the built page ships it: its module, files
// and digests from a page build, on a test page under the built document's own
// content security policy (workers from blobs only); see av1.page.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { runInPage } from '../../../testbed/browser.mjs';
import { buildDist } from '../../../testbed/dist-page.mjs';

const FILES = ['av1/worker.js', 'av1/simd.wasm', 'av1/baseline.wasm', 'av1/LICENSE', 'av1/NOTICE', 'av1/PATENTS'];

test('the AV1 decoder in the browser', async (t) => {
  const dist = await buildDist(t);
  assert.deepEqual(FILES.filter((f) => dist.missing.includes(f)), [], 'the decoder files are built');
  for (const f of FILES) await readFile(path.join(dist.out, f));

  const html = await readFile(path.join(dist.out, 'index.html'), 'utf8');
  const policy = /<meta http-equiv="Content-Security-Policy" content="[^"]*">/.exec(html)?.[0];
  assert.ok(policy?.includes('worker-src blob:'), 'the built document has its policy');
  await writeFile(path.join(dist.out, 'av1-test.html'), `<!doctype html>\n<html lang="en"><head><meta charset="utf-8">\n${policy}\n<title>AV1</title></head><body></body></html>\n`);

  // the built files, but simd.wasm with one byte changed
  const tampered = await mkdtemp(path.join(os.tmpdir(), 'av1-tampered-'));
  t.after(() => rm(tampered, { recursive: true, force: true }));
  for (const f of ['worker.js', 'baseline.wasm']) await copyFile(path.join(dist.out, 'av1', f), path.join(tampered, f));
  const simd = await readFile(path.join(dist.out, 'av1', 'simd.wasm'));
  simd[simd.length >> 1] ^= 1;
  await writeFile(path.join(tampered, 'simd.wasm'), simd);

  await runInPage(t, new URL('./av1.page.mjs', import.meta.url), {
    page: '/dist/av1-test.html',
    serverOptions: { mounts: { '/dist/': dist.out, '/tampered/': tampered } },
    args: { dist: '/dist/', tampered: '/tampered/' },
    timeout: 60_000,
  });
});
