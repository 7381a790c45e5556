// Monitors and trend-report pages against two servers on the loopback MariaDB: from the Monitors
// tab, db1's groups and counters with their alert colours and their values' units in the
// Current, Delta, Base time and History views, a history range checked on the page, the status
// flushed after a confirmation (and the server's refusal shown beside the button), the CSV
// downloaded; "Connection usage" of db1 and db2 drawn with uPlot on a percent axis up to 100,
// one point per hour, the point count shown and a large request confirmed first.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, waitForSamples, envelope, addServer, ARTIFACTS, routeFetch, topBarAnswers, downloadText, replyText } from './lib/harness.mjs';

test('monitors and trend report pages', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('monitors');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('monitors');
  t.after(() => browser.close());
  const { page } = browser;

  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1');
  await addServer(page, server.url, env, 'db2');
  await waitForSamples(server.configDir, 'db1', 30000);
  await waitForSamples(server.configDir, 'db2', 30000);

  const requests = [];
  let flushRefused = false;
  let bigCount = false;
  let noData = false;
  // A stopped replica's lag ("NULL", as the replication counters give it) and a host collection
  // that could not read the pid file, laid over the server's own answers.
  let stoppedLag = false;
  let pidProblem = false;
  await page.route('**/api', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    const key = `${form.get('_object')}/${form.get('_action')}`;
    requests.push({ key, form });
    if (key === 'ShowAll/InnerHtmlForServer' && form.get('_showtype') === 'alltime') {
      // The server's own answer with one counter turned critical: the colour comes from it.
      const reply = await routeFetch(route);
      if (!reply) return;
      const text = await replyText(route, reply);
      if (text === null) return;
      const body = JSON.parse(text);
      if (Array.isArray(body.RESPONSE) && body.RESPONSE.length) body.RESPONSE[0].AC = 'Critical';
      if (stoppedLag && Array.isArray(body.RESPONSE)) {
        for (const m of body.RESPONSE) if (m.Name === 'Replication lag') m.V = 'NULL';
      }
      return route.fulfill({ response: reply, body: JSON.stringify(body) });
    }
    if (pidProblem && key === 'ShowAll/GetCollectionProblems') {
      const reply = await routeFetch(route);
      if (!reply) return;
      const text = await replyText(route, reply);
      if (text === null) return;
      const body = JSON.parse(text);
      // As for a server with host monitoring whose SSH account may not read the pid file.
      body.RESPONSE = body.RESPONSE.filter((p) => p.Part !== 'host');
      body.RESPONSE.push({ Part: 'pidfile', Catalog: 'System', Monitors: ['Host\nMySQL resident memory'],
        Text: 'the MySQL pid file /run/mysqld/mysqld.pid could not be read over SFTP as qv@127.0.0.1:22: Permission denied' });
      return route.fulfill({ response: reply, body: JSON.stringify(body) });
    }
    if (flushRefused && key === 'ShowAll/FlushStatus') {
      return route.fulfill({ contentType: 'text/plain', body: envelope('FAILURE', '"Flush status to server db1 failed <br />Permission denied!!"') });
    }
    if (bigCount && key === 'Trend/GetCount') return route.fulfill({ contentType: 'text/plain', body: envelope('SUCCESS', '"9000"') });
    if (noData && key === 'Trend/Show') {
      return route.fulfill({ contentType: 'text/plain', body: envelope('FAILURE', '"No data found in this range, try changing the time range!"') });
    }
    return route.fallback();
  });
  const shown = async () => page.waitForFunction(() => document.body.dataset.state === 'shown', null, { timeout: 60000 });

  // From the Monitors tab to the monitors page.
  await page.goto(`${server.url}/mindex.html#monitors`);
  await page.getByRole('link', { name: /All monitors/ }).click();
  await page.waitForURL('**/mmonitors.html*');
  await page.locator('#mon-server option[value="db1"]').waitFor({ state: 'attached' });
  await page.locator('#mon-server').selectOption('db1');
  await page.getByText(/Current values of db1: \d+ monitors\./).waitFor({ timeout: 60000 });
  const groups = page.locator('#mon-groups section.monitor-group');
  assert.ok(await groups.count() > 3, 'several groups');
  assert.equal(await page.locator('section[data-group="Connections"] tr[data-counter="Connection usage"]').count(), 1);
  const critical = page.locator('#mon-groups tr[data-severity="critical"] .sev-badge.sev-critical');
  assert.ok(await critical.count() >= 1);
  assert.equal(await critical.first().evaluate((el) => getComputedStyle(el, '::before').backgroundColor) !== 'rgba(0, 0, 0, 0)', true);
  // Numbers carry their counters' units: a percentage, seconds, a rate per second; a count is bare.
  const valueOf = (name) => page.locator(`#mon-groups tr[data-counter="${name}"] td.num`).first().textContent();
  assert.match(await valueOf('Connection usage'), /^\d+(\.\d+)?%$/);
  assert.match(await valueOf('MySQL uptime'), /^\d+ s$/);
  assert.match(await valueOf('Queries per second'), /^\d+(\.\d+)?\/s$/);
  assert.match(await valueOf('Refused connections'), /^\d+$/);
  assert.equal(await valueOf('Connection'), 'Yes');
  // A monitor at "(n/a)" says why: db1 is not monitored as a replica.
  const rowsAt = async (prefix) => page.locator('#mon-groups tr[data-counter]').evaluateAll((rows, p) => rows
    .map((r) => [r.dataset.counter, r.querySelector('td.num').textContent]).filter(([, v]) => v.startsWith(p)), prefix);
  const replication = page.locator('section[data-group="Replication"] td.num');
  assert.ok(await replication.count() > 0, `the replication monitors: ${JSON.stringify(await rowsAt('('))}`);
  for (const value of await replication.allTextContents()) assert.equal(value, '(n/a) — not a replica');
  // db1 has no host monitoring: its host figures say so. No "(n/a)" is bare: each says why (a
  // collection problem, a setting, or the monitor's own condition).
  assert.equal(await valueOf('CPU usage'), "(n/a) — host figures are not collected: no SSH login is set for this server's host");
  assert.deepEqual((await rowsAt('(n/a)')).filter(([, v]) => !/^\(n\/a\) — \S/.test(v)), []);
  // At every width the reason stays in its cell, in view: the page does not scroll sideways.
  for (const width of [1024, 1366, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    const cpu = page.locator('#mon-groups tr[data-counter="CPU usage"] td.num');
    await cpu.scrollIntoViewIfNeeded();
    assert.ok(await cpu.locator('.na-why').isVisible(), `the reason at ${width} px`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth + 1),
      `the page scrolls sideways at ${width} px`);
  }
  await page.setViewportSize({ width: 1366, height: 800 });
  // A stopped replica's lag, and host figures whose pid file the SSH account may not read.
  stoppedLag = true;
  pidProblem = true;
  await page.getByRole('button', { name: 'Show' }).click();
  await shown();
  assert.equal(await valueOf('Replication lag'), '(n/a) — replication stopped');
  assert.equal(await valueOf('MySQL resident memory'),
    '(n/a) — the MySQL pid file /run/mysqld/mysqld.pid could not be read over SFTP as qv@127.0.0.1:22: Permission denied');
  // Nothing else reads "NULL".
  assert.deepEqual(await rowsAt('NULL'), []);
  await browser.shot('current-na-reasons');
  stoppedLag = false;
  pidProblem = false;
  await page.setViewportSize({ width: 1024, height: 768 });
  await browser.shot('current-1024');
  await page.setViewportSize({ width: 1366, height: 800 });
  await browser.shot('current-1366');

  for (const [label, type, word] of [['Delta', 'latest', 'Delta'], ['Base time', 'basetime', 'Base time']]) {
    requests.length = 0;
    await page.getByLabel(label, { exact: true }).check();
    await page.getByText(new RegExp(`${word} values of db1: \\d+ monitors\\.`)).waitFor({ timeout: 60000 });
    assert.ok(requests.some((r) => r.key === 'ShowAll/InnerHtmlForServer' && r.form.get('_showtype') === type), type);
  }

  // History: a range of its own ("Between…") is checked on the page first.
  await page.getByLabel('History', { exact: true }).check();
  await page.getByLabel('Time range').selectOption('custom');
  // Times are typed as the pages write them: the locale's form is refused beside the field.
  assert.match(await page.getByLabel('From', { exact: true }).inputValue(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  await page.getByLabel('From', { exact: true }).fill('01/02/2026 10:00 AM');
  await page.getByRole('button', { name: 'Show' }).click();
  await page.locator('.field-error').getByText('Write the time as 2026-12-13 14:05:00.').waitFor();
  await page.getByLabel('From', { exact: true }).fill('2026-01-02 10:00:00');
  await page.getByLabel('To', { exact: true }).fill('2026-01-01T10:00:00');
  requests.length = 0;
  await page.getByRole('button', { name: 'Show' }).click();
  await page.getByText('The end must come after the start.').waitFor();
  // The top bar's own status reads may come meanwhile; the page itself sent nothing.
  assert.deepEqual(requests.map((r) => r.key).filter((key) => !(key in topBarAnswers())), [], 'nothing sent');
  const now = new Date();
  const local = (d) => new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 19);
  await page.getByLabel('From', { exact: true }).fill(local(new Date(now.getTime() - 3600 * 1000)));
  await page.getByLabel('To', { exact: true }).fill(local(now));
  await page.getByRole('button', { name: 'Show' }).click();
  await page.getByText(/History values of db1: \d+ monitors\./).waitFor({ timeout: 60000 });
  const history = requests.find((r) => r.key === 'ShowAll/InnerHtmlForServer').form;
  assert.equal(history.get('_showtype'), 'history');
  assert.ok(Number(history.get('_historyto')) - Number(history.get('_historyfrom')) === 3600);
  await browser.shot('history');

  // The CSV report of the view.
  await page.getByLabel('Current', { exact: true }).check();
  await shown();
  const [file] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
  assert.equal(file.suggestedFilename(), 'db1.csv');
  const csv = await downloadText(file);
  assert.match(csv, /^Qorval Monitors Report for Current for db1\r\nReport Created on: /);
  await page.getByText('Saved db1.csv.').waitFor();

  // Flush status after a confirmation; cancelling sends nothing.
  requests.length = 0;
  await page.getByRole('button', { name: 'Flush status' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  assert.ok(!requests.some((r) => r.key === 'ShowAll/FlushStatus'));
  await page.getByRole('button', { name: 'Flush status' }).click();
  await browser.shot('flush-confirm');
  await page.getByRole('dialog').getByRole('button', { name: 'Flush status' }).click();
  await page.getByText('The status counters of db1 were flushed.').waitFor();
  flushRefused = true;
  await page.getByRole('button', { name: 'Flush status' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Flush status' }).click();
  await page.locator('#mon-action-error').getByText('Flush status to server db1 failed — Permission denied!!').waitFor();
  flushRefused = false;

  // On its own address the page is on the top bar's server from the start and follows a later
  // choice there (it used to open on the first server of the list).
  const keptChoice = (name) => page.waitForResponse((r) => {
    const form = new URLSearchParams(r.request().postData() || '');
    return form.get('_action') === 'Go' && form.get('server_name') === name;
  });
  let chosen = keptChoice('db2');
  await page.locator('#server-select').selectOption('db2');
  await chosen;
  await page.getByText(/Current values of db2: \d+ monitors\./).waitFor({ timeout: 60000 });
  requests.length = 0;
  await page.goto(`${server.url}/mmonitors.html`);
  await page.getByText(/Current values of db2: \d+ monitors\./).waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#mon-server').inputValue(), 'db2');
  const asked = requests.filter((r) => r.key === 'ShowAll/InnerHtmlForServer').map((r) => r.form.get('_servername'));
  assert.deepEqual([...new Set(asked)], ['db2'], 'only the top bar\'s server was read');
  chosen = keptChoice('db1');
  await page.locator('#server-select').selectOption('db1');
  await chosen;
  await page.getByText(/Current values of db1: \d+ monitors\./).waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#mon-server').inputValue(), 'db1');

  // Trend report of one counter for both servers, one point per hour.
  await page.goto(`${server.url}/mindex.html#monitors`);
  await page.getByRole('link', { name: /Trend reports/ }).click();
  await page.waitForURL('**/mmonitortrendreports.html*');
  await page.locator('#trend-counter option', { hasText: 'Connection usage' }).first().waitFor({ state: 'attached' });
  const usage = await page.locator('#trend-counter option', { hasText: 'Connection usage' }).first().getAttribute('value');
  await page.getByLabel('Counter').selectOption(usage);
  await page.locator('#trend-servers option[value="db2"]').waitFor({ state: 'attached' });
  await page.getByLabel('Servers (at most 20)').selectOption(['db1', 'db2']);
  await page.getByLabel('One point per').selectOption('hour');
  await page.getByLabel('Combined as').selectOption('Avg');
  requests.length = 0;
  await page.getByRole('button', { name: 'Draw' }).click();
  await page.locator('#trend-chart canvas').waitFor({ timeout: 60000 });
  const legend = await page.locator('#trend-chart .u-legend .u-series th').allTextContents();
  assert.deepEqual(legend.map((s) => s.trim()).slice(1), ['db1', 'db2']);
  // The times are the browser's, its zone named; a percent axis stops at 100 while the values are below.
  assert.match(legend[0].trim(), /^Time \(UTC(?:[+-]\d\d:\d\d)?\)$/);
  assert.equal(await page.locator('#trend-zone').textContent(), legend[0].trim().slice(6, -1));
  assert.equal(await page.locator('#trend-chart .chart-unit').textContent(), '%');
  assert.equal(await page.locator('#trend-chart figure.chart').getAttribute('data-y-range'), '0,100');
  await page.getByText(/^\d[\d,]* points for 2 servers\.$/).waitFor();
  // The axis spans the samples the servers have (minutes old, one hour's point each), not the
  // 24 hours asked for.
  const [xMin, xMax] = (await page.locator('#trend-chart figure.chart').getAttribute('data-x-range')).split(',').map(Number);
  assert.ok(xMax - xMin <= 2 * 3600, `an x axis of ${xMax - xMin} s`);
  assert.ok(xMax >= Date.now() / 1000 - 3600 && xMin <= Date.now() / 1000, `${xMin}..${xMax}`);
  const show = requests.find((r) => r.key === 'Trend/Show').form;
  assert.equal(show.get('_groupby'), 'hour');
  assert.equal(show.get('_groupfunction'), 'Avg');
  assert.deepEqual(show.getAll('_server'), ['db1', 'db2']);
  assert.ok(requests.findIndex((r) => r.key === 'Trend/GetCount') < requests.findIndex((r) => r.key === 'Trend/Show'));
  // A counter that is no rate is drawn by its value at each collection.
  assert.equal(show.get('_alltime'), '1');
  assert.equal(await page.locator('#trend-mode option[value="1"]').textContent(), 'Value at each collection');
  await browser.shot('trend-1366');
  await page.setViewportSize({ width: 1024, height: 768 });
  await page.screenshot({ path: path.join(ARTIFACTS, 'monitors', 'trend-1024.png'), fullPage: false });

  // A rate counter is drawn as its rate over each collection; its value at each collection is
  // the average since the server started, and says so.
  const qps = await page.locator('#trend-counter option', { hasText: 'Queries per second' }).first().getAttribute('value');
  await page.getByLabel('Counter').selectOption(qps);
  await page.waitForFunction(() => document.getElementById('trend-mode').value === '0');
  assert.equal(await page.locator('#trend-mode option[value="1"]').textContent(),
    'Value at each collection (average since server start)');
  assert.equal(await page.locator('#trend-mode option:checked').textContent(), 'Change per collection');
  await page.getByLabel('One point per').selectOption('');
  requests.length = 0;
  await page.getByRole('button', { name: 'Draw' }).click();
  await page.waitForFunction(() => document.body.dataset.state === 'drawn');
  assert.equal(requests.find((r) => r.key === 'Trend/GetCount').form.get('_alltime'), '0');
  await browser.shot('trend-rate-1366');
  // Back to a counter that is no rate: its value at each collection again.
  await page.getByLabel('Counter').selectOption(usage);
  await page.waitForFunction(() => document.getElementById('trend-mode').value === '1');
  assert.equal(await page.locator('#trend-mode option[value="1"]').textContent(), 'Value at each collection');
  await page.getByLabel('One point per').selectOption('hour');

  // A large request is confirmed before it is asked for.
  bigCount = true;
  requests.length = 0;
  await page.getByRole('button', { name: 'Draw' }).click();
  await page.getByRole('dialog').getByText(/9,000 points/).waitFor();
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  await page.waitForFunction(() => document.body.dataset.state === 'drawn');
  assert.ok(!requests.some((r) => r.key === 'Trend/Show'), 'nothing drawn');
  bigCount = false;

  // The server's refusal is shown under the form, the chart cleared.
  noData = true;
  await page.getByRole('button', { name: 'Draw' }).click();
  await page.locator('#trend-error').getByText('No data found in this range, try changing the time range!').waitFor();
  assert.equal(await page.locator('#trend-chart canvas').count(), 0);
  noData = false;

  // No server chosen: the page says so beside the field.
  await page.getByLabel('Servers (at most 20)').selectOption([]);
  await page.getByRole('button', { name: 'Draw' }).click();
  await page.getByText('Choose at least one server.').waitFor();

  assert.deepEqual(browser.errors, []);
});
