// One chromium for every browser test of a ctest run. Starting chromium costs three to four
// CPU-seconds, more than most of what a test then does in it; a run of the browser tests started
// it some forty times. ctest starts it once (fixture qv_ui_browser) and stops it after the last
// browser test; each test then opens contexts of its own in it (fresh cookies, storage and cache,
// as a fresh profile had). A test file run by hand without the fixture starts a chromium of its
// own, as before.
//
//   node lib/browserserver.mjs start   starts the server in the background, waits for its address
//   node lib/browserserver.mjs stop    stops it
//   node lib/browserserver.mjs serve   the server itself (started by "start")
//
// The address and the process id are in <artefacts>/browser-server.json while it runs. The
// server ends by itself when that file goes or after three hours, so a run that is cut short
// leaves no chromium behind for long.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const ARTIFACTS = process.env.QV_UI_ARTIFACTS || path.join(os.tmpdir(), 'qorval-ui-artifacts');
export const ENDPOINT_FILE = path.join(ARTIFACTS, 'browser-server.json');
export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const MAX_LIFE_MS = 3 * 3600 * 1000;

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** The running server's { wsEndpoint, pid }, or null when there is none. */
export function runningServer() {
  try {
    const info = JSON.parse(fs.readFileSync(ENDPOINT_FILE, 'utf8'));
    return info && typeof info.wsEndpoint === 'string' && alive(info.pid) ? info : null;
  } catch {
    return null;
  }
}

async function serve() {
  const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  const info = { wsEndpoint: server.wsEndpoint(), pid: process.pid };
  const temporary = `${ENDPOINT_FILE}.${process.pid}`;
  fs.writeFileSync(temporary, JSON.stringify(info));
  fs.renameSync(temporary, ENDPOINT_FILE);
  let ending = false;
  const end = async () => {
    if (ending) return;
    ending = true;
    await server.close().catch(() => {});
    process.exit(0);
  };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  const started = Date.now();
  for (;;) {
    await sleep(2000);
    let mine = false;
    try {
      mine = JSON.parse(fs.readFileSync(ENDPOINT_FILE, 'utf8')).pid === process.pid;
    } catch {
      mine = false;
    }
    if (!mine || Date.now() - started > MAX_LIFE_MS) await end();
  }
}

async function start() {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  if (runningServer()) await stop();
  fs.rmSync(ENDPOINT_FILE, { force: true });
  const log = fs.openSync(path.join(ARTIFACTS, 'browser-server.log'), 'w');
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), 'serve'], {
    detached: true,
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  let exited = false;
  child.on('exit', () => { exited = true; });
  child.unref();
  const deadline = Date.now() + 60000;
  while (!runningServer()) {
    if (exited || Date.now() > deadline) {
      console.error(`chromium did not start:\n${fs.readFileSync(path.join(ARTIFACTS, 'browser-server.log'), 'utf8')}`);
      process.exit(1);
    }
    await sleep(100);
  }
  console.log(`chromium for the browser tests runs (process ${runningServer().pid})`);
  process.exit(0);
}

async function stop() {
  const info = runningServer();
  fs.rmSync(ENDPOINT_FILE, { force: true });
  if (!info) return;
  process.kill(info.pid, 'SIGTERM');
  const deadline = Date.now() + 15000;
  while (alive(info.pid) && Date.now() < deadline) await sleep(100);
  if (alive(info.pid)) process.kill(info.pid, 'SIGKILL');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const command = process.argv[2];
  if (command === 'serve') await serve();
  else if (command === 'start') await start();
  else if (command === 'stop') await stop();
  else {
    console.error('usage: browserserver.mjs start|stop|serve');
    process.exit(2);
  }
}
