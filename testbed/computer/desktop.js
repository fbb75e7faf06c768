// The test computer's synthetic desktop: a canvas with a clock, a window that
// moves, and what the device sent (the text typed so far, the pointer, files,
// clipboard), so every frame differs and a picture shows what arrived.
import { drawMarker } from './marker.js';

export class Desktop {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.typed = '';
    this.pointer = { x: 32768, y: 32768, buttons: new Set() };
    this.lines = [];
    this.started = performance.now();
  }

  get width() {
    return this.canvas.width;
  }

  get height() {
    return this.canvas.height;
  }

  resize(width, height) {
    this.canvas.width = width;
    this.canvas.height = height;
  }

  type(text) {
    for (const ch of text) {
      if (ch === '\b') this.typed = this.typed.slice(0, -1);
      else this.typed += ch;
    }
    if (this.typed.length > 400) this.typed = this.typed.slice(-400);
  }

  /** A line of news on the desktop (input, files, clipboard), newest first. */
  note(text) {
    this.lines.unshift(String(text).slice(0, 120));
    this.lines.length = Math.min(this.lines.length, 8);
  }

  draw(now = performance.now()) {
    const { ctx, width: w, height: h } = this;
    const t = (now - this.started) / 1000;
    const s = Math.max(0.5, h / 720);
    ctx.fillStyle = '#1d3b53';
    ctx.fillRect(0, 0, w, h);
    // a moving window
    const ww = w * 0.35;
    const wh = h * 0.3;
    const wx = (w - ww) * (0.5 + 0.5 * Math.sin(t * 0.7));
    const wy = (h - wh) * (0.5 + 0.5 * Math.cos(t * 0.5));
    ctx.fillStyle = '#e8e8e8';
    ctx.fillRect(wx, wy, ww, wh);
    ctx.fillStyle = '#3a6ea5';
    ctx.fillRect(wx, wy, ww, 24 * s);
    ctx.fillStyle = '#fff';
    ctx.font = `${14 * s}px sans-serif`;
    ctx.fillText('Window', wx + 8 * s, wy + 17 * s);
    // task bar with the clock
    ctx.fillStyle = '#101820';
    ctx.fillRect(0, h - 36 * s, w, 36 * s);
    ctx.fillStyle = '#fff';
    ctx.font = `${18 * s}px monospace`;
    const clock = new Date().toLocaleTimeString('en-GB', { hour12: false });
    ctx.fillText(`${clock}  ${t.toFixed(1)} s`, w - 260 * s, h - 12 * s);
    // what came from the device
    ctx.font = `${20 * s}px monospace`;
    const lines = ('typed: ' + this.typed).match(/.{1,60}/gs) ?? [];
    lines.slice(-4).forEach((line, i) => ctx.fillText(line, 16 * s, 32 * s + i * 26 * s));
    ctx.font = `${14 * s}px monospace`;
    this.lines.forEach((line, i) => ctx.fillText(line, 16 * s, 150 * s + i * 20 * s));
    // the pointer the device placed
    const px = (this.pointer.x / 65535) * w;
    const py = (this.pointer.y / 65535) * h;
    ctx.fillStyle = this.pointer.buttons.size ? '#ff5050' : '#ffd700';
    ctx.beginPath();
    ctx.moveTo(px, py);
    ctx.lineTo(px + 14 * s, py + 20 * s);
    ctx.lineTo(px + 4 * s, py + 18 * s);
    ctx.closePath();
    ctx.fill();
    ctx.fillText(`pointer ${this.pointer.x},${this.pointer.y}`, 16 * s, h - 48 * s);
    drawMarker(ctx, w, h);
  }
}
