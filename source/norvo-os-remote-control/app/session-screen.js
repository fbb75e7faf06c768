// The session screen: dials the computer, stores a new pairing once its link has
// lived, shows the picture with its status line, carries input, files, the
// clipboard, sound and the microphone, keeps the toolbar and the statistics,
// waits and dials again after a loss a new dial may cure, and ends on the end
// card. Everything it sets up is undone through its Life, once. Its sound, its
// toolbar, its files and its one-second tick are units of their own beside it.
import { dial, failureCode, failureWords, keepWhenLived, reconnectPlan } from '../session.js';
import { usableCore, WireError } from '../core/core.js';
import { VERSION, DEBUG, AV1_SRI } from '../version.js';
import * as video from '../video.js';
import * as input from '../input.js';
import * as viewport from '../viewport.js';
import * as phone from '../phone.js';
import * as mic from '../mic.js';
import * as audio from '../audio.js';
import { answerWords } from '../files.js';
import { applyLook } from '../look/appearance.js';
import { trace, traceAs } from '../shared/trace.js';
import { page } from './state.js';
import { clip, isApp, isTouchDevice, opusReady, platformName } from './platform.js';
import { h } from './dom.js';
import * as ui from './screens.js';
import { STATE_WORDS, WORDS } from './session-words.js';
import { SessionSound, SOUND_WAIT_MS } from './session-sound.js';
import { SessionFiles, DRAIN_WAIT_MS } from './session-files.js';
import { StatsTick, statsText, TICK_MS } from './session-stats.js';
import { SessionToolbar, QUALITY, nextQuality } from './session-toolbar.js';

export { WORDS, SOUND_WAIT_MS, DRAIN_WAIT_MS, TICK_MS, QUALITY, nextQuality, statsText };

/** [Pure] The status line's words for a dial's state word, or null to leave it as it is. */
export const stateWords = (state) => (Object.hasOwn(STATE_WORDS, state) ? STATE_WORDS[state] : null);

/** [Pure] The status line while the dial starts. */
export const openingWords = (link, host) => (link ? WORDS.checking : `Connecting to ${host?.hostName ?? ''}…`);

/**
 * [Pure] What follows a session that ended by itself: {t: "again"} (a new
 * session at once), {t: "wait", attempt, delayMs} (a reconnect wait) or
 * {t: "card", connectAgain}. known: a stored computer; openMs: how long the
 * connection was open, null when the dial failed.
 */
export function afterEnd({ code, known, attempt = 0, openMs = null }) {
  if (code === 'scope' && known && openMs != null) return { t: 'again' };
  const plan = known ? reconnectPlan({ code, attempt, openMs }) : null;
  if (plan) return { t: 'wait', attempt: plan.attempt, delayMs: plan.delayMs };
  return { t: 'card', connectAgain: known && code !== 'revoked' && code !== 'unknown_device' };
}

/** [Pure] The record a new pairing is stored as. */
export function pairedRecord({ stored, welcome, origin, path, now }) {
  const info = stored?.info ?? {};
  const w = welcome ?? {};
  return {
    roomId: info.roomId,
    host: stored?.host,
    hostName: info.name || w.hostName || '',
    fingerprint: info.fingerprint || w.fingerprint || '',
    scope: info.scope || w.scope || '',
    origin,
    pairedAt: now,
    lastSeen: now,
    lastPath: path ?? '',
  };
}

/**
 * What the screen does with each control message from the computer, by type;
 * every other type is ignored. A message that needs a part not built yet is
 * dropped, but for the copied text, which is kept for the Copy button to come.
 */
