// Users page: the user list and its form, the administrator's other name, and access tokens.
// Every reply text of the server is shown as it is sent.
import { call, firstRecord } from './api.js';
import { serverEvents, serverStatus } from './topbar.js';
import { byId, h, showMessage, clearMessage, whileBusy, showNear, checkFields, clearFieldErrors, required, setFieldError } from './dom.js';
import { PASSWORD_RULE, PASSWORD_HINT, PASSWORD_REFUSAL, passwordProblem } from './session.js';
import {
  startPage, rightsFields, dashboardChooser, fillDashboards, tagFields, tagText, rowButton, checkbox, reachText,
  textField, selectField, confirmDialog, formatTime, PERMISSIONS, seesServer,
} from './admin.js';

const AUTH_TYPES = [
  { value: 'qorvalauth', label: 'Own password' },
  { value: 'ldapauth', label: 'LDAP user' },
  { value: 'ldapgroupauth', label: 'LDAP group' },
];
const authLabel = (type) => (AUTH_TYPES.find((t) => t.value === type) || { label: type || '' }).label;

const usersError = byId('users-error');
const usersOk = byId('users-ok');
let roles = [];    // [{ name, id }]
let records = [];  // GetUserDetails records, in list order

// ---------- the list ----------

function roleName(id) {
  const role = roles.find((r) => r.id === String(id));
  return role ? role.name : null;
}

function rightsText(record) {
  if (record.IsAssignRole === '1') {
    const name = roleName(record.AssignedRoleId);
    return name === null ? `Role #${record.AssignedRoleId} (deleted)` : `Role: ${name}`;
  }
  if (record.IsAdmin === '1') return 'Administrator';
  const granted = PERMISSIONS.filter((p) => record[p.reply] === '1').map((p) => p.label);
  return granted.length ? granted.join(', ') : 'View only';
}

async function loadRoles() {
  const reply = await call('RoleMgr', 'GetAllRoleNames');
  const list = Array.isArray(reply) ? reply.map((r) => ({ name: String(r.Rolename), id: String(r.RoleId) })) : [];
  // Each role's tags, for the servers its holders see.
  await Promise.all(list.map(async (role) => {
    try {
      role.record = firstRecord(await call('RoleMgr', 'GetRoleDetails', { rolename: role.name }));
    } catch {
      role.record = null;
    }
  }));
  roles = list;
}

// The servers a user sees, in words: its role's reach or its own.
function reach(record) {
  if (record.Username.toLowerCase() === 'admin') return reachText({ all: true });
  if (record.IsAssignRole === '1') {
    const role = roles.find((r) => r.id === String(record.AssignedRoleId));
    if (!role || !role.record) return 'None (its role is missing)';
    return reachText({ all: role.record.IsAdmin === '1', allowed: role.record.AllowedTags, disallowed: role.record.DisallowedTags }, serverStatus());
  }
  return reachText({ all: record.IsAdmin === '1', allowed: record.AllowedTags, disallowed: record.DisallowedTags }, serverStatus());
}

async function loadUsers() {
  const list = await call('UserMgr', 'GetAllUserDetails', {}, { errorTarget: usersError });
  const names = Array.isArray(list) ? list.map((u) => String(u.Username)) : [];
  const details = await Promise.all(names.map((username) =>
    call('UserMgr', 'GetUserDetails', { username }).then(firstRecord)));
  records = details.filter(Boolean);
  renderUsers();
  fillTokenUsers();
}

function renderUsers() {
  const body = byId('users-table').tBodies[0];
  body.replaceChildren(...records.map((record) => {
    const name = record.Username;
    const isAdmin = name.toLowerCase() === 'admin';
    const sign = record.AuthType === 'ldapgroupauth' && record.LdapGroupName
      ? `${authLabel(record.AuthType)} (${record.LdapGroupName})` : authLabel(record.AuthType);
    return h('tr', { 'data-user': name },
      h('td', { class: 'name-cell' }, h('strong', { class: 'ellipsis', title: name, text: name })),
      h('td', { text: sign }),
      h('td', { text: isAdmin ? 'Built-in administrator' : rightsText(record) }),
      h('td', { class: 'reach-cell', text: reach(record) }),
      h('td', { class: 'tags-cell' }, h('span', { class: 'ellipsis', title: record.AllowedTags || '', text: record.AllowedTags || '' })),
      h('td', { class: 'tags-cell' }, h('span', { class: 'ellipsis', title: record.DisallowedTags || '', text: record.DisallowedTags || '' })),
      h('td', { class: 'row-actions' },
        isAdmin ? h('span', { class: 'muted', text: 'Rename it below' }) : [
          rowButton('Edit', () => openForm(record), `Edit ${name}`),
          rowButton('Delete', (event) => deleteUser(name, event.currentTarget), `Delete ${name}`),
        ]));
  }));
  if (!records.length) {
    body.append(h('tr', {}, h('td', { colspan: '7', class: 'muted', text: 'No users.' })));
  }
}

