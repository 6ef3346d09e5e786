// The server's configuration as the page needs it: boards, and every block that is
// built, with the FullPath and Name that address it.

function paramsOf(entry) {
  const out = {};
  const list = Array.isArray(entry.parameters) ? entry.parameters : [];
  for (const p of list) {
    if (p && typeof p.param_name === 'string') out[p.param_name] = p.param_value;
  }
  return out;
}

export function readConfig(cfg) {
  const boards = [];
  for (const h of Array.isArray(cfg.Hardware) ? cfg.Hardware : []) {
    if (!h || typeof h !== 'object') continue;
    boards.push({
      name: String(h.board_name ?? ''),
      type: String(h.board_type ?? ''),
      plugin: String(h.board_plugin ?? ''),
      connection: String(h.board_connection_string ?? ''),
      enabled: h.enable === true,
      // The board's settings ("configs" → "elements"), e.g. the HV channel names.
      elements: (Array.isArray(h.configs) ? h.configs : [])
        .flatMap((c) => (c && Array.isArray(c.elements) ? c.elements : []))
        .filter((e) => e && typeof e === 'object'),
    });
  }
  const blocks = [];
  const processing = Array.isArray(cfg.processing) ? cfg.processing : [];
  processing.forEach((entry, pi) => {
    const chains = entry && Array.isArray(entry.filter_chain) ? entry.filter_chain : [];
    for (const chain of chains) {
      if (!chain || chain.enable !== true) continue;
      for (const b of Array.isArray(chain.chain) ? chain.chain : []) {
        if (!b || typeof b !== 'object') continue;
        const name = String(b.name ?? '');
        const sources = Array.isArray(b.sources) ? b.sources.map((s) => String(s?.source ?? '')) : [];
        let fullPath = `processing/${pi}/filter_chain/${chain.name}/chain/${name}`;
        if (b.block_type === 'hv' && sources.length > 0) fullPath = `Hardware/${sources[sources.length - 1]}`;
        blocks.push({ type: String(b.block_type ?? ''), name, chain: String(chain.name ?? ''), fullPath,
                      params: paramsOf(b), sources, entry: b });
      }
    }
  });
  const storage = cfg.storage && typeof cfg.storage === 'object' ? cfg.storage : {};
  return { boards, blocks, storage };
}

// The source block that feeds `block` (following first inputs upstream), or null.
export function upstreamSource(model, block) {
  const seen = new Set();
  let current = block;
  while (current && !seen.has(current.name)) {
    seen.add(current.name);
    if (current.type === 'source') return current;
    const up = current.sources[0];
    current = model.blocks.find((b) => b.name === up);
  }
  return null;
}

export function intParam(block, name, fallback = 0) {
  const v = Number(block.params[name]);
  return Number.isFinite(v) ? Math.trunc(v) : fallback;
}
