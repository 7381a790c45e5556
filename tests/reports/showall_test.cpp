// The monitors object over the dispatcher and behind the JSON interface, on samples collected
// from the loopback MariaDB: cached answers as stored, one evaluation for requests that meet an
// empty cache, the history modes, the in-use count on every path, flushing status, the CSV
// report and its merge rule, and the rights every action checks.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "collect/cachedbmgr.h"
#include "collect/collectionproblems.h"
#include "collect/cachemgr.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "registry/connectiondetails.h"
#include "reports/chartreaders.h"
#include "reports/serveruse.h"
#include "reports/showall.h"
#include "service/configmgr.h"
#include "src/qxmysql.h"
#include "tests/common/buildpaths.h"
#include "tests/common/csvtest.h"
#include "tests/reports/monitors_fixture.h"
#include "tests/src/loopback_util.h"

namespace {

using monitorstest::CountOf;
using monitorstest::kPast;
using usertest::Fields;
using usertest::Response;
using usertest::Status;

std::string Raw(const std::string& form) {
    return "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
}

// The JSON interface's operations called directly over a request of these fields (the value
// check of the interface admits only some _type values).
std::string Direct(const Fields& fields, int monitorValue = 0) {
    Fields form = fields;
    form.insert(form.begin(), {"_object", "QorvalAPI"});
    loopback::Exchange ex = loopback::Serve(Raw(usertest::Form(form)), [&](qxHttpRequest& req, int) {
        ShowAll object(&req, 0);
        object.SetContentType(ObjectBase::kTextPlain);
        monitorValue ? object.GetMonitorValue(ShowAll::kJson) : object.GetAllMonitorsValues(ShowAll::kJson);
        object.SendResponse();
    });
    return usertest::Body(ex.reply);
}

// A MariaDB global status value.
long long StatusValue(const char* name) {
    qxMysqlParams params;
    params.SetDirect();
    params.SetHost("127.0.0.1");
    params.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    params.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    params.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    qxMysql mysql;
    if (!mysql.Connect(params, 10)) return -1;
    std::string sql = std::string("SHOW GLOBAL STATUS LIKE '") + name + "'";
    if (!mysql.Query(sql.c_str()) || !mysql.StoreResult() || !mysql.FetchRow()) return -1;
    return atoll(mysql.GetValue(1));
}

// Counts the opens of database files (not their journals) by the file name after the last "/",
// through a file system layer laid over SQLite's default one while the object lives.
class StoreOpens {
public:
    StoreOpens() {
        std::lock_guard<std::mutex> guard(Lock());
        Counts().clear();
        if (!s_base) {
            s_base = sqlite3_vfs_find(nullptr);
            s_layer = *s_base;
            s_layer.zName = "qv_counted_opens";
            s_layer.xOpen = &Open;
        }
        sqlite3_vfs_register(&s_layer, 1);
    }
    ~StoreOpens() {
        sqlite3_vfs_register(s_base, 1);
        // Connections opened through the layer may stay open (kept readers): it stays valid.
        sqlite3_vfs_unregister(&s_layer);
    }
    int Of(const std::string& file) const {
        std::lock_guard<std::mutex> guard(Lock());
        return Counts()[file];
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::map<std::string, int>& Counts() {
        static std::map<std::string, int> counts;
        return counts;
    }
    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        if (name && (flags & SQLITE_OPEN_MAIN_DB)) {
            const std::string path = name;
            std::lock_guard<std::mutex> guard(Lock());
            ++Counts()[path.substr(path.rfind('/') + 1)];
        }
        return s_base->xOpen(s_base, name, file, flags, outFlags);
    }
    static sqlite3_vfs* s_base;
    static sqlite3_vfs s_layer;
};
sqlite3_vfs* StoreOpens::s_base = nullptr;
sqlite3_vfs StoreOpens::s_layer;

// The descriptors of this process open on files under dir.
int DescriptorsUnder(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        char target[4096];
        const ssize_t length = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = 0;
        if (std::string(target).rfind(dir + "/", 0) == 0) ++n;
    }
    return n;
}

class ShowAllTest : public monitorstest::MonitorsTest {
protected:
    void TearDown() override {
        CounterMgr::SetEvaluationScriptForTest(nullptr, nullptr);
        CacheMgr::SetGateHookForTest(nullptr);
        ShowAll::SetReportWaitForTest(0);
        EXPECT_EQ(0, ServerUse::HeldForTest()) << "every path gives its count back";
        MonitorsTest::TearDown();
    }
    std::string Monitors(const std::string& action, Fields fields = {}) { return Call("ShowAll", action, fields); }
    std::string Inner(const char* type, Fields more = {}) {
        Fields fields = {{"_servername", "db1"}, {"_showtype", type}};
        fields.insert(fields.end(), more.begin(), more.end());
        return Monitors("InnerHtmlForServer", fields);
    }
    static ConnectionDetails& Record(ConnectionDetails& out, const char* name = "db1") {
        EXPECT_EQ(1, g_ConfigMgr->GetConnectionDetails(name, out));
        return out;
    }
    static void Store(const char* text, int mode) {
        ConnectionDetails server;
        CacheDbMgr cache(Record(server));
        ASSERT_EQ(1, cache.IsOpen());
        ASSERT_EQ(1, cache.SaveEvaluation(qxString(text), mode, 0, 0));
    }
    static std::string Snapshot(int mode) {
        ConnectionDetails server;
        CacheDbMgr cache(Record(server));
        qxString text;
        cache.GetMonitorSnapshot(text, mode);
        return text.GetText();
    }
    // The full reply (headers included) of a CSV export.
    std::string Export(const char* type, const char* server = "db1") {
        const std::string form = usertest::ActionForm("ShowAll", "ExportAsCSV",
                                                      {{"_servername", server},
                                                       {"_showtype", type},
                                                       {"_currenttime", "1765432100"},
                                                       {"_historyfrom", "1765400000"},
                                                       {"_historyto", "1765430000"}});
        return t.env.Post(form, "Cookie: " + t.admin + "\r\n");
    }
};

