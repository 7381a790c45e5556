// Custom objects page: the custom SQL objects (add, edit, enable, disable, delete), the cloud
// metrics (enable and disable through their edit actions) and the changed shipped objects with
// their conflicts ("Keep mine", "Discard"). Change controls show only for administrators; the
// server checks every change anyway.
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, whileBusy, showNear, checkFields, required, wholeNumberIn } from './dom.js';
import { mountTopBar } from './topbar.js';
import { hasLogin, flag } from './session.js';
import { textField, checkbox, rowButton, confirmDialog } from './admin.js';

const KINDS = { 1: 'SQL', 2: 'Amazon RDS', 3: 'Google Cloud SQL', 4: 'MariaDB cloud' };
const CLOUD = [
  { type: 2, list: 'ListAWSObjects', edit: 'EditAWSUdo' },
  { type: 3, list: 'ListGCSObjects', edit: 'EditGCSUdo' },
  { type: 4, list: 'ListSKYObjects', edit: 'EditSKYUdo' },
];
const NO_CHANGE = 'Changing custom objects needs every permission. An administrator can do it.';
const canChange = () => flag('IsAdmin');

const sqlError = byId('sql-error');
const sqlOk = byId('sql-ok');
const cloudError = byId('cloud-error');
const cloudOk = byId('cloud-ok');
const changedError = byId('changed-error');
const changedOk = byId('changed-ok');
let sqlObjects = [];

function clearAll() {
  for (const el of [sqlError, sqlOk, cloudError, cloudOk, changedError, changedOk]) clearMessage(el);
}

function failure(e) {
  return e && e.message ? e.message : NO_PERMISSION;
}

function changeButton(label, onClick, title) {
  const button = rowButton(label, onClick, title);
  if (!canChange()) {
    button.disabled = true;
    button.title = NO_CHANGE;
  }
  return button;
}

// ---------- custom SQL objects ----------

async function loadSql() {
  const list = await call('UdoMgr', 'ListSQLObjects', {}, { errorTarget: sqlError });
  sqlObjects = Array.isArray(list) ? list : [];
  const body = byId('sql-table').tBodies[0];
  body.replaceChildren(...sqlObjects.map((o) => h('tr', { 'data-object': o.name },
    h('td', {}, h('strong', { class: 'ellipsis', text: o.name, title: o.name })),
    h('td', { class: 'num', text: String(o.id) }),
    h('td', { text: o.enabled ? 'Enabled' : 'Disabled' }),
    h('td', { class: 'num', text: o.collectionInterval > 0 ? String(o.collectionInterval) : '' }),
    h('td', { class: 'num', text: o.purgingInterval >= 0 ? String(o.purgingInterval) : 'always' }),
    h('td', { text: o.keyColumns }),
    h('td', { text: o.servers || 'all' }),
    h('td', { class: 'row-actions' },
      changeButton('Edit', () => openForm(o), `Edit ${o.name}`),
      changeButton(o.enabled ? 'Disable' : 'Enable', (event) => toggleSql(o, event.currentTarget), `${o.enabled ? 'Disable' : 'Enable'} ${o.name}`),
      changeButton('Delete', (event) => deleteSql(o, event.currentTarget), `Delete ${o.name}`)))));
  if (!sqlObjects.length) body.append(h('tr', {}, h('td', { colspan: '8', class: 'muted', text: 'No custom SQL objects.' })));
}

async function toggleSql(o, button) {
  clearAll();
  const action = o.enabled ? 'Disable' : 'Enable';
  try {
    await whileBusy(button, () => call('UdoMgr', action, { UdoName: o.name }), o.enabled ? 'Disabling…' : 'Enabling…');
  } catch (e) {
    showNear(sqlError, failure(e));
    return;
  }
  await loadSql();
  showNear(sqlOk, `"${o.name}" is ${o.enabled ? 'disabled' : 'enabled'}.`);
}

async function deleteSql(o, button) {
  clearAll();
  const ok = await confirmDialog({
    title: 'Delete custom SQL object',
    text: o.id < 1000
      ? `"${o.name}" is shipped with Qorval: deleting drops your changes and brings the shipped version back. Delete your version?`
      : `Delete "${o.name}"? It is no longer collected; what was collected stays.`,
    opener: button,
  });
  if (!ok) return;
  try {
    await whileBusy(button, () => call('UdoMgr', 'Delete', { UdoName: o.name }), 'Deleting…');
  } catch (e) {
    showNear(sqlError, failure(e));
    return;
  }
  await Promise.all([loadSql(), loadChanged()]);
  showNear(sqlOk, `"${o.name}" was deleted.`);
}

