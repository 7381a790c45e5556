// Servers page downloads: each server's diagnostics report, and its long-running-query log once
// the sniffer has recorded such queries (the link is absent before, with the reason on hover).
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, downloadText } from './lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FIXTURE = path.join(here, '..', 'registry', 'fixtures', 'sniffer_7_04_longquery.sql');

test('diagnostics and long-running-query downloads', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('serverdownloads');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('serverdownloads');
  t.after(() => browser.close());
  const { page } = browser;
  // Wide enough for the long-query note beside the row actions (narrower screens leave it out).
  await page.setViewportSize({ width: 1920, height: 1080 });

  await signIn(page, server.url, 'admin', password);
  await page.goto(`${server.url}/mservers.html`);
  await page.locator('#servers-table').getByText(/No servers yet/).waitFor();

  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('db-diag');
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  // Not sniffing: the long-query log below is the fixture's.
  await page.getByLabel('Query sniffer').selectOption('off');
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText('Connection db-diag creation successful').waitFor();
  const row = page.locator('#servers-table tr[data-server="db-diag"]');

  // No sniffer file yet: no log link, the reason on hover.
  const note = row.locator('.lrq-note');
  await note.getByText('No long queries').waitFor();
  assert.ok((await note.getAttribute('title')).length > 0);
  assert.equal(await row.getByRole('button', { name: 'Long queries (CSV)' }).count(), 0);

  const [report] = await Promise.all([
    page.waitForEvent('download'),
    row.getByRole('button', { name: 'Diagnostics' }).click(),
  ]);
  assert.equal(report.suggestedFilename(), 'db-diag.txt');
  const text = await downloadText(report);
  assert.match(text, /Connection Diagnostic Info/);
  assert.match(text, /\r\nName = db-diag\r\n/);
  assert.ok(!text.includes(env.MARIADB_PASSWORD), 'no password in the report');
  await browser.shot('servers-downloads-1366');

  // The sniffer recorded long-running queries: the link shows after the next load.
  const dir = path.join(server.configDir, 'data', '0001');
  execFileSync('sqlite3', [path.join(dir, 'sniffer.data')], { input: fs.readFileSync(FIXTURE, 'utf8') });
  await page.reload();
  const link = page.locator('#servers-table tr[data-server="db-diag"]').getByRole('button', { name: 'Long queries (CSV)' });
  await link.waitFor();
  const [csv] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(csv.suggestedFilename(), 'db-diag_LongQueryLog.csv');
  const lines = (await downloadText(csv)).split('\r\n');
  // The time headings name the service's zone once; the time cells are plain times.
  assert.match(lines[0], /^"Thread ID","User","Host","Db","Start Time \(([^()"]+)\)","Time","Query","State","Action","Action Taken At \(\1\)"$/);
  assert.match(lines[1], /^"41","app","10\.0\.0\.5","shop"," [A-Z][a-z]{2}  \d\d, \d\d \d\d:\d\d:\d\d","75",/);
  assert.equal(lines.length, 4);  // header, two rows, the empty rest after the last terminator
  assert.match(lines[1], /"SELECT \* FROM t WHERE name = ""x"" AND a = 'y'"/);

  await page.setViewportSize({ width: 1024, height: 768 });
  await browser.shot('servers-downloads-1024');
  assert.deepEqual(browser.errors, []);
});
