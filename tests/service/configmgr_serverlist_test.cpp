// ConfigMgr's server list: loading the data directory at start, adding, editing and removing
// servers, the collection state, the thread stop events and concurrent copy-outs.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectionfile.h"
#include "registry/schemamigration.h"
#include "src/qxdictionary.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "tests/registry/registry_test_util.h"
#include "tests/service/configmgr_fixture.h"

namespace {

namespace fs = std::filesystem;
using regtest::Exec;
using regtest::MakeFromFixture;
using regtest::Setting;
using regtest::Value;
using regtest::Version;

// Every file under dir with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    // A directory that does not exist gives an empty map, since the iterator would throw on it.
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Directories get an entry too, so an empty one that appears or vanishes changes the
        // snapshot.
        files[fs::relative(entry.path(), dir).string()] =
            entry.is_regular_file() ? cfgtest::ReadFile(entry.path().string()) : std::string("<dir>");
    }
    return files;
}

// Builds server directories on disk beside the manager and compares three things: the list as
// copied out, the files, and the count of live runtime parts. MakeServer writes a directory the
// manager knows nothing of until LoadConnections; AddServer goes through the manager itself.
class ServerListMgrTest : public cfgtest::ConfigMgrFixture {
protected:
    // A server directory at the current version, written by the program's own writers.
    void MakeServer(const std::string& id, const std::string& name) {
        std::string dir = DataDir() + "/" + id;
        fs::create_directories(dir);
        ConnectionDetails record;
        record.name.SetAs(name.c_str());
        record.directoryPath.SetAs(dir.c_str());
        // The data files must exist before the record is saved into them. A failing ASSERT leaves
        // just this helper, not the test that called it.
        ASSERT_EQ(ConfigList::CreateServerDatabases(dir.c_str(), record), 1);
        ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1);
        // The record never enters a list that would free its runtime objects, so they are released
        // by hand.
        ConfigList::DestroyRecordRuntimeObjects(record);
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        ConnectionDetails copy;
        // The lookup returns 0 for an index past the end, which ends the loop. The names come in
        // list order, so tests can check the sorting too.
        for (int i = 0; Cfg().GetConnectionDetailsByIndex(i, copy); ++i) names.push_back(copy.name.GetText());
        return names;
    }
    int AddServer(const char* name) {
        ConnectionDetails record;
        record.name.SetAs(name);
        return Cfg().Add(record);
    }
};

