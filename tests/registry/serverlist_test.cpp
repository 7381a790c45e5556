// The server list: order, lookups, the copy rules, stores and removal with their runtime parts,
// the per-entry setters, the published latest values and the per-server data files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "src/qxthread.h"
#include "tests/registry/registry_test_util.h"

namespace {

using regtest::Exec;
using regtest::Version;

// A record with a runtime part of its own, as a load or an add gives it.
void MakeRecord(ConnectionDetails& record, const char* name) {
    // Neither the record nor its copies free the runtime part when they go out of scope, so
    // whoever calls this must hand the record to a list that takes it over, or free the part.
    record.name.SetAs(name);
    record.CreateRuntimeObjects();
    record.CreateLocks();
}

// Every test counts on m_list being empty when it starts, because the expected indexes run from 0
// in the order of the List call.
class ServerListTest : public regtest::RegistryTest {
protected:
    // Lists servers by name (each with its runtime part, owned by the list from then on).
    void List(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            ConnectionDetails record;
            MakeRecord(record, name.c_str());
            // The id is derived from the name ("b" gets "d-b"), so a test can tell which server's
            // directory id an entry holds after a lookup, a store or a removal.
            record.directoryId.SetAs(("d-" + name).c_str());
            // A failed ASSERT leaves only this helper, not the test that called it, so the test
            // goes on with a shorter list.
            ASSERT_EQ(m_list.AddEntry(record), 1) << name;
        }
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        // PeekEntry gives the list's own entry and not a copy, so the names are read as they stand
        // in the slots right now.
        for (int i = 0; i < m_list.GetCount(); ++i) names.push_back(m_list.PeekEntry(i)->name.GetText());
        return names;
    }
};

TEST_F(ServerListTest, SortsByNameWithoutRegardToCaseAndFindsAnyCase) {
    // The expected order shows that letters are folded to lower case before they are compared: "_"
    // (0x5F) comes before "b" (0x62), so "A_B" precedes "AB". Folding to upper case would turn the
    // two round, as "B" is 0x42.
    List({"b", "AB", "A_B", "Server1"});
    m_list.SortByName();
    EXPECT_EQ(Names(), (std::vector<std::string>{"A_B", "AB", "b", "Server1"}));
    EXPECT_EQ(m_list.FindIndexByName("SERVER1"), 3);
    // "server" is only the start of "Server1"; a lookup needs the whole name.
    EXPECT_EQ(m_list.FindIndexByName("server"), -1);
    ConnectionDetails copy;
    EXPECT_EQ(m_list.GetEntryByName("ab", copy), 1);
    EXPECT_STREQ(copy.name.GetText(), "AB");
    // The directory id is matched without regard to case as well: "D-B" finds the entry that List
    // gave "d-b".
    EXPECT_EQ(m_list.GetEntryByDirectoryId("D-B", copy), 1);
    EXPECT_STREQ(copy.name.GetText(), "b");

    // A name that is listed in another letter case is refused.
    ConnectionDetails twin;
    twin.name.SetAs("server1");
    EXPECT_EQ(m_list.AddEntry(twin), 0);
    EXPECT_EQ(m_list.GetCount(), 4);
    // With four entries the valid indexes are 0 to 3, so 4 is the first one past the end; both it
    // and a negative index give 0.
    for (int index : {4, -1}) EXPECT_EQ(m_list.GetEntry(index, copy), 0) << index;
    // The order the sort uses, asked for directly. A null name compares equal to an empty one.
    EXPECT_EQ(CompareServerNames("A_B", "AB"), -1);
    EXPECT_EQ(CompareServerNames(nullptr, ""), 0);
}

