// Customisation page: the monitors and dashboard charts of a group (edit, copy, switch, order),
// the edit form with the thresholds, the unit and the notification settings as typed fields and
// every property as stored under "Advanced" (script properties in code editors, text properties
// as inputs), the generic functions and the dashboards. A refused check is shown at its
// property and line.
// Counter and function changes need every permission, dashboards the Charts tab; the server
// checks anyway.
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, whileBusy, showNear, setFieldError, clearFieldErrors, checkFields, required } from './dom.js';
import { mountTopBar } from './topbar.js';
import { hasLogin, flag } from './session.js';
import { textField, checkbox, rowButton, confirmDialog } from './admin.js';

const NO_CHANGE = 'Changing counters and functions needs every permission. An administrator can do it.';
const NO_CHARTS = 'Managing dashboards needs the Charts tab.';
const canChange = () => flag('IsAdmin');
const canDashboards = () => flag('IsAdmin') || flag('HasCharts');

// Properties whose values are script (code editors); the others are plain text.
const SCRIPT_PROPERTIES = ['Value', 'Warning', 'Critical', 'AlertCondition', 'Uptime', 'Questions', 'ChartValue',
  'SeriesCaption', 'SeriesValues', 'MailTo', 'MailToWarning', 'MailToCritical', 'YAxisUnit', 'YAxisUnitCustom'];
const TEXT_PROPERTIES = ['DocText', 'AdviceText', 'MailAlert', 'Catalog', 'WarmUpRequired', 'RetryOverride',
  'NotifyStableOverride', 'NotifyTillStableOverride', 'ReminderIntervalOverride', 'Format', 'Formula', 'Chart',
  'BarChart', 'GroupFunction', 'SendStatusInfo', 'YAxisUnitFactorCustom'];
const LONG_TEXT = ['DocText', 'AdviceText'];
const DETAILS = ['CounterStatus', 'GID', 'GSeq', 'Group', 'Type', 'CID', 'CSeq', 'Name', 'Enable', 'Caption'];
const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;
const PARAMETERS = /^\s*([A-Za-z_$][\w$]*\s*(,\s*[A-Za-z_$][\w$]*\s*)*)?$/;

const list = (reply) => (Array.isArray(reply) ? reply : []);
const failure = (e) => (e && e.message ? e.message : NO_PERMISSION);
const sections = ['counters', 'functions', 'dashboards'];

function clearAll() {
  for (const name of sections) {
    clearMessage(byId(`${name}-error`));
    clearMessage(byId(`${name}-ok`));
  }
}

function guarded(button, allowed, why) {
  if (!allowed) {
    button.disabled = true;
    button.title = why;
  }
  return button;
}

// ---------- groups and counters ----------

const groupSelect = byId('group-select');
let groups = [];       // [{ id, name, type (0 monitors, 1 MySQL charts, 2 system charts), enabled }]
let counters = [];     // of the chosen group: [{ gid, cid, name, seq, enabled }]

async function chartSides() {
  const sides = new Map();
  for (const [action, type] of [['GetMySQLCounterDetails', 1], ['GetSystemCounterDetails', 2]]) {
    try {
      for (const c of list(await call('DashBoard', action, { _dashboard: 'Overview' }))) sides.set(String(c.G), type);
    } catch { /* the shipped dashboard is missing: its charts are listed as MySQL charts */ }
  }
  return sides;
}

async function loadGroups() {
  const [monitorGroups, enabledCharts, disabledCharts, sides] = await Promise.all([
    call('CounterVersionMgr', 'LstAllGroups', {}, { errorTarget: byId('counters-error') }),
    call('CounterVersionMgr', 'LstEnabledCharts'), call('CounterVersionMgr', 'LstDisabledCharts'), chartSides()]);
  groups = list(monitorGroups).sort((a, b) => a.GSeq - b.GSeq)
    .map((g) => ({ id: String(g.GID), name: g.Group, type: 0, enabled: Boolean(g.IsEnable) }));
  const chartGroups = new Map();
  for (const c of [...list(enabledCharts), ...list(disabledCharts)]) {
    const id = String(c.GID);
    if (!chartGroups.has(id)) chartGroups.set(id, { id, type: sides.get(id) || 1, enabled: true });
  }
  for (const g of chartGroups.values()) groups.push({ ...g, name: g.type === 2 ? 'System charts' : 'MySQL charts' });
  const chosen = groupSelect.value;
  groupSelect.replaceChildren(
    h('optgroup', { label: 'Monitors' }, ...groups.filter((g) => g.type === 0).map((g) =>
      h('option', { value: g.id, text: g.enabled ? g.name : `${g.name} (disabled)` }))),
    h('optgroup', { label: 'Dashboard charts' }, ...groups.filter((g) => g.type !== 0).map((g) =>
      h('option', { value: g.id, text: g.name }))));
  if (chosen && groups.some((g) => g.id === chosen)) groupSelect.value = chosen;
}

