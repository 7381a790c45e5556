// The overview's alert totals and top statements across servers' sniffer stores: totals over the
// servers a user may see, one listing per statement across servers, the server limit, servers
// without a store, hidden servers, the texts of the empty cases and the exact action names.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxdictionary.h"
#include "tests/reports/reports_test_util.h"
#include "tests/web/user_test_util.h"

namespace {

using usertest::AdminEnv;
using usertest::FixtureUser;
using usertest::QuickHash;
using usertest::Response;
using usertest::Status;

std::string Form(const std::string& action, const std::vector<std::string>& servers = {}) {
    std::string form = usertest::Form({{"_object", "OverviewMgr"}, {"_action", action}});
    for (const std::string& name : servers) form += "&" + usertest::Form({{"server_name", name}});
    return form;
}

// A server listed without a connection; its directory path.
std::string Listed(const std::string& name, int capture = 1, const std::string& tags = "") {
    return reporttest::AddServer(name, 1, "mon", "pw", capture, tags);
}

// Statements of a server's sniffer store: crc, normalised text, count, total time, first and last seen.
struct Statement {
    int64_t crc;
    std::string query;
    int64_t count;
    double time;  // seconds, as the sniffers store them (Performance Schema's to the picosecond)
    int64_t first;
    int64_t last;
};

// The store's tables as the sniffer makes them (the statements' identities and the version table).
const char kSnifferTables[] =
    "CREATE TABLE IF NOT EXISTS [schema_version] ([schema_desc] TEXT, [schema_major_version] TEXT, "
    "[schema_minor_version] TEXT, PRIMARY KEY ([schema_major_version], [schema_minor_version]));"
    "CREATE TABLE IF NOT EXISTS 'replaced_query_master' ('id' INTEGER PRIMARY KEY AUTOINCREMENT DEFAULT 0, 'crc' "
    "INTEGER UNIQUE, 'replacedquery' TEXT ,'count' INT, 'time' INT, 'firstseen' INT, 'lastseen' INT);"
    "CREATE INDEX IF NOT EXISTS 'replaced_query_master_idx' on 'replaced_query_master' ('time');";

// Seconds as SQL text with every digit a double holds.
std::string Seconds(double seconds) {
    char text[64];
    snprintf(text, sizeof text, "%.17g", seconds);
    return text;
}

void Sniffed(const std::string& dir, const std::vector<Statement>& rows) {
    std::string sql = std::string(kSnifferTables) + "BEGIN;";
    for (const Statement& s : rows)
        sql += "INSERT INTO replaced_query_master(crc, replacedquery, count, time, firstseen, lastseen) VALUES(" +
               std::to_string(s.crc) + "," + usertest::Quote(s.query) + "," + std::to_string(s.count) + "," +
               Seconds(s.time) + "," + std::to_string(s.first) + "," + std::to_string(s.last) + ");";
    sql += "COMMIT;";
    ASSERT_EQ("", usertest::Exec(dir + "/sniffer.data", sql));
}

std::string DirId(const std::string& path) { return path.substr(path.size() - 4); }

TEST(OverviewEvents, TotalsOverVisibleServers) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    EXPECT_EQ("{\"TotCount\": \"0\", \"ServerNotAvailable\":\"0\", \"CriticalCount\": \"0\", \"WarningCount\": \"0\", \"HiddenServers\": \"0\"}",
              Response(t.Admin(Form("GetAllServerEventsDetils"))));
    const std::string up = DirId(Listed("up", 1, "web"));
    const std::string down = DirId(Listed("down", 1, "web"));
    const std::string quiet = DirId(Listed("quiet", 0, "web"));
    const std::string hidden = DirId(Listed("hidden", 1, "batch"));
    const std::string fresh = DirId(Listed("fresh", 1, "web"));
    int yes = 1, no = 0;
    g_ConfigMgr->StoreEventCounts(up.c_str(), 2, 3, &yes);
    g_ConfigMgr->StoreEventCounts(down.c_str(), 5, 5, &no);
    g_ConfigMgr->StoreEventCounts(quiet.c_str(), 7, 7, &no);  // collection off: counted, nothing else
    g_ConfigMgr->StoreEventCounts(hidden.c_str(), 11, 13, &yes);
    g_ConfigMgr->RemoveEventCounts(fresh.c_str());  // no counts: answering, no alerts
    // Every listed server's notifier is idle (a running round would be waited for).
    for (const char* name : {"up", "down", "quiet", "hidden", "fresh"}) {
        ConnectionDetails record;
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails(name, record));
        g_ConfigMgr->SignalEventProcessing(record);
    }

    EXPECT_EQ("{\"TotCount\": \"5\", \"ServerNotAvailable\":\"1\", \"CriticalCount\": \"13\", \"WarningCount\": \"16\", \"HiddenServers\": \"0\"}",
              Response(t.Admin(Form("GetAllServerEventsDetils"))));
    FixtureUser viewer{"viewer", QuickHash("viewer pw")};
    viewer.allowedTags = "web";
    viewer.userId = 62;
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.24");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ("{\"TotCount\": \"4\", \"ServerNotAvailable\":\"1\", \"CriticalCount\": \"2\", \"WarningCount\": \"3\", \"HiddenServers\": \"0\"}",
              Response(t.As(session, Form("GetAllServerEventsDetils"))));
    // A user whose tags let none of the servers through is told that servers exist (nothing more).
    FixtureUser outsider{"outsider", QuickHash("outsider pw")};
    outsider.allowedTags = "reports";
    outsider.disallowedTags = "web batch";
    outsider.userId = 63;
    const std::string none = t.SignIn(outsider, "outsider pw", "127.0.0.25");
    ASSERT_FALSE(none.empty());
    EXPECT_EQ("{\"TotCount\": \"0\", \"ServerNotAvailable\":\"0\", \"CriticalCount\": \"0\", \"WarningCount\": \"0\", "
              "\"HiddenServers\": \"1\"}",
              Response(t.As(none, Form("GetAllServerEventsDetils"))));
}

