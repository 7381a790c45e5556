// The server form's cloud group: the provider hosting the server (Amazon RDS or Aurora, Google
// Cloud SQL, the MariaDB cloud service), its credential fields and their test, and whether the
// host figures come from the provider's metric interface instead of SSH.
import { call } from './api.js';
import { h, whileBusy, setFieldError, clearFieldErrors } from './dom.js';
import { textField, selectField, checkbox } from './admin.js';

const MASK = 'xxxxxxxxx';
// Cloud kinds as the server stores them ("is_cloud") and the OS kind word of each.
const PROVIDERS = [
  { value: '0', label: 'Not hosted by a cloud provider', os: '' },
  { value: '1', label: 'Amazon RDS or Aurora', os: 'rds', test: 'TestCloudwatchApiCredentials' },
  { value: '3', label: 'Google Cloud SQL', os: 'gcs', test: 'TestGCSApiCredentials' },
  { value: '4', label: 'MariaDB cloud service', os: 'sky', test: 'TestSKYApiCredentials' },
];

/**
 * Builds the cloud group for a server record (null for a new server).
 *   linux          the form's "host figures over SSH" checkbox input: the two sources exclude
 *                  each other
 *   onChange()     called when the source of the host figures changed
 *   params()       the form's parameters (name_old included when editing)
 *   report(near, ok, text)   the result line beside near (ok null while running)
 *   clear()        clears the messages of the last action
 * Returns { group, values(), providerFigures(), aws } where aws holds the AWS key fields that the
 * log sections' RDS download modes use as well.
 */