async function deleteUser(name, button) {
  clearMessage(usersError);
  clearMessage(usersOk);
  const ok = await confirmDialog({
    title: 'Delete user',
    text: `Delete the user "${name}"? Its sessions end and its access tokens are removed.`,
    opener: button,
  });
  if (!ok) return;
  try {
    await whileBusy(button, () => call('UserMgr', 'DeleteUser', { username: name }), 'Deleting…');
  } catch (e) {
    showNear(usersError, e.message);
    return;
  }
  await refreshAll();
  showNear(usersOk, `The user "${name}" was deleted.`);
}

// ---------- the form ----------

const form = byId('user-form');
const formPanel = byId('user-form-panel');
let editing = null;  // the record being edited, or null for a new user

const nameField = textField('User name');
nameField.input.spellcheck = false;
const authField = selectField('Sign-in', AUTH_TYPES);
const changePassword = checkbox('Set a new password');
const passwordField = textField('Password', { type: 'password', autocomplete: 'new-password', hint: PASSWORD_HINT });
const repeatField = textField('Repeat the password', { type: 'password', autocomplete: 'new-password' });
const groupField = textField('Group search base', { hint: 'Where the directory group is searched, e.g. ou=groups,dc=example,dc=com' });
const filterField = textField('Group filter', { hint: 'e.g. (&(objectClass=groupOfNames)(cn=dba))' });
const externalRoles = checkbox('Give roles by directory groups');
const attributeField = textField('Group attribute', { hint: 'The attribute that names a user\'s groups, e.g. memberOf' });
const mapRows = h('div', { class: 'map-rows' });
const addMapRow = h('button', { type: 'button', class: 'btn btn-small', text: 'Add a role' });
const useRole = h('input', { type: 'radio', name: 'rights-kind', id: 'rights-role', value: 'role' });
const ownRights = h('input', { type: 'radio', name: 'rights-kind', id: 'rights-own', value: 'own' });
const roleField = selectField('Role', []);
const rights = rightsFields();
const { allowed: allowedField, disallowed: disallowedField } = tagFields();
const dashboards = dashboardChooser();
const formError = h('p', { class: 'form-error', role: 'alert', hidden: true });
const saveButton = h('button', { type: 'submit', class: 'btn btn-primary', text: 'Save user' });
const cancelButton = h('button', { type: 'button', class: 'btn', text: 'Cancel' });

const passwordBlock = h('div', { class: 'form-block' }, changePassword.row,
  h('div', { class: 'form-grid' }, passwordField.row, repeatField.row));
const groupBlock = h('div', { class: 'form-block' }, h('div', { class: 'form-grid' }, groupField.row, filterField.row),
  externalRoles.row,
  h('div', { class: 'form-block', id: 'external-roles' }, attributeField.row, mapRows, addMapRow));
const roleBlock = h('div', { class: 'form-grid' }, roleField.row);

form.append(
  h('div', { class: 'form-grid' }, nameField.row, authField.row),
  passwordBlock,
  groupBlock,
  h('fieldset', { class: 'checks rights-kind' }, h('legend', { text: 'Rights' }),
    h('label', { class: 'check', for: 'rights-role' }, useRole, 'The rights of a role'),
    h('label', { class: 'check', for: 'rights-own' }, ownRights, 'Rights of its own')),
  roleBlock,
  rights.element,
  h('div', { class: 'form-grid' }, allowedField.row, disallowedField.row),
  dashboards.element,
  formError,
  h('div', { class: 'form-actions' }, cancelButton, saveButton),
);

