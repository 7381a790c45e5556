// Servers page: the administrator adds a directly connected MariaDB server after testing its
// connection, sees it listed and sampled, edits it and deletes it; then TLS and SSH-tunnel
// servers, each sampled within seconds. A failed test reads in a DBA's words, with the client
// library's own text under "Details".
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startQorval, openBrowser, peers, signIn, waitForSamples, envelope, addServer, serverDir } from './lib/harness.mjs';

function mariadb(env, statement) {
  return execFileSync('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', env.MARIADB_USER,
    `-p${env.MARIADB_PASSWORD}`, '--skip-ssl', '-N', '-B', '-e', statement], { encoding: 'utf8' }).trim();
}

// The server's own text of the failed test, shown once "Details" is opened.
async function failureDetails(page, pattern) {
  const details = page.locator('#server-form-result details');
  await details.locator('summary').click();
  assert.match(await details.locator('.details-text').textContent(), pattern);
}

test('add, list, edit and delete a server', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('servers');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('servers');
  t.after(() => browser.close());
  const { page } = browser;

  await page.goto(`${server.url}/mlogin.html`);
  await page.locator('#login-form').waitFor({ timeout: 30000 });
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL('**/mindex.html');
  // From the main page: the Servers tab shows the list, and its link opens the page on its own.
  await page.getByRole('tab', { name: 'Servers' }).click();
  await page.getByRole('link', { name: /Servers page/ }).click();
  await page.waitForURL('**/mservers.html');
  await page.locator('#servers-table').getByText(/No servers yet/).waitFor();

  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('db-direct');
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill('wrong');
  await page.getByRole('button', { name: 'Test MySQL connection' }).click();
  await page.locator('#server-form-result.form-error').getByText(`Access denied for user '${env.MARIADB_USER}'`, { exact: true }).waitFor();
  await failureDetails(page, /Failed to connect to MySQL: .*Access denied/);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await page.getByRole('button', { name: 'Test MySQL connection' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Test connection successful!').waitFor();
  assert.match(await page.locator('#server-form-result').textContent(), /MySQL version: .*MariaDB/);
  // The server's version_comment is its build, not a second version.
  const buildLine = (await page.locator('#server-form-result .result-line').innerText()).split('\n').pop();
  assert.equal(buildLine, `Build: ${mariadb(env, 'SELECT @@version_comment')}`);

  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection db-direct creation successful').waitFor();
  await waitForSamples(server.configDir, 'db-direct');
  const row = page.locator('#servers-table tr[data-server="db-direct"]');
  await row.waitFor();
  assert.match(await row.textContent(), /Every 5 min/);

  // The explain account is set through the form: a password needs its user; once saved the
  // password is stored encrypted and never shown back, only the mask.
  const explainPassword = 'Explain-Pw-7';
  const storedExplain = (name) => {
    const file = path.join(serverDir(server.configDir, name), 'connection.data');
    return execFileSync('sqlite3', ['-readonly', file,
      "SELECT group_concat(typeof(value) || ':' || CASE WHEN id = 115 THEN value ELSE length(value) END, ' ') FROM server_names WHERE id IN (115, 116) ORDER BY id"],
    { encoding: 'utf8' }).trim();
  };
  const explainShown = async (name) => {
    const reply = await page.request.post(`${server.url}/api`, { form: { _object: 'ConnectionMgr', _action: 'GetConnectionInfo', name } });
    const text = await reply.text();
    assert.ok(!text.includes(explainPassword), 'the explain password came back');
    const info = JSON.parse(text).RESPONSE[0];
    return `${info.UserNameExplain} ${info.PasswordExplain}`;
  };
  assert.equal(await explainShown('db-direct'), ' ');
  await row.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.getByLabel('Explain account user').inputValue(), '');
  assert.equal(await page.getByLabel('Explain account password').inputValue(), '');
  await page.getByLabel('Explain account password').fill(explainPassword);
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('#server-form .field-error').getByText('Enter the explain account\'s user, or clear its password.').waitFor();
  assert.ok(await page.getByLabel('Explain account user').evaluate((input) => input === document.activeElement));
  await page.getByLabel('Explain account user').fill('qv_explain_ro');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('#servers-ok').getByText('Connection db-direct was successfully edited').waitFor();
  assert.equal(storedExplain('db-direct'), `text:qv_explain_ro blob:${explainPassword.length + 17}`);
  assert.equal(await explainShown('db-direct'), 'qv_explain_ro xxxxxxxxx');

  // Edit keeps the stored password (the field still shows the mask).
  await row.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), 'xxxxxxxxx');
  assert.equal(await page.getByLabel('Explain account user').inputValue(), 'qv_explain_ro');
  assert.equal(await page.getByLabel('Explain account password').inputValue(), 'xxxxxxxxx');
  await page.getByLabel('Name', { exact: true }).fill('db-main');
  await page.getByLabel('Collection interval', { exact: true }).fill('2');
  // The range beside the interval is that of its unit.
  const intervalHint = page.locator('#server-form .field', { has: page.getByLabel('Collection interval', { exact: true }) }).locator('.hint');
  assert.equal(await intervalHint.textContent(), '1 to 1440 minutes');
  await page.getByLabel('Interval unit').selectOption('Second(s)');
  assert.equal(await intervalHint.textContent(), '1 to 86400 seconds');
  await page.getByLabel('Interval unit').selectOption('Minute(s)');
  await page.getByRole('button', { name: 'Test MySQL connection' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Test connection successful!').waitFor();
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('#servers-ok').getByText('Connection db-main was successfully edited').waitFor();
  await page.locator('#servers-table tr[data-server="db-main"]').getByText('Every 2 min').waitFor();
  assert.equal(await page.locator('#servers-table tr[data-server="db-direct"]').count(), 0);
  // The untouched explain account stayed through the rename.
  assert.equal(storedExplain('db-main'), `text:qv_explain_ro blob:${explainPassword.length + 17}`);
  assert.equal(await explainShown('db-main'), 'qv_explain_ro xxxxxxxxx');

  await page.locator('#servers-table tr[data-server="db-main"]').getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await page.locator('#servers-ok').getByText('Connection db-main deletion successful').waitFor();
  await page.locator('#servers-table').getByText(/No servers yet/).waitFor();

  // TLS with the test CA pasted; a CA that did not sign the server's certificate fails.
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('db-tls');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_SSL_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_SSL_PASSWORD);
  await page.getByLabel('Connection').selectOption('2');
  await page.getByLabel('CA certificate').fill(fs.readFileSync(env.OTHER_CA_CERT, 'utf8'));
  await page.getByRole('button', { name: 'Test MySQL connection' }).click();
  await page.locator('#server-form-result.form-error').getByText(/^The TLS connection to 127\.0\.0\.1:\d+ failed: check the CA certificate$/).waitFor();
  await failureDetails(page, /Failed to connect to MySQL: /);
  await page.getByLabel('CA certificate').fill(fs.readFileSync(env.CA_CERT, 'utf8'));
  await page.getByRole('button', { name: 'Test MySQL connection' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Test connection successful!').waitFor();
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection db-tls creation successful').waitFor();
  await page.locator('#servers-table tr[data-server="db-tls"]').waitFor();
  await waitForSamples(server.configDir, 'db-tls');

  // SSH: the system test with the password user, then a wrong password.
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Collect host figures over SSH (Linux)').check();
  await page.getByLabel('SSH host').fill('127.0.0.1');
  await page.getByLabel('SSH port').fill(env.SSH_PORT);
  await page.getByLabel('SSH user').fill(env.SSH_PASSWORD_USER);
  await page.getByLabel('SSH password').fill(env.SSH_PASSWORD);
  await page.getByRole('button', { name: 'Test system connection' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Test connection successful!').waitFor();
  await page.getByLabel('SSH password').fill('wrong');
  await page.getByRole('button', { name: 'Test system connection' }).click();
  await page.locator('#server-form-result.form-error').getByText(`SSH login failed for user '${env.SSH_PASSWORD_USER}'`).waitFor();
  await failureDetails(page, /Failed to connect to SFTP: /);

  // The host's key changed: the test names the new fingerprint and the key can be accepted.
  const otherKey = fs.readFileSync(env.SSH_REHOST_HOST_ED25519_PUB, 'utf8').trim();
  fs.writeFileSync(path.join(server.configDir, 'known_hosts'), `[127.0.0.1]:${env.SSH_PORT} ${otherKey}\n`);
  await page.getByLabel('SSH password').fill(env.SSH_PASSWORD);
  await page.getByRole('button', { name: 'Test system connection' }).click();
  await page.locator('#server-form-result.form-error').getByText(/The SSH host key of 127\.0\.0\.1:\d+ is not the one accepted before/).waitFor();
  await failureDetails(page, /SHA256:/);
  await page.getByRole('button', { name: 'Accept new host key' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Host key accepted.').waitFor();
  await page.getByRole('button', { name: 'Test system connection' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Test connection successful!').waitFor();

  // Through an SSH tunnel with the key user.
  await page.getByLabel('Collect host figures over SSH (Linux)').uncheck();
  await page.getByLabel('Name', { exact: true }).fill('db-tunnel');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await page.getByLabel('Connection').selectOption('1');
  await page.getByLabel('SSH user').fill(env.SSH_KEY_USER);
  await page.getByLabel('SSH login').selectOption('1');
  await page.getByLabel('SSH private key').fill(fs.readFileSync(env.SSH_ED25519_KEY, 'utf8'));
  await page.getByLabel('Key passphrase').fill(env.SSH_ED25519_PASSPHRASE);
  await page.getByRole('button', { name: 'Test MySQL connection' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Test connection successful!').waitFor();
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection db-tunnel creation successful').waitFor();
  await page.locator('#servers-table tr[data-server="db-tunnel"]').waitFor();
  await waitForSamples(server.configDir, 'db-tunnel');
});

test('a connection test that finds a replica turns the replica switch on and says why', { timeout: 120000 }, async (t) => {
  const env = peers();
  const server = await startQorval('servers-replica');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('servers-replica');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, 'admin', password);
  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).first().click();
  const replica = page.getByLabel('This server is a replica (monitor its replication)');
  const note = page.locator('#repl-note');

  // The source answers IsReplica 0 and leaves the switch alone; the replica turns it on once.
  const cases = [
    { label: 'source', port: env.MARIADB_PORT, user: env.MARIADB_USER, pw: env.MARIADB_PASSWORD, on: false },
    { label: 'replica', port: env.MARIADB_REPLICA_PORT, user: env.MARIADB_REPLICA_USER, pw: env.MARIADB_REPLICA_PASSWORD, on: true },
  ];
  await page.getByLabel('Name', { exact: true }).fill('db-replica');
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  for (const c of cases) {
    await page.getByLabel('Port', { exact: true }).fill(c.port);
    await page.getByLabel('User', { exact: true }).fill(c.user);
    await page.getByLabel('Password', { exact: true }).fill(c.pw);
    await page.getByRole('button', { name: 'Test MySQL connection' }).click();
    await page.locator('#server-form-result.form-ok').getByText('Test connection successful!').waitFor();
    assert.equal(await replica.isChecked(), c.on, c.label);
    assert.equal(await note.isVisible(), c.on, c.label);
  }
  assert.match(await note.textContent(), /found this server replicating from a source/);
  await browser.shot('servers-replica-found');

  // The user may turn it off again: the note goes, and the server is saved as the user left it.
  await replica.uncheck();
  assert.equal(await note.isVisible(), false);
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection db-replica creation successful').waitFor();
  await page.locator('#servers-table tr[data-server="db-replica"]').getByRole('button', { name: 'Edit' }).click();
  await page.getByLabel('Name', { exact: true }).waitFor();
  assert.equal(await replica.isChecked(), false);
  assert.deepEqual(browser.errors, []);
});

test('a save asks the server first and says each refusal in words', { timeout: 180000 }, async (t) => {
  const env = peers();
  const server = await startQorval('servers-refusals');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('servers-refusals');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db-a');
  // Two servers the page's list does not know yet: made through the JSON interface meanwhile.
  for (const name of ['db-b', 'db-c']) {
    const made = await page.request.post(`${server.url}/api`, {
      form: { _object: 'QorvalAPI', _action: 'addserver', _server: name, _mysqlhost: '127.0.0.1', _mysqlport: env.MARIADB_PORT,
        _mysqluser: env.MARIADB_USER, _mysqlpassword: env.MARIADB_PASSWORD },
    });
    assert.match(await made.text(), /"SUCCESS"/, name);
  }
  const saves = [];
  page.on('request', (request) => {
    const action = new URLSearchParams(request.postData() || '').get('_action');
    if (['Create', 'Edit', 'Duplicate'].includes(action)) saves.push(action);
  });
  const nameError = page.locator('.field', { has: page.getByLabel('Name', { exact: true }) }).locator('.field-error');

  // An edit renamed onto a name taken meanwhile, and a new server under such a name: refused
  // beside the name by the server's check, nothing saved.
  await page.locator('#servers-table tr[data-server="db-a"]').getByRole('button', { name: 'Edit' }).click();
  await page.getByLabel('Name', { exact: true }).fill('db-b');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await nameError.getByText('A server named "db-b" exists already. Choose another name.').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.closest('.field').querySelector('label').textContent), 'Name');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: 'Add server' }).click();
  const fill = async (name, pw = env.MARIADB_PASSWORD) => {
    await page.getByLabel('Name', { exact: true }).fill(name);
    await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
    await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
    await page.getByLabel('Password', { exact: true }).fill(pw);
  };
  const add = () => page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await fill('db-c');
  await add();
  await nameError.getByText('A server named "db-c" exists already. Choose another name.').waitFor();

  // A server that does not answer: the user is asked; Cancel adds nothing and says why.
  await fill('db-d', 'not-the-password');
  await add();
  const unanswered = page.getByRole('dialog', { name: 'The server does not answer' });
  await unanswered.getByRole('button', { name: 'Cancel' }).click();
  await page.locator('#server-form-result.form-error').getByText('db-d was not added: test the MySQL connection and correct its settings.').waitFor();
  assert.deepEqual(saves, []);

  // The refusals the check gives for the list, the role's tags and the version, as the server
  // words them (answered here in their place: a full list or a 4.0 server is not at hand).
  const cases = [
    { reply: envelope('FAILURE', '[{"Code":"-3"}]'), where: '#server-form-result.form-error',
      text: 'The server list is full (2048 servers): delete a server before adding another.' },
    { reply: envelope('FAILURE', '[{"Code":"-4","Tags":"prod, db"}]'), label: 'Tags',
      text: 'Your role may not manage servers tagged prod, db: use the tags your role allows, or ask an administrator.' },
    { reply: envelope('FAILURE', '[{"Code":"-4","Tags":"no tags"}]'), label: 'Tags',
      text: 'Your role manages only servers with the tags it allows: give this server one of them.' },
    { reply: envelope('FAILURE', '[{"Code":"-5","Message":"This is a 4.0.18 server and is not supported. Only servers from 4.1 are supported"}]'),
      label: 'Host', text: 'This is a 4.0.18 server and is not supported. Only servers from 4.1 are supported.' },
    { reply: envelope('FAILURE', '"The server name must not be empty or hold control characters."'), where: '#server-form-result.form-error',
      text: 'The server name must not be empty or hold control characters.' },
  ];
  let answer = null;
  await page.route('**/api', (route) => {
    const action = new URLSearchParams(route.request().postData() || '').get('_action');
    return action === 'ValidateConnectionEntry' && answer ? route.fulfill({ contentType: 'application/json', body: answer }) : route.fallback();
  });
  await fill('db-e');
  for (const c of cases) {
    answer = c.reply;
    await add();
    const shown = c.where ? page.locator(c.where)
      : page.locator('#server-form .field', { has: page.getByLabel(c.label, { exact: true }) }).locator('.field-error');
    await shown.getByText(c.text, { exact: true }).waitFor();
  }
  await browser.shot('servers-refused-version');
  assert.deepEqual(saves, []);
  answer = null;
  await page.getByRole('button', { name: 'Cancel' }).click();

  // A refused save shows the reply's own message; only an empty refusal reads as a missing right.
  const editReplies = [
    { body: envelope('FAILURE', '"The server db-a is not in the list any more: another user deleted it."'),
      text: 'The server db-a is not in the list any more: another user deleted it.' },
    { body: envelope('FAILURE', '[{"StatusMsg":"The settings file of db-a could not be written."}]'),
      text: 'The settings file of db-a could not be written.' },
    { body: envelope('FAILURE', '""'), text: 'You do not have permission to do this.' },
  ];
  let editAnswer = null;
  await page.route('**/api', (route) => {
    const action = new URLSearchParams(route.request().postData() || '').get('_action');
    return action === 'Edit' && editAnswer ? route.fulfill({ contentType: 'application/json', body: editAnswer }) : route.fallback();
  });
  await page.locator('#servers-table tr[data-server="db-a"]').getByRole('button', { name: 'Edit' }).click();
  for (const reply of editReplies) {
    editAnswer = reply.body;
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.locator('#server-form-result.form-error').getByText(reply.text, { exact: true }).waitFor();
  }
  assert.deepEqual(browser.errors, []);
});