TEST_F(ServerListMgrTest, LoadsTheServersOfTheDataDirectory) {
    Cfg();  // key and preferences first
    MakeServer("0001", "b");
    fs::create_directories(DataDir() + "/0003");
    // An old connection.data on its own, with no other data file beside it; the load has to bring
    // it to the current version.
    MakeFromFixture(DataDir() + "/0003/connection.data", "connection_column_1_1.sql");
    Exec(DataDir() + "/0003/connection.data", "UPDATE server_names SET name = 'AB'");
    MakeServer("12ab", "A_B");
    // The two rows differ in time and state so that the checks can tell them apart: the earliest
    // sample is 1000, and the connected state comes from the later row, 1300 with 1.
    Exec(DataDir() + "/12ab/mysql.data",
         "INSERT INTO timestamp_master (server_timestamp, server_is_connected) VALUES (1000, 0), (1300, 1)");
    // The next four must be passed over: the number 0000, an id of three characters, an id of
    // letters only and a plain file with a valid number.
    MakeServer("0000", "zero");
    MakeServer("123", "three digits");
    MakeServer("abcd", "letters");
    { std::ofstream(DataDir() + "/0005") << "not a directory"; }
    MakeServer("0004", "newer");
    // Version 8.96 is newer than the 8.95 this program writes, so the server must be left out and
    // its files left alone.
    Exec(DataDir() + "/0004/connection.data",
         "DELETE FROM schema_version; INSERT INTO schema_version VALUES ('8.96', '8', '96');");
    // Differs from server 0001 just by letter case, so one of the two is refused as a duplicate.
    MakeServer("0006", "B");
    auto untouched = Snapshot(DataDir() + "/0004");
    // Counted after the directories are made, so that the load alone accounts for the difference.
    int live = ConnectionDetails::LiveRuntimePartsForTest();

    ASSERT_EQ(Cfg().LoadConnections(), 1) << LogText();
    std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 3u) << LogText();
    // The order compares lower-case letters: in a_b and ab the underscore (95) comes before b
    // (98). Compared as capitals, B (66) would put AB first.
    EXPECT_EQ(names[0], "A_B");
    EXPECT_EQ(names[1], "AB");
    // Directory order is not fixed, so either of the two clashing servers may be met first and
    // kept.
    EXPECT_TRUE(names[2] == "b" || names[2] == "B") << names[2];
    EXPECT_TRUE(LogHas("Duplicate connection: ")) << LogText();
    // Three servers listed, three more runtime parts; a refused one must not leave its part
    // behind.
    EXPECT_EQ(ConnectionDetails::LiveRuntimePartsForTest(), live + 3);
    EXPECT_EQ(Snapshot(DataDir() + "/0004"), untouched);
    for (const char* other : {"zero", "three digits", "letters", "newer"}) EXPECT_EQ(Cfg().FindConnectionIndex(other), -1);

    ConnectionDetails ab;
    ASSERT_EQ(Cfg().GetConnectionDetails("ab", ab), 1);
    EXPECT_STREQ(ab.directoryId.GetText(), "0003");
    EXPECT_STREQ(ab.directoryPath.GetText(), (DataDir() + "/0003").c_str());
    EXPECT_EQ(Version(DataDir() + "/0003/connection.data"), "8.95");
    EXPECT_STREQ(ab.mysql.GetPassword(), "Secr3t pass");  // the old plain secret, re-encoded and read back
    ConnectionDetails byDir;
    // Directory ids are matched without regard to letter case as well: 12AB finds 12ab.
    ASSERT_EQ(Cfg().GetConnectionDetailsByDir("12AB", byDir), 1);
    EXPECT_STREQ(byDir.name.GetText(), "A_B");
    EXPECT_EQ(byDir.earliestSampleTime, 1000);
    ASSERT_NE(byDir.connectedState, nullptr);
    EXPECT_EQ(byDir.connectedState->load(), 1);
    EXPECT_NE(byDir.eventMgr, nullptr);
    EXPECT_NE(byDir.cacheMgr, nullptr);
    qxString dir;
    // The return value is the length of the directory id, four characters.
    EXPECT_EQ(Cfg().GetConnectionDir("a_b", dir), 4u);
    EXPECT_STREQ(dir.GetText(), "12ab");

    // A second load starts from an empty list; the destructor frees every runtime part.
    ASSERT_EQ(Cfg().LoadConnections(), 1);
    EXPECT_EQ(Cfg().GetConnectionCount(), 3);
    EXPECT_EQ(ConnectionDetails::LiveRuntimePartsForTest(), live + 3);
    m_cfg.reset();
    EXPECT_EQ(ConnectionDetails::LiveRuntimePartsForTest(), live);
}

