// Main page shell: refused without a session, tab bar from the login flags, user menu.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startQorval, openBrowser, envelope, topBarAnswers, peers, signIn, addServer, routeFetch } from './lib/harness.mjs';

let server;
before(async () => { server = await startQorval('shell'); });
after(() => server.stop());

// Flags as a Login reply gives them, for a user with some of the tabs.
const LOGIN = {
  HasServerEdit: '1', HasKillQuery: '0', HasMointors: '1', HasRealtime: '0', HasQueryAnalyzer: '1',
  HasReplication: '0', HasProcesslist: '1', HasCharts: '0', HasServerConfig: '1', HasServers: '1',
  HasAuditLog: '0', IsAdmin: '0',
};

async function storeLogin(page, flags) {
  await page.goto(`${server.url}/mlogin.html`);
  await page.evaluate((f) => {
    for (const [k, v] of Object.entries(f)) sessionStorage.setItem(k, v);
    sessionStorage.setItem('UserName', 'dba');
    sessionStorage.setItem('LoginTime', String(Date.now()));
  }, flags);
}

test('mindex.html without a session ends on the login page', { timeout: 120000 }, async (t) => {
  for (const [name, flags] of [['fresh tab', null], ['flags of an ended session', LOGIN]]) {
    await t.test(name, async () => {
      const browser = await openBrowser(`shell-nosession-${flags ? 'stale' : 'fresh'}`);
      try {
        const { page } = browser;
        if (flags) await storeLogin(page, flags);
        // Pass the shell's calls to the server, keeping each reply's text.
        const replies = [];
        await page.route('**/api', async (route) => {
          const reply = await routeFetch(route);
          if (!reply) return;
          // The login page asks for the version without a session; only the shell's calls count.
          const form = new URLSearchParams(route.request().postData() || '');
          if (form.get('_object') !== 'VersionMgr') replies.push(await reply.text());
          await route.fulfill({ response: reply });
        });
        await page.goto(`${server.url}/mindex.html`);
        await page.waitForURL('**/mlogin.html');
        await page.locator('#login-form').waitFor();
        if (flags) {
          // The server refused the shell's first calls (the landing page, the top bar's status)
          // with the REDIRECT envelope.
          assert.ok(replies.length >= 1);
          for (const text of replies) {
            const reply = JSON.parse(text);
            assert.equal(reply.STATUS, 'REDIRECT');
            assert.equal(reply.RESPONSE, 'mlogin.html');
          }
          assert.equal(await page.evaluate(() => sessionStorage.length), 0, 'stale flags are dropped');
        }
        await page.waitForLoadState('networkidle');
        assert.deepEqual(browser.errors, []);
      } finally {
        await browser.close();
      }
    });
  }
});

