// The performance_schema sniffer over canned digest rows of the MySQL-protocol stub: the series
// arithmetic and its edge cases, purges and restarts that must not count a purged interval
// again, the conditions under which a round gives 0, and the profiler pass into a session file.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/performanceschemasniffer.h"
#include "src/qxdictionary.h"
#include "tests/common/mysqlstub.h"
#include "tests/sniff/sniffer_fixture.h"
#include "tests/sniff/sniffer_peers.h"

namespace {

using sniftest::Canned;
using sniftest::Rows;

int64_t g_now = 0;
int64_t Clock() { return g_now; }

const int64_t kT0 = 1797000000;

// One digest as the server reports it (totals since first_seen).
struct Digest {
    std::string digest;
    std::string count;
    std::string total;  // seconds
    std::string max;
    int64_t first;
    int64_t last;
    std::string rowsSent = "0";
    std::string id = "11";
    std::string query = "SELECT `v` FROM `t` WHERE `id` = ?";
    std::string db = "app";
    std::string example = "SELECT v FROM t WHERE id = 1";
};

const std::vector<std::string> kDigestColumns = {
    "Digest", "Db", "Query", "Count", "TotalTime", "MinTime", "MaxTime", "AvgTime", "LockTime", "ErrCount",
    "WarningCount", "RowsAffected", "RowsSent", "RowsExamined", "TempDiskTables", "TempMemTables", "SelectFullJoin",
    "SelectFullRangeJoin", "SelectRange", "SelectRangeCheck", "SelectScan", "SortMergePasses", "SortRange",
    "SortRows", "SortScan", "NoGoodIndexUsed", "NoIndexUsed", "FirstSeen", "LastSeen", "digest", "ExampleQuery",
    "schema", "Id", "execTime", "errors", "warnings", "user", "host"};
// The digests' own columns (the first of the above; the others are their examples').
const size_t kFigureColumns = 29;

class PerformanceSchemaSnifferTest : public sniftest::SnifferFixture {
protected:
    void SetUp() override {
        sniftest::SnifferFixture::SetUp();
        m_rules = m_root + "/stub-rules.json";
        m_sent = m_root + "/stub-statements.txt";
        sniftest::WriteRules(m_rules, {});
        m_stub.reset(new qvtest::MysqlStub("5.7.44", "3.1", "ok",
                                           {"--rules", m_rules, "--record", m_sent, "--record-queries"}));
        ASSERT_TRUE(m_stub->Ready());
        g_now = kT0;
        Sniffer::SetClockForTest(Clock);
        AddServer("0001", "db1", [&](ConnectionDetails& r) {
            Direct(r, m_stub->Port(), "qv_test", "pw");
            r.sniffer.sniffer_is_processlist = 2;
            r.sniffer.sniffer_interval = 61;  // minutes: every round reaches the purge
            r.sniffer.sniffer_purgelimit = 1000;
        }, m_server);
        if (m_seedBasedir) SeedBasedir("/usr");
    }
    void TearDown() override {
        Sniffer::SetClockForTest(nullptr);
        m_stub.reset();
        sniftest::SnifferFixture::TearDown();
    }
    void SeedBasedir(const char* value) { SeedBasedir(m_server, value); }
    void SeedBasedir(const ConnectionDetails& server, const char* value) {
        qxDictionary table(0, qxDictionary::DeleteEntry);
        table.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue(value, "", 1));
        ASSERT_EQ(Cfg().SetLatestMetrics(server, table, 0), 1);
    }
    // The stub's digest table from now on (count: what counting the table answers, by default
    // the number of digests; the digests read answers the digests alone).
    void Serve(const std::vector<Digest>& digests, const char* count = nullptr) {
        std::vector<std::vector<std::string>> texts;
        for (const Digest& d : digests) {
            std::vector<std::string> row(kDigestColumns.size(), "0");
            auto set = [&](const char* name, const std::string& value) {
                for (size_t i = 0; i < kDigestColumns.size(); ++i)
                    if (kDigestColumns[i] == name) row[i] = value;
            };
            set("Digest", d.digest);
            set("digest", d.digest);
            set("Db", d.db);
            set("schema", d.db);
            set("Query", d.query);
            set("Count", d.count);
            set("TotalTime", d.total);
            set("MaxTime", d.max);
            set("RowsSent", d.rowsSent);
            set("FirstSeen", std::to_string(d.first));
            set("LastSeen", std::to_string(d.last));
            set("ExampleQuery", d.example);
            set("Id", d.id);
            set("user", "app");
            set("host", "10.0.0.5:40000");
            texts.push_back(row);
        }
        m_texts = texts;
        m_count = count ? count : std::to_string(digests.size());
        // A round reads the digests, then their executions and the threads (the example's user
        // and host): each digest's example is its one execution, of an open connection. The
        // profiler's statement gets the digests with their examples in one.
        const std::vector<std::string> digestColumns(kDigestColumns.begin(), kDigestColumns.begin() + kFigureColumns);
        std::vector<std::vector<const char*>> whole, figures, executions, threads;
        for (const auto& row : m_texts) {
            whole.emplace_back();
            for (const std::string& value : row) whole.back().push_back(value.c_str());
            figures.emplace_back();
            for (size_t i = 0; i < kFigureColumns; ++i) figures.back().push_back(row[i].c_str());
            auto at = [&](const char* name) {
                for (size_t i = 0; i < kDigestColumns.size(); ++i)
                    if (kDigestColumns[i] == name) return row[i].c_str();
                return "";
            };
            executions.push_back({at("digest"), at("schema"), at("Id"), "1", at("ExampleQuery")});
            // A later execution of a connection gone since: never the example while the digest
            // has one of an open connection.
            if (m_closedExecutions) executions.push_back({at("digest"), at("schema"), "9999", "7", "SELECT 'gone'"});
            threads.push_back({at("Id"), at("user"), at("host")});
        }
        // The same executions without their texts.
        std::vector<std::vector<const char*>> bare;
        for (const auto& e : executions) bare.push_back({e[0], e[1], e[2], e[3]});
        sniftest::WriteRules(m_rules, {{"COUNT\\(\\*\\) AS count from", {"count"}, {{m_count.c_str()}}},
                                       // The profiler's one statement, with the examples.
                                       {"^SELECT \\* FROM \\(SELECT digest", kDigestColumns, whole},
                                       {"summary_by_digest WHERE digest IS NOT NULL", digestColumns, figures},
                                       {"stmt_history_long.event_id FROM "
                                        "performance_schema.events_statements_history_long AS stmt_history_long "
                                        "WHERE stmt_history_long.digest IS NOT NULL",
                                        {"digest", "current_schema", "thread_id", "event_id"},
                                        bare},
                                       {"stmt_history_long.sql_text FROM "
                                        "performance_schema.events_statements_history_long AS stmt_history_long "
                                        "WHERE stmt_history_long.digest IS NOT NULL",
                                        {"digest", "current_schema", "thread_id", "event_id", "sql_text"},
                                        executions},
                                       {"SELECT thread_id, processlist_user, processlist_host FROM",
                                        {"thread_id", "processlist_user", "processlist_host"},
                                        threads}});
    }
    std::unique_ptr<PerformanceSchemaSniffer> Start() { return Start(m_server); }
    std::unique_ptr<PerformanceSchemaSniffer> Start(const ConnectionDetails& server) {
        std::unique_ptr<PerformanceSchemaSniffer> sniffer(new PerformanceSchemaSniffer);
        EXPECT_EQ(sniffer->CreateConfigTables(server, Sniffer::kModePerformanceSchema, &m_stop), 1);
        return sniffer;
    }
    // The history and threads reads the stub received since the last call, in order
    // ("executions with texts", "executions without texts", "threads"; ", " between them).
    std::string HistoryReadsSent() {
        const std::string all = qvtest::ReadStubRecord(m_sent);
        std::string out, line;
        std::istringstream lines(all.substr(std::min(m_sentSeen, all.size())));
        m_sentSeen = all.size();
        while (std::getline(lines, line)) {
            if (line.rfind("query ", 0) != 0) continue;
            const char* read = nullptr;
            if (line.find("FROM performance_schema.events_statements_history_long") != std::string::npos)
                read = line.find("sql_text") != std::string::npos ? "executions with texts" : "executions without texts";
            else if (line.find("FROM performance_schema.threads") != std::string::npos)
                read = "threads";
            if (read) out += (out.empty() ? "" : ", ") + std::string(read);
        }
        return out;
    }
    // The stored rows of a digest: count, querytime, maxtime, firstseen, uptime.
    Rows Stored(const std::string& digest) {
        return Query("SELECT s.count, s.querytime, s.maxtime, s.firstseen, s.uptime FROM query_snapshot s JOIN "
                     "query_master m ON m.id = s.id WHERE m.digest = '" + digest + "' ORDER BY s.pkeyid");
    }

