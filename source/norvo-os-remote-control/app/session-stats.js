// The session's one-second tick: the viewer's report to the computer, and the
// statistics box when the setting was on at the start.
import * as video from '../video.js';

/** How often the viewer's report goes and the statistics change, ms. */
export const TICK_MS = 1000;

const fixed = (n) => (Number.isFinite(n) ? n.toFixed(1) : '0.0');

/** [Pure] The statistics box's lines. */
export function statsText({ report, kbps, dropped, path, listening, level, presenter, refreshHz, late, playoutMs, frameGen, made }) {
  const lines = [
    `${report.shown} fps  ${kbps} kbit/s`,
    `decode ${fixed(report.decodeMs)} ms  dropped ${dropped}`,
    path || '?',
    `sound ${!listening ? 'off' : Number.isFinite(level) ? `${Math.round(level)} dB` : 'silent'}`,
    `present ${fixed(report.presentMs)} ms  late ${late}  ${presenter}  ${refreshHz} Hz  playout ${fixed(playoutMs)} ms  ${report.hw ? 'hardware' : 'software'}`,
  ];
  if (frameGen) lines.push(`frame gen ${frameGen.mode}  ${made} made/s  ${frameGen.failed ?? 0} failed`);
  return lines.join('\n');
}

export class StatsTick {
  #o;
  #lastBytes = 0;
  #lastMade = 0;

  /**
   * conn(), videoSink(): the live parts or null; isOpen(); visible(); control(message);
   * box: the statistics element, or null when they do not show; path(); sound:
   * {listening, player}; refreshHz().
   */
  constructor(options) {
    this.#o = options;
  }

  /** [Command] One tick: skipped while the connection is closed, the page hidden or the picture not built. */
  tick() {
    const o = this.#o;
    const sink = o.videoSink();
    if (!o.isOpen() || !o.visible() || !sink) return;
    const report = sink.report();
    const viewer = video.viewerMessage(report);
    if (viewer) o.control(viewer);
    const bytes = o.conn().bytesIn ?? 0;
    const kbps = Math.round(((bytes - this.#lastBytes) * 8) / 1000);
    this.#lastBytes = bytes;
    const frameGen = sink.frameGen;
    const made = frameGen ? (frameGen.made ?? 0) - this.#lastMade : 0;
    this.#lastMade = frameGen?.made ?? 0;
    if (!o.box) return;
    o.box.hidden = false;
    o.box.textContent = statsText({
      report,
      kbps,
      dropped: sink.dropped,
      path: o.path(),
      listening: o.sound.listening,
      level: o.sound.player?.level ?? -Infinity,
      presenter: sink.presenter,
      refreshHz: o.refreshHz(),
      late: sink.late,
      playoutMs: sink.playoutMs,
      frameGen,
      made,
    });
  }
}
