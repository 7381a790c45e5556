// Alerts page: the alerts of the server chosen in the top bar, page by page, sortable by
// column and filtered by state, type and time frame; one alert's details; closing and reopening
// one alert or all of them.
//
// Each row of the list comes from the server as [icon HTML, "Group - Counter", time-ago text,
// action HTML, group id, counter id, state, first seen]. The icon and action cells are markup
// the server builds from fixed parts and numbers; every other text is set as text. The action
// markup names OpenEventAlert / CloseEventAlert in inline handlers, which the pages' policy never
// runs: the handler attributes are dropped and the actions they name bound to the row's own
// group and counter.
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, showNear, sortHeads, markSorted } from './dom.js';
import { mountTopBar, serverEvents, selectedServer, serverStatus, refreshServerStatus } from './topbar.js';
import { hasLogin } from './session.js';

// Table columns: the server's sort column of each heading (null: not sortable).
const COLUMNS = [
  { key: 'type', label: 'Type' },
  { key: 'grp', label: 'Alert' },
  { key: 'first_seen', label: 'First seen' },
  { key: null, label: 'State' },
];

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

function buildHead() {
  const head = table.tHead.rows[0];
  head.replaceChildren(...COLUMNS.map((c) => (c.key
    ? sortHeads([c], onSort)[0]
    : h('th', { scope: 'col', text: c.label }))));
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
// attributes are renamed before it is parsed, so no handler is ever made from it; an element
// whose handler opened or closed the alert does so, bound here, for row's group and counter.
function markup(html, row = null) {
  const template = document.createElement('template');
  template.innerHTML = String(html).replace(/([\s"'/])on([a-z]+)(\s*=)/gi, '$1data-qv-on$2$3');
  for (const el of template.content.querySelectorAll('*')) {
    const handler = el.getAttribute('data-qv-onclick') || '';
    for (const name of el.getAttributeNames()) {
      if (name.startsWith('data-qv-on')) el.removeAttribute(name);
    }
    const closing = handler.includes('CloseEventAlert');
    if (row && (closing || handler.includes('OpenEventAlert'))) {
      el.addEventListener('click', (event) => setOne(event, row[4], row[5], closing));
    }
  }
  const cell = h('td');
  cell.append(template.content);
  return cell;
}

function render() {
  const body = table.tBodies[0];
  if (!server) {
    body.replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: '4', text: 'Choose a server in the top bar to see its alerts.' })));
  } else if (!rows.length) {
    body.replaceChildren(h('tr', {}, h('td', { class: 'muted', colspan: '4', text: 'No alerts match these filters.' })));
  } else {
    body.replaceChildren(...rows.map((r) => {
      const name = h('button', { type: 'button', class: 'link', text: String(r[1]) });
      name.addEventListener('click', () => showDetails(r));
      return h('tr', { 'data-gid': String(r[4]), 'data-cid': String(r[5]), 'data-state': String(r[6]) },
        markup(r[0]), h('td', {}, name), h('td', { text: String(r[2]) }), markup(r[3], r));
    }));
  }
  pageText.textContent = pages ? `Page ${page} of ${pages}` : '';
  prevButton.disabled = page <= 1;
  nextButton.disabled = page >= pages;
  closeAll.disabled = !server;
  openAll.disabled = !server;
}

async function load() {
  if (!server) {
    rows = [];
    pages = 0;
    render();
    return;
  }
  const mine = ++loading;
  clearMessage(errorBox);
  try {
    const reply = await call('EventLog', 'GetEventData', {
      rows: rowsSelect.value, page: String(page), _sortorder: sortDir > 0 ? 'ASC' : 'DESC', _sortcolumn: sortKey,
      _servername: server, _serverid: serverDir(server), ...timeFrame(),
      _alerttype: stateSelect.value, _subalerttype: typeSelect.value,
    });
    if (mine !== loading) return;
    const list = reply && typeof reply === 'object' ? reply : {};
    rows = Array.isArray(list.data) ? list.data : Array.isArray(list.first_seen) ? list.first_seen : [];
    pages = Number(list.total) || 0;
    page = Number(list.page) || (pages ? 1 : 0) || 1;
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
      _serverid: serverDir(server), _groupid: String(row[4]), _counterid: String(row[5]), _timestamp: String(row[7]),
    }, { errorTarget: errorBox });
    const info = Array.isArray(reply) && reply[0] ? reply[0] : {};
    const labels = [['Group', 'Group'], ['Name', 'Counter'], ['Type', 'Type'], ['Threshold', 'Threshold'],
      ['Value', 'Value'], ['ClosedTime', 'Last seen'], ['IgnoredTimestamp', 'Closed on'], ['AdviceText', 'Advice']];
    byId('alert-details-title').textContent = String(row[1]);
    byId('alert-details-list').replaceChildren(...labels.filter(([k]) => info[k] !== undefined)
      .flatMap(([k, label]) => [h('dt', { text: label }), h('dd', { text: String(info[k]) })]));
    details.hidden = false;
  } catch {
    // Shown beside the list by the call.
  }
}

async function setOne(event, gid, cid, closing) {
  if (event) event.preventDefault();
  clearMessage(okBox);
  try {
    await call('EventLog', 'EnableOrIgnoreAlert', {
      _serverid: serverDir(server), _groupid: String(gid), _counterid: String(cid), _rowid: '0', _ignoredval: closing ? '0' : '1',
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
    await call('EventLog', 'OpenOrCloseAllAlerts', { _servername: server, _groupid: '0', _counterid: '0', _value: closing ? '0' : '1' });
    showNear(okBox, closing ? 'Every open alert was closed.' : 'Every closed alert was reopened.');
    page = 1;
    await load();
  } catch (e) {
    showFailure(e && e.message);
  } finally {
    button.replaceChildren(...original);
    button.disabled = !server;
  }
}

function choose(name) {
  if (name === server) return;
  server = name || '';
  byId('alerts-server').textContent = server ? `on ${server}` : '';
  page = 1;
  details.hidden = true;
  load();
}

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'servers' });
  buildHead();
  render();
  serverEvents.addEventListener('select', (event) => choose(event.detail));
  serverEvents.addEventListener('status', () => {
    if (!server && selectedServer()) choose(selectedServer());
  });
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
