// Alerts page: the alerts of every server the user may see (the alert indicator opens it so) or
// of one server (the page's Server choice, or the server chosen in the top bar), page by page,
// sortable by column and filtered by state, type and time frame; one alert's details; closing
// and reopening one alert or all of them, disabled with the reason for a user without the right.
//
// Each row of the list comes from the server as [icon HTML, "Group - Counter", time-ago text,
// action HTML, group id, counter id, state, first seen, value, threshold crossed, level, last
// seen, closed on, unit of the value, level crossed (a Stable row's level before it recovered),
// the recovery not (yet) delivered]. Every time is shown in the browser's zone, named after it,
// from the row's Unix seconds (the server's own texts are in the service's zone). The
// icon and action cells are markup the server builds from fixed parts and numbers; every other
// text is set as text. The action markup names OpenEventAlert / CloseEventAlert in inline
// handlers, which the pages' policy never runs: the handler attributes are dropped, the visible
// control becomes a button and the action it names is bound to the row's own server, group and
// counter.
//
// Across servers the list asks each server for the rows up to the end of the page shown, sorted
// the same way, and merges them: the page is the same one a single sorted list would show.
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, showNear, sortHeads, markSorted } from './dom.js';
import { mountTopBar, serverEvents, serverStatus, refreshServerStatus, selectedServer, noServerText } from './topbar.js';
import { hasLogin, flag } from './session.js';
import { zonedTimeAgo } from './times.js';
import { valueWithUnit, ruleText } from './units.js';

// Table columns: the server's sort column of each heading (null: not sortable).
const COLUMNS = [
  { key: 'type', label: 'Type' },
  { key: null, label: 'Server' },
  { key: 'grp', label: 'Alert' },
  { key: null, label: 'Value', num: true },
  { key: null, label: 'Threshold' },
  { key: 'first_seen', label: 'First seen' },
  { key: null, label: 'State' },
];
const SPAN = String(COLUMNS.length);
const NO_RIGHT = 'You do not have the right to close or reopen alerts.';
const LEVELS = { 2: 'Warning', 3: 'Critical' };
const canClose = () => flag('IsAdmin') || flag('HasCloseAlert');

const table = byId('alerts-table');
const errorBox = byId('alerts-error');
const okBox = byId('alerts-ok');
const stateSelect = byId('alerts-state');
const typeSelect = byId('alerts-type');
const frameSelect = byId('alerts-frame');
const rowsSelect = byId('alerts-rows');
const prevButton = byId('alerts-prev');
const nextButton = byId('alerts-next');
const pageText = byId('alerts-page');
const closeAll = byId('alerts-close-all');
const openAll = byId('alerts-open-all');
const details = byId('alert-details');
const serverSelect = byId('alerts-servers');
// Kept: in the shell the page is taken out of the document while another tab shows, and still
// follows the top bar's choice.
const serverTitle = byId('alerts-server');
const detailsTitle = byId('alert-details-title');
const detailsList = byId('alert-details-list');

// '' lists every server.
let server = '';
let page = 1;
let pages = 0;
let sortKey = 'first_seen';
let sortDir = -1;
let rows = [];
let loading = 0;

// The server's "<br />" in a refusal becomes a line break of the shown text.
function plain(message) {
  return String(message || NO_PERMISSION).split('<br />').join('\n');
}

function showFailure(message) {
  clearMessage(okBox);
  showNear(errorBox, plain(message));
}

function serverDir(name) {
  const record = (serverStatus() || []).find((s) => String(s.Name) === name);
  return record ? String(record.Dir || '') : '';
}

function allNames() {
  return (serverStatus() || []).map((s) => String(s.Name));
}

function fillServers() {
  const names = allNames();
  const shown = [...serverSelect.options].map((o) => o.value).slice(1);
  if (shown.join('\n') !== names.join('\n')) {
    serverSelect.replaceChildren(h('option', { value: '', text: 'All servers' }),
      ...names.map((n) => h('option', { value: n, text: n })));
  }
  serverSelect.value = server;
}

function buildHead() {
  const head = table.tHead.rows[0];
  head.replaceChildren(...COLUMNS.map((c) => (c.key
    ? sortHeads([c], onSort)[0]
    : h('th', { scope: 'col', class: c.num ? 'num' : null, text: c.label }))));
  markSorted(head, sortKey, sortDir);
}

function onSort(key) {
  if (key === sortKey) sortDir = -sortDir;
  else {
    sortKey = key;
    sortDir = key === 'first_seen' ? -1 : 1;
  }
  markSorted(table.tHead.rows[0], sortKey, sortDir);
  load();
}