TEST(OverviewQueries, TopStatementsAcrossServers) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string db1 = Listed("db1");
    const std::string db2 = Listed("db \"2\"");
    Sniffed(db1, {{101, "SELECT * FROM t WHERE id = ?", 4, 40, 1000, 1100},
                  {202, "UPDATE t SET a = ?", 2, 2, 1005, 1006},
                  {303, "", 9, 900, 1, 2}});  // a statement without text is not copied
    Sniffed(db2, {{101, "SELECT * FROM t WHERE id = ?", 6, 20, 990, 1200}, {404, "DELETE FROM \"x\"", 1, 0, 7, 8}});

    const std::string reply = t.Admin(Form("GetAllServersQueryDetils", {"db1", "db \"2\""}));
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    // Heaviest first; a statement seen on both servers once, its count and total summed.
    EXPECT_EQ("[{\"count\": \"10\", \"Total\":\"60.000000\", \"Avg\":\"6.000000\", \"query_server_det\":["
              "{\"server_name\":\"db1\", \"server_id\":\"" + DirId(db1) + "\", \"firstseen\":\"1000\", \"lastseen\":\"1100\"},"
              "{\"server_name\":\"db \\\"2\\\"\", \"server_id\":\"" + DirId(db2) + "\", \"firstseen\":\"990\", \"lastseen\":\"1200\"}]"
              ", \"query\": \"SELECT * FROM t WHERE id = ?\"},"
              "{\"count\": \"2\", \"Total\":\"2.000000\", \"Avg\":\"1.000000\", \"query_server_det\":["
              "{\"server_name\":\"db1\", \"server_id\":\"" + DirId(db1) + "\", \"firstseen\":\"1005\", \"lastseen\":\"1006\"}]"
              ", \"query\": \"UPDATE t SET a = ?\"},"
              "{\"count\": \"1\", \"Total\":\"0.000000\", \"Avg\":\"0.000000\", \"query_server_det\":["
              "{\"server_name\":\"db \\\"2\\\"\", \"server_id\":\"" + DirId(db2) + "\", \"firstseen\":\"7\", \"lastseen\":\"8\"}]"
              ", \"query\": \"DELETE FROM \\\"x\\\"\"}]",
              Response(reply));
    // Only the first server named.
    const std::string one = Response(t.Admin(Form("GetAllServersQueryDetils", {"db1"})));
    EXPECT_NE(std::string::npos, one.find("\"count\": \"4\", \"Total\":\"40.000000\"")) << one;
    EXPECT_EQ(std::string::npos, one.find("DELETE")) << one;
}

