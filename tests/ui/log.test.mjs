// Qorval log page: the lines found by text and by kind (errors, messages) as the user types, a
// larger window read on request, the whole log downloaded as "Qorval.log", and a window the page
// does not offer refused by the server.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, signIn, downloadText } from './lib/harness.mjs';

test('Qorval log: find, kinds of line, more of the log, download', { timeout: 180000 }, async (t) => {
  const server = await startQorval('log');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('log');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, 'admin', password);

  // A log with older lines beyond the 8 KB tail: an error line far back, then many messages, then
  // two error lines of a server and a message at the end.
  const logFile = path.join(server.configDir, 'Qorval.log');
  const stamp = '[8.9.7] [2026-12-17 07:00:00 UTC]';
  let extra = `${stamp} [T: 7] [Server: old-db] collector(12) ErrCode:-5 ErrMsg:Far back: Access denied for user 'mon'\n`;
  for (let i = 0; i < 400; i += 1) extra += `${stamp} Msg:filler line ${i} ${'z'.repeat(40)}\n`;
  extra += `${stamp} [T: 9] [Server: db-7] collector(40) ErrCode:-1 ErrMsg:Can't connect to MySQL server on '127.0.0.1:1'\n`;
  extra += `${stamp} [T: 9] [Server: db-7] notifier(88) ErrCode:-2 ErrMsg:Mail to ops@example.test refused\n`;
  extra += `${stamp} Msg:Settings saved by admin\n`;
  fs.appendFileSync(logFile, extra);

  await page.goto(`${server.url}/mlog.html`);
  const lines = page.locator('#log-text .log-line');
  await page.locator('#log-text').getByText(/Settings saved by admin/).waitFor();
  assert.match(await page.locator('#log-count').textContent(), /^\d+ lines \(the last 8 KB of the log\)\.$/);

  // Errors only: the two error lines of db-7 (the one far back is not in the 8 KB tail).
  await page.getByLabel('Lines', { exact: true }).selectOption('error');
  assert.deepEqual((await lines.allTextContents()).map((l) => l.trim().replace(/^.*ErrMsg:/, '')),
    ["Can't connect to MySQL server on '127.0.0.1:1'", 'Mail to ops@example.test refused']);
  assert.match(await page.locator('#log-count').textContent(), /^2 of \d+ lines of the last 8 KB match\.$/);
  assert.equal(await page.locator('#log-text .log-error').count(), 2);
  // Text as well, any letter case.
  await page.getByLabel('Find', { exact: true }).fill('MAIL TO');
  assert.equal(await lines.count(), 1);
  assert.match(await lines.first().textContent(), /notifier\(88\)/);
  // Nothing matches: the page says what to do.
  await page.getByLabel('Find', { exact: true }).fill('Access denied');
  await page.locator('#log-text').getByText(/No line matches/).waitFor();
  assert.equal(await lines.count(), 0);
  // More of the log: the line far back is found.
  await page.getByLabel('Read', { exact: true }).selectOption('256');
  await page.locator('#log-text .log-line', { hasText: 'Far back: Access denied' }).waitFor();
  assert.equal(await lines.count(), 1);
  assert.match(await page.locator('#log-count').textContent(), /^1 of \d+ lines of the last 256 KB match\.$/);
  // Messages only, with a text.
  await page.getByLabel('Lines', { exact: true }).selectOption('message');
  await page.getByLabel('Find', { exact: true }).fill('filler line 399 ');
  assert.equal(await lines.count(), 1);
  await page.getByLabel('Find', { exact: true }).fill('');
  await page.getByLabel('Lines', { exact: true }).selectOption('');
  for (const [width, height] of [[1024, 768], [1366, 900], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await browser.shot(`log-${width}`);
  }

  // Download: the whole log as Qorval.log.
  const [file] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download' }).click()]);
  assert.equal(file.suggestedFilename(), 'Qorval.log');
  const saved = await downloadText(file);
  assert.ok(saved.includes('Far back: Access denied'), 'the older lines are in the file');
  assert.ok(saved.includes('Settings saved by admin'));
  await page.locator('#log-ok').getByText('The log was saved as Qorval.log.').waitFor();

  // A window the page does not offer is refused.
  const refused = await page.evaluate(async () => {
    const body = new URLSearchParams({ _object: 'Log', _action: 'ShowLog', size: '12' });
    return (await fetch('api', { method: 'POST', body, credentials: 'same-origin' })).text();
  });
  assert.match(refused, /"STATUS": "FAILURE".*The log window must be 8, 256, 1024 or 4096 KB\./);
  assert.deepEqual(browser.errors, []);
});
