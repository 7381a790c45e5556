// Servers page: the administrator adds a directly connected MariaDB server after testing its
// connection, sees it listed and sampled, edits it and deletes it; then TLS and SSH-tunnel
// servers, each sampled within seconds. A failed test reads in a DBA's words, with the client
// library's own text under "Details".
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, waitForSamples } from './lib/harness.mjs';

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

  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection db-direct creation successful').waitFor();
  await waitForSamples(server.configDir, 'db-direct');
  const row = page.locator('#servers-table tr[data-server="db-direct"]');
  await row.waitFor();
  assert.match(await row.textContent(), /Every 5 min/);

  // Edit keeps the stored password (the field still shows the mask).
  await row.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), 'xxxxxxxxx');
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
