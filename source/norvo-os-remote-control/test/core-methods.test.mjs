// Every Core method and handle class over a core written in JavaScript: which
// export each calls with which arguments, how it reads the answer back, and
// who frees what.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  loadCore, Core, WireError, b64url, VERDICTS, CHANNELS, LABELS, KIND, AUDIO, BUTTON, WHEEL_NOTCH, MAX_RECORD,
  Pairing, Session, Records, Rendezvous, InputBatch, Reassembler, AvcConverter, OpusDecoder, OpusEncoder, Handle,
} from '../core/core.js';
import { startStaticServer } from '../../../testbed/static-server.mjs';
import { fakeExports, coreOver, utf8, be32, be64, coreBytes } from './fake-core.mjs';

const words = { name: 'Tablet', platform: 'web-linux', appVersion: '1.0' };
// Bytes from numbers, arrays and byte arrays, in order.
const bytesOf = (...parts) =>
  Uint8Array.from(parts.flatMap((p) => (typeof p === 'number' ? [p] : [...bytesOf(...p)])));

// A fake core whose exports behave as the test says through `answer`.
async function fake(makeExports = () => ({}), options) {
  const { exports, ctx } = fakeExports(makeExports, options);
  const core = await coreOver(exports);
  return { core, ctx, exports };
}

// Every test leaves nothing allocated.
const settled = (ctx) => assert.equal(ctx.live.size, 0, 'every buffer was freed');

test('constant tables', () => {
  assert.deepEqual(CHANNELS, { ctl: 0, in: 1, mv: 2, vid: 3, file: 4 });
  for (const [label, n] of Object.entries(CHANNELS)) assert.equal(LABELS[n], label);
  assert.deepEqual(KIND, { control: 1, input: 2, move: 3, video: 4, file: 5, audio: 6 });
  assert.deepEqual(AUDIO, { rate: 48000, channels: 2, frame: 960, micChannels: 1 });
  assert.deepEqual(BUTTON, { left: 1, middle: 2, right: 3, back: 8, forward: 9 });
  assert.equal(WHEEL_NOTCH, 120);
  assert.equal(MAX_RECORD, 16384);
  for (const table of [CHANNELS, LABELS, KIND, AUDIO, BUTTON, VERDICTS, b64url]) assert.ok(Object.isFrozen(table));
});

test('version word', async () => {
  for (const [word, protocol, qr] of [[514, 2, 2], [0x0305, 3, 5], [0, 0, 0]]) {
    const { core } = await fake(undefined, { version: word });
    assert.deepEqual(core.version, { protocol, qr });
  }
  const { exports } = fakeExports();
  assert.throws(() => new Core(exports, null), TypeError, 'only loadCore makes a Core');
});

