// The Administration tab (administrators only): the ways to the users, roles and settings pages
// and to the counter editors.
import { h } from '../dom.js';

export function mount(container) {
  const card = (href, title, text) => h('a', { class: 'admin-card', href },
    h('strong', { text: title }), h('span', { class: 'muted', text }));
  container.append(h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { text: 'Administration' })),
    h('div', { class: 'admin-cards' },
      card('musers.html', 'Users and access tokens', 'Accounts, their rights and sign-in, the administrator\'s name, tokens of the JSON interface.'),
      card('mroles.html', 'Roles', 'Named sets of rights that users can be given.'),
      card('mlog.html', 'Qorval log', 'The end of this system\'s own log, and clearing it.'),
      card('msettings.html', 'Settings', 'Mail, SNMP, Slack, PagerDuty and LDAP with their tests; web port, disk threshold, maintenance switches, update check.'),
      card('mcustomize.html', 'Monitors and charts', 'Edit, copy, switch and order monitors and dashboard charts; generic functions; dashboards.'),
      card('mversions.html', 'Counter versions', 'Your changed and added counters against the shipped ones, conflicts after an upgrade, groups and notification exceptions.'),
      card('mscripts.html', 'Script file', 'The script every counter evaluation runs first.'))));
}
