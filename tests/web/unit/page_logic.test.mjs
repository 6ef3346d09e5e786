// Page logic that needs no browser: reading the server's replies (some insert texts
// without quotes), deciding whether a calibration formula gives a linear keV axis, and
// turning the blocks' event counters into chains with rates.

import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../web/src/lib');
const { parseReply } = await import(pathToFileURL(path.join(src, 'lenient_json.js')));
const { compile, linearCalibration } = await import(pathToFileURL(path.join(src, 'calibration.js')));

test('replies are read, also with bare texts in them', () => {
  const cases = [
    { name: 'acknowledgement', text: '[{"response": true}]', want: [{ response: true }] },
    { name: 'empty reply', text: '', want: undefined },
    { name: 'run info with a text run id',
      text: '[{"status":1,"name": "dump","event_rate":12.5,"id":run_a,"stored_events":3,"running_time":1.5,"used_space":10}]',
      want: [{ status: 1, name: 'dump', event_rate: 12.5, id: 'run_a', stored_events: 3, running_time: 1.5, used_space: 10 }] },
    { name: 'HV values with bare channel names',
      text: '{"response":"ok","v_mon":[900.000000,0.5],"name":[DET_A,DET B],"board_status":2}',
      want: { response: 'ok', v_mon: [900, 0.5], name: ['DET_A', 'DET B'], board_status: 2 } },
    { name: 'HV array left empty', text: '{"response":"ok","v_set":[]}', want: { response: 'ok', v_set: [] } },
    { name: 'hopeless text', text: '{"a":[1,2', want: undefined },
  ];
  for (const c of cases) assert.deepEqual(parseReply(c.text), c.want, c.name);
});

test('linear calibrations give a keV axis, others do not', () => {
  const cases = [
    { name: 'division', text: 'x / 10', want: { slope: 0.1, offset: 0 } },
    { name: 'slope and offset', text: '2*x+1', want: { slope: 2, offset: 1 } },
    { name: 'parenthesised, signs', text: '-(-x) * 0.5 - 3', want: { slope: 0.5, offset: -3 } },
    { name: 'quadratic', text: 'x^2', want: null },
    { name: 'square root', text: 'sqrt x', want: null },
    { name: 'constant', text: '5', want: null },
    { name: 'upper-case variable does not compile', text: 'X/10', want: null },
    { name: 'empty', text: '', want: null },
  ];
  for (const c of cases) {
    const got = linearCalibration(c.text);
    if (c.want === null) assert.equal(got, null, c.name);
    else {
      assert.ok(got, c.name);
      assert.ok(Math.abs(got.slope - c.want.slope) < 1e-12 && Math.abs(got.offset - c.want.offset) < 1e-12, c.name);
    }
  }
});

test('formulas follow the server grammar', () => {
  const cases = [
    ['2^3^2', 64], ['-2^2', 4], ['1,2,3', 3], ['log(100)', 2], ['ln(e)', 1], ['pi()', Math.PI], ['atan2(1, 1)', Math.PI / 4],
  ];
  for (const [text, want] of cases) assert.ok(Math.abs(compile(text)(0) - want) < 1e-12, text);
  for (const bad of ['atan2(1)', '2*', '(1', 'foo(1)']) assert.equal(compile(bad), null, bad);
});

test('the control-token refusal is told from other replies', async () => {
  const { isNotAuthorized, NOT_AUTHORIZED } = await import(pathToFileURL(path.join(src, 'route.js')));
  const cases = [
    { name: 'the refusal', text: NOT_AUTHORIZED, want: true },
    { name: 'the refusal, spaced otherwise', text: '[{"response":false,"reason":"not authorized"}]', want: true },
    { name: 'acknowledgement', text: '[{"response": true}]', want: false },
    { name: 'another refusal', text: '[{"response": false, "reason": "no storage folder configured"}]', want: false },
    { name: 'a run id that says it', text: '[{"status":1,"name": "dump","id":not authorized}]', want: false },
    { name: 'empty reply', text: '', want: false },
  ];
  for (const c of cases) assert.equal(isNotAuthorized(c.text), c.want, c.name);
});