test('Core methods', async (t) => {
  await t.test('linkInfo and hostInfo read JSON output', async () => {
    const info = { roomId: 'room-1234', hostKey: 'k', fingerprint: 'AAAA BBBB CCCC DDDD', expiry: 1, viewOnly: false, rendezvous: null };
    const { core, ctx } = await fake((c) => ({
      qx_link_info: (p, l) => (c.output(JSON.stringify({ ...info, link: c.text(p, l) })), 0),
      qx_host_info: (p, l) => (c.output(JSON.stringify({ origins: [], blob: [...c.bytes(p, l)] })), 0),
    }));
    assert.deepEqual(core.linkInfo('https://h/#code'), { ...info, link: 'https://h/#code' });
    assert.deepEqual(core.hostInfo(bytesOf(1, 2, 3)), { origins: [], blob: [1, 2, 3] });
    settled(ctx);
  });

  await t.test('linkInfo fails on output that is not UTF-8 or not JSON', async () => {
    let out;
    const { core, ctx } = await fake((c) => ({ qx_link_info: () => (c.output(out), 0) }));
    out = bytesOf(0x7b, 0xff, 0x7d);
    assert.throws(() => core.linkInfo('l'), (e) => e instanceof TypeError && !(e instanceof WireError));
    out = '{"a":';
    assert.throws(() => core.linkInfo('l'), SyntaxError);
    settled(ctx);
  });

  await t.test('pairStart and sessionStart: first message, handle and rendezvous', async () => {
    const { core, ctx } = await fake((c) => ({
      qx_pair_start: (lp, ll, wp, wl, ep) => {
        c.seen = { link: c.text(lp, ll), words: c.text(wp, wl), entropy: c.bytes(ep, 32) };
        c.output(bytesOf(1, 1, 1));
        return 5;
      },
      qx_link_rendezvous: (lp, ll) => (c.text(lp, ll) === 'L' ? 6 : -1),
      qx_session_start: (bp, bl, ep) => {
        c.seen = { blob: c.bytes(bp, bl), entropy: c.bytes(ep, 32) };
        c.output(bytesOf(2, 2));
        return 9;
      },
      qx_host_rendezvous: (bp, bl) => (bl === 3 ? 10 : -1),
    }));
    const pairing = core.pairStart('L', words);
    assert.ok(pairing instanceof Pairing && pairing instanceof Handle);
    assert.deepEqual([pairing.core, pairing.handle, pairing.pair1], [core, 5, bytesOf(1, 1, 1)]);
    assert.equal(ctx.seen.words, 'Tablet\nweb-linux\n1.0');
    assert.equal(ctx.seen.entropy.length, 32);
    assert.ok(pairing.rendezvous instanceof Rendezvous);
    assert.equal(pairing.rendezvous.handle, 6);

    const session = core.sessionStart(bytesOf(7, 8, 9));
    assert.ok(session instanceof Session);
    assert.deepEqual([session.handle, session.hello, session.rendezvous.handle], [9, bytesOf(2, 2), 10]);
    assert.deepEqual(ctx.seen.blob, bytesOf(7, 8, 9));
    assert.deepEqual(ctx.dropped, []);

    // the second call fails: the first handle goes
    assert.throws(() => core.pairStart('other', words), { code: 'malformed' });
    assert.throws(() => core.sessionStart(bytesOf(1)), { code: 'malformed' });
    assert.deepEqual(ctx.dropped, [5, 9]);
    settled(ctx);
  });

  await t.test('pairStart refuses device words before the core sees them', async () => {
    const { core, ctx } = await fake(() => ({ qx_pair_start: () => 1, qx_link_rendezvous: () => 2 }));
    const bad = [
      { ...words, name: 'a\nb' },
      { ...words, platform: 7 },
      { ...words, appVersion: undefined },
      { ...words, platform: 'web\n' },
      { name: 'x' },
    ];
    for (const w of bad) assert.throws(() => core.pairStart('l', w), { code: 'malformed' }, JSON.stringify(w));
    assert.throws(() => core.pairStart('l'), { code: 'malformed' });
    assert.deepEqual(ctx.calls, []);
    assert.equal(ctx.allocs.length, 0);
  });

  await t.test('originVerdict: socket, failure kind and code', async () => {
    let verdict = 0;
    const { core, ctx } = await fake(() => ({ qx_origin_verdict: () => verdict }));
    const cases = [
      ['api', { unreachable: true }, [0, 0, 0]],
      ['host', { noName: 1 }, [1, 1, 0]],
      ['join', { unreachable: true, close: 4404 }, [2, 0, 0]],
      ['api', { http: 503 }, [0, 2, 503]],
      ['api', { http: 0 }, [0, 2, 0]],
      ['host', { close: 4404 }, [1, 3, 4404]],
      ['join', { close: 65535 }, [2, 3, 65535]],
      ['api', { unreachable: false, http: 404 }, [0, 2, 404]],
      ['api', { close: 70000 }, null],
      ['api', { http: 503.5 }, null],
      ['api', { http: -1 }, null],
      ['api', { http: '503' }, null],
      ['web', { unreachable: true }, null],
      ['toString', { unreachable: true }, null],
      ['api', {}, null],
      ['api', undefined, null],
      ['api', 'unreachable', null],
    ];
    for (const [socket, failure, args] of cases) {
      ctx.calls.length = 0;
      const label = `${socket} ${JSON.stringify(failure)}`;
      if (args === null) {
        assert.throws(() => core.originVerdict(socket, failure), { code: 'malformed' }, label);
        assert.deepEqual(ctx.calls, [], label);
      } else {
        core.originVerdict(socket, failure);
        assert.deepEqual(ctx.calls, [['qx_origin_verdict', ...args]], label);
      }
    }
    const answers = [];
    for (verdict = 0; verdict < 6; verdict++) answers.push(core.originVerdict('api', { unreachable: true }));
    assert.deepEqual(answers, ['fallback', 'refusal', 'wait', 'renew', 'stop', 'fix']);
    verdict = -1;
    assert.throws(() => core.originVerdict('api', { unreachable: true }), { code: 'malformed' });
  });

  await t.test('originWait is asked at each read', async () => {
    const { core, ctx } = await fake(() => ({ qx_origin_wait: () => 3000 }));
    assert.equal(core.originWait, 3000);
    assert.equal(core.originWait, 3000);
    assert.equal(ctx.calls.length, 2);
    assert.equal(ctx.outReads, 0, 'plain calls touch no memory');
  });

  await t.test('calls with numbers and bytes pass them in order', async () => {
    const { core, ctx } = await fake((c) => ({
      qx_move: () => (c.output(bytesOf(9, 9)), 0),
      qx_in_new: () => 4,
      qx_reassembler: () => 11,
      qx_avc: () => 12,
      qx_file_chunk: (id, off, p, l) => (c.output(c.bytes(p, l).reverse()), 0),
      qx_audio_payload: (s, pos, p, l) => (c.output(c.bytes(p, l)), 0),
    }));
    assert.deepEqual(core.move(100, 65535), bytesOf(9, 9));
    const batch = core.input();
    assert.ok(batch instanceof InputBatch);
    assert.equal(batch.handle, 4);
    const r1 = core.reassembler();
    const r2 = core.reassembler({ repair: true });
    core.reassembler({ repair: 'yes' });
    assert.ok(r1 instanceof Reassembler);
    assert.equal(r2.handle, 11);
    const avc = core.avc();
    assert.ok(avc instanceof AvcConverter);
    assert.equal(avc.handle, 12);
    assert.deepEqual(core.fileChunk(3, 2 ** 53 - 1, bytesOf(1, 2, 3)), bytesOf(3, 2, 1));
    assert.deepEqual(core.audioPayload(2, 4800.5, bytesOf(5)), bytesOf(5));
    const args = ctx.calls.map(([name, ...a]) => [name, ...a.filter((_, i) => !(name === 'qx_file_chunk' && i === 2) && !(name === 'qx_audio_payload' && i === 2))]);
    assert.deepEqual(args, [
      ['qx_move', 100, 65535],
      ['qx_in_new'],
      ['qx_reassembler', 0],
      ['qx_reassembler', 1],
      ['qx_reassembler', 0],
      ['qx_avc'],
      ['qx_file_chunk', 3, 2 ** 53 - 1, 3],
      ['qx_audio_payload', 2, 4800.5, 1],
    ]);
    settled(ctx);
  });

  await t.test('an output is the page’s own copy', async () => {
    const { core, ctx } = await fake((c) => ({ qx_move: () => (c.output(bytesOf(1, 2, 3)), 0) }));
    const first = core.move(0, 0);
    const ptr = ctx.allocs.length; // no allocation for a call without byte inputs
    assert.equal(ptr, 0);
    new Uint8Array(ctx.memory.buffer).fill(0xee, 64);
    assert.deepEqual(first, bytesOf(1, 2, 3));
  });

  await t.test('keysym: a number or null, never the output buffer', async () => {
    const { core, ctx } = await fake((c) => ({
      qx_keysym: (p, l) => ({ Enter: 0xff0d, é: 0xe9 })[c.text(p, l)] ?? (c.text(p, l) === 'Broken' ? -12 : -1),
    }));
    const cases = [['Enter', 0xff0d], ['é', 0xe9], ['NoSuchKey', null], ['Broken', null], ['', null]];
    for (const [key, sym] of cases) assert.equal(core.keysym(key), sym, key);
    assert.equal(ctx.outReads, 0);
    assert.equal(ctx.allocs.length, cases.length);
    settled(ctx);
  });

  await t.test('audioPacket: big-endian position, then the packet', async () => {
    const { core, ctx } = await fake((c) => ({
      qx_audio_packet: (p, l) => (c.output(bytesOf(be64(2 ** 40 + 960), c.bytes(p, l))), 3),
    }));
    const got = core.audioPacket(bytesOf(0xaa, 0xbb));
    assert.deepEqual(got, { stream: 3, position: 2 ** 40 + 960, packet: bytesOf(0xaa, 0xbb) });
    settled(ctx);
  });
});

