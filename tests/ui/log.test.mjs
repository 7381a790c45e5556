// Qorval log page: the lines found by text and by kind (errors, messages) as the user types, a
// larger window read on request, the whole log downloaded as "Qorval.log", zero bytes shown and
// downloaded with what follows them, and a window the page does not offer refused by the server.
import fs from 'node:fs';
import os from 'node:os';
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

  // Zero bytes are bytes of the file: a run of them (a log cut while a writer held a later
  // offset) and one inside a line. Every window shows the lines after them, the zero as a
  // visible mark, and the download carries every byte.
  fs.appendFileSync(logFile, Buffer.concat([Buffer.alloc(300 * 1024),
    Buffer.from(`\n${stamp} Msg:zero\u0000byte inside\n${stamp} Msg:after the zeros\n`)]));
  for (const size of ['8', '256', '1024']) {
    await page.getByLabel('Read', { exact: true }).selectOption(size);
    await page.locator('#log-text .log-line', { hasText: 'after the zeros' }).waitFor();
    assert.match(await page.locator('#log-text .log-line', { hasText: 'byte inside' }).textContent(),
      /Msg:zero\u2400byte inside/, `the ${size} KB window`);
  }
  // The 1 MB window reaches back over the run of zeros to the older lines.
  await page.locator('#log-text .log-line', { hasText: 'Far back: Access denied' }).waitFor();
  const before = fs.readFileSync(logFile);
  const [zeroFile] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download' }).click()]);
  const saveDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-log-'));
  t.after(() => fs.rmSync(saveDir, { recursive: true, force: true }));
  await zeroFile.saveAs(path.join(saveDir, 'Qorval.log'));
  const bytes = fs.readFileSync(path.join(saveDir, 'Qorval.log'));
  assert.ok(bytes.subarray(0, before.length).equals(before), 'the file as it was, byte for byte');
  assert.ok(bytes.includes(Buffer.from('zero\u0000byte inside')), 'the zero byte is in the file');
  assert.ok(bytes.includes(Buffer.from('after the zeros')), 'the lines after the zeros are in the file');

  // A window the page does not offer is refused.
  const refused = await page.evaluate(async () => {
    const body = new URLSearchParams({ _object: 'Log', _action: 'ShowLog', size: '12' });
    return (await fetch('api', { method: 'POST', body, credentials: 'same-origin' })).text();
  });
  assert.match(refused, /"STATUS": "FAILURE".*The log window must be 8, 256, 1024 or 4096 KB\./);
  assert.deepEqual(browser.errors, []);
});
