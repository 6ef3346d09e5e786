// What the dashboard tells about the server's state, without a browser: when a panel is
// stale, gaps in the rate history, the next run id and the run state, totals without
// the T0 counter, and when a high-voltage channel is on or dangerous to switch on.

import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

process.env.TZ = 'UTC';
const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../web/src/lib');
const load = (name) => import(pathToFileURL(path.join(src, name)));
const { StaleClock, clockText } = await load('stale.js');
const { withGaps, alignSeries, trimHistory } = await load('timeseries.js');
const { readState, shownRunState, nextRunId, runIdAfter, interruptedText, readRunReply, limitText, limitReachedText } = await load('run_state.js');
const {
  t0Channel, rateTotals, readRateHistory, thinHistory, mergeRateHistory, sinceOf, maxStepOf, appendAscending, RATE_HISTORY,
} = await load('rate_totals.js');
const {
  channelStatus, switchOnDangers, enabledChannels, channelNames, checkSetPoint, channelSwitchPlan, tripResetPlan,
  setPointPlan, channelReply, allChannels, valueText, valueWithUnit,
} = await load('hv_channels.js');
const { sortAlarms, newlyRaised, alarmSummary } = await load('alarms.js');
const { readBoardParams, pairOf, checkBoardValue, boardSetPlan, rangeText } = await load('board_params.js');

test('a panel turns stale after its connection has been down for the grace time', () => {
  // Each row: steps of [open, ms] and what the last step must report.
  const cases = [
    { name: 'never connected: waiting, not stale', steps: [[false, 0], [false, 5000]], want: { stale: false, since: null, reconnected: false } },
    { name: 'connected', steps: [[true, 0]], want: { stale: false, since: null, reconnected: false } },
    { name: 'down within the grace time', steps: [[true, 0], [false, 1000], [false, 1500]], want: { stale: false, since: null, reconnected: false, recheckAt: 2000 } },
    { name: 'down past the grace time: stale since it went down', steps: [[true, 0], [false, 1000], [false, 2000]], want: { stale: true, since: 1000, reconnected: false } },
    { name: 'stays stale since the first moment', steps: [[true, 0], [false, 1000], [false, 2500], [false, 9000]], want: { stale: true, since: 1000 } },
    { name: 'back after being stale: reconnected once', steps: [[true, 0], [false, 1000], [false, 2500], [true, 3000]], want: { stale: false, since: null, reconnected: true } },
    { name: 'a later open is no new reconnection', steps: [[true, 0], [false, 1000], [false, 2500], [true, 3000], [true, 4000]], want: { reconnected: false } },
    { name: 'a short drop is no reconnection', steps: [[true, 0], [false, 1000], [true, 1400]], want: { stale: false, reconnected: false } },
    { name: 'a second outage counts from its own start', steps: [[true, 0], [false, 1000], [false, 2500], [true, 3000], [false, 7000], [false, 8000]], want: { stale: true, since: 7000 } },
  ];
  for (const c of cases) {
    const clock = new StaleClock(1000);
    let got;
    for (const [open, t] of c.steps) got = clock.update(open, t);
    for (const [k, v] of Object.entries(c.want)) assert.deepEqual(got[k], v, `${c.name}: ${k}`);
  }
  assert.equal(clockText(Date.UTC(2024, 0, 2, 3, 4, 5)), '03:04:05');
  assert.equal(clockText('2024-01-02T13:04:05Z', { seconds: false }), '13:04');
});

test('history plots break where there is no data', () => {
  const gapped = withGaps([[0, 1, 2], [1000, 3, 4], [5000, 5, 6], [6000, 7, 8]], 1500);
  assert.deepEqual(gapped, [[0, 1, 2], [1000, 3, 4], [3000, null, null], [5000, 5, 6], [6000, 7, 8]]);
  assert.deepEqual(withGaps([], 1000), []);

  // Two series on one time axis: each has a gap (null) only where it lacks data, and
  // undefined (joined across) where only the other has a point.
  const [xs, a, b] = alignSeries([
    { points: [[0, 10], [1000, 11], [4000, 12]], width: 1, maxStep: 1500 },
    { points: [[500, 20], [1500, 21]], width: 1, maxStep: 1500 },
  ]);
  assert.deepEqual(xs, [0, 500, 1000, 1500, 2500, 4000]);
  assert.deepEqual(a, [10, undefined, 11, undefined, null, 12]);
  assert.deepEqual(b, [undefined, 20, undefined, 21, undefined, undefined]);

  assert.deepEqual(trimHistory([[0, 1], [500, 2], [1200, 3]], 1000), [[500, 2], [1200, 3]]);
});

