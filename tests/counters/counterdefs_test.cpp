// The user counter definition file: creation, upgrades of older files, the version rows, the
// conflict marking against a changed shipped file, the digest, the resolved load and the group
// switches that persist across a restart.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxdigest.h"
#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

// "gid:cid,cid;..." of a definition file's counters, groups and counters in text order of their
// ids, as the manager keys them.
std::string Describe(const std::string& path) {
    // The string comparison puts group 10 and group 1001 before group 2, which is what makes the
    // text comparable with Held().
    std::map<std::string, std::vector<std::string>, bool (*)(const std::string&, const std::string&)> groups(
        [](const std::string& a, const std::string& b) { return a < b; });
    // Indexing alone enters the group, so one without counters still shows, as "3:". The next
    // query would likewise enter a group that only counter rows name.
    for (auto& row : Query(path, "SELECT group_id FROM group_master")) groups[row[0]];
    for (auto& row : Query(path, "SELECT group_id, counter_id FROM counter_master")) groups[row[0]].push_back(row[1]);
    std::string out;
    for (auto& group : groups) {
        // Ids are sorted as strings too: 2, 10 and 1001 come out as "10,1001,2".
        std::sort(group.second.begin(), group.second.end());
        if (!out.empty()) out += ";";
        out += group.first + ":";
        for (size_t i = 0; i < group.second.size(); ++i) out += (i ? "," : "") + group.second[i];
    }
    return out;
}

// Reads the upgrade steps back from the log text, in the order they were logged. Exactly four
// characters are taken after the marker, so this holds for versions of the form "1.44".
std::vector<std::string> StepsRun(const std::string& log) {
    std::vector<std::string> steps;
    const std::string marker = "Counter definitions upgraded to ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        steps.push_back(log.substr(at + marker.size(), 4));
    return steps;
}

// The manager's own account of the groups and counters it has loaded, in the format of Describe(),
// so the two can be compared directly.
std::string Held(CounterMgr* mgr) {
    qxString text;
    mgr->DescribeForTest(text);
    return text.GetText();
}

std::string CounterName(CounterMgr* mgr, int group, int counter) {
    qxString name;
    mgr->GetCounterName(group, counter, name);
    return name.GetText();
}

// A missing group or counter gives the default text of a new qxString, so a mismatch here can also
// mean that the counter was not loaded.
std::string PropertyOf(CounterMgr* mgr, int group, int counter, const char* property) {
    CounterGroup* g = mgr->GetGroup(group);
    Counter* c = g ? g->FindCounter(counter) : nullptr;
    qxString value;
    if (c) c->GetPropertyValue(property, value);
    return value.GetText();
}

using CountersDefTest = CountersTest;

