// Process-list page against the loopback MariaDB: the sessions of db1 listed, a running
// statement tinted by its time against the server's long-running-query time (in the light tint
// of the configured colour) while an idle session stays plain, refreshed by itself (at the
// interval saved for the server, also in a fresh browser; paused while the browser tab is hidden), a statement holding
// markup shown as text in every column a select puts it in, its EXPLAIN plan, a kill after a confirmation, the
// select edited, validated and saved; a refused select (a column name twice among them) and a
// bad interval are shown beside their fields. Then the Qorval log page: the tail and clearing it.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, addServer } from './lib/harness.mjs';

function sql(env, statement) {
  return execFileSync('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', env.MARIADB_USER,
    `-p${env.MARIADB_PASSWORD}`, '--skip-ssl', '-N', '-B', '-e', statement], { encoding: 'utf8' }).trim();
}

// A client running one statement until it ends or is killed, as the application's account
// (USAGE only) or, with reader, as an account that may read every schema.
function runClient(env, statement, reader = false) {
  return spawn('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', reader ? env.MARIADB_USER : env.MARIADB_APP_USER,
    `-p${reader ? env.MARIADB_PASSWORD : env.MARIADB_APP_PASSWORD}`, '--skip-ssl', '-N', '-B', '-e', statement], { stdio: 'ignore' });
}

