// Server form, cloud group: the credentials of Amazon RDS, Google Cloud SQL and the MariaDB cloud
// service tested against the cloud stand-in of the test environment; a missing field is named
// beside it, and an RDS key test without host figures from CloudWatch says why nothing was asked.
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQorval, startAgain, openBrowser, peers, signIn } from './lib/harness.mjs';

const SKY_SOURCE = 'dbpgf-qv1/dbpgf-qv1-mdb-ms-0';

// The stand-in's answers for the test name: CloudWatch's CPU figure, Google's CPU time series and
// the MariaDB cloud metrics of the data source.
function writeRules(env, name) {
  const cloudwatch = {
    params: { Action: 'GetMetricStatistics', MetricName: 'CPUUtilization' },
    headers: { 'Content-Type': 'text/xml' },
    body: '<GetMetricStatisticsResponse><GetMetricStatisticsResult><Datapoints><member>'
      + '<Timestamp>2026-12-12T10:00:00Z</Timestamp><Unit>Percent</Unit><Average>3.5</Average></member>'
      + '</Datapoints></GetMetricStatisticsResult></GetMetricStatisticsResponse>',
  };
  const series = {
    method: 'GET',
    regex: '^/v3/projects/qv-proj/timeSeries\\?filter=metric\\.type%3D%22cloudsql\\.googleapis\\.com%2Fdatabase%2Fcpu%2Fusage_time%22',
    body: { timeSeries: [{ points: [{ value: { doubleValue: 0.5 } }] }] },
  };
  const [ns, srv] = SKY_SOURCE.split('/');
  const sky = {
    method: 'GET',
    path: '/observability/v2/metrics',
    headers: { 'Content-Type': 'text/plain' },
    body: `mariadb_server_memory_rss{namespace="${ns}",server_name="${srv}"} 123456 1765620000123\n`,
  };
  fs.writeFileSync(path.join(env.CLOUD_RULES_DIR, `${name}.json`), JSON.stringify([cloudwatch, series, sky]));
}

test('cloud credentials of the server form', { timeout: 300000 }, async (t) => {
  const env = peers();
  const name = `uicloud-${process.pid}-${Date.now()}`;
  // The cloud endpoints name the stand-in under the test name, and its CA is trusted: the
  // settings are added to the first run's INI file and taken by a restart.
  let server = await startQorval('servercloud');
  await server.stop();
  const origin = `127.0.0.1:${env.CLOUD_HTTPS_PORT}`;
  const base = `https://${origin}/t/${name}`;
  fs.appendFileSync(path.join(server.configDir, 'Qorval.ini'),
    `\r\nOutbound_ca_file=${env.CA_CERT}\r\nAws_monitoring_host=${origin}\r\nGcp_token_url=${base}/token\r\n`
    + `Gcp_monitoring_url=${base}\r\nSky_identity_url=${base}\r\nSky_api_url=${base}\r\n`);
  server = await startAgain(server);
  t.after(() => server.stop());
  writeRules(env, name);
  const password = fs.readFileSync(path.join(server.configDir, 'initial-admin-password'), 'utf8').trim();
  const browser = await openBrowser('servercloud');
  t.after(() => browser.close());
  const { page } = browser;

  await signIn(page, server.url, 'admin', password);
  await page.goto(`${server.url}/mservers.html`);
  await page.getByRole('button', { name: 'Add server' }).click();

  // Amazon RDS: without host figures from CloudWatch the page says why nothing is asked.
  await page.getByLabel('Hosted by').selectOption({ label: 'Amazon RDS or Aurora' });
  await page.getByLabel('DB instance identifier').fill(name);
  await page.getByLabel('AWS region').fill('us-east-1');
  await page.getByLabel('AWS access key ID').fill(env.CLOUD_AWS_ACCESS_KEY);
  await page.getByLabel('AWS secret access key').fill(env.CLOUD_AWS_SECRET);
  await page.getByRole('button', { name: 'Test credentials' }).click();
  await page.locator('#server-form-result.form-error').getByText(/Tick "Collect host figures from the provider"/).waitFor();
  await page.getByLabel('Collect host figures from the provider').check();
  assert.equal(await page.getByLabel('Collect host figures over SSH (Linux)').isChecked(), false);
  await page.getByRole('button', { name: 'Test credentials' }).click();
  await page.locator('#server-form-result.form-ok').getByText('RDS/Aurora credentials valid').waitFor();
  await page.setViewportSize({ width: 1366, height: 900 });
  await browser.shot('servercloud-rds-1366');

  // Google Cloud SQL: the instance name is asked for beside its field first.
  await page.getByLabel('Hosted by').selectOption({ label: 'Google Cloud SQL' });
  await page.getByRole('button', { name: 'Test credentials' }).click();
  await page.getByText('Enter the Cloud SQL instance name.').waitFor();
  await page.getByLabel('Cloud SQL instance name').fill('qv-instance');
  const key = {
    type: 'service_account', project_id: 'qv-proj', private_key: fs.readFileSync(env.CLOUD_GCP_KEY, 'utf8'),
    client_email: 'qv-ui@qv-proj.iam.gserviceaccount.com', auth_uri: 'https://accounts.google.com/o/oauth2/auth',
    token_uri: `${base}/token`,
  };
  await page.getByLabel('Service account key (JSON)').fill(JSON.stringify(key));
  await page.getByRole('button', { name: 'Test credentials' }).click();
  await page.locator('#server-form-result.form-ok').getByText('GCS credentials valid').waitFor();

  // The MariaDB cloud service.
  await page.getByLabel('Hosted by').selectOption({ label: 'MariaDB cloud service' });
  await page.getByLabel('Data source').fill(SKY_SOURCE);
  await page.getByLabel('API key').fill('sky-key-ui');
  await page.getByRole('button', { name: 'Test credentials' }).click();
  await page.locator('#server-form-result.form-ok').getByText('SkySQL credentials valid').waitFor();
  await page.setViewportSize({ width: 1024, height: 800 });
  await browser.shot('servercloud-sky-1024');

  // What reached the stand-in: one CloudWatch read, the Google token and series, the MariaDB
  // cloud token and metrics.
  const records = fs.readFileSync(path.join(env.CLOUD_RECORD_DIR, `${name}.jsonl`), 'utf8').trim().split('\n')
    .map((line) => JSON.parse(line).service);
  assert.deepEqual(records, ['cloudwatch', 'gcp-token', 'gcp-monitoring', 'sky-identity', 'sky']);
  assert.deepEqual(browser.errors, []);
});
