// Product benchmark, printed and never asserted: on loopback, against the built
// page and the test computer, the time from a pairing link opened to the first
// picture drawn (cold: a fresh browser profile; warm: the page's files cached and
// the device named), and from a press of Connect to the first picture. The
// harness names the device and confirms the computer at once, so those waits
// hold no human time.
import { productRig, openDevice } from '../source/norvo-os-remote-control/test/product-rig.mjs';
import { short, spread } from './spread.mjs';

const RUNS = Number(process.env.PRODUCT_BENCH_RUNS ?? (short ? 3 : 7));
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const span = (xs) => spread(xs, 'ms', 0);

// Resolves when the first picture is drawn: the status line emptied by the sink.
const firstPicture = (page) =>
  page.waitForFunction(
    () => {
      const status = document.querySelector('.session .status');
      return status && status.textContent === '' && !status.classList.contains('ended') && document.querySelector('canvas.picture')?.pictureWidth > 0;
    },
    null,
    { timeout: 30_000, polling: 'raf' },
  );

async function pairFrom(page, link, { name = null } = {}) {
  // from another document: a link differing only in its fragment would not load the page again
  await page.goto('about:blank');
  const began = Date.now();
  await page.goto(link);
  if (name) {
    await page.getByLabel('Device name').fill(name);
    await page.getByRole('button', { name: 'Continue' }).click();
  }
  await page.getByRole('dialog').getByRole('button', { name: 'Pair' }).click();
  await firstPicture(page);
  return Date.now() - began;
}

try {
  const rig = await productRig(t);
  const { computer } = rig;
  const cold = [];
  const warm = [];
  const connect = [];
  for (let i = 0; i < RUNS; i++) {
    // a fresh profile: nothing cached, the device not named yet
    const opened = await openDevice(t, rig, '/testbed/blank.html');
    cold.push(await pairFrom(opened.page, computer.link, { name: 'Bench device' }));
    await opened.context.close();
  }
  const opened = await openDevice(t, rig, '/testbed/blank.html');
  const { page } = opened;
  await pairFrom(page, computer.link, { name: 'Bench device' });
  for (let i = 0; i < RUNS; i++) warm.push(await pairFrom(page, await computer.newCode()));
  for (let i = 0; i < RUNS; i++) {
    await page.getByRole('toolbar', { name: 'Session' }).getByRole('button', { name: 'Computers', exact: true }).click();
    const button = page.getByRole('button', { name: 'Connect', exact: true }).first();
    await button.waitFor();
    const began = Date.now();
    await button.click();
    await firstPicture(page);
    connect.push(Date.now() - began);
  }
  console.log('product: loopback, the test computer; goal: first picture within 1500 ms of Connect');
  console.log(`product link opened -> first picture, cold (fresh profile, naming included)  ${span(cold)}`);
  console.log(`product link opened -> first picture, warm (files cached, device named)     ${span(warm)}`);
  console.log(`product Connect -> first picture (a stored computer)                        ${span(connect)}`);
} finally {
  for (const fn of cleanups.reverse()) await Promise.resolve().then(fn).catch(() => {});
}
