// The sniffer store: the schema of a new sniffer.data, statement identities, the cached writers,
// the identity window and the start-up refresh of the identity tables.
#include <sqlite3.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sniff/performanceschemasniffer.h"
#include "sniff/processlistsniffer.h"
#include "sniff/queryidentity.h"
#include "src/qxnormalize.h"
#include "src/qxsqlite.h"
#include "tests/common/descriptors.h"
#include "tests/common/keptwal.h"
#include "tests/common/buildpaths.h"
#include "tests/sniff/sniffer_fixture.h"

namespace {

using sniftest::Rows;

// zlib's CRC-32 of the lower-cased fingerprint with the store's bound: the identity as any
// reader computes it.
long long ExpectedCrc(const std::string& text) {
    qxString normalized;
    NormalizeQuery(text.c_str(), normalized, 1024);
    std::string lower(normalized.GetText(), normalized.GetLength());
    // Folding is limited to ASCII letters, so other bytes enter the checksum unchanged and the
    // result doesn't depend on the locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The checksum is widened to 64 bits, which keeps values with bit 31 set positive: 0x80000000
    // stays 2147483648 and doesn't turn negative.
    return static_cast<long long>(crc32(0L, reinterpret_cast<const Bytef*>(lower.data()), static_cast<uInt>(lower.size())));
}

class SnifferStoreTest : public sniftest::SnifferFixture {};

TEST_F(SnifferStoreTest, ANewFileHasTheSchemaInOrderInWalModeWithOneVersionRow) {
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    // The golden file holds the expected CREATE statements, one after another and each ended by a
    // line break. An intended schema change has to be made there too.
    std::ifstream golden(std::string(qv_source_dir) + "/tests/sniff/golden/sniffer_schema.sql");
    std::stringstream expected;
    expected << golden.rdbuf();
    std::string actual;
    // Ordering by rowid lists the objects as they were created, so the order is compared as well
    // as the text. Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY have a null sql and
    // are left out.
    for (const auto& row : Query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"))
        actual += row[0] + "\n";
    EXPECT_EQ(actual, expected.str());
    EXPECT_EQ(Value("PRAGMA journal_mode"), "wal");
    const Rows version{{"8.95", "8", "95"}};
    EXPECT_EQ(Query("SELECT schema_desc, schema_major_version, schema_minor_version FROM schema_version"), version);

    // A second start adds no version row and keeps a later version written by a migration.
    ASSERT_TRUE(Exec("UPDATE schema_version SET schema_desc = '8.99', schema_minor_version = '99'"));
    // The second start uses the other sniffer class on the same file, so both classes have to
    // accept a store that already exists and leave its version row alone.
    PerformanceSchemaSniffer again;
    ASSERT_EQ(again.CreateConfigTables(m_record, Sniffer::kModePerformanceSchema, nullptr), 1);
    EXPECT_EQ(Query("SELECT schema_desc, schema_major_version, schema_minor_version FROM schema_version"),
              (Rows{{"8.99", "8", "99"}}));
}

TEST_F(SnifferStoreTest, StatementsGetOneRowEachAndIdentitiesFollowTheFingerprint) {
    // A text whose identity has the high bit set, found by trying.
    std::string high;
    // About half of the 32-bit checksums have the high bit set, so trying c0, c1, c2 and so on
    // should end after a few texts.
    for (int i = 0; high.empty(); ++i) {
        const std::string text = "SELECT c" + std::to_string(i) + " FROM t";
        if (ExpectedCrc(text) >= 0x80000000LL) high = text;
    }
    // The cases run in order against one store, so the expected flag of a case depends on those
    // before it: the second text repeats the first and gives 0, while a changed literal or changed
    // case makes a new statement.
    struct Case {
        std::string text;
        int inserted;  // the inserted flag InsertToMaster reports
    } cases[] = {
        {"SELECT * FROM t WHERE a = 1", 1},
        {"SELECT * FROM t WHERE a = 1", 0},      // seen again
        {"SELECT * FROM t WHERE a = 2", 1},      // differs only in a literal
        {"select *  from T where A = 'x'", 1},   // fingerprint differs only in case
        {high, 1},
    };
    {
        ProcessListSniffer sniffer;
        ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
        ASSERT_EQ(sniffer.BeginRound(), 1);
        int thread = 10;
        for (const Case& c : cases) {
            SniffedQuery q;
            Fill(q, c.text, thread++, "app", "10.0.0.1", 1000, 3);
            // The start value -1 is neither expected flag, so a call that succeeds without setting
            // it fails the comparison below.
            int inserted = -1;
            EXPECT_EQ(sniffer.InsertToMaster(q, &inserted), 1) << c.text;
            EXPECT_EQ(inserted, c.inserted) << c.text;
            qxString id;
            ASSERT_EQ(sniffer.GetId(id, q, nullptr), 1) << c.text;
            // A snapshot row refers to its statement by id. The id that GetId finds for the text
            // therefore has to be in the record before InsertIntoSnapshot runs.
            q.values[SniffedQuery::kId].SetAs(id);
            EXPECT_EQ(sniffer.InsertIntoSnapshot(q, inserted), 1) << c.text;
        }
        EXPECT_EQ(sniffer.EndRound(), 1);
    }
    // Five observations, one of them a repeated text, leave four statements and five snapshots.
    EXPECT_EQ(Count("query_master"), 4);
    EXPECT_EQ(Count("query_snapshot"), 5);
    // SQLite keeps a type with each value, so typeof shows whether the identity was stored as a
    // number or as text.
    const Rows details = Query("SELECT m.query, d.crc, typeof(d.crc) FROM replaced_query_details d JOIN query_master m "
                               "ON m.id = d.q_id ORDER BY m.id");
    ASSERT_EQ(details.size(), 4u);
    for (const auto& row : details) {
        EXPECT_EQ(std::stoll(row[1]), ExpectedCrc(row[0])) << row[0];
        EXPECT_EQ(row[2], "integer");
    }
    // The three variants of the SELECT on t are separate statements with one identity, because
    // literals and letter case don't count in the fingerprint. The rows come ordered by id, so the
    // text with the high bit is the last one, at index 3.
    EXPECT_EQ(details[0][1], details[1][1]);
    EXPECT_EQ(details[0][1], details[2][1]);
    EXPECT_EQ(std::stoll(details[3][1]), ExpectedCrc(high));
    EXPECT_GE(std::stoll(details[3][1]), 0x80000000LL);

    // The start-up refresh builds one identity row per fingerprint, counted over the window.
    ProcessListSniffer restarted;
    ASSERT_EQ(restarted.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    // The shared identity collects four observations of 3 seconds each, giving count 4 and time
    // 12, all seen at 1000. The high-bit text was observed once, so it sorts second.
    const Rows identities = Query("SELECT crc, count, time, firstseen, lastseen FROM replaced_query_master ORDER BY count DESC");
    ASSERT_EQ(identities.size(), 2u);
    EXPECT_EQ(identities[0], (std::vector<std::string>{details[0][1], "4", "12", "1000", "1000"}));
    EXPECT_EQ(std::stoll(identities[1][0]), ExpectedCrc(high));
}

TEST_F(SnifferStoreTest, ALongDigestTextGetsOneIdentityWhenStoredAndWhenRebuilt) {
    // "SELECT " takes 7 characters, so 1493 x's bring the text to 1500, well past the fingerprint
    // bound of 1024.
    const std::string digestText = "SELECT " + std::string(1500 - 7, 'x');
    {
        PerformanceSchemaSniffer sniffer;
        ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModePerformanceSchema, nullptr), 1);
        ASSERT_EQ(sniffer.BeginRound(), 1);
        SniffedQuery q;
        Fill(q, digestText, 0, "", "", 2000, 5);
        q.digest.SetAs("0123abcd");
        // A digest observation stands for several executions: here 3 of them, first seen at 1990
        // and last seen at 2000, the time given to Fill. StoreObservation has to carry these into
        // the identity row, which the text "3,5,1990,2000" below confirms.
        q.values[SniffedQuery::kCount].SetAs("3");
        q.values[SniffedQuery::kFirstSeen].SetAs("1990");
        EXPECT_EQ(sniffer.StoreObservation(q), 1);
        EXPECT_EQ(sniffer.EndRound(), 1);
    }
    const std::string stored = Value("SELECT crc FROM replaced_query_master");
    ASSERT_FALSE(stored.empty());
    qxString fingerprint;
    // The identity is computed here from the full 1500 characters, with the same bound of 1024. It
    // matches the stored one only if the store cuts the fingerprint at the same place.
    EXPECT_EQ(std::stoll(stored), ComputeQueryIdentity(digestText.c_str(), digestText.size(), 1, 1024, fingerprint));
    EXPECT_EQ(fingerprint.GetLength(), 1024u);
    EXPECT_EQ(Value("SELECT count || ',' || time || ',' || firstseen || ',' || lastseen FROM replaced_query_master"),
              "3,5,1990,2000");

    // With both identity tables empty, the next start has to rebuild them from the text in
    // query_master. Both ways must give the same number, or a statement's history would split into
    // two identities after a restart.
    ASSERT_TRUE(Exec("DELETE FROM replaced_query_master; DELETE FROM replaced_query_details;"));
    PerformanceSchemaSniffer restarted;
    ASSERT_EQ(restarted.CreateConfigTables(m_record, Sniffer::kModePerformanceSchema, nullptr), 1);
    EXPECT_EQ(Value("SELECT crc FROM replaced_query_master"), stored);
    EXPECT_EQ(Value("SELECT crc FROM replaced_query_details"), stored);
}

TEST_F(SnifferStoreTest, UnknownTextsAreNotFoundAndStoreNothing) {
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    ASSERT_EQ(sniffer.OpenRoundDb(), 1);
    SniffedQuery q;
    Fill(q, "SELECT never_stored", 1, "app", "h", 1000, 3);
    // The id is filled beforehand to show that a failed lookup leaves the caller's value
    // untouched. Callers must go by the return value and not by the text.
    qxString id("kept");
    EXPECT_EQ(sniffer.GetId(id, q, nullptr), Sniffer::kIdNotFound);
    EXPECT_STREQ(id.GetText(), "kept");

    // query_master refuses the text silently: the row is not observed.
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE INSERT ON query_master WHEN NEW.query = 'SELECT refused' "
                     "BEGIN SELECT RAISE(IGNORE); END"));
    Fill(q, "SELECT refused", 1, "app", "h", 1000, 3);
    // RAISE(IGNORE) skips the insert without raising an error, so success alone doesn't prove that
    // a row exists. StoreObservation still returns 1 here but writes no snapshot, which would
    // otherwise refer to no statement.
    EXPECT_EQ(sniffer.StoreObservation(q), 1);
    EXPECT_EQ(Count("query_snapshot"), 0);
}

