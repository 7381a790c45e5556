// Main page shell: top bar (product, server selector, alerts, user menu) and the tab bar built
// from the login flags. The first call asks the server for the landing page; without a valid
// session the server answers "REDIRECT" and api.js takes the browser to the login page.
import { call, firstRecord } from './api.js';
import { byId, h } from './dom.js';
import { formDialog } from './dialog.js';
import { hasLogin, userName, clearLogin } from './session.js';
import { TABS, visibleTabs, tabForLandingPage, pickTab } from './tabs.js';

const tabbar = byId('tabbar');
const content = byId('content');
let tabs = [];
let currentId = null;
let unmountCurrent = null;

// ---------- tabs ----------

function buildTabBar() {
  tabbar.replaceChildren(...tabs.map((tab) => h('a', {
    id: `tab-${tab.id}`, href: `#${tab.id}`, role: 'tab',
    'aria-controls': 'content', 'aria-selected': 'false', text: tab.label,
  })));
}

function emptyState(title, text) {
  return h('section', { class: 'panel' }, h('div', { class: 'empty-state' }, h('strong', { text: title }), text));
}

async function showTab(id) {
  const tab = TABS.find((t) => t.id === id);
  if (!tab || id === currentId) return;
  currentId = id;
  for (const link of tabbar.querySelectorAll('[role="tab"]')) {
    link.setAttribute('aria-selected', link.id === `tab-${id}` ? 'true' : 'false');
  }
  if (unmountCurrent) {
    try { unmountCurrent(); } catch { /* a view that fails to clean up must not block the next */ }
    unmountCurrent = null;
  }
  content.setAttribute('aria-labelledby', `tab-${id}`);
  content.dataset.tab = id;
  if (!tab.load) {
    content.replaceChildren(emptyState(tab.label, 'This view is not available yet.'));
    return;
  }
  content.setAttribute('aria-busy', 'true');
  try {
    const view = await tab.load();
    if (currentId !== id) return;
    const container = h('div', { class: 'view' });
    content.replaceChildren(container);
    const unmount = view.mount(container, { call });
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

// ---------- user menu ----------

function setUpUserMenu() {
  const button = byId('user-menu-button');
  const menu = byId('user-menu');
  byId('user-name').textContent = userName();
  byId('menu-user').textContent = userName();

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

  byId('menu-password').addEventListener('click', () => {
    close();
    changePassword();
  });
  byId('menu-logout').addEventListener('click', async () => {
    close();
    await logout();
  });
}

function changePassword() {
  formDialog({
    title: 'Change password',
    submitLabel: 'Change password',
    fields: [
      { name: 'existingpwd', label: 'Current password', type: 'password', autocomplete: 'current-password' },
      { name: 'newpwd', label: 'New password', type: 'password', autocomplete: 'new-password' },
      { name: 'renewpwd', label: 'Repeat the new password', type: 'password', autocomplete: 'new-password' },
    ],
    validate: (v) => {
      if (v.newpwd === '') return 'Enter a new password.';
      if (v.newpwd !== v.renewpwd) return 'New password entered do not match.';
      return '';
    },
    onSubmit: async (values, { errorTarget }) => {
      const reply = await call('PrefMgr', 'SavePassword', values, { errorTarget });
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
  clearLogin();
  window.location.replace('mlogin.html');
}

// ---------- start ----------

async function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  setUpUserMenu();

  tabs = visibleTabs();
  buildTabBar();
  const landing = await landingTab();
  content.removeAttribute('aria-busy');
  if (!tabs.length) {
    content.replaceChildren(emptyState('No views', 'Your account has no views yet. Ask an administrator to give you access.'));
    return;
  }
  showTab(pickTab(tabs, tabFromHash(), landing));
  showVersion();
}

start();
