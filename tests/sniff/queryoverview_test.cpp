// What the overview reads of a server's sniffer store: the grouping key that makes one row of a
// statement's Performance Schema digest and its process-list fingerprint, and the heaviest
// statements of a small store with the monitoring account's own left out and the forms grouped.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sniff/performanceschemasniffer.h"
#include "sniff/queryidentity.h"
#include "sniff/queryoverviewmgr.h"
#include "src/qxsqlite.h"
#include "tests/sniff/sniffer_fixture.h"

namespace {

// The fingerprint the process-list sniffer stores for a statement it saw.
std::string Fingerprint(const std::string& statement) {
    qxString out;
    ComputeQueryIdentity(statement.c_str(), statement.size(), 0, kQueryIdentityBound, out);
    return std::string(out.GetText(), out.GetLength());
}

int64_t Key(const std::string& text) { return QueryOverviewMgr::GroupKey(text.data(), text.size()); }

TEST(OverviewGroupKey, DigestAndProcessListFormsOfOneStatementShareAKey) {
    struct Case {
        const char* digest;     // as Performance Schema writes it
        const char* statement;  // as the process list shows it
    } const same[] = {
        {"SELECT `c` FROM `sbtest1` WHERE `id` = ?", "SELECT c FROM sbtest1 WHERE id=42"},
        {"SELECT `SLEEP` (?) , COUNT ( * ) FROM `sbtest1` WHERE `c` LIKE ?",
         "SELECT SLEEP(1.2), COUNT(*) FROM sbtest1 WHERE c LIKE '%7%'"},
        {"SELECT * FROM `t` WHERE `id` IN (...)", "select * from t where id in (1, 2, 3)"},
        {"SELECT * FROM `t` WHERE `id` IN (?, ...)", "select * from t where id in (7)"},
        {"INSERT INTO `t` VALUES (...) /* , ... */", "insert into t values (1,'a'),(2,'b'),(3,'c')"},
        {"UPDATE `stock` SET `qty` = `qty` - ? WHERE `sku` = ?", "UPDATE stock\n  SET qty = qty - 1 WHERE sku = 'A-7'"},
    };
    for (const Case& c : same) {
        SCOPED_TRACE(c.statement);
        std::string a, b;
        const std::string fingerprint = Fingerprint(c.statement);
        EXPECT_EQ(QueryOverviewMgr::GroupKey(c.digest, strlen(c.digest), &a),
                  QueryOverviewMgr::GroupKey(fingerprint.data(), fingerprint.size(), &b));
        EXPECT_EQ(a, b);
    }
    // Different statements keep different keys: names, words run together, stored numbers.
    const std::pair<const char*, const char*> different[] = {
        {"SELECT a FROM t", "SELECT b FROM t"},
        {"SELECT a b FROM t", "SELECT ab FROM t"},
        {"SELECT 1", "SELECT 2"},
        {"SELECT * FROM t WHERE a = ?", "SELECT * FROM t WHERE a > ?"},
    };
    for (const auto& d : different) EXPECT_NE(Key(d.first), Key(d.second)) << d.first << " / " << d.second;
    std::string canonical;
    QueryOverviewMgr::GroupKey("SELECT `c` , `d` FROM `t`", 25, &canonical);
    EXPECT_EQ("select c,d from t", canonical);
}

class OverviewStoreTest : public sniftest::SnifferFixture {
protected:
    void SetUp() override {
        sniftest::SnifferFixture::SetUp();
        PerformanceSchemaSniffer sniffer;
        ASSERT_EQ(1, sniffer.CreateConfigTables(m_record, 2, nullptr));
    }
    // A statement of the store: its identity row with totals, and one observation per user
    // ("" stores none, "NULL" an observation without a user).
    void Statement(int id, const std::string& text, int count, int time, long long first, long long last,
                   const std::vector<std::string>& users, bool digest = true) {
        const int64_t crc = Key(text) + id;  // any identity of the store's own
        const std::string q = "'" + text + "'";
        ASSERT_TRUE(Exec("INSERT INTO query_master(id, query, digest) VALUES(" + std::to_string(id) + ", " + q + ", " +
                         (digest ? "'d" + std::to_string(id) + "'" : "''") + ")"));
        ASSERT_TRUE(Exec("INSERT INTO replaced_query_master(crc, replacedquery, count, time, firstseen, lastseen) "
                         "VALUES(" + std::to_string(crc) + ", " + q + ", " + std::to_string(count) + ", " +
                         std::to_string(time) + ", " + std::to_string(first) + ", " + std::to_string(last) + ")"));
        ASSERT_TRUE(Exec("INSERT INTO replaced_query_details(q_id, crc) VALUES(" + std::to_string(id) + ", " +
                         std::to_string(crc) + ")"));
        for (const std::string& user : users)
            ASSERT_TRUE(Exec("INSERT INTO query_snapshot(id, threadid, user, querytime, uptime, db) VALUES(" +
                             std::to_string(id) + ", 1, " + (user == "NULL" ? user : "'" + user + "'") + ", 1, " +
                             std::to_string(last) + ", 'app')"));
    }
    std::string Read(const char* own, int limit = 20) {
        qxSQLite store;
        EXPECT_EQ(1, store.Open(Data().c_str(), 1, 300000));
        std::vector<OverviewStatement> rows;
        std::string error;
        EXPECT_EQ(1, QueryOverviewMgr::ReadHeaviest(store, own, limit, rows, error)) << error;
        std::string out;
        for (const OverviewStatement& r : rows)
            out += r.text + "|" + std::to_string(r.count) + "|" + std::to_string(static_cast<long long>(r.time)) + "|" +
                   std::to_string(r.firstSeen) + "|" + std::to_string(r.lastSeen) + "\n";
        return out;
    }
};

TEST_F(OverviewStoreTest, OwnStatementsAreLeftOutAndTheFormsOfOneStatementAreOneRow) {
    // The monitoring account's read of performance_schema, run more than anything else.
    Statement(1, "SELECT `SUM_SELECT_FULL_JOIN` FROM `performance_schema` . `events_statements_summary_global_by_event_name`",
              226, 900, 100, 200, {"qv_mon", "qv_mon"});
    // Run by the monitoring account and by the application: it stays.
    Statement(2, "SELECT `k` FROM `kv`", 50, 60, 100, 200, {"qv_mon", "app"});
    // A digest of a statement this system sends names no account: its text tells it apart.
    Statement(7, "SHOW GLOBAL STATUS", 400, 700, 100, 200, {"NULL"});
    // A digest without an example statement names no account: it stays.
    Statement(3, "SELECT `x` FROM `y`", 5, 50, 100, 200, {"NULL"});
    // One statement in its digest form and, from before the sniffer kind changed, in its
    // process-list form: one row, the digest's text (the heavier form), figures summed.
    Statement(4, "SELECT `c` FROM `sbtest1` WHERE `id` = ?", 10, 30, 150, 300, {"app"});
    Statement(5, Fingerprint("SELECT c FROM sbtest1 WHERE id = 7"), 3, 12, 120, 250, {"app"}, false);
    Statement(6, "SELECT ?", 1, 1, 100, 100, {});

    EXPECT_EQ("SELECT `k` FROM `kv`|50|60|100|200\n"
              "SELECT `x` FROM `y`|5|50|100|200\n"
              "SELECT `c` FROM `sbtest1` WHERE `id` = ?|13|42|120|300\n"
              "SELECT ?|1|1|100|100\n",
              Read("qv_mon"));
    // Nothing hidden without an account: the account's read is listed first. Hidden for another
    // account, the account's read is listed, and the statements this system sends are still
    // told by their text.
    const std::string all = Read("");
    EXPECT_EQ(0u, all.find("SELECT `SUM_SELECT_FULL_JOIN`")) << all;
    EXPECT_NE(std::string::npos, all.find("SHOW GLOBAL STATUS|400")) << all;
    const std::string other = Read("other");
    EXPECT_EQ(0u, other.find("SELECT `SUM_SELECT_FULL_JOIN`")) << other;
    EXPECT_EQ(std::string::npos, other.find("SHOW GLOBAL STATUS")) << other;
    // The limit counts rows after grouping.
    EXPECT_EQ("SELECT `k` FROM `kv`|50|60|100|200\nSELECT `x` FROM `y`|5|50|100|200\n", Read("qv_mon", 2));

    // A store without observation tables (an old one) lists every statement.
    ASSERT_TRUE(Exec("DROP TABLE replaced_query_details"));
    EXPECT_EQ(0u, Read("qv_mon").find("SELECT `SUM_SELECT_FULL_JOIN`"));
}

}  // namespace
