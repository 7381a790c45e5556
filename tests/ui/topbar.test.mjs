// One server selection across the top bar and the pages with a chooser of their own: a server
// picked in the process list's, the profiler's or the audit log's chooser becomes the top bar's
// choice (kept over a reload); a choice in the top bar moves the page's chooser; the dashboard
// opened on a server from its address names that server in the top bar and charts the server
// the top bar then picks. Two servers on the loopback MariaDB, at the three widths a page is
// checked at.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, addServer } from './lib/harness.mjs';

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

  const widths = [1024, 1366, 1920];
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

  assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
});
