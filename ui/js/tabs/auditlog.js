// The Audit log tab: the way to the audit-log page, where a server's audit log is read, sorted
// and exported.
import { h } from '../dom.js';

export function mount(container) {
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Audit log' })),
    h('div', { class: 'admin-cards' },
      h('a', { class: 'admin-card', href: 'mauditlog.html' },
        h('strong', { text: 'Read an audit log' }),
        h('span', { class: 'muted', text: 'See who connected and what ran on a server in a time frame, as its MariaDB or MySQL audit plugin logged it; sort it and export it as CSV.' })))));
}
