// PerformanceSchemaSniffer: digest rounds, interval arithmetic over last_query_info, the digest
// table truncation and the profiler pass into temp_queries / temp_slowqueries.
#include "sniff/performanceschemasniffer.h"

#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

namespace {

// Passed as the source name in each qxLogError call of this file, so messages from the helpers and
// from the round can be found under one name.
const char kSource[] = "performanceschemasniffer";

// One row per series, that is per query_master id, schema and first_seen, holding the server's
// running totals as last seen. The INTEGER columns still keep fractions: SQLite's column affinity
// stores a bound '12' as an integer and '0.25' as a real, so times in seconds lose nothing.
const char kCreateLastQueryInfo[] =
    "CREATE TEMPORARY TABLE IF NOT EXISTS [last_query_info] ( 'qid' INTEGER, 'querytime' INTEGER, 'db' TEXT NOT "
    "NULL DEFAULT '', 'count' INTEGER, 'errcount' INTEGER DEFAULT 0, 'warningcount' INTEGER DEFAULT 0, 'firstseen' "
    "INTEGER, 'maxtime' INTEGER DEFAULT 0, 'avgtime' INTEGER DEFAULT 0, 'mintime' INTEGER DEFAULT 0, 'locktime' "
    "INTEGER DEFAULT 0, 'rowssent' INTEGER DEFAULT 0, 'rowsaffected' INTEGER DEFAULT 0, 'rowsexamined' INTEGER "
    "DEFAULT 0, 'tempdisktables' INTEGER DEFAULT 0, 'tempmemtables' INTEGER DEFAULT 0, 'selectfulljoin' INTEGER "
    "DEFAULT 0, 'selectfullrangejoin' INTEGER DEFAULT 0, 'selectrange' INTEGER DEFAULT 0, 'selectrangecheck' "
    "INTEGER DEFAULT 0, 'selectscan' INTEGER DEFAULT 0, 'sortmergepasses' INTEGER DEFAULT 0, 'sortrange' INTEGER "
    "DEFAULT 0, 'sortrows' INTEGER DEFAULT 0, 'sortscan' INTEGER DEFAULT 0, 'noindexused' INTEGER DEFAULT 0, "
    "'nogoodindexused' INTEGER DEFAULT 0, PRIMARY KEY([qid],[db],[firstseen]))";

// The digests last seen after a time (%d), with their figures.
#define QV_DIGESTS_SELECT                                                                                        \
    "SELECT digest AS `Digest`, schema_name AS `Db`, digest_text AS `Query`, count_star AS `Count`, "            \
    "IFNULL(sum_timer_wait * 0.000000000001, 0) AS `TotalTime`, IFNULL(min_timer_wait * 0.000000000001, 0) AS "  \
    "`MinTime`, IFNULL(max_timer_wait * 0.000000000001, 0) AS `MaxTime`, IFNULL(Avg_timer_wait * 0.000000000001, " \
    "0) AS `AvgTime`, IFNULL(sum_lock_time * 0.000000000001, 0) AS `LockTime`, sum_errors AS `ErrCount`, "       \
    "sum_warnings AS `WarningCount`, sum_rows_affected AS `RowsAffected`, sum_rows_sent AS `RowsSent`, "        \
    "sum_rows_examined AS `RowsExamined`, sum_created_tmp_disk_tables AS `TempDiskTables`, "                     \
    "sum_created_tmp_tables AS `TempMemTables`, sum_select_full_join AS `SelectFullJoin`, "                      \
    "sum_select_full_range_join AS `SelectFullRangeJoin`, sum_select_range AS `SelectRange`, "                   \
    "sum_select_range_check AS `SelectRangeCheck`, sum_select_scan AS `SelectScan`, sum_sort_merge_passes AS "  \
    "`SortMergePasses`, sum_sort_range AS `SortRange`, sum_sort_rows AS `SortRows`, sum_sort_scan AS "          \
    "`SortScan`, sum_no_good_index_used AS `NoGoodIndexUsed`, sum_no_index_used AS `NoIndexUsed`, "              \
    "UNIX_TIMESTAMP(first_seen) AS `FirstSeen`, UNIX_TIMESTAMP(last_seen) AS `LastSeen` FROM "                   \
    "performance_schema.events_statements_summary_by_digest WHERE digest IS NOT NULL AND "                        \
    "UNIX_TIMESTAMP(last_seen) > %d"

// The executions of events_statements_history_long that may be examples of digests last seen
// after a time (%d): those that ended at most 5 s before the time (the own statement's
// timer_start is the server's timer now; a time of 0, no timer or no row of the own statement
// takes every execution): a digest last seen after the time ended an execution after it. The own
// statement's row is found through a subquery, not a join: the statement does no full join, so
// the server's Select_full_join moves only with other statements (the collection asks the
// monitoring account's own full joins when it moved, docs/collection.md).
#define QV_EXAMPLE_WINDOW                                                                                        \
    "(stmt_history_long.timer_end IS NULL OR stmt_history_long.timer_end >= IFNULL((SELECT own.timer_start "    \
    "FROM performance_schema.events_statements_current AS own WHERE own.thread_id = (SELECT "                    \
    "MAX(own_thread.thread_id) FROM performance_schema.threads AS own_thread WHERE own_thread.processlist_id = " \
    "CONNECTION_ID())) - (UNIX_TIMESTAMP() - %d + 5) * 1e12, 0))"

// The digests with each one's example from events_statements_history_long in one statement (the
// profiler's tick batch): text, thread, and that thread's user and host while its connection is
// open. The executions are grouped per digest and schema before anything is joined, and threads
// are joined through materialized DISTINCT lists (keyed by thread_id), so the cost grows with the
// history's rows plus the threads, not with their product. The example is the greatest
// (connection still open, thread_id, event_id): an execution of an open connection when the
// digest has one, otherwise the latest thread's latest.
const char kDigestStatement[] =
    "SELECT * FROM (" QV_DIGESTS_SELECT ") digests_result LEFT OUTER JOIN (SELECT picked.digest AS `digest`, "
    "picked.`schema` AS `schema`, SUBSTRING(picked.pick, 42) AS `ExampleQuery`, CAST(SUBSTRING(picked.pick, 2, 20) "
    "AS UNSIGNED) AS `Id`, threads.processlist_user AS `user`, threads.processlist_host AS `host` FROM (SELECT "
    "stmt_history_long.digest AS `digest`, stmt_history_long.current_schema AS `schema`, "
    "MAX(CONCAT(open_threads.thread_id IS NOT NULL, LPAD(stmt_history_long.thread_id, 20, '0'), "
    "LPAD(stmt_history_long.event_id, 20, '0'), IFNULL(stmt_history_long.sql_text, ''))) AS pick FROM "
    "performance_schema.events_statements_history_long AS stmt_history_long LEFT OUTER JOIN (SELECT DISTINCT "
    "thread_id FROM performance_schema.threads) AS open_threads ON stmt_history_long.thread_id = "
    "open_threads.thread_id WHERE " QV_EXAMPLE_WINDOW " GROUP BY stmt_history_long.digest, "
    "stmt_history_long.current_schema) AS picked LEFT OUTER JOIN (SELECT DISTINCT thread_id, processlist_user, "
    "processlist_host FROM performance_schema.threads) AS threads ON threads.thread_id = "
    "CAST(SUBSTRING(picked.pick, 2, 20) AS UNSIGNED)) AS history_long_result ON digests_result.digest = "
    "history_long_result.digest AND digests_result.Db <=> history_long_result.schema ";

// A round's three statements: the digests alone, then the executions as they stand and the
// threads, the example picked here by the same rule. MariaDB groups the history's rows through a
// temporary table of whole rows, which cost it more than reading them (docs/sniffer.md).
const char kDigestsStatement[] = QV_DIGESTS_SELECT;
// The five columns are read by position in SniffDigests and handed to AddExecution in this order,
// the text last, so that the form without texts differs just by lacking column 4. Its one %d,
// inside the window condition, takes the same time as the digests' statement.
const char kExecutionsStatement[] =
    "SELECT stmt_history_long.digest, stmt_history_long.current_schema, stmt_history_long.thread_id, "
    "stmt_history_long.event_id, stmt_history_long.sql_text FROM performance_schema.events_statements_history_long "
    "AS stmt_history_long WHERE stmt_history_long.digest IS NOT NULL AND " QV_EXAMPLE_WINDOW;
// The same executions without their texts, for a round whose digests all have their example
// stored already: the texts are most of what the server sends (docs/sniffer.md).
const char kExecutionsWithoutTextStatement[] =
    "SELECT stmt_history_long.digest, stmt_history_long.current_schema, stmt_history_long.thread_id, "
    "stmt_history_long.event_id FROM performance_schema.events_statements_history_long AS stmt_history_long WHERE "
    "stmt_history_long.digest IS NOT NULL AND " QV_EXAMPLE_WINDOW;
// Unlike the executions this has no time window: a thread's presence in the result is what marks
// its connection as open when DigestExamples ranks the executions. Columns are read by position:
// thread, user, host.
const char kThreadsStatement[] =
    "SELECT thread_id, processlist_user, processlist_host FROM performance_schema.threads";
// SHOW VARIABLES answers with the columns Variable_name and Value; GetDigestsSize reads the second
// by its name.
const char kDigestsSizeStatement[] = "SHOW GLOBAL VARIABLES LIKE 'performance_schema_digests_size'";

// The 24 value columns of last_query_info and of the query_snapshot sums, in their select order.
const int kTotalsOrder[] = {
    SniffedQuery::kQueryTime,      SniffedQuery::kCount,           SniffedQuery::kErrCount,
    SniffedQuery::kWarningCount,   SniffedQuery::kMaxTime,         SniffedQuery::kAvgTime,
    SniffedQuery::kMinTime,        SniffedQuery::kLockTime,        SniffedQuery::kRowsSent,
    SniffedQuery::kRowsAffected,   SniffedQuery::kRowsExamined,    SniffedQuery::kTempDiskTables,
    SniffedQuery::kTempMemTables,  SniffedQuery::kSelectFullJoin,  SniffedQuery::kSelectFullRangeJoin,
    SniffedQuery::kSelectRange,    SniffedQuery::kSelectRangeCheck, SniffedQuery::kSelectScan,
    SniffedQuery::kSortMergePasses, SniffedQuery::kSortRange,      SniffedQuery::kSortRows,
    SniffedQuery::kSortScan,       SniffedQuery::kNoIndexUsed,     SniffedQuery::kNoGoodIndexUsed};

// Sums of a series' stored rows (the previous totals of a series last_query_info does not hold).
const char kSnapshotSums[] =
    "SELECT TOTAL(querytime) AS querytime, TOTAL(count) AS count, TOTAL(errcount) AS errcount, TOTAL(warningcount) "
    "AS warningcount, MAX(maxtime) AS maxtime, TOTAL(querytime)/TOTAL(count) AS avgtime, MIN(mintime) AS mintime, "
    "TOTAL(locktime) AS locktime, TOTAL(rowssent) AS rowssent, TOTAL(rowsaffected) AS rowsaffected, "
    "TOTAL(rowsexamined) AS rowsexamined, TOTAL(tempdisktables) AS tempdisktables, TOTAL(tempmemtables) AS "
    "tempmemtables, TOTAL(selectfulljoin) AS selectfulljoin, TOTAL(selectfullrangejoin) AS selectfullrangejoin, "
    "TOTAL(selectrange) AS selectrange, TOTAL(selectrangecheck) AS selectrangecheck, TOTAL(selectscan) AS "
    "selectscan, TOTAL(sortmergepasses) AS sortmergepasses, TOTAL(sortrange) AS sortrange, TOTAL(sortrows) AS "
    "sortrows, TOTAL(sortscan) AS sortscan, TOTAL(noindexused) AS noindexused, TOTAL(nogoodindexused) AS "
    "nogoodindexused, firstseen FROM query_snapshot where id = ? and db = ? and firstseen = ?";

// The same sums per series (the start of the select; a condition may follow before GROUP BY).
const char kSeriesSums[] =
    "SELECT id, db , firstseen, TOTAL(querytime) AS querytime, TOTAL(count) AS count, TOTAL(errcount) AS errcount, "
    "TOTAL(warningcount) AS warningcount, MAX(maxtime) AS maxtime, TOTAL(querytime)/TOTAL(count) AS avgtime, "
    "MIN(mintime) AS mintime, TOTAL(locktime) AS locktime, TOTAL(rowssent) AS rowssent, TOTAL(rowsaffected) AS "
    "rowsaffected, TOTAL(rowsexamined) AS rowsexamined, TOTAL(tempdisktables) AS tempdisktables, "
    "TOTAL(tempmemtables) AS tempmemtables, TOTAL(selectfulljoin) AS selectfulljoin, TOTAL(selectfullrangejoin) AS "
    "selectfullrangejoin, TOTAL(selectrange) AS selectrange, TOTAL(selectrangecheck) AS selectrangecheck, "
    "TOTAL(selectscan) AS selectscan, TOTAL(sortmergepasses) AS sortmergepasses, TOTAL(sortrange) AS sortrange, "
    "TOTAL(sortrows) AS sortrows, TOTAL(sortscan) AS sortscan, TOTAL(noindexused) AS noindexused, "
    "TOTAL(nogoodindexused) AS nogoodindexused FROM query_snapshot ";

// The columns stand in kTotalsOrder's order, as the first 24 of kSnapshotSums do.
// GetInformationForLastQuery reads either statement by the same index, so a column moved or added
// here has to move in both selects and in kTotalsOrder.
const char kSelectLastQueryInfo[] =
    "SELECT querytime, count, errcount, warningcount, maxtime, avgtime, mintime, locktime, rowssent, rowsaffected, "
    "rowsexamined, tempdisktables, tempmemtables, selectfulljoin, selectfullrangejoin, selectrange, "
    "selectrangecheck, selectscan, sortmergepasses, sortrange, sortrows, sortscan, noindexused, nogoodindexused FROM "
    "last_query_info where qid = ? and db = ? and firstseen = ?";

// 27 placeholders: the first 14 are bound from kOrder in InsertIntoLastQueryInfo, the other 13 by
// running through the enumerators from kTempDiskTables to kNoGoodIndexUsed. A column inserted in
// the middle shifts everything bound after it without any error.
const char kInsertLastQueryInfo[] =
    "INSERT INTO [last_query_info] ( 'qid', 'querytime', 'db', 'count' , 'errcount' , 'warningcount' , 'firstseen' , "
    "'maxtime' , 'avgtime' , 'mintime' , 'locktime' , 'rowssent' , 'rowsaffected' , 'rowsexamined' , "
    "'tempdisktables' , 'tempmemtables', 'selectfulljoin' , 'selectfullrangejoin', 'selectrange', "
    "'selectrangecheck', 'selectscan' , 'sortmergepasses' , 'sortrange' , 'sortrows' , 'sortscan' , 'noindexused', "
    "'nogoodindexused') VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? ,?)";

// 24 values bound in kTotalsOrder's order, then the three key parts as placeholders 25 to 27. The
// new totals replace the old ones instead of being added, because the server's digest figures are
// already cumulative.
const char kUpdateLastQueryInfo[] =
    "Update [last_query_info] SET querytime= ?, count = ?, errcount = ?, warningcount= ?, maxtime= MAX(maxtime ,?), "
    "avgtime=?,mintime=MIN(mintime,?), locktime=?, rowssent=?,rowsaffected=?,rowsexamined=?, tempdisktables=?, "
    "tempmemtables=?, selectfulljoin=?, selectfullrangejoin=?, selectrange=?, selectrangecheck=?, selectscan=?, "
    "sortmergepasses=?, sortrange=?, sortrows=?, sortscan=?, noindexused=?, nogoodindexused=? where qid = ? and db "
    "= ? and firstseen = ?";

// Indexed by HandleQuery's kind, 0 or 1; the same index picks the prepared statements in
// m_findAggregate, m_updateAggregate and m_insertAggregate, so table and statement stay paired.
const char* const kAggregateTables[] = {"temp_queries", "temp_slowqueries"};

// Columns of a digest row and the fields they fill (-1 the statement text, -2 the example
// statement, -3 the digest, -4 Command).
struct DigestColumn {
    // The column label of the result set, looked up once per result; a label the statement does
    // not select is skipped.
    const char* name;
    // An index into SniffedQuery's values, or one of the negative codes above for a field that
    // lives outside that array.
    int value;
};
// One table serves both statement forms. The round's digests have no Id, User, Host or
// ExampleQuery column, and FillExample supplies those fields; the profiler's single statement
// brings them itself. LastSeen lands in kUptime, so a stored row's uptime is the time the server
// last saw the digest.
const DigestColumn kDigestColumns[] = {
    {"Id", SniffedQuery::kThreadId},
    {"User", SniffedQuery::kUser},
    {"Host", SniffedQuery::kHost},
    {"Query", -1},
    {"ExampleQuery", -2},
    {"Db", SniffedQuery::kDb},
    {"Count", SniffedQuery::kCount},
    {"ErrCount", SniffedQuery::kErrCount},
    {"WarningCount", SniffedQuery::kWarningCount},
    {"TotalTime", SniffedQuery::kQueryTime},
    {"MaxTime", SniffedQuery::kMaxTime},
    {"AvgTime", SniffedQuery::kAvgTime},
    {"MinTime", SniffedQuery::kMinTime},
    {"LockTime", SniffedQuery::kLockTime},
    {"RowsSent", SniffedQuery::kRowsSent},
    {"RowsAffected", SniffedQuery::kRowsAffected},
    {"RowsExamined", SniffedQuery::kRowsExamined},
    {"FirstSeen", SniffedQuery::kFirstSeen},
    {"LastSeen", SniffedQuery::kUptime},
    {"TempDiskTables", SniffedQuery::kTempDiskTables},
    {"TempMemTables", SniffedQuery::kTempMemTables},
    {"Command", -4},
    {"SelectFullJoin", SniffedQuery::kSelectFullJoin},
    {"SelectFullRangeJoin", SniffedQuery::kSelectFullRangeJoin},
    {"SelectRange", SniffedQuery::kSelectRange},
    {"SelectRangeCheck", SniffedQuery::kSelectRangeCheck},
    {"SelectScan", SniffedQuery::kSelectScan},
    {"SortMergePasses", SniffedQuery::kSortMergePasses},
    {"SortRange", SniffedQuery::kSortRange},
    {"SortRows", SniffedQuery::kSortRows},
    {"SortScan", SniffedQuery::kSortScan},
    {"NoIndexUsed", SniffedQuery::kNoIndexUsed},
    {"NoGoodIndexUsed", SniffedQuery::kNoGoodIndexUsed},
    {"Digest", -3},
};
// 34 entries at present; ReadDigestRow keeps one position per entry in m_digestColumns and checks
// at compile time that there are at most 40.
const int kDigestColumnCount = sizeof kDigestColumns / sizeof kDigestColumns[0];

// Binds as text with an explicit length, even for numbers. That suits inserts into and comparisons
// with typed columns, where SQLite applies the column's affinity, but not the arguments of its
// scalar MAX and MIN, which get no conversion; HandleQuery binds those as numbers.
int BindValue(qxSQLite& db, sqlite3_stmt** slot, int index, const qxString& value) {
    return db.BindText(slot, index, value.GetText(), static_cast<int>(value.GetLength()));
}

// Compares the first six characters without regard to case, so 'select a' gives 1, while a
// statement starting with a blank, a parenthesis or WITH gives 0. A text shorter than a verb ends
// the comparison at its terminator and does not match.
int IsExplainable(const char* text) {
    static const char* const kVerbs[] = {"SELECT", "INSERT", "UPDATE", "DELETE"};
    for (const char* verb : kVerbs)
        if (strncasecmp(text, verb, 6) == 0) return 1;
    return 0;
}

}  // namespace

