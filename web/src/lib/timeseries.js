// Time series for the plots: a plot must show a gap where there is no data, never a
// straight line across it. uPlot draws a gap at a null value and joins the line across
// an undefined one, so gaps are nulls and "this series has no point at this time"
// (another series has one) is undefined.

// points: [[t, v1, v2, ...], ...] in ascending t. A step longer than maxStep between
// two points gets a row of nulls between them; maxStep may be a function of the earlier
// point's t (a history thinned beyond some age).
export function withGaps(points, maxStep) {
  const out = [];
  const stepAfter = typeof maxStep === 'function' ? maxStep : () => maxStep;
  for (let i = 0; i < points.length; i += 1) {
    const p = points[i];
    if (i > 0) {
      const before = points[i - 1];
      if (p[0] - before[0] > stepAfter(before[0])) out.push([(before[0] + p[0]) / 2, ...p.slice(1).map(() => null)]);
    }
    out.push(p);
  }
  return out;
}

// groups: [{ points: [[t, v...], ...] ascending, width: values per point, maxStep }].
// Returns uPlot's aligned data [xs, ...one column per value of every group in order]:
// the union of the times, each group's gaps as nulls, undefined where a group has no
// point at that time.
export function alignSeries(groups) {
  const rows = groups.map((g) => withGaps(g.points, g.maxStep));
  const xs = [...new Set(rows.flatMap((r) => r.map((p) => p[0])))].sort((a, b) => a - b);
  const index = new Map(xs.map((x, i) => [x, i]));
  const cols = [xs];
  groups.forEach((g, gi) => {
    const mine = Array.from({ length: g.width }, () => new Array(xs.length).fill(undefined));
    for (const p of rows[gi]) {
      const i = index.get(p[0]);
      for (let k = 0; k < g.width; k += 1) mine[k][i] = p[k + 1] === undefined ? null : p[k + 1];
    }
    cols.push(...mine);
  });
  return cols;
}

// Keeps the points of the last `spanMs` before the newest one.
export function trimHistory(points, spanMs) {
  if (points.length === 0) return points;
  const from = points[points.length - 1][0] - spanMs;
  let i = 0;
  while (i < points.length && points[i][0] < from) i += 1;
  return i === 0 ? points : points.slice(i);
}
