// Start-up, in its fixed order: the pairing code leaves the address bar before
// anything can fail; then the core, the store, the carrier, the page state, the
// refresh measurement, the look, and the first screen.
import { loadCore as loadCoreDefault } from '../core/core.js';
import { openStore as openStoreDefault } from '../store.js';
import { homeHost } from '../rendezvous.js';
import { browserCarrierAvailable, createBrowserPeer } from '../carrier-browser.js';
import { nativeCarrierAvailable, createNativePeer, EVENTS_GLOBAL } from '../carrier-native.js';
import { WASM_SRI } from '../version.js';
import { trace, traceAs } from '../shared/trace.js';
import { page } from './state.js';
import { coreBytes as coreBytesDefault, hostOrigins, invoke, isApp, linkFromLocation } from './platform.js';
import { brandLine, column, failureCard, errorText, TITLE } from './ui.js';

export const LIGHT_QUERY = '(prefers-color-scheme: light)';
export const NO_CARRIER_TEXT =
  'Norvo OS Remote Control needs WebRTC. Use a recent Chrome, Edge, Firefox or Safari, or the app.';
// Where the page remembers, for this tab's life, which handed-over link it has
// already paired with (its digest only: the link holds the pairing secret).
const SPENT_KEY = 'norvo-remote.spent-link';

/** [Command] The start failure card: the heading and the failure's message, nothing else. */
export function startFailureCard(error, doc = globalThis.document) {
  const main = doc.getElementById('app');
  main.replaceChildren(column(failureCard(`${TITLE} could not start`, errorText(error))));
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
    // a page whose storage is turned off throws on the read: it has none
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

/** [Query] The carrier this page has: "browser", "native" or "" (none). */
const carrierOf = (scope) => (browserCarrierAvailable(scope) ? 'browser' : nativeCarrierAvailable(scope) ? 'native' : '');

/** [Pure] The carrier's peer factory, or null without a carrier. */
function peerFactory(carrier, scope) {
  if (carrier === 'browser') return (options = {}) => createBrowserPeer({ ...options, scope });
  if (carrier === 'native') return (options = {}) => createNativePeer({ ...options, scope });
  return null;
}

// The core, the store, the carrier, then the device record and the settings, in
// that order; the first that fails stops start-up.
async function openState({ scope, doc, loadCore, openStore, coreBytes }) {
  const bytes = await coreBytes('corvane.wasm', WASM_SRI);
  const core = await loadCore(bytes);
  const store = await openStore();
  const carrier = carrierOf(scope);
  doc.documentElement.dataset.carrier = carrier;
  const createPeer = peerFactory(carrier, scope);
  const device = await store.device();
  const settings = await store.settings();
  return { core, store, createPeer, device, settings, refreshHz: 60 };
}

// Start-up does not wait for it: a rate that comes replaces the 60 Hz, none leaves it.
function measureInBackground(state, measureRefresh) {
  if (typeof measureRefresh !== 'function') return;
  Promise.resolve()
    .then(() => measureRefresh())
    .then((hz) => {
      if (Number.isFinite(hz) && hz > 0) state.refreshHz = hz;
    })
    .catch(traceAs('start: refresh rate not measured'));
}

// The look from the settings, and again at every change of the system's light preference.
function followLook(state, applyLook, scope) {
  if (typeof applyLook !== 'function') return;
  applyLook(state.settings, null);
  const query = typeof scope.matchMedia === 'function' ? scope.matchMedia(LIGHT_QUERY) : null;
  query?.addEventListener?.('change', () => applyLook(page.state.settings, null));
}

/**
 * The links the page pairs with: the opened one, and those the shell hands over.
 * Until the start step has run, a handed-over link waits as the opened link:
 * dialled at once, the start step's own screen would end its session again.
 */
class LinkHandoff {
  #ui;
  #scope;
  #handedOver = new Set();
  #stepTaken = false;

  constructor(ui, scope) {
    this.#ui = ui;
    this.#scope = scope;
  }

  /** [Command] Opens the pairing of a link; a handed-over one is noted as spent first. */
  pair(link) {
    if (this.#handedOver.has(link)) void spendLink(link, this.#scope);
    page.screens.go(() => this.#ui.pair(link), link);
  }

  /** [Command] A "remote-link" event's payload: no pairing link is ignored; the rest pairs or waits for the step. */
  handedOver(payload) {
    const link = this.#ui.linkFrom(String(payload ?? ''));
    if (!link) return;
    this.#handedOver.add(link);
    if (this.#stepTaken) this.pair(link);
    else page.openedLink = link;
  }

  // Listen first, then ask: a link handed over between the answer and the
  // listener would otherwise be lost.
  async listenAndAsk() {
    await this.#listen();
    if (page.openedLink == null) await this.#askOpened();
  }

  async #listen() {
    const events = this.#scope[EVENTS_GLOBAL];
    if (typeof events?.listen !== 'function') return;
    try {
      await events.listen('remote-link', (event) => this.handedOver(payloadOf(event)));
    } catch (e) {
      // a shell that refuses the listener still lets the page run
      trace('start: no remote-link listener', e);
    }
  }

  async #askOpened() {
    const linkOf = (text) => this.#ui.linkFrom(text) ?? text;
    try {
      const answer = await invoke(this.#scope, 'opened_link');
      const fresh = typeof answer === 'string' && answer !== '' && !(await linkSpent(linkOf(answer), this.#scope));
      // a link handed over meanwhile came later, and the later one wins
      if (fresh && page.openedLink == null) {
        page.openedLink = answer;
        this.#handedOver.add(linkOf(answer));
      }
    } catch (e) {
      // no link
      trace('start: opened_link refused', e);
    }
  }

  /** [Command] The start step: the opened link's pairing, else the computer of this address, else the list. */
  async step(state) {
    this.#stepTaken = true;
    const opened = page.openedLink;
    page.openedLink = null;
    if (opened) {
      this.pair(this.#ui.linkFrom(opened) ?? opened);
      return;
    }
    // a list that cannot be read opens no computer; the computers screen says why
    const hosts = await state.store.hosts().catch((e) => {
      trace('start: computers not read', e);
      return [];
    });
    const home = homeHost(hosts, this.#scope.location?.origin, (record) => hostOrigins(state.core, record));
    if (home) page.screens.go(() => page.openSession({ host: home }));
    else page.screens.go(() => this.#ui.computers());
  }
}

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
    state = await openState({ scope, doc, loadCore, openStore, coreBytes });
    page.state = state;
  } catch (e) {
    startFailureCard(e, doc);
    return { started: false, error: e };
  }
  measureInBackground(state, measureRefresh);
  followLook(state, applyLook, scope);
  if (!state.createPeer) {
    noCarrierCard(doc);
    return { started: false, carrier: '' };
  }
  const links = new LinkHandoff(ui, scope);
  if (isApp(scope)) await links.listenAndAsk();
  const startStep = () => links.step(state);
  if (state.device) await startStep();
  else ui.firstRun(startStep);
  return { started: true, carrier: doc.documentElement.dataset.carrier };
}
