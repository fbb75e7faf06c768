// A computer's own colours: the six parts it may send, the bases they draw on,
// and the colour arithmetic that turns them into the page's theme variables.

/** The parts of a custom colour set, in their fixed order. */
export const CUSTOM_PARTS = Object.freeze(['background', 'panels', 'text', 'accent', 'borders', 'bubbles']);

/** The bases a custom theme draws on. */
export const CUSTOM_BASES = Object.freeze(['dark', 'deep', 'light']);

/** Each base's own colours, part by part. */
export const BASE_COLOURS = Object.freeze({
  dark: Object.freeze({ background: '#0b1a1f', panels: '#10242a', text: '#e6efed', accent: '#7fcdbf', borders: '#1f363d', bubbles: '#1f4a45' }),
  deep: Object.freeze({ background: '#000000', panels: '#0e0e0e', text: '#e8e8e8', accent: '#d4d4d4', borders: '#262626', bubbles: '#2b2b2b' }),
  light: Object.freeze({ background: '#fdf6e3', panels: '#fffaf0', text: '#073642', accent: '#2aa198', borders: '#e6dec6', bubbles: '#073642' }),
});

/** The alphas of each base's floating surfaces. */
export const BASE_ALPHAS = Object.freeze({
  dark: Object.freeze({ glass: 0.98, chrome: 0.86, lens: 0.8 }),
  deep: Object.freeze({ glass: 0.98, chrome: 0.86, lens: 0.8 }),
  light: Object.freeze({ glass: 0.98, chrome: 0.88, lens: 0.84 }),
});

/** Every name the custom set may write on the root, in order. */
export const OMBREL_PROPERTY_NAMES = Object.freeze([
  'color-scheme', '--bg', '--bg-grad', '--card', '--surface', '--card2', '--surface2', '--tint', '--glass', '--chrome',
  '--lq-bg', '--ink', '--soft', '--faint', '--accent', '--accent-tint', '--pale', '--solid-bg', '--solid-ink', '--rule',
]);

const HEX = /^#[0-9a-f]{6}$/i;

/** [Pure] A colour "#rrggbb" in lower case, or null for anything else. */
export function hexColour(value) {
  return typeof value === 'string' && HEX.test(value) ? value.toLowerCase() : null;
}

/** [Pure] The base a custom theme draws on: one of the three, else "dark". */
export const customBase = (base) => (CUSTOM_BASES.includes(base) ? base : 'dark');

const channels = (c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));

// Half up, after dropping the noise of binary fractions (0.06 * 214 is 12.84 exactly, not 12.8399…).
const roundHalfUp = (v) => Math.floor(Math.round(v * 1e9) / 1e9 + 0.5);
const byte = (v) => Math.min(255, Math.max(0, roundHalfUp(v)));

/** [Pure] a moved toward b by t, channel by channel in sRGB. */
export function mix(a, b, t) {
  const ca = channels(a);
  const cb = channels(b);
  return `#${ca.map((v, i) => byte(v + (cb[i] - v) * t).toString(16).padStart(2, '0')).join('')}`;
}

/** [Pure] The colour as an rgba() text with the alpha as its shortest decimal. */
export function rgba(c, alpha) {
  const [r, g, b] = channels(c);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

const linear = (v) => {
  const c = v / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};

/** [Pure] The relative luminance of a colour. */
export function luminance(c) {
  const [r, g, b] = channels(c).map(linear);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

/** [Pure] The contrast of two colours, from 1 to 21. */
export function contrast(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

/** [Pure] Of two inks, the one that reads better on the fill; the first on a tie. */
export const betterInk = (fill, first, second) => (contrast(second, fill) > contrast(first, fill) ? second : first);

/** [Pure] The six colours drawn: the valid parts given, the base's for the rest. */
export function customColours(base, parts = {}) {
  const own = BASE_COLOURS[customBase(base)];
  const out = {};
  for (const part of CUSTOM_PARTS) out[part] = hexColour(parts?.[part]) ?? own[part];
  return out;
}

/**
 * [Pure] The variables of a custom theme on the given base with the given parts,
 * as [name, value] pairs in the order of OMBREL_PROPERTY_NAMES.
 */
export function customSet(base, parts) {
  const b = customBase(base);
  const { background, panels, text, accent, borders } = customColours(b, parts);
  const alphas = BASE_ALPHAS[b];
  const raised = mix(panels, text, 0.06);
  const values = {
    'color-scheme': luminance(background) < 0.18 ? 'dark' : 'light',
    '--bg': background,
    '--bg-grad': background,
    '--card': panels,
    '--surface': panels,
    '--card2': raised,
    '--surface2': raised,
    '--tint': mix(panels, background, 0.4),
    '--glass': rgba(panels, alphas.glass),
    '--chrome': rgba(panels, alphas.chrome),
    '--lq-bg': rgba(panels, alphas.lens),
    '--ink': text,
    '--soft': mix(text, background, 0.3),
    '--faint': mix(text, background, 0.5),
    '--accent': accent,
    '--accent-tint': rgba(accent, 0.13),
    '--pale': mix(accent, text, 0.6),
    '--solid-bg': accent,
    '--solid-ink': betterInk(accent, background, text),
    '--rule': borders,
  };
  return OMBREL_PROPERTY_NAMES.map((name) => [name, values[name]]);
}
