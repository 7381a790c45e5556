// Replication topology: the registered replicas and their masters as a tree (a replica of
// several masters under each, a pair that replicates both ways shown once each) or as a table
// of each server's first replication channel.
import { call, NO_PERMISSION } from './api.js';
import { byId, h, clearMessage, showNear, whileBusy } from './dom.js';
import { mountTopBar } from './topbar.js';
import { hasLogin } from './session.js';

const NOT_REGISTERED = 'Master server not registered with Qorval';
const LAG_WARNING_S = 60;

const TABLE_COLUMNS = [
  { label: 'Status', value: (r) => r.state.text, badge: true },
  { label: 'Server', value: (r) => r.server },
  { label: 'Master', value: (r) => r.channel.master_name || '' },
  { label: 'IO thread', value: (r) => r.channel.Slave_IO_Running || '' },
  { label: 'SQL thread', value: (r) => r.channel.Slave_SQL_Running || '' },
  { label: 'Behind (s)', value: (r) => r.channel.Seconds_Behind_Master ?? '', num: true },
  { label: 'Master log', value: (r) => [r.channel.Master_Log_File, r.channel.Read_Master_Log_Pos].filter(Boolean).join(' : ') },
  { label: 'Binary log', value: (r) => r.m_data || (r.binlog === 'off' ? 'off' : '') },
  { label: 'Last error', value: (r) => r.lastError },
];

let mode = 'tree';
let lastRows = { tree: null, table: null };

/** The health of one server of the reply. */
export function replicaState(row) {
  const conn = row.connection || {};
  if (conn.available !== 'yes') return { cls: 'sev-critical', text: 'Not reachable' };
  const channels = (row.s_data || []).filter((c) => Object.keys(c).length);
  // A server that replicates from none and writes no binary log is no working master: red when
  // replicas read from it (their error 1236), grey otherwise.
  if (!channels.length && !row.m_data && row.binlog === 'off') {
    const master = Number((row.alignment_info || {}).server_type) === 1;
    return { cls: master ? 'sev-critical' : 'sev-unknown', text: 'Binary log off' };
  }
  let state = { cls: 'sev-ok', text: channels.length ? 'Replicating' : 'Master' };
  for (const c of channels) {
    if (c.Slave_IO_Running !== 'Yes' || c.Slave_SQL_Running !== 'Yes') return { cls: 'sev-critical', text: 'Stopped' };
    if (Number(c.Seconds_Behind_Master) > LAG_WARNING_S) state = { cls: 'sev-warning', text: 'Lagging' };
  }
  return state;
}

function lastError(row, channel) {
  if (row.connection && row.connection.available !== 'yes') return row.connection.error || '';
  return channel.Last_IO_Error || channel.Last_SQL_Error || channel.Last_Error || '';
}

function channelLine(c) {
  const parts = [];
  const name = c.Connection_name || c.Channel_Name;
  if (name) parts.push(`channel ${name}`);
  parts.push(`from ${c.master_name === NOT_REGISTERED ? `${c.Master_Host}:${c.Master_Port} (not registered)` : c.master_name}`);
  parts.push(`IO ${c.Slave_IO_Running || '?'}, SQL ${c.Slave_SQL_Running || '?'}`);
  if (c.Seconds_Behind_Master !== undefined && c.Seconds_Behind_Master !== '') parts.push(`${c.Seconds_Behind_Master} s behind`);
  return parts.join(' · ');
}