    bool m_seedBasedir = true;  // false: the server's first collection round has not run
    bool m_closedExecutions = false;  // each digest also has an execution of a closed connection
    std::string m_rules, m_sent;
    size_t m_sentSeen = 0;
    std::unique_ptr<qvtest::MysqlStub> m_stub;
    ConnectionDetails m_server;
    std::vector<std::vector<std::string>> m_texts;
    std::string m_count;
};

int g_commits = 0;
int CountCommit(void*) {
    ++g_commits;
    return 0;
}

TEST_F(PerformanceSchemaSnifferTest, IntervalsOfASeriesAndItsEdgeCases) {
    auto sniffer = Start();
    ASSERT_EQ(sniffer->OpenRoundDb(), 1);
    sqlite3_commit_hook(sniffer->GetDb()->GetHandle(), CountCommit, nullptr);
    const int64_t f = kT0 - 50;
    struct Round {
        const char* what;
        Digest digest;
        Rows added;  // rows the round adds: count, querytime, maxtime, firstseen, uptime
    } rounds[] = {
        {"first sighting: the totals as they stand", {"d1", "10", "2.5", "0.5", f, kT0 + 1}, {{"10", "2.5", "0.5",
                                                                                                 std::to_string(f),
                                                                                                 std::to_string(kT0 + 1)}}},
        {"unchanged count: nothing", {"d1", "10", "2.5", "0.5", f, kT0 + 2}, {}},
        {"totals dropped without a new first_seen: nothing", {"d1", "7", "1.5", "0.5", f, kT0 + 3}, {}},
        // The higher totals were kept: 12 - 10, not 12 - 7; a lower maxtime keeps the stored one.
        {"growth after the drop", {"d1", "12", "3.0", "0.25", f, kT0 + 4}, {{"2", "0.5", "0.5", std::to_string(f),
                                                                             std::to_string(kT0 + 4)}}},
        {"lower maxtime again", {"d1", "13", "3.25", "0.3", f, kT0 + 5}, {{"1", "0.25", "0.5", std::to_string(f),
                                                                            std::to_string(kT0 + 5)}}},
        // The server's table was emptied: the digest comes back with a new first_seen.
        {"a new series", {"d1", "3", "0.75", "0.25", kT0 + 6, kT0 + 7}, {{"3", "0.75", "0.25", std::to_string(kT0 + 6),
                                                                          std::to_string(kT0 + 7)}}},
    };
    Rows expected;
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.what);
        Serve({r.digest});
        g_commits = 0;
        EXPECT_EQ(sniffer->Sniff(), 1) << LogText();
        if (!r.added.empty()) {
            EXPECT_EQ(g_commits, 1);
        }
        expected.insert(expected.end(), r.added.begin(), r.added.end());
        EXPECT_EQ(Stored("d1"), expected);
        EXPECT_EQ(sniffer->GetLastCollectedTime(), std::stoll(Value("SELECT MAX(uptime) FROM query_snapshot")));
    }
    EXPECT_EQ(Query("SELECT query, digest, examplequery, isexplain FROM query_master"),
              (Rows{{"SELECT `v` FROM `t` WHERE `id` = ?", "d1", "SELECT v FROM t WHERE id = 1", "1"}}));
    // Columns the interval arithmetic leaves as read.
    EXPECT_EQ(Query("SELECT DISTINCT threadid, db, user, host FROM query_snapshot"), (Rows{{"11", "app", "app", "10.0.0.5"}}));
}

