// Counter versions page: the user's changed, added and conflicted counters with a side-by-side
// comparison against the shipped definition ("Keep mine", "Use shipped", "Discard"), the user's
// generic functions the same way, monitor groups (switch, order), dashboard charts (switch) and
// the notification exceptions. Change controls need every permission; the server checks anyway.
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, whileBusy, showNear } from './dom.js';
import { mountTopBar } from './topbar.js';
import { hasLogin, flag } from './session.js';
import { rowButton, confirmDialog } from './admin.js';

const NO_CHANGE = 'Changing counters needs every permission. An administrator can do it.';
const canChange = () => flag('IsAdmin');
const OBJECT = 'CounterVersionMgr';
const messages = ['counters', 'functions', 'groups', 'charts', 'exceptions']
  .flatMap((name) => [byId(`${name}-error`), byId(`${name}-ok`)]);

function clearAll() {
  for (const el of messages) clearMessage(el);
}

function failure(e) {
  return e && e.message ? e.message : NO_PERMISSION;
}

const list = (reply) => (Array.isArray(reply) ? reply : []);

function changeButton(label, onClick, title, danger = false) {
  const button = rowButton(label, onClick, title);
  if (danger) button.classList.add('btn-danger');
  if (!canChange()) {
    button.disabled = true;
    button.title = NO_CHANGE;
  }
  return button;
}

/** Runs a change from a row button; the section's lists are loaded again and success is said. */
async function change(button, section, verb, work, done, reload) {
  clearAll();
  try {
    await whileBusy(button, work, verb);
  } catch (e) {
    showNear(byId(`${section}-error`), failure(e));
    return false;
  }
  await reload();
  showNear(byId(`${section}-ok`), done);
  return true;
}

function emptyRow(body, columns, text) {
  if (!body.rows.length) body.append(h('tr', {}, h('td', { colspan: String(columns), class: 'muted', text })));
}

// ---------- comparison ----------

const comparePanel = byId('compare-panel');
byId('compare-close').addEventListener('click', () => { comparePanel.hidden = true; });

function showComparison(title, rows) {
  byId('compare-title').textContent = title;
  const body = byId('compare-table').tBodies[0];
  body.replaceChildren(...rows.map((r) => h('tr', { class: r.differs ? 'differs' : '' },
    h('th', { scope: 'row', text: r.name }),
    h('td', { class: 'code-cell', text: r.yours }),
    h('td', { class: 'code-cell', text: r.shipped }))));
  emptyRow(body, 3, 'No property of this counter is stored by you.');
  comparePanel.hidden = false;
  comparePanel.scrollIntoView({ block: 'nearest' });
}

async function compareCounter(c) {
  clearAll();
  const ids = { _gid: String(c.GID), _cid: String(c.CID) };
  try {
    const [differ, same] = await Promise.all([
      call(OBJECT, 'LstConflictingProps', ids), call(OBJECT, 'LstNonConflictingProps', ids)]);
    showComparison(`${c.Name}: yours and shipped`, [
      ...list(differ).map((p) => ({ name: p.PropName, yours: p.Value || '(not set)', shipped: p.OrgValue || '(not set)', differs: true })),
      ...list(same).map((p) => ({ name: p.PropName, yours: p.Value, shipped: p.OrgValue, differs: false }))]);
  } catch (e) {
    showNear(byId('counters-error'), failure(e));
  }
}

function compareFunction(f) {
  showComparison(`${f.FunName}: yours and shipped`, [
    { name: 'Name', yours: f.FunName, shipped: f.OrgName, differs: f.FunName !== f.OrgName },
    { name: 'Parameters', yours: f.FunParam, shipped: f.OrgParam, differs: f.FunParam !== f.OrgParam },
    { name: 'Body', yours: f.FunValue, shipped: f.OrgValue, differs: f.FunValue !== f.OrgValue }]);
}

// ---------- counters ----------

