// All-servers overview: alert totals over every server the user may see, one status line per
// server (from the top bar's status), and the heaviest normalised statements summed over the
// servers chosen here. Totals, lines and the statements shown refresh by themselves at the
// interval chosen on the page.
import { call, NO_PERMISSION } from './api.js';
import { zonedTimeText } from './times.js';
import { byId, h, clearMessage, showNear, whileBusy, sortHeads, markSorted } from './dom.js';
import { mountTopBar, serverEvents, serverStatus, noServerText } from './topbar.js';
import { autoRefresh } from './refresh.js';
import { hasLogin, flag } from './session.js';
import { durationText, WHOLE_SECONDS_NOTE } from './durations.js';

// The server reads at most this many of the chosen servers (its overview server count).
const MAX_CHOSEN = 10;

const SERVER_COLUMNS = [
  { key: 'state', label: 'Status' },
  { key: 'Name', label: 'Server' },
  { key: 'Tags', label: 'Tags' },
  { key: 'address', label: 'Host' },
  { key: 'UserName', label: 'User' },
  { key: 'Critical', label: 'Critical', num: true },
  { key: 'Warnings', label: 'Warnings', num: true },
];
const QUERY_COLUMNS = [
  { key: 'query', label: 'Query' },
  { key: 'count', label: 'Count', num: true },
  { key: 'Total', label: 'Total time', num: true },
  { key: 'Avg', label: 'Average', num: true },
  { key: 'servers', label: 'Servers' },
];

const serverTable = byId('ov-servers');
const queryTable = byId('ov-queries');
const choice = byId('ov-server-choice');
const queryError = byId('ov-query-error');

const sorts = { servers: { key: 'Name', dir: 1 }, queries: { key: 'Total', dir: -1 } };
let servers = [];
let queries = null;

// A statement's time and average. Performance Schema's times are never 0 (the server sends a time
// too short for its microseconds in exponent form), so a total of 0 is a process-list statement
// seen running for less than a second, each time at the sniffing interval.
function timeText(q, key) {
  return durationText(q[key], { whole: Number(q.Total) === 0, average: key === 'Avg' });
}

