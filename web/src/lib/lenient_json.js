// Parses the server's JSON replies. Some of them insert values without quotes (texts
// from a board, run ids); strict JSON.parse is tried first, then a tolerant reader that
// takes such bare words as text.
export function parseReply(text) {
  if (text === undefined || text === null || text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch (e) {
    return new LenientReader(text).readDocument();
  }
}

class LenientReader {
  constructor(text) {
    this.s = text;
    this.i = 0;
  }

  readDocument() {
    try {
      const v = this.value();
      return v;
    } catch (e) {
      return undefined;
    }
  }

  ws() {
    while (this.i < this.s.length && /\s/.test(this.s[this.i])) this.i += 1;
  }

  value() {
    this.ws();
    const c = this.s[this.i];
    if (c === '{') return this.object();
    if (c === '[') return this.array();
    if (c === '"') return this.string();
    return this.bare();
  }

  object() {
    const o = {};
    this.i += 1;
    this.ws();
    if (this.s[this.i] === '}') { this.i += 1; return o; }
    for (;;) {
      this.ws();
      const key = this.s[this.i] === '"' ? this.string() : String(this.bare(':'));
      this.ws();
      if (this.s[this.i] !== ':') throw new Error('colon');
      this.i += 1;
      o[key] = this.value();
      this.ws();
      const c = this.s[this.i++];
      if (c === '}') return o;
      if (c !== ',') throw new Error('object');
    }
  }

  array() {
    const a = [];
    this.i += 1;
    this.ws();
    if (this.s[this.i] === ']') { this.i += 1; return a; }
    for (;;) {
      a.push(this.value());
      this.ws();
      const c = this.s[this.i++];
      if (c === ']') return a;
      if (c !== ',') throw new Error('array');
    }
  }

  string() {
    let j = this.i + 1;
    while (j < this.s.length && this.s[j] !== '"') j += this.s[j] === '\\' ? 2 : 1;
    const raw = this.s.slice(this.i, j + 1);
    this.i = j + 1;
    return JSON.parse(raw);
  }

  bare(stop = '') {
    let j = this.i;
    while (j < this.s.length && !',]}'.includes(this.s[j]) && !stop.includes(this.s[j])) j += 1;
    const word = this.s.slice(this.i, j).trim();
    this.i = j;
    if (word === '') return '';
    if (word === 'true') return true;
    if (word === 'false') return false;
    if (word === 'null') return null;
    const n = Number(word);
    return Number.isFinite(n) && /^[-+0-9.eE]+$/.test(word) ? n : word;
  }
}
