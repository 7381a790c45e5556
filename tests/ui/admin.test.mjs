// Administration pages: the administrator makes a role and a user with it (a password that
// breaks the password rule is refused at the field, on the page and by the server), renames
// itself and makes an access token; the new user sees only what the role gives and cannot
// administer; everything is still there after a restart.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, startAgain, openBrowser, signIn, peers, addDirect } from './lib/harness.mjs';

/** Records the forms posted to one web object. */
function recordCalls(page, object) {
  const calls = [];
  page.on('request', (r) => {
    if (r.method() !== 'POST') return;
    const form = new URLSearchParams(r.postData() || '');
    if (form.get('_object') === object) calls.push(form);
  });
  return calls;
}

test('users, roles, the administrator name and tokens', { timeout: 300000 }, async (t) => {
  let server = await startQorval('admin');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();

  const browser = await openBrowser('admin');
  t.after(() => browser.close());
  const { page } = browser;
  const roleCalls = recordCalls(page, 'RoleMgr');
  const userCalls = recordCalls(page, 'UserMgr');
  await signIn(page, server.url, '', password);

  // The Administration tab leads to the roles page.
  await page.getByRole('tab', { name: 'Administration' }).click();
  await page.getByRole('link', { name: /^Roles/ }).click();
  await page.waitForURL('**/mroles.html');
  await page.locator('#roles-table tr[data-role="admin"]').waitFor();

  await page.getByRole('button', { name: 'Add role' }).click();
  await page.getByLabel('Role name').fill('ops');
  await page.getByLabel('Edit servers').check();
  await page.getByLabel('Charts', { exact: true }).uncheck();
  await page.getByLabel('Allowed tags', { exact: true }).fill(' prod ');
  await page.getByRole('button', { name: 'Save role' }).click();
  const opsRow = page.locator('#roles-table tr[data-role="ops"]');
  await opsRow.waitFor();
  assert.match(await opsRow.textContent(), /Edit servers/);
  assert.match(await opsRow.textContent(), /All but Charts/);
  const created = roleCalls.find((f) => f.get('_action') === 'CreateRole');
  assert.deepEqual(Object.fromEntries(created), {
    _object: 'RoleMgr', _action: 'CreateRole', rolename: 'ops', allowed_tags: 'prod', disallowed_tags: '',
    customDashboardName: '', server_edit: 'on', tab_charts: 'off',
  });
  await browser.shot('roles');

  // The server's refusal is shown as it is sent.
  await page.getByRole('button', { name: 'Add role' }).click();
  await page.getByLabel('Role name').fill('OPS');
  await page.getByRole('button', { name: 'Save role' }).click();
  await page.locator('#role-form .form-error', { hasText: 'A role with the given name already exists!' }).waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();

  // The user "alice" with her own password and the role "ops".
  await page.getByRole('link', { name: 'Users', exact: true }).click();
  await page.waitForURL('**/musers.html');
  await page.locator('#users-table tr[data-user="admin"]').waitFor();
  await page.getByRole('button', { name: 'Add user' }).click();
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('The rights of a role').check();
  await page.getByLabel('Role', { exact: true }).selectOption({ label: 'ops' });
  // The refusal says what the field's hint says (the server's own text leaves the letter out).
  const rule = 'This password is not accepted. At least 5 characters, with a letter, a digit and a special character; no spaces.';
  assert.equal((await page.locator('#user-form .field', { has: page.getByLabel('Password', { exact: true }) }).locator('.hint').textContent()).trim(),
    'At least 5 characters, with a letter, a digit and a special character; no spaces.');
  const passwordNote = page.locator('#user-form .field', { has: page.getByLabel('Password', { exact: true }) }).locator('.field-error');
  // Too short, and a space: refused beside the field before anything is sent.
  for (const weak of ['ab', 'Alice pw 1']) {
    await page.getByLabel('Password', { exact: true }).fill(weak);
    await page.getByLabel('Repeat the password').fill(weak);
    await page.getByRole('button', { name: 'Save user' }).click();
    await passwordNote.getByText(rule).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('type')), 'password');
  }
  assert.equal(userCalls.filter((f) => f.get('_action') === 'CreateUser').length, 0);
  // The server applies the same rule to a form sent past the page, and its refusal lands at the field.
  await page.route('**/*', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    if (form.get('_action') !== 'CreateUser') return route.continue();
    form.set('password', 'abc');
    return route.continue({ postData: form.toString() });
  });
  await page.getByLabel('Password', { exact: true }).fill('Alice-pw1');
  await page.getByLabel('Repeat the password').fill('Alice-pw1');
  await page.getByRole('button', { name: 'Save user' }).click();
  await passwordNote.getByText(rule).waitFor();
  await browser.shot('user-form-rule');
  await page.unroute('**/*');
  assert.equal(await page.locator('#users-table tr[data-user="alice"]').count(), 0);
  userCalls.length = 0;
  await browser.shot('user-form');
  await page.getByRole('button', { name: 'Save user' }).click();
  const aliceRow = page.locator('#users-table tr[data-user="alice"]');
  await aliceRow.waitFor();
  assert.match(await aliceRow.textContent(), /Role: ops/);
  const createUser = Object.fromEntries(userCalls.find((f) => f.get('_action') === 'CreateUser'));
  assert.deepEqual(createUser, {
    _object: 'UserMgr', _action: 'CreateUser', authtype: 'qorvalauth', username: 'alice', _old_username: '',
    allowed_tags: '', disallowed_tags: '', customDashboardName: '', _is_notchanged: 'off', password: 'Alice-pw1',
    assignRole: 'on', roleId: '2',
  });

  // An edit keeps the password: the page says so and sends no password of any kind.
  await aliceRow.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.getByLabel('Password', { exact: true }).isHidden(), true);
  await page.getByLabel('Disallowed tags').fill('legacy');
  await page.getByRole('button', { name: 'Save user' }).click();
  await page.locator('#users-table tr[data-user="alice"]', { hasText: 'legacy' }).waitFor();
  const edit = Object.fromEntries(userCalls.find((f) => f.get('_action') === 'EditUser'));
  assert.equal(edit._old_username, 'alice');
  assert.equal(edit._is_notchanged, 'on');
  assert.equal(edit.roleId, '2');
  assert.ok(!('password' in edit) && !('_old_password' in edit), JSON.stringify(edit));

  // A directory group whose members get the role "ops": the filter goes URL-encoded once more.
  await page.getByRole('button', { name: 'Add user' }).click();
  await page.getByLabel('User name').fill('dba-group');
  await page.getByLabel('Sign-in').selectOption('ldapgroupauth');
  assert.equal(await page.getByLabel('Password', { exact: true }).isHidden(), true);
  await page.getByLabel('Group search base').fill('ou=groups,dc=example');
  await page.getByLabel('Group filter').fill('(&(cn=dba)(x=1%))');
  await page.getByLabel('Give roles by directory groups').check();
  await page.getByLabel('Group attribute').fill('memberOf');
  await page.getByRole('button', { name: 'Add a role' }).click();
  await page.locator('.map-row select').selectOption({ label: 'ops' });
  await page.locator('.map-row input').fill(' dba , ops ');
  await page.getByRole('button', { name: 'Save user' }).click();
  await page.locator('#users-table tr[data-user="dba-group"]', { hasText: 'LDAP group (ou=groups,dc=example)' }).waitFor();
  const group = Object.fromEntries(userCalls.filter((f) => f.get('_action') === 'CreateUser').pop());
  assert.equal(group.authtype, 'ldapgroupauth');
  assert.equal(group.ldapgroupname, 'ou=groups,dc=example');
  assert.equal(group.ldapsearchfilter, encodeURIComponent('(&(cn=dba)(x=1%))'));
  assert.deepEqual([group.externalRole, group.externalroleattrib, group.qorvalRoleList, group.externalRoleList],
    ['on', 'memberOf', '2', 'dba,ops']);
  assert.equal(group._is_notchanged, 'on');
  const groupDetails = await page.request.post(`${server.url}/api`, {
    form: { _object: 'UserMgr', _action: 'GetUserDetails', username: 'dba-group' },
  });
  const stored = JSON.parse(await groupDetails.text()).RESPONSE[0];
  assert.deepEqual([stored.LdapSearchFilter, stored.ExternalRoleMap, stored.Password], ['(&(cn=dba)(x=1%))', '2:dba;2:ops;', '']);

  // The administrator's other name; the same name again is refused in the server's words.
  await page.getByLabel('New name').fill('chief');
  await page.getByRole('button', { name: 'Change name' }).click();
  await page.locator('#alias-ok').waitFor();
  // The page reads the name back from the server after it shows the confirmation.
  await page.locator('#alias-current', { hasText: 'chief' }).waitFor();
  assert.equal(await page.locator('#alias-current').textContent(), 'chief');
  await page.getByLabel('New name').fill('chief');
  await page.getByRole('button', { name: 'Change name' }).click();
  await page.locator('#alias-error', { hasText: 'Please enter differnt username!' }).waitFor();

  // A token is shown once, with a copy button, and listed without it afterwards.
  await page.getByLabel('User', { exact: true }).selectOption('alice');
  await page.getByLabel('Description').fill('nightly export');
  await page.getByRole('button', { name: 'Create token' }).click();
  await page.locator('#token-new').waitFor();
  const token = await page.locator('#token-value').textContent();
  assert.match(token, /^[0-9a-f]{32}$/);
  await page.locator('#tokens-table tr', { hasText: 'nightly export' }).waitFor();
  await page.getByRole('button', { name: 'Copy' }).click();
  await page.locator('#token-copied').waitFor();
  await browser.shot('users');
  const api = await page.request.post(`${server.url}/api`, {
    headers: { 'X-QORVAL-TOKEN': token }, form: { _object: 'QorvalAPI', _action: 'GetServers' },
  });
  // Past the token check the interface judges the action itself: an unknown one is refused.
  assert.deepEqual(JSON.parse(await api.text()), { STATUS: 'FAILURE', RESPONSE: 'Please specify valid _action' }, 'the token is accepted');
  // The list of the user the page starts with comes after the chosen user's: it must not
  // replace it.
  await page.route('**/api', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    if (form.get('_action') === 'GetAccessTokens' && form.get('username') !== 'alice')
      await new Promise((resolve) => setTimeout(resolve, 1500));
    return route.continue();
  });
  await page.reload();
  await page.locator('#token-user option[value="alice"]').waitFor({ state: 'attached' });
  await page.getByLabel('User', { exact: true }).selectOption('alice');
  await page.locator('#tokens-table tr', { hasText: 'nightly export' }).waitFor();
  await page.waitForTimeout(2000);
  assert.equal(await page.locator('#tokens-table tr', { hasText: 'nightly export' }).count(), 1);
  await page.unroute('**/api');
  assert.equal(await page.locator('#token-new').isHidden(), true);
  assert.equal((await page.content()).includes(token), false, 'never shown again');
  assert.deepEqual(browser.errors, []);

  // The tab bar of the separate page leads back to the shell's tab.
  await page.getByRole('tab', { name: 'Administration' }).click();
  await page.waitForURL('**/mindex.html#admin');
  await page.locator('#user-menu-button').click();
  await page.getByRole('menuitem', { name: 'Log out' }).click();
  await page.waitForURL('**/mlogin.html');

  // Alice, in a browser of her own: no Charts, no administration, and the server says no.
  const second = await openBrowser('admin-alice');
  t.after(() => second.close());
  await signIn(second.page, server.url, 'alice', 'Alice-pw1');
  const tabs = await second.page.getByRole('tab').allTextContents();
  assert.ok(!tabs.includes('Charts'), tabs.join());
  assert.ok(!tabs.includes('Administration'), tabs.join());
  assert.ok(tabs.includes('Servers'));
  assert.ok(tabs.includes('Alerts'), 'every user has the Alerts tab');
  assert.equal(await second.page.locator('a[href*="musers.html"], a[href*="mroles.html"]').count(), 0);
  const refused = await second.page.request.post(`${server.url}/api`, {
    form: { _object: 'UserMgr', _action: 'CreateUser', authtype: 'ldapauth', username: 'mallory' },
  });
  assert.deepEqual(JSON.parse(await refused.text()), {
    STATUS: 'FAILURE', RESPONSE: [{ ResponseCode: '-1', ResponseMsg: 'Permission denied!' }],
  });
  await second.page.goto(`${server.url}/musers.html`);
  await second.page.locator('#page-error', { hasText: 'Only administrators can manage users and roles.' }).waitFor();
  await second.shot('alice');

  // Alice changes her own password from the user menu: the rule's message sits at the new
  // password, the page's and the server's alike, and a password that keeps the rule is saved.
  await second.page.goto(`${server.url}/mindex.html`);
  await second.page.locator('#user-menu-button').click();
  await second.page.getByRole('menuitem', { name: 'Change password' }).click();
  const dialog = second.page.getByRole('dialog');
  const newPassword = dialog.getByLabel('New password', { exact: true });
  const newNote = dialog.locator('.field', { has: second.page.getByLabel('New password', { exact: true }) }).locator('.field-error');
  await dialog.getByLabel('Current password').fill('Alice-pw1');
  await newPassword.fill('abc');
  await dialog.getByLabel('Repeat the new password').fill('abc');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  await newNote.getByText(rule).waitFor();
  await second.page.route('**/*', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    if (form.get('_action') !== 'SavePassword') return route.continue();
    form.set('newpwd', 'ab');
    form.set('renewpwd', 'ab');
    return route.continue({ postData: form.toString() });
  });
  await newPassword.fill('Alice-pw2');
  await dialog.getByLabel('Repeat the new password').fill('Alice-pw2');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  await newNote.getByText(rule).waitFor();
  assert.equal(await dialog.locator('.form-error').isHidden(), true, 'said once, at the field');
  await second.shot('password-rule');
  await second.page.unroute('**/*');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  await dialog.getByText('Saved successfully!').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  assert.deepEqual(second.errors, []);

  // After a stop and a new start the role, the user and the name are still there.
  await server.stop();
  server = await startAgain(server);
  await signIn(page, server.url, 'chief', password);
  await page.goto(`${server.url}/musers.html`);
  await page.locator('#users-table tr[data-user="alice"]', { hasText: 'Role: ops' }).waitFor();
  await page.locator('#alias-current', { hasText: 'chief' }).waitFor();
  await page.goto(`${server.url}/mroles.html`);
  await page.locator('#roles-table tr[data-role="ops"]').waitFor();
  await browser.shot('after-restart');
  assert.deepEqual(browser.errors, []);
});

