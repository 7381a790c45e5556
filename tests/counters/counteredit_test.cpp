// Saving an edited counter: the user's copy written in one transaction with the md5 of the
// shipped definition, and a save equal to the shipped definition removing that copy again.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

// "Connection usage" of the shipped "Connections" group.
constexpr int kGroup = 2;
// The queries in this file spell these ids out as 2 and 1, so a change here has to be made in
// their SQL text too.
constexpr int kCounter = 1;
constexpr const char* kGroupName = "Connections";
constexpr const char* kCounterName = "Connection usage";
// Sequence of the shipped counter. A save with 1000 can count as unchanged, while one with 1001
// keeps the user's copy.
constexpr int kSequence = 1000;

class EditTest : public CountersTest {
protected:
    // The saved list as the page sends it: every shipped property plus the detail entries.
    struct Saved {
        qxDictionary entries{0, qxDictionary::DeleteEntry};
        // Removes the name before inserting it, so a second Set replaces the first value. Returns
        // the object so that calls can be chained.
        Saved& Set(const char* name, const char* value) {
            entries.Remove(name);
            entries.Insert(name, new qxString(value));
            return *this;
        }
        Saved& Drop(const char* name) {
            entries.Remove(name);
            return *this;
        }
    };
    // Reads the property rows from the given definition file rather than from constants, so the
    // list follows whatever is shipped. Needs a readable content table in that file.
    void FillShipped(Saved& saved, const std::string& shipped) {
        for (auto& row : Query(shipped, "SELECT b.property_name, a.value FROM content a JOIN property_master b USING "
                                        "(property_id) WHERE group_id = 2 AND counter_id = 1"))
            saved.Set(row[0].c_str(), row[1].c_str());
        // These four describe the counter itself and are set after the property rows, so they win
        // over a row of the same name.
        saved.Set("group", kGroupName).Set("name", kCounterName).Set("Enabled", "1").Set("Sequence", "1000");
    }
    // Gives "counters,properties" for counter 2/1 in the user's file. "0,0" means that no trace of
    // the copy is left, neither its master row nor its properties.
    std::string UserRows() {
        return Value(m_user, "SELECT count(*) FROM counter_master WHERE group_id = 2 AND counter_id = 1") + "," +
               Value(m_user, "SELECT count(*) FROM content WHERE group_id = 2 AND counter_id = 1");
    }
    // Asks the manager instead of the file, so a test can tell whether memory and file agree. An
    // absent Warning reads as empty text.
    std::string WarningInMemory(CounterMgr* mgr) {
        qxDictionary details(0, qxDictionary::DeleteEntry);
        mgr->GetCounterDetails(kGroup, kCounter, details);
        auto* value = static_cast<SourcePart*>(details.Find("Warning"));
        return value ? value->text.GetText() : "";
    }
    // Writes the user's copy with Warning 1.
    void SaveWarningOne(CounterMgr* mgr, const std::string& shipped) {
        Saved edited;
        FillShipped(edited, shipped);
        edited.Set("Warning", "1");
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(mgr->EditCountersDetails(edited.entries, kGroupName, kCounterName, kGroup, kCounter, 0));
    }
};

TEST_F(EditTest, AnEditWritesTheUsersCopyWithTheShippedMd5AndEvaluationSeesIt) {
    CounterMgr* mgr = Start();
    std::string shippedMd5 = Value(ShippedDef(), "SELECT md5 FROM counter_master WHERE group_id = 2 AND counter_id = 1");
    // Without this, two empty md5 values would pass the comparison below.
    ASSERT_FALSE(shippedMd5.empty());
    SaveWarningOne(mgr, ShippedDef());
    EXPECT_EQ(shippedMd5, Value(m_user, "SELECT md5 FROM counter_master WHERE group_id = 2 AND counter_id = 1"));
    EXPECT_EQ("1", Value(m_user, "SELECT value FROM content a JOIN property_master b USING (property_id) WHERE "
                                 "group_id = 2 AND counter_id = 1 AND property_name = 'Warning'"));
    EXPECT_EQ("Connections,1", Value(m_user, "SELECT group_name || ',' || enabled FROM group_master WHERE group_id = 2"));
    EXPECT_EQ("1", WarningInMemory(mgr));
    qxString md5;
    mgr->GetCounterMd5(kGroup, kCounter, md5);
    EXPECT_EQ(shippedMd5, md5.GetText());

    // The copy survives a restart.
    mgr = Start();
    EXPECT_EQ("1", WarningInMemory(mgr));
}

