// ProcessListSniffer: the process-list round, the profiler pass and the long-running-statement
// actions (check, kill, notice bookkeeping in processlist_notify, notice pass).
#include "sniff/processlistsniffer.h"

#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/queryidentity.h"
#include "src/qxlogger.h"
#include "src/qxnormalize.h"
#include "src/qxredact.h"
#include "src/qxsnmptrap.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

// The server's notifier as the notice channels (sniff/longquerychannels.cpp).
LongQueryChannels& NotifierLongQueryChannels();

namespace {

const char kSource[] = "processlistsniffer";
// PCRE_CASELESS | PCRE_UTF8.
const int kPatternOptions = 0x801;
// A noticed execution that is still long is noticed again after this many seconds.
const int64_t kRenoticeSeconds = 10800;

// Atomic, so that one thread can set the hook or the clock while another reads it. Null means that
// none is set.
std::atomic<ProcessListSniffer::BeforeKillHook> s_beforeKill{nullptr};
std::atomic<ProcessListSniffer::PassClock> s_passClock{nullptr};

// Time is whole seconds of the execution's age: passes a second or more apart see a running
// execution's Time grow.
const int64_t kSecondMs = 1000;

// Milliseconds for measuring the gaps between passes. The steady clock is used because a
// correction of the wall clock must not make two passes look closer together or farther apart; the
// start times of executions use CurrentTime instead. The pointer is loaded once, so the clock that
// was tested is also the one that is called.
int64_t PassClockMs() {
    if (ProcessListSniffer::PassClock clock = s_passClock.load()) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The primary key names one execution: statement, thread and start. A second insert for the same
// execution therefore fails, and CheckLongRunningQuery takes that as the sign to update the row
// instead. notified_time may be null, and null means that no notice has been composed for the row
// yet.
const char kCreateNotifyTable[] =
    "CREATE TEMPORARY TABLE IF NOT EXISTS [processlist_notify] ( id VARCHAR(255) NOT NULL DEFAULT '', threadid "
    "VARCHAR(255) NOT NULL DEFAULT '', querystarttime VARCHAR(255) NOT NULL DEFAULT '', querytime VARCHAR(255) NOT "
    "NULL DEFAULT '', user VARCHAR(255) NOT NULL DEFAULT '', host VARCHAR(255) NOT NULL DEFAULT '', query "
    "VARCHAR(2000) NOT NULL DEFAULT '', notified_time VARCHAR(255), state VARCHAR(255) NOT NULL DEFAULT '', db "
    "VARCHAR(255) NOT NULL DEFAULT '', pkeyid VARCHAR(255) NOT NULL DEFAULT '', PRIMARY "
    "KEY([id],[threadid],[querystarttime]))";

// The aggregate tables of a profiler session, by kind (0 all executions, 1 slow ones).
const char* const kAggregateTables[] = {"temp_aggr_queries", "temp_aggr_slowqueries"};

int BindValue(qxSQLite& db, sqlite3_stmt** slot, int index, const qxString& value) {
    return db.BindText(slot, index, value.GetText(), static_cast<int>(value.GetLength()));
}

// Writes a 64-bit number as decimal text, the form in which SniffedQuery carries its values
// between the methods.
void SetNumber(qxString& out, int64_t value) { out.Sprintf("%" PRId64, value); }

const char* TextOr(const char* text, const char* fallback) { return text ? text : fallback; }

// Seconds with their fraction, as the store keeps a run's time.
void SetSeconds(qxString& out, double value) { Sniffer::SetFixed6(out, value); }

// A running statement shows as "Query" when it came as text and as "Execute" when it is a prepared
// one. Null counts as neither, so a row without a command is treated as idle.
int IsQueryCommandText(const char* value) {
    return value && (strcasecmp(value, "Query") == 0 || strcasecmp(value, "Execute") == 0);
}

}  // namespace

// One kill found during a round: run after the round's commit.
struct ProcessListSniffer::PendingKill {
    // What KillLongRunningQuery needs to recognise the execution again on a new connection: the
    // thread, the whole seconds it had run when sighted and the identity of its statement. pkeyid
    // is the key of its snapshot row, under which the kill is logged.
    uint64_t threadId = 0;
    int64_t querytime = 0;
    int64_t identity = 0;
    qxString pkeyid;
};

// The parts of one notice pass: both mail bodies, the Slack fields, the traps, the syslog lines
// and the PagerDuty details.
struct ProcessListSniffer::NoticeParts {
    // Notices of several rows are gathered in the same object, so one pass sends one mail, however
    // many executions it reports.
    qxString html;
    qxString text;
    qxString slackFields;
    qxSnmpSession trap;
    PagerDutyContentDictionary pagerDuty;
};

void ProcessListSniffer::SetBeforeKillHookForTest(BeforeKillHook hook) { s_beforeKill.store(hook); }
void ProcessListSniffer::SetPassClockForTest(PassClock clock) { s_passClock.store(clock); }

// The notice database is only created here. It is opened by CreateNotifyTable, and until that has
// succeeded m_notifyTableReady keeps the other notice methods away from it.
ProcessListSniffer::ProcessListSniffer() { m_notifyDb = new qxSQLite(g_MainLog, nullptr, nullptr); }

// Statements go before their connection, because SQLite does not close a connection that still has
// prepared statements. The statements on m_currentDb are finalized here too, but that database is
// neither closed nor deleted by this destructor.
ProcessListSniffer::~ProcessListSniffer() {
    for (sqlite3_stmt** slot :
         {&m_notifyInsert, &m_notifyUpdateTime, &m_notifyUpdateNotified, &m_notifySelect, &m_notifyDelete})
        m_notifyDb->Finalize(slot);
    m_notifyDb->Finalize();
    if (m_currentDb) {
        sqlite3_stmt** slots[] = {&m_deleteFinished,     &m_resetCurrent,       &m_selectOverview,
                                  &m_selectProfiler,     &m_clearSlow,          &m_insertAggregate[0],
                                  &m_insertAggregate[1], &m_aggregateExists[0], &m_aggregateExists[1],
                                  &m_countExecution[0],  &m_countExecution[1],  &m_addTime[0],
                                  &m_addTime[1],         &m_selectCurrentRun,   &m_updateCurrentRun};
        for (sqlite3_stmt** slot : slots) m_currentDb->Finalize(slot);
    }
    FinalizeStatements();
    m_notifyDb->Close();
    delete m_notifyDb;
}

// Releases the statements this class caches on m_db, then lets the base class release its own. A
// new statement cached on m_db has to be added here, or it would outlive the connection it was
// prepared on.
void ProcessListSniffer::FinalizeStatements() {
    m_db->Finalize(&m_findSnapshot);
    m_db->Finalize(&m_insertLongQueryLog);
    m_db->Finalize(&m_completeSnapshot);
    Sniffer::FinalizeStatements();
}

// ---------------------------------------------------------------------------------------------
// Background round

int ProcessListSniffer::Sniff() {
    // Starts with an empty queue, so a kill found in an earlier round cannot run on the strength
    // of this one.
    m_pendingKills.clear();
    if (!OpenRoundDb()) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "Unable to open SQLite DB");
        return 0;
    }
    if (!BeginRound()) return 0;
    int result = SniffProcessList();
    // EndRound is called whatever SniffProcessList answered, because BeginRound has opened the
    // round by then. A round that cannot be ended counts as failed, even when all its rows were
    // read.
    if (!EndRound()) result = 0;
    if (m_mysql.GetResult()) m_mysql.FreeResult();
    // After a failed or stopped round m_runs may name snapshot rows that the store did not keep.
    // Forgetting the runs makes the next round look them up in query_snapshot again, and the
    // queued kills are dropped because they rest on the same rows.
    if (!result || Stopped()) {
        m_pendingKills.clear();
        ForgetRuns();
        return 0;
    }
    // Kills and notices come after EndRound, since both talk to other servers or channels and may
    // take long. Both also write to long_query_log by the snapshot's key, which has been stored by
    // now.
    RunPendingKills();
    if (Stopped()) return 0;
    if (IsNoticePassDue()) HandleLongQueryNotifyOptions();
    return Stopped() ? 0 : 1;
}

// Tells whether a notice pass could reach anyone: the check is on, its action includes a notice (1
// or 3), at least one channel is chosen for this server, and the global settings have a channel
// enabled and notifications not disabled. With action 2 executions are killed without a notice, so
// no pass is due.
int ProcessListSniffer::IsNoticePassDue() const {
    if (!m_details) return 0;
    const SnifferSettings& s = m_details->sniffer;
    if (s.sniffer_ismonitor_longquery != 1 || (s.sniffer_longquery_action != 1 && s.sniffer_longquery_action != 3))
        return 0;
    if (!s.sniffer_longquery_mail && !s.sniffer_longquery_trap && !s.sniffer_longquery_write_to_syslog &&
        !s.sniffer_longquery_issend_slack && !s.sniffer_longquery_issend_pagerduty)
        return 0;
    if (!g_ConfigMgr) return 0;
    return g_ConfigMgr->IsAnyNotificationChannelEnabled() && g_ConfigMgr->GetDisableAllNotification() == 0;
}

int ProcessListSniffer::SniffProcessList() {
    if (Stopped()) return 0;
    // (A session not connected yet knows no server: its first round reads SHOW FULL PROCESSLIST.)
    if (!ExecuteAndStoreResult(ProcessListStatementFor(m_mysql), 1, 1)) return 0;
    if (Stopped()) {
        m_mysql.FreeResult();
        return 0;
    }
    // Read after the statement has run, because a session that was not connected before has no
    // thread id until then.
    SetOwnConnectionId(static_cast<int>(m_mysql.GetThreadId()));
    // The order from here on matters. BeginPass sets the time and number of the pass,
    // FinishEndedRuns closes the runs that are over, and only then are rows stored, because
    // LookupRunningSnapshot takes each run still in m_runs for one that continues.
    BeginPass();
    if (!FinishEndedRuns()) {
        m_mysql.FreeResult();
        return 0;
    }
    SniffedQuery r;
    ClearSniffedQuery(r);
    while (m_mysql.FetchRow()) {
        if (Stopped()) {
            m_mysql.FreeResult();
            return 0;
        }
        // Rows rejected here are not stored, but FinishEndedRuns has already looked at them. A
        // filter therefore does not hide the end of a run that is being followed.
        if (!AcceptProcessListRow()) continue;
        ReadProcessListRow(r);
        if (r.query.GetLength()) {
            if (Stopped()) {
                m_mysql.FreeResult();
                return 0;
            }
            // The text is copied before StoreRow, which gets r to change. The next pass compares
            // it with the text the server sends then, so it has to be the server's own wording.
            const std::string info = r.query.GetText();
            if (!StoreRow(r)) {
                m_mysql.FreeResult();
                return 0;
            }
            // Noted after the row is stored, because the run is remembered by the snapshot key
            // that StoreRow leaves in r.
            NoteRun(r, info);
        }
        ClearSniffedQuery(r);
    }
    // Has to come before DeleteFinishedQueries: CompleteRun still reads the run's row of
    // current_queries to learn how much time has been counted already.
    if (!FinishUnseenRuns()) {
        m_mysql.FreeResult();
        return 0;
    }
    // From now on m_runs is a full picture of what was running, and the next pass can trust it
    // instead of searching the stored snapshots. It is set only after all rows were handled, so a
    // pass that breaks off does not count as complete.
    m_runsKnown = 1;
    if (OverviewAvailable()) {
        // Three steps in a fixed order: feed the running rows to the overview, delete the rows not
        // marked as running in this pass, then clear the marks for the next pass. Resetting first
        // would leave nothing to feed and would make the deletion remove every row.
        UpdateOverviewFromCurrentQueries();
        DeleteFinishedQueries();
        ResetCurrentQueries();
    }
    m_mysql.FreeResult();
    return Stopped() ? 0 : 1;
}