TEST_F(ShowAllTest, CachedTextsAreAnsweredAsStored) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", {});
    Store("[{\"G\":\"now\"}]", 0);
    Store("[{\"G\":\"diff\"}]", 1);
    Store("[{\"G\":\"base\"}]", 6);
    struct Case {
        const char* type;
        const char* status;
        const char* body;
    } cases[] = {
        {"alltime", "SUCCESS", "[{\"G\":\"now\"}]"},
        {"latest", "SUCCESS", "[{\"G\":\"diff\"}]"},
        {"basetime", "SUCCESS", "[{\"G\":\"base\"}]"},
        {"History", "SUCCESS", "[{\"G\":\"now\"}]"},  // not a history type: the current cache
        {"", "SUCCESS", "[{\"G\":\"now\"}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string reply = Inner(c.type);
        EXPECT_EQ(c.status, Status(reply));
        EXPECT_EQ(c.body, Response(reply));
    }
    // A stored error array is a failure, whatever the letter case of its key.
    Store("[{\"ERROR\":\"ReferenceError: x is not defined, Counter: c\"}]", 1);
    const std::string failed = Inner("latest");
    EXPECT_EQ("FAILURE", Status(failed));
    EXPECT_EQ("[{\"ERROR\":\"ReferenceError: x is not defined, Counter: c\"}]", Response(failed));
}

TEST_F(ShowAllTest, AnEmptyCacheIsEvaluatedOnceForRequestsThatMeetIt) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(3, kPast));
    ConnectionDetails server;
    g_ConfigMgr->ClearCache(0, &Record(server), 0);
    ASSERT_EQ("", Snapshot(0));

    // The first evaluation holds until the second request has counted itself in.
    static std::mutex lock;
    static std::condition_variable changed;
    static int evaluations;
    evaluations = 0;
    CacheMgr::SetGateHookForTest([](int) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++evaluations;
        }
        changed.notify_all();
        for (int i = 0; i < 1000 && ServerUse::HeldForTest() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(2, ServerUse::HeldForTest()) << "the second request came while the first evaluated";
    });
    // Each request on a listener of its own, so that the two run at once.
    auto request = [&]() {
        const std::string form = usertest::Form({{"_servername", "db1"}, {"_showtype", "alltime"}});
        loopback::Exchange ex = loopback::Serve(Raw(form), [&](qxHttpRequest& req, int) {
            ShowAll object(&req, 0);
            object.SetSessionId(qxString(t.admin.c_str()));
            object.SetContentType(ObjectBase::kTextPlain);
            object.GetServerMonitors(ShowAll::kJson);
            object.SendResponse();
        });
        return usertest::Body(ex.reply);
    };
    std::string first, second;
    std::thread a([&] { first = request(); });
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [] { return evaluations == 1; }));
    }
    std::thread b([&] { second = request(); });
    a.join();
    b.join();
    EXPECT_EQ(1, evaluations);
    EXPECT_EQ("SUCCESS", Status(first)) << first.substr(0, 300) << t.env.Log();
    EXPECT_EQ(Response(first), Response(second));
    EXPECT_EQ(0u, Response(first).find("[{")) << Response(first).substr(0, 200);
    EXPECT_EQ(Response(first), Snapshot(0)) << "stored for the next request";
}

// A counter whose value runs away as it is read (a Value returning an object whose toString never
// returns, or one that never returns itself) fails alone, in its share of the evaluation's time:
// the page answers every other counter's value and "(n/a)" for it, with its plain members as
// they are; the log names each once.
TEST_F(ShowAllTest, ARunawayCounterShowsNotAvailableAndTheOthersTheirValues) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", {});
    ConnectionDetails server;
    g_ConfigMgr->ClearCache(0, &Record(server), 0);
    ASSERT_EQ("", Snapshot(0));
    m_runtime->SetTimeoutMs(1000);
    CounterMgr::SetEvaluationScriptForTest(
        "function spin() { while (true) {} }"
        "_ALL_COUNTERS = ["
        "{Group: 'G', GID: 1, Name: 'before', CID: 1, Value: 'v1'},"
        "{Group: 'G', GID: 1, Name: 'runaway text', CID: 2, Value: function () { return {toString: spin}; },"
        " Warning: 1000000},"
        "{Group: 'G', GID: 1, Name: 'called', CID: 3, Value: function () { return 'v' + 3; }},"
        "{Group: 'G', GID: 1, Name: 'runaway call', CID: 4, Warning: function () { spin(); }, Value: '4'},"
        "{Group: 'G', GID: 1, Name: 'after', CID: 5, Value: [6, 7]}];",
        "G -- all");
    const std::string reply = Inner("alltime");
    ASSERT_EQ("SUCCESS", Status(reply)) << reply.substr(0, 300) << t.env.Log();
    Json::Value page;
    std::istringstream in(Response(reply));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &page, nullptr)) << Response(reply);
    ASSERT_TRUE(page.isArray());
    struct Shown {
        const char* name;
        const char* value;
        const char* warning;  // null: none
    } const shown[] = {
        {"before", "v1", nullptr},
        {"runaway text", "(n/a)", "1000000"},
        {"called", "v3", nullptr},
        {"runaway call", "(n/a)", "(n/a)"},
        {"after", nullptr, nullptr},  // an array
    };
    ASSERT_EQ(sizeof shown / sizeof shown[0], page.size()) << Response(reply);
    for (Json::ArrayIndex i = 0; i < page.size(); ++i) {
        const Shown& s = shown[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.name, page[i]["Name"].asString());
        if (s.value) {
            EXPECT_EQ(s.value, page[i]["V"].asString());
        } else {
            ASSERT_TRUE(page[i]["V"].isArray());
            EXPECT_EQ("6,7", page[i]["V"][0].asString() + "," + page[i]["V"][1].asString());
        }
        if (s.warning) EXPECT_EQ(s.warning, page[i]["Wa"].asString());
    }
    const std::string log = t.env.Log();
    for (const char* name : {"G -- runaway text", "G -- runaway call"})
        EXPECT_EQ(1, CountOf(log, std::string("Counter ") + name + " ran past its share of the script time-out"))
            << name << "\n" << log;
}

