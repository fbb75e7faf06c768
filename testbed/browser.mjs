// Browser tests: Debian's Chromium driven through playwright-core (no browser
// of its own is ever downloaded), pages served by the static server, and test
// modules that run inside a page reported to node's test runner.
//
//   import { test } from 'node:test';
//   import { runInPage } from '../../../testbed/browser.mjs';
//   test('store in the browser', (t) => runInPage(t, new URL('./store.page.mjs', import.meta.url)));
//
// Every exported function of the page module becomes one subtest, run in a
// fresh browser context (so fresh storage) and called with { origin, args }.
// Throwing (for example through testbed/page-assert.mjs) fails it. The browser
// and the server close when the owning test ends, whether it passed or not.
import { chromium } from 'playwright-core';
import { startStaticServer, repoPath } from './static-server.mjs';

export const CHROMIUM = '/usr/bin/chromium';
export const LAUNCH_ARGS = Object.freeze([
  '--allow-loopback-in-peer-connection',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]);
export const BLANK = '/testbed/blank.html';
// For peers in two browsers (or contexts) on one machine: plain loopback host
// candidates in place of mDNS names, which nothing here resolves.
export const PEER_ARGS = Object.freeze(['--disable-features=WebRtcHideLocalIpsWithMdns']);

export function launchBrowser(options = {}) {
  return chromium.launch({
    executablePath: CHROMIUM,
    ...options,
    args: [...LAUNCH_ARGS, ...(options.args ?? [])],
  });
}

const browsers = new WeakMap();
const servers = new WeakMap();

// One browser per owning test, closed after it.
export function useBrowser(t, options) {
  let p = browsers.get(t);
  if (!p) {
    p = launchBrowser(options);
    browsers.set(t, p);
    t.after(async () => {
      const b = await p.catch(() => null);
      await b?.close().catch(() => {});
    });
  }
  return p;
}

// One static server per owning test, closed after it.
export function useServer(t, options) {
  let p = servers.get(t);
  if (!p) {
    p = startStaticServer(options);
    servers.set(t, p);
    t.after(async () => {
      const s = await p.catch(() => null);
      await s?.close();
    });
  }
  return p;
}

// Page modules are named by a file: URL, an absolute file path or a path
// relative to the repository, and served from the repository root.
const moduleUrl = (server, modulePath) => server.url(repoPath(modulePath));

// Opens a page in a fresh context. Returns { page, context, server, errors, close }.
// errors collects uncaught page errors and console errors, for failure messages.
export async function openPage(t, urlPath = BLANK, options = {}) {
  const server = options.server ?? (await useServer(t, options.serverOptions));
  const browser = options.browser ?? (await useBrowser(t));
  const context = await browser.newContext(options.contextOptions);
  const close = () => context.close().catch(() => {});
  t.after(close);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e?.stack ?? e}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console error: ${m.text()}`);
  });
  await page.goto(server.url(urlPath));
  return { page, context, server, browser, errors, close };
}

function pageFailure(result, errors, label) {
  const err = new Error(`${label}: ${result.name ? result.name + ': ' : ''}${result.message}`);
  if (result.code !== undefined) err.code = result.code;
  const tail = [result.stack ? `in page:\n${result.stack}` : '', ...errors].filter(Boolean).join('\n');
  if (tail) err.stack = `${err.message}\n${tail}`;
  return err;
}

async function callExport(page, url, name, arg, errors) {
  const result = await page.evaluate(
    async ({ url, name, arg }) => {
      try {
        const m = await import(url);
        if (typeof m[name] !== 'function') throw new Error(`the module has no exported function ${name}`);
        const value = await m[name](arg);
        return { ok: true, value: value === undefined ? null : value };
      } catch (e) {
        return { ok: false, name: e?.name, message: String(e?.message ?? e), stack: e?.stack, code: e?.code };
      }
    },
    { url, name, arg },
  );
  if (!result.ok) throw pageFailure(result, errors, name);
  return result.value;
}

/**
 * Loads a page module without running it: returns { page, call(name, arg), reload(), errors, close }.
 * call() runs one exported function in the page and gives back its (serialisable) result;
 * reload() reloads the page, so the next call imports the module afresh over the same storage.
 */
export async function loadInPage(t, modulePath, options = {}) {
  const opened = await openPage(t, options.page ?? BLANK, options);
  const url = moduleUrl(opened.server, modulePath);
  return {
    ...opened,
    url,
    call: (name, arg = {}) => callExport(opened.page, url, name, arg, opened.errors),
    reload: () => opened.page.reload(),
  };
}

/**
 * Runs every exported function of a page module (or options.only) as a subtest of t.
 * options.args reaches each as arg.args; options.timeout bounds each subtest (ms).
 */
export async function runInPage(t, modulePath, options = {}) {
  const server = options.server ?? (await useServer(t, options.serverOptions));
  const browser = options.browser ?? (await useBrowser(t));
  const names = options.only ?? (await listExports(t, server, browser, modulePath));
  if (names.length === 0) throw new Error(`no test functions exported by ${modulePath}`);
  for (const name of names) {
    await t.test(name, { timeout: options.timeout ?? 20_000 }, async (st) => {
      const opened = await loadInPage(st, modulePath, { ...options, server, browser });
      await opened.call(name, { origin: server.origin, args: options.args ?? {} });
    });
  }
}

async function listExports(t, server, browser, modulePath) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(server.url(BLANK));
    const url = moduleUrl(server, modulePath);
    const result = await page.evaluate(async (url) => {
      try {
        const m = await import(url);
        return { ok: true, names: Object.keys(m).filter((k) => typeof m[k] === 'function') };
      } catch (e) {
        return { ok: false, name: e?.name, message: String(e?.message ?? e), stack: e?.stack };
      }
    }, url);
    if (!result.ok) throw pageFailure(result, [], `loading ${url}`);
    return result.names;
  } finally {
    await context.close().catch(() => {});
  }
}
