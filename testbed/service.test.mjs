// The test rendezvous service and the loopback servers against what a hostile
// computer, device or browser may do: long close reasons, silent sockets, and
// requests for files that are no page's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { WebSocket } from 'ws';
import { startRendezvous, connectComputer, closeReasonText } from './rendezvous-service.mjs';
import { startStaticServer } from './static-server.mjs';
import { REPO_ROOT, pageRoot } from './mounts.mjs';

const opened = (url) =>
  new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const closed = new Promise((r) => ws.on('close', (code, reason) => r({ code, reason: reason.toString() })));
    ws.once('open', () => resolve({ ws, closed }));
    ws.once('error', reject);
  });

test('a close reason is cut to 123 bytes, never inside a character', () => {
  const emoji = '\u{1F600}'.repeat(60);
  const cut = closeReasonText(emoji);
  assert.equal(cut, '\u{1F600}'.repeat(30));
  assert.equal(closeReasonText('a'.repeat(200)).length, 123);
  assert.equal(closeReasonText('é'.repeat(70)), 'é'.repeat(61));
  assert.equal(closeReasonText('host_closed'), 'host_closed');
});

test('the service', async (t) => {
  const service = await startRendezvous({ staticFiles: false, knockTimeoutMs: 300 });
  t.after(() => service.close());
  const ws = service.origin.replace('http:', 'ws:');
  const computer = await connectComputer(service.origin, 'room-1');
  t.after(() => computer.close());

  await t.test("a computer's close of 60 emoji reaches the device cut, and the service goes on", async () => {
    const device = await opened(`${ws}/v1/dev/room-1`);
    device.ws.send(JSON.stringify({ knock: 'AAAA' }));
    const knock = await computer.next('knock');
    computer.send({ t: 'close', peer: knock.peer, code: 4403, reason: '\u{1F600}'.repeat(60) });
    const end = await device.closed;
    assert.equal(end.code, 4403);
    assert.equal(end.reason, '\u{1F600}'.repeat(30));
    const again = await opened(`${ws}/v1/dev/room-1`);
    again.ws.close();
  });

  await t.test('a device that never knocks is closed with 4408', async () => {
    const silent = await opened(`${ws}/v1/dev/room-1`);
    const end = await silent.closed;
    assert.equal(end.code, 4408);
    for (let i = 0; i < 50 && service.devices() > 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(service.devices(), 0);
  });

  await t.test('a knock in time stops the timer', async () => {
    const device = await opened(`${ws}/v1/dev/room-1`);
    device.ws.send(JSON.stringify({ knock: 'AAAA' }));
    await computer.next('knock');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(device.ws.readyState, WebSocket.OPEN);
    device.ws.close();
  });
});

test('what the servers serve', async (t) => {
  const harness = await startStaticServer();
  // the run command's page needs the page build; without one, its own folder stands in
  const built = existsSync(pageRoot());
  const page = await startStaticServer({ root: built ? pageRoot() : path.join(REPO_ROOT, 'source', 'norvo-os-remote-control') });
  t.after(() => Promise.all([harness.close(), page.close()]));
  const status = async (server, p) => (await fetch(server.url(p))).status;

  const hostWasm = existsSync(path.join(REPO_ROOT, 'build', 'wasm', 'corvane_host.wasm'));
  const cases = [
    // [server, path, status]
    [harness, '/.git/config', 404],
    [harness, '/.git/HEAD', 404],
    [harness, '/package.json', 404],
    [harness, '/node_modules/ws/package.json', 404],
    [harness, '/build/native/CMakeCache.txt', 404],
    [harness, '/build/wasm/CMakeCache.txt', 404],
    [harness, '/tools/setup.sh', 404],
    [harness, '/source/norvo-os-remote-control/core/core.js', 200],
    [harness, '/testbed/blank.html', 200],
    [harness, '/testbed/computer/computer.html', 200],
    ...(hostWasm ? [[harness, '/build/wasm/corvane_host.wasm', 200]] : []),
    [page, '/.git/config', 404],
    [page, '/testbed/blank.html', 404],
    [page, '/source/norvo-os-remote-control/core/core.js', 404],
    [page, '/core/core.js', 200],
  ];
  for (const [server, p, want] of cases) {
    assert.equal(await status(server, p), want, `${server === page ? 'page' : 'harness'} ${p}`);
  }
});
