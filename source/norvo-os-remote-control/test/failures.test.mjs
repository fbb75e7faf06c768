import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  faultCode,
  RECONNECTABLE,
  RECONNECT_DELAYS_MS,
  PAIR_KEEP_MS,
  SessionFailure,
  failureCode,
  failureWords,
  reconnectPlan,
  keepWhenLived,
  parseAppearance,
} from '../session/failures.js';
import { WireError } from '../core/core.js';
import { RendezvousError } from '../rendezvous.js';
import { FakeClock } from './fakes.mjs';

test('failureCode reads the code of every kind of error', () => {
  const cases = [
    [new WireError('bad_mac'), 'bad_mac'],
    [new RendezvousError('host_offline', { close: 4404 }), 'host_offline'],
    [new SessionFailure('peer_failed'), 'peer_failed'],
    [Object.assign(new Error('x'), { code: 'scope' }), 'scope'],
    [Object.assign(new Error('x'), { code: 42 }), 'lost'],
    [new Error('no code'), 'lost'],
    [{ code: 'off' }, 'off'],
    [null, 'lost'],
    [undefined, 'lost'],
    ['host_closed', 'lost'],
  ];
  for (const [error, code] of cases) assert.equal(failureCode(error), code, String(error?.message ?? error));
});

test('faultCode tells the core refusing an input from a trap', () => {
  const trap = new WebAssembly.RuntimeError('unreachable');
  const other = new DOMException('closed', 'InvalidStateError');
  const cases = [
    // [error, core, code]
    [new WireError('malformed'), null, null],
    [new WireError('lost'), { stopped: true }, null],
    [trap, null, 'lost'],
    [new Error('corvane: the core stopped'), null, 'lost'],
    [trap, { stopped: true }, 'lost'],
    // with its core given, another part's error is no trap while the core runs on
    [other, { stopped: false }, null],
    [other, { stopped: true }, 'lost'],
  ];
  for (const [error, core, code] of cases) assert.equal(faultCode(error, core), code, `${error.name} ${JSON.stringify(core)}`);
});

test('SessionFailure carries its code as its message', () => {
  const f = new SessionFailure('user');
  assert.ok(f instanceof Error);
  assert.equal(f.code, 'user');
  assert.equal(f.message, 'user');
  assert.equal(f.name, 'SessionFailure');
});

test('failureWords: every code has its words, aliases share them, any other reads as a lost connection', () => {
  const lost = failureWords('lost');
  assert.equal(lost, 'The connection to the computer was lost.');
  // one code of each sentence, then the codes that share it
  const codes = [
    ['bad_signature', 'bad_mac'],
    ['code_expired', 'unknown_code'],
    ['code_taken'], ['revoked'], ['unknown_device'], ['replaced'], ['off'], ['disconnected'], ['scope'],
    ['rendezvous_unreachable'],
    ['host_offline', 'rendezvous_timeout'],
    ['peer_failed'], ['version'], ['malformed'], ['rate_limited'], ['refused'], ['user'],
    ['lost', 'host_closed', 'rendezvous_closed'],
  ];
  const sentences = codes.map(([first, ...aliases]) => {
    const words = failureWords(first);
    assert.match(words, /^[A-Z][^]*\.$/, first);
    for (const alias of aliases) assert.equal(failureWords(alias), words, `${alias} reads as ${first}`);
    return words;
  });
  assert.equal(new Set(sentences).size, sentences.length, 'each sentence belongs to one group of codes');
  for (const code of RECONNECTABLE) assert.ok(codes.some((group) => group.includes(code)), `${code} has words`);
  // codes without words of their own, and names an object already has
  for (const odd of ['too_large', 'decrypt', 'replay', 'order', 'key_agreement', 'expired', 'some_reason', 'toString', '__proto__', 'constructor', undefined, null, 3, {}]) {
    assert.equal(failureWords(odd), lost, String(odd));
  }
});

test('RECONNECTABLE holds exactly the codes a new dial may cure', () => {
  assert.deepEqual([...RECONNECTABLE].sort(), [
    'host_closed', 'host_offline', 'lost', 'peer_failed', 'rendezvous_closed', 'rendezvous_timeout', 'rendezvous_unreachable',
  ]);
  assert.ok(Object.isFrozen(RECONNECTABLE) && Object.isFrozen(RECONNECT_DELAYS_MS));
  assert.deepEqual(RECONNECT_DELAYS_MS, [1000, 2000, 4000, 8000]);
});

