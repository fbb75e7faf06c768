// What the loopback servers may serve, in one place. Never the repository
// whole: its .git, build/ and node_modules are no page's business.
//
// - TEST_MOUNTS, the harness's and the test computer's server: the sources
//   (page modules, the core modules, test pages), the testbed (its pages and
//   the computer's scripts) and the computer's built core module, each at the
//   path it has in the repository, so a module's URL is its repository path.
// - pageRoot(), the run command's page: the built page (dist/) alone.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const PAGE_SOURCE = path.join(REPO_ROOT, 'source', 'norvo-os-remote-control');
export const PAGE_DIST = path.join(PAGE_SOURCE, 'dist');

/** { url prefix: directory, or { dir, only: a pattern every served file name must match } }. */
export const TEST_MOUNTS = Object.freeze({
  '/source/': path.join(REPO_ROOT, 'source'),
  '/testbed/': path.join(REPO_ROOT, 'testbed'),
  '/build/wasm/': Object.freeze({ dir: path.join(REPO_ROOT, 'build', 'wasm'), only: /\.wasm$/ }),
});

/** [Pure] What the run command serves at "/": the built page. */
export function pageRoot() {
  return PAGE_DIST;
}
