// Dashboard page: the charts of one dashboard for one or several servers over a time range. Each
// server gets its MySQL charts and its system charts, Current and Delta charts alike; the page
// asks one side and mode at a time ("MySQLGraph"/"SystemGraph", `_alltime` 1 or 0) and shows the
// progress, since a day of samples is a few megabytes per side. Chart sizes come from the
// dashboard's settings, colours from the graph colour preferences, captions and units from the
// dashboard's chart groups.
//
// The page's state is in its address: mdashboard.html#dashboard=<name>&server=<a>&server=<b>.
import { call, callEnvelope } from './api.js';
import { byId, h, clearMessage, showMessage, setFieldError, clearFieldErrors } from './dom.js';
import { mountTopBar, serverEvents, selectedServer, serverStatus, inShell, selectionKnown, chooseFromPage } from './topbar.js';
import { autoRefresh, fillRanges } from './refresh.js';
import { hasLogin } from './session.js';
import { drawChart, chartMessage, parseCaptions, unitText, toNumber, DEFAULT_COLORS, readPageHash, writePageHash,
  chosenValues } from './charts.js';
import { localTimeText, parseLocalTime, TIME_FORM_TEXT } from './times.js';

const form = byId('dash-form');
const nameSelect = byId('dash-name');
const serverSelect = byId('dash-servers');
const rangeSelect = byId('dash-range');
const fromInput = byId('dash-from');
const toInput = byId('dash-to');
const drawButton = byId('dash-draw');
const errorBox = byId('dash-error');
const progressBox = byId('dash-progress');
const progressBar = byId('dash-progress-bar');
const progressText = byId('dash-progress-text');
const view = byId('dash-servers-view');

const NO_HOST_FIGURES = 'No host figures in this range. They are read over SSH or from the cloud metrics set in the server\'s settings.';

const SIDES = [
  { side: 0, action: 'MySQLGraph', groups: 'GetMySQLCounterDetails', label: 'MySQL', gid: 23 },
  { side: 1, action: 'SystemGraph', groups: 'GetSystemCounterDetails', label: 'System', gid: 24 },
];

let colors = null;     // { background, canvas, lines: [] }
let plots = [];        // uPlot objects drawn, destroyed before the next drawing
let drawing = 0;       // the number of the drawing that runs; a newer one ends an older one
let refresher = null;

function readHash() {
  const params = readPageHash();
  return { dashboard: params.get('dashboard') || '', servers: params.getAll('server') };
}

function writeHash(dashboard, servers) {
  // Inside the shell's tab the address names the tab.
  if (!inShell()) writePageHash({ dashboard }, servers);
}

function chosenServers() {
  return chosenValues(serverSelect);
}

function fillServers(names) {
  const wanted = new Set(chosenServers().length ? chosenServers() : readHash().servers);
  if (!wanted.size && selectedServer()) wanted.add(selectedServer());
  const shown = [...serverSelect.options].map((o) => o.value);
  if (shown.join('\n') !== names.join('\n')) {
    serverSelect.replaceChildren(...names.map((n) => h('option', { value: n, text: n })));
  }
  for (const option of serverSelect.options) option.selected = wanted.has(option.value);
}

/** The range in Unix seconds, or null with the message beside the field at fault. */
function readRange() {
  const now = Math.floor(Date.now() / 1000);
  if (rangeSelect.value !== 'custom') return { from: now - Number(rangeSelect.value), to: now };
  // Typed as the pages write a time, in the browser's zone.
  const from = parseLocalTime(fromInput.value);
  const to = parseLocalTime(toInput.value);
  if (!Number.isFinite(from)) { setFieldError(fromInput, fromInput.value.trim() ? TIME_FORM_TEXT : 'Enter the start of the range.'); return null; }
  if (!Number.isFinite(to)) { setFieldError(toInput, toInput.value.trim() ? TIME_FORM_TEXT : 'Enter the end of the range.'); return null; }
  if (to <= from) { setFieldError(toInput, 'The end must come after the start.'); return null; }
  return { from, to };
}

async function loadColors() {
  if (colors) return colors;
  const envelope = await callEnvelope('DashBoard', 'GetDashboardColorInfo');
  const lines = [1, 2, 3, 4].map((i) => envelope[`GraphLineColor${i}`]).filter((c) => typeof c === 'string' && c);
  colors = {
    background: envelope.GraphBackgroundColor1 || '',
    canvas: envelope.GraphCanvasBackgroundColor1 || '',
    lines: lines.length ? [...lines, ...DEFAULT_COLORS.slice(lines.length)] : DEFAULT_COLORS,
  };
  return colors;
}

