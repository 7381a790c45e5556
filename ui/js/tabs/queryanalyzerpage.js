// Query analyzer page: analyses a server's slow or general query log, or the statements Qorval
// sniffed, into the session's work table on the server; follows the progress, stops on request,
// then shows the statements a page at a time, sorted by the server, with their details, the
// execution plan on the server, a CSV export and (for sniffed statements) a sparkline of when
// each ran.
//
// An analysis is one request that answers when it ends; meanwhile the page asks "ShowStatus"
// every second for the progress of the same task key. Every text from the server is set as
// text; statement texts arrive HTML-escaped and are decoded without being parsed as markup.
import { call, download, NO_PERMISSION } from '../api.js';
import { byId, h, clearMessage, showNear, setFieldError, clearFieldErrors, sortHeads, markSorted } from '../dom.js';
import { mountTopBar, serverEvents, selectedServer, fillServerChoice } from '../topbar.js';
import { hasLogin, flag } from '../session.js';
import uPlot from '../lib/uplot.js';
import { newTaskKey, showTaskProgress, pollTaskStatus } from '../task.js';
import { zoneName, parseLocalTime, TIME_FORM_TEXT, zonedRangeFields } from '../times.js';
import { durationText, processListNote } from '../durations.js';

const POLL_MS = 1000;
const PAGE_ROWS = 25;
const RUN_TIMEOUT_MS = 60 * 60 * 1000;

// Columns: the heading, the row members that carry the value, the server's sort name.
const ALL_COLUMNS = [
  { label: 'Statement', keys: ['Query', 'query'], sort: 'Query', sql: true },
  { label: 'Count', keys: ['Count', 'count'], sort: 'Count', num: true },
  { label: 'Total', keys: ['Total'], sort: 'Total', num: true, seconds: true },
  { label: 'Avg', keys: ['Avg'], sort: 'Avg', num: true, seconds: true },
  { label: 'Max', keys: ['Max'], sort: 'Max', num: true, seconds: true },
  // The slow log's row figures are per execution, its lock time the sum of them all.
  { label: 'Rows examined (avg)', keys: ['rowsexamined'], sort: 'rowsexamined', num: true, rows: true, slowLog: true,
    hint: 'Rows examined per execution, on average' },
  { label: 'Rows sent (avg)', keys: ['rowssent'], sort: 'rowssent', num: true, rows: true, slowLog: true,
    hint: 'Rows sent per execution, on average' },
  { label: 'Lock time (total)', keys: ['locktime'], sort: 'locktime', num: true, seconds: true, slowLog: true,
    hint: 'Time spent waiting for locks, all executions together' },
  { label: 'First seen', keys: ['firstseen'], sort: 'firstseen', time: true },
  { label: 'Last seen', keys: ['lastseen'], sort: 'lastseen', time: true },
  // A row merged over several accounts names how many ("3 users"); "Separate rows per user and
  // host" lists them one by one.
  { label: 'User@Host', keys: ['User_Host', 'user_host'], sort: 'User_Host', userHost: true },
  { label: 'Database', keys: ['Db', 'db'], sort: 'Db' },
];
const GENERAL_COLUMNS = ['Statement', 'Count', 'User@Host'];

const form = byId('qa-form');
const serverSelect = byId('qa-server');
const sourceSelect = byId('qa-source');
const frameSelect = byId('qa-frame');
const fromInput = byId('qa-from');
const toInput = byId('qa-to');
const limitInput = byId('qa-limit');
const usersInput = byId('qa-users');
const hostsInput = byId('qa-hosts');
const groupInput = byId('qa-group');
const literalInput = byId('qa-literal');
const hideInput = byId('qa-hide-own');
const runButton = byId('qa-run');
const stopButton = byId('qa-stop');
const exportButton = byId('qa-export');
const errorBox = byId('qa-error');
const okBox = byId('qa-ok');
const progressBox = byId('qa-progress');
const progressBar = byId('qa-progress-bar');
const progressText = byId('qa-progress-text');
const table = byId('qa-table');
const pager = byId('qa-pager');
const details = byId('qa-details');

let task = null;      // the task key of the analysis that runs
let stopping = null;  // the task key the user asked to stop
let run = null;       // { server, task, mode, snifferType, fields, records, estimated } of the rows shown
let page = 1;
let sortKey = 'Total';
let sortDir = -1;
let stopPolling = () => {};
let plots = [];
let chosen = null;    // the row whose details are open

