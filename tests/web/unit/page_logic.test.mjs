// Page logic that needs no browser: reading the server's replies (some insert texts
// without quotes) and deciding whether a calibration formula gives a linear keV axis.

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