TEST_F(PerformanceSchemaSnifferTest, ExampleStatementsAreStoredWithoutTheirSecrets) {
    auto sniffer = Start();
    Digest d{"d9", "1", "0.1", "0.1", kT0, kT0};
    d.query = "CREATE USER ? IDENTIFIED BY ?";
    d.example = "CREATE USER 'u'@'%' IDENTIFIED BY 'Secret-pw1'";
    Serve({d});
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(Value("SELECT examplequery FROM query_master"), "CREATE USER 'u'@'%' IDENTIFIED BY '***'");
}

int g_exampleUpdates = 0;
int CountExampleUpdates(unsigned, void*, void*, void* sql) {
    if (strstr(static_cast<const char*>(sql), "SET examplequery")) ++g_exampleUpdates;
    return 0;
}

// A known digest that had no example gets the first one seen, and keeps it; the update runs
// once per series and again only when the file changed under the sniffer.
TEST_F(PerformanceSchemaSnifferTest, AKnownDigestsExampleIsWrittenOnce) {
    auto sniffer = Start();
    ASSERT_EQ(sniffer->OpenRoundDb(), 1);
    sqlite3_trace_v2(sniffer->GetDb()->GetHandle(), SQLITE_TRACE_STMT, CountExampleUpdates, nullptr);
    Digest d{"d1", "1", "0.1", "0.1", kT0 - 10, kT0};
    d.example = "";
    struct Step {
        const char* what;
        const char* example;
        bool clearStored;  // another connection empties the stored example first
        const char* stored;
        int updates;
    } steps[] = {
        {"first sighting without an example", "", false, "", 0},
        {"the example comes", "SELECT v FROM t WHERE id = 1", false, "SELECT v FROM t WHERE id = 1", 1},
        {"a later example leaves it", "SELECT v FROM t WHERE id = 2", false, "SELECT v FROM t WHERE id = 1", 1},
        {"and runs no update", "SELECT v FROM t WHERE id = 3", false, "SELECT v FROM t WHERE id = 1", 1},
        {"emptied under it: written again", "SELECT v FROM t WHERE id = 4", true, "SELECT v FROM t WHERE id = 4", 2},
        {"then kept", "SELECT v FROM t WHERE id = 5", false, "SELECT v FROM t WHERE id = 4", 2},
    };
    g_exampleUpdates = 0;
    int round = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.clearStored) {
            ASSERT_TRUE(Exec("UPDATE query_master SET examplequery = ''"));
        }
        ++round;
        g_now = kT0 + 60 * round;
        d.count = std::to_string(round);
        d.last = g_now;
        d.example = step.example;
        Serve({d});
        ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
        EXPECT_EQ(Value("SELECT examplequery FROM query_master"), step.stored);
        EXPECT_EQ(g_exampleUpdates, step.updates);
    }
    EXPECT_EQ(Count("query_snapshot"), 6);
}

