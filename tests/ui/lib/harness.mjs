// Test harness of the browser tests: starts a qorval of its own on a free loopback port with a
// fresh data folder, and Debian's chromium (driven by playwright-core) with a fresh profile.
//
// Environment (set by tests/ui/CMakeLists.txt):
//   QORVAL_BIN        the server to start, as shipped (build/bin/qorval)
//   QORVAL_TEST_BIN   the same server with the test hooks (build/bin/qorval-test), started by
//                     the tests that set a hook's variable
//   QV_UI_ARTIFACTS   folder for screenshots, server logs and browser profiles
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export { ARTIFACTS };

import { ARTIFACTS, CHROMIUM, CHROMIUM_FLAGS, runningServer } from './browserserver.mjs';

/** A fresh, empty folder under the artefacts folder. */
export function freshDir(...parts) {
  const dir = path.join(ARTIFACTS, ...parts);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true, mode: 0o750 });
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * Whether process pid listens on the loopback port: the listening socket's inode from
 * /proc/net/tcp, found among the process's descriptors. A port taken from the kernel and given
 * back can be taken by another test's server before this one binds it; that server then answers
 * the probes in this one's place.
 */
function listensOn(pid, port) {
  let inode = null;
  try {
    for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && parseInt(f[1].split(':')[1], 16) === port) inode = f[9];
    }
    if (!inode) return false;
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`;
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

/** The error of a start whose port another program took first (the caller may try another). */
class PortTaken extends Error {}

/** One GET with a new connection; resolves with the status code, or null when refused. */
function probe(port, pathName) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: pathName, agent: false, timeout: 2000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(null));
  });
}

/** The last lines of a log file (a server's Qorval.log), for a failure's message. */
export function logTail(file, lines = 40) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '(no log)';
  }
}

/** The server program: as shipped, or with the test hooks when env sets a hook's variable. */
function serverProgram(env) {
  const hooks = Object.keys(env).some((key) => key.startsWith('QORVAL_TEST_'));
  const variable = hooks ? 'QORVAL_TEST_BIN' : 'QORVAL_BIN';
  const bin = process.env[variable];
  if (!bin || !fs.existsSync(bin)) throw new Error(`${variable} does not name the server (${bin})`);
  return bin;
}

/**
 * Starts the server. name: folder of this run under the artefacts; env: extra environment
 * (such as QORVAL_TEST_STARTUP_DELAY_MS, which starts the server with the test hooks).
 * Resolves once the listener answers (the start-up gate may still be closed). Returns
 * { url, port, appData, configDir, stop() }.
 */
export async function startQorval(name, env = {}) {
  serverProgram(env);
  // A port another program took first is given up for another, on a data folder made afresh.
  for (let attempt = 1; ; ++attempt) {
    const appData = freshDir(name, 'appdata');
    const configDir = path.join(appData, 'Drevon', 'Qorval');
    fs.mkdirSync(configDir, { recursive: true, mode: 0o750 });
    const port = await freePort();
    fs.writeFileSync(path.join(configDir, 'Qorval.ini'),
      `[GENERAL]\r\nPort=${port}\r\nListen_address=127.0.0.1\r\n`, { mode: 0o600 });
    try {
      return await launch({ name, env, appData, configDir, port, outFlags: attempt === 1 ? 'w' : 'a' });
    } catch (err) {
      if (!(err instanceof PortTaken) || attempt === 3) throw err;
    }
  }
}

/**
 * Starts the server again on the data folder and port of a stopped one (a restart: everything
 * the first run stored is kept). Returns the same shape as startQorval.
 */
export async function startAgain(server) {
  if (!server.exitedOnce()) throw new Error('startAgain: stop the server first');
  return launch({ ...server.launchArgs, outFlags: 'a' });
}

async function launch(args) {
  const { name, env, appData, configDir, port, outFlags } = args;
  const bin = serverProgram(env);
  const out = fs.openSync(path.join(ARTIFACTS, name, 'qorval.out'), outFlags);
  const child = spawn(bin, [], {
    env: { ...process.env, QORVAL_APPDATA: appData, ...env },
    stdio: ['ignore', out, out],
  });
  fs.closeSync(out);
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  const killOnExit = () => { try { child.kill('SIGKILL'); } catch { /* gone */ } };
  process.on('exit', killOnExit);

  const deadline = Date.now() + 30000;
  // A server that lost its port ends at once with "already in use"; another program still
  // answering on the port after this long means the port is lost all the same.
  const foreignDeadline = Date.now() + 5000;
  for (;;) {
    if (exited) {
      const tail = logTail(path.join(configDir, 'Qorval.log'));
      const ErrorKind = /port \d+ is already in use/.test(tail) ? PortTaken : Error;
      throw new ErrorKind(`qorval ended at start (${JSON.stringify(exited)}):\n${tail}`);
    }
    // favicon.ico is served also while the start-up gate is closed; the answer must come from
    // this server.
    if ((await probe(port, '/favicon.ico')) !== null) {
      if (listensOn(child.pid, port)) break;
      if (Date.now() > foreignDeadline) {
        killOnExit();
        process.off('exit', killOnExit);
        throw new PortTaken(`another program answers on port ${port}`);
      }
    }
    if (Date.now() > deadline) {
      killOnExit();
      throw new Error(`qorval did not listen on ${port}:\n${logTail(path.join(configDir, 'Qorval.log'))}`);
    }
    await sleep(100);
  }

  return {
    url: `http://127.0.0.1:${port}`,
    port,
    appData,
    configDir,
    launchArgs: { name, env, appData, configDir, port },
    exitedOnce: () => exited !== null,
    async stop() {
      process.off('exit', killOnExit);
      if (exited) return exited;
      const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
      child.kill('SIGTERM');
      let timer;
      const result = await Promise.race([ended, new Promise((resolve) => { timer = setTimeout(resolve, 20000, null); })]);
      clearTimeout(timer);
      if (result) return result;
      child.kill('SIGKILL');
      await ended;
      throw new Error('qorval did not stop within 20 s of SIGTERM');
    },
  };
}

