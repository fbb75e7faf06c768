// The screens' pure words: the pairing link in a text, the "last used" wording,
// a computer's faint line and the fingerprint's form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { linkFrom, lastUsed, fingerprintForm } from '../app/ui.js';
import { usedLine } from '../app/screens.js';

test('linkFrom', () => {
  const rows = [
    ['https, fragment of 9 with its #', 'https://rv.example/#12345678', 'https://rv.example/#12345678'],
    ['https, fragment of 8 with its #', 'https://rv.example/#1234567', null],
    ['http is a pairing link too', 'http://127.0.0.1:8080/p?x=1#abcdefghij', 'http://127.0.0.1:8080/p?x=1#abcdefghij'],
    ['ftp with a long fragment', 'ftp://rv.example/#abcdefghijklmnop', null],
    ['white space around a pasted link', '  \n https://rv.example/#abcdefghijk \t', 'https://rv.example/#abcdefghijk'],
    ['the serialisation, not the text', 'HTTPS://RV.Example/#abcdefghijk', 'https://rv.example/#abcdefghijk'],
    ['no fragment', 'https://rv.example/abcdefghijklmnop', null],
    ['a relative address', '/#abcdefghijk', null],
    ['no URL at all', 'hello there, this is text', null],
    ['empty', '', null],
    ['nothing', undefined, null],
    ['a javascript: link', 'javascript:alert(1)//#abcdefghijk', null],
    ['a custom scheme is left to the shell', 'norvo-remote://pair/#abcdefghijk', null],
  ];
  for (const [name, text, want] of rows) assert.equal(linkFrom(text), want, name);
});

test('the "last used" wording', () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const min = 60_000;
  const hour = 60 * min;
  const date = (t) => `date ${t}`;
  const rows = [
    ['no time', 0, 'never'],
    ['not a number', NaN, 'never'],
    ['a moment ago', now - 20_000, 'just now'],
    ['29 s: rounds to none', now - 29_000, 'just now'],
    ['31 s: rounds to one', now - 31_000, '1 min ago'],
    ['a time ahead of this clock', now + 5 * min, 'just now'],
    ['59.4 minutes', now - 59.4 * min, '59 min ago'],
    ['59.6 minutes: 60 minutes, then 1 hour', now - 59.6 * min, '1 h ago'],
    ['47.4 hours', now - 47.4 * hour, '47 h ago'],
    ['47.6 hours: the date', now - 47.6 * hour, `date ${now - 47.6 * hour}`],
    ['a year ago', now - 365 * 24 * hour, `date ${now - 365 * 24 * hour}`],
  ];
  for (const [name, time, want] of rows) assert.equal(lastUsed(time, now, date), want, name);
  // the date in the device's own format by default
  const t = now - 10 * 24 * hour;
  assert.equal(lastUsed(t, now), new Date(t).toLocaleDateString());
});

test("a computer's faint line", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const base = { lastSeen: 0, pairedAt: 0, lastPath: '', scope: 'control' };
  const rows = [
    ['both times 0', base, 'Last used never'],
    ['lastSeen 0 reads pairedAt', { ...base, pairedAt: now - 5 * 60_000 }, 'Last used 5 min ago'],
    ['lastSeen wins', { ...base, pairedAt: now - 50 * 60_000, lastSeen: now - 2 * 60_000 }, 'Last used 2 min ago'],
    ['relayed', { ...base, lastSeen: now, lastPath: 'relay' }, 'Last used just now · relayed'],
    ['direct', { ...base, lastSeen: now, lastPath: 'direct' }, 'Last used just now · direct'],
    ['any other path word reads direct', { ...base, lastSeen: now, lastPath: 'p2p' }, 'Last used just now · direct'],
    ['view only', { ...base, lastSeen: now, lastPath: 'relay', scope: 'view' }, 'Last used just now · relayed · view only'],
  ];
  for (const [name, host, want] of rows) assert.equal(usedLine(host, now), want, name);
});

test("the fingerprint's form", () => {
  assert.equal(fingerprintForm('ab12 cd34 ef56 0a9b'), 'AB12 CD34 EF56 0A9B');
  assert.equal(fingerprintForm(''), '');
  assert.equal(fingerprintForm(undefined), '');
  assert.equal(fingerprintForm(null), '');
});

test("scanning through the app's own scanner, and where nothing can scan", async () => {
  const { scanCode, scanPossible } = await import('../app/screens.js');
  const { BRIDGE_GLOBAL } = await import('../carrier-native.js');
  const calls = [];
  const app = (ua, answer) => ({
    navigator: { userAgent: ua, maxTouchPoints: 5 },
    [BRIDGE_GLOBAL]: { invoke: async (command, args) => (calls.push([command, args]), answer) },
  });
  const android = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36';
  const iphone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148';
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0';
  assert.equal(await scanCode(app(android, { content: 'https://rv.example/#abcdefghijk', format: 'QR_CODE' })), 'https://rv.example/#abcdefghijk');
  assert.deepEqual(calls, [['plugin:barcode-scanner|scan', { formats: ['QR_CODE'], windowed: false }]]);
  assert.equal(await scanCode(app(iphone, {})), null, 'no content member');
  assert.equal(await scanCode(app(iphone, null)), null);
  assert.equal(scanPossible(app(iphone, null)), true);
  // the Windows app has no scanner of its own, and no detector here
  assert.equal(scanPossible(app(windows, null)), false);
  assert.equal(await scanCode(app(windows, { content: 'x' })), null);
  assert.equal(scanPossible({ navigator: { userAgent: windows }, BarcodeDetector: class {} }), true);
  assert.equal(calls.length, 3);
});
