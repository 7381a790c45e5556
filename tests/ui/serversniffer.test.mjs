// Server form, query-sniffer group, against the loopback MariaDB: switching the process-list
// sniffer on in the browser starts the server's sniffer (a sleeping statement reaches its
// sniffer.data), every sniffer and long-running-statement value comes back in the form, and the
// sniffed data is cleared after a confirmation. A server added from the page without a look at
// its sniffer group sniffs as one added through the JSON interface.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, lockPeer } from './lib/harness.mjs';

// The directory of the named server under the configuration directory.
function serverDir(configDir, name) {
  const data = path.join(configDir, 'data');
  for (const dir of fs.existsSync(data) ? fs.readdirSync(data) : []) {
    const connection = path.join(data, dir, 'connection.data');
    if (!fs.existsSync(connection)) continue;
    const stored = execFileSync('sqlite3', [connection, 'SELECT value FROM server_names WHERE id = 1'], { encoding: 'utf8' }).trim();
    if (stored === name) return path.join(data, dir);
  }
  return null;
}

async function until(done, ms, what) {
  const deadline = Date.now() + ms;
  while (!done()) {
    if (Date.now() > deadline) throw new Error(`${what} within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

test('query-sniffer group of the server form', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('serversniffer');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('serversniffer');
  t.after(() => browser.close());
  const { page } = browser;

  await signIn(page, server.url, '', password);
  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('db1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);

  // A new server starts sniffing the process list; off, none of the sniffer's fields show.
  assert.equal(await page.getByLabel('Query sniffer').inputValue(), 'processlist');
  assert.equal(await page.getByLabel('Sniffing interval (seconds)').isVisible(), true);
  await page.getByLabel('Query sniffer').selectOption('off');
  assert.equal(await page.getByLabel('Sniffing interval (seconds)').isVisible(), false);

  await page.getByLabel('Query sniffer').selectOption('processlist');
  const values = {
    'Sniffing interval (seconds)': '1',
    'Only statements running at least (seconds)': '1',
    'Only these users': env.MARIADB_APP_USER,
    'Keep sniffed data for': '2',
  };
  for (const [label, value] of Object.entries(values)) await page.getByLabel(label, { exact: true }).fill(value);
  await page.getByLabel("Unit of the sniffed data's age").selectOption('Hour(s)');
  assert.equal(await page.getByLabel('Action on long-running statements').isVisible(), false);
  await page.getByLabel('Watch long-running statements').check();
  const watch = {
    'Long-running after (seconds)': '600',
    'Never act on these users': 'app*, report',
    'Never act on these hosts': 'h1.*',
    'Never act on statements containing': 'information_schema.processlist',
    'Notice recipients': 'dba@example.test',
    'Slack rule': 'ops',
    'PagerDuty rule': 'pd',
  };
  await page.getByLabel('Action on long-running statements').selectOption('3');
  for (const [label, value] of Object.entries(watch)) await page.getByLabel(label, { exact: true }).fill(value);
  for (const label of ['Only statements waiting for a lock', 'Mail the notice', 'Send an SNMP trap', 'Post to Slack',
    'Raise a PagerDuty event', 'Send statements with their literals']) await page.getByLabel(label).check();

  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection db1 creation successful').waitFor();

  // The server's sniffer runs: a client's sleeping statement reaches sniffer.data.
  const client = spawn('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', env.MARIADB_APP_USER,
    `-p${env.MARIADB_APP_PASSWORD}`, '--skip-ssl', '-e', 'SELECT SLEEP(10)'], { stdio: 'ignore' });
  t.after(() => client.kill());
  let dir = null;
  await until(() => (dir = serverDir(server.configDir, 'db1')) !== null, 10000, 'no server directory');
  const sniffed = path.join(dir, 'sniffer.data');
  await until(() => fs.existsSync(sniffed) &&
    execFileSync('sqlite3', [sniffed, "SELECT COUNT(*) FROM query_master WHERE query = 'SELECT SLEEP(10)'"], { encoding: 'utf8' }).trim() === '1',
  15000, 'the sleeping statement did not reach sniffer.data');

  // Every value reads back into the form (GetConnectionInfo).
  await page.locator('#servers-table tr[data-server="db1"]').getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.getByLabel('Query sniffer').inputValue(), 'processlist');
  for (const [label, value] of Object.entries({ ...values, ...watch })) {
    assert.equal(await page.getByLabel(label, { exact: true }).inputValue(), value, label);
  }
  assert.equal(await page.getByLabel("Unit of the sniffed data's age").inputValue(), 'Hour(s)');
  assert.equal(await page.getByLabel('Action on long-running statements').inputValue(), '3');
  for (const label of ['Watch long-running statements', 'Only statements waiting for a lock', 'Mail the notice',
    'Send an SNMP trap', 'Post to Slack', 'Raise a PagerDuty event', 'Send statements with their literals']) {
    assert.equal(await page.getByLabel(label).isChecked(), true, label);
  }
  // The watch runs with the Processlist sniffer only: with another sniffer it stays in view with
  // a note, and the save is refused beside it before anything is sent.
  await page.getByLabel('Query sniffer').selectOption('performance_schema');
  assert.equal(await page.getByLabel('Watch long-running statements').isVisible(), true);
  await page.getByText('Runs with the Processlist sniffer only:').waitFor();
  await page.locator('#server-form').getByRole('button', { name: 'Save changes' }).click();
  await page.locator('.field-error')
    .getByText('The long-running statement watch runs with the Processlist sniffer only: the Performance Schema and MySQL Proxy sniffers do not watch running statements. Choose the Processlist sniffer, or turn the watch off.')
    .waitFor();
  await browser.shot('serversniffer-watch-refused');
  await page.getByLabel('Query sniffer').selectOption('processlist');
  assert.equal(await page.getByText('Runs with the Processlist sniffer only:').isVisible(), false);

  // The stored choice keeps its meaning: 0 sends statements with their literals.
  assert.equal(execFileSync('sqlite3', [path.join(dir, 'connection.data'),
    'SELECT value FROM server_names WHERE id = 112'], { encoding: 'utf8' }).trim(), '0');
  assert.equal(execFileSync('sqlite3', [path.join(dir, 'connection.data'),
    'SELECT value FROM server_names WHERE id = 49'], { encoding: 'utf8' }).trim(), '7200');

  // The sniffed data is cleared after a confirmation (the sleeping statement has ended first, so
  // the sniffer does not find it again).
  const sleeping = () => execFileSync('sqlite3', [sniffed, "SELECT COUNT(*) FROM query_master WHERE query = 'SELECT SLEEP(10)'"],
    { encoding: 'utf8' }).trim();
  if (client.exitCode === null) await new Promise((resolve) => client.once('exit', resolve));
  const sniffer = page.locator('fieldset', { has: page.locator('legend', { hasText: 'Query sniffer' }) });
  await sniffer.getByRole('button', { name: 'Clear sniffed data' }).click();
  const ask = page.getByRole('dialog', { name: 'Clear sniffed data of db1' });
  await ask.getByText(/Deletes every statement sniffed on db1/).waitFor();
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(sleeping(), '1');
  await sniffer.getByRole('button', { name: 'Clear sniffed data' }).click();
  await ask.getByRole('button', { name: 'Clear sniffed data' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Sniffer data cleared successfully!').waitFor();
  assert.equal(sleeping(), '0');
  await browser.shot('serversniffer-cleared');
  await page.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(browser.errors, []);
});

test('a server added from the page sniffs as one added through the JSON interface', { timeout: 120000 }, async (t) => {
  const env = peers();
  // The statement-digest consumer stays as the peer started (on) while both are added.
  const release = await lockPeer(env, 'consumers.lock', { shared: true });
  t.after(release);
  const server = await startQorval('serversniffer-new');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('serversniffer-new');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, '', password);
  const made = await page.request.post(`${server.url}/api`, {
    form: { _object: 'QorvalAPI', _action: 'addserver', _server: 'api-db', _mysqlhost: '127.0.0.1', _mysqlport: env.MARIADB_PORT,
      _mysqluser: env.MARIADB_USER, _mysqlpassword: env.MARIADB_PASSWORD },
  });
  assert.match(await made.text(), /"SUCCESS"/);

  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('page-db');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  // The connection test finds the digests on and says why the sniffer changed.
  await page.getByRole('button', { name: 'Test MySQL connection' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Test connection successful!').waitFor();
  await page.locator('.sniffer-note').getByText('Performance Schema chosen: this server has its statement digests on.').waitFor();
  assert.equal(await page.getByLabel('Query sniffer').inputValue(), 'performance_schema');
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection page-db creation successful').waitFor();

  const info = async (name) => JSON.parse(await (await page.request.post(`${server.url}/api`,
    { form: { _object: 'ConnectionMgr', _action: 'GetConnectionInfo', name } })).text()).RESPONSE[0];
  const keys = ['SnifferStatus', 'IsSniffingProcesslist', 'SniffingInterval', 'SnifferPurgingLimit', 'SnifferTimeTaken', 'rtType'];
  const pick = (record) => Object.fromEntries(keys.map((key) => [key, record[key]]));
  const fromPage = pick(await info('page-db'));
  assert.deepEqual(fromPage, pick(await info('api-db')));
  assert.deepEqual([fromPage.SnifferStatus, fromPage.IsSniffingProcesslist], ['1', '2']);
  assert.deepEqual(browser.errors, []);
});

test('the Performance Schema sniffer is refused beside its field where the server has it off', { timeout: 120000 }, async (t) => {
  const env = peers();
  if (!env.MARIADB_REPLICA_PORT) { t.skip('no replica MariaDB'); return; }
  const server = await startQorval('serversniffer-off');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('serversniffer-off');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, '', password);
  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  // The replica MariaDB runs with performance_schema=0.
  await page.getByLabel('Name', { exact: true }).fill('replica-db');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_REPLICA_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_REPLICA_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_REPLICA_PASSWORD);
  const sniffer = page.getByLabel('Query sniffer');
  await sniffer.selectOption('performance_schema');
  const reason = page.locator('.field', { has: sniffer }).locator('.field-error');
  await reason.getByText('Performance Schema is not enabled on your server. Add performance_schema=1 in your MySQL ' +
    'configuration file and restart the server to enable Performance Schema.').waitFor();
  assert.equal(await sniffer.inputValue(), 'processlist', 'the choice goes back');
  assert.equal(await page.getByRole('dialog').count(), 0, 'nothing to enable is offered');
  await browser.shot('serversniffer-pfs-off');
  assert.deepEqual(browser.errors, []);
});
