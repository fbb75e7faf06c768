// The test computer with its rendezvous service and one browser for it and the
// device pages, all closed after the owner (a node test, or anything with
// after(fn)) ends.
//
//   const { computer, device } = await computerRig(t);
//   const phone = await device(new URL('./my.page.mjs', import.meta.url));
//
// options: args (extra browser switches), service (the service's own options,
// such as the built page's folder as root), computer (the computer's own options);
// any other member also goes to the computer.
import { loadInPage, launchBrowser, PEER_ARGS } from '../browser.mjs';
import { startRendezvous } from '../rendezvous-service.mjs';
import { startComputer } from './computer.mjs';

export async function computerRig(owner, { args = [], service: serviceOptions = {}, computer: own = {}, ...rest } = {}) {
  const service = await startRendezvous(serviceOptions);
  const browser = await launchBrowser({ args: [...PEER_ARGS, ...args] }).catch(async (e) => {
    await service.close();
    throw e;
  });
  const rig = { service, browser, computer: null };
  owner.after(async () => {
    await rig.computer?.close();
    await browser.close().catch(() => {});
    await service.close();
  });
  rig.computer = await startComputer({ rendezvous: service.origin, server: service, browser, ...rest, ...own });
  rig.device = (modulePath) => loadInPage(owner, modulePath, { server: service, browser });
  return rig;
}
