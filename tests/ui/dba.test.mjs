// The pages as a database administrator meets them in the first hour, against a real MariaDB:
// the first-run call, checks before sending, server health in the list, the long connection
// test, a view-only user's controls and refusals, the top bar on every page, 1024 px and the
// keyboard. Screenshots land in the artefacts at 1366x850 (and 1024 / 1920 where it matters).
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, startAgain, openBrowser, peers, signIn, waitForSamples, routeFetch, replyText } from './lib/harness.mjs';

const env = peers();
let server;
let password;
let browser;
let page;
const LONG_NAME = `reporting-replica-${'x'.repeat(100)}-eu`;

before(async () => {
  server = await startQorval('dba');
  password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  browser = await openBrowser('dba');
  page = browser.page;
  await page.setViewportSize({ width: 1366, height: 850 });
});
after(async () => {
  await browser.close();
  await server.stop();
});

/** A loopback port where nothing listens. */
function closedPort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/** Requests of one object/action the page sends from now on. */
function countCalls(p, action) {
  const seen = [];
  p.on('request', (r) => {
    if (!r.url().endsWith('/api')) return;
    const form = new URLSearchParams(r.postData() || '');
    if (form.get('_action') === action) seen.push(form);
  });
  return seen;
}

/** Waits for the reply of the next call of that action. */
function replyOf(p, action) {
  return p.waitForResponse((r) => r.url().endsWith('/api') &&
    new URLSearchParams(r.request().postData() || '').get('_action') === action);
}

async function fillServer(p, { name, port, tags = '' }) {
  await p.getByLabel('Name', { exact: true }).fill(name);
  await p.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await p.getByLabel('Port', { exact: true }).fill(String(port));
  await p.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await p.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await p.getByLabel('Tags').fill(tags);
}

/** The field message beside an input, and that the input has the focus. */
async function fieldMessage(p, label, text) {
  const input = p.getByLabel(label, { exact: true });
  const id = await input.getAttribute('aria-describedby');
  assert.ok(id, `${label} has a message`);
  assert.equal(await p.locator(`#${id}`).textContent(), text);
  assert.equal(await input.evaluate((el) => el === document.activeElement), true, `${label} has the focus`);
}

/** No horizontal scrolling, and every element of the selector inside the viewport. */
async function assertFits(p, selector, width) {
  assert.ok(await p.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth), 'no horizontal scroll');
  for (const box of await p.locator(selector).evaluateAll((els) => els.map((el) => el.getBoundingClientRect().right))) {
    assert.ok(box <= width, `${selector} ends at ${box}`);
  }
}

test('first run: one call to add the first server, kept dismissed; only views that exist', { timeout: 120000 }, async () => {
  await signIn(page, server.url, '', password);
  await page.locator('#first-run').getByRole('heading', { name: 'Add your first server' }).waitFor();
  assert.deepEqual(await page.getByRole('tab').allTextContents(),
    ['Monitors', 'Alerts', 'Real-time', 'Query analyzer', 'Process list', 'Charts', 'Server config', 'Replication', 'Servers', 'Audit log', 'Administration']);
  assert.equal(await page.locator('#server-select').textContent(), 'No servers yet');
  await browser.shot('first-run');

  const kept = replyOf(page, 'SetOnboardingPopupStatus');
  await page.locator('#first-run').getByRole('button', { name: 'Not now' }).click();
  assert.equal(await page.locator('#first-run').count(), 0);
  assert.equal((await kept).status(), 200);
  await page.reload();
  await page.waitForFunction(() => Number(document.documentElement.dataset.statusReplies) >= 1);
  assert.equal(await page.locator('#first-run').count(), 0, 'the dismissal is kept');
  assert.deepEqual(browser.errors, []);
});