const currentGroup = () => groups.find((g) => g.id === groupSelect.value);

// Each listing of a group's counters; an older one that answers late is dropped (it would show
// the group chosen before under the one chosen now).
let countersListing = 0;

async function loadCounters() {
  const listing = ++countersListing;
  const group = currentGroup();
  const body = byId('counters-table').tBodies[0];
  if (!group) {
    body.replaceChildren();
    return;
  }
  const byId_ = new Map();
  const add = (gid, cid, name, seq, enabled) => {
    if (String(gid) !== group.id) return;
    const key = String(cid);
    if (!byId_.has(key) || !enabled) byId_.set(key, { gid: group.id, cid: key, name, seq: Number(seq), enabled });
  };
  const errorTarget = { errorTarget: byId('counters-error') };
  if (group.type === 0) {
    const [enabled, changed, added] = await Promise.all([call('ShowAll', 'GetGroups', {}, errorTarget),
      call('CounterVersionMgr', 'LstResolved'), call('CounterVersionMgr', 'LstCustom')]);
    for (const c of list(enabled)) add(c.GID, c.CID, c.Name, c.CSeq, true);
    for (const c of [...list(changed), ...list(added)]) if (c.Enable === '0') add(c.GID, c.CID, c.Name, c.CSeq, false);
  } else {
    const [enabled, disabled] = await Promise.all([call('CounterVersionMgr', 'LstEnabledCharts', {}, errorTarget),
      call('CounterVersionMgr', 'LstDisabledCharts', {}, errorTarget)]);
    for (const c of list(enabled)) add(c.GID, c.CID, c.Counter, c.CSeq, true);
    for (const c of list(disabled)) add(c.GID, c.CID, c.Counter, c.CSeq, false);
  }
  if (listing !== countersListing) return;
  counters = [...byId_.values()].sort((a, b) => a.seq - b.seq);
  body.replaceChildren(...counters.map((c, i) => h('tr', { 'data-counter': `${c.gid}:${c.cid}` },
    h('td', {}, h('strong', { class: 'ellipsis', text: c.name, title: c.name })),
    h('td', { class: 'num', text: String(i + 1) }),
    h('td', { text: c.enabled ? 'Enabled' : 'Disabled' }),
    h('td', { class: 'row-actions' },
      rowButton('Edit', (event) => openCounter(c, 'Customize', event.currentTarget), `Edit ${c.name}`),
      guarded(rowButton('Copy', (event) => openCounter(c, 'Copy', event.currentTarget), `Copy ${c.name}`), canChange(), NO_CHANGE),
      guarded(rowButton(c.enabled ? 'Disable' : 'Enable', (event) => switchCounter(c, event.currentTarget),
        `${c.enabled ? 'Disable' : 'Enable'} ${c.name}`), canChange(), NO_CHANGE),
      i > 0 ? guarded(rowButton('Up', (event) => moveCounter(c, counters[i - 1].seq - 1, event.currentTarget, 'up'),
        `Move ${c.name} up`), canChange(), NO_CHANGE) : null,
      i + 1 < counters.length ? guarded(rowButton('Down', (event) => moveCounter(c, counters[i + 1].seq + 1,
        event.currentTarget, 'down'), `Move ${c.name} down`), canChange(), NO_CHANGE) : null))));
  if (!counters.length) body.append(h('tr', {}, h('td', { colspan: '4', class: 'muted', text: 'No counters in this group.' })));
}

async function counterChange(button, verb, work, done) {
  clearAll();
  try {
    await whileBusy(button, work, verb);
  } catch (e) {
    showNear(byId('counters-error'), failure(e));
    return;
  }
  await loadCounters();
  showNear(byId('counters-ok'), done);
}

function switchCounter(c, button) {
  return counterChange(button, c.enabled ? 'Disabling…' : 'Enabling…',
    () => call('CustomizeCounter', 'EnableOrDisableCounters', { _gidscids: `${c.gid}:${c.cid}`, _state: c.enabled ? '0' : '1' }),
    `"${c.name}" is ${c.enabled ? 'disabled' : 'enabled'}.`);
}

function moveCounter(c, sequence, button, label) {
  return counterChange(button, 'Moving…',
    () => call('CustomizeCounter', 'ReorderCounters', { _gidscids: `${c.gid}:${c.cid}`, _cseqs: String(sequence) }),
    `"${c.name}" moved ${label}.`);
}