/** Chart sizes by "<gid>_<cid>": { width, height }. */
async function loadSizes(dashboard) {
  const sizes = new Map();
  try {
    const reply = await call('DashBoard', 'GetDashBoardChartDimensions', { _dashboard: dashboard });
    const record = Array.isArray(reply) ? reply[0] : reply;
    for (const entry of (record && record.singlemode) || []) {
      const [key, height, width] = String(entry).split(',');
      sizes.set(key, { width: Number(width) || 430, height: Number(height) || 320 });
    }
  } catch { /* default sizes */ }
  return sizes;
}

/** The charts of one side: [{ cid, title, unit, captions, current }] in the dashboard's order. */
async function loadCharts(side, dashboard) {
  const groups = await call('DashBoard', side.groups, { _dashboard: dashboard });
  return (Array.isArray(groups) ? groups : []).map((c) => ({
    cid: String(c.C),
    title: c.Caption || c.Name || '',
    unit: unitText(c.YAxisUnit),
    captions: parseCaptions(c.SeriesCaption),
    current: typeof c.ChartValue === 'string' && c.ChartValue.trim() !== '',
    // A chart of the replica's figures (replication lag): empty on a server that is no replica.
    replica: /Qorval\.MySQL\.Slave\./.test(String(c.SeriesValues || '')) || /^replication lag$/i.test(String(c.Name || c.Caption || '')),
  }));
}

// Whether a server is monitored as a replica (its record's replica switch). Asked once for the
// page: auto-refresh redraws every chart.
const replicaAsked = new Map();

function isReplica(server) {
  if (!replicaAsked.has(server)) {
    replicaAsked.set(server, call('ConnectionMgr', 'GetConnectionInfo', { name: server })
      .then((reply) => !(Array.isArray(reply) && reply[0] && String(reply[0].IsRepl).trim() === '0'))
      .catch(() => true));
  }
  return replicaAsked.get(server);
}

// The sizes a chart can be given; its choice is kept with the dashboard.
const CHART_SIZES = [
  { label: 'Small', width: 330, height: 270 },
  { label: 'Medium', width: 430, height: 320 },
  { label: 'Large', width: 640, height: 420 },
  { label: 'Wide', width: 900, height: 420 },
];

/** The size chooser under a drawn chart: resizes it at once and stores the size. */
function sizeControl(plot, dashboard, key, size, sizes) {
  const id = `size-${key}`;
  const select = h('select', { id, class: 'chart-size' },
    ...CHART_SIZES.map((s) => h('option', { value: s.label, text: `${s.label} (${s.width} × ${s.height})` })));
  const nearest = CHART_SIZES.reduce((a, b) => (Math.abs(b.width - size.width) < Math.abs(a.width - size.width) ? b : a));
  let kept = nearest.label;
  select.value = kept;
  const note = h('span', { class: 'form-error', role: 'alert', hidden: true });
  select.addEventListener('change', async () => {
    clearMessage(note);
    const chosen = CHART_SIZES.find((s) => s.label === select.value);
    select.disabled = true;
    try {
      await call('CustomizeCounter', 'StoreDashBoardResizePref', {
        _dashboardname: dashboard, _IsSingleChart: '1', _chartid: key,
        _height: String(chosen.height), _width: String(chosen.width),
      });
      plot.setSize({ width: chosen.width, height: Math.max(160, chosen.height - 110) });
      sizes.set(key, { width: chosen.width, height: chosen.height });
      kept = chosen.label;
    } catch (err) {
      showMessage(note, err.message);
      select.value = kept;
    } finally {
      select.disabled = false;
    }
  });
  return h('div', { class: 'chart-size-row' }, h('label', { for: id, text: 'Size' }), select, note);
}

/** Splits a series reply into { times, byChart: Map(cid -> [[values per caption] per sample]) }. */
function splitSeries(elements) {
  const times = [];
  const byChart = new Map();
  for (const el of Array.isArray(elements) ? elements : []) {
    if (el.TS !== undefined) times.push(Number(el.TS));
    const index = times.length - 1;
    if (index < 0) continue;
    const cid = String(el.C);
    if (!byChart.has(cid)) byChart.set(cid, new Map());
    byChart.get(cid).set(index, Array.isArray(el.SV) ? el.SV : []);
  }
  return { times, byChart };
}

let quietDrawing = false;  // a refresh by itself: no progress shown

function setProgress(done, total, text) {
  if (quietDrawing) return;
  progressBox.hidden = false;
  progressBar.max = total;
  progressBar.value = done;
  progressText.textContent = text;
}

