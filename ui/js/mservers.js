// Servers page: the server list with each server's health (refreshed in place from the top
// bar's periodic status request), search and sorting; the add, edit and duplicate form with
// direct, TLS and SSH-tunnel connections, the connection tests, the log sections and delete; the
// registration of a server's replicas and Galera nodes; each server's collection and alert
// switches and, for administrators, the switches of all servers; each server's diagnostics
// report and, when it has rows, its long-running-query log as downloads. Server texts are shown as
// text; the tests' "<br/>" and line-feed breaks become separate lines.
import { call, firstRecord, download, NO_PERMISSION } from './api.js';
import {
  byId, h, showMessage, clearMessage, whileBusy, showNear, checkFields, clearFieldErrors, required, wholeNumberIn, setFieldError,
  sortHeads, markSorted,
} from './dom.js';
import { hasLogin, flag } from './session.js';
import { textField, selectField, checkbox, rowButton, confirmDialog } from './admin.js';
import { mountTopBar, serverEvents, serverStatus, noServerText } from './topbar.js';
import { summarize } from './testsummary.js';
import { logSections } from './serverlogs.js';
import { cloudSection } from './servercloud.js';
import { recipients } from './recipients.js';
import { returnFocus } from './dialog.js';

const MASK = 'xxxxxxxxx';
const CONNECT_TIMEOUT_S = '30';
const NO_EDIT = 'Your account may not add, change or delete servers. An administrator can give you the right "Edit servers".';
const listError = byId('servers-error');
const listOk = byId('servers-ok');
const search = byId('servers-search');
// Kept as elements: the list's handlers also run while the shell shows another tab and the page
// is out of the document.
const table = byId('servers-table');
const count = byId('servers-count');
let servers = [];
let sortKey = 'name';
let sortDir = 1;
let formResult = null;

const NO_DELETE = 'Deleting a server needs every permission (edit servers, kill queries, flush status, close alerts, show query literals). An administrator can give them.';
const canEdit = () => flag('IsAdmin') || flag('HasServerEdit');
// The server deletes only for a user who holds every permission.
const canDelete = () => flag('IsAdmin') ||
  ['HasServerEdit', 'HasKillQuery', 'HasFlushStatus', 'HasCloseAlert', 'HasShowLiterals'].every((name) => flag(name));

/** A stored interval in seconds as the list shows it: whole minutes as minutes, else seconds. */
function intervalText(seconds) {
  const n = Number(seconds) || 0;
  return n >= 60 && n % 60 === 0 ? `${n / 60} min` : `${n} s`;
}

/** Fills a new server's alert fields from the defaults kept for new servers (Settings page); a
 * field the user changed while they loaded keeps the user's value. */
async function applyServerDefaults(f, sync) {
  const keys = ['mail', 'mailAll', 'mailCritical', 'mailWarning', 'trap', 'syslog', 'slack', 'slackRule', 'pagerDuty',
    'pagerDutyRule', 'retries', 'stable', 'remind', 'reminder', 'restart', 'configChange'];
  const touched = new Set();
  for (const key of keys) {
    for (const type of ['input', 'change']) f[key].input.addEventListener(type, () => touched.add(key));
  }
  let d;
  try {
    d = await call('PrefMgr', 'GetServerDefaults');
    if (typeof d === 'string') d = JSON.parse(d);
  } catch {
    return; // the page's own starting values stay
  }
  if (!d || typeof d !== 'object' || !f.mail.input.isConnected) return;
  const on = (v) => String(v) === '1';
  const lists = recipients(d.to_email);
  const values = {
    mail: on(d.is_send_mail), mailAll: lists.All || '', mailCritical: lists.Critical || '',
    mailWarning: lists.Warning || '', trap: on(d.is_send_trap), syslog: on(d.is_write_to_syslog),
    slack: on(d.is_send_slack), slackRule: d.slack_rulename || '', pagerDuty: on(d.is_send_pagerduty),
    pagerDutyRule: d.pager_duty_rulename || '', retries: String(d.notify_down_count || 1),
    stable: on(d.notify_back_up), remind: on(d.notify_till_stable), reminder: String(d.reminder_interval ?? 0),
    restart: on(d.notify_server_restart), configChange: on(d.notify_server_config_change),
  };
  for (const key of keys) {
    if (touched.has(key)) continue;
    if (typeof values[key] === 'boolean') f[key].input.checked = values[key];
    else f[key].input.value = values[key];
  }
  sync();
}

function lines(text) {
  const parts = String(text ?? '').split(/<br\s*\/?>|\n/i);
  const out = [];
  parts.forEach((part, i) => { if (i) out.push(h('br')); out.push(document.createTextNode(part)); });
  return out;
}

/** Clears every message of the page: each action starts without the last one's messages. */
function clearAll() {
  clearMessage(listError);
  clearMessage(listOk);
  for (const row of table.querySelectorAll('tr.row-message')) row.remove();
  if (formResult) formResult.hidden = true;
  clearFieldErrors(byId('server-form'));
}

// ---------- health ----------

function health(status) {
  if (!status) return { sev: 'sev-unknown', label: 'Unknown', rank: 4 };
  if (status.IsCapture !== '1') return { sev: 'sev-unknown', label: 'Collection off', rank: 3 };
  if (status.IsAvailable !== '1') return { sev: 'sev-critical', label: 'Not available', rank: 0 };
  if (Number(status.Critical) > 0) return { sev: 'sev-critical', label: 'Available', rank: 1 };
  if (Number(status.Warnings) > 0) return { sev: 'sev-warning', label: 'Available', rank: 2 };
  return { sev: 'sev-ok', label: 'Available', rank: 2.5 };
}

// The last status reply by server name (rebuilt at each refresh: thousands of rows stay cheap).
let statusByName = new Map();

function indexStatus() {
  statusByName = new Map((serverStatus() || []).map((s) => [s.Name, s]));
}

function statusOf(name) {
  return statusByName.get(name) || null;
}

function fillStatusCell(cell, status) {
  const state = health(status);
  // The dot tells availability; the counts beside it tell the alerts.
  const dotClass = state.label === 'Not available' ? 'sev-critical' : state.label === 'Available' ? 'sev-ok' : 'sev-unknown';
  const parts = [h('span', { class: `sev-dot ${dotClass}`, 'aria-hidden': 'true' }), h('span', { class: 'status-label', text: state.label })];
  const critical = status && status.IsCapture === '1' ? Number(status.Critical) || 0 : 0;
  const warnings = status && status.IsCapture === '1' ? Number(status.Warnings) || 0 : 0;
  if (critical) parts.push(h('span', { class: 'sev-badge sev-critical', title: `${critical} critical alerts`, text: String(critical) }));
  if (warnings) parts.push(h('span', { class: 'sev-badge sev-warning', title: `${warnings} warning alerts`, text: String(warnings) }));
  cell.replaceChildren(h('span', { class: 'status' }, ...parts));
  cell.dataset.state = state.label;
  cell.title = `${state.label}${critical || warnings ? `: ${critical} critical, ${warnings} warning alerts` : ''}`;
}

