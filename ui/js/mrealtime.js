// Real-time profiler page: records one server about once a second, shows the session's charts
// and what it recorded (queries, slow, locked and locking queries, open tables and databases,
// users, client addresses, thread states, locked tables) over the whole session or a range,
// sorted, with lock details, EXPLAIN of a statement and a CSV download; stops, saves, lists,
// loads and deletes sessions.
//
// The page asks the server for its viewer id once ("GetViewerId") and polls the session every
// 2 s while it is shown. Values go in as text; `query` and `orgquery` arrive HTML-escaped and
// are decoded to text before they are shown.
import { call, download, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, clearReadFailure, markReadFailure, showMessage, showNear, setFieldError, clearFieldErrors, whileBusy } from './dom.js';
import { mountTopBar, serverEvents, selectedServer, fillServerChoice, chooseFromPage } from './topbar.js';
import { hasLogin, flag } from './session.js';
import { confirmDialog } from './admin.js';
import { formDialog } from './dialog.js';
import { drawChart, chartMessage, parseCaptions, unitText, toNumber } from './charts.js';
import { zoneName, zonedTimeText, parseLocalTime, TIME_FORM_TEXT } from './times.js';
import { durationText, processListNote } from './durations.js';

const MGR = 'RealTimeProfilerMgr';
const DATA = 'RealtimeProfilerData';
const NEW_SESSION = 'new_session_rt';
const POLL_MS = 2000;
const CHART_COUNTERS = [1, 2, 3, 5];
const CHART_POINTS = 120;
const NAME_RULE = /^[A-Za-z0-9_-]{1,64}$/;
const QUERY_VIEWS = new Set(['Queries', 'SlowQueries', 'LockedQueries', 'LockingQueries']);
const LABELS = {
  query: 'Statement', Total: 'Total time', Avg: 'Average', Max: 'Longest', firstseen: 'First seen',
  lastseen: 'Last seen', user_host: 'User@Host', db: 'Database', count: 'Count', lockedtime: 'Locked time',
  totaltime: 'Total time', locktype: 'Lock type', locktable: 'Table', lockindex: 'Index', lockmode: 'Lock mode', orgquery: 'Example',
};
const TIME_COLUMNS = new Set(['firstseen', 'lastseen']);
const DURATION_COLUMNS = new Set(['totaltime', 'lockedtime']);

// The columns of each view, in their order: key (the member of the server's rows), label and
// kind (sql, time: seconds shown as a duration, count, date: Unix seconds, text). Columns marked
// ps are only in sessions recorded from Performance Schema, those marked pl only in sessions
// recorded from the process list.
const COL = {
  query: { key: 'query', label: 'Statement', kind: 'sql' },
  db: { key: 'db', label: 'Database', kind: 'text' },
  userHost: { key: 'user_host', label: 'User@Host', kind: 'text' },
  count: { key: 'count', label: 'Count', kind: 'count' },
  errors: { key: 'errcount', label: 'Errors', kind: 'count', ps: true },
  total: { key: 'Total', label: 'Total time', kind: 'time' },
  avg: { key: 'Avg', label: 'Average', kind: 'time' },
  max: { key: 'Max', label: 'Longest', kind: 'time' },
  lockTime: { key: 'locktime', label: 'Lock time', kind: 'time', ps: true },
  examined: { key: 'rowsexamined', label: 'Rows examined', kind: 'count', ps: true },
  sent: { key: 'rowssent', label: 'Rows sent', kind: 'count', ps: true },
  first: { key: 'firstseen', label: 'First seen', kind: 'date' },
  last: { key: 'lastseen', label: 'Last seen', kind: 'date' },
};
const STATEMENT_COLUMNS = [COL.query, COL.db, { ...COL.userHost, pl: true }, COL.count, COL.errors, COL.total, COL.avg,
  COL.max, COL.lockTime, COL.examined, COL.sent, COL.first, COL.last];
