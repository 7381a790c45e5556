// Saving counters into the user's definition file (ids, sequences, values, defaults, one
// transaction) and reloading one counter.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

// Saves counters through the manager and checks both sides of the result: the rows in the user's
// file, read by separate queries, and the copy held by the group in memory. Tests that need
// existing rows start the manager once so that the file gets its tables, destroy it, insert the
// rows, and start again to load them. A save with counter id 0 makes a new counter, and a save
// with an existing id updates that one. The last test calls the group's own loader on a second
// connection.
class SaveTest : public CountersTest {
protected:
    // The caller's property table of a save: entry name to value text.
    struct Table {
        // Set passes in a new string for each entry, and DeleteEntry is given to the dictionary to
        // release them, so a Table must outlive the save that reads it.
        qxDictionary entries{0, qxDictionary::DeleteEntry};
        Table& Set(const char* name, const char* value) {
            entries.Insert(name, new qxString(value));
            return *this;
        }
    };
    // Flattens a result into one string, with commas between columns and semicolons between rows,
    // so a whole table compares in one EXPECT. No rows give an empty string. The query needs an
    // ORDER BY where several rows can come back.
    std::string Rows(const std::string& sql) {
        std::string out;
        for (auto& row : Query(m_user, sql)) {
            if (!out.empty()) out += ";";
            for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + row[i];
        }
        return out;
    }
};

TEST_F(SaveTest, NewCountersTakeTheNextIdAndSequenceOfTheirGroup) {
    Start();
    CounterMgr::DestroyInstance();
    // Inserted while no manager is running, so the next start is what loads them. The ids 120 and
    // 7 and the sequences 3000 and 700 lie below the range for new counters: the first save still
    // gets id 1001 and sequence 101000, the second 1002 and 102000.
    Exec(m_user, "INSERT INTO group_master VALUES (1001, 0, 'Mine', 1, 0, 101000);"
                 "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name) VALUES "
                 "(120, 1001, 3000, 'old'), (7, 1001, 700, 'older');");
    CounterMgr* mgr = Start();
    Table first, second;
    first.Set("Value", "\"1\"").Set("Enabled", "1");
    second.Set("Value", "\"2\"").Set("Enabled", "0");
    // "mine" finds the group stored as "Mine", so group names match without regard to case and no
    // second group appears.
    EXPECT_EQ(1, mgr->SaveCounterToGroup(first.entries, "mine", "first", 0, 0));
    EXPECT_EQ(1, mgr->SaveCounterToGroup(second.entries, "Mine", "second", 0, 0));
    EXPECT_EQ("1001,101000,first,1;1002,102000,second,0",
              Rows("SELECT counter_id, sequence_id, counter_name, enabled FROM counter_master WHERE counter_id > 1000 "
                   "ORDER BY 1"));
    CounterGroup* group = mgr->GetGroup(1001);
    ASSERT_NE(nullptr, group);
    // Read from the same manager without a restart: a save must update the memory copy along with
    // the file.
    EXPECT_EQ(102000, group->GetCounterSequence(1002));
    EXPECT_EQ(0, mgr->IsCounterEnabled(1001, 1002));
    EXPECT_EQ(1, mgr->IsCounterEnabled(1001, 1001));
}

