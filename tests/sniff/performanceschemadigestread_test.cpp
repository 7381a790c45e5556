// The performance_schema sniffer's digest statement against a MariaDB of the suite's own with a
// fixed workload: every digest's figures are what the former statement (joining the whole history
// to threads before grouping) read, the stored figures are those figures, and each digest's
// example is one of its own executions (text and thread of one execution, that thread's user and
// host while its connection is open), preferring an execution whose connection is still open.
#include <mysql.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/performanceschemasniffer.h"
#include "src/qxdictionary.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/sniff/mysql_session.h"
#include "tests/sniff/sniffer_fixture.h"

namespace {

using sniftest::Rows;
using sniftest::Session;
using Row = std::map<std::string, std::string>;

// The statement the sniffer ran before its example part grouped first (the figures' reference).
const char kFormerStatement[] =
    "SELECT * FROM (SELECT digest AS `Digest`, schema_name AS `Db`, digest_text AS `Query`, count_star AS `Count`, "
    "IFNULL(sum_timer_wait * 0.000000000001, 0) AS `TotalTime`, IFNULL(min_timer_wait * 0.000000000001, 0) AS "
    "`MinTime`, IFNULL(max_timer_wait * 0.000000000001, 0) AS `MaxTime`, IFNULL(Avg_timer_wait * 0.000000000001, 0) "
    "AS `AvgTime`, IFNULL(sum_lock_time * 0.000000000001, 0) AS `LockTime`, sum_errors AS `ErrCount`, sum_warnings "
    "AS `WarningCount`, sum_rows_affected AS `RowsAffected`, sum_rows_sent AS `RowsSent`, sum_rows_examined AS "
    "`RowsExamined`, sum_created_tmp_disk_tables AS `TempDiskTables`, sum_created_tmp_tables AS `TempMemTables`, "
    "sum_select_full_join AS `SelectFullJoin`, sum_select_full_range_join AS `SelectFullRangeJoin`, "
    "sum_select_range AS `SelectRange`, sum_select_range_check AS `SelectRangeCheck`, sum_select_scan AS "
    "`SelectScan`, sum_sort_merge_passes AS `SortMergePasses`, sum_sort_range AS `SortRange`, sum_sort_rows AS "
    "`SortRows`, sum_sort_scan AS `SortScan`, sum_no_good_index_used AS `NoGoodIndexUsed`, sum_no_index_used AS "
    "`NoIndexUsed`, UNIX_TIMESTAMP(first_seen) AS `FirstSeen`, UNIX_TIMESTAMP(last_seen) AS `LastSeen` FROM "
    "performance_schema.events_statements_summary_by_digest WHERE digest IS NOT NULL AND UNIX_TIMESTAMP(last_seen) "
    "> %d) digests_result LEFT OUTER JOIN (SELECT stmt_history_long.digest AS `digest`, sql_text AS `ExampleQuery`, "
    "current_schema AS `schema`, stmt_history_long.thread_id AS `Id`, IFNULL(stmt_history_long.timer_wait * "
    "0.000000001, 0) AS `execTime`, ERRORS AS `errors`, WARNINGS AS `warnings`, threads.processlist_user AS `user`, "
    "threads.processlist_host AS `host` FROM performance_schema.events_statements_history_long AS stmt_history_long "
    "LEFT OUTER JOIN performance_schema.threads AS threads ON stmt_history_long.thread_id = threads.thread_id GROUP "
    "BY digest, `schema`) AS history_long_result ON digests_result.digest = history_long_result.digest AND "
    "digests_result.Db <=> history_long_result.schema ";

// The digest part's columns: the figures of a digest (both statements begin with them).
const char* const kFigures[] = {"Digest",         "Db",          "Query",           "Count",
                                "TotalTime",      "MinTime",     "MaxTime",         "AvgTime",
                                "LockTime",       "ErrCount",    "WarningCount",    "RowsAffected",
                                "RowsSent",       "RowsExamined", "TempDiskTables", "TempMemTables",
                                "SelectFullJoin", "SelectFullRangeJoin", "SelectRange", "SelectRangeCheck",
                                "SelectScan",     "SortMergePasses", "SortRange",   "SortRows",
                                "SortScan",       "NoGoodIndexUsed", "NoIndexUsed", "FirstSeen",
                                "LastSeen"};
const size_t kFigureCount = sizeof kFigures / sizeof kFigures[0];

void WaitPast(int64_t t) {
    while (static_cast<int64_t>(time(nullptr)) <= t) usleep(20000);
}

class DigestReadTest : public sniftest::SnifferFixture {
protected:
    static void SetUpTestSuite() {
        s_server = new qvtest::ThrowawayMariaDB;
        s_problem = s_server->Start({"--performance-schema=ON",
                                     "--performance-schema-consumer-events-statements-current=ON",
                                     "--performance-schema-consumer-events-statements-history-long=ON"});
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        sniftest::SnifferFixture::SetUp();
        if (!s_problem.empty()) GTEST_SKIP() << s_problem;
    }
    std::unique_ptr<Session> Open(const std::string& schema = "") {
        std::unique_ptr<Session> s(
            new Session(qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword, "", s_server->Port()));
        EXPECT_EQ(s->Error(), "");
        if (!schema.empty()) {
            EXPECT_TRUE(s->Run("USE " + schema));
        }
        return s;
    }
    // Every row of a statement. figures: the first kFigureCount columns by the names of kFigures
    // (a digest statement has two columns named digest), the others by their names in lower case.
    static std::vector<Row> Read(Session& s, const std::string& sql, bool figures = true) {
        std::vector<Row> out;
        MYSQL* mysql = s.Handle();
        if (mysql_query(mysql, sql.c_str()) != 0) {
            ADD_FAILURE() << mysql_error(mysql);
            return out;
        }
        MYSQL_RES* result = mysql_store_result(mysql);
        if (!result) return out;
        const unsigned n = mysql_num_fields(result);
        MYSQL_FIELD* fields = mysql_fetch_fields(result);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            Row r;
            for (unsigned i = 0; i < n; ++i) {
                const bool figure = figures && i < kFigureCount;
                std::string name = figure ? kFigures[i] : fields[i].name;
                if (!figure)
                    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                r[name] = row[i] ? row[i] : "<null>";
            }
            out.push_back(r);
        }
        mysql_free_result(result);
        return out;
    }
    static std::string Former(int t) {
        char sql[sizeof kFormerStatement + 16];
        snprintf(sql, sizeof sql, kFormerStatement, t);
        return sql;
    }
    static std::string Current(int t) {
        qxString sql;
        PerformanceSchemaSniffer::BuildDigestStatement(t, sql);
        return sql.GetText();
    }
    // The round's reading of the same: the digests alone, then the executions (withTexts false:
    // without their texts) and the threads, the examples picked by DigestExamples; rows as Read
    // gives the one statement's.
    static std::vector<Row> Split(Session& s, int t, bool withTexts = true) {
        qxString digests, executions;
        const char* threads = nullptr;
        PerformanceSchemaSniffer::BuildRoundStatements(t, withTexts ? 1 : 0, digests, executions, threads);
        std::vector<Row> out = Read(s, digests.GetText());
        const std::vector<Row> runs = Read(s, executions.GetText(), false);
        if (!runs.empty()) {
            EXPECT_EQ(runs[0].count("sql_text"), withTexts ? 1u : 0u);
        }
        DigestExamples examples;
        auto text = [](const Row& r, const char* name) {
            const std::string& v = r.at(name);
            return v == "<null>" ? nullptr : v.c_str();
        };
        for (const Row& r : Read(s, threads, false))
            examples.AddThread(text(r, "thread_id"), text(r, "processlist_user"), text(r, "processlist_host"));
        for (const Row& r : runs)
            examples.AddExecution(text(r, "digest"), text(r, "current_schema"), text(r, "thread_id"),
                                  text(r, "event_id"), withTexts ? text(r, "sql_text") : nullptr);
        for (Row& r : out) {
            r["examplequery"] = r["id"] = r["user"] = r["host"] = "<null>";
            const DigestExamples::Pick* pick = examples.Find(text(r, "Digest"), text(r, "Db"));
            if (!pick) continue;
            r["examplequery"] = pick->text;
            r["id"] = std::to_string(pick->thread);
            if (const DigestExamples::Thread* thread = examples.FindThread(pick->thread)) {
                if (thread->hasUser) r["user"] = thread->user;
                if (thread->hasHost) r["host"] = thread->host;
            }
        }
        return out;
    }
    // The examples of two readings agree, and so do their figures (withTexts false: the split
    // reading had no texts; its examples are the same executions, with empty texts).
    static void ExpectSameReading(const std::map<std::string, Row>& split, const std::map<std::string, Row>& one,
                                  bool withTexts = true) {
        ASSERT_EQ(split.size(), one.size());
        for (const auto& [key, r] : one) {
            SCOPED_TRACE(key);
            ASSERT_EQ(split.count(key), 1u);
            for (const char* figure : kFigures) EXPECT_EQ(split.at(key).at(figure), r.at(figure)) << figure;
            for (const char* example : {"id", "user", "host"})
                EXPECT_EQ(split.at(key).at(example), r.at(example)) << example;
            const std::string& text = split.at(key).at("examplequery");
            if (withTexts || r.at("id") == "<null>") {
                EXPECT_EQ(text, r.at("examplequery"));
            } else {
                EXPECT_EQ(text, "");
            }
        }
    }
    // The rows of the schemas of the test, by digest and schema.
    static std::map<std::string, Row> Ours(const std::vector<Row>& rows, const std::string& prefix) {
        std::map<std::string, Row> out;
        for (const Row& r : rows)
            if (r.at("Db").rfind(prefix, 0) == 0) out[r.at("Digest") + " " + r.at("Db")] = r;
        return out;
    }
    // What the history and the threads say of an example: "" when it is an execution of its
    // digest in its schema and its user and host are its thread's (null once the thread is gone).
    std::string CheckExample(Session& admin, const Row& r) {
        const std::string digest = r.at("Digest"), db = r.at("Db"), id = r.at("id");
        if (id == "<null>") return "no example";
        std::vector<Row> executions =
            Read(admin, "SELECT IFNULL(sql_text, '') AS t FROM performance_schema.events_statements_history_long "
                        "WHERE digest = '" + digest + "' AND current_schema <=> '" + db + "' AND thread_id = " + id,
                 false);
        bool found = false;
        for (const Row& e : executions) found = found || e.at("t") == r.at("examplequery");
        if (!found) return "text " + r.at("examplequery") + " is no execution of thread " + id;
        std::vector<Row> thread = Read(admin, "SELECT processlist_user AS u, processlist_host AS h FROM "
                                              "performance_schema.threads WHERE thread_id = " + id, false);
        const std::string user = thread.empty() ? "<null>" : thread[0].at("u");
        const std::string host = thread.empty() ? "<null>" : thread[0].at("h");
        if (user != r.at("user") || host != r.at("host"))
            return "user/host " + r.at("user") + "@" + r.at("host") + ", thread " + user + "@" + host;
        return "";
    }
    static qvtest::ThrowawayMariaDB* s_server;
    static std::string s_problem;
};

