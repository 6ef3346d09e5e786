// Run control, acquisition and the board list, all through the global commands block
// (/commands): one connection, one question at a time.

import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { Card, el, button, fmt, bytes, duration } from '../lib/ui.js';

const RUN_STATES = { 0: 'stopped', 1: 'running', 2: 'paused' };
const NEXT_RUN_KEY = 'orvane.nextRunId';

export class CommandsPanel {
  constructor(parent, model) {
    this.model = model;
    this.route = new Route('commands');
    this.actions = [];
    this.sources = model.blocks.filter((b) => b.type === 'source');

    this.buildRunCard(parent);
    this.buildAcquisitionCard(parent);
    this.buildBoardsCard(parent);
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
  }

  buildRunCard(parent) {
    const card = new Card(parent, { type: 'run', name: 'commands', title: 'Recording run' });
    this.runCard = card;
    const stored = Number(localStorage.getItem(NEXT_RUN_KEY));
    this.runId = el('input', { type: 'text', inputmode: 'numeric', size: 8, value: Number.isInteger(stored) && stored > 0 ? stored : 1, 'aria-label': 'run id', class: 'run-id' });
    card.controls.append(
      el('label', {}, 'Run id', this.runId),
      button('Start run', () => this.startRun(), { class: 'primary run-start' }),
      button('Pause', () => this.simple('pause_dump', 'Run paused'), { class: 'run-pause' }),
      button('Restart', () => this.simple('restart_dump', 'Run resumed'), { class: 'run-restart' }),
      button('Stop run', () => this.simple('stop_dump', 'Run stopped'), { class: 'run-stop' }));
    this.runMessage = el('div', { class: 'message', role: 'status' }, ' ');
    this.runTable = el('table', { class: 'runinfo' });
    const storage = this.model.storage;
    card.body.append(this.runMessage, this.runTable,
      el('p', { class: 'hint' }, `Storage: ${storage.file_path ?? '–'} · format ${storage.format ?? '–'} · records: `,
        ['enable_list', 'enable_wave', 'enable_mcs'].filter((k) => storage[k] === true).map((k) => ({ enable_list: 'events', enable_wave: 'waveforms', enable_mcs: 'rates' })[k]).join(', ') || 'none'));
    card.root.dataset.runStatus = '';
  }

  buildAcquisitionCard(parent) {
    const card = new Card(parent, { type: 'acquisition', name: 'sources', title: 'Acquisition' });
    this.acqCard = card;
    card.controls.append(
      button('Start', () => this.acquisition(true), { class: 'primary acq-start' }),
      button('Stop', () => this.acquisition(false), { class: 'acq-stop' }),
      button('Reset', () => this.say(this.acqMessage, [{ cmd: 'reset' }], 'Sources reset'), { class: 'acq-reset' }));
    this.acqMessage = el('div', { class: 'message', role: 'status' }, ' ');
    const list = el('table', { class: 'sources' }, el('tr', {}, el('th', {}, 'source'), el('th', {}, 'board endpoint'), el('th', {}, '')));
    for (const s of this.sources) {
      list.append(el('tr', {}, el('td', {}, s.name), el('td', {}, `${s.sources[0] ?? ''}`),
        el('td', {}, button('start', () => this.say(this.acqMessage, [{ cmd: 'start', endpoint: s.name }, { cmd: 'reset' }], `${s.name} started`), { class: 'small' }),
          button('stop', () => this.say(this.acqMessage, [{ cmd: 'stop', endpoint: s.name }], `${s.name} stopped`), { class: 'small' }))));
    }
    card.body.append(this.acqMessage, list,
      el('p', { class: 'hint' }, 'Start also restarts the board endpoints and puts every histogram in freerun; Stop sets them idle.'));
  }

