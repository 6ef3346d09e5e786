// The alarm banner on top of the page: the server's alarm list ({"cmd":"get_state"} on
// /commands, once a second), each alarm with its level, first and last time and count,
// and an acknowledge button ({"cmd":"ack_alarm","id":...}). It is hidden while nothing
// is listed. A sound on a newly raised alarm can be switched on; it is off by default.

import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { sortAlarms, newlyRaised, alarmSummary } from '../lib/alarms.js';
import { channelReply } from '../lib/hv_channels.js';
import { clockText, watchStale } from '../lib/stale.js';
import { el, button } from '../lib/ui.js';

const SOUND_KEY = 'orvane.alarmSound';

function beep() {
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return;
    const ctx = new Ctx();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.frequency.value = 880;
    gain.gain.value = 0.1;
    osc.connect(gain).connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.3);
    osc.onended = () => ctx.close();
  } catch (e) { /* no sound, the banner still shows */ }
}

const when = (iso) => {
  const t = Date.parse(iso);
  return Number.isFinite(t) ? clockText(t) : '–';
};

export class AlarmBanner {
  constructor(parent) {
    this.route = new Route('commands');
    this.list = [];
    this.actions = [];
    let sound = false;
    try {
      sound = localStorage.getItem(SOUND_KEY) === 'on';
    } catch (e) { /* storage off */ }
    this.sound = el('input', { type: 'checkbox', class: 'alarm-sound', 'aria-label': 'sound on new alarms' });
    this.sound.checked = sound;
    this.sound.addEventListener('change', () => {
      try {
        localStorage.setItem(SOUND_KEY, this.sound.checked ? 'on' : 'off');
      } catch (e) { /* storage off */ }
    });
    this.summary = el('strong', { class: 'alarm-summary' });
    this.note = el('span', { class: 'alarm-note', role: 'status' });
    this.rows = el('ul', { class: 'alarm-list' });
    this.staleNote = el('span', { class: 'stale-note', role: 'status' });
    // Not a card: no data-panel, so that it is left out where every card is expected.
    this.root = el('section', { id: 'alarms', class: 'alarm-banner', role: 'alert', dataset: { count: '0', open: '0', stale: 'false' } },
      el('div', { class: 'alarm-head' }, this.summary,
        button('Acknowledge all', () => this.queue({ cmd: 'ack_alarm', all: true }), { class: 'alarm-ack-all' }),
        el('label', { class: 'alarm-sound-label' }, this.sound, ' sound'), this.note, this.staleNote),
      this.rows);
    this.root.hidden = true;
    parent.prepend(this.root);
    watchStale(this, this.route);
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
  }

  // The list shown while the server is away is its last word, and says so.
  setStale(since) {
    this.root.dataset.stale = since === null ? 'false' : 'true';
    this.staleNote.textContent = since === null ? '' : `alarms as of ${clockText(since)}, server unreachable`;
  }

  queue(args) { this.actions.push(args); this.poller.kick(0); }

  async tick() {
    while (this.actions.length > 0) {
      const args = this.actions.shift();
      const r = channelReply(parseReply(await this.route.ask(JSON.stringify(args))));
      this.note.textContent = r.ok ? '' : `Not acknowledged: ${r.reason}`;
    }
    const state = parseReply(await this.route.ask('{"cmd":"get_state"}'));
    if (!state || typeof state !== 'object' || !Array.isArray(state.alarms)) return;
    const raised = newlyRaised(this.list, state.alarms);
    // No sound for what was already there when the page opened.
    if (raised.length > 0 && this.seen && this.sound.checked) beep();
    this.seen = true;
    this.list = state.alarms;
    this.render();
  }

  render() {
    const list = sortAlarms(this.list);
    const open = list.filter((a) => !a.acknowledged);
    this.root.hidden = list.length === 0;
    this.root.dataset.count = String(list.length);
    this.root.dataset.open = String(open.length);
    this.root.dataset.level = open.some((a) => a.level === 'error') ? 'error' : open.length > 0 ? 'warning' : 'ack';
    this.summary.textContent = alarmSummary(list) || `${list.length} acknowledged alarm${list.length === 1 ? '' : 's'}`;
    this.rows.replaceChildren(...list.map((a) => el('li', {
      class: `alarm ${a.level} ${a.active ? 'active' : 'cleared'}${a.acknowledged ? ' acknowledged' : ''}`,
      dataset: { id: a.id, kind: a.kind ?? '' },
    },
    el('span', { class: `pill ${a.active ? 'alarm' : 'off'}` }, a.active ? a.level : 'cleared'),
    ' ', el('span', { class: 'alarm-text' }, a.text),
    ' ', el('span', { class: 'alarm-times' }, `since ${when(a.first)}, last ${when(a.last)}${Number(a.count) > 1 ? ` · ${a.count}×` : ''}`),
    ' ', a.acknowledged ? el('span', { class: 'alarm-acked' }, 'acknowledged')
      : button('Acknowledge', () => this.queue({ cmd: 'ack_alarm', id: a.id }), { class: 'alarm-ack' }))));
  }
}
