// The notifier round over scripted evaluation results: which counters each mode keeps and how,
// both workers writing one events.data, the error snapshot, the ready event of every failing
// evaluation, the senders' switches and order, overlapping and stalled rounds, a locked events
// file, and freeing a notifier whose round still runs.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/eventdbmgr.h"
#include "counters/countersarray.h"
#include "registry/channeldetails.h"
#include "tests/alerts/notifier_fixture.h"
#include "tests/common/deadchannels.h"

namespace {

using notifiertest::Exec;
using notifiertest::Query;
using notifiertest::Rows;
using notifiertest::Value;

// Elements for both modes: mode 0 keeps those without an Uptime, mode 1 those with one.
const char kScript[] =
    "_ALL_COUNTERS = ["
    "{GID:'5', CID:'1', Group:'G5', Name:'critical', Value:'95', AlertCondition:'Critical', Critical:'90', "
    "Warning:'80'},"
    "{GID:'5', CID:'2', Group:'G5', Name:'warning', Value:'85', AlertCondition:'warning', Critical:'90', "
    "Warning:'80'},"
    "{GID:'5', CID:'3', Group:'G5', Name:'none', Value:'1', AlertCondition:'None'},"
    "{GID:'5', CID:'4', Group:'G5', Name:'mail', Value:'7', AlertCondition:'', MailAlert:'Yes'},"
    "{GID:'5', CID:'5', Group:'G5', Name:'quiet', Value:'8', AlertCondition:'', MailAlert:'No'},"
    "{GID:'5', CID:'6', Group:'G5', Name:'managed', Value:'mGd', AlertCondition:'Critical'},"
    "{GID:'5', CID:'7', Group:'G5', Name:'warm-up', Value:'3', AlertCondition:'Critical', WarmUpRequired:'yes'},"
    "{GID:'6', CID:'1', Group:'G6', Name:'delta', Value:'9', AlertCondition:'Critical', Critical:'5', "
    "Uptime:'u', RetryOverride:'2'},"
    "{GID:'6', CID:'2', Group:'G6', Name:'delta managed', Value:'MGD', AlertCondition:'Critical', Uptime:'u'}"
    "];";

class NotifierTest : public notifiertest::NotifierFixture {
protected:
    void SetUp() override {
        NotifierFixture::SetUp();
        AddDb1();
        CounterMgr::SetEvaluationScriptForTest(kScript, "all");
    }
    // A row of the events table as it was before any round.
    void Row(int gid, int cid, int downCount, long long lastSeen, const char* value) {
        ASSERT_TRUE(Exec(Events(), "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, "
                                   "type, value) VALUES (" + std::to_string(lastSeen) + ", " +
                                       std::to_string(lastSeen) + ", " + std::to_string(downCount) + ", " +
                                       std::to_string(gid) + ", " + std::to_string(cid) + ", 3, '" + value + "')"));
    }
    // The server started that many seconds ago: its newest collection, now, read that uptime.
    void StartedAgo(long long seconds) {
        const long long now = time(nullptr);
        ASSERT_TRUE(Exec(MysqlData(), "INSERT INTO timestamp_master (server_timestamp, server_start_time, "
                                      "server_is_connected) VALUES (" + std::to_string(now) + ", " +
                                          std::to_string(now - seconds) + ", 1);"
                                      "INSERT INTO metric_master (metric_desc) VALUES "
                                      "('Qorval.MySQL.GlobalStatus.Uptime_since_flush_status');"
                                      "INSERT INTO snapshot_master (timestamp_id, metric_id, metric_now) SELECT "
                                      "MAX(t.timestamp_id), MAX(m.metric_id), '" + std::to_string(seconds) +
                                          "' FROM timestamp_master t, metric_master m"));
    }
    std::string Master(int gid, int cid, const char* column) {
        return Value(Events(), std::string("SELECT ") + column + " FROM counter_master WHERE group_id = " +
                                   std::to_string(gid) + " AND counter_id = " + std::to_string(cid));
    }
};

TEST_F(NotifierTest, EachModeKeepsItsCountersAndBothWriteTheEventsFile) {
    Row(5, 3, 1, 1000, "old");
    Row(5, 5, 1, 1000, "old");
    ASSERT_NO_FATAL_FAILURE(StartedAgo(100));
    m_server.connectedState->store(1);
    Round();

    struct Case {
        int gid, cid;
        const char* current;  // "down_count,type,value"; "" none
    } cases[] = {
        {5, 1, "1,3,95"},   // critical
        {5, 2, "1,2,85"},   // "warning" in any case
        {5, 3, "-1,3,1"},   // "None": kept, not alerting, so its open row closes with the value that ended it
        {5, 4, "1,0,7"},    // no condition but MailAlert "Yes": kept and alerting
        {5, 5, "1,3,old"},  // not kept: its row is not touched
        {5, 6, ""},         // "MGD" in any case is skipped
        {5, 7, ""},         // warm-up required, server started 100 s ago
        {6, 1, "1,3,9"},    // the delta worker's
        {6, 2, ""},         // "MGD" in the delta worker too
    };
    for (const Case& c : cases) EXPECT_EQ(c.current, Current(c.gid, c.cid)) << c.gid << "," << c.cid;
    EXPECT_EQ("1000", Value(Events(), "SELECT last_seen FROM events WHERE group_id = 5 AND counter_id = 5"));

    struct Master {
        int gid, cid;
        const char* timeframe;
        const char* threshold;
        const char* retry;
    } masters[] = {
        {5, 1, "All Time/Current", "90", "0"},
        {5, 2, "All Time/Current", "80", "0"},
        {5, 4, "All Time/Current", "", "0"},
        {6, 1, "Delta - Last two collections", "5", "2"},
    };
    for (const Master& m : masters) {
        EXPECT_EQ(m.timeframe, this->Master(m.gid, m.cid, "sampling_time_frame")) << m.gid << "," << m.cid;
        EXPECT_EQ(m.threshold, this->Master(m.gid, m.cid, "threshold")) << m.gid << "," << m.cid;
        EXPECT_EQ(m.retry, this->Master(m.gid, m.cid, "down_count_override")) << m.gid << "," << m.cid;
    }
    EXPECT_EQ("G6", Value(Events(), "SELECT grp FROM group_master WHERE group_id = 6"));

    // With a warm-up shorter than the server's uptime the warm-up counter alerts.
    ASSERT_EQ(1, Cfg().UpdatePreference("server_warmup_time", "50"));
    Round();
    EXPECT_EQ("1,3,3", Current(5, 7));
    EXPECT_EQ("2,3,95", Current(5, 1));
}

// The two modes run one after the other on one thread, which keeps the slots they read their
// counters into: the delta counter read where the current one was has none of its fields.
TEST_F(NotifierTest, ACounterReadWhereAnotherWasKeepsNoneOfItsFields) {
    CounterMgr::SetEvaluationScriptForTest(
        "_ALL_COUNTERS = ["
        "{GID:'6', CID:'1', Group:'G6', Name:'bare', Value:'9', AlertCondition:'Critical', Uptime:'u'},"
        "{GID:'5', CID:'1', Group:'G5', Name:'full', Value:'95', AlertCondition:'Critical', Critical:'90', "
        "Warning:'80', MailAlert:'Yes', MailTo:'a@example.test', MailToCritical:'c@example.test', "
        "MailToWarning:'w@example.test', RetryOverride:'4', NotifyStableOverride:'No', "
        "NotifyTillStableOverride:'Yes', ReminderIntervalOverride:'30'}"
        "];",
        "all");
    m_server.connectedState->store(1);
    Round();
    EXPECT_EQ("1,3,95", Current(5, 1));
    EXPECT_EQ("1,3,9", Current(6, 1));
    struct Field {
        const char* column;
        const char* full;
        const char* bare;
    } fields[] = {
        {"threshold", "90", ""},
        {"mail_alert", "Yes", ""},
        {"down_count_override", "4", "0"},
        {"notify_stable_override", "No", ""},
        {"counter_level_mail_to", "a@example.test", ""},
        {"counter_level_mail_to_warning", "w@example.test", ""},
        {"counter_level_mail_to_critical", "c@example.test", ""},
        {"notify_till_stable_override", "Yes", ""},
        {"reminder_interval_override", "30", "0"},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(f.full, Master(5, 1, f.column)) << f.column;
        EXPECT_EQ(f.bare, Master(6, 1, f.column)) << f.column;
    }
}

TEST_F(NotifierTest, AnEvaluationThatKeepsNothingLeavesTheEventsFileAlone) {
    CounterMgr::SetEvaluationScriptForTest(
        "_ALL_COUNTERS = [{GID:'5', CID:'1', Value:'1', AlertCondition:'', MailAlert:'No'},"
        "{GID:'6', CID:'1', Value:'MGD', AlertCondition:'Critical', Uptime:'u'}];",
        "all");
    struct stat before, after;
    ASSERT_EQ(0, stat(Events().c_str(), &before));
    Round();
    ASSERT_EQ(0, stat(Events().c_str(), &after));
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // Nothing written through the WAL either (the round's kept connection may hold an empty one).
    struct stat wal;
    if (stat((Events() + "-wal").c_str(), &wal) == 0) {
        EXPECT_EQ(0, wal.st_size);
    }
}

TEST_F(NotifierTest, MoreThanAThousandKeptCountersAllReachTheEventsStore) {
    CounterMgr::SetEvaluationScriptForTest(
        "_ALL_COUNTERS = []; for (var i = 1; i <= 1500; i++) _ALL_COUNTERS.push({GID:'7', CID:String(i), "
        "Group:'Many', Name:'n' + i, Value:'1', AlertCondition:'Critical'});",
        "all");
    Round();
    EXPECT_EQ(1500, Count("SELECT COUNT(*) FROM events WHERE group_id = 7 AND down_count = 1"));
    EXPECT_EQ(1500, Count("SELECT COUNT(*) FROM counter_master WHERE group_id = 7"));
}

TEST_F(NotifierTest, AScriptErrorBecomesTheEscapedSnapshotOfItsMode) {
    CounterMgr::SetEvaluationScriptForTest("throw new Error('boom \"1\"');", "Grp \"q\" -- cnt");
    Round();
    const std::string expected = "[{\"Error\":\"Error: boom \\\"1\\\", Counter:Grp \\\"q\\\" -- cnt\"}]";
    EXPECT_EQ(expected, Value(Cache(), "SELECT metric_now FROM snapshot_monitors"));
    EXPECT_EQ(expected, Value(Cache(), "SELECT metric_diff FROM snapshot_monitors"));
}

// A counter that assigns to a built-in fails (named in the log) and changes nothing for the
// evaluations after it on the same heaps: the built-ins of the alert heaps are shared.
TEST_F(NotifierTest, ACounterCannotChangeTheBuiltinsOfTheOthers) {
    CounterMgr::SetEvaluationScriptForTest("Math.round = function () { return 0; }; _ALL_COUNTERS = [];",
                                           "Rounding -- Own round");
    // Every heap of the alert pool gets the attempt (two evaluations a round).
    for (int round = 0; round < 6; ++round) Round();
    EXPECT_TRUE(LogHas("Counter \"Rounding -- Own round\" changes a built-in that every counter shares")) << LogText();
    EXPECT_TRUE(LogHas("TypeError: Math.round is a built-in and cannot be changed")) << LogText();
    const std::string log = LogText();
    EXPECT_EQ(log.find("Own round"), log.rfind("Own round")) << "logged once";
    CounterMgr::SetEvaluationScriptForTest(
        "_ALL_COUNTERS = [{GID:'5', CID:'1', Group:'G5', Name:'n', Value:String(Math.round(2.6)), "
        "AlertCondition:'Critical', MailAlert:'Yes'}];",
        "all");
    for (int round = 0; round < 3; ++round) Round();
    EXPECT_EQ("3,3,3", Current(5, 1));
}

// A counter whose value runs away as the round reads it fails alone, in its share of the round's
// time: the others are judged, it keeps its condition with the value "(n/a)", and one whose
// condition itself ran away is not judged (its event stays as it was); the log names each once
// a round.
TEST_F(NotifierTest, ARunawayCounterFailsAloneInTheRound) {
    // Every heap of the alert pool ends a request after a second.
    for (int i = 0; i < 16; ++i) m_app->GetNextAlertJSRuntime()->SetTimeoutMs(1000);
    Row(5, 3, 1, 1000, "old");
    CounterMgr::SetEvaluationScriptForTest(
        "function spin() { while (true) {} }"
        "_ALL_COUNTERS = ["
        "{GID:'5', CID:'1', Group:'G5', Name:'before', Value:'95', AlertCondition:'Critical', Critical:'90'},"
        "{GID:'5', CID:'2', Group:'G5', Name:'runaway value', Value:function () { return {toString: spin}; },"
        " AlertCondition:'Critical', Critical:'90'},"
        "{GID:'5', CID:'3', Group:'G5', Name:'runaway condition', AlertCondition:function () { spin(); }, Value:'7',"
        " MailAlert:'Yes'},"
        "{GID:'5', CID:'4', Group:'G5', Name:'after', AlertCondition:'Warning', Value:'85', Warning:'80'}"
        "];",
        "all");
    m_server.connectedState->store(1);
    Round();
    struct Case {
        int gid, cid;
        const char* current;  // "down_count,type,value"
    } const cases[] = {
        {5, 1, "1,3,95"},
        {5, 2, "1,3,(n/a)"},
        {5, 3, "1,3,old"},
        {5, 4, "1,2,85"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.current, Current(c.gid, c.cid)) << c.gid << "," << c.cid;
    EXPECT_EQ("90", Master(5, 2, "threshold"));
    const std::string log = LogText();
    for (const char* name : {"G5 -- runaway value", "G5 -- runaway condition"}) {
        const std::string line = std::string("Counter ") + name + " ran past its share of the script time-out";
        EXPECT_EQ(log.find(line), log.rfind(line)) << name << "\n" << log;
        EXPECT_NE(std::string::npos, log.find(line)) << name << "\n" << log;
    }
}

// Every way an evaluation can fail opens the ready event of its mode (and only that one); a
// successful one opens none.
TEST_F(NotifierTest, EveryFailingEvaluationSignalsItsModeReady) {
    const char* const kTrigger =
        "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'refused'); END";
    struct Case {
        const char* what;
        int stopPoint;
        const char* script;  // null: kScript
        bool refuseInserts;
        bool ok;
    } cases[] = {
        {"success", 0, nullptr, false, true},
        {"stop at the start", EventMgr::kStopAtStart, nullptr, false, false},
        {"stop after the evaluation", EventMgr::kStopAfterEvaluate, nullptr, false, false},
        {"stop after the start time", EventMgr::kStopAfterStartTime, nullptr, false, false},
        {"stop after the length", EventMgr::kStopAfterLength, nullptr, false, false},
        {"stop after the timeframe", EventMgr::kStopAfterTimeframe, nullptr, false, false},
        {"stop at a counter's head", EventMgr::kStopAtCounterHead, nullptr, false, false},
        {"stop in a counter", EventMgr::kStopInCounter, nullptr, false, false},
        {"stop after the last counter", EventMgr::kStopAfterLast, nullptr, false, false},
        {"the evaluation fails", 0, "throw new Error('x');", false, false},
        {"no result array", 0, "_ALL_COUNTERS = undefined;", false, false},
        {"the result is no array", 0, "_ALL_COUNTERS = 7;", false, false},
        {"an element cannot be read", 0,
         "_ALL_COUNTERS = [{GID:'5', CID:'1', get Value() { throw new Error('r'); }},"
         "{GID:'6', CID:'1', Uptime:'u', get Value() { throw new Error('r'); }}];",
         false, false},
        {"the events update fails", 0, nullptr, true, false},
    };
    for (const Case& c : cases) {
        for (int mode = 0; mode < 2; ++mode) {
            SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode));
            CounterMgr::SetEvaluationScriptForTest(c.script ? c.script : kScript, "all");
            EventMgr::SetStopPointForTest(c.stopPoint);
            if (c.refuseInserts) {
                ASSERT_TRUE(Exec(Events(), kTrigger));
            }
            ASSERT_TRUE(Exec(Events(), "DELETE FROM events"));
            for (qxEvent* gate : m_server.cacheGates) gate->Reset();
            EXPECT_EQ(c.ok, Notifier().EvaluateMonitorsAdvisorsJS(mode));
            EXPECT_EQ(c.ok ? 0 : 1, m_server.cacheGates[mode]->Wait(0));
            EXPECT_EQ(0, m_server.cacheGates[1 - mode]->Wait(0));
            if (c.refuseInserts) {
                ASSERT_TRUE(Exec(Events(), "DROP TRIGGER refuse"));
            }
        }
    }
    EventMgr::SetStopPointForTest(0);
    // A stop of the notifier itself fails both.
    Notifier().GetStopEvent()->Signal();
    for (int mode = 0; mode < 2; ++mode) {
        m_server.cacheGates[mode]->Reset();
        EXPECT_FALSE(Notifier().EvaluateMonitorsAdvisorsJS(mode));
        EXPECT_EQ(1, m_server.cacheGates[mode]->Wait(0));
    }
}

