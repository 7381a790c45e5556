// Raw placeholders on the alerts page read as words: a list-valued check whose rule is "None"
// (it alerts when anything is listed) shows its threshold as "any account listed" in the list and
// in the details, and a replica's lag of "NULL" (replication not running) as "(n/a) — replication
// stopped". The rows are written into the server's events file for a server that collects
// nothing, so no round of the service changes them.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, addDirect, serverDir } from './lib/harness.mjs';

test('alerts read as words: list-valued thresholds and a stopped replica\'s lag', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('placeholders');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('placeholders');
  t.after(() => browser.close());
  const { page } = browser;
  await page.setViewportSize({ width: 1366, height: 900 });
  await signIn(page, server.url, 'admin', password);
  await addDirect(page, { name: 'db1', host: '127.0.0.1', port: env.MARIADB_PORT, username: env.MARIADB_USER,
    password: env.MARIADB_PASSWORD, replenabled: '0' });

  const events = path.join(serverDir(server.configDir, 'db1'), 'events.data');
  for (let until = Date.now() + 30000; !fs.existsSync(events); await new Promise((r) => setTimeout(r, 200))) {
    assert.ok(Date.now() < until, `no ${events}`);
  }
  const now = Math.floor(Date.now() / 1000);
  // The shipped "Accounts without password" (Critical "None", alerts when the value differs) and
  // "Failed plugins" (Warning "None"), and "Replication lag" at "NULL" (a Warning).
  const sql = `BEGIN;
    INSERT OR REPLACE INTO group_master (group_id, grp) VALUES (11, 'Security'), (10, 'Replication');
    INSERT OR REPLACE INTO counter_master (group_id, counter_id, name) VALUES (11, 4, 'Accounts without password'), (11, 8, 'Failed plugins'), (10, 3, 'Replication lag');
    INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES (${now - 30}, ${now}, 2, 11, 4, 3, 'bob@%, app@10.0.0.%');
    INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES (${now - 20}, ${now}, 2, 11, 8, 2, 'auth_x');
    INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES (${now - 10}, ${now}, 2, 10, 3, 2, 'NULL');
    COMMIT;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', events, sql], { encoding: 'utf8' });

  await page.goto(`${server.url}/malerts.html`);
  const row = (gid, cid) => page.locator(`#alerts-table tbody tr[data-gid="${gid}"][data-cid="${cid}"]`);
  await row(10, 3).waitFor({ timeout: 30000 });
  const cells = async (gid, cid) => (await row(gid, cid).locator('td').allTextContents()).slice(2, 5).map((c) => c.trim());
  assert.deepEqual(await cells(11, 4), ['Security - Accounts without password', 'bob@%, app@10.0.0.%', 'Critical: any account listed']);
  assert.deepEqual(await cells(11, 8), ['Security - Failed plugins', 'auth_x', 'Warning: any plugin listed']);
  assert.deepEqual(await cells(10, 3), ['Replication - Replication lag', '(n/a) — replication stopped', 'Warning: 60 s']);
  await browser.shot('alerts-words');
  // The details name the same threshold and value.
  await row(11, 4).getByRole('button', { name: 'Security - Accounts without password' }).click();
  await page.locator('#alert-details-list dt:text-is("Threshold") + dd', { hasText: /^any account listed$/ }).waitFor();
  await row(10, 3).getByRole('button', { name: 'Replication - Replication lag' }).click();
  await page.locator('#alert-details-list dt:text-is("Value") + dd', { hasText: /^\(n\/a\) — replication stopped$/ }).waitFor();
  assert.equal(await page.locator('#alerts-table').getByText(/\bNULL\b|: None$/).count(), 0);
  assert.deepEqual(browser.errors, []);
});