TEST_F(ServerListMgrTest, AddTakesTheFirstFreeDirectory) {
    Cfg();
    MakeServer("0001", "one");
    MakeServer("0003", "three");
    ASSERT_EQ(Cfg().LoadConnections(), 1);

    ConnectionDetails record;
    record.name.SetAs("new");
    record.mysql.SetPassword("pw-of-new");
    // Add fills in the caller's record with the id and path it chose. 0001 and 0003 are taken, so
    // the gap at 0002 is used before 0004.
    ASSERT_EQ(Cfg().Add(record), 1) << LogText();
    EXPECT_STREQ(record.directoryId.GetText(), "0002");
    std::string dir = DataDir() + "/0002";
    EXPECT_STREQ(record.directoryPath.GetText(), dir.c_str());
    for (const char* file : {"mysql.data", "system.data", "udo.data", "cache.data", "events.data", "connection.data"})
        EXPECT_EQ(Version(dir + "/" + file), "8.95") << file;
    EXPECT_EQ(Setting(dir + "/connection.data", 1), "new");
    // The new server is listed at its sorted place, not at the end.
    EXPECT_EQ(Names(), (std::vector<std::string>{"new", "one", "three"}));
    ConnectionDetails copy;
    ASSERT_EQ(Cfg().GetConnectionDetails("NEW", copy), 1);
    // A copy points to the same lock as the entry, so holders of different copies exclude each
    // other.
    EXPECT_EQ(copy.entryLock, record.entryLock);
    ASSERT_NE(copy.cacheGates[0], nullptr);
    // A wait of zero succeeds at once, so the gates of a new server start out open.
    EXPECT_EQ(copy.cacheGates[0]->Wait(0), 1);
    EXPECT_EQ(copy.connectedState->load(), 0);
    // The mask takes in all access for others and write access for the group; none of these bits
    // may be set. Read access for the group is not checked.
    EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::others_all | fs::perms::group_write), fs::perms::none);

    // A name listed in another letter case changes nothing on disk.
    auto before = Snapshot(DataDir());
    ConnectionDetails dup;
    dup.name.SetAs("ONE");
    EXPECT_EQ(Cfg().Add(dup), 0);
    EXPECT_TRUE(LogHas("ErrMsg:Duplicate connection: ONE")) << LogText();
    // Comparing the whole data directory shows that the duplicate was refused before any directory
    // or file was made.
    EXPECT_EQ(Snapshot(DataDir()), before);
    EXPECT_EQ(Cfg().GetConnectionCount(), 3);

    // A data file that cannot be made takes the new directory away again.
    ConfigList::SetServerDatabaseFailForTest("events.data");
    EXPECT_EQ(AddServer("broken"), 0);
    // The forced failure is global state and must be cleared, or later adds would fail too.
    ConfigList::SetServerDatabaseFailForTest(nullptr);
    EXPECT_FALSE(fs::exists(DataDir() + "/0004"));
    EXPECT_EQ(Cfg().GetConnectionCount(), 3);
    // 0004 is free again after the failed add, so this server gets that number.
    EXPECT_EQ(AddServer("fourth"), 1);
    EXPECT_TRUE(fs::exists(DataDir() + "/0004/connection.data"));
}

TEST_F(ServerListMgrTest, FullListAndExhaustedIdsAreRefused) {
    fs::create_directories(DataDir());
    // Takes every number from 0001 to 9999 with an empty directory: a number counts as used once
    // its directory exists, even with no server in it.
    for (int n = 1; n <= 9999; ++n) {
        char id[8];
        snprintf(id, sizeof id, "%04d", n);
        fs::create_directory(DataDir() + "/" + id);
    }
    EXPECT_EQ(AddServer("no room"), 0);
    EXPECT_EQ(CountInLog("no free directory number up to 9999"), 1) << LogText();
    EXPECT_FALSE(fs::exists(DataDir() + "/10000"));

    // The list is filled directly, which needs no directories or data files.
    ConfigList& list = Cfg().GetConfigListForTest();
    ConnectionDetails record;
    for (int i = 0; i < ConfigList::kMaxEntries; ++i) {
        // Each name must be different, or AddEntry would refuse it as a duplicate before the list
        // is full.
        record.name.Sprintf("s%04d", i);
        ASSERT_EQ(list.AddEntry(record), 1);
    }
    // With the directories gone every number is free again, so the refusal that follows can come
    // only from the full list. It must also come before 0001 is made.
    fs::remove_all(DataDir());
    EXPECT_EQ(AddServer("one more"), 0);
    EXPECT_EQ(Cfg().GetConnectionCount(), ConfigList::kMaxEntries);
    EXPECT_FALSE(fs::exists(DataDir() + "/0001"));
}

