// Shared pieces of the history and configuration-change pages: the server chooser fed by the
// top bar, the time texts (the browser's zone, named), the reading of the server's HTML message
// fragments as text, and the kind and unit of a status variable.

import { parseBare, clearFieldNote } from './dom.js';
import { followServerChoice } from './topbar.js';
import { zonedTimeText, parseLocalTime } from './times.js';

// ---------- kinds and units of status variables ----------
//
// A status variable is either a counter, which the server only ever adds to (Questions,
// Bytes_sent, Handler_read_rnd_next, Com_select, ...): its story is its change per sample; or a
// gauge, a level that goes up and down or a clock (Threads_connected, Open_tables,
// Innodb_buffer_pool_pages_dirty, Uptime, ...): its story is its value. Configuration
// variables are settings and read as values. Every status variable not named here is a counter.
const GAUGES = new Set([
  'Threads_connected', 'Threads_running', 'Threads_cached', 'Max_used_connections', 'Qorval_peak_connections',
  'Open_files', 'Open_streams', 'Open_tables', 'Open_table_definitions', 'Prepared_stmt_count',
  'Uptime', 'Uptime_since_flush_status', 'Memory_used', 'Memory_used_initial', 'Global_connection_memory',
  'Delayed_insert_threads', 'Not_flushed_delayed_rows', 'Slave_open_temp_tables', 'Replica_open_temp_tables',
  'Slaves_connected', 'Slaves_running', 'Slave_heartbeat_period',
  'Qcache_free_blocks', 'Qcache_free_memory', 'Qcache_queries_in_cache', 'Qcache_total_blocks',
  'Key_blocks_not_flushed', 'Key_blocks_unused', 'Key_blocks_used', 'Key_blocks_warm',
  'Innodb_buffer_pool_pages_data', 'Innodb_buffer_pool_pages_dirty', 'Innodb_buffer_pool_pages_free',
  'Innodb_buffer_pool_pages_misc', 'Innodb_buffer_pool_pages_total', 'Innodb_buffer_pool_pages_old',
  'Innodb_buffer_pool_pages_latched', 'Innodb_buffer_pool_bytes_data', 'Innodb_buffer_pool_bytes_dirty',
  'Innodb_row_lock_current_waits', 'Innodb_row_lock_time_avg', 'Innodb_row_lock_time_max',
  'Innodb_page_size', 'Innodb_num_open_files', 'Innodb_history_list_length', 'Innodb_checkpoint_age',
  'Innodb_checkpoint_max_age', 'Innodb_data_pending_fsyncs', 'Innodb_data_pending_reads',
  'Innodb_data_pending_writes', 'Innodb_os_log_pending_fsyncs', 'Innodb_os_log_pending_writes',
  'Innodb_ibuf_size', 'Innodb_ibuf_free_list', 'Innodb_ibuf_segment_size', 'Innodb_mem_adaptive_hash',
  'Innodb_mem_dictionary', 'Innodb_mem_total', 'Innodb_undo_tablespaces_active',
  'Innodb_async_reads_pending', 'Innodb_async_reads_tasks_running', 'Innodb_async_writes_pending',
  'Innodb_async_writes_tasks_running', 'Innodb_buffer_pool_load_incomplete',
  'Rpl_semi_sync_master_clients', 'Rpl_semi_sync_master_avg_net_wait_time', 'Rpl_semi_sync_master_avg_trx_wait_time',
  'Rpl_semi_sync_master_net_avg_wait_time', 'Rpl_semi_sync_master_tx_avg_wait_time',
  'Rpl_semi_sync_source_clients', 'Rpl_semi_sync_source_avg_trx_wait_time',
  'Ssl_session_cache_size', 'Tc_log_max_pages_used', 'Tc_log_page_size', 'Threadpool_idle_threads',
  'Threadpool_threads', 'Acl_column_grants', 'Acl_database_grants', 'Acl_function_grants', 'Acl_procedure_grants',
  'Acl_package_spec_grants', 'Acl_package_body_grants', 'Acl_proxy_users', 'Acl_role_grants', 'Acl_roles',
  'Acl_table_grants', 'Acl_users', 'Binlog_snapshot_position', 'Current_tls_session_cache_size',
  'Innodb_available_undo_logs', 'Last_query_cost', 'Max_memory_used', 'Stack_usage',
  'Table_open_cache_active_instances', 'wsrep_cluster_size', 'wsrep_local_index', 'wsrep_thread_count',
  'wsrep_applier_thread_count', 'wsrep_rollbacker_thread_count', 'wsrep_local_recv_queue', 'wsrep_local_send_queue',
].map((n) => n.toLowerCase()));

// Units of the status variables that have one; every other one is a count.
const UNITS = [
  [/^(bytes_received|bytes_sent|binlog_bytes_written|memory_used|memory_used_initial|max_memory_used|global_connection_memory|qcache_free_memory|innodb_page_size)$/, 'bytes'],
  [/^innodb_(data_read|data_written|os_log_written|buffer_pool_bytes_.*|mem_.*|lsn_.*|checkpoint_age|checkpoint_max_age|page_compression_saved)$/, 'bytes'],
  [/^(uptime|uptime_since_flush_status|slave_heartbeat_period|busy_time|cpu_time)$/, 's'],
  [/^innodb_row_lock_time(_avg|_max)?$/, 'ms'],
  [/^rpl_semi_sync_(master|source)_.*wait_time$/, 'µs'],
];

/** The kind of a variable: 'setting' for a configuration variable, else 'gauge' or 'counter'. */
export function variableKind(name, kind = 'GlobalStatus') {
  if (kind !== 'GlobalStatus') return 'setting';
  return GAUGES.has(String(name).toLowerCase()) ? 'gauge' : 'counter';
}

/** The unit of a status variable's value ('bytes', 's', 'ms', 'µs'), or '' for a count or a setting. */
export function variableUnit(name, kind = 'GlobalStatus') {
  if (kind !== 'GlobalStatus') return '';
  const lower = String(name).toLowerCase();
  const found = UNITS.find(([pattern]) => pattern.test(lower));
  return found ? found[1] : '';
}

/** The text of a message the server sends with HTML line breaks and links (never inserted as HTML). */
export function plainText(message) {
  const text = String(message || '').replace(/<br\s*\/?>/gi, ' ');
  return (parseBare(text).textContent || '').replace(/\s+/g, ' ').trim();
}

/**
 * Keeps a page's server chooser filled and on the top bar's server (or the address's), from the
 * page's start on; onFollow(name) runs when the chooser was set for the user.
 */
export function followServer(select, onFollow = () => {}) {
  followServerChoice(select, {
    onFollow,
    // A "Choose a server." left from a click before the list arrived no longer holds once one is.
    onFill: () => { if (select.value) clearFieldNote(select, 'Choose a server.'); },
  });
}

/** Unix seconds as a date and time in the browser's zone, named ("2026-12-13 14:05:00 UTC+05:30"). */
export function timeText(seconds) {
  return zonedTimeText(seconds);
}

/** The Unix seconds of a time field's text (the pages' form, the browser's zone); NaN when empty or not a time. */
export function secondsOf(input) {
  return parseLocalTime(input.value);
}