TEST_F(SnifferStoreTest, CurrentQueriesKeepUserAndHostAsOneText) {
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    ASSERT_NE(sniffer.GetCurrentDb(), nullptr);
    // The host is joined on only when there is a user: a user without a host stands alone, and a
    // host without a user gives an empty text.
    struct Case {
        const char* user;
        const char* host;
        const char* userHost;
    } cases[] = {{"u", "", "u"}, {"", "h", ""}, {"u", "h", "u@h"}};
    ASSERT_EQ(sniffer.BeginRound(), 1);
    // Thread numbers rise with the cases, so reading back by thread_id returns the rows in the
    // order of the table above.
    int thread = 1;
    for (const Case& c : cases) {
        SniffedQuery q;
        Fill(q, "SELECT 1", thread++, c.user, c.host, 1000, 3);
        ASSERT_EQ(sniffer.StoreObservation(q), 1);
    }
    ASSERT_EQ(sniffer.EndRound(), 1);
    qxSQLite& current = *sniffer.GetCurrentDb();
    ASSERT_EQ(current.Prepare(nullptr, "SELECT user_host FROM current_queries ORDER BY thread_id"), 1);
    for (const Case& c : cases) {
        ASSERT_EQ(current.Step(nullptr, 1), 1);
        // Step returning 1 doesn't say that a row arrived; the SQLITE_ROW result does, and it has
        // to be checked before the column is read.
        ASSERT_EQ(current.GetLastResult(), SQLITE_ROW);
        EXPECT_STREQ(current.GetText(nullptr, 0), c.userHost) << c.user << "/" << c.host;
    }
    // The database belongs to the sniffer, so the statement prepared on it is finalized before the
    // sniffer is destroyed.
    current.Finalize();
}

