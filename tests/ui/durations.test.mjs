// Durations add up on every page, checked against the stores the pages read, at 1024, 1366 and
// 1920 px: the overview's heaviest queries of a store whose statements all took less than a
// second (ranked by their unrounded totals, each average its total over its count), and of a
// process-list store (whole seconds: "< 1 s" for a statement seen running under a second); the
// analyzer's process-list source (five runs seen 2, 2, 1, 2 and 1 s: Total 8 s, Avg 1.6 s) with
// its note on how MariaDB's runs are timed (TIME_MS); its Performance Schema source (digests of
// 68 µs and of 3 runs in 525 µs: Avg 175 µs, Max 190 µs, to the microsecond); the profiler's All
// queries of a loaded recording (two runs seen 1 s and 0 s: Total 1 s, Average 0.5 s).
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, addDirect, serverDir, waitForSamples, cellsOf } from './lib/harness.mjs';
import { durationText } from '../../ui/js/durations.js';

const WIDTHS = [1024, 1366, 1920];

function sqlite(file, sql, readonly = false) {
  return execFileSync('sqlite3', [...(readonly ? ['-readonly'] : []), '-cmd', '.timeout 20000', '-separator', '|', file, sql],
    { encoding: 'utf8' }).trim();
}

// The store of a server the overview reads, with its statements: [crc, text, count, seconds].
function sniffed(file, rows) {
  sqlite(file,
    'CREATE TABLE IF NOT EXISTS schema_version (schema_desc TEXT, schema_major_version TEXT, schema_minor_version TEXT);' +
    'CREATE TABLE IF NOT EXISTS replaced_query_master (id INTEGER PRIMARY KEY AUTOINCREMENT, crc INTEGER UNIQUE, replacedquery TEXT, count INT, time INT, firstseen INT, lastseen INT);' +
    'INSERT INTO replaced_query_master (crc, replacedquery, count, time, firstseen, lastseen) VALUES ' +
    rows.map(([crc, text, count, seconds]) => `(${crc}, '${text.replace(/'/g, "''")}', ${count}, ${seconds}, 1765000000, 1765003600)`).join(',') + ';');
}


// At each width: the checks hold, the page does not scroll sideways, and a screenshot is taken.
async function atWidths(page, browser, name, check) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    await check(width);
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(sideways <= 0, `${name} at ${width} px scrolls ${sideways} px sideways`);
    await browser.shot(`${name}-${width}`);
  }
  await page.setViewportSize({ width: 1366, height: 900 });
}

