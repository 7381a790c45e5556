// Editing custom objects on real definition files: ids never reused, names per kind, the
// read-statement and interval rules, customising a shipped object and going back, enabling,
// a failed write that changes nothing, and keeping or dropping the user's version of a
// conflicted object.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/udomgr.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/buildpaths.h"
#include "tests/common/tempdir.h"

namespace {

using collecttest::ApplySql;

// Rows as "a|b" joined by ";".
std::string Rows(const std::string& path, const std::string& sql) {
    // Opened read-only, so a check can neither create nor alter the file. SQL NULL comes out as
    // NULL, a result without rows as an empty string, and a statement that does not prepare as its
    // error text, so a missing table fails the comparison instead of looking empty.
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "ERROR";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (!out.empty()) out += ";";
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* t = sqlite3_column_text(stmt, i);
                out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
        }
    } else {
        out = std::string("ERROR: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

const char kD12[] = "d12d12d12d12d12d12d12d12d12d12d1";

// Gives each test a shipped file and a path for the user's file in a fresh directory, with a
// manager already started on them. Checks read both sides: Rows looks at the file, Prop at the
// objects the manager holds.
class UdoEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        shipped = dir.path + "/shipped.def";
        local = dir.path + "/Udo.def";
        std::string sql = qvtest::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/collect/fixtures/udo_shipped.sql");
        sql.replace(sql.find("@D12@"), 5, kD12);
        // Property 2 is the collection interval. Object 12 needs the shipped value 60 so that the
        // customising test can move it to 120 and back.
        ASSERT_TRUE(ApplySql(shipped, sql + "INSERT INTO content VALUES (12, 2, '60');"));
        Start();
    }
    // The failure switch is static and outlives the fixture, so it is cleared here even when an
    // ASSERT leaves a test early.
    void TearDown() override { UdoMgr::SetFailContentWriteForTest(0); }
    void Start() {
        // Destroys the old manager before the new one opens the same file. Assignment alone would
        // build the new one first and have two at once.
        mgr.reset();
        mgr = UdoMgr::CreateForTest(local.c_str(), shipped.c_str());
    }
    // Returns the new id or -1. The manager writes the id through its reference argument, which
    // starts at 0, and the 1 after it asks for a new object where Edit passes 0.
    int Add(int type, const std::string& name, const UdoMgr::UdoParams& params, std::string* message = nullptr) {
        int id = 0;
        qxString text;
        int ok = mgr->AddNewUdo(type, params, name.c_str(), id, 1, text);
        if (message) *message = text.GetText();
        return ok ? id : -1;
    }
    int Edit(int type, int id, const std::string& name, const UdoMgr::UdoParams& params, std::string* message = nullptr) {
        qxString text;
        int ok = mgr->AddNewUdo(type, params, name.c_str(), id, 0, text);
        if (message) *message = text.GetText();
        return ok;
    }
    // Reads the object in the manager's memory, not the file. The fallback text keeps a missing
    // object apart from one whose property is empty.
    std::string Prop(int type, const char* name, const char* property) {
        std::shared_ptr<Udo> o = mgr->FindUdo(type, name);
        qxString v;
        if (o) o->GetProperty(property, v);
        return o ? v.GetText() : "<none>";
    }
    static UdoMgr::UdoParams Sql(const std::string& sql, const std::string& interval = "5") {
        return {{"sql", sql}, {"collectionInterval", interval}, {"enabled", "1"}, {"keyColumns", "user"}, {"_action", "Add"}};
    }

    qvtest::TempDir dir{"qv-udoedit"};
    collecttest::MainLogScope log{dir.path};
    std::string shipped, local;
    std::unique_ptr<UdoMgr> mgr;
};

