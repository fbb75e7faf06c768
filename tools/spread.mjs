// What every benchmark prints of repeated runs: the median and the spread,
// never only the best; and whether it runs short (a few iterations, so that a
// broken benchmark fails a test run quickly): BENCH_SHORT=1 or --short.

/** [Query] Whether the benchmark was asked to run short. */
export const short = process.env.BENCH_SHORT === '1' || process.argv.includes('--short');

/** [Pure] The median of a list of numbers (the lower middle one of an even count). */
export function median(xs) {
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}

/** [Pure] "median M unit (min a, max b, n runs)" with the given decimals. */
export function spread(xs, unit = '', digits = 1) {
  if (xs.length === 0) return 'no runs';
  const f = (v) => `${v.toFixed(digits)}${unit ? ` ${unit}` : ''}`;
  return `median ${f(median(xs))} (min ${f(Math.min(...xs))}, max ${f(Math.max(...xs))}, ${xs.length} run${xs.length === 1 ? '' : 's'})`;
}
