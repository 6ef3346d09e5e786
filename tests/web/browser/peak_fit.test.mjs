// Peak fits from the page, in a real browser against the built server on the demo
// configuration: with acquisition running, a drag in fit mode over the 662 keV line of
// the sum spectrum shows the fit (centroid near the line, FWHM in keV and %, net area)
// with its curve and a row in the peaks table; a drag over an empty range shows the
// server's reason instead. A screenshot goes to the output folder.
//
// Environment: ORVANE_SERVER (program), ORVANE_CONFIG (demo configuration),
// ORVANE_NODE_MODULES (folder holding playwright-core), ORVANE_CHROMIUM (browser),
// ORVANE_TEST_OUT (screenshot and logs), ORVANE_STEP_TIMEOUT_MS (deadline of each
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
const outDir = env.ORVANE_TEST_OUT || path.resolve('peak-fit-out');
const STEP_MS = Number(env.ORVANE_STEP_TIMEOUT_MS || 90000);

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
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-fit-'));
const storage = path.join(work, 'storage');
fs.mkdirSync(storage);
const config = JSON.parse(fs.readFileSync(demoConfig, 'utf8'));
config.storage = { ...config.storage, file_path: storage };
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
    return (await fetch(`http://127.0.0.1:${port}/config.json`)).ok;
  } catch (e) {
    return false;
  }
}

const SUM = '[data-panel="pair_spectrum:sum_spectrum"]';
let server = null;
let browser = null;
let failed = false;
const pageErrors = [];

try {
  const port = await freePort();
  const log = fs.openSync(path.join(outDir, 'server.log'), 'w');
  // A faster simulated board fills the sum spectrum's line within seconds.
  server = spawn(serverProgram, ['--config', configPath, '--port', String(port)],
    { cwd: work, stdio: ['ignore', log, log], env: { ...env, KELVRA_SIM_RATE: '50000', KELVRA_SIM_SEED: '662' } });
  await until('the server answers HTTP', () => httpOk(port));

  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  const page = await (await browser.newContext({ viewport: { width: 1600, height: 1000 } })).newPage();
  page.setDefaultTimeout(STEP_MS);
  page.on('pageerror', (e) => { pageErrors.push(String(e)); step(`page error: ${e}`); });

  step('open the page and start acquisition');
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.body.dataset.ready === 'true' && document.body.dataset.connection === 'connected');
  assert.equal(await page.locator(SUM).count(), 1, 'sum spectrum panel');
  await page.click('[data-panel="acquisition:sources"] button.acq-start');
  await page.waitForFunction((sel) => Number(document.querySelector(sel).dataset.total) > 20000, SUM);
  step('sum spectrum filled');

  // x runs linearly over the plot from bin 0 to the last bin; bins are 1 keV here.
  const over = page.locator(`${SUM} .u-over`);
  const box = await over.boundingBox();
  const bins = config.processing[0].filter_chain[0].chain.find((b) => b.name === 'sum_spectrum')
    .parameters.find((p) => p.param_name === 'bin_number').param_value;
  const px = (kev) => box.x + box.width * (kev / (bins - 1));
  async function drag(fromKev, toKev) {
    await page.mouse.move(px(fromKev), box.y + box.height * 0.5);
    await page.mouse.down();
    await page.mouse.move(px(toKev), box.y + box.height * 0.5, { steps: 8 });
    await page.mouse.up();
  }

  step('fit mode: drag over the 662 keV line');
  await page.click(`${SUM} .drag-mode button[data-value="fit"]`);
  await drag(590, 735);
  await page.waitForFunction((sel) => document.querySelector(`${sel} .fit-result`).dataset.state === 'ok', SUM);
  const text = await page.locator(`${SUM} .fit-result`).textContent();
  step(`result: ${text}`);
  const m = /centroid ([0-9.]+) ± ([0-9.]+) keV · FWHM ([0-9.]+) ± [0-9.]+ keV \(([0-9.]+) %\) · area ([0-9,]+) ± [0-9,]+/.exec(text);
  assert.ok(m, `result text: ${text}`);
  assert.ok(Math.abs(Number(m[1]) - 661.66) < 0.02 * 661.66, `centroid ${m[1]}`);
  assert.ok(Number(m[3]) > 20 && Number(m[3]) < 100, `FWHM ${m[3]} keV`);
  assert.ok(Number(m[5].replace(/,/g, '')) > 0, `area ${m[5]}`);
  assert.equal(await page.locator(`${SUM} table.peaks tr`).count(), 2, 'peaks table: a header and one row');
  // The fit mode does not zoom.
  assert.equal(await page.locator(SUM).getAttribute('data-zoomed'), 'false');
  await page.screenshot({ path: path.join(outDir, 'peak-fit.png') });

  step('a drag over an empty range gives the reason');
  await drag(bins - 120, bins - 20);
  await page.waitForFunction((sel) => document.querySelector(`${sel} .fit-result`).dataset.state === 'error', SUM);
  const refusal = await page.locator(`${SUM} .fit-result`).textContent();
  assert.match(refusal, /^No fit: (the range is empty|no peak above the background in the range)$/);
  assert.equal(await page.locator(`${SUM} table.peaks tr`).count(), 2, 'a refusal adds no peak');
  assert.deepEqual(pageErrors, []);
  step('done');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    const t = setTimeout(() => server.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(t);
  }
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
