// Servers page, alert settings: a server made through the JSON interface with every mail and
// notification setting, a 5-second interval and no MySQL Proxy shows them in its form, and a save
// that changes only its tags changes nothing else. A server added from the page with mail
// recipients mails them when its connection fails.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn } from './lib/harness.mjs';

function mailsTo(env, address) {
  const dir = env.SMTP_MAIL_DIR;
  return fs.readdirSync(dir).filter((n) => !n.startsWith('.'))
    .map((n) => fs.readFileSync(path.join(dir, n), 'utf8'))
    .filter((text) => text.includes(`X-Sink-Rcpt-To: ${address}\r\n`));
}

async function serverRecord(page, url, name) {
  const reply = await page.request.post(`${url}/api`, { form: { _object: 'ConnectionMgr', _action: 'GetSelectedServerDetails' } });
  const list = JSON.parse(await reply.text()).RESPONSE;
  return list.find((s) => s.Name === name);
}

test('alert settings in the server form', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('serveralerts');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('serveralerts');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, server.url, 'admin', password);

  // Mail goes to the loopback SMTP sink.
  await page.goto(`${server.url}/msettings.html`);
  await page.locator('#mail-form').waitFor();
  await page.getByLabel('Send alert mails').check();
  await page.getByLabel('SMTP host').fill('127.0.0.1');
  await page.getByLabel('SMTP port').fill(env.SMTP_PORT);
  await page.getByLabel('Security').selectOption('notls');
  await page.getByLabel('From address').fill('qorval@example.test');
  await page.getByRole('button', { name: 'Save mail settings' }).click();
  await page.locator('#mail-ok').getByText('Saved successfully!').waitFor();

  // ---------- a server made through the JSON interface ----------
  const added = await page.request.post(`${server.url}/api`, {
    form: {
      _object: 'QorvalAPI', _action: 'addserver', _server: 'api-db', _mysqlhost: '127.0.0.1', _mysqlport: env.MARIADB_PORT,
      _mysqluser: env.MARIADB_USER, _mysqlpassword: env.MARIADB_PASSWORD, _sniffermode: 'processlist',
      _datacollectioninterval: '5', _mailalerts: 'yes', _mailaddress: 'all@example.test',
      _mailaddresscritical: 'critical@example.test', _mailaddresswarning: 'warning@example.test',
      _alertableinterval: '2', _notifystable: 'on', _notifytillstable: 'yes', _reminderinterval: '3',
      _notifyserverrestart: 'yes', _notifyserverconfigchange: 'no', _briefemail: 'yes',
    },
  });
  assert.match(await added.text(), /"SUCCESS"/);
  const before = await serverRecord(page, server.url, 'api-db');
  assert.equal(before.CaptureInterval, '5');
  assert.equal(before.NotifyBackUp, '1');

  await page.goto(`${server.url}/mservers.html`);
  const row = page.locator('#servers-table tr[data-server="api-db"]');
  await row.getByText('Every 5 s').waitFor();
  await row.getByRole('button', { name: 'Edit' }).click();
  // The form shows what is stored, in the unit it is stored in.
  assert.equal(await page.getByLabel('Collection interval', { exact: true }).inputValue(), '5');
  assert.equal(await page.getByLabel('Interval unit').inputValue(), 'Second(s)');
  assert.equal(await page.getByLabel('Send alert mails').isChecked(), true);
  assert.equal(await page.getByLabel('Mail recipients (every alert)').inputValue(), 'all@example.test');
  assert.equal(await page.getByLabel('Mail recipients (Critical alerts)').inputValue(), 'critical@example.test');
  assert.equal(await page.getByLabel('Mail recipients (Warning alerts)').inputValue(), 'warning@example.test');
  assert.equal(await page.getByLabel('Alert after this many failed checks').inputValue(), '2');
  assert.equal(await page.getByLabel('Notify when an alert is back to stable').isChecked(), true);
  assert.equal(await page.getByLabel('Remind until the alert is stable').isChecked(), true);
  assert.equal(await page.getByLabel('Reminder every this many checks').inputValue(), '3');
  assert.equal(await page.getByLabel('Notify when the server restarts').isChecked(), true);
  assert.equal(await page.getByLabel('Notify when the server configuration changes').isChecked(), false);
  await browser.shot('server-alerts-form');
  await page.getByLabel('Tags').fill('web');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('#servers-ok').getByText('Connection api-db was successfully edited').waitFor();
  const after = await serverRecord(page, server.url, 'api-db');
  assert.equal(after.Tags, 'web');
  // Everything else as it was (the warm-up and first-sample times and the server type, "MySQL"
  // until the first collection finds it, are the collector's).
  for (const key of Object.keys(before)) {
    if (['Tags', 'MinimumCollectionTime', 'WarmUpTime', 'ServerType'].includes(key)) continue;
    assert.equal(after[key], before[key], key);
  }

  // ---------- a server added from the page mails its recipients ----------
  const recipient = `dba-${process.pid}-${Date.now()}@example.test`;
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('page-db');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  // A password the server refuses: the Connection monitor goes Critical at the first round.
  await page.getByLabel('Password', { exact: true }).fill('not-the-password');
  await page.getByLabel('Collection interval', { exact: true }).fill('5');
  await page.getByLabel('Interval unit').selectOption('Second(s)');
  await page.getByLabel('Send alert mails').check();
  await page.getByRole('button', { name: 'Add server' }).last().click();
  // Mail on without a recipient is refused beside the field.
  await page.locator('.field-error').getByText('Enter at least one mail recipient.').waitFor();
  await page.getByLabel('Mail recipients (every alert)').fill(recipient);
  await page.getByRole('button', { name: 'Add server' }).last().click();
  await page.locator('#servers-ok').getByText('Connection page-db creation successful').waitFor();
  const deadline = Date.now() + 60000;
  while (!mailsTo(env, recipient).length) {
    assert.ok(Date.now() < deadline, `no alert mail to ${recipient} within 60 s`);
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  assert.match(mailsTo(env, recipient)[0], /page-db/);
  const stored = await serverRecord(page, server.url, 'page-db');
  assert.deepEqual([stored.IsSendMail, JSON.parse(stored.ToEmail).All, stored.CaptureInterval], ['1', recipient, '5']);
});
