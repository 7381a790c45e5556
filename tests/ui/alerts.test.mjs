// Alerts page against a running server with the loopback MariaDB as db1, whose events file the
// test fills with alerts of counters the collector never evaluates (so its rounds leave them
// alone): the top bar's alert indicator leads there; paging, sorting by a column header and the
// type filters; Close on a row turns it into "Closed on ..." with an Open button and Open reverts
// it; "Close all" empties the open list; a group name with markup shows literally; a user
// without the close-alert right reads "Permission denied!!"; the shell shows the low-disk and
// notification-failure flags the server reports.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn } from './lib/harness.mjs';

function seed(file, sql) {
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', file, sql], { encoding: 'utf8' });
}

test('alerts page: list, paging, sort, filters, close and reopen, close all, refusal', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('alerts');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('alerts');
  t.after(() => browser.close());
  const { page } = browser;
  await page.setViewportSize({ width: 1366, height: 900 });

  await signIn(page, server.url, 'admin', password);
  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).first().click();
  await page.getByLabel('Name', { exact: true }).fill('db1');
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await page.getByLabel('Tags').fill('prod');
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection db1 creation successful').waitFor();

  // 30 open alerts of counters 901-930 of a group 900 the shipped set does not have: even ones Warning, the rest Critical.
  const events = path.join(server.configDir, 'data', '0001', 'events.data');
  const now = Math.floor(Date.now() / 1000);
  let sql = "BEGIN; INSERT OR REPLACE INTO group_master (group_id, grp) VALUES (900, '<b>Grp</b>');";
  for (let i = 1; i <= 30; i += 1) {
    const cid = 900 + i;
    sql += `INSERT OR REPLACE INTO counter_master (group_id, counter_id, name) VALUES (900, ${cid}, 'Counter ${cid}');`;
    sql += `INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES (${now - 3600 + i}, ${now}, 2, 900, ${cid}, ${i % 2 ? 3 : 2}, '95');`;
  }
  seed(events, `${sql} COMMIT;`);

  // The alert indicator of the shell leads to the page; db1 is chosen in the top bar.
  await page.goto(`${server.url}/mindex.html`);
  await page.locator('#alert-indicator').click();
  await page.waitForURL('**/malerts.html');
  await page.locator('#server-select option[value="db1"]').waitFor({ state: 'attached' });
  await page.locator('#server-select').selectOption('db1');
  const rows = page.locator('#alerts-table tbody tr[data-gid]');
  await page.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();
  assert.equal(await rows.count(), 25);
  await page.getByRole('button', { name: 'Next' }).click();
  await page.locator('#alerts-page', { hasText: 'Page 2 of 2' }).waitFor();
  // The collector's own rounds may have opened a few real alerts beside the 30.
  const second = await rows.count();
  assert.ok(second >= 5 && second < 25, `${second} rows on the last page`);
  await page.getByRole('button', { name: 'Previous' }).click();
  await page.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();

  // Sorting by the Alert heading: group, then counter name; the group name shows literally.
  await page.locator('#alerts-table th[data-key="grp"] button').click();
  await page.locator('#alerts-table th[data-key="grp"][aria-sort="ascending"]').waitFor();
  await page.locator('#alerts-table tbody tr').first().locator('td', { hasText: '<b>Grp</b> - Counter 901' }).waitFor();
  assert.equal(await page.locator('#alerts-table tbody b').count(), 0, 'no markup from the names');
  await browser.shot('alerts-list');

  // Type filter: the Warning alerts only.
  await page.getByLabel('Type').selectOption('Warning');
  await page.locator('#alerts-page', { hasText: 'Page 1 of 1' }).waitFor();
  assert.ok(await rows.count() >= 15);
  assert.equal(await page.locator('#alerts-table tbody tr [title="Critical"]').count(), 0);
  await page.getByLabel('Type').selectOption('');
  await page.getByLabel('Show').selectOption('');
  await page.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();

  // Close one row, then open it again.
  const first = page.locator('#alerts-table tbody tr').first();
  await first.locator('[title="Close alert"]').click();
  await page.locator('#alerts-ok', { hasText: 'The alert was closed.' }).waitFor();
  await first.locator('span', { hasText: /^Closed on / }).waitFor();
  await first.locator('[title="Open alert"]').waitFor();
  await browser.shot('alerts-closed');
  await first.locator('[title="Open alert"]').click();
  await page.locator('#alerts-ok', { hasText: 'The alert was reopened.' }).waitFor();
  await first.locator('[title="Close alert"]').waitFor();

  // Close all: the open list is empty; a second time says there is nothing to close.
  await page.getByLabel('Show').selectOption('Open');
  await page.getByRole('button', { name: 'Close all' }).click();
  await page.locator('#alerts-ok', { hasText: 'Every open alert was closed.' }).waitFor();
  await page.locator('#alerts-table tbody td', { hasText: 'No alerts match these filters.' }).waitFor();
  await page.getByRole('button', { name: 'Close all' }).click();
  await page.locator('#alerts-error', { hasText: 'There are no open events to close' }).waitFor();
  await page.getByRole('button', { name: 'Reopen all' }).click();
  await page.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();
  await page.setViewportSize({ width: 1024, height: 800 });
  await browser.shot('alerts-1024');
  assert.deepEqual(browser.errors, []);

  // A user with rights of its own but not the close-alert right.
  await page.goto(`${server.url}/musers.html`);
  await page.getByRole('button', { name: 'Add user' }).click();
  await page.getByLabel('User name').fill('viewer');
  await page.getByLabel('Password', { exact: true }).fill('Viewer pw 1');
  await page.getByLabel('Repeat the password').fill('Viewer pw 1');
  await page.getByLabel('Allowed tags', { exact: true }).fill('prod');
  await page.getByLabel('Rights of its own').check();
  await page.getByRole('button', { name: 'Save user' }).click();
  await page.locator('#users-ok', { hasText: 'The user "viewer" was added.' }).waitFor();

  const viewer = await openBrowser('alerts-viewer');
  t.after(() => viewer.close());
  const p = viewer.page;
  await signIn(p, server.url, 'viewer', 'Viewer pw 1');
  await p.goto(`${server.url}/malerts.html`);
  await p.locator('#server-select option[value="db1"]').waitFor({ state: 'attached' });
  await p.locator('#server-select').selectOption('db1');
  await p.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();
  await p.getByRole('button', { name: 'Close all' }).click();
  await p.locator('#alerts-error', { hasText: 'Permission denied!!' }).waitFor();
  await p.locator('#alerts-table tbody tr').first().locator('[title="Close alert"]').click();
  await p.locator('#alerts-error', { hasText: 'Open/Close alert db1 failed' }).waitFor();
  await viewer.shot('alerts-refused');
  assert.equal(execFileSync('sqlite3', ['-readonly', events, 'SELECT COUNT(*) FROM events WHERE ignored_timestamp != 0'],
    { encoding: 'utf8' }).trim(), '0');
});