// The layout of the reply: each server drawn under the source one level above it (the reply's
// levels come from the links), and the servers that replicate from each other in a cycle as a
// group of their own. Returns [{ row, depth, parent }] and [{ group, depth }] items in drawing
// order.
export function treeLayout(rows) {
  const idOf = (r) => String(r.alignment_info.row_id);
  const rowById = new Map(rows.map((r) => [idOf(r), r]));
  const level = (r) => Number(r.alignment_info.level_id) || 0;
  const parentsOf = (r) => String(r.alignment_info.parent_id).split(',').filter((p) => p !== 'null' && rowById.has(p)).map((p) => rowById.get(p));

  // Cycles: strongly connected parts of the links (Tarjan), those of more than one server.
  const groupOf = new Map();
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const children = new Map(rows.map((r) => [r, []]));
  for (const r of rows) for (const p of parentsOf(r)) children.get(p).push(r);
  const connect = (v) => {
    index.set(v, counter);
    low.set(v, counter);
    counter += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of children.get(v)) {
      if (!index.has(w)) {
        connect(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const part = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        part.push(w);
      } while (w !== v);
      if (part.length > 1) {
        const members = rows.filter((r) => part.includes(r));
        for (const m of members) groupOf.set(m, members);
      }
    }
  };
  for (const r of rows) if (!index.has(r)) connect(r);

  // The source a server is drawn under: its deepest source above it outside its own cycle.
  const drawParent = new Map();
  for (const r of rows) {
    const above = parentsOf(r).filter((p) => level(p) < level(r) && (!groupOf.has(r) || groupOf.get(p) !== groupOf.get(r)));
    if (above.length) drawParent.set(r, above.reduce((best, p) => (level(p) >= level(best) ? p : best)));
  }
  const under = new Map();
  for (const [r, p] of drawParent) {
    if (!under.has(p)) under.set(p, []);
    under.get(p).push(r);
  }
  const out = [];
  const seen = new Set();
  const opened = new Set();
  let visit = null;
  const walkRow = (r, depth) => {
    if (seen.has(r)) return;
    seen.add(r);
    out.push({ row: r, depth, parent: drawParent.get(r) || null, group: groupOf.get(r) || null });
    for (const child of under.get(r) || []) visit(child, depth + 1);
  };
  // A cycle is drawn as a group: a heading, then every member one step in, side by side.
  visit = (r, depth) => {
    const group = groupOf.get(r);
    if (!group) return walkRow(r, depth);
    if (opened.has(group)) return undefined;
    opened.add(group);
    out.push({ group, depth });
    for (const m of group) walkRow(m, depth + 1);
    return undefined;
  };
  for (const r of rows) if (!drawParent.has(r)) visit(r, 0);
  for (const r of rows) if (!seen.has(r)) visit(r, 0);
  return out;
}

function groupTitle(members) {
  const names = members.map((m) => m.server);
  const list = names.length > 2 ? `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}` : names.join(' and ');
  return `${list} replicate from each other`;
}

function drawTree(reply) {
  const tree = byId('repl-tree');
  const items = treeLayout(reply.rows || []);
  if (!items.length) {
    tree.replaceChildren(h('p', { class: 'muted', text: 'No replicas yet — mark a server as a replica in its settings on the Servers tab.' }));
    return;
  }
  const byRow = new Map((reply.rows || []).map((r) => [String(r.alignment_info.row_id), r.server]));
  tree.replaceChildren(h('ul', { class: 'repl-list', role: 'tree' }, ...items.map((item) => {
    if (!item.row) {
      return h('li', { class: 'repl-group', role: 'none', style: `--level:${item.depth}`, 'data-depth': item.depth, 'data-group': item.group.map((m) => m.server).join(',') },
        h('span', { class: 'repl-group-title', text: groupTitle(item.group) }));
    }
    const row = item.row;
    const a = row.alignment_info;
    const state = replicaState(row);
    const parents = String(a.parent_id).split(',').filter((p) => p !== 'null').map((p) => byRow.get(p)).filter(Boolean);
    const drawnUnder = item.parent ? item.parent.server : null;
    const others = parents.filter((p) => p !== drawnUnder && !(item.group && item.group.some((m) => m.server === p)));
    const channels = (row.s_data || []).filter((c) => Object.keys(c).length);
    return h('li', {
      class: `repl-node ${state.cls}${item.group ? ' in-cycle' : ''}`, role: 'treeitem', 'aria-level': item.depth + 1,
      style: `--level:${item.depth}`, 'data-server': row.server, 'data-level': a.level_id, 'data-depth': item.depth,
      'data-parent': drawnUnder ?? '',
    },
    h('div', { class: 'repl-head' },
      h('span', { class: `sev-badge ${state.cls}`, text: state.text }),
      h('strong', { class: 'ellipsis', title: row.server, text: row.server }),
      Number(a.server_type) === 1 ? h('span', { class: 'muted', text: 'master' }) : null,
      others.length && drawnUnder ? h('span', { class: 'muted', text: `also under ${others.join(', ')}` }) : null),
    row.connection && row.connection.available !== 'yes'
      ? h('div', { class: 'repl-detail form-error', text: row.connection.error || 'Not reachable.' }) : null,
    row.m_data ? h('div', { class: 'repl-detail muted', text: `Binary log: ${row.m_data}` }) : null,
    // A master without a binary log is the cause of its replicas' error 1236: its card says so.
    !row.m_data && row.binlog === 'off'
      ? h('div', { class: `repl-detail ${Number(a.server_type) === 1 ? 'form-error' : 'muted'}`, 'data-binlog': 'off',
        text: Number(a.server_type) === 1 ? 'Binary log off: no replica can read from this server.' : 'Binary log off.' }) : null,
    ...channels.map((c) => h('div', { class: 'repl-detail', text: channelLine(c) })),
    ...channels.map((c) => lastError(row, c)).filter(Boolean).map((e) => h('div', { class: 'repl-detail form-error', text: e })));
  })));
}

