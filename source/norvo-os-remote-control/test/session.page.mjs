// A device in Chromium made of the page's own session modules: the core, the
// store (IndexedDB), the browser carrier, the dial and its Connection, the
// pairing keeper and the reconnect plan. Node drives it one call at a time
// against the test computer; it keeps what the session received.
import { loadCore } from '../core/core.js';
import { openStore } from '../store.js';
import { createBrowserPeer } from '../carrier-browser.js';
import { dial } from '../session.js';
import { keepWhenLived, failureWords, reconnectPlan } from '../session.js';

const DEVICE = Object.freeze({ name: 'Test device', platform: 'web-linux', appVersion: '1.0' });
const encoder = new TextEncoder();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const s = {
  core: null,
  store: null,
  conn: null,
  events: [],
  closed: null, // the end's code, after the keeper
  keeper: null,
  stateWords: [],
  listener: null, // another page module's ear on the session's events
};

async function ready() {
  s.core ??= await loadCore(new URL('../core/corvane.wasm', import.meta.url));
  s.store ??= await openStore();
}

// One session's events: the keeper hears each first; the end's code goes through it.
function track() {
  s.events = [];
  s.closed = null;
  s.stateWords = [];
  let settle;
  const ended = new Promise((r) => {
    settle = r;
  });
  const onEvent = (e) => {
    s.keeper?.event(e);
    if (e.t === 'state') s.stateWords.push(e.state);
    if (e.t === 'closed') {
      s.closed = s.keeper ? s.keeper.ended(e.code) : e.code;
      settle(s.closed);
    }
    s.events.push(e);
    s.listener?.(e);
  };
  return { onEvent, ended };
}

function summary(extra = {}) {
  const count = (t) => s.events.filter((e) => e.t === t).length;
  return {
    open: s.conn?.open ?? false,
    closed: s.closed,
    words: s.closed === null ? null : failureWords(s.closed),
    states: [...s.stateWords],
    video: count('video'),
    keyUnits: s.events.filter((e) => e.t === 'video' && e.au.key).length,
    audio: count('audio'),
    controls: s.events.filter((e) => e.t === 'control').map((e) => e.message.t),
    ...extra,
  };
}

/** Pairs with a link; answer is the person's confirmation. Answers the code of a failed dial, or the session. */
export async function pair({ link, answer = true, keepMs }) {
  await ready();
  s.keeper = null;
  const { onEvent, ended } = track();
  s.ended = ended;
  const offers = [];
  const origin = new URL(link).origin;
  let conn;
  try {
    conn = await dial({
      core: s.core,
      createPeer: (o) => createBrowserPeer(o),
      link,
      device: DEVICE,
      origin,
      confirm: async (offer) => {
        offers.push(offer);
        return answer;
      },
      onEvent,
    });
  } catch (e) {
    return { failed: e.code, words: failureWords(e.code), offers, states: [...s.stateWords] };
  }
  s.conn = conn;
  const { host, info } = conn.stored;
  s.keeper = keepWhenLived(
    () => {
      s.keptAt = performance.now();
      s.store.putHost({
        roomId: info.roomId,
        host,
        hostName: info.hostName ?? conn.welcome.hostName,
        fingerprint: info.fingerprint ?? conn.welcome.fingerprint,
        scope: info.scope ?? conn.welcome.scope,
        origin,
        pairedAt: Date.now(),
        lastSeen: Date.now(),
        lastPath: '',
      });
    },
    keepMs === undefined ? {} : { delayMs: keepMs },
  );
  return summary({ offers, welcome: conn.welcome, roomId: info.roomId });
}

/** Dials the stored computer; a new blob from its welcome is stored before the session counts as open. */
export async function dialStored({ roomId, origin = null }) {
  await ready();
  s.keeper = null;
  const host = await s.store.host(roomId);
  if (!host) return { failed: 'not_stored' };
  const { onEvent, ended } = track();
  s.ended = ended;
  const before = host.host;
  try {
    s.conn = await dial({
      core: s.core,
      createPeer: (o) => createBrowserPeer(o),
      host,
      origin: origin ?? host.origin,
      onEvent,
      saveHost: (blob) => s.store.touchHost(roomId, { host: blob }),
    });
  } catch (e) {
    return { failed: e.code, words: failureWords(e.code), states: [...s.stateWords] };
  }
  const after = await s.store.host(roomId);
  const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
  return summary({
    welcome: s.conn.welcome,
    updated: s.conn.updated !== null,
    storedChanged: !same(before, after.host),
    storedIsUpdated: s.conn.updated !== null && same(after.host, s.conn.updated),
  });
}

