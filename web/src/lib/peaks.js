// Arithmetic of fitted peaks on the page: the fitted curve, a linear energy calibration
// proposed from peaks of known energy, and the CSV text of a shown spectrum.

// erf by Abramowitz and Stegun 7.1.26 (error below 1.5e-7): ample for drawing a curve.
function erf(x) {
  const s = Math.sign(x);
  const a = Math.abs(x);
  const t = 1 / (1 + 0.3275911 * a);
  const y = 1 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * Math.exp(-a * a);
  return s * y;
}

const FWHM_PER_SIGMA = 2 * Math.sqrt(2 * Math.LN2);

const FIT_NUMBERS = ['centroid', 'centroid_error', 'fwhm', 'fwhm_error', 'area', 'area_error', 'chi2_ndf'];

// A block's reply to "fit": {fit} with the fitted numbers, or {error} with the block's
// reason, or with a reason of the page's own when the reply is missing or malformed.
export function readFitReply(reply) {
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) return { error: 'no reply' };
  if (typeof reply.error === 'string') return { error: reply.error };
  const bg = reply.background;
  const numbers = FIT_NUMBERS.every((k) => Number.isFinite(reply[k]));
  if (!numbers || !Array.isArray(bg) || bg.length !== 2 || !bg.every(Number.isFinite))
    return { error: 'malformed reply' };
  return { fit: reply };
}

// Expected counts of the bin [lo, hi) on the block's axis under a fit reply
// ({centroid, fwhm, area, background: [a, b]}), as the server's model has them.
export function fittedCounts(fit, lo, hi) {
  const sigma = fit.fwhm / FWHM_PER_SIGMA;
  if (!(sigma > 0)) return NaN;
  const phi = (x) => 0.5 * (1 + erf((x - fit.centroid) / (sigma * Math.SQRT2)));
  const [a, b] = Array.isArray(fit.background) ? fit.background : [0, 0];
  return fit.area * (phi(hi) - phi(lo)) + a + b * 0.5 * (lo + hi);
}

// Least-squares line through peaks of known energy. Each peak gives its position on the
// raw axis of one input (raw) and how many inputs add up in it (inputs: 1 on a
// per-input spectrum, 2 on a sum spectrum, whose offset counts twice):
//   known = slope * raw + inputs * offset.
// Returns {slope, offset, expression} or null with fewer than two distinct peaks.
export function proposeCalibration(peaks) {
  const usable = peaks.filter((p) => Number.isFinite(p.raw) && Number.isFinite(p.known) && p.inputs > 0);
  if (usable.length < 2) return null;
  let sxx = 0, sxm = 0, smm = 0, sxe = 0, sme = 0;
  for (const p of usable) {
    sxx += p.raw * p.raw; sxm += p.raw * p.inputs; smm += p.inputs * p.inputs;
    sxe += p.raw * p.known; sme += p.inputs * p.known;
  }
  const det = sxx * smm - sxm * sxm;
  if (!(Math.abs(det) > 1e-12 * sxx * smm)) return null; // all peaks at one place
  const slope = (sxe * smm - sxm * sme) / det;
  const offset = (sxx * sme - sxm * sxe) / det;
  if (!Number.isFinite(slope) || !Number.isFinite(offset) || slope === 0) return null;
  return { slope, offset, expression: calibrationExpression(slope, offset) };
}

// The text that a source's "energy_calibration_expression" takes: "0.1002*x + 0.35".
export function calibrationExpression(slope, offset) {
  const num = (v) => String(Number(v.toPrecision(7)));
  const off = Number(offset.toPrecision(7));
  if (off === 0) return `${num(slope)}*x`;
  return `${num(slope)}*x ${off < 0 ? '-' : '+'} ${num(Math.abs(off))}`;
}

// The axis value at the centre of each of `bins` bins, from `at` (bin index → value at
// the bin's lower edge, linear within a bin), and the header naming it. The fit works on
// bin centres; a CSV of lower edges would read half a bin off.
export function binCentres(label, at, bins) {
  const xs = [];
  for (let b = 0; b < bins; b += 1) xs.push(at(b + 0.5));
  return { label: `${label} at bin centre`, xs };
}

// CSV of a spectrum: a header line, then one line per bin.
export function spectrumCsv(axisLabel, xs, series) {
  const quote = (s) => `"${String(s).replace(/"/g, '""')}"`;
  const lines = [['bin', quote(axisLabel), ...series.map((s) => quote(s.label))].join(',')];
  for (let b = 0; b < xs.length; b += 1)
    lines.push([b, xs[b], ...series.map((s) => s.data[b] ?? 0)].join(','));
  return lines.join('\n') + '\n';
}
