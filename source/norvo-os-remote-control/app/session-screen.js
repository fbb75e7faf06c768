// The session screen: dials the computer, stores a new pairing once its link has
// lived, shows the picture with its status line, carries input, files, the
// clipboard, sound and the microphone, keeps the toolbar and the statistics,
// waits and dials again after a loss a new dial may cure, and ends on the end
// card. Everything it sets up is undone through its Life, once.
import { dial, failureCode, failureWords, keepWhenLived, reconnectPlan } from '../session.js';
import { usableCore } from '../core/core.js';
import { VERSION, DEBUG, AV1_SRI } from '../version.js';
import * as video from '../video.js';
import * as input from '../input.js';
import * as viewport from '../viewport.js';
import * as phone from '../phone.js';
import * as files from '../files.js';
import * as audio from '../audio.js';
import * as mic from '../mic.js';
import { applyLook } from '../look/appearance.js';
import { page } from './state.js';
import { clip, isApp, isTouchDevice, opusReady, platformName } from './platform.js';
import { h } from './dom.js';
import * as ui from './screens.js';

export const SOUND_WAIT_MS = 1500;
export const DRAIN_WAIT_MS = 250;
export const TICK_MS = 1000;
export const QUALITY = Object.freeze(['auto', 'high', 'medium', 'low']);

const STATE_WORDS = Object.freeze({
  starting: 'Starting Norvo OS on your computer…',
  approved: 'Connecting…',
  connecting: 'Connecting…',
  handshake: 'Securing the connection…',
});

export const WORDS = Object.freeze({
  checking: 'Checking the code…',
  waiting: 'Waiting for the picture…',
  again: 'Connecting again…',
  reconnecting: 'Reconnecting…',
  notSaved: "This computer's pairing could not be saved.",
  noSound: 'This device cannot play sound now.',
  pasteFailed: "Paste with this device's keyboard (Ctrl+V) or allow clipboard access.",
  copied: 'Copied.',
  notCopied: "This device's clipboard could not be written.",
  filesFailed: 'The files could not be sent.',
  noFullScreen: 'This browser keeps the page in its window.',
  dropHint: 'Drop to send to the computer',
});

/** [Pure] The status line's words for a dial's state word, or null to leave it as it is. */
export const stateWords = (state) => (Object.hasOwn(STATE_WORDS, state) ? STATE_WORDS[state] : null);

/** [Pure] The status line while the dial starts. */
export const openingWords = (link, host) => (link ? WORDS.checking : `Connecting to ${host?.hostName ?? ''}…`);

/** [Pure] The tier after this one. */
export const nextQuality = (tier) => QUALITY[(QUALITY.indexOf(tier) + 1) % QUALITY.length];

const fixed = (n) => (Number.isFinite(n) ? n.toFixed(1) : '0.0');

/** [Pure] The statistics box's lines. */
export function statsText({ report, kbps, dropped, path, listening, level, presenter, refreshHz, late, playoutMs, frameGen, made }) {
  const lines = [
    `${report.shown} fps  ${kbps} kbit/s`,
    `decode ${fixed(report.decodeMs)} ms  dropped ${dropped}`,
    path || '?',
    `sound ${!listening ? 'off' : Number.isFinite(level) ? `${Math.round(level)} dB` : 'silent'}`,
    `present ${fixed(report.presentMs)} ms  late ${late}  ${presenter}  ${refreshHz} Hz  playout ${fixed(playoutMs)} ms  ${report.hw ? 'hardware' : 'software'}`,
  ];
  if (frameGen) lines.push(`frame gen ${frameGen.mode}  ${made} made/s  ${frameGen.failed ?? 0} failed`);
  return lines.join('\n');
}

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

const query = (scope, name) => {
  try {
    return new URL(scope.location.href).searchParams.get(name);
  } catch {
    return null;
  }
};

const messageOf = (e) => (e && typeof e === 'object' && typeof e.message === 'string' && e.message ? e.message : '');

// The WebGL2 presenter is loaded only when the picture asks for it.
async function glPresenterFactory(wanted) {
  if (!wanted) return null;
  try {
    const { frameGenPresenter } = await import('../framegen.js');
    return typeof frameGenPresenter === 'function' ? frameGenPresenter : null;
  } catch {
    return null;
  }
}

/**
 * [Command] Opens a session screen: { link } for a pairing, { host, attempt } for
 * a stored computer. Nothing awaits its end; answers its Life.
 */
