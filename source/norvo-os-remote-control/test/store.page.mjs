// The store on Chromium's IndexedDB; called step by step from store-browser.test.mjs.
import { assert } from '../../../testbed/page-assert.mjs';
import { openStore, SETTINGS_DEFAULTS } from '../store.js';
import { storeCases } from './store-cases.mjs';

const DB = 'norvo-remote';

const request = (req) =>
  new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });

// Writes straight into the database, past the store's own rules.
async function writeRaw(storeName, entries) {
  const db = await request(indexedDB.open(DB, 1));
  try {
    await new Promise((resolve, reject) => {
      const tx = db.transaction(storeName, 'readwrite');
      const s = tx.objectStore(storeName);
      for (const [key, value] of entries) (key === null ? s.put(value) : s.put(value, key));
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

// Empty storage for the next step; the reload before it closed every connection.
export async function reset() {
  await request(indexedDB.deleteDatabase(DB));
}

export async function runCase({ args }) {
  const open = async () => {
    const store = await openStore();
    assert.equal(store.persistent, true);
    return store;
  };
  await storeCases[args.name](open);
}

export async function databaseShape() {
  await openStore();
  const db = await request(indexedDB.open(DB));
  try {
    assert.equal(db.version, 1);
    assert.deepEqual([...db.objectStoreNames].sort(), ['hosts', 'kv']);
    const tx = db.transaction(['kv', 'hosts']);
    assert.equal(tx.objectStore('kv').keyPath, null);
    assert.equal(tx.objectStore('hosts').keyPath, 'roomId');
  } finally {
    db.close();
  }
}

export async function writeEverything() {
  const store = await openStore();
  await store.setDevice({ name: 'Kitchen tablet', platform: 'web-android' });
  await store.setSettings({ theme: 'deep', frameRate: 60, resolution: '2560x1440' });
  await store.putHost({
    roomId: 'room-abcdef', host: Uint8Array.from([7, 7, 7]), hostName: 'Studio', origin: 'https://rv.example', pairedAt: 3,
  });
}

export async function readEverything() {
  const store = await openStore();
  const host = await store.host('room-abcdef');
  return {
    persistent: store.persistent,
    device: await store.device(),
    settings: { ...(await store.settings()) },
    host: host && { ...host, host: [...host.host] },
  };
}

export async function damagedRecords() {
  await openStore();
  await writeRaw('kv', [
    ['settings', { theme: 'purple', sound: 'no', stats: 1, frameRate: 60, rendezvous: 'http://elsewhere.example', resolution: '1921x1081', glass: 'reduced', extra: { deep: true } }],
    ['device', { name: ' \n ', platform: 'web' }],
  ]);
  const good = { roomId: 'room-good-1', host: Uint8Array.from([1]), origin: 'https://rv.example' };
  await writeRaw('hosts', [
    [null, good],
    [null, { ...good, roomId: 'room-noblob', host: undefined }],
    [null, { ...good, roomId: 'room-empty-blob', host: new Uint8Array(0) }],
    [null, { ...good, roomId: 'room-remote-http', origin: 'http://10.1.1.1' }],
    [null, { ...good, roomId: 'short' }],
    [null, { ...good, roomId: 'room-partial', scope: 'admin', lastPath: 'p2p', pairedAt: 'yesterday', lastSeen: 9, junk: 1 }],
  ]);
  const store = await openStore();
  assert.deepEqual(await store.settings(), {
    ...SETTINGS_DEFAULTS, stats: false, sound: true, frameRate: '60', resolution: '1920x1080', glass: 'reduced',
  });
  assert.equal(await store.device(), null);
  const hosts = await store.hosts();
  assert.deepEqual(hosts.map((h) => h.roomId), ['room-partial', 'room-good-1']);
  const { host, ...partial } = hosts[0];
  assert.deepEqual(partial, {
    roomId: 'room-partial', hostName: 'Norvo OS', fingerprint: '', scope: 'control', origin: 'https://rv.example',
    pairedAt: 0, lastSeen: 9, lastPath: '',
  });
  // a damaged record stays until it is replaced or forgotten, and never fails a read
  assert.equal(await store.host('room-noblob'), null);
  await store.putHost({ ...good, roomId: 'room-noblob' });
  assert.ok(await store.host('room-noblob'));

  // settings that are no object at all read as the defaults, and a change lays over them
  await writeRaw('kv', [['settings', 'garbage'], ['device', 'also garbage']]);
  assert.deepEqual(await store.settings(), SETTINGS_DEFAULTS);
  assert.equal(await store.device(), null);
  assert.equal((await store.setSettings({ upscaling: 'off' })).upscaling, 'off');
  assert.deepEqual(await store.settings(), { ...SETTINGS_DEFAULTS, upscaling: 'off' });

  // text past its rule reads back within it: a name cut to its limit, a
  // computer's name and fingerprint that no pairing could give as their defaults
  for (const length of [95, 100_000]) {
    await writeRaw('kv', [['device', { name: 'n'.repeat(length), platform: 'web-linux' }]]);
    await writeRaw('hosts', [[null, { ...good, hostName: 'h'.repeat(length), fingerprint: 'F'.repeat(length) }]]);
    assert.deepEqual(await store.device(), { name: 'n'.repeat(64), platform: 'web-linux' });
    const read = await store.host('room-good-1');
    assert.deepEqual([read.hostName, read.fingerprint], ['Norvo OS', '']);
  }
}

export async function inMemoryWithoutIndexedDB() {
  const store = await openStore({ idb: null });
  assert.equal(store.persistent, false);
  await store.setDevice({ name: 'Nowhere', platform: 'web' });
  await store.setSettings({ sound: false });
  assert.equal((await store.device()).name, 'Nowhere');
  assert.equal((await store.settings()).sound, false);
  const names = (await indexedDB.databases()).map((d) => d.name);
  assert.ok(!names.includes(DB), 'nothing was written to IndexedDB');
  // a factory that is missing altogether falls back the same way
  const hidden = Object.getOwnPropertyDescriptor(globalThis, 'indexedDB') ?? Object.getOwnPropertyDescriptor(Object.getPrototypeOf(globalThis), 'indexedDB');
  Object.defineProperty(globalThis, 'indexedDB', { value: undefined, configurable: true });
  try {
    assert.equal((await openStore()).persistent, false);
  } finally {
    delete globalThis.indexedDB;
    if (!('indexedDB' in globalThis)) Object.defineProperty(globalThis, 'indexedDB', hidden);
  }
}

export async function failedOpenRejects() {
  // a newer database than this page knows cannot be opened at version 1
  const db = await request(indexedDB.open(DB, 2));
  db.close();
  await assert.rejects(openStore(), { name: 'VersionError' });
  // so does a factory whose open throws
  await assert.rejects(openStore({ idb: { open() { throw new DOMException('denied', 'SecurityError'); } } }), { name: 'SecurityError' });
}

// After the reload the database opens again, over what is there, and takes writes.
export async function rememberStoreForReload() {
  const store = await openStore();
  await store.setSettings({ prefer: 'performance' });
  return (await store.settings()).prefer;
}
