// Disk-usage page: a server's size, then its databases, then one database's tables, read live
// from the server; the largest ones drawn as bars (uPlot). Also rebuilds (VACUUM) Qorval's own data files
// of the server, with a stop button while it runs.
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, showMessage, showNear, whileBusy, setFieldError, clearFieldErrors, sortHeads, markSorted } from './dom.js';
import { mountTopBar, followServerChoice } from './topbar.js';
import { hasLogin, flag } from './session.js';
import { confirmDialog } from './admin.js';
import uPlot from './lib/uplot.js';
import { formatBytes } from './task.js';

// The tables of a database are read with the monitoring account's rights: only a user who may
// edit servers (and so chooses that account) is shown them.
const NO_TABLES = 'Listing the tables of a database needs the right to edit servers.';
const BAR_COUNT = 15;
const PAGE_ROWS = 500;  // rows drawn at once; more on request
const REBUILD_TIMEOUT_MS = 6 * 60 * 60 * 1000;

const DB_COLUMNS = [
  { key: 'ObjName', label: 'Database' },
  { key: 'UsedSpace', label: 'Used', num: true, bytes: true },
  { key: 'Data_length', label: 'Data', num: true, bytes: true },
  { key: 'Index_length', label: 'Indexes', num: true, bytes: true },
];
const TABLE_COLUMNS = [
  { key: 'ObjName', label: 'Table' },
  { key: 'Rows', label: 'Rows', num: true },
  { key: 'UsedSpace', label: 'Used', num: true, bytes: true },
  { key: 'Data_length', label: 'Data', num: true, bytes: true },
  { key: 'Index_length', label: 'Indexes', num: true, bytes: true },
  { key: 'Engine', label: 'Engine' },
];

const serverSelect = byId('disk-server');
const errorBox = byId('disk-error');
const totalBox = byId('disk-total');
const pathBox = byId('disk-path');
const chartBox = byId('disk-chart');
const table = byId('disk-table');

let view = null;   // { server, database (or null), rows, totals }
let sortKey = 'UsedSpace';
let sortDir = -1;
let rebuilding = '';  // the server whose rebuild runs, '' for none
let chart = null;  // the uPlot of the bars
let shownCount = PAGE_ROWS;


// ---------- table and bars ----------

function columns() { return view && view.database ? TABLE_COLUMNS : DB_COLUMNS; }

function sortRows(rows) {
  const column = columns().find((c) => c.key === sortKey) || columns()[1];
  return [...rows].sort((a, b) => {
    const x = a[column.key] ?? '';
    const y = b[column.key] ?? '';
    const d = column.num ? (Number(x) || 0) - (Number(y) || 0) : String(x).localeCompare(String(y));
    return d * sortDir;
  });
}

function render() {
  const cols = columns();
  const head = table.tHead.rows[0];
  head.replaceChildren(...sortHeads(cols, (key) => {
    sortDir = key === sortKey ? -sortDir : (cols.find((c) => c.key === key).num ? -1 : 1);
    sortKey = key;
    render();
  }));
  if (!cols.some((c) => c.key === sortKey)) sortKey = 'UsedSpace';
  markSorted(head, sortKey, sortDir);
  // Plain DOM calls: a database may hold thousands of tables.
  const body = document.createDocumentFragment();
  const sorted = sortRows(view.rows);
  for (const row of sorted.slice(0, shownCount)) {
    const tr = document.createElement('tr');
    for (const c of cols) {
      const td = document.createElement('td');
      const text = c.bytes ? formatBytes(row[c.key]) : String(row[c.key] ?? '');
      if (c.key === 'ObjName' && !view.database && loginMayEdit()) {
        td.append(h('button', { type: 'button', class: 'link-button', text, title: `Show the tables of ${text}`,
          onclick: () => openDatabase(row.ObjName) }));
      } else if (c.key === 'ObjName' && !view.database) {
        td.textContent = text;
        td.title = NO_TABLES;
      } else {
        if (c.num) td.className = 'num';
        td.textContent = text;
      }
      tr.append(td);
    }
    body.append(tr);
  }
  if (sorted.length > shownCount) {
    const left = sorted.length - shownCount;
    body.append(h('tr', {}, h('td', { colspan: String(cols.length) },
      h('button', { type: 'button', class: 'btn btn-small', text: `Show ${Math.min(left, PAGE_ROWS)} more (${left} not shown)`,
        onclick: () => { shownCount += PAGE_ROWS; render(); } }))));
  }
  const total = view.totals;
  if (total) {
    body.append(h('tr', { class: 'total-row' }, cols.map((c) => {
      const key = { UsedSpace: 'TotalUsedSpace', Data_length: 'TotalData_length', Index_length: 'TotalIndex_length' }[c.key];
      if (c.key === 'ObjName') return h('th', { scope: 'row', text: 'Total' });
      return h('td', { class: c.num ? 'num' : null, text: key ? formatBytes(total[key]) : '' });
    })));
  }
  if (!view.rows.length) body.append(h('tr', {}, h('td', { class: 'muted', colspan: String(cols.length), text: 'Nothing to show.' })));
  table.tBodies[0].replaceChildren(body);
  renderBars();
}