test('the next run id follows the last numeric one', () => {
  const cases = [
    { name: 'after a run', ids: ['7'], want: '8' },
    { name: 'the newest counts, not the largest', ids: ['201', '7'], want: '8' },
    { name: 'a text id is passed over', ids: ['12', 'calib_a'], want: '13' },
    { name: 'zero padding kept', ids: ['0099'], want: '0100' },
    { name: 'beyond double precision', ids: ['9007199254740993'], want: '9007199254740994' },
    { name: 'nothing numeric', ids: ['calib_a'], want: null },
    { name: 'no run', ids: [], want: null },
  ];
  for (const c of cases) assert.equal(nextRunId(c.ids), c.want, c.name);
  assert.equal(runIdAfter(' 41 '), '42');
  assert.equal(runIdAfter('-3'), null);
});

test('the run state is read from get_state', () => {
  const reply = {
    run: { state: 'paused', run_id: '7', started: '2024-05-01T10:00:00Z', live_s: 125.5, events: 1200, size: 4096, rate: 350 },
    sources: [{ name: 'qdc', path: 'processing/0/filter_chain/a/chain/qdc', running: true }, { name: 'wave', running: false }, { name: 'odd', running: 'yes' }],
    interrupted: [{ run_id: '201', ended: '2024-05-01T08:15:42Z' }],
  };
  const s = readState(reply);
  assert.equal(s.run.state, 'paused');
  assert.equal(s.run.rate, 0, 'nothing is recorded while paused');
  assert.deepEqual([s.run.runId, s.run.liveS, s.run.events, s.run.size], ['7', 125.5, 1200, 4096]);
  assert.deepEqual([...s.sources], [['qdc', true], ['wave', false]]);
  assert.equal(s.replays.size, 0, 'no replay board');
  const replayed = readState({ ...reply, sources: [{ name: 'qdc', running: true, replay: { progress: 0.25, events: 4000 } }] });
  assert.deepEqual([...replayed.replays], [['qdc', { progress: 0.25, events: 4000 }]]);
  assert.equal(interruptedText(s.interrupted[0]), 'run 201 ended unexpectedly at 08:15');
  assert.equal(readState({ ...reply, run: { ...reply.run, state: 'running' } }).run.rate, 350);
  assert.equal(interruptedText({ runId: '5', ended: null }), 'run 5 ended unexpectedly');

  for (const bad of [undefined, [{ response: false, reason: 'not authorized' }], { run: { state: 'dancing' } }, { sources: [] }])
    assert.equal(readState(bad), null, JSON.stringify(bad));
});

test('the run line shows a run change while the server carries it out', () => {
  const running = { run: { state: 'running', run_id: '7' }, sources: [] };
  const cases = [
    { name: 'no change under way', reply: { ...running, operation: null }, want: 'running' },
    { name: 'older server without the key', reply: running, want: 'running' },
    { name: 'a stop draining the chains', reply: { ...running, operation: 'stop_dump' }, want: 'stopping' },
    { name: 'a start', reply: { ...running, run: { state: 'stopped', run_id: '7' }, operation: 'start_dump' }, want: 'starting' },
    { name: 'a change the page does not name', reply: { ...running, operation: 'stop' }, want: 'running' },
  ];
  for (const c of cases) assert.equal(shownRunState(readState(c.reply)), c.want, c.name);
});

