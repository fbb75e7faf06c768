// A rendezvous service for tests and the local rig, on 127.0.0.1 only.
//
// Device side, as the page speaks it:
//   /v1/dev/<room>  JSON in text frames; the service approves with
//                   {approved: true, iceServers} when the computer does.
//   /_qx/join       on a computer's own name (<label>.localhost:<port>): the same
//                   JSON in binary frames; the service's own words ({"t":"waiting"},
//                   {"t":"approved"}, "pong" for "ping") in text frames; the
//                   computer admits the device with its sealed {ice} message.
//   Either kind: {knock, dev?} first, then {sealed}; the service sends {waiting},
//   {sealed}, {error} and closes with 4400 (malformed), 4403 (refused, with the
//   computer's reason), 4404 (no computer), 4410 (the computer left), 4413
//   (a frame too large).
//
// Computer side, JSON in text frames at /v1/host/<room>?name=<label>:
//   service to computer: {t: "registered", room, name}, {t: "knock", peer, kind
//   ("dev" or "join"), knock, dev?}, {t: "sealed", peer, sealed},
//   {t: "gone", peer, code, reason}.
//   computer to service: {t: "waiting", peer, word}, {t: "approve", peer,
//   iceServers?}, {t: "refuse", peer, reason?}, {t: "sealed", peer, sealed},
//   {t: "error", peer, word}, {t: "close", peer, code, reason?}.
//   A second computer for the same room replaces the first (closed with 4409);
//   when a computer leaves, its devices are closed with 4410.
//
// Fault switches (startRendezvous({faults}) or setFaults() at any time), for
// device sockets:
//   slowUpgradeMs  hold every device upgrade this long first
//   drop           "knock": end the TCP connection abruptly after the knock (1006)
//   nonJson        send a frame that is not JSON after the knock
//   binaryOnText   send a binary frame after the knock on the text kind
//   badIce         approve on the text kind with an ICE list that does not pass
//   error          send {error: this word} after the knock
//   closeCode      close with this code (and closeReason) at closeAt:
//                  "connect" or "knock" (the default)
//   waiting        words sent as {waiting} after the knock, before the computer hears it
import { WebSocketServer, WebSocket } from 'ws';
import { pathToFileURL } from 'node:url';
import { startStaticServer } from './static-server.mjs';

export const MAX_FRAME = 64 * 1024;
/** A device socket that has not knocked this long after it opened is closed (4408). */
export const KNOCK_TIMEOUT_MS = 10_000;
/** A close reason is at most 123 bytes of UTF-8. */
const MAX_REASON = 123;
const BAD_ICE = Object.freeze([{ urls: ['http://not-an-ice-server.invalid'] }]);
const WORD = /^[a-z_]{3,32}$/;
const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const B64URL = /^[A-Za-z0-9_-]+$/;

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

// The longest start of text that fits a close reason, never cutting a character.
export function closeReasonText(text) {
  let out = '';
  let bytes = 0;
  for (const ch of String(text)) {
    bytes += Buffer.byteLength(ch);
    if (bytes > MAX_REASON) break;
    out += ch;
  }
  return out;
}
const validCloseCode = (c) => Number.isInteger(c) && (c === 1000 || (c >= 3000 && c <= 4999));