TEST_F(ShowAllTest, AClosedGateIsWaitedForWithinTheBound) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", {});
    ConnectionDetails server;
    Record(server);
    // A cache evaluation runs: its text is answered once it is stored and the gate opens.
    server.cacheGates[1]->Reset();
    std::string reply;
    std::thread request([&] { reply = Inner("latest"); });
    Store("[{\"G\":\"late\"}]", 1);
    server.cacheGates[1]->Signal();
    request.join();
    EXPECT_EQ("[{\"G\":\"late\"}]", Response(reply));

    // Nothing comes: the request gives up after the bound.
    ShowAll::SetReportWaitForTest(200);
    server.cacheGates[0]->Reset();
    const std::string late = Inner("alltime");
    server.cacheGates[0]->Signal();
    EXPECT_EQ("FAILURE", Status(late));
    EXPECT_EQ("\"Evaluation of the monitors is taking too long, please try again.\"", Response(late));

    // A server being deleted or edited: the request ends quietly.
    server.stopEvents[0]->Signal();
    const std::string quiet = Inner("alltime");
    server.stopEvents[0]->Reset();
    EXPECT_EQ("SUCCESS", Status(quiet));
    EXPECT_EQ("\"\"", Response(quiet));
}

TEST_F(ShowAllTest, HistoryModesEvaluateEveryMonitorOverTheRange) {
    QV_REQUIRE_PEER("mariadb");
    const int64_t now = time(nullptr);
    AddServer("db1", Minutes(6, now - 60));
    const Fields range = {{"_historyfrom", std::to_string(now - 3600)}, {"_historyto", std::to_string(now)}};
    const std::string history = Inner("history", range), upTo = Inner("historyalltime", range);
    ASSERT_EQ("SUCCESS", Status(history)) << history.substr(0, 300);
    ASSERT_EQ("SUCCESS", Status(upTo)) << upTo.substr(0, 300);
    // The range holds the counters with an Uptime, the up-to answer every enabled monitor.
    const int ranged = CountOf(Response(history), "\"Name\":"), all = CountOf(Response(upTo), "\"Name\":");
    EXPECT_GT(ranged, 5);
    EXPECT_GT(all, ranged);
    EXPECT_EQ(ranged, CountOf(Response(history), "\"U\":")) << "every ranged counter has its Uptime";
    EXPECT_EQ(std::string::npos, Response(upTo).find("\"Error\"")) << Response(upTo).substr(0, 300);
}

// History through the JSON interface, against stored rows: a counter with an Uptime property
// answers over the range (its Uptime is the total of the stored Uptime differences inside it),
// one without answers its value at the range's end as stored then, never the live value.
TEST_F(ShowAllTest, JsonInterfaceHistoryReadsTheStoredRows) {
    QV_REQUIRE_PEER("mariadb");
    const int64_t now = time(nullptr);
    const std::string dir = AddServer("db1", Minutes(6, now - 60));  // samples at now-360 .. now-60
    // Uptime 1000, 1060, ..., 1300, each sample 60 s after the one before.
    ASSERT_EQ("", usertest::Exec(dir + "/mysql.data",
                                 "UPDATE snapshot_master SET metric_now = CAST(1000 + 60 * (timestamp_id - 1) AS TEXT), "
                                 "metric_diff = CASE WHEN timestamp_id = 1 THEN '0' ELSE '60' END WHERE metric_id = "
                                 "(SELECT metric_id FROM metric_master WHERE metric_desc = "
                                 "'Qorval.MySQL.GlobalStatus.Uptime')"));
    // The range holds the samples at now-180 and now-120 (Uptime 1180 and 1240).
    const Fields range = {{"_starttime", std::to_string(now - 210)}, {"_endtime", std::to_string(now - 90)}};
    auto field = [](const std::string& reply, const std::string& counter, const std::string& name) {
        const size_t at = reply.find(counter);
        if (at == std::string::npos) return std::string("(no counter)");
        std::smatch m;
        const std::string rest = reply.substr(at, 600);
        if (!std::regex_search(rest, m, std::regex("\"" + name + "\" ?: ?\"([^\"]*)\""))) return std::string("(none)");
        return m[1].str();
    };
    const auto aborted = CounterOf("Connections", "Aborted connects per minute");  // has an Uptime
    const auto uptime = CounterOf("Availability", "MySQL uptime");                 // has none
    struct Case {
        std::pair<int, int> counter;
        const char* name;
        const char* member;
        const char* expected;
    } cases[] = {
        {aborted, "Aborted connects per minute", "Uptime", "120.0"},
        {uptime, "MySQL uptime", "Value", "1240"},
    };
    Fields all = range;
    all.insert(all.begin(), {{"_server", "db1"}, {"_type", "history"}});
    const std::string every = Direct(all);
    ASSERT_EQ("SUCCESS", Status(every)) << every.substr(0, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fields one = all;
        one.push_back({"_group_id", std::to_string(c.counter.first)});
        one.push_back({"_counter_id", std::to_string(c.counter.second)});
        const std::string single = Direct(one, 1);
        EXPECT_EQ(c.expected, field(single, c.name, c.member)) << single.substr(0, 400);
        EXPECT_EQ(c.expected, field(every, c.name, c.member));
    }
}

