// Query analyzer page against the loopback MariaDB: db1's slow log (a file the page reads on this
// host) is analysed with a moving progress bar, sorted by total time at first and by a header on
// request, paged, the monitoring account's own statements hidden unless asked for, a statement's
// details and plan opened and the CSV downloaded; a long second run is stopped; a log the SSH
// login may not read says why and how to fix it; the general log has no user/host filter; the
// process-list sniffer's statements come with one sparkline per row. What the user reads: the
// slow log's rows examined, rows sent and lock time, whole-second process-list figures as such
// (an average of 1 s over 2 runs "0.5 s"), details with labels, dates and rounded figures, and the table inside its panel at
// 1024, 1366 and 1920 px. An empty analysis says what each filter left out (a slow log of the
// monitoring account alone); the headings say which figures are averages and which totals, a row
// merged over accounts says how many; the Performance Schema source leaves out the digests of
// Qorval's own statements and says how many prepared-statement executions its digests miss. A
// logged statement is explained only as the server's explain account: without one the page
// shows why and the lines that make one; once it is set on the servers page, the plan.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, freshDir, downloadText, serverDir, addDirect, cellsOf } from './lib/harness.mjs';


function sql(env, statement, user = env.MARIADB_USER, password = env.MARIADB_PASSWORD) {
  return execFileSync('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', user, `-p${password}`,
    '--skip-ssl', '-N', '-B', '-e', statement], { encoding: 'utf8' }).trim();
}