function timeFrame() {
  if (frameSelect.value === 'all') return { _starttime: 'all', _endtime: 'all' };
  const now = Math.floor(Date.now() / 1000);
  return { _starttime: String(now - Number(frameSelect.value)), _endtime: String(now + 60) };
}

// Markup the server built from fixed parts and numbers (its texts are times only). Its handler
// attributes are renamed before it is parsed, so no handler is ever made from it. An element
// whose handler opened or closed the alert becomes a button that does so, bound here, for the
// row's server, group and counter (disabled with the reason without the right); one without a
// title is the hidden twin of the other action and is dropped.
function markup(html, row = null) {
  const template = document.createElement('template');
  template.innerHTML = String(html).replace(/([\s"'/])on([a-z]+)(\s*=)/gi, '$1data-qv-on$2$3');
  for (const el of [...template.content.querySelectorAll('*')]) {
    const handler = el.getAttribute('data-qv-onclick') || '';
    for (const name of el.getAttributeNames()) {
      if (name.startsWith('data-qv-on')) el.removeAttribute(name);
    }
    const closing = handler.includes('CloseEventAlert');
    if (!row || !(closing || handler.includes('OpenEventAlert'))) continue;
    if (!el.title) {
      el.remove();
      continue;
    }
    const button = h('button', { type: 'button', class: 'btn btn-small alert-action', title: el.title });
    button.append(...el.childNodes);
    if (canClose()) button.addEventListener('click', (event) => setOne(event, row, closing));
    else {
      button.disabled = true;
      button.title = NO_RIGHT;
      button.setAttribute('aria-label', closing ? 'Close alert' : 'Open alert');
    }
    el.replaceWith(button);
  }
  const cell = h('td', { class: 'actions' });
  cell.append(template.content);
  return cell;
}

// The counter's name of an alert's "Group - Counter" name.
const counterOf = (name) => String(name ?? '').replace(/^.*? - /, '');

// The level reached and its threshold; for a Stable row the level it had crossed (r[14]).
function thresholdText(r) {
  const level = LEVELS[Number(r[10])] ?? LEVELS[Number(r[14])];
  const rule = ruleText(r[9], r[13], counterOf(r[1]));
  if (!level) return '';
  return rule ? `${level}: ${rule}` : level;
}

// A value with its unit ("77%"); the server's "(n/a)" as it is.
function valueText(value, unit, name) {
  return valueWithUnit(String(value ?? '(n/a)'), unit, name);
}

// The times of a row's action cell in the browser's zone: "Last seen on <time>" of a stable
// alert, "Closed on <time>" of a closed one.
function zoneTimes(cell, r) {
  const lastSeen = Number(r[11]);
  const closedOn = Number(r[12]);
  const label = cell.querySelector('span[id^="closelabel_"]');
  if (label && closedOn > 0 && label.textContent.trim()) label.textContent = `Closed on ${zonedTimeAgo(closedOn)}`;
  const seen = cell.querySelector('span.open');
  if (seen && /Last seen/.test(seen.textContent) && lastSeen > 0 && seen.nextElementSibling) {
    seen.nextElementSibling.textContent = zonedTimeAgo(lastSeen);
  }
  return cell;
}

// A recovery the row still waits for, or never delivered (r[15]), under its action cell.
function undelivered(cell, r) {
  if (r[15]) cell.append(h('div', { class: 'undelivered sev-warning', text: String(r[15]) }));
  return cell;
}

function render() {
  const body = table.tBodies[0];
  if (server === '' && serverStatus() === null) {
    body.replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: SPAN, text: 'Loading the alerts…' })));
  } else if (server === '' && !allNames().length) {
    body.replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: SPAN, text: noServerText({ canAdd: flag('HasServerEdit') || flag('IsAdmin'), where: 'the Servers page' }) })));
  } else if (!rows.length) {
    body.replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: SPAN, text: 'No alerts match these filters.' })));
  } else {
    body.replaceChildren(...rows.map((r) => {
      const name = h('button', { type: 'button', class: 'link', text: String(r[1]) });
      name.addEventListener('click', () => showDetails(r));
      const level = LEVELS[Number(r[10])];
      return h('tr', { 'data-gid': String(r[4]), 'data-cid': String(r[5]), 'data-state': String(r[6]), 'data-server': r.server },
        markup(r[0]), h('td', { class: 'ellipsis server-cell', title: r.server, text: r.server }), h('td', {}, name),
        h('td', { class: 'num ellipsis value-cell', title: valueText(r[8], r[13], r[1]), text: valueText(r[8], r[13], r[1]) }),
        h('td', { class: level ? `threshold sev-${level.toLowerCase()}` : 'threshold', text: thresholdText(r),
          title: !level && LEVELS[Number(r[14])] ? 'The threshold it had crossed before it went back to normal' : undefined }),
        h('td', { class: 'first-seen', text: Number(r[7]) > 0 ? zonedTimeAgo(r[7]) : String(r[2]) }), undelivered(zoneTimes(markup(r[3], r), r), r));
    }));
  }
  pageText.textContent = pages ? `Page ${page} of ${pages}` : '';
  prevButton.disabled = page <= 1;
  nextButton.disabled = page >= pages;
  const none = server === '' && !allNames().length;
  for (const button of [closeAll, openAll]) {
    button.disabled = none || !canClose();
    button.title = canClose() ? (server ? `On ${server}` : 'On every server listed') : NO_RIGHT;
  }
}

