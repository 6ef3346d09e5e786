// High-voltage channels as the page shows them: what "on" means, the units of each
// value, the names the configuration gives the channels and the dangers of switching on.

// The board reports a channel's status word as the number of its highest set bit plus
// one (0: no bit). Bit 0 is "on"; bit 1 ramping up and bit 3 over current are only set
// while the channel is powered, so they imply bit 0. Ramping down (bit 2) happens on
// the way off too, and a tripped channel (bit 9) is off.
const STATUS = {
  0: { word: 'off', kind: 'off', on: false },
  1: { word: 'on', kind: 'on', on: true },
  2: { word: 'ramping up', kind: 'ramp', on: true },
  3: { word: 'ramping down', kind: 'ramp', on: false },
  4: { word: 'over current', kind: 'alarm', on: true },
  10: { word: 'tripped', kind: 'alarm', on: false },
};

export function channelStatus(n) {
  if (n === null || n === undefined || n === '' || !Number.isFinite(Number(n))) return { word: 'unknown', kind: 'unknown', on: false };
  return STATUS[Number(n)] ?? { word: `status ${n}`, kind: 'alarm', on: false };
}

export const UNITS = {
  v_set: 'V', v_mon: 'V', bd_hvmax: 'V', i_set: 'µA', i_mon: 'µA', bd_himax: 'µA',
  ramp_up: 'V/s', ramp_down: 'V/s', trip: 's',
};

