// The server form's log sections: the slow and general query-log settings read from and written
// to the MySQL server, the error-log and audit-log paths asked of the server and tested by their
// download mode, the modes guided by the detected platform, and the query sniffer's mode with
// the Performance Schema check (its consumers are switched on only with the user's consent).
import { call, firstRecord } from './api.js';
import { h, parseBare, whileBusy, setFieldError } from './dom.js';
import { textField, selectField, checkbox, confirmDialog } from './admin.js';
import { summarize } from './testsummary.js';

const OUTPUTS = ['FILE', 'TABLE', 'FILE,TABLE', 'NONE'].map((v) => ({ value: v, label: v }));
// Download modes as the server stores them; the error-log test takes them as words.
const MODES = [
  { value: '0', label: 'SFTP (the system SSH login)', word: 'sftp' },
  { value: '1', label: 'Local file on the Qorval host', word: 'direct' },
  { value: '2', label: 'Amazon RDS API', word: 'rds' },
];
const RDS = '2';
// How the slow and general log files are read (the query-log read mode): a cloud server's logs
// come through its provider's interface whatever is chosen here.
const QUERY_MODES = MODES.filter((m) => m.value !== RDS);
const SNIFFERS = [
  { value: 'off', label: 'Off' },
  { value: 'processlist', label: 'Process list' },
  { value: 'performance_schema', label: 'Performance Schema' },
  { value: 'proxy', label: 'MySQL Proxy' },
];
// What a recording of the real-time profiler reads (the server's realtime mode).
const RT_MODES = [
  { value: '1', label: 'the process list' },
  { value: '2', label: 'Performance Schema statement digests' },
];
const LONG_ACTIONS = [
  { value: '1', label: 'Notify' },
  { value: '2', label: 'Kill' },
  { value: '3', label: 'Notify and kill' },
];
// The age of sniffed data is shown in the largest unit that holds the stored seconds exactly.
const UNITS = [
  { value: 'Day(s)', label: 'days', seconds: 86400 },
  { value: 'Hour(s)', label: 'hours', seconds: 3600 },
  { value: 'Minute(s)', label: 'minutes', seconds: 60 },
  { value: 'Second(s)', label: 'seconds', seconds: 1 },
];
// A new server sniffs as one added through the JSON interface: the process list, or Performance
// Schema where its statement digests are on; sniffed data kept three days.
const NEW_SNIFFER = 'processlist';
const NEW_SNIFFER_KEEP_S = '259200';

/** A text with the server's few HTML tags (b, br, ul, li) as nodes; every other markup is dropped. */
export function markupText(text) {
  const body = parseBare(text);
  const copy = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return document.createTextNode(node.textContent);
    if (node.nodeType !== Node.ELEMENT_NODE) return null;
    const kids = [...node.childNodes].map(copy).filter(Boolean);
    const tag = node.tagName.toLowerCase();
    if (tag === 'br') return h('br');
    if (['b', 'ul', 'li'].includes(tag)) return h(tag === 'b' ? 'strong' : tag, {}, ...kids);
    const span = h('span');
    span.append(...kids);
    return span;
  };
  return h('div', { class: 'server-text' }, ...[...body.childNodes].map(copy).filter(Boolean));
}

/** The plain text of such a reply (tags removed, line breaks kept as "<br/>" for the result line). */
function plain(text) {
  return String(text ?? '').replace(/<br\s*\/?>/gi, '<br/>').replace(/<(?!br\/>)[^>]*>/g, ' ').replace(/[ \t]+/g, ' ').trim();
}

function chooseValue(select, value) {
  const v = String(value ?? '').trim().toUpperCase();
  if (!v) return;
  if (![...select.options].some((o) => o.value === v)) select.append(h('option', { value: v, text: v }));
  select.value = v;
}

/**
 * Builds the log sections for a server record (null for a new server).
 *   params()       the form's connection parameters (host, user, SSH, ...)
 *   ready(kind)    runs the form's checks for "mysql" or "ssh" fields; false when one failed
 *   report(near, ok, text, details)   the result line beside near (ok null while running)
 *   clear()        clears the messages of the last action
 *   aws            the AWS key fields of the form's cloud group ({ id, region, key, secret }):
 *                  the RDS download modes use them and the sections send none of their own
 *   sshAccount()   the SSH login SFTP reads with, as "user@host:port" ('' while none is filled in)
 *   savedName      the stored server's name when editing one ('' otherwise): its sniffed data can
 *                  be cleared
 *   confirm({ title, text, confirmLabel, danger, opener })   asks the user; resolves true for yes
 * Returns { groups: [fieldsets], values(), syncAccount(), decideSniffer(), checks() } where values()
 * are the sections' form parameters, syncAccount() renews the SSH login named beside each read
 * mode, decideSniffer() chooses a new server's sniffer by what the MySQL server offers and
 * checks() are the save's checks of the sections ([input, rule] pairs as checkFields takes them).
 */
