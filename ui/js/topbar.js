// The top bar and tab bar of every page (the shell and the separate pages alike): product name,
// server selector, alert indicator, user menu. The selector is filled from the servers the user
// may see and refreshed every few seconds with one status request, which the pages showing
// server health listen to ("status" on `serverEvents`) rather than asking again.
//
// The chosen server is kept by the server as the user's selection of the common page
// ("Go" with pageType "common"), so it survives a reload and a new login.
import { call, goTo, events as apiEvents } from './api.js';
import { h } from './dom.js';
import { formDialog } from './dialog.js';
import { userName, hasLogin, passwordProblem, PASSWORD_RULE, PASSWORD_HINT, PASSWORD_REFUSAL } from './session.js';
import { shownTabs } from './tabs.js';

export const REFRESH_MS = 5000;
const RETURN_TAB = 'ReturnTab';

/** "status" (detail: the server records of the last status reply), "select" (detail: name). */
export const serverEvents = new EventTarget();

let statusList = null;
let selected = '';
let timer = null;
let mounted = false;
let selectionLoaded = () => {};
const selectionReady = new Promise((resolve) => { selectionLoaded = resolve; });

/** The shell's address of the tab the user was last on (where "back" leads). */
export function shellHref(tabId = sessionStorage.getItem(RETURN_TAB)) {
  return tabId ? `mindex.html#${encodeURIComponent(tabId)}` : 'mindex.html';
}

/** Remembers the shell tab the user is on, for the way back from a separate page. Only while
 * the tab holds a login: a refused first call may have cleared the flags already. */
export function rememberTab(tabId) {
  if (tabId && hasLogin()) sessionStorage.setItem(RETURN_TAB, tabId);
}

/** The last status records (null before the first reply). */
export function serverStatus() {
  return statusList;
}

/** True on the shell (mindex.html), where a page's view is shown inside a tab. */
export function inShell() {
  return document.body.classList.contains('shell');
}

/** Resolves once the kept choice of server has been read (or found missing). */
export function selectionKnown() {
  return selectionReady;
}

/** The server chosen in the selector, or ''. */
export function selectedServer() {
  return selected;
}

/**
 * Fills a page's own server chooser with the names of the status list; its options stay as they
 * are while the list is unchanged. The first, empty option asks for a choice (or says there is no
 * server yet).
 */
export function fillServerChoice(select, names) {
  const shown = [...select.options].map((o) => o.value).slice(1);
  if (shown.join('\n') === names.join('\n')) return;
  select.replaceChildren(h('option', { value: '', text: names.length ? 'Choose a server…' : 'No servers yet' }),
    ...names.map((n) => h('option', { value: n, text: n })));
}

/**
 * Keeps a page's own server chooser on the top bar's server. The chooser is filled at once from
 * the last status list (a page shown in the shell comes after the first status reply) and again
 * on every reply, keeping its choice. It starts on the server the address names
 * ("#server=<name>"), else on the top bar's kept choice as soon as that is known, and follows
 * every later choice made in the top bar. onFollow(name) runs whenever the chooser was set that
 * way (not by the user); onFill() after every fill.
 */
