// Audit-log page: reads a server's audit log for a time frame (or all of it) into the session's
// work table on the server, keeping only the records of the users, client hosts and operations
// asked for; follows the reading's progress, stops it on request, shows the records a page at a
// time, sorted by the server, and exports them as CSV in the same order.
//
// A reading is one "ParseAuditLog" call that answers with the reading's facts and its first page
// when the reading ends; meanwhile the page asks "ShowStatus" for the progress of the same task
// key. A reading keeps at most the server's cap of records, from the start of the time frame:
// the page says which part of the frame that is and offers to read on from where it stopped.
// Every text from the server is set as text; the server's two settings messages carry a link,
// which the page rebuilds as its own.
import { call, download, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, showNear, setFieldError, clearFieldErrors, sortHeads, markSorted } from './dom.js';
import { mountTopBar, serverEvents, selectedServer, fillServerChoice, chooseFromPage } from './topbar.js';
import { hasLogin } from './session.js';
import { newTaskKey, formatBytes, showTaskProgress, pollTaskStatus } from './task.js';
import { localTimeText, zoneName, parseLocalTime, TIME_FORM_TEXT, zonedRangeFields } from './times.js';

const POLL_MS = 500;
const PAGE_ROWS = 100;
const READ_TIMEOUT_MS = 60 * 60 * 1000;

// Table columns: the row member, the heading, the server's sort and export name.
const COLUMNS = [
  { key: 'TS', label: 'Time', export: 'Timestamp', num: true },
  { key: 'shost', label: 'Server host', export: 'Server Host' },
  { key: 'uname', label: 'User', export: 'Username' },
  { key: 'host', label: 'Client host', export: 'User Host' },
  // The server sends "<connection>,<query>" in one member: two columns, so that "29,228271"
  // does not read as one number with a thousands separator.
  { key: 'connection', label: 'Connection', export: 'Connection Id', num: true, value: (r) => connectionPart(r, 0) },
  { key: 'query', label: 'Query', export: 'Query Id', num: true, value: (r) => connectionPart(r, 1) },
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
const usersInput = byId('audit-users');
const hostsInput = byId('audit-hosts');
const operationsInput = byId('audit-operations');
const hideOwnInput = byId('audit-hide-own');
const readButton = byId('audit-read');
const stopButton = byId('audit-stop');
const exportButton = byId('audit-export');
const errorBox = byId('audit-error');
const okBox = byId('audit-ok');
const progressBox = byId('audit-progress');
const progressBar = byId('audit-progress-bar');
const progressText = byId('audit-progress-text');
const table = byId('audit-table');
const pager = byId('audit-pager');

let rows = [];
let sortKey = 'TS';
let sortDir = 1;
let task = null;        // the task key of the reading that runs
let stopping = null;    // the task key the user asked to stop
let lastRun = null;     // { server, task, fields, facts } of the records shown
let page = 1;
let pages = 1;
let stopPolling = () => {};

// Times as every page writes them (times.js), the zone named once in the heading or the sentence.
function formatTime(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n)) return String(seconds);
  return localTimeText(n);
}


// ---------- messages ----------

function clearAll() {
  clearMessage(errorBox);
  clearMessage(okBox);
  clearFieldErrors(form);
}

/**
 * Shows a failure. The server's texts come as lines (why a log could not be read, then how to
 * fix it). Its settings messages ("Audit log is disabled for the server!", "Empty Audit log
 * filename!") end in a link to the server's settings: the page shows their first sentence and a
 * link of its own to the servers page.
 */
function showFailure(text) {
  const message = text || NO_PERMISSION;
  const at = message.indexOf(' Click <a');
  const lines = (at < 0 ? message : message.slice(0, at)).split(/<br\s*\/?>/i)
    .map((line) => decodeText(line.replace(/<[^>]*>/g, '')).trim())
    .filter(Boolean);
  const nodes = [];
  lines.forEach((line, i) => { if (i) nodes.push(h('br')); nodes.push(line); });
  if (at >= 0) {
    nodes.push(' ', h('a', { href: 'mservers.html', text: 'Open the server settings' }),
      message.includes('enable') ? ' to switch the audit log on.' : ' to enter the audit log file.');
  }
  errorBox.replaceChildren(...nodes);
  errorBox.hidden = false;
  errorBox.scrollIntoView({ block: 'nearest' });
}

