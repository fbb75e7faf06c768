// The session screen: dials the computer, stores a new pairing once its link has
// lived, shows the picture with its status line, carries input, files, the
// clipboard, sound and the microphone, keeps the toolbar and the statistics,
// waits and dials again after a loss a new dial may cure, and ends on the end
// card. Everything it sets up is undone through its Life, once.
import { dial, failureCode, failureWords, keepWhenLived, reconnectPlan } from '../session.js';
import { VERSION, DEBUG, AV1_SRI } from '../version.js';
import * as video from '../video.js';
import * as input from '../input.js';
import * as viewport from '../viewport.js';
import * as phone from '../phone.js';
import * as files from '../files.js';
import * as audio from '../audio.js';
import * as mic from '../mic.js';
import { wasmAv1 } from '../av1.js';
import { frameGenPresenter } from '../framegen.js';
import { applyLook } from '../look/appearance.js';
import { page } from './state.js';
import { clip, isApp, isTouchDevice, opusReady, platformName } from './platform.js';
import { h } from './dom.js';
import * as ui from './screens.js';

const SOUND_WAIT_MS = 1500;
const DRAIN_WAIT_MS = 250;
const TICK_MS = 1000;
const QUALITY = Object.freeze(['auto', 'high', 'medium', 'low']);

const STATE_WORDS = Object.freeze({
  starting: 'Starting Norvo OS on your computer…',
  approved: 'Connecting…',
  connecting: 'Connecting…',
  handshake: 'Securing the connection…',
});

/** [Pure] The status line's words for a dial's state word, or null to leave it as it is. */
export const stateWords = (state) => STATE_WORDS[state] ?? null;

const query = (scope, name) => {
  try {
    return new URL(scope.location.href).searchParams.get(name);
  } catch {
    return null;
  }
};

const fixed = (n, digits = 1) => (Number.isFinite(n) ? n.toFixed(digits) : '0.0');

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
 * [Command] Opens a session screen: { link } for a pairing, { host, attempt } for
 * a stored computer. Nothing awaits its end.
 */
