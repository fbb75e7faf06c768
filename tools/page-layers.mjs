// The page's modules run one way: each source file belongs to one layer, and
// imports only files of its own layer or of layers below it, with no cycle
// among them. Reads every import (static, re-export and dynamic) through the
// same bundler the page build uses, so comments and strings never count.
//
//   node tools/page-layers.mjs [PAGE_SOURCE_DIR]
//
// Prints each problem and exits 1, or prints the layers and exits 0.
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const PAGE = path.join(ROOT, 'source', 'norvo-os-remote-control');

// Lowest first. A rule names a file, or a folder with everything under it.
export const LAYERS = Object.freeze([
  ['shared', ['shared/', 'version.js']],
  ['core', ['core/']],
  ['store', ['store.js']],
  ['rendezvous and carriers', ['rendezvous.js', 'carrier-browser.js', 'carrier-native.js']],
  ['session', ['session.js', 'session/']],
  [
    'picture, input and sound',
    [
      'video.js', 'video/', 'framegen.js', 'framegen/', 'av1.js', 'av1/', 'av1-sample.js', 'input.js', 'input/', 'files.js',
      'viewport.js', 'phone.js', 'audio.js', 'audio/', 'mic.js', 'mic/', 'mic-worklet.js',
    ],
  ],
  ['app', ['app.js', 'app/', 'look/']],
]);

// Folders that hold no shipped source: the tests, the build's output, packages.
const SKIP = new Set(['test', 'dist', 'node_modules']);

/** [Pure] The index into LAYERS of a file given relative to the page's folder, or -1. */
export function layerOf(rel) {
  return LAYERS.findIndex(([, rules]) => rules.some((r) => (r.endsWith('/') ? rel.startsWith(r) : rel === r)));
}

async function sourceFiles(dir, at = '') {
  const out = [];
  for (const entry of await readdir(path.join(dir, at), { withFileTypes: true })) {
    const rel = at ? `${at}/${entry.name}` : entry.name;
    if (entry.isDirectory()) {
      if (!SKIP.has(entry.name)) out.push(...(await sourceFiles(dir, rel)));
    } else if (entry.name.endsWith('.js')) out.push(rel);
  }
  return out.sort();
}

/** [Read] Every source file of the page and the files each one imports, relative to dir. */
export async function importGraph(dir = PAGE) {
  const files = await sourceFiles(dir);
  const outside = [];
  const result = await esbuild.build({
    absWorkingDir: dir,
    entryPoints: files,
    bundle: true,
    write: false,
    metafile: true,
    format: 'esm',
    platform: 'browser',
    outdir: 'out',
    logLevel: 'silent',
    plugins: [
      {
        // the page imports nothing but its own files
        name: 'only-page-files',
        setup(build) {
          build.onResolve({ filter: /^[^./]/ }, (args) => {
            outside.push(`${path.relative(dir, args.importer)} imports ${args.path}, which is no page file`);
            return { path: args.path, external: true };
          });
        },
      },
    ],
  });
  const graph = new Map(files.map((f) => [f, new Set()]));
  for (const [input, { imports }] of Object.entries(result.metafile.inputs)) {
    const from = input.split(path.sep).join('/');
    if (!graph.has(from)) continue;
    for (const i of imports) if (!i.external) graph.get(from).add(i.path.split(path.sep).join('/'));
  }
  return { graph: new Map([...graph].map(([f, to]) => [f, [...to]])), outside };
}

/** [Pure] Every cycle of the graph, each as the files along it, the first one again at its end. */
export function cycles(graph) {
  const found = [];
  const state = new Map(); // 1: on the walk's path, 2: done
  const trail = [];
  const visit = (file) => {
    state.set(file, 1);
    trail.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 1) found.push([...trail.slice(trail.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    trail.pop();
    state.set(file, 2);
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
  return found;
}

/** [Pure] The problems of an import graph: files of no layer, upward imports, cycles. */
export function problems(graph) {
  const out = [];
  for (const [file, imports] of graph) {
    const own = layerOf(file);
    if (own < 0) {
      out.push(`${file} belongs to no layer`);
      continue;
    }
    for (const target of imports) {
      const theirs = layerOf(target);
      if (theirs > own) out.push(`${file} (${LAYERS[own][0]}) imports ${target} (${LAYERS[theirs][0]}), a layer above it`);
    }
  }
  for (const cycle of cycles(graph)) out.push(`a cycle: ${cycle.join(' -> ')}`);
  return out;
}

/** [Read] The problems of the page's source at dir. */
export async function checkPage(dir = PAGE) {
  const { graph, outside } = await importGraph(dir);
  return [...outside, ...problems(graph)];
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = path.resolve(process.argv[2] ?? PAGE);
  const found = await checkPage(dir);
  if (found.length > 0) {
    for (const p of found) console.error(`page layers: ${p}`);
    process.exit(1);
  }
  console.log(`page layers: one way, lowest first: ${LAYERS.map(([name]) => name).join(' < ')}`);
}
