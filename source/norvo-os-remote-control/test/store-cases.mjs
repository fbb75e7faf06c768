// The store's behaviour, written once and run against each backend: in node on
// the in-memory maps, in Chromium on IndexedDB. Each case takes open(), which
// answers a store over empty storage.
import { assert } from '../../../testbed/page-assert.mjs';
import { SETTINGS_DEFAULTS } from '../store.js';

const blob = (...b) => Uint8Array.from(b);
const record = (over = {}) => ({
  roomId: 'room-0001',
  host: blob(1, 2, 3),
  hostName: 'Studio',
  fingerprint: 'AAAA BBBB CCCC DDDD',
  scope: 'control',
  origin: 'https://rv.example',
  pairedAt: 1000,
  lastSeen: 0,
  lastPath: '',
  ...over,
});

export const storeCases = {
  async emptyStore(open) {
    const store = await open();
    assert.equal(await store.device(), null);
    assert.deepEqual(await store.settings(), SETTINGS_DEFAULTS);
    assert.ok(Object.isFrozen(await store.settings()));
    assert.deepEqual(await store.hosts(), []);
    assert.equal(await store.host('room-0001'), null);
  },

  async deviceNames(open) {
    const store = await open();
    const cases = [
      ['  Ada \n\t  tablet  ', 'Ada tablet'],
      ['x'.repeat(63) + ' more letters', 'x'.repeat(63) + ' '],
      ['é'.repeat(64), 'é'.repeat(64)],
      ['a'.repeat(80), 'a'.repeat(64)],
      // the limit counts UTF-16 code units, but never keeps half of a pair
      ['a'.repeat(63) + '😀b', 'a'.repeat(63)],
      ['a'.repeat(62) + '😀b', 'a'.repeat(62) + '😀'],
      [42, '42'],
    ];
    for (const [name, clean] of cases) {
      const answer = await store.setDevice({ name, platform: 'web-linux' });
      assert.deepEqual(answer, { name: clean, platform: 'web-linux' }, JSON.stringify(name));
      assert.deepEqual(await store.device(), { name: clean, platform: 'web-linux' });
    }
    await store.setDevice({ name: 'Kept', platform: 'app-windows' });
    for (const name of ['   \n\t ', '', undefined, null]) {
      await assert.rejects(store.setDevice({ name, platform: 'web' }), { message: 'A device name is needed.' });
    }
    await assert.rejects(store.setDevice(), { message: 'A device name is needed.' });
    assert.deepEqual(await store.device(), { name: 'Kept', platform: 'app-windows' });
    assert.deepEqual(await store.setDevice({ name: 'No platform' }), { name: 'No platform', platform: '' });
  },

  async settingsChanges(open) {
    const store = await open();
    const stored = await store.setSettings({ frameRate: 120, theme: 'dark', extra: 1 });
    assert.equal(stored.frameRate, '120');
    assert.ok(Object.isFrozen(stored));
    assert.deepEqual(await store.settings(), { ...SETTINGS_DEFAULTS, frameRate: '120', theme: 'dark' });
    // an invalid value in a patch takes the default, not the old value
    await store.setSettings({ theme: 'purple' });
    assert.equal((await store.settings()).theme, 'follow');
    assert.equal((await store.settings()).frameRate, '120', 'other fields stay');
    await store.setSettings({ extra: 1 });
    assert.deepEqual(Object.keys(await store.settings()), Object.keys(SETTINGS_DEFAULTS));
    assert.deepEqual(await store.setSettings(null), await store.settings());
    await store.setSettings({ frameGen: 'sometimes', rendezvous: ' http://elsewhere.example ' });
    assert.equal((await store.settings()).frameGen, 'off');
    assert.equal((await store.settings()).rendezvous, '');
  },

  async overlappingSettingsBothLand(open) {
    const store = await open();
    const [a, b, c] = await Promise.all([
      store.setSettings({ sound: false }),
      store.setSettings({ stats: true }),
      store.setSettings({ prefer: 'quality' }),
    ]);
    assert.equal(a.sound, false);
    assert.deepEqual([b.sound, b.stats], [false, true], 'the second change read the first one’s write');
    assert.deepEqual([c.sound, c.stats, c.prefer], [false, true, 'quality']);
    assert.deepEqual(await store.settings(), { ...SETTINGS_DEFAULTS, sound: false, stats: true, prefer: 'quality' });
  },

  async hostRecords(open) {
    const store = await open();
    const saved = await store.putHost(record({ extra: 'dropped', scope: 'admin', lastPath: 'p2p' }));
    assert.ok(Object.isFrozen(saved));
    assert.equal(saved.scope, 'control');
    assert.equal(saved.lastPath, '');
    assert.ok(!('extra' in saved));
    for (const bad of [record({ roomId: undefined }), record({ host: blob() }), record({ origin: 'http://10.0.0.1:8080' }), null]) {
      await assert.rejects(store.putHost(bad), { message: "This computer's pairing could not be saved." });
    }
    assert.equal((await store.hosts()).length, 1, 'a refused record writes nothing');

    // most recent of lastSeen and pairedAt first; equal ones in the backend's
    // order, which is insertion here and roomId on IndexedDB, the same for these
    await store.putHost(record({ roomId: 'room-0002', pairedAt: 5000 }));
    await store.putHost(record({ roomId: 'room-0003', pairedAt: 10, lastSeen: 7000 }));
    await store.putHost(record({ roomId: 'room-0009', pairedAt: 1000 }));
    assert.deepEqual((await store.hosts()).map((h) => h.roomId), ['room-0003', 'room-0002', 'room-0001', 'room-0009']);
    // the same computer again replaces its record
    await store.putHost(record({ roomId: 'room-0002', hostName: 'Renamed', pairedAt: 5000 }));
    const hosts = await store.hosts();
    assert.equal(hosts.length, 4);
    assert.equal((await store.host('room-0002')).hostName, 'Renamed');
    assert.deepEqual((await store.host('room-0001')).host, blob(1, 2, 3));

    await store.forgetHost('room-0002');
    await store.forgetHost('room-0002');
    await store.forgetHost('never-there');
    assert.equal(await store.host('room-0002'), null);
    assert.equal((await store.hosts()).length, 3);
  },

  async touchHost(open) {
    const store = await open();
    assert.equal(await store.touchHost('room-0001', { lastSeen: 5 }), null);
    assert.deepEqual(await store.hosts(), [], 'an unknown room writes nothing');
    await store.putHost(record({ lastPath: 'relay' }));
    const kept = await store.touchHost('room-0001', { lastSeen: 9000 });
    assert.deepEqual([kept.lastSeen, kept.lastPath, [...kept.host]], [9000, 'relay', [1, 2, 3]], 'no path or blob given keeps them');
    const cleared = await store.touchHost('room-0001', { lastSeen: 9001, lastPath: '' });
    assert.equal(cleared.lastPath, '');
    const renewed = await store.touchHost('room-0001', { lastPath: 'direct', host: blob(9, 9) });
    assert.ok(renewed.lastSeen >= Date.now() - 60_000, 'lastSeen defaults to now');
    assert.deepEqual(await store.host('room-0001'), renewed);
    assert.deepEqual([...(await store.host('room-0001')).host], [9, 9]);
  },

  async storedValuesAreCopies(open) {
    const store = await open();
    const r = record();
    await store.putHost(r);
    r.host[0] = 0xee;
    r.hostName = 'changed';
    assert.deepEqual((await store.host('room-0001')).host, blob(1, 2, 3));
    const first = await store.host('room-0001');
    first.host[1] = 0xee;
    assert.deepEqual((await store.host('room-0001')).host, blob(1, 2, 3));
    const device = { name: 'Pad', platform: 'web' };
    await store.setDevice(device);
    (await store.device()).name = 'changed';
    assert.equal((await store.device()).name, 'Pad');
  },
};
