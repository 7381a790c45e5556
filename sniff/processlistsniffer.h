// ProcessListSniffer: samples "SHOW FULL PROCESSLIST" of one server into its sniffer.data and
// acts on long-running and locked statements.
//
// A background round (Sniff): the process list is read over the sniffer's own session; every
// accepted row is stored in one round transaction (query_master once per text, one
// query_snapshot row per execution whose querytime grows round by round), and while the overview
// is available the running executions feed current_queries and replaced_query_master. Each
// stored row passes the long-running check; kills found during the round run after its commit,
// each on a connection of its own, then the notice pass sends the statements not yet noticed
// (one message per channel) through the server's notifier.
//
// An execution is identified by its thread, statement, schema and start, the sniffer's clock less
// the row's Time. Both are whole seconds read at different instants, so a later pass may read the
// start a second later: the thread's latest execution of the statement in the schema is the one
// still running when its stored start is at most a second earlier, unless then its Time went back
// or did not grow over a second or more (the thread has ended it and runs the statement again).
//
// Within one sniffer the passes keep each thread's run (the execution it was last seen running):
// a thread's row continues its run while it shows the same statement (on MariaDB, the same
// QUERY_ID); a run ends when its thread shows another statement, goes idle or is gone, and the
// run's time is then completed. On MariaDB the process list is read from
// information_schema.PROCESSLIST, whose TIME_MS gives a run's age to the microsecond and whose
// idle thread's TIME_MS, with the QUERY_ID of the statement it ran last, the moment it ended: the
// time is exact. Otherwise the run ended somewhere between its last sighting and this pass, and
// its time is taken at the middle of that span (an estimate; elsewhere, without TIME_MS, the
// span from the first to the last sighting, at least the last Time, plus half the interval).
//
// The profiler pass (AttachToSession, ProcessRealTimeResult) stores a tick's process list into a
// profiler session file and folds the running executions into temp_aggr_queries and
// temp_aggr_slowqueries; no long-running check runs there.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "alerts/notifycontent.h"
#include "sniff/longquerynotice.h"
#include "sniff/sniffer.h"

class qxSnmpSession;
class qxSQLiteDB;

// The channels a long-query notice goes out on. The process-list sniffer builds one notice per
// pass through them; the default set is the server's notifier.
class LongQueryChannels {
public:
    virtual ~LongQueryChannels() = default;
    virtual int BuildMailBody(const ConnectionDetails& server, const LongQueryNotice& n, qxString& html,
                              qxString& text) = 0;
    virtual int AddTrapVariables(const ConnectionDetails& server, const LongQueryNotice& n, qxSnmpSession& trap,
                                 const char* title) = 0;
    virtual int BuildSlackFields(const ConnectionDetails& server, const LongQueryNotice& n, qxString& fields) = 0;
    virtual int BuildPagerDutyDetails(const ConnectionDetails& server, const LongQueryNotice& n,
                                      PagerDutyContentDictionary& details, const char* title) = 0;
    virtual int SendMail(const ConnectionDetails& server, const char* title, const qxString& html,
                         const qxString& text, const char* severity, const char* note) = 0;
    virtual int SendTrap(const ConnectionDetails& server, qxSnmpSession& trap, const char* note) = 0;
    virtual int SendSlack(const ConnectionDetails& server, const char* title, const qxString& fields,
                          const char* ruleName, const char* note) = 0;
    virtual void SendPagerDuty(const ConnectionDetails& server, PagerDutyContentDictionary& details,
                               const char* ruleName) = 0;
};
// The server's notifier as the channels (sniff/longquerychannels.cpp).
LongQueryChannels& NotifierLongQueryChannels();

class ProcessListSniffer : public Sniffer {
public:
    ProcessListSniffer();
    ~ProcessListSniffer() override;

    int Sniff() override;
    int CreateNotifyTable() override;
    int CreateLastQueryInfoTable() override { return 0; }
    int PopulateLastQueryInfoTable() override { return 0; }
    int DeleteFromLastQueryInfoTable(qxSQLite*) override { return 0; }
    void FinalizeStatements() override;

    // Profiler mode: db bound to the session file's connection, currentDb = the session's memory
    // database, profilerKind 1 process list or 2 performance_schema.
    void AttachToSession(const qxSQLiteDB& sessionDb, qxSQLite* memoryDb, const ConnectionDetails* details,
                         int profilerKind);
    // One profiler pass over the caller's stored "SHOW FULL PROCESSLIST" result (the caller keeps
    // it and frees it). 1, or 0 when a row could not be stored.
    int ProcessRealTimeResult(MYSQL_RES* result);
    void SetOwnThreadId(int id) { SetOwnConnectionId(id); }

