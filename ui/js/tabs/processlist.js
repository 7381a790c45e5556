// The Process list tab: the way to the process-list page of the server chosen in the top bar.
import { h } from '../dom.js';

export function mount(container, { server } = {}) {
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Process list' })),
    h('div', { class: 'admin-cards' },
      h('a', { class: 'admin-card', href: 'mprocesslist.html' },
        h('strong', { text: server ? `Open the process list of ${server}` : 'Open the process list' }),
        h('span', { class: 'muted', text: 'Watch what a server runs now, refreshed at its own interval; see a statement whole, explain it or kill its thread; shape the list with a select of your own.' })))));
}
