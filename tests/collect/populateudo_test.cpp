// The custom-object value store fed with real results of the loopback MariaDB: series per key
// and column, change-only values with absolute differences, new series ids, the texts stored
// as returned, and the failures that store nothing or roll a collection back.
#include "collect/populateudo.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/udo.h"
#include "registry/schemamigration.h"
#include "src/qxmysql.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"

namespace {

// Runs PopulateUDO on rows fetched from a real MariaDB table and checks what it leaves in an
// SQLite file. A test fills the table with Rows, Collect takes the query's result through
// UpdateMetrics and FlushPending, and Store reads the SQLite tables back as text to compare. The
// order within a collection matters: the result is walked first, then the timestamp row is
// written, and its id must be set before the queued statements are flushed. The collector object
// remembers series and values between collections, so a test that needs it to start from the file
// alone replaces it.
const char kDatabase[] = "qv_udo_store";

class UdoStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PEER("mariadb");
        qxMysqlParams p;
        collecttest::UsePeerMariaDb(p);
        ASSERT_EQ(1, m_mysql.Connect(p));
        ASSERT_EQ(1, m_mysql.Execute((std::string("CREATE DATABASE IF NOT EXISTS ") + kDatabase).c_str()));
        // The name is unique because the database is shared and outlives the test; TearDown drops
        // just this table.
        m_table = std::string(kDatabase) + ".`" + qvtest::UniqueName("t") + "`";
        // The seq column records insertion order, which Select sorts by, so tests can rely on
        // which row comes first.
        Sql("CREATE TABLE " + m_table + " (seq INT AUTO_INCREMENT PRIMARY KEY, host VARCHAR(64), c VARCHAR(64))");

