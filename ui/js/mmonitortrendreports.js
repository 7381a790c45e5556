// Trend reports page: one monitor's values over a time range for up to 20 servers, one series per
// server on one chart, for every collection or one point per minute, hour, day, week, month or
// year ("Trend" "Show"; the server evaluates every server on a worker of its own). The points are
// counted first ("GetCount") and a large drawing is confirmed before it is asked for. A rate
// counter is drawn as its rate over each collection unless its average since the server started
// is chosen. Reached from the Monitors tab; its state is in its address:
// mmonitortrendreports.html#gid=<group>&cid=<counter>&groupby=<period>&server=<a>&server=<b>.
import { call } from './api.js';
import { byId, h, clearMessage, showMessage, setFieldError, clearFieldErrors, clearFieldNote, whileBusy } from './dom.js';
import { mountTopBar, serverEvents, selectedServer } from './topbar.js';
import { hasLogin } from './session.js';
import { confirmDialog } from './admin.js';
import { drawChart, chartMessage, unitText, readPageHash, writePageHash, chosenValues, serverSeries } from './charts.js';
import { zoneName } from './times.js';

const MAX_SERVERS = 20;
// Above this many points the drawing is confirmed first.
const LARGE_REQUEST = 5000;
const form = byId('trend-form');
const counterSelect = byId('trend-counter');
const serverSelect = byId('trend-servers');
const rangeSelect = byId('trend-range');
const groupSelect = byId('trend-groupby');
const functionSelect = byId('trend-function');
const modeSelect = byId('trend-mode');
const drawButton = byId('trend-draw');
const countBox = byId('trend-count');
const errorBox = byId('trend-error');
const chartBox = byId('trend-chart');

let counters = [];
let plot = null;

function counterKey(c) {
  return `${c.GID}_${c.CID}`;
}

function chosenCounter() {
  return counters.find((c) => counterKey(c) === counterSelect.value) || null;
}

// A counter's definition (asked once): the list of counters names neither its unit nor, for
// older definitions, its store.
async function detailsOf(counter) {
  if (counter.details === undefined) {
    const details = JSON.parse(await call('ShowAll', 'CounterDetails', { _groupid: counter.GID, _counterid: counter.CID }));
    counter.details = Array.isArray(details) && details[0] ? details[0] : {};
  }
  return counter.details;
}