export const CONTROL = Object.freeze({
  'video.started': (screen, m) => screen.videoSink?.start(video.streamOf(m, screen.probe)),
  cursor: (screen, m) => screen.input?.setCursor(m),
  'cursor.pos': (screen, m) => screen.input?.moveCursor(m.x, m.y),
  'audio.started': (screen, m) => screen.sound.player?.start(m),
  'audio.clock': (screen, m) => screen.sound.player?.clock(m),
  'audio.stopped': (screen, m) => screen.sound.stopped(m),
  'mic.wanted': (screen) => void screen.mic.wanted(),
  'mic.unwanted': (screen) => screen.mic.unwanted(),
  'clipboard.changed': (screen, m) => screen.clipboardChanged(m.text),
  'files.done': (screen, m) => screen.files.answered(m),
  'files.landed': (screen, m) => screen.files.answered(m),
  'files.failed': (screen, m) => screen.files.answered(m),
  'text.focus': (screen, m) => screen.phoneShell?.textFocus(m),
  notice: (screen, m) => {
    screen.setStatus(video.statusAfterNotice(screen.statusText, m));
    screen.toast(m.code === 'files' ? answerWords(m) : typeof m.text === 'string' ? m.text : '');
  },
});

/** What the screen does with each event of the dial and then of its connection, by type. */
const EVENTS = Object.freeze({
  state: (screen, e) => {
    const words = stateWords(e.state);
    if (words) screen.setStatus(words);
  },
  control: (screen, e) => screen.onControl(e.message),
  video: (screen, e) => screen.videoSink?.push(e.au),
  audio: (screen, e) => screen.sound.push(e.packet),
  'file-drain': (screen) => screen.files.drained(),
  closed: (screen, e) => screen.ended(screen.keeper ? screen.keeper.ended(e.code) : e.code),
});

const handlerOf = (table, type) => (typeof type === 'string' && Object.hasOwn(table, type) ? table[type] : null);

const query = (scope, name) => {
  try {
    return new URL(scope.location.href).searchParams.get(name);
  } catch {
    return null;
  }
};

// The error's own words where it has some (a refusal of the store says what went wrong), else the fallback.
const ownMessageOr = (e, fallback) => (e && typeof e === 'object' && typeof e.message === 'string' && e.message ? e.message : fallback);

const parses = (link) => {
  try {
    void new URL(link);
    return true;
  } catch {
    return false;
  }
};

// The WebGL2 presenter is loaded only when the picture asks for it.
async function glPresenterFactory(wanted) {
  if (!wanted) return null;
  try {
    const { frameGenPresenter } = await import('../framegen.js');
    return typeof frameGenPresenter === 'function' ? frameGenPresenter : null;
  } catch (e) {
    trace('session: WebGL2 presenter not loaded', e);
    return null;
  }
}

/** [Pure] The screen's elements, in stacking order, around the toolbar's. */
function sessionElements(toolbar) {
  const canvas = h('canvas', { class: 'picture', 'aria-label': "The computer's screen", width: 1280, height: 800 });
  const stage = h('div', { class: 'stage' }, canvas);
  const status = h('div', { class: 'status' });
  const cursor = h('div', { class: 'trackpad-cursor', hidden: true });
  // the field the keyboards type into: input.js reads its keys, pastes and text
  const keyboard = h('textarea', {
    class: 'keyboard-sink',
    'aria-label': 'Keyboard',
    enterkeyhint: 'enter',
    autocapitalize: 'off',
    autocomplete: 'off',
    autocorrect: 'off',
    spellcheck: 'false',
  });
  // shown with its first figures, when the setting was on at the start
  const stats = h('pre', { class: 'stats', hidden: true });
  const keyHint = h('button', { class: 'key-hint', type: 'button', title: "Type into the computer's field", hidden: true, text: 'Keyboard' });
  const root = h('div', { class: 'session' }, stage, status, cursor, keyboard, stats, toolbar, keyHint);
  return { canvas, stage, status, cursor, keyboard, stats, keyHint, root };
}

