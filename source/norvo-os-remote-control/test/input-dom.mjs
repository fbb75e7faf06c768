// Small stand-ins for the page's elements, events, connection and frame clock,
// so the input controller and the phone shell run in node against the real core.
import { parseInput } from '../../../testbed/computer/payloads.js';
import { FakeClock } from './fakes.mjs';

export { loadTestCore } from './fake-core.mjs';

/** Listeners by type; fire(type, props) calls them with a plain event and answers it. */
export class Target {
  listeners = new Map();

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(fn);
  }

  removeEventListener(type, fn) {
    this.listeners.get(type)?.delete(fn);
  }

  get listening() {
    let n = 0;
    for (const set of this.listeners.values()) n += set.size;
    return n;
  }

  fire(type, props = {}) {
    const event = {
      type,
      target: this,
      defaultPrevented: false,
      preventDefault() {
        this.defaultPrevented = true;
      },
      ...props,
    };
    for (const fn of [...(this.listeners.get(type) ?? [])]) fn(event);
    return event;
  }
}

/** A style that records every cursor value set, in order. */
export function fakeStyle() {
  const props = new Map();
  const cursors = [];
  return new Proxy(
    {},
    {
      get(_, name) {
        if (name === 'removeProperty') return (p) => props.delete(p);
        if (name === 'cursors') return cursors;
        if (name === 'setProperty') return (p, v) => props.set(p, v);
        return props.get(String(name).replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)) ?? '';
      },
      set(_, name, value) {
        if (name === 'cursor') cursors.push(value);
        props.set(String(name).replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`), String(value));
        return true;
      },
    },
  );
}

export class Element extends Target {
  style = fakeStyle();
  hidden = false;
  focused = 0;
  blurred = 0;
  attributes = new Map();
  rect = { left: 0, top: 0, width: 0, height: 0 };
  parentElement = null;
  captured = [];

  getBoundingClientRect() {
    return { ...this.rect, right: this.rect.left + this.rect.width, bottom: this.rect.top + this.rect.height };
  }

  focus() {
    this.focused++;
  }

  blur() {
    this.blurred++;
  }

  setPointerCapture(id) {
    this.captured.push(id);
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }

  removeAttribute(name) {
    this.attributes.delete(name);
  }

  getAttribute(name) {
    return this.attributes.get(name) ?? null;
  }

  hasAttribute(name) {
    return this.attributes.has(name);
  }

  closest() {
    return null;
  }
}

/** A text area: its value and caret. */
export class Sink extends Element {
  value = '';
  caret = null;

  setSelectionRange(a, b) {
    this.caret = [a, b];
  }
}

/** A connection that keeps what it was given: input batches (parsed), moves, controls, chunks. */
export class FakeConnection {
  open = true;
  inputs = [];
  moves = [];
  controls = [];
  chunks = [];
  mvBuffered = 0;
  fileBuffered = 0;
  refuse = false;

  input(payload) {
    if (!this.open || this.refuse) return false;
    this.inputs.push(parseInput(payload));
    return true;
  }

  move(x, y) {
    if (!this.open) return false;
    this.moves.push([x, y]);
    return true;
  }

  control(message) {
    if (!this.open || this.refuse) return false;
    this.controls.push(JSON.parse(JSON.stringify(message)));
    return true;
  }

  fileChunk(payload) {
    if (!this.open || this.refuse) return false;
    this.chunks.push(payload);
    return true;
  }

  buffered(channel) {
    return channel === 2 ? this.mvBuffered : channel === 4 ? this.fileBuffered : 0;
  }
}

/** A clock with timers and frame callbacks that move only when told. */
export function fakeClock() {
  const clock = new FakeClock();
  const frames = new Map();
  let next = 1;
  return {
    clock,
    frames,
    timers: {
      now: () => clock.now,
      ...clock.timers(),
      requestFrame: (fn) => {
        const id = next++;
        frames.set(id, fn);
        return id;
      },
      cancelFrame: (id) => frames.delete(id),
    },
    frame() {
      const due = [...frames.values()];
      frames.clear();
      for (const fn of due) fn();
    },
  };
}

/** A page scope: window listeners, a document with its visibility and root. */
export function fakeScope() {
  const scope = new Target();
  scope.document = new Target();
  scope.document.visibilityState = 'visible';
  scope.document.documentElement = new Element();
  return scope;
}
