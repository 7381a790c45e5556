// History page: one server's collected values straight from its samples. "Variables at a time"
// lists every configuration or status variable as it stood at a chosen time, optionally beside
// an earlier time with the changed rows marked (WayBackMachine "GetVariablesDetails"). "Variable
// charts" draws chosen variables per collection ("GetMetricValues") or one point per local
// period ("GetAllMetricDetails") with uPlot. Reached from the Server config tab; the server may
// be named in the address (mhistory.html#server=<name>).
import { call } from './api.js';
import { byId, h, clearMessage, showNear, setFieldError, clearFieldErrors, whileBusy } from './dom.js';
import { mountTopBar } from './topbar.js';
import { hasLogin } from './session.js';
import { drawChart, chartMessage, toNumber, valueWithUnit } from './charts.js';
import { plainText, followServer, secondsOf, timeText, variableKind, variableUnit } from './serverhistory.js';
import { zoneName, zoneId, localTimeText, TIME_FORM_TEXT } from './times.js';

const serverSelect = byId('history-server');
const varsForm = byId('vars-form');
const varsTable = byId('vars-table');
const varsError = byId('vars-error');
const varsOk = byId('vars-ok');
const atInput = byId('vars-at');
const thenInput = byId('vars-then');
const compareBox = byId('vars-compare');
const changedBox = byId('vars-changed');
const filterInput = byId('vars-filter');
const metricsForm = byId('metrics-form');
const metricsError = byId('metrics-error');
const chartBox = byId('metrics-chart');
const namesInput = byId('metrics-names');

let rows = null;  // { compare, kind, at, then, list: [[name, then?, now]] }
let plots = [];

function showCompareFields() {
  byId('vars-then-field').hidden = !compareBox.checked;
  byId('vars-changed-field').hidden = !compareBox.checked;
}

function chosenServer(errorBox) {
  const server = serverSelect.value;
  if (!server) {
    if (serverSelect.options.length > 1) setFieldError(serverSelect, 'Choose a server.');
    else showNear(errorBox, 'There are no servers yet — add one on the Servers tab.');
  }
  return server;
}

function renderVariables() {
  if (!rows) return;
  const head = [h('th', { scope: 'col', text: 'Variable' })];
  // Each column is named by the collection its values were read by (the newest at or before the
  // time asked for), in the browser's zone, named; the time asked for is on hover.
  const column = (sample, asked) => h('th', { scope: 'col', 'data-sample': sample ? String(sample) : '',
    text: sample ? `Collected at ${timeText(sample)}` : 'No collection yet',
    title: `Asked for ${timeText(asked)}` });
  if (rows.compare) head.push(column(rows.thenSample, rows.then));
  head.push(column(rows.atSample, rows.at));
  varsTable.tHead.rows[0].replaceChildren(...head);
  const needle = filterInput.value.trim().toLowerCase();
  const body = document.createDocumentFragment();
  let shown = 0;
  for (const row of rows.list) {
    const name = String(row[0]);
    if (needle && !name.toLowerCase().includes(needle)) continue;
    shown += 1;
    const values = rows.compare ? [row[1], row[2]] : [row[1]];
    const differs = rows.compare && String(row[1]).toLowerCase() !== String(row[2]).toLowerCase();
    body.append(h('tr', { class: differs ? 'differs' : null, 'data-variable': name },
      h('th', { scope: 'row', class: 'mono', text: name }),
      ...values.map((v) => {
        // A status figure with a unit shows it (bytes, seconds); the stored text is its title.
        const shown = valueWithUnit(v, variableUnit(name, rows.kind));
        return h('td', { class: v === '(n/a)' ? 'muted' : 'mono', text: shown, title: shown !== String(v) ? String(v) : null });
      })));
  }
  if (!shown) {
    body.append(h('tr', {}, h('td', { class: 'muted', colspan: String(head.length),
      text: rows.list.length ? 'No variable matches the filter.'
        : rows.atSample ? 'No variables to show at this time.' : 'No collection at or before this time.' })));
  }
  varsTable.tBodies[0].replaceChildren(body);
}

async function showVariables(event) {
  event.preventDefault();
  clearFieldErrors(varsForm);
  clearMessage(varsError);
  clearMessage(varsOk);
  const server = chosenServer(varsError);
  if (!server) return;
  const at = secondsOf(atInput);
  if (!Number.isFinite(at)) { setFieldError(atInput, atInput.value.trim() ? TIME_FORM_TEXT : 'Enter the time to look at.'); return; }
  const compare = compareBox.checked;
  const then = secondsOf(thenInput);
  if (compare && !Number.isFinite(then)) {
    setFieldError(thenInput, thenInput.value.trim() ? TIME_FORM_TEXT : 'Enter the earlier time to compare with.');
    return;
  }
  if (compare && then >= at) { setFieldError(thenInput, 'The earlier time must be before the time to look at.'); return; }
  const params = { _servername: server, _endtime: at, _statusvalues: byId('vars-kind').value, _sampletimes: 'true' };
  if (compare) Object.assign(params, { _starttime: then, _isshowdiff: 'true', _isshowonlychanged: changedBox.checked ? 'true' : 'false' });
  await whileBusy(byId('vars-run'), async () => {
    try {
      const answer = await call('WayBackMachine', 'GetVariablesDetails', params);
      const reply = answer && Array.isArray(answer.Variables) ? answer.Variables : null;
      if (!reply) {
        rows = null;
        varsTable.tBodies[0].replaceChildren();
        showNear(varsError, `${server} is not available to you.`);
        return;
      }
      rows = { compare, at, then, atSample: Number(answer.At) || 0, thenSample: Number(answer.Then) || 0,
        kind: params._statusvalues === 'true' ? 'GlobalStatus' : 'GlobalVariable',
        list: reply.map((r) => (compare ? [r[0], r[1], r[2]] : [r[0], r[1]])) };
      byId('metrics-known').replaceChildren(...rows.list.map((r) => h('option', { value: String(r[0]) })));
      renderVariables();
      const changed = compare ? rows.list.filter((r) => String(r[1]).toLowerCase() !== String(r[2]).toLowerCase()).length : 0;
      showNear(varsOk, `${rows.list.length} variables${compare ? `, ${changed} changed` : ''}.`);
    } catch (err) {
      showNear(varsError, plainText(err.message));
    }
  }, 'Loading…');
}