/** The largest rows as bars (uPlot): the used space, its data part drawn over it. */
function renderBars() {
  if (chart) {
    chart.destroy();
    chart = null;
  }
  const top = [...view.rows].sort((a, b) => (Number(b.UsedSpace) || 0) - (Number(a.UsedSpace) || 0)).slice(0, BAR_COUNT);
  chartBox.hidden = top.length === 0;
  if (!top.length) return;
  const plot = h('div', { role: 'img', 'aria-label': `Largest ${view.database ? 'tables' : 'databases'}: ${top.map((r) => `${r.ObjName} ${formatBytes(r.UsedSpace)}`).join(', ')}` });
  chartBox.replaceChildren(h('p', { class: 'muted', text: `Largest ${view.database ? 'tables' : 'databases'} by used space` }), plot);
  const xs = top.map((_, i) => i);
  const bars = uPlot.paths.bars({ size: [0.6, 48] });
  const name = (i) => {
    const text = top[i] ? String(top[i].ObjName) : '';
    return text.length > 14 ? `${text.slice(0, 13)}…` : text;
  };
  // At rest (no bar under the pointer) the legend holds no figure: "–", never "0 B".
  const legendBytes = (u, v) => (v === null || v === undefined ? '–' : formatBytes(v));
  chart = new uPlot({
    width: Math.max(320, Math.min(900, chartBox.clientWidth || 900)),
    height: 240,
    scales: { x: { time: false, range: [-0.6, top.length - 0.4] } },
    axes: [
      { splits: () => xs, values: (u, values) => values.map((v) => (Number.isInteger(v) ? name(v) : '')), rotate: 0 },
      { size: 80, values: (u, values) => values.map((v) => formatBytes(v)) },
    ],
    series: [
      { label: view.database ? 'Table' : 'Database', value: (u, v) => (v === null || v === undefined ? '–' : top[v] ? top[v].ObjName : '') },
      { label: 'Used', stroke: '#8a94a6', fill: '#c9cfda', paths: bars, points: { show: false }, value: legendBytes },
      { label: 'Data', stroke: '#34428b', fill: '#34428b', paths: bars, points: { show: false }, value: legendBytes },
    ],
  }, [xs, top.map((r) => Number(r.UsedSpace) || 0), top.map((r) => Number(r.Data_length) || 0)], plot);
}

function showPath() {
  const parts = [h('button', { type: 'button', class: 'link-button', text: view.server, onclick: () => openServer(view.server) })];
  if (view.database) parts.push(' › ', h('strong', { text: view.database }));
  pathBox.replaceChildren(...parts);
  pathBox.hidden = false;
}

// ---------- reading ----------

/** The reply of a report that failed on the server's side: a text instead of an array. */
function reportProblem(reply) {
  return Array.isArray(reply) ? '' : String(reply || 'The server answered nothing.');
}

