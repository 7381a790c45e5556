// The dashboard and graph web objects over the dispatcher, on samples collected from the loopback
// MariaDB: chart series evaluated once per sample and read back from cache.data, a chart added
// later evaluated alone, the lists and colours, one counter's history for several servers on
// worker threads, and the rights every action checks.
#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "collect/snapshotmgr.h"
#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "reports/chartreaders.h"
#include "reports/dashboard.h"
#include "reports/graph.h"
#include "service/configmgr.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxjscontext.h"
#include "src/qxmysql.h"
#include "src/qxsqlite.h"
#include "src/qxjson.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/reports/reports_test_util.h"
#include "tests/src/loopback_util.h"
#include "tests/web/user_test_util.h"
#include "web/objectbase.h"

namespace {

using usertest::ActionForm;
using usertest::Fields;
using usertest::Response;
using usertest::Status;

std::atomic<int64_t> s_now{0};
int64_t TestClock() { return s_now.load(); }

using collecttest::Query;
using collecttest::Rows;

// Counts top-level elements of a JSON array text and the elements holding a member.
int CountOf(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class DashboardTest : public ::testing::Test {
protected:
    static constexpr int64_t kBase = 1765000000;
    static constexpr int kSamples = 30;

    void SetUp() override {
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
        ASSERT_TRUE(t.env.UseDashboards({"Sales"}));
        reporttest::UseBuildScriptFiles();
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 10000));
        ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
        PopulateMySQL::SetClockForTest(TestClock);
    }
    void TearDown() override {
        ChartReaders::ReleaseAll();
        ChartReaders::SetLimitsForTest(0, 0);
        PopulateMySQL::SetClockForTest(nullptr);
        ObjectBase::SetScriptRuntimeForTest(nullptr);
        m_runtime.reset();
    }

    // Lists a server on the loopback MariaDB and collects `samples` times, a minute apart from
    // start. Its directory path.
    std::string AddServer(const std::string& name, int samples, int64_t start = kBase, const char* tags = "",
                          const std::function<void(ConnectionDetails&)>& adjust = nullptr) {
        ConnectionDetails record;
        record.name.SetAs(name.c_str());
        record.tags.SetAs(tags);
        record.mysql.SetDirect();
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(qvtest::PeerPort("MARIADB_PORT"));
        record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
        record.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
        record.mysql.SetConnectTimeout(10);
        record.is_capture = 1;
        record.capture_interval = 60;
        if (adjust) adjust(record);
        EXPECT_EQ(1, g_ConfigMgr->Add(record)) << name;
        ConnectionDetails listed;
        EXPECT_EQ(1, g_ConfigMgr->GetConnectionDetails(name.c_str(), listed));
        if (samples > 0) {
            qxEvent stop;
            PopulateMySQL collector(listed);
            EXPECT_EQ(1, collector.CreateConfigTables(&stop)) << t.env.Log();
            for (int i = 0; i < samples; ++i) {
                s_now.store(start + 60 * i);
                EXPECT_EQ(1, collector.Populate()) << t.env.Log();
            }
        }
        return listed.directoryPath.GetText();
    }

    // The stored sample times of a server, oldest first (timestamp ids above 1).
    static std::vector<std::string> SampleTimes(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& row : Query(dir + "/mysql.data", "SELECT server_timestamp FROM timestamp_master WHERE "
                                                          "timestamp_id > 1 ORDER BY timestamp_id"))
            out.push_back(row[0]);
        return out;
    }

    std::string Dash(const std::string& action, Fields fields = {}) {
        return t.Admin(ActionForm("DashBoard", action, std::move(fields)));
    }
    std::string Graphs(const std::string& action, Fields fields = {}) {
        return t.Admin(ActionForm("Graph", action, std::move(fields)));
    }

    // The number of charts of a side and mode of a dashboard.
    static int Charts(int side, int mode, const char* dashboard) {
        qxDictionary keys(0, qxDictionary::DeleteEntry);
        qxString list;
        CounterMgr* mgr = CounterMgr::GetInstance();
        side ? mgr->GetDashboardSystemCharts(mode, dashboard, keys, list)
             : mgr->GetDashboardMySQLCharts(mode, dashboard, keys, list);
        return keys.Count();
    }

    // Writes three samples a minute apart from start into the server's system.data, as the
    // collector writes them, with a value for every named metric.
    static void WriteSystemSamples(const std::string& dir, const qxDictionary& names, int64_t start,
                                   const std::map<std::string, std::string>& values = {}) {
        class Store : public SnapshotMgr {
        public:
            int CreateConfigTables(qxEvent*) override { return 1; }
            int Populate() override { return 1; }
        } store;
        ASSERT_EQ(1, store.OpenSnapshotDB(qxString((dir + "/system.data").c_str())));
        ASSERT_EQ(1, store.CreateTables());
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(1, store.HandleTransaction(SnapshotMgr::kBegin));
            const qxString stamp(std::to_string(start + 60 * i).c_str()), boot("1764990000"),
                uptime(std::to_string(10000 + 60 * i).c_str());
            ASSERT_EQ(1, store.AddTimestamp(stamp, &boot, &uptime));
            for (qxDictionaryIterator it(names); !it.IsEnd(); it.Next()) {
                const auto given = values.find(it.GetKey()->GetText());
                const std::string value = given != values.end() ? given->second : std::to_string(1000 + 10 * i);
                ASSERT_EQ(1, store.InsertSnapshot(it.GetKey()->GetText(), value.c_str(), 1));
            }
            ASSERT_EQ(1, store.HandleTransaction(SnapshotMgr::kEnd));
        }
    }

    usertest::AdminEnv t;
    std::unique_ptr<qxJSRuntime> m_runtime;
};

TEST_F(DashboardTest, SeriesAreEvaluatedOnceAndReadBackFromTheCache) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", kSamples);
    const std::vector<std::string> times = SampleTimes(dir);
    ASSERT_GE(times.size(), 20u);
    const std::string from = times.front(), to = times.back();
    const int deltaCharts = Charts(0, 1, "Overview");
    ASSERT_GT(deltaCharts, 0);
    const Fields range = {{"_servername", "db1"}, {"_dashboard", "Overview"}, {"_from", from}, {"_to", to}};

    const int before = DashBoard::GetSampleEvaluationsForTest();
    const std::string first = Dash("MySQLGraph", range);
    ASSERT_EQ("SUCCESS", Status(first)) << first;
    EXPECT_EQ(static_cast<int>(times.size()), DashBoard::GetSampleEvaluationsForTest() - before);
    const std::string body = Response(first);
    // A JSON array, oldest sample first, one element per chart and sample, the first of each
    // sample closed by its time.
    {
        qxJson parsed;
        ASSERT_EQ(1, parsed.Parse(body.c_str())) << body.substr(0, 400);
    }
    EXPECT_EQ(0u, body.find("[{\"C\":\"")) << body.substr(0, 200);
    EXPECT_EQ(static_cast<int>(times.size()) * deltaCharts, CountOf(body, "{\"C\":\""));
    EXPECT_EQ(static_cast<int>(times.size()), CountOf(body, ",\"TS\":\""));
    EXPECT_LT(body.find("\"TS\":\"" + times.front() + "\""), body.find("\"TS\":\"" + times.back() + "\""));
    EXPECT_EQ(static_cast<int>(times.size()) * deltaCharts, CountOf(body, "\"SV\":"));
    // One cache row per chart and sample, of the Delta column.
    const std::string cache = dir + "/cache.data";
    EXPECT_EQ(std::to_string(times.size() * deltaCharts),
              Query(cache, "SELECT COUNT(*) FROM resolved_monitors WHERE gid = 23 AND value_diff != '' AND "
                           "value_now IS NULL")[0][0]);
    EXPECT_EQ(from, Query(cache, "SELECT MIN(ts_id) FROM resolved_monitors")[0][0]);

    // The same request again evaluates nothing and answers the same bytes.
    const int cached = DashBoard::GetSampleEvaluationsForTest();
    EXPECT_EQ(first, Dash("MySQLGraph", range));
    EXPECT_EQ(cached, DashBoard::GetSampleEvaluationsForTest());
    // One row of the newest sample gone: that sample alone is evaluated again.
    ASSERT_TRUE(Query(cache, "DELETE FROM resolved_monitors WHERE ts_id = " + to +
                                 " AND cid = (SELECT MIN(cid) FROM resolved_monitors WHERE ts_id = " + to + ")")
                    .empty());
    EXPECT_EQ(first, Dash("MySQLGraph", range));
    EXPECT_EQ(cached + 1, DashBoard::GetSampleEvaluationsForTest());

    // Current charts go to value_now.
    const int currentCharts = Charts(0, 0, "Overview");
    Fields current = range;
    current.push_back({"_alltime", "1"});
    const std::string now = Response(Dash("MySQLGraph", current));
    EXPECT_EQ(static_cast<int>(times.size()) * currentCharts, CountOf(now, "{\"C\":\""));
    EXPECT_EQ(std::to_string(times.size() * currentCharts),
              Query(cache, "SELECT COUNT(*) FROM resolved_monitors WHERE value_now != ''")[0][0]);

    // Counts: ten samples answer 9, an empty range -1.
    EXPECT_EQ("9", Response(Dash("MySQLGraph", {{"_servername", "db1"}, {"_dashboard", "Overview"}, {"_from", from},
                                                {"_to", times[9]}, {"_getcount", "1"}})));
    EXPECT_EQ("-1", Response(Dash("MySQLGraph", {{"_servername", "db1"}, {"_dashboard", "Overview"}, {"_from", "1"},
                                                 {"_to", "2"}, {"_getcount", "1"}})));
    // Without a range the newest samples are drawn, as many as asked for.
    const std::string newest = Response(Dash("MySQLGraph", {{"_servername", "db1"}, {"_dashboard", "Overview"},
                                                           {"_drawgraphshowcollectioncount", "5"}}));
    EXPECT_EQ(5, CountOf(newest, ",\"TS\":\"")) << newest.substr(0, 300);
    EXPECT_NE(std::string::npos, newest.find("\"TS\":\"" + to + "\""));
}

