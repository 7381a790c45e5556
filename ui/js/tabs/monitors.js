// The Monitors tab: the server chosen in the top bar opens on the monitors page (every enabled
// monitor of the server, its current, delta, base-time and history values); the trend reports
// chart one monitor across servers.
import { h } from '../dom.js';
import { selectedServer, serverEvents } from '../topbar.js';

function href(page) {
  const server = selectedServer();
  return server ? `${page}#${new URLSearchParams({ server }).toString()}` : page;
}

export function mount(container) {
  const cards = h('div', { class: 'admin-cards' });
  const message = h('p', { class: 'muted panel-message' });
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Monitors' })),
    message, cards));
  const render = () => {
    const server = selectedServer();
    message.textContent = server
      ? `Monitors of ${server}, the server chosen above.`
      : 'Choose a server above, or pick one on the monitors page.';
    cards.replaceChildren(
      h('a', { class: 'admin-card', href: href('mmonitors.html') },
        h('strong', { text: server ? `All monitors of ${server}` : 'All monitors' }),
        h('span', { class: 'muted', text: 'Current, delta, base-time and history values with their alert status; flush status, export as CSV' })),
      h('a', { class: 'admin-card', href: href('mmonitortrendreports.html') },
        h('strong', { text: 'Trend reports' }),
        h('span', { class: 'muted', text: 'One monitor over time for up to 20 servers, per collection or per hour, day, week…' })),
      h('a', { class: 'admin-card', href: 'moverview.html' },
        h('strong', { text: 'All servers' }),
        h('span', { class: 'muted', text: 'Alert totals, the state of every server and the heaviest queries across servers' })));
  };
  render();
  serverEvents.addEventListener('select', render);
  return () => serverEvents.removeEventListener('select', render);
}
