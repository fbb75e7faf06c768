// The look: normalising an appearance, the theme drawn, the root's classes and
// variables, the computer's custom colours and their colour arithmetic.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  normalizeAppearance, resolveTheme, appearanceClasses, customProperties, applyAppearanceToRoot, lookFor, applyLook,
  OMBREL_PROPERTY_NAMES, CUSTOM_PARTS,
} from '../look/appearance.js';
import { mix, rgba, luminance, contrast, betterInk, customColours, hexColour } from '../look/appearance_custom.js';
import { parseAppearance } from '../session.js';
import { normalizeSettings } from '../store.js';

// A root element as far as the look touches it: a class list, inline properties, attributes.
function fakeRoot(classes = []) {
  const set = new Set(classes);
  const style = new Map();
  const attrs = new Map();
  return {
    classes: set,
    props: style,
    attrs,
    classList: {
      contains: (c) => set.has(c),
      add: (c) => set.add(c),
      remove: (c) => set.delete(c),
      toggle: (c, on) => (on ? set.add(c) : set.delete(c)),
    },
    style: {
      getPropertyValue: (n) => style.get(n) ?? '',
      setProperty: (n, v) => style.set(n, String(v)),
      removeProperty: (n) => style.delete(n),
    },
    setAttribute: (n, v) => attrs.set(n, String(v)),
  };
}

// Frames run only when the test says so.
function frames() {
  const queue = [];
  return {
    requestFrame: (fn) => queue.push(fn),
    step() {
      const now = queue.splice(0);
      for (const fn of now) fn();
    },
    get pending() {
      return queue.length;
    },
  };
}

test('normalizeAppearance', async (t) => {
  const defaults = { theme: 'dark', glass: 'on', reduceMotion: false, customBase: 'dark', custom: {} };
  const rows = [
    ['nothing', undefined, defaults],
    ['not an object', 'light', defaults],
    ['an array', ['light'], defaults],
    ['every field valid', { theme: 'custom', glass: 'reduced', reduceMotion: true, customBase: 'light', custom: { accent: '#FF0000' } },
      { theme: 'custom', glass: 'reduced', reduceMotion: true, customBase: 'light', custom: { accent: '#ff0000' } }],
    ['invalid fields take their defaults', { theme: 'purple', glass: 'yes', reduceMotion: 'true', customBase: 'system' }, defaults],
    ['follow is a setting, not a theme', { theme: 'follow' }, defaults],
    ['system is kept', { theme: 'system' }, { ...defaults, theme: 'system' }],
    ['bad parts dropped, good ones kept', { custom: { accent: '#12345', text: '#abcdef', shadow: '#000000', panels: 'red', borders: '#1F363D' } },
      { ...defaults, custom: { text: '#abcdef', borders: '#1f363d' } }],
    ['custom that is not an object', { custom: '#ffffff' }, defaults],
  ];
  for (const [name, value, want] of rows) {
    await t.test(name, () => {
      const got = normalizeAppearance(value);
      assert.deepEqual({ ...got, custom: { ...got.custom } }, want);
      assert.ok(Object.isFrozen(got) && Object.isFrozen(got.custom));
    });
  }
  await t.test('parts come out in their fixed order', () => {
    const got = normalizeAppearance({ custom: { bubbles: '#000001', background: '#000002', accent: '#000003' } });
    assert.deepEqual(Object.keys(got.custom), ['background', 'accent', 'bubbles']);
  });
  await t.test("the computer's appearance as its welcome carries it", () => {
    const got = normalizeAppearance(parseAppearance('{"theme":"light","glass":"off"}'));
    assert.equal(got.theme, 'light');
    assert.equal(got.glass, 'off');
    assert.equal(normalizeAppearance(parseAppearance('not json')).theme, 'dark');
  });
});

test('resolveTheme', () => {
  const rows = [
    ['light', false, undefined, 'light'],
    ['deep', true, undefined, 'deep'],
    ['dark', true, undefined, 'dark'],
    ['system', true, undefined, 'light'],
    ['system', false, undefined, 'dark'],
    ['custom', true, 'deep', 'deep'],
    ['custom', false, 'light', 'light'],
    ['custom', true, 'sepia', 'dark'],
    ['custom', true, undefined, 'dark'],
    ['follow', true, undefined, 'dark'],
    [undefined, true, undefined, 'dark'],
  ];
  for (const [theme, light, base, want] of rows) assert.equal(resolveTheme(theme, light, base), want, `${theme} ${light} ${base}`);
});

