// The answers a round asks only when they may have changed (docs/collection.md, "Statements asked
// when they may have changed"): two collectors of one MariaDB of the test's own, one asking every
// round as before, one asking when a cheap signal moved; after every round of a table of changes
// both have stored the same values and differences, and the server's latest values agree.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mysql.h>

#include "collect/populatemysql.h"
#include "service/configmgr.h"
#include "tests/collect/collect_fixture.h"
#include "tests/collect/throwaway_mariadb.h"

namespace {

using collecttest::Query;
using collecttest::ThrowawayMariaDB;
using collecttest::Value;
using namespace std::chrono_literals;

const char* const kKeptPrefixes[] = {"Qorval.MySQL.Security.", "Qorval.MySQL.Plugin.", "Qorval.MySQL.Master."};

class KeptAnswersTest : public collecttest::CollectorFixture {
protected:
    void AddOwn(const std::string& id, const std::string& name, ConnectionDetails& out) {
        AddServer(id, name, [&](ConnectionDetails& r) {
            Direct(r, m_server.Port(), ThrowawayMariaDB::kUser, ThrowawayMariaDB::kPassword);
        }, out);
    }
    // metric name -> value and difference at the file's last collection, for the kept answers' names.
    std::map<std::string, std::pair<std::string, std::string>> Latest(const std::string& id) {
        std::map<std::string, std::pair<std::string, std::string>> out;
        const std::string path = MysqlData(id);
        const std::string last = Value(path, "SELECT MAX(timestamp_id) FROM timestamp_master");
        for (const auto& row :
             Query(path, "SELECT m.metric_desc, s.metric_now, s.metric_diff FROM snapshot_master s JOIN metric_master m "
                         "ON m.metric_id = s.metric_id WHERE s.timestamp_id = (SELECT MAX(t.timestamp_id) FROM "
                         "snapshot_master t WHERE t.metric_id = s.metric_id AND t.timestamp_id <= " + last + ")")) {
            for (const char* prefix : kKeptPrefixes)
                if (row[0].rfind(prefix, 0) == 0) out[row[0]] = {row[1], row[2]};
        }
        return out;
    }
    // The rows the last collection stored, for the kept answers' names.
    std::set<std::string> LastRows(const std::string& id) {
        std::set<std::string> out;
        const std::string path = MysqlData(id);
        for (const auto& row : Query(path, "SELECT m.metric_desc || '=' || s.metric_now || '/' || s.metric_diff FROM "
                                           "snapshot_master s JOIN metric_master m ON m.metric_id = s.metric_id WHERE "
                                           "s.timestamp_id = (SELECT MAX(timestamp_id) FROM timestamp_master)"))
            for (const char* prefix : kKeptPrefixes)
                if (row[0].rfind(prefix, 0) == 0) out.insert(row[0]);
        return out;
    }

    // Two collectors of the test's MariaDB, "<prefix>-gated" asking the rarely changing answers
    // when a signal moved and "<prefix>-every" asking every round (today's figures to compare with).
    void StartPair(const std::string& prefix) {
        AddOwn("0001", prefix + "-gated", m_gatedServer);
        AddOwn("0002", prefix + "-every", m_everyServer);
        // The second load made the list's records anew: the first server's copy is taken again.
        ASSERT_EQ(Cfg().GetConnectionDetails((prefix + "-gated").c_str(), m_gatedServer), 1);
        m_gated = std::make_unique<PopulateMySQL>(m_gatedServer);
        m_every = std::make_unique<PopulateMySQL>(m_everyServer);
        m_every->SetAskEveryRoundForTest(1);
        ASSERT_EQ(m_gated->CreateConfigTables(&m_stop), 1) << LogText();
        ASSERT_EQ(m_every->CreateConfigTables(&m_stop), 1) << LogText();
    }
    void TearDown() override {
        m_gated.reset();
        m_every.reset();
        collecttest::CollectorFixture::TearDown();
    }

