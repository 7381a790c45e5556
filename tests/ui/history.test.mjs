// History and configuration-change pages against a server on the loopback MariaDB: reached from
// the Server config tab, db1's configuration variables at a chosen time beside an earlier time
// with the changed row marked (the browser in a zone of its own: times and periods are its, the
// zone named), a counter, a gauge and a byte figure drawn by their kinds with their units,
// Questions per hour drawn with uPlot, an unknown variable refused
// with the server's text and an empty name caught on the page; the two changes of max_connections
// (written into the server's samples after its first collection) listed with their values before
// and after. Every page starts on the server chosen in the top bar and follows it.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, waitForSamples, addServer } from './lib/harness.mjs';

// The mysql.data of the named server.
function samplesOf(configDir, name) {
  const data = path.join(configDir, 'data');
  for (const dir of fs.readdirSync(data)) {
    const connection = path.join(data, dir, 'connection.data');
    if (!fs.existsSync(connection)) continue;
    const stored = execFileSync('sqlite3', ['-readonly', connection, 'SELECT value FROM server_names WHERE id = 1'], { encoding: 'utf8' }).trim();
    if (stored === name) return path.join(data, dir, 'mysql.data');
  }
  throw new Error(`no data folder of ${name}`);
}

function sql(file, text) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', file, text], { encoding: 'utf8' }).trim();
}

