// Frame generation on the session's picture: the test computer's stream at 30
// frames a second through the video sink with frame generation on "auto" and a
// 60 Hz display: the WebGL2 presenter draws, makes pictures between, and the
// picture on the canvas is the computer's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { computerRig } from '../../../testbed/computer/rig.mjs';

const near = (a, b, tolerance = 48) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

test('frame generation on the test computer\'s stream', { timeout: 180_000 }, async (t) => {
  const rig = await computerRig(t);
  const device = await rig.device(new URL('./framegen-session.page.mjs', import.meta.url));
  const call = (name, args = {}) => device.call(name, { args });
  assert.equal((await call('connect', { link: rig.computer.link })).open, true);
  await call('ask', { codecs: ['vp8'], maxWidth: 640, maxHeight: 360, fps: 30 });
  const r = await call('pictures', { codec: 'vp8', count: 30 });
  assert.ok(r.frames >= 30, JSON.stringify(r));
  const fg = await call('frameGen');
  assert.equal(fg.kind, 'gl');
  assert.equal(fg.mode, 'auto');
  assert.ok(fg.counts.made > 0, `pictures were made between: ${JSON.stringify(fg.counts)}`);
  assert.equal(fg.counts.overdrawn, 0);
  assert.ok(near(fg.marker, fg.want), `the marker's colour on the canvas: ${JSON.stringify(fg)}`);
  await call('close');
});