test('Pairing', async (t) => {
  let hostRc = 0;
  let confirmRc = 7;
  const { core, ctx } = await fake((c) => ({
    qx_pair_answer: (h, p, l) => {
      if (c.text(p, l) !== 'pair2') return -4;
      c.output(JSON.stringify({ hostName: 'Studio', scope: 'view', fingerprint: '0000 1111 2222 3333', extra: 1 }));
      return 0;
    },
    qx_pair_confirm: () => (confirmRc > 0 && c.output('pair3'), confirmRc),
    qx_pair_host: () => (hostRc === 0 && c.output(bytesOf(0xb1, 0x0b)), hostRc),
  }));
  const make = () => new Pairing(core, 5, bytesOf(1), new Rendezvous(core, 6));

  await t.test('answer reads the offer', () => {
    const p = make();
    assert.deepEqual(p.answer(utf8('pair2')), { hostName: 'Studio', scope: 'view', fingerprint: '0000 1111 2222 3333' });
    assert.throws(() => p.answer(utf8('forged')), { code: 'bad_signature' });
    assert.equal(p.handle, 5);
  });

  await t.test('confirm: pair3, the blob, the records; the pairing freed', () => {
    ctx.dropped.length = 0;
    const p = make();
    const { pair3, host, records } = p.confirm();
    assert.deepEqual(pair3, utf8('pair3'), 'pair3 was copied before the blob replaced the output');
    assert.deepEqual(host, bytesOf(0xb1, 0x0b));
    assert.ok(records instanceof Records);
    assert.equal(records.handle, 7);
    assert.equal(p.handle, 0);
    assert.deepEqual(ctx.dropped, [5]);
    assert.deepEqual(ctx.calls.slice(-2), [['qx_pair_confirm', 5], ['qx_pair_host', 5]]);
    p.free();
    assert.deepEqual(ctx.dropped, [5]);
  });

  await t.test('a failing qx_pair_host frees the records and keeps the pairing', () => {
    ctx.dropped.length = 0;
    hostRc = -12;
    const p = make();
    assert.throws(() => p.confirm(), { code: 'order' });
    assert.deepEqual(ctx.dropped, [7]);
    assert.equal(p.handle, 5, 'its owner frees it');
    hostRc = 0;
  });

  await t.test('a failing qx_pair_confirm frees nothing', () => {
    ctx.dropped.length = 0;
    confirmRc = -13;
    const p = make();
    assert.throws(() => p.confirm(), { code: 'key_agreement' });
    assert.deepEqual(ctx.dropped, []);
    assert.equal(p.handle, 5);
    confirmRc = 7;
  });
  settled(ctx);
});

