// Monitors page: every enabled monitor of one server, grouped as the counter groups are, in one
// of four views: Current (values of the newest collection), Delta (the change between the last
// two collections), Base time (counted from the server's base time) and History (over a range).
// The status column takes the alert colours. The status counters of the server can be flushed
// (users with that right) and the view exported as a CSV file. Reached from the Monitors tab; its
// state is in its address: mmonitors.html#server=<name>&view=<alltime|latest|basetime|history>.
import { call, download } from './api.js';
import { byId, h, clearMessage, showMessage, setFieldError, clearFieldErrors, whileBusy } from './dom.js';
import { mountTopBar, followServerChoice, inShell } from './topbar.js';
import { autoRefresh, fillRanges } from './refresh.js';
import { hasLogin, flag } from './session.js';
import { confirmDialog } from './admin.js';
import { readPageHash, valueWithUnit } from './charts.js';
import { localTimeText, parseLocalTime, TIME_FORM_TEXT } from './times.js';

const VIEWS = { alltime: 'Current', latest: 'Delta', basetime: 'Base time', history: 'History' };
const form = byId('mon-form');
const serverSelect = byId('mon-server');
const fromInput = byId('mon-from');
const toInput = byId('mon-to');
const showButton = byId('mon-show');
const flushButton = byId('mon-flush');
const exportButton = byId('mon-export');
const errorBox = byId('mon-error');
const actionError = byId('mon-action-error');
const okBox = byId('mon-ok');
const about = byId('mon-about');
const groupsBox = byId('mon-groups');
const rangeSelect = byId('mon-range');
let refresher = null;

function view() {
  const checked = form.querySelector('input[name="mon-view"]:checked');
  return checked ? checked.value : 'alltime';
}

function showRangeFields() {
  const history = view() === 'history';
  byId('mon-range-field').hidden = !history;
  byId('mon-from-field').hidden = !history || rangeSelect.value !== 'custom';
  byId('mon-to-field').hidden = !history || rangeSelect.value !== 'custom';
}

function writeHash() {
  // Inside the shell's tab the address names the tab.
  if (inShell()) return;
  const params = new URLSearchParams();
  if (serverSelect.value) params.set('server', serverSelect.value);
  params.set('view', view());
  history.replaceState(null, '', `#${params.toString()}`);
}

/** The history range in Unix seconds, or null with the message beside the field at fault. */
function readRange() {
  if (rangeSelect.value !== 'custom') {
    const now = Math.floor(Date.now() / 1000);
    return { from: now - Number(rangeSelect.value), to: now };
  }
  // Typed as the pages write a time, in the browser's zone.
  const from = parseLocalTime(fromInput.value);
  const to = parseLocalTime(toInput.value);
  if (!Number.isFinite(from)) { setFieldError(fromInput, fromInput.value.trim() ? TIME_FORM_TEXT : 'Enter the start of the range.'); return null; }
  if (!Number.isFinite(to)) { setFieldError(toInput, toInput.value.trim() ? TIME_FORM_TEXT : 'Enter the end of the range.'); return null; }
  if (to <= from) { setFieldError(toInput, 'The end must come after the start.'); return null; }
  return { from, to };
}

/** The severity class of an alert condition text. */
function severity(condition) {
  const text = String(condition || '').toLowerCase();
  if (text === 'critical') return 'sev-critical';
  if (text === 'warning') return 'sev-warning';
  // No alert condition ("None") shows no badge.
  if (text === '' || text === 'none') return '';
  return 'sev-ok';
}

// A value as the counters give it, a number with the counter's unit ("45.2%", "12/min"); a line
// break of the server's own markup becomes a blank.
function valueText(value, unit, name) {
  return valueWithUnit(String(value ?? '').replace(/<br\s*\/?>/gi, ' '), unit, name);
}

