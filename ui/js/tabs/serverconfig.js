// The Server config tab: the ways to the configuration comparison, the history of a server's
// variables and its configuration changes.
import { h } from '../dom.js';

export function mount(container) {
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Server config' })),
    h('div', { class: 'admin-cards' },
      h('a', { class: 'admin-card', href: 'mcompare.html' },
        h('strong', { text: 'Compare configurations' }),
        h('span', { class: 'muted', text: 'Put the global variables of several servers side by side and see where they differ.' })),
      h('a', { class: 'admin-card', href: 'mhistory.html' },
        h('strong', { text: 'History' }),
        h('span', { class: 'muted', text: 'Every variable of a server as it stood at a chosen time, and charts of variables over a period.' })),
      h('a', { class: 'admin-card', href: 'mconfigchanges.html' },
        h('strong', { text: 'Configuration changes' }),
        h('span', { class: 'muted', text: 'When the configuration variables of a server changed, and from what to what.' })))));
}
