// Reading what the device sends the computer: input batches, pointer moves and
// file chunks. Each reader throws on bytes that do not hold their layout, so a
// faulty device shows up as a fault of the computer's, never as odd input.
const decoder = new TextDecoder('utf-8', { fatal: true });

export class PayloadError extends Error {}

function need(v, at, n) {
  if (at + n > v.byteLength) throw new PayloadError(`payload ends inside a field at ${at}`);
}

/** The events of one `in` payload, in order. */
export function parseInput(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  need(v, 0, 2);
  const count = v.getUint16(0);
  if (count < 1 || count > 256) throw new PayloadError(`event count ${count}`);
  const events = [];
  let at = 2;
  for (let i = 0; i < count; i++) {
    need(v, at, 1);
    const type = v.getUint8(at++);
    switch (type) {
      case 1:
        need(v, at, 4);
        events.push({ type: 'move', x: v.getUint16(at), y: v.getUint16(at + 2) });
        at += 4;
        break;
      case 2:
        need(v, at, 6);
        events.push({ type: 'button', button: v.getUint8(at), pressed: v.getUint8(at + 1) === 1, x: v.getUint16(at + 2), y: v.getUint16(at + 4) });
        at += 6;
        break;
      case 3:
        need(v, at, 4);
        events.push({ type: 'wheel', dx: v.getInt16(at), dy: v.getInt16(at + 2) });
        at += 4;
        break;
      case 4: {
        need(v, at, 6);
        const keysym = v.getUint32(at);
        const pressed = v.getUint8(at + 4) === 1;
        const n = v.getUint8(at + 5);
        if (n > 32) throw new PayloadError(`key code of ${n} bytes`);
        need(v, at + 6, n);
        events.push({ type: 'key', keysym, pressed, code: decoder.decode(bytes.subarray(at + 6, at + 6 + n)) });
        at += 6 + n;
        break;
      }
      case 5: {
        need(v, at, 2);
        const n = v.getUint16(at);
        if (n < 1 || n > 4096) throw new PayloadError(`text of ${n} bytes`);
        need(v, at + 2, n);
        events.push({ type: 'text', text: decoder.decode(bytes.subarray(at + 2, at + 2 + n)) });
        at += 2 + n;
        break;
      }
      default:
        throw new PayloadError(`event type ${type}`);
    }
  }
  if (at !== bytes.byteLength) throw new PayloadError(`${bytes.byteLength - at} bytes after the last event`);
  return events;
}

/** A pointer move: {x, y}. */
export function parseMove(bytes) {
  if (bytes.byteLength !== 4) throw new PayloadError(`move of ${bytes.byteLength} bytes`);
  const v = new DataView(bytes.buffer, bytes.byteOffset, 4);
  return { x: v.getUint16(0), y: v.getUint16(2) };
}

/** A file chunk: {fileId, offset, bytes}. */
export function parseFileChunk(bytes) {
  if (bytes.byteLength < 12) throw new PayloadError(`file chunk of ${bytes.byteLength} bytes`);
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const offset = v.getBigUint64(4);
  if (offset > BigInt(Number.MAX_SAFE_INTEGER)) throw new PayloadError('file offset too large');
  return { fileId: v.getUint32(0), offset: Number(offset), bytes: bytes.subarray(12) };
}

/** The character a key press types, or '' (X keysyms: Latin-1 as is, Unicode above 0x01000000). */
export function typedBy(keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return String.fromCodePoint(keysym);
  if (keysym >= 0x01000100 && keysym <= 0x0110ffff) return String.fromCodePoint(keysym - 0x01000000);
  if (keysym === 0xff0d) return '\n';
  return '';
}

/**
 * Files of one transfer being received. add() answers null while bytes are
 * missing, {done} once every file is whole, or {failed: why} for a chunk that
 * does not fit (unknown file, overlap, past the announced size).
 */
export class Transfer {
  constructor({ id, files, target }) {
    this.id = id;
    this.target = target === 'pointer' ? 'pointer' : 'downloads';
    this.files = new Map();
    for (const f of files) this.files.set(f.file >>> 0, { name: String(f.name ?? 'file'), size: Number(f.size) || 0, parts: [], got: 0 });
  }

  has(fileId) {
    return this.files.has(fileId);
  }

  add({ fileId, offset, bytes }) {
    const f = this.files.get(fileId);
    if (!f) return { failed: `no file ${fileId} in this transfer` };
    if (offset !== f.got) return { failed: `a chunk of ${f.name} at ${offset} where ${f.got} was due` };
    if (f.got + bytes.byteLength > f.size) return { failed: `${f.name} is longer than announced` };
    f.parts.push(bytes.slice());
    f.got += bytes.byteLength;
    return this.complete() ? { done: true } : null;
  }

  complete() {
    for (const f of this.files.values()) if (f.got !== f.size) return false;
    return true;
  }

  /** Each file's name, size and bytes. */
  contents() {
    return [...this.files.values()].map((f) => {
      const all = new Uint8Array(f.size);
      let at = 0;
      for (const p of f.parts) {
        all.set(p, at);
        at += p.byteLength;
      }
      return { name: f.name, size: f.size, bytes: all };
    });
  }
}
