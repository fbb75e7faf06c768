import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { loadWasm, pageCore, wasmBuild, call, out, text, toHex, codeOf } from './wasm-harness.mjs';

const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
function base32(bytes) {
  let s = '', acc = 0, bits = 0;
  for (const b of bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) { bits -= 5; s += B32[(acc >> bits) & 31]; }
    acc &= (1 << bits) - 1;
  }
  if (bits) s += B32[(acc << (5 - bits)) & 31];
  return s;
}

const room = Uint8Array.from({ length: 16 }, (_, i) => 0x10 + i);
const key = Uint8Array.from({ length: 32 }, (_, i) => (i * 37 + 5) & 0xff);
const secret = Uint8Array.from({ length: 32 }, (_, i) => 0xc0 ^ i);

// The 86 fixed bytes, then whatever follows.
function codeBytes(mode, expiry, ...tail) {
  const b = [2, mode, ...room, ...key, ...secret, expiry & 0xff, (expiry >>> 8) & 0xff, (expiry >>> 16) & 0xff, expiry >>> 24];
  return Uint8Array.from([...b, ...tail]);
}
const withOrigin = (mode, expiry, origin) => { const o = text(origin); return codeBytes(mode, expiry, o.length, ...o); };
const code = (b) => base32(b);

const fingerprint = (k) => {
  const h = createHash('sha384').update(k).digest('hex').toUpperCase().slice(0, 16);
  return h.match(/..../g).join(' ');
};
const info = (expiry, viewOnly, rendezvous) =>
  JSON.stringify({ roomId: toHex(room), hostKey: toHex(key), fingerprint: fingerprint(key), expiry, viewOnly, rendezvous });

function linkInfo(x, input) {
  const bytes = typeof input === 'string' ? text(input) : input;
  return call(x, 'qx_link_info', bytes);
}

test('the core module still imports nothing and exports qx_link_info', () => {
  const { module } = loadWasm(pageCore('corvane.wasm'));
  assert.deepEqual(WebAssembly.Module.imports(module), []);
  assert.ok(WebAssembly.Module.exports(module).some((e) => e.name === 'qx_link_info'));
  assert.ok(!WebAssembly.Module.exports(module).some((e) => e.name.startsWith('qh_')));
});

test('qx_link_info: accepted links and their link info', () => {
  const { exports: x } = loadWasm(pageCore('corvane.wasm'));
  const c0 = code(codeBytes(0, 1700000000));
  const rows = [
    ['bare code', c0, info(1700000000, false, null)],
    ['https fragment', `https://pair.example/p#${c0}`, info(1700000000, false, null)],
    ['two #, the second decides', `https://a.example/#x#${c0}`, info(1700000000, false, null)],
    ['lower case', c0.toLowerCase(), info(1700000000, false, null)],
    ['white space and U+00A0 around', ` \n\u00a0${c0}\u00a0\t\r\n`, info(1700000000, false, null)],
    ['mode 1', code(codeBytes(1, 5)), info(5, true, null)],
    ['mode 2, 64-byte origin', code(withOrigin(2, 5, 'o'.repeat(64))), info(5, false, 'o'.repeat(64))],
    ['mode 3', code(withOrigin(3, 5, 'https://rv.example')), info(5, true, 'https://rv.example')],
    ['expiry 01 00 00 00', code(codeBytes(0, 1)), info(1, false, null)],
    ['expiry 00 00 00 80', code(codeBytes(0, 0x80000000)), info(2147483648, false, null)],
    ['escapes', code(withOrigin(2, 1, 'q"b\\n\n\u0001/\u007fé')), info(1, false, 'q"b\\n\n\u0001/\u007fé')],
  ];
  for (const [name, link, want] of rows) {
    assert.equal(linkInfo(x, link), 0, name);
    const got = new TextDecoder().decode(out(x));
    // JSON.stringify writes a line feed as \n where the core writes \u000a.
    if (/[\u0000-\u001f]/.test(JSON.parse(want).rendezvous ?? '')) assert.deepEqual(JSON.parse(got), JSON.parse(want), name);
    else assert.equal(got, want, name);
    assert.ok(!got.includes(toHex(secret)), name);
  }
  // The escapes in their exact written form.
  linkInfo(x, code(withOrigin(2, 1, 'a"b\\c\nd')));
  assert.ok(new TextDecoder().decode(out(x)).endsWith('"rendezvous":"a\\"b\\\\c\\u000ad"}'));
});

