// Settings page (administrators): mail, SNMP, Slack, PagerDuty and LDAP settings with a test
// next to each, and the general options (web port, free-disk threshold, alert subject, query
// options, maintenance switches, update check).
//
// Secrets are never sent back to the page: the server answers masks, the page shows the mask
// and sends it back unchanged (with the "unmasked" flag 0) unless the user typed a new value.
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, showNear, whileBusy, checkFields, clearFieldErrors, required, wholeNumberIn } from './dom.js';
import { mountTopBar } from './topbar.js';
import { hasLogin, flag } from './session.js';
import { confirmDialog, rowButton } from './admin.js';
import { mountServerDefaults } from './msettingsdefaults.js';

const SMTP_MASK = '**********';
const LDAP_MASK = '*********';
const SNMP_MASK = '**********';

let prefs = {};
let slackRules = [];
let pdRules = [];

const val = (id) => byId(id).value.trim();
const checked = (id) => (byId(id).checked ? '1' : '0');

/** Runs a call for a button, showing its answer in the section's message lines. */
async function act(button, { ok, error }, object, action, params, verb) {
  clearMessage(byId(ok));
  clearMessage(byId(error));
  try {
    const answer = await whileBusy(button, () => call(object, action, params), verb);
    const text = typeof answer === 'string' ? answer.trim() : '';
    showNear(byId(ok), text || 'Done.');
    return true;
  } catch (e) {
    showNear(byId(error), (e && e.message) || NO_PERMISSION);
    return false;
  }
}

// ---------- mail ----------

function mailParams() {
  const password = byId('mail-password').value;
  return {
    IsMailNotification: checked('mail-on'), host: val('mail-host'), port: val('mail-port') || '25',
    encryption: byId('mail-security').value, from_email: val('mail-from'), from_name: val('mail-from-name'),
    reply_email: val('mail-reply'), auth: checked('mail-auth'), acc_name: val('mail-user'),
    acc_pwd: password, smtp_password_unmasked: password === SMTP_MASK ? '0' : '1',
  };
}

function mailValid() {
  return checkFields(byId('mail-form'), [
    [byId('mail-host'), (v) => required(v, 'Enter the SMTP host.')],
    [byId('mail-port'), (v) => (v.trim() === '' ? '' : wholeNumberIn(v, 1, 65535, 'The port is a number from 1 to 65535.'))],
    [byId('mail-from'), (v) => required(v, 'Enter the address alert mails come from.')],
    [byId('mail-user'), (v) => (byId('mail-auth').checked ? required(v, 'Enter the SMTP user.') : '')],
  ]);
}

function fillMail(p) {
  byId('mail-on').checked = p.IsMailNotification === '1';
  if (p.IsExists === '1') {
    byId('mail-host').value = p.Host || '';
    byId('mail-port').value = p.Port || '';
    byId('mail-security').value = ['notls', 'tls', 'ssl'].includes(String(p.Encryption).toLowerCase())
      ? String(p.Encryption).toLowerCase() : 'notls';
    byId('mail-from').value = p.FromEmail || '';
    byId('mail-from-name').value = p.Name || '';
    byId('mail-reply').value = p.ReplyEmail || '';
    byId('mail-auth').checked = p.Auth === '1';
    byId('mail-user').value = p.AccName || '';
    byId('mail-password').value = p.AccPwd || '';
  }
  byId('mail-login').hidden = !byId('mail-auth').checked;
}

// ---------- SNMP ----------

function snmpParams() {
  return {
    IsTrapNotification: checked('snmp-on'), snmp_target: val('snmp-target'), snmp_port: val('snmp-port') || '162',
    snmp_community: byId('snmp-community').value, snmp_version: byId('snmp-version').value,
    snmp_from: byId('snmp-from').value, snmp_format: val('snmp-format'), is_enable_statustraps: checked('snmp-status'),
  };
}

function snmpValid() {
  return checkFields(byId('snmp-form'), [
    [byId('snmp-target'), (v) => required(v, 'Enter the host that receives the traps.')],
    [byId('snmp-port'), (v) => (v.trim() === '' ? '' : wholeNumberIn(v, 1, 65535, 'The port is a number from 1 to 65535.'))],
    [byId('snmp-community'), (v) => required(v, 'Enter the community.')],
  ]);
}