test('Session.welcome', async (t) => {
  let answer;
  let welcomeRc = 8;
  let hostRc = 0;
  const { core, ctx } = await fake((c) => ({
    qx_session_welcome: () => (welcomeRc > 0 && c.output(answer), welcomeRc),
    qx_pair_host: () => (hostRc === 0 && c.output(bytesOf(0x0e, 0x0f)), hostRc),
  }));
  const cases = [
    {
      label: 'no new blob',
      answer: JSON.stringify({ hostName: 'Studio', scope: 'control', appearance: 'dark', host: null }),
      want: { hostName: 'Studio', scope: 'control', appearance: 'dark', host: null },
      dropped: [],
    },
    {
      label: 'no appearance',
      answer: JSON.stringify({ hostName: 'S', scope: 'view', host: null }),
      want: { hostName: 'S', scope: 'view', appearance: '', host: null },
      dropped: [],
    },
    {
      label: 'a new blob, its handle dropped',
      answer: JSON.stringify({ hostName: 'S', scope: 'view', appearance: '', host: 12 }),
      want: { hostName: 'S', scope: 'view', appearance: '', host: bytesOf(0x0e, 0x0f) },
      dropped: [12],
    },
    { label: 'qx_pair_host refused', answer: JSON.stringify({ host: 12 }), hostRc: -12, error: { code: 'order' }, dropped: [12, 8] },
    { label: 'answer not JSON', answer: 'nope', error: SyntaxError, dropped: [8] },
    { label: 'welcome refused', welcomeRc: -3, error: { code: 'bad_mac' }, dropped: [], kept: true },
  ];
  for (const c of cases) {
    answer = c.answer;
    welcomeRc = c.welcomeRc ?? 8;
    hostRc = c.hostRc ?? 0;
    ctx.dropped.length = 0;
    const s = new Session(core, 3, bytesOf(1), new Rendezvous(core, 4));
    if (c.error) {
      assert.throws(() => s.welcome(utf8('welcome')), c.error, c.label);
    } else {
      const got = s.welcome(utf8('welcome'));
      assert.ok(got.records instanceof Records, c.label);
      assert.equal(got.records.handle, 8);
      const { records, ...rest } = got;
      assert.deepEqual(rest, c.want, c.label);
    }
    assert.deepEqual(ctx.dropped, c.dropped, c.label);
    assert.equal(s.handle, c.kept ? 3 : 0, c.label);
    // a consumed session drops nothing more
    ctx.dropped.length = 0;
    s.free();
    assert.deepEqual(ctx.dropped, c.kept ? [3] : [], c.label);
  }
  settled(ctx);
});

