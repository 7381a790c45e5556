// The profiler's control and data pages over HTTP on a loopback listener, recording the loopback
// MariaDB: the whole road of a recording (viewer id, record, poll, queries, stop, save, list,
// clear, load, delete), the refusals of the control page, the name rule of saving and loading,
// the request values of the data page and the rights of both objects.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "reports/graph.h"
#include "service/configmgr.h"
#include "sniff/queryexplain.h"
#include "sniff/realtimeprofilerdata.h"
#include "sniff/realtimeprofilermgr.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxdictionary.h"
#include "src/qxjscontext.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/csvtest.h"
#include "tests/common/scopedenv.h"
#include "tests/common/testenv.h"
#include "tests/reports/reports_test_util.h"
#include "tests/sniff/mysql_session.h"
#include "tests/web/explain_account_util.h"
#include "tests/web/user_test_util.h"
#include "web/objectbase.h"

namespace {

namespace fs = std::filesystem;

std::atomic<int64_t> g_now{0};
int64_t TestClock() { return g_now.load(); }
using sniftest::Session;
using usertest::Fields;

// Polls a condition for up to 30 s.
bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The envelope's STATUS and RESPONSE (RESPONSE as written: JSON text or a JSON string).
struct Reply {
    std::string status, response;
};
Reply Parse(const std::string& body) {
    Reply r;
    const std::string statusKey = "{\"STATUS\": \"";
    if (body.rfind(statusKey, 0) != 0) return r;
    r.status = body.substr(statusKey.size(), body.find('"', statusKey.size()) - statusKey.size());
    const std::string responseKey = "\"RESPONSE\": ";
    size_t at = body.find(responseKey);
    if (at == std::string::npos) return r;
    at += responseKey.size();
    size_t end = body.rfind(", \"ExtendedResponse\"");
    if (end == std::string::npos) end = body.size() - 1;
    r.response = body.substr(at, end - at);
    return r;
}

class ProfilerPagesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(t.env.Ok()); }
    void TearDown() override {
        RealTimeProfilerMgr::SetClockForTest(nullptr);
        RealTimeSessionRegistry::SetClockForTest(nullptr);
        if (m_sleeper) {
            Session killer(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
            killer.Run("KILL " + std::to_string(m_sleeperId));
            m_sleeper.reset();
        }
        // Every session ends and its threads are gone before the next test.
        ConnectionDetails listed;
        if (g_ConfigMgr && g_ConfigMgr->GetConnectionDetails("db1", listed) && listed.rtSessions)
            listed.rtSessions->StopAllSessions();
        EXPECT_TRUE(WaitFor([] { return RealTimeProfilerMgr::LiveThreadsForTest() == 0; }));
    }
    // mode: what a recording reads; performanceSchema: the server's variable as the collector
    // stored it ("" follows the mode).
    void AddDb1(int mode = 1, const char* performanceSchema = "") {
        m_dir = reporttest::AddServer("db1", qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"),
                                      qvtest::Peer("MARIADB_PASSWORD"), 0, "web",
                                      [&](ConnectionDetails& r) { r.realtimemode = mode; });
        ConnectionDetails listed;
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", listed));
        qxDictionary table(0, qxDictionary::DeleteEntry);
        table.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue("/usr", "", 1));
        table.Insert("Qorval.MySQL.GlobalVariable.performance_schema", new LastValue(*performanceSchema ? performanceSchema : mode == 2 ? "ON" : "OFF", "", 1));
        ASSERT_EQ(g_ConfigMgr->SetLatestMetrics(listed, table, 0), 1);
        qxString dir;
        g_ConfigMgr->SessionDirectory(listed, dir);
        m_rtDir = dir.GetText();
        m_viewer = Parse(Mgr("GetViewerId", {})).response;
        ASSERT_GE(m_viewer.size(), 3u) << m_viewer;
        m_viewer = m_viewer.substr(1, m_viewer.size() - 2);
    }
    // A viewer id of the user's web session.
    std::string ViewerOf(const std::string& session) {
        const std::string id = Parse(Mgr("GetViewerId", {}, session)).response;
        return id.size() > 2 ? id.substr(1, id.size() - 2) : id;
    }
    std::string Mgr(const std::string& action, Fields fields, const std::string& session = "") {
        return t.As(session.empty() ? t.admin : session, usertest::ActionForm("RealTimeProfilerMgr", action, fields));
    }
    std::string Data(const std::string& action, Fields fields, const std::string& session = "") {
        return t.As(session.empty() ? t.admin : session, usertest::ActionForm("RealtimeProfilerData", action, fields));
    }
    // The fields of the page's viewer; values given in more come first and win (another
    // page's "_sessionid").
    Fields Base(const std::string& name, Fields more = {}) {
        Fields f = std::move(more);
        f.insert(f.end(), {{"_servername", "db1"}, {"_sessionid", m_viewer}, {"_sessionname", name}});
        return f;
    }
    std::string Record() {
        return Mgr("RecordData", Base("new_session_rt", {{"_isnewsession", "true"},
                                                         {"_iscontinuesession", "false"},
                                                         {"_timestamp", std::to_string(time(nullptr))}}));
    }
    std::string Show(const std::string& type, const std::string& name, Fields more = {}) {
        // Values given first win over the defaults after them.
        Fields f = Base(name, more);
        f.insert(f.end(), {{"_type", type},
                           {"_isnewsession", name == "new_session_rt" ? "true" : "false"},
                           {"_sortcolumn", "Total"}});
        return Parse(Data("ShowData", f)).response;
    }
    // A client running SELECT SLEEP(20) until the test ends.
    void StartSleeper(const std::string& sql = "SELECT SLEEP(20)", const std::string& before = "") {
        m_sleeper.reset(new Session(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD")));
        ASSERT_EQ(m_sleeper->Error(), "");
        m_sleeperId = m_sleeper->Id();
        if (before.empty()) m_sleeper->Start({sql});
        else m_sleeper->Start({before, sql});
    }
    bool Exists(const std::string& name) const { return fs::exists(m_rtDir + "/" + name); }
    bool Registered(const char* name) {
        ConnectionDetails listed;
        return g_ConfigMgr->GetConnectionDetails("db1", listed) && listed.rtSessions->FindSession(name) != nullptr;
    }
    bool HasTemporaryFile() const {
        if (!fs::exists(m_rtDir)) return false;
        for (const auto& entry : fs::directory_iterator(m_rtDir))
            if (entry.path().filename().string().rfind("tmp_rt_", 0) == 0) return true;
        return false;
    }
    // Both clocks of the watcher (the idle times and the viewer purge) at now.
    static void UseClock(int64_t now) {
        g_now = now;
        RealTimeProfilerMgr::SetClockForTest(TestClock);
        RealTimeSessionRegistry::SetClockForTest(TestClock);
    }

    usertest::AdminEnv t;
    std::string m_dir, m_rtDir, m_viewer;
    std::unique_ptr<Session> m_sleeper;
    unsigned long m_sleeperId = 0;
};

TEST_F(ProfilerPagesTest, ARecordingIsPolledShownStoppedSavedListedLoadedAndDeleted) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    // A statement no other test runs: the recording lists every session of the shared server,
    // and another test's sleep that was longer and has ended would head the list for good.
    StartSleeper("SELECT SLEEP(20) AS recorded_sleep");

    EXPECT_EQ(Parse(Record()).response, "\"\"");
    std::string status;
    ASSERT_TRUE(WaitFor([&] {
        status = Parse(Mgr("SetSessionActiveMsg", Base("new_session_rt"))).response;
        return status.find("\"SessionStatus\":\"0\"") != std::string::npos;
    })) << status;
    EXPECT_EQ(status.rfind("{\"SessionName\":\"new_session_rt\", \"SessionStatus\":\"0\",", 0), 0u) << status;
    // MariaDB's process list times its runs (TIME_MS): no estimates.
    EXPECT_NE(status.find("\"RealTimeType\":\"PL\",\"TimesEstimated\":\"0\"}"), std::string::npos) << status;

    // The statement's total grows from tick to tick.
    auto totalOfSleep = [&](const std::string& name) -> double {
        const std::string rows = Show("Queries", name);
        const size_t at = rows.find("\"query\":\"SELECT SLEEP(?) AS recorded_sleep\"");
        if (at == std::string::npos) return -1;
        const size_t start = rows.rfind("{", at);
        const size_t total = rows.find("\"Total\":\"", start);
        return total == std::string::npos ? -1 : atof(rows.c_str() + total + 9);
    };
    double first = -1;
    ASSERT_TRUE(WaitFor([&] { return (first = totalOfSleep("new_session_rt")) > 0; })) << t.env.Log();
    ASSERT_TRUE(WaitFor([&] { return totalOfSleep("new_session_rt") > first; })) << Show("Queries", "new_session_rt");
    const std::string recorded = Show("Queries", "new_session_rt");

    // A second recording is refused while this one records.
    Fields other = Base("s9", {{"_isnewsession", "false"}, {"_iscontinuesession", "true"}});
    EXPECT_EQ(Parse(Mgr("RecordData", other)).response, "\"New Session is already running\"");

    EXPECT_EQ(Parse(Mgr("StopRecording", Base("new_session_rt"))).response, "\"1\"");
    EXPECT_EQ(Parse(Mgr("SaveToFile", Base("new_session_rt", {{"_filename", "s1"}}))).response,
              "\"Saved successfully!\"");
    EXPECT_TRUE(Exists("rt_s1.data"));
    for (const auto& entry : fs::directory_iterator(m_rtDir))
        EXPECT_NE(entry.path().filename().string().rfind("tmp_rt_", 0), 0u) << entry.path();
    EXPECT_NE(Parse(Mgr("GetAllSavedSessions", Base(""))).response.find("\"Sessions\":[\"s1\"]"), std::string::npos);

    // Saving again under the same name in another case is refused, and the session stays viewable.
    Reply again = Parse(Mgr("SaveToFile", Base("s1", {{"_filename", "S1"}})));
    EXPECT_EQ(again.status, "FAILURE");
    EXPECT_EQ(again.response, "\"File already exists. Enter a new file name.\"");
    EXPECT_NE(Show("Queries", "s1").find("SLEEP"), std::string::npos);

    EXPECT_EQ(Parse(Mgr("ClearSession", Base("s1", {{"_deletesession", "true"}}))).status, "SUCCESS");
    EXPECT_EQ(Parse(Mgr("CheckActiveSession", Base("s1"))).response, "\"0\"");
    EXPECT_EQ(Parse(Mgr("LoadDataFromFile", Base("s1"))).response, "\"\"");
    const std::string loaded = Show("Queries", "s1");
    EXPECT_NE(loaded.find("\"query\":\"SELECT SLEEP(?) AS recorded_sleep\""), std::string::npos) << loaded;

    EXPECT_EQ(Parse(Mgr("DeleteSession", Base("s1"))).response, "\"Session deleted successfully\"");
    EXPECT_FALSE(Exists("rt_s1.data"));
    EXPECT_FALSE(Exists("rt_s1.data-wal"));
    EXPECT_FALSE(Exists("rt_s1.data-shm"));
}

