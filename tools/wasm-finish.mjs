// Finishes a linked module: static construction becomes the start function,
// every export but memory and the module's own names goes, and the module
// must import nothing. Usage: node wasm-finish.mjs in.wasm out.wasm EXPORT_REGEX
import { readFileSync, writeFileSync } from 'node:fs';

const [input, output, pattern] = process.argv.slice(2);
const keep = new RegExp(pattern || '^qx_');
const bytes = readFileSync(input);

function readU32(buf, pos) {
  let result = 0, shift = 0, b;
  do {
    b = buf[pos++];
    result |= (b & 0x7f) << shift;
    shift += 7;
  } while (b & 0x80);
  return [result >>> 0, pos];
}
function writeU32(n) {
  const out = [];
  do {
    let b = n & 0x7f;
    n >>>= 7;
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return out;
}
function readName(buf, pos) {
  const [len, p] = readU32(buf, pos);
  return [buf.subarray(p, p + len).toString('utf8'), p + len];
}

const sections = [];
let pos = 8;
while (pos < bytes.length) {
  const id = bytes[pos];
  const [size, p] = readU32(bytes, pos + 1);
  sections.push({ id, body: bytes.subarray(p, p + size) });
  pos = p + size;
}

const fail = (msg) => { console.error(`wasm-finish: ${msg}`); process.exit(1); };

const imports = sections.find((s) => s.id === 2);
if (imports) {
  const [count] = readU32(imports.body, 0);
  if (count > 0) {
    const names = [];
    let q = readU32(imports.body, 0)[1];
    for (let i = 0; i < count; i++) {
      let mod, name;
      [mod, q] = readName(imports.body, q);
      [name, q] = readName(imports.body, q);
      names.push(`${mod}.${name}`);
      const kind = imports.body[q++];
      if (kind === 0) q = readU32(imports.body, q)[1];
      else fail(`unexpected import kind ${kind}`);
    }
    fail(`the module imports ${names.join(', ')}`);
  }
}

const exportSection = sections.find((s) => s.id === 7);
if (!exportSection) fail('no export section');
let [count, q] = readU32(exportSection.body, 0);
const kept = [];
let ctors = -1;
for (let i = 0; i < count; i++) {
  const start = q;
  let name;
  [name, q] = readName(exportSection.body, q);
  const kind = exportSection.body[q++];
  let index;
  [index, q] = readU32(exportSection.body, q);
  if (name === '__wasm_call_ctors') ctors = index;
  else if ((kind === 2 && name === 'memory') || (kind === 0 && keep.test(name))) kept.push(exportSection.body.subarray(start, q));
}
if (ctors < 0) fail('no __wasm_call_ctors export');
exportSection.body = Buffer.concat([Buffer.from(writeU32(kept.length)), ...kept]);

// The start section sits right after the export section.
const at = sections.indexOf(exportSection) + 1;
sections.splice(at, 0, { id: 8, body: Buffer.from(writeU32(ctors)) });

const parts = [bytes.subarray(0, 8)];
for (const s of sections) parts.push(Buffer.from([s.id, ...writeU32(s.body.length)]), s.body);
writeFileSync(output, Buffer.concat(parts));