TEST_F(NotifierTest, BothModesOfARoundAreWrittenInOneCommit) {
    CounterMgr::SetEvaluationScriptForTest(
        "_ALL_COUNTERS = [{GID:'2', CID:'1', Group:'g', Name:'now', Value:'9', AlertCondition:'Critical'},"
        "{GID:'4', CID:'1', Group:'g', Name:'delta', Value:'8', AlertCondition:'Warning', Uptime:'u'}];",
        "all");
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const int64_t before = EventDBMgr::UpdateCommitsForTest();
        Round();
        EXPECT_EQ(1, EventDBMgr::UpdateCommitsForTest() - before);
        EXPECT_EQ(std::to_string(round) + ",3,9", Current(2, 1));
        EXPECT_EQ(std::to_string(round) + ",2,8", Current(4, 1));
    }
    EXPECT_EQ("All Time/Current|Delta - Last two collections",
              Value(Events(), "SELECT group_concat(sampling_time_frame, '|') FROM (SELECT sampling_time_frame FROM "
                              "counter_master ORDER BY counter_id, group_id)"));
}

TEST_F(NotifierTest, TheDeltaWorkerHoldsMySqlEventsWhileTheServerIsDown) {
    // The availability record is the current worker's; the delta worker has only the flag the
    // notifier took at Start.
    CounterMgr::SetEvaluationScriptForTest(
        "_ALL_COUNTERS = [{GID:'1', CID:'1', Group:'Availability', Name:'up', Value:'No', "
        "AlertCondition:'Critical'},"
        "{GID:'2', CID:'1', Value:'1', AlertCondition:'None'},"
        "{GID:'3', CID:'1', Value:'1', AlertCondition:'None', Catalog:'Linux'},"
        "{GID:'4', CID:'1', Value:'1', AlertCondition:'None', Uptime:'u'}];",
        "all");
    for (int gid = 2; gid <= 4; ++gid) Row(gid, 1, 2, 1000, "old");
    m_server.connectedState->store(0);
    Round();
    EXPECT_EQ("1,3,No", Current(1, 1));
    EXPECT_EQ("2,3,old", Current(2, 1));
    EXPECT_EQ("-1,3,1", Current(3, 1));
    EXPECT_EQ("2,3,old", Current(4, 1));
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM events WHERE group_id IN (2, 4) AND last_seen = 1000"));
}

