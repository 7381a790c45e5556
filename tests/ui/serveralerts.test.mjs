// Servers page, alert settings: a server made through the JSON interface with every mail and
// notification setting, a 5-second interval and no MySQL Proxy shows them in its form, and a save
// that changes only its tags changes nothing else; untouched saves of JSON-made servers with
// values the form shows in other units or does not use change nothing at all. "Enable alerts"
// asks first, naming the channels that lack settings, and the server so switched can still be
// saved. A server added from the page with mail recipients mails them when its connection fails
// (added after the page asked, as it did not answer).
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

// The whole stored record of one server, as the form reads it.
async function serverInfo(page, url, name) {
  const reply = await page.request.post(`${url}/api`, { form: { _object: 'ConnectionMgr', _action: 'GetConnectionInfo', name } });
  return JSON.parse(await reply.text()).RESPONSE[0];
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

  // ---------- untouched saves of servers made through the JSON interface ----------
  // Each record holds values the form shows in another unit or does not use (a 5-second
  // retention of sniffed data, an SSH host login apart from an unused tunnel, a proxy sniffer):
  // opened and saved without a change, every stored value stays as it was.
  const records = [
    { name: 'api-ssh', form: {
      _osmonitoring: 'yes', _ostype: 'linux', _sshsystemhost: '127.0.0.1', _sshsystemport: env.SSH_PORT,
      _sshsystemuser: env.SSH_PASSWORD_USER, _sshsystempassword: env.SSH_PASSWORD,
      _enablesniffer: 'yes', _sniffermode: 'processlist', _snifferpurginginterval: '5', _sniffinginterval: '3',
    } },
    { name: 'api-proxy', form: {
      _enablesniffer: 'yes', _sniffermode: 'proxy', _snifferproxyhost: '127.0.0.1', _snifferproxyport: '4041',
      _snifferpurginginterval: '90061', _datacollectioninterval: '90',
    } },
  ];
  for (const { name, form } of records) {
    const made = await page.request.post(`${server.url}/api`, {
      form: { _object: 'QorvalAPI', _action: 'addserver', _server: name, _mysqlhost: '127.0.0.1', _mysqlport: env.MARIADB_PORT,
        _mysqluser: env.MARIADB_USER, _mysqlpassword: env.MARIADB_PASSWORD, ...form },
    });
    assert.match(await made.text(), /"SUCCESS"/, name);
    const stored = await serverInfo(page, server.url, name);
    await page.goto(`${server.url}/mservers.html`);
    await page.locator(`#servers-table tr[data-server="${name}"]`).getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.locator('#servers-ok').getByText(`Connection ${name} was successfully edited`).waitFor();
    const saved = await serverInfo(page, server.url, name);
    const changed = Object.keys(stored)
      .filter((key) => !['MinimumCollectionTime', 'WarmUpTime', 'ServerType'].includes(key) && saved[key] !== stored[key])
      .map((key) => `${key}: ${stored[key]} -> ${saved[key]}`);
    assert.deepEqual(changed, [], name);
  }

  // The SSH group of a server whose host login is kept apart (and that has no tunnel) is that
  // login: its test signs in with the stored password, and a change goes to it, not the tunnel.
  await page.locator('#servers-table tr[data-server="api-ssh"]').getByRole('button', { name: 'Edit' }).click();
  assert.equal(await page.getByLabel('SSH user').inputValue(), env.SSH_PASSWORD_USER);
  assert.equal(await page.getByLabel('SSH port').inputValue(), env.SSH_PORT);
  await page.getByRole('button', { name: 'Test system connection' }).click();
  await page.locator('#server-form-result.form-ok').getByText('Test connection successful!').waitFor();
  await page.getByLabel('SSH user').fill('qv-other-login');
  // Another account does not get the stored password (the server's own refusal, shown as it is).
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('#server-form-result.form-error')
    .getByText('Please enter the SSH password again: a stored secret is kept only for the endpoint it was stored for.').waitFor();
  await page.getByLabel('SSH password').fill('other-password');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('#servers-ok').getByText('Connection api-ssh was successfully edited').waitFor();
  const relogged = await serverInfo(page, server.url, 'api-ssh');
  assert.deepEqual([relogged.UserNameSystem, relogged.HostSystem, relogged.UserNameTunnel, relogged.HostTunnel],
    ['qv-other-login', '127.0.0.1', 'root', '']);

  // ---------- "Enable alerts" in the list: confirmed, with what the channels lack ----------
  const proxyRow = page.locator('#servers-table tr[data-server="api-proxy"]');
  const ask = page.getByRole('dialog', { name: 'Enable alerts of api-proxy' });
  await proxyRow.getByRole('button', { name: 'Enable alerts' }).click();
  assert.deepEqual(await ask.locator('ul.lacking-channels li').allTextContents(),
    ['Mail: no recipients', 'Slack: no Slack rule', 'PagerDuty: no PagerDuty rule']);
  await browser.shot('server-enable-alerts-confirm');
  // Cancel changes nothing and gives the focus back to the button.
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Enable alerts');
  assert.equal((await serverInfo(page, server.url, 'api-proxy')).IsSendMail, '0');
  // The link opens the server's form at its alert settings.
  await proxyRow.getByRole('button', { name: 'Enable alerts' }).click();
  await ask.getByRole('link', { name: 'Open the alert settings of api-proxy' }).click();
  await page.locator('#server-form-title').getByText('Edit api-proxy').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.labels[0].textContent), 'Send alert mails');
  await page.getByRole('button', { name: 'Cancel' }).click();
  // Confirmed: all five channels on.
  await proxyRow.getByRole('button', { name: 'Enable alerts' }).click();
  await ask.getByRole('button', { name: 'Enable alerts' }).click();
  await proxyRow.getByRole('button', { name: 'Disable alerts' }).waitFor();
  const switched = await serverInfo(page, server.url, 'api-proxy');
  assert.deepEqual(['IsSendMail', 'IsSendTrap', 'IsWriteToSyslog', 'IsSendSlack', 'IsSendPagerDuty'].map((k) => switched[k]),
    ['1', '1', '1', '1', '1']);
  // The server so switched is still edited and saved: each channel that lacks its settings says
  // so beside it, and the save goes through.
  await proxyRow.getByRole('button', { name: 'Edit' }).click();
  for (const text of [/Mail is on without recipients/, /Slack is on without a rule/, /PagerDuty is on without a rule/]) {
    assert.equal(await page.locator('.lack-note').getByText(text).isVisible(), true, String(text));
  }
  await browser.shot('server-alerts-lacking');
  await page.getByLabel('Tags').fill('proxied');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('#servers-ok').getByText('Connection api-proxy was successfully edited').waitFor();
  assert.equal((await serverInfo(page, server.url, 'api-proxy')).IsSendSlack, '1');
  // Switched on in the form itself, a channel still needs its rule before the save.
  await page.locator('#servers-table tr[data-server="api-ssh"]').getByRole('button', { name: 'Edit' }).click();
  await page.getByLabel('Post alerts to Slack').check();
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.locator('.field-error').getByText('Enter the Slack rule the alerts go to.').waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();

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
  // The server refuses the password: the page asks before adding a server that does not answer.
  const unanswered = page.getByRole('dialog', { name: 'The server does not answer' });
  await unanswered.getByText(new RegExp(`could not sign in to 127\\.0\\.0\\.1:${env.MARIADB_PORT} as ${env.MARIADB_USER}`)).waitFor();
  await unanswered.getByRole('button', { name: 'Add anyway' }).click();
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