// ---------- the counter form ----------

const counterPanel = byId('counter-form-panel');
const counterForm = byId('counter-form');
let editing = null;  // { record, action, group, fields: Map(name -> input) }

function propertyField(name, value) {
  const id = `prop-${name}`;
  const script = SCRIPT_PROPERTIES.includes(name);
  const lines = String(value).split('\n').length + Math.floor(String(value).length / 100);
  const input = script || LONG_TEXT.includes(name)
    ? h('textarea', { id, name, rows: String(script ? Math.min(16, Math.max(2, lines + 1)) : 3),
      spellcheck: script ? 'false' : 'true', class: script ? 'code-editor' : null })
    : h('input', { id, name, type: 'text', autocomplete: 'off' });
  input.value = value;
  const row = h('div', { class: script || LONG_TEXT.includes(name) ? 'field wide' : 'field' },
    h('label', { for: id, text: script ? `${name} (script)` : name }), input);
  return { input, row, script };
}

// ---------- typed settings ----------
// A typed setting edits the stored text of one property: thresholds and the unit are script
// string literals ("75"), the notification settings plain texts. Every change of a field writes
// the property's text at once, so a save sends the same records the properties would; a field
// the user does not touch leaves its stored text as it is. A stored text a field cannot show (a
// script expression) leaves the field disabled with a note, and is edited under "Advanced".

const CONDITIONS = [
  { value: 'QvAlertAbove', label: 'At or above the thresholds', kind: 'number' },
  { value: 'QvAlertOver', label: 'Above warning, at or above critical', kind: 'number' },
  { value: 'QvAlertBelow', label: 'At or below the thresholds', kind: 'number' },
  { value: 'QvAlertUnder', label: 'Below the thresholds', kind: 'number' },
  { value: 'QvAlertEquals', label: 'Equal to the threshold text', kind: 'text' },
  { value: 'QvAlertDiffers', label: 'Different from the threshold text', kind: 'text' },
  { value: 'QvAlertIfNo', label: 'The text "No"', kind: 'none' },
  { value: 'QvAlertNone', label: 'Never alerts', kind: 'none' },
];
const OVERRIDES = [
  { value: '', label: 'As the server is set' },
  { value: 'Yes', label: 'Yes' },
  { value: 'No', label: 'No' },
];
const MAX_COUNT = 100000;

/** A script string literal ("75", or a bare number) as its text; '' for none; null for a script. */
function parseLiteral(text) {
  const t = text.trim();
  if (t === '') return '';
  if (/^"(?:[^"\\\n]|\\.)*"$/.test(t)) {
    try {
      return JSON.parse(t);
    } catch {
      return null;
    }
  }
  return /^-?\d+(\.\d+)?$/.test(t) ? t : null;
}
const literal = (value) => (value.trim() === '' ? '' : JSON.stringify(value.trim()));

const KINDS = {
  condition: {
    parse: (t) => (t.trim() === '' ? '' : CONDITIONS.some((c) => c.value === t.trim()) ? t.trim() : null),
    format: (v) => v,
  },
  threshold: { parse: parseLiteral, format: literal },
  unit: { parse: parseLiteral, format: literal },
  // Any text but "Yes" (in any case) sends nothing.
  yesno: { parse: (t) => (/^yes$/i.test(t.trim()) ? 'Yes' : 'No'), format: (v) => v },
  // Exactly "Yes" or "No" replaces the server's setting; anything else keeps it.
  override: { parse: (t) => (t === 'Yes' || t === 'No' ? t : ''), format: (v) => (v === '' ? 'Disable' : v) },
  count: { parse: (t) => (/^\d*$/.test(t.trim()) ? t.trim() : null), format: (v) => v.trim() },
};

const SETTINGS = [
  { name: 'AlertCondition', label: 'Alert when the value is', kind: 'condition', group: 'alert' },
  { name: 'Warning', label: 'Warning threshold', kind: 'threshold', group: 'alert' },
  { name: 'Critical', label: 'Critical threshold', kind: 'threshold', group: 'alert' },
  { name: 'YAxisUnit', label: 'Unit', kind: 'unit', group: 'alert', hint: 'Shown with the values and on the chart axis, e.g. % or per second' },
  { name: 'MailAlert', label: 'Send notifications', kind: 'yesno', group: 'notify' },
  { name: 'RetryOverride', label: 'Notify after', kind: 'count', group: 'notify', unit: 'samples in a row',
    hint: 'Empty or 0: as the server is set' },
  { name: 'NotifyStableOverride', label: 'Notify when back to normal', kind: 'override', group: 'notify' },
  { name: 'NotifyTillStableOverride', label: 'Repeat until back to normal', kind: 'override', group: 'notify' },
  { name: 'ReminderIntervalOverride', label: 'Repeat every', kind: 'count', group: 'notify', unit: 'samples',
    hint: 'Empty or 0: as the server is set' },
];

