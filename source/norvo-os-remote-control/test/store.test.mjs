// The store's rules as tables, and its behaviour on the in-memory backend.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  openStore, normalizeSettings, resolutionSetting, rendezvousOrigin, normalizeHost, normalizeDevice, SETTINGS_DEFAULTS, SETTINGS, PREFER,
  FRAME_RATES, FRAME_GEN_MODES, frameGenMode,
} from '../store.js';
import { storeCases } from './store-cases.mjs';

test('settings defaults and tables', () => {
  assert.deepEqual(SETTINGS_DEFAULTS, {
    theme: 'follow', glass: 'on', syncClipboard: true, rendezvous: '', pointerMode: 'direct', stats: false,
    sound: true, frameRate: 'auto', resolution: 'auto', upscaling: 'auto', frameGen: 'off', prefer: 'auto',
  });
  assert.deepEqual(PREFER, ['auto', 'quality', 'performance']);
  assert.deepEqual(FRAME_RATES, ['30', '60', '120', '240']);
  for (const t of [SETTINGS_DEFAULTS, PREFER, FRAME_RATES]) assert.ok(Object.isFrozen(t));
});

test('one table holds every setting: its default, its choices and its rule', () => {
  assert.deepEqual(Object.keys(SETTINGS), Object.keys(SETTINGS_DEFAULTS));
  assert.ok(Object.isFrozen(SETTINGS));
  for (const [field, rule] of Object.entries(SETTINGS)) {
    assert.ok(Object.isFrozen(rule), field);
    assert.equal(rule.fallback, SETTINGS_DEFAULTS[field], field);
    assert.equal(rule.read(undefined), rule.fallback, field);
    if (rule.values) {
      assert.ok(rule.values.includes(rule.fallback), field);
      for (const v of rule.values) assert.equal(rule.read(v), v, `${field} ${v}`);
    }
  }
  assert.deepEqual(SETTINGS.frameRate.values, ['auto', ...FRAME_RATES]);
  assert.equal(SETTINGS.prefer.values, PREFER);
  assert.deepEqual(FRAME_GEN_MODES, ['off', 'auto', 'on']);
  for (const [v, want] of [['auto', 'auto'], ['on', 'on'], ['off', 'off'], ['ON', 'off'], [true, 'off'], [undefined, 'off']]) {
    assert.equal(frameGenMode(v), want, String(v));
  }
});

test('normalizeSettings', async (t) => {
  await t.test('anything but an object gives the defaults', () => {
    for (const v of [undefined, null, 5, 'dark', true, [], [1, 2]]) {
      const s = normalizeSettings(v);
      assert.deepEqual(s, SETTINGS_DEFAULTS, String(v));
      assert.ok(Object.isFrozen(s));
    }
  });

  await t.test('field by field', () => {
    const cases = [
      ['theme', ['follow', 'dark', 'deep', 'light', 'system'], ['purple', 'Dark', 1, null], 'follow'],
      ['glass', ['on', 'reduced', 'off'], ['ON', 'glass', false], 'on'],
      ['syncClipboard', [true, false], ['false', 0, null, 1], true],
      ['pointerMode', ['trackpad', 'direct'], ['mouse', 'Trackpad', true], 'direct'],
      ['stats', [true, false], ['true', 1, {}], false],
      ['sound', [true, false], ['false', 0, null], true],
      ['upscaling', ['off', 'auto'], ['on', 'OFF', false], 'auto'],
      ['frameGen', ['off', 'auto', 'on'], ['sometimes', 'ON', true, 2, null], 'off'],
      ['prefer', ['auto', 'quality', 'performance'], ['speed', 'Quality', 0], 'auto'],
      ['frameRate', ['30', '60', '120', '240'], ['auto', '90', '060', 60.5, ' 60', true, null, undefined, [30, 60], {}, Object.create(null)], 'auto'],
      ['resolution', ['auto', '1920x1080'], ['big', '100x100', 1920, null], 'auto'],
    ];
    for (const [field, kept, refused, fallback] of cases) {
      for (const v of kept) assert.equal(normalizeSettings({ [field]: v })[field], v, `${field} ${String(v)}`);
      for (const [i, v] of refused.entries()) assert.equal(normalizeSettings({ [field]: v })[field], fallback, `${field} refused #${i}`);
    }
    const shaped = [
      ['frameRate', 60, '60'],
      ['frameRate', 240, '240'],
      // the value's text form decides, whatever its type
      ['frameRate', 120n, '120'],
      ['frameRate', [60], '60'],
      ['frameRate', { toString: () => '30' }, '30'],
      ['resolution', ' 3441 × 1441 ', '3440x1440'],
      ['resolution', 'AUTO', 'auto'],
      ['rendezvous', '  https://rv.example/path?q=1  ', 'https://rv.example/path?q=1'],
      ['rendezvous', 'http://localhost:8443', 'http://localhost:8443'],
      ['rendezvous', '   ', ''],
      ['rendezvous', 'http://rv.example', ''],
      ['rendezvous', 'wss://rv.example', ''],
      ['rendezvous', 'not a url', ''],
      ['rendezvous', 7, ''],
    ];
    for (const [field, v, want] of shaped) assert.equal(normalizeSettings({ [field]: v })[field], want, `${field} ${want}`);
  });

  await t.test('unknown fields are dropped, the order is fixed', () => {
    const s = normalizeSettings({ extra: 1, prefer: 'quality', theme: 'dark' });
    assert.deepEqual(Object.keys(s), Object.keys(SETTINGS_DEFAULTS));
    assert.equal(s.prefer, 'quality');
  });
});