async function loadCounters() {
  const [conflicted, changed, added, stats] = await Promise.all([
    call(OBJECT, 'LstUnresolved', {}, { errorTarget: byId('counters-error') }),
    call(OBJECT, 'LstResolved', {}, { errorTarget: byId('counters-error') }),
    call(OBJECT, 'LstCustom', {}, { errorTarget: byId('counters-error') }),
    call(OBJECT, 'GetStats', {}, { errorTarget: byId('counters-error') }),
  ]);
  const n = stats && typeof stats.UnresolvedCounters === 'number' ? stats.UnresolvedCounters : 0;
  byId('conflict-count').textContent = n ? `${n} in conflict` : '';
  const rows = [
    ...list(conflicted).map((c) => ({ c, state: 'In conflict' })),
    ...list(changed).map((c) => ({ c, state: c.Enable === '0' ? 'Changed (disabled)' : 'Changed' })),
    ...list(added).map((c) => ({ c, state: c.Enable === '0' ? 'Added (disabled)' : 'Added' })),
  ];
  const body = byId('counters-table').tBodies[0];
  body.replaceChildren(...rows.map(({ c, state }) => {
    const added = state.startsWith('Added');
    const pair = { _gids: String(c.GID), _cids: String(c.CID) };
    const buttons = [];
    if (!added) buttons.push(rowButton('Compare', () => compareCounter(c), `Compare ${c.Name} with the shipped counter`));
    if (state === 'In conflict') {
      buttons.push(changeButton('Keep mine', (event) => change(event.currentTarget, 'counters', 'Keeping…',
        () => call(OBJECT, 'ResolveConflicts', { ...pair, _using: '1' }), `Your version of "${c.Name}" is kept.`, loadCounters),
      `Keep your version of ${c.Name}`));
    }
    buttons.push(changeButton(added ? 'Delete' : (state === 'In conflict' ? 'Use shipped' : 'Discard'),
      (event) => discardCounter(c, added, event.currentTarget), `${added ? 'Delete' : 'Discard your version of'} ${c.Name}`, true));
    return h('tr', { 'data-counter': `${c.GID}:${c.CID}` },
      h('td', {}, h('strong', { class: 'ellipsis', text: c.Name, title: c.Name })),
      h('td', { class: 'ellipsis', text: c.Group, title: c.Group }),
      h('td', { text: state }),
      h('td', { class: 'ellipsis', text: added ? '' : `${c.OrgName} (${c.OrgGroup})` }),
      h('td', { class: 'row-actions' }, ...buttons));
  }));
  emptyRow(body, 5, 'Every monitor and chart is as shipped. Change them on the customisation page.');
}

async function discardCounter(c, added, button) {
  const ok = await confirmDialog({
    title: added ? 'Delete your counter' : 'Use the shipped counter',
    text: added
      ? `Delete "${c.Name}"? Its alerts on every server and its notification exceptions are deleted with it.`
      : `Drop your version of "${c.Name}" and use the shipped one?`,
    confirmLabel: added ? 'Delete' : 'Discard',
    opener: button,
  });
  if (!ok) return;
  await change(button, 'counters', added ? 'Deleting…' : 'Discarding…',
    () => call(OBJECT, 'Discard', { _gids: String(c.GID), _cids: String(c.CID) }),
    added ? `"${c.Name}" was deleted.` : `"${c.Name}" is back to the shipped version.`,
    () => Promise.all([loadCounters(), loadExceptions()]));
  comparePanel.hidden = true;
}

// ---------- generic functions ----------

