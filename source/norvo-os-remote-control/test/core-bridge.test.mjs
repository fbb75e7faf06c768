// The bridge against the built wire core: loading, the version, the call
// convention over the module's real memory and allocator, failure codes, and
// that no buffer outlives its call on any path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadCore, usableCore, WireError, ERRORS, Rendezvous, Records } from '../core/core.js';
import { startStaticServer, repoPath } from '../../../testbed/static-server.mjs';
import { coreBytes, coreOver, countedExports, realExports, CORE_WASM, utf8 } from './fake-core.mjs';

test('loading the core', async (t) => {
  const bytes = coreBytes();
  const requests = [];
  const server = await startStaticServer({ handle: (req) => void requests.push(req.url) });
  t.after(() => server.close());
  const coreUrl = server.url(repoPath(CORE_WASM));

  await t.test('from bytes, a response, an address and a URL', async () => {
    const sources = [
      ['bytes', () => bytes],
      ['array buffer', () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)],
      ['response of any status', () => new Response(bytes, { status: 500 })],
      ['address', () => coreUrl],
      ['URL', () => new URL(coreUrl)],
    ];
    for (const [label, source] of sources) {
      const core = await loadCore(source());
      assert.deepEqual(core.version, { protocol: 2, qr: 2 }, label);
      assert.ok(Object.isFrozen(core.version), label);
    }
  });

  await t.test('with an empty import object', async () => {
    const seen = {};
    await coreOver(realExports(), bytes, seen);
    assert.deepEqual(seen.imports, {});
  });

  await t.test('failures', async () => {
    await assert.rejects(loadCore(server.url('/no/such/corvane.wasm')), (e) => {
      assert.ok(!(e instanceof WireError));
      assert.equal(e.message, 'corvane: 404 loading the core');
      return true;
    });
    // a network failure of the fetch comes through as the platform gives it
    const closed = await startStaticServer();
    const gone = closed.url(repoPath(CORE_WASM));
    await closed.close();
    await assert.rejects(loadCore(gone), (e) => {
      assert.ok(e instanceof TypeError && !(e instanceof WireError));
      assert.ok(!e.message.startsWith('corvane:'));
      return true;
    });
    await assert.rejects(loadCore(new Uint8Array([1, 2, 3, 4])), WebAssembly.CompileError);
    // a module that needs an import cannot be instantiated with none
    const needsImport = new Uint8Array([
      0, 97, 115, 109, 1, 0, 0, 0, 1, 4, 1, 96, 0, 0, 2, 7, 1, 1, 109, 1, 102, 0, 0,
    ]);
    await assert.rejects(loadCore(needsImport), (e) => e instanceof TypeError || e instanceof WebAssembly.LinkError);
  });
});

test('failure codes', async (t) => {
  let rc = 0;
  const { exports, ctx } = countedExports(realExports(), () => ({
    qx_move: () => rc,
    qx_origin_wait: () => rc,
  }));
  const core = await coreOver(exports);
  const cases = [...ERRORS.map((code, i) => [-(i + 1), code]), [-16, 'error -16'], [-2147483648, 'error -2147483648']];
  for (const [result, code] of cases) {
    rc = result;
    for (const [label, run] of [['call', () => core.move(1, 2)], ['plain', () => core.originWait]]) {
      assert.throws(run, (e) => {
        assert.ok(e instanceof WireError && e instanceof Error, `${label} ${result}`);
        assert.equal(e.code, code);
        assert.equal(e.message, `corvane: ${code}`);
        assert.equal(e.name, 'WireError');
        return true;
      });
    }
  }
  assert.equal(ERRORS.length, 15);
  assert.equal(ERRORS[12], 'key_agreement');
  assert.ok(Object.isFrozen(ERRORS));
  rc = 3000;
  assert.equal(core.originWait, 3000);
  assert.equal(ctx.live.size, 0);
});

