// The Servers tab: the list of monitored servers at once (the servers page shown in the tab:
// health, search, sorting, add, test, edit and delete). The links above lead to the servers page
// of its own, the custom objects and the disk usage of a server.
import { showPage, tabMenu, tabView } from '../embed.js';

export function mount(container) {
  const host = tabView(container, tabMenu('More on servers', [
    { href: 'mservers.html', title: 'Servers page',
      text: 'The servers list on a page of its own: add MySQL and MariaDB servers (direct, TLS or through an SSH tunnel), test their connections, edit and delete them' },
    { href: 'mcustomobjects.html', title: 'Custom objects',
      text: 'Collect the answers of your own read queries, choose the cloud metrics, and resolve changed shipped objects' },
    { href: 'mdiskusage.html', title: 'Disk usage',
      text: 'How much space a server\'s databases and tables take; rebuild Qorval\'s data files of a server' },
  ]));
  showPage(host, 'mservers', () => import('../mservers.js'));
}