TEST_F(ShowAllTest, RebuildStopAndDeleteReleaseTheServer) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(3, kPast));
    const std::string rebuilding = "Qorval database is rebuilding, Please wait for some time.";
    g_ConfigMgr->StoreDataCollectionState("db1", 1);
    for (const char* type : {"alltime", "history"}) {
        const std::string reply = Inner(type);
        EXPECT_EQ("FAILURE", Status(reply)) << type;
        EXPECT_EQ("\"" + rebuilding + "\"", Response(reply)) << type;
    }
    EXPECT_NE(std::string::npos, Export("alltime").find(rebuilding));
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"" + rebuilding + "\"}",
              Direct({{"_server", "db1"}, {"_type", "current"}}));
    g_ConfigMgr->StoreDataCollectionState("db1", 0);

    // Deleting the server while an evaluation runs waits for it; the request answers.
    CounterMgr::SetEvaluationScriptForTest(
        "var until = Date.now() + 1500; while (Date.now() < until) {} var _ALL_COUNTERS = [];", "slow");
    std::string reply;
    std::thread request([&] { reply = Inner("history", {{"_historyfrom", "1"}, {"_historyto", "2"}}); });
    for (int i = 0; i < 1000 && ServerUse::HeldForTest() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1, ServerUse::HeldForTest());
    const std::string deleted = Call("ConnectionMgr", "Delete", {{"server_name", "db1"}});
    EXPECT_EQ(0, ServerUse::HeldForTest()) << "the delete waited for the request";
    request.join();
    EXPECT_EQ("SUCCESS", Status(reply)) << reply;
    EXPECT_EQ("[]", Response(reply));
    ConnectionDetails gone;
    EXPECT_EQ(0, g_ConfigMgr->GetConnectionDetails("db1", gone)) << deleted;
}

TEST_F(ShowAllTest, FlushStatusMovesOnlyASetBaseTime) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", {});
    AddServer("db2", {}, "", [](ConnectionDetails& r) { r.base_time = 100; });
    AddServer("badpw", {}, "", [](ConnectionDetails& r) { r.mysql.SetPassword("not the password"); });
    const long long before = StatusValue("Uptime_since_flush_status");
    const Fields at = {{"_curtime", "1765432100"}};
    auto flush = [&](const char* server) {
        Fields fields = at;
        fields.push_back({"_servername", server});
        return Monitors("FlushStatus", fields);
    };
    EXPECT_EQ("\"1\"", Response(flush("db1")));
    EXPECT_LE(StatusValue("Uptime_since_flush_status"), before);
    EXPECT_LT(StatusValue("Uptime_since_flush_status"), StatusValue("Uptime")) << "status was flushed";
    ConnectionDetails db1, db2;
    EXPECT_EQ(0, Record(db1, "db1").base_time) << "no base time is set where there was none";
    EXPECT_EQ("\"1\"", Response(flush("db2")));
    EXPECT_EQ(1765432100, Record(db2, "db2").base_time);

    const std::string wrong = flush("badpw");
    EXPECT_EQ("FAILURE", Status(wrong));
    EXPECT_EQ(0u, reporttest::Text(wrong).find("Flush status to server badpw failed <br />Access denied")) << wrong;
    EXPECT_TRUE(t.env.Logged("showall", "FlushServerStatus: Connection to MySQL failed"));

    // Without the flush right.
    usertest::FixtureUser viewer{"viewer", usertest::QuickHash("viewer pw")};
    viewer.permissions = 1 | 2 | 8;
    viewer.userId = 81;
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.41");
    ASSERT_FALSE(session.empty());
    const std::string denied =
        t.As(session, usertest::ActionForm("ShowAll", "FlushStatus", {{"_servername", "db1"}, {"_curtime", "5"}}));
    EXPECT_EQ("FAILURE", Status(denied));
    EXPECT_EQ("Flush status to server db1 failed <br />Permission denied!!", reporttest::Text(denied));
    EXPECT_TRUE(t.env.Logged("showall", "FlushServerStatus: Permission denied!"));
}

TEST(ShowAllCsv, MergeRuleOfTheTwoReports) {
    struct Case {
        const char* what;
        const char* first;
        const char* second;
        const char* merged;
    } cases[] = {
        {"header lines come from the first report, rows from the second",
         "Head A\r\nmade\r\n\r\nG,N,V\r\n\"g\",\"n\",\"1\"\r\n", "Head B\r\nmade\r\n\r\nG,N,V\r\n\"g\",\"n\",\"2\"\r\n",
         "Head A\r\nmade\r\n\r\nG,N,V\r\n\"g\",\"n\",\"2\"\r\n"},
        {"a row of the second with an Uptime takes the first's row up to its Uptime cell",
         "H\r\n\"g\",\"a\",\"5\",\"Uptime:\"\"60\"\r\n", "H\r\n\"g\",\"a\",\"9\",\"Uptime:\"\"3600\"\r\n",
         "H\r\n\"g\",\"a\",\"5\"\r\n"},
        {"line breaks inside a cell become line ends", "H<br>x\r\n", "H\r\n", "H\r\nx\r\n"},
        {"an empty second report gives nothing", "H\r\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxString out;
        ShowAll::MergeCsvReports(qxString(c.first), qxString(c.second), out);
        EXPECT_STREQ(c.merged, out.GetText());
    }
}

TEST_F(ShowAllTest, CsvReportsEqualTheirGoldenFiles) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(3, kPast));
    CounterMgr::SetEvaluationScriptForTest(
        "var _ALL_COUNTERS = ["
        "{Group: 'Connections', Name: 'Connection usage', Value: '12', AlertCondition: 'Normal', Uptime: '3600'},"
        "{Group: 'Connections', Name: 'Max connections', Value: '151', AlertCondition: ''},"
        "{Group: 'Query cache', Name: 'Hit rate', Value: '0.5<br>low', AlertCondition: 'Warning', Uptime: '60'}];",
        "fixed");
    for (const char* type : {"alltime", "latest", "basetime", "history", "historyalltime"}) {
        SCOPED_TRACE(type);
        const std::string reply = Export(type);
        const size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end) << reply;
        const std::string head = reply.substr(0, end + 2), body = reply.substr(end + 4);
        EXPECT_NE(std::string::npos, head.find("Content-type: text/csv")) << head;
        EXPECT_NE(std::string::npos, head.find("Content-Disposition: attachment; filename=\"db1.csv\"\r\n")) << head;
        const std::string path = std::string(QV_SOURCE_DIR) + "/tests/reports/golden/monitors_" + type + ".csv";
        if (getenv("QV_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << body;
        EXPECT_EQ(monitorstest::ReadText(path), body);
    }
    // The header's times are this machine's, each naming its zone.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    const std::string kolkata = usertest::Body(Export("history"));
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(0u, kolkata.rfind("Qorval Monitors Report for History From -  Thu Dec 11 2025 02:23:20 AM UTC+05:30 to  "
                                "Thu Dec 11 2025 10:43:20 AM UTC+05:30 for db1\r\nReport Created on:  Thu Dec 11 "
                                "2025 11:18:20 AM UTC+05:30\r\n\r\n",
                                0))
        << kolkata;
    const std::string unknown = usertest::Body(Export("alltime", "db9"));
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"db9 - Server Does not exist, Please check the server name.\"}",
              unknown);
}