TEST_F(SnifferStoreTest, ClearingARowResetsEveryField) {
    SniffedQuery q;
    q.query.SetAs("x");
    q.replacedquery.SetAs("y");
    q.isexplain = 1;
    q.crc = 77;
    // Each value gets a text, so an index that ClearSniffedQuery skipped would show up in the last
    // loop.
    for (qxString& v : q.values) v.SetAs("9");
    q.number = 5;
    Sniffer::ClearSniffedQuery(q);
    EXPECT_EQ(q.query.GetLength() + q.replacedquery.GetLength(), 0u);
    EXPECT_EQ(q.isexplain, 0);
    EXPECT_EQ(q.crc, 0);
    // The cleared number is -1 and not 0, unlike the other numeric fields checked here.
    EXPECT_EQ(q.number, -1);
    for (qxString& v : q.values) EXPECT_EQ(v.GetLength(), 0u);
}

TEST_F(SnifferStoreTest, TheWindowStartFollowsTheObservationSequence) {
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    ASSERT_EQ(sniffer.OpenRoundDb(), 1);
    EXPECT_EQ(sniffer.FetchPkeyId(nullptr), 0);  // no observation ever
    // The window spans the last 10000 observations: its start is the sequence minus 10000, but not
    // below 0. So 10000 still gives 0, 10001 gives 1 and 25000 gives 15000.
    struct Case {
        long long seq;
        int P;
    } cases[] = {{1, 0}, {10000, 0}, {10001, 1}, {25000, 15000}};
    for (const Case& c : cases) {
        // SQLite adds a table's row to sqlite_sequence at its first AUTOINCREMENT insert. No
        // observation has been stored here, so an UPDATE would change nothing; deleting and
        // inserting works either way and leaves one row.
        ASSERT_TRUE(Exec("DELETE FROM sqlite_sequence WHERE name = 'query_snapshot'; INSERT INTO sqlite_sequence "
                         "VALUES('query_snapshot', " + std::to_string(c.seq) + ")"));
        EXPECT_EQ(sniffer.FetchPkeyId(nullptr), c.P) << c.seq;
    }
}