/**
 * Draws the dashboard. quiet: a refresh by itself, drawn aside and put in place of the charts
 * shown once complete (no progress, no flicker, the page stays where it was scrolled to); a fixed
 * range is not drawn again.
 */
async function draw(event, { quiet = false } = {}) {
  if (event) event.preventDefault();
  if (quiet && (rangeSelect.value === 'custom' || drawButton.disabled)) return;
  clearMessage(errorBox);
  clearFieldErrors(form);
  const dashboard = nameSelect.value;
  const servers = chosenServers();
  if (!servers.length) {
    setFieldError(serverSelect, 'Choose at least one server.');
    return;
  }
  const range = readRange();
  if (!range) return;
  writeHash(dashboard, servers);
  // The top bar names a server the dashboard shows (once the kept choice is known, so that it
  // does not overtake it).
  selectionKnown().then(() => {
    const shown = chosenServers();
    if (shown.length && !shown.includes(selectedServer())) chooseFromPage(shown[0]);
  });
  if (refresher) refresher.restart();
  const run = ++drawing;
  quietDrawing = quiet;
  const target = quiet ? h('div') : view;
  if (!quiet) {
    document.body.dataset.state = 'drawing';
    for (const plot of plots) plot.destroy();
    plots = [];
    view.replaceChildren();
    drawButton.disabled = true;
    drawButton.setAttribute('aria-busy', 'true');
  }
  // The charts of this drawing: those of the page, or (drawn aside) put in their place at the end.
  const drawn = quiet ? [] : plots;
  const abandon = () => { if (quiet) for (const plot of drawn) plot.destroy(); };
  const started = performance.now();
  let renderMs = 0;
  try {
    const [palette, sizes, ...sideCharts] = await Promise.all([loadColors(), loadSizes(dashboard),
      ...SIDES.map((side) => loadCharts(side, dashboard))]);
    const steps = servers.length * SIDES.length * 2;
    let done = 0;
    for (const server of servers) {
      const section = h('section', { class: 'panel dash-server', 'data-server': server },
        h('div', { class: 'panel-head' }, h('h2', { text: server })));
      target.append(section);
      for (const [s, side] of SIDES.entries()) {
        const charts = sideCharts[s];
        const grid = h('div', { class: 'chart-grid', 'data-side': side.label });
        section.append(h('h3', { class: 'dash-side', text: `${side.label} charts` }), grid);
        if (!charts.length) grid.append(h('p', { class: 'muted', text: `This dashboard has no ${side.label} charts.` }));
        const boxes = new Map();
        for (const chart of charts) {
          const box = h('div', { class: 'chart-box' });
          grid.append(box);
          boxes.set(chart.cid, box);
          chartMessage(box, chart.title, 'Loading…');
        }
        // One request per mode: Current charts, then Delta charts.
        for (const current of [true, false]) {
          const wanted = charts.filter((c) => c.current === current);
          setProgress(done, steps, `Loading the ${side.label} charts of ${server} (${current ? 'current values' : 'changes'})…`);
          done += 1;
          if (!wanted.length) continue;
          let reply;
          try {
            reply = await call('DashBoard', side.action, {
              _servername: server, _dashboard: dashboard, _from: range.from, _to: range.to, _alltime: current ? '1' : '0',
            }, { timeoutMs: 600000 });
          } catch (err) {
            if (run !== drawing) { abandon(); return; }
            // An empty refusal: the server holds no samples of this side in the range (on the
            // system side, no host figures at all).
            const none = Array.isArray(err.response) && err.response.length === 0;
            const text = none ? (side.side === 1 ? NO_HOST_FIGURES : 'No samples in this range.') : err.message;
            for (const chart of wanted) chartMessage(boxes.get(chart.cid), chart.title, text, none ? 'muted' : 'error');
            continue;
          }
          if (run !== drawing) { abandon(); return; }
          const { times, byChart } = splitSeries(reply);
          const t0 = performance.now();
          for (const chart of wanted) {
            const box = boxes.get(chart.cid);
            const samples = byChart.get(chart.cid);
            if (!times.length || !samples) {
              chartMessage(box, chart.title, 'No samples in this range.');
              continue;
            }
            const count = Math.max(chart.captions.length, ...[...samples.values()].map((v) => v.length));
            const columns = Array.from({ length: count }, (_, i) => times.map((_, t) => {
              const values = samples.get(t);
              return values ? toNumber(values[i]) : null;
            }));
            // No figure at all of a replica's chart on a server that is not one: it says so.
            if (chart.replica && !columns.some((c) => c.some((v) => v !== null)) && !(await isReplica(server))) {
              if (run !== drawing) { abandon(); return; }
              chartMessage(box, chart.title, `${server} is not a replica: it has no replication lag to draw.`);
              box.dataset.notReplica = '1';
              continue;
            }
            const size = sizes.get(`${side.gid}_${chart.cid}`) || { width: 430, height: 320 };
            const plot = drawChart(box, {
              key: `${side.gid}_${chart.cid}`, title: chart.title, unit: chart.unit, captions: chart.captions,
              times, columns, colors: palette.lines, background: palette.background,
              canvasBackground: palette.canvas, width: size.width, height: Math.max(160, size.height - 110),
              xRange: [range.from, range.to],
            });
            drawn.push(plot);
            box.append(sizeControl(plot, dashboard, `${side.gid}_${chart.cid}`, size, sizes));
          }
          renderMs += performance.now() - t0;
        }
      }
    }
    if (quiet) {
      for (const plot of plots) plot.destroy();
      plots = drawn;
      view.replaceChildren(...target.childNodes);
      document.body.dataset.refreshed = String(Number(document.body.dataset.refreshed || 0) + 1);
      return;
    }
    setProgress(steps, steps, `Drawn in ${((performance.now() - started) / 1000).toFixed(1)} s.`);
    document.body.dataset.renderMs = String(Math.round(renderMs));
    document.body.dataset.state = 'drawn';
  } catch (err) {
    abandon();
    showMessage(errorBox, err.message);
    progressBox.hidden = true;
    if (!quiet) document.body.dataset.state = 'failed';
  } finally {
    if (run === drawing) quietDrawing = false;
    if (run === drawing && !quiet) {
      drawButton.disabled = false;
      drawButton.removeAttribute('aria-busy');
    }
  }
}