// Two pages show one saved session: the page that loaded it last keeps it when the other closes
// it, and a load that comes while the session is being ended opens the file afresh instead of
// taking over the record that is about to go.
TEST_F(ProfilerPagesTest, ALoadedSessionStaysWithThePageThatLoadedIt) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    StartSleeper("SELECT SLEEP(20) AS shared_sleep");
    EXPECT_EQ(Parse(Record()).response, "\"\"");
    const std::string recorded = "\"query\":\"SELECT SLEEP(?) AS shared_sleep\"";
    ASSERT_TRUE(WaitFor([&] { return Show("Queries", "new_session_rt").find(recorded) != std::string::npos; }))
        << t.env.Log();
    EXPECT_EQ(Parse(Mgr("StopRecording", Base("new_session_rt"))).response, "\"1\"");
    EXPECT_EQ(Parse(Mgr("SaveToFile", Base("new_session_rt", {{"_filename", "s1"}}))).response,
              "\"Saved successfully!\"");
    ConnectionDetails listed;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", listed));
    RealTimeSessionRegistry* sessions = listed.rtSessions;

    // Both pages load it; the first closes it before the second has polled once.
    const Fields second = {{"_sessionid", ViewerOf("")}};
    EXPECT_EQ(Parse(Mgr("LoadDataFromFile", Base("s1"))).response, "\"\"");
    EXPECT_EQ(Parse(Mgr("LoadDataFromFile", Base("s1", second))).response, "\"\"");
    EXPECT_EQ(Parse(Mgr("ClearSession", Base("s1", {{"_deletesession", "false"}}))).status, "SUCCESS");
    EXPECT_EQ(Parse(Mgr("CheckActiveSession", Base("s1"))).response, "\"1\"");
    EXPECT_NE(Show("Queries", "s1", second).find(recorded), std::string::npos) << t.env.Log();

    // A close has ended the session and waits for its watcher; the record goes once the close
    // is done. The test listener answers one request at a time, so the close's last step is
    // taken here on the registry while the first page's load is on its way.
    const RealTimeSessionRef closing = sessions->FindSession("s1");
    ASSERT_TRUE(closing);
    closing->events[EndSession].Signal();
    ASSERT_TRUE(closing->events[WatcherExited].Wait(RealTimeProfilerMgr::kWaitMs));
    std::string loaded;
    std::thread load([&] { loaded = Mgr("LoadDataFromFile", Base("s1")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (sessions->FindSession("s1") == closing) sessions->RemoveSession("s1");
    load.join();
    EXPECT_EQ(Parse(loaded).response, "\"\"") << loaded;
    const RealTimeSessionRef opened = sessions->FindSession("s1");
    EXPECT_TRUE(opened && opened != closing);
    EXPECT_NE(Show("Queries", "s1").find(recorded), std::string::npos) << t.env.Log();
}

TEST_F(ProfilerPagesTest, TheControlPageRefusesWhatItMayNotDo) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    // Nothing starts for a session that is not registered.
    EXPECT_EQ(Parse(Mgr("RecordData", Base("nosuch", {{"_isnewsession", "false"}, {"_iscontinuesession", "true"}})))
                  .response,
              "\"\"");
    EXPECT_EQ(RealTimeProfilerMgr::LiveThreadsForTest(), 0);
    EXPECT_EQ(Parse(Mgr("CheckActiveSession", Base("unknown"))).response, "\"0\"");
    EXPECT_EQ(Parse(Mgr("GetAllSavedSessions", {{"_sessionid", m_viewer}})).response, "[]");

    // Listing: only rt_<name>.data files (any case of "data"), nothing with a second dot.
    fs::create_directories(m_rtDir);
    for (const char* name : {"rt_a.b.data", "rt_x.data-wal", "tmp_rt_5.data", "rt_x.DATA"})
        std::ofstream(m_rtDir + "/" + name) << "x";
    EXPECT_NE(Parse(Mgr("GetAllSavedSessions", Base(""))).response.find("\"Sessions\":[\"x\"]"), std::string::npos);

    // Loading a name without a file registers nothing and creates no file.
    Reply load = Parse(Mgr("LoadDataFromFile", Base("nofile")));
    EXPECT_EQ(load.status, "FAILURE");
    EXPECT_FALSE(Exists("rt_nofile.data"));
    EXPECT_EQ(Parse(Mgr("CheckActiveSession", Base("nofile"))).response, "\"0\"");

    // A viewer id that was not issued to the caller is refused by both objects.
    Fields foreign = {{"_servername", "db1"}, {"_sessionid", "12345"}, {"_sessionname", "x"}};
    EXPECT_EQ(Parse(Mgr("CheckActiveSession", foreign)).status, "FAILURE");
    EXPECT_EQ(Parse(Data("ShowData", foreign)).status, "FAILURE");

    // An unknown server.
    Reply unknown = Parse(Mgr("SetSessionActiveMsg", {{"_servername", "nosuch"}, {"_sessionid", m_viewer}}));
    EXPECT_EQ(unknown.status, "FAILURE");
    EXPECT_EQ(unknown.response, "\"Connection not found\"");
    EXPECT_EQ(Parse(Data("ShowData", {{"_servername", "nosuch"}, {"_sessionid", m_viewer}})).response,
              "\"Connection not found\"");
}

TEST_F(ProfilerPagesTest, SavingKeepsToTheNameRuleAndDeletingTheRecordingFails) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    StartSleeper();
    Record();
    ASSERT_TRUE(WaitFor([&] { return Show("Queries", "new_session_rt") != "[]"; })) << t.env.Log();
    for (const std::string& name : std::vector<std::string>{"../x", "a/b", ".x", "a.b", "", std::string(65, 'n')}) {
        Reply r = Parse(Mgr("SaveToFile", Base("new_session_rt", {{"_filename", name}})));
        EXPECT_EQ(r.status, "FAILURE") << name;
    }
    EXPECT_FALSE(fs::exists(m_rtDir + "/../x"));
    EXPECT_FALSE(fs::exists(m_rtDir + "/rt_a.b.data"));
    // Still recording: the save stops it first.
    EXPECT_EQ(Parse(Mgr("SaveToFile", Base("new_session_rt", {{"_filename", std::string(64, 'n')}}))).response,
              "\"Saved successfully!\"");
    EXPECT_TRUE(Exists("rt_" + std::string(64, 'n') + ".data"));

    Record();
    Reply r = Parse(Mgr("DeleteSession", Base("new_session_rt")));
    EXPECT_EQ(r.status, "FAILURE");
    EXPECT_EQ(r.response, "\"Unable to remove session: new_session_rt - 2\"");
}

