// The look of the built page in Chromium: each theme's computed colours, the
// system's preference followed at once, a computer's own colours, glass and its
// selection fills, reduced motion, and the two faces loaded from the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildDist, openDist, assertNoProblems, notBuilt } from '../../../testbed/dist-page.mjs';
import { useBrowser } from '../../../testbed/browser.mjs';

async function named(page) {
  const field = page.getByLabel('Device name');
  await field.waitFor();
  await field.fill('Desk');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.locator('[data-screen=computers]').waitFor();
}

// What a person sees drawn: the page, a card, a primary button, a pressed button and a toolbar.
const drawn = (page) =>
  page.evaluate(() => {
    const probe = document.createElement('div');
    probe.innerHTML =
      '<section class="card"></section><button class="primary"></button><button aria-pressed="true"></button><div class="toolbar"></div>';
    document.body.append(probe);
    const [card, primary, pressed, toolbar] = probe.children;
    const cs = (el) => getComputedStyle(el);
    const out = {
      theme: document.documentElement.dataset.norvoOsTheme,
      scheme: cs(document.documentElement).colorScheme,
      bg: cs(document.body).backgroundColor,
      ink: cs(document.body).color,
      card: cs(card).backgroundColor,
      rule: cs(card).borderTopColor,
      primary: cs(primary).backgroundColor,
      primaryInk: cs(primary).color,
      pressed: cs(pressed).backgroundColor,
      toolbarBlur: cs(toolbar).backdropFilter,
      toolbarFill: cs(toolbar).backgroundColor,
      toolbarMotion: cs(toolbar).transitionDuration,
    };
    probe.remove();
    return out;
  });

const choose = async (page, label, value) => {
  await page.getByLabel(label).selectOption(value);
};

