// Rate counters sinks: input and output rate of every channel now, with the T0 counter
// apart from the detector channels, and the history of the totals over up to 24 h as
// the server keeps it (so a reload keeps it too), beside the history of one chosen
// channel kept by the page since it opened. Time without data shows as a gap. The page
// holds a copy of the server's history and asks each second only for what is newer.

import uPlot from '../vendor/uPlot.esm.js';
import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import {
  t0Channel, rateTotals, readRateHistory, mergeRateHistory, sinceOf, thinHistory, historyMaxStep, maxStepOf, appendAscending,
  RATE_HISTORY,
} from '../lib/rate_totals.js';
import { alignSeries, trimHistory } from '../lib/timeseries.js';
import { Card, el, fmt, compactAxis } from '../lib/ui.js';

// The plot's time ranges: the newest 10 min hold a point a second, older ones one per 10 s.
const RANGES = [['10 min', 600 * 1000], ['1 h', 3600 * 1000], ['24 h', 24 * 3600 * 1000]];
// The page polls about once a second, slower on a loaded machine: a gap is a longer pause.
const PAGE_GAP_MS = 3500;

export class RatesPanel {
  constructor(parent, model, block) {
    this.block = block;
    this.route = new Route('query_by_json');
    const map = block.params.channel_map;
    this.labels = Array.isArray(map) ? map.map(String) : [];
    this.serverHistory = null; // mergeRateHistory() of the replies so far
    this.pageTotals = []; // [[ms, in, out]] when the server keeps no history
    this.channelHistory = []; // [[ms, in, out]] of the chosen channel
    this.focus = 0;
    this.lastTimestamp = null;

    this.card = new Card(parent, { type: 'rate_counters_sink', name: block.name, title: block.name, subtitle: 'rates', wide: true, link: this.route });
    this.focusSelect = el('select', { 'aria-label': 'channel in history' });
    this.focusSelect.addEventListener('change', () => { this.focus = Number(this.focusSelect.value); this.channelHistory = []; this.draw(); });
    this.rangeMs = RANGES[0][1];
    this.rangeSelect = el('select', { class: 'rates-range', 'aria-label': 'history time range' },
      ...RANGES.map(([label, ms]) => el('option', { value: ms }, label)));
    this.rangeSelect.addEventListener('change', () => { this.rangeMs = Number(this.rangeSelect.value); this.draw(); });
    this.card.controls.append(el('label', {}, 'History of channel'), this.focusSelect,
      el('label', {}, 'over'), this.rangeSelect);
    this.table = el('table', { class: 'rates' });
    this.plotBox = el('div', { class: 'plot' });
    this.card.body.append(el('div', { class: 'split' },
      // Every input and the trigger counter: no scrolling box that hides rows.
      el('div', { class: 'rates-table' }, this.table),
      el('div', {}, this.plotBox, el('div', { class: 'legend' },
        el('span', { class: 'key' }, el('i', { style: 'background:#2f6fdf' }), 'total in'),
        el('span', { class: 'key' }, el('i', { style: 'background:#e0503a' }), 'total out'),
        el('span', { class: 'key' }, el('i', { class: 'dashed' }), 'chosen channel in / out'),
        el('span', { class: 'key' }, 'totals without the trigger counter')))));
    this.card.root.dataset.totalIn = '0';
    this.card.root.dataset.t0 = '';
    this.rebuildPlot();
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
    new ResizeObserver(() => this.resize()).observe(this.plotBox);
  }

  // The last input counts the board's triggers (its T0 input), not the beam's T0: named
  // for what it is.
  label(i) {
    if (i === this.t0) return `trigger counter (input ${i})`;
    return this.labels[i] ?? `ch${i}`;
  }

  message(args) { return JSON.stringify({ path: this.block.fullPath, args: [args] }); }