test('Records', async () => {
  const { core, ctx } = await fake((c) => ({
    qx_seal: (h, ch, kind, p, l) => (c.output(bytesOf(kind, c.bytes(p, l))), 0),
    qx_open: (h, ch, p, l) => {
      const b = c.bytes(p, l);
      if (b[0] === 0xff) return -10;
      c.output(ch === CHANNELS.mv && b[0] === 0 ? new Uint8Array(0) : b.subarray(1));
      return ch === CHANNELS.mv && b[0] === 0 ? 0 : b[0];
    },
  }));
  const r = new Records(core, 2);
  assert.deepEqual(r.seal(CHANNELS.in, KIND.input, bytesOf(1, 2)), bytesOf(2, 1, 2));
  assert.deepEqual(r.seal(CHANNELS.file, KIND.file, 'é'), bytesOf(5, 0xc3, 0xa9));
  const sealed = r.sealControl({ t: 'view', w: 1 });
  assert.deepEqual(sealed, bytesOf(1, [...utf8('{"t":"view","w":1}')]));
  assert.deepEqual(ctx.calls.at(-1).slice(0, 4), ['qx_seal', 2, CHANNELS.ctl, KIND.control]);
  assert.deepEqual(r.open(CHANNELS.vid, bytesOf(4, 9, 9)), { kind: 4, payload: bytesOf(9, 9) });
  assert.deepEqual(r.open(CHANNELS.mv, bytesOf(0, 1)), { kind: 0, payload: new Uint8Array(0) });
  assert.throws(() => r.open(CHANNELS.ctl, bytesOf(0xff)), { code: 'replay' });
  assert.equal(r.handle, 2, 'a failure keeps the handle');
  settled(ctx);
});

test('Rendezvous', async () => {
  const entropies = [];
  const { core, ctx } = await fake((c) => ({
    qx_rv_knock: (h, ep) => (entropies.push(c.bytes(ep, 32)), c.output('knock'), 0),
    qx_rv_seal: (h, p, l, ep) => (entropies.push(c.bytes(ep, 32)), c.output(bytesOf(0x5e, c.bytes(p, l))), 0),
    qx_rv_open: (h, p, l) => {
      const b = c.bytes(p, l);
      if (b[0] !== 0x5e) return -9;
      c.output(b.subarray(1));
      return 0;
    },
  }));
  const rv = new Rendezvous(core, 6);
  assert.deepEqual(rv.knock(), utf8('knock'));
  assert.deepEqual(rv.seal(bytesOf(1)), bytesOf(0x5e, 1));
  assert.deepEqual(rv.open(bytesOf(0x5e, 2)), bytesOf(2));
  assert.equal(entropies.length, 2);
  assert.notDeepEqual(entropies[0], entropies[1]);
  // every entropy buffer is 32 bytes and freed
  assert.deepEqual(ctx.allocs.filter(([, l]) => l === 32).length, 2);

  const message = { t: 'offer', sdp: 'v=0\r\n…' };
  const field = rv.sealJson(message);
  assert.match(field, /^[A-Za-z0-9_-]+$/);
  assert.deepEqual(b64url.decode(field), bytesOf(0x5e, [...utf8(JSON.stringify(message))]));
  assert.deepEqual(rv.openJson(field), message);
  const before = ctx.calls.length;
  assert.throws(() => rv.openJson('a+b'), { code: 'malformed' });
  assert.equal(ctx.calls.length, before, 'no core call for a text that is no base64url');
  assert.throws(() => rv.openJson(b64url.encode(bytesOf(1))), { code: 'decrypt' });
  assert.throws(() => rv.openJson(b64url.encode(bytesOf(0x5e, 0xff))), TypeError);
  assert.throws(() => rv.openJson(b64url.encode(bytesOf(0x5e, [...utf8('{')]))), SyntaxError);
  // The largest blob the core opens (49,152 bytes) is 65,536 characters of text:
  // one more is refused before anything is decoded or copied in.
  const allocs = ctx.allocs.length;
  const calls = ctx.calls.length;
  assert.throws(() => rv.openJson('A'.repeat(65537)), { code: 'too_large' });
  assert.throws(() => rv.openJson('A'.repeat(256 * 1024 * 1024)), { code: 'too_large' });
  assert.equal(ctx.allocs.length, allocs, 'nothing copied into the core');
  assert.equal(ctx.calls.length, calls);
  const largest = new Uint8Array(49152);
  largest[0] = 0x5e;
  largest.fill(0x20, 1);
  largest[1] = 0x22;
  largest[49151] = 0x22;
  assert.equal(b64url.encode(largest).length, 65536);
  assert.equal(rv.openJson(b64url.encode(largest)), ' '.repeat(49149));
  settled(ctx);
});