/** The control of one typed setting: { setting, input, row, note, unit }. */
function settingField(setting) {
  const id = `set-${setting.name}`;
  let input;
  if (setting.kind === 'condition') {
    input = h('select', { id, name: id }, ...CONDITIONS.map((c) => h('option', { value: c.value, text: c.label })));
  } else if (setting.kind === 'yesno') {
    input = h('select', { id, name: id }, h('option', { value: 'Yes', text: 'Yes' }), h('option', { value: 'No', text: 'No' }));
  } else if (setting.kind === 'override') {
    input = h('select', { id, name: id }, ...OVERRIDES.map((o) => h('option', { value: o.value, text: o.label })));
  } else {
    input = h('input', { id, name: id, type: 'text', autocomplete: 'off', spellcheck: 'false',
      inputmode: setting.kind === 'count' ? 'numeric' : null, class: setting.kind === 'unit' ? 'w-user' : 'w-port' });
  }
  const unit = h('span', { class: 'setting-unit', text: setting.unit || '' });
  const note = h('span', { class: 'hint', hidden: true, text: 'Set by a script: edit it under Advanced.' });
  const row = h('div', { class: 'field' }, h('label', { for: id, text: setting.label }),
    h('div', { class: 'with-unit' }, input, unit), note,
    setting.hint ? h('span', { class: 'hint', text: setting.hint }) : null);
  return { setting, input, row, note, unit };
}

/** The message for a typed field's value before sending, or ''. */
function settingProblem(field, conditionKind) {
  const value = field.input.value.trim();
  if (field.input.disabled || field.row.hidden || value === '') return '';
  if (field.setting.kind === 'threshold' && conditionKind === 'number' && !Number.isFinite(Number(value))) {
    return 'Enter a number, or leave it empty for no alert at this level.';
  }
  if (field.setting.kind === 'count' && !(/^\d+$/.test(value) && Number(value) <= MAX_COUNT)) {
    return `Enter a whole number from 0 to ${MAX_COUNT}, or leave it empty.`;
  }
  return '';
}