test('appearanceClasses', () => {
  const c = (value, light = false) => appearanceClasses(normalizeAppearance(value), light);
  assert.deepEqual(c({}), { light: false, deep: false, custom: false, glass: true, 'glass-reduced': false, 'reduce-motion': false });
  assert.deepEqual(c({ theme: 'custom', customBase: 'deep', glass: 'reduced', reduceMotion: true }), {
    light: false, deep: true, custom: true, glass: true, 'glass-reduced': true, 'reduce-motion': true,
  });
  assert.equal(c({ theme: 'system' }, true).light, true);
  assert.equal(c({ glass: 'off' }).glass, false);
});

test('colour arithmetic', async (t) => {
  await t.test('mix rounds half up and clamps', () => {
    const rows = [
      ['#10242a', '#e6efed', 0.06, '#1d3036'],
      ['#10242a', '#0b1a1f', 0.4, '#0e2026'],
      ['#e6efed', '#0b1a1f', 0.3, '#a4afaf'],
      ['#e6efed', '#0b1a1f', 0.5, '#798586'],
      ['#ff0000', '#e6efed', 0.6, '#f08f8e'],
      ['#000000', '#010101', 0.5, '#010101'], // 0.5 rounds up
      ['#000000', '#ffffff', 0, '#000000'],
      ['#000000', '#ffffff', 1, '#ffffff'],
      ['#808080', '#ffffff', 2, '#ffffff'], // clamped
      ['#808080', '#000000', 2, '#000000'],
    ];
    for (const [a, b, tt, want] of rows) assert.equal(mix(a, b, tt), want, `${a} ${b} ${tt}`);
  });
  await t.test('rgba writes the shortest alpha', () => {
    assert.equal(rgba('#10242a', 0.98), 'rgba(16, 36, 42, 0.98)');
    assert.equal(rgba('#ff0000', 0.13), 'rgba(255, 0, 0, 0.13)');
    assert.equal(rgba('#0e2026', 0.8), 'rgba(14, 32, 38, 0.8)');
  });
  await t.test('luminance and contrast', () => {
    assert.equal(luminance('#000000'), 0);
    assert.ok(Math.abs(luminance('#ffffff') - 1) < 1e-12);
    assert.ok(Math.abs(contrast('#000000', '#ffffff') - 21) < 1e-9);
    assert.equal(contrast('#123456', '#123456'), 1);
    // the red accent: the dark base's background reads better than its text
    assert.ok(Math.abs(contrast('#ff0000', '#0b1a1f') - 4.44) < 0.05, String(contrast('#ff0000', '#0b1a1f')));
    assert.ok(Math.abs(contrast('#ff0000', '#e6efed') - 3.41) < 0.05, String(contrast('#ff0000', '#e6efed')));
    assert.equal(betterInk('#ff0000', '#0b1a1f', '#e6efed'), '#0b1a1f');
    assert.equal(betterInk('#808080', '#000000', '#000000'), '#000000');
    // a tie keeps the first
    assert.equal(betterInk('#777777', '#000001', '#000001'.toUpperCase()), '#000001');
  });
  await t.test('hex colours', () => {
    assert.equal(hexColour('#ABCDEF'), '#abcdef');
    for (const bad of ['#12345', '#1234567', 'abcdef', '#ggggg0', 0x123456, null]) assert.equal(hexColour(bad), null, String(bad));
  });
  await t.test('parts fall back to the base', () => {
    assert.deepEqual(customColours('light', { accent: '#ff0000', text: 'blue' }), {
      background: '#fdf6e3', panels: '#fffaf0', text: '#073642', accent: '#ff0000', borders: '#e6dec6', bubbles: '#073642',
    });
  });
});

