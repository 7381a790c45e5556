// Time-series charts on uPlot (bundled into the pack as js/lib/uplot.js): one chart per counter,
// its series named by the counter's captions, the sample times on a shared time axis in the
// browser's local time, a crosshair with the values under it. Used by the dashboard, the graph
// page and the profiler's realtime charts.
import uPlot from './lib/uplot.js';
import { h } from './dom.js';
import { zoneName, localTimeText, axisTimeTexts } from './times.js';
import { toNumber, unitText, withUnit, isShortUnit, bytesText } from './units.js';

export { toNumber, unitText, withUnit, valueWithUnit } from './units.js';

export const DEFAULT_COLORS = ['#34428b', '#cd335d', '#d4a800', '#6aa506', '#2a9d8f', '#8e5cc4', '#e07a1f', '#5c6b7a'];

// ---------- the chart pages' state in their address ----------

/** The page's address hash as URLSearchParams ("#a=1&server=x&server=y"). */
export function readPageHash() {
  return new URLSearchParams(window.location.hash.replace(/^#/, ''));
}

/** Writes fields (name -> value) and the servers (repeated "server") into the address hash. */
export function writePageHash(fields, servers) {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(fields)) if (value) params.set(key, value);
  for (const s of servers) params.append('server', s);
  history.replaceState(null, '', `#${params.toString()}`);
}

/**
 * The chart columns of a reply of one counter's series per server ([{"<server>":[{V, TS}, ...]},
 * ...]): the sample times of all servers (sorted), the servers that answered in the order of
 * servers, and per server its values at those times (null where it has none).
 */
export function serverSeries(reply, servers) {
  const series = new Map();
  for (const entry of Array.isArray(reply) ? reply : []) {
    for (const [name, points] of Object.entries(entry)) series.set(name, Array.isArray(points) ? points : []);
  }
  const times = [...new Set([...series.values()].flatMap((points) => points.map((p) => Number(p.TS))))]
    .filter(Number.isFinite).sort((a, b) => a - b);
  const index = new Map(times.map((t, i) => [t, i]));
  const captions = servers.filter((s) => series.has(s));
  const columns = captions.map((server) => {
    const column = times.map(() => null);
    for (const p of series.get(server)) column[index.get(Number(p.TS))] = toNumber(p.V);
    return column;
  });
  return { times, captions, columns };
}

/** The values chosen in a multiple select. */
export function chosenValues(select) {
  return [...select.selectedOptions].map((o) => o.value).filter(Boolean);
}

/** The captions of a SeriesCaption text ("[\"a\", \"b\"]") or array; [] when unreadable. */
export function parseCaptions(value) {
  if (Array.isArray(value)) return value.map(String);
  if (typeof value !== 'string' || value.trim() === '') return [];
  try {
    const parsed = JSON.parse(value);
    return Array.isArray(parsed) ? parsed.map(String) : [String(parsed)];
  } catch {
    return [value];
  }
}

function compact(n) {
  if (n === null || n === undefined) return '–';
  const abs = Math.abs(n);
  if (abs >= 1e9) return `${(n / 1e9).toFixed(1)}G`;
  if (abs >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (abs >= 1e4) return `${(n / 1e3).toFixed(1)}k`;
  if (Number.isInteger(n)) return String(n);
  return n.toFixed(abs < 10 ? 2 : 1);
}

/** A chart value with its unit in compact form ("3.4k/s"); "–" where there is none. */
export function formatValue(n, unit) {
  if (n === null || n === undefined) return '–';
  return unitText(unit) === 'bytes' ? bytesText(n) : withUnit(compact(n), unit);
}

// An axis tick carries a short unit ("45%", "3.4k/s", "35 ms"); a longer one ("threads") is in
// the chart's title line, which keeps the ticks narrow.
function axisValue(n, unit) {
  const name = unitText(unit);
  return name.length <= 5 || isShortUnit(name) ? formatValue(n, unit) : compact(n);
}

/**
 * The y range of a chart: a percent axis runs from 0 to 100 unless a value lies outside; any
 * other axis starts at 0 for values that are never negative and leaves a little room above.
 */
export function yRange(unit, min, max) {
  const low = Number.isFinite(min) ? Math.min(0, min) : 0;
  if (unitText(unit) === '%') {
    if (!Number.isFinite(max) || max <= 100) return [low, 100];
    return [low, niceCeil(max)];
  }
  if (!Number.isFinite(max) || max <= low) return [low, low + 1];
  if (max <= 0) return [low, 0];
  return [low, niceCeil(max * 1.05)];
}

// The smallest of 1, 2, 2.5 or 5 times a power of ten that is at least n (n > 0).
function niceCeil(n) {
  const power = 10 ** Math.floor(Math.log10(n));
  for (const step of [1, 2, 2.5, 5, 10]) if (step * power >= n) return step * power;
  return 10 * power;
}

/**
 * Draws one chart into container (replacing what it held).
 * spec: { title, unit, captions: [names], times: [seconds], columns: [[values per caption]],
 *         colors, background, canvasBackground, width, height, xRange: [from, to] (optional),
 *         points (dots at every point) }
 * Returns the uPlot object (destroy() frees it).
 */
export function drawChart(container, spec) {
  const captions = spec.captions.length ? spec.captions : spec.columns.map((_, i) => `Series ${i + 1}`);
  const colors = spec.colors && spec.colors.length ? spec.colors : DEFAULT_COLORS;
  const figure = h('figure', { class: 'chart', 'data-chart': spec.key || '' });
  if (spec.background) figure.style.background = spec.background;
  figure.append(h('figcaption', { class: 'chart-title' },
    h('span', { text: spec.title || '' }),
    spec.unit ? h('span', { class: 'muted chart-unit', text: spec.unit }) : null));
  const plotBox = h('div', { class: 'chart-plot' });
  figure.append(plotBox);
  container.replaceChildren(figure);

  // The time axis's labels, kept on the figure for a look from outside (tests, tools) as the y
  // range is: the canvas holds them only as pixels.
  const timeLabels = (u, ticks, axis, space, incr) => {
    const labels = axisTimeTexts(ticks, incr);
    figure.dataset.xLabels = labels.filter(Boolean).join('|');
    return labels;
  };
  // The times are the browser's; the legend names its zone.
  const series = [{ label: `Time (${zoneName()})`, value: (u, v) => (v === null || v === undefined ? '–' : localTimeText(v)) }];
  captions.forEach((name, i) => {
    const color = colors[i % colors.length];
    const one = { label: name, stroke: color, width: 1.5, spanGaps: false, value: (u, v) => formatValue(v, spec.unit) };
    // A few points are drawn as dots too: a lone point has no line to show it.
    if (spec.points) one.points = { show: true, size: 6, fill: color };
    series.push(one);
  });
  const data = [spec.times, ...captions.map((_, i) => spec.columns[i] || spec.times.map(() => null))];
  const options = {
    width: spec.width || 430,
    height: spec.height || 220,
    series,
    legend: { live: true },
    cursor: { drag: { x: true, y: false } },
    // The x axis spans the range asked for (a few samples would otherwise span years of ticks).
    scales: {
      x: spec.xRange ? { time: true, range: () => spec.xRange } : { time: true },
      y: { range: (u, min, max) => yRange(spec.unit, min, max) },
    },
    axes: [
      // Time labels in the pages' one form ("14:05", the date "2026-12-13" under the first and at
      // a new day) are some 70 px wide: ticks at least 80 px apart keep them apart.
      { stroke: '#5b6472', grid: { stroke: '#e6e9ee' }, space: 80, values: timeLabels },
      { stroke: '#5b6472', grid: { stroke: '#e6e9ee' }, size: yAxisSize, values: (u, ticks) => ticks.map((v) => axisValue(v, spec.unit)) },
    ],
  };
  // The y range drawn, for a look from outside (tests, tools): "0,100" on a percent axis.
  // The x range drawn likewise, in Unix seconds.
  options.hooks = { setScale: [(u, key) => {
    if (key === 'y') figure.dataset.yRange = `${u.scales.y.min},${u.scales.y.max}`;
    if (key === 'x') figure.dataset.xRange = `${u.scales.x.min},${u.scales.x.max}`;
  }] };
  const plot = new uPlot(options, data, plotBox);
  if (spec.canvasBackground) plot.root.querySelector('.u-over').style.background = 'transparent';
  if (spec.canvasBackground) plot.root.querySelector('.u-wrap').style.background = spec.canvasBackground;
  return plot;
}

// The width of the y axis: its longest label ("8,000 pages", "0.75/min") in full, at least 64 px.
// Past the second layout pass the width stays, so the layout settles.
function yAxisSize(u, values, axisIdx, cycleNum) {
  const axis = u.axes[axisIdx];
  if (cycleNum > 1) return axis._size;
  let size = axis.ticks.size + axis.gap;
  const longest = (values || []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  if (longest) {
    u.ctx.font = axis.font[0];
    size += u.ctx.measureText(longest).width / (window.devicePixelRatio || 1);
  }
  return Math.max(64, Math.ceil(size));
}

/** A message in a chart's place (an evaluation error, no data). */
export function chartMessage(container, title, text, kind = 'muted') {
  container.replaceChildren(h('figure', { class: 'chart chart-empty' },
    h('figcaption', { class: 'chart-title' }, h('span', { text: title || '' })),
    h('p', { class: kind === 'error' ? 'form-error' : 'muted', text })));
}
