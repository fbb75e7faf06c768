// Frame generation: the time per made 1080p picture on this Chromium's WebGL2
// (SwiftShader on a machine without a GPU), and the share of displayed frames
// the schedule makes on a 30 fps stream at 60 Hz. Printed, never asserted.
import { launchBrowser, BLANK } from '../testbed/browser.mjs';
import { startStaticServer } from '../testbed/static-server.mjs';
import { FrameGenSchedule } from '../source/norvo-os-remote-control/framegen.js';
import { short, spread } from './spread.mjs';

function share(mode, hz, fps, seconds = 10) {
  const s = new FrameGenSchedule({ mode, refreshHz: hz });
  const events = [];
  for (let t = 1; t < seconds * 1000; t += 1000 / fps) events.push([t, false]);
  for (let t = 1000 / hz; t < seconds * 1000; t += 1000 / hz) events.push([t, true]);
  events.sort((a, b) => a[0] - b[0]);
  let shown = false;
  for (const [t, vsync] of events) {
    if (vsync) {
      if (s.vsync()) shown = true;
      continue;
    }
    const a = s.real(t, false, shown);
    shown = a === 'draw';
  }
  const { real, made } = s.counts;
  return { made, real, share: made / (made + real) };
}

for (const [mode, hz, fps] of [['auto', 60, 30], ['auto', 60, 40], ['auto', 120, 60], ['on', 60, 60]]) {
  const r = share(mode, hz, fps);
  console.log(`framegen schedule ${mode} ${hz} Hz, ${fps} fps stream: ${r.made} made, ${r.real} real, ${(100 * r.share).toFixed(1)}% of drawn frames made`);
}

// the benchmark's own page module lives beside it, outside the test server's mounts
const server = await startStaticServer({ mounts: { '/tools/': new URL('.', import.meta.url).pathname } });
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(server.url(BLANK));
  const rounds = short ? 3 : 9;
  const r = await page.evaluate(async ([url, rounds]) => (await import(url)).bench({ rounds }), [server.url('/tools/bench-framegen.page.mjs'), rounds]);
  console.log(`framegen GPU: ${r.renderer}`);
  console.log(`framegen 1920x1080 real picture (upload + copy): ${spread(r.real, 'ms')}`);
  console.log(`framegen 1920x1080 made picture (upload + motion + in-between): ${spread(r.made, 'ms')}`);
  console.log(`framegen 1920x1080 picture made ahead (motion reused): ${spread(r.ahead, 'ms')}`);
  console.log(`framegen 1920x1080 to 2560x1440 through EASU and RCAS: ${spread(r.upscaled, 'ms')}`);
} finally {
  await browser.close();
  await server.close();
}
