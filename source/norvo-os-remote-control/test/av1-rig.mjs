// For the AV1 decoder's tests: streams made by Debian's ffmpeg, their IVF
// frames, the native dav1d tool's pictures of them, and the worker's script
// run in node with a stand-in for its global scope.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const AV1_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'av1');
export const workerSource = () => readFileSync(path.join(AV1_DIR, 'worker.js'), 'utf8');
export const wasmBytes = (variant) => readFileSync(path.join(AV1_DIR, `${variant}.wasm`));

/**
 * Encodes ffmpeg's moving test picture as AV1 (libaom, real-time, 8-bit 4:2:0):
 * a key frame, then inter frames. streams: [{name, width, height, frames, key,
 * pixFmt, args}] (key: the key-frame interval; args: more output options, such
 * as colour tags). One ffmpeg run writes every stream to dir/NAME.ivf.
 */
export function makeStreams(dir, streams) {
  const args = ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y'];
  for (const s of streams) {
    // each source ends by itself, so no input outlives its output
    args.push('-f', 'lavfi', '-i', `testsrc2=size=${s.width}x${s.height}:rate=30:duration=${((s.frames + 1) / 30).toFixed(3)}`);
  }
  streams.forEach((s, i) => {
    args.push('-map', `${i}:v`, '-frames:v', String(s.frames), '-pix_fmt', s.pixFmt ?? 'yuv420p', ...(s.args ?? []),
      '-c:v', 'libaom-av1', '-usage', 'realtime', '-cpu-used', '8', '-threads', '1', '-g', String(s.key ?? 1000),
      '-b:v', `${Math.max(200, Math.round((s.width * s.height) / 1000))}k`, path.join(dir, `${s.name}.ivf`));
  });
  execFileSync('ffmpeg', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

/** The frames of an IVF file, each one temporal unit: [{timestamp, data}]. */
export function ivfFrames(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (String.fromCharCode(...bytes.subarray(0, 4)) !== 'DKIF') throw new Error('not an IVF file');
  const frames = [];
  for (let at = view.getUint16(6, true); at + 12 <= bytes.length; ) {
    const size = view.getUint32(at, true);
    const timestamp = Number(view.getBigUint64(at + 4, true));
    frames.push({ timestamp, data: new Uint8Array(bytes.subarray(at + 12, at + 12 + size)) });
    at += 12 + size;
  }
  return frames;
}

const sha = (...parts) => {
  const h = createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest('hex');
};

/** Each picture's checksum as the native dav1d tool decodes the file (8-bit 4:2:0, one thread). */
export function nativeChecksums(file, width, height) {
  const yuv = execFileSync('dav1d', ['-q', '--threads', '1', '-i', file, '-o', '-', '--muxer', 'yuv'], { maxBuffer: 1 << 30 });
  const size = width * height + 2 * ((width + 1) >> 1) * ((height + 1) >> 1);
  const sums = [];
  for (let at = 0; at < yuv.length; at += size) sums.push(sha(yuv.subarray(at, at + size)));
  return sums;
}

/** The checksum of a planes-form "frame" message over its coded picture, rows without padding. */
export function planesChecksum(m) {
  const bytes = new Uint8Array(m.planes);
  const rows = [];
  for (let i = 0; i < 3; i++) {
    const w = i ? (m.width + 1) >> 1 : m.width;
    const h = i ? (m.height + 1) >> 1 : m.height;
    const { offset, stride } = m.layout[i];
    for (let y = 0; y < h; y++) rows.push(bytes.subarray(offset + y * stride, offset + y * stride + w));
  }
  return sha(...rows);
}

/**
 * The worker's script in a context of its own. send(message) hands it one
 * message; its posts collect in `posts`; settled() waits until it has handled
 * everything sent. scope adds globals (createImageBitmap, ImageData).
 */
export function workerInNode(scope = {}) {
  const posts = [];
  const context = vm.createContext({ WebAssembly, TextDecoder, console, ...scope });
  context.self = context;
  const isBuffer = (t) => Object.prototype.toString.call(t) === '[object ArrayBuffer]';
  // Buffers cross as a transfer would take them (the sender's copy is
  // detached); anything else (a stand-in bitmap) is handed over as it is.
  context.postMessage = (message, transfer = []) => {
    posts.push(transfer.every(isBuffer) ? structuredClone(message, { transfer }) : message);
    wake();
  };
  let answers = 0;
  const waiters = [];
  const answered = () => posts.filter((p) => p.t !== 'frame').length;
  const wake = () => {
    for (let i = 0; i < waiters.length; i++) {
      if (answered() >= waiters[i].count) waiters.splice(i--, 1)[0].resolve();
    }
  };
  vm.runInContext(workerSource(), context, { filename: 'worker.js' });
  return {
    posts,
    send(message) {
      if (message.t !== 'configure') answers++;
      context.onmessage({ data: message });
    },
    /** Waits for an answer to every message sent so far. */
    settled() {
      return new Promise((resolve) => {
        waiters.push({ count: answers, resolve });
        wake();
      });
    },
  };
}