// A name is found where it is now whatever moved since it was last asked for: a sort, a
// removal, a rename in its slot, a new server in a freed slot.
TEST_F(ServerListTest, LookupsFollowEntriesThatMovedLeftOrWereRenamed) {
    // The names go in reversed, so the sort below moves each of the four entries and an index
    // remembered from before it would be wrong.
    List({"d", "c", "b", "a"});
    // The pairs are looked up one after the other in the order given. That matters below, where
    // the same name is asked for twice running.
    auto expectAt = [&](std::vector<std::pair<const char*, int>> wanted) {
        for (const auto& w : wanted) EXPECT_EQ(m_list.FindIndexByName(w.first), w.second) << w.first;
    };
    expectAt({{"a", 3}, {"B", 2}, {"c", 1}, {"D", 0}, {"e", -1}});
    m_list.SortByName();
    expectAt({{"A", 0}, {"b", 1}, {"C", 2}, {"d", 3}});
    // Removing index 1 closes the gap: "c" and "d" each move down by one, while "a" in front of it
    // stays.
    ASSERT_EQ(m_list.RemoveEntry("b"), 1);
    expectAt({{"a", 0}, {"b", -1}, {"c", 1}, {"d", 2}});
    ConnectionDetails selector, renamed;
    // The selector only says which entry to replace. The slot keeps its index, so "z" answers at 1
    // where "c" did, and "c" is no longer found.
    selector.name.SetAs("c");
    renamed.name.SetAs("z");
    ASSERT_EQ(m_list.ReplaceEntryByName(selector, renamed), 1);
    expectAt({{"c", -1}, {"z", 1}, {"d", 2}});
    ConnectionDetails again;
    MakeRecord(again, "c");
    // "c" is free again after the rename and goes to the end, which makes the list a, z, d, c.
    ASSERT_EQ(m_list.AddEntry(again), 1);
    expectAt({{"c", 3}, {"z", 1}});
    // The same name asked for twice in a row, also after its entry moved or went.
    expectAt({{"z", 1}, {"z", 1}});
    ASSERT_EQ(m_list.RemoveEntry("a"), 1);
    // With "a" gone the list is z, d, c. The answer 1 for "z" from just before must not be given
    // again.
    expectAt({{"z", 0}, {"z", 0}, {"d", 1}});
    ASSERT_EQ(m_list.RemoveEntry("z"), 1);
    // Now the name asked for last is itself removed: it must be reported as missing, though
    // another entry has moved into its index 0.
    expectAt({{"z", -1}, {"d", 0}});
}

TEST_F(ServerListTest, CopiesShareTheRuntimePartButNotTheSettings) {
    List({"shared"});
    // Both copies are taken before the changes below. The settings are held by value in each copy,
    // whereas the runtime part is reached through pointers that all copies have in common.
    ConnectionDetails a, b;
    ASSERT_EQ(m_list.GetEntry(0, a), 1);
    ASSERT_EQ(m_list.GetEntry(0, b), 1);
    a.tags.SetAs("changed");
    a.latestMysqlValues->Set("Qorval.MySQL.GlobalStatus.Uptime", std::string("42"), std::string("1"));

    // This copy is taken after the change to a. Its empty tags show that the list's entry was not
    // touched by it.
    ConnectionDetails entry;
    ASSERT_EQ(m_list.GetEntry(0, entry), 1);
    EXPECT_STREQ(entry.tags.GetText(), "");
    // The value written through a is seen by the copy made later and by b, which was made earlier,
    // because all of them point to the same set of latest values. The lookup also ignores letter
    // case.
    for (const ConnectionDetails* copy : {&entry, &b}) {
        ASSERT_EQ(copy->latestMysqlValues, a.latestMysqlValues);
        auto* pair = copy->latestMysqlValues->Find("qorval.mysql.globalstatus.uptime");
        ASSERT_NE(pair, nullptr);
        EXPECT_STREQ(pair->value.c_str(), "42");
    }
}