test('the look of the built page', async (t) => {
  const dist = await buildDist(t);
  const allowed = notBuilt(dist);
  const browser = await useBrowser(t);

  await t.test("each theme's colours, applied as it is chosen", async (st) => {
    const opened = await openDist(st, dist, '/', { browser });
    const { page } = opened;
    await named(page);
    // follow, with no computer: dark
    assert.deepEqual(await drawn(page), {
      theme: 'dark', scheme: 'dark', bg: 'rgb(11, 26, 31)', ink: 'rgb(230, 239, 237)', card: 'rgb(16, 36, 42)', rule: 'rgb(31, 54, 61)',
      primary: 'rgb(195, 226, 220)', primaryInk: 'rgb(12, 34, 41)', pressed: 'rgba(36, 70, 78, 0.5)',
      toolbarBlur: 'blur(18px) saturate(1.4)', toolbarFill: 'rgba(14, 32, 38, 0.8)', toolbarMotion: '0.2s',
    });
    await page.getByRole('button', { name: 'Settings' }).click();
    await choose(page, 'Theme', 'light');
    const light = await drawn(page);
    assert.deepEqual(
      [light.theme, light.scheme, light.bg, light.ink, light.card, light.primary, light.primaryInk, light.pressed],
      ['light', 'light', 'rgb(253, 246, 227)', 'rgb(7, 54, 66)', 'rgb(255, 250, 240)', 'rgb(7, 54, 66)', 'rgb(253, 246, 227)', 'rgba(255, 253, 247, 0.78)'],
    );
    await choose(page, 'Theme', 'deep');
    const deep = await drawn(page);
    assert.deepEqual(
      [deep.theme, deep.scheme, deep.bg, deep.ink, deep.card, deep.rule, deep.primary, deep.primaryInk],
      ['deep', 'dark', 'rgb(0, 0, 0)', 'rgb(232, 232, 232)', 'rgb(14, 14, 14)', 'rgb(38, 38, 38)', 'rgb(218, 218, 218)', 'rgb(10, 10, 10)'],
    );
    await choose(page, 'Theme', 'dark');
    assert.equal((await drawn(page)).bg, 'rgb(11, 26, 31)');

    // the system's preference, followed at once
    await choose(page, 'Theme', 'system');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.norvoOsTheme === 'light');
    assert.equal((await drawn(page)).bg, 'rgb(253, 246, 227)');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.norvoOsTheme === 'dark');

    // glass: reduced keeps the blur but selects with the unglazed fill; off has neither
    await choose(page, 'Glass', 'reduced');
    const reduced = await drawn(page);
    assert.deepEqual([reduced.pressed, reduced.toolbarBlur], ['rgba(14, 32, 38, 0.82)', 'blur(18px) saturate(1.4)']);
    await choose(page, 'Glass', 'off');
    const off = await drawn(page);
    assert.deepEqual([off.pressed, off.toolbarBlur, off.toolbarFill], ['rgba(14, 32, 38, 0.82)', 'none', 'rgba(9, 22, 26, 0.86)']);
    assertNoProblems(opened, allowed);
  });

  await t.test("a computer's own colours, then the settings alone", async (st) => {
    const opened = await openDist(st, dist, '/', { browser });
    const { page } = opened;
    await named(page);
    const apply = (host, theme = 'follow') =>
      page.evaluate(
        async ({ host, theme }) => {
          const app = await import('./app.js');
          const settings = { ...app.page.state.settings, theme };
          const changed = app.applyLook(settings, host);
          // read in the same turn: two frames later the switching mark is gone
          return { changed, classes: [...document.documentElement.classList].sort() };
        },
        { host, theme },
      );
    const inline = () => page.evaluate(() => document.documentElement.style.length);
    const first = await apply({ theme: 'custom', customBase: 'deep', custom: { accent: '#ff0000', text: '#12345' } });
    assert.deepEqual(first, { changed: true, classes: ['custom', 'deep', 'glass', 'theme-switching'] });
    assert.equal(await inline(), 20);
    const custom = await drawn(page);
    assert.deepEqual([custom.theme, custom.bg, custom.ink, custom.primary, custom.primaryInk], [
      'deep', 'rgb(0, 0, 0)', 'rgb(232, 232, 232)', 'rgb(255, 0, 0)', 'rgb(0, 0, 0)',
    ]);
    await page.waitForFunction(() => !document.documentElement.classList.contains('theme-switching'));
    assert.deepEqual(await apply({ theme: 'custom', customBase: 'deep', custom: { accent: '#ff0000' } }), {
      changed: false,
      classes: ['custom', 'deep', 'glass'],
    }, 'the same again');

    // a light custom background draws a light scheme
    await apply({ theme: 'custom', custom: { background: '#f4f4f4', text: '#101010' } });
    assert.deepEqual([(await drawn(page)).scheme, (await drawn(page)).bg], ['light', 'rgb(244, 244, 244)']);

    // a theme of the settings' own never draws the computer's colours
    await apply({ theme: 'custom', custom: { accent: '#ff0000' } }, 'dark');
    assert.equal(await inline(), 0);
    // the computer's light theme without glass
    await apply({ theme: 'light', glass: 'off' });
    assert.deepEqual(await page.evaluate(() => [...document.documentElement.classList].filter((c) => c !== 'theme-switching')), ['light']);
    assertNoProblems(opened, allowed);
  });

  await t.test('reduced motion holds every transition off', async (st) => {
    const opened = await openDist(st, dist, '/', { browser });
    const { page } = opened;
    await named(page);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal((await drawn(page)).toolbarMotion, '0s');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal((await drawn(page)).toolbarMotion, '0.2s');
    await page.evaluate(() => document.documentElement.classList.add('reduce-motion'));
    assert.equal((await drawn(page)).toolbarMotion, '0s');
    assertNoProblems(opened, allowed);
  });

  await t.test('the session: its toolbar at the bottom, at the top on a phone; the body still; the hidden state wins', async (st) => {
    const opened = await openDist(st, dist, '/', { browser, contextOptions: { viewport: { width: 390, height: 844 } } });
    const { page } = opened;
    await named(page);
    const place = () =>
      page.evaluate(() => {
        const s = document.createElement('div');
        s.className = 'session';
        s.innerHTML =
          '<div class="stage"></div><div class="toolbar"><button class="compact">Sound</button></div><pre class="stats"></pre><div class="trackpad-cursor"></div><div class="drop-hint" hidden>x</div>';
        document.body.classList.add('in-session');
        document.getElementById('app').replaceChildren(s);
        const box = (sel) => s.querySelector(sel).getBoundingClientRect();
        const cs = (sel) => getComputedStyle(s.querySelector(sel));
        return {
          toolbarTop: Math.round(box('.toolbar').top),
          toolbarBottom: Math.round(innerHeight - box('.toolbar').bottom),
          button: [Math.round(box('.toolbar button').width) >= 48, Math.round(box('.toolbar button').height)],
          statsTop: Math.round(box('.stats').top),
          cursorMargin: cs('.trackpad-cursor').marginLeft,
          dropHint: cs('.drop-hint').display,
          body: [getComputedStyle(document.body).overflow, getComputedStyle(document.body).touchAction, getComputedStyle(document.body).backgroundColor],
        };
      });
    const plain = await place();
    assert.deepEqual([plain.toolbarBottom, plain.button[1], plain.statsTop, plain.cursorMargin, plain.dropHint], [12, 32, 8, '-7px', 'none']);
    assert.deepEqual(plain.body, ['hidden', 'none', 'rgb(0, 0, 0)']);
    await page.evaluate(() => document.documentElement.setAttribute('data-phone', ''));
    const phone = await place();
    assert.deepEqual([phone.toolbarTop, phone.button, phone.statsTop], [4, [true, 48], 68]);
    assertNoProblems(opened, allowed);
  });

  await t.test("the page's text face and its two marks load from the page", async (st) => {
    const opened = await openDist(st, dist, '/', { browser });
    const { page } = opened;
    await named(page);
    const fonts = await page.evaluate(async () => {
      const faces = await document.fonts.load('600 14px Geist', 'Aa\u2302\u23bf');
      await document.fonts.ready;
      return {
        loaded: faces.map((f) => [f.family, f.unicodeRange, f.weight, f.display, f.status]),
        body: getComputedStyle(document.body).fontFamily,
        marks: document.fonts.check('14px Geist', '\u2302\u23bf'),
        spacing: getComputedStyle(document.body).letterSpacing,
      };
    });
    assert.deepEqual(fonts.loaded.sort(), [
      ['Geist', 'U+0-10FFFF', '100 900', 'block', 'loaded'],
      ['Geist', 'U+2302, U+23BF', '100 900', 'block', 'loaded'],
    ]);
    assert.ok(fonts.body.startsWith('Geist,'), fonts.body);
    assert.equal(fonts.marks, true);
    assert.equal(fonts.spacing, '0.6px');
    assertNoProblems(opened, allowed);
  });
});
