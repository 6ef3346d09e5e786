// A board's settings (thresholds, gains, gate, trigger, the oscilloscope's trigger channel
// and level...) with their units and ranges, through the commands block. Every change is
// confirmed first and can be undone once done, as on the HV card.

import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { channelReply } from '../lib/hv_channels.js';
import { confirmAction } from '../lib/confirm.js';
import {
  GROUPS, readBoardParams, pairOf, editable, rangeText, valueText, plainValue, checkBoardValue, boardSetPlan,
} from '../lib/board_params.js';
import { Card, el, button } from '../lib/ui.js';

export class BoardPanel {
  constructor(parent, model, board) {
    this.boardName = board.name;
    this.route = new Route('commands');
    this.actions = [];
    this.params = [];
    this.undo = null;
    this.card = new Card(parent, { type: 'board', name: board.name, title: `Board ${board.name}`, subtitle: `settings · ${board.type}`, link: this.route });
    this.groups = el('div', { class: 'board-groups' });
    this.triggerChannel = el('select', { class: 'board-trigger-channel', 'aria-label': 'scope trigger channel' },
      Array.from({ length: 32 }, (_, c) => el('option', { value: String(c) }, String(c))));
    // A choice not yet sent is the user's: the refresh leaves it until it is sent.
    this.triggerChosen = false;
    this.triggerChannel.addEventListener('change', () => { this.triggerChosen = true; });
    this.card.controls.append(el('label', {}, 'Scope trigger channel', this.triggerChannel),
      button('Set…', () => {
        this.triggerChosen = false;
        return this.confirmValue('trigger_channel', this.triggerChannel.value);
      }, { class: 'board-trigger-set' }));
    this.editParam = el('select', { class: 'board-edit-param', 'aria-label': 'parameter' });
    this.editValue = el('input', { class: 'board-edit-value', type: 'text', inputmode: 'decimal', size: 8, 'aria-label': 'value' });
    this.editRange = el('span', { class: 'hint board-edit-range' });
    this.editError = el('span', { class: 'hv-edit-error board-edit-error' });
    this.editParam.addEventListener('change', () => this.showRange());
    this.editor = el('form', { class: 'board-edit' }, 'set ', this.editParam, ' to ', this.editValue, ' ',
      el('button', { type: 'submit', class: 'board-edit-set' }, 'Set…'), ' ', this.editRange, ' ', this.editError);
    this.editor.addEventListener('submit', (e) => { e.preventDefault(); this.confirmValue(this.editParam.value, this.editValue.value); });
    this.note = el('p', { class: 'message board-message', role: 'status' });
    this.card.body.append(this.editor, this.note, this.groups,
      el('p', { class: 'hint' }, 'Click a value to edit it. A change reaches the board with the configuration of its part.'));
    this.card.whenReconnected(() => { this.note.replaceChildren(); this.note.className = 'message board-message'; });
    this.poller = new Poller(() => this.tick(), 2000);
    this.poller.start();
  }

  param(name) { return this.params.find((p) => p.name === name); }

  showRange() {
    const p = this.param(this.editParam.value);
    this.editRange.textContent = p ? `range ${rangeText(p)}` : '';
  }

  edit(name) {
    const p = this.param(name);
    if (!p) return;
    this.editParam.value = name;
    this.editValue.value = plainValue(p.value);
    this.editError.textContent = '';
    this.showRange();
    this.editValue.focus();
    this.editValue.select();
  }

  async confirmValue(name, text, { undo = false } = {}) {
    const p = this.param(name);
    const checked = checkBoardValue(p, text);
    this.editError.textContent = checked.error ?? '';
    if (checked.error) return;
    const plan = boardSetPlan(this.boardName, p, checked.value, { undo });
    if (await confirmAction(plan)) this.queue({ ...plan.args, previous: plainValue(p.value), undo });
  }

  queue(args) { this.actions.push(args); this.poller.kick(0); }