/** The stored computers. */
export async function stored() {
  await ready();
  return (await s.store.hosts()).map((h) => ({ roomId: h.roomId, hostName: h.hostName, scope: h.scope, origin: h.origin }));
}

/** What the live (or last) session got so far. */
export function status() {
  return summary({ holdMs: s.conn?.holdMs ?? 0, bytesIn: s.conn?.bytesIn ?? 0, pending: s.keeper?.pending ?? null });
}

/** Waits until the session got count events of type t, or ended. */
export async function waitFor({ t, count = 1, timeoutMs = 10000 }) {
  const end = performance.now() + timeoutMs;
  while (performance.now() < end) {
    const n = s.events.filter((e) => e.t === t).length;
    if (n >= count) return summary();
    if (s.closed !== null && t !== 'closed') break;
    await sleep(20);
  }
  return summary();
}

/** Waits for the end; answers its code (after the keeper) and words. */
export async function ended({ timeoutMs = 10000 } = {}) {
  await Promise.race([s.ended, sleep(timeoutMs)]);
  return summary();
}

/** Sends through the live Connection: what is "view" (of codecs), "listen", "input", "move" or "file". */
export function send({ what, codecs = ['jpeg'] }) {
  const c = s.conn;
  const core = s.core;
  switch (what) {
    case 'view':
      return c.control({
        t: 'view',
        codecs,
        kbps: 1500,
        fps: 30,
        maxWidth: 320,
        maxHeight: 180,
        limits: { fps: 'auto', size: 'auto' },
        prefer: 'auto',
        cursor: true,
        fec: true,
      });
    case 'listen':
      return c.control({ t: 'listen' });
    case 'input':
      return c.input(core.input().text('typed through the session').finish());
    case 'move':
      return c.move(1000, 2000);
    case 'file': {
      const bytes = encoder.encode('a file through the session');
      c.control({ t: 'files.begin', id: 3, files: [{ file: 9, name: 'note.txt', size: bytes.length }], target: 'downloads', x: 0, y: 0 });
      return c.fileChunk(core.fileChunk(9, 0, bytes));
    }
    default:
      throw new Error(`nothing to send as ${what}`);
  }
}

/** Ends the live session as the person would. */
export function close({ reason } = {}) {
  s.conn?.close(reason);
  return summary();
}

/**
 * A stored computer's run of losses: after each end that the plan cures, waits
 * the plan's delay (times scale) and dials again. Answers every plan and every
 * dial's outcome, until the plan says stop.
 */
export async function reconnectRun({ roomId, scale = 1, maxDials = 8, timeoutMs = 10000 }) {
  const log = [];
  let attempt = 0;
  let openMs = await (async () => {
    const opened = performance.now();
    const code = await Promise.race([s.ended, sleep(timeoutMs).then(() => 'timeout')]);
    log.push({ ended: code });
    return performance.now() - opened;
  })();
  let code = s.closed;
  for (let dials = 0; dials < maxDials; dials++) {
    const plan = reconnectPlan({ code, attempt, openMs });
    log.push({ plan: plan && { attempt: plan.attempt, delayMs: plan.delayMs } });
    if (!plan) break;
    await sleep(plan.delayMs * scale);
    attempt = plan.attempt;
    const r = await dialStored({ roomId });
    if (r.failed) {
      log.push({ dial: r.failed });
      code = r.failed;
      openMs = null;
    } else {
      log.push({ dial: 'open' });
      return { log, conn: true };
    }
  }
  return { log, conn: false };
}


/** For other page modules: the core, the live Connection, and one listener of its events. */
export const live = () => ({ core: s.core, conn: s.conn });
export const listen = (fn) => {
  s.listener = fn;
};
