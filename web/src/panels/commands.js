// Run control, acquisition and the board list, all through the global commands block
// (/commands): one connection, one question at a time. What the run and the sources are
// doing comes from the server ({"cmd":"get_state"}), never from the last click.

import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { readState, shownRunState, nextRunId, runIdAfter, interruptedText, readRunReply, limitText, limitReachedText } from '../lib/run_state.js';
import { clockText } from '../lib/stale.js';
import { confirmAction } from '../lib/confirm.js';
import { Card, el, button, fmt, bytes, duration } from '../lib/ui.js';

const DUMPER_STATES = { '-1': 'error', 0: 'stopped', 1: 'running', 2: 'paused' };
const PILL = { running: 'on', paused: 'ramp', starting: 'ramp', stopping: 'ramp', restarting: 'ramp', error: 'alarm', unknown: 'unknown' };
const NEXT_RUN_KEY = 'orvane.nextRunId';

const pill = (state) => el('span', { class: `pill ${PILL[state] ?? 'off'}` }, state);
const whole = (n) => (Number.isFinite(n) ? Math.round(n).toLocaleString('en-US') : '–');

export class CommandsPanel {
  constructor(parent, model) {
    this.model = model;
    this.route = new Route('commands');
    this.actions = [];
    this.sources = model.blocks.filter((b) => b.type === 'source');
    this.userEditedRunId = false;
    this.lastStarted = null;

    this.buildRunCard(parent);
    this.buildAcquisitionCard(parent);
    this.buildBoardsCard(parent);
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
  }

