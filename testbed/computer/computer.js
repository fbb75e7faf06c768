// The test computer, running as a page: it registers its room at the test
// rendezvous service, approves knocks, answers the device's offer with the same
// five negotiated channels, runs the pairing and session handshakes through the
// test module, and then serves a live synthetic desktop, a tone, and takes the
// device's input, pointer, files and clipboard. Node drives it through
// window.computer (see computer.mjs); every happening is reported as an event.
import { loadHostCore } from './host-core.js';
import { Desktop } from './desktop.js';
import { VideoStream, AudioStream, chooseCodec, streamSize, nowUs, VIDEO_CODECS } from './media.js';
import { applyFault } from './faults.js';
import { goAway, comeBack } from './away.js';
import { parseInput, parseMove, parseFileChunk, typedBy, Transfer } from './payloads.js';
import { MicListener, TONES_HZ } from './sound-side.js';
import { inputLog, showInput, layOut, showSaved, announceField, echo, echoInput, typesKey } from './input-side.js';
import { CHANNELS, LABELS, KIND, b64url } from '../../source/norvo-os-remote-control/core/core.js';

const CHANNEL_INIT = Object.freeze([
  { ordered: true },
  { ordered: true },
  { ordered: false, maxRetransmits: 0 },
  { ordered: true },
  { ordered: true },
]);
const VID_HIGH_WATER = 4 * 1024 * 1024;
/** A pairing code works for two minutes, as the page's pairing screen tells the person. */
export const CODE_LIFETIME_S = 120;
const RENEWAL_WAIT_S = 30;
const SHARD_BYTES = 1200;
const encoder = new TextEncoder();
const decoder = new TextDecoder();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A small seeded generator, so a scripted loss pattern repeats run to run.
function seeded(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 4294967296;
  };
}

const defaults = () => ({
  hostName: 'Test computer',
  appearance: '',
  scope: null, // the device's own scope
  refuse: null, // refuse the next knock with this reason
  waiting: [], // words sent before approval
  approveDelayMs: 0,
  answerDelayMs: 0, // before the signalling answer
  replyDelayMs: 0, // before pair2 or the welcome
  silent: false, // never answer the handshake
  rotate: false, // next welcome rotates the static key
  origins: null, // next welcome names these origins
  unknownEntry: false,
  closeAfterPair: false, // close the next pairing right after its pair3, as for a code another device took
  recovery: 0.25, // recovery shards per data shard on a repair-coded stream
  shardBytes: SHARD_BYTES,
  loss: null, // {rate, seed, resendMs, resendShare, units: [unit ids], afterUnits}
  filesDropped: 'vm-desktop',
  filesDelayMs: 0,
  videoDelayMs: 0, // each unit goes out this long after its capture, as from a slower encoder
});
const ONE_SHOT = ['refuse', 'rotate', 'origins', 'unknownEntry', 'closeAfterPair'];

class Computer {
  constructor() {
    this.events = [];
    this.settings = defaults();
    this.links = new Map(); // peer id at the service -> Link
    this.devices = []; // index -> {words, scope, revoked}
    this.sessions = 0;
    this.clipboardText = '';
    this.files = [];
    this.inputLog = inputLog();
  }

  emit(event) {
    const e = { at: Date.now(), ...event };
    this.events.push(e);
    try {
      globalThis.computerEvent?.(e);
    } catch {
      // Node may be gone
    }
  }

  async start({ rendezvous, linkOrigin, label = null, coreUrl, desktop = {}, viewOnly = false, codeOrigin = '' }) {
    this.core = await loadHostCore(coreUrl ?? new URL('../../build/wasm/corvane_host.wasm', import.meta.url));
    this.h = this.core.computer();
    const { roomId, hostKey } = this.core.identity(this.h);
    this.roomId = roomId;
    this.hostKey = hostKey;
    this.linkOrigin = linkOrigin ?? rendezvous;
    this.rendezvous = rendezvous;
    this.label = label;
    const canvas = document.getElementById('desktop') ?? document.body.appendChild(document.createElement('canvas'));
    canvas.width = desktop.width ?? 1280;
    canvas.height = desktop.height ?? 720;
    this.desktop = new Desktop(canvas);
    this.ownSize = { width: canvas.width, height: canvas.height };
    this.paint = setInterval(() => this.desktop.draw(), 250);
    this.newCode({ viewOnly, origin: codeOrigin });
    await this.register(rendezvous, label);
    return this.state();
  }