// The time goes in twice, once for the digests' last_seen and once for the example window, so both
// halves of the join speak of the same period. The text is a format string: another percent sign
// in it would have to be doubled.
void PerformanceSchemaSniffer::BuildDigestStatement(int32_t lastCollectedTime, qxString& out) {
    out.Sprintf(kDigestStatement, lastCollectedTime, lastCollectedTime);
}

// Appends six texts to out and leaves what it already holds: both executions forms, the digests,
// the threads, the joined profiler statement and the size query. They are built with time 0, so
// they differ from the texts a round sends just in the number.
void PerformanceSchemaSniffer::OwnStatementTexts(std::vector<std::string>& out) {
    qxString digests, executions, one;
    const char* threads = nullptr;
    // The digests and threads texts do not depend on withTexts, so what the last pass leaves in
    // them is used after the loop.
    for (int withTexts : {1, 0}) {
        BuildRoundStatements(0, withTexts, digests, executions, threads);
        out.emplace_back(executions.GetText());
    }
    out.emplace_back(digests.GetText());
    out.emplace_back(threads);
    BuildDigestStatement(0, one);
    out.emplace_back(one.GetText());
    out.emplace_back(kDigestsSizeStatement);
}

// Both built texts get the same time, which is what makes the executions cover the digests
// selected. The threads text is a constant without a time: the caller gets a pointer to static
// storage and must not free it. With withTexts at 0 the executions' result has four columns, so
// column 4 must not be read.
void PerformanceSchemaSniffer::BuildRoundStatements(int32_t lastCollectedTime, int withTexts, qxString& digests,
                                                    qxString& executions, const char*& threads) {
    digests.Sprintf(kDigestsStatement, lastCollectedTime);
    executions.Sprintf(withTexts ? kExecutionsStatement : kExecutionsWithoutTextStatement, lastCollectedTime);
    threads = kThreadsStatement;
}

