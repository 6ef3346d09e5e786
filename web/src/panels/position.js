// Position blocks: the cumulative heat map of reconstructed hits (detector column ×
// charge-division row) and the scatter of the most recent points.

import { Route, Poller } from '../lib/route.js';
import { RunControlLink } from '../lib/run_control.js';
import { parseReply } from '../lib/lenient_json.js';
import { intParam } from '../lib/config.js';
import { drawHeatmap, VIRIDIS } from '../lib/colormap.js';
import { Card, el, button, toggle } from '../lib/ui.js';

const SCATTER_KEEP = 3000;

export class PositionPanel {
  constructor(parent, model, block) {
    this.block = block;
    this.route = new Route('query_by_json');
    this.link = new RunControlLink(this.route, block.fullPath, (status) => {
      this.runToggle.set(status);
      this.card.root.dataset.status = status;
    });
    this.log = false;
    this.heatmap = [];
    this.points = []; // {x, y, t}
    const positions = Array.isArray(block.params.positions) ? block.params.positions : [];
    this.columns = Math.floor(positions.length / 2);
    this.rows = Math.max(0, intParam(block, 'y_positions', 256));

    this.card = new Card(parent, { type: 'position', name: block.name, title: block.name, subtitle: 'position', link: this.route });
    this.runToggle = toggle(['freerun', 'idle'], 1, (v) => this.queue({ cmd: 'run_control', status: v === 'freerun' ? 'freerun' : 'stop' }), { class: 'toggle run' });
    this.card.controls.append(
      this.runToggle,
      button('Reset', () => { this.points = []; this.queue({ cmd: 'reset' }); }, { class: 'reset' }),
      toggle(['lin', 'log'], 0, (v) => { this.log = v === 'log'; this.draw(); }),
      el('span', { class: 'spacer' }));
    this.heatCanvas = el('canvas', { class: 'heat', 'aria-label': 'heat map' });
    this.scatterCanvas = el('canvas', { class: 'heat', 'aria-label': 'scatter' });
    this.card.body.append(el('div', { class: 'pair' },
      el('figure', {}, this.heatCanvas, el('figcaption', {}, 'Heat map (cumulative)')),
      el('figure', {}, this.scatterCanvas, el('figcaption', {}, `Scatter (last ${SCATTER_KEEP} points)`))));
    this.card.root.dataset.sum = '0';
    this.card.root.dataset.points = '0';
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
    new ResizeObserver(() => this.draw()).observe(this.card.body);
  }

  queue(args) { this.link.push(args); this.poller.kick(0); }

  message(args) { return this.link.message(args); }

  async tick() {
    await this.link.sync();
    const heat = parseReply(await this.route.ask(this.message({ cmd: 'get_data', source: 'heatmap' })));
    if (heat && Array.isArray(heat.data)) this.heatmap = heat.data;
    const sc = parseReply(await this.route.ask(this.message({ cmd: 'get_data', source: 'scatter' })));
    if (sc && Array.isArray(sc.data)) {
      const xs = sc.data[0]?.x ?? [];
      const ys = sc.data[1]?.y ?? [];
      const now = performance.now();
      for (let i = 0; i < Math.min(xs.length, ys.length); i += 1) this.points.push({ x: xs[i], y: ys[i], t: now });
      if (this.points.length > SCATTER_KEEP) this.points.splice(0, this.points.length - SCATTER_KEEP);
    }
    this.draw();
  }

  draw() {
    const { sum } = drawHeatmap(this.heatCanvas, this.heatmap, {
      log: this.log, xLabel: 'detector', yLabel: 'position (row)',
    });
    this.card.root.dataset.sum = String(sum);
    this.card.setStatus(`${sum.toLocaleString('en-US')} hits`, sum > 0 ? 'ok' : '');
    this.drawScatter();
  }

  drawScatter() {
    const canvas = this.scatterCanvas;
    const dpr = window.devicePixelRatio || 1;
    const cssW = canvas.clientWidth || 400, cssH = canvas.clientHeight || 300;
    canvas.width = Math.round(cssW * dpr);
    canvas.height = Math.round(cssH * dpr);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const left = 44, right = 54, top = 8, bottom = 30;
    const w = cssW - left - right, h = cssH - top - bottom;
    ctx.fillStyle = '#1b1b24';
    ctx.fillRect(left, top, w, h);
    const cols = Math.max(1, this.columns);
    const now = performance.now();
    for (const p of this.points) {
      const age = Math.min(1, (now - p.t) / 30000);
      const li = Math.round((1 - age) * 200 + 55) * 3;
      ctx.fillStyle = `rgb(${VIRIDIS[li]},${VIRIDIS[li + 1]},${VIRIDIS[li + 2]})`;
      // Points of one detector share a column; spread them a little to show density.
      const jitter = (((p.y * 7919) % 1) - 0.5) * 0.6;
      const px = left + ((p.x + 0.5 + jitter) / cols) * w;
      const py = top + h - p.y * h;
      ctx.fillRect(px - 1, py - 1, 2, 2);
    }
    ctx.strokeStyle = '#888';
    ctx.strokeRect(left + 0.5, top + 0.5, w, h);
    ctx.fillStyle = '#444';
    ctx.font = '11px system-ui, sans-serif';
    ctx.textAlign = 'center';
    const step = Math.max(1, Math.ceil(cols / 8));
    for (let i = 0; i < cols; i += step) ctx.fillText(String(i), left + ((i + 0.5) / cols) * w, top + h + 13);
    ctx.fillText('detector', left + w / 2, top + h + 26);
    ctx.textAlign = 'right';
    for (const r of [0, 0.5, 1]) ctx.fillText(String(r), left - 4, top + h - r * h + 4);
    this.card.root.dataset.points = String(this.points.length);
  }
}
