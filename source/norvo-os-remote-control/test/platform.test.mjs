// The platform word and the default device name for real user agents, inside
// and outside the app; touch devices; the clipboard's way by what the page has.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { platformName, defaultDeviceName, isTouchDevice, clipboardAccess, isApp } from '../app/platform.js';
import { BRIDGE_GLOBAL } from '../carrier-native.js';

const UA = {
  chromeWindows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
  edgeWindows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.2903.86',
  firefoxWindows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0',
  safariMac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Safari/605.1.15',
  chromeMac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
  firefoxMac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14.7; rv:133.0) Gecko/20100101 Firefox/133.0',
  safariIphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1',
  chromeIphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_7 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/131.0.6778.73 Mobile/15E148 Safari/604.1',
  safariIpadOld: 'Mozilla/5.0 (iPad; CPU OS 16_7 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.6 Mobile/15E148 Safari/604.1',
  ipod: 'Mozilla/5.0 (iPod touch; CPU iPhone OS 15_8 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/15.6 Mobile/15E148 Safari/604.1',
  chromeAndroid: 'Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36',
  firefoxAndroid: 'Mozilla/5.0 (Android 14; Mobile; rv:133.0) Gecko/133.0 Firefox/133.0',
  chromeLinux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
  headless: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.0.0 Safari/537.36',
  firefoxUbuntu: 'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0',
  chromeOs: 'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
  webView2: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.2903.86',
  curl: 'curl/8.5.0',
  empty: '',
};

const scopeOf = (ua, { touch = 0, app = false, coarse = false, clipboard } = {}) => ({
  navigator: { userAgent: ua, maxTouchPoints: touch, ...(clipboard ? { clipboard } : {}) },
  matchMedia: (q) => ({ matches: q === '(pointer: coarse)' && coarse }),
  ...(app ? { [BRIDGE_GLOBAL]: { invoke: async (command, args) => ({ command, args }) } } : {}),
});

test('platform words and default names', () => {
  // [user agent, options, platform word, default name]
  const rows = [
    [UA.chromeWindows, {}, 'web-windows', 'Chrome on Windows PC'],
    [UA.edgeWindows, {}, 'web-windows', 'Edge on Windows PC'],
    [UA.firefoxWindows, {}, 'web-windows', 'Firefox on Windows PC'],
    [UA.safariMac, {}, 'web-macos', 'Safari on Mac'],
    [UA.chromeMac, {}, 'web-macos', 'Chrome on Mac'],
    [UA.firefoxMac, {}, 'web-macos', 'Firefox on Mac'],
    [UA.safariMac, { touch: 1 }, 'web-macos', 'Safari on Mac'],
    // an iPad that names Macintosh is told by its touch points, and is an iPad
    [UA.safariMac, { touch: 5 }, 'web-ios', 'Safari on iPad'],
    [UA.safariIphone, { touch: 5 }, 'web-ios', 'Safari on iPhone'],
    [UA.chromeIphone, { touch: 5 }, 'web-ios', 'Safari on iPhone'],
    [UA.safariIpadOld, { touch: 5 }, 'web-ios', 'Safari on iPad'],
    [UA.ipod, { touch: 5 }, 'web-ios', 'Safari on iPhone'],
    [UA.chromeAndroid, { touch: 5 }, 'web-android', 'Chrome on Android device'],
    [UA.firefoxAndroid, { touch: 5 }, 'web-android', 'Firefox on Android device'],
    [UA.chromeLinux, {}, 'web-linux', 'Chrome on Linux PC'],
    [UA.headless, {}, 'web-linux', 'Chrome on Linux PC'],
    [UA.firefoxUbuntu, {}, 'web-linux', 'Firefox on Linux PC'],
    [UA.chromeOs, {}, 'web-linux', 'Chrome on Linux PC'],
    [UA.curl, {}, 'web-other', 'Browser on Device'],
    [UA.empty, {}, 'web-other', 'Browser on Device'],
    // inside the app: the base alone
    [UA.webView2, { app: true }, 'app-windows', 'Windows PC'],
    [UA.chromeAndroid, { app: true, touch: 5 }, 'app-android', 'Android device'],
    [UA.safariMac, { app: true, touch: 5 }, 'app-ios', 'iPad'],
    [UA.safariIphone, { app: true, touch: 5 }, 'app-ios', 'iPhone'],
    [UA.safariMac, { app: true }, 'app-macos', 'Mac'],
    [UA.chromeLinux, { app: true }, 'app-linux', 'Linux PC'],
  ];
  for (const [ua, options, word, name] of rows) {
    const scope = scopeOf(ua, options);
    assert.equal(platformName(scope), word, `${ua} ${JSON.stringify(options)}`);
    assert.equal(defaultDeviceName(scope), name, `${ua} ${JSON.stringify(options)}`);
  }
});

test('isApp and isTouchDevice', () => {
  assert.equal(isApp(scopeOf('', { app: true })), true);
  assert.equal(isApp(scopeOf('')), false);
  assert.equal(isApp({ [BRIDGE_GLOBAL]: 'not an object' }), false);
  assert.equal(isTouchDevice(scopeOf('', { coarse: true })), true);
  assert.equal(isTouchDevice(scopeOf('', { touch: 1 })), true);
  assert.equal(isTouchDevice(scopeOf('')), false);
  assert.equal(isTouchDevice({ navigator: {} }), false);
});