// The order of the senders a round runs, as the observer sees them.
std::mutex g_sendersLock;
std::vector<std::string> g_senders;
void ObserveSender(const char*, const char* sender) {
    std::lock_guard<std::mutex> guard(g_sendersLock);
    g_senders.push_back(sender);
}
std::string TakeSenders() {
    std::lock_guard<std::mutex> guard(g_sendersLock);
    std::string text;
    for (const std::string& s : g_senders) text += (text.empty() ? "" : ",") + s;
    g_senders.clear();
    return text;
}

TEST_F(NotifierTest, SendersRunInOrderWhereBothSwitchesAreOnAndNotWhileAllNotificationIsOff) {
    CounterMgr::SetEvaluationScriptForTest("_ALL_COUNTERS = [];", "all");
    EventMgr::SetSenderObserverForTest(ObserveSender);
    ASSERT_NO_FATAL_FAILURE(qvtest::EnableDeadChannels(Cfg()));
    ASSERT_EQ(1, Cfg().IsSendToSlack());
    ASSERT_EQ(1, Cfg().IsSendToPagerDuty());

    struct Case {
        int mail, trap, slack, pagerDuty;  // the server's switches
        const char* senders;
    } cases[] = {
        {1, 1, 1, 1, "mail,snmp,slack,pagerduty"},
        {0, 1, 0, 1, "snmp,pagerduty"},
        {1, 0, 1, 0, "mail,slack"},
        {0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        ConnectionDetails record;
        ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", record));
        record.is_sendmail = c.mail;
        record.is_sendtrap = c.trap;
        record.issend_slack = c.slack;
        record.issend_pagerduty = c.pagerDuty;
        ASSERT_EQ(1, Cfg().EditConnection(record, "db1", 0));
        Round();
        EXPECT_EQ(c.senders, TakeSenders()) << c.mail << c.trap << c.slack << c.pagerDuty;
    }

    // A global channel switch off keeps its sender from running.
    SmtpDetails smtp;
    ASSERT_EQ(1, Cfg().GetSmtpDetails(smtp));
    smtp.is_email_notification = 0;
    ASSERT_EQ(1, Cfg().SetSmtpDetails(smtp));
    ConnectionDetails record;
    ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", record));
    record.is_sendmail = record.is_sendtrap = record.issend_slack = record.issend_pagerduty = 1;
    ASSERT_EQ(1, Cfg().EditConnection(record, "db1", 0));
    Round();
    EXPECT_EQ("snmp,slack,pagerduty", TakeSenders());

    // Everything off: no sender, the failure flag cleared, and still the counts and the signal.
    ASSERT_EQ(1, Cfg().UpdatePreference("disable_all_notification", "1"));
    Cfg().SetNotificationFailed(1);
    Row(9, 1, 1, 1000, "open");
    ASSERT_EQ(1, Cfg().RemoveEventProcessing(record));
    ASSERT_EQ(1, Cfg().AddEventProcessingEvent(record));
    ASSERT_EQ(0, Cfg().WaitForEventProcessing(record, 0));
    Round();
    EXPECT_EQ("", TakeSenders());
    EXPECT_EQ(0, Cfg().IsNotificationFailed());
    EXPECT_EQ(1, Cfg().WaitForEventProcessing(record, 0));
    ConfigMgr::EventCounts counts;
    Cfg().GetEventCounts(record.directoryId.GetText(), counts);
    EXPECT_EQ(1, counts.critical);
}

// The threads of a round's start and of its end (counts and senders), as the round hook sees them.
std::mutex g_threadsLock;
std::thread::id g_startThread, g_endThread;
void ObserveThreads(const char*, int step) {
    std::lock_guard<std::mutex> guard(g_threadsLock);
    if (step == EventMgr::kRoundStarted) g_startThread = std::this_thread::get_id();
    if (step == EventMgr::kRoundWorkersJoined) g_endThread = std::this_thread::get_id();
}

TEST_F(NotifierTest, ARoundWithNothingToSendEndsOnItsOwnThread) {
    CounterMgr::SetEvaluationScriptForTest("_ALL_COUNTERS = [];", "all");
    EventMgr::SetRoundHookForTest(ObserveThreads);
    EventMgr::SetSenderObserverForTest(ObserveSender);
    ASSERT_NO_FATAL_FAILURE(qvtest::EnableDeadChannels(Cfg()));
    struct Case {
        const char* what;
        int mail;          // the server's mail switch
        const char* rows;  // the events table before the round
        int disableAll;
        bool handedOff;
    } cases[] = {
        {"no channel on, an open event", 0,
         "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES "
         "(1000, 1000, 2, 9, 1, 3, 'x')", 0, false},
        {"mail on, no events", 1, "", 0, false},
        {"mail on, only closed events", 1,
         "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES "
         "(1000, 1000, -1, 9, 1, 3, 'x')", 0, false},
        {"mail on, an open event a user closed", 1,
         "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value, ignored_timestamp) "
         "VALUES (1000, 1000, 2, 9, 1, 3, 'x', 1100)", 0, false},
        {"mail on, an open event", 1,
         "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES "
         "(1000, 1000, 2, 9, 1, 3, 'x')", 0, true},
        {"mail on, a stable event", 1,
         "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES "
         "(1000, 1000, 0, 9, 1, 1, 'x')", 0, true},
        {"all notification off, an open event", 1,
         "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, value) VALUES "
         "(1000, 1000, 2, 9, 1, 3, 'x')", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionDetails record;
        ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", record));
        record.is_sendmail = c.mail;
        record.is_sendtrap = record.issend_slack = record.issend_pagerduty = 0;
        ASSERT_EQ(1, Cfg().EditConnection(record, "db1", 0));
        ASSERT_EQ(1, Cfg().UpdatePreference("disable_all_notification", c.disableAll ? "1" : "0"));
        ASSERT_TRUE(Exec(Events(), "DELETE FROM events"));
        if (*c.rows) {
            ASSERT_TRUE(Exec(Events(), c.rows));
        }
        Round();
        std::lock_guard<std::mutex> guard(g_threadsLock);
        EXPECT_EQ(c.handedOff, g_startThread != g_endThread);
        // The same senders run wherever the round ends.
        EXPECT_EQ(c.mail && !c.disableAll ? "mail" : "", TakeSenders());
    }
}

TEST_F(NotifierTest, TheDebugLinesAppearOnlyForTheChosenServer) {
    struct Case {
        const char* debugServer;
        bool lines;
    } cases[] = {{"", false}, {"other", false}, {"DB1", true}};
    for (const Case& c : cases) {
        Cfg().SetDebugServer(c.debugServer);
        m_log.Truncate();
        Round();
        const std::string log = LogText();
        EXPECT_EQ(c.lines, log.find("start EvaluateMonitorsAdvisorsJS") != std::string::npos) << c.debugServer;
        EXPECT_EQ(c.lines, log.find("end EvaluateMonitorsAdvisorsJS") != std::string::npos) << c.debugServer;
        if (c.lines) {
            EXPECT_NE(std::string::npos, log.find("[Server: db1] eventmgr.cpp")) << log;
        }
    }
}

TEST_F(NotifierTest, AfterARenameTheNextRoundRunsUnderTheNewName) {
    m_server.connectedState->store(1);
    Round();
    ConnectionDetails record;
    ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", record));
    record.name.SetAs("db1b");
    ASSERT_EQ(1, Cfg().EditConnection(record, "db1", 1));
    Cfg().SetDebugServer("db1b");
    Round();
    EXPECT_STREQ("db1b", Notifier().GetServerName());
    EXPECT_EQ("2,3,95", Current(5, 1));
    EXPECT_NE(std::string::npos, LogText().find("[Server: db1b] eventmgr.cpp")) << LogText();
}

// A round held at its start by the test until released.
struct Stall {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    bool hold = true;
};
Stall* g_stall = nullptr;
void StallHook(const char*, int step) {
    if (step != EventMgr::kRoundStarted) return;
    std::unique_lock<std::mutex> guard(g_stall->lock);
    ++g_stall->started;
    g_stall->changed.notify_all();
    g_stall->changed.wait(guard, [] { return !g_stall->hold; });
}

class StalledRoundTest : public NotifierTest {
protected:
    void SetUp() override {
        NotifierTest::SetUp();
        g_stall = &m_stall;
        EventMgr::SetRoundHookForTest(StallHook);
    }
    void TearDown() override {
        Release();
        NotifierTest::TearDown();
        g_stall = nullptr;
    }
    void WaitStarted(int n) {
        std::unique_lock<std::mutex> guard(m_stall.lock);
        ASSERT_TRUE(m_stall.changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_stall.started >= n; }));
    }
    void Release() {
        std::lock_guard<std::mutex> guard(m_stall.lock);
        m_stall.hold = false;
        m_stall.changed.notify_all();
    }
    Stall m_stall;
};

