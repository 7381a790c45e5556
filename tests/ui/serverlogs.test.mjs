// Server form, log sections, against the loopback MariaDB: the query-log settings read from the
// server fill the form and saved ones change the server; the error-log and audit-log paths are
// asked of the server and tested over SFTP; choosing the Performance Schema sniffer on a server
// whose digest consumer is off asks for consent and then switches the consumers on; an edit reads the
// query-log settings from the server when it opens (or says they were not read). Everything
// changed on the server is put back at the end.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startQorval, openBrowser, peers, envelope, signIn, lockPeer, addDirect } from './lib/harness.mjs';

function sql(env, statement) {
  return execFileSync('mariadb', ['-h', '127.0.0.1', '-P', env.MARIADB_PORT, '-u', env.MARIADB_USER,
    `-p${env.MARIADB_PASSWORD}`, '--skip-ssl', '-N', '-B', '-e', statement], { encoding: 'utf8' }).trim();
}

const variable = (env, name) => sql(env, `SELECT @@GLOBAL.${name}`);
const consumer = (env, name) => sql(env, `SELECT ENABLED FROM performance_schema.setup_consumers WHERE NAME = '${name}'`);

const QUERY_LOG_VARIABLES = ['log_output', 'slow_query_log', 'slow_query_log_file', 'long_query_time', 'log_queries_not_using_indexes', 'general_log'];
const CONSUMERS = ['statements_digest', 'events_statements_history_long'];