function addMapping(roleId = '', groups = '') {
  const select = h('select', { 'aria-label': 'Role' },
    ...roles.map((r) => h('option', { value: r.id, text: r.name })));
  if (roleId) select.value = String(roleId);
  const input = h('input', { type: 'text', 'aria-label': 'Directory groups', placeholder: 'groups, comma-separated', value: groups });
  const row = h('div', { class: 'map-row' }, select, input,
    h('button', { type: 'button', class: 'btn btn-small', text: 'Remove', onclick: () => row.remove() }));
  mapRows.append(row);
}
addMapRow.addEventListener('click', () => addMapping());

function syncForm() {
  const type = authField.input.value;
  const own = type === 'qorvalauth';
  passwordBlock.hidden = !own;
  changePassword.row.hidden = !editing;
  const setting = !editing || changePassword.input.checked;
  passwordField.row.hidden = !setting;
  repeatField.row.hidden = !setting;
  groupBlock.hidden = type !== 'ldapgroupauth';
  byId('external-roles').hidden = !externalRoles.input.checked;
  roleBlock.hidden = !useRole.checked;
  rights.element.hidden = useRole.checked;
}
for (const el of [authField.input, changePassword.input, externalRoles.input, useRole, ownRights]) {
  el.addEventListener('change', syncForm);
}

async function openForm(record) {
  editing = record;
  clearMessage(formError);
  clearMessage(usersOk);
  clearMessage(usersError);
  clearFieldErrors(form);
  byId('user-form-title').textContent = record ? `Edit user ${record.Username}` : 'Add user';
  nameField.input.value = record ? record.Username : '';
  authField.input.value = record ? record.AuthType : 'qorvalauth';
  if (!authField.input.value) authField.input.value = 'qorvalauth';
  changePassword.input.checked = false;
  passwordField.input.value = '';
  repeatField.input.value = '';
  groupField.input.value = record ? record.LdapGroupName : '';
  filterField.input.value = record ? record.LdapSearchFilter : '';
  externalRoles.input.checked = Boolean(record) && record.IsExternalRole === '1';
  attributeField.input.value = record ? record.ExternalRoleAttrib : '';
  mapRows.replaceChildren();
  if (record && record.ExternalRoleMap) {
    // "id:role;id:role;": one row per role id with its groups.
    const byRole = new Map();
    for (const pair of record.ExternalRoleMap.split(';')) {
      const at = pair.indexOf(':');
      if (at < 1) continue;
      const id = pair.slice(0, at);
      byRole.set(id, [...(byRole.get(id) || []), pair.slice(at + 1)]);
    }
    for (const [id, groups] of byRole) addMapping(id, groups.join(', '));
  }
  // No role is chosen for the user: one click must never make an administrator.
  roleField.input.replaceChildren(h('option', { value: '', text: 'Choose a role…' }),
    ...roles.map((r) => h('option', { value: r.id, text: r.name })));
  const hasRole = Boolean(record) && record.IsAssignRole === '1';
  useRole.checked = hasRole;
  ownRights.checked = !hasRole;
  if (hasRole) roleField.input.value = String(record.AssignedRoleId);
  rights.set(record && !hasRole ? record : null);
  allowedField.input.value = record ? record.AllowedTags : '';
  disallowedField.input.value = record ? record.DisallowedTags : '';

  await fillDashboards(dashboards, record,
    record && !hasRole && (() => call('UserMgr', 'GetDashboardsForUser', { username: record.Username })));
  syncForm();
  formPanel.hidden = false;
  formPanel.scrollIntoView({ block: 'nearest' });
  nameField.input.focus();
}

function closeForm() {
  formPanel.hidden = true;
  editing = null;
}
cancelButton.addEventListener('click', closeForm);
byId('add-user').addEventListener('click', () => openForm(null));