/** The policy every reply of the server carries. */
export const SECURITY_POLICY = "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'";

// Runs in every page before its own scripts: whatever the page's policy refuses (inline script
// or style, another origin) becomes a console error, which the harness collects.
function reportPolicyViolations() {
  document.addEventListener('securitypolicyviolation', (e) => {
    console.error(`policy violation: ${e.violatedDirective} blocked ${e.blockedURI || '(inline)'} at ${e.sourceFile}:${e.lineNumber}`);
  });
}

// The run's shared chromium (lib/browserserver.mjs): connected while this test file has a
// context open in it (an open connection would keep the file's process from ending).
let shared = null;
let sharedUsers = 0;

async function leaveShared() {
  sharedUsers -= 1;
  if (sharedUsers > 0 || !shared) return;
  const connection = shared;
  shared = null;
  await (await connection.catch(() => null))?.close().catch(() => {});
}

/**
 * Opens a fresh browser context (its own cookies, storage and cache) and one page in it: in the
 * run's shared chromium when ctest started one, else in a chromium of its own with a fresh
 * profile. Console errors, uncaught page errors, anything the pages' security policy refused,
 * and every page the server sent without that policy are collected in `errors`; `shot(name)`
 * saves a screenshot under the artefacts.
 */
export async function openBrowser(name) {
  const options = { viewport: { width: 1280, height: 800 } };
  let context;
  const server = runningServer();
  if (server) {
    fs.mkdirSync(path.join(ARTIFACTS, name), { recursive: true, mode: 0o750 });
    sharedUsers += 1;
    if (!shared) shared = chromium.connect(server.wsEndpoint);
    try {
      context = await (await shared).newContext(options);
    } catch (e) {
      await leaveShared();
      throw e;
    }
  } else {
    context = await chromium.launchPersistentContext(freshDir(name, 'profile'), {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, ...options,
    });
  }
  await context.addInitScript(reportPolicyViolations);
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  const watch = (p) => {
    p.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(`console: ${msg.text()} (${p.url()})`);
    });
    p.on('pageerror', (err) => errors.push(`page error: ${err.message} (${p.url()})`));
    p.on('response', (response) => {
      if (response.request().resourceType() !== 'document' || !response.url().startsWith('http')) return;
      const policy = response.headers()['content-security-policy'];
      if (policy !== SECURITY_POLICY) errors.push(`page without the security policy: ${response.url()} (${policy})`);
    });
  };
  watch(page);
  context.on('page', watch);
  return {
    context,
    page,
    errors,
    // Screenshots are for people reading the artifacts, not checks: one that cannot be taken
    // (a page reloading itself at that moment on a loaded machine) is tried once more and then
    // left out with a line in the output. QV_UI_SHOTS=0 leaves them all out (make test does:
    // the pictures and their encoding were a tenth of the browser tests' CPU).
    async shot(file) {
      if (process.env.QV_UI_SHOTS === '0') return;
      const target = { path: path.join(ARTIFACTS, name, `${file}.png`), fullPage: true, timeout: 20000 };
      for (let attempt = 1; ; attempt++) {
        try {
          await page.screenshot(target);
          return;
        } catch (e) {
          if (attempt >= 2) {
            console.log(`screenshot ${file} left out: ${e.message.split('\n')[0]}`);
            return;
          }
        }
      }
    },
    close: async () => {
      await context.close();
      if (server) await leaveShared();
    },
  };
}

