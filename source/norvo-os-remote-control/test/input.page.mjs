// A device page for the input tests: a session stage like the page's own (the
// picture in its area, the trackpad cursor, the keyboard sink, a toolbar),
// paired with the test computer, with the input controller, the view area
// sender, the phone shell and file sending wired to the live Connection.
import { loadCore, CHANNELS } from '../core/core.js';
import { createBrowserPeer } from '../carrier-browser.js';
import { dial } from '../session.js';
import { InputController, View } from '../input.js';
import { ViewportSender, pictureBox, fullScreen } from '../viewport.js';
import { isPhone, PhoneShell } from '../phone.js';
import { sendFiles, dropTarget, idSource, answerWords, HIGH_WATER } from '../files.js';

const DRAIN_WAIT_MS = 250;
const s = { words: [], events: [], drains: [], maxFileBuffered: 0, transfers: [], viewports: 0 };

const el = (tag, props = {}, parent = document.body) => {
  const e = Object.assign(document.createElement(tag), props);
  parent.append(e);
  return e;
};

function build() {
  el('meta', { name: 'viewport', content: 'width=device-width, initial-scale=1, viewport-fit=cover' }, document.head);
  const css = el('link', { rel: 'stylesheet', href: new URL('./input.page.css', import.meta.url).href }, document.head);
  const root = el('div', { id: 'root' });
  const stage = el('div', { id: 'stage' }, root);
  const canvas = el('canvas', { width: 1280, height: 720 }, stage);
  canvas.setAttribute('aria-label', "The computer's screen");
  paint(canvas);
  const cursor = el('div', { id: 'cursor', hidden: true }, root);
  const sink = el('textarea', { id: 'sink', autocapitalize: 'off', autocomplete: 'off', spellcheck: false }, root);
  sink.setAttribute('aria-label', 'Keyboard');
  sink.setAttribute('enterkeyhint', 'enter');
  const toolbar = el('div', { id: 'toolbar' }, root);
  toolbar.setAttribute('role', 'toolbar');
  toolbar.setAttribute('aria-label', 'Session');
  const button = (text, title = '') => el('button', { type: 'button', textContent: text, title }, toolbar);
  const buttons = { keyboard: button('Keyboard'), trackpad: button('Trackpad'), files: button('Send files'), full: button('Full screen', "This device's whole screen") };
  const keyHint = el('button', { id: 'keyhint', type: 'button', textContent: 'Keyboard', title: "Type into the computer's field", hidden: true }, root);
  const picker = el('input', { id: 'picker', type: 'file', multiple: true, hidden: true }, root);
  const hint = el('div', { id: 'hint', textContent: 'Drop to send to the computer', hidden: true }, root);
  return { css, root, stage, canvas, cursor, sink, toolbar, buttons, keyHint, picker, hint };
}

// Something to look at: a grid with a mark in each corner.
function paint(canvas) {
  const c = canvas.getContext('2d');
  const { width: w, height: h } = canvas;
  c.fillStyle = '#1d3b53';
  c.fillRect(0, 0, w, h);
  c.strokeStyle = '#2f5b7d';
  for (let x = 0; x <= w; x += 80) c.strokeRect(x, 0, 0, h);
  for (let y = 0; y <= h; y += 80) c.strokeRect(0, y, w, 0);
  c.fillStyle = '#ffd700';
  for (const [x, y] of [[0, 0], [w - 40, 0], [0, h - 40], [w - 40, h - 40]]) c.fillRect(x, y, 40, 40);
  c.fillStyle = '#fff';
  c.font = '32px sans-serif';
  c.fillText('The computer', 40, 120);
}

