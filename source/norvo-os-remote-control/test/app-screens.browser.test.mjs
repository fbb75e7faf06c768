// The built page's screens in Chromium: first run, the computers list with
// forget, pairing (typed, pasted, scanned), the settings (applied at once, kept
// across a reload, Save's two writes) and the pairing confirmation; with no
// policy refusal and no console error anywhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDist, openDist, assertNoProblems, notBuilt } from '../../../testbed/dist-page.mjs';
import { launchBrowser } from '../../../testbed/browser.mjs';

const LINK = 'https://rv.example/pair#abcdefghijklmnop';
// The shell's bridge as the app gives it: no opened link, no other command.
const AS_APP = () => {
  window.__NORVO_OS_REMOTE_CONTROL_BRIDGE__ = {
    invoke: async (command) => (command === 'opened_link' ? null : Promise.reject(new Error(`no command ${command}`))),
  };
};
// A barcode detector over the fake camera: it finds nothing until the test
// gives it a code, and the streams handed out are kept to see them stop.
const FAKE_SCANNER = () => {
  window.scan = { reads: 0, answer: null, streams: [], formats: null, constraints: null };
  window.BarcodeDetector = class {
    constructor(options) {
      window.scan.formats = options.formats;
    }
    async detect() {
      window.scan.reads++;
      return window.scan.answer ? [{ rawValue: 'not a link' }, { rawValue: window.scan.answer }] : [];
    }
  };
  const media = navigator.mediaDevices;
  const own = media.getUserMedia.bind(media);
  media.getUserMedia = async (constraints) => {
    window.scan.constraints = constraints;
    if (window.scan.refuse) throw new DOMException('refused', 'NotAllowedError');
    const stream = await own(constraints);
    window.scan.streams.push(stream);
    return stream;
  };
};

const hostRecord = (roomId, name, extra = {}) => ({
  roomId,
  host: [1, 2, 3],
  hostName: name,
  fingerprint: 'ab12 cd34 ef56 0a9b',
  scope: 'control',
  origin: 'https://rv.example',
  pairedAt: Date.now() - 3 * 3600_000,
  lastSeen: 0,
  lastPath: '',
  ...extra,
});

// Session screens are recorded, not opened: the session has its own tests.
async function recordSessions(page) {
  await page.evaluate(async () => {
    const { page: app } = await import('./app.js');
    window.opened = [];
    app.openSession = (o) => window.opened.push(o.link ?? o.host?.roomId);
  });
}

async function firstRunDone(opened, name = 'Desk tablet') {
  const { page } = opened;
  const field = page.getByLabel('Device name');
  await field.waitFor();
  await field.fill(name);
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.locator('[data-screen=computers]').waitFor();
  await recordSessions(page);
}

const putHosts = (page, hosts) =>
  page.evaluate(async (hosts) => {
    const app = await import('./app.js');
    for (const h of hosts) await app.page.state.store.putHost({ ...h, host: new Uint8Array(h.host) });
    await app.computers();
  }, hosts);

// Puts a store whose settings writes never end, or fail, in the page state (the store itself is frozen).
const swapStore = (page, kind) =>
  page.evaluate(async (kind) => {
    const app = (await import('./app.js')).page;
    window.realStore ??= app.state.store;
    const real = window.realStore;
    if (kind === 'restore') app.state.store = real;
    else app.state.store = { ...real, setSettings: kind === 'never' ? () => new Promise(() => {}) : () => Promise.reject(new Error('The disk is full.')) };
  }, kind);

const stored = (page) => page.evaluate(async () => (await import('./app.js')).page.state.store.settings());

