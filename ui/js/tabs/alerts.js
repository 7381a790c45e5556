// The Alerts tab: the open alerts of the server chosen in the top bar, or of every server the
// user may see (the alerts page shown in the tab: filters, details, close and reopen).
import { showPage, tabMenu, tabView } from '../embed.js';

export function mount(container) {
  const host = tabView(container, tabMenu('More on alerts', [
    { href: 'malerts.html', title: 'Alerts page',
      text: 'The alerts on a page of their own: every server or one, by state, type and time frame' },
  ]));
  showPage(host, 'malerts', () => import('../malerts.js'));
}
