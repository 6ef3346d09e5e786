// Board settings changed through the server that differ from the configuration file
// ({"cmd":"get_settings_changes"} on /commands). The server keeps them over restarts; the
// file does not have them until someone writes them in, so the card offers a copy of the
// configuration with them written back.

import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { clockText } from '../lib/stale.js';
import { Card, el, button } from '../lib/ui.js';

// get_settings_changes reply → [{ board, path, name, channel, configured, value, time, client }], or null.
export function readChanges(reply) {
  if (!reply || typeof reply !== 'object' || !Array.isArray(reply.changes)) return null;
  return reply.changes.filter((c) => c && typeof c.path === 'string').map((c) => ({
    board: String(c.board ?? ''),
    path: c.path,
    name: String(c.name ?? c.path),
    channel: Number.isInteger(c.channel) ? c.channel : null,
    configured: typeof c.configured === 'string' ? c.configured : null,
    value: String(c.value ?? ''),
    time: typeof c.time === 'string' ? c.time : null,
    client: String(c.client ?? ''),
  }));
}

export class SettingsPanel {
  constructor(parent) {
    this.route = new Route('commands');
    this.card = new Card(parent, { type: 'settings', name: 'changes', title: 'Changed settings', link: this.route });
    this.download = button('Download configuration with these changes', () => this.save(), { class: 'settings-download' });
    this.card.controls.append(this.download);
    this.message = el('div', { class: 'message', role: 'status' }, ' ');
    this.table = el('table', { class: 'settings-changes' });
    this.card.body.append(this.message, this.table,
      el('p', { class: 'hint' }, 'Kept by the server across restarts (HV switches excepted: every channel starts off).'));
    this.card.root.dataset.changes = '0';
    this.lastKey = '';
    this.poller = new Poller(() => this.tick(), 5000);
    this.poller.start();
  }

  async tick() {
    const changes = readChanges(parseReply(await this.route.send(JSON.stringify({ cmd: 'get_settings_changes' }))));
    if (changes === null) { this.card.setStatus('unknown', ''); return; }
    this.card.root.dataset.changes = String(changes.length);
    this.card.setStatus(changes.length === 0 ? 'as configured' : `${changes.length} changed`, changes.length === 0 ? 'ok' : 'warn');
    this.download.disabled = changes.length === 0;
    const key = JSON.stringify(changes);
    if (key === this.lastKey) return;
    this.lastKey = key;
    const head = el('tr', {}, ...['board', 'setting', 'configured', 'now', 'changed', 'by'].map((h) => el('th', {}, h)));
    this.table.replaceChildren(head, ...changes.map((c) => el('tr', { dataset: { path: c.path } },
      el('td', {}, c.board),
      el('td', { title: c.path }, c.channel === null ? c.name : `${c.name} [${c.channel}]`),
      el('td', { class: 'num' }, c.configured ?? '–'),
      el('td', { class: 'num' }, c.value),
      el('td', {}, c.time ? clockText(c.time) : '–'),
      el('td', {}, c.client))),
      changes.length === 0 ? el('tr', {}, el('td', { colspan: 6 }, 'Every board setting is as the configuration file has it.')) : null);
  }

  async save() {
    let reply;
    try {
      reply = parseReply(await this.route.ask(JSON.stringify({ cmd: 'get_settings_changes', with_configuration: true }), { waitOpenMs: 3000 }));
    } catch (e) {
      this.message.textContent = `Not sent: ${e.message}`;
      this.message.className = 'message warn';
      return;
    }
    if (!reply || typeof reply.configuration !== 'object' || reply.configuration === null) {
      this.message.textContent = 'The server gave no configuration.';
      this.message.className = 'message warn';
      return;
    }
    const blob = new Blob([`${JSON.stringify(reply.configuration, null, 2)}\n`], { type: 'application/json' });
    const a = el('a', { href: URL.createObjectURL(blob), download: 'orvane_config_with_changes.json' });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    this.message.textContent = 'Configuration copy downloaded: put it in place of the file to keep these settings there.';
    this.message.className = 'message ok';
  }
}
