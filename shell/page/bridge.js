// The shell's page bridge, put into the page's own documents before their scripts run. It carries
// this run's key; the program refuses every call that does not.
(() => {
  'use strict';
  const KEY = '@NORVO_BRIDGE_KEY@';
  const NAME = '__NORVO_OS_REMOTE_CONTROL_BRIDGE__';
  const EVENTS = '__NORVO_OS_REMOTE_CONTROL_EVENTS__';
  const port = window.webkit?.messageHandlers?.norvo;
  if (!port || window[NAME]) return;

  const channels = new Map();
  const callbacks = new Map();
  let nextChannel = 1;
  let nextCallback = 1;

  const fromBase64 = (text) => {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const s = atob(text);
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    return bytes;
  };
  // A raw body crosses as base64: the message handler takes text, not byte arrays.
  const toBase64 = (bytes) => {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const reportUncaught = (error) => setTimeout(() => {
    throw error;
  }, 0);

  /** An ordered message channel from the program; it passes inside a command's arguments. */
  class Channel {
    onmessage = null;
    #id = nextChannel++;
    constructor() {
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      return { __channel: this.#id };
    }
  }

  const asRaw = (args) => {
    if (args instanceof Uint8Array) return args;
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  };

  /** A command call: a promise of its answer. A byte array as args goes as the raw request body. */
  function invoke(command, args = {}) {
    let message;
    try {
      const raw = asRaw(args);
      message = raw ? { k: KEY, c: String(command), b: toBase64(raw) } : { k: KEY, c: String(command), a: JSON.stringify(args ?? {}) };
    } catch (error) {
      return Promise.reject(error);
    }
    return port.postMessage(message).then(
      (answer) => (typeof answer === 'string' ? JSON.parse(answer) : null),
      (error) => {
        throw new Error(typeof error === 'string' ? error : String(error?.message ?? error));
      },
    );
  }

  /** The global event interface: listen(name, handler) answers a promise of the listener's id; each
   * event reaches handler as { event, id, payload }. */
  const event = Object.freeze({
    listen(name, handler) {
      const id = nextCallback++;
      callbacks.set(id, handler);
      return invoke('plugin:event|listen', { event: String(name), target: { kind: 'Any' }, handler: id }).catch((e) => {
        callbacks.delete(id);
        throw e;
      });
    },
  });

  // The program's way back in; each takes the key so that nothing else can feed the page.
  const deliver = Object.freeze({
    event(key, id, name, payload) {
      if (key !== KEY) return;
      const handler = callbacks.get(id);
      if (typeof handler === 'function') {
        try {
          handler({ event: name, id, payload: JSON.parse(payload) });
        } catch (error) {
          reportUncaught(error);
        }
      }
    },
    channel(key, id, base64) {
      if (key !== KEY) return;
      const channel = channels.get(id);
      if (typeof channel?.onmessage === 'function') channel.onmessage(fromBase64(base64));
    },
  });

  Object.defineProperty(window, NAME, {
    value: Object.freeze({ invoke, Channel }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, EVENTS, { value: event, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, `${NAME}deliver`, { value: deliver, enumerable: false, configurable: false, writable: false });
})();
