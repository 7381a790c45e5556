// Settings page, "Alerts of new servers": the alert settings a new server starts with (mail and
// its recipients, trap, syslog, Slack and PagerDuty with their rules, retries, notices when
// stable, reminders, restart and configuration-change notices).
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, showNear, whileBusy, checkFields, wholeNumberIn } from './dom.js';
import { recipients } from './recipients.js';

const SWITCHES = [
  ['defaults-mail', 'is_send_mail'], ['defaults-trap', 'is_send_trap'], ['defaults-syslog', 'is_write_to_syslog'],
  ['defaults-slack', 'is_send_slack'], ['defaults-pd', 'is_send_pagerduty'], ['defaults-stable', 'notify_back_up'],
  ['defaults-remind', 'notify_till_stable'], ['defaults-restart', 'notify_server_restart'],
  ['defaults-config', 'notify_server_config_change'],
];

function sync() {
  byId('defaults-recipients').hidden = !byId('defaults-mail').checked;
  byId('defaults-slack-row').hidden = !byId('defaults-slack').checked;
  byId('defaults-pd-row').hidden = !byId('defaults-pd').checked;
  byId('defaults-reminder-row').hidden = !byId('defaults-remind').checked;
}

/** Fills a rule choice with the rule names, keeping the chosen one even when it is gone. */
function fillRules(select, names, chosen) {
  const all = [...new Set([...(chosen ? [chosen] : []), ...names])];
  select.replaceChildren(h('option', { value: '', text: 'Choose a rule' }),
    ...all.map((name) => h('option', { value: name, text: name })));
  select.value = chosen || '';
}

async function ruleNames(action) {
  try {
    const names = await call('PrefMgr', action);
    return Array.isArray(names) ? names.map(String) : [];
  } catch {
    return [];
  }
}

async function load() {
  let d;
  try {
    d = await call('PrefMgr', 'GetServerDefaults');
    if (typeof d === 'string') d = JSON.parse(d);
  } catch (e) {
    showNear(byId('defaults-error'), (e && e.message) || NO_PERMISSION);
    return;
  }
  d = d || {};
  for (const [id, key] of SWITCHES) byId(id).checked = String(d[key]) === '1';
  const lists = recipients(d.to_email);
  byId('defaults-mail-all').value = lists.All || '';
  byId('defaults-mail-critical').value = lists.Critical || '';
  byId('defaults-mail-warning').value = lists.Warning || '';
  byId('defaults-retries').value = String(d.notify_down_count || 1);
  byId('defaults-reminder').value = String(d.reminder_interval ?? 0);
  await refreshRules(d.slack_rulename || '', d.pager_duty_rulename || '');
  sync();
}

/** Reloads both rule choices (a rule may have been added above since), keeping the choices made. */
async function refreshRules(slack = byId('defaults-slack-rule').value, pagerDuty = byId('defaults-pd-rule').value) {
  const [slackNames, pdNames] = await Promise.all([ruleNames('GetSlackRuleList'), ruleNames('GetPagerDutyRuleList')]);
  fillRules(byId('defaults-slack-rule'), slackNames, slack);
  fillRules(byId('defaults-pd-rule'), pdNames, pagerDuty);
}

function valid() {
  const mailOn = byId('defaults-mail').checked;
  return checkFields(byId('defaults-form'), [
    [byId('defaults-mail-all'), (v) => (mailOn && !v.trim() && !byId('defaults-mail-critical').value.trim()
      && !byId('defaults-mail-warning').value.trim() ? 'Enter at least one mail recipient.' : '')],
    [byId('defaults-slack-rule'), (v) => (v ? '' : 'Choose a Slack rule.')],
    [byId('defaults-pd-rule'), (v) => (v ? '' : 'Choose a PagerDuty rule.')],
    [byId('defaults-retries'), (v) => wholeNumberIn(v, 1, 1000, 'Enter a number from 1 to 1000.')],
    [byId('defaults-reminder'), (v) => wholeNumberIn(v, 0, 1000, 'Enter a number from 0 to 1000.')],
  ]);
}

async function save(event) {
  event.preventDefault();
  clearMessage(byId('defaults-ok'));
  clearMessage(byId('defaults-error'));
  if (!valid()) return;
  const params = {
    mail_All: byId('defaults-mail-all').value.trim(),
    mail_Critical: byId('defaults-mail-critical').value.trim(),
    mail_Warning: byId('defaults-mail-warning').value.trim(),
    slack_rulename: byId('defaults-slack-rule').value,
    pager_duty_rulename: byId('defaults-pd-rule').value,
    notify_down_count: byId('defaults-retries').value.trim(),
    reminder_interval: byId('defaults-remind').checked ? byId('defaults-reminder').value.trim() : '0',
  };
  for (const [id, key] of SWITCHES) params[key] = byId(id).checked ? '1' : '0';
  try {
    const answer = await whileBusy(byId('defaults-save'), () => call('PrefMgr', 'SaveServerDefaults', params));
    showNear(byId('defaults-ok'), (typeof answer === 'string' && answer.trim()) || 'Saved successfully!');
  } catch (e) {
    showNear(byId('defaults-error'), (e && e.message) || NO_PERMISSION);
  }
}

/** Wires the section and loads the stored defaults. */
export function mountServerDefaults() {
  for (const id of ['defaults-mail', 'defaults-slack', 'defaults-pd', 'defaults-remind']) byId(id).addEventListener('change', sync);
  for (const id of ['defaults-slack', 'defaults-pd']) byId(id).addEventListener('change', () => refreshRules());
  byId('defaults-form').addEventListener('submit', save);
  sync();
  return load();
}
