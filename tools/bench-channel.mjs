// The bare file channel between two pages of one Chromium on loopback, printed
// and never asserted: the rate of the first file of a fresh connection and of
// the later ones, for the page's own sender (the high water, the drain mark,
// the drain wait of 250 ms) and for choices beside it: other drain marks,
// turns of the event loop between records, and, for comparison only, senders
// that keep less queued or pace themselves (those wait below the high water).
//   node tools/bench-channel.mjs            BENCH_SHORT=1: two choices, one connection
import { launchBrowser, BLANK, PEER_ARGS } from '../testbed/browser.mjs';
import { startStaticServer } from '../testbed/static-server.mjs';
import { short, spread, median } from './spread.mjs';

const CONNECTIONS = Number(process.env.CHANNEL_BENCH_CONNECTIONS ?? (short ? 1 : 4));
const FILES = short ? 2 : 3;
const SIZE = (short ? 8 : 20) * 1e6;
const KiB = 1024;
const CHOICES = [
  ['the page: high water 4 MiB, drain mark 256 KiB', {}],
  ['drain mark 64 KiB', { low: 64 * KiB }],
  ['drain mark 1 MiB', { low: 1024 * KiB }],
  ['drain mark 3.5 MiB', { low: 3584 * KiB }],
  ['a turn of the event loop after every record', { every: 1 }],
  ['a turn of the event loop after every 16 records', { every: 16 }],
  ['(waits below the high water) at most 256 KiB queued', { high: 256 * KiB, low: 64 * KiB }],
  ['(waits below the high water) at most 64 KiB queued', { high: 64 * KiB, low: 16 * KiB }],
  ['(waits below the high water) paced at 20 MB/s', { pace: 20 }],
];

const server = await startStaticServer({ mounts: { '/tools/': new URL('.', import.meta.url).pathname } });
const browser = await launchBrowser({ args: [...PEER_ARGS] });
const url = server.url('/tools/bench-channel.page.mjs');

async function end() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(server.url(BLANK));
  const call = (name, arg) => page.evaluate(async ([u, n, a]) => (await import(u))[n](a), [url, name, arg]);
  await call('make');
  return { context, call };
}

try {
  console.log(`file channel, two pages on loopback: ${SIZE / 1e6} MB files, ${CONNECTIONS} fresh connection(s) per choice, ${FILES} files each`);
  for (const [label, choice] of short ? CHOICES.slice(0, 2) : CHOICES) {
    const first = [];
    const later = [];
    for (let c = 0; c < CONNECTIONS; c++) {
      const a = await end();
      const b = await end();
      await a.call('accept', await b.call('answer', await a.call('offer')));
      const [ca, cb] = [await a.call('candidates'), await b.call('candidates')];
      await Promise.all([b.call('add', ca), a.call('add', cb)]);
      for (let i = 0; i < FILES; i++) {
        await b.call('expect', { size: SIZE });
        const began = performance.now();
        await a.call('send', { size: SIZE, ...choice });
        await b.call('waitAll');
        const rate = SIZE / 1e6 / ((performance.now() - began) / 1000);
        (i === 0 ? first : later).push(rate);
      }
      await a.context.close();
      await b.context.close();
    }
    console.log(`  ${label}`);
    console.log(`    first ${spread(first, 'MB/s')}  later ${spread(later, 'MB/s')}  first/later ${(median(first) / median(later)).toFixed(2)}`);
  }
} finally {
  await browser.close();
  await server.close();
}