test("the clipboard: the page's own where it has one, else the shell's", async () => {
  const own = { readText: async () => 'mine', writeText: async (t) => `wrote ${t}` };
  const web = clipboardAccess(scopeOf('', { clipboard: own }));
  assert.equal(web.usable, true);
  assert.equal(await web.read(), 'mine');
  assert.equal(await web.write('x'), 'wrote x');

  const app = clipboardAccess(scopeOf('', { app: true }));
  assert.equal(app.usable, true);
  assert.deepEqual(await app.read(), { command: 'plugin:clipboard-manager|read_text', args: undefined });
  assert.deepEqual(await app.write('t'), { command: 'plugin:clipboard-manager|write_text', args: { text: 't' } });

  const none = clipboardAccess(scopeOf(''));
  assert.equal(none.usable, false);
  await assert.rejects(none.read());
});

test("a stored computer's origins: its record's, the blob's, then its record's again", async (t) => {
  const { hostOrigins } = await import('../app/platform.js');
  const blob = new Uint8Array([7, 7]);
  const record = { roomId: 'room-abcdef', host: blob, origin: 'https://paired.example' };
  const core = (info) => ({
    hostInfo(b) {
      if (b !== blob) throw new Error('not the stored blob');
      if (info instanceof Error) throw info;
      return info;
    },
  });
  await t.test("the blob's origins, read from the record's blob", () => {
    assert.deepEqual(hostOrigins(core({ origins: ['https://a.example', 'https://b.example'] }), record), [
      'https://paired.example', 'https://a.example', 'https://b.example', 'https://paired.example',
    ]);
  });
  await t.test('a blob without origins gives its rendezvous', () => {
    assert.deepEqual(hostOrigins(core({ origins: [], rendezvous: 'https://r.example' }), record), [
      'https://paired.example', 'https://r.example', 'https://paired.example',
    ]);
  });
  await t.test('a blob the core cannot read gives the record alone', () => {
    assert.deepEqual(hostOrigins(core(new Error('malformed')), record), ['https://paired.example']);
  });
});

test("the app module's shared names", async () => {
  const app = await import('../app.js');
  for (const name of ['isApp', 'platformName', 'defaultDeviceName', 'isTouchDevice', 'linkFromLocation', 'hostOrigins', 'coreBytes', 'opusReady', 'applyLook']) {
    assert.equal(typeof app[name], 'function', name);
  }
  assert.equal(typeof app.clip?.read, 'function');
});

test('the opened link leaves the address bar when its fragment is longer than 8 characters', async () => {
  const { linkFromLocation } = await import('../app/platform.js');
  const scopeAt = (href) => {
    const url = new URL(href);
    const replaced = [];
    const scope = {
      location: { href: url.href, hash: url.hash, pathname: url.pathname, search: url.search },
      history: { state: 'kept', replaceState: (...args) => replaced.push(args) },
    };
    return { scope, replaced };
  };
  // [address, opened link, replacement]
  const rows = [
    ['https://rv.example/p?x=1#1234567', null, null],
    ['https://rv.example/p?x=1#12345678', 'https://rv.example/p?x=1#12345678', ['kept', '', '/p?x=1']],
    ['https://rv.example/', null, null],
  ];
  for (const [href, link, replacement] of rows) {
    const { scope, replaced } = scopeAt(href);
    assert.equal(linkFromLocation(scope), link, href);
    assert.deepEqual(replaced, replacement ? [replacement] : [], href);
  }
});

test("the core's files: fetched beside the page, checked by digest where the page can", async (t) => {
  const { coreBytes, opusReady, digestText } = await import('../app/platform.js');
  const { page } = await import('../app/state.js');
  const bytes = new Uint8Array([1, 2, 3]).buffer;
  const good = digestText(await crypto.subtle.digest('SHA-384', bytes));
  const fetchOf = (status) => async (url) => ({ ok: status === 200, status, url: String(url), arrayBuffer: async () => bytes });
  const base = new URL('https://rv.example/app/core/');
  await t.test('a status, a digest that differs, and a page without Web Crypto', async () => {
    await assert.rejects(coreBytes('corvane.wasm', good, { fetchImpl: fetchOf(404), base }), { message: "The client's core could not be loaded (404)." });
    await assert.rejects(coreBytes('corvane.wasm', good.replace(/.$/, (c) => (c === 'A' ? 'B' : 'A')), { fetchImpl: fetchOf(200), base }), {
      message: "The client's files do not match each other. Reload the page.",
    });
    assert.equal(await coreBytes('corvane.wasm', good, { fetchImpl: fetchOf(200), base }), bytes);
    assert.equal(await coreBytes('corvane.wasm', 'sha384-other', { fetchImpl: fetchOf(200), base, subtle: null }), bytes);
  });
  await t.test("the Opus module loads once for every caller, into the page's core; a failed load is tried again", async () => {
    let fetches = 0;
    let fail = true;
    const loaded = [];
    const load = () => {
      fetches++;
      return fail ? Promise.reject(new Error('offline')) : Promise.resolve(new Uint8Array([9]));
    };
    const core = { loadOpus: async (b) => loaded.push(b) };
    page.state = { core };
    await assert.rejects(opusReady(undefined, { bytes: load }), { message: 'offline' });
    fail = false;
    await Promise.all([opusReady(undefined, { bytes: load }), opusReady(undefined, { bytes: load })]);
    assert.equal(fetches, 2);
    assert.equal(loaded.length, 1);
    // a fresh core in place of one that trapped loads the module for itself, from the bytes fetched
    const fresh = { loadOpus: async (b) => loaded.push(b) };
    page.state = { core: fresh };
    await opusReady(undefined, { bytes: load });
    assert.equal(fetches, 2);
    assert.equal(loaded.length, 2);
    page.state = null;
  });
});