// Requests that ask at once for samples missing from the cache take turns: the first evaluates
// and stores them, the others read them back, so every sample is evaluated once and every
// request answers the same bytes. Each request comes through a listener of its own.
TEST_F(DashboardTest, RequestsAtOnceEvaluateEachSampleOnce) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", 12);
    const std::vector<std::string> times = SampleTimes(dir);
    ASSERT_GE(times.size(), 10u);
    const std::string form = ActionForm("DashBoard", "MySQLGraph",
                                        {{"_servername", "db1"}, {"_dashboard", "Overview"}, {"_from", times.front()},
                                         {"_to", times.back()}});
    const std::string raw = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + t.admin +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(form.size()) + "\r\n\r\n" + form;
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<webtest::DispatchServer>> listeners;
    for (int i = 0; i < kClients; ++i) listeners.push_back(std::make_unique<webtest::DispatchServer>());
    const int before = DashBoard::GetSampleEvaluationsForTest();
    std::vector<std::string> replies(kClients);
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kClients) std::this_thread::yield();
            replies[static_cast<size_t>(i)] = listeners[static_cast<size_t>(i)]->Exchange(raw);
        });
    }
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(static_cast<int>(times.size()), DashBoard::GetSampleEvaluationsForTest() - before);
    const std::string body = usertest::Body(replies[0]);
    ASSERT_EQ("SUCCESS", Status(body)) << body.substr(0, 300);
    EXPECT_EQ(static_cast<int>(times.size()), CountOf(Response(body), ",\"TS\":\""));
    for (int i = 1; i < kClients; ++i) EXPECT_EQ(body, usertest::Body(replies[static_cast<size_t>(i)])) << i;
}

// The descriptors this process holds on the files of a directory.
int DescriptorsUnder(const std::string& dir) {
    int n = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return -1;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (std::string(target).rfind(dir + "/", 0) == 0) ++n;
    }
    closedir(fds);
    return n;
}

// Puts a changed copy of a store in its place: the WAL emptied first (the copy holds every
// commit), the copy changed by sql, then renamed over the file, as a rebuilt store arrives.
void ReplaceStore(const std::string& path, const std::string& sql) {
    ASSERT_EQ("0", Query(path, "PRAGMA wal_checkpoint(TRUNCATE)")[0][0]) << path;
    const std::string copy = path + ".copy";
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(collecttest::Exec(copy, sql)) << sql;
    ASSERT_EQ(0, rename(copy.c_str(), path.c_str()));
}

// The chart requests' connections stay open from request to request, at most one set per
// request at a time, and follow the files: a mysql.data or cache.data put in the old one's place
// is read at the next request (a connection still on the old file would answer the old samples
// and pieces); a server deleted closes them (no descriptor left on its files), as the idle
// release does.
TEST_F(DashboardTest, KeptReadersFollowReplacedFilesAndCloseWithTheServer) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", 8);
    const std::vector<std::string> times = SampleTimes(dir);
    ASSERT_GE(times.size(), 6u);
    const Fields newest = {{"_servername", "db1"}, {"_dashboard", "Overview"}, {"_drawgraphshowcollectioncount", "50"}};
    const Fields range = {{"_servername", "db1"}, {"_dashboard", "Overview"}, {"_from", times.front()},
                          {"_to", times.back()}};
    EXPECT_EQ(0, ChartReaders::GetSetsForTest(dir.c_str()));
    const std::string first = Dash("MySQLGraph", newest);
    ASSERT_EQ("SUCCESS", Status(first)) << first.substr(0, 300);
    EXPECT_EQ(static_cast<int>(times.size()), CountOf(Response(first), ",\"TS\":\""));
    EXPECT_EQ(1, ChartReaders::GetSetsForTest(dir.c_str())) << "the request's set stays, idle";
    const int held = DescriptorsUnder(dir);
    EXPECT_GT(held, 0);
    // Requests one after another reuse the one set: nothing more is opened.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(first, Dash("MySQLGraph", newest));
        EXPECT_EQ("SUCCESS", Status(Dash("MySQLGraph", range)));
    }
    EXPECT_EQ(1, ChartReaders::GetSetsForTest(dir.c_str()));
    EXPECT_EQ(held, DescriptorsUnder(dir));

    // mysql.data replaced by a copy without the two newest samples.
    ReplaceStore(dir + "/mysql.data", "DELETE FROM timestamp_master WHERE timestamp_id IN (SELECT timestamp_id FROM "
                                      "timestamp_master ORDER BY timestamp_id DESC LIMIT 2)");
    const std::string fewer = Response(Dash("MySQLGraph", newest));
    EXPECT_EQ(static_cast<int>(times.size()) - 2, CountOf(fewer, ",\"TS\":\"")) << fewer.substr(0, 300);
    EXPECT_EQ(std::string::npos, fewer.find("\"TS\":\"" + times.back() + "\""));
    // cache.data replaced by a copy whose pieces carry a mark: they are what the next request
    // answers.
    ReplaceStore(dir + "/cache.data",
                 "UPDATE resolved_monitors SET value_diff = replace(value_diff, '\"SV\":', '\"Mark\":1,\"SV\":')");
    const std::string marked = Response(Dash("MySQLGraph", newest));
    EXPECT_EQ(CountOf(fewer, "\"SV\":"), CountOf(marked, "\"Mark\":1")) << marked.substr(0, 300);
    EXPECT_GT(CountOf(marked, "\"Mark\":1"), 0);
    EXPECT_EQ(1, ChartReaders::GetSetsForTest(dir.c_str()));

    // The idle release closes the set; the next request opens one again.
    EXPECT_EQ(0u, ChartReaders::ReleaseIdle(3600 * 1000)) << "a set used a moment ago stays";
    EXPECT_GE(ChartReaders::ReleaseIdle(0), 1u);
    EXPECT_EQ(0, ChartReaders::GetSetsForTest(dir.c_str()));
    EXPECT_EQ(0, DescriptorsUnder(dir));
    EXPECT_EQ(marked, Response(Dash("MySQLGraph", newest)));
    EXPECT_EQ(1, ChartReaders::GetSetsForTest(dir.c_str()));
    EXPECT_GT(DescriptorsUnder(dir), 0);

    // The server deleted: its set closes with it, no descriptor is left on its (removed) files;
    // a failure of its last notification round is no longer shown.
    ConnectionDetails record;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", record));
    g_ConfigMgr->SetNotificationFailed(0);
    g_ConfigMgr->SetNotificationFailed(1, record.directoryId.GetText());
    {
        std::lock_guard<std::mutex> serialised(ConnectionMgr::ChangeLock());
        ASSERT_EQ(1, ConnectionMgr::DeleteServerLocked(record)) << t.env.Log();
    }
    EXPECT_EQ(0, g_ConfigMgr->IsNotificationFailed());
    EXPECT_EQ(0, ChartReaders::GetSetsForTest(dir.c_str()));
    EXPECT_EQ(0, DescriptorsUnder(dir));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// Many requests about one server at once, Current and Delta, the samples partly cached: every
