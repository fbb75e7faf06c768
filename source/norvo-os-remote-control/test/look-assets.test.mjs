// The look/ assets: what each file is, and that the committed ones are exactly
// what tools/look-assets.py makes from the installed tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const LOOK = fileURLToPath(new URL('../look/', import.meta.url));
const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
const SCRIPT = path.join(ROOT, 'tools', 'look-assets.py');
const PYTHON = '/usr/bin/python3';
const OUTPUTS = ['mark.svg', 'icon_256x256.png', 'geist.ttf', 'marks.woff2', 'geist-LICENSE.txt'];

const read = (name) => readFile(path.join(LOOK, name));

// The table directory of a TrueType file: tag to [offset, length].
function tables(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const count = view.getUint16(4);
  const out = new Map();
  for (let i = 0; i < count; i++) {
    const at = 12 + i * 16;
    out.set(bytes.subarray(at, at + 4).toString('latin1'), [view.getUint32(at + 8), view.getUint32(at + 12)]);
  }
  return out;
}

test('the text face is a variable TrueType file with weights 100 to 900', async () => {
  const ttf = await read('geist.ttf');
  assert.equal(ttf.readUInt32BE(0), 0x00010000, 'a TrueType outline font');
  const t = tables(ttf);
  for (const tag of ['glyf', 'gvar', 'fvar', 'cmap', 'name', 'GSUB', 'GPOS']) assert.ok(t.has(tag), tag);
  const [at] = t.get('fvar');
  const axesAt = at + ttf.readUInt16BE(at + 4);
  assert.equal(ttf.readUInt16BE(at + 8), 1, 'one axis');
  assert.equal(ttf.subarray(axesAt, axesAt + 4).toString('latin1'), 'wght');
  assert.equal(ttf.readInt32BE(axesAt + 4) / 65536, 100);
  assert.equal(ttf.readInt32BE(axesAt + 12) / 65536, 900);
  const licence = (await read('geist-LICENSE.txt')).toString('utf8');
  assert.match(licence, /SIL Open Font License, Version 1\.1/);
});

test('the mark, the icon and the symbol face', async () => {
  const svg = (await read('mark.svg')).toString('utf8');
  assert.match(svg, /viewBox="0 0 32 32" width="512" height="512"/);
  assert.match(svg, /fill="#123039"[^]*fill="#C3E2DC"/, 'the pale square over the dark one');
  const png = await read('icon_256x256.png');
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [256, 256, 8, 6], '256 x 256 RGBA');
  const woff2 = await read('marks.woff2');
  assert.equal(woff2.subarray(0, 4).toString('latin1'), 'wOF2');
  assert.ok(woff2.length < 1024, `${woff2.length} bytes`);
});

const hasTools = () =>
  existsSync(PYTHON) &&
  existsSync(path.join(ROOT, 'node_modules', 'geist')) &&
  promisify(execFile)(PYTHON, ['-c', 'import fontTools, brotli']).then(() => true, () => false);

test('the committed assets are what the script makes', async (t) => {
  if (!(await hasTools())) {
    t.skip('python3-fonttools, python3-brotli or the geist package is missing');
    return;
  }
  const out = await mkdtemp(path.join(os.tmpdir(), 'norvo-look-'));
  t.after(() => rm(out, { recursive: true, force: true }));
  await promisify(execFile)(PYTHON, [SCRIPT, out]);
  for (const name of OUTPUTS) {
    const made = await readFile(path.join(out, name));
    assert.ok(made.equals(await read(name)), `${name} differs from what the script makes`);
  }
});
