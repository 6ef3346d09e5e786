// What a panel shows is only as fresh as its connection. A panel whose connection has
// been down for a moment is stale: greyed, marked "stale since hh:mm:ss", its states
// unknown. When the connection is back, what the panel said before it (messages of
// commands that could not be sent) no longer holds and is cleared.

import { onConnectionChange } from './route.js';

// A connection down for less than this (a reopen with a new control token, a quick
// reconnect after a time-out) does not grey the page.
export const STALE_GRACE_MS = 1000;

const two = (n) => String(n).padStart(2, '0');

// Local wall-clock time of a Date or epoch milliseconds: "hh:mm:ss", or "hh:mm".
export function clockText(when, { seconds = true } = {}) {
  const d = when instanceof Date ? when : new Date(when);
  if (Number.isNaN(d.getTime())) return '–';
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  return seconds ? `${hm}:${two(d.getSeconds())}` : hm;
}

// The stale state of one connection, from its open/closed changes. Never stale before
// the first connection (there is nothing to be stale yet); stale once closed for the
// grace time, since the moment it closed; "reconnected" on the first open after that.
export class StaleClock {
  constructor(graceMs = STALE_GRACE_MS) {
    this.graceMs = graceMs;
    this.everOpen = false;
    this.closedAt = null;
    this.reported = false;
  }

  // Returns { stale, since (epoch ms or null), reconnected, recheckAt (epoch ms or null:
  // when to ask again because the grace time runs out) }.
  update(open, now) {
    if (open) {
      const reconnected = this.reported;
      this.everOpen = true;
      this.closedAt = null;
      this.reported = false;
      return { stale: false, since: null, reconnected, recheckAt: null };
    }
    if (!this.everOpen) return { stale: false, since: null, reconnected: false, recheckAt: null };
    if (this.closedAt === null) this.closedAt = now;
    if (now - this.closedAt >= this.graceMs) this.reported = true;
    return {
      stale: this.reported,
      since: this.reported ? this.closedAt : null,
      reconnected: false,
      recheckAt: this.reported ? null : this.closedAt + this.graceMs,
    };
  }
}

// Cards (lib/ui.js Card) follow the connection of their panel's route.
const watched = [];
let listening = false;

function refresh() {
  const now = Date.now();
  let recheck = null;
  for (const w of watched) {
    const s = w.clock.update(w.route.isOpen(), now);
    w.card.setStale(s.stale ? s.since : null, s.reconnected);
    if (s.recheckAt !== null) recheck = recheck === null ? s.recheckAt : Math.min(recheck, s.recheckAt);
  }
  if (recheck !== null) setTimeout(refresh, Math.max(0, recheck - now) + 20);
}

export function watchStale(card, route) {
  watched.push({ card, route, clock: new StaleClock() });
  if (!listening) {
    listening = true;
    onConnectionChange(() => refresh());
  }
}
