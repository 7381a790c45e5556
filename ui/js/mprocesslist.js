// Process-list page: what one server runs now, refreshed by itself at the interval saved for the
// server from the moment the server is opened (a server without one keeps the chooser's
// interval, 5 s at first; "Off" chosen in the chooser stays off), the chooser changing it for the
// visit, with kill (after a confirmation), the whole statement and its EXPLAIN plan per row, and
// the editor of the SQLite select that shapes the list.
//
// The server answers [ {header}, {row}, ... ] with every value a string, HTML-escaped. The page
// decodes the three entities and sets every cell as text, never as markup. The Action cell is
// read only for its class names (killthread, showquery, explainquery); the page builds its own
// buttons from them. EXPLAIN names the row's thread: the server reads the statement again.
import { call, callEnvelope, NO_PERMISSION } from './api.js';
import { zonedTimeText } from './times.js';
import { byId, h, clearMessage, clearReadFailure, markReadFailure, showNear, setFieldError, clearFieldErrors, whileBusy, wholeNumberIn } from './dom.js';
import { mountTopBar, serverEvents, selectedServer, serverStatus, fillServerChoice, chooseFromPage } from './topbar.js';
import { autoRefresh } from './refresh.js';
import { hasLogin, flag } from './session.js';
import { confirmDialog } from './admin.js';
import { returnFocus } from './dialog.js';

const OBJECT = 'ProcessListMgr';
const DEFAULT_REFRESH_S = 10;
const UNITS = [['Hour(s)', 3600], ['Minute(s)', 60], ['Second(s)', 1]];
const LABELS = { Db: 'Database', Info: 'Statement', Action: 'Actions', Time: 'Time (s)' };
const BUTTONS = [
  { cls: 'killthread', label: 'Kill', title: 'Kill this thread' },
  { cls: 'showquery', label: 'Show', title: 'Show the whole statement' },
  { cls: 'explainquery', label: 'Explain', title: 'Show the statement\'s execution plan' },
];

const form = byId('pl-form');
const serverSelect = byId('pl-server');
const intervalInput = byId('pl-interval');
const unitSelect = byId('pl-unit');
const saveIntervalButton = byId('pl-save-interval');
const refreshButton = byId('pl-refresh');
const errorBox = byId('pl-error');
const okBox = byId('pl-ok');
const updated = byId('pl-updated');
const countBadge = byId('pl-count');
const table = byId('pl-table');
const wrap = byId('pl-wrap');
const selectForm = byId('pl-select-form');
const selectText = byId('pl-select');
const selectError = byId('pl-select-error');
const selectOk = byId('pl-select-ok');

let server = '';
let refresher = null;
let loading = null;
let config = null;
// The server's long-running-query time in seconds (null: not known).
let longQuerySeconds = null;

// ---------- helpers ----------

