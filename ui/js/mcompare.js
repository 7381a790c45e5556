// Configuration comparison: the global variables of the chosen servers as last collected, one
// column per server; rows whose values differ are marked, and can be shown alone.
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, showNear, whileBusy, setFieldError, clearFieldErrors } from './dom.js';
import { mountTopBar, serverEvents } from './topbar.js';
import { hasLogin } from './session.js';

const serverBox = byId('compare-servers');
const table = byId('compare-table');
const diffOnly = byId('compare-diff');
const filter = byId('compare-filter');
const errorBox = byId('compare-error');
const okBox = byId('compare-ok');

let result = null;  // { servers: [names], values: [objects], names: [variable names] }

function fillServers(names) {
  const shown = [...serverBox.querySelectorAll('input')].map((i) => i.value);
  if (shown.join('\n') === names.join('\n')) return;
  const chosen = new Set(chosenServers());
  serverBox.replaceChildren(h('legend', { text: 'Servers' }),
    ...(names.length ? names.map((n) => h('label', { class: 'check' },
      h('input', { type: 'checkbox', value: n, checked: chosen.has(n) || (chosen.size === 0 && names.length <= 4) }), n))
      : [h('span', { class: 'muted', text: 'No servers yet.' })]));
}

function chosenServers() {
  return [...serverBox.querySelectorAll('input:checked')].map((i) => i.value);
}

/** A server's answer: the object of its variables, or a text saying why there is none. */
async function variablesOf(server) {
  try {
    const reply = await call('CompareConfig', 'GetVariableDetails', { _servername: server });
    return reply && typeof reply === 'object' && !Array.isArray(reply) ? reply : {};
  } catch (e) {
    // The no-data text carries a link to the server form: only its first sentence is shown.
    const text = (e && e.message) || `${server} is not available to you.`;
    return text.split('<br')[0].trim() + (text.includes('<br') ? ' Make sure the server was collected.' : '');
  }
}

function render() {
  if (!result) return;
  const head = table.tHead.rows[0];
  head.replaceChildren(h('th', { scope: 'col', text: 'Variable' }), ...result.servers.map((s) => h('th', { scope: 'col', text: s })));
  const needle = filter.value.trim().toLowerCase();
  const body = document.createDocumentFragment();
  let shown = 0;
  let differing = 0;
  for (const name of result.names) {
    const values = result.values.map((v) => (typeof v === 'object' ? v[name] : undefined));
    const present = values.filter((v) => v !== undefined);
    const differs = present.length !== values.length || new Set(present).size > 1;
    if (differs) differing += 1;
    if (diffOnly.checked && !differs) continue;
    if (needle && !name.toLowerCase().includes(needle)) continue;
    shown += 1;
    body.append(h('tr', { class: differs ? 'differs' : null, 'data-variable': name },
      h('th', { scope: 'row', class: 'mono', text: name }),
      ...values.map((v) => h('td', { class: v === undefined ? 'muted' : 'mono', text: v === undefined ? '—' : v }))));
  }
  if (!shown) {
    body.append(h('tr', {}, h('td', { class: 'muted', colspan: String(result.servers.length + 1),
      text: diffOnly.checked ? 'No differences.' : 'No variables to show.' })));
  }
  table.tBodies[0].replaceChildren(body);
  showNear(okBox, `${result.names.length} variables, ${differing} differ${differing === 1 ? 's' : ''}.`);
}

async function compare(event) {
  event.preventDefault();
  clearFieldErrors(byId('compare-form'));
  clearMessage(errorBox);
  clearMessage(okBox);
  const servers = chosenServers();
  if (servers.length === 0) {
    const first = serverBox.querySelector('input');
    if (first) setFieldError(first, 'Choose the servers to compare.');
    else showNear(errorBox, 'There are no servers to compare yet.');
    return;
  }
  await whileBusy(byId('compare-run'), async () => {
    const values = await Promise.all(servers.map(variablesOf));
    const problems = values.map((v, i) => (typeof v === 'string' ? `${servers[i]}: ${v}` : '')).filter(Boolean);
    if (problems.length) showNear(errorBox, problems.join(' '));
    const names = new Set();
    for (const v of values) if (typeof v === 'object') Object.keys(v).forEach((n) => names.add(n));
    result = { servers, values, names: [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)) };
    render();
  }, 'Comparing…').catch((e) => showNear(errorBox, (e && e.message) || NO_PERMISSION));
}

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'serverconfig' });
  serverEvents.addEventListener('status', (event) => fillServers((event.detail || []).map((s) => String(s.Name))));
  byId('compare-form').addEventListener('submit', compare);
  diffOnly.addEventListener('change', render);
  filter.addEventListener('input', render);
}

start();
