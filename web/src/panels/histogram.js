// Spectrum ("spectrum") and time-of-flight ("tof_histogram") blocks: per-channel
// histograms with channel selection, freerun/idle, reset, lin/log, zoom and a cursor
// readout; the energy axis is calibrated when the source's formula is linear.

import uPlot from '../vendor/uPlot.esm.js';
import { Route, Poller } from '../lib/route.js';
import { RunControlLink } from '../lib/run_control.js';
import { parseReply } from '../lib/lenient_json.js';
import { upstreamSource, intParam } from '../lib/config.js';
import { linearCalibration } from '../lib/calibration.js';
import { Card, el, button, toggle, channelPicker, fmt, compactAxis, SERIES_COLOURS } from '../lib/ui.js';
import { PeakFitter, FITTING_TYPES } from './peak_fit.js';

// The board's time stamp unit.
const TICK_NS = 8;

export class HistogramPanel {
  constructor(parent, model, block) {
    this.block = block;
    this.isTof = block.type === 'tof_histogram';
    this.bins = Math.max(0, intParam(block, 'bin_number'));
    this.channels = Math.max(0, intParam(block, 'ch_number'));
    this.route = new Route('query_by_json');
    this.link = new RunControlLink(this.route, block.fullPath, (status) => {
      this.runToggle.set(status);
      this.card.root.dataset.status = status;
    });
    this.selected = [0];
    this.log = false;
    this.zoom = null;
    this.counts = [];
    this.axis = this.makeAxis(model);
    this.fitter = FITTING_TYPES.has(block.type) ? new PeakFitter(this, model) : null;

    this.card = new Card(parent, {
      type: block.type, name: block.name,
      title: block.name, subtitle: this.isTof ? 'time of flight' : (block.type === 'pair_spectrum' ? 'sum energy (A + B) per detector' : 'energy spectrum'),
      link: this.route,
    });
    const c = this.card.controls;
    this.runToggle = toggle(['freerun', 'idle'], 1, (v) => this.queue({ cmd: 'run_control', status: v === 'freerun' ? 'freerun' : 'stop' }), { class: 'toggle run' });
    this.scaleToggle = toggle(['lin', 'log'], 0, (v) => { this.log = v === 'log'; this.rebuild(); });
    this.picker = channelPicker(this.channels, this.selected, (list) => { this.selected = list; this.rebuild(); this.poller.kick(0); });
    c.append(
      el('label', {}, 'Channels'), this.picker,
      el('span', { class: 'spacer' }),
      this.runToggle,
      button('Reset', () => this.queue({ cmd: 'reset' }), { class: 'reset' }),
      this.scaleToggle,
      button('Unzoom', () => { this.zoom = null; this.draw(); }, { title: 'Drag on the plot to zoom; double click also resets' }),
      ...(this.fitter ? this.fitter.controls() : []));
    this.readout = el('div', { class: 'readout' }, '\u00a0');
    this.card.root.dataset.xAxis = this.axis.label;
    this.plotBox = el('div', { class: 'plot', title: this.isTof && this.axis.ticks ? `time in µs: board ticks of ${TICK_NS} ns (the readout shows both)` : null });
    this.legend = el('div', { class: 'legend' });
    this.card.body.append(this.plotBox, this.readout, this.legend, ...(this.fitter ? this.fitter.body() : []));
    this.card.root.dataset.total = '0';
    this.card.root.dataset.status = 'idle';

    this.rebuild();
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
    new ResizeObserver(() => this.resize()).observe(this.plotBox);
  }

  makeAxis(model) {
    if (this.isTof) {
      const binning = Number(this.block.params.binning);
      // Board time stamps count 8 ns ticks: the axis is in µs, the ticks in the readout.
      if (Number.isFinite(binning) && binning > 0)
        return { label: 'time (µs)', at: (b) => (b * binning * TICK_NS) / 1000, ticks: (b) => b * binning, calibrated: true };
      return { label: 'bin', at: (b) => b, calibrated: false };
    }
    if (this.block.type === 'pair_spectrum') {
      // The sum is counted in keV: bin b starts at b / gain keV.
      const g = Number(this.block.params.gain ?? 1);
      if (Number.isFinite(g) && g > 0) return { label: 'sum energy (keV)', at: (b) => b / g, calibrated: true };
      return { label: 'bin', at: (b) => b, calibrated: false };
    }
    const source = upstreamSource(model, this.block);
    const gain = Number(this.block.params.gain ?? 1);
    if (source && source.params.use_board_kev !== true && Number.isFinite(gain) && gain > 0) {
      const cal = linearCalibration(source.params.energy_calibration_expression ?? '');
      if (cal)
        return { label: 'energy (keV)', at: (b) => cal.offset + cal.slope * (b / gain), calibrated: true };
    }
    return { label: 'bin', at: (b) => b, calibrated: false };
  }

  queue(args) {
    this.link.push(args);
    this.poller.kick(0);
  }