// reply is the one a lone request gives, and the server never has more than its sets' limit
// open (the requests beyond it open connections of their own and close them). A pool full of
// another server's idle sets gives the least recently used one up.
TEST_F(DashboardTest, KeptReadersUnderRequestsAtOnce) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", 10);
    const std::vector<std::string> times = SampleTimes(dir);
    ASSERT_GE(times.size(), 8u);
    auto form = [&](int current) {
        return ActionForm("DashBoard", "MySQLGraph",
                          {{"_servername", "db1"}, {"_dashboard", "Overview"}, {"_alltime", current ? "1" : "0"},
                           {"_drawgraphshowcollectioncount", "50"}});
    };
    auto raw = [&](int current) {
        const std::string body = form(current);
        return "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + t.admin +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    constexpr int kClients = 6, kRounds = 4;
    std::vector<std::unique_ptr<webtest::DispatchServer>> listeners;
    for (int i = 0; i < kClients; ++i) listeners.push_back(std::make_unique<webtest::DispatchServer>());
    // The expected replies, from a lone request each, with the connections opened afresh.
    std::string expected[2];
    for (int current = 0; current < 2; ++current) {
        expected[current] = usertest::Body(listeners[0]->Exchange(raw(current)));
        ASSERT_EQ("SUCCESS", Status(expected[current])) << expected[current].substr(0, 300);
        ChartReaders::ReleaseAll();
    }
    // Half the cache gone: the first requests evaluate those samples again while others read.
    ASSERT_TRUE(Query(dir + "/cache.data", "DELETE FROM resolved_monitors WHERE ts_id >= " + times[times.size() / 2])
                    .empty());
    std::vector<std::vector<std::string>> replies(kClients);
    std::atomic<int> ready{0}, most{0};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            most.store(std::max(most.load(), ChartReaders::GetSetsForTest(dir.c_str())));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kClients) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r)
                replies[static_cast<size_t>(i)].push_back(listeners[static_cast<size_t>(i)]->Exchange(raw((i + r) % 2)));
        });
    }
    for (std::thread& c : clients) c.join();
    done.store(true);
    watcher.join();
    for (int i = 0; i < kClients; ++i)
        for (int r = 0; r < kRounds; ++r)
            EXPECT_EQ(expected[(i + r) % 2], usertest::Body(replies[static_cast<size_t>(i)][static_cast<size_t>(r)]))
                << "client " << i << ", request " << r;
    EXPECT_LE(most.load(), ChartReaders::kPerServer);
    EXPECT_GE(ChartReaders::GetSetsForTest(dir.c_str()), 1);

    // A pool of one set: the second server's request takes the first server's idle set's place.
    ChartReaders::ReleaseAll();
    ChartReaders::SetLimitsForTest(0, 1);
    const std::string dir2 = AddServer("db2", 3);
    EXPECT_EQ("SUCCESS", Status(usertest::Body(listeners[0]->Exchange(raw(0)))));
    EXPECT_EQ(1, ChartReaders::GetSetsForTest(dir.c_str()));
    EXPECT_EQ("SUCCESS", Status(Dash("MySQLGraph", {{"_servername", "db2"}, {"_dashboard", "Overview"}})));
    EXPECT_EQ(0, ChartReaders::GetSetsForTest(dir.c_str()));
    EXPECT_EQ(1, ChartReaders::GetSetsForTest(dir2.c_str()));
    EXPECT_EQ(1, ChartReaders::GetSetsForTest(nullptr));
}

TEST_F(DashboardTest, FailuresAndEmptyAnswers) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", 4);
    const std::vector<std::string> times = SampleTimes(dir);
    ASSERT_EQ(3u, times.size());
    auto graph = [&](const std::string& dashboard, const char* alltime) {
        return Dash("MySQLGraph", {{"_servername", "db1"}, {"_dashboard", dashboard}, {"_from", times.front()},
                                   {"_to", times.back()}, {"_alltime", alltime}});
    };
    // A dashboard with no chart in the mode: an empty array with success.
    ASSERT_EQ(1, CounterMgr::GetInstance()->CreateDashboard("Rates", "2", ""));
    std::string reply = graph("Rates", "1");
    EXPECT_EQ("SUCCESS", Status(reply));
    EXPECT_EQ("[]", Response(reply));
    reply = graph("Rates", "0");
    EXPECT_EQ(3, CountOf(Response(reply), "{\"C\":\"2\""));
    // An unknown dashboard.
    reply = graph("No such", "0");
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ("[]", Response(reply));
    // An unknown server: a failure and its log line.
    reply = Dash("MySQLGraph", {{"_servername", "nosuch"}, {"_dashboard", "Overview"}, {"_from", "1"}, {"_to", "2"}});
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_NE(std::string::npos,
              t.env.Log().find("GetDashboardGraph: Unable to resolve graph details for connection 'nosuch'"));
    // A range without samples: logged on the MySQL side; a server without host figures has no
    // system samples at all, which is not an error.
    const std::string noSamples = "GetDashboardGraph: no samples could be read";
    reply = Dash("MySQLGraph", {{"_servername", "db1"}, {"_dashboard", "Overview"}, {"_from", "1"}, {"_to", "2"}});
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ("[]", Response(reply));
    EXPECT_EQ(1, CountOf(t.env.Log(), noSamples)) << t.env.Log();
    reply = Dash("SystemGraph", {{"_servername", "db1"}, {"_dashboard", "Overview"}, {"_from", times.front()},
                                 {"_to", times.back()}});
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ("[]", Response(reply));
    EXPECT_EQ(1, CountOf(t.env.Log(), noSamples)) << t.env.Log();
}

TEST_F(DashboardTest, AChartAddedLaterIsEvaluatedAlone) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", 6);
    const std::vector<std::string> times = SampleTimes(dir);
    CounterMgr* mgr = CounterMgr::GetInstance();
    ASSERT_EQ(1, mgr->CreateDashboard("Growing", "2", ""));
    const Fields range = {{"_servername", "db1"}, {"_dashboard", "Growing"}, {"_from", times.front()},
                          {"_to", times.back()}};
    ASSERT_EQ("SUCCESS", Status(Dash("MySQLGraph", range)));
    const std::string cache = dir + "/cache.data";
    ASSERT_EQ(std::to_string(times.size()), Query(cache, "SELECT COUNT(*) FROM resolved_monitors")[0][0]);

    // A chart added to the dashboard after its samples were cached.
    ASSERT_EQ(1, mgr->EditDashBoard("Growing", "Growing", "2,3", "", "", ""));
    const int before = DashBoard::GetSampleEvaluationsForTest();
    const std::string grown = Dash("MySQLGraph", range);
    ASSERT_EQ("SUCCESS", Status(grown)) << grown;
    // Each sample evaluated once, for the added chart only; then everything comes from the cache.
    EXPECT_EQ(static_cast<int>(times.size()), DashBoard::GetSampleEvaluationsForTest() - before);
    EXPECT_EQ(std::to_string(2 * times.size()), Query(cache, "SELECT COUNT(*) FROM resolved_monitors")[0][0]);
    EXPECT_EQ(static_cast<int>(times.size()), CountOf(Response(grown), "{\"C\":\"3\""));
    const int after = DashBoard::GetSampleEvaluationsForTest();
    EXPECT_EQ(grown, Dash("MySQLGraph", range));
    EXPECT_EQ(after, DashBoard::GetSampleEvaluationsForTest());
}

