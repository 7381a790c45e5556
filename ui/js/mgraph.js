// Counter history page: one counter's values over a time range for up to 20 servers, one series
// per server on one chart ("GetGraph"; the server draws every server on a worker of its own).
// Reached from the alert details and the Charts tab; its state is in its address:
// mgraph.html#gid=<group>&cid=<counter>&server=<a>&server=<b>.
import { call } from './api.js';
import { byId, h, clearMessage, showMessage, setFieldError, clearFieldErrors } from './dom.js';
import { mountTopBar, serverEvents } from './topbar.js';
import { hasLogin } from './session.js';
import { drawChart, chartMessage, unitText, readPageHash, writePageHash, chosenValues, serverSeries } from './charts.js';

const MAX_SERVERS = 20;
const form = byId('graph-form');
const serverSelect = byId('graph-servers');
const rangeSelect = byId('graph-range');
const modeSelect = byId('graph-mode');
const drawButton = byId('graph-draw');
const errorBox = byId('graph-error');
const chartBox = byId('graph-chart');
const about = byId('graph-about');

let counter = { gid: '', cid: '', name: '', unit: '' };
let plot = null;

function readHash() {
  const params = readPageHash();
  return { gid: params.get('gid') || '', cid: params.get('cid') || '', servers: params.getAll('server') };
}

function chosenServers() {
  return chosenValues(serverSelect);
}

function fillServers(names) {
  const wanted = new Set(chosenServers().length ? chosenServers() : readHash().servers);
  serverSelect.replaceChildren(...names.map((n) => h('option', { value: n, text: n, selected: wanted.has(n) })));
}

// The width a chart can take in box: its width less its padding and the chart's frame.
function plotWidth(box) {
  const style = getComputedStyle(box);
  const inner = (box.clientWidth || 900) - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  return Math.max(300, Math.floor(inner) - 24);
}

async function draw(event) {
  if (event) event.preventDefault();
  clearMessage(errorBox);
  clearFieldErrors(form);
  const servers = chosenServers();
  if (!servers.length) { setFieldError(serverSelect, 'Choose at least one server.'); return; }
  if (servers.length > MAX_SERVERS) { setFieldError(serverSelect, `Choose at most ${MAX_SERVERS} servers.`); return; }
  writePageHash({ gid: counter.gid, cid: counter.cid }, servers);
  const now = Math.floor(Date.now() / 1000);
  const params = {
    _gid: counter.gid, _cid: counter.cid, _starttime: now - Number(rangeSelect.value), _endtime: now,
    _alltime: modeSelect.value,
  };
  drawButton.disabled = true;
  chartMessage(chartBox, counter.name, 'Loading…');
  try {
    const reply = await call('Graph', 'GetGraph', { ...params, _server: servers });
    const { times, captions, columns } = serverSeries(reply, servers);
    if (!times.length) { chartMessage(chartBox, counter.name, 'No samples in this range.'); return; }
    if (plot) plot.destroy();
    plot = drawChart(chartBox, { key: `${counter.gid}_${counter.cid}`, title: counter.name, unit: counter.unit,
      captions, times, columns, width: Math.min(1100, plotWidth(chartBox)), height: 360,
      xRange: [params._starttime, params._endtime] });
  } catch (err) {
    showMessage(errorBox, err.message);
    chartBox.replaceChildren();
  } finally {
    drawButton.disabled = false;
  }
}

async function start() {
  if (!hasLogin()) { window.location.replace('mlogin.html'); return; }
  mountTopBar({ tabbar: byId('tabbar'), current: 'charts' });
  const wanted = readHash();
  counter.gid = wanted.gid;
  counter.cid = wanted.cid;
  if (!counter.gid || !counter.cid) {
    showMessage(errorBox, 'Open this page from an alert or a chart: it needs the counter to draw.');
    drawButton.disabled = true;
    return;
  }
  try {
    const info = await call('Graph', 'GetGraphInfo', { _gid: counter.gid, _cid: counter.cid });
    const record = Array.isArray(info) && info[0] ? info[0] : {};
    counter.name = record.Name || `Counter ${counter.cid}`;
    counter.unit = unitText(record.YAxisUnit || '');
    byId('graph-title').textContent = counter.name;
    about.textContent = [record.Group, record.DocText].filter(Boolean).join(' — ');
  } catch (err) {
    showMessage(errorBox, err.message);
  }
  serverSelect.replaceChildren(...wanted.servers.map((n) => h('option', { value: n, text: n, selected: true })));
  serverEvents.addEventListener('status', (event) => fillServers((event.detail || []).map((s) => String(s.Name))));
  form.addEventListener('submit', draw);
  if (wanted.servers.length) draw();
}

start();
