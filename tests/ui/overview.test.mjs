// All-servers overview and replication topology pages: from the Monitors tab, the totals, one
// status line per server and the heaviest queries of db1's sniffer store (a store written for
// the test), with the check before sending; from the Replication tab, the tree of the
// replication peers' A -> B -> D reached through their relays and the table form, and a refusal
// shown as the permission text.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, envelope, addServer, routeFetch, addDirect, serverDir, replyText } from './lib/harness.mjs';

test('overview and replication pages', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('overview');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('overview');
  t.after(() => browser.close());
  const { page } = browser;
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });

  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1');
  const tree = Number(env.MARIADB_TREE_PORT);
  const account = { username: env.MARIADB_TREE_USER, password: env.MARIADB_TREE_PASSWORD };
  await addDirect(page, { name: 'A', host: '127.0.0.1', port: String(tree + 1), replenabled: '0', ...account });
  await addDirect(page, { name: 'B', host: '127.0.0.2', port: String(tree + 3), replenabled: '1', ...account });
  await addDirect(page, { name: 'D', host: '127.0.0.4', port: String(tree), replenabled: '1', ...account });

  // db1's sniffed statements: the monitoring account's own read of Performance Schema, the
  // heaviest of all, and the orders statement in its process-list and its digest form.
  const store = path.join(serverDir(server.configDir, 'db1'), 'sniffer.data');
  execFileSync('sqlite3', [store,
    "CREATE TABLE IF NOT EXISTS schema_version (schema_desc TEXT, schema_major_version TEXT, schema_minor_version TEXT);" +
    "CREATE TABLE IF NOT EXISTS replaced_query_master (id INTEGER PRIMARY KEY AUTOINCREMENT, crc INTEGER UNIQUE, replacedquery TEXT, count INT, time INT, firstseen INT, lastseen INT);" +
    'CREATE TABLE IF NOT EXISTS replaced_query_details (q_id INTEGER PRIMARY KEY AUTOINCREMENT, crc INTEGER);' +
    'CREATE TABLE IF NOT EXISTS query_snapshot (pkeyid INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, user TEXT);' +
    "INSERT INTO replaced_query_master (crc, replacedquery, count, time, firstseen, lastseen) VALUES " +
    "(11, 'SELECT * FROM orders WHERE customer_id = ?', 1200, 96, 1765000000, 1765003600)," +
    "(12, 'UPDATE stock SET qty = qty - ? WHERE sku = ?', 300, 12, 1765000000, 1765003600)," +
    "(13, 'SELECT `SUM_SELECT_FULL_JOIN` FROM `performance_schema` . `events_statements_summary_global_by_event_name`', 226, 900, 1765000000, 1765003600)," +
    "(14, 'SELECT * FROM `orders` WHERE `customer_id` = ?', 300, 24, 1765000000, 1765003600);" +
    'INSERT INTO replaced_query_details (q_id, crc) VALUES (1, 11), (2, 12), (3, 13), (4, 14);' +
    `INSERT INTO query_snapshot (id, user) VALUES (1, 'app'), (2, 'app'), (3, '${env.MARIADB_USER}'), (3, '${env.MARIADB_USER}'), (4, 'app');`]);

  // Each tab shows its figures at once, in the tab: with no server chosen the overview of all
  // servers, then the chosen server's monitors, process list and dashboard, and the topology.
  await page.goto(`${server.url}/mindex.html#monitors`);
  const content = page.locator('#content');
  await content.locator('#ov-servers tr[data-server="db1"]').waitFor({ timeout: 30000 });
  await page.locator('#server-select').selectOption('db1');
  await content.locator('#mon-about').getByText(/ of db1: \d+ monitors/).waitFor({ timeout: 30000 });
  assert.equal(await content.locator('#ov-servers').count(), 0, 'the overview gave way to the monitors');
  assert.equal(new URL(page.url()).hash, '#monitors', 'the address still names the tab');
  await browser.shot('tab-monitors-db1');
  // The monitors read themselves again at the chosen interval; History over a "last …" range
  // asks for that range up to now.
  const monitorReads = [];
  page.on('request', (request) => {
    const form = new URLSearchParams(request.postData() || '');
    if (form.get('_action') === 'InnerHtmlForServer') monitorReads.push(Object.fromEntries(form));
  });
  assert.equal(await content.getByLabel('Auto refresh').inputValue(), '15');
  await content.getByLabel('Auto refresh').selectOption('5');
  const deadline = Date.now() + 9000;
  while (!monitorReads.length && Date.now() < deadline) await page.waitForTimeout(200);
  assert.equal(monitorReads[0]?._servername, 'db1', 'read again by itself');
  await content.getByLabel('History').check();
  await content.getByLabel('Time range').selectOption('900');
  const historyDeadline = Date.now() + 9000;
  while (!monitorReads.some((r) => r._showtype === 'history') && Date.now() < historyDeadline) await page.waitForTimeout(200);
  const history = monitorReads.find((r) => r._showtype === 'history');
  assert.equal(Number(history._historyto) - Number(history._historyfrom), 900);
  await content.getByLabel('Current').check();
  await content.getByLabel('Auto refresh').selectOption('15');
  await page.getByRole('tab', { name: 'Process list' }).click();
  await content.locator('#pl-table tbody tr[data-id]').first().waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: 'Charts' }).click();
  await content.locator('section.dash-server[data-server="db1"] [data-side="MySQL"] canvas').first().waitFor({ timeout: 60000 });
  await browser.shot('tab-charts-db1');
  await page.getByRole('tab', { name: 'Replication' }).click();
  await content.locator('#repl-tree li[data-server="D"]').waitFor({ timeout: 60000 });
  // Back on Monitors: the same page, still on db1, without a new page load.
  await page.getByRole('tab', { name: 'Monitors' }).click();
  await content.locator('#mon-about').getByText(/ of db1:/).waitFor();
  // Choosing no server brings the overview back.
  await page.locator('#server-select').selectOption('');
  await content.locator('#ov-servers tr[data-server="db1"]').waitFor();

  // The overview page of its own, from the Monitors tab's menu.
  await page.getByRole('link', { name: /All servers/ }).click();
  await page.waitForURL('**/moverview.html');
  await page.waitForFunction(() => document.getElementById('ov-total').textContent === '4', null, { timeout: 30000 });
  for (const name of ['db1', 'A', 'B', 'D']) await page.locator(`#ov-servers tr[data-server="${name}"]`).waitFor();
  assert.equal(await page.locator('#ov-servers tr[data-server="A"] .sev-badge').textContent(), 'Not collected');

  // Nothing chosen: the page says so beside the button and sends nothing.
  for (const box of await page.locator('#ov-server-choice input:checked').all()) await box.uncheck();
  await page.getByRole('button', { name: 'Show heaviest queries' }).click();
  await page.locator('#ov-query-error').getByText('Choose at least one server.').waitFor();
  await page.getByLabel('db1', { exact: true }).check();
  await page.getByRole('button', { name: 'Show heaviest queries' }).click();
  const first = page.locator('#ov-queries tbody tr').first();
  await first.getByText('SELECT * FROM orders WHERE customer_id = ?').waitFor({ timeout: 30000 });
  // The account's own read is not listed; the two forms of the orders statement are one row.
  assert.equal(await page.locator('#ov-queries tbody tr').count(), 2);
  assert.equal(await first.locator('td').nth(1).textContent(), '1500');
  assert.equal(await first.locator('td').nth(2).textContent(), '2 min 0 s');
  assert.doesNotMatch(await page.locator('#ov-queries tbody').textContent(), /SUM_SELECT_FULL_JOIN|`orders`/);
  await page.locator('#ov-queries-about').getByText("Qorval's own monitoring statements are left out").waitFor();
  await page.setViewportSize({ width: 1024, height: 768 });
  await browser.shot('overview-1024');
  await page.setViewportSize({ width: 1366, height: 800 });
  await browser.shot('overview-1366');
  await page.setViewportSize({ width: 1920, height: 1080 });
  await browser.shot('overview-1920');
  await page.setViewportSize({ width: 1366, height: 800 });

  // The topology from the Replication tab.
  // The reply lists the servers sources last: the tree still draws each below its source.
  await page.route('**/api', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    if (form.get('_object') !== 'Replication' || form.get('_action') !== 'GetSlaveData') return route.fallback();
    const reply = await routeFetch(route);
    if (!reply) return;
    const text = await replyText(route, reply);
    if (text === null) return;
    const body = JSON.parse(text);
    if (body.RESPONSE && Array.isArray(body.RESPONSE.rows)) body.RESPONSE.rows.reverse();
    return route.fulfill({ response: reply, body: JSON.stringify(body) });
  });
  await page.goto(`${server.url}/mindex.html#replication`);
  await page.getByRole('link', { name: /Replication topology/ }).click();
  await page.waitForURL('**/mreplication.html');
  const node = (name) => page.locator(`#repl-tree li[data-server="${name}"]`);
  await node('D').waitFor({ timeout: 60000 });
  assert.equal(await node('A').getAttribute('data-level'), '0');
  assert.equal(await node('B').getAttribute('data-level'), '1');
  assert.equal(await node('D').getAttribute('data-level'), '2');
  assert.match(await node('B').textContent(), /from A/);
  assert.match(await node('D').textContent(), /from B/);
  // Each server is drawn below its source, whatever order the reply lists them in.
  const order = await page.locator('#repl-tree li').evaluateAll((items) => items.map((li) => li.dataset.server));
  assert.ok(order.indexOf('A') < order.indexOf('B') && order.indexOf('B') < order.indexOf('D'), order.join(','));
  await page.setViewportSize({ width: 1024, height: 768 });
  await browser.shot('replication-tree-1024');
  await page.setViewportSize({ width: 1366, height: 800 });
  await browser.shot('replication-tree-1366');
  await page.getByRole('button', { name: 'Table' }).click();
  await page.locator('#repl-table tbody tr[data-server="D"]').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#repl-table tbody tr').count(), 3);
  await browser.shot('replication-table-1366');

  // A refusal reads as the permission text.
  await page.route('**/api', (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    if (form.get('_object') === 'Replication') {
      return route.fulfill({ contentType: 'text/plain', body: envelope('FAILURE', '"Permission denied"') });
    }
    return route.fallback();
  });
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.locator('#repl-error').getByText('You do not have permission to do this.').waitFor();
  assert.deepEqual(errors.filter((e) => !/status of 5\d\d|Failed to load resource/.test(e)), []);
});