// Sub-second statements (a Performance Schema store): the ten are those that took longest to the
// microsecond, each total is sent to the microsecond and each average is that total over the
// count, never a whole second nor 0 for a time that is not 0.
TEST(OverviewQueries, SubSecondTotalsRankedAndAveragedUnrounded) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string db1 = Listed("db1");
    const std::string db2 = Listed("db2");
    // Truncated to whole seconds every total here was 0, and the ten were the ten lowest keys:
    // CREATE TABLE in, the INSERT out.
    std::vector<Statement> rows = {
        {1, "CREATE TABLE t2 (id INT)", 1, 0.0123, 10, 11},  // the eleventh: not listed
        {99, "INSERT INTO t VALUES (?)", 500, 0.4903, 10, 20},
        {3, "SELECT COUNT ( * ) FROM t WHERE v LIKE ?", 866, 0.3320417, 10, 20},
        {4, "UPDATE t SET n = n + ? WHERE id = ?", 2240, 0.3, 10, 20},
    };
    for (int i = 0; i < 7; ++i) rows.push_back({10 + i, "SELECT " + std::to_string(i), 10, 0.1 + 0.01 * i, 10, 20});
    Sniffed(db1, rows);
    // The same statement on a second server adds its unrounded time: 0.3 + 0.2004 = 0.5004 s.
    Sniffed(db2, {{4, "UPDATE t SET n = n + ? WHERE id = ?", 10, 0.2004, 15, 25}, {5, "SET @a = ?", 7, 0.0000003, 15, 25}});

    const std::string reply = Response(t.Admin(Form("GetAllServersQueryDetils", {"db1", "db2"})));
    std::vector<std::string> order;
    for (size_t at = reply.find("\"query\": \""); at != std::string::npos; at = reply.find("\"query\": \"", at + 1)) {
        const size_t from = at + 10;
        order.push_back(reply.substr(from, reply.find('"', from) - from));
    }
    EXPECT_EQ((std::vector<std::string>{"UPDATE t SET n = n + ? WHERE id = ?", "INSERT INTO t VALUES (?)",
                                        "SELECT COUNT ( * ) FROM t WHERE v LIKE ?", "SELECT 6", "SELECT 5", "SELECT 4",
                                        "SELECT 3", "SELECT 2", "SELECT 1", "SELECT 0"}),
              order)
        << reply;
    struct Figure {
        const char* row;
    } figures[] = {
        {"{\"count\": \"2250\", \"Total\":\"0.500400\", \"Avg\":\"0.000222\""},
        {"{\"count\": \"500\", \"Total\":\"0.490300\", \"Avg\":\"0.000981\""},
        {"{\"count\": \"866\", \"Total\":\"0.332042\", \"Avg\":\"0.000383\""},
        {"{\"count\": \"10\", \"Total\":\"0.160000\", \"Avg\":\"0.016000\""},
    };
    for (const Figure& f : figures) EXPECT_NE(std::string::npos, reply.find(f.row)) << f.row << "\n" << reply;
    // A time too short for the microsecond is still not 0.
    const std::string tiny = Response(t.Admin(Form("GetAllServersQueryDetils", {"db2"})));
    EXPECT_NE(std::string::npos, tiny.find("{\"count\": \"7\", \"Total\":\"3.00e-07\", \"Avg\":\"4.29e-08\""))
        << tiny;
}

