// The Server config tab: the history of the server chosen in the top bar at once (the history
// page shown in the tab: every variable as it stood at a chosen time, charts of variables over a
// period; read when the user asks). The links above lead to the configuration comparison across
// servers, the configuration changes and the history page of its own.
import { selectedServer } from '../topbar.js';
import { showPage, tabMenu, tabView } from '../embed.js';

export function mount(container) {
  const server = selectedServer();
  const host = tabView(container, tabMenu('More on server configuration', [
    { href: 'mcompare.html', title: 'Compare configurations',
      text: 'The global variables of several servers side by side, and where they differ' },
    { href: 'mconfigchanges.html', title: 'Configuration changes',
      text: 'When the configuration variables of a server changed, and from what to what' },
    { href: server ? `mhistory.html#${new URLSearchParams({ server }).toString()}` : 'mhistory.html', title: 'History page',
      text: 'Every variable of a server as it stood at a chosen time, and charts of variables over a period, on a page of its own' },
  ]));
  showPage(host, 'mhistory', () => import('../mhistory.js'));
}
