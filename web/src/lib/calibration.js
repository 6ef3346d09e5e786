// Calibration expressions of the source blocks (a formula in x, the raw energy). The
// page draws a keV axis only when the formula is linear; this reads the formula with
// the same grammar as the server and tests it for linearity numerically.

const FUNCTIONS = {
  abs: [1, Math.abs], acos: [1, Math.acos], asin: [1, Math.asin], atan: [1, Math.atan],
  atan2: [2, Math.atan2], ceil: [1, Math.ceil], cos: [1, Math.cos], cosh: [1, Math.cosh],
  e: [0, () => Math.E], exp: [1, Math.exp], floor: [1, Math.floor], ln: [1, Math.log],
  log: [1, Math.log10], log10: [1, Math.log10], pi: [0, () => Math.PI], pow: [2, Math.pow],
  sin: [1, Math.sin], sinh: [1, Math.sinh], sqrt: [1, Math.sqrt], tan: [1, Math.tan],
  tanh: [1, Math.tanh],
};

class Parser {
  constructor(text) {
    this.s = text;
    this.i = 0;
    this.next();
  }

  next() {
    const s = this.s;
    while (this.i < s.length && ' \t\n\r'.includes(s[this.i])) this.i += 1;
    if (this.i >= s.length) { this.tok = { k: 'end' }; return; }
    const c = s[this.i];
    if (/[0-9.]/.test(c)) {
      const m = /^(0[xX][0-9a-fA-F]*\.?[0-9a-fA-F]*(?:[pP][-+]?\d+)?|\d*\.?\d*(?:[eE][-+]?\d+)?)/.exec(s.slice(this.i));
      const v = Number(m[1]);
      if (m[1] === '' || !Number.isFinite(v)) throw new Error('number');
      this.i += m[1].length;
      this.tok = { k: 'num', v };
      return;
    }
    if (/[a-z]/.test(c)) {
      const m = /^[a-z][a-z0-9_]*/.exec(s.slice(this.i));
      this.i += m[0].length;
      this.tok = { k: 'name', v: m[0] };
      return;
    }
    if ('+-*/^%(),'.includes(c)) {
      this.i += 1;
      this.tok = { k: c };
      return;
    }
    throw new Error('character');
  }

  list() {
    let f = this.expr();
    while (this.tok.k === ',') { this.next(); f = this.expr(); }
    return f;
  }

  expr() {
    let f = this.term();
    while (this.tok.k === '+' || this.tok.k === '-') {
      const op = this.tok.k; this.next();
      const a = f, b = this.term();
      f = op === '+' ? (x) => a(x) + b(x) : (x) => a(x) - b(x);
    }
    return f;
  }

  term() {
    let f = this.factor();
    while ('*/%'.includes(this.tok.k) && this.tok.k.length === 1) {
      const op = this.tok.k; this.next();
      const a = f, b = this.factor();
      if (op === '*') f = (x) => a(x) * b(x);
      else if (op === '/') f = (x) => a(x) / b(x);
      else f = (x) => a(x) % b(x);
    }
    return f;
  }

  factor() {
    let f = this.power();
    while (this.tok.k === '^') {
      this.next();
      const a = f, b = this.power();
      f = (x) => Math.pow(a(x), b(x));
    }
    return f;
  }

  power() {
    let negative = false;
    while (this.tok.k === '+' || this.tok.k === '-') {
      if (this.tok.k === '-') negative = !negative;
      this.next();
    }
    const f = this.base();
    return negative ? (x) => -f(x) : f;
  }

  base() {
    const t = this.tok;
    if (t.k === 'num') { this.next(); return () => t.v; }
    if (t.k === '(') {
      this.next();
      const f = this.list();
      if (this.tok.k !== ')') throw new Error('paren');
      this.next();
      return f;
    }
    if (t.k !== 'name') throw new Error('syntax');
    this.next();
    if (t.v === 'x') return (x) => x;
    const fn = FUNCTIONS[t.v];
    if (!fn) throw new Error('name');
    const [arity, impl] = fn;
    if (arity === 0) {
      if (this.tok.k === '(') {
        this.next();
        if (this.tok.k !== ')') throw new Error('paren');
        this.next();
      }
      return () => impl();
    }
    if (arity === 1) {
      const a = this.power();
      return (x) => impl(a(x));
    }
    if (this.tok.k !== '(') throw new Error('paren');
    this.next();
    const args = [this.expr()];
    while (this.tok.k === ',') { this.next(); args.push(this.expr()); }
    if (this.tok.k !== ')' || args.length !== arity) throw new Error('arguments');
    this.next();
    return (x) => impl(...args.map((a) => a(x)));
  }
}

export function compile(text) {
  try {
    const p = new Parser(String(text));
    const f = p.list();
    if (p.tok.k !== 'end') return null;
    return f;
  } catch (e) {
    return null;
  }
}

// {slope, offset} when the formula is a straight line in x (checked at several points),
// else null.
export function linearCalibration(text) {
  const f = compile(text);
  if (!f) return null;
  const offset = f(0);
  const slope = (f(1000) - offset) / 1000;
  if (!Number.isFinite(offset) || !Number.isFinite(slope) || slope === 0) return null;
  for (const x of [1, 37.5, 512, 4096, 65535]) {
    const want = offset + slope * x;
    if (Math.abs(f(x) - want) > 1e-9 * Math.max(1, Math.abs(want))) return null;
  }
  return { slope, offset };
}
