// The dashboard against a server with a control token: the page asks for the token once
// (when a command is refused), keeps it for the tab and then controls the server.
// Environment as for dashboard.test.mjs. Exit code 77 (skipped) without a browser.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const env = process.env;
const chromiumPath = env.ORVANE_CHROMIUM || '/usr/bin/chromium';
const STEP_MS = Number(env.ORVANE_STEP_TIMEOUT_MS || 90000);
if (Number(process.versions.node.split('.')[0]) < 20 || !fs.existsSync(chromiumPath)) {
  console.log('SKIP: needs Node.js 20 or newer and chromium');
  process.exit(77);
}
const { chromium } = await import(path.join(env.ORVANE_NODE_MODULES, 'playwright-core', 'index.mjs'));

const TOKEN = 'tab-token-7';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-token-'));
const storage = path.join(work, 'storage');
fs.mkdirSync(storage);
const config = JSON.parse(fs.readFileSync(env.ORVANE_CONFIG, 'utf8'));
config.storage = { ...config.storage, file_path: storage };
config.network = { control_token: TOKEN };
const configPath = path.join(work, 'orvane_config.json');
fs.writeFileSync(configPath, JSON.stringify(config));

const port = await new Promise((resolve, reject) => {
  const s = net.createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const server = spawn(env.ORVANE_SERVER, ['--config', configPath, '--port', String(port)], { cwd: work, stdio: 'ignore' });
let browser = null;
let failed = false;
try {
  const end = Date.now() + STEP_MS;
  for (;;) {
    try { if ((await fetch(`http://127.0.0.1:${port}/config.json`)).ok) break; } catch (e) { /* not yet */ }
    if (Date.now() > end) throw new Error('server did not answer');
    await new Promise((r) => setTimeout(r, 200));
  }
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true,
                                    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(STEP_MS);
  const prompts = [];
  page.on('dialog', (d) => { prompts.push(d.message()); d.accept(TOKEN); });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.body.dataset.connection === 'connected');
  await page.click('[data-panel="acquisition:sources"] button.acq-start');
  await page.waitForFunction(() => document.querySelector('[data-panel="acquisition:sources"] .message').textContent === 'Acquisition started');
  await page.click('[data-panel="acquisition:sources"] button.acq-start');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('orvane.control_token')), TOKEN);
  assert.equal(prompts.length, 1, `asked once: ${JSON.stringify(prompts)}`);
  console.log('PASS');
} catch (e) {
  failed = true;
  console.error(`FAIL: ${e && e.stack ? e.stack : e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  server.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