// A user chart whose values hold single quotes, and the system side from system.data written
// through the sample store.
TEST_F(DashboardTest, QuotesSurviveTheCacheAndTheSystemSideReadsSystemData) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", 4);
    const std::vector<std::string> times = SampleTimes(dir);
    CounterMgr* mgr = CounterMgr::GetInstance();
    qxDictionary chart(0, qxDictionary::DeleteEntry);
    chart.Insert("Caption", new qxString("Sales' chart"));
    chart.Insert("SeriesCaption", new qxString("[\"O'Brien\", \"it's\"]"));
    chart.Insert("SeriesValues", new qxString("[\"O'Brien's\", \"'; DROP TABLE resolved_monitors; --\"]"));
    chart.Insert("Enabled", new qxString("1"));
    ASSERT_EQ(1, mgr->SaveCounterToGroup(chart, "Dashboard MySQL", "Quoted chart", 0, 1));
    const int cid = mgr->GetGroupByName("Dashboard MySQL")->FindCounterIdByName("Quoted chart");
    ASSERT_GT(cid, 0);
    ASSERT_EQ(1, mgr->CreateDashboard("Quoted", std::to_string(cid).c_str(), "1,2"));
    const Fields range = {{"_servername", "db1"}, {"_dashboard", "Quoted"}, {"_from", times.front()},
                          {"_to", times.back()}};
    const std::string first = Dash("MySQLGraph", range);
    ASSERT_EQ("SUCCESS", Status(first)) << first;
    EXPECT_NE(std::string::npos, Response(first).find("\"SV\":[\"O'Brien's\", \"'; DROP TABLE resolved_monitors; --\"]"))
        << Response(first);
    const int cached = DashBoard::GetSampleEvaluationsForTest();
    EXPECT_EQ(first, Dash("MySQLGraph", range));
    EXPECT_EQ(cached, DashBoard::GetSampleEvaluationsForTest());
    EXPECT_EQ(std::to_string(times.size()),
              Query(dir + "/cache.data", "SELECT COUNT(*) FROM resolved_monitors WHERE value_diff LIKE '%O''Brien''s%'")[0][0]);

    // The system side: samples written into system.data as the collector writes them (the server
    // reads no host figures, so the values read "(n/a)"; the series, its times and its cache
    // rows are those of system.data).
    qxDictionary systemCharts(0, qxDictionary::DeleteEntry);
    qxString list;
    mgr->GetDashboardSystemCharts(0, "Overview", systemCharts, list);
    const int currentCharts = systemCharts.Count();
    ASSERT_GT(currentCharts, 0);
    qxDictionary names(0, qxDictionary::DeleteEntry);
    mgr->ExtractVariablesOfCounters(systemCharts, names, 1, nullptr);
    ASSERT_NO_FATAL_FAILURE(WriteSystemSamples(dir, names, kBase));
    const std::string system = Dash("SystemGraph", {{"_servername", "db1"}, {"_dashboard", "Overview"},
                                                    {"_from", std::to_string(kBase)}, {"_to", std::to_string(kBase + 120)},
                                                    {"_alltime", "1"}});
    ASSERT_EQ("SUCCESS", Status(system)) << system;
    const std::string body = Response(system);
    EXPECT_EQ(2 * currentCharts, CountOf(body, "{\"C\":\"")) << body;  // timestamp id 1 is never drawn
    EXPECT_NE(std::string::npos, body.find("\"TS\":\"" + std::to_string(kBase + 120) + "\""));
    EXPECT_EQ(std::to_string(2 * currentCharts),
              Query(dir + "/cache.data", "SELECT COUNT(*) FROM resolved_monitors WHERE gid = 24 AND value_now != ''")[0][0]);
}

// The ids of a dashboard's chart list of one side.
std::vector<int> ChartIds(const char* dashboard, int side) {
    qxString list;
    std::vector<int> ids;
    if (!CounterMgr::GetInstance()->GetDashboardChartList(dashboard, side, list)) return ids;
    for (const std::string& id : CounterMgr::SplitList(list.GetText(), ',')) ids.push_back(atoi(id.c_str()));
    return ids;
}

// The fields with some replaced or added; an empty value drops the field.
Fields With(Fields fields, const Fields& changes) {
    for (const auto& change : changes) {
        auto at = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == change.first; });
        if (at != fields.end()) fields.erase(at);
        if (!change.second.empty()) fields.push_back(change);
    }
    return fields;
}

// A JSON array of objects joined without stray commas.
void ExpectCleanArray(const std::string& body) {
    EXPECT_EQ('[', body.front()) << body.substr(0, 200);
    EXPECT_EQ(']', body.back()) << body.substr(body.size() > 200 ? body.size() - 200 : 0);
    for (const char* stray : {"[,", ",]", ",,"}) EXPECT_EQ(std::string::npos, body.find(stray)) << stray;
    qxJson parsed;
    EXPECT_EQ(1, parsed.Parse(body.c_str())) << body.substr(0, 400);
}

TEST_F(DashboardTest, ChartValuesOfTheJsonInterface) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", 6);
    const std::vector<std::string> times = SampleTimes(dir);
    ASSERT_EQ(5u, times.size());
    const std::vector<int> listed = ChartIds("Performance Metrics", 0);
    ASSERT_GE(listed.size(), 2u);
    auto api = [this](const Fields& fields) { return t.Admin(usertest::Form(With(fields, {{"_object", "QorvalAPI"}}))); };
    const Fields one = {{"_action", "GetChartValues"}, {"_user", "admin"}, {"_server", "db1"},
                        {"_dashboard", "Performance Metrics"}, {"_group_id", "23"},
                        {"_counter_id", std::to_string(listed[0])}, {"_starttime", times.front()},
                        {"_endtime", times.back()}};

    // One element per sample, oldest first, in the long-name form with its time.
    std::string reply = api(one);
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    std::string body = Response(reply);
    ExpectCleanArray(body);
    EXPECT_EQ(5, CountOf(body, "\"ChartName\":")) << body.substr(0, 300);
    EXPECT_EQ(5, CountOf(body, "\"SeriesNames\":"));
    EXPECT_EQ(5, CountOf(body, "\"SeriesValues\":"));
    EXPECT_EQ(5, CountOf(body, ",\"Timestamp\":\""));
    EXPECT_EQ(0, CountOf(body, "\"C\":"));
    EXPECT_LT(body.find("\"Timestamp\":\"" + times.front() + "\""), body.find("\"Timestamp\":\"" + times.back() + "\""));
    // Both ends of a range are included; the count is the samples minus one.
    EXPECT_EQ(2, CountOf(Response(api(With(one, {{"_starttime", times[1]}, {"_endtime", times[2]}}))), "\"Timestamp\":"));
    EXPECT_EQ("4", Response(api(With(one, {{"_getcount", "1"}}))));

    // The failures, each a JSON string.
    ASSERT_EQ(1, CounterMgr::GetInstance()->CreateDashboard("Narrow", std::to_string(listed[0]).c_str(), ""));
    const struct {
        Fields changes;
        const char* text;
    } failures[] = {
        {{{"_dashboard", "No such"}}, "The given _dashboard name is invalid."},
        {{{"_starttime", ""}}, "_starttime or _endtime cannot be empty.!!!!"},
        {{{"_dashboard", "Narrow"}, {"_counter_id", std::to_string(listed[1])}}, "Invalid _group_id or _counter_id.!!!!"},
        {{{"_group_id", "22"}}, "Invalid _group_id or _counter_id.!!!!"},
        {{{"_starttime", "1"}, {"_endtime", "2"}}, "There is no chart data available for the given time frame."},
    };
    for (const auto& c : failures) {
        reply = api(With(one, c.changes));
        EXPECT_EQ("FAILURE", Status(reply)) << c.text;
        EXPECT_EQ(c.text, reporttest::Text(reply)) << reply;
    }

    // Every chart of the dashboard, the MySQL lists of both modes (no system samples): joined
    // without stray commas, one element per chart and sample.
    const Fields all = With(one, {{"_action", "GetAllChartsValues"}, {"_group_id", ""}, {"_counter_id", ""}});
    reply = api(all);
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    body = Response(reply);
    ExpectCleanArray(body);
    const int charts = Charts(0, 0, "Performance Metrics") + Charts(0, 1, "Performance Metrics");
    EXPECT_EQ(5 * charts, CountOf(body, "\"ChartName\":"));
    // Every element names its sample, whichever list it came from.
    EXPECT_EQ(5 * charts, CountOf(body, ",\"Timestamp\":\"")) << body.substr(0, 600);
    // A dashboard of one Current chart answers that one list alone.
    int current = 0;
    for (int id : listed) {
        qxDictionary properties(0, qxDictionary::DeleteEntry);
        CounterMgr::GetInstance()->GetCounterDetails(23, id, properties);
        if (properties.Find("ChartValue")) current = id;
    }
    ASSERT_GT(current, 0);
    ASSERT_EQ(1, CounterMgr::GetInstance()->CreateDashboard("Now", std::to_string(current).c_str(), ""));
    body = Response(api(With(all, {{"_dashboard", "Now"}})));
    ExpectCleanArray(body);
    EXPECT_EQ(5, CountOf(body, "\"Timestamp\":")) << body.substr(0, 300);
    // GetAllChartsValues with one end of the range alone fails as GetChartValues does.
    reply = api(With(all, {{"_starttime", ""}}));
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ("_starttime or _endtime cannot be empty.!!!!", reporttest::Text(reply));

    // An unknown server, past the interface's own checks: "[]" with a failure.
    const std::string form = usertest::Form({{"_action", "GetAllChartsValues"}, {"_server", "nosuch"},
                                             {"_dashboard", "Performance Metrics"}});
    const loopback::Exchange ex = loopback::Serve(
        "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form,
        [](qxHttpRequest& request, int) {
            DashBoard dashboard(&request, 0);
            dashboard.GetAllChartsValues();
            dashboard.SendResponse();
        });
    std::string head, envelope;
    loopback::SplitReply(ex.reply, head, envelope);
    EXPECT_EQ("FAILURE", Status(envelope)) << ex.reply;
    EXPECT_EQ("[]", Response(envelope));

    // Nothing was read from or written to the cache.
    EXPECT_EQ("0", Query(dir + "/cache.data", "SELECT COUNT(*) FROM resolved_monitors")[0][0]);
}