// Gives the refresh tests a store whose rows are written with plain SQL, past the sniffer's own
// writers. The identity tables thus stay empty until Restart makes a new sniffer, whose
// CreateConfigTables runs the refresh under test.
class SnifferRefreshTest : public sniftest::SnifferFixture {
protected:
    // A store with five statements observed at pkeyids 1, 2 and 10001-10003 (window start 3).
    void MakeStore() {
        {
            // The inner scope destroys this sniffer before the rows go in. It has made the schema
            // but has seen no observations, so it leaves no identities behind.
            ProcessListSniffer sniffer;
            ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
        }
        ASSERT_TRUE(Exec(
            "INSERT INTO query_master(id, query) VALUES(1, 'SELECT old FROM t WHERE a = 1'), (2, 'SELECT a FROM t "
            "WHERE b = 1'), (3, 'SELECT a FROM t WHERE b = 2'), (4, 'UPDATE t SET a = 1');"
            "INSERT INTO query_snapshot(pkeyid, id, threadid, user, querytime, uptime, host, state) VALUES"
            "(1, 1, 5, 'u', 7, 100, 'h', ''), (2, 2, 5, 'u', 50, 90, 'h', ''),"
            "(10001, 2, 6, 'u', 3, 1000, 'h', ''), (10002, 3, 7, 'u', 4, 1010, 'h', ''), (10003, 4, 8, 'u', 2, 1020, 'h', '');"));
    }
    // Sorting by fingerprint gives the tests a fixed order to compare with. The crc is left out,
    // so the expected rows can be written by hand.
    Rows Identities() {
        return Query("SELECT replacedquery, count, time, firstseen, lastseen FROM replaced_query_master ORDER BY "
                     "replacedquery");
    }
    void Restart() {
        ProcessListSniffer sniffer;
        ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    }
};