async function loadFunctions() {
  const target = { errorTarget: byId('functions-error') };
  const [conflicted, changed, added, stats] = await Promise.all([
    call(OBJECT, 'LstUnresolvedGenFuncs', {}, target), call(OBJECT, 'LstResolvedGenFuncs', {}, target),
    call(OBJECT, 'LstCustomGenFuncs', {}, target), call(OBJECT, 'GetFuncStats', {}, target)]);
  const n = stats && typeof stats.UnresolvedFuncs === 'number' ? stats.UnresolvedFuncs : 0;
  byId('function-count').textContent = n ? `${n} in conflict` : '';
  const rows = [
    ...list(conflicted).map((f) => ({ f, state: 'In conflict' })),
    ...list(changed).map((f) => ({ f, state: 'Changed' })),
    ...list(added).map((f) => ({ f, state: 'Added' })),
  ];
  const body = byId('functions-table').tBodies[0];
  body.replaceChildren(...rows.map(({ f, state }) => {
    const id = { _fids: String(f.FunID) };
    const buttons = [];
    if (state !== 'Added') buttons.push(rowButton('Compare', () => compareFunction(f), `Compare ${f.FunName} with the shipped function`));
    if (state === 'In conflict') {
      buttons.push(changeButton('Keep mine', (event) => change(event.currentTarget, 'functions', 'Keeping…',
        () => call(OBJECT, 'ResolveFuncConflicts', { ...id, _using: '1' }), `Your version of ${f.FunName} is kept.`, loadFunctions),
      `Keep your version of ${f.FunName}`));
    }
    buttons.push(changeButton(state === 'Added' ? 'Delete' : 'Use shipped', async (event) => {
      const button = event.currentTarget;
      const ok = await confirmDialog({
        title: state === 'Added' ? 'Delete your function' : 'Use the shipped function',
        text: state === 'Added'
          ? `Delete ${f.FunName}? Counters that call it fail until they are changed.`
          : `Drop your version of ${f.FunName} and use the shipped one?`,
        confirmLabel: state === 'Added' ? 'Delete' : 'Discard',
        opener: button,
      });
      if (ok) {
        await change(button, 'functions', 'Discarding…', () => call(OBJECT, 'DiscardFunc', id),
          state === 'Added' ? `${f.FunName} was deleted.` : `${f.FunName} is back to the shipped version.`, loadFunctions);
      }
    }, `${state === 'Added' ? 'Delete' : 'Discard your version of'} ${f.FunName}`, true));
    return h('tr', { 'data-function': String(f.FunID) },
      h('td', {}, h('strong', { class: 'mono', text: f.FunName })),
      h('td', { text: state }),
      h('td', { class: 'mono', text: f.FunParam }),
      h('td', { class: 'row-actions' }, ...buttons));
  }));
  emptyRow(body, 4, 'Every generic function is as shipped.');
}

// ---------- monitor groups ----------

async function loadGroups() {
  const groups = list(await call(OBJECT, 'LstAllGroups', {}, { errorTarget: byId('groups-error') }))
    .sort((a, b) => a.GSeq - b.GSeq);
  const body = byId('groups-table').tBodies[0];
  const move = (g, to, button, label) => change(button, 'groups', 'Moving…',
    () => call(OBJECT, 'ReorderGroups', { _gids: String(g.GID), _gseqs: String(to) }), `"${g.Group}" moved ${label}.`, loadGroups);
  body.replaceChildren(...groups.map((g, i) => h('tr', { 'data-group': String(g.GID) },
    h('td', {}, h('strong', { class: 'ellipsis', text: g.Group, title: g.Group })),
    h('td', { class: 'num', text: String(i + 1) }),
    h('td', { text: g.IsEnable ? 'Enabled' : 'Disabled' }),
    h('td', { class: 'row-actions' },
      changeButton(g.IsEnable ? 'Disable' : 'Enable', (event) => change(event.currentTarget, 'groups',
        g.IsEnable ? 'Disabling…' : 'Enabling…',
        () => call(OBJECT, 'EnableOrDisableGroups', { _gids: String(g.GID), _state: g.IsEnable ? '0' : '1' }),
        `"${g.Group}" is ${g.IsEnable ? 'disabled' : 'enabled'}.`, loadGroups), `${g.IsEnable ? 'Disable' : 'Enable'} ${g.Group}`),
      i > 0 ? changeButton('Up', (event) => move(g, groups[i - 1].GSeq - 1, event.currentTarget, 'up'), `Move ${g.Group} up`) : null,
      i + 1 < groups.length ? changeButton('Down', (event) => move(g, groups[i + 1].GSeq + 1, event.currentTarget, 'down'), `Move ${g.Group} down`) : null))));
  emptyRow(body, 4, 'No monitor groups.');
}