test('the custom set', async (t) => {
  const props = (value) => customProperties(normalizeAppearance({ theme: 'custom', ...value }));
  await t.test('the dark base with no parts', () => {
    const p = props({});
    assert.deepEqual(Object.keys(p), [...OMBREL_PROPERTY_NAMES]);
    assert.equal(OMBREL_PROPERTY_NAMES.length, 20);
    const want = {
      'color-scheme': 'dark', '--bg': '#0b1a1f', '--bg-grad': '#0b1a1f', '--card': '#10242a', '--surface': '#10242a',
      '--card2': '#1d3036', '--surface2': '#1d3036', '--tint': '#0e2026', '--glass': 'rgba(16, 36, 42, 0.98)',
      '--chrome': 'rgba(16, 36, 42, 0.86)', '--lq-bg': 'rgba(16, 36, 42, 0.8)', '--ink': '#e6efed', '--soft': '#a4afaf',
      '--faint': '#798586', '--accent': '#7fcdbf', '--accent-tint': 'rgba(127, 205, 191, 0.13)', '--pale': '#bde1db',
      '--solid-bg': '#7fcdbf', '--solid-ink': '#0b1a1f', '--rule': '#1f363d',
    };
    assert.deepEqual(p, want);
  });
  await t.test('a red accent on the dark base', () => {
    const p = props({ custom: { accent: '#ff0000' } });
    assert.equal(p['--pale'], '#f08f8e');
    assert.equal(p['--accent-tint'], 'rgba(255, 0, 0, 0.13)');
    assert.equal(p['--solid-ink'], '#0b1a1f');
    assert.equal(p['--solid-bg'], '#ff0000');
  });
  await t.test('the light base takes its own alphas and scheme', () => {
    const p = props({ customBase: 'light' });
    assert.equal(p['color-scheme'], 'light');
    assert.equal(p['--glass'], 'rgba(255, 250, 240, 0.98)');
    assert.equal(p['--chrome'], 'rgba(255, 250, 240, 0.88)');
    assert.equal(p['--lq-bg'], 'rgba(255, 250, 240, 0.84)');
  });
  await t.test('a light background on a dark base draws a light scheme', () => {
    assert.equal(props({ custom: { background: '#f0f0f0' } })['color-scheme'], 'light');
    assert.equal(props({ customBase: 'deep' })['color-scheme'], 'dark');
  });
  await t.test('a five-digit part or a part of another name is ignored, the rest still draws', () => {
    const p = props({ custom: { accent: '#12345', shadow: '#ff00ff', text: '#ffffff' } });
    assert.equal(p['--accent'], '#7fcdbf');
    assert.equal(p['--ink'], '#ffffff');
  });
  await t.test('bubbles draw nothing', () => {
    assert.deepEqual(props({ custom: { bubbles: '#ff00ff' } }), props({}));
    assert.ok(CUSTOM_PARTS.includes('bubbles'));
  });
  await t.test('any other theme has no set', () => {
    for (const theme of ['dark', 'deep', 'light', 'system']) assert.deepEqual(customProperties(normalizeAppearance({ theme, custom: { accent: '#ff0000' } })), {});
  });
});