// Statement and database texts come HTML-escaped: their characters, never markup.
function decoded(value) {
  const text = String(value ?? '');
  if (!text.includes('&')) return text;
  return new DOMParser().parseFromString(`<!doctype html><body>${text}`, 'text/html').body.textContent;
}

function formatTime(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return '';
  const d = new Date(n * 1000);
  const p = (v) => String(v).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// Whether the rows shown come from process-list sniffing (whole seconds where a run was not
// timed, estimates where the server has no TIME_MS).
function wholeSeconds() {
  return !!run && (run.mode === 'Sniffer' || run.mode === 'WayBack') && run.snifferType === 1;
}

// Seconds as the tables show durations (durations.js): a process-list figure without a fraction
// is whole seconds, an estimated one is marked, and an average keeps the digits its total over
// its count needs.
function formatSeconds(value, average = false) {
  if (value === '' || value === null || value === undefined) return '(n/a)';
  if (!Number.isFinite(Number(value))) return String(value ?? '');
  return durationText(value, { whole: wholeSeconds(), average, estimate: wholeSeconds() && !!run.estimated });
}

function columnsFor(mode) {
  const sniffed = mode === 'Sniffer' || mode === 'WayBack';
  let columns = ALL_COLUMNS;
  if (mode === 'ParseGQLog') columns = ALL_COLUMNS.filter((c) => GENERAL_COLUMNS.includes(c.label));
  if (mode !== 'ParseSQLog') columns = columns.filter((c) => !c.slowLog);
  if (!groupInput.checked && mode !== 'ParseSQLog' && mode !== 'ParseGQLog') columns = columns.filter((c) => !c.userHost);
  if (sniffed) columns = [...columns, { label: 'When it ran', keys: ['SPARKLINEVAL'], spark: true }];
  return columns;
}

// Results open sorted by the time the statements took in all; the general log has no times.
function defaultSort(mode) {
  return mode === 'ParseGQLog' ? 'Count' : 'Total';
}

function valueOf(row, column) {
  for (const key of column.keys) if (row[key] !== undefined) return row[key];
  return '';
}

// ---------- messages ----------

// 351360 -> "351,360".
function grouped(n) {
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// What the filters left out of the statements read, as the end of the found line.
function leftOut(counts) {
  if (!counts) return '';
  const n = (v) => Number(v) || 0;
  const parts = [];
  if (n(counts.ownAccount)) parts.push(`${grouped(n(counts.ownAccount))} of Qorval's own ("Hide Qorval's own statements")`);
  if (n(counts.userHostLists)) parts.push(`${grouped(n(counts.userHostLists))} by the user and host lists`);
  if (n(counts.outsideFrame)) parts.push(`${grouped(n(counts.outsideFrame))} outside the time frame`);
  if (!parts.length) return '';
  return ` Of ${grouped(n(counts.read))} statements read, left out: ${parts.join(', ')}.`;
}

function clearAll() {
  clearMessage(errorBox);
  clearMessage(okBox);
  clearFieldErrors(form);
}

/**
 * A failure. The server's texts come as lines (the reason a log could not be read and the way
 * to fix it each on its own); its hints end in a settings link, which the page rebuilds as its own.
 */
function showFailure(text) {
  const message = text || NO_PERMISSION;
  const at = message.indexOf(' Click <a');
  const lines = (at < 0 ? message : message.slice(0, at)).split(/<br\s*\/?>/i)
    .map((line) => decoded(line.replace(/<[^>]*>/g, '')).trim())
    .filter((line) => line && line !== '.');
  const nodes = [];
  lines.forEach((line, i) => { if (i) nodes.push(h('br')); nodes.push(line); });
  if (at >= 0) nodes.push(h('br'), h('a', { href: 'mservers.html', text: 'Review the server settings' }), '.');
  errorBox.replaceChildren(...nodes);
  errorBox.hidden = false;
  errorBox.scrollIntoView({ block: 'nearest' });
}

// ---------- servers and form ----------

function fillServers(names) {
  const current = serverSelect.value || selectedServer();
  fillServerChoice(serverSelect, names);
  if (names.includes(current)) serverSelect.value = current;
}

function updateForm() {
  const mode = sourceSelect.value;
  const custom = frameSelect.value === 'custom';
  byId('qa-from-field').hidden = !custom;
  byId('qa-to-field').hidden = !custom;
  zonedRangeFields(fromInput, toInput, { fill: custom });
  // The general log names no user and host per statement.
  const general = mode === 'ParseGQLog';
  byId('qa-userhost-field').hidden = general;
  byId('qa-hosts-field').hidden = general;
  byId('qa-group-field').hidden = general;
  byId('qa-limit-field').hidden = mode === 'Sniffer' || mode === 'WayBack';
}

/** The request's filter fields, or null after marking the field that is wrong. */
function filterFields() {
  const fields = {
    _isfilter: usersInput.value.trim() || hostsInput.value.trim() ? 'yes' : 'no',
    _isliteralfilter: literalInput.checked ? 'false' : 'true',
    _filter_user: usersInput.value.trim(),
    _filter_host: hostsInput.value.trim(),
    _isincludeorexcludebyuser: 'true',
    _isincludeorexcludebyhost: 'true',
    _includeuserhostinfo: groupInput.checked ? 'true' : 'false',
    _hidemonitoring: hideInput.checked ? 'true' : 'false',
    _rowlimit: 'all',
  };
  const mb = Number(limitInput.value);
  if (!byId('qa-limit-field').hidden && (!Number.isInteger(mb) || mb < 1)) {
    setFieldError(limitInput, 'Enter a whole number of megabytes, 1 or more.');
    return null;
  }
  fields._readlimit = String(Math.max(1, mb || 1) * 1048576);
  const frame = frameSelect.value;
  if (frame === 'all') return { ...fields, _isnotimelimit: 'true', _starttime: 'all', _endtime: 'all' };
  const now = Math.floor(Date.now() / 1000);
  if (frame !== 'custom') {
    return { ...fields, _isnotimelimit: 'false', _starttime: String(now - Number(frame)), _endtime: String(now) };
  }
  // Typed as the pages write a time, in the browser's zone.
  const from = parseLocalTime(fromInput.value);
  const to = parseLocalTime(toInput.value);
  if (!Number.isFinite(from)) { setFieldError(fromInput, fromInput.value.trim() ? TIME_FORM_TEXT : 'Enter the start of the time frame.'); return null; }
  if (!Number.isFinite(to)) { setFieldError(toInput, toInput.value.trim() ? TIME_FORM_TEXT : 'Enter the end of the time frame.'); return null; }
  if (to <= from) { setFieldError(toInput, 'The end must be after the start.'); return null; }
  return { ...fields, _isnotimelimit: 'false', _starttime: String(from), _endtime: String(to) };
}

// ---------- table ----------

function destroyPlots() {
  for (const p of plots) p.destroy();
  plots = [];
}

function sparkline(text) {
  const box = h('div', { class: 'sparkline' });
  const points = String(text || '').split(',').map((p) => p.split(':').map(Number)).filter((p) => p.length === 3 && p.every(Number.isFinite));
  if (!points.length) return box;
  const data = [points.map((p) => p[0]), points.map((p) => p[1])];
  if (data[0].length === 1) { data[0].push(data[0][0] + 1); data[1].push(data[1][0]); }
  plots.push(new uPlot({
    width: 140, height: 36, legend: { show: false }, cursor: { show: false },
    scales: { x: { time: false } }, axes: [{ show: false }, { show: false }],
    series: [{}, { stroke: '#2f6fb0', width: 1, points: { show: false } }],
  }, data, box));
  return box;
}

function cell(column, row) {
  const value = valueOf(row, column);
  if (column.spark) return h('td', {}, sparkline(value));
  if (column.time) return h('td', { class: 'num', text: formatTime(value), title: String(value) });
  if (column.seconds) return h('td', { class: 'num', text: formatSeconds(value, column.sort === 'Avg'), title: `${value} s` });
  if (column.rows) return h('td', { class: 'num', text: value === '' ? '(n/a)' : String(Math.round(Number(value))) });
  if (column.userHost && /^\d+ users$/.test(String(value))) {
    return h('td', { text: String(value), title: 'Statements of several accounts: tick "Separate rows per user and host" to see each' });
  }
  if (column.sql) {
    const text = decoded(value);
    const td = h('td', { class: 'sql', title: text, text });
    return td;
  }
  return h('td', { class: column.num ? 'num' : null, text: decoded(value) });
}

function render(rows) {
  destroyPlots();
  const note = byId('qa-note');
  note.textContent = processListNote(!!(run && run.estimated));
  note.hidden = !(wholeSeconds() && rows.length);
  const columns = run ? columnsFor(run.mode) : ALL_COLUMNS;
  // Times are the browser's; their headings name its zone.
  table.tHead.rows[0].replaceChildren(...sortHeads(columns.filter((c) => !c.spark).map((c) => ({ key: c.sort,
    label: c.time ? `${c.label} (${zoneName()})` : c.label })), (key) => {
    if (sortKey === key) sortDir = -sortDir;
    else { sortKey = key; sortDir = -1; }
    page = 1;
    readPage('SortingColumn');
  }));
  for (const th of table.tHead.rows[0].cells) {
    const column = columns.find((c) => c.sort === th.dataset.key);
    if (column && column.hint) th.title = column.hint;
  }
  if (columns.some((c) => c.spark)) table.tHead.rows[0].append(h('th', { text: 'When it ran' }));
  markSorted(table.tHead.rows[0], sortKey, sortDir);
  const body = table.tBodies[0];
  if (!rows.length) {
    body.replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: String(columns.length), text: 'No statements to show.' })));
    return;
  }
  body.replaceChildren(...rows.map((row) => {
    const tr = h('tr', { class: 'clickable', tabindex: '0', title: 'Show the details of this statement' }, ...columns.map((c) => cell(c, row)));
    const open = () => showDetails(row);
    tr.addEventListener('click', open);
    tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
    return tr;
  }));
}