test('the shell builds its tabs from the login flags', { timeout: 120000 }, async (t) => {
  const browser = await openBrowser('shell-tabs');
  t.after(() => browser.close());
  const { page } = browser;
  await storeLogin(page, LOGIN);

  // The flags are stored by hand, so the server knows no session: calls that need one are
  // answered here as the server answers them for a logged-in user. "Version" needs no
  // session and goes to the real server.
  const calls = [];
  await page.route('**/api', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    const key = `${form.get('_object')}/${form.get('_action')}`;
    calls.push({ key, form });
    const answers = {
      'ConnectionMgr/GetDefaultLandingPage': envelope('FAILURE', '"An internal error occurred."'),
      'PrefMgr/SavePassword': envelope('FAILURE', '"Unable to reset password!"'),
      'UserMgr/Logout': envelope('SUCCESS', '"Redirecting to login page"', '1700000000'),
      'VersionMgr/CheckForUpdates': envelope('SUCCESS', '[{"Upgrade":"0"}]'),
      'ConnectionMgr/GetSelectedServerDetails': envelope('SUCCESS', '[]'),
      ...topBarAnswers(),
    };
    if (key in answers) await route.fulfill({ status: 200, contentType: 'text/plain', body: answers[key] });
    else await route.fallback();
  });

  await page.goto(`${server.url}/mindex.html`);
  const tabs = page.getByRole('tab');
  await tabs.first().waitFor();
  // Only the views that exist get a tab; the first of them opens.
  assert.deepEqual(await tabs.allTextContents(), ['Monitors', 'Alerts', 'Query analyzer', 'Process list', 'Server config', 'Servers']);
  await page.locator('#tab-monitors[aria-selected="true"]').waitFor();
  assert.equal(await page.locator('#content').getAttribute('data-tab'), 'monitors');
  // No server chosen: the tab shows the overview of all servers at once, its pages as links above.
  await page.locator('#content #ov-servers').getByText('No servers yet — add one on the Servers tab.').waitFor();
  await page.locator('#ov-total').getByText('0', { exact: true }).waitFor();
  assert.deepEqual(await page.locator('#content .tab-menu a').allTextContents(), ['All monitors', 'Trend reports', 'All servers']);
  assert.equal(new URL(page.url()).hash, '', 'the overview leaves the address alone');
  assert.equal(await page.locator('#user-name').textContent(), 'dba');
  await page.waitForLoadState('networkidle');
  assert.ok(calls.some((c) => c.key === 'VersionMgr/Version'), 'asked for the version');
  assert.equal(await page.locator('#version-notice').textContent(), 'Version 8.9.7');
  assert.equal(await page.locator('#update-notice').isHidden(), true);
  await browser.shot('shell');

  await page.getByRole('tab', { name: 'Servers' }).click();
  await page.locator('#tab-servers[aria-selected="true"]').waitFor();
  // The servers list at once, the other server pages as links above it.
  await page.locator('#content #servers-table').waitFor();
  // The count is written when the list's reply arrives, which may be after the table is shown.
  await page.locator('#content #servers-count').filter({ hasText: /^0$/ }).waitFor();
  assert.deepEqual(await page.locator('#content .tab-menu a').allTextContents(), ['Servers page', 'Custom objects', 'Disk usage']);
  // A tab whose flag is off gets no tab.
  assert.equal(await page.locator('#tab-realtime').count(), 0);
  assert.match(page.url(), /#servers$/);

  // Password change: checked on the page first, then the server's message shown in the dialog.
  await page.locator('#user-menu-button').click();
  await page.getByRole('menuitem', { name: 'Change password' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Current password').fill('old');
  // A password the rule refuses: the refusal says what the field's hint says (a letter too, which
  // the server's own text leaves out), beside the field.
  const hint = 'At least 5 characters, with a letter, a digit and a special character; no spaces.';
  const newField = dialog.locator('.field', { has: page.getByLabel('New password', { exact: true }) });
  assert.equal((await newField.locator('.hint').textContent()).trim(), hint);
  await dialog.getByLabel('New password', { exact: true }).fill('12345-6');
  await dialog.getByLabel('Repeat the new password').fill('12345-6');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  await newField.locator('.field-error').getByText(`This password is not accepted. ${hint}`, { exact: true }).waitFor();
  await dialog.getByLabel('New password', { exact: true }).fill('new-one1');
  await dialog.getByLabel('Repeat the new password').fill('other');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  await dialog.getByText('New password entered do not match.').waitFor();
  assert.ok(!calls.some((c) => c.key === 'PrefMgr/SavePassword'));
  await dialog.getByLabel('Repeat the new password').fill('new-one1');
  await dialog.getByRole('button', { name: 'Change password' }).click();
  await dialog.getByText('Unable to reset password!').waitFor();
  const save = calls.find((c) => c.key === 'PrefMgr/SavePassword').form;
  assert.deepEqual([save.get('existingpwd'), save.get('newpwd'), save.get('renewpwd')], ['old', 'new-one1', 'new-one1']);
  await browser.shot('password-dialog');
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  await page.locator('#user-menu-button').click();
  await page.getByRole('menuitem', { name: 'Log out' }).click();
  await page.waitForURL('**/mlogin.html');
  assert.ok(calls.some((c) => c.key === 'UserMgr/Logout'));
  assert.equal(await page.evaluate(() => sessionStorage.length), 0, 'logout forgets the flags');
  await page.waitForLoadState('networkidle');
  assert.deepEqual(browser.errors, []);
});

// The shell waits (up to 3 s) for the kept server choice before it opens the first tab; a tab
// chosen meanwhile stays chosen (it used to be replaced by the first tab when the wait ended).
test('a tab chosen while the shell waits for the server choice stays chosen', { timeout: 120000 }, async (t) => {
  const browser = await openBrowser('shell-early-tab');
  t.after(() => browser.close());
  const { page } = browser;
  await storeLogin(page, LOGIN);
  let statusAnswered = 0;
  // The first status list (which the server choice waits for) is held until the tab is chosen,
  // however long the page takes to load on a busy machine.
  let releaseStatus;
  const statusHeld = new Promise((resolve) => { releaseStatus = resolve; });
  await page.route('**/api', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    const key = `${form.get('_object')}/${form.get('_action')}`;
    const answers = {
      'ConnectionMgr/GetDefaultLandingPage': envelope('FAILURE', '"An internal error occurred."'),
      'VersionMgr/CheckForUpdates': envelope('SUCCESS', '[{"Upgrade":"0"}]'),
      'ConnectionMgr/GetSelectedServerDetails': envelope('SUCCESS', '[]'),
      ...topBarAnswers(),
    };
    if (key === 'OverviewMgr/GetAllServerStatusDetails' && !statusAnswered) {
      statusAnswered = -1;
      await statusHeld;
      statusAnswered = Date.now();
    }
    if (key in answers) await route.fulfill({ status: 200, contentType: 'text/plain', body: answers[key] });
    else await route.fallback();
  });

  await page.goto(`${server.url}/mindex.html`);
  await page.getByRole('tab', { name: 'Servers' }).click();
  await page.locator('#tab-servers[aria-selected="true"]').waitFor();
  releaseStatus();
  while (statusAnswered <= 0) await page.waitForTimeout(100);
  await page.waitForTimeout(1500);
  assert.equal(await page.locator('#tab-servers').getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('#content').getAttribute('data-tab'), 'servers');
  assert.match(page.url(), /#servers$/);
  assert.deepEqual(browser.errors, []);
});

test('each tab shows its page for the chosen server, kept across tab switches', { timeout: 240000 }, async (t) => {
  const env = peers();
  const qorval = await startQorval('shell-tabs-db1');
  t.after(() => qorval.stop());
  const password = fs.readFileSync(path.join(qorval.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('shell-tabs-db1');
  t.after(() => browser.close());
  const { page } = browser;
  await signIn(page, qorval.url, 'admin', password);
  await addServer(page, qorval.url, env, 'db1');
  // Every call the pages send: the run-on-demand tools must not start a run by themselves.
  const sent = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/api')) return;
    const form = new URLSearchParams(request.postData() || '');
    sent.push(`${form.get('_object')}/${form.get('_action')}`);
  });
  await page.goto(`${qorval.url}/mindex.html#servers`);
  await page.locator('#server-select option[value="db1"]').waitFor({ state: 'attached', timeout: 30000 });
  await page.locator('#server-select').selectOption('db1');
  const content = page.locator('#content');

  // A tool's tab: its run button, and its server choice holding db1.
  const tool = (button, select) => async () => {
    await content.getByRole('button', { name: button }).waitFor();
    await content.locator(`${select} option[value="db1"]`).waitFor({ state: 'attached' });
    assert.equal(await content.locator(select).inputValue(), 'db1');
  };
  // Per tab: the page's main control, what it must hold for db1, and the links above it.
  const tabs = [
    { tab: 'Servers', ready: async () => content.locator('#servers-table tr[data-server="db1"]').waitFor(),
      links: ['Servers page', 'Custom objects', 'Disk usage'] },
    { tab: 'Query analyzer', ready: tool('Analyse', '#qa-server'), links: ['Query analyzer page'] },
    { tab: 'Audit log', ready: tool('Read audit log', '#audit-server'), links: ['Audit log page'] },
    { tab: 'Real-time', ready: tool('Record', '#rt-server'), links: ['Profiler page'] },
    { tab: 'Server config', ready: tool('Show variables', '#history-server'),
      links: ['Compare configurations', 'Configuration changes', 'History page'] },
  ];
  // Twice round: the second time each page is the kept one, moved back in.
  for (const round of [1, 2]) {
    for (const { tab, ready, links } of tabs) {
      await page.getByRole('tab', { name: tab, exact: true }).click();
      await ready();
      assert.deepEqual(await content.locator('.tab-menu a').allTextContents(), links, `${tab}: links above the page`);
      if (round === 1) await browser.shot(`tab-${tab.toLowerCase().replace(/\W+/g, '-')}-db1`);
    }
  }
  // Each page's markup was read once.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#content .embedded-page').length), 1);
  // Health updates reach the servers list while it is out of view, and it is still whole.
  await page.waitForTimeout(6000);
  await page.getByRole('tab', { name: 'Servers', exact: true }).click();
  await content.locator('#servers-table tr[data-server="db1"]').waitFor();
  await page.waitForLoadState('networkidle');
  for (const run of ['ShowProblemSQL/', 'ShowAuditLog/', 'RealTimeProfilerMgr/RecordData', 'WayBackMachine/GetVariablesDetails']) {
    assert.ok(!sent.some((key) => key.startsWith(run)), `no run started by itself: ${run}`);
  }
  assert.deepEqual(browser.errors, []);
});