// An id comes from a mark that moves on with each object added, not from the highest id present:
// 1001 is deleted and the next object still gets 1002.
TEST_F(UdoEditTest, IdsAreNeverGivenTwiceAndNamesAreUniquePerKind) {
    EXPECT_EQ(Add(kUdoSql, "conn_by_user", Sql("SELECT user, COUNT(*) AS n FROM information_schema.PROCESSLIST GROUP BY user")), 1000);
    EXPECT_EQ(Add(kUdoSql, "second", Sql("SELECT 2")), 1001);
    qxString message;
    ASSERT_EQ(mgr->DeleteUdo("second", kUdoSql, message), 1) << message.GetText();
    EXPECT_EQ(Add(kUdoSql, "third", Sql("SELECT 3")), 1002);
    Start();  // the mark lives in the file
    EXPECT_EQ(Add(kUdoSql, "fourth", Sql("SELECT 4")), 1003);

    std::string why;
    // Names of one kind are compared without regard to case. The refused add uses up no id, as the
    // next one gets 1004 right after 1003.
    EXPECT_EQ(Add(kUdoSql, "CONN_BY_USER", Sql("SELECT 1"), &why), -1);
    EXPECT_EQ(why, "\"Custom SQL with this name already exists!\"");
    EXPECT_EQ(Add(kUdoSql, "CPUUtilization", Sql("SELECT 1")), 1004);  // an AWS object's name
    EXPECT_EQ(Rows(local, "SELECT id, name FROM udo_master WHERE id >= 1000 ORDER BY id"),
              "1000|conn_by_user;1002|third;1003|fourth;1004|CPUUtilization");
    // The properties that were not passed, servers (4) and purgingInterval (6), get no row, and
    // neither does _action, which is not a property.
    EXPECT_EQ(Rows(local, "SELECT property_id, value FROM content WHERE udo_id = 1000 ORDER BY property_id"),
              "1|1;2|5;3|SELECT user, COUNT(*) AS n FROM information_schema.PROCESSLIST GROUP BY user;5|user");

    EXPECT_EQ(mgr->DeleteUdo("nothing", kUdoSql, message), 0);
    EXPECT_EQ(mgr->EnableOrDisableUdo("nothing", 1, message), 0);
}

TEST_F(UdoEditTest, WritesAndBadIntervalsAreRefusedOnSave) {
    struct Case {
        const char* sql;
        const char* interval;
        const char* because;
    };
    // The name is the same throughout, so a case accepted by mistake would also turn later answers
    // into the duplicate-name message. A WITH statement is judged by its main statement, not by
    // its first word. The interval 5x is refused, not read as 5.
    for (Case c : {Case{"UPDATE t SET a=1", "5", "one read statement"}, Case{"DELETE FROM t", "5", "one read statement"},
                   Case{"DROP TABLE t", "5", "one read statement"}, Case{"SELECT 1; DROP TABLE t", "5", "second statement"},
                   Case{"SELECT a INTO OUTFILE '/tmp/x' FROM t", "5", "OUTFILE"},
                   Case{"WITH t AS (SELECT 1) DELETE FROM mysql.user", "5", "main statement must be a SELECT"},
                   Case{"SELECT 1", "", "collection interval"}, Case{"SELECT 1", "0", "collection interval"},
                   Case{"SELECT 1", "-5", "collection interval"}, Case{"SELECT 1", "5x", "collection interval"}}) {
        std::string why;
        EXPECT_EQ(Add(kUdoSql, "bad", Sql(c.sql, c.interval), &why), -1) << c.sql;
        EXPECT_NE(why.find(c.because), std::string::npos) << c.sql << ": " << why;
    }
    EXPECT_EQ(Rows(local, "SELECT count(*) FROM udo_master"), "0");
    EXPECT_FALSE(mgr->FindSqlUdo("bad"));
}

TEST_F(UdoEditTest, ShippedObjectIsCustomisedAndComesBackWithItsShippedValues) {
    // Just the interval differs from the shipped object, yet content takes all three given
    // properties. The row also takes the shipped digest, which lets a later start tell whether the
    // shipped object has changed since.
    ASSERT_EQ(Edit(kUdoSql, 12, "Twelve", {{"enabled", "0"}, {"collectionInterval", "120"}, {"sql", "SELECT 12 shipped"}}), 1);
    EXPECT_EQ(Rows(local, "SELECT id, name, type, md5, conflicted FROM udo_master"), std::string("12|Twelve|1|") + kD12 + "|0");
    EXPECT_EQ(Rows(local, "SELECT property_id, value FROM content WHERE udo_id = 12 ORDER BY property_id"),
              "1|0;2|120;3|SELECT 12 shipped");
    EXPECT_EQ(Prop(kUdoSql, "Twelve", "collectionInterval"), "120");

    // The shipped values and name again: the customisation goes.
    ASSERT_EQ(Edit(kUdoSql, 12, "twelve", {{"enabled", "0"}, {"collectionInterval", "60"}, {"sql", "SELECT 12 shipped"}}), 1);
    EXPECT_EQ(Rows(local, "SELECT count(*) FROM udo_master"), "0");
    EXPECT_EQ(Rows(local, "SELECT count(*) FROM content"), "0");
    EXPECT_EQ(Prop(kUdoSql, "Twelve", "collectionInterval"), "60");
    EXPECT_EQ(Prop(kUdoSql, "Twelve", "sql"), "SELECT 12 shipped");
}