test('resolutionSetting', () => {
  const cases = [
    ['3840x2160', '3840x2160'],
    [' 3441 × 1441 ', '3440x1440'],
    ['3440 × 1441', '3440x1440'],
    ['1920X1080', '1920x1080'],
    ['1920*1080', '1920x1080'],
    ['1921x1081', '1920x1080'],
    ['0640x0480', '640x480'],
    ['320x240', '320x240'],
    ['7680x4320', '7680x4320'],
    ['AUTO', 'auto'],
    [' auto ', 'auto'],
    ['319x240', null],
    ['320x239', null],
    ['7681x4320', null],
    ['7680x4321', null],
    ['12345x1000', null],
    ['1920x', null],
    ['x1080', null],
    ['1920 by 1080', null],
    ['1920x1080x2', null],
    ['１９２０x1080', null],
    ['', null],
    [1920, null],
    [null, null],
    [undefined, null],
  ];
  for (const [text, want] of cases) assert.equal(resolutionSetting(text), want, String(text));
});

test('rendezvousOrigin', () => {
  const cases = [
    ['https://rv.example/a/b?c=d#e', 'https://rv.example'],
    ['https://rv.example:443/', 'https://rv.example'],
    ['https://rv.example:8443', 'https://rv.example:8443'],
    ['HTTPS://RV.Example', 'https://rv.example'],
    ['https://10.1.2.3', 'https://10.1.2.3'],
    ['http://127.0.0.1:8080/x', 'http://127.0.0.1:8080'],
    ['http://localhost:3000', 'http://localhost:3000'],
    ['http://LOCALHOST', 'http://localhost'],
    ['http://[::1]:9000', 'http://[::1]:9000'],
    ['http://rv.dev.localhost', 'http://rv.dev.localhost'],
    ['http://a.localhost:81', 'http://a.localhost:81'],
    ['http://rv.example', null],
    ['http://127.0.0.2', null],
    ['http://10.0.0.1', null],
    ['http://localhost.example', null],
    ['http://notlocalhost', null],
    ['http://.localhost', null],
    ['ws://localhost', null],
    ['wss://rv.example', null],
    ['ftp://rv.example', null],
    ['file:///etc/passwd', null],
    ['javascript:alert(1)', null],
    ['rv.example', null],
    ['/relative', null],
    ['', null],
    [null, null],
    [42, null],
  ];
  for (const [text, want] of cases) assert.equal(rendezvousOrigin(text), want, String(text));
});