// Texts of the readers come HTML-escaped: their characters, never markup.
function decodeText(value) {
  const text = String(value ?? '');
  if (!text.includes('&')) return text;
  return new DOMParser().parseFromString(`<!doctype html><body>${text}`, 'text/html').body.textContent;
}

// ---------- servers ----------

function fillServers(names) {
  const current = serverSelect.value || selectedServer();
  fillServerChoice(serverSelect, names);
  if (names.includes(current)) serverSelect.value = current;
}

// ---------- table ----------

function buildHead() {
  // The times are the browser's; their heading names its zone.
  const heads = COLUMNS.map((c) => (c.key === 'TS' ? { ...c, label: `${c.label} (${zoneName()})` } : c));
  table.tHead.rows[0].replaceChildren(...sortHeads(heads, (key) => {
    if (sortKey === key) sortDir = -sortDir;
    else { sortKey = key; sortDir = 1; }
    page = 1;
    readPage();
  }));
  markSorted(table.tHead.rows[0], sortKey, sortDir);
}

/** The connection id (part 0) or query id (part 1) of a record's "conndet" member. */
export function connectionPart(row, part) {
  const pieces = String(row.conndet ?? '').split(',');
  return (pieces[part] ?? '').trim();
}

function cell(column, row) {
  const value = column.value ? column.value(row) : String(row[column.key] ?? '');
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
  const body = table.tBodies[0];
  if (!rows.length) {
    body.replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: String(COLUMNS.length),
      text: 'No records to show. Choose a server and a time frame, then read its audit log.' })));
  } else {
    body.replaceChildren(...rows.map((r) => h('tr', {}, ...COLUMNS.map((c) => cell(c, r)))));
  }
  const facts = lastRun && lastRun.facts;
  pager.hidden = !facts || pages <= 1;
  if (facts) {
    byId('audit-page-text').textContent = `Page ${page} of ${pages} (${facts.records} records)`;
    byId('audit-prev').disabled = page <= 1;
    byId('audit-next').disabled = page >= pages;
  }
}

/** Takes a reply of the server: the reading's facts and one page of its records. */
function takePage(reply) {
  const facts = {
    records: Number(reply.records) || 0, read: Number(reply.read) || 0, capped: reply.capped === '1',
    first: Number(reply.first) || 0, last: Number(reply.last) || 0, cap: Number(reply.cap) || 10000,
    own: Number(reply.own) || 0,
  };
  rows = Array.isArray(reply.data) ? reply.data : [];
  page = Number(reply.page) || 1;
  pages = Number(reply.total) || 1;
  return facts;
}

function sortFields() {
  const column = COLUMNS.find((c) => c.key === sortKey) || COLUMNS[0];
  return { _sortcolumn: column.export, _sortorder: sortDir > 0 ? 'ASC' : 'DESC' };
}

async function readPage() {
  if (!lastRun || task) { render(); return; }
  clearMessage(errorBox);
  try {
    const reply = await call('ShowAuditLog', 'Paging', {
      _servername: lastRun.server, _sessionid: lastRun.task, ...sortFields(), page: String(page), rows: String(PAGE_ROWS),
    });
    if (!reply || !Array.isArray(reply.data)) { showFailure(`The server "${lastRun.server}" is not available to you.`); return; }
    lastRun.facts = takePage(reply);
    render();
  } catch (e) {
    showFailure(e && e.message);
  }
}

/**
 * The result line: how many records, which part of the time frame they cover, and when the cap
 * stopped the reading, how to see the rest (a button that reads on from where it stopped).
 */