// The server form, reading the slow log file on this host (the form's default reads it over
// SFTP), or over SFTP with the given SSH password login.
async function addServer(page, url, env, name, { slowFile, sniffer = false, ssh = null }) {
  await page.goto(`${url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill(name);
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await page.getByLabel('Slow log output').selectOption('FILE');
  await page.getByLabel('Slow log file').fill(slowFile);
  const mode = page.getByLabel('Read the query logs by');
  if (ssh) {
    await page.getByLabel('Collect host figures over SSH (Linux)').check();
    await page.getByLabel('SSH host').fill('127.0.0.1');
    await page.getByLabel('SSH port').fill(env.SSH_PORT);
    await page.getByLabel('SSH user').fill(ssh.user);
    await page.getByLabel('SSH password').fill(ssh.password);
    await mode.selectOption('0');
    // The mode names the login it reads with.
    await page.getByText(`Read over SFTP as ${ssh.user}@127.0.0.1:${env.SSH_PORT}`).first().waitFor();
  } else {
    await mode.selectOption('1');
  }
  if (sniffer) {
    await page.getByLabel('Query sniffer').selectOption('processlist');
    await page.getByLabel('Sniffing interval (seconds)', { exact: true }).fill('1');
  }
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText(`Connection ${name} creation successful`).waitFor();
}

test('query analyzer: analyse, progress, stop, sort, page, details, plan, export, sparklines', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('queryanalyzer');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('queryanalyzer');
  t.after(() => browser.close());
  const { page } = browser;

  // db1's slow log: 30 statements of the test's own; a large sparse file for the long run.
  const dir = freshDir('queryanalyzer', 'files');
  const slow = path.join(dir, 'slow.log');
  let log = '';
  for (let i = 0; i < 30; i += 1) {
    log += `# Time: 241212 10:00:${String(i).padStart(2, '0')}\n# User@Host: qa_ui_reader[qa_ui_reader] @ web1 [10.0.0.5]\n`
      + `# Query_time: ${(0.1 + i / 100).toFixed(6)}  Lock_time: 0.000100  Rows_sent: 1  Rows_examined: 10\n`
      + `use test;\nSET timestamp=${1733997600 + i};\nSELECT ${i} FROM test.qa_t${i} WHERE k = ${i};\n`;
  }
  // The monitoring account's own statements, slower in all than any of the test's.
  for (let i = 0; i < 5; i += 1) {
    log += `# Time: 241212 10:01:0${i}\n# User@Host: ${env.MARIADB_USER}[${env.MARIADB_USER}] @ localhost [127.0.0.1]\n`
      + '# Query_time: 2.000000  Lock_time: 0.000100  Rows_sent: 1  Rows_examined: 10\n'
      + `SET timestamp=${1733997660 + i};\nSHOW GLOBAL STATUS;\n`;
  }
  fs.writeFileSync(slow, log);
  const sparse = path.join(dir, 'sparse.log');
  fs.closeSync(fs.openSync(sparse, 'w'));
  fs.truncateSync(sparse, 2 ** 36);

  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1', { slowFile: slow, sniffer: true });
  await addServer(page, server.url, env, 'db-long', { slowFile: sparse });
  const ownLog = path.join(dir, 'own.log');
  fs.writeFileSync(ownLog, '');
  await addServer(page, server.url, env, 'db-own', { slowFile: ownLog });
  await addServer(page, server.url, env, 'db-sftp', { slowFile: '/etc/shadow',
    ssh: { user: env.SSH_PASSWORD_USER, password: env.SSH_PASSWORD } });

  // Reached from the Query analyzer tab of the shell.
  await page.goto(`${server.url}/mindex.html#queryanalyzer`);
  await page.getByRole('link', { name: /Query analyzer page/ }).click();
  await page.waitForURL('**/queryanalyzer.html');

  // The general log has no user/host filter.
  await page.getByLabel('Source').selectOption('ParseGQLog');
  assert.equal(await page.getByLabel('Only these users (comma-separated, * for any characters)').isVisible(), false);
  await page.getByLabel('Source').selectOption('ParseSQLog');
  assert.equal(await page.getByLabel('Only these users (comma-separated, * for any characters)').isVisible(), true);

  // A read limit below 1 MB is refused beside its field; a general log that db1 has no file for
  // is refused with a way to the server's settings.
  await page.getByLabel('Server to analyse').selectOption('db1');
  await page.getByLabel("Read at most (MB of the log's end)").fill('0');
  await page.getByRole('button', { name: 'Analyse' }).click();
  await page.getByText('Enter a whole number of megabytes, 1 or more.').waitFor();
  await page.getByLabel("Read at most (MB of the log's end)").fill('10');
  await page.getByLabel('Source').selectOption('ParseGQLog');
  await page.getByRole('button', { name: 'Analyse' }).click();
  await page.locator('#qa-error').getByRole('link', { name: 'Review the server settings' }).waitFor({ timeout: 60000 });
  await page.getByLabel('Source').selectOption('ParseSQLog');

  // A log the SSH login may not read: the SFTP server's reason, the login, and the way to fix it.
  await page.getByLabel('Server to analyse').selectOption('db-sftp');
  await page.getByRole('button', { name: 'Analyse' }).click();
  const refusal = page.locator('#qa-error');
  await refusal.getByText(`Reason: Permission denied (read over SFTP as ${env.SSH_PASSWORD_USER}@127.0.0.1:${env.SSH_PORT}).`).waitFor({ timeout: 60000 });
  await refusal.getByText(`To fix: give the SSH user ${env.SSH_PASSWORD_USER} read access to the file`, { exact: false }).waitFor();
  await refusal.getByRole('link', { name: 'Review the server settings' }).waitFor();
  const refusalText = await refusal.textContent();
  assert.ok(refusalText.startsWith("Error in opening Slow query log '/etc/shadow'."), refusalText);
  assert.ok(!refusalText.includes(env.SSH_PASSWORD), 'no secret in the message');
  await browser.shot('queryanalyzer-unreadable');

  // A long run shows its progress and stops.
  await page.getByLabel('Server to analyse').selectOption('db-long');
  await page.getByLabel('Time frame').selectOption('all');
  await page.getByLabel("Read at most (MB of the log's end)").fill('60000');
  await page.getByRole('button', { name: 'Analyse' }).click();
  const bar = page.locator('#qa-progress-bar');
  await page.waitForFunction(() => Number(document.querySelector('#qa-progress-bar').value) > 0, null, { timeout: 60000 });
  const first = Number(await bar.getAttribute('value'));
  await page.waitForFunction((v) => Number(document.querySelector('#qa-progress-bar').value) > v, first, { timeout: 60000 });
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.locator('#qa-error').getByText('The analysis was stopped.').waitFor({ timeout: 60000 });
  await browser.shot('queryanalyzer-stopped');

  // db1's slow log: the monitoring account's statements shown on request, slowest in all first.
  // The browser in Kolkata from here: the time headings name its zone.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Kolkata' });
  await page.getByLabel('Server to analyse').selectOption('db1');
  // "Between…" offers typed fields in the pages' one time form, labelled with the browser's zone
  // and filled with the last hour; a time in another form is refused beside its field.
  await page.getByLabel('Time frame').selectOption('custom');
  const fromField = page.getByLabel('From (UTC+05:30)');
  assert.match(await fromField.inputValue(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.match(await page.getByLabel('To (UTC+05:30)').inputValue(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  const typed = await fromField.inputValue();
  await fromField.fill('12/17/2026, 11:19:00 PM');
  await page.getByRole('button', { name: 'Analyse' }).click();
  await page.locator('.field-error').getByText('Write the time as 2026-12-13 14:05:00.').waitFor();
  await fromField.fill(typed);
  await page.getByLabel('Time frame').selectOption('all');
  await page.getByLabel("Read at most (MB of the log's end)").fill('10');
  const hideOwn = page.getByLabel("Hide Qorval's own statements");
  assert.equal(await hideOwn.isChecked(), true);
  await hideOwn.uncheck();
  await page.getByRole('button', { name: 'Analyse' }).click();
  await page.locator('#qa-ok').getByText('31 statements found on db1.').waitFor({ timeout: 60000 });
  await page.locator('#qa-table th[data-key="Total"][aria-sort="descending"]').waitFor();
  assert.match(await page.locator('#qa-table tbody tr').first().textContent(), /SHOW GLOBAL STATUS/);

  // Hidden (the default): the test's 30 statements, 25 on the first page, by total time.
  await hideOwn.check();
  await page.getByRole('button', { name: 'Analyse' }).click();
  await page.locator('#qa-ok').getByText('30 statements found on db1.').waitFor({ timeout: 60000 });
  const rows = page.locator('#qa-table tbody tr');
  assert.equal(await rows.count(), 25);
  await page.locator('#qa-page-text').getByText('Page 1 of 2 (30 statements)').waitFor();
  assert.equal((await page.locator('#qa-table th[data-key="firstseen"]').textContent()).trim(), 'First seen (UTC+05:30)');
  assert.equal((await page.locator('#qa-table th[data-key="lastseen"]').textContent()).trim(), 'Last seen (UTC+05:30)');
  assert.match(await rows.first().textContent(), /qa_t29 WHERE/);
  assert.equal(await page.locator('#qa-table tbody').getByText(/SHOW GLOBAL STATUS/).count(), 0);
  // The slow log's own figures: rows examined and sent per execution, and the lock time (100 µs,
  // shown as it is: no time that is not 0 reads 0 or loses its digits).
  assert.deepEqual(await cellsOf(page.locator('#qa-table'), rows.filter({ hasText: 'qa_t29 WHERE' }), ['Rows examined', 'Rows sent', 'Lock time']),
    { 'Rows examined': '10', 'Rows sent': '1', 'Lock time': '100 µs' });

  // The table stays inside its panel at every width (it scrolls in a box of its own).
  for (const width of [1024, 1366, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const box = await page.evaluate(() => {
      const table = document.getElementById('qa-table');
      const rect = (el) => el.getBoundingClientRect().toJSON();
      return { rows: table.tBodies[0].rows.length, table: rect(table), wrap: rect(table.parentElement),
        panel: rect(table.closest('section.panel')), viewport: document.documentElement.clientWidth,
        page: document.documentElement.scrollWidth };
    });
    assert.equal(box.rows, 25, `rows at ${width} px`);
    assert.ok(box.wrap.left >= box.panel.left - 0.5 && box.wrap.right <= box.panel.right + 0.5,
      `the table's box ${box.wrap.left}..${box.wrap.right} inside its panel ${box.panel.left}..${box.panel.right} at ${width} px`);
    assert.ok(box.panel.right <= box.viewport + 0.5, `the panel inside the window at ${width} px`);
    assert.ok(box.page <= box.viewport + 1, `the page does not scroll sideways at ${width} px`);
    await browser.shot(`queryanalyzer-slowlog-${width}`);
  }
  await page.setViewportSize({ width: 1366, height: 768 });

  // Sorted by the average, descending: the slowest first. The next page is asked for while the
  // sort's read may still be on its way: whichever reply comes last, the page shows the later
  // request's rows (not the sort's first page under "Page 2").
  await page.locator('#qa-table thead').getByRole('button', { name: 'Avg', exact: true }).click();
  await page.locator('#qa-next').click();
  await page.locator('#qa-page-text').getByText('Page 2 of 2 (30 statements)').waitFor();
  await page.waitForTimeout(300);
  assert.equal(await rows.count(), 5);
  assert.match(await rows.first().textContent(), /qa_t4 WHERE/);
  await browser.shot('queryanalyzer-page2');
  await page.setViewportSize({ width: 1024, height: 768 });
  await browser.shot('queryanalyzer-1024');
  await page.setViewportSize({ width: 1366, height: 768 });

  // Details and the plan of one statement on the server. A log keeps statements the server
  // refused: only rows per user and host whose account may read the table pass.
  sql(env, "CREATE DATABASE IF NOT EXISTS test; CREATE TABLE IF NOT EXISTS test.qa_t29 (k INT); "
    + "CREATE USER IF NOT EXISTS 'qa_ui_reader'@'%' IDENTIFIED BY 'Qa-ui-pw1'; GRANT SELECT ON test.* TO 'qa_ui_reader'@'%'");
  t.after(() => sql(env, "DROP USER IF EXISTS 'qa_ui_reader'@'%'"));
  await page.locator('#qa-prev').click();
  await page.locator('#qa-table tbody tr').filter({ hasText: 'qa_t29 WHERE' }).click();
  await page.locator('#qa-details-list').getByText('Count').first().waitFor();
  await page.getByRole('button', { name: 'Explain on the server' }).click();
  await page.locator('#qa-error').getByText(/does not tell which account sent it/).waitFor();
  assert.doesNotMatch(await page.locator('#qa-error').textContent(), /Error: 0/);
  await page.getByLabel('Separate rows per user and host').check();
  await page.getByRole('button', { name: 'Analyse' }).click();
  await page.locator('#qa-table tbody tr').filter({ hasText: 'qa_t29 WHERE' }).click();
  await page.locator('#qa-details-list').getByText('Average time').first().waitFor();
  // Details read as labels, dates and rounded figures: no raw keys, Unix times or long decimals.
  const labels = (await page.locator('#qa-details-list dt').allTextContents()).map((t) => t.trim());
  for (const label of ['Count', 'Total time', 'Average time', 'First seen', 'Last seen', 'Rows examined (average)']) {
    assert.ok(labels.includes(label), `"${label}" among ${labels.join(', ')}`);
  }
  for (const label of labels) assert.doesNotMatch(label, /_/);
  for (const value of await page.locator('#qa-details-list dd').allTextContents()) {
    assert.doesNotMatch(value, /\b1\d{9}\b/, `no Unix time in "${value}"`);
    assert.doesNotMatch(value, /\d\.\d{4,}/, `no long decimal in "${value}"`);
  }
  const dates = await page.locator('#qa-details-list dt', { hasText: 'First seen' }).locator('xpath=following-sibling::dd[1]').textContent();
  assert.match(dates, /^2024-12-12 15:30:29 \(UTC\+05:30\)$/);
  await browser.shot('queryanalyzer-details');
  // The row's account may read the table; a logged statement is then explained only as the
  // server's explain account, which this server does not have: the reason and the lines that
  // make one, each a line of its own, as text.
  await page.getByRole('button', { name: 'Explain on the server' }).click();
  const why = page.locator('#qa-error');
  await why.getByText(/explained only as the server's explain account/).waitFor();
  const whyLines = (await why.innerText()).split('\n').map((line) => line.trim());
  assert.ok(whyLines.includes("CREATE USER 'qorval_explain'@'%' IDENTIFIED BY 'choose a password';"), whyLines.join('\n'));
  assert.ok(whyLines.includes("GRANT SELECT ON `test`.* TO 'qorval_explain'@'%';"), whyLines.join('\n'));
  assert.doesNotMatch(whyLines.join('\n'), /Error: 0|<br|&lt;|&#/);
  assert.equal(await page.locator('#qa-plan').isVisible(), false);

  // The administrator makes an account that may only read the application's schema and sets it
  // as db1's explain account on the servers page: the same statement then shows its plan.
  sql(env, "DROP USER IF EXISTS 'qx67p_ui_explain'@'%'; CREATE USER 'qx67p_ui_explain'@'%' IDENTIFIED BY 'Qx67p-ui-pw'; "
    + "GRANT SELECT ON test.* TO 'qx67p_ui_explain'@'%'");
  t.after(() => sql(env, "DROP USER IF EXISTS 'qx67p_ui_explain'@'%'"));
  await page.goto(`${server.url}/mservers.html`);
  await page.locator('#servers-table tr[data-server="db1"]').getByRole('button', { name: 'Edit' }).click();
  await page.getByLabel('Explain account user').fill('qx67p_ui_explain');
  await page.getByLabel('Explain account password').fill('Qx67p-ui-pw');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('#servers-ok').getByText('Connection db1 was successfully edited').waitFor();
  await page.goto(`${server.url}/queryanalyzer.html`);
  await page.getByLabel('Server to analyse').selectOption('db1');
  await page.getByLabel('Source').selectOption('ParseSQLog');
  await page.getByLabel('Time frame').selectOption('all');
  await page.getByLabel("Read at most (MB of the log's end)").fill('10');
  await page.getByLabel('Separate rows per user and host').check();
  await page.getByRole('button', { name: 'Analyse' }).click();
  await page.locator('#qa-ok').getByText('30 statements found on db1.').waitFor({ timeout: 60000 });
  await page.locator('#qa-table tbody tr').filter({ hasText: 'qa_t29 WHERE' }).click();
  await page.locator('#qa-details-list').getByText('Average time').first().waitFor();
  await page.getByRole('button', { name: 'Explain on the server' }).click();
  const plan = page.locator('#qa-plan');
  await plan.waitFor();
  const planHeads = (await plan.locator('thead th').allTextContents()).map((x) => x.trim());
  assert.ok(planHeads.includes('table'), planHeads.join(', '));
  const planRow = await plan.locator('tbody tr').first().locator('td').allTextContents();
  assert.equal(planRow[planHeads.indexOf('table')].trim(), 'qa_t29');
  assert.equal((await page.locator('#qa-error').innerText().catch(() => '')).trim(), '');
  await browser.shot('queryanalyzer-plan');
  await page.getByLabel('Separate rows per user and host').uncheck();

  // The export downloads under the server's name.
  const [file] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
  assert.equal(file.suggestedFilename(), 'db1_SlowQueryLog.csv');
  const csv = await downloadText(file);
  assert.match(csv, /^"Query","Example Query","Total","Avg"/);

  // Sniffed statements of two users, each row with its sparkline.
  const users = [];
  for (const name of ['qa_u1', 'qa_u2']) {
    sql(env, `CREATE USER IF NOT EXISTS '${name}'@'%' IDENTIFIED BY 'pw1'; GRANT SELECT ON *.* TO '${name}'@'%'`);
    users.push(name);
  }
  for (const name of users) sql(env, 'SELECT SLEEP(3)', name, 'pw1');
  await page.getByLabel('Source').selectOption('Sniffer');
  await page.getByLabel('Time frame').selectOption('3600');
  await page.getByLabel('Separate rows per user and host').check();
  // The sniffer stores what it saw at the end of its round: analyse again for up to 30 s, until
  // each user's SLEEP has its row (the users' names are also in the CREATE USER statements,
  // which may come first).
  const sleeps = page.locator('#qa-table tbody tr').filter({ hasText: 'SLEEP' });
  for (const until = Date.now() + 30000; Date.now() < until; await page.waitForTimeout(500)) {
    await page.getByRole('button', { name: 'Analyse' }).click();
    await page.waitForFunction(() => !document.querySelector('#qa-run').disabled);
    if (await sleeps.filter({ hasText: 'qa_u1' }).count() && await sleeps.filter({ hasText: 'qa_u2' }).count()) break;
  }
  assert.ok(await sleeps.count() >= 2);
  for (let i = 0; i < await sleeps.count(); i += 1) assert.equal(await sleeps.nth(i).locator('.sparkline canvas').count(), 1);
  await browser.shot('queryanalyzer-sniffer');

  // The process list tells whole seconds: a statement seen running 1 s and 0 s averages its
  // total over its count, "0.5 s" (not "0 s", "< 1 s" or "500 ms"), and its longest run reads
  // "1 s" (two executions in db1's store).
  const now = Math.floor(Date.now() / 1000);
  execFileSync('sqlite3', ['-cmd', '.timeout 20000', path.join(serverDir(server.configDir, 'db1'), 'sniffer.data'),
    "INSERT INTO query_master (query, digest) VALUES ('SELECT qa_whole_seconds FROM test.qa_probe', '');" +
    'INSERT INTO query_snapshot (id, threadid, user, querytime, uptime, host, state, db) SELECT id, 7, \'qa_u1\', t, ' +
    `${now - 120} + t * 30, 'web1', 'executing', 'test' FROM query_master, (SELECT 1 AS t UNION ALL SELECT 0) ` +
    "WHERE query = 'SELECT qa_whole_seconds FROM test.qa_probe';"]);
  await page.getByRole('button', { name: 'Analyse' }).click();
  const probe = page.locator('#qa-table tbody tr').filter({ hasText: 'qa_whole_seconds' });
  await probe.waitFor({ timeout: 60000 });
  assert.deepEqual(await cellsOf(page.locator('#qa-table'), probe, ['Count', 'Total', 'Avg', 'Max']), { Count: '2', Total: '1 s', Avg: '0.5 s', Max: '1 s' });
  await browser.shot('queryanalyzer-processlist');

  // db-own's slow log: 86 statements of the last hour, all of the monitoring account, which the
  // page hides by default. The page says so, with the count and the account, at every width; it
  // names no server setting.
  const stamp = (t) => new Date(t * 1000).toISOString().replace(/\.\d+Z$/, '.000000Z');
  const slowEntry = (t, account, rows, lock, statement) => `# Time: ${stamp(t)}\n# User@Host: ${account}\n`
    + `# Query_time: 0.001000  Lock_time: ${lock}  Rows_sent: ${rows.sent}  Rows_examined: ${rows.examined}\n`
    + `SET timestamp=${t};\n${statement}\n`;
  const monitor = `${env.MARIADB_USER}[${env.MARIADB_USER}] @ localhost [127.0.0.1]`;
  const start = Math.floor(Date.now() / 1000) - 1800;
  let own = '';
  for (let i = 0; i < 86; i += 1) own += slowEntry(start + i, monitor, { sent: 1, examined: 1 }, '0.000010', 'SHOW GLOBAL STATUS;');
  fs.writeFileSync(ownLog, own);
  await page.getByLabel('Source').selectOption('ParseSQLog');
  await page.getByLabel('Server to analyse').selectOption('db-own');
  await page.getByLabel('Time frame').selectOption('86400');
  await page.getByLabel('Separate rows per user and host').uncheck();
  await hideOwn.check();
  const errorBox = page.locator('#qa-error');
  for (const width of [1024, 1366, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    await page.getByRole('button', { name: 'Analyse' }).click();
    await errorBox.getByText(`86 statements read; all ran as ${env.MARIADB_USER}, the account Qorval monitors this `
      + 'server with, and "Hide Qorval\'s own statements" leaves them out.').waitFor({ timeout: 60000 });
    await errorBox.getByText('To see them: untick "Hide Qorval\'s own statements".').waitFor();
    const said = await errorBox.textContent();
    assert.doesNotMatch(said, /MySQL details|filename|No queries/, said);
    assert.equal(await errorBox.getByRole('link').count(), 0, 'no server setting to review');
    const box = await errorBox.evaluate((el) => ({ right: el.getBoundingClientRect().right, viewport: document.documentElement.clientWidth }));
    assert.ok(box.right <= box.viewport + 0.5, `the message inside the window at ${width} px`);
    await browser.shot(`queryanalyzer-all-hidden-${width}`);
  }

  // The same statements and one more of three accounts (two hosts of one user count as two):
  // the merged row says "3 users"; the headings say the rows are per execution and the lock time
  // the sum, and the cells are those of the log (rows examined 10, 20, 30; sent 1, 2, 3; lock
  // 10, 20, 30 ms).
  const shared = [['qa_a[qa_a] @ web1 [10.0.0.5]', 10, 1, '0.010000'], ['qa_b[qa_b] @ web2 [10.0.0.6]', 20, 2, '0.020000'],
    ['qa_a[qa_a] @ web3 [10.0.0.7]', 30, 3, '0.030000']];
  fs.appendFileSync(ownLog, shared.map(([account, examined, sent, lock], i) =>
    slowEntry(start + 100 + i, account, { sent, examined }, lock, `SELECT v FROM test.qa_shared WHERE k = ${i};`)).join(''));
  const sharedRow = page.locator('#qa-table tbody tr').filter({ hasText: 'qa_shared' });
  for (const width of [1024, 1366, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    await page.getByRole('button', { name: 'Analyse' }).click();
    await page.locator('#qa-ok').getByText('1 statement found on db-own. Of 89 statements read, left out: 86 of Qorval\'s own '
      + '("Hide Qorval\'s own statements").').waitFor({ timeout: 60000 });
    const headings = (await page.locator('#qa-table thead th').allTextContents()).map((text) => text.trim());
    for (const label of ['Rows examined (avg)', 'Rows sent (avg)', 'Lock time (total)']) {
      assert.ok(headings.includes(label), `"${label}" among ${headings.join(', ')} at ${width} px`);
    }
    assert.deepEqual(await cellsOf(page.locator('#qa-table'), sharedRow, ['Count', 'Rows examined (avg)', 'Rows sent (avg)', 'Lock time (total)', 'User@Host']),
      { Count: '3', 'Rows examined (avg)': '20', 'Rows sent (avg)': '2', 'Lock time (total)': '60 ms', 'User@Host': '3 users' });
    const wrap = await page.evaluate(() => {
      const table = document.getElementById('qa-table');
      return { wrap: table.parentElement.getBoundingClientRect().right, panel: table.closest('section.panel').getBoundingClientRect().right };
    });
    assert.ok(wrap.wrap <= wrap.panel + 0.5, `the table's box inside its panel at ${width} px`);
    await browser.shot(`queryanalyzer-merged-users-${width}`);
  }
  await page.setViewportSize({ width: 1366, height: 768 });
  // Shown on request: the monitoring account's row names its one account.
  await hideOwn.uncheck();
  await page.getByRole('button', { name: 'Analyse' }).click();
  await page.locator('#qa-ok').getByText('2 statements found on db-own.', { exact: true }).waitFor({ timeout: 60000 });
  assert.deepEqual(await cellsOf(page.locator('#qa-table'), page.locator('#qa-table tbody tr').filter({ hasText: 'SHOW GLOBAL STATUS' }), ['Count', 'User@Host']),
    { Count: '86', 'User@Host': monitor });
  await hideOwn.check();

  // A server sniffed through Performance Schema. Its digests name no account: with "Hide Qorval's
  // own statements" the collector's and sniffers' statements are left out by their digest text.
  // Prepared statements (sysbench's, through the binary protocol) have no digest on MariaDB: the
  // page says how many the server ran, against Com_stmt_execute.
  await addDirect(page, { name: 'db-ps', host: '127.0.0.1', port: env.MARIADB_PORT, username: env.MARIADB_USER,
    password: env.MARIADB_PASSWORD, captureenabled: '1', sniffer: '1', sniffmode: '2', sniffing_time: '1',
    sniffer_purginglimit: '3', sniffer_purgingunit: 'Day(s)' });
  const store = path.join(serverDir(server.configDir, 'db-ps'), 'sniffer.data');
  const storeReady = () => {
    try {
      return execFileSync('sqlite3', ['-readonly', store, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('query_master', 'query_snapshot')"],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim() === '2';
    } catch {
      return false;
    }
  };
  for (const until = Date.now() + 60000; !storeReady() && Date.now() < until;) await page.waitForTimeout(500);
  assert.ok(storeReady(), 'the Performance Schema sniffer made its store');
  const t0 = Math.floor(Date.now() / 1000) - 120;
  const digests = [
    [990001, 'SHOW GLOBAL STATUS ', 13],
    [990002, 'SHOW GLOBAL VARIABLES ', 11],
    [990003, 'SHOW BINLOG STATUS ', 9],
    [990004, 'SELECT `UNIX_TIMESTAMP` ( DATE_SUB ( NOW ( ) , INTERVAL ? SQL_TSI_SECOND ) ) AS `starttime` ', 8],
    [990005, 'SELECT SUM ( `SUM_SELECT_FULL_JOIN` ) AS `full_joins` FROM `performance_schema` . '
      + '`events_statements_summary_by_user_by_event_name` WHERE SYSTEM_USER = LEFT ( SYSTEM_USER ( ) , `CHAR_LENGTH` ( '
      + 'SYSTEM_USER ( ) ) - `CHAR_LENGTH` ( `SUBSTRING_INDEX` ( SYSTEM_USER ( ) , ?, ... ) ) - ? ) ', 6],
    [990006, 'SELECT `qa_planted` FROM `test` . `qa_ps` WHERE `id` = ? ', 7],
  ];
  const quote = (text) => `'${text.replace(/'/g, "''")}'`;
  execFileSync('sqlite3', ['-cmd', '.timeout 20000', store,
    digests.map(([id, text]) => `INSERT INTO query_master (id, query, digest, examplequery) VALUES (${id}, ${quote(text)}, 'qa${id}', '');`).join('')
    + digests.map(([id, , count]) => 'INSERT INTO query_snapshot (id, uptime, db, count, querytime, maxtime, mintime) '
      + `VALUES (${id}, ${t0}, '', ${count}, ${count * 0.002}, 0.004, 0.001);`).join('')]);
  const statusValue = () => Number(sql(env, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'"));
  sql(env, 'CREATE DATABASE IF NOT EXISTS qa_sb');
  t.after(() => sql(env, 'DROP DATABASE IF EXISTS qa_sb'));
  const bench = ['--db-driver=mysql', '--mysql-host=127.0.0.1', `--mysql-port=${env.MARIADB_PORT}`, `--mysql-user=${env.MARIADB_USER}`,
    `--mysql-password=${env.MARIADB_PASSWORD}`, '--mysql-db=qa_sb', '--mysql-ssl=off', '--tables=1', '--table-size=10'];
  execFileSync('sysbench', ['oltp_point_select', ...bench, 'prepare'], { stdio: 'ignore' });
  const before = statusValue();
  execFileSync('sysbench', ['oltp_point_select', ...bench, '--events=200', '--time=0', 'run'], { stdio: 'ignore' });
  const ownText = /^(SHOW GLOBAL STATUS|SHOW GLOBAL VARIABLES|SHOW BINLOG STATUS)\s*$|`starttime`|SUM_SELECT_FULL_JOIN/;
  await page.getByLabel('Server to analyse').selectOption('db-ps');
  await page.getByLabel('Source').selectOption('Sniffer');
  await page.getByLabel('Time frame').selectOption('3600');
  const okBox = page.locator('#qa-ok');
  const planted = page.locator('#qa-table tbody tr').filter({ hasText: 'qa_planted' });
  for (const width of [1024, 1366, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    await page.getByRole('button', { name: 'Analyse' }).click();
    await page.waitForFunction(() => !document.querySelector('#qa-run').disabled, null, { timeout: 60000 });
    assert.equal(await errorBox.isVisible(), false, await errorBox.textContent());
    await okBox.getByText(/statements? found on db-ps\./).waitFor({ timeout: 60000 });
    const after = statusValue();
    const said = await okBox.textContent();
    assert.match(said, /Of [\d,]+ statements read, left out: [\d,]+ of Qorval's own/, said);
    const prepared = said.match(/The server has run ([\d,]+) prepared-statement executions since it started \(Com_stmt_execute\)\. MariaDB's Performance Schema keeps no statement digest for them/);
    assert.ok(prepared, said);
    const n = Number(prepared[1].replace(/,/g, ''));
    assert.ok(n >= before + 200 && n <= after, `${n} prepared executions between ${before + 200} and ${after}`);
    // Every page of rows: none of Qorval's own statements; the planted one with its count.
    for (;;) {
      for (const text of await page.locator('#qa-table tbody td.sql').allTextContents()) assert.doesNotMatch(text, ownText, text);
      if (await planted.count()) break;
      if (await page.locator('#qa-next').isDisabled() || await page.locator('#qa-pager').isHidden()) break;
      await page.locator('#qa-next').click();
      await page.waitForTimeout(300);
    }
    assert.equal((await cellsOf(page.locator('#qa-table'), planted, ['Count'])).Count, '7');
    await browser.shot(`queryanalyzer-ps-hidden-${width}`);
  }
  await page.setViewportSize({ width: 1366, height: 768 });
  // Asked for: our own digests are listed, with their counts from the store.
  await hideOwn.uncheck();
  await page.getByRole('button', { name: 'Analyse' }).click();
  await okBox.getByText(/statements? found on db-ps\./).waitFor({ timeout: 60000 });
  const seen = [];
  for (;;) {
    seen.push(...await page.locator('#qa-table tbody td.sql').allTextContents());
    if (await page.locator('#qa-pager').isHidden() || await page.locator('#qa-next').isDisabled()) break;
    await page.locator('#qa-next').click();
    await page.waitForTimeout(300);
  }
  for (const text of ['SHOW GLOBAL STATUS', 'SHOW BINLOG STATUS', '`starttime`', 'SUM_SELECT_FULL_JOIN']) {
    assert.ok(seen.some((s) => s.includes(text)), `${text} listed when asked for`);
  }
  await browser.shot('queryanalyzer-ps-shown');
});
