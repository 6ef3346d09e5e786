// The runs recorded in the storage folder ({"cmd":"list_runs"} on /commands), newest
// first: what each was for (its comment), how long it ran, what it stored and lost. A
// run's summary opens below the list, and its saved spectrum can be laid over the live
// one of the same block.

import uPlot from '../vendor/uPlot.esm.js';
import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { clockText } from '../lib/stale.js';
import { Card, el, button, fmt, duration, compactAxis, SERIES_COLOURS } from '../lib/ui.js';

const SAVED_TYPES = new Set(['spectrum', 'pair_spectrum', 'tof_histogram']);
const two = (n) => String(n).padStart(2, '0');
// Date and time of day: runs go back further than today.
const when = (t) => {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? '–' : `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${clockText(d)}`;
};
const whole = (n) => (Number.isFinite(n) ? Math.round(n).toLocaleString('en-US') : '–');

// list_runs reply → [{ runId, started, stopped, liveS, stored, lost, comment, interrupted }],
// or null when it is not one.
export function readRuns(reply) {
  if (!reply || typeof reply !== 'object' || !Array.isArray(reply.runs)) return null;
  return reply.runs.filter((r) => r && typeof r.run_id === 'string').map((r) => ({
    runId: r.run_id,
    started: typeof r.started === 'string' ? r.started : null,
    stopped: typeof r.stopped === 'string' ? r.stopped : null,
    liveS: Number.isFinite(r.live_s) ? r.live_s : null,
    stored: Number(r.events_stored),
    lost: Number(r.events_lost),
    comment: typeof r.comment === 'string' ? r.comment : '',
    interrupted: r.interrupted === true,
  }));
}

// Per-channel counts of a saved histogram file or a get_data reply: [[...], ...].
function channelsOf(data) {
  return Array.isArray(data) ? data.map((c) => (Array.isArray(c?.data) ? c.data : [])) : [];
}

function sumChannels(channels, pick) {
  const n = channels.reduce((m, c) => Math.max(m, c.length), 0);
  const out = new Array(n).fill(0);
  channels.forEach((c, ch) => {
    if (pick !== 'all' && Number(pick) !== ch) return;
    for (let b = 0; b < c.length; b += 1) out[b] += c[b];
  });
  return out;
}

export class RunsPanel {
  constructor(parent, model) {
    this.model = model;
    this.route = new Route('commands');
    this.blocksRoute = new Route('query_by_json');
    this.blocks = model.blocks.filter((b) => SAVED_TYPES.has(b.type));
    this.overlay = null; // { runId, block, saved: [[...]] }
    this.card = new Card(parent, { type: 'runs', name: 'history', title: 'Runs', link: this.route, wide: true });
    this.blockPick = el('select', { class: 'overlay-block', 'aria-label': 'histogram block' },
      ...this.blocks.map((b, i) => el('option', { value: String(i) }, b.name)));
    this.channelPick = el('select', { class: 'overlay-channel', 'aria-label': 'channel' }, el('option', { value: 'all' }, 'all channels'));
    this.channelPick.addEventListener('change', () => this.drawOverlay());
    this.card.controls.append(button('Refresh', () => this.poller.kick(0), { class: 'runs-refresh' }),
      el('span', { class: 'spacer' }), el('label', {}, 'Overlay block', this.blockPick), this.channelPick);
    this.message = el('div', { class: 'message', role: 'status' }, ' ');
    this.table = el('table', { class: 'runs' });
    this.detail = el('div', { class: 'run-detail' });
    this.plotBox = el('div', { class: 'plot overlay-plot' });
    this.card.body.append(this.message, this.table, this.detail, this.plotBox);
    this.card.root.dataset.runs = '0';
    this.lastKey = '';
    this.poller = new Poller(() => this.tick(), 5000);
    this.poller.start();
  }

  async tick() {
    const runs = readRuns(parseReply(await this.route.send(JSON.stringify({ cmd: 'list_runs' }))));
    if (runs === null) { this.card.setStatus('no run list', 'warn'); return; }
    this.card.setStatus(`${runs.length} run${runs.length === 1 ? '' : 's'}`, '');
    this.card.root.dataset.runs = String(runs.length);
    const key = JSON.stringify(runs);
    if (key !== this.lastKey) {
      this.lastKey = key;
      this.render(runs);
    }
    if (this.overlay) await this.refreshLive();
  }

  render(runs) {
    const head = el('tr', {}, ...['run', 'started', 'stopped', 'live', 'events', 'lost', 'comment', ''].map((h) => el('th', {}, h)));
    const rows = runs.map((r) => el('tr', { dataset: { run: r.runId }, class: r.interrupted ? 'interrupted' : '' },
      el('td', {}, el('b', {}, r.runId), r.interrupted ? el('span', { class: 'pill alarm', title: 'the server ended during this run' }, 'interrupted') : null),
      el('td', {}, r.started ? when(r.started) : '–'),
      el('td', {}, r.stopped ? when(r.stopped) : '–'),
      el('td', { class: 'num' }, r.liveS === null ? '–' : duration(r.liveS)),
      el('td', { class: 'num' }, whole(r.stored)),
      el('td', { class: `num${r.lost > 0 ? ' alarm' : ''}` }, whole(r.lost)),
      el('td', { class: 'comment' }, r.comment),
      el('td', {},
        button('summary', () => this.openSummary(r.runId), { class: 'small run-summary' }),
        this.blocks.length > 0 ? button('overlay', () => this.openOverlay(r.runId), { class: 'small run-overlay' }) : null)));
    if (rows.length === 0) rows.push(el('tr', {}, el('td', { colspan: 8 }, 'No run in the storage folder yet.')));
    this.table.replaceChildren(head, ...rows);
  }