async function loadNames(wanted) {
  const names = await call('DashBoard', 'GetAllDashboardNames');
  const list = (Array.isArray(names) ? names : []).map((entry) => {
    const text = String(entry);
    const colon = text.lastIndexOf(':');
    return colon > 0 ? { name: text.slice(0, colon), user: text.slice(colon + 1) === '1' } : { name: text, user: false };
  });
  nameSelect.replaceChildren(...list.map((d) => h('option', { value: d.name, text: d.user ? `${d.name} (yours)` : d.name })));
  if (list.some((d) => d.name === wanted)) nameSelect.value = wanted;
}

async function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'charts' });
  const now = Math.floor(Date.now() / 1000);
  fromInput.value = localTimeText(now - 3600);
  toInput.value = localTimeText(now);
  fillRanges(rangeSelect, { selected: 3600 });
  rangeSelect.addEventListener('change', () => {
    const custom = rangeSelect.value === 'custom';
    byId('dash-from-field').hidden = !custom;
    byId('dash-to-field').hidden = !custom;
  });
  form.addEventListener('submit', draw);
  refresher = autoRefresh({ select: byId('dash-refresh'), page: 'dashboard', defaultSeconds: 15,
    run: () => (plots.length ? draw(null, { quiet: true }) : null) });
  // A server chosen in the top bar is charted unless the dashboard shows it already. Inside the
  // shell that holds from the kept choice on; on a page of its own the address's servers come
  // first and the bar's later choices are followed.
  const follow = (event) => {
    const name = event.detail;
    if (!name || chosenServers().includes(name)) return;
    if (![...serverSelect.options].some((o) => o.value === name)) serverSelect.append(h('option', { value: name, text: name }));
    for (const option of serverSelect.options) option.selected = option.value === name;
    draw();
  };
  if (inShell()) serverEvents.addEventListener('select', follow);
  else selectionKnown().then(() => serverEvents.addEventListener('select', follow));
  const { dashboard, servers } = readHash();
  // Drawn once by itself: for the servers in the address, else for the top bar's server.
  let pending = true;
  serverEvents.addEventListener('status', (event) => {
    fillServers((event.detail || []).map((s) => String(s.Name)));
    if (pending && !servers.length && chosenServers().length && nameSelect.options.length) {
      pending = false;
      draw();
    }
  });
  try {
    await loadNames(dashboard || 'Overview');
  } catch (err) {
    showMessage(errorBox, err.message);
  }
  if (servers.length) {
    serverSelect.replaceChildren(...servers.map((n) => h('option', { value: n, text: n, selected: true })));
    pending = false;
    draw();
  } else if (pending && serverStatus()) {
    // The shell has the status already: drawn now rather than at the next status.
    fillServers(serverStatus().map((s) => String(s.Name)));
    if (chosenServers().length && nameSelect.options.length) {
      pending = false;
      draw();
    }
  }
}

start();
