// The page build: joins each of the page's modules with its own folder's files
// (esbuild; the other modules stay imports), copies the page's other files,
// writes version.js with the digests of the files the page checks itself, and
// writes index.html with its integrity list and the import map's hash in the
// content security policy. Then it checks every digest against the files it
// wrote, and fails on any difference.
//
//   node tools/page-build.mjs [--out DIR] [--strict]
//
// --strict fails when a file of the shipped set is missing (CI's page tests use
// it); without it a missing file is reported and left out, so a partly built
// tree still serves.
import { createHash } from 'node:crypto';
import { mkdir, readFile, readdir, rm, writeFile, copyFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import * as esbuild from 'esbuild';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const SOURCE = path.join(ROOT, 'source', 'norvo-os-remote-control');

export const MODULES = Object.freeze([
  'app', 'audio', 'av1-sample', 'av1', 'carrier-browser', 'carrier-native', 'core/core', 'files', 'framegen',
  'input', 'look/appearance', 'look/appearance_custom', 'mic-worklet', 'mic', 'phone', 'rendezvous', 'session',
  'store', 'version', 'video', 'viewport',
]);

// Files shipped as they are (the AV1 decoder's licence texts are found by name).
export const ASSETS = Object.freeze([
  'style.css', 'look/geist.ttf', 'look/marks.woff2', 'look/mark.svg', 'look/icon_256x256.png',
  'core/corvane.wasm', 'core/corvane_opus.wasm', 'av1/worker.js', 'av1/simd.wasm', 'av1/baseline.wasm',
]);
const AV1_TEXT = /^[A-Z][A-Z0-9._-]*$/;
// A classic script that shows the start failure card when the module graph
// never runs (a file missing or refused by its digest leaves no module to say so).
export const BOOT = 'boot.js';

const TITLE = 'Norvo OS Remote Control';
const THEME = '#0B1A1F';

/** [Pure] "sha384-" and the standard base64 of the digest. */
export const sri = (bytes) => `sha384-${createHash('sha384').update(bytes).digest('base64')}`;
const sha256Source = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

const exists = (p) => stat(p).then((s) => s.isFile(), () => false);

export const CSP_TEMPLATE = Object.freeze([
  ['default-src', "'self'"],
  ['script-src', "'self' 'wasm-unsafe-eval' IMPORT_MAP"],
  ['style-src', "'self'"],
  ['img-src', "'self' blob: data:"],
  ['font-src', "'self'"],
  ['connect-src', "'self' wss: https: ws://127.0.0.1:* ws://localhost:* ws://*.localhost:* ipc: http://ipc.localhost"],
  ['media-src', "'self' blob:"],
  ['worker-src', 'blob:'],
  ['object-src', "'none'"],
  ['base-uri', "'none'"],
  ['form-action', "'none'"],
]);

/** [Pure] The content security policy with the import map's hash source. */
export function csp(importMapText) {
  return CSP_TEMPLATE.map(([d, v]) => `${d} ${v.replace('IMPORT_MAP', sha256Source(importMapText))}`).join('; ');
}

/** [Pure] The web manifest's text. */
export function manifest() {
  return `${JSON.stringify(
    {
      name: TITLE,
      short_name: 'Norvo Remote Control',
      description: 'Control Norvo OS from this device.',
      start_url: './',
      scope: './',
      display: 'standalone',
      background_color: THEME,
      theme_color: THEME,
      icons: [
        { src: 'look/mark.svg', type: 'image/svg+xml', sizes: 'any' },
        { src: 'look/icon_256x256.png', type: 'image/png', sizes: '256x256' },
      ],
    },
    null,
    2,
  )}\n`;
}

const attr = (s) => String(s).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

/** [Pure] The document, in its fixed order, from the digests of the files it names. */
export function indexHtml({ modules, style }) {
  const integrity = {};
  for (const m of MODULES) if (modules[m]) integrity[`./${m}.js`] = modules[m];
  const importMap = JSON.stringify({ integrity });
  const preload = MODULES.filter((m) => m !== 'app' && modules[m])
    .map((m) => `<link rel="modulepreload" href="./${m}.js" integrity="${modules[m]}">`)
    .join('\n');
  return `<!doctype html>
<html lang="en" class="glass">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover, interactive-widget=resizes-content">
<meta http-equiv="Content-Security-Policy" content="${attr(csp(importMap))}">
<meta name="referrer" content="no-referrer">
<meta name="color-scheme" content="dark light">
<meta name="theme-color" content="${THEME}">
<meta name="mobile-web-app-capable" content="yes">
<meta name="apple-mobile-web-app-title" content="${TITLE}">
<title>${TITLE}</title>
<link rel="icon" href="look/mark.svg" type="image/svg+xml">
<link rel="apple-touch-icon" href="look/icon_256x256.png">
<link rel="manifest" href="manifest.webmanifest">
<link rel="stylesheet" href="style.css"${style ? ` integrity="${style}"` : ''}>
<script type="importmap">${importMap}</script>
${preload}
<script src="${BOOT}"${modules[BOOT] ? ` integrity="${modules[BOOT]}"` : ''}></script>
<script type="module" src="./app.js" integrity="${modules.app ?? ''}"></script>
</head>
<body>
<main id="app"></main>
<noscript><p class="noscript">${TITLE} needs JavaScript and WebAssembly. Turn them on, or use a recent browser.</p></noscript>
</body>
</html>
`;
}

/** [Pure] version.js, with the digests of the files the page checks before use. */
export function versionModule(digests) {
  const q = (v) => (v ? JSON.stringify(v) : 'null');
  return `// Written by the page build: the client's version and the digests of the files it checks before use.
export const VERSION = '0.1.0';
export const DEBUG = false;
export const WASM_SRI = ${q(digests['core/corvane.wasm'])};
export const OPUS_SRI = ${q(digests['core/corvane_opus.wasm'])};
export const AV1_SRI = Object.freeze({ worker: ${q(digests['av1/worker.js'])}, simd: ${q(digests['av1/simd.wasm'])}, baseline: ${q(digests['av1/baseline.wasm'])} });
`;
}

const moduleFile = (m) => path.join(SOURCE, `${m}.js`);

// Every import of another page module stays an import, re-pointed from where
// the importing file lies to where the joined module is written.
function keepModules(entry) {
  const others = new Map(MODULES.filter((m) => m !== entry).map((m) => [moduleFile(m), m]));
  return {
    name: 'keep-page-modules',
    setup(build) {
      build.onResolve({ filter: /^\.\.?\// }, (args) => {
        const target = path.resolve(args.resolveDir, args.path);
        const m = others.get(target);
        if (!m) return undefined;
        let rel = path.posix.relative(path.posix.dirname(entry), m) + '.js';
        if (!rel.startsWith('.')) rel = `./${rel}`;
        return { path: rel, external: true };
      });
    },
  };
}

async function joinModule(m, out) {
  await esbuild.build({
    entryPoints: [moduleFile(m)],
    outfile: path.join(out, `${m}.js`),
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    charset: 'utf8',
    legalComments: 'inline',
    logLevel: 'error',
    plugins: [keepModules(m)],
  });
}

async function av1Texts() {
  try {
    return (await readdir(path.join(SOURCE, 'av1'))).filter((n) => AV1_TEXT.test(n)).map((n) => `av1/${n}`);
  } catch {
    return [];
  }
}

/** [Command] Builds the page into out; answers the list of files written and the missing ones. */
export async function buildPage({ out = path.join(SOURCE, 'dist'), strict = false } = {}) {
  await rm(out, { recursive: true, force: true });
  await mkdir(out, { recursive: true });
  const missing = [];
  const written = [];
  // from: where the file lies among the sources, when not where it ships
  const copy = async (rel, from = rel) => {
    if (!(await exists(path.join(SOURCE, from)))) return void missing.push(from);
    await mkdir(path.dirname(path.join(out, rel)), { recursive: true });
    await copyFile(path.join(SOURCE, from), path.join(out, rel));
    written.push(rel);
  };
  for (const rel of [...ASSETS, ...(await av1Texts())]) await copy(rel);
  // boot.js lives with the app's sources but ships at the top
  await copy(BOOT, `app/${BOOT}`);
  if (!(await exists(path.join(SOURCE, 'av1', 'LICENSE')))) missing.push('av1/LICENSE');
  if (!(await exists(path.join(SOURCE, 'av1', 'NOTICE')))) missing.push('av1/NOTICE');

  const digestOf = async (rel) => sri(await readFile(path.join(out, rel)));
  const checked = {};
  for (const rel of ['core/corvane.wasm', 'core/corvane_opus.wasm', 'av1/worker.js', 'av1/simd.wasm', 'av1/baseline.wasm']) {
    if (written.includes(rel)) checked[rel] = await digestOf(rel);
  }
  await writeFile(path.join(out, 'version.js'), versionModule(checked));
  written.push('version.js');

  const modules = { version: await digestOf('version.js') };
  for (const m of MODULES) {
    if (m === 'version') continue;
    if (!(await exists(moduleFile(m)))) {
      missing.push(`${m}.js`);
      continue;
    }
    await joinModule(m, out);
    written.push(`${m}.js`);
    modules[m] = await digestOf(`${m}.js`);
  }
  if (written.includes(BOOT)) modules[BOOT] = await digestOf(BOOT);
  const style = written.includes('style.css') ? await digestOf('style.css') : '';
  await writeFile(path.join(out, 'index.html'), indexHtml({ modules, style }));
  await writeFile(path.join(out, 'manifest.webmanifest'), manifest());
  written.push('index.html', 'manifest.webmanifest');

  await verifyPage(out);
  if (strict && missing.length > 0) throw new Error(`page build: missing ${missing.join(', ')}`);
  return { out, written: written.sort(), missing };
}

/**
 * [Command] Recomputes every digest the built page states (the import map, the
 * preload links, the style sheet, the entry and boot scripts, the import map's
 * hash source, version.js's file digests) from the files in out; throws on any
 * difference.
 */
export async function verifyPage(out) {
  const html = await readFile(path.join(out, 'index.html'), 'utf8');
  const wrong = [];
  const check = async (rel, stated) => {
    const file = path.join(out, rel.replace(/^\.\//, ''));
    if (!(await exists(file))) return void wrong.push(`${rel}: missing`);
    if (sri(await readFile(file)) !== stated) wrong.push(`${rel}: digest differs`);
  };
  const mapText = /<script type="importmap">([^<]*)<\/script>/.exec(html)?.[1];
  if (mapText == null) throw new Error('page build: index.html has no import map');
  for (const [rel, d] of Object.entries(JSON.parse(mapText).integrity)) await check(rel, d);
  for (const [, href, d] of html.matchAll(/<(?:link|script)[^>]*(?:href|src)="([^"]+)"[^>]*integrity="([^"]*)"/g)) {
    await check(href, d);
  }
  const policy = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(html)?.[1]?.replace(/&#39;|&quot;/g, "'");
  if (!policy?.includes(sha256Source(mapText))) wrong.push('the import map hash source differs');
  const version = await readFile(path.join(out, 'version.js'), 'utf8');
  const stated = (name) => /"(sha384-[^"]+)"/.exec(new RegExp(`${name}[^\\n]*`).exec(version)?.[0] ?? '')?.[1];
  for (const [name, rel] of [['WASM_SRI', 'core/corvane.wasm'], ['OPUS_SRI', 'core/corvane_opus.wasm']]) {
    const d = stated(name);
    if (d) await check(rel, d);
  }
  const av1 = /AV1_SRI = Object\.freeze\(\{ worker: ([^,]+), simd: ([^,]+), baseline: ([^ ]+) \}\)/.exec(version);
  if (av1) {
    for (const [i, rel] of [[1, 'av1/worker.js'], [2, 'av1/simd.wasm'], [3, 'av1/baseline.wasm']]) {
      if (av1[i] !== 'null') await check(rel, JSON.parse(av1[i]));
    }
  }
  if (wrong.length > 0) throw new Error(`page build: ${wrong.join('; ')}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { values } = parseArgs({ options: { out: { type: 'string' }, strict: { type: 'boolean', default: false } } });
  try {
    const { out, written, missing } = await buildPage({ out: values.out && path.resolve(values.out), strict: values.strict });
    console.log(`page: ${written.length} files in ${path.relative(ROOT, out)}`);
    if (missing.length > 0) console.log(`page: not built yet: ${missing.join(', ')}`);
  } catch (e) {
    console.error(e.message ?? e);
    process.exit(1);
  }
}