TEST_F(StalledRoundTest, StartDuringARoundStartsNothingAndTheNextStartAfterItDoes) {
    ASSERT_EQ(1, Notifier().Start());
    WaitStarted(1);
    EXPECT_EQ(1, Notifier().Start());
    EXPECT_EQ(0, Notifier().WaitForRound(0));
    Release();
    ASSERT_EQ(1, Notifier().WaitForRound(60000));
    EXPECT_EQ(1, m_stall.started);
    Round();
    EXPECT_EQ(2, m_stall.started);

    // Not listed (any more): nothing starts.
    ConnectionDetails other;
    other.name.SetAs("gone");
    EventMgr orphan(other);
    EXPECT_EQ(0, orphan.Start());
    EXPECT_EQ(2, m_stall.started);
}

TEST_F(StalledRoundTest, RemovingTheServerDuringARoundReturnsInBoundAndFreesTheStateAfterTheRound) {
    const int statesBefore = EventMgr::LiveStatesForTest();
    ASSERT_EQ(1, Notifier().Start());
    WaitStarted(1);
    EventMgr::SetDestroyWaitForTest(200);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(1, Cfg().RemoveConnection("db1"));
    m_server.eventMgr = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The round thread still holds the state.
    EXPECT_EQ(statesBefore, EventMgr::LiveStatesForTest());
    EXPECT_GE(EventMgr::LiveRoundThreadsForTest(), 1);
    Release();
    ASSERT_EQ(1, EventMgr::StopAllRounds(30000));
    EXPECT_EQ(0, EventMgr::LiveRoundThreadsForTest());
    EXPECT_EQ(statesBefore - 1, EventMgr::LiveStatesForTest());
}