async function openCounter(c, action, opener) {
  clearAll();
  let record;
  try {
    record = list(await whileBusy(opener, () => call('CustomizeCounter', 'GetCounterInfo', { groupid: c.gid, counterid: c.cid }),
      'Opening…'))[0];
  } catch (e) {
    showNear(byId('counters-error'), failure(e));
    return;
  }
  if (!record) return;
  const group = currentGroup();
  const chart = group.type !== 0;
  const fields = new Map();
  const nameField = textField(chart ? 'Caption' : 'Name');
  nameField.input.value = chart ? (record.Caption || record.Name || '') : (record.Name || '');
  const groupField = textField('Group', { hint: action === 'Copy' ? 'An existing group, or a new name for a new group' : '' });
  groupField.input.value = record.Group || '';
  groupField.input.readOnly = action !== 'Copy';
  const enabledBox = checkbox('Enabled', { checked: record.Enable !== '0' });
  const present = Object.keys(record).filter((k) => !DETAILS.includes(k));
  for (const name of present) fields.set(name, propertyField(name, String(record[name] ?? '')));
  const missing = [...SCRIPT_PROPERTIES, ...TEXT_PROPERTIES].filter((p) => !fields.has(p)).sort();
  // Text properties side by side, script properties each across the form.
  const propertyList = h('div', { class: 'form-grid' }, ...[...fields.values()].filter((f) => !f.script).map((f) => f.row));
  const scriptList = h('div', { class: 'form-block' }, ...[...fields.values()].filter((f) => f.script).map((f) => f.row));
  const addSelect = h('select', { id: 'add-property' }, h('option', { value: '', text: 'Add a property…' }),
    ...missing.map((p) => h('option', { value: p, text: p })));
  const addProperty = (name) => {
    const field = propertyField(name, '');
    fields.set(name, field);
    (field.script ? scriptList : propertyList).append(field.row);
    const option = addSelect.querySelector(`option[value="${name}"]`);
    if (option) option.remove();
    return field;
  };
  addSelect.addEventListener('change', () => {
    const name = addSelect.value;
    if (!name || fields.has(name)) return;
    const field = addProperty(name);
    addSelect.value = '';
    field.input.focus();
  });

  // The typed settings: the alert's for monitors, the unit for every counter.
  const typed = new Map();
  for (const setting of SETTINGS) {
    if (chart && setting.name !== 'YAxisUnit') continue;
    typed.set(setting.name, settingField(setting));
  }
  const stored = (name) => (fields.has(name) ? fields.get(name).input.value : '');
  const conditionKind = () => {
    const condition = CONDITIONS.find((x) => x.value === stored('AlertCondition').trim());
    return condition ? condition.kind : 'script';
  };
  const unitText = () => {
    const unit = parseLiteral(stored('YAxisUnit'));
    return unit === null ? '' : unit;
  };
  const showTyped = (field) => {
    const { setting, input, note } = field;
    const value = KINDS[setting.kind].parse(stored(setting.name));
    const known = value !== null;
    if (setting.kind === 'condition') {
      // A condition the list does not have (a script, or none) gets its own entry.
      for (const extra of input.querySelectorAll('option[data-extra]')) extra.remove();
      if (!known || value === '') {
        input.prepend(h('option', { value: '', 'data-extra': '1', text: known ? 'Not set' : 'A script (see Advanced)' }));
      }
    }
    input.value = known ? value : '';
    input.disabled = !known;
    input.title = known ? '' : stored(setting.name);
    note.hidden = known;
  };
  const refreshAll = () => {
    const kind = conditionKind();
    const unit = unitText();
    for (const field of typed.values()) {
      if (field.setting.kind !== 'threshold') continue;
      field.row.hidden = kind === 'none';
      field.input.setAttribute('inputmode', kind === 'number' ? 'decimal' : 'text');
      field.unit.textContent = kind === 'text' ? '' : unit;
    }
  };
  for (const field of typed.values()) {
    showTyped(field);
    const write = () => {
      // A new value takes away the message of the last check.
      const note = field.row.querySelector(':scope > .field-error');
      if (note) note.remove();
      field.input.removeAttribute('aria-invalid');
      const text = KINDS[field.setting.kind].format(field.input.value);
      const name = field.setting.name;
      if (!fields.has(name) && text === '') return;
      (fields.get(name) || addProperty(name)).input.value = text;
      refreshAll();
    };
    field.input.addEventListener(field.input.tagName === 'SELECT' ? 'change' : 'input', write);
  }
  refreshAll();
  const section = (legend, group) => {
    const rows = [...typed.values()].filter((f) => f.setting.group === group).map((f) => f.row);
    return rows.length ? h('fieldset', { class: 'group typed-settings' }, h('legend', { text: legend }), ...rows) : null;
  };
  const advanced = h('details', { class: 'advanced', id: 'counter-advanced' },
    h('summary', { text: 'Advanced: every property as stored, scripts included' }),
    propertyList, scriptList,
    h('div', { class: 'field' }, h('label', { for: 'add-property', class: 'visually-hidden', text: 'Add a property' }), addSelect));
  // A property edited here shows in its typed field, or disables it when it is a script.
  advanced.addEventListener('input', (event) => {
    const field = typed.get(event.target.name);
    if (field) showTyped(field);
    refreshAll();
  });

  const formError = h('p', { class: 'form-error', role: 'alert', hidden: true });
  const save = guarded(h('button', { type: 'submit', class: 'btn btn-primary', text: action === 'Copy' ? 'Save copy' : 'Save' }),
    canChange(), NO_CHANGE);
  const cancel = h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => closeCounter() });
  counterForm.replaceChildren(
    h('div', { class: 'form-grid' }, nameField.row, groupField.row), enabledBox.row,
    h('div', { class: 'form-columns' }, section(chart ? 'Display' : 'Alert', 'alert'), section('Notifications', 'notify')),
    advanced,
    formError, h('div', { class: 'form-actions' }, cancel, save));
  editing = { record, action, group, chart, fields, typed, conditionKind, nameField, groupField, enabledBox, formError,
    save, opener, initial: JSON.stringify(collect(fields)) };
  byId('counter-form-title').textContent = action === 'Copy' ? `Copy ${c.name}` : `Edit ${c.name}`;
  byId('counter-status').textContent = action === 'Copy' ? '' : `This counter ${String(record.CounterStatus || '').replace(/<\/?b>/g, '')}`;
  counterPanel.hidden = false;
  counterPanel.scrollIntoView({ block: 'nearest' });
  nameField.input.focus();
}

function closeCounter() {
  counterPanel.hidden = true;
  if (editing && editing.opener && editing.opener.isConnected) editing.opener.focus();
  editing = null;
}

function collect(fields) {
  const values = {};
  for (const [name, field] of fields) values[name] = field.input.value;
  return values;
}