/**
 * The server's own reply to a routed request, or null when it could not be had: the request is
 * then aborted, as the browser would see a dropped connection. A page still polling while its
 * test tears the server down must not fail the test from inside a route handler.
 */
export async function routeFetch(route, options) {
  try {
    return await route.fetch(options);
  } catch {
    await route.abort().catch(() => {});
    return null;
  }
}

/** The text of a reply routeFetch fetched, or null (the route aborted) when the page went away
 * before it was read (the reply is disposed with its page). */
export async function replyText(route, reply) {
  try {
    return await reply.text();
  } catch {
    await route.abort().catch(() => {});
    return null;
  }
}

/** The text of a finished download (kept beside the test's artefacts). */
export async function downloadText(download, name = download.suggestedFilename()) {
  const target = path.join(ARTIFACTS, 'downloads', `${process.pid}-${Date.now()}-${path.basename(name)}`);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  await download.saveAs(target);
  return fs.readFileSync(target, 'utf8');
}

/** The reply envelope of the server's handler base, byte for byte. */
export function envelope(status, responseJson, ts = '0') {
  if (status.toUpperCase() === 'FAILURE') return `{"STATUS": "${status}", "RESPONSE": ${responseJson}}`;
  return `{"STATUS": "${status}", "RESPONSE": ${responseJson}, "ExtendedResponse": [{"last_notification_change_ts" : "${ts}"}]}`;
}

/** The loopback test peers: the NAME=value lines of peers.env in the test environment. */
export function peers() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const dir = process.env.QV_TESTENV_DIR || path.join(here, '..', '..', '..', 'build', 'testenv');
  const out = {};
  for (const line of fs.readFileSync(path.join(dir, 'peers.env'), 'utf8').split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) out[line.slice(0, at)] = line.slice(at + 1);
  }
  return out;
}

/**
 * Holds one of the peers' locks on the main MariaDB's shared state until release() is called;
 * resolves once the lock is held. The locks are the C++ tests' (tests/common/testenv.h), taken
 * with flock(1): 'consumers.lock' (the statement consumers), 'querylog.lock' (the query-log
 * settings), 'audit.lock' (where the audit plugin writes). A test that changes the state takes
 * the lock alone; one that needs it as the peer started passes { shared: true }.
 */
