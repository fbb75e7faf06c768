// What this device remembers: its name, the person's settings and the paired
// computers. IndexedDB where the page has it, in-memory maps where it has not.
// Everything read back is normalised field by field and frozen, so damaged
// storage never reaches the rest of the page.
import { isObject } from './shared/helpers.js';
import { trace } from './shared/trace.js';

const DB_NAME = 'norvo-remote';
const DB_VERSION = 1;
const KV = 'kv';
const HOSTS = 'hosts';

export const PREFER = Object.freeze(['auto', 'quality', 'performance']);
export const FRAME_RATES = Object.freeze(['30', '60', '120', '240']);
export const FRAME_GEN_MODES = Object.freeze(['off', 'auto', 'on']);

const ROOM_ID = /^[0-9A-Za-z_-]{8,64}$/;
const RESOLUTION = /^([0-9]{3,4})\s*[x×*]\s*([0-9]{3,4})$/;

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

/** [Pure] The stored frame-generation setting as one of the three modes; anything else is "off". */
export function frameGenMode(value) {
  return FRAME_GEN_MODES.includes(value) ? value : 'off';
}

// A setting that is one of a list; anything else takes the default.
const choice = (values, fallback) => ({ fallback, values, read: (v) => (values.includes(v) ? v : fallback) });

/**
 * Every setting in its stored order: its default, the values the settings
 * screen offers (where it offers a list), and the rule that makes any value valid.
 */
export const SETTINGS = Object.freeze({
  theme: choice(Object.freeze(['follow', 'dark', 'deep', 'light', 'system']), 'follow'),
  glass: choice(Object.freeze(['on', 'reduced', 'off']), 'on'),
  syncClipboard: { fallback: true, read: (v) => (typeof v === 'boolean' ? v : true) },
  rendezvous: { fallback: '', read: rendezvousSetting },
  pointerMode: choice(Object.freeze(['direct', 'trackpad']), 'direct'),
  stats: { fallback: false, read: (v) => v === true },
  sound: { fallback: true, read: (v) => v !== false },
  frameRate: { fallback: 'auto', values: Object.freeze(['auto', ...FRAME_RATES]), read: frameRate },
  resolution: { fallback: 'auto', read: (v) => resolutionSetting(v) ?? 'auto' },
  upscaling: choice(Object.freeze(['auto', 'off']), 'auto'),
  frameGen: { fallback: 'off', values: FRAME_GEN_MODES, read: frameGenMode },
  prefer: choice(PREFER, 'auto'),
});
for (const rule of Object.values(SETTINGS)) Object.freeze(rule);

export const SETTINGS_DEFAULTS = Object.freeze(Object.fromEntries(Object.entries(SETTINGS).map(([field, rule]) => [field, rule.fallback])));

/** [Pure] The settings with every field valid; anything else gives the defaults. */
export function normalizeSettings(value) {
  const v = isObject(value) ? value : {};
  return Object.freeze(Object.fromEntries(Object.entries(SETTINGS).map(([field, rule]) => [field, rule.read(v[field])])));
}

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The longest device name, in UTF-16 code units. */
export const DEVICE_NAME_MAX = 64;
/** The longest computer name and platform word, in UTF-8 bytes, as the pairing messages carry them. */
export const HOST_NAME_MAX_BYTES = 64;
export const PLATFORM_MAX_BYTES = 32;
const FINGERPRINT = /^[0-9A-Fa-f]{4}( [0-9A-Fa-f]{4}){3}$/;

const encoder = new TextEncoder();
// Text of at most max UTF-8 bytes; a text longer in code units than that is never encoded.
const textWithin = (v, max) => typeof v === 'string' && v.length <= max && encoder.encode(v).length <= max;

// The first DEVICE_NAME_MAX code units, never keeping half of a surrogate pair.
function cutName(text) {
  const cut = text.slice(0, DEVICE_NAME_MAX);
  return /[\uD800-\uDBFF]$/.test(cut) ? cut.slice(0, -1) : cut;
}

/**
 * [Pure] A stored device name in the form that setDevice writes, or null when
 * nothing is left: white space runs made one space, none in front, cut to the
 * limit. The cut may end in a space, as setDevice's does; a shorter name has
 * none at its end.
 */
function storedDeviceName(value) {
  if (typeof value !== 'string') return null;
  const t = value.replace(/\s+/g, ' ').trimStart();
  const name = t.length >= DEVICE_NAME_MAX ? cutName(t) : t.trimEnd();
  return /\S/.test(name) ? name : null;
}

/** [Pure] The device record with both fields valid, or null when it has no name. */
export function normalizeDevice(value) {
  if (!isObject(value)) return null;
  const name = storedDeviceName(value.name);
  if (name === null) return null;
  return { name, platform: textWithin(value.platform, PLATFORM_MAX_BYTES) ? value.platform : '' };
}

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
    hostName: textWithin(value.hostName, HOST_NAME_MAX_BYTES) ? value.hostName : 'Norvo OS',
    fingerprint: typeof value.fingerprint === 'string' && FINGERPRINT.test(value.fingerprint) ? value.fingerprint : '',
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
      } catch (e) {
        // a transaction that finished already cannot abort; the failure holds all the same
        trace('storage: transaction not aborted', e);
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
      return normalizeDevice(await backend.get('device'));
    },

    /** [Command] Names this device; answers the clean name and the platform. */
    async setDevice({ name, platform } = {}) {
      const clean = cutName(
        String(name ?? '')
          .replace(/\s+/g, ' ')
          .trim(),
      );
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