test('the next run id is the server\'s when it proposes one', () => {
  const base = { run: { state: 'none', run_id: '', comment: 'beam test' }, sources: [], interrupted: [] };
  const cases = [
    { name: 'whole number', next: '107', want: '107' },
    { name: 'no proposal (an older server)', next: undefined, want: null },
    { name: 'not a whole number', next: 'x7', want: null },
    { name: 'not text', next: 107, want: null },
  ];
  for (const c of cases) assert.equal(readState({ ...base, next_run_id: c.next }).nextRunId, c.want, c.name);
  assert.equal(readState(base).run.comment, 'beam test');
});

test('run command replies give the server\'s reason', () => {
  const cases = [
    { name: 'accepted', reply: [{ response: true }], want: { ok: true, existing: false, reason: '' } },
    { name: 'existing folder', reply: [{ response: 'Existing Folder' }], want: { ok: false, existing: true, reason: '' } },
    { name: 'refused with reason', reply: [{ response: false, reason: 'run 7 is running: stop it first' }], want: { ok: false, existing: false, reason: 'run 7 is running: stop it first' } },
    { name: 'refused without reason', reply: [{ response: false }], want: { ok: false, existing: false, reason: '' } },
    { name: 'no reply', reply: undefined, want: { ok: false, existing: false, reason: 'no answer from the server' } },
  ];
  for (const c of cases) assert.deepEqual(readRunReply(c.reply), c.want, c.name);
});

test('total rates leave the T0 counter out', () => {
  const labels = ['ch0', 'ch1', 'ch2', 'T0'];
  const reply = { rates_in: [100, 300, 0, 13000], rates_out: [90, 280, 0, 13000] };
  assert.equal(t0Channel(labels, null), 3, 'from the channel map');
  assert.equal(t0Channel(['a', 'b'], { t0_channel: 1, points: [] }), 1, 'the server names it');
  assert.equal(t0Channel(['a', 'b'], null), null, 'none known');
  assert.deepEqual(rateTotals(reply, 3), { in: 400, out: 370, t0In: 13000, t0Out: 13000, max: 300 });
  assert.deepEqual(rateTotals(reply, null), { in: 13400, out: 13370, t0In: null, t0Out: null, max: 13000 });

  const h = readRateHistory({ period_s: 1, t0_channel: 3, points: [[2000, 5, 4, 9], [1000, 1, 1, 9], 'junk'] });
  assert.deepEqual(h, { periodMs: 1000, t0: 3, points: [[1000, 1, 1, 9], [2000, 5, 4, 9]] });
  assert.equal(readRateHistory([{ response: false }]), null);
  assert.equal(readRateHistory(''), null);
});

test('the page thins its copy of the rate history as the server does', () => {
  const T = 1700000000000; // a whole 10 s
  // Each row: points [ms from T, values...] ascending, the newest time, what is kept.
  const cases = [
    { name: 'within 10 min every second stays', points: [[0, 1], [1000, 2], [599000, 3]], newest: 599000, want: [[0, 1], [1000, 2], [599000, 3]] },
    { name: 'a period all older than 10 min is its mean at its newest second', points: [[0, 10, 4], [1000, 20, 6], [9000, 30, 8], [610000, 1, 1]], newest: 610000, want: [[9000, 20, 6], [610000, 1, 1]] },
    { name: 'a period partly within 10 min waits', points: [[0, 10], [9000, 30], [609999, 1]], newest: 609999, want: [[0, 10], [9000, 30], [609999, 1]] },
    { name: 'periods go by the clock', points: [[5000, 10], [12000, 20], [700000, 3]], newest: 700000, want: [[5000, 10], [12000, 20], [700000, 3]] },
    { name: 'a null is left out of the mean', points: [[0, 10, null], [1000, 20, 4], [700000, 3, 3]], newest: 700000, want: [[1000, 15, 4], [700000, 3, 3]] },
    { name: 'all nulls stay null', points: [[0, 10, null], [1000, 20, null], [700000, 3, 3]], newest: 700000, want: [[1000, 15, null], [700000, 3, 3]] },
    { name: 'a thinned point stays as it is', points: [[9000, 20], [700000, 3]], newest: 700000, want: [[9000, 20], [700000, 3]] },
    { name: 'older than 24 h goes', points: [[0, 1], [20000, 2], [86400000, 3]], newest: 86400000, want: [[20000, 2], [86400000, 3]] },
  ];
  for (const c of cases) {
    const at = (rows) => rows.map(([ms, ...v]) => [T + ms, ...v]);
    assert.deepEqual(thinHistory(at(c.points), T + c.newest), at(c.want), c.name);
  }
  const unchanged = [[T, 1], [T + 1000, 2]];
  assert.equal(thinHistory(unchanged, T + 1000), unchanged, 'nothing to thin: the same array');
});