const LOCK_COLUMNS = (waited) => [COL.query, COL.db, COL.userHost, COL.count, COL.total, COL.avg, COL.max,
  { key: 'lockedtime', label: waited, kind: 'time' }, COL.first, COL.last];
// Users, client addresses and thread states: each execution seen counts its run time in the
// process list's whole seconds, at least one.
const RUN_TIME = { key: 'total_count', label: 'Run time', kind: 'time' };
const VIEW_COLUMNS = {
  Queries: STATEMENT_COLUMNS,
  SlowQueries: STATEMENT_COLUMNS,
  LockedQueries: LOCK_COLUMNS('Waited for locks'),
  LockingQueries: LOCK_COLUMNS('Others waited'),
  OpenTables: [{ key: 'schema_name', label: 'Database', kind: 'text' }, { key: 'table_name', label: 'Table', kind: 'text' },
    { key: 'total_count', label: 'In use (summed over samples)', kind: 'count' }],
  OpenDatabases: [{ key: 'schema_name', label: 'Database', kind: 'text' },
    { key: 'total_count', label: 'Tables in use (summed over samples)', kind: 'count' }],
  Users: [{ key: 'user', label: 'User', kind: 'text' }, RUN_TIME],
  IPs: [{ key: 'host', label: 'Client address', kind: 'text' }, RUN_TIME],
  States: [{ key: 'state', label: 'Thread state', kind: 'text' }, RUN_TIME],
  LockedTables: [{ key: 'lock_table', label: 'Table', kind: 'text' }, { key: 'totalcount', label: 'Locked time', kind: 'time' }],
};
const VIEW_NOTES = {
  OpenTables: 'Each sample adds the handles a table had open then; the samples are about a second apart.',
  OpenDatabases: 'Each sample adds the table handles a database had open then; the samples are about a second apart.',
  Users: 'Each statement seen counts its run time (at least 1 s), as the process list gives it.',
  IPs: 'Each statement seen counts its run time (at least 1 s), as the process list gives it.',
  States: 'Each statement seen counts its run time (at least 1 s), as the process list gives it.',
};
const PROCESS_LIST_ONLY = new Set(['Users', 'IPs', 'States']);
const PS_NO_SUMMARY = 'A recording made from Performance Schema keeps no users, client addresses or thread states; ' +
  'the server form\'s "The real-time profiler reads" chooses the process list for them.';

const form = byId('rt-form');
const serverSelect = byId('rt-server');
const recordButton = byId('rt-record');
const stopButton = byId('rt-stop');
const saveButton = byId('rt-save');
const closeButton = byId('rt-close');
const errorBox = byId('rt-error');
const okBox = byId('rt-ok');
const stateLine = byId('rt-state');
const sessionBadge = byId('rt-session');
const charts = byId('rt-charts');
const viewForm = byId('rt-view-form');
const typeSelect = byId('rt-type');
const fromInput = byId('rt-from');
const toInput = byId('rt-to');
const csvButton = byId('rt-csv');
const viewError = byId('rt-view-error');
const table = byId('rt-table');
const countBadge = byId('rt-count');
const viewNote = byId('rt-view-note');
const detail = byId('rt-detail');
const savedTable = byId('rt-saved');
const savedError = byId('rt-saved-error');
const savedOk = byId('rt-saved-ok');

let viewer = '';
let server = '';
let session = '';       // the session shown ('' none)
let recording = false;  // the shown session records
let fromPs = false;     // the shown session was recorded from Performance Schema
let timesEstimated = false;  // its process-list times are estimates (no TIME_MS on the server)
let sortColumn = 'Total';
let sortOrder = 'DESC';
let pollTimer = null;
// Counts the changes of the shown session (record, close, load); an answer asked for before a
// change is dropped when it comes back after it.
let shownCount = 0;
// Changes of the session run one after the other, in the order they were asked for. A load
// clicked while a close is still on its way would otherwise reach the server first (the close
// then ends the session just loaded), and the close's late answer would blank the page.
let sessionTurn = Promise.resolve();
const chartPlots = new Map();
// The realtime charts' definitions by counter id, and their load while it runs or once done.
const chartInfo = new Map();
let chartInfoLoad = null;