function runFields() {
  return { _servername: run.server, _sessionid: run.task, _parsemode: run.mode, _sniffertype: String(run.snifferType),
    _snifftype: String(run.snifferType), ...run.fields };
}

// Counts the page reads: only the latest one's reply is shown (a sort's reply that arrives after
// the next page was asked for would show the first page's rows under "Page 2").
let pageReads = 0;

async function readPage(action = 'Paging') {
  if (!run || task) return;
  const read = ++pageReads;
  clearAll();
  try {
    const reply = await call('ShowProblemSQL', action, {
      ...runFields(), _sortcolumn: sortKey, _sortorder: sortDir > 0 ? 'ASC' : 'DESC', page: String(page), rows: String(PAGE_ROWS),
    });
    if (read !== pageReads) return;
    if (!reply || !Array.isArray(reply.data)) { showFailure(`The server "${run.server}" is not available to you.`); return; }
    run.records = Number(reply.records) || 0;
    const pages = Number(reply.total) || 1;
    render(reply.data);
    pager.hidden = pages <= 1;
    byId('qa-page-text').textContent = `Page ${page} of ${pages} (${run.records} statements)`;
    byId('qa-prev').disabled = page <= 1;
    byId('qa-next').disabled = page >= pages;
  } catch (e) {
    if (read === pageReads) showFailure(e && e.message);
  }
}