test('qx_link_info: refused links, each with its code, leave the output as it was', () => {
  const { exports: x } = loadWasm(pageCore('corvane.wasm'));
  const c0 = code(codeBytes(0, 9));
  const b85 = codeBytes(0, 9).slice(0, 85);
  const v3 = codeBytes(0, 9);
  v3[0] = 3;
  const rows = [
    ['empty', '', 'malformed'],
    ['not UTF-8', Uint8Array.from([0xff, 0x23, ...text(c0)]), 'malformed'],
    ['padding', `${c0}======`, 'malformed'],
    ['space after #', `https://a.example/# ${c0}`, 'malformed'],
    ['digit 1', `${c0.slice(0, 5)}1${c0.slice(6)}`, 'malformed'],
    ['non-ASCII letter', `${c0.slice(0, 5)}é${c0.slice(6)}`, 'malformed'],
    ['5 bits left', 'A', 'malformed'],
    ['non-zero leftover bits', 'AJ', 'malformed'],
    ['single byte 1', code([1]), 'version'],
    ['single byte 2', code([2]), 'malformed'],
    ['86 bytes starting with 3', code(v3), 'version'],
    ['mode 4', code(codeBytes(4, 9)), 'malformed'],
    ['85 bytes', code(b85), 'malformed'],
    ['mode 2 without a length', code(codeBytes(2, 9)), 'malformed'],
    ['origin length 65', code(codeBytes(2, 9, 65)), 'too_large'],
    ['origin length 0', code(codeBytes(2, 9, 0)), 'malformed'],
    ['origin past the end', code(codeBytes(2, 9, 4, 0x61)), 'malformed'],
    ['origin not UTF-8', code(codeBytes(2, 9, 1, 0xc3)), 'malformed'],
    ['byte after the expiry', code(codeBytes(0, 9, 0)), 'malformed'],
    ['byte after the origin', code(codeBytes(3, 9, 1, 0x61, 0x61)), 'malformed'],
  ];
  assert.equal(linkInfo(x, c0), 0);
  const before = out(x);
  for (const [name, link, want] of rows) {
    assert.equal(codeOf(linkInfo(x, link)), want, name);
    assert.deepEqual(out(x), before, name);
  }
});

test('a host key of 32 zero bytes has the fingerprint A38F FF4B A26C 15E4', () => {
  const { exports: x } = loadWasm(pageCore('corvane.wasm'));
  const b = codeBytes(0, 0);
  b.fill(0, 18, 50);
  assert.equal(linkInfo(x, code(b)), 0);
  assert.equal(JSON.parse(new TextDecoder().decode(out(x))).fingerprint, 'A38F FF4B A26C 15E4');
});

test('codes written by the test peer read back through the core', () => {
  const { exports: h } = loadWasm(wasmBuild('corvane_host.wasm'));
  const { exports: x } = loadWasm(pageCore('corvane.wasm'));
  const fields = Uint8Array.from([...room, ...key, ...secret]);
  assert.equal(call(h, 'qh_pairing_code', fields, 3, 0xdeadbeef, text('wss://rv.example')), 0);
  const made = new TextDecoder().decode(out(h));
  assert.equal(made, code(withOrigin(3, 0xdeadbeef, 'wss://rv.example')));
  assert.equal(linkInfo(x, `https://page.example/#${made}`), 0);
  assert.equal(new TextDecoder().decode(out(x)), info(0xdeadbeef, true, 'wss://rv.example'));
  assert.equal(codeOf(call(h, 'qh_pairing_code', fields.slice(1), 0, 0, text(''))), 'malformed');
});
