// The stream's own colour description, for a platform decoder that drops it. An AV1 stream
// says in its sequence header how its samples are coded (full or limited range, matrix); some
// WebCodecs decoders (WebKitGTK's, on GStreamer's AV1 decoder) label every picture with their
// defaults instead, limited-range BT.601, and the drawing then stretches full-range samples:
// darks go darker, lights clip. Such a picture is drawn again from its own samples, labelled
// with what the stream said.

const SEQUENCE_HEADER = 1;
// ISO/IEC 23091-2 codes to WebCodecs' names, as the in-page AV1 decoder has them; any other code gives none.
const MATRIX = Object.freeze({ 1: 'bt709', 5: 'bt470bg', 6: 'smpte170m', 9: 'bt2020-ncl' });
const PRIMARIES = Object.freeze({ 1: 'bt709', 5: 'bt470bg', 6: 'smpte170m', 9: 'bt2020' });
const TRANSFER = Object.freeze({ 1: 'bt709', 6: 'smpte170m', 8: 'linear', 13: 'iec61966-2-1' });

// Reads bits most significant first; reading past the end throws.
function bitReader(bytes) {
  let at = 0;
  const bit = () => {
    if (at >> 3 >= bytes.length) throw new RangeError('past the end');
    const b = (bytes[at >> 3] >> (7 - (at & 7))) & 1;
    at++;
    return b;
  };
  const f = (n) => {
    let v = 0;
    for (let i = 0; i < n; i++) v = v * 2 + bit();
    return v;
  };
  const uvlc = () => {
    let zeros = 0;
    while (!bit()) if (++zeros >= 32) throw new RangeError('uvlc');
    return f(zeros) + 2 ** zeros - 1;
  };
  return { f, uvlc };
}

// A sequence header OBU's payload up to its colour config (AV1 5.5): the colour codes and range.
function sequenceColour(payload) {
  const { f, uvlc } = bitReader(payload);
  const profile = f(3);
  f(1); // still picture
  const reduced = f(1);
  if (reduced) f(5);
  else {
    let decoderModel = 0;
    let delayBits = 0;
    if (f(1)) {
      // timing info
      f(32);
      f(32);
      if (f(1)) uvlc();
      decoderModel = f(1);
      if (decoderModel) {
        delayBits = f(5) + 1;
        f(32);
        f(5);
        f(5);
      }
    }
    const displayDelay = f(1);
    const points = f(5) + 1;
    for (let i = 0; i < points; i++) {
      f(12);
      if (f(5) > 7) f(1);
      if (decoderModel && f(1)) {
        f(delayBits);
        f(delayBits);
        f(1);
      }
      if (displayDelay && f(1)) f(4);
    }
  }
  const widthBits = f(4) + 1;
  const heightBits = f(4) + 1;
  f(widthBits);
  f(heightBits);
  if (!reduced && f(1)) {
    f(4);
    f(3);
  }
  f(3); // 128×128 superblocks, filter intra, intra edge filter
  if (!reduced) {
    f(4); // inter-intra, masked compound, warped motion, dual filter
    const orderHint = f(1);
    if (orderHint) f(2);
    const screenContent = f(1) ? 2 : f(1);
    if (screenContent > 0 && !f(1)) f(1);
    if (orderHint) f(3);
  }
  f(3); // superres, CDEF, restoration
  const highDepth = f(1);
  if (profile === 2 && highDepth) f(1);
  const mono = profile === 1 ? 0 : f(1);
  const [primaries, transfer, matrix] = f(1) ? [f(8), f(8), f(8)] : [2, 2, 2];
  // sRGB in the identity matrix is full range by definition
  const fullRange = !mono && primaries === 1 && transfer === 13 && matrix === 0 ? true : f(1) === 1;
  return Object.freeze({
    matrix: MATRIX[matrix] ?? null,
    primaries: PRIMARIES[primaries] ?? null,
    transfer: TRANSFER[transfer] ?? null,
    fullRange,
  });
}

/**
 * [Pure] The colour description {matrix, primaries, transfer, fullRange} of the sequence header
 * in an AV1 temporal unit (its OBUs), names as WebCodecs has them (null where the stream names
 * none); null when the unit holds no sequence header or a damaged one.
 */
export function av1Colour(bytes) {
  try {
    let at = 0;
    while (at < bytes.length) {
      const header = bytes[at];
      const type = (header >> 3) & 15;
      let p = at + 1 + ((header >> 2) & 1);
      let size = bytes.length - p;
      if ((header >> 1) & 1) {
        size = 0;
        for (let i = 0; ; i++) {
          if (p >= bytes.length || i === 8) return null;
          const b = bytes[p++];
          size += (b & 127) * 2 ** (7 * i);
          if (!(b & 128)) break;
        }
      }
      if (p + size > bytes.length) return null;
      if (type === SEQUENCE_HEADER) return sequenceColour(bytes.subarray(p, p + size));
      at = p + size;
    }
  } catch {
    // a header cut short names no colours
  }
  return null;
}

/**
 * [Pure] The colour space a picture should carry when its label disagrees with the stream's
 * description on the range or the matrix (the stream's names, the picture's own where the
 * stream names none), else null.
 */
export function mendedColour(picture, colour) {
  const own = picture?.colorSpace;
  if (!colour || !own || typeof own.fullRange !== 'boolean') return null;
  const range = own.fullRange !== colour.fullRange;
  const matrix = colour.matrix !== null && own.matrix != null && own.matrix !== colour.matrix;
  if (!range && !matrix) return null;
  return {
    matrix: colour.matrix ?? own.matrix ?? undefined,
    primaries: colour.primaries ?? own.primaries ?? undefined,
    transfer: colour.transfer ?? own.transfer ?? undefined,
    fullRange: colour.fullRange,
  };
}

/**
 * [Command] The picture drawn again from a copy of its visible samples with that colour space;
 * the original is closed. Throws (leaving the original open) when its samples cannot be read.
 */
export async function relabelled(scope, picture, colorSpace) {
  const rect = picture.visibleRect;
  if (!picture.format || !rect) throw new TypeError('no samples to read');
  const bytes = new Uint8Array(picture.allocationSize());
  const layout = await picture.copyTo(bytes);
  const mended = new scope.VideoFrame(bytes, {
    format: picture.format,
    codedWidth: rect.width,
    codedHeight: rect.height,
    displayWidth: picture.displayWidth,
    displayHeight: picture.displayHeight,
    timestamp: picture.timestamp,
    layout,
    colorSpace,
  });
  picture.close();
  return mended;
}