// The executions come with their texts only while a digest of the round may still need its
// example (the text fills query_master's example, written once); a round without a changed
// digest reads neither executions nor threads. Every round of a second sniffer, whose file
// another connection changes before each round, reads the texts: both store the same rows.
TEST_F(PerformanceSchemaSnifferTest, ExecutionsComeWithoutTextsOnceEveryDigestHasItsExample) {
    m_closedExecutions = true;
    ConnectionDetails reference;
    AddServer("0002", "db2", [&](ConnectionDetails& r) {
        Direct(r, m_stub->Port(), "qv_test", "pw");
        r.sniffer.sniffer_is_processlist = 2;
        r.sniffer.sniffer_interval = 61;
        r.sniffer.sniffer_purgelimit = 1000;
    }, reference);
    // Listing the second server loaded the list again: both get their variables.
    SeedBasedir("/usr");
    SeedBasedir(reference, "/usr");
    const std::string referenceData = ServerDir("0002") + "/sniffer.data";
    auto sniffer = Start();
    auto always = Start(reference);

    const char* const kTexts = "executions with texts, threads";
    const char* const kNoTexts = "executions without texts, threads";
    struct Step {
        const char* what;
        std::vector<int> digests;  // 1 to 3: d1 to d3 changed in this round
        int emptied;               // another connection empties this digest's stored example first
        bool withoutExample;       // d3's execution has an empty text this round
        const char* reads;         // the history and threads reads of the round
    } steps[] = {
        {"first sighting", {1}, 0, false, kTexts},
        {"its example stored with the digest", {1}, 0, false, kNoTexts},
        {"no digest changed", {}, 0, false, ""},
        {"a new digest", {1, 2}, 0, false, kTexts},
        {"both have their examples", {1, 2}, 0, false, kNoTexts},
        {"an example emptied under the sniffer", {1, 2}, 2, false, kTexts},
        {"written again", {2}, 0, false, kNoTexts},
        {"a new digest without an example text", {1, 3}, 0, true, kTexts},
        {"a known digest still without one", {3}, 0, false, kTexts},
        {"every example stored", {1, 3}, 0, false, kNoTexts},
    };
    const std::string snapshots =
        "SELECT m.digest, s.count, s.querytime, s.threadid, s.user, s.host, s.db, s.firstseen, s.uptime FROM "
        "query_snapshot s JOIN query_master m ON m.id = s.id ORDER BY s.pkeyid";
    const std::string masters = "SELECT query, digest, examplequery, isexplain FROM query_master ORDER BY digest";
    int round = 0;
    Rows threads;  // the expected thread, user and host of every stored row
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ++round;
        g_now = kT0 + 60 * round;
        if (step.emptied) {
            const std::string empty =
                "UPDATE query_master SET examplequery = '' WHERE digest = 'd" + std::to_string(step.emptied) + "'";
            ASSERT_TRUE(Exec(empty));
            ASSERT_TRUE(collecttest::Exec(referenceData, empty));
        }
        ASSERT_TRUE(collecttest::Exec(referenceData, "CREATE TABLE IF NOT EXISTS touched (n INTEGER); INSERT INTO "
                                                     "touched VALUES (" + std::to_string(round) + ")"));
        std::vector<Digest> served;
        for (int n : step.digests) {
            const std::string name = "d" + std::to_string(n);
            Digest d{name, std::to_string(round), std::to_string(round) + ".5", "0.5", kT0 - 10 * n, g_now};
            d.id = std::to_string(100 * round + n);  // each round's example of an open connection
            d.query = "SELECT `v` FROM `t" + std::to_string(n) + "` WHERE `id` = ?";
            d.example = n == 3 && step.withoutExample ? "" : "SELECT v FROM t" + std::to_string(n) + " WHERE id = " +
                                                             std::to_string(round);
            served.push_back(d);
            threads.push_back({name, d.id, "app", "10.0.0.5"});
        }
        Serve(served, "3");
        HistoryReadsSent();
        ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
        EXPECT_EQ(HistoryReadsSent(), step.reads);
        ASSERT_EQ(always->Sniff(), 1) << LogText();
        EXPECT_EQ(HistoryReadsSent(), served.empty() ? "" : kTexts);
        EXPECT_EQ(Query(snapshots), collecttest::Query(referenceData, snapshots));
        EXPECT_EQ(Query(masters), collecttest::Query(referenceData, masters));
    }
    EXPECT_EQ(Query("SELECT m.digest, s.threadid, s.user, s.host FROM query_snapshot s JOIN query_master m ON m.id = "
                    "s.id ORDER BY s.pkeyid"),
              threads);
    // d1's example is its first round's, d2's the one after it was emptied (round 6), d3's the
    // first that came (round 9).
    EXPECT_EQ(Query("SELECT digest, examplequery FROM query_master ORDER BY digest"),
              (Rows{{"d1", "SELECT v FROM t1 WHERE id = 1"},
                    {"d2", "SELECT v FROM t2 WHERE id = 6"},
                    {"d3", "SELECT v FROM t3 WHERE id = 9"}}));
}