function formFields() {
  const type = authField.input.value;
  const fields = {
    authtype: type,
    username: nameField.input.value.trim(),
    _old_username: editing ? editing.Username : '',
    allowed_tags: tagText(allowedField.input),
    disallowed_tags: tagText(disallowedField.input),
    customDashboardName: dashboards.value(),
  };
  const setting = type === 'qorvalauth' && (!editing || changePassword.input.checked);
  fields._is_notchanged = setting ? 'off' : 'on';
  if (setting) fields.password = passwordField.input.value;
  if (type === 'ldapgroupauth') {
    fields.ldapgroupname = groupField.input.value.trim();
    // The server decodes the filter once more.
    fields.ldapsearchfilter = encodeURIComponent(filterField.input.value.trim());
    if (externalRoles.input.checked) {
      const rows = [...mapRows.querySelectorAll('.map-row')].map((row) => ({
        id: row.querySelector('select').value,
        groups: row.querySelector('input').value.split(',').map((g) => g.trim()).filter(Boolean).join(','),
      })).filter((r) => r.id && r.groups);
      fields.externalRole = 'on';
      fields.externalroleattrib = attributeField.input.value.trim();
      fields.qorvalRoleList = rows.map((r) => r.id).join(';');
      fields.externalRoleList = rows.map((r) => r.groups).join(';');
    }
  }
  if (useRole.checked) {
    fields.assignRole = 'on';
    fields.roleId = roleField.input.value;
  } else {
    Object.assign(fields, rights.fields());
  }
  return fields;
}

/** The server rights the form's fields give (its role's, or its own); null for a role not known. */
function formRights(fields) {
  if (fields.assignRole === 'on') {
    const role = roles.find((r) => r.id === String(fields.roleId));
    if (!role || !role.record) return null;
    return { all: role.record.IsAdmin === '1', allowed: role.record.AllowedTags, disallowed: role.record.DisallowedTags };
  }
  return { all: fields.isadmin === 'on', allowed: fields.allowed_tags, disallowed: fields.disallowed_tags };
}

function checkForm(fields) {
  const setting = fields._is_notchanged === 'off';
  return checkFields(form, [
    [nameField.input, (v) => required(v, 'Enter a user name.')],
    [passwordField.input, setting ? required(fields.password, 'Enter a password.') || passwordProblem(fields.password) : ''],
    [repeatField.input, setting && fields.password !== repeatField.input.value ? 'The passwords do not match.' : ''],
    [groupField.input, fields.authtype === 'ldapgroupauth' ? required(groupField.input.value, 'Enter the LDAP group.') : ''],
    [roleField.input, useRole.checked && !fields.roleId ? 'Choose a role, or give the user rights of its own.' : ''],
  ]);
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearMessage(formError);
  clearMessage(usersOk);
  clearMessage(usersError);
  const fields = formFields();
  if (!checkForm(fields)) return;
  const wasEditing = Boolean(editing);
  // A user whose tags let no listed server through sees an empty Qorval: asked before saving.
  const servers = serverStatus() || [];
  const sees = formRights(fields);
  if (sees && !sees.all && servers.length && !servers.some((s) => seesServer(sees, s.Tags))) {
    const yes = await confirmDialog({ title: `Save "${fields.username}" without any server?`, confirmLabel: 'Save user',
      opener: saveButton, text: `With these tags "${fields.username}" sees none of the ${servers.length} server${servers.length === 1 ? '' : 's'} `
        + 'listed: every page will be empty for this user. Save anyway, or give the user (or its role) a tag of the servers it should see.' });
    if (!yes) return;
  }
  try {
    await whileBusy(saveButton, () => call('UserMgr', editing ? 'EditUser' : 'CreateUser', fields), 'Saving…');
  } catch (e) {
    // The password rule's refusal belongs to the password field.
    if (e.message === PASSWORD_RULE && !passwordField.row.hidden) setFieldError(passwordField.input, PASSWORD_REFUSAL);
    else showNear(formError, e.message);
    return;
  }
  closeForm();
  await refreshAll();
  showNear(usersOk, wasEditing ? `The user "${fields.username}" was saved.` : `The user "${fields.username}" was added.`);
});

// ---------- the administrator's other name ----------

async function loadAlias() {
  const record = firstRecord(await call('UserMgr', 'ActionGetAliasOfAdmin'));
  byId('alias-current').textContent = record && record.Alias ? record.Alias : 'admin';
}

byId('alias-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const error = byId('alias-error');
  const done = byId('alias-ok');
  clearMessage(done);
  clearMessage(error);
  const name = byId('alias-name').value.trim();
  if (name === '') {
    showMessage(error, 'Enter the new name.');
    return;
  }
  try {
    await whileBusy(byId('alias-save'), () => call('UserMgr', 'EditUser', { _old_username: 'admin', username: name },
      { errorTarget: error }));
  } catch {
    return;
  }
  byId('alias-name').value = '';
  showMessage(done, `The administrator now signs in as "${name}".`);
  await loadAlias();
});