export function cloudSection(record, { linux, onChange, params, report, clear }) {
  const r = record || {};
  const f = {
    provider: selectField('Hosted by', PROVIDERS),
    figures: checkbox('Collect host figures from the provider'),
    awsId: textField('DB instance identifier'),
    awsRegion: textField('AWS region', { hint: 'For example us-east-1' }),
    awsKey: textField('AWS access key ID'),
    awsSecret: textField('AWS secret access key', { type: 'password' }),
    gcsInstance: textField('Cloud SQL instance name'),
    gcsKey: h('textarea', { rows: '4', spellcheck: 'false', id: 'cloud-gcs-key' }),
    skySource: textField('Data source', { hint: 'namespace/server name' }),
    skyKey: textField('API key', { type: 'password' }),
  };
  const gcsKeyRow = h('div', { class: 'field' }, h('label', { for: 'cloud-gcs-key', text: 'Service account key (JSON)' }), f.gcsKey);
  const kind = String(r.IsCloud ?? '0');
  f.provider.input.value = PROVIDERS.some((p) => p.value === kind) ? kind : kind === '2' ? '1' : '0';
  const os = String(r.ServerOs || '').toLowerCase();
  f.figures.input.checked = r.IsSSH === '1' && ['rds', 'gcs', 'sky'].includes(os);
  f.awsId.input.value = r.DBIdentifier || '';
  f.awsRegion.input.value = r.AwsRegion || '';
  f.awsKey.input.value = r.AwsAccessKey || '';
  f.awsSecret.input.value = r.AwsSecretKey || '';
  f.gcsInstance.input.value = r.GCS_Instance_Name || '';
  f.gcsKey.value = r.Private_Key_File_Content || '';
  f.skySource.input.value = r.Sky_server_datasource_id || '';
  f.skyKey.input.value = r.Sky_api_key || '';
  if (f.gcsKey.value === MASK) f.gcsKey.placeholder = 'Stored key kept; paste a new one to replace it';

  const aws = h('div', { class: 'subgroup' }, f.awsId.row, f.awsRegion.row, f.awsKey.row, f.awsSecret.row);
  const gcs = h('div', { class: 'subgroup' }, f.gcsInstance.row, gcsKeyRow);
  const sky = h('div', { class: 'subgroup' }, f.skySource.row, f.skyKey.row);
  const actions = h('div', { class: 'group-actions' });
  const hint = h('p', { class: 'hint' });
  const group = h('fieldset', { class: 'group' }, h('legend', { text: 'Cloud provider' }),
    f.provider.row, f.figures.row, aws, gcs, sky, hint, actions);

  const provider = () => PROVIDERS.find((p) => p.value === f.provider.input.value) || PROVIDERS[0];
  const sync = () => {
    const p = provider();
    aws.hidden = p.os !== 'rds';
    gcs.hidden = p.os !== 'gcs';
    sky.hidden = p.os !== 'sky';
    f.figures.row.hidden = !p.os;
    actions.hidden = !p.os;
    hint.textContent = p.os && !f.figures.input.checked
      ? 'The host figures come from the provider only when "Collect host figures from the provider" is ticked.'
      : '';
  };
  f.provider.input.addEventListener('change', () => { sync(); onChange(); });
  f.figures.input.addEventListener('change', () => {
    if (f.figures.input.checked && linux.checked) {
      linux.checked = false;
      linux.dispatchEvent(new Event('change'));
    }
    sync();
    onChange();
  });
  linux.addEventListener('change', () => {
    if (linux.checked && f.figures.input.checked) {
      f.figures.input.checked = false;
      sync();
    }
  });
  sync();

  const providerFigures = () => Boolean(provider().os) && f.figures.input.checked;
  const values = () => {
    const p = provider();
    const out = {
      is_cloud: p.value,
      aws_dbidentifier: f.awsId.input.value.trim(), aws_region: f.awsRegion.input.value.trim(),
      aws_access_key: f.awsKey.input.value.trim(), aws_secret_key: f.awsSecret.input.value,
      gcs_instance_name: f.gcsInstance.input.value.trim(), gcs_private_key_file_content: f.gcsKey.value,
      sky_server_datasource_id: f.skySource.input.value.trim(), sky_api_key: f.skyKey.input.value,
    };
    if (providerFigures()) Object.assign(out, { ssh_system: '1', server_os: p.os });
    return out;
  };

  const required = () => {
    const p = provider();
    const need = p.os === 'rds' ? [[f.awsId.input, 'Enter the DB instance identifier.'], [f.awsRegion.input, 'Enter the AWS region.'],
      [f.awsKey.input, 'Enter the AWS access key ID.'], [f.awsSecret.input, 'Enter the AWS secret access key.']]
      : p.os === 'gcs' ? [[f.gcsInstance.input, 'Enter the Cloud SQL instance name.'], [f.gcsKey, 'Paste the service account key.']]
        : [[f.skySource.input, 'Enter the data source (namespace/server name).'], [f.skyKey.input, 'Enter the API key.']];
    clearFieldErrors(group);
    for (const [input, text] of need) {
      if (!String(input.value).trim()) {
        setFieldError(input, text);
        input.focus();
        return false;
      }
    }
    return true;
  };

  const button = h('button', { type: 'button', class: 'btn', text: 'Test credentials' });
  button.addEventListener('click', () => {
    clear();
    if (!required()) return;
    const p = provider();
    // CloudWatch is asked only for a server whose host figures come from it.
    if (p.os === 'rds' && !f.figures.input.checked) {
      report(actions, false, 'Tick "Collect host figures from the provider" to test the AWS keys: they are tried on CloudWatch, which is asked only for such a server.');
      return;
    }
    whileBusy(button, async () => {
      report(actions, null, `Asking ${p.label}…`);
      const sent = { ...params(), ...values() };
      if (!providerFigures()) Object.assign(sent, { ssh_system: '0', server_os: '' });
      try {
        report(actions, true, String(await call('ConnectionMgr', p.test, sent)));
      } catch (e) {
        report(actions, false, e.message);
      }
    }, 'Testing…');
  });
  actions.append(button);

  return {
    group, values, providerFigures, aws: { id: f.awsId, region: f.awsRegion, key: f.awsKey, secret: f.awsSecret },
  };
}