// ---------- details and plan ----------

// The details' labels: the names the server answers, as a person reads them.
const DETAIL_LABELS = {
  Count: 'Count', Total_Time: 'Total time', Average_Time: 'Average time', Query: 'Statement',
  ExampleQuery: 'Example statement', Average_Rows_Sent: 'Rows sent (average)',
  Average_Rows_Examined: 'Rows examined (average)', Query_Occurence_Percent: 'Share of all statements',
  First_Seen: 'First seen', Last_Seen: 'Last seen', Max: 'Max time', Lock_time: 'Lock time (total)',
  User_Host: 'User@Host', Command: 'Command', Total: 'Total time', Avg: 'Average time', Min: 'Min time',
  firstseen: 'First seen', lastseen: 'Last seen', user_host: 'User@Host', query: 'Statement',
  orgquery: 'Example statement', db: 'Database', Db: 'Database', count: 'Count', rowssent: 'Rows sent (average)',
  rowsexamined: 'Rows examined (average)', locktime: 'Lock time', 'Query Occurrence': 'Share of all statements',
};
const DETAIL_SECONDS = /^(Total_Time|Average_Time|Max|Min|Lock_time|Total|Avg|locktime)$/;
const DETAIL_AVERAGES = /^(Average_Time|Avg)$/;
const DETAIL_DATES = /^(First_Seen|Last_Seen|firstseen|lastseen)$/;
const DETAIL_PERCENT = /^(Query_Occurence_Percent|Query Occurrence|GTT)$/;

function detailLabel(name) {
  return DETAIL_LABELS[name] || name.replace(/_/g, ' ');
}

function detailText(name, value) {
  if (DETAIL_SECONDS.test(name)) return formatSeconds(value, DETAIL_AVERAGES.test(name));
  if (DETAIL_DATES.test(name)) return value ? `${formatTime(value)} (${zoneName()})` : '(n/a)';
  const n = Number(value);
  if (DETAIL_PERCENT.test(name) && value !== '' && Number.isFinite(n)) return `${n.toFixed(1)} %`;
  if (!/query/i.test(name) && value !== '' && Number.isFinite(n) && !Number.isInteger(n)) return String(Math.round(n * 100) / 100);
  return decoded(value);
}

