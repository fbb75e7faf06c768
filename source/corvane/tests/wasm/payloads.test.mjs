// The stream payload exports through the built page module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWasm, pageCore, call, out, text, hex, toHex, codeOf } from './wasm-harness.mjs';

const core = () => loadWasm(pageCore('corvane.wasm')).exports;

test('the module still imports nothing and exports the payload calls', () => {
  const { module } = loadWasm(pageCore('corvane.wasm'));
  assert.deepEqual(WebAssembly.Module.imports(module), []);
  const names = new Set(WebAssembly.Module.exports(module).map((e) => e.name));
  for (const n of ['qx_move', 'qx_in_new', 'qx_in_move', 'qx_in_button', 'qx_in_wheel', 'qx_in_key', 'qx_in_text',
    'qx_in_finish', 'qx_keysym', 'qx_avc', 'qx_avc_convert', 'qx_audio_packet', 'qx_audio_payload', 'qx_file_chunk']) {
    assert.ok(names.has(n), n);
  }
});

test('pointer moves clamp each coordinate', () => {
  const x = core();
  for (const [px, py, want] of [[-5, 300, 'ffff012c'], [70000, 65535, 'ffffffff'], [1, 2, '00010002']]) {
    assert.equal(x.qx_move(px, py), 0);
    assert.equal(toHex(out(x)), want, `${px},${py}`);
  }
});

test('an input batch is built, finished once and consumed', () => {
  const x = core();
  const b = x.qx_in_new();
  assert.ok(b > 0);
  assert.equal(x.qx_in_move(b, 1, 2), 1);
  assert.equal(x.qx_in_button(b, 255, 7, -1, 0), 2);
  assert.equal(x.qx_in_wheel(b, 40000, -40000), 3);
  assert.equal(call(x, 'qx_in_key', b, 0x61, 1, text('KeyA')), 4);
  assert.equal(call(x, 'qx_in_text', b, text('hé')), 5);
  assert.equal(x.qx_in_finish(b), 0);
  assert.equal(toHex(out(x)), '0005' + '0100010002' + '02ff01ffff0000' + '037fff8000' +
    '040000006101044b657941' + '05000368c3a9');
  assert.equal(codeOf(x.qx_in_finish(b)), 'order');
  x.qx_drop(b);
});

test('input refusals', () => {
  const x = core();
  const b = x.qx_in_new();
  assert.equal(codeOf(x.qx_in_button(b, 256, 1, 0, 0)), 'malformed');
  assert.equal(codeOf(x.qx_in_button(b, -1, 1, 0, 0)), 'malformed');
  assert.equal(codeOf(call(x, 'qx_in_text', b, hex('c3'))), 'malformed');
  assert.equal(codeOf(call(x, 'qx_in_key', 999, 1, 1, hex('ff'))), 'malformed', 'arguments before the handle');
  assert.equal(codeOf(x.qx_in_move(999, 1, 1)), 'order');
  const conv = x.qx_avc();
  assert.equal(codeOf(x.qx_in_move(conv, 1, 1)), 'order');
  assert.equal(codeOf(x.qx_in_finish(conv)), 'order');
  // The converter was put back, not consumed.
  assert.equal(call(x, 'qx_avc_convert', conv, hex('0000016588')), 1);
  x.qx_drop(conv);
  for (let i = 1; i <= 256; i++) assert.equal(x.qx_in_move(b, i, i), i);
  assert.equal(codeOf(x.qx_in_move(b, 1, 1)), 'too_large');
  assert.equal(x.qx_in_finish(b), 0);
  assert.equal(out(x).length, 2 + 256 * 5);

  // Limits that only the finish applies; a failed finish leaves the output.
  x.qx_move(9, 9);
  for (const add of [
    (h) => call(x, 'qx_in_key', h, 1, 1, text('c'.repeat(33))),
    (h) => call(x, 'qx_in_text', h, new Uint8Array(0)),
    (h) => call(x, 'qx_in_text', h, text('t'.repeat(4097))),
  ]) {
    const h = x.qx_in_new();
    assert.equal(add(h), 1);
    assert.equal(codeOf(x.qx_in_finish(h)), 'too_large');
    assert.equal(toHex(out(x)), '00090009');
    assert.equal(codeOf(x.qx_in_finish(h)), 'order');
  }
  const e = x.qx_in_new();
  assert.equal(codeOf(x.qx_in_finish(e)), 'too_large', 'an empty batch');
});

test('key names and characters as keysyms', () => {
  const x = core();
  const cases = [['Enter', 0xff0d], ['enter', -1], ['', -1], ['Meta', 0xffeb], ['OS', 0xffeb],
    ['AltGraph', 0xfe03], ['F13', -1], ['a', 0x61], ['é', 0xe9], ['€', 0x010020ac], ['\n', -1], ['\u0085', -1],
    ['😀', 0x0101f600]];
  x.qx_move(3, 4);
  for (const [name, want] of cases) assert.equal(call(x, 'qx_keysym', text(name)), want, JSON.stringify(name));
  assert.equal(call(x, 'qx_keysym', hex('c3')), -1, 'not UTF-8');
  assert.equal(toHex(out(x)), '00030004', 'the output is untouched');
});