// ---------------------------------------------------------------------------------------------
// Examples

void DigestExamples::AddThread(const char* threadId, const char* user, const char* host) {
    // All threads have to be added before the first AddExecution, which decides there and then
    // whether an execution's connection is open. A thread added later would not change picks
    // already made.
    if (!threadId) return;
    Thread& t = m_threads[strtoull(threadId, nullptr, 10)];
    // A NULL user or host is kept apart from an empty one, so FillExample can leave the row's
    // field untouched for NULL instead of writing an empty text.
    t.hasUser = user != nullptr;
    t.user = user ? user : "";
    t.hasHost = host != nullptr;
    t.host = host ? host : "";
}

// Digest, a newline, then '=' and the schema if there is one. Digest ab gives 'ab\n=shop' for
// schema shop, 'ab\n=' for an empty schema and 'ab\n' for NULL. NULL thus matches NULL and nothing
// else, as the <=> comparison does in the joined statement.
void DigestExamples::Key(const char* digest, const char* schema, std::string& key) {
    key.assign(digest ? digest : "");
    key += '\n';
    if (schema) {
        key += '=';
        key += schema;
    }
}

void DigestExamples::AddExecution(const char* digest, const char* schema, const char* threadId, const char* eventId,
                                  const char* text) {
    // Without a digest there is no key, and without thread and event no rank, so such a row is
    // dropped. A missing schema or text is accepted.
    if (!digest || !threadId || !eventId) return;
    const uint64_t thread = strtoull(threadId, nullptr, 10), event = strtoull(eventId, nullptr, 10);
    // 1 when the threads' result held this thread, which is the first and strongest part of the
    // rank.
    const int open = m_threads.count(thread) ? 1 : 0;
    // One key buffer for every row: most rows find their digest's pick already there.
    Key(digest, schema, m_key);
    auto it = m_picks.find(m_key);
    if (it == m_picks.end()) it = m_picks.emplace(m_key, Pick()).first;
    Pick& p = it->second;
    // Ranks by open connection, then thread, then event. With a pick of (0, 50, 9), an execution
    // (1, 12, 3) wins because its connection is open; (1, 12, 2) after it loses on the event. An
    // equal rank keeps the pick already there.
    if (p.set && std::make_tuple(p.open, p.thread, p.event) >= std::make_tuple(open, thread, event)) return;
    p.set = 1;
    p.open = open;
    p.thread = thread;
    p.event = event;
    // Without a text, as in a round that reads none, the pick still carries its thread, so thread
    // id, user and host can be filled.
    p.text.assign(text ? text : "");
}

// Gives null when no execution in the window belongs to the digest and schema. The pointer leads
// into the map and ends with this object.
const DigestExamples::Pick* DigestExamples::Find(const char* digest, const char* schema) const {
    std::string key;
    Key(digest, schema, key);
    auto it = m_picks.find(key);
    return it == m_picks.end() ? nullptr : &it->second;
}

// Null means the connection was already gone when the threads were read; the pick's user and host
// are then unknown.
const DigestExamples::Thread* DigestExamples::FindThread(uint64_t thread) const {
    auto it = m_threads.find(thread);
    return it == m_threads.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Life

PerformanceSchemaSniffer::PerformanceSchemaSniffer() { m_lastInfoDb = new qxSQLite(g_MainLog, nullptr, nullptr); }

// Each statement is finalized on the connection it was prepared on, and those of last_query_info
// before that connection is closed. m_lastInfoDb belongs to this object and is deleted here; the
// session database in m_currentDb is merely released from its statements.
PerformanceSchemaSniffer::~PerformanceSchemaSniffer() {
    if (m_currentDb) {
        for (int k = 0; k < 2; ++k) {
            m_currentDb->Finalize(&m_findAggregate[k]);
            m_currentDb->Finalize(&m_updateAggregate[k]);
            m_currentDb->Finalize(&m_insertAggregate[k]);
        }
        m_currentDb->Finalize(&m_seedStart);
    }
    for (sqlite3_stmt** slot : {&m_insertLast, &m_updateLast, &m_selectLast, &m_countLast})
        m_lastInfoDb->Finalize(slot);
    // Called here because, once this destructor has ended, a call from the base class could no
    // longer reach this class's version, and the four statements below would stay open.
    FinalizeStatements();
    m_lastInfoDb->Close();
    delete m_lastInfoDb;
}

// Covers just this class's statements on m_db, then the base class's. Those on m_lastInfoDb and
// m_currentDb belong to other connections and are left to the destructor.
void PerformanceSchemaSniffer::FinalizeStatements() {
    for (sqlite3_stmt** slot : {&m_snapshotSums, &m_updateExample, &m_insertStart, &m_lastCollected})
        m_db->Finalize(slot);
    Sniffer::FinalizeStatements();
}

// Prepares on first use and keeps the statement in its slot. A filled slot returns at once without
// a look at sql, so a slot must be used with one text and one connection. m_db is opened first
// when needed; the other connection has to be open already.
int PerformanceSchemaSniffer::PrepareOn(qxSQLite* db, sqlite3_stmt** slot, const char* sql, const char* failure) {
    if (*slot) return 1;
    if (db == m_db && !OpenRoundDb()) return 0;
    if (db->Prepare(slot, sql)) return 1;
    // The message goes through "%s" so that a percent sign in it is not taken as a format.
    qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", failure);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// last_query_info

int PerformanceSchemaSniffer::CreateLastQueryInfoTable() {
    // Every purge before this start cut at or before now minus the purge limit.
    m_safeAfter = CurrentTime() - (m_details ? m_details->sniffer.sniffer_purgelimit : 0);
    // The table is temporary and in memory, so it lives just as long as this connection: closing
    // it loses the totals, which PopulateLastQueryInfoTable can rebuild from the stored snapshots.
    m_lastInfoDb->Init(":memory:", kCreateLastQueryInfo, g_MainLog, nullptr, GetServerName());
    if (!m_lastInfoDb->OpenAndPrepare(nullptr, 1)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(),
                   "CreateLastQueryInfoTable: Unable to open and prepare SQLite statement");
        return 0;
    }
    const int ok = m_lastInfoDb->Step(nullptr, 1);
    m_lastInfoDb->Finalize();
    if (!ok) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CreateLastQueryInfoTable: Unable to execute SQLite statement");
        return 0;
    }
    return 1;
}

// The argument is ignored, as the table lives on this object's own connection. After the table is
// emptied, the next row of each series counts as unknown in StoreDigestRow: it becomes a baseline
// if it began at or before m_safeAfter, otherwise its previous totals are summed from
// query_snapshot.
int PerformanceSchemaSniffer::DeleteFromLastQueryInfoTable(qxSQLite*) {
    if (!m_lastInfoDb->GetHandle()) return 0;
    if (!m_lastInfoDb->Prepare(nullptr, "DELETE FROM last_query_info;")) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "DeleteFromLastQueryInfoTable: Unable to prepare SQLite statement");
        return 0;
    }
    const int ok = m_lastInfoDb->Step(nullptr, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "DeleteFromLastQueryInfoTable: Unable to execute SQLite query %s",
                   m_lastInfoDb->GetErrorText());
    m_lastInfoDb->Finalize();
    return ok;
}