// Fills r from the current row by column name, so the order of the columns does not matter and a
// column the server lacks is skipped. A null value leaves the field as it was, which is why the
// callers clear r before each row.
void ProcessListSniffer::ReadProcessListRow(SniffedQuery& r) {
    struct Column {
        const char* name;
        int value;  // index into values, or -1 for the statement text, -2 for Command
    };
    static const Column kColumns[] = {{"Id", SniffedQuery::kThreadId}, {"User", SniffedQuery::kUser},
                                      {"Host", SniffedQuery::kHost},     {"Command", -2},
                                      {"Info", -1},                      {"Time", SniffedQuery::kQueryTime},
                                      {"State", SniffedQuery::kState},   {"Db", SniffedQuery::kDb}};
    for (const Column& column : kColumns) {
        const int index = m_mysql.GetColumnIndex(column.name);
        if (index < 0) continue;
        const char* value = m_mysql.GetValue(index);
        if (!value) continue;
        if (column.value == -1) r.query.SetAs(value);
        else if (column.value == -2) r.command.SetAs(value);
        else if (column.value == SniffedQuery::kHost) StripPort(value, r.values[SniffedQuery::kHost]);
        else r.values[column.value].SetAs(value);
    }
    // MariaDB's TIME_MS: the run's age with its fraction (Time stays whole seconds elsewhere).
    const int msColumn = m_mysql.GetColumnIndex("Time_ms");
    const char* ms = msColumn >= 0 ? m_mysql.GetValue(msColumn) : nullptr;
    // Replaces the whole seconds read from Time above, so it has to follow the loop. For example,
    // a Time_ms of 12345.678 is kept as 12.345678 seconds.
    if (ms && *ms) SetSeconds(r.values[SniffedQuery::kQueryTime], strtod(ms, nullptr) / 1000.0);
}

// Picks the statement by what the server can tell: the MariaDB one where age in milliseconds and a
// query id are available, the plain process list elsewhere. FinishEndedRuns does not rely on this
// choice but looks at the columns that came back.
const char* ProcessListSniffer::ProcessListStatementFor(qxMysql& mysql) {
    return TimesAreEstimatesFor(mysql) ? "SHOW FULL PROCESSLIST" : kMariaDbProcessListStatement;
}

int ProcessListSniffer::TimesAreEstimatesFor(qxMysql& mysql) {
    // QUERY_ID came with MariaDB 10.0.5, TIME_MS before it.
    return mysql.IsMariaDB() && mysql.IsVersionAtLeast(10, 0, 5) ? 0 : 1;
}

// The same decision from a version text, for when there is no connection to ask: 0 for exact
// times, 1 for estimates, -1 for a missing or empty text. "10.6.12-MariaDB" gives 10, 6 and 12,
// thus 100612 and the answer 0; "10.0.4-MariaDB" gives 100004 and the answer 1. Parts that cannot
// be read stay 0.
int ProcessListSniffer::TimesAreEstimatesForVersion(const char* version) {
    if (!version || !*version) return -1;
    if (!strcasestr(version, "mariadb")) return 1;
    long parts[3] = {0, 0, 0};
    const char* at = version;
    for (long& part : parts) {
        char* end = nullptr;
        part = strtol(at, &end, 10);
        // The number is stored before this test, so the last part counts even when a suffix
        // follows it: in "10.0.5-MariaDB" the 5 is kept and the loop ends at the hyphen.
        if (end == at || *end != '.') break;
        at = end + 1;
    }
    const long number = parts[0] * 10000 + parts[1] * 100 + parts[2];
    return number >= 100005 ? 0 : 1;
}

// Both go together: with an empty map and the flag still set, LookupRunningSnapshot would take
// every running statement for a new execution and store it a second time.
void ProcessListSniffer::ForgetRuns() {
    m_runs.clear();
    m_runsKnown = 0;
}

// Decides whether a thread still executes the run seen in an earlier pass. With query ids the
// answer is exact. Without them the text must be equal and Time must fit: a run last seen at 7
// seconds goes on when it now shows 8, has ended when it shows 3, and at 7 again goes on only if
// less than a second has passed.
int ProcessListSniffer::ContinuesRun(const Run& run, const ThreadNow& now, int precise, int64_t passMs) {
    if (!now.querying) return 0;
    if (precise) return now.queryId == run.queryId;
    if (now.info != run.info) return 0;
    // Time never goes back within one execution, and grows over a second.
    if (now.wholeTime > run.wholeTime) return 1;
    return now.wholeTime == run.wholeTime && passMs - run.lastPassMs < kSecondMs;
}

// Gives the final duration of a run that ended between two passes. The end itself was not seen, so
// the result is the middle of the range in which it can lie, unless the thread still shows the
// finished query's id and thereby the time since its end.
double ProcessListSniffer::EndedRunTime(const Run& run, const ThreadNow* now, int precise, int64_t passMs,
                                        int* exact) {
    *exact = 0;
    // Seconds between the last sighting and this pass, the largest stretch the run can have gone
    // on unseen. Clamped at 0 so that a clock going backwards cannot shorten a run.
    const double gap = static_cast<double>(std::max<int64_t>(passMs - run.lastPassMs, 0)) / 1000.0;
    if (!precise) {
        // Time has whole seconds only, so the span over which the run was watched can be the
        // better lower bound. With Time 7, first seen at 1000 ms, last seen at 8500 ms and this
        // pass at 9500 ms, the result is the larger of 7 and 7.5 plus half of the 1 second gap:
        // 8.0.
        const double seen = static_cast<double>(run.lastPassMs - run.firstPassMs) / 1000.0;
        return std::max(static_cast<double>(run.wholeTime), seen) + gap / 2;
    }
    // It ended after its last sighting and before this pass; what the thread does now began
    // after that end.
    const double lower = run.elapsed;
    // Example: last seen at 4.0 seconds with a gap of 2.0, so the end lies between 4.0 and 6.0. If
    // the thread is gone, the result is 5.0. If it runs another query that is 1.5 seconds old, the
    // end was at 4.5 at the latest and the result is 4.25.
    double upper = run.elapsed + gap;
    if (now) {
        const double end = upper - now->elapsed;
        // An idle thread with the same query id has done nothing since, so its age is the time
        // since the run ended. In the example above, an idle age of 0.5 gives 5.5 exactly. The
        // result is still held within the two bounds.
        if (!now->querying && now->queryId == run.queryId) {
            *exact = 1;
            return std::min(std::max(end, lower), upper);
        }
        // (A statement of the same multi-statement packet counts its age from the packet.)
        if (end >= lower) upper = end;
    }
    return lower + (upper - lower) / 2;
}

int ProcessListSniffer::FinishEndedRuns() {
    // Decided anew for each result from its columns, so the exact rules apply only when both the
    // age in milliseconds and the query id are there.
    m_precise = m_mysql.GetColumnIndex("Time_ms") >= 0 && m_mysql.GetColumnIndex("Query_id") >= 0;
    // Clears the marks of the last pass. NoteRun sets them again for the runs it stores, and
    // FinishUnseenRuns ends those left unmarked.
    for (auto& entry : m_runs) entry.second.seenPass = 0;
    if (m_runs.empty()) return 1;
    // What every thread shows now, whatever the filters.
    std::unordered_map<int64_t, ThreadNow> threads;
    const int idColumn = m_mysql.GetColumnIndex("Id"), commandColumn = m_mysql.GetColumnIndex("Command"),
              infoColumn = m_mysql.GetColumnIndex("Info"), timeColumn = m_mysql.GetColumnIndex("Time"),
              msColumn = m_mysql.GetColumnIndex("Time_ms"), queryIdColumn = m_mysql.GetColumnIndex("Query_id");
    // Reads a column that may be missing: both an absent column and an SQL null come back as a
    // null pointer, so one test covers the two cases below.
    auto value = [this](int column) { return column >= 0 ? m_mysql.GetValue(column) : nullptr; };
    while (m_mysql.FetchRow()) {
        const char* id = value(idColumn);
        if (!id) continue;
        const int64_t thread = strtoll(id, nullptr, 10);
        // Threads without a remembered run are of no interest here, which keeps the map no larger
        // than m_runs.
        if (!m_runs.count(thread)) continue;
        ThreadNow& now = threads[thread];
        const char* info = value(infoColumn);
        // A thread counts as querying only with a statement text. One that shows the command
        // "Query" but no Info cannot be matched with a run.
        now.querying = IsQueryCommandText(value(commandColumn)) && info;
        if (info) now.info = info;
        const char* time = value(timeColumn);
        now.wholeTime = time ? strtoll(time, nullptr, 10) : 0;
        // Whole seconds serve as the age until Time_ms gives a finer one, so elapsed has a value
        // on servers of both kinds.
        now.elapsed = static_cast<double>(now.wholeTime);
        const char* ms = value(msColumn);
        if (ms) now.elapsed = strtod(ms, nullptr) / 1000.0;
        const char* queryId = value(queryIdColumn);
        if (queryId) now.queryId = strtoll(queryId, nullptr, 10);
    }
    // The loop above has used up the result. Without going back to the first row the caller's own
    // loop would find no rows and store nothing.
    m_mysql.Rewind();
    for (auto it = m_runs.begin(); it != m_runs.end();) {
        auto found = threads.find(it->first);
        // Null when the thread has left the process list. EndedRunTime then has only the gap
        // between the passes to go by.
        const ThreadNow* now = found == threads.end() ? nullptr : &found->second;
        if (now && ContinuesRun(it->second, *now, m_precise, m_passMs)) {
            ++it;
            continue;
        }
        int exact = 0;
        // A run leaves the map only after its final time is stored. On failure the callers give up
        // the pass and forget all runs, so a map cleaned halfway is not used again.
        if (!CompleteRun(it->second, EndedRunTime(it->second, now, m_precise, m_passMs, &exact))) return 0;
        it = m_runs.erase(it);
    }
    return 1;
}

// Ends the runs that FinishEndedRuns kept but that no stored row has confirmed in this pass, for
// example because the thread's row is no longer accepted by the filters. Nothing is known of what
// the thread does now, so null is passed and the time is estimated from the gap.
int ProcessListSniffer::FinishUnseenRuns() {
    for (auto it = m_runs.begin(); it != m_runs.end();) {
        // seenPass equals m_passes just for runs noted in this pass, since BeginPass has raised
        // the number and FinishEndedRuns has cleared the older marks.
        if (it->second.seenPass == m_passes) {
            ++it;
            continue;
        }
        int exact = 0;
        if (!CompleteRun(it->second, EndedRunTime(it->second, nullptr, m_precise, m_passMs, &exact))) return 0;
        it = m_runs.erase(it);
    }
    return 1;
}

