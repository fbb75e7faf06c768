// A test's own rendezvous service, browser and test computer, closed after the
// test (t is anything with after(fn)). Answers { service, browser, computer }.
import { launchBrowser, PEER_ARGS } from '../browser.mjs';
import { startRendezvous } from '../rendezvous-service.mjs';
import { startComputer } from './computer.mjs';

export async function computerRig(t, { args = [], computer: options = {} } = {}) {
  const service = await startRendezvous();
  const browser = await launchBrowser({ args: [...PEER_ARGS, ...args] }).catch(async (e) => {
    await service.close();
    throw e;
  });
  const rig = { service, browser, computer: null };
  t.after(async () => {
    await rig.computer?.close();
    await browser.close().catch(() => {});
    await service.close();
  });
  rig.computer = await startComputer({ rendezvous: service.origin, server: service, browser, ...options });
  return rig;
}
