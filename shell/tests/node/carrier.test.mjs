// The native carrier inside the real program against the test computer's Chromium peer: the page's
// own session modules pair and run a session over webrtcbin, with all five channels, records both
// ways, the native side's events and the buffered counts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { shellRig, shellBuilt, SHELL_BINARY, until, screenshot, pixel } from './shell-driver.mjs';

const skip = shellBuilt() ? false : `the program is not built (${SHELL_BINARY})`;

// Runs in the page: the device, made of the page's own modules, with the peer's handlers logged.
const DEVICE = `
  const { loadCore } = await import('./core/core.js');
  const { createNativePeer } = await import('./carrier-native.js');
  const { dial } = await import('./session.js');
  window.__dial = dial;
  const d = (window.__dev = { log: [], received: {}, events: [], drains: [], conn: null, peer: null });
  d.core = await loadCore(new URL('core/corvane.wasm', location.href));
  d.createPeer = async (options) => {
    const peer = await createNativePeer(options);
    d.peer = peer;
    for (const h of ['onCandidate', 'onOpen', 'onState', 'onDrain', 'onMessage']) {
      let fn = peer[h];
      Object.defineProperty(peer, h, {
        configurable: true,
        get: () => fn,
        set: (f) => {
          fn = (...a) => {
            if (h === 'onMessage') d.received[a[0]] = (d.received[a[0]] ?? 0) + 1;
            else if (h === 'onCandidate') d.log.push([h, a[0] === null ? null : typeof a[0].candidate]);
            else d.log.push([h, a[0] ?? null]);
            if (h === 'onDrain') d.drains.push(a[0]);
            return f(...a);
          };
        },
      });
    }
    return peer;
  };
  return true;`;

const PAIR = (link) => `
  const d = window.__dev;
  try {
    d.conn = await window.__dial({
      core: d.core,
      createPeer: d.createPeer,
      link: ${JSON.stringify(link)},
      device: { name: 'Shell test device', platform: 'app-linux', appVersion: '0.1.0' },
      origin: new URL(${JSON.stringify(link)}).origin,
      confirm: async () => true,
      onEvent: (e) => {
        if (e.t === 'state') d.events.push('state:' + e.state);
        d.route?.(e);
      },
    });
  } catch (e) {
    return { failed: e.code ?? String(e) };
  }
  return { open: d.conn.open, welcome: d.conn.welcome.hostName };`;