TEST_F(ServerListMgrTest, EditAndRemove) {
    for (const char* name : {"alpha", "beta", "gamma"}) ASSERT_EQ(AddServer(name), 1);
    ConnectionDetails beta;
    ASSERT_EQ(Cfg().GetConnectionDetails("beta", beta), 1);

    // The second argument names the entry to change. No server is called delta, so nothing is
    // edited although the record itself belongs to beta.
    EXPECT_EQ(Cfg().EditConnection(beta, "delta", 1), 0);
    EXPECT_TRUE(LogHas("ErrMsg:EditConnection: Connection not found")) << LogText();

    // A rename onto another server's name: refused, both entries whole, no deadlock.
    ConnectionDetails clash;
    Cfg().GetConnectionDetails("beta", clash);
    // The clash is found without regard to letter case: GAMMA is taken by gamma.
    clash.name.SetAs("GAMMA");
    EXPECT_EQ(Cfg().EditConnection(clash, "beta", 1), 0);
    ConnectionDetails b2, g2;
    ASSERT_EQ(Cfg().GetConnectionDetails("beta", b2), 1);
    ASSERT_EQ(Cfg().GetConnectionDetails("gamma", g2), 1);
    ASSERT_NE(b2.entryLock, nullptr);
    ASSERT_NE(g2.entryLock, nullptr);
    // Each entry has a lock of its own; a refused rename must not leave both entries with the same
    // one.
    EXPECT_NE(b2.entryLock, g2.entryLock);
    b2.entryLock->WriteLock();  // neither lock was left held
    b2.entryLock->Unlock();
    g2.entryLock->WriteLock();
    g2.entryLock->Unlock();

    // An edit with save rewrites connection.data; a rename re-sorts.
    beta.tags.SetAs("eu prod");
    beta.name.SetAs("zeta");
    beta.sky_api_key.SetAs("sky-of-zeta");
    // The record already carries the new name zeta, so the entry has to be found by the old one,
    // again in any letter case.
    ASSERT_EQ(Cfg().EditConnection(beta, "BETA", 1), 1) << LogText();
    EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "gamma", "zeta"}));
    std::string file = std::string(beta.directoryPath.GetText()) + "/connection.data";
    EXPECT_EQ(Setting(file, 63), "eu prod");
    EXPECT_EQ(Setting(file, 1), "zeta");
    // This setting is checked for its storage type: it must be a blob, not text.
    EXPECT_EQ(regtest::SettingType(file, 114), "blob");
    ConnectionDetails zeta;
    ASSERT_EQ(Cfg().GetConnectionDetails("zeta", zeta), 1);
    // The rename keeps the entry's lock, so the pointer in b2, copied out before the edit, is
    // still the right one.
    EXPECT_EQ(zeta.entryLock, b2.entryLock);
    // Without save only the list changes.
    zeta.tags.SetAs("memory only");
    ASSERT_EQ(Cfg().EditConnection(zeta, "zeta", 0), 1);
    // The file still has the tags of the last saved edit.
    EXPECT_EQ(Setting(file, 63), "eu prod");
    ASSERT_EQ(Cfg().UpdateConnectionDetails(zeta, "ZETA"), 1);

    // Removing the second of three.
    int live = ConnectionDetails::LiveRuntimePartsForTest();
    EXPECT_EQ(Cfg().RemoveConnection("gamma"), 1);
    EXPECT_EQ(Cfg().GetConnectionCount(), 2);
    EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "zeta"}));
    // Removing a server frees its runtime part, so copies of gamma taken earlier must not use
    // their pointers from here on.
    EXPECT_EQ(ConnectionDetails::LiveRuntimePartsForTest(), live - 1);
    ConnectionDetails out;
    // The later entries move up, so with two servers left index 2 is past the end.
    EXPECT_EQ(Cfg().GetConnectionDetailsByIndex(2, out), 0);
    EXPECT_EQ(Cfg().RemoveConnection("gamma"), 0);
}

