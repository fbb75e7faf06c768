// In Chromium: the rendezvous client through the test service over the page's
// own WebSocket, and two browser peers connected page to page.
import { test } from 'node:test';
import { runInPage } from '../../../testbed/browser.mjs';
import { startRendezvous, connectComputer } from '../../../testbed/rendezvous-service.mjs';
import { sealed, openSealed } from './fakes.mjs';

// Admits every knock (with ICE servers on the fallback kind, with its sealed
// ice message on a name) and echoes each sealed message back.
async function echoComputer(service, room, name) {
  const link = await connectComputer(service.origin, room, { name });
  link.ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.t === 'knock') {
      link.send({ t: 'waiting', peer: m.peer, word: 'starting' });
      link.send({ t: 'approve', peer: m.peer, iceServers: [{ urls: 'stun:127.0.0.1:3478' }] });
      if (m.kind === 'join') link.send({ t: 'sealed', peer: m.peer, sealed: sealed({ ice: [] }) });
    } else if (m.t === 'sealed') {
      link.send({ t: 'sealed', peer: m.peer, sealed: sealed({ t: 'echo', of: openSealed(m.sealed) }) });
    }
  });
  return link;
}

test('rendezvous and carriers in the browser', async (t) => {
  const service = await startRendezvous();
  const dead = await startRendezvous({ staticFiles: false });
  await dead.close();
  const computers = [await echoComputer(service, 'page-room'), await echoComputer(service, 'named-room', 'alpha')];
  t.after(async () => {
    for (const c of computers) c.ws.terminate();
    await service.close();
  });
  await runInPage(t, new URL('./carriers.page.mjs', import.meta.url), {
    server: service,
    args: { room: 'page-room', nameOrigin: service.nameOrigin('alpha'), deadOrigin: dead.origin },
  });
});