// The statements of a query view's rows as "query|user_host|db", sorted.
std::vector<std::string> Statements(const std::string& rows) {
    static const std::regex kRow("\\{[^{}]*\\}");
    static const std::regex kQuery("\"query\":\"((?:[^\"\\\\]|\\\\.)*)\"");
    static const std::regex kUserHost("\"user_host\":\"((?:[^\"\\\\]|\\\\.)*)\"");
    static const std::regex kDb("\"db\":\"((?:[^\"\\\\]|\\\\.)*)\"");
    std::vector<std::string> out;
    for (std::sregex_iterator it(rows.begin(), rows.end(), kRow), end; it != end; ++it) {
        const std::string row = it->str();
        std::smatch q, u, d;
        if (!std::regex_search(row, q, kQuery)) continue;
        std::regex_search(row, u, kUserHost);
        std::regex_search(row, d, kDb);
        out.push_back(q[1].str() + "|" + (u.empty() ? "" : u[1].str()) + "|" + (d.empty() ? "" : d[1].str()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A summary view's rows without the number of collections (which a range counts by itself).
std::string WithoutCollections(const std::string& rows) {
    return std::regex_replace(rows, std::regex(",\"total_collection\":\"[0-9]+\""), "");
}

// A range that covers the whole recording (as the page sends its From and To, in Unix seconds)
// answers the statements the whole session holds: live, the first view of the recording being a
// ranged one; after a stop; and after a save and a load. A statement that started before the
// recording and ran across its ticks is one of them. The zones of this host and of the server
// play no part (this process runs in New York, the peer in its own zone).
TEST_F(ProfilerPagesTest, AViewOverTheWholeRecordingAnswersWhatTheSessionHolds) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::ScopedEnv zone;
    zone.Set("TZ", "America/New_York");
    tzset();
    AddDb1();
    StartSleeper("SELECT SLEEP(20) AS ranged_sleep");
    // The statement runs a while before the recording starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string from = std::to_string(time(nullptr) - 1);
    EXPECT_EQ(Parse(Record()).response, "\"\"");
    const std::string sleep = "SELECT SLEEP(?) AS ranged_sleep|";
    auto holdsSleep = [&](const std::vector<std::string>& statements) {
        for (const std::string& s : statements)
            if (s.rfind(sleep, 0) == 0) return true;
        return false;
    };
    auto ranged = [&](const std::string& type, const std::string& name) {
        return Show(type, name, {{"_starttime", from}, {"_endtime", std::to_string(time(nullptr) + 1)}});
    };
    // Live: the recording's first view is a ranged one.
    std::string rows;
    ASSERT_TRUE(WaitFor([&] { return holdsSleep(Statements(rows = ranged("Queries", "new_session_rt"))); }))
        << rows << t.env.Log();
    // Several ticks more, then the recording stops.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(Parse(Mgr("StopRecording", Base("new_session_rt"))).response, "\"1\"");

    auto compare = [&](const std::string& name) {
        SCOPED_TRACE(name);
        // The ranged view first: it must not depend on an earlier whole-session view.
        const std::string inRange = ranged("Queries", name);
        const std::string whole = Show("Queries", name);
        const std::vector<std::string> a = Statements(inRange), b = Statements(whole);
        EXPECT_TRUE(holdsSleep(a)) << inRange;
        // The whole-session view lists at most 200 rows; every one of them is in the range.
        for (const std::string& s : b) EXPECT_TRUE(std::binary_search(a.begin(), a.end(), s)) << s << "\n" << inRange;
        if (b.size() < 200) {
            EXPECT_EQ(a, b);
        }
        for (const char* type : {"Users", "IPs", "States", "OpenTables", "OpenDatabases"}) {
            SCOPED_TRACE(type);
            const std::string all = Show(type, name);
            if (strcmp(type, "Users") == 0) {
                EXPECT_NE(all, "[]");
            }
            EXPECT_EQ(WithoutCollections(ranged(type, name)), WithoutCollections(all));
        }
        for (const char* type : {"SlowQueries", "LockedQueries", "LockingQueries"}) {
            SCOPED_TRACE(type);
            const std::vector<std::string> r = Statements(ranged(type, name)), w = Statements(Show(type, name));
            for (const std::string& s : w) EXPECT_TRUE(std::binary_search(r.begin(), r.end(), s)) << s;
        }
    };
    compare("new_session_rt");
    ASSERT_EQ(Parse(Mgr("SaveToFile", Base("new_session_rt", {{"_filename", "ranged"}}))).response,
              "\"Saved successfully!\"");
    ASSERT_EQ(Parse(Mgr("ClearSession", Base("ranged", {{"_deletesession", "false"}}))).status, "SUCCESS");
    ASSERT_TRUE(WaitFor([&] { return !Registered("ranged"); }));
    ASSERT_EQ(Parse(Mgr("LoadDataFromFile", Base("ranged"))).response, "\"\"");
    compare("ranged");
    Mgr("DeleteSession", Base("ranged"));
}

// An average is the total over the count, not the quotient rounded down to a whole second: a
// loaded process-list recording whose statement ran twice, seen for 12 s and 11 s, has Count 2,
// Total 23 and Avg 11.5 in the statement views, over the whole recording and over a range.
TEST_F(ProfilerPagesTest, AnAverageIsTheTotalOverTheCount) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    StartSleeper("SELECT SLEEP(20) AS avg_probe");
    const std::string from = std::to_string(time(nullptr) - 1);
    EXPECT_EQ(Parse(Record()).response, "\"\"");
    std::string rows;
    ASSERT_TRUE(WaitFor([&] { return (rows = Show("Queries", "new_session_rt")).find("avg_probe") != std::string::npos; }))
        << rows << t.env.Log();
    ASSERT_EQ(Parse(Mgr("StopRecording", Base("new_session_rt"))).response, "\"1\"");
    ASSERT_EQ(Parse(Mgr("SaveToFile", Base("new_session_rt", {{"_filename", "avg"}}))).response,
              "\"Saved successfully!\"");
    ASSERT_EQ(Parse(Mgr("ClearSession", Base("avg", {{"_deletesession", "false"}}))).status, "SUCCESS");
    ASSERT_TRUE(WaitFor([&] { return !Registered("avg"); }));
    // The recorded run seen for 12 s, and a second run of the thread seen for 11 s.
    const std::string probe = "(SELECT id FROM query_master WHERE query LIKE '%avg_probe%')";
    ASSERT_TRUE(collecttest::Exec(m_rtDir + "/rt_avg.data",
                                  "DELETE FROM query_snapshot WHERE id IN " + probe + " AND pkeyid NOT IN (SELECT MIN(pkeyid) "
                                  "FROM query_snapshot WHERE id IN " + probe + ");"
                                  "UPDATE query_snapshot SET querytime = 12 WHERE id IN " + probe + ";"
                                  "INSERT INTO query_snapshot (id, threadid, user, querytime, uptime, host, state, db) "
                                  "SELECT id, threadid, user, 11, uptime + 1, host, state, db FROM query_snapshot WHERE "
                                  "id IN " + probe + ";"));
    ASSERT_EQ(Parse(Mgr("LoadDataFromFile", Base("avg"))).response, "\"\"");
    const Fields range = {{"_starttime", from}, {"_endtime", std::to_string(time(nullptr) + 1)}};
    for (const char* type : {"Queries", "SlowQueries"}) {
        for (bool ranged : {false, true}) {
            SCOPED_TRACE(std::string(type) + (ranged ? " over a range" : " over the recording"));
            const std::string shown = ranged ? Show(type, "avg", range) : Show(type, "avg");
            std::smatch row;
            ASSERT_TRUE(std::regex_search(shown, row, std::regex("\\{[^{}]*avg_probe[^{}]*\\}"))) << shown;
            const std::string text = row.str();
            EXPECT_NE(text.find("\"count\":\"2\""), std::string::npos) << text;
            EXPECT_NE(text.find("\"Total\":\"23\""), std::string::npos) << text;
            EXPECT_NE(text.find("\"Avg\":\"11.5\""), std::string::npos) << text;
            EXPECT_NE(text.find("\"Max\":\"12\""), std::string::npos) << text;
        }
    }
    EXPECT_EQ(Parse(Mgr("ClearSession", Base("avg", {{"_deletesession", "false"}}))).status, "SUCCESS");
}

TEST_F(ProfilerPagesTest, TheDataPageChecksItsRequestValues) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    StartSleeper();
    Record();
    ASSERT_TRUE(WaitFor([&] { return Show("Queries", "new_session_rt") != "[]"; })) << t.env.Log();
    const struct {
        Fields fields;
        const char* response;
    } cases[] = {
        {{{"_sortcolumn", "Total] ; DROP"}}, "\"The sort column is not a column of this view.\""},
        {{{"_sortcolumn", "nosuch"}}, "\"The sort column is not a column of this view.\""},
        {{{"_starttime", "1 OR 1=1"}, {"_endtime", "2"}}, "\"\""},
        {{{"_starttime", "1"}}, "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Show("Queries", "new_session_rt", c.fields), c.response);
    // An unknown sort column is refused with its reason on every query view, the download
    // included; without a sort column a view sorts as the page first shows it.
    for (const char* type : {"Queries", "SlowQueries", "LockedQueries", "LockingQueries"}) {
        SCOPED_TRACE(type);
        for (const char* action : {"ShowData", "SortingColumn", "ExportAsCSV"}) {
            SCOPED_TRACE(action);
            Reply refused = Parse(Data(action, Base("new_session_rt", {{"_isnewsession", "true"}, {"_type", type},
                                                                       {"_sortcolumn", "nosuch"}})));
            EXPECT_EQ(refused.status, "FAILURE");
            EXPECT_EQ(refused.response, "\"The sort column is not a column of this view.\"");
            if (strcmp(action, "ExportAsCSV") == 0) continue;
            Reply unsorted = Parse(Data(action, Base("new_session_rt", {{"_isnewsession", "true"}, {"_type", type},
                                                                        {"_sortcolumn", ""}})));
            EXPECT_EQ(unsorted.status, "SUCCESS");
            EXPECT_EQ(unsorted.response.rfind("[", 0), 0u) << unsorted.response;
        }
    }
    const std::string unsorted = Show("Queries", "new_session_rt", {{"_sortcolumn", ""}, {"_sortorder", "ASC"}});
    EXPECT_NE(unsorted.find("SLEEP"), std::string::npos) << unsorted;
    EXPECT_EQ(Show("OpenTables", "new_session_rt", {{"_starttime", "x"}, {"_endtime", "1"}}), "\"\"");
    // Any case of a known column sorts; an unknown order reads as DESC.
    EXPECT_EQ(Show("Queries", "new_session_rt", {{"_sortcolumn", "total"}, {"_sortorder", "sideways"}}).rfind("[", 0),
              0u);
    Reply locks = Parse(Data("GetLockedOrLockingQueryDetails",
                             Base("new_session_rt", {{"_isnewsession", "true"}, {"_crc", "abc"}, {"_islocked", "true"}})));
    EXPECT_EQ(locks.response, "[]");
    Reply unknown = Parse(Data("ExplainQuery", Base("new_session_rt", {{"_isnewsession", "true"}, {"_id", "999999"}})));
    EXPECT_EQ(unknown.status, "FAILURE");
    EXPECT_EQ(unknown.response, "\"Query Not Found\"");
}

TEST_F(ProfilerPagesTest, TheCsvExportQuotesItsCellsAndNamesItsFileSafely) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    // A database whose name a spreadsheet would take for a formula.
    Session admin(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    ASSERT_TRUE(admin.Run("CREATE DATABASE IF NOT EXISTS `=qv_csv`"));
    struct Drop {
        Session& s;
        ~Drop() { s.Run("DROP DATABASE IF EXISTS `=qv_csv`"); }
    } drop{admin};
    StartSleeper("SELECT SLEEP(20) AS `q\"t`", "USE `=qv_csv`");
    Record();
    ASSERT_TRUE(WaitFor([&] { return Show("Queries", "new_session_rt").find("SLEEP") != std::string::npos; }));
    Mgr("StopRecording", Base("new_session_rt"));
    auto csv = [&](const std::string& type) {
        return t.env.Post(usertest::ActionForm("RealtimeProfilerData", "ExportAsCSV",
                                               Base("new_session_rt", {{"_isnewsession", "true"}, {"_type", type},
                                                                       {"_sortcolumn", "Total"}})),
                          "Cookie: " + t.admin + "\r\n");
    };
    const std::string reply = csv("Queries");
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    EXPECT_NE(head.find("Content-type: text/csv"), std::string::npos) << head;
    EXPECT_NE(head.find("filename=\"db1_Queries.csv\""), std::string::npos) << head;
    const std::string body = usertest::Body(reply);
    EXPECT_EQ(body.rfind("\"query\",\"Total\",\"Avg\",\"Max\",\"First Seen (UTC)\",\"Last Seen (UTC)\",\"User@Host\"", 0), 0u)
        << body;
    // The quote inside the statement is doubled; dates are local " %b  %d, %y %X".
    EXPECT_NE(body.find("\"SELECT SLEEP(?) AS `q\"\"t`\""), std::string::npos) << body;
    EXPECT_NE(body.find("\" Dec  "), std::string::npos) << body;
    // Every row has the header's columns; the raw statement is in neither, and the database
    // name is written so that no spreadsheet runs it.
    const std::vector<csvtest::Record> rows = csvtest::ExpectMatchesHeader(body);
    ASSERT_GE(rows.size(), 2u) << body;
    for (const std::string& header : rows[0]) EXPECT_NE(header, "examplequery") << body;
    bool guarded = false;
    for (size_t r = 1; r < rows.size(); ++r)
        if (csvtest::Field(rows, r, "db") == "'=qv_csv") guarded = true;
    EXPECT_TRUE(guarded) << body;
    // A time cell is the plain local time; its heading names this machine's zone (the tests run
    // in UTC).
    for (const char* column : {"First Seen (UTC)", "Last Seen (UTC)"})
        EXPECT_TRUE(std::regex_match(csvtest::Field(rows, 1, column),
                                     std::regex(" [A-Z][a-z]{2}  \\d\\d, \\d\\d \\d\\d:\\d\\d:\\d\\d")))
            << column << ": " << csvtest::Field(rows, 1, column);
    for (const char* type : {"SlowQueries", "LockedQueries", "LockingQueries"}) {
        const std::string other = usertest::Body(csv(type));
        if (!other.empty()) csvtest::ExpectMatchesHeader(other);
    }

    // A type holding a line break adds no header; the file name keeps only safe characters.
    const std::string evil = csv("x\r\nSet-Cookie: a=b");
    const std::string evilHead = evil.substr(0, evil.find("\r\n\r\n"));
    EXPECT_EQ(evilHead.find("\r\nSet-Cookie"), std::string::npos) << evilHead;
    EXPECT_EQ(usertest::Body(evil), "");
}

// A recorded statement that its thread still runs is asked of the server by that thread: the
// plan it executes, nothing of the statement sent again (a stored function in it would run
// again, and SLEEP is no function the stored road lets through). Once the thread has stopped
// running it, the same row is a stored statement: refused before anything is sent.
TEST_F(ProfilerPagesTest, ARecordedStatementIsExplainedByItsThreadWhileItRuns) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    Session admin(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    ASSERT_TRUE(admin.Run("CREATE DATABASE IF NOT EXISTS qv_rt"));
    ASSERT_TRUE(admin.Run("CREATE TABLE IF NOT EXISTS qv_rt.w (id INT AUTO_INCREMENT PRIMARY KEY) ENGINE=InnoDB"));
    ASSERT_TRUE(admin.Run("CREATE FUNCTION IF NOT EXISTS qv_rt.qv_write() RETURNS INT MODIFIES SQL DATA "
                          "BEGIN INSERT INTO qv_rt.w VALUES (NULL); RETURN 1; END"));
    // The recorded text keeps the variable (a literal would be recorded as "?").
    StartSleeper("SELECT SLEEP(@s), qv_rt.qv_write()", "SET @s = 20");
    Record();
    // The recording holds every thread of the shared server: the row is this test's statement
    // (another suite runs qv_pl.qv_write() beside it).
    std::string rows;
    ASSERT_TRUE(WaitFor([&] {
        rows = Show("Queries", "new_session_rt");
        return rows.find("qv_rt.qv_write") != std::string::npos;
    })) << rows;
    const size_t at = rows.rfind("{\"id\":\"", rows.find("qv_rt.qv_write"));
    ASSERT_NE(at, std::string::npos) << rows;
    const std::string id = rows.substr(at + 7, rows.find('"', at + 7) - at - 7);
    const size_t userAt = rows.find("\"user_host\":\"", at) + 13;
    const std::string userHost = rows.substr(userAt, rows.find('"', userAt) - userAt);
    const std::string before = admin.Column("SELECT COUNT(*) FROM qv_rt.w")[0];
    auto explain = [&] {
        return Parse(Data("ExplainQuery", Base("new_session_rt", {{"_isnewsession", "true"}, {"_id", id}, {"_db", ""},
                                                                  {"_userhost", userHost}, {"_tab", "0"}})));
    };
    Reply plan = explain();
    EXPECT_EQ(plan.status, "SUCCESS") << plan.response;
    EXPECT_EQ(plan.response.rfind("[{\"ProcessList\":[{\"id\":\"1\",\"select_type\":\"SIMPLE\"", 0), 0u) << plan.response;
    EXPECT_NE(plan.response.find("No tables used"), std::string::npos) << plan.response;
    EXPECT_EQ(admin.Column("SELECT COUNT(*) FROM qv_rt.w")[0], before);

    // Stopped: SLEEP and a stored function are not functions that only compute a value.
    ASSERT_TRUE(admin.Run("KILL QUERY " + std::to_string(m_sleeperId)));
    ASSERT_TRUE(WaitFor([&] {
        return admin.Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                            std::to_string(m_sleeperId) + " AND INFO LIKE '%qv_write%'")[0] == "0";
    }));
    plan = explain();
    EXPECT_EQ(plan.status, "FAILURE") << plan.response;
    EXPECT_NE(plan.response.find(std::string("Error: 0, ") + kExplainNotBuiltin), std::string::npos) << plan.response;
    EXPECT_EQ(admin.Column("SELECT COUNT(*) FROM qv_rt.w")[0], before);
}

// A recording is no running statement: its SELECT is explained only as the server's explain
// account. A server without one answers why, with the lines that make one for the statement's
// schema; once an administrator sets an account that may only read that schema (through the
// JSON interface, while the recording runs), the same row shows its plan. (The statement waits
// for a table lock, so the recorder sees it; the lock goes before the plan is asked, as EXPLAIN
// would wait for it too.)
TEST_F(ProfilerPagesTest, ARecordedSelectIsExplainedAsTheServersExplainAccount) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    Session admin(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    for (const char* sql : {"DROP USER IF EXISTS 'qx67p_rtexplain'@'%'", "CREATE DATABASE IF NOT EXISTS qx67_rt",
                            "CREATE TABLE IF NOT EXISTS qx67_rt.t (id INT PRIMARY KEY, v INT)",
                            "CREATE USER 'qx67p_rtexplain'@'%' IDENTIFIED BY 'Qx67p-rt-pw'",
                            "GRANT SELECT ON qx67_rt.* TO 'qx67p_rtexplain'@'%'", "LOCK TABLES qx67_rt.t WRITE"})
        ASSERT_TRUE(admin.Run(sql)) << sql;
    StartSleeper("SELECT v AS qx67_waiting FROM qx67_rt.t WHERE id = @s", "SET @s = 1");
    Record();
    std::string rows;
    ASSERT_TRUE(WaitFor([&] {
        rows = Show("Queries", "new_session_rt");
        return rows.find("qx67_waiting") != std::string::npos;
    })) << rows;
    const size_t at = rows.rfind("{\"id\":\"", rows.find("qx67_waiting"));
    const std::string id = rows.substr(at + 7, rows.find('"', at + 7) - at - 7);
    const size_t userAt = rows.find("\"user_host\":\"", at) + 13;
    const std::string userHost = rows.substr(userAt, rows.find('"', userAt) - userAt);
    auto explain = [&] {
        return Parse(Data("ExplainQuery", Base("new_session_rt", {{"_isnewsession", "true"}, {"_id", id}, {"_db", ""},
                                                                  {"_userhost", userHost}, {"_tab", "0"}})));
    };
    Reply plan = explain();
    EXPECT_EQ(plan.status, "FAILURE") << plan.response;
    EXPECT_EQ(plan.response.find("ProcessList"), std::string::npos) << plan.response;
    EXPECT_NE(plan.response.find("explained only as the server's explain account"), std::string::npos) << plan.response;
    EXPECT_NE(plan.response.find("GRANT SELECT ON `qx67_rt`.* TO 'qorval_explain'@'%';"), std::string::npos)
        << plan.response;

    ASSERT_EQ("", usertest::SetExplainAccount(t, "db1", "qx67p_rtexplain", "Qx67p-rt-pw"));
    ASSERT_TRUE(admin.Run("UNLOCK TABLES"));
    // The explain account's own session has no @s: the server's plan says so.
    plan = explain();
    EXPECT_EQ(plan.status, "SUCCESS") << plan.response;
    EXPECT_EQ(plan.response.rfind("[{\"ProcessList\":[{\"id\":\"1\",\"select_type\":\"SIMPLE\"", 0), 0u)
        << plan.response;
    EXPECT_NE(plan.response.find("Impossible WHERE"), std::string::npos) << plan.response;
    admin.Run("DROP DATABASE IF EXISTS qx67_rt");
    admin.Run("DROP USER IF EXISTS 'qx67p_rtexplain'@'%'");
}

// The process list shows a statement before the server has checked its privileges: a recorded
// statement is explained only when the server confirms that its own account may read what it
// names. The account's grant is taken back while its statement waits: refused, before the
// explain account is even looked for.
TEST_F(ProfilerPagesTest, ARecordedStatementIsExplainedOnlyForItsOwnAccountsRights) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    Session admin(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    for (const char* sql : {"DROP USER IF EXISTS 'qx67_rtlow'@'%'", "CREATE DATABASE IF NOT EXISTS qx67_rt",
                            "CREATE TABLE IF NOT EXISTS qx67_rt.t (id INT PRIMARY KEY, v INT)",
                            "CREATE USER 'qx67_rtlow'@'%' IDENTIFIED BY 'Qx67-rtlow-pw'",
                            "GRANT SELECT ON qx67_rt.* TO 'qx67_rtlow'@'%'", "LOCK TABLES qx67_rt.t WRITE"})
        ASSERT_TRUE(admin.Run(sql)) << sql;
    m_sleeper.reset(new Session("qx67_rtlow", "Qx67-rtlow-pw"));
    ASSERT_EQ(m_sleeper->Error(), "");
    m_sleeperId = m_sleeper->Id();
    m_sleeper->Start({"SET @s = 1", "SELECT v AS qx67_low_waiting FROM qx67_rt.t WHERE id = @s"});
    Record();
    std::string rows;
    ASSERT_TRUE(WaitFor([&] {
        rows = Show("Queries", "new_session_rt");
        return rows.find("qx67_low_waiting") != std::string::npos;
    })) << rows;
    // (Another session: the one holding the table lock may touch no other table.)
    Session grants(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    ASSERT_TRUE(grants.Run("REVOKE SELECT ON qx67_rt.* FROM 'qx67_rtlow'@'%'"));
    const size_t at = rows.rfind("{\"id\":\"", rows.find("qx67_low_waiting"));
    const std::string id = rows.substr(at + 7, rows.find('"', at + 7) - at - 7);
    const size_t userAt = rows.find("\"user_host\":\"", at) + 13;
    const std::string userHost = rows.substr(userAt, rows.find('"', userAt) - userAt);
    ASSERT_EQ(0u, userHost.find("qx67_rtlow@")) << rows;
    Reply plan = Parse(Data("ExplainQuery", Base("new_session_rt", {{"_isnewsession", "true"}, {"_id", id},
                                                                    {"_db", ""}, {"_userhost", userHost}, {"_tab", "0"}})));
    EXPECT_EQ(plan.status, "FAILURE") << plan.response;
    EXPECT_NE(plan.response.find(std::string("Error: 0, ") + kExplainAccountNotConfirmed), std::string::npos)
        << plan.response;
    EXPECT_EQ(plan.response.find("ProcessList"), std::string::npos) << plan.response;
    ASSERT_TRUE(admin.Run("UNLOCK TABLES"));
    grants.Run("DROP USER IF EXISTS 'qx67_rtlow'@'%'");
    admin.Run("DROP DATABASE IF EXISTS qx67_rt");
}

// A Performance Schema recording keeps statements the server refused, and a digest's example may
// be any account's: none is explained, and the reply says why.
TEST_F(ProfilerPagesTest, APerformanceSchemaRecordingExplainsNothing) {
    QV_REQUIRE_PEER("mariadb");
    // The recording needs the statement digests as the peer started (on): tests that switch
    // the consumers off for a moment hold this lock exclusively.
    qvtest::PeerFileLock consumers(qvtest::MariaDbConsumersLockFile(), qvtest::PeerFileLock::kShared);
    AddDb1(2);
    Session app(qvtest::Peer("MARIADB_APP_USER"), qvtest::Peer("MARIADB_APP_PASSWORD"));
    Record();
    std::string rows;
    ASSERT_TRUE(WaitFor([&] {
        app.Run("SELECT 1 AS qv_ps_probe");
        rows = Show("Queries", "new_session_rt");
        return rows.find("qv_ps_probe") != std::string::npos;
    })) << rows;
    const size_t at = rows.rfind("{\"id\":\"", rows.find("qv_ps_probe"));
    ASSERT_NE(at, std::string::npos) << rows;
    const std::string id = rows.substr(at + 7, rows.find('"', at + 7) - at - 7);
    const size_t dbAt = rows.find("\"db\":\"", at) + 6;
    const std::string db = rows.substr(dbAt, rows.find('"', dbAt) - dbAt);
    // The view's row id (what the page sends) and the statement's id (the digest tab's).
    const size_t qAt = rows.find("\"q_id\":\"", at) + 8;
    const std::string statementId = rows.substr(qAt, rows.find('"', qAt) - qAt);
    for (const auto& tab : {std::make_pair("0", id), std::make_pair("1", statementId)}) {
        SCOPED_TRACE(tab.first);
        Reply plan = Parse(Data("ExplainQuery", Base("new_session_rt", {{"_isnewsession", "true"}, {"_id", tab.second},
                                                                        {"_db", db}, {"_userhost", ""}, {"_tab", tab.first}})));
        EXPECT_EQ(plan.status, "FAILURE") << plan.response;
        EXPECT_NE(plan.response.find(std::string("Error: 0, ") + kExplainPerformanceSchema), std::string::npos)
            << plan.response;
    }
}

TEST_F(ProfilerPagesTest, RightsDecideWhatEachUserGets) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    // A statement of this test's own: other tests' SLEEPs on the shared server fold into
    // "SELECT SLEEP(?)" with their own text as the example.
    StartSleeper("SELECT SLEEP(20), 'qv-rights'");
    Record();
    ASSERT_TRUE(WaitFor([&] { return Show("Queries", "new_session_rt").find("qv-rights") != std::string::npos; }));

    // Without the Real-time page every action is refused.
    usertest::FixtureUser noTab{"notab", usertest::QuickHash("notab pw")};
    noTab.tabs = 511 & ~2;
    noTab.allowedTags = "web";
    const std::string noTabSession = t.SignIn(noTab, "notab pw", "127.0.0.41");
    ASSERT_FALSE(noTabSession.empty());
    EXPECT_EQ(t.As(noTabSession, usertest::ActionForm("RealTimeProfilerMgr", "GetViewerId")),
              "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Permission denied\"}");
    EXPECT_EQ(Parse(Data("ShowData", Base("new_session_rt", {{"_type", "Queries"}}), noTabSession)).response,
              "\"Permission denied\"");

    // A user who may not see db1 gets for every action what an unknown server gives.
    usertest::FixtureUser hidden{"hidden", usertest::QuickHash("hidden pw")};
    hidden.allowedTags = "batch";
    const std::string hiddenSession = t.SignIn(hidden, "hidden pw", "127.0.0.42");
    ASSERT_FALSE(hiddenSession.empty());
    const std::string hiddenViewer = ViewerOf(hiddenSession);
    // The administrator's viewer id is not this user's.
    EXPECT_EQ(Parse(Mgr("CheckActiveSession", Base("new_session_rt"), hiddenSession)).status, "FAILURE");
    auto as = [&](const char* object, const char* action, const std::string& serverName) {
        Fields f = {{"_servername", serverName}, {"_sessionid", hiddenViewer}, {"_sessionname", "new_session_rt"},
                    {"_isnewsession", "true"}, {"_type", "Queries"}, {"_sortcolumn", "Total"}, {"_filename", "h1"},
                    {"_deletesession", "true"}, {"_id", "1"}, {"_crc", "1"}, {"_islocked", "true"},
                    {"_iscontinuesession", "false"}};
        return t.As(hiddenSession, usertest::ActionForm(object, action, f));
    };
    for (const char* action : {"RecordData", "StopRecording", "SetSessionActiveMsg", "SaveToFile", "LoadDataFromFile",
                               "GetAllSavedSessions", "DeleteSession", "ClearSession", "CheckActiveSession"})
        EXPECT_EQ(as("RealTimeProfilerMgr", action, "db1"), as("RealTimeProfilerMgr", action, "nosuch")) << action;
    for (const char* action : {"ShowData", "SortingColumn", "GetLockedOrLockingQueryDetails", "ExportAsCSV",
                               "ExplainQuery"})
        EXPECT_EQ(as("RealtimeProfilerData", action, "db1"), as("RealtimeProfilerData", action, "nosuch")) << action;
    EXPECT_TRUE(Registered("new_session_rt"));

    // Without the show-literals right the statement's text is the normalised one; the
    // administrator sees it as it ran.
    usertest::FixtureUser plain{"plain", usertest::QuickHash("plain pw")};
    plain.allowedTags = "web";
    const std::string plainSession = t.SignIn(plain, "plain pw", "127.0.0.43");
    const std::string plainViewer = ViewerOf(plainSession);
    Fields view = {{"_servername", "db1"}, {"_sessionid", plainViewer}, {"_sessionname", "new_session_rt"},
                   {"_isnewsession", "true"}, {"_type", "Queries"}, {"_sortcolumn", "Total"}};
    // A view asked while the recording writes its file answers nothing; the page asks again.
    std::string rows;
    EXPECT_TRUE(WaitFor([&] {
        rows = Parse(Data("ShowData", view, plainSession)).response;
        return rows.find("\"orgquery\":") != std::string::npos;
    })) << rows;
    EXPECT_NE(rows.find("\"orgquery\":\"SELECT SLEEP(?), ?\""), std::string::npos) << rows;
    EXPECT_EQ(rows.find("qv-rights"), std::string::npos) << rows;
    EXPECT_TRUE(WaitFor([&] {
        rows = Show("Queries", "new_session_rt");
        return rows.find("\"orgquery\":") != std::string::npos;
    })) << rows;
    EXPECT_NE(rows.find("\"orgquery\":\"SELECT SLEEP(20), 'qv-rights'\""), std::string::npos) << rows;
    // Stopping another user's recording needs the server-edit right.
    EXPECT_EQ(Parse(Mgr("StopRecording", {{"_servername", "db1"}, {"_sessionid", plainViewer},
                                          {"_sessionname", "new_session_rt"}}, plainSession)).response,
              "\"Permission denied\"");
}

TEST_F(ProfilerPagesTest, APerformanceSchemaStartOnAServerWithoutItIsReportedOnce) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1(2, "OFF");
    Record();
    std::string status;
    ASSERT_TRUE(WaitFor([&] {
        status = Parse(Mgr("SetSessionActiveMsg", Base("new_session_rt"))).response;
        return status.find("\"SessionStatus\":\"0\"") == std::string::npos;
    })) << status;
    EXPECT_NE(status.find("\"SessionStatus\":\"4\""), std::string::npos) << status;
    status = Parse(Mgr("SetSessionActiveMsg", Base("new_session_rt"))).response;
    EXPECT_NE(status.find("\"SessionStatus\":\"3\""), std::string::npos) << status;
    // The failed start cleared the recording mark: a new recording may start.
    EXPECT_EQ(Parse(Mgr("GetAllSavedSessions", Base(""))).response.find("RunningSession"), std::string::npos);
}

TEST_F(ProfilerPagesTest, DeletingTheServerEndsItsRecordingAndRemovesItsSessionFiles) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    Record();
    ASSERT_TRUE(WaitFor([&] { return HasTemporaryFile(); }));
    const std::string reply = t.Admin(usertest::ActionForm("ConnectionMgr", "Delete", {{"name", "db1"}, {"server_name", "db1"}}));
    EXPECT_EQ(Parse(reply).response, "\"Connection db1 deletion successful\"") << reply;
    EXPECT_FALSE(fs::exists(m_rtDir));
    EXPECT_TRUE(WaitFor([] { return RealTimeProfilerMgr::LiveThreadsForTest() == 0; }));
}