TEST_F(EditTest, AFailedEditKeepsThePreviousCopyWhole) {
    CounterMgr* mgr = Start();
    SaveWarningOne(mgr, ShippedDef());
    std::string before = UserRows();
    // The trigger refuses only the property row with value 2, so the save breaks while the copy is
    // being written, and whatever it had already changed must be rolled back.
    Exec(m_user, "CREATE TRIGGER refuse BEFORE INSERT ON content WHEN NEW.value = '2' BEGIN SELECT RAISE(ABORT, "
                 "'refused'); END;");
    Saved edited;
    FillShipped(edited, ShippedDef());
    edited.Set("Warning", "2");
    EXPECT_FALSE(mgr->EditCountersDetails(edited.entries, kGroupName, kCounterName, kGroup, kCounter, 0));
    // Equal counts show that no row was lost or added. That the old value still holds is checked
    // in memory on the next line.
    EXPECT_EQ(before, UserRows());
    EXPECT_EQ("1", WarningInMemory(mgr));

    // Unknown group or counter: nothing is written.
    EXPECT_FALSE(mgr->EditCountersDetails(edited.entries, "Nowhere", "x", 777, 1, 0));
    EXPECT_FALSE(mgr->EditCountersDetails(edited.entries, kGroupName, "x", kGroup, 555, 0));
    EXPECT_EQ("0", Value(m_user, "SELECT count(*) FROM counter_master WHERE group_id = 777 OR counter_id = 555"));
}

