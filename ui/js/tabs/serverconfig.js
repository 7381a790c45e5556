// The Server config tab: the way to the configuration comparison of the servers.
import { h } from '../dom.js';

export function mount(container) {
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Server config' })),
    h('div', { class: 'admin-cards' },
      h('a', { class: 'admin-card', href: 'mcompare.html' },
        h('strong', { text: 'Compare configurations' }),
        h('span', { class: 'muted', text: 'Put the global variables of several servers side by side and see where they differ.' })))));
}
