// The Audit log tab: the audit-log form at once, set to the server chosen in the top bar (the
// audit-log page shown in the tab). It reads nothing until the user runs it: who connected and
// what ran on a server in a time frame, sorted and exported. The link above opens the same page
// on its own.
import { showPage, tabMenu, tabView } from '../embed.js';

export function mount(container) {
  const host = tabView(container, tabMenu('More on the audit log', [
    { href: 'mauditlog.html', title: 'Audit log page',
      text: 'The audit log on a page of its own: who connected and what ran on a server in a time frame, as its MariaDB or MySQL audit plugin logged it; sorted and exported as CSV' },
  ]));
  showPage(host, 'mauditlog', () => import('../mauditlog.js'));
}