TEST_F(ServerListTest, PartialCopyLeavesTheIdentityAlone) {
    // Each field is given something a new record does not hold, so a field that is carried can be
    // told from one that is left alone.
    ConnectionDetails src;
    src.name.SetAs("src");
    src.directoryPath.SetAs("/data/0001");
    src.mysql.SetHost("src-host");
    src.is_repl = 1;
    src.slowQueryLog.slowquery_logpath.SetAs("/src/slow.log");
    src.generalQueryLog.generalquery_logstatus = 1;
    src.mysqlerr_logpath.SetAs("/src/err.log");
    src.audit_logpath.SetAs("/src/audit.log");
    src.master_server.SetAs("src-master");
    src.is_capture = 1;
    src.tags.SetAs("src-tags");
    src.sniffer.sniffer_query.SetAs("src-query");
    src.realtimemode = 7;
    src.mariadbReplication = 2;
    src.username_explain.SetAs("qv_explain");
    src.password_explain.SetAs("explain-Pw");

    ConnectionDetails dest;
    dest.name.SetAs("dest");
    dest.directoryPath.SetAs("/data/0002");
    dest.mysql.SetHost("dest-host");
    dest.master_server.SetAs("dest-master");
    // The last argument selects the kind of copy: 1 is the partial one, 0 the full one used
    // further down.
    ConfigList::CopyDetails(dest, src, 1);
    EXPECT_STREQ(dest.name.GetText(), "dest");
    EXPECT_STREQ(dest.directoryPath.GetText(), "/data/0002");
    EXPECT_STREQ(dest.mysql.GetHost(), "dest-host");
    // dest never set these fields, so they must still hold what a new record starts with and
    // nothing of src.
    EXPECT_EQ(dest.is_repl, 0);
    EXPECT_STREQ(dest.slowQueryLog.slowquery_logpath.GetText(), "");
    EXPECT_EQ(dest.generalQueryLog.generalquery_logstatus, 0);
    EXPECT_STREQ(dest.mysqlerr_logpath.GetText(), "");
    EXPECT_STREQ(dest.audit_logpath.GetText(), "");
    EXPECT_STREQ(dest.master_server.GetText(), "dest-master");
    // What a partial copy carries.
    EXPECT_EQ(dest.is_capture, 1);
    EXPECT_STREQ(dest.tags.GetText(), "src-tags");
    EXPECT_STREQ(dest.sniffer.sniffer_query.GetText(), "src-query");
    // The 7 in src does not get through. dest ends with 1, which is also what a new record holds.
    EXPECT_EQ(dest.realtimemode, 1);
    EXPECT_EQ(dest.mariadbReplication, 0);
    // The explain account goes with the monitoring account a found replica gets.
    EXPECT_STREQ(dest.username_explain.GetText(), "qv_explain");
    EXPECT_STREQ(dest.password_explain.GetText(), "explain-Pw");

    // The same dest is used again, so the full copy has to overwrite the name and host that the
    // partial copy left in place.
    ConfigList::CopyDetails(dest, src, 0);
    EXPECT_STREQ(dest.name.GetText(), "src");
    EXPECT_STREQ(dest.mysql.GetHost(), "src-host");
    EXPECT_EQ(dest.mariadbReplication, 0);  // never carried
}

TEST_F(ServerListTest, CloudTextsFollowTheKindExceptInCopiesOutOfTheList) {
    ConnectionDetails src;
    src.gcs_instance_name.SetAs("gcs-1");
    src.sky_api_key.SetAs("sky-key");
    src.aws.aws_region.SetAs("eu-west-1");
    struct Case {
        int kind;
        const char* gcs;
        const char* sky;
        const char* region;
    };
    // src holds all three texts throughout and only its kind changes. Kinds 1 and 2 keep the AWS
    // region, 3 keeps the Google name, 4 the Sky key, and 0 none of them.
    for (const Case& c : {Case{0, "", "", ""}, Case{1, "", "", "eu-west-1"}, Case{2, "", "", "eu-west-1"},
                          Case{3, "gcs-1", "", ""}, Case{4, "", "sky-key", ""}}) {
        src.is_rds = c.kind;
        // A new dest for each kind, so that a text carried for an earlier kind cannot be mistaken
        // for one carried now.
        ConnectionDetails dest;
        ConfigList::CopyDetails(dest, src, 0);
        EXPECT_STREQ(dest.gcs_instance_name.GetText(), c.gcs) << c.kind;
        EXPECT_STREQ(dest.sky_api_key.GetText(), c.sky) << c.kind;
        EXPECT_STREQ(dest.aws.aws_region.GetText(), c.region) << c.kind;
    }

    // An entry stored as a Google server keeps its texts when its kind changes; copies out of
    // the list carry them whatever the kind.
    ConnectionDetails google;
    MakeRecord(google, "google");
    google.is_rds = 3;
    google.gcs_instance_name.SetAs("gcs-1");
    google.gcs_private_key_file_content.SetAs("{key}");
    ASSERT_EQ(m_list.AddEntry(google), 1);
    ConnectionDetails copy;
    m_list.GetEntry(0, copy);
    // A plain full copy of kind 0 would drop the Google texts, as the first case above shows. That
    // they are still there at the end proves that neither the store nor the copy out of the list
    // filters them by kind.
    copy.is_rds = 0;
    copy.mariadbReplication = 2;
    ASSERT_EQ(m_list.SetEntry(0, copy), 1);
    ConnectionDetails out;
    ASSERT_EQ(m_list.GetEntry(0, out), 1);
    EXPECT_EQ(out.is_rds, 0);
    EXPECT_STREQ(out.gcs_instance_name.GetText(), "gcs-1");
    EXPECT_STREQ(out.gcs_private_key_file_content.GetText(), "{key}");
    EXPECT_EQ(out.mariadbReplication, 0);
}