/** A value as the server holds it: without the reply's three HTML entities. */
export function decodeInfo(info) {
  return String(info ?? '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

/** A cell's text: the value as the server holds it, a NULL as "–". */
export function cellText(info) {
  const text = decodeInfo(info);
  return text === '(NULL)' ? '–' : text;
}

/** The account Qorval monitors the chosen server with ('' when the status list lacks it). */
function monitoringAccount() {
  const record = (serverStatus() || []).find((s) => String(s.Name) === server);
  return record ? String(record.UserName ?? '') : '';
}

/** True when the row is a session of Qorval's own monitoring account. */
function isOwnSession(row) {
  const account = monitoringAccount();
  return account !== '' && decodeInfo(row.User) === account;
}

/** The button classes named in an Action cell. */
export function actionClasses(action) {
  const found = new Set();
  for (const m of String(action ?? '').matchAll(/class\s*=\s*['"]([a-z]+)['"]/g)) found.add(m[1]);
  return BUTTONS.filter((b) => found.has(b.cls)).map((b) => b.cls);
}

/**
 * Severity of a session: only a statement that runs is coloured (an idle "Sleep" session, or one
 * without a statement, never is), critical from the server's long-running-query time on and
 * warning from half of it. Without that time the configured critical time stands in.
 */
export function severity(row, longQuery, fallback) {
  const seconds = Number(row && row.Time);
  const command = String((row && row.Command) ?? '').trim();
  const statement = String((row && row.Info) ?? '').trim();
  if (!Number.isFinite(seconds) || !statement || /^\(?null\)?$/i.test(statement) || /^(sleep|daemon)$/i.test(command)) return null;
  const limit = Number.isFinite(longQuery) && longQuery > 0 ? longQuery
    : Number.isFinite(fallback) && fallback > 0 ? fallback : null;
  if (limit === null) return null;
  if (seconds >= limit) return 'critical';
  if (seconds >= limit / 2) return 'warning';
  return null;
}

/** A light tint of a "#rgb" / "#rrggbb" colour (a quarter of it over the page); '' for any other text. */
export function tint(colour) {
  let hex = String(colour ?? '').trim();
  if (/^#[0-9a-f]{3}$/i.test(hex)) hex = `#${[...hex.slice(1)].map((c) => c + c).join('')}`;
  if (!/^#[0-9a-f]{6}$/i.test(hex)) return '';
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return `rgba(${r}, ${g}, ${b}, 0.25)`;
}

function clearAll() {
  clearMessage(errorBox);
  clearMessage(okBox);
  clearFieldErrors(form);
}

function failureText(err) {
  return (err && err.message) || NO_PERMISSION;
}

// ---------- settings ----------

async function loadConfig() {
  try {
    const e = await callEnvelope(OBJECT, 'GetProcesslistConfigInfo');
    const num = (v, d) => (Number.isFinite(Number(v)) && String(v).trim() !== '' ? Number(v) : d);
    config = {
      critical: num(e.ProcessListCriticalTime, 10),
      warning1: num(e.ProcessListWarning1Time, 5),
      warning2: num(e.ProcessListWarning2Time, 2),
      colors: {
        critical: String(e.ProcessListCriticalColor || ''),
        warning1: String(e.ProcessListWarning1Color || ''),
        warning2: String(e.ProcessListWarning2Color || ''),
      },
      autoHeight: String(e.ProcessListAutoAdjustHeight) === '1',
      truncate: String(e.ProcessListTruncatedQuery) === '1',
    };
  } catch {
    config = null;
  }
  wrap.style.maxHeight = config && config.autoHeight ? 'none' : '';
}

// The interval saved for the server (shown in its field, and the list refreshes at it unless
// refreshing is off) and its long-running-query time.
async function loadInterval() {
  let refreshSeconds = DEFAULT_REFRESH_S;
  let saved = false;
  longQuerySeconds = null;
  try {
    const reply = await call('ConnectionMgr', 'GetConnectionInfo', { name: server });
    const record = Array.isArray(reply) && reply[0] ? reply[0] : {};
    const seconds = Number(record.QueryCaptureInterval);
    if (Number.isFinite(seconds) && seconds > 0) {
      refreshSeconds = seconds;
      saved = true;
    }
    const longQuery = Number(record.SnifferLongQueryTime);
    if (Number.isFinite(longQuery) && longQuery > 0) longQuerySeconds = longQuery;
  } catch { /* the default interval */ }
  const [unit, size] = UNITS.find(([, s]) => refreshSeconds % s === 0) || UNITS[2];
  intervalInput.value = String(refreshSeconds / size);
  unitSelect.value = unit;
  if (saved && refresher && refresher.seconds() > 0) refresher.setSeconds(refreshSeconds);
}

// ---------- table ----------

function infoCell(value) {
  const td = h('td', { class: 'sql', text: cellText(value) });
  if (config && !config.truncate) td.classList.add('open');
  td.title = cellText(value);
  td.addEventListener('click', () => td.classList.toggle('open'));
  return td;
}

function actionCell(row) {
  const classes = actionClasses(row.Action);
  const buttons = BUTTONS.filter((b) => classes.includes(b.cls)).map((b) => {
    const disabled = b.cls === 'killthread' && !flag('HasKillQuery') && !flag('IsAdmin');
    return h('button', {
      type: 'button', class: `btn btn-small ${b.cls === 'killthread' ? 'btn-danger' : ''}`.trim(),
      text: b.label, 'data-action': b.cls, disabled,
      title: disabled ? 'You do not have the right to kill queries.'
        : `${b.title} (id ${decodeInfo(row.Id)})${b.cls === 'killthread' && isOwnSession(row) ? ': a session of the account Qorval monitors with' : ''}`,
      onclick: (event) => rowAction(b.cls, row, event.currentTarget),
    });
  });
  return h('td', { class: 'row-actions', style: 'text-align: left; white-space: nowrap' }, ...buttons);
}

function render(rows) {
  const header = rows[0] || {};
  // The row's buttons come first, where they are always in view.
  const columns = Object.keys(header).sort((a, b) => (b === 'Action') - (a === 'Action'));
  table.tHead.rows[0].replaceChildren(...columns.map((c) => h('th', { scope: 'col', 'data-key': c, text: LABELS[c] || c,
    class: c === 'Time' || c === 'Id' ? 'num' : null })));
  const body = rows.slice(1);
  countBadge.textContent = String(body.length);
  if (!body.length) {
    table.tBodies[0].replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: String(columns.length || 1),
      text: 'No sessions match the select.' })));
    return;
  }
  table.tBodies[0].replaceChildren(...body.map((row) => {
    const tr = h('tr', { 'data-id': decodeInfo(row.Id) }, ...columns.map((c) => {
      if (c === 'Info') return infoCell(row[c] ?? '');
      if (c === 'Action') return actionCell(row);
      if (c === 'User' && isOwnSession(row)) {
        return h('td', {}, h('span', { text: decodeInfo(row[c]) }), ' ',
          h('span', { class: 'count-badge own-session', title: 'The account Qorval monitors this server with', text: "Qorval's account" }));
      }
      return h('td', { class: c === 'Time' || c === 'Id' ? 'num' : null, text: cellText(row[c]) });
    }));
    const level = severity(row, longQuerySeconds, config ? config.critical : NaN);
    if (level) {
      // The configured colour of the level as a light tint, else the palette's soft colour.
      tr.dataset.severity = level;
      tr.classList.add('pl-tinted', level === 'critical' ? 'sev-critical' : 'sev-warning');
      const colour = config ? tint(level === 'critical' ? config.colors.critical : config.colors.warning1) : '';
      if (colour) tr.style.backgroundColor = colour;
    }
    return tr;
  }));
}

async function refresh() {
  if (!server) return;
  const asked = server;
  if (loading) return;
  loading = (async () => {
    try {
      const rows = await call(OBJECT, 'GetProcessList', { _servername: asked });
      if (asked !== server) return;
      if (!Array.isArray(rows)) throw new Error(`The server "${asked}" is not available to you.`);
      // A read that works ends the failure an earlier read showed; what an action of the user
      // reported (an explain's reason, a failed kill) stays until the user's next step.
      clearReadFailure(errorBox);
      render(rows);
      updated.textContent = `Updated ${zonedTimeText(Math.floor(Date.now() / 1000))}`;
    } catch (err) {
      if (asked === server) {
        showNear(errorBox, `The process list of ${asked} could not be read. ${failureText(err)}`);
        markReadFailure(errorBox);
      }
    } finally {
      loading = null;
      if (refresher) refresher.restart();
    }
  })();
  await loading;
}

// ---------- row actions ----------

function textDialog(title, content, opener) {
  const close = h('button', { type: 'button', class: 'btn', text: 'Close' });
  const dialog = h('dialog', { class: 'dialog', style: 'width: min(64rem, 95vw)', 'aria-label': title },
    h('div', { class: 'dialog-body' }, h('h2', { text: title }), content, h('div', { class: 'dialog-actions' }, close)));
  close.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => { dialog.remove(); returnFocus(opener); });
  document.body.append(dialog);
  dialog.showModal();
  close.focus();
}

function planTable(rows, keys) {
  return h('div', { class: 'table-wrap flat' }, h('table', { class: 'data plan' },
    h('thead', {}, h('tr', {}, ...keys.map((k) => h('th', { scope: 'col', text: k })))),
    h('tbody', {}, ...rows.map((r) => h('tr', {}, ...keys.map((k) => h('td', { text: decodeInfo(r[k] ?? '') })))))));
}

async function rowAction(kind, row, button) {
  clearAll();
  const id = decodeInfo(row.Id);
  const statement = decodeInfo(row.Info);
  if (kind === 'showquery') {
    textDialog(`Statement of thread ${id}`, h('pre', { class: 'code-editor', style: 'white-space: pre-wrap', text: statement }), button);
    return;
  }
  if (kind === 'killthread') {
    const own = isOwnSession(row);
    const yes = await confirmDialog({ title: own ? `Kill thread ${id} of Qorval's monitoring account?` : `Kill thread ${id}?`,
      confirmLabel: 'Kill thread', opener: button,
      text: own
        ? `Thread ${id} runs as ${decodeInfo(row.User)}, the account Qorval monitors ${server} with: it may be Qorval's own session, and killing it interrupts the monitoring of ${server} until Qorval connects again.`
        : `The connection of ${decodeInfo(row.User) || 'this user'} on ${server} is ended and its statement stops.` });
    if (!yes) return;
    await whileBusy(button, async () => {
      try {
        const text = await call(OBJECT, 'KillThread', { _servername: server, threadid: id });
        showNear(okBox, String(text || `Thread ${id} killed.`).replace(/<br\/?>/g, ' '));
        await refresh();
      } catch (err) {
        showNear(errorBox, failureText(err).replace(/<br\/?>/g, ' '));
      }
    }, 'Killing…');
    return;
  }
  await whileBusy(button, async () => {
    try {
      // The server explains what the thread runs now, in the thread's database.
      const reply = await call(OBJECT, 'ExplainQuery', { _servername: server, threadid: id });
      const plan = Array.isArray(reply) && reply[0] ? reply[0].ProcessList || [] : [];
      const warnings = Array.isArray(reply) && reply[1] ? reply[1].Warnings || [] : [];
      textDialog(`Execution plan of thread ${id}`, h('div', {},
        h('pre', { class: 'code-editor', style: 'white-space: pre-wrap', text: statement }),
        planTable(plan, ['id', 'select_type', 'table', 'type', 'possible_keys', 'key', 'key_len', 'ref', 'rows', 'Extra']),
        warnings.length ? h('h3', { text: 'Notes' }) : null,
        ...warnings.map((w) => h('p', { class: 'muted', text: decodeInfo(w.Message) }))), button);
    } catch (err) {
      // A refusal (nothing sent to the server) says why; its "Error: 0" is no server's number.
      showNear(errorBox, `The statement could not be explained. ${failureText(err)
        .replace(/<br\s*\/?>\s*Error: 0, /gi, ' ').replace(/<br\/?>/g, ' ')}`);
    }
  }, 'Explaining…');
}

// ---------- refresh interval ----------

async function saveInterval(event) {
  event.preventDefault();
  clearAll();
  if (!server) {
    setFieldError(serverSelect, 'Choose a server first.');
    return;
  }
  const message = wholeNumberIn(intervalInput.value, 1, 86400, 'Enter a whole number from 1 to 86400.');
  if (message) {
    setFieldError(intervalInput, message);
    return;
  }
  await whileBusy(saveIntervalButton, async () => {
    try {
      const text = await call(OBJECT, 'SetRefreshInterval',
        { _servername: server, _interval: intervalInput.value.trim(), _intervalunit: unitSelect.value });
      refresher.setSeconds(Number(intervalInput.value.trim()) * (UNITS.find(([u]) => u === unitSelect.value) || UNITS[2])[1]);
      showNear(okBox, String(text || 'Refresh interval saved.').replace(/<br\/?>/g, ' '));
    } catch (err) {
      showNear(errorBox, failureText(err).replace(/<br\/?>/g, ' '));
    }
  }, 'Saving…');
}

// ---------- select editor ----------

function clearSelectMessages() {
  clearMessage(selectError);
  clearMessage(selectOk);
  clearFieldErrors(selectForm);
}

async function loadSelect() {
  try {
    selectText.value = String(await call(OBJECT, 'GetSelectQuery', { _servername: server }) ?? '');
  } catch {
    selectText.value = '';
  }
}

function checkSelect() {
  clearSelectMessages();
  if (!server) {
    setFieldError(serverSelect, 'Choose a server first.');
    return false;
  }
  if (!selectText.value.trim()) {
    setFieldError(selectText, 'Enter a select over the processlist table.');
    return false;
  }
  return true;
}

async function validateSelect(button) {
  if (!checkSelect()) return false;
  return whileBusy(button, async () => {
    try {
      await call(OBJECT, 'ValidateSelectQuery', { _servername: server, _selectquery: selectText.value });
      return true;
    } catch (err) {
      setFieldError(selectText, `SQLite refused the select: ${failureText(err)}`);
      return false;
    }
  }, 'Validating…');
}

async function saveSelect(event) {
  event.preventDefault();
  const button = byId('pl-save-select');
  if (!(await validateSelect(button))) return;
  await whileBusy(button, async () => {
    try {
      const saved = await call(OBJECT, 'SaveSelectQuery', { _servername: server, _selectquery: selectText.value });
      if (String(saved) !== '1') throw new Error('The select was not saved.');
      showNear(selectOk, `Select saved for ${server}.`);
      await refresh();
    } catch (err) {
      showNear(selectError, failureText(err));
    }
  }, 'Saving…');
}

async function fillWith(action) {
  clearSelectMessages();
  try {
    selectText.value = String(await call(OBJECT, action, { _servername: server }) ?? '');
    showNear(selectOk, 'Validate and save to use it.');
  } catch (err) {
    showNear(selectError, failureText(err));
  }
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

async function openServer(name) {
  if (name === server) return;
  server = name;
  serverSelect.value = name;
  clearAll();
  clearSelectMessages();
  if (!name) return;
  table.tBodies[0].replaceChildren(h('tr', {}, h('td', { class: 'muted', text: 'Reading the process list…' })));
  await loadInterval();
  await loadSelect();
  await refresh();
}

// ---------- start ----------

async function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'processlist' });
  const canEdit = flag('HasServerEdit') || flag('IsAdmin');
  for (const el of [saveIntervalButton, byId('pl-save-select'), byId('pl-validate')]) {
    el.disabled = !canEdit;
    if (!canEdit) el.title = 'You do not have the right to edit servers.';
  }
  await loadConfig();
  serverEvents.addEventListener('status', (event) => fillServers((event.detail || []).map((s) => String(s.Name))));
  // Known already when the page is shown in the shell's tab: the list is read at once.
  if (serverStatus()) fillServers(serverStatus().map((s) => String(s.Name)));
  serverEvents.addEventListener('select', (event) => { if (event.detail) openServer(event.detail); });
  serverSelect.addEventListener('change', () => { chooseFromPage(serverSelect.value); openServer(serverSelect.value); });
  form.addEventListener('submit', saveInterval);
  refreshButton.addEventListener('click', () => whileBusy(refreshButton, refresh));
  refresher = autoRefresh({ select: byId('pl-refresh-every'), page: 'processlist', defaultSeconds: 5, run: refresh });
  selectForm.addEventListener('submit', saveSelect);
  byId('pl-validate').addEventListener('click', async (event) => {
    if (await validateSelect(event.currentTarget)) showNear(selectOk, 'The select is valid.');
  });
  byId('pl-default').addEventListener('click', () => fillWith('GetDefaultSelectQuery'));
  byId('pl-proposed').addEventListener('click', () => fillWith('GetProposedSelectQuery'));
}

start();