test('reconnectPlan follows one run of losses', () => {
  const cases = [
    // [input, plan or null]
    [{ code: 'revoked', attempt: 2, openMs: 60000 }, null],
    [{ code: 'lost' }, null], // a first Connect that failed is told at once
    [{ code: 'peer_failed', attempt: 0, openMs: null }, null],
    [{ code: 'lost', openMs: 5000 }, [1, 1000]],
    [{ code: 'host_offline', attempt: 4 }, null],
    // the worked run: open 45 s, then dials that fail
    [{ code: 'lost', attempt: 0, openMs: 45000 }, [1, 1000]],
    [{ code: 'peer_failed', attempt: 1, openMs: null }, [2, 2000]],
    [{ code: 'rendezvous_timeout', attempt: 2, openMs: null }, [3, 4000]],
    [{ code: 'host_closed', attempt: 3, openMs: null }, [4, 8000]],
    [{ code: 'rendezvous_closed', attempt: 4, openMs: null }, null],
    // a reconnected session that stayed open a while
    [{ code: 'lost', attempt: 2, openMs: 10000 }, [3, 4000]],
    [{ code: 'lost', attempt: 2, openMs: 29999 }, [3, 4000]],
    [{ code: 'lost', attempt: 2, openMs: 30000 }, [1, 1000]],
    [{ code: 'lost', attempt: 4, openMs: 31000 }, [1, 1000]],
    [{ code: 'lost', attempt: 4, openMs: 100 }, null],
    [{ code: 'user', attempt: 1, openMs: 1000 }, null],
    [{ code: 'scope', attempt: 0, openMs: 1000 }, null],
    [{ code: 'too_large', attempt: 0, openMs: 1000 }, null],
  ];
  for (const [input, want] of cases) {
    const plan = reconnectPlan(input);
    assert.deepEqual(plan && [plan.attempt, plan.delayMs], want, JSON.stringify(input));
  }
  assert.equal(reconnectPlan(), null);
});

function keeper(opts = {}) {
  const clock = new FakeClock();
  let kept = 0;
  const k = keepWhenLived(() => kept++, { timers: clock.timers(), ...opts });
  return { clock, k, kept: () => kept };
}

test('a new pairing is kept once its link lived', async (t) => {
  await t.test('the timer keeps it after 2 s; a later end answers its own code', () => {
    const { clock, k, kept } = keeper();
    assert.equal(PAIR_KEEP_MS, 2000);
    clock.advance(1999);
    assert.equal(kept(), 0);
    assert.equal(k.pending, true);
    clock.advance(1);
    assert.equal(kept(), 1);
    assert.equal(k.pending, false);
    clock.advance(500);
    assert.equal(k.ended('lost'), 'lost');
    assert.equal(kept(), 1);
  });

  await t.test('an end with "lost" or "unknown_code" before it lived is "code_taken", and nothing is kept', () => {
    for (const code of ['lost', 'unknown_code']) {
      const { clock, k, kept } = keeper();
      clock.advance(500);
      assert.equal(k.ended(code), 'code_taken');
      assert.equal(k.pending, false);
      clock.advance(5000);
      k.event({ t: 'video' });
      assert.equal(k.ended('user'), 'user');
      assert.equal(kept(), 0, code);
      assert.equal(clock.pending, 0);
    }
  });

  await t.test('any other end keeps it at once', () => {
    for (const code of ['user', 'scope', 'bad_mac', 'host_closed']) {
      const { clock, k, kept } = keeper();
      assert.equal(k.ended(code), code);
      assert.equal(kept(), 1);
      assert.equal(clock.pending, 0, 'the timer stops');
      assert.equal(k.ended(code), code);
      assert.equal(kept(), 1, 'keep runs once');
    }
  });

  await t.test('a record from the computer keeps it; state and file-drain events do not', () => {
    for (const t of ['control', 'video', 'audio']) {
      const { clock, k, kept } = keeper();
      k.event({ t: 'state', state: 'approved' });
      k.event({ t: 'file-drain' });
      k.event({ t: 'closed', code: 'lost' });
      assert.equal(k.pending, true);
      k.event({ t });
      k.event({ t });
      assert.equal(kept(), 1, t);
      assert.equal(clock.pending, 0);
      assert.equal(k.ended('lost'), 'lost');
    }
  });

  await t.test('the delay can be given', () => {
    const { clock, kept } = keeper({ delayMs: 50 });
    clock.advance(50);
    assert.equal(kept(), 1);
  });
});

test('parseAppearance takes only an object', () => {
  const cases = [
    [undefined, null],
    [null, null],
    [42, null],
    ['', null],
    ['{', null],
    ['[1,2]', null],
    ['null', null],
    ['7', null],
    ['"dark"', null],
    ['{"theme":"dark"}', { theme: 'dark' }],
    ['{}', {}],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseAppearance(text), want, String(text));
});