/** Puts the last status into the rows in place; the table is rebuilt only when a status sort changes order. */
function updateHealth() {
  indexStatus();
  const rows = [...table.tBodies[0].rows].filter((row) => row.dataset.server !== undefined);
  if (sortKey === 'status') {
    const order = rows.map((row) => row.dataset.server);
    if (visibleServers().map((s) => s.Name).join('\n') !== order.join('\n')) {
      render();
      return;
    }
  }
  for (const row of rows) {
    const cell = row.querySelector('td.status-cell');
    if (cell) fillStatusCell(cell, statusOf(row.dataset.server));
  }
}

// ---------- list ----------

const COLUMNS = [
  { key: 'status', label: 'Status', value: (s) => health(statusOf(s.Name)).rank },
  { key: 'name', label: 'Name', value: (s) => String(s.Name).toLowerCase() },
  { key: 'host', label: 'Host', value: (s) => String(s.Host).toLowerCase() },
  { key: 'port', label: 'Port', value: (s) => Number(s.Port) || 0, num: true },
  { key: 'tags', label: 'Tags', value: (s) => String(s.Tags || '').toLowerCase() },
  { key: 'collecting', label: 'Collecting', value: (s) => (s.IsCapture === '1' ? Number(s.CaptureInterval) || 0 : Infinity) },
];

function buildHead() {
  const row = table.tHead.rows[0];
  row.replaceChildren(...sortHeads(COLUMNS, (key) => {
    if (sortKey === key) sortDir = -sortDir;
    else { sortKey = key; sortDir = 1; }
    render();
  }), h('th', { scope: 'col', class: 'actions-head' }, h('span', { class: 'visually-hidden', text: 'Actions' })));
}

function matches(s, words) {
  const hay = `${s.Name} ${s.Tags || ''}`.toLowerCase();
  return words.every((w) => hay.includes(w));
}

function ellipsis(text, strong = false) {
  const inner = strong ? h('strong', { text }) : document.createTextNode(text);
  return h('div', { class: 'ellipsis', title: text }, inner);
}

function editButton(label, onClick, title, allowed = canEdit(), why = NO_EDIT) {
  const button = rowButton(label, onClick, title);
  if (!allowed) {
    button.disabled = true;
    button.title = why;
  }
  return button;
}

function searchWords() {
  return search.value.trim().toLowerCase().split(/\s+/).filter(Boolean);
}

/** The servers the search lets through, in the chosen order. */
function visibleServers() {
  const column = COLUMNS.find((c) => c.key === sortKey) || COLUMNS[1];
  const words = searchWords();
  return servers.filter((s) => matches(s, words)).sort((a, b) => {
    const x = column.value(a);
    const y = column.value(b);
    return (x < y ? -1 : x > y ? 1 : 0) * sortDir || String(a.Name).localeCompare(String(b.Name));
  });
}

function render() {
  markSorted(table.tHead.rows[0], sortKey, sortDir);
  const words = searchWords();
  const shown = visibleServers();
  const body = table.tBodies[0];
  body.replaceChildren(...shown.map((s) => {
    const status = h('td', { class: 'status-cell' });
    fillStatusCell(status, statusOf(s.Name));
    return h('tr', { 'data-server': s.Name },
      status,
      h('td', { class: 'name-cell' }, ellipsis(s.Name, true)),
      h('td', { class: 'host-cell' }, ellipsis(s.Host)),
      h('td', { class: 'num', text: s.Port }),
      h('td', { class: 'tags-cell' }, ellipsis(s.Tags || '')),
      h('td', { text: s.IsCapture === '1' ? `Every ${intervalText(s.CaptureInterval)}` : 'No' }),
      h('td', { class: 'row-actions' },
        editButton('Edit', () => openForm(s, 'Edit'), `Edit ${s.Name}`),
        editButton('Duplicate', () => openForm(s, 'Duplicate'), `Duplicate ${s.Name}`),
        editButton(s.IsCapture === '1' ? 'Stop collection' : 'Start collection',
          (event) => switchServer(s.Name, s.IsCapture === '1' ? 'stop' : 'start', event.currentTarget),
          `${s.IsCapture === '1' ? 'Stop' : 'Start'} data collection of ${s.Name}`),
        editButton(alertsOn(s) ? 'Disable alerts' : 'Enable alerts',
          (event) => (alertsOn(s) ? switchServer(s.Name, 'disablealerts', event.currentTarget) : enableAlerts(s, event.currentTarget)),
          `${alertsOn(s) ? 'Disable' : 'Enable'} every alert channel of ${s.Name}`),
        editButton('Delete', (event) => deleteServer(s.Name, event.currentTarget), `Delete ${s.Name}`,
          canEdit() && canDelete(), canEdit() ? NO_DELETE : NO_EDIT),
        rowButton('Diagnostics', (event) => downloadFile(s.Name, 'GetDiagnostics', event.currentTarget),
          `Download the diagnostics report of ${s.Name} (settings only, no host names or secrets)`),
        longQueryControl(s.Name)));
  }));
  if (!servers.length) {
    body.append(h('tr', {}, h('td', { colspan: '7', class: 'muted empty-row', text: canEdit() ? 'No servers yet — add one.' : noServerText() })));
  } else if (!shown.length) {
    body.append(h('tr', {}, h('td', { colspan: '7', class: 'muted empty-row', text: 'No server matches the search.' })));
  }
  count.textContent = words.length ? `${shown.length} of ${servers.length}` : String(servers.length);
}

async function loadServers() {
  const reply = await call('ConnectionMgr', 'GetSelectedServerDetails', {}, { errorTarget: listError });
  servers = Array.isArray(reply) ? reply : [];
  indexStatus();
  render();
  loadLongQueryCounts();
}

// ---------- downloads: diagnostics report, long-running-query log ----------

/** Per server: { ok } once the count answered "1", else { ok: false, text } with its message. */
const longQueries = new Map();

async function loadLongQueryCounts() {
  // The log is the Process list page's: without that page there is nothing to ask for.
  if (!flag('HasProcesslist')) return;
  const names = servers.map((s) => s.Name);
  await Promise.all(names.map(async (name) => {
    try {
      const reply = await call('ConnectionMgr', 'GetLongRunningQueryCount', { _servername: name });
      longQueries.set(name, String(reply) === '1' ? { ok: true } : { ok: false, text: String(reply ?? '') });
    } catch (e) {
      longQueries.set(name, { ok: false, text: e.message });
    }
  }));
  render();
}

/** The CSV download of a server whose log has rows; else a muted note with the reason. */
function longQueryControl(name) {
  if (!flag('HasProcesslist')) return h('span');
  const state = longQueries.get(name);
  if (state && state.ok) {
    return rowButton('Long queries (CSV)', (event) => downloadFile(name, 'LongRunningQueryLog', event.currentTarget),
      `Download the long-running-query log of ${name}`);
  }
  return h('span', { class: 'muted lrq-note', text: state ? 'No long queries' : '', title: state ? state.text : null });
}

