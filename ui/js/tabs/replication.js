// The Replication tab: the topology of the registered replicas and their masters.
import { h } from '../dom.js';

export function mount(container) {
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Replication' })),
    h('p', { class: 'muted panel-message', text: 'Replicas and their masters, asked for their status when you open the page.' }),
    h('div', { class: 'admin-cards' },
      h('a', { class: 'admin-card', href: 'mreplication.html' },
        h('strong', { text: 'Replication topology' }),
        h('span', { class: 'muted', text: 'Every replica under its masters as a tree, or one line per server as a table, with thread states, lag and errors' })))));
}
