// Start-up gate: while the service loads its servers the browser sees the waiting page, which
// uses only the start-up assets and moves on to the login page by itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser } from './lib/harness.mjs';

// The waiting page may only use what the server hands out while the gate is closed.
const STARTUP_ASSETS = ['/mmigrationwaiter.html', '/img/busy.gif', '/img/mark.svg', '/css/qorval_new.css', '/favicon.ico'];

test('a slow start shows the waiting page, then the login page', { timeout: 120000 }, async (t) => {
  const browser = await openBrowser('startup');
  t.after(() => browser.close());
  const server = await startQorval('startup', { QORVAL_TEST_STARTUP_DELAY_MS: '8000' });
  t.after(() => server.stop());
  const { page } = browser;

  const seen = [];
  page.on('response', (r) => seen.push({ path: new URL(r.url()).pathname, status: r.status() }));

  const first = await page.goto(`${server.url}/`);
  assert.equal(new URL(page.url()).pathname, '/mmigrationwaiter.html');
  assert.equal(first.status(), 200);
  await page.getByRole('heading', { name: 'Qorval is starting' }).waitFor();
  assert.ok(await page.locator('meta[http-equiv="refresh"][content="3"]').count(), 'reloads itself every 3 s');
  await page.waitForFunction(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0));
  await browser.shot('waiting');

  const waitingPhase = seen.filter((r) => r.path !== '/');
  assert.ok(waitingPhase.length >= 3, `page and its assets were requested: ${JSON.stringify(seen)}`);
  for (const r of waitingPhase) {
    assert.ok(STARTUP_ASSETS.includes(r.path.toLowerCase()), `not a start-up asset: ${r.path}`);
    assert.equal(r.status, 200, `${r.path} answered ${r.status}`);
  }

  await page.waitForURL('**/mlogin.html', { timeout: 60000 });
  await page.locator('#login-form').waitFor();
  await page.waitForLoadState('networkidle');
  await browser.shot('after-start');
  assert.deepEqual(browser.errors, []);
});