test('the server form checks before sending and says what it did', { timeout: 120000 }, async () => {
  await page.goto(`${server.url}/mservers.html#add`);
  await page.locator('#server-form').waitFor();
  const creates = countCalls(page, 'Create');

  // Required name, then a port that is no port, then an interval out of range.
  await page.getByLabel('Name', { exact: true }).fill('');
  await page.getByRole('button', { name: 'Add server' }).last().click();
  await fieldMessage(page, 'Name', 'Enter a name for the server.');
  await browser.shot('check-name');
  await fillServer(page, { name: 'db-ok', port: 'abc' });
  await page.getByLabel('Name', { exact: true }).press('Enter');
  await fieldMessage(page, 'Port', 'Enter a port from 1 to 65535.');
  for (const bad of ['0', '65536', '-1', '3306x']) {
    await page.getByLabel('Port', { exact: true }).fill(bad);
    await page.getByLabel('Port', { exact: true }).press('Enter');
    await fieldMessage(page, 'Port', 'Enter a port from 1 to 65535.');
  }
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('Collection interval', { exact: true }).fill('-3');
  await page.getByLabel('Port', { exact: true }).press('Enter');
  await fieldMessage(page, 'Collection interval', 'Enter a collection interval from 1 to 1440 minutes.');
  await browser.shot('check-interval');
  assert.equal(creates.length, 0, 'nothing was sent');

  await page.getByLabel('Collection interval', { exact: true }).fill('1');
  await page.getByLabel('Tags').fill('prod eu');
  await page.getByRole('button', { name: 'Add server' }).last().click();
  await page.locator('#servers-ok', { hasText: 'Connection db-ok creation successful' }).waitFor();
  assert.equal(await page.locator('#servers-ok').evaluate((el) => el.getBoundingClientRect().top >= 0 && el.getBoundingClientRect().bottom <= innerHeight), true, 'in view');

  // The next action clears the success; a name the list holds (any letter case) is refused here.
  await page.getByRole('button', { name: 'Add server' }).first().click();
  assert.equal(await page.locator('#servers-ok').isHidden(), true, 'the last message is gone');
  await fillServer(page, { name: 'DB-OK', port: env.MARIADB_PORT });
  await page.getByRole('button', { name: 'Add server' }).last().click();
  await fieldMessage(page, 'Name', 'A server named "DB-OK" exists already. Choose another name.');
  assert.equal(creates.length, 1);

  // A server nobody answers for, and one with a long name: both are taken once the user says so.
  const addAnyway = () => page.getByRole('dialog', { name: 'The server does not answer' }).getByRole('button', { name: 'Add anyway' }).click();
  await fillServer(page, { name: 'db-broken', port: await closedPort(), tags: 'staging' });
  await page.getByRole('button', { name: 'Add server' }).last().click();
  await addAnyway();
  await page.locator('#servers-ok', { hasText: 'Connection db-broken creation successful' }).waitFor();
  await page.getByRole('button', { name: 'Add server' }).first().click();
  await fillServer(page, { name: LONG_NAME, port: await closedPort(), tags: `analytics ${'t'.repeat(60)}` });
  await page.getByRole('button', { name: 'Add server' }).last().click();
  await addAnyway();
  await page.locator('#servers-ok', { hasText: 'creation successful' }).waitFor();
  assert.deepEqual(browser.errors, []);
});

