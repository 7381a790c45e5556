// The Servers tab: the way to the server pages, where servers are registered, tested, edited
// and deleted.
import { h } from '../dom.js';

export function mount(container) {
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Servers' })),
    h('div', { class: 'admin-cards' },
      h('a', { class: 'admin-card', href: 'mservers.html' },
        h('strong', { text: 'Monitored servers' }),
        h('span', { class: 'muted', text: 'Add MySQL and MariaDB servers (direct, TLS or through an SSH tunnel), test their connections, edit and delete them.' })))));
}