// ---------- helpers ----------

/** Text of a value the server sent HTML-escaped. */
export function decodeHtml(text) {
  const area = document.createElement('textarea');
  area.innerHTML = String(text ?? '');
  return area.value;
}

function isNew() { return session === NEW_SESSION; }

/** Runs work once every session change asked for before it has ended; resolves as work does. */
function inTurn(work) {
  const run = sessionTurn.then(work);
  sessionTurn = run.catch(() => {});
  return run;
}

/** Shows another session (name, or '' for none). */
function showSession(name) {
  session = name;
  shownCount += 1;
  fromPs = false;
}

function base(extra = {}) {
  return { _servername: server, _sessionid: viewer, _sessionname: session, _isnewsession: String(isNew()), ...extra };
}

function failureText(err) {
  const text = err && err.message ? err.message : '';
  return text || NO_PERMISSION;
}

// The range is typed as the pages write a time ("2026-12-13 14:05:00"), in the browser's zone.
function localSeconds(input) {
  const t = parseLocalTime(input.value);
  return Number.isFinite(t) ? String(t) : '';
}

// First and last seen in the browser's zone, named ("2026-12-13 14:05:00 UTC+05:30").
function formatTime(seconds) {
  return zonedTimeText(seconds);
}

function clearAll() {
  clearMessage(errorBox);
  clearMessage(okBox);
  clearFieldErrors(form);
}

function setButtons() {
  const open = Boolean(server);
  recordButton.disabled = !open || recording;
  stopButton.disabled = !recording;
  saveButton.disabled = !isNew();
  closeButton.disabled = !session;
  sessionBadge.textContent = session ? (isNew() ? 'New recording' : session) : '';
}

// ---------- session control ----------

async function record() {
  clearAll();
  if (!server) {
    setFieldError(serverSelect, 'Choose a server first.');
    serverSelect.focus();
    return;
  }
  if (session && !isNew()) await leave(false);
  showSession(NEW_SESSION);
  const answer = await call(MGR, 'RecordData', base({
    _isnewsession: 'true', _iscontinuesession: 'false', _timestamp: String(Math.floor(Date.now() / 1000)),
  }), { errorTarget: errorBox });
  if (typeof answer === 'string' && answer) {
    showNear(errorBox, answer);
    return;
  }
  recording = true;
  setButtons();
  stateLine.textContent = 'Starting…';
  schedulePoll(0);
}

async function stop() {
  clearAll();
  if (!session) return;
  await call(MGR, 'StopRecording', base(), { errorTarget: errorBox });
  recording = false;
  setButtons();
  stateLine.textContent = 'Stopped';
  showNear(okBox, 'Recording stopped. Save it to keep it.');
  await refreshView();
}

function save() {
  clearAll();
  formDialog({
    title: 'Save the recording',
    submitLabel: 'Save',
    opener: saveButton,
    fields: [{ name: 'name', label: 'Name', hint: 'Letters, digits, "_" and "-", at most 64' }],
    validate: ({ name }) => (NAME_RULE.test(name) ? '' : 'Use 1 to 64 letters, digits, "_" or "-".'),
    onSubmit: ({ name }, options) => inTurn(async () => {
      const done = await call(MGR, 'SaveToFile', base({ _filename: name }), options);
      recording = false;
      // The same session under its new name: answers on their way still apply.
      session = name;
      setButtons();
      await loadSaved();
      showNear(okBox, `Saved as ${name}.`);
      return done;
    }),
  });
}

async function leave(remove) {
  if (!session) return;
  clearTimeout(pollTimer);
  // Answers still on their way belong to the session left.
  shownCount += 1;
  try {
    await call(MGR, 'ClearSession', base({ _deletesession: remove ? 'true' : 'false' }));
  } catch { /* the session may already be gone */ }
  showSession('');
  recording = false;
  setButtons();
  stateLine.textContent = '';
  table.tHead.rows[0].replaceChildren();
  viewNote.hidden = true;
  table.tBodies[0].replaceChildren(h('tr', {}, h('td', { class: 'muted', text: 'Record a server or load a saved session to see its statements.' })));
  charts.replaceChildren();
}

