// What this device remembers: its name, the person's settings and the paired
// computers. IndexedDB where the page has it, in-memory maps where it has not.
// Everything read back is normalised field by field and frozen, so damaged
// storage never reaches the rest of the page.
import { isObject } from './shared/helpers.js';

import { frameGenMode } from './framegen.js';

const DB_NAME = 'norvo-remote';
const DB_VERSION = 1;
const KV = 'kv';
const HOSTS = 'hosts';

export const SETTINGS_DEFAULTS = Object.freeze({
  theme: 'follow',
  glass: 'on',
  syncClipboard: true,
  rendezvous: '',
  pointerMode: 'direct',
  stats: false,
  sound: true,
  frameRate: 'auto',
  resolution: 'auto',
  upscaling: 'auto',
  frameGen: 'off',
  prefer: 'auto',
});

export const PREFER = Object.freeze(['auto', 'quality', 'performance']);
export const FRAME_RATES = Object.freeze(['30', '60', '120', '240']);

const THEMES = Object.freeze(['follow', 'dark', 'deep', 'light', 'system']);
const GLASS = Object.freeze(['on', 'reduced', 'off']);
const ROOM_ID = /^[0-9A-Za-z_-]{8,64}$/;
const RESOLUTION = /^([0-9]{3,4})\s*[x×*]\s*([0-9]{3,4})$/;

const oneOf = (list, v, fallback) => (list.includes(v) ? v : fallback);

/** [Pure] A picture size setting "WIDTHxHEIGHT", "auto", or null. */
export function resolutionSetting(text) {
  const t = typeof text === 'string' ? text.trim().toLowerCase() : '';
  if (t === 'auto') return 'auto';
  const m = RESOLUTION.exec(t);
  if (!m) return null;
  const w = Number(m[1]);
  const h = Number(m[2]);
  if (w < 320 || w > 7680 || h < 240 || h > 4320) return null;
  return `${w - (w % 2)}x${h - (h % 2)}`;
}

const LOCAL_HOSTS = Object.freeze(['127.0.0.1', 'localhost', '[::1]']);

/** [Pure] The origin of a rendezvous address, or null. Plain http only for this machine. */
export function rendezvousOrigin(text) {
  if (typeof text !== 'string') return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol === 'https:') return url.origin;
  if (url.protocol !== 'http:') return null;
  const host = url.hostname;
  const local = LOCAL_HOSTS.includes(host) || /^([^.]+\.)+localhost$/.test(host);
  return local ? url.origin : null;
}

// The value's text form decides; one that has none (an object without a
// prototype, a toString that throws) is "auto", so that no read ever fails.
function frameRate(v) {
  let s;
  try {
    s = String(v);
  } catch {
    return 'auto';
  }
  return FRAME_RATES.includes(s) ? s : 'auto';
}

function rendezvousSetting(v) {
  if (typeof v !== 'string') return '';
  const t = v.trim();
  return t === '' || rendezvousOrigin(t) !== null ? t : '';
}

/** [Pure] The settings with every field valid; anything else gives the defaults. */
export function normalizeSettings(value) {
  const v = isObject(value) ? value : {};
  return Object.freeze({
    theme: oneOf(THEMES, v.theme, 'follow'),
    glass: oneOf(GLASS, v.glass, 'on'),
    syncClipboard: typeof v.syncClipboard === 'boolean' ? v.syncClipboard : true,
    rendezvous: rendezvousSetting(v.rendezvous),
    pointerMode: v.pointerMode === 'trackpad' ? 'trackpad' : 'direct',
    stats: v.stats === true,
    sound: v.sound !== false,
    frameRate: frameRate(v.frameRate),
    resolution: resolutionSetting(v.resolution) ?? 'auto',
    upscaling: v.upscaling === 'off' ? 'off' : 'auto',
    frameGen: frameGenMode(v.frameGen),
    prefer: oneOf(PREFER, v.prefer, 'auto'),
  });
}

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** [Pure] A host record with every field valid, or null when a required one fails. */
export function normalizeHost(value) {
  if (!isObject(value)) return null;
  const { roomId, host, origin } = value;
  if (typeof roomId !== 'string' || !ROOM_ID.test(roomId)) return null;
  if (!(host instanceof Uint8Array) || host.length < 1) return null;
  if (rendezvousOrigin(origin) === null) return null;
  return Object.freeze({
    roomId,
    // its own copy: the blob holds the device key, and the record is not to change under it
    host: new Uint8Array(host),
    hostName: typeof value.hostName === 'string' ? value.hostName : 'Norvo OS',
    fingerprint: typeof value.fingerprint === 'string' ? value.fingerprint : '',
    scope: value.scope === 'view' ? 'view' : 'control',
    origin,
    pairedAt: finite(value.pairedAt),
    lastSeen: finite(value.lastSeen),
    lastPath: value.lastPath === 'direct' || value.lastPath === 'relay' ? value.lastPath : '',
  });
}

// ---- backends: get, set, update on kv; hosts, putHost, deleteHost ----------