// Remembers the execution just stored, one for each thread, so that the next pass can tell whether
// it goes on. Needs the result's current row, from which it reads the query id.
void ProcessListSniffer::NoteRun(const SniffedQuery& r, const std::string& info) {
    const int64_t pkeyid = r.values[SniffedQuery::kPkeyId].ToInt64();
    // Without a snapshot key there is no stored row whose time could be completed later, so such a
    // row is not followed.
    if (pkeyid <= 0) return;
    const int64_t thread = r.values[SniffedQuery::kThreadId].ToInt64();
    Run& run = m_runs[thread];
    // Compared before the key is overwritten below. The first sighting is kept while the same
    // snapshot goes on and restarts with a new one, because EndedRunTime measures the watched span
    // from it.
    const int same = run.pkeyid.ToInt64() == pkeyid;
    if (!same) run.firstPassMs = m_passMs;
    run.pkeyid.SetAs(r.values[SniffedQuery::kPkeyId]);
    run.id.SetAs(r.values[SniffedQuery::kId]);
    run.db.SetAs(r.values[SniffedQuery::kDb]);
    run.uptime.SetAs(r.values[SniffedQuery::kUptime]);
    run.threadId.SetAs(r.values[SniffedQuery::kThreadId]);
    run.info = info;
    run.elapsed = ToNumber(r.values[SniffedQuery::kQueryTime]);
    run.wholeTime = r.values[SniffedQuery::kQueryTime].ToInt64();
    // (The row's Time when the pass read TIME_MS: the whole seconds of its age.)
    run.queryId = -1;
    const int queryIdColumn = m_mysql.GetColumnIndex("Query_id");
    const char* queryId = queryIdColumn >= 0 ? m_mysql.GetValue(queryIdColumn) : nullptr;
    if (queryId) run.queryId = strtoll(queryId, nullptr, 10);
    run.lastPassMs = m_passMs;
    run.seenPass = m_passes;
}

// Writes the final time of an ended run to its snapshot and passes the time not counted so far to
// the totals. Returns 0 on a database error, which makes the callers fail the pass, and 1 also
// when there are no totals to correct.
int ProcessListSniffer::CompleteRun(const Run& run, double time) {
    if (!PrepareCached(&m_completeSnapshot,
                       "UPDATE 'query_snapshot' SET [querytime] = ? WHERE [pkeyid] = ? AND [id] = ? AND [threadid] = ?",
                       "CompleteRun: Unable to prepare SQLite query - %s"))
        return 0;
    m_db->BindDouble(&m_completeSnapshot, 1, time);
    m_db->BindInt64(&m_completeSnapshot, 2, run.pkeyid.ToInt64());
    m_db->BindInt64(&m_completeSnapshot, 3, run.id.ToInt64());
    m_db->BindInt64(&m_completeSnapshot, 4, run.threadId.ToInt64());
    const int ok = m_db->Step(&m_completeSnapshot, 0);
    m_db->Reset(&m_completeSnapshot);
    if (!ok) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CompleteRun: Unable to execute SQLite query - %s",
                   m_db->GetErrorText());
        return 0;
    }
    if (!m_currentDb) return 1;
    // The run's row of current_queries (kept until the end of this pass) holds the time the
    // aggregates have: they get what the run added since.
    // (The profiler's table has no identity column.)
    if (!m_selectCurrentRun &&
        !m_currentDb->Prepare(&m_selectCurrentRun,
                              m_profilerMode ? "SELECT time, 0, user_host, is_addedtoslowqueries FROM current_queries "
                                               "WHERE thread_id = ? AND q_id = ? AND uptime = ?"
                                             : "SELECT time, crc, user_host, is_addedtoslowqueries FROM current_queries "
                                               "WHERE thread_id = ? AND q_id = ? AND uptime = ?"))
        return 0;
    m_currentDb->BindInt64(&m_selectCurrentRun, 1, run.threadId.ToInt64());
    m_currentDb->BindInt64(&m_selectCurrentRun, 2, run.id.ToInt64());
    m_currentDb->BindInt64(&m_selectCurrentRun, 3, run.uptime.ToInt64());
    if (!m_currentDb->Step(&m_selectCurrentRun, 1)) {
        m_currentDb->Reset(&m_selectCurrentRun);
        return 0;
    }
    // No row means that the run has not been counted in current_queries, so there is nothing to
    // correct there. This is not an error.
    if (m_currentDb->GetLastResult() != SQLITE_ROW) {
        m_currentDb->Reset(&m_selectCurrentRun);
        return 1;
    }
    // The time counted up to the last sighting. If that was 10 seconds and the run ended at 10.5,
    // the totals get the difference of 0.5, while the maximum is compared with the full 10.5.
    const double had = m_currentDb->GetDouble(&m_selectCurrentRun, 0);
    SniffedQuery q;
    ClearSniffedQuery(q);
    q.crc = m_currentDb->GetInt64(&m_selectCurrentRun, 1);
    // The text is copied into q before the statement is reset, because SQLite's column text is
    // valid only until then.
    q.values[SniffedQuery::kUser].SetAs(TextOr(m_currentDb->GetText(&m_selectCurrentRun, 2), ""));
    const int addedSlow = m_currentDb->GetInt(&m_selectCurrentRun, 3);
    m_currentDb->Reset(&m_selectCurrentRun);
    if (!m_updateCurrentRun &&
        !m_currentDb->Prepare(&m_updateCurrentRun, "UPDATE current_queries SET time = ?, diff = ? WHERE thread_id = ? "
                                                   "AND q_id = ? AND uptime = ?"))
        return 0;
    m_currentDb->BindDouble(&m_updateCurrentRun, 1, time);
    m_currentDb->BindDouble(&m_updateCurrentRun, 2, time - had);
    m_currentDb->BindInt64(&m_updateCurrentRun, 3, run.threadId.ToInt64());
    m_currentDb->BindInt64(&m_updateCurrentRun, 4, run.id.ToInt64());
    m_currentDb->BindInt64(&m_updateCurrentRun, 5, run.uptime.ToInt64());
    const int updated = m_currentDb->Step(&m_updateCurrentRun, 0);
    m_currentDb->Reset(&m_updateCurrentRun);
    if (!updated) return 0;
    q.values[SniffedQuery::kId].SetAs(run.id);
    q.values[SniffedQuery::kThreadId].SetAs(run.threadId);
    q.values[SniffedQuery::kUptime].SetAs(run.uptime);
    q.values[SniffedQuery::kDb].SetAs(run.db);
    SetSeconds(q.values[SniffedQuery::kQueryTime], time);
    SetSeconds(q.values[SniffedQuery::kTimeDelta], time - had);
    // Outside the profiler the overview takes the added time, when there is one. The aggregate
    // tables below belong to a profiler session.
    if (!m_profilerMode) return m_overviewAvailable ? HandleUpdateOverviewQueries(q, 0) : 1;
    // The threshold in seconds from which an execution is slow: 10 when there is no configuration
    // or its value is below 1. AggregateCurrentQueries applies the same rule, and the two have to
    // agree, or a run would be judged differently at its end than while it ran.
    int slow = g_ConfigMgr ? g_ConfigMgr->GetRtSlowQueryTime() : 10;
    if (slow < 1) slow = 10;
    int ok2 = AddTimeToAggregate(q, 0);
    if (time > slow) {
        // A run whose flag is still set has not been counted as slow, so it enters the slow table
        // with its full time; otherwise only the added time goes in. With a threshold of 10, a run
        // last seen at 9.8 and ended at 10.3 becomes slow here, at its end. The call stands before
        // the "&&" so that it is made even if the first one failed.
        ok2 = (addedSlow ? AddExecutionToAggregate(q, 1) : AddTimeToAggregate(q, 1)) && ok2;
        ClearSlowFlag(q);
    }
    return ok2;
}

// Stores one accepted row: the statement first, then its execution. Returns 0 only when the pass
// has to be given up; a row whose statement id is not found is skipped with 1, so that it does not
// cost the other rows.
int ProcessListSniffer::StoreRow(SniffedQuery& r) {
    // The start is derived from the age: a row with Time 7 read at second 1000 started at 993.
    // Both numbers are whole seconds, so the same execution can give a start that differs a little
    // from pass to pass.
    int64_t start = CurrentTime() - r.values[SniffedQuery::kQueryTime].ToInt64();
    int isNew = 0;
    if (!InsertToMaster(r, &isNew)) return 0;
    if (Stopped()) return 0;
    if (!isNew) return StoreKnownQueryRow(start, r);
    int noRunning = 0;
    const int looked = LookupRunningSnapshot(1, &noRunning, &start, r);
    if (looked == kIdNotFound) return 1;
    if (!looked) return 0;
    if (!noRunning) return 1;
    if (!InsertIntoSnapshot(r, 1)) return 0;
    // The key of the snapshot just inserted is read before anything else is inserted on this
    // connection, because the next insert would change it. NoteRun, the notices and the kill log
    // refer to the execution by this key.
    SetNumber(r.values[SniffedQuery::kPkeyId], sqlite3_last_insert_rowid(m_db->GetHandle()));
    // The profiler only collects. Kills and notices for long statements come from the background
    // round.
    if (!m_profilerMode) CheckLongRunningQuery(r);
    return 1;
}

// The part of StoreRow for a statement that is already known. Its thread either started it anew,
// which inserts another snapshot, or is still at the same execution, whose snapshot then gets the
// new time.
int ProcessListSniffer::StoreKnownQueryRow(int64_t start, SniffedQuery& r) {
    int noRunning = 0;
    const int looked = LookupRunningSnapshot(1, &noRunning, &start, r);
    if (looked == kIdNotFound) return 1;
    if (!looked) return 0;
    if (Stopped()) return 0;
    int stored;
    if (noRunning) {
        stored = InsertIntoSnapshot(r, 0);
        // Set for an inserted snapshot only. An update inserts no row, and the last row id would
        // belong to some other insert.
        if (stored) SetNumber(r.values[SniffedQuery::kPkeyId], sqlite3_last_insert_rowid(m_db->GetHandle()));
    } else {
        // The snapshot found above is the running one; its key and start are in r already.
        stored = UpdateSnapshot(r);
    }
    if (!stored || Stopped()) return 0;
    if (!m_profilerMode) CheckLongRunningQuery(r);
    return 1;
}

void ProcessListSniffer::BeginPass() {
    // The previous time is saved before the new one is taken; IsRunningExecution measures the
    // distance between the two.
    m_previousPassMs = m_passMs;
    m_passMs = PassClockMs();
    ++m_passes;
}