// ---------- dashboard charts ----------

async function loadCharts() {
  const target = { errorTarget: byId('charts-error') };
  const [enabled, disabled] = await Promise.all([call(OBJECT, 'LstEnabledCharts', {}, target), call(OBJECT, 'LstDisabledCharts', {}, target)]);
  const rows = [...list(enabled).map((c) => ({ c, on: true })), ...list(disabled).map((c) => ({ c, on: false }))];
  const body = byId('charts-table').tBodies[0];
  body.replaceChildren(...rows.map(({ c, on }) => h('tr', { 'data-chart': `${c.GID}:${c.CID}` },
    h('td', {}, h('strong', { class: 'ellipsis', text: c.Counter, title: c.Counter })),
    h('td', { class: 'ellipsis', text: c.SeriesCaption || '', title: c.SeriesCaption || '' }),
    h('td', { text: on ? 'Enabled' : 'Disabled' }),
    h('td', { class: 'row-actions' },
      changeButton(on ? 'Disable' : 'Enable', (event) => change(event.currentTarget, 'charts', on ? 'Disabling…' : 'Enabling…',
        () => call('CustomizeCounter', 'EnableOrDisableCounters', { _gidscids: `${c.GID}:${c.CID}`, _state: on ? '0' : '1' }),
        `"${c.Counter}" is ${on ? 'disabled' : 'enabled'}.`, loadCharts), `${on ? 'Disable' : 'Enable'} ${c.Counter}`)))));
  emptyRow(body, 4, 'No dashboard charts.');
}

// ---------- notification exceptions ----------

async function loadExceptions() {
  const target = { errorTarget: byId('exceptions-error') };
  const [rows, count] = await Promise.all([call(OBJECT, 'GetNotificationException', {}, target),
    call(OBJECT, 'GetNotificationExceptionCount', {}, target)]);
  const n = count && typeof count.NotificationExceptionCount === 'number' ? count.NotificationExceptionCount : 0;
  byId('exception-count').textContent = n ? String(n) : '';
  const body = byId('exceptions-table').tBodies[0];
  body.replaceChildren(...list(rows).map((x) => {
    const where = x.TagName ? `Tag ${x.TagName}` : (x.Server || x.ServerDir);
    const param = x.TagName ? { _tag: `${x.GID}_${x.CID}_${x.TagName}` } : { _server: `${x.GID}_${x.CID}_${x.ServerDir}` };
    return h('tr', {},
      h('td', {}, h('strong', { class: 'ellipsis', text: x.Monitor, title: x.Monitor })),
      h('td', { class: 'ellipsis', text: x.MonitorGroup }),
      h('td', { class: 'ellipsis', text: where, title: where }),
      h('td', { class: 'row-actions' }, changeButton('Notify again', (event) => change(event.currentTarget, 'exceptions', 'Enabling…',
        () => call(OBJECT, 'RemoveNotificationException', param),
        `Notifications of "${x.Monitor}" for ${where} are on again.`, loadExceptions), `Notify about ${x.Monitor} for ${where} again`)));
  }));
  emptyRow(body, 4, 'No exceptions: every monitor notifies every server.');
}

// ---------- start ----------

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'admin' });
  if (!canChange()) showNear(byId('page-error'), NO_CHANGE);
  Promise.allSettled([loadCounters(), loadFunctions(), loadGroups(), loadCharts(), loadExceptions()]);
}

start();