function refuseUpgrade(socket, status, text) {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

// The computer's label of a Host header such as "alpha.localhost:8443", or null.
function nameOfHost(host) {
  const hostname = String(host ?? '').toLowerCase().replace(/:\d+$/, '');
  const dot = hostname.indexOf('.');
  if (dot <= 0 || dot === hostname.length - 1) return null;
  const label = hostname.slice(0, dot);
  return LABEL.test(label) ? label : null;
}

/**
 * Starts the service (and, unless staticFiles is false, the repository's files
 * over plain HTTP on the same port). Options: port, root, mounts, headers, tls (as
 * the static server: the same service over TLS too, on a port of its own), faults,
 * maxFrame, knockTimeoutMs. Returns { origin, port, url(path), secureOrigin and
 * securePort (with tls), nameOrigin(label), setFaults(faults), faults, computers(),
 * devices(), close() }.
 */
export async function startRendezvous(options = {}) {
  let faults = { ...(options.faults ?? {}) };
  const maxFrame = options.maxFrame ?? MAX_FRAME;
  const knockTimeoutMs = options.knockTimeoutMs ?? KNOCK_TIMEOUT_MS;
  const wss = new WebSocketServer({ noServer: true, maxPayload: maxFrame * 4 });
  const computers = new Map(); // room -> computer
  const names = new Map(); // label -> room
  const devices = new Map(); // peer id -> device
  const timers = new Set();
  let nextPeer = 1;
  let closing = false;

  const later = (fn, ms) => {
    const t = setTimeout(() => {
      timers.delete(t);
      fn();
    }, ms);
    timers.add(t);
  };

  // ---- devices ---------------------------------------------------------------

  function sendJson(device, message) {
    if (device.ws.readyState !== WebSocket.OPEN) return;
    const text = JSON.stringify(message);
    device.ws.send(device.kind === 'join' ? Buffer.from(text) : text);
  }
  function closeDevice(device, code, reason = '') {
    clearTimeout(device.knockTimer);
    if (device.ws.readyState === WebSocket.OPEN || device.ws.readyState === WebSocket.CONNECTING) {
      device.ws.close(code, closeReasonText(reason));
    }
  }
  function tellComputer(device, message) {
    const c = computers.get(device.room);
    if (c && c === device.computer && c.ws.readyState === WebSocket.OPEN) c.ws.send(JSON.stringify({ ...message, peer: device.id }));
  }

  function applyKnockFaults(device) {
    if (faults.drop === 'knock' || faults.drop === true) {
      device.ws.terminate();
      return true;
    }
    if (faults.nonJson) {
      const text = 'this is not JSON';
      device.ws.send(device.kind === 'join' ? Buffer.from(text) : text);
      return true;
    }
    if (faults.binaryOnText && device.kind === 'dev') {
      device.ws.send(Buffer.from('{"approved":true,"iceServers":[]}'));
      return true;
    }
    if (typeof faults.error === 'string') {
      sendJson(device, { error: faults.error });
      return true;
    }
    if (faults.closeCode && (faults.closeAt ?? 'knock') === 'knock') {
      closeDevice(device, faults.closeCode, faults.closeReason ?? '');
      return true;
    }
    for (const word of faults.waiting ?? []) sendJson(device, { waiting: word });
    return false;
  }

  function onDeviceFrame(device, data, isBinary) {
    if (device.kind === 'join' && !isBinary) {
      if (data.toString() === 'ping') device.ws.send('pong');
      return;
    }
    if (device.kind === 'dev' && isBinary) return closeDevice(device, 4400);
    if (data.length > maxFrame) return closeDevice(device, 4413);
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      return closeDevice(device, 4400);
    }
    if (!isObject(message)) return closeDevice(device, 4400);
    if (!device.knocked) {
      const { knock, dev } = message;
      if (typeof knock !== 'string' || !B64URL.test(knock) || (dev !== undefined && typeof dev !== 'string')) {
        return closeDevice(device, 4400);
      }
      device.knocked = true;
      clearTimeout(device.knockTimer);
      if (applyKnockFaults(device)) return;
      if (device.kind === 'join') device.ws.send('{"t":"waiting"}');
      tellComputer(device, { t: 'knock', kind: device.kind, knock, ...(dev !== undefined ? { dev } : {}) });
      return;
    }
    if (typeof message.sealed === 'string' && device.admitted) {
      tellComputer(device, { t: 'sealed', sealed: message.sealed });
      return;
    }
    closeDevice(device, 4400);
  }

  function acceptDevice(ws, kind, room) {
    const device = { id: nextPeer++, ws, kind, room, computer: computers.get(room) ?? null, knocked: false, admitted: false };
    devices.set(device.id, device);
    ws.on('message', (data, isBinary) => onDeviceFrame(device, data, isBinary));
    ws.on('close', (code, reason) => {
      clearTimeout(device.knockTimer);
      devices.delete(device.id);
      tellComputer(device, { t: 'gone', code, reason: reason.toString() });
    });
    ws.on('error', () => {});
    if (faults.closeCode && faults.closeAt === 'connect') return closeDevice(device, faults.closeCode, faults.closeReason ?? '');
    if (!device.computer) return closeDevice(device, 4404);
    // a socket that never knocks holds nothing open for long
    device.knockTimer = setTimeout(() => {
      if (!device.knocked) closeDevice(device, 4408);
    }, knockTimeoutMs);
  }

  // ---- computers -------------------------------------------------------------

  function onComputerMessage(computer, data) {
    let m;
    try {
      m = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (!isObject(m)) return;
    const device = devices.get(m.peer);
    if (!device || device.computer !== computer) return;
    switch (m.t) {
      case 'waiting':
        if (typeof m.word === 'string') sendJson(device, { waiting: m.word });
        break;
      case 'approve':
        if (device.admitted) break;
        device.admitted = true;
        if (device.kind === 'join') device.ws.send('{"t":"approved"}');
        else sendJson(device, { approved: true, iceServers: faults.badIce ? BAD_ICE : (m.iceServers ?? []) });
        break;
      case 'refuse':
        closeDevice(device, 4403, WORD.test(m.reason ?? '') ? m.reason : '');
        break;
      case 'sealed':
        if (typeof m.sealed === 'string') sendJson(device, { sealed: m.sealed });
        break;
      case 'error':
        if (typeof m.word === 'string') sendJson(device, { error: m.word });
        break;
      case 'close':
        if (validCloseCode(m.code)) closeDevice(device, m.code, typeof m.reason === 'string' ? m.reason : '');
        break;
      default:
        break;
    }
  }

  function acceptComputer(ws, room, name) {
    const old = computers.get(room);
    if (old) old.ws.close(4409, 'replaced');
    const computer = { ws, room, name };
    computers.set(room, computer);
    if (name) names.set(name, room);
    ws.on('message', (data) => onComputerMessage(computer, data));
    ws.on('close', () => {
      if (computers.get(room) === computer) computers.delete(room);
      if (name && names.get(name) === room && !computers.has(room)) names.delete(name);
      for (const d of devices.values()) if (d.computer === computer) closeDevice(d, 4410);
    });
    ws.on('error', () => {});
    ws.send(JSON.stringify({ t: 'registered', room, name: name ?? null }));
  }

  // ---- upgrades --------------------------------------------------------------

  function route(req) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = url.pathname;
    try {
      if (p.startsWith('/v1/dev/')) {
        const room = decodeURIComponent(p.slice('/v1/dev/'.length));
        return room ? { side: 'device', kind: 'dev', room } : null;
      }
      if (p === '/_qx/join') {
        const label = nameOfHost(req.headers.host);
        // An unknown name is a room with nobody in it: the socket opens, then 4404.
        return label ? { side: 'device', kind: 'join', room: names.get(label) ?? `\0${label}` } : null;
      }
      if (p.startsWith('/v1/host/')) {
        const room = decodeURIComponent(p.slice('/v1/host/'.length));
        const name = url.searchParams.get('name');
        if (!room || (name !== null && !LABEL.test(name))) return null;
        return { side: 'computer', room, name };
      }
    } catch {
      return null;
    }
    return null;
  }

  function upgrade(req, socket, head) {
    if (closing) return socket.destroy();
    const r = route(req);
    if (!r) return refuseUpgrade(socket, 404, 'Not Found');
    const go = () => {
      if (closing || socket.destroyed) return socket.destroy();
      wss.handleUpgrade(req, socket, head, (ws) => {
        if (r.side === 'computer') acceptComputer(ws, r.room, r.name);
        else acceptDevice(ws, r.kind, r.room);
      });
    };
    if (r.side === 'device' && faults.slowUpgradeMs > 0) later(go, faults.slowUpgradeMs);
    else go();
  }

  const server = await startStaticServer({
    root: options.root,
    handle: options.staticFiles === false ? (req, res) => (res.writeHead(404).end(), true) : undefined,
    mounts: options.mounts,
    headers: options.headers,
    port: options.port ?? 0,
    tls: options.tls,
    upgrade,
  });

  return {
    origin: server.origin,
    port: server.port,
    url: server.url,
    secureOrigin: server.secureOrigin,
    securePort: server.securePort,
    /** The origin of a computer's own name on this service. */
    nameOrigin: (label) => `http://${label}.localhost:${server.port}`,
    get faults() {
      return faults;
    },
    setFaults(next = {}) {
      faults = { ...next };
    },
    computers: () => [...computers.keys()],
    devices: () => devices.size,
    async close() {
      closing = true;
      for (const t of timers) clearTimeout(t);
      timers.clear();
      for (const ws of wss.clients) ws.terminate();
      await new Promise((resolve) => wss.close(() => resolve()));
      await server.close();
    },
  };
}