// The totals' arithmetic reads and writes figures as strtod and "%lf" do.
TEST(SnifferFigures, ReadAndWrittenAsTheCLibraryDoes) {
    const char* const texts[] = {"0", "12", "2.5", "0.000001", "0.0000005", "0.0000015", "0.0000025", "123456789.987654321",
                                 "1e-7", "-3.25", "1e300", "1e-400", "+4", " 5", "0x10", "7abc", "", "nan", "inf", "-0"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        qxString value(text);
        const double expected = strtod(text, nullptr);
        const double read = Sniffer::ToNumber(value);
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(read));
        } else {
            EXPECT_EQ(memcmp(&read, &expected, sizeof read), 0) << read << " against " << expected;
        }
        for (const double number : {expected, expected / 3, expected * 1000003, expected - 0.0000005}) {
            char printed[512];
            snprintf(printed, sizeof printed, "%lf", number);
            qxString written;
            Sniffer::SetFixed6(written, number);
            EXPECT_STREQ(written.GetText(), printed);
        }
    }
}

TEST_F(PerformanceSchemaSnifferTest, ARoundGivesNothingWithoutDigestsOrBasedir) {
    auto sniffer = Start();
    Serve({});
    EXPECT_EQ(sniffer->Sniff(), 0);
    Serve({{"d1", "1", "0.1", "0.1", kT0, kT0}});
    SeedBasedir("");
    EXPECT_EQ(sniffer->Sniff(), 0);
    EXPECT_TRUE(LogHas("Failed to check if Performance Schema if enabled")) << LogText();
    EXPECT_EQ(Count("query_snapshot"), 0);
}