TEST_F(ProfilerPagesTest, TheWatcherEndsSessionsNobodyLooksAt) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    const int64_t dec11 = 1796976000;  // 2026-12-11 08:00:00 UTC
    UseClock(dec11 + 3600);

    // Never polled: the session stays however long nobody looks.
    Mgr("RecordData", Base("new_session_rt", {{"_isnewsession", "true"}, {"_iscontinuesession", "false"},
                                              {"_timestamp", std::to_string(dec11)}}));
    int64_t ticks = RealTimeProfilerMgr::TicksForTest();
    g_now += 400000;
    ASSERT_TRUE(WaitFor([&] { return RealTimeProfilerMgr::TicksForTest() >= ticks + 3; }));
    EXPECT_TRUE(Registered("new_session_rt"));

    // A recording polled once and then left for more than three days is saved under its date
    // name, the next free one, and leaves the registry.
    fs::create_directories(m_rtDir);
    for (const char* name : {"rt_Dec11.data", "rt_Dec11_1.data"}) std::ofstream(m_rtDir + "/" + name) << "x";
    Mgr("SetSessionActiveMsg", Base("new_session_rt"));
    g_now += 259200;
    ticks = RealTimeProfilerMgr::TicksForTest();
    ASSERT_TRUE(WaitFor([&] { return RealTimeProfilerMgr::TicksForTest() >= ticks + 3; }));
    EXPECT_TRUE(Registered("new_session_rt")) << "not yet more than 259200 s";
    g_now += 1;
    ASSERT_TRUE(WaitFor([&] { return Exists("rt_Dec11_2.data") && !Registered("new_session_rt"); })) << t.env.Log();
    EXPECT_FALSE(HasTemporaryFile());
    EXPECT_TRUE(WaitFor([] { return RealTimeProfilerMgr::LiveThreadsForTest() == 0; }));

    // A stopped session left for more than 180 s ends and its temporary file goes.
    Record();
    ASSERT_TRUE(WaitFor([&] { return HasTemporaryFile(); }));
    Mgr("SetSessionActiveMsg", Base("new_session_rt"));
    Mgr("StopRecording", Base("new_session_rt"));
    g_now += 181;
    ASSERT_TRUE(WaitFor([&] { return !Registered("new_session_rt"); })) << t.env.Log();
    EXPECT_TRUE(WaitFor([&] { return !HasTemporaryFile(); }));
    EXPECT_TRUE(WaitFor([] { return RealTimeProfilerMgr::LiveThreadsForTest() == 0; }));
}

