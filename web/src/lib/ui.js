// Small DOM helpers shared by the panels.

import { watchStale, clockText } from './stale.js';

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// A card with a title, a line of controls and a body; data-panel="<type>:<name>" names
// it for tests and screenshots. With `link` (the panel's Route) the card greys out while
// that connection is down: data-stale="true" and "stale since hh:mm:ss" in its header.
export class Card {
  constructor(parent, { type, name, title, subtitle = '', wide = false, link = null }) {
    this.status = el('span', { class: 'card-status' });
    this.staleNote = el('span', { class: 'stale-note', role: 'status' });
    this.controls = el('div', { class: 'controls' });
    this.body = el('div', { class: 'card-body' });
    this.root = el('section', { class: `card${wide ? ' wide' : ''}`, dataset: { panel: `${type}:${name}` } },
      el('header', {},
        el('h2', {}, title, subtitle ? el('span', { class: 'subtitle' }, subtitle) : null),
        this.staleNote,
        this.status),
      this.controls,
      this.body);
    this.root.dataset.stale = 'false';
    this.stale = false;
    this.statusKind = '';
    this.staleHooks = [];
    this.freshHooks = [];
    parent.append(this.root);
    if (link) watchStale(this, link);
  }

  // A stale card shows no good news: its status keeps its text but loses its colour.
  setStatus(text, kind = '') {
    this.status.textContent = text;
    this.statusKind = kind;
    this.status.className = `card-status ${this.stale && kind === 'ok' ? '' : kind}`;
  }

  // fn() runs when the card turns stale; the panel marks its states unknown there.
  whenStale(fn) { this.staleHooks.push(fn); }

  // fn() runs when the connection is back after the card was stale.
  whenReconnected(fn) { this.freshHooks.push(fn); }

  // since: epoch ms the connection went down, or null when it is up.
  setStale(since, reconnected = false) {
    const stale = since !== null;
    if (stale && !this.stale) {
      this.stale = true;
      this.root.classList.add('stale');
      this.root.dataset.stale = 'true';
      this.staleNote.textContent = `stale since ${clockText(since)}`;
      this.setStatus(this.status.textContent, this.statusKind);
      for (const fn of this.staleHooks) fn();
    } else if (!stale && this.stale) {
      this.stale = false;
      this.root.classList.remove('stale');
      this.root.dataset.stale = 'false';
      this.staleNote.textContent = '';
      this.setStatus(this.status.textContent, this.statusKind);
    }
    if (reconnected) for (const fn of this.freshHooks) fn();
  }
}

export function button(label, onclick, attrs = {}) {
  return el('button', { type: 'button', onclick, ...attrs }, label);
}

// A two-state switch drawn as a pair of buttons ("freerun" / "idle", "lin" / "log").
export function toggle(labels, initial, onchange, attrs = {}) {
  const wrap = el('span', { class: 'toggle', ...attrs });
  const buttons = labels.map((label, i) => {
    const b = el('button', { type: 'button', 'data-value': label }, label);
    b.addEventListener('click', () => { set(i); onchange(label, i); });
    return b;
  });
  function set(i) {
    buttons.forEach((b, j) => b.classList.toggle('on', i === j));
    wrap.dataset.value = labels[i];
  }
  set(initial);
  wrap.append(...buttons);
  wrap.set = (label) => { const i = labels.indexOf(label); if (i >= 0) set(i); };
  return wrap;
}

export function fmt(v, digits = 3) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return v === undefined ? '–' : String(v);
  if (v !== 0 && (Math.abs(v) >= 1e6 || Math.abs(v) < 1e-3)) return v.toExponential(2);
  return Number(v.toPrecision(digits + 3)).toLocaleString('en-US', { maximumFractionDigits: digits });
}

export function bytes(n) {
  if (!Number.isFinite(n)) return '–';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i += 1; }
  return `${n.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

export function duration(s) {
  if (!Number.isFinite(s)) return '–';
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = Math.floor(s % 60);
  return `${h}:${String(m).padStart(2, '0')}:${String(sec).padStart(2, '0')}`;
}

// Channel picker: a row of small toggle buttons; onchange(selected channel list).
export function channelPicker(count, initial, onchange, { max = 8, labels = null } = {}) {
  const selected = new Set(initial);
  const wrap = el('span', { class: 'channels' });
  const buttons = [];
  for (let c = 0; c < count; c += 1) {
    const b = el('button', { type: 'button', class: 'ch', 'data-ch': c, title: labels?.[c] ?? `channel ${c}` }, String(c));
    b.addEventListener('click', () => {
      if (selected.has(c)) { if (selected.size > 1) selected.delete(c); }
      else {
        if (selected.size >= max) selected.delete(Math.min(...selected));
        selected.add(c);
      }
      paint();
      onchange([...selected].sort((a, b2) => a - b2));
    });
    buttons.push(b);
  }
  function paint() { buttons.forEach((b, c) => b.classList.toggle('on', selected.has(c))); }
  paint();
  wrap.append(...buttons);
  wrap.selected = () => [...selected].sort((a, b) => a - b);
  return wrap;
}

export const SERIES_COLOURS = ['#2f6fdf', '#e0503a', '#2aa35a', '#9b4fd0', '#e09a1a', '#1aa6b7', '#d0458f', '#6b7280'];

// Axis labels that stay short: 1.5k, 12M.
export function compact(v) {
  if (v === null || v === undefined || !Number.isFinite(v)) return '';
  const a = Math.abs(v);
  for (const [f, s] of [[1e12, 'T'], [1e9, 'G'], [1e6, 'M'], [1e4, 'k']]) {
    if (a >= f) return `${Number((v / (s === 'k' ? 1e3 : f)).toPrecision(3))}${s}`;
  }
  return String(Number(v.toPrecision(4)));
}

export const compactAxis = (u, splits) => splits.map(compact);
