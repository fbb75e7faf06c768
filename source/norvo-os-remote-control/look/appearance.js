// The page's look: an appearance (theme, glass, reduced motion and a computer's
// own colours) turned into classes, one attribute and colour variables on the
// root element, in one synchronous step, so the next frame shows the new theme.
import { CUSTOM_PARTS, customBase, customSet, hexColour, OMBREL_PROPERTY_NAMES } from './appearance_custom.js';

export { CUSTOM_PARTS, BASE_COLOURS, OMBREL_PROPERTY_NAMES } from './appearance_custom.js';

export const THEMES = Object.freeze(['dark', 'deep', 'light', 'system', 'custom']);
export const GLASS = Object.freeze(['on', 'reduced', 'off']);
export const LIGHT_QUERY = '(prefers-color-scheme: light)';
/** The root's classes that an appearance sets, each on or off. */
export const APPEARANCE_CLASSES = Object.freeze(['light', 'deep', 'custom', 'glass', 'glass-reduced', 'reduce-motion']);
const SWITCHING = 'theme-switching';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** [Pure] The appearance with every field valid; anything invalid or missing takes its default. Frozen. */
export function normalizeAppearance(value) {
  const v = isObject(value) ? value : {};
  const custom = {};
  if (isObject(v.custom)) {
    for (const part of CUSTOM_PARTS) {
      const colour = hexColour(v.custom[part]);
      if (colour) custom[part] = colour;
    }
  }
  return Object.freeze({
    theme: THEMES.includes(v.theme) ? v.theme : 'dark',
    glass: GLASS.includes(v.glass) ? v.glass : 'on',
    reduceMotion: v.reduceMotion === true,
    customBase: customBase(v.customBase),
    custom: Object.freeze(custom),
  });
}

/** [Pure] The theme drawn: "light", "deep" or "dark". The system never chooses deep. */
export function resolveTheme(theme, systemLight, base = 'dark') {
  if (theme === 'light' || theme === 'deep') return theme;
  if (theme === 'system') return systemLight ? 'light' : 'dark';
  if (theme === 'custom') return customBase(base);
  return 'dark';
}

/** [Pure] The six classes of the root, each true or false, for a normalised appearance. */
export function appearanceClasses(appearance, systemLight) {
  const drawn = resolveTheme(appearance.theme, systemLight, appearance.customBase);
  return {
    light: drawn === 'light',
    deep: drawn === 'deep',
    custom: appearance.theme === 'custom',
    glass: appearance.glass !== 'off',
    'glass-reduced': appearance.glass === 'reduced',
    'reduce-motion': appearance.reduceMotion === true,
  };
}

/** [Pure] The custom theme's variables (name to value) for theme "custom"; none for any other. */
export function customProperties(appearance) {
  if (appearance?.theme !== 'custom') return {};
  return Object.fromEntries(customSet(appearance.customBase, appearance.custom));
}

const defaultFrame = () =>
  typeof globalThis.requestAnimationFrame === 'function'
    ? (fn) => globalThis.requestAnimationFrame(fn)
    : (fn) => setTimeout(fn, 16);

/**
 * [Command] Puts the appearance on root. Answers whether the theme drawn or the
 * custom colours changed; a root without a class list is left alone (false).
 */
export function applyAppearanceToRoot(root, value, systemLight, { requestFrame = defaultFrame() } = {}) {
  if (!root?.classList || !root.style) return false;
  const appearance = normalizeAppearance(value);
  const classes = appearanceClasses(appearance, Boolean(systemLight));
  const props = customProperties(appearance);
  const changed =
    ['light', 'deep', 'custom'].some((c) => root.classList.contains(c) !== classes[c]) ||
    OMBREL_PROPERTY_NAMES.some((name) => root.style.getPropertyValue(name) !== (props[name] ?? ''));
  if (changed) root.classList.add(SWITCHING);
  for (const c of APPEARANCE_CLASSES) root.classList.toggle(c, classes[c]);
  for (const name of OMBREL_PROPERTY_NAMES) {
    if (name in props) root.style.setProperty(name, props[name]);
    else root.style.removeProperty(name);
  }
  root.setAttribute('data-norvo-os-theme', classes.light ? 'light' : classes.deep ? 'deep' : 'dark');
  // The first frame in the new theme is drawn with the class on, so a style
  // that holds transitions off under it never animates a colour.
  if (changed) requestFrame(() => requestFrame(() => root.classList.remove(SWITCHING)));
  return changed;
}

/** [Query] Whether the system prefers light now. */
export function systemPrefersLight(scope = globalThis) {
  return typeof scope.matchMedia === 'function' && Boolean(scope.matchMedia(LIGHT_QUERY).matches);
}

/**
 * [Pure] The appearance the page draws from the settings and, when given, the
 * computer's own appearance: "follow" takes the computer's theme (dark without
 * one) and its glass when it names one. The computer's colours always pass; only
 * a "custom" theme, which only the computer can give, draws them.
 */
export function lookFor(settings, hostAppearance = null) {
  const host = isObject(hostAppearance) ? hostAppearance : null;
  const follow = settings?.theme === 'follow';
  const hostLook = normalizeAppearance(host);
  return normalizeAppearance({
    theme: follow ? hostLook.theme : settings?.theme,
    glass: follow && GLASS.includes(host?.glass) ? host.glass : settings?.glass,
    customBase: hostLook.customBase,
    custom: hostLook.custom,
  });
}

/** [Command] The page's rule: draws the look of the settings (and a computer's appearance) on the document's root. */
export function applyLook(settings, hostAppearance = null, scope = globalThis) {
  const root = scope.document?.documentElement;
  return applyAppearanceToRoot(root, lookFor(settings, hostAppearance), systemPrefersLight(scope));
}
