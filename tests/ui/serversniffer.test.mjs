// Server form, query-sniffer group, against the loopback MariaDB: switching the process-list
// sniffer on in the browser starts the server's sniffer (a sleeping statement reaches its
// sniffer.data), and every sniffer and long-running-statement value comes back in the form.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn } from './lib/harness.mjs';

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

  // Off: none of the sniffer's fields show.
  assert.equal(await page.getByLabel('Query sniffer').inputValue(), 'off');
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
  // The stored choice keeps its meaning: 0 sends statements with their literals.
  assert.equal(execFileSync('sqlite3', [path.join(dir, 'connection.data'),
    'SELECT value FROM server_names WHERE id = 112'], { encoding: 'utf8' }).trim(), '0');
  assert.equal(execFileSync('sqlite3', [path.join(dir, 'connection.data'),
    'SELECT value FROM server_names WHERE id = 49'], { encoding: 'utf8' }).trim(), '7200');
});