  /**
   * A fresh pairing code (the last one stops pairing); answers the pairing link. A code that
   * runs out is followed by a fresh one, as on the computer's own screen (a code made already
   * out of date, to be refused, is not).
   */
  newCode({ viewOnly = false, origin = '', expiresInS = CODE_LIFETIME_S } = {}) {
    const expiry = Math.floor(Date.now() / 1000) + expiresInS;
    this.code = { viewOnly, origin, expiry, text: this.core.code(this.h, { viewOnly, origin, expiry }) };
    this.link = `${this.linkOrigin}/#${this.code.text}`;
    clearTimeout(this.renewal);
    if (expiresInS > 0) this.renewal = setTimeout(() => this.renewCode(), expiresInS * 1000);
    this.emit({ t: 'code', link: this.link, viewOnly, expiry });
    return this.link;
  }

  // A pairing under way keeps the code it knocked with until it ends (for half a minute at most).
  renewCode() {
    if (this.stopped) return;
    const pairing = [...this.links.values()].some((l) => l.device === null && !l.ended && l.stage !== 'session');
    if (pairing && Date.now() / 1000 < this.code.expiry + RENEWAL_WAIT_S) this.renewal = setTimeout(() => this.renewCode(), 1000);
    else this.newCode({ viewOnly: this.code.viewOnly, origin: this.code.origin });
  }

  register(origin, label) {
    const url = new URL(origin);
    const scheme = url.protocol === 'https:' ? 'wss:' : 'ws:';
    const query = label ? `?name=${encodeURIComponent(label)}` : '';
    const ws = new WebSocket(`${scheme}//${url.host}/v1/host/${this.roomId}${query}`);
    this.ws = ws;
    return new Promise((resolve, reject) => {
      ws.onerror = () => reject(new Error('computer: the rendezvous service cannot be reached'));
      ws.onclose = (e) => this.emit({ t: 'unregistered', code: e.code });
      ws.onmessage = (e) => {
        let m;
        try {
          m = JSON.parse(e.data);
        } catch {
          return;
        }
        if (m.t === 'registered') {
          this.emit({ t: 'registered', room: m.room, name: m.name });
          resolve();
        } else this.fromService(m).catch((err) => this.emit({ t: 'fault', where: 'service', message: String(err?.message ?? err) }));
      };
    });
  }

