// The custom-object manager's start-up on real files: the user's file created and prepared,
// schema steps, conflict marking across program versions, the merge of the user's and the
// shipped definitions, and the shipped file written by the build.
#include "collect/udomgr.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxprogramversion.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/buildpaths.h"
#include "tests/common/tempdir.h"

namespace {

std::string Fixture(const char* name) {
    return qvtest::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/collect/fixtures/" + name);
}

using collecttest::ApplySql;

// Rows as "a|b" lines; "ERROR: ..." when the statement fails.
std::string Query(const std::string& path, const std::string& sql) {
    // Read-only, so a check cannot create the file it asks about. Each row ends in a newline: no
    // rows give an empty string, a single empty value gives one newline, and the expected texts
    // depend on that difference.
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "ERROR: open";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        out = std::string("ERROR: ") + sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) out += "|";
                const unsigned char* t = sqlite3_column_text(stmt, i);
                out += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out += "\n";
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

std::string Property(const std::shared_ptr<Udo>& udo, const char* name) {
    // A missing object and a missing property both give an empty string, so an expected empty
    // value does not prove that the object exists.
    qxString value;
    if (udo) udo->GetProperty(name, value);
    return value.GetText();
}

std::string Md5(const std::shared_ptr<Udo>& udo) {
    qxString value;
    if (udo) udo->GetMd5(value);
    return value.GetText();
}

std::vector<std::string> Names(const UdoMgr& mgr, int type) {
    // Pairs of id and name in the order GetUdos returns them, so the expected lists check the
    // sorting too.
    std::vector<std::shared_ptr<Udo>> list;
    mgr.GetUdos(type, list);
    std::vector<std::string> names;
    for (const auto& u : list) {
        qxString name;
        u->GetName(name);
        names.push_back(std::to_string(u->GetId()) + ":" + name.GetText());
    }
    return names;
}

const char kD1[] = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";
const char kD2[] = "d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2";

// Lays out res for the shipped file and config for the user's, but creates neither file. A test
// picks its starting state by calling MakeShipped, MakeLocal or ApplySql before Start.
class UdoDefinitionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        mkdir((dir.path + "/res").c_str(), 0755);
        mkdir((dir.path + "/config").c_str(), 0750);
        local = dir.path + "/config/Udo.def";
        shipped = dir.path + "/res/Udo.def";
    }

    void MakeShipped(const char* d12) {
        // The conflict test calls this again for a second version of the file. The old one has to
        // go first, since the fixture builds its tables from nothing.
        unlink(shipped.c_str());
        std::string sql = Fixture("udo_shipped.sql");
        size_t at = sql.find("@D12@");
        sql.replace(at, 5, d12);
        ASSERT_TRUE(ApplySql(shipped, sql));
    }

    // The caller owns the manager. A result that is not kept is destroyed at the end of the
    // statement, which MakeLocal uses to get a prepared file with no manager on it.
    std::unique_ptr<UdoMgr> Start() { return UdoMgr::CreateForTest(local.c_str(), shipped.c_str()); }

    // A user's file prepared by a first start, then given rows as the editing actions write
    // them and the app_version of the program that last ran.
    void MakeLocal(const std::string& rows, const char* appVersion) {
        Start();
        ASSERT_TRUE(ApplySql(local, rows));
        std::string v = appVersion;
        std::string sql = "DELETE FROM app_version; INSERT INTO app_version VALUES (";
        for (size_t i = 0, start = 0; i < 4; ++i) {
            size_t dot = v.find('.', start);
            sql += (i ? ", '" : "'") + v.substr(start, dot - start) + "'";
            start = dot + 1;
        }
        ASSERT_TRUE(ApplySql(local, sql + ")"));
    }

    qvtest::TempDir dir{"qv-udomgr"};
    collecttest::MainLogScope log{dir.path};
    std::string local, shipped;
};