// Finds out whether the row continues a known execution and leaves the statement id, the snapshot
// key and the start in r. In mode 1 the out value called found is 1 when no running execution
// exists, and callers insert on 1. When the execution goes on, start is replaced by its stored
// start, so the derived one cannot drift. Returns 1, 0 on an error or kIdNotFound.
int ProcessListSniffer::LookupRunningSnapshot(int mode, int* found, int64_t* start, SniffedQuery& r) {
    qxString id;
    const int got = GetId(id, r, nullptr);
    // Handed on unchanged, because the callers treat kIdNotFound, which skips the row, differently
    // from 0, which ends the pass.
    if (got != 1) return got;
    if (m_runsKnown) {
        // The runs of the last pass tell which rows continue one (FinishEndedRuns removed the
        // others): any other row is a new run.
        auto known = m_runs.find(r.values[SniffedQuery::kThreadId].ToInt64());
        // The thread alone is not enough: the statement and the schema must be the same too. If
        // either differs, the row becomes a new execution with key 0 until its snapshot is
        // inserted.
        const int running = known != m_runs.end() && known->second.id.Compare(id.GetText()) == 0 &&
                            known->second.db.Compare(r.values[SniffedQuery::kDb].GetText()) == 0;
        r.values[SniffedQuery::kId].SetAs(id);
        if (running) {
            *start = known->second.uptime.ToInt64();
            r.values[SniffedQuery::kPkeyId].SetAs(known->second.pkeyid);
        } else {
            SetNumber(r.values[SniffedQuery::kPkeyId], 0);
        }
        SetNumber(r.values[SniffedQuery::kUptime], *start);
        *found = mode == 1 ? !running : 1;
        return 1;
    }
    // The way taken when the last pass is not known, as in the first round or after a failed one.
    // The stored snapshots are then the only source, and the decision rests on start and age
    // instead of on the remembered run.
    int64_t storedStart = 0, storedTime = 0;
    if (!FindSnapshot(r, id, *start, &storedStart, &storedTime)) return 0;
    r.values[SniffedQuery::kId].SetAs(id);
    // A stored start of 0 means that FindSnapshot found nothing.
    const int running = storedStart > 0 && IsRunningExecution(*start, storedStart, storedTime,
                                                              r.values[SniffedQuery::kQueryTime].ToInt64());
    if (running) *start = storedStart;
    else SetNumber(r.values[SniffedQuery::kPkeyId], 0);
    // Holds the stored start for a continued execution and the derived one for a new execution.
    // Snapshot, current_queries and notice rows are all addressed by this value, so it must stay
    // the same as long as the execution lasts.
    SetNumber(r.values[SniffedQuery::kUptime], *start);
    *found = mode == 1 ? !running : 1;
    return 1;
}

// Compares a row with the newest stored snapshot of the same statement, thread and schema. Say
// that one started at 1000 and was stored with 5 seconds. A row with start 1000 or earlier is the
// same execution. With start 1001, a time of 6 still is, a time of 2 is not, and a time of 5 only
// if the last pass was less than a second ago.
int ProcessListSniffer::IsRunningExecution(int64_t start, int64_t storedStart, int64_t storedTime,
                                           int64_t time) const {
    // The thread's next execution starts after the stored one: a start read at or before the
    // stored one is that execution.
    if (start <= storedStart) return 1;
    if (time > storedTime) return 1;
    // Time never goes back within one execution: a lower one is the thread's next execution.
    if (time < storedTime) return 0;
    // Time did not grow since the last sighting: the same execution only when that pass lies less
    // than a second back (else the thread ended it and started the statement again).
    return m_passes > 1 && m_passMs - m_previousPassMs < kSecondMs;
}

// Answers 1 also when nothing is found; storedStart, storedTime and the key in r are then 0. A 0
// stands for a database error.
int ProcessListSniffer::FindSnapshot(SniffedQuery& r, const qxString& id, int64_t start, int64_t* storedStart,
                                     int64_t* storedTime) {
    // The latest execution of the statement on the thread and schema, unless it started more than
    // the jitter before this one.
    if (!PrepareCached(&m_findSnapshot,
                       "SELECT [pkeyid], [uptime], [querytime] FROM [query_snapshot] WHERE [id] = ? AND [threadid] = "
                       "? AND [db] = ? AND [uptime] >= ? ORDER BY [uptime] DESC LIMIT 1",
                       "FindSnapshot: Unable to prepare SQLite query - %s"))
        return 0;
    m_db->BindInt64(&m_findSnapshot, 1, id.ToInt64());
    m_db->BindInt64(&m_findSnapshot, 2, r.values[SniffedQuery::kThreadId].ToInt64());
    BindValue(*m_db, &m_findSnapshot, 3, r.values[SniffedQuery::kDb]);
    // The lower bound leaves room for the rounding of start, so an execution whose derived start
    // has moved on by up to the jitter is still found. IsRunningExecution then decides whether it
    // is the same one.
    m_db->BindInt64(&m_findSnapshot, 4, start - kStartJitter);
    if (!m_db->Step(&m_findSnapshot, 1)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "FindSnapshot: Unable to execute SQLite query - %s",
                   m_db->GetErrorText());
        m_db->Reset(&m_findSnapshot);
        return 0;
    }
    *storedStart = 0;
    *storedTime = 0;
    int64_t pkeyid = 0;
    if (m_db->GetLastResult() == SQLITE_ROW) {
        pkeyid = m_db->GetInt64(&m_findSnapshot, 0);
        *storedStart = m_db->GetInt64(&m_findSnapshot, 1);
        *storedTime = m_db->GetInt64(&m_findSnapshot, 2);
    }
    SetNumber(r.values[SniffedQuery::kPkeyId], pkeyid);
    m_db->Reset(&m_findSnapshot);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// current_queries: overview feed and upkeep

int ProcessListSniffer::RunOnCurrent(sqlite3_stmt** slot, const char* sql, const char* failure) {
    // Runs a cached statement on current_queries, or answers 0 when no such database is attached.
    return m_currentDb ? RunCached(slot, sql, failure, m_currentDb) : 0;
}

// Feeds each running row to the overview: as a new execution when its is_addedtoqueries flag is
// set, else as time added to one already counted. ResetCurrentQueries clears that flag at the end
// of the pass, so an execution is not counted again when it is next seen.
int ProcessListSniffer::UpdateOverviewFromCurrentQueries() {
    if (!m_currentDb) return 0;
    if (!m_selectOverview &&
        !m_currentDb->Prepare(&m_selectOverview, "SELECT crc, q_id, query, thread_id, time, diff, uptime, "
                                                 "is_addedtoqueries, is_new FROM current_queries where is_running = 1")) {
        qxLogError(kSource, __LINE__, -1, GetServerName(),
                   "UpdateOverviewFromCurrentQueries: Unable to prepare SQLite query - %s", m_currentDb->GetErrorText());
        return 0;
    }
    SniffedQuery q;
    ClearSniffedQuery(q);
    int ok = 1;
    for (;;) {
        if (!m_currentDb->Step(&m_selectOverview, 1)) {
            ok = 0;
            break;
        }
        // A step that succeeds without a row is the regular end of the rows; a failed step was
        // caught above.
        if (m_currentDb->GetLastResult() != SQLITE_ROW) break;
        q.crc = m_currentDb->GetInt64(&m_selectOverview, 0);
        SetNumber(q.values[SniffedQuery::kId], m_currentDb->GetInt64(&m_selectOverview, 1));
        q.replacedquery.SetAs(TextOr(m_currentDb->GetText(&m_selectOverview, 2), ""));
        SetNumber(q.values[SniffedQuery::kThreadId], m_currentDb->GetInt64(&m_selectOverview, 3));
        SetSeconds(q.values[SniffedQuery::kQueryTime], m_currentDb->GetDouble(&m_selectOverview, 4));
        SetSeconds(q.values[SniffedQuery::kTimeDelta], m_currentDb->GetDouble(&m_selectOverview, 5));
        SetNumber(q.values[SniffedQuery::kUptime], m_currentDb->GetInt64(&m_selectOverview, 6));
        // One row stands for one execution, so its first sighting is its own start and its count
        // is 1. Merging with earlier executions is left to the overview methods.
        q.values[SniffedQuery::kFirstSeen].SetAs(q.values[SniffedQuery::kUptime]);
        q.values[SniffedQuery::kCount].SetAs("1");
        if (m_currentDb->GetInt(&m_selectOverview, 7)) HandleOverviewQueries(q, m_currentDb->GetInt(&m_selectOverview, 8));
        else HandleUpdateOverviewQueries(q, 0);
        ClearSniffedQuery(q);
    }
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(),
                   "UpdateOverviewFromCurrentQueries: Unable to execute SQLite query - %s", m_currentDb->GetErrorText());
    m_currentDb->Reset(&m_selectOverview);
    return ok;
}

// Removes the rows not marked as running since the last reset. Has to run after the ended runs
// were completed and before the marks are cleared.
int ProcessListSniffer::DeleteFinishedQueries() {
    return RunOnCurrent(&m_deleteFinished, "DELETE From [current_queries] where is_running = 0",
                        "DeleteFinishedQueries: Unable to execute SQLite query");
}

// Clears both marks for the next pass. Rows that are not marked again by then are treated as
// finished.
int ProcessListSniffer::ResetCurrentQueries() {
    return RunOnCurrent(&m_resetCurrent, "UPDATE [current_queries] SET is_running = 0, is_addedtoqueries = 0",
                        "ResetCurrentQueries: Unable to execute SQLite query");
}

// ---------------------------------------------------------------------------------------------
// Profiler pass

void ProcessListSniffer::AttachToSession(const qxSQLiteDB& sessionDb, qxSQLite* memoryDb,
                                         const ConnectionDetails* details, int profilerKind) {
    BindToSession(sessionDb, memoryDb, details, profilerKind);
}

// The profiler's counterpart of SniffProcessList, over a result read by the caller. The steps and
// their order are the same, but the rows go to the session's aggregate tables. Returns 0 when a
// row or an ended run could not be stored; the runs are then forgotten, so the next pass starts
// from the stored snapshots.
int ProcessListSniffer::ProcessRealTimeResult(MYSQL_RES* result) {
    // The caller's result is current only for this pass; it is never freed here.
    MYSQL_RES* previous = m_mysql.GetResult();
    // Borrowed so that the row methods can read it through m_mysql. Every way out has to put the
    // previous result back, or m_mysql would keep a pointer to a result that the caller is free to
    // release.
    m_mysql.SetResult(result);
    // The caller may have read the rows already. Seeking works only on a completely stored result,
    // and the result must not be null.
    mysql_data_seek(result, 0);
    BeginPass();
    if (!FinishEndedRuns()) {
        ForgetRuns();
        m_mysql.SetResult(previous);
        return 0;
    }
    SniffedQuery r;
    ClearSniffedQuery(r);
    int stored = 0;
    while (m_mysql.FetchRow()) {
        if (!AcceptProfilerRow()) continue;
        ReadProcessListRow(r);
        if (r.query.GetLength()) {
            const std::string info = r.query.GetText();
            if (!StoreRow(r)) {
                ForgetRuns();
                m_mysql.SetResult(previous);
                return 0;
            }
            NoteRun(r, info);
            stored = 1;
        }
        ClearSniffedQuery(r);
    }
    if (!FinishUnseenRuns()) {
        ForgetRuns();
        m_mysql.SetResult(previous);
        return 0;
    }
    m_runsKnown = 1;
    // Skipped when no row was stored, since then nothing can be marked as running. The two
    // clean-up steps below still run, so rows of finished executions go away in an idle pass as
    // well.
    if (stored) AggregateCurrentQueries();
    DeleteFinishedQueries();
    ResetCurrentQueries();
    m_mysql.SetResult(previous);
    return 1;
}

