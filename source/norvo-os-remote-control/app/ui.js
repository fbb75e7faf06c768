// The small routines every screen shares: the pairing link in a text, the
// "last used" wording, the fingerprint's form, the brand line, toasts and the
// card on which the person confirms a new computer.
import { h } from './dom.js';

export const TITLE = 'Norvo OS Remote Control';
export const TOAST_MS = 3500;

/** [Pure] The pairing link in a scanned, pasted, typed or handed-over text, or null. */
export function linkFrom(text) {
  let url;
  try {
    url = new URL(String(text ?? '').trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  return url.hash.length > 8 ? url.href : null;
}

const MINUTE = 60_000;

/**
 * [Pure] How long ago a wall-clock time was, as the computers list says it.
 * dateText writes a time older than two days (the device's own date format).
 */
export function lastUsed(time, now = Date.now(), dateText = (t) => new Date(t).toLocaleDateString()) {
  if (!Number.isFinite(time) || time === 0) return 'never';
  const minutes = Math.round((now - time) / MINUTE);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 48) return `${hours} h ago`;
  return dateText(time);
}

/** [Pure] The fingerprint as the screens show it: upper case; nothing for none. */
export const fingerprintForm = (fingerprint) => (typeof fingerprint === 'string' ? fingerprint.toUpperCase() : '');

/** [Pure] The text of a thrown value as the person reads it. */
export const errorText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

/** [Pure] A card in the failure style: an optional heading over its text. */
export const failureCard = (heading, text) =>
  h('section', { class: 'card failure', role: 'alert' }, heading == null ? null : h('h2', { text: heading }), h('p', { text }));

/** [Pure] A screen's column. */
export const column = (...children) => h('div', { class: 'screen' }, ...children);

/** [Pure] The brand line: the mark, the title and an optional sub-line under it. */
export function brandLine(sub = null) {
  return h(
    'header',
    { class: 'brand' },
    h('img', { src: 'look/mark.svg', alt: '', width: 36, height: 36 }),
    h('div', { class: 'brand-text' }, h('h1', { text: TITLE }), sub == null ? null : h('p', { class: 'brand-sub', text: sub })),
  );
}

/** The most toasts that show at once over one parent: a newer one takes the place of the oldest. */
export const TOAST_MAX = 3;
/** The longest toast text, in characters: a longer one is cut, with "…" at its end. */
export const TOAST_CHARS = 160;

/** [Pure] A toast's text as it shows: at most TOAST_CHARS characters (whole code points). */
export function toastText(text) {
  const chars = Array.from(String(text ?? ''));
  return chars.length <= TOAST_CHARS ? chars.join('') : `${chars.slice(0, TOAST_CHARS - 1).join('')}…`;
}

const toastTimers = new WeakMap();

/**
 * [Command] A short notice over parent, gone after ms. Not queued: a later one
 * stands over an earlier one, and only the newest TOAST_MAX stay, so a flood of
 * notices costs the page a few elements, never thousands.
 */
export function toast(parent, text, ms = TOAST_MS) {
  const el = h('div', { class: 'toast', role: 'status', text: toastText(text) });
  parent.append(el);
  toastTimers.set(el, setTimeout(() => el.remove(), ms));
  const live = [...parent.children].filter((c) => c.classList.contains('toast'));
  for (const old of live.slice(0, Math.max(0, live.length - TOAST_MAX))) {
    clearTimeout(toastTimers.get(old));
    old.remove();
  }
  return el;
}

/** [Query] The live session screen's element, where the confirmation layer goes. */
const sessionElement = (doc) => doc.querySelector('#app > .session');

/**
 * [Command] Keeps the focus inside a modal card while it shows: Tab and Shift+Tab
 * cycle through its buttons, Esc calls onEscape, and a focus that goes outside
 * (a Tab from the page behind, a script) comes back to the card. Gone with the card.
 */
function holdFocus(card, buttons, onEscape) {
  const doc = card.ownerDocument;
  card.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onEscape();
    } else if (e.key === 'Tab') {
      e.preventDefault();
      const at = buttons.indexOf(doc.activeElement);
      const step = e.shiftKey ? -1 : 1;
      const next = at < 0 ? (e.shiftKey ? buttons.length - 1 : 0) : (at + step + buttons.length) % buttons.length;
      buttons[next].focus();
    }
  });
  const keepIn = (e) => {
    if (!card.isConnected) doc.removeEventListener('focusin', keepIn, true);
    else if (!card.contains(e.target)) card.focus({ preventScroll: true });
  };
  doc.addEventListener('focusin', keepIn, true);
}

/**
 * [Command] The confirmation card of a pairing: answers true for "Pair", false
 * for "Cancel" or Esc. It goes over the session screen when one shows, as a
 * modal. It opens with the focus on the card itself, not on a button: the
 * Enter that asked for the pairing, held or pressed twice, confirms nothing.
 */
export function confirmPairing(offer, doc = globalThis.document) {
  const name = String(offer?.hostName ?? '');
  const scope = offer?.scope === 'view' ? "This device will see the computer's screen." : 'This device will see and control the computer.';
  return new Promise((resolve) => {
    let answered = false;
    const answer = (yes) => {
      if (answered) return;
      answered = true;
      // the layer goes first: an empty one left over the session would take its clicks
      layer.remove();
      resolve(yes);
    };
    const cancelButton = h('button', { type: 'button', class: 'secondary', text: 'Cancel', onclick: () => answer(false) });
    const pairButton = h('button', { type: 'button', class: 'primary', text: 'Pair', onclick: () => answer(true) });
    const card = h(
      'section',
      { class: 'card', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'pair-heading', tabindex: '-1' },
      h('h2', { id: 'pair-heading', text: `Pair with ${name}?` }),
      h('p', { class: 'fingerprint large', text: fingerprintForm(offer?.fingerprint) }),
      h('p', { text: `Check that these characters match the ones the computer shows in Settings > This computer > Remote control. ${scope}` }),
      h('div', { class: 'row end' }, cancelButton, pairButton),
    );
    const layer = column(card);
    layer.classList.add('layer');
    const parent = sessionElement(doc);
    if (!parent) return;
    parent.append(layer);
    holdFocus(card, [cancelButton, pairButton], () => answer(false));
    card.focus({ preventScroll: true });
  });
}