const form = byId('sql-form');
const formPanel = byId('sql-form-panel');
let editing = null;
const nameField = textField('Name');
const sqlField = { input: h('textarea', { id: 'sql-text', rows: '4', spellcheck: 'false' }) };
sqlField.row = h('div', { class: 'field wide' }, h('label', { for: 'sql-text', text: 'Statement' }), sqlField.input);
const keyField = textField('Key columns', { hint: 'Columns that name a row, separated by commas' });
const intervalField = textField('Collected every (seconds)', { type: 'number' });
const purgeField = textField('Kept for (seconds)', { type: 'number', hint: 'Empty: kept for ever' });
const serversField = textField('Servers', { hint: 'Server names separated by commas; empty: all servers' });
const enabledBox = checkbox('Enabled', { checked: true });
const formError = h('p', { class: 'form-error', role: 'alert', hidden: true });
const saveButton = h('button', { type: 'submit', class: 'btn btn-primary', text: 'Save' });
const cancelButton = h('button', { type: 'button', class: 'btn', text: 'Cancel' });
form.append(
  h('div', { class: 'form-grid' }, nameField.row, intervalField.row, purgeField.row, keyField.row, serversField.row),
  sqlField.row, enabledBox.row,
  formError,
  h('div', { class: 'form-actions' }, cancelButton, saveButton));

function openForm(o) {
  editing = o;
  clearMessage(formError);
  byId('sql-form-title').textContent = o ? `Edit ${o.name}` : 'Add SQL object';
  nameField.input.value = o ? o.name : '';
  sqlField.input.value = o ? o.sql : '';
  keyField.input.value = o ? o.keyColumns : '';
  intervalField.input.value = o ? String(o.collectionInterval) : '300';
  purgeField.input.value = o && o.purgingInterval >= 0 ? String(o.purgingInterval) : '';
  serversField.input.value = o ? o.servers : '';
  enabledBox.input.checked = o ? Boolean(o.enabled) : true;
  formPanel.hidden = false;
  formPanel.scrollIntoView({ block: 'nearest' });
  nameField.input.focus();
}
cancelButton.addEventListener('click', () => { formPanel.hidden = true; editing = null; });

const READ_WORDS = /^\s*(select|with|show|desc|describe)\b/i;

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearAll();
  clearMessage(formError);
  const name = nameField.input.value.trim();
  const taken = sqlObjects.some((o) => o.name.toLowerCase() === name.toLowerCase() && (!editing || o.id !== editing.id));
  if (!checkFields(form, [
    [nameField.input, (v) => required(v, 'Enter a name.') || (taken ? 'Another SQL object has this name.' : '')],
    [intervalField.input, (v) => wholeNumberIn(v, 1, 31536000, 'Enter the seconds between collections (1 or more).')],
    [purgeField.input, (v) => (String(v).trim() === '' ? '' : wholeNumberIn(v, 0, 315360000, 'Enter whole seconds, or leave it empty.'))],
    [sqlField.input, (v) => required(v, 'Enter the statement.') ||
      (READ_WORDS.test(v) ? '' : 'Only a read statement (SELECT, WITH, SHOW, DESC or DESCRIBE) can be collected.')],
  ])) return;
  const fields = {
    name,
    sql: sqlField.input.value,
    keyColumns: keyField.input.value.trim(),
    collectionInterval: intervalField.input.value.trim(),
    purgingInterval: purgeField.input.value.trim(),
    servers: serversField.input.value.trim(),
    enabled: enabledBox.input.checked ? '1' : '0',
  };
  if (editing) fields.id = String(editing.id);
  const wasEditing = Boolean(editing);
  try {
    await whileBusy(saveButton, () => call('UdoMgr', editing ? 'Edit' : 'Add', fields), 'Saving…');
  } catch (e) {
    showNear(formError, failure(e));
    return;
  }
  formPanel.hidden = true;
  editing = null;
  await Promise.all([loadSql(), loadChanged()]);
  showNear(sqlOk, wasEditing ? `"${name}" was saved.` : `"${name}" was added.`);
});

// ---------- cloud metrics ----------

async function loadCloud() {
  const lists = await Promise.all(CLOUD.map((c) => call('UdoMgr', c.list, {}, { errorTarget: cloudError })
    .then((list) => (Array.isArray(list) ? list : []).map((o) => ({ ...o, kind: c })))));
  const rows = lists.flat();
  const body = byId('cloud-table').tBodies[0];
  body.replaceChildren(...rows.map((o) => h('tr', { 'data-object': o.name },
    h('td', { text: KINDS[o.kind.type] }),
    h('td', {}, h('strong', { class: 'ellipsis', text: o.name, title: o.name })),
    h('td', { text: o.enabled ? 'Enabled' : 'Disabled' }),
    h('td', { class: 'ellipsis', text: o.metrictype || '', title: o.metrictype || '' }),
    h('td', { text: o.servers || 'all' }),
    h('td', { class: 'row-actions' },
      changeButton(o.enabled ? 'Disable' : 'Enable', (event) => toggleCloud(o, event.currentTarget), `${o.enabled ? 'Disable' : 'Enable'} ${o.name}`)))));
  if (!rows.length) body.append(h('tr', {}, h('td', { colspan: '6', class: 'muted', text: 'No cloud metrics.' })));
}