export function session({ link = null, host = null, attempt = 0 } = {}, scope = globalThis) {
  const doc = scope.document;
  const state = page.state;
  const settings = state.settings; // the snapshot: stats, pointer mode, the wish for sound, the service
  const life = page.screens.session((code) => ended(code), link);
  const s = {
    host,
    conn: null,
    openedAt: null,
    path: '',
    control: false,
    codecs: [],
    quality: 'auto',
    probe: null,
    sink: null,
    input: null,
    view: new input.View(),
    viewSender: null,
    phoneShell: null,
    soundKind: null,
    wantSound: settings.sound !== false,
    listening: false,
    context: null,
    contextWatched: false,
    player: null,
    mic: null,
    clipboardText: null,
    ids: files.idSource(),
    drainWaiters: [],
    saved: new Set(),
    keeper: null,
    lastBytes: 0,
    lastMade: 0,
    copyButton: null,
    micButton: null,
    micLook: { shown: false, pressed: false },
    soundButton: null,
    ended: false,
  };
  const isPhoneNow = () => phone.isPhone(scope);
  const isOpen = () => Boolean(s.conn?.open);

  // The elements, in stacking order.
  const canvas = h('canvas', { class: 'picture', 'aria-label': "The computer's screen", width: 1280, height: 800 });
  const stage = h('div', { class: 'stage' }, canvas);
  const status = h('div', { class: 'status' });
  const cursorEl = h('div', { class: 'trackpad-cursor', hidden: true });
  const sink = h('textarea', {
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
  // hidden until its buttons come: an empty bar would show as a stray pill
  const toolbar = h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': 'Session', hidden: true });
  const keyHint = h('button', { class: 'key-hint', type: 'button', title: "Type into the computer's field", hidden: true, text: 'Keyboard' });
  const root = h('div', { class: 'session' }, stage, status, cursorEl, sink, stats, toolbar, keyHint);
  const setStatus = (text) => {
    status.textContent = text;
  };
  const toast = (text) => {
    if (text) ui.toast(root, text);
  };

  doc.body.classList.add('in-session');
  doc.getElementById('app').replaceChildren(root);
  setStatus(openingWords(link, host));

  const listen = (target, type, fn, options) => {
    target.addEventListener(type, fn, options);
    life.cleanups.push(() => target.removeEventListener(type, fn, options));
  };
  const control = (message) => {
    if (!isOpen()) return false;
    try {
      return s.conn.control(message);
    } catch {
      // a message too long for one record is not sent
      return false;
    }
  };

  // The layout: the picture's box in the stage, its zoom, and where upscaling draws.
  const layout = () => {
    const width = stage.clientWidth;
    const height = stage.clientHeight;
    s.viewSender?.changed();
    const [pw, ph] = s.sink?.pictureSize ?? [canvas.width, canvas.height];
    const box = viewport.pictureBox(width, height, pw, ph);
    canvas.style.width = `${box.width}px`;
    canvas.style.height = `${box.height}px`;
    canvas.style.left = `${box.left}px`;
    canvas.style.top = `${box.top}px`;
    s.view.clamp(box.width, box.height);
    canvas.style.transform = s.view.transform();
    const dpr = scope.devicePixelRatio || 1;
    s.sink?.fit(box.width * dpr, box.height * dpr);
  };
  layout();
  listen(scope, 'resize', layout);
  listen(canvas, 'picture-resize', layout);

  // Sound: the page listens exactly when it can play, the person wants it, and the audio clock runs.
  const contextRuns = () => s.context?.state === 'running';
  const wakeContext = () => {
    // the toolbar outlives the end while a reconnect waits: its presses wake nothing
    if (s.ended) return Promise.resolve();
    s.context ??= audio.audioContext(scope);
    if (s.context && !s.contextWatched) {
      s.contextWatched = true;
      listen(s.context, 'statechange', () => {
        soundRule();
        void s.mic?.retry();
      });
    }
    try {
      return Promise.resolve(s.context?.resume?.()).catch(() => {});
    } catch {
      return Promise.resolve();
    }
  };
  const soundRule = () => {
    if (s.ended) return;
    const should = s.soundKind != null && s.wantSound && isOpen() && contextRuns();
    if (should === s.listening) return;
    s.listening = should;
    s.soundButton?.setAttribute('aria-pressed', String(should));
    if (should) {
      s.player ??= new audio.AudioPlayer({
        context: s.context,
        core: state.core,
        kind: s.soundKind,
        opusReady: () => opusReady(state.core),
        pictureClock: () => s.sink?.shownOffsetMs ?? null,
        holdClock: () => s.conn?.holdMs ?? 0,
        scope,
      });
      control({ t: 'listen' });
    } else {
      s.player?.stop();
      control({ t: 'unlisten' });
    }
  };
  if (s.wantSound) void wakeContext();

  // The microphone: its openings, their stream numbers and words, and its button.
  s.mic = new mic.Microphone({
    connection: {
      get open() {
        return isOpen();
      },
      control: (m) => s.conn.control(m),
      audioOut: (payload) => s.conn.audioOut(payload),
    },
    core: state.core,
    audioContext: () => {
      void wakeContext();
      return s.context;
    },
    opusReady: () => opusReady(state.core),
    toast,
    // kept for a button still to come: "mic.wanted" may arrive before the toolbar
    onButton: ({ shown, pressed }) => {
      s.micLook = { shown, pressed };
      if (!s.micButton) return;
      s.micButton.hidden = !shown;
      s.micButton.setAttribute('aria-pressed', String(pressed));
    },
    visible: () => doc.visibilityState !== 'hidden',
    scope,
  });
  life.cleanups.push(() => s.mic.end());

  const buildView = (codecs) => {
    const now = page.state.settings;
    return video.viewRequest({
      codecs,
      quality: s.quality,
      screenWidth: scope.screen?.width,
      screenHeight: scope.screen?.height,
      pixelRatio: scope.devicePixelRatio || 1,
      refreshHz: page.state.refreshHz,
      frameRate: now.frameRate,
      resolution: now.resolution,
      prefer: now.prefer,
    });
  };
  const requestView = () => {
    if (!isOpen()) return;
    if (s.control) s.viewSender?.send(true);
    control(buildView(s.codecs));
  };

  const sendPaste = (text) => typeof text === 'string' && control({ t: 'clipboard.set', text, paste: true });

  // Control messages from the computer; one that needs a part not built yet is dropped.
  const onControl = (m) => {
    if (!m || typeof m !== 'object') return;
    switch (m.t) {
      case 'video.started':
        s.sink?.start(video.streamOf(m, s.probe));
        break;
      case 'cursor':
        s.input?.setCursor(m);
        break;
      case 'cursor.pos':
        s.input?.moveCursor(m.x, m.y);
        break;
      case 'audio.started':
        s.player?.start(m);
        break;
      case 'audio.clock':
        s.player?.clock(m);
        break;
      case 'audio.stopped':
        s.player?.stop();
        if (s.listening && typeof m.why === 'string') toast(m.why);
        break;
      case 'mic.wanted':
        void s.mic.wanted();
        break;
      case 'mic.unwanted':
        s.mic.unwanted();
        break;
      case 'clipboard.changed':
        s.clipboardText = m.text;
        if (s.copyButton) s.copyButton.disabled = false;
        if (page.state.settings.syncClipboard && typeof m.text === 'string' && clip.usable) clip.write(m.text).catch(() => {});
        break;
      case 'files.done':
      case 'files.landed':
      case 'files.failed':
        if (m.t === 'files.done') s.saved.add(m.id);
        toast(files.answerWords(m, s.saved.has(m.id)));
        break;
      case 'text.focus':
        s.phoneShell?.textFocus(m);
        break;
      case 'notice':
        setStatus(video.statusAfterNotice(status.textContent, m));
        toast(m.code === 'files' ? files.answerWords(m) : typeof m.text === 'string' ? m.text : '');
        break;
      default:
        break;
    }
  };

  const onEvent = (e) => {
    s.keeper?.event(e);
    switch (e.t) {
      case 'state': {
        const words = stateWords(e.state);
        if (words) setStatus(words);
        break;
      }
      case 'control':
        onControl(e.message);
        break;
      case 'video':
        s.sink?.push(e.au);
        break;
      case 'audio':
        if (s.listening) s.player?.push(e.packet);
        break;
      case 'file-drain':
        for (const w of s.drainWaiters.splice(0)) w();
        break;
      case 'closed':
        ended(s.keeper ? s.keeper.ended(e.code) : e.code);
        break;
      default:
        break;
    }
  };

  const waitDrain = () =>
    new Promise((resolve) => {
      const done = () => {
        scope.clearTimeout(timer);
        const at = s.drainWaiters.indexOf(done);
        if (at >= 0) s.drainWaiters.splice(at, 1);
        resolve();
      };
      const timer = scope.setTimeout(done, DRAIN_WAIT_MS);
      s.drainWaiters.push(done);
    });
  const send = async (list, target, point) => {
    const picked = [...(list ?? [])];
    if (picked.length === 0 || !s.conn) return;
    try {
      await files.sendFiles({ conn: s.conn, core: state.core, files: picked, target, point, ids: s.ids, waitDrain });
    } catch {
      toast(WORDS.filesFailed);
    }
  };

  const button = (text, onclick, attrs = {}) => h('button', { type: 'button', class: 'compact', onclick, ...attrs, text });

  const buildToolbar = () => {
    const items = [];
    if (s.control) {
      items.push(button('Keyboard', () => sink.focus({ preventScroll: true })));
      if (isTouchDevice(scope)) {
        const b = button(
          'Trackpad',
          async () => {
            const mode = s.input.mode === 'trackpad' ? 'direct' : 'trackpad';
            s.input.setMode(mode);
            b.setAttribute('aria-pressed', String(mode === 'trackpad'));
            try {
              page.state.settings = await state.store.setSettings({ pointerMode: mode });
            } catch {
              // the mode holds for this session all the same
            }
          },
          { 'aria-pressed': String(settings.pointerMode === 'trackpad') },
        );
        items.push(b);
      }
      if (clip.usable) {
        items.push(
          button('Paste', async () => {
            let sent = false;
            try {
              sent = sendPaste(await clip.read());
            } catch {
              sent = false;
            }
            if (!sent) toast(WORDS.pasteFailed);
          }),
        );
      }
      s.copyButton = button(
        'Copy from computer',
        async () => {
          try {
            await clip.write(String(s.clipboardText ?? ''));
            toast(WORDS.copied);
          } catch {
            toast(WORDS.notCopied);
          }
        },
        { title: "Copy the computer's last copied text to this device", disabled: s.clipboardText == null },
      );
      items.push(s.copyButton);
      const picker = h('input', { type: 'file', multiple: true, hidden: true, class: 'file-picker' });
      picker.addEventListener('change', () => {
        const picked = [...(picker.files ?? [])];
        picker.value = '';
        void send(picked, 'pointer', s.input?.cursor ?? null);
      });
      root.append(picker);
      items.push(button('Send files', () => picker.click()));
    }
    s.soundButton = button(
      'Sound',
      async () => {
        s.wantSound = !s.listening;
        if (s.wantSound && !s.ended) {
          // counted from the press: a context that never resumes is what the toast is for
          void wakeContext();
          const timer = scope.setTimeout(() => {
            if (s.wantSound && !s.listening && isOpen()) toast(WORDS.noSound);
          }, SOUND_WAIT_MS);
          life.cleanups.push(() => scope.clearTimeout(timer));
        }
        soundRule();
        try {
          page.state.settings = await state.store.setSettings({ sound: s.wantSound });
        } catch {
          // a failed write is not reported
        }
      },
      { title: "The computer's sound on this device", 'aria-pressed': String(s.listening) },
    );
    items.push(s.soundButton);
    s.micButton = button('Microphone', () => s.mic.tap(), { title: "This device's microphone for the computer", hidden: !s.micLook.shown, 'aria-pressed': String(s.micLook.pressed) });
    items.push(s.micButton);
    const quality = button(`Quality: ${s.quality}`, () => {
      s.quality = nextQuality(s.quality);
      quality.textContent = `Quality: ${s.quality}`;
      requestView();
    });
    items.push(quality);
    const full = viewport.fullScreen(doc);
    if (full) {
      const b = button(
        'Full screen',
        () => {
          let asked;
          try {
            asked = Promise.resolve(full.toggle());
          } catch (e) {
            asked = Promise.reject(e);
          }
          asked.catch(() => toast(WORDS.noFullScreen));
        },
        { title: "This device's whole screen", 'aria-pressed': String(full.on) },
      );
      life.cleanups.push(full.watch(() => b.setAttribute('aria-pressed', String(full.on))));
      items.push(b);
    }
    items.push(button('Computers', () => page.screens.go(() => ui.computers()), { title: 'End this session and choose a computer' }));
    items.push(button('Disconnect', () => page.screens.go(() => endCard('user'))));
    toolbar.replaceChildren(...items);
    toolbar.hidden = false;
  };

  const tick = () => {
    if (!isOpen() || doc.visibilityState === 'hidden' || !s.sink) return;
    const report = s.sink.report();
    const viewer = video.viewerMessage(report);
    if (viewer) control(viewer);
    const bytes = s.conn.bytesIn ?? 0;
    const kbps = Math.round(((bytes - s.lastBytes) * 8) / 1000);
    s.lastBytes = bytes;
    const fg = s.sink.frameGen;
    const made = fg ? (fg.made ?? 0) - s.lastMade : 0;
    s.lastMade = fg?.made ?? 0;
    if (!settings.stats) return;
    stats.hidden = false;
    stats.textContent = statsText({
      report,
      kbps,
      dropped: s.sink.dropped,
      path: s.path,
      listening: s.listening,
      level: s.player?.level ?? -Infinity,
      presenter: s.sink.presenter,
      refreshHz: page.state.refreshHz,
      late: s.sink.late,
      playoutMs: s.sink.playoutMs,
      frameGen: fg,
      made,
    });
  };

  // The end card: the failure's words, and the ways on.
  const endCard = (code, connectAgain = afterEnd({ code, known: Boolean(s.host) }).connectAgain) => {
    setStatus('');
    status.classList.add('ended');
    const again = connectAgain
      ? h('button', { type: 'button', class: 'secondary', text: 'Connect again', onclick: () => page.screens.go(() => page.openSession({ host: s.host, attempt: 0 })) })
      : null;
    status.append(
      h(
        'section',
        { class: 'card end', role: 'alert' },
        h('p', { text: failureWords(code) }),
        h('div', { class: 'row end' }, again, h('button', { type: 'button', class: 'primary', text: 'Computers', onclick: () => page.screens.go(() => ui.computers()) })),
      ),
    );
    toolbar.remove();
  };

  // The take-down of what the session ran, then what follows.
  function ended(code) {
    const next = life.end();
    if (next === false) return;
    s.ended = true;
    try {
      s.input?.destroy();
    } catch {
      // the rest of the take-down still runs
    }
    // the last picture stays on the canvas; a WebGL2 presenter lets go of its GPU side
    s.sink?.close();
    s.listening = false;
    // the toolbar stays while a reconnect waits: it shows no sound playing
    s.soundButton?.setAttribute('aria-pressed', 'false');
    s.player?.close();
    Promise.resolve()
      .then(() => s.context?.suspend?.())
      .catch(() => {});
    // the phone shell is gone: the picture takes the whole screen again
    stage.style.removeProperty('top');
    layout();
    if (next) {
      next();
      return;
    }
    const openMs = s.openedAt == null ? null : Date.now() - s.openedAt;
    const after = afterEnd({ code, known: Boolean(s.host), attempt, openMs });
    if (after.t === 'again') {
      setStatus(WORDS.again);
      page.screens.go(() => page.openSession({ host: s.host, attempt: 0 }));
    } else if (after.t === 'wait') {
      setStatus(WORDS.reconnecting);
      const waiting = page.screens.session(() => {
        const then = waiting.end();
        if (then) then();
      });
      const timer = scope.setTimeout(() => {
        if (waiting.ended) return;
        page.screens.go(() => page.openSession({ host: s.host, attempt: after.attempt }));
      }, after.delayMs);
      waiting.cleanups.push(() => scope.clearTimeout(timer));
    } else {
      endCard(code, after.connectAgain);
    }
  }

  const keepPairing = async (conn) => {
    try {
      const record = await state.store.putHost(pairedRecord({ stored: conn.stored, welcome: conn.welcome, origin: new URL(link).origin, path: s.path, now: Date.now() }));
      s.host = record;
    } catch (e) {
      toast(messageOf(e) || WORDS.notSaved);
    }
  };

  // The dial, and everything set up once its connection holds the page.
  const run = async () => {
    let conn;
    try {
      // a core that trapped in an earlier session is replaced before anything dials on it
      state.core = await usableCore(state.core);
      conn = await dial({
        core: state.core,
        createPeer: state.createPeer,
        link,
        host: link ? null : host,
        device: { name: state.device?.name ?? '', platform: platformName(scope), appVersion: VERSION },
        origin: link ? new URL(link).origin : host.origin,
        override: isApp(scope) ? settings.rendezvous : '',
        confirm: life.confirmer(ui.confirmPairing),
        onEvent,
        repair: query(scope, 'repair') !== 'off',
        // a rotated key must be stored before the old blob stops opening sessions
        saveHost: link
          ? null
          : async (blob) => {
              const touched = await state.store.touchHost(host.roomId, { host: blob });
              if (touched) s.host = touched;
            },
      });
    } catch (e) {
      ended(failureCode(e));
      return;
    }
    if (!life.connected(conn)) return;
    s.conn = conn;
    s.openedAt = Date.now();
    if (link) {
      // before anything awaits: the computer's first record may be next
      s.keeper = keepWhenLived(() => void keepPairing(conn));
      life.cleanups.push(() => s.keeper.ended('user'));
    }
    try {
      s.path = (await conn.path()) || '';
    } catch {
      s.path = '';
    }
    if (!link) {
      try {
        const touched = await state.store.touchHost(s.host.roomId, { lastPath: s.path, lastSeen: Date.now(), host: conn.updated ?? undefined });
        if (touched) s.host = touched;
      } catch {
        // the old record serves this session
      }
    }
    if (!conn.open) return;
    applyLook(page.state.settings, conn.welcome?.appearance ?? null, scope);
    s.control = conn.welcome?.scope !== 'view';
    setStatus(WORDS.waiting);

    const now = page.state.settings;
    const present = query(scope, 'present') === 'gl' ? 'gl' : '2d';
    const glPresenter = await glPresenterFactory(present === 'gl' || now.frameGen !== 'off');
    if (!conn.open) return;
    s.sink = new video.VideoSink({
      canvas,
      core: state.core,
      needKeyframe: () => control({ t: 'keyframe' }),
      onFrame: () => {
        if (status.textContent !== '') setStatus('');
      },
      onCodecLost: (codec) => {
        s.codecs = s.codecs.filter((c) => c !== codec);
        requestView();
      },
      present,
      frameGen: now.frameGen,
      refreshHz: page.state.refreshHz,
      upscale: now.upscaling,
      debugLog: DEBUG ? (line) => console.log(line) : null,
      glPresenter,
      scope,
    });
    layout();

    const first = buildView([]);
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
        .catch(() => null),
      Promise.resolve()
        .then(() => audio.opusDecoderKind(scope))
        .catch(() => 'core'),
    ]);
    if (!conn.open) return;
    s.probe = probe;
    s.codecs = [...(probe?.codecs ?? [])];
    s.soundKind = kind;

    s.input = new input.InputController({
      conn,
      core: state.core,
      surface: stage,
      picture: canvas,
      sink,
      cursor: cursorEl,
      view: s.view,
      mode: isTouchDevice(scope) ? settings.pointerMode : 'direct',
      control: s.control,
      tapFocus: !isPhoneNow(),
      onView: layout,
      onPaste: (text) => void sendPaste(text),
      scope,
    });
    if (!isPhoneNow()) sink.focus({ preventScroll: true });

    buildToolbar();
    if (isPhoneNow() && s.control) {
      s.phoneShell = new phone.PhoneShell({ root, stage, toolbar, sink, keyHint, onLayout: layout, scope });
      life.cleanups.push(() => s.phoneShell.close());
    }
    if (s.control) {
      s.viewSender = new viewport.ViewportSender({
        area: () => ({ width: stage.clientWidth, height: stage.clientHeight }),
        send: (message) => control(message),
        scope,
      });
      life.cleanups.push(() => s.viewSender.close());
    }
    requestView();

    if (s.control) {
      const hint = h('div', { class: 'drop-hint', hidden: true, text: WORDS.dropHint });
      root.append(hint);
      listen(stage, 'dragover', (e) => {
        e.preventDefault();
        hint.hidden = false;
      });
      listen(stage, 'dragleave', () => {
        hint.hidden = true;
      });
      listen(stage, 'drop', (e) => {
        e.preventDefault();
        hint.hidden = true;
        const { target, point } = files.dropTarget(canvas.getBoundingClientRect(), e.clientX, e.clientY);
        void send(e.dataTransfer?.files, target, point);
      });
    }
    listen(doc, 'visibilitychange', () => {
      if (!isOpen()) return;
      if (doc.visibilityState === 'hidden') {
        control({ t: 'unview' });
        s.mic.hidden();
      } else {
        requestView();
        void s.mic.retry();
      }
    });
    soundRule();
    const every = scope.setInterval(tick, TICK_MS);
    life.cleanups.push(() => scope.clearInterval(every));
  };

  if (link) {
    try {
      void new URL(link);
    } catch {
      // a handed-over text that is no address at all
      ended('lost');
      return life;
    }
  }
  void run();
  return life;
}
