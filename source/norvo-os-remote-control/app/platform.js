// The small platform checks that the screens share. Each reads live state; none
// is cached, so a test can change the scope between calls.
import { invoke, shellBridge } from '../shared/bridge.js';
import { computerOrigins } from '../rendezvous.js';
import { digestText } from '../shared/digest.js';
import { trace } from '../shared/trace.js';
import { OPUS_SRI } from '../version.js';
import { page } from './state.js';

/** [Query] Inside the native app: the shell's page bridge is present. */
export function isApp(scope = globalThis) {
  return shellBridge(scope) !== null;
}

const system = (ua, touchPoints) => {
  if (/Android/.test(ua)) return 'android';
  if (/iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && touchPoints > 1)) return 'ios';
  if (/Mac OS X/.test(ua)) return 'macos';
  if (/Windows/.test(ua)) return 'windows';
  if (/Linux|X11/.test(ua)) return 'linux';
  return 'other';
};

const userAgent = (scope) => String(scope.navigator?.userAgent ?? '');
const touchPoints = (scope) => Number(scope.navigator?.maxTouchPoints ?? 0) || 0;

/** [Query] The platform word: "web-" or "app-" and the system from the user agent. */
export function platformName(scope = globalThis) {
  return `${isApp(scope) ? 'app' : 'web'}-${system(userAgent(scope), touchPoints(scope))}`;
}

const BASES = Object.freeze({
  android: 'Android device',
  macos: 'Mac',
  windows: 'Windows PC',
  linux: 'Linux PC',
});

const browserName = (ua) => {
  if (ua.includes('Edg/')) return 'Edge';
  if (ua.includes('Firefox/')) return 'Firefox';
  if (ua.includes('Chrome/')) return 'Chrome';
  if (ua.includes('Safari/')) return 'Safari';
  return 'Browser';
};

/** [Query] The name proposed on first run. */
export function defaultDeviceName(scope = globalThis) {
  const ua = userAgent(scope);
  const sys = system(ua, touchPoints(scope));
  // An iPad that reports itself as a Mac is still an iPad: it is "ios" only by its touch points.
  const ipad = ua.includes('iPad') || (sys === 'ios' && /Macintosh/.test(ua));
  const base = sys === 'ios' ? (ipad ? 'iPad' : 'iPhone') : (BASES[sys] ?? 'Device');
  return isApp(scope) ? base : `${browserName(ua)} on ${base}`;
}

/** [Query] A coarse pointer, or any touch point. */
export function isTouchDevice(scope = globalThis) {
  const coarse = typeof scope.matchMedia === 'function' && scope.matchMedia('(pointer: coarse)').matches;
  return Boolean(coarse) || touchPoints(scope) > 0;
}

/** The clipboard: the page's own where it has one, else the shell's commands. */
export function clipboardAccess(scope = globalThis) {
  const own = () => scope.navigator?.clipboard;
  return {
    get usable() {
      return typeof own()?.readText === 'function' || isApp(scope);
    },
    read() {
      const c = own();
      if (typeof c?.readText === 'function') return c.readText();
      return invoke(scope, 'plugin:clipboard-manager|read_text');
    },
    write(text) {
      const c = own();
      if (typeof c?.writeText === 'function') return c.writeText(text);
      return invoke(scope, 'plugin:clipboard-manager|write_text', { text });
    },
  };
}

export const clip = clipboardAccess();

export { invoke };

/**
 * [Command] The pairing link the page was opened with, or null: a fragment longer
 * than 8 characters leaves the address bar and the history entry (path and
 * query kept) before anything else can fail.
 */
export function linkFromLocation(scope = globalThis) {
  const loc = scope.location;
  if (!loc || String(loc.hash ?? '').length <= 8) return null;
  const link = String(loc.href);
  try {
    scope.history?.replaceState(scope.history.state, '', `${loc.pathname}${loc.search}`);
  } catch (e) {
    // an address bar that cannot be rewritten still gives its link once
    trace('start: address bar not rewritten', e);
  }
  return link;
}

/** [Query] A stored computer's rendezvous origins: its record's, then the blob's, then that one again. */
export function hostOrigins(core, host) {
  let info;
  try {
    info = core.hostInfo(host.host);
  } catch (e) {
    trace('start: stored blob not read', e);
    return [host.origin];
  }
  return [host.origin, ...computerOrigins(info, host.origin), host.origin];
}

export { digestText };

/** [Command] Fetches a core module beside this page and checks its digest where the page can. */
export async function coreBytes(name, expected, { fetchImpl = globalThis.fetch, subtle = globalThis.crypto?.subtle, base = new URL('core/', page.root) } = {}) {
  const res = await fetchImpl(new URL(name, base));
  if (!res.ok) throw new Error(`The client's core could not be loaded (${res.status}).`);
  const bytes = await res.arrayBuffer();
  if (expected && typeof subtle?.digest === 'function') {
    if (digestText(await subtle.digest('SHA-384', bytes)) !== expected) {
      throw new Error("The client's files do not match each other. Reload the page.");
    }
  }
  return bytes;
}

// The module's checked bytes are fetched once for the page; each core (a fresh
// one replaces a core that trapped) loads them once for itself.
let opusBytes = null;
const opusLoads = new WeakMap();

/** [Command] Loads the Opus module into the page's core once, on first need; a failed load is forgotten. */
export function opusReady(core = page.state?.core, { bytes = coreBytes } = {}) {
  let loading = opusLoads.get(core);
  if (!loading) {
    opusBytes ??= bytes('corvane_opus.wasm', OPUS_SRI).catch((e) => {
      opusBytes = null;
      throw e;
    });
    loading = opusBytes
      .then((b) => core.loadOpus(b))
      .catch((e) => {
        opusLoads.delete(core);
        throw e;
      });
    opusLoads.set(core, loading);
  }
  return loading;
}