async function poll() {
  if (!session) return;
  const shown = shownCount;
  try {
    const status = await call(MGR, 'SetSessionActiveMsg', base());
    // The session changed meanwhile; its change polls the session now shown.
    if (shown !== shownCount) return;
    if (status === '0' || status === 0) {
      stateLine.textContent = 'The session has ended.';
      recording = false;
      setButtons();
      return;
    }
    const state = String(status.SessionStatus);
    if (status.SessionName && status.SessionName !== session && !isNew()) session = status.SessionName;
    const texts = { 0: 'Recording', 1: 'Stopped', 2: 'Saved session', 3: 'The recording could not start. See the log.',
      4: 'performance_schema cannot be used on this server.' };
    fromPs = status.RealTimeType === 'PS';
    timesEstimated = String(status.TimesEstimated) === '1';
    stateLine.textContent = `${texts[state] || ''}${fromPs ? ' (performance_schema)' : ''}`;
    recording = state === '0';
    setButtons();
    if (state === '3' || state === '4') showNear(errorBox, texts[state]);
    if (recording) {
      await Promise.all([drawCharts(), refreshView({ polled: true })]);
    }
  } catch (err) {
    if (shown !== shownCount) return;
    showNear(errorBox, failureText(err));
  }
  if (shown === shownCount) schedulePoll(POLL_MS);
}

function schedulePoll(ms) {
  clearTimeout(pollTimer);
  if (session) pollTimer = setTimeout(poll, ms);
}

// ---------- charts ----------

/**
 * The realtime charts' definitions (title, unit, series names), by counter id. A definition
 * element names its counter by "C" and carries its title ("Caption", else "Name") and its
 * series names ("SeriesCaption"). Loaded once; a failed load is tried again on the next draw.
 */
function loadChartInfo() {
  chartInfoLoad ??= call('Graph', 'GetProfilerChartsInfo', {}).then((info) => {
    for (const item of Array.isArray(info) ? info : []) {
      const id = Number(item?.C);
      if (!CHART_COUNTERS.includes(id)) continue;
      chartInfo.set(id, { title: String(item.Caption || item.Name || `Chart ${id}`), unit: unitText(item.YAxisUnit),
        captions: parseCaptions(item.SeriesCaption) });
    }
  }, () => { chartInfoLoad = null; });
  return chartInfoLoad;
}

/**
 * The chart columns of a counter's points ([{C, U, SV: [values per series], TS}, ...], oldest
 * first): the sample times and, per series, its values (null where a value is not a number).
 */
function pointColumns(points, seriesCount) {
  const values = points.map((p) => (Array.isArray(p.SV) ? p.SV : []));
  const count = Math.max(seriesCount, ...values.map((v) => v.length));
  return {
    times: points.map((p) => Number(p.TS)),
    columns: Array.from({ length: count }, (_, i) => values.map((v) => toNumber(v[i]))),
  };
}

async function drawCharts() {
  if (!session) return;
  const shown = shownCount;
  await loadChartInfo();
  if (shown !== shownCount) return;
  await Promise.all(CHART_COUNTERS.map(async (id) => {
    let box = charts.querySelector(`[data-counter="${id}"]`);
    if (!box) {
      box = h('div', { 'data-counter': String(id) });
      charts.append(box);
    }
    const { title = `Chart ${id}`, unit = '', captions = [] } = chartInfo.get(id) || {};
    try {
      const points = await call('Graph', 'GetProfilerChartData', {
        _server: server, _sessionname: session, _isnewsession: String(isNew()), _counterid: String(id),
        _collectioncount: String(CHART_POINTS), _timestamp: '0',
      });
      if (shown !== shownCount) return;
      if (!Array.isArray(points) || !points.length) {
        chartMessage(box, title, 'No samples yet.');
        return;
      }
      const { times, columns } = pointColumns(points, captions.length);
      const last = times[times.length - 1];
      // A minute at least, so a new recording's first points do not stretch over years.
      const xRange = times.length > 1 && last - times[0] >= 60 ? undefined : [last - 60, last + 1];
      chartPlots.get(id)?.destroy();
      chartPlots.set(id, drawChart(box, { key: String(id), title, unit, captions, times, columns, xRange,
        points: points.length < 3 }));
    } catch (err) {
      if (shown !== shownCount) return;
      chartMessage(box, title, failureText(err), 'form-error');
    }
  }));
}