// The same pages with the realtime counters defined, so that the record thread's chart step
// stores points and the page's chart requests answer them.
class ProfilerChartsTest : public ProfilerPagesTest {
protected:
    void SetUp() override {
        ProfilerPagesTest::SetUp();
        ASSERT_TRUE(t.env.UseDashboards({}));
        CounterMgr* mgr = CounterMgr::GetInstance();
        mgr->SetScriptFileForTest("js/helperfunctions.js",
                                  ReadText(std::string(QV_BINARY_DIR) + "/res/generated-ui/js/helperfunctions.js").c_str());
        mgr->SetScriptFileForTest("js/init.js", ReadText(std::string(QV_SOURCE_DIR) + "/ui/js/init.js").c_str());
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 10000));
        ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
    }
    void TearDown() override {
        ProfilerPagesTest::TearDown();
        ObjectBase::SetScriptRuntimeForTest(nullptr);
        m_runtime.reset();
    }
    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The sample times of one chart as the page asks for it, oldest first.
    std::vector<std::string> ChartTimes(const std::string& name, int counterId) {
        const std::string reply = Parse(t.Admin(usertest::ActionForm(
            "Graph", "GetProfilerChartData",
            {{"_server", "db1"}, {"_sessionname", name}, {"_isnewsession", name == "new_session_rt" ? "true" : "false"},
             {"_counterid", std::to_string(counterId)}, {"_collectioncount", "120"}, {"_timestamp", "0"}}))).response;
        std::vector<std::string> times;
        const std::string key = "\"TS\": ";
        for (size_t at = reply.find(key); at != std::string::npos; at = reply.find(key, at)) {
            at += key.size();
            times.push_back(reply.substr(at, reply.find_first_not_of("0123456789", at) - at));
        }
        return times;
    }
    std::unique_ptr<qxJSRuntime> m_runtime;
};

