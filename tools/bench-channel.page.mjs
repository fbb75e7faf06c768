// One end of a bare data channel, for the channel benchmark: two pages, each
// with a peer connection and the session's file channel (negotiated, id 4,
// ordered), the node side carrying their offer, answer and candidates.
import { HIGH_WATER, CHUNK } from '../source/norvo-os-remote-control/files.js';
import { LOW_WATER } from '../source/norvo-os-remote-control/carrier-browser.js';

/** A file record's size on the channel: a chunk, its header and the record's. */
const RECORD = CHUNK + 12 + 25;
const DRAIN_WAIT_MS = 250;
const s = {};

const tick = () =>
  new Promise((r) => {
    const m = new MessageChannel();
    m.port1.onmessage = () => r();
    m.port2.postMessage(0);
  });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function make() {
  const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  s.pc = pc;
  s.candidates = [];
  pc.onicecandidate = (e) => {
    if (e.candidate?.candidate) s.candidates.push({ candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex });
  };
  s.channel = pc.createDataChannel('file', { negotiated: true, id: 4, ordered: true });
  s.channel.binaryType = 'arraybuffer';
  s.opened = new Promise((r) => (s.channel.onopen = r));
  s.got = 0;
  s.channel.onmessage = (e) => {
    s.got += e.data.byteLength;
    if (s.want > 0 && s.got >= s.want) {
      s.want = 0;
      s.wake();
    }
  };
  return true;
}

export async function offer() {
  await s.pc.setLocalDescription(await s.pc.createOffer());
  return s.pc.localDescription.sdp;
}

export async function answer(sdp) {
  await s.pc.setRemoteDescription({ type: 'offer', sdp });
  await s.pc.setLocalDescription(await s.pc.createAnswer());
  return s.pc.localDescription.sdp;
}

export async function accept(sdp) {
  await s.pc.setRemoteDescription({ type: 'answer', sdp });
  return true;
}

/** This end's candidates, once gathering had a moment. */
export async function candidates() {
  await sleep(200);
  return s.candidates;
}

export async function add(list) {
  for (const c of list) await s.pc.addIceCandidate(c);
  await s.opened;
  return true;
}

/** The receiving end: resolves (in waitAll) when size bytes came. */
export function expect({ size }) {
  s.got = 0;
  s.want = size;
  s.all = new Promise((r) => (s.wake = r));
  return true;
}

export async function waitAll() {
  await s.all;
  return true;
}

/**
 * The sending end: size bytes in records of the file channel's size.
 * low: the drain event's mark; high: the queue above which the sender waits for
 * it (or 250 ms); every: a turn of the event loop after so many records (0:
 * none); pace: at most so many MB/s (0: none), which waits below the high water.
 */
export async function send({ size, low = LOW_WATER, high = HIGH_WATER, every = 0, pace = 0 }) {
  const ch = s.channel;
  ch.bufferedAmountLowThreshold = low;
  const record = new Uint8Array(RECORD);
  const t0 = performance.now();
  let waits = 0;
  let missed = 0;
  for (let sent = 0, n = 0; sent < size; sent += RECORD, n++) {
    while (ch.bufferedAmount > high - RECORD) {
      waits++;
      // a queue already at or below the mark never gives the event: look again soon
      if (ch.bufferedAmount <= low) await sleep(1);
      else
        await new Promise((r) => {
          const timer = setTimeout(() => {
            missed++;
            r();
          }, DRAIN_WAIT_MS);
          ch.onbufferedamountlow = () => {
            clearTimeout(timer);
            r();
          };
        });
    }
    while (pace > 0 && sent > pace * 1000 * (performance.now() - t0) + 256 * 1024) await sleep(1);
    ch.send(record);
    if (every > 0 && n % every === every - 1) await tick();
  }
  return { waits, missed };
}

export function close() {
  s.pc?.close();
  return true;
}
