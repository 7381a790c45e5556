// Settings, disk-usage and configuration-comparison pages against the loopback peers: the
// administrator saves SMTP and sends the test mail (the sink receives it), adds and tests a Slack
// rule at the HTTP stand-in, sees masked secrets after a reload, changes his password from the
// user menu; the disk-usage page drills from the server to a database's tables and rebuilds the
// data files; the comparison page puts two MariaDB instances side by side with max_connections
// marked different and a differences-only filter.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, waitForSamples } from './lib/harness.mjs';

async function addServer(page, url, env, name, port) {
  await page.goto(`${url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill(name);
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(port);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText(`Connection ${name} creation successful`).waitFor();
}

function mailsTo(env, address) {
  const dir = env.SMTP_MAIL_DIR;
  return fs.readdirSync(dir).filter((n) => !n.startsWith('.'))
    .map((n) => fs.readFileSync(path.join(dir, n), 'utf8'))
    .filter((text) => text.includes(`X-Sink-Rcpt-To: ${address}\r\n`));
}

test('settings, disk usage and configuration comparison', { timeout: 400000 }, async (t) => {
  const env = peers();
  const server = await startQorval('settings');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('settings');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, 'admin', password);

  // ---------- settings ----------
  await page.goto(`${server.url}/mindex.html#admin`);
  await page.getByRole('link', { name: /Settings/ }).click();
  await page.waitForURL('**/msettings.html');
  await page.locator('#mail-form').waitFor();

  // A check before sending: the host is required.
  await page.getByLabel('SMTP host').fill('');
  await page.getByRole('button', { name: 'Save mail settings' }).click();
  await page.locator('.field-error').getByText('Enter the SMTP host.').waitFor();

  const from = `settings-${process.pid}-${Date.now()}@example.test`;
  await page.getByLabel('Send alert mails').check();
  await page.getByLabel('SMTP host').fill('127.0.0.1');
  await page.getByLabel('SMTP port').fill(env.SMTP_PORT);
  await page.getByLabel('Security').selectOption('notls');
  await page.getByLabel('From address').fill(from);
  await page.getByRole('button', { name: 'Save mail settings' }).click();
  await page.locator('#mail-ok').getByText('Saved successfully!').waitFor();
  await page.getByRole('button', { name: 'Send test mail' }).click();
  await page.locator('#mail-ok').getByText(`Test mail sent successfully to ${from}!`).waitFor({ timeout: 60000 });
  const mails = mailsTo(env, from);
  assert.equal(mails.length, 1);
  assert.match(mails[0], /Subject: Ulmira test mail!/);
  assert.match(mails[0], /This is a test mail from Qorval\./);
  // The recipients being edited get it, the sender does not; a non-address is refused.
  const ops = `ops-${process.pid}-${Date.now()}@example.test`;
  await page.getByLabel('Send the test mail to').fill('not-an-address');
  await page.getByRole('button', { name: 'Send test mail' }).click();
  await page.locator('#mail-error').getByText('Enter the test mail\'s recipients as mail addresses separated by commas.').waitFor();
  await page.getByLabel('Send the test mail to').fill(ops);
  await page.getByRole('button', { name: 'Send test mail' }).click();
  await page.locator('#mail-ok').getByText(`Test mail sent successfully to ${ops}!`).waitFor({ timeout: 60000 });
  assert.equal(mailsTo(env, ops).length, 1);
  assert.equal(mailsTo(env, from).length, 1);
  // A login is kept as a secret.
  await page.getByLabel('The server needs a login').check();
  await page.getByLabel('SMTP user').fill(env.SMTP_USER);
  await page.getByLabel('SMTP password').fill(env.SMTP_PASSWORD);
  await page.getByRole('button', { name: 'Save mail settings' }).click();
  await page.locator('#mail-ok').getByText('Saved successfully!').waitFor();

  // A Slack rule at the HTTP stand-in, tested and saved.
  const hook = `settings${process.pid}`;
  fs.writeFileSync(path.join(env.HTTP_RULES_DIR, `${hook}.json`),
    JSON.stringify([{ method: 'POST', path: '/slack/ok', body: 'ok' }]));
  const url = `http://localhost:${env.HTTP_PORT}/t/${hook}/slack/ok`;
  await page.getByLabel('Send alerts to Slack').check();
  await page.locator('#slack-ok').getByText('Saved successfully!').waitFor();
  await page.getByLabel('Rule name').first().fill('ops');
  await page.getByLabel('Channel', { exact: true }).fill('ops');
  await page.getByLabel('Webhook URL').fill(url);
  await page.getByRole('button', { name: 'Send test message' }).click();
  await page.locator('#slack-ok').getByText('Test Message Sent successfully!').waitFor();
  await page.getByRole('button', { name: 'Save Slack rule' }).click();
  await page.locator('#slack-ok').getByText('Saved successfully!').waitFor();
  const slackRow = page.locator('#slack-table tbody tr', { hasText: 'ops' });
  await slackRow.waitFor();
  assert.ok(!(await slackRow.textContent()).includes('/slack/ok'), 'the webhook URL is shown masked');
  // A second entry of the same rule: the page sends the kept row back masked and the server
  // keeps its URL; the list shows the bare mask, nothing of either URL.
  await page.getByLabel('Rule name').first().fill('ops');
  await page.getByLabel('Channel', { exact: true }).fill('ops-night');
  await page.getByLabel('Webhook URL').fill(`${url}?night`);
  await page.getByRole('button', { name: 'Save Slack rule' }).click();
  await page.locator('#slack-ok').getByText('Saved successfully!').waitFor();
  const rows = page.locator('#slack-table tbody tr', { hasText: 'ops' });
  await page.waitForFunction(() => document.querySelectorAll('#slack-table tbody tr').length === 2);
  assert.deepEqual(await rows.locator('td:nth-child(3)').allTextContents(), ['xxxxxxxxx', 'xxxxxxxxx']);
  assert.deepEqual(await rows.locator('td:nth-child(2)').allTextContents(), ['ops', 'ops-night']);

  // The alerts a new server starts with: saved here, a new server's form starts from them and
  // the added server keeps them.
  const defaults = page.locator('#defaults-form');
  const opsList = `dba-${process.pid}@example.test`;
  await defaults.getByLabel('Mail the alerts').check();
  await defaults.getByLabel('Mail recipients (every alert)').fill('');
  await defaults.getByRole('button', { name: 'Save alerts of new servers' }).click();
  await defaults.locator('.field-error').getByText('Enter at least one mail recipient.').waitFor();
  await defaults.getByLabel('Mail recipients (every alert)').fill(opsList);
  await defaults.getByLabel('Post alerts to Slack').check();
  await defaults.getByLabel('Slack rule of the alerts').selectOption('ops');
  await defaults.getByLabel('Alert after this many failed checks').fill('2');
  await defaults.getByLabel('Notify when an alert is back to stable').check();
  await defaults.getByRole('button', { name: 'Save alerts of new servers' }).click();
  await page.locator('#defaults-ok').getByText('Saved successfully!').waitFor();
  await page.reload();
  await page.waitForFunction(() => document.getElementById('defaults-mail-all').value !== '');
  // The rule choices are filled after the recipients, once the rule lists have come.
  await page.waitForFunction(() => document.getElementById('defaults-slack-rule').options.length > 1);
  assert.equal(await defaults.getByLabel('Mail recipients (every alert)').inputValue(), opsList);
  assert.equal(await defaults.getByLabel('Slack rule of the alerts').inputValue(), 'ops');
  assert.equal(await defaults.getByLabel('Alert after this many failed checks').inputValue(), '2');
  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  const form = page.locator('#server-form');
  await page.waitForFunction(() => [...document.querySelectorAll('#server-form input')].some((i) => i.value.includes('dba-')));
  assert.equal(await form.getByLabel('Send alert mails').isChecked(), true);
  assert.equal(await form.getByLabel('Mail recipients (every alert)').inputValue(), opsList);
  assert.equal(await form.getByLabel('Post alerts to Slack').isChecked(), true);
  assert.equal(await form.getByLabel('Slack rule of the alerts').inputValue(), 'ops');
  assert.equal(await form.getByLabel('Alert after this many failed checks').inputValue(), '2');
  assert.equal(await form.getByLabel('Notify when an alert is back to stable').isChecked(), true);
  assert.equal(await form.getByLabel('Send SNMP traps').isChecked(), false);
  await page.goto(`${server.url}/msettings.html`);
  await page.locator('#mail-form').waitFor();
  await browser.shot('settings-1366');

  // Secrets come back as masks only.
  const answers = [];
  page.on('response', async (r) => {
    if (r.url().endsWith('/api')) answers.push(await r.text().catch(() => ''));
  });
  await page.reload();
  await page.locator('#mail-form').waitFor();
  await page.waitForFunction(() => document.getElementById('mail-host').value === '127.0.0.1');
  assert.equal(await page.getByLabel('SMTP password').inputValue(), '**********');
  assert.ok(answers.every((a) => !a.includes(env.SMTP_PASSWORD)), 'the SMTP password never reaches the page');
  await page.setViewportSize({ width: 1024, height: 768 });
  await browser.shot('settings-1024');
  await page.setViewportSize({ width: 1366, height: 800 });

  // The user menu's password change.
  await page.locator('#user-menu-button').click();
  await page.locator('#menu-password').click();
  await page.getByLabel('Current password').fill(password);
  await page.getByLabel('New password', { exact: true }).fill('N3w-admin-pw');
  await page.getByLabel('Repeat the new password').fill('N3w-admin-pw');
  await page.locator('dialog').getByRole('button', { name: 'Change password' }).click();
  await page.locator('dialog').getByText('Saved successfully!').waitFor();
  await page.locator('dialog').getByRole('button', { name: 'Close' }).click();

  // ---------- disk usage ----------
  await addServer(page, server.url, env, 'db1', env.MARIADB_PORT);
  await addServer(page, server.url, env, 'db2', env.MARIADB_NOTLS_PORT);
  await page.goto(`${server.url}/mindex.html#servers`);
  await page.getByRole('link', { name: /Disk usage/ }).click();
  await page.waitForURL('**/mdiskusage.html');
  await page.getByRole('button', { name: 'Show disk usage' }).click();
  await page.locator('.field-error').getByText('Choose the server whose disk usage to show.').waitFor();
  await page.locator('#disk-server option[value="db1"]').waitFor({ state: 'attached' });
  await page.locator('#disk-server').selectOption('db1');
  await page.getByRole('button', { name: 'Show disk usage' }).click();
  await page.locator('#disk-total').getByText(/^db1: .* in all/).waitFor({ timeout: 60000 });
  await page.locator('#disk-table').getByRole('button', { name: 'mysql', exact: true }).click();
  await page.locator('#disk-path').getByText('mysql').waitFor();
  await page.locator('#disk-table thead').getByText('Engine').waitFor();
  assert.ok(await page.locator('#disk-table tbody tr').count() > 5, 'the tables of the mysql database are listed');
  await page.locator('#disk-chart .uplot canvas').waitFor();
  assert.match(await page.locator('#disk-chart [role="img"]').getAttribute('aria-label'), /^Largest tables: /);
  // At rest the legend holds no figure ("–", never "0 B"); over a bar it holds that bar's.
  const diskLegend = () => page.locator('#disk-chart .u-legend .u-series td.u-value').allTextContents();
  assert.deepEqual((await diskLegend()).slice(1), ['–', '–']);
  const bars = page.locator('#disk-chart .u-over');
  const barsBox = await bars.boundingBox();
  await bars.hover({ position: { x: barsBox.width / 30, y: barsBox.height - 2 } });
  for (const value of (await diskLegend()).slice(1)) assert.match(value, /^\d+(\.\d)? (B|KiB|MiB|GiB)$/);
  await page.mouse.move(0, 0);
  await browser.shot('diskusage');

  await page.getByRole('button', { name: 'Rebuild data files' }).click();
  await page.locator('dialog').getByRole('button', { name: 'Rebuild' }).click();
  await page.locator('#rebuild-ok').getByText('db1 : Rebuilt successfully!').waitFor({ timeout: 120000 });

  // A user who may not edit servers sees the sizes of the databases, not their tables: the
  // names are no links and a note says why.
  const created = await page.request.post(`${server.url}/api`, { form: {
    _object: 'UserMgr', _action: 'CreateUser', authtype: 'qorvalauth', username: 'viewer', _old_username: '',
    allowed_tags: '', disallowed_tags: '', customDashboardName: '', _is_notchanged: 'off', password: 'Viewer-pw1',
  } });
  assert.match(await created.text(), /"STATUS": "SUCCESS"/);
  const viewer = await openBrowser('settings-viewer');
  t.after(() => viewer.close());
  await signIn(viewer.page, server.url, 'viewer', 'Viewer-pw1');
  await viewer.page.goto(`${server.url}/mdiskusage.html`);
  await viewer.page.locator('#disk-server option[value="db1"]').waitFor({ state: 'attached' });
  await viewer.page.locator('#disk-server').selectOption('db1');
  await viewer.page.getByRole('button', { name: 'Show disk usage' }).click();
  await viewer.page.locator('#disk-note').getByText('Listing the tables of a database needs the right to edit servers.').waitFor({ timeout: 60000 });
  await viewer.page.locator('#disk-table td', { hasText: /^mysql$/ }).waitFor();
  assert.equal(await viewer.page.locator('#disk-table tbody .link-button').count(), 0);
  assert.equal(await viewer.page.locator('#rebuild-panel').isHidden(), true);
  await viewer.shot('diskusage-viewer');
  assert.deepEqual(viewer.errors, []);

  // ---------- comparison ----------
  await waitForSamples(server.configDir, 'db1', 60000);
  await waitForSamples(server.configDir, 'db2', 60000);
  await page.goto(`${server.url}/mindex.html#serverconfig`);
  await page.getByRole('link', { name: /Compare configurations/ }).click();
  await page.waitForURL('**/mcompare.html');
  await page.getByLabel('db1').waitFor();
  await page.getByLabel('db1').check();
  await page.getByLabel('db2').check();
  await page.getByRole('button', { name: 'Compare' }).click();
  const maxConnections = page.locator('#compare-table tr[data-variable="max_connections"]');
  await maxConnections.waitFor({ timeout: 60000 });
  assert.match(await maxConnections.getAttribute('class') || '', /differs/);
  const [one, two] = await maxConnections.locator('td').allTextContents();
  assert.notEqual(one, two);
  assert.match(one, /^\d+$/);
  await page.getByLabel('Differences only').check();
  const shown = await page.locator('#compare-table tbody tr').count();
  assert.equal(await page.locator('#compare-table tbody tr:not(.differs)').count(), 0);
  assert.ok(shown > 0);
  await browser.shot('compare');

  assert.deepEqual(browser.errors, []);
});
