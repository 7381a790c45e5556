// The Charts tab: the default dashboard ("Overview") of the server chosen in the top bar, drawn
// at once (the dashboard page shown in the tab, refreshing by itself); with no server chosen, the
// state of all servers. The links above open every dashboard the user may open (shipped and
// their own) on a page of its own, and the dashboards' editor.
import { call } from '../api.js';
import { h } from '../dom.js';
import { selectedServer } from '../topbar.js';
import { showPage, tabMenu, tabView } from '../embed.js';

function dashboardHref(name, server) {
  const params = new URLSearchParams({ dashboard: name });
  if (server) params.append('server', server);
  return `mdashboard.html#${params.toString()}`;
}

let names = null;  // the dashboards, read once per shell

export function mount(container) {
  const server = selectedServer();
  const menu = h('div');
  const host = tabView(container, menu);
  const render = (list = names) => {
    menu.replaceWith(tabMenu('Dashboards', [
      ...(list || []).map((d) => ({ href: dashboardHref(d.name, server), title: d.name,
        text: d.user ? 'Your dashboard' : 'Shipped dashboard: MySQL and system charts of a server over a time range' })),
      { href: 'mcustomize.html#dashboards', title: 'Manage dashboards', text: 'Add, edit and delete your dashboards and choose their charts.' },
    ]));
  };
  if (names) render();
  else {
    call('DashBoard', 'GetAllDashboardNames', {}).then((reply) => {
      names = (Array.isArray(reply) ? reply : []).map((entry) => {
        const text = String(entry);
        const colon = text.lastIndexOf(':');
        return { name: colon > 0 ? text.slice(0, colon) : text, user: text.endsWith(':1') };
      });
      if (menu.isConnected) render();
    }).catch(() => { if (menu.isConnected) render([]); });
  }
  if (server) showPage(host, 'mdashboard', () => import('../mdashboard.js'));
  else showPage(host, 'moverview', () => import('../moverview.js'));
}