/** Shows the server's error list at each property, with the cursor at the reported position. */
function showCheckErrors(errors) {
  let first = null;
  for (const item of errors) {
    const name = String(item.Property || '');
    const entry = [...editing.fields.entries()].find(([key]) => key.toLowerCase() === name.toLowerCase());
    const text = String(item.Error || '').replace(/<br\s*\/?>/gi, ' — ');
    if (!entry) {
      showNear(editing.formError, `${name}: ${text}`);
      continue;
    }
    const input = entry[1].input;
    const details = input.closest('details');
    if (details) details.open = true;
    setFieldError(input, text);
    const position = Number(item.Position);
    if (input.setSelectionRange && Number.isFinite(position)) input.setSelectionRange(position, position);
    first = first || input;
  }
  if (first) {
    first.focus();
    first.scrollIntoView({ block: 'nearest' });
  }
}

counterForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!editing) return;
  clearAll();
  clearMessage(editing.formError);
  clearFieldErrors(counterForm);
  const e = editing;
  if (!checkFields(counterForm, [
    [e.nameField.input, (v) => required(v, e.chart ? 'Enter the chart\'s caption.' : 'Enter the monitor\'s name.')],
    [e.groupField.input, (v) => required(v, 'Enter the group.')],
    ...[...e.typed.values()].map((field) => [field.input, () => settingProblem(field, e.conditionKind())]),
  ])) return;
  const values = collect(e.fields);
  const params = {
    ...values,
    Group: e.groupField.input.value.trim(),
    GID: String(e.record.GID),
    CID: String(e.record.CID),
    GroupType: String(e.group.type),
    CSeq: String(e.record.CSeq),
    Enabled: e.enabledBox.input.checked ? '1' : '0',
    ActionType: e.action,
    isdashboard: e.chart ? 'true' : 'false',
  };
  params[e.chart ? 'Caption' : 'Name'] = e.nameField.input.value.trim();
  if (e.chart) params.DefChanged = JSON.stringify(values) === e.initial ? '0' : '1';
  try {
    await whileBusy(e.save, () => call('CustomizeCounter', 'EditCounter', params), 'Checking…');
  } catch (err) {
    if (Array.isArray(err.response) && err.response.length && err.response[0].Property !== undefined) {
      showCheckErrors(err.response);
    } else {
      showNear(e.formError, err.response && typeof err.response === 'string' && err.message !== NO_PERMISSION
        ? `The definition does not run: ${err.message}` : failure(err));
    }
    return;
  }
  const name = params[e.chart ? 'Caption' : 'Name'];
  counterPanel.hidden = true;
  editing = null;
  const saved = e.action === 'Copy' ? `A copy "${name}" was saved in "${params.Group}".` : `"${name}" was saved.`;
  // Said at once, where the list starts, then with the counter's state as the server now has it
  // (shipped, modified or added by you), which the closed editor no longer shows.
  showNear(byId('counters-ok'), saved);
  let state = '';
  if (e.action !== 'Copy') {
    try {
      const record = list(await call('CustomizeCounter', 'GetCounterInfo', { groupid: String(e.record.GID), counterid: String(e.record.CID) }))[0];
      const status = record ? String(record.CounterStatus || '').replace(/<\/?b>/g, '').trim() : '';
      if (status) state = ` This counter ${status}`;
    } catch { /* the confirmation stands without it */ }
  }
  await loadGroups();
  await loadCounters();
  showNear(byId('counters-ok'), `${saved}${state}`);
});

// ---------- generic functions ----------

const functionForm = byId('function-form');
let functions = [];
let editingFunction = null;
const funName = textField('Function name');
const funParams = textField('Parameters', { hint: 'Names separated by commas' });
const funBody = { input: h('textarea', { id: 'function-body', rows: '8', spellcheck: 'false', class: 'code-editor' }) };
funBody.row = h('div', { class: 'field wide' }, h('label', { for: 'function-body', text: 'Body (script)' }), funBody.input);
const funError = h('p', { class: 'form-error', role: 'alert', hidden: true });
const funSave = guarded(h('button', { type: 'submit', class: 'btn btn-primary', text: 'Save function' }), canChange(), NO_CHANGE);
functionForm.append(h('div', { class: 'form-grid' }, funName.row, funParams.row), funBody.row, funError,
  h('div', { class: 'form-actions' },
    h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => { functionForm.hidden = true; } }), funSave));

