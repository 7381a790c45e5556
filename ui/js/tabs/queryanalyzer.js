// The Query analyzer tab: the analyzer's form at once, set to the server chosen in the top bar
// (the query analyzer page shown in the tab). It reads nothing until the user runs it: a server's
// slow or general query log, or the statements Qorval sniffed, analysed, sorted, explained and
// exported. The link above opens the same page on its own.
import { showPage, tabMenu, tabView } from '../embed.js';

export function mount(container) {
  const host = tabView(container, tabMenu('More on queries', [
    { href: 'queryanalyzer.html', title: 'Query analyzer page',
      text: 'The analyzer on a page of its own: the statements that ran most often or took longest, from the slow or general query log or from the sniffed queries; their plans and a CSV export' },
  ]));
  showPage(host, 'queryanalyzer', () => import('./queryanalyzerpage.js'));
}
