// Servers page over the loopback replication tree (A 127.0.0.1 <- B 127.0.0.2 <- D 127.0.0.4,
// A <- C 127.0.0.3, all on one port): the administrator tests A with "every replica" ticked,
// adds it, and B, C and D are monitored and sampled within seconds; then stops one server's
// collection from the list and pauses and resumes collection of all servers from the
// maintenance panel.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, waitForSamples } from './lib/harness.mjs';

test('register a replication tree, switch collection per server and for all', { timeout: 300000 }, async (t) => {
  const env = peers();
  if (!env.MARIADB_TREE_PORT) {
    if (process.env.CI) assert.fail('the replication-tree peers (MARIADB_TREE_PORT) are required under CI');
    t.skip('no replication-tree peers');
    return;
  }
  const server = await startQorval('discovery');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('discovery');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, '', password);
  await page.goto(`${server.url}/mservers.html`);
  await page.locator('#servers-table').getByText(/No servers yet/).waitFor();

  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('tree-a');
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_TREE_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_TREE_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_TREE_PASSWORD);
  await page.getByLabel('Tags', { exact: true }).fill('prod tree');
  await page.getByLabel('Also monitor every replica below this server').check();
  await page.getByRole('button', { name: 'Test MySQL connection' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Slave connections are successful!').waitFor();
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection tree-a creation successful').waitFor();

  // Every replica is listed with A's port and tags, and samples within seconds.
  const names = {};
  for (const host of ['127.0.0.2', '127.0.0.3', '127.0.0.4']) {
    const row = page.locator('#servers-table tr[data-server]').filter({ has: page.locator('td.host-cell', { hasText: host }) });
    await row.waitFor();
    names[host] = await row.getAttribute('data-server');
    assert.match(await row.textContent(), new RegExp(`${env.MARIADB_TREE_PORT}.*prod tree`));
  }
  assert.equal(new Set(Object.values(names)).size, 3);
  for (const name of Object.values(names)) await waitForSamples(server.configDir, name);
  const logFile = path.join(server.configDir, 'Qorval.log');
  assert.equal((fs.readFileSync(logFile, 'utf8').match(/Added '[^']*' successfully!/g) || []).length, 4);

  // One server's collection stops from its row.
  const c = names['127.0.0.3'];
  const rowC = page.locator(`#servers-table tr[data-server="${c}"]`);
  await rowC.getByRole('button', { name: 'Stop collection' }).click();
  await page.locator('#servers-ok').getByText(`Data collection is stopped successfully on ${c}`).waitFor();
  await rowC.getByRole('button', { name: 'Start collection' }).waitFor();
  assert.match(await rowC.textContent(), /No/);
  assert.match(fs.readFileSync(logFile, 'utf8'), new RegExp(`Data collection for '${c.replace(/\./g, '\\.')}' has been stopped!`));

  // The maintenance panel stops and restarts collection of every server.
  const panel = page.locator('#maintenance-panel');
  await panel.getByText('Data collection: on').waitFor();
  await panel.getByRole('button', { name: 'Stop collection on all servers' }).click();
  await panel.getByText('Data collection is stopped successfully on all').waitFor();
  await panel.getByText('Data collection: off for all servers').waitFor();
  assert.match(fs.readFileSync(logFile, 'utf8'), /Data collection stopped for all servers!/);
  await panel.getByRole('button', { name: 'Start collection on all servers' }).click();
  await panel.getByText('Data collection is started successfully on all').waitFor();
  await panel.getByText('Data collection: on').waitFor();
  assert.match(fs.readFileSync(logFile, 'utf8'), /Data collection started for all servers!/);
});
