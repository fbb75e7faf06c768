// Sending files to the computer: one "files.begin" on ctl announces a
// transfer, then each file's bytes go in chunks on the file channel, in order,
// read range by range and held back while the channel is full. The computer's
// answers become the words the person reads.
import { CHANNELS, MAX_RECORD, WireError } from './core/core.js';
import { normalizePoint } from './shared/point.js';

/** File bytes per chunk: a record's largest payload less the chunk's 12-byte header. */
export const CHUNK = 16347;
/** Bytes waiting on the file channel above which the sender waits for it to drain. */
export const HIGH_WATER = 4 * 1024 * 1024;
/** A record's largest payload. */
const MAX_PAYLOAD = MAX_RECORD - 25;
const CHUNK_HEADER = 12;
const RECORD_OVERHEAD = 25;
const NAME_UNITS = 255;
/** Chunks read from a file at once: one read per chunk would cost more than the sending itself. */
const READ_CHUNKS = 64;

/** The computer's drop targets, as the person reads them. */
export const PLACES = Object.freeze({
  chat: 'Chat',
  explorer: 'the Explorer',
  feedback: 'Feedback',
  'vm-app': "the VM's app",
  'vm-desktop': "the VM's desktop",
  'vm-downloads': "the VM's Downloads",
  held: 'the VM (held until it is ready)',
});

const encoder = new TextEncoder();
const place = (word) => (Object.hasOwn(PLACES, word) ? PLACES[word] : String(word));

/** [Pure] A file's name as announced: "file" when it has none, cut to 255 UTF-16 units without splitting a pair. */
export function fileName(name) {
  const text = typeof name === 'string' && name !== '' ? name : 'file';
  if (text.length <= NAME_UNITS) return text;
  const c = text.charCodeAt(NAME_UNITS - 1);
  // a high surrogate last would leave half a character
  return text.slice(0, c >= 0xd800 && c <= 0xdbff ? NAME_UNITS - 1 : NAME_UNITS);
}

/** [Pure] The "files.begin" message of one transfer. */
export function beginMessage({ id, files, firstFileId, target, point }) {
  return {
    t: 'files.begin',
    id,
    files: files.map((f, i) => ({ file: (firstFileId + i) >>> 0, name: fileName(f.name), size: f.size })),
    target: target === 'pointer' ? 'pointer' : 'downloads',
    x: point ? point.x : 0,
    y: point ? point.y : 0,
  };
}

/** [Pure] Where files dropped at a client point go: at that point on the picture, else to Downloads only. */
export function dropTarget(rect, clientX, clientY) {
  const p = normalizePoint(rect, clientX, clientY);
  return p.inside ? { target: 'pointer', point: { x: p.x, y: p.y } } : { target: 'downloads', point: null };
}

/** [Pure] A file's chunk ranges [offset, end), in order; an empty file has none. */
export function chunkRanges(size, chunk = CHUNK) {
  const ranges = [];
  for (let at = 0; at < size; at += chunk) ranges.push([at, Math.min(size, at + chunk)]);
  return ranges;
}

/** Transfer ids from 1 and runs of file ids from 1, both unsigned 32-bit; one source per session screen. */
export function idSource() {
  let transfer = 1;
  let file = 1;
  return {
    transfer() {
      const id = transfer;
      transfer = (transfer + 1) >>> 0;
      return id;
    },
    files(n) {
      const first = file;
      file = (file + n) >>> 0;
      return first;
    },
  };
}

const jsonBytes = (value) => encoder.encode(JSON.stringify(value)).length;

/**
 * [Pure] The files cut into runs whose "files.begin" each fits one record: so
 * many files go as several transfers, never as one the connection refuses.
 */
export function beginRuns(files, { target, point, id = 0xffffffff, firstFileId = 0xffffffff } = {}) {
  const base = jsonBytes(beginMessage({ id, files: [], firstFileId, target, point }));
  const runs = [];
  let run = [];
  let size = base;
  for (const f of files) {
    const entry = jsonBytes(beginMessage({ id, files: [f], firstFileId, target, point }).files[0]);
    const added = entry + (run.length > 0 ? 1 : 0);
    if (run.length > 0 && size + added > MAX_PAYLOAD) {
      runs.push(run);
      run = [];
      size = base;
      size += entry;
    } else size += added;
    run.push(f);
  }
  if (run.length > 0) runs.push(run);
  return runs;
}

const lost = () => new WireError('lost');

/**
 * [Command] Sends files as one transfer (several when one announcement would
 * not fit a record) and answers the first transfer's id. waitDrain() resolves
 * at the next drain of the file channel. Fails with the code "lost" when the
 * connection ends or refuses a record; a file that cannot be read fails with
 * the platform's error.
 */
export async function sendFiles({ conn, core, files, target, point = null, ids, waitDrain }) {
  const list = [...files];
  if (list.length === 0) return null;
  let first = null;
  for (const run of beginRuns(list, { target, point })) {
    const id = ids.transfer();
    first ??= id;
    const firstFileId = ids.files(run.length);
    if (conn.control(beginMessage({ id, files: run, firstFileId, target, point })) !== true) throw lost();
    for (let i = 0; i < run.length; i++) {
      const fileId = (firstFileId + i) >>> 0;
      // the file is read a block of chunks at a time as it is sent, never whole
      let block = null;
      let blockStart = 0;
      for (const [start, end] of chunkRanges(run[i].size)) {
        // the next record must fit under the high water, so the channel never holds more
        const record = end - start + CHUNK_HEADER + RECORD_OVERHEAD;
        while (conn.buffered(CHANNELS.file) + record > HIGH_WATER) {
          if (!conn.open) throw lost();
          await waitDrain();
        }
        if (block === null || end > blockStart + block.length) {
          blockStart = start;
          block = new Uint8Array(await run[i].slice(start, Math.min(run[i].size, start + READ_CHUNKS * CHUNK)).arrayBuffer());
        }
        const bytes = block.subarray(start - blockStart, end - blockStart);
        if (conn.fileChunk(core.fileChunk(fileId, start, bytes)) !== true) throw lost();
      }
    }
  }
  return first;
}

/** [Pure] The words the person reads for the computer's answer; saved: a "files.done" of the same transfer came first. */
export function answerWords(message, saved = false) {
  const t = message?.t;
  if (t === 'files.failed' || t === 'notice') {
    const head = t === 'notice' || saved ? "Saved in the computer's Downloads, not dropped" : 'The files could not be sent';
    const why = typeof message.why === 'string' && message.why !== '' ? message.why : t === 'notice' ? message.text : undefined;
    return typeof why === 'string' && why !== '' ? `${head}: ${why}` : `${head}.`;
  }
  if (t === 'files.landed') return `Landed in ${place(message.target)}.`;
  if (t === 'files.done') {
    const names = (Array.isArray(message.saved) ? message.saved : [])
      .filter((p) => typeof p === 'string')
      .map((p) => p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1))
      .filter((n) => n !== '');
    const part = names.length === 1 ? ` ${names[0]}` : names.length > 1 ? ` ${names.length} files` : '';
    const dropped = typeof message.dropped === 'string' && message.dropped !== '' ? message.dropped : null;
    return dropped ? `Sent${part}: dropped in ${place(dropped)}.` : `Sent${part} to the computer's Downloads.`;
  }
  return null;
}