// Counter texts come from scripts and the monitored server: the report keeps them as text a
// spreadsheet does not run, and every row below the header has the header's columns.
TEST_F(ShowAllTest, CsvReportIsSafeToOpen) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(3, kPast));
    CounterMgr::SetEvaluationScriptForTest(
        "var _ALL_COUNTERS = ["
        "{Group: '@grp', Name: '=HYPERLINK(\"http://x\")', Value: '-2+3', AlertCondition: 'Normal', Uptime: '60'},"
        "{Group: 'g', Name: 'negative', Value: '-12', AlertCondition: '+x'}];",
        "fixed");
    for (const char* type : {"alltime", "latest", "history"}) {
        SCOPED_TRACE(type);
        const std::string body = usertest::Body(Export(type));
        // The title lines end with an empty line; the table follows.
        const size_t table = body.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, table) << body;
        const std::vector<csvtest::Record> records = csvtest::ExpectMatchesHeader(body.substr(table + 4));
        ASSERT_EQ(3u, records.size()) << body;
        EXPECT_EQ((csvtest::Record{"Group", "Name", "Value", "Status"}), records[0]);
        EXPECT_EQ((csvtest::Record{"'@grp", "'=HYPERLINK(\"http://x\")", "'-2+3", "Normal"}), records[1]);
        EXPECT_EQ((csvtest::Record{"g", "negative", "-12", "'+x"}), records[2]);
    }
}

TEST_F(ShowAllTest, GroupsAndCounterDetails) {
    QV_REQUIRE_PEER("mariadb");
    const std::string groups = Monitors("GetGroups");
    EXPECT_EQ("SUCCESS", Status(groups));
    qxString expected;
    CounterMgr::GetInstance()->GetCountersOfTypeAsJson(expected, 0);
    EXPECT_EQ(expected.GetText(), Response(groups));
    const auto usage = CounterOf("Connections", "Connection usage");
    const std::string details =
        Monitors("CounterDetails", {{"_groupid", std::to_string(usage.first)}, {"_counterid", std::to_string(usage.second)}});
    qxString members;
    CounterMgr::GetInstance()->GetCounterDetailsAsJson(usage.first, usage.second, members);
    qxString quoted(("[{" + std::string(members.GetText()) + "}]").c_str());
    quoted.EscapeJSON();
    EXPECT_EQ("\"" + std::string(quoted.GetText()) + "\"", Response(details));
}

TEST_F(ShowAllTest, JsonInterfaceValues) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(4, kPast));
    const std::string added = Response(
        t.Admin(usertest::ActionForm("UserMgr", "AddAccessToken", {{"username", "admin"}, {"description", "cli"}})));
    ASSERT_EQ(45u, added.size()) << added;
    const std::string token = "X-QORVAL-TOKEN: " + added.substr(10, 32) + "\r\n";
    auto api = [&](Fields fields) {
        fields.insert(fields.begin(), {"_object", "QorvalAPI"});
        return usertest::Body(t.env.Post(usertest::Form(fields), token));
    };
    const std::string current = api({{"_action", "GetAllMonitorsValues"}, {"_server", "db1"}, {"_type", "current"}});
    ASSERT_EQ("SUCCESS", Status(current)) << current.substr(0, 300);
    EXPECT_NE(std::string::npos, current.find("\"CounterName\":")) << "long key names";

    // Delta: the current array with the delta elements of the same group and counter in place.
    ShowAll direct(nullptr, 0);
    ConnectionDetails server;
    qxString delta, merged(Response(current).c_str());
    ASSERT_EQ(1, direct.EvaluateMonitors(Record(server), 1, ShowAll::kJson, "", "", 1, 0, 0, delta));
    ASSERT_TRUE(MergeCounterJsonByName(&merged, delta.GetText()));
    EXPECT_NE(std::string(merged.GetText()), Response(current));
    const std::string viaApi = api({{"_action", "GetAllMonitorsValues"}, {"_server", "db1"}, {"_type", "delta"}});
    EXPECT_EQ(merged.GetText(), Response(viaApi));
    EXPECT_EQ(Response(viaApi), Response(Direct({{"_server", "db1"}, {"_type", "latest"}})));

    EXPECT_EQ("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"\"}", Direct({{"_server", "db1"}, {"_type", "historyalltime"}}));
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"db9 - Server Does not exist, Please check the server name.\"}",
              Direct({{"_server", "db9"}, {"_type", "current"}}));

    const auto usage = CounterOf("Connections", "Connection usage");
    const std::string value = api({{"_action", "GetMonitorValue"},
                                   {"_server", "db1"},
                                   {"_type", "current"},
                                   {"_group_id", std::to_string(usage.first)},
                                   {"_counter_id", std::to_string(usage.second)}});
    EXPECT_EQ(0u, Response(value).find("[[{")) << value;
    EXPECT_EQ(1, CountOf(Response(value), "\"CounterName\":\"Connection usage\"")) << value;
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"_group_id or _counter_id cannot be 0 or empty.!!!!\"}",
              Direct({{"_server", "db1"}, {"_type", "current"}, {"_group_id", "0"}, {"_counter_id", "3"}}, 1));
}