// A digest's statement row is found once and its id kept between rounds; when another
// connection changed the file meanwhile (here the statement rows emptied and another statement
// given the old id), the next round finds its row again rather than storing under the old id.
TEST_F(PerformanceSchemaSnifferTest, AStatementsRowIsFoundAgainAfterTheFileChangedUnderIt) {
    auto sniffer = Start();
    const std::string digestOf = "SELECT m.digest FROM query_snapshot s JOIN query_master m ON m.id = s.id ORDER BY s.pkeyid";
    Serve({{"d1", "5", "1", "1", kT0 - 10, kT0}});
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    g_now = kT0 + 60;
    Serve({{"d1", "8", "2", "1", kT0 - 10, kT0 + 60}});
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(Query(digestOf), (Rows{{"d1"}, {"d1"}}));
    const std::string firstId = Value("SELECT id FROM query_master WHERE digest = 'd1'");
    ASSERT_TRUE(Exec("DELETE FROM query_snapshot; DELETE FROM query_master; INSERT INTO query_master (id, query, digest, "
                     "examplequery, isexplain) VALUES (" + firstId + ", 'SELECT 2', 'd2', '', 0)"));
    g_now = kT0 + 120;
    Serve({{"d1", "9", "2.5", "1", kT0 - 10, kT0 + 120}});
    ASSERT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(Query(digestOf), (Rows{{"d1"}}));
    EXPECT_NE(Value("SELECT id FROM query_master WHERE digest = 'd1'"), firstId);
}

// A server just added: its variables come with its first collection round.
class PerformanceSchemaSnifferBeforeFirstRoundTest : public PerformanceSchemaSnifferTest {
protected:
    PerformanceSchemaSnifferBeforeFirstRoundTest() { m_seedBasedir = false; }
};

