// Audit-log page: reads a server's audit log for a time frame (or all of it) into the session's
// work table on the server, follows the reading's progress, stops it on request, shows the
// records in a sortable table and exports them as CSV in the same order.
//
// A reading is one "ParseAuditLog" call that answers when the reading ends; meanwhile the page
// asks "ShowStatus" for the progress of the same task key. Every text from the server is set as
// text; the server's two settings messages carry a link, which the page rebuilds as its own.
import { call, download, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, showNear, setFieldError, clearFieldErrors, sortHeads, markSorted } from './dom.js';
import { mountTopBar, serverEvents, selectedServer, fillServerChoice } from './topbar.js';
import { hasLogin } from './session.js';
import { newTaskKey, formatBytes, showTaskProgress, pollTaskStatus } from './task.js';

const POLL_MS = 500;
const PAGE_ROWS = 500;
const READ_TIMEOUT_MS = 60 * 60 * 1000;

// Table columns: the row member, the heading, the export's column name, how to compare.
const COLUMNS = [
  { key: 'TS', label: 'Time', export: 'Timestamp', num: true },
  { key: 'shost', label: 'Server host', export: 'Server Host' },
  { key: 'uname', label: 'User', export: 'Username' },
  { key: 'host', label: 'Client host', export: 'User Host' },
  { key: 'conndet', label: 'Connection', export: 'Connection Id', num: true },
  { key: 'operation', label: 'Operation', export: 'Operation' },
  { key: 'schema_name', label: 'Database', export: 'DB' },
  { key: 'object', label: 'Statement or object', export: 'Table / Query' },
  { key: 'retcode', label: 'Return code', export: 'Retcode', num: true },
];

const form = byId('audit-form');
const serverSelect = byId('audit-server');
const frameSelect = byId('audit-frame');
const fromInput = byId('audit-from');
const toInput = byId('audit-to');
const readButton = byId('audit-read');
const stopButton = byId('audit-stop');
const exportButton = byId('audit-export');
const errorBox = byId('audit-error');
const okBox = byId('audit-ok');
const progressBox = byId('audit-progress');
const progressBar = byId('audit-progress-bar');
const progressText = byId('audit-progress-text');
const table = byId('audit-table');

let rows = [];
let sortKey = 'TS';
let sortDir = 1;
let task = null;        // the task key of the reading that runs
let stopping = null;    // the task key the user asked to stop
let lastRun = null;     // { server, task } of the rows shown
let stopPolling = () => {};
let shownCount = PAGE_ROWS;  // rows in the table; more on request

function formatTime(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n)) return String(seconds);
  const d = new Date(n * 1000);
  const p = (v) => String(v).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// ---------- messages ----------

function clearAll() {
  clearMessage(errorBox);
  clearMessage(okBox);
  clearFieldErrors(form);
}

/**
 * Shows a failure. The server's settings messages ("Audit log is disabled for the server!",
 * "Empty Audit log filename!") end in a link to the server's settings: the page shows their first
 * sentence and a link of its own to the servers page.
 */
function showFailure(text) {
  const message = text || NO_PERMISSION;
  const at = message.indexOf(' Click <a');
  if (at < 0) {
    showNear(errorBox, message);
    return;
  }
  errorBox.replaceChildren(message.slice(0, at), ' ',
    h('a', { href: 'mservers.html', text: 'Open the server settings' }),
    message.includes('enable') ? ' to switch the audit log on.' : ' to enter the audit log file.');
  errorBox.hidden = false;
  errorBox.scrollIntoView({ block: 'nearest' });
}

// ---------- servers ----------

function fillServers(names) {
  const current = serverSelect.value || selectedServer();
  fillServerChoice(serverSelect, names);
  if (names.includes(current)) serverSelect.value = current;
}

// ---------- table ----------

function compare(a, b, column) {
  const x = a[column.key] ?? '';
  const y = b[column.key] ?? '';
  if (column.num) {
    const nx = parseFloat(String(x).split(',')[0]);
    const ny = parseFloat(String(y).split(',')[0]);
    const vx = Number.isFinite(nx) ? nx : -Infinity;
    const vy = Number.isFinite(ny) ? ny : -Infinity;
    return vx < vy ? -1 : vx > vy ? 1 : 0;
  }
  return String(x).localeCompare(String(y));
}