// The interface's current values are the evaluation the monitors page keeps: the first request
// after the round (which empties it) evaluates and stores it, every further one until the next
// round reads it, and its answer is the one a fresh evaluation gives in the interface's form.
TEST_F(ShowAllTest, JsonInterfaceValuesComeFromTheEvaluationOfTheRound) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", Minutes(4, kPast));
    static std::atomic<int> evaluations;
    CounterMgr::SetEvaluationHookForTest([](const char*) { ++evaluations; });
    struct HookReset {
        ~HookReset() { CounterMgr::SetEvaluationHookForTest(nullptr); }
    } reset;
    ConnectionDetails server;
    g_ConfigMgr->ClearCache(0, &Record(server), 0);
    // The time to the next collection moves between two answers.
    const std::regex interval("\"CaptureInterval\":\"[0-9]+\"");
    auto same = [&](const std::string& text) { return std::regex_replace(text, interval, "\"CaptureInterval\":\"-\""); };

    ShowAll direct(nullptr, 0);
    qxString fresh;
    ASSERT_EQ(1, direct.EvaluateMonitors(Record(server), 0, ShowAll::kJson, "", "", 1, 0, 0, fresh));
    evaluations = 0;
    const std::string first = Direct({{"_server", "db1"}, {"_type", "current"}});
    ASSERT_EQ("SUCCESS", Status(first)) << first.substr(0, 300);
    EXPECT_EQ(same(fresh.GetText()), same(Response(first)));
    EXPECT_EQ(1, evaluations.load()) << "one evaluation, stored for the page too";
    EXPECT_EQ(0u, Snapshot(0).find("[{\"")) << Snapshot(0).substr(0, 100);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(same(Response(first)), same(Response(Direct({{"_server", "db1"}, {"_type", "current"}}))));
    EXPECT_EQ(1, evaluations.load()) << "later requests read the stored evaluation";

    // The next round empties it: the next request evaluates once more.
    {
        CacheDbMgr cache(server);
        ASSERT_EQ(1, cache.ClearAll(0, 0));
    }
    EXPECT_EQ("SUCCESS", Status(Direct({{"_server", "db1"}, {"_type", "current"}})));
    EXPECT_EQ(2, evaluations.load());
    // Whatever the page's stored text now is, the interface answers it (its rewritten form is
    // kept only while the text stays the same).
    Store("[{\"Group\":\"g\", \"Name\":\"n\", \"AST\":\"1\"}]", 0);
    EXPECT_EQ("[{\"GroupName\":\"g\", \"CounterName\":\"n\"}]",
              same(Response(Direct({{"_server", "db1"}, {"_type", "current"}}))));
    EXPECT_EQ(2, evaluations.load());
    // A kept form that no request used for the idle time is forgotten (the memory upkeep's
    // call); the next request makes it again from the same stored text.
    ASSERT_GE(ShowAll::KeptInterfaceFormsForTest(), 1u);
    EXPECT_EQ(0u, ShowAll::ReleaseIdleInterfaceForms(3600 * 1000)) << "a form used a moment ago stays";
    EXPECT_GT(ShowAll::ReleaseIdleInterfaceForms(0), 0u);
    EXPECT_EQ(0u, ShowAll::KeptInterfaceFormsForTest());
    EXPECT_EQ("[{\"GroupName\":\"g\", \"CounterName\":\"n\"}]",
              same(Response(Direct({{"_server", "db1"}, {"_type", "current"}}))));
    EXPECT_EQ(1u, ShowAll::KeptInterfaceFormsForTest());
    EXPECT_EQ(2, evaluations.load());
    // A stored script error is the interface's failure.
    Store("[{\"Error\":\"ReferenceError: x is not defined, Counter: c\"}]", 0);
    const std::string failed = Direct({{"_server", "db1"}, {"_type", "current"}});
    EXPECT_EQ("FAILURE", Status(failed));
    EXPECT_EQ("[{\"Error\":\"ReferenceError: x is not defined, Counter: c\"}]", Response(failed));
}

