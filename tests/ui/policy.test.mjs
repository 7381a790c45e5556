// The security policy: every reply of the server carries it (each page of ui/, scripts,
// stylesheets, images, the JSON envelope, redirects and not-found answers, before and after
// sign-in), and a page holds to it: markup that slips into a page runs no script, and the
// refusal is reported. Pages loaded by the other browser tests are checked through the harness
// (each must arrive with the policy, and any violation fails the test).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, openBrowser, signIn, SECURITY_POLICY } from './lib/harness.mjs';

const UI = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');

let server;
before(async () => { server = await startQorval('policy'); });
after(() => server.stop());

/** One request on a fresh connection; resolves with { status, headers }. */
function send(method, target, { body = '', cookie = '' } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Host: '127.0.0.1' };
    if (body) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    if (cookie) headers.Cookie = cookie;
    const req = http.request({ host: '127.0.0.1', port: server.port, method, path: target, headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('every reply carries the policy', { timeout: 120000 }, async (t) => {
  // The server listens before its start-up gate opens; until then every request is sent to the
  // waiting page (a loaded machine keeps it closed for a while). The pages are served once it is open.
  const deadline = Date.now() + 60000;
  while ((await send('GET', '/mlogin.html')).status !== 200) {
    assert.ok(Date.now() < deadline, 'the start-up gate opened within a minute');
    await new Promise((resolve) => { setTimeout(resolve, 200); });
  }
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const login = await send('POST', '/api', { body: `_object=Login&_action=Login&username=admin&password=${encodeURIComponent(password)}` });
  const cookie = String(login.headers['set-cookie'] || '').split(';')[0];
  assert.match(cookie, /^SessionID=[0-9a-f]{32}$/, `sign-in answered ${login.status} ${JSON.stringify(login.headers)}`);

  const pages = fs.readdirSync(UI).filter((name) => name.endsWith('.html'));
  assert.ok(pages.length > 20, 'the pages of ui/ were found');
  const cases = [
    // The waiting page sends the browser on once the server is up (its own test loads it before).
    ...pages.map((name) => ({ name, method: 'GET', target: `/${name}`, cookie, status: name === 'mmigrationwaiter.html' ? 302 : 200 })),
    { name: 'a page before sign-in', method: 'GET', target: '/mlogin.html' },
    { name: 'a script', method: 'GET', target: '/js/api.js' },
    { name: 'a stylesheet', method: 'GET', target: '/css/qorval_new.css' },
    { name: 'an image', method: 'GET', target: '/img/mark.svg' },
    { name: 'the root', method: 'GET', target: '/', status: null },
    { name: 'a missing page', method: 'GET', target: '/nothing.html', status: 302 },
    { name: 'a missing file', method: 'GET', target: '/js/nothing.js', status: 404 },
    { name: 'the envelope without a session', method: 'POST', target: '/api', body: '_object=ConnectionMgr&_action=GetAllConnectionInfo' },
    { name: 'the envelope with a session', method: 'POST', target: '/api', body: '_object=ConnectionMgr&_action=GetAllConnectionInfo', cookie },
    { name: 'a refused sign-in', method: 'POST', target: '/api', body: '_object=Login&_action=Login&username=nobody&password=x' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const reply = await send(c.method, c.target, c);
      if (c.status !== null) assert.equal(reply.status, c.status ?? 200);
      assert.equal(reply.headers['content-security-policy'], SECURITY_POLICY);
      assert.equal(reply.headers['x-content-type-options'], 'nosniff');
    });
  }
});

test('markup that slips into a page runs no script and is reported', { timeout: 120000 }, async () => {
  const browser = await openBrowser('policy-inline');
  try {
    const { page } = browser;
    const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
    await signIn(page, server.url, 'admin', password);
    assert.deepEqual(browser.errors, [], 'the shell holds to the policy');

    const seen = await page.evaluate(async () => {
      const reported = [];
      document.addEventListener('securitypolicyviolation', (e) => reported.push(e.violatedDirective));
      const holder = document.createElement('div');
      document.body.append(holder);
      holder.innerHTML = '<img src="img/mark.svg" onload="window.ranInline = 1">' +
        '<a id="policy-link" href="javascript:window.ranLink = 1">x</a><span style="color: red">y</span>';
      const inline = document.createElement('script');
      inline.textContent = 'window.ranScript = 1';
      document.body.append(inline);
      const other = document.createElement('script');
      other.src = 'http://127.0.0.2:9/other.js';
      document.body.append(other);
      document.getElementById('policy-link').click();
      await new Promise((resolve) => setTimeout(resolve, 1000));
      return { ran: [window.ranInline, window.ranLink, window.ranScript], reported: [...new Set(reported)].sort() };
    });
    assert.deepEqual(seen.ran, [undefined, undefined, undefined]);
    for (const directive of ['script-src-attr', 'script-src-elem', 'style-src-attr']) {
      assert.ok(seen.reported.includes(directive), `${directive} in ${seen.reported}`);
    }
    // The harness saw the same refusals.
    assert.ok(browser.errors.some((e) => e.includes('policy violation: script-src-elem')), browser.errors.join('\n'));
  } finally {
    await browser.close();
  }
});