// The id continues from the highest of any type, but the sequence only within the group's own
// type. With 1003 (type 0, sequence 102000) and 1004 (type 1, sequence 200000) the new type 0
// group gets id 1005 and sequence 103000.
TEST_F(SaveTest, NewGroupsTakeTheNextIdAndTheSequenceOfTheirType) {
    struct Case {
        const char* name;
        const char* setup;
        const char* row;
    } cases[] = {
        {"first user group", "", "1001,0,101000,1"},
        {"after groups up to 1004",
         "INSERT INTO group_master VALUES (1003, 0, 'a', 1, 0, 102000), (1004, 1, 'b', 1, 0, 200000);"
         "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name) VALUES (1001, 1003, 1, 'x'), "
         "(1001, 1004, 1, 'y');",
         "1005,0,103000,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case begins without a user file, otherwise the group saved by the previous case
        // would be found and reused.
        fs::remove(m_user, ec);
        Start();
        CounterMgr::DestroyInstance();
        if (*c.setup) Exec(m_user, c.setup);
        CounterMgr* mgr = Start();
        Table table;
        table.Set("Value", "\"1\"");
        EXPECT_EQ(1, mgr->SaveCounterToGroup(table.entries, "Brand new", "c", 0, 0));
        EXPECT_EQ(c.row, Rows("SELECT group_id, group_type, sequence_id, enabled FROM group_master "
                              "WHERE group_name = 'Brand new'"));
        CounterGroup* group = mgr->GetGroupByName("brand NEW");
        ASSERT_NE(nullptr, group);
        EXPECT_EQ(1, group->FindCounterIdByName("C") > 1000);
    }
}

TEST_F(SaveTest, ValuesRoundTripAndDefaultsAreWrittenOnlyOverAnotherValue) {
    CounterMgr* mgr = Start();
    // Mixes both kinds of quotes and a doubled single quote, which would come back changed or
    // break the statement if the value were put into SQL without proper quoting.
    const char* tricky = "x == 'a' ? \"b\" : 'c''d'";
    Table table;
    // Only Value may reach the content table. MailAlert "no" equals the default although its case
    // differs, Catalog holds its default, name and Sequence are details of the counter, and
    // DocText is empty.
    table.Set("Value", tricky).Set("MailAlert", "no").Set("Catalog", "MySQL").Set("name", "ignored").Set("Sequence", "5")
        .Set("DocText", "");
    ASSERT_EQ(1, mgr->SaveCounterToGroup(table.entries, "Mine", "tricky", 0, 0));
    CounterGroup* group = mgr->GetGroupByName("Mine");
    int id = group->FindCounterIdByName("tricky");
    EXPECT_EQ(tricky, Value(m_user, "SELECT value FROM content WHERE property_id = 2 AND counter_id = " +
                                        std::to_string(id)));
    EXPECT_EQ("2", Rows("SELECT group_concat(property_id) FROM content WHERE counter_id = " + std::to_string(id)))
        << "defaults, details and empty values are not stored";
    qxString held;
    // The lower-case "value" finds the property, so this lookup ignores case, unlike the reading
    // of script properties.
    group->FindCounter(id)->GetPropertyValue("value", held);
    EXPECT_STREQ(tricky, held.GetText());

    // The counter now holds another MailAlert: saving the default writes it.
    Table yes, no;
    // Two saves are needed: "No" alone would be skipped as the default, as in the first save. Once
    // "Yes" is stored, skipping it would leave the old value in force.
    yes.Set("MailAlert", "Yes");
    ASSERT_EQ(1, mgr->SaveCounterToGroup(yes.entries, "Mine", "tricky", id, 0));
    no.Set("MailAlert", "No");
    ASSERT_EQ(1, mgr->SaveCounterToGroup(no.entries, "Mine", "tricky", id, 0));
    EXPECT_EQ("No", Value(m_user, "SELECT value FROM content WHERE property_id = 7 AND counter_id = " +
                                      std::to_string(id)));
    EXPECT_EQ(tricky, Value(m_user, "SELECT value FROM content WHERE property_id = 2 AND counter_id = " +
                                        std::to_string(id)))
        << "rows not in the table stay";
}

TEST_F(SaveTest, AFailingContentInsertLeavesNothing) {
    CounterMgr* mgr = Start();
    // The trigger refuses one particular value, so the counter's row and other content can be
    // accepted before the save fails.
    Exec(m_user, "CREATE TRIGGER refuse BEFORE INSERT ON content WHEN NEW.value = 'boom' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    Table table;
    table.Set("DocText", "fine").Set("Value", "boom");
    EXPECT_EQ(0, mgr->SaveCounterToGroup(table.entries, "Mine", "doomed", 0, 0));
    // The counter row and its content share one transaction, so the refusal of "boom" also removes
    // the row of the counter and the valid DocText. The group is created outside it and remains.
    EXPECT_EQ("0", Value(m_user, "SELECT COUNT(*) FROM counter_master"));
    EXPECT_EQ("0", Value(m_user, "SELECT COUNT(*) FROM content"));
    CounterGroup* group = mgr->GetGroupByName("Mine");
    ASSERT_NE(nullptr, group) << "the group row was written before";
    EXPECT_EQ(0, group->FindCounterIdByName("doomed"));
    EXPECT_EQ(1, Count("InsertContentInfoToLocalDB: Unable to execute SQLite statement"));
}

TEST_F(SaveTest, ReloadingACounter) {
    CounterMgr* mgr = Start();
    Table table;
    table.Set("Value", "\"1\"");
    ASSERT_EQ(1, mgr->SaveCounterToGroup(table.entries, "Mine", "kept", 0, 0));
    CounterGroup* group = mgr->GetGroupByName("Mine");
    int id = group->FindCounterIdByName("kept");
    ASSERT_GT(id, 1000);

    // The user file locked by another connection: the read fails and the old copy stays.
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(m_user.c_str(), &other));
    // The rename is left uncommitted under an exclusive lock. If the loader replaced its copy
    // despite the failed read, the name check below would notice.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE; UPDATE counter_master SET counter_name = 'renamed'",
                                      nullptr, nullptr, nullptr));
    qxSQLite db;
    ASSERT_EQ(1, db.Open(m_user.c_str(), 1, 50));
    EXPECT_EQ(0, group->LoadCounter(&db, id, 1, 0));
    ASSERT_NE(nullptr, group->FindCounter(id));
    qxString name;
    group->GetCounterName(id, name);
    EXPECT_STREQ("kept", name.GetText());
    // Undoes the rename and gives up the lock, without which the delete that follows could not
    // write.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // The row gone: no copy stays.
    Exec(m_user, "DELETE FROM counter_master");
    // The result is 0 as in the locked case, so the return value alone does not tell a failed read
    // from a missing row; the difference is whether FindCounter still has the counter.
    EXPECT_EQ(0, group->LoadCounter(&db, id, 1, 0));
    EXPECT_EQ(nullptr, group->FindCounter(id));
}

}  // namespace
}  // namespace counterstest