  async tick() {
    // A read: send() does not ask for a control token. Only the points after the newest
    // one held; a server that does not know "since" answers its last 600 s, merged alike.
    const since = sinceOf(this.serverHistory);
    this.serverHistory = mergeRateHistory(this.serverHistory,
      readRateHistory(parseReply(await this.route.send(this.message({ cmd: 'get_rate_history', since })))));
    const r = parseReply(await this.route.ask(this.message({ cmd: 'get_data', source: 'immediate' })));
    if (!r || r.status !== 'ok') {
      this.card.setStatus(r && r.status === 'nodata' ? 'no data yet' : 'no reply', 'warn');
      this.draw();
      return;
    }
    const n = Math.max(r.rates_in?.length ?? 0, r.rates_out?.length ?? 0);
    const t0 = t0Channel(this.labels, this.serverHistory && { t0_channel: this.serverHistory.t0 });
    if (t0 !== this.t0) {
      this.t0 = t0;
      this.focusSelect.replaceChildren();
    }
    if (this.focusSelect.options.length !== n) {
      this.focusSelect.replaceChildren(...Array.from({ length: n }, (_, i) => el('option', { value: i }, this.label(i))));
      this.focusSelect.value = String(Math.min(this.focus, n - 1));
    }
    const totals = rateTotals(r, t0);
    this.renderTable(r, n, t0, totals.max);
    this.card.root.dataset.totalIn = String(totals.in);
    this.card.root.dataset.t0 = totals.t0In === null ? '' : String(totals.t0In);
    this.card.setStatus(`in ${fmt(totals.in)} /s · out ${fmt(totals.out)} /s${totals.t0In === null ? '' : ` · trigger counter ${fmt(totals.t0In)} /s`}`,
      totals.in > 0 ? 'ok' : '');
    if (r.timestamp !== this.lastTimestamp) {
      this.lastTimestamp = r.timestamp;
      // Board timestamps count 100 ns since 1970; fall back to the page clock.
      const ts = Number(r.timestamp);
      const ms = ts > 1e15 ? ts / 1e4 : Date.now();
      // Kept like the server's history: 24 h, thinned past 10 min.
      this.channelHistory = thinHistory(appendAscending(this.channelHistory,
        [ms, Number(r.rates_in?.[this.focus] ?? 0), r.rates_out?.[this.focus] === undefined ? null : Number(r.rates_out[this.focus])]), ms);
      this.pageTotals = thinHistory(appendAscending(this.pageTotals, [ms, totals.in, totals.out]), ms);
    }
    this.draw();
  }

  renderTable(r, n, t0, max) {
    const rows = [el('tr', {}, el('th', {}, 'channel'), el('th', {}, 'in /s'), el('th', {}, 'out /s'), el('th', {}, 'counts in'), el('th', {}, 'counts out'))];
    const row = (i, cls, bar) => {
      const rin = Number(r.rates_in?.[i] ?? 0), rout = Number(r.rates_out?.[i] ?? 0);
      return el('tr', { class: cls },
        el('td', {}, this.label(i)),
        el('td', { class: bar ? 'num bar' : 'num', style: bar ? `--f:${Math.min(1, rin / Math.max(1, max))}` : null }, fmt(rin)),
        el('td', { class: 'num' }, r.rates_out?.[i] === undefined ? '–' : fmt(rout)),
        el('td', { class: 'num' }, r.counts_in?.[i] ?? '–'),
        el('td', { class: 'num' }, r.counts_out?.[i] ?? '–'));
    };
    for (let i = 0; i < n; i += 1) if (i !== t0) rows.push(row(i, i === this.focus ? 'focus' : '', true));
    // T0 counts start signals, not detector events: below the channels, without a bar.
    if (t0 !== null && t0 < n) rows.push(row(t0, `t0${t0 === this.focus ? ' focus' : ''}`, false));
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
    const h = this.serverHistory;
    const newestOwn = Math.max(this.channelHistory.at(-1)?.[0] ?? 0, this.pageTotals.at(-1)?.[0] ?? 0);
    const pageStep = maxStepOf(newestOwn, RATE_HISTORY, PAGE_GAP_MS);
    const totals = h ? { points: trimHistory(h.points, this.rangeMs).map((p) => [p[0], p[1], p[2]]), width: 2, maxStep: historyMaxStep(h) }
      : { points: trimHistory(this.pageTotals, this.rangeMs), width: 2, maxStep: pageStep };
    const data = alignSeries([totals, { points: trimHistory(this.channelHistory, this.rangeMs), width: 2, maxStep: pageStep }]);
    data[0] = data[0].map((ms) => ms / 1000);
    this.card.root.dataset.historyPoints = String(totals.points.length);
    this.card.root.dataset.historyGaps = String(data[1].filter((v) => v === null).length);
    this.plot.setData(data);
  }

  resize() {
    const w = Math.max(300, this.plotBox.clientWidth);
    if (Math.abs(w - this.plot.width) > 4) this.plot.setSize({ width: w, height: 260 });
  }
}
