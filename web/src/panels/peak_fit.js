// Peak fits on a spectrum panel ("spectrum" and "pair_spectrum" blocks): in fit mode a
// drag on the plot asks the block to fit that range, the fitted curve is drawn over the
// counts, the result is shown and kept in a small table; peaks given their known energy
// propose a linear calibration for the source. Also exports the shown spectrum as CSV.

import { parseReply } from '../lib/lenient_json.js';
import { upstreamSource } from '../lib/config.js';
import { linearCalibration } from '../lib/calibration.js';
import { fittedCounts, proposeCalibration, readFitReply, spectrumCsv, binCentres } from '../lib/peaks.js';
import { el, button, toggle, fmt } from '../lib/ui.js';

export const FITTING_TYPES = new Set(['spectrum', 'pair_spectrum']);

export class PeakFitter {
  constructor(panel, model) {
    this.panel = panel;
    this.block = panel.block;
    this.gain = Number(this.block.params.gain ?? 1);
    this.isPair = this.block.type === 'pair_spectrum';
    // The source's formula, to place sum-spectrum peaks on the raw axis of one input.
    const source = upstreamSource(model, this.block);
    this.sourceCal = source && source.params.use_board_kev !== true
      ? linearCalibration(source.params.energy_calibration_expression ?? '') : null;
    this.mode = 'zoom';
    this.fit = null; // last fit: reply fields plus channel and bin range
    this.peaks = [];

    this.modeToggle = toggle(['zoom', 'fit'], 0, (v) => this.setMode(v), { class: 'toggle drag-mode', title: 'What a drag on the plot does' });
    this.csvButton = button('CSV', () => this.exportCsv(), { title: 'Save the shown spectrum as CSV', class: 'csv' });
    this.result = el('div', { class: 'fit-result' }, '\u00a0');
    this.table = el('table', { class: 'peaks' });
    this.proposal = el('div', { class: 'calibration-proposal' });
  }

  controls() { return [this.modeToggle, this.csvButton]; }
  body() { return [this.result, this.table, this.proposal]; }

  setMode(mode) {
    this.mode = mode;
    this.panel.card.root.dataset.dragMode = mode;
    if (this.panel.plot) this.panel.plot.cursor.drag.setScale = mode === 'zoom';
  }

  // The panel's drawn axis is linear in the bin index; the block's axis is bin / gain.
  get unit() { return this.panel.axis.calibrated ? 'keV' : 'bin'; }
  displayPerBin() { return this.panel.axis.at(1) - this.panel.axis.at(0); }
  toBlock(x) { return (x - this.panel.axis.at(0)) / this.displayPerBin() / this.gain; }
  fromBlock(v) { return this.panel.axis.at(v * this.gain); }
  widthFromBlock(w) { return Math.abs(w * this.gain * this.displayPerBin()); }

  // A drag in fit mode: returns true when it was taken as a fit request.
  onSelect(min, max) {
    if (this.mode !== 'fit') return false;
    const channel = this.panel.selected[0];
    if (channel === undefined) return true;
    let from = this.toBlock(min), to = this.toBlock(max);
    if (from > to) [from, to] = [to, from];
    this.request(channel, from, to);
    return true;
  }

  async request(channel, from, to) {
    this.result.textContent = 'fitting…';
    this.result.dataset.state = 'busy';
    const { fit: r, error } = readFitReply(parseReply(await this.panel.route.ask(this.panel.message({ cmd: 'fit', channel, from, to }))));
    if (!r) {
      this.fit = null;
      this.result.textContent = `No fit: ${error}`;
      this.result.dataset.state = 'error';
      this.panel.plot?.redraw();
      return;
    }
    this.fit = { ...r, channel, from, to };
    const peak = this.describe(this.fit);
    this.peaks.push(peak);
    this.result.textContent = `ch ${channel}: centroid ${peak.centroidText} · FWHM ${peak.fwhmText} · area ${peak.areaText} · χ²/ndf ${fmt(r.chi2_ndf, 2)}`;
    this.result.dataset.state = 'ok';
    this.renderTable();
    this.panel.plot?.redraw();
  }

