// The Real-time tab: the way to the profiler page, which records the server chosen in the top bar
// about once a second and replays, saves and explains what it recorded.
import { h } from '../dom.js';

export function mount(container, { server } = {}) {
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Real-time profiler' })),
    h('div', { class: 'admin-cards' },
      h('a', { class: 'admin-card', href: 'mrealtime.html' },
        h('strong', { text: server ? `Profile ${server}` : 'Open the profiler' }),
        h('span', { class: 'muted', text: 'Record what a server runs second by second: charts, statements by total time, slow, locked and locking statements, open tables and users; save sessions, explain a statement, download CSV.' })))));
}