async function downloadFile(name, action, button) {
  clearAll();
  try {
    await whileBusy(button, () => download('ConnectionMgr', action, { _servername: name }), 'Preparing…');
  } catch (e) {
    rowMessage(name, e.message);
  }
}

/** A message in a row of its own right under the server's row. */
function rowMessage(name, text) {
  const row = [...table.tBodies[0].rows].find((r) => r.dataset.server === name);
  const line = h('p', { class: 'form-error', role: 'alert', text });
  const tr = h('tr', { class: 'row-message' }, h('td', { colspan: '7' }, line));
  if (row) row.after(tr);
  else table.tBodies[0].prepend(tr);
  line.scrollIntoView({ block: 'nearest' });
}

const ALERT_KEYS = ['IsSendMail', 'IsSendTrap', 'IsWriteToSyslog', 'IsSendSlack', 'IsSendPagerDuty'];
/** A server's alerts count as on while any of its channels is. */
function alertsOn(s) {
  return ALERT_KEYS.some((key) => String(s[key]) === '1');
}

/**
 * A question in a modal dialog: resolves true when the user confirms. details: nodes under the
 * text; danger: a red button for a step that deletes or cannot be undone. Focus starts on Cancel
 * and goes back to the opener.
 */
function askDialog({ title, text, details = [], confirmLabel, danger = false, opener = document.activeElement }) {
  return new Promise((resolve) => {
    const yes = h('button', { type: 'button', class: `btn ${danger ? 'btn-danger' : 'btn-primary'}`, text: confirmLabel });
    const no = h('button', { type: 'button', class: 'btn', text: 'Cancel' });
    const dialog = h('dialog', { class: 'dialog', 'aria-label': title },
      h('div', { class: 'dialog-body' }, h('h2', { text: title }), h('p', { text }), ...details,
        h('div', { class: 'dialog-actions' }, no, yes)));
    let answer = false;
    let refocus = true;
    yes.addEventListener('click', () => { answer = true; dialog.close(); });
    no.addEventListener('click', () => dialog.close());
    // A link inside that opens something else keeps the focus where it leads.
    dialog.addEventListener('leave', () => { refocus = false; dialog.close(); });
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (refocus) returnFocus(opener);
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    no.focus();
  });
}

// The five alert channels "Enable alerts" switches on, and what each needs to reach anyone.
const CHANNELS = [
  { key: 'IsSendMail', label: 'Mail', lacks: (s) => (Object.values(recipients(s.ToEmail)).some((v) => String(v ?? '').trim()) ? '' : 'no recipients') },
  { key: 'IsSendTrap', label: 'SNMP traps', lacks: () => '' },
  { key: 'IsWriteToSyslog', label: 'Syslog', lacks: () => '' },
  { key: 'IsSendSlack', label: 'Slack', lacks: (s) => (String(s.SlackRuleName ?? '').trim() ? '' : 'no Slack rule') },
  { key: 'IsSendPagerDuty', label: 'PagerDuty', lacks: (s) => (String(s.PagerDutyRuleName ?? '').trim() ? '' : 'no PagerDuty rule') },
];

/** The link that opens a server's form at its alert settings (also as mservers.html#alerts=<name>). */
function alertSettingsLink(s) {
  const link = h('a', { href: `#alerts=${encodeURIComponent(s.Name)}`, class: 'alert-settings-link', text: `Open the alert settings of ${s.Name}` });
  link.addEventListener('click', (event) => {
    event.preventDefault();
    link.closest('dialog')?.dispatchEvent(new Event('leave'));
    openForm(s, 'Edit', 'alerts');
  });
  return link;
}

/** "Enable alerts" switches every channel on: the user confirms, told which channels reach nobody yet. */
async function enableAlerts(s, button) {
  clearAll();
  const lacking = CHANNELS.map((c) => ({ ...c, why: c.lacks(s) })).filter((c) => c.why);
  const details = lacking.length
    ? [h('p', { text: 'These channels lack settings and send nothing until they are filled in:' }),
      h('ul', { class: 'lacking-channels' }, ...lacking.map((c) => h('li', { text: `${c.label}: ${c.why}` }))),
      h('p', {}, alertSettingsLink(s))]
    : [];
  const yes = await askDialog({
    title: `Enable alerts of ${s.Name}`,
    text: `Switches on all five alert channels of ${s.Name}: ${CHANNELS.map((c) => c.label).join(', ')}. Mail, SNMP traps, Slack and PagerDuty also need their entries on the Settings page.`,
    details,
    confirmLabel: 'Enable alerts',
    opener: button,
  });
  if (yes) await switchServer(s.Name, 'enablealerts', button);
}

/** Switches collection or alerts of one server ("start", "stop", "enablealerts", "disablealerts"). */
async function switchServer(name, action, button) {
  clearAll();
  let reply;
  try {
    reply = await whileBusy(button, () => call('ConnectionMgr', 'ConnectionAPI', { _val: 'ui', server_name: name, _actionvalue: action }), 'Switching…');
  } catch (e) {
    rowMessage(name, e.message);
    return;
  }
  await loadServers();
  showNear(listOk, String(reply).replace(/<br\s*\/?>/gi, ' '));
}

// ---------- maintenance: the switches of all servers ----------

async function loadMaintenance() {
  const panel = byId('maintenance-panel');
  if (!flag('IsAdmin')) return;
  const state = await call('ConnectionMgr', 'MaintenanceOptions', {}, { errorTarget: byId('maintenance-error') });
  const collectionOff = state && state.DataCollectionDisabled === '1';
  const alertsOff = state && state.NotificationDisabled === '1';
  const row = (label, off, onText, offText, action) => {
    const button = h('button', { type: 'button', class: 'btn', text: off ? onText : offText });
    button.addEventListener('click', async () => {
      clearMessage(byId('maintenance-error'));
      clearMessage(byId('maintenance-ok'));
      try {
        const reply = await whileBusy(button, () => call('ConnectionMgr', 'ConnectionAPI',
          { _val: 'ui', server_name: 'all', _actionvalue: off ? action[0] : action[1] }), 'Switching…');
        await loadMaintenance();
        showNear(byId('maintenance-ok'), String(reply).replace(/<br\s*\/?>/gi, ' '));
        await loadServers();
      } catch (e) {
        showNear(byId('maintenance-error'), e.message);
      }
    });
    return h('div', { class: 'maintenance-row' },
      h('span', { class: `sev-dot ${off ? 'sev-warning' : 'sev-ok'}`, 'aria-hidden': 'true' }),
      h('span', { class: 'maintenance-state', text: `${label}: ${off ? 'off for all servers' : 'on'}` }), button);
  };
  byId('maintenance-body').replaceChildren(
    row('Data collection', collectionOff, 'Start collection on all servers', 'Stop collection on all servers', ['start', 'stop']),
    row('Alerts', alertsOff, 'Enable alerts on all servers', 'Disable alerts on all servers', ['enablealerts', 'disablealerts']));
  panel.hidden = false;
}

