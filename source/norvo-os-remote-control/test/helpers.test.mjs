// The shared helpers of timers and closes, and the one carrier watch that the
// dial and the session share.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { timerSlot, closeQuietly, clamp } from '../shared/helpers.js';
import { carrierWatch } from '../session/carrier-watch.js';
import { FakeClock } from './fakes.mjs';
import { bestEffort, traceTo } from '../shared/trace.js';

test('a timer slot holds at most one timer', () => {
  const clock = new FakeClock();
  const slot = timerSlot(clock.timers());
  const fired = [];
  assert.equal(slot.active, false);
  slot.stop(); // stopping nothing is no failure
  slot.start(() => fired.push(['a', slot.active]), 10);
  slot.start(() => fired.push(['b', slot.active]), 20); // replaces a
  assert.equal(clock.pending, 1);
  clock.advance(30);
  assert.deepEqual(fired, [['b', false]], 'a fired timeout is no longer active');
  slot.repeat(() => fired.push(['tick', slot.active]), 5);
  clock.advance(10);
  assert.deepEqual(fired.slice(1), [['tick', true], ['tick', true]]);
  slot.start(() => fired.push(['c']), 1); // a timeout replaces the interval
  assert.equal(clock.pending, 1);
  slot.stop();
  clock.advance(100);
  assert.equal(fired.length, 3);
  assert.equal(clock.pending, 0);
});

test('closeQuietly closes what it can and never throws', () => {
  const closes = [];
  closeQuietly({ close: (...args) => closes.push(args) }, 1000, 'done');
  assert.deepEqual(closes, [[1000, 'done']]);
  for (const thing of [null, undefined, {}, { close: () => { throw new Error('already closed'); } }]) closeQuietly(thing);
});

test('a best-effort step or close that throws leaves a trace, not a throw', () => {
  const traced = [];
  const before = traceTo((where, e) => traced.push([where, e.message]));
  try {
    let ran = 0;
    bestEffort('a step', () => ran++);
    bestEffort('a refused step', () => {
      throw new Error('refused');
    });
    closeQuietly({ close: () => ran++ });
    closeQuietly({ close: () => { throw new Error('already closed'); } });
    closeQuietly(null);
    assert.equal(ran, 2);
    assert.deepEqual(traced, [['a refused step', 'refused'], ['a best-effort close', 'already closed']]);
  } finally {
    traceTo(before);
  }
});

test('clamp', () => {
  for (const [v, want] of [[-1, 0], [0, 0], [5, 5], [10, 10], [11, 10]]) assert.equal(clamp(v, 0, 10), want);
});

test('the carrier watch: failures end at once, a disconnect past its grace', () => {
  const cases = [
    // [states with the ms before each, the codes it ended with]
    [[[0, 'failed']], ['F']],
    [[[0, 'closed']], ['C']],
    [[[0, 'disconnected'], [999, 'connected'], [5000, 'checking']], []],
    [[[0, 'disconnected'], [500, 'disconnected'], [500, 'new']], ['D']],
    [[[0, 'disconnected'], [1000, 'connecting']], ['D']],
  ];
  for (const [steps, want] of cases) {
    const clock = new FakeClock();
    const ended = [];
    const watch = carrierWatch({ timers: clock.timers(), graceMs: 1000, codes: { failed: 'F', closed: 'C', disconnected: 'D' }, end: (c) => ended.push(c) });
    for (const [ms, state] of steps) {
      clock.advance(ms);
      watch.state(state);
    }
    clock.advance(10_000);
    assert.deepEqual(ended, want, JSON.stringify(steps));
  }
  const clock = new FakeClock();
  const watch = carrierWatch({ timers: clock.timers(), graceMs: 1000, codes: {}, end: () => assert.fail('stopped') });
  watch.state('disconnected');
  watch.stop();
  assert.equal(clock.pending, 0);
});
