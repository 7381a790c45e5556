// One server selection across the top bar and the pages with a chooser of their own: a server
// picked in the process list's, the profiler's or the audit log's chooser becomes the top bar's
// choice (kept over a reload); a choice in the top bar moves the page's chooser; the dashboard
// opened on a server from its address names that server in the top bar and charts the server
// the top bar then picks. Then a user whose tags let none of the (tagged) servers through: the
// user form asks before saving it, and the user is told that servers exist and whom to ask,
// not "no servers yet". Two servers on the loopback MariaDB, at the three widths.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, addServer } from './lib/harness.mjs';

const WIDTHS = [1024, 1366, 1920];

test('the top bar and the pages name one server', { timeout: 300000 }, async (t) => {
  const env = peers();
  const server = await startQorval('topbar');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('topbar');
  t.after(() => browser.close());
  const { page } = browser;
  const errors = [];
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });

  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1');
  await addServer(page, server.url, env, 'db2');

  const bar = page.locator('#server-select');
  // The bar's options come with the first status reply.
  const barLists = async () => page.waitForFunction(() => document.querySelectorAll('#server-select option[value="db2"]').length === 1);
  const agree = async (chooser, name) => {
    await page.waitForFunction(({ id, want }) => document.getElementById(id).value === want
      && document.getElementById('server-select').value === want, { id: chooser, want: name }, { timeout: 20000 })
      .catch(async () => {
        throw new Error(`${chooser} reads "${await page.locator(`#${chooser}`).inputValue()}", the top bar "${await bar.inputValue()}"; ${name} expected`);
      });
  };

  const widths = WIDTHS;
  for (const [n, [file, chooser]] of [['mprocesslist.html', 'pl-server'], ['mrealtime.html', 'rt-server'], ['mauditlog.html', 'audit-server']].entries()) {
    await page.setViewportSize({ width: widths[n], height: 900 });
    await page.goto(`${server.url}/${file}`);
    await barLists();
    await page.waitForFunction((id) => document.querySelectorAll(`#${id} option[value="db2"]`).length === 1, chooser);
    // Picked in the page's chooser: the top bar follows, and a reload keeps it on both.
    const first = n % 2 === 0 ? 'db2' : 'db1';
    const other = first === 'db2' ? 'db1' : 'db2';
    await page.locator(`#${chooser}`).selectOption(first);
    await agree(chooser, first);
    await page.reload();
    await barLists();
    await agree(chooser, first);
    // Picked in the top bar: the page's chooser follows.
    await bar.selectOption(other);
    await agree(chooser, other);
  }

  // The dashboard opened for db2 by its address names db2 in the top bar.
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.goto(`${server.url}/mdashboard.html#dashboard=Overview&server=db2`);
  await barLists();
  await page.waitForFunction(() => document.getElementById('server-select').value === 'db2', null, { timeout: 20000 });
  assert.deepEqual(await page.locator('#dash-servers').evaluate((s) => [...s.selectedOptions].map((o) => o.value)), ['db2']);
  // A server picked in the top bar is the one charted.
  await bar.selectOption('db1');
  await page.waitForFunction(() => [...document.getElementById('dash-servers').selectedOptions].map((o) => o.value).join() === 'db1',
    null, { timeout: 20000 });
  assert.match(await page.evaluate(() => window.location.hash), /server=db1/);
  // The shell's Charts tab starts on the kept choice.
  await page.goto(`${server.url}/mindex.html#charts`);
  await page.waitForFunction(() => {
    const chooser = document.getElementById('dash-servers');
    return chooser && [...chooser.selectedOptions].map((o) => o.value).join() === 'db1'
      && document.getElementById('server-select').value === 'db1';
  }, null, { timeout: 20000 });

  // Both servers tagged "prod"; a user that may see only "qa" servers is asked about first.
  for (const name of ['db1', 'db2']) {
    const edited = await page.evaluate(async (server) => (await fetch('api', { method: 'POST', body: new URLSearchParams({
      _object: 'ConnectionMgr', _action: 'Edit', name: server, name_old: server, action_type: 'Edit', tags: 'prod' }) })).text(), name);
    assert.match(edited, /"SUCCESS"/, edited);
  }
  await page.goto(`${server.url}/musers.html`);
  await page.locator('#server-select option[value="db2"]').waitFor({ state: 'attached' });
  await page.getByRole('button', { name: 'Add user' }).click();
  await page.getByLabel('User name').fill('qa-viewer');
  await page.getByLabel('Password', { exact: true }).fill('Qa-view3r!');
  await page.getByLabel('Repeat the password').fill('Qa-view3r!');
  await page.getByLabel('Allowed tags', { exact: true }).fill('qa');
  await page.getByRole('button', { name: 'Save user' }).click();
  const ask = page.getByRole('dialog', { name: 'Save "qa-viewer" without any server?' });
  await ask.getByText('sees none of the 2 servers listed').waitFor();
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.locator('#users-table tr[data-user="qa-viewer"]').count(), 0);
  await page.getByRole('button', { name: 'Save user' }).click();
  await ask.getByRole('button', { name: 'Save user' }).click();
  await page.locator('#users-table tr[data-user="qa-viewer"]').waitFor();

  // Signed in as that user: the pages say the servers are there and whom to ask.
  const viewer = await openBrowser('topbar-viewer');
  t.after(() => viewer.close());
  await signIn(viewer.page, server.url, 'qa-viewer', 'Qa-view3r!');
  for (const width of WIDTHS) {
    await viewer.page.setViewportSize({ width, height: 800 });
    await viewer.page.goto(`${server.url}/mindex.html#monitors`);
    await viewer.page.getByText('Servers are defined, but your account may see none of them').first().waitFor({ timeout: 15000 })
      .catch(async (err) => { throw new Error(`${err.message}\n${(await viewer.page.locator('body').textContent()).slice(0, 1500)}`); });
    assert.match(await viewer.page.locator('body').textContent(), /Ask an administrator to give you, or your role, the tags/);
    assert.doesNotMatch(await viewer.page.locator('body').textContent(), /No servers yet/);
    assert.equal(await viewer.page.locator('#server-select option').first().textContent(), 'No server you may see');
  }
  await viewer.page.goto(`${server.url}/malerts.html`);
  await viewer.page.getByText('Servers are defined, but your account may see none of them').waitFor();

  assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
});