  buildBoardsCard(parent) {
    const card = new Card(parent, { type: 'boards', name: 'hardware', title: 'Boards' });
    const t = el('table', { class: 'boards' }, el('tr', {}, el('th', {}, 'name'), el('th', {}, 'type'), el('th', {}, 'plugin'), el('th', {}, 'connection')));
    for (const b of this.model.boards) {
      t.append(el('tr', { class: b.enabled ? '' : 'disabled' }, el('td', {}, b.name), el('td', {}, b.type), el('td', {}, b.plugin),
        el('td', {}, b.enabled ? b.connection : `${b.connection} (disabled)`)));
    }
    const counts = {};
    for (const b of this.model.blocks) counts[b.type] = (counts[b.type] ?? 0) + 1;
    card.body.append(t, el('p', { class: 'hint' }, 'Blocks: ', Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', ')));
  }

  // Runs the messages in order; resolves with the last reply.
  perform(messages) {
    return new Promise((resolve, reject) => {
      this.actions.push({ messages, resolve, reject });
      this.poller.kick(0);
    });
  }

  async say(target, messages, okText) {
    target.textContent = '…';
    target.className = 'message';
    try {
      await this.perform(messages);
      target.textContent = okText;
      target.className = 'message ok';
    } catch (e) {
      target.textContent = `Not sent: ${e.message}`;
      target.className = 'message warn';
    }
  }

  async acquisition(running) {
    const msgs = running
      ? [...this.sources.map((s) => ({ cmd: 'start', endpoint: s.name })), { cmd: 'reset' }]
      : this.sources.map((s) => ({ cmd: 'stop', endpoint: s.name }));
    await this.say(this.acqMessage, msgs, running ? 'Acquisition started' : 'Acquisition stopped');
    document.dispatchEvent(new CustomEvent('orvane:acquisition', { detail: { running } }));
  }

  async simple(cmd, okText) {
    await this.say(this.runMessage, [{ cmd }], okText);
    this.poller.kick(0);
  }

  async startRun() {
    const id = this.runId.value.trim();
    if (!/^[0-9]+$/.test(id)) {
      this.runMessage.textContent = `Run id "${id}" refused: a run id is a whole number (it names the run folder).`;
      this.runMessage.className = 'message warn';
      return;
    }
    this.runMessage.textContent = '…';
    this.runMessage.className = 'message';
    let reply;
    try {
      reply = parseReply(await this.perform([{ cmd: 'start_dump', run_id: id }]));
    } catch (e) {
      this.runMessage.textContent = `Not sent: ${e.message}`;
      this.runMessage.className = 'message warn';
      return;
    }
    const response = Array.isArray(reply) && reply[0] ? reply[0].response : undefined;
    if (response === true) {
      this.runMessage.textContent = `Run ${id} started`;
      this.runMessage.className = 'message ok';
      localStorage.setItem(NEXT_RUN_KEY, String(Number(id) + 1));
    } else if (response === 'Existing Folder') {
      this.runMessage.textContent = `Run ${id} already exists in the storage folder: choose another run id. Nothing was started.`;
      this.runMessage.className = 'message warn';
    } else {
      this.runMessage.textContent = `Run ${id} refused by the server.`;
      this.runMessage.className = 'message warn';
    }
  }

  async tick() {
    while (this.actions.length > 0) {
      const a = this.actions.shift();
      try {
        let last;
        for (const m of a.messages) last = await this.route.ask(JSON.stringify(m), { waitOpenMs: 3000 });
        a.resolve(last);
      } catch (e) {
        a.reject(e);
      }
    }
    const info = parseReply(await this.route.ask(JSON.stringify({ cmd: 'get_run_info' })));
    if (Array.isArray(info)) this.renderRunInfo(info);
  }

  renderRunInfo(info) {
    const rows = [el('tr', {}, ...['dumper', 'status', 'run', 'events', 'rate', 'size', 'time'].map((h) => el('th', {}, h)))];
    let status = '';
    for (const d of info) {
      const s = RUN_STATES[d.status] ?? String(d.status);
      if (!status || d.status === 1) status = s;
      rows.push(el('tr', {},
        el('td', {}, d.name ?? ''),
        el('td', {}, el('span', { class: `pill ${s === 'running' ? 'on' : s === 'paused' ? 'ramp' : 'off'}` }, s)),
        el('td', {}, String(d.id ?? '')),
        el('td', { class: 'num' }, Number(d.stored_events ?? 0).toLocaleString('en-US')),
        el('td', { class: 'num' }, `${fmt(Number(d.event_rate ?? 0))} /s`),
        el('td', { class: 'num' }, bytes(Number(d.used_space ?? 0))),
        el('td', { class: 'num' }, duration(Number(d.running_time ?? 0)))));
    }
    if (info.length === 0) rows.push(el('tr', {}, el('td', { colspan: 7 }, 'No event dumper in this configuration.')));
    this.runTable.replaceChildren(...rows);
    this.runCard.root.dataset.runStatus = status;
    this.runCard.root.dataset.storedEvents = String(info.reduce((s, d) => s + Number(d.stored_events ?? 0), 0));
    this.runCard.setStatus(status || '–', status === 'running' ? 'ok' : '');
  }
}
