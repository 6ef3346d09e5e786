// The run-control side of a histogramming block's panel (spectrum, time of flight,
// position, image): commands from its buttons are sent once, before the next data
// request, and the block's freerun/idle status is read every fifth round and right
// after a command, so the toggle shows what the block does.

import { parseReply } from './lenient_json.js';

export class RunControlLink {
  // onStatus(status) is called with 'freerun' or 'idle'.
  constructor(route, fullPath, onStatus) {
    this.route = route;
    this.fullPath = fullPath;
    this.onStatus = onStatus;
    this.actions = [];
    this.round = 0;
  }

  message(args) {
    return JSON.stringify({ path: this.fullPath, args: [args] });
  }

  push(args) {
    this.actions.push(args);
  }

  async sync() {
    // Commands are sent once: one that could not be sent is dropped, not replayed later.
    while (this.actions.length > 0) {
      const a = this.actions.shift();
      this.round = 0;
      await this.route.ask(this.message(a));
    }
    if (this.round++ % 5 === 0) {
      const s = parseReply(await this.route.ask(this.message({ cmd: 'data_get_status' })));
      const status = Array.isArray(s) && s[0] ? s[0].status : undefined;
      if (status === 'freerun' || status === 'idle') this.onStatus(status);
    }
  }
}