async function drawMetrics(event) {
  event.preventDefault();
  clearFieldErrors(metricsForm);
  clearMessage(metricsError);
  const server = chosenServer(metricsError);
  if (!server) return;
  const names = namesInput.value.split(',').map((n) => n.trim()).filter(Boolean);
  if (!names.length) { setFieldError(namesInput, 'Enter at least one variable name.'); return; }
  const bad = names.find((n) => !/^[A-Za-z0-9_.$]+$/.test(n));
  if (bad) { setFieldError(namesInput, `"${bad}" is not a variable name.`); return; }
  const kind = byId('metrics-kind').value;
  // By kind: a counter's change per sample, a gauge's or a setting's value.
  const mode = byId('metrics-mode').value;
  const diffs = names.map((n) => mode === 'diff' || (mode === 'auto' && variableKind(n, kind) === 'counter'));
  const groupBy = byId('metrics-groupby').value;
  const range = byId('metrics-range').value;
  const now = Math.floor(Date.now() / 1000);
  const from = range === 'all' ? 'all' : now - Number(range);
  const params = {
    _servername: server,
    _starttime: from,
    _endtime: range === 'all' && !groupBy ? 'all' : now,
    _metricnames: names.map((n, i) => `Qorval.MySQL.${kind}.${n}${diffs[i] ? '-1' : ''}`).join('+'),
  };
  // Periods of the browser's zone, as every time on the page.
  // Periods are cut in the browser's zone by its rules (its name); the offset is the fallback
  // for a service that does not know the name.
  if (groupBy) Object.assign(params, { _groupby: groupBy, _tzname: zoneId(), _tzoffset: String(-new Date().getTimezoneOffset()) });
  document.body.dataset.state = 'loading';
  await whileBusy(byId('metrics-draw'), async () => {
    try {
      const reply = await call('WayBackMachine', groupBy ? 'GetAllMetricDetails' : 'GetMetricValues', params);
      plots.forEach((p) => p.destroy());
      plots = [];
      if (!Array.isArray(reply)) {
        chartBox.replaceChildren();
        showNear(metricsError, `${server} is not available to you.`);
        return;
      }
      chartBox.replaceChildren();
      // Names the server's samples do not hold are named; the others are drawn.
      const missing = names.filter((n, i) => String(reply[i]?.NotCollected ?? '') === '1');
      if (missing.length) showNear(metricsError, `No values of ${missing.join(', ')} were collected from ${server}.`);
      reply.forEach((series, i) => {
        const points = Array.isArray(series.value) ? series.value : [];
        const holder = h('div');
        chartBox.append(holder);
        const title = `${names[i]}${diffs[i] ? ' (change)' : ' (value)'}${groupBy ? ` per ${groupBy}` : ''}`;
        if (String(series.NotCollected ?? '') === '1') {
          chartMessage(holder, names[i], `No values of ${names[i]} were collected from ${server}.`);
          return;
        }
        if (!points.length) { chartMessage(holder, title, 'No samples in this range.'); return; }
        const times = points.map((p) => Number(p.TimeStamp));
        const values = points.map((p) => toNumber(p.Value));
        // The x axis spans the range asked for (a few samples would otherwise span years of ticks).
        const first = from === 'all' ? Math.min(...times) : from;
        const xRange = first < now ? [first, now] : [first - 1800, first + 1800];
        plots.push(drawChart(holder, { key: names[i], title, unit: variableUnit(names[i], kind), captions: [names[i]], times, columns: [values],
          width: Math.min(1100, chartBox.clientWidth - 24 || 900), height: 300, xRange, points: times.length <= 200 }));
      });
    } catch (err) {
      chartBox.replaceChildren();
      showNear(metricsError, plainText(err.message));
    } finally {
      document.body.dataset.state = 'drawn';
    }
  }, 'Drawing…');
}

function start() {
  if (!hasLogin()) { window.location.replace('mlogin.html'); return; }
  mountTopBar({ tabbar: byId('tabbar'), current: 'serverconfig' });
  const now = Math.floor(Date.now() / 1000);
  atInput.value = localTimeText(now);
  thenInput.value = localTimeText(now - 86400);
  showCompareFields();
  byId('metrics-zone').textContent = zoneName();
  compareBox.addEventListener('change', showCompareFields);
  // The top bar's server is the one the forms read, from the start (in the shell and alone).
  followServer(serverSelect);
  varsForm.addEventListener('submit', showVariables);
  filterInput.addEventListener('input', renderVariables);
  metricsForm.addEventListener('submit', drawMetrics);
  window.addEventListener('resize', () => {
    for (const plot of plots) plot.setSize({ width: Math.min(1100, chartBox.clientWidth - 24 || 900), height: 300 });
  });
}

start();
