// Rate counters sinks: input and output rate of every channel now, and the history of
// the totals (and of one chosen channel) over the last minutes, kept by the page.

import uPlot from '../vendor/uPlot.esm.js';
import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { Card, el, fmt, compactAxis } from '../lib/ui.js';

const HISTORY_SECONDS = 600;

export class RatesPanel {
  constructor(parent, model, block) {
    this.block = block;
    this.route = new Route('query_by_json');
    const map = block.params.channel_map;
    this.labels = Array.isArray(map) ? map.map(String) : [];
    this.history = { t: [], in: [], out: [], chIn: [], chOut: [] };
    this.focus = 0;
    this.lastTimestamp = null;

    this.card = new Card(parent, { type: 'rate_counters_sink', name: block.name, title: block.name, subtitle: 'rates', wide: true });
    this.focusSelect = el('select', { 'aria-label': 'channel in history' });
    this.focusSelect.addEventListener('change', () => { this.focus = Number(this.focusSelect.value); this.resetChannelHistory(); });
    this.card.controls.append(el('label', {}, 'History of channel'), this.focusSelect);
    this.table = el('table', { class: 'rates' });
    this.plotBox = el('div', { class: 'plot' });
    this.card.body.append(el('div', { class: 'split' },
      el('div', { class: 'scroll' }, this.table),
      el('div', {}, this.plotBox, el('div', { class: 'legend' },
        el('span', { class: 'key' }, el('i', { style: 'background:#2f6fdf' }), 'total in'),
        el('span', { class: 'key' }, el('i', { style: 'background:#e0503a' }), 'total out'),
        el('span', { class: 'key' }, el('i', { class: 'dashed' }), 'chosen channel in / out')))));
    this.card.root.dataset.totalIn = '0';
    this.rebuildPlot();
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
    new ResizeObserver(() => this.resize()).observe(this.plotBox);
  }

  label(i) { return this.labels[i] ?? `ch${i}`; }

  resetChannelHistory() {
    this.history.chIn = this.history.t.map(() => null);
    this.history.chOut = this.history.t.map(() => null);
    this.draw();
  }

  async tick() {
    const r = parseReply(await this.route.ask(JSON.stringify({ path: this.block.fullPath, args: [{ cmd: 'get_data', source: 'immediate' }] })));
    if (!r || r.status !== 'ok') {
      this.card.setStatus(r && r.status === 'nodata' ? 'no data yet' : 'no reply', 'warn');
      return;
    }
    const n = Math.max(r.rates_in?.length ?? 0, r.rates_out?.length ?? 0);
    if (this.focusSelect.options.length !== n) {
      this.focusSelect.replaceChildren(...Array.from({ length: n }, (_, i) => el('option', { value: i }, this.label(i))));
      this.focusSelect.value = String(Math.min(this.focus, n - 1));
    }
    this.renderTable(r, n);
    const sum = (a) => (Array.isArray(a) ? a.reduce((s, v) => s + (Number(v) || 0), 0) : 0);
    const totalIn = sum(r.rates_in), totalOut = sum(r.rates_out);
    this.card.root.dataset.totalIn = String(totalIn);
    this.card.setStatus(`in ${fmt(totalIn)} /s · out ${fmt(totalOut)} /s`, totalIn > 0 ? 'ok' : '');
    if (r.timestamp !== this.lastTimestamp) {
      this.lastTimestamp = r.timestamp;
      // Board timestamps count 100 ns since 1970; fall back to the page clock.
      const ts = Number(r.timestamp);
      const t = ts > 1e15 ? ts / 1e7 : Date.now() / 1000;
      const h = this.history;
      h.t.push(t); h.in.push(totalIn); h.out.push(totalOut);
      h.chIn.push(r.rates_in?.[this.focus] ?? null); h.chOut.push(r.rates_out?.[this.focus] ?? null);
      while (h.t.length > 0 && h.t[0] < t - HISTORY_SECONDS) for (const k of Object.keys(h)) h[k].shift();
    }
    this.draw();
  }

  renderTable(r, n) {
    const max = Math.max(1, ...(r.rates_in ?? []).map(Number).filter(Number.isFinite));
    const rows = [el('tr', {}, el('th', {}, 'channel'), el('th', {}, 'in /s'), el('th', {}, 'out /s'), el('th', {}, 'counts in'), el('th', {}, 'counts out'))];
    for (let i = 0; i < n; i += 1) {
      const rin = Number(r.rates_in?.[i] ?? 0), rout = Number(r.rates_out?.[i] ?? 0);
      rows.push(el('tr', { class: i === this.focus ? 'focus' : '' },
        el('td', {}, this.label(i)),
        el('td', { class: 'num bar', style: `--f:${Math.min(1, rin / max)}` }, fmt(rin)),
        el('td', { class: 'num' }, r.rates_out?.[i] === undefined ? '–' : fmt(rout)),
        el('td', { class: 'num' }, r.counts_in?.[i] ?? '–'),
        el('td', { class: 'num' }, r.counts_out?.[i] ?? '–')));
    }
    this.table.replaceChildren(...rows);
  }

  rebuildPlot() {
    this.plot = new uPlot({
      width: Math.max(300, this.plotBox.clientWidth || 500), height: 260,
      legend: { show: false },
      scales: { x: { time: true } },
      axes: [{}, { label: 'rate (/s)', labelSize: 18, size: 60, values: compactAxis }],
      series: [
        {},
        { label: 'total in', stroke: '#2f6fdf', width: 1.5 },
        { label: 'total out', stroke: '#e0503a', width: 1.5 },
        { label: 'channel in', stroke: '#2f6fdf', width: 1, dash: [4, 3] },
        { label: 'channel out', stroke: '#e0503a', width: 1, dash: [4, 3] },
      ],
    }, [[], [], [], [], []], this.plotBox);
  }

  draw() {
    const h = this.history;
    this.plot.setData([h.t, h.in, h.out, h.chIn, h.chOut]);
  }

  resize() {
    const w = Math.max(300, this.plotBox.clientWidth);
    if (Math.abs(w - this.plot.width) > 4) this.plot.setSize({ width: w, height: 260 });
  }
}
