// Configuration changes page: the times at which a server's configuration variables changed
// (TrackConfigChanges "GetAllTimestamps"), newest first, each with the variables that differ
// from the entry before it (old and new value) and the full list as it stood then on demand.
// Reached from the Server config tab; the server may be named in the address
// (mconfigchanges.html#server=<name>).
import { call } from './api.js';
import { byId, h, clearMessage, showNear, setFieldError, clearFieldErrors, whileBusy } from './dom.js';
import { mountTopBar } from './topbar.js';
import { hasLogin } from './session.js';
import { plainText, followServer, timeText } from './serverhistory.js';

const form = byId('changes-form');
const serverSelect = byId('changes-server');
const list = byId('changes-list');
const errorBox = byId('changes-error');
const okBox = byId('changes-ok');
const filterInput = byId('changes-filter');

let entries = null;  // [{ time, values: Map(name -> value), changes: [[name, old, new]] }], oldest first

function variableTable(rows, heads) {
  return h('table', { class: 'data compact' },
    h('thead', {}, h('tr', {}, ...heads.map((t) => h('th', { scope: 'col', text: t })))),
    h('tbody', {}, ...rows.map((r) => h('tr', { 'data-variable': r[0] },
      h('th', { scope: 'row', class: 'mono', text: r[0] }),
      ...r.slice(1).map((v) => h('td', { class: v === '(n/a)' ? 'muted mono' : 'mono', text: v }))))));
}

function render() {
  if (!entries) return;
  const needle = filterInput.value.trim().toLowerCase();
  const match = (name) => !needle || name.toLowerCase().includes(needle);
  const items = [];
  for (let i = entries.length - 1; i >= 0; i -= 1) {
    const entry = entries[i];
    const changes = entry.changes.filter((c) => match(c[0]));
    if (needle && i > 0 && !changes.length) continue;
    const all = [...entry.values.entries()].filter(([name]) => match(name));
    // The time is the collection's that found the change: it happened since the collection before.
    items.push(h('li', { class: 'timeline-entry', 'data-time': String(entry.time) },
      h('h3', { text: `${i === 0 ? 'Read' : 'Found'} by the collection at ${timeText(entry.time)}` }),
      i === 0
        ? h('p', { class: 'muted', text: `The earliest state in this period: ${entry.values.size} variables.` })
        : variableTable(changes.map((c) => [c[0], c[1], c[2]]), ['Variable', 'Before', 'After']),
      h('details', {}, h('summary', { text: `All ${all.length} variables at this time` }),
        variableTable(all.map(([name, value]) => [name, value]), ['Variable', 'Value']))));
  }
  list.replaceChildren(...(items.length ? items : [h('li', { class: 'muted', text: 'No change of a matching variable.' })]));
}

async function show(event) {
  event?.preventDefault();
  clearFieldErrors(form);
  clearMessage(errorBox);
  clearMessage(okBox);
  const server = serverSelect.value;
  if (!server) {
    if (serverSelect.options.length > 1) setFieldError(serverSelect, 'Choose a server.');
    else showNear(errorBox, 'There are no servers yet — add one on the Servers tab.');
    return;
  }
  const range = byId('changes-range').value;
  const now = Math.floor(Date.now() / 1000);
  const params = range === 'all'
    ? { _servername: server, _timestamptype: 'all', _starttime: 0, _endtime: now }
    : { _servername: server, _starttime: now - Number(range), _endtime: now };
  await whileBusy(byId('changes-run'), async () => {
    try {
      const reply = await call('TrackConfigChanges', 'GetAllTimestamps', params);
      if (!Array.isArray(reply)) throw new Error(`${server} is not available to you.`);
      let before = null;
      entries = reply.map((item) => {
        const values = new Map((item.Variables || []).map((v) => [String(v.Name), String(v.Value)]));
        const changes = before ? [...values.entries()].filter(([n, v]) => before.get(n) !== v).map(([n, v]) => [n, before.get(n) ?? '(n/a)', v]) : [];
        before = values;
        return { time: Number(item.TimeStamp), values, changes };
      });
      render();
      const count = Math.max(0, entries.length - 1);
      showNear(okBox, `${count} change${count === 1 ? '' : 's'} in this period.`);
    } catch (err) {
      entries = null;
      list.replaceChildren();
      showNear(errorBox, plainText(err.message));
    }
  }, 'Loading…');
}

function start() {
  if (!hasLogin()) { window.location.replace('mlogin.html'); return; }
  mountTopBar({ tabbar: byId('tabbar'), current: 'serverconfig' });
  // The changes of the top bar's server are shown at once, and again when it changes there.
  followServer(serverSelect, () => show());
  form.addEventListener('submit', show);
  filterInput.addEventListener('input', render);
}

start();
