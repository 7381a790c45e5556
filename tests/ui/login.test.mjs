// Login page: posts the form through the shared script and shows the server's refusal as text.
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
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(r); });

  await page.goto(`${server.url}/mlogin.html`);
  await page.waitForLoadState('networkidle');

  // No password: said on the page, nothing sent.
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('#login-error', { hasText: 'Enter your password.' }).waitFor();
  assert.equal(posts.length, 0);

  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Password').fill('not the password');
  const replyPromise = page.waitForResponse((r) => r.request().method() === 'POST');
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
