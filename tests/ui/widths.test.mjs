// Every page at the widths people use (1024, 1366 and 1920 px) with a server on the loopback
// MariaDB: no horizontal scrolling of the page, no control drawn over another, row actions on
// one line, table cells that stay table cells (their row's divider runs through). The shell's
// tabs are taken both with a server chosen in the top bar and without. A screenshot of each page
// at each width is kept with the artefacts.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, addServer } from './lib/harness.mjs';

const WIDTHS = [1024, 1366, 1920];

// The pages on their own, with the address each needs to show something.
const PAGES = [
  'mservers.html', 'mmonitors.html#server=db1', 'mmonitortrendreports.html', 'moverview.html',
  'mdashboard.html#dashboard=Overview&server=db1', 'mgraph.html#gid=2&cid=1&server=db1', 'mprocesslist.html',
  'mrealtime.html', 'queryanalyzer.html', 'mauditlog.html', 'mreplication.html', 'mcompare.html', 'mhistory.html',
  'mconfigchanges.html', 'mdiskusage.html', 'malerts.html', 'mcustomobjects.html', 'mcustomize.html',
  'mversions.html', 'mscripts.html', 'musers.html', 'mroles.html', 'msettings.html', 'mlog.html',
];

// What is wrong with the layout of the page as drawn now (runs in the page).
function layoutFaults() {
  const faults = [];
  const describe = (el) => {
    const text = (el.getAttribute('aria-label') || el.textContent || el.value || '').trim().replace(/\s+/g, ' ').slice(0, 30);
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${text ? ` "${text}"` : ''}`;
  };
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return null;
    if (getComputedStyle(el).visibility === 'hidden' || el.closest('dialog:not([open])')) return null;
    return r;
  };
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth + 1) faults.push(`the page scrolls sideways (${root.scrollWidth} px wide in ${root.clientWidth} px)`);

  const controls = [...document.querySelectorAll('button, input:not([type="hidden"]), select, textarea, a[href], [role="tab"], summary')]
    .map((el) => ({ el, r: shown(el) })).filter((c) => c.r);
  for (let i = 0; i < controls.length; i += 1) {
    for (let j = i + 1; j < controls.length; j += 1) {
      const a = controls[i];
      const b = controls[j];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const label = a.el.closest('label');
      if (label && label.contains(b.el)) continue;
      const across = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const down = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (across > 2 && down > 2) faults.push(`${describe(a.el)} overlaps ${describe(b.el)}`);
    }
  }

  // A line of row actions ends where an action starts below the ones before it.
  for (const cell of document.querySelectorAll('td.row-actions')) {
    const boxes = [...cell.children].map(shown).filter(Boolean).sort((a, b) => a.top - b.top);
    let lines = 0;
    let bottom = -Infinity;
    for (const box of boxes) {
      if (box.top >= bottom - 1) {
        lines += 1;
        bottom = box.bottom;
      } else {
        bottom = Math.max(bottom, box.bottom);
      }
    }
    if (lines > 1) faults.push(`row actions wrap to ${lines} lines: ${describe(cell)}`);
  }
  // A row's actions are in view without scrolling sideways (a long name must not push them out).
  for (const button of document.querySelectorAll('td.row-actions button, td.row-actions a[href]')) {
    const box = shown(button);
    if (box && (box.right > root.clientWidth + 1 || box.left < 0)) faults.push(`a row action is out of view: ${describe(button)}`);
  }
  // A row whose cells end short of the table leaves its divider broken off.
  for (const row of document.querySelectorAll('table.data tr')) {
    const last = row.cells[row.cells.length - 1];
    const box = shown(row);
    if (!last || !box || !shown(last)) continue;
    if (box.right - last.getBoundingClientRect().right > 2) faults.push(`a row ends short of its table: ${describe(row)}`);
  }
  for (const cell of document.querySelectorAll('table.data td, table.data th')) {
    const display = getComputedStyle(cell).display;
    if (display !== 'table-cell' && display !== 'none') faults.push(`a cell is drawn as ${display}, its row's divider breaks: ${describe(cell)}`);
  }
  return [...new Set(faults)];
}

test('every page at 1024, 1366 and 1920 px', { timeout: 570000 }, async (t) => {
  const env = peers();
  const server = await startQorval('widths');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('widths');
  t.after(() => browser.close());
  const { page } = browser;
  const faults = [];

  // Two frames after a change: the resize handlers have run and the layout is the one shown.
  const painted = () => page.evaluate(() => new Promise((resolve) => {
    requestAnimationFrame(() => requestAnimationFrame(resolve));
  }));
  // Settles a page: its requests answered (pages that poll are let be after a while).
  const settle = async () => {
    await page.waitForLoadState('load');
    await page.waitForLoadState('networkidle', { timeout: 8000 }).catch(() => {});
    await painted();
  };
  const check = async (name) => {
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      await painted();
      for (const fault of await page.evaluate(layoutFaults)) faults.push(`${name} at ${width} px: ${fault}`);
      await browser.shot(`${name.replace(/[^a-z0-9]+/gi, '-')}-${width}`);
    }
  };

  await page.setViewportSize({ width: 1024, height: 800 });
  await page.goto(`${server.url}/mlogin.html`);
  await settle();
  await check('mlogin');
  await signIn(page, server.url, 'admin', password);
  await addServer(page, server.url, env, 'db1');
  // A user with a long name and long tags, as the users list must hold them.
  const created = await page.evaluate(async () => (await fetch('api', { method: 'POST', body: new URLSearchParams({
    _object: 'UserMgr', _action: 'CreateUser', authtype: 'qorvalauth', username: `viewer-of-the-night-shift-${'x'.repeat(40)}`,
    _old_username: '', allowed_tags: 'production-eu-west,production-us-east,staging', disallowed_tags: 'legacy-replicas-kept-for-audit',
    customDashboardName: '', _is_notchanged: 'off', password: 'Viewer-pw1', assignRole: 'on', roleId: '1' }) })).text());
  assert.match(created, /"SUCCESS"/, created);

  for (const address of PAGES) {
    await page.setViewportSize({ width: 1024, height: 800 });
    await page.goto('about:blank');
    await page.goto(`${server.url}/${address}`);
    await settle();
    await check(address.replace(/\.html.*$/, ''));
  }

  // The shell's tabs, without a server chosen and with db1 chosen in the top bar.
  await page.setViewportSize({ width: 1024, height: 800 });
  await page.goto(`${server.url}/mindex.html`);
  await page.getByRole('tab').first().waitFor();
  const tabs = await page.getByRole('tab').evaluateAll((links) => links.map((a) => a.id.replace(/^tab-/, '')));
  assert.ok(tabs.length >= 10, tabs.join());
  for (const chosen of ['', 'db1']) {
    await page.setViewportSize({ width: 1024, height: 800 });
    await page.locator('#server-select option[value="db1"]').waitFor({ state: 'attached', timeout: 30000 });
    if (await page.locator('#server-select').inputValue() !== chosen) await page.locator('#server-select').selectOption(chosen);
    for (const id of tabs) {
      await page.setViewportSize({ width: 1024, height: 800 });
      await page.locator(`#tab-${id}`).click();
      await page.locator(`#content[data-tab="${id}"]:not([aria-busy])`).waitFor();
      await settle();
      await check(`tab-${id}${chosen ? `-${chosen}` : ''}`);
    }
  }

  assert.deepEqual(faults, []);
  assert.deepEqual(browser.errors, []);
});