test('InputBatch', async () => {
  let finishRc = 0;
  const { core, ctx } = await fake((c) => ({
    qx_in_move: () => 1,
    qx_in_button: () => 2,
    qx_in_wheel: () => 3,
    qx_in_key: (h, sym, pressed, p, l) => (c.keyCode = c.text(p, l), 4),
    qx_in_text: (h, p, l) => (c.typed = c.text(p, l), 5),
    qx_in_finish: () => (finishRc === 0 && c.output('payload'), finishRc),
  }));
  const batch = new InputBatch(core, 4);
  assert.equal(batch.move(1, 2).button(BUTTON.right, true, 3, 4).button(1, 0, 5, 6).wheel(-120, 240).key(0xff0d, 1).text('hé'), batch);
  assert.equal(ctx.keyCode, '', 'the code defaults to the empty text');
  batch.key(0x61, false, 'KeyA');
  assert.equal(ctx.keyCode, 'KeyA');
  assert.equal(ctx.typed, 'hé');
  const calls = ctx.calls.map(([name, ...a]) => [name, ...a.slice(0, name === 'qx_in_key' ? 3 : name === 'qx_in_text' ? 1 : 9)]);
  assert.deepEqual(calls, [
    ['qx_in_move', 4, 1, 2],
    ['qx_in_button', 4, 3, 1, 3, 4],
    ['qx_in_button', 4, 1, 0, 5, 6],
    ['qx_in_wheel', 4, -120, 240],
    ['qx_in_key', 4, 0xff0d, 1],
    ['qx_in_text', 4],
    ['qx_in_key', 4, 0x61, 0],
  ]);
  assert.deepEqual(batch.finish(), utf8('payload'));
  assert.equal(batch.handle, 0);
  batch.free();
  assert.deepEqual(ctx.dropped, [], 'a spent batch drops nothing');

  finishRc = -11;
  const failing = new InputBatch(core, 5);
  assert.throws(() => failing.finish(), { code: 'too_large' });
  failing.free();
  assert.deepEqual(ctx.dropped, [5]);
  settled(ctx);
});

test('Reassembler', async (t) => {
  let out = null;
  let rc = 1;
  let loss = null;
  const { core, ctx } = await fake((c) => ({
    qx_reassemble: () => (rc === 1 && c.output(out), rc),
    qx_reassembler_next: () => (rc === 1 && c.output(out), rc),
    qx_reassembler_wait: (h, now) => Math.trunc(now) % 7,
    qx_reassembler_repair: () => 25,
    qx_reassembler_loss: () => (loss ? (c.output(loss), 1) : 0),
  }));
  const r = new Reassembler(core, 3);
  const unit = (id, keyByte, ts, data) => bytesOf(be32(id), keyByte, 0xaa, 0xbb, 0xcc, be64(ts), data);

  await t.test('access units', () => {
    const cases = [
      [unit(0xfffffffe, 1, 2 ** 40 + 3, [7, 8]), { auId: 0xfffffffe, key: true, timestampUs: 2 ** 40 + 3, data: bytesOf(7, 8) }],
      [unit(5, 2, 0, []), { auId: 5, key: false, timestampUs: 0, data: new Uint8Array(0) }],
      [unit(6, 0, 1, [1]), { auId: 6, key: false, timestampUs: 1, data: bytesOf(1) }],
    ];
    for (const [bytes, want] of cases) {
      out = bytes;
      rc = 1;
      for (const run of [() => r.push(bytesOf(1)), () => r.next(5)]) {
        const got = run();
        assert.deepEqual({ ...got, data: new Uint8Array(got.data) }, want);
      }
    }
    rc = 0;
    assert.equal(r.push(bytesOf(1), 10), null);
    assert.equal(r.next(), null);
    const pushes = ctx.calls.filter(([n]) => n === 'qx_reassemble').map((c) => c.at(-1));
    const nexts = ctx.calls.filter(([n]) => n === 'qx_reassembler_next').map((c) => c.at(-1));
    assert.deepEqual([pushes.at(-1), pushes[0], nexts[0], nexts.at(-1)], [10, 0, 5, 0], 'now defaults to 0');
  });

  await t.test('"lost" leaves it usable', () => {
    rc = -14;
    assert.throws(() => r.push(bytesOf(1), 1), { code: 'lost' });
    assert.throws(() => r.next(1), { code: 'lost' });
    rc = 1;
    out = unit(9, 1, 0, []);
    assert.equal(r.push(bytesOf(1), 2).auId, 9);
    assert.equal(r.handle, 3);
  });

  await t.test('waits', () => {
    assert.equal(r.waitMs(15.9), 1);
    assert.equal(r.repairMs(0), 25);
  });

  await t.test('loss reports', () => {
    const head = [be32(10), be32(2), be32(1), be32(1), be32(0xffffffff)];
    const cases = [
      [null, null],
      [bytesOf(head), []],
      [bytesOf(head, be32(7), be32(3), be32(8), be32(0)), [[7, 3], [8, 0]]],
      [bytesOf(head, be32(7), be32(3), 1, 2, 3), [[7, 3]]],
    ];
    for (const [bytes, units] of cases) {
      loss = bytes;
      const got = r.loss();
      if (units === null) assert.equal(got, null);
      else assert.deepEqual(got, { received: 10, lost: 2, rebuilt: 1, runs: 1, through: 0xffffffff, units });
    }
  });
  settled(ctx);
});