test('server health in the list: dots, counts, refresh in place, search, sort, long names', { timeout: 180000 }, async () => {
  // The availability is the one the alert counts keep: known from the stores at start, so the
  // working server has collected once and the service starts again.
  await waitForSamples(server.configDir, 'db-ok', 30000);
  await page.goto('about:blank');  // no page polls a stopped service
  await server.stop();
  server = await startAgain(server);
  await signIn(page, server.url, '', password);
  await page.goto(`${server.url}/mservers.html`);
  await page.evaluate(() => { window.sameDocument = true; });
  const statusCalls = countCalls(page, 'GetAllServerStatusDetails');
  const row = (name) => page.locator(`#servers-table tr[data-server="${name}"]`);
  await row('db-broken').locator('td.status-cell[data-state="Not available"] .sev-dot.sev-critical').waitFor();
  await row('db-ok').locator('td.status-cell[data-state="Available"] .sev-dot.sev-ok').waitFor();
  assert.equal(await page.locator('#servers-table tr[data-server] td.status-cell').count(), 3);
  await browser.shot('health');

  // Later replies change the rows in place: alert counts beside the dot, no reload, the same row.
  await row('db-ok').evaluate((el) => { el.keptRow = true; });
  // The other collecting servers keep their own real events (the broken one its availability
  // alert), so the top bar's total is theirs plus the 7 given to db-ok.
  let others = 0;
  await page.route('**/api', async (route) => {
    const form = new URLSearchParams(route.request().postData() || '');
    if (form.get('_action') !== 'GetAllServerStatusDetails') return route.fallback();
    const reply = await routeFetch(route);
    if (!reply) return;
    const text = await replyText(route, reply);
    if (text === null) return;
    const body = JSON.parse(text);
    others = 0;
    for (const s of body.RESPONSE) {
      if (s.Name === 'db-ok') Object.assign(s, { Critical: '2', Warnings: '5' });
      else if (s.IsCapture === '1') others += (Number(s.Critical) || 0) + (Number(s.Warnings) || 0);
    }
    return route.fulfill({ response: reply, body: JSON.stringify(body) });
  });
  await row('db-ok').locator('.sev-badge.sev-critical', { hasText: '2' }).waitFor();
  assert.equal(await row('db-ok').locator('.sev-badge.sev-warning').textContent(), '5');
  assert.equal(await row('db-ok').locator('td.status-cell').getAttribute('title'), 'Available: 2 critical, 5 warning alerts');
  assert.match(await page.locator('#alert-indicator').getAttribute('class'), /sev-critical/);
  assert.equal(await page.locator('#alert-count').textContent(), String(7 + others));
  assert.equal(await page.evaluate(() => window.sameDocument), true, 'no reload');
  assert.equal(await row('db-ok').evaluate((el) => el.keptRow === true), true, 'the row is updated, not rebuilt');
  await browser.shot('health-alerts');
  await page.unroute('**/api');

  // One status request per refresh: it is the top bar's, shared by the list.
  const before = statusCalls.length;
  await page.waitForResponse((r) => new URLSearchParams(r.request().postData() || '').get('_action') === 'GetAllServerStatusDetails');
  assert.equal(statusCalls.length, before + 1);

  // Search by name or tag; sort by any column.
  await page.getByLabel('Search by name or tag').fill('staging');
  assert.deepEqual(await page.locator('#servers-table tr[data-server]').evaluateAll((rs) => rs.map((r) => r.dataset.server)), ['db-broken']);
  await page.getByLabel('Search by name or tag').fill('DB-');
  assert.equal(await page.locator('#servers-table tr[data-server]').count(), 2);
  await page.getByLabel('Search by name or tag').fill('');
  await page.getByRole('button', { name: 'Name', exact: true }).click();
  assert.equal(await page.locator('th[data-key="name"]').getAttribute('aria-sort'), 'descending');
  assert.deepEqual(await page.locator('#servers-table tr[data-server]').evaluateAll((rs) => rs.map((r) => r.dataset.server)),
    [LONG_NAME, 'db-ok', 'db-broken']);
  await page.getByRole('button', { name: 'Status', exact: true }).click();
  assert.equal(await page.locator('#servers-table tr[data-server]').first().getAttribute('data-server'), 'db-broken');

  // The long name is cut with its full text on hover; the actions stay in view at 1366 and 1024.
  const name = row(LONG_NAME).locator('td.name-cell .ellipsis');
  assert.equal(await name.getAttribute('title'), LONG_NAME);
  assert.ok(await name.evaluate((el) => el.scrollWidth > el.clientWidth), 'ellipsised');
  for (const width of [1366, 1024]) {
    await page.setViewportSize({ width, height: 850 });
    await assertFits(page, '#servers-table tr[data-server] td.row-actions .btn', width);
    await browser.shot(`servers-list-${width}`);
  }
  await page.setViewportSize({ width: 1366, height: 850 });
  assert.deepEqual(browser.errors, []);
});

test('one top bar on every page: the server selector is filled and its choice survives a reload', { timeout: 120000 }, async () => {
  for (const pagePath of ['mindex.html#servers', 'mservers.html', 'musers.html']) {
    await page.goto(`${server.url}/${pagePath}`);
    await page.locator('#server-select option[value="db-ok"]').waitFor({ state: 'attached' });
    assert.deepEqual(await page.locator('#server-select option').allTextContents(),
      ['Choose a server…', 'db-broken', 'db-ok', LONG_NAME]);
    for (const id of ['alert-indicator', 'user-menu-button']) assert.equal(await page.locator(`#${id}`).count(), 1);
    assert.equal(await page.locator('#tab-servers').count(), 1, `the tab bar on ${pagePath}`);
  }
  // From a separate page the tab bar leads back to the shell's tab.
  await page.getByRole('tab', { name: 'Servers' }).click();
  await page.waitForURL('**/mindex.html#servers');

  const kept = replyOf(page, 'Go');
  await page.locator('#server-select').selectOption('db-ok');
  assert.equal((await kept).status(), 200);
  await page.reload();
  await page.locator('#server-select option[value="db-ok"]').waitFor({ state: 'attached' });
  await page.waitForFunction(() => document.getElementById('server-select').value === 'db-ok');
  await browser.shot('top-bar');
  assert.deepEqual(browser.errors, []);
});