function drawTable(reply) {
  const table = byId('repl-table');
  table.tHead.rows[0].replaceChildren(...TABLE_COLUMNS.map((c) => h('th', { scope: 'col', class: c.num ? 'num' : null, text: c.label })));
  const rows = (reply.rows || []).map((row) => {
    const channel = (row.s_data || [])[0] || {};
    return { server: row.server, m_data: row.m_data, binlog: row.binlog, channel, state: replicaState(row), lastError: lastError(row, channel) };
  });
  if (!rows.length) {
    table.tBodies[0].replaceChildren(h('tr', {}, h('td', { colspan: TABLE_COLUMNS.length, class: 'muted', text: 'No replicas yet — mark a server as a replica in its settings on the Servers tab.' })));
    return;
  }
  table.tBodies[0].replaceChildren(...rows.map((r) => h('tr', { 'data-server': r.server },
    ...TABLE_COLUMNS.map((c) => (c.badge
      ? h('td', { class: 'status' }, h('span', { class: `sev-badge ${r.state.cls}`, text: c.value(r) }))
      : h('td', { class: `${c.num ? 'num' : 'ellipsis'}`, title: String(c.value(r)), text: String(c.value(r)) }))))));
}

function summary(reply) {
  const rows = reply.rows || [];
  const down = rows.filter((r) => replicaState(r).cls === 'sev-critical').length;
  byId('repl-summary').textContent = rows.length
    ? `${rows.length} server${rows.length === 1 ? '' : 's'}${down ? `, ${down} with a problem` : ''}.`
    : '';
}

async function load() {
  const errorBox = byId('repl-error');
  clearMessage(errorBox);
  await whileBusy(byId('repl-refresh'), async () => {
    try {
      const action = mode === 'tree' ? 'GetSlaveData' : 'GetSlaveTableData';
      const reply = await call('Replication', action, {}, { timeoutMs: 180000 });
      lastRows[mode] = reply && typeof reply === 'object' ? reply : { rows: [] };
      summary(lastRows[mode]);
      if (mode === 'tree') drawTree(lastRows.tree);
      else drawTable(lastRows.table);
      document.documentElement.dataset.replicationReplies = String(Number(document.documentElement.dataset.replicationReplies || 0) + 1);
    } catch (err) {
      showNear(errorBox, err.message && err.message !== 'Permission denied' ? err.message : NO_PERMISSION);
    }
  }, 'Asking the servers…');
}

function show(next) {
  mode = next;
  byId('repl-show-tree').setAttribute('aria-pressed', String(mode === 'tree'));
  byId('repl-show-table').setAttribute('aria-pressed', String(mode === 'table'));
  byId('repl-tree').hidden = mode !== 'tree';
  byId('repl-table-wrap').hidden = mode !== 'table';
  if (lastRows[mode]) {
    summary(lastRows[mode]);
    if (mode === 'tree') drawTree(lastRows.tree);
    else drawTable(lastRows.table);
  } else {
    load();
  }
}

function start() {
  if (!hasLogin()) {
    window.location.replace('mlogin.html');
    return;
  }
  mountTopBar({ tabbar: byId('tabbar'), current: 'replication' });
  byId('repl-show-tree').addEventListener('click', () => show('tree'));
  byId('repl-show-table').addEventListener('click', () => show('table'));
  byId('repl-refresh').addEventListener('click', () => {
    lastRows = { tree: null, table: null };
    load();
  });
  load();
}

start();
