// Start-up's handling of links inside the app: the opened link asked of the
// shell only without one in the address, handed-over links before and after the
// naming, a link handed over while start-up still waits, a spent link after a
// reload, and the page opened at a stored computer's own address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Screens } from '../session.js';
import { page } from '../app/state.js';
import { start } from '../app/start.js';
import { linkFrom } from '../app/ui.js';
import { BRIDGE_GLOBAL, EVENTS_GLOBAL } from '../carrier-native.js';

const LINK = 'https://rv.example/pair#abcdefghijklmnop';
const OTHER = 'https://rv.example/pair#qrstuvwxyz012345';
const tick = () => new Promise((r) => setImmediate(r));

// A page scope inside the app: a bridge whose opened_link answers what the
// test says (when it says), and the shell's event interface.
function appScope({ href = 'https://rv.example/', opened = null, storage = new Map() } = {}) {
  const url = new URL(href);
  const asked = [];
  const listeners = new Map();
  let answerOpened;
  const openedAnswer = opened === 'later' ? new Promise((r) => (answerOpened = r)) : Promise.resolve(opened);
  const scope = {
    location: { href: url.href, hash: url.hash, pathname: url.pathname, search: url.search, origin: url.origin },
    history: { state: null, replaceState: () => {} },
    crypto: globalThis.crypto,
    sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, String(v)) },
    matchMedia: () => ({ matches: false }),
    [BRIDGE_GLOBAL]: {
      invoke: async (command) => {
        asked.push(command);
        if (command === 'opened_link') return openedAnswer;
        throw new Error(`no command ${command}`);
      },
    },
    [EVENTS_GLOBAL]: {
      listen: async (name, fn) => {
        listeners.set(name, fn);
        return () => {};
      },
    },
  };
  const emit = (payload) => listeners.get('remote-link')?.({ event: 'remote-link', payload });
  return { scope, asked, emit, answer: (v) => answerOpened(v), storage };
}

const fakeDoc = () => ({ documentElement: { dataset: {} } });

// The screens as start-up sees them; a pairing opens a live session screen with its link.
function fakeUi() {
  const shown = [];
  let named = null;
  const ui = {
    linkFrom,
    firstRun: (next) => {
      shown.push(['first-run']);
      named = next;
    },
    computers: () => shown.push(['computers']),
    pair: (link) => {
      shown.push(['pair', link]);
      // like the session screen: its end ends the Life and shows what comes next
      const life = page.screens.session(() => {
        const next = life.end();
        if (typeof next === 'function') next();
      }, link);
    },
  };
  return { ui, shown, name: () => named() };
}

function fakeStore({ device = { name: 'Desk', platform: 'app-linux' }, hosts = [] } = {}) {
  const store = {
    device: async () => device,
    settings: async () => Object.freeze({ theme: 'dark', glass: 'on' }),
    hosts: async () => hosts,
    setDevice: async (d) => (store.named = d),
  };
  return store;
}

async function run({ scope, f, store = fakeStore(), core = { hostInfo: () => ({}) } }) {
  page.screens = new Screens();
  page.openedLink = null;
  page.state = null;
  page.openSession = (o) => f.shown.push(['session', o]);
  return start(f.ui, {
    scope,
    doc: fakeDoc(),
    coreBytes: async () => new Uint8Array(1),
    loadCore: async () => core,
    openStore: async () => store,
  });
}

test('start-up inside the app', async (t) => {
  await t.test('without a code in the address it asks the shell for the opened link, with one it does not', async () => {
    const plain = appScope({ opened: LINK });
    const a = fakeUi();
    await run({ scope: plain.scope, f: a });
    assert.deepEqual(plain.asked, ['opened_link']);
    assert.deepEqual(a.shown, [['pair', LINK]]);

    const coded = appScope({ href: OTHER, opened: LINK });
    const b = fakeUi();
    await run({ scope: coded.scope, f: b });
    assert.deepEqual(coded.asked, []);
    assert.deepEqual(b.shown, [['pair', OTHER]]);
  });

  await t.test('links handed over before the naming: only the later one is dialled, once the name is saved', async () => {
    const app = appScope();
    const f = fakeUi();
    await run({ scope: app.scope, f: f, store: fakeStore({ device: null }) });
    assert.deepEqual(f.shown, [['first-run']]);
    app.emit(LINK);
    app.emit('no link at all');
    app.emit(`  ${OTHER} `);
    assert.deepEqual(f.shown, [['first-run']]);
    page.state.device = { name: 'Desk', platform: 'app-linux' };
    await f.name();
    assert.deepEqual(f.shown, [['first-run'], ['pair', OTHER]]);
  });

  await t.test('a link handed over while start-up still waits for the opened link is the one that opens', async () => {
    // the shell's answer: none, or an older link
    for (const answer of [null, OTHER]) {
      const app = appScope({ opened: 'later' });
      const f = fakeUi();
      const started = run({ scope: app.scope, f });
      await tick();
      app.emit(LINK);
      await tick();
      app.answer(answer);
      await started;
      await tick();
      // the handed-over pairing is the live screen; nothing replaced it
      assert.deepEqual(f.shown, [['pair', LINK]], `answer ${answer}`);
      assert.equal(page.screens.live?.link, LINK);
    }
  });

  await t.test('after a pairing that came by event, a reload does not pair again with the spent link', async () => {
    const storage = new Map();
    const first = appScope({ storage });
    const f = fakeUi();
    await run({ scope: first.scope, f });
    first.emit(LINK);
    await tick();
    assert.deepEqual(f.shown.at(-1), ['pair', LINK]);

    const reload = appScope({ opened: LINK, storage });
    const g = fakeUi();
    await run({ scope: reload.scope, f: g });
    assert.deepEqual(g.shown, [['computers']]);
  });

  await t.test("a page opened at a stored computer's own address opens its session; elsewhere the list", async () => {
    const host = { roomId: 'room-home-1', origin: 'https://rv.example', pairedAt: 1, lastSeen: 2 };
    const core = { hostInfo: () => ({ origins: ['https://desk.tunnels.norvo-os.net'] }) };
    const home = fakeUi();
    await run({ scope: appScope({ href: 'https://desk.tunnels.norvo-os.net/' }).scope, f: home, store: fakeStore({ hosts: [host] }), core });
    assert.deepEqual(home.shown, [['session', { host }]]);

    // a list that cannot be read leaves the choice to the computers screen, which says why
    const unread = fakeUi();
    const broken = { ...fakeStore(), hosts: async () => Promise.reject(new Error('The store could not be read.')) };
    await run({ scope: appScope({ href: 'https://desk.tunnels.norvo-os.net/' }).scope, f: unread, store: broken, core });
    assert.deepEqual(unread.shown, [['computers']]);

    const away = fakeUi();
    await run({ scope: appScope({ href: 'https://other.tunnels.norvo-os.net/' }).scope, f: away, store: fakeStore({ hosts: [host] }), core });
    assert.deepEqual(away.shown, [['computers']]);
  });
});
