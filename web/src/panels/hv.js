// High-voltage blocks: every channel's configured name, its state from the status word,
// set and monitored values with their units, all channels on/off, and per channel: on/off,
// set-point editing and trip reset. A tripped or over-current channel turns the card's
// header red. Every switching and every set-point is confirmed in
// the page first, naming a zero current limit or trip time as a danger.

import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import {
  channelStatus, channelNames, withUnit, switchOnDangers, allChannels, SET_POINTS, checkSetPoint, valueText, valueWithUnit,
  channelSwitchPlan, tripResetPlan, setPointPlan, channelReply,
} from '../lib/hv_channels.js';
import { confirmAction } from '../lib/confirm.js';
import { Card, el, button } from '../lib/ui.js';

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
    this.offButton = button('All channels OFF', () => this.queue({ cmd: 'hv_global_off' }), { class: 'hv-off' });
    this.card.controls.append(this.onButton, this.offButton);
    this.board = el('div', { class: 'kv' });
    this.table = el('table', { class: 'hv' });
    this.more = el('details', {}, el('summary', {}, 'other channel settings'), el('table', { class: 'hv more' }));
    this.editChannel = el('select', { class: 'hv-edit-ch', 'aria-label': 'channel' });
    this.editParam = el('select', { class: 'hv-edit-param', 'aria-label': 'set-point' },
      SET_POINTS.map((p) => el('option', { value: p.name }, withUnit(p.name))));
    this.editValue = el('input', { class: 'hv-edit-value', type: 'text', inputmode: 'decimal', size: 8, 'aria-label': 'value' });
    this.editError = el('span', { class: 'hv-edit-error' });
    this.editor = el('form', { class: 'hv-edit' }, 'set ', this.editChannel, ' ', this.editParam, ' to ', this.editValue, ' ',
      el('button', { type: 'submit', class: 'hv-edit-set' }, 'Set…'), ' ', this.editError);
    this.editor.addEventListener('submit', (e) => { e.preventDefault(); this.confirmSet(); });
    this.note = el('p', { class: 'message hv-message', role: 'status' });
    this.card.body.append(this.board, this.table, this.editor, this.note, this.more,
      el('p', { class: 'hint' }, 'A channel is on when its status says so; All channels ON switches every channel on. '
        + 'Click a set value to edit it. A trip is cleared by switching the channel on again.'));
    this.card.root.dataset.vmon = '[]';
    this.card.root.dataset.on = '';
    this.card.whenStale(() => this.markUnknown());
    this.card.whenReconnected(() => { this.note.textContent = ''; this.note.className = 'message hv-message'; });
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
  }

  async confirmOn() {
    const v = this.values;
    const channels = v ? allChannels(v) : [];
    const lines = !v ? ['The channel settings have not been read yet.']
      : channels.length === 0 ? ['The board reports no channel: nothing will come on.']
        : channels.map((c) => `channel ${c}${this.names[c] ? ` (${this.names[c]})` : ''}: ${valueWithUnit('v_set', v.v_set?.[c])}, limit ${valueWithUnit('i_set', v.i_set?.[c])}`);
    // The board clears a channel's trip when the channel is switched on again.
    const tripped = v ? channels.filter((c) => channelStatus(v.status?.[c]).word === 'tripped') : [];
    if (tripped.length > 0) lines.push(`tripped, reset by switching on: ${tripped.map((c) => this.names[c] ?? `channel ${c}`).join(', ')}`);
    const ok = await confirmAction({
      title: `Switch high voltage on at ${this.boardName}?`,
      lines,
      dangers: v ? switchOnDangers(v, channels, this.names).map((d) => d.text) : [],
      confirmLabel: 'Switch on',
    });
    if (ok) this.queue({ cmd: 'hv_all_channels_on' });
  }

  // A per-channel plan (hv_channels.js) asked in the confirmation dialog, then sent.
  async confirmPlan(plan) {
    if (await confirmAction(plan)) this.queue(plan.args);
  }

  async confirmSet() {
    const c = Number(this.editChannel.value);
    const param = this.editParam.value;
    const checked = checkSetPoint(param, this.editValue.value, this.values);
    this.editError.textContent = checked.error ?? '';
    if (checked.error || !Number.isInteger(c)) return;
    await this.confirmPlan(setPointPlan(this.values, c, param, checked.value, this.names));
  }

  // Clicking a set value fills the editor with it.
  edit(c, param) {
    this.editChannel.value = String(c);
    this.editParam.value = param;
    const v = this.values?.[param]?.[c];
    this.editValue.value = v === null || v === undefined ? '' : String(Number(v));
    this.editError.textContent = '';
    this.editValue.focus();
    this.editValue.select();
  }

  queue(args) { this.actions.push(args); this.poller.kick(0); }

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
      const args = this.actions.shift();
      let reply;
      try {
        reply = await this.route.ask(this.message(args));
      } catch (e) {
        this.card.setStatus(`not switched: ${e.message}`, 'warn');
        this.note.textContent = `Not sent: ${e.message}`;
        this.note.className = 'message hv-message warn';
        throw e;
      }
      // The global switch answers nothing; the channel commands true or a reason.
      if (args.channel !== undefined || args.cmd === 'hv_all_channels_on') {
        const r = channelReply(parseReply(reply));
        const what = args.channel === undefined ? 'all channels on'
          : `${args.cmd.replace(/^hv_channel_/, '').replace(/_/g, ' ')} channel ${args.channel}${args.param ? ` ${args.param} ${args.value}` : ''}`;
        this.note.textContent = r.ok ? `Done: ${what}` : `Refused: ${what}: ${r.reason}`;
        this.note.className = `message hv-message ${r.ok ? 'ok' : 'warn'}`;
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
    this.board.replaceChildren(...scalars.map(([k, v]) => el('span', {}, el('b', {}, withUnit(k)), ' ', Number.isFinite(Number(v)) && v !== null ? valueText(k, v) : String(v))));
    const n = Math.max(0, ...Object.values(arrays).map((a) => a.length));
    const cols = COLUMNS.filter((k) => k in arrays);
    const editable = new Set(SET_POINTS.map((p) => p.name));
    const rows = [el('tr', {}, el('th', {}, 'ch'), el('th', {}, 'name'), el('th', {}, 'state'),
      ...cols.map((k) => el('th', { class: 'num' }, withUnit(k))),
      el('th', {}, 'switch'))];
    const on = [];
    const alarms = [];
    for (let c = 0; c < n; c += 1) {
      const s = channelStatus(arrays.status?.[c]);
      if (s.on) on.push(c);
      if (s.kind === 'alarm') alarms.push(`${this.label(c) || `channel ${c}`} ${s.word}`);
      rows.push(el('tr', { dataset: { ch: c, on: String(s.on) } },
        el('td', {}, String(c)),
        el('td', {}, this.label(c)),
        el('td', {}, el('span', { class: `pill ${s.kind}` }, s.word)),
        ...cols.map((k) => {
          const v = arrays[k][c];
          const text = valueText(k, v);
          return editable.has(k)
            ? el('td', { class: 'num edit', dataset: { param: k }, title: 'click to edit', onclick: () => this.edit(c, k) }, text)
            : el('td', { class: 'num' }, text);
        }),
        el('td', { class: 'switch' },
          // Switching a tripped channel on is its trip reset: one button for it.
          s.word === 'tripped'
            ? button('reset trip', () => this.confirmPlan(tripResetPlan(r, c, this.names)), { class: 'danger hv-ch-reset' })
            : s.on || s.kind === 'ramp'
              ? button('off', () => this.confirmPlan(channelSwitchPlan(r, c, false, this.names)), { class: 'hv-ch-off' })
              : button('on', () => this.confirmPlan(channelSwitchPlan(r, c, true, this.names)), { class: 'danger hv-ch-on' }))));
    }
    this.table.replaceChildren(...rows);
    if (this.editChannel.options.length !== n) {
      const keep = this.editChannel.value;
      this.editChannel.replaceChildren(...Array.from({ length: n }, (_, c) => el('option', { value: String(c) }, `${c}${this.label(c) ? ` ${this.label(c)}` : ''}`)));
      if (keep !== '' && Number(keep) < n) this.editChannel.value = keep;
    }
    const others = Object.keys(arrays).filter((k) => !COLUMNS.includes(k) && !['status', 'enable'].includes(k));
    const more = this.more.querySelector('table');
    more.replaceChildren(el('tr', {}, el('th', {}, 'ch'), ...others.map((k) => el('th', {}, withUnit(k)))),
      ...Array.from({ length: n }, (_, c) => el('tr', {}, el('td', {}, String(c)), ...others.map((k) => el('td', editable.has(k) ? { class: 'num edit', dataset: { param: k }, onclick: () => this.edit(c, k) } : { class: 'num' }, valueText(k, arrays[k][c]))))));
    const vmon = (arrays.v_mon ?? []).map(Number);
    this.card.root.dataset.vmon = JSON.stringify(vmon);
    this.card.root.dataset.on = on.join(',');
    this.card.root.dataset.alarm = alarms.length > 0 ? 'true' : 'false';
    const state = `${on.length} of ${n} channels on · max V mon ${valueWithUnit('v_mon', Math.max(0, ...vmon.filter(Number.isFinite)))}`;
    if (alarms.length > 0) this.card.setStatus(`${alarms.join(', ')} · ${state}`, 'alarm');
    else this.card.setStatus(state, on.length > 0 ? 'ok' : '');
  }
}
