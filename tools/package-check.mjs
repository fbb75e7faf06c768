// Checks that the setup's package list is complete: every file outside the checkout
// that the configured builds found (compilers and tools in the CMake caches, the
// pkg-config modules with everything they require, the headers the compilers read,
// the libraries linked) and every program the scripts and tests call belongs to a
// Debian package that tools/setup.sh names, or that those packages pull in through
// their dependencies, or that every Debian system has. A machine that had a package
// from an earlier hand install would otherwise pass here and fail fresh.
//
//   node tools/package-check.mjs [--packages "a b c"] [--builds build/native,build/shell]
//
// Exits 1 naming each missing package with one file that needs it.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, readlinkSync, realpathSync, statSync } from 'node:fs';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// Programs called by name from the build, the scripts and the tests that no scan below
// finds (called through a variable, a shell pipeline or a library). The scan adds the
// literal ones.
export const CALLED_PROGRAMS = Object.freeze([
  'cmake', 'ninja', 'c++', 'g++', 'clang', 'clang++', 'pkg-config', 'ctest',
  'emcc', 'emcmake', 'em-config', 'wasm-ld-14', 'wasm-opt',
  'chromium', 'ffmpeg', 'ffprobe', 'dav1d', 'opusdec', 'opusenc', 'sox', 'convert', 'import',
  'Xvfb', 'xvfb-run', 'pulseaudio', 'pactl', 'bwrap', 'xdg-dbus-proxy', 'dpkg-source', 'apt-get',
  'node', 'npm', 'python3', 'openssl', 'git',
]);

// Folders whose scripts and tests the program scan reads.
const SCAN_DIRS = ['tools', 'testbed', 'shell/tests', 'source/norvo-os-remote-control/test', 'source/corvane/tests'];

/** [Pure] The package names of setup.sh's PACKAGES array (and the ones it adds conditionally). */
export function setupPackages(text) {
  const names = new Set();
  const block = text.match(/^PACKAGES=\(([\s\S]*?)\)/m);
  if (!block) throw new Error('tools/setup.sh has no PACKAGES=( … ) list');
  for (const w of block[1].split(/\s+/)) if (w && !w.startsWith('#')) names.add(w);
  for (const m of text.matchAll(/PACKAGES\+=\(([^)]*)\)/g)) {
    for (const w of m[1].split(/\s+/)) if (w) names.add(w);
  }
  return [...names];
}

/** [Pure] Parses dpkg's status text into installed packages: name → { depends, provides, base }. */
export function parseStatus(text) {
  const packages = new Map();
  for (const stanza of text.split(/\n\n+/)) {
    const field = (name) => {
      const m = stanza.match(new RegExp(`^${name}: (.*(?:\\n [^\\n]*)*)`, 'm'));
      return m ? m[1].replace(/\n /g, ' ') : '';
    };
    const name = field('Package');
    if (!name || !/install ok installed/.test(field('Status'))) continue;
    const depends = [field('Pre-Depends'), field('Depends')].filter(Boolean).join(', ');
    packages.set(name, {
      depends: depends ? depends.split(',').map((alt) => alt.split('|').map(bareName)) : [],
      provides: field('Provides').split(',').map(bareName).filter(Boolean),
      base: field('Essential') === 'yes' || field('Priority') === 'required',
    });
  }
  return packages;
}

function bareName(dependency) {
  return dependency.trim().replace(/\s*\(.*\)$/, '').replace(/:(any|native|amd64|i386|arm64|all)$/, '').trim();
}

/** [Pure] The installed packages that the named ones pull in (Pre-Depends and Depends, each
 * alternative satisfied by whichever installed package provides it), with every base package. */
export function closure(named, packages) {
  const providers = new Map();
  for (const [name, p] of packages) {
    for (const v of [name, ...p.provides]) {
      if (!providers.has(v)) providers.set(v, []);
      providers.get(v).push(name);
    }
  }
  const seen = new Set();
  const queue = [...named];
  for (const [name, p] of packages) if (p.base) queue.push(name);
  while (queue.length > 0) {
    const name = queue.pop();
    for (const real of providers.get(name) ?? []) {
      if (seen.has(real)) continue;
      seen.add(real);
      for (const alternatives of packages.get(real).depends) {
        // An alternative already chosen satisfies the dependency; else each installed one
        // counts (apt chose one of them; which is not recorded).
        if (alternatives.some((a) => (providers.get(a) ?? []).some((r) => seen.has(r)))) continue;
        for (const a of alternatives) queue.push(a);
      }
    }
  }
  return seen;
}