test('durations on the overview, analyzer and profiler pages', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('durations');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('durations');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, 'admin', password);

  // pl sniffs the process list every second and records it for the profiler; ps and wh are
  // stores written by the test (Performance Schema's sub-second times, process-list whole seconds).
  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('pl');
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await page.getByLabel('Query sniffer').selectOption('processlist');
  await page.getByLabel('Sniffing interval (seconds)', { exact: true }).fill('1');
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection pl creation successful').waitFor();
  const account = { host: '127.0.0.1', port: env.MARIADB_PORT, username: env.MARIADB_USER, password: env.MARIADB_PASSWORD };
  await addDirect(page, { name: 'ps', ...account });
  await addDirect(page, { name: 'wh', ...account });

  const psStore = path.join(serverDir(server.configDir, 'ps'), 'sniffer.data');
  const statements = [
    [1, 'CREATE TABLE `t2` ( `id` INTEGER )', 1, 0.0123],
    [99, 'INSERT INTO `t` VALUES (...)', 500, 0.4903],
    [3, 'SELECT COUNT ( * ) FROM `t` WHERE `v` LIKE ?', 866, 3.320417],
    [4, 'UPDATE `t` SET `n` = `n` + ? WHERE `id` = ?', 2240, 0.3],
  ];
  for (let i = 0; i < 7; i += 1) statements.push([10 + i, `SELECT \`c${i}\` FROM \`t\``, 10, 0.1 + 0.01 * i]);
  sniffed(psStore, statements);
  sniffed(path.join(serverDir(server.configDir, 'wh'), 'sniffer.data'), [
    [60, 'select sleep(?.?) as ui_pl_short', 3, 0],
    [61, 'select sleep(?.?) as ui_pl_probe', 5, 8],
  ]);

  // ---------- overview ----------
  await page.goto(`${server.url}/moverview.html`);
  const choice = page.locator('#ov-server-choice');
  await choice.locator('input[value="wh"]').waitFor({ timeout: 30000 });
  const showFor = async (name) => {
    for (const box of await choice.locator('input:checked').all()) await box.uncheck();
    await page.getByLabel(name, { exact: true }).check();
    await page.getByRole('button', { name: 'Show heaviest queries' }).click();
  };
  const queries = page.locator('#ov-queries');
  await showFor('ps');
  await queries.locator('tbody tr').nth(9).waitFor({ timeout: 30000 });
  // The ten that took longest by the store's unrounded totals, heaviest first.
  const byTotal = sqlite(psStore, 'SELECT replacedquery, count, time FROM replaced_query_master ORDER BY time DESC LIMIT 10', true)
    .split('\n').map((line) => line.split('|'));
  await atWidths(page, browser, 'overview-subsecond', async () => {
    const rows = queries.locator('tbody tr');
    assert.equal(await rows.count(), 10);
    for (let i = 0; i < 10; i += 1) {
      const [text, count, total] = byTotal[i];
      const cells = await cellsOf(queries, rows.nth(i), ['Query', 'Count', 'Total time', 'Average']);
      assert.deepEqual(cells, { Query: text, Count: count, 'Total time': durationText(total),
        Average: durationText(Number(total) / Number(count)) }, `row ${i + 1}`);
    }
  });
  assert.doesNotMatch(await queries.locator('tbody').textContent(), /CREATE TABLE/);
  const first = await cellsOf(queries, queries.locator('tbody tr').first(), ['Count', 'Total time', 'Average']);
  assert.deepEqual(first, { Count: '866', 'Total time': '3.32 s', Average: '3.83 ms' });
  const insert = queries.locator('tbody tr', { hasText: 'INSERT INTO' });
  assert.deepEqual(await cellsOf(queries, insert, ['Total time', 'Average']), { 'Total time': '490 ms', Average: '981 µs' });
  assert.doesNotMatch(await queries.locator('tbody').textContent(), /(^|\D)0 s/);

  // Whole seconds of the process list: a statement seen under a second is not 0.
  await showFor('wh');
  await queries.locator('tbody tr', { hasText: 'ui_pl_short' }).waitFor({ timeout: 30000 });
  assert.match(await page.locator('#ov-queries-note').textContent(), /whole seconds/);
  await atWidths(page, browser, 'overview-whole-seconds', async () => {
    const probe = await cellsOf(queries, queries.locator('tbody tr', { hasText: 'ui_pl_probe' }), ['Count', 'Total time', 'Average']);
    assert.deepEqual(probe, { Count: '5', 'Total time': '8 s', Average: '1.6 s' });
    const short = await cellsOf(queries, queries.locator('tbody tr', { hasText: 'ui_pl_short' }), ['Count', 'Total time', 'Average']);
    assert.deepEqual(short, { Count: '3', 'Total time': '< 1 s', Average: '< 1 s' });
  });

  // ---------- analyzer, process-list source ----------
  const plDir = serverDir(server.configDir, 'pl');
  const plStore = path.join(plDir, 'sniffer.data');
  for (const until = Date.now() + 60000; ; await page.waitForTimeout(250)) {
    if (fs.existsSync(plStore) && sqlite(plStore, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('query_master', 'query_snapshot')", true) === '2') break;
    assert.ok(Date.now() < until, 'pl has no sniffer store');
  }
  // Five runs seen 2, 2, 1, 2 and 1 s; three runs seen running under a second (Time 0).
  const now = Math.floor(Date.now() / 1000);
  const runs = (text, times) => `INSERT INTO query_master (query, digest) VALUES ('${text}', '');` +
    'INSERT INTO query_snapshot (id, threadid, user, querytime, uptime, host, state, db) ' +
    times.map((time, i) => `SELECT id, 7, 'dur_app', ${time}, ${now - 600 + i * 30}, 'web1', 'executing', 'test' FROM query_master WHERE query = '${text}'`).join(' UNION ALL ') + ';';
  sqlite(plStore, runs('SELECT dur_probe FROM test.t', [2, 2, 1, 2, 1]) + runs('SELECT dur_short FROM test.t', [0, 0, 0]));
  const figures = (text) => sqlite(plStore, 'SELECT COUNT(*), TOTAL(s.querytime), MAX(s.querytime) FROM query_snapshot s JOIN query_master m ' +
    `ON m.id = s.id WHERE m.query = '${text}'`, true);
  assert.equal(figures('SELECT dur_probe FROM test.t'), '5|8.0|2');
  assert.equal(figures('SELECT dur_short FROM test.t'), '3|0.0|0');

  await page.goto(`${server.url}/queryanalyzer.html`);
  await page.getByLabel('Server to analyse').selectOption('pl');
  await page.getByLabel('Source').selectOption('Sniffer');
  await page.getByLabel('Time frame').selectOption('3600');
  await page.getByRole('button', { name: 'Analyse' }).click();
  const analyzed = page.locator('#qa-table');
  const probe = analyzed.locator('tbody tr', { hasText: 'dur_probe' });
  await probe.waitFor({ timeout: 60000 });
  assert.match(await page.locator('#qa-note').textContent(), /TIME_MS/);
  assert.ok(await page.locator('#qa-note').isVisible());
  await atWidths(page, browser, 'analyzer-processlist', async () => {
    assert.deepEqual(await cellsOf(analyzed, probe, ['Count', 'Total', 'Avg', 'Max']), { Count: '5', Total: '8 s', Avg: '1.6 s', Max: '2 s' });
    assert.deepEqual(await cellsOf(analyzed, analyzed.locator('tbody tr', { hasText: 'dur_short' }), ['Count', 'Total', 'Avg', 'Max']),
      { Count: '3', Total: '< 1 s', Avg: '< 1 s', Max: '< 1 s' });
  });
  // The details say the same.
  await probe.click();
  const details = page.locator('#qa-details-list');
  await details.locator('dt', { hasText: 'Average time' }).waitFor({ timeout: 30000 });
  assert.equal(await details.locator('dt', { hasText: 'Average time' }).locator('xpath=following-sibling::dd[1]').textContent(), '1.6 s');

  // ---------- analyzer, Performance Schema source ----------
  // Digests below a millisecond: one run of 68 µs, three of 525 µs in all over two intervals
  // (longest 190 µs). Total, Avg (the total over the count) and Max keep their microseconds.
  await addDirect(page, { name: 'pf', ...account, captureenabled: '1', sniffer: '1', sniffmode: '2', sniffing_time: '1',
    sniffer_purginglimit: '3', sniffer_purgingunit: 'Day(s)' });
  const pfStore = path.join(serverDir(server.configDir, 'pf'), 'sniffer.data');
  for (const until = Date.now() + 60000; ; await page.waitForTimeout(250)) {
    if (fs.existsSync(pfStore) && sqlite(pfStore, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('query_master', 'query_snapshot')", true) === '2') break;
    assert.ok(Date.now() < until, 'pf has no sniffer store');
  }
  const psAt = Math.floor(Date.now() / 1000) - 120;
  sqlite(pfStore, "INSERT INTO query_master (id, query, digest, examplequery) VALUES " +
    "(991001, 'SELECT `dur_ps_once` FROM `t` ', 'dur1', ''), (991002, 'SELECT `dur_ps_thrice` FROM `t` ', 'dur2', '');" +
    'INSERT INTO query_snapshot (id, uptime, db, count, querytime, maxtime, mintime) VALUES ' +
    `(991001, ${psAt}, '', 1, 0.000068, 0.000068, 0.000068), (991002, ${psAt}, '', 2, 0.00035, 0.00019, 0.00016), ` +
    `(991002, ${psAt + 30}, '', 1, 0.000175, 0.000175, 0.000175);`);
  const psFigures = (id) => sqlite(pfStore, `SELECT TOTAL(count), TOTAL(querytime), MAX(maxtime) FROM query_snapshot WHERE id = ${id}`, true)
    .split('|').map(Number);
  await page.getByLabel('Server to analyse').selectOption('pf');
  await page.getByLabel('Source').selectOption('Sniffer');
  await page.getByLabel('Time frame').selectOption('3600');
  const planted = [
    ['dur_ps_once', 991001, { Count: '1', Total: '68 µs', Avg: '68 µs', Max: '68 µs' }],
    ['dur_ps_thrice', 991002, { Count: '3', Total: '525 µs', Avg: '175 µs', Max: '190 µs' }],
  ];
  for (const [name, id, expected] of planted) {
    // The store's own figures give the same texts.
    const [count, total, max] = psFigures(id);
    assert.deepEqual({ Count: String(count), Total: durationText(total), Avg: durationText(total / count), Max: durationText(max) },
      expected, name);
    await page.getByRole('button', { name: 'Analyse' }).click();
    await page.waitForFunction(() => !document.querySelector('#qa-run').disabled, null, { timeout: 60000 });
    await page.locator('#qa-ok').getByText(/statements? found on pf\./).waitFor({ timeout: 60000 });
    // The planted digest may sit on a later page of the live ones.
    const row = analyzed.locator('tbody tr', { hasText: name });
    while (!(await row.count())) {
      assert.ok(await page.locator('#qa-pager').isVisible() && !(await page.locator('#qa-next').isDisabled()), `${name} is missing`);
      await page.locator('#qa-next').click();
      await page.waitForTimeout(300);
    }
    await atWidths(page, browser, `analyzer-performance-schema-${name}`, async () => {
      assert.deepEqual(await cellsOf(analyzed, row, ['Count', 'Total', 'Avg', 'Max']), expected, name);
    });
  }

  // ---------- profiler, a loaded process-list recording ----------
  await waitForSamples(server.configDir, 'pl', 60000);
  await page.goto(`${server.url}/mrealtime.html`);
  await page.locator('#rt-server').selectOption('pl');
  await page.getByRole('button', { name: 'Record' }).click();
  await page.locator('#rt-state').getByText('Recording').waitFor({ timeout: 30000 });
  await page.waitForTimeout(3000);
  await page.getByRole('button', { name: 'Stop' }).click();
  await page.locator('#rt-ok').getByText(/Recording stopped/).waitFor({ timeout: 30000 });
  await page.getByRole('button', { name: 'Save…' }).click();
  const dialog = page.locator('dialog');
  await dialog.getByLabel('Name').fill('dur');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.getByText('Saved successfully!').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await page.getByRole('button', { name: 'Close session' }).click();
  const saved = page.locator('#rt-saved');
  await saved.getByRole('cell', { name: 'dur', exact: true }).waitFor();
  // The recording holds a statement run twice, seen for 1 s and for less than a second.
  const recording = path.join(plDir, 'realtimedata', 'rt_dur.data');
  sqlite(recording, "INSERT INTO query_master (query, digest) VALUES ('SELECT dur_profiled FROM test.t', '');" +
    'INSERT INTO query_snapshot (id, threadid, user, querytime, uptime, host, state, db) ' +
    `SELECT id, 9, 'dur_app', t, ${now - 60} + t * 10, 'web1', 'executing', 'test' FROM query_master, ` +
    "(SELECT 1 AS t UNION ALL SELECT 0) WHERE query = 'SELECT dur_profiled FROM test.t';");
  await saved.getByRole('row', { name: /dur/ }).getByRole('button', { name: 'Load' }).click();
  await page.locator('#rt-saved-ok').getByText('Loaded dur.').waitFor({ timeout: 30000 });
  await page.locator('#rt-type').selectOption('Queries');
  const profiled = page.locator('#rt-table');
  const row = profiled.locator('tbody tr', { hasText: 'dur_profiled' });
  await row.waitFor({ timeout: 30000 });
  assert.match(await page.locator('#rt-view-note').textContent(), /TIME_MS/);
  await atWidths(page, browser, 'profiler-queries', async () => {
    assert.deepEqual(await cellsOf(profiled, row, ['Count', 'Total time', 'Average', 'Longest']),
      { Count: '2', 'Total time': '1 s', Average: '0.5 s', Longest: '1 s' });
  });
  assert.deepEqual(browser.errors, []);
});