function layout() {
  s.layouts = (s.layouts ?? 0) + 1;
  const { stage, canvas } = s.ui;
  const area = { width: stage.clientWidth, height: stage.clientHeight };
  s.sender?.changed();
  const pw = canvas.pictureWidth || canvas.width;
  const ph = canvas.pictureHeight || canvas.height;
  const box = pictureBox(area.width, area.height, pw, ph);
  Object.assign(canvas.style, { left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px` });
  s.view.clamp(box.width, box.height);
  canvas.style.transform = s.view.transform();
}

function onEvent(e) {
  s.events.push(e.t);
  if (e.t === 'file-drain') for (const wake of s.drains.splice(0)) wake();
  if (e.t !== 'control') return;
  const m = e.message;
  if (m.t === 'cursor') s.input?.setCursor(m);
  else if (m.t === 'cursor.pos') s.input?.moveCursor(m.x, m.y);
  else if (m.t === 'text.focus') s.phone?.textFocus(m);
  else if (m.t === 'files.done' || m.t === 'files.landed' || m.t === 'files.failed') {
    if (m.t === 'files.done') s.saved.add(m.id);
    s.words.push(answerWords(m, s.saved.has(m.id)));
  } else if (m.t === 'echo') s.echo?.(m);
  else if (m.t === 'input.seen') s.seen?.(m);
}

const waitDrain = () =>
  new Promise((resolve) => {
    const timer = setTimeout(resolve, DRAIN_WAIT_MS);
    s.drains.push(() => {
      clearTimeout(timer);
      resolve();
    });
  });

// The connection as the sender sees it, noting how full the file channel gets after each chunk.
const watched = (conn) => ({
  get open() {
    return conn.open;
  },
  control: (m) => conn.control(m),
  buffered: (ch) => conn.buffered(ch),
  fileChunk(payload) {
    const ok = conn.fileChunk(payload);
    s.maxFileBuffered = Math.max(s.maxFileBuffered, conn.buffered(CHANNELS.file));
    return ok;
  },
});

async function send(files, target, point) {
  const started = performance.now();
  const id = await sendFiles({ conn: watched(s.conn), core: s.core, files, target, point, ids: s.ids, waitDrain });
  s.transfers.push({ id, ms: performance.now() - started, bytes: files.reduce((n, f) => n + f.size, 0) });
  return id;
}

/** Builds the stage, pairs with the computer's link and wires everything; answers what was made. */
export async function setup({ args }) {
  s.core = await loadCore(new URL('../core/corvane.wasm', import.meta.url));
  s.ui = build();
  await new Promise((r) => (s.ui.css.sheet ? r() : s.ui.css.addEventListener('load', r, { once: true })));
  s.view = new View();
  s.ids = idSource();
  s.saved = new Set();
  const origin = new URL(args.link).origin;
  s.conn = await dial({
    core: s.core,
    createPeer: (o) => createBrowserPeer(o),
    link: args.link,
    device: { name: 'Input test device', platform: 'web-linux', appVersion: '1.0' },
    origin,
    confirm: async () => true,
    onEvent,
  });
  const control = s.conn.welcome.scope !== 'view';
  const ui = s.ui;
  const phone = isPhone();
  s.input = new InputController({
    conn: s.conn, core: s.core, surface: ui.stage, picture: ui.canvas, sink: ui.sink, cursor: ui.cursor, view: s.view,
    mode: args.mode ?? 'direct', control, tapFocus: !phone, onView: layout, onPaste: (text) => s.conn.control({ t: 'clipboard.set', text, paste: true }),
  });
  if (!phone) ui.sink.focus({ preventScroll: true });
  if (phone && control) s.phone = new PhoneShell({ root: ui.root, stage: ui.stage, toolbar: ui.toolbar, sink: ui.sink, keyHint: ui.keyHint, onLayout: layout });
  if (control) s.sender = new ViewportSender({ area: () => ({ width: ui.stage.clientWidth, height: ui.stage.clientHeight }), send: (m) => s.conn.control(m) });
  addEventListener('resize', layout);
  layout();
  s.sender?.send(true);

  ui.buttons.keyboard.onclick = () => ui.sink.focus({ preventScroll: true });
  ui.buttons.trackpad.onclick = () => {
    s.input.setMode(s.input.mode === 'trackpad' ? 'direct' : 'trackpad');
    ui.buttons.trackpad.setAttribute('aria-pressed', String(s.input.mode === 'trackpad'));
  };
  ui.buttons.files.onclick = () => ui.picker.click();
  ui.picker.addEventListener('change', () => {
    const files = [...ui.picker.files];
    // cleared, so that picking the same file again sends it again
    ui.picker.value = '';
    if (files.length > 0) send(files, 'pointer', s.input.cursor).catch((e) => s.words.push(`failed: ${e.message}`));
  });
  const fs = fullScreen(document);
  ui.buttons.full.hidden = fs === null;
  if (fs) {
    ui.buttons.full.onclick = () => fs.toggle().catch(() => s.words.push('This browser keeps the page in its window.'));
    fs.watch(() => {
      ui.buttons.full.setAttribute('aria-pressed', String(fs.on));
      layout();
    });
  }
  ui.stage.addEventListener('dragover', (e) => {
    e.preventDefault();
    ui.hint.hidden = false;
  });
  ui.stage.addEventListener('dragleave', () => (ui.hint.hidden = true));
  ui.stage.addEventListener('drop', (e) => {
    e.preventDefault();
    ui.hint.hidden = true;
    const files = [...(e.dataTransfer?.files ?? [])];
    const { target, point } = dropTarget(ui.canvas.getBoundingClientRect(), e.clientX, e.clientY);
    if (files.length > 0) s.dropped = send(files, target, point);
  });
  return { control, phone, fullScreen: fs !== null, highWater: HIGH_WATER };
}

/** The picture's box as the page reports it, and the local zoom. */
export function state() {
  const r = s.ui.canvas.getBoundingClientRect();
  const { root, stage, sink, keyHint, toolbar, cursor } = s.ui;
  return {
    rect: { left: r.left, top: r.top, width: r.width, height: r.height },
    view: { scale: s.view.scale, tx: s.view.tx, ty: s.view.ty },
    cursor: s.input.cursor,
    mode: s.input.mode,
    cursorShown: !cursor.hidden,
    cursorAt: { left: parseFloat(cursor.style.left), top: parseFloat(cursor.style.top) },
    pictureCursor: s.ui.canvas.style.cursor,
    words: [...s.words],
    transfers: [...s.transfers],
    maxFileBuffered: s.maxFileBuffered,
    pickerValue: s.ui.picker.value,
    phone: document.documentElement.hasAttribute('data-phone'),
    sink: { inputmode: sink.getAttribute('inputmode'), enterkeyhint: sink.getAttribute('enterkeyhint'), focused: document.activeElement === sink },
    keyHintShown: !keyHint.hidden,
    toolbar: toolbar.getBoundingClientRect().toJSON(),
    stageTop: stage.getBoundingClientRect().top,
    rootHeight: root.getBoundingClientRect().height,
    fullScreen: document.fullscreenElement !== null,
    fullPressed: s.ui.buttons.full.getAttribute('aria-pressed'),
    layouts: s.layouts,
    open: s.conn.open,
  };
}

/** Zooms the picture locally around a client point, as a pinch would. */
export function zoom({ factor, cx, cy }) {
  const r = s.ui.canvas.getBoundingClientRect();
  s.view.zoomAt(factor, cx, cy, r.left - s.view.tx, r.top - s.view.ty);
  layout();
  return state();
}

export function setMode({ mode }) {
  s.input.setMode(mode);
  return state();
}

const pattern = (size, seed) => {
  const b = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    b[i] = x & 0xff;
  }
  return b;
};

const hex = (digest) => Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');

/** Drops a file of size bytes at a client point, as a drag from the desktop would; answers its digest. */
export async function drop({ name, size, seed = 1, clientX, clientY }) {
  const bytes = pattern(size, seed);
  const data = new DataTransfer();
  data.items.add(new File([bytes], name));
  s.dropped = null;
  s.ui.stage.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true, clientX, clientY }));
  const hintShown = !s.ui.hint.hidden;
  s.ui.stage.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true, clientX, clientY }));
  const id = await s.dropped;
  return { id, sha256: hex(await crypto.subtle.digest('SHA-256', bytes)), hintShown, hintAfter: !s.ui.hint.hidden };
}

/** Round trips for the benchmark: n plain echoes on ctl, then n key presses answered by the computer. */
export async function timing({ n = 200 }) {
  const round = (start, arm) =>
    new Promise((resolve) => {
      arm(() => resolve(performance.now() - start));
    });
  const echo = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    const p = round(t0, (done) => (s.echo = done));
    s.conn.control({ t: 'echo', n: i });
    echo.push(await p);
  }
  const keys = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    const p = round(t0, (done) => (s.seen = done));
    s.ui.sink.dispatchEvent(new KeyboardEvent('keydown', { key: 'x', code: 'KeyX', bubbles: true, cancelable: true }));
    keys.push(await p);
  }
  s.echo = null;
  s.seen = null;
  return { echo, keys };
}

/** Sends a file made in the page and answers the time until the computer said it is saved. */
export async function throughput({ size }) {
  const file = new File([pattern(size, 9)], 'bench.bin');
  const before = s.words.length;
  const t0 = performance.now();
  await send([file], 'downloads', null);
  const sent = performance.now() - t0;
  while (s.words.length === before) await new Promise((r) => setTimeout(r, 5));
  return { sentMs: sent, doneMs: performance.now() - t0, maxFileBuffered: s.maxFileBuffered };
}
