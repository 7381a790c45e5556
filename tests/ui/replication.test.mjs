// Replication topology page on the replication tree peer (A <- B <- D, A <- C, E <-> F on
// 127.0.0.1-6), its members registered at their own addresses and named as a user names them,
// so that replicas sort before their sources: each server is drawn under its source (D under B,
// not beside it), and the pair that replicates both ways is a group of its own outside A's tree.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, peers, signIn, addDirect, waitForSamples } from './lib/harness.mjs';

test('replication tree: each server under its source, a cycle as its own group', { timeout: 300000 }, async (t) => {
  const env = peers();
  if (!env.MARIADB_TREE_PORT) {
    t.skip('the replication tree is not in peers.env');
    return;
  }
  const server = await startQorval('replication');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('replication');
  t.after(() => browser.close());
  const { page, errors } = browser;
  await signIn(page, server.url, 'admin', password);

  const account = { username: env.MARIADB_TREE_USER, password: env.MARIADB_TREE_PASSWORD, port: env.MARIADB_TREE_PORT };
  // Names as in a real list: the sources' addresses sort before "tree-a".
  const members = [
    ['tree-a', env.MARIADB_TREE_A, '0'], ['127.0.0.2', env.MARIADB_TREE_B, '1'], ['vm', env.MARIADB_TREE_C, '1'],
    ['127.0.0.4', env.MARIADB_TREE_D, '1'], ['tree-e', env.MARIADB_TREE_PAIR_E, '1'], ['127.0.0.6', env.MARIADB_TREE_PAIR_F, '1'],
  ];
  for (const [name, host, replica] of members) await addDirect(page, { name, host, replenabled: replica, ...account });

  await page.goto(`${server.url}/mreplication.html`);
  const node = (name) => page.locator(`#repl-tree li[data-server="${name}"]`);
  await node('127.0.0.4').waitFor({ timeout: 90000 });
  const items = await page.locator('#repl-tree li').evaluateAll((lis) => lis.map((li) => ({
    server: li.dataset.server || null, group: li.dataset.group || null, depth: Number(li.dataset.depth),
    parent: li.dataset.parent ?? null, left: li.getBoundingClientRect().left, text: li.textContent,
  })));
  const at = (name) => items.findIndex((i) => i.server === name);
  const item = (name) => items[at(name)];
  // The item a server hangs under: the nearest one above it that is drawn further left.
  const holder = (name) => {
    const i = at(name);
    for (let j = i - 1; j >= 0; j--) if (items[j].depth < items[i].depth) return items[j];
    return null;
  };
  const shown = items.map((i) => `${'  '.repeat(i.depth)}${i.server || `[${i.group}]`}`).join('\n');

  // A's tree: B and C one step in, D under B (two steps in), drawn right below it.
  assert.equal(item('tree-a').depth, 0, shown);
  for (const name of ['127.0.0.2', 'vm']) {
    assert.equal(item(name).depth, 1, shown);
    assert.equal(holder(name).server, 'tree-a', shown);
    assert.ok(item(name).left > item('tree-a').left, shown);
  }
  assert.equal(item('127.0.0.4').depth, 2, shown);
  assert.equal(item('127.0.0.4').parent, '127.0.0.2', shown);
  assert.equal(holder('127.0.0.4').server, '127.0.0.2', shown);
  assert.ok(item('127.0.0.4').left > item('127.0.0.2').left, shown);
  assert.match(item('127.0.0.4').text, /from 127\.0\.0\.2/);

  // E and F: a group of their own, side by side, outside A's tree.
  const group = items.find((i) => i.group);
  assert.ok(group, shown);
  assert.equal(group.depth, 0, shown);
  assert.deepEqual(group.group.split(',').sort(), ['127.0.0.6', 'tree-e']);
  assert.match(group.text, /replicate from each other/);
  for (const name of ['tree-e', '127.0.0.6']) {
    assert.equal(item(name).depth, 1, shown);
    assert.equal(holder(name).group, group.group, shown);
    assert.equal(item(name).parent, '', `${name} is drawn under no server:\n${shown}`);
  }
  assert.equal(item('tree-e').left, item('127.0.0.6').left, shown);
  assert.match(item('tree-e').text, /from 127\.0\.0\.6/);
  assert.match(item('127.0.0.6').text, /from tree-e/);
  assert.equal(await page.locator('#repl-summary').textContent(), '6 servers.');

  for (const [width, height] of [[1024, 768], [1366, 900], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await browser.shot(`replication-tree-${width}`);
  }

  // The main MariaDB writes no binary log, and the loopback replica's channel from it stops on
  // error 1236: the master's card says its binary log is off (a master that writes one does not).
  await page.setViewportSize({ width: 1366, height: 900 });
  const main = { username: env.MARIADB_USER, password: env.MARIADB_PASSWORD, host: '127.0.0.1' };
  await addDirect(page, { name: 'maria', port: env.MARIADB_PORT, replenabled: '0', ...main });
  await addDirect(page, { name: 'replica', port: env.MARIADB_REPLICA_PORT, replenabled: '1', captureenabled: '1', ...main });
  await page.goto(`${server.url}/mreplication.html`);
  await node('replica').waitFor({ timeout: 90000 });
  assert.equal((await node('maria').locator('[data-binlog="off"]').textContent()).trim(),
    'Binary log off: no replica can read from this server.');
  assert.match(await node('replica').textContent(), /error 1236/);
  assert.equal(await node('tree-a').locator('[data-binlog]').count(), 0);
  // Its badge is no green "Master": red, saying why; a master that writes its log stays green.
  const badge = (name) => node(name).locator('.repl-head .sev-badge');
  assert.deepEqual([await badge('maria').textContent(), await badge('maria').getAttribute('class')],
    ['Binary log off', 'sev-badge sev-critical']);
  assert.deepEqual([await badge('tree-a').textContent(), await badge('tree-a').getAttribute('class')], ['Master', 'sev-badge sev-ok']);
  await browser.shot('replication-binlog-off');
  // The stopped replica's lag on its monitors page reads as words, not "NULL".
  await waitForSamples(server.configDir, 'replica', 60000);
  await page.goto(`${server.url}/mmonitors.html#server=replica`);
  const lag = page.locator('#mon-groups tr[data-counter="Replication lag"] td.num');
  await lag.waitFor({ timeout: 60000 });
  assert.equal(await lag.textContent(), '(n/a) — replication stopped');
  await browser.shot('replica-monitors');
  assert.deepEqual(errors, []);
});