TEST_F(ProfilerChartsTest, ASavedSessionDrawsItsChartsAgainWhenLoaded) {
    QV_REQUIRE_PEER("mariadb");
    AddDb1();
    EXPECT_EQ(Parse(Record()).response, "\"\"");
    std::vector<std::string> recorded;
    ASSERT_TRUE(WaitFor([&] { return (recorded = ChartTimes("new_session_rt", 1)).size() >= 3; })) << t.env.Log();
    EXPECT_EQ(Parse(Mgr("StopRecording", Base("new_session_rt"))).response, "\"1\"");
    recorded = ChartTimes("new_session_rt", 1);
    EXPECT_EQ(Parse(Mgr("SaveToFile", Base("new_session_rt", {{"_filename", "s1"}}))).response,
              "\"Saved successfully!\"");
    // Loaded again straight from the list, the saved recording keeps its record.
    EXPECT_EQ(Parse(Mgr("LoadDataFromFile", Base("s1"))).response, "\"\"");
    for (int counterId : {1, 2, 3, 5}) EXPECT_EQ(ChartTimes("s1", counterId), recorded) << counterId;
    // The page closes the saved session before it loads one from the list.
    EXPECT_EQ(Parse(Mgr("ClearSession", Base("s1", {{"_deletesession", "false"}}))).status, "SUCCESS");
    // A copy without stored points: its charts are evaluated from the recorded samples.
    fs::copy_file(m_rtDir + "/rt_s1.data", m_rtDir + "/rt_s2.data");
    ASSERT_TRUE(collecttest::Exec(m_rtDir + "/rt_s2.data", "DELETE FROM chart_data"));

    const struct {
        const char* name;
        bool evaluates;
    } cases[] = {{"s1", false}, {"s2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(Mgr("LoadDataFromFile", Base(c.name))).response, "\"\"");
        for (int counterId : {1, 2, 3, 5}) {
            SCOPED_TRACE(counterId);
            const int before = Graph::RealtimeEvaluationsForTest();
            EXPECT_EQ(ChartTimes(c.name, counterId), recorded) << t.env.Log();
            // Evaluated points are stored: only the first chart of the copy evaluates.
            EXPECT_EQ(Graph::RealtimeEvaluationsForTest() > before, c.evaluates && counterId == 1);
        }
        EXPECT_EQ(Parse(Mgr("ClearSession", Base(c.name, {{"_deletesession", "false"}}))).status, "SUCCESS");
    }
}

}  // namespace