test('AvcConverter', async () => {
  let flags = 0;
  let out;
  const { core, ctx } = await fake((c) => ({ qx_avc_convert: () => (c.output(out), flags) }));
  const avc = new AvcConverter(core, 12);
  const codec = utf8('avc1.64001f');
  const cases = [
    [3, bytesOf(codec.length, codec, 0, 3, 1, 2, 3, 0, 0, 0, 1, 0x65), { key: true, codec: 'avc1.64001f', description: bytesOf(1, 2, 3), data: bytesOf(0, 0, 0, 1, 0x65) }],
    [2, bytesOf(1, 0x61, 0, 0, 9), { key: false, codec: 'a', description: new Uint8Array(0), data: bytesOf(9) }],
    [1, bytesOf(0, 0, 0, 2, 0x65, 0x88), { key: true, config: null, data: bytesOf(0, 0, 0, 2, 0x65, 0x88) }],
    [0, bytesOf(0, 0, 0, 1, 0x41), { key: false, config: null, data: bytesOf(0, 0, 0, 1, 0x41) }],
  ];
  for (const [f, bytes, want] of cases) {
    flags = f;
    out = bytes;
    const got = avc.convert(bytesOf(0, 0, 0, 1));
    assert.equal(got.key, want.key);
    assert.deepEqual(new Uint8Array(got.data), want.data);
    if ('config' in want) assert.equal(got.config, null);
    else {
      assert.equal(got.config.codec, want.codec);
      assert.deepEqual(got.config.description, want.description);
      assert.notEqual(got.config.description.buffer, got.data.buffer, 'the description is an array of its own');
    }
  }
  flags = 2;
  out = bytesOf(2, 0xc3, 0x28, 0, 0);
  assert.throws(() => avc.convert(bytesOf(1)), TypeError);
  settled(ctx);
});

test('b64url', () => {
  const vectors = [
    [[], ''],
    [[...utf8('f')], 'Zg'],
    [[...utf8('fo')], 'Zm8'],
    [[...utf8('foo')], 'Zm9v'],
    [[...utf8('foob')], 'Zm9vYg'],
    [[0xfb, 0xff], '-_8'],
    [[0xff, 0xfe, 0xfd], '__79'],
  ];
  for (const [bytes, text] of vectors) {
    assert.equal(b64url.encode(Uint8Array.from(bytes)), text);
    assert.deepEqual(b64url.decode(text), Uint8Array.from(bytes));
  }
  for (let n = 0; n < 70; n++) {
    const b = Uint8Array.from({ length: n }, (_, i) => (i * 89 + n * 13) & 255);
    assert.deepEqual(b64url.decode(b64url.encode(b)), b, `length ${n}`);
  }
  const big = Uint8Array.from({ length: 100_000 }, (_, i) => i & 255);
  assert.deepEqual(b64url.decode(b64url.encode(big)), big);
  // bits left over in the last character are ignored
  assert.deepEqual(b64url.decode('Zh'), utf8('f'));
  for (const text of ['Zm9v+', 'Zg==', 'Zm 9v', 'Zm9v\n', 'é', 7]) {
    assert.throws(() => b64url.decode(text), (e) => e instanceof WireError && e.code === 'malformed', String(text));
  }
  assert.throws(() => b64url.decode('Zm9vY'), (e) => !(e instanceof WireError));
});