TEST_F(EditTest, ASaveEqualToTheShippedDefinitionRemovesTheUsersCopy) {
    // The list in saved.entries is what gets compared, not the copy in the user's file, which has
    // Warning 1 in every case. Letter case is ignored in values but not in the counter's name.
    struct Case {
        const char* name;
        void (*change)(Saved&);
        int sequence;
        const char* counterName;
        // Both the expected return value and the choice of checks below: 1 means the copy is gone,
        // 0 that it stayed.
        int reverted;
    } cases[] = {
        {"same values", [](Saved&) {}, kSequence, kCounterName, 1},
        {"other letter case in values",
         [](Saved& s) { s.Set("MailAlert", "YES").Set("AlertCondition", "qvalertabove"); }, kSequence, kCounterName, 1},
        {"absent property equal to its default", [](Saved& s) { s.Set("SendStatusInfo", "no"); }, kSequence,
         kCounterName, 1},
        {"empty values ignored", [](Saved& s) { s.Set("Uptime", ""); }, kSequence, kCounterName, 1},
        {"changed value", [](Saved& s) { s.Set("Warning", "\"76\""); }, kSequence, kCounterName, 0},
        {"absent property without a default", [](Saved& s) { s.Set("Uptime", "Qorval.MySQL.GlobalStatus.Uptime"); },
         kSequence, kCounterName, 0},
        {"absent property unlike its default", [](Saved& s) { s.Set("SendStatusInfo", "Yes"); }, kSequence,
         kCounterName, 0},
        {"shipped property missing", [](Saved& s) { s.Drop("DocText"); }, kSequence, kCounterName, 0},
        {"name in other letter case", [](Saved&) {}, kSequence, "connection usage", 0},
        {"other sequence", [](Saved&) {}, kSequence + 1, kCounterName, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts without a user's copy. The error_code form keeps a file that does not
        // exist from throwing.
        std::filesystem::remove(m_user, ec);
        CounterMgr* mgr = Start();
        SaveWarningOne(mgr, ShippedDef());
        // Memory must hold the edit first, or finding the shipped value after the revert would
        // prove nothing.
        ASSERT_EQ("1", WarningInMemory(mgr));
        Saved saved;
        FillShipped(saved, ShippedDef());
        c.change(saved);
        EXPECT_EQ(c.reverted, mgr->RevertIfSameAsPristine(kGroup, kCounter, c.sequence, kGroupName, c.counterName, 1,
                                                          saved.entries));
        if (c.reverted) {
            EXPECT_EQ("0,0", UserRows());
            // Values are stored as script text, so the shipped 75 comes back with its quotes,
            // unlike the bare 1 saved above.
            EXPECT_EQ("\"75\"", WarningInMemory(mgr));
        } else {
            EXPECT_NE("0,0", UserRows());
            EXPECT_EQ("1", WarningInMemory(mgr));
        }
    }
}

TEST_F(EditTest, ACounterTheUserAddedIsNeverReverted) {
    CounterMgr* mgr = Start();
    Saved added;
    added.Set("Value", "\"1\"").Set("Enabled", "1");
    ASSERT_EQ(1, mgr->SaveCounterToGroup(added.entries, kGroupName, "mine", 0, 0));
    EXPECT_EQ(0, mgr->RevertIfSameAsPristine(kGroup, 1001, 101000, kGroupName, "mine", 1, added.entries));
    // Also proves that 1001 is the id the new counter got: with another id the revert call would
    // have missed it and this count would be 0.
    EXPECT_EQ("1", Value(m_user, "SELECT count(*) FROM counter_master WHERE group_id = 2 AND counter_id = 1001"));
}

TEST_F(EditTest, AComparisonThatCannotRunKeepsTheUsersCopy) {
    // A shipped file whose property rows cannot be read: every comparison of properties fails.
    std::string shipped = (m_dir / "shipped.def").string();
    // Works on a copy because the table dropped below would otherwise be lost to the real shipped
    // file.
    std::filesystem::copy_file(ShippedDef(), shipped);
    CounterMgr* mgr = Start(shipped);
    SaveWarningOne(mgr, shipped);
    Saved saved;
    FillShipped(saved, shipped);
    // Dropped only after Start, the save and FillShipped, since FillShipped reads this table.
    Exec(shipped, "DROP TABLE content;");
    ClearLog();
    EXPECT_EQ(0, mgr->RevertIfSameAsPristine(kGroup, kCounter, kSequence, kGroupName, kCounterName, 1, saved.entries));
    EXPECT_NE("0,0", UserRows());
    EXPECT_EQ("1", WarningInMemory(mgr));
    EXPECT_EQ(1, Count("IsNoOfCounterPropertyChanged: Unable to prepare SQLite statement"));
}

TEST_F(EditTest, ConflictedChartCountersAreListedForThePurge) {
    Start();
    // The manager is dropped before the rows are written behind its back, so the next Start has to
    // load them from the file.
    CounterMgr::DestroyInstance();
    // Only two rows qualify. Group 2 holds monitors, group 99 does not exist, and counter 3 of
    // group 23 is not conflicted.
    Exec(m_user, "INSERT INTO counter_master (counter_id, group_id, sequence_id, counter_name, conflicted) VALUES "
                 "(1, 23, 1, 'a', 1), (2, 24, 1, 'b', 1), (1, 2, 1, 'monitor', 1), (1, 99, 1, 'no group', 1), "
                 "(3, 23, 2, 'kept', 0);");
    CounterMgr* mgr = Start();
    qxString out;
    mgr->GetUnResolvedCounters(out);
    EXPECT_STREQ("23:1+24:2", out.GetText());
    // Text already in the output is kept and the list is joined to it with a plus sign.
    out.SetAs("5:5");
    mgr->GetUnResolvedCounters(out);
    EXPECT_STREQ("5:5+23:1+24:2", out.GetText());
}

}  // namespace
}  // namespace counterstest