// ---------- views ----------

function viewParams() {
  const start = localSeconds(fromInput);
  const end = localSeconds(toInput);
  return base({ _type: typeSelect.value, _starttime: start, _endtime: end, _retrieveall: 'true',
    _sortcolumn: sortColumn, _sortorder: sortOrder });
}

function checkRange() {
  clearFieldErrors(viewForm);
  const start = localSeconds(fromInput);
  const end = localSeconds(toInput);
  for (const [input, value] of [[fromInput, start], [toInput, end]]) {
    if (input.value.trim() && !value) {
      setFieldError(input, TIME_FORM_TEXT);
      return false;
    }
  }
  if (Boolean(start) !== Boolean(end)) {
    setFieldError(start ? toInput : fromInput, 'Give both ends of the range, or neither.');
    return false;
  }
  if (start && Number(start) > Number(end)) {
    setFieldError(toInput, 'The end comes before the start.');
    return false;
  }
  return true;
}

// polled: the recording's own refresh, which keeps what an action of the user reported there (an
// explain's reason, a failed download) until the user's next step.
async function refreshView({ polled = false } = {}) {
  if (!session || !checkRange()) return;
  if (polled) clearReadFailure(viewError);
  else clearMessage(viewError);
  const shown = shownCount;
  try {
    const rows = await call(DATA, 'ShowData', viewParams());
    if (shown !== shownCount) return;
    renderRows(Array.isArray(rows) ? rows : [], typeof rows === 'string' ? rows : '');
  } catch (err) {
    showMessage(viewError, err.message);
    markReadFailure(viewError);
  }
}

function countText(value) {
  const n = toNumber(value);
  return n === null ? '(n/a)' : Math.round(n).toLocaleString('en-US');
}

/** The columns the view shows for the session shown (its fixed list, less what its source lacks). */
function viewColumns(view, ps) {
  return (VIEW_COLUMNS[view] || []).filter((c) => !(c.ps && !ps) && !(c.pl && ps));
}

function cellOf(column, row, wholeSeconds, estimate) {
  const raw = row[column.key];
  switch (column.kind) {
    case 'sql':
      // Cut at the column's width with an ellipsis; the whole text on hover, or opened by a click.
      return h('td', { class: 'sql', title: decodeHtml(row.orgquery ?? raw), text: decodeHtml(raw),
        onclick: (e) => e.currentTarget.classList.toggle('open') });
    case 'time': {
      const text = durationText(raw, { whole: wholeSeconds, average: column.key === 'Avg', estimate });
      return h('td', { class: 'num', title: text === String(raw ?? '') ? null : `${raw} s`, text });
    }
    case 'count':
      return h('td', { class: 'num', text: countText(raw) });
    case 'date':
      return h('td', { class: 'date', text: raw === undefined || raw === null || raw === '' ? '(n/a)' : formatTime(raw) });
    default:
      // A long account or database name is cut like the statement; the whole text on hover.
      return h('td', { class: 'text-cell', title: String(raw ?? '') || null, text: String(raw ?? '') });
  }
}