test('the page asks for the rate history after its newest point and merges the increments', () => {
  const T = 1700000000000;
  const rule = { fine_s: 600, thinned_period_s: 10, keep_s: 86400 };
  const reply = (points) => readRateHistory({ period_s: 1, t0_channel: 32, ...rule, points });
  assert.equal(sinceOf(null), 0, 'the first poll asks for everything');
  let held = mergeRateHistory(null, reply([[T + 9000, 20, 6, 3], [T + 700000, 1, 1, 1]]));
  assert.deepEqual(held.rule, RATE_HISTORY);
  assert.equal(held.t0, 32);
  assert.equal(sinceOf(held), T + 700000);
  held = mergeRateHistory(held, null);
  assert.equal(sinceOf(held), T + 700000, 'a failed poll keeps the copy');
  // An older server ignores "since" and answers its last 600 s again: nothing twice.
  held = mergeRateHistory(held, readRateHistory({ period_s: 1, t0_channel: 32, points: [[T + 700000, 1, 1, 1], [T + 701000, 2, 2, 2]] }));
  assert.deepEqual(held.points.map((p) => p[0] - T), [9000, 700000, 701000]);
  // Seconds the server still had at 1 s age past 10 min on both sides alike.
  held = mergeRateHistory(held, reply([[T + 1311000, 5, 5, 5]]));
  assert.deepEqual(held.points, [[T + 9000, 20, 6, 3], [T + 701000, 1.5, 1.5, 1.5], [T + 1311000, 5, 5, 5]]);
});

test('a thinned rate history has gaps only where a period is missing', () => {
  const T = 1700000000000;
  const step = maxStepOf(T + 1000000, RATE_HISTORY, 1500);
  assert.equal(step(T), 15000, 'thinned: 1.5 periods');
  assert.equal(step(T + 1000000 - 600000 + 5000), 15000, 'a period the server has not thinned yet');
  assert.equal(step(T + 1000000 - 1000), 1500, 'a second');
  const points = [[T, 1], [T + 10000, 1], [T + 30000, 1], [T + 999000, 1], [T + 1000000, 1]];
  assert.deepEqual(withGaps(points, step).filter((p) => p[1] === null).map((p) => p[0] - T), [20000, 514500]);
  assert.deepEqual(appendAscending([[5, 1]], [6, 2]), [[5, 1], [6, 2]]);
  assert.deepEqual(appendAscending([[5, 1]], [4, 2]), [[4, 2]], 'a clock set back starts anew');
});

test('a high-voltage channel is on when its status word has the on bit', () => {
  // The board reports the highest set bit + 1.
  const cases = [
    { status: 0, on: false, word: 'off' },
    { status: 1, on: true, word: 'on' },
    { status: 2, on: true, word: 'ramping up' },
    { status: 3, on: false, word: 'ramping down' },
    { status: 4, on: true, word: 'over current' },
    { status: 10, on: false, word: 'tripped' },
    { status: 7, on: false, word: 'status 7' },
    { status: null, on: false, word: 'unknown' },
  ];
  for (const c of cases) {
    const s = channelStatus(c.status);
    assert.deepEqual([s.on, s.word], [c.on, c.word], `status ${c.status}`);
  }
  // "enable" is the channel's own switch, not its state: enabled channels come on with
  // the global switch.
  assert.deepEqual(enabledChannels({ enable: [1, 0, 1, '1'] }), [0, 2, 3]);
});