  say(text, kind = '') {
    this.message.textContent = text;
    this.message.className = `message ${kind}`;
  }

  async ask(message) {
    return parseReply(await this.route.ask(JSON.stringify(message), { waitOpenMs: 3000 }));
  }

  async openSummary(runId) {
    let s;
    try {
      s = await this.ask({ cmd: 'get_run_summary', run_id: runId });
    } catch (e) {
      this.say(`Not sent: ${e.message}`, 'warn');
      return;
    }
    if (!s || typeof s !== 'object' || Array.isArray(s)) {
      this.say(`No summary of run ${runId}${Array.isArray(s) && s[0]?.reason ? `: ${s[0].reason}` : ''}.`, 'warn');
      return;
    }
    this.say(' ');
    const errors = Array.isArray(s.errors) ? s.errors : [];
    const files = Array.isArray(s.files) ? s.files : [];
    const line = (k, v) => el('tr', {}, el('th', {}, k), el('td', {}, v));
    this.detail.dataset.run = runId;
    this.detail.replaceChildren(
      el('h3', {}, `Run ${runId}`, button('close', () => { this.detail.replaceChildren(); delete this.detail.dataset.run; }, { class: 'small' })),
      el('table', { class: 'summary' },
        line('comment', s.comment ?? ''),
        line('started', s.started ?? '–'),
        line('stopped', s.stopped ?? '–'),
        line('live time', Number.isFinite(s.live_s) ? duration(s.live_s) : '–'),
        line('events stored', whole(Number(s.events_stored))),
        line('events lost', whole(Number(s.events_lost))),
        line('out of order', whole(Number(s.events_out_of_order))),
        line('interrupted', s.interrupted === true ? 'yes' : 'no'),
        line('files', `${files.length} · ${fmt(files.reduce((t, f) => t + Number(f.size ?? 0), 0) / 1048576)} MiB`),
        line('errors', errors.length === 0 ? 'none' : errors.map((e) => `${e.path}: ${e.error}`).join('; '))));
  }

  async openOverlay(runId) {
    const block = this.blocks[Number(this.blockPick.value)] ?? this.blocks[0];
    let saved;
    try {
      saved = await this.ask({ cmd: 'get_run_histogram', run_id: runId, name: block.name });
    } catch (e) {
      this.say(`Not sent: ${e.message}`, 'warn');
      return;
    }
    if (!saved || typeof saved !== 'object' || Array.isArray(saved)) {
      this.say(`Run ${runId} kept no ${block.name} histogram${Array.isArray(saved) && saved[0]?.reason ? `: ${saved[0].reason}` : ''}.`, 'warn');
      return;
    }
    this.say(' ');
    const channels = channelsOf(saved.data);
    this.overlay = { runId, block, saved: channels, live: [] };
    this.channelPick.replaceChildren(el('option', { value: 'all' }, 'all channels'),
      ...channels.map((_, ch) => el('option', { value: String(ch) }, `ch ${ch}`)));
    this.card.root.dataset.overlay = runId;
    await this.refreshLive();
  }

  async refreshLive() {
    const o = this.overlay;
    const wanted = o.saved.map((_, ch) => ch);
    const reply = parseReply(await this.blocksRoute.send(JSON.stringify({ path: o.block.fullPath, args: [{ cmd: 'get_data', channels: wanted }] })));
    o.live = channelsOf(reply);
    this.drawOverlay();
  }

  drawOverlay() {
    const o = this.overlay;
    if (!o) return;
    const pick = this.channelPick.value;
    const saved = sumChannels(o.saved, pick);
    const live = sumChannels(o.live, pick);
    const n = Math.max(saved.length, live.length);
    const xs = Array.from({ length: n }, (_, b) => b);
    const data = [xs, xs.map((b) => live[b] ?? 0), xs.map((b) => saved[b] ?? 0)];
    const total = (a) => a.reduce((t, v) => t + v, 0);
    this.card.root.dataset.overlayCounts = String(total(saved));
    if (!this.plot) {
      const w = Math.max(300, this.plotBox.clientWidth || 600);
      this.plot = new uPlot({
        width: w, height: 220, legend: { show: true },
        scales: { x: { time: false }, y: { distr: 3 } },
        axes: [{ label: 'bin', labelSize: 18, size: 36, values: compactAxis }, { label: 'counts', labelSize: 18, size: 56, values: compactAxis }],
        series: [{ label: 'bin' },
          { label: 'live', stroke: SERIES_COLOURS[0], width: 1, points: { show: false }, paths: uPlot.paths.stepped({ align: 1 }) },
          { label: `run ${o.runId}`, stroke: SERIES_COLOURS[1], width: 1, points: { show: false }, paths: uPlot.paths.stepped({ align: 1 }) }],
      }, data.map((col, i) => (i === 0 ? col : col.map((v) => (v > 0 ? v : null)))), this.plotBox);
    } else {
      this.plot.series[2].label = `run ${o.runId}`;
      this.plot.setData(data.map((col, i) => (i === 0 ? col : col.map((v) => (v > 0 ? v : null)))));
    }
    this.plotBox.dataset.caption = `${o.block.name}: live ${whole(total(live))} counts, run ${o.runId} ${whole(total(saved))} counts`;
    this.plotBox.title = this.plotBox.dataset.caption;
  }
}
