// Audit-log page against the loopback MariaDB, whose server_audit plugin logs to a local file:
// a statement run by the test is found in the last hour's records, the progress of a reading
// shows, the table sorts on the server, the CSV downloads in the table's order; a reading that
// reaches the cap says which part of the frame it shows and reads on from there; a filter
// applied while reading keeps only the matching records, paged on the server; a long reading is
// stopped; Qorval's own statements are left out and counted unless asked for; a server with its
// audit log switched off is refused with a way to its settings; a
// time frame that ends before it starts is refused beside its field.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, freshDir, routeFetch, downloadText, lockPeer } from './lib/harness.mjs';

function sql(env, statement, user = env.MARIADB_USER, password = env.MARIADB_PASSWORD) {
  return execFileSync('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', user,
    `-p${password}`, '--skip-ssl', '-N', '-B', '-e', statement], { encoding: 'utf8' }).trim();
}

async function addServer(page, url, env, name, { auditOn, auditPath }) {
  await page.goto(`${url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill(name);
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  const audit = page.getByLabel('Collect the audit log');
  if (auditOn) await audit.check();
  else await audit.uncheck();
  await page.getByLabel('Read the audit log by').selectOption('1');
  await page.getByLabel('Audit log file').fill(auditPath);
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText(`Connection ${name} creation successful`).waitFor();
}

test('audit log: read, progress, sort, export, stop and refusals', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('auditlog');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('auditlog');
  t.after(() => browser.close());
  const { page } = browser;

  // A large file without records: its reading lasts until it is stopped.
  const sparse = path.join(freshDir('auditlog', 'files'), 'server_audit.log');
  fs.closeSync(fs.openSync(sparse, 'w'));
  fs.truncateSync(sparse, 2 ** 36);

  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1', { auditOn: true, auditPath: env.MARIADB_AUDIT_LOG });
  await addServer(page, server.url, env, 'db-long', { auditOn: true, auditPath: sparse });
  await addServer(page, server.url, env, 'db-off', { auditOn: false, auditPath: env.MARIADB_AUDIT_LOG });

  // The audit plugin writes to its file (no other test sends it elsewhere) until the marker is read.
  const releaseAudit = await lockPeer(env, 'audit.lock', { shared: true });
  t.after(releaseAudit);
  // The marker is run by an account of this test's own, and the reading keeps only its records:
  // the other tests' statements on the shared server would push it off the table's first page.
  const account = `qv_audit_${process.pid}`;
  const accountPassword = `Pw-${Date.now()}-a1`;
  sql(env, `CREATE USER '${account}'@'%' IDENTIFIED BY '${accountPassword}'`);
  t.after(() => sql(env, `DROP USER IF EXISTS '${account}'@'%'`));
  const marker = `qv_audit_ui_${process.pid}_${Date.now()}`;
  sql(env, `SELECT '${marker}'`, account, accountPassword);

  // The page is reached from the Audit log tab of the shell (the link above the form it shows).
  // The browser in Kolkata: the table's times are its, the heading names the zone.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Kolkata' });
  await page.goto(`${server.url}/mindex.html#auditlog`);
  await page.getByRole('link', { name: /Audit log page/ }).click();
  await page.waitForURL('**/mauditlog.html');
  const serverChoice = page.getByLabel('Server to read');
  await serverChoice.locator('option[value="db1"]').waitFor({ state: 'attached' });

  // Nothing chosen: refused beside the field before anything is sent.
  await page.getByRole('button', { name: 'Read audit log' }).click();
  await page.locator('.field-error').getByText('Choose the server whose audit log to read.').waitFor();

  // The reading's answer is held back until the page has shown the server's progress of it.
  let releaseParse;
  let answered;
  const parseHeld = new Promise((resolve) => { releaseParse = resolve; });
  const parseAnswered = new Promise((resolve) => { answered = resolve; });
  const holdParse = async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    if (form.get('_action') !== 'ParseAuditLog' || form.get('_servername') !== 'db1') return route.fallback();
    const response = await routeFetch(route, { timeout: 120000 });
    if (!response) return answered();
    await parseHeld;
    await route.fulfill({ response });
    return answered();
  };
  await page.route('**/api', holdParse);
  await serverChoice.selectOption('db1');
  await page.getByLabel('Time frame').selectOption('3600');
  await page.getByLabel('Only these users').fill(account);
  await page.getByRole('button', { name: 'Read audit log' }).click();
  await page.locator('#audit-progress-text').getByText(/Finished reading .* of /).waitFor({ timeout: 60000 });
  assert.equal(await page.getByRole('button', { name: 'Stop' }).isEnabled(), true);
  await browser.shot('auditlog-progress');
  releaseParse();
  await parseAnswered;
  await page.unroute('**/api', holdParse);

  const table = page.locator('#audit-table');
  const done = page.locator('#audit-ok').getByText(/records? read from the audit log of db1|The first 10,000/);
  await done.waitFor();
  if ((await done.textContent()).includes('The first 10,000')) {
    // Other tests filled the last hour beyond the page's cap: the minute of the marker instead.
    await page.getByLabel('Time frame').selectOption('custom');
    const local = (d) => new Date(d.getTime() + 19800000).toISOString().slice(0, 19).replace('T', ' ');
    await page.getByLabel('From (UTC+05:30)').fill(local(new Date(Date.now() - 60000)));
    await page.getByLabel('To (UTC+05:30)').fill(local(new Date(Date.now() + 60000)));
    await page.getByRole('button', { name: 'Read audit log' }).click();
    await page.locator('#audit-ok').getByText(/records? read from the audit log of db1/).waitFor();
  }
  // The rows come oldest first; newest first the marker is on the table's first page.
  await table.locator('th[data-key="TS"][aria-sort="ascending"]').waitFor();
  await table.getByRole('button', { name: 'Time' }).click();
  await table.locator('th[data-key="TS"][aria-sort="descending"]').waitFor();
  const markerRow = table.locator('tbody tr', { hasText: marker });
  await markerRow.first().waitFor();
  const count = Number((await page.locator('#audit-ok').textContent()).match(/^(\d+) record/)[1]);
  assert.equal(await markerRow.first().locator('td').nth(6).textContent(), 'QUERY');
  assert.equal(await markerRow.first().locator('td').nth(2).textContent(), account);
  // The record's connection and query ids stand in columns of their own, each a whole number
  // (one cell "29,228271" read as a number with a thousands separator).
  assert.deepEqual(await table.locator('thead th').evaluateAll((ths) => ths.slice(4, 6).map((th) => th.textContent.trim())),
    ['Connection', 'Query']);
  const [connectionId, queryId] = await markerRow.first().locator('td').evaluateAll((tds) => tds.slice(4, 6).map((td) => td.textContent));
  assert.match(connectionId, /^\d+$/);
  assert.match(queryId, /^\d+$/);
  assert.equal((await table.locator('th[data-key="TS"]').textContent()).trim(), 'Time (UTC+05:30)');
  const markerTime = await markerRow.first().locator('td').nth(0).textContent();
  const kolkata = (ms) => new Date(Date.now() + 19800000 - ms).toISOString().slice(0, 13).replace('T', ' ');
  assert.ok(markerTime.startsWith(kolkata(0)) || markerTime.startsWith(kolkata(3600000)), `${markerTime} is not Kolkata's`);
  assert.equal(await page.locator('#audit-progress').isHidden(), true);

  // Sorting by the operation, both ways.
  const operations = async () => table.locator('tbody tr:not(.more-rows) td:nth-child(7)').allTextContents();
  await table.getByRole('button', { name: 'Operation' }).click();
  await table.locator('th[data-key="operation"][aria-sort="ascending"]').waitFor();
  const ascending = await operations();
  assert.deepEqual(ascending, [...ascending].sort((a, b) => a.localeCompare(b)));
  await table.getByRole('button', { name: 'Operation' }).click();
  await table.locator('th[data-key="operation"][aria-sort="descending"]').waitFor();
  const descending = await operations();
  assert.deepEqual(descending, [...descending].sort((a, b) => b.localeCompare(a)));
  assert.ok(descending.length <= 100, 'long tables show in pages');
  await browser.shot('auditlog-1366');

  // The CSV in the table's order.
  const [csv] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
  assert.equal(csv.suggestedFilename(), 'db1_audit_log.csv');
  const lines = (await downloadText(csv)).split('\r\n').filter(Boolean);
  // The time column's heading names the service's zone once; its cells are plain times.
  assert.match(lines[0], /^"Timestamp \([^)]+\)","Server Host","Username","User Host","Connection Id","Query Id","Operation","DB","Table \/ Query","Retcode"$/);
  assert.match(lines[1], /^" [A-Z][a-z]{2}  \d\d, \d\d \d\d:\d\d:\d\d","/);
  assert.ok(lines.some((l) => l.includes(marker)), 'the marker statement is exported');
  const exported = lines.slice(1).map((l) => l.split('","')[6]);
  assert.deepEqual(exported, [...exported].sort((a, b) => b.localeCompare(a)));
  assert.deepEqual(exported.slice(0, descending.length), descending);
  assert.equal(exported.length, count);
  await page.locator('#audit-ok').getByText('Saved db1_audit_log.csv.').waitFor();
  await releaseAudit();

  // A file of 10,050 records in the last half hour, ten a second, every other one by cap_app.
  const offset = Number(sql(env, "SET time_zone = 'SYSTEM'; SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())"));
  const stamp = (t) => {
    const d = new Date((t + offset) * 1000);
    const p = (v) => String(v).padStart(2, '0');
    return `${d.getUTCFullYear()}${p(d.getUTCMonth() + 1)}${p(d.getUTCDate())} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())}:${p(d.getUTCSeconds())}`;
  };
  const base = Math.floor(Date.now() / 1000) - 1800;
  const capLines = [];
  for (let i = 0; i < 10050; i += 1) {
    capLines.push(`${stamp(base + Math.floor(i / 10))},dbhost,${i % 2 ? 'cap_other' : 'cap_app'},10.0.0.${i % 3},${i + 1},0,QUERY,test,'SELECT ${i}',0`);
  }
  const capFile = path.join(freshDir('auditlog', 'cap'), 'server_audit.log');
  fs.writeFileSync(capFile, `${capLines.join('\n')}\n`);
  await addServer(page, server.url, env, 'db-cap', { auditOn: true, auditPath: capFile });
  await page.goto(`${server.url}/mauditlog.html`);
  await serverChoice.locator('option[value="db-cap"]').waitFor({ state: 'attached' });
  await page.getByLabel('Only these users').fill('');
  await serverChoice.selectOption('db-cap');
  await page.getByLabel('Time frame').selectOption('3600');
  await page.getByRole('button', { name: 'Read audit log' }).click();
  // The cap: the earliest 10,000 of the frame, which part that is, and a way to the rest.
  const capped = page.locator('#audit-ok');
  await capped.getByText(/^The first 10,000 records of the time frame are shown, .* to .* \(UTC[^)]*\) \(10,000 records read\)/).waitFor({ timeout: 60000 });
  assert.match(await capped.textContent(), /to see the rest, read on from the last time shown/);
  await page.locator('#audit-page-text').getByText('Page 1 of 100 (10000 records)').waitFor();
  await browser.shot('auditlog-capped');
  await capped.getByRole('button', { name: /^Read on from / }).click();
  // From the last second shown on: its ten records again and the fifty after the cap.
  await page.locator('#audit-ok').getByText(/^60 records read from the audit log of db-cap, /).waitFor({ timeout: 60000 });
  assert.equal(await page.getByLabel('Time frame').inputValue(), 'custom');

  // The filter is applied while reading: only cap_app's records count, paged on the server.
  await page.getByLabel('Time frame').selectOption('3600');
  await page.getByLabel('Only these users').fill('CAP_APP');
  await page.getByLabel('Only these operations').fill('query*');
  await page.getByRole('button', { name: 'Read audit log' }).click();
  await page.locator('#audit-ok').getByText('10050 records of the time frame were read; these match the filter.', { exact: false }).waitFor({ timeout: 60000 });
  assert.match(await page.locator('#audit-ok').textContent(), /^5025 records read from the audit log of db-cap/);
  await page.locator('#audit-page-text').getByText('Page 1 of 51 (5025 records)').waitFor();
  await page.locator('#audit-next').click();
  await page.locator('#audit-page-text').getByText('Page 2 of 51 (5025 records)').waitFor();
  const users = await table.locator('tbody td:nth-child(3)').allTextContents();
  assert.equal(users.length, 100);
  assert.ok(users.every((u) => u === 'cap_app'), 'only the matching user');
  await page.getByLabel('Only these users').fill('');
  await page.getByLabel('Only these operations').fill('');

  // "Hide Qorval's own statements", ticked at first: the records of the account Qorval monitors
  // the server with whose statement is one of Qorval's own are left out and counted; the same
  // texts by another account, and that account's other statements, stay. Unticked, all show.
  const ownTexts = ['SHOW FULL PROCESSLIST', 'SHOW /*!50002 GLOBAL*/ STATUS', "SHOW VARIABLES LIKE \\'log_output\\'"];
  const ownRecords = [];
  let ownHidden = 0;
  for (let i = 0; i < 30; i += 1) {
    const user = i % 2 ? env.MARIADB_USER : 'app';
    const ours = i % 3 !== 0;
    const statement = ours ? ownTexts[i % 3] : `SELECT ${i} FROM app.t`;
    if (ours && user === env.MARIADB_USER) ownHidden += 1;
    ownRecords.push(`${stamp(base + i)},dbhost,${user},10.0.0.1,${i + 1},0,QUERY,,'${statement}',0`);
  }
  const ownFile = path.join(freshDir('auditlog', 'own'), 'server_audit.log');
  fs.writeFileSync(ownFile, `${ownRecords.join('\n')}\n`);
  await addServer(page, server.url, env, 'db-own', { auditOn: true, auditPath: ownFile });
  await page.goto(`${server.url}/mauditlog.html`);
  await serverChoice.locator('option[value="db-own"]').waitFor({ state: 'attached' });
  const hideOwn = page.getByLabel("Hide Qorval's own statements");
  assert.equal(await hideOwn.isChecked(), true, 'on at first');
  await serverChoice.selectOption('db-own');
  await page.getByLabel('Time frame').selectOption('3600');
  await page.getByRole('button', { name: 'Read audit log' }).click();
  const ownResult = page.locator('#audit-ok');
  await ownResult.getByText(`${30 - ownHidden} records read from the audit log of db-own`, { exact: false }).waitFor({ timeout: 60000 });
  assert.match(await ownResult.textContent(), new RegExp(`Left out: ${ownHidden} of Qorval's own statements \\("Hide Qorval's own statements"\\)\\.`));
  const shown = await table.locator('tbody tr:not(.more-rows)').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.equal(shown.length, 30 - ownHidden);
  assert.ok(!shown.some((cells) => cells[2] === env.MARIADB_USER && !cells[8].startsWith('SELECT ')), 'none of ours shown');
  assert.ok(shown.some((cells) => cells[2] === 'app' && cells[8] === ownTexts[1]), "another account's is shown");
  await hideOwn.uncheck();
  await page.getByRole('button', { name: 'Read audit log' }).click();
  await ownResult.getByText('30 records read from the audit log of db-own', { exact: false }).waitFor({ timeout: 60000 });
  assert.ok(!(await ownResult.textContent()).includes('Left out'), 'nothing left out');
  await hideOwn.check();

  // A long reading, stopped.
  await serverChoice.selectOption('db-long');
  await page.getByLabel('Time frame').selectOption('all');
  await page.getByRole('button', { name: 'Read audit log' }).click();
  await page.locator('#audit-progress-text').getByText(/^Reading .* of 64\.0 GiB/).waitFor({ timeout: 60000 });
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.locator('#audit-error').getByText('The reading was stopped.').waitFor({ timeout: 60000 });
  assert.equal(await page.getByRole('button', { name: 'Export CSV' }).isDisabled(), true);

  // Refused by the server: the audit log is off; the way to the settings is a link.
  await serverChoice.selectOption('db-off');
  await page.getByLabel('Time frame').selectOption('900');
  await page.getByRole('button', { name: 'Read audit log' }).click();
  const refusal = page.locator('#audit-error');
  await refusal.getByText(/Audit log is disabled for the server!/).waitFor();
  assert.equal(await refusal.getByRole('link', { name: 'Open the server settings' }).getAttribute('href'), 'mservers.html');
  assert.ok(!(await refusal.textContent()).includes('<a'), 'no markup shown as text');

  // "Between…" offers typed fields in the pages' one time form, labelled with the browser's zone
  // and filled with the last hour; a time in another form is refused beside its field.
  await page.getByLabel('Time frame').selectOption('custom');
  const fromField = page.getByLabel('From (UTC+05:30)');
  const toField = page.getByLabel('To (UTC+05:30)');
  assert.match(await fromField.inputValue(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.match(await toField.inputValue(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  // The two fields sit side by side with their zone at every width, the page no wider than the window.
  for (const width of [1024, 1366, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    const [a, b] = [await fromField.boundingBox(), await toField.boundingBox()];
    assert.ok(a && b && a.x + a.width <= width && b.x + b.width <= width, `the time fields at ${width} px`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth + 1),
      `the page scrolls sideways at ${width} px`);
  }
  await page.setViewportSize({ width: 1366, height: 800 });
  await fromField.fill('05/02/2024, 10:00:00 AM');
  await page.getByRole('button', { name: 'Read audit log' }).click();
  await page.locator('.field-error').getByText('Write the time as 2026-12-13 14:05:00.').waitFor();
  // A frame that ends before it starts.
  await fromField.fill('2024-05-02 10:00:00');
  await toField.fill('2024-05-01 10:00:00');
  await page.getByRole('button', { name: 'Read audit log' }).click();
  await page.locator('.field-error').getByText('The end must not be before the start.').waitFor();

  await page.setViewportSize({ width: 1024, height: 768 });
  await browser.shot('auditlog-1024');
  assert.deepEqual(browser.errors, []);
});
