// The store on real IndexedDB in Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, useServer, loadInPage } from '../../../testbed/browser.mjs';
import { storeCases } from './store-cases.mjs';

const PAGE = new URL('./store.page.mjs', import.meta.url);

test('the store on IndexedDB', async (t) => {
  const p = await loadInPage(t, PAGE, { browser: await useBrowser(t), server: await useServer(t) });
  // one page for every step: a reload closes the store's connections, then the database goes
  const fresh = async () => {
    await p.reload();
    await p.call('reset');
  };
  const inPage = async (_, name, arg) => {
    await fresh();
    return p.call(name, arg);
  };

  for (const name of Object.keys(storeCases)) {
    await t.test(name, (st) => inPage(st, 'runCase', { args: { name } }));
  }

  await t.test('database shape', (st) => inPage(st, 'databaseShape'));

  await t.test('what was written is there after a reload', async () => {
    await fresh();
    await p.call('writeEverything');
    await p.reload();
    assert.deepEqual(await p.call('readEverything'), {
      persistent: true,
      device: { name: 'Kitchen tablet', platform: 'web-android' },
      settings: {
        theme: 'deep', glass: 'on', syncClipboard: true, rendezvous: '', pointerMode: 'direct', stats: false, sound: true,
        frameRate: '60', resolution: '2560x1440', upscaling: 'auto', frameGen: 'off', prefer: 'auto',
      },
      host: {
        roomId: 'room-abcdef', host: [7, 7, 7], hostName: 'Studio', fingerprint: '', scope: 'control',
        origin: 'https://rv.example', pairedAt: 3, lastSeen: 0, lastPath: '',
      },
    });
    assert.equal(await p.call('rememberStoreForReload'), 'performance');
  });

  await t.test('damaged and partial records', (st) => inPage(st, 'damagedRecords'));
  await t.test('in memory without IndexedDB', (st) => inPage(st, 'inMemoryWithoutIndexedDB'));
  await t.test('a failed open rejects', (st) => inPage(st, 'failedOpenRejects'));
});