function renderRows(rows, text) {
  const view = typeSelect.value;
  const head = table.tHead.rows[0];
  const body = table.tBodies[0];
  // A Performance Schema session's statement rows carry its figures (rows examined and more).
  if (rows.length && rows[0] && Object.prototype.hasOwnProperty.call(rows[0], 'rowsexamined')) fromPs = true;
  const columns = viewColumns(view, fromPs);
  const queryView = QUERY_VIEWS.has(view);
  countBadge.textContent = rows.length ? String(rows.length) : '';
  // Statements sniffed from the process list: measured (TIME_MS) or estimated, as the note says.
  const statementView = view === 'Queries' || view === 'SlowQueries';
  viewNote.textContent = VIEW_NOTES[view] || (!fromPs && statementView ? processListNote(timesEstimated) : '');
  viewNote.hidden = !viewNote.textContent;
  // The lock views' times are whole seconds (a timed run of the process list keeps its fraction).
  const wholeSeconds = !(fromPs && statementView);
  const estimate = !fromPs && statementView && timesEstimated;
  const heads = columns.map((c) => {
    const th = h('th', { scope: 'col', 'data-key': c.key, class: c.kind === 'time' || c.kind === 'count' ? 'num' : null });
    if (queryView) {
      const mark = sortColumn.toLowerCase() === c.key.toLowerCase() ? (sortOrder === 'ASC' ? ' ▲' : ' ▼') : '';
      th.append(h('button', { type: 'button', class: 'link-button', text: `${c.label}${mark}`, onclick: () => sortBy(c.key) }));
      th.setAttribute('aria-sort', mark ? (sortOrder === 'ASC' ? 'ascending' : 'descending') : 'none');
    } else {
      th.textContent = c.label;
    }
    return th;
  });
  if (queryView) heads.push(h('th', { scope: 'col', text: 'Actions' }));
  head.replaceChildren(...heads);
  if (!rows.length) {
    const empty = PROCESS_LIST_ONLY.has(view) && fromPs && !text ? PS_NO_SUMMARY : text || 'Nothing recorded for this view yet.';
    body.replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: String(heads.length), text: empty })));
    return;
  }
  body.replaceChildren(...rows.map((row) => {
    const tr = h('tr', {}, ...columns.map((c) => cellOf(c, row, wholeSeconds, estimate)));
    if (queryView) tr.append(h('td', {}, rowButtons(row)));
    return tr;
  }));
}

function rowButtons(row) {
  const cell = [];
  const type = typeSelect.value;
  if ((type === 'Queries' || type === 'SlowQueries') && String(row.Explain) === '1') {
    cell.push(h('button', { type: 'button', class: 'btn btn-small', text: 'Explain', onclick: (e) => explain(row, e.currentTarget) }));
  }
  if (type === 'LockedQueries' || type === 'LockingQueries') {
    cell.push(h('button', { type: 'button', class: 'btn btn-small', text: 'Lock details',
      onclick: (e) => lockDetails(row, type === 'LockedQueries', e.currentTarget) }));
  }
  return cell;
}

function sortBy(column) {
  if (sortColumn.toLowerCase() === column.toLowerCase()) sortOrder = sortOrder === 'DESC' ? 'ASC' : 'DESC';
  else { sortColumn = column; sortOrder = 'DESC'; }
  refreshView();
}

function showDetail(title, node) {
  detail.replaceChildren(h('h3', { text: title }), node);
  detail.hidden = false;
  detail.scrollIntoView({ block: 'nearest' });
}

function objectTable(rows) {
  if (!rows.length) return h('p', { class: 'muted', text: 'Nothing to show.' });
  // Every member any row has, in the order first met (rows need not share one shape).
  const columns = [...new Set(rows.flatMap((r) => Object.keys(r)))].filter((c) => !['crc', 'Explain'].includes(c));
  return h('div', { class: 'table-wrap flat' }, h('table', { class: 'data' },
    h('thead', {}, h('tr', {}, ...columns.map((c) => h('th', { scope: 'col', text: LABELS[c] || c })))),
    h('tbody', {}, ...rows.map((r) => h('tr', {}, ...columns.map((c) => h('td', {
      text: c === 'query' || c === 'orgquery' || c === 'Message' ? decodeHtml(r[c])
        : TIME_COLUMNS.has(c) ? formatTime(r[c])
          // The lock details' times are whole seconds.
          : DURATION_COLUMNS.has(c) ? durationText(r[c], { whole: true }) : String(r[c] ?? ''),
    })))))));
}