TEST_F(ServerListTest, RefusedStoreTearsNothingDown) {
    List({"a", "b"});
    // The count covers the runtime parts that are alive now, so the tests compare it with an
    // earlier reading and do not rely on an absolute number.
    int live = ConnectionDetails::LiveRuntimePartsForTest();
    ConnectionDetails copyOfA;
    m_list.GetEntry(0, copyOfA);
    EXPECT_EQ(m_list.SetEntry(1, copyOfA), 0);  // "a" is listed at index 0
    // Indexes end at kMaxEntries - 1, so this one is just past the last slot the list can have.
    EXPECT_EQ(m_list.SetEntry(ConfigList::kMaxEntries, copyOfA), 0);
    EXPECT_EQ(ConnectionDetails::LiveRuntimePartsForTest(), live);
    // copyOfA shares its runtime part with entry 0. A refused store that freed either the target's
    // part or the copy's would leave an entry with a dead lock, so each lock is taken and released
    // once.
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(m_list.PeekEntry(i)->entryLock, nullptr);
        m_list.PeekEntry(i)->entryLock->WriteLock();  // still a working lock
        m_list.PeekEntry(i)->entryLock->Unlock();
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));

    // A store at a listed index keeps the entry's directory and runtime part.
    ConnectionDetails fresh;
    // fresh has neither a runtime part nor a directory id. The store takes over its tags but must
    // not replace the entry's lock with null or its "d-b" with an empty text.
    fresh.name.SetAs("b");
    fresh.tags.SetAs("new");
    // The pointer is kept across the store, which writes into the same slot, so the checks below
    // read the stored entry and not a copy.
    const ConnectionDetails* b = m_list.PeekEntry(1);
    qxRWLock* lock = b->entryLock;
    ASSERT_EQ(m_list.SetEntry(1, fresh), 1);
    EXPECT_EQ(b->entryLock, lock);
    EXPECT_STREQ(b->directoryId.GetText(), "d-b");
    EXPECT_STREQ(b->tags.GetText(), "new");
}