function fillSnmp(p) {
  byId('snmp-on').checked = p.IsTrapNotification === '1';
  if (p.IsSnmpExists !== '1') return;
  byId('snmp-target').value = p.snmp_target || '';
  byId('snmp-port').value = p.snmp_port || '';
  byId('snmp-community').value = p.snmp_community || '';
  byId('snmp-version').value = p.snmp_version === '1' ? '1' : '2';
  byId('snmp-from').value = p.snmp_from === '1' ? '1' : '0';
  byId('snmp-format').value = p.snmp_format || '';
  byId('snmp-status').checked = p.is_enable_statustraps === '1';
}

// ---------- LDAP ----------

function ldapParams() {
  const password = byId('ldap-password').value;
  const ca = byId('ldap-ca').value;
  return {
    ldap_host: val('ldap-host'), ldap_server_port: val('ldap-port'), ldap_encryption: byId('ldap-encryption').value,
    ldap_anonymous_binds: checked('ldap-anonymous'), ldap_server_dn: val('ldap-dn'),
    ldap_server_dn_password: password, ldap_password_unmasked: password === LDAP_MASK ? '0' : '1',
    ldap_authentication_mode: byId('ldap-mode').value, ldap_password_attribute_name: val('ldap-password-attribute'),
    password_digest_mechanism: byId('ldap-digest').value, ldap_cacertificate: ca,
    ldap_cert_unmasked: ca === (prefs.LdapCACertificate || '') ? '0' : '1',
    ldap_user_search_base: val('ldap-base'), ldap_user_search_attribute: val('ldap-attribute'),
  };
}

function ldapValid() {
  return checkFields(byId('ldap-form'), [
    [byId('ldap-host'), (v) => required(v, 'Enter the LDAP host.')],
    [byId('ldap-port'), (v) => wholeNumberIn(v, 1, 65535, 'The port is a number from 1 to 65535.')],
    [byId('ldap-dn'), (v) => (byId('ldap-anonymous').checked ? '' : required(v, 'Enter the service account, or search anonymously.'))],
    [byId('ldap-base'), (v) => required(v, 'Enter where users are searched.')],
  ]);
}

function showLdapMode() {
  byId('ldap-bind').hidden = byId('ldap-anonymous').checked;
  byId('ldap-compare').hidden = byId('ldap-mode').value !== 'comparison';
}

function fillLdap(p) {
  if (p.IsLdapExists === '1') {
    byId('ldap-host').value = p.LdapHost || '';
    byId('ldap-port').value = p.LdapPort || '';
    byId('ldap-encryption').value = p.LdapEncryption || 'noencryption';
    byId('ldap-anonymous').checked = p.LdapAnonymousBinds === '1';
    byId('ldap-dn').value = p.LdapUserDn || '';
    byId('ldap-password').value = p.LdapUserDnPassword || '';
    byId('ldap-mode').value = p.LdapAuthentication === 'comparison' ? 'comparison' : 'bindasuser';
    byId('ldap-password-attribute').value = p.LdapPasswordAttribute || '';
    byId('ldap-digest').value = p.LdapPasswordDigest || 'plain';
    byId('ldap-base').value = p.LdapUserSearchBase || '';
    byId('ldap-attribute').value = p.LdapUserSearchAttribute || '';
    byId('ldap-ca').value = p.LdapCACertificate || '';
  }
  showLdapMode();
}

// ---------- Slack and PagerDuty rules ----------

async function loadRules() {
  const slack = await call('PrefMgr', 'GetAllSlackDetails');
  slackRules = slack && slack.IsSlackExists === '1' ? slack.Details || [] : [];
  const pd = await call('PrefMgr', 'GetAllPagerDutyDetails');
  pdRules = pd && pd.IsPagerDutyExists === '1' ? pd.Details || [] : [];
  renderRules();
}