test('history and configuration change pages', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('history');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('history');
  t.after(() => browser.close());
  const { page } = browser;

  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1');
  await waitForSamples(server.configDir, 'db1', 30000);

  // Two changes of max_connections one and two seconds after the newest collection, with
  // Questions moving on. They are written once the newest collection is three seconds old, in one
  // transaction that reads that time, so a collection of the service (its next one comes at its
  // own, later time) never meets them.
  const store = samplesOf(server.configDir, 'db1');
  const newest = () => Number(sql(store, 'SELECT MAX(server_timestamp) FROM timestamp_master'));
  while (Date.now() / 1000 < newest() + 3) await new Promise((resolve) => setTimeout(resolve, 200));
  const kept = sql(store, "SELECT metric_now FROM snapshot_master s JOIN metric_master m USING (metric_id) WHERE metric_desc = 'Qorval.MySQL.GlobalVariable.max_connections' ORDER BY timestamp_id DESC LIMIT 1");
  assert.match(kept, /^\d+$/);
  const row = (step, metric, now, diff) => `INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now, metric_diff)
    SELECT (SELECT timestamp_id FROM timestamp_master WHERE server_timestamp = (SELECT t FROM base) + ${step}), metric_id,
    '${now}', '${diff}' FROM metric_master WHERE metric_desc = 'Qorval.MySQL.${metric}';`;
  const last = Number(sql(store, `BEGIN IMMEDIATE;
    CREATE TEMP TABLE base AS SELECT MAX(server_timestamp) AS t FROM timestamp_master;
    INSERT INTO timestamp_master (server_timestamp, server_is_connected) SELECT t + 1, 1 FROM base;
    INSERT INTO timestamp_master (server_timestamp, server_is_connected) SELECT t + 2, 1 FROM base;
    ${row(1, 'GlobalVariable.max_connections', 4321, 0)} ${row(2, 'GlobalVariable.max_connections', 4322, 1)}
    ${row(1, 'GlobalStatus.Questions', 900001, 5)} ${row(2, 'GlobalStatus.Questions', 900008, 7)}
    SELECT t FROM base; COMMIT;`));
  assert.ok(last > 0);

  // ---------- history ----------
  // The browser in a zone of its own (the service runs in the machine's): every time and period
  // on the page is the browser's, with its zone named.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Kolkata' });
  const asked = [];
  page.on('request', (request) => {
    if (request.method() === 'POST') asked.push(new URLSearchParams(request.postData() || ''));
  });
  await page.goto(`${server.url}/mindex.html#serverconfig`);
  await page.getByRole('link', { name: /History/ }).click();
  await page.waitForURL('**/mhistory.html');
  await page.locator('#history-server option[value="db1"]').waitFor({ state: 'attached' });
  await page.locator('#history-server').selectOption('db1');
  // A time as the page writes it in Kolkata (UTC+05:30 all year).
  const kolkata = (seconds) => `${new Date((seconds + 19800) * 1000).toISOString().slice(0, 19).replace('T', ' ')} UTC+05:30`;
  const local = (seconds) => page.evaluate((s) => {
    const d = new Date(s * 1000);
    const p = (v) => String(v).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  }, seconds);
  // The times are typed as the pages write them, prefilled so, in the browser's zone; another
  // form is refused beside its field.
  assert.match(await page.locator('#vars-at').inputValue(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(await page.locator('#vars-at').getAttribute('placeholder'), 'YYYY-MM-DD hh:mm:ss');
  await page.locator('#vars-at').fill('12/17/2026, 02:16:50 PM');
  await page.getByRole('button', { name: 'Show variables' }).click();
  await page.locator('.field-error').getByText('Write the time as 2026-12-13 14:05:00.').waitFor();
  // A time a second after the newest sample (the collections are a minute apart): the columns
  // name the samples the values were read by, not the times asked for.
  await page.locator('#vars-at').fill(await local(last + 3));
  await page.getByLabel('Compare with').check();
  await page.locator('#vars-then').fill(await local(last));
  await page.getByRole('button', { name: 'Show variables' }).click();
  const maxConnections = page.locator('#vars-table tr[data-variable="max_connections"]');
  await maxConnections.waitFor({ timeout: 30000 });
  assert.match(await maxConnections.getAttribute('class') || '', /differs/);
  assert.deepEqual(await maxConnections.locator('td').allTextContents(), [kept, '4322']);
  assert.equal(await page.locator('#vars-table tr[data-variable="timestamp"]').count(), 0);
  assert.equal(await page.locator('#vars-table thead th').count(), 3, 'the compare column is shown');
  const heads = await page.locator('#vars-table thead th').allTextContents();
  assert.deepEqual(heads, ['Variable', `Collected at ${kolkata(last)}`, `Collected at ${kolkata(last + 2)}`]);
  assert.equal(await page.locator('#vars-table thead th').nth(2).getAttribute('title'), `Asked for ${kolkata(last + 3)}`);
  await page.getByLabel('Changed only').check();
  await page.getByRole('button', { name: 'Show variables' }).click();
  await page.locator('#vars-ok').getByText(/^\d+ variables, \d+ changed\.$/).waitFor();
  assert.equal(await page.locator('#vars-table tbody tr:not(.differs)').count(), 0);
  await page.getByLabel('Variable name contains').fill('max_conn');
  assert.equal(await page.locator('#vars-table tbody tr').count(), 1);

  // Status figures with a unit show it, the stored number on hover; a count stays bare.
  await page.getByLabel('Compare with').uncheck();
  await page.getByLabel('Variable name contains').fill('');
  await page.getByLabel('Variables', { exact: true }).selectOption('true');
  await page.getByRole('button', { name: 'Show variables' }).click();
  const bytes = page.locator('#vars-table tr[data-variable="Bytes_received"] td');
  await bytes.waitFor({ timeout: 30000 });
  assert.match(await bytes.textContent(), /^\d+(\.\d)? (B|KiB|MiB|GiB)$/);
  assert.match(await bytes.getAttribute('title'), /^\d+$/);
  assert.match(await page.locator('#vars-table tr[data-variable="Uptime"] td').textContent(), /^\d+ s$/);
  assert.match(await page.locator('#vars-table tr[data-variable="Questions"] td').textContent(), /^\d+$/);

  // An empty name is caught on the page; an unknown one is named by the server.
  await page.getByRole('button', { name: 'Draw' }).click();
  await page.locator('.field-error').getByText('Enter at least one variable name.').waitFor();
  await page.getByLabel('Names (separated by commas)').fill('No_such_variable');
  await page.getByRole('button', { name: 'Draw' }).click();
  await page.locator('#metrics-error').getByText('No values of No_such_variable were collected from db1.', { exact: true }).waitFor();
  // One unknown name among known ones: it is named in its chart's place, the others are drawn.
  await page.getByLabel('Names (separated by commas)').fill('Questions, No_such_variable, Threads_connected');
  await page.getByRole('button', { name: 'Draw' }).click();
  await page.locator('#metrics-chart .uplot').nth(1).waitFor({ timeout: 30000 });
  const figures = page.locator('#metrics-chart figure');
  assert.equal(await figures.count(), 3);
  assert.match(await figures.nth(0).locator('figcaption').textContent(), /^Questions \(change\)/);
  assert.equal((await figures.nth(1).locator('p').textContent()).trim(), 'No values of No_such_variable were collected from db1.');
  assert.equal(await figures.nth(1).locator('.uplot').count(), 0);
  assert.match(await figures.nth(2).locator('figcaption').textContent(), /^Threads_connected \(value\)/);
  assert.equal((await page.locator('#metrics-error').textContent()).trim(), 'No values of No_such_variable were collected from db1.');

  // By kind: a counter as its change per sample, a gauge as its value; units where a figure has one.
  assert.equal(await page.getByLabel('Show', { exact: true }).inputValue(), 'auto');
  assert.equal(await page.locator('#metrics-zone').textContent(), 'UTC+05:30');
  await page.getByLabel('Names (separated by commas)').fill('Questions, Threads_connected, Bytes_received');
  await page.getByLabel('Time range').selectOption('3600');
  await page.getByRole('button', { name: 'Draw' }).click();
  await page.locator('#metrics-chart .uplot').nth(2).waitFor({ timeout: 30000 });
  const titles = await page.locator('#metrics-chart figcaption > span:first-child').allTextContents();
  assert.deepEqual(titles, ['Questions (change)', 'Threads_connected (value)', 'Bytes_received (change)']);
  assert.deepEqual(await page.locator('#metrics-chart figcaption .chart-unit').allTextContents(), ['bytes']);
  const metrics = asked.filter((f) => f.get('_action') === 'GetMetricValues').pop();
  assert.equal(metrics.get('_metricnames'),
    'Qorval.MySQL.GlobalStatus.Questions-1+Qorval.MySQL.GlobalStatus.Threads_connected+Qorval.MySQL.GlobalStatus.Bytes_received-1');
  const legend = await page.locator('#metrics-chart .u-legend .u-series th').first().textContent();
  assert.equal(legend.trim(), 'Time (UTC+05:30)');

  await page.getByLabel('Names (separated by commas)').fill('Questions');
  await page.getByLabel('Time range').selectOption('86400');
  await page.getByLabel('One point per').selectOption('hour');
  await page.getByRole('button', { name: 'Draw' }).click();
  // The three charts drawn before stay until the new reply replaces them.
  await page.locator('#metrics-chart figcaption', { hasText: /Questions \(change\) per hour/ }).waitFor({ timeout: 30000 });
  await page.locator('#metrics-chart .uplot canvas').waitFor({ timeout: 30000 });
  // Hours of the browser's zone: the page names the zone, and its offset as the fallback.
  const grouped = asked.filter((f) => f.get('_action') === 'GetAllMetricDetails').pop();
  // Chromium gives the zone's older name; both are names of the zone files.
  assert.match(grouped.get('_tzname'), /^Asia\/(Kolkata|Calcutta)$/);
  assert.equal(grouped.get('_tzoffset'), '330');
  await page.setViewportSize({ width: 1366, height: 900 });
  await browser.shot('history-1366');
  await page.setViewportSize({ width: 1024, height: 900 });
  await browser.shot('history-1024');
  await page.setViewportSize({ width: 1366, height: 900 });

  // ---------- configuration changes ----------
  await page.goto(`${server.url}/mindex.html#serverconfig`);
  await page.getByRole('link', { name: /Configuration changes/ }).click();
  await page.waitForURL('**/mconfigchanges.html');
  await page.locator('#changes-server option[value="db1"]').waitFor({ state: 'attached' });
  await page.locator('#changes-server').selectOption('db1');
  await page.getByLabel('Period').selectOption('86400');
  await page.getByRole('button', { name: 'Show changes' }).click();
  const second = page.locator(`#changes-list li[data-time="${last + 2}"]`);
  await second.waitFor({ timeout: 30000 });
  const changeOf = (item) => item.locator('table').first().locator('tr[data-variable="max_connections"] td').allTextContents();
  assert.deepEqual(await changeOf(second), ['4321', '4322']);
  assert.deepEqual(await changeOf(page.locator(`#changes-list li[data-time="${last + 1}"]`)), [kept, '4321']);
  // Each change is dated by the collection that found it.
  assert.equal((await second.locator('h3').textContent()).trim(), `Found by the collection at ${kolkata(last + 2)}`);
  await page.locator('#changes-ok').getByText(/^\d+ changes? in this period\.$/).waitFor();
  // Newest first, the full list on demand.
  const times = (await page.locator('#changes-list li').evaluateAll((items) => items.map((li) => li.dataset.time)));
  assert.ok(times.indexOf(String(last + 2)) < times.indexOf(String(last + 1)));
  await browser.shot('configchanges-1366');
  await page.setViewportSize({ width: 1024, height: 900 });
  await browser.shot('configchanges-1024');
  await second.getByText(/^All \d+ variables at this time$/).click();
  await second.locator('details tr[data-variable="max_connections"]').waitFor();

  // ---------- every page follows the top bar's server ----------
  await addServer(page, server.url, env, 'db2');
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.goto(`${server.url}/mindex.html#monitors`);
  await page.locator('#server-select option[value="db2"]').waitFor({ state: 'attached' });
  const keptChoice = (name) => page.waitForResponse((r) => {
    const form = new URLSearchParams(r.request().postData() || '');
    return form.get('_action') === 'Go' && form.get('server_name') === name;
  });
  let chosen = keptChoice('db1');
  await page.locator('#server-select').selectOption('db1');
  await chosen;
  // The Server config tab's history names the chosen server at once, not after the next status
  // round (5 s).
  await page.getByRole('tab', { name: 'Server config' }).click();
  await page.waitForFunction(() => document.querySelector('#history-server')?.value === 'db1', null, { timeout: 3000 });
  // The pages of their own start on it too; the changes and the disk usage are shown at once.
  for (const [address, select, ready] of [
    ['mhistory.html', '#history-server', null],
    ['mconfigchanges.html', '#changes-server', page.locator('#changes-ok').getByText(/^\d+ changes? in this period\.$/)],
    ['mdiskusage.html', '#disk-server', page.locator('#disk-total').getByText(/^db1: .* in all/)],
  ]) {
    await page.goto(`${server.url}/${address}`);
    await page.waitForFunction((id) => document.querySelector(id)?.value === 'db1', select, { timeout: 15000 });
    if (ready) await ready.waitFor({ timeout: 60000 });
    const stem = address.replace(/\.html$/, '');
    for (const width of [1024, 1366, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      await browser.shot(`${stem}-chosen-${width}`);
    }
    await page.setViewportSize({ width: 1366, height: 900 });
  }
  // A page follows a later choice in the top bar.
  chosen = keptChoice('db2');
  await page.locator('#server-select').selectOption('db2');
  await chosen;
  assert.equal(await page.locator('#disk-server').inputValue(), 'db2');
  await page.locator('#disk-total').getByText(/^db2: .* in all/).waitFor({ timeout: 60000 });
  // The address's server comes first.
  await page.goto(`${server.url}/mhistory.html#server=db1`);
  await page.waitForFunction(() => document.querySelector('#history-server')?.value === 'db1', null, { timeout: 15000 });
  await page.waitForTimeout(1000);
  assert.equal(await page.locator('#history-server').inputValue(), 'db1');

  assert.deepEqual(browser.errors, []);
});