TEST_F(SnifferRefreshTest, EmptyIdentityTablesAreRebuiltFromTheWindowOnly) {
    MakeStore();
    // The signal is cleared after the store is made, so finding it set later proves that this
    // restart's refresh raised it.
    Cfg().ResetCollectedDataSignal();
    Restart();
    // Statements 2 and 3 differ in a literal and share an identity: count 2, time 3 + 4 = 7, seen
    // from 1000 to 1010. The earlier observation of statement 2, at pkeyid 2, lies before the
    // window; counting it would give time 57 and a first sighting at 90.
    EXPECT_EQ(Identities(), (Rows{{"SELECT a FROM t WHERE b = ?", "2", "7", "1000", "1010"},
                                  {"UPDATE t SET a = ?", "1", "2", "1020", "1020"}}));
    // Statements 2, 3 and 4 get a link each. Statement 1 was observed at pkeyid 1 alone, outside
    // the window, and gets none.
    EXPECT_EQ(Count("replaced_query_details"), 3);
    EXPECT_EQ(Cfg().IsCollectedDataSignalled(), 1);
}

TEST_F(SnifferRefreshTest, CountedTablesAreKeptAndUncountedOnesTrimmedAndRefreshed) {
    MakeStore();
    Restart();
    // Counted: a restart changes nothing.
    ASSERT_TRUE(Exec("UPDATE replaced_query_master SET count = 40 WHERE replacedquery LIKE 'UPDATE%'"));
    // The count of 40 can't come from the observations, which give 1. If a restart recounted
    // tables that already hold counts, the 40 would be lost and the comparison below would fail.
    const Rows counted = Identities();
    Restart();
    EXPECT_EQ(Identities(), counted);

    // Uncounted: links outside the window and identities without links go, the rest is refreshed.
    ASSERT_TRUE(Exec("UPDATE replaced_query_master SET count = 0, time = 0;"
                     "INSERT INTO replaced_query_details(q_id, crc) VALUES(1, 123);"
                     "INSERT INTO replaced_query_master(crc, replacedquery, count) VALUES(123, 'SELECT old', 0);"));
    Cfg().ResetCollectedDataSignal();
    Restart();
    // The refresh arrives at the same figures as a full rebuild. Identity 123 was linked through
    // statement 1 alone, so it goes once that link is trimmed.
    EXPECT_EQ(Identities(), (Rows{{"SELECT a FROM t WHERE b = ?", "2", "7", "1000", "1010"},
                                  {"UPDATE t SET a = ?", "1", "2", "1020", "1020"}}));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM replaced_query_details WHERE q_id = 1"), "0");
    EXPECT_EQ(Cfg().IsCollectedDataSignalled(), 1);
}