// Why a monitor reads "(n/a)": the server's collection problems name the monitors whose scripts
// read what they leave unread (the host figures without the SSH login, the mysqld process's
// without its pid file, the replica status of a server not monitored as a replica). Asked only
// when a monitor reads "(n/a)".
// Without such a problem the monitor's own condition says it: its description names when it
// reads "(n/a)" ('… ("(n/a)" without swap)' gives "without swap").
function reasonOf(m, problems) {
  if (String(m.V ?? '').trim() !== '(n/a)') return '';
  const key = `${String(m.Group || '')}\n${String(m.Name || '')}`;
  const named = problems.filter((p) => Array.isArray(p.Monitors) && p.Monitors.includes(key)).map((p) => String(p.Text)).join('; ');
  return named || ownCondition(m.DocText);
}

/** When a monitor's description says it reads "(n/a)": the words after that mark, '' when it says nothing. */
export function ownCondition(docText) {
  const found = /"\(n\/a\)"\s+((?:[^;()]|\([^)]*\))+)/.exec(String(docText || ''));
  return found ? found[1].trim().replace(/[.,\s]+$/, '') : '';
}

// The last problems read, kept for the quiet refreshes of the same server: a missing login or
// pid file lasts, so they are asked again only when the user shows a server.
let keptProblems = { server: '', problems: [] };

async function readProblems(server, monitors, quiet) {
  if (!monitors.some((m) => String(m.V ?? '').trim() === '(n/a)')) return [];
  if (quiet && keptProblems.server === server) return keptProblems.problems;
  try {
    const reply = await call('ShowAll', 'GetCollectionProblems', { _servername: server });
    const problems = Array.isArray(reply) ? reply.filter((p) => p && typeof p === 'object') : [];
    keptProblems = { server, problems };
    return problems;
  } catch {
    return [];
  }
}

function valueCell(m, problems) {
  const text = valueText(m.V, m.YAxisUnit, m.Name);
  const why = reasonOf(m, problems);
  if (!why) return h('td', { class: 'num', text });
  return h('td', { class: 'num na-value', title: `${text} — ${why}` }, text, h('span', { class: 'na-why', text: ` — ${why}` }));
}

function render(monitors, problems = []) {
  const groups = new Map();
  for (const m of monitors) {
    const name = String(m.Group || '');
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(m);
  }
  if (!groups.size) {
    groupsBox.replaceChildren(h('div', { class: 'empty-state' }, h('strong', { text: 'No values' }),
      'The server has no collected values for this view yet; collections come every few seconds.'));
    return;
  }
  groupsBox.replaceChildren(...[...groups.entries()].map(([group, rows]) => h('section', { class: 'monitor-group', 'data-group': group },
    h('h3', { text: group }),
    h('div', { class: 'table-wrap' }, h('table', { class: 'data' },
      h('thead', {}, h('tr', {}, h('th', { scope: 'col', text: 'Counter' }), h('th', { scope: 'col', class: 'num', text: 'Value' }),
        h('th', { scope: 'col', text: 'Status' }))),
      h('tbody', {}, ...rows.map((m) => {
        const sev = severity(m.AC);
        return h('tr', { 'data-counter': String(m.Name || ''), 'data-severity': sev.replace('sev-', '') },
          h('td', { text: String(m.Name || ''), title: String(m.DocText || '') || null }),
          valueCell(m, problems),
          h('td', {}, sev ? h('span', { class: `sev-badge ${sev}`, text: String(m.AC) }) : ''));
      })))))));
}

let showTicket = 0;

async function show(event, { quiet = false } = {}) {
  if (event) event.preventDefault();
  if (quiet && view() === 'history' && rangeSelect.value === 'custom') return;
  clearMessage(errorBox);
  clearFieldErrors(form);
  const server = serverSelect.value;
  if (!server) { setFieldError(serverSelect, 'Choose a server.'); return; }
  const params = { _servername: server, _showtype: view() };
  if (view() === 'history') {
    const range = readRange();
    if (!range) return;
    params._historyfrom = range.from;
    params._historyto = range.to;
  }
  writeHash();
  if (refresher) refresher.restart();
  document.body.dataset.state = 'loading';
  // Only the newest showing draws: a slower reply for an earlier choice is dropped.
  const ticket = ++showTicket;
  const work = async () => {
    try {
      const reply = await call('ShowAll', 'InnerHtmlForServer', params, { errorTarget: errorBox });
      const monitors = Array.isArray(reply) ? reply.filter((m) => m && typeof m === 'object') : [];
      const problems = await readProblems(server, monitors, quiet);
      if (ticket !== showTicket) return;
      about.textContent = `${VIEWS[view()]} values of ${server}: ${monitors.length} monitors.`;
      render(monitors, problems);
    } catch {
      groupsBox.replaceChildren();
      about.textContent = '';
    } finally {
      document.body.dataset.state = 'shown';
    }
  };
  // A refresh by itself replaces the values in place, without the busy button.
  if (quiet) await work();
  else await whileBusy(showButton, work, 'Loading…');
}

