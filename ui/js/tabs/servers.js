// The Servers tab: the way to the server pages, where servers are registered, tested, edited
// and deleted, and to the custom objects.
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
        h('span', { class: 'muted', text: 'Collect the answers of your own read queries, choose the cloud metrics, and resolve changed shipped objects.' })))));
}