test('the screens of the built page', async (t) => {
  const dist = await buildDist(t);
  const allowed = notBuilt(dist);
  const browser = await launchBrowser({ args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
  t.after(() => browser.close());
  const open = (st, options = {}) => openDist(st, dist, '/', { browser, ...options });

  await t.test('first run: the default name, a refused name at the field, then the empty list', async (st) => {
    const opened = await open(st);
    const { page } = opened;
    const field = page.getByLabel('Device name');
    await field.waitFor();
    assert.equal(await field.inputValue(), 'Chrome on Linux PC');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('maxlength')), '64');
    assert.equal(await page.locator('.brand-sub').innerText(), 'Control Norvo OS from this device');
    await field.fill('   ');
    await page.getByRole('button', { name: 'Continue' }).click();
    assert.equal(await field.evaluate((el) => el.validationMessage), 'A device name is needed.');
    assert.equal(await page.locator('[data-screen=first-run]').count(), 1);
    await field.fill('  Desk \n tablet ');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('[data-screen=computers]').waitFor();
    assert.equal(await page.locator('.brand-sub').innerText(), 'Desk tablet');
    assert.equal(await page.getByRole('heading', { name: 'No computer paired yet' }).count(), 1);
    const device = await page.evaluate(async () => (await import('./app.js')).page.state.device);
    assert.deepEqual(device, { name: 'Desk tablet', platform: 'web-linux' });
    assertNoProblems(opened, allowed);
  });

  await t.test('computers: cards in order, names as text, Connect, and Forget asked first', async (st) => {
    const opened = await open(st);
    const { page } = opened;
    await firstRunDone(opened);
    await putHosts(page, [
      hostRecord('room-older-1', 'Older'),
      hostRecord('room-newer-2', '<b>Studio</b>', { lastSeen: Date.now() - 5 * 60_000, lastPath: 'relay', scope: 'view' }),
    ]);
    const cards = page.locator('[data-room]');
    await cards.first().waitFor();
    assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.room)), ['room-newer-2', 'room-older-1']);
    const first = cards.first();
    assert.equal(await first.locator('.name').innerText(), '<b>Studio</b>');
    assert.equal(await first.locator('b').count(), 0);
    assert.equal(await first.locator('.fingerprint').innerText(), 'AB12 CD34 EF56 0A9B');
    assert.equal(await first.locator('.faint').innerText(), 'Last used 5 min ago · relayed · view only');
    assert.equal(await cards.nth(1).locator('.faint').innerText(), 'Last used 3 h ago');

    await first.getByRole('button', { name: 'Connect' }).click();
    assert.deepEqual(await page.evaluate(() => window.opened), ['room-newer-2']);

    const asked = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await cards.nth(1).getByRole('button', { name: 'Forget' }).click();
    await page.waitForFunction(() => true);
    assert.deepEqual(asked, ['Forget Older? This device will need a new code to connect again.']);
    assert.equal(await cards.count(), 2);

    page.once('dialog', (d) => void d.accept());
    await cards.nth(1).getByRole('button', { name: 'Forget' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-room]').length === 1);
    const left = await page.evaluate(async () => (await (await import('./app.js')).page.state.store.hosts()).map((h) => h.roomId));
    assert.deepEqual(left, ['room-newer-2']);
    assertNoProblems(opened, allowed);
  });

  await t.test('pairing: a text that is no link, a link, a paste, a failed paste, Back', async (st) => {
    const opened = await open(st);
    const { page } = opened;
    await firstRunDone(opened);
    await page.getByRole('button', { name: 'Pair a computer' }).click();
    const field = page.getByLabel('Pairing link');
    await field.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.type), 'url');
    assert.equal(await page.getByRole('button', { name: 'Scan the code' }).count(), 0, 'no detector here');
    await field.fill('https://rv.example/#1234567');
    await page.getByRole('button', { name: 'Pair', exact: true }).click();
    assert.equal(await page.getByRole('alert').innerText(), 'This is not a Norvo OS pairing link.');
    await field.fill(`  ${LINK}  `);
    await page.getByRole('button', { name: 'Pair', exact: true }).click();
    assert.deepEqual(await page.evaluate(() => window.opened), [LINK]);

    await page.evaluate((link) => {
      navigator.clipboard.readText = async () => link;
    }, `\n ${LINK} `);
    await page.getByRole('button', { name: 'Paste' }).click();
    await page.waitForFunction(() => window.opened.length === 2);
    assert.equal(await field.inputValue(), LINK);
    await page.evaluate(() => {
      navigator.clipboard.readText = () => Promise.reject(new DOMException('no', 'NotAllowedError'));
    });
    await page.getByRole('button', { name: 'Paste' }).click();
    await page.getByText('Paste the link into the field.').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('[data-screen=computers]').waitFor();
    assertNoProblems(opened, allowed);
  });

  await t.test('scanning: the camera faces the environment; Back, Cancel and a found link each stop it', async (st) => {
    const opened = await open(st, { init: FAKE_SCANNER, contextOptions: { permissions: ['camera'] } });
    const { page } = opened;
    await firstRunDone(opened);
    const toPairing = async () => {
      await page.evaluate(async () => (await import('./app.js')).pair());
      await page.getByLabel('Pairing link').waitFor();
    };
    const scanRuns = async () => {
      await page.getByRole('button', { name: 'Scan the code' }).click();
      await page.locator('[data-scan] video').waitFor();
      await page.waitForFunction((n) => window.scan.reads > n, await page.evaluate(() => window.scan.reads + 1));
    };
    const stopped = () =>
      page.evaluate(() => ({
        tracks: window.scan.streams.flatMap((s) => s.getTracks()).every((tr) => tr.readyState === 'ended'),
        card: document.querySelectorAll('[data-scan]').length,
      }));

    await toPairing();
    await scanRuns();
    // the camera's card, under the pairing card, is brought into view with its Cancel
    await page.waitForFunction(() => {
      const cancel = document.querySelector('[data-scan] button').getBoundingClientRect();
      return cancel.top >= 0 && cancel.bottom <= innerHeight;
    }, null, { timeout: 5000 });
    assert.deepEqual(await page.evaluate(() => [window.scan.formats, window.scan.constraints]), [
      ['qr_code'],
      { video: { facingMode: 'environment' }, audio: false },
    ]);
    // Back ends the scan: the camera stops and no read runs after it
    await page.getByRole('button', { name: 'Back' }).click();
    await page.locator('[data-screen=computers]').waitFor();
    assert.deepEqual(await stopped(), { tracks: true, card: 0 });
    const reads = await page.evaluate(() => window.scan.reads);
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => window.scan.reads), reads);

    await toPairing();
    await scanRuns();
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(await stopped(), { tracks: true, card: 0 });
    assert.equal(await page.locator('[data-screen=pair]').count(), 1);
    assert.deepEqual(await page.evaluate(() => window.opened), []);

    await scanRuns();
    await page.evaluate((link) => {
      window.scan.answer = link;
    }, LINK);
    await page.waitForFunction(() => window.opened.length === 1);
    assert.deepEqual(await page.evaluate(() => window.opened), [LINK]);
    assert.deepEqual(await stopped(), { tracks: true, card: 0 });

    // a screen put in place without show() (a session opened by a handed-over link) ends it too
    await page.evaluate(() => {
      window.scan.answer = null;
    });
    await toPairing();
    await scanRuns();
    await page.evaluate(() => document.getElementById('app').replaceChildren());
    await page.waitForFunction(() => window.scan.streams.flatMap((s) => s.getTracks()).every((tr) => tr.readyState === 'ended'));

    await toPairing();
    await page.evaluate(() => {
      window.scan.refuse = true;
    });
    await page.getByRole('button', { name: 'Scan the code' }).click();
    await page.getByText('The camera could not be opened.').waitFor();
    assertNoProblems(opened, allowed);
  });

  await t.test('settings: applied at once, written after, kept across a reload', async (st) => {
    const opened = await open(st);
    const { page } = opened;
    await firstRunDone(opened);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('[data-screen=settings]').waitFor();
    assert.equal(await page.getByLabel('Connection service (advanced)').count(), 0, 'inside the app only');
    assert.equal(await page.getByLabel('Touch').count(), 0, 'touch devices only');
    const protocol = await page.evaluate(async () => (await import('./app.js')).page.state.core.version.protocol);
    assert.equal(typeof protocol, 'number');
    const about = await page.locator('[data-card=about] p').first().innerText();
    assert.ok(about.startsWith(`Norvo OS Remote Control 0.1.0 (protocol ${protocol}). Sessions are end-to-end encrypted`), about);

    // a write that never ends: the theme shows all the same
    await swapStore(page, 'never');
    await page.getByLabel('Theme').selectOption('light');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.norvoOsTheme), 'light');
    assert.equal(await page.evaluate(async () => (await import('./app.js')).page.state.settings.theme), 'light');
    await swapStore(page, 'restore');

    await page.getByLabel('Theme').selectOption('deep');
    await page.getByLabel('Glass').selectOption('reduced');
    await page.getByLabel('Frame rate').selectOption('120');
    await page.getByLabel('Frame generation').selectOption('auto');
    await page.getByLabel('Picture').selectOption('performance');
    await page.getByLabel('Upscaling').selectOption('off');
    await page.getByLabel('Sync clipboard').uncheck();
    await page.getByLabel('Show connection details').check();
    assert.deepEqual(await page.evaluate(() => [...document.documentElement.classList].sort()), ['deep', 'glass', 'glass-reduced']);

    // resolution: other size empty stores nothing; a typed size is read and written back
    await page.getByLabel('Resolution').selectOption('other');
    const size = page.getByLabel('Other size');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Other size');
    await size.fill('12345x1000');
    await size.press('Tab');
    await page.getByText('A size is a width x height, from 320 x 240 to 7680 x 4320.').waitFor();
    await size.fill('1920 × 1080');
    await size.press('Tab');
    await page.waitForFunction(async () => (await (await import('./app.js')).page.state.store.settings()).resolution === '1920x1080');
    assert.equal(await size.inputValue(), '1920x1080');
    assert.equal(await page.locator('[data-card=session] [role=alert]').innerText(), '');

    const want = { theme: 'deep', glass: 'reduced', syncClipboard: false, rendezvous: '', pointerMode: 'direct', stats: true, sound: true,
      frameRate: '120', resolution: '1920x1080', upscaling: 'off', frameGen: 'auto', prefer: 'performance' };
    await page.waitForFunction(async () => (await (await import('./app.js')).page.state.store.settings()).stats === true);
    assert.deepEqual(await stored(page), want);

    await page.reload();
    await page.locator('[data-screen=computers]').waitFor();
    // the stored theme is a change at the start: its switching mark goes two frames later, which
    // a busy machine may not have drawn by the time the first screen is in place
    await page.waitForFunction(() => !document.documentElement.classList.contains('theme-switching'));
    assert.deepEqual(await page.evaluate(() => [...document.documentElement.classList].sort()), ['deep', 'glass', 'glass-reduced']);
    await page.getByRole('button', { name: 'Settings' }).click();
    assert.equal(await page.getByLabel('Theme').inputValue(), 'deep');
    assert.equal(await page.getByLabel('Frame rate').inputValue(), '120');
    assert.equal(await page.getByLabel('Resolution').inputValue(), '1920x1080');
    assert.equal(await page.getByLabel('Other size').isHidden(), true);
    assert.equal(await page.getByLabel('Sync clipboard').isChecked(), false);
    assert.equal(await page.getByLabel('Show connection details').isChecked(), true);

    // a stored size that is not listed shows as another size
    await page.evaluate(async () => {
      const app = await import('./app.js');
      app.page.state.settings = await app.page.state.store.setSettings({ resolution: '3440x1440' });
      app.settingsScreen();
    });
    assert.equal(await page.getByLabel('Resolution').inputValue(), 'other');
    assert.equal(await page.getByLabel('Other size').inputValue(), '3440x1440');
    assertNoProblems(opened, allowed);
  });

  await t.test('settings in the app: the connection service is checked, and Saved. comes only after both writes', async (st) => {
    const opened = await open(st, { init: AS_APP });
    const { page } = opened;
    await firstRunDone(opened);
    await page.getByRole('button', { name: 'Settings' }).click();
    const service = page.getByLabel('Connection service (advanced)');
    const name = page.locator('[data-card=device]').getByLabel('Device name');
    const problem = page.locator('[data-card=device] [role=alert]');
    const save = page.getByRole('button', { name: 'Save' });
    assert.equal(await name.inputValue(), 'Desk tablet');

    await name.fill('Renamed');
    await service.fill('http://rv.example');
    await save.click();
    assert.equal(await problem.innerText(), 'The connection service must be an https address.');
    assert.equal((await page.evaluate(async () => (await import('./app.js')).page.state.store.device())).name, 'Desk tablet');
    assert.equal((await stored(page)).rendezvous, '');

    await name.fill('   ');
    await service.fill('https://rv.example');
    await save.click();
    await page.getByText('A device name is needed.').waitFor();

    // the second write fails: its message, not "Saved."
    await swapStore(page, 'fail');
    await name.fill('Renamed');
    await save.click();
    await page.getByText('The disk is full.').waitFor();
    await swapStore(page, 'restore');

    await service.fill('  http://127.0.0.1:8443/x  ');
    await save.click();
    await page.getByText('Saved.').waitFor();
    assert.equal((await stored(page)).rendezvous, 'http://127.0.0.1:8443/x');
    const state = await page.evaluate(async () => {
      const app = (await import('./app.js')).page.state;
      return { device: app.device, rendezvous: app.settings.rendezvous, stored: await app.store.device() };
    });
    assert.deepEqual(state, {
      device: { name: 'Renamed', platform: 'app-linux' },
      rendezvous: 'http://127.0.0.1:8443/x',
      stored: { name: 'Renamed', platform: 'app-linux' },
    });
    assertNoProblems(opened, allowed);
  });

  await t.test('the confirmation card over a session, and toasts', async (st) => {
    const opened = await open(st);
    const { page } = opened;
    await firstRunDone(opened);
    await page.evaluate(() => {
      const s = document.createElement('div');
      s.className = 'session';
      document.getElementById('app').replaceChildren(s);
      window.answers = [];
    });
    const ask = (offer) =>
      page.evaluate(async (offer) => {
        const app = await import('./app.js');
        app.confirmPairing(offer).then((yes) => window.answers.push(yes));
      }, offer);
    await ask({ hostName: '<i>Studio</i>', scope: 'view', fingerprint: 'ab12 cd34 ef56 0a9b' });
    const dialog = page.getByRole('dialog', { name: 'Pair with <i>Studio</i>?' });
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('aria-modal'), 'true');
    assert.equal(await dialog.locator('.fingerprint').innerText(), 'AB12 CD34 EF56 0A9B');
    assert.match(await dialog.innerText(), /Settings > This computer > Remote control\. This device will see the computer's screen\./);
    // the card itself holds the focus: a second Enter presses nothing
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'dialog');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    assert.equal(await dialog.count(), 1);
    assert.deepEqual(await page.evaluate(() => window.answers), []);
    // Tab and Shift+Tab cycle through its two buttons and never leave it
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    const tabs = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      tabs.push(await focused());
    }
    assert.deepEqual(tabs, ['Cancel', 'Pair', 'Cancel', 'Pair', 'Cancel']);
    // a focus moved behind it by a script comes back to the card
    await page.evaluate(() => {
      const behind = document.createElement('textarea');
      behind.className = 'behind';
      document.querySelector('.session').prepend(behind);
      behind.focus();
    });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'dialog');
    await page.evaluate(() => document.querySelector('.behind').remove());
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForFunction(() => window.answers.length === 1);
    assert.equal(await page.locator('.session > *').count(), 0, 'no layer left behind');

    // Esc answers no and takes the layer away
    await ask({ hostName: 'Desk', scope: 'control', fingerprint: 'ab12 cd34 ef56 0a9b' });
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.answers.length === 2);
    assert.deepEqual(await page.evaluate(() => window.answers), [false, false]);
    assert.equal(await page.locator('.session > *').count(), 0);

    await ask({ hostName: 'Desk', scope: 'control', fingerprint: 'ab12 cd34 ef56 0a9b' });
    await page.getByText('This device will see and control the computer.', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Pair', exact: true }).click();
    await page.waitForFunction(() => window.answers.length === 3);
    assert.deepEqual(await page.evaluate(() => window.answers), [false, false, true]);
    assert.equal(await page.locator('.session > *').count(), 0);

    await page.evaluate(async () => {
      const app = await import('./app.js');
      const s = document.querySelector('.session');
      app.toast(s, '<b>first</b>', 150);
      app.toast(s, 'second', 400);
    });
    assert.deepEqual(await page.getByRole('status').allInnerTexts(), ['<b>first</b>', 'second']);
    await page.waitForFunction(() => document.querySelectorAll('.toast').length === 1);
    await page.waitForFunction(() => document.querySelectorAll('.toast').length === 0);

    // a flood of notices: 100 every 100 ms for 3 s leaves only the newest few, each of a readable length
    const flood = await page.evaluate(async () => {
      const app = await import('./app.js');
      const s = document.querySelector('.session');
      let most = 0;
      let sent = 0;
      const long = 'x'.repeat(16_000);
      await new Promise((done) => {
        const every = setInterval(() => {
          for (let i = 0; i < 100; i++) app.toast(s, `${sent++} ${long}`);
          most = Math.max(most, s.querySelectorAll('.toast').length);
          if (sent >= 3000) {
            clearInterval(every);
            done();
          }
        }, 100);
      });
      const live = [...s.querySelectorAll('.toast')].map((t) => t.textContent);
      return { most, sent, live, max: app.TOAST_MAX, chars: app.TOAST_CHARS };
    });
    assert.equal(flood.sent, 3000);
    assert.ok(flood.most <= flood.max, `${flood.most} toasts at once`);
    assert.equal(flood.live.length, flood.max);
    assert.ok(flood.live.at(-1).startsWith('2999 '), 'the newest stays');
    for (const text of flood.live) {
      assert.equal(Array.from(text).length, flood.chars);
      assert.ok(text.endsWith('…'));
    }
    // a short text is left whole, and a cut never splits a character in two
    const cut = await page.evaluate(async () => {
      const app = await import('./app.js');
      return [app.toastText('Copied.'), app.toastText('😀'.repeat(app.TOAST_CHARS + 5))];
    });
    assert.equal(cut[0], 'Copied.');
    assert.equal(Array.from(cut[1]).length, 160);
    assert.ok(cut[1].endsWith('😀…'));
    assertNoProblems(opened, allowed);
  });
});
