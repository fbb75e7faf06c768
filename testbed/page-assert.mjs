// A small assert API for test modules that run inside a page, where node's
// assert is not available. Every failure throws an AssertionError.
export class AssertionError extends Error {
  constructor(message) {
    super(message);
    this.name = 'AssertionError';
  }
}

const show = (v) => {
  if (typeof v === 'string') return JSON.stringify(v);
  if (v instanceof Uint8Array) return `Uint8Array[${Array.from(v).join(',')}]`;
  try {
    return JSON.stringify(v, (_, x) => (typeof x === 'bigint' ? `${x}n` : x instanceof Uint8Array ? Array.from(x) : x));
  } catch {
    return String(v);
  }
};

function same(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  if (ArrayBuffer.isView(a)) return a.length === b.length && a.every((x, i) => Object.is(x, b[i]));
  if (a instanceof Map || a instanceof Set) return same([...a], [...b]);
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  return ka.length === kb.length && ka.every((k) => Object.hasOwn(b, k) && same(a[k], b[k]));
}

const check = (pass, message, detail) => {
  if (!pass) throw new AssertionError(message ? `${message}: ${detail}` : detail);
};

export const assert = Object.freeze({
  ok: (v, message) => check(!!v, message, `expected a true value, got ${show(v)}`),
  equal: (a, b, message) => check(Object.is(a, b), message, `${show(a)} !== ${show(b)}`),
  notEqual: (a, b, message) => check(!Object.is(a, b), message, `both ${show(a)}`),
  deepEqual: (a, b, message) => check(same(a, b), message, `${show(a)} differs from ${show(b)}`),
  fail: (message) => check(false, null, message ?? 'failed'),
  // matcher: a function taking the error, an object of expected own fields, or nothing
  throws(fn, matcher, message) {
    let thrown = false;
    let err;
    try {
      fn();
    } catch (e) {
      thrown = true;
      err = e;
    }
    check(thrown, message, 'expected a throw');
    matches(err, matcher, message);
    return err;
  },
  async rejects(promiseOrFn, matcher, message) {
    let thrown = false;
    let err;
    try {
      await (typeof promiseOrFn === 'function' ? promiseOrFn() : promiseOrFn);
    } catch (e) {
      thrown = true;
      err = e;
    }
    check(thrown, message, 'expected a rejection');
    matches(err, matcher, message);
    return err;
  },
});

function matches(err, matcher, message) {
  if (matcher === undefined) return;
  if (typeof matcher === 'function' && !(matcher.prototype instanceof Error) && matcher !== Error) {
    check(matcher(err) !== false, message, `error did not match: ${show(err?.message)}`);
    return;
  }
  if (typeof matcher === 'function') {
    check(err instanceof matcher, message, `expected ${matcher.name}, got ${err?.name}`);
    return;
  }
  for (const [k, v] of Object.entries(matcher)) {
    const got = err?.[k];
    const pass = v instanceof RegExp ? typeof got === 'string' && v.test(got) : same(got, v);
    check(pass, message, `error ${k} ${show(got)} does not match ${show(v)}`);
  }
}