// The servers' own workload: the monitoring account's statements are not listed, and a statement
// one server sniffed from Performance Schema and another from the process list is one row.
TEST(OverviewQueries, OwnStatementsHiddenAndFormsOfOneStatementGrouped) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string db1 = Listed("db1");  // monitored as "mon"
    const std::string db2 = Listed("db2");
    Sniffed(db1, {{11, "SELECT `SUM_SELECT_FULL_JOIN` FROM `performance_schema` . `t`", 226, 500, 10, 20},
                  {12, "SELECT `c` FROM `sbtest1` WHERE `id` = ?", 100, 40, 10, 30}});
    Sniffed(db2, {{21, "SELECT c FROM sbtest1 WHERE id=?", 7, 9, 5, 25}});
    // Who ran them: the account's read only by "mon", the application's statement by "app".
    const char kObservations[] =
        "CREATE TABLE replaced_query_details (q_id INTEGER PRIMARY KEY, crc INTEGER);"
        "CREATE TABLE query_snapshot (pkeyid INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, user TEXT);";
    ASSERT_EQ("", usertest::Exec(db1 + "/sniffer.data",
                                 std::string(kObservations) + "INSERT INTO replaced_query_details VALUES (1, 11), (2, 12);"
                                 "INSERT INTO query_snapshot (id, user) VALUES (1, 'mon'), (1, 'mon'), (2, 'app');"));
    ASSERT_EQ("", usertest::Exec(db2 + "/sniffer.data",
                                 std::string(kObservations) + "INSERT INTO replaced_query_details VALUES (1, 21);"
                                 "INSERT INTO query_snapshot (id, user) VALUES (1, 'app');"));

    const std::string reply = Response(t.Admin(Form("GetAllServersQueryDetils", {"db1", "db2"})));
    EXPECT_EQ("[{\"count\": \"107\", \"Total\":\"49.000000\", \"Avg\":\"0.457944\", \"query_server_det\":["
              "{\"server_name\":\"db1\", \"server_id\":\"" + DirId(db1) + "\", \"firstseen\":\"10\", \"lastseen\":\"30\"},"
              "{\"server_name\":\"db2\", \"server_id\":\"" + DirId(db2) + "\", \"firstseen\":\"5\", \"lastseen\":\"25\"}]"
              ", \"query\": \"SELECT `c` FROM `sbtest1` WHERE `id` = ?\"}]",
              reply);
}

TEST(OverviewQueries, ServerLimitMissingStoresAndRights) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) {
        names.push_back("s" + std::to_string(i));
        const std::string dir = Listed(names.back(), 1, i == 12 ? "secret" : "web");
        Sniffed(dir, {{1000 + i, "SELECT " + std::to_string(i), 1, static_cast<double>(i), 1, 2}});
    }
    // Twelve named, ten read (the default overview server count).
    std::string reply = Response(t.Admin(Form("GetAllServersQueryDetils", names)));
    for (int i = 1; i <= 12; ++i)
        EXPECT_EQ(i <= 10, reply.find("\"query\": \"SELECT " + std::to_string(i) + "\"") != std::string::npos) << i;

    // A server without a store contributes nothing and gets no file; one whose store has no
    // version table is skipped too.
    const std::string bare = Listed("bare");
    const std::string old = Listed("old");
    Sniffed(old, {{77, "SELECT old", 1, 1000, 1, 2}});
    ASSERT_EQ("", usertest::Exec(old + "/sniffer.data", "DROP TABLE schema_version"));
    reply = Response(t.Admin(Form("GetAllServersQueryDetils", {"bare", "old", "s1"})));
    EXPECT_NE(std::string::npos, reply.find("SELECT 1")) << reply;
    EXPECT_EQ(std::string::npos, reply.find("SELECT old")) << reply;
    struct stat st;
    EXPECT_NE(0, stat((bare + "/sniffer.data").c_str(), &st));

    // An unknown server, and a server the user may not see, end the action with an empty reply.
    EXPECT_EQ("\"\"", Response(t.Admin(Form("GetAllServersQueryDetils", {"s1", "nowhere"}))));
    FixtureUser viewer{"viewer", QuickHash("viewer pw")};
    viewer.allowedTags = "web";
    viewer.userId = 63;
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.25");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ("\"\"", Response(t.As(session, Form("GetAllServersQueryDetils", {"s1", "s12"}))));
    EXPECT_NE(std::string::npos, Response(t.As(session, Form("GetAllServersQueryDetils", {"s1"}))).find("SELECT 1"));
}