// The store a counter reads ("MySQL", "System" or "UDO").
async function catalogOf(counter) {
  if (counter.catalog === undefined) {
    let text = counter.Catalog;
    if (text === undefined) text = (await detailsOf(counter)).Catalog;
    text = String(text || '').replace(/"/g, '');
    counter.catalog = /^(system|udo)$/i.test(text) ? text : 'MySQL';
  }
  return counter.catalog;
}

// The unit of a counter's values ("%", "per second"), '' when it names none.
async function unitOf(counter) {
  if (counter.unit === undefined) {
    counter.unit = unitText(counter.YAxisUnit !== undefined ? counter.YAxisUnit : (await detailsOf(counter)).YAxisUnit || '');
  }
  return counter.unit;
}

// A rate counter (its value a change over the server's Uptime: "per second", "per minute") is
// drawn by default as its rate over each collection; its value at each collection is the
// average since the server started, and its option says so.
const CURRENT_LABEL = 'Value at each collection';
async function isRate(counter) {
  const uptime = counter.Uptime !== undefined ? counter.Uptime : (await detailsOf(counter)).Uptime;
  return typeof uptime === 'string' && uptime.replace(/"/g, '').trim() !== '';
}

// Sets the Values chooser for the chosen counter: its default mode and the label of the other.
let fitting = Promise.resolve();
async function fitModes() {
  const counter = chosenCounter();
  let rate = false;
  try {
    rate = counter ? await isRate(counter) : false;
  } catch { /* a counter whose definition cannot be read is drawn as it is */ }
  if (counter !== chosenCounter()) return;
  modeSelect.querySelector('option[value="1"]').textContent = rate ? `${CURRENT_LABEL} (average since server start)` : CURRENT_LABEL;
  modeSelect.value = rate ? '0' : '1';
}

function fillCounters(wanted) {
  const groups = new Map();
  for (const c of counters) {
    const group = String(c.Group || '');
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(c);
  }
  counterSelect.replaceChildren(...[...groups.entries()].map(([group, list]) => h('optgroup', { label: group },
    ...list.map((c) => h('option', { value: counterKey(c), text: String(c.Name || `Counter ${c.CID}`) })))));
  if (wanted && counters.some((c) => counterKey(c) === wanted)) counterSelect.value = wanted;
}

function fillServers(names) {
  // The first fill takes the address's servers (or the top bar's); a later one (the list read
  // again) keeps what the user chose, an empty choice included.
  const first = serverSelect.options.length === 0;
  const wanted = new Set(first ? readPageHash().getAll('server') : chosenValues(serverSelect));
  if (first && !wanted.size && selectedServer()) wanted.add(selectedServer());
  serverSelect.replaceChildren(...names.map((n) => h('option', { value: n, text: n, selected: wanted.has(n) })));
  if (chosenValues(serverSelect).length) clearFieldNote(serverSelect, 'Choose at least one server.');
}

function showFunctionField() {
  byId('trend-function-field').hidden = groupSelect.value === '';
}

async function draw(event) {
  if (event) event.preventDefault();
  // The Values chooser follows the counter chosen last.
  await fitting;
  clearMessage(errorBox);
  clearFieldErrors(form);
  countBox.hidden = true;
  const counter = chosenCounter();
  if (!counter) { setFieldError(counterSelect, 'Choose a counter.'); return; }
  const servers = chosenValues(serverSelect);
  if (!servers.length) { setFieldError(serverSelect, 'Choose at least one server.'); return; }
  if (servers.length > MAX_SERVERS) { setFieldError(serverSelect, `Choose at most ${MAX_SERVERS} servers.`); return; }
  writePageHash({ gid: String(counter.GID), cid: String(counter.CID), groupby: groupSelect.value }, servers);
  const now = Math.floor(Date.now() / 1000);
  const params = {
    _gid: counter.GID, _cid: counter.CID, _catalog: 'MySQL', _from: now - Number(rangeSelect.value), _to: now,
    _groupby: groupSelect.value, _alltime: modeSelect.value, _server: servers,
  };
  if (groupSelect.value) params._groupfunction = functionSelect.value;
  const title = String(counter.Name || '');
  document.body.dataset.state = 'counting';
  await whileBusy(drawButton, async () => {
    try {
      params._catalog = await catalogOf(counter);
      const unit = await unitOf(counter);
      const count = Number(await call('Trend', 'GetCount', params));
      showMessage(countBox, `${count.toLocaleString()} points for ${servers.length} server${servers.length > 1 ? 's' : ''}.`);
      if (count === 0) { chartMessage(chartBox, title, 'No samples in this range.'); return; }
      if (count > LARGE_REQUEST) {
        const yes = await confirmDialog({
          title: 'Draw a large trend?',
          text: `This trend has ${count.toLocaleString()} points; drawing it takes a while. Grouping by a longer period gives fewer points.`,
          confirmLabel: 'Draw',
          opener: drawButton,
        });
        if (!yes) return;
      }
      chartMessage(chartBox, title, 'Loading…');
      document.body.dataset.state = 'loading';
      const reply = await call('Trend', 'Show', params);
      const { times, captions, columns } = serverSeries(reply, servers);
      if (!times.length) { chartMessage(chartBox, title, 'No samples in this range.'); return; }
      if (plot) plot.destroy();
      plot = drawChart(chartBox, { key: counterKey(counter), title, unit, captions, times,
        columns, width: Math.min(1100, chartBox.clientWidth || 900), height: 360,
        xRange: fittedRange(times, params._from, params._to, groupSelect.value), points: times.length <= 200 });
    } catch (err) {
      showMessage(errorBox, err.message);
      chartBox.replaceChildren();
    } finally {
      document.body.dataset.state = 'drawn';
    }
  }, 'Drawing…');
}

// The seconds of one point of each grouping (a month and a year as their usual lengths).
const GROUP_SECONDS = { '': 0, minute: 60, hour: 3600, day: 86400, week: 604800, month: 2592000, year: 31536000 };

/**
 * The x axis of a trend: the span of the samples it has (with half a point's period, at least
 * half a minute, on either side), within the range asked for, so that 25 minutes of samples are
 * not squeezed into the edge of a 24-hour axis.
 */
export function fittedRange(times, from, to, groupBy) {
  const first = Number(times[0]);
  const last = Number(times[times.length - 1]);
  const pad = Math.max(30, (GROUP_SECONDS[groupBy] || 0) / 2);
  const start = Math.max(Number(from), first - pad);
  const end = Math.min(Number(to), last + pad);
  return end > start ? [start, end] : [first - pad, last + pad];
}

async function start() {
  if (!hasLogin()) { window.location.replace('mlogin.html'); return; }
  mountTopBar({ tabbar: byId('tabbar'), current: 'monitors' });
  const wanted = readPageHash();
  if (wanted.get('groupby') !== null) groupSelect.value = wanted.get('groupby');
  showFunctionField();
  byId('trend-zone').textContent = zoneName();
  groupSelect.addEventListener('change', showFunctionField);
  counterSelect.addEventListener('change', () => { fitting = fitModes(); });
  serverSelect.replaceChildren(...wanted.getAll('server').map((n) => h('option', { value: n, text: n, selected: true })));
  serverEvents.addEventListener('status', (event) => fillServers((event.detail || []).map((s) => String(s.Name))));
  form.addEventListener('submit', draw);
  try {
    const reply = await call('ShowAll', 'GetGroups');
    counters = (Array.isArray(reply) ? reply : []).filter((c) => c && c.GID !== undefined && c.CID !== undefined);
    fillCounters(wanted.get('gid') && wanted.get('cid') ? `${wanted.get('gid')}_${wanted.get('cid')}` : '');
    fitting = fitModes();
    await fitting;
  } catch (err) {
    showMessage(errorBox, err.message);
    drawButton.disabled = true;
    return;
  }
  if (wanted.get('gid') && wanted.getAll('server').length) draw();
}

start();