/** One session screen, from its opening to its end. session() makes it; nothing awaits its end. */
export class SessionScreen {
  /** The computer's host record: given for a stored computer; for a pairing, the stored record once there is one. */
  host;
  /** The Connection, once the dial returned and the screen still held the page. */
  conn = null;
  /** Wall-clock time the dial returned; null while dialling (a failed dial was never open). */
  openedAt = null;
  /** The carrier's path: "direct", "relay" or "". */
  path = '';
  /** Whether this device may control the computer: the welcome's scope is not "view". */
  mayControl = false;
  /** The codec names of the view request: the probe's, less those the video sink lost. */
  codecs = [];
  probe = null;
  videoSink = null;
  input = null;
  /** The local zoom of the picture. */
  view = new input.View();
  viewSender = null;
  phoneShell = null;
  /** For a new pairing: the keeper that stores it once its link has lived. */
  keeper = null;
  /** The computer's last copied text. */
  clipboardText = null;
  #ended = false;

  constructor({ link = null, host = null, attempt = 0 } = {}, scope = globalThis) {
    this.scope = scope;
    this.doc = scope.document;
    this.link = link;
    this.host = host;
    this.attempt = attempt;
    this.state = page.state;
    // the snapshot: stats, pointer mode, the wish for sound, the service
    this.settings = this.state.settings;
    this.life = page.screens.session((code) => this.ended(code), link);
    this.sound = new SessionSound({
      wanted: this.settings.sound,
      isOpen: () => this.isOpen(),
      control: (m) => this.control(m),
      listen: (target, type, fn) => this.listen(target, type, fn),
      later: (fn, ms) => this.later(fn, ms),
      onContextState: () => void this.mic.retry(),
      toast: (text) => this.toast(text),
      core: () => this.state.core,
      opusReady: () => opusReady(this.state.core),
      pictureClock: () => this.videoSink?.shownOffsetMs ?? null,
      holdClock: () => this.conn?.holdMs ?? 0,
      scope,
    });
    this.files = new SessionFiles({ conn: () => this.conn, core: () => this.state.core, toast: (text) => this.toast(text), scope });
    this.toolbar = this.#makeToolbar();
    this.el = sessionElements(this.toolbar.element);
    this.ticker = new StatsTick({
      conn: () => this.conn,
      videoSink: () => this.videoSink,
      isOpen: () => this.isOpen(),
      visible: () => this.doc.visibilityState !== 'hidden',
      control: (m) => this.control(m),
      box: this.settings.stats ? this.el.stats : null,
      path: () => this.path,
      sound: this.sound,
      refreshHz: () => page.state.refreshHz,
    });
    this.mic = this.#makeMicrophone();
  }

  /** [Command] Shows the screen and starts the dial; answers its Life. */
  open() {
    const { doc, scope, el } = this;
    doc.body.classList.add('in-session');
    doc.getElementById('app').replaceChildren(el.root);
    this.setStatus(openingWords(this.link, this.host));
    this.layout();
    this.listen(scope, 'resize', () => this.layout());
    this.listen(el.canvas, 'picture-resize', () => this.layout());
    // made and resumed at once, so the tap that opened the screen can start it
    if (this.sound.wanted) void this.sound.wake();
    this.cleanup(() => this.mic.end());
    if (this.link && !parses(this.link)) {
      // a handed-over text that is no address at all
      this.ended('lost');
      return this.life;
    }
    void this.run();
    return this.life;
  }

  // ---- small services of the screen --------------------------------------------

  /** [Query] Whether the connection is open. */
  isOpen() {
    return Boolean(this.conn?.open);
  }

  /** [Query] The status line's text. */
  get statusText() {
    return this.el.status.textContent;
  }

  /** [Command] */
  setStatus(text) {
    this.el.status.textContent = text;
  }

  /** [Command] A toast over the screen; an empty text shows none. */
  toast(text) {
    if (text) ui.toast(this.el.root, text);
  }

  /** [Command] Runs fn at the screen's end. */
  cleanup(fn) {
    this.life.cleanups.push(fn);
  }

  /** [Command] A listener that the screen's end removes. */
  listen(target, type, fn, options) {
    target.addEventListener(type, fn, options);
    this.cleanup(() => target.removeEventListener(type, fn, options));
  }