    ThrowawayMariaDB m_server;
    ConnectionDetails m_gatedServer, m_everyServer;
    std::unique_ptr<PopulateMySQL> m_gated, m_every;
};

TEST_F(KeptAnswersTest, AskedWhenTheyMayHaveChangedTheFiguresStayThoseOfEveryRound) {
    ASSERT_EQ(m_server.Start({"--log-bin=kept-bin", "--server-id=7"}), "");
    ASSERT_NO_FATAL_FAILURE(StartPair("kept"));
    PopulateMySQL &gated = *m_gated, &every = *m_every;

    struct Step {
        const char* change;          // statements run on the server before the round (empty: none)
        const char* metric;          // a figure the change shows at this very round ...
        const char* expected;        // ... with this text in it (empty: nothing to look for)
    };
    const Step steps[] = {
        {"", "", ""},
        {"", "", ""},
        {"", "", ""},
        {"CREATE USER 'kept_broad'@'%'", "Security.Accounts_with_broad_host_specifier", "kept_broad@%"},
        {"", "", ""},
        {"CREATE DATABASE test_kept", "Security.Is_test_db_exists", "Yes"},
        {"", "", ""},
        {"INSTALL SONAME 'metadata_lock_info'", "Plugin.METADATA_LOCK_INFO", "ACTIVE"},
        {"", "", ""},
        {"CREATE TABLE test_kept.t (a INT); INSERT INTO test_kept.t VALUES (1)", "", ""},
        {"", "", ""},
        {"INSERT INTO test_kept.t VALUES (2)", "", ""},
        {"SET PASSWORD FOR 'kept_broad'@'%' = PASSWORD('Kept-Pw-1')", "", ""},
        {"", "", ""},
        {"GRANT SUPER ON *.* TO 'kept_broad'@'%'", "", ""},
        {"UNINSTALL SONAME 'metadata_lock_info'", "", ""},
        {"DROP DATABASE test_kept; DROP USER 'kept_broad'@'%'", "Security.Is_test_db_exists", "No"},
        {"", "", ""},
        {"", "", ""},
    };
    int round = 0;
    for (const Step& step : steps) {
        ++round;
        if (*step.change) {
            ASSERT_TRUE(m_server.Sql(step.change)) << step.change;
        }
        // A round a second or more after the last (the uptime advanced), as real rounds are.
        std::this_thread::sleep_for(1100ms);
        ASSERT_EQ(gated.Populate(), 1) << "round " << round << "\n" << LogText();
        ASSERT_EQ(every.Populate(), 1) << "round " << round << "\n" << LogText();

        const auto gatedValues = Latest("0001"), everyValues = Latest("0002");
        EXPECT_EQ(gatedValues, everyValues) << "round " << round;
        EXPECT_EQ(LastRows("0001"), LastRows("0002")) << "round " << round;
        for (const auto& e : everyValues) {
            qxString value[2], diff[2];
            Cfg().GetLatestMetric("kept-gated", e.first.c_str(), 0, value[0], diff[0]);
            Cfg().GetLatestMetric("kept-every", e.first.c_str(), 0, value[1], diff[1]);
            EXPECT_STREQ(value[0].GetText(), value[1].GetText()) << "round " << round << " " << e.first;
            EXPECT_STREQ(diff[0].GetText(), diff[1].GetText()) << "round " << round << " " << e.first;
        }
        if (*step.metric) {
            const auto it = gatedValues.find(std::string("Qorval.MySQL.") + step.metric);
            ASSERT_NE(it, gatedValues.end()) << "round " << round << " " << step.metric;
            EXPECT_NE(it->second.first.find(step.expected), std::string::npos)
                << "round " << round << " " << step.metric << ": " << it->second.first;
        }
    }
    // The binary log's position moved with the writes and was stored.
    EXPECT_FALSE(Latest("0001")["Qorval.MySQL.Master.Position"].first.empty());

    const auto& asked = gated.GetAskedCounts();
    const auto& all = every.GetAskedCounts();
    EXPECT_EQ(all.accounts, round);
    EXPECT_EQ(all.plugins, round);
    EXPECT_LT(asked.accounts, round);
    EXPECT_LT(asked.schemas, round);
    EXPECT_LT(asked.plugins, round);
    EXPECT_LT(asked.binaryLog, round);
}

// Without a change, an answer is still asked every ten rounds (a change no counter shows: a
// schema directory made by hand, a grant table changed by a plain UPDATE).
TEST_F(KeptAnswersTest, WithoutASignalAnAnswerIsAskedEveryTenRounds) {
    ASSERT_EQ(m_server.Start(), "");
    ConnectionDetails server;
    AddOwn("0001", "kept-quiet", server);
    PopulateMySQL collector(server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    for (int round = 1; round <= 12; ++round) {
        ASSERT_TRUE(m_server.Sql("SET SESSION wait_timeout = 600; SET NAMES utf8mb4"));
        std::this_thread::sleep_for(1050ms);
        ASSERT_EQ(collector.Populate(), 1) << LogText();
    }
    // Rounds 1 and 11.
    EXPECT_EQ(collector.GetAskedCounts().schemas, 2);
    EXPECT_EQ(collector.GetAskedCounts().plugins, 2);
    EXPECT_EQ(collector.GetAskedCounts().binaryLog, 2);
    // The accounts too: on this MariaDB the connection's own SET NAMES (round 1, after the status
    // was read) and other sessions' SET statements, which move Com_set_option, do not count (its
    // grant tables are Aria tables: Aria_transaction_log_syncs stands for SET PASSWORD).
    EXPECT_EQ(collector.GetAskedCounts().accounts, 2);
}

// The monitoring account's own full joins (performance_schema's per-user sum) are asked when the
// server's Select_full_join moved and the round after: a table of rounds with and without full
// joins by the account (on a connection of its own, as another tool using the account would)
// gives the figure and its difference of a collector asking every round, with fewer asks.
TEST_F(KeptAnswersTest, OwnFullJoinsAreAskedWhenTheServersFullJoinsMoved) {
    ASSERT_EQ(m_server.Start({"--performance-schema=ON"}), "");
    ASSERT_TRUE(m_server.Sql("CREATE DATABASE kept_joins; CREATE TABLE kept_joins.t (a INT); "
                             "INSERT INTO kept_joins.t VALUES (1), (2), (3)"));
    ASSERT_NO_FATAL_FAILURE(StartPair("joins"));
    PopulateMySQL &gated = *m_gated, &every = *m_every;

    // Full joins run as the monitoring account, on a connection that stays open (its figures
    // are summed from the live thread) or is closed at once (summed into the account's total).
    MYSQL* kept = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(kept, "127.0.0.1", ThrowawayMariaDB::kUser, ThrowawayMariaDB::kPassword, nullptr,
                                 static_cast<unsigned>(m_server.Port()), nullptr, 0),
              nullptr)
        << mysql_error(kept);
    auto fullJoins = [&](int times, bool ownConnection) {
        MYSQL* mysql = kept;
        if (ownConnection) {
            mysql = mysql_init(nullptr);
            if (!mysql_real_connect(mysql, "127.0.0.1", ThrowawayMariaDB::kUser, ThrowawayMariaDB::kPassword, nullptr,
                                    static_cast<unsigned>(m_server.Port()), nullptr, 0))
                return std::string(mysql_error(mysql));
        }
        std::string problem;
        for (int i = 0; i < times && problem.empty(); ++i) {
            if (mysql_query(mysql, "SELECT COUNT(*) FROM kept_joins.t x JOIN kept_joins.t y ON x.a = y.a") != 0)
                problem = mysql_error(mysql);
            else
                mysql_free_result(mysql_store_result(mysql));
        }
        if (ownConnection) mysql_close(mysql);
        return problem;
    };
    const char kName[] = "Qorval.MySQL.GlobalStatus.Qorval_own_select_full_join";
    struct Step {
        int joins;           // full joins run before the round
        bool ownConnection;  // on a connection closed before the round
    };
    const Step steps[] = {{0, false}, {0, false}, {0, false}, {2, false}, {0, false}, {0, false}, {0, false},
                          {1, true},  {0, false}, {0, false}, {3, false}, {1, true},  {0, false}, {0, false}};
    int round = 0;
    std::string first, last;
    for (const Step& step : steps) {
        ++round;
        ASSERT_EQ(fullJoins(step.joins, step.ownConnection), "") << "round " << round;
        std::this_thread::sleep_for(1100ms);
        ASSERT_EQ(gated.Populate(), 1) << "round " << round << "\n" << LogText();
        ASSERT_EQ(every.Populate(), 1) << "round " << round << "\n" << LogText();
        qxString value[2], diff[2];
        Cfg().GetLatestMetric("joins-gated", kName, 0, value[0], diff[0]);
        Cfg().GetLatestMetric("joins-every", kName, 0, value[1], diff[1]);
        EXPECT_STREQ(value[0].GetText(), value[1].GetText()) << "round " << round;
        EXPECT_STREQ(diff[0].GetText(), diff[1].GetText()) << "round " << round;
        if (round == 1) first = value[0].GetText();
        last = value[0].GetText();
    }
    mysql_close(kept);
    // The account's seven full joins were counted (the collectors' own statements do none).
    EXPECT_EQ(strtoll(last.c_str(), nullptr, 10) - strtoll(first.c_str(), nullptr, 10), 7) << first << " " << last;
    EXPECT_EQ(every.GetAskedCounts().ownJoins, round);
    EXPECT_LT(gated.GetAskedCounts().ownJoins, round - 4);
}

}  // namespace