test('switching on names a zero current limit or trip time', () => {
  const values = { i_set: [20, 0, 20, 0], trip: [2, 2, 0, 0], v_set: [900, 900, 900, 900] };
  const dangers = switchOnDangers(values, [0, 1, 2], ['DET_A', 'DET_B', 'DET_C', 'DET_D']);
  assert.deepEqual(dangers.map((d) => d.ch), [1, 2]);
  assert.match(dangers[0].text, /^channel 1 \(DET_B\): current limit 0 µA/);
  assert.match(dangers[1].text, /^channel 2 \(DET_C\): trip time 0 s/);
  assert.equal(switchOnDangers(values, [3]).length, 2, 'both for a channel with both');
  assert.deepEqual(switchOnDangers({ i_set: [null], trip: [] }, [0]), [], 'an unread value is no danger shown as zero');

  const model = { boards: [{ name: 'M2270H_0', elements: [{ name: 'name', values: ['DET_A', 'DET_B'] }] }] };
  assert.deepEqual(channelNames(model, 'M2270H_0'), ['DET_A', 'DET_B']);
  assert.deepEqual(channelNames(model, 'other'), []);
});

test('a set-point typed for a channel is checked as the server checks it', () => {
  const values = { bd_hvmax: 2500, bd_himax: 1000 };
  const cases = [
    { name: 'voltage', param: 'v_set', text: ' 650.5 ', want: { value: 650.5 } },
    { name: 'zero voltage', param: 'v_set', text: '0', want: { value: 0 } },
    { name: 'zero current limit is allowed (named as a danger later)', param: 'i_set', text: '0', want: { value: 0 } },
    { name: 'empty', param: 'v_set', text: '', error: /a number/ },
    { name: 'not a number', param: 'v_set', text: '65O', error: /a number/ },
    { name: 'negative', param: 'trip', text: '-1', error: /0 or more/ },
    { name: 'ramp of zero never ramps', param: 'ramp_up', text: '0', error: /above 0/ },
    { name: 'above the board', param: 'v_set', text: '2600', error: /maximum 2500 V/ },
    { name: 'current above the board', param: 'i_set', text: '1000.5', error: /maximum 1000 µA/ },
    { name: 'not a set-point', param: 'v_mon', text: '5', error: /not a set-point/ },
  ];
  for (const c of cases) {
    const got = checkSetPoint(c.param, c.text, values);
    if (c.error) assert.match(got.error ?? '', c.error, c.name);
    else assert.deepEqual(got, c.want, c.name);
  }
  assert.deepEqual(checkSetPoint('v_set', '9000', {}), { value: 9000 }, 'no maximum read: the server decides');
});

test('each per-channel action sends its command and names its dangers in the confirmation', () => {
  const values = { v_set: [900, 900, 1000, 1000], i_set: [20, 20, 20, 0], trip: [2, 0, 2, 2], v_mon: [0, 0, 880, 0] };
  const names = ['DET_A', 'DET_B', 'DET_C', 'DET_D'];
  const rows = [
    { name: 'on, safe', plan: channelSwitchPlan(values, 0, true, names), args: { cmd: 'hv_channel_on', channel: 0 }, dangers: [], title: /^Switch channel 0 \(DET_A\) on\?/ },
    { name: 'on, no current limit', plan: channelSwitchPlan(values, 3, true, names), args: { cmd: 'hv_channel_on', channel: 3 }, dangers: [/current limit 0 µA/] },
    { name: 'on, no trip time', plan: channelSwitchPlan(values, 1, true, names), args: { cmd: 'hv_channel_on', channel: 1 }, dangers: [/trip time 0 s/] },
    { name: 'off', plan: channelSwitchPlan(values, 2, false, names), args: { cmd: 'hv_channel_off', channel: 2 }, dangers: [], lines: /880 V ramps down/ },
    { name: 'trip reset switches on', plan: tripResetPlan(values, 3, names), args: { cmd: 'hv_channel_reset_trip', channel: 3 }, dangers: [/current limit 0 µA/], lines: /only by switching the channel on again/ },
    { name: 'set a voltage', plan: setPointPlan(values, 2, 'v_set', 650, names), args: { cmd: 'hv_channel_set', channel: 2, param: 'v_set', value: 650 }, dangers: [], title: /to 650 V\?$/, lines: /now 1000 V/ },
    { name: 'set the current limit to 0', plan: setPointPlan(values, 0, 'i_set', 0, names), args: { cmd: 'hv_channel_set', channel: 0, param: 'i_set', value: 0 }, dangers: [/channel 0 \(DET_A\): current limit 0 µA/] },
    { name: 'a limit set on a channel without trip time names only the limit', plan: setPointPlan(values, 1, 'i_set', 5, names), dangers: [] },
    { name: 'set the trip time to 0', plan: setPointPlan(values, 0, 'trip', 0, names), dangers: [/trip time 0 s/] },
  ];
  for (const r of rows) {
    if (r.args) assert.deepEqual(r.plan.args, r.args, r.name);
    assert.equal(r.plan.dangers.length, r.dangers.length, `${r.name}: ${r.plan.dangers.join(' | ')}`);
    r.dangers.forEach((d, i) => assert.match(r.plan.dangers[i], d, r.name));
    if (r.title) assert.match(r.plan.title, r.title, r.name);
    if (r.lines) assert.match(r.plan.lines.join(' '), r.lines, r.name);
  }
  assert.deepEqual(values.i_set, [20, 20, 20, 0], 'planning a set-point leaves the read values alone');

  assert.deepEqual(channelReply([{ response: true }]), { ok: true, reason: '' });
  assert.deepEqual(channelReply([{ response: false, reason: 'channel 4 is not on board M2270H_0' }]), { ok: false, reason: 'channel 4 is not on board M2270H_0' });
  assert.deepEqual(channelReply(null), { ok: false, reason: 'no reply' });
});

