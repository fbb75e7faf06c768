// The setup's package list against what the builds use: the dependency closure on a
// small status fixture, and the real check refusing a list with one package taken out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { closure, parseStatus, setupPackages } from './package-check.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..');

const STATUS = `Package: libc6
Status: install ok installed
Priority: required

Package: app-dev
Status: install ok installed
Priority: optional
Depends: libapp1 (>= 1.0), zlib1g-dev | libz-dev, virtual-thing:any

Package: libapp1
Status: install ok installed
Priority: optional
Pre-Depends: libc6

Package: libz-real-dev
Status: install ok installed
Priority: optional
Provides: libz-dev (= 1)

Package: thing-impl
Status: install ok installed
Priority: optional
Provides: virtual-thing

Package: libnice-dev
Status: install ok installed
Priority: optional
Depends: libnice10

Package: libnice10
Status: install ok installed
Priority: optional

Package: old-removed
Status: deinstall ok config-files
Priority: optional
`;

test('the closure follows Depends, Pre-Depends, alternatives and virtual packages', () => {
  const packages = parseStatus(STATUS);
  assert.equal(packages.has('old-removed'), false, 'a removed package is not installed');
  const got = closure(['app-dev'], packages);
  for (const p of ['app-dev', 'libapp1', 'libc6', 'libz-real-dev', 'thing-impl']) assert.ok(got.has(p), p);
  assert.equal(got.has('libnice-dev'), false, 'a package nothing named pulls in stays outside');
  assert.equal(got.has('libnice10'), false);
});

test('the setup list is read from its PACKAGES array and its conditional additions', () => {
  const text = 'PACKAGES=(cmake ninja-build\n  libnice-dev)\ncommand -v node || PACKAGES+=(nodejs npm)\n';
  assert.deepEqual(setupPackages(text), ['cmake', 'ninja-build', 'libnice-dev', 'nodejs', 'npm']);
  assert.throws(() => setupPackages('apt-get install cmake'), /no PACKAGES/);
});

const built = existsSync(join(ROOT, 'build/shell/CMakeCache.txt'));

function runCheck(packages) {
  try {
    return { code: 0, out: execFileSync(process.execPath, [join(ROOT, 'tools/package-check.mjs'), '--packages', packages.join(' ')], { encoding: 'utf8' }) };
  } catch (e) {
    return { code: e.status, out: String(e.stdout) };
  }
}

test('the real check passes the setup list and refuses it without one package the build needs', { skip: !built && 'the desktop program is not configured' }, () => {
  const list = setupPackages(readFileSync(join(ROOT, 'tools/setup.sh'), 'utf8'));
  const whole = runCheck(list);
  assert.equal(whole.code, 0, whole.out);
  assert.match(whole.out, /all covered/);

  const short = runCheck(list.filter((p) => p !== 'libnice-dev'));
  assert.equal(short.code, 1, short.out);
  assert.match(short.out, /comes from the package libnice-dev, which tools\/setup.sh does not install: add libnice-dev/);

  // A program the tests call, taken out with its package, is named too.
  const noSox = runCheck(list.filter((p) => p !== 'sox'));
  assert.equal(noSox.code, 1, noSox.out);
  assert.match(noSox.out, /\/usr\/bin\/sox \(the program sox\) comes from the package sox/);
});
