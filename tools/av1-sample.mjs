// Records the AV1 key frame the codec probe times decoders with: a 1920x1080
// desktop of text rendered by headless Chromium, encoded by Debian's ffmpeg
// (libaom) as one temporal unit of the computer's form (a temporal delimiter,
// a sequence header, then the key frame's frame OBU), checked by the native
// dav1d tool, and written as base64 into the av1-sample module.
//
//   node tools/av1-sample.mjs
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../testbed/browser.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const OUT = path.join(ROOT, 'source', 'norvo-os-remote-control', 'av1-sample.js');
const WIDTH = 1920;
const HEIGHT = 1080;
// About the size (some 60 KB) of the computer's own key frame of a text desktop at the page's high tier.
const ENCODE = ['-usage', 'good', '-cpu-used', '6', '-crf', '55', '-b:v', '0'];

const WORDS = ('the quick brown fox jumps over a lazy dog while seven wizards quietly pack boxes of liquor '
  + 'jugs and every sphinx of black quartz judges a vow; remote sessions carry pictures sound input and files ').split(' ');
const line = (n, k) => Array.from({ length: n }, (_, i) => WORDS[(i * 7 + k * 13) % WORDS.length]).join(' ');

// A desktop: a bar, a document window of paragraphs and a terminal of lines.
function desktopHtml() {
  const paragraphs = Array.from({ length: 9 }, (_, k) => `<p>${line(60, k)}</p>`).join('');
  const terminal = Array.from({ length: 34 }, (_, k) => `<div>$ ${line(9, k + 40)} ${(k * 7919) % 100000}</div>`).join('');
  return `<!doctype html><html><head><style>
    html, body { margin: 0; width: ${WIDTH}px; height: ${HEIGHT}px; overflow: hidden; background: #1d3b4a; font-family: sans-serif; }
    .bar { height: 36px; background: #10222b; color: #e6eef2; font: 15px sans-serif; line-height: 36px; padding: 0 16px; }
    .doc { position: absolute; left: 40px; top: 70px; width: 1080px; height: 960px; background: #fbfbf8; color: #202020;
      border-radius: 8px; box-shadow: 0 6px 24px #0008; padding: 28px 36px; box-sizing: border-box; font-size: 17px; line-height: 1.45; }
    .doc h1 { font-size: 26px; margin: 0 0 12px; }
    .term { position: absolute; left: 1160px; top: 70px; width: 720px; height: 960px; background: #0c0f10; color: #9fe39a;
      border-radius: 8px; padding: 16px; box-sizing: border-box; font: 14px/1.9 monospace; }
  </style></head><body>
    <div class="bar">Files &nbsp; Edit &nbsp; View &nbsp; Window &nbsp; Help <span style="float:right">12:34</span></div>
    <div class="doc"><h1>Session notes</h1>${paragraphs}</div>
    <div class="term">${terminal}</div>
  </body></html>`;
}

// The OBUs of a low-overhead stream: [{type, start, end}].
function obus(bytes) {
  const list = [];
  for (let i = 0; i < bytes.length; ) {
    const start = i;
    const header = bytes[i++];
    if (header & 0x04) i++; // extension
    if (!(header & 0x02)) throw new Error('an OBU without its size');
    let size = 0;
    for (let shift = 0; ; shift += 7) {
      const b = bytes[i++];
      size += (b & 0x7f) * 2 ** shift;
      if (!(b & 0x80)) break;
    }
    i += size;
    list.push({ type: (header >> 3) & 0x0f, start, end: i });
  }
  return list;
}

const dir = await mkdtemp(path.join(os.tmpdir(), 'av1-sample-'));
try {
  const png = path.join(dir, 'desktop.png');
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT } });
    await page.setContent(desktopHtml());
    await page.screenshot({ path: png });
  } finally {
    await browser.close();
  }

  const obu = path.join(dir, 'key.obu');
  execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-i', png, '-frames:v', '1',
    '-pix_fmt', 'yuv420p', '-c:v', 'libaom-av1', ...ENCODE, '-f', 'obu', obu]);
  const bytes = new Uint8Array(await readFile(obu));
  const types = obus(bytes).map((o) => o.type);
  if (types.join() !== '2,1,6') throw new Error(`not one unit of the computer's form: OBU types ${types.join(', ')}`);

  const yuv = execFileSync('dav1d', ['-q', '-i', obu, '--demuxer', 'section5', '-o', '-', '--muxer', 'yuv'], { maxBuffer: 1 << 26 });
  if (yuv.length !== (WIDTH * HEIGHT * 3) / 2) throw new Error(`the native decoder made ${yuv.length} bytes, not one ${WIDTH}x${HEIGHT} picture`);

  const base64 = Buffer.from(bytes).toString('base64').replace(/.{1,76}/g, '$&\n');
  await writeFile(OUT, `// Written by tools/av1-sample.mjs: a ${WIDTH}x${HEIGHT} AV1 key frame of a desktop of text,
// one temporal unit as the computer sends it (${bytes.length} bytes), that the codec
// probe times decoders with. The data is standard base64 in lines; decoding skips them.
export const AV1_KEY_FRAME = Object.freeze({
  width: ${WIDTH},
  height: ${HEIGHT},
  data: \`
${base64}\`,
});
`);
  console.log(`av1-sample: ${bytes.length} bytes, OBU types ${types.join(', ')}, written to ${path.relative(ROOT, OUT)}`);
} finally {
  await rm(dir, { recursive: true, force: true });
}
