// Oscilloscope blocks: channel enables and the latest analog trace of each enabled
// channel with its digital probes drawn as stacked logic lines.
//
// The enables live in the server and are shared by every viewer, and "require_data"
// answers the enabled channels' traces without naming them. So each read first sets
// this page's channels, and a reply with another number of traces than asked for
// (another viewer changed them in between) is drawn unlabelled, never as the wrong
// channel.

import uPlot from '../vendor/uPlot.esm.js';
import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { intParam } from '../lib/config.js';
import { Card, el, button, channelPicker, SERIES_COLOURS } from '../lib/ui.js';

// The board samples its traces every 8 ns.
const SAMPLE_NS = 8;

const PROBE_STEP = 1.25;

export class ScopePanel {
  constructor(parent, model, block) {
    this.block = block;
    // A restarted server has every channel disabled again.
    this.route = new Route(block.name, { onOpen: () => this.sendEnables() });
    this.samples = Math.max(0, intParam(block, 'sample_number'));
    this.channels = Math.max(0, intParam(block, 'ch_number'));
    this.digital = Math.max(0, intParam(block, 'ch_digital'));
    this.selected = [0];
    this.traces = [];
    this.actions = [];
    this.paused = false;

    this.card = new Card(parent, { type: 'oscilloscope', name: block.name, title: block.name, subtitle: 'oscilloscope', link: this.route });
    this.picker = channelPicker(this.channels, this.selected, (list) => { this.selected = list; this.sendEnables(); this.rebuild(); }, { max: 4 });
    this.pauseButton = button('Hold', () => {
      this.paused = !this.paused;
      this.pauseButton.textContent = this.paused ? 'Run' : 'Hold';
      this.pauseButton.classList.toggle('on', this.paused);
    });
    this.card.controls.append(el('label', {}, 'Channels'), this.picker, el('span', { class: 'spacer' }), this.pauseButton);
    this.card.root.dataset.xAxis = 'time (ns)';
    this.plotBox = el('div', { class: 'plot', title: `time in ns: sample number × ${SAMPLE_NS} ns` });
    this.legend = el('div', { class: 'legend' });
    this.card.body.append(this.plotBox, this.legend);
    this.card.root.dataset.traces = '0';
    this.card.root.dataset.channels = '';
    this.shownChannels = [...this.selected]; // the channels of this.traces, or null: unknown
    this.sendEnables();
    this.rebuild();
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
    new ResizeObserver(() => this.resize()).observe(this.plotBox);
  }

  enableMessage() {
    const enable = new Array(this.channels).fill(0);
    for (const ch of this.selected) enable[ch] = 1;
    return { cmd: 'set_channel', ch_enable: enable };
  }

  // Sets this page's channels now (at each connection and selection change), not only
  // before the next read, so that a held plot still shows what it asked for.
  sendEnables() {
    this.actions = this.actions.filter((a) => a.cmd !== 'set_channel');
    this.actions.push(this.enableMessage());
    if (this.poller) this.poller.kick(0);
  }

  async tick() {
    while (this.actions.length > 0) {
      const a = this.actions.shift();
      await this.route.ask(JSON.stringify(a));
    }
    if (this.paused) return;
    const asked = [...this.selected];
    await this.route.ask(JSON.stringify(this.enableMessage()));
    const reply = parseReply(await this.route.ask(JSON.stringify({ cmd: 'require_data' })));
    if (!Array.isArray(reply)) return;
    this.traces = reply.map((t) => (Array.isArray(t?.data) ? t.data : []));
    this.card.root.dataset.traces = String(this.traces.length);
    const per = 1 + this.digital;
    const shown = Math.floor(this.traces.length / per);
    const known = shown === asked.length && this.traces.length % per === 0;
    const channels = known ? asked : null;
    if (JSON.stringify(channels) !== JSON.stringify(this.shownChannels) || asked.join() !== this.selected.join()) {
      this.shownChannels = channels;
      this.rebuild();
    }
    this.card.root.dataset.channels = known ? asked.join(',') : '';
    this.card.root.dataset.reads = String(Number(this.card.root.dataset.reads ?? 0) + 1);
    if (!known) this.card.setStatus(`${shown} channel${shown === 1 ? '' : 's'} from the server, not the ${asked.length} asked for (another viewer changed them): unlabelled`, 'warn');
    else this.card.setStatus(shown > 0 ? `${shown} channel${shown > 1 ? 's' : ''}, ${this.samples} samples` : 'no trace', shown > 0 ? 'ok' : '');
    this.draw();
  }