  async tick() {
    while (this.actions.length > 0) {
      const { previous, undo, ...args } = this.actions.shift();
      const r = channelReply(parseReply(await this.route.ask(JSON.stringify(args))));
      const p = this.param(args.param);
      const what = `${p?.label ?? args.param} ${valueText(p ?? {}, previous)} → ${valueText(p ?? {}, args.value)}`;
      this.note.className = `message board-message ${r.ok ? 'ok' : 'warn'}`;
      if (!r.ok) {
        this.note.replaceChildren(`Refused: ${what}: ${r.reason}`);
      } else if (undo) {
        this.undo = null;
        this.note.replaceChildren(`Undone: ${what}`);
      } else {
        this.undo = { name: args.param, value: previous };
        this.note.replaceChildren(`Done: ${what} `,
          button('Undo', () => this.confirmValue(this.undo.name, this.undo.value, { undo: true }), { class: 'board-undo' }));
      }
    }
    const reply = readBoardParams(parseReply(await this.route.ask(JSON.stringify({ cmd: 'get_board_params', board: this.boardName }))));
    if (!reply) { this.card.setStatus('no settings', 'warn'); return; }
    this.params = reply.params;
    this.render();
  }

  cell(p) {
    if (!p) return el('td', { class: 'num' }, '–');
    return editable(p)
      ? el('td', { class: 'num edit', dataset: { param: p.name }, title: `range ${rangeText(p)}; click to edit`, onclick: () => this.edit(p.name) }, valueText(p))
      : el('td', { class: 'num' }, valueText(p));
  }

  render() {
    const names = this.params.filter(editable).map((p) => p.name);
    if (this.editParam.options.length !== names.length) {
      const keep = this.editParam.value;
      this.editParam.replaceChildren(...this.params.filter(editable).map((p) => el('option', { value: p.name }, `${p.label ?? p.name}${p.unit ? ` (${p.unit})` : ''}`)));
      if (names.includes(keep)) this.editParam.value = keep;
      this.showRange();
    }
    const tc = this.param('trigger_channel');
    if (tc && !this.triggerChosen && document.activeElement !== this.triggerChannel) this.triggerChannel.value = plainValue(tc.value);
    this.card.root.dataset.triggerChannel = tc ? plainValue(tc.value) : '';
    const sections = [];
    for (const g of GROUPS) {
      const ps = this.params.filter((p) => p.group === g.id);
      if (ps.length === 0) continue;
      if (g.id === 'pairs') {
        const pairs = [...new Set(ps.map((p) => pairOf(p.name)).filter((i) => i >= 0))].sort((a, b) => a - b);
        sections.push(el('details', { class: 'board-group', dataset: { group: g.id } }, el('summary', {}, `${g.title}: gains and thresholds`),
          el('table', { class: 'board-pairs' },
            el('tr', {}, el('th', {}, 'pair'), el('th', { class: 'num' }, 'gain A (0–1)'), el('th', { class: 'num' }, 'gain B (0–1)'), el('th', { class: 'num' }, 'threshold (ADC)')),
            pairs.map((i) => el('tr', { dataset: { pair: i } }, el('td', {}, String(i)),
              this.cell(this.param(`int_gain_a_${i}`)), this.cell(this.param(`int_gain_b_${i}`)), this.cell(this.param(`trigger_threshold_${i}`)))))));
      } else {
        sections.push(el('div', { class: 'board-group', dataset: { group: g.id } }, el('h3', {}, g.title),
          el('table', { class: 'board-params' }, ps.map((p) => el('tr', { dataset: { name: p.name } },
            el('td', {}, p.label ?? p.name), this.cell(p), el('td', { class: 'hint' }, rangeText(p)))))));
      }
    }
    const others = this.params.filter((p) => !p.group);
    if (others.length > 0) {
      sections.push(el('details', { class: 'board-group', dataset: { group: 'other' } }, el('summary', {}, 'Other (read only here)'),
        el('table', { class: 'board-params' }, others.map((p) => el('tr', { dataset: { name: p.name } }, el('td', {}, p.name), this.cell(p))))));
    }
    const open = new Set([...this.groups.querySelectorAll('details[open]')].map((d) => d.dataset.group));
    for (const s of sections) if (s.tagName === 'DETAILS' && open.has(s.dataset.group)) s.open = true;
    this.groups.replaceChildren(...sections);
    this.card.setStatus(`${names.length} settings`, '');
  }
}
