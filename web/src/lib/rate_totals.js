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

// A get_rate_history reply as { periodMs, t0, points: [[epoch ms, in, out, t0], ...] }
// in ascending time, or null when it is not one (an older server, a refusal).
export function readRateHistory(reply) {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply) || !Array.isArray(reply.points)) return null;
  const period = Number(reply.period_s);
  const points = reply.points
    .filter((p) => Array.isArray(p) && p.length >= 3 && Number.isFinite(Number(p[0])))
    .map((p) => [Number(p[0]), num(p[1]), num(p[2]), p[3] === undefined ? null : num(p[3])])
    .sort((a, b) => a[0] - b[0]);
  return { periodMs: Number.isFinite(period) && period > 0 ? period * 1000 : 1000, t0: reply.t0_channel, points };
}
