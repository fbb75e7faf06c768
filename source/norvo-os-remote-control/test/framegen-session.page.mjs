// The video sink against the test computer with frame generation on: the
// picture page of video.page.mjs, its sink given the WebGL2 presenter.
import { hooks } from './video.page.mjs';
import { frameGenPresenter } from '../framegen.js';
import { markerCentre, MARKER } from '../../../testbed/computer/marker.js';

export { connect, ask, pictures, close } from './video.page.mjs';

let canvas = null;
hooks.sinkOptions = {
  frameGen: 'auto',
  refreshHz: 60,
  glPresenter: (c, o) => {
    canvas = c;
    return frameGenPresenter(c, o);
  },
};

const frame = () => new Promise((r) => requestAnimationFrame(r));

/** What the presenter did, and the marker's colour as the canvas shows it. */
export async function frameGen() {
  const fg = canvas.frameGen;
  await frame();
  // the WebGL2 canvas keeps no drawing buffer: read what it shows through a 2D copy
  const copy = new OffscreenCanvas(canvas.width, canvas.height);
  const ctx = copy.getContext('2d');
  ctx.drawImage(canvas, 0, 0);
  const { pictureWidth: w, pictureHeight: h } = canvas;
  const [x, y] = markerCentre(w, h);
  const px = ctx.getImageData(Math.round((x * canvas.width) / w), Math.round((y * canvas.height) / h), 1, 1).data;
  return {
    kind: fg ? 'gl' : '2d',
    mode: fg?.mode,
    counts: fg ? { ...fg.counts } : null,
    marker: [...px.subarray(0, 3)],
    want: [...MARKER.rgb],
    backing: [canvas.width, canvas.height],
    picture: [w, h],
  };
}
