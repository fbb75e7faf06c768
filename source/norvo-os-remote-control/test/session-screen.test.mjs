// The session screen's own rules, as tables: the status words, the statistics
// lines, what follows an end, the record a new pairing is stored as.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { stateWords, openingWords, nextQuality, statsText, afterEnd, pairedRecord } from '../app/session-screen.js';
import { RECONNECT_DELAYS_MS } from '../session/failures.js';

test('status words of the dial and of the opening', () => {
  const cases = [
    ['starting', 'Starting Norvo OS on your computer…'],
    ['approved', 'Connecting…'],
    ['connecting', 'Connecting…'],
    ['handshake', 'Securing the connection…'],
    ['queued', null], // any other waiting word of the service leaves the line
    ['', null],
    ['toString', null],
  ];
  for (const [state, words] of cases) assert.equal(stateWords(state), words, state);
  assert.equal(openingWords('https://x/#123456789', null), 'Checking the code…');
  assert.equal(openingWords(null, { hostName: 'Studio' }), 'Connecting to Studio…');
});

test('Quality steps auto, high, medium, low and back', () => {
  const seen = [];
  let tier = 'auto';
  for (let i = 0; i < 4; i++) seen.push((tier = nextQuality(tier)));
  assert.deepEqual(seen, ['high', 'medium', 'low', 'auto']);
});

test('the statistics lines', () => {
  const base = {
    report: { shown: 59, decodeMs: 3.26, presentMs: 0.44, hw: true },
    kbps: 4213,
    dropped: 2,
    path: 'direct',
    listening: true,
    level: -23.6,
    presenter: 'gl',
    refreshHz: 120,
    late: 1,
    playoutMs: 41.25,
    frameGen: null,
    made: 0,
  };
  assert.equal(
    statsText(base),
    ['59 fps  4213 kbit/s', 'decode 3.3 ms  dropped 2', 'direct', 'sound -24 dB', 'present 0.4 ms  late 1  gl  120 Hz  playout 41.3 ms  hardware'].join('\n'),
  );
  const lines = (over) => statsText({ ...base, ...over }).split('\n');
  assert.equal(lines({ path: '' })[2], '?');
  assert.equal(lines({ listening: false })[3], 'sound off');
  assert.equal(lines({ level: -Infinity })[3], 'sound silent');
  assert.match(lines({ report: { ...base.report, hw: false } })[4], / {2}software$/);
  assert.equal(lines({ frameGen: { mode: 'auto', failed: 3 }, made: 57 })[5], 'frame gen auto  57 made/s  3 failed');
  assert.equal(lines({}).length, 5);
});

test('what follows an end', () => {
  const card = (connectAgain) => ({ t: 'card', connectAgain });
  const wait = (attempt) => ({ t: 'wait', attempt, delayMs: RECONNECT_DELAYS_MS[attempt - 1] });
  const cases = [
    // code, known, attempt, openMs, what follows
    ['scope', true, 0, 5000, { t: 'again' }],
    ['scope', true, 0, null, card(true)], // the dial itself failed: no new session at once
    ['scope', false, 0, 5000, card(false)],
    ['lost', true, 0, 10_000, wait(1)],
    ['lost', true, 2, 10_000, wait(3)],
    ['lost', true, 3, 40_000, wait(1)], // open 30 s or more: a new run of losses
    ['peer_failed', true, 1, null, wait(2)],
    ['host_offline', true, 4, null, card(true)], // the fourth automatic dial failed
    ['lost', true, 0, null, card(true)], // a first Connect that fails is told at once
    ['lost', false, 0, 10_000, card(false)], // a pairing never stored
    ['user', true, 0, 10_000, card(true)],
    ['off', true, 0, 10_000, card(true)],
    ['revoked', true, 0, 10_000, card(false)],
    ['unknown_device', true, 0, null, card(false)],
    ['code_taken', false, 0, 500, card(false)],
  ];
  for (const [code, known, attempt, openMs, expected] of cases) {
    assert.deepEqual(afterEnd({ code, known, attempt, openMs }), expected, `${code} ${known} ${attempt} ${openMs}`);
  }
});

test('a new pairing is stored from the dial’s blob and host info, the welcome filling gaps', () => {
  const blob = Uint8Array.of(1, 2, 3);
  const info = { roomId: 'r'.repeat(22), name: 'Studio', fingerprint: 'ABCD', scope: 'view' };
  const record = pairedRecord({ stored: { host: blob, info }, welcome: { hostName: 'Other', scope: 'control', fingerprint: 'EF' }, origin: 'https://rv.example', path: 'relay', now: 7 });
  assert.deepEqual(record, { roomId: info.roomId, host: blob, hostName: 'Studio', fingerprint: 'ABCD', scope: 'view', origin: 'https://rv.example', pairedAt: 7, lastSeen: 7, lastPath: 'relay' });
  const sparse = pairedRecord({ stored: { host: blob, info: { roomId: info.roomId } }, welcome: { hostName: 'Other', scope: 'control', fingerprint: 'EF' }, origin: 'https://rv.example', path: '', now: 9 });
  assert.equal(sparse.hostName, 'Other');
  assert.equal(sparse.fingerprint, 'EF');
  assert.equal(sparse.scope, 'control');
  assert.equal(sparse.lastPath, '');
});