async function deleteServer(name, button) {
  clearAll();
  const yes = await confirmDialog({ title: 'Delete server', text: `Delete ${name} and all its collected data?`, opener: button });
  if (!yes) return;
  let reply;
  try {
    reply = await whileBusy(button, () => call('ConnectionMgr', 'Delete', { name, server_name: name }), 'Deleting…');
  } catch (e) {
    rowMessage(name, e.message);
    return;
  }
  await loadServers();
  showNear(listOk, String(reply || `Connection ${name} deletion successful`));
}

/** The result line beside near: ok true, false, or null while the action runs. */
function showResult(near, ok, text, details = '', place = 'after') {
  formResult.className = ok === null ? 'form-result form-pending' : ok ? 'form-result form-ok' : 'form-result form-error';
  const children = [h('p', { class: 'result-line' }, ...lines(text))];
  if (details) {
    children.push(h('details', {}, h('summary', { text: 'Details' }), h('p', { class: 'mono details-text' }, ...lines(details))));
  }
  formResult.replaceChildren(...children);
  if (place === 'before') near.before(formResult);
  else near.after(formResult);
  formResult.hidden = false;
  formResult.scrollIntoView({ block: 'nearest' });
}

// ---------- form ----------

function textArea(label) {
  const id = `ta-${label.replace(/\W+/g, '-')}`;
  const input = h('textarea', { id, rows: '4', spellcheck: 'false' });
  return { row: h('div', { class: 'field' }, h('label', { for: id, text: label }), input), input };
}

function sized(field, cls) {
  field.input.classList.add(cls);
  return field;
}

