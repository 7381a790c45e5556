// The Charts tab: the dashboards the user may open (shipped and their own), each drawn for the
// server chosen in the top bar on the dashboard page.
import { call } from '../api.js';
import { h } from '../dom.js';
import { selectedServer, serverEvents } from '../topbar.js';

function dashboardHref(name) {
  const params = new URLSearchParams({ dashboard: name });
  const server = selectedServer();
  if (server) params.append('server', server);
  return `mdashboard.html#${params.toString()}`;
}

export function mount(container) {
  const list = h('div', { class: 'admin-cards' });
  const message = h('p', { class: 'muted panel-message', text: 'Loading the dashboards…' });
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Charts' })),
    message, list));
  let names = [];
  const render = () => {
    list.replaceChildren(...names.map((d) => h('a', { class: 'admin-card', href: dashboardHref(d.name) },
      h('strong', { text: d.name }),
      h('span', { class: 'muted', text: d.user ? 'Your dashboard' : 'Shipped dashboard: MySQL and system charts of a server over a time range' }))),
    h('a', { class: 'admin-card', href: 'mcustomize.html#dashboards' },
      h('strong', { text: 'Manage dashboards' }),
      h('span', { class: 'muted', text: 'Add, edit and delete your dashboards and choose their charts.' })));
  };
  call('DashBoard', 'GetAllDashboardNames', {}, { errorTarget: message }).then((reply) => {
    names = (Array.isArray(reply) ? reply : []).map((entry) => {
      const text = String(entry);
      const colon = text.lastIndexOf(':');
      return { name: colon > 0 ? text.slice(0, colon) : text, user: text.endsWith(':1') };
    });
    message.textContent = names.length
      ? 'Open a dashboard to chart the server chosen above; a counter\'s history across servers opens from its alert.'
      : 'No dashboards yet.';
    render();
  }).catch(() => {});
  const onSelect = () => render();
  serverEvents.addEventListener('select', onSelect);
  return () => serverEvents.removeEventListener('select', onSelect);
}