// The page's stored form rewritten into the interface's: long names, the properties the
// interface leaves out dropped, separator rows dropped, the alert fields renamed, the page's
// start time dropped and the time to the next collection added.
TEST(ShowAllForm, StoredEvaluationInTheInterfaceForm) {
    struct Case {
        const char* stored;
        int interval;
        bool ok;
        const char* expected;
    } cases[] = {
        {"[]", 5, true, "[]"},
        {"[{\"G\":\"3\", \"C\":\"7\", \"Group\":\"Connections\", \"Name\":\"Usage\", \"Xyz\":\"12\", "
         "\"Format\":\"NumCounter\", \"DocText\":\"d\", \"AdviceText\":\"a\", \"Ca\":\"MySQL\", \"AS\":\"1\", "
         "\"AC\":\"None\", \"AST\":\"1765400000\"}]",
         0, true,
         "[{\"GroupName\":\"Connections\", \"CounterName\":\"Usage\", \"Catalog\":\"MySQL\", \"AlertStatus\":\"1\", "
         "\"AlertCondition\":\"None\"}]"},
        {"[{\"Group\":\"g\", \"Name\":\"\\u003c!-- separator --\\u003e\"}, {\"Group\":\"g, \\\"x\\\"\", "
         "\"Name\":\"n}\", \"Chart\":[[1,2],{\"a\":\"]\"}]}]",
         250, true,
         "[{\"GroupName\":\"g, \\\"x\\\"\", \"CounterName\":\"n}\", \"Chart\":[[1,2],{\"a\":\"]\"}], "
         "\"CaptureInterval\":\"250\"}]"},
        {"[{\"Group\":\"g\"", 0, false, ""},
        {"{\"Group\":\"g\"}", 0, false, ""},
        {"[\"x\"]", 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        qxString out;
        EXPECT_EQ(c.ok, ShowAll::StoredToInterfaceForm(c.stored, c.interval, out));
        if (c.ok) {
            EXPECT_EQ(c.expected, std::string(out.GetText()));
        }
    }
}

// What the collection could not read is listed for the monitors shown as "(n/a)": the host
// parts a collector set (and cleared), "not a replica" for a server not monitored as one, and
// the host figures and error log that the server's settings leave uncollected.
TEST_F(ShowAllTest, CollectionProblemsOfAServer) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", {});
    AddServer("r1", {}, "", [](ConnectionDetails& r) {
        r.is_repl = 1;
        r.is_sshneeded = 1;
        r.errorlog_status = 1;
        r.deadlockmonitor_status = 1;
    });
    ConnectionDetails db1, r1;
    const std::string dirR = Record(r1, "r1").directoryId.GetText();
    Record(db1);
    // part -> [text, monitors]
    const auto problems = [&](const char* server) {
        std::map<std::string, std::pair<std::string, std::vector<std::string>>> out;
        const std::string body = Response(Monitors("GetCollectionProblems", {{"_servername", server}}));
        Json::Value root;
        std::istringstream in(body);
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) << body;
        for (const Json::Value& p : root) {
            auto& entry = out[p["Part"].asString()];
            entry.first = p["Text"].asString();
            for (const Json::Value& m : p["Monitors"]) entry.second.push_back(m.asString());
        }
        return out;
    };
    const auto has = [](const std::vector<std::string>& list, const std::string& one) {
        return std::find(list.begin(), list.end(), one) != list.end();
    };
    // db1 is not monitored as a replica: the monitors reading the replica status say so; it has
    // no host monitoring, no error-log collection and no deadlock monitoring: their monitors say that.
    auto listed = problems("db1");
    ASSERT_EQ(4u, listed.size());
    EXPECT_EQ("not a replica", listed["replica"].first);
    EXPECT_EQ(std::vector<std::string>{"InnoDB\nLatest deadlock"}, listed["deadlocks"].second);
    EXPECT_EQ("host figures are not collected: no SSH login is set for this server's host", listed["host"].first);
    EXPECT_TRUE(has(listed["host"].second, "Host\nCPU usage"));
    EXPECT_FALSE(has(listed["host"].second, "Connections\nConnection usage"));
    EXPECT_EQ("the error log is not collected (off in this server's settings)", listed["errorlog"].first);
    EXPECT_TRUE(has(listed["errorlog"].second, "Error log\nNew error lines"));
    EXPECT_FALSE(has(listed["errorlog"].second, "Host\nCPU usage"));
    EXPECT_TRUE(has(listed["replica"].second, "Replication\nReplication lag"));
    EXPECT_TRUE(has(listed["replica"].second, "Replication\nReplica IO thread"));
    EXPECT_FALSE(has(listed["replica"].second, "Connections\nConnection usage"));
    EXPECT_TRUE(problems("r1").empty());
    // What a host collector could not read, with the monitors it leaves unread: without the pid
    // file the mysqld process's memory alone, without SSH every host figure.
    CollectionProblems::Set(dirR, "pidfile", "System", "Qorval.System.Mem.proc_",
                            "the MySQL pid file /run/mysqld/mysqld.pid could not be read over SFTP as qv@h:22: Permission \"denied\"");
    CollectionProblems::Set(dirR, "ssh", "System", "Qorval.System.", "could not connect over SSH as qv@h:22");
    listed = problems("r1");
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ("the MySQL pid file /run/mysqld/mysqld.pid could not be read over SFTP as qv@h:22: Permission \"denied\"",
              listed["pidfile"].first);
    EXPECT_EQ(std::vector<std::string>{"Host\nMySQL resident memory"}, listed["pidfile"].second);
    EXPECT_EQ("could not connect over SSH as qv@h:22", listed["ssh"].first);
    for (const char* monitor : {"Host\nCPU usage", "Host\nMySQL resident memory", "Availability\nHost reachable"})
        EXPECT_TRUE(has(listed["ssh"].second, monitor)) << monitor;
    EXPECT_FALSE(has(listed["ssh"].second, "Connections\nConnection usage"));
    // A read that works again clears its part; another server's list is its own.
    CollectionProblems::Clear(dirR, "ssh");
    EXPECT_EQ(0u, problems("r1").count("ssh"));
    EXPECT_EQ(0u, problems("db1").count("pidfile"));
    EXPECT_EQ(0u, problems("r1").count("host"));
    CollectionProblems::Forget(dirR);
    EXPECT_TRUE(problems("r1").empty());
    // An unknown server is named as such.
    EXPECT_EQ("FAILURE", Status(Monitors("GetCollectionProblems", {{"_servername", "nope"}})));
}

TEST_F(ShowAllTest, RightsOfEveryAction) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", {}, "secret");
    AddServer("web1", {}, "web");
    usertest::FixtureUser viewer{"viewer", usertest::QuickHash("viewer pw")};
    viewer.allowedTags = "web";
    viewer.permissions = 31;
    viewer.userId = 82;
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.42");
    ASSERT_FALSE(session.empty());
    auto as = [&](const std::string& s, const char* action, Fields fields) {
        return t.As(s, usertest::ActionForm("ShowAll", action, fields));
    };
    const std::string hidden = as(session, "InnerHtmlForServer", {{"_servername", "db1"}, {"_showtype", "alltime"}});
    EXPECT_EQ("SUCCESS", Status(hidden));
    EXPECT_EQ("\"\"", Response(hidden)) << "answered as an unknown server";
    const std::string unknown = "\"db1 - Server Does not exist, Please check the server name.\"";
    EXPECT_EQ(unknown, Response(as(session, "ExportAsCSV", {{"_servername", "db1"}, {"_showtype", "alltime"}})));
    EXPECT_EQ(unknown, Response(as(session, "FlushStatus", {{"_servername", "db1"}, {"_curtime", "5"}})));

    usertest::FixtureUser noTab{"notab", usertest::QuickHash("nt pw")};
    noTab.tabs = 511 & ~1;
    noTab.userId = 83;
    const std::string other = t.SignIn(noTab, "nt pw", "127.0.0.43");
    EXPECT_EQ(unknown, Response(as(session, "GetCollectionProblems", {{"_servername", "db1"}})));
    for (const char* action :
         {"InnerHtmlForServer", "GetGroups", "CounterDetails", "ExportAsCSV", "FlushStatus", "GetCollectionProblems"}) {
        const std::string reply = as(other, action, {{"_servername", "web1"}});
        EXPECT_EQ("FAILURE", Status(reply)) << action;
        EXPECT_EQ("\"Permission denied\"", Response(reply)) << action;
    }
}

}  // namespace