// The process's threads now.
int ProcessThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
    return -1;
}

// Rounds make no threads: many rounds run on the two fixed sets of round threads, and the
// process's thread count does not grow past what those sets may hold. The stores each mode
// reads stay open from round to round.
TEST_F(NotifierTest, RoundsRunOnAFixedSetOfThreads) {
    const int limit = EventMgr::RoundPoolLimitForTest();
    ASSERT_GE(limit, 2);
    const int before = ProcessThreads() - EventMgr::RoundPoolThreadsForTest();
    int peak = 0;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(1, Notifier().Start());
        peak = std::max(peak, ProcessThreads());
        ASSERT_EQ(1, Notifier().WaitForRound(60000));
    }
    EXPECT_LE(EventMgr::RoundPoolThreadsForTest(), 2 * limit);
    EXPECT_LE(peak, before + 2 * limit);
    // The last round lets go of its jobs right after it signalled its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (EventMgr::LiveRoundThreadsForTest() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0, EventMgr::LiveRoundThreadsForTest());
    // Every round of both modes wrote its records, one after the other.
    EXPECT_EQ("30,3,95", Current(5, 1));
    EXPECT_EQ("30,3,9", Current(6, 1));
}

// Without host collection the System counters run until a round finds none of them open or
// stable in the events store (here the first round closes the one left open), then are left
// out: a row of theirs is no longer touched. The MySQL counters run every round.
TEST_F(NotifierTest, WithoutHostCollectionSystemCountersRunUntilTheirAlertsAreClosed) {
    CounterMgr::SetEvaluationScriptForTest(
        "_ALL_COUNTERS = [{GID:'5', CID:'1', Group:'G5', Name:'critical', Value:'95', AlertCondition:'Critical', "
        "Critical:'90'}];"
        "if (typeof _QvLeaveOutSystem === 'undefined') _ALL_COUNTERS.push({GID:'7', CID:'1', Group:'Host', "
        "Name:'cpu', Value:'(n/a)', AlertCondition:'None', Catalog:'System', MailAlert:'Yes'});",
        "system");
    ASSERT_EQ(0, m_server.is_sshneeded);
    Row(7, 1, 3, 1000, "97");
    Round();
    // Ended, not recovered: the row names why its counter no longer applies.
    EXPECT_EQ("-1,3,(n/a) \xE2\x80\x94 host figures are not collected for this server", Current(7, 1));
    EXPECT_EQ("1,3,95", Current(5, 1));
    // Left out now: a row opened meanwhile (after the round that closed the last one) stays as it is.
    Row(7, 1, 2, static_cast<long long>(time(nullptr)) + 1000, "98");
    Round();
    Round();
    EXPECT_EQ("2,3,98", Current(7, 1));
    EXPECT_EQ("3,3,95", Current(5, 1));
}

