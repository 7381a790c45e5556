// Shared parts of the administration pages ("musers.html", "mroles.html"): the page frame, the
// rights fields of the user and role forms, the dashboard chooser and small helpers.
//
// The forms send exactly the fields the server reads: a right that is granted is sent as "on",
// a page that is taken away as "off" (pages not sent stay on), tags as blank-separated text and
// the dashboards as "name:true,name:false".
import { call } from './api.js';
import { byId, h, showMessage, clearMessage } from './dom.js';
import { returnFocus } from './dialog.js';
import { mountTopBar } from './topbar.js';
import { hasLogin, flag } from './session.js';
import { zonedTimeText } from './times.js';

export const PERMISSIONS = Object.freeze([
  { field: 'server_edit', label: 'Edit servers', reply: 'HasServerEdit' },
  { field: 'kill_query', label: 'Kill queries', reply: 'HasKillQuery' },
  { field: 'flush_status', label: 'Flush status', reply: 'HasFlushStatus' },
  { field: 'close_alert', label: 'Close alerts', reply: 'HasCloseAlert' },
  { field: 'show_literals', label: 'Show query literals', reply: 'HasShowLiterals' },
]);

export const PAGES = Object.freeze([
  { field: 'tab_monitors', label: 'Monitors', reply: 'HasMointors' },
  { field: 'tab_realtime', label: 'Real-time', reply: 'HasRealtime' },
  { field: 'tab_queryanalyzer', label: 'Query analyzer', reply: 'HasQueryAnalyzer' },
  { field: 'tab_processlist', label: 'Process list', reply: 'HasProcesslist' },
  { field: 'tab_charts', label: 'Charts', reply: 'HasCharts' },
  { field: 'tab_serverconfig', label: 'Server config', reply: 'HasServerConfig' },
  { field: 'tab_replication', label: 'Replication', reply: 'HasReplication' },
  { field: 'tab_auditlog', label: 'Audit log', reply: 'HasAuditLog' },
]);

export const CREATE_DASHBOARD = 'createnewdashboard';

let nextId = 0;

/** A labelled checkbox: { row, input }. */
export function checkbox(label, { name = '', checked = false } = {}) {
  const id = `cb-${++nextId}`;
  const input = h('input', { type: 'checkbox', id, name: name || null });
  input.checked = checked;
  return { row: h('label', { class: 'check', for: id }, input, label), input };
}

/** A labelled text field: { row, input }. */
export function textField(label, { type = 'text', hint = '', autocomplete = 'off', name = '' } = {}) {
  const id = `tf-${++nextId}`;
  const input = h('input', { type, id, name: name || null, autocomplete });
  return {
    row: h('div', { class: 'field' }, h('label', { for: id, text: label }), input,
      hint ? h('span', { class: 'hint', text: hint }) : null),
    input,
  };
}

/** A labelled select: { row, input }. options: [{ value, label }]. */
export function selectField(label, options) {
  const id = `sf-${++nextId}`;
  const input = h('select', { id }, ...options.map((o) => h('option', { value: o.value, text: o.label })));
  return { row: h('div', { class: 'field' }, h('label', { for: id, text: label }), input), input };
}

/**
 * The rights of a user or role: the administrator switch, the five permissions and the eight
 * pages. set(record) takes a detail reply; fields() gives the form fields.
 */
export function rightsFields() {
  const admin = checkbox('Administrator (every right, every server)');
  const permissions = PERMISSIONS.map((p) => ({ ...p, ...checkbox(p.label) }));
  const pages = PAGES.map((p) => ({ ...p, ...checkbox(p.label, { checked: true }) }));
  const sync = () => {
    for (const item of [...permissions, ...pages]) item.input.disabled = admin.input.checked;
  };
  admin.input.addEventListener('change', sync);
  const element = h('div', { class: 'rights' },
    admin.row,
    h('fieldset', { class: 'checks' }, h('legend', { text: 'Permissions' }), ...permissions.map((p) => p.row)),
    h('fieldset', { class: 'checks' }, h('legend', { text: 'Pages' }), ...pages.map((p) => p.row)));
  return {
    element,
    set(record) {
      const on = (key) => Boolean(record) && record[key] === '1';
      admin.input.checked = on('IsAdmin');
      for (const p of permissions) p.input.checked = on(p.reply);
      for (const p of pages) p.input.checked = record ? on(p.reply) : true;
      sync();
    },
    fields() {
      const out = {};
      if (admin.input.checked) out.isadmin = 'on';
      for (const p of permissions) if (p.input.checked) out[p.field] = 'on';
      for (const p of pages) if (!p.input.checked) out[p.field] = 'off';
      return out;
    },
  };
}

/**
 * The dashboards a user or role may open. Unlimited (the Charts page decides) unless "Only
 * these dashboards" is ticked; then every dashboard is listed with its state.
 */
export function dashboardChooser() {
  const limit = checkbox('Only these dashboards');
  const list = h('div', { class: 'checks dashboards', hidden: true });
  let items = [];
  limit.input.addEventListener('change', () => { list.hidden = !limit.input.checked; });
  return {
    element: h('fieldset', { class: 'checks' }, h('legend', { text: 'Dashboards' }), limit.row, list),
    /** names: every dashboard; enabled: Set of names turned on; limited: whether a list is kept. */
    load(names, enabled = new Set(), limited = false) {
      items = names.map((name) => ({
        name,
        ...checkbox(name === CREATE_DASHBOARD ? 'Create new dashboards' : name, { checked: enabled.has(name) }),
      }));
      list.replaceChildren(...items.map((i) => i.row));
      if (!items.length) list.append(h('span', { class: 'muted', text: 'No dashboards yet.' }));
      limit.input.checked = limited;
      list.hidden = !limited;
    },
    value() {
      if (!limit.input.checked) return '';
      return items.map((i) => `${i.name}:${i.input.checked ? 'true' : 'false'}`).join(',');
    },
  };
}