test('H.264 units convert to AVC with the configuration when it changes', () => {
  const x = core();
  const c = x.qx_avc();
  const sps = '6742e01fda0140';
  const pps = '68ce3880';
  const idr = '658884ff';
  const au = hex('00000001' + sps + '00000001' + pps + '00000001' + idr + '0000');
  assert.equal(call(x, 'qx_avc_convert', c, au), 3);
  const codec = toHex(text('avc1.42E01F'));
  assert.equal(toHex(out(x)), '0b' + codec + '0016' + '0142e01fffe1' + '0007' + sps + '01' + '0004' + pps +
    '00000004' + idr);
  assert.equal(call(x, 'qx_avc_convert', c, au), 1);
  assert.equal(toHex(out(x)), '00000004' + idr);
  assert.equal(call(x, 'qx_avc_convert', c, hex('00000001' + '0910' + '00000001' + '68ee3c80' + '00000001419a')), 2);
  assert.equal(toHex(out(x)).startsWith('0b' + codec), true);
  assert.equal(toHex(out(x)).endsWith('00000002419a'), true);
  const before = toHex(out(x));
  assert.equal(codeOf(call(x, 'qx_avc_convert', c, hex('4142434445'))), 'malformed');
  assert.equal(codeOf(call(x, 'qx_avc_convert', c, hex('00000001' + sps + '00000001' + pps))), 'malformed');
  assert.equal(codeOf(call(x, 'qx_avc_convert', c, hex('000000016742e0' + '00000001' + idr))), 'malformed');
  assert.equal(codeOf(call(x, 'qx_avc_convert', 0, au)), 'order');
  assert.equal(toHex(out(x)), before);
  x.qx_drop(c);
  assert.equal(codeOf(call(x, 'qx_avc_convert', c, au)), 'order');
});

// Positions and offsets arrive as doubles; the same rule holds for both.
const WHOLE = [
  [0, '0000000000000000'], [-0, '0000000000000000'], [960, '00000000000003c0'],
  [2 ** 53 - 1, '001fffffffffffff'],
  [2.5, null], [0.5, null], [-1, null], [NaN, null], [Infinity, null], [-Infinity, null], [2 ** 53, null],
  [2 ** 64, null], [Number.MIN_VALUE, null],
];

test('audio payloads: layout, limits and the round trip', () => {
  const x = core();
  assert.equal(call(x, 'qx_audio_payload', 1, 960, hex('aabbcc')), 0);
  assert.equal(toHex(out(x)), '0001' + '00000000000003c0' + 'aabbcc');
  const payload = out(x);
  assert.equal(call(x, 'qx_audio_packet', payload), 1);
  assert.equal(toHex(out(x)), '00000000000003c0' + 'aabbcc');

  x.qx_move(5, 5);
  for (const [pos, want] of WHOLE) {
    const rc = call(x, 'qx_audio_payload', 65535, pos, hex('01'));
    if (want === null) {
      assert.equal(codeOf(rc), 'malformed', String(pos));
      assert.equal(toHex(out(x)), '00050005', String(pos));
    } else {
      assert.equal(rc, 0, String(pos));
      assert.equal(toHex(out(x)), 'ffff' + want + '01', String(pos));
      assert.equal(call(x, 'qx_audio_packet', out(x)), 65535);
      assert.equal(toHex(out(x)), want + '01');
      x.qx_move(5, 5);
    }
  }
  assert.equal(codeOf(call(x, 'qx_audio_payload', 65536, 0, hex('01'))), 'malformed');
  assert.equal(codeOf(call(x, 'qx_audio_payload', -1, 0, hex('01'))), 'malformed');
  assert.equal(codeOf(call(x, 'qx_audio_payload', 1, 0, new Uint8Array(0))), 'malformed');
  assert.equal(call(x, 'qx_audio_payload', 1, 0, new Uint8Array(1275)), 0);
  assert.equal(codeOf(call(x, 'qx_audio_payload', 1, 0, new Uint8Array(1276))), 'too_large');
  assert.equal(codeOf(call(x, 'qx_audio_payload', 1, 0.5, new Uint8Array(1276))), 'malformed');

  assert.equal(codeOf(call(x, 'qx_audio_packet', new Uint8Array(10))), 'malformed');
  assert.equal(call(x, 'qx_audio_packet', new Uint8Array(11)), 0);
  assert.equal(out(x).length, 9);
  assert.equal(call(x, 'qx_audio_packet', new Uint8Array(1285)), 0);
  assert.equal(codeOf(call(x, 'qx_audio_packet', new Uint8Array(1286))), 'too_large');
});

test('file chunks: layout, offsets at their limits and the chunk size', () => {
  const x = core();
  assert.equal(call(x, 'qx_file_chunk', -1, 0, new Uint8Array(0)), 0);
  assert.equal(toHex(out(x)), 'ffffffff' + '0000000000000000');
  x.qx_move(6, 6);
  for (const [off, want] of WHOLE) {
    const rc = call(x, 'qx_file_chunk', 7, off, hex('ee'));
    if (want === null) {
      assert.equal(codeOf(rc), 'malformed', String(off));
      assert.equal(toHex(out(x)), '00060006', String(off));
    } else {
      assert.equal(rc, 0, String(off));
      assert.equal(toHex(out(x)), '00000007' + want + 'ee', String(off));
      x.qx_move(6, 6);
    }
  }
  const big = new Uint8Array(16347).map((_, i) => i);
  assert.equal(call(x, 'qx_file_chunk', 1, 2 ** 53 - 1, big), 0);
  const o = out(x);
  assert.equal(o.length, 16359);
  assert.deepEqual(o.subarray(12), big);
  assert.equal(codeOf(call(x, 'qx_file_chunk', 1, 0, new Uint8Array(16348))), 'too_large');
  assert.equal(codeOf(call(x, 'qx_file_chunk', 1, NaN, new Uint8Array(16348))), 'malformed');
});