  message(args) {
    return this.link.message(args);
  }

  async tick() {
    await this.link.sync();
    const asked = [...this.selected];
    const reply = parseReply(await this.route.ask(this.message({ cmd: 'get_data', channels: asked })));
    if (!Array.isArray(reply)) { this.card.setStatus('no data', 'warn'); return; }
    // One object per requested channel, ascending channel order.
    const sorted = [...new Set(asked)].filter((ch) => ch < this.channels).sort((a, b) => a - b);
    this.counts = sorted.map((ch, i) => ({ ch, data: Array.isArray(reply[i]?.data) ? reply[i].data : [] }));
    let total = 0;
    for (const s of this.counts) for (const v of s.data) total += v;
    this.card.root.dataset.total = String(total);
    this.card.setStatus(`${total.toLocaleString('en-US')} counts`, total > 0 ? 'ok' : '');
    this.draw();
  }

  rebuild() {
    if (this.plot) { this.plot.destroy(); this.plot = null; }
    const w = Math.max(300, this.plotBox.clientWidth || 600);
    const series = [{ label: this.axis.label }];
    this.selected.forEach((ch, i) => series.push({
      label: `ch ${ch}`, stroke: SERIES_COLOURS[i % SERIES_COLOURS.length], width: 1,
      fill: this.selected.length === 1 ? 'rgba(47,111,223,0.12)' : undefined,
      paths: uPlot.paths.stepped({ align: 1 }), points: { show: false },
    }));
    this.legend.replaceChildren(...this.selected.map((ch, i) =>
      el('span', { class: 'key' }, el('i', { style: `background:${SERIES_COLOURS[i % SERIES_COLOURS.length]}` }), `ch ${ch}`)));
    const opts = {
      width: w, height: 260,
      legend: { show: false },
      cursor: { drag: { x: true, y: false, setScale: true } },
      scales: { x: { time: false }, y: this.log ? { distr: 3 } : { auto: true, range: (u, min, max) => [0, Math.max(1, max * 1.05)] } },
      axes: [{ label: this.axis.label, labelSize: 18, size: 36, values: compactAxis }, { label: 'counts', labelSize: 18, size: 56, values: compactAxis }],
      series,
      hooks: {
        setCursor: [(u) => this.showCursor(u)],
        draw: [(u) => this.fitter?.draw(u)],
        setSelect: [(u) => {
          if (u.select.width > 2 && this.fitter?.onSelect(u.posToVal(u.select.left, 'x'), u.posToVal(u.select.left + u.select.width, 'x'))) return;
          if (u.select.width > 2) {
            this.zoom = { min: u.posToVal(u.select.left, 'x'), max: u.posToVal(u.select.left + u.select.width, 'x') };
          }
        }],
      },
    };
    this.plot = new uPlot(opts, this.dataFor(), this.plotBox);
    if (this.fitter) this.fitter.setMode(this.fitter.mode);
    this.plot.over.addEventListener('dblclick', () => { this.zoom = null; });
  }

  dataFor() {
    const xs = new Array(this.bins);
    for (let b = 0; b < this.bins; b += 1) xs[b] = this.axis.at(b);
    const cols = [xs];
    for (const ch of this.selected) {
      const s = this.counts.find((c) => c.ch === ch);
      const data = s ? s.data : [];
      const col = new Array(this.bins);
      for (let b = 0; b < this.bins; b += 1) {
        const v = data[b] ?? 0;
        col[b] = this.log && v <= 0 ? null : v;
      }
      cols.push(col);
    }
    return cols;
  }

  draw() {
    this.card.root.dataset.zoomed = this.zoom ? 'true' : 'false';
    if (!this.plot) return;
    if (this.plot.series.length !== this.selected.length + 1) this.rebuild();
    if (this.zoom) {
      this.plot.setData(this.dataFor(), false);
      this.plot.setScale('x', this.zoom);
    } else {
      this.plot.setData(this.dataFor());
    }
  }

  showCursor(u) {
    const i = u.cursor.idx;
    if (i === null || i === undefined) { this.readout.textContent = '\u00a0'; return; }
    const parts = [`bin ${i}`];
    if (this.axis.calibrated) parts.push(this.isTof ? `${fmt(this.axis.at(i))} µs (${this.axis.ticks(i)} ticks)` : `${fmt(this.axis.at(i))} keV`);
    const vals = this.selected.map((ch) => {
      const s = this.counts.find((c) => c.ch === ch);
      return `ch ${ch}: ${s ? (s.data[i] ?? 0) : 0}`;
    });
    this.readout.textContent = `${parts.join(' · ')} — ${vals.join(', ')}`;
  }

  resize() {
    if (!this.plot) return;
    const w = Math.max(300, this.plotBox.clientWidth);
    if (Math.abs(w - this.plot.width) > 4) this.plot.setSize({ width: w, height: 260 });
  }
}