test('counter replies are read, other replies refused', async () => {
  const { readCounters } = await import(pathToFileURL(path.join(src, 'counters.js')));
  const block = { path: 'processing/0/filter_chain/energy/chain/src', type: 'source', received: 5, delivered: 4, lost: 1 };
  const sorter = { path: 'processing/0/filter_chain/energy/chain/ts', type: 'time_sorting', received: 9, delivered: 9, lost: 0 };
  const cases = [
    { name: 'counters', reply: { lost: 1, blocks: [block] }, want: { lost: 1, blocks: [block] } },
    { name: 'no blocks', reply: { lost: 0, blocks: [] }, want: { lost: 0, blocks: [] } },
    { name: 'total left out: the sum', reply: { blocks: [block, { ...block, lost: 2 }] }, want: { lost: 3, blocks: [block, { ...block, lost: 2 }] } },
    { name: 'a refusal', reply: [{ response: false }], want: null },
    { name: 'nothing', reply: undefined, want: null },
    { name: 'a count that is not one', reply: { lost: 0, blocks: [{ ...block, received: 'many' }] }, want: null },
    { name: 'a negative count', reply: { lost: 0, blocks: [{ ...block, delivered: -1 }] }, want: null },
    { name: 'a sorter keeps its time order counts',
      reply: { lost: 0, blocks: [{ ...sorter, early_releases: 2, out_of_order: 17 }] },
      want: { lost: 0, blocks: [{ ...sorter, earlyReleases: 2, outOfOrder: 17 }] } },
    { name: 'a sorter of an older server has only early releases',
      reply: { lost: 0, blocks: [{ ...sorter, early_releases: 0 }] },
      want: { lost: 0, blocks: [{ ...sorter, earlyReleases: 0 }] } },
    { name: 'boards with their lost words',
      reply: { lost: 7, blocks: [block], boards: [{ board: 'M4410_0', lost_words: 20, lost_events: 6 }, { board: 'x', lost_words: 'lots' }] },
      want: { lost: 7, blocks: [block], boards: [{ board: 'M4410_0', lostWords: 20, lostEvents: 6 }] } },
    { name: 'a time order count that is not one is left out',
      reply: { lost: 0, blocks: [{ ...sorter, early_releases: 'some', out_of_order: -3 }] },
      want: { lost: 0, blocks: [sorter] } },
  ];
  for (const c of cases) assert.deepEqual(readCounters(c.reply), c.want, c.name);
});

test('blocks are grouped by chain, with rates from successive counts', async () => {
  const { CounterRates, splitPath } = await import(pathToFileURL(path.join(src, 'counters.js')));
  assert.deepEqual(splitPath('processing/1/filter_chain/a/b/chain/tee'), { processing: 1, chain: 'a/b', block: 'tee' });
  assert.deepEqual(splitPath('Hardware/hv0'), { processing: null, chain: null, block: 'Hardware/hv0' });

  const p = (chain, name) => `processing/0/filter_chain/${chain}/chain/${name}`;
  const reply = (n) => ({
    lost: 3 + n,
    blocks: [
      { path: p('energy', 'src'), type: 'source', received: 1000 * n, delivered: 1000 * n, lost: 0 },
      { path: p('scope', 'osc'), type: 'oscilloscope', received: 10 * n, delivered: 0, lost: 0 },
      { path: p('energy', 'sorter'), type: 'time_sorter', received: 1000 * n, delivered: 900 * n, lost: 3 + n, earlyReleases: n, outOfOrder: 2 * n },
      { path: '', type: 'commands', received: 0, delivered: 0, lost: 0 },
    ],
  });
  const rates = new CounterRates();
  const first = rates.update(reply(1), 10);
  assert.deepEqual(first.chains.map((c) => [c.name, c.lost, c.blocks.map((b) => b.name)]),
    [['energy', 4, ['src', 'sorter']], ['scope', 0, ['osc']], ['outside the chains', 0, ['commands']]]);
  assert.equal(first.lost, 4);
  assert.ok(first.chains.every((c) => c.blocks.every((b) => b.rateIn === null && b.rateOut === null)), 'no rates from one reply');

  const second = rates.update(reply(3), 12);
  const sorter = second.chains[0].blocks[1];
  assert.deepEqual([sorter.rateIn, sorter.rateOut, sorter.rateLost], [1000, 900, 1]);
  assert.deepEqual([sorter.earlyReleases, sorter.outOfOrder], [3, 6], 'a sorter keeps its time order counts');
  assert.equal(second.chains[1].blocks[0].rateIn, 10);

  // A server that restarted counts from zero again: no rate from before and after.
  const restarted = rates.update(reply(1), 13);
  assert.equal(restarted.chains[0].blocks[0].rateIn, null);
  assert.equal(rates.update(reply(2), 14).chains[0].blocks[0].rateIn, 1000);

  rates.reset();
  assert.equal(rates.update(reply(4), 15).chains[0].blocks[0].rateOut, null);
});

const { commandsByBlock, commandsText } = await import(pathToFileURL(path.join(src, 'block_commands.js')));

test('the commands a block declares are shown with the ones that need the token', () => {
  const types = [
    { block_type: 'spectrum', blocks: [{ name: 'spectrum', path: 'chain/spectrum',
      commands: [{ name: 'get_data', access: 'read' }, { name: 'reset', access: 'control' },
        { name: 'get_data_and_clear', access: 'read_that_changes' }] }] },
    { block_type: 'commands', blocks: [{ name: 'commands', path: '', commands: [] }] },
    { block_type: 'broken', blocks: [{ path: 7 }, null] },
    { block_type: 'old server without blocks' },
  ];
  const byBlock = commandsByBlock(types);
  assert.deepEqual([...byBlock.keys()], ['chain/spectrum', 'commands']);
  const cases = [
    { name: 'reads need no token, the others do', commands: byBlock.get('chain/spectrum'),
      want: 'commands: get_data, reset (token), get_data_and_clear (token)' },
    { name: 'a block without commands', commands: byBlock.get('commands'), want: 'takes no commands' },
    { name: 'nothing known', commands: undefined, want: 'takes no commands' },
  ];
  for (const c of cases) assert.equal(commandsText(c.commands), c.want, c.name);
  assert.deepEqual(commandsByBlock(null), new Map());
});
