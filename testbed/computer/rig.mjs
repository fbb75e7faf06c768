// The test computer with its rendezvous service and one browser for it and the
// device pages, all closed after the owner (a node test, or anything with
// after(fn)) ends.
//
//   const { computer, device } = await computerRig(t);
//   const phone = await device(new URL('./my.page.mjs', import.meta.url));
import { loadInPage, launchBrowser, PEER_ARGS } from '../browser.mjs';
import { startRendezvous } from '../rendezvous-service.mjs';
import { startComputer } from './computer.mjs';

export async function computerRig(owner, options = {}) {
  const service = await startRendezvous();
  const browser = await launchBrowser({ args: PEER_ARGS });
  let computer = null;
  owner.after(async () => {
    await computer?.close();
    await browser.close().catch(() => {});
    await service.close();
  });
  computer = await startComputer({ rendezvous: service.origin, server: service, browser, ...options });
  const device = (modulePath) => loadInPage(owner, modulePath, { server: service, browser });
  return { service, browser, computer, device };
}