TEST_F(DashboardTest, JsonInterfaceWithoutARangeAndOnTheSystemSide) {
    QV_REQUIRE_PEER("mariadb");
    // Samples of a minute up to now: without a range only the last collection interval answers.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const std::string dir = AddServer("db1", 4, now - 200);
    const std::vector<std::string> times = SampleTimes(dir);
    ASSERT_EQ(3u, times.size());
    const std::vector<int> mysql = ChartIds("Overview", 0);
    ASSERT_FALSE(mysql.empty());
    const Fields one = {{"_user", "admin"}, {"_server", "db1"}, {"_dashboard", "Overview"}, {"_group_id", "23"},
                        {"_counter_id", std::to_string(mysql[0])}};
    std::string body = Response(t.Admin(ActionForm("QorvalAPI", "GetChartValues", one)));
    EXPECT_EQ(1, CountOf(body, "\"Timestamp\":")) << body.substr(0, 300);
    EXPECT_NE(std::string::npos, body.find("\"Timestamp\":\"" + times.back() + "\""));

    // A chart of the system group, asked for as the interface always asks (the MySQL side):
    // it is evaluated over system.data, whose samples lie half a minute off the MySQL ones.
    CounterMgr* mgr = CounterMgr::GetInstance();
    ASSERT_NE(nullptr, mgr->GetGroupByName("Dashboard System"));
    const std::vector<int> system = ChartIds("Overview", 1);
    ASSERT_FALSE(system.empty());
    qxDictionary systemCharts(0, qxDictionary::DeleteEntry), names(0, qxDictionary::DeleteEntry);
    qxString list;
    mgr->GetDashboardSystemCharts(0, "Overview", systemCharts, list);
    mgr->GetDashboardSystemCharts(1, "Overview", systemCharts, list);
    mgr->ExtractVariablesOfCounters(systemCharts, names, 1, nullptr);
    ASSERT_NO_FATAL_FAILURE(WriteSystemSamples(dir, names, kBase + 30));
    const std::string reply = t.Admin(ActionForm(
        "QorvalAPI", "GetChartValues",
        With(one, {{"_group_id", "24"}, {"_counter_id", std::to_string(system[0])},
                   {"_starttime", std::to_string(kBase)}, {"_endtime", std::to_string(kBase + 200)}})));
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    body = Response(reply);
    EXPECT_EQ(2, CountOf(body, "\"Timestamp\":")) << body;  // timestamp id 1 is never drawn
    EXPECT_NE(std::string::npos, body.find("\"Timestamp\":\"" + std::to_string(kBase + 150) + "\""));
}

// A figure the host does not have is "(n/a)" on the chart as on the monitor: "Swap used" of a
// host without swap draws no point, where it drew 0.
TEST_F(DashboardTest, SwapUsedWithoutSwapIsNotApplicable) {
    QV_REQUIRE_PEER("mariadb");
    CounterMgr* mgr = CounterMgr::GetInstance();
    CounterGroup* group = mgr->GetGroup(24);
    ASSERT_NE(nullptr, group);
    const int swap = group->FindCounterIdByName("Swap used");
    ASSERT_GT(swap, 0);
    qxDictionary charts(0, qxDictionary::DeleteEntry), names(0, qxDictionary::DeleteEntry);
    qxString list;
    mgr->GetDashboardSystemCharts(0, "Overview", charts, list);
    mgr->GetDashboardSystemCharts(1, "Overview", charts, list);
    mgr->ExtractVariablesOfCounters(charts, names, 1, nullptr);
    ASSERT_NE(nullptr, names.Find("Qorval.System.Swp.sys_swp_total"));
    const struct {
        const char* name;
        const char* total;
        const char* free;
        bool applicable;
    } hosts[] = {{"noswap", "0", "0", false}, {"swapping", "1000", "400", true}};
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.name);
        // Host figures on (the samples are written here, nothing is reached over SSH).
        const std::string dir = AddServer(host.name, 0, kBase, "", [](ConnectionDetails& r) {
            r.is_sshneeded = 1;
            r.server_os.SetAs("linux");
        });
        ASSERT_NO_FATAL_FAILURE(WriteSystemSamples(dir, names, kBase,
                                                   {{"Qorval.System.Swp.sys_swp_total", host.total},
                                                    {"Qorval.System.Swp.sys_swp_free", host.free}}));
        const std::string reply = t.Admin(ActionForm(
            "QorvalAPI", "GetChartValues",
            {{"_user", "admin"}, {"_server", host.name}, {"_dashboard", "Overview"}, {"_group_id", "24"},
             {"_counter_id", std::to_string(swap)}, {"_starttime", std::to_string(kBase - 10)},
             {"_endtime", std::to_string(kBase + 200)}}));
        ASSERT_EQ("SUCCESS", Status(reply)) << reply;
        const std::string body = Response(reply);
        EXPECT_EQ(2, CountOf(body, "\"Timestamp\":")) << body;
        EXPECT_EQ(host.applicable ? 0 : 2, CountOf(body, "(n/a)")) << body;
    }
}

// "Slow queries per minute" is one figure: at long_query_time 0 (every statement counts as slow)
// the chart is "(n/a)" as the monitor of the same name is, where it drew every statement of the
// server; at another value it draws the rate.
TEST_F(DashboardTest, SlowQueriesAtLongQueryTimeZeroIsNotApplicable) {
    QV_REQUIRE_PEER("mariadb");
    CounterGroup* group = CounterMgr::GetInstance()->GetGroup(23);
    ASSERT_NE(nullptr, group);
    const int slow = group->FindCounterIdByName("Slow queries per minute");
    ASSERT_GT(slow, 0);
    const struct {
        const char* name;
        const char* longQueryTime;
        bool applicable;
    } servers[] = {{"fullslowlog", "0.000000", false}, {"slowover10", "10.000000", true}, {"slowoverhalf", "0.500000", true}};
    for (const auto& server : servers) {
        SCOPED_TRACE(server.name);
        const std::string dir = AddServer(server.name, 3);
        // The samples as a server with this setting stores them (the peer's own is left alone): a
        // minute of uptime and 30 slow statements between two collections.
        const std::string store = dir + "/mysql.data";
        for (const auto& figure : {std::make_pair("Uptime", "60"), std::make_pair("Slow_queries", "30")})
            ASSERT_TRUE(collecttest::Exec(
                store, std::string("INSERT OR REPLACE INTO snapshot_master (timestamp_id, metric_id, metric_now, "
                                   "metric_diff) SELECT t.timestamp_id, m.metric_id, CAST(100000 + t.timestamp_id * ") +
                           figure.second + " AS TEXT), '" + figure.second +
                           "' FROM timestamp_master t, metric_master m WHERE t.timestamp_id > 1 AND m.metric_desc = "
                           "'Qorval.MySQL.GlobalStatus." + figure.first + "'"));
        ASSERT_TRUE(collecttest::Exec(store, std::string("UPDATE snapshot_master SET metric_now = '") +
                                                 server.longQueryTime +
                                                 "' WHERE metric_id = (SELECT metric_id FROM metric_master WHERE "
                                                 "metric_desc = 'Qorval.MySQL.GlobalVariable.long_query_time')"));
        const std::string reply = t.Admin(ActionForm(
            "QorvalAPI", "GetChartValues",
            {{"_user", "admin"}, {"_server", server.name}, {"_dashboard", "Overview"}, {"_group_id", "23"},
             {"_counter_id", std::to_string(slow)}, {"_starttime", std::to_string(kBase - 10)},
             {"_endtime", std::to_string(kBase + 200)}}));
        ASSERT_EQ("SUCCESS", Status(reply)) << reply;
        const std::string body = Response(reply);
        EXPECT_EQ(2, CountOf(body, "\"Timestamp\":")) << body;
        EXPECT_EQ(server.applicable ? 0 : 2, CountOf(body, "(n/a)")) << body;
        EXPECT_EQ(server.applicable ? 2 : 0, CountOf(body, "\"SeriesValues\":[\"30\"]")) << body;
    }
}