TEST_F(PerformanceSchemaSnifferBeforeFirstRoundTest, WaitsSilentlyForTheFirstRound) {
    auto sniffer = Start();
    Serve({{"d1", "1", "0.1", "0.1", kT0, kT0}});
    EXPECT_EQ(sniffer->Sniff(), 0);
    EXPECT_FALSE(LogHas("Failed to check if Performance Schema if enabled")) << LogText();
    EXPECT_EQ(Count("query_snapshot"), 0);
    SeedBasedir("/usr");
    EXPECT_EQ(sniffer->Sniff(), 1) << LogText();
    EXPECT_EQ(Count("query_snapshot"), 1);
}

// last_query_info outlives every purge; a restarted sniffer continues a series from its stored
// sums only while no purge can have cut them, and copies them aside before its own purge cuts
// them. Purge limit 1000 s; each purge cuts at now - 1000.
TEST_F(PerformanceSchemaSnifferTest, PurgedRowsAreNeverCountedAgain) {
    const int64_t old = kT0 - 100;  // before every cut-off
    const std::string oldText = std::to_string(old);
    const int64_t d2First = kT0 + 500, d3First = kT0 + 1000;
    auto last = [&](const std::string& digest) { return Stored(digest).back(); };
    // The next round's digest statement starts at the latest observation stored, which a round
    // follows from its own rows alone.
    auto latest = [&](PerformanceSchemaSniffer& s) {
        EXPECT_EQ(std::to_string(s.GetLastCollectedTime()), Value("SELECT IFNULL(MAX(uptime), 0) FROM query_snapshot"));
    };
    using Row = std::vector<std::string>;
    {
        auto sniffer = Start();
        Serve({{"d1", "5", "1", "1", old, kT0}});
        ASSERT_EQ(sniffer->Sniff(), 1);
        latest(*sniffer);
        g_now = kT0 + 600;
        Serve({{"d1", "8", "2", "1", old, kT0 + 600}, {"d2", "4", "1", "1", d2First, kT0 + 600}});
        ASSERT_EQ(sniffer->Sniff(), 1);
        latest(*sniffer);
        // The purge at kT0 + 1200 takes d1's first row (sampled at kT0).
        g_now = kT0 + 1200;
        ASSERT_EQ(sniffer->CleanSnifferDatabase(), 1) << LogText();
        EXPECT_EQ(Stored("d1"), (Rows{{"3", "1", "1", oldText, std::to_string(kT0 + 600)}}));
        // Two further executions are stored as 2, not 2 plus the purged 5.
        Serve({{"d1", "10", "3", "1", old, kT0 + 1200}, {"d3", "4", "1", "1", d3First, kT0 + 1200}});
        ASSERT_EQ(sniffer->Sniff(), 1);
        latest(*sniffer);
        EXPECT_EQ(last("d1"), (Row{"2", "1", "1", oldText, std::to_string(kT0 + 1200)}));
        EXPECT_EQ(sniffer->GetSnapshotSumReadsForTest(), 0);
    }
    // A restart at kT0 + 1300. d1 began before now - 1000: its first sighting is only the
    // baseline. d3 began after it and continues from its stored sums, losing no interval.
    g_now = kT0 + 1300;
    auto restarted = Start();
    Serve({{"d1", "12", "4", "1", old, kT0 + 1300}, {"d3", "6", "1.5", "1", d3First, kT0 + 1300}});
    ASSERT_EQ(restarted->Sniff(), 1);
    latest(*restarted);
    EXPECT_EQ(Stored("d1").size(), 2u);
    EXPECT_EQ(last("d3"), (Row{"2", "0.5", "1", std::to_string(d3First), std::to_string(kT0 + 1300)}));
    EXPECT_EQ(restarted->GetSnapshotSumReadsForTest(), 1);
    // d2 was not seen since the restart; the purge at kT0 + 1700 takes its only row, after
    // copying its sums aside, so its next interval is 2 and not its whole total of 6.
    g_now = kT0 + 1700;
    ASSERT_EQ(restarted->CleanSnifferDatabase(), 1) << LogText();
    EXPECT_TRUE(Stored("d2").empty());
    Serve({{"d1", "15", "5", "1", old, kT0 + 1700}, {"d2", "6", "1.5", "1", d2First, kT0 + 1700},
           {"d3", "6", "1.5", "1", d3First, kT0 + 1300}});
    ASSERT_EQ(restarted->Sniff(), 1);
    latest(*restarted);
    EXPECT_EQ(last("d1"), (Row{"3", "1", "1", oldText, std::to_string(kT0 + 1700)}));
    EXPECT_EQ(Stored("d2"), (Rows{{"2", "0.5", "1", std::to_string(d2First), std::to_string(kT0 + 1700)}}));
    EXPECT_EQ(Stored("d3").size(), 2u);
    EXPECT_EQ(restarted->GetSnapshotSumReadsForTest(), 1);
}