  /** [Command] A timer that the screen's end cancels. */
  later(fn, ms) {
    const timer = this.scope.setTimeout(fn, ms);
    this.cleanup(() => this.scope.clearTimeout(timer));
  }

  /** [Command] A control message to the computer: true when it went out. */
  control(message) {
    if (!this.isOpen()) return false;
    try {
      return this.conn.control(message);
    } catch (e) {
      // a message too long for one record is not sent (its caller tells the
      // person where that matters); any other refusal is a fault of the page
      if (!(e instanceof WireError && e.code === 'too_large')) trace(`session: control message ${message?.t} refused`, e);
      return false;
    }
  }

  /** [Command] The paste of a text: one "clipboard.set" that the computer pastes. */
  sendPaste(text) {
    return typeof text === 'string' && this.control({ t: 'clipboard.set', text, paste: true });
  }

  /** [Command] The layout: the picture's box in the stage, its zoom, and where upscaling draws. */
  layout() {
    const { stage, canvas } = this.el;
    const width = stage.clientWidth;
    const height = stage.clientHeight;
    this.viewSender?.changed();
    const [pw, ph] = this.videoSink?.pictureSize ?? [canvas.width, canvas.height];
    const box = viewport.pictureBox(width, height, pw, ph);
    canvas.style.width = `${box.width}px`;
    canvas.style.height = `${box.height}px`;
    canvas.style.left = `${box.left}px`;
    canvas.style.top = `${box.top}px`;
    this.view.clamp(box.width, box.height);
    canvas.style.transform = this.view.transform();
    const dpr = this.scope.devicePixelRatio || 1;
    this.videoSink?.fit(box.width * dpr, box.height * dpr);
  }

  /** [Query] The view request of these codecs, from the current settings. */
  buildView(codecs) {
    const now = page.state.settings;
    return video.viewRequest({
      codecs,
      quality: this.toolbar.quality,
      screenWidth: this.scope.screen?.width,
      screenHeight: this.scope.screen?.height,
      pixelRatio: this.scope.devicePixelRatio || 1,
      refreshHz: page.state.refreshHz,
      frameRate: now.frameRate,
      resolution: now.resolution,
      prefer: now.prefer,
    });
  }

  /** [Command] Requests the view: with control, the area goes first, even unchanged. */
  requestView() {
    if (!this.isOpen()) return;
    if (this.mayControl) this.viewSender?.send(true);
    this.control(this.buildView(this.codecs));
  }

  // ---- what the computer sends ---------------------------------------------------

  /** [Command] One event of the dial or the connection. */
  onEvent(e) {
    this.keeper?.event(e);
    handlerOf(EVENTS, e.t)?.(this, e);
  }

  /** [Command] One control message from the computer. */
  onControl(m) {
    if (!m || typeof m !== 'object') return;
    handlerOf(CONTROL, m.t)?.(this, m);
  }

  /** [Command] The computer's copied text: kept for Copy, and synced here when the setting (read now) asks. */
  clipboardChanged(text) {
    this.clipboardText = text;
    this.toolbar.clipboardChanged();
    if (page.state.settings.syncClipboard && typeof text === 'string' && clip.usable) clip.write(text).catch(traceAs('session: clipboard sync'));
  }

  // ---- the dial, and everything set up once its connection holds the page ------------

