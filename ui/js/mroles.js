// Roles page: the role list and its form. Every reply text of the server is shown as it is
// sent.
import { call, firstRecord } from './api.js';
import { serverEvents, serverStatus } from './topbar.js';
import { byId, h, clearMessage, whileBusy, showNear, checkFields, required } from './dom.js';
import {
  startPage, rightsFields, dashboardChooser, fillDashboards, tagFields, tagText, rowButton, textField, reachText,
  confirmDialog, PERMISSIONS, PAGES,
} from './admin.js';

const rolesError = byId('roles-error');
const rolesOk = byId('roles-ok');
let roles = [];  // GetRoleDetails records with their id: { record, id }

// ---------- the list ----------

async function loadRoles() {
  const list = await call('RoleMgr', 'GetAllRoleNames', {}, { errorTarget: rolesError });
  const names = Array.isArray(list) ? list.map((r) => ({ name: String(r.Rolename), id: String(r.RoleId) })) : [];
  const details = await Promise.all(names.map((r) =>
    call('RoleMgr', 'GetRoleDetails', { rolename: r.name }).then((reply) => ({ record: firstRecord(reply), id: r.id }))));
  roles = details.filter((d) => d.record);
  renderRoles();
}

function renderRoles() {
  const body = byId('roles-table').tBodies[0];
  body.replaceChildren(...roles.map(({ record, id }) => {
    const name = record.Rolename;
    const isAdmin = name.toLowerCase() === 'admin';
    const granted = record.IsAdmin === '1' ? 'Administrator'
      : PERMISSIONS.filter((p) => record[p.reply] === '1').map((p) => p.label).join(', ') || 'View only';
    const hidden = PAGES.filter((p) => record[p.reply] !== '1').map((p) => p.label);
    return h('tr', { 'data-role': name },
      h('td', {}, h('strong', { text: name })),
      h('td', { class: 'num', text: id }),
      h('td', { text: granted }),
      h('td', { text: hidden.length ? `All but ${hidden.join(', ')}` : 'All' }),
      h('td', { class: 'reach-cell', text: reachText({ all: record.IsAdmin === '1', allowed: record.AllowedTags, disallowed: record.DisallowedTags }, serverStatus()) }),
      h('td', { text: record.AllowedTags || '' }),
      h('td', { text: record.DisallowedTags || '' }),
      h('td', { class: 'row-actions' }, isAdmin ? h('span', { class: 'muted', text: 'Built in' }) : [
        rowButton('Edit', () => openForm(record), `Edit ${name}`),
        rowButton('Delete', (event) => deleteRole(name, event.currentTarget), `Delete ${name}`),
      ]));
  }));
  if (!roles.length) body.append(h('tr', {}, h('td', { colspan: '8', class: 'muted', text: 'No roles.' })));
}

async function deleteRole(name, button) {
  clearMessage(rolesOk);
  let holders = [];
  try {
    const reply = await call('RoleMgr', 'CheckIfRoleAssigned', { rolename: name }, { errorTarget: rolesError });
    holders = Array.isArray(reply) ? reply.map((u) => String(u.Username)) : [];
  } catch {
    return;
  }
  const ok = await confirmDialog({
    title: 'Delete role',
    text: holders.length
      ? `The role "${name}" is held by: ${holders.join(', ')}. They are refused everything until they get another role. Delete it?`
      : `Delete the role "${name}"? Nobody holds it.`,
    opener: button,
  });
  if (!ok) return;
  try {
    await whileBusy(button, () => call('RoleMgr', 'DeleteRole', { rolename: name }), 'Deleting…');
  } catch (e) {
    showNear(rolesError, e.message);
    return;
  }
  await loadRoles();
  showNear(rolesOk, `The role "${name}" was deleted.`);
}

// ---------- the form ----------

const form = byId('role-form');
const formPanel = byId('role-form-panel');
let editing = null;

const nameField = textField('Role name');
nameField.input.spellcheck = false;
const rights = rightsFields();
const { allowed: allowedField, disallowed: disallowedField } = tagFields();
const dashboards = dashboardChooser();
const formError = h('p', { class: 'form-error', role: 'alert', hidden: true });
// Which servers the role lets through, as the tags and the administrator right now stand.
const reach = h('p', { id: 'role-reach', class: 'form-note reach', role: 'status' });
function showReach() {
  reach.textContent = `Sees: ${reachText({ all: rights.fields().isadmin === 'on', allowed: allowedField.input.value, disallowed: disallowedField.input.value }, serverStatus())}.`;
}
for (const input of [allowedField.input, disallowedField.input]) input.addEventListener('input', showReach);
rights.element.addEventListener('change', showReach);
const saveButton = h('button', { type: 'submit', class: 'btn btn-primary', text: 'Save role' });
const cancelButton = h('button', { type: 'button', class: 'btn', text: 'Cancel' });

form.append(
  h('div', { class: 'form-grid' }, nameField.row),
  rights.element,
  h('div', { class: 'form-grid' }, allowedField.row, disallowedField.row),
  reach,
  dashboards.element,
  formError,
  h('div', { class: 'form-actions' }, cancelButton, saveButton),
);

async function openForm(record) {
  editing = record;
  clearMessage(formError);
  byId('role-form-title').textContent = record ? `Edit role ${record.Rolename}` : 'Add role';
  nameField.input.value = record ? record.Rolename : '';
  rights.set(record);
  allowedField.input.value = record ? record.AllowedTags : '';
  disallowedField.input.value = record ? record.DisallowedTags : '';
  showReach();
  await fillDashboards(dashboards, record,
    record && (() => call('RoleMgr', 'GetDashboardsForRole', { rolename: record.Rolename })));
  formPanel.hidden = false;
  formPanel.scrollIntoView({ block: 'nearest' });
  nameField.input.focus();
}

function closeForm() {
  formPanel.hidden = true;
  editing = null;
}
cancelButton.addEventListener('click', closeForm);
byId('add-role').addEventListener('click', () => openForm(null));

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearMessage(formError);
  clearMessage(rolesOk);
  clearMessage(rolesError);
  const fields = {
    rolename: nameField.input.value.trim(),
    allowed_tags: tagText(allowedField.input),
    disallowed_tags: tagText(disallowedField.input),
    customDashboardName: dashboards.value(),
    ...rights.fields(),
  };
  if (editing) fields.old_rolename = editing.Rolename;
  if (!checkFields(form, [[nameField.input, (v) => required(v, 'Enter a role name.')]])) return;
  const wasEditing = Boolean(editing);
  try {
    await whileBusy(saveButton, () => call('RoleMgr', editing ? 'EditRole' : 'CreateRole', fields), 'Saving…');
  } catch (e) {
    showNear(formError, e.message);
    return;
  }
  closeForm();
  showNear(rolesOk, wasEditing ? `The role "${fields.rolename}" was saved.` : `The role "${fields.rolename}" was added.`);
  try {
    await loadRoles();
  } catch {
    // The message is shown in the list's error line.
  }
});

// ---------- start ----------

async function start() {
  if (!startPage()) return;
  // The counts of servers seen follow the list of servers (drawn again only when it changes).
  let known = '';
  serverEvents.addEventListener('status', () => {
    const now = (serverStatus() || []).map((r) => `${r.Name}\t${r.Tags}`).join('\n');
    if (now === known) return;
    known = now;
    renderRoles();
    if (!formPanel.hidden) showReach();
  });
  try {
    await loadRoles();
  } catch {
    // The message is shown in the list's error line.
  }
}

start();
