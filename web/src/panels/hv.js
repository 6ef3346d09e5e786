// High-voltage blocks: every channel's configured name, its state from the status word,
// set and monitored values with their units, and all channels on/off. Switching on is
// confirmed in the page, naming the channels that come on and any that would trip.
//
// The block's commands are all-channels on/off and reading the values: per-channel
// switching, set-point editing and trip reset need commands of their own in the block.

import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { channelStatus, channelNames, withUnit, switchOnDangers, enabledChannels } from '../lib/hv_channels.js';
import { confirmAction } from '../lib/confirm.js';
import { Card, el, button, fmt } from '../lib/ui.js';

const COLUMNS = ['v_set', 'v_mon', 'i_set', 'i_mon', 'trip'];

export class HvPanel {
  constructor(parent, model, block) {
    this.block = block;
    this.route = new Route('query_by_json');
    this.actions = [];
    this.values = null;
    this.boardName = block.fullPath.replace('Hardware/', '');
    this.names = channelNames(model, this.boardName);

    this.card = new Card(parent, { type: 'hv', name: block.name, title: block.name, subtitle: `high voltage · ${this.boardName}`, link: this.route });
    this.onButton = button('All channels ON', () => this.confirmOn(), { class: 'danger hv-on' });
    this.offButton = button('All channels OFF', () => this.queue('hv_global_off'), { class: 'hv-off' });
    this.card.controls.append(this.onButton, this.offButton);
    this.board = el('div', { class: 'kv' });
    this.table = el('table', { class: 'hv' });
    this.more = el('details', {}, el('summary', {}, 'other channel settings'), el('table', { class: 'hv more' }));
    this.card.body.append(this.board, this.table, this.more,
      el('p', { class: 'hint' }, 'A channel is on when its status says so; "enabled" channels come on with All channels ON.'));
    this.card.root.dataset.vmon = '[]';
    this.card.root.dataset.on = '';
    this.card.whenStale(() => this.markUnknown());
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
  }

  async confirmOn() {
    const v = this.values;
    const channels = v ? enabledChannels(v) : [];
    const lines = !v ? ['The channel settings have not been read yet.']
      : channels.length === 0 ? ['No channel is enabled: nothing will come on.']
        : channels.map((c) => `channel ${c}${this.names[c] ? ` (${this.names[c]})` : ''}: ${fmt(Number(v.v_set?.[c]), 1)} V, limit ${fmt(Number(v.i_set?.[c]), 1)} µA`);
    // The board clears a channel's trip when the channel is switched on again.
    const tripped = v ? channels.filter((c) => channelStatus(v.status?.[c]).word === 'tripped') : [];
    if (tripped.length > 0) lines.push(`tripped, reset by switching on: ${tripped.map((c) => this.names[c] ?? `channel ${c}`).join(', ')}`);
    const ok = await confirmAction({
      title: `Switch high voltage on at ${this.boardName}?`,
      lines,
      dangers: v ? switchOnDangers(v, channels, this.names).map((d) => d.text) : [],
      confirmLabel: 'Switch on',
    });
    if (ok) this.queue('hv_global_on');
  }

  queue(cmd) { this.actions.push(cmd); this.poller.kick(0); }

  message(args) { return JSON.stringify({ path: this.block.fullPath, args: [args] }); }

  markUnknown() {
    for (const pill of this.table.querySelectorAll('.pill')) {
      pill.className = 'pill unknown';
      pill.textContent = 'unknown';
    }
    this.card.root.dataset.on = 'unknown';
    this.card.setStatus('HV state unknown', '');
  }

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
    this.values = r;
    this.render(r);
  }

  label(c) { return this.names[c] ?? ''; }

  render(r) {
    const scalars = [], arrays = {};
    for (const [k, v] of Object.entries(r)) {
      if (k === 'response') continue;
      if (Array.isArray(v)) arrays[k] = v; else scalars.push([k, v]);
    }
    this.board.replaceChildren(...scalars.map(([k, v]) => el('span', {}, el('b', {}, withUnit(k)), ' ', Number.isFinite(Number(v)) && v !== null ? fmt(Number(v)) : String(v))));
    const n = Math.max(0, ...Object.values(arrays).map((a) => a.length));
    const cols = COLUMNS.filter((k) => k in arrays);
    const rows = [el('tr', {}, el('th', {}, 'ch'), el('th', {}, 'name'), el('th', {}, 'state'),
      'enable' in arrays ? el('th', {}, 'enabled') : null, ...cols.map((k) => el('th', { class: 'num' }, withUnit(k))))];
    const on = [];
    for (let c = 0; c < n; c += 1) {
      const s = channelStatus(arrays.status?.[c]);
      if (s.on) on.push(c);
      rows.push(el('tr', { dataset: { ch: c, on: String(s.on) } },
        el('td', {}, String(c)),
        el('td', {}, this.label(c)),
        el('td', {}, el('span', { class: `pill ${s.kind}` }, s.word)),
        'enable' in arrays ? el('td', { class: Number(arrays.enable[c]) ? '' : 'off' }, Number(arrays.enable[c]) ? 'yes' : 'no') : null,
        ...cols.map((k) => {
          const v = arrays[k][c];
          return el('td', { class: 'num' }, v === null || v === undefined ? '–' : fmt(Number(v), 1));
        })));
    }
    this.table.replaceChildren(...rows);
    const others = Object.keys(arrays).filter((k) => !COLUMNS.includes(k) && !['status', 'enable'].includes(k));
    const more = this.more.querySelector('table');
    more.replaceChildren(el('tr', {}, el('th', {}, 'ch'), ...others.map((k) => el('th', {}, withUnit(k)))),
      ...Array.from({ length: n }, (_, c) => el('tr', {}, el('td', {}, String(c)), ...others.map((k) => el('td', { class: 'num' }, fmt(Number(arrays[k][c]), 1))))));
    const vmon = (arrays.v_mon ?? []).map(Number);
    this.card.root.dataset.vmon = JSON.stringify(vmon);
    this.card.root.dataset.on = on.join(',');
    this.card.setStatus(`${on.length} of ${n} channels on · max V mon ${fmt(Math.max(0, ...vmon.filter(Number.isFinite)), 1)} V`, on.length > 0 ? 'ok' : '');
  }
}
