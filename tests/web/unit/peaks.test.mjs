// Page arithmetic of fitted peaks: the calibration proposed from peaks of known energy
// (as the source's formula text, read back by the page's own formula reader), the
// fitted curve and the CSV export.

import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../web/src/lib');
const { proposeCalibration, calibrationExpression, fittedCounts, readFitReply, spectrumCsv, binCentres } =
  await import(pathToFileURL(path.join(src, 'peaks.js')));
const { linearCalibration } = await import(pathToFileURL(path.join(src, 'calibration.js')));

test('a calibration is proposed from two or more peaks of known energy', () => {
  const lines = [661.66, 1173.23, 1332.49];
  const cases = [
    { name: 'per-input peaks', slope: 0.1, offset: 2.5, inputs: 1, use: 2 },
    { name: 'sum peaks count the offset twice', slope: 0.0998, offset: -1.2, inputs: 2, use: 3 },
  ];
  for (const c of cases) {
    const peaks = lines.slice(0, c.use).map((e) => ({ known: e, raw: (e - c.inputs * c.offset) / c.slope, inputs: c.inputs }));
    const cal = proposeCalibration(peaks);
    assert.ok(cal, c.name);
    assert.ok(Math.abs(cal.slope - c.slope) < 1e-9, c.name);
    assert.ok(Math.abs(cal.offset - c.offset) < 1e-6, c.name);
    // The text is what the source takes, and means the same line.
    const back = linearCalibration(cal.expression);
    assert.ok(back && Math.abs(back.slope - c.slope) < 1e-6 && Math.abs(back.offset - c.offset) < 1e-4, `${c.name}: ${cal.expression}`);
  }
});

test('no calibration without two distinct usable peaks', () => {
  const cases = [
    [],
    [{ known: 661.66, raw: 6616.6, inputs: 1 }],
    [{ known: 661.66, raw: 6616.6, inputs: 1 }, { known: NaN, raw: 13324.9, inputs: 1 }],
    [{ known: 661.66, raw: 6616.6, inputs: 1 }, { known: 1332.49, raw: NaN, inputs: 2 }],
    [{ known: 661.66, raw: 6616.6, inputs: 1 }, { known: 700, raw: 6616.6, inputs: 1 }],
  ];
  for (const peaks of cases) assert.equal(proposeCalibration(peaks), null, JSON.stringify(peaks));
});

test('expression texts', () => {
  assert.equal(calibrationExpression(0.1, 0), '0.1*x');
  assert.equal(calibrationExpression(0.1002, 0.35), '0.1002*x + 0.35');
  assert.equal(calibrationExpression(0.1, -1.25), '0.1*x - 1.25');
});

test('the fitted curve sums to the area plus the background', () => {
  const fit = { centroid: 662, fwhm: 2.3548200450309493 * 3, area: 1000, background: [5, 0] };
  let sum = 0;
  for (let b = 600; b < 720; b += 1) sum += fittedCounts(fit, b, b + 1);
  assert.ok(Math.abs(sum - (1000 + 5 * 120)) < 0.01, String(sum));
});

test('CSV of a spectrum', () => {
  const csv = spectrumCsv('energy (keV)', [0, 1, 2], [{ label: 'ch 0', data: [1, 2] }, { label: 'ch "3"', data: [0, 0, 7] }]);
  assert.equal(csv, 'bin,"energy (keV)","ch 0","ch ""3"""\n0,0,1,0\n1,1,2,0\n2,2,0,7\n');
});

test('the CSV gives each bin at its centre and says so', () => {
  // 0.1 keV per channel with gain 0.1: bin b spans b..b+1 keV; its centre is b + 0.5.
  const { label, xs } = binCentres('energy (keV)', (b) => 0.1 * (b / 0.1), 3);
  assert.equal(label, 'energy (keV) at bin centre');
  assert.deepEqual(xs.map((x) => Number(x.toFixed(9))), [0.5, 1.5, 2.5]);
  assert.match(spectrumCsv(label, xs, [{ label: 'ch 0', data: [4, 5, 6] }]), /^bin,"energy \(keV\) at bin centre","ch 0"\n0,0.5,4\n/);
});

test('fit replies: the fitted numbers, or the reason there is none', () => {
  const fit = {
    centroid: 661.7, centroid_error: 0.1, fwhm: 46.5, fwhm_error: 0.3, area: 6000, area_error: 90,
    background: [12, -0.01], chi2_ndf: 1.05,
  };
  assert.deepEqual(readFitReply(fit), { fit });
  const cases = [
    { name: 'refusal', reply: { error: 'the range is empty' }, error: 'the range is empty' },
    { name: 'no reply', reply: undefined, error: 'no reply' },
    { name: 'a wrapped reply', reply: [{ response: true, ...fit }], error: 'no reply' },
    { name: 'a number missing', reply: { ...fit, area_error: undefined }, error: 'malformed reply' },
    { name: 'a number as text', reply: { ...fit, centroid: '661.7' }, error: 'malformed reply' },
    { name: 'background of one term', reply: { ...fit, background: [12] }, error: 'malformed reply' },
  ];
  for (const c of cases) assert.deepEqual(readFitReply(c.reply), { error: c.error }, c.name);
});