export async function lockPeer(env, name, { shared = false } = {}) {
  const file = path.join(path.dirname(env.MARIADB_ERROR_LOG), name);
  const holder = spawn('flock', [shared ? '-s' : '-x', file, 'sh', '-c', 'echo held; exec cat'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await once(holder.stdout, 'data');
  if (String(line).trim() !== 'held') throw new Error(`${name} was not taken`);
  return async () => {
    holder.stdin.end();
    if (holder.exitCode === null) await once(holder, 'exit');
  };
}

/** Signs in on the login page and waits for the shell's tab bar. */
export async function signIn(page, url, name, password) {
  await page.goto(`${url}/mlogin.html`);
  await page.locator('#login-form').waitFor({ timeout: 30000 });
  await page.getByLabel('User name').fill(name);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL('**/mindex.html*');
  await page.getByRole('tab').first().waitFor();
}

/**
 * Adds a server on the loopback MariaDB through the servers page and waits for its confirmation.
 * Its query sniffer is off (a new server's starts on): the tests that want sniffed data write it
 * or switch the sniffer on themselves.
 */
export async function addServer(page, url, env, name) {
  await page.goto(`${url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Query sniffer').selectOption('off');
  await page.getByLabel('Name', { exact: true }).fill(name);
  await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
  await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
  await page.locator('#servers-ok').getByText(`Connection ${name} creation successful`).waitFor();
}

// One answer of the sqlite3 shell on a file of the server, opened read-only; null while the file
// is busy or missing.
function query(file, sql) {
  try {
    return execFileSync('sqlite3', ['-readonly', file, sql], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return null;
  }
}

// Waits until the named server's mysql.data holds a connected sample row and an uptime value;
// fails after ms.
// Adds a server through the servers object as the servers page sends it (the replica flag
// included, which the page sets through discovery); `form` overrides or adds fields.
export async function addDirect(page, form) {
  const reply = await page.evaluate(async (fields) => {
    const body = new URLSearchParams({
      _object: 'ConnectionMgr', _action: 'Create', connection_type: '0', mysql_connect_timeout: '10',
      sql_password_unmasked: '1', ismysqlpwdchanged: '1', captureenabled: '0', collection_time: '5',
      collection_unit: 'Minute(s)', purging_limit: '30', purging_unit: 'Day(s)', query_capture_interval: '1',
      query_capture_unit: 'Minute(s)', action_type: 'Create', realtime_mode: '1', same_as_tunnel: '1', ...fields,
    });
    const answer = await fetch('api', { method: 'POST', body, credentials: 'same-origin' });
    return answer.text();
  }, form);
  assert.match(reply, /"STATUS": "SUCCESS"/, reply);
}

// The directory of a listed server (its connection.data names it).
export function serverDir(configDir, name) {
  const data = path.join(configDir, 'data');
  for (const dir of fs.readdirSync(data)) {
    const file = path.join(data, dir, 'connection.data');
    if (!fs.existsSync(file)) continue;
    const stored = execFileSync('sqlite3', ['-readonly', file, 'SELECT value FROM server_names WHERE id = 1'], { encoding: 'utf8' }).trim();
    if (stored === name) return path.join(data, dir);
  }
  throw new Error(`no directory of ${name}`);
}

export async function waitForSamples(configDir, name, ms = 10000) {
  const data = path.join(configDir, 'data');
  const deadline = Date.now() + ms;
  for (;;) {
    for (const dir of fs.existsSync(data) ? fs.readdirSync(data) : []) {
      const connection = path.join(data, dir, 'connection.data');
      if (!fs.existsSync(connection) || query(connection, 'SELECT value FROM server_names WHERE id = 1') !== name) continue;
      const samples = path.join(data, dir, 'mysql.data');
      if (fs.existsSync(samples) &&
          query(samples, 'SELECT COUNT(*) > 0 FROM timestamp_master WHERE server_is_connected = 1') === '1' &&
          query(samples, "SELECT COUNT(*) FROM metric_master WHERE metric_desc = 'Qorval.MySQL.GlobalStatus.Uptime'") === '1') {
        return;
      }
    }
    if (Date.now() > deadline) throw new Error(`no samples of ${name} within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

/**
 * The replies to the top bar's own calls for a signed-in user without servers (and to the
 * all-servers totals a tab shows while no server is chosen), for tests that answer a
 * stored-by-hand login's calls themselves.
 */
export function topBarAnswers() {
  return {
    'OverviewMgr/GetAllServerStatusDetails': envelope('SUCCESS', '[]'),
    'OverviewMgr/GetAllServerEventsDetils': envelope('SUCCESS', '{"TotCount": "0", "ServerNotAvailable":"0", "CriticalCount": "0", "WarningCount": "0"}'),
    'ConnectionMgr/GetAllConnectionInfo': envelope('SUCCESS', '"0"'),
    'ConnectionMgr/GetUserPrefMasterValues': envelope('SUCCESS', '[{"selectertypePopup":"1","selectertype":"1","onboardingPopup":"1"}]'),
    'EventLog/GetQorvalDiskUsage': envelope('SUCCESS', '[{"IsRootDirCritical":"0", "IsDataDirCritical":"0"}]'),
    'EventLog/GetNotificationFailure': envelope('SUCCESS', '[{"isNotificationFailed":"0"}]'),
  };
}

// The text of each cell of a table's row under the headings that start with the labels (a
// heading's sort mark left out).
export async function cellsOf(table, row, labels) {
  const headings = (await table.locator('thead th').allTextContents()).map((t) => t.replace(/ [▲▼]$/, '').trim());
  const out = {};
  for (const label of labels) {
    const at = headings.findIndex((text) => text.startsWith(label));
    assert.ok(at >= 0, `a column "${label}" among ${headings.join(', ')}`);
    out[label] = (await row.locator('td').nth(at).textContent()).trim();
  }
  return out;
}