async function openServer(server) {
  clearMessage(errorBox);
  clearMessage(totalBox);
  clearMessage(byId('disk-note'));
  const button = byId('disk-read');
  try {
    await whileBusy(button, async () => {
      const sizes = await call('DiskUsageInfo', 'GetServerDiskUsage', { _servername: server });
      const problem = reportProblem(sizes);
      if (problem) throw new Error(problem);
      const dbs = await call('DiskUsageInfo', 'GetDbDiskUsage', { _servername: server });
      const dbProblem = reportProblem(dbs);
      if (dbProblem) throw new Error(dbProblem);
      const s = sizes[0] || {};
      showNear(totalBox, `${server}: ${formatBytes((Number(s.Data_length) || 0) + (Number(s.Index_length) || 0))} in all (data ${formatBytes(s.Data_length)}, indexes ${formatBytes(s.Index_length)}).`);
      view = { server, database: null, rows: dbs.slice(0, -1), totals: dbs[dbs.length - 1] };
      shownCount = PAGE_ROWS;
      sortKey = 'UsedSpace';
      sortDir = -1;
      showPath();
      render();
      if (!loginMayEdit()) showMessage(byId('disk-note'), NO_TABLES);
    }, 'Reading…');
  } catch (e) {
    showNear(errorBox, (e && e.message) || NO_PERMISSION);
  }
  byId('rebuild-panel').hidden = !loginMayEdit();
}

async function openDatabase(database) {
  clearMessage(errorBox);
  try {
    const rows = await call('DiskUsageInfo', 'GetTableLevelDiskInfo', { _servername: view.server, _dbname: database });
    const problem = reportProblem(rows);
    if (problem === 'no tables in this database') {
      view = { server: view.server, database, rows: [], totals: null };
    } else if (problem) {
      throw new Error(problem);
    } else {
      view = { server: view.server, database, rows: rows.slice(0, -1), totals: rows[rows.length - 1] };
    }
    sortKey = 'UsedSpace';
    sortDir = -1;
    shownCount = PAGE_ROWS;
    showPath();
    render();
    if (!view.rows.length) showNear(errorBox, `The database ${database} has no tables.`);
  } catch (e) {
    showNear(errorBox, (e && e.message) || NO_PERMISSION);
  }
}

function loginMayEdit() {
  // Rebuilding needs the right to edit servers; the server checks it again.
  return flag('IsAdmin') || flag('HasServerEdit');
}

// ---------- rebuild ----------

async function rebuild() {
  const server = serverSelect.value;
  if (!server || rebuilding) return;
  const start = byId('rebuild-start');
  if (!await confirmDialog({ title: 'Rebuild data files', confirmLabel: 'Rebuild',
    text: `Rebuild Qorval's data files of ${server}? Collection of this server pauses until the rebuild ends.`, opener: start })) return;
  for (const id of ['rebuild-warning', 'rebuild-error', 'rebuild-ok']) clearMessage(byId(id));
  rebuilding = server;
  const stop = byId('rebuild-stop');
  stop.disabled = false;
  stop.title = '';
  try {
    const { status, response } = await whileBusy(start,
      () => call('DbMaintenance', 'VacuumByConnectionName', { _connname: server }, { withStatus: true, timeoutMs: REBUILD_TIMEOUT_MS }),
      'Rebuilding…');
    showNear(byId(status === 'WARNING' ? 'rebuild-warning' : 'rebuild-ok'), String(response || 'Done.'));
  } catch (e) {
    showNear(byId('rebuild-error'), (e && e.message) || NO_PERMISSION);
  } finally {
    rebuilding = '';
    stop.disabled = true;
    stop.title = 'No rebuild is running';
  }
}

async function stopRebuild() {
  const stop = byId('rebuild-stop');
  try {
    await whileBusy(stop, () => call('DbMaintenance', 'StopVacuum', { _connname: rebuilding || serverSelect.value }), 'Stopping…');
  } catch (e) {
    showNear(byId('rebuild-error'), (e && e.message) || NO_PERMISSION);
  }
  if (!rebuilding) stop.disabled = true;
}

// ---------- start ----------

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'servers' });
  // The top bar's server is shown at once, and again when it changes there (not during a rebuild,
  // whose stop button names the server it runs on).
  followServerChoice(serverSelect, { onFollow: (name) => { if (!rebuilding) openServer(name); } });
  byId('disk-form').addEventListener('submit', (event) => {
    event.preventDefault();
    clearFieldErrors(byId('disk-form'));
    if (!serverSelect.value) {
      setFieldError(serverSelect, 'Choose the server whose disk usage to show.');
      return;
    }
    openServer(serverSelect.value);
  });
  byId('rebuild-start').addEventListener('click', rebuild);
  byId('rebuild-stop').addEventListener('click', stopRebuild);
}

start();