async function explain(row, button) {
  clearMessage(viewError);
  // An earlier statement's plan goes: a refusal must not stand beside another row's plan.
  detail.replaceChildren();
  detail.hidden = true;
  await whileBusy(button, async () => {
    try {
      const plan = await call(DATA, 'ExplainQuery', base({
        _id: row.id, _db: row.db ?? '', _userhost: row.user_host ?? '', _tab: '0',
      }));
      if (!Array.isArray(plan)) {
        showDetail('Execution plan', h('p', { text: decodeHtml(plan) }));
        return;
      }
      const steps = plan[0]?.ProcessList ?? [];
      const warnings = plan[1]?.Warnings ?? [];
      showDetail('Execution plan', h('div', {}, objectTable(steps),
        warnings.length ? h('h4', { text: 'Notes from the server' }) : null,
        warnings.length ? objectTable(warnings) : null));
    } catch (err) {
      // The reason comes as HTML lines ("<br/>" between them, names escaped; the lines that make
      // an explain account among them): shown as text, line by line; its "Error: 0" is no
      // server's number.
      const lines = failureText(err).replace(/<br\s*\/?>\s*Error: 0, /i, '<br/>').split(/<br\s*\/?>/i)
        .map((line) => decodeHtml(line.replace(/<[^>]*>/g, '')).trim()).filter(Boolean);
      const nodes = [];
      lines.forEach((line, i) => { if (i) nodes.push(h('br')); nodes.push(line); });
      viewError.replaceChildren(...nodes);
      viewError.hidden = false;
      delete viewError.dataset.readFailure;
    }
  }, 'Explaining…');
}

async function lockDetails(row, locked, button) {
  clearMessage(viewError);
  await whileBusy(button, async () => {
    try {
      const rows = await call(DATA, 'GetLockedOrLockingQueryDetails', base({
        _crc: row.crc ?? '', _userhost: row.user_host ?? '', _db: row.db ?? '', _islocked: String(locked),
      }), { errorTarget: viewError });
      showDetail(locked ? 'What held the lock' : 'What waited for this statement',
        objectTable(Array.isArray(rows) ? rows : []));
    } catch { /* shown in viewError */ }
  });
}

async function exportCsv() {
  clearMessage(viewError);
  if (!session) {
    showNear(viewError, 'Record a server or load a saved session first.');
    return;
  }
  if (!QUERY_VIEWS.has(typeSelect.value)) {
    setFieldError(typeSelect, 'Only the query views can be downloaded.');
    return;
  }
  if (!checkRange()) return;
  await whileBusy(csvButton, () => download(DATA, 'ExportAsCSV', viewParams(), { errorTarget: viewError }).catch(() => {}));
}

// ---------- saved sessions ----------

async function loadSaved() {
  clearMessage(savedError);
  const body = savedTable.tBodies[0];
  if (!server) return;
  try {
    const list = await call(MGR, 'GetAllSavedSessions', { _servername: server, _sessionid: viewer }, { errorTarget: savedError });
    const names = (Array.isArray(list) && list[0] && Array.isArray(list[0].Sessions)) ? list[0].Sessions : [];
    const canDelete = flag('HasServerEdit') || flag('IsAdmin');
    body.replaceChildren(...(names.length ? names.map((name) => h('tr', {},
      h('td', { text: name }),
      h('td', {},
        h('button', { type: 'button', class: 'btn btn-small', text: 'Load', onclick: (e) => loadSession(name, e.currentTarget) }),
        h('button', { type: 'button', class: 'btn btn-small btn-danger', text: 'Delete', disabled: !canDelete,
          title: canDelete ? null : 'You do not have the right to edit servers.', onclick: (e) => deleteSession(name, e.currentTarget) }))))
      : [h('tr', {}, h('td', { class: 'muted', colspan: '2', text: 'No saved sessions yet — record one and save it.' }))]));
  } catch { /* shown in savedError */ }
}