function query(name, rowCount, pageNo) {
  return call('EventLog', 'GetEventData', {
    rows: String(rowCount), page: String(pageNo), _sortorder: sortDir > 0 ? 'ASC' : 'DESC', _sortcolumn: sortKey,
    _servername: name, _serverid: serverDir(name), ...timeFrame(),
    _alerttype: stateSelect.value, _subalerttype: typeSelect.value,
  });
}

function listRows(reply, name) {
  const list = reply && typeof reply === 'object' ? reply : {};
  const found = Array.isArray(list.data) ? list.data : Array.isArray(list.first_seen) ? list.first_seen : [];
  for (const r of found) r.server = name;
  return { list, found };
}

// The order the server sorts by, for the merge of several servers' rows.
function compareRows(a, b) {
  let d;
  if (sortKey === 'grp') d = String(a[1]) < String(b[1]) ? -1 : String(a[1]) > String(b[1]) ? 1 : 0;
  else if (sortKey === 'type') d = Number(a[10]) - Number(b[10]);
  else d = Number(a[7]) - Number(b[7]);
  return d * sortDir || (a.server < b.server ? -1 : a.server > b.server ? 1 : 0);
}

async function loadAll() {
  const names = allNames();
  const per = Number(rowsSelect.value);
  const replies = await Promise.allSettled(names.map((n) => query(n, per * page, 1)));
  let merged = [];
  let records = 0;
  const failures = [];
  replies.forEach((reply, i) => {
    if (reply.status === 'rejected') {
      failures.push(`${names[i]}: ${plain(reply.reason && reply.reason.message)}`);
      return;
    }
    const { list, found } = listRows(reply.value, names[i]);
    records += Number(list.records) || 0;
    merged = merged.concat(found);
  });
  merged.sort(compareRows);
  return { found: merged.slice(per * (page - 1), per * page), pageCount: Math.ceil(records / per), failures };
}

async function load() {
  const mine = ++loading;
  clearMessage(errorBox);
  try {
    if (server) {
      const { list, found } = listRows(await query(server, rowsSelect.value, page), server);
      if (mine !== loading) return;
      rows = found;
      pages = Number(list.total) || 0;
      page = Number(list.page) || (pages ? 1 : 0) || 1;
    } else {
      const all = await loadAll();
      if (mine !== loading) return;
      if (all.pageCount && page > all.pageCount) {
        page = all.pageCount;
        load();
        return;
      }
      rows = all.found;
      pages = all.pageCount;
      if (all.failures.length) showFailure(all.failures.join('\n'));
    }
    document.documentElement.dataset.alertsLoaded = String(Number(document.documentElement.dataset.alertsLoaded || 0) + 1);
  } catch (e) {
    if (mine !== loading) return;
    rows = [];
    pages = 0;
    showFailure(e && e.message);
  }
  render();
}