  buildRunCard(parent) {
    const card = new Card(parent, { type: 'run', name: 'commands', title: 'Recording run', link: this.route });
    this.runCard = card;
    let stored = null;
    try {
      stored = localStorage.getItem(NEXT_RUN_KEY);
    } catch (e) { /* storage off */ }
    this.runId = el('input', { type: 'text', inputmode: 'numeric', size: 8, value: /^[0-9]+$/.test(stored ?? '') ? stored : '1', 'aria-label': 'run id', class: 'run-id' });
    this.runId.addEventListener('input', () => { this.userEditedRunId = true; });
    this.runId.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); this.startRun(); }
    });
    // A run may end by itself: after so many live seconds or stored events (empty: no limit).
    this.stopAfterS = el('input', { type: 'text', inputmode: 'decimal', size: 6, 'aria-label': 'stop after seconds', class: 'run-stop-after-s', placeholder: '–' });
    this.stopAfterEvents = el('input', { type: 'text', inputmode: 'numeric', size: 8, 'aria-label': 'stop after events', class: 'run-stop-after-events', placeholder: '–' });
    this.comment = el('input', { type: 'text', size: 24, maxlength: 1000, 'aria-label': 'run comment', placeholder: 'what this run is for', class: 'run-comment' });
    this.comment.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); this.startRun(); }
    });
    card.controls.append(
      el('label', {}, 'Run id', this.runId),
      el('label', {}, 'Comment', this.comment),
      el('label', { title: 'live seconds; pauses do not count' }, 'stop after s', this.stopAfterS),
      el('label', {}, 'events', this.stopAfterEvents),
      button('Start run', () => this.startRun(), { class: 'primary run-start' }),
      button('Pause', () => this.simple('pause_dump', 'Pause', 'Run paused'), { class: 'run-pause' }),
      button('Resume', () => this.simple('restart_dump', 'Resume', 'Run resumed'), { class: 'run-restart' }),
      button('Stop run', () => this.confirmStop(), { class: 'run-stop' }));
    this.runMessage = el('div', { class: 'message', role: 'status' }, ' ');
    this.runLine = el('div', { class: 'runline' }, ' ');
    this.limitLine = el('div', { class: 'limit-reached', role: 'status' });
    this.interrupted = el('div', { class: 'interrupted-list' });
    this.runTable = el('table', { class: 'runinfo' });
    const storage = this.model.storage;
    card.body.append(this.runMessage, this.interrupted, this.runLine, this.limitLine, this.runTable,
      el('p', { class: 'hint' }, `Storage: ${storage.file_path ?? '–'} · format ${storage.format ?? '–'} · records: `,
        ['enable_list', 'enable_wave', 'enable_mcs'].filter((k) => storage[k] === true).map((k) => ({ enable_list: 'events', enable_wave: 'waveforms', enable_mcs: 'rates' })[k]).join(', ') || 'none'));
    card.root.dataset.runStatus = '';
    card.whenStale(() => {
      card.root.dataset.runStatus = 'unknown';
      card.setStatus('unknown', '');
      for (const p of [...this.runLine.querySelectorAll('.pill'), ...this.runTable.querySelectorAll('.pill')]) {
        p.className = 'pill unknown';
        p.textContent = 'unknown';
      }
    });
    card.whenReconnected(() => this.clearMessage(this.runMessage));
  }

  buildAcquisitionCard(parent) {
    const card = new Card(parent, { type: 'acquisition', name: 'sources', title: 'Acquisition', link: this.route });
    this.acqCard = card;
    card.controls.append(
      button('Start', () => this.acquisition(true), { class: 'primary acq-start' }),
      button('Stop', () => this.acquisition(false), { class: 'acq-stop' }),
      button('Reset', () => this.say(this.acqMessage, [{ cmd: 'reset' }], 'Sources reset'), { class: 'acq-reset' }));
    this.acqMessage = el('div', { class: 'message', role: 'status' }, ' ');
    const list = el('table', { class: 'sources' }, el('tr', {}, el('th', {}, 'source'), el('th', {}, 'board endpoint'), el('th', {}, 'state'), el('th', {}, '')));
    this.sourceState = new Map();
    for (const s of this.sources) {
      const state = el('td', { class: 'source-state' }, pill('unknown'));
      this.sourceState.set(s.name, state);
      list.append(el('tr', { dataset: { source: s.name } }, el('td', {}, s.name), el('td', {}, `${s.sources[0] ?? ''}`), state,
        el('td', {}, button('start', () => this.say(this.acqMessage, [{ cmd: 'start', endpoint: s.name }, { cmd: 'reset' }], `${s.name} started`), { class: 'small' }),
          button('stop', () => this.say(this.acqMessage, [{ cmd: 'stop', endpoint: s.name }], `${s.name} stopped`), { class: 'small' }))));
    }
    card.body.append(this.acqMessage, list,
      el('p', { class: 'hint' }, 'Start also restarts the board endpoints and puts every histogram in freerun; Stop sets them idle.'));
    card.whenStale(() => this.showSources(null));
    card.whenReconnected(() => this.clearMessage(this.acqMessage));
  }

  buildBoardsCard(parent) {
    const card = new Card(parent, { type: 'boards', name: 'hardware', title: 'Boards', link: this.route });
    const t = el('table', { class: 'boards' }, el('tr', {}, el('th', {}, 'name'), el('th', {}, 'type'), el('th', {}, 'plugin'), el('th', {}, 'connection')));
    for (const b of this.model.boards) {
      t.append(el('tr', { class: b.enabled ? '' : 'disabled' }, el('td', {}, b.name), el('td', {}, b.type), el('td', {}, b.plugin),
        el('td', {}, b.enabled ? b.connection : `${b.connection} (disabled)`)));
    }
    const counts = {};
    for (const b of this.model.blocks) counts[b.type] = (counts[b.type] ?? 0) + 1;
    card.body.append(t, el('p', { class: 'hint' }, 'Blocks: ', Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', ')));
  }

  clearMessage(target) {
    target.textContent = ' ';
    target.className = 'message';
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
    // Inside a run the run goes on without events: asked first, naming the run.
    const root = this.runCard.root;
    const id = root.dataset.runId ?? '';
    if (!running && id !== '' && ['running', 'paused'].includes(root.dataset.runStatus)) {
      const ok = await confirmAction({
        title: `Stop acquisition during run ${id}?`,
        lines: [`Run ${id} keeps running but records no new events until acquisition starts again.`,
          'The seconds without acquisition are not counted in its live time.'],
        confirmLabel: 'Stop acquisition',
      });
      if (!ok) return;
    }
    const msgs = running
      ? [...this.sources.map((s) => ({ cmd: 'start', endpoint: s.name })), { cmd: 'reset' }]
      : this.sources.map((s) => ({ cmd: 'stop', endpoint: s.name }));
    await this.say(this.acqMessage, msgs, running ? 'Acquisition started' : 'Acquisition stopped');
    document.dispatchEvent(new CustomEvent('orvane:acquisition', { detail: { running } }));
  }

  // A stop ends the run for good (a stopped run is not resumed): asked first, naming it.
  async confirmStop() {
    const root = this.runCard.root;
    const id = root.dataset.runId ?? '';
    const known = id !== '' && ['running', 'paused'].includes(root.dataset.runStatus);
    const ok = await confirmAction({
      title: known ? `Stop run ${id}?` : 'Stop the run?',
      lines: [known ? `Run ${id} has ${whole(Number(root.dataset.storedEvents))} events stored; its files are completed and closed.`
        : 'The run state is not known here; the server stops the run it has, if any.',
      'A stopped run cannot be resumed; the next run needs a new run id.'],
      confirmLabel: 'Stop run',
    });
    if (ok) await this.simple('stop_dump', 'Stop', known ? `Run ${id} stopped` : 'Run stopped');
  }

  // A run command; a refusal shows the server's reason.
  async simple(cmd, what, okText) {
    const target = this.runMessage;
    target.textContent = '…';
    target.className = 'message';
    let reply;
    try {
      reply = readRunReply(parseReply(await this.perform([{ cmd }])));
    } catch (e) {
      target.textContent = `Not sent: ${e.message}`;
      target.className = 'message warn';
      return;
    }
    target.textContent = reply.ok ? okText : `${what} refused by the server${reply.reason ? `: ${reply.reason}` : ''}.`;
    target.className = reply.ok ? 'message ok' : 'message warn';
  }

  async startRun() {
    const id = this.runId.value.trim();
    const target = this.runMessage;
    if (!/^[0-9]+$/.test(id)) {
      target.textContent = `Run id "${id}" refused: a run id is a whole number (it names the run folder).`;
      target.className = 'message warn';
      return;
    }
    const limits = {};
    for (const [key, input] of [['stop_after_s', this.stopAfterS], ['stop_after_events', this.stopAfterEvents]]) {
      const t = input.value.trim();
      if (t === '') continue;
      const v = Number(t);
      if (!Number.isFinite(v) || v <= 0) {
        target.textContent = `Run ${id} not started: ${key} must be a number above 0 (or empty for no limit).`;
        target.className = 'message warn';
        return;
      }
      limits[key] = v;
    }
    target.textContent = '…';
    target.className = 'message';
    let reply;
    try {
      const comment = this.comment.value.trim();
      reply = readRunReply(parseReply(await this.perform([{ cmd: 'start_dump', run_id: id, ...limits, ...(comment ? { comment } : {}) }])));
    } catch (e) {
      target.textContent = `Not sent: ${e.message}`;
      target.className = 'message warn';
      return;
    }
    if (reply.ok) {
      target.textContent = `Run ${id} started`;
      target.className = 'message ok';
      this.lastStarted = id;
      this.comment.value = '';
      this.proposeRunId(runIdAfter(id), true);
    } else if (reply.existing) {
      target.textContent = `Run ${id} already exists in the storage folder: choose another run id. Nothing was started.`;
      target.className = 'message warn';
    } else {
      target.textContent = `Run ${id} refused by the server${reply.reason ? `: ${reply.reason}` : ''}.`;
      target.className = 'message warn';
    }
  }

  // Puts the next run id in the field, unless the user is typing one (force: after a
  // start, when the field's id has just been used).
  proposeRunId(id, force = false) {
    if (id === null || (this.userEditedRunId && !force)) return;
    if (force) this.userEditedRunId = false;
    if (this.runId.value !== id) this.runId.value = id;
    this.runCard.root.dataset.proposedRunId = id;
    try {
      localStorage.setItem(NEXT_RUN_KEY, id);
    } catch (e) { /* storage off: the proposal lasts until the page closes */ }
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
    // Reads go out with send(): a server that wants a token for them is not worth a
    // question to the user; the page then shows what it can without them.
    const state = readState(parseReply(await this.route.send(JSON.stringify({ cmd: 'get_state' }))));
    const info = parseReply(await this.route.send(JSON.stringify({ cmd: 'get_run_info' })));
    this.showSources(state);
    if (state) {
      this.showInterrupted(state.interrupted);
      const ids = state.interrupted.map((r) => r.runId);
      if (state.run.state !== 'none') ids.push(state.run.runId);
      // The server knows the storage folder; the page's own guess is for older servers.
      this.proposeRunId(state.nextRunId ?? nextRunId(ids));
    }
    this.renderRun(state, Array.isArray(info) ? info : []);
  }

  showSources(state) {
    for (const [name, cell] of this.sourceState) {
      const running = state?.sources.get(name);
      const word = running === true ? 'running' : running === false ? 'stopped' : 'unknown';
      cell.replaceChildren(pill(word));
      cell.parentElement.dataset.state = word;
      const replay = state?.replays?.get(name);
      if (replay && replay.progress !== null) {
        const share = Math.min(1, Math.max(0, replay.progress));
        cell.append(' ', el('progress', { class: 'replay', max: 1, value: share }),
          ` replay ${Math.floor(share * 100)} % · ${whole(replay.events)} events`);
        cell.parentElement.dataset.replay = String(share);
      }
    }
  }

  showInterrupted(list) {
    const key = JSON.stringify(list);
    if (key === this.interrupted.dataset.key) return;
    this.interrupted.dataset.key = key;
    this.interrupted.replaceChildren(...list.map((r) => el('div', { class: 'interrupted' }, `⚠ ${interruptedText(r)}`)));
  }

  renderRun(state, info) {
    const rows = [el('tr', {}, ...['dumper', 'status', 'run', 'events', 'rate', 'file'].map((h) => el('th', {}, h)))];
    let fallback = '';
    const errors = [];
    for (const d of info) {
      const s = DUMPER_STATES[d.status] ?? String(d.status);
      if (!fallback || d.status === 1) fallback = s;
      if (s === 'error') errors.push(`${d.name ?? 'recorder'}: ${d.error ?? 'write error'}`);
      rows.push(el('tr', { class: s === 'error' ? 'error' : '' },
        el('td', {}, d.name ?? ''),
        el('td', {}, pill(s)),
        el('td', {}, String(d.id ?? '')),
        el('td', { class: 'num' }, whole(Number(d.stored_events ?? 0))),
        el('td', { class: 'num' }, `${fmt(d.status === 1 ? Number(d.event_rate ?? 0) : 0)} /s`),
        el('td', { class: 'num' }, bytes(Number(d.used_space ?? 0)))));
      if (s === 'error') rows.push(el('tr', {}, el('td', { colspan: 6, class: 'alarm' }, `stopped by a write error: ${d.error ?? 'no reason given'}`)));
    }
    if (info.length === 0) rows.push(el('tr', {}, el('td', { colspan: 6 }, 'No event dumper in this configuration.')));
    this.runTable.replaceChildren(...rows);

    const root = this.runCard.root;
    if (state) {
      const r = state.run;
      // A refusal belongs to the run it was about: another run (started here or from
      // another client) clears it.
      const runKey = `${r.runId}|${r.started ?? ''}`;
      if (this.runKey !== undefined && runKey !== this.runKey && this.runMessage.classList.contains('warn')) this.clearMessage(this.runMessage);
      this.runKey = runKey;
      root.dataset.runStatus = r.state;
      root.dataset.storedEvents = String(r.events ?? 0);
      root.dataset.runId = r.runId;
      if (r.state === 'none') {
        this.runLine.replaceChildren('No run since the server started.');
      } else {
        const left = limitText(r);
        this.runLine.replaceChildren(el('b', {}, `run ${r.runId}`), ' ', pill(shownRunState(state)),
          ` · live ${duration(r.liveS ?? NaN)} · ${whole(r.events)} events · ${bytes(r.size ?? NaN)} · ${fmt(r.rate ?? 0)} /s`,
          r.started ? ` · started ${clockText(r.started)}` : '',
          r.comment ? el('span', { class: 'run-comment-text' }, ` · ${r.comment}`) : '',
          left ? el('span', { class: 'countdown' }, ` · ${left}`) : null);
      }
      const reached = limitReachedText(r);
      if (this.limitLine.textContent !== reached) this.limitLine.textContent = reached;
    } else {
      // A server without get_state: what the dumpers say.
      root.dataset.runStatus = fallback;
      root.dataset.storedEvents = String(info.reduce((s, d) => s + Number(d.stored_events ?? 0), 0));
      this.runLine.replaceChildren(' ');
    }
    const status = root.dataset.runStatus;
    if (errors.length > 0) this.runCard.setStatus(`write error: ${errors.join('; ')}`, 'alarm');
    else this.runCard.setStatus(status || '–', status === 'running' ? 'ok' : status === 'paused' ? 'warn' : '');
  }
}