export function followServerChoice(select, { onFollow = () => {}, onFill = () => {} } = {}) {
  let pending = new URLSearchParams(window.location.hash.replace(/^#/, '')).get('server') || '';
  const has = (name) => [...select.options].some((o) => o.value === name);
  const take = (name) => {
    if (!name) return;
    if (!has(name)) { pending = name; return; }
    pending = '';
    if (select.value === name) return;
    select.value = name;
    onFollow(name);
  };
  const fill = (list) => {
    if (!Array.isArray(list)) return;
    const current = select.value;
    const names = list.map((s) => String(s.Name));
    fillServerChoice(select, names);
    if (current && names.includes(current)) select.value = current;
    // A name the list lacks (deleted, or not the user's to see) is not waited for.
    if (pending && names.includes(pending)) take(pending);
    else pending = '';
    onFill();
  };
  fill(serverStatus());
  serverEvents.addEventListener('status', (event) => fill(event.detail));
  // The kept choice is announced once when it has been read; later announcements are the user's
  // choices in the top bar.
  selectionKnown().then(() => {
    if (!select.value && !pending) take(selected);
    serverEvents.addEventListener('select', (event) => take(String(event.detail || '')));
  });
  // The user's choice here is the top bar's choice as well.
  select.addEventListener('change', () => chooseFromPage(select.value));
}

const ICON_BELL = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M18 8a6 6 0 0 0-12 0c0 7-3 9-3 9h18s-3-2-3-9"/><path d="M13.7 21a2 2 0 0 1-3.4 0"/></svg>';
const ICON_USER = '<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/></svg>';

function icon(markup) {
  // Fixed markup of this file, never text from the server.
  const holder = document.createElement('span');
  holder.innerHTML = markup;
  return holder.firstChild;
}

/**
 * Fills the page's <header class="topbar"> and, when given, its tab bar. current: the shell
 * tab the page belongs to ("servers", "admin"); the shell passes null and builds its own tabs.
 */
export function mountTopBar({ header, tabbar = null, current = null } = {}) {
  // A page shown inside the shell's tab finds the bar mounted already: it shares it.
  if (mounted) return;
  mounted = true;
  const bar = header || document.querySelector('header.topbar');
  const select = h('select', { id: 'server-select', disabled: true }, h('option', { value: '', text: 'No servers yet' }));
  bar.replaceChildren(
    h('a', { class: 'brand', href: shellHref() }, h('img', { src: 'img/mark.svg', alt: '' }), h('span', { class: 'brand-name', text: 'Qorval' })),
    h('label', { class: 'visually-hidden', for: 'server-select', text: 'Server' }),
    select,
    h('span', { class: 'spacer' }),
    h('span', { id: 'update-notice', class: 'update-notice', hidden: true },
      h('span', { id: 'update-text' }), h('button', { type: 'button', id: 'update-dismiss', text: 'Dismiss' })),
    h('span', { id: 'version-notice', class: 'version-notice', hidden: true }),
    h('span', { id: 'disk-indicator', class: 'health-flag sev-critical', role: 'status', hidden: true, text: 'Low disk space' }),
    h('span', { id: 'notify-indicator', class: 'health-flag sev-warning', role: 'status', hidden: true, text: 'Notifications failing' }),
    h('button', { type: 'button', id: 'alert-indicator', class: 'icon-btn alert-indicator sev-unknown', title: 'Alerts', 'aria-label': 'Alerts' },
      icon(ICON_BELL), h('span', { id: 'alert-count', class: 'count', hidden: true })),
    h('div', { class: 'menu' },
      h('button', { type: 'button', id: 'user-menu-button', class: 'icon-btn', 'aria-haspopup': 'menu', 'aria-expanded': 'false', 'aria-controls': 'user-menu' },
        icon(ICON_USER), h('span', { id: 'user-name', class: 'user-name' })),
      h('ul', { id: 'user-menu', class: 'menu-list', role: 'menu', hidden: true },
        h('li', { class: 'menu-head', role: 'none' }, 'Signed in as ', h('strong', { id: 'menu-user' })),
        h('li', { role: 'none' }, h('button', { type: 'button', role: 'menuitem', id: 'menu-password', text: 'Change password' })),
        h('li', { role: 'none' }, h('button', { type: 'button', role: 'menuitem', id: 'menu-logout', text: 'Log out' })))));
  setUpUserMenu(bar);
  select.addEventListener('change', () => chooseServer(select.value));
  bar.querySelector('#alert-indicator').addEventListener('click', () => { window.location.href = 'malerts.html'; });
  refreshHealthFlags();
  apiEvents.addEventListener('notificationchange', refreshHealthFlags);
  if (tabbar && current) {
    rememberTab(current);
    buildTabBar(tabbar, shownTabs(), { selected: current, href: (tab) => `mindex.html#${tab.id}` });
  }
  startStatusRefresh();
}

/**
 * A tab bar of links: arrow keys, Home and End move between the tabs (and follow them); only
 * the selected tab is in the Tab order.
 */
export function buildTabBar(nav, tabs, { selected = null, href = (tab) => `#${tab.id}` } = {}) {
  nav.replaceChildren(...tabs.map((tab) => h('a', {
    id: `tab-${tab.id}`, href: href(tab), role: 'tab',
    'aria-selected': tab.id === selected ? 'true' : 'false',
    tabindex: tab.id === selected || (!selected && tab === tabs[0]) ? '0' : '-1',
    text: tab.label,
  })));
  if (nav.dataset.keys) return;
  nav.dataset.keys = '1';
  nav.addEventListener('keydown', (event) => {
    const links = [...nav.querySelectorAll('[role="tab"]')];
    const at = links.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: links.length - 1 }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    const next = links[(to + links.length) % links.length];
    next.focus();
    next.click();
  });
}

/** Marks the selected tab of a tab bar (roving Tab order). */
export function selectTab(nav, id) {
  for (const link of nav.querySelectorAll('[role="tab"]')) {
    const on = link.id === `tab-${id}`;
    link.setAttribute('aria-selected', on ? 'true' : 'false');
    link.setAttribute('tabindex', on ? '0' : '-1');
  }
}

// ---------- servers: selector, alert indicator, periodic status ----------

function fillSelector(list) {
  const select = document.getElementById('server-select');
  if (!select) return;
  const names = list.map((s) => String(s.Name));
  const shown = [...select.options].map((o) => o.value);
  const wanted = names.length ? ['', ...names] : [''];
  const emptyText = serversHidden ? 'No server you may see' : 'No servers yet';
  if (shown.join('\n') !== wanted.join('\n') || (!names.length && select.options[0]?.text !== emptyText)) {
    select.replaceChildren(...(names.length
      ? [h('option', { value: '', text: 'Choose a server…' }), ...names.map((n) => h('option', { value: n, text: n }))]
      : [h('option', { value: '', text: serversHidden ? 'No server you may see' : 'No servers yet' })]));
  }
  select.disabled = names.length === 0;
  if (selected && !names.includes(selected)) selected = '';
  select.value = selected;
}

function showAlerts(list) {
  const button = document.getElementById('alert-indicator');
  const count = document.getElementById('alert-count');
  if (!button || !count) return;
  let critical = 0;
  let warning = 0;
  for (const s of list) {
    if (s.IsCapture !== '1') continue;
    critical += Number(s.Critical) || 0;
    warning += Number(s.Warnings) || 0;
  }
  const sev = critical ? 'sev-critical' : warning ? 'sev-warning' : list.length ? 'sev-ok' : 'sev-unknown';
  button.className = `icon-btn alert-indicator ${sev}`;
  const title = critical || warning ? `${critical} critical, ${warning} warning alerts` : 'No open alerts';
  button.title = title;
  button.setAttribute('aria-label', `Alerts: ${title}`);
  count.textContent = String(critical + warning);
  count.hidden = critical + warning === 0;
}

// The low-disk and notification-failure flags of the program itself; asked at start and again
// whenever the server's last notification change moves.
async function refreshHealthFlags() {
  const disk = document.getElementById('disk-indicator');
  const failed = document.getElementById('notify-indicator');
  if (!disk || !failed) return;
  try {
    const [usage, notification] = await Promise.all([
      call('EventLog', 'GetQorvalDiskUsage'), call('EventLog', 'GetNotificationFailure')]);
    const u = Array.isArray(usage) && usage[0] ? usage[0] : {};
    const places = [];
    if (u.IsRootDirCritical === '1') places.push(`configuration files: ${u.RootDirFreeSpace} free`);
    if (u.IsDataDirCritical === '1') places.push(`data store: ${u.DataDirFreeSpace} free`);
    disk.hidden = places.length === 0;
    disk.title = places.length ? `Low disk space (${places.join('; ')})` : '';
    const n = Array.isArray(notification) && notification[0] ? notification[0] : {};
    failed.hidden = n.isNotificationFailed !== '1';
    failed.title = failed.hidden ? ''
      : n.isNoticeGivenUp === '1'
        ? 'A notice could not be delivered within a day and is no longer sent; see the log.'
        : 'A notification round could not deliver every message; it is sent again at the next round. See the log.';
  } catch {
    // Kept as they were; the next change asks again.
  }
  document.documentElement.dataset.healthReplies = String(Number(document.documentElement.dataset.healthReplies || 0) + 1);
}

// True while the user sees no server although servers are defined (their tags are outside the
// user's rights): asked only while the status list is empty.
let serversHidden = false;

/**
 * What a page says where it would list servers and has none: that there are none yet (and, for
 * a user who may add one, where), or that servers exist and this account may see none of them.
 */
export function noServerText({ canAdd = false, where = 'the Servers tab' } = {}) {
  if (serversHidden) {
    return 'Servers are defined, but your account may see none of them (their tags are outside your rights). '
      + 'Ask an administrator to give you, or your role, the tags of the servers you need.';
  }
  return canAdd ? `No servers yet — add one on ${where}.` : 'No servers yet. An administrator adds them on the Servers tab.';
}

/** Asks for the status of every visible server once; resolves with the records. */
export async function refreshServerStatus() {
  const reply = await call('OverviewMgr', 'GetAllServerStatusDetails');
  statusList = Array.isArray(reply) ? reply : [];
  if (statusList.length) serversHidden = false;
  else {
    try {
      const totals = await call('OverviewMgr', 'GetAllServerEventsDetils');
      serversHidden = Boolean(totals) && String(totals.HiddenServers) === '1';
    } catch {
      serversHidden = false;
    }
  }
  fillSelector(statusList);
  showAlerts(statusList);
  serverEvents.dispatchEvent(new CustomEvent('status', { detail: statusList }));
  // How many status replies the page has taken in (the listeners above have run).
  document.documentElement.dataset.statusReplies = String(Number(document.documentElement.dataset.statusReplies || 0) + 1);
  return statusList;
}

async function loadSelection() {
  try {
    const reply = await call('ConnectionMgr', 'GetAllConnectionInfo');
    const chosen = Array.isArray(reply) ? reply.find((s) => String(s.IsSelectedCommon || '').trim() === '1') : null;
    if (chosen && typeof chosen.Name === 'string') {
      selected = chosen.Name;
      fillSelector(statusList || []);
      serverEvents.dispatchEvent(new CustomEvent('select', { detail: selected }));
    }
  } catch {
    // No kept choice: the selector starts empty.
  }
}

/**
 * A server chosen in a page's own chooser becomes the top bar's choice too, so the bar always
 * names the server the page shows (one selection across the bar and the pages). Announced like
 * a choice in the bar; a page that follows the bar finds its chooser on that server already.
 */
export function chooseFromPage(name) {
  if (!name || name === selected) return;
  const bar = document.getElementById('server-select');
  if (bar && [...bar.options].some((o) => o.value === name)) bar.value = name;
  chooseServer(name);
}

async function chooseServer(name) {
  selected = name;
  serverEvents.dispatchEvent(new CustomEvent('select', { detail: name }));
  try {
    await call('ConnectionMgr', 'Go', name ? { pageType: 'common', server_name: name } : { pageType: 'common' });
  } catch {
    // Kept for this page only; the next reload starts without it.
  }
}

function startStatusRefresh() {
  if (timer) return;
  const tick = async () => {
    try {
      await refreshServerStatus();
    } catch {
      // The next round tries again; a lost session has already left the page.
    }
    timer = setTimeout(tick, REFRESH_MS);
  };
  tick().then(loadSelection).finally(() => selectionLoaded());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible' || !timer) return;
    clearTimeout(timer);
    tick();
  });
}