TEST_F(PerformanceSchemaSnifferTest, TheProfilerPassSumsIntervalsIntoTheSession) {
    ASSERT_EQ(1, Cfg().UpdatePreference("rt_slow_query_time", "2"));
    sniftest::SessionFiles files(m_root + "/tmp_rt_1.data", &m_log);
    ASSERT_TRUE(files.ok);
    auto sniffer = std::unique_ptr<PerformanceSchemaSniffer>(new PerformanceSchemaSniffer);
    sniffer->AttachToSession(files.session, &files.memory, &m_server, 1, 1);
    const int64_t f = kT0 - 10;
    struct Tick {
        std::vector<Digest> digests;
    } ticks[] = {
        {{{"d1", "5", "2", "1", f, kT0 + 1}, {"d2", "1", "1", "1", kT0, kT0 + 1, "0", "99"}}},
        {{{"d1", "8", "3.5", "0.5", f, kT0 + 2}, {"d2", "1", "1", "1", kT0, kT0 + 1, "0", "99"}}},
        {{{"d1", "9", "6.5", "3", f, kT0 + 3}}},
    };
    for (int tick = 0; tick < 3; ++tick) {
        SCOPED_TRACE(tick);
        Serve(ticks[tick].digests);
        sniftest::CallerResult result(m_stub->Port(), "SELECT * FROM (SELECT digest AS `Digest` FROM "
                                                      "performance_schema.events_statements_summary_by_digest WHERE "
                                                      "digest IS NOT NULL");
        ASSERT_NE(result.Get(), nullptr) << result.Error();
        // Rows of the profiler's own connection (Id 99) are not its users' statements.
        sniffer->SetOwnThreadId(99);
        ASSERT_EQ(sniffer->ProcessRealTimeResult(result.Get(), tick), 1) << LogText();
        EXPECT_EQ(sniffer->GetMysql().GetResult(), nullptr);
        ASSERT_EQ(sniffer->LoadLastCollectedTime(), 1);
        // The caller's result is still whole.
        EXPECT_EQ(result.Rows().size(), ticks[tick].digests.size() + 1);
    }
    // Tick 0 stored d1's totals without summing them; ticks 1 and 2 summed 3 and 1 executions.
    EXPECT_EQ(files.File("SELECT m.digest, s.count FROM query_snapshot s JOIN query_master m ON m.id = s.id"),
              (Rows{{"d1", "5"}, {"d1", "3"}, {"d1", "1"}}));
    EXPECT_EQ(files.Memory("SELECT count, querytime, maxtime, firstseen, lastseen FROM temp_queries"),
              (Rows{{"4", "4.5", "3", std::to_string(kT0 + 2), std::to_string(kT0 + 3)}}));
    // Only tick 2's interval (3 s) is above rt_slow_query_time.
    EXPECT_EQ(files.Memory("SELECT count, querytime FROM temp_slowqueries"), (Rows{{"1", "3"}}));
    EXPECT_EQ(files.File("SELECT MIN(firstseen) FROM rt_starttime"), (Rows{{std::to_string(kT0 + 2)}}));
    sniffer.reset();
}

}  // namespace