TEST_F(SnifferRefreshTest, ARebuildThatCannotPrepareLeavesNoTransactionOpen) {
    // A file of an older layout: query_master without the digest column.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Data().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE query_master(id INTEGER PRIMARY KEY AUTOINCREMENT, query TEXT UNIQUE);"
                               "INSERT INTO query_master(query) VALUES('SELECT 1');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ProcessListSniffer sniffer;
    // The start succeeds on the older file and leaves query_master with its old columns. The
    // mismatch first shows when the rebuild prepares its statement.
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    ASSERT_TRUE(Exec("INSERT INTO query_snapshot(id, uptime) VALUES(1, 5)"));
    ASSERT_EQ(sniffer.OpenRoundDb(), 1);
    EXPECT_EQ(sniffer.InsertReplacedQueries(0), 0);
    EXPECT_TRUE(LogHas("InsertReplacedQueries: Unable to execute prepare stmt")) << LogText();

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Data().c_str(), &other), SQLITE_OK);
    // With no busy timeout, a lock held elsewhere is reported at once as SQLITE_BUSY. BEGIN
    // IMMEDIATE needs the write lock, so it fails if the sniffer, whose connection is still open,
    // kept a write transaction after its failed rebuild.
    sqlite3_busy_timeout(other, 0);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
}

}  // namespace

namespace {

// Reads raw bytes and not rows, so text left in unused parts of a page is found too. A file that
// can't be opened gives an empty string.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(SnifferStoreTest, PasswordSecretsNeverReachTheFile) {
    const std::string secret = "Sup3rSecretXyz";
    {
        PerformanceSchemaSniffer sniffer;
        ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModePerformanceSchema, nullptr), 1);
        ASSERT_EQ(sniffer.BeginRound(), 1);
        SniffedQuery q;
        // The digest text already has a placeholder in place of the password. The secret reaches
        // this sniffer through the example query, so that field needs masking of its own.
        Fill(q, "ALTER USER a IDENTIFIED BY ?", 0, "root", "localhost", 3000, 1);
        q.digest.SetAs("ffee");
        q.examplequery.SetAs(("ALTER USER a IDENTIFIED BY '" + secret + "'").c_str());
        EXPECT_EQ(sniffer.StoreObservation(q), 1);
        EXPECT_EQ(sniffer.EndRound(), 1);
        ProcessListSniffer list;
        ASSERT_EQ(list.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
        ASSERT_EQ(list.BeginRound(), 1);
        Fill(q, "CREATE USER 'a'@'%' IDENTIFIED BY '" + secret + "'", 4, "root", "localhost", 3000, 1);
        EXPECT_EQ(list.StoreObservation(q), 1);
        Fill(q, "SET PASSWORD FOR a = PASSWORD('" + secret + "')", 5, "root", "localhost", 3000, 1);
        EXPECT_EQ(list.StoreObservation(q), 1);
        EXPECT_EQ(list.EndRound(), 1);
        // Both files are read while the sniffers are open, because committed pages may still be in
        // the WAL alone. Closing the last connection would normally checkpoint the WAL and delete
        // it.
        const std::string bytes = FileBytes(Data()) + FileBytes(Data() + "-wal");
        EXPECT_EQ(bytes.find(secret), std::string::npos);
        // Finding the masked form proves that a statement was written. Without this check the one
        // above would also pass on a store that kept nothing.
        EXPECT_NE(bytes.find("IDENTIFIED BY '***'"), std::string::npos);
    }
    EXPECT_EQ(Count("query_snapshot"), 3);
}

}  // namespace

#include "registry/schemamigration.h"