  /** [Command] The screen's road from the dial to the live session; stops where the session ended meanwhile. */
  async run() {
    const conn = await this.#dial();
    if (!conn || !this.life.connected(conn)) return;
    this.#connected(conn);
    await this.#readPath(conn);
    await this.#touchStored(conn);
    if (!conn.open) return;
    this.#welcomed(conn);
    if (!(await this.#startPicture(conn))) return;
    if (!(await this.#probe(conn))) return;
    this.#startInput(conn);
    this.#startControls();
    this.requestView();
    if (this.mayControl) {
      const hint = h('div', { class: 'drop-hint', hidden: true, text: WORDS.dropHint });
      this.el.root.append(hint);
      this.files.takeDrops({ stage: this.el.stage, picture: this.el.canvas, hint, listen: (t, type, fn) => this.listen(t, type, fn) });
    }
    this.#watchVisibility();
    this.sound.rule();
    const every = this.scope.setInterval(() => this.ticker.tick(), TICK_MS);
    this.cleanup(() => this.scope.clearInterval(every));
  }

  // The dial: its Connection, or null once a failed dial ended the screen.
  async #dial() {
    const { state, link, host, scope } = this;
    try {
      // a core that trapped in an earlier session is replaced before anything dials on it
      state.core = await usableCore(state.core);
      return await dial({
        core: state.core,
        createPeer: state.createPeer,
        link,
        host: link ? null : host,
        device: { name: state.device?.name ?? '', platform: platformName(scope), appVersion: VERSION },
        origin: link ? new URL(link).origin : host.origin,
        override: isApp(scope) ? this.settings.rendezvous : '',
        confirm: this.life.confirmer(ui.confirmPairing),
        onEvent: (e) => this.onEvent(e),
        repair: query(scope, 'repair') !== 'off',
        // a rotated key must be stored before the old blob stops opening sessions
        saveHost: link
          ? null
          : async (blob) => {
              const touched = await state.store.touchHost(host.roomId, { host: blob });
              if (touched) this.host = touched;
            },
      });
    } catch (e) {
      this.ended(failureCode(e));
      return null;
    }
  }

  #connected(conn) {
    this.conn = conn;
    this.openedAt = Date.now();
    if (!this.link) return;
    // before anything awaits: the computer's first record may be next
    this.keeper = keepWhenLived(() => void this.#keepPairing(conn));
    this.cleanup(() => this.keeper.ended('user'));
  }

  async #keepPairing(conn) {
    try {
      const record = pairedRecord({ stored: conn.stored, welcome: conn.welcome, origin: new URL(this.link).origin, path: this.path, now: Date.now() });
      this.host = await this.state.store.putHost(record);
    } catch (e) {
      this.toast(ownMessageOr(e, WORDS.notSaved));
    }
  }

  async #readPath(conn) {
    try {
      this.path = (await conn.path()) || '';
    } catch (e) {
      trace('session: path not read', e);
      this.path = '';
    }
  }

  // A stored computer is touched: its path, the time, and the welcome's new blob.
  async #touchStored(conn) {
    if (this.link) return;
    try {
      const touched = await this.state.store.touchHost(this.host.roomId, { lastPath: this.path, lastSeen: Date.now(), host: conn.updated ?? undefined });
      if (touched) this.host = touched;
    } catch (e) {
      // the old record serves this session
      trace('session: computer not touched', e);
    }
  }