  toService(message) {
    if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  take(name) {
    const v = this.settings[name];
    if (ONE_SHOT.includes(name)) this.settings[name] = defaults()[name];
    return v;
  }

  async fromService(m) {
    if (m.t === 'knock') return this.onKnock(m);
    const link = this.links.get(m.peer);
    if (!link) return;
    if (m.t === 'sealed') await link.onSignal(m.sealed);
    else if (m.t === 'gone') link.onRendezvousGone();
  }

  async onKnock({ peer, kind, knock, dev }) {
    const refuse = (reason) => {
      this.emit({ t: 'refused', peer, reason });
      this.toService({ t: 'refuse', peer, reason });
    };
    const scripted = this.take('refuse');
    if (scripted) return refuse(scripted);
    let who;
    let rv;
    try {
      ({ who, rv } = this.core.knock(this.h, b64url.decode(knock)));
    } catch {
      return refuse(dev === undefined ? 'unknown_code' : 'unknown_device');
    }
    const device = who === 0 ? null : who - 1;
    if (device === null && this.code.expiry < Date.now() / 1000) {
      this.core.drop(rv);
      return refuse('code_expired');
    }
    if (device !== null && this.devices[device]?.revoked) {
      this.core.drop(rv);
      return refuse('revoked');
    }
    this.emit({ t: 'knock', peer, kind, device });
    const link = new Link(this, { peer, kind, rv, device });
    this.links.set(peer, link);
    for (const word of this.settings.waiting) this.toService({ t: 'waiting', peer, word });
    if (this.settings.approveDelayMs) await sleep(this.settings.approveDelayMs);
    this.toService({ t: 'approve', peer, iceServers: [] });
    if (kind === 'join') link.signal({ ice: [] });
  }

  /** Changes how the computer behaves from now on; one-shot entries apply to the next knock or welcome. */
  script(changes = {}) {
    // loss.afterUnits n: the unit n units after the next one a live session sends is never sealed
    if (Number.isInteger(changes.loss?.afterUnits)) {
      const ids = this.live().map((l) => (l.unitId + changes.loss.afterUnits) >>> 0);
      changes = { ...changes, loss: { ...changes.loss, units: [...(changes.loss.units ?? []), ...ids] } };
    }
    Object.assign(this.settings, changes);
    return { ...this.settings };
  }

  live() {
    return [...this.links.values()].filter((l) => l.records && !l.ended);
  }

  /** Ends every live session with {t: "bye", reason}. */
  bye(reason) {
    for (const l of this.live()) l.end('bye', reason);
  }

  /** Tells every live session's device that it was removed, and forgets it. */
  revoke() {
    for (const l of this.live()) {
      this.core.revoke(this.h, l.device);
      this.devices[l.device].revoked = true;
      l.end('revoked');
    }
  }

  /** Drops every live peer without a word. */
  dropPeer() {
    for (const l of this.live()) l.end('drop');
  }

  /** A scripted fault of every live video stream (see faults.js). */
  fault(f) {
    return applyFault(this.live(), f);
  }

  /** The computer loses its network: no room at the service, no peers. */
  goAway() {
    goAway(this);
  }

  /** The computer is back at the service. */
  comeBack() {
    return comeBack(this);
  }

  /** Sends a control message on every live session. */
  send(message) {
    return this.live().map((l) => l.control(message));
  }

  /** Announces a focused (or left) text field: {focused, mode, enter}. */
  focusField(field) {
    return announceField(this, field);
  }

  clipboard(text) {
    this.clipboardText = text;
    return this.send({ t: 'clipboard.changed', text });
  }

  state() {
    return {
      roomId: this.roomId,
      hostKey: this.hostKey,
      hostName: this.settings.hostName,
      link: this.link,
      devices: this.devices.map((d, i) => ({ index: i, ...d })),
      sessions: [...this.links.values()].map((l) => l.summary()),
      typed: this.desktop.typed,
      pointer: { x: this.desktop.pointer.x, y: this.desktop.pointer.y, buttons: [...this.desktop.pointer.buttons] },
      clipboard: this.clipboardText,
      files: this.files.map((f) => ({ ...f })),
      input: { ...this.inputLog, chord: [...this.inputLog.chord] },
      desktopSize: { width: this.desktop.width, height: this.desktop.height },
    };
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.renewal);
    clearInterval(this.paint);
    for (const l of this.links.values()) l.end('drop');
    this.ws?.close(1000, 'done');
  }
}

/** One device's connection: its signalling, its peer and, after the handshake, its session. */
class Link {
  constructor(computer, { peer, kind, rv, device }) {
    Object.assign(this, { computer, peer, kind, rv, device });
    this.core = computer.core;
    this.records = 0;
    this.ended = false;
    this.stage = 'signalling';
    this.heldCandidates = [];
    this.described = false;
    this.unitId = 1;
    this.stats = { units: 0, keys: 0, shards: 0, withheld: 0, resent: 0, audioPackets: 0, micPackets: 0, moves: 0, inputs: 0, keyframeRequests: 0 };
    this.transfers = new Map();
    this.controls = [];
    this.mic = new MicListener((e) => this.emit(e));
  }

  emit(event) {
    this.computer.emit({ peer: this.peer, device: this.device, ...event });
  }

  signal(message) {
    if (!this.rv) return;
    const sealed = b64url.encode(this.core.rvSeal(this.rv, encoder.encode(JSON.stringify(message))));
    this.computer.toService({ t: 'sealed', peer: this.peer, sealed });
  }

  async onSignal(text) {
    let m;
    try {
      m = JSON.parse(decoder.decode(this.core.rvOpen(this.rv, b64url.decode(text))));
    } catch {
      return; // not sealed for this device
    }
    if (m.t === 'offer' && typeof m.sdp === 'string' && !this.pc) await this.answer(m.sdp);
    else if (m.t === 'cand' && typeof m.c === 'string') {
      const c = { candidate: m.c, sdpMid: typeof m.mid === 'string' ? m.mid : null };
      if (c.sdpMid === null) c.sdpMLineIndex = 0;
      if (this.described) await this.pc.addIceCandidate(c).catch(() => {});
      else this.heldCandidates.push(c);
    }
  }