TEST_F(DashboardTest, ListsSizesGroupsAndColours) {
    EXPECT_EQ("[\"Overview:0\",\"Performance Metrics:0\",\"Sales:1\"]", Response(Dash("GetAllDashboardNames")));
    const std::string sizes = Dash("GetDashBoardChartDimensions", {{"_dashboard", "Overview"}});
    EXPECT_EQ("SUCCESS", Status(sizes));
    EXPECT_EQ('[', Response(sizes)[0]);
    EXPECT_EQ("FAILURE", Status(Dash("GetDashBoardChartDimensions", {{"_dashboard", "No such"}})));
    const std::string groups = Response(Dash("GetMySQLCounterDetails", {{"_dashboard", "Overview"}}));
    {
        qxJson parsed;
        EXPECT_EQ(1, parsed.Parse(groups.c_str())) << groups.substr(0, 300);
    }
    EXPECT_NE(groups, Response(Dash("GetSystemCounterDetails", {{"_dashboard", "Overview"}})));

    // The colours follow RESPONSE as members of the envelope, a quote in one escaped.
    GraphColorPreferences colors;
    g_ConfigMgr->GetGraphColors(colors);
    colors.colors[2].SetAs("#abc\"def");
    ASSERT_EQ(1, g_ConfigMgr->UpdateGraphColorPreferences(colors));
    const std::string reply = Dash("GetDashboardColorInfo");
    const std::string envelope = reply;
    qxJson parsed;
    ASSERT_EQ(1, parsed.Parse(envelope.c_str())) << envelope;
    const char* names[] = {"GraphBackgroundColor1", "GraphBackgroundColor2", "GraphCanvasBackgroundColor1",
                           "GraphCanvasBackgroundColor2", "GraphLineColor1", "GraphLineColor2",
                           "GraphLineColor3", "GraphLineColor4"};
    size_t at = envelope.find("\"RESPONSE\": \"\", ");
    ASSERT_NE(std::string::npos, at) << envelope;
    for (const char* name : names) {
        size_t next = envelope.find(std::string("\"") + name + "\": \"", at);
        EXPECT_NE(std::string::npos, next) << name << " in " << envelope;
        at = next;
    }
    EXPECT_NE(std::string::npos, envelope.find("\"GraphCanvasBackgroundColor1\": \"#abc\\\"def\""));
}

TEST_F(DashboardTest, RightsOfEveryAction) {
    QV_REQUIRE_PEER("mariadb");
    AddServer("db1", 0, kBase, "secret");
    AddServer("web1", 0, kBase, "web");
    usertest::FixtureUser noServer{"viewer", usertest::QuickHash("viewer pw")};
    noServer.allowedTags = "web";
    noServer.userId = 71;
    const std::string viewer = t.SignIn(noServer, "viewer pw", "127.0.0.31");
    ASSERT_FALSE(viewer.empty());
    const std::string denied = "\"Permission denied. User does not have access to server 'db1'.\"";
    const std::vector<std::pair<const char*, Fields>> calls = {
        {"DashBoard", {{"_action", "MySQLGraph"}, {"_servername", "db1"}, {"_dashboard", "Overview"}}},
        {"DashBoard", {{"_action", "SystemGraph"}, {"_servername", "db1"}}},
        {"Graph", {{"_action", "GetGraph"}, {"_server", "web1"}, {"_server", "db1"}}},
        {"Graph", {{"_action", "GetGraphForServer"}, {"_server", "db1"}}},
        {"Graph", {{"_action", "GetProfilerChartData"}, {"_server", "db1"}}},
        {"Graph", {{"_action", "GetCount"}, {"_server", "db1"}}},
        {"Graph", {{"_action", "GetSamplingCountInRange"}, {"_server", "db1"}}},
    };
    const int workers = Graph::LiveWorkersForTest();
    for (const auto& call : calls) {
        Fields fields = call.second;
        fields.insert(fields.begin(), {"_object", call.first});
        const std::string reply = t.As(viewer, usertest::Form(fields));
        SCOPED_TRACE(usertest::Form(fields));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ(denied, Response(reply));
    }
    EXPECT_EQ(workers, Graph::LiveWorkersForTest());

    // Without the Charts tab, and with a dashboard set to false.
    usertest::FixtureUser noCharts{"nocharts", usertest::QuickHash("nc pw")};
    noCharts.tabs = 511 & ~16;
    noCharts.userId = 72;
    const std::string nc = t.SignIn(noCharts, "nc pw", "127.0.0.32");
    EXPECT_EQ("\"Permission denied. User does not have dashboard permission.\"",
              Response(t.As(nc, ActionForm("DashBoard", "GetAllDashboardNames"))));
    usertest::FixtureUser limited{"limited", usertest::QuickHash("l pw")};
    limited.userId = 73;
    t.env.AddUser(limited);
    t.env.Sql("UPDATE user_details SET dashboards_list = 'Sales:false,Overview:true' WHERE username = 'limited'");
    t.Restart();
    const std::string viewer2 = usertest::UserEnv::SessionOf(t.env.Login("limited", "l pw", "127.0.0.34"));
    ASSERT_FALSE(viewer2.empty());
    EXPECT_EQ("\"Permission denied. User does not have access to the custom dashboard 'Sales'.\"",
              Response(t.As(viewer2, ActionForm("DashBoard", "GetDashBoardChartDimensions", {{"_dashboard", "Sales"}}))));
    EXPECT_EQ("SUCCESS",
              Status(t.As(viewer2, ActionForm("DashBoard", "GetDashBoardChartDimensions", {{"_dashboard", "Overview"}}))));
}