TEST_F(ServerListTest, RemovingTheSecondOfThreeFreesItsRuntimePart) {
    List({"one", "two", "three"});
    // Read once the three servers are listed, so the removal must bring it down by exactly one:
    // the part of "two" goes and the other two stay.
    int live = ConnectionDetails::LiveRuntimePartsForTest();
    EXPECT_EQ(m_list.RemoveEntry("TWO"), 1);
    EXPECT_EQ(m_list.GetCount(), 2);
    EXPECT_EQ(Names(), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(ConnectionDetails::LiveRuntimePartsForTest(), live - 1);
    // "three" has moved from index 2 to 1 and must have brought its lock along.
    EXPECT_NE(m_list.PeekEntry(1)->entryLock, nullptr);
    EXPECT_EQ(m_list.RemoveEntry("two"), 0);

    // The freed slot takes a new server without anything of an earlier occupant.
    ConnectionDetails four;
    // The new server lands at index 2, where "three" was before it moved down. It has no runtime
    // part or directory id, so a slot that was not cleared would show the lock or the "d-three" of
    // that server.
    four.name.SetAs("four");
    ASSERT_EQ(m_list.AddEntry(four), 1);
    ConnectionDetails out;
    ASSERT_EQ(m_list.GetEntry(2, out), 1);
    EXPECT_EQ(out.entryLock, nullptr);
    EXPECT_STREQ(out.directoryId.GetText(), "");
}

TEST_F(ServerListTest, FullListRefuses) {
    ConnectionDetails record;
    for (int i = 0; i < ConfigList::kMaxEntries; ++i) {
        // One record serves for all adds since the list keeps its own copy. The number makes each
        // name different, as a repeated one would be refused before the list is full.
        record.name.Sprintf("s%d", i);
        ASSERT_EQ(m_list.AddEntry(record), 1) << i;
    }
    // The name is not listed yet, so only the limit can be the reason for the refusal.
    record.name.SetAs("one more");
    EXPECT_EQ(m_list.AddEntry(record), 0);
    EXPECT_EQ(m_list.GetCount(), ConfigList::kMaxEntries);
}

TEST_F(ServerListTest, Setters) {
    List({"srv"});
    ConnectionDetails srv;
    // The setters take a record only to find the entry by its name, here in another letter case.
    // The other fields of srv play no part.
    srv.name.SetAs("SRV");
    auto entry = [&]() { return m_list.PeekEntry(0); };
    struct TimeCase {
        int stored;
        int time;
        int force;
        int expected;
    };
    // Without force a time is taken only if it is earlier than the stored one or if none is
    // stored: 1000 leaves 500 as it is, 400 replaces it, and 0 counts as none, so 1000 goes in.
    // With force 1000 replaces 500.
    for (const TimeCase& c : {TimeCase{500, 1000, 0, 500}, TimeCase{500, 1000, 1, 1000}, TimeCase{0, 1000, 0, 1000},
                              TimeCase{500, 400, 0, 400}}) {
        // The forced call sets the starting value whatever the previous case left behind, even
        // back to 0.
        ASSERT_EQ(m_list.SetMinimumCollectionTime(srv, c.stored, 1), 1);
        EXPECT_EQ(m_list.SetMinimumCollectionTime(srv, c.time, c.force), 1);
        EXPECT_EQ(entry()->earliestSampleTime, c.expected) << c.stored << " " << c.time << " " << c.force;
    }

    ConnectionDetails flagged;
    m_list.GetEntry(0, flagged);
    flagged.platformFlag = 1;
    m_list.SetEntry(0, flagged);
    // A platform flag of 0 does not clear a flag that is already 1, while the base directory is
    // still stored.
    EXPECT_EQ(m_list.SetPlatform(srv, 0, "/usr"), 1);
    EXPECT_EQ(entry()->platformFlag, 1);
    EXPECT_STREQ(entry()->basedir.GetText(), "/usr");

    // The copy is fetched again so that the store below writes the entry back as the setters left
    // it, not as it was before them.
    m_list.GetEntry(0, flagged);
    flagged.is_capture = 1;
    m_list.SetEntry(0, flagged);
    // Marking a server as unsupported also switches its capture off.
    EXPECT_EQ(m_list.SetUnsupportedServer(srv, 0, "5.0 is not supported"), 1);
    EXPECT_EQ(entry()->versionSupported, 0);
    EXPECT_EQ(entry()->is_capture, 0);
    // The first message stays. A later call for the same entry still reports 1, so the result does
    // not say that its text was stored.
    EXPECT_EQ(m_list.SetUnsupportedServer(srv, 0, "another"), 1);
    EXPECT_STREQ(entry()->unsupportedMessage.GetText(), "5.0 is not supported");

    EXPECT_EQ(m_list.SetCollectionState(srv, 2), 1);
    EXPECT_EQ(entry()->collectionState, 2);
    EXPECT_EQ(m_list.SetInnoDBSupport(srv, "DEFAULT"), 1);
    EXPECT_STREQ(entry()->innodbSupport.GetText(), "DEFAULT");
    EXPECT_EQ(m_list.SetResolvedHost(srv, "10.1.2.3"), 1);
    EXPECT_STREQ(entry()->resolvedAddress.GetText(), "10.1.2.3");
    EXPECT_EQ(m_list.SetResolvedTunnelHost(srv, "10.9.9.9"), 1);
    // The tunnel's address is kept with the SSH settings of the connection, apart from the
    // server's own resolvedAddress.
    EXPECT_STREQ(entry()->mysql.GetSshSettings()->GetResolvedHost(), "10.9.9.9");
    EXPECT_EQ(m_list.SetMariaDBReplication(srv, 2), 1);
    ConnectionDetails out;
    m_list.GetEntry(0, out);
    EXPECT_EQ(out.mariadbReplication, 0);

    // A name that is not listed.
    ConnectionDetails other;
    other.name.SetAs("other");
    EXPECT_EQ(m_list.SetMinimumCollectionTime(other, 1, 1), 0);
    EXPECT_EQ(m_list.SetInnoDBSupport(other, "YES"), 0);
    // The setters differ for an unknown name: SetCollectionState and SetPlatform report 1, the
    // others called here 0. A 1 from these two is no proof that the server is listed.
    EXPECT_EQ(m_list.SetCollectionState(other, 2), 1);
    EXPECT_EQ(m_list.SetPlatform(other, 1, "/x"), 1);
    EXPECT_EQ(m_list.SetUnsupportedServer(other, 0, "x"), 0);
}

TEST_F(ServerListTest, PublishingReplacesOnlyFlaggedItems) {
    List({"srv"});
    ConnectionDetails srv;
    srv.name.SetAs("srv");
    qxDictionary table(0, qxDictionary::DeleteEntry);
    // The third argument is the flag that decides whether a publication from a table takes the
    // item. Uptime has it and Questions does not, so one value arrives.
    table.Insert("Qorval.MySQL.GlobalStatus.Uptime", new LastValue("100", "5", 1));
    table.Insert("Qorval.MySQL.GlobalStatus.Questions", new LastValue("7", "0", 0));
    // The last argument selects the target: 0 fills the entry's MySQL values, 1 its system values.
    ASSERT_EQ(m_list.PublishLatestValues(srv, table, 0), 1);
    const ConnectionDetails* entry = m_list.PeekEntry(0);
    EXPECT_EQ(entry->latestMysqlValues->Count(), 1);
    EXPECT_EQ(entry->latestSystemValues->Count(), 0);
    auto* pair = entry->latestMysqlValues->Find("Qorval.MySQL.GlobalStatus.Uptime");
    ASSERT_NE(pair, nullptr);
    EXPECT_STREQ(pair->diff.c_str(), "5");
    // The flag belongs to the table's item. The published pair has 0 although the item was flagged
    // with 1.
    EXPECT_EQ(pair->flag, 0);

    // Only the value is changed here. The item goes out again, so the first publication did not
    // clear its flag in the table.
    static_cast<LastValue*>(table.Find("Qorval.MySQL.GlobalStatus.Uptime"))->value = "160";
    ASSERT_EQ(m_list.PublishLatestValues(srv, table, 0), 1);
    pair = entry->latestMysqlValues->Find("Qorval.MySQL.GlobalStatus.Uptime");
    EXPECT_STREQ(pair->value.c_str(), "160");
    ASSERT_EQ(m_list.PublishLatestValues(srv, table, 1), 1);
    EXPECT_EQ(entry->latestSystemValues->Count(), 1);
    ConnectionDetails other;
    other.name.SetAs("other");
    EXPECT_EQ(m_list.PublishLatestValues(other, table, 0), 0);

    // Handing over a list of changed values leaves every other value of the entry as it was.
    LastValue questions("9", "2", 0);
    LatestValueList changed = {{"Qorval.MySQL.GlobalStatus.Questions", &questions}};
    ASSERT_EQ(m_list.PublishLatestValues(srv, changed, 0), 1);
    EXPECT_EQ(entry->latestMysqlValues->Count(), 2);
    pair = entry->latestMysqlValues->Find("Qorval.MySQL.GlobalStatus.Questions");
    ASSERT_NE(pair, nullptr);
    EXPECT_STREQ(pair->value.c_str(), "9");
    pair = entry->latestMysqlValues->Find("Qorval.MySQL.GlobalStatus.Uptime");
    EXPECT_STREQ(pair->value.c_str(), "160");
    EXPECT_EQ(m_list.PublishLatestValues(other, changed, 0), 0);
    // A name differing only in letter case is the same metric.
    LastValue louder("11", "2", 0);
    // The upper-case name must update the existing pair. The count stays at 2 and the value read
    // under the lower-case name becomes 11.
    LatestValueList shouted = {{"QORVAL.MYSQL.GLOBALSTATUS.QUESTIONS", &louder}};
    ASSERT_EQ(m_list.PublishLatestValues(srv, shouted, 0), 1);
    EXPECT_EQ(entry->latestMysqlValues->Count(), 2);
    EXPECT_STREQ(entry->latestMysqlValues->Find("qorval.mysql.globalstatus.questions")->value.c_str(), "11");
    // A name one letter short of a published one finds nothing.
    EXPECT_EQ(entry->latestMysqlValues->Find("Qorval.MySQL.GlobalStatus.Question"), nullptr);
}

TEST_F(ServerListTest, EveryNameKeepsItsPairAsMoreArrive) {
    // A first publication makes its nodes in one block, later names in small ones: every name
    // keeps its pair where it is (readers hold pairs under the list lock) and its value.
    List({"srv"});
    ConnectionDetails srv;
    srv.name.SetAs("srv");
    const ConnectionDetails* entry = m_list.PeekEntry(0);
    std::vector<std::string> names;
    for (int i = 0; i < 330; ++i) names.push_back("Qorval.MySQL.GlobalStatus.n" + std::to_string(i));
    std::vector<LastValue> first;
    // items holds pointers into this vector. Room for all 330 values is reserved at once because a
    // reallocation would leave those pointers dangling.
    first.reserve(names.size());
    LatestValueList items;
    for (int i = 0; i < 300; ++i) {
        first.emplace_back(std::to_string(i).c_str(), "0", 1);
        items.push_back({names[i].c_str(), &first.back()});
    }
    ASSERT_EQ(m_list.PublishLatestValues(srv, items, 0), 1);
    // The address of a pair from the first publication is kept and compared after 30 more names
    // have arrived. An equal value would not do, since a moved pair would have that too.
    const StringPair* early = entry->latestMysqlValues->Find("qorval.mysql.globalstatus.n7");
    ASSERT_NE(early, nullptr);
    for (int i = 300; i < 330; ++i) {
        first.emplace_back(std::to_string(i).c_str(), "1", 1);
        LatestValueList one = {{names[i].c_str(), &first.back()}};
        ASSERT_EQ(m_list.PublishLatestValues(srv, one, 0), 1);
    }
    EXPECT_EQ(entry->latestMysqlValues->Count(), 330);
    EXPECT_EQ(entry->latestMysqlValues->Find("Qorval.MySQL.GlobalStatus.n7"), early);
    // The index doubles as the value, so a pair that ended up under the wrong name shows: n7 must
    // hold "7". The diff tells the two phases apart, "0" up to n299 and "1" from n300 on.
    for (int i = 0; i < 330; ++i) {
        const StringPair* pair = entry->latestMysqlValues->Find(names[i].c_str());
        ASSERT_NE(pair, nullptr) << names[i];
        EXPECT_EQ(pair->value, std::to_string(i)) << names[i];
        EXPECT_EQ(pair->diff, i < 300 ? "0" : "1") << names[i];
    }
}

class ServerFilesTest : public regtest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        m_server.name.SetAs("files");
        m_server.directoryPath.SetAs(ServerDir("0001").c_str());
        // The files are made straight from the directory path. No list takes part, and the
        // functions tested below get m_server itself.
        ASSERT_EQ(ConfigList::CreateServerDatabases(m_server.directoryPath.GetText(), m_server), 1) << Log();
    }
    std::string File(const char* name) const { return std::string(m_server.directoryPath.GetText()) + "/" + name; }
    void Samples(const char* file, const std::vector<int>& times) {
        // The time also sets the connected state: an odd one is stored as connected (1001 gives
        // 1), an even one as not connected (1002 gives 0).
        for (int t : times)
            Exec(File(file), "INSERT INTO timestamp_master (server_timestamp, server_is_connected) VALUES (" +
                                 std::to_string(t) + ", " + std::to_string(t % 2) + ")");
    }
    ConnectionDetails m_server;
};

