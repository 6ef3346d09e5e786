// A board's settings as the Board card shows them (the commands block's
// "get_board_params"): grouped, with units and ranges, each value checked as the server
// checks it before it is sent with "set_board_param".

export const GROUPS = [
  { id: 'gate', title: 'Gate' },
  { id: 'trigger', title: 'Trigger' },
  { id: 'input', title: 'Input' },
  { id: 'scope', title: 'Oscilloscope' },
  { id: 'pairs', title: 'Pairs' },
];

// { board, params: [...] } from a reply, or null.
export function readBoardParams(reply) {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply) || !Array.isArray(reply.params)) return null;
  return { board: String(reply.board ?? ''), params: reply.params.filter((p) => p && typeof p.name === 'string') };
}

// The pair number of a per-pair parameter ("int_gain_b_7" → 7), or -1.
export function pairOf(name) {
  const m = /^(?:int_gain_a|int_gain_b|trigger_threshold)_(\d+)$/.exec(name);
  return m ? Number(m[1]) : -1;
}

// Editable: writable and with a known range.
export function editable(p) {
  return p.writable === true && Number.isFinite(p.min) && Number.isFinite(p.max);
}

export function rangeText(p) {
  if (!editable(p)) return '';
  const unit = p.unit ? ` ${p.unit}` : '';
  return `${p.min}–${p.max}${unit}`;
}

// The board reports reals as "200.000000": shown as the number they are.
export function plainValue(v) {
  if (v === null || v === undefined || v === '') return '';
  const n = Number(v);
  return Number.isFinite(n) ? String(n) : String(v);
}

export function valueText(p, v = p.value) {
  const text = plainValue(v);
  if (text === '') return '–';
  return p.unit ? `${text} ${p.unit}` : text;
}

// The text typed for parameter p: { value } or { error }.
export function checkBoardValue(p, text) {
  if (!p || !editable(p)) return { error: `${p?.name ?? 'this'} cannot be set from here` };
  const t = String(text ?? '').trim();
  const value = Number(t);
  if (t === '' || !Number.isFinite(value)) return { error: `${p.label ?? p.name}: a number, please` };
  if (p.integer && !Number.isInteger(value)) return { error: `${p.label ?? p.name} must be a whole number` };
  if (value < p.min || value > p.max) return { error: `${p.label ?? p.name} must be from ${rangeText(p)}` };
  return { value };
}

// The confirmation of a change and what it sends: { title, lines, dangers, confirmLabel, args }.
export function boardSetPlan(board, p, value, { undo = false } = {}) {
  const label = p.label ?? p.name;
  return {
    title: undo ? `Undo: set ${label} of ${board} back to ${valueText(p, value)}?` : `Set ${label} of ${board} to ${valueText(p, value)}?`,
    lines: [`now ${valueText(p)}`, `range ${rangeText(p)}`,
      p.group === 'scope' ? 'Sent to the board with the oscilloscope configuration.' : 'Sent to the board with the acquisition configuration.'],
    dangers: [],
    confirmLabel: undo ? 'Undo' : 'Set',
    args: { cmd: 'set_board_param', board, param: p.name, value },
  };
}