qvtest::ThrowawayMariaDB* DigestReadTest::s_server = nullptr;
std::string DigestReadTest::s_problem;

TEST_F(DigestReadTest, FiguresAreTheFormerStatementsAndTheExampleIsAnExecutionOfAnOpenConnection) {
    const std::string schema = "qvdr" + std::to_string(getpid()), other = schema + "b";
    {
        auto admin = Open();
        for (const std::string& s : {schema, other})
            ASSERT_TRUE(admin->Run("CREATE DATABASE IF NOT EXISTS " + s + "; ") &&
                        admin->Run("CREATE TABLE IF NOT EXISTS " + s + ".t (id INT PRIMARY KEY, v INT)") &&
                        admin->Run("REPLACE INTO " + s + ".t VALUES (1, 10), (2, 20), (3, 30)"));
    }
    // kept: a connection that stays open; gone: one closed before the read; both run the first
    // statement in the first schema, each with texts of its own.
    auto kept = Open(schema);
    const std::string keptThread = kept->Column("SELECT thread_id FROM performance_schema.threads WHERE "
                                                "processlist_id = CONNECTION_ID()")[0];
    {
        auto gone = Open(schema);
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(gone->Run("SELECT v FROM t WHERE id = " + std::to_string(i)));
        ASSERT_TRUE(gone->Run("SELECT COUNT(*) FROM t a JOIN t b ON a.v = b.v"));
        ASSERT_FALSE(gone->Run("SELECT missing FROM t"));
        ASSERT_TRUE(gone->Run("UPDATE t SET v = v + 1 WHERE id > 1"));
        ASSERT_TRUE(gone->Run("USE " + other));
        ASSERT_TRUE(gone->Run("SELECT v FROM t WHERE id = 1"));
    }
    ASSERT_TRUE(kept->Run("SELECT v FROM t WHERE id = 7"));
    ASSERT_TRUE(kept->Run("SELECT v FROM t ORDER BY v DESC"));
    // The closed connection's thread leaves the threads table a moment after it closed; the open
    // one's last statement reaches the digest summary when the server ends it, which can be after
    // its client has the rows: each read below must see the same statements.
    auto reader = Open();
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return reader->Column("SELECT COUNT(*) FROM performance_schema.threads WHERE processlist_db IN ('" + schema +
                              "', '" + other + "')")[0] == "1";
    }, 10));
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return reader->Column("SELECT COUNT(*) FROM performance_schema.events_statements_summary_by_digest WHERE "
                              "SCHEMA_NAME = '" + schema + "' AND DIGEST_TEXT LIKE '%ORDER BY%'")[0] == "1";
    }, 10));

    const std::map<std::string, Row> former = Ours(Read(*reader, Former(0)), schema);
    const std::map<std::string, Row> current = Ours(Read(*reader, Current(0)), schema);
    ExpectSameReading(Ours(Split(*reader, 0), schema), current);
    ExpectSameReading(Ours(Split(*reader, 0, false), schema), current, false);
    ASSERT_GE(former.size(), 6u);
    ASSERT_EQ(current.size(), former.size());
    auto admin = Open();
    for (const auto& [key, r] : current) {
        SCOPED_TRACE(r.at("Query") + " in " + r.at("Db"));
        ASSERT_EQ(former.count(key), 1u);
        for (const char* figure : kFigures) EXPECT_EQ(r.at(figure), former.at(key).at(figure)) << figure;
        EXPECT_EQ(CheckExample(*admin, r), "");
        // The former statement's example is an execution too (the reference holds).
        EXPECT_EQ(CheckExample(*admin, former.at(key)), "");
        // The statement run by both connections takes the open one's execution.
        if (r.at("Query").find("WHERE `id` =") != std::string::npos && r.at("Db") == schema) {
            EXPECT_EQ(r.at("id"), keptThread);
            EXPECT_EQ(r.at("examplequery"), "SELECT v FROM t WHERE id = 7");
            EXPECT_EQ(r.at("user"), qvtest::ThrowawayMariaDB::kUser);
        }
    }

    // The sniffer stores those figures: a first round stores every series' totals as they stand.
    ConnectionDetails server;
    AddServer("0001", "db1", [&](ConnectionDetails& d) {
        Direct(d, s_server->Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
        d.sniffer.sniffer_is_processlist = 2;
        d.sniffer.sniffer_interval = 1;
        d.sniffer.sniffer_purgelimit = 86400;
    }, server);
    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue("/usr", "", 1));
    ASSERT_EQ(Cfg().SetLatestMetrics(server, table, 0), 1);
    PerformanceSchemaSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(server, Sniffer::kModePerformanceSchema, &m_stop), 1);
    ASSERT_EQ(sniffer.Sniff(), 1) << LogText();
    const std::map<std::string, Row> reference = Ours(Read(*reader, Former(0)), schema);
    Rows stored = Query("SELECT m.digest, s.db, s.count, s.errcount, s.warningcount, s.querytime, s.maxtime, "
                        "s.rowssent, s.rowsaffected, s.rowsexamined, s.selectfulljoin, s.firstseen, s.uptime, "
                        "s.threadid, IFNULL(s.user, ''), m.examplequery FROM query_snapshot s JOIN query_master m ON "
                        "m.id = s.id WHERE s.db LIKE '" + schema + "%'");
    ASSERT_EQ(stored.size(), reference.size()) << LogText();
    for (const auto& s : stored) {
        SCOPED_TRACE(s[0] + " " + s[1]);
        ASSERT_EQ(reference.count(s[0] + " " + s[1]), 1u);
        const Row& r = reference.at(s[0] + " " + s[1]);
        const char* const kStored[] = {"Count", "ErrCount", "WarningCount", "TotalTime", "MaxTime", "RowsSent",
                                       "RowsAffected", "RowsExamined", "SelectFullJoin", "FirstSeen", "LastSeen"};
        // Stored as numbers, times with six decimals.
        for (size_t i = 0; i < sizeof kStored / sizeof kStored[0]; ++i)
            EXPECT_NEAR(std::stod(s[2 + i]), std::stod(r.at(kStored[i])), 5.1e-7)
                << kStored[i] << ": " << s[2 + i] << " / " << r.at(kStored[i]);
        const Row& example = current.at(s[0] + " " + s[1]);
        EXPECT_EQ(s[13], example.at("id"));
        EXPECT_EQ(s[14], example.at("user") == "<null>" ? "" : example.at("user"));
        // One statement row per digest text: its example is the first round's example of one of
        // the digest's schemas.
        std::set<std::string> examples;
        for (const auto& [key, row] : current)
            if (row.at("Digest") == s[0]) examples.insert(row.at("examplequery"));
        EXPECT_EQ(examples.count(s[15]), 1u) << s[15];
    }
}