  // The labels of the traces drawn: their channels, or "trace k" when unknown.
  traceChannels() {
    if (this.shownChannels) return this.shownChannels.map((ch) => ({ key: ch, label: `ch ${ch}` }));
    const per = 1 + this.digital;
    return Array.from({ length: Math.floor(this.traces.length / per) }, (_, i) => ({ key: i, label: `trace ${i + 1} (channel unknown)` }));
  }

  rebuild() {
    if (this.plot) { this.plot.destroy(); this.plot = null; }
    // The x values stay sample numbers (the raw unit, shown on hover); the axis reads ns.
    const series = [{ label: 'sample', value: (u, x) => (x === null || x === undefined ? '–' : `${x} (${x * SAMPLE_NS} ns)`) }];
    const keys = [];
    this.traceChannels().forEach(({ label }, i) => {
      const colour = SERIES_COLOURS[i % SERIES_COLOURS.length];
      series.push({ label, stroke: colour, width: 1.5, scale: 'y', points: { show: false } });
      keys.push(el('span', { class: 'key' }, el('i', { style: `background:${colour}` }), `${label} analog`));
      for (let d = 0; d < this.digital; d += 1) {
        series.push({ label: `${label} probe ${d}`, stroke: colour, width: 1, dash: [4, 3], scale: 'd',
                      paths: uPlot.paths.stepped({ align: 1 }), points: { show: false } });
      }
    });
    if (this.digital > 0) keys.push(el('span', { class: 'key' }, el('i', { class: 'dashed' }), `digital probes 0…${this.digital - 1} (stacked, right axis)`));
    this.legend.replaceChildren(...keys);
    const top = Math.max(1, this.digital) * PROBE_STEP;
    this.plot = new uPlot({
      width: Math.max(300, this.plotBox.clientWidth || 600), height: 260,
      legend: { show: false },
      scales: { x: { time: false }, d: { auto: false, range: [-0.25, top + 0.25 * this.digital] } },
      axes: [
        { label: 'time (ns)', labelSize: 18, size: 36, values: (u, splits) => splits.map((x) => String(Math.round(x * SAMPLE_NS))) },
        { label: 'analog', labelSize: 18, size: 56, scale: 'y' },
        { side: 1, scale: 'd', label: 'probes', labelSize: 18, size: 40, grid: { show: false },
          splits: () => Array.from({ length: this.digital }, (_, d) => d * PROBE_STEP),
          values: (u, splits) => splits.map((s) => `p${Math.round(s / PROBE_STEP)}`) },
      ],
      series,
    }, this.dataFor(), this.plotBox);
  }

  dataFor() {
    const xs = Array.from({ length: this.samples }, (_, i) => i);
    const cols = [xs];
    const per = 1 + this.digital;
    this.traceChannels().forEach((_, i) => {
      for (let k = 0; k < per; k += 1) {
        const t = this.traces[i * per + k] ?? [];
        const col = new Array(this.samples);
        for (let s = 0; s < this.samples; s += 1) {
          const v = t[s];
          col[s] = v === undefined ? null : k === 0 ? v : (k - 1) * PROBE_STEP + v * 0.9;
        }
        cols.push(col);
      }
    });
    return cols;
  }

  draw() {
    if (this.plot) this.plot.setData(this.dataFor());
  }

  resize() {
    if (!this.plot) return;
    const w = Math.max(300, this.plotBox.clientWidth);
    if (Math.abs(w - this.plot.width) > 4) this.plot.setSize({ width: w, height: 260 });
  }
}