/** [Read] Every installed file → its package, from dpkg's own file lists. */
function fileOwners() {
  const owners = new Map();
  const dir = '/var/lib/dpkg/info';
  for (const entry of readdirSync(dir)) {
    if (!entry.endsWith('.list')) continue;
    const pkg = entry.slice(0, -5).replace(/:.*$/, '');
    for (const line of readFileSync(join(dir, entry), 'utf8').split('\n')) {
      if (line && !owners.has(line)) owners.set(line, pkg);
    }
  }
  return owners;
}

/** [Pure] The spellings of a path that dpkg may have listed it under (merged /usr). */
function spellings(path) {
  const out = [path];
  for (const [a, b] of [['/usr/lib/', '/lib/'], ['/usr/bin/', '/bin/'], ['/usr/sbin/', '/sbin/'], ['/usr/lib64/', '/lib64/']]) {
    if (path.startsWith(a)) out.push(b + path.slice(a.length));
    if (path.startsWith(b)) out.push(a + path.slice(b.length));
  }
  return out;
}

/** [Read] The package that owns a file (by its own path, its links' targets and their merged-/usr twins). */
function ownerOf(path, owners) {
  const tries = new Set();
  let p = path;
  for (let i = 0; i < 16 && p; i++) {
    for (const s of spellings(p)) tries.add(s);
    let target;
    try { target = readlinkOnce(p); } catch { break; }  // not a link, or gone: stop following
    if (!target) break;
    p = target;
  }
  try { for (const s of spellings(realpathSync(path))) tries.add(s); } catch { /* a path that is gone has no twin */ }
  for (const t of tries) if (owners.has(t)) return owners.get(t);
  return null;
}

function readlinkOnce(p) {
  const t = readlinkSync(p);
  return t.startsWith('/') ? t : resolve(dirname(p), t);
}

/** [Pure] Whether a path is the project's own or made at run time (never a package's). */
function outsideCheckout(path) {
  const home = process.env.HOME ?? '/root';
  return path.startsWith('/') && !path.startsWith(ROOT + '/') && !path.startsWith('/tmp/')
    && !path.startsWith(home + '/') && !path.startsWith('/proc/') && !path.startsWith('/dev/');
}

function run(cmd, args) {
  try { return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 28 }); } catch { return ''; }
}

/** [Read] What one CMake build found: cache paths, pkg-config modules (with what they require),
 * headers the compiler read (ninja's dependency log) and libraries on its link lines. */