function openForm(record, action, focusGroup = '') {
  clearAll();
  const panel = byId('server-form-panel');
  const form = byId('server-form');
  const editing = action === 'Edit';
  byId('server-form-title').textContent = editing ? `Edit ${record.Name}` : action === 'Duplicate' ? 'Duplicate server' : 'Add server';
  const f = {
    name: sized(textField('Name'), 'w-name'), host: sized(textField('Host'), 'w-host'), port: sized(textField('Port'), 'w-port'),
    user: sized(textField('User'), 'w-user'),
    password: sized(textField('Password', { type: 'password' }), 'w-user'),
    explainUser: sized(textField('Explain account user'), 'w-user'),
    explainPassword: sized(textField('Explain account password', { type: 'password', autocomplete: 'new-password' }), 'w-user'),
    type: selectField('Connection', [{ value: '0', label: 'Direct' }, { value: '2', label: 'TLS' }, { value: '1', label: 'SSH tunnel' }]),
    ca: textArea('CA certificate'),
    sshHost: sized(textField('SSH host'), 'w-host'), sshPort: sized(textField('SSH port'), 'w-port'),
    sshUser: sized(textField('SSH user'), 'w-user'),
    sshAuth: selectField('SSH login', [{ value: '2', label: 'Password' }, { value: '1', label: 'Private key' }]),
    sshPassword: sized(textField('SSH password', { type: 'password' }), 'w-user'),
    sshKey: textArea('SSH private key'), sshPassphrase: sized(textField('Key passphrase', { type: 'password' }), 'w-user'),
    os: checkbox('Collect host figures over SSH (Linux)'),
    replicas: checkbox('Also monitor every replica below this server'),
    galera: checkbox('Also monitor every other node of its Galera cluster'),
    interval: sized(textField('Collection interval', { hint: '1 to 86400 seconds' }), 'w-port'),
    intervalUnit: selectField('Interval unit', [{ value: 'Second(s)', label: 'seconds' }, { value: 'Minute(s)', label: 'minutes' }]),
    repl: checkbox('This server is a replica (monitor its replication)'),
    mail: checkbox('Send alert mails'),
    mailAll: sized(textField('Mail recipients (every alert)', { hint: 'Addresses separated by commas' }), 'w-name'),
    mailCritical: sized(textField('Mail recipients (Critical alerts)'), 'w-name'),
    mailWarning: sized(textField('Mail recipients (Warning alerts)'), 'w-name'),
    trap: checkbox('Send SNMP traps'),
    syslog: checkbox('Write alerts to syslog'),
    slack: checkbox('Post alerts to Slack'),
    slackRule: sized(textField('Slack rule of the alerts'), 'w-user'),
    pagerDuty: checkbox('Send alerts to PagerDuty'),
    pagerDutyRule: sized(textField('PagerDuty rule of the alerts'), 'w-user'),
    retries: sized(textField('Alert after this many failed checks', { hint: '1 or more' }), 'w-port'),
    stable: checkbox('Notify when an alert is back to stable'),
    remind: checkbox('Remind until the alert is stable'),
    reminder: sized(textField('Reminder every this many checks', { hint: '0: no reminders' }), 'w-port'),
    restart: checkbox('Notify when the server restarts'),
    configChange: checkbox('Notify when the server configuration changes'),
    tags: sized(textField('Tags', { hint: 'Separated by blanks' }), 'w-name'),
  };
  const r = record || {};
  f.name.input.value = action === 'Duplicate' ? `${r.Name}-copy` : (r.Name || '');
  f.host.input.value = r.Host || '127.0.0.1';
  f.port.input.value = r.Port || '3306';
  f.user.input.value = r.UserName || '';
  f.password.input.value = record ? MASK : '';
  // The explain password is shown masked when one is stored; the mask sent back keeps it.
  f.explainUser.input.value = r.UserNameExplain || '';
  f.explainPassword.input.value = r.PasswordExplain ? MASK : '';
  f.type.input.value = r.ConnectionType || '0';
  f.ca.input.value = r['CA-Certificate'] || '';
  // The SSH group shows the login in use: the tunnel's (the host login too when it is the
  // tunnel's own), or the host login of a server that keeps it apart and has no tunnel. The
  // other one stays as stored.
  const separateLogin = Boolean(record) && String(r.SameAsTunnel) === '0' && r.IsSSH === '1' && r.ConnectionType !== '1';
  const login = separateLogin
    ? { host: r.HostSystem, port: r.PortSystem, user: r.UserNameSystem, auth: r.AuthtypeSystem, key: r.PrivateKeySystem, passphrase: r.PassphraseSystem }
    : { host: r.HostTunnel, port: r.PortTunnel, user: r.UserNameTunnel, auth: r.AuthtypeTunnel, key: r.PrivateKeyTunnel, passphrase: r.PassphraseTunnel };
  f.sshHost.input.value = login.host || '';
  f.sshPort.input.value = login.port && login.port !== '0' ? login.port : '22';
  f.sshUser.input.value = login.user || '';
  f.sshAuth.input.value = login.auth === '1' ? '1' : '2';
  f.sshPassword.input.value = record ? MASK : '';
  f.sshKey.input.value = login.key || '';
  f.sshPassphrase.input.value = login.passphrase || '';
  f.os.input.checked = r.IsSSH === '1';
  // The interval comes back in the unit it was stored in: whole minutes as minutes, else seconds.
  const storedInterval = Number(r.CaptureInterval) || 0;
  const inMinutes = !storedInterval || storedInterval % 60 === 0;
  f.interval.input.value = storedInterval ? String(inMinutes ? storedInterval / 60 : storedInterval) : '5';
  f.intervalUnit.input.value = inMinutes ? 'Minute(s)' : 'Second(s)';
  // The range beside the interval is that of the unit chosen.
  const intervalHint = () => {
    const hint = f.interval.row.querySelector('.hint');
    if (hint) hint.textContent = f.intervalUnit.input.value === 'Second(s)' ? '1 to 86400 seconds' : '1 to 1440 minutes';
  };
  intervalHint();
  f.intervalUnit.input.addEventListener('change', intervalHint);
  f.repl.input.checked = r.IsRepl === '1';
  const lists = recipients(r.ToEmail);
  f.mail.input.checked = r.IsSendMail === '1';
  f.mailAll.input.value = lists.All || '';
  f.mailCritical.input.value = lists.Critical || '';
  f.mailWarning.input.value = lists.Warning || '';
  f.trap.input.checked = r.IsSendTrap === '1';
  f.syslog.input.checked = r.IsWriteToSyslog === '1';
  f.slack.input.checked = r.IsSendSlack === '1';
  f.slackRule.input.value = r.SlackRuleName || '';
  f.pagerDuty.input.checked = r.IsSendPagerDuty === '1';
  f.pagerDutyRule.input.value = r.PagerDutyRuleName || '';
  f.retries.input.value = r.NotifyDownCount && r.NotifyDownCount !== '0' ? r.NotifyDownCount : '1';
  f.stable.input.checked = r.NotifyBackUp === '1';
  f.remind.input.checked = r.NotifyTillStable === '1';
  f.reminder.input.value = r.ReminderInterval || '0';
  f.restart.input.checked = r.NotifyServerRestart === '1';
  f.configChange.input.checked = record ? r.NotifyServerConfigChange === '1' : true;
  // The recipients are sent only once edited: a list the page did not touch stays as stored.
  let recipientsTouched = !record;
  for (const key of ['mailAll', 'mailCritical', 'mailWarning']) f[key].input.addEventListener('input', () => { recipientsTouched = true; });
  f.tags.input.value = r.Tags || '';
  const typed = { password: !record, ssh: !record, ca: !record };
  f.password.input.addEventListener('input', () => { typed.password = true; });
  f.sshPassword.input.addEventListener('input', () => { typed.ssh = true; });
  f.ca.input.addEventListener('input', () => { typed.ca = true; });

  const mysqlTest = h('div', { class: 'group-actions' });
  const sshTest = h('div', { class: 'group-actions' });
  const general = h('fieldset', { class: 'group' }, h('legend', { text: 'Server' }),
    f.name.row, f.tags.row, h('div', { class: 'field-pair' }, f.interval.row, f.intervalUnit.row), f.os.row, f.repl.row, f.replicas.row, f.galera.row,
    h('p', { class: 'hint', text: 'Found servers are added with this server\'s user, password, port and settings; the MySQL test reports whether they answer.' }));
  const alerts = h('fieldset', { class: 'group' }, h('legend', { text: 'Alerts' }),
    f.mail.row, f.mailAll.row, f.mailCritical.row, f.mailWarning.row, f.trap.row, f.syslog.row,
    f.slack.row, f.slackRule.row, f.pagerDuty.row, f.pagerDutyRule.row, f.retries.row,
    f.stable.row, f.remind.row, f.reminder.row, f.restart.row, f.configChange.row);
  const mysql = h('fieldset', { class: 'group' }, h('legend', { text: 'MySQL connection' }),
    h('div', { class: 'field-pair' }, f.host.row, f.port.row), f.user.row, f.password.row, f.type.row, mysqlTest);
  const explain = h('fieldset', { class: 'group', id: 'explain-group' }, h('legend', { text: 'Explain account' }),
    h('p', { class: 'hint', text: 'The account EXPLAIN uses for statements read from logs, on a connection of its own, never the monitoring account. It must hold nothing but SELECT on the application\'s schemas. Without it, logged statements are not explained.' }),
    f.explainUser.row, f.explainPassword.row);
  const tls = h('fieldset', { class: 'group' }, h('legend', { text: 'TLS' }), f.ca.row);
  const ssh = h('fieldset', { class: 'group' }, h('legend', { text: 'SSH' }),
    h('div', { class: 'field-pair' }, f.sshHost.row, f.sshPort.row), f.sshUser.row, f.sshAuth.row,
    f.sshPassword.row, f.sshKey.row, f.sshPassphrase.row, sshTest);
  const sync = () => {
    tls.hidden = f.type.input.value !== '2';
    ssh.hidden = f.type.input.value !== '1' && !f.os.input.checked;
    const byKey = f.sshAuth.input.value === '1';
    f.sshPassword.row.hidden = byKey;
    f.sshKey.row.hidden = !byKey;
    f.sshPassphrase.row.hidden = !byKey;
    for (const key of ['mailAll', 'mailCritical', 'mailWarning']) f[key].row.hidden = !f.mail.input.checked;
    f.slackRule.row.hidden = !f.slack.input.checked;
    f.pagerDutyRule.row.hidden = !f.pagerDuty.input.checked;
    f.reminder.row.hidden = !f.remind.input.checked;
  };
  for (const key of ['mail', 'slack', 'pagerDuty', 'remind']) f[key].input.addEventListener('change', sync);
  f.type.input.addEventListener('change', sync);
  f.os.input.addEventListener('change', sync);
  // The note that a log test needs the SSH login goes once the login is asked for.
  f.os.input.addEventListener('change', () => clearFieldErrors(f.os.row));
  f.sshAuth.input.addEventListener('change', sync);
  sync();
  // A new server starts from the alert settings kept for new servers.
  if (!record) applyServerDefaults(f, sync);
  formResult = h('div', { id: 'server-form-result', role: 'status', hidden: true });
  // The provider's metric interface replaces SSH for the host figures of a cloud server.
  const cloud = cloudSection(record, {
    linux: f.os.input, onChange: sync, params: () => params(), clear: clearAll,
    report: (near, ok, text) => showResult(near, ok, text),
  });

  let logs = null;
  // The login SFTP reads the logs with: the stored system login when it is kept apart from the
  // tunnel's, else the SSH group's (host figures without a tunnel default to the MySQL host).
  const sshAccount = () => {
    if (record && String(r.SameAsTunnel) === '0' && r.UserNameSystem && !(separateLogin && f.type.input.value !== '1')) {
      return `${r.UserNameSystem}@${r.HostSystem || r.Host || ''}:${r.PortSystem || '22'}`;
    }
    if (f.type.input.value !== '1' && !f.os.input.checked) return '';
    const user = f.sshUser.input.value.trim();
    const host = f.sshHost.input.value.trim() || f.host.input.value.trim();
    return user && host ? `${user}@${host}:${f.sshPort.input.value.trim() || '22'}` : '';
  };
  // Whether the replica switch was set: by the user, by a connection test or by the record copied.
  let replDecided = f.repl.input.checked;
  const params = () => {
    const tunnelType = f.type.input.value === '1';
    const byKey = f.sshAuth.input.value === '1';
    const p = {
      name: f.name.input.value.trim(), host: f.host.input.value.trim(), port: f.port.input.value.trim(),
      username: f.user.input.value, password: f.password.input.value,
      username_explain: f.explainUser.input.value.trim(), password_explain: f.explainPassword.input.value,
      connection_type: f.type.input.value,
      sql_password_unmasked: typed.password ? '1' : '0', ismysqlpwdchanged: typed.password ? '1' : '0',
      ssh_password_unmasked: typed.ssh ? '1' : '0', istunnelpwdchanged: typed.ssh ? '1' : '0',
      issystempwdchanged: typed.ssh ? '1' : '0', sql_cert_unmasked: typed.ca ? '1' : '0',
      ca_certificate: f.ca.input.value, use_ssl_auth: '0',
      ssh_system: f.os.input.checked ? '1' : '0', server_os: f.os.input.checked ? (r.ServerOs || 'linux') : (r.ServerOs || ''),
      collection_time: f.interval.input.value.trim() || '5', collection_unit: f.intervalUnit.input.value,
      tags: f.tags.input.value.trim(), action_type: editing ? 'Edit' : 'Create',
      // A new server whose switch nobody touched leaves the choice to its first collection.
      ...(editing || replDecided ? { replenabled: f.repl.input.checked ? '1' : '0' } : {}),
      is_send_mail: f.mail.input.checked ? '1' : '0', is_send_trap: f.trap.input.checked ? '1' : '0',
      is_write_to_syslog: f.syslog.input.checked ? '1' : '0',
      is_send_slack: f.slack.input.checked ? '1' : '0', slack_rulename: f.slack.input.checked ? f.slackRule.input.value.trim() : '',
      is_send_pagerduty: f.pagerDuty.input.checked ? '1' : '0',
      pager_duty_rulename: f.pagerDuty.input.checked ? f.pagerDutyRule.input.value.trim() : '',
      notify_down_count: f.retries.input.value.trim(), notify_back_up: f.stable.input.checked ? 'on' : 'off',
      notify_till_stable: f.remind.input.checked ? 'on' : 'off', reminder_interval: f.reminder.input.value.trim() || '0',
      notify_server_restart: f.restart.input.checked ? 'on' : 'off',
      notify_server_config_change: f.configChange.input.checked ? 'on' : 'off',
      register_all_slaves: f.replicas.input.checked ? 'on' : '', testFromReplicationPage: f.replicas.input.checked ? '1' : '0',
      register_all_galera_nodes: f.galera.input.checked ? 'on' : '', testGaleraNodes: f.galera.input.checked ? '1' : '0',
      ...logs.values(),
      ...cloud.values(),
    };
    // The SSH group's fields go to the login they stand for; a login nothing uses is left as
    // stored (an unused tunnel keeps its empty host).
    const group = (prefix) => ({
      [`host_${prefix}`]: f.sshHost.input.value.trim(), [`port_${prefix}`]: f.sshPort.input.value.trim(),
      [`username_${prefix}`]: f.sshUser.input.value.trim(), [`authtype_${prefix}`]: f.sshAuth.input.value,
      [`password_${prefix}`]: byKey ? '' : f.sshPassword.input.value, [`privatekey_${prefix}`]: byKey ? f.sshKey.input.value : '',
      [`passphrase_${prefix}`]: byKey ? f.sshPassphrase.input.value : '',
    });
    if (separateLogin && !tunnelType) {
      if (f.os.input.checked) Object.assign(p, group('system'));
    } else if (tunnelType || f.os.input.checked) {
      Object.assign(p, group('tunnel'));
      // Host figures without a tunnel sign in with this login on the MySQL host unless told otherwise.
      if (!tunnelType) {
        p.host_tunnel = p.host_tunnel || p.host;
        if (!separateLogin) p.same_as_tunnel = '1';
      }
    }
    // A typed SSH password changes only the login it was sent for.
    if (editing || action === 'Duplicate') {
      p.istunnelpwdchanged = typed.ssh && 'host_tunnel' in p ? '1' : '0';
      p.issystempwdchanged = typed.ssh && ('host_system' in p || ('host_tunnel' in p && f.os.input.checked)) ? '1' : '0';
    }
    if (recipientsTouched) {
      // The lists the page shows replace the stored ones; any other list of the record stays.
      const mails = { ...lists, All: f.mailAll.input.value.trim(), Critical: f.mailCritical.input.value.trim(), Warning: f.mailWarning.input.value.trim() };
      p.to_email = JSON.stringify(mails);
    }
    // A new server starts with the usual settings the form does not show; an edited or
    // duplicated one keeps its own (a field left out keeps the stored value).
    if (!record) {
      Object.assign(p, {
        mysql_connect_timeout: CONNECT_TIMEOUT_S, tunnel_connect_timeout: CONNECT_TIMEOUT_S, same_as_tunnel: '1',
        captureenabled: '1', purging_limit: '30', purging_unit: 'Day(s)', query_capture_interval: '1',
        query_capture_unit: 'Minute(s)', realtime_mode: '1', use_ssl_auth: '0',
      });
    }
    if (editing || action === 'Duplicate') p.name_old = record.Name;
    return p;
  };

  const portRule = (text) => (v) => wholeNumberIn(v, 1, 65535, text);
  const mysqlChecks = () => [
    [f.host.input, (v) => required(v, 'Enter the host name or address of the MySQL server.')],
    [f.port.input, portRule('Enter a port from 1 to 65535.')],
    [f.user.input, (v) => required(v, 'Enter the MySQL user Qorval signs in as.')],
  ];
  const sshChecks = () => [
    // Host figures without a tunnel default to the MySQL host.
    [f.sshHost.input, (v) => (f.type.input.value === '1' ? required(v, 'Enter the SSH host.') : '')],
    [f.sshPort.input, portRule('Enter an SSH port from 1 to 65535.')],
    [f.sshUser.input, (v) => required(v, 'Enter the SSH user.')],
    [f.sshKey.input, (v) => (record ? '' : required(v, 'Paste the private key.'))],
  ];
  // A password is for a user: one typed without an explain user would be dropped.
  const explainChecks = () => [
    [f.explainUser.input, (v) => (!v.trim() && f.explainPassword.input.value && f.explainPassword.input.value !== MASK
      ? 'Enter the explain account\'s user, or clear its password.' : '')],
  ];
  const nameChecks = () => [
    [f.name.input, (v) => {
      const name = v.trim();
      if (!name) return 'Enter a name for the server.';
      const taken = servers.some((s) => String(s.Name).toLowerCase() === name.toLowerCase() &&
        !(editing && String(record.Name).toLowerCase() === name.toLowerCase()));
      return taken ? `A server named "${name}" exists already. Choose another name.` : '';
    }],
  ];
  logs = logSections(record, {
    params,
    ready: (kind) => {
      if (kind !== 'ssh') return checkFields(form, mysqlChecks());
      if (ssh.hidden) {
        clearFieldErrors(form);
        setFieldError(f.os.input, 'Reading a log over SFTP needs an SSH login: tick this and fill in the SSH group.');
        return false;
      }
      return checkFields(form, sshChecks());
    },
    report: (near, ok, text, details) => showResult(near, ok, text, details),
    clear: clearAll,
    aws: cloud.aws,
    sshAccount,
    savedName: editing ? record.Name : '',
    confirm: askDialog,
  });
  for (const key of ['sshHost', 'sshPort', 'sshUser', 'host']) f[key].input.addEventListener('input', () => logs.syncAccount());
  for (const key of ['os', 'type']) f[key].input.addEventListener('change', () => logs.syncAccount());
  logs.syncAccount();
  const intervalCheck = () => [
    [f.interval.input, (v) => (f.intervalUnit.input.value === 'Second(s)'
      ? wholeNumberIn(v, 1, 86400, 'Enter a collection interval from 1 to 86400 seconds.')
      : wholeNumberIn(v, 1, 1440, 'Enter a collection interval from 1 to 1440 minutes.'))],
    [f.retries.input, (v) => wholeNumberIn(v, 1, 1000, 'Enter how many failed checks raise an alert: 1 to 1000.')],
    [f.reminder.input, (v) => (f.remind.input.checked ? wholeNumberIn(v, 0, 10000, 'Enter a reminder interval from 0 to 10000 checks.') : '')],
    [f.slackRule.input, (v) => (turnedOn('slack') ? required(v, 'Enter the Slack rule the alerts go to.') : '')],
    [f.pagerDutyRule.input, (v) => (turnedOn('pagerDuty') ? required(v, 'Enter the PagerDuty rule the alerts go to.') : '')],
    [f.mailAll.input, (v) => (turnedOn('mail') && !v.trim() && !f.mailCritical.input.value.trim() && !f.mailWarning.input.value.trim()
      ? 'Enter at least one mail recipient.' : '')],
  ];

  // A channel switched on in this form needs its recipients or rule before the save; one the
  // record already has on without them (the list's "Enable alerts" switches all five) may be
  // saved as it is, with a note beside it until it is filled in.
  const storedOn = { mail: f.mail.input.checked, slack: f.slack.input.checked, pagerDuty: f.pagerDuty.input.checked };
  const turnedOn = (key) => f[key].input.checked && !storedOn[key];
  const lackNotes = [
    ['mail', f.mailAll, () => !f.mailAll.input.value.trim() && !f.mailCritical.input.value.trim() && !f.mailWarning.input.value.trim(),
      'Mail is on without recipients: no alert mail goes out until you enter one.'],
    ['slack', f.slackRule, () => !f.slackRule.input.value.trim(), 'Slack is on without a rule: nothing is posted until you name one.'],
    ['pagerDuty', f.pagerDutyRule, () => !f.pagerDutyRule.input.value.trim(), 'PagerDuty is on without a rule: nothing is sent until you name one.'],
  ].map(([key, field, empty, text]) => {
    const note = h('p', { class: 'hint lack-note', role: 'status', text, hidden: true });
    field.row.after(note);
    const sync = () => { note.hidden = !(storedOn[key] && f[key].input.checked && empty()); };
    return { key, sync };
  });
  const syncLackNotes = () => lackNotes.forEach((n) => n.sync());
  for (const key of ['mail', 'mailAll', 'mailCritical', 'mailWarning', 'slack', 'slackRule', 'pagerDuty', 'pagerDutyRule']) {
    f[key].input.addEventListener('input', syncLackNotes);
    f[key].input.addEventListener('change', syncLackNotes);
  }
  syncLackNotes();

  // A test that finds the server replicating from a source turns the replica switch on and says
  // why beside it; the user may turn it off again, and the note goes with the next change.
  const replNote = h('p', { class: 'hint repl-note', id: 'repl-note', role: 'status', hidden: true });
  f.repl.row.after(replNote);
  f.repl.input.addEventListener('change', () => { replNote.hidden = true; replDecided = true; });
  const noteReplica = (isReplica) => {
    if (String(isReplica) !== '1' || f.repl.input.checked) return;
    f.repl.input.checked = true;
    replDecided = true;
    replNote.textContent = 'Turned on: the connection test found this server replicating from a source. Turn it off if its replication should not be monitored.';
    replNote.hidden = false;
  };

  const test = (label, testAction, kind, holder) => {
    const button = h('button', { type: 'button', class: 'btn', text: label });
    button.addEventListener('click', () => {
      clearAll();
      const checks = kind === 'ssh' ? sshChecks() : [...mysqlChecks(), ...(f.type.input.value === '1' ? sshChecks() : [])];
      if (!checkFields(form, checks)) return;
      whileBusy(button, async () => {
        const p = params();
        const target = kind === 'ssh' ? `${p.host_tunnel || p.host}:${p.port_tunnel}` : `${p.host}:${p.port}`;
        showResult(holder, null, `Connecting to ${target}… (gives up after ${CONNECT_TIMEOUT_S} s)`);
        try {
          const reply = await call('ConnectionMgr', testAction, p);
          const rec = firstRecord(reply) || reply;
          const text = typeof rec === 'string' ? rec
            : [rec.StatusMsg, rec.MySQLVersionString ? `Build: ${rec.MySQLVersionString}` : ''].filter(Boolean).join('<br/>');
          showResult(holder, true, text);
          if (testAction === 'TestMySQLConnection' && typeof rec === 'object' && rec) noteReplica(rec.IsReplica);
          if (testAction === 'TestMySQLConnection' && !record) await logs.decideSniffer();
        } catch (e) {
          showResult(holder, false, summarize(e.message, p, kind), e.message);
          const fingerprint = testAction === 'TestSystemConnection' && /SHA256:[A-Za-z0-9+/=]+/.exec(e.message || '');
          if (fingerprint) formResult.append(acceptButton(fingerprint[0], holder));
        }
      }, 'Testing…');
    });
    holder.append(button);
  };
  // A changed SSH host key: accepted only for the fingerprint the user was shown.
  const acceptButton = (fingerprint, holder) => {
    const button = h('button', { type: 'button', class: 'btn', text: 'Accept new host key' });
    button.addEventListener('click', () => whileBusy(button, async () => {
      try {
        const reply = await call('ConnectionMgr', 'AcceptHostKey', { ...params(), fingerprint });
        showResult(holder, true, String(reply));
      } catch (e) {
        showResult(holder, false, 'The host key was not accepted', e.message);
      }
    }, 'Accepting…'));
    return button;
  };
  test('Test MySQL connection', 'TestMySQLConnection', 'mysql', mysqlTest);
  test('Test system connection', 'TestSystemConnection', 'ssh', sshTest);

  const save = h('button', { type: 'submit', class: 'btn btn-primary', text: editing ? 'Save changes' : 'Add server' });
  const cancel = h('button', { type: 'button', class: 'btn', text: 'Cancel' });
  const actions = h('div', { class: 'form-actions' }, cancel, save);
  cancel.addEventListener('click', () => {
    clearAll();
    panel.hidden = true;
    byId('add-server').focus();
  });
  const [queryLogs, errorLog, auditLog, sniffer] = logs.groups;
  form.replaceChildren(h('div', { class: 'form-columns' }, h('div', { class: 'form-column' }, general, cloud.group, tls, queryLogs, sniffer),
    h('div', { class: 'form-column' }, mysql, explain, ssh, alerts, errorLog, auditLog)), actions);
  form.onsubmit = (event) => {
    event.preventDefault();
    clearAll();
    const sshShown = !ssh.hidden;
    if (!checkFields(form, [...nameChecks(), ...mysqlChecks(), ...explainChecks(), ...(sshShown ? sshChecks() : []), ...intervalCheck(),
      ...logs.checks()])) return;
    whileBusy(save, async () => {
      const entry = await checkEntry(params());
      if (!entry) return;
      // A new server untouched in its sniffer group sniffs as one added through the JSON
      // interface (asked of the server only when it answered the check).
      if (!record && entry === 'ok') await logs.decideSniffer();
      const p = params();
      try {
        const reply = await call('ConnectionMgr', editing ? 'Edit' : action === 'Duplicate' ? 'Duplicate' : 'Create', p);
        panel.hidden = true;
        await loadServers();
        showNear(listOk, String(reply || (editing ? `Connection ${p.name} was successfully edited` : `Connection ${p.name} creation successful`)));
      } catch (e) {
        const text = failureText(e);
        if (text.startsWith('Performance Schema is not enabled')) logs.refuseSniffer(text);
        else showResult(actions, false, text, '', 'before');
      }
    }, 'Saving…');
  };
  // Asks the server whether it takes the entry before saving: each refusal in words beside the
  // field it concerns; a new server that does not answer is added only when the user says so.
  // Answers 'ok', 'unanswered' (added all the same) or false (nothing to save).
  const checkEntry = async (p) => {
    let refusal;
    try {
      await call('ConnectionMgr', 'ValidateConnectionEntry', p);
      return 'ok';
    } catch (e) {
      refusal = e;
    }
    const rec = firstRecord(refusal.response);
    const code = rec && typeof rec === 'object' ? Number(rec.Code) : NaN;
    if (!Number.isFinite(code)) {
      showResult(actions, false, failureText(refusal), '', 'before');
      return false;
    }
    const taken = `A server named "${p.name}" exists already. Choose another name.`;
    if (code === -8 || (code >= 0 && !editing)) {
      setFieldError(f.name.input, taken);
      return false;
    }
    if (code === -4) {
      const tags = String(rec.Tags || '');
      setFieldError(f.tags.input, tags === 'no tags' || !tags
        ? 'Your role manages only servers with the tags it allows: give this server one of them.'
        : `Your role may not manage servers tagged ${tags}: use the tags your role allows, or ask an administrator.`);
      return false;
    }
    if (code === -3) {
      showResult(actions, false, 'The server list is full (2048 servers): delete a server before adding another.', '', 'before');
      return false;
    }
    if (code === -5) {
      setFieldError(f.host.input, rec.Message ? String(rec.Message).replace(/\.?\s*$/, '.') : 'Qorval does not support this server\'s version.');
      return false;
    }
    if (code === -7) {
      showResult(actions, false, rec.Message ? String(rec.Message) : 'This server no longer exists: it may have been deleted meanwhile.', '', 'before');
      return false;
    }
    if (code !== -6) {
      showResult(actions, false, `The server refused this entry (code ${code}). Qorval.log may say more.`, '', 'before');
      return false;
    }
    // The entry itself is fine but the server could not be reached with these settings.
    if (editing) return 'ok';
    const add = await askDialog({
      title: 'The server does not answer',
      text: `Qorval could not sign in to ${p.host}:${p.port} as ${p.username} with these settings. Add ${p.name} anyway? Its connection alert stays on until it answers; "Test MySQL connection" tells why.`,
      confirmLabel: 'Add anyway',
      opener: save,
    });
    if (!add) showResult(actions, false, `${p.name} was not added: test the MySQL connection and correct its settings.`, '', 'before');
    return add ? 'unanswered' : false;
  };
  panel.hidden = false;
  if (focusGroup === 'alerts') {
    alerts.scrollIntoView({ block: 'start' });
    f.mail.input.focus();
  } else {
    panel.scrollIntoView({ block: 'start' });
    f.name.input.focus();
  }
}

