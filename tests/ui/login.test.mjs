// Login page: posts the form through the shared script, shows the server's refusal as text, and
// signs the administrator in with the initial password; the logout button ends the session.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser } from './lib/harness.mjs';

test('a refused sign-in shows the server message and keeps no flags', { timeout: 120000 }, async (t) => {
  const server = await startQorval('login');
  t.after(() => server.stop());
  const browser = await openBrowser('login');
  t.after(() => browser.close());
  const { page } = browser;

  const posts = [];
  // Sign-in calls only (the page may ask other objects, such as the version line).
  const isLogin = (r) => r.method() === 'POST' && new URLSearchParams(r.postData() || '').get('_object') === 'Login';
  page.on('request', (r) => { if (isLogin(r)) posts.push(r); });

  await page.goto(`${server.url}/mlogin.html`);
  await page.waitForLoadState('networkidle');

  // No password: said on the page, nothing sent.
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('#login-error', { hasText: 'Enter your password.' }).waitFor();
  assert.equal(posts.length, 0);

  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Password').fill('not the password');
  const replyPromise = page.waitForResponse((r) => isLogin(r.request()));
  await page.getByRole('button', { name: 'Sign in' }).click();
  const reply = await replyPromise;

  const request = reply.request();
  assert.notEqual(new URL(request.url()).pathname, '/', 'web-object calls never go to "/"');
  assert.match(request.headers()['content-type'], /^application\/x-www-form-urlencoded/);
  const form = new URLSearchParams(request.postData());
  assert.equal(form.get('_object'), 'Login');
  assert.equal(form.get('_action'), 'Login');
  assert.equal(form.get('username'), 'admin');
  assert.equal(form.get('password'), 'not the password');
  assert.equal(JSON.parse(await reply.text()).STATUS, 'FAILURE');

  const error = page.locator('#login-error');
  await error.waitFor({ state: 'visible' });
  assert.equal(await error.textContent(), 'Authentication failed: Invalid username or password!');
  assert.equal(new URL(page.url()).pathname, '/mlogin.html');
  assert.equal(await page.evaluate(() => sessionStorage.length), 0, 'a refused login stores nothing');
  assert.equal(await page.getByLabel('Password').inputValue(), '', 'the password is cleared for the next try');
  await browser.shot('login-refused');
  assert.deepEqual(browser.errors, []);
});

test('the initial password signs the administrator in; the logout button ends the session', { timeout: 120000 }, async (t) => {
  const server = await startQorval('login-initial');
  t.after(() => server.stop());
  const browser = await openBrowser('login-initial');
  t.after(() => browser.close());
  const { page, context } = browser;

  // The first start wrote the administrator's password into the configuration folder.
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  assert.match(password, /^[A-Za-z0-9]{20}$/);

  await page.goto(`${server.url}/mlogin.html`);
  await page.getByLabel('User name').fill('');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL('**/mindex.html');

  const tabs = page.getByRole('tab');
  await tabs.first().waitFor();
  // Every view, in the order of the tab bits (Alerts, for everyone, after Monitors), then Administration.
  assert.deepEqual(await tabs.allTextContents(), ['Monitors', 'Alerts', 'Real-time', 'Query analyzer', 'Process list', 'Charts',
    'Server config', 'Replication', 'Servers', 'Audit log', 'Administration']);
  assert.equal(await page.locator('#user-name').textContent(), 'admin');
  const cookies = await context.cookies(server.url);
  const session = cookies.find((c) => c.name === 'SessionID');
  assert.ok(session, 'the session cookie is set');
  assert.match(session.value, /^[0-9a-f]{32}$/);
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  await page.waitForLoadState('networkidle');
  await browser.shot('signed-in');

  await page.locator('#user-menu-button').click();
  await page.getByRole('menuitem', { name: 'Log out' }).click();
  await page.waitForURL('**/mlogin.html');
  await page.locator('#login-form').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);

  // The server ended the session: the old cookie no longer opens anything.
  const reply = await page.request.post(`${server.url}/api`, {
    headers: { Cookie: `SessionID=${session.value}` },
    form: { _object: 'ConnectionMgr', _action: 'GetDefaultLandingPage' },
  });
  assert.equal(JSON.parse(await reply.text()).STATUS, 'REDIRECT');
  assert.deepEqual(browser.errors, []);
});
