// One WebSocket connection per panel, to one URL path of the server. A panel asks one
// question at a time: ask() refuses while a reply is pending, so a slow server is never
// flooded. The connection comes back by itself after the server restarts.

const listeners = new Set();
const routes = new Set();

// Control token. A server with one answers commands that change state with this reply
// until the connection presents the token (as ?token=, since a page cannot set headers).
// The page asks for it when such a reply comes, and keeps it for the tab only.
export const NOT_AUTHORIZED = '[{"response": false, "reason": "not authorized"}]';
const TOKEN_KEY = 'orvane.control_token';
let tokenPrompt = null; // the question being asked, shared by every panel
let tokenDeclined = false; // cancelled: not asked again on this page
let memoryToken = ''; // when the browser keeps no session storage

export function isNotAuthorized(text) {
  if (typeof text !== 'string' || !text.includes('not authorized')) return false;
  try {
    const r = JSON.parse(text);
    return Array.isArray(r) && r.length > 0 && r[0].response === false && r[0].reason === 'not authorized';
  } catch (e) {
    return false;
  }
}

export function storedToken() {
  try {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  } catch (e) {
    return '';
  }
}

// Resolves true when a token other than `refused` is now in use (asked for, or given
// meanwhile to another panel); every connection then reopens with it.
function obtainToken(refused) {
  if (currentToken() !== refused) return Promise.resolve(true);
  if (tokenDeclined) return Promise.resolve(false);
  if (!tokenPrompt) {
    tokenPrompt = new Promise((resolve) => {
      // Off the current task, so that the reply's handler finishes first.
      setTimeout(() => {
        const given = window.prompt(refused
          ? 'The server refused this control token. Control token:'
          : 'This server needs its control token to change settings. Control token:');
        tokenPrompt = null;
        const token = (given || '').trim();
        if (!token) {
          tokenDeclined = true;
          resolve(false);
          return;
        }
        try {
          sessionStorage.setItem(TOKEN_KEY, token);
        } catch (e) { /* storage off: the token lasts until the page closes */ }
        memoryToken = token;
        for (const r of routes) r.reopenForToken();
        resolve(true);
      }, 0);
    });
  }
  return tokenPrompt;
}
function currentToken() {
  return storedToken() || memoryToken;
}

export function onConnectionChange(fn) {
  listeners.add(fn);
  fn(connectionSummary());
}

export function connectionSummary() {
  let open = 0;
  for (const r of routes) if (r.isOpen()) open += 1;
  return { open, total: routes.size };
}

function notify() {
  const s = connectionSummary();
  for (const fn of listeners) fn(s);
}

export class Route {
  // path: URL path ("query_by_json", "commands", a block Name).
  // onOpen runs at every (re)connection, e.g. to restore state the server forgot.
  constructor(path, { timeoutMs = 10000, onOpen = null } = {}) {
    this.path = path;
    this.onOpen = onOpen;
    this.timeoutMs = timeoutMs;
    this.socket = null;
    this.pending = null; // { resolve, reject, timer }
    this.backoffMs = 250;
    this.closedForGood = false;
    this.openWaiters = [];
    this.tokenInUse = '';
    this.reopenAfterReply = false;
    routes.add(this);
    this.connect();
  }

  url() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const token = currentToken();
    const query = token ? `?token=${encodeURIComponent(token)}` : '';
    return `${scheme}//${location.host}/${encodeURI(this.path)}${query}`;
  }

  // A new token counts from the next connection: reopen now, or after the reply that
  // is on its way.
  reopenForToken() {
    if (!this.socket || this.tokenInUse === currentToken()) return;
    if (this.pending) {
      this.reopenAfterReply = true;
      return;
    }
    this.backoffMs = 0;
    this.socket.close();
  }

  isOpen() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  busy() {
    return this.pending !== null;
  }

  connect() {
    if (this.closedForGood) return;
    let socket;
    this.tokenInUse = currentToken();
    this.reopenAfterReply = false;
    try {
      socket = new WebSocket(this.url());
    } catch (e) {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.backoffMs = 250;
      if (this.onOpen) this.onOpen();
      notify();
      const waiters = this.openWaiters;
      this.openWaiters = [];
      for (const w of waiters) w();
    };
    socket.onmessage = (ev) => {
      const p = this.pending;
      if (!p) return;
      this.pending = null;
      clearTimeout(p.timer);
      p.resolve(typeof ev.data === 'string' ? ev.data : '');
      if (this.reopenAfterReply) {
        this.reopenAfterReply = false;
        this.backoffMs = 0;
        socket.close();
      }
    };
    socket.onclose = () => {
      if (this.socket === socket) this.socket = null;
      this.failPending(new Error('connection closed'));
      notify();
      this.scheduleReconnect();
    };
    socket.onerror = () => { /* onclose follows */ };
  }

  scheduleReconnect() {
    if (this.closedForGood) return;
    const delay = this.backoffMs;
    this.backoffMs = Math.min(Math.max(this.backoffMs * 2, 250), 4000);
    setTimeout(() => this.connect(), delay);
  }

  failPending(err) {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    clearTimeout(p.timer);
    p.reject(err);
  }

  waitOpen(timeoutMs) {
    if (this.isOpen()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('not connected')), timeoutMs);
      this.openWaiters.push(() => { clearTimeout(t); resolve(); });
    });
  }

  // Sends one text message and resolves with the reply text. Rejects when another
  // question is pending, when not connected, or after the time-out (the connection is
  // then dropped, since a late reply would answer the wrong question). A command that
  // the server refuses for want of the control token is sent once more after the user
  // has given one.
  async ask(message, options = {}) {
    const tokenUsed = this.tokenInUse;
    const reply = await this.send(message, options);
    if (!isNotAuthorized(reply) || !(await obtainToken(tokenUsed))) return reply;
    return this.send(message, { waitOpenMs: Math.max(options.waitOpenMs || 0, 5000) });
  }

  async send(message, { waitOpenMs = 0 } = {}) {
    if (this.pending) throw new Error('busy');
    if (!this.isOpen()) {
      if (waitOpenMs <= 0) throw new Error('not connected');
      await this.waitOpen(waitOpenMs);
      if (this.pending) throw new Error('busy');
    }
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.pending && this.pending.timer === timer) {
          this.pending = null;
          reject(new Error('time-out'));
          if (this.socket) this.socket.close();
        }
      }, this.timeoutMs);
      this.pending = { resolve, reject, timer };
      this.socket.send(text);
    });
  }
}

// Runs task() about every periodMs, never two at once; a task that takes longer just
// delays the next one.
export class Poller {
  constructor(task, periodMs = 1000) {
    this.task = task;
    this.periodMs = periodMs;
    this.stopped = false;
    this.running = false;
    this.timer = null;
  }

  start() {
    this.stopped = false;
    this.kick(0);
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
  }

  kick(delay = 0) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.run(), delay);
  }

  async run() {
    if (this.stopped || this.running) return;
    this.running = true;
    const t0 = performance.now();
    try {
      await this.task();
    } catch (e) {
      // Connection trouble shows in the header; the next round tries again.
    }
    this.running = false;
    if (!this.stopped) this.kick(Math.max(50, this.periodMs - (performance.now() - t0)));
  }
}
