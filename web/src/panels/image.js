// Image blocks: one pixel per channel, the immediate image (events since the previous
// look, about one second) beside the cumulative one.

import { Route, Poller } from '../lib/route.js';
import { RunControlLink } from '../lib/run_control.js';
import { parseReply } from '../lib/lenient_json.js';
import { drawHeatmap } from '../lib/colormap.js';
import { Card, el, button, toggle } from '../lib/ui.js';

export class ImagePanel {
  constructor(parent, model, block) {
    this.block = block;
    this.route = new Route('query_by_json');
    this.link = new RunControlLink(this.route, block.fullPath, (status) => {
      this.runToggle.set(status);
      this.card.root.dataset.status = status;
    });
    this.log = false;
    this.images = { immediate: [], cumulative: [] };
    this.xLabels = Array.isArray(block.params.x_positions) ? block.params.x_positions.map(String) : [];
    this.yLabels = Array.isArray(block.params.y_positions) ? block.params.y_positions.map(String) : [];

    this.card = new Card(parent, { type: 'image', name: block.name, title: block.name, subtitle: 'image', link: this.route });
    this.runToggle = toggle(['freerun', 'idle'], 1, (v) => this.queue({ cmd: 'run_control', status: v === 'freerun' ? 'freerun' : 'stop' }), { class: 'toggle run' });
    this.card.controls.append(
      this.runToggle,
      button('Reset', () => this.queue({ cmd: 'reset' }), { class: 'reset', title: 'Clears the cumulative image' }),
      toggle(['lin', 'log'], 0, (v) => { this.log = v === 'log'; this.draw(); }));
    this.canvases = {
      immediate: el('canvas', { class: 'heat small', 'aria-label': 'immediate image' }),
      cumulative: el('canvas', { class: 'heat small', 'aria-label': 'cumulative image' }),
    };
    this.card.body.append(el('div', { class: 'pair' },
      el('figure', {}, this.canvases.immediate, el('figcaption', {}, 'Immediate')),
      el('figure', {}, this.canvases.cumulative, el('figcaption', {}, 'Cumulative'))));
    this.card.root.dataset.sum = '0';
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
    new ResizeObserver(() => this.draw()).observe(this.card.body);
  }

  queue(args) { this.link.push(args); this.poller.kick(0); }

  message(args) { return this.link.message(args); }

  async tick() {
    await this.link.sync();
    for (const source of ['immediate', 'cumulative']) {
      const r = parseReply(await this.route.ask(this.message({ cmd: 'get_data', source })));
      if (r && Array.isArray(r.data)) this.images[source] = r.data;
    }
    this.draw();
  }

  ticks(labels) {
    const step = Math.max(1, Math.ceil(labels.length / 8));
    const out = [];
    for (let i = 0; i < labels.length; i += step) out.push([i, labels[i]]);
    return out;
  }

  draw() {
    let total = 0;
    for (const source of ['immediate', 'cumulative']) {
      const { sum } = drawHeatmap(this.canvases[source], this.images[source], {
        log: this.log, xTicks: this.ticks(this.xLabels), yTicks: this.ticks(this.yLabels),
      });
      if (source === 'cumulative') total = sum;
    }
    this.card.root.dataset.sum = String(total);
    this.card.setStatus(`${total.toLocaleString('en-US')} events`, total > 0 ? 'ok' : '');
  }
}
