// The AV1 worker: one decoder module (simd.wasm or baseline.wasm, handed over
// checked by the page) decoding one stream, one message at a time in arrival
// order. A classic script: the page starts it from a blob of its checked bytes.
'use strict';
(function av1Worker(scope) {
  // --- The decoder module: it imports nothing, so it instantiates at once.

  const STEP = Object.freeze({ full: 0, consumed: 1, starved: 2, end: 3 });
  const LAYOUT_420 = 1;

  function openModule(bytes) {
    const ex = new WebAssembly.Instance(new WebAssembly.Module(bytes), {}).exports;
    const memory = () => ex.memory.buffer;
    const text = (ptr) => {
      const mem = new Uint8Array(memory());
      let end = ptr;
      while (end < mem.length && mem[end] !== 0) end++;
      return new TextDecoder().decode(mem.subarray(ptr, end));
    };
    const failure = () => new Error(`The AV1 decoder: ${text(ex.av1_message()) || 'failed'}`);
    return {
      // at most `ahead` pictures buffered, film grain on or off, `threads` threads
      create(ahead, grain, threads) {
        if (ex.av1_open(ahead, grain ? 1 : 0, threads) < 0) throw failure();
      },
      push(bytes, timestamp) {
        if (bytes.length === 0) return;
        const ptr = ex.av1_input(bytes.length, timestamp);
        if (!ptr) throw failure();
        new Uint8Array(memory(), ptr, bytes.length).set(bytes);
      },
      step() {
        const r = ex.av1_step();
        if (r < 0) throw failure();
        return r;
      },
      next: () => ex.av1_next() === 1,
      picture() {
        return {
          width: ex.av1_width(),
          height: ex.av1_height(),
          timestamp: ex.av1_timestamp(),
          layout: ex.av1_layout(),
          bytesPerSample: ex.av1_bytes_per_sample(),
          matrix: ex.av1_matrix(),
          primaries: ex.av1_primaries(),
          transfer: ex.av1_transfer(),
          fullRange: ex.av1_full_range() === 1,
        };
      },
      // The current 4:2:0 picture's planes in one copy, packed row after row
      // (each plane's stride its width): the decoder's padding is left out,
      // and the copy is the only one on the way to the page's video frame.
      planes(width, height) {
        const at = ex.av1_planes();
        const mem = new Uint8Array(memory());
        const cw = (width + 1) >> 1, ch = (height + 1) >> 1;
        const bytes = new Uint8Array(width * height + 2 * cw * ch);
        const layout = [];
        let to = 0;
        for (let i = 0; i < 3; i++) {
          const w = i ? cw : width, h = i ? ch : height;
          const from = at + ex.av1_plane_offset(i), stride = ex.av1_plane_stride(i);
          layout.push({ offset: to, stride: w });
          if (stride === w) {
            bytes.set(mem.subarray(from, from + w * h), to);
            to += w * h;
          } else {
            for (let y = 0; y < h; y++, to += w) bytes.set(mem.subarray(from + y * stride, from + y * stride + w), to);
          }
        }
        return { bytes: bytes.buffer, layout };
      },
      // A copy of the current picture as RGBA; the conversion may grow the
      // memory, so the memory is looked at only after it.
      rgba(width, height) {
        const at = ex.av1_rgba();
        if (!at) throw failure();
        return new Uint8ClampedArray(memory().slice(at, at + width * height * 4));
      },
      flush: () => ex.av1_flush(),
    };
  }

  // --- The colour tables: the sequence header's codes to WebCodecs' names.

  const MATRIX = { 1: 'bt709', 5: 'bt470bg', 6: 'smpte170m', 9: 'bt2020-ncl' };
  const PRIMARIES = { 1: 'bt709', 5: 'bt470bg', 6: 'smpte170m', 9: 'bt2020' };
  const TRANSFER = { 1: 'bt709', 6: 'smpte170m', 8: 'linear', 13: 'iec61966-2-1' };
  const colorOf = (p) => ({
    matrix: MATRIX[p.matrix] ?? null,
    primaries: PRIMARIES[p.primaries] ?? null,
    transfer: TRANSFER[p.transfer] ?? null,
    fullRange: p.fullRange,
  });

  // --- The protocol.

  let decoder = null;
  let stream = { width: 0, height: 0, planes: false };
  const post = (message, transfer = []) => scope.postMessage(message, transfer);
  const opened = () => {
    if (!decoder) throw new Error('The AV1 decoder is not started.');
    return decoder;
  };

  async function sendPictures(d) {
    while (d.next()) {
      const p = d.picture();
      const visible = {
        width: Math.min(p.width, stream.width || p.width),
        height: Math.min(p.height, stream.height || p.height),
      };
      if (stream.planes && p.layout === LAYOUT_420 && p.bytesPerSample === 1) {
        const { bytes, layout } = d.planes(p.width, p.height);
        post({ t: 'frame', timestamp: p.timestamp, planes: bytes, width: p.width, height: p.height, visible, layout, color: colorOf(p) }, [bytes]);
        continue;
      }
      const rgba = d.rgba(p.width, p.height);
      const bitmap = await scope.createImageBitmap(new ImageData(rgba, p.width, p.height), 0, 0, visible.width, visible.height);
      post({ t: 'frame', timestamp: p.timestamp, bitmap }, [bitmap]);
    }
  }

  const handlers = {
    init(m) {
      const d = openModule(m.wasm);
      d.create(2, false, 1);
      decoder = d;
      post({ t: 'ready' });
    },
    configure(m) {
      stream = { width: m.width | 0, height: m.height | 0, planes: m.planes === true };
    },
    async decode(m) {
      const d = opened();
      d.push(new Uint8Array(m.data), m.timestamp);
      for (;;) {
        const r = d.step();
        await sendPictures(d);
        if (r === STEP.starved || r === STEP.end) break;
      }
      post({ t: 'done' });
    },
    reset() {
      opened().flush();
      post({ t: 'done' });
    },
  };

  // Each message's work, a picture's bitmap included, ends before the next starts.
  let queue = Promise.resolve();
  scope.onmessage = (event) => {
    const m = event.data;
    queue = queue.then(async () => {
      const handle = handlers[m?.t];
      if (!handle) return;
      try {
        await handle(m);
      } catch (e) {
        post({ t: 'error', message: String(e?.message ?? e).slice(0, 200) });
      }
    });
  };
})(self);