// Without a condition the sums of all stored series are taken, but FillLastQueryInfo adds just
// those missing here, so a repeated call does not overwrite newer totals.
int PerformanceSchemaSniffer::PopulateLastQueryInfoTable() {
    if (!OpenRoundDb()) return 0;
    return FillLastQueryInfo(m_db, nullptr, 0);
}

// To be called on the purging connection before its rows go: it saves the totals of series about
// to lose rows and lists in temp.kept_series the query_master ids last_query_info still refers to.
// As a temporary table the list is visible to db alone, so the purge has to read it on the same
// connection. 0 means the list may be incomplete.
int PerformanceSchemaSniffer::KeepSeriesBeforePurge(qxSQLite* db, int64_t cutoff) {
    qxString error;
    // Created once per connection and emptied on each call, so ids of an earlier purge do not
    // linger, and the early return below leaves an empty list rather than a missing table.
    if (!db->Exec("CREATE TEMP TABLE IF NOT EXISTS kept_series (id INTEGER PRIMARY KEY)", error) ||
        !db->Exec("DELETE FROM temp.kept_series", error))
        return 0;
    // A profiler session, or an object whose in-memory table was not created, has no totals to
    // protect.
    if (!m_lastInfoDb->GetHandle() || m_profilerMode) return 1;
    // Only series whose stored sums are still whole; the others are left to the baseline rule.
    if (!FillLastQueryInfo(db, "HAVING MIN(uptime) <= ? AND firstseen > ?", cutoff)) return 0;
    // Raised after the fill, which still needs the old limit. With the limit at 1000 and a cutoff
    // of 2000, a series begun at 1500 with a row from 1600 is saved by the call above; had the
    // limit been 2000 already, its condition firstseen > 2000 would have left it out. The limit
    // does not move back for an earlier cutoff.
    if (cutoff > m_safeAfter) m_safeAfter = cutoff;
    // A series the server started again (a newer first_seen of the same digest and schema) is
    // over; the others keep their query_master rows, so their ids and totals stay valid when all
    // their rows are purged.
    if (!m_lastInfoDb->Exec("DELETE FROM last_query_info WHERE EXISTS (SELECT 1 FROM last_query_info n WHERE n.qid = "
                            "last_query_info.qid AND n.db = last_query_info.db AND n.firstseen > "
                            "last_query_info.firstseen)",
                            error))
        return 0;
    // The ids are in one database connection and the list in another, so they are copied row by
    // row instead of with one INSERT from a SELECT.
    sqlite3_stmt* ids = nullptr;
    sqlite3_stmt* keep = nullptr;
    int ok = m_lastInfoDb->Prepare(&ids, "SELECT DISTINCT qid FROM last_query_info") &&
             db->Prepare(&keep, "INSERT OR IGNORE INTO temp.kept_series (id) VALUES (?)");
    // Step also succeeds at the end of the rows; the check for SQLITE_ROW ends the loop there. A
    // failed insert clears ok and ends it too.
    while (ok && m_lastInfoDb->Step(&ids, 1) && m_lastInfoDb->GetLastResult() == SQLITE_ROW) {
        db->BindInt64(&keep, 1, m_lastInfoDb->GetInt64(&ids, 0));
        ok = db->Step(&keep, 1);
        // The statement has to be reset before it can take the next id.
        db->Reset(&keep);
    }
    m_lastInfoDb->Finalize(&ids);
    db->Finalize(&keep);
    return ok;
}

// Series sums of db's query_snapshot into last_query_info for the series it has no row of
// (having: a condition on the groups with one bound time, or null for every series).
int PerformanceSchemaSniffer::FillLastQueryInfo(qxSQLite* db, const char* having, int64_t cutoff) {
    // Prepared anew on each call and finalized at the end, since both the connection and the
    // condition vary between callers.
    qxString sql;
    sql.Sprintf("%sGROUP BY id,db,firstseen %s", kSeriesSums, having ? having : "");
    sqlite3_stmt* select = nullptr;
    if (!db->Prepare(&select, sql)) {
        qxLogError(kSource, __LINE__, 10, GetServerName(), "PopulateLastQueryInfoTable: Unable to prepare SQLite statement");
        return 0;
    }
    // The placeholders exist only in the condition, in this order: the purge cutoff against the
    // oldest row, then the limit that first_seen must exceed. Swapping them would still run and
    // pick the wrong series.
    if (having) {
        db->BindInt64(&select, 1, cutoff);
        db->BindInt64(&select, 2, m_safeAfter);
    }
    // Cleared once, not per row: the three key fields and the 24 totals are all set again in each
    // pass, and the insert reads nothing else.
    SniffedQuery v;
    ClearSniffedQuery(v);
    int ok = 1;
    for (;;) {
        if (!db->Step(&select, 1)) {
            qxLogError(kSource, __LINE__, 10, GetServerName(), "PopulateLastQueryInfoTable: Unable to execute SQLite query %s",
                       db->GetErrorText());
            ok = 0;
            break;
        }
        // A successful step without a row is the normal end of the groups.
        if (db->GetLastResult() != SQLITE_ROW) break;
        const char* text = db->GetText(&select, 0);
        v.values[SniffedQuery::kId].SetAs(text ? text : "0");
        text = db->GetText(&select, 1);
        v.values[SniffedQuery::kDb].SetAs(text ? text : "");
        text = db->GetText(&select, 2);
        v.values[SniffedQuery::kFirstSeen].SetAs(text ? text : "0");
        // The totals follow the three key columns, hence the offset of 3, in kTotalsOrder's order.
        // A NULL becomes 0; avgtime is one when the counts add up to 0, as SQLite's division by
        // zero gives NULL.
        for (int i = 0; i < 24; ++i) {
            text = db->GetText(&select, 3 + i);
            v.values[kTotalsOrder[i]].SetAs(text ? text : "0");
        }
        // A row already there holds the totals of a later or equal observation, so it is left
        // alone.
        if (CheckQueryInLastQueryInfo(v)) continue;
        if (!InsertIntoLastQueryInfo(v)) {
            qxLogError(kSource, __LINE__, 10, GetServerName(), "PopulateLastQueryInfoTable: Error in populating last_query table");
            ok = 0;
            break;
        }
    }
    db->Finalize(&select);
    return ok;
}

// 1 when the series has its row, 0 when it has none and also when the lookup failed. The primary
// key allows no second row, so testing the count for 1 is enough.
int PerformanceSchemaSniffer::CheckQueryInLastQueryInfo(SniffedQuery& r) {
    if (!PrepareOn(m_lastInfoDb, &m_countLast,
                   "SELECT count(*) as count FROM last_query_info where qid = ? and db = ? and firstseen = ?",
                   "CheckQueryInLastQueryInfo: Unable to prepare SQLite statement"))
        return 0;
    m_lastInfoDb->BindInt64(&m_countLast, 1, r.values[SniffedQuery::kId].ToInt64());
    BindValue(*m_lastInfoDb, &m_countLast, 2, r.values[SniffedQuery::kDb]);
    m_lastInfoDb->BindInt64(&m_countLast, 3, r.values[SniffedQuery::kFirstSeen].ToInt64());
    int known = 0;
    if (!m_lastInfoDb->Step(&m_countLast, 1))
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CheckQueryInLastQueryInfo: Unable to execute SQLite query %s",
                   m_lastInfoDb->GetErrorText());
    else if (m_lastInfoDb->GetLastResult() == SQLITE_ROW)
        known = m_lastInfoDb->GetInt64(&m_countLast, 0) == 1 ? 1 : 0;
    // Reset on each path once the count has been read, so the kept statement can be bound again
    // and holds no open read.
    m_lastInfoDb->Reset(&m_countLast);
    return known;
}

// Expects the server's running totals in v, not an interval's figures, since the next round
// subtracts these values. The primary key makes the insert fail for a series that already has its
// row.
int PerformanceSchemaSniffer::InsertIntoLastQueryInfo(SniffedQuery& v) {
    if (!PrepareOn(m_lastInfoDb, &m_insertLast, kInsertLastQueryInfo,
                   "InsertIntoLastQueryInfo: Unable to prepare SQLite statement"))
        return 0;
    // Must match the first 14 columns named in kInsertLastQueryInfo; here querytime and db stand
    // between the key parts, unlike in kTotalsOrder.
    static const int kOrder[] = {
        SniffedQuery::kId,           SniffedQuery::kQueryTime,      SniffedQuery::kDb,
        SniffedQuery::kCount,        SniffedQuery::kErrCount,       SniffedQuery::kWarningCount,
        SniffedQuery::kFirstSeen,    SniffedQuery::kMaxTime,        SniffedQuery::kAvgTime,
        SniffedQuery::kMinTime,      SniffedQuery::kLockTime,       SniffedQuery::kRowsSent,
        SniffedQuery::kRowsAffected, SniffedQuery::kRowsExamined};
    int index = 1;
    for (int value : kOrder) {
        // The two numeric key parts are bound as integers, the same way the lookups and the update
        // bind them.
        if (value == SniffedQuery::kId || value == SniffedQuery::kFirstSeen)
            m_lastInfoDb->BindInt64(&m_insertLast, index++, v.values[value].ToInt64());
        else
            BindValue(*m_lastInfoDb, &m_insertLast, index++, v.values[value]);
    }
    // Relies on the enumerators between these two being consecutive and in the order of the
    // insert's last 13 columns. A new enumerator between them would bind one value too many.
    for (int value = SniffedQuery::kTempDiskTables; value <= SniffedQuery::kNoGoodIndexUsed; ++value)
        BindValue(*m_lastInfoDb, &m_insertLast, index++, v.values[value]);
    const int ok = m_lastInfoDb->Step(&m_insertLast, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertIntoLastQueryInfo: Unable to execute SQLite query %s",
                   m_lastInfoDb->GetErrorText());
    m_lastInfoDb->Reset(&m_insertLast);
    return ok;
}

