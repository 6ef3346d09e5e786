// The dashboard in a real browser against the built server on the demo configuration:
// start acquisition and a recording run from the page (the next run id proposed, Enter
// starts, a refusal shows the server's reason), see counts and a heat map, switch HV on
// through a confirmation that names a channel with no current limit and see V mon rise,
// switch one channel off through its own confirmation, see the trip of the channel
// without a limit as a red HV header and an alarm to acknowledge, switch all channels on
// again, set the scope's trigger channel on the Board card and undo it, stop the run; with the server gone every panel is stale and no state shows as live;
// after the restart the old messages are gone, and a run the server did not end is
// reported. Screenshots of every panel go to the output folder.
//
// Environment: ORVANE_SERVER (program), ORVANE_CONFIG (demo configuration),
// ORVANE_NODE_MODULES (folder holding playwright-core), ORVANE_CHROMIUM (browser),
// ORVANE_TEST_OUT (screenshots and logs), ORVANE_STEP_TIMEOUT_MS (deadline of each
// step). Exit code 77 (skipped) without a browser.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const env = process.env;
const serverProgram = env.ORVANE_SERVER;
const demoConfig = env.ORVANE_CONFIG;
const chromiumPath = env.ORVANE_CHROMIUM || '/usr/bin/chromium';
const outDir = env.ORVANE_TEST_OUT || path.resolve('browser-out');
// Generous: a loaded two-core machine starts the server and the browser slowly.
const STEP_MS = Number(env.ORVANE_STEP_TIMEOUT_MS || 90000);

// The browser driver needs Node.js 20 or newer (Debian 12's own is 18).
if (Number(process.versions.node.split('.')[0]) < 20) {
  console.log(`SKIP: Node.js ${process.versions.node} is too old for the browser driver (20 or newer)`);
  process.exit(77);
}
if (!fs.existsSync(chromiumPath)) {
  console.log(`SKIP: no browser at ${chromiumPath} (Debian package chromium)`);
  process.exit(77);
}
assert.ok(serverProgram && fs.existsSync(serverProgram), `server program ${serverProgram}`);
assert.ok(demoConfig && fs.existsSync(demoConfig), `configuration ${demoConfig}`);
const { chromium } = await import(path.join(env.ORVANE_NODE_MODULES, 'playwright-core', 'index.mjs'));