test('call convention over the real memory', async (t) => {
  let behave = () => 0;
  const seen = [];
  const { exports, ctx } = countedExports(realExports(), (c) => ({
    qx_pair_start(lp, ll, wp, wl, ep) {
      seen.push({ link: c.bytes(lp, ll), words: c.text(wp, wl), entropy: c.bytes(ep, 32), ep });
      return behave('start');
    },
    qx_link_rendezvous(lp, ll) {
      seen.push({ link2: c.bytes(lp, ll) });
      return behave('rv');
    },
    qx_link_info: () => behave('info'),
  }));
  const core = await coreOver(exports);
  const reset = () => {
    seen.length = 0;
    ctx.allocs.length = 0;
    ctx.frees.length = 0;
    ctx.dropped.length = 0;
  };

  await t.test('inputs copied in order, across memory growth, with fresh entropy', () => {
    reset();
    behave = (step) => (step === 'start' ? 5 : 6);
    // the link is written first; the words are large enough that allocating
    // their buffer grows the memory under it
    const before = exports.memory.buffer.byteLength;
    const link = 'https://a.example/#code-é';
    const name = 'Ada’s tablet ' + 'x'.repeat(before);
    const pairing = core.pairStart(link, { name, platform: 'web-linux', appVersion: '1.2' });
    assert.ok(exports.memory.buffer.byteLength > before, 'the memory grew');
    assert.equal(seen.length, 2);
    assert.deepEqual(seen[0].link, utf8(link));
    assert.equal(seen[0].words, `${name}\nweb-linux\n1.2`);
    assert.deepEqual(seen[1].link2, utf8(link));
    assert.equal(pairing.handle, 5);
    assert.ok(pairing.rendezvous instanceof Rendezvous);
    assert.equal(pairing.rendezvous.handle, 6);
    // inputs freed in order, then the entropy buffer of 32 bytes
    const [linkBuf, wordsBuf, entropyBuf] = ctx.allocs;
    assert.deepEqual(linkBuf[1], utf8(link).length);
    assert.deepEqual(entropyBuf, [seen[0].ep, 32]);
    assert.deepEqual(ctx.frees.slice(0, 3), [linkBuf, wordsBuf, entropyBuf]);
    assert.equal(ctx.live.size, 0);

    reset();
    core.pairStart('l', { name: 'n', platform: 'p', appVersion: 'v' });
    const again = seen[0].entropy;
    reset();
    core.pairStart('l', { name: 'n', platform: 'p', appVersion: 'v' });
    assert.notDeepEqual(seen[0].entropy, again, 'every call draws new entropy');
    assert.ok(seen[0].entropy.some((b) => b !== 0));
  });

  await t.test('every buffer freed on every path; after a trap nothing reaches the instance', async () => {
    const trap = () => {
      throw new WebAssembly.RuntimeError('unreachable');
    };
    const words = { name: 'n', platform: 'p', appVersion: 'v' };
    // [label, arrange, run, error, trapped]: a trapped instance is let go whole, so its buffers are not freed into it
    const paths = [
      ['success', () => (behave = (s) => (s === 'start' ? 1 : 2)), (c) => c.pairStart('l', words), null],
      ['first call refused', () => (behave = () => -3), (c) => c.pairStart('l', words), { code: 'bad_mac' }],
      ['first call traps', () => (behave = trap), (c) => c.pairStart('l', words), WebAssembly.RuntimeError, true],
      ['second call refused', () => (behave = (s) => (s === 'start' ? 9 : -1)), (c) => c.pairStart('l', words), { code: 'malformed' }],
      ['second call traps', () => (behave = (s) => (s === 'start' ? 9 : trap())), (c) => c.pairStart('l', words), WebAssembly.RuntimeError, true],
      // the real output buffer is still empty, so the JSON read fails after the call
      ['output not JSON', () => (behave = () => 0), (c) => c.linkInfo('l'), SyntaxError],
      ['device words refused', () => {}, (c) => c.pairStart('l', { ...words, name: 'a\nb' }), { code: 'malformed' }],
    ];
    for (const [label, arrange, run, error, trapped] of paths) {
      const c = await coreOver(exports);
      reset();
      ctx.live.clear();
      arrange();
      if (error) assert.throws(() => run(c), error, label);
      else run(c);
      assert.equal(c.stopped, trapped === true, label);
      if (trapped) {
        // the trapping call's own buffers stay in the instance that is let go
        assert.ok(ctx.frees.length < ctx.allocs.length, `${label}: no free after the trap`);
        assert.deepEqual(ctx.dropped, [], `${label}: no drop after the trap`);
      } else {
        assert.equal(ctx.live.size, 0, `${label}: nothing left allocated`);
        assert.equal(ctx.allocs.length, ctx.frees.length, label);
      }
    }
  });

  await t.test('a failure in the second core call drops the first handle, unless the instance trapped', async () => {
    const cases = [
      [() => -1, [41]],
      [() => { throw new WebAssembly.RuntimeError('unreachable'); }, []],
    ];
    for (const [second, dropped] of cases) {
      const c = await coreOver(exports);
      reset();
      behave = (s) => (s === 'start' ? 41 : second());
      assert.throws(() => c.pairStart('l', { name: 'n', platform: 'p', appVersion: 'v' }));
      assert.deepEqual(ctx.dropped, dropped);
    }
  });

  await t.test('an empty output copies out as no bytes', async () => {
    const fresh = await coreOver(countedExports(realExports(), () => ({ qx_move: () => 0 })).exports);
    const out = fresh.move(0, 0);
    assert.ok(out instanceof Uint8Array);
    assert.equal(out.length, 0);
  });
});