test('normalizeHost', async (t) => {
  const good = {
    roomId: 'room_ID-0123',
    host: Uint8Array.from([1, 2]),
    hostName: 'Studio',
    fingerprint: '0000 1111 2222 3333',
    scope: 'view',
    origin: 'https://rv.example',
    pairedAt: 1.5,
    lastSeen: 2,
    lastPath: 'relay',
  };

  await t.test('a valid record is kept whole, frozen, with its own blob', () => {
    const h = normalizeHost({ ...good, extra: 1 });
    assert.deepEqual(h, good);
    assert.deepEqual(Object.keys(h), Object.keys(good));
    assert.ok(Object.isFrozen(h));
    assert.notEqual(h.host, good.host);
  });

  await t.test('a failing required field drops it', () => {
    const dropped = [
      ['roomId', undefined],
      ['roomId', 'short'],
      ['roomId', 'x'.repeat(65)],
      ['roomId', 'room id with spaces'],
      ['roomId', 'room/0123'],
      ['roomId', 12345678],
      ['host', undefined],
      ['host', new Uint8Array(0)],
      ['host', [1, 2]],
      ['host', new ArrayBuffer(2)],
      ['host', 'AQI'],
      ['origin', undefined],
      ['origin', 'http://rv.example'],
      ['origin', 'rv.example'],
      ['origin', 'wss://rv.example'],
    ];
    for (const [field, v] of dropped) assert.equal(normalizeHost({ ...good, [field]: v }), null, `${field} ${String(v)}`);
    for (const v of [null, undefined, 'room', [good]]) assert.equal(normalizeHost(v), null);
    assert.ok(normalizeHost({ ...good, roomId: 'x'.repeat(64) }));
    assert.ok(normalizeHost({ ...good, roomId: 'abcdefgh' }));
  });

  await t.test('other fields take their defaults', () => {
    const cases = [
      ['hostName', undefined, 'Norvo OS'],
      ['hostName', 7, 'Norvo OS'],
      ['hostName', '', ''],
      // the pairing messages carry a computer's name in at most 64 bytes
      ['hostName', 'é'.repeat(32), 'é'.repeat(32)],
      ['hostName', 'x'.repeat(64), 'x'.repeat(64)],
      ['hostName', 'é'.repeat(33), 'Norvo OS'],
      ['hostName', 'x'.repeat(95), 'Norvo OS'],
      ['hostName', 'x'.repeat(100_000), 'Norvo OS'],
      ['fingerprint', null, ''],
      ['fingerprint', '3f9a 1c2b 77e0 41d5', '3f9a 1c2b 77e0 41d5'],
      ['fingerprint', '3F9A1C2B77E041D5', ''],
      ['fingerprint', '3F9A 1C2B 77E0 41D5 ', ''],
      ['fingerprint', 'GGGG 1C2B 77E0 41D5', ''],
      ['fingerprint', '3F9A '.repeat(20_000), ''],
      ['scope', 'admin', 'control'],
      ['scope', 'control', 'control'],
      ['scope', undefined, 'control'],
      ['pairedAt', NaN, 0],
      ['pairedAt', Infinity, 0],
      ['pairedAt', '5', 0],
      ['lastSeen', undefined, 0],
      ['lastSeen', -3, -3],
      ['lastPath', 'p2p', ''],
      ['lastPath', 'direct', 'direct'],
      ['lastPath', undefined, ''],
    ];
    for (const [field, v, want] of cases) assert.equal(normalizeHost({ ...good, [field]: v })[field], want, `${field} ${String(v)}`);
  });
});

test('normalizeDevice', () => {
  const cases = [
    [{ name: 'Pad', platform: 'web-linux' }, { name: 'Pad', platform: 'web-linux' }],
    [{ name: 'Pad', platform: 'web-linux', extra: 1 }, { name: 'Pad', platform: 'web-linux' }],
    [{ name: '  Ada \n\t tablet  ' }, { name: 'Ada tablet', platform: '' }],
    // the form setDevice writes reads back unchanged, a cut that ends in a space too
    [{ name: 'x'.repeat(63) + ' ', platform: 'app' }, { name: 'x'.repeat(63) + ' ', platform: 'app' }],
    [{ name: 'a'.repeat(63) + '😀b', platform: 'app' }, { name: 'a'.repeat(63), platform: 'app' }],
    [{ name: 'n'.repeat(95), platform: 'web' }, { name: 'n'.repeat(64), platform: 'web' }],
    [{ name: 'n'.repeat(100_000), platform: 'p'.repeat(100_000) }, { name: 'n'.repeat(64), platform: '' }],
    [{ name: 'Pad', platform: 'é'.repeat(17) }, { name: 'Pad', platform: '' }],
    [{ name: 'Pad', platform: 7 }, { name: 'Pad', platform: '' }],
    [{ name: ' \n ', platform: 'web' }, null],
    [{ name: 5 }, null],
    [{ platform: 'web' }, null],
    ['Pad', null],
    [null, null],
  ];
  for (const [stored, want] of cases) assert.deepEqual(normalizeDevice(stored), want, JSON.stringify(stored)?.slice(0, 40));
});