TEST_F(DashboardTest, GraphOfOneCounterAcrossServers) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir1 = AddServer("db1", 8);
    AddServer("db2", 5);
    AddServer("db3", 0);
    CounterMgr* mgr = CounterMgr::GetInstance();
    CounterGroup* group = mgr->GetGroupByName("Connections");
    ASSERT_NE(nullptr, group);
    const int usage = group->FindCounterIdByName("Connection usage");
    ASSERT_GT(usage, 0);
    const std::string gid = std::to_string(group->GetId()), cid = std::to_string(usage);
    auto graph = [&](Fields servers, const char* alltime) {
        Fields fields = servers;
        fields.push_back({"_gid", gid});
        fields.push_back({"_cid", cid});
        fields.push_back({"_alltime", alltime});
        return Graphs("GetGraph", fields);
    };
    const std::string reply = graph({{"_server", "db1"}, {"_server", "db2"}, {"_server", "db3"}}, "0");
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    const std::string body = Response(reply);
    EXPECT_EQ(0u, body.find("[{\"db3\":[]},{\"db2\":[{")) << body.substr(0, 200);
    EXPECT_NE(std::string::npos, body.find("},{\"db1\":[{"));
    EXPECT_EQ(7 + 4, CountOf(body, "\"TS\":\""));
    const std::vector<std::string> times = SampleTimes(dir1);
    EXPECT_LT(body.find("\"TS\":\"" + times.front() + "\""), body.find("\"TS\":\"" + times.back() + "\""));
    EXPECT_EQ(0, Graph::LiveWorkersForTest());
    // Current and an unknown server among known ones; the values are read (not "(n/a)").
    const std::string current = Response(graph({{"_server", "nosuch"}, {"_server", "db1"}}, "2"));
    EXPECT_EQ(0u, current.find("[{\"db1\":[{")) << current.substr(0, 200);
    EXPECT_EQ(0, CountOf(current, "\"V\":\"(n/a)\"")) << current.substr(0, 400);
    EXPECT_NE(std::string::npos, current.find(",{\"nosuch\":[]}]"));
    // More than twenty servers start nothing.
    Fields many;
    for (int i = 0; i < 21; ++i) many.push_back({"_server", "db1"});
    const std::string refused = graph(many, "0");
    EXPECT_EQ("FAILURE", Status(refused));
    EXPECT_EQ("\"At most 20 servers can be charted at once.\"", Response(refused));
    // No server at all.
    EXPECT_EQ("[]", Response(Graphs("GetGraph", {{"_gid", gid}, {"_cid", cid}})));
    // The counter's definition and the realtime counters.
    const std::string info = Response(Graphs("GetGraphInfo", {{"_gid", gid}, {"_cid", cid}}));
    EXPECT_EQ(0u, info.find("[{")) << info;
    EXPECT_NE(std::string::npos, info.find("Connection usage"));
    const std::string realtime = Response(Graphs("GetProfilerChartsInfo"));
    for (const char* id : {"\"C\":\"1\"", "\"C\":\"2\"", "\"C\":\"3\"", "\"C\":\"5\""})
        EXPECT_NE(std::string::npos, realtime.find(id)) << id << " in " << realtime.substr(0, 300);
    // An unknown action answers an empty body.
    EXPECT_EQ("\"\"", Response(Graphs("NoSuchAction")));
}

// Every reply is one JSON document, also where nothing could be answered: a counter that has no
// graph (a chart group's, unknown ids, none), an unknown server, a profiler session whose file is
// gone, a conflict resolution with an unknown choice. Each envelope is parsed whole.
TEST_F(DashboardTest, EveryReplyIsJson) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", 3);
    {
        // A session the registry lists whose file is not there (removed meanwhile).
        ConnectionDetails server;
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", server));
        ASSERT_NE(nullptr, server.rtSessions);
        auto gone = std::make_shared<RealTimeSession>();
        gone->filePath.SetAs((dir + "/session_gone.data").c_str());
        gone->startTime.SetAs(std::to_string(kBase).c_str());
        ASSERT_EQ(1, server.rtSessions->AddSession("gone", gone));
    }
    CounterMgr* mgr = CounterMgr::GetInstance();
    CounterGroup* group = mgr->GetGroupByName("Connections");
    ASSERT_NE(nullptr, group);
    const std::string gid = std::to_string(group->GetId());
    const std::string cid = std::to_string(group->FindCounterIdByName("Connection usage"));
    const std::vector<int> charts = ChartIds("Overview", 0);
    ASSERT_FALSE(charts.empty());
    const std::string chart = std::to_string(charts[0]);
    const struct {
        const char* object;
        Fields fields;
        const char* status;
        const char* text;  // the failure's text, or "" for a success
    } cases[] = {
        {"Graph", {{"_action", "GetGraphInfo"}, {"_gid", gid}, {"_cid", cid}}, "SUCCESS", ""},
        {"Graph", {{"_action", "GetGraphInfo"}, {"_gid", "23"}, {"_cid", chart}}, "FAILURE",
         "No graph for the counter with _gid '23' and _cid '"},
        {"Graph", {{"_action", "GetGraphInfo"}, {"_gid", gid}, {"_cid", "999"}}, "FAILURE",
         "No graph for the counter with _gid '"},
        {"Graph", {{"_action", "GetGraphInfo"}, {"_gid", "777"}, {"_cid", "1"}}, "FAILURE",
         "No graph for the counter with _gid '777' and _cid '1'."},
        {"Graph", {{"_action", "GetGraphInfo"}}, "FAILURE", "No graph for the counter with _gid '' and _cid ''."},
        {"Graph", {{"_action", "GetGraphForServer"}, {"_server", "nosuch"}, {"_gid", gid}, {"_cid", cid}}, "FAILURE",
         "Server 'nosuch' not found."},
        {"Graph", {{"_action", "GetProfilerChartsInfo"}}, "SUCCESS", ""},
        {"DashBoard", {{"_action", "MySQLGraph"}, {"_servername", "nosuch"}, {"_dashboard", "Overview"}}, "FAILURE",
         "Server 'nosuch' not found."},
        {"DashBoard", {{"_action", "SystemGraph"}, {"_servername", "nosuch"}}, "FAILURE", "Server 'nosuch' not found."},
        {"DashBoard", {{"_action", "MySQLGraph"}, {"_servername", "db1"}, {"_dashboard", "Overview"}}, "SUCCESS", ""},
        {"QorvalAPI",
         {{"_action", "GetChartValues"}, {"_user", "admin"}, {"_server", "db1"}, {"_dashboard", "Overview"},
          {"_group_id", "23"}, {"_counter_id", chart}},
         "", ""},
        {"Graph",
         {{"_action", "GetProfilerChartData"}, {"_server", "db1"}, {"_sessionname", "gone"}, {"_isnewsession", "false"},
          {"_collectioncount", "4"}, {"_counterid", "2"}, {"_timestamp", "0"}},
         "FAILURE", "The profiler session 'gone' of server 'db1' could not be read."},
        {"CounterVersionMgr", {{"_action", "ResolveConflicts"}, {"_gids", "2"}, {"_cids", "1"}, {"_using", "2"}},
         "FAILURE", "{\"Code\":\"-1\",\"Error\":\"_using must be 0"},
        {"CounterVersionMgr", {{"_action", "ResolveFuncConflicts"}, {"_fids", "3"}, {"_using", "5"}}, "FAILURE",
         "{\"Code\":\"-1\",\"Error\":\"_using must be 0"},
    };
    for (const auto& c : cases) {
        Fields fields = c.fields;
        fields.insert(fields.begin(), {"_object", c.object});
        const std::string reply = t.Admin(usertest::Form(fields));
        SCOPED_TRACE(usertest::Form(fields));
        qxJson parsed;
        EXPECT_EQ(1, parsed.Parse(reply.c_str())) << reply.substr(0, 400);
        if (*c.status) {
            EXPECT_EQ(c.status, Status(reply)) << reply.substr(0, 400);
        }
        if (*c.text) {
            EXPECT_EQ(0u, reporttest::Text(reply).find(c.text)) << reply.substr(0, 400);
        }
    }
    // The interface's own form of one chart for a server it does not know, past its checks.
    const std::string form = usertest::Form({{"_action", "GetChartValues"}, {"_server", "nosuch"},
                                             {"_dashboard", "Overview"}, {"_group_id", "23"}, {"_counter_id", chart}});
    const loopback::Exchange ex = loopback::Serve(
        "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form,
        [](qxHttpRequest& request, int) {
            DashBoard dashboard(&request, 0);
            dashboard.GetDashboardGraph(0, 1, 0, nullptr);
            dashboard.SendResponse();
        });
    std::string head, envelope;
    loopback::SplitReply(ex.reply, head, envelope);
    qxJson parsed;
    EXPECT_EQ(1, parsed.Parse(envelope.c_str())) << envelope;
    EXPECT_EQ("FAILURE", Status(envelope));
    EXPECT_EQ("Server 'nosuch' not found.", reporttest::Text(envelope));
}