function buildFiles(dir, add) {
  const cache = join(dir, 'CMakeCache.txt');
  const modules = [];
  if (existsSync(cache)) {
    for (const line of readFileSync(cache, 'utf8').split('\n')) {
      const m = line.match(/^[^#/][^:=]*:(FILEPATH|PATH)=(\/.+)$/);
      if (m && existsSync(m[2])) add(m[2], `${dir}/CMakeCache.txt`);
      const mod = line.match(/^\w+_[^_:][^:]*_MODULE_NAME:INTERNAL=(.+)$/);
      if (mod) modules.push(mod[1]);
    }
  }
  const seen = new Set();
  while (modules.length > 0) {
    const mod = modules.pop();
    if (seen.has(mod)) continue;
    seen.add(mod);
    const pc = run('pkg-config', ['--path', mod]).trim();
    if (pc) add(pc, `pkg-config module ${mod}`);
    else add(`(pkg-config module ${mod})`, `${dir}: a module pkg-config cannot find`);
    for (const req of run('pkg-config', ['--print-requires', '--print-requires-private', mod]).split('\n')) {
      const name = req.trim().split(/\s/)[0];
      if (name) modules.push(name);
    }
  }
  if (existsSync(join(dir, 'build.ninja'))) {
    for (const line of run('ninja', ['-C', dir, '-t', 'deps']).split('\n')) {
      const p = line.trim();
      if (p.startsWith('/')) add(p, `${dir} (a header the compiler read)`);
    }
    const ninja = readFileSync(join(dir, 'build.ninja'), 'utf8');
    for (const m of ninja.matchAll(/^\s*LINK_LIBRARIES = (.*)$/gm)) {
      for (const w of m[1].split(/\s+/)) {
        if (w.startsWith('/')) add(w, `${dir} (linked)`);
        else if (/^-l[\w+.-]+$/.test(w)) {
          const lib = run('cc', [`-print-file-name=lib${w.slice(2)}.so`]).trim();
          if (lib.startsWith('/')) add(lib, `${dir} (linked as ${w})`);
        }
      }
    }
  }
}

/** [Read] Programs that the scripts and tests call with a literal name. */
export function scannedPrograms(root = ROOT) {
  const names = new Set();
  const walk = (dir) => {
    let entries;
    try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = join(dir, e.name);
      if (e.isDirectory()) { if (e.name !== 'node_modules' && e.name !== 'fixtures') walk(p); continue; }
      if (!/\.(sh|mjs|js|py)$/.test(e.name)) continue;
      const text = readFileSync(p, 'utf8');
      for (const m of text.matchAll(/\b(?:spawn|spawnSync|execFile|execFileSync)\(\s*'([\w.+/-]+)'/g)) names.add(m[1]);
      for (const m of text.matchAll(/command -v ([\w.+-]+)/g)) names.add(m[1]);
    }
  };
  for (const d of SCAN_DIRS) walk(join(root, d));
  return [...names];
}

/** [Read] Every copy of a program on PATH (or the path it is given as), first first. */
function whichAll(name) {
  if (name.startsWith('/')) return existsSync(name) ? [name] : [];
  const found = [];
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const p = join(dir, name);
    try { if (statSync(p).isFile()) found.push(p); } catch { /* not in this folder */ }
  }
  return found;
}

export function check({ packages, builds, programs }) {
  const installed = parseStatus(readFileSync('/var/lib/dpkg/status', 'utf8'));
  const known = closure(packages, installed);
  const notInstalled = packages.filter((p) => !installed.has(p) && ![...installed.values()].some((q) => q.provides.includes(p)));
  const owners = fileOwners();
  const used = new Map();  // file → why it is used
  const add = (file, why) => { if (!used.has(file)) used.set(file, why); };
  for (const b of builds) buildFiles(b, add);
  const missingPrograms = [];
  for (const name of programs) {
    // A stand-in of the machine's own (in /usr/local) hands its calls to the packaged
    // copy further down PATH, so the packaged copy is the one that must be installed.
    const copies = whichAll(name);
    if (copies.length === 0) missingPrograms.push(name);
    else add(copies.find((p) => ownerOf(p, owners)) ?? copies[0], `the program ${name}`);
  }
  const missing = new Map();  // package → [file, why]
  const unowned = [];
  for (const [file, why] of used) {
    if (file.startsWith('(')) { unowned.push([file, why]); continue; }
    if (!outsideCheckout(file)) continue;
    const pkg = ownerOf(file, owners);
    if (!pkg) {
      // A folder (an install prefix, say) is no package's file; only files count.
      try { if (statSync(file).isDirectory()) continue; } catch { /* gone: report it */ }
      unowned.push([file, why]);
      continue;
    }
    if (!known.has(pkg) && !missing.has(pkg)) missing.set(pkg, [file, why]);
  }
  return { used: used.size, missing, unowned, missingPrograms, notInstalled, closure: known.size };
}

function main() {
  const { values } = parseArgs({ options: {
    packages: { type: 'string' },
    builds: { type: 'string' },
  } });
  const packages = values.packages !== undefined
    ? values.packages.split(/\s+/).filter(Boolean)
    : setupPackages(readFileSync(join(ROOT, 'tools/setup.sh'), 'utf8'));
  // node and npm come with the machine where it has them; setup installs them only otherwise.
  for (const p of ['nodejs', 'npm']) if (!packages.includes(p)) packages.push(p);
  const builds = (values.builds ?? 'build/native,build/wasm,build/sanitize,build/fuzz,build/shell,build/av1')
    .split(',').map((b) => resolve(ROOT, b)).filter((b) => existsSync(b));
  const programs = [...new Set([...CALLED_PROGRAMS, ...scannedPrograms()])];
  const r = check({ packages, builds, programs });
  for (const [file, why] of r.unowned) console.log(`note: ${file} (${why}) belongs to no Debian package`);
  let failed = false;
  for (const [pkg, [file, why]] of r.missing) {
    console.log(`package-check: ${file} (${why}) comes from the package ${pkg}, which tools/setup.sh does not install: add ${pkg} to its PACKAGES`);
    failed = true;
  }
  for (const name of r.missingPrograms) {
    console.log(`package-check: the program ${name} is called but not installed: add its package to tools/setup.sh`);
    failed = true;
  }
  for (const p of r.notInstalled) {
    console.log(`package-check: ${p} is named in the list but not installed`);
    failed = true;
  }
  console.log(`package-check: ${r.used} files used by ${builds.length} builds and ${programs.length} programs; `
    + `${r.closure} packages in the list's closure; ${failed ? 'FAILED' : 'all covered'}`);
  process.exit(failed ? 1 : 0);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
