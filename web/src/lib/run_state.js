// The recording run as the server tells it ({"cmd":"get_state"} on /commands) and the
// run id the page proposes next.

import { clockText } from './stale.js';

const RUN_STATES = new Set(['none', 'running', 'paused', 'stopped']);
const num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
};

// The reply as { run: { state, runId, started, liveS, events, size, rate, comment },
// sources: Map name → running, replays: Map name → { progress, events }, interrupted: [{ runId, ended }],
// nextRunId (the server's proposal, or null) }, or null when it is not
// a state reply (an older server, a refusal).
export function readState(reply) {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply)) return null;
  const run = reply.run;
  if (!run || typeof run !== 'object' || !RUN_STATES.has(run.state)) return null;
  const sources = new Map();
  // Sources of a replay board: name → { progress 0..1, events served }.
  const replays = new Map();
  for (const s of Array.isArray(reply.sources) ? reply.sources : []) {
    if (s && typeof s.name === 'string' && typeof s.running === 'boolean') sources.set(s.name, s.running);
    if (s && typeof s.name === 'string' && s.replay && typeof s.replay === 'object') {
      replays.set(s.name, { progress: num(s.replay.progress), events: num(s.replay.events) });
    }
  }
  const interrupted = (Array.isArray(reply.interrupted) ? reply.interrupted : [])
    .filter((r) => r && r.run_id !== undefined && r.run_id !== null)
    .map((r) => ({ runId: String(r.run_id), ended: typeof r.ended === 'string' ? r.ended : null }));
  return {
    run: {
      state: run.state,
      runId: run.run_id === undefined || run.run_id === null ? '' : String(run.run_id),
      started: typeof run.started === 'string' ? run.started : null,
      liveS: num(run.live_s),
      events: num(run.events),
      size: num(run.size),
      // Nothing is recorded while paused, whatever the last second's average says.
      rate: run.state === 'running' ? num(run.rate) : 0,
      // The run's own end ("stop_after_s", "stop_after_events"; null: none) and the
      // limit that ended it.
      stopAfterS: num(run.stop_after_s) !== null && num(run.stop_after_s) > 0 ? num(run.stop_after_s) : null,
      stopAfterEvents: num(run.stop_after_events) !== null && num(run.stop_after_events) > 0 ? num(run.stop_after_events) : null,
      stoppedBy: typeof run.stopped_by === 'string' ? run.stopped_by : null,
      comment: typeof run.comment === 'string' ? run.comment : '',
    },
    sources,
    replays,
    interrupted,
    // The run change the server is carrying out ("start_dump", "stop_dump", ...), or null.
    operation: typeof reply.operation === 'string' && reply.operation !== '' ? reply.operation : null,
    // The server's proposal: one above its largest whole-number run folder.
    nextRunId: typeof reply.next_run_id === 'string' && /^[0-9]+$/.test(reply.next_run_id) ? reply.next_run_id : null,
  };
}

// The run id after `id` when it is a whole number ("7" → "8", "0099" → "0100"), else null.
// What the run line shows: the change under way when there is one, else the run's state.
export function shownRunState(state) {
  const changing = { start_dump: 'starting', stop_dump: 'stopping', reset: 'restarting' };
  return Object.hasOwn(changing, state?.operation ?? '') ? changing[state.operation] : state?.run?.state ?? 'unknown';
}

export function runIdAfter(id) {
  const text = String(id ?? '').trim();
  if (!/^[0-9]+$/.test(text)) return null;
  return (BigInt(text) + 1n).toString().padStart(text.length, '0');
}

// ids: run ids from oldest to newest. The proposal follows the newest numeric one.
export function nextRunId(ids) {
  for (let i = ids.length - 1; i >= 0; i -= 1) {
    const next = runIdAfter(ids[i]);
    if (next !== null) return next;
  }
  return null;
}

export function interruptedText(entry) {
  const ended = entry.ended ? new Date(entry.ended) : null;
  const at = ended && !Number.isNaN(ended.getTime()) ? ` at ${clockText(ended, { seconds: false })}` : '';
  return `run ${entry.runId} ended unexpectedly${at}`;
}

// A reply to a run command: { ok, reason } (reason only on a refusal that gives one),
// existing: true for the folder-exists answer of start_dump.
export function readRunReply(reply) {
  const r = Array.isArray(reply) && reply[0] && typeof reply[0] === 'object' ? reply[0] : null;
  if (!r) return { ok: false, existing: false, reason: 'no answer from the server' };
  if (r.response === true) return { ok: true, existing: false, reason: '' };
  if (r.response === 'Existing Folder') return { ok: false, existing: true, reason: '' };
  return { ok: false, existing: false, reason: typeof r.reason === 'string' ? r.reason : '' };
}

// What is left of a run with limits, for the run line: "0:01:10 left", "1,200 events
// left", both joined; '' without limits or once the run has ended.
export function limitText(run) {
  if (!run || !['running', 'paused'].includes(run.state)) return '';
  const parts = [];
  if (run.stopAfterS !== null && run.stopAfterS !== undefined) {
    const left = Math.max(0, run.stopAfterS - (run.liveS ?? 0));
    const h = Math.floor(left / 3600), m = Math.floor((left % 3600) / 60), sec = Math.ceil(left % 60) === 60 ? 59 : Math.ceil(left % 60);
    parts.push(`${h}:${String(m).padStart(2, '0')}:${String(sec).padStart(2, '0')} left`);
  }
  if (run.stopAfterEvents !== null && run.stopAfterEvents !== undefined) {
    const left = Math.max(0, run.stopAfterEvents - (run.events ?? 0));
    parts.push(`${Math.round(left).toLocaleString('en-US')} events left`);
  }
  return parts.join(' · ');
}

// The line a run that ended at its limit leaves in the run history, or ''.
export function limitReachedText(run) {
  if (!run || run.state !== 'stopped' || !run.stoppedBy) return '';
  const what = run.stoppedBy === 'stop_after_s' ? `${run.stopAfterS} s of live time` : `${Math.round(run.stopAfterEvents ?? 0).toLocaleString('en-US')} events`;
  return `Run ${run.runId}: limit reached (${what}), stopped by the server.`;
}