TEST_F(CountersDefTest, FreshStartCreatesTheFileAndHoldsTheShippedCounters) {
    CounterMgr* mgr = Start();
    struct stat st {};
    ASSERT_EQ(0, stat(m_user.c_str(), &st));
    // The mask drops the file type bits of st_mode; what remains must be read and write for the
    // owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The ten tables, each as declared.
    std::map<std::string, std::string> declared;
    // SQLite keeps the text of each CREATE TABLE in sqlite_master, so the declarations can be
    // compared word for word. Its internal sqlite_ tables are left out.
    for (auto& row : Query(m_user, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
        declared[row[0]] = row[1];
    EXPECT_EQ(10u, declared.size());
    for (const char* const* sql = CounterMgr::TableStatements(); *sql; ++sql) {
        std::string text = *sql;
        if (text.find("pristine_db") != std::string::npos) continue;
        // SQLite stores the statement without IF NOT EXISTS, so those 14 characters go before the
        // comparison. Each statement that gets here must contain the phrase, as replace() throws
        // on npos, and must have its table name in backquotes.
        text.replace(text.find("IF NOT EXISTS "), 14, "");
        size_t open = text.find('`'), close = text.find('`', open + 1);
        std::string name = text.substr(open + 1, close - open - 1);
        // Indexing gives an empty text for a table that was not created, which fails the
        // comparison under that table's name.
        EXPECT_EQ(text, declared[name]) << name;
    }
    EXPECT_EQ((Rows{{"1.56", "1", "56"}}), Query(m_user, "SELECT * FROM schema_version"));
    EXPECT_EQ((Rows{{"8", "9", "7", "0"}}), Query(m_user, "SELECT * FROM app_version"));
    EXPECT_EQ(Query(ShippedDef(), "SELECT property_id, property_name, property_is_js FROM property_master ORDER BY 1"),
              Query(m_user, "SELECT property_id, property_name, property_is_js FROM property_master ORDER BY 1"));
    // The shipped definitions are not copied into the user file: it starts with no group, counter
    // or content row, while the manager holds the full shipped set.
    EXPECT_EQ("0", Value(m_user, "SELECT (SELECT COUNT(*) FROM group_master) + (SELECT COUNT(*) FROM counter_master) + "
                                 "(SELECT COUNT(*) FROM content)"));
    EXPECT_EQ(Describe(ShippedDef()), Held(mgr));
    EXPECT_EQ("Connections", CounterName(mgr, 23, 1));

    // The second start finds the file at the current version. The log is cleared first so that the
    // checks see only this start's lines.
    ClearLog();
    mgr = Start();
    EXPECT_TRUE(StepsRun(Log()).empty()) << Log();
    EXPECT_TRUE(ErrorLines().empty()) << Log();
    EXPECT_EQ("0", Value(m_user, "SELECT COUNT(*) FROM counter_master"));
    EXPECT_EQ(Describe(ShippedDef()), Held(mgr));
}

// The second fixture is applied on top of the first, giving a file at 1.39 that must get only the
// steps after that version.
TEST_F(CountersDefTest, OlderFilesGetTheNewerStepsInOrder) {
    Exec(m_user, ReadText(FixtureDir() + "/user-1.21.sql"));
    Exec(m_user, ReadText(FixtureDir() + "/user-1.39.sql"));
    CounterMgr* mgr = Start();
    EXPECT_EQ((std::vector<std::string>{"1.44", "1.52", "1.54", "1.56"}), StepsRun(Log()));
    EXPECT_EQ((Rows{{"1.56", "1", "56"}}), Query(m_user, "SELECT * FROM schema_version"));
    // The property turns into a script property during the upgrade, so its plain text v has to
    // become a script array holding that string.
    EXPECT_EQ("[\"v\"]", Value(m_user, "SELECT value FROM content WHERE property_id = 32"));
    EXPECT_EQ("1", Value(m_user, "SELECT property_is_js FROM property_master WHERE property_name = 'YAxisUnitCustom'"));
    EXPECT_EQ("1", Value(m_user, "SELECT COUNT(*) FROM pragma_table_info('counter_master') WHERE name = 'md5'"));
    for (const char* table : {"dashboard_master", "dashboard_singleview", "notification_modified", "app_version"})
        EXPECT_EQ("1", Value(m_user, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'"));
    EXPECT_TRUE(ErrorLines().empty()) << Log();
    // The user's own chart is loaded with the upgraded property.
    EXPECT_EQ("[\"v\"]", PropertyOf(mgr, 1001, 1001, "YAxisUnitCustom"));
}

// Only the first fixture is loaded, so the 1.30 and 1.39 steps run as well, and the properties
// they add must get the same ids as in the shipped catalogue.
TEST_F(CountersDefTest, TheInsertedPropertiesTakeTheCatalogueIds) {
    Exec(m_user, ReadText(FixtureDir() + "/user-1.21.sql"));
    Start();
    EXPECT_EQ((std::vector<std::string>{"1.30", "1.39", "1.44", "1.52", "1.54", "1.56"}), StepsRun(Log()));
    EXPECT_EQ((Rows{{"29", "NotifyTillStableOverride", "0"}, {"31", "YAxisUnit", "1"}}),
              Query(m_user, "SELECT property_id, property_name, property_is_js FROM property_master "
                            "WHERE property_name IN ('NotifyTillStableOverride', 'YAxisUnit') ORDER BY 1"));
    EXPECT_EQ("1", Value(m_user, "SELECT COUNT(*) = COUNT(DISTINCT property_id) FROM property_master"));
}

// The versions are compared as decimals: 1.3 equals 1.30, so neither file gets the 1.30 step and
// both begin at 1.39. Comparing the minor parts as integers, 3 against 30, would run that step for
// the first file only.
TEST_F(CountersDefTest, StoredVersionsCompareAsNumbers) {
    std::vector<std::vector<std::string>> runs;
    for (const char* minor : {"3", "30"}) {
        SCOPED_TRACE(minor);
        std::error_code ec;
        // The error_code form does not throw when there is no file to remove. Each pass needs a
        // new file, since the previous one has been upgraded to 1.56.
        fs::remove(m_user, ec);
        ClearLog();
        Exec(m_user, ReadText(FixtureDir() + "/user-1.21.sql"));
        Exec(m_user, std::string("UPDATE schema_version SET schema_desc = '1.") + minor + "', schema_minor_version = '" +
                         minor + "'");
        Start();
        runs.push_back(StepsRun(Log()));
        EXPECT_EQ("1.56", Value(m_user, "SELECT schema_desc FROM schema_version"));
    }
    EXPECT_EQ((std::vector<std::string>{"1.39", "1.44", "1.52", "1.54", "1.56"}), runs[0]);
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(CountersDefTest, AnEmptyVersionTableTakesTheCreationPath) {
    Exec(m_user, ReadText(FixtureDir() + "/user-1.21.sql"));
    Exec(m_user, ReadText(FixtureDir() + "/user-1.39.sql"));
    // Without a version row nothing tells which steps the file has had, so each step must tolerate
    // its own earlier result. A second pass over the stored text must not wrap it in another
    // array, nor add a property or column again.
    Exec(m_user, "DELETE FROM schema_version");
    Start();
    EXPECT_EQ((Rows{{"1.56", "1", "56"}}), Query(m_user, "SELECT * FROM schema_version"));
    // Every step ran over a file that already had part of it: nothing twice.
    EXPECT_EQ("[\"v\"]", Value(m_user, "SELECT value FROM content WHERE property_id = 32"));
    EXPECT_EQ("1", Value(m_user, "SELECT COUNT(*) = COUNT(DISTINCT property_id) FROM property_master"));
    EXPECT_EQ("1", Value(m_user, "SELECT COUNT(*) FROM pragma_table_info('counter_master') WHERE name = 'md5'"));
}

TEST_F(CountersDefTest, AFailedStepLeavesTheLastGoodVersionAndRunsAgainNextStart) {
    Exec(m_user, ReadText(FixtureDir() + "/user-1.21.sql"));
    Exec(m_user, ReadText(FixtureDir() + "/user-1.39.sql"));
    // The switch is static and outlives the manager, so it must be set back to nullptr before the
    // start that is meant to succeed.
    CounterMgr::SetFailSchemaStepForTest("1.52");
    Start(ShippedDef(), 0);
    // The failure stops the sequence: 1.44 is recorded, and neither 1.52 nor a later step counts
    // as done. The next checks show that the failing step left no partial change in content or
    // property_master.
    EXPECT_EQ((Rows{{"1.44", "1", "44"}}), Query(m_user, "SELECT * FROM schema_version"));
    EXPECT_EQ("v", Value(m_user, "SELECT value FROM content WHERE property_id = 32"));
    EXPECT_EQ("0", Value(m_user, "SELECT COUNT(*) FROM property_master WHERE property_id IN (33, 34, 35)"));
    EXPECT_EQ("0", Value(m_user, "SELECT property_is_js FROM property_master WHERE property_id = 32"));
    EXPECT_EQ(1, Count("Upgrade to 1.52 failed")) << Log();

    CounterMgr::SetFailSchemaStepForTest(nullptr);
    ClearLog();
    Start();
    // The retry picks up at the failed step and does not repeat 1.44.
    EXPECT_EQ((std::vector<std::string>{"1.52", "1.54", "1.56"}), StepsRun(Log()));
    EXPECT_EQ("1.56", Value(m_user, "SELECT schema_desc FROM schema_version"));
    EXPECT_EQ("[\"v\"]", Value(m_user, "SELECT value FROM content WHERE property_id = 32"));
}

TEST_F(CountersDefTest, ANewerFileKeepsItsVersionAndRunsNoStep) {
    Start();
    // One minor version above the program's 1.56 is enough to count as newer.
    Exec(m_user, "UPDATE schema_version SET schema_desc = '1.57', schema_minor_version = '57'");
    ClearLog();
    CounterMgr* mgr = Start();
    EXPECT_EQ((Rows{{"1.57", "1", "57"}}), Query(m_user, "SELECT * FROM schema_version"));
    EXPECT_TRUE(StepsRun(Log()).empty());
    // The version notice is the only error: the file is neither upgraded nor lowered, and the
    // counters still load.
    EXPECT_EQ(1u, ErrorLines().size()) << Log();
    EXPECT_EQ(1, Count("newer than this program's 1.56"));
    EXPECT_EQ(Describe(ShippedDef()), Held(mgr));
}

// Two shipped files: the second changes Warning of 2/1 and the name of 3/2.
class ConflictTest : public CountersTest {
protected:
    // Both trees start equal, so the two edits are the only differences between a.def and b.def.
    // Counter 3/1 is the same in both and serves as the one that must not be marked.
    void SetUp() override {
        CountersTest::SetUp();
        CopyTree((m_dir / "a").string());
        CopyTree((m_dir / "b").string());
        Edit((m_dir / "b/02-connections.txt").string(), "Warning: \"75\"", "Warning: \"70\"");
        Edit((m_dir / "b/03-queries.txt").string(), "name: Slow queries per minute", "name: Slow statements per minute");
        m_a = BuildShipped((m_dir / "a").string(), "a.def");
        m_b = BuildShipped((m_dir / "b").string(), "b.def");
    }
    // The user file made against a, with copies of the listed counters taken from source and
    // the stored md5 of a, at the given program version.
    void UserCopies(const std::string& source, const std::string& where, const std::string& version) {
        std::error_code ec;
        fs::remove(m_user, ec);
        // This start creates the user file with its tables. The manager is destroyed before the
        // rows are written, so the next Start() reads them afresh.
        Start(m_a);
        CounterMgr::DestroyInstance();
        // The stored md5 comes from a even when the content comes from another source, so a copy
        // can look made from a while holding b's text. The where text is used on both
        // counter_master and content, so it may name only columns found in both. The copies with
        // SELECT * need the same column layout in both files.
        Exec(m_user, "ATTACH '" + source + "' AS s; ATTACH '" + m_a + "' AS a;"
                     "INSERT INTO group_master SELECT * FROM s.group_master WHERE group_id IN (SELECT group_id FROM "
                     "s.counter_master WHERE " + where + ");"
                     "INSERT INTO counter_master SELECT * FROM s.counter_master WHERE " + where + ";"
                     "UPDATE counter_master SET md5 = (SELECT md5 FROM a.counter_master x WHERE x.group_id = "
                     "counter_master.group_id AND x.counter_id = counter_master.counter_id);"
                     "INSERT INTO content SELECT * FROM s.content WHERE " + where + ";"
                     "DELETE FROM app_version; INSERT INTO app_version VALUES (" + version + ");");
    }
    // Gives the marked counters as one line, such as "2/1,3/2", or an empty string when none is
    // marked.
    std::string Conflicted() {
        std::string out;
        for (auto& row : Query(m_user, "SELECT group_id || '/' || counter_id FROM counter_master WHERE conflicted = 1 "
                                       "ORDER BY group_id, counter_id"))
            out += (out.empty() ? "" : ",") + row[0];
        return out;
    }

    // Paths of the built shipped files: m_a is the one the user's copies were made against, m_b
    // the changed one that the tests start with.
    std::string m_a, m_b;
};

// 2/1 and 3/2 differ between the two shipped files and 3/1 does not, so one start covers both
// outcomes.
const char kCopies[] = "(group_id = 2 AND counter_id = 1) OR (group_id = 3 AND counter_id IN (1, 2))";

TEST_F(ConflictTest, ChangedShippedCountersMarkTheUserCopiesMadeFromTheOldOnes) {
    UserCopies(m_a, kCopies, "8, 9, 6, 9");
    CounterMgr* mgr = Start(m_b);
    EXPECT_EQ("2/1,3/2", Conflicted());
    // A marked copy is passed over in favour of the shipped counter, so the new 70 is read
    // although the user's row still holds 75.
    EXPECT_EQ("\"70\"", PropertyOf(mgr, 2, 1, "Warning"));
    EXPECT_EQ("Slow statements per minute", CounterName(mgr, 3, 2));
    EXPECT_EQ("Queries per second", CounterName(mgr, 3, 1));
    EXPECT_EQ((Rows{{"8", "9", "7", "0"}}), Query(m_user, "SELECT * FROM app_version"));
}

TEST_F(ConflictTest, AUserCopyEqualToTheNewShippedContentIsNotMarked) {
    // The stored md5 is a's and so differs from b's, but the copy's content already matches b. The
    // digest computed from the content decides, and there is nothing to resolve.
    UserCopies(m_b, "group_id = 2 AND counter_id = 1", "8, 9, 6, 9");
    Start(m_b);
    EXPECT_EQ("", Conflicted());
}

TEST_F(ConflictTest, CurrentOrNewerProgramVersionsMarkNothing) {
    // The first version equals the program's and the second is above it. The copies do differ from
    // b here, so only the version check keeps them unmarked.
    for (const char* version : {"8, 9, 7, 0", "9, 0, 0, 0"}) {
        SCOPED_TRACE(version);
        UserCopies(m_a, kCopies, version);
        CounterMgr* mgr = Start(m_b);
        EXPECT_EQ("", Conflicted());
        EXPECT_EQ("\"75\"", PropertyOf(mgr, 2, 1, "Warning")) << "the user's copy is loaded";
        EXPECT_EQ((Rows{{version[0] == '8' ? "8" : "9", version[0] == '8' ? "9" : "0", version[0] == '8' ? "7" : "0",
                         "0"}}),
                  Query(m_user, "SELECT * FROM app_version"));
    }
}

TEST_F(CountersDefTest, TheDigestSeedJoinsTheValuesInPropertyOrder) {
    std::string path = (m_dir / "digest.def").string();
    std::string schema;
    // The statement naming pristine_db cannot run on this lone file, so the plain property table
    // declaration takes its place.
    for (const char* const* sql = CounterMgr::TableStatements(); *sql; ++sql)
        schema += std::string(std::string(*sql).find("pristine_db") != std::string::npos ? CounterMgr::kPropertyTable
                                                                                        : *sql) + ";";
    Exec(path, schema +
                   "INSERT INTO property_master VALUES (0, 'Zero', 0), (1, 'DocText', 0), (2, 'Value', 1), "
                   "(3, 'AdviceText', 0), (4, 'Warning', 1), (5, 'Critical', 1), (14, 'Formula', 0);"
                   "INSERT INTO group_master (group_id, group_type, group_name, sequence_id) VALUES (7, 0, 'g', 1);"
                   "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name) VALUES (1, 7, 1, 'n');"
                   "INSERT INTO content VALUES (7, 1, 4, ''), (7, 1, 2, 'a');");
    qxSQLite db;
    ASSERT_EQ(1, db.Open(path.c_str(), 1, 1000));
    // The statement handle is kept across the digest calls and passed by address, so it can be
    // reused. It has to be finalized before db goes out of scope.
    sqlite3_stmt* stmt = nullptr;
    auto digest = [&]() {
        qxString md5;
        EXPECT_EQ(1, CounterMgr::ComputeCounterDigest(db, &stmt, 7, 1, md5));
        return std::string(md5.GetText());
    };
    qxString expected;
    // The seed is the counter's name and then its values by property id, whatever order the rows
    // were inserted in. Here property 2 gives a and property 4 is empty; an empty value at the end
    // adds no separator, which leaves "n|a".
    Md5Hex(qxString("n|a"), expected);
    std::string plain = digest();
    EXPECT_EQ(expected.GetText(), plain);
    // The cosmetic properties, a NULL value and a property the catalogue lacks change nothing.
    qxString error;
    ASSERT_EQ(1, db.Exec("INSERT INTO content VALUES (7, 1, 0, 'x'), (7, 1, 1, 'doc'), (7, 1, 3, 'advice'), "
                         "(7, 1, 14, 'f'), (7, 1, 5, NULL), (7, 1, 40, 'unknown')",
                         error));
    EXPECT_EQ(plain, digest());
    // A value before the others in property order comes first.
    ASSERT_EQ(1, db.Exec("UPDATE content SET value = 'c' WHERE property_id = 5", error));
    // With property 5 set, the empty property 4 is no longer last and keeps its place: n, a,
    // nothing, c gives "n|a||c".
    Md5Hex(qxString("n|a||c"), expected);
    EXPECT_EQ(expected.GetText(), digest());
    db.Finalize(&stmt);
}

TEST_F(CountersDefTest, EveryShippedDigestIsWhatTheMarkingRecomputes) {
    Start();
    CounterMgr::DestroyInstance();
    // Each shipped counter becomes a user copy whose stored md5 matches nothing, under an older
    // program version. No copy can then pass on the stored md5, and each must be cleared by
    // recomputing its digest and comparing it with the shipped one.
    Exec(m_user, "ATTACH '" + ShippedDef() + "' AS s;"
                 "INSERT INTO group_master SELECT * FROM s.group_master;"
                 "INSERT INTO counter_master SELECT * FROM s.counter_master;"
                 "UPDATE counter_master SET md5 = 'made from an older shipped file';"
                 "INSERT INTO content SELECT * FROM s.content;"
                 "DELETE FROM app_version; INSERT INTO app_version VALUES (8, 9, 6, 9);");
    Start();
    // Guards the next check, which would also pass if the copies had not been inserted.
    EXPECT_NE("0", Value(m_user, "SELECT COUNT(*) FROM counter_master"));
    EXPECT_EQ("0", Value(m_user, "SELECT COUNT(*) FROM counter_master WHERE conflicted = 1"));
    EXPECT_TRUE(ErrorLines().empty()) << Log();
}

TEST_F(CountersDefTest, ResolvedLoad) {
    Start();
    CounterMgr::DestroyInstance();
    // A user group with the counters 2, 10 and 1001; a user copy of 3/1 whose group has no
    // user row.
    Exec(m_user, "INSERT INTO group_master VALUES (1002, 0, 'Mine', 1, 0, 101000);"
                 "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name) VALUES "
                 "(2, 1002, 3, 'two'), (10, 1002, 1, 'ten'), (1001, 1002, 2, 'thousand one'), (1, 3, 1000, 'Mine too');");
    CounterMgr* mgr = Start();
    std::string held = Held(mgr);
    // Numeric order would give 2,10,1001. The semicolons on both sides pin the whole list, so an
    // extra or missing counter in the group fails too.
    EXPECT_NE(std::string::npos, held.find(";1002:10,1001,2;")) << held;
    // The user's copy of 3/1 is named "Mine too", but without a row for group 3 in the user file
    // it is not used: the shipped counter stays, and no error is logged.
    EXPECT_EQ("Queries per second", CounterName(mgr, 3, 1));
    EXPECT_TRUE(ErrorLines().empty()) << Log();
}

TEST_F(CountersDefTest, AFailingResolvedLoadFallsBackToTheShippedCounters) {
    Start();
    CounterMgr::DestroyInstance();
    // A user copy of a shipped group holding a counter the shipped file does not know.
    Exec(m_user, "INSERT INTO group_master VALUES (2, 0, 'Connections', 1, 0, 2000);"
                 "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name) VALUES (77, 2, 7, 'odd');");
    ClearLog();
    CounterMgr* mgr = Start();
    // Counters of the user's own groups need no shipped counterpart, as ResolvedLoad shows with
    // group 1002. Group 2 is a shipped group, so its counter 77 is looked up there and not found.
    EXPECT_EQ(1, Count("vLoadResolvedCounters: Failed to load counter -- GID: 2; CID: 77")) << Log();
    // One bad counter gives up the whole resolved load, so the manager ends with exactly the
    // shipped set and no part of the user's.
    EXPECT_EQ(Describe(ShippedDef()), Held(mgr));
}

TEST_F(CountersDefTest, GroupSwitchesAndOrderPersistAcrossARestart) {
    CounterMgr* mgr = Start();
    mgr->DisableGroup(3);
    mgr->SetGroupSequence(2, 9999);
    // Both calls write a row to the user file at once. Moving group 2 to 9999 sets dirty, while
    // switching group 3 off changes enabled and leaves dirty at 0.
    EXPECT_EQ((Rows{{"2", "9999", "1", "1"}, {"3", "3000", "0", "0"}}),
              Query(m_user, "SELECT group_id, sequence_id, enabled, dirty FROM group_master ORDER BY 1"));
    mgr = Start();
    // Switching off a group shows on its counters: 3/1 reads as disabled after the restart without
    // a change to the counter itself.
    EXPECT_EQ(0, mgr->IsCounterEnabled(3, 1));
    EXPECT_EQ(1, mgr->IsCounterEnabled(2, 1));
    EXPECT_EQ(9999, mgr->GetGroup(2)->GetSequence());
    mgr->EnableGroup(3);
    // 2000 is the group's original position, so going back to it clears dirty. The rows stay in
    // the user file.
    mgr->SetGroupSequence(2, 2000);
    EXPECT_EQ((Rows{{"2", "2000", "1", "0"}, {"3", "3000", "1", "0"}}),
              Query(m_user, "SELECT group_id, sequence_id, enabled, dirty FROM group_master ORDER BY 1"));
    mgr = Start();
    EXPECT_EQ(1, mgr->IsCounterEnabled(3, 1));
    EXPECT_EQ(2000, mgr->GetGroup(2)->GetSequence());
}

TEST_F(CountersDefTest, LookupsAndEdgeCases) {
    CounterMgr* mgr = Start();
    qxString name("untouched");
    mgr->GetGroupName(2, name);
    EXPECT_STREQ("Connections", name.GetText());
    // An unknown id leaves the caller's string alone, so the name from the previous call is still
    // there. Callers cannot tell a miss from the text.
    mgr->GetGroupName(999, name);
    EXPECT_STREQ("Connections", name.GetText());
    EXPECT_EQ(1, mgr->GetPropertyId("DocText"));
    EXPECT_EQ(35, mgr->GetPropertyId("mailtocritical"));
    // An unknown property name gives 0.
    EXPECT_EQ(0, mgr->GetPropertyId("Nothing"));
    EXPECT_EQ(1, mgr->IsScriptProperty("Value"));

    ClearLog();
    // Each of these calls names something that does not exist. They must log it, return 0 where
    // they return a value, and change neither the file nor the loaded counters.
    mgr->EnableGroup(999);
    EXPECT_EQ(0, mgr->LoadAllCountersFromGroup("No such group", 0, 0));
    EXPECT_EQ(0, mgr->LoadCounter(998, 1, 0, 0));
    qxSQLite db;
    mgr->UseUserDefinitions(db);
    EXPECT_EQ(0, mgr->HandleTransaction(3, db));
    EXPECT_EQ(1, Count("EnableGroup: Group with ID 999 not found"));
    EXPECT_EQ(1, Count("LoadAllCountersFromGroup: Group with name No such group not found"));
    EXPECT_EQ(1, Count("LoadCounter: Group with ID 998 not found"));
    EXPECT_EQ(1, Count("ErrCode:3 ErrMsg:HandleTransaction: Invalid transaction"));
    // Enabling a known group stores a row, as the switch test shows; an unknown id must not create
    // one.
    EXPECT_EQ("0", Value(m_user, "SELECT COUNT(*) FROM group_master")) << "nothing written";
    EXPECT_EQ(Describe(ShippedDef()), Held(mgr));

    // A group whose every counter is conflicted is dropped by a load that wants valid ones.
    Exec(m_user, "INSERT INTO group_master VALUES (1001, 0, 'Stale', 1, 0, 101000);"
                 "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, conflicted) VALUES "
                 "(1001, 1001, 1, 'old', 1);");
    // Dropping the group does not count as a failure: the load still returns 1, logs the group,
    // and IsGroupExists then gives 0. The rows were added while the manager was running, so this
    // call has to read the file again.
    EXPECT_EQ(1, mgr->LoadAllCounters(1, 1));
    EXPECT_EQ(1, Count("LoadAllCounters: No valid counters found group with ID 1001"));
    EXPECT_EQ(0, mgr->IsGroupExists(1001));
}

}  // namespace
}  // namespace counterstest
