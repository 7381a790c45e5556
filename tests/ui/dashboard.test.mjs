// Dashboard and counter-history pages against two servers on the loopback MariaDB: "Overview"
// for db1 draws its 12 MySQL and 6 system charts (one canvas each, legends from the captions,
// sizes and colours from the server, units in the title lines, a percent axis up to 100, the
// browser's zone named in the legend), Current and Delta charts both, a new range is requested,
// db1 and db2 side by side, a chart whose script fails shows the error; "mgraph.html" draws
// "Connection usage" of both servers as two series. The servers have no host figures (no SSH):
// the system side's replies, the failing script and the 3,600-sample drawing time are answered
// by the test with replies in the server's own form.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, waitForSamples, envelope, addServer } from './lib/harness.mjs';

// A page-form series of the given charts ({ C, captions }) over `count` samples ending now.
function seriesOf(charts, count) {
  const now = Math.floor(Date.now() / 1000);
  const out = [];
  for (let i = count - 1; i >= 0; i -= 1) {
    const ts = now - i * 60;
    charts.forEach((chart, n) => {
      const values = Array.from({ length: chart.captions }, (_, k) => String((i * 7 + n * 3 + k) % 100));
      out.push(n === 0 ? { C: chart.C, SV: values, TS: String(ts) } : { C: chart.C, SV: values });
    });
  }
  return JSON.stringify(out);
}