// v carries the totals that GetInformationForLastQuery copied before it turned the row into an
// interval. Passing the interval itself would make the next difference far too large.
int PerformanceSchemaSniffer::UpdateLastQueryInfo(SniffedQuery& v) {
    if (!PrepareOn(m_lastInfoDb, &m_updateLast, kUpdateLastQueryInfo,
                   "UpdateLastQueryInfo: Unable to prepare SQLite statement"))
        return 0;
    int index = 1;
    for (int value : kTotalsOrder) BindValue(*m_lastInfoDb, &m_updateLast, index++, v.values[value]);
    // The key parts come after the 24 values because the WHERE clause ends the statement, so index
    // has to run on from the loop.
    m_lastInfoDb->BindInt64(&m_updateLast, index++, v.values[SniffedQuery::kId].ToInt64());
    BindValue(*m_lastInfoDb, &m_updateLast, index++, v.values[SniffedQuery::kDb]);
    m_lastInfoDb->BindInt64(&m_updateLast, index++, v.values[SniffedQuery::kFirstSeen].ToInt64());
    const int ok = m_lastInfoDb->Step(&m_updateLast, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "vUpdateLastQueryInfoStmt: Unable to execute SQLite query %s",
                   m_lastInfoDb->GetErrorText());
    m_lastInfoDb->Reset(&m_updateLast);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Background round

int PerformanceSchemaSniffer::OpenSnifferDb() {
    m_db->SetServerName(GetServerName());
    if (!OpenRoundDb()) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "Unable to open SQLite DB");
        return 0;
    }
    return 1;
}

// Whichever way SniffDigests returns, no result is left current on the connection for the next
// round to trip over.
int PerformanceSchemaSniffer::Sniff() {
    if (!OpenSnifferDb()) return 0;
    const int result = SniffDigests();
    if (m_mysql.GetResult()) m_mysql.FreeResult();
    return result;
}

// With whole at 0 the answer is 0 or 1, good just for asking whether there is anything to do. A
// failed query gives 0 too, which SniffDigests takes as an empty table.
int64_t PerformanceSchemaSniffer::GetDigestCount(int whole) {
    // Counting the table scans every slot of it (performance_schema_digests_size); whether it
    // holds a digest at all stops at the first.
    const char* sql = whole ? "SELECT COUNT(*) AS count from performance_schema.events_statements_summary_by_digest"
                            : "SELECT COUNT(*) AS count from (SELECT 1 FROM "
                              "performance_schema.events_statements_summary_by_digest LIMIT 1) AS any_digest";
    if (!ExecuteAndStoreResult(sql, 1, 1)) return 0;
    int64_t n = 0;
    if (m_mysql.FetchRow()) {
        const char* value = m_mysql.GetValue(m_mysql.GetColumnIndex("count"));
        if (value) n = strtoll(value, nullptr, 10);
    }
    m_mysql.FreeResult();
    return n;
}

// Needed just for the fill level after a round that may truncate, so other rounds do not pay for
// the query.
int64_t PerformanceSchemaSniffer::GetDigestsSize() {
    if (!ExecuteAndStoreResult(kDigestsSizeStatement, 1, 1)) return 0;
    int64_t size = 0;
    if (m_mysql.FetchRow()) {
        const char* value = m_mysql.GetValue(m_mysql.GetColumnIndex("Value"));
        if (value) size = strtoll(value, nullptr, 10);
    }
    m_mysql.FreeResult();
    return size;
}

// After the truncation the server starts each digest again with a new first_seen. That is part of
// the series key, so the restarted counts begin a series of their own and are not subtracted from
// the old, larger totals. SniffDigests ignores the return value: a failure is logged and the
// stored round stands.
int PerformanceSchemaSniffer::TruncatePerfSchemaTables() {
    if (m_mysql.Execute("TRUNCATE TABLE `performance_schema`.`events_statements_summary_by_digest`")) {
        // TRUNCATE returns no rows, so this normally gives null; asking anyway leaves the
        // connection ready for the next statement.
        MYSQL_RES* result = m_mysql.StoreResult();
        if (result) m_mysql.FreeResult();
        return 1;
    }
    qxLogError(kSource, __LINE__, -1, GetServerName(),
               "TruncatePerfSchemaTables: Failed to truncate Performance Schema Digest table - %s", m_mysql.GetErrorText());
    return 0;
}

namespace {

// The latest observation and the highest key among the rows after a key.
const char kLastCollected[] =
    "SELECT MAX(uptime) AS LASTCOLLECTEDTIME, MAX(pkeyid) FROM [query_snapshot] WHERE pkeyid > ?";

}  // namespace

// Reads both values in one pass over the rows after key. MAX over no rows still gives one row,
// with NULLs, which arrive as 0 here; lastKey 0 is how AdvanceLastCollectedTime learns that
// nothing was added.
int PerformanceSchemaSniffer::ReadLastCollectedSince(int64_t key, int64_t& latest, int64_t& lastKey) {
    if (!PrepareOn(m_db, &m_lastCollected, kLastCollected, "LoadLastCollectedTime: Unable to prepare SQLite statement"))
        return 0;
    m_db->BindInt64(&m_lastCollected, 1, key);
    int ok = 1;
    // Both outputs are set to 0 before the step, so a failed step does not leave a caller's old
    // figures in them.
    latest = lastKey = 0;
    if (!m_db->Step(&m_lastCollected, 1)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "LoadLastCollectedTime: Unable to execute SQLite query %s",
                   m_db->GetErrorText());
        ok = 0;
    } else if (m_db->GetLastResult() == SQLITE_ROW) {
        latest = m_db->GetInt64(&m_lastCollected, 0);
        lastKey = m_db->GetInt64(&m_lastCollected, 1);
    }
    m_db->Reset(&m_lastCollected);
    return ok;
}

// Key 0 takes in the whole table, which makes this the costlier of the two readers; SniffDigests
// calls it while no time is known. With an empty table the time stays 0, and the next round
// selects all digests.
int PerformanceSchemaSniffer::LoadLastCollectedTime() {
    int64_t latest = 0, lastKey = 0;
    if (!ReadLastCollectedSince(0, latest, lastKey)) return 0;
    // Narrowed to 32 bits because the statements print the time with %d.
    m_lastCollectedTime = static_cast<int32_t>(latest);
    m_lastSnapshotKey = lastKey;
    return 1;
}

// Looks just at rows added since m_lastSnapshotKey. With time 1000 and key 50, new rows 51 and 52
// seen at 990 and 1010 give time 1010 and key 52.
int PerformanceSchemaSniffer::AdvanceLastCollectedTime() {
    int64_t latest = 0, lastKey = 0;
    if (!ReadLastCollectedSince(m_lastSnapshotKey, latest, lastKey)) return 0;
    if (lastKey == 0) return 1;  // nothing stored since
    // Rows can carry an earlier last_seen than one already collected. The time then stays, since
    // moving it back would select digests again that have been dealt with, while the key still
    // advances.
    if (static_cast<int32_t>(latest) > m_lastCollectedTime) m_lastCollectedTime = static_cast<int32_t>(latest);
    m_lastSnapshotKey = lastKey;
    return 1;
}

