// The Servers tab: the way to the server pages, where servers are registered, tested, edited
// and deleted, to the custom objects and to the disk usage of a server.
import { h } from '../dom.js';

export function mount(container) {
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Servers' })),
    h('div', { class: 'admin-cards' },
      h('a', { class: 'admin-card', href: 'mservers.html' },
        h('strong', { text: 'Monitored servers' }),
        h('span', { class: 'muted', text: 'Add MySQL and MariaDB servers (direct, TLS or through an SSH tunnel), test their connections, edit and delete them.' })),
      h('a', { class: 'admin-card', href: 'mcustomobjects.html' },
        h('strong', { text: 'Custom objects' }),
        h('span', { class: 'muted', text: 'Collect the answers of your own read queries, choose the cloud metrics, and resolve changed shipped objects.' })),
      h('a', { class: 'admin-card', href: 'mdiskusage.html' },
        h('strong', { text: 'Disk usage' }),
        h('span', { class: 'muted', text: 'How much space a server\'s databases and tables take; rebuild Qorval\'s data files of a server.' })))));
}
