// The picture benchmark's device: the picture test's device, with each unit's
// arrival noted, each draw of the sink timed against it, and the same units
// decoded beside it by a bare WebCodecs loop that draws each picture at once.
import { hooks, connect, ask, pictures, status } from '../source/norvo-os-remote-control/test/video.page.mjs';
import { twoDPresenter, ladderEntry } from '../source/norvo-os-remote-control/video.js';
import { loadCore } from '../source/norvo-os-remote-control/core/core.js';

const arrivals = new Map();
const run = { ours: [], bare: [], draws: [], delays: [] };
let bare = null;

function bareLoop(codec) {
  bare?.decoder.state !== 'closed' && bare?.decoder.close();
  const canvas = new OffscreenCanvas(16, 16);
  const ctx = canvas.getContext('2d');
  const decoder = new VideoDecoder({
    output(frame) {
      if (canvas.width !== frame.displayWidth) [canvas.width, canvas.height] = [frame.displayWidth, frame.displayHeight];
      ctx.drawImage(frame, 0, 0);
      const at = arrivals.get(frame.timestamp);
      if (at !== undefined) run.bare.push(performance.now() - at);
      frame.close();
    },
    error() {},
  });
  const entry = ladderEntry(codec);
  if (entry && codec !== 'h264') decoder.configure({ codec: entry.codec, optimizeForLatency: true });
  bare = { decoder, codec, avc: null };
}

export async function start({ args }) {
  const core = await loadCore(new URL('../source/norvo-os-remote-control/core/corvane.wasm', import.meta.url));
  hooks.sinkOptions = {
    present: 'gl',
    glPresenter: (canvas) => {
      const p = twoDPresenter(canvas);
      return {
        ...p,
        draw(picture, inFrame) {
          p.draw(picture, inFrame);
          const t = performance.now();
          const at = arrivals.get(picture.timestamp);
          if (at !== undefined) run.ours.push(t - at);
          run.draws.push(t);
        },
      };
    },
  };
  hooks.onStarted = (m) => bareLoop(m.codec);
  hooks.onUnit = (au) => {
    const now = performance.now();
    arrivals.set(au.timestampUs, now);
    // the two pages' clocks differ by a constant: only the spread counts
    run.delays.push(now - au.timestampUs / 1000);
    if (!bare) return;
    let data = au.data;
    if (bare.codec === 'h264') {
      bare.avc ??= core.avc();
      const c = bare.avc.convert(au.data);
      if (c.config) bare.decoder.configure({ codec: c.config.codec, description: c.config.description, optimizeForLatency: true });
      data = c.data;
    }
    if (bare.decoder.state === 'configured') {
      try {
        bare.decoder.decode(new EncodedVideoChunk({ type: au.key ? 'key' : 'delta', timestamp: au.timestampUs, data }));
      } catch {
        // a bare loop has no recovery: its figures stop
      }
    }
  };
  return connect({ args });
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)] : NaN;
};

/** Streams one codec for ms and answers the figures. */
export async function measure({ args }) {
  await ask({ args: { codecs: [args.codec], fps: 60, maxWidth: args.width, maxHeight: args.height } });
  // past the stream's start, whose first pictures hold the playout at its cap for the 2 s window
  await pictures({ args: { codec: args.codec, count: 30 } });
  await new Promise((r) => setTimeout(r, 3000));
  run.ours = [];
  run.bare = [];
  run.draws = [];
  run.delays = [];
  const before = status();
  const playout = [];
  const end = performance.now() + args.ms;
  while (performance.now() < end) {
    await new Promise((r) => setTimeout(r, 100));
    playout.push(status().playoutMs);
  }
  const after = status();
  const gaps = run.draws.slice(1).map((t, i) => t - run.draws[i]);
  const mean = gaps.reduce((a, b) => a + b, 0) / (gaps.length || 1);
  const sd = Math.sqrt(gaps.reduce((a, b) => a + (b - mean) ** 2, 0) / (gaps.length || 1));
  return {
    codec: args.codec,
    size: after.picture,
    frames: after.frames - before.frames,
    late: after.late - before.late,
    dropped: after.dropped - before.dropped,
    ours: [pct(run.ours, 0.5), pct(run.ours, 0.95)],
    bare: [pct(run.bare, 0.5), pct(run.bare, 0.95)],
    frameMs: [mean, sd, pct(gaps.map((g) => Math.abs(g - 1000 / 60)), 0.95)],
    // how far a unit's arrival strays above the quickest one's: what the playout hides
    playoutMs: pct(playout, 0.5),
    spread: pct(run.delays.map((d) => d - Math.min(...run.delays)), 0.95),
  };
}