function renderRules() {
  const empty = (cols, text) => h('tr', {}, h('td', { class: 'muted', colspan: String(cols), text }));
  byId('slack-table').tBodies[0].replaceChildren(...(slackRules.length
    ? slackRules.map((r) => h('tr', {},
      h('td', { text: r.Rule }), h('td', { text: r.Channel }), h('td', { class: 'mono', text: r.URL }),
      h('td', { text: r.AlertType }),
      h('td', {}, rowButton('Delete', (e) => deleteRule('slack', r.Rule, e.currentTarget), `Delete the rule ${r.Rule}`))))
    : [empty(5, 'No Slack rules yet — add one below.')]));
  byId('pd-table').tBodies[0].replaceChildren(...(pdRules.length
    ? pdRules.map((r) => h('tr', {},
      h('td', { text: r.Rule }), h('td', { class: 'mono', text: r.Key }), h('td', { text: r.AlertType }),
      h('td', {}, rowButton('Delete', (e) => deleteRule('pd', r.Rule, e.currentTarget), `Delete the rule ${r.Rule}`))))
    : [empty(4, 'No PagerDuty rules yet — add one below.')]));
}

async function deleteRule(kind, rule, opener) {
  const slack = kind === 'slack';
  const box = { ok: `${kind}-ok`, error: `${kind}-error` };
  clearMessage(byId(box.ok));
  clearMessage(byId(box.error));
  try {
    // A rule that a server uses is not deleted; the server says which.
    await call('PrefMgr', slack ? 'CheckIfSlackRuleAssigned' : 'CheckIfPagerDutyRuleAssigned',
      slack ? { slack_rule: rule } : { pager_duty_rule: rule });
  } catch (e) {
    showNear(byId(box.error), e.message);
    return;
  }
  if (!await confirmDialog({ title: 'Delete rule', text: `Delete the ${slack ? 'Slack' : 'PagerDuty'} rule "${rule}"?`, opener })) return;
  if (await act(opener, box, 'PrefMgr', slack ? 'DeleteSlackRule' : 'DeletePagerDutyRule',
    slack ? { slack_rule: rule } : { pager_duty_rule: rule })) await loadRules();
}

/** The entries of a rule as the server keeps them, existing rows (masked secrets) first. */
function ruleEntries(rows, name, entry, parts) {
  const kept = rows.filter((r) => r.Rule.toLowerCase() === name.toLowerCase()).map(parts);
  return [...kept, entry].join(';');
}

async function saveSlack(event) {
  event.preventDefault();
  const form = byId('slack-form');
  if (!checkFields(form, [
    [byId('slack-rule'), (v) => required(v, 'Enter a rule name.')],
    [byId('slack-channel'), (v) => required(v, 'Enter the Slack channel.')],
    [byId('slack-url'), (v) => (/^https?:\/\/\S+$/i.test(v.trim()) ? '' : 'Enter the webhook URL (http:// or https://).')],
    [byId('slack-on'), () => (byId('slack-on').checked ? '' : 'Switch on "Send alerts to Slack" to keep rules.')],
  ])) return;
  const name = val('slack-rule');
  const details = ruleEntries(slackRules, name, `${val('slack-channel')}|${val('slack-url')}|${byId('slack-type').value}`,
    (r) => `${r.Channel}|${r.URL}|${r.AlertType}`);
  if (await act(byId('slack-save'), { ok: 'slack-ok', error: 'slack-error' }, 'PrefMgr', 'SaveSlack',
    { IsSendToSlack: '1', ruleName: name, slackDetails: details })) {
    form.reset();
    await loadRules();
  }
}