TEST_F(UdoDefinitionsTest, FirstStartPreparesTheUserFileAndLoadsTheShippedObjects) {
    // Uses the file made by the build, not the fixture, and copies it to a directory of its own so
    // that its bytes can be compared after the manager has run on it.
    std::string built = std::string(QV_BINARY_DIR) + "/res/Udo.def";
    std::string bytes = qvtest::ReadFile(built);
    ASSERT_FALSE(bytes.empty()) << built;
    qvtest::TempDir res{"qv-udores"};
    shipped = res.Write("Udo.def", bytes);
    {
        auto mgr = Start();
        struct stat st;
        ASSERT_EQ(0, stat(local.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_EQ("app_version\ncontent\nproperty_master\nschema_version\nudo_master\n",
                  Query(local, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
        // SQLite's own indexes for keys have no sql text, so the filter leaves the one that was
        // created by name.
        EXPECT_EQ("unique_property\n", Query(local, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"));
        EXPECT_EQ(Query(shipped, "SELECT * FROM property_master ORDER BY 1"),
                  Query(local, "SELECT * FROM property_master ORDER BY 1"));
        EXPECT_EQ("1.07|1|07\n", Query(local, "SELECT * FROM schema_version"));
        // This is the running program's version, so the expected text has to follow when that
        // version changes.
        EXPECT_EQ("8|9|7|0\n", Query(local, "SELECT * FROM app_version"));
        // Shipped objects are not copied into the user's file; they join its rows in memory at the
        // start.
        EXPECT_EQ("0|0\n", Query(local, "SELECT (SELECT COUNT(*) FROM udo_master), (SELECT COUNT(*) FROM content)"));

        // Exactly the shipped objects of each kind, each with its shipped digest and properties.
        for (int type = kUdoSql; type <= kUdoSky; ++type) {
            // Sorted by name without case, the order expected from GetUdos, because the two texts
            // are compared whole.
            std::string expected = Query(shipped, "SELECT id, name, md5 FROM udo_master WHERE type = " +
                                                      std::to_string(type) + " ORDER BY name COLLATE NOCASE");
            std::vector<std::shared_ptr<Udo>> list;
            mgr->GetUdos(type, list);
            std::string got;
            for (const auto& u : list) {
                qxString name;
                u->GetName(name);
                got += std::to_string(u->GetId()) + "|" + name.GetText() + "|" + Md5(u) + "\n";
            }
            EXPECT_EQ(expected, got) << "type " << type;
            // Two empty texts would also be equal, so each kind must hold something.
            EXPECT_FALSE(got.empty()) << "type " << type;
        }
        auto sizes = mgr->FindUdo(kUdoSql, "SCHEMA SIZES");
        ASSERT_TRUE(sizes);
        EXPECT_EQ("0", Property(sizes, "enabled"));
        EXPECT_EQ("table_schema", Property(sizes, "keyColumns"));
        qxString id;
        EXPECT_EQ(1, mgr->GetPropertyId("metricValueType", id));
        EXPECT_STREQ("10", id.GetText());
    }
    EXPECT_EQ(bytes, qvtest::ReadFile(shipped));
    // A second start of the same program finds nothing to prepare, so both files must stay the
    // same byte for byte. The inner scopes end each manager before the bytes are read.
    std::string first = qvtest::ReadFile(local);
    {
        auto again = Start();
        EXPECT_EQ(6, again->GetUdoCount(kUdoAws));
    }
    EXPECT_EQ(first, qvtest::ReadFile(local));
    EXPECT_EQ(bytes, qvtest::ReadFile(shipped));
}

TEST_F(UdoDefinitionsTest, MissingShippedFileLogsItsPathOnceAndCreatesNothingThere) {
    {
        // MakeShipped was not called, so there is no file at the shipped path. The property names
        // are missing then too, not just the objects.
        auto mgr = Start();
        for (int type = kUdoSql; type <= kUdoSky; ++type) EXPECT_EQ(0, mgr->GetUdoCount(type));
        qxString id;
        EXPECT_EQ(0, mgr->GetPropertyId("sql", id));
    }
    struct stat st;
    // SQLite can create a missing file while opening it, so this checks that the start left
    // nothing at the shipped path.
    EXPECT_NE(0, stat(shipped.c_str(), &st));
    std::string text = log.Text();
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(1u, lines) << text;
    EXPECT_NE(std::string::npos, text.find(shipped)) << text;
}

TEST_F(UdoDefinitionsTest, OldSchemaRunsEveryStepInOrder) {
    MakeShipped(kD1);
    // The file has to get from 1.04 to 1.07. Its old row ends up with an empty md5 and conflicted
    // 0, the values of an object that has no shipped counterpart.
    ASSERT_TRUE(ApplySql(local, Fixture("udo_local_1_04.sql")));
    auto mgr = Start();
    EXPECT_EQ("1.07|1|07\n", Query(local, "SELECT * FROM schema_version"));
    EXPECT_EQ("1000|Old custom|1||0\n", Query(local, "SELECT id, name, type, md5, conflicted FROM udo_master"));
    EXPECT_EQ("7|metricType\n8|metricKind\n9|metricUnit\n10|metricValueType\n",
              Query(local, "SELECT * FROM property_master WHERE property_id > 6 ORDER BY 1"));
    EXPECT_EQ("8|9|7|0\n", Query(local, "SELECT * FROM app_version"));
    auto old = mgr->FindUdo(kUdoSql, "old custom");
    ASSERT_TRUE(old);
    EXPECT_EQ("SELECT 1000", Property(old, "sql"));
    EXPECT_EQ("", Md5(old));
}

TEST_F(UdoDefinitionsTest, FailingStepKeepsItsVersionAndTheNextStartResumes) {
    MakeShipped(kD1);
    ASSERT_TRUE(ApplySql(local, Fixture("udo_local_1_04.sql")));
    UdoMgr::SetFailingSchemaStepForTest("1.06");
    {
        auto mgr = Start();
        // The switch is static, so it is cleared as soon as this start is over; the second start
        // must be able to run the step.
        UdoMgr::SetFailingSchemaStepForTest(nullptr);
        // The version is stored step by step: 1.05 took effect and stays recorded, 1.06 did not.
        // The next start therefore goes on from 1.05.
        EXPECT_EQ("1.05|1|05\n", Query(local, "SELECT * FROM schema_version"));
        EXPECT_EQ("1000|1\n", Query(local, "SELECT id, type FROM udo_master"));
        // Comparing the position with 0 asks for a text that begins with ERROR: the md5 column
        // must not exist yet.
        EXPECT_EQ(0u, Query(local, "SELECT md5 FROM udo_master").find("ERROR"));
        EXPECT_EQ("6\n", Query(local, "SELECT MAX(property_id) FROM property_master"));
        // The failed step does not stop the loading, so the user's object is there even without
        // the later columns.
        EXPECT_TRUE(mgr->FindUdo(kUdoSql, "Old custom"));
    }
    EXPECT_TRUE(log.Has("Udo.def schema step 1.06 failed")) << log.Text();
    auto mgr = Start();
    EXPECT_EQ("1.07|1|07\n", Query(local, "SELECT * FROM schema_version"));
    EXPECT_EQ("1000||0\n", Query(local, "SELECT id, md5, conflicted FROM udo_master"));
    EXPECT_EQ("10\n", Query(local, "SELECT MAX(property_id) FROM property_master"));
}

TEST_F(UdoDefinitionsTest, NewerFileIsOnlyRead) {
    MakeShipped(kD1);
    // Version 1.08 is above the 1.07 this program writes. The objects still load and merge, with
    // Five mine taking the place of the shipped Five, but nothing in the file may be written, so
    // its bytes are compared.
    ASSERT_TRUE(ApplySql(local, Fixture("udo_local_1_08.sql")));
    std::string before = qvtest::ReadFile(local);
    auto mgr = Start();
    EXPECT_EQ(before, qvtest::ReadFile(local));
    EXPECT_EQ("SELECT 1001", Property(mgr->FindUdo(kUdoSql, "Newer custom"), "sql"));
    EXPECT_EQ("SELECT 5 mine", Property(mgr->FindUdo(kUdoSql, "Five mine"), "sql"));
    EXPECT_FALSE(mgr->FindUdo(kUdoSql, "Five"));
    EXPECT_TRUE(mgr->FindUdo(kUdoSql, "Seven"));
}

struct ConflictCase {
    const char* what;
    const char* shippedDigest;  // of id 12 in the new shipped file
    const char* appVersion;     // the user's file's app_version before the start
    int conflicted12;
    const char* sql12;          // the version the map holds
};

TEST_F(UdoDefinitionsTest, ConflictsAreMarkedOnceAfterAProgramUpgrade) {
    // A conflict takes both an older app_version and a digest that differs by more than letter
    // case. The first case has both, and each of the others lacks one of them.
    const ConflictCase cases[] = {
        {"shipped digest changed", kD2, "8.9.6.9", 1, "SELECT 12 shipped"},
        {"shipped digest unchanged", kD1, "8.9.6.9", 0, "SELECT 12 mine"},
        {"same program version", kD2, "8.9.7.0", 0, "SELECT 12 mine"},
        {"digest differs in letter case only", "D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1", "8.9.6.9", 0, "SELECT 12 mine"},
    };
    for (const ConflictCase& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(local.c_str());
        // Plays an upgrade: a first start with digest kD1, a user's row based on that digest, then
        // a shipped file with the digest of the case before the start under test.
        MakeShipped(kD1);
        MakeLocal(std::string("INSERT INTO udo_master (id, name, type, md5) VALUES (12, 'Twelve', 1, '") + kD1 +
                      "'), (1000, 'Mine', 1, '');"
                      "INSERT INTO content VALUES (12, 1, '1'), (12, 3, 'SELECT 12 mine'), (1000, 3, 'SELECT 1000');",
                  c.appVersion);
        MakeShipped(c.shippedDigest);
        auto mgr = Start();
        // Ordered by id, so 12 comes first. The 0 after it is object 1000, which has no shipped
        // version to be in conflict with.
        EXPECT_EQ(std::to_string(c.conflicted12) + "\n0\n",
                  Query(local, "SELECT conflicted FROM udo_master ORDER BY id"));
        // The version is stored whatever the outcome, so the next start of the same program
        // compares nothing.
        EXPECT_EQ("8|9|7|0\n", Query(local, "SELECT * FROM app_version"));
        auto twelve = mgr->FindUdo(kUdoSql, "Twelve");
        EXPECT_EQ(c.sql12, Property(twelve, "sql"));
        // The object carries the digest of the shipped file even when the user's version is
        // loaded, and in the last case in the shipped file's capitals. The newline is the one
        // Query puts after a row.
        EXPECT_EQ(Query(shipped, "SELECT md5 FROM udo_master WHERE id = 12"), Md5(twelve) + "\n");
        EXPECT_EQ("SELECT 1000", Property(mgr->FindUdo(kUdoSql, "Mine"), "sql"));
    }
}

TEST_F(UdoDefinitionsTest, MergeFollowsTheUserAndShippedRows) {
    MakeShipped(kD1);
    // With the running program's version no digests are compared, so the conflicted values in
    // these rows decide. Property 3 is the SQL, 7 the metric type.
    MakeLocal(
        // 5: the user's version, unconflicted, renamed. 7: conflicted (the shipped one loads).
        // 9: conflicted, its shipped row gone. 1000/1001: names equal but for case.
        // 1002: AWS. 30: a user's version of a shipped GCS object.
        "INSERT INTO udo_master (id, name, type, md5, conflicted) VALUES "
        "(5, 'Five renamed', 1, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa5', 0),"
        "(7, 'Seven', 1, 'old', 1),"
        "(9, 'Nine', 1, 'gone', 1),"
        "(1000, 'dup', 1, '', 0), (1001, 'DUP', 1, '', 0),"
        "(1002, 'ReadIOPS', 2, '', 0),"
        "(30, 'cpu_utilization', 3, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa30', 0);"
        "INSERT INTO content VALUES (5, 3, 'SELECT 5 mine'), (7, 3, 'SELECT 7 mine'), (9, 3, 'SELECT 9'),"
        "(1000, 3, 'SELECT 1000'), (1001, 3, 'SELECT 1001'), (1002, 1, '1'),"
        "(30, 1, '0'), (30, 7, 'mine');",
        "8.9.7.0");
    auto mgr = Start();
    // Sorted by name without case, so ids play no part in the order. Of dup and DUP just one can
    // be held, and it is the one with the higher id.
    EXPECT_EQ((std::vector<std::string>{"1001:DUP", "5:Five renamed", "9:Nine", "7:Seven", "12:Twelve"}),
              Names(*mgr, kUdoSql));
    EXPECT_EQ("SELECT 5 mine", Property(mgr->FindUdo(kUdoSql, "five RENAMED"), "sql"));
    EXPECT_EQ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa5", Md5(mgr->FindUdo(kUdoSql, "Five renamed")));
    EXPECT_FALSE(mgr->FindUdo(kUdoSql, "Five"));
    // Object 7 is in conflict, so the shipped SQL loads and its flag stays set. Object 9 has no
    // shipped row left: the user's version loads, with an empty digest in memory and the flag
    // cleared in the file.
    EXPECT_EQ("SELECT 7", Property(mgr->FindUdo(kUdoSql, "Seven"), "sql"));
    EXPECT_EQ("SELECT 9", Property(mgr->FindUdo(kUdoSql, "Nine"), "sql"));
    EXPECT_EQ("", Md5(mgr->FindUdo(kUdoSql, "Nine")));
    EXPECT_EQ("0\n", Query(local, "SELECT conflicted FROM udo_master WHERE id = 9"));
    EXPECT_EQ("1\n", Query(local, "SELECT conflicted FROM udo_master WHERE id = 7"));
    EXPECT_EQ("SELECT 1001", Property(mgr->FindUdo(kUdoSql, "dup"), "sql"));
    EXPECT_EQ((std::vector<std::string>{"20:CPUUtilization", "1002:ReadIOPS"}), Names(*mgr, kUdoAws));
    EXPECT_FALSE(mgr->FindUdo(kUdoSql, "ReadIOPS"));
    EXPECT_EQ("mine", Property(mgr->FindUdo(kUdoGcs, "cpu_utilization"), "metricType"));
    EXPECT_EQ((std::vector<std::string>{"40:memory_rss"}), Names(*mgr, kUdoSky));
    qxString id;
    EXPECT_EQ(1, mgr->GetPropertyId("SQL", id));
    EXPECT_STREQ("3", id.GetText());
}

// ---------------------------------------------------------------------------------------------
// The shipped file of the build and its builder

std::string Tool() { return std::string(QV_BINARY_DIR) + "/tools/qv_udodef"; }

int RunTool(const std::string& out, const std::string& dir) {
    // Single quotes keep a path with blanks together for the shell. The result is the raw status
    // from system, so the tests ask just for zero or not zero.
    std::string cmd = "'" + Tool() + "' '" + out + "' '" + dir + "' 2>/dev/null";
    return system(cmd.c_str());
}

std::map<std::string, std::string> Digests(const std::string& def) {
    std::map<std::string, std::string> out;
    std::string rows = Query(def, "SELECT id, md5 FROM udo_master");
    size_t start = 0;
    while (start < rows.size()) {
        size_t end = rows.find('\n', start);
        std::string line = rows.substr(start, end - start);
        size_t bar = line.find('|');
        out[line.substr(0, bar)] = line.substr(bar + 1);
        start = end + 1;
    }
    return out;
}

TEST(UdoDefBuildTest, BuiltFileHoldsPropertiesObjectsAndDigests) {
    std::string def = std::string(QV_BINARY_DIR) + "/res/Udo.def";
    EXPECT_EQ("1|enabled\n2|collectionInterval\n3|sql\n4|servers\n5|keyColumns\n6|purgingInterval\n"
              "7|metricType\n8|metricKind\n9|metricUnit\n10|metricValueType\n",
              Query(def, "SELECT * FROM property_master ORDER BY 1"));
    // One count over the forbidden forms: ids outside 1 to 999, kinds outside 1 to 4, digests that
    // are not 32 lower-case hex digits. Ids from 1000 up belong to the user's own objects.
    EXPECT_EQ("0\n", Query(def, "SELECT COUNT(*) FROM udo_master WHERE id >= 1000 OR id < 1 OR type NOT BETWEEN 1 AND 4 "
                                "OR LENGTH(md5) <> 32 OR md5 GLOB '*[^0-9a-f]*'"));
    EXPECT_EQ("1\n2\n3\n4\n", Query(def, "SELECT DISTINCT type FROM udo_master ORDER BY 1"));
    EXPECT_EQ("0\n", Query(def, "SELECT COUNT(*) FROM udo_master WHERE id NOT IN (SELECT udo_id FROM content)"));
    // The default SQL objects run only when asked for.
    EXPECT_EQ("0\n", Query(def, "SELECT COUNT(*) FROM udo_master u JOIN content c ON c.udo_id = u.id "
                                "AND c.property_id = 1 WHERE u.type = 1 AND c.value <> '0'"));
}

TEST(UdoDefBuildTest, DigestFollowsTheObjectAlone) {
    qvtest::TempDir dir{"qv-udodef"};
    std::string src = dir.path + "/udo";
    std::string cmd = "cp -r '" + std::string(QV_SOURCE_DIR) + "/res/udo' '" + src + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
    ASSERT_EQ(0, RunTool(dir.path + "/a.def", src));
    // Two runs with different output names and the build's own file must agree, so the digest
    // cannot depend on the path or the time of the run.
    ASSERT_EQ(0, RunTool(dir.path + "/b.def", src));
    auto a = Digests(dir.path + "/a.def");
    EXPECT_EQ(a, Digests(dir.path + "/b.def"));
    EXPECT_EQ(a, Digests(std::string(QV_BINARY_DIR) + "/res/Udo.def"));

    // One property of object 2 changed: its digest alone changes.
    std::string file = src + "/002-connections-per-user.udo";
    std::string text = qvtest::ReadFile(file);
    size_t at = text.find("collectionInterval: 300");
    ASSERT_NE(std::string::npos, at);
    text.replace(at, 24, "collectionInterval: 301");
    qvtest::WriteFileAtomic(file, text);
    ASSERT_EQ(0, RunTool(dir.path + "/c.def", src));
    auto c = Digests(dir.path + "/c.def");
    // Checked before the loop because c[...] adds an empty entry for a missing id, which would
    // pass as a changed digest for object 2.
    ASSERT_EQ(a.size(), c.size());
    for (const auto& kv : a) {
        if (kv.first == "2")
            EXPECT_NE(kv.second, c[kv.first]);
        else
            EXPECT_EQ(kv.second, c[kv.first]) << "id " << kv.first;
    }
}

TEST(UdoDefBuildTest, BadSourcesAreRefused) {
    // Each text becomes one more file in a copy of the real sources, so a refusal comes from that
    // file. Id 9 has to stay free in those sources, while id 1 and the name SCHEMA SIZES have to
    // be taken.
    const struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"unknown property", "id: 9\nname: x\ntype: 1\ncolour: red\n"},
        {"user id range", "id: 1000\nname: x\ntype: 1\n"},
        {"kind", "id: 9\nname: x\ntype: 5\n"},
        {"duplicate id", "id: 1\nname: other\ntype: 1\n"},
        {"duplicate name of a kind", "id: 9\nname: SCHEMA SIZES\ntype: 1\n"},
        {"no name", "id: 9\ntype: 1\n"},
        {"not a field", "id: 9\nname: x\ntype: 1\njust text\n"},
    };
    for (const auto& c : cases) {
        qvtest::TempDir dir{"qv-udodef"};
        std::string src = dir.path + "/udo";
        std::string cmd = "cp -r '" + std::string(QV_SOURCE_DIR) + "/res/udo' '" + src + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        qvtest::WriteFileAtomic(src + "/900-bad.udo", c.text);
        std::string out = dir.path + "/x.def";
        EXPECT_NE(0, RunTool(out, src)) << c.what;
        struct stat st;
        // A refused run must leave no output file behind, not even a partial one.
        EXPECT_NE(0, stat(out.c_str(), &st)) << c.what;
    }
}

}  // namespace