test('"All channels ON" means every channel of the board, enabled or not', () => {
  assert.deepEqual(allChannels({ response: 'ok', enable: [1, 0, 0, 0], v_set: [900, 900, 1000, 1000], bd_hvmax: 2500 }), [0, 1, 2, 3]);
  assert.deepEqual(allChannels({ response: 'ok' }), []);
  assert.deepEqual(allChannels(null), []);
});

test('HV values have one format per quantity, with their unit', () => {
  const cases = [
    { name: 'i_mon', v: 9.5, want: '9.500' },
    { name: 'i_mon', v: 5.5e-4, want: '0.001' },
    { name: 'i_mon', v: 0, want: '0.000' },
    { name: 'i_set', v: '20', want: '20.000' },
    { name: 'v_mon', v: 899.96, want: '900.0' },
    { name: 'v_set', v: 1000, want: '1,000.0' },
    { name: 'trip', v: 2, want: '2.0' },
    { name: 'i_mon', v: null, want: '–' },
    { name: 'status', v: 10, want: '10' },
  ];
  for (const c of cases) assert.equal(valueText(c.name, c.v), c.want, `${c.name} ${c.v}`);
  assert.equal(valueWithUnit('i_mon', 5.5e-4), '0.001 µA');
  assert.equal(valueWithUnit('i_mon', undefined), '–');
});

test('the alarm banner puts what needs a look first and notices new alarms', () => {
  const list = [
    { id: 'a', level: 'warning', active: true, acknowledged: false, count: 1, last: '2026-01-01T00:00:01Z' },
    { id: 'b', level: 'error', active: false, acknowledged: false, count: 1, last: '2026-01-01T00:00:03Z' },
    { id: 'c', level: 'error', active: true, acknowledged: true, count: 1, last: '2026-01-01T00:00:04Z' },
    { id: 'd', level: 'error', active: true, acknowledged: false, count: 2, last: '2026-01-01T00:00:02Z' },
  ];
  assert.deepEqual(sortAlarms(list).map((a) => a.id), ['d', 'a', 'b', 'c']);
  assert.deepEqual(sortAlarms(null), []);
  assert.equal(alarmSummary(list), '3 alarms (1 error)');
  assert.equal(alarmSummary([list[2]]), '');
  const before = [{ id: 'd', count: 1 }, { id: 'a', count: 1 }];
  assert.deepEqual(newlyRaised(before, list).map((a) => a.id), ['d'], 'raised again');
  assert.deepEqual(newlyRaised([], list).map((a) => a.id), ['a', 'd'], 'new, active, unacknowledged');
});

