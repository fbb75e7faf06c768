// The picture benchmark's device: the picture test's device, with each unit's
// arrival noted, each picture's showing timed against it, and the same units
// decoded beside it by a bare WebCodecs loop that draws each picture at once.
// The sink draws through the presenter the page uses: the 2D one, or the WebGL2
// one (frame generation off, or on in a mode), timed when a real picture
// reaches the canvas (a staged one when its frame callback shows it).
import { hooks, connect, ask, pictures, status, renewSink } from '../source/norvo-os-remote-control/test/video.page.mjs';
import { ladderEntry } from '../source/norvo-os-remote-control/video/probe.js';
import { twoDPresenter } from '../source/norvo-os-remote-control/video/playout.js';
import { frameGenPresenter } from '../source/norvo-os-remote-control/framegen.js';
import { loadCore } from '../source/norvo-os-remote-control/core/core.js';

const arrivals = new Map();
const run = { ours: [], bare: [], draws: [], delays: [], busy: [] };
let bare = null;
let core = null;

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

// A real picture reached the canvas now.
function shown(timestampUs) {
  const t = performance.now();
  const at = arrivals.get(timestampUs);
  if (at !== undefined) run.ours.push(t - at);
  run.draws.push(t);
}

/**
 * The presenter, timed: a picture is shown when its draw returns with nothing
 * staged; a staged one when a frame callback or the next draw flushes it, unless
 * a newer one took its place (the schedule counts that skipped).
 */
function timed(p) {
  let staged = null;
  const skipped = () => p.schedule?.counts?.skipped ?? 0;
  return new Proxy(p, {
    get(target, key) {
      if (key === 'draw') {
        return (picture, inFrame) => {
          const before = target.staged ? staged : null;
          const skips = skipped();
          const ts = picture.timestamp;
          const began = performance.now();
          target.draw(picture, inFrame);
          run.busy.push(performance.now() - began);
          if (before !== null && skipped() === skips) shown(before);
          staged = target.staged ? ts : null;
          if (staged === null) shown(ts);
        };
      }
      if (key === 'vsync' && typeof target.vsync === 'function') {
        return () => {
          const before = target.staged ? staged : null;
          const began = performance.now();
          target.vsync();
          run.busy.push(performance.now() - began);
          if (before !== null && !target.staged) {
            staged = null;
            shown(before);
          }
        };
      }
      const v = Reflect.get(target, key);
      return typeof v === 'function' ? v.bind(target) : v;
    },
  });
}

// The sink's options per presenter: "2d" (the page's default), "gl" (WebGL2, frame
// generation off), "gl-auto" and "gl-on" (frame generation in that mode).
function presenterOptions(name) {
  if (name === '2d') {
    // the sink's own 2D presenter, reached through the factory so it is timed the same way
    return { present: 'gl', frameGen: 'off', glPresenter: (canvas) => timed(twoDPresenter(canvas)) };
  }
  const mode = name === 'gl' ? 'off' : name.slice(3);
  return {
    present: 'gl',
    frameGen: mode,
    glPresenter: (canvas, options) => {
      const p = frameGenPresenter(canvas, options);
      if (!p) throw new Error('this browser gives no WebGL2 presenter');
      return timed(p);
    },
  };
}

export async function start({ args }) {
  core = await loadCore(new URL('../source/norvo-os-remote-control/core/corvane.wasm', import.meta.url));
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
  return s.length ? s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))] : NaN;
};

/** Streams one codec through one presenter for ms and answers the figures. */
export async function measure({ args }) {
  renewSink(presenterOptions(args.presenter));
  const lostBefore = status().lost.length;
  await ask({ args: { codecs: [args.codec], fps: 60, maxWidth: args.width, maxHeight: args.height } });
  // past the stream's start, whose first pictures hold the playout at its cap for the 2 s window
  await pictures({ args: { codec: args.codec, count: 30 } });
  await new Promise((r) => setTimeout(r, args.settleMs));
  run.ours = [];
  run.bare = [];
  run.draws = [];
  run.delays = [];
  run.busy = [];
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
  const figures = (xs) => [pct(xs, 0.5), pct(xs, 0.75) - pct(xs, 0.25), pct(xs, 0.95)];
  return {
    codec: args.codec,
    presenter: args.presenter,
    // the codecs the sink gave up meanwhile (a software decoder that fell behind twice)
    lost: after.lost.slice(lostBefore),
    size: after.picture,
    frames: after.frames - before.frames,
    late: after.late - before.late,
    dropped: after.dropped - before.dropped,
    ours: figures(run.ours),
    // the main thread's time inside the presenter's draw and frame-callback calls: a read-back that waited would show here
    busy: [pct(run.busy, 0.5), pct(run.busy, 0.99), Math.max(0, ...run.busy)],
    bare: figures(run.bare),
    frameMs: [mean, sd, pct(gaps.map((g) => Math.abs(g - 1000 / 60)), 0.95)],
    // how far a unit's arrival strays above the quickest one's: what the playout hides
    playoutMs: pct(playout, 0.5),
    spread: pct(run.delays.map((d) => d - Math.min(...run.delays)), 0.95),
  };
}