function showResult(server, fields, facts, stopped) {
  const zone = zoneName();
  const span = facts.records ? `${formatTime(facts.first)} to ${formatTime(facts.last)} (${zone})` : '';
  const where = fields._isAll === '1' ? 'the log' : 'the time frame';
  const filtered = Boolean(fields._filter_user || fields._filter_host || fields._filter_operation);
  const nodes = [];
  if (facts.capped) {
    nodes.push(`The first ${facts.cap.toLocaleString('en-US')} ${filtered ? 'matching ' : ''}records of ${where} are shown, ${span}` +
      ` (${facts.read.toLocaleString('en-US')} records read). The reading stops at ${facts.cap.toLocaleString('en-US')} records: ` +
      'to see the rest, read on from the last time shown, or narrow the time frame or the filter.');
    if (facts.last > facts.first) {
      const more = h('button', { type: 'button', class: 'btn btn-small', text: `Read on from ${formatTime(facts.last)}` });
      more.addEventListener('click', () => readOn(fields, facts.last));
      nodes.push(' ', more);
    }
  } else {
    nodes.push(`${facts.records} record${facts.records === 1 ? '' : 's'} read from the audit log of ${server}` +
      `${stopped ? ' before the stop' : ''}${span ? `, ${span}` : ''}.`);
    if (filtered) nodes.push(` ${facts.read} record${facts.read === 1 ? '' : 's'} of ${where} were read; these match the filter.`);
  }
  if (facts.own) {
    const n = facts.own.toLocaleString('en-US');
    nodes.push(` Left out: ${n} of Qorval's own statement${facts.own === 1 ? '' : 's'} ("Hide Qorval's own statements").`);
  }
  okBox.replaceChildren(...nodes);
  okBox.hidden = false;
  okBox.scrollIntoView({ block: 'nearest' });
}

/** Reads the same server and filter again, from the given time to the end of the last frame. */
function readOn(fields, from) {
  const end = fields._isAll === '1' ? Math.floor(Date.now() / 1000) : Number(fields._to);
  frameSelect.value = 'custom';
  syncFrame();
  fromInput.value = localTimeText(from);
  toInput.value = localTimeText(Math.max(end, from));
  form.requestSubmit();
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
  // Typed as the pages write a time, in the browser's zone.
  const from = parseLocalTime(fromInput.value);
  const to = parseLocalTime(toInput.value);
  if (!Number.isFinite(from)) {
    setFieldError(fromInput, fromInput.value.trim() ? TIME_FORM_TEXT : 'Enter the start of the time frame.');
    return null;
  }
  if (!Number.isFinite(to)) {
    setFieldError(toInput, toInput.value.trim() ? TIME_FORM_TEXT : 'Enter the end of the time frame.');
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
  for (const input of [serverSelect, frameSelect, usersInput, hostsInput, operationsInput]) input.disabled = running;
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
  const frame = frameFields();
  if (!frame) return;
  // The filter is applied while reading: only matching records count towards the cap.
  const fields = { ...frame, _filter_user: usersInput.value.trim(), _filter_host: hostsInput.value.trim(),
    _filter_operation: operationsInput.value.trim(), _hideown: hideOwnInput.checked ? 'true' : 'false' };
  const key = newTaskKey('audit_');
  task = key;
  rows = [];
  lastRun = null;
  page = 1;
  render();
  setRunning(true);
  showProgress(null);
  stopPolling = pollTaskStatus(call, 'ShowAuditLog', { _servername: server, _sessionid: key }, POLL_MS,
    () => task === key, showProgress);
  let reply = null;
  let failure = null;
  try {
    reply = await call('ShowAuditLog', 'ParseAuditLog', { _servername: server, _sessionid: key, ...fields,
      ...sortFields(), page: '1', rows: String(PAGE_ROWS) }, { timeoutMs: READ_TIMEOUT_MS });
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
  const facts = takePage(reply);
  lastRun = { server, task: key, fields, facts };
  render();
  setRunning(false);
  showResult(server, fields, facts, stopped);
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
  const original = [...exportButton.childNodes];
  exportButton.disabled = true;
  exportButton.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Preparing…');
  try {
    const name = await download('ShowAuditLog', 'ExportAsCSV', {
      _servername: lastRun.server, _sessionid: lastRun.task, ...sortFields(),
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

function syncFrame() {
  const custom = frameSelect.value === 'custom';
  byId('audit-from-field').hidden = !custom;
  byId('audit-to-field').hidden = !custom;
  zonedRangeFields(fromInput, toInput, { fill: custom });
}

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
  serverSelect.addEventListener('change', () => chooseFromPage(serverSelect.value));
  frameSelect.addEventListener('change', syncFrame);
  form.addEventListener('submit', read);
  byId('audit-prev').addEventListener('click', () => { page -= 1; readPage(); });
  byId('audit-next').addEventListener('click', () => { page += 1; readPage(); });
  stopButton.addEventListener('click', stop);
  exportButton.addEventListener('click', exportCsv);
}

start();
