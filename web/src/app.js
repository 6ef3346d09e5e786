// Dashboard start-up: reads the configuration in use from the server, builds one panel
// per block and shows the state of the connections.

import { readConfig } from './lib/config.js';
import { onConnectionChange } from './lib/route.js';
import { CommandsPanel } from './panels/commands.js';
import { HistogramPanel } from './panels/histogram.js';
import { PositionPanel } from './panels/position.js';
import { ImagePanel } from './panels/image.js';
import { ScopePanel } from './panels/scope.js';
import { RatesPanel } from './panels/rates.js';
import { HvPanel } from './panels/hv.js';
import { ChainsPanel } from './panels/chains.js';
import { AlarmBanner } from './panels/alarms.js';
import { BoardPanel } from './panels/board.js';
import { RunsPanel } from './panels/runs.js';
import { SettingsPanel } from './panels/settings.js';
import { el } from './lib/ui.js';
import { commandsByBlock } from './lib/block_commands.js';

// The server's block types (/blocks.json) name the panel kind of each type; a type
// without a known kind gets no panel. Rows come in the order the panels are built.
const PANEL_KINDS = {
  histogram: HistogramPanel, position: PositionPanel, image: ImagePanel,
  scope: ScopePanel, hv: HvPanel, rates: RatesPanel,
};

async function fetchBlockTypes() {
  const r = await fetch('blocks.json', { cache: 'no-store' });
  if (!r.ok) throw new Error(`block types: HTTP ${r.status}`);
  const rows = await r.json();
  if (!Array.isArray(rows)) throw new Error('block types: not a list');
  return rows;
}

async function fetchConfigText() {
  const r = await fetch('config.json', { cache: 'no-store' });
  if (!r.ok) throw new Error(`configuration: HTTP ${r.status}`);
  return r.text();
}

async function loadConfig() {
  for (let attempt = 0; ; attempt += 1) {
    try {
      const [text, types] = await Promise.all([fetchConfigText(), fetchBlockTypes()]);
      return { text, types };
    } catch (e) {
      document.getElementById('loading').textContent = `Waiting for the server (${e.message})…`;
      await new Promise((r) => setTimeout(r, Math.min(4000, 500 * (attempt + 1))));
    }
  }
}

function watchConnection(configText) {
  const pill = document.getElementById('connection');
  let wasDown = false;
  onConnectionChange(({ open, total }) => {
    if (document.body.dataset.connection === 'connected' && open < total) wasDown = true;
    let state;
    if (total === 0) state = 'connecting';
    else if (open === total) state = 'connected';
    else if (open === 0) state = wasDown ? 'reconnecting' : 'connecting';
    else state = 'partial';
    document.body.dataset.connection = state;
    pill.textContent = {
      connected: `connected (${total} links)`,
      connecting: 'connecting…',
      reconnecting: 'server unreachable, reconnecting…',
      partial: `reconnecting (${open} of ${total} links)`,
    }[state];
    pill.className = `conn ${state}`;
    // After a restart the server may run another configuration: start afresh then.
    if (state === 'connected' && wasDown) {
      wasDown = false;
      fetchConfigText().then((text) => { if (text !== configText) location.reload(); }).catch(() => {});
    }
  });
}

async function main() {
  document.getElementById('server').textContent = location.host;
  const { text: configText, types } = await loadConfig();
  let model;
  try {
    model = readConfig(JSON.parse(configText));
  } catch (e) {
    document.getElementById('loading').textContent = `The configuration is not valid JSON: ${e.message}`;
    return;
  }
  const root = document.getElementById('panels');
  root.replaceChildren();
  const control = el('div', { class: 'grid three' });
  const views = el('div', { class: 'grid' });
  root.append(control, views);
  const alarms = new AlarmBanner(root);

  const panels = [new CommandsPanel(control, model)];
  // Blocks whose counting follows the acquisition buttons.
  const counting = new Set(types.filter((t) => t.run_control === true).map((t) => t.block_type));
  for (const { block_type: type, panel } of types) {
    const Panel = Object.hasOwn(PANEL_KINDS, panel) ? PANEL_KINDS[panel] : null;
    if (!Panel) continue;
    for (const block of model.blocks.filter((b) => b.type === type)) {
      const p = new Panel(views, model, block);
      p.blockType = type;
      panels.push(p);
    }
  }
  // Every board a source reads has its settings on a Board card.
  for (const board of model.boards.filter((b) => b.enabled && model.blocks.some((k) => k.type === 'source' && k.sources.includes(b.name)))) {
    panels.push(new BoardPanel(views, model, board));
  }
  panels.push(new ChainsPanel(views, commandsByBlock(types)));
  panels.push(new RunsPanel(views, model));
  panels.push(new SettingsPanel(views));
  document.addEventListener('orvane:acquisition', (e) => {
    for (const p of panels) {
      if (!counting.has(p.blockType)) continue;
      const status = e.detail.running ? 'freerun' : 'idle';
      p.runToggle?.set(status);
      p.queue({ cmd: 'run_control', status: e.detail.running ? 'freerun' : 'stop' });
    }
  });
  window.orvane = { model, panels, alarms };
  watchConnection(configText);
  document.body.dataset.ready = 'true';
}

main();
