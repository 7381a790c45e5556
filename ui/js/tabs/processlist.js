// The Process list tab: what the server chosen in the top bar runs now, at once (the process-list
// page shown in the tab, refreshing by itself); with no server chosen, the state of all servers.
import { selectedServer } from '../topbar.js';
import { showPage, tabMenu, tabView } from '../embed.js';

export function mount(container) {
  const server = selectedServer();
  const host = tabView(container, tabMenu('More on the process list', [
    { href: 'mprocesslist.html', title: server ? `Open the process list of ${server}` : 'Open the process list',
      text: 'Watch what a server runs now; see a statement whole, explain it or kill its thread; shape the list with a select of your own.' },
    { href: 'moverview.html', title: 'All servers',
      text: 'Alert totals, the state of every server and the heaviest queries across servers' },
  ]));
  if (server) showPage(host, 'mprocesslist', () => import('../mprocesslist.js'));
  else showPage(host, 'moverview', () => import('../moverview.js'));
}