async function testSlack() {
  if (!checkFields(byId('slack-form'), [
    [byId('slack-channel'), (v) => required(v, 'Enter the Slack channel.')],
    [byId('slack-url'), (v) => (/^https?:\/\/\S+$/i.test(v.trim()) ? '' : 'Enter the webhook URL (http:// or https://).')],
  ])) return;
  await act(byId('slack-test'), { ok: 'slack-ok', error: 'slack-error' }, 'PrefMgr', 'SlackTest',
    { slack_webhookurl: val('slack-url'), slack_channel: val('slack-channel').replace(/^#/, '') }, 'Sending…');
}

async function saveSwitch(kind) {
  const slack = kind === 'slack';
  await act(byId(`${kind}-on`), { ok: `${kind}-ok`, error: `${kind}-error` }, 'PrefMgr', slack ? 'SaveSlack' : 'SavePagerDuty',
    slack ? { IsSendToSlack: checked('slack-on'), ruleName: 'Default', slackDetails: '' }
      : { IsSendToPagerDuty: checked('pd-on'), ruleName: 'Default', Details: '' });
}

async function savePagerDuty(event) {
  event.preventDefault();
  if (!checkFields(byId('pd-form'), [
    [byId('pd-rule'), (v) => required(v, 'Enter a rule name.')],
    [byId('pd-key'), (v) => required(v, 'Enter the service key.')],
    [byId('pd-on'), () => (byId('pd-on').checked ? '' : 'Switch on "Send alerts to PagerDuty" to keep rules.')],
  ])) return;
  const name = val('pd-rule');
  const details = ruleEntries(pdRules, name, `${val('pd-key')}|${byId('pd-type').value}`, (r) => `${r.Key}|${r.AlertType}`);
  if (await act(byId('pd-save'), { ok: 'pd-ok', error: 'pd-error' }, 'PrefMgr', 'SavePagerDuty',
    { IsSendToPagerDuty: '1', ruleName: name, Details: details })) {
    byId('pd-form').reset();
    await loadRules();
  }
}

async function testPagerDuty() {
  if (!checkFields(byId('pd-form'), [[byId('pd-key'), (v) => required(v, 'Enter the service key.')]])) return;
  await act(byId('pd-test'), { ok: 'pd-ok', error: 'pd-error' }, 'PrefMgr', 'PagerDutyTest',
    { pd_servicekey: val('pd-key') }, 'Sending…');
}

// ---------- general ----------

function fillGeneral(p) {
  byId('general-port').value = p.QorvalPort || '';
  byId('general-disk').value = p.FreeDiskThreashold || '';
  byId('general-subject').value = p.AlertSubject || '';
  byId('general-truncation').value = p.MaxQueryLength || '';
  byId('general-slow').value = p.RTSlowQueryTime || '';
  byId('general-nocollect').checked = p.DisableAllDataCollection === '1';
  byId('general-nonotify').checked = p.DisableAllNotification === '1';
  byId('general-autoupdate').checked = p.AutoUpdate === '1';
}

const general = { ok: 'general-ok', error: 'general-error' };

function onSubmit(formId, checks, run) {
  byId(formId).addEventListener('submit', async (event) => {
    event.preventDefault();
    clearFieldErrors(byId(formId));
    if (checks && !checkFields(byId(formId), checks())) return;
    await run();
  });
}

async function checkNow() {
  clearMessage(byId('general-ok'));
  clearMessage(byId('general-error'));
  try {
    const answer = await whileBusy(byId('update-check'), () => call('PrefMgr', 'ForcedUpdateCheck'), 'Checking…');
    const record = Array.isArray(answer) ? answer[0] : answer;
    showNear(byId('general-ok'), record && record.Upgrade === '1'
      ? `Version ${record.Version} is available.` : 'This is the newest version.');
  } catch (e) {
    showNear(byId('general-error'), `The update check failed${e.message ? `: ${e.message}` : '.'}`);
  }
}

// ---------- start ----------

async function load() {
  try {
    prefs = await call('PrefMgr', 'GetPrefDetails') || {};
  } catch (e) {
    showNear(byId('page-error'), e.message);
    return;
  }
  fillMail(prefs);
  fillSnmp(prefs);
  fillLdap(prefs);
  fillGeneral(prefs);
  byId('slack-on').checked = prefs.IsSendToSlack === '1';
  byId('pd-on').checked = prefs.IsSendToPagerDuty === '1';
  await loadRules();
}

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'admin' });
  if (!flag('IsAdmin')) {
    showNear(byId('page-error'), 'Only administrators can change the settings. Use "Change password" in the user menu for your own password.');
    return;
  }
  for (const el of document.querySelectorAll('[data-admin-only]')) el.hidden = false;

  byId('mail-auth').addEventListener('change', () => { byId('mail-login').hidden = !byId('mail-auth').checked; });
  byId('mail-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    if (mailValid()) await act(byId('mail-save'), { ok: 'mail-ok', error: 'mail-error' }, 'PrefMgr', 'SaveSmtp', mailParams());
  });
  byId('mail-test').addEventListener('click', async () => {
    if (mailValid()) await act(byId('mail-test'), { ok: 'mail-ok', error: 'mail-error' }, 'PrefMgr', 'SmtpTest', { ...mailParams(), test_to: val('mail-test-to') }, 'Sending…');
  });
  byId('snmp-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    if (snmpValid()) await act(byId('snmp-save'), { ok: 'snmp-ok', error: 'snmp-error' }, 'PrefMgr', 'SaveSnmp', snmpParams());
  });
  byId('snmp-test').addEventListener('click', async () => {
    if (snmpValid()) await act(byId('snmp-test'), { ok: 'snmp-ok', error: 'snmp-error' }, 'PrefMgr', 'SnmpTest', snmpParams(), 'Sending…');
  });
  byId('ldap-anonymous').addEventListener('change', showLdapMode);
  byId('ldap-mode').addEventListener('change', showLdapMode);
  byId('ldap-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    if (ldapValid()) await act(byId('ldap-save'), { ok: 'ldap-ok', error: 'ldap-error' }, 'PrefMgr', 'SaveLdap', ldapParams());
  });
  byId('ldap-test').addEventListener('click', async () => {
    if (ldapValid()) await act(byId('ldap-test'), { ok: 'ldap-ok', error: 'ldap-error' }, 'PrefMgr', 'LdapTest', ldapParams(), 'Testing…');
  });
  byId('slack-form').addEventListener('submit', saveSlack);
  byId('slack-test').addEventListener('click', testSlack);
  byId('slack-on').addEventListener('change', () => saveSwitch('slack'));
  byId('pd-form').addEventListener('submit', savePagerDuty);
  byId('pd-test').addEventListener('click', testPagerDuty);
  byId('pd-on').addEventListener('change', () => saveSwitch('pd'));

  onSubmit('port-form', () => [[byId('general-port'), (v) => wholeNumberIn(v, 1, 65535, 'The port is a number from 1 to 65535.')]],
    () => act(byId('port-save'), general, 'PrefMgr', 'SavePort', { qorvalport: val('general-port') }));
  onSubmit('disk-form', () => [[byId('general-disk'), (v) => wholeNumberIn(v, 1, 1000000, 'Enter a number of gigabytes above 0.')]],
    () => act(byId('disk-save'), general, 'PrefMgr', 'SaveGeneralSettings', { free_disk_threashold: val('general-disk') }));
  onSubmit('subject-form', () => [[byId('general-subject'), (v) => required(v, 'Enter a subject.')]],
    () => act(byId('subject-save'), general, 'PrefMgr', 'SaveAlertFormat', { alert_subject: val('general-subject') }));
  onSubmit('query-form', () => [
    [byId('general-truncation'), (v) => wholeNumberIn(v, 1, 64000, 'Enter a length from 1 to 64000.')],
    [byId('general-slow'), (v) => wholeNumberIn(v, 1, 86400, 'Enter a number of seconds above 0.')],
  ], async () => {
    if (await act(byId('query-save'), general, 'PrefMgr', 'SaveQueryLengthOptions', { querylengthlimit: val('general-truncation') })) {
      await act(byId('query-save'), general, 'PrefMgr', 'SaveRTOPtions', { slowquerttime: val('general-slow') });
    }
  });
  onSubmit('maintenance-form', null, () => act(byId('maintenance-save'), general, 'PrefMgr', 'SaveMaintenanceOptions',
    { disabledatacollection: checked('general-nocollect'), disablenotification: checked('general-nonotify') }));
  onSubmit('update-form', null, () => act(byId('update-save'), general, 'PrefMgr', 'SaveUpdateOptions',
    { auto_update_check: checked('general-autoupdate') }));
  byId('update-check').addEventListener('click', checkNow);
  load();
  mountServerDefaults();
}

start();
