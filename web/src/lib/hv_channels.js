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

// The channels "All channels ON" powers: those whose enable is set (the global switch
// gates each channel's own enable).
export function enabledChannels(values) {
  const enable = Array.isArray(values?.enable) ? values.enable : [];
  return enable.map((v, c) => (Number(v) ? c : -1)).filter((c) => c >= 0);
}