TEST_F(ServerFilesTest, CreatesTheFiveFilesAtTheCurrentVersion) {
    for (const char* file : {"mysql.data", "system.data", "udo.data", "cache.data", "events.data"})
        EXPECT_EQ(Version(File(file)), "8.95") << file;
    EXPECT_EQ(regtest::Count(File("udo.data"), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'column_master'"), 1);

    ConfigList::SetServerDatabaseFailForTest("cache.data");
    // One file that cannot be opened makes the whole call fail.
    EXPECT_EQ(ConfigList::CreateServerDatabases(m_server.directoryPath.GetText(), m_server), 0);
    // The forced failure is static and would outlive this test, so it is taken back before the
    // checks that follow.
    ConfigList::SetServerDatabaseFailForTest(nullptr);
    EXPECT_TRUE(LogHas("ErrMsg:Unable to open database -- ")) << Log();
}

TEST_F(ServerFilesTest, EarliestSampleTimeIsTheMinimumOverFilesWithSamples) {
    struct Case {
        const char* os;
        std::vector<int> mysql;
        std::vector<int> system;
        int expected;
    };
    // The earlier of the two files' first samples wins, a file without samples is passed over, and
    // 0 means that neither has one. With "rds" the system file is not consulted: the result is
    // 1000 although that file has 900.
    const std::vector<Case> cases = {
        {"Linux", {1000, 1300}, {}, 1000},
        {"linux", {1000, 1300}, {900, 2000}, 900},
        {"Linux", {}, {700}, 700},
        {"Linux", {}, {}, 0},
        {"rds", {1000}, {900}, 1000},
    };
    for (const Case& c : cases) {
        // The files last for the whole test, so the samples of the previous case must go first.
        Exec(File("mysql.data"), "DELETE FROM timestamp_master");
        Exec(File("system.data"), "DELETE FROM timestamp_master");
        Samples("mysql.data", c.mysql);
        Samples("system.data", c.system);
        m_server.server_os.SetAs(c.os);
        // No case expects -1, so a result of 0 has to be written by the call and cannot be a
        // leftover.
        m_server.earliestSampleTime = -1;
        EXPECT_EQ(InternalGetMinimumCollectionTime(m_server), 1);
        EXPECT_EQ(m_server.earliestSampleTime, c.expected) << c.os << " " << c.mysql.size() << " " << c.system.size();
    }
    // Without the table the query cannot be prepared. That is a failure with 0 and a log line,
    // unlike an empty table, which succeeds.
    Exec(File("mysql.data"), "DROP TABLE timestamp_master");
    EXPECT_EQ(InternalGetMinimumCollectionTime(m_server), 0);
    EXPECT_TRUE(LogHas("InternalGetMinimumCollectionTime: Unable to prepare SQLite statement -- ")) << Log();
}

TEST_F(ServerFilesTest, OpenEventsAndConnectedState) {
    Exec(File("events.data"),
         "INSERT INTO events (first_seen, last_seen, down_count, type, ignored_timestamp) VALUES "
         "(100, 200, 1, 3, 0),"     // critical, open
         "(100, 200, 2, 3, 50),"    // critical, ignored before it was first seen
         "(100, 200, 1, 2, 0),"     // warning, open
         "(100, 200, 0, 3, 0),"     // closed
         "(100, 200, 1, 2, 150),"   // warning, ignored after it was first seen
         "(100, 200, 1, 1, 0)");    // another type
    // The counters start above zero to show that the function adds to them: two open critical
    // events make 10 into 12, one open warning makes 20 into 21.
    int critical = 10, warning = 20;
    EXPECT_EQ(UpdateEventTable(m_server, critical, warning), 1);
    EXPECT_EQ(critical, 12);
    EXPECT_EQ(warning, 21);
    Exec(File("events.data"), "DELETE FROM events");
    // With no event left the result is 0 and the totals stay as they were.
    EXPECT_EQ(UpdateEventTable(m_server, critical, warning), 0);
    EXPECT_EQ(critical, 12);

    int connected = 7;
    EXPECT_EQ(UpdateServerConnectedState(m_server, connected), 1);
    EXPECT_EQ(connected, 7);  // no row: unchanged
    // 1001 is stored as connected and 1002 as not connected, so a 0 can only come from the later
    // row.
    Samples("mysql.data", {1001, 1002});
    EXPECT_EQ(UpdateServerConnectedState(m_server, connected), 1);
    EXPECT_EQ(connected, 0);  // the newest row (1002)
    Samples("mysql.data", {1003});
    EXPECT_EQ(UpdateServerConnectedState(m_server, connected), 1);
    EXPECT_EQ(connected, 1);
}

}  // namespace