// Every host name resolves to 127.0.0.1, so <label>.localhost works from node too.
function loopbackLookup(hostname, options, callback) {
  if (typeof options === 'function') [callback, options] = [options, {}];
  if (options?.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
}

/** A WebSocket for node that reaches every host name on 127.0.0.1 (for computer names under localhost). */
export class LoopbackWebSocket extends WebSocket {
  constructor(url, protocols) {
    super(url, protocols, { lookup: loopbackLookup });
  }
}

/**
 * The computer's side, for tests: connects to /v1/host/<room> and gives
 * { ws, send(message), next(t?), messages, close() }. next() answers the next
 * message (of type t, when given) that has not been taken yet.
 */
export async function connectComputer(origin, room, { name } = {}) {
  const base = new URL(origin);
  const scheme = base.protocol === 'https:' ? 'wss:' : 'ws:';
  const query = name ? `?name=${encodeURIComponent(name)}` : '';
  const ws = new LoopbackWebSocket(`${scheme}//${base.host}/v1/host/${encodeURIComponent(room)}${query}`);
  const messages = [];
  const waiters = [];
  const take = () => {
    for (let i = 0; i < waiters.length; i++) {
      const w = waiters[i];
      const at = messages.findIndex((m) => w.t === undefined || m.t === w.t);
      if (at < 0) continue;
      waiters.splice(i--, 1);
      w.resolve(messages.splice(at, 1)[0]);
    }
  };
  ws.on('message', (data) => {
    try {
      messages.push(JSON.parse(data.toString()));
    } catch {
      return;
    }
    take();
  });
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const link = {
    ws,
    messages,
    closed,
    send: (message) => ws.send(JSON.stringify(message)),
    next: (t) =>
      new Promise((resolve) => {
        waiters.push({ t, resolve });
        take();
      }),
    close: () => {
      ws.close();
      return closed;
    },
  };
  await link.next('registered');
  return link;
}

// Run as a script: node testbed/rendezvous-service.mjs [--port N] [--root DIR]
if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const args = process.argv.slice(2);
  const arg = (flag) => {
    const i = args.indexOf(flag);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const service = await startRendezvous({ port: Number(arg('--port') ?? 0), root: arg('--root') });
  process.stdout.write(`rendezvous on ${service.origin} (computer names at ${service.nameOrigin('<label>')})\n`);
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