function formatCount(value) {
  const n = Number(value) || 0;
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)}G`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (n >= 1e4) return `${(n / 1e3).toFixed(1)}k`;
  return String(n);
}

/** A server's state: not collected, not answering, critical, warning or ok. */
export function serverState(s) {
  if (String(s.IsCapture) !== '1') return { cls: 'sev-unknown', text: 'Not collected' };
  if (String(s.IsAvailable) !== '1') return { cls: 'sev-critical', text: 'Not answering' };
  if (Number(s.Critical) > 0) return { cls: 'sev-critical', text: 'Critical' };
  if (Number(s.Warnings) > 0) return { cls: 'sev-warning', text: 'Warning' };
  return { cls: 'sev-ok', text: 'OK' };
}

function sorted(rows, columns, sort, value) {
  const column = columns.find((c) => c.key === sort.key) || columns[0];
  return [...rows].sort((a, b) => {
    const x = value(a, column.key);
    const y = value(b, column.key);
    const d = column.num ? (Number(x) || 0) - (Number(y) || 0) : String(x).localeCompare(String(y));
    return d * sort.dir;
  });
}

function drawHead(table, columns, sort, redraw) {
  const head = table.tHead.rows[0];
  head.replaceChildren(...sortHeads(columns, (key) => {
    sort.dir = sort.key === key ? -sort.dir : (columns.find((c) => c.key === key).num ? -1 : 1);
    sort.key = key;
    redraw();
  }));
  markSorted(head, sort.key, sort.dir);
}

function serverValue(s, key) {
  if (key === 'state') return serverState(s).text;
  if (key === 'address') return `${s.Host}:${s.Port}`;
  return s[key] ?? '';
}

function drawServers() {
  drawHead(serverTable, SERVER_COLUMNS, sorts.servers, drawServers);
  const body = serverTable.tBodies[0];
  if (!servers.length) {
    body.replaceChildren(h('tr', {}, h('td', { colspan: SERVER_COLUMNS.length, class: 'muted', text: noServerText({ canAdd: flag('HasServerEdit') || flag('IsAdmin') }) })));
    return;
  }
  body.replaceChildren(...sorted(servers, SERVER_COLUMNS, sorts.servers, serverValue).map((s) => {
    const state = serverState(s);
    return h('tr', { 'data-server': s.Name },
      h('td', { class: 'status' }, h('span', { class: `sev-badge ${state.cls}`, text: state.text })),
      h('td', { class: 'ellipsis', title: s.Name, text: s.Name }),
      h('td', { text: s.Tags }),
      h('td', { text: serverValue(s, 'address') }),
      h('td', { text: s.UserName }),
      h('td', { class: 'num', text: String(s.Critical) }),
      h('td', { class: 'num', text: String(s.Warnings) }));
  }));
}

function drawChoice() {
  const chosen = new Set([...choice.querySelectorAll('input:checked')].map((i) => i.value));
  const first = !choice.querySelector('input');
  if (!servers.length) {
    choice.replaceChildren(h('span', { class: 'muted', text: noServerText({ canAdd: flag('HasServerEdit') || flag('IsAdmin') }) }));
    return;
  }
  const names = servers.map((s) => String(s.Name)).sort((a, b) => a.localeCompare(b));
  choice.replaceChildren(...names.map((name, i) => {
    const checked = first ? i < MAX_CHOSEN && servers.find((s) => s.Name === name).IsCapture === '1' : chosen.has(name);
    return h('label', { class: 'ov-check', title: name },
      h('input', { type: 'checkbox', value: name, checked: checked || null, onchange: limitChoice }), name);
  }));
  limitChoice();
}

function limitChoice() {
  const boxes = [...choice.querySelectorAll('input')];
  const count = boxes.filter((b) => b.checked).length;
  for (const box of boxes) {
    box.disabled = !box.checked && count >= MAX_CHOSEN;
    box.parentElement.title = box.disabled ? `At most ${MAX_CHOSEN} servers at once` : box.value;
  }
  byId('ov-limit').textContent = `(${count} of at most ${MAX_CHOSEN} chosen)`;
}

function queryValue(q, key) {
  if (key === 'servers') return (q.query_server_det || []).map((d) => d.server_name).join(', ');
  return q[key] ?? '';
}

function drawQueries() {
  drawHead(queryTable, QUERY_COLUMNS, sorts.queries, drawQueries);
  const body = queryTable.tBodies[0];
  if (!queries) return;
  body.replaceChildren(...sorted(queries, QUERY_COLUMNS, sorts.queries, queryValue).map((q) => {
    const sql = h('td', { class: 'sql ellipsis', title: 'Click to show the whole statement', text: q.query });
    sql.addEventListener('click', () => sql.classList.toggle('open'));
    const where = (q.query_server_det || []).map((d) => d.server_name);
    return h('tr', {},
      sql,
      h('td', { class: 'num', title: String(q.count), text: formatCount(q.count) }),
      h('td', { class: 'num', title: `${q.Total} s`, text: timeText(q, 'Total') }),
      h('td', { class: 'num', title: `${q.Avg} s`, text: timeText(q, 'Avg') }),
      h('td', { class: 'ellipsis', title: where.join(', '), text: where.join(', ') }));
  }));
}

async function readTotals() {
  const box = byId('ov-totals-error');
  try {
    const t = await call('OverviewMgr', 'GetAllServerEventsDetils', {}, { errorTarget: box });
    byId('ov-total').textContent = t.TotCount;
    byId('ov-critical').textContent = t.CriticalCount;
    byId('ov-warning').textContent = t.WarningCount;
    byId('ov-down').textContent = t.ServerNotAvailable;
    document.documentElement.dataset.totalsReplies = String(Number(document.documentElement.dataset.totalsReplies || 0) + 1);
  } catch (err) {
    if (!err.message) showNear(box, NO_PERMISSION);
  }
}

// The statements shown, read again for the servers they were read for (a refresh by itself).
async function rereadQueries() {
  if (!queries || !queries.length || !queriedNames.length) return;
  try {
    const reply = await call('OverviewMgr', 'GetAllServersQueryDetils', { server_name: queriedNames });
    if (Array.isArray(reply) && reply.length) {
      queries = reply;
      drawQueries();
    }
  } catch { /* the statements shown stay; the next turn asks again */ }
}

let queriedNames = [];

// MariaDB's Performance Schema keeps no statement digest of prepared statements: a server sniffed
// that way says how many of its executions the list cannot hold.
async function readPreparedMissing(names) {
  const box = byId('ov-queries-prepared');
  let reply = [];
  try {
    reply = await call('OverviewMgr', 'GetPreparedExecutionsMissing', { server_name: names });
  } catch { reply = []; }
  const lines = (Array.isArray(reply) ? reply : []).map((r) => `${r.server_name} has run ` +
    `${Number(r.executions).toLocaleString('en-US')} prepared-statement executions since it started (Com_stmt_execute). ` +
    "MariaDB's Performance Schema keeps no statement digest for them, so none of them is listed here; the slow log or " +
    'the process list shows them.');
  box.replaceChildren(...lines.flatMap((line, i) => (i ? [h('br'), line] : [line])));
  box.hidden = !lines.length;
}

async function readQueries(event) {
  event.preventDefault();
  clearMessage(queryError);
  const names = [...choice.querySelectorAll('input:checked')].map((i) => i.value);
  queriedNames = names;
  if (!names.length) {
    showNear(queryError, 'Choose at least one server.');
    choice.querySelector('input')?.focus();
    return;
  }
  await whileBusy(byId('ov-query-read'), async () => {
    try {
      const [reply] = await Promise.all([call('OverviewMgr', 'GetAllServersQueryDetils', { server_name: names }),
        readPreparedMissing(names)]);
      if (!Array.isArray(reply)) {
        // An empty answer: a chosen server is gone or hidden now.
        queries = [];
        showNear(queryError, 'One of the chosen servers is no longer available to you. Reload the page and choose again.');
      } else {
        queries = reply;
      }
    } catch (err) {
      queries = [];
      showNear(queryError, err.message || NO_PERMISSION);
    }
    if (!queries.length) {
      queryTable.tBodies[0].replaceChildren(h('tr', {}, h('td', { colspan: QUERY_COLUMNS.length, class: 'muted', text: 'No queries to show.' })));
      drawHead(queryTable, QUERY_COLUMNS, sorts.queries, drawQueries);
    } else {
      drawQueries();
    }
  }, 'Reading…');
}

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'monitors' });
  const take = (list) => {
    servers = Array.isArray(list) ? list : [];
    drawServers();
    drawChoice();
  };
  // The first status fills the page at once; later ones are taken at the refresh's turns.
  let first = !serverStatus();
  serverEvents.addEventListener('status', (event) => {
    if (!first) return;
    first = false;
    take(event.detail);
  });
  const known = serverStatus();
  if (known) take(known);
  drawHead(queryTable, QUERY_COLUMNS, sorts.queries, drawQueries);
  byId('ov-queries-note').textContent = WHOLE_SECONDS_NOTE;
  readTotals();
  const updated = byId('ov-updated');
  autoRefresh({ select: byId('ov-refresh'), page: 'overview', defaultSeconds: 15,
    run: async () => {
      if (serverStatus()) take(serverStatus());
      await Promise.all([readTotals(), rereadQueries()]);
      updated.textContent = `Updated ${zonedTimeText(Math.floor(Date.now() / 1000))}`;
    } });
  byId('ov-query-form').addEventListener('submit', readQueries);
}

start();
