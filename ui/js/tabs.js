// The tabs of the main page, in the order of the tab bits (1 monitors ... 256 audit log),
// each shown when its Login flag is set; Alerts (after Monitors) has no bit and is shown to
// everyone, as the top bar's alert indicator is (the list holds only the servers the user may see). A tab's view is a module of its own under js/tabs/
// exporting mount(container, context) (which may return an unmount function), which `load`
// imports.
import { flag } from './session.js';

export const TABS = Object.freeze([
  { id: 'monitors', label: 'Monitors', flag: 'HasMointors', load: () => import('./tabs/monitors.js') },
  { id: 'alerts', label: 'Alerts', flag: null, load: () => import('./tabs/alerts.js') },
  { id: 'realtime', label: 'Real-time', flag: 'HasRealtime', load: () => import('./tabs/realtime.js') },
  { id: 'queryanalyzer', label: 'Query analyzer', flag: 'HasQueryAnalyzer', load: () => import('./tabs/queryanalyzer.js') },
  { id: 'processlist', label: 'Process list', flag: 'HasProcesslist', load: () => import('./tabs/processlist.js') },
  { id: 'charts', label: 'Charts', flag: 'HasCharts', load: () => import('./tabs/charts.js') },
  { id: 'serverconfig', label: 'Server config', flag: 'HasServerConfig', load: () => import('./tabs/serverconfig.js') },
  { id: 'replication', label: 'Replication', flag: 'HasReplication', load: () => import('./tabs/replication.js') },
  { id: 'servers', label: 'Servers', flag: 'HasServers', load: () => import('./tabs/servers.js') },
  { id: 'auditlog', label: 'Audit log', flag: 'HasAuditLog', load: () => import('./tabs/auditlog.js') },
  { id: 'admin', label: 'Administration', flag: 'IsAdmin', load: () => import('./tabs/admin.js') },
].map(Object.freeze));

/** The tabs the stored login flags allow, in bar order. */
export function visibleTabs(isSet = flag) {
  return TABS.filter((tab) => !tab.flag || isSet(tab.flag));
}

/** The tabs shown in the bar: allowed by the flags and with a view that exists. */
export function shownTabs(isSet = flag) {
  return visibleTabs(isSet).filter((tab) => tab.load);
}

/**
 * The tab id a landing-page setting names ("monitors", a tab id, or an old page name such as
 * "slowlog.html" / "queryanalyzer.html"), or null.
 */
export function tabForLandingPage(value) {
  if (typeof value !== 'string') return null;
  let name = value.trim().toLowerCase().replace(/\.html$/, '');
  if (name === 'slowlog') name = 'queryanalyzer';
  return TABS.some((tab) => tab.id === name) ? name : null;
}

/** The tab to open: the wanted one when visible, else Monitors, else the first visible. */
export function pickTab(tabs, ...wanted) {
  for (const id of [...wanted, 'monitors']) {
    if (id && tabs.some((tab) => tab.id === id)) return id;
  }
  return tabs.length ? tabs[0].id : null;
}
