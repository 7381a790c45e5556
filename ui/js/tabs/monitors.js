// The Monitors tab: every monitor of the server chosen in the top bar, at once (the monitors
// page shown in the tab, refreshing by itself); with no server chosen, the state of all servers.
// The links above lead to the monitors page of its own, the trend reports (one monitor across
// servers) and the all-servers overview.
import { selectedServer } from '../topbar.js';
import { showPage, tabMenu, tabView } from '../embed.js';

function href(page, server) {
  return server ? `${page}#${new URLSearchParams({ server }).toString()}` : page;
}

export function mount(container) {
  const server = selectedServer();
  const host = tabView(container, tabMenu('More on monitors', [
    { href: href('mmonitors.html', server), title: server ? `All monitors of ${server}` : 'All monitors',
      text: 'Current, delta, base-time and history values with their alert status; flush status, export as CSV' },
    { href: href('mmonitortrendreports.html', server), title: 'Trend reports',
      text: 'One monitor over time for up to 20 servers, per collection or per hour, day, week…' },
    { href: 'moverview.html', title: 'All servers',
      text: 'Alert totals, the state of every server and the heaviest queries across servers' },
  ]));
  if (server) showPage(host, 'mmonitors', () => import('../mmonitors.js'));
  else showPage(host, 'moverview', () => import('../moverview.js'));
}