  #welcomed(conn) {
    applyLook(page.state.settings, conn.welcome?.appearance ?? null, this.scope);
    this.mayControl = conn.welcome?.scope !== 'view';
    this.setStatus(WORDS.waiting);
  }

  // The video sink: false when the session ended while the presenter loaded.
  async #startPicture(conn) {
    const now = page.state.settings;
    const present = query(this.scope, 'present') === 'gl' ? 'gl' : '2d';
    const glPresenter = await glPresenterFactory(present === 'gl' || now.frameGen !== 'off');
    if (!conn.open) return false;
    this.videoSink = new video.VideoSink({
      canvas: this.el.canvas,
      core: this.state.core,
      needKeyframe: () => this.control({ t: 'keyframe' }),
      onFrame: () => {
        if (this.statusText !== '') this.setStatus('');
      },
      onCodecLost: (codec) => {
        this.codecs = this.codecs.filter((c) => c !== codec);
        this.requestView();
      },
      present,
      frameGen: now.frameGen,
      refreshHz: page.state.refreshHz,
      upscale: now.upscaling,
      debugLog: DEBUG ? (line) => console.log(line) : null,
      glPresenter,
      scope: this.scope,
    });
    this.layout();
    return true;
  }

  // The codec probe, timed at the view that will be asked, and the sound decoder's kind, side by side.
  async #probe(conn) {
    const { scope } = this;
    const first = this.buildView([]);
    const decode = DEBUG ? query(scope, 'decode') : null;
    const [probe, kind] = await Promise.all([
      video
        .probeCodecs(scope, {
          frameMs: 1000 / first.fps,
          pixels: first.maxWidth * first.maxHeight,
          wasm: video.wasmAv1Loader(AV1_SRI, scope),
          softwareToo: decode === 'software',
          wasmOnly: decode === 'wasm',
        })
        .catch((e) => {
          trace('session: codec probe', e);
          return null;
        }),
      Promise.resolve()
        .then(() => audio.opusDecoderKind(scope))
        .catch((e) => {
          trace('session: sound decoder kind', e);
          return 'core';
        }),
    ]);
    if (!conn.open) return false;
    this.probe = probe;
    this.codecs = [...(probe?.codecs ?? [])];
    this.sound.kind = kind;
    return true;
  }

  #startInput(conn) {
    const { el, scope } = this;
    const onPhone = phone.isPhone(scope);
    this.input = new input.InputController({
      conn,
      core: this.state.core,
      surface: el.stage,
      picture: el.canvas,
      pictureSize: () => this.videoSink?.pictureSize ?? null,
      sink: el.keyboard,
      cursor: el.cursor,
      view: this.view,
      mode: isTouchDevice(scope) ? this.settings.pointerMode : 'direct',
      control: this.mayControl,
      tapFocus: !onPhone,
      onView: () => this.layout(),
      onPaste: (text) => void this.sendPaste(text),
      scope,
    });
    // a phone's keyboard opens only for the computer's text fields
    if (!onPhone) el.keyboard.focus({ preventScroll: true });
  }

  // The toolbar; with control, the phone shell (on a phone) and the view area sender.
  #startControls() {
    const { el, scope } = this;
    this.toolbar.build();
    if (!this.mayControl) return;
    if (phone.isPhone(scope)) {
      const onLayout = () => this.layout();
      this.phoneShell = new phone.PhoneShell({ root: el.root, stage: el.stage, toolbar: this.toolbar.element, sink: el.keyboard, keyHint: el.keyHint, onLayout, scope });
      this.cleanup(() => this.phoneShell.close());
    }
    this.viewSender = new viewport.ViewportSender({
      area: () => ({ width: el.stage.clientWidth, height: el.stage.clientHeight }),
      send: (message) => this.control(message),
      scope,
    });
    this.cleanup(() => this.viewSender.close());
  }

  // Hidden: the picture stops and the microphone with it; shown again: a fresh view and another try.
  #watchVisibility() {
    const { doc } = this;
    this.listen(doc, 'visibilitychange', () => {
      if (!this.isOpen()) return;
      if (doc.visibilityState === 'hidden') {
        this.control({ t: 'unview' });
        this.mic.hidden();
      } else {
        this.requestView();
        void this.mic.retry();
      }
    });
  }

  // ---- the end -----------------------------------------------------------------------

  /** [Command] The take-down of what the session ran, then what follows: another screen, a new session, a wait or the end card. */
  ended(code) {
    const next = this.life.end();
    if (next === false) return;
    this.#takeDown();
    if (next) next();
    else this.#follow(code);
  }

  #takeDown() {
    this.#ended = true;
    try {
      this.input?.destroy();
    } catch (e) {
      // the rest of the take-down still runs
      trace('session: input not taken down', e);
    }
    // the last picture stays on the canvas; a WebGL2 presenter lets go of its GPU side
    this.videoSink?.close();
    this.sound.end();
    // the phone shell is gone: the picture takes the whole screen again
    this.el.stage.style.removeProperty('top');
    this.layout();
  }

  #follow(code) {
    const openMs = this.openedAt == null ? null : Date.now() - this.openedAt;
    const after = afterEnd({ code, known: Boolean(this.host), attempt: this.attempt, openMs });
    if (after.t === 'again') {
      this.setStatus(WORDS.again);
      page.screens.go(() => page.openSession({ host: this.host, attempt: 0 }));
    } else if (after.t === 'wait') {
      this.#waitToReconnect(after);
    } else {
      this.endCard(code, after.connectAgain);
    }
  }

  // The toolbar stays while the screen waits; a move to another screen ends the wait.
  #waitToReconnect({ attempt, delayMs }) {
    this.setStatus(WORDS.reconnecting);
    const waiting = page.screens.session(() => {
      const then = waiting.end();
      if (then) then();
    });
    const timer = this.scope.setTimeout(() => {
      if (waiting.ended) return;
      page.screens.go(() => page.openSession({ host: this.host, attempt }));
    }, delayMs);
    waiting.cleanups.push(() => this.scope.clearTimeout(timer));
  }

  /** [Command] The end card: the failure's words and the ways on; the focus on its main button, Computers. */
  endCard(code, connectAgain = afterEnd({ code, known: Boolean(this.host) }).connectAgain) {
    const { status } = this.el;
    this.setStatus('');
    status.classList.add('ended');
    const again = connectAgain
      ? h('button', { type: 'button', class: 'secondary', text: 'Connect again', onclick: () => page.screens.go(() => page.openSession({ host: this.host, attempt: 0 })) })
      : null;
    const computers = h('button', { type: 'button', class: 'primary', text: 'Computers', onclick: () => page.screens.go(() => ui.computers()) });
    status.append(h('section', { class: 'card end', role: 'alert' }, h('p', { text: failureWords(code) }), h('div', { class: 'row end' }, again, computers)));
    this.toolbar.remove();
    computers.focus({ preventScroll: true });
  }

  // ---- the parts it is made of -------------------------------------------------------

  #makeToolbar() {
    const screen = this;
    // read when used: the elements and the scope come later than the toolbar
    return new SessionToolbar({
      get keyboard() {
        return screen.el.keyboard;
      },
      get root() {
        return screen.el.root;
      },
      get mayControl() {
        return screen.mayControl;
      },
      takesFocus: () => !phone.isPhone(this.scope),
      ended: () => this.#ended,
      scope: this.scope,
      cleanup: (fn) => this.cleanup(fn),
      input: () => this.input,
      pointerMode: this.settings.pointerMode,
      sendPaste: (text) => this.sendPaste(text),
      clipboardText: () => this.clipboardText,
      sendFiles: (list, target, point) => this.files.send(list, target, point),
      sound: this.sound,
      mic: { tap: () => this.mic.tap() },
      requestView: () => this.requestView(),
      fullScreen: viewport.fullScreen(this.doc),
      computers: () => page.screens.go(() => ui.computers()),
      disconnect: () => page.screens.go(() => this.endCard('user')),
      toast: (text) => this.toast(text),
    });
  }

  #makeMicrophone() {
    const screen = this;
    return new mic.Microphone({
      connection: {
        get open() {
          return screen.isOpen();
        },
        control: (m) => screen.conn.control(m),
        audioOut: (payload) => screen.conn.audioOut(payload),
      },
      core: this.state.core,
      audioContext: () => {
        void this.sound.wake();
        return this.sound.context;
      },
      opusReady: () => opusReady(this.state.core),
      toast: (text) => this.toast(text),
      onButton: (look) => this.toolbar.micLook(look),
      visible: () => this.doc.visibilityState !== 'hidden',
      scope: this.scope,
    });
  }
}

/**
 * [Command] Opens a session screen: { link } for a pairing, { host, attempt } for
 * a stored computer. Nothing awaits its end; answers its Life.
 */
export function session(options = {}, scope = globalThis) {
  return new SessionScreen(options, scope).open();
}