// ---------- user menu ----------

function setUpUserMenu(bar) {
  const button = bar.querySelector('#user-menu-button');
  const menu = bar.querySelector('#user-menu');
  bar.querySelector('#user-name').textContent = userName() || 'admin';
  bar.querySelector('#menu-user').textContent = userName() || 'admin';

  const close = () => {
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
  };
  const open = () => {
    menu.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    menu.querySelector('[role="menuitem"]').focus();
  };
  button.addEventListener('click', () => (menu.hidden ? open() : close()));
  document.addEventListener('click', (event) => {
    if (!menu.hidden && !menu.contains(event.target) && !button.contains(event.target)) close();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !menu.hidden) {
      close();
      button.focus();
    }
  });
  bar.querySelector('#menu-password').addEventListener('click', () => {
    close();
    changePassword(button);
  });
  bar.querySelector('#menu-logout').addEventListener('click', async () => {
    close();
    await logout();
  });
}

function changePassword(opener) {
  formDialog({
    title: 'Change password',
    submitLabel: 'Change password',
    opener,
    fields: [
      { name: 'existingpwd', label: 'Current password', type: 'password', autocomplete: 'current-password' },
      { name: 'newpwd', label: 'New password', type: 'password', autocomplete: 'new-password', hint: PASSWORD_HINT },
      { name: 'renewpwd', label: 'Repeat the new password', type: 'password', autocomplete: 'new-password' },
    ],
    validate: (v) => {
      if (v.existingpwd === '') return { field: 'existingpwd', message: 'Enter your current password.' };
      if (v.newpwd === '') return { field: 'newpwd', message: 'Enter a new password.' };
      const problem = passwordProblem(v.newpwd);
      if (problem) return { field: 'newpwd', message: problem };
      if (v.newpwd !== v.renewpwd) return { field: 'renewpwd', message: 'New password entered do not match.' };
      return '';
    },
    onSubmit: async (values, { fieldError }) => {
      let reply;
      try {
        reply = await call('PrefMgr', 'SavePassword', values);
      } catch (err) {
        // The password rule's refusal belongs to the new password, in the hint's words; any
        // other beside the button.
        if (err && err.message === PASSWORD_RULE) fieldError('newpwd', PASSWORD_REFUSAL);
        throw err;
      }
      return typeof reply === 'string' && reply.trim() !== '' ? reply : 'The password was changed.';
    },
  });
}

async function logout() {
  try {
    await call('UserMgr', 'Logout');
  } catch {
    // Leave all the same: the session ends at the server by its own expiry.
  }
  goTo('mlogin.html');
}
