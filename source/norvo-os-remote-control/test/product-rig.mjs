// The whole product as a person uses it: the built page served by the test
// rendezvous service, the test computer, and a Chromium whose microphone plays
// a tone. Shared by the end-to-end tests and the benchmark; t is anything with
// after(fn).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildDist, openDist } from '../../../testbed/dist-page.mjs';
import { computerRig } from '../../../testbed/computer/rig.mjs';
import { TEST_MOUNTS } from '../../../testbed/mounts.mjs';
import { MARKER } from '../../../testbed/computer/marker.js';
import { soundArgs } from './sound-rig.mjs';

export const DESKTOP = Object.freeze({ width: 1280, height: 800 });
export const PHONE = Object.freeze({ width: 390, height: 844 });

/** The built page, the service serving it, the computer and the browser. options.computer: the computer's own options. */
export async function productRig(t, options = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'norvo-product-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const wav = path.join(dir, 'mic.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '120', 'sine', '660', 'vol', '0.5']);
  const dist = await buildDist(t);
  const rig = await computerRig(t, {
    args: soundArgs(wav),
    // the page at the root, as a web host serves it; the computer's page beside it
    service: { root: dist.out, mounts: TEST_MOUNTS },
    ...options,
  });
  return { ...rig, dist };
}

/** [Command] A fresh device (its own storage) at the viewport size, opened at urlPath of the page. */
export async function openDevice(t, rig, urlPath = '/', { viewport = DESKTOP, touch = false } = {}) {
  const contextOptions = {
    viewport,
    permissions: ['clipboard-read', 'clipboard-write', 'microphone'],
    ...(touch ? { hasTouch: true, isMobile: true, deviceScaleFactor: 3 } : {}),
  };
  return openDist(t, rig.dist, urlPath, { server: rig.service, browser: rig.browser, contextOptions });
}

/** [Query] The picture's RGB at a point given as shares of the picture, read from the canvas. */
export function pictureAt(page, fx, fy) {
  return page.evaluate(
    async ([x, y]) => {
      const canvas = document.querySelector('canvas.picture');
      if (!canvas || !(canvas.pictureWidth > 0)) return null;
      const bitmap = await createImageBitmap(canvas);
      const off = new OffscreenCanvas(1, 1);
      const ctx = off.getContext('2d');
      ctx.drawImage(bitmap, Math.floor(x * bitmap.width), Math.floor(y * bitmap.height), 1, 1, 0, 0, 1, 1);
      bitmap.close();
      return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    },
    [fx, fy],
  );
}

/** [Pure] Whether two colours are within tol on every channel. */
export const near = (a, b, tol = 40) => Array.isArray(a) && a.every((v, i) => Math.abs(v - b[i]) <= tol);

/** The marker's centre as shares of the picture. */
export const MARKER_AT = Object.freeze([MARKER.x + MARKER.width / 2, MARKER.y + MARKER.height / 2]);

/** [Query] Waits until the picture is drawn (status line empty) and shows the computer's marker. */
export async function waitPicture(page, timeout = 20_000) {
  await page.waitForFunction(
    () => {
      const status = document.querySelector('.session .status');
      const canvas = document.querySelector('canvas.picture');
      return status && status.textContent === '' && !status.classList.contains('ended') && canvas?.pictureWidth > 0;
    },
    null,
    { timeout, polling: 50 },
  );
  const deadline = Date.now() + timeout;
  for (;;) {
    const rgb = await pictureAt(page, ...MARKER_AT);
    if (near(rgb, MARKER.rgb)) return rgb;
    if (Date.now() > deadline) throw new Error(`the picture does not show the marker: ${JSON.stringify(rgb)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** [Query] The status line's text (the end card's included). */
export const statusText = (page) => page.locator('.session .status').innerText();

/** [Command] A screenshot of the page when SHOTS names a folder (looked at by hand, never compared). */
export async function shot(page, name) {
  const dir = process.env.SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const size = page.viewportSize();
  await page.screenshot({ path: path.join(dir, `${name}-${size.width}x${size.height}.png`) });
}