test('applyAppearanceToRoot', async (t) => {
  await t.test('a root without a class list is left alone', () => {
    assert.equal(applyAppearanceToRoot(null, {}, false), false);
    assert.equal(applyAppearanceToRoot({}, {}, false), false);
  });
  await t.test('classes, the attribute and the switching mark for two frames', () => {
    const root = fakeRoot(['glass']);
    const f = frames();
    assert.equal(applyAppearanceToRoot(root, { theme: 'light', glass: 'reduced' }, false, f), true);
    assert.deepEqual([...root.classes].sort(), ['glass', 'glass-reduced', 'light', 'theme-switching']);
    assert.equal(root.attrs.get('data-norvo-os-theme'), 'light');
    f.step();
    assert.ok(root.classes.has('theme-switching'), 'still on after one frame');
    f.step();
    assert.ok(!root.classes.has('theme-switching'));
    assert.equal(f.pending, 0);
  });
  await t.test('the same appearance twice, or a change of glass alone, is no theme change', () => {
    const root = fakeRoot();
    const f = frames();
    applyAppearanceToRoot(root, { theme: 'deep' }, false, f);
    f.step();
    f.step();
    assert.equal(applyAppearanceToRoot(root, { theme: 'deep' }, false, f), false);
    assert.equal(applyAppearanceToRoot(root, { theme: 'deep', glass: 'off' }, false, f), false);
    assert.ok(!root.classes.has('theme-switching'));
    assert.ok(!root.classes.has('glass'));
    assert.equal(f.pending, 0);
  });
  await t.test('custom colours come and go as inline variables', () => {
    const root = fakeRoot();
    const f = frames();
    applyAppearanceToRoot(root, { theme: 'custom', customBase: 'deep', custom: { accent: '#ff0000' } }, false, f);
    assert.equal(root.props.size, 20);
    assert.ok(root.classes.has('deep') && root.classes.has('custom'));
    assert.equal(root.attrs.get('data-norvo-os-theme'), 'deep');
    f.step();
    f.step();
    // a change of a colour alone is a theme change
    assert.equal(applyAppearanceToRoot(root, { theme: 'custom', customBase: 'deep', custom: { accent: '#00ff00' } }, false, f), true);
    assert.equal(root.props.get('--accent'), '#00ff00');
    applyAppearanceToRoot(root, { theme: 'light' }, false, f);
    assert.equal(root.props.size, 0);
    assert.ok(!root.classes.has('custom') && !root.classes.has('deep'));
  });
  await t.test('a stray inline variable counts as a change and is removed', () => {
    const root = fakeRoot();
    root.props.set('--ink', '#123456');
    assert.equal(applyAppearanceToRoot(root, {}, false, frames()), true);
    assert.equal(root.props.size, 0);
  });
});

test('applyLook: what the settings and the computer give', async (t) => {
  const look = (settings, host) => lookFor(normalizeSettings(settings), host);
  const rows = [
    ['follow without a computer: dark with the glass setting', { theme: 'follow', glass: 'reduced' }, null, { theme: 'dark', glass: 'reduced' }],
    ["follow takes the computer's theme and glass", { theme: 'follow' }, { theme: 'light', glass: 'off' }, { theme: 'light', glass: 'off' }],
    ['follow with a computer that names neither', { theme: 'follow', glass: 'off' }, { reduceMotion: true }, { theme: 'dark', glass: 'off' }],
    ["follow with the computer's invalid glass keeps the setting", { theme: 'follow', glass: 'off' }, { glass: 'frosted' }, { theme: 'dark', glass: 'off' }],
    ['a theme of its own ignores the computer', { theme: 'dark', glass: 'on' }, { theme: 'custom', glass: 'off', custom: { accent: '#ff0000' } }, { theme: 'dark', glass: 'on' }],
    ['system passes through', { theme: 'system' }, null, { theme: 'system', glass: 'on' }],
    ['follow with a custom computer', { theme: 'follow' }, { theme: 'custom', customBase: 'deep', custom: { accent: '#ff0000' } }, { theme: 'custom', glass: 'on' }],
  ];
  for (const [name, settings, host, want] of rows) {
    await t.test(name, () => {
      const got = look(settings, host);
      assert.equal(got.theme, want.theme);
      assert.equal(got.glass, want.glass);
      assert.equal(got.reduceMotion, false);
    });
  }
  await t.test("the computer's colours always pass, and only custom draws them", () => {
    const host = { theme: 'custom', customBase: 'deep', custom: { accent: '#ff0000' }, reduceMotion: true };
    const got = look({ theme: 'dark' }, host);
    assert.equal(got.customBase, 'deep');
    assert.deepEqual({ ...got.custom }, { accent: '#ff0000' });
    assert.deepEqual(customProperties(got), {});
  });
  await t.test('on the document root, with the system preference', () => {
    const root = fakeRoot();
    const scope = (light) => ({ document: { documentElement: root }, matchMedia: () => ({ matches: light }) });
    applyLook(normalizeSettings({ theme: 'system' }), null, scope(true));
    assert.ok(root.classes.has('light'));
    applyLook(normalizeSettings({ theme: 'system' }), null, scope(false));
    assert.ok(!root.classes.has('light'));
    applyLook(normalizeSettings({ theme: 'follow' }), { theme: 'custom', customBase: 'deep', custom: { accent: '#ff0000' } }, scope(false));
    assert.equal(root.props.size, 20);
    applyLook(normalizeSettings({ theme: 'light' }), null, scope(false));
    assert.equal(root.props.size, 0);
  });
});
