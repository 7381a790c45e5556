// The Real-time tab: the profiler at once, set to the server chosen in the top bar with its saved
// sessions (the profiler page shown in the tab). It records only when the user asks: about once a
// second, replayed, saved and explained. The link above opens the same page on its own.
import { showPage, tabMenu, tabView } from '../embed.js';

export function mount(container) {
  const host = tabView(container, tabMenu('More on the profiler', [
    { href: 'mrealtime.html', title: 'Profiler page',
      text: 'The profiler on a page of its own: charts, statements by total time, slow, locked and locking statements, open tables and users; saved sessions, explain, CSV' },
  ]));
  showPage(host, 'mrealtime', () => import('../mrealtime.js'));
}