function openDatabase(idb) {
  return new Promise((resolve, reject) => {
    let req;
    try {
      req = idb.open(DB_NAME, DB_VERSION);
    } catch (e) {
      reject(e);
      return;
    }
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(KV)) db.createObjectStore(KV);
      if (!db.objectStoreNames.contains(HOSTS)) db.createObjectStore(HOSTS, { keyPath: 'roomId' });
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

// Runs one transaction; its answer is given only once the transaction completes.
// run(store, setResult, abortWith) makes the requests.
function transaction(db, name, mode, run) {
  return new Promise((resolve, reject) => {
    let settled = false;
    let result;
    const fail = (e) => {
      if (settled) return;
      settled = true;
      reject(e);
    };
    let tx;
    try {
      tx = db.transaction(name, mode);
    } catch (e) {
      fail(e);
      return;
    }
    tx.oncomplete = () => {
      if (settled) return;
      settled = true;
      resolve(result);
    };
    // a failed request's error reaches the transaction's handler with the request as target
    tx.onerror = (event) => fail(event?.target?.error ?? tx.error);
    tx.onabort = () => fail(tx.error ?? new Error('storage transaction aborted'));
    const abortWith = (e) => {
      fail(e);
      try {
        tx.abort();
      } catch {
        // already finished
      }
    };
    try {
      run(tx.objectStore(name), (v) => (result = v), abortWith);
    } catch (e) {
      abortWith(e);
    }
  });
}

function idbBackend(db) {
  return {
    get: (key) =>
      transaction(db, KV, 'readonly', (store, done) => {
        const req = store.get(key);
        req.onsuccess = () => done(req.result);
      }),
    set: (key, value) => transaction(db, KV, 'readwrite', (store) => void store.put(value, key)),
    // the read and the write share one transaction, so overlapping changes queue behind each other
    update: (key, change) =>
      transaction(db, KV, 'readwrite', (store, done, abortWith) => {
        const req = store.get(key);
        req.onsuccess = () => {
          try {
            const next = change(req.result);
            store.put(next, key);
            done(next);
          } catch (e) {
            abortWith(e);
          }
        };
      }),
    hosts: () =>
      transaction(db, HOSTS, 'readonly', (store, done) => {
        const req = store.getAll();
        req.onsuccess = () => done(req.result);
      }),
    putHost: (record) => transaction(db, HOSTS, 'readwrite', (store) => void store.put(record)),
    deleteHost: (roomId) => transaction(db, HOSTS, 'readwrite', (store) => void store.delete(roomId)),
  };
}

// Values go in and come out as structured copies, as IndexedDB keeps them.
function memoryBackend() {
  const kv = new Map();
  const hosts = new Map();
  const copy = (v) => (v === undefined ? undefined : structuredClone(v));
  return {
    get: async (key) => copy(kv.get(key)),
    set: async (key, value) => void kv.set(key, copy(value)),
    update: async (key, change) => {
      const next = change(copy(kv.get(key)));
      kv.set(key, copy(next));
      return copy(next);
    },
    hosts: async () => [...hosts.values()].map(copy),
    putHost: async (record) => void hosts.set(record.roomId, copy(record)),
    deleteHost: async (roomId) => void hosts.delete(roomId),
  };
}

/**
 * [Command] Opens the store: IndexedDB through idb (the page's own by default),
 * or in-memory maps when there is none. An open failure rejects with its error.
 */
export async function openStore({ idb = globalThis.indexedDB } = {}) {
  const persistent = idb != null;
  const backend = persistent ? idbBackend(await openDatabase(idb)) : memoryBackend();
  const recency = (h) => Math.max(h.lastSeen, h.pairedAt);

  const store = {
    persistent,

    /** [Read] The device record, or null. */
    async device() {
      const v = await backend.get('device');
      return isObject(v) && typeof v.name === 'string' && /\S/.test(v.name) ? v : null;
    },

    /** [Command] Names this device; answers the clean name and the platform. */
    async setDevice({ name, platform } = {}) {
      let clean = String(name ?? '')
        .replace(/\s+/g, ' ')
        .trim()
        .slice(0, 64);
      // a cut through a surrogate pair would leave half a character behind
      if (/[\uD800-\uDBFF]$/.test(clean)) clean = clean.slice(0, -1);
      if (clean === '') throw new Error('A device name is needed.');
      const record = { name: clean, platform: platform == null ? '' : String(platform) };
      await backend.set('device', record);
      return Object.freeze({ ...record });
    },

    /** [Read] */
    async settings() {
      return normalizeSettings(await backend.get('settings'));
    },

    /** [Command] Lays the patch over the stored settings in one transaction. */
    async setSettings(patch) {
      const next = await backend.update('settings', (stored) => ({
        ...normalizeSettings({ ...normalizeSettings(stored), ...(isObject(patch) ? patch : {}) }),
      }));
      return normalizeSettings(next);
    },

    /** [Read] The paired computers, most recently seen or paired first. */
    async hosts() {
      const list = [];
      for (const raw of await backend.hosts()) {
        const h = normalizeHost(raw);
        if (h) list.push(h);
      }
      // sort is stable: equal ones keep the backend's order
      return list.sort((a, b) => recency(b) - recency(a));
    },

    /** [Read] */
    async host(roomId) {
      return (await store.hosts()).find((h) => h.roomId === roomId) ?? null;
    },

    /** [Command] Stores a paired computer, replacing an earlier record of it. */
    async putHost(record) {
      const h = normalizeHost(record);
      if (!h) throw new Error("This computer's pairing could not be saved.");
      await backend.putHost({ ...h });
      return h;
    },

    /** [Command] A session with a stored computer opened. */
    async touchHost(roomId, { lastSeen, lastPath, host } = {}) {
      const h = await store.host(roomId);
      if (!h) return null;
      return store.putHost({
        ...h,
        lastSeen: lastSeen ?? Date.now(),
        lastPath: lastPath ?? h.lastPath,
        host: host ?? h.host,
      });
    },

    /** [Command] */
    async forgetHost(roomId) {
      await backend.deleteHost(roomId);
    },
  };
  return Object.freeze(store);
}
