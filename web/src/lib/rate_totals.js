// Rate counters: the last channel of a rate sink counts the T0 (start) signal, not
// detector events. Totals leave it out, since "in 13,700 · out 9,028" with T0 inside
// suggests a loss that is not there; T0 is shown on its own.

// The T0 channel: the one the server names in its rate history, else the one the
// channel map labels "T0", else none.
export function t0Channel(labels, history) {
  const fromServer = Number(history?.t0_channel);
  if (history && Number.isInteger(fromServer) && fromServer >= 0) return fromServer;
  const i = Array.isArray(labels) ? labels.indexOf('T0') : -1;
  return i >= 0 ? i : null;
}

const num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

// reply: a get_data reply (rates_in, rates_out arrays); t0: channel index or null.
// Returns { in, out, t0In, t0Out, max } where max is the largest input rate of the
// other channels (the bar scale).
export function rateTotals(reply, t0) {
  const rin = Array.isArray(reply?.rates_in) ? reply.rates_in : [];
  const rout = Array.isArray(reply?.rates_out) ? reply.rates_out : [];
  const n = Math.max(rin.length, rout.length);
  const totals = { in: 0, out: 0, t0In: null, t0Out: null, max: 0 };
  for (let i = 0; i < n; i += 1) {
    if (i === t0) {
      totals.t0In = num(rin[i]);
      totals.t0Out = num(rout[i]);
      continue;
    }
    totals.in += num(rin[i]);
    totals.out += num(rout[i]);
    totals.max = Math.max(totals.max, num(rin[i]));
  }
  return totals;
}

// The server's history rule: every second of the last fineMs; older seconds thinned to
// one point per thinnedMs of the clock; kept keepMs. A "since" reply names its own.
export const RATE_HISTORY = Object.freeze({ fineMs: 600000, thinnedMs: 10000, keepMs: 86400000 });

const seconds = (v, fallbackMs) => {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n * 1000 : fallbackMs;
};

// A get_rate_history reply as { periodMs, t0, points: [[epoch ms, in, out, t0], ...] }
// in ascending time, with the history rule when the reply names one ("since"), or null
// when it is not one (an older server, a refusal).
export function readRateHistory(reply) {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply) || !Array.isArray(reply.points)) return null;
  const points = reply.points
    .filter((p) => Array.isArray(p) && p.length >= 3 && Number.isFinite(Number(p[0])))
    .map((p) => [Number(p[0]), num(p[1]), num(p[2]), p[3] === undefined ? null : num(p[3])])
    .sort((a, b) => a[0] - b[0]);
  const history = { periodMs: seconds(reply.period_s, 1000), t0: reply.t0_channel, points };
  if (reply.thinned_period_s !== undefined) {
    history.rule = {
      fineMs: seconds(reply.fine_s, RATE_HISTORY.fineMs),
      thinnedMs: seconds(reply.thinned_period_s, RATE_HISTORY.thinnedMs),
      keepMs: seconds(reply.keep_s, RATE_HISTORY.keepMs),
    };
  }
  return history;
}

const periodStart = (ms, p) => ms - (((ms % p) + p) % p);

// The server's thinning, applied to a copy kept by the page, so that the copy grows by
// the increments alone and stays as small as the server's. points: [[ms, v...]]
// ascending; a period of the clock all older than fineMs before newestMs becomes one
// point at its newest time, each value the mean of the points it had (nulls left out;
// null when all are), so the copy matches the server's to the reply's 6 digits.
// Points keepMs or more before newestMs go. Returns `points` itself when nothing changes.
export function thinHistory(points, newestMs, rule = RATE_HISTORY) {
  const thinBefore = newestMs - rule.fineMs; // a period ending by then is thinned
  const dropUpTo = newestMs - rule.keepMs;
  let changed = false;
  for (let i = 0; i < points.length && !changed; i += 1) {
    const t = points[i][0];
    if (t <= dropUpTo) changed = true;
    else if (periodStart(t, rule.thinnedMs) + rule.thinnedMs > thinBefore) break;
    else if (i + 1 < points.length && periodStart(points[i + 1][0], rule.thinnedMs) === periodStart(t, rule.thinnedMs)) changed = true;
  }
  if (!changed) return points;
  const out = [];
  let i = 0;
  while (i < points.length) {
    const start = periodStart(points[i][0], rule.thinnedMs);
    if (start + rule.thinnedMs > thinBefore) break;
    const width = points[i].length - 1;
    const sums = new Array(width).fill(0);
    const counts = new Array(width).fill(0);
    let last = points[i][0];
    while (i < points.length && points[i][0] < start + rule.thinnedMs) {
      const p = points[i];
      last = p[0];
      for (let k = 0; k < width; k += 1) {
        if (p[k + 1] === null || p[k + 1] === undefined) continue;
        sums[k] += p[k + 1];
        counts[k] += 1;
      }
      i += 1;
    }
    if (last > dropUpTo) out.push([last, ...sums.map((v, k) => (counts[k] > 0 ? v / counts[k] : null))]);
  }
  for (; i < points.length; i += 1) if (points[i][0] > dropUpTo) out.push(points[i]);
  return out;
}

// The page's copy of the server's history after a reply: held (or null before the
// first) with the reply's points after the newest held one, thinned by the reply's rule.
// A failed poll (reply null) keeps the copy. The next poll asks for what follows
// sinceOf() (0: everything the server keeps).
export function mergeRateHistory(held, reply) {
  if (!reply) return held;
  const newest = held && held.points.length > 0 ? held.points[held.points.length - 1][0] : -Infinity;
  const merged = held ? held.points.concat(reply.points.filter((p) => p[0] > newest)) : reply.points;
  const last = merged.length > 0 ? merged[merged.length - 1][0] : 0;
  const rule = reply.rule ?? held?.rule ?? RATE_HISTORY;
  return { periodMs: reply.periodMs, t0: reply.t0, rule, points: thinHistory(merged, last, rule) };
}

export function sinceOf(held) {
  return held && held.points.length > 0 ? held.points[held.points.length - 1][0] : 0;
}

// The longest step after a point at t that is no gap, in a history thinned by `rule`
// whose newest point is at newestMs: 1.5 periods where it is thinned (with room for a
// period not thinned yet), fineStepMs where it is not.
export function maxStepOf(newestMs, rule, fineStepMs) {
  const thinnedUpTo = newestMs - rule.fineMs + rule.thinnedMs;
  return (t) => (t < thinnedUpTo ? Math.max(1.5 * rule.thinnedMs, fineStepMs) : fineStepMs);
}

// maxStepOf() for the page's copy of the server's history.
export function historyMaxStep(held) {
  return maxStepOf(sinceOf(held), held.rule, 1.5 * held.periodMs);
}

// Appends p to a history kept ascending: a clock that stepped back starts it anew.
export function appendAscending(points, p) {
  const last = points[points.length - 1];
  if (last && p[0] <= last[0]) return [p];
  points.push(p);
  return points;
}