// One background round: check that there is something to sniff, read digests, executions and
// threads, pick the examples, store the rows in one transaction, then move the collected time and
// perhaps truncate. 1 means a complete, committed round; 0 covers stops and failures as well as a
// server with nothing to sniff.
int PerformanceSchemaSniffer::SniffDigests() {
    if (Stopped()) return 0;
    // The whole count only when a full table is emptied after the round.
    const int truncating = m_details && m_details->sniffer.sniffer_truncate_perfschema == 1;
    const int64_t n = GetDigestCount(truncating);
    if (n == 0) return 0;
    // A server added a moment ago has no variables until its first collection round: nothing to
    // sniff yet, and no fault.
    if (m_details && g_ConfigMgr &&
        !g_ConfigMgr->HasLatestMetric(*m_details, "Qorval.MySQL.GlobalVariable.basedir", 0))
        return 0;
    qxString basedir, diff;
    // An empty basedir counts as a failed read, because the version check below needs it for its
    // exception.
    if (!g_ConfigMgr || !g_ConfigMgr->GetLatestMetric(GetServerName(), "Qorval.MySQL.GlobalVariable.basedir", 0, basedir,
                                                      diff) ||
        basedir.GetLength() == 0) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "Failed to check if Performance Schema if enabled");
        return 0;
    }
    // Servers before 5.6.14 are left out, except those with this one basedir, compared without
    // regard to case.
    if (!m_mysql.IsVersion5614OrLater() && strcasecmp(basedir.GetText(), "/rdsdbbin/oscar") != 0) return 0;
    // Done once, while the time is unknown. A failed load leaves it at 0, so the round selects all
    // digests instead of missing some.
    if (m_lastCollectedTime == 0) LoadLastCollectedTime();
    qxString sql, executionsSql;
    const char* threadsSql = nullptr;
    // Built with texts first, because whether texts are needed can be told just from the digests'
    // rows; the executions' statement is built again below if not. The collected time does not
    // change in between.
    BuildRoundStatements(m_lastCollectedTime, 1, sql, executionsSql, threadsSql);
    if (!ExecuteAndStoreResult(sql.GetText(), 1, 1)) return 0;
    // The digests first: every execution they counted is in the history read after them. No
    // digest changed: there is no example to pick, the round stores nothing.
    const int anyDigest = m_mysql.GetNumRows() > 0;
    // The example text only fills query_master's example, which is written once: without a
    // digest that may still need one, the executions are read without their texts.
    const int withTexts = anyDigest && DigestsNeedExampleText();
    if (anyDigest && !withTexts) BuildRoundStatements(m_lastCollectedTime, 0, sql, executionsSql, threadsSql);
    // The connection object holds one current result. Taking the digests out of it keeps them from
    // being released by the next statements; from here on this function has to put them back or
    // free them.
    MYSQL_RES* digests = m_mysql.GetResult();
    m_mysql.SetResult(nullptr);
    DigestExamples examples;
    MYSQL_RES* executions = nullptr;
    int read = 1;
    if (anyDigest) {
        // A stop is checked before each of the two reads, so a shutdown waits for at most the
        // statement already running.
        read = !Stopped() && ExecuteAndStoreResult(executionsSql.GetText(), 0, 1);
        if (read) {
            // The executions are set aside in turn while the threads are read. The threads come
            // last, so a connection counts as open if it still is after the executions were read.
            executions = m_mysql.GetResult();
            m_mysql.SetResult(nullptr);
            read = !Stopped() && ExecuteAndStoreResult(threadsSql, 0, 1);
        }
        if (read) {
            // Threads go in before the executions although they were read after them: AddExecution
            // ranks by what is known of the threads at that moment.
            while (m_mysql.FetchRow())
                examples.AddThread(m_mysql.GetValue(0), m_mysql.GetValue(1), m_mysql.GetValue(2));
            m_mysql.FreeResult();
            // Hands the executions back to the connection object, which frees them below. The
            // local pointer is cleared after the loop so that they are not freed twice.
            m_mysql.SetResult(executions);
            while (m_mysql.FetchRow())
                examples.AddExecution(m_mysql.GetValue(0), m_mysql.GetValue(1), m_mysql.GetValue(2),
                                      m_mysql.GetValue(3), withTexts ? m_mysql.GetValue(4) : nullptr);
            executions = nullptr;
        }
    }
    m_mysql.FreeResult();
    // Still set only when the threads' read did not take place or failed; otherwise the executions
    // were freed just above.
    if (executions) m_mysql.FreeResult(executions);
    m_mysql.SetResult(digests);
    // A round without its executions or threads is dropped whole, as its rows would be stored
    // without their examples. The collected time has not moved, so the next round selects the same
    // digests.
    if (!read || Stopped()) {
        m_mysql.FreeResult();
        return 0;
    }
    // The raw column is needed besides r: ReadDigestRow leaves the Db field empty for a NULL
    // schema, while the example lookup has to tell NULL from an empty schema.
    const int dbColumn = m_mysql.GetColumnIndex("Db");
    // The round's rows and their last_query_info changes commit together: the in-memory totals
    // are rolled back with a round that did not commit.
    if (!BeginRound()) {
        m_mysql.FreeResult();
        return 0;
    }
    // Remembers whether a transaction was really begun on the in-memory database; without one
    // there is nothing to commit or roll back afterwards.
    const int lastInRound = m_lastInfoDb->GetHandle() && m_lastInfoDb->RunKept("BEGIN", 1);
    SniffedQuery r;
    ClearSniffedQuery(r);
    // Forces the column positions to be looked up again. A pointer comparison alone would not do:
    // a new result can get the address of one freed earlier.
    m_indexedResult = nullptr;
    int result = 1;
    while (m_mysql.FetchRow()) {
        if (Stopped()) {
            result = 0;
            break;
        }
        if (!AcceptProcessListRow()) continue;
        ReadDigestRow(r);
        // After ReadDigestRow, because the pick is found through r.digest.
        FillExample(examples, dbColumn >= 0 ? m_mysql.GetValue(dbColumn) : nullptr, r);
        if (r.query.GetLength()) {
            // A failed store ends the round here, but EndRound below still runs and decides what
            // becomes of the rows stored so far.
            if (Stopped() || !StoreDigestRow(r)) {
                result = 0;
                break;
            }
        }
        // ReadDigestRow skips NULL columns, so without this a row would inherit the previous row's
        // values.
        ClearSniffedQuery(r);
    }
    m_mysql.FreeResult();
    // last_query_info follows this answer, not result: if a round that broke off still commits its
    // rows, their totals are committed with them. The collected time stays put then, so the next
    // round selects those digests again and finds no growth in the ones already stored.
    const int committed = EndRound();
    if (lastInRound) {
        if (committed) m_lastInfoDb->RunKept("COMMIT", 1);
        else m_lastInfoDb->RunKept("ROLLBACK", 1);
    }
    if (!committed || !result || Stopped()) return 0;
    // After the commit, so that a rolled-back round is read again from the same time.
    AdvanceLastCollectedTime();
    if (truncating) {
        const int64_t size = GetDigestsSize();
        // More than 80 percent full: with a size of 10000, 8001 rows lead to a truncation and 8000
        // do not. It comes after the commit, when the figures it removes are stored. n is the
        // count from the round's start.
        if (static_cast<double>(n) > 0.8 * static_cast<double>(size)) TruncatePerfSchemaTables();
    }
    return 1;
}

// Needs the digests as the current result, so it has to run before SniffDigests takes them out. In
// doubt it answers 1: reading texts without need costs traffic, while a text not read leaves an
// example empty.
int PerformanceSchemaSniffer::DigestsNeedExampleText() {
    // The kept ids as of now (another connection's change since the last round forgets them).
    if (!MasterIdsValid()) return 1;
    const int queryColumn = m_mysql.GetColumnIndex("Query"), digestColumn = m_mysql.GetColumnIndex("Digest");
    SniffedQuery q;
    int need = 0;
    // Stops at the first digest that needs a text, as the executions are read with or without
    // texts as a whole.
    while (!need && m_mysql.FetchRow()) {
        // The key StoreDigestRow's MasterIdOf uses; a row without a statement text is not stored.
        const char* query = m_mysql.GetValue(queryColumn);
        if (!query || !*query) continue;
        const char* digest = m_mysql.GetValue(digestColumn);
        q.query.SetAs(query);
        q.digest.SetAs(digest ? digest : "");
        need = !KnownWithExample(q);
    }
    // The storing loop walks the same rows afterwards and would otherwise start wherever this
    // search stopped.
    m_mysql.Rewind();
    return need;
}

// Copies the present, non-NULL columns of the current row into r and leaves the other fields
// alone, so r has to be cleared between rows. Works for any result whose labels appear in
// kDigestColumns, whatever their order.
void PerformanceSchemaSniffer::ReadDigestRow(SniffedQuery& r) {
    // Column positions are looked up once per result (the loops over a result reset the mark).
    static_assert(kDigestColumnCount <= 40, "digest column table");
    int* index = m_digestColumns;
    // The marks are kept per result pointer; the callers clear m_indexedResult before a new loop.
    if (m_indexedResult != m_mysql.GetResult()) {
        m_indexedResult = m_mysql.GetResult();
        for (int i = 0; i < kDigestColumnCount; ++i) index[i] = m_mysql.GetColumnIndex(kDigestColumns[i].name);
    }
    for (int i = 0; i < kDigestColumnCount; ++i) {
        // A negative position means the statement does not select this column, such as User in the
        // round's digests.
        if (index[i] < 0) continue;
        const char* value = m_mysql.GetValue(index[i]);
        if (!value) continue;
        switch (kDigestColumns[i].value) {
        case -1:
            r.query.SetAs(value);
            r.isexplain = IsExplainable(value);
            break;
        case -2: r.examplequery.SetAs(value); break;
        case -3: r.digest.SetAs(value); break;
        case -4: r.command.SetAs(value); break;
        // The host may carry the client's port, which changes with each connection; without it,
        // one client stays one host.
        case SniffedQuery::kHost: StripPort(value, r.values[SniffedQuery::kHost]); break;
        default: r.values[kDigestColumns[i].value].SetAs(value); break;
        }
    }
}

// Does for the round what the joined statement does for the profiler: adds example, thread id,
// user and host. Without a pick the fields stay cleared, and the row is stored all the same.
void PerformanceSchemaSniffer::FillExample(const DigestExamples& examples, const char* schema, SniffedQuery& r) {
    const DigestExamples::Pick* pick = examples.Find(r.digest.GetText(), schema);
    if (!pick) return;
    r.examplequery.SetAs(pick->text.c_str());
    qxString id;
    // This is the Performance Schema's thread_id, the same value the joined statement returns as
    // Id.
    id.Append(static_cast<int64_t>(pick->thread));
    r.values[SniffedQuery::kThreadId].SetAs(id);
    const DigestExamples::Thread* thread = examples.FindThread(pick->thread);
    if (!thread) return;
    if (thread->hasUser) r.values[SniffedQuery::kUser].SetAs(thread->user.c_str());
    if (thread->hasHost) StripPort(thread->host.c_str(), r.values[SniffedQuery::kHost]);
}

// Copies the series key and the 24 figures, not the texts. It has to run while r still holds the
// server's totals, before GetInformationForLastQuery overwrites them with differences.
void PerformanceSchemaSniffer::CopyDigestTotals(const SniffedQuery& r, SniffedQuery& last) {
    static const int kCopied[] = {SniffedQuery::kId, SniffedQuery::kDb, SniffedQuery::kFirstSeen};
    for (int value : kCopied) last.values[value].SetAs(r.values[value]);
    for (int value : kTotalsOrder) last.values[value].SetAs(r.values[value]);
}