namespace {

TEST_F(SnifferStoreTest, AFileMigratedByTheDriverKeepsItsSchemaVersion) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Data().c_str(), &db), SQLITE_OK);
        std::ifstream fixture(std::string(qv_source_dir) + "/tests/registry/fixtures/sniffer_old.sql");
        std::stringstream text;
        text << fixture.rdbuf();
        // A missing fixture would read as empty text, which sqlite3_exec accepts without
        // complaint, so the test stops here before it can go on with an empty database.
        ASSERT_FALSE(text.str().empty());
        ASSERT_EQ(sqlite3_exec(db, text.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(InternalSnifferSchemaMigration(Cfg().GetConfigListForTest(), m_dir.c_str()), 1) << LogText();
    const Rows migrated = Query("SELECT * FROM schema_version ORDER BY rowid");
    ASSERT_EQ(migrated.size(), 1u);
    // The migrated version must differ from the 8.95 that a new file gets. Otherwise a start that
    // overwrote the row would go unnoticed in the comparison below.
    ASSERT_NE(migrated[0][0], "8.95");
    const int statements = Count("query_master");

    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    EXPECT_EQ(Query("SELECT * FROM schema_version ORDER BY rowid"), migrated);
    EXPECT_EQ(Count("query_master"), statements);
    EXPECT_EQ(Value("PRAGMA journal_mode"), "wal");
}

}  // namespace