test('a connection test against a port that never answers: spinner, one request, a readable end', { timeout: 180000 }, async (t) => {
  // A listener that accepts and never says a word: the client waits for the greeting.
  const silent = net.createServer(() => {});
  const sockets = [];
  silent.on('connection', (s) => sockets.push(s));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  t.after(() => { for (const s of sockets) s.destroy(); silent.close(); });
  const port = silent.address().port;

  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).first().click();
  await fillServer(page, { name: 'db-silent', port });
  const tests = countCalls(page, 'TestMySQLConnection');
  const button = page.getByRole('button', { name: /Test MySQL connection|Testing…/ });
  await button.click();
  await page.getByRole('button', { name: 'Testing…' }).waitFor();
  assert.equal(await button.isDisabled(), true);
  assert.equal(await button.locator('.spinner').count(), 1);
  assert.equal(await page.locator('#server-form-result.form-pending').textContent(),
    `Connecting to 127.0.0.1:${port}… (gives up after 30 s)`);
  await browser.shot('test-pending');
  await button.click({ force: true });
  await page.getByLabel('Name', { exact: true }).press('Tab');

  const result = page.locator('#server-form-result.form-error');
  await result.waitFor({ timeout: 120000 });
  assert.equal(await result.locator('.result-line').textContent(),
    `Could not reach 127.0.0.1:${port}: connection timed out after 30 s`);
  await result.locator('summary', { hasText: 'Details' }).click();
  assert.match(await result.locator('.details-text').textContent(), /Failed to connect to MySQL: /);
  assert.equal(tests.length, 1, 'sent once');
  assert.equal(await page.getByRole('button', { name: 'Test MySQL connection' }).isEnabled(), true);
  await browser.shot('test-timeout');
  await page.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(browser.errors, []);
});

test('a view-only user: disabled controls that say why, and refusals in words', { timeout: 120000 }, async (t) => {
  // The administrator adds the user; the role chooser starts empty and must be picked.
  await page.goto(`${server.url}/musers.html`);
  await page.getByRole('button', { name: 'Add user' }).click();
  await page.getByLabel('User name').fill('viewer');
  await page.getByLabel('Password', { exact: true }).fill('Viewer-pw1');
  await page.getByLabel('Repeat the password').fill('Viewer-pw1');
  await page.getByLabel('Allowed tags', { exact: true }).fill('prod');
  await page.getByLabel('The rights of a role').check();
  assert.equal(await page.getByLabel('Role', { exact: true }).inputValue(), '');
  assert.equal(await page.getByLabel('Role', { exact: true }).locator('option:checked').textContent(), 'Choose a role…');
  await page.getByRole('button', { name: 'Save user' }).click();
  await fieldMessage(page, 'Role', 'Choose a role, or give the user rights of its own.');
  await browser.shot('role-choice');
  await page.getByLabel('Rights of its own').check();
  await page.getByRole('button', { name: 'Save user' }).click();
  await page.locator('#users-ok', { hasText: 'The user "viewer" was added.' }).waitFor();

  const second = await openBrowser('dba-viewer');
  t.after(() => second.close());
  const p = second.page;
  await p.setViewportSize({ width: 1366, height: 850 });
  await signIn(p, server.url, 'viewer', 'Viewer-pw1');
  await p.goto(`${server.url}/mservers.html`);
  const row = p.locator('#servers-table tr[data-server="db-ok"]');
  await row.waitFor();
  const why = 'Your account may not add, change or delete servers. An administrator can give you the right "Edit servers".';
  for (const control of [p.getByRole('button', { name: 'Add server' }), row.getByRole('button', { name: 'Edit' }),
    row.getByRole('button', { name: 'Duplicate' }), row.getByRole('button', { name: 'Delete' })]) {
    assert.equal(await control.isDisabled(), true);
    assert.equal(await control.getAttribute('title'), why);
  }
  await second.shot('viewer-servers');

  // Should a control slip through, the server's refusal and its reason read beside the row.
  await row.getByRole('button', { name: 'Delete' }).evaluate((b) => { b.disabled = false; });
  await row.getByRole('button', { name: 'Delete' }).click();
  await p.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await p.locator('#servers-table tr.row-message',
    { hasText: "You don't have sufficient permission to delete a server." }).waitFor();
  await second.shot('viewer-refused');
  await row.getByRole('button', { name: 'Edit' }).evaluate((b) => { b.disabled = false; });
  await row.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await p.locator('#servers-table tr.row-message').count(), 0, 'cleared by the next action');
  await p.getByRole('button', { name: 'Save changes' }).click();
  const refusal = p.locator('#server-form-result.form-error .result-line');
  await refusal.waitFor();
  assert.notEqual(await refusal.textContent(), 'The request failed.');
  await second.shot('viewer-edit-refused');
  assert.deepEqual(second.errors, []);
});

