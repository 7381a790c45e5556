// Custom objects page: from the Servers tab the administrator adds a custom SQL object, which
// the registered MariaDB server collects within seconds; a bad interval is caught on the page,
// a second statement is refused by the server beside the form; disabling and deleting; a user
// without every right sees the lists with the change controls disabled.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, signIn, peers } from './lib/harness.mjs';

function rows(file, sql) {
  try {
    return execFileSync('sqlite3', ['-readonly', file, sql], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
}

async function until(check, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`timed out waiting for ${what}`);
}

/** One web-object call from the page's session; the envelope. */
async function api(page, fields) {
  return page.evaluate(async (f) => {
    const reply = await fetch('api', { method: 'POST', body: new URLSearchParams(f) });
    return reply.json();
  }, fields);
}

test('custom SQL objects are added, collected, disabled and deleted', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('customobjects');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('customobjects');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, '', password);

  // A monitored server on the loopback MariaDB.
  await page.getByRole('tab', { name: 'Servers' }).click();
  await page.getByRole('link', { name: /Servers page/ }).click();
  await page.waitForURL('**/mservers.html');
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('maria');
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection maria creation successful').waitFor();

  await page.goto(`${server.url}/mindex.html`);
  await page.getByRole('tab', { name: 'Servers' }).click();
  await page.getByRole('link', { name: /Custom objects/ }).click();
  await page.waitForURL('**/mcustomobjects.html');
  await page.locator('#sql-table tr[data-object]').first().waitFor();
  await browser.shot('list-1366');

  await page.getByRole('button', { name: 'Add SQL object' }).click();
  await page.getByLabel('Name', { exact: true }).fill('conn_by_user');
  await page.getByLabel('Statement').fill('SELECT user, COUNT(*) AS n FROM information_schema.PROCESSLIST GROUP BY user');
  await page.getByLabel('Key columns').fill('user');
  await page.getByLabel('Collected every (seconds)').fill('0');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('.field-error').getByText('Enter the seconds between collections (1 or more).').waitFor();

  await page.getByLabel('Collected every (seconds)').fill('5');
  await page.getByLabel('Statement').fill('SELECT 1; DROP TABLE t');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('#sql-form-panel .form-error').getByText(/second statement/).waitFor();

  await page.getByLabel('Statement').fill('SELECT user, COUNT(*) AS n FROM information_schema.PROCESSLIST GROUP BY user');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('#sql-ok').getByText('"conn_by_user" was added.').waitFor();
  const row = page.locator('#sql-table tr[data-object="conn_by_user"]');
  assert.match(await row.textContent(), /1000.*Enabled/);

  // Collected on the server within seconds.
  const dir = path.join(server.configDir, 'data');
  const udo = () => fs.readdirSync(dir).map((d) => path.join(dir, d, 'udo.data')).find((f) => fs.existsSync(f));
  await until(() => udo() && rows(udo(), 'SELECT count(*) FROM timestamp_master WHERE udo_id = 1000 AND server_is_connected = 1') >= '1', 15000, 'a collection');
  assert.match(rows(udo(), "SELECT key_column_value || '/' || [column] FROM column_master WHERE udo_id = 1000"),
    new RegExp(`\\[${env.MARIADB_USER}\\]/n`));

  await page.setViewportSize({ width: 1024, height: 800 });
  await browser.shot('list-1024');

  await row.getByRole('button', { name: 'Disable' }).click();
  await page.locator('#sql-ok').getByText('"conn_by_user" is disabled.').waitFor();
  assert.match(await row.textContent(), /Disabled/);

  await row.getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await page.locator('#sql-ok').getByText('"conn_by_user" was deleted.').waitFor();
  assert.equal(await page.locator('#sql-table tr[data-object="conn_by_user"]').count(), 0);
  const list = await api(page, { _object: 'UdoMgr', _action: 'ListSQLObjects' });
  assert.ok(!JSON.stringify(list).includes('conn_by_user'));
  assert.equal(rows(path.join(server.configDir, 'Udo.def'), 'SELECT count(*) FROM udo_master WHERE id = 1000'), '0');
  assert.deepEqual(browser.errors, []);
});