// One format per quantity, whatever the size: currents with nA resolution (never in
// exponent form), voltages to 0.1 V; '–' for no number.
const DECIMALS = { µA: 3, V: 1, 'V/s': 0, s: 1 };
export function valueText(name, v) {
  if (v === null || v === undefined || v === '' || !Number.isFinite(Number(v))) return '–';
  const decimals = DECIMALS[UNITS[name]];
  const n = Number(v);
  if (decimals === undefined) return String(Number(n.toPrecision(6)));
  return n.toLocaleString('en-US', { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
}

// The value with its unit: "0.001 µA", "900.0 V".
export function valueWithUnit(name, v) {
  const text = valueText(name, v);
  return UNITS[name] && text !== '–' ? `${text} ${UNITS[name]}` : text;
}

export function withUnit(name) {
  const label = name.replace(/_/g, ' ');
  return UNITS[name] ? `${label} (${UNITS[name]})` : label;
}

// The channel names of the HV board `boardName` from the configuration's "name" element
// (a text per channel), or [].
export function channelNames(model, boardName) {
  const board = model.boards.find((b) => b.name === boardName);
  const element = (board?.elements ?? []).find((e) => e && e.name === 'name' && Array.isArray(e.values));
  return element ? element.values.map((v) => String(v)) : [];
}

// What switching on `channels` (indices) would risk, from a get_all_ch_values reply:
// [{ ch, text }] for each channel whose current limit or trip time is 0.
export function switchOnDangers(values, channels, names = []) {
  const out = [];
  for (const c of channels) {
    const who = names[c] ? `channel ${c} (${names[c]})` : `channel ${c}`;
    const iset = values?.i_set?.[c];
    const trip = values?.trip?.[c];
    if (iset !== undefined && iset !== null && Number(iset) === 0)
      out.push({ ch: c, text: `${who}: current limit 0 µA, it trips as soon as it draws any current` });
    if (trip !== undefined && trip !== null && Number(trip) === 0)
      out.push({ ch: c, text: `${who}: trip time 0 s, the first over-current trips it with no delay (ramping up may be enough)` });
  }
  return out;
}

// The channels "All channels ON" powers: every channel of the board (the server's
// "hv_all_channels_on"), one per entry of any channel array of the reply.
export function allChannels(values) {
  const n = Math.max(0, ...Object.values(values ?? {}).filter(Array.isArray).map((a) => a.length));
  return Array.from({ length: n }, (_, c) => c);
}

// The channels whose enable is set (what the global switch alone would power).
export function enabledChannels(values) {
  const enable = Array.isArray(values?.enable) ? values.enable : [];
  return enable.map((v, c) => (Number(v) ? c : -1)).filter((c) => c >= 0);
}

// Set-points a channel takes through "hv_channel_set", with what the server accepts:
// a number from 0 (above 0 for the ramps) and, for v_set and i_set, at most the board's
// maximum (from the get_all_ch_values reply when the board reports it).
export const SET_POINTS = [
  { name: 'v_set', label: 'V set', max: 'bd_hvmax' },
  { name: 'i_set', label: 'I limit', max: 'bd_himax' },
  { name: 'ramp_up', label: 'ramp up', above: 0 },
  { name: 'ramp_down', label: 'ramp down', above: 0 },
  { name: 'trip', label: 'trip time' },
];

const who = (c, names) => (names[c] ? `channel ${c} (${names[c]})` : `channel ${c}`);
const shown = (v, unit) => (v === null || v === undefined || !Number.isFinite(Number(v)) ? '–' : `${Number(v)} ${unit}`);

// The text typed for set-point `param`: { value } or { error }.
export function checkSetPoint(param, text, values = null) {
  const rule = SET_POINTS.find((p) => p.name === param);
  if (!rule) return { error: `${param} is not a set-point` };
  const t = String(text ?? '').trim();
  const value = Number(t);
  if (t === '' || !Number.isFinite(value)) return { error: `${rule.label}: a number, please` };
  if (value < 0 || (rule.above !== undefined && value <= rule.above))
    return { error: `${rule.label} must be ${rule.above !== undefined ? 'above 0' : '0 or more'}` };
  const max = rule.max ? Number(values?.[rule.max]) : NaN;
  if (Number.isFinite(max) && max > 0 && value > max) return { error: `${rule.label} ${value} ${UNITS[param]} is above the board's maximum ${max} ${UNITS[param]}` };
  return { value };
}

// What a per-channel action sends and asks first: { title, lines, dangers, confirmLabel,
// args } for the confirmation dialog; `values` is the last get_all_ch_values reply.
// A trip is cleared only by switching the channel on again, so a trip reset is
// confirmed like switching on, with the same dangers.
export function channelSwitchPlan(values, c, on, names = []) {
  const v = values ?? {};
  const settings = `${shown(v.v_set?.[c], 'V')}, limit ${shown(v.i_set?.[c], 'µA')}, trip time ${shown(v.trip?.[c], 's')}`;
  if (!on) {
    return {
      title: `Switch ${who(c, names)} off?`,
      lines: [`V mon ${shown(v.v_mon?.[c], 'V')} ramps down; the other channels stay as they are.`],
      dangers: [],
      confirmLabel: 'Switch off',
      args: { cmd: 'hv_channel_off', channel: c },
    };
  }
  return {
    title: `Switch ${who(c, names)} on?`,
    lines: [`It ramps to ${settings}.`, 'The other channels stay as they are.'],
    dangers: switchOnDangers(v, [c], names).map((d) => d.text),
    confirmLabel: 'Switch on',
    args: { cmd: 'hv_channel_on', channel: c },
  };
}

export function tripResetPlan(values, c, names = []) {
  const plan = channelSwitchPlan(values, c, true, names);
  return {
    ...plan,
    title: `Reset the trip of ${who(c, names)}?`,
    lines: ['The board clears a trip only by switching the channel on again.', ...plan.lines],
    confirmLabel: 'Reset and switch on',
    args: { cmd: 'hv_channel_reset_trip', channel: c },
  };
}

// Setting `param` of channel c to `value`; a zero current limit or trip time is named
// as a danger (the channel trips at once when it is on or next switched on).
export function setPointPlan(values, c, param, value, names = []) {
  const v = values ?? {};
  const rule = SET_POINTS.find((p) => p.name === param);
  const label = rule ? rule.label : param;
  const unit = UNITS[param] ?? '';
  const after = { ...v, [param]: Object.assign([], v[param] ?? [], { [c]: value }) };
  const dangers = ['i_set', 'trip'].includes(param) ? switchOnDangers(after, [c], names).filter((d) => d.text.includes(param === 'i_set' ? 'current limit' : 'trip time')).map((d) => d.text) : [];
  return {
    title: `Set ${label} of ${who(c, names)} to ${value} ${unit}?`,
    lines: [`now ${shown(v[param]?.[c], unit)}`],
    dangers,
    confirmLabel: 'Set',
    args: { cmd: 'hv_channel_set', channel: c, param, value },
  };
}

// A reply of the per-channel commands: { ok, reason }.
export function channelReply(reply) {
  const first = Array.isArray(reply) ? reply[0] : reply;
  if (first && first.response === true) return { ok: true, reason: '' };
  if (first && first.response === false) return { ok: false, reason: String(first.reason ?? 'refused') };
  return { ok: false, reason: 'no reply' };
}
