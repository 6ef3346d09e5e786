// Loss accounting of the processing chains: per chain, each block's events in and out
// per second and the events it lost since the server started, from the commands
// block's counters; any loss in red. Under a time sorter, the groups it released early
// and the events it released out of time order, those in red. Then each board with the
// words it lost before the server could read them, in red when any.

import { Route, Poller } from '../lib/route.js';
import { parseReply } from '../lib/lenient_json.js';
import { readCounters, CounterRates } from '../lib/counters.js';
import { Card, el, fmt } from '../lib/ui.js';
import { commandsText } from '../lib/block_commands.js';

const whole = (n) => Number(n).toLocaleString('en-US');
const rate = (v) => (v === null ? '–' : fmt(v));

export class ChainsPanel {
  // commands: a block's path → the commands it declares (lib/block_commands.js).
  constructor(parent, commands = new Map()) {
    this.commands = commands;
    this.route = new Route('commands');
    this.rates = new CounterRates();
    this.card = new Card(parent, { type: 'chains', name: 'counters', title: 'Chains', subtitle: 'events per block since the server started', wide: true, link: this.route });
    this.table = el('table', { class: 'chains' });
    this.card.body.append(el('div', { class: 'scroll' }, this.table),
      el('p', { class: 'hint' }, 'in and out: events per second over the last second; lost: events the block could not pass on; under a time sorter: groups it released early because its buffer was full, and events it released behind a later one; under a board: the words its download buffer refused because the chain was slower than the board (at least a third as many events), counted in the total.'));
    this.card.root.dataset.lost = '';
    this.poller = new Poller(() => this.tick(), 1000);
    this.poller.start();
  }

  async tick() {
    let text;
    try {
      text = await this.route.ask(JSON.stringify({ cmd: 'get_counters' }));
    } catch (e) {
      // Rates across the gap would be averages over it: start again after it.
      this.rates.reset();
      this.card.setStatus('no reply', 'warn');
      throw e;
    }
    const counters = readCounters(parseReply(text));
    if (!counters) {
      this.rates.reset();
      this.card.setStatus('no counters from this server', 'warn');
      return;
    }
    const view = this.rates.update(counters, performance.now() / 1000);
    this.render(view);
    this.card.root.dataset.lost = String(view.lost);
    if (view.lost > 0) this.card.setStatus(`${whole(view.lost)} events lost`, 'alarm');
    else this.card.setStatus('no events lost', 'ok');
  }

  render(view) {
    const rows = [el('tr', {}, el('th', {}, 'block'), el('th', {}, 'type'),
      ...['in /s', 'out /s', 'received', 'delivered', 'lost'].map((h) => el('th', { class: 'num' }, h)))];
    for (const chain of view.chains) {
      rows.push(el('tr', { class: 'chain', dataset: { chain: chain.key } },
        el('th', { colspan: 6 }, chain.name),
        el('th', { class: `num${chain.lost > 0 ? ' lost' : ''}` }, chain.lost > 0 ? `${whole(chain.lost)} lost` : 'no loss')));
      for (const b of chain.blocks) {
        const lost = b.lost > 0;
        rows.push(el('tr', { dataset: { path: b.path } },
          el('td', { title: b.path }, b.name),
          el('td', { title: this.commands.has(b.path) ? commandsText(this.commands.get(b.path)) : null }, b.type),
          el('td', { class: 'num' }, rate(b.rateIn)),
          el('td', { class: 'num' }, rate(b.rateOut)),
          el('td', { class: 'num' }, whole(b.received)),
          el('td', { class: 'num' }, whole(b.delivered)),
          el('td', { class: `num${lost ? ' lost' : ''}`, title: lost && b.rateLost ? `${fmt(b.rateLost)} /s now` : null }, whole(b.lost))));
        if (b.earlyReleases !== undefined || b.outOfOrder !== undefined) rows.push(this.sortingRow(b));
      }
    }
    if (view.chains.length === 0) rows.push(el('tr', {}, el('td', { colspan: 7 }, 'No blocks.')));
    for (const b of view.boards ?? []) {
      const lost = b.lostWords > 0;
      rows.push(el('tr', { class: 'board', dataset: { board: b.board } },
        el('th', { colspan: 6 }, `board ${b.board}`),
        el('th', { class: `num${lost ? ' lost' : ''}`, title: 'words its download buffer refused since it was opened' },
          lost ? `${whole(b.lostWords)} words lost (≥ ${whole(b.lostEvents)} events)` : 'no loss')));
    }
    rows.push(el('tr', { class: 'total' }, el('th', { colspan: 6 }, 'all blocks'),
      el('th', { class: `num${view.lost > 0 ? ' lost' : ''}` }, whole(view.lost))));
    this.table.replaceChildren(...rows);
  }

  // The time order a sorter kept, under its row.
  sortingRow(b) {
    const early = b.earlyReleases ?? 0;
    const late = b.outOfOrder ?? 0;
    return el('tr', { class: 'sorting', dataset: { sorter: b.path } },
      el('td', {}),
      el('td', { class: 'off', colspan: 3 }, 'time order'),
      el('td', { class: 'num', colspan: 2, title: 'groups released before their time window closed, because 10,000 events were held' },
        `${whole(early)} early release${early === 1 ? '' : 's'}`),
      el('td', { class: `num${late > 0 ? ' lost' : ''}`, title: 'events released behind a later one' },
        `${whole(late)} out of order`));
  }
}
