// The local rig: the test rendezvous service (which also serves the page), and
// the test computer in headless Chromium, all on 127.0.0.1. It prints the
// pairing link to open in a browser and stops cleanly on Ctrl-C or SIGTERM.
//
//   node testbed/run.mjs [--port 8080] [--label NAME] [--view-only]
import { parseArgs } from 'node:util';
import { startRendezvous } from './rendezvous-service.mjs';
import { pageRoot } from './mounts.mjs';
import { startComputer } from './computer/computer.mjs';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: process.env.PORT ?? '8080' },
    label: { type: 'string' },
    'view-only': { type: 'boolean', default: false },
  },
});
const port = Number(values.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`run: --port must be a port number, not ${values.port}`);
  process.exit(2);
}

const say = (line) => process.stdout.write(`${line}\n`);
const stops = [];
let stopping = null;

function stop(code = 0) {
  stopping ??= (async () => {
    for (const s of stops.reverse()) await s().catch(() => {});
    process.exit(code);
  })();
  return stopping;
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => stop(0));

function tell(e) {
  switch (e.t) {
    case 'code':
      say(`pairing link: ${e.link}`);
      break;
    case 'paired':
      say(`paired with "${e.words.name}" (${e.words.platform}, ${e.scope})`);
      break;
    case 'session':
      say(`session with device ${e.device}`);
      break;
    case 'refused':
      say(`refused a knock: ${e.reason}`);
      break;
    case 'video.started':
      say(`streaming ${e.codec} ${e.width}x${e.height} at ${e.fps} fps`);
      break;
    case 'ended':
      say(`session ended (${e.how}${e.reason ? `: ${e.reason}` : ''})`);
      break;
    case 'fault':
      say(`fault in ${e.where}: ${e.message}`);
      break;
    default:
      break;
  }
}

try {
  // the built page alone, never the repository
  const service = await startRendezvous({ port, root: pageRoot() });
  stops.push(() => service.close());
  say(`page and rendezvous service on ${service.origin}`);
  const computer = await startComputer({
    rendezvous: service.origin,
    label: values.label,
    viewOnly: values['view-only'],
    onEvent: tell,
  });
  stops.push(() => computer.close());
  // the computer is gone with its browser: stop the rest too
  // (a Ctrl-C reaches the browser too, and its signal may come first)
  computer.browser.on('disconnected', () =>
    setTimeout(() => {
      if (stopping) return;
      console.error("run: the test computer's browser ended");
      stop(1);
    }, 300),
  );
  computer.page.on('crash', () => {
    console.error("run: the test computer's page crashed");
    stop(1);
  });
  say(values.label ? `the computer's own name: ${service.nameOrigin(values.label)}` : 'Ctrl-C stops everything.');
} catch (e) {
  console.error(`run: ${e?.message ?? e}`);
  await stop(1);
}