function buildHead() {
  table.tHead.rows[0].replaceChildren(...sortHeads(COLUMNS, (key) => {
    if (sortKey === key) sortDir = -sortDir;
    else { sortKey = key; sortDir = 1; }
    render();
  }));
}

function cell(column, row) {
  const value = String(row[column.key] ?? '');
  if (column.key === 'TS') return h('td', { class: 'num', text: formatTime(value), title: value });
  if (column.key === 'object') {
    // Long statements are cut; the whole text is on hover and opens with a click.
    const td = h('td', { class: 'sql', title: value, text: value });
    td.addEventListener('click', () => td.classList.toggle('open'));
    return td;
  }
  return h('td', { class: column.num ? 'num' : null, text: value });
}

function render() {
  markSorted(table.tHead.rows[0], sortKey, sortDir);
  const column = COLUMNS.find((c) => c.key === sortKey) || COLUMNS[0];
  const shown = rows.map((r, i) => ({ r, i }))
    .sort((a, b) => compare(a.r, b.r, column) * sortDir || a.i - b.i)
    .map(({ r }) => r);
  const body = table.tBodies[0];
  if (!shown.length) {
    body.replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: String(COLUMNS.length),
      text: 'No records to show. Choose a server and a time frame, then read its audit log.' })));
    return;
  }
  const visible = shown.slice(0, shownCount).map((r) => h('tr', {}, ...COLUMNS.map((c) => cell(c, r))));
  if (shown.length > shownCount) {
    const more = h('button', { type: 'button', class: 'btn btn-small', text: `Show ${Math.min(PAGE_ROWS, shown.length - shownCount)} more` });
    more.addEventListener('click', () => {
      shownCount += PAGE_ROWS;
      render();
    });
    visible.push(h('tr', { class: 'more-rows' }, h('td', { colspan: String(COLUMNS.length) },
      h('span', { class: 'muted', text: `${shownCount} of ${shown.length} records shown. ` }), more)));
  }
  body.replaceChildren(...visible);
}

// ---------- progress ----------

// The server's progress words in the page's.
const STEPS = {
  'INITIALIZING...': 'Starting…',
  'SEARCHING FOR TIMEFRAME...': 'Finding the time frame…',
  'READING FILE...': 'Reading',
  'DOWNLOADING AND READING FILE...': 'Downloading and reading',
  'FINISHED READING': 'Finished reading',
};

function showProgress(status) {
  showTaskProgress({ box: progressBox, bar: progressBar, text: progressText }, status, STEPS,
    (text, done, total) => `${text} ${formatBytes(done)} of ${formatBytes(total)}`, (text) => text);
}

// ---------- actions ----------

/** The frame's request fields, or null after marking the field that is wrong. */
function frameFields() {
  const frame = frameSelect.value;
  if (frame === 'all') return { _isAll: '1', _from: '0', _to: '0' };
  const now = Math.floor(Date.now() / 1000);
  if (frame !== 'custom') return { _isAll: '0', _from: String(now - Number(frame)), _to: String(now) };
  const from = fromInput.value ? Math.floor(new Date(fromInput.value).getTime() / 1000) : NaN;
  const to = toInput.value ? Math.floor(new Date(toInput.value).getTime() / 1000) : NaN;
  if (!Number.isFinite(from)) {
    setFieldError(fromInput, 'Enter the start of the time frame.');
    return null;
  }
  if (!Number.isFinite(to)) {
    setFieldError(toInput, 'Enter the end of the time frame.');
    return null;
  }
  if (to < from) {
    setFieldError(toInput, 'The end must not be before the start.');
    return null;
  }
  return { _isAll: '0', _from: String(from), _to: String(to) };
}

