// The native program's page bridge, which the carrier, the microphone and the
// platform checks all reach through.

// The shell's page bridge: one global object with invoke(command, args), which
// answers a promise (a byte array as args is sent as the raw request body), and
// Channel, its message-channel type, whose onmessage the native side feeds in
// order and whose instances pass inside a command's arguments.
export const BRIDGE_GLOBAL = '__NORVO_OS_REMOTE_CONTROL_BRIDGE__';
// The shell's global event interface: listen(event, handler) answers a promise
// that settles once the listener is in place; each event reaches handler as
// { event, payload }. The shell's page script defines it over "plugin:event|listen".
export const EVENTS_GLOBAL = '__NORVO_OS_REMOTE_CONTROL_EVENTS__';

/** [Query] The shell's page bridge in the page (or scope), or null. */
export function shellBridge(scope = globalThis) {
  const bridge = scope?.[BRIDGE_GLOBAL];
  return bridge && typeof bridge === 'object' ? bridge : null;
}

/** [Command] A shell command through the page bridge; fails outside the app. */
export function invoke(scope, command, args) {
  const bridge = shellBridge(scope);
  if (typeof bridge?.invoke !== 'function') return Promise.reject(new Error('Not inside the app.'));
  try {
    return Promise.resolve(bridge.invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}
