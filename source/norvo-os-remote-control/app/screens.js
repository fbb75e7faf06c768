// Placeholder screens until the real ones land: just enough for start-up.
import { h } from './dom.js';

export function linkFrom(text) {
  try {
    const u = new URL(String(text).trim());
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.hash.length > 8 ? u.href : null;
  } catch {
    return null;
  }
}
const show = (...els) => document.getElementById('app').replaceChildren(...els);
export function firstRun(next) {
  show(h('section', { class: 'card', 'data-screen': 'first-run' }, h('h2', { text: 'Name this device' })));
  void next;
}
export function computers() {
  show(h('section', { class: 'card', 'data-screen': 'computers' }, h('h2', { text: 'Computers' })));
}
export function pair(link) {
  void link;
}