TEST_F(ServerListMgrTest, CollectionStateAndCounts) {
    ASSERT_EQ(AddServer("srv"), 1);
    ConnectionDetails record;
    Cfg().GetConnectionDetails("srv", record);
    record.collectionState = 2;
    ASSERT_EQ(Cfg().UpdatePreference("disable_all_datacollection", "1"), 1);
    // While collection is switched off for all servers, state 0 is refused and the record keeps
    // its 2. States 2 and 1 are still accepted, and 0 works again once the switch is cleared.
    EXPECT_EQ(Cfg().SetDataCollectionState(record, 0), 0);
    EXPECT_EQ(Cfg().GetDataCollectionState(record), 2);
    EXPECT_EQ(Cfg().SetDataCollectionState(record, 2), 1);
    EXPECT_EQ(Cfg().SetDataCollectionState(record, 1), 1);
    EXPECT_EQ(record.collectionState, 1);
    ASSERT_EQ(Cfg().UpdatePreference("disable_all_datacollection", "0"), 1);
    EXPECT_EQ(Cfg().SetDataCollectionState(record, 0), 1);
    EXPECT_EQ(record.collectionState, 0);

    // This call finds the list entry by name, in any letter case, whereas SetDataCollectionState
    // above changed the record it was given.
    EXPECT_EQ(Cfg().StoreDataCollectionState("SRV", 2), 1);
    ConnectionDetails entry;
    Cfg().GetConnectionDetails("srv", entry);
    EXPECT_EQ(entry.collectionState, 2);
    EXPECT_EQ(Cfg().SetMinimumCollectionTime(entry, 500, 1), 1);
    // With 0 as last argument the later time 1000 does not replace 500, yet the call still returns
    // 1.
    EXPECT_EQ(Cfg().SetMinimumCollectionTime(entry, 1000, 0), 1);
    Cfg().GetConnectionDetails("srv", entry);
    EXPECT_EQ(entry.earliestSampleTime, 500);

    ConnectionDetails rds;
    rds.name.SetAs("rds");
    rds.is_rds = 1;
    ASSERT_EQ(Cfg().Add(rds), 1);
    // Starting at -1 shows that the call sets both numbers, also the one that comes out as 0.
    int nRds = -1, nAurora = -1;
    Cfg().CountRdsAndAuroraServers(nRds, nAurora);
    EXPECT_EQ(nRds, 1);
    EXPECT_EQ(nAurora, 0);

    // The dictionary is made with DeleteEntry and so owns the values inserted into it; they must
    // come from new.
    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Qorval.System.Cpu.Idle", new LastValue("97", "1"));
    EXPECT_EQ(Cfg().SetLatestMetrics(entry, table, 1), 1);
    qxString value, diff;
    // Metric names are matched without regard to letter case, like server names.
    EXPECT_EQ(Cfg().GetLatestMetric("srv", "qorval.system.cpu.idle", 1, value, diff), 1);
    EXPECT_STREQ(value.GetText(), "97");
    EXPECT_EQ(Cfg().GetLatestMetric("srv", "Qorval.System.Cpu.Idle", 0, value, diff), 1);
    EXPECT_EQ(Cfg().GetLatestMetric("none", "Qorval.System.Cpu.Idle", 1, value, diff), 0);
}

