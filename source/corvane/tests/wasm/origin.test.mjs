// The origin fall-back rule and its wait through the page's module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadWasm, pageCore, codeOf } from './wasm-harness.mjs';

const [api, host, join] = [0, 1, 2];
const [unreachable, noName, http, close] = [0, 1, 2, 3];
const VERDICTS = ['fallback', 'refusal', 'wait', 'renew', 'stop', 'fix'];

test('qx_origin_verdict: each rule, and arguments out of range', () => {
  const x = loadWasm(pageCore('corvane.wasm')).exports;
  const before = x.qx_out_len();
  const rows = [
    [join, http, 500, 'fallback'], [join, http, 599, 'fallback'], [join, http, 499, 'refusal'],
    [join, http, 600, 'refusal'], [api, http, 429, 'wait'], [host, http, 400, 'fix'], [join, http, 401, 'refusal'],
    [join, http, 404, 'refusal'],
    [join, close, 1006, 'fallback'], [join, close, 1000, 'refusal'], [join, close, 1007, 'refusal'],
    [join, close, 4404, 'fallback'], [api, close, 4404, 'refusal'], [host, close, 4404, 'refusal'],
    [host, close, 4401, 'renew'], [join, close, 4401, 'refusal'], [api, close, 4403, 'refusal'],
    [host, close, 4403, 'refusal'], [join, close, 4403, 'refusal'], [api, close, 4408, 'stop'],
    [join, close, 4410, 'stop'], [host, close, 4413, 'fix'], [join, close, 4429, 'wait'],
    [api, unreachable, 12345, 'fallback'], [host, noName, 0, 'fallback'],
    [join, unreachable, 65536, 'malformed'], [3, unreachable, 0, 'malformed'], [3, close, 1006, 'malformed'],
    [join, 4, 0, 'malformed'],
    // A negative argument arrives as a large unsigned number.
    [-1, unreachable, 0, 'malformed'], [join, -1, 0, 'malformed'], [join, http, -1, 'malformed'],
  ];
  for (const [socket, kind, code, want] of rows) {
    const rc = x.qx_origin_verdict(socket, kind, code);
    assert.equal(rc < 0 ? codeOf(rc) : VERDICTS[rc], want, `${socket} ${kind} ${code}`);
  }
  assert.equal(x.qx_out_len(), before);
});

test('qx_origin_wait answers 3000 on every call', () => {
  const x = loadWasm(pageCore('corvane.wasm')).exports;
  for (let i = 0; i < 3; i++) assert.equal(x.qx_origin_wait(), 3000);
});