  describe(fit) {
    const centroid = this.fromBlock(fit.centroid);
    const centroidErr = this.widthFromBlock(fit.centroid_error);
    const fwhm = this.widthFromBlock(fit.fwhm);
    const fwhmErr = this.widthFromBlock(fit.fwhm_error);
    const u = this.unit;
    const pct = this.panel.axis.calibrated && centroid > 0 ? ` (${fmt(100 * fwhm / centroid, 2)} %)` : '';
    // The peak on the raw axis of one input, for the calibration proposal.
    let raw = NaN;
    let inputs = 1;
    if (!this.isPair) raw = fit.centroid;
    else if (this.sourceCal) { raw = (fit.centroid - 2 * this.sourceCal.offset) / this.sourceCal.slope; inputs = 2; }
    return {
      channel: fit.channel, centroid, centroidErr, fwhm, fwhmErr, raw, inputs, known: NaN,
      centroidText: `${fmt(centroid, 2)} ± ${fmt(centroidErr, 2)} ${u}`,
      fwhmText: `${fmt(fwhm, 2)} ± ${fmt(fwhmErr, 2)} ${u}${pct}`,
      areaText: `${fmt(fit.area, 0)} ± ${fmt(fit.area_error, 0)}`,
    };
  }

  renderTable() {
    const head = el('tr', {}, ...['ch', 'centroid', 'FWHM', 'area', 'known keV', ''].map((h) => el('th', {}, h)));
    const rows = this.peaks.map((p, i) => el('tr', {},
      el('td', {}, String(p.channel)), el('td', {}, p.centroidText), el('td', {}, p.fwhmText), el('td', {}, p.areaText),
      el('td', {}, el('input', {
        type: 'number', step: 'any', class: 'known', value: Number.isFinite(p.known) ? String(p.known) : '',
        disabled: Number.isFinite(p.raw) ? undefined : true,
        title: Number.isFinite(p.raw) ? 'True energy of this line' : 'The source formula is not linear: no calibration from this spectrum',
        oninput: (e) => { p.known = e.target.value === '' ? NaN : Number(e.target.value); this.renderProposal(); },
      })),
      el('td', {}, button('×', () => { this.peaks.splice(i, 1); this.renderTable(); }, { title: 'Remove', class: 'remove' }))));
    this.table.replaceChildren(...(this.peaks.length ? [head, ...rows] : []));
    this.renderProposal();
  }

  renderProposal() {
    const cal = proposeCalibration(this.peaks);
    this.proposal.replaceChildren();
    this.proposal.dataset.expression = cal ? cal.expression : '';
    if (!cal) {
      if (this.peaks.length) this.proposal.append('Give two or more peaks their known energy to propose a calibration.');
      return;
    }
    this.proposal.append('Proposed energy_calibration_expression: ', el('code', {}, cal.expression));
  }

  // Over the plot, in canvas pixels: the fitted model across the fitted bins.
  draw(u) {
    const fit = this.fit;
    if (!fit || !this.panel.selected.includes(fit.channel)) return;
    const b0 = Math.max(0, Math.ceil(fit.from * this.gain - 0.5));
    const b1 = Math.min(this.panel.bins - 1, Math.floor(fit.to * this.gain - 0.5));
    const ctx = u.ctx;
    ctx.save();
    ctx.strokeStyle = '#d62728';
    ctx.lineWidth = 2 * (window.devicePixelRatio || 1);
    ctx.beginPath();
    let started = false;
    for (let b = b0; b <= b1; b += 1) {
      const y = fittedCounts(fit, b / this.gain, (b + 1) / this.gain);
      if (!Number.isFinite(y) || (this.panel.log && y <= 0)) continue;
      const px = u.valToPos(this.panel.axis.at(b + 0.5), 'x', true);
      const py = u.valToPos(y, 'y', true);
      if (started) ctx.lineTo(px, py); else ctx.moveTo(px, py);
      started = true;
    }
    ctx.stroke();
    ctx.restore();
  }

  exportCsv() {
    const { label, xs } = binCentres(this.panel.axis.label, this.panel.axis.at, this.panel.bins);
    const series = this.panel.counts.map((s) => ({ label: `ch ${s.ch}`, data: s.data }));
    const blob = new Blob([spectrumCsv(label, xs, series)], { type: 'text/csv' });
    const a = el('a', { href: URL.createObjectURL(blob), download: `${this.block.name}.csv` });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }
}
