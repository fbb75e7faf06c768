// The test computer's side of input, view area and files: it shows on its
// desktop the keys, clicks and wheel steps it received, lays its desktop out at
// the view area it was sent, reports each saved file with its SHA-256, and can
// announce a focused text field. It keeps a log that the tests read.
import { typedBy } from './payloads.js';

const NAMES = Object.freeze({
  0xff08: 'Backspace', 0xff09: 'Tab', 0xff0d: 'Enter', 0xff1b: 'Escape', 0xff51: 'Left', 0xff52: 'Up', 0xff53: 'Right', 0xff54: 'Down',
  0xffe1: 'Shift', 0xffe3: 'Control', 0xffe9: 'Alt', 0xffeb: 'Super', 0xfe03: 'AltGr', 0xffff: 'Delete',
});
const MAX_SIDE = 3840;
const even = (v) => Math.max(2, Math.min(MAX_SIDE, Math.round(v / 2) * 2));

export const keyName = (keysym) => NAMES[keysym] ?? (typedBy(keysym) || `0x${keysym.toString(16)}`);

/** What the computer received, for the tests: keys, buttons, wheel steps, view areas, fields announced. */
export function inputLog() {
  return { keys: [], buttons: [], wheel: { dx: 0, dy: 0, steps: [] }, viewports: [], fields: [], chord: new Set() };
}

const CHORD_KEYS = new Set([0xffe3, 0xffe9, 0xffeb]); // Control, Alt, Super

/** Whether a key event types its character: a press while no Control, Alt or Super is held (a chord types nothing). */
export function typesKey(log, ev) {
  if (CHORD_KEYS.has(ev.keysym)) {
    if (ev.pressed) log.chord.add(ev.keysym);
    else log.chord.delete(ev.keysym);
    return false;
  }
  return ev.pressed && log.chord.size === 0;
}

/** One input batch's keys, buttons and wheel steps, shown and logged. */
export function showInput(desktop, log, events) {
  for (const ev of events) {
    if (ev.type === 'key') {
      log.keys.push({ keysym: ev.keysym, pressed: ev.pressed, code: ev.code });
      desktop.note(`key ${keyName(ev.keysym)} ${ev.pressed ? 'down' : 'up'}${ev.code ? ` (${ev.code})` : ''}`);
    } else if (ev.type === 'button') {
      log.buttons.push({ button: ev.button, pressed: ev.pressed, x: ev.x, y: ev.y });
      desktop.note(`button ${ev.button} ${ev.pressed ? 'down' : 'up'} at ${ev.x},${ev.y}`);
    } else if (ev.type === 'wheel') {
      log.wheel.dx += ev.dx;
      log.wheel.dy += ev.dy;
      log.wheel.steps.push([ev.dx, ev.dy]);
      desktop.note(`wheel ${ev.dx},${ev.dy}`);
    }
  }
}

/** The view area: the desktop is laid out at it, in device pixels; a width of 0 gives it back its own size. */
export function layOut(desktop, log, m, own) {
  const width = Number(m.width);
  const height = Number(m.height);
  const scale = Number(m.scale) > 0 ? Number(m.scale) : 1;
  log.viewports.push({ width, height, scale });
  if (!(width > 0 && height > 0)) desktop.resize(own.width, own.height);
  else desktop.resize(even(width * scale), even(height * scale));
  desktop.note(`viewport ${width}x${height} @${scale}: desktop ${desktop.width}x${desktop.height}`);
}

/** A saved transfer's files and their digests on the desktop. */
export function showSaved(desktop, record) {
  for (const f of record.files) desktop.note(`saved ${f.name} (${f.size} bytes) sha256 ${f.sha256.slice(0, 16)}…`);
}

/** Announces that one of the computer's text fields took (or lost) the focus, on every live session. */
export function announceField(computer, { focused = true, mode = 'text', enter = 'enter' } = {}) {
  computer.inputLog.fields.push({ focused, mode, enter });
  computer.desktop.note(focused ? `text field focused (${mode}, ${enter})` : 'text field left');
  return computer.send({ t: 'text.focus', focused, mode, enter });
}

/** For timing: an "echo" control is answered at once, and with echoInput each input batch is answered too. */
export function echo(link, m) {
  if (m.t === 'echo') link.control({ t: 'echo', n: m.n });
}

export function echoInput(link, events) {
  if (link.computer.settings.echoInput) link.control({ t: 'input.seen', n: events.length });
}
