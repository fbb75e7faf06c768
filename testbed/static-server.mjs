// A small static file server for tests: loopback only, a random port, GET and
// HEAD, correct types (WebAssembly compiles streaming only as application/wasm),
// and nothing outside its mounts, neither by ".." nor by a symlink leading out.
// Without a root of its own it serves the test mounts (mounts.mjs), never the
// repository whole.
import http from 'node:http';
import https from 'node:https';
import { createReadStream } from 'node:fs';
import { realpath, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { REPO_ROOT, TEST_MOUNTS } from './mounts.mjs';

export { REPO_ROOT };

export const MIME_TYPES = Object.freeze({
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.webmanifest': 'application/manifest+json; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.ttf': 'font/ttf',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.wasm': 'application/wasm',
  '.sha384': 'text/plain; charset=utf-8',
});

export const mimeType = (file) => MIME_TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';

const within = (root, p) => p === root || p.startsWith(root + path.sep);

// Maps a request path onto a file under one of the mounts, or null. Mounts are
// [urlPrefix, directory, only?] entries, longest prefix first; the prefix ends
// in "/"; only, when given, is a pattern the file's name must match.
export async function resolveRequest(mounts, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0') || decoded.includes('\\')) return null;
  for (const [prefix, dir, only] of mounts) {
    if (!decoded.startsWith(prefix)) continue;
    const rest = decoded.slice(prefix.length);
    const candidate = path.resolve(dir, '.' + path.posix.sep + rest);
    if (!within(dir, candidate)) return null;
    let real;
    try {
      real = await realpath(candidate);
    } catch {
      return null;
    }
    if (!within(dir, real)) return null;
    let info = await stat(real);
    if (info.isDirectory()) {
      real = path.join(real, 'index.html');
      try {
        info = await stat(real);
      } catch {
        return null;
      }
    }
    if (only && !only.test(path.basename(real))) return null;
    return info.isFile() ? { file: real, size: info.size } : null;
  }
  return null;
}

/**
 * Starts a server on 127.0.0.1 at a random port.
 * options.root: the directory served at "/"; without it, the test mounts alone.
 * options.mounts: extra { "/prefix/": directory or { dir, only } } entries, each
 * confined to its own directory.
 * options.headers: extra response headers for every file.
 * options.handle(req, res): called first; return true when it answered the request itself.
 * options.upgrade(req, socket, head): takes protocol upgrades (WebSocket); without it they are refused.
 * options.port: the port to listen on (0, any free one, by default).
 * options.tls: { key, cert, port }: the same files and upgrades over TLS too, on a port of
 * their own (any free one by default).
 * Returns { origin, port, url(path), secureOrigin, securePort (with tls), close() }.
 */
export async function startStaticServer(options = {}) {
  const mounts = [];
  const defaults = options.root == null;
  const given = defaults ? TEST_MOUNTS : { '/': options.root };
  for (const [prefix, where] of [...Object.entries(given), ...Object.entries(options.mounts ?? {})]) {
    const p = prefix.endsWith('/') ? prefix : prefix + '/';
    const { dir, only = null } = typeof where === 'string' ? { dir: where } : where;
    let real;
    try {
      real = await realpath(dir);
    } catch (e) {
      // of the test mounts, a folder not built yet serves nothing; a folder asked for must be there
      if (defaults && Object.hasOwn(TEST_MOUNTS, prefix)) continue;
      throw e;
    }
    mounts.push([p.startsWith('/') ? p : '/' + p, real, only]);
  }
  mounts.sort((a, b) => b[0].length - a[0].length);
  const extra = options.headers ?? {};

  const serve = async (req, res) => {
    try {
      if (options.handle && (await options.handle(req, res))) return;
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        res.writeHead(405, { allow: 'GET, HEAD' }).end();
        return;
      }
      const urlPath = new URL(req.url, 'http://127.0.0.1').pathname;
      const found = await resolveRequest(mounts, urlPath);
      if (!found) {
        res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end('not found');
        return;
      }
      res.writeHead(200, {
        'content-type': mimeType(found.file),
        'content-length': found.size,
        'cache-control': 'no-store',
        ...extra,
      });
      if (req.method === 'HEAD') {
        res.end();
        return;
      }
      createReadStream(found.file).on('error', () => res.destroy()).pipe(res);
    } catch {
      if (!res.headersSent) res.writeHead(500).end();
      else res.destroy();
    }
  };
  const sockets = new Set();
  const servers = [];
  const close = async () => {
    for (const s of sockets) s.destroy();
    await Promise.all(servers.map((server) => new Promise((resolve) => server.close(() => resolve()))));
  };
  // Answers the port it listens on; a port taken fails with the listen error (code EADDRINUSE).
  const listen = async (server, port) => {
    server.on('upgrade', (req, socket, head) => {
      if (options.upgrade) options.upgrade(req, socket, head);
      else socket.destroy();
    });
    server.on('connection', (s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', resolve);
    });
    servers.push(server);
    return server.address().port;
  };
  let port;
  let securePort;
  try {
    port = await listen(http.createServer(serve), options.port ?? 0);
    if (options.tls) {
      const { key, cert } = options.tls;
      securePort = await listen(https.createServer({ key, cert }, serve), options.tls.port ?? 0);
    }
  } catch (e) {
    await close();
    throw e;
  }
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    port,
    url: (p = '/') => origin + (p.startsWith('/') ? p : '/' + p),
    ...(options.tls ? { secureOrigin: `https://127.0.0.1:${securePort}`, securePort } : {}),
    close,
  };
}

// The URL path under the repository root of a file path or file: URL.
export function repoPath(file, root = REPO_ROOT) {
  const abs = file instanceof URL || String(file).startsWith('file:') ? fileURLToPath(file) : path.resolve(root, String(file));
  const rel = path.relative(root, abs);
  if (rel.startsWith('..') || path.isAbsolute(rel)) throw new Error(`outside the served root: ${abs}`);
  return '/' + rel.split(path.sep).join('/');
}
