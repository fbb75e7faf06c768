// Start-up, in its fixed order: the pairing code leaves the address bar before
// anything can fail; then the core, the store, the carrier, the page state, the
// refresh measurement, the look, and the first screen.
import { loadCore as loadCoreDefault } from '../core/core.js';
import { openStore as openStoreDefault } from '../store.js';
import { homeHost } from '../rendezvous.js';
import { browserCarrierAvailable, createBrowserPeer } from '../carrier-browser.js';
import { nativeCarrierAvailable, createNativePeer, EVENTS_GLOBAL } from '../carrier-native.js';
import { WASM_SRI } from '../version.js';
import { page } from './state.js';
import { coreBytes as coreBytesDefault, hostOrigins, invoke, isApp, linkFromLocation } from './platform.js';
import { brandLine, column, failureCard, messageOf, TITLE } from './ui.js';

export const LIGHT_QUERY = '(prefers-color-scheme: light)';
export const NO_CARRIER_TEXT =
  'Norvo OS Remote Control needs WebRTC. Use a recent Chrome, Edge, Firefox or Safari, or the app.';
// Where the page remembers, for this tab's life, which handed-over link it has
// already paired with (its digest only: the link holds the pairing secret).
const SPENT_KEY = 'norvo-remote.spent-link';

/** [Command] The start failure card: the heading and the failure's message, nothing else. */
export function startFailureCard(error, doc = globalThis.document) {
  const main = doc.getElementById('app');
  main.replaceChildren(column(failureCard(`${TITLE} could not start`, messageOf(error))));
}

/** [Command] The card of a page that has no carrier: the brand line, then the failure card. */
export function noCarrierCard(doc = globalThis.document) {
  doc.body.classList.remove('in-session');
  doc.getElementById('app').replaceChildren(column(brandLine(), failureCard('This browser cannot connect', NO_CARRIER_TEXT)));
}

async function digestHex(text, scope) {
  const subtle = scope.crypto?.subtle;
  if (typeof subtle?.digest !== 'function') return null;
  const d = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
}

const sessionStore = (scope) => {
  try {
    return scope.sessionStorage ?? null;
  } catch {
    return null;
  }
};

/** [Command] Notes that a handed-over link has been used, so a reload does not pair with it again. */
export async function spendLink(link, scope = globalThis) {
  const d = await digestHex(link, scope);
  if (d) sessionStore(scope)?.setItem(SPENT_KEY, d);
}

/** [Query] Whether this tab already paired with that handed-over link. */
export async function linkSpent(link, scope = globalThis) {
  const d = await digestHex(link, scope);
  return d != null && sessionStore(scope)?.getItem(SPENT_KEY) === d;
}

const carriesFiles = (e) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
const textField = (el) => el?.matches?.('input:not([type="checkbox"]), textarea') === true;

/**
 * [Command] Keeps a file or link dropped anywhere the page does not take it from
 * replacing the page; text dropped into a field still lands there. The stage's
 * own drop handling comes first and is not changed by this.
 */
export function holdDrops(doc = globalThis.document) {
  const hold = (e) => {
    if (textField(e.target) && !carriesFiles(e)) return;
    e.preventDefault();
  };
  doc.addEventListener('dragover', hold);
  doc.addEventListener('drop', hold);
}

const payloadOf = (event) => (event && typeof event === 'object' && 'payload' in event ? event.payload : event);

/**
 * [Command] Starts the page. ui holds the screens: { linkFrom, firstRun(next),
 * computers(), pair(link) }; page.openSession opens a stored computer's session.
 * The rest is injectable for tests.
 */
export async function start(ui, deps = {}) {
  const {
    scope = globalThis,
    doc = scope.document,
    loadCore = loadCoreDefault,
    openStore = openStoreDefault,
    coreBytes = coreBytesDefault,
    measureRefresh = null,
    applyLook = null,
  } = deps;

  page.openedLink = linkFromLocation(scope);
  if (typeof doc?.addEventListener === 'function') holdDrops(doc);
  let state;
  try {
    const bytes = await coreBytes('corvane.wasm', WASM_SRI);
    const core = await loadCore(bytes);
    const store = await openStore();
    const carrier = browserCarrierAvailable(scope) ? 'browser' : nativeCarrierAvailable(scope) ? 'native' : '';
    doc.documentElement.dataset.carrier = carrier;
    const createPeer =
      carrier === 'browser'
        ? (options = {}) => createBrowserPeer({ ...options, scope })
        : carrier === 'native'
          ? (options = {}) => createNativePeer({ ...options, scope })
          : null;
    const device = await store.device();
    const settings = await store.settings();
    state = { core, store, createPeer, device, settings, refreshHz: 60 };
    page.state = state;
  } catch (e) {
    startFailureCard(e, doc);
    return { started: false, error: e };
  }

  if (typeof measureRefresh === 'function') {
    Promise.resolve()
      .then(() => measureRefresh())
      .then((hz) => {
        if (Number.isFinite(hz) && hz > 0) state.refreshHz = hz;
      })
      .catch(() => {});
  }

  if (typeof applyLook === 'function') {
    applyLook(state.settings, null);
    const query = typeof scope.matchMedia === 'function' ? scope.matchMedia(LIGHT_QUERY) : null;
    query?.addEventListener?.('change', () => applyLook(page.state.settings, null));
  }

  if (!state.createPeer) {
    noCarrierCard(doc);
    return { started: false, carrier: '' };
  }

  const handedOver = new Set();
  // Until the start step has run, a handed-over link waits as the opened link:
  // dialled at once, the start step's own screen would end its session again.
  let stepTaken = false;
  const goPair = (link) => {
    if (handedOver.has(link)) void spendLink(link, scope);
    page.screens.go(() => ui.pair(link), link);
  };

  if (isApp(scope)) {
    // Listen first, then ask: a link handed over between the answer and the
    // listener would otherwise be lost.
    const events = scope[EVENTS_GLOBAL];
    if (typeof events?.listen === 'function') {
      try {
        await events.listen('remote-link', (event) => {
          const link = ui.linkFrom(String(payloadOf(event) ?? ''));
          if (!link) return;
          handedOver.add(link);
          if (stepTaken) goPair(link);
          else page.openedLink = link;
        });
      } catch {
        // a shell that refuses the listener still lets the page run
      }
    }
    if (page.openedLink == null) {
      try {
        const answer = await invoke(scope, 'opened_link');
        const fresh = typeof answer === 'string' && answer !== '' && !(await linkSpent(ui.linkFrom(answer) ?? answer, scope));
        // a link handed over meanwhile came later, and the later one wins
        if (fresh && page.openedLink == null) {
          page.openedLink = answer;
          handedOver.add(ui.linkFrom(answer) ?? answer);
        }
      } catch {
        // no link
      }
    }
  }

  const startStep = async () => {
    stepTaken = true;
    const opened = page.openedLink;
    page.openedLink = null;
    if (opened) {
      goPair(ui.linkFrom(opened) ?? opened);
      return;
    }
    // a list that cannot be read opens no computer; the computers screen says why
    const hosts = await state.store.hosts().catch(() => []);
    const home = homeHost(hosts, scope.location?.origin, (record) => hostOrigins(state.core, record));
    if (home) page.screens.go(() => page.openSession({ host: home }));
    else page.screens.go(() => ui.computers());
  };

  if (state.device) await startStep();
  else ui.firstRun(startStep);
  return { started: true, carrier: doc.documentElement.dataset.carrier };
}