export function session({ link = null, host = null, attempt = 0 } = {}, scope = globalThis) {
  const doc = scope.document;
  const state = page.state;
  const settings = state.settings;
  const life = page.screens.session((code) => ended(code), link);
  const s = {
    host,
    conn: null,
    openedAt: null,
    control: false,
    codecs: [],
    quality: 'auto',
    sink: null,
    input: null,
    view: null,
    viewSender: null,
    phoneShell: null,
    soundKind: null,
    wantSound: settings.sound !== false,
    listening: false,
    context: null,
    player: null,
    mic: null,
    micWanted: false,
    clipboardText: null,
    ids: files.idSource(),
    drainWaiters: [],
    saved: new Set(),
    keeper: null,
    lastBytes: 0,
    lastMade: 0,
    copyButton: null,
    micButton: null,
    soundButton: null,
    tearDown: [],
  };
  const isPhoneNow = () => phone.isPhone(scope);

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
    spellcheck: 'false',
    autocorrect: 'off',
  });
  const stats = h('pre', { class: 'stats', hidden: !settings.stats });
  const toolbar = h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': 'Session' });
  const keyHint = h('button', { class: 'key-hint', type: 'button', title: "Type into the computer's field", hidden: true, text: 'Keyboard' });
  const root = h('div', { class: 'session' }, stage, status, cursorEl, sink, stats, toolbar, keyHint);
  const setStatus = (text) => {
    status.textContent = text;
  };
  const toast = (text) => ui.toast(root, text);

  doc.body.classList.add('in-session');
  doc.getElementById('app').replaceChildren(root);
  setStatus(link ? 'Checking the code…' : `Connecting to ${host?.name ?? ''}…`);

  const listen = (target, type, fn, options) => {
    target.addEventListener(type, fn, options);
    life.cleanups.push(() => target.removeEventListener(type, fn, options));
  };

  // The layout: the picture's box in the stage, its zoom, and where upscaling draws.
  const layout = () => {
    const width = stage.clientWidth;
    const height = stage.clientHeight;
    s.viewSender?.changed();
    const pw = canvas.pictureWidth || canvas.width;
    const ph = canvas.pictureHeight || canvas.height;
    const box = viewport.pictureBox(width, height, pw, ph);
    Object.assign(canvas.style, { width: `${box.width}px`, height: `${box.height}px`, left: `${box.left}px`, top: `${box.top}px` });
    if (s.view) {
      s.view.clamp(box.width, box.height);
      canvas.style.transform = s.view.transform();
    }
    const dpr = scope.devicePixelRatio || 1;
    s.sink?.fit(box.width * dpr, box.height * dpr);
  };
  layout();
  listen(scope, 'resize', layout);
  listen(canvas, 'picture-resize', layout);

  // Sound: the rule that decides whether the page listens now.
  const contextRuns = () => s.context?.state === 'running';
  const wakeContext = () => {
    s.context ??= audio.audioContext();
    if (s.context && !s.contextWatched) {
      s.contextWatched = true;
      listen(s.context, 'statechange', () => {
        soundRule();
        tryMic();
      });
    }
    return s.context?.resume?.().catch(() => {});
  };
  const soundRule = () => {
    const should = s.soundKind != null && s.wantSound && Boolean(s.conn?.open) && contextRuns();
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
      });
      s.conn.control({ t: 'listen' });
    } else {
      s.player?.stop();
      if (s.conn?.open) s.conn.control({ t: 'unlisten' });
    }
  };
  if (s.wantSound) wakeContext();

  // The microphone: its openings, their stream numbers and words, and its button.
  s.mic = new mic.Microphone({
    connection: {
      get open() {
        return Boolean(s.conn?.open);
      },
      control: (m) => s.conn.control(m),
      audioOut: (payload) => s.conn.audioOut(payload),
    },
    core: state.core,
    audioContext: () => {
      wakeContext();
      return s.context;
    },
    opusReady: () => opusReady(state.core),
    toast,
    onButton: ({ shown, pressed }) => {
      s.micWanted = shown;
      if (!s.micButton) return;
      s.micButton.hidden = !shown;
      s.micButton.setAttribute('aria-pressed', String(pressed));
    },
    visible: () => doc.visibilityState !== 'hidden',
    scope,
  });
  const tryMic = () => s.mic.retry();
  life.cleanups.push(() => s.mic.end());

  const requestView = () => {
    if (!s.conn?.open) return;
    if (s.control) s.viewSender?.send(true);
    s.conn.control(buildView(s.codecs));
  };
  const buildView = (codecs) => {
    const now = page.state.settings;
    return video.viewRequest({
      codecs,
      quality: s.quality,
      screenWidth: scope.screen?.width ?? 1280,
      screenHeight: scope.screen?.height ?? 800,
      pixelRatio: scope.devicePixelRatio || 1,
      refreshHz: page.state.refreshHz,
      frameRate: now.frameRate,
      resolution: now.resolution,
      prefer: now.prefer,
    });
  };

  const sendPaste = (text) => {
    try {
      s.conn?.control({ t: 'clipboard.set', text, paste: true });
      return true;
    } catch {
      return false;
    }
  };

  // Control messages from the computer.
  const onControl = (m) => {
    switch (m.t) {
      case 'video.started': {
        s.sink?.start(video.streamOf(m, s.probe));
        break;
      }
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
        if (s.listening && typeof m.why === 'string' && m.why) toast(m.why);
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
        toast(m.code === 'files' ? files.answerWords(m) : String(m.text ?? ''));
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
      case 'file-drain': {
        const waiters = s.drainWaiters.splice(0);
        for (const w of waiters) w();
        break;
      }
      case 'closed':
        ended(s.keeper ? s.keeper.ended(e.code) : e.code);
        break;
      default:
        break;
    }
  };

  const waitDrain = () =>
    new Promise((resolve) => {
      const timer = scope.setTimeout(resolve, DRAIN_WAIT_MS);
      s.drainWaiters.push(() => {
        scope.clearTimeout(timer);
        resolve();
      });
    });
  const send = async (list, target, point) => {
    if (!list || list.length === 0) return;
    try {
      await files.sendFiles({ conn: s.conn, core: state.core, files: [...list], target, point, ids: s.ids, waitDrain });
    } catch {
      toast('The files could not be sent.');
    }
  };

  const button = (text, onclick, attrs = {}) => h('button', { type: 'button', class: 'compact', onclick, ...attrs, text });

  const buildToolbar = () => {
    const items = [];
    if (s.control) {
      items.push(button('Keyboard', () => sink.focus({ preventScroll: true })));
      if (isTouchDevice(scope)) {
        const b = button('Trackpad', async () => {
          const mode = s.input.mode === 'trackpad' ? 'direct' : 'trackpad';
          s.input.setMode(mode);
          b.setAttribute('aria-pressed', String(mode === 'trackpad'));
          try {
            page.state.settings = await state.store.setSettings({ pointerMode: mode });
          } catch {
            // the mode holds for this session all the same
          }
        }, { 'aria-pressed': String(s.input?.mode === 'trackpad') });
        items.push(b);
      }
      if (clip.usable) {
        items.push(
          button('Paste', async () => {
            try {
              const text = await clip.read();
              if (!sendPaste(text)) throw new Error('too long');
            } catch {
              toast("Paste with this device's keyboard (Ctrl+V) or allow clipboard access.");
            }
          }),
        );
      }
      s.copyButton = button('Copy from computer', async () => {
        try {
          await clip.write(String(s.clipboardText ?? ''));
          toast('Copied.');
        } catch {
          toast("This device's clipboard could not be written.");
        }
      }, { title: "Copy the computer's last copied text to this device", disabled: s.clipboardText == null });
      items.push(s.copyButton);
      const picker = h('input', { type: 'file', multiple: true, hidden: true });
      picker.addEventListener('change', () => {
        const picked = [...(picker.files ?? [])];
        picker.value = '';
        void send(picked, 'pointer', s.input?.cursor);
      });
      root.append(picker);
      items.push(button('Send files', () => picker.click()));
    }
    s.soundButton = button('Sound', async () => {
      s.wantSound = !s.listening;
      if (s.wantSound) {
        await wakeContext();
        scope.setTimeout(() => {
          if (s.wantSound && !s.listening && s.conn?.open) toast('This device cannot play sound now.');
        }, SOUND_WAIT_MS);
      }
      soundRule();
      try {
        page.state.settings = await state.store.setSettings({ sound: s.wantSound });
      } catch {
        // a failed write is not reported
      }
    }, { title: "The computer's sound on this device", 'aria-pressed': String(s.listening) });
    items.push(s.soundButton);
    s.micButton = button('Microphone', () => s.mic.tap(), { title: "This device's microphone for the computer", hidden: !s.micWanted, 'aria-pressed': 'false' });
    items.push(s.micButton);
    const quality = button('Quality: auto', () => {
      s.quality = QUALITY[(QUALITY.indexOf(s.quality) + 1) % QUALITY.length];
      quality.textContent = `Quality: ${s.quality}`;
      requestView();
    });
    items.push(quality);
    const full = viewport.fullScreen(doc);
    if (full) {
      const b = button('Full screen', () => full.toggle().catch(() => toast('This browser keeps the page in its window.')), {
        title: "This device's whole screen",
        'aria-pressed': String(full.on),
      });
      life.cleanups.push(full.watch(() => b.setAttribute('aria-pressed', String(full.on))));
      items.push(b);
    }
    items.push(button('Computers', () => page.screens.go(() => ui.computers()), { title: 'End this session and choose a computer' }));
    items.push(button('Disconnect', () => page.screens.go(() => endCard('user'))));
    toolbar.replaceChildren(...items);
  };

  const tick = () => {
    if (!s.conn?.open || doc.visibilityState === 'hidden' || !s.sink) return;
    const report = s.sink.report();
    if (report.got > 0 || report.waiting > 0) {
      const { shown, got, waiting, hw, hz, skips } = report;
      s.conn.control({ t: 'viewer', shown, got, waiting, decodeMs: Math.round(report.decodeMs), hw, hz, skips });
    }
    const bytes = s.conn.bytesIn ?? 0;
    const kbps = Math.round(((bytes - s.lastBytes) * 8) / 1000);
    s.lastBytes = bytes;
    const fg = s.sink.frameGen ?? null;
    const made = fg ? (fg.made ?? 0) - s.lastMade : 0;
    s.lastMade = fg?.made ?? 0;
    if (!stats.hidden) {
      stats.textContent = statsText({
        report,
        kbps,
        dropped: s.sink.dropped ?? 0,
        path: s.path ?? '',
        listening: s.listening,
        level: s.player?.level ?? -Infinity,
        presenter: s.sink.presenter ?? '2d',
        refreshHz: page.state.refreshHz,
        late: s.sink.late ?? 0,
        playoutMs: s.sink.playoutMs ?? 0,
        frameGen: fg,
        made,
      });
    }
  };

  // The end card: the failure's words, and the ways on.
  const endCard = (code) => {
    status.textContent = '';
    status.classList.add('ended');
    const known = Boolean(s.host);
    const again = known && code !== 'revoked' && code !== 'unknown_device';
    status.append(
      h(
        'section',
        { class: 'card end', role: 'alert' },
        h('p', { text: failureWords(code) }),
        h(
          'div',
          { class: 'row end' },
          again ? h('button', { type: 'button', class: 'secondary', text: 'Connect again', onclick: () => page.screens.go(() => page.openSession({ host: s.host, attempt: 0 })) }) : null,
          h('button', { type: 'button', class: 'primary', text: 'Computers', onclick: () => page.screens.go(() => ui.computers()) }),
        ),
      ),
    );
    toolbar.remove();
  };

  let endedOnce = false;
  function ended(code) {
    const next = life.end();
    if (next === false || endedOnce) return;
    endedOnce = true;
    try {
      s.input?.destroy();
    } catch {
      // the rest of the end still runs
    }
    s.sink?.stop();
    s.listening = false;
    s.player?.close();
    s.context?.suspend?.().catch(() => {});
    if (next) {
      next();
      return;
    }
    if (code === 'scope' && s.host && s.openedAt != null) {
      setStatus('Connecting again…');
      page.screens.go(() => page.openSession({ host: s.host, attempt: 0 }));
      return;
    }
    const plan = s.host ? reconnectPlan({ code, attempt, openMs: s.openedAt == null ? null : Date.now() - s.openedAt }) : null;
    if (plan) {
      setStatus('Reconnecting…');
      const waiting = page.screens.session(() => {});
      const timer = scope.setTimeout(() => {
        waiting.end();
        page.screens.go(() => page.openSession({ host: s.host, attempt: plan.attempt }));
      }, plan.delayMs);
      waiting.cleanups.push(() => scope.clearTimeout(timer));
      // Disconnect while waiting: the wait ends and the end card shows
      toolbar.querySelectorAll('button').forEach((b) => {
        if (b.textContent === 'Disconnect') {
          b.onclick = null;
          b.replaceWith(button('Disconnect', () => {
            waiting.end();
            endCard('user');
          }));
        }
      });
      return;
    }
    endCard(code);
  }

  // The dial, and everything set up once its connection holds the page.
  const run = async () => {
    let conn;
    try {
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
        saveHost: host ? async (blob) => {
          const touched = await state.store.touchHost(host.roomId, { host: blob, lastSeen: Date.now() });
          if (touched) s.host = touched;
        } : null,
      });
    } catch (e) {
      ended(s.keeper ? s.keeper.ended(failureCode(e)) : failureCode(e));
      return;
    }
    if (!life.connected(conn)) return;
    s.conn = conn;
    s.openedAt = Date.now();
    if (link) {
      s.keeper = keepWhenLived(() => void keepPairing(conn));
      life.cleanups.push(() => s.keeper.ended('user'));
    }
    try {
      s.path = await conn.path();
    } catch {
      s.path = '';
    }
    if (host && conn.open) {
      try {
        const touched = await state.store.touchHost(host.roomId, { lastPath: s.path, lastSeen: Date.now(), host: conn.updated ?? undefined });
        if (touched) s.host = touched;
      } catch {
        // the old record serves this session
      }
    }
    if (!conn.open) return;
    applyLook(page.state.settings, conn.welcome?.appearance ?? null);
    s.control = conn.welcome?.scope !== 'view';
    setStatus('Waiting for the picture…');
    s.sink = new video.VideoSink({
      canvas,
      core: state.core,
      needKeyframe: () => s.conn?.open && s.conn.control({ t: 'keyframe' }),
      onFrame: () => {
        if (status.textContent && !status.classList.contains('ended')) setStatus('');
      },
      onCodecLost: (codec) => {
        s.codecs = s.codecs.filter((c) => c !== codec);
        requestView();
      },
      present: query(scope, 'present') === 'gl' ? 'gl' : '2d',
      frameGen: page.state.settings.frameGen,
      refreshHz: page.state.refreshHz,
      upscale: page.state.settings.upscaling,
      debugLog: DEBUG ? console.log : null,
      glPresenter: frameGenPresenter,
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
          wasm: () => wasmAv1(scope, { sri: AV1_SRI }),
          softwareToo: decode === 'software',
          wasmOnly: decode === 'wasm',
        })
        .catch(() => null),
      Promise.resolve().then(() => audio.opusDecoderKind()).catch(() => 'core'),
    ]);
    if (!conn.open) return;
    s.probe = probe;
    s.codecs = [...(probe?.codecs ?? [])];
    s.soundKind = kind;
    s.view = new input.View();
    const touchMode = isTouchDevice(scope) ? settings.pointerMode : 'direct';
    s.input = new input.InputController({
      conn,
      core: state.core,
      surface: stage,
      picture: canvas,
      sink,
      cursor: cursorEl,
      view: s.view,
      mode: touchMode,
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
        send: (message) => s.conn?.open && s.conn.control(message),
        scope,
      });
      life.cleanups.push(() => s.viewSender.close());
    }
    requestView();
    if (s.control) {
      const hint = h('div', { class: 'drop-hint', hidden: true, text: 'Drop to send to the computer' });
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
      if (!s.conn?.open) return;
      if (doc.visibilityState === 'hidden') {
        s.conn.control({ t: 'unview' });
        s.mic.hidden();
      } else {
        requestView();
        void tryMic();
      }
    });
    soundRule();
    const every = scope.setInterval(tick, TICK_MS);
    life.cleanups.push(() => scope.clearInterval(every));
  };

  const keepPairing = async (conn) => {
    try {
      const blob = conn.stored;
      const info = state.core.hostInfo(blob);
      const welcome = conn.welcome ?? {};
      const record = await state.store.putHost({
        roomId: info.roomId,
        blob,
        name: info.name || welcome.hostName || '',
        fingerprint: info.fingerprint || welcome.fingerprint || '',
        scope: info.scope || welcome.scope || '',
        origin: new URL(link).origin,
        pairedAt: Date.now(),
        lastSeen: Date.now(),
        lastPath: s.path ?? '',
      });
      s.host = record ?? (await state.store.host(info.roomId));
    } catch (e) {
      toast(e?.message || "This computer's pairing could not be saved.");
    }
  };

  if (link) {
    try {
      void new URL(link);
    } catch {
      endCard('lost');
      life.end();
      return life;
    }
  }
  void run();
  return life;
}