// Fills the example just while it is still empty. An update that matches no row succeeds too, so 1
// means that the statement ran, not that a text was written. Needs the id StoreDigestRow has put
// into r.
int PerformanceSchemaSniffer::InsertToMaster(SniffedQuery& r) {
    // The digest's row by its id (digest alone has no index: a scan of query_master per row).
    static const char kSql[] = "UPDATE 'query_master' SET examplequery = ? WHERE examplequery = '' AND id = ?";
    if (!PrepareOn(m_db, &m_updateExample, kSql, "")) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertToMaster: Unable to prepare SQLite query %s", kSql);
        return 0;
    }
    BindValue(*m_db, &m_updateExample, 1, r.examplequery);
    m_db->BindInt64(&m_updateExample, 2, r.values[SniffedQuery::kId].ToInt64());
    const int ok = m_db->Step(&m_updateExample, 1);
    m_db->Reset(&m_updateExample);
    return ok;
}

// Turns one digest row into a stored interval. A new digest is stored with its totals; a known one
// has its previous totals subtracted, from last_query_info or, failing that, from the stored rows,
// and is stored if its count grew. In profiler mode last_query_info is not used. 0 makes the
// caller end its pass.
int PerformanceSchemaSniffer::StoreDigestRow(SniffedQuery& r) {
    int isNew = 0;
    qxString id;
    if (!MasterIdOf(r, id, &isNew)) return 0;
    r.values[SniffedQuery::kId].SetAs(id);
    // Rows reach the session's aggregates from a later tick on, once an earlier collected time
    // exists. On a first pass a new digest's figures are totals since its first_seen, which may
    // lie long before the session.
    const int fold = m_lastCollectedTime != 0 && m_tick != 0;
    if (isNew) {
        // The insert stored the example: no later round needs a text for it.
        if (!m_profilerMode && r.examplequery.GetLength()) MarkExampleStored();
        // The totals serve as the first interval, as there is nothing to subtract. The same totals
        // then become the previous values for the next round.
        if (!InsertIntoSnapshot(r, 1)) return 0;
        if (!m_profilerMode && !InsertIntoLastQueryInfo(r)) return 0;
        if (fold) ProfilerStep(r);
        return 1;
    }
    // The example is written once: after the update below the stored one is not empty. (A
    // profiler tick's transaction is its owner's, which may roll it back: it updates each time.)
    if (r.examplequery.GetLength()) {
        // LastMasterHasExample and MarkExampleStored take no id: they go by the row MasterIdOf
        // found above, so no other lookup may come in between.
        if (m_profilerMode)
            InsertToMaster(r);
        else if (!LastMasterHasExample() && InsertToMaster(r))
            MarkExampleStored();
    }
    SniffedQuery last;
    ClearSniffedQuery(last);
    // A row in last_query_info makes the series known: its totals are the previous ones. One
    // that could not be read counts as unknown (its sums are read from the stored rows).
    int previous = m_profilerMode ? kNoPrevious : GetInformationForLastQuery(r, last, 0);
    // A series whose count did not grow is known too; just a missing row or a failed read leads to
    // the block below.
    const int known = previous != kNoPrevious;
    if (!known) {
        // A purge may have cut a series that began that early: its stored sums can lack rows,
        // so its totals only become the baseline of the next interval.
        if (!m_profilerMode && r.values[SniffedQuery::kFirstSeen].ToInt64() <= m_safeAfter) {
            // Stores no snapshot row. With m_safeAfter at 1000, a series begun at 900 and now at
            // count 500 just gets 500 as its baseline; at 520 in the next round it is stored with
            // 20. Summing its remaining rows instead would count purged executions again.
            CopyDigestTotals(r, last);
            return InsertIntoLastQueryInfo(last);
        }
        // The sums are a plain aggregate, so a series without stored rows still gives a row, of
        // zeros; its whole totals then become the interval.
        previous = GetInformationForLastQuery(r, last, 1);
    }
    // Without growth there is nothing to store. A failed read of the previous totals also ends
    // here with 1: the row is passed over and the round goes on.
    if (previous != kCountGrew) return 1;
    // From here on r holds the interval and last the server's totals; the snapshot gets the first,
    // last_query_info the second.
    if (!InsertIntoSnapshot(r, 0)) return 0;
    // A series read from the stored rows has no row in last_query_info yet and needs an insert; an
    // update would match nothing.
    if (!m_profilerMode && !(known ? UpdateLastQueryInfo(last) : InsertIntoLastQueryInfo(last))) return 0;
    if (fold) ProfilerStep(r);
    return 1;
}

// Replaces r's totals by their growth since the previous ones and puts the totals into last. On
// kNoPrevious r is still unchanged, which lets StoreDigestRow call again with fromSnapshots.
int PerformanceSchemaSniffer::GetInformationForLastQuery(SniffedQuery& r, SniffedQuery& last, int fromSnapshots) {
    // In profiler mode the stored rows are the sole source, whatever fromSnapshots says.
    const int sums = m_profilerMode || fromSnapshots;
    qxSQLite* db = sums ? m_db : m_lastInfoDb;
    sqlite3_stmt** slot = sums ? &m_snapshotSums : &m_selectLast;
    if (!PrepareOn(db, slot, sums ? kSnapshotSums : kSelectLastQueryInfo,
                   "GetInformationForLastQuery: prepare statement failed"))
        return kNoPrevious;
    if (sums) ++m_snapshotSumReads;
    db->BindInt64(slot, 1, r.values[SniffedQuery::kId].ToInt64());
    BindValue(*db, slot, 2, r.values[SniffedQuery::kDb]);
    db->BindInt64(slot, 3, r.values[SniffedQuery::kFirstSeen].ToInt64());
    // Before the subtraction, because afterwards the server's totals can no longer be had from r.
    CopyDigestTotals(r, last);
    const int stepped = db->Step(slot, 1);
    if (!stepped)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "GetInformationForLastQuery: Unable to execute SQLite query %s",
                   db->GetErrorText());
    if (!stepped || db->GetLastResult() != SQLITE_ROW) {
        db->Reset(slot);
        return kNoPrevious;
    }
    double previous[24];
    // All values are taken out before the reset, which ends access to the row.
    for (int i = 0; i < 24; ++i) previous[i] = db->GetDouble(slot, i);
    db->Reset(slot);
    for (int i = 0; i < 24; ++i) {
        const int value = kTotalsOrder[i];
        // The average and the minimum are no running sums, so a difference would mean nothing; r
        // keeps the server's figures over the whole series.
        if (value == SniffedQuery::kAvgTime || value == SniffedQuery::kMinTime) continue;
        const double current = Sniffer::ToNumber(r.values[value]);
        // A maximum cannot be subtracted either. The larger of the two goes into the interval and
        // into last: 3.5 now against 2 before gives 3.5 in both.
        if (value == SniffedQuery::kMaxTime) {
            const double larger = current > previous[i] ? current : previous[i];
            SetFixed6(r.values[value], larger);
            last.values[value].SetAs(r.values[value]);
            continue;
        }
        // A count of 120 after a previous 100 leaves 20, a total time of 1.75 s after 1.5 s leaves
        // 0.25.
        SetFixed6(r.values[value], current - previous[i]);
    }
    // By now the count is the difference, so a count that stands still or falls gives kCountSame.
    return r.values[SniffedQuery::kCount].ToInt64() > 0 ? kCountGrew : kCountSame;
}

// ---------------------------------------------------------------------------------------------
// Profiler pass

void PerformanceSchemaSniffer::AttachToSession(const qxSQLiteDB& sessionDb, qxSQLite* memoryDb,
                                               const ConnectionDetails* details, int isContinueSession,
                                               int isNewSession) {
    BindToSession(sessionDb, memoryDb, details, 2);
    // Just a resumed session has aggregates to take a start from. It comes after BindToSession,
    // since SeedStartTime reads the session's database.
    if (isContinueSession && !isNewSession) SeedStartTime();
}

int PerformanceSchemaSniffer::IsNotOwnThread() {
    // With no connection id of its own known, each row is kept. A row without an Id, a digest that
    // has no example, is kept as well.
    if (m_ownConnectionId == 0) return 1;
    const char* id = m_mysql.GetValue(m_mysql.GetColumnIndex("Id"));
    return id && atoi(id) == m_ownConnectionId ? 0 : 1;
}

// The profiler's counterpart of SniffDigests for a result the caller has already read: it opens no
// transaction, fills no examples and leaves the collected time alone. 0 means a row could not be
// stored and the rest was not processed.
int PerformanceSchemaSniffer::ProcessRealTimeResult(MYSQL_RES* result, int tick) {
    // The caller's result is current only for this pass; it is never freed here.
    MYSQL_RES* previous = m_mysql.GetResult();
    m_mysql.SetResult(result);
    // StoreDigestRow reads the tick to decide whether rows go into the aggregates; tick 0 stores
    // them without that.
    m_tick = tick;
    m_indexedResult = nullptr;
    SniffedQuery r;
    ClearSniffedQuery(r);
    int ok = 1;
    while (m_mysql.FetchRow()) {
        if (!IsNotOwnThread()) continue;
        ReadDigestRow(r);
        // Rows without a text or with a count of 0 are passed over, which is no failure.
        if (r.query.GetLength() && r.values[SniffedQuery::kCount].ToInt64() != 0 && !StoreDigestRow(r)) {
            ok = 0;
            break;
        }
        ClearSniffedQuery(r);
    }
    // Reached after a failure too, as the loop is left with break, so the connection object does
    // not keep the caller's result.
    m_mysql.SetResult(previous);
    return ok;
}