// Folds the running rows of current_queries into the totals by statement, user and schema. Each
// row goes into the table of all executions, and once its time exceeds the threshold also into the
// one of slow executions.
int ProcessListSniffer::AggregateCurrentQueries() {
    if (!m_currentDb) return 0;
    int slow = g_ConfigMgr ? g_ConfigMgr->GetRtSlowQueryTime() : 10;
    if (slow < 1) slow = 10;
    if (!m_selectProfiler &&
        !m_currentDb->Prepare(&m_selectProfiler, "SELECT q_id, thread_id, uptime, time, diff, user_host, db, "
                                                 "is_addedtoqueries, is_addedtoslowqueries FROM current_queries where "
                                                 "is_running = 1")) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "AggregateCurrentQueries: Unable to prepare SQLite query - %s",
                   m_currentDb->GetErrorText());
        return 0;
    }
    // The rows are read first: the folding updates current_queries itself.
    struct Row {
        SniffedQuery q;
        int added;
        int addedSlow;
        double time;
    };
    // A deque, because it grows without moving the rows it already holds.
    std::deque<Row> rows;
    int ok = 1;
    for (;;) {
        if (!m_currentDb->Step(&m_selectProfiler, 1)) {
            ok = 0;
            break;
        }
        if (m_currentDb->GetLastResult() != SQLITE_ROW) break;
        rows.emplace_back();
        Row& row = rows.back();
        SniffedQuery& q = row.q;
        SetNumber(q.values[SniffedQuery::kId], m_currentDb->GetInt64(&m_selectProfiler, 0));
        SetNumber(q.values[SniffedQuery::kThreadId], m_currentDb->GetInt64(&m_selectProfiler, 1));
        SetNumber(q.values[SniffedQuery::kUptime], m_currentDb->GetInt64(&m_selectProfiler, 2));
        row.time = m_currentDb->GetDouble(&m_selectProfiler, 3);
        SetSeconds(q.values[SniffedQuery::kQueryTime], row.time);
        SetSeconds(q.values[SniffedQuery::kTimeDelta], m_currentDb->GetDouble(&m_selectProfiler, 4));
        q.values[SniffedQuery::kUser].SetAs(TextOr(m_currentDb->GetText(&m_selectProfiler, 5), ""));
        q.values[SniffedQuery::kDb].SetAs(TextOr(m_currentDb->GetText(&m_selectProfiler, 6), ""));
        row.added = m_currentDb->GetInt(&m_selectProfiler, 7);
        row.addedSlow = m_currentDb->GetInt(&m_selectProfiler, 8);
    }
    m_currentDb->Reset(&m_selectProfiler);
    if (!ok) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "AggregateCurrentQueries: Unable to execute SQLite query - %s",
                   m_currentDb->GetErrorText());
        return 0;
    }
    for (Row& row : rows) {
        // The first time an execution is seen it adds one to the count with its full time; after
        // that only the time since the last pass is added. An execution seen at 3, 5 and 8 seconds
        // thus adds 3, 2 and 3, which makes one execution of 8 seconds.
        if (row.added) AddExecutionToAggregate(row.q, 0);
        else AddTimeToAggregate(row.q, 0);
        if (row.time > slow) {
            // The flag means not yet counted as slow. With a threshold of 10, an execution seen at
            // 8, 12 and 15 seconds is left out at 8, counted with its full 12 seconds at the
            // second sighting, and adds 3 at the third.
            if (row.addedSlow) AddExecutionToAggregate(row.q, 1);
            else AddTimeToAggregate(row.q, 1);
            // Cleared after each use, so that the next pass adds only the new time.
            ClearSlowFlag(row.q);
        }
    }
    return 1;
}

int ProcessListSniffer::ClearSlowFlag(SniffedQuery& r) {
    // The execution's own row: another thread's execution of the statement that started in the same
    // second is counted as slow when its own time gets there.
    if (!m_clearSlow && !m_currentDb->Prepare(&m_clearSlow, "UPDATE [current_queries] SET is_addedtoslowqueries = 0 "
                                                            "WHERE thread_id = ? AND q_id = ? AND [uptime] = ?"))
        return 0;
    m_currentDb->BindInt64(&m_clearSlow, 1, r.values[SniffedQuery::kThreadId].ToInt64());
    m_currentDb->BindInt64(&m_clearSlow, 2, r.values[SniffedQuery::kId].ToInt64());
    BindValue(*m_currentDb, &m_clearSlow, 3, r.values[SniffedQuery::kUptime]);
    const int ok = m_currentDb->Step(&m_clearSlow, 1);
    m_currentDb->Reset(&m_clearSlow);
    return ok;
}

// Counts one execution in the table of its kind: 0 for all, anything else for the slow ones. If
// there is no row for this statement, user and schema yet, one is inserted; otherwise its totals
// grow by this execution.
int ProcessListSniffer::AddExecutionToAggregate(SniffedQuery& r, int kind) {
    const char* table = kAggregateTables[kind ? 1 : 0];
    const int k = kind ? 1 : 0;
    qxString sql;
    // A table name cannot be bound as a parameter, so each kind has a statement of its own,
    // prepared at first use and kept.
    if (!m_aggregateExists[k]) {
        sql.Sprintf("SELECT 1 FROM [%s] WHERE q_id = ? AND user_host = ? AND db = ?", table);
        if (!m_currentDb->Prepare(&m_aggregateExists[k], sql)) return 0;
    }
    const int64_t id = r.values[SniffedQuery::kId].ToInt64();
    m_currentDb->BindInt64(&m_aggregateExists[k], 1, id);
    BindValue(*m_currentDb, &m_aggregateExists[k], 2, r.values[SniffedQuery::kUser]);
    BindValue(*m_currentDb, &m_aggregateExists[k], 3, r.values[SniffedQuery::kDb]);
    if (!m_currentDb->Step(&m_aggregateExists[k], 1)) {
        m_currentDb->Reset(&m_aggregateExists[k]);
        return 0;
    }
    const int found = m_currentDb->GetLastResult() == SQLITE_ROW;
    // Reset before the table is changed, so that the finished lookup does not stay open while the
    // insert or update below runs.
    m_currentDb->Reset(&m_aggregateExists[k]);
    if (!found) {
        InsertIntoAggregateTable(r, kind);
        return 1;
    }
    // The executions of a statement need not come in the order of their starts (the first pass
    // finds them in thread order): the first and last starts are the extremes, as a rebuild from
    // the session file gives them.
    sqlite3_stmt** slot = &m_countExecution[k];
    if (!*slot) {
        sql.Sprintf("UPDATE %s SET [totaltime] = [totaltime] + ?, [maxtime] = MAX([maxtime], ?), [count] = [count] + "
                    "1, [firstseen] = MIN([firstseen], ?), [lastseen] = MAX([lastseen], ?), is_read = 0 WHERE q_id = ? "
                    "AND user_host = ? AND db = ?",
                    table);
        if (!m_currentDb->Prepare(slot, sql)) return 0;
    }
    // Example: a row with first and last start 100 meets an execution that started at 90. The
    // first start becomes 90 and the last one stays 100.
    const int64_t uptime = r.values[SniffedQuery::kUptime].ToInt64();
    const double time = ToNumber(r.values[SniffedQuery::kQueryTime]);
    m_currentDb->BindDouble(slot, 1, time);
    m_currentDb->BindDouble(slot, 2, time);
    m_currentDb->BindInt64(slot, 3, uptime);
    m_currentDb->BindInt64(slot, 4, uptime);
    m_currentDb->BindInt64(slot, 5, id);
    BindValue(*m_currentDb, slot, 6, r.values[SniffedQuery::kUser]);
    BindValue(*m_currentDb, slot, 7, r.values[SniffedQuery::kDb]);
    const int ok = m_currentDb->Step(slot, 1);
    m_currentDb->Reset(slot);
    return ok;
}

// Adds time to an execution that has been counted already, so the count and the two starts stay as
// they are. The total grows by the difference since the last sighting, while the maximum is
// compared with the whole age. If the row does not exist, the update changes nothing and still
// succeeds.
int ProcessListSniffer::AddTimeToAggregate(SniffedQuery& r, int kind) {
    const int k = kind ? 1 : 0;
    if (!m_addTime[k]) {
        qxString sql;
        sql.Sprintf("UPDATE %s SET [totaltime] = [totaltime] + ?, [maxtime] = MAX([maxtime], ?), is_read = 0 WHERE "
                    "q_id = ? AND user_host = ? AND db = ?",
                    kAggregateTables[k]);
        if (!m_currentDb->Prepare(&m_addTime[k], sql)) return 0;
    }
    m_currentDb->BindDouble(&m_addTime[k], 1, ToNumber(r.values[SniffedQuery::kTimeDelta]));
    m_currentDb->BindDouble(&m_addTime[k], 2, ToNumber(r.values[SniffedQuery::kQueryTime]));
    m_currentDb->BindInt64(&m_addTime[k], 3, r.values[SniffedQuery::kId].ToInt64());
    BindValue(*m_currentDb, &m_addTime[k], 4, r.values[SniffedQuery::kUser]);
    BindValue(*m_currentDb, &m_addTime[k], 5, r.values[SniffedQuery::kDb]);
    const int ok = m_currentDb->Step(&m_addTime[k], 1);
    m_currentDb->Reset(&m_addTime[k]);
    return ok;
}