// The servers that feed the query overview are counted from the list: an added, edited or
// removed server counts at once, and the count never goes below zero.
TEST_F(ServerListMgrTest, QueryOverviewCountFollowsTheList) {
    struct Step {
        const char* what;
        std::function<int()> change;
        int count;
    };
    // A server counts only when both capture and the sniffer are on, so the helpers set the two
    // separately.
    auto add = [this](const char* name, int capture, int sniffer) {
        ConnectionDetails record;
        record.name.SetAs(name);
        record.is_capture = capture;
        record.sniffer.sniffer_status = sniffer;
        return Cfg().Add(record);
    };
    auto edit = [this](const char* name, int capture, int sniffer) {
        ConnectionDetails record;
        // Returning 0 for a server that is not listed makes the step fail, since each step has to
        // return 1.
        if (!Cfg().GetConnectionDetails(name, record)) return 0;
        record.is_capture = capture;
        record.sniffer.sniffer_status = sniffer;
        return Cfg().EditConnection(record, name, 1);
    };
    // The steps build on one another, so their order matters. fed counts at once, plain and idle
    // count when their missing half is switched on (2, then 3), and fed drops out when its sniffer
    // goes off (2). Removing fed then changes nothing, because it was no longer counted.
    const Step steps[] = {
        {"nothing listed", [] { return 1; }, 0},
        {"added with the sniffer", [&] { return add("fed", 1, 1); }, 1},
        {"added without it", [&] { return add("plain", 1, 0); }, 1},
        {"added with collection off", [&] { return add("idle", 0, 1); }, 1},
        {"sniffer switched on", [&] { return edit("plain", 1, 1); }, 2},
        {"collection switched on", [&] { return edit("idle", 1, 1); }, 3},
        {"sniffer switched off", [&] { return edit("fed", 1, 0); }, 2},
        {"a server not fed removed", [this] { return Cfg().RemoveConnection("fed"); }, 2},
        {"fed servers removed", [this] { return Cfg().RemoveConnection("plain") && Cfg().RemoveConnection("idle"); }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(1, step.change()) << LogText();
        EXPECT_EQ(step.count, Cfg().GetQueryOverviewServerCount());
    }
}

TEST_F(ServerListMgrTest, ThreadStopEvents) {
    EXPECT_EQ(ConfigMgr::IsCurrentThreadStopSignalled(), 0);
    qxEvent stop;
    // The manager is given a pointer to the event, so a registered event must be unregistered or
    // replaced before it goes out of scope.
    ASSERT_EQ(ConfigMgr::RegisterThreadStopEvent("srv", PR_GetCurrentThread(), &stop), 1);
    EXPECT_EQ(ConfigMgr::IsCurrentThreadStopSignalled(), 0);
    stop.Signal();
    EXPECT_EQ(ConfigMgr::IsCurrentThreadStopSignalled(), 1);
    int other = -1;
    // The event belongs to the registered thread; another thread asks about itself and gets 0. The
    // start value of -1 shows that the call really ran.
    std::thread([&] { other = ConfigMgr::IsCurrentThreadStopSignalled(); }).join();
    EXPECT_EQ(other, 0);
    // The key's pair is replaced, then removed.
    qxEvent second;
    // The key matches in any letter case, so this replaces the pair of srv. The first event is
    // still signalled, and the 0 that follows shows it is no longer looked at.
    ConfigMgr::RegisterThreadStopEvent("SRV", PR_GetCurrentThread(), &second);
    EXPECT_EQ(ConfigMgr::IsCurrentThreadStopSignalled(), 0);
    ConfigMgr::UnregisterThreadStopEvent("srv");
    // Signalled after the removal, so a pair left behind would give 1 in the next check.
    second.Signal();
    EXPECT_EQ(ConfigMgr::IsCurrentThreadStopSignalled(), 0);
}

// Readers copy entries out while one thread adds, edits, removes and publishes. Run under the
// sanitizers (and TSan locally) this shows the copy rule and the lock order hold.
TEST_F(ServerListMgrTest, ConcurrentCopiesWhileTheListChanges) {
    // This also makes the manager before the readers start. Cfg() creates it on first use without
    // a lock, so the first call must not come from several threads.
    for (const char* name : {"base1", "base2", "base3"}) ASSERT_EQ(AddServer(name), 1);
    std::atomic<bool> done{false};
    std::atomic<long> copies{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        readers.emplace_back([&, t] {
            ConnectionDetails copy;
            qxString value, diff;
            while (!done.load()) {
                int count = Cfg().GetConnectionCount();
                for (int i = 0; i < count; ++i) {
                    // Servers may be removed after the count was taken, so an index can be past
                    // the end by now; only successful copies are counted.
                    if (Cfg().GetConnectionDetailsByIndex(i, copy)) copies.fetch_add(1);
                }
                // Odd readers ask for base2, which stays listed throughout. Even ones ask for w1,
                // which is added in round 1 and removed in round 2, so they also meet an entry
                // that comes and goes.
                Cfg().GetConnectionDetails(t % 2 ? "base2" : "w1", copy);
                Cfg().GetLatestMetric("base1", "Qorval.MySQL.GlobalStatus.Uptime", 0, value, diff);
                Cfg().FindConnectionIndex("base3");
            }
        });
    }
    // The dictionary is filled before the loop and then published again in each round, so every
    // publish carries the same 51 values.
    qxDictionary table(0, qxDictionary::DeleteEntry);
    for (int m = 0; m < 50; ++m) table.Insert(("Qorval.MySQL.GlobalStatus.m" + std::to_string(m)).c_str(), new LastValue("1", "0"));
    table.Insert("Qorval.MySQL.GlobalStatus.Uptime", new LastValue("5", "1"));
    for (int i = 0; i < 12; ++i) {
        std::string name = "w" + std::to_string(i);
        // No ASSERT here: the readers must be stopped and joined whatever happens.
        EXPECT_EQ(AddServer(name.c_str()), 1) << LogText();
        ConnectionDetails base;
        Cfg().GetConnectionDetails("base1", base);
        EXPECT_EQ(Cfg().SetLatestMetrics(base, table, i % 2), 1);
        ConnectionDetails edited;
        EXPECT_EQ(Cfg().GetConnectionDetails(name.c_str(), edited), 1);
        edited.tags.SetAs("edited");
        // Saves to disk in rounds 0, 3, 6 and 9 and changes only the list in the others, so both
        // kinds of edit run against the readers.
        EXPECT_EQ(Cfg().EditConnection(edited, name.c_str(), i % 3 == 0), 1);
        // Each round removes the server of the round before, so at most two w servers are listed
        // at a time and w11 is the one left at the end.
        if (i > 0) {
            EXPECT_EQ(Cfg().RemoveConnection(("w" + std::to_string(i - 1)).c_str()), 1);
        }
    }
    done.store(true);
    for (std::thread& reader : readers) reader.join();
    // Without this check the test could pass with readers that never copied an entry.
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"base1", "base2", "base3", "w11"}));
}

}  // namespace