fs.rmSync(outDir, { recursive: true, force: true });
fs.mkdirSync(outDir, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-web-'));
const storage = path.join(work, 'storage');
fs.mkdirSync(storage);
const config = JSON.parse(fs.readFileSync(demoConfig, 'utf8'));
config.storage = { ...config.storage, file_path: storage };
// Channel 3 (DET_D) of the HV board without a current limit: switching on must say so.
const hvBoard = config.Hardware.find((h) => h.board_plugin === 'Varkos2_HV');
hvBoard.configs[0].elements.find((e) => e.name === 'i_set').values[3] = '0';
const configPath = path.join(work, 'orvane_config.json');
fs.writeFileSync(configPath, JSON.stringify(config, null, 2));

function step(text) {
  console.log(`[${new Date().toISOString().slice(11, 23)}] ${text}`);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

let server = null;
let serverRound = 0;
function startServer(port) {
  serverRound += 1;
  const log = fs.openSync(path.join(outDir, `server-${serverRound}.log`), 'w');
  server = spawn(serverProgram, ['--config', configPath, '--port', String(port)], { cwd: work, stdio: ['ignore', log, log] });
  server.on('exit', (code, signal) => step(`server ${serverRound} exited (${code ?? signal})`));
}

async function stopServer(signal = 'SIGTERM') {
  if (!server || server.exitCode !== null || server.signalCode !== null) return;
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.kill(signal);
  const t = setTimeout(() => server.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(t);
}

async function until(what, check, timeoutMs = STEP_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function httpOk(port) {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/config.json`);
    return r.ok;
  } catch (e) {
    return false;
  }
}

const panel = (sel) => `[data-panel="${sel}"]`;
const pageErrors = [];
let browser = null;
let failed = false;

try {
  const port = await freePort();
  startServer(port);
  step(`server on port ${port}, storage ${storage}`);
  await until('the server answers HTTP', () => httpOk(port));

  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  page.on('pageerror', (e) => { pageErrors.push(String(e)); step(`page error: ${e}`); });
  page.on('console', (m) => {
    // Refused connections while the server restarts are expected.
    if (m.type() === 'error' && !/WebSocket connection/.test(m.text())) {
      pageErrors.push(m.text());
      step(`console: ${m.text()}`);
    }
  });

  // The rates card's "since" of every rate history request it sends.
  const rateHistorySince = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    const m = /"cmd":"get_rate_history","since":(\d+)/.exec(String(f.payload));
    if (m) rateHistorySince.push(Number(m[1]));
  }));

  step('open the page');
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  await page.waitForFunction(() => document.body.dataset.connection === 'connected');
  for (const p of ['run:commands', 'acquisition:sources', 'spectrum:spectrum', 'tof_histogram:tof', 'position:position',
                   'image:image', 'oscilloscope:oscilloscope', 'rate_counters_sink:rates', 'hv:hv']) {
    assert.equal(await page.locator(panel(p)).count(), 1, `panel ${p}`);
  }

  step('start acquisition from the page');
  await page.click(`${panel('acquisition:sources')} button.acq-start`);
  await page.waitForFunction(() => document.querySelector('[data-panel="acquisition:sources"] .message').textContent === 'Acquisition started');
  await page.waitForFunction(() => document.querySelector('[data-panel="spectrum:spectrum"]').dataset.status === 'freerun');
  await page.waitForFunction(() => Number(document.querySelector('[data-panel="spectrum:spectrum"]').dataset.total) > 0);
  step('spectrum counts > 0');
  // The sources' state is the server's, shown per source.
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('[data-panel="acquisition:sources"] tr[data-source]')];
    return rows.length > 0 && rows.every((r) => r.dataset.state === 'running');
  });

  step('cursor readout, zoom and log scale of the spectrum');
  const over = page.locator(`${panel('spectrum:spectrum')} .u-over`);
  const box = await over.boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.5);
  await page.waitForFunction(() => /^bin \d+ · [-0-9.,]+ keV — ch 0: \d+/.test(document.querySelector('[data-panel="spectrum:spectrum"] .readout').textContent));
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('[data-panel="spectrum:spectrum"]').dataset.zoomed === 'true');
  await page.click(`${panel('spectrum:spectrum')} button[data-value="log"]`);
  await page.click(`${panel('spectrum:spectrum')} button[data-value="lin"]`);
  await page.click(`${panel('spectrum:spectrum')} button:text("Unzoom")`);
  await page.waitForFunction(() => document.querySelector('[data-panel="spectrum:spectrum"]').dataset.zoomed === 'false');
  await page.click(`${panel('spectrum:spectrum')} .channels button[data-ch="1"]`);
  await page.waitForFunction(() => document.querySelectorAll('[data-panel="spectrum:spectrum"] .legend .key').length === 2);

  step('start a recording run');
  await page.fill(`${panel('run:commands')} input.run-id`, '7');
  await page.fill(`${panel('run:commands')} input.run-comment`, 'Cs-137 at 2 cm');
  await page.click(`${panel('run:commands')} button.run-start`);
  await page.waitForFunction(() => document.querySelector('[data-panel="run:commands"] .message').textContent === 'Run 7 started');
  await page.waitForFunction(() => {
    const p = document.querySelector('[data-panel="run:commands"]');
    return p.dataset.runStatus === 'running' && Number(p.dataset.storedEvents) > 0;
  });
  step('run 7 records events');

  step('the next run id is proposed; Enter starts; a refusal shows the reason');
  const runId = page.locator(`${panel('run:commands')} input.run-id`);
  await page.waitForFunction(() => document.querySelector('[data-panel="run:commands"] input.run-id').value === '8');
  await runId.press('Enter');
  await page.waitForFunction(() => /^Run 8 refused by the server: .*run 7 is running/.test(document.querySelector('[data-panel="run:commands"] .message').textContent));


  step('heat map drawn');
  await page.waitForFunction(() => Number(document.querySelector('[data-panel="position:position"]').dataset.sum) > 0);
  const lit = await page.evaluate(() => {
    const c = document.querySelector('[data-panel="position:position"] canvas.heat');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    // Map colours are bright green/yellow/teal; background and axes are grey.
    for (let i = 0; i < d.length; i += 4) if (d[i + 1] > 90 && d[i + 1] - d[i] > 30) n += 1;
    return n;
  });
  assert.ok(lit > 0, 'heat map has coloured cells');
  await page.waitForFunction(() => Number(document.querySelector('[data-panel="image:image"]').dataset.sum) > 0);
  await page.waitForFunction(() => Number(document.querySelector('[data-panel="oscilloscope:oscilloscope"]').dataset.traces) > 0);
  // Time axes in physical units: the time of flight in µs, the traces in ns.
  assert.equal(await page.locator(panel('tof_histogram:tof')).getAttribute('data-x-axis'), 'time (µs)');
  assert.equal(await page.locator(panel('oscilloscope:oscilloscope')).getAttribute('data-x-axis'), 'time (ns)');

  step('two viewers of the oscilloscope each see their own channels, labelled as such');
  // Different counts of channels: a page that drew the other's channels under its own
  // labels would also get the other's number of traces.
  await page.click(`${panel('oscilloscope:oscilloscope')} .channels button[data-ch="1"]`);
  const other = await context.newPage();
  await other.goto(`http://127.0.0.1:${port}/`);
  await other.waitForFunction(() => document.body.dataset.connection === 'connected');
  await other.click(`${panel('oscilloscope:oscilloscope')} .channels button[data-ch="6"]`);
  await other.click(`${panel('oscilloscope:oscilloscope')} .channels button[data-ch="0"]`);
  await other.waitForFunction(() => document.querySelector('[data-panel="oscilloscope:oscilloscope"]').dataset.channels === '6');
  // Reads of the first page after the second one changed the server's channels.
  await page.bringToFront();
  const reads = Number(await page.locator(panel('oscilloscope:oscilloscope')).getAttribute('data-reads'));
  await page.waitForFunction((n) => {
    const p = document.querySelector('[data-panel="oscilloscope:oscilloscope"]');
    return Number(p.dataset.reads) >= n + 2 && p.dataset.channels === '0,1';
  }, reads);
  assert.deepEqual((await page.locator(`${panel('oscilloscope:oscilloscope')} .legend .key`).allTextContents()).slice(0, 2), ['ch 0 analog', 'ch 1 analog']);
  assert.deepEqual(await other.locator(`${panel('oscilloscope:oscilloscope')} .legend .key`).first().textContent(), 'ch 6 analog');
  await other.close();
  await page.waitForFunction(() => Number(document.querySelector('[data-panel="rate_counters_sink:rates"]').dataset.totalIn) > 0);
  // Every input and the trigger counter, named for what it is, all in view of the page.
  await page.waitForFunction(() => document.querySelectorAll('[data-panel="rate_counters_sink:rates"] table.rates tr').length === 34);
  const triggerRow = page.locator(`${panel('rate_counters_sink:rates')} table.rates tr.t0`);
  assert.match(await triggerRow.locator('td').first().textContent(), /^trigger counter \(input 32\)$/);
  const tableBox = await page.locator(`${panel('rate_counters_sink:rates')} table.rates`).boundingBox();
  const parentBox = await page.locator(`${panel('rate_counters_sink:rates')} .rates-table`).boundingBox();
  assert.ok(parentBox.height >= tableBox.height - 1, 'no rows hidden in a scrolling box');
  // The history: everything once, then only what follows the newest point held; also over 24 h.
  await page.waitForFunction(() => Number(document.querySelector('[data-panel="rate_counters_sink:rates"]').dataset.historyPoints) >= 2);
  assert.equal(rateHistorySince[0], 0, 'the first request asks for the whole history');
  await until('a rate history request after the newest point', () => rateHistorySince.some((s) => s > 1e12));
  await page.selectOption(`${panel('rate_counters_sink:rates')} select.rates-range`, { label: '24 h' });
  await page.waitForFunction(() => Number(document.querySelector('[data-panel="rate_counters_sink:rates"]').dataset.historyPoints) >= 2);
  // The Chains card names the board and what it lost before the server could read it.
  await page.waitForSelector('[data-panel="chains:counters"] tr.board[data-board="M4410_0"]');
  assert.equal(await page.locator('[data-panel="chains:counters"] tr.board[data-board="M4410_0"] th.num').textContent(), 'no loss');

  step('switch HV on through its confirmation and see V mon rise');
  await page.waitForFunction(() => document.querySelectorAll('[data-panel="hv:hv"] tr[data-ch]').length === 4);
  const hvNames = await page.locator(`${panel('hv:hv')} tr[data-ch] td:nth-child(2)`).allTextContents();
  assert.deepEqual(hvNames, ['DET_A', 'DET_B', 'DET_C', 'DET_D'], 'channel names from the configuration');
  assert.match(await page.locator(`${panel('hv:hv')} table.hv`).first().textContent(), /v set \(V\).*i mon \(µA\)/);
  await page.click(`${panel('hv:hv')} button.hv-on`);
  const confirm = page.locator('dialog.confirm');
  await confirm.waitFor();
  assert.equal(await confirm.getAttribute('data-danger'), 'true');
  assert.match(await confirm.locator('li.danger').first().textContent(), /channel 3 \(DET_D\): current limit 0 µA/);
  // Every channel is listed, and nothing else: no stray "null".
  assert.equal(await confirm.locator('li:not(.danger)').count(), 4, 'one line per channel');
  assert.doesNotMatch(await confirm.textContent(), /null/);
  await confirm.locator('button.confirm-no').click();
  await confirm.waitFor({ state: 'detached' });
  assert.equal(await page.locator(panel('hv:hv')).getAttribute('data-on'), '', 'declined: nothing switched on');
  await page.click(`${panel('hv:hv')} button.hv-on`);
  await confirm.locator('button.confirm-yes').click();
  await page.waitForFunction(() => Math.max(0, ...JSON.parse(document.querySelector('[data-panel="hv:hv"]').dataset.vmon)) > 50);
  await page.waitForFunction(() => document.querySelector('[data-panel="hv:hv"]').dataset.on !== '');
  step('V mon above 50 V');

  step('one channel off through its own confirmation; the others stay on');
  const row = (c) => `${panel('hv:hv')} tr[data-ch="${c}"]`;
  await page.waitForFunction(() => document.querySelector('[data-panel="hv:hv"] tr[data-ch="1"]').dataset.on === 'true');
  await page.click(`${row(1)} button.hv-ch-off`);
  await confirm.waitFor();
  assert.match(await confirm.locator('h3').textContent(), /^Switch channel 1 \(DET_B\) off\?/);
  await confirm.locator('button.confirm-yes').click();
  await page.waitForFunction(() => document.querySelector('[data-panel="hv:hv"] tr[data-ch="1"]').dataset.on === 'false');
  assert.match(await page.locator(`${panel('hv:hv')} .hv-message`).textContent(), /^Done: off channel 1/);
  assert.equal(await page.locator(row(0)).getAttribute('data-on'), 'true', 'channel 0 stays on');
  // DET_D has no current limit: it tripped. Its reset switches it on, and says so.
  await page.click(`${row(3)} button.hv-ch-reset`);
  await confirm.waitFor();
  assert.equal(await confirm.getAttribute('data-danger'), 'true');
  assert.match(await confirm.locator('li.danger').first().textContent(), /channel 3 \(DET_D\): current limit 0 µA/);
  await confirm.locator('button.confirm-no').click();
  await confirm.waitFor({ state: 'detached' });

  step('the trip turns the HV header red and raises an alarm, acknowledged on the banner');
  await page.waitForFunction(() => document.querySelector('[data-panel="hv:hv"]').dataset.alarm === 'true');
  assert.match(await page.locator(`${panel('hv:hv')} .card-status.alarm`).textContent(), /DET_D tripped/);
  const tripAlarm = page.locator('#alarms li[data-id="hv_trip:M2270H_0:3"]');
  await tripAlarm.waitFor();
  assert.equal(await page.locator('#alarms').isVisible(), true);
  assert.match(await tripAlarm.textContent(), /HV trip: M2270H_0 channel 3 \(DET_D\)/);
  assert.equal(await page.locator('#alarms').getAttribute('data-level'), 'error');
  await tripAlarm.locator('button.alarm-ack').click();
  await page.waitForFunction(() => document.querySelector('#alarms li[data-id="hv_trip:M2270H_0:3"]')?.classList.contains('acknowledged'));
  assert.equal(await tripAlarm.locator('button.alarm-ack').count(), 0);
  // Currents are shown in one format, never in exponent form.
  for (const t of await page.locator(`${panel('hv:hv')} table.hv td.num`).allTextContents()) assert.doesNotMatch(t, /e[-+]/);

  step('All channels ON switches on the channel switched off alone before');
  await page.click(`${panel('hv:hv')} button.hv-on`);
  await confirm.waitFor();
  await confirm.locator('button.confirm-yes').click();
  await confirm.waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.querySelector('[data-panel="hv:hv"] tr[data-ch="1"]').dataset.on === 'true');
  assert.match(await page.locator(`${panel('hv:hv')} .hv-message`).textContent(), /^Done: all channels on/);

  step('the Board card sets the scope trigger channel through a confirmation, and undoes it');
  const boardCard = panel('board:M4410_0');
  await page.waitForFunction(() => document.querySelector('[data-panel="board:M4410_0"]')?.dataset.triggerChannel === '0');
  assert.match(await page.locator(`${boardCard} tr[data-name="gate_width"]`).textContent(), /gate width200 ns0–1000000 ns/);
  await page.selectOption(`${boardCard} select.board-trigger-channel`, '7');
  await page.click(`${boardCard} button.board-trigger-set`);
  await confirm.waitFor();
  assert.match(await confirm.locator('h3').textContent(), /^Set scope trigger channel of M4410_0 to 7\?$/);
  assert.doesNotMatch(await confirm.textContent(), /null/);
  await confirm.locator('button.confirm-yes').click();
  await page.waitForFunction(() => document.querySelector('[data-panel="board:M4410_0"]').dataset.triggerChannel === '7');
  assert.match(await page.locator(`${boardCard} .board-message`).textContent(), /^Done: scope trigger channel 0 → 7/);
  await page.click(`${boardCard} button.board-undo`);
  await confirm.waitFor();
  assert.match(await confirm.locator('h3').textContent(), /^Undo: set scope trigger channel of M4410_0 back to 0\?$/);
  await confirm.locator('button.confirm-yes').click();
  await page.waitForFunction(() => document.querySelector('[data-panel="board:M4410_0"]').dataset.triggerChannel === '0');
  assert.match(await page.locator(`${boardCard} .board-message`).textContent(), /^Undone: scope trigger channel 7 → 0/);

  step('screenshots');
  // For a documentation picture, ORVANE_SCREENSHOT_MIN_COUNTS waits for fuller spectra.
  const minCounts = Number(env.ORVANE_SCREENSHOT_MIN_COUNTS || 0);
  await page.waitForFunction((n) => Number(document.querySelector('[data-panel="spectrum:spectrum"]').dataset.total) >= n, minCounts,
                             { timeout: minCounts > 0 ? 600000 : STEP_MS });
  for (const el of await page.locator('[data-panel]').all()) {
    const name = (await el.getAttribute('data-panel')).replace(/[^A-Za-z0-9_-]+/g, '_');
    await el.screenshot({ path: path.join(outDir, `panel_${name}.png`) });
  }
  await page.screenshot({ path: path.join(outDir, 'dashboard.png'), fullPage: true });

  step('stopping acquisition during the run asks first and names the run');
  await page.click(`${panel('acquisition:sources')} button.acq-stop`);
  await confirm.waitFor();
  assert.match(await confirm.locator('h3').textContent(), /^Stop acquisition during run 7\?$/);
  await confirm.locator('button.confirm-no').click();
  await confirm.waitFor({ state: 'detached' });
  assert.notEqual(await page.locator(`${panel('acquisition:sources')} .message`).textContent(), 'Acquisition stopped', 'declined: nothing stopped');

  step('stop the run, which asks first and names it');
  await page.click(`${panel('run:commands')} button.run-stop`);
  await confirm.waitFor();
  assert.match(await confirm.locator('h3').textContent(), /^Stop run 7\?$/);
  await confirm.locator('button.confirm-yes').click();
  await page.waitForFunction(() => document.querySelector('[data-panel="run:commands"]').dataset.runStatus === 'stopped');
  const runFiles = fs.readdirSync(path.join(storage, '7'));
  step(`run folder: ${runFiles.join(' ')}`);
  assert.ok(runFiles.some((f) => f.startsWith('event_dumper_') && f.endsWith('.bin')), 'event file written');

  step('the Runs card lists run 7 with its comment, opens its summary and lays its spectrum over the live one');
  await page.click(`${panel('runs:history')} button.runs-refresh`);
  await page.waitForFunction(() => {
    const row = document.querySelector('[data-panel="runs:history"] tr[data-run="7"]');
    return row !== null && row.querySelector('td.comment').textContent === 'Cs-137 at 2 cm';
  });
  await page.click(`${panel('runs:history')} tr[data-run="7"] button.run-summary`);
  await page.waitForFunction(() => {
    const d = document.querySelector('[data-panel="runs:history"] .run-detail');
    return d.dataset.run === '7' && d.textContent.includes('Cs-137 at 2 cm');
  });
  await page.click(`${panel('runs:history')} tr[data-run="7"] button.run-overlay`);
  await page.waitForFunction(() => Number(document.querySelector('[data-panel="runs:history"]').dataset.overlayCounts) > 0);
  assert.equal(await page.locator(`${panel('runs:history')} .overlay-plot canvas`).count(), 1, 'overlay plot drawn');

  step('an existing run id and a malformed one are shown as such');
  await page.fill(`${panel('run:commands')} input.run-id`, '7');
  await page.click(`${panel('run:commands')} button.run-start`);
  await page.waitForFunction(() => /already exists/.test(document.querySelector('[data-panel="run:commands"] .message').textContent));
  await page.fill(`${panel('run:commands')} input.run-id`, 'abc');
  await page.click(`${panel('run:commands')} button.run-start`);
  await page.waitForFunction(() => /refused/.test(document.querySelector('[data-panel="run:commands"] .message').textContent));

  step('a run with a time limit counts down and says when its limit was reached');
  await page.fill(`${panel('run:commands')} input.run-id`, '11');
  await page.fill(`${panel('run:commands')} input.run-stop-after-s`, '3');
  await page.click(`${panel('run:commands')} button.run-start`);
  await page.waitForFunction(() => document.querySelector('[data-panel="run:commands"] .message').textContent === 'Run 11 started');
  await page.waitForFunction(() => / left$/.test(document.querySelector('[data-panel="run:commands"] .runline .countdown')?.textContent ?? ''));
  await page.waitForFunction(() => document.querySelector('[data-panel="run:commands"] .limit-reached').textContent
    === 'Run 11: limit reached (3 s of live time), stopped by the server.');
  assert.equal(await page.locator(panel('run:commands')).getAttribute('data-run-status'), 'stopped');
  await page.fill(`${panel('run:commands')} input.run-stop-after-s`, '');

  step('HV off');
  await page.click(`${panel('hv:hv')} button.hv-off`);

  step('with the server gone every panel is stale and no state shows as live');
  await stopServer();
  await page.waitForFunction(() => document.body.dataset.connection !== 'connected');
  const shown = await page.locator('#connection').textContent();
  assert.match(shown, /reconnecting|unreachable/);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-panel]')].every((p) => p.dataset.stale === 'true'));
  for (const note of await page.locator('[data-panel] .stale-note').allTextContents()) assert.match(note, /^stale since \d\d:\d\d:\d\d$/);
  assert.equal(await page.locator(panel('run:commands')).getAttribute('data-run-status'), 'unknown');
  assert.equal(await page.locator(panel('hv:hv')).getAttribute('data-on'), 'unknown');
  assert.equal(await page.locator('[data-panel] .card-status.ok').count(), 0, 'no green status');
  assert.equal(await page.locator('[data-panel="run:commands"] .pill.on, [data-panel="hv:hv"] .pill.on, [data-panel="acquisition:sources"] .pill.on').count(), 0, 'no green state');
  await page.click(`${panel('run:commands')} button.run-stop`);
  await confirm.locator('button.confirm-yes').click();
  await page.waitForFunction(() => /^Not sent/.test(document.querySelector('[data-panel="run:commands"] .message').textContent));
  await page.screenshot({ path: path.join(outDir, 'dashboard_stale.png'), fullPage: true });

  step('after the restart the panels are live again and the old messages are gone');
  startServer(port);
  await until('the restarted server answers HTTP', () => httpOk(port));
  await page.waitForFunction(() => document.body.dataset.connection === 'connected');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-panel]')].every((p) => p.dataset.stale === 'false'));
  assert.equal((await page.locator(`${panel('run:commands')} .message`).textContent()).trim(), '');
  await page.waitForFunction(() => document.querySelector('[data-panel="spectrum:spectrum"] .card-status').textContent.endsWith('counts'));

  step('a run the server did not end is reported after its restart');
  await page.click(`${panel('acquisition:sources')} button.acq-start`);
  await page.fill(`${panel('run:commands')} input.run-id`, '9');
  await page.click(`${panel('run:commands')} button.run-start`);
  await page.waitForFunction(() => document.querySelector('[data-panel="run:commands"] .message').textContent === 'Run 9 started');
  await stopServer('SIGKILL');
  startServer(port);
  await until('the restarted server answers HTTP', () => httpOk(port));
  await page.waitForFunction(() => /run 9 ended unexpectedly at \d\d:\d\d/.test(document.querySelector('[data-panel="run:commands"] .interrupted-list').textContent));
  // The server proposes the largest run folder plus one: runs 7, 9 and 11 exist.
  await page.waitForFunction(() => document.querySelector('[data-panel="run:commands"] input.run-id').value === '12');

  assert.deepEqual(pageErrors, [], 'no script errors or refusals on the page');
  step('PASS');
} catch (e) {
  failed = true;
  console.error(`FAIL: ${e && e.stack ? e.stack : e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopServer();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