test('the native carrier against the test computer', { skip, timeout: 180_000 }, async (t) => {
  const { computer, app, display } = await shellRig(
    t,
    { onEvent: (e) => process.env.NORVO_SHOW_FAULTS && e.t === 'fault' && console.log('FAULT', JSON.stringify(e)) },
    () => ({}),
  );
  await app.next((e) => e.t === 'load');
  assert.equal(await app.eval(DEVICE), true);

  await t.test('a pairing over the native carrier opens all five channels', async () => {
    const since = computer.mark();
    const r = await app.eval(PAIR(computer.link));
    assert.deepEqual(r, { open: true, welcome: 'Test computer' });
    await computer.next('paired', { since });
    const log = await app.eval('return window.__dev.log');
    assert.equal(log.filter(([h]) => h === 'onOpen').length, 1, JSON.stringify(log));
    assert.ok(log.some(([h, v]) => h === 'onCandidate' && v === 'string'), 'local candidates went out');
    // The end of gathering comes as a null candidate, after the candidates themselves.
    const ends = await until(async () => {
      const l = await app.eval('return window.__dev.log');
      const at = l.findIndex(([h, v]) => h === 'onCandidate' && v === null);
      return at >= 0 ? { at, last: l.findLastIndex(([h, v]) => h === 'onCandidate' && v === 'string') } : null;
    });
    assert.ok(ends.at > ends.last, JSON.stringify(ends));
    assert.ok(log.some(([h, v]) => h === 'onState' && v === 'connected'), JSON.stringify(log));
    assert.deepEqual(await app.eval('return window.__dev.events'), ['state:approved', 'state:connecting', 'state:handshake']);
    assert.equal(await app.eval('return window.__dev.peer.path()'), 'direct');
  });

  await t.test('records both ways on every channel', async () => {
    const mark = computer.mark();
    await app.eval(`
      const { conn, core } = window.__dev;
      conn.control({ t: 'view', codecs: ['jpeg'], kbps: 1500, fps: 30, maxWidth: 320, maxHeight: 180, limits: { fps: 'auto', size: 'auto' }, prefer: 'auto', cursor: true, fec: true });
      conn.control({ t: 'listen' });
      conn.input(core.input().text('typed through the shell').finish());
      conn.move(1000, 2000);
      const bytes = new TextEncoder().encode('a file through the shell');
      conn.control({ t: 'files.begin', id: 3, files: [{ file: 9, name: 'note.txt', size: bytes.length }], target: 'downloads', x: 0, y: 0 });
      conn.fileChunk(core.fileChunk(9, 0, bytes));
      return null;`);
    await computer.next('input', { since: mark });
    await computer.next('move', { since: mark });
    const done = await computer.next('files.done', { since: mark });
    assert.deepEqual(done.files.map((f) => [f.name, f.size]), [['note.txt', 'a file through the shell'.length]]);
    const state = await computer.state();
    assert.ok(state.typed.includes('typed through the shell'), state.typed);
    // The computer's records: control (0), sound (2) and picture (3).
    const received = await until(async () => {
      const r = await app.eval('return window.__dev.received');
      return r[0] >= 1 && r[2] >= 5 && r[3] >= 10 ? r : null;
    });
    assert.ok(received[3] >= 10, JSON.stringify(received));
  });

  await t.test('buffered counts: the file channel rises and drains; a move leaves once the native side took it', async () => {
    const r = await app.eval(`
      const { conn, core, peer } = window.__dev;
      const chunk = new Uint8Array(16000).fill(7);
      const files = [{ file: 11, name: 'big.bin', size: chunk.length * 48 }];
      conn.control({ t: 'files.begin', id: 4, files, target: 'downloads', x: 0, y: 0 });
      for (let i = 0; i < 48; i++) conn.fileChunk(core.fileChunk(11, i * chunk.length, chunk));
      const raised = peer.buffered(4);
      conn.move(10, 20);
      const moveRaised = peer.buffered(2);
      const drains = window.__dev.drains.length;
      const start = performance.now();
      while (performance.now() - start < 20000 && (peer.buffered(4) > 0 || peer.buffered(2) > 0)) await new Promise((r) => setTimeout(r, 20));
      return { raised, moveRaised, after: peer.buffered(4), moveAfter: peer.buffered(2), drained: window.__dev.drains.slice(drains) };`);
    assert.ok(r.raised >= 48 * 16000, JSON.stringify(r));
    assert.ok(r.moveRaised > 0, JSON.stringify(r));
    assert.equal(r.after, 0);
    assert.equal(r.moveAfter, 0);
    assert.ok(r.drained.includes(4), JSON.stringify(r));
    assert.ok(!r.drained.includes(2), 'mv keeps its own count');
    const done = await computer.next((e) => e.t === 'files.done' && e.files.some((f) => f.name === 'big.bin'));
    assert.deepEqual(done.files.map((f) => f.size), [16000 * 48]);
  });

  await t.test('order holds across channels: each file chunk comes after its files.begin', async () => {
    const since = computer.mark();
    await app.eval(`
      const { conn, core } = window.__dev;
      for (let n = 0; n < 20; n++) {
        const bytes = new TextEncoder().encode('transfer ' + n);
        conn.control({ t: 'files.begin', id: 100 + n, files: [{ file: 200 + n, name: 'n' + n + '.txt', size: bytes.length }], target: 'downloads', x: 0, y: 0 });
        conn.fileChunk(core.fileChunk(200 + n, 0, bytes));
        conn.input(core.input().text(String(n % 10)).finish());
      }
      return null;`);
    await until(() => computer.events.slice(since).filter((e) => e.t === 'files.done').length >= 20, { timeout: 20000 });
    assert.deepEqual(computer.events.slice(since).filter((e) => e.t === 'fault'), []);
  });

  await t.test("the computer's picture is drawn in the window by the page's video sink", async () => {
    const frames = await app.eval(`
      const d = window.__dev;
      const video = await import('./video.js');
      const canvas = document.createElement('canvas');
      canvas.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;z-index:10';
      document.body.append(canvas);
      const sink = new video.VideoSink({ canvas, core: d.core, needKeyframe: () => d.conn.control({ t: 'keyframe' }), scope: window });
      d.route = (e) => {
        if (e.t === 'control' && e.message.t === 'video.started') sink.start(video.streamOf(e.message, null));
        if (e.t === 'video') sink.push(e.au);
      };
      sink.fit(innerWidth, innerHeight);
      d.conn.control({ t: 'view', codecs: ['jpeg'], kbps: 4000, fps: 30, maxWidth: 1180, maxHeight: 760, limits: { fps: 'auto', size: 'auto' }, prefer: 'auto', cursor: true, fec: true });
      const start = performance.now();
      while (performance.now() - start < 20000 && sink.frames < 10) await new Promise((r) => setTimeout(r, 50));
      d.sink = sink;
      return sink.frames;`);
    assert.ok(frames >= 10, `frames drawn: ${frames}`);
    const shot = join(tmpdir(), `norvo-session-${process.pid}.png`);
    assert.ok(await screenshot(display.display, shot));
    // The synthetic desktop covers the window: its middle is no longer the bare background.
    assert.notEqual(await pixel(shot, 590, 380), '#0B1A1F');
    if (process.env.NORVO_KEEP_SHOTS) console.log(`screenshot: ${shot}`);
  });

  await t.test('the session ends; the carrier closes', async () => {
    await app.eval('window.__dev.conn.close("user"); return null;').catch(() => {});
    await until(async () => (await computer.state()).sessions.every((s) => !s.open), { timeout: 20000 });
  });
});