// What a role lets through, in words and counted over the servers listed: a role without allowed
// tags sees only the servers without tags (the server's rule), and the form, the roles list and
// the users list say so.
test('roles and users say which servers they see', { timeout: 180000 }, async (t) => {
  const env = peers();
  const server = await startQorval('admin-reach');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('admin-reach');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, '', password);
  // Three servers: one without tags, one tagged prod, one tagged "test legacy".
  for (const [name, tags] of [['plain-db', ''], ['prod-db', 'prod'], ['test-db', 'test legacy']]) {
    await addDirect(page, { name, tags, host: '127.0.0.1', port: env.MARIADB_PORT, username: env.MARIADB_USER, password: env.MARIADB_PASSWORD });
  }

  await page.goto(`${server.url}/mroles.html`);
  await page.locator('#roles-table tr[data-role="admin"]').waitFor();
  await page.getByRole('button', { name: 'Add role' }).click();
  await page.getByLabel('Role name').fill('viewers');
  const reach = page.locator('#role-reach');
  // The counts wait for the top bar's list of servers.
  await reach.getByText('Sees: Only servers without tags (every tagged server is hidden): 1 of the 3 servers listed.').waitFor({ timeout: 20000 });
  await page.getByLabel('Allowed tags', { exact: true }).fill('prod test');
  await reach.getByText('Sees: Servers without tags and those tagged prod or test: 3 of the 3 servers listed.').waitFor();
  await page.getByLabel('Disallowed tags', { exact: true }).fill('legacy');
  await reach.getByText('Sees: Servers without tags and those tagged prod or test, except those tagged legacy: 2 of the 3 servers listed.').waitFor();
  await page.getByLabel(/^Administrator/).check();
  await reach.getByText('Sees: All servers.').waitFor();
  await page.getByLabel(/^Administrator/).uncheck();
  await page.getByLabel('Allowed tags', { exact: true }).fill('');
  await page.getByLabel('Disallowed tags', { exact: true }).fill('');
  await page.getByRole('button', { name: 'Save role' }).click();
  const row = page.locator('#roles-table tr[data-role="viewers"] td.reach-cell');
  await row.waitFor();
  assert.equal(await row.textContent(), 'Only servers without tags (every tagged server is hidden): 1 of the 3 servers listed');
  assert.equal(await page.locator('#roles-table tr[data-role="admin"] td.reach-cell').textContent(), 'All servers');
  for (const [width, height] of [[1024, 768], [1366, 900], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await browser.shot(`roles-reach-${width}`);
  }

  // A user holding the role: the users list says the same.
  await page.goto(`${server.url}/musers.html`);
  await page.locator('#users-table tr[data-user="admin"]').waitFor();
  await page.getByRole('button', { name: 'Add user' }).click();
  await page.getByLabel('User name').fill('viewer1');
  await page.getByLabel('Password', { exact: true }).fill('Viewer-pw1');
  await page.getByLabel('Repeat the password').fill('Viewer-pw1');
  await page.getByLabel('The rights of a role').check();
  await page.getByLabel('Role', { exact: true }).selectOption({ label: 'viewers' });
  await page.getByRole('button', { name: 'Save user' }).click();
  const user = page.locator('#users-table tr[data-user="viewer1"] td.reach-cell');
  await user.waitFor();
  assert.equal(await user.textContent(), 'Only servers without tags (every tagged server is hidden): 1 of the 3 servers listed');
  assert.equal(await page.locator('#users-table tr[data-user="admin"] td.reach-cell').textContent(), 'All servers');
  await browser.shot('users-reach-1920');
  assert.deepEqual(browser.errors, []);

  // The page tells the truth: viewer1 sees plain-db alone.
  const other = await openBrowser('admin-reach-viewer');
  t.after(() => other.close());
  await signIn(other.page, server.url, 'viewer1', 'Viewer-pw1');
  await other.page.locator('#server-select option[value="plain-db"]').waitFor({ state: 'attached', timeout: 20000 });
  assert.deepEqual(await other.page.locator('#server-select option').allTextContents(), ['Choose a server…', 'plain-db']);
});