// StoreDigestRow calls this in both modes; a background round ends at the first line. r holds the
// interval by now or, for a new digest, its totals. Failures in the aggregates do not fail the
// row, which is already stored.
void PerformanceSchemaSniffer::ProfilerStep(SniffedQuery& r) {
    if (!m_profilerMode) return;
    HandleQuery(r, 0);
    const int slow = g_ConfigMgr ? g_ConfigMgr->GetRtSlowQueryTime() : 10;
    // Compares the time of all executions in the interval together, not of one: 20 runs of 0.6 s
    // make 12 s and count as slow at a limit of 10. Slow rows are in both tables.
    if (r.values[SniffedQuery::kQueryTime].ToInt64() > slow) HandleQuery(r, 1);
}

// Adds a row to the session's aggregate for its id and schema: a lookup first, then an update that
// adds up or an insert. Kind 0 is temp_queries, any other temp_slowqueries. Without a session
// database it does nothing and returns 0.
int PerformanceSchemaSniffer::HandleQuery(SniffedQuery& r, int kind) {
    if (!m_currentDb) return 0;
    const int k = kind ? 1 : 0;
    const char* table = kAggregateTables[k];
    qxString sql;
    if (!m_findAggregate[k]) {
        // A table name cannot be bound, so it is printed into the text, and each table has its own
        // set of three statements.
        sql.Sprintf("SELECT [id] from [%s] where id = ? AND db = ?", table);
        if (!m_currentDb->Prepare(&m_findAggregate[k], sql)) return 0;
    }
    BindValue(*m_currentDb, &m_findAggregate[k], 1, r.values[SniffedQuery::kId]);
    BindValue(*m_currentDb, &m_findAggregate[k], 2, r.values[SniffedQuery::kDb]);
    if (!m_currentDb->Step(&m_findAggregate[k], 1)) {
        m_currentDb->Reset(&m_findAggregate[k]);
        return 0;
    }
    const int found = m_currentDb->GetLastResult() == SQLITE_ROW;
    // Reset before the write, once found is taken, so that the lookup is not still open on the
    // table about to change.
    m_currentDb->Reset(&m_findAggregate[k]);
    const qxString* v = r.values;
    int ok;
    if (found) {
        sqlite3_stmt** slot = &m_updateAggregate[k];
        if (!*slot) {
            sql.Sprintf("UPDATE [%s] SET querytime = querytime + ?, uptime= ?, count = count + ?, errcount = errcount + "
                        "?, warningcount = warningcount + ?, maxtime = MAX(maxtime ,?), firstseen = MIN(firstseen, ?), "
                        "lastseen = ?, avgtime = ?, mintime = MIN(mintime,?), locktime = locktime + ?, rowssent = "
                        "rowssent + ?, rowsaffected = rowsaffected + ?, rowsexamined = [rowsexamined] + ?, "
                        "tempdisktables = [tempdisktables] + ?, tempmemtables = [tempmemtables] + ?,selectfulljoin = "
                        "[selectfulljoin] + ?, selectfullrangejoin = [selectfullrangejoin] + ?, selectrange = "
                        "[selectrange] + ?, selectrangecheck = [selectrangecheck] + ?, selectscan = [selectscan] + ?, "
                        "sortmergepasses = [sortmergepasses] + ?, 'sortrange' = [sortrange] + ?, sortrows = [sortrows] "
                        "+ ?, sortscan = [sortscan] + ?, noindexused = [noindexused] + ?, nogoodindexused = "
                        "[nogoodindexused] + ? where db = ? AND id = ? ",
                        table);
            if (!m_currentDb->Prepare(slot, sql)) {
                qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleQuery update: Prepare Failed");
                return 0;
            }
        }
        int i = 1;
        // The figures that are added or compared are bound as numbers. SQLite ranks any text above
        // any number, so MAX(maxtime, ?) with a bound text would return that text however small
        // its value.
        m_currentDb->BindDouble(slot, i++, Sniffer::ToNumber(v[SniffedQuery::kQueryTime]));
        BindValue(*m_currentDb, slot, i++, v[SniffedQuery::kUptime]);
        for (int value : {SniffedQuery::kCount, SniffedQuery::kErrCount, SniffedQuery::kWarningCount,
                          SniffedQuery::kQueryTime})
            m_currentDb->BindDouble(slot, i++, Sniffer::ToNumber(v[value]));
        // An integer, because the statement takes MIN(firstseen, ?); the uptime and lastseen
        // placeholders simply assign and can take text.
        m_currentDb->BindInt64(slot, i++, v[SniffedQuery::kUptime].ToInt64());
        BindValue(*m_currentDb, slot, i++, v[SniffedQuery::kUptime]);
        BindValue(*m_currentDb, slot, i++, v[SniffedQuery::kAvgTime]);
        for (int value : {SniffedQuery::kMinTime, SniffedQuery::kLockTime, SniffedQuery::kRowsSent,
                          SniffedQuery::kRowsAffected, SniffedQuery::kRowsExamined})
            m_currentDb->BindDouble(slot, i++, Sniffer::ToNumber(v[value]));
        for (int value = SniffedQuery::kTempDiskTables; value <= SniffedQuery::kNoGoodIndexUsed; ++value)
            m_currentDb->BindDouble(slot, i++, Sniffer::ToNumber(v[value]));
        // The WHERE clause names db before id, the reverse of the lookup above.
        BindValue(*m_currentDb, slot, i++, v[SniffedQuery::kDb]);
        BindValue(*m_currentDb, slot, i++, v[SniffedQuery::kId]);
        ok = m_currentDb->Step(slot, 1);
        m_currentDb->Reset(slot);
        if (!ok) qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleQuery update: Step Failed");
    } else {
        sqlite3_stmt** slot = &m_insertAggregate[k];
        if (!*slot) {
            sql.Sprintf("INSERT INTO [%s] (id, querytime, uptime, db, firstseen, lastseen,count, errcount, "
                        "warningcount, maxtime, avgtime, mintime, locktime, rowssent, rowsaffected, rowsexamined, "
                        "tempdisktables, tempmemtables, selectfulljoin, selectfullrangejoin,selectrange, "
                        "selectrangecheck, selectscan, sortmergepasses, sortrange, sortrows, sortscan, noindexused, "
                        "nogoodindexused) VALUES(?, ?, ?, ?,?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                        "?, ?, ?, ?, ?, ?)",
                        table);
            if (!m_currentDb->Prepare(slot, sql)) {
                qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleQuery Insert: Prepare Failed");
                return 0;
            }
        }
        // kUptime stands three times: on first sight in a session, uptime, firstseen and lastseen
        // are all the time the server last saw the digest. The server's own first_seen, which may
        // precede the session, is not used.
        static const int kOrder[] = {
            SniffedQuery::kId,       SniffedQuery::kQueryTime,    SniffedQuery::kUptime,       SniffedQuery::kDb,
            SniffedQuery::kUptime,   SniffedQuery::kUptime,       SniffedQuery::kCount,        SniffedQuery::kErrCount,
            SniffedQuery::kWarningCount, SniffedQuery::kQueryTime, SniffedQuery::kAvgTime,     SniffedQuery::kMinTime,
            SniffedQuery::kLockTime, SniffedQuery::kRowsSent,     SniffedQuery::kRowsAffected, SniffedQuery::kRowsExamined};
        int i = 1;
        for (int value : kOrder) BindValue(*m_currentDb, slot, i++, v[value]);
        for (int value = SniffedQuery::kTempDiskTables; value <= SniffedQuery::kNoGoodIndexUsed; ++value)
            BindValue(*m_currentDb, slot, i++, v[value]);
        ok = m_currentDb->Step(slot, 1);
        m_currentDb->Reset(slot);
        if (!ok) qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleQuery Insert: Step Failed");
    }
    if (!ok) return 0;
    const int64_t uptime = v[SniffedQuery::kUptime].ToInt64();
    // Keeps the session's start at the earliest time seen. With 1000 stored, a row from 990 adds a
    // new start and one from 1010 does not; 0 means no start yet.
    if (m_sessionStart == 0 || uptime < m_sessionStart) InsertStartTime(uptime);
    return 1;
}

// Adds a row to rt_starttime rather than changing one, so the table can hold several starts, each
// written here earlier than the one before it.
int PerformanceSchemaSniffer::InsertStartTime(int64_t t) {
    if (!PrepareOn(m_db, &m_insertStart, "INSERT INTO rt_starttime (firstseen) VALUES(?)",
                   "InsertStartTime: Unable to prepare SQLite statement"))
        return 0;
    m_db->BindInt64(&m_insertStart, 1, t);
    const int ok = m_db->Step(&m_insertStart, 1);
    m_db->Reset(&m_insertStart);
    // Taken over just after a successful insert, so that after a failure the next row handled
    // tries again.
    if (ok) m_sessionStart = t;
    return ok;
}

// Takes a resumed session's start from its earliest aggregate, so that its later rows do not write
// a start of their own. temp_queries suffices, as ProfilerStep puts each row there before it tries
// temp_slowqueries.
int PerformanceSchemaSniffer::SeedStartTime() {
    if (!m_currentDb) return 0;
    if (!m_seedStart && !m_currentDb->Prepare(&m_seedStart, "select MIN(firstseen) as firstseen from temp_queries"))
        return 0;
    if (!m_currentDb->Step(&m_seedStart, 1)) {
        m_currentDb->Reset(&m_seedStart);
        return 0;
    }
    // MIN over an empty table gives one row with NULL, which arrives as 0; then no start is
    // written, and the first row handled sets it.
    const int64_t first = m_currentDb->GetLastResult() == SQLITE_ROW ? m_currentDb->GetInt64(&m_seedStart, 0) : 0;
    m_currentDb->Reset(&m_seedStart);
    if (first != 0) InsertStartTime(first);
    return 1;
}