async function toggleCloud(o, button) {
  clearAll();
  const fields = { id: String(o.id), name: o.name, servers: o.servers || '', enabled: o.enabled ? '0' : '1' };
  if (o.kind.type !== 2) Object.assign(fields, { metrictype: o.metrictype || '', samemetrictype: '1' });
  try {
    await whileBusy(button, () => call('UdoMgr', o.kind.edit, fields), o.enabled ? 'Disabling…' : 'Enabling…');
  } catch (e) {
    showNear(cloudError, failure(e));
    return;
  }
  await Promise.all([loadCloud(), loadChanged()]);
  showNear(cloudOk, `"${o.name}" is ${o.enabled ? 'disabled' : 'enabled'}.`);
}

// ---------- changed shipped objects ----------

function summary(o, prefix) {
  const v = (name) => o[prefix + name];
  if (String(o.type) === '1') {
    const every = v(prefix ? 'colInterval' : 'collectionInterval');
    return `${v('enabled') ? 'enabled' : 'disabled'}, every ${every} s: ${v('sql')}`;
  }
  return `${v('enabled') ? 'enabled' : 'disabled'} on ${v('servers') || 'all'}`;
}

async function loadChanged() {
  const [resolved, unresolved, count] = await Promise.all([
    call('UdoMgr', 'LoadResolvedUdos', {}, { errorTarget: changedError }),
    call('UdoMgr', 'LoadUnresolvedUdos', {}, { errorTarget: changedError }),
    call('UdoMgr', 'GetUnResolvedUdoCount', {}, { errorTarget: changedError }),
  ]);
  const rows = [
    ...(Array.isArray(unresolved) ? unresolved : []).map((o) => ({ o, conflict: true })),
    ...(Array.isArray(resolved) ? resolved : []).map((o) => ({ o, conflict: false })),
  ];
  const n = count && typeof count.UnresolvedUDO === 'number' ? count.UnresolvedUDO : 0;
  byId('unresolved-count').textContent = n ? `${n} in conflict` : '';
  const body = byId('changed-table').tBodies[0];
  body.replaceChildren(...rows.map(({ o, conflict }) => h('tr', { 'data-object': o.name },
    h('td', {}, h('strong', { class: 'ellipsis', text: o.name, title: o.name })),
    h('td', { text: KINDS[o.type] || '' }),
    h('td', { text: conflict ? 'In conflict' : 'Changed' }),
    h('td', { class: 'ellipsis', text: summary(o, ''), title: summary(o, '') }),
    h('td', { class: 'ellipsis', text: summary(o, 'orig_'), title: summary(o, 'orig_') }),
    h('td', { class: 'row-actions' },
      conflict ? changeButton('Keep mine', (event) => keepMine(o, event.currentTarget), `Keep your version of ${o.name}`) : null,
      changeButton('Discard', (event) => discard(o, event.currentTarget), `Discard your changes of ${o.name}`)))));
  if (!rows.length) body.append(h('tr', {}, h('td', { colspan: '6', class: 'muted', text: 'No shipped object was changed.' })));
}

async function keepMine(o, button) {
  clearAll();
  try {
    await whileBusy(button, () => call('UdoMgr', 'UseYourChanges', { UdoId: String(o.id), UdoName: o.name, type: String(o.type) }), 'Keeping…');
  } catch (e) {
    showNear(changedError, failure(e));
    return;
  }
  await Promise.all([loadSql(), loadCloud(), loadChanged()]);
  showNear(changedOk, `Your version of "${o.name}" is kept.`);
}

async function discard(o, button) {
  clearAll();
  const ok = await confirmDialog({
    title: 'Discard your changes',
    text: `Drop your changes of "${o.name}" and use the shipped version?`,
    confirmLabel: 'Discard',
    opener: button,
  });
  if (!ok) return;
  try {
    await whileBusy(button, () => call('UdoMgr', 'DiscardAllUserChanges', { name: o.name, type: String(o.type) }), 'Discarding…');
  } catch (e) {
    showNear(changedError, failure(e));
    return;
  }
  await Promise.all([loadSql(), loadCloud(), loadChanged()]);
  showNear(changedOk, `Your changes of "${o.name}" were discarded.`);
}

// ---------- start ----------

async function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'servers' });
  const add = byId('add-sql');
  if (!canChange()) {
    add.disabled = true;
    add.title = NO_CHANGE;
  }
  add.addEventListener('click', () => openForm(null));
  await Promise.allSettled([loadSql(), loadCloud(), loadChanged()]);
}

start();