TEST_F(NotifierTest, ARoundWaitsForALockedEventsFileAndAStopEndsTheWait) {
    sqlite3* holder = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(Events().c_str(), &holder));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    ASSERT_EQ(1, Notifier().Start());
    // Both workers have changes to write and wait behind the lock.
    EXPECT_EQ(0, Notifier().WaitForRound(2000));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr));
    ASSERT_EQ(1, Notifier().WaitForRound(60000));
    EXPECT_EQ("1,3,95", Current(5, 1));
    EXPECT_EQ("1,3,9", Current(6, 1));

    // Held again: a stop gives the waiting workers up at once, and the round ends.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    ASSERT_EQ(1, Notifier().Start());
    EXPECT_EQ(0, Notifier().WaitForRound(500));
    ASSERT_EQ(1, EventMgr::StopAllRounds(10000));
    EXPECT_EQ(1, Notifier().WaitForRound(0));
    EXPECT_EQ("1,3,95", Current(5, 1));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
}

}  // namespace

namespace {

// The round's start empties the server's cache through a connection kept from round to round,
// and follows a cache.data replaced between rounds (the new file is emptied, not the old one).
TEST_F(NotifierTest, TheRoundsKeepTheCacheOpenAndFollowAReplacedFile) {
    const std::string cached =
        "INSERT INTO snapshot_monitors (timestamp_id, metric_now, metric_diff, metric_basetime) VALUES (1, 'x', 'y', 'z')";
    Round();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Exec(Cache(), cached));
        Round();
        EXPECT_EQ("0", Value(Cache(), "SELECT COUNT(*) FROM snapshot_monitors")) << round;
    }
    EXPECT_EQ(1, Notifier().CacheOpensForTest());

    const std::string fresh = Cache() + ".fresh";
    ASSERT_TRUE(Exec(Cache(), "VACUUM INTO '" + fresh + "'"));
    ASSERT_TRUE(Exec(fresh, cached));
    std::remove((Cache() + "-wal").c_str());
    std::remove((Cache() + "-shm").c_str());
    ASSERT_EQ(0, std::rename(fresh.c_str(), Cache().c_str()));
    Round();
    EXPECT_EQ("0", Value(Cache(), "SELECT COUNT(*) FROM snapshot_monitors"));
    EXPECT_EQ(2, Notifier().CacheOpensForTest());
    EXPECT_EQ("5,3,95", Current(5, 1)) << "every round still evaluated";
}

}  // namespace
