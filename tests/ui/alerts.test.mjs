// Alerts page against a running server with the loopback MariaDB as db1 and db2, whose events
// files the test fills with alerts of counters the collector never evaluates (so its rounds leave
// them alone): the top bar's alert indicator leads to the list of every server, newest first
// across both, with the value (and its counter's unit) and the threshold of the level reached
// (for an alert that went back to normal, the level it had crossed),
// every time in the browser's zone with the zone named; choosing db1 lists its alerts alone;
// paging, sorting by a column header and the type filters; Close on a row turns it into
// "Closed on ..." with an Open button and Open reverts it; "Close all" empties the open list;
// a group name with markup shows literally; a user without the close-alert right sees only the
// servers of its tags and the close and reopen buttons disabled with the reason, and the server
// still refuses the action; the shell shows the low-disk and notification-failure flags the
// server reports.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, routeFetch, replyText } from './lib/harness.mjs';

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
  await page.getByRole('button', { name: 'Add server' }).first().click();
  await page.getByLabel('Name', { exact: true }).fill('db2');
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await page.getByLabel('Tags').fill('test');
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection db2 creation successful').waitFor();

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
  // db2: the three newest open alerts (Warning, value 12.5), and an older, stable Warning of the
  // shipped "Connection usage", whose warning threshold is "75".
  sql = "BEGIN; INSERT OR REPLACE INTO group_master (group_id, grp) VALUES (900, 'Other');";
  for (let i = 1; i <= 3; i += 1) {
    sql += `INSERT OR REPLACE INTO counter_master (group_id, counter_id, name) VALUES (900, ${950 + i}, 'Counter ${950 + i}');`;
    sql += `INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES (${now - 10 + i}, ${now}, 2, 900, ${950 + i}, 2, '12.5');`;
  }
  sql += "INSERT OR REPLACE INTO group_master (group_id, grp) VALUES (2, 'Connections');";
  sql += "INSERT OR REPLACE INTO counter_master (group_id, counter_id, name) VALUES (2, 1, 'Connection usage');";
  sql += `INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES (${now - 90000}, ${now - 89000}, 0, 2, 1, 2, '77');`;
  // Three alerts that went back to normal (Stable rows, type 1) and keep the notification flags
  // of their alert: "Peak connection usage" (Warning 85, Critical 95) after a Warning notice,
  // "Aborted connects per minute" (Warning 60, Critical 600) after a Warning and then a Critical
  // one, "Refused connections" with nothing sent.
  sql += "INSERT OR REPLACE INTO counter_master (group_id, counter_id, name) VALUES (2, 2, 'Aborted connects per minute'), (2, 3, 'Peak connection usage'), (2, 4, 'Refused connections');";
  sql += `INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value, critical_sent, warning_sent) VALUES (${now - 80000}, ${now - 79000}, 0, 2, 3, 1, '80', '', '{"SLACK":1}');`;
  sql += `INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value, critical_sent, warning_sent) VALUES (${now - 70000}, ${now - 69000}, 0, 2, 2, 1, '12', '{"SMTP":1}', '{"SMTP":1}');`;
  sql += `INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value, critical_sent, warning_sent) VALUES (${now - 60000}, ${now - 59000}, 0, 2, 4, 1, '0', '', '');`;
  // An alert that ended without a notice (closed at once, its Critical level kept, the value
  // that ended it stored): "Aborted clients per minute" (Warning 60, Critical 600); its recovery
  // never reached mail.
  sql += "INSERT OR REPLACE INTO counter_master (group_id, counter_id, name) VALUES (2, 5, 'Aborted clients per minute');";
  sql += `INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES (${now - 50000}, ${now - 49000}, -1, 2, 5, 3, '2');`;
  sql += `UPDATE events SET recovery_owed = '{"SMTP":1}' WHERE group_id = 2 AND counter_id = 5;`;
  const events2 = path.join(server.configDir, 'data', '0002', 'events.data');
  seed(events2, `${sql} COMMIT;`);

  // The alert indicator of the shell leads to the page: every server's alerts, newest first.
  await page.goto(`${server.url}/mindex.html`);
  await page.locator('#alert-indicator').click();
  await page.waitForURL('**/malerts.html');
  // The page belongs to the Alerts tab, not to Servers.
  assert.equal(await page.locator('#tab-alerts').getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('#tab-servers').getAttribute('aria-selected'), 'false');
  const rows = page.locator('#alerts-table tbody tr[data-gid]');
  await page.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();
  assert.equal(await page.locator('#alerts-servers').inputValue(), '');
  assert.equal(await rows.count(), 25);
  // The seeded rows (the collector may have opened a few real alerts, newer still): server,
  // alert, value and threshold of each.
  const seeded = () => page.locator('#alerts-table tbody tr[data-gid="900"]').evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(1, 5).map((td) => td.textContent)));
  assert.deepEqual((await seeded()).slice(0, 5), [
    ['db2', 'Other - Counter 953', '12.5', 'Warning'],
    ['db2', 'Other - Counter 952', '12.5', 'Warning'],
    ['db2', 'Other - Counter 951', '12.5', 'Warning'],
    ['db1', '<b>Grp</b> - Counter 930', '95', 'Warning'],
    ['db1', '<b>Grp</b> - Counter 929', '95', 'Critical'],
  ]);
  await browser.shot('alerts-all-servers');
  // Every state, page by page: the second page continues the order of the first and the two
  // hold every seeded alert. (With every state listed, a real alert the collector opens between
  // the two reads can repeat a row across the pages but never hide one.)
  const loads = () => page.evaluate(() => Number(document.documentElement.dataset.alertsLoaded || 0));
  const reloaded = async (action) => {
    const before = await loads();
    await action();
    await page.waitForFunction((n) => Number(document.documentElement.dataset.alertsLoaded || 0) > n, before);
  };
  await reloaded(() => page.getByLabel('Show').selectOption(''));
  await page.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();
  const onFirst = await seeded();
  await reloaded(() => page.getByRole('button', { name: 'Next' }).click());
  await page.locator('#alerts-page', { hasText: 'Page 2 of 2' }).waitFor();
  const onSecond = await seeded();
  const counter = (row) => Number(row[1].replace(/.* /, ''));
  const descending = (list) => list.every((r, i) => i === 0 || r[0] !== list[i - 1][0] || counter(r) < counter(list[i - 1]));
  assert.ok(descending(onFirst) && descending(onSecond), JSON.stringify([onFirst, onSecond]));
  assert.equal(new Set([...onFirst, ...onSecond].map((r) => r[1])).size, 33, JSON.stringify([onFirst, onSecond]));
  // The stable alert shows with every state, with the threshold of the warning level it reached.
  const usage = page.locator('#alerts-table tbody tr[data-server="db2"][data-gid="2"][data-cid="1"]');
  await page.getByLabel('Rows per page').selectOption('50');
  await usage.waitFor();
  // Its value carries the counter's unit; its times are the browser's, with the zone named.
  assert.deepEqual((await usage.locator('td').allTextContents()).slice(1, 5), ['db2', 'Connections - Connection usage', '77%', 'Warning: 75%']);
  // The threshold reads in the unit of the value it was compared with, in the details too.
  await usage.getByRole('button', { name: 'Connections - Connection usage' }).click();
  await page.locator('#alert-details-list dt', { hasText: 'Threshold' }).waitFor();
  assert.equal(await page.locator('#alert-details-list dt:text-is("Threshold") + dd').textContent(), '75%');
  const zoned = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC(?:[+-]\d\d:\d\d)? \((just now|\d+ \w+ ago)\)$/;
  assert.match(await usage.locator('td.first-seen').textContent(), zoned);
  assert.match(await usage.locator('td.actions span').last().textContent(), zoned);

  // A Stable row shows the threshold of the level its alert had crossed (Critical before
  // Warning), in the value's unit and without the level's colour, and says so on hover; one whose
  // alert sent nothing shows none. The details name the same threshold. A row that ended
  // without a notice looks the same: the Stable mark, the value that ended it.
  await reloaded(() => page.getByLabel('Show').selectOption('Stable'));
  const stableRow = (cid) => page.locator(`#alerts-table tbody tr[data-server="db2"][data-gid="2"][data-cid="${cid}"]`);
  await stableRow(3).waitFor();
  const crossed = 'The threshold it had crossed before it went back to normal';
  for (const [cid, name, value, threshold] of [
    [3, 'Connections - Peak connection usage', '80%', 'Warning: 85%'],
    [2, 'Connections - Aborted connects per minute', '12/min', 'Critical: 600/min'],
    [4, 'Connections - Refused connections', null, ''],
    [5, 'Connections - Aborted clients per minute', '2/min', 'Critical: 600/min'],
  ]) {
    const row = stableRow(cid);
    const cells = (await row.locator('td').allTextContents()).slice(1, 5);
    assert.deepEqual([cells[0], cells[1], value === null ? null : cells[2], cells[3]], ['db2', name, value, threshold], `counter ${cid}`);
    assert.equal(await row.locator('td.threshold').getAttribute('class'), 'threshold', `counter ${cid}`);
    assert.equal(await row.locator('td.threshold').getAttribute('title'), threshold ? crossed : null, `counter ${cid}`);
    assert.equal(await row.locator('[title="Stable"]').count(), 1, `counter ${cid}`);
    assert.equal(await row.locator('[title="Critical"], [title="Warning"]').count(), 0, `counter ${cid}`);
    // The recovery a row still owes, under its action cell.
    assert.deepEqual(await row.locator('td.actions .undelivered').allTextContents(),
      cid === 5 ? ['Recovery not delivered on Mail'] : [], `counter ${cid}`);
  }
  await stableRow(3).getByRole('button', { name: 'Connections - Peak connection usage' }).click();
  await page.locator('#alert-details-list dt:text-is("Threshold") + dd', { hasText: /^85%$/ }).waitFor();
  for (const width of [1024, 1366, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    await page.evaluate(() => new Promise((resolve) => { requestAnimationFrame(() => requestAnimationFrame(resolve)); }));
    await browser.shot(`alerts-stable-${width}`);
  }
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.getByLabel('Show').selectOption('Open');
  await page.getByLabel('Rows per page').selectOption('25');

  // Choosing db1 in the top bar lists its alerts alone.
  await page.locator('#server-select option[value="db1"]').waitFor({ state: 'attached' });
  await page.locator('#server-select').selectOption('db1');
  await page.locator('#alerts-table tbody tr[data-server="db2"]').first().waitFor({ state: 'detached' });
  await page.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();
  assert.equal(await rows.count(), 25);
  assert.equal(await page.locator('#alerts-servers').inputValue(), 'db1');
  await page.getByRole('button', { name: 'Next' }).click();
  await page.locator('#alerts-page', { hasText: 'Page 2 of 2' }).waitFor();
  // The collector's own rounds may have opened a few real alerts beside the 30.
  const second = await rows.count();
  assert.ok(second >= 5 && second < 25, `${second} rows on the last page`);
  await page.getByRole('button', { name: 'Previous' }).click();
  await page.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();

  // One click from the shell: the Alerts tab lists the alerts of the server chosen in the top bar.
  await page.goto(`${server.url}/mindex.html`);
  await page.getByRole('tab', { name: 'Alerts', exact: true }).click();
  await page.locator('#content #alerts-table tbody tr[data-server="db1"]').first().waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#content #alerts-servers').inputValue(), 'db1');
  assert.equal(await page.locator('#content #alerts-table tbody tr[data-server="db2"]').count(), 0);
  assert.equal(new URL(page.url()).hash, '#alerts');
  await browser.shot('alerts-tab');
  await page.goto(`${server.url}/malerts.html`);
  await page.locator('#alerts-table tbody tr[data-server="db1"]').first().waitFor();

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
  assert.match(await first.locator('span', { hasText: /^Closed on / }).textContent(),
    /^Closed on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC(?:[+-]\d\d:\d\d)? \(just now\)$/);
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
  // The list fits the screen: at 1024 px every row's Close button is in view inside the table's
  // box (the State column stays in place while the table scrolls sideways), and at 1366 and
  // 1920 px the table stays inside its panel with its last heading in view.
  const placement = () => page.evaluate(() => {
    const wrap = document.querySelector('#alerts-table').closest('.table-wrap');
    const box = wrap.getBoundingClientRect();
    const panel = wrap.closest('.panel').getBoundingClientRect();
    const seen = { left: box.left + wrap.clientLeft, right: box.left + wrap.clientLeft + wrap.clientWidth };
    return {
      viewport: document.documentElement.clientWidth, seen, panel: { left: panel.left, right: panel.right },
      head: document.querySelector('#alerts-table thead th:last-child').getBoundingClientRect().right,
      buttons: [...document.querySelectorAll('#alerts-table tbody [title="Close alert"]')]
        .map((b) => b.getBoundingClientRect()).map((r) => ({ left: r.left, right: r.right })),
    };
  });
  // Every server and every state: the stable rows' "Last seen on …" is the widest State text.
  await page.getByLabel('Alerts of').selectOption('');
  await page.getByLabel('Show').selectOption('');
  await page.getByLabel('Rows per page').selectOption('50');
  await page.locator('#alerts-table tbody tr[data-server="db2"][data-gid="2"][data-cid="1"]').waitFor();
  for (const width of [1024, 1366, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    await page.evaluate(() => new Promise((resolve) => { requestAnimationFrame(() => requestAnimationFrame(resolve)); }));
    const at = await placement();
    const shown = `${width} px: ${JSON.stringify(at)}`;
    assert.ok(at.buttons.length >= 10, shown);
    for (const b of at.buttons) assert.ok(b.left >= at.seen.left - 1 && b.right <= Math.min(at.seen.right, at.viewport) + 1, shown);
    assert.ok(at.seen.left >= at.panel.left - 1 && at.seen.right <= at.panel.right + 1, shown);
    assert.ok(at.head <= at.seen.right + 1, shown);
    await browser.shot(`alerts-${width}`);
  }
  assert.deepEqual(browser.errors, []);

  // A user with rights of its own but not the close-alert right.
  await page.goto(`${server.url}/musers.html`);
  await page.getByRole('button', { name: 'Add user' }).click();
  await page.getByLabel('User name').fill('viewer');
  await page.getByLabel('Password', { exact: true }).fill('Viewer-pw1');
  await page.getByLabel('Repeat the password').fill('Viewer-pw1');
  await page.getByLabel('Allowed tags', { exact: true }).fill('prod');
  await page.getByLabel('Rights of its own').check();
  await page.getByRole('button', { name: 'Save user' }).click();
  await page.locator('#users-ok', { hasText: 'The user "viewer" was added.' }).waitFor();

  const viewer = await openBrowser('alerts-viewer');
  t.after(() => viewer.close());
  const p = viewer.page;
  await signIn(p, server.url, 'viewer', 'Viewer-pw1');
  await p.goto(`${server.url}/malerts.html`);
  // Every server it may see is db1 alone: its 30 alerts (and perhaps a few real ones), no db2.
  await p.locator('#alerts-page', { hasText: 'Page 1 of 2' }).waitFor();
  assert.deepEqual(await p.locator('#alerts-servers option').allTextContents(), ['All servers', 'db1']);
  assert.equal(await p.locator('#alerts-table tbody tr[data-server="db2"]').count(), 0);
  const reason = 'You do not have the right to close or reopen alerts.';
  for (const name of ['Close all', 'Reopen all']) {
    const button = p.getByRole('button', { name, exact: true });
    assert.equal(await button.isDisabled(), true, name);
    assert.equal(await button.getAttribute('title'), reason, name);
  }
  const rowClose = p.locator('#alerts-table tbody tr').first().getByRole('button', { name: 'Close alert' });
  assert.equal(await rowClose.isDisabled(), true);
  assert.equal(await rowClose.getAttribute('title'), reason);
  await viewer.shot('alerts-refused');
  // The server refuses the action all the same.
  const refused = await p.evaluate(async () => {
    const { call } = await import('./js/api.js');
    try {
      await call('EventLog', 'OpenOrCloseAllAlerts', { _servername: 'db1', _groupid: '0', _counterid: '0', _value: '0' });
      return 'accepted';
    } catch (e) {
      return e.message;
    }
  });
  assert.match(refused, /Open\/Close alert db1 failed.*Permission denied!!/s);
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
    const response = await routeFetch(route);
    if (!response) return;
    let body = await replyText(route, response);
    if (body === null) return;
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
