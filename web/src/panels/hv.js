// High-voltage blocks: every channel's set and monitored values with its status as a
// word, and all channels on/off (switching on asks for a second click).

import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { Card, el, button, fmt } from '../lib/ui.js';

// The board reports the highest status bit that is set, plus one (0: none).
const STATUS_WORDS = { 0: ['off', 'off'], 1: ['on', 'on'], 2: ['ramping up', 'ramp'], 3: ['ramping down', 'ramp'],
                       4: ['over current', 'alarm'], 10: ['tripped', 'alarm'] };

const COLUMNS = [
  ['name', 'name'], ['enable', 'enabled'], ['v_set', 'V set'], ['v_mon', 'V mon'], ['i_set', 'I set'],
  ['i_mon', 'I mon'], ['status', 'status'],
];

export function statusWord(n) {
  const v = Number(n);
  return STATUS_WORDS[v] ?? [`status ${n}`, 'alarm'];
}

export class HvPanel {
  constructor(parent, model, block) {
    this.block = block;
    this.route = new Route('query_by_json');
    this.actions = [];
    this.armed = null;

    this.card = new Card(parent, { type: 'hv', name: block.name, title: block.name, subtitle: `high voltage · ${block.fullPath.replace('Hardware/', '')}` });
    this.onButton = button('All channels ON', () => this.clickOn(), { class: 'danger hv-on' });
    this.offButton = button('All channels OFF', () => this.queue('hv_global_off'), { class: 'hv-off' });
    this.card.controls.append(this.onButton, this.offButton);
    this.board = el('div', { class: 'kv' });
    this.table = el('table', { class: 'hv' });
    this.more = el('details', {}, el('summary', {}, 'other channel settings'), el('table', { class: 'hv more' }));
    this.card.body.append(this.board, this.table, this.more);
    this.card.root.dataset.vmon = '[]';
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
  }

  clickOn() {
    if (this.armed) {
      clearTimeout(this.armed);
      this.armed = null;
      this.onButton.textContent = 'All channels ON';
      this.onButton.classList.remove('armed');
      this.queue('hv_global_on');
      return;
    }
    this.onButton.textContent = 'Confirm: switch HV on';
    this.onButton.classList.add('armed');
    this.armed = setTimeout(() => {
      this.armed = null;
      this.onButton.textContent = 'All channels ON';
      this.onButton.classList.remove('armed');
    }, 5000);
  }

  queue(cmd) { this.actions.push(cmd); this.poller.kick(0); }

  message(args) { return JSON.stringify({ path: this.block.fullPath, args: [args] }); }

  async tick() {
    // Switching is sent once: a click while the server is away is dropped, never
    // carried out later when the connection comes back.
    while (this.actions.length > 0) {
      const cmd = this.actions.shift();
      try {
        await this.route.ask(this.message({ cmd }));
      } catch (e) {
        this.card.setStatus(`not switched: ${e.message}`, 'warn');
        throw e;
      }
    }
    const r = parseReply(await this.route.ask(this.message({ cmd: 'get_all_ch_values', param: 'all' })));
    if (!r || typeof r !== 'object') { this.card.setStatus('no reply', 'warn'); return; }
    if (r.response === 'error') { this.card.setStatus(r.reason ?? 'error', 'warn'); return; }
    this.render(r);
  }

  render(r) {
    const scalars = [], arrays = {};
    for (const [k, v] of Object.entries(r)) {
      if (k === 'response') continue;
      if (Array.isArray(v)) arrays[k] = v; else scalars.push([k, v]);
    }
    this.board.replaceChildren(...scalars.map(([k, v]) => el('span', {}, el('b', {}, k.replace(/_/g, ' ')), ' ', fmt(Number(v)) === 'NaN' ? String(v) : fmt(Number(v)))));
    const n = Math.max(0, ...Object.values(arrays).map((a) => a.length));
    const cols = COLUMNS.filter(([k]) => k in arrays);
    const head = el('tr', {}, el('th', {}, 'ch'), ...cols.map(([, label]) => el('th', {}, label)));
    const rows = [head];
    let on = 0;
    for (let c = 0; c < n; c += 1) {
      const cells = cols.map(([k]) => {
        const v = arrays[k][c];
        if (k === 'status') {
          const [word, kind] = statusWord(v);
          if (Number(v) > 0) on += 1;
          return el('td', {}, el('span', { class: `pill ${kind}` }, word));
        }
        if (k === 'enable') return el('td', {}, Number(v) ? 'yes' : 'no');
        return el('td', { class: typeof v === 'number' ? 'num' : '' }, typeof v === 'number' ? fmt(v, 1) : String(v ?? '–'));
      });
      rows.push(el('tr', {}, el('td', {}, String(c)), ...cells));
    }
    this.table.replaceChildren(...rows);
    const others = Object.keys(arrays).filter((k) => !COLUMNS.some(([c]) => c === k));
    const more = this.more.querySelector('table');
    more.replaceChildren(el('tr', {}, el('th', {}, 'ch'), ...others.map((k) => el('th', {}, k.replace(/_/g, ' ')))),
      ...Array.from({ length: n }, (_, c) => el('tr', {}, el('td', {}, String(c)), ...others.map((k) => el('td', { class: 'num' }, fmt(Number(arrays[k][c]), 1))))));
    const vmon = (arrays.v_mon ?? []).map(Number);
    this.card.root.dataset.vmon = JSON.stringify(vmon);
    this.card.setStatus(`${on} of ${n} channels on · max V mon ${fmt(Math.max(0, ...vmon), 1)} V`, on > 0 ? 'ok' : '');
  }
}