        ASSERT_EQ(1, m_store.Open((m_dir.path + "/udo.data").c_str(), 1, 300000));
        ASSERT_EQ(1, CreateMetricTables(m_store, 1));
        m_server.name.SetAs("db1");
        m_collector.reset(new PopulateUDO("db1", m_server));
        m_collector->SetStore(&m_store);
        // The same id, 1001, is written as udo_id into the timestamp rows by Collect; change both
        // together.
        m_udo.SetId(1001);
        m_udo.SetName("per host");
    }

    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp stopped early. The name is then still empty if
        // no table was reached, and there is nothing to drop.
        if (!m_table.empty()) m_mysql.Execute(("DROP TABLE IF EXISTS " + m_table).c_str());
        // The setting is static and outlives the fixture, so it is cleared here in case a test
        // ended before clearing it itself.
        PopulateUDO::SetFailNewSeriesForTest(0);
    }

    // A text for a statement of the test between single quotes.
    static std::string Quote(const std::string& text) {
        std::string out;
        // A single quote is doubled, so it's becomes it''s and stays inside the literal.
        for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
        return out;
    }

    // The text may hold several statements separated by semicolons. A failed assertion leaves this
    // helper only, and the calling test goes on.
    void StoreExec(const char* sql) {
        qxString error;
        ASSERT_EQ(1, m_store.Exec(sql, error)) << error.GetText();
    }

    void Sql(const std::string& sql) { ASSERT_EQ(1, m_mysql.Execute(sql.c_str())) << sql; }

    // Replaces the table's rows; a null c is SQL NULL.
    void Rows(const std::vector<std::pair<std::string, const char*>>& rows) {
        Sql("DELETE FROM " + m_table);
        for (const auto& r : rows) {
            std::string c = r.second ? "'" + Quote(r.second) + "'" : "NULL";
            Sql("INSERT INTO " + m_table + " (host, c) VALUES ('" + Quote(r.first) + "', " + c + ")");
        }
    }

    // One collection of the query: result walked, then the timestamp row written and the
    // queued statements flushed in one transaction, as the collector does. The flush's result;
    // a failed flush is rolled back. updateResult gets UpdateMetrics' result.
    int Collect(const std::string& query, int* updateResult = nullptr, qxEvent* stop = nullptr) {
        EXPECT_EQ(1, m_mysql.Execute(query.c_str())) << query;
        MYSQL_RES* result = m_mysql.StoreResult();
        // The raw result was taken on the line before; the connection's pointer is cleared so that
        // the wrapper given to the collector is what holds it from here on.
        m_mysql.SetResult(nullptr);
        m_collector->SetResult(std::unique_ptr<UdoResult>(new UdoMysqlResult(result)));
        m_collector->SetObject(&m_udo);
        int updated = m_collector->UpdateMetrics(stop);
        if (updateResult) *updateResult = updated;
        // Nothing has been written to the store yet, so there is no transaction to roll back; only
        // the collector's queued work has to go.
        if (updated == 0) {
            m_collector->DiscardCollection();
            return 0;
        }
        qxString error;
        EXPECT_EQ(1, m_store.Exec("BEGIN IMMEDIATE TRANSACTION", error)) << error.GetText();
        // The counter also advances for a collection that is rolled back later, so server
        // timestamps keep rising: 1700000001, 1700000002 and so on.
        std::string insert = "INSERT INTO timestamp_master (server_timestamp, server_is_connected, udo_id) VALUES (" +
                             std::to_string(1700000000 + ++m_collections) + ", 1, 1001)";
        EXPECT_EQ(1, m_store.Exec(insert.c_str(), error)) << error.GetText();
        // Read directly after the insert, because a later insert would change the last row id. The
        // flushed rows carry this id as their collection.
        m_collector->SetTimestampId(m_store.GetLastInsertRowId());
        int flushed = m_collector->FlushPending(nullptr);
        if (flushed) {
            EXPECT_EQ(1, m_store.Exec("END TRANSACTION", error)) << error.GetText();
        } else {
            // The rollback takes the timestamp row away too. DiscardCollection must follow, or the
            // collector would compare the next values with ones the file does not hold.
            m_store.Exec("ROLLBACK TRANSACTION", error);
            m_collector->DiscardCollection();
        }
        return flushed;
    }

    std::string Select() const { return "SELECT host, c FROM " + m_table + " ORDER BY seq"; }

    // Rows of the store as "a|b" lines.
    std::string Store(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        // The word ERROR matches no expected result, so a mistyped query fails its test instead of
        // looking like an empty table.
        if (!m_store.Prepare(&stmt, sql.c_str())) return "ERROR";
        while (m_store.Step(&stmt, 1) && m_store.GetLastResult() == SQLITE_ROW) {
            for (int i = 0; i < m_store.GetColumnCount(&stmt); ++i) {
                const char* t = m_store.GetText(&stmt, i);
                // SQL NULL is shown as NULL and an empty text as nothing, so the two can be told
                // apart.
                out += (i ? "|" : "") + std::string(t ? t : "NULL");
            }
            out += "\n";
        }
        m_store.Finalize(&stmt);
        return out;
    }

    // The reader's rule: a series' value at collection t is its row with the greatest
    // timestamp_id not above t.
    std::string ValueAt(int64_t series, int64_t t) {
        // Needed because an unchanged value leaves no row: one stored at collection 1 still
        // answers for collection 3. A series with no row that early gives an empty string.
        return Store("SELECT metric_now FROM snapshot_master WHERE metric_id = " + std::to_string(series) +
                     " AND timestamp_id <= " + std::to_string(t) + " ORDER BY timestamp_id DESC LIMIT 1");
    }

    qvtest::TempDir m_dir{"qv-udostore"};
    // Must come after m_dir, whose path it is built from.
    collecttest::MainLogScope m_log{m_dir.path};
    qxMysql m_mysql{"db1", 0};
    std::string m_table;
    qxSQLite m_store;
    ConnectionDetails m_server;
    // Declared after m_store so that it is destroyed first, while the store it points to still
    // exists.
    std::unique_ptr<PopulateUDO> m_collector;
    Udo m_udo;
    int m_collections = 0;
};