/**
 * The text of a refused call: the reply's own message (a text, or a record's message member),
 * else the generic refusal.
 */
function failureText(e) {
  const response = e && e.response;
  const rec = Array.isArray(response) ? response[0] : response;
  if (rec && typeof rec === 'object') {
    for (const key of ['StatusMsg', 'ErrorMsg', 'ResponseMsg', 'Message', 'Error', 'message']) {
      if (typeof rec[key] === 'string' && rec[key].trim()) return rec[key].trim();
    }
  }
  if (typeof response === 'string' && response.trim()) return response.trim();
  return e && e.kind && e.kind !== 'failure' && e.message ? e.message : NO_PERMISSION;
}

if (!hasLogin()) {
  window.location.replace('mlogin.html');
} else {
  mountTopBar({ tabbar: byId('tabbar'), current: 'servers' });
  buildHead();
  const add = byId('add-server');
  if (!canEdit()) {
    add.disabled = true;
    add.title = NO_EDIT;
  }
  add.addEventListener('click', () => openForm(null, 'Create'));
  search.addEventListener('input', render);
  serverEvents.addEventListener('status', updateHealth);
  // Choosing a server in the top bar finds it in the list.
  serverEvents.addEventListener('select', (event) => {
    const row = [...table.tBodies[0].rows].find((r) => r.dataset.server === event.detail);
    for (const r of table.tBodies[0].rows) r.classList.toggle('chosen', r === row);
    if (row) row.scrollIntoView({ block: 'nearest' });
  });
  loadMaintenance().catch(() => {});
  loadServers().then(() => {
    const hash = window.location.hash;
    if (hash === '#add' && canEdit()) openForm(null, 'Create');
    // "#alerts=<name>" opens that server's form at its alert settings.
    const named = /^#alerts=(.+)$/.exec(hash);
    const chosen = named && servers.find((s) => s.Name === decodeURIComponent(named[1]));
    if (chosen && canEdit()) openForm(chosen, 'Edit', 'alerts');
  }).catch(() => {});
}