test('shell: low-disk and notification-failure flags follow the server', { timeout: 120000 }, async (t) => {
  const server = await startQorval('alerts-flags');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('alerts-flags');
  t.after(() => browser.close());
  const { page } = browser;

  // The server's answers to the two questions, changed by the test; every reply carries a
  // notification-change time that the test moves on.
  let low = false;
  let failed = false;
  let ts = 1700000000;
  await page.route('**/api', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    const action = `${form.get('_object')}/${form.get('_action')}`;
    const response = await route.fetch();
    let body = await response.text();
    if (action === 'EventLog/GetQorvalDiskUsage') {
      body = `{"STATUS": "SUCCESS", "RESPONSE": [{"IsRootDirCritical":"0", ${low ? '"IsDataDirCritical":"1", "DataDirFreeSpace":"0.50 GB"' : '"IsDataDirCritical":"0"'}}], "ExtendedResponse": [{"last_notification_change_ts" : "${ts}"}]}`;
    } else if (action === 'EventLog/GetNotificationFailure') {
      body = `{"STATUS": "SUCCESS", "RESPONSE": [{"isNotificationFailed":"${failed ? 1 : 0}"}], "ExtendedResponse": [{"last_notification_change_ts" : "${ts}"}]}`;
    } else {
      body = body.replace(/"last_notification_change_ts" : "\d+"/, `"last_notification_change_ts" : "${ts}"`);
    }
    await route.fulfill({ response, body });
  });
  await signIn(page, server.url, 'admin', password);
  await page.locator('#alert-indicator').waitFor();
  await page.waitForFunction(() => Number(document.documentElement.dataset.healthReplies || 0) >= 1);
  assert.equal(await page.locator('#disk-indicator').isHidden(), true);
  assert.equal(await page.locator('#notify-indicator').isHidden(), true);

  // The flags come up when the notification-change time grows.
  low = true;
  failed = true;
  ts += 10;
  await page.locator('#disk-indicator').waitFor({ timeout: 30000 });
  await page.locator('#notify-indicator').waitFor();
  assert.match(await page.locator('#disk-indicator').getAttribute('title'), /data store: 0\.50 GB free/);
  await browser.shot('flags');
  assert.deepEqual(browser.errors, []);
});