TEST_F(UdoEditTest, EnablingANeverChangedShippedObjectWritesItsSixProperties) {
    qxString message;
    ASSERT_EQ(mgr->EnableOrDisableUdo("five", 1, message), 1) << message.GetText();
    // Property ids 1 to 6 each get a row, with an empty value where there is nothing to store; the
    // metric properties 7 to 10 are not written.
    EXPECT_EQ(Rows(local, "SELECT property_id, value FROM content WHERE udo_id = 5 ORDER BY property_id"),
              "1|1;2|;3|SELECT 5;4|all;5|;6|");
    EXPECT_EQ(mgr->FindSqlUdo("Five")->IsEnabled(), 1);
    ASSERT_EQ(mgr->EnableOrDisableUdo("five", 0, message), 1);
    EXPECT_EQ(mgr->FindSqlUdo("Five")->IsEnabled(), 0);
}

TEST_F(UdoEditTest, TextIsKeptAsTypedRenamesOntoAnotherNameAreRefusedAndFailedWritesChangeNothing) {
    // Double quotes, backticks and a backslash before a quote would each show a value that was
    // escaped or unescaped on its way to memory or the file.
    const std::string sql = "SELECT \"a\" AS `x`, 'b\\'' AS y";
    const int id = Add(kUdoSql, "quoted", Sql(sql));
    ASSERT_EQ(id, 1000);
    EXPECT_EQ(Prop(kUdoSql, "quoted", "sql"), sql);
    EXPECT_EQ(Rows(local, "SELECT value FROM content WHERE udo_id = 1000 AND property_id = 3"), sql);
    ASSERT_EQ(Add(kUdoSql, "other", Sql("SELECT 2")), 1001);

    std::string why;
    // Other clashes with object 1001 in spite of its case. The refusal must leave that object's
    // SQL alone as well.
    EXPECT_EQ(Edit(kUdoSql, id, "Other", Sql("SELECT 1"), &why), 0);
    EXPECT_EQ(why, "\"Custom SQL with this name already exists!\"");
    EXPECT_EQ(Prop(kUdoSql, "other", "sql"), "SELECT 2");

    const std::string before = Rows(local, "SELECT * FROM content ORDER BY udo_id, property_id");
    UdoMgr::SetFailContentWriteForTest(1);
    EXPECT_EQ(Edit(kUdoSql, id, "renamed", Sql("SELECT 9", "7")), 0);
    EXPECT_EQ(Add(kUdoSql, "never", Sql("SELECT 9")), -1);
    UdoMgr::SetFailContentWriteForTest(0);
    EXPECT_EQ(Rows(local, "SELECT * FROM content ORDER BY udo_id, property_id"), before);
    // The failing write is in content, but the new name and the new row belong to udo_master, so
    // that table must be unchanged too, and so must the objects in memory.
    EXPECT_EQ(Rows(local, "SELECT id, name FROM udo_master ORDER BY id"), "1000|quoted;1001|other");
    EXPECT_EQ(Prop(kUdoSql, "quoted", "sql"), sql);
    EXPECT_FALSE(mgr->FindSqlUdo("renamed"));
    EXPECT_FALSE(mgr->FindSqlUdo("never"));
}

