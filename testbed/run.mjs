// The local rig: the test rendezvous service (which also serves the page), and
// the test computer in headless Chromium, all on 127.0.0.1. It prints the
// computer's name and fingerprint with its pairing link to open in a browser, and
// the command that opens the same computer in the desktop program; it stops cleanly
// on Ctrl-C or SIGTERM.
//
//   node testbed/run.mjs [--port 8080] [--label NAME] [--view-only]
//
// The desktop program takes only https and norvo-remote links, so the service also
// speaks TLS, on a port of its own, with a certificate made for this run; the program
// trusts it only when its test setting names the certificate's file.
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startRendezvous } from './rendezvous-service.mjs';
import { pageRoot, REPO_ROOT } from './mounts.mjs';
import { startComputer } from './computer/computer.mjs';
import { makeLoopbackCertificate, TRUST_SETTING } from './loopback-cert.mjs';

export const DEFAULT_PORT = 8080;
const PROGRAM = path.join(REPO_ROOT, 'build', 'shell', 'norvo-os-remote-control');

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: process.env.PORT || String(DEFAULT_PORT) },
    label: { type: 'string' },
    'view-only': { type: 'boolean', default: false },
  },
});
const port = Number(values.port);
if (!/^\d+$/.test(values.port) || port > 65535) {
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

// A shell word: the text in single quotes unless it needs none.
const quoted = (text) => (/^[\w@%+=:,./-]+$/.test(text) ? text : `'${text.replaceAll("'", "'\\''")}'`);

let service = null;
let certificate = null;
let started = false;

function tellLink(link) {
  const code = new URL(link).hash;
  const program = path.relative(process.cwd(), PROGRAM) || PROGRAM;
  say(`pairing link (works once, for two minutes): ${link}`);
  say(`  in the desktop program: ${TRUST_SETTING}=${quoted(certificate.file)} ${quoted(program)} ${quoted(`norvo-remote://127.0.0.1:${service.securePort}/${code}`)}`);
}

function tell(e) {
  switch (e.t) {
    case 'code':
      tellLink(e.link);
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
  certificate = await makeLoopbackCertificate();
  stops.push(async () => certificate.remove());
  // the built page alone, never the repository
  service = await startRendezvous({ port, root: pageRoot(), tls: { key: certificate.key, cert: certificate.cert } }).catch((e) => {
    if (e?.code !== 'EADDRINUSE') throw e;
    const taken = e.port ?? port;
    throw new Error(
      `port ${taken} on 127.0.0.1 is in use by another program (or another run). ` +
        `Pick another port: bash tools/run.sh --port N, or PORT=N bash tools/run.sh.`,
    );
  });
  stops.push(() => service.close());
  say(`page and rendezvous service on ${service.origin} (over TLS on ${service.secureOrigin})`);
  const computer = await startComputer({
    rendezvous: service.origin,
    label: values.label,
    viewOnly: values['view-only'],
    // the first link is told below, once the computer's name and fingerprint are
    onEvent: (e) => (e.t === 'code' && !started ? undefined : tell(e)),
  });
  stops.push(() => computer.close());
  started = true;
  say(`the computer: "${computer.hostName}", fingerprint ${computer.fingerprint}`);
  tellLink(computer.link);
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
  if (values.label) say(`the computer's own name: ${service.nameOrigin(values.label)}`);
  say('Ctrl-C stops everything.');
} catch (e) {
  console.error(`run: ${e?.message ?? e}`);
  await stop(1);
}