async function threadOf(env, marker) {
  for (let i = 0; i < 200; i += 1) {
    const id = sql(env, `SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%${marker}%' AND INFO NOT LIKE '%PROCESSLIST%' LIMIT 1`);
    if (id) return id;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no session runs ${marker}`);
}

test('process list: list, colours, refresh, explain, kill, select; Qorval log', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('processlist');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('processlist');
  t.after(() => browser.close());
  const { page } = browser;

  const marker = `qv_pl_ui_${process.pid}`;
  // Long enough for the whole test on a loaded machine (it ran past 60 s there); ended below.
  const markup = runClient(env, `SELECT '<img src=x onerror=window.qvRan=1>', '${marker}_a', SLEEP(300)`, true);
  const plain = runClient(env, `SELECT '${marker}_b', SLEEP(300)`);
  t.after(() => { markup.kill(); plain.kill(); });
  const markupId = await threadOf(env, `${marker}_a`);
  const plainId = await threadOf(env, `${marker}_b`);
  // An idle session: it tells its own id, then stays "Sleep" for as long as its input stays open
  // (read from its answer: a short statement can end between two looks at the list on a busy
  // machine).
  const idle = spawn('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', env.MARIADB_APP_USER,
    `-p${env.MARIADB_APP_PASSWORD}`, '--skip-ssl', '-N', '-B', '--unbuffered'], { stdio: ['pipe', 'pipe', 'ignore'] });
  t.after(() => idle.kill());
  const idleAnswer = new Promise((resolve, reject) => {
    let text = '';
    idle.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    idle.on('exit', () => reject(new Error(`the idle session ended: ${text}`)));
  });
  idle.stdin.write('SELECT CONNECTION_ID();\n');
  const idleId = await idleAnswer;
  assert.match(idleId, /^[0-9]+$/);
  // A failed run ends its sessions on the server too (a killed client leaves its SLEEP running).
  t.after(() => {
    for (const id of [markupId, plainId, idleId]) {
      try { sql(env, `KILL ${id}`); } catch { /* already gone */ }
    }
  });

  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1');
  // Statements running for 4 s or more are long-running on db1 (an edit that sends that setting
  // alone); the display settings give the critical colour and a critical time of 1 s, which no
  // longer colours a row by itself.
  const edited = await page.evaluate(async () => {
    const form = new URLSearchParams({ _object: 'ConnectionMgr', _action: 'Edit', name: 'db1', name_old: 'db1',
      action_type: 'Edit', sniffer_longquerytime: '4' });
    return (await fetch('api', { method: 'POST', body: form })).text();
  });
  assert.match(edited, /"SUCCESS"/, edited);
  await page.evaluate(async () => {
    const form = new URLSearchParams({ _object: 'PrefMgr', _action: 'SaveProcessListOptions', criticaltime: '1',
      warning1time: '0', warning2time: '0', processlist_fixed_height: '1', processlist_trucated_query: '1',
      criticalcolor: '#ffcccc', warning1color: '#fff0cc', warning2color: '#ffffcc' });
    await fetch('api', { method: 'POST', body: form });
  });

  // Reached from the Process list tab of the shell.
  await page.goto(`${server.url}/mindex.html#processlist`);
  await page.getByRole('link', { name: /Open the process list/ }).click();
  await page.waitForURL('**/mprocesslist.html');
  // The list refreshes at the server's saved interval (1 minute here), so its first read must
  // already find the running statement past the long-running time and the idle session idle
  // past the critical time.
  for (let i = 0; i < 200; i += 1) {
    const times = sql(env, `SELECT ID, TIME FROM information_schema.PROCESSLIST WHERE ID IN (${markupId}, ${idleId})`)
      .split('\n').map((line) => line.split('\t'));
    const time = (id) => Number((times.find(([rowId]) => rowId === id) || [])[1] || 0);
    if (time(markupId) >= 5 && time(idleId) >= 3) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.getByLabel('Server to watch').selectOption('db1');
  const table = page.locator('#pl-table');
  const markupRow = table.locator(`tbody tr[data-id="${markupId}"]`);
  await markupRow.waitFor();
  // The markup is text: no image element, the statement readable.
  assert.equal(await table.locator('img').count(), 0);
  assert.ok((await markupRow.locator('td.sql').textContent()).includes('<img src=x onerror=window.qvRan=1>'));
  // The running statement is critical once it has run the server's long-running-query time,
  // tinted with a quarter of the configured critical colour.
  await page.waitForFunction((id) => {
    const row = document.querySelector(`#pl-table tr[data-id="${id}"]`);
    return row && row.dataset.severity === 'critical' && getComputedStyle(row).backgroundColor === 'rgba(255, 204, 204, 0.25)';
  }, markupId, { timeout: 30000 });
  // The idle session, idle for longer than the configured critical time, is not coloured.
  const idleRow = table.locator(`tbody tr[data-id="${idleId}"]`);
  await idleRow.waitFor();
  await page.waitForFunction((id) => {
    const cells = [...document.querySelectorAll('#pl-table thead th')].map((th) => th.textContent.trim());
    const row = document.querySelector(`#pl-table tr[data-id="${id}"]`);
    return row && /sleep/i.test(row.cells[cells.indexOf('Command')].textContent) && Number(row.cells[cells.indexOf('Time (s)')].textContent) >= 2;
  }, idleId, { timeout: 30000 });
  // Read in one step: a refresh replaces the rows, and a row read after it has gone has no style.
  assert.deepEqual(await page.evaluate((id) => {
    const row = document.querySelector(`#pl-table tr[data-id="${id}"]`);
    return [row.getAttribute('data-severity'), getComputedStyle(row).backgroundColor];
  }, idleId), [null, 'rgba(0, 0, 0, 0)']);
  await browser.shot('processlist-1366');

  // The list refreshes by itself at the interval saved for the server: 1 minute for a server
  // added from the page (chosen otherwise and timed below).
  const refresh = page.getByLabel('Auto refresh');
  await page.waitForFunction(() => document.querySelector('#pl-refresh-every').value === '60');
  assert.deepEqual([await page.getByLabel('Saved interval').inputValue(), await page.getByLabel('Unit').inputValue()], ['1', 'Minute(s)']);
  assert.deepEqual(await refresh.locator('option').allTextContents(), ['Off', '5 s', '15 s', '1 min', '5 min']);

  // The interval saved for the server: a bad value is refused beside its field; 1 second is
  // saved, applies at once and the table refreshes by itself.
  await page.getByLabel('Saved interval').fill('0');
  await page.getByRole('button', { name: 'Save interval' }).click();
  await page.locator('.field-error').getByText('Enter a whole number from 1 to 86400.').waitFor();
  await page.getByLabel('Saved interval').fill('1');
  await page.getByLabel('Unit').selectOption('Second(s)');
  await page.getByRole('button', { name: 'Save interval' }).click();
  await page.locator('#pl-ok').getByText('Refresh interval for the server db1 changed successfully!').waitFor();
  assert.equal(await refresh.inputValue(), '1');
  const before = await page.locator('#pl-updated').textContent();
  await page.waitForFunction((text) => document.querySelector('#pl-updated').textContent !== text, before, { timeout: 10000 });
  // The time of the last read is written as every time on the pages: 24-hour, ISO date, zone named.
  assert.match(await page.locator('#pl-updated').textContent(), /^Updated \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC([+-]\d\d:\d\d)?$/);
  // A fresh browser refreshes at the saved interval too, not at the chooser's 5 s.
  const fresh = await openBrowser('processlist-fresh');
  try {
    await signIn(fresh.page, server.url, 'admin', password);
    await fresh.page.goto(`${server.url}/mprocesslist.html`);
    let freshReads = 0;
    fresh.page.on('request', (request) => { if (/_action=GetProcessList(&|$)/.test(request.postData() || '')) freshReads += 1; });
    await fresh.page.getByLabel('Server to watch').selectOption('db1');
    await fresh.page.waitForFunction(() => document.querySelector('#pl-refresh-every').value === '1');
    const readsAtStart = freshReads;
    await fresh.page.waitForTimeout(4500);
    assert.ok(freshReads - readsAtStart >= 2, `${freshReads - readsAtStart} reads in 4.5 s at a saved 1 s`);
    assert.deepEqual(fresh.errors, []);
  } finally {
    await fresh.close();
  }

  // EXPLAIN of the running SELECT.
  await markupRow.getByRole('button', { name: 'Explain' }).click();
  const plan = page.getByRole('dialog', { name: `Execution plan of thread ${markupId}` });
  await plan.waitFor();
  await plan.locator('table.plan tbody tr').first().waitFor();
  assert.ok((await plan.locator('pre').textContent()).includes('<img src=x onerror=window.qvRan=1>'));
  await browser.shot('processlist-explain');
  await plan.getByRole('button', { name: 'Close' }).click();
  // A thread of an account the server does not confirm may read what it names: the reason, no plan.
  await table.locator(`tbody tr[data-id="${plainId}"]`).getByRole('button', { name: 'Explain' }).click();
  const reason = page.locator('#pl-error').getByText(/This statement is not explained: .*does not confirm that the statement's account/);
  await reason.waitFor();
  assert.equal(await page.locator('#pl-error').getByText('Error: 0').count(), 0);
  // The list goes on refreshing every second; the reason stays until the user's next step.
  const shownAt = await page.locator('#pl-updated').textContent();
  await page.waitForFunction((text) => document.querySelector('#pl-updated').textContent !== text, shownAt, { timeout: 10000 });
  assert.ok(await reason.isVisible());

  // Kill after a confirmation; Cancel kills nothing.
  const plainRow = table.locator(`tbody tr[data-id="${plainId}"]`);
  await plainRow.getByRole('button', { name: 'Kill' }).click();
  await page.getByRole('dialog', { name: `Kill thread ${plainId}?` }).getByRole('button', { name: 'Cancel' }).click();
  assert.equal(sql(env, `SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ${plainId}`), '1');
  await plainRow.getByRole('button', { name: 'Kill' }).click();
  await page.getByRole('dialog', { name: `Kill thread ${plainId}?` }).getByRole('button', { name: 'Kill thread' }).click();
  await page.locator('#pl-ok').getByText(`Thread (id:${plainId}) killed successfully!`).waitFor();
  await plainRow.waitFor({ state: 'detached' });
  // A session of the account Qorval monitors db1 with is labelled, and its kill asks in those words.
  await markupRow.locator('.own-session').getByText("Qorval's account").waitFor();
  await markupRow.getByRole('button', { name: 'Kill' }).click();
  const ownKill = page.getByRole('dialog', { name: `Kill thread ${markupId} of Qorval's monitoring account?` });
  await ownKill.getByText(`runs as ${env.MARIADB_USER}, the account Qorval monitors db1 with`).waitFor();
  await ownKill.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(sql(env, `SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ${markupId}`), '1');
  // An application's session is not labelled; its empty database and statement read "–", not "(NULL)".
  assert.deepEqual(await page.evaluate((id) => {
    const heads = [...document.querySelectorAll('#pl-table thead th')].map((th) => th.textContent.trim());
    const row = document.querySelector(`#pl-table tr[data-id="${id}"]`);
    return [row.querySelectorAll('.own-session').length, row.cells[heads.indexOf('Statement')].textContent,
      row.textContent.includes('(NULL)')];
  }, idleId), [0, '–', false]);

  // The select: a refused one is shown beside the editor; a valid one is saved and shapes the list.
  const editor = page.getByLabel('Select', { exact: true });
  await editor.fill('SELECT nosuch FROM processlist');
  await page.getByRole('button', { name: 'Validate' }).click();
  await page.locator('.field-error').getByText(/no such column: nosuch/).waitFor();
  // One name twice would let a copy hide the escaped column from the page: refused.
  await editor.fill("SELECT 'x' AS Info, * FROM processlist");
  await page.getByRole('button', { name: 'Validate' }).click();
  await page.locator('.field-error').getByText(/The column name 'Info' is used twice/).waitFor();
  // The statement under other names: every cell is text, whatever its column.
  await editor.fill('SELECT Id, Info AS Note, Info || User AS Joined FROM processlist ORDER BY Id');
  await page.getByRole('button', { name: 'Save select' }).click();
  await page.locator('#pl-select-ok').getByText('Select saved for db1.').waitFor();
  await table.locator('thead th').nth(1).getByText('Note', { exact: true }).waitFor();
  const noted = table.locator(`tbody tr[data-id="${markupId}"]`);
  await noted.locator('td').nth(2).getByText(/onerror=window.qvRan=1>/).waitFor();
  assert.ok((await noted.locator('td').nth(1).textContent()).includes('<img src=x onerror=window.qvRan=1>'));
  assert.equal(await table.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.qvRan), undefined);
  await editor.fill('SELECT Id, User, Info FROM processlist ORDER BY Id');
  await page.getByRole('button', { name: 'Save select' }).click();
  await page.locator('#pl-select-ok').getByText('Select saved for db1.').waitFor();
  await table.locator('thead th').nth(2).getByText('Statement', { exact: true }).waitFor();
  assert.equal(await table.locator('thead th').count(), 3);
  await page.getByRole('button', { name: 'Default select' }).click();
  await page.locator('#pl-select-ok').getByText('Validate and save to use it.').waitFor();
  assert.ok((await editor.inputValue()).startsWith('SELECT * \nFROM processlist'));
  // The chosen interval drives the reads, which stop while the browser tab is hidden; shown
  // again, the list is read at once.
  let reads = 0;
  page.on('request', (request) => { if (/_action=GetProcessList(&|$)/.test(request.postData() || '')) reads += 1; });
  await refresh.selectOption('5');
  const readsBefore = reads;
  await page.waitForTimeout(11000);
  assert.ok(reads - readsBefore >= 1 && reads - readsBefore <= 3, `${reads - readsBefore} reads in 11 s`);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForTimeout(1500);
  const readsHidden = reads;
  await page.waitForTimeout(7000);
  assert.equal(reads, readsHidden, 'no reads while the tab is hidden');
  await page.evaluate(() => {
    delete document.visibilityState;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForFunction(() => document.visibilityState === 'visible');
  const deadline = Date.now() + 3000;
  while (reads === readsHidden && Date.now() < deadline) await page.waitForTimeout(100);
  assert.ok(reads > readsHidden, 'read again at once when shown');
  await page.setViewportSize({ width: 1024, height: 768 });
  await browser.shot('processlist-1024');

  // The Qorval log page from the Administration tab: the tail, then cleared.
  await page.goto(`${server.url}/mindex.html#admin`);
  await page.getByRole('link', { name: /Qorval log/ }).click();
  await page.waitForURL('**/mlog.html');
  await page.locator('#log-text').getByText(/Qorval Started!/).waitFor();
  await page.getByRole('button', { name: 'Clear log' }).click();
  await page.getByRole('dialog', { name: 'Clear the log?' }).getByRole('button', { name: 'Clear log' }).click();
  await page.locator('#log-ok').getByText('The log was cleared.').waitFor();
  await page.locator('#log-text').getByText(/Log cleared by Qorval-user 'admin'/).waitFor();
  assert.ok(!(await page.locator('#log-text').textContent()).includes('Qorval Started!'));
  await browser.shot('log-1024');

  assert.deepEqual(browser.errors, []);
});