function setRunning(running) {
  readButton.disabled = running;
  readButton.setAttribute('aria-busy', running ? 'true' : 'false');
  readButton.replaceChildren(...(running
    ? [h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Reading…']
    : ['Read audit log']));
  stopButton.disabled = !running;
  stopButton.title = running ? 'Stop the reading' : 'Nothing is being read';
  serverSelect.disabled = running;
  frameSelect.disabled = running;
  updateExport();
}

function updateExport() {
  const ready = !task && lastRun && rows.length > 0;
  exportButton.disabled = !ready;
  exportButton.title = ready ? 'Download the records as a CSV file' : 'Read the audit log first';
}

async function read(event) {
  event.preventDefault();
  if (task) return;
  clearAll();
  const server = serverSelect.value;
  if (!server) {
    setFieldError(serverSelect, 'Choose the server whose audit log to read.');
    return;
  }
  const fields = frameFields();
  if (!fields) return;
  const key = newTaskKey('audit_');
  task = key;
  rows = [];
  lastRun = null;
  render();
  setRunning(true);
  showProgress(null);
  stopPolling = pollTaskStatus(call, 'ShowAuditLog', { _servername: server, _sessionid: key }, POLL_MS,
    () => task === key, showProgress);
  let reply = null;
  let failure = null;
  try {
    reply = await call('ShowAuditLog', 'ParseAuditLog', { _servername: server, _sessionid: key, ...fields },
      { timeoutMs: READ_TIMEOUT_MS });
  } catch (e) {
    failure = e;
  }
  stopPolling();
  const stopped = stopping === key;
  task = null;
  stopping = null;
  progressBox.hidden = true;
  if (failure) {
    setRunning(false);
    showFailure(stopped ? 'The reading was stopped.' : failure.message);
    return;
  }
  if (!reply || !Array.isArray(reply.data)) {
    setRunning(false);
    // The server answers nothing for a server the user may not see (or that is gone).
    showFailure(`The server "${server}" is not available to you.`);
    return;
  }
  rows = reply.data;
  shownCount = PAGE_ROWS;
  lastRun = { server, task: key };
  render();
  setRunning(false);
  showNear(okBox, `${rows.length} record${rows.length === 1 ? '' : 's'} read from the audit log of ${server}${rows.length >= 10000 ? ' (the first 10,000; choose a shorter time frame for the rest)' : ''}.`);
}

async function stop() {
  if (!task) return;
  const key = task;
  stopping = key;
  stopButton.disabled = true;
  stopButton.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Stopping…');
  try {
    await call('ShowAuditLog', 'StopAnalyzing', { _servername: serverSelect.value, _sessionid: key }, { errorTarget: errorBox });
  } catch {
    if (task === key) {
      stopping = null;
      stopButton.disabled = false;
    }
  } finally {
    stopButton.replaceChildren('Stop');
  }
}

async function exportCsv() {
  if (!lastRun) return;
  clearAll();
  const column = COLUMNS.find((c) => c.key === sortKey) || COLUMNS[0];
  const original = [...exportButton.childNodes];
  exportButton.disabled = true;
  exportButton.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Preparing…');
  try {
    const name = await download('ShowAuditLog', 'ExportAsCSV', {
      _servername: lastRun.server, _sessionid: lastRun.task,
      _sortcolumn: column.export, _sortorder: sortDir > 0 ? 'ASC' : 'DESC',
    });
    showNear(okBox, `Saved ${name}.`);
  } catch (e) {
    showFailure(e && e.message);
  } finally {
    exportButton.replaceChildren(...original);
    updateExport();
  }
}

// ---------- start ----------

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'auditlog' });
  buildHead();
  render();
  serverEvents.addEventListener('status', (event) => {
    fillServers((event.detail || []).map((s) => String(s.Name)));
  });
  serverEvents.addEventListener('select', (event) => {
    if (!task && event.detail) serverSelect.value = event.detail;
  });
  frameSelect.addEventListener('change', () => {
    const custom = frameSelect.value === 'custom';
    byId('audit-from-field').hidden = !custom;
    byId('audit-to-field').hidden = !custom;
  });
  form.addEventListener('submit', read);
  stopButton.addEventListener('click', stop);
  exportButton.addEventListener('click', exportCsv);
}

start();
