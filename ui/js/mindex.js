// Main page shell: top bar (product, server selector, alerts, user menu) and the tab bar built
// from the login flags. The first call asks the server for the landing page; without a valid
// session the server answers "REDIRECT" and api.js takes the browser to the login page.
import { call, firstRecord } from './api.js';
import { byId, h } from './dom.js';
import { hasLogin, flag, userName } from './session.js';
import { TABS, shownTabs, tabForLandingPage, pickTab } from './tabs.js';
import { mountTopBar, buildTabBar, selectTab, rememberTab, serverEvents, serverStatus, selectedServer, selectionKnown } from './topbar.js';

const tabbar = byId('tabbar');
const content = byId('content');
let tabs = [];
let currentId = null;
let unmountCurrent = null;

// ---------- tabs ----------

function buildTabs(selected) {
  buildTabBar(tabbar, tabs, { selected });
}

function emptyState(title, text) {
  return h('section', { class: 'panel' }, h('div', { class: 'empty-state' }, h('strong', { text: title }), text));
}

async function showTab(id, { again = false } = {}) {
  const tab = TABS.find((t) => t.id === id);
  if (!tab || (id === currentId && !again)) return;
  currentId = id;
  selectTab(tabbar, id);
  rememberTab(id);
  if (unmountCurrent) {
    try { unmountCurrent(); } catch { /* a view that fails to clean up must not block the next */ }
    unmountCurrent = null;
  }
  content.setAttribute('aria-labelledby', `tab-${id}`);
  content.dataset.tab = id;
  content.setAttribute('aria-busy', 'true');
  try {
    const view = await tab.load();
    if (currentId !== id) return;
    const container = h('div', { class: 'view' });
    content.replaceChildren(container);
    const unmount = view.mount(container, { call, server: selectedServer() });
    unmountCurrent = typeof unmount === 'function' ? unmount : null;
  } catch {
    if (currentId === id) content.replaceChildren(emptyState(tab.label, 'This view could not be loaded. Reload the page to try again.'));
  } finally {
    if (currentId === id) content.removeAttribute('aria-busy');
  }
}

function tabFromHash() {
  return decodeURIComponent(window.location.hash.replace(/^#/, ''));
}

window.addEventListener('hashchange', () => {
  const id = pickTab(tabs, tabFromHash());
  if (id) showTab(id);
});

async function landingTab() {
  // Answers "FAILURE" until the server keeps a landing page; the Monitors tab is the default.
  try {
    const page = await call('ConnectionMgr', 'GetDefaultLandingPage');
    return tabForLandingPage(page);
  } catch {
    return null;
  }
}

// ---------- version and update notice (shown only when the server tells a version) ----------

async function showVersion() {
  let record;
  try {
    record = firstRecord(await call('VersionMgr', 'Version'));
  } catch {
    return;
  }
  if (!record || typeof record.Version !== 'string' || record.Version === '') return;
  const notice = byId('version-notice');
  notice.textContent = `Version ${record.Version}`;
  notice.hidden = false;

  let update;
  try {
    update = firstRecord(await call('VersionMgr', 'CheckForUpdates', { IsAutoCheck: '1' }));
  } catch {
    return;
  }
  if (!update || update.Upgrade !== '1' || typeof update.Version !== 'string') return;
  byId('update-text').textContent = `Qorval ${update.Version} is available`;
  byId('update-notice').hidden = false;
  byId('update-dismiss').addEventListener('click', async () => {
    byId('update-notice').hidden = true;
    try { await call('VersionMgr', 'DismissUpdate'); } catch { /* shown again at the next check */ }
  }, { once: true });
}

// ---------- start ----------

async function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ header: byId('topbar') });
  // Choosing a server opens its view on the current tab.
  serverEvents.addEventListener('select', () => { if (currentId) showTab(currentId, { again: true }); });
  serverEvents.addEventListener('status', firstRunCall);

  // Only the views that exist get a tab.
  tabs = shownTabs();
  const landing = await landingTab();
  content.removeAttribute('aria-busy');
  showVersion();
  if (!tabs.length) {
    content.replaceChildren(emptyState('No views', 'Your account has no views yet. Ask an administrator to give you access.'));
    return;
  }
  const first = pickTab(tabs, tabFromHash(), landing);
  buildTabs(first);
  // A tab shows the chosen server's figures: wait (briefly) for the kept choice first. A tab the
  // user chose meanwhile stays chosen.
  await Promise.race([selectionKnown(), new Promise((resolve) => { setTimeout(resolve, 3000); })]);
  if (currentId === null) showTab(first);
}

// ---------- first run: one call to add the first server, until it is dismissed ----------

let onboarding = null;  // null: not asked yet; then 'shown', 'dismissed' or 'done'

async function firstRunCall() {
  const list = serverStatus();
  const banner = document.getElementById('first-run');
  if (list && list.length) {
    if (banner) banner.remove();
    return;
  }
  if (onboarding !== null) return;
  onboarding = 'asking';
  // The server keeps the flag per user; administrators read it as set whatever they did (the
  // built-in one has no row to keep it in), so their dismissal is also kept in this browser.
  const localKey = `qorval.firstRunDismissed.${userName()}`;
  let dismissed = localStorage.getItem(localKey) === '1';
  if (!dismissed && !flag('IsAdmin')) {
    try {
      const prefs = firstRecord(await call('ConnectionMgr', 'GetUserPrefMasterValues'));
      dismissed = Boolean(prefs) && String(prefs.onboardingPopup).trim() === '1';
    } catch {
      dismissed = false;
    }
  }
  if (dismissed || (serverStatus() || []).length) {
    onboarding = 'dismissed';
    return;
  }
  onboarding = 'shown';
  const canAdd = flag('IsAdmin') || flag('HasServerEdit');
  const later = h('button', { type: 'button', class: 'btn', text: 'Not now' });
  const section = h('section', { id: 'first-run', class: 'panel first-run', 'aria-labelledby': 'first-run-title' },
    h('div', { class: 'first-run-body' },
      h('h2', { id: 'first-run-title', text: 'Add your first server' }),
      h('p', { class: 'muted', text: canAdd
        ? 'Qorval starts collecting as soon as it knows a MySQL or MariaDB server: give its address and a monitoring user, test the connection and save.'
        : 'No server is shared with you yet. Ask an administrator to add one or to give you the right to edit servers.' }),
      h('div', { class: 'form-actions start' },
        canAdd ? h('a', { class: 'btn btn-primary', href: 'mservers.html#add', text: 'Add a server' }) : null,
        later)));
  later.addEventListener('click', async () => {
    section.remove();
    onboarding = 'dismissed';
    localStorage.setItem(localKey, '1');
    try { await call('ConnectionMgr', 'SetOnboardingPopupStatus'); } catch { /* kept in this browser only */ }
  });
  content.before(section);
}

start();
