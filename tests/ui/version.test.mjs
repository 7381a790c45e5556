// Version line of the sign-in page (from the running server) and the update notice of the main
// page with its dismiss button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, envelope, topBarAnswers } from './lib/harness.mjs';

let server;
before(async () => { server = await startQorval('version'); });
after(() => server.stop());

function formOf(request) {
  return new URLSearchParams(request.postData() || '');
}

test('the sign-in page shows the running version', { timeout: 120000 }, async (t) => {
  const browser = await openBrowser('version-login');
  t.after(() => browser.close());
  const { page } = browser;
  const calls = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') calls.push(`${formOf(r).get('_object')}/${formOf(r).get('_action')}`);
  });

  await page.goto(`${server.url}/mlogin.html`);
  const line = page.locator('#version-line');
  await line.waitFor({ state: 'visible' });
  assert.equal(await line.textContent(), 'Version 8.9.7');
  await page.waitForLoadState('networkidle');
  // Only the call that needs no session: a signed-out page is never sent anywhere.
  assert.deepEqual(calls, ['VersionMgr/Version']);
  assert.equal(new URL(page.url()).pathname, '/mlogin.html');
  await browser.shot('login-version');
  assert.deepEqual(browser.errors, []);
});

test('the sign-in page keeps the line hidden when the server names no version', { timeout: 120000 }, async (t) => {
  const browser = await openBrowser('version-login-none');
  t.after(() => browser.close());
  const { page } = browser;
  await page.route('**/api', (route) => route.fulfill({
    status: 200, contentType: 'text/plain', body: envelope('FAILURE', '"An internal error occurred."'),
  }));
  await page.goto(`${server.url}/mlogin.html`);
  await page.waitForLoadState('networkidle');
  assert.equal(await page.locator('#version-line').isHidden(), true);
  assert.deepEqual(browser.errors, []);
});

test('the main page shows a newer version and dismisses it', { timeout: 120000 }, async (t) => {
  const browser = await openBrowser('version-update');
  t.after(() => browser.close());
  const { page } = browser;
  await page.goto(`${server.url}/mlogin.html`);
  await page.evaluate(() => {
    sessionStorage.setItem('HasMointors', '1');
    sessionStorage.setItem('UserName', 'dba');
    sessionStorage.setItem('LoginTime', String(Date.now()));
  });

  // The calls that need a session are answered as the server answers a signed-in user whose
  // endpoint reported 8.9.8; "Version" needs none and goes to the real server.
  const calls = [];
  await page.route('**/api', async (route) => {
    const form = formOf(route.request());
    const key = `${form.get('_object')}/${form.get('_action')}`;
    calls.push({ key, form });
    const answers = {
      'ConnectionMgr/GetDefaultLandingPage': envelope('FAILURE', '"An internal error occurred."'),
      'VersionMgr/CheckForUpdates': envelope('SUCCESS', '[{"Upgrade":"1","Version":"8.9.8","OS":"Linux"}]'),
      'VersionMgr/DismissUpdate': envelope('SUCCESS', '[{"Upgrade":"0"}]'),
      ...topBarAnswers(),
    };
    if (key in answers) await route.fulfill({ status: 200, contentType: 'text/plain', body: answers[key] });
    else await route.fallback();
  });

  await page.goto(`${server.url}/mindex.html`);
  const version = page.locator('#version-notice');
  await version.waitFor({ state: 'visible' });
  assert.equal(await version.textContent(), 'Version 8.9.7');
  const notice = page.locator('#update-notice');
  await notice.waitFor({ state: 'visible' });
  assert.match(await page.locator('#update-text').textContent(), /8\.9\.8/);
  const check = calls.find((c) => c.key === 'VersionMgr/CheckForUpdates');
  assert.ok(check, 'asked for an update');
  assert.equal(check.form.get('IsAutoCheck'), '1', 'an automatic check');
  await browser.shot('update-notice');

  const dismissed = page.waitForRequest((r) => new URLSearchParams(r.postData() || '').get('_action') === 'DismissUpdate');
  await page.locator('#update-dismiss').click();
  await notice.waitFor({ state: 'hidden' });
  await dismissed;
  const dismissCalls = () => calls.filter((c) => c.key === 'VersionMgr/DismissUpdate').length;
  for (let i = 0; i < 50 && dismissCalls() === 0; ++i) await new Promise((r) => setTimeout(r, 100));
  await page.waitForLoadState('networkidle');
  assert.equal(dismissCalls(), 1);
  assert.equal(await version.isVisible(), true, 'the version stays');
  await browser.shot('update-dismissed');
  assert.deepEqual(browser.errors, []);
});