test('log sections of the server form against MariaDB', { timeout: 300000 }, async (t) => {
  const env = peers();
  // What this test changes on the shared server goes back as it was; tests that look for their
  // statements in the logs wait until it is.
  const releaseQueryLogs = await lockPeer(env, 'querylog.lock');
  const kept = Object.fromEntries(QUERY_LOG_VARIABLES.map((name) => [name, variable(env, name)]));
  t.after(async () => {
    try {
      sql(env, [
        `SET GLOBAL log_output = '${kept.log_output}'`,
        `SET GLOBAL slow_query_log_file = '${kept.slow_query_log_file}'`,
        `SET GLOBAL slow_query_log = ${kept.slow_query_log}`,
        `SET GLOBAL long_query_time = ${kept.long_query_time}`,
        `SET GLOBAL log_queries_not_using_indexes = ${kept.log_queries_not_using_indexes}`,
        `SET GLOBAL general_log = ${kept.general_log}`,
      ].join('; '));
    } finally {
      await releaseQueryLogs();
    }
  });

  const server = await startQorval('serverlogs');
  t.after(() => server.stop());
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('serverlogs');
  t.after(() => browser.close());
  const { page } = browser;

  await signIn(page, server.url, '', password);
  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();
  await page.getByLabel('Name', { exact: true }).fill('db-logs');
  await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
  await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
  await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);

  await t.test('query-log settings are read from and saved to the server', async () => {
    sql(env, "SET GLOBAL long_query_time = 2.5");
    const query = page.locator('fieldset', { has: page.locator('legend', { hasText: 'Query logs' }) });
    await query.getByRole('button', { name: 'Fetch from server' }).click();
    await page.locator('#server-form-result.form-ok').getByText(/Read the query-log settings/).waitFor();
    assert.equal(await page.getByLabel('Long query time (seconds)').inputValue(), '2.5');
    assert.equal(await page.getByLabel('Slow log output').inputValue(), variable(env, 'log_output').toUpperCase());
    assert.equal(path.resolve(await page.getByLabel('Slow log file').inputValue()), path.resolve(env.MARIADB_SLOW_LOG));
    assert.equal(path.resolve(await page.getByLabel('General log file').inputValue()), path.resolve(env.MARIADB_GENERAL_LOG));
    assert.equal(await page.getByLabel('General query log on').isChecked(), variable(env, 'general_log') === '1');

    const slowFile = path.join(path.dirname(env.MARIADB_SLOW_LOG), 'slow-ui.log');
    await page.getByLabel('Slow query log on').check();
    await page.getByLabel('Slow log file').fill(slowFile);
    // A time that is no decimal number is refused beside its field before anything is sent.
    await page.getByLabel('Long query time (seconds)').fill('1; SET x');
    await query.getByRole('button', { name: 'Save to server' }).click();
    await page.locator('.field-error').getByText(/long query time in seconds/).waitFor();
    assert.equal(variable(env, 'slow_query_log_file'), kept.slow_query_log_file);
    await page.getByLabel('Long query time (seconds)').fill('0.5');
    await page.getByLabel('Log queries not using indexes').uncheck();
    await query.getByRole('button', { name: 'Save to server' }).click();
    await page.locator('#server-form-result.form-ok').getByText('Log details saved in MySQL successfully').waitFor();
    assert.equal(variable(env, 'slow_query_log_file'), slowFile);
    assert.equal(Number(variable(env, 'long_query_time')), 0.5);
    assert.equal(variable(env, 'slow_query_log'), '1');
  });

  await t.test('error-log and audit-log paths are fetched and tested over SFTP', async () => {
    const errorLog = page.locator('fieldset', { has: page.locator('legend', { hasText: 'Error log' }) });
    const auditLog = page.locator('fieldset', { has: page.locator('legend', { hasText: 'Audit log' }) });
    await errorLog.getByRole('button', { name: 'Fetch path' }).click();
    await page.locator('#server-form-result.form-ok').getByText(/writes its error log to/).waitFor();
    assert.equal(path.resolve(await page.getByLabel('Error log file').inputValue()), path.resolve(env.MARIADB_ERROR_LOG));
    await auditLog.getByRole('button', { name: 'Fetch path' }).click();
    await page.locator('#server-form-result.form-ok').getByText(/The audit log is/).waitFor();
    assert.equal(path.resolve(await page.getByLabel('Audit log file').inputValue()), path.resolve(env.MARIADB_AUDIT_LOG));

    // SFTP needs the SSH login: the test says so beside the switch until it is given.
    await errorLog.getByRole('button', { name: 'Test path' }).click();
    const note = page.getByText(/needs an SSH login/);
    await note.waitFor();
    await page.getByLabel('Collect host figures over SSH (Linux)').check();
    await note.waitFor({ state: 'detached' });
    await page.getByLabel('SSH host').fill('127.0.0.1');
    await page.getByLabel('SSH port').fill(env.SSH_PORT);
    await page.getByLabel('SSH user').fill(env.SSH_KEY_USER);
    await page.getByLabel('SSH login', { exact: true }).selectOption('1');
    await page.getByLabel('SSH private key').fill(fs.readFileSync(env.SSH_ED25519_KEY, 'utf8'));
    await page.getByLabel('Key passphrase').fill(env.SSH_ED25519_PASSPHRASE);
    // A file the SSH account may read stands in for the log (the server's own may be private).
    await page.getByLabel('Error log file').fill(env.SSH_SFTP_FILE);
    await errorLog.getByRole('button', { name: 'Test path' }).click();
    await page.locator('#server-form-result.form-ok').getByText('File path valid!').waitFor();
    await page.getByLabel('Error log file').fill(`${env.SSH_SFTP_FILE}.missing`);
    await errorLog.getByRole('button', { name: 'Test path' }).click();
    await page.locator('#server-form-result.form-error').getByText('Log file path invalid: please enter correct path').waitFor();
  });

  await t.test('the query logs have their read mode, naming the SSH login SFTP reads with', async () => {
    const query = page.locator('fieldset', { has: page.locator('legend', { hasText: 'Query logs' }) });
    const mode = page.getByLabel('Read the query logs by');
    // A new server reads over SFTP; the note names the login of the SSH group and follows it.
    assert.equal(await mode.inputValue(), '0');
    const account = `${env.SSH_KEY_USER}@127.0.0.1:${env.SSH_PORT}`;
    await query.getByText(`Read over SFTP as ${account} (the login of the SSH group)`).waitFor();
    await page.getByLabel('SSH user').fill('someone');
    await query.getByText(`Read over SFTP as someone@127.0.0.1:${env.SSH_PORT}`).waitFor();
    await page.getByLabel('SSH user').fill(env.SSH_KEY_USER);
    // The paths are tested as the analyzer reads them: a file the login may not read says why.
    await page.getByLabel('Slow query log on').check();
    await page.getByLabel('General query log on').uncheck();
    await page.getByLabel('Slow log file').fill(env.SSH_SFTP_FILE);
    await query.getByRole('button', { name: 'Test path' }).click();
    await page.locator('#server-form-result.form-ok').getByText('File paths are valid!').waitFor();
    await page.getByLabel('Slow log file').fill('/etc/shadow');
    await query.getByRole('button', { name: 'Test path' }).click();
    const refusal = page.locator('#server-form-result.form-error');
    await refusal.getByText(`Reason: Permission denied (read over SFTP as ${account}).`).waitFor();
    await refusal.getByText(`To fix: give the SSH user ${env.SSH_KEY_USER} read access to the file`, { exact: false }).waitFor();
    await mode.selectOption('1');
    await query.getByText(/Read as a file of the Qorval host/).waitFor();

    // Saved and read back; an edit that leaves it alone keeps it.
    await page.locator('#server-form').getByRole('button', { name: 'Add server' }).click();
    await page.locator('#servers-ok').getByText('Connection db-logs creation successful').waitFor();
    const row = page.locator('#servers-table tr[data-server="db-logs"]');
    await row.getByRole('button', { name: 'Edit' }).click();
    assert.equal(await mode.inputValue(), '1');
    await mode.selectOption('0');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.locator('#servers-ok').getByText('Connection db-logs was successfully edited').waitFor();
    await row.getByRole('button', { name: 'Edit' }).click();
    assert.equal(await mode.inputValue(), '0');
    await browser.shot('serverlogs-readmode');
  });

  await t.test('an edit shows the query-log settings the server has, or says they were not read', async () => {
    // A server added through the JSON interface keeps the record's defaults (slow log off, 0 s)
    // while the server logs every statement above 1 ms.
    sql(env, 'SET GLOBAL slow_query_log = 1; SET GLOBAL long_query_time = 0.001');
    const account = { host: '127.0.0.1', username: env.MARIADB_USER, password: env.MARIADB_PASSWORD };
    await addDirect(page, { name: 'db-json', port: env.MARIADB_PORT, ...account, logstatus: '0', longquerytime: '0',
      slowquerylogpath: '', slowquerylogdestination: 'FILE' });
    // Nothing answers on this port (the listener is closed before the server is added).
    const closed = await new Promise((done) => {
      const probe = net.createServer().listen(0, '127.0.0.1', () => { const { port } = probe.address(); probe.close(() => done(port)); });
    });
    await addDirect(page, { name: 'db-gone', port: String(closed), ...account, logstatus: '1', longquerytime: '3' });
    const query = page.locator('fieldset', { has: page.locator('legend', { hasText: 'Query logs' }) });
    const note = query.locator('.query-read-note');

    await page.goto(`${server.url}/mservers.html`);
    await page.locator('#servers-table tr[data-server="db-json"]').getByRole('button', { name: 'Edit' }).click();
    await note.getByText('Read from the server.', { exact: true }).waitFor({ timeout: 30000 });
    assert.equal(await page.getByLabel('Slow query log on').isChecked(), true);
    assert.equal(Number(await page.getByLabel('Long query time (seconds)').inputValue()), Number(variable(env, 'long_query_time')));
    assert.equal(Number(await page.getByLabel('Long query time (seconds)').inputValue()), 0.001);
    assert.equal(path.resolve(await page.getByLabel('Slow log file').inputValue()), path.resolve(variable(env, 'slow_query_log_file')));
    await browser.shot('serverlogs-read-on-open');
    // What was read is shown, not saved: a save changes only what the user changed (here the
    // long query time), and "Fetch from server" would be the user's step to store the rest.
    const stored = async () => {
      const reply = await page.request.post(`${server.url}/api`, { form: { _object: 'ConnectionMgr', _action: 'GetConnectionInfo', name: 'db-json' } });
      return JSON.parse(await reply.text()).RESPONSE[0];
    };
    const before = await stored();
    await page.getByLabel('Long query time (seconds)').fill('3');
    await page.getByRole('button', { name: 'Save changes' }).click();
    await page.locator('#servers-ok').getByText('Connection db-json was successfully edited').waitFor();
    const after = await stored();
    assert.equal(after.SlowQueryLogStatus, before.SlowQueryLogStatus);
    assert.equal(after.SlowQueryLogFile, before.SlowQueryLogFile);
    assert.equal(Number(after.SlowQueryLogQueryTime), 3);

    // A server that does not answer: the stored values, marked as such.
    await page.goto(`${server.url}/mservers.html`);
    await page.locator('#servers-table tr[data-server="db-gone"]').getByRole('button', { name: 'Edit' }).click();
    await note.getByText(/^Not read from the server yet \(.+\): these are the stored values\. "Fetch from server" reads them\.$/)
      .waitFor({ timeout: 30000 });
    assert.equal(await page.getByLabel('Slow query log on').isChecked(), true);
    assert.equal(await page.getByLabel('Long query time (seconds)').inputValue(), '3');

    // A new server's group has not been read either, until "Fetch from server".
    await page.goto(`${server.url}/mservers.html`);
    await page.getByRole('button', { name: 'Add server' }).click();
    await note.getByText('Not read from the server yet: "Fetch from server" reads them.').waitFor();
    await page.getByLabel('Name', { exact: true }).fill('db-new');
    await page.getByLabel('Port', { exact: true }).fill(env.MARIADB_PORT);
    await page.getByLabel('User', { exact: true }).fill(env.MARIADB_USER);
    await page.getByLabel('Password', { exact: true }).fill(env.MARIADB_PASSWORD);
    await query.getByRole('button', { name: 'Fetch from server' }).click();
    await note.getByText('Read from the server.', { exact: true }).waitFor();
    assert.equal(Number(await page.getByLabel('Long query time (seconds)').inputValue()), 0.001);
    // Back to db-logs' form for the sniffer.
    await page.goto(`${server.url}/mservers.html`);
    await page.locator('#servers-table tr[data-server="db-logs"]').getByRole('button', { name: 'Edit' }).click();
  });

  await t.test('the Performance Schema sniffer asks before enabling the consumers', async (st) => {
    const release = await lockPeer(env, 'consumers.lock');
    const keptConsumers = Object.fromEntries(CONSUMERS.map((name) => [name, consumer(env, name)]));
    st.after(async () => {
      sql(env, CONSUMERS.map((name) =>
        `UPDATE performance_schema.setup_consumers SET ENABLED = '${keptConsumers[name]}' WHERE NAME = '${name}'`).join('; '));
      await release();
    });
    const sniffer = page.getByLabel('Query sniffer');
    // Saved with the digests on, db-logs sniffs by Performance Schema; the process list first.
    await sniffer.selectOption('processlist');
    sql(env, "UPDATE performance_schema.setup_consumers SET ENABLED = 'NO' WHERE NAME = 'statements_digest'");
    await sniffer.selectOption('performance_schema');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('statements_digest').waitFor();
    assert.equal(await dialog.locator('li').count(), 2);
    // Declining leaves the server and the choice as they were.
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('#server-form-result.form-error').getByText(/was not changed/).waitFor();
    assert.equal(await sniffer.inputValue(), 'processlist');
    assert.equal(consumer(env, 'statements_digest'), 'NO');

    await sniffer.selectOption('performance_schema');
    await dialog.getByRole('button', { name: 'Enable' }).click();
    await page.locator('#server-form-result.form-ok').getByText(/consumers enabled/).waitFor();
    assert.equal(await sniffer.inputValue(), 'performance_schema');
    for (const name of CONSUMERS) assert.equal(consumer(env, name), 'YES', name);
    // Now on: choosing the mode again needs no consent.
    await sniffer.selectOption('processlist');
    await sniffer.selectOption('performance_schema');
    await page.locator('#server-form-result.form-ok').getByText(/statement-digest consumer are on/).waitFor();
  });

  await t.test('the consent text keeps only its list and line breaks; a refused enabling sets the mode back', async () => {
    const answers = {
      CheckPerfSchemaEnabled: envelope('SUCCESS', JSON.stringify({ Code: 0, StatusMsg:
        'Enable? <br>These consumers<br> <ul><li>statements_digest</li><li>events_statements_history_long</li></ul><img src=x onerror="window.hit=1"><script>window.hit=2</script>' })),
      EnablePerfSchema: envelope('FAILURE', JSON.stringify({ Code: -1, StatusMsg: 'Cannot enable Performance Schema : UPDATE command denied ' })),
    };
    await page.route('**/api', (route) => {
      const action = new URLSearchParams(route.request().postData() || '').get('_action');
      return answers[action] ? route.fulfill({ contentType: 'application/json', body: answers[action] }) : route.continue();
    });
    const sniffer = page.getByLabel('Query sniffer');
    await sniffer.selectOption('processlist');
    await sniffer.selectOption('performance_schema');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('events_statements_history_long').waitFor();
    assert.equal(await dialog.locator('li').count(), 2);
    assert.equal(await dialog.locator('img, script').count(), 0);
    await dialog.getByRole('button', { name: 'Enable' }).click();
    await page.locator('#server-form-result.form-error').getByText('Cannot enable Performance Schema : UPDATE command denied').waitFor();
    assert.equal(await sniffer.inputValue(), 'processlist');
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await page.unroute('**/api');
  });

  await browser.shot('serverlogs');
  assert.deepEqual(browser.errors, []);
});
