// The Query analyzer tab: the way to the query analyzer page, where a server's slow or general
// query log, or the statements Qorval sniffed, are analysed, sorted, explained and exported.
import { h } from '../dom.js';

export function mount(container) {
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Query analyzer' })),
    h('div', { class: 'admin-cards' },
      h('a', { class: 'admin-card', href: 'queryanalyzer.html' },
        h('strong', { text: 'Analyse the queries of a server' }),
        h('span', { class: 'muted', text: 'Find the statements that ran most often or took longest, from the slow or general query log or from the sniffed queries; see their plans and export them as CSV.' })))));
}
