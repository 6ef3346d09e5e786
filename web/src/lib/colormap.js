// Viridis, a perceptually uniform colour map, and heat maps drawn on a canvas.

const STOPS = ['#440154', '#482878', '#3e4989', '#31688e', '#26828e', '#1f9e89', '#35b779', '#6ece58', '#fde725'];

export const VIRIDIS = (() => {
  const rgb = STOPS.map((h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)));
  const lut = new Uint8ClampedArray(256 * 3);
  for (let i = 0; i < 256; i += 1) {
    const t = (i / 255) * (rgb.length - 1);
    const k = Math.min(Math.floor(t), rgb.length - 2);
    const f = t - k;
    for (let c = 0; c < 3; c += 1) lut[i * 3 + c] = rgb[k][c] + (rgb[k + 1][c] - rgb[k][c]) * f;
  }
  return lut;
})();

// Draws rows[y][x] (row 0 at the bottom) into the canvas, cells stretched to fill the
// plot area; returns {sum, max}. Zero cells stay dark so sparse maps read clearly.
export function drawHeatmap(canvas, rows, { log = false, xLabel = '', yLabel = '', xTicks = null, yTicks = null } = {}) {
  const ny = rows.length;
  const nx = ny > 0 ? Math.max(...rows.map((r) => r.length)) : 0;
  let max = 0;
  let sum = 0;
  for (const r of rows) for (const v of r) { if (v > max) max = v; sum += v; }

  const dpr = window.devicePixelRatio || 1;
  const cssW = canvas.clientWidth || 400;
  const cssH = canvas.clientHeight || 300;
  canvas.width = Math.round(cssW * dpr);
  canvas.height = Math.round(cssH * dpr);
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, cssW, cssH);

  const left = 44, right = 54, top = 8, bottom = 30;
  const w = Math.max(10, cssW - left - right);
  const h = Math.max(10, cssH - top - bottom);
  ctx.fillStyle = '#1b1b24';
  ctx.fillRect(left, top, w, h);

  if (nx > 0 && ny > 0) {
    const img = new ImageData(nx, ny);
    const scale = (v) => (max <= 0 ? 0 : log ? Math.log1p(v) / Math.log1p(max) : v / max);
    for (let y = 0; y < ny; y += 1) {
      const row = rows[y];
      const py = ny - 1 - y;
      for (let x = 0; x < nx; x += 1) {
        const v = row[x] ?? 0;
        const o = (py * nx + x) * 4;
        if (v <= 0) { img.data[o + 3] = 0; continue; }
        const li = Math.max(1, Math.round(scale(v) * 255)) * 3;
        img.data[o] = VIRIDIS[li];
        img.data[o + 1] = VIRIDIS[li + 1];
        img.data[o + 2] = VIRIDIS[li + 2];
        img.data[o + 3] = 255;
      }
    }
    const off = document.createElement('canvas');
    off.width = nx;
    off.height = ny;
    off.getContext('2d').putImageData(img, 0, 0);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(off, left, top, w, h);
  }

  // Axes and labels.
  ctx.strokeStyle = '#888';
  ctx.strokeRect(left + 0.5, top + 0.5, w, h);
  ctx.fillStyle = '#444';
  ctx.font = '11px system-ui, sans-serif';
  ctx.textAlign = 'center';
  const xt = xTicks || defaultTicks(nx);
  for (const [i, label] of xt) ctx.fillText(label, left + ((i + 0.5) / Math.max(1, nx)) * w, top + h + 13);
  ctx.fillText(xLabel, left + w / 2, top + h + 26);
  ctx.textAlign = 'right';
  const yt = yTicks || defaultTicks(ny);
  for (const [i, label] of yt) ctx.fillText(label, left - 4, top + h - ((i + 0.5) / Math.max(1, ny)) * h + 4);
  ctx.save();
  ctx.translate(10, top + h / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.textAlign = 'center';
  ctx.fillText(yLabel, 0, 0);
  ctx.restore();

  // Colour bar.
  const bx = left + w + 10, bw = 10;
  for (let i = 0; i < h; i += 1) {
    const li = Math.round((1 - i / h) * 255) * 3;
    ctx.fillStyle = `rgb(${VIRIDIS[li]},${VIRIDIS[li + 1]},${VIRIDIS[li + 2]})`;
    ctx.fillRect(bx, top + i, bw, 1);
  }
  ctx.textAlign = 'left';
  ctx.fillStyle = '#444';
  ctx.fillText(formatCount(max), bx + bw + 3, top + 9);
  ctx.fillText(log ? 'log' : '0', bx + bw + 3, top + h);
  return { sum, max };
}

function defaultTicks(n) {
  if (n <= 0) return [];
  const step = Math.max(1, Math.ceil(n / 8));
  const out = [];
  for (let i = 0; i < n; i += step) out.push([i, String(i)]);
  return out;
}

export function formatCount(v) {
  if (v >= 1e6) return `${(v / 1e6).toFixed(v >= 1e7 ? 0 : 1)}M`;
  if (v >= 1e4) return `${(v / 1e3).toFixed(0)}k`;
  return String(v);
}