async function loadFunctions() {
  const body = byId('functions-table').tBodies[0];
  if (!canChange()) {
    // The functions' sources are shown to those who may edit them.
    functions = [];
    body.replaceChildren(h('tr', {}, h('td', { colspan: '3', class: 'muted', text: NO_CHANGE })));
    return;
  }
  functions = list(await call('CustomizeCounter', 'GetFunctionNames', {}, { errorTarget: byId('functions-error') }));
  body.replaceChildren(...functions.map((f) => h('tr', { 'data-function': String(f.FunId) },
    h('td', {}, h('strong', { class: 'mono', text: f.FunName })),
    h('td', { class: 'mono', text: f.FunParam }),
    h('td', { class: 'row-actions' }, rowButton('Edit', () => openFunction(f), `Edit ${f.FunName}`)))));
  if (!functions.length) body.append(h('tr', {}, h('td', { colspan: '3', class: 'muted', text: 'No generic functions.' })));
}

function openFunction(f) {
  clearAll();
  clearMessage(funError);
  clearFieldErrors(functionForm);
  editingFunction = f;
  funName.input.value = f ? f.FunName : '';
  funParams.input.value = f ? f.FunParam : '';
  funBody.input.value = f ? f.FunValue : '';
  functionForm.hidden = false;
  functionForm.scrollIntoView({ block: 'nearest' });
  funName.input.focus();
}

functionForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearAll();
  clearMessage(funError);
  const name = funName.input.value.trim();
  const taken = functions.some((f) => f.FunName.toLowerCase() === name.toLowerCase() && (!editingFunction || f.FunId !== editingFunction.FunId));
  if (!checkFields(functionForm, [
    [funName.input, (v) => required(v, 'Enter the function\'s name.') ||
      (IDENTIFIER.test(v.trim()) ? '' : 'A name starts with a letter, "_" or "$" and holds letters, digits, "_" and "$" only.') ||
      (taken ? 'Another function has this name.' : '')],
    [funParams.input, (v) => (PARAMETERS.test(v) ? '' : 'Give names separated by commas, for example "delta, seconds".')],
    [funBody.input, (v) => required(v, 'Enter the function\'s body.')],
  ])) return;
  let reply;
  try {
    reply = await whileBusy(funSave, () => call('CustomizeCounter', 'SaveFunctions', {
      funid: editingFunction ? String(editingFunction.FunId) : '0', funname: name,
      funparam: funParams.input.value.trim(), funvalue: funBody.input.value }), 'Checking…');
  } catch (err) {
    const first = Array.isArray(err.response) ? err.response[0] : null;
    if (first && first.Property !== undefined) {
      const input = { name: funName.input, parameter: funParams.input }[String(first.Property).toLowerCase()] || funBody.input;
      setFieldError(input, String(first.Error || '').replace(/<br\s*\/?>/gi, ' — '));
    } else {
      showNear(funError, failure(err));
    }
    return;
  }
  functionForm.hidden = true;
  await loadFunctions();
  const done = list(reply)[0];
  showNear(byId('functions-ok'), done && done.Message ? done.Message : `Function '${name}' was saved.`);
});

// ---------- dashboards ----------

const dashboardForm = byId('dashboard-form');
let dashboards = [];
let charts = { 1: [], 2: [] };  // { cid, name } by side
let editingDashboard = null;

async function loadDashboards() {
  const reply = await call('DashBoard', 'GetAllDashboardNames', {}, { errorTarget: byId('dashboards-error') });
  dashboards = list(reply).map((entry) => {
    const text = String(entry);
    const colon = text.lastIndexOf(':');
    return { name: colon > 0 ? text.slice(0, colon) : text, user: text.endsWith(':1') };
  });
  const body = byId('dashboards-table').tBodies[0];
  body.replaceChildren(...dashboards.map((d) => h('tr', { 'data-dashboard': d.name },
    h('td', {}, h('strong', { class: 'ellipsis', text: d.name, title: d.name })),
    h('td', { text: d.user ? 'Yours' : 'Shipped' }),
    h('td', { class: 'row-actions' },
      d.user ? guarded(rowButton('Edit', () => openDashboard(d), `Edit ${d.name}`), canDashboards(), NO_CHARTS) : null,
      d.user ? guarded(rowButton('Delete', (event) => deleteDashboard(d, event.currentTarget), `Delete ${d.name}`), canDashboards(), NO_CHARTS) : null))));
}

async function loadChartChoices() {
  const [enabled, sides] = await Promise.all([call('CounterVersionMgr', 'LstEnabledCharts'), chartSides()]);
  charts = { 1: [], 2: [] };
  for (const c of list(enabled)) charts[sides.get(String(c.GID)) || 1].push({ cid: String(c.CID), name: c.Counter });
}