int ProcessListSniffer::InsertIntoAggregateTable(SniffedQuery& r, int kind) {
    const int k = kind ? 1 : 0;
    if (!m_insertAggregate[k]) {
        const char* sql = k ? "INSERT INTO [temp_aggr_slowqueries] ('user_host', 'count', 'totaltime', 'maxtime', 'db', "
                              "'firstseen', 'lastseen', 'q_id', 'is_read') VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)"
                            : "INSERT INTO [temp_aggr_queries] ('user_host', 'count', 'totaltime', 'maxtime', 'db', "
                              "'firstseen', 'lastseen', 'q_id') VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
        if (!m_currentDb->Prepare(&m_insertAggregate[k], sql)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertIntoAggregateTable: Prepare Failed");
            return 0;
        }
    }
    sqlite3_stmt** slot = &m_insertAggregate[k];
    // The first execution is at once the total and the longest one, and its start is both the
    // first and the last. Later ones are merged in by AddExecutionToAggregate.
    const double time = ToNumber(r.values[SniffedQuery::kQueryTime]);
    const int64_t uptime = r.values[SniffedQuery::kUptime].ToInt64();
    BindValue(*m_currentDb, slot, 1, r.values[SniffedQuery::kUser]);
    m_currentDb->BindInt(slot, 2, 1);
    m_currentDb->BindDouble(slot, 3, time);
    m_currentDb->BindDouble(slot, 4, time);
    BindValue(*m_currentDb, slot, 5, r.values[SniffedQuery::kDb]);
    m_currentDb->BindInt64(slot, 6, uptime);
    m_currentDb->BindInt64(slot, 7, uptime);
    m_currentDb->BindInt64(slot, 8, r.values[SniffedQuery::kId].ToInt64());
    const int ok = m_currentDb->Step(slot, 0);
    if (!ok) qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertIntoAggregateTable: Step Failed");
    m_currentDb->Reset(slot);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Long-running check

const char* ProcessListSniffer::GetLongQueryActionName(int action) {
    // The numbers work as bits: 1 is the notice, 2 is the kill and 3 is both. AddToLongQueryLog
    // relies on this when it combines two actions, and it reads the stored names back by comparing
    // with these texts, so a changed text would no longer match older rows.
    switch (action) {
    case 1: return "Notify";
    case 2: return "Kill";
    case 3: return "Notify and Kill";
    default: return "";
    }
}

int ProcessListSniffer::IsLockState(const char* state) {
    static const char* const kStates[] = {"Locked", "Waiting for table metadata lock", "Waiting for table level lock",
                                          "System lock", "Table lock"};
    // A missing state is not a lock. The others are compared as whole texts in any letter case, so
    // a state that merely contains one of these words does not count.
    if (!state) return 0;
    for (const char* lock : kStates)
        if (strcasecmp(state, lock) == 0) return 1;
    return 0;
}

int ProcessListSniffer::ParseThreadId(const char* text, uint64_t* id) {
    // strtoull would accept leading spaces and a sign, and would turn "-1" into a huge number.
    // Demanding a digit first rules that out, as well as an empty text.
    if (!text || *text < '0' || *text > '9') return 0;
    // strtoull reports an overflow only through errno and does not clear it on success, so an old
    // value would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text, &end, 10);
    // The whole text has to be the number: "12a" is refused because the end pointer does not stand
    // at the terminator.
    if (errno || !end || *end) return 0;
    *id = value;
    return 1;
}

int ProcessListSniffer::KillThreadOnServer(const ConnectionDetails& server, qxMysql& mysql, uint64_t threadId,
                                           int* sent) {
    // Decides between the two ways to end a thread. On Amazon RDS it is done through the procedure
    // mysql.rds_kill; elsewhere a plain KILL is sent. The server is asked only if the settings do
    // not say RDS and have no base directory.
    int rds = server.platformFlag == 1;
    if (!rds && server.basedir.GetLength() == 0 && g_ConfigMgr) rds = g_ConfigMgr->IsRDS(server, mysql);
    qxString sql;
    if (rds) sql.Sprintf("CALL mysql.rds_kill(%llu)", static_cast<unsigned long long>(threadId));
    else sql.Sprintf("Kill %llu", static_cast<unsigned long long>(threadId));
    *sent = mysql.Execute(sql.GetText());
    // The out value sent separates a statement that could not be executed from one that ran
    // without success; KillLongRunningQuery logs an extra line for the first case.
    if (!*sent) return 0;
    MYSQL_RES* result = mysql.StoreResult();
    // KILL returns no rows, so a missing result is normal. It is a failure only together with an
    // affected-row count of all ones, the client library's sign for an error.
    const int ok = result != nullptr || mysql.GetAffectedRows() != static_cast<uint64_t>(-1);
    if (result) mysql.FreeResult();
    // A procedure call ends with a status result of its own.
    while (mysql.NextResult() == 0) mysql.FreeResult(mysql.StoreResult());
    return ok;
}

int ProcessListSniffer::CompileLongQueryFilters() {
    // The patterns are built at the first long statement and then kept. As long as the flag is
    // set, changed settings do not reach them. Without settings nothing is compiled and the answer
    // is 0.
    if (m_filtersCompiled || !m_details) return m_filtersCompiled;
    m_filtersCompiled = 1;
    const SnifferSettings& s = m_details->sniffer;
    CompileGlobList(s.sniffer_ignoreuser, m_ignoreUserGlobs);
    CompileGlobList(s.sniffer_ignorehost, m_ignoreHostGlobs);
    qxString ignore;
    ignore.SetAs(s.ignore_queries);
    ignore.Trim();
    if (ignore.GetLength()) {
        qxString pattern;
        // The setting is a glob, so it is turned into a regular expression first. An empty setting
        // leaves m_ignoreQueries uncompiled, which MatchesIgnoreQueries takes as no filter.
        RegexFromGlob(ignore.GetText(), static_cast<int>(ignore.GetLength()), pattern);
        if (!m_ignoreQueries.Compile(pattern.GetText(), kPatternOptions, m_errorText))
            qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", m_errorText.GetText());
    }
    m_commentTag.Compile("\\{Qorvalslowquerytime.*?\\}", kPatternOptions, m_errorText);
    m_digits.Compile("\\d{1,}", 0x800, m_errorText);
    return 1;
}

// 1 when the statement names ignore_queries (also when the match gave up: such a statement is
// left alone rather than killed).
int ProcessListSniffer::MatchesIgnoreQueries(const char* statement) {
    if (!m_ignoreQueries.IsCompiled()) return 0;
    // A positive result is a match. Other negative results than a reached limit mean that the
    // statement is not on the list.
    const int rc = m_ignoreQueries.Match(statement, static_cast<int>(strlen(statement)));
    return rc > 0 || qxRegex::IsLimitHit(rc);
}

// 1 with *threshold when the statement carries a comment tag with digits.
int ProcessListSniffer::CommentThreshold(const char* statement, int64_t* threshold) {
    int vector[30];
    const int length = static_cast<int>(strlen(statement));
    // PCRE puts the start and end of the whole match into the first two numbers. The digits are
    // then searched within that part alone, so a number elsewhere in the statement cannot become
    // the threshold.
    if (m_commentTag.Match(statement, length, vector, 30) <= 0) return 0;
    const char* tag = statement + vector[0];
    const int tagLength = vector[1] - vector[0];
    int digits[30];
    if (m_digits.Match(tag, tagLength, digits, 30) <= 0) return 0;
    qxString number;
    number.SetAs(tag + digits[0], digits[1] - digits[0]);
    *threshold = strtoll(number.GetText(), nullptr, 10);
    qxLogError(kSource, __LINE__, static_cast<int>(*threshold), nullptr, "Long query time in comments");
    return 1;
}

// Applies the settings to one stored execution and, if it is too long, queues a kill, records a
// notice or does both. The cheap tests come first, so the patterns run only for statements over
// the limit. Returns 0 when the execution is left alone or its notice could not be recorded.
int ProcessListSniffer::CheckLongRunningQuery(SniffedQuery& r) {
    if (!m_details) return 0;
    const SnifferSettings& s = m_details->sniffer;
    if (!s.sniffer_ismonitor_longquery) return 0;
    const int64_t time = r.values[SniffedQuery::kQueryTime].ToInt64();
    // The time must exceed the limit: with 60 seconds configured, 60 is still fine and 61 is long.
    // The fraction of a second is dropped before comparing.
    if (time <= s.sniffer_longquery_time) return 0;
    CompileLongQueryFilters();
    const char* statement = r.query.GetText();
    int64_t tagged = 0;
    // A tag in the statement can raise the limit but not lower it, because the configured one was
    // tested before. With 60 configured and a tag of 300, the statement is left alone up to 300
    // seconds; a tag of 10 changes nothing.
    if (CommentThreshold(statement, &tagged) && time <= tagged) return 0;
    int limitHit = 0;
    if (!m_ignoreUserGlobs.empty() && MatchGlobs(m_ignoreUserGlobs, r.values[SniffedQuery::kUser].GetText(), &limitHit))
        return 0;
    if (!m_ignoreHostGlobs.empty() && MatchGlobs(m_ignoreHostGlobs, r.values[SniffedQuery::kHost].GetText(), &limitHit))
        return 0;
    // A pattern that gave up gives no clear answer, so the execution is treated as if it were on
    // the ignore list.
    if (limitHit) return 0;
    if (MatchesIgnoreQueries(statement)) return 0;
    // With this setting on, only executions that wait for one of the known locks are handled.
    if (s.sniffer_ismonitor_lockedquery && !IsLockState(r.values[SniffedQuery::kState].GetText())) return 0;
    uint64_t threadId = 0;
    if (!ParseThreadId(r.values[SniffedQuery::kThreadId].GetText(), &threadId)) return 0;

    // With action 3 the kill is queued before the notice is recorded, so a failing notice table
    // does not prevent the kill.
    const int action = s.sniffer_longquery_action;
    if (action == 2 || action == 3) {
        // Killed after the round's commit, so no kill runs under the store's write lock.
        m_pendingKills.emplace_back();
        PendingKill& kill = m_pendingKills.back();
        kill.threadId = threadId;
        kill.querytime = time;
        qxString fingerprint;
        // KillLongRunningQuery computes the same identity from what the thread runs then, and the
        // two must match. Both calls therefore need the same arguments.
        kill.identity = ComputeQueryIdentity(r.query, 0, kQueryIdentityBound, fingerprint);
        kill.pkeyid.SetAs(r.values[SniffedQuery::kPkeyId]);
    }
    if (action != 1 && action != 3) return 1;
    int inserted = 0;
    // A refused insert means that the execution is in the table already. Its time and key are then
    // refreshed, so that a notice composed later names the current duration.
    if (!InsertIntoNotifyTable(r, &inserted)) return 0;
    if (!inserted) UpdateQueryTimeIntoNotifyTable(r);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Kill

int ProcessListSniffer::RunPendingKills() {
    int killed = 0;
    std::deque<PendingKill> kills;
    // The queue is emptied first and worked off from a local copy. Kills left over when the thread
    // is stopped go away with the copy and are not tried later.
    kills.swap(m_pendingKills);
    for (PendingKill& kill : kills) {
        if (Stopped()) break;
        SniffedQuery r;
        ClearSniffedQuery(r);
        SetNumber(r.values[SniffedQuery::kPkeyId], kill.pkeyid.ToInt64());
        r.values[SniffedQuery::kThreadId].Sprintf("%llu", static_cast<unsigned long long>(kill.threadId));
        r.values[SniffedQuery::kQueryTime].Sprintf("%" PRId64, kill.querytime);
        // The identity travels in crc here; KillLongRunningQuery compares it with the one it reads
        // from the server.
        r.crc = kill.identity;
        killed += KillLongRunningQuery(r);
    }
    return killed;
}

// Kills one execution over a connection of its own, after checking on the server that the thread
// still runs it. Returns 1 only when the server accepted the kill. In the other cases nothing is
// queued again here; an execution that goes on is found again by a later round.
int ProcessListSniffer::KillLongRunningQuery(SniffedQuery& r) {
    if (!m_details || Stopped()) return 0;
    uint64_t threadId = 0;
    if (!ParseThreadId(r.values[SniffedQuery::kThreadId].GetText(), &threadId)) return 0;
    qxMysql mysql(g_MainLog, GetServerName(), 0);
    mysql.SetStopEvent(m_stopEvent);
    // The kill connection's socket joins the thread's cut hook while it is open.
    struct CutGuard {
        SocketCutter& cutter;
        int socket = -1;
        // The guard is declared after mysql and is therefore destroyed before it. The socket
        // leaves the cutter while it is still open; otherwise the cutter could hit a descriptor
        // that has been closed and given to another connection.
        ~CutGuard() {
            if (socket >= 0) cutter.Remove(socket);
        }
    } guard{m_cutter};
    if (!mysql.Connect(m_details->mysql, -1, 0, 0, nullptr, 60)) {
        if (!Stopped())
            qxLogError(kSource, __LINE__, -1, GetServerName(), "KillLongRunningQuery: Connection to MySQL failed");
        return 0;
    }
    if (mysql.GetHandle()) {
        guard.socket = static_cast<int>(mysql_get_socket(mysql.GetHandle()));
        // Registered after the connection is up, as there is no socket before. The stop test that
        // follows catches a stop that came in the meantime.
        if (guard.socket >= 0) m_cutter.Add(guard.socket);
    }
    if (Stopped()) return 0;
    if (m_details->is_rds == 2 && mysql.Execute("SET SESSION autocommit=1;")) mysql.FreeResult(mysql.StoreResult());

    // Called right before the check below, so a test can change what the thread does between
    // sighting and kill.
    if (BeforeKillHook hook = s_beforeKill.load()) hook(threadId);
    // The thread may have moved on since it was sighted: kill it only while it still runs the
    // same statement, at least as long as then.
    qxString sql;
    sql.Sprintf("SELECT INFO, TIME FROM information_schema.PROCESSLIST WHERE ID = %llu",
                static_cast<unsigned long long>(threadId));
    // Stays 0 when the query returns no row, which means that the thread is gone. That is logged
    // as not killed, whereas a failing query is logged with the server's error.
    int same = 0;
    if (mysql.Execute(sql.GetText()) && mysql.StoreResult()) {
        if (mysql.FetchRow()) {
            qxString info(TextOr(mysql.GetValue(0), ""));  // NOLINT
            RedactSecrets(info);
            qxString fingerprint;
            const int64_t identity = ComputeQueryIdentity(info, 0, kQueryIdentityBound, fingerprint);
            const char* time = mysql.GetValue(1);
            // A thread without a statement has a null INFO and is spared. The time must not have
            // gone down: sighted at 120 seconds, the thread is killed at 121, but not at 3, since
            // then it has started the same statement again.
            same = mysql.GetValue(0) && identity == r.crc && time &&
                   strtoll(time, nullptr, 10) >= r.values[SniffedQuery::kQueryTime].ToInt64();
        }
        mysql.FreeResult();
    } else {
        qxLogError(kSource, __LINE__, mysql.GetErrorNumber(), GetServerName(), "KillLongRunningQuery: %s",
                   mysql.GetErrorText());
        return 0;
    }
    if (!same) {
        qxLogError(kSource, __LINE__, -1, GetServerName(),
                   "KillLongRunningQuery: Thread(id:%llu) no longer runs the statement found long; not killed",
                   static_cast<unsigned long long>(threadId));
        return 0;
    }
    if (Stopped()) return 0;

    int sent = 0;
    if (!KillThreadOnServer(*m_details, mysql, threadId, &sent)) {
        if (Stopped()) return 0;
        if (!sent) qxLogError(kSource, __LINE__, -1, GetServerName(), "KillLongRunningQuery: Query execution failed");
        qxLogError(kSource, __LINE__, mysql.GetErrorNumber(), GetServerName(), "%s", mysql.GetErrorText());
        return 0;
    }
    // Every kill is recorded, also when the statement is noticed as well (action 3).
    InsertIntoLongQueryLog(r.values[SniffedQuery::kPkeyId], CurrentTime(), kLoggedKill);
    qxString done;
    done.Sprintf("Thread(id:%llu) killed successfully!", static_cast<unsigned long long>(threadId));
    qxLogMsg(done.GetText());
    return 1;
}

// ---------------------------------------------------------------------------------------------
// processlist_notify and long_query_log

int ProcessListSniffer::CreateNotifyTable() {
    // Cleared first, so that any early return leaves the notices switched off. The other methods
    // on processlist_notify test this flag before they touch the database.
    m_notifyTableReady = 0;
    if (!m_details) return 0;
    const SnifferSettings& s = m_details->sniffer;
    // The table is needed only when the action includes a notice, that is 1 or 3.
    if (!s.sniffer_ismonitor_longquery || (s.sniffer_longquery_action != 1 && s.sniffer_longquery_action != 3)) return 0;
    sqlite3_stmt* create = nullptr;
    m_notifyDb->SetServerName(GetServerName());
    // The table lives in memory, so the notice history is lost when this database is closed, and
    // an execution that is still long is then noticed anew.
    if (!m_notifyDb->Open(":memory:", 0, 0) || !m_notifyDb->Prepare(&create, kCreateNotifyTable)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CreateNotifyTable: Unable to open and prepare SQLite statement");
        m_notifyDb->Finalize(&create);
        return 0;
    }
    if (!m_notifyDb->Step(&create, 1)) {
        qxLogError(kSource, __LINE__, -1, GetServerName(), "CreateNotifyTable: Unable to execute SQLite statement");
        m_notifyDb->Finalize(&create);
        return 0;
    }
    m_notifyDb->Finalize(&create);
    m_notifyTableReady = 1;
    return 1;
}

int ProcessListSniffer::NotifyStatement(sqlite3_stmt** slot, const char* sql, const char* failure) {
    // Prepared once and kept in its slot; the destructor finalizes the slots. The failure text is
    // logged only when preparing fails, so the callers can simply return.
    if (*slot) return 1;
    if (m_notifyDb->Prepare(slot, sql)) return 1;
    qxLogError(kSource, __LINE__, -1, GetServerName(), "%s", failure);
    return 0;
}

// Adds an execution that has not been noticed yet. The return value says whether the insert was
// tried, and inserted says whether it took. A step refused because of the primary key is the
// expected case for an execution already listed, so it is not logged.
int ProcessListSniffer::InsertIntoNotifyTable(SniffedQuery& r, int* inserted) {
    *inserted = 0;
    if (!m_notifyTableReady) return 0;
    if (!NotifyStatement(&m_notifyInsert,
                         "INSERT INTO [processlist_notify] ( [id], [threadid], [querystarttime], [querytime], [user], "
                         "[host], [query], [state], [db], [pkeyid]) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         "InsertIntoNotifyTable: Unable to prepare SQLite statement"))
        return 0;
    static const int kValues[] = {SniffedQuery::kId,   SniffedQuery::kThreadId, SniffedQuery::kUptime,
                                  SniffedQuery::kQueryTime, SniffedQuery::kUser, SniffedQuery::kHost};
    // The notices name whole seconds, as the long-running threshold counts them.
    qxString whole;
    SetNumber(whole, r.values[SniffedQuery::kQueryTime].ToInt64());
    int index = 1;
    // The order of kValues has to follow the first six columns of the insert; the remaining four
    // are bound one by one after the loop with the same running index.
    for (int value : kValues)
        BindValue(*m_notifyDb, &m_notifyInsert, index++, value == SniffedQuery::kQueryTime ? whole : r.values[value]);
    BindValue(*m_notifyDb, &m_notifyInsert, index++, r.query);
    BindValue(*m_notifyDb, &m_notifyInsert, index++, r.values[SniffedQuery::kState]);
    BindValue(*m_notifyDb, &m_notifyInsert, index++, r.values[SniffedQuery::kDb]);
    BindValue(*m_notifyDb, &m_notifyInsert, index++, r.values[SniffedQuery::kPkeyId]);
    *inserted = m_notifyDb->Step(&m_notifyInsert, 0);
    m_notifyDb->Reset(&m_notifyInsert);
    return 1;
}

// Refreshes the time and the snapshot key of a listed execution. notified_time is left alone, so
// an execution that was noticed does not become due again through this update.
int ProcessListSniffer::UpdateQueryTimeIntoNotifyTable(SniffedQuery& r) {
    if (!m_notifyTableReady || Stopped()) return 0;
    if (!NotifyStatement(&m_notifyUpdateTime,
                         "UPDATE [processlist_notify] SET [querytime] = ?, [pkeyid] = ? WHERE [id] = ? AND [threadid] "
                         "= ? AND [querystarttime] = ?",
                         "UpdateQueryTimeIntoNotifyTable: Unable to prepare SQLite statement"))
        return 0;
    qxString whole;
    SetNumber(whole, r.values[SniffedQuery::kQueryTime].ToInt64());
    int index = 1;
    // The first two values are the new ones and the last three the key of the row, in the order of
    // the question marks in the statement.
    for (int value : {SniffedQuery::kQueryTime, SniffedQuery::kPkeyId, SniffedQuery::kId, SniffedQuery::kThreadId,
                      SniffedQuery::kUptime})
        BindValue(*m_notifyDb, &m_notifyUpdateTime, index++,
                  value == SniffedQuery::kQueryTime ? whole : r.values[value]);
    const int ok = m_notifyDb->Step(&m_notifyUpdateTime, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "UpdateQueryTimeIntoNotifyTable: Unable to execute SQLite statement");
    m_notifyDb->Reset(&m_notifyUpdateTime);
    return ok;
}

// Marks the row as noticed at the given second. The pass that follows skips it until
// kRenoticeSeconds have gone by.
int ProcessListSniffer::UpdateNotifiedTimeIntoNotifyTable(LongQueryNotice& n, int64_t time) {
    if (!m_notifyTableReady || Stopped()) return 0;
    if (!NotifyStatement(&m_notifyUpdateNotified,
                         "UPDATE [processlist_notify] SET notified_time = ? WHERE [id] = ? AND [threadid] = ? AND "
                         "[querystarttime] = ?",
                         "UpdateNotifiedTimeIntoNotifyTable: Unable to prepare SQLite statement"))
        return 0;
    qxString when;
    SetNumber(when, time);
    BindValue(*m_notifyDb, &m_notifyUpdateNotified, 1, when);
    BindValue(*m_notifyDb, &m_notifyUpdateNotified, 2, n.id);
    BindValue(*m_notifyDb, &m_notifyUpdateNotified, 3, n.threadid);
    BindValue(*m_notifyDb, &m_notifyUpdateNotified, 4, n.querystarttime);
    const int ok = m_notifyDb->Step(&m_notifyUpdateNotified, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(),
                   "UpdateNotifiedTimeIntoNotifyTable: Unable to execute SQLite statement");
    m_notifyDb->Reset(&m_notifyUpdateNotified);
    return ok;
}

// Removes one execution from the table. If it is still long, the next check inserts it again with
// an empty notified_time, and that makes it due for another notice.
int ProcessListSniffer::DeleteFromNotifyTable(LongQueryNotice& n) {
    if (!m_notifyTableReady || Stopped()) return 0;
    if (!NotifyStatement(&m_notifyDelete,
                         "DELETE FROM [processlist_notify] WHERE [id] = ? AND [threadid] = ? AND [querystarttime] = ?",
                         "DeleteFromNotifyTable: Unable to prepare SQLite statement"))
        return 0;
    BindValue(*m_notifyDb, &m_notifyDelete, 1, n.id);
    BindValue(*m_notifyDb, &m_notifyDelete, 2, n.threadid);
    BindValue(*m_notifyDb, &m_notifyDelete, 3, n.querystarttime);
    const int ok = m_notifyDb->Step(&m_notifyDelete, 1);
    if (!ok) qxLogError(kSource, __LINE__, -1, GetServerName(), "DeleteFromNotifyTable: Unable to execute SQLite statement");
    m_notifyDb->Reset(&m_notifyDelete);
    return ok;
}

// Records what was done to an execution under its snapshot key. The caller gives the single
// action, notice or kill; a row that exists already is extended by AddToLongQueryLog instead of
// being replaced.
int ProcessListSniffer::InsertIntoLongQueryLog(const qxString& id, int64_t time, int done) {
    if (!PrepareCached(&m_insertLongQueryLog, "INSERT INTO [long_query_log] ('id','action','timestamp') VALUES (?,?,?)",
                       "InsertIntoLongQueryLog: Unable to prepare SQLite statement - %s"))
        return 0;
    BindValue(*m_db, &m_insertLongQueryLog, 1, id);
    m_db->BindText(&m_insertLongQueryLog, 2, GetLongQueryActionName(done));
    m_db->BindInt64(&m_insertLongQueryLog, 3, time);
    int ok = m_db->Step(&m_insertLongQueryLog, 0);
    // SQLite may answer with an extended code whose low byte is the basic one. 1555, the code for
    // a violated primary key, is 6 times 256 plus 19, and 19 is SQLITE_CONSTRAINT. Masking covers
    // both forms.
    const int taken = !ok && (m_db->GetLastResult() & 0xff) == SQLITE_CONSTRAINT;
    if (!ok && !taken)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertIntoLongQueryLog: Unable to execute SQLite statement - %s",
                   m_db->GetErrorText());
    m_db->Reset(&m_insertLongQueryLog);
    // The execution has its row already (one row per execution): the row names both actions
    // when this one is new to it ("Notify" and "Kill" make "Notify and Kill").
    return taken ? AddToLongQueryLog(id, done) : ok;
}

// Adds an action to the existing log row of an execution. Its timestamp stays that of the first
// action.
int ProcessListSniffer::AddToLongQueryLog(const qxString& id, int done) {
    sqlite3_stmt* stmt = nullptr;
    if (!m_db->Prepare(&stmt, "SELECT [action] FROM [long_query_log] WHERE [id] = ?")) return 0;
    BindValue(*m_db, &stmt, 1, id);
    int before = -1;
    if (m_db->Step(&stmt, 1) && m_db->GetLastResult() == SQLITE_ROW) {
        const char* label = TextOr(m_db->GetText(&stmt, 0), "");
        // Turns the stored name back into its number, 1 to 3. before stays -1 when the row is
        // missing or the name is another one.
        for (int action = 1; action <= 3 && before < 0; ++action)
            if (strcmp(label, GetLongQueryActionName(action)) == 0) before = action;
    }
    m_db->Finalize(&stmt);
    // A label this system did not write is left as it is.
    if (before < 0 || (before | done) == before) return 1;
    if (!m_db->Prepare(&stmt, "UPDATE [long_query_log] SET [action] = ? WHERE [id] = ?")) return 0;
    m_db->BindText(&stmt, 1, GetLongQueryActionName(before | done));
    BindValue(*m_db, &stmt, 2, id);
    const int ok = m_db->Step(&stmt, 0);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, GetServerName(), "InsertIntoLongQueryLog: Unable to execute SQLite statement - %s",
                   m_db->GetErrorText());
    m_db->Finalize(&stmt);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Notice pass

LongQueryChannels& ProcessListSniffer::Channels() { return m_channels ? *m_channels : NotifierLongQueryChannels(); }

// Composes one common notice for all listed executions that have not been noticed, marks and logs
// each of them and then sends. Rows noticed long ago are deleted, which also clears out executions
// that have ended. Returns 0 when the table is not ready, the read fails or the thread is stopped.
int ProcessListSniffer::HandleLongQueryNotifyOptions() {
    if (!m_notifyTableReady) return 0;
    if (!NotifyStatement(&m_notifySelect,
                         "SELECT [id], [threadid], [querystarttime], [querytime], [user], [host], [query], "
                         "[notified_time], [state], [db], [pkeyid] FROM [processlist_notify]",
                         "HandleLongQueryNotifyOptions: Unable to prepare SQLite statement"))
        return 0;
    if (Stopped()) return 0;
    // The rows are read first: the pass updates and deletes them.
    struct Row {
        LongQueryNotice notice;
        int notified = 0;
        int64_t notifiedTime = 0;
        qxString pkeyid;
    };
    std::deque<Row> rows;
    const char* action = GetLongQueryActionName(m_details->sniffer.sniffer_longquery_action);
    for (;;) {
        if (!m_notifyDb->Step(&m_notifySelect, 1)) {
            qxLogError(kSource, __LINE__, -1, GetServerName(), "HandleLongQueryNotifyOptions: Unable to execute SQLite statement");
            m_notifyDb->Reset(&m_notifySelect);
            return 0;
        }
        if (m_notifyDb->GetLastResult() != SQLITE_ROW) break;
        rows.emplace_back();
        Row& row = rows.back();
        LongQueryNotice& n = row.notice;
        // The order has to match the first seven columns of the select, as they are read by
        // position.
        qxString* fields[] = {&n.id, &n.threadid, &n.querystarttime, &n.querytime, &n.user, &n.host, &n.query};
        for (int i = 0; i < 7; ++i) fields[i]->SetAs(TextOr(m_notifyDb->GetText(&m_notifySelect, i), ""));
        // Null is kept apart from any text, because it alone says that the execution has not been
        // noticed.
        const char* notified = m_notifyDb->GetText(&m_notifySelect, 7);
        row.notified = notified != nullptr;
        row.notifiedTime = notified ? strtoll(notified, nullptr, 10) : 0;
        n.state.SetAs(TextOr(m_notifyDb->GetText(&m_notifySelect, 8), ""));
        n.db.SetAs(TextOr(m_notifyDb->GetText(&m_notifySelect, 9), ""));
        row.pkeyid.SetAs(TextOr(m_notifyDb->GetText(&m_notifySelect, 10), ""));
        // Cuts the statement to the length allowed in a notice. The table keeps the full text.
        if (static_cast<int>(n.query.GetLength()) > m_maxQueryLength)
            n.query.RemoveFromEnd(n.query.GetLength() - m_maxQueryLength);
        n.action.SetAs(action);
    }
    m_notifyDb->Reset(&m_notifySelect);

    NoticeParts parts;
    parts.html.Reserve(65536);
    parts.text.Reserve(65536);
    int count = 0;
    for (Row& row : rows) {
        if (Stopped()) return 0;
        const int64_t now = CurrentTime();
        if (row.notified) {
            // Example: noticed at second 5000, the row stays until 15800 and is deleted by the
            // first pass after that. A statement that is still running is listed again by the next
            // round's check and noticed in that round.
            if (now - row.notifiedTime > kRenoticeSeconds) DeleteFromNotifyTable(row.notice);
            continue;
        }
        // Opens a trap of its own for this execution before its variables are added, so the
        // variables of two executions do not end up in one trap.
        parts.trap.NewTrap();
        ComposeLongQueryNotice(row.notice, parts);
        ++count;
        // The row is marked while the notice is composed, before anything is sent. The outcome of
        // the sending does not change the mark, so the same execution is not announced again in
        // the next round.
        UpdateNotifiedTimeIntoNotifyTable(row.notice, now);
        InsertIntoLongQueryLog(row.pkeyid, now, kLoggedNotice);
    }
    if (Stopped()) return 0;
    // No mail or message goes out when every listed execution has been noticed before.
    if (count) SendLongQueryNotices(count, parts);
    parts.trap.ClearTraps();
    return 1;
}

// Adds one execution to the body of each channel chosen for this server. The conditions are those
// of SendLongQueryNotices and have to stay the same, or a channel would send an empty notice.
void ProcessListSniffer::ComposeLongQueryNotice(LongQueryNotice& n, NoticeParts& parts) {
    static const char kTitle[] = "Long Running Query";
    const SnifferSettings& s = m_details->sniffer;
    qxString captured;
    // With the setting at 1 the channels get the normalised statement. The captured text is put
    // back at the end, so the row is unchanged for the caller.
    if (s.sniffer_notification_show_literals == 1) {
        captured.SetAs(n.query);
        n.query.Clear();
        NormalizeQuery(captured.GetText(), captured.GetLength(), n.query, static_cast<int>(captured.GetLength()));
    }
    LongQueryChannels& channels = Channels();
    if (s.sniffer_longquery_mail == 1) channels.BuildMailBody(*m_details, n, parts.html, parts.text);
    if (s.sniffer_longquery_trap == 1) channels.AddTrapVariables(*m_details, n, parts.trap, kTitle);
    if (s.sniffer_longquery_issend_slack == 1) channels.BuildSlackFields(*m_details, n, parts.slackFields);
    if (s.sniffer_longquery_issend_pagerduty == 1) channels.BuildPagerDutyDetails(*m_details, n, parts.pagerDuty, kTitle);
    if (s.sniffer_notification_show_literals == 1) n.query.SetAs(captured);
}

// Sends what the pass has gathered. A channel is used only if it is chosen for this server and
// also enabled globally; the two are checked separately, because IsNoticePassDue only knows that
// some global channel is on.
void ProcessListSniffer::SendLongQueryNotices(int count, NoticeParts& parts) {
    static const char kTitle[] = "Long Running Query";
    const SnifferSettings& s = m_details->sniffer;
    // Critical when the action is notice and kill, Warning when it is the notice alone. The pass
    // does not run for other actions.
    const char* severity = s.sniffer_longquery_action == 3 ? "Critical" : "Warning";
    qxString note;
    if (count == 1) note.Sprintf("Note: This query has taken more than '%d' seconds", s.sniffer_longquery_time);
    else note.Sprintf("Note: These queries have taken more than '%d' seconds", s.sniffer_longquery_time);
    LongQueryChannels& channels = Channels();
    if (s.sniffer_longquery_mail == 1 && g_ConfigMgr && g_ConfigMgr->IsSmtpEnabled())
        channels.SendMail(*m_details, kTitle, parts.html, parts.text, severity, note.GetText());
    if (s.sniffer_longquery_trap == 1 && g_ConfigMgr && g_ConfigMgr->IsSnmpEnabled())
        channels.SendTrap(*m_details, parts.trap, note.GetText());
    if (s.sniffer_longquery_issend_slack == 1 && g_ConfigMgr && g_ConfigMgr->IsSendToSlack())
        channels.SendSlack(*m_details, kTitle, parts.slackFields, s.sniffer_longquery_slack_rulename.GetText(),
                           note.GetText());
    if (s.sniffer_longquery_issend_pagerduty == 1 && g_ConfigMgr && g_ConfigMgr->IsSendToPagerDuty())
        channels.SendPagerDuty(*m_details, parts.pagerDuty, s.sniffer_longquery_pager_duty_rulename.GetText());
    // Syslog: never written on this platform (ConfigMgr::IsWriteToSyslog is 0).
}