class UdoConflictTest : public UdoEditTest {
protected:
    // A user's version of 12 (SQL) and 40 (MariaDB cloud) from an earlier program, based on
    // other shipped digests: the start marks both conflicted.
    void SetUp() override {
        UdoEditTest::SetUp();
        // The base start has made the tables these rows go into. Marking takes both an md5 that
        // differs from the shipped digest and an app_version older than the program. The insert
        // leaves out the conflicted column, so the 1 checked below comes from the start.
        ASSERT_TRUE(ApplySql(local,
                          "INSERT INTO udo_master (id, name, type, md5) VALUES (12, 'Twelve-mine', 1, 'old12'),"
                          " (40, 'memory_rss', 4, 'old40');"
                          "INSERT INTO content VALUES (12, 1, '1'), (12, 2, '30'), (12, 3, 'SELECT 12 mine'),"
                          " (40, 1, '0'), (40, 7, 'container_memory_rss');"
                          "DELETE FROM app_version; INSERT INTO app_version VALUES ('8', '9', '6', '0');"));
        Start();
        ASSERT_EQ(Rows(local, "SELECT id, conflicted FROM udo_master ORDER BY id"), "12|1;40|1");
    }
};

TEST_F(UdoConflictTest, KeepingTheUserVersionClearsTheConflictForGood) {
    qxString list, error, message;
    EXPECT_EQ(mgr->LoadUnresolvedUdos(list), 1);
    EXPECT_NE(std::string(list.GetText()).find("\"name\": \"Twelve-mine\""), std::string::npos) << list.GetText();
    EXPECT_EQ(mgr->GetUnResolvedUdoCount(error), 2);
    EXPECT_EQ(Prop(kUdoSql, "Twelve", "sql"), "SELECT 12 shipped");  // held in its shipped form

    // While in conflict the object is held under its shipped name, so Twelve is given here and not
    // Twelve-mine. The second call passes 0 as the id and must find its object by name.
    ASSERT_EQ(mgr->AcceptUserChanges(12, {"Twelve"}, kUdoSql, message), 1) << message.GetText();
    ASSERT_EQ(mgr->AcceptUserChanges(0, {"memory_rss"}, kUdoSky, message), 1) << message.GetText();
    // Accepting replaces the old md5 with the current shipped digest, so a later comparison finds
    // no difference.
    EXPECT_EQ(Rows(local, "SELECT id, conflicted, md5 FROM udo_master ORDER BY id"),
              std::string("12|0|") + kD12 + ";40|0|aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa40");
    EXPECT_EQ(Prop(kUdoSql, "Twelve-mine", "sql"), "SELECT 12 mine");
    EXPECT_EQ(Prop(kUdoSql, "Twelve", "sql"), "<none>");
    EXPECT_EQ(Prop(kUdoSky, "memory_rss", "enabled"), "0");
    EXPECT_EQ(mgr->GetUnResolvedUdoCount(error), 0);

    Start();  // a later start of a newer program does not mark them again
    EXPECT_EQ(Rows(local, "SELECT id, conflicted FROM udo_master ORDER BY id"), "12|0;40|0");
    EXPECT_EQ(Prop(kUdoSql, "Twelve-mine", "sql"), "SELECT 12 mine");
}

TEST_F(UdoConflictTest, DiscardingBringsTheShippedFormBack) {
    qxString message;
    // Here the user's own name from the file is given, unlike in the accepting test. The user's
    // rows go, and the shipped object keeps the place it held during the conflict.
    ASSERT_EQ(mgr->DiscardUserChanges({"Twelve-mine"}, kUdoSql, message), 1) << message.GetText();
    ASSERT_EQ(mgr->DiscardUserChanges({"memory_rss"}, kUdoSky, message), 1) << message.GetText();
    EXPECT_EQ(Rows(local, "SELECT count(*) FROM udo_master"), "0");
    EXPECT_EQ(Prop(kUdoSql, "Twelve", "sql"), "SELECT 12 shipped");
    EXPECT_EQ(Prop(kUdoSky, "memory_rss", "enabled"), "1");
    EXPECT_EQ(mgr->DiscardUserChanges({"nothing"}, kUdoSql, message), 0);
    // Kinds run from 1 to 4, so 7 is refused like an unknown name.
    EXPECT_EQ(mgr->DiscardUserChanges({"Twelve"}, 7, message), 0);
}

}  // namespace
