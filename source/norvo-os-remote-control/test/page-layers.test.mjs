// The page's one-way module check: today's tree passes, and a planted upward
// import, a cycle, a file of no layer and an import from outside the page fail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { cp, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { PAGE, checkPage, cycles, layerOf, problems, LAYERS } from '../../../tools/page-layers.mjs';

const run = promisify(execFile);
const SCRIPT = new URL('../../../tools/page-layers.mjs', import.meta.url).pathname;

// A copy of the page's sources with one change: rel's text given to change().
async function planted(t, changes) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'norvo-layers-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  await cp(PAGE, dir, { recursive: true, filter: (src) => !/[/\\](test|dist|node_modules)$/.test(src) });
  for (const [rel, change] of Object.entries(changes)) {
    const file = path.join(dir, rel);
    await writeFile(file, change(await readFile(file, 'utf8').catch(() => '')));
  }
  return dir;
}

test("today's page runs one way", async () => {
  assert.deepEqual(await checkPage(), []);
  const { stdout } = await run(process.execPath, [SCRIPT]);
  assert.match(stdout, /shared < core < store < rendezvous and carriers < session < picture, input and sound < app/);
});

test('the layers of a few files', () => {
  const name = (rel) => LAYERS[layerOf(rel)]?.[0] ?? null;
  const cases = [
    ['shared/helpers.js', 'shared'], ['version.js', 'shared'], ['core/core.js', 'core'], ['store.js', 'store'],
    ['carrier-native.js', 'rendezvous and carriers'], ['session/dial.js', 'session'], ['framegen/passes.js', 'picture, input and sound'],
    ['files.js', 'picture, input and sound'], ['app/start.js', 'app'], ['look/appearance.js', 'app'], ['elsewhere.js', null],
  ];
  for (const [rel, want] of cases) assert.equal(name(rel), want, rel);
});

test('problems in a graph', () => {
  const graph = new Map([
    ['store.js', ['shared/helpers.js']],
    ['shared/helpers.js', []],
    ['session/a.js', ['session/b.js']],
    ['session/b.js', ['session/a.js', 'app/start.js']],
    ['app/start.js', ['store.js']],
    ['stray.js', []],
  ]);
  assert.deepEqual(cycles(graph), [['session/a.js', 'session/b.js', 'session/a.js']]);
  assert.deepEqual(problems(graph), [
    'session/b.js (session) imports app/start.js (app), a layer above it',
    'stray.js belongs to no layer',
    'a cycle: session/a.js -> session/b.js -> session/a.js',
  ]);
});

test('a planted fault fails the check, and the command exits 1', async (t) => {
  const cases = [
    ['an upward import', { 'store.js': (s) => `import { page } from './app/state.js';\nvoid page;\n${s}` },
      /store\.js \(store\) imports app\/state\.js \(app\), a layer above it/],
    ['a dynamic upward import', { 'session/failures.js': (s) => `${s}\nexport const later = () => import('../app/dom.js');\n` },
      /session\/failures\.js \(session\) imports app\/dom\.js \(app\)/],
    ['a cycle', { 'shared/digest.js': (s) => `import { MAX } from './point.js';\nvoid MAX;\n${s}`, 'shared/point.js': (s) => `import './digest.js';\n${s}` },
      /a cycle: shared\/digest\.js -> shared\/point\.js -> shared\/digest\.js|a cycle: shared\/point\.js -> shared\/digest\.js -> shared\/point\.js/],
    ['a file of no layer', { 'extra.js': () => 'export const x = 1;\n' }, /extra\.js belongs to no layer/],
    ['an import from outside the page', { 'phone.js': (s) => `import 'left-pad';\n${s}` }, /phone\.js imports left-pad, which is no page file/],
  ];
  for (const [label, changes, message] of cases) {
    const dir = await planted(t, changes);
    const found = await checkPage(dir);
    assert.equal(found.length, 1, `${label}: ${found.join('; ')}`);
    assert.match(found[0], message, label);
    const failed = await run(process.execPath, [SCRIPT, dir]).then(() => null, (e) => e);
    assert.equal(failed?.code, 1, label);
    assert.match(failed.stderr, message, label);
  }
});
