// Side-by-side timing in one process: trials alternate between ours and the
// comparator so that load on a shared machine falls on both alike. A trial's
// time is its fastest single call, which load can only lengthen; each
// trial's ratio is theirs / ours (above 1: ours is faster), and the row
// prints the median and the spread of those ratios. Printed, never asserted.
export function timeOnce(fn, minMs) {
  let best = Infinity;
  const t0 = performance.now();
  let t = t0;
  while (t - t0 < minMs) {
    fn();
    const now = performance.now();
    best = Math.min(best, now - t);
    t = now;
  }
  return best;
}

export function compare(ours, theirs, { trials = 7, minMs = 150, warm = 20 } = {}) {
  for (let i = 0; i < warm; i++) { ours(); theirs(); }
  const a = [], b = [], r = [];
  for (let t = 0; t < trials; t++) {
    const x = timeOnce(ours, minMs), y = timeOnce(theirs, minMs);
    a.push(x); b.push(y); r.push(y / x);
  }
  const med = (xs) => [...xs].sort((p, q) => p - q)[xs.length >> 1];
  return { ours: med(a), theirs: med(b), ratio: med(r), lo: Math.min(...r), hi: Math.max(...r), a, b };
}

const fmt = (ms) => (ms < 1 ? `${(ms * 1e3).toFixed(1)} us` : `${ms.toFixed(3)} ms`);
export function row(what, who, c, goal) {
  const met = goal === undefined ? '' : `  goal >= ${goal}x ${c.ratio >= goal ? 'met' : 'not met'}`;
  console.log(`${what.padEnd(34)} ours ${fmt(c.ours).padStart(10)}  ${who} ${fmt(c.theirs).padStart(10)}  ` +
    `ratio ${c.ratio.toFixed(2)}x (${c.lo.toFixed(2)}-${c.hi.toFixed(2)})${met}`);
}
