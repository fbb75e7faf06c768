// Whole-page browser tests run the built page: buildDist() builds it into a
// temporary folder of the test's own (so a test may change a file there), and
// openDist() opens it in a fresh context, collecting every console error, page
// error, refused policy and failed response as problems. A test ends with
// assertNoProblems(), which allows only the failures it expected.
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { buildPage } from '../tools/page-build.mjs';
import { useBrowser, useServer } from './browser.mjs';

/** [Command] Builds the page into a temporary folder, removed after the test. Answers { out, missing }. */
export async function buildDist(t) {
  const out = await mkdtemp(path.join(os.tmpdir(), 'norvo-dist-'));
  t.after(() => rm(out, { recursive: true, force: true }));
  const { missing } = await buildPage({ out });
  return { out, missing };
}

// Reports policy refusals to the test through the console, where it listens.
// It also notes the history's length before the page's scripts run.
const WATCH_POLICY = () => {
  window.entriesAtStart = history.length;
  addEventListener('securitypolicyviolation', (e) => {
    console.error(`policy refused ${e.violatedDirective}: ${e.blockedURI}`);
  });
};

/**
 * [Command] Opens urlPath of the built page in a fresh context. options: server
 * (else one of the test's own over out), browser, contextOptions, init (a
 * function run in the page before its scripts), handle (the server's own
 * request hook). Answers { page, context, server, problems, failed }.
 */
export async function openDist(t, dist, urlPath = '/', options = {}) {
  const server = options.server ?? (await useServer(t, { root: dist.out, handle: options.handle }));
  const browser = options.browser ?? (await useBrowser(t, options.launch));
  const context = await browser.newContext(options.contextOptions);
  t.after(() => context.close().catch(() => {}));
  await context.addInitScript(WATCH_POLICY);
  if (options.init) await context.addInitScript(options.init, options.initArg);
  const page = await context.newPage();
  const problems = [];
  const failed = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e?.stack ?? e}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) failed.push(new URL(r.url()).pathname);
  });
  await page.goto(server.url(urlPath));
  return { page, context, server, problems, failed };
}

/**
 * [Query] Throws unless the page had no problems beyond the failed loads of the
 * paths allowed (each such load also prints one console error).
 */
export function assertNoProblems(opened, allowed = []) {
  const unexpected = opened.failed.filter((p) => !allowed.some((a) => (a instanceof RegExp ? a.test(p) : a === p)));
  const loadErrors = opened.failed.length;
  const rest = opened.problems.filter((p) => !p.startsWith('console error: Failed to load resource'));
  const extraLoadErrors = opened.problems.length - rest.length - loadErrors;
  const all = [...unexpected.map((p) => `failed load: ${p}`), ...rest];
  if (extraLoadErrors > 0) all.push(`${extraLoadErrors} load errors without a failed response`);
  if (all.length > 0) throw new Error(`the page had problems:\n${all.join('\n')}`);
}

/** [Pure] The page paths of files the build could not make yet (allowed to fail until they exist). */
export const notBuilt = (dist) => dist.missing.map((m) => `/${m}`);