test('1024 px: every tab and control reachable; 1920 px: the width is used', { timeout: 120000 }, async () => {
  await page.setViewportSize({ width: 1024, height: 768 });
  for (const pagePath of ['mindex.html#servers', 'mservers.html', 'musers.html', 'mroles.html']) {
    await page.goto(`${server.url}/${pagePath}`);
    await page.locator('#server-select option[value="db-ok"]').waitFor({ state: 'attached' });
    await assertFits(page, '.tabbar [role="tab"], .topbar > *', 1024);
    await browser.shot(`${pagePath.replace(/\W.*$/, '')}-1024`);
  }
  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).first().click();
  await assertFits(page, '#server-form input, #server-form select, #server-form button', 1024);
  await browser.shot('server-form-1024');

  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.goto(`${server.url}/musers.html`);
  await page.locator('#users-table tr[data-user="viewer"]').waitFor();
  const width = await page.locator('#users-table').evaluate((el) => el.getBoundingClientRect().width);
  assert.ok(width > 1800, `the users table is ${width} px wide`);
  await browser.shot('users-1920');
  await page.setViewportSize({ width: 1366, height: 850 });
  assert.deepEqual(browser.errors, []);
});

test('keyboard: arrows between tabs, Enter submits, focus returns to the opener', { timeout: 120000 }, async () => {
  await page.goto(`${server.url}/mindex.html#servers`);
  await page.locator('#tab-servers[aria-selected="true"]').waitFor();
  await page.locator('#tab-servers').focus();
  await page.keyboard.press('ArrowRight');
  await page.locator('#tab-auditlog[aria-selected="true"]').waitFor();
  assert.match(page.url(), /#auditlog$/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-auditlog');
  await page.keyboard.press('ArrowRight');
  await page.locator('#tab-admin[aria-selected="true"]').waitFor();
  assert.match(page.url(), /#admin$/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-admin');
  await page.keyboard.press('ArrowLeft');
  await page.locator('#tab-auditlog[aria-selected="true"]').waitFor();
  await page.keyboard.press('ArrowLeft');
  await page.locator('#tab-servers[aria-selected="true"]').waitFor();

  // The token form: Enter in the description creates the token.
  await page.goto(`${server.url}/musers.html`);
  await page.locator('#token-user option[value="viewer"]').waitFor({ state: 'attached' });
  await page.getByLabel('User', { exact: true }).selectOption('viewer');
  await page.getByLabel('Description').fill('backup job');
  await page.getByLabel('Description').press('Enter');
  await page.locator('#token-new').waitFor();

  // A dialog gives the focus back to the control that opened it.
  const remove = page.locator('#users-table tr[data-user="viewer"]').getByRole('button', { name: 'Delete' });
  await remove.click();
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  await remove.evaluate((el) => new Promise((resolve) => {
    const check = () => (el === document.activeElement ? resolve() : requestAnimationFrame(check));
    check();
  }));
  await page.locator('#user-menu-button').click();
  await page.getByRole('menuitem', { name: 'Change password' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'user-menu-button');
  await browser.shot('keyboard');
  assert.deepEqual(browser.errors, []);
});
