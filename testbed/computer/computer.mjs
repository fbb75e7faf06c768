// Node's handle on the test computer: it opens the computer's page in headless
// Chromium, starts it against a rendezvous service, and hands out its control
// API. Every event the page reports is kept in order and can be waited for.
//
//   const computer = await startComputer({ rendezvous: service.origin });
//   computer.link                     // the pairing link to open on a device
//   await computer.next('paired')     // the next event of a type (or a predicate)
//   await computer.script({ rotate: true })
//   await computer.bye('off')
import { createHash } from 'node:crypto';
import { launchBrowser, PEER_ARGS } from '../browser.mjs';
import { startStaticServer } from '../static-server.mjs';

export const COMPUTER_PAGE = '/testbed/computer/computer.html';

/** [Pure] The fingerprint a device shows for a host key (hex): its SHA-384's first 8 bytes, "3F9A 1C2B 77E0 41D5". */
export function fingerprintOf(hostKeyHex) {
  const hex = createHash('sha384').update(Buffer.from(hostKeyHex, 'hex')).digest('hex').slice(0, 16).toUpperCase();
  return hex.match(/..../g).join(' ');
}

/**
 * options: rendezvous (origin, required), linkOrigin (the origin of the pairing
 * link; the rendezvous's by default), label (a computer name at the service),
 * desktop {width, height}, viewOnly, codeOrigin (an origin the code names),
 * browser and server (shared ones; else its own, closed by close()), onEvent.
 */
export async function startComputer(options) {
  const own = [];
  const server = options.server ?? (await startStaticServer());
  if (!options.server) own.push(() => server.close());
  const browser = options.browser ?? (await launchBrowser({ args: PEER_ARGS }));
  if (!options.browser) own.unshift(() => browser.close());
  const context = await browser.newContext();
  own.unshift(() => context.close());

  const events = [];
  const waiters = [];
  const settle = () => {
    for (let i = 0; i < waiters.length; i++) {
      const w = waiters[i];
      const at = events.findIndex((e, n) => n >= w.since && w.match(e));
      if (at < 0) continue;
      waiters.splice(i--, 1);
      clearTimeout(w.timer);
      w.resolve(events[at]);
    }
  };
  const push = (e) => {
    events.push(e);
    options.onEvent?.(e);
    settle();
  };

  try {
    const page = await context.newPage();
    page.on('pageerror', (e) => push({ t: 'fault', where: 'page', message: String(e?.stack ?? e) }));
    await page.exposeFunction('computerEvent', push);
    await page.goto(server.url(COMPUTER_PAGE));
    await page.waitForFunction(() => globalThis.computer !== undefined);
    const started = await page.evaluate((o) => globalThis.computer.start(o), {
      rendezvous: options.rendezvous,
      linkOrigin: options.linkOrigin,
      label: options.label ?? null,
      desktop: options.desktop ?? {},
      viewOnly: options.viewOnly ?? false,
      codeOrigin: options.codeOrigin ?? '',
    });
    const call = (name, ...args) => page.evaluate(([n, a]) => globalThis.computer[n](...a), [name, args]);

    let closed = false;
    const handle = {
      page,
      browser,
      events,
      roomId: started.roomId,
      hostKey: started.hostKey,
      hostName: started.hostName,
      fingerprint: fingerprintOf(started.hostKey),
      /** The current pairing link (a code pairs once; the computer makes the next one itself). */
      get link() {
        return [...events].reverse().find((e) => e.t === 'code')?.link ?? started.link;
      },
      /** The index of the next event, for next(..., {since}). */
      mark: () => events.length,
      /** The first event at or after since (default: any) of type t or matching a predicate. */
      next(t, { since = 0, timeout = 15000, where } = {}) {
        const match = typeof t === 'function' ? t : (e) => e.t === t && (!where || where(e));
        return new Promise((resolve, reject) => {
          const w = { since, match, resolve };
          w.timer = setTimeout(() => {
            waiters.splice(waiters.indexOf(w), 1);
            const seen = events.slice(since).map((e) => e.t).join(', ');
            reject(new Error(`computer: no ${typeof t === 'function' ? 'matching' : t} event within ${timeout} ms (seen: ${seen})`));
          }, timeout);
          waiters.push(w);
          settle();
        });
      },
      script: (changes) => call('script', changes),
      newCode: (o) => call('newCode', o),
      bye: (reason) => call('bye', reason),
      revoke: () => call('revoke'),
      dropPeer: () => call('dropPeer'),
      goAway: () => call('goAway'),
      comeBack: () => call('comeBack'),
      send: (message) => call('send', message),
      fault: (f) => call('fault', f),
      clipboard: (text) => call('clipboard', text),
      focusField: (field) => call('focusField', field),
      state: () => call('state'),
      screenshot: (path) => page.locator('#desktop').screenshot({ path }),
      async close() {
        if (closed) return;
        closed = true;
        await page.evaluate(() => globalThis.computer.stop()).catch(() => {});
        for (const stop of own) await Promise.resolve().then(stop).catch(() => {});
      },
    };
    return handle;
  } catch (e) {
    for (const stop of own) await Promise.resolve().then(stop).catch(() => {});
    throw e;
  }
}
