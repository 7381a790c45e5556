// Real-time profiler page: a user records db1 while a client runs a long statement, sees the
// charts and the query table fill, stops, saves (a bad name is refused beside the field), finds the
// session in the list, loads it, explains the statement, downloads the CSV and deletes the
// session. A statement holding markup shows as text. A statement that still runs shows the plan
// its thread executes; one that has ended and calls SLEEP shows why it is not explained.
import fs from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, addServer, waitForSamples, downloadText, logTail } from './lib/harness.mjs';

const MARKUP = '<img src=x onerror=alert(1)>';

// The legend values of a chart's series (its time column left out) with the cursor at its newest
// sample.
async function newestValues(figure) {
  const plot = figure.locator('.u-over');
  const box = await plot.boundingBox();
  await plot.hover({ position: { x: box.width - 1, y: box.height / 2 } });
  return (await figure.locator('.u-legend .u-series td.u-value').allTextContents()).slice(1);
}

test('record, save, load, explain, export and delete a profiler session', { timeout: 300000 }, async (t) => {
  const env = peers();
  // The service in New York, the browser in Kolkata: the page shows the browser's zone, the CSV
  // file names the service's.
  const server = await startQorval('realtime', { TZ: 'America/New_York' });
  t.after(() => server.stop());
  const password = fs.readFileSync(`${server.configDir}/initial-admin-password`, 'utf8').trim();
  const browser = await openBrowser('realtime');
  t.after(() => browser.close());
  const { page } = browser;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Kolkata' });
  await cdp.send('Emulation.setLocaleOverride', { locale: 'en-IN' });

  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1');
  await waitForSamples(server.configDir, 'db1', 60000);

  await page.goto(`${server.url}/mindex.html#realtime`);
  await page.getByRole('link', { name: /profile|Open the profiler/i }).click();
  await page.waitForURL('**/mrealtime.html*');
  await page.locator('#rt-server').selectOption('db1');
  await page.getByRole('button', { name: 'Record' }).click();
  await page.locator('#rt-state').getByText('Recording').waitFor({ timeout: 30000 });

  // A client runs a statement long enough to be seen on several ticks, started once the
  // recording is on (on a loaded machine the steps above can outlast a statement started before).
  const client = spawn('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', env.MARIADB_USER,
    `-p${env.MARIADB_PASSWORD}`, '--skip-ssl', '-e', `SELECT '${MARKUP}' AS t, SLEEP(15)`], { stdio: 'ignore' });
  const clientDone = new Promise((resolve) => client.on('exit', resolve));
  t.after(() => client.kill());
  // And one of the application's account, which may read no schema: its statement is not explained.
  const appMarker = `qv_rt_app_${process.pid}`;
  const appClient = spawn('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', env.MARIADB_APP_USER,
    `-p${env.MARIADB_APP_PASSWORD}`, '--skip-ssl', '-e', `SELECT 1 AS ${appMarker}, SLEEP(15)`], { stdio: 'ignore' });
  t.after(() => appClient.kill());
  // And a statement far wider than the page: its cell is cut with an ellipsis.
  const longMarker = `qv_rt_long_${process.pid}`;
  const longClient = spawn('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', env.MARIADB_USER,
    `-p${env.MARIADB_PASSWORD}`, '--skip-ssl', '-e', `SELECT '${'x'.repeat(3000)}' AS ${longMarker}, SLEEP(15)`],
  { stdio: 'ignore' });
  t.after(() => longClient.kill());

  const table = page.locator('#rt-table');
  // What the page and the server said when the statement did not show.
  const notShown = async (err) => {
    const text = async (selector) => (await page.locator(selector).textContent().catch(() => '')).trim();
    throw new Error(`${err.message}\nstate: ${await text('#rt-state')}\nerror: ${await text('#rt-error')}\n` +
      `table: ${(await text('#rt-table')).slice(0, 500)}\nlog:\n${logTail(`${server.configDir}/Qorval.log`)}`);
  };
  await table.getByText(/SLEEP/).first().waitFor({ timeout: 30000 }).catch(notShown);
  // A drawn chart, not the placeholder a chart without points shows.
  await page.locator('#rt-charts figure:not(.chart-empty)').first().waitFor({ timeout: 30000 });
  // The statement rates reach numbers once the recording has two intervals (its first sample has
  // nothing to be a rate of). The chart is drawn again on every poll, so the cursor is set again.
  // A loaded machine (the sanitizer suites beside) can take a minute and more for that.
  for (let until = Date.now() + 120000; ; await new Promise((resolve) => setTimeout(resolve, 500))) {
    const values = await newestValues(page.locator('#rt-charts figure[data-chart="2"]')).catch(() => []);
    if (values.length === 2 && values.every((v) => /\d/.test(v))) break;
    assert.ok(Date.now() < until, `statement rates still ${values.join(' | ')}`);
  }
  // The markup is text: no image element entered the table.
  assert.equal(await table.locator('img').count(), 0);
  // The reason an explain was refused stays while the recording goes on refreshing the view.
  await table.locator('tbody tr', { hasText: appMarker }).first().getByRole('button', { name: 'Explain' }).click();
  const reason = page.locator('#rt-view-error').getByText(/This statement is not explained/);
  await reason.waitFor();
  for (let reads = 0; reads < 2;) {
    await page.waitForRequest((request) => /_action=ShowData(&|$)/.test(request.postData() || ''));
    await page.waitForResponse((response) => /_action=ShowData(&|$)/.test(response.request().postData() || ''));
    reads += 1;
  }
  assert.ok(await reason.isVisible());
  // First and last seen are the browser's times with its zone named; the range is entered in it.
  const seenColumn = await table.locator('thead th').allTextContents().then((h) => h.findIndex((x) => /^First seen/.test(x)));
  assert.ok(seenColumn >= 0);
  const seen = (await table.locator('tbody tr', { hasText: 'SLEEP' }).first().locator('td').nth(seenColumn).textContent()).trim();
  const kolkataNow = new Date(Date.now() + 19800000).toISOString().slice(0, 13).replace('T', ' ');
  const kolkataBefore = new Date(Date.now() + 19800000 - 3600000).toISOString().slice(0, 13).replace('T', ' ');
  assert.match(seen, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\+05:30$/);
  assert.ok(seen.startsWith(kolkataNow) || seen.startsWith(kolkataBefore), `${seen} is not Kolkata's hour ${kolkataNow}`);
  assert.equal((await page.locator('label[for="rt-from"]').textContent()).trim(), 'From (UTC+05:30)');
  // Times are written one way on every page: the range is typed as the pages write a time, the
  // charts' axes and their legend's time read the same way (24-hour, ISO dates), in Kolkata.
  assert.equal(await page.locator('#rt-from').getAttribute('placeholder'), 'YYYY-MM-DD hh:mm:ss');
  const rates = page.locator('#rt-charts figure[data-chart="2"]');
  const labels = (await rates.getAttribute('data-x-labels')).split('|');
  assert.ok(labels.length > 0);
  for (const label of labels) assert.match(label, /^(\d\d:\d\d(:\d\d)?(\n\d{4}-\d\d-\d\d)?|\d{4}-\d\d-\d\d)$/, label);
  assert.match(labels[0], /\n\d{4}-\d\d-\d\d$/, 'the first label carries the date');
  await newestValues(rates);
  assert.match((await rates.locator('.u-legend .u-series td.u-value').first().textContent()).trim(),
    new RegExp(`^${kolkataNow}|^${kolkataBefore}`));

  // A range typed as the pages write a time (Kolkata's here): another form is refused beside its
  // field and nothing is asked; the range around the statement shows it, sent as those seconds.
  const kolkataText = (seconds) => new Date((seconds + 19800) * 1000).toISOString().slice(0, 19).replace('T', ' ');
  const ranges = [];
  const noteRange = (request) => {
    const form = new URLSearchParams(request.postData() || '');
    if (form.get('_starttime') && form.get('_type')) ranges.push([form.get('_starttime'), form.get('_endtime')]);
  };
  page.on('request', noteRange);
  const from = Math.floor(Date.now() / 1000) - 3600, to = Math.floor(Date.now() / 1000) + 3600;
  await page.locator('#rt-from').fill('12/17/2026 2:05 PM');
  await page.locator('#rt-to').fill(kolkataText(to));
  await page.locator('#rt-show').click();
  await page.locator('.field-error').getByText('Write the time as 2026-12-13 14:05:00.').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'rt-from');
  assert.deepEqual(ranges, []);
  await page.locator('#rt-from').fill(kolkataText(from));
  await page.locator('#rt-show').click();
  await table.getByText(/SLEEP/).first().waitFor({ timeout: 15000 });
  for (let until = Date.now() + 10000; !ranges.length; await page.waitForTimeout(100)) assert.ok(Date.now() < until, 'no range asked');
  assert.deepEqual(ranges.at(-1), [String(from), String(to)]);
  page.off('request', noteRange);
  await page.locator('#rt-from').fill('');
  await page.locator('#rt-to').fill('');
  await browser.shot('realtime-recording-1366');

  await page.getByRole('button', { name: 'Stop' }).click();
  await page.locator('#rt-ok').getByText(/Recording stopped/).waitFor();

  // A name with a dot is refused beside the field; a good one saves.
  await page.getByRole('button', { name: 'Save…' }).click();
  const dialog = page.locator('dialog');
  await dialog.getByLabel('Name').fill('a.b');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByText(/Use 1 to 64 letters/).waitFor();
  await dialog.getByLabel('Name').fill('s1');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByText('Saved successfully!').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  const saved = page.locator('#rt-saved');
  await saved.getByRole('cell', { name: 's1', exact: true }).waitFor();

  // The close is slow to reach the server (as on a loaded machine) and Load is clicked while it
  // is on its way: the load waits for it, so that the close neither ends the session loaded
  // after it nor blanks the page when its answer comes.
  let releaseClose;
  const closeHeld = new Promise((resolve) => { releaseClose = resolve; });
  const asked = [];
  const holdClose = async (route) => {
    const action = new URLSearchParams(route.request().postData() || '').get('_action');
    asked.push(action);
    if (action !== 'ClearSession') return route.fallback();
    await closeHeld;
    return route.continue();
  };
  await page.route('**/api', holdClose);
  await page.getByRole('button', { name: 'Close session' }).click();
  await saved.getByRole('row', { name: /s1/ }).getByRole('button', { name: 'Load' }).click();
  await page.waitForTimeout(1000);
  assert.ok(!asked.includes('LoadDataFromFile'), `loaded before the close was done: ${asked.join(' ')}`);
  releaseClose();
  await page.locator('#rt-saved-ok').getByText('Loaded s1.').waitFor();
  await page.unroute('**/api', holdClose);
  await table.getByText(/SLEEP/).first().waitFor({ timeout: 30000 }).catch(notShown);
  // The loaded session draws all four charts from what its recording stored.
  await page.waitForFunction(() => document.querySelectorAll('#rt-charts figure:not(.chart-empty)').length === 4,
    null, { timeout: 30000 });
  // Each chart carries its counter's title and its series' names, and every series is plotted.
  const statements = page.locator('#rt-charts figure[data-chart="2"]');
  assert.equal((await statements.locator('.chart-title').textContent()).trim(), 'Statements per second');
  assert.equal((await page.locator('#rt-charts figure[data-chart="1"] .chart-title').textContent()).trim(),
    'Queries per second');
  const legend = await statements.locator('.u-legend .u-series th').allTextContents();
  assert.deepEqual(legend.map((s) => s.trim()).slice(1), ['Selects', 'Writes']);
  const values = await newestValues(statements);
  assert.ok(values.every((v) => /\d/.test(v)), values.join(' | '));

  // This test's own statement (its account may read every schema), once it has ended (while it
  // runs, its plan is asked of the server by its thread): a recorded statement that calls SLEEP
  // (not a function that only computes a value) is not explained; the reason shows, no plan.
  await clientDone;
  const row = table.locator('tbody tr', { hasText: /AS t, SLEEP/ }).first();
  await row.getByRole('button', { name: 'Explain' }).click();
  await page.locator('#rt-view-error').getByText(/not on Qorval's list of the server's built-in functions/).waitFor();
  assert.doesNotMatch(await page.locator('#rt-view-error').innerText(), /Error: 0|<br/);
  assert.equal(await page.locator('#rt-detail').getByText('Execution plan').count(), 0);

  const [csv] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download CSV' }).click()]);
  assert.equal(csv.suggestedFilename(), 'db1_Queries.csv');
  const lines = (await downloadText(csv)).split('\r\n');
  assert.match(lines[0], /"User@Host"/);
  // The headings name the service's zone once; the cells are plain times a spreadsheet reads.
  assert.match(lines[0], /"First Seen \(America\/New_York\)","Last Seen \(America\/New_York\)"/);
  assert.match(lines[1], /" [A-Z][a-z]{2}  \d\d, \d\d \d\d:\d\d:\d\d"/);
  assert.doesNotMatch(lines[1], /UTC/);

  // Each view has its own columns, whatever its rows hold, and its times carry their unit.
  assert.doesNotMatch(await page.locator('#rt-state').textContent(), /performance_schema/);
  const statementHeads = ['Statement', 'Database', 'User@Host', 'Count', 'Total time', 'Average', 'Longest',
    'First seen', 'Last seen', 'Actions'];
  const lockHeads = (waited) => ['Statement', 'Database', 'User@Host', 'Count', 'Total time', 'Average', 'Longest',
    waited, 'First seen', 'Last seen', 'Actions'];
  const views = [
    ['SlowQueries', statementHeads],
    ['LockedQueries', lockHeads('Waited for locks')],
    ['LockingQueries', lockHeads('Others waited')],
    ['OpenTables', ['Database', 'Table', 'In use (summed over samples)']],
    ['OpenDatabases', ['Database', 'Tables in use (summed over samples)']],
    ['IPs', ['Client address', 'Run time']],
    ['States', ['Thread state', 'Run time']],
    ['LockedTables', ['Table', 'Locked time']],
    ['Users', ['User', 'Run time']],
    ['Queries', statementHeads],
  ];
  const headsOf = async () => (await table.locator('thead th').allTextContents()).map((x) => x.replace(/ [▲▼]$/, '').trim());
  for (const [view, heads] of views) {
    await page.locator('#rt-type').selectOption(view);
    for (let until = Date.now() + 15000; ; await page.waitForTimeout(200)) {
      const shown = await headsOf();
      if (shown.join('|') === heads.join('|')) break;
      assert.ok(Date.now() < until, `${view}: ${shown.join(' | ')}`);
    }
    // Nothing but heading cells in the heading row (no stray "null" text beside them).
    assert.ok(await table.locator('thead tr').evaluate((tr) => [...tr.childNodes].every((n) => n.nodeName === 'TH')), view);
    assert.doesNotMatch(await table.locator('thead').textContent(), /null|undefined/, view);
    if (view === 'Users') {
      // The client's account ran the statement: its run time is a duration with its unit.
      await table.locator('tbody td.num').first().waitFor({ timeout: 15000 });
      const cells = await table.locator('tbody tr td:nth-child(2)').allTextContents();
      assert.ok(cells.length > 0);
      for (const cell of cells) assert.match(cell, /^(< 1 s|\d+(\.\d+)? (ms|s)|\d+ min \d+ s|\d+ h \d+ min)$/);
      assert.match(await page.locator('#rt-view-note').textContent(), /run time \(at least 1 s\)/);
      for (const width of [1024, 1366, 1920]) {
        await page.setViewportSize({ width, height: 900 });
        await page.evaluate(() => window.scrollTo(0, 0));
        await browser.shot(`realtime-users-${width}`);
      }
      await page.setViewportSize({ width: 1366, height: 900 });
    }
  }
  // The statement's times are durations: the SLEEP ran on several ticks, timed by MariaDB's
  // TIME_MS (no estimate: no mark), as the note says.
  const sleepRow = table.locator('tbody tr', { hasText: 'SLEEP' }).first();
  await sleepRow.waitFor({ timeout: 15000 });
  const at = (label) => statementHeads.indexOf(label);
  const sleepCells = await sleepRow.locator('td').allTextContents();
  // The average is the total over the count, with the digits it needs.
  for (const label of ['Total time', 'Longest', 'Average']) {
    assert.match(sleepCells[at(label)], /^(\d+(\.\d+)? (ms|s)|\d+ min \d+ s)$/, label);
  }
  assert.match(sleepCells[at('Count')], /^\d+$/);
  const note = await page.locator('#rt-view-note').textContent();
  assert.match(note, /TIME_MS/);
  assert.doesNotMatch(note, /≈/);
  // The widest statement is cut with an ellipsis: at 1366 px every column of the table is in
  // view, the figures included (a wide statement used to push them thousands of pixels away).
  const longCell = table.locator('tbody tr', { hasText: longMarker }).first().locator('td').first();
  await longCell.waitFor({ timeout: 15000 });
  const cut = await longCell.evaluate((td) => ({ overflow: getComputedStyle(td).textOverflow,
    cut: td.scrollWidth > td.clientWidth, width: td.getBoundingClientRect().width, title: td.title }));
  assert.equal(cut.overflow, 'ellipsis');
  assert.ok(cut.cut, 'the long statement is cut');
  assert.ok(cut.width < 1366 / 2, `statement cell ${cut.width} px wide`);
  assert.ok(cut.title.includes(longMarker), 'the whole statement on hover');
  const right = await table.evaluate((el) => Math.max(...[...el.querySelectorAll('tr > *')]
    .map((c) => c.getBoundingClientRect().right)));
  const widths = await table.evaluate((el) => [...el.querySelectorAll('thead th')]
    .map((c) => `${c.textContent.trim()} ${Math.round(c.getBoundingClientRect().width)}`).join(', '));
  assert.ok(right <= 1366, `the table reaches ${right} px: ${widths}`);
  await browser.shot('realtime-queries-1366');


  await page.setViewportSize({ width: 1024, height: 768 });
  await browser.shot('realtime-loaded-1024');

  await saved.getByRole('row', { name: /s1/ }).getByRole('button', { name: 'Delete' }).click();
  await page.locator('dialog').getByRole('button', { name: 'Delete' }).click();
  await page.locator('#rt-saved-ok').getByText('Deleted s1.').waitFor();
  await saved.getByText(/No saved sessions yet/).waitFor();
  assert.ok(!fs.readdirSync(`${server.configDir}/data/0001/realtimedata`).some((n) => n.startsWith('rt_s1')));
  assert.deepEqual(browser.errors, []);

  // The service stop saves a recording under its date name.
  await page.getByRole('button', { name: 'Close session' }).click();
  await page.getByRole('button', { name: 'Record' }).click();
  await page.locator('#rt-state').getByText('Recording').waitFor({ timeout: 30000 });

  // A recorded statement that its thread still runs is asked of the server by that thread: the
  // plan it executes shows (SLEEP would keep it from the stored-statement road).
  const planMarker = `qx67p_rt_plan_${process.pid}`;
  const planClient = spawn('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', env.MARIADB_USER,
    `-p${env.MARIADB_PASSWORD}`, '--skip-ssl', '-e', `SELECT SLEEP(45) AS ${planMarker}`], { stdio: 'ignore' });
  t.after(() => planClient.kill());
  const planRow = table.locator('tbody tr', { hasText: planMarker }).first();
  await planRow.waitFor({ timeout: 30000 }).catch(notShown);
  await planRow.getByRole('button', { name: 'Explain' }).click();
  const detail = page.locator('#rt-detail');
  await detail.getByText('Execution plan').waitFor();
  await detail.getByText('No tables used').waitFor();
  // Once it has ended, the same row is a stored statement that calls SLEEP: the reason shows, and
  // the plan shown before goes with it.
  const mariadb = (statement) => execFileSync('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u',
    env.MARIADB_USER, `-p${env.MARIADB_PASSWORD}`, '--skip-ssl', '-N', '-B', '-e', statement], { encoding: 'utf8' }).trim();
  const planThread = mariadb(`SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(45) AS ${planMarker}'`);
  assert.match(planThread, /^\d+$/);
  mariadb(`KILL QUERY ${planThread}`);
  await planRow.getByRole('button', { name: 'Explain' }).click();
  await page.locator('#rt-view-error').getByText(/not on Qorval's list of the server's built-in functions/).waitFor();
  assert.equal(await detail.isVisible(), false);
  assert.deepEqual(browser.errors, []);
  await browser.close();
  const started = Date.now();
  await server.stop();
  assert.ok(Date.now() - started < 10000, 'stopped within 10 s');
  const files = fs.readdirSync(`${server.configDir}/data/0001/realtimedata`);
  assert.ok(files.some((n) => /^rt_[A-Z][a-z]{2}\d{2}(_\d+)?\.data$/.test(n)), files.join(' '));
  assert.ok(!files.some((n) => n.startsWith('tmp_rt_') && n.endsWith('.data')), files.join(' '));
  assert.match(fs.readFileSync(`${server.configDir}/Qorval.log`, 'utf8'), /Qorval Stopped!/);
});