// ---------- access tokens ----------

const tokenUser = byId('token-user');
const tokensError = byId('tokens-error');

function fillTokenUsers() {
  const keep = tokenUser.value;
  const names = records.filter((r) => r.AuthType !== 'ldapgroupauth').map((r) => r.Username);
  tokenUser.replaceChildren(...names.map((n) => h('option', { value: n, text: n })));
  if (names.includes(keep)) tokenUser.value = keep;
  loadTokens();
}

// Only the newest request's answer is shown: choosing another user while an earlier list is on
// its way must not let that list replace the chosen user's.
let tokensRequest = 0;

async function loadTokens() {
  const body = byId('tokens-table').tBodies[0];
  const username = tokenUser.value;
  const request = ++tokensRequest;
  if (!username) {
    body.replaceChildren();
    return;
  }
  let list;
  try {
    list = await call('UserMgr', 'GetAccessTokens', { username }, { errorTarget: tokensError });
  } catch {
    return;
  }
  if (request !== tokensRequest) return;
  const tokens = Array.isArray(list) ? list : [];
  body.replaceChildren(...tokens.map((t) => h('tr', { 'data-token': t.tokenid },
    h('td', { class: 'num', text: t.tokenid }),
    h('td', { text: t.username }),
    h('td', { text: t.description }),
    h('td', { text: formatTime(t.creation_timestamp) }),
    h('td', { class: 'row-actions' }, rowButton('Delete', () => deleteToken(t), `Delete token ${t.tokenid}`)))));
  if (!tokens.length) body.append(h('tr', {}, h('td', { colspan: '5', class: 'muted', text: `${username} has no tokens.` })));
}

async function deleteToken(token) {
  const ok = await confirmDialog({
    title: 'Delete token',
    text: `Delete the token "${token.description}" of ${token.username}? Programs using it are refused from now on.`,
  });
  if (!ok) return;
  try {
    await call('UserMgr', 'DeleteAccessToken', { tokenid: token.tokenid }, { errorTarget: tokensError });
  } catch {
    return;
  }
  byId('token-new').hidden = true;
  await loadTokens();
}

tokenUser.addEventListener('change', () => {
  byId('token-new').hidden = true;
  clearMessage(tokensError);
  loadTokens();
});

byId('token-description').addEventListener('keydown', (event) => {
  if (event.key === 'Enter') {
    event.preventDefault();
    byId('token-create').click();
  }
});

byId('token-create').addEventListener('click', async () => {
  clearMessage(tokensError);
  byId('token-new').hidden = true;
  const description = byId('token-description').value.trim();
  if (description === '') {
    showMessage(tokensError, 'Enter a description: what the token is for.');
    return;
  }
  let reply;
  try {
    reply = await whileBusy(byId('token-create'), () => call('UserMgr', 'AddAccessToken',
      { username: tokenUser.value, description }, { errorTarget: tokensError }));
  } catch {
    return;
  }
  const token = reply && typeof reply.Token === 'string' ? reply.Token : '';
  byId('token-value').textContent = token;
  byId('token-copied').hidden = true;
  byId('token-new').hidden = token === '';
  byId('token-description').value = '';
  await loadTokens();
});

byId('token-copy').addEventListener('click', async () => {
  const text = byId('token-value').textContent;
  const note = byId('token-copied');
  try {
    await navigator.clipboard.writeText(text);
    note.textContent = 'Copied.';
  } catch {
    // Without clipboard access the token is selected for the user to copy.
    const range = document.createRange();
    range.selectNodeContents(byId('token-value'));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    note.textContent = 'Selected: copy it with Ctrl+C.';
  }
  note.hidden = false;
});

// ---------- start ----------

async function refreshAll() {
  try {
    await loadRoles();
  } catch {
    roles = [];
  }
  try {
    await loadUsers();
  } catch {
    // The message is shown in the list's error line.
  }
}

async function start() {
  if (!startPage()) return;
  let known = '';
  serverEvents.addEventListener('status', () => {
    const now = (serverStatus() || []).map((r) => `${r.Name}\t${r.Tags}`).join('\n');
    if (now === known) return;
    known = now;
    renderUsers();
  });
  await refreshAll();
  try {
    await loadAlias();
  } catch {
    // Shown as "admin" until the server answers.
  }
}

start();