test('handles over the real registry', async () => {
  const { exports, ctx } = countedExports(realExports());
  const core = await coreOver(exports);
  for (const Kind of [Rendezvous, Records]) {
    ctx.dropped.length = 0;
    const h = new Kind(core, 7);
    h.free();
    h.free();
    assert.equal(h.handle, 0);
    // the core ignores handles it never made
    assert.deepEqual(ctx.dropped, [7]);
  }
});

test('a core without an export fails the method clearly and at the call', async () => {
  // only the byte interface: every other export missing
  const real = realExports();
  const interfaceOnly = {};
  for (const name of ['memory', 'qx_alloc', 'qx_free', 'qx_out_ptr', 'qx_out_len', 'qx_drop', 'qx_version']) {
    interfaceOnly[name] = real[name];
  }
  const { exports, ctx } = countedExports(interfaceOnly);
  const core = await coreOver(exports);
  const cases = [
    ['qx_link_info', () => core.linkInfo('l')],
    ['qx_pair_start', () => core.pairStart('l', { name: 'n', platform: 'p', appVersion: 'v' })],
    ['qx_host_info', () => core.hostInfo(new Uint8Array(1))],
    ['qx_origin_verdict', () => core.originVerdict('api', { unreachable: true })],
    ['qx_origin_wait', () => core.originWait],
    ['qx_session_start', () => core.sessionStart(new Uint8Array(1))],
    ['qx_move', () => core.move(1, 1)],
    ['qx_in_new', () => core.input()],
    ['qx_keysym', () => core.keysym('Enter')],
    ['qx_reassembler', () => core.reassembler()],
    ['qx_avc', () => core.avc()],
    ['qx_file_chunk', () => core.fileChunk(1, 0, new Uint8Array(1))],
    ['qx_audio_packet', () => core.audioPacket(new Uint8Array(9))],
    ['qx_audio_payload', () => core.audioPayload(0, 0, new Uint8Array(1))],
    ['qx_seal', () => new Records(core, 1).seal(0, 1, 'x')],
    ['qx_rv_knock', () => new Rendezvous(core, 1).knock()],
  ];
  for (const [name, run] of cases) {
    assert.throws(run, (e) => !(e instanceof WireError) && e.message === `corvane: this core has no ${name}`, name);
  }
  assert.equal(ctx.allocs.length, 0, 'nothing is copied in for a missing export');
});

test('a trap stops the instance; a fresh one comes from the same checked module', async () => {
  const real = realExports();
  let trapping = true;
  const exports = {
    ...real,
    qx_reassemble: (...args) => {
      if (trapping) throw new WebAssembly.RuntimeError('unreachable');
      return real.qx_reassemble(...args);
    },
  };
  const dropped = [];
  exports.qx_drop = (h) => void dropped.push(h);
  // The module the bytes compiled to, as the page's load keeps it.
  const module = new WebAssembly.Module(coreBytes());
  const instantiate = WebAssembly.instantiate;
  WebAssembly.instantiate = async () => ({ module, instance: { exports } });
  let core;
  try {
    core = await loadCore(new Uint8Array(8));
  } finally {
    WebAssembly.instantiate = instantiate;
  }
  assert.equal(core.stopped, false);
  assert.equal(await usableCore(core), core, 'a working core serves on');

  const r = core.reassembler();
  assert.throws(() => r.push(new Uint8Array(17)), WebAssembly.RuntimeError);
  dropped.length = 0;
  assert.equal(core.stopped, true);
  trapping = false;
  // Nothing reaches the stopped instance again, and what fails is no refusal.
  assert.throws(() => core.reassembler(), (e) => !(e instanceof WireError) && /the core stopped/.test(e.message));
  r.free();
  assert.deepEqual(dropped, [], 'freeing never calls into a stopped instance');

  let fetched = 0;
  const fetchBefore = globalThis.fetch;
  globalThis.fetch = async () => {
    fetched++;
    throw new Error('no fetch');
  };
  try {
    const next = await usableCore(core);
    assert.notEqual(next, core);
    assert.equal(next.stopped, false);
    assert.equal(fetched, 0, 'nothing fetched: the checked module is instantiated again');
    assert.equal(next.reassembler().handle, 1, 'a new instance counts its handles from 1');
  } finally {
    globalThis.fetch = fetchBefore;
  }
});