  async answer(sdp) {
    const pc = new RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle' });
    this.pc = pc;
    let opened = 0;
    this.channels = LABELS.map((label, id) => {
      const ch = pc.createDataChannel(label, { negotiated: true, id, ...CHANNEL_INIT[id] });
      ch.binaryType = 'arraybuffer';
      ch.onopen = () => {
        if (++opened === LABELS.length) this.onOpen();
      };
      ch.onclose = () => this.lost('channel closed');
      ch.onmessage = (e) => this.onMessage(id, new Uint8Array(e.data));
      return ch;
    });
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) this.signal({ t: 'cand', c: e.candidate.candidate, mid: e.candidate.sdpMid ?? null });
      else this.signal({ t: 'cand-end' });
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') this.lost(`peer ${pc.connectionState}`);
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    this.described = true;
    for (const c of this.heldCandidates.splice(0)) await pc.addIceCandidate(c).catch(() => {});
    const delay = this.computer.settings.answerDelayMs;
    if (delay) await sleep(delay);
    await pc.setLocalDescription(await pc.createAnswer());
    this.signal({ t: 'answer', sdp: pc.localDescription.sdp });
    this.emit({ t: 'answered' });
  }

  onOpen() {
    this.stage = 'handshake';
    this.emit({ t: 'open' });
  }

  onRendezvousGone() {
    this.core.drop(this.rv);
    this.rv = 0;
    if (!this.channels || this.stage === 'signalling') this.end('drop');
  }

  sendRaw(channel, bytes) {
    const ch = this.channels?.[channel];
    if (!ch || ch.readyState !== 'open') return false;
    try {
      ch.send(bytes);
      return true;
    } catch {
      this.lost('send refused');
      return false;
    }
  }

  seal(channel, kind, payload) {
    if (this.ended || !this.records) return false;
    return this.sendRaw(channel, this.core.seal(this.records, channel, kind, payload));
  }

  control(message) {
    return this.seal(CHANNELS.ctl, KIND.control, encoder.encode(JSON.stringify(message)));
  }

  onMessage(channel, bytes) {
    if (this.ended) return;
    try {
      if (this.stage === 'handshake') this.handshake(channel, bytes);
      else if (this.stage === 'pairing') this.pairing(channel, bytes);
      else if (this.stage === 'session') this.record(channel, bytes);
    } catch (e) {
      this.emit({ t: 'fault', where: this.stage, message: String(e?.message ?? e), code: e?.code });
      this.end('drop');
    }
  }

  async handshake(channel, bytes) {
    if (channel !== CHANNELS.ctl) return;
    const s = this.computer.settings;
    this.stage = 'replying';
    if (s.silent) return;
    if (s.replyDelayMs) await sleep(s.replyDelayMs);
    if (this.ended) return;
    try {
      if (bytes[0] === 1 && this.device === null) {
        const scope = this.computer.code.viewOnly ? 0 : 1;
        this.pairScope = s.scope ?? (scope ? 'control' : 'view');
        const pair2 = this.core.pair2(this.computer.h, bytes, s.hostName, this.pairScope === 'control' ? 1 : 0);
        this.stage = 'pairing';
        this.sendRaw(CHANNELS.ctl, pair2);
        this.emit({ t: 'pair2' });
      } else if (bytes[0] === 0x11 && this.device !== null) {
        const known = this.computer.devices[this.device];
        const scope = s.scope ?? known.scope;
        const origins = this.computer.take('origins') ?? [];
        const rotate = this.computer.take('rotate');
        const { records, welcome, device } = this.core.welcome(this.computer.h, bytes, {
          hostName: s.hostName,
          appearance: s.appearance,
          origins,
          scope: scope === 'control' ? 1 : 0,
          rotate,
          unknownEntry: this.computer.take('unknownEntry'),
        });
        if (device !== this.device) throw new Error(`hello of device ${device} on the knock of device ${this.device}`);
        this.records = records;
        this.stage = 'session';
        this.sendRaw(CHANNELS.ctl, welcome);
        this.computer.sessions++;
        this.emit({ t: 'session', scope, rotate, origins });
      } else {
        throw new Error(`handshake message of type ${bytes[0]}`);
      }
    } catch (e) {
      this.emit({ t: 'fault', where: 'handshake', message: String(e?.message ?? e), code: e?.code });
      this.end('drop');
    }
  }

  pairing(channel, bytes) {
    if (channel !== CHANNELS.ctl) return;
    const { records, device, words } = this.core.pair3(this.computer.h, bytes);
    this.records = records;
    this.device = device;
    this.computer.devices[device] = { words, scope: this.pairScope, revoked: false };
    this.stage = 'session';
    this.emit({ t: 'paired', words, scope: this.pairScope });
    // a code pairs once: the next pairing needs a new one
    this.computer.newCode({ viewOnly: this.computer.code.viewOnly });
    if (this.computer.take('closeAfterPair')) this.end('drop');
  }

  record(channel, bytes) {
    let opened;
    try {
      opened = this.core.open(this.records, channel, bytes);
    } catch (e) {
      this.emit({ t: 'fault', where: `record on ${LABELS[channel]}`, code: e.code, message: e.message });
      this.end('drop');
      return;
    }
    const { kind, payload } = opened;
    const desktop = this.computer.desktop;
    if (kind === KIND.control) {
      let message;
      try {
        message = JSON.parse(decoder.decode(payload));
      } catch {
        return;
      }
      if (message && typeof message === 'object') this.onControl(message);
    } else if (kind === KIND.input && channel === CHANNELS.in) {
      const events = parseInput(payload);
      this.stats.inputs++;
      for (const ev of events) {
        if (ev.type === 'move') Object.assign(desktop.pointer, { x: ev.x, y: ev.y });
        else if (ev.type === 'button') {
          Object.assign(desktop.pointer, { x: ev.x, y: ev.y });
          if (ev.pressed) desktop.pointer.buttons.add(ev.button);
          else desktop.pointer.buttons.delete(ev.button);
        } else if (ev.type === 'text') desktop.type(ev.text);
        else if (ev.type === 'key' && typesKey(this.computer.inputLog, ev)) {
          if (ev.keysym === 0xff08) desktop.type('\b');
          else desktop.type(typedBy(ev.keysym));
        }
      }
      showInput(desktop, this.computer.inputLog, events);
      echoInput(this, events);
      this.emit({ t: 'input', events });
    } else if (kind === KIND.move && channel === CHANNELS.mv) {
      const { x, y } = parseMove(payload);
      Object.assign(desktop.pointer, { x, y });
      this.stats.moves++;
      this.emit({ t: 'move', x, y });
    } else if (kind === KIND.audio && channel === CHANNELS.mv) {
      const { stream, position, packet } = this.core.audioPacket(payload);
      this.stats.micPackets++;
      this.mic.packet(stream, position, packet);
    } else if (kind === KIND.file && channel === CHANNELS.file) {
      this.onFileChunk(parseFileChunk(payload));
    }
  }

  onControl(m) {
    this.controls.push(m.t);
    this.emit({ t: 'control', message: m.t === 'clipboard.set' ? { t: m.t, text: m.text, paste: m.paste } : m });
    const desktop = this.computer.desktop;
    switch (m.t) {
      case 'view':
        this.startVideo(m).catch((e) => this.emit({ t: 'fault', where: 'video', message: String(e?.message ?? e) }));
        break;
      case 'unview':
        this.stopVideo();
        break;
      case 'keyframe':
        this.stats.keyframeRequests++;
        this.video?.requestKey();
        break;
      case 'video.loss':
        this.lastLoss = m;
        break;
      case 'viewport':
        layOut(desktop, this.computer.inputLog, m, this.computer.ownSize);
        break;
      case 'listen':
        this.startAudio();
        break;
      case 'unlisten':
        this.stopAudio();
        break;
      case 'clipboard.set':
        if (typeof m.text === 'string') {
          this.computer.clipboardText = m.text;
          desktop.note(`clipboard: ${m.text}`);
        }
        break;
      case 'files.begin':
        this.onFilesBegin(m);
        break;
      case 'mic.started':
        this.mic.started(m);
        desktop.note(m.t);
        break;
      case 'mic.stopped':
        this.emit({ t: 'mic.stopped', why: m.why });
        desktop.note(m.t);
        break;
      case 'bye':
        this.end('closed', typeof m.reason === 'string' ? m.reason : '');
        break;
      default:
        echo(this, m);
        break;
    }
  }

  // ---- picture ---------------------------------------------------------------

  async startVideo(view) {
    this.stopVideo();
    this.view = view;
    const desktop = this.computer.desktop;
    const fps = Math.max(1, Math.min(240, Math.round(Number(view.fps) || 30)));
    const kbps = Math.max(100, Math.round(Number(view.kbps) || 2000));
    const [width, height] = streamSize(desktop.width, desktop.height, Number(view.maxWidth), Number(view.maxHeight));
    const asked = (Array.isArray(view.codecs) ? view.codecs : []).filter((c) => VIDEO_CODECS.includes(c));
    const codec = await chooseCodec(asked, { width, height, kbps, fps });
    if (this.ended) return;
    if (!codec) {
      this.control({ t: 'notice', code: 'video', text: 'This computer cannot send any of the asked codecs.' });
      return;
    }
    this.fec = view.fec === true;
    this.rng = seeded(this.computer.settings.loss?.seed ?? 1);
    this.control({ t: 'video.started', codec: codec.name, width, height, fps });
    this.emit({ t: 'video.started', codec: codec.name, width, height, fps, kbps });
    this.codec = codec.name;
    this.video = new VideoStream({
      desktop,
      codec,
      width,
      height,
      fps,
      onUnit: (unit) => {
        const delay = this.computer.settings.videoDelayMs;
        if (delay > 0) setTimeout(() => this.sendUnit(unit), delay);
        else this.sendUnit(unit);
      },
      busy: () => (this.channels?.[CHANNELS.vid]?.bufferedAmount ?? 0) > VID_HIGH_WATER,
      onError: (e) => this.emit({ t: 'fault', where: 'video encoder', message: String(e?.message ?? e) }),
    });
    this.video.start();
  }

  stopVideo() {
    this.video?.stop();
    this.video = null;
  }

  // Cuts a unit into shards and seals them in order; a scripted loss never
  // seals some of them, and may seal them later (after the rest, in sequence).
  sendUnit({ bytes, key, captureUs }) {
    if (this.ended) return;
    if (this.faults && !(bytes = this.faults.unit(bytes))) return;
    const s = this.computer.settings;
    const id = this.unitId;
    this.unitId = (this.unitId + 1) >>> 0;
    const shardBytes = Math.max(2, Math.floor(s.shardBytes / 2) * 2);
    const dataCount = Math.max(1, Math.ceil(bytes.length / shardBytes));
    const recovery = this.fec ? Math.max(1, Math.ceil(dataCount * s.recovery)) : 0;
    const shards = this.core.shards(bytes, { id, key, captureUs, shardBytes, repair: this.fec, recovery });
    this.stats.units++;
    if (key) this.stats.keys++;
    const loss = s.loss;
    const wholeUnit = loss?.units?.includes(id);
    for (const shard of shards) {
      const lose = wholeUnit || (loss?.rate > 0 && this.rng() < loss.rate);
      if (!lose) {
        this.stats.shards++;
        this.seal(CHANNELS.vid, KIND.video, shard);
        continue;
      }
      this.stats.withheld++;
      if (loss.resendMs != null && this.rng() < (loss.resendShare ?? 1)) {
        setTimeout(() => {
          this.stats.resent++;
          this.seal(CHANNELS.vid, KIND.video, shard);
        }, loss.resendMs);
      }
    }
    if (this.stats.units === 1 || key) this.emit({ t: 'unit', id, key, bytes: bytes.length, shards: shards.length });
  }

  // ---- sound -----------------------------------------------------------------

  startAudio() {
    this.stopAudio();
    this.audioStream = (this.audioStream ?? 0) + 1;
    const stream = this.audioStream;
    this.control({ t: 'audio.started', stream, channels: 2 });
    this.audio = new AudioStream({
      stream,
      channels: 2,
      hz: TONES_HZ,
      onPacket: (position, packet) => {
        this.stats.audioPackets++;
        this.seal(CHANNELS.mv, KIND.audio, this.core.audioPayload(stream, position, packet));
      },
      onClock: (position, captureUs) => this.control({ t: 'audio.clock', stream, position, captureUs }),
      onError: (e) => this.emit({ t: 'fault', where: 'audio encoder', message: String(e?.message ?? e) }),
    });
    this.audio.start();
    this.emit({ t: 'audio.started', stream });
  }

  stopAudio() {
    if (!this.audio) return;
    this.audio.stop();
    this.audio = null;
    this.emit({ t: 'audio.stopped' });
  }

  // ---- files -----------------------------------------------------------------

  onFilesBegin(m) {
    if (!Number.isInteger(m.id) || !Array.isArray(m.files)) return;
    const transfer = new Transfer(m);
    this.transfers.set(m.id, transfer);
    this.computer.desktop.note(`files: ${m.files.map((f) => f.name).join(', ')}`);
    if (transfer.complete()) this.filesDone(transfer);
  }

  onFileChunk(chunk) {
    const transfer = [...this.transfers.values()].find((t) => t.has(chunk.fileId));
    if (!transfer) {
      this.emit({ t: 'fault', where: 'files', message: `a chunk of unknown file ${chunk.fileId}` });
      return;
    }
    const r = transfer.add(chunk);
    if (r?.failed) {
      this.transfers.delete(transfer.id);
      this.control({ t: 'files.failed', id: transfer.id, why: r.failed });
      this.emit({ t: 'files.failed', id: transfer.id, why: r.failed });
    } else if (r?.done) this.filesDone(transfer);
  }

  async filesDone(transfer) {
    this.transfers.delete(transfer.id);
    const files = transfer.contents();
    const saved = files.map((f) => `C:\\Users\\test\\Downloads\\${f.name}`);
    const record = { id: transfer.id, target: transfer.target, files: [] };
    for (const f of files) {
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', f.bytes));
      record.files.push({ name: f.name, size: f.size, sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') });
    }
    this.computer.files.push(record);
    showSaved(this.computer.desktop, record);
    const s = this.computer.settings;
    if (s.filesDelayMs) await sleep(s.filesDelayMs);
    const dropped = transfer.target === 'pointer' ? s.filesDropped : '';
    this.control({ t: 'files.done', id: transfer.id, dropped, saved });
    this.emit({ t: 'files.done', ...record, dropped, saved });
  }

  // ---- the end ---------------------------------------------------------------

  lost(why) {
    if (!this.ended) this.finish('lost', why);
  }

  /** how: "bye" (with reason), "revoked", "drop" (no word), "closed" (the device said bye). */
  end(how, reason = '') {
    if (this.ended) return;
    if (how === 'bye') this.control({ t: 'bye', reason });
    else if (how === 'revoked') this.control({ t: 'revoked' });
    this.finish(how, reason);
  }

  finish(how, reason) {
    this.ended = true;
    this.stopVideo();
    this.stopAudio();
    this.mic.close();
    const pc = this.pc;
    // the last record (bye, revoked) leaves before the channels close
    setTimeout(() => pc?.close(), how === 'drop' ? 0 : 100);
    if (this.records) this.core.drop(this.records);
    this.core.drop(this.rv);
    this.rv = 0;
    this.emit({ t: 'ended', how, reason, stats: { ...this.stats } });
    // keep the last few ended links for state(), not every one of a long run
    const ended = [...this.computer.links.values()].filter((l) => l.ended);
    for (const l of ended.slice(0, Math.max(0, ended.length - 16))) this.computer.links.delete(l.peer);
  }

  summary() {
    return {
      peer: this.peer,
      device: this.device,
      kind: this.kind,
      stage: this.stage,
      open: !this.ended,
      codec: this.codec ?? null,
      stats: { ...this.stats },
      mic: this.mic.summary(),
      lastLoss: this.lastLoss ?? null,
      controls: [...this.controls],
      buffered: this.channels?.map((ch) => ch.bufferedAmount) ?? [],
      connection: this.pc?.connectionState ?? null,
    };
  }
}

export const computer = new Computer();
globalThis.computer = computer;