// The long-running statement watch and the sniffer modes: the note beside it and the save's
// refusal (the server refuses the same).
const WATCH_NEEDS_PROCESSLIST = 'Runs with the Processlist sniffer only: the Performance Schema and MySQL Proxy sniffers do not watch running statements.';
const WATCH_REFUSED = 'The long-running statement watch runs with the Processlist sniffer only: the Performance Schema and MySQL Proxy sniffers do not watch running statements. Choose the Processlist sniffer, or turn the watch off.';

export function logSections(record, { params, ready, report, clear, aws = null, sshAccount = () => '', savedName = '', confirm = null }) {
  const r = record || {};
  const f = {
    slowOn: checkbox('Slow query log on'),
    slowOutput: selectField('Slow log output', OUTPUTS),
    slowFile: textField('Slow log file'),
    longTime: textField('Long query time (seconds)', { hint: 'Decimal, e.g. 0.5; 0 leaves it as it is' }),
    noIndex: checkbox('Log queries not using indexes'),
    generalOn: checkbox('General query log on'),
    generalOutput: selectField('General log output', OUTPUTS),
    generalFile: textField('General log file'),
    queryMode: selectField('Read the query logs by', QUERY_MODES),
    errOn: checkbox('Collect the error log'),
    errMode: selectField('Read the error log by', MODES),
    errPath: textField('Error log file'),
    auditOn: checkbox('Collect the audit log'),
    auditMode: selectField('Read the audit log by', MODES),
    auditPath: textField('Audit log file'),
    awsId: aws ? aws.id : textField('RDS instance identifier'),
    awsRegion: aws ? aws.region : textField('AWS region'),
    awsKey: aws ? aws.key : textField('AWS access key'),
    awsSecret: aws ? aws.secret : textField('AWS secret key', { type: 'password' }),
    sniffer: selectField('Query sniffer', SNIFFERS),
    sniffInterval: textField('Sniffing interval (seconds)', { hint: 'Minutes for Performance Schema' }),
    sniffMinTime: textField('Only statements running at least (seconds)'),
    sniffHosts: textField('Only these hosts', { hint: 'Comma-separated; * stands for any text' }),
    sniffUsers: textField('Only these users', { hint: 'Comma-separated; * stands for any text' }),
    sniffQuery: textField('Only these statements', { hint: 'The start of a statement, or a pattern' }),
    sniffKeep: textField('Keep sniffed data for'),
    sniffKeepUnit: selectField('Unit of the sniffed data\'s age', UNITS),
    proxyHost: textField('MySQL Proxy host'),
    proxyPort: textField('MySQL Proxy port'),
    watchLong: checkbox('Watch long-running statements'),
    longAction: selectField('Action on long-running statements', LONG_ACTIONS),
    longRunTime: textField('Long-running after (seconds)', { hint: 'A statement comment {Qorvalslowquerytime N} raises it for that statement' }),
    ignoreUsers: textField('Never act on these users', { hint: 'Comma-separated; * stands for any text' }),
    ignoreHosts: textField('Never act on these hosts', { hint: 'Comma-separated; * stands for any text' }),
    ignoreQueries: textField('Never act on statements containing', { hint: '* stands for any text' }),
    lockedOnly: checkbox('Only statements waiting for a lock'),
    longMail: checkbox('Mail the notice'),
    longMailIds: textField('Notice recipients', { hint: 'Comma-separated mail addresses' }),
    longTrap: checkbox('Send an SNMP trap'),
    longSlack: checkbox('Post to Slack'),
    longSlackRule: textField('Slack rule'),
    longPagerDuty: checkbox('Raise a PagerDuty event'),
    longPagerDutyRule: textField('PagerDuty rule'),
    literals: checkbox('Send statements with their literals'),
    truncate: checkbox('Truncate the Performance Schema statement tables after each read'),
    rtMode: selectField('The real-time profiler reads', RT_MODES),
  };
  for (const key of ['slowFile', 'generalFile', 'errPath', 'auditPath']) f[key].input.classList.add('w-name');
  f.longTime.input.classList.add('w-port');
  let mysql516 = r.IsMySQL516 === undefined ? '1' : String(r.IsMySQL516);

  f.slowOn.input.checked = r.SlowQueryLogStatus === '1';
  chooseValue(f.slowOutput.input, r.SlowQueryLogDestination || 'FILE');
  f.slowFile.input.value = r.SlowQueryLogFile || '';
  f.longTime.input.value = r.SlowQueryLogQueryTime || '0';
  f.noIndex.input.checked = r.SlowQueryLogQueriesNotUsingIndexes === '1';
  f.generalOn.input.checked = r.GeneralQueryLogStatus === '1';
  chooseValue(f.generalOutput.input, r.GeneralQueryLogDestination || 'FILE');
  f.generalFile.input.value = r.GeneralQueryLogFile || '';
  // A stored mode the choice does not offer is carried through as it is.
  const queryStored = r.FileReadDirectOrSFTP === undefined || r.FileReadDirectOrSFTP === '' ? '0' : String(r.FileReadDirectOrSFTP);
  if (!QUERY_MODES.some((m) => m.value === queryStored)) {
    f.queryMode.input.append(h('option', { value: queryStored, text: queryStored === RDS ? 'The cloud provider\'s interface' : `Mode ${queryStored} (as stored)` }));
  }
  f.queryMode.input.value = queryStored;
  f.errOn.input.checked = r.ErrorLogStatus === '1';
  f.errMode.input.value = MODES.some((m) => m.value === r.ErrFileReadDirectOrSFTP) ? r.ErrFileReadDirectOrSFTP : '0';
  f.errPath.input.value = r.MySQLErrorLogPath || '';
  f.auditOn.input.checked = r.AuditLogStatus === '1';
  f.auditMode.input.value = MODES.some((m) => m.value === r.AuditFileReadDirectOrSFTP) ? r.AuditFileReadDirectOrSFTP : '0';
  f.auditPath.input.value = r.AuditLogPath || '';
  if (!record) {
    f.sniffer.input.value = NEW_SNIFFER;
  } else if (r.SnifferStatus === '1' && r.IsSniffingProcesslist === '0') {
    f.sniffer.input.value = 'proxy';
  } else {
    f.sniffer.input.value = r.SnifferStatus !== '1' ? 'off' : r.IsSniffingProcesslist === '2' ? 'performance_schema' : 'processlist';
  }
  f.rtMode.input.value = String(r.rtType) === '2' ? '2' : '1';
  let snifferBefore = f.sniffer.input.value;
  // A new server starts with the sniffer's usual values.
  const stored = (key, fallback) => (r[key] === undefined || (record === null && r[key] === '') ? fallback : String(r[key]));
  f.sniffInterval.input.value = stored('SniffingInterval', '1');
  f.sniffMinTime.input.value = stored('SnifferTimeTaken', '0');
  f.sniffHosts.input.value = stored('SnifferHost', '');
  f.sniffUsers.input.value = stored('SnifferUser', '');
  f.sniffQuery.input.value = stored('SnifferQuery', '');
  const keep = Number(stored('SnifferPurgingLimit', NEW_SNIFFER_KEEP_S)) || Number(NEW_SNIFFER_KEEP_S);
  const unit = UNITS.find((u) => keep % u.seconds === 0) || UNITS[UNITS.length - 1];
  f.sniffKeepUnit.input.value = unit.value;
  f.sniffKeep.input.value = String(Math.max(1, Math.round(keep / unit.seconds)));
  f.proxyHost.input.value = stored('ProxyHost', '');
  f.proxyPort.input.value = stored('ProxyPort', '4040');
  f.watchLong.input.checked = stored('SnifferIsMonitorLongQuery', '0') === '1';
  f.longAction.input.value = LONG_ACTIONS.some((a) => a.value === r.SnifferLongQueryAction) ? r.SnifferLongQueryAction : '1';
  f.longRunTime.input.value = stored('SnifferLongQueryTime', '60');
  f.ignoreUsers.input.value = stored('SnifferIgnoreUser', '');
  f.ignoreHosts.input.value = stored('SnifferIgnoreHost', '');
  f.ignoreQueries.input.value = stored('SnifferIgnoreQueries', '');
  f.lockedOnly.input.checked = stored('LockedQueryMonitorStatus', '0') === '1';
  f.longMail.input.checked = stored('SnifferLongQueryIsSendMail', '0') === '1';
  f.longMailIds.input.value = stored('SnifferLongQueryMailIds', '');
  f.longTrap.input.checked = stored('SnifferLongQueryIsSendTrap', '0') === '1';
  f.longSlack.input.checked = stored('SnifferLongQueryIsSendSlack', '0') === '1';
  f.longSlackRule.input.value = stored('SnifferLongQuerySlackRuleName', '');
  f.longPagerDuty.input.checked = stored('SnifferLongQueryIsSendPagerDuty', '0') === '1';
  f.longPagerDutyRule.input.value = stored('SnifferLongQueryPagerDutyRuleName', '');
  // Stored 1 sends the normalised statement: the box says what 0 does.
  f.literals.input.checked = stored('SnifferEnableLiteralsInNotificationMail', '1') === '0';
  f.truncate.input.checked = stored('TruncatePerfSchemaTables', '0') === '1';
  for (const key of ['sniffInterval', 'sniffMinTime', 'sniffKeep', 'proxyPort', 'longRunTime']) f[key].input.classList.add('w-port');

  // Whether the query-log settings shown were read from the server, and which of them the user
  // changed since the form opened.
  const readNote = h('p', { class: 'hint query-read-note', role: 'status',
    text: 'Not read from the server yet: "Fetch from server" reads them.' });
  readNote.dataset.state = 'unread';
  const touched = new Set();
  for (const key of ['slowOn', 'slowOutput', 'slowFile', 'longTime', 'noIndex', 'generalOn', 'generalOutput', 'generalFile']) {
    for (const type of ['input', 'change']) f[key].input.addEventListener(type, () => touched.add(f[key]));
  }
  const actions = () => h('div', { class: 'group-actions' });
  const queryActions = actions();
  const queryModeActions = actions();
  const errActions = actions();
  const auditActions = actions();
  const snifferActions = actions();
  const snifferNote = h('p', { class: 'hint sniffer-note', role: 'status', hidden: true });
  const proxyActions = actions();
  const proxyRows = h('div', { class: 'subgroup' }, h('div', { class: 'field-pair' }, f.proxyHost.row, f.proxyPort.row), proxyActions);
  const psRows = h('div', { class: 'subgroup' }, f.truncate.row);
  const longRows = h('div', { class: 'subgroup' },
    h('div', { class: 'field-pair' }, f.longAction.row, f.longRunTime.row),
    f.ignoreUsers.row, f.ignoreHosts.row, f.ignoreQueries.row, f.lockedOnly.row,
    f.longMail.row, f.longMailIds.row, f.longTrap.row,
    f.longSlack.row, f.longSlackRule.row, f.longPagerDuty.row, f.longPagerDutyRule.row, f.literals.row);
  // The watch reads the process list: it runs with the Processlist sniffer only. It shows in
  // every mode, so a watch stored for another mode is seen, said why and refused at save.
  const watchNote = h('p', { class: 'hint', text: WATCH_NEEDS_PROCESSLIST });
  // In a field of its own, so a refusal shows under the checkbox rather than inside its label.
  const watchField = h('div', { class: 'field' }, f.watchLong.row);
  const processListRows = h('div', { class: 'subgroup' }, watchField, watchNote, longRows);
  const snifferRows = h('div', {},
    h('div', { class: 'field-pair' }, f.sniffInterval.row, f.sniffMinTime.row),
    f.sniffHosts.row, f.sniffUsers.row, f.sniffQuery.row,
    h('div', { class: 'field-pair' }, f.sniffKeep.row, f.sniffKeepUnit.row),
    proxyRows, psRows, processListRows);
  const syncSniffer = () => {
    const mode = f.sniffer.input.value;
    snifferRows.hidden = mode === 'off';
    proxyRows.hidden = mode !== 'proxy';
    psRows.hidden = mode !== 'performance_schema';
    processListRows.hidden = mode === 'off';
    watchNote.hidden = mode === 'processlist';
    longRows.hidden = !f.watchLong.input.checked;
  };
  f.sniffer.input.addEventListener('change', syncSniffer);
  f.watchLong.input.addEventListener('change', syncSniffer);
  syncSniffer();
  const awsRows = aws
    ? h('p', { class: 'hint', text: 'The RDS API is read with the AWS keys of the "Cloud provider" group (hosted by Amazon RDS or Aurora).' })
    : h('div', { class: 'subgroup' }, f.awsId.row, f.awsRegion.row, f.awsKey.row, f.awsSecret.row);
  const syncModes = () => {
    awsRows.hidden = f.errMode.input.value !== RDS && f.auditMode.input.value !== RDS;
    syncAccount();
  };
  f.queryMode.input.addEventListener('change', syncModes);
  f.errMode.input.addEventListener('change', syncModes);
  f.auditMode.input.addEventListener('change', syncModes);

  const groups = [
    h('fieldset', { class: 'group' }, h('legend', { text: 'Query logs' }), readNote,
      f.slowOn.row, h('div', { class: 'field-pair' }, f.slowOutput.row, f.longTime.row), f.slowFile.row, f.noIndex.row,
      f.generalOn.row, f.generalOutput.row, f.generalFile.row,
      h('p', { class: 'hint', text: 'Saving to the server sets these with SET GLOBAL: the server keeps them until it restarts.' }),
      queryActions, f.queryMode.row, queryModeActions),
    h('fieldset', { class: 'group' }, h('legend', { text: 'Error log' }),
      f.errOn.row, f.errMode.row, f.errPath.row, errActions),
    h('fieldset', { class: 'group' }, h('legend', { text: 'Audit log' }),
      f.auditOn.row, f.auditMode.row, f.auditPath.row, awsRows, auditActions),
    h('fieldset', { class: 'group' }, h('legend', { text: 'Query sniffer' }), f.sniffer.row, snifferNote, snifferRows, snifferActions, f.rtMode.row),
  ];

  // Beside each read mode: over SFTP, the SSH login it reads with; locally, where the file must be.
  const modeNotes = [f.queryMode, f.errMode, f.auditMode].map((mode) => {
    const note = h('p', { class: 'hint mode-note' });
    mode.row.after(note);
    return { mode: mode.input, note };
  });
  const syncAccount = () => {
    const account = sshAccount();
    for (const { mode, note } of modeNotes) {
      if (mode.value === '0') {
        note.textContent = account
          ? `Read over SFTP as ${account} (the login of the SSH group): that account needs read access to the file.`
          : 'Read over SFTP with the login of the SSH group: fill it in and tick "Collect host figures over SSH".';
      } else if (mode.value === '1') {
        note.textContent = 'Read as a file of the Qorval host, with the rights of the Qorval service (only an administrator may choose this).';
      } else {
        note.textContent = 'Read through the cloud provider\'s interface.';
      }
    }
  };
  const on = (c) => (c.input.checked ? '1' : '0');
  // The query-log group as shown: what "Save to server" and "Test path" send.
  const QUERY_PARAMS = [
    ['slowOn', 'logstatus', () => on(f.slowOn)], ['slowOutput', 'slowquerylogdestination', () => f.slowOutput.input.value],
    ['slowFile', 'slowquerylogpath', () => f.slowFile.input.value.trim()],
    ['longTime', 'longquerytime', () => f.longTime.input.value.trim() || '0'],
    ['noIndex', 'logqueriesnotusingindexes', () => on(f.noIndex)], ['generalOn', 'generalquerylogstatus', () => on(f.generalOn)],
    ['generalOutput', 'generalquerylogdestination', () => f.generalOutput.input.value],
    ['generalFile', 'generalquerylogpath', () => f.generalFile.input.value.trim()],
  ];
  const shownQueryValues = () => ({ ...Object.fromEntries(QUERY_PARAMS.map(([, param, read]) => [param, read()])), ismysql516: mysql516 });
  // What a save of the record stores: values read from the server when the form opened are shown,
  // not saved, unless the user changed the field (a save changes only what the user changed);
  // "Fetch from server" is the user's own step and saves what it read.
  const storedQuery = shownQueryValues();
  let shownFromOpen = false;
  const savedQueryValues = () => {
    const shown = shownQueryValues();
    if (!shownFromOpen) return shown;
    const saved = { ...storedQuery };
    for (const [key, param] of QUERY_PARAMS) if (touched.has(f[key])) saved[param] = shown[param];
    return saved;
  };
  const values = () => {
    const sniff = f.sniffer.input.value;
    return {
      ...savedQueryValues(),
      filedownloadmode: f.queryMode.input.value,
      errorlog: on(f.errOn), errfiledownloadmode: f.errMode.input.value, mysqlerrlogpath: f.errPath.input.value.trim(),
      auditLog: on(f.auditOn), auditFileDownloadMode: f.auditMode.input.value, auditLogPath: f.auditPath.input.value.trim(),
      ...(aws ? {} : {
        aws_dbidentifier: f.awsId.input.value.trim(), aws_region: f.awsRegion.input.value.trim(),
        aws_access_key: f.awsKey.input.value.trim(), aws_secret_key: f.awsSecret.input.value,
      }),
      realtime_mode: f.rtMode.input.value,
      sniffer: sniff === 'off' ? '0' : '1',
      sniffmode: sniff === 'performance_schema' ? '2' : sniff === 'proxy' ? '0' : '1',
      sniffing_time: f.sniffInterval.input.value.trim() || '1',
      sniffer_timetaken: f.sniffMinTime.input.value.trim() || '0',
      sniffer_host: f.sniffHosts.input.value.trim(),
      sniffer_username: f.sniffUsers.input.value.trim(),
      sniffer_query: f.sniffQuery.input.value.trim(),
      sniffer_purginglimit: f.sniffKeep.input.value.trim() || '1',
      sniffer_purgingunit: f.sniffKeepUnit.input.value,
      sniffer_proxy_host: f.proxyHost.input.value.trim(),
      sniffer_proxy_port: f.proxyPort.input.value.trim() || '0',
      sniffer_monitor_longquery: on(f.watchLong),
      sniffer_longquery_action: f.longAction.input.value,
      sniffer_longquerytime: f.longRunTime.input.value.trim() || '0',
      sniffer_ignoreuser: f.ignoreUsers.input.value.trim(),
      sniffer_ignorehost: f.ignoreHosts.input.value.trim(),
      sniffer_ignorequeries: f.ignoreQueries.input.value.trim(),
      ...(f.lockedOnly.input.checked ? { monitor_long_locked_queries: 'on' } : {}),
      sniffer_longquery_mail: on(f.longMail),
      sniffer_longquery_mailids: f.longMailIds.input.value.trim(),
      sniffer_longquery_trap: on(f.longTrap),
      sniffer_longquery_syslog: '0',
      sniffer_longquery_slack: on(f.longSlack),
      sniffer_longquery_slackrule: f.longSlackRule.input.value.trim(),
      sniffer_longquery_pagerduty: on(f.longPagerDuty),
      sniffer_longquery_pagerduty_rule: f.longPagerDutyRule.input.value.trim(),
      sniffer_notification_show_literals: f.literals.input.checked ? '0' : '1',
      sniffer_truncate_perfschema: on(f.truncate),
    };
  };

  // One button of a section: checks the fields it needs, clears the last messages, shows the
  // reply beside the section's buttons. work() answers { ok, text, details }; check() may refuse
  // first with a message beside its field.
  const button = (holder, label, verb, kinds, work, check = () => true) => {
    const b = h('button', { type: 'button', class: 'btn', text: label });
    b.addEventListener('click', () => {
      clear();
      if (!kinds().every((kind) => ready(kind)) || !check()) return;
      whileBusy(b, async () => {
        let out;
        try {
          out = await work(params());
        } catch (e) {
          out = { ok: false, text: e.message };
        }
        report(holder, out.ok, out.text, out.details || '');
      }, verb);
    });
    holder.append(b);
    return b;
  };
  const where = (p) => `${p.host}:${p.port}`;
  // A failed SSH login reads in a DBA's words, the server's text under the details; a file that
  // did not open says why and how to fix it itself.
  const failed = (e, p) => (/\bssh\b|sftp/i.test(e.message) && !/path invalid/i.test(e.message)
    ? { ok: false, text: summarize(e.message, p, 'ssh'), details: e.message }
    : { ok: false, text: e.message });

  // The platform decides which download modes make sense: RDS servers are read through the API.
  let platformKnown = false;
  const detectPlatform = async () => {
    if (platformKnown) return '';
    let reply;
    try {
      reply = await call('ConnectionMgr', 'DetectMySQLPlatform', params());
    } catch {
      return '';
    }
    platformKnown = true;
    if (Number(reply && reply.Code) !== 1) return '';
    for (const mode of [f.errMode.input, f.auditMode.input]) mode.value = RDS;
    syncModes();
    return 'Amazon RDS: the logs are read through the RDS API (fill in the AWS fields).';
  };

  // The group's settings as the server reports them. Until they were read, the group says so:
  // the stored values may be a record's defaults (a server added through the JSON interface or by
  // discovery) rather than what the server does.
  // On opening (onOpen), the fields the user changed meanwhile keep the user's values, and a stored
  // file path is kept: Qorval may read the log at another path than the server writes (a copy
  // read over SFTP), which only the user changes.
  const fillFromServer = (rec, onOpen) => {
    mysql516 = rec.IsMySQL516 === '1' ? '1' : '0';
    const set = (field, apply) => { if (!(onOpen && touched.has(field))) apply(field.input); };
    const kept = [];
    const setPath = (field, value, what) => set(field, (i) => {
      const stored = i.value.trim();
      if (onOpen && stored && value && stored !== value) kept.push(`${what} path kept as stored (the server writes ${value})`);
      else i.value = value || '';
    });
    set(f.slowOn, (i) => { i.checked = rec.SlowQueryLogStatus === '1'; });
    set(f.slowOutput, (i) => chooseValue(i, rec.SlowQueryLogDestination));
    setPath(f.slowFile, rec.SlowQueryLogFile, 'slow log');
    set(f.longTime, (i) => { i.value = rec.SlowQueryLogQueryTime || '0'; });
    set(f.noIndex, (i) => { i.checked = rec.SlowQueryLogQueriesNotUsingIndexes === '1'; });
    set(f.generalOn, (i) => { i.checked = rec.GeneralQueryLogStatus === '1'; });
    set(f.generalOutput, (i) => chooseValue(i, rec.GeneralQueryLogDestination));
    setPath(f.generalFile, rec.GeneralQueryLogFile, 'general log');
    const notes = [];
    if (onOpen && touched.size) notes.push('the fields you changed before the answer came keep your values');
    notes.push(...kept);
    readNote.textContent = notes.length ? `Read from the server; ${notes.join('; ')}.` : 'Read from the server.';
    readNote.dataset.state = 'read';
    shownFromOpen = onOpen;
  };
  button(queryActions, 'Fetch from server', 'Reading…', () => ['mysql'], async (p) => {
    const rec = firstRecord(await call('ConnectionMgr', 'FetchLogDetailsFromMySQL', p));
    if (!rec) return { ok: false, text: `${where(p)} did not report its query-log settings.` };
    fillFromServer(rec, false);
    const old = mysql516 === '1' ? '' : ' This server is older than 5.1.6: its settings cannot be changed from here.';
    return { ok: true, text: `Read the query-log settings of ${where(p)}.${old}` };
  });
  // A stored server's settings are read when the form opens, if the server answers.
  if (record) {
    readNote.textContent = 'Reading the query-log settings from the server…';
    readNote.dataset.state = 'reading';
    setTimeout(async () => {
      let p;
      try {
        p = params();
        const rec = firstRecord(await call('ConnectionMgr', 'FetchLogDetailsFromMySQL', p));
        if (!rec) throw new Error(`${where(p)} did not report its query-log settings.`);
        if (readNote.dataset.state === 'reading') fillFromServer(rec, true);
      } catch (e) {
        if (readNote.dataset.state !== 'reading') return;
        const why = plain(e && e.message).split('<br/>')[0].trim();
        readNote.textContent = `Not read from the server yet${why ? ` (${why.replace(/[.!]+$/, '')})` : ''}: `
          + 'these are the stored values. "Fetch from server" reads them.';
        readNote.dataset.state = 'unread';
      }
    }, 0);
  }
  const longTimeOk = () => /^\d{1,6}(\.\d{1,6})?$/.test(f.longTime.input.value.trim() || '0');
  button(queryActions, 'Save to server', 'Saving…', () => ['mysql'], async (p) => {
    const reply = await call('ConnectionMgr', 'SaveLogDetailsInMySQL', { ...p, ...shownQueryValues() });
    return { ok: true, text: String(reply || 'Log details saved in MySQL successfully') };
  }, () => {
    if (longTimeOk()) return true;
    setFieldError(f.longTime.input, 'Enter the long query time in seconds, such as 2 or 0.5.');
    return false;
  });

  const modeWord = (select) => (MODES.find((m) => m.value === select.value) || MODES[0]).word;
  const needsSsh = (select) => () => (select.value === '0' ? ['ssh'] : []);
  // Whether the query-log files open as the analyzer will read them (the logs switched on).
  button(queryModeActions, 'Test path', 'Testing…', needsSsh(f.queryMode.input), async (p) => {
    const mode = f.queryMode.input.value;
    if (mode !== '0' && mode !== '1') return { ok: false, text: 'Logs read through the cloud provider are tested with the "Cloud provider" group.' };
    try {
      const reply = await call('ConnectionMgr', 'TestQueryLogPath', {
        ...p, ...shownQueryValues(), fileread_downloadmode: mode === '1' ? 'direct' : 'sftp', sq_logstatus: on(f.slowOn), gq_logstatus: on(f.generalOn),
      });
      return { ok: true, text: String(reply) };
    } catch (e) {
      return failed(e, p);
    }
  });
  button(errActions, 'Fetch path', 'Reading…', () => ['mysql'], async (p) => {
    const rec = firstRecord(await call('ConnectionMgr', 'FetchErrorLogDetailsFromMySQL', p));
    const path = rec ? String(rec.MySQLErrorLogPath ?? '') : '';
    f.errPath.input.value = path;
    const note = await detectPlatform();
    const text = path ? `The server writes its error log to ${path}` : 'The server reports no error-log file (log_error is empty).';
    return { ok: Boolean(path), text: note ? `${text}<br/>${note}` : text };
  });
  button(errActions, 'Test path', 'Testing…', needsSsh(f.errMode.input), async (p) => {
    try {
      return { ok: true, text: String(await call('ConnectionMgr', 'TestMySQLErrorLogPath', { ...p, errfile_downloadmode: modeWord(f.errMode.input) })) };
    } catch (e) {
      return failed(e, p);
    }
  });
  button(auditActions, 'Fetch path', 'Reading…', () => ['mysql'], async (p) => {
    const rec = firstRecord(await call('ConnectionMgr', 'FetchAuditLogPath', { ...p, name: p.name_old || p.name }));
    const path = rec ? String(rec.AuditLogPath ?? '') : '';
    f.auditPath.input.value = path;
    const note = await detectPlatform();
    const lines = [`The audit log is ${path}`];
    if (rec && Number(rec.StatusCode) === 2) lines.push('The audit plugin writes to syslog (server_audit_output_type SYSLOG): set it to FILE for Qorval to read the file.');
    if (note) lines.push(note);
    return { ok: true, text: lines.join('<br/>') };
  });
  button(auditActions, 'Test path', 'Testing…', needsSsh(f.auditMode.input), async (p) => {
    try {
      return { ok: true, text: String(await call('ConnectionMgr', 'TestAuditLogPath', p)) };
    } catch (e) {
      return failed(e, p);
    }
  });

  // The performance_schema sniffer needs the statement-digest consumers: checked when chosen,
  // switched on only when the user agrees; otherwise the choice goes back.
  f.sniffer.input.addEventListener('change', async () => {
    const select = f.sniffer.input;
    snifferChosen = true;
    autoChosenFor = null;
    snifferNote.hidden = true;
    clear();
    if (select.value !== 'performance_schema') {
      snifferBefore = select.value;
      return;
    }
    if (!ready('mysql')) {
      select.value = snifferBefore;
      syncSniffer();
      return;
    }
    const undo = () => { select.value = snifferBefore; syncSniffer(); };
    const p = params();
    select.disabled = true;
    report(snifferActions, null, `Checking Performance Schema on ${where(p)}…`);
    try {
      let reply;
      try {
        reply = await call('ConnectionMgr', 'CheckPerfSchemaEnabled', p);
      } catch (e) {
        const msg = (e.response && e.response.StatusMsg) || e.message;
        undo();
        // Performance Schema off (or a version without it): the reason stands beside the field.
        if (e.response && Number(e.response.Code) === -2) setFieldError(select, plain(msg));
        else report(snifferActions, false, plain(msg));
        return;
      }
      if (Number(reply.Code) === 1) {
        report(snifferActions, true, 'Performance Schema and its statement-digest consumer are on.');
      } else {
        clear();
        const yes = await confirmDialog({
          title: 'Enable Performance Schema consumers',
          text: 'The change lasts until the MySQL server restarts.',
          details: markupText(reply.StatusMsg),
          confirmLabel: 'Enable',
          opener: select,
        });
        if (!yes) {
          undo();
          report(snifferActions, false, 'Performance Schema was not changed: the sniffer mode was set back.');
          return;
        }
        report(snifferActions, null, `Enabling the consumers on ${where(p)}…`);
        try {
          await call('ConnectionMgr', 'EnablePerfSchema', params());
        } catch (e) {
          report(snifferActions, false, plain((e.response && e.response.StatusMsg) || e.message));
          undo();
          return;
        }
        report(snifferActions, true, 'Performance Schema consumers enabled (until the MySQL server restarts).');
      }
      snifferBefore = select.value;
    } finally {
      select.disabled = false;
    }
  });

  // The proxy answers with the version of its Qorval.lua script.
  button(proxyActions, 'Test proxy script', 'Testing…', () => ['mysql'], async (p) => {
    try {
      const reply = await call('ConnectionMgr', 'TestProxyScript', {
        ...p, sniffer_proxy_host: f.proxyHost.input.value.trim(), sniffer_proxy_port: f.proxyPort.input.value.trim(),
      });
      return { ok: true, text: plain(typeof reply === 'string' ? reply : 'The proxy runs the Qorval.lua script.') || 'The proxy runs the Qorval.lua script.' };
    } catch (e) {
      return { ok: false, text: plain((e.response && e.response.StatusMsg) || e.message) };
    }
  });

  // A new server's sniffer: Performance Schema when the server has its statement digests on, as
  // the JSON interface chooses; asked once, and only while the user has not chosen a mode.
  let snifferChosen = Boolean(record);
  // The server the automatic choice was made for: a choice the page made (not the user) is made
  // again when the form names another server, so a server without Performance Schema does not
  // keep the choice made for one with it.
  let autoChosenFor = null;
  const decideSniffer = async () => {
    const p = params();
    const target = `${p.host}:${p.port}:${p.username}`;
    if (snifferChosen && (autoChosenFor === null || autoChosenFor === target)) return;
    snifferChosen = true;
    let reply;
    try {
      reply = await call('ConnectionMgr', 'CheckPerfSchemaEnabled', p);
    } catch {
      reply = null;
    }
    const on = Number(reply && reply.Code) === 1;
    if (autoChosenFor !== null) {
      autoChosenFor = target;
      if (on) return;
      // The page's own choice does not suit this server: the new server's default again.
      f.sniffer.input.value = NEW_SNIFFER;
      snifferBefore = f.sniffer.input.value;
      syncSniffer();
      snifferNote.hidden = true;
      return;
    }
    if (!on || f.sniffer.input.value !== NEW_SNIFFER) return;
    autoChosenFor = target;
    f.sniffer.input.value = 'performance_schema';
    snifferBefore = f.sniffer.input.value;
    syncSniffer();
    snifferNote.textContent = 'Performance Schema chosen: this server has its statement digests on.';
    snifferNote.hidden = false;
  };

  // Deleting what was sniffed so far (the statements, their snapshots and the long-running-query
  // log) of a saved server, after a confirmation.
  if (savedName && confirm) {
    const b = h('button', { type: 'button', class: 'btn btn-danger', text: 'Clear sniffed data' });
    b.addEventListener('click', async () => {
      clear();
      const yes = await confirm({
        title: `Clear sniffed data of ${savedName}`,
        text: `Deletes every statement sniffed on ${savedName} and its long-running-query log. The analyzer's sniffed source starts empty again; the sniffer goes on as set.`,
        confirmLabel: 'Clear sniffed data',
        danger: true,
        opener: b,
      });
      if (!yes) return;
      await whileBusy(b, async () => {
        try {
          const reply = await call('ConnectionMgr', 'ClearSnifferData', { name: savedName });
          report(snifferActions, true, String(reply || 'Sniffer data cleared successfully!'));
        } catch (e) {
          report(snifferActions, false, e.message);
        }
      }, 'Clearing…');
    });
    snifferActions.append(b);
  }

  // The save's check of the sniffer group: a watch that would not run is refused beside it.
  const checks = () => [
    [f.watchLong.input, () => (f.watchLong.input.checked && f.sniffer.input.value !== 'processlist'
      && f.sniffer.input.value !== 'off' ? WATCH_REFUSED : '')],
  ];

  syncModes();
  // A save refused for the sniffer's sake shows its reason beside the field.
  const refuseSniffer = (text) => setFieldError(f.sniffer.input, plain(text));
  return { groups, values, syncAccount, decideSniffer, refuseSniffer, checks };
}