    // The process-list statement for a server: information_schema.PROCESSLIST with TIME_MS and
    // QUERY_ID on MariaDB 10.0.5 and later, "SHOW FULL PROCESSLIST" elsewhere.
    static const char* ProcessListStatementFor(qxMysql& mysql);
    // Whether a server's process-list times are estimates (no TIME_MS to read).
    static int TimesAreEstimatesFor(qxMysql& mysql);
    // The same by the server's version text ("10.11.6-MariaDB-log", "8.0.36"): 1 or 0, -1 for
    // an empty text (not known).
    static int TimesAreEstimatesForVersion(const char* version);
    // The run kept for a thread is forgotten (its rows were rolled back); the next pass finds
    // runs in the store again.
    void ForgetRuns();

    // Round steps.
    int SniffProcessList();
    void ReadProcessListRow(SniffedQuery& r);
    int StoreRow(SniffedQuery& r);
    int StoreKnownQueryRow(int64_t start, SniffedQuery& r);
    // The execution of r that is still running: with *start the read start (sniffer's clock less
    // Time) in, the execution's stored start out (r's kUptime, kPkeyId its row or 0); *found 1 when
    // none runs (mode 1).
    int LookupRunningSnapshot(int mode, int* found, int64_t* start, SniffedQuery& r);
    // The latest stored execution of r's statement (id), thread and schema, unless it started more
    // than a second before start: its start and last Time (0 and 0 when none), r's kPkeyId its row.
    int FindSnapshot(SniffedQuery& r, const qxString& id, int64_t start, int64_t* storedStart, int64_t* storedTime);
    // Whether the stored execution (start, last Time) found for a read start is the one that runs
    // now with time, or the thread's next execution of the statement.
    int IsRunningExecution(int64_t start, int64_t storedStart, int64_t storedTime, int64_t time) const;
    int UpdateOverviewFromCurrentQueries();
    int DeleteFinishedQueries();
    int ResetCurrentQueries();
    int AggregateCurrentQueries();
    int AddExecutionToAggregate(SniffedQuery& r, int kind);
    int AddTimeToAggregate(SniffedQuery& r, int kind);
    int InsertIntoAggregateTable(SniffedQuery& r, int kind);
    int ClearSlowFlag(SniffedQuery& r);

    // Long-running statements.
    int CheckLongRunningQuery(SniffedQuery& r);
    // Runs the kills collected during the round (after its commit); the number killed.
    int RunPendingKills();
    int KillLongRunningQuery(SniffedQuery& r);
    int InsertIntoNotifyTable(SniffedQuery& r, int* inserted);
    int UpdateQueryTimeIntoNotifyTable(SniffedQuery& r);
    int UpdateNotifiedTimeIntoNotifyTable(LongQueryNotice& n, int64_t time);
    int DeleteFromNotifyTable(LongQueryNotice& n);
    // What was done to a long statement, as the bits of the action numbers.
    enum { kLoggedNotice = 1, kLoggedKill = 2 };
    // Records in long_query_log that the execution (id: its query_snapshot pkeyid) was noticed
    // or killed (done: kLoggedNotice or kLoggedKill), labelled as GetLongQueryActionName gives
    // it. An execution logged already keeps its one row, whose label then names both actions.
    int InsertIntoLongQueryLog(const qxString& id, int64_t time, int done);
    int AddToLongQueryLog(const qxString& id, int done);
    int HandleLongQueryNotifyOptions();
    // 1 when the round's end runs the notice pass (channels on globally and for the server).
    int IsNoticePassDue() const;

    // "Notify", "Kill", "Notify and Kill" for actions 1-3; "" otherwise.
    static const char* GetLongQueryActionName(int action);
    // Whole-text lock states ("Locked", "Waiting for table metadata lock", ...), any case.
    static int IsLockState(const char* state);
    // The thread id of a process-list Id: 1 with *id when the text is a whole unsigned number.
    static int ParseThreadId(const char* text, uint64_t* id);
    // Kills a thread of a connected server: "CALL mysql.rds_kill(<id>)" when the server is known
    // to run on RDS, or when its RDS detection has not run yet and ConfigMgr::IsRDS finds it
    // does; "Kill <id>" otherwise. 1 when the server accepted it; 0 with *sent 0 when the
    // statement could not be sent, 1 when the server refused it (its error stays on mysql).
    static int KillThreadOnServer(const ConnectionDetails& server, qxMysql& mysql, uint64_t threadId, int* sent);

    // The notice channels (null: the server's notifier). Not owned.
    void SetChannels(LongQueryChannels* channels) { m_channels = channels; }
    int IsNotifyTableReady() const { return m_notifyTableReady; }
    qxSQLite* GetNotifyDb() { return m_notifyDb; }

    // Test hook: called on the kill connection just before the thread is re-read and killed.
    typedef void (*BeforeKillHook)(uint64_t threadId);
    static void SetBeforeKillHookForTest(BeforeKillHook hook);
    // An execution's start is a clock less the statement's time, two whole seconds read at
    // different instants: one execution seen at several passes or ticks can read its start this
    // many seconds later than it was stored. The lookups of a known execution allow for it.
    static constexpr int64_t kStartJitter = 1;

