// In-page half of bench-framegen.mjs: times the GPU side on 1080p pictures.
import { Gpu, CONTEXT_ATTRIBUTES } from '../source/norvo-os-remote-control/framegen.js';

// A desktop-like picture: a backdrop, a still panel of text and a window at x.
function desktop(x) {
  const c = new OffscreenCanvas(1920, 1080);
  const g = c.getContext('2d');
  const sky = g.createLinearGradient(0, 0, 1920, 1080);
  sky.addColorStop(0, '#1d3557');
  sky.addColorStop(1, '#457b9d');
  g.fillStyle = sky;
  g.fillRect(0, 0, 1920, 1080);
  g.fillStyle = '#f1faee';
  g.fillRect(60, 60, 500, 900);
  g.fillStyle = '#222';
  g.font = '18px sans-serif';
  for (let i = 0; i < 40; i++) g.fillText(`Line ${i} of some still text that must never smear`, 80, 100 + i * 21);
  g.fillStyle = '#e9ecef';
  g.fillRect(x, 300, 800, 500);
  g.fillStyle = '#e63946';
  g.fillRect(x, 300, 800, 36);
  g.fillStyle = '#111';
  for (let i = 0; i < 20; i++) g.fillText(`moving window row ${i} ${'#'.repeat(i)}`, x + 20, 370 + i * 21);
  return c.transferToImageBitmap();
}

const ms = (f, n) => {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    f(i);
    times.push(performance.now() - t0);
  }
  return times;
};

export async function bench({ rounds = 5 } = {}) {
  const canvas = document.createElement('canvas');
  canvas.width = 1920;
  canvas.height = 1080;
  const gl = canvas.getContext('webgl2', CONTEXT_ATTRIBUTES);
  const ext = gl.getExtension('WEBGL_debug_renderer_info');
  const renderer = gl.getParameter(ext ? ext.UNMASKED_RENDERER_WEBGL : gl.RENDERER);
  const gpu = new Gpu(gl);
  const pictures = [desktop(700), desktop(712)];
  const px = new Uint8Array(4);
  const finish = () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px); // waits for the GPU
  let n = 0;
  const step = () => {
    gpu.upload(pictures[n++ % 2], 1920, 1080);
    gpu.show();
  };
  step();
  const real = ms(() => { step(); finish(); }, rounds);
  // a made picture: upload, the four analysis passes, the in-between pass
  const made = ms(() => {
    gpu.upload(pictures[n++ % 2], 1920, 1080);
    gpu.made(0.5, true);
    finish();
    gpu.poll();
    gpu.show();
  }, rounds);
  const ahead = ms(() => { gpu.made(2, true); finish(); }, rounds); // the pair's motion reused
  canvas.width = 2560;
  canvas.height = 1440;
  const upscaled = ms(() => { gpu.show(); finish(); }, rounds);
  gpu.release();
  return { renderer, real, made, ahead, upscaled };
}
