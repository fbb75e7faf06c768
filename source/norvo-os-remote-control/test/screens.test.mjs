import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Screens, Life } from '../session/life.js';

// A connection that, like the real one, emits its "closed" at once on close().
function fakeConn(onClosed) {
  const conn = {
    open: true,
    byes: [],
    close(reason = 'user') {
      if (!conn.open) return;
      conn.open = false;
      conn.byes.push(reason);
      onClosed(reason);
    },
  };
  return conn;
}

// A session screen as the page makes it: its end callback ends the Life first
// and goes by the answer.
function screen(screens, link = null) {
  const log = [];
  let life;
  const onEnd = (code) => {
    const next = life.end();
    if (next === false) {
      log.push(['late', code]);
      return;
    }
    log.push(['end', code]);
    if (typeof next === 'function') next();
  };
  life = screens.session(onEnd, link);
  return { life, log, onEnd };
}

const tick = () => new Promise((r) => setImmediate(r));

test('Screens.go', async (t) => {
  await t.test('with no live screen calls next at once', () => {
    const screens = new Screens();
    let shown = 0;
    screens.go(() => shown++);
    assert.equal(shown, 1);
    assert.equal(screens.live, null);
  });

  await t.test("with the live screen's own link does nothing", () => {
    const screens = new Screens();
    const s = screen(screens, 'https://r.example/p#code-one');
    const conn = fakeConn(s.onEnd);
    assert.equal(s.life.connected(conn), true);
    let shown = 0;
    screens.go(() => shown++, 'https://r.example/p#code-one');
    assert.equal(shown, 0);
    assert.equal(conn.open, true);
    assert.equal(screens.live, s.life);
  });

  await t.test('with another link ends the live session with its bye, then shows the pairing', () => {
    const screens = new Screens();
    const s = screen(screens, 'https://r.example/p#code-one');
    const conn = fakeConn(s.onEnd);
    s.life.connected(conn);
    const order = [];
    s.life.cleanups.push(() => order.push('input off'), () => order.push('sound off'));
    screens.go(() => order.push('pairing'), 'https://r.example/p#code-two');
    assert.deepEqual(conn.byes, ['user']);
    assert.deepEqual(order, ['input off', 'sound off', 'pairing']);
    assert.deepEqual(s.log, [['end', 'user']]);
    assert.equal(screens.live, null);
  });

  await t.test('a link while no link is live is a new pairing', () => {
    const screens = new Screens();
    const s = screen(screens);
    let shown = 0;
    screens.go(() => shown++, 'https://r.example/p#code-one');
    assert.equal(shown, 1);
    assert.deepEqual(s.log, [['end', 'user']]);
  });
});

test('leaving while the pairing card shows answers it no, and the next screen shows once', async () => {
  const screens = new Screens();
  const s = screen(screens, 'https://r.example/p#code');
  let cardShown = 0;
  const confirm = s.life.confirmer(() => {
    cardShown++;
    return new Promise(() => {}); // the person never answers
  });
  const answer = confirm({ hostName: 'desk', scope: 'control', fingerprint: 'AAAA' });
  assert.equal(cardShown, 1);
  let shown = 0;
  screens.go(() => shown++);
  assert.equal(await answer, false);
  // the dial then rejects with "user": the end callback finds the life ended
  s.onEnd('user');
  await tick();
  assert.equal(shown, 1);
  assert.deepEqual(s.log, [['end', 'user'], ['late', 'user']]);
  // a card asked for after the move is never shown
  assert.equal(await s.life.confirmer(() => cardShown++)({}), false);
  assert.equal(cardShown, 1);
});

test('confirmer answers what the card answers, the first answer winning', async () => {
  const screens = new Screens();
  const s = screen(screens);
  for (const [card, want] of [
    [() => true, true],
    [() => Promise.resolve(false), false],
    [() => Promise.resolve('yes'), 'yes'],
  ]) {
    assert.equal(await s.life.confirmer(card)({}), want);
  }
  await assert.rejects(s.life.confirmer(() => Promise.reject(new Error('card broke')))({}), /card broke/);
  await assert.rejects(s.life.confirmer(() => { throw new Error('card threw'); })({}), /card threw/);
  // an answered card is not refused by a later leave
  const answered = s.life.confirmer(() => true)({});
  assert.equal(await answered, true);
  screens.go(() => {});
  assert.equal(await answered, true);
});

test('a connection that arrives after the person left is closed with "user" and shows nothing', () => {
  const screens = new Screens();
  const s = screen(screens);
  let shown = 0;
  screens.go(() => shown++); // during the dial: the end callback runs with "user"
  assert.equal(shown, 1);
  const conn = fakeConn(s.onEnd);
  assert.equal(s.life.connected(conn), false);
  assert.deepEqual(conn.byes, ['user']);
  assert.equal(shown, 1);
  assert.deepEqual(s.log, [['end', 'user'], ['late', 'user']]);
});

test('Life.end ends once and runs each clean-up once, in order, even when one fails', () => {
  const screens = new Screens();
  const s = screen(screens);
  const ran = [];
  const errors = [];
  const saved = globalThis.reportError;
  globalThis.reportError = (e) => errors.push(e.message);
  try {
    s.life.cleanups.push(() => ran.push(1), () => { throw new Error('boom'); }, () => ran.push(3));
    assert.equal(s.life.end(), null);
  } finally {
    globalThis.reportError = saved;
  }
  assert.deepEqual(ran, [1, 3]);
  assert.deepEqual(errors, ['boom']);
  assert.equal(s.life.cleanups.length, 0);
  s.life.cleanups.push(() => ran.push('again'));
  assert.equal(s.life.end(), false);
  assert.deepEqual(ran, [1, 3]);
  assert.equal(s.life.ended, true);
});

test('leave after the end calls next at once; a second leave while ending does not end twice', () => {
  const screens = new Screens();
  const s = screen(screens);
  s.life.end();
  let shown = 0;
  s.life.leave(() => shown++);
  assert.equal(shown, 1);

  // an end callback that ends later (asynchronously) sees only the latest choice
  const screens2 = new Screens();
  const ends = [];
  const life = screens2.session((code) => ends.push(code));
  const seen = [];
  life.leave(() => seen.push('computers'));
  life.leave(() => seen.push('pairing'));
  assert.deepEqual(ends, ['user']);
  life.end()();
  assert.deepEqual(seen, ['pairing']);
});

test('a Life replaced by a newer one does not forget the newer one when it ends', () => {
  const screens = new Screens();
  const old = screen(screens);
  const newer = screen(screens);
  assert.equal(screens.live, newer.life);
  old.life.end();
  assert.equal(screens.live, newer.life);
  newer.life.end();
  assert.equal(screens.live, null);
});

test('a Life is made only by Screens.session', () => {
  assert.throws(() => new Life(() => {}, () => {}, null));
  assert.equal(new Screens().session(() => {}).link, null);
});