async function showDetails(row) {
  chosen = row;
  const crc = String(row.CRC ?? '');
  const list = byId('qa-details-list');
  list.replaceChildren();
  byId('qa-plan').hidden = true;
  byId('qa-warnings').replaceChildren();
  details.hidden = false;
  try {
    const reply = await call('ShowProblemSQL', 'QueryDetails', { ...runFields(), _queryid: crc });
    const record = Array.isArray(reply) ? reply[0] : null;
    for (const [name, value] of Object.entries(record || row)) {
      if (name === 'CRC' || name === 'SPARKLINEVAL' || name === 'Snapshot_Query_Id') continue;
      const sql = /query/i.test(name) && !/occur/i.test(name);
      list.append(h('dt', { text: detailLabel(name) }), h('dd', { class: sql ? 'sql' : null, text: detailText(name, value) }));
    }
  } catch (e) {
    showFailure(e && e.message);
  }
  details.scrollIntoView({ block: 'nearest' });
}

async function explain() {
  if (!chosen || !run) return;
  clearAll();
  const plan = byId('qa-plan');
  const button = byId('qa-explain');
  button.disabled = true;
  try {
    const reply = await call('ShowProblemSQL', 'ExplainQuery', {
      ...runFields(), _crc: String(chosen.CRC ?? ''), _db: decoded(valueOf(chosen, { keys: ['Db', 'db'] })),
      // Rows per user and host share the identity: the chosen row's account (as the row has it)
      // names the row.
      _userhost: String(valueOf(chosen, { keys: ['User_Host', 'user_host'] }) ?? ''),
    });
    const steps = (Array.isArray(reply) && reply[0] && reply[0].ProcessList) || [];
    const names = steps.length ? Object.keys(steps[0]) : [];
    plan.tHead.rows[0].replaceChildren(...names.map((n) => h('th', { text: n })));
    plan.tBodies[0].replaceChildren(...steps.map((s) => h('tr', {}, ...names.map((n) => h('td', { text: decoded(s[n]) })))));
    plan.hidden = false;
    const warnings = (Array.isArray(reply) && reply[1] && reply[1].Warnings) || [];
    byId('qa-warnings').replaceChildren(...warnings.map((w) => h('li', { text: decoded(w.Message) })));
  } catch (e) {
    // A refusal (nothing sent to the server) says why the statement is not explained.
    showFailure(String((e && e.message) || '').replace(/<br\s*\/?>\s*Error: 0, /i, '<br/>'));
  } finally {
    button.disabled = false;
  }
}

// ---------- progress ----------

const STEPS = {
  'INITIALIZING...': 'Starting…',
  'SEARCHING FOR TIMEFRAME...': 'Finding the time frame…',
  'READING FILE...': 'Reading the log',
  'DOWNLOADING AND READING FILE...': 'Downloading and reading the log',
  'READING FROM DATABASE...': 'Reading the sniffed statements…',
  'READING ROWS...': 'Reading rows',
  'FINISHED READING': 'Finished reading',
  'PREPARING OUTPUT...': 'Preparing the results…',
};

function showProgress(status) {
  showTaskProgress({ box: progressBox, bar: progressBar, text: progressText }, status, STEPS,
    (text, done, total) => `${text}: ${Math.floor((100 * done) / total)}%`,
    (text, done) => (done > 0 ? `${text}: ${done}` : text));
}

// ---------- actions ----------