// A read after a time groups only the executions that ended near or after it: a digest run
// again gets an example from that run, although an older execution (of a later thread) is still
// in the history.
TEST_F(DigestReadTest, ALaterReadTakesItsExampleFromTheExecutionsSinceTheTime) {
    const std::string schema = "qvdt" + std::to_string(getpid());
    {
        auto admin = Open();
        ASSERT_TRUE(admin->Run("CREATE DATABASE IF NOT EXISTS " + schema) &&
                    admin->Run("CREATE TABLE IF NOT EXISTS " + schema + ".t (id INT PRIMARY KEY, v INT)"));
    }
    auto early = Open(schema);  // the older thread, idle for now
    const std::string earlyThread = early->Column("SELECT thread_id FROM performance_schema.threads WHERE "
                                                  "processlist_id = CONNECTION_ID()")[0];
    {
        auto late = Open(schema);
        ASSERT_TRUE(late->Run("SELECT v FROM t WHERE id = 1"));
    }
    // since: the late execution ended more than 5 s before it; the early one after it.
    const int64_t before = time(nullptr);
    WaitPast(before + 7);
    const int since = static_cast<int>(time(nullptr)) - 1;
    ASSERT_TRUE(early->Run("SELECT v FROM t WHERE id = 2"));
    early.reset();
    auto reader = Open();
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return reader->Column("SELECT COUNT(*) FROM performance_schema.threads WHERE processlist_db = '" + schema +
                              "'")[0] == "0";
    }, 10));
    const std::map<std::string, Row> former = Ours(Read(*reader, Former(since)), schema);
    const std::map<std::string, Row> current = Ours(Read(*reader, Current(since)), schema);
    ExpectSameReading(Ours(Split(*reader, since), schema), current);
    ExpectSameReading(Ours(Split(*reader, since, false), schema), current, false);
    ASSERT_EQ(current.size(), 1u);
    ASSERT_EQ(former.size(), 1u);
    const Row& r = current.begin()->second;
    for (const char* figure : kFigures) EXPECT_EQ(r.at(figure), former.begin()->second.at(figure)) << figure;
    EXPECT_EQ(r.at("Count"), "2");
    EXPECT_EQ(r.at("id"), earlyThread);
    EXPECT_EQ(r.at("examplequery"), "SELECT v FROM t WHERE id = 2");
    EXPECT_EQ(r.at("user"), "<null>");
}

}  // namespace