// The monitors requests read a server's stores through connections kept open between requests:
// after the first request, neither the page nor the interface opens cache.data or the sample
// files again, in any cache mode.
TEST_F(ShowAllTest, MonitorsRequestsOpenNoStoreAfterTheFirst) {
    QV_REQUIRE_PEER("mariadb");
    ChartReaders::ReleaseAll();
    AddServer("db1", Minutes(3, kPast));
    Store("[{\"Group\":\"g\", \"Name\":\"now\"}]", 0);
    Store("[{\"Group\":\"g\", \"Name\":\"diff\"}]", 1);
    Store("[{\"Group\":\"g\", \"Name\":\"base\"}]", 6);
    ASSERT_EQ("SUCCESS", Status(Direct({{"_server", "db1"}, {"_type", "current"}})));
    struct Case {
        const char* what;
        std::function<std::string()> request;
        const char* response;
    } cases[] = {
        {"interface current", [] { return Direct({{"_server", "db1"}, {"_type", "current"}}); },
         "[{\"GroupName\":\"g\", \"CounterName\":\"now\"}]"},
        {"interface delta", [] { return Direct({{"_server", "db1"}, {"_type", "delta"}}); }, nullptr},
        {"interface basetime", [] { return Direct({{"_server", "db1"}, {"_type", "basetime"}}); },
         "[{\"GroupName\":\"g\", \"CounterName\":\"base\"}]"},
        {"page current", [this] { return Inner("alltime"); }, "[{\"Group\":\"g\", \"Name\":\"now\"}]"},
        {"page delta", [this] { return Inner("latest"); }, "[{\"Group\":\"g\", \"Name\":\"diff\"}]"},
        {"page basetime", [this] { return Inner("basetime"); }, "[{\"Group\":\"g\", \"Name\":\"base\"}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreOpens opens;
        for (int i = 0; i < 3; ++i) {
            const std::string reply = c.request();
            EXPECT_EQ("SUCCESS", Status(reply)) << reply.substr(0, 300);
            if (c.response) EXPECT_EQ(c.response, Response(reply));
        }
        EXPECT_EQ(0, opens.Of("cache.data"));
        EXPECT_EQ(0, opens.Of("mysql.data"));
        EXPECT_EQ(0, opens.Of("system.data"));
    }
    ChartReaders::ReleaseAll();
}

// The kept connections hold no snapshot between requests: what a round writes after they were
// opened (a new stored evaluation, a newer sample) is what the next request answers.
TEST_F(ShowAllTest, KeptReadersSeeWhatTheRoundsWriteLater) {
    QV_REQUIRE_PEER("mariadb");
    ChartReaders::ReleaseAll();
    AddServer("db1", Minutes(3, kPast));
    Store("[{\"Group\":\"g\", \"Name\":\"first\"}]", 0);
    EXPECT_EQ("[{\"GroupName\":\"g\", \"CounterName\":\"first\"}]",
              Response(Direct({{"_server", "db1"}, {"_type", "current"}})));
    EXPECT_EQ("[{\"Group\":\"g\", \"Name\":\"first\"}]", Response(Inner("alltime")));
    ConnectionDetails server;
    ASSERT_EQ(1, ChartReaders::GetSetsForTest(Record(server).directoryPath.GetText()));

    Store("[{\"Group\":\"g\", \"Name\":\"second\"}]", 0);
    EXPECT_EQ("[{\"Group\":\"g\", \"Name\":\"second\"}]", Response(Inner("alltime")));
    // A collection now: the next one is due within the interval (60 s), no longer overdue (an
    // overdue one gives no CaptureInterval).
    {
        qxEvent stop;
        PopulateMySQL collector(Record(server));
        ASSERT_EQ(1, collector.CreateConfigTables(&stop)) << t.env.Log();
        monitorstest::Now().store(time(nullptr));
        ASSERT_EQ(1, collector.Populate()) << t.env.Log();
    }
    const std::string reply = Direct({{"_server", "db1"}, {"_type", "current"}});
    std::smatch interval;
    const std::string response = Response(reply);
    ASSERT_TRUE(std::regex_search(response, interval, std::regex("\"CaptureInterval\":\"([0-9]+)\""))) << reply;
    EXPECT_GT(std::stoll(interval[1]), 0) << reply;
    EXPECT_LE(std::stoll(interval[1]), 60000) << reply;
    EXPECT_NE(std::string::npos, response.find("\"CounterName\":\"second\"")) << reply;
    ChartReaders::ReleaseAll();
}

// An edit stops the server's rounds and closes the pages' kept connections with them; a delete
// leaves no descriptor on the server's files.
TEST_F(ShowAllTest, EditAndDeleteCloseTheKeptReaders) {
    QV_REQUIRE_PEER("mariadb");
    ChartReaders::ReleaseAll();
    AddServer("db1", Minutes(3, kPast));
    Store("[{\"Group\":\"g\", \"Name\":\"now\"}]", 0);
    ConnectionDetails server;
    const std::string dir = Record(server).directoryPath.GetText();
    struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"edit",
         [this] {
             EXPECT_EQ("\"Connection db1 was successfully edited\"",
                       Response(Call("ConnectionMgr", "Edit", {{"name", "db1"}, {"name_old", "db1"}, {"tags", "web"}})));
         }},
        {"delete", [this] { Call("ConnectionMgr", "Delete", {{"server_name", "db1"}}); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ("SUCCESS", Status(Direct({{"_server", "db1"}, {"_type", "current"}})));
        ASSERT_EQ(1, ChartReaders::GetSetsForTest(dir.c_str()));
        ASSERT_GT(DescriptorsUnder(dir), 0) << "the kept connections hold the files";
        step.change();
        EXPECT_EQ(0, ChartReaders::GetSetsForTest(dir.c_str()));
        EXPECT_EQ(0, DescriptorsUnder(dir)) << "no connection of the pages is left on the server's files";
    }
    ConnectionDetails gone;
    EXPECT_EQ(0, g_ConfigMgr->GetConnectionDetails("db1", gone));
}
