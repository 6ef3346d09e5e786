// The event counters of every block ({"cmd":"get_counters"} on /commands), read into
// chains of blocks with their rates in and out: the counts are totals since the server
// started, so a rate is the difference of two successive replies over the page's time
// between them.

const CHAIN_PATH = /^processing\/(\d+)\/filter_chain\/(.*)\/chain\/([^/]*)$/;

// "processing/0/filter_chain/energy/chain/sorter" → { processing: 0, chain: 'energy',
// block: 'sorter' }; a block outside the chains (the commands block, HV boards) gives
// chain null and its whole path (or nothing) as the block.
export function splitPath(path) {
  const m = CHAIN_PATH.exec(String(path ?? ''));
  if (!m) return { processing: null, chain: null, block: String(path ?? '') };
  return { processing: Number(m[1]), chain: m[2], block: m[3] };
}

function count(v) {
  const n = Number(v);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

// The reply as { lost, blocks: [{ path, type, received, delivered, lost }] }, or null
// when it is not a counters reply (an older server, a refusal). A time sorter's block
// also has earlyReleases and outOfOrder when the server reports them, and the result
// has boards: [{ board, lostWords, lostEvents }] when the server reports the boards.
export function readCounters(reply) {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply) || !Array.isArray(reply.blocks)) return null;
  const blocks = [];
  for (const b of reply.blocks) {
    if (!b || typeof b !== 'object') return null;
    const c = { path: String(b.path ?? ''), type: String(b.type ?? ''), received: count(b.received), delivered: count(b.delivered), lost: count(b.lost) };
    if (c.received === null || c.delivered === null || c.lost === null) return null;
    for (const [key, name] of [['early_releases', 'earlyReleases'], ['out_of_order', 'outOfOrder']]) {
      const n = count(b[key]);
      if (n !== null) c[name] = n;
    }
    blocks.push(c);
  }
  const lost = count(reply.lost) ?? blocks.reduce((s, b) => s + b.lost, 0);
  const result = { lost, blocks };
  // What the boards lost before the server could read it (their full download buffers).
  if (Array.isArray(reply.boards)) {
    result.boards = [];
    for (const b of reply.boards) {
      const words = b && typeof b === 'object' ? count(b.lost_words) : null;
      if (words === null) continue;
      result.boards.push({ board: String(b.board ?? ''), lostWords: words, lostEvents: count(b.lost_events) ?? 0 });
    }
  }
  return result;
}

export class CounterRates {
  constructor() {
    this.previous = null; // { t, byPath }
  }

  // Forget the last counts: the next reply gives no rates (after a gap of no replies).
  reset() {
    this.previous = null;
  }

  // counters: readCounters() result; t: seconds of a monotonic page clock. Returns
  // { lost, chains: [{ key, name, lost, blocks: [{ ..., name, rateIn, rateOut, rateLost }] }] }
  // with chains in the order of their first block, blocks outside the chains last.
  // A rate is null on the first reply and when a count went down (the server restarted).
  update(counters, t) {
    const prev = this.previous;
    const dt = prev ? t - prev.t : 0;
    const byPath = new Map();
    const chains = new Map();
    let outside = null;
    for (const b of counters.blocks) {
      byPath.set(b.path, b);
      const before = prev && dt > 0 ? prev.byPath.get(b.path) : undefined;
      const comparable = before !== undefined && before.type === b.type &&
        ['received', 'delivered', 'lost'].every((k) => b[k] >= before[k]);
      const rate = (k) => (comparable ? (b[k] - before[k]) / dt : null);
      const where = splitPath(b.path);
      const row = { ...b, name: where.block || b.type, rateIn: rate('received'), rateOut: rate('delivered'), rateLost: rate('lost') };
      let group;
      if (where.chain === null) {
        outside ??= { key: '', name: 'outside the chains', lost: 0, blocks: [] };
        group = outside;
      } else {
        const key = `${where.processing}/${where.chain}`;
        if (!chains.has(key)) {
          const name = where.processing === 0 ? where.chain : `${where.chain} (processing ${where.processing})`;
          chains.set(key, { key, name, lost: 0, blocks: [] });
        }
        group = chains.get(key);
      }
      group.blocks.push(row);
      group.lost += b.lost;
    }
    this.previous = { t, byPath };
    const list = [...chains.values()];
    if (outside) list.push(outside);
    return counters.boards ? { lost: counters.lost, chains: list, boards: counters.boards } : { lost: counters.lost, chains: list };
  }
}