test('a board setting typed on the Board card is checked as the server checks it', () => {
  const channel = { name: 'trigger_channel', label: 'scope trigger channel', unit: '', min: 0, max: 31, integer: true, writable: true, group: 'scope', value: '0' };
  const gate = { name: 'gate_width', label: 'gate width', unit: 'ns', min: 0, max: 1e6, integer: false, writable: true, group: 'gate', value: '200' };
  const cases = [
    { p: channel, text: '7', want: { value: 7 } },
    { p: channel, text: '32', error: /from 0–31/ },
    { p: channel, text: '2.5', error: /whole number/ },
    { p: gate, text: ' 250.5 ', want: { value: 250.5 } },
    { p: gate, text: 'wide', error: /a number/ },
    { p: { name: 't0_counter', writable: false }, text: '1', error: /cannot be set/ },
    { p: { name: 'mystery', writable: true, value: '3' }, text: '1', error: /cannot be set/ },
  ];
  for (const c of cases) {
    const got = checkBoardValue(c.p, c.text);
    if (c.error) assert.match(got.error ?? '', c.error, `${c.p.name} ${c.text}`);
    else assert.deepEqual(got, c.want, `${c.p.name} ${c.text}`);
  }
  assert.equal(rangeText(gate), '0–1000000 ns');
  const plan = boardSetPlan('M4410_0', channel, 7);
  assert.deepEqual(plan.args, { cmd: 'set_board_param', board: 'M4410_0', param: 'trigger_channel', value: 7 });
  assert.match(plan.title, /^Set scope trigger channel of M4410_0 to 7\?$/);
  assert.ok(plan.lines.some((l) => /oscilloscope configuration/.test(l)));
  assert.match(boardSetPlan('M4410_0', gate, 200, { undo: true }).title, /^Undo: set gate width of M4410_0 back to 200 ns\?$/);
  assert.deepEqual([pairOf('int_gain_b_7'), pairOf('trigger_threshold_15'), pairOf('gate_width')], [7, 15, -1]);
  assert.equal(readBoardParams([{ response: false }]), null);
  assert.equal(readBoardParams({ board: 'B', params: [{ name: 'x' }, null] }).params.length, 1);
});

test('a run with limits counts down, and one that reached its limit says so', () => {
  const state = (run) => readState({ run: { run_id: '7', started: '2026-01-01T00:00:00Z', ...run }, sources: [], interrupted: [] }).run;
  const cases = [
    { name: 'no limits', run: { state: 'running', live_s: 10, events: 5, stop_after_s: null, stop_after_events: null }, left: '', reached: '' },
    { name: 'seconds', run: { state: 'running', live_s: 50, events: 5, stop_after_s: 120 }, left: '0:01:10 left', reached: '' },
    { name: 'events while paused', run: { state: 'paused', live_s: 50, events: 800, stop_after_events: 2000 }, left: '1,200 events left', reached: '' },
    { name: 'both', run: { state: 'running', live_s: 3599.5, events: 0, stop_after_s: 7200, stop_after_events: 10 }, left: '1:00:01 left · 10 events left' },
    { name: 'ended by its time', run: { state: 'stopped', live_s: 120.4, events: 9, stop_after_s: 120, stopped_by: 'stop_after_s' }, left: '', reached: 'Run 7: limit reached (120 s of live time), stopped by the server.' },
    { name: 'ended by its events', run: { state: 'stopped', live_s: 12, events: 2000, stop_after_events: 2000, stopped_by: 'stop_after_events' }, reached: 'Run 7: limit reached (2,000 events), stopped by the server.' },
    { name: 'stopped by hand', run: { state: 'stopped', live_s: 12, events: 20, stop_after_events: 2000, stopped_by: null }, reached: '' },
  ];
  for (const c of cases) {
    const run = state(c.run);
    if (c.left !== undefined) assert.equal(limitText(run), c.left, c.name);
    if (c.reached !== undefined) assert.equal(limitReachedText(run), c.reached, c.name);
  }
});
