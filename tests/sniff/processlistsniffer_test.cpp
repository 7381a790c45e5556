// The process-list sniffer over canned process lists (the MySQL-protocol stub answers "SHOW FULL
// PROCESSLIST" from a rules file the test rewrites between rounds): one snapshot row per
// execution, the round's single commit, the stop inside a round, the long-running check, the
// kill and its race, and the notice pass with its channels.
#include <mysql.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/configmgr.h"
#include "sniff/processlistsniffer.h"
#include "src/qxsnmptrap.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "tests/common/deadchannels.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/testenv.h"
#include "tests/sniff/sniffer_fixture.h"

namespace {

// The fake present in whole seconds. Expected start moments are written relative to it: a row with
// Time 4 read at kT0 began at kT0 - 4.
const int64_t kT0 = 1800000000;
// The sniffer takes its clock as a plain function, which cannot capture, so the moments the tests
// set live in namespace-level variables. SetUp resets this one to kT0 before each test.
std::atomic<int64_t> g_now{kT0};
int64_t TestClock() { return g_now.load(); }
// The pass clock runs in milliseconds, apart from g_now in seconds: one measures the distance
// between two passes, the other dates the start of a statement. SetUp does not reset it, so a test
// that installs TestPassClock sets it itself.
std::atomic<int64_t> g_passMs{0};
int64_t TestPassClock() { return g_passMs.load(); }

// One process-list row of the stub's answer.
struct PlRow {
    std::string id, user, host, db, command, time, state, info;  // "null" for SQL NULL
};

// Quotes one value for the rules file. Only the double quote and the backslash are escaped, so a"b
// becomes "a\"b"; a row text must therefore hold no line breaks or other control characters. The
// word null comes out bare and reaches the client as SQL NULL, so that word cannot be sent as
// ordinary text.
std::string JsonText(const std::string& value) {
    if (value == "null") return "null";
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Records what the notice pass hands to the channels.
class RecordingChannels : public LongQueryChannels {
public:
    // One message handed to a channel. Fields that a channel's Send method does not receive stay
    // empty; items is the variable count for a trap and the number of dictionary entries for
    // pagerduty, 0 for the others.
    struct Sent {
        std::string channel, title, severity, note, rule;
        int items = 0;
    };
    // The Build methods add one notice to a message that is still being put together, the Send
    // methods record the finished message. Two long statements thus give two entries in noticed
    // but one in sent. Returning 1 reports success to the notice pass.
    int BuildMailBody(const ConnectionDetails&, const LongQueryNotice& n, qxString& html, qxString& text) override {
        Note("mail", n);
        html.Add(n.query);
        text.Add(n.query);
        return 1;
    }
    int AddTrapVariables(const ConnectionDetails&, const LongQueryNotice& n, qxSnmpSession& trap, const char*) override {
        Note("trap", n);
        // The seven numbers are a placeholder identifier; the tests look at how many variables the
        // trap carries, not at their names.
        static const uint32_t oid[] = {1, 3, 6, 1, 4, 1, 1};
        trap.AddVariable(oid, 7, 4, n.query.GetText());
        return 1;
    }
    int BuildSlackFields(const ConnectionDetails&, const LongQueryNotice& n, qxString& fields) override {
        Note("slack", n);
        fields.Add(n.query);
        return 1;
    }
    int BuildPagerDutyDetails(const ConnectionDetails&, const LongQueryNotice& n, PagerDutyContentDictionary& details,
                              const char*) override {
        Note("pagerduty", n);
        // Entries are keyed by thread id, so two notices about one thread would share an entry and
        // items in Sent would count them once.
        details[n.threadid.GetText()].details.push_back({"Query", n.query.GetText()});
        return 1;
    }
    int SendMail(const ConnectionDetails&, const char* title, const qxString& html, const qxString&,
                 const char* severity, const char* note) override {
        sent.push_back({"mail", title, severity, note, "", 0});
        // The HTML part alone is kept for the search in bodies, which is enough because
        // BuildMailBody puts the same query text into both parts.
        bodies += html.GetText();
        return 1;
    }
    int SendTrap(const ConnectionDetails&, qxSnmpSession& trap, const char* note) override {
        sent.push_back({"trap", "", "", note, "", static_cast<int>(trap.GetTrapCount())});
        return 1;
    }
    int SendSlack(const ConnectionDetails&, const char* title, const qxString& fields, const char* rule,
                  const char* note) override {
        sent.push_back({"slack", title, "", note, rule, 0});
        bodies += fields.GetText();
        return 1;
    }
    void SendPagerDuty(const ConnectionDetails&, PagerDutyContentDictionary& details, const char* rule) override {
        // This channel gets neither title nor note, so a check on the note has to leave pagerduty
        // out.
        sent.push_back({"pagerduty", "", "", "", rule, static_cast<int>(details.size())});
        for (auto& entry : details)
            for (auto& detail : entry.second.details) bodies += detail.second;
    }
    // The channel names in the order in which the messages were sent, for example "mail,slack".
    // One comparison thus covers which channels were used, their order and that none was used
    // twice.
    std::string Channels() const {
        std::string out;
        for (const Sent& s : sent) out += (out.empty() ? "" : ",") + s.channel;
        return out;
    }

    std::vector<Sent> sent;
    std::vector<std::string> noticed;  // "<channel>:<threadid>:<querytime>:<action>:<query>"
    std::string bodies;

private:
    void Note(const char* channel, const LongQueryNotice& n) {
        noticed.push_back(std::string(channel) + ":" + n.threadid.GetText() + ":" + n.querytime.GetText() + ":" +
                          n.action.GetText() + ":" + n.query.GetText());
    }
};

class ProcessListSnifferTest : public sniftest::SnifferFixture {
protected:
    // The rules file has to exist before the stub starts, since the stub is given its path on the
    // command line; it begins with an empty process list. The record then points at the stub's
    // port.
    void SetUp() override {
        sniftest::SnifferFixture::SetUp();
        g_now = kT0;
        Sniffer::SetClockForTest(TestClock);
        m_rules = m_root + "/rules.json";
        m_record_file = m_root + "/stub.txt";
        WriteRows({});
        m_stub.reset(new qvtest::MysqlStub("8.0.36", "3.1", "ok",
                                            {"--rules", m_rules, "--record", m_record_file, "--record-queries"}));
        ASSERT_TRUE(m_stub->Ready());
        m_record.mysql.SetDirect();
        m_record.mysql.SetPort(m_stub->Port());
        m_record.mysql.SetUser("qv_test");
        m_record.mysql.SetPassword("pw");
        m_record.mysql.SetConnectTimeout(5);
        m_record.basedir.SetAs("/usr");  // not RDS unless a case says so
        m_record.sniffer.sniffer_timetaken = 0;
    }
    // The hook and both clocks are set on the classes, not on a sniffer object, so they would
    // outlive this test and act in the next one. Passing nullptr takes them out, also after a
    // failed ASSERT that ended the test early.
    void TearDown() override {
        ProcessListSniffer::SetBeforeKillHookForTest(nullptr);
        ProcessListSniffer::SetPassClockForTest(nullptr);
        Sniffer::SetClockForTest(nullptr);
        m_stub.reset();
        sniftest::SnifferFixture::TearDown();
    }

    // The stub's process list (and the answers of the kill's re-read), replaced atomically.
    void WriteRows(const std::vector<PlRow>& rows, const std::vector<PlRow>& reread = {}) {
        // Builds a JSON array with one rule per re-read row and the process list rule last. As
        // that last rule is written in any case, the comma after each re-read rule is valid JSON
        // with any number of them, zero included.
        std::string json = "[";
        for (const PlRow& r : reread)
            json += "{\"match\": \"FROM information_schema.PROCESSLIST WHERE ID = " + r.id +
                    "$\", \"columns\": [\"INFO\", \"TIME\"], \"rows\": [[" + JsonText(r.info) + ", " + JsonText(r.time) +
                    "]]},";
        // The statement is anchored at both ends, so this rule does not answer the re-read
        // queries; the $ after the id above likewise keeps a rule for ID = 8 from answering ID =
        // 80.
        json += "{\"match\": \"^SHOW FULL PROCESSLIST$\", \"columns\": [\"Id\", \"User\", \"Host\", \"db\", "
                "\"Command\", \"Time\", \"State\", \"Info\", \"Progress\"], \"rows\": [";
        for (size_t i = 0; i < rows.size(); ++i) {
            const PlRow& r = rows[i];
            // Numbers travel as JSON strings like the other values, since PlRow holds text
            // throughout. The ninth value fills the Progress column, which PlRow does not have.
            json += std::string(i ? "," : "") + "[" + JsonText(r.id) + "," + JsonText(r.user) + "," + JsonText(r.host) +
                    "," + JsonText(r.db) + "," + JsonText(r.command) + "," + JsonText(r.time) + "," +
                    JsonText(r.state) + "," + JsonText(r.info) + ",\"0.000\"]";
        }
        json += "]}]";
        const std::string tmp = m_rules + ".tmp";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename. A named stream still open at the rename could expose a
        // partly written rules file to the stub.
        std::ofstream(tmp) << json;
        std::rename(tmp.c_str(), m_rules.c_str());
    }
    static PlRow Row(int id, int time, const std::string& info, const std::string& user = "bob",
                     const std::string& state = "User sleep") {
        return {std::to_string(id), user, "10.0.0.5:51234", "shop", "Query", std::to_string(time), state, info};
    }
    std::string StubRecord() const { return qvtest::ReadStubRecord(m_record_file); }
    // Counts the places where the text occurs. The search goes on one character after each hit, so
    // overlapping hits would count separately.
    int Occurrences(const std::string& text, const std::string& what) const {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Long-running watch with action, threshold 3 and the mail switch on (the notifier's
    // channels replaced by the recorder).
    void Watch(int action) {
        // These settings go into m_record, which Start hands to the sniffer; call Watch before
        // Start, and set deviating switches after Watch, as it overwrites the mail switch.
        m_record.sniffer.sniffer_ismonitor_longquery = 1;
        m_record.sniffer.sniffer_longquery_action = action;
        m_record.sniffer.sniffer_longquery_time = 3;
        m_record.sniffer.sniffer_longquery_mail = 1;
    }
    void EnableChannels() { qvtest::EnableDeadChannels(Cfg()); }
    // Gives the sniffer its channels and configuration tables but runs no round. The stop event,
    // if given, stays the caller's and must outlive the sniffer. EXPECT is used because the ASSERT
    // macros return without a value and do not compile in a function that returns one.
    std::unique_ptr<ProcessListSniffer> Start(qxEvent* stop = nullptr) {
        std::unique_ptr<ProcessListSniffer> sniffer(new ProcessListSniffer);
        sniffer->SetChannels(&m_channels);
        EXPECT_EQ(sniffer->CreateConfigTables(m_record, Sniffer::kModeProcessList, stop), 1);
        return sniffer;
    }

    std::string m_rules;
    std::string m_record_file;
    std::unique_ptr<qvtest::MysqlStub> m_stub;
    RecordingChannels m_channels;
};

TEST_F(ProcessListSnifferTest, OneSnapshotRowPerExecutionWhoseTimeGrowsRoundByRound) {
    // Rounds a second apart.
    g_passMs = 0;
    ProcessListSniffer::SetPassClockForTest(TestPassClock);
    auto sniffer = Start();
    for (int round = 0; round < 3; ++round) {
        g_passMs = round * 1000;
        // Time grows by one per round and so does g_now, so now minus Time stays put: 4 at kT0, 5
        // at kT0 + 1 and 6 at kT0 + 2 all give the start kT0 - 4 for thread 11.
        WriteRows({Row(11, 4 + round, "SELECT SLEEP(20)"), Row(12, 2 + round, "SELECT SLEEP(20)"),
                   // neither stored nor checked: no statement text
                   {"13", "app", "10.0.0.5:1", "shop", "Query", "9", "", "null"},
                   {"14", "app", "10.0.0.5:1", "shop", "Query", "9", "", ""},
                   // not a running statement
                   {"15", "app", "10.0.0.5:1", "shop", "Sleep", "9", "", "null"}});
        ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
        ++g_now;
    }
    // Both threads run the same text, so they share one statement row while each execution has its
    // own snapshot row.
    EXPECT_EQ(Count("query_master"), 1);
    // The uptime column holds the moment the execution began, not a duration; querytime is the
    // Time of the third round, 4 + 2 and 2 + 2.
    EXPECT_EQ(Query("SELECT threadid, uptime, querytime, host, state, db, user FROM query_snapshot ORDER BY threadid"),
              (sniftest::Rows{{"11", std::to_string(kT0 - 4), "6", "10.0.0.5", "User sleep", "shop", "bob"},
                              {"12", std::to_string(kT0 - 2), "4", "10.0.0.5", "User sleep", "shop", "bob"}}));

    // The overview: both executions running with their identity's aggregate; gone the round
    // after they end.
    qxSQLite* current = sniffer->GetCurrentDb();
    ASSERT_NE(current, nullptr);
    // Lists the thread ids the overview holds as running. Finalize ends the read before the next
    // round writes to the same database through the same object.
    auto runningIds = [&]() {
        std::string ids;
        EXPECT_TRUE(current->Prepare(nullptr, "SELECT thread_id FROM current_queries ORDER BY thread_id"));
        while (current->Step(nullptr, 1) && current->GetLastResult() == SQLITE_ROW)
            ids += std::string(ids.empty() ? "" : ",") + current->GetText(nullptr, 0);
        current->Finalize();
        return ids;
    };
    EXPECT_EQ(runningIds(), "11,12");
    // Two executions of one statement, with 6 + 4 = 10 seconds between them.
    EXPECT_EQ(Query("SELECT count, time FROM replaced_query_master"), (sniftest::Rows{{"2", "10"}}));
    // Thread 11 ends: without TIME_MS its run is taken to have ended half the interval after it was
    // last seen (Time 6); thread 12 runs on.
    g_passMs = 3000;
    WriteRows({Row(12, 5, "SELECT SLEEP(20)")});
    ASSERT_EQ(sniffer->Sniff(), 1);
    EXPECT_EQ(runningIds(), "12");
    // Thread 11 ended between the passes at 2000 and 3000 ms, which adds 0.5 to its 6; thread 12
    // now stands at 5. The count stays 2 and the time becomes 6.5 + 5 = 11.5.
    EXPECT_EQ(Query("SELECT count, time FROM replaced_query_master"), (sniftest::Rows{{"2", "11.5"}}));
    EXPECT_EQ(Query("SELECT threadid, querytime FROM query_snapshot ORDER BY threadid"),
              (sniftest::Rows{{"11", "6.5"}, {"12", "5"}}));
    // Thread 12 was last seen at 3000 ms with Time 5 and is missing at 4000 ms, so its stored time
    // ends at 5 + 0.5 = 5.5. Its start is unaffected.
    g_passMs = 4000;
    WriteRows({});
    ASSERT_EQ(sniffer->Sniff(), 1);
    EXPECT_EQ(runningIds(), "");
    EXPECT_EQ(Query("SELECT threadid, querytime FROM query_snapshot ORDER BY threadid"),
              (sniftest::Rows{{"11", "6.5"}, {"12", "5.5"}}));
}

// The overview switch is read from the preferences, so the test edits the ini file and loads it
// again before the sniffer is created.
TEST_F(ProcessListSnifferTest, WithoutTheOverviewNothingTouchesCurrentQueries) {
    const std::string ini = ConfigDir() + "/Qorval.ini";
    std::string text = qvtest::ReadFile(ini);
    const size_t at = text.find("Overview_Available=1");
    // 20 is the length of "Overview_Available=1"; the replacement is as long, so the rest of the
    // file keeps its place. Without that entry a section holding the 0 is put in front of the
    // text.
    if (at != std::string::npos) text.replace(at, 20, "Overview_Available=0");
    else text = "[GENERAL]\r\nOverview_Available=0\r\n" + text;
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
    // A new manager has to read the changed file. The reset destroys the former object, and
    // g_ConfigMgr is a plain pointer, so it must be set again before code that goes through the
    // global runs.
    m_cfg.reset(new ConfigMgr);
    ASSERT_EQ(m_cfg->InitPreferences(), 1);
    g_ConfigMgr = m_cfg.get();
    ASSERT_EQ(Cfg().GetOverviewAvailable(), 0);
    auto sniffer = Start();
    // Without the overview there is no memory database at all, so the accessor gives null; the
    // round still has to store its snapshot row and must leave the overview's table in the file
    // empty.
    EXPECT_EQ(sniffer->GetCurrentDb(), nullptr);
    WriteRows({Row(11, 4, "SELECT SLEEP(20)")});
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(Count("query_snapshot"), 1);
    EXPECT_EQ(Count("replaced_query_master"), 0);
}

int g_commits = 0;
// SQLite calls this just before a commit takes effect. It has to return 0: any other value turns
// the commit into a rollback, and the round would lose its rows.
int CountCommit(void*) {
    ++g_commits;
    return 0;
}

TEST_F(ProcessListSnifferTest, ARoundCommitsOnceAndAStopInsideItKeepsTheRowsStoredBefore) {
    std::vector<PlRow> rows;
    // Fifty different statements on threads 100 to 149, so each row needs its own statement row as
    // well as its snapshot row. A commit per row would show up as a count far above 1.
    for (int i = 0; i < 50; ++i) rows.push_back(Row(100 + i, 5, "SELECT SLEEP(" + std::to_string(30 + i) + ")"));
    WriteRows(rows);
    qxEvent stop;
    auto sniffer = Start(&stop);
    // The database is opened ahead of the round because the hook needs an existing handle. The
    // counter is zeroed after that, so what opening and table creation commit is not counted.
    ASSERT_EQ(sniffer->OpenRoundDb(), 1);
    g_commits = 0;
    sqlite3_commit_hook(sniffer->GetDb()->GetHandle(), CountCommit, nullptr);
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(g_commits, 1);
    EXPECT_EQ(Count("query_snapshot"), 50);

    // A second sniffer that would notice every row, stopped while its round stores the 21st.
    sniffer.reset();
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
    // With the threshold 3 and Time 5 in the fifty rows still in the rules file, each of them
    // would qualify for a notice if the round ran to its end.
    Watch(1);
    EnableChannels();
    qxEvent stop2;
    auto second = Start(&stop2);
    // Static, because a lambda passed as a plain function cannot capture locals. They are assigned
    // separately below, as a static's initialiser runs just the first time the test body is
    // entered.
    static qxEvent* s_stop;
    static std::atomic<int> s_calls;
    s_stop = &stop2;
    s_calls = 0;
    Sniffer::SetClockForTest([]() -> int64_t {
        // The stop is raised from inside the round, at the 21st clock reading, which falls into
        // the storing of the 21st row. The expected 20 rows therefore depend on how often the
        // sniffer reads the clock per row; a further reading on that path shifts the number.
        if (++s_calls == 21) s_stop->Signal();
        return g_now.load();
    });
    // A stopped round returns 0, yet it releases its result set and keeps the 20 rows stored
    // before the stop. The notice pass is skipped, so neither a log row nor a message appears.
    EXPECT_EQ(second->Sniff(), 0);
    EXPECT_EQ(second->GetMysql().GetResult(), nullptr);
    EXPECT_EQ(Count("query_snapshot"), 20);
    EXPECT_EQ(Count("long_query_log"), 0);
    EXPECT_TRUE(m_channels.sent.empty());
    // The lambda reaches the event through s_stop, and stop2 ends with this test body, before
    // TearDown runs. The clock must be replaced while the event still exists.
    Sniffer::SetClockForTest(TestClock);
}

TEST_F(ProcessListSnifferTest, TheLongRunningCheck) {
    // Each case has its own thread id, so one round can carry them all. Action needs Time above
    // the limit: 3 against 3 does nothing, 4 does. A tag sets its own limit, so 600 against 600
    // does nothing and 601 does, in either letter case; a tag without digits leaves the threshold
    // of 3, and Time 4 is acted on.
    struct Case {
        const char* what;
        PlRow row;
        int acted;
    } cases[] = {
        {"equal to the threshold", Row(20, 3, "SELECT SLEEP(9)"), 0},
        {"one second more", Row(21, 4, "SELECT SLEEP(9)"), 1},
        {"tag above its time", Row(22, 600, "SELECT /* {Qorvalslowquerytime 600} */ SLEEP(999)"), 0},
        {"tag below its time", Row(23, 601, "SELECT /* {Qorvalslowquerytime 600} */ SLEEP(999)"), 1},
        {"tag below the threshold", Row(24, 4, "SELECT /* {QORVALSLOWQUERYTIME 1} */ SLEEP(9)"), 1},
        {"tag without digits", Row(25, 4, "SELECT /* {Qorvalslowquerytime x} */ SLEEP(9)"), 1},
        {"ignored user app*", Row(26, 9, "SELECT SLEEP(9)", "app_rw"), 0},
        {"ignored user app* (exact)", Row(27, 9, "SELECT SLEEP(9)", "app"), 0},
        {"ignored user report, any case", Row(28, 9, "SELECT SLEEP(9)", "REPORT"), 0},
        {"user reporter is not report", Row(29, 9, "SELECT SLEEP(9)", "reporter"), 1},
        {"ignored host *.local", {"30", "bob", "h1.local:3306", "shop", "Query", "9", "", "SELECT SLEEP(9)"}, 0},
        {"ignored statement", Row(31, 9, "SELECT * FROM information_schema.processlist", "bob"), 0},
        {"the dot is only a dot", Row(32, 9, "SELECT * FROM information_schemaXprocesslist", "bob"), 1},
        {"an Id that is not a number", {"3x", "bob", "h", "shop", "Query", "9", "", "SELECT SLEEP(8)"}, 0},
    };
    // A list separated by commas, with blanks around the entries ignored. app* covers app and
    // app_rw; report without a star must match the whole name in any letter case, so REPORT is
    // ignored and reporter is not.
    m_record.sniffer.sniffer_ignoreuser.SetAs("app*, report");
    // The port does not take part in the match: h1.local:3306 is covered by *.local.
    m_record.sniffer.sniffer_ignorehost.SetAs("*.local");
    // The blanks at both ends have to be trimmed, as the statement of thread 31 ends directly
    // after processlist and would not contain the entry with its trailing blank.
    m_record.sniffer.ignore_queries.SetAs(" information_schema.processlist ");
    Watch(1);
    auto sniffer = Start();
    ASSERT_EQ(sniffer->IsNotifyTableReady(), 1);
    std::vector<PlRow> rows;
    for (const Case& c : cases) rows.push_back(c.row);
    WriteRows(rows);
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    // The ignore lists and the unreadable id affect the long-running check alone: every case is
    // still stored in the snapshot table, including the one whose Id is 3x.
    ASSERT_EQ(Count("query_snapshot"), static_cast<int>(sizeof cases / sizeof cases[0]));
    qxSQLite* notify = sniffer->GetNotifyDb();
    for (const Case& c : cases) {
        // The id is bound as text because one case has an id that is no number. COUNT gives
        // exactly one row, so a single Step is enough.
        ASSERT_TRUE(notify->Prepare(nullptr, "SELECT COUNT(*) FROM processlist_notify WHERE threadid = ?"));
        notify->BindText(nullptr, 1, c.row.id.c_str());
        ASSERT_TRUE(notify->Step(nullptr, 1));
        EXPECT_EQ(notify->GetInt(nullptr, 0), c.acted) << c.what;
        notify->Finalize();
    }
    EXPECT_TRUE(LogHas("Long query time in comments")) << LogText();
}

// All three statements have Time 9 against a threshold of 3, so the state alone decides. The two
// lock states differ in wording and letter case and both count; thread 42 has the default state
// "User sleep" and is left out although it runs as long.
TEST_F(ProcessListSnifferTest, OnlyLockedStatementsWhenAsked) {
    m_record.sniffer.sniffer_ismonitor_lockedquery = 1;
    Watch(1);
    auto sniffer = Start();
    WriteRows({Row(40, 9, "ALTER TABLE t ADD c INT", "bob", "Waiting for table metadata lock"),
               Row(41, 9, "LOCK TABLES t WRITE", "bob", "system LOCK"), Row(42, 9, "SELECT SLEEP(9)", "bob")});
    ASSERT_EQ(sniffer->Sniff(), 1);
    qxSQLite* notify = sniffer->GetNotifyDb();
    ASSERT_TRUE(notify->Prepare(nullptr, "SELECT group_concat(threadid) FROM processlist_notify"));
    ASSERT_TRUE(notify->Step(nullptr, 1));
    EXPECT_STREQ(notify->GetText(nullptr, 0), "40,41");
    notify->Finalize();
}

TEST_F(ProcessListSnifferTest, NoticesOneMessagePerChannelAndAgainOnlyAfterThreeHours) {
    Watch(1);
    m_record.sniffer.sniffer_longquery_trap = 1;
    m_record.sniffer.sniffer_longquery_issend_slack = 1;
    m_record.sniffer.sniffer_longquery_issend_pagerduty = 1;
    m_record.sniffer.sniffer_longquery_slack_rulename.SetAs("slackrule");
    m_record.sniffer.sniffer_longquery_pager_duty_rulename.SetAs("pdrule");
    // With 1 the notices carry the normalised text, SLEEP(?); with 0 they carry the statement with
    // its literals.
    m_record.sniffer.sniffer_notification_show_literals = 1;
    EnableChannels();
    // Notices held back while all notification is off: the rows wait, their time refreshed.
    ASSERT_EQ(1, Cfg().UpdatePreference("disable_all_notification", "1"));
    auto sniffer = Start();
    // Time and g_now advance together here too, so the three rounds see the same two executions.
    // The rows wait in the notify table with their time renewed, and nothing reaches the recorder.
    for (int round = 0; round < 3; ++round) {
        WriteRows({Row(50, 5 + round, "SELECT SLEEP(100)"), Row(51, 8 + round, "SELECT SLEEP(200)", "bob")});
        ASSERT_EQ(sniffer->Sniff(), 1);
        ++g_now;
    }
    EXPECT_TRUE(m_channels.sent.empty());
    ASSERT_EQ(1, Cfg().UpdatePreference("disable_all_notification", "0"));
    // The fourth round continues both executions at kT0 + 3, thread 50 with 8 and thread 51 with
    // 11. Both waiting rows go out in this round, gathered into one message per channel.
    WriteRows({Row(50, 8, "SELECT SLEEP(100)"), Row(51, 11, "SELECT SLEEP(200)", "bob")});
    ASSERT_EQ(sniffer->Sniff(), 1);
    EXPECT_EQ(m_channels.Channels(), "mail,trap,slack,pagerduty");
    for (const auto& sent : m_channels.sent) {
        if (sent.channel == "mail") {
            EXPECT_EQ(sent.title, "Long Running Query");
            EXPECT_EQ(sent.severity, "Warning");
        }
        // The plural wording belongs to messages with more than one statement; the last check of
        // this test covers the wording for a single one.
        if (sent.channel != "pagerduty") {
            EXPECT_EQ(sent.note, "Note: These queries have taken more than '3' seconds");
        }
        if (sent.channel == "trap") {
            // One variable per notice: AddTrapVariables ran for threads 50 and 51 on the same
            // session.
            EXPECT_EQ(sent.items, 2);
        }
        if (sent.channel == "slack") {
            EXPECT_EQ(sent.rule, "slackrule");
        }
        if (sent.channel == "pagerduty") {
            EXPECT_EQ(sent.rule, "pdrule");
        }
    }
    // Normalised texts, the latest time, the action label.
    EXPECT_EQ(m_channels.noticed[0], "mail:50:8:Notify:SELECT SLEEP(?)");
    // A log row takes the pkeyid of the snapshot row as its own id, so the join ties each logged
    // action to one execution.
    EXPECT_EQ(Query("SELECT l.action, s.threadid FROM long_query_log l JOIN query_snapshot s ON s.pkeyid = l.id "
                    "ORDER BY s.threadid"),
              (sniftest::Rows{{"Notify", "50"}, {"Notify", "51"}}));

    // Still long: nothing more up to 10800 s after the notice, then once more.
    const int64_t noticed = g_now.load();
    // Runs one round at the given moment and returns how many messages that round sent. Time grows
    // by exactly what the clock moved, so 8 + now - noticed keeps the start unchanged and the
    // statement remains one execution.
    auto roundAt = [&](int64_t now) {
        g_now = now;
        WriteRows({Row(50, static_cast<int>(8 + now - noticed), "SELECT SLEEP(100)")});
        m_channels.sent.clear();
        EXPECT_EQ(sniffer->Sniff(), 1);
        return m_channels.sent.size();
    };
    EXPECT_EQ(roundAt(noticed + 10800), 0u);
    // At 10801 s the remembered row is older than the limit and is dropped, but it was still there
    // when the round looked for it, so nothing is sent. The next round finds no row, enters the
    // statement anew and sends on all four channels.
    EXPECT_EQ(roundAt(noticed + 10801), 0u);  // the old row goes in this pass
    EXPECT_EQ(roundAt(noticed + 10802), 4u);
    EXPECT_EQ(m_channels.sent[0].note, "Note: This query has taken more than '3' seconds");
}

TEST_F(ProcessListSnifferTest, ChannelsFollowTheirSwitchesWithoutMailOrTrap) {
    Watch(1);
    // After Watch, which has just switched the mail on. The flags of the record itself follow the
    // same split: mail and trap off, Slack and PagerDuty on.
    m_record.sniffer.sniffer_longquery_mail = 0;
    m_record.sniffer.sniffer_longquery_issend_slack = 1;
    m_record.sniffer.sniffer_longquery_issend_pagerduty = 1;
    m_record.is_sendmail = m_record.is_sendtrap = 0;
    m_record.issend_slack = m_record.issend_pagerduty = 1;
    EnableChannels();
    auto sniffer = Start();
    // Slack and PagerDuty alone are reason enough to prepare the notify table; it must not hang on
    // the mail or trap switch.
    ASSERT_EQ(sniffer->IsNotifyTableReady(), 1);
    WriteRows({Row(60, 9, "SELECT SLEEP(60)")});
    ASSERT_EQ(sniffer->Sniff(), 1);
    EXPECT_EQ(m_channels.Channels(), "slack,pagerduty");
}

TEST_F(ProcessListSnifferTest, SecretsStayOutOfTheStoreAndTheNotices) {
    for (int literals : {0, 1}) {
        SCOPED_TRACE(literals);
        // Action 3 takes both routes, the notice and the kill, so the statement text passes
        // through the store and the messages in one round.
        Watch(3);
        m_record.sniffer.sniffer_longquery_issend_slack = 1;
        m_record.sniffer.sniffer_notification_show_literals = literals;
        EnableChannels();
        // The assignment empties the recorder but leaves it at the same address, which is what
        // Start passes to the sniffer.
        m_channels = RecordingChannels();
        auto sniffer = Start();
        // Thread 70 in the first pass and 71 in the second, so that the search for the kill cannot
        // be satisfied by what the stub recorded in the pass before.
        const PlRow row = Row(70 + literals, 9, "SELECT SLEEP(6), PASSWORD('s3cret')");
        // The re-read returns the same text and Time, so the kill connection finds the statement
        // still running and sends the kill.
        WriteRows({row}, {row});
        ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
        ASSERT_EQ(m_channels.Channels(), "mail,slack");
        // A notice that goes with a kill is Critical, while a notice alone was sent as Warning.
        EXPECT_EQ(m_channels.sent[0].severity, "Critical");
        EXPECT_EQ(m_channels.bodies.find("s3cret"), std::string::npos) << m_channels.bodies;
        // The secret is removed with either setting. With literals 0 the harmless number has to
        // stay, SLEEP(6), which shows that the password is cut out on its own and not by
        // normalising the whole statement.
        EXPECT_NE(m_channels.bodies.find(literals ? "SLEEP(?)" : "SLEEP(6)"), std::string::npos) << m_channels.bodies;
        sniffer.reset();
        // The raw bytes are searched because a query would miss text left in free pages. The
        // write-ahead log can hold pages not yet moved into the main file; if it no longer exists
        // the stream reads as empty and the check passes.
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream in(Data() + suffix, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes.find("s3cret"), std::string::npos) << suffix;
        }
        // Action 3: killed before the notice went out.
        EXPECT_NE(StubRecord().find("query Kill " + row.id), std::string::npos);
    }
    // A server that never stored the choice gets the normalised text.
    ConnectionDetails fresh;
    EXPECT_EQ(fresh.sniffer.sniffer_notification_show_literals, 1);
}

TEST_F(ProcessListSnifferTest, KillsAfterTheRoundOnlyWhatStillRuns) {
    static std::atomic<int> s_hooked;
    // The round finds thread 80 at Time 10 with SELECT SLEEP(60). The kill goes ahead if the
    // re-read shows the same text at 11, but not for another text even at Time 12, nor for a
    // thread gone, which the stub answers with a row of two NULLs.
    struct Case {
        const char* what;
        int rdsFlag, isRds;
        const char* basedir;
        PlRow reread;  // what the kill connection finds just before the kill
        const char* expected;  // statement sent, or "" for none
    } cases[] = {
        {"same statement, longer", 0, 0, "/usr", Row(80, 11, "SELECT SLEEP(60)"), "query Kill 80"},
        {"moved on to a shorter execution", 0, 0, "/usr", Row(80, 0, "SELECT SLEEP(1)"), ""},
        {"another statement", 0, 0, "/usr", Row(80, 12, "SELECT 1 FROM DUAL"), ""},
        {"gone", 0, 0, "/usr", {"80", "", "", "", "", "null", "", "null"}, ""},
        {"RDS flag", 1, 0, "/usr", Row(80, 11, "SELECT SLEEP(60)"), "query CALL mysql.rds_kill(80)"},
        {"Aurora", 1, 2, "/usr", Row(80, 11, "SELECT SLEEP(60)"), "query CALL mysql.rds_kill(80)"},
    };
    Watch(2);
    int kills = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share thread 80, so rows and recorded queries of the case before would answer
        // this one's checks. Each case starts with an empty data directory and without the old
        // record file.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        std::remove(m_record_file.c_str());
        m_record.platformFlag = c.rdsFlag;
        m_record.is_rds = c.isRds;
        m_record.basedir.SetAs(c.basedir);
        auto sniffer = Start();
        // Action 2 kills without a notice, so no notify table is prepared.
        EXPECT_EQ(sniffer->IsNotifyTableReady(), 0);
        WriteRows({Row(80, 10, "SELECT SLEEP(60)")}, {c.reread});
        s_hooked = 0;
        // The hook has no captures and leaves the thread id in a static. It is expected to run in
        // the cases without a kill too, since it comes before the decision to send one.
        ProcessListSniffer::SetBeforeKillHookForTest([](uint64_t id) { s_hooked = static_cast<int>(id); });
        ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
        EXPECT_EQ(s_hooked.load(), 80);
        const std::string record = StubRecord();
        const size_t reread = record.find("query SELECT INFO, TIME FROM information_schema.PROCESSLIST WHERE ID = 80");
        ASSERT_NE(reread, std::string::npos) << record;
        const bool killed = *c.expected != 0;
        if (killed) {
            // The search begins where the re-read was found, so a kill sent before the re-read
            // would fail this check.
            EXPECT_NE(record.find(c.expected, reread), std::string::npos) << record;
            // Both tables hold one row here, so the unrestricted join gives one row, and its
            // second column shows that the log row has the id of the snapshot row.
            EXPECT_EQ(Query("SELECT l.action, l.id = s.pkeyid FROM long_query_log l, query_snapshot s"),
                      (sniftest::Rows{{"Kill", "1"}}));
        } else {
            // Both forms of the statement are ruled out, the plain Kill and the RDS procedure
            // call, whichever the flags would have chosen.
            EXPECT_EQ(record.find("Kill 80"), std::string::npos) << record;
            EXPECT_EQ(record.find("rds_kill"), std::string::npos) << record;
            EXPECT_EQ(Count("long_query_log"), 0);
        }
        // Aurora: the sniffer's own session and the kill connection each switch autocommit on.
        EXPECT_EQ(Occurrences(record, "query SET SESSION autocommit=1;"), c.isRds == 2 ? 2 : 0) << record;
        // The log is not emptied between the cases, so the expected number runs along with them:
        // three of the six cases kill.
        if (killed) ++kills;
        // "ErrMsg:Thread" contains "Msg:Thread", so this count alone would also accept the line
        // logged as an error. The check after it rules that out.
        EXPECT_EQ(Occurrences(LogText(), "Msg:Thread(id:80) killed successfully!"), kills);
        EXPECT_EQ(Occurrences(LogText(), "ErrMsg:Thread(id:80) killed successfully!"), 0);
    }
    EXPECT_TRUE(LogHas("Thread(id:80) no longer runs the statement found long; not killed")) << LogText();
}

// Every kill has its long_query_log row, also when the statement is noticed as well; the
// execution keeps one row, which names both actions when both were taken.
TEST_F(ProcessListSnifferTest, EveryKillIsLoggedAndANoticeJoinsItsRow) {
    struct Case {
        const char* what;
        int notices;      // notification switched on globally
        bool stillRuns;   // the kill connection finds the statement still running
        const char* expected;
    } cases[] = {
        {"killed and noticed", 1, true, "Notify and Kill"},
        {"killed, notices held back", 0, true, "Kill"},
        {"noticed, not killed", 1, false, "Notify"},
    };
    // Besides files and record, this clears what the recorder collected. The sniffer of the
    // previous case is already destroyed at that point, as it is local to the loop body.
    auto reset = [&] {
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        std::remove(m_record_file.c_str());
        m_channels = RecordingChannels();
    };
    EnableChannels();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Watch(3);
        // The preference is a switch-off, so its value is the reverse of notices.
        ASSERT_EQ(1, Cfg().UpdatePreference("disable_all_notification", c.notices ? "0" : "1"));
        auto sniffer = Start();
        WriteRows({Row(85, 9, "SELECT SLEEP(60)")},
                  {c.stillRuns ? Row(85, 10, "SELECT SLEEP(60)") : Row(85, 0, "SELECT 1")});
        ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
        // Compared as truth values, so the check covers both directions: a kill where the
        // statement still runs, none where the re-read finds SELECT 1 at Time 0.
        EXPECT_EQ(StubRecord().find("query Kill 85") != std::string::npos, c.stillRuns);
        EXPECT_EQ(m_channels.sent.empty(), !c.notices);
        EXPECT_EQ(Query("SELECT l.action, s.threadid FROM long_query_log l JOIN query_snapshot s ON s.pkeyid = l.id"),
                  (sniftest::Rows{{c.expected, "85"}}));
    }

    // The action changed between rounds: noticed under "Notify", then killed under "Kill".
    reset();
    ASSERT_EQ(1, Cfg().UpdatePreference("disable_all_notification", "0"));
    Watch(1);
    {
        // The block ends the first sniffer before a second one opens the same files with the other
        // action.
        auto sniffer = Start();
        WriteRows({Row(86, 9, "SELECT SLEEP(60)")});
        ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    }
    EXPECT_EQ(Query("SELECT action FROM long_query_log"), (sniftest::Rows{{"Notify"}}));
    // One second on and Time 10 instead of 9 again give the start kT0 - 9, so the second sniffer
    // recognises the stored execution. It then extends the existing log row instead of adding one.
    ++g_now;
    Watch(2);
    auto sniffer = Start();
    WriteRows({Row(86, 10, "SELECT SLEEP(60)")}, {Row(86, 11, "SELECT SLEEP(60)")});
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_NE(StubRecord().find("query Kill 86"), std::string::npos);
    EXPECT_EQ(Query("SELECT l.action, s.threadid FROM long_query_log l JOIN query_snapshot s ON s.pkeyid = l.id"),
              (sniftest::Rows{{"Notify and Kill", "86"}}));
}

// The process list of one profiler tick, as the profiler hands it over: a result stored on a
// connection of the caller's own.
class CallerResult {
public:
    // If the connection or the query fails, m_result stays null and Get returns null, which the
    // tests check before they use it. The numeric address makes the client library use TCP;
    // "localhost" would lead it to a local socket on Unix.
    explicit CallerResult(int port) {
        m_mysql = mysql_init(nullptr);
        if (mysql_real_connect(m_mysql, "127.0.0.1", "qv_test", "pw", nullptr, port, nullptr, 0) &&
            mysql_query(m_mysql, "SHOW FULL PROCESSLIST") == 0)
            m_result = mysql_store_result(m_mysql);
    }
    // The result is freed before its connection closes. mysql_close also applies after a failed
    // connect, because mysql_init allocated the handle.
    ~CallerResult() {
        if (m_result) mysql_free_result(m_result);
        mysql_close(m_mysql);
    }
    MYSQL_RES* Get() const { return m_result; }
    // Every Id of the result, read again from its start.
    std::string Ids() const {
        std::string ids;
        // The pass has already moved through the rows, so reading has to begin again at row 0.
        // Seeking works because the result was stored whole on the client; it also shows that the
        // pass did not free it.
        mysql_data_seek(m_result, 0);
        while (MYSQL_ROW row = mysql_fetch_row(m_result)) ids += std::string(ids.empty() ? "" : ",") + row[0];
        return ids;
    }

private:
    MYSQL* m_mysql = nullptr;
    MYSQL_RES* m_result = nullptr;
};

// A profiler session file with the tables the process-list pass writes, and its memory database.
class ProfilerTables {
public:
    // Errors collect in ok: after the first failure the remaining statements are skipped by the &&
    // and ok stays false, so a test checks it once after construction.
    ProfilerTables(const std::string& path, qxLogger* log) : path(path), memory(log, nullptr, "db1") {
        ok = OpenSQLiteDB(path.c_str(), file, log, 1, nullptr, "db1") == 1;
        for (const char* sql :
             {"CREATE TABLE IF NOT EXISTS 'query_master'('id' INTEGER PRIMARY KEY AUTOINCREMENT, 'query' TEXT, "
              "'digest' TEXT DEFAULT '', 'examplequery' TEXT, 'isexplain' INTEGER DEFAULT 0, UNIQUE('query','digest'))",
              "CREATE TABLE IF NOT EXISTS 'query_snapshot'('pkeyid' INTEGER PRIMARY KEY AUTOINCREMENT,'id' "
              "INTEGER,'threadid' INTEGER,'user' TEXT,'querytime' INTEGER,'uptime' INTEGER,'host' TEXT,'state' "
              "TEXT,'db' TEXT NOT NULL DEFAULT '','count' INTEGER, 'firstseen' INTEGER)",
              "CREATE INDEX IF NOT EXISTS [snapshot_idx] ON [query_snapshot]([id], [threadid], [uptime])"})
            ok = ok && sqlite3_exec(file.m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        ok = ok && memory.Open(":memory:", 0, 0) == 1;
        qxString error;
        // In current_queries the key of thread, statement and start makes one row per execution;
        // the two aggregate tables are unique per statement, user with host, and database. The
        // time columns are declared INTEGER, but SQLite keeps a fraction such as 11.5 in them
        // unchanged, which the estimated times rely on.
        for (const char* sql :
             {"CREATE TABLE current_queries (thread_id INTEGER, q_id INTEGER, uptime INTEGER, time INTEGER, diff "
              "INTEGER, user_host TEXT, db TEXT, is_running INTEGER[1] default 1, is_addedtoqueries INTEGER DEFAULT 1 "
              "NOT NULL, is_addedtoslowqueries INTEGER DEFAULT 1 NOT NULL, PRIMARY KEY (thread_id, q_id, uptime))",
              "CREATE TABLE temp_aggr_queries (id INTEGER PRIMARY KEY AUTOINCREMENT, user_host TEXT DEFAULT '', count "
              "INTEGER, totaltime INTEGER, maxtime INTEGER, db TEXT, firstseen INTEGER, lastseen INTEGER, q_id "
              "INTEGER, is_read INTEGER[1] DEFAULT 0 NOT NULL, UNIQUE (q_id, user_host, db))",
              "CREATE TABLE temp_aggr_slowqueries (id INTEGER PRIMARY KEY AUTOINCREMENT, user_host TEXT DEFAULT '', "
              "count INTEGER, totaltime INTEGER, maxtime INTEGER, db TEXT, firstseen INTEGER, lastseen INTEGER, q_id "
              "INTEGER, is_read INTEGER[1] DEFAULT 0 NOT NULL, UNIQUE (q_id, user_host, db))"})
            ok = ok && memory.Exec(sql, error) == 1;
    }
    // Reads a query's rows as text from the memory database, which exists on this connection alone
    // and so cannot be reached through a path.
    sniftest::Rows Memory(const char* sql) {
        sniftest::Rows out;
        EXPECT_TRUE(memory.Prepare(nullptr, sql));
        while (memory.Step(nullptr, 1) && memory.GetLastResult() == SQLITE_ROW) {
            out.emplace_back();
            for (int i = 0; i < memory.GetColumnCount(nullptr); ++i) out.back().push_back(memory.GetText(nullptr, i));
        }
        memory.Finalize();
        return out;
    }
    // Goes by the path and not by the open handle, so it sees what the pass has committed.
    sniftest::Rows File(const std::string& sql) const { return collecttest::Query(path, sql); }

    std::string path;
    bool ok = false;
    qxSQLiteDB file;
    qxSQLite memory;
};

TEST_F(ProcessListSnifferTest, TheProfilerPassFoldsRunningStatementsIntoTheSessionAggregates) {
    ASSERT_EQ(1, Cfg().UpdatePreference("rt_slow_query_time", "10"));
    ProfilerTables tables(m_root + "/tmp_rt_1.data", &m_log);
    ASSERT_TRUE(tables.ok);
    auto rows = [&](const char* sql) { return tables.Memory(sql); };

    // Long-running actions are never taken by the profiler.
    Watch(2);
    auto sniffer = std::unique_ptr<ProcessListSniffer>(new ProcessListSniffer);
    // The sniffer works on the databases of the session given to it here, so CreateConfigTables is
    // not called.
    sniffer->AttachToSession(tables.file, &tables.memory, &m_record, 1);
    // Ticks a second apart.
    g_passMs = 0;
    ProcessListSniffer::SetPassClockForTest(TestPassClock);
    // Thread 7 jumps from 13 to 16 within one second of the clock. Its text is the same and Time
    // has grown, so it is still the same execution and keeps the start first recorded, kT0 - 12.
    struct Tick {
        std::vector<PlRow> rows;
    } ticks[] = {
        {{Row(7, 12, "SELECT SLEEP(50)"), Row(8, 10, "SELECT SLEEP(40)")}},
        {{Row(7, 13, "SELECT SLEEP(50)"), Row(8, 11, "SELECT SLEEP(40)")}},
        {{Row(7, 16, "SELECT SLEEP(50)")}},
    };
    for (const Tick& tick : ticks) {
        // The re-read rules are present as well, so a kill attempt would find its statement
        // running and end up in the stub's record; the check at the end of the test expects none.
        WriteRows(tick.rows, tick.rows);
        CallerResult result(m_stub->Port());
        ASSERT_NE(result.Get(), nullptr);
        ASSERT_EQ(sniffer->ProcessRealTimeResult(result.Get()), 1) << LogText();
        // The caller's result is untouched and still the caller's to free.
        EXPECT_EQ(result.Ids(), tick.rows.size() == 2 ? "7,8" : "7");
        // The sniffer's own connection must not hold the foreign result, or it would be freed
        // twice.
        EXPECT_EQ(sniffer->GetMysql().GetResult(), nullptr);
        ++g_now;
        g_passMs += 1000;
    }
    // The starts as read in the first tick, at kT0 with Time 12 and 10.
    const std::string t7 = std::to_string(kT0 - 12), t8 = std::to_string(kT0 - 10);
    // Thread 8 ended between the second and the third tick: without TIME_MS, half the interval
    // after it was last seen.
    EXPECT_EQ(rows("SELECT q_id, user_host, count, totaltime, maxtime, firstseen, lastseen, is_read FROM "
                   "temp_aggr_queries ORDER BY q_id"),
              (sniftest::Rows{{"1", "bob@10.0.0.5", "1", "16", "16", t7, t7, "0"},
                              {"2", "bob@10.0.0.5", "1", "11.5", "11.5", t8, t8, "0"}}));
    // Slow only above 10 s: thread 8 from its second tick, with the time it had then.
    EXPECT_EQ(rows("SELECT q_id, count, totaltime, maxtime FROM temp_aggr_slowqueries ORDER BY q_id"),
              (sniftest::Rows{{"1", "1", "16", "16"}, {"2", "1", "11.5", "11.5"}}));
    // Thread 8 has left the running list with the third tick, while its time stays in the
    // aggregates.
    EXPECT_EQ(rows("SELECT thread_id FROM current_queries"), (sniftest::Rows{{"7"}}));

    // A tick without statements: the aggregates stay, the finished executions go.
    WriteRows({});
    {
        CallerResult result(m_stub->Port());
        ASSERT_EQ(sniffer->ProcessRealTimeResult(result.Get()), 1);
    }
    // Thread 7 was last seen at 2000 ms and is missing at 3000 ms, so it ends with 16.5. Together
    // with 11.5 for thread 8 that makes 28.0, written with a decimal because the summands are
    // fractions.
    EXPECT_EQ(rows("SELECT SUM(totaltime) FROM temp_aggr_queries"), (sniftest::Rows{{"28.0"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM current_queries"), (sniftest::Rows{{"0"}}));
    sniffer.reset();
    EXPECT_EQ(StubRecord().find("Kill"), std::string::npos);
    EXPECT_EQ(collecttest::Value(tables.path, "SELECT COUNT(*) FROM query_snapshot"), "2");
}

// Passes over the process list that see one statement on its thread(s), each pass at a moment
// given in milliseconds (0 is 0.7 s into the second kT0): which passes are one execution, stored
// once with its whole time (an ended one with half the time to the next pass added), and which
// are the thread's next execution. In the profiler the live
// aggregates equal those rebuilt from the session file; in the round the overview's counts equal
// the stored executions.
TEST_F(ProcessListSnifferTest, OneExecutionSeenAtSeveralPassesIsStoredOnce) {
    ASSERT_EQ(1, Cfg().UpdatePreference("rt_slow_query_time", "10"));
    ProcessListSniffer::SetPassClockForTest(TestPassClock);
    struct Pass {
        int64_t ms;
        std::vector<std::pair<int, int>> rows;  // (thread, Time)
    };
    // An example, the lower Time within a second: at 0 ms thread 7 shows Time 1, so it started at
    // -1; at 200 ms it shows 0, which a growing run cannot do. The first execution ends at 1 + 0.1
    // = 1.1 s, half of the 200 ms added, and a second one starts at 0.
    struct Case {
        const char* what;
        std::vector<Pass> passes;
        sniftest::Rows stored;  // thread, start - kT0, last Time
    } cases[] = {
        // Started at kT0.5; starts read kT0, kT0 + 1, kT0.
        {"the start read a second later at Time 0",
         {{0, {{7, 0}}}, {400, {{7, 0}}}, {1900, {{7, 2}}}},
         {{"7", "0", "2"}}},
        // Starts kT0 - 5, kT0 - 4.
        {"the start read a second later while Time grows", {{0, {{7, 5}}}, {1300, {{7, 6}}}}, {{"7", "-5", "6"}}},
        {"the next execution a second later, at Time 0 again",
         {{0, {{7, 0}}}, {1000, {{7, 0}}}},
         {{"7", "0", "0.5"}, {"7", "1", "0"}}},
        {"the next execution within the second, at a lower Time",
         {{0, {{7, 1}}}, {200, {{7, 0}}}},
         {{"7", "-1", "1.1"}, {"7", "0", "0"}}},
        // The second execution outlasts the first: its later passes stay its own.
        {"the next execution after a pass without the statement",
         {{0, {{7, 0}}}, {1000, {}}, {2000, {{7, 0}}}, {3000, {{7, 1}}}, {4000, {{7, 2}}}},
         {{"7", "0", "0.5"}, {"7", "2", "2"}}},
        // Both stored with start kT0 - 10; thread 7 is slow (over 10 s) a pass before thread 8.
        {"two threads started in one second turn slow one after the other",
         {{0, {{7, 10}, {8, 10}}}, {300, {{7, 11}, {8, 10}}}, {1300, {{7, 12}, {8, 11}}}},
         {{"7", "-10", "12"}, {"8", "-10", "11"}}},
        // The first pass finds the executions in thread order, not in the order of their starts.
        {"executions first seen out of the order of their starts",
         {{0, {{5, 2}, {6, 10}, {7, 6}}}},
         {{"5", "-2", "2"}, {"6", "-10", "10"}, {"7", "-6", "6"}}},
    };
    // One text for all threads and passes, so a new execution can be told from the old one by Time
    // and the pass clock alone.
    const char kStatement[] = "SELECT SLEEP(30)";
    const std::string stored = "SELECT threadid, uptime - " + std::to_string(kT0) +
                               ", querytime FROM query_snapshot ORDER BY threadid, uptime";
    auto passRows = [&](const Pass& pass) {
        std::vector<PlRow> rows;
        for (const auto& row : pass.rows) rows.push_back(Row(row.first, row.second, kStatement));
        return rows;
    };
    auto at = [](const Pass& pass) {
        g_passMs = pass.ms;
        // Integer division cuts to the whole second: 0 ms gives kT0, 300 ms gives 1000 / 1000 and
        // so kT0 + 1, 1900 ms gives kT0 + 2. A start computed as now minus Time can thus move by a
        // second although the statement is the same.
        g_now = kT0 + (700 + pass.ms) / 1000;
    };
    // The aggregates as the profiler rebuilds them when it opens the saved session.
    auto rebuilt = [](const std::string& where) {
        // The grouping matches the unique key of the live aggregate tables, and the columns come
        // in the order of kLive, so the two results can be compared row by row.
        return "SELECT id, user || '@' || host, db, COUNT(*), SUM(querytime), MAX(querytime), MIN(uptime), "
               "MAX(uptime) FROM query_snapshot " +
               where + " GROUP BY id, db, user || '@' || host";
    };
    const char kLive[] = "SELECT q_id, user_host, db, count, totaltime, maxtime, firstseen, lastseen FROM %s";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The index of the case, taken from the address of the reference, gives each case a
            // session file of its own. With c as a copy the subtraction would be meaningless.
            ProfilerTables tables(m_root + "/tmp_rt_" + std::to_string(&c - cases) + ".data", &m_log);
            ASSERT_TRUE(tables.ok);
            ProcessListSniffer sniffer;
            sniffer.AttachToSession(tables.file, &tables.memory, &m_record, 1);
            for (const Pass& pass : c.passes) {
                WriteRows(passRows(pass));
                // The clocks are set before the list is fetched and processed, so the pass dates
                // its rows with the moment given in the case.
                at(pass);
                CallerResult result(m_stub->Port());
                ASSERT_NE(result.Get(), nullptr);
                ASSERT_EQ(sniffer.ProcessRealTimeResult(result.Get()), 1) << LogText();
            }
            EXPECT_EQ(tables.File(stored), c.stored) << "profiler";
            char live[160];
            snprintf(live, sizeof live, kLive, "temp_aggr_queries");
            EXPECT_EQ(tables.Memory(live), tables.File(rebuilt("")));
            snprintf(live, sizeof live, kLive, "temp_aggr_slowqueries");
            // The 10 here has to equal rt_slow_query_time set at the top of the test, and the
            // comparison is strict: an execution of exactly 10 s is not slow.
            EXPECT_EQ(tables.Memory(live), tables.File(rebuilt("WHERE querytime > 10")));
        }
        // The background round over the same passes.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        auto sniffer = Start();
        for (const Pass& pass : c.passes) {
            WriteRows(passRows(pass));
            at(pass);
            ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
        }
        EXPECT_EQ(Query(stored), c.stored) << "round";
        // The overview's totals must agree with what is stored, so an execution split in two or
        // counted twice shows up here even if the rows look right.
        EXPECT_EQ(Query("SELECT count, time FROM replaced_query_master"),
                  Query("SELECT COUNT(*), SUM(querytime) FROM query_snapshot"));
    }
}

// A thread's row and the run kept for it: whether the row continues the run, and the time of a
// run that ended (seconds; the run last seen at pass 10,000 ms with these figures).
TEST(ProcessListRunTest, ARowContinuesItsRunAndAnEndedRunGetsItsTime) {
    ProcessListSniffer::Run run;
    run.queryId = 40;
    run.info = "SELECT SLEEP(3)";
    // Two measures of the same run: elapsed is the fine time used when precise is 1, wholeTime the
    // whole seconds used otherwise. The passes at 9000 and 10000 ms make the sightings span one
    // second.
    run.elapsed = 1.2;
    run.wholeTime = 1;
    run.firstPassMs = 9000;
    run.lastPassMs = 10000;
    // Builds the thread's present row. wholeTime is elapsed with the fraction cut off, 2.2 giving
    // 2, and a queryId of -1 is used for servers that report none.
    auto now = [](int querying, int64_t queryId, double elapsed, const char* info) {
        ProcessListSniffer::ThreadNow t;
        t.querying = querying;
        t.queryId = queryId;
        t.elapsed = elapsed;
        t.wholeTime = static_cast<int64_t>(elapsed);
        t.info = info;
        return t;
    };
    // With precise 1 the query id decides, and an idle thread has ended its run even if it still
    // shows that id. With precise 0 the text must match and Time must not fall; an unchanged Time
    // continues the run at 10500 ms, 0.5 s after the last sighting, but not at 11000, since a full
    // second should have raised it.
    struct Continues {
        const char* what;
        ProcessListSniffer::ThreadNow now;
        int precise;
        int64_t passMs;
        int continues;
    } continues[] = {
        {"same query id", now(1, 40, 2.2, "SELECT SLEEP(3)"), 1, 11000, 1},
        {"the same text run again (another query id)", now(1, 41, 0.1, "SELECT SLEEP(3)"), 1, 11000, 0},
        {"idle after it", now(0, 40, 0.5, ""), 1, 11000, 0},
        {"same text, Time grew", now(1, -1, 2, "SELECT SLEEP(3)"), 0, 11000, 1},
        {"same text, Time went back", now(1, -1, 0, "SELECT SLEEP(3)"), 0, 11000, 0},
        {"same text, same Time within a second", now(1, -1, 1, "SELECT SLEEP(3)"), 0, 10500, 1},
        {"same text, same Time a second later", now(1, -1, 1, "SELECT SLEEP(3)"), 0, 11000, 0},
        {"another text", now(1, -1, 2, "SELECT 1"), 0, 11000, 0},
    };
    for (const Continues& c : continues)
        EXPECT_EQ(ProcessListSniffer::ContinuesRun(run, c.now, c.precise, c.passMs), c.continues) << c.what;

    // The interval from 10000 to 11000 ms is 1 s. A thread that is gone gets half of it, 1.2 + 0.5
    // = 1.7. A next statement 0.2 s old leaves 0.8 s in which the run can have ended, so 1.2 + 0.4
    // = 1.6. Without TIME_MS both Time and the span are 1, which gives 1.5.
    struct Ended {
        const char* what;
        int hasNow;
        ProcessListSniffer::ThreadNow now;
        int precise;
        double time;
        int exact;
    } ended[] = {
        // Idle 0.3 s at the pass 1 s later: it ended 0.7 s after its sighting at 1.2 s.
        {"idle after the same query id", 1, now(0, 40, 0.3, ""), 1, 1.9, 1},
        {"gone", 0, {}, 1, 1.7, 0},
        // The next statement began 0.2 s before the pass: ended between 1.2 and 2.0 s.
        {"another statement since", 1, now(1, 55, 0.2, "SELECT 1"), 1, 1.6, 0},
        // A statement of the same packet counts from the packet's start: the whole second.
        {"a statement older than the sighting", 1, now(1, 41, 3.0, "SELECT 2"), 1, 1.7, 0},
        // Without TIME_MS: the longer of Time and the sightings' span, plus half the interval.
        {"without TIME_MS", 0, {}, 0, 1.5, 0},
    };
    for (const Ended& c : ended) {
        // Starts at a value that no case expects, so a path that leaves the output unset fails the
        // check.
        int exact = -1;
        // The times are computed in floating point, hence a tolerance instead of equality. A null
        // pointer tells the function that the thread is no longer in the list.
        EXPECT_NEAR(ProcessListSniffer::EndedRunTime(run, c.hasNow ? &c.now : nullptr, c.precise, 11000, &exact),
                    c.time, 1e-9)
            << c.what;
        EXPECT_EQ(exact, c.exact) << c.what;
    }
}

// Which servers' process-list times are estimates, by the version the server reports: MariaDB
// from 10.0.5 gives TIME_MS and QUERY_ID; MySQL and older MariaDB give whole seconds.
TEST(ProcessListRunTest, TimesAreEstimatesWithoutMariaDbsTimeMs) {
    // The expected values are 0 for measured times, 1 for estimates and -1 if the version is empty
    // and nothing can be said. 10.0.5 and 10.0.4 mark the two sides of the limit, and the parts
    // compare as numbers: 10.11 lies above 10.0.
    struct Case {
        const char* version;
        int estimated;
    } cases[] = {
        {"10.11.6-MariaDB-log", 0}, {"10.0.5-MariaDB", 0},  {"11.4.2-MariaDB-ubu2404", 0}, {"10.0.4-MariaDB", 1},
        {"5.5.68-MariaDB", 1},      {"8.0.36", 1},          {"5.7.44-log", 1},            {"8.0.35-aurora", 1},
        {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ProcessListSniffer::TimesAreEstimatesForVersion(c.version), c.estimated) << c.version;
    qxMysql mysql(nullptr, nullptr, 0);
    // The number and the text name the same version, 10 * 10000 + 11 * 100 + 6 = 101106. No
    // connection is made, so the choice of statement can be checked without a server.
    mysql.SetServerInfoForTest(101106, "10.11.6-MariaDB", "MariaDB");
    EXPECT_EQ(ProcessListSniffer::TimesAreEstimatesFor(mysql), 0);
    EXPECT_STREQ(ProcessListSniffer::ProcessListStatementFor(mysql), Sniffer::kMariaDbProcessListStatement);
    mysql.SetServerInfoForTest(80036, "8.0.36", "MySQL");
    EXPECT_EQ(ProcessListSniffer::TimesAreEstimatesFor(mysql), 1);
    EXPECT_STREQ(ProcessListSniffer::ProcessListStatementFor(mysql), "SHOW FULL PROCESSLIST");
}

TEST_F(ProcessListSnifferTest, ActionNamesAndThreadIds) {
    EXPECT_STREQ(ProcessListSniffer::GetLongQueryActionName(1), "Notify");
    EXPECT_STREQ(ProcessListSniffer::GetLongQueryActionName(2), "Kill");
    EXPECT_STREQ(ProcessListSniffer::GetLongQueryActionName(3), "Notify and Kill");
    // A value outside the known actions gives an empty string and not null, so the result can be
    // printed or compared directly.
    EXPECT_STREQ(ProcessListSniffer::GetLongQueryActionName(4), "");
    // The largest unsigned 64-bit value is accepted and the next one is refused instead of
    // wrapping round. The whole text must be digits: a trailing blank, a sign and an empty string
    // fail, though a C conversion such as strtoull would take "12 " and "-1".
    struct Case {
        const char* text;
        int ok;
        uint64_t id;
    } cases[] = {{"18446744073709551615", 1, 18446744073709551615ULL}, {"18446744073709551616", 0, 0},
                 {"12 ", 0, 0}, {"-1", 0, 0}, {"", 0, 0}, {"7", 1, 7}};
    for (const Case& c : cases) {
        uint64_t id = 0;
        EXPECT_EQ(ProcessListSniffer::ParseThreadId(c.text, &id), c.ok) << c.text;
        // The id is compared on success alone; what the output holds after a refusal is left open.
        if (c.ok) {
            EXPECT_EQ(id, c.id);
        }
    }
}

}  // namespace