async function showDetails(row) {
  try {
    const reply = await call('EventLog', 'EventDetails', {
      _serverid: serverDir(row.server), _groupid: String(row[4]), _counterid: String(row[5]), _timestamp: String(row[7]),
    }, { errorTarget: errorBox });
    const info = Array.isArray(reply) && reply[0] ? reply[0] : {};
    // Times in the browser's zone from the Unix seconds the server adds; the value with its unit.
    if (Number(info.LastSeen) > 0) info.ClosedTime = zonedTimeAgo(info.LastSeen);
    if (Number(info.ClosedOn) > 0) info.IgnoredTimestamp = zonedTimeAgo(info.ClosedOn);
    if (info.Value !== undefined) info.Value = valueText(info.Value, info.Unit, info.Name ?? counterOf(row[1]));
    if (typeof info.Threshold === 'string') info.Threshold = ruleText(info.Threshold, info.Unit, info.Name ?? counterOf(row[1]));
    info.FirstSeen = zonedTimeAgo(row[7]);
    const labels = [['Group', 'Group'], ['Name', 'Counter'], ['Type', 'Type'], ['Threshold', 'Threshold'],
      ['Value', 'Value'], ['FirstSeen', 'First seen'], ['ClosedTime', 'Last seen'], ['IgnoredTimestamp', 'Closed on'],
      ['AdviceText', 'Advice']];
    detailsTitle.textContent = `${row[1]} on ${row.server}`;
    detailsList.replaceChildren(...labels.filter(([k]) => info[k] !== undefined)
      .flatMap(([k, label]) => [h('dt', { text: label }), h('dd', { text: String(info[k]) })]));
    details.hidden = false;
  } catch {
    // Shown beside the list by the call.
  }
}

async function setOne(event, row, closing) {
  if (event) event.preventDefault();
  clearMessage(okBox);
  try {
    await call('EventLog', 'EnableOrIgnoreAlert', {
      _serverid: serverDir(row.server), _groupid: String(row[4]), _counterid: String(row[5]), _rowid: '0', _ignoredval: closing ? '0' : '1',
    });
    showNear(okBox, closing ? 'The alert was closed.' : 'The alert was reopened.');
  } catch (e) {
    showFailure(e && e.message);
    return;
  }
  await load();
}

async function setAll(button, closing) {
  clearMessage(okBox);
  const original = [...button.childNodes];
  button.disabled = true;
  button.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), closing ? 'Closing…' : 'Reopening…');
  try {
    await allOn(server ? [server] : allNames(), closing);
    showNear(okBox, closing ? 'Every open alert was closed.' : 'Every closed alert was reopened.');
    page = 1;
    await load();
  } catch (e) {
    showFailure(e && e.message);
  } finally {
    button.replaceChildren(...original);
    render();
  }
}

// Closes or reopens every alert of the servers named. A server with nothing to change is no
// failure while another one changed; when none changed, the server's own text says so.
async function allOn(names, closing) {
  const replies = await Promise.allSettled(names.map((name) => call('EventLog', 'OpenOrCloseAllAlerts',
    { _servername: name, _groupid: '0', _counterid: '0', _value: closing ? '0' : '1' })));
  const nothing = [];
  const failures = [];
  replies.forEach((reply, i) => {
    if (reply.status === 'fulfilled') return;
    const text = plain(reply.reason && reply.reason.message);
    if (/^There are no (open|closed) events to/.test(text)) nothing.push(text);
    else failures.push(names.length > 1 ? `${names[i]}: ${text}` : text);
  });
  if (failures.length) throw new Error(failures.join('\n'));
  if (nothing.length === names.length) throw new Error(nothing[0] || NO_PERMISSION);
}

function choose(name) {
  if (name === server) return;
  server = name || '';
  serverSelect.value = server;
  serverTitle.textContent = server ? `on ${server}` : 'on every server';
  page = 1;
  details.hidden = true;
  load();
}

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'alerts' });
  buildHead();
  render();
  serverTitle.textContent = 'on every server';
  serverEvents.addEventListener('select', (event) => choose(event.detail));
  // In the shell's Alerts tab the top bar's server may be chosen already.
  if (selectedServer()) choose(selectedServer());
  // null: the first status is always taken (an empty list too: the page then says why it is empty).
  let known = null;
  serverEvents.addEventListener('status', () => {
    fillServers();
    const names = allNames().join('\n');
    if (names === known) return;
    known = names;
    if (!server) load();
  });
  serverSelect.addEventListener('change', () => choose(serverSelect.value));
  for (const select of [stateSelect, typeSelect, frameSelect, rowsSelect]) {
    select.addEventListener('change', () => {
      page = 1;
      load();
    });
  }
  byId('alerts-filter').addEventListener('submit', (event) => event.preventDefault());
  prevButton.addEventListener('click', () => { page -= 1; load(); });
  nextButton.addEventListener('click', () => { page += 1; load(); });
  closeAll.addEventListener('click', () => setAll(closeAll, true));
  openAll.addEventListener('click', () => setAll(openAll, false));
  refreshServerStatus().catch(() => {});
}

start();
