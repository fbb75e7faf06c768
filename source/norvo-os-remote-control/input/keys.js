// The keyboard's rules: which key events type a character, which belong to an
// input method, and what a soft keyboard's edit turns into.

const isControlChar = (c) => c < 0x20 || (c >= 0x7f && c <= 0x9f);

/**
 * [Pure] The character a key press types, or null: a key named by exactly one
 * code point that is no control character, pressed without Ctrl, Alt or Meta
 * (the characters of AltGr count as typed).
 */
export function typedText(event) {
  const key = event.key;
  if (typeof key !== 'string' || key === '') return null;
  const c = key.codePointAt(0);
  if (String.fromCodePoint(c).length !== key.length || isControlChar(c)) return null;
  const altGraph = typeof event.getModifierState === 'function' && event.getModifierState('AltGraph') === true;
  if (!altGraph && (event.ctrlKey || event.altKey || event.metaKey)) return null;
  return key;
}

const IME_KEYS = new Set(['Process', 'Unidentified', 'Dead']);

/** [Pure] Whether a key event belongs to an input method or a soft keyboard, whose text comes as input events. */
export function isImeKey(event) {
  return event.isComposing === true || event.keyCode === 229 || IME_KEYS.has(event.key);
}

/** [Pure] Ctrl or Meta with V and without Alt: left to the browser, whose paste event carries the text. */
export function isPasteKey(event) {
  return (event.key === 'v' || event.key === 'V') && (event.ctrlKey || event.metaKey) && !event.altKey;
}

const TAPS = Object.freeze({
  insertLineBreak: 'Enter',
  insertParagraph: 'Enter',
  deleteContentBackward: 'Backspace',
  deleteWordBackward: 'Backspace',
  deleteContentForward: 'Delete',
});
const TEXTS = new Set(['insertText', 'insertReplacementText', 'insertFromComposition']);

/** [Pure] What a "beforeinput" of the keyboard sink does: a list of {text} and {tap: key name}. */
export function editActions(inputType, data) {
  if (TEXTS.has(inputType)) return typeof data === 'string' && data !== '' ? [{ text: data }] : [];
  return Object.hasOwn(TAPS, inputType) ? [{ tap: TAPS[inputType] }] : [];
}
