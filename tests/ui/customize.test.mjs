// Counter editors: from the Administration tab the administrator edits "Connection usage" on the
// customisation page (an empty name is caught on the page, a definition that does not run is
// refused at its property and line under "Advanced", thresholds with the counter's unit and the
// repeat settings are typed and stored as the same property texts, a threshold set by a script
// stays as it is, and a save of the shipped values drops the user's copy), compares and
// discards a copy on the versions page, and edits the script file (a text that does not run is
// refused beside Save, a valid one is kept). The server runs from a copy of the build's program
// and resource pack, since the script editor writes into the pack.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, signIn, freshDir } from './lib/harness.mjs';

function rows(file, sql) {
  try {
    return execFileSync('sqlite3', ['-readonly', file, sql], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
}

/** A copy of the program with its own resource folder; the path of the copied program. */
function copyProgram() {
  const bin = process.env.QORVAL_BIN;
  const root = freshDir('customize', 'program');
  fs.mkdirSync(path.join(root, 'bin'));
  fs.mkdirSync(path.join(root, 'res'));
  fs.copyFileSync(bin, path.join(root, 'bin', 'qorval'));
  fs.chmodSync(path.join(root, 'bin', 'qorval'), 0o755);
  for (const file of ['Qorval.res', 'Counters.def', 'Udo.def']) {
    fs.copyFileSync(path.join(path.dirname(bin), '..', 'res', file), path.join(root, 'res', file));
  }
  return path.join(root, 'bin', 'qorval');
}

async function openFromAdministration(page, url, link, file) {
  await page.goto(`${url}/mindex.html`);
  await page.getByRole('tab', { name: 'Administration' }).click();
  await page.getByRole('link', { name: link }).click();
  await page.waitForURL(`**/${file}*`);
}

test('monitors are edited and checked, copies compared and discarded, the script file checked', { timeout: 300000 }, async (t) => {
  const program = copyProgram();
  const saved = process.env.QORVAL_BIN;
  process.env.QORVAL_BIN = program;
  const server = await startQorval('customize');
  process.env.QORVAL_BIN = saved;
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const userFile = path.join(server.configDir, 'Counters.def');
  const browser = await openBrowser('customize');
  t.after(() => browser.close());
  const { page } = browser;
  await page.setViewportSize({ width: 1366, height: 900 });
  await signIn(page, server.url, '', password);

  // ---- customisation page ----
  await openFromAdministration(page, server.url, /Monitors and charts/, 'mcustomize.html');
  await page.locator('#group-select').selectOption({ label: 'Connections' });
  const row = page.locator('#counters-table tr[data-counter="2:1"]');
  await row.waitFor();
  await row.getByRole('button', { name: 'Edit' }).click();
  await page.locator('#counter-status').getByText('This counter is shipped with Qorval.').waitFor();
  await browser.shot('customize-1366');

  const form = page.locator('#counter-form');
  await page.getByLabel('Name', { exact: true }).fill('');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await form.locator('.field-error').getByText('Enter the monitor\'s name.').waitFor();
  await page.getByLabel('Name', { exact: true }).fill('Connection usage');

  // The typed fields read the stored texts: thresholds with the counter's unit, the condition and
  // the notification settings; the properties themselves wait under "Advanced".
  const warning = page.getByLabel('Warning threshold');
  assert.equal(await warning.inputValue(), '75');
  assert.equal(await page.getByLabel('Critical threshold').inputValue(), '90');
  assert.equal(await page.locator('#set-Warning + .setting-unit').textContent(), '%');
  assert.equal(await page.getByLabel('Alert when the value is').inputValue(), 'QvAlertAbove');
  assert.equal(await page.getByLabel('Send notifications').inputValue(), 'Yes');
  assert.equal(await page.getByLabel('Repeat until back to normal').inputValue(), '');
  assert.equal(await page.getByLabel('Value (script)').isVisible(), false);

  const property = (id) => rows(userFile, `SELECT value FROM content WHERE group_id = 2 AND counter_id = 1 AND property_id = ${id}`);
  await page.locator('#counter-advanced > summary').click();
  const value = page.getByLabel('Value (script)');
  const shippedValue = await value.inputValue();
  await value.fill('QvValue(function () {\n  return 1 +;\n})');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await form.locator('.field-error').getByText(/Line number: 2/).waitFor();
  assert.equal(rows(userFile, 'SELECT count(*) FROM counter_master'), '0');
  await value.fill(shippedValue);

  // Checked on the page: a threshold of a comparing condition is a number, a count a whole number.
  await warning.fill('lots');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await form.locator('.field-error').getByText('Enter a number, or leave it empty for no alert at this level.').waitFor();
  await warning.fill('1');
  await page.getByLabel('Notify after').fill('2.5');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await form.locator('.field-error').getByText(/Enter a whole number from 0/).waitFor();
  assert.equal(rows(userFile, 'SELECT count(*) FROM counter_master'), '0');
  await page.getByLabel('Notify after').fill('3');
  await page.getByLabel('Repeat until back to normal').selectOption('Yes');
  await page.getByLabel('Repeat every').fill('12');
  // The typed values are the properties' texts under "Advanced".
  assert.equal(await page.getByLabel('Warning (script)').inputValue(), '"1"');
  assert.equal(await page.getByLabel('RetryOverride', { exact: true }).inputValue(), '3');
  await browser.shot('customize-typed-1366');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  // The confirmation names the counter's new state: no longer the shipped one.
  await page.locator('#counters-ok').getByText(/^"Connection usage" was saved\. This counter is shipped with Qorval \(modified by you\)\.$/).waitFor();
  // The records are those the properties give: Warning, RetryOverride, NotifyTillStableOverride,
  // ReminderIntervalOverride changed, Critical and MailAlert as shipped.
  assert.deepEqual([4, 11, 29, 30, 5, 7].map(property), ['"1"', '3', 'Yes', '12', '"90"', 'Yes']);

  // The shipped values again drop the copy.
  await row.getByRole('button', { name: 'Edit' }).click();
  await page.locator('#counter-status').getByText(/modified by you/).waitFor();
  assert.equal(await warning.inputValue(), '1');
  assert.equal(await page.getByLabel('Notify after').inputValue(), '3');
  await warning.fill('75');
  await page.getByLabel('Notify after').fill('');
  await page.getByLabel('Repeat until back to normal').selectOption('');
  await page.getByLabel('Repeat every').fill('');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('#counters-ok').getByText('"Connection usage" was saved.').waitFor();
  assert.equal(rows(userFile, 'SELECT count(*) FROM counter_master'), '0');

  // A threshold set by a script is shown as such and kept when another field changes.
  await row.getByRole('button', { name: 'Edit' }).click();
  await page.locator('#counter-advanced > summary').click();
  await page.getByLabel('Warning (script)').fill('QvNumber("60") + 1');
  assert.equal(await warning.isDisabled(), true);
  await form.locator('.field', { has: warning }).getByText('Set by a script: edit it under Advanced.').waitFor();
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('#counters-ok').getByText('"Connection usage" was saved.').waitFor();
  await row.getByRole('button', { name: 'Edit' }).click();
  await page.locator('#counter-status').getByText(/modified by you/).waitFor();
  assert.equal(await warning.isDisabled(), true);
  await page.setViewportSize({ width: 1024, height: 800 });
  await browser.shot('customize-typed-1024');
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.getByLabel('Critical threshold').fill('95');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('#counters-ok').getByText('"Connection usage" was saved.').waitFor();
  assert.deepEqual([4, 5].map(property), ['QvNumber("60") + 1', '"95"']);
  await page.setViewportSize({ width: 1024, height: 800 });
  await browser.shot('customize-1024');

  // ---- versions page ----
  await page.setViewportSize({ width: 1366, height: 900 });
  await openFromAdministration(page, server.url, /Counter versions/, 'mversions.html');
  const changed = page.locator('#counters-table tr[data-counter="2:1"]');
  await changed.waitFor();
  assert.match(await changed.textContent(), /Connection usage.*Changed/);
  await changed.getByRole('button', { name: 'Compare' }).click();
  const differs = page.locator('#compare-table tr.differs', { hasText: 'Warning' });
  await differs.waitFor();
  assert.match(await differs.textContent(), /WarningQvNumber\("60"\) \+ 1"75"/);
  await browser.shot('versions-1366');
  await changed.getByRole('button', { name: 'Discard' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Discard' }).click();
  await page.locator('#counters-ok').getByText('"Connection usage" is back to the shipped version.').waitFor();
  assert.equal(rows(userFile, 'SELECT count(*) FROM counter_master'), '0');
  await page.setViewportSize({ width: 1024, height: 800 });
  await browser.shot('versions-1024');

  // ---- script file ----
  await page.setViewportSize({ width: 1366, height: 900 });
  await openFromAdministration(page, server.url, /Script file/, 'mscripts.html');
  const script = page.getByLabel('Script', { exact: true });
  await page.waitForFunction(() => document.getElementById('script-text').value.includes('function'));
  const original = await script.inputValue();
  await script.fill(`${original}\nfunction broken( {\n`);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('#script-error').getByText(/does not run/).waitFor();
  await script.fill('');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('.field-error').getByText(/cannot be empty/).waitFor();
  await script.fill(`${original}\nvar qvUiCheck = 42;\n`);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('#script-ok').getByText(/was saved/).waitFor();
  await page.getByRole('button', { name: 'Reload' }).click();
  await page.waitForFunction(() => document.getElementById('script-text').value.includes('qvUiCheck'));
  await page.setViewportSize({ width: 1024, height: 800 });
  await browser.shot('scripts-1024');
  assert.deepEqual(browser.errors, []);
});