async function loadSession(name, button) {
  clearMessage(savedOk);
  await whileBusy(button, () => inTurn(async () => {
    if (session && session !== name) await leave(false);
    showSession(name);
    try {
      await call(MGR, 'LoadDataFromFile', base(), { errorTarget: savedError });
    } catch {
      showSession('');
      setButtons();
      return;
    }
    recording = false;
    setButtons();
    stateLine.textContent = 'Saved session';
    showNear(savedOk, `Loaded ${name}.`);
    schedulePoll(0);
    await Promise.all([refreshView(), drawCharts()]);
  }), 'Loading…');
}

async function deleteSession(name, button) {
  clearMessage(savedOk);
  const yes = await confirmDialog({ title: 'Delete session', text: `Delete the saved session ${name}? Its file is removed.`, opener: button });
  if (!yes) return;
  await whileBusy(button, () => inTurn(async () => {
    try {
      // A saved session is deleted through its registered record: one not shown is loaded first.
      const params = base({ _sessionname: name, _isnewsession: 'false' });
      if (session !== name) await call(MGR, 'LoadDataFromFile', params, { errorTarget: savedError });
      await call(MGR, 'DeleteSession', params, { errorTarget: savedError });
      if (session === name) showSession('');
      showNear(savedOk, `Deleted ${name}.`);
      await loadSaved();
    } catch { /* shown in savedError */ }
  }), 'Deleting…');
}

// ---------- servers ----------

function fillServers(names) {
  fillServerChoice(serverSelect, names);
  if (server && names.includes(server)) serverSelect.value = server;
  else if (!server) {
    const chosen = selectedServer();
    if (chosen && names.includes(chosen)) openServer(chosen);
  }
}

function openServer(name) {
  return inTurn(async () => {
    if (name === server) return;
    await leave(false);
    server = name;
    serverSelect.value = name;
    clearAll();
    setButtons();
    await loadSaved();
  });
}

// ---------- start ----------

async function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'realtime' });
  // The range is entered in the browser's zone, as every time on the page is shown.
  for (const [input, text] of [[fromInput, 'From'], [toInput, 'To']]) {
    const label = document.querySelector(`label[for="${input.id}"]`);
    if (label) label.textContent = `${text} (${zoneName()})`;
  }
  try {
    viewer = String(await call(MGR, 'GetViewerId', {}, { errorTarget: errorBox }));
  } catch {
    recordButton.disabled = true;
    return;
  }
  setButtons();
  loadChartInfo();
  serverEvents.addEventListener('status', (event) => fillServers((event.detail || []).map((s) => String(s.Name))));
  serverEvents.addEventListener('select', (event) => { if (event.detail) openServer(event.detail); });
  serverSelect.addEventListener('change', () => { chooseFromPage(serverSelect.value); openServer(serverSelect.value); });
  form.addEventListener('submit', (event) => { event.preventDefault(); whileBusy(recordButton, () => inTurn(record), 'Starting…'); });
  stopButton.addEventListener('click', () => whileBusy(stopButton, () => inTurn(stop), 'Stopping…'));
  saveButton.addEventListener('click', save);
  // A running recording goes on when its page closes it; a stopped one never saved is thrown away.
  closeButton.addEventListener('click', () => whileBusy(closeButton, () => inTurn(() => leave(!isNew() ? false : !recording))));
  viewForm.addEventListener('submit', (event) => { event.preventDefault(); refreshView(); });
  typeSelect.addEventListener('change', () => {
    sortColumn = QUERY_VIEWS.has(typeSelect.value) ? 'Total' : sortColumn;
    detail.hidden = true;
    refreshView();
  });
  csvButton.addEventListener('click', exportCsv);
}

start();
