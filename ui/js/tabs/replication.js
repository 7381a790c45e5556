// The Replication tab: the topology of the registered replicas and their masters, at once (the
// replication page shown in the tab).
import { showPage, tabMenu, tabView } from '../embed.js';

export function mount(container) {
  const host = tabView(container, tabMenu('More on replication', [
    { href: 'mreplication.html', title: 'Replication topology',
      text: 'Every replica under its masters as a tree, or one line per server as a table, with thread states, lag and errors' },
    { href: 'moverview.html', title: 'All servers',
      text: 'Alert totals, the state of every server and the heaviest queries across servers' },
  ]));
  showPage(host, 'mreplication', () => import('../mreplication.js'));
}