    // Test hook: the clock of the passes (milliseconds, monotonic; null: the steady clock).
    typedef int64_t (*PassClock)();
    static void SetPassClockForTest(PassClock clock);

    // How long a run lasted, from its last sighting and what its thread shows now (seconds).
    struct ThreadNow {
        int querying = 0;     // Command Query or Execute with a statement
        int64_t queryId = -1;  // QUERY_ID, -1 without
        double elapsed = 0;   // TIME_MS in seconds, or Time
        int64_t wholeTime = 0;
        std::string info;
    };
    struct Run {
        int64_t queryId = -1;
        std::string info;
        qxString id, db, uptime, pkeyid, threadId;
        double elapsed = 0;
        int64_t wholeTime = 0;
        int64_t firstPassMs = 0, lastPassMs = 0;
        int seenPass = 0;
    };
    // The time of a run that ended, given its thread now (null: the thread is gone) and the pass
    // time; *exact 1 when the thread's idle time tells the end.
    static double EndedRunTime(const Run& run, const ThreadNow* now, int precise, int64_t passMs, int* exact);
    // Whether the thread's row now continues the run.
    static int ContinuesRun(const Run& run, const ThreadNow& now, int precise, int64_t passMs);

private:
    struct PendingKill;
    struct NoticeParts;
    // Before a pass stores its rows: reads every row of the current result (then rewinds it)
    // and completes the runs that ended.
    int FinishEndedRuns();
    // After the rows: completes the runs no row continued.
    int FinishUnseenRuns();
    int CompleteRun(const Run& run, double time);
    void NoteRun(const SniffedQuery& r, const std::string& info);
    int CompileLongQueryFilters();
    int MatchesIgnoreQueries(const char* statement);
    int CommentThreshold(const char* statement, int64_t* threshold);
    void ComposeLongQueryNotice(LongQueryNotice& n, NoticeParts& parts);
    void SendLongQueryNotices(int count, NoticeParts& parts);
    int RunOnCurrent(sqlite3_stmt** slot, const char* sql, const char* failure);
    int NotifyStatement(sqlite3_stmt** slot, const char* sql, const char* failure);
    LongQueryChannels& Channels();
    // A pass over a process list begins: its time on the pass clock.
    void BeginPass();

    qxSQLite* m_notifyDb = nullptr;
    int m_notifyTableReady = 0;
    // Statements on notifyDb.
    sqlite3_stmt* m_notifyInsert = nullptr;
    sqlite3_stmt* m_notifyUpdateTime = nullptr;
    sqlite3_stmt* m_notifyUpdateNotified = nullptr;
    sqlite3_stmt* m_notifySelect = nullptr;
    sqlite3_stmt* m_notifyDelete = nullptr;
    // Statements on db.
    sqlite3_stmt* m_findSnapshot = nullptr;
    sqlite3_stmt* m_insertLongQueryLog = nullptr;
    // Statements on currentDb ([0] temp_aggr_queries, [1] temp_aggr_slowqueries).
    sqlite3_stmt* m_deleteFinished = nullptr;
    sqlite3_stmt* m_resetCurrent = nullptr;
    sqlite3_stmt* m_selectOverview = nullptr;
    sqlite3_stmt* m_selectProfiler = nullptr;
    sqlite3_stmt* m_clearSlow = nullptr;
    sqlite3_stmt* m_insertAggregate[2] = {nullptr, nullptr};
    sqlite3_stmt* m_aggregateExists[2] = {nullptr, nullptr};
    sqlite3_stmt* m_countExecution[2] = {nullptr, nullptr};
    sqlite3_stmt* m_addTime[2] = {nullptr, nullptr};

    std::vector<std::unique_ptr<qxRegex>> m_ignoreUserGlobs;
    std::vector<std::unique_ptr<qxRegex>> m_ignoreHostGlobs;
    qxRegex m_ignoreQueries;
    qxRegex m_commentTag;
    qxRegex m_digits;
    int m_filtersCompiled = 0;
    std::deque<PendingKill> m_pendingKills;
    LongQueryChannels* m_channels = nullptr;
    std::unique_ptr<LongQueryChannels> m_defaultChannels;
    // The passes over a process list (round or profiler tick): their number and the times of the
    // last two on the pass clock.
    int m_passes = 0;
    int64_t m_passMs = 0;
    int64_t m_previousPassMs = 0;
    // The runs by thread, valid once a pass completed since the last ForgetRuns; the current
    // result carries TIME_MS and QUERY_ID.
    std::unordered_map<int64_t, Run> m_runs;
    int m_runsKnown = 0;
    int m_precise = 0;
    sqlite3_stmt* m_completeSnapshot = nullptr;
    sqlite3_stmt* m_selectCurrentRun = nullptr;
    sqlite3_stmt* m_updateCurrentRun = nullptr;
};
