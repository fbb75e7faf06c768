// Start-up of the built page in Chromium: the pairing code leaves the address
// bar first, the core's fetch and digest failures and a missing carrier show
// their cards, and a module refused by its digest still gets the start card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { buildDist, openDist, assertNoProblems, notBuilt } from '../../../testbed/dist-page.mjs';

const COULD_NOT_START = 'Norvo OS Remote Control could not start';
const MISMATCH = "The client's files do not match each other. Reload the page.";

// Serves a changed copy of one file of the built page: flips one byte in the middle.
const tampered = async (dist, rel) => {
  const bytes = Buffer.from(await readFile(path.join(dist.out, rel)));
  bytes[bytes.length >> 1] ^= 0x01;
  return (req, res) => {
    if (new URL(req.url, 'http://x').pathname !== `/${rel}`) return false;
    res.writeHead(200, { 'content-type': rel.endsWith('.wasm') ? 'application/wasm' : 'text/javascript' }).end(bytes);
    return true;
  };
};
const missingFile = (rel) => (req, res) => {
  if (new URL(req.url, 'http://x').pathname !== `/${rel}`) return false;
  res.writeHead(404).end();
  return true;
};

const cardText = (page) => page.locator('#app [role=alert]').innerText({ timeout: 10_000 });
// entries: how many history entries the page added after it began (none: the entry is replaced)
const address = (page) => page.evaluate(() => ({ href: location.href, hash: location.hash, entries: history.length - window.entriesAtStart }));

test('start-up of the built page', async (t) => {
  const dist = await buildDist(t);
  const allowed = notBuilt(dist);

  await t.test('a fragment of 9 characters leaves the address bar and the history entry, even when the core then fails', async (st) => {
    const opened = await openDist(st, dist, '/index.html#12345678', { handle: missingFile('core/corvane.wasm') });
    const text = await cardText(opened.page);
    assert.match(text, new RegExp(COULD_NOT_START));
    assert.match(text, /The client's core could not be loaded \(404\)\./);
    const a = await address(opened.page);
    assert.equal(a.hash, '');
    assert.ok(a.href.endsWith('/index.html'), a.href);
    assert.equal(a.entries, 0);
    assertNoProblems(opened, [...allowed, '/core/corvane.wasm']);
  });

  await t.test('a fragment of 8 characters stays', async (st) => {
    const opened = await openDist(st, dist, '/index.html?x=1#1234567');
    await opened.page.waitForFunction(() => document.documentElement.dataset.carrier !== undefined);
    const a = await address(opened.page);
    assert.equal(a.hash, '#1234567');
    assert.ok(a.href.includes('?x=1'));
    assertNoProblems(opened, allowed);
  });

  await t.test('a core with one byte changed is refused by its digest', async (st) => {
    const opened = await openDist(st, dist, '/', { handle: await tampered(dist, 'core/corvane.wasm') });
    const text = await cardText(opened.page);
    assert.match(text, new RegExp(COULD_NOT_START));
    assert.ok(text.includes(MISMATCH), text);
    assertNoProblems(opened, allowed);
  });

  await t.test('a page module refused by its digest still shows the start card', async (st) => {
    const opened = await openDist(st, dist, '/', { handle: await tampered(dist, 'store.js') });
    const text = await cardText(opened.page);
    assert.match(text, new RegExp(COULD_NOT_START));
    assert.ok(text.includes(MISMATCH), text);
    // the refusal itself is a console error of the browser's own
    opened.problems.splice(0, opened.problems.length, ...opened.problems.filter((p) => !/integrity|digest/i.test(p)));
    assertNoProblems(opened, allowed);
  });

  await t.test('a browser without a peer connection shows only the cannot-connect card, and still drops the code', async (st) => {
    const opened = await openDist(st, dist, '/#123456789abc', {
      init: () => {
        delete window.RTCPeerConnection;
        delete window.webkitRTCPeerConnection;
      },
    });
    const text = await cardText(opened.page);
    assert.match(text, /This browser cannot connect/);
    assert.match(text, /needs WebRTC\. Use a recent Chrome, Edge, Firefox or Safari, or the app\./);
    assert.equal(await opened.page.evaluate(() => document.documentElement.dataset.carrier), '');
    assert.equal((await address(opened.page)).hash, '');
    assertNoProblems(opened, allowed);
  });

  await t.test('with a carrier the root says which', async (st) => {
    const opened = await openDist(st, dist, '/');
    await opened.page.waitForFunction(() => document.documentElement.dataset.carrier === 'browser');
    assertNoProblems(opened, allowed);
  });

  await t.test('a file or link dropped on the page does not take it away; text dropped into a field still lands', async (st) => {
    const opened = await openDist(st, dist, '/');
    const { page } = opened;
    await page.getByLabel('Device name').waitFor();
    const kept = await page.evaluate(() => {
      const drag = (type, target, data) => {
        const dataTransfer = new DataTransfer();
        if (data.file) dataTransfer.items.add(new File(['x'], 'a.txt'));
        if (data.text) dataTransfer.setData('text/uri-list', data.text);
        return !target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer }));
      };
      const field = document.querySelector('input');
      const brand = document.querySelector('.brand');
      return {
        fileOnPage: [drag('dragover', brand, { file: true }), drag('drop', brand, { file: true })],
        linkOnPage: [drag('dragover', document.body, { text: 'https://x.example/' }), drag('drop', document.body, { text: 'https://x.example/' })],
        fileOnField: drag('drop', field, { file: true }),
        linkOnField: drag('drop', field, { text: 'https://x.example/' }),
      };
    });
    assert.deepEqual(kept, { fileOnPage: [true, true], linkOnPage: [true, true], fileOnField: true, linkOnField: false });
    assertNoProblems(opened, allowed);
  });
});