namespace {

TEST_F(SnifferStoreTest, AServerWithoutADirectoryGetsNoStore) {
    // This record is filled by hand and never passed to AddServer, so no server directory stands
    // behind it.
    ConnectionDetails nowhere;
    nowhere.name.SetAs("nowhere");
    nowhere.mysql.SetHost("127.0.0.1");
    nowhere.mysql.SetPort(1);
    ProcessListSniffer sniffer;
    // The call still returns 1 and only logs the problem. A caller learns that there is no store
    // from BeginRound or CleanSnifferDatabase, which return 0.
    EXPECT_EQ(sniffer.CreateConfigTables(nowhere, Sniffer::kModeProcessList, nullptr), 1);
    EXPECT_TRUE(LogHas("Create config tables(Sniffer)")) << LogText();
    EXPECT_EQ(sniffer.BeginRound(), 0);
    EXPECT_EQ(sniffer.CleanSnifferDatabase(), 0);
}

// The start makes the file and keeps its connection for the rounds: one descriptor from the start
// on, no page held, the creation's commit left in the WAL (a close would have checkpointed it),
// and the first round writes through it.
TEST_F(SnifferStoreTest, TheStartsConnectionIsTheFirstRoundsOwn) {
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    const std::string data = std::filesystem::canonical(Data()).string();
    EXPECT_EQ(qvtest::OpenHandlesTo(data), 1);
    EXPECT_LT(sniffer.KeptCacheBytesForTest(), 2 * 4096);
    EXPECT_GT(std::filesystem::file_size(data + "-wal"), 0u);
    ASSERT_EQ(sniffer.BeginRound(), 1);
    ASSERT_EQ(sniffer.ExecuteStatement("INSERT INTO query_master(query) VALUES('first')"), 1);
    ASSERT_EQ(sniffer.EndRound(), 1);
    // Still one descriptor after a full round: BeginRound and EndRound neither opened a second
    // connection nor left one behind.
    EXPECT_EQ(qvtest::OpenHandlesTo(data), 1);
    EXPECT_EQ(Value("SELECT query FROM query_master"), "first");
}

// A day of rounds touches every page of the observation indexes: the kept connection would hold
// them all between rounds. Between rounds it holds none, and the next round goes on as before.
TEST_F(SnifferStoreTest, BetweenRoundsTheKeptConnectionHoldsNoPages) {
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    // One round inserts 500 rows, numbered from first to first + 499, through the sniffer's own
    // connection. The 100-digit host makes the rows wide enough to spread over many pages.
    auto round = [&](int first) {
        if (sniffer.BeginRound() != 1) return false;
        const std::string sql = "WITH RECURSIVE n(x) AS (SELECT " + std::to_string(first) +
                                " UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(first + 499) +
                                ") INSERT INTO query_snapshot(id, threadid, uptime, host) SELECT x % 97, x, x, "
                                "printf('%0100d', x) FROM n";
        return sniffer.ExecuteStatement(sql.c_str()) == 1 && sniffer.EndRound() == 1;
    };
    ASSERT_TRUE(round(0));
    // The cache must be shown to have grown past ten pages first. Otherwise the limit of two pages
    // after ReleaseRoundMemory would prove nothing.
    EXPECT_GT(sniffer.KeptCacheBytesForTest(), 10 * 4096);
    sniffer.ReleaseRoundMemory();
    EXPECT_LT(sniffer.KeptCacheBytesForTest(), 2 * 4096);
    ASSERT_TRUE(round(500));
    sniffer.ReleaseRoundMemory();
    EXPECT_LT(sniffer.KeptCacheBytesForTest(), 2 * 4096);
    // Two rounds of 500 rows give 1000 rows numbered 0 to 999, so releasing the memory lost
    // nothing and the second round was stored in full.
    EXPECT_EQ(Value("SELECT COUNT(*) || '/' || MAX(uptime) FROM query_snapshot"), "1000/999");
}

// The kept connection never closes, so nothing deletes its WAL. After the automatic checkpoint
// the next round's write starts the WAL over: one of the checkpoint's usual size (about 1 MB)
// is written over in place, not cut and grown again; one a long round left past the limit is
// cut back to it.
TEST_F(SnifferStoreTest, TheKeptConnectionsWalIsWrittenOverInPlaceOrCutBackToItsLimit) {
    // The second round's size decides the outcome: 120 rows take the WAL a little past the
    // checkpoint size, so its file is reused as it is, and 1200 rows take it far past the limit,
    // so it is cut.
    const struct {
        int secondRows;
        bool cut;
    } cases[] = {{120, false}, {1200, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondRows);
        // Each case starts from a new file, so the WAL sizes measured below come from its own
        // three rounds.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Data() + suffix);
        ProcessListSniffer sniffer;
        ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
        // The host is padded to 1000 characters, so a page holds just a few rows and the row count
        // steers how much the WAL grows.
        auto round = [&](int first, int rows) {
            if (sniffer.BeginRound() != 1) return false;
            const std::string sql = "WITH RECURSIVE n(x) AS (SELECT " + std::to_string(first) +
                                    " UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(first + rows - 1) +
                                    ") INSERT INTO query_snapshot(id, threadid, uptime, host) SELECT x % 97, x, x, "
                                    "printf('%01000d', x) FROM n";
            return sniffer.ExecuteStatement(sql.c_str()) == 1 && sniffer.EndRound() == 1;
        };
        const std::string wal = Data() + "-wal";
        // Below the 256-page checkpoint, then past it: by a little (or by far past the limit).
        ASSERT_TRUE(round(0, 600));
        // The first round must stay below the checkpoint size. Had it been checkpointed already,
        // the second round would start the WAL over and the third would no longer show the
        // restart.
        ASSERT_LT(std::filesystem::file_size(wal), qvtest::kKeptWalCheckpointBytes);
        ASSERT_TRUE(round(2000, c.secondRows));
        const auto before = std::filesystem::file_size(wal);
        ASSERT_GT(before, qvtest::kKeptWalCheckpointBytes);
        // A single row is enough here: the checkpoint came with the previous commit, and it is the
        // next write that goes back to the start of the WAL and applies the limit.
        ASSERT_TRUE(round(10000, 1));
        qvtest::ExpectKeptWalRestarted(before, std::filesystem::file_size(wal), c.cut);
        // The rounds add 600, secondRows and 1 rows, so the cases expect 721 and 1801. Rows lost
        // while the WAL was started over would lower the count.
        EXPECT_EQ(Value("SELECT COUNT(*) FROM query_snapshot"), std::to_string(601 + c.secondRows));
    }
}

}  // namespace