TEST(OverviewQueries, EmptyCasesAndActionNames) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Listed("idle");
    // Whether the server feeds the overview is its sniffer switch in the list.
    auto feeding = [](int on) {
        ConnectionDetails record;
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("idle", record));
        record.sniffer.sniffer_status = on;
        ASSERT_EQ(1, g_ConfigMgr->UpdateConnectionDetails(record, "idle"));
        ASSERT_EQ(on, g_ConfigMgr->GetQueryOverviewServerCount());
    };
    struct Case {
        const char* what;
        std::vector<std::string> servers;
        int feeding;
        const char* text;
    } cases[] = {
        {"no server named", {}, 0, "You seem to have no servers selected."},
        {"nothing sniffed, a server feeds the overview", {"idle"}, 1,
         "No queries were sniffed! Review your sniffer settings : Servers -> Edit Server -> Advanced Settings "
         "->Sniffer. "},
        {"nothing sniffed, no server feeds it", {"idle"}, 0,
         "Sniffer might be disabled. Review your sniffer settings : Servers -> Edit Server -> Advanced Settings "
         "->Sniffer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        feeding(c.feeding);
        const std::string reply = t.Admin(Form("GetAllServersQueryDetils", c.servers));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ(c.text, reporttest::Text(reply));
    }
    feeding(0);
    // Corrected spellings are not the stored names: they do nothing.
    for (const char* action : {"GetAllServerEventsDetails", "GetAllServersQueryDetails"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ("\"\"", Response(t.Admin(Form(action, {"idle"}))));
    }
}

TEST(OverviewQueries, FeatureSwitchedOff) {
    usertest::UserEnv env{"[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\nOverview_Available=0\r\n"};
    ASSERT_TRUE(env.Ok()) << env.Error();
    const std::string admin = usertest::UserEnv::SessionOf(env.Login("admin", "admin pw"));
    reporttest::AddServer("db1", 1, "mon", "pw");
    const std::string reply = usertest::Call(env, admin, Form("GetAllServersQueryDetils", {"db1"}));
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ("This feature is currently disabled. To enable, set \"Overview_Available=1\" in Qorval.ini and restart "
              "Qorval.",
              reporttest::Text(reply));
}

}  // namespace

namespace {

// The servers whose heaviest statements cannot hold their prepared-statement executions: those
// that sniff Performance Schema on MariaDB and counted some, of the servers asked for and visible.
TEST(OverviewQueries, PreparedExecutionsMissingFromDigestsAreNamedPerServer) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const struct {
        const char* name;
        int sniffer;  // 0 off, else its mode: 2 Performance Schema, 1 process list
        const char* version;
        const char* executions;  // Com_stmt_execute as collected (null: not collected)
        const char* tags;
    } servers[] = {
        {"maria-pfs", 2, "10.11.19-MariaDB-log", "578520", ""},
        {"maria \"q\"", 2, "10.6.1-MariaDB", "7", ""},
        {"maria-processlist", 1, "10.11.19-MariaDB-log", "578520", ""},
        {"maria-off", 0, "10.11.19-MariaDB-log", "578520", ""},
        {"mysql-pfs", 2, "8.0.36", "578520", ""},
        {"maria-none", 2, "10.11.19-MariaDB-log", "0", ""},
        {"maria-uncollected", 2, "10.11.19-MariaDB-log", nullptr, ""},
        {"maria-hidden", 2, "10.11.19-MariaDB-log", "42", "batch"},
    };
    std::vector<std::string> names;
    for (const auto& s : servers) {
        reporttest::AddServer(s.name, 1, "mon", "pw", 1, s.tags, [&](ConnectionDetails& r) {
            r.sniffer.sniffer_status = s.sniffer ? 1 : 0;
            r.sniffer.sniffer_is_processlist = s.sniffer ? s.sniffer : 2;
        });
        ConnectionDetails record;
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails(s.name, record));
        qxDictionary table(0, qxDictionary::DeleteEntry);
        table.Insert("Qorval.MySQL.GlobalVariable.version", new LastValue(s.version, "", 1));
        if (s.executions) table.Insert("Qorval.MySQL.GlobalStatus.Com_stmt_execute", new LastValue(s.executions, "", 1));
        ASSERT_EQ(1, g_ConfigMgr->SetLatestMetrics(record, table, 0));
        names.push_back(s.name);
    }
    EXPECT_EQ("[{\"server_name\": \"maria-pfs\", \"executions\": \"578520\"},"
              "{\"server_name\": \"maria \\\"q\\\"\", \"executions\": \"7\"},"
              "{\"server_name\": \"maria-hidden\", \"executions\": \"42\"}]",
              Response(t.Admin(Form("GetPreparedExecutionsMissing", names))));
    FixtureUser viewer{"viewer", QuickHash("viewer pw")};
    viewer.allowedTags = "";
    viewer.disallowedTags = "batch";
    viewer.userId = 64;
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.26");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ("[{\"server_name\": \"maria-pfs\", \"executions\": \"578520\"},"
              "{\"server_name\": \"maria \\\"q\\\"\", \"executions\": \"7\"}]",
              Response(t.As(session, Form("GetPreparedExecutionsMissing", names))));
}

}  // namespace