// A profiler session file of 20 samples filled from the loopback MariaDB the way the recording
// fills it, registered in db1's session registry.
TEST_F(DashboardTest, ProfilerChartPointsAreComputedOnceAndKeptInTheSession) {
    QV_REQUIRE_PEER("mariadb");
    const std::string dir = AddServer("db1", 0);
    ConnectionDetails server;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", server));
    ASSERT_NE(nullptr, server.rtSessions);
    const std::string path = dir + "/session_1.data";
    qxSQLiteDB database;
    PopulateMySQL collector(server);
    qxMysql mysql(nullptr, "db1", 0);
    auto collect = [&](int64_t at) {
        s_now.store(at);
        ASSERT_TRUE(mysql.Query("SHOW GLOBAL STATUS"));
        MYSQL_RES* status = mysql.StoreResult();
        ASSERT_NE(nullptr, status);
        ASSERT_EQ(1, collector.CollectStatusWithConnection(status, 0));
        mysql.FreeResult();
    };
    {
        ASSERT_EQ(1, OpenSQLiteDB(path.c_str(), database, g_MainLog, 0, nullptr, "db1"));
        {
            qxSQLite handle(database, "db1");
            ASSERT_EQ(1, ConfigMgr::CreateSnapshotTables(handle, 0));
            sqlite3_stmt* stmt = nullptr;
            ASSERT_TRUE(handle.Prepare(&stmt, "CREATE TABLE IF NOT EXISTS [chart_data] ('timestamp' TEXT, 'counterid' "
                                              "TEXT, 'value' TEXT, PRIMARY KEY ('timestamp', 'counterid'))"));
            handle.Step(&stmt, 0);
            handle.Finalize(&stmt);
        }
        collector.AttachDatabase(database, 1);
        ASSERT_EQ(1, mysql.Connect(server.mysql));
        // The first only fills the last values; the first sample (id 1) is never charted.
        for (int i = 0; i < 22; ++i) collect(kBase + i);
    }
    std::vector<std::string> times;
    for (const auto& row : Query(path, "SELECT server_timestamp FROM timestamp_master WHERE timestamp_id > 1 ORDER BY "
                                       "server_timestamp"))
        times.push_back(row[0]);
    ASSERT_EQ(20u, times.size());
    RealTimeSessionRegistry& sessions = *server.rtSessions;
    auto record = std::make_shared<RealTimeSession>();
    record->filePath.SetAs(path.c_str());
    record->startTime.SetAs(std::to_string(kBase).c_str());
    ASSERT_EQ(1, sessions.AddSession("s1", record));
    auto chart = [&](const char* recording) {
        return Graphs("GetProfilerChartData", {{"_server", "db1"}, {"_sessionname", "s1"}, {"_isnewsession", recording},
                                               {"_collectioncount", "4"}, {"_counterid", "2"}, {"_timestamp", "0"}});
    };
    // A recording session before its first chart step answers an empty page.
    EXPECT_EQ("[]", Response(chart("true")));
    EXPECT_EQ(1, sessions.WaitSessionEvent("s1", 5, 0));

    // A finished session: the four oldest samples; a recording one: the four newest.
    int before = Graph::RealtimeEvaluationsForTest();
    const std::string oldest = Response(chart("false"));
    EXPECT_EQ(4, Graph::RealtimeEvaluationsForTest() - before);
    EXPECT_EQ(4, CountOf(oldest, "\"TS\": "));
    EXPECT_NE(std::string::npos, oldest.find("\"TS\": " + times[0] + "}")) << oldest;
    EXPECT_NE(std::string::npos, oldest.find("\"TS\": " + times[3] + "}"));
    EXPECT_EQ(std::string::npos, oldest.find("\"TS\": " + times[4] + "}"));
    {
        qxJson parsed;
        EXPECT_EQ(1, parsed.Parse(oldest.c_str())) << oldest;
    }
    sessions.SetSessionEvent("s1", 1, 1);
    const std::string newest = Response(chart("true"));
    EXPECT_NE(std::string::npos, newest.find("\"TS\": " + times[19] + "}")) << newest;
    EXPECT_NE(std::string::npos, newest.find("\"TS\": " + times[16] + "}"));
    EXPECT_EQ(std::string::npos, newest.find("\"TS\": " + times[15] + "}"));
    // All four series of the eight samples are kept; the next request evaluates nothing.
    EXPECT_EQ("32", Query(path, "SELECT COUNT(*) FROM chart_data")[0][0]);
    EXPECT_EQ("8", Query(path, "SELECT COUNT(*) FROM chart_data WHERE counterid = 5")[0][0]);
    before = Graph::RealtimeEvaluationsForTest();
    EXPECT_EQ(oldest, Response(chart("false")));
    EXPECT_EQ(newest, Response(chart("true")));
    EXPECT_EQ(before, Graph::RealtimeEvaluationsForTest());
    EXPECT_EQ(1, sessions.WaitSessionEvent("s1", 5, 0));
    // Another counter id selects no series.
    EXPECT_EQ("[]", Response(Graphs("GetProfilerChartData", {{"_server", "db1"}, {"_sessionname", "s1"},
                                                             {"_isnewsession", "false"}, {"_counterid", "4"}})));
    // While the session is being saved nothing is charted.
    sessions.SetSessionEvent("s1", 3, 1);
    EXPECT_EQ("[]", Response(chart("false")));
    EXPECT_EQ(1, sessions.WaitSessionEvent("s1", 5, 0));
    sessions.SetSessionEvent("s1", 3, 0);

    // Counts.
    auto count = [&](const char* action, Fields more) {
        Fields fields = {{"_server", "db1"}, {"_sessionname", "s1"}, {"_isnewsession", "false"}};
        fields.insert(fields.end(), more.begin(), more.end());
        return Response(Graphs(action, fields));
    };
    EXPECT_EQ("\"4\"", count("GetCount", {{"_size", "4"}}));
    EXPECT_EQ("\"20\"", count("GetCount", {}));
    EXPECT_EQ("{\"count\":\"3\",  \"stime\":\"" + times[9] + "\", \"etime\":\"" + times[7] + "\"}",
              count("GetSamplingCountInRange", {{"_mark", times[10]}, {"_size", "3"}, {"_state", "prev"}}));
    // "Prev" is not backward: the three times above the mark.
    EXPECT_EQ("{\"count\":\"3\",  \"stime\":\"" + times[13] + "\", \"etime\":\"" + times[11] + "\"}",
              count("GetSamplingCountInRange", {{"_mark", times[10]}, {"_size", "3"}, {"_state", "Prev"}}));
    EXPECT_EQ("{\"count\":\"0\",  \"stime\":\"0\", \"etime\":\"0\"}",
              count("GetSamplingCountInRange", {{"_mark", times[10]}}));
    // The recording's step after each new sample stores the newest sample's four points.
    for (int i = 0; i < 5; ++i) {
        const int64_t at = kBase + 100 + i;
        collect(at);
        before = Graph::RealtimeEvaluationsForTest();
        ASSERT_EQ(1, Graph::GenerateRealTimeChartData(server, "s1")) << t.env.Log();
        EXPECT_EQ(before + 1, Graph::RealtimeEvaluationsForTest());
        const Rows points = Query(path, "SELECT counterid, value FROM chart_data WHERE timestamp = " +
                                            std::to_string(at) + " ORDER BY counterid");
        ASSERT_EQ(4u, points.size()) << at;
        EXPECT_EQ("1", points[0][0]);
        EXPECT_EQ("5", points[3][0]);
        EXPECT_NE(std::string::npos, points[1][1].find("\"TS\": " + std::to_string(at) + "}"));
        EXPECT_EQ(1, sessions.WaitSessionEvent("s1", 5, 0));
    }
    EXPECT_EQ(0, Graph::GenerateRealTimeChartData(server, "nosuch"));
    // An unknown server.
    const std::string unknown = Graphs("GetProfilerChartData", {{"_server", "nosuch"}, {"_sessionname", "s1"}});
    EXPECT_EQ("FAILURE", Status(unknown));
    EXPECT_EQ("\"Connection not found\"", Response(unknown));
}

TEST(GraphThinning, LongRangesAreThinnedEvenlyKeepingBothEnds) {
    struct Case {
        int n, limit;
    };
    for (const Case c : {Case{5000, 3600}, Case{3601, 3600}, Case{3600, 3600}, Case{10, 3600}, Case{7, 2}}) {
        SCOPED_TRACE(std::to_string(c.n) + " to " + std::to_string(c.limit));
        const std::vector<int> picked = Graph::ThinPositions(c.n, c.limit);
        ASSERT_EQ(static_cast<size_t>(std::min(c.n, c.limit)), picked.size());
        EXPECT_EQ(0, picked.front());
        EXPECT_EQ(c.n - 1, picked.back());
        std::set<int> distinct(picked.begin(), picked.end());
        EXPECT_EQ(picked.size(), distinct.size());
        // Evenly: no gap more than one position longer than another.
        int shortest = c.n, longest = 0;
        for (size_t i = 1; i < picked.size(); ++i) {
            shortest = std::min(shortest, picked[i] - picked[i - 1]);
            longest = std::max(longest, picked[i] - picked[i - 1]);
        }
        EXPECT_LE(longest - shortest, 1);
    }
}

}  // namespace