async function openDashboard(d) {
  clearAll();
  editingDashboard = d;
  const chosen = { 1: new Set(), 2: new Set() };
  let sizes = null;
  if (d) {
    for (const [action, side] of [['GetMySQLCounterDetails', 1], ['GetSystemCounterDetails', 2]]) {
      for (const c of list(await call('DashBoard', action, { _dashboard: d.name }).catch(() => []))) chosen[side].add(String(c.C));
    }
    sizes = await call('DashBoard', 'GetDashBoardChartDimensions', { _dashboard: d.name }).catch(() => null);
    sizes = Array.isArray(sizes) ? sizes[0] : sizes;
  }
  const name = textField('Dashboard name');
  name.input.value = d ? d.name : '';
  const boxes = { 1: [], 2: [] };
  const fieldset = (side, legend) => h('fieldset', { class: 'group' }, h('legend', { text: legend }),
    h('div', { class: 'checks' }, ...charts[side].map((c) => {
      const box = checkbox(c.name, { checked: chosen[side].has(c.cid) });
      box.input.value = c.cid;
      boxes[side].push(box.input);
      return box.row;
    })));
  const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
  const save = h('button', { type: 'submit', class: 'btn btn-primary', text: d ? 'Save dashboard' : 'Add dashboard' });
  dashboardForm.replaceChildren(name.row, fieldset(1, 'MySQL charts'), fieldset(2, 'System charts'), error,
    h('div', { class: 'form-actions' },
      h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => { dashboardForm.hidden = true; } }), save));
  dashboardForm.onsubmit = async (event) => {
    event.preventDefault();
    clearAll();
    clearMessage(error);
    const newName = name.input.value.trim();
    const taken = dashboards.some((x) => x.name.toLowerCase() === newName.toLowerCase() && (!d || x.name !== d.name));
    const ids = (side) => boxes[side].filter((b) => b.checked).map((b) => b.value).join(',');
    if (!checkFields(dashboardForm, [
      [name.input, (v) => required(v, 'Enter the dashboard\'s name.') || (taken ? 'Another dashboard has this name.' : '') ||
        (/[:"\\]/.test(v) ? 'A dashboard name cannot hold ":", quotes or backslashes.' : '')],
    ])) return;
    if (!ids(1) && !ids(2)) {
      showNear(error, 'Choose at least one chart.');
      return;
    }
    const params = d
      ? { _olddashboardname: d.name, _newdashboardaname: newName, _mysqlchartlist: ids(1), _systemchartlist: ids(2),
        _multiview: sizes && sizes.multimode ? sizes.multimode : '', _singleviewstring: sizes && Array.isArray(sizes.singlemode) ? sizes.singlemode.join(';') : '' }
      : { _dashboardaname: newName, _mysqlchartlist: ids(1), _systemchartlist: ids(2) };
    try {
      await whileBusy(save, () => call('CustomizeCounter', d ? 'EditDashBoard' : 'AddDashBoard', params), 'Saving…');
    } catch (err) {
      showNear(error, failure(err));
      return;
    }
    dashboardForm.hidden = true;
    await loadDashboards();
    showNear(byId('dashboards-ok'), d ? `Dashboard "${newName}" was saved.` : `Dashboard "${newName}" was added.`);
  };
  dashboardForm.hidden = false;
  dashboardForm.scrollIntoView({ block: 'nearest' });
  name.input.focus();
}

async function deleteDashboard(d, button) {
  clearAll();
  const ok = await confirmDialog({ title: 'Delete dashboard', text: `Delete the dashboard "${d.name}"? Its charts stay.`, opener: button });
  if (!ok) return;
  try {
    await whileBusy(button, () => call('CustomizeCounter', 'DeleteDashBoard', { _dashboardaname: d.name }), 'Deleting…');
  } catch (e) {
    showNear(byId('dashboards-error'), failure(e));
    return;
  }
  await loadDashboards();
  showNear(byId('dashboards-ok'), `Dashboard "${d.name}" was deleted.`);
}

// ---------- start ----------

async function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'admin' });
  if (!canChange()) showNear(byId('page-error'), NO_CHANGE);
  guarded(byId('add-function'), canChange(), NO_CHANGE).addEventListener('click', () => openFunction(null));
  guarded(byId('add-dashboard'), canDashboards(), NO_CHARTS).addEventListener('click', () => openDashboard(null));
  groupSelect.addEventListener('change', () => { counterPanel.hidden = true; loadCounters().catch(() => {}); });
  await Promise.allSettled([
    loadGroups().then(() => loadCounters()), loadFunctions(), loadDashboards(), loadChartChoices()]);
  if (window.location.hash === '#dashboards') byId('dashboards').scrollIntoView();
}

start();