test('dashboard and counter history pages', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('dashboard');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('dashboard');
  t.after(() => browser.close());
  const { page } = browser;

  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1');
  await addServer(page, server.url, env, 'db2');
  await waitForSamples(server.configDir, 'db1', 30000);
  await waitForSamples(server.configDir, 'db2', 30000);

  // The system side's captions, as the server describes them.
  const api = async (form) => page.evaluate(async (body) => {
    const reply = await fetch('api', { method: 'POST', body: new URLSearchParams(body) });
    return reply.json();
  }, form);
  // The charts of each side and mode, as the server describes them.
  const charts = {};
  for (const [action, side] of [['GetMySQLCounterDetails', 'MySQLGraph'], ['GetSystemCounterDetails', 'SystemGraph']]) {
    const groups = (await api({ _object: 'DashBoard', _action: action, _dashboard: 'Overview' })).RESPONSE;
    for (const mode of ['0', '1']) {
      charts[`${side}${mode}`] = groups.filter((g) => (mode === '1') === Boolean(g.ChartValue))
        .map((g) => ({ C: String(g.C), captions: JSON.parse(g.SeriesCaption).length }));
    }
  }
  assert.equal(charts.SystemGraph0.length + charts.SystemGraph1.length, 6);

  let systemSamples = 3;
  let bigMySQL = false;
  let failCurrent = false;
  const requests = [];
  await page.route('**/api', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    if (form.get('_object') === 'DashBoard' && /Graph$/.test(form.get('_action') || '')) requests.push(Object.fromEntries(form));
    const key = `${form.get('_action')}${form.get('_alltime')}`;
    if (form.get('_action') === 'SystemGraph' || (bigMySQL && form.get('_action') === 'MySQLGraph')) {
      const count = form.get('_action') === 'SystemGraph' ? systemSamples : 3600;
      return route.fulfill({ contentType: 'text/plain', body: envelope('SUCCESS', charts[key].length ? seriesOf(charts[key], count) : '[]') });
    }
    if (failCurrent && form.get('_action') === 'MySQLGraph' && form.get('_alltime') === '1') {
      return route.fulfill({ contentType: 'text/plain',
        body: envelope('FAILURE', '[{"Error":"ReferenceError: identifier \'Sales\' undefined, Counter: Dashboard MySQL -- Sales"}]') });
    }
    return route.fallback();
  });

  // Waits for the page's drawing to end (n numbers the drawings of the test); a timeout names what the page showed.
  const drawn = async (n, timeout = 60000) => {
    try {
      await page.waitForFunction(() => document.body.dataset.state === 'drawn', null, { timeout });
    } catch (err) {
      await browser.shot(`not-drawn-${n}`);
      const shown = await page.evaluate(() => `${document.getElementById('dash-progress-text')?.textContent} | ${document.getElementById('dash-error')?.textContent}`);
      throw new Error(`drawing ${n} did not end: ${shown}; ${browser.errors.join('; ')}`);
    }
  };

  // Opens the page anew (a changed address alone would not load it again).
  const open = async (pageAndHash) => {
    await page.goto('about:blank');
    await page.goto(`${server.url}/${pageAndHash}`);
  };

  // Reached from the Charts tab.
  await page.goto(`${server.url}/mindex.html#charts`);
  await page.getByRole('link', { name: /^Overview/ }).waitFor();
  await open(`mdashboard.html#dashboard=Overview&server=db1`);
  await drawn(1, 60000);
  const db1 = page.locator('section.dash-server[data-server="db1"]');
  await assert.doesNotReject(db1.waitFor());
  // db1 is no replica: its "Replication lag" chart says so in place of an empty plot.
  assert.equal(await db1.locator('[data-side="MySQL"] canvas').count(), 11);
  const lag = db1.locator('[data-side="MySQL"] .chart-box[data-not-replica="1"]');
  assert.equal(await lag.count(), 1);
  assert.equal((await lag.locator('.chart-title').textContent()).trim(), 'Replication lag');
  assert.equal((await lag.locator('p').textContent()).trim(), 'db1 is not a replica: it has no replication lag to draw.');
  assert.equal(await db1.locator('[data-side="System"] canvas').count(), 6);
  await browser.shot('overview-db1');
  // Both modes of both sides were asked for, one request each.
  for (const action of ['MySQLGraph', 'SystemGraph']) {
    for (const mode of ['0', '1']) assert.ok(requests.some((r) => r._action === action && r._alltime === mode), `${action} ${mode}`);
  }
  // Legends are the captions; size and colours from the server's settings.
  const connections = db1.locator('figure[data-chart="23_1"]');
  const legend = await connections.locator('.u-legend .u-series th').allTextContents();
  assert.deepEqual(legend.map((s) => s.trim()).slice(1), ['Connected', 'Running']);
  const wrapWidth = await connections.locator('.u-wrap').evaluate((el) => el.style.width);
  assert.equal(wrapWidth, '430px');
  const marker = await connections.locator('.u-legend .u-series').nth(1).locator('.u-marker')
    .evaluate((el) => getComputedStyle(el).borderColor);
  assert.equal(marker, 'rgb(52, 66, 139)');
  // Times are the browser's, the zone named; a chart's unit is in its title line and a percent
  // axis ("Buffer pool hit ratio", near 100) stops at 100.
  assert.match(legend[0].trim(), /^Time \(UTC(?:[+-]\d\d:\d\d)?\)$/);
  const ratio = db1.locator('figure[data-chart="23_4"]');
  assert.equal(await ratio.locator('.chart-unit').textContent(), '%');
  assert.equal(await ratio.getAttribute('data-y-range'), '0,100');
  assert.equal(await db1.locator('figure[data-chart="23_2"] .chart-unit').textContent(), 'per second');

  // A new range is requested.
  requests.length = 0;
  await page.getByLabel('Time range').selectOption('21600');
  await page.getByRole('button', { name: 'Draw' }).click();
  await drawn(2, 60000);
  const asked = requests.find((r) => r._action === 'MySQLGraph');
  assert.equal(Number(asked._to) - Number(asked._from), 21600);
  await page.screenshot({ path: path.join(process.env.QV_UI_ARTIFACTS || '/tmp', 'dashboard', 'overview-1024.png'), fullPage: false });

  // The "last …" ranges beside the custom one; the charts are drawn again by themselves (15 s
  // unless chosen otherwise) for the range up to now, in place of the ones shown.
  assert.deepEqual(await page.getByLabel('Time range').locator('option').allTextContents(),
    ['Last 5 minutes', 'Last 15 minutes', 'Last hour', 'Last 6 hours', 'Last 24 hours', 'Last 7 days', 'Between…']);
  const refresh = page.getByLabel('Auto refresh');
  assert.equal(await refresh.inputValue(), '15');
  await page.getByLabel('Time range').selectOption('300');
  await page.getByRole('button', { name: 'Draw' }).click();
  await drawn(3, 60000);
  // A refresh of the 15 s choice may end meanwhile (its requests sent before they were cleared):
  // wait for a refresh ended after the choice and a chart request sent after it.
  const refreshed = () => page.evaluate(() => Number(document.body.dataset.refreshed || 0));
  const before = await refreshed();
  requests.length = 0;
  await refresh.selectOption('5');
  let again;
  for (const deadline = Date.now() + 30000; ;) {
    again = requests.find((r) => r._action === 'MySQLGraph');
    if (again && await refreshed() > before) break;
    assert.ok(Date.now() < deadline, 'the charts are drawn again by themselves');
    await page.waitForTimeout(200);
  }
  assert.equal(Number(again._to) - Number(again._from), 300);
  assert.ok(Number(again._to) > Number(asked._to), 'the range moved on');
  assert.equal(await db1.locator('[data-side="MySQL"] canvas').count(), 11);
  await refresh.selectOption('0');

  // Two servers side by side.
  await open(`mdashboard.html#dashboard=Overview&server=db1&server=db2`);
  await drawn(1, 60000);
  for (const name of ['db1', 'db2']) {
    assert.equal(await page.locator(`section.dash-server[data-server="${name}"] [data-side="MySQL"] canvas`).count(), 11, name);
  }
  await browser.shot('overview-db1-db2');

  // A chart whose script fails shows the error instead of a chart.
  failCurrent = true;
  await open(`mdashboard.html#dashboard=Overview&server=db1`);
  await drawn(1, 60000);
  await page.locator('section.dash-server .form-error', { hasText: "ReferenceError: identifier 'Sales' undefined" }).first().waitFor();
  failCurrent = false;

  // 18 charts of 3,600 samples: the drawing time once the data is there (reported).
  systemSamples = 3600;
  bigMySQL = true;
  await open(`mdashboard.html#dashboard=Overview&server=db1`);
  await drawn(1, 120000);
  const renderMs = Number(await page.evaluate(() => document.body.dataset.renderMs));
  console.log(`dashboard drawing: 18 charts x 3600 samples drawn in ${renderMs} ms after their data arrived (target 1000 ms)`);
  bigMySQL = false;

  // One counter's history for two servers: two series on one chart.
  await open(`mgraph.html#gid=2&cid=1&server=db1&server=db2`);
  await page.locator('#graph-chart canvas').waitFor({ timeout: 60000 });
  const series = await page.locator('#graph-chart .u-legend .u-series th').allTextContents();
  assert.deepEqual(series.map((s) => s.trim()).slice(1), ['db1', 'db2']);
  assert.equal(await page.getByRole('heading', { name: 'Connection usage' }).count(), 1);
  assert.equal(await page.locator('#graph-chart .chart-unit').textContent(), '%');
  assert.equal(await page.locator('#graph-chart figure.chart').getAttribute('data-y-range'), '0,100');
  await browser.shot('graph-connection-usage');

  assert.deepEqual(browser.errors, []);
});
