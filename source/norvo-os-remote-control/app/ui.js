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
export const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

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

/** [Command] A short notice over parent, gone after ms. Not queued: a later one stands over an earlier one. */
export function toast(parent, text, ms = TOAST_MS) {
  const el = h('div', { class: 'toast', role: 'status', text });
  parent.append(el);
  setTimeout(() => el.remove(), ms);
  return el;
}

/** [Query] The live session screen's element, where the confirmation layer goes. */
const sessionElement = (doc) => doc.querySelector('#app > .session');

/**
 * [Command] The confirmation card of a pairing: answers true for "Pair", false
 * for "Cancel". It goes over the session screen when one shows.
 */
export function confirmPairing(offer, doc = globalThis.document) {
  const name = String(offer?.hostName ?? '');
  const scope = offer?.scope === 'view' ? "This device will see the computer's screen." : 'This device will see and control the computer.';
  return new Promise((resolve) => {
    const answer = (yes) => {
      // the layer goes first: an empty one left over the session would take its clicks
      layer.remove();
      resolve(yes);
    };
    const pairButton = h('button', { type: 'button', class: 'primary', text: 'Pair', onclick: () => answer(true) });
    const heading = h('h2', { id: 'pair-heading', text: `Pair with ${name}?` });
    const layer = column(
      h(
        'section',
        { class: 'card', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'pair-heading' },
        heading,
        h('p', { class: 'fingerprint large', text: fingerprintForm(offer?.fingerprint) }),
        h('p', { text: `Check that these characters match the ones the computer shows in Settings > This computer > Remote control. ${scope}` }),
        h('div', { class: 'row end' }, h('button', { type: 'button', class: 'secondary', text: 'Cancel', onclick: () => answer(false) }), pairButton),
      ),
    );
    layer.classList.add('layer');
    const parent = sessionElement(doc);
    if (!parent) return;
    parent.append(layer);
    pairButton.focus();
  });
}