test('the Opus module', async (t) => {
  // A fake Opus build: decoders and encoders with their own handles.
  let instantiations = 0;
  let failNext = false;
  const opusFake = () =>
    fakeExports((c) => ({
      qx_opus: () => 21,
      qx_opus_decode: (h, p, l) => {
        if (l === 0 && !c.decoded) return (c.output(new Uint8Array(0)), 0);
        c.decoded = true;
        const f = new Float32Array([0.5, -0.5, 0.25, -1]);
        c.output(new Uint8Array(f.buffer));
        return 2;
      },
      qx_opus_encoder: (channels, kbps) => (c.made = [channels, kbps], 22),
      qx_opus_encode: (h, p, l) => (c.output(bytesOf(l & 255, l >> 8)), 2),
    }));
  let current;
  const real = WebAssembly.instantiate;
  WebAssembly.instantiate = async (bytes, imports) => {
    instantiations++;
    await new Promise((r) => setTimeout(r, 5));
    if (failNext) {
      failNext = false;
      throw new WebAssembly.CompileError('bad module');
    }
    current = opusFake();
    return { instance: { exports: current.exports } };
  };
  t.after(() => (WebAssembly.instantiate = real));
  const core = await loadCore(new Uint8Array(8));
  instantiations = 0;

  await t.test('nothing before it is loaded, and no default place for a core from bytes', async () => {
    const msg = 'corvane: await core.loadOpus() before opus() or opusEncoder()';
    assert.throws(() => core.opus(), { message: msg });
    assert.throws(() => core.opusEncoder(), { message: msg });
    await assert.rejects(core.loadOpus(), { message: 'corvane: where the Opus module is was not given' });
    assert.equal(instantiations, 0);
  });

  await t.test('one shared load; a failed one is forgotten', async () => {
    failNext = true;
    const a = core.loadOpus(new Uint8Array(1));
    const b = core.loadOpus(new Uint8Array(2));
    assert.equal(a, b);
    await assert.rejects(a, WebAssembly.CompileError);
    assert.equal(instantiations, 1);
    const c = core.loadOpus(new Uint8Array(3));
    const d = core.loadOpus(new Uint8Array(4));
    assert.equal(c, d);
    assert.equal(await c, core, 'answers the core, not the Opus module');
    assert.equal(instantiations, 2);
    assert.equal(core.loadOpus('https://elsewhere.example/x.wasm'), c, 'a loaded module answers at once');
    assert.equal(instantiations, 2);
  });

  await t.test('decoders and encoders live on the Opus module', () => {
    const dec = core.opus();
    assert.ok(dec instanceof OpusDecoder);
    assert.notEqual(dec.core, core);
    assert.equal(dec.handle, 21);
    assert.deepEqual(dec.decode(null), new Float32Array(0), 'no samples before the first packet');
    assert.deepEqual(current.ctx.calls.at(-1).slice(0, 1), ['qx_opus_decode']);
    assert.equal(current.ctx.calls.at(-1)[3], 0, 'a lost packet passes no bytes');
    assert.deepEqual(dec.decode(bytesOf(1, 2, 3)), new Float32Array([0.5, -0.5, 0.25, -1]));

    const mono = core.opusEncoder();
    assert.deepEqual(current.ctx.made, [1, 32]);
    assert.ok(mono instanceof OpusEncoder);
    assert.equal(mono.channels, 1);
    const stereo = core.opusEncoder({ channels: 2, kbps: 64 });
    assert.deepEqual([current.ctx.made, stereo.channels], [[2, 64], 2]);
    assert.deepEqual(mono.encode(new Float32Array(960)), bytesOf(3840 & 255, 3840 >> 8), '960 floats as 3840 bytes');

    for (const h of [dec, mono]) {
      h.close();
      h.close();
    }
    assert.deepEqual(current.ctx.dropped, [21, 22]);
    assert.equal(current.ctx.live.size, 0);
  });
});

test('loadOpus finds the Opus build beside a core loaded from an address', async (t) => {
  const requests = [];
  const server = await startStaticServer({
    handle(req, res) {
      requests.push(req.url);
      if (req.url === '/app/core/corvane.wasm') {
        res.writeHead(200, { 'content-type': 'application/wasm' }).end(coreBytes());
        return true;
      }
      return false;
    },
  });
  t.after(() => server.close());
  const core = await loadCore(server.url('/app/core/corvane.wasm'));
  await assert.rejects(core.loadOpus(), { message: 'corvane: 404 loading the core' });
  await assert.rejects(core.loadOpus(), { message: 'corvane: 404 loading the core' });
  assert.deepEqual(requests, ['/app/core/corvane.wasm', '/app/core/corvane_opus.wasm', '/app/core/corvane_opus.wasm']);
});