// With host as the key only c becomes a series. When the key names both columns, or none, host and
// c each get a series.
TEST_F(UdoStoreTest, KeyColumnsChooseTheSeries) {
    struct {
        const char* keyColumns;
        const char* series;  // key|column of column_master
    } cases[] = {
        {"host", "[h1]|c\n[h2]|c\n"},
        {"host, c", "[h1].[5]|c\n[h1].[5]|host\n[h2].[6]|c\n[h2].[6]|host\n"},
        {"", "|c\n|host\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyColumns);
        // Both tables are emptied and the collector is replaced together: the old one would still
        // know series whose rows are gone.
        StoreExec("DELETE FROM column_master; DELETE FROM snapshot_master");
        m_collector.reset(new PopulateUDO("db1", m_server));
        m_collector->SetStore(&m_store);
        m_udo.SetProperty("keyColumns", c.keyColumns);
        Rows({{"h1", "5"}, {"h2", "6"}});
        ASSERT_EQ(1, Collect(Select()));
        EXPECT_EQ(c.series, Store("SELECT key_column_value, [column] FROM column_master ORDER BY 1, 2"));
    }
    // Without a key every row shares the empty key: the first row's values are stored.
    EXPECT_EQ("5\nh1\n", Store("SELECT metric_now FROM snapshot_master ORDER BY metric_now"));
}

TEST_F(UdoStoreTest, UnchangedValueStoresOneRowAndFollowsTheCollection) {
    m_udo.SetProperty("keyColumns", "host");
    Rows({{"h1", "5"}});
    for (int i = 0; i < 10; ++i) ASSERT_EQ(1, Collect(Select()));
    EXPECT_EQ("1|5|0\n", Store("SELECT metric_id, metric_now, metric_diff FROM snapshot_master"));
    // Although nine of the ten collections add no value row, the series' own timestamp_id moves on
    // to the latest one, which marks it as still present.
    EXPECT_EQ(Store("SELECT MAX(timestamp_id) FROM timestamp_master"), Store("SELECT timestamp_id FROM column_master"));
    EXPECT_EQ("1\n", Store("SELECT COUNT(*) FROM column_master"));
}

// From 5 to 7 gives 2 and from 7 to 4 gives 3, not -3. The step to 9 stores 0 because the uptime
// difference is 0. The value -200 also stores 0, though it is 209 away from 9, while 12abc counts
// as 12, which is 212 from -200.
TEST_F(UdoStoreTest, DifferencesAreAbsoluteOnceTheUptimeAdvanced) {
    m_udo.SetProperty("keyColumns", "host");
    const struct {
        const char* value;
        int uptimeDifference;
        const char* stored;  // value|diff of the new row, "" when none
    } steps[] = {
        {"5", 0, "5|0"}, {"7", 60, "7|2"}, {"4", 60, "4|3"}, {"4", 60, ""}, {"9", 0, "9|0"}, {"-200", 60, "-200|0"},
        {"12abc", 60, "12abc|212"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.value);
        m_collector->SetUptimeDifference(s.uptimeDifference);
        // Counted before the collection, since a step that stores nothing can only be recognised
        // by an unchanged number of rows.
        int before = atoi(Store("SELECT COUNT(*) FROM snapshot_master").c_str());
        Rows({{"h1", s.value}});
        ASSERT_EQ(1, Collect(Select()));
        std::string last = Store("SELECT metric_now || '|' || metric_diff FROM snapshot_master ORDER BY timestamp_id DESC LIMIT 1");
        if (*s.stored) {
            EXPECT_EQ(std::string(s.stored) + "\n", last);
        } else {
            EXPECT_EQ(before, atoi(Store("SELECT COUNT(*) FROM snapshot_master").c_str()));
        }
    }
    // Neither a zero uptime difference nor a text that is not a plain number starts a new series.
    EXPECT_EQ("1\n", Store("SELECT COUNT(DISTINCT metric_id) FROM snapshot_master"));
}

TEST_F(UdoStoreTest, NullAndEmptyAreOneValue) {
    m_udo.SetProperty("keyColumns", "host");
    Rows({{"h1", nullptr}});
    ASSERT_EQ(1, Collect(Select()));
    Rows({{"h1", ""}});
    ASSERT_EQ(1, Collect(Select()));
    // The null is stored as the text (NULL). The empty string of the second collection compares
    // equal to it, so no second row appears.
    EXPECT_EQ("(NULL)\n", Store("SELECT metric_now FROM snapshot_master"));
}

// The returning h2 gets id 3 instead of taking up id 2 again. Series 2 keeps timestamp_id 1, the
// last collection that had it, and series 3 has no value before collection 3.
TEST_F(UdoStoreTest, SeriesAbsentForOneCollectionStartsAgain) {
    m_udo.SetProperty("keyColumns", "host");
    Rows({{"h1", "1"}, {"h2", "2"}});
    ASSERT_EQ(1, Collect(Select()));  // collection 1
    Rows({{"h1", "1"}});
    ASSERT_EQ(1, Collect(Select()));  // 2: h2 absent
    Rows({{"h1", "1"}, {"h2", "2"}});
    ASSERT_EQ(1, Collect(Select()));  // 3: h2 back
    EXPECT_EQ("1|[h1]|3\n2|[h2]|1\n3|[h2]|3\n", Store("SELECT id, key_column_value, timestamp_id FROM column_master ORDER BY id"));
    EXPECT_EQ("2\n", ValueAt(2, 3));
    EXPECT_EQ("2\n", ValueAt(3, 3));
    EXPECT_EQ("", ValueAt(3, 2));
    EXPECT_EQ("1\n", ValueAt(1, 3));
}

TEST_F(UdoStoreTest, ManyNewSeriesGetConsecutiveIdsAfterTheLargest) {
    m_udo.SetProperty("keyColumns", "host");
    Rows({{"seed", "0"}});
    ASSERT_EQ(1, Collect(Select()));
    // Both tables are changed alike so the value row still belongs to its series. The next free id
    // is now 42, and 1200 new series end at 42 + 1200 - 1 = 1241.
    StoreExec("UPDATE column_master SET id = 41; UPDATE snapshot_master SET metric_id = 41");
    Sql("DELETE FROM " + m_table);
    // The seq_1_to_1200 table is virtual, supplied by MariaDB's Sequence engine, so it needs no
    // creating.
    Sql("INSERT INTO " + m_table + " (host, c) SELECT CONCAT('h', seq), seq FROM (SELECT seq FROM " + std::string(kDatabase) + ".seq_1_to_1200) s");
    // The earlier collector saw the seed under id 1; a new one has to learn the largest id from
    // the file.
    m_collector.reset(new PopulateUDO("db1", m_server));
    m_collector->SetStore(&m_store);
    ASSERT_EQ(1, Collect(Select()));
    EXPECT_EQ("1200|42|1241\n", Store("SELECT COUNT(*), MIN(id), MAX(id) FROM column_master WHERE id > 41"));
    // Each series' value row is on its own id: h<n> holds n.
    EXPECT_EQ("0\n", Store("SELECT COUNT(*) FROM column_master c LEFT JOIN snapshot_master s ON s.metric_id = c.id "
                           "WHERE c.id > 41 AND (s.metric_now IS NULL OR c.key_column_value <> '[h' || s.metric_now || ']')"));
    // The 1200 new values and the seed's old row; the seed is absent from this collection and adds
    // nothing.
    EXPECT_EQ("1201\n", Store("SELECT COUNT(*) FROM snapshot_master"));
}

TEST_F(UdoStoreTest, TextsAreStoredAsReturned) {
    m_udo.SetProperty("keyColumns", "host");
    // Quotes of both kinds appear in keys and values, and the alias below puts one in the column
    // name, so unescaped text would break a stored statement.
    Rows({{"it's", "-200"}, {"q\"", "'"}, {"x", "\""}});
    ASSERT_EQ(1, Collect("SELECT host, c AS `it's col` FROM " + m_table + " ORDER BY seq"));
    EXPECT_EQ("[it's]|it's col|-200\n[q\"]|it's col|'\n[x]|it's col|\"\n",
              Store("SELECT key_column_value, [column], metric_now FROM column_master JOIN snapshot_master "
                    "ON metric_id = id ORDER BY id"));
    // Unchanged on the next collection: compared with what was stored.
    ASSERT_EQ(1, Collect("SELECT host, c AS `it's col` FROM " + m_table + " ORDER BY seq"));
    EXPECT_EQ("3\n", Store("SELECT COUNT(*) FROM snapshot_master"));
}

TEST_F(UdoStoreTest, RowsSharingAKeyKeepTheFirst) {
    m_udo.SetProperty("keyColumns", "host");
    Rows({{"h1", "first"}, {"h1", "second"}, {"h2", "x"}});
    ASSERT_EQ(1, Collect(Select()));
    EXPECT_EQ("[h1]|first\n[h2]|x\n",
              Store("SELECT key_column_value, metric_now FROM column_master JOIN snapshot_master ON metric_id = id ORDER BY id"));
    std::string log = m_log.Text();
    // Exactly one line in the whole log: one row was passed over, and nothing else was reported.
    EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;
    EXPECT_NE(std::string::npos, log.find("[h1]")) << log;
}

TEST_F(UdoStoreTest, FailedNewSeriesRollBackTheCollection) {
    m_udo.SetProperty("keyColumns", "host");
    Rows({{"h1", "1"}});
    ASSERT_EQ(1, Collect(Select()));
    // With the uptime advanced, the final rows can show real differences instead of zeros.
    m_collector->SetUptimeDifference(60);
    Rows({{"h1", "2"}, {"h2", "5"}});
    PopulateUDO::SetFailNewSeriesForTest(1);
    EXPECT_EQ(0, Collect(Select()));
    PopulateUDO::SetFailNewSeriesForTest(0);
    EXPECT_EQ("1|1\n", Store("SELECT COUNT(*), MAX(timestamp_id) FROM timestamp_master"));
    // The change of h1 from 1 to 2 belonged to an existing series, yet it is undone along with the
    // failed new one.
    EXPECT_EQ("1\n", Store("SELECT metric_now FROM snapshot_master"));
    ASSERT_EQ(1, Collect(Select()));
    // h1 continues its series; h2 is stored now (the rolled-back timestamp id is used again).
    EXPECT_EQ("1|[h1]|2\n2|[h2]|2\n", Store("SELECT id, key_column_value, timestamp_id FROM column_master ORDER BY id"));
    // The difference of 1 for h1 is taken from the committed 1. Had the collector kept the 2 of
    // the failed attempt, the value would look unchanged and no row would be written. The new h2
    // counts from zero, so its difference is 5.
    EXPECT_EQ("1|1|0\n1|2|1\n2|5|5\n", Store("SELECT metric_id, metric_now, metric_diff FROM snapshot_master ORDER BY 1, 2"));
}

TEST_F(UdoStoreTest, UnknownKeyColumnOrStopStoresNothing) {
    Rows({{"h1", "1"}});
    // One of the two names exists in the result; a single unknown one is enough to refuse the
    // collection.
    m_udo.SetProperty("keyColumns", "host, nope");
    // A value other than 0, so the check below proves that UpdateMetrics' result was really passed
    // out.
    int updated = -5;
    EXPECT_EQ(0, Collect(Select(), &updated));
    EXPECT_EQ(0, updated);
    EXPECT_TRUE(m_log.Has("FormKeyValue: Invalid key columns specified -- UDO: per host")) << m_log.Text();

    m_udo.SetProperty("keyColumns", "host");
    qxEvent stop;
    // Signalled before the collection starts, so the walk finds the stop already set.
    stop.Signal();
    EXPECT_EQ(0, Collect(Select(), &updated, &stop));
    EXPECT_EQ(0, updated);
    EXPECT_EQ(0u, m_collector->GetQueuedNewSeries());
    // The timestamp count is 0 as well, because Collect returns before writing that row when
    // UpdateMetrics gives 0.
    EXPECT_EQ("0|0|0\n", Store("SELECT (SELECT COUNT(*) FROM column_master), (SELECT COUNT(*) FROM snapshot_master), "
                               "(SELECT COUNT(*) FROM timestamp_master)"));
}

}  // namespace