/** Every dashboard name (the administrator role sees them all), "createnewdashboard" last. */
export async function dashboardNames() {
  const reply = await call('RoleMgr', 'GetDashboardsForRole', { rolename: 'admin' });
  return Array.isArray(reply) ? reply.map((d) => String(d.name)) : [];
}

/** The dashboards turned on in a GetDashboardsFor... reply. */
export function enabledSet(reply) {
  return new Set(Array.isArray(reply) ? reply.filter((d) => d.enabled === 'true').map((d) => String(d.name)) : []);
}

/**
 * Loads the dashboard chooser of a form: every dashboard, and those that fetchReply's
 * GetDashboardsFor... reply turns on for record (none for a new one). The list is kept limited
 * when a dashboard's state differs from the record's Charts page. A failed call leaves it empty.
 */
export async function fillDashboards(chooser, record, fetchReply) {
  let names = [];
  let enabled = new Set();
  let limited = false;
  try {
    names = await dashboardNames();
    if (fetchReply) {
      const reply = await fetchReply();
      enabled = enabledSet(reply);
      const charts = record.HasCharts === '1';
      limited = Array.isArray(reply) && reply.some((d) => (d.enabled === 'true') !== charts);
    }
  } catch {
    // The chooser stays empty; the rest of the form works.
  }
  chooser.load(names, enabled, limited);
}

/** The allowed and disallowed tags fields of the user and role forms: { allowed, disallowed }. */
export function tagFields() {
  return {
    allowed: textField('Allowed tags', { hint: 'Servers with one of these tags are visible (blank-separated). Servers without tags are visible to everybody.' }),
    disallowed: textField('Disallowed tags', { hint: 'Servers with one of these tags are hidden.' }),
  };
}

const words = (text) => String(text || '').trim().split(/\s+/).filter(Boolean);
const either = (list) => (list.length > 1 ? `${list.slice(0, -1).join(', ')} or ${list[list.length - 1]}` : list[0]);

/**
 * Whether a holder of these rights sees a server with these tags, as the server decides it:
 * untagged servers are everybody's; a tagged one needs one of the allowed tags and none of the
 * disallowed; "all" (administrators) sees every server.
 */
export function seesServer({ all = false, allowed = '', disallowed = '' }, tags) {
  const own = words(tags);
  if (all || !own.length) return true;
  const lower = (list) => words(list).map((w) => w.toLowerCase());
  const allow = lower(allowed);
  const deny = lower(disallowed);
  return own.some((t) => allow.includes(t.toLowerCase())) && !own.some((t) => deny.includes(t.toLowerCase()));
}

/**
 * Which servers rights let through, in words ("All servers", "Only servers without tags",
 * "Servers without tags and those tagged prod, except …"), and with a list of servers (records
 * with Tags) how many of them.
 */
export function reachText(rights, servers = null) {
  const allow = words(rights.allowed);
  const deny = words(rights.disallowed);
  let text;
  if (rights.all) text = 'All servers';
  else if (!allow.length) text = 'Only servers without tags (every tagged server is hidden)';
  else text = `Servers without tags and those tagged ${either(allow)}${deny.length ? `, except those tagged ${either(deny)}` : ''}`;
  if (!servers || rights.all) return text;
  const seen = servers.filter((s) => seesServer(rights, s.Tags)).length;
  return `${text}: ${seen} of the ${servers.length} server${servers.length === 1 ? '' : 's'} listed`;
}

/** "a b" tag text from a field: runs of blanks made one. */
export function tagText(input) {
  return input.value.trim().split(/\s+/).filter(Boolean).join(' ');
}

/** An action button of a table row. */
export function rowButton(label, onClick, title = '') {
  return h('button', { type: 'button', class: 'btn btn-small', text: label, title: title || null, onclick: onClick });
}

/**
 * The frame of an administration page: goes to the login page without a login, fills the
 * user name and tells non-administrators that the page is not for them. Returns false then.
 */
export function startPage() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return false;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'admin' });
  if (!flag('IsAdmin')) {
    const notice = byId('page-error');
    showMessage(notice, 'Only administrators can manage users and roles.');
    for (const el of document.querySelectorAll('[data-admin-only]')) el.hidden = true;
    return false;
  }
  clearMessage(byId('page-error'));
  return true;
}

/** Asks a yes-or-no question in a modal dialog; resolves true when confirmed. */
export function confirmDialog({ title, text, confirmLabel = 'Delete', details = null, opener = document.activeElement }) {
  return new Promise((resolve) => {
    const yes = h('button', { type: 'button', class: 'btn btn-danger', text: confirmLabel });
    const no = h('button', { type: 'button', class: 'btn', text: 'Cancel' });
    const dialog = h('dialog', { class: 'dialog', 'aria-label': title },
      h('div', { class: 'dialog-body' },
        h('h2', { text: title }),
        h('p', { text }),
        details,
        h('div', { class: 'dialog-actions' }, no, yes)));
    let answer = false;
    yes.addEventListener('click', () => { answer = true; dialog.close(); });
    no.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => { dialog.remove(); returnFocus(opener); resolve(answer); });
    document.body.append(dialog);
    dialog.showModal();
    no.focus();
  });
}

/** Unix seconds given as text as the pages write a time ("2026-12-13 14:05:00 UTC"); the text itself when it is not a number. */
export function formatTime(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || String(seconds).trim() === '') return String(seconds ?? '');
  return zonedTimeText(n) || String(seconds);
}