function setRunning(running) {
  runButton.disabled = running;
  runButton.setAttribute('aria-busy', running ? 'true' : 'false');
  runButton.replaceChildren(...(running ? [h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Analysing…'] : ['Analyse']));
  stopButton.disabled = !running;
  stopButton.title = running ? 'Stop the analysis' : 'Nothing is being analysed';
  for (const input of [serverSelect, sourceSelect, frameSelect]) input.disabled = running;
  const ready = !running && run && run.records > 0;
  exportButton.disabled = !ready;
  exportButton.title = ready ? 'Download the statements as a CSV file' : 'Run an analysis first';
}

async function analyse(event) {
  event.preventDefault();
  if (task) return;
  clearAll();
  const server = serverSelect.value;
  if (!server) { setFieldError(serverSelect, 'Choose the server to analyse.'); return; }
  const fields = filterFields();
  if (!fields) return;
  const mode = sourceSelect.value;
  const key = newTaskKey('qa');
  let snifferType = 1;
  if (mode === 'Sniffer' || mode === 'WayBack') {
    try {
      snifferType = Number(await call('ShowProblemSQL', 'IsProcesslistSniffer', { _servername: server, _sessionid: key })) || 0;
    } catch { /* the analysis reports it */ }
  }
  task = key;
  run = null;
  details.hidden = true;
  pager.hidden = true;
  render([]);
  setRunning(true);
  showProgress(null);
  stopPolling = pollTaskStatus(call, 'ShowProblemSQL', { _servername: server, _sessionid: key }, POLL_MS,
    () => task === key, showProgress);
  let reply = null;
  let failure = null;
  try {
    reply = await call('ShowProblemSQL', mode, { _servername: server, _sessionid: key, _parsemode: mode,
      _sortcolumn: defaultSort(mode), _sortorder: 'DESC', ...fields }, { timeoutMs: RUN_TIMEOUT_MS });
  } catch (e) {
    failure = e;
  }
  stopPolling();
  const stopped = stopping === key;
  task = null;
  stopping = null;
  progressBox.hidden = true;
  if (failure || !reply || !Array.isArray(reply.data)) {
    setRunning(false);
    if (failure) showFailure(stopped ? 'The analysis was stopped.' : failure.message);
    else showFailure(`The server "${server}" is not available to you.`);
    return;
  }
  run = { server, task: key, mode, snifferType, fields, records: reply.data.length,
    estimated: !!reply.userdata && String(reply.userdata.TimesEstimated) === '1' };
  page = 1;
  sortKey = defaultSort(mode);
  sortDir = -1;
  await readPage('Paging');
  setRunning(false);
  const since = reply.userdata && Number(reply.userdata.DataAvailableTime) > 0
    ? ` Sniffed data is available from ${formatTime(reply.userdata.DataAvailableTime)}.` : '';
  const lines = [`${run.records} statement${run.records === 1 ? '' : 's'} found on ${server}${stopped ? ' before the stop' : ''}.${since}${leftOut(reply.Filtered)}`];
  const prepared = Number(reply.userdata && reply.userdata.PreparedExecutions);
  if (prepared > 0) {
    lines.push(`The server has run ${grouped(prepared)} prepared-statement executions since it started (Com_stmt_execute). `
      + 'MariaDB\'s Performance Schema keeps no statement digest for them, so none of them is listed here; '
      + 'the slow log or the process list shows them.');
  }
  showNear(okBox, lines[0]);
  for (const line of lines.slice(1)) okBox.append(h('br'), line);
}

async function stop() {
  if (!task) return;
  const key = task;
  stopping = key;
  stopButton.disabled = true;
  stopButton.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Stopping…');
  try {
    await call('ShowProblemSQL', 'StopAnalyzing', { _servername: serverSelect.value, _sessionid: key }, { errorTarget: errorBox });
  } catch {
    if (task === key) { stopping = null; stopButton.disabled = false; }
  } finally {
    stopButton.replaceChildren('Stop');
  }
}

async function exportCsv() {
  if (!run) return;
  clearAll();
  const original = [...exportButton.childNodes];
  exportButton.disabled = true;
  exportButton.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Preparing…');
  try {
    const name = await download('ShowProblemSQL', 'ExportAsCSV', {
      ...runFields(), _sortcolumn: sortKey, _sortorder: sortDir > 0 ? 'ASC' : 'DESC',
    });
    showNear(okBox, `Saved ${name}.`);
  } catch (e) {
    showFailure(e && e.message);
  } finally {
    exportButton.replaceChildren(...original);
    setRunning(false);
  }
}

// ---------- start ----------

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'queryanalyzer' });
  byId('qa-literal-field').hidden = !flag('HasShowLiterals');
  updateForm();
  render([]);
  serverEvents.addEventListener('status', (event) => fillServers((event.detail || []).map((s) => String(s.Name))));
  serverEvents.addEventListener('select', (event) => { if (!task && event.detail) serverSelect.value = event.detail; });
  sourceSelect.addEventListener('change', updateForm);
  frameSelect.addEventListener('change', updateForm);
  form.addEventListener('submit', analyse);
  stopButton.addEventListener('click', stop);
  exportButton.addEventListener('click', exportCsv);
  byId('qa-prev').addEventListener('click', () => { page -= 1; readPage(); });
  byId('qa-next').addEventListener('click', () => { page += 1; readPage(); });
  byId('qa-explain').addEventListener('click', explain);
}

start();