async function flush() {
  clearMessage(okBox);
  clearMessage(actionError);
  const server = serverSelect.value;
  if (!server) { showMessage(actionError, 'Choose a server first.'); return; }
  const yes = await confirmDialog({
    title: 'Flush status counters',
    text: `The status counters of ${server} start again from zero (FLUSH LOCAL STATUS); a base time that is set moves to now.`,
    confirmLabel: 'Flush status',
    opener: flushButton,
  });
  if (!yes) return;
  await whileBusy(flushButton, async () => {
    try {
      await call('ShowAll', 'FlushStatus', { _servername: server, _curtime: Math.floor(Date.now() / 1000) },
        { errorTarget: actionError });
      showMessage(okBox, `The status counters of ${server} were flushed.`);
      okBox.scrollIntoView({ block: 'nearest' });
    } catch {
      // The server's reason is shown beside the button; its markup is set as text.
      actionError.textContent = actionError.textContent.replace(/<br\s*\/?>/gi, ' — ');
      actionError.scrollIntoView({ block: 'nearest' });
    }
  }, 'Flushing…');
}

async function exportCsv() {
  clearMessage(okBox);
  clearMessage(actionError);
  clearFieldErrors(form);
  const server = serverSelect.value;
  if (!server) { showMessage(actionError, 'Choose a server first.'); return; }
  const params = { _servername: server, _showtype: view(), _currenttime: Math.floor(Date.now() / 1000) };
  if (view() === 'history') {
    const range = readRange();
    if (!range) return;
    params._historyfrom = range.from;
    params._historyto = range.to;
  }
  await whileBusy(exportButton, async () => {
    try {
      const name = await download('ShowAll', 'ExportAsCSV', params, { errorTarget: actionError });
      showMessage(okBox, `Saved ${name}.`);
    } catch { /* shown beside the button */ }
  }, 'Exporting…');
}

function start() {
  if (!hasLogin()) { window.location.replace('mlogin.html'); return; }
  mountTopBar({ tabbar: byId('tabbar'), current: 'monitors' });
  const wanted = readPageHash();
  const chosenView = VIEWS[wanted.get('view')] ? wanted.get('view') : 'alltime';
  form.querySelector(`input[name="mon-view"][value="${chosenView}"]`).checked = true;
  const now = Math.floor(Date.now() / 1000);
  fromInput.value = localTimeText(now - 3600);
  toInput.value = localTimeText(now);
  fillRanges(rangeSelect, { selected: 3600 });
  rangeSelect.addEventListener('change', () => { showRangeFields(); if (rangeSelect.value !== 'custom') show(); });
  showRangeFields();
  refresher = autoRefresh({ select: byId('mon-refresh'), page: 'monitors', defaultSeconds: 15,
    run: () => (serverSelect.value ? show(null, { quiet: true }) : null) });
  if (!flag('HasFlushStatus')) {
    flushButton.disabled = true;
    flushButton.title = 'You do not have the right to flush status counters.';
  }
  // The chooser is on the top bar's server from the start and follows every later choice there
  // (on its own address as in the shell's tab); "#server=" of the address comes first.
  followServerChoice(serverSelect, { onFollow: () => show() });
  for (const radio of form.querySelectorAll('input[name="mon-view"]')) {
    radio.addEventListener('change', () => { showRangeFields(); if (view() !== 'history') show(); });
  }
  serverSelect.addEventListener('change', () => show());
  form.addEventListener('submit', show);
  flushButton.addEventListener('click', flush);
  exportButton.addEventListener('click', exportCsv);
}

start();