// A stand-in IndexedDB that answers what was stored, past the store's own rules.
function storedAs({ kv = {}, hosts = [] }) {
  const database = {
    objectStoreNames: { contains: () => true },
    transaction(name) {
      const tx = { error: null, abort() {} };
      const answer = (result) => {
        const req = {};
        queueMicrotask(() => {
          req.result = result;
          req.onsuccess?.();
          tx.oncomplete();
        });
        return req;
      };
      tx.objectStore = () => ({ get: (key) => answer(structuredClone(kv[key])), getAll: () => answer(structuredClone(hosts)) });
      return tx;
    },
  };
  return {
    open() {
      const req = {};
      queueMicrotask(() => {
        req.result = database;
        req.onsuccess();
      });
      return req;
    },
  };
}

test('stored text reads back within its rule', async () => {
  const host = { roomId: 'room-0001', host: Uint8Array.from([1]), origin: 'https://rv.example', pairedAt: 1 };
  for (const length of [95, 100_000]) {
    const store = await openStore({
      idb: storedAs({
        kv: { device: { name: 'n'.repeat(length), platform: 'web-linux' } },
        hosts: [{ ...host, hostName: 'h'.repeat(length), fingerprint: 'F'.repeat(length) }],
      }),
    });
    assert.deepEqual(await store.device(), { name: 'n'.repeat(64), platform: 'web-linux' }, `${length}`);
    const [read] = await store.hosts();
    assert.deepEqual([read.hostName, read.fingerprint], ['Norvo OS', ''], `${length}`);
  }
});

test('the store on in-memory maps', async (t) => {
  const store = await openStore({ idb: null });
  assert.equal(store.persistent, false);
  assert.ok(Object.isFrozen(store));
  // node has no IndexedDB of its own: the default falls back too
  assert.equal((await openStore()).persistent, false);
  for (const [name, run] of Object.entries(storeCases)) {
    await t.test(name, () => run(() => openStore({ idb: null })));
  }
});

test('a failing open rejects with its error', async () => {
  const boom = new Error('open refused');
  const failing = {
    open() {
      const req = {};
      queueMicrotask(() => {
        req.error = boom;
        req.onerror?.();
      });
      return req;
    },
  };
  await assert.rejects(openStore({ idb: failing }), boom);
  const throwing = { open: () => { throw new DOMException('no storage here', 'SecurityError'); } };
  await assert.rejects(openStore({ idb: throwing }), { name: 'SecurityError' });
});

test('transaction failures reach the caller', async () => {
  // A stand-in database whose transactions end the way each case says.
  const database = (end) => ({
    objectStoreNames: { contains: () => true },
    transaction() {
      const tx = { error: null, abort() {} };
      const req = {};
      tx.objectStore = () => ({ get: () => req, put: () => req, getAll: () => req, delete: () => req });
      queueMicrotask(() => end(tx, req));
      return tx;
    },
  });
  const factory = (end) => ({
    open() {
      const req = {};
      queueMicrotask(() => {
        req.result = database(end);
        req.onsuccess();
      });
      return req;
    },
  });
  const requestError = new DOMException('read failed', 'UnknownError');
  const txError = new DOMException('quota', 'QuotaExceededError');
  const cases = [
    ['an abort without an error', (tx) => tx.onabort(), { message: 'storage transaction aborted' }],
    ['an abort with its error', (tx) => ((tx.error = txError), tx.onabort()), txError],
    ['a failed request', (tx, req) => ((req.error = requestError), tx.onerror({ target: req }), tx.onabort()), requestError],
    ['a transaction error', (tx) => ((tx.error = txError), tx.onerror({ target: tx })), txError],
  ];
  for (const [label, end, error] of cases) {
    const store = await openStore({ idb: factory(end) });
    assert.equal(store.persistent, true);
    for (const run of [() => store.settings(), () => store.setSettings({ sound: false }), () => store.hosts(), () => store.forgetHost('room-0001')]) {
      await assert.rejects(run(), error, label);
    }
  }
  // a success answers only once the transaction completes
  const completes = factory((tx, req) => {
    req.result = { theme: 'dark' };
    req.onsuccess?.();
    tx.oncomplete();
  });
  assert.equal((await (await openStore({ idb: completes })).settings()).theme, 'dark');
});
