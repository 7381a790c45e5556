// ConfigMgr's per-server runtime state: the description fragment, event counts and the
// event-processing events, the notification-failed flag, the cache upkeep over the servers'
// cache files, the old events file, the sample counts of mysql.data and the real-time recordings
// saved at stop.
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include <gtest/gtest.h>

#include "sniff/realtimeprofiler.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxsqlite.h"
#include "src/qxdictionary.h"
#include "src/qxmysql.h"
#include "tests/common/testenv.h"
#include "tests/registry/registry_test_util.h"
#include "tests/service/configmgr_fixture.h"

namespace {

namespace fs = std::filesystem;
using regtest::Exec;
using regtest::Rows;

// Tests work on copies of a server's list entry. Members held by pointer, such as cacheReady,
// connectedState and rtSessions, are shared with the manager's entry, so a change through the copy
// reaches the manager. Plain members, such as resolvedAddress, are as old as the copy, and a test
// must fetch the entry again to see them change.
class ServerStateTest : public cfgtest::ConfigMgrFixture {
protected:
    // Adds a server through the manager and returns a copy of its list entry.
    void AddServer(const char* name, ConnectionDetails& copy) {
        ConnectionDetails record;
        record.name.SetAs(name);
        // A failed ASSERT returns only from this helper, which is why it is void and hands the
        // entry back through a parameter; the calling test itself goes on.
        ASSERT_EQ(Cfg().Add(record), 1) << LogText();
        ASSERT_EQ(Cfg().GetConnectionDetails(name, copy), 1);
    }
    std::string ServerDir(const ConnectionDetails& copy) { return copy.directoryPath.GetText(); }
    // Gives each row as "gid:cid", for example "3:12". The ts_id is dropped, so the same pair
    // under two ts_ids would appear once, and the set makes row order irrelevant.
    std::set<std::string> Resolved(const ConnectionDetails& copy) {
        std::set<std::string> ids;
        for (const auto& row : Rows(ServerDir(copy) + "/cache.data", "SELECT gid, cid FROM resolved_monitors"))
            ids.insert(row[0] + ":" + row[1]);
        return ids;
    }
};

TEST_F(ServerStateTest, DescriptionIsAJsonObjectWhateverTheTextsHold) {
    ConnectionDetails record;
    // The texts hold quotes, backslashes, a tab and a newline, which JSON does not allow unescaped
    // in a string. The host is the four characters h, \, " and x: it looks escaped already and
    // must still come back with both middle characters.
    record.name.SetAs("db \"one\" \\ two");
    record.directoryId.SetAs("0007");
    record.mysql.SetHost("h\\\"x");
    record.mysql.SetUser("u\tser");
    record.mysql.SetPort(40000);
    record.server_os.SetAs("li\"nux\\");
    record.slowQueryLog.slowquery_destination.SetAs("FILE\\\"");
    record.generalQueryLog.generalquery_logdestination.SetAs("TA\"BLE");
    record.unsupportedMessage.SetAs("This is \"old\"\nC:\\x");
    record.tags.SetAs("a\"b c\\d");
    record.capture_interval = 300;
    record.is_rds = 2;

    qxString fragment;
    ConfigMgr::BuildConnectionDescription(record, fragment);
    Json::Value root;
    std::string errors;
    // The fragment is only the member list, without braces, so they are added here to make it
    // parseable.
    std::istringstream in(std::string("{") + fragment.GetText() + "}");
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors << fragment.GetText();

    EXPECT_EQ(root["Name"].asString(), "db \"one\" \\ two");
    EXPECT_EQ(root["Host"].asString(), "h\\\"x");
    EXPECT_EQ(root["UserName"].asString(), "u\tser");
    EXPECT_EQ(root["ServerOs"].asString(), "li\"nux\\");
    EXPECT_EQ(root["SlowQueryLogDestination"].asString(), "FILE\\\"");
    EXPECT_EQ(root["GeneralQueryLogDestination"].asString(), "TA\"BLE");
    EXPECT_EQ(root["MySQLUnSupportedMsg"].asString(), "This is \"old\"\nC:\\x");
    EXPECT_EQ(root["Tags"].asString(), "a\"b c\\d");
    // asString would also accept a JSON number, so these lines alone do not prove that numbers are
    // written as quoted strings. The text checks below do that for CaptureInterval and IsCloud.
    EXPECT_EQ(root["Port"].asString(), "40000");
    EXPECT_EQ(root["Dir"].asString(), "0007");
    EXPECT_EQ(root["CaptureInterval"].asString(), "300");
    EXPECT_EQ(root["IsCloud"].asString(), "2");
    // The member order of the server list reply, the Host member followed by ", ".
    std::string text = fragment.GetText();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(text.rfind("\"CaptureInterval\":\"300\",\"IsCapture\":\"0\",\"Dir\"", 0), 0u) << text;
    EXPECT_NE(text.find("\", \"UserName\""), std::string::npos) << text;
    const std::string last = ",\"IsCloud\":\"2\"";
    // Compares the tail of the text, so IsCloud must be the last member with nothing after it.
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;

    // Kept per directory id, replaced and removed.
    Cfg().UpdateConnectionDescription(record);
    qxString kept;
    ASSERT_EQ(Cfg().GetConnectionDescription("0007", kept), 1);
    EXPECT_STREQ(kept.GetText(), fragment.GetText());
    Cfg().RemoveConnectionDescription("0007");
    // A marker text: a lookup that finds nothing must return 0 and leave the caller's string as it
    // was.
    kept.SetAs("untouched");
    EXPECT_EQ(Cfg().GetConnectionDescription("0007", kept), 0);
    EXPECT_STREQ(kept.GetText(), "untouched");
}

TEST_F(ServerStateTest, EventCountsOfUnknownAddedAndLoadedServers) {
    ConfigMgr::EventCounts counts;
    // Set to 9 beforehand to show that the call overwrites old values even for an id it does not
    // know. Such an id is reported as connected, while a server just added is reported as not
    // connected.
    counts.critical = 9;
    Cfg().GetEventCounts("9999", counts);
    EXPECT_EQ(counts.critical, 0);
    EXPECT_EQ(counts.warning, 0);
    EXPECT_EQ(counts.connected, 1);

    ConnectionDetails added;
    AddServer("added", added);
    Cfg().GetEventCounts(added.directoryId.GetText(), counts);
    EXPECT_EQ(counts.critical, 0);
    EXPECT_EQ(counts.warning, 0);
    EXPECT_EQ(counts.connected, 0);
    // Its collection never started: its event stays reset, the wait ends at its bound.
    EXPECT_EQ(Cfg().WaitForEventProcessing(added, 20), 0);

    // Open events: two critical, one warning, one ignored after it was seen, one recovered.
    Exec(ServerDir(added) + "/events.data",
         "INSERT INTO events (first_seen, last_seen, down_count, type, ignored_timestamp) VALUES "
         "(100, 200, 1, 3, 0), (100, 200, 2, 3, 50), (100, 200, 1, 2, 0), (100, 200, 1, 2, 300), "
         "(100, 200, 0, 3, 0)");
    // The two rows disagree so that the result shows which one decides: the later one, 1300, with
    // its flag of 1.
    Exec(ServerDir(added) + "/mysql.data",
         "INSERT INTO timestamp_master (server_timestamp, server_is_connected) VALUES (1000, 0), (1300, 1)");
    std::string id = added.directoryId.GetText();
    ASSERT_EQ(Cfg().LoadConnections(), 1);
    Cfg().GetEventCounts(id.c_str(), counts);
    EXPECT_EQ(counts.critical, 2);
    EXPECT_EQ(counts.warning, 1);
    EXPECT_EQ(counts.connected, 1);
    ConnectionDetails loaded;
    // Fetched again after LoadConnections, because the earlier copy dates from before the list was
    // loaded.
    ASSERT_EQ(Cfg().GetConnectionDetails("added", loaded), 1);
    EXPECT_EQ(loaded.connectedState->load(), 1);
    // A loaded server counts as processed.
    EXPECT_EQ(Cfg().WaitForEventProcessing(loaded, 0), 1);

    // A refresh keeps the stored connected flag; a store without one too.
    Exec(ServerDir(added) + "/events.data", "UPDATE events SET down_count = 0 WHERE type = 2");
    // Rereads the events file: both type 2 rows now have down_count 0, so warnings fall from 1 to
    // 0. The connected flag is not taken from that file and stays 1.
    EXPECT_EQ(Cfg().RefreshEventCounts(id.c_str()), 1);
    Cfg().GetEventCounts(id.c_str(), counts);
    EXPECT_EQ(counts.warning, 0);
    EXPECT_EQ(counts.connected, 1);
    EXPECT_EQ(Cfg().RefreshEventCounts("9999"), 0);
    // Comes before the store on purpose. StoreEventCounts takes no connected value, so the 0 set
    // here must still be there afterwards.
    Cfg().UpdateEventCounts(loaded, 0);
    Cfg().StoreEventCounts(id.c_str(), 5, 6);
    Cfg().GetEventCounts(id.c_str(), counts);
    EXPECT_EQ(counts.critical, 5);
    EXPECT_EQ(counts.connected, 0);
    Cfg().RemoveEventCounts(id.c_str());
    Cfg().GetEventCounts(id.c_str(), counts);
    // Once removed, the id is answered like one never seen, with connected at 1.
    EXPECT_EQ(counts.connected, 1);
}

TEST_F(ServerStateTest, RemovingAnEventProcessingEventReleasesItsWaiters) {
    ConnectionDetails server;
    AddServer("waited", server);
    // Starts at -1, which is neither of the results 0 and 1 seen from the wait, so a value never
    // written would show.
    std::atomic<int> result{-1};
    // The bound is far beyond the length of a test run. A wait that reached it would return 0, so
    // the 1 checked after the join shows that the removal ended the wait. The lambda captures
    // locals by reference, so the join has to come before they go out of scope.
    std::thread waiter([&] { result = Cfg().WaitForEventProcessing(server, 600000); });
    // The waiter holds its own reference: removing the event ends its wait (or it finds none),
    // and the event's memory stays valid until it returns.
    Cfg().RemoveEventProcessing(server);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    // Without an event there is nothing to wait for.
    Cfg().RemoveEventProcessing(server);
    // A second removal does no harm, and with a bound of 0 the call answers at once.
    EXPECT_EQ(Cfg().WaitForEventProcessing(server, 0), 1);
    // A new event starts unsignalled, so the signal has to come before a wait with bound 0 can
    // succeed.
    Cfg().AddEventProcessingEvent(server);
    Cfg().SignalEventProcessing(server);
    EXPECT_EQ(Cfg().WaitForEventProcessing(server, 0), 1);
}

TEST_F(ServerStateTest, NotificationFailedMovesTheChangeTimeOnlyWhenItChanges) {
    qxString before;
    Cfg().GetLastNotificationChangeTs(before);
    // The flag is already 0, so this is not a change and the time must stay as read before.
    Cfg().SetNotificationFailed(0);
    qxString same;
    Cfg().GetLastNotificationChangeTs(same);
    EXPECT_STREQ(same.GetText(), before.GetText());
    EXPECT_EQ(Cfg().IsNotificationFailed(), 0);

    Cfg().SetNotificationFailed(1);
    qxString changed;
    Cfg().GetLastNotificationChangeTs(changed);
    EXPECT_EQ(Cfg().IsNotificationFailed(), 1);
    EXPECT_GT(changed.ToInt64(), 0);
    Cfg().SetLastNotificationChangeTime(1);  // earlier: kept as it is
    // Repeats the value already set. Together with the earlier time above, neither call may move
    // the change time.
    Cfg().SetNotificationFailed(1);
    qxString again;
    Cfg().GetLastNotificationChangeTs(again);
    EXPECT_STREQ(again.GetText(), changed.GetText());
}

// Each server's last round decides its own failure: a round of another server that delivered
// everything does not hide it. A notice given up keeps the flag on until all notification is
// switched off.
TEST_F(ServerStateTest, OneServersDeliveryDoesNotHideAnothersFailure) {
    // The rows run in order and build on each other, so they cannot be reordered or run alone.
    // After 0001 and 0002 have both failed, the delivery of 0001 still leaves the flag at 1, and
    // only that of 0002 clears it. The call without a server id, in the last row, clears both the
    // failures and the given-up mark.
    const struct {
        const char* step;
        std::function<void()> act;
        int failed;
        int givenUp;
    } steps[] = {
        {"0001 fails", [&] { Cfg().SetNotificationFailed(1, "0001"); }, 1, 0},
        {"0002 delivers", [&] { Cfg().SetNotificationFailed(0, "0002"); }, 1, 0},
        {"0002 fails", [&] { Cfg().SetNotificationFailed(1, "0002"); }, 1, 0},
        {"0001 delivers", [&] { Cfg().SetNotificationFailed(0, "0001"); }, 1, 0},
        {"0002 delivers", [&] { Cfg().SetNotificationFailed(0, "0002"); }, 0, 0},
        {"a notice given up", [&] { Cfg().NoteNoticeGivenUp(); }, 1, 1},
        {"every server delivers", [&] { Cfg().SetNotificationFailed(0, "0001"); }, 1, 1},
        {"0001 fails", [&] { Cfg().SetNotificationFailed(1, "0001"); }, 1, 1},
        {"all notification off", [&] { Cfg().SetNotificationFailed(0); }, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        // Read before the action, because whether the time may move depends on the answer
        // changing, not on a call being made.
        const int before = Cfg().IsNotificationFailed();
        qxString timeBefore;
        Cfg().GetLastNotificationChangeTs(timeBefore);
        s.act();
        EXPECT_EQ(s.failed, Cfg().IsNotificationFailed());
        EXPECT_EQ(s.givenUp, Cfg().IsNoticeGivenUp());
        qxString timeAfter;
        Cfg().GetLastNotificationChangeTs(timeAfter);
        // A new failure while another server's is open leaves the answer at 1 and so must keep the
        // time. On a real change only a time above 0 is asked for, not that it differs from the
        // previous one.
        if (before == s.failed)
            EXPECT_STREQ(timeBefore.GetText(), timeAfter.GetText()) << "an answer unchanged keeps the change time";
        else
            EXPECT_GT(timeAfter.ToInt64(), 0);
    }
}

TEST_F(ServerStateTest, PurgingResolvedMonitorsOfCountersOnEveryServer) {
    ConnectionDetails a, b;
    AddServer("a", a);
    AddServer("b", b);
    // The pair (12, 3) mirrors (3, 12) and would be deleted if group and counter were swapped. (7,
    // 2) has another ts_id than (7, 1), so purging group 7 must reach across ts_ids.
    const char* rows =
        "INSERT INTO resolved_monitors (ts_id, gid, cid) VALUES (1, 3, 12), (1, 3, 13), (1, 3, 14), (1, 7, 1), "
        "(2, 7, 2), (1, 8, 1), (1, 12, 3)";
    Exec(ServerDir(a) + "/cache.data", rows);
    Exec(ServerDir(b) + "/cache.data", rows);

    struct Case {
        const char* counters;
        std::set<std::string> left;
    };
    // The rows are not inserted again between cases, so the last one relies on the earlier ones
    // deleting nothing. Items are separated by "+": the second text holds an empty item, ":5",
    // "abc", "0:3" and "-1:2", none with a group above 0.
    const Case cases[] = {
        // Texts that name no positive group delete nothing.
        {"", {"3:12", "3:13", "3:14", "7:1", "7:2", "8:1", "12:3"}},
        {"+:5+abc+0:3+-1:2", {"3:12", "3:13", "3:14", "7:1", "7:2", "8:1", "12:3"}},
        // (3, 12), (3, 13) and, for the item without a counter, all of group 7.
        {"3:12+3:13++7", {"3:14", "8:1", "12:3"}},
    };
    for (const Case& c : cases) {
        // Returns 1 also when the text selects nothing, so the result does not say whether rows
        // were deleted.
        EXPECT_EQ(Cfg().PurgeResolvedMonitorsOfCounters(c.counters), 1);
        EXPECT_EQ(Resolved(a), c.left) << c.counters;
        EXPECT_EQ(Resolved(b), c.left) << c.counters;
    }
    EXPECT_EQ(Cfg().PurgeAllResolvedMonitors(), 1);
    EXPECT_TRUE(Resolved(a).empty());
    EXPECT_TRUE(Resolved(b).empty());
}

TEST_F(ServerStateTest, ClearingTheCachesOfOneOrEveryServer) {
    ConnectionDetails a, b;
    AddServer("a", a);
    AddServer("b", b);
    // Both servers get one row in each of the three tables, so a count of "1" means left alone and
    // "0" means emptied.
    for (const ConnectionDetails* s : {&a, &b})
        Exec(ServerDir(*s) + "/cache.data",
             "INSERT INTO snapshot_monitors VALUES (0, 'n', 'd', 'b'); "
             "INSERT INTO dashboard_mysql VALUES (1, 'n', 'd'); INSERT INTO dashboard_system VALUES (1, 'n', 'd')");
    // COUNT(*) yields one row even for an empty table, so [0][0] exists. The value is text, hence
    // the comparisons with "0" and "1".
    auto count = [&](const ConnectionDetails& s, const char* table) {
        return Rows(ServerDir(s) + "/cache.data", std::string("SELECT COUNT(*) FROM ") + table)[0][0];
    };

    // Marks the cache as filled. The flag is shared with the manager's entry, and clearing this
    // one server sets it back to 0.
    a.cacheReady->store(1);
    EXPECT_EQ(Cfg().ClearCache(0, &a, 1), 1);
    EXPECT_EQ(count(a, "snapshot_monitors"), "0");
    EXPECT_EQ(count(a, "dashboard_mysql"), "1");  // one server: the dashboards stay
    EXPECT_EQ(a.cacheReady->load(), 0);

    // Every server: a with nothing cached is left alone, b is emptied with its dashboards.
    b.cacheReady->store(1);
    // A null server means all of them. The flag of a is 0 since the call above, so it is passed
    // over and its dashboard rows survive, although this form does empty the dashboards of b.
    EXPECT_EQ(Cfg().ClearCache(0, nullptr, 1), 1);
    EXPECT_EQ(count(a, "dashboard_system"), "1");
    EXPECT_EQ(count(b, "snapshot_monitors"), "0");
    EXPECT_EQ(count(b, "dashboard_mysql"), "0");
    EXPECT_EQ(count(b, "dashboard_system"), "0");
    // Unlike the call for a single server, this form leaves the flag at 1.
    EXPECT_EQ(b.cacheReady->load(), 1);

    EXPECT_EQ(Cfg().IsCacheResetPending(), 0);
    Cfg().SetCacheResetPending(1);
    EXPECT_EQ(Cfg().IsCacheResetPending(), 1);
}

TEST_F(ServerStateTest, OldEventsFileGoesOnlyAfterItsEventsMoved) {
    // Called without using the result, so that the manager is in place before the old files are
    // written.
    Cfg();
    const std::string old = ConfigDir() + "/events.data";
    // The database and the three companion names SQLite uses beside it: rollback journal,
    // write-ahead log and shared memory. They have to go together with the database.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::ofstream(old + suffix) << "x";

    // Neither flag is set yet: the events have not been moved, so the file stays. Keeping it is no
    // error and returns 1.
    EXPECT_EQ(Cfg().RemoveOldEventsFile(), 1);
    EXPECT_TRUE(fs::exists(old));

    // Imported but with a failure is the second reason to keep the file, as it may hold events
    // found nowhere else.
    Cfg().GetConfigListForTest().m_oldEventsImported = 1;
    Cfg().GetConfigListForTest().m_oldEventsImportFailed = 1;
    EXPECT_EQ(Cfg().RemoveOldEventsFile(), 1);
    EXPECT_TRUE(fs::exists(old));

    // Only now do both conditions hold, imported and without failure, and all four files are
    // removed.
    Cfg().GetConfigListForTest().m_oldEventsImportFailed = 0;
    EXPECT_EQ(Cfg().RemoveOldEventsFile(), 1);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(old + suffix)) << suffix;
}

TEST_F(ServerStateTest, CollectionsAndConnectedStateOfMysqlData) {
    ConnectionDetails server;
    AddServer("counted", server);
    // A server just added has no rows in timestamp_master, and both lookups answer 0 for that.
    EXPECT_EQ(Cfg().GetNumberOfCollections(server.directoryPath.GetText()), 0);
    EXPECT_EQ(Cfg().GetServerIsConnected(server.directoryPath.GetText()), 0);
    Exec(ServerDir(server) + "/mysql.data",
         "INSERT INTO timestamp_master (server_timestamp, server_is_connected) VALUES (10, 0), (20, 1), (30, 1)");
    // Counts all three rows, including the one taken while the server was not connected.
    EXPECT_EQ(Cfg().GetNumberOfCollections(server.directoryPath.GetText()), 3);
    // The row with the highest server_timestamp decides: 30 has the flag 1. Adding 40 with flag 0
    // below turns the answer to 0, though two connected rows remain.
    EXPECT_EQ(Cfg().GetServerIsConnected(server.directoryPath.GetText()), 1);
    Exec(ServerDir(server) + "/mysql.data",
         "INSERT INTO timestamp_master (server_timestamp, server_is_connected) VALUES (40, 0)");
    EXPECT_EQ(Cfg().GetServerIsConnected(server.directoryPath.GetText()), 0);
}

TEST_F(ServerStateTest, LatestValueLookups) {
    ConnectionDetails server;
    AddServer("latest", server);
    // Made with DeleteEntry as its entry function, which is why the test never deletes the
    // LastValue it allocates for the table.
    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Qorval.MySQL.GlobalStatus.Uptime", new LastValue("100", "5", 1));
    ASSERT_EQ(Cfg().SetLatestMetrics(server, table, 0), 1);
    EXPECT_EQ(Cfg().HasLatestMetric(server, "Qorval.MySQL.GlobalStatus.Uptime", 0), 1);
    // The last argument selects a separate set of values: what was stored under 0 is not found
    // under 1.
    EXPECT_EQ(Cfg().HasLatestMetric(server, "Qorval.MySQL.GlobalStatus.Uptime", 1), 0);
    qxString value("kept"), diff("kept");
    // A metric that is missing still returns 1 and leaves both strings alone, so a caller has to
    // preset them to notice that nothing was found.
    EXPECT_EQ(Cfg().GetLatestMetric("latest", "Qorval.MySQL.GlobalStatus.Missing", 0, value, diff), 1);
    EXPECT_STREQ(value.GetText(), "kept");
    EXPECT_STREQ(diff.GetText(), "kept");

    EXPECT_EQ(Cfg().SetResolvedHost(server, "127.0.0.9"), 1);
    ConnectionDetails copy;
    // Needs a new copy: the address is a plain member, so the copy made by AddServer does not
    // receive it.
    ASSERT_EQ(Cfg().GetConnectionDetails("latest", copy), 1);
    EXPECT_STREQ(copy.resolvedAddress.GetText(), "127.0.0.9");

    qxString type("none");
    // Returns 0 until a type has been set. The lookup further down uses "LATEST", since server
    // names are matched without regard to case.
    EXPECT_EQ(Cfg().GetServerType("latest", type), 0);
    Cfg().SetServerType("latest", "MariaDB");
    EXPECT_EQ(Cfg().GetServerType("LATEST", type), 1);
    EXPECT_STREQ(type.GetText(), "MariaDB");
}

TEST_F(ServerStateTest, IsRdsAsksTheServerForItsBaseDirectory) {
    // Needs a live MariaDB server, whose port, user and password come from the test environment.
    QV_REQUIRE_PEER("mariadb");
    ConnectionDetails server;
    AddServer("maria", server);
    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    params.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    params.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    qxMysql mysql(nullptr, "maria", 0);
    // Asserted because IsRDS asks its question over this connection.
    ASSERT_EQ(mysql.Connect(params), 1);
    EXPECT_EQ(Cfg().IsRDS(server, mysql), 0);
    ConnectionDetails copy;
    ASSERT_EQ(Cfg().GetConnectionDetails("maria", copy), 1);
    EXPECT_EQ(copy.platformFlag, 0);
    EXPECT_GT(copy.basedir.GetLength(), 0u);  // the server's basedir, kept with the entry
}

// ---------------------------------------------------------------------------------------------
// Real-time recordings saved at stop

class SavedSessionTest : public ServerStateTest {
protected:
    // The base set-up must come first, as adding a server needs its manager. The old global is
    // remembered so that TearDown can put it back.
    void SetUp() override {
        ServerStateTest::SetUp();
        AddServer("rt", m_server);
        // The profiler finds the server's sessions through the process's manager.
        m_savedCfg = g_ConfigMgr;
        g_ConfigMgr = &Cfg();
    }
    void TearDown() override {
        // Restored before the base tears down, so the global does not point to the fixture's
        // manager after that.
        g_ConfigMgr = m_savedCfg;
        ServerStateTest::TearDown();
    }
    std::string SessionDir() { return DataDir() + "/" + m_server.directoryId.GetText() + "/realtimedata"; }
    // A recording as the profiler starts one: its temporary file, its start time and its memory
    // database with the file attached. No record thread runs here: it has "exited" already.
    std::string StartRecording(int64_t startTime, const char* content) {
        // The counter gives each recording of a test its own temporary file; the path is returned
        // so the test can check whether the file was moved.
        std::string temp = m_root + "/rt-temp-" + std::to_string(++m_recordings);
        {
            // The inner scope closes the connection used to write the file before the file is
            // attached or moved.
            qxSQLiteDB file;
            EXPECT_EQ(OpenSQLiteDB(temp.c_str(), file, nullptr, 0, nullptr, "rt"), 1);
            qxSQLite conn(file, "rt");
            qxString error;
            // The content is pasted into the SQL text, so it must not contain a single quote.
            EXPECT_EQ(conn.Exec((std::string("CREATE TABLE mark (t TEXT); INSERT INTO mark VALUES ('") + content + "')")
                                    .c_str(),
                                error),
                      1);
        }
        m_recording = std::make_shared<RealTimeSession>();
        m_recording->isNew = 1;
        m_recording->filePath.SetAs(temp.c_str());
        m_recording->startTime.SetAs(std::to_string(startTime).c_str());
        m_recording->events[RecorderExited].Signal();
        m_recording->memoryDb = new qxSQLiteDB;
        EXPECT_EQ(OpenSQLiteDB(":memory:", *m_recording->memoryDb, nullptr, 0, nullptr, "rt"), 1);
        // A recording is known in two places: the session list of the server and, with the next
        // call, the manager's record of servers that are recording. A successful save has to clear
        // both.
        m_server.rtSessions->AddSession("new_session_rt", m_recording);
        Cfg().AddRealtimeSession("rt");
        return temp;
    }
    // The text a recording file was made with.
    static std::string Mark(const std::string& path) {
        // Gives an empty string when the table has no row, which does not match any content used
        // by the tests.
        auto rows = Rows(path, "SELECT t FROM mark");
        return rows.empty() ? "" : rows[0][0];
    }
    // Whether the recording's file is attached to its memory database right now.
    bool FileAttached() {
        // Asks the memory database itself for a schema named "db", the name the file is attached
        // under, instead of trusting the session's own attached field.
        qxSQLite memory(*m_recording->memoryDb, "rt");
        sqlite3_stmt* stmt = nullptr;
        bool found = false;
        // Both checks are needed: Step must succeed, and its result must be a row and not the end
        // of the data. Finalize below runs on either outcome.
        if (memory.Prepare(&stmt, "SELECT 1 FROM pragma_database_list WHERE name = 'db'"))
            found = memory.Step(&stmt, 0) && memory.GetLastResult() == SQLITE_ROW;
        memory.Finalize(&stmt);
        return found;
    }
    // A copy, but its rtSessions is shared with the manager's entry, so sessions added here are
    // seen by the save.
    ConnectionDetails m_server;
    // The test's own reference to the latest recording, which keeps it readable after the save has
    // dropped it from the session list.
    RealTimeSessionRef m_recording;
    ConfigMgr* m_savedCfg = nullptr;
    int m_recordings = 0;
};

TEST_F(SavedSessionTest, StopSavesTheRecordingUnderItsDateMadeUnique) {
    const int64_t start = 1797062400;  // 2026-12-12 08:00:00 UTC
    std::string first = StartRecording(start, "one");
    // Attached first, so that the save really has something to detach. Without this the later
    // checks for a detached file would hold trivially.
    ASSERT_TRUE(RealTimeProfiler::AttachSessionDb("rt", "new_session_rt", m_recording->memoryDb));
    ASSERT_TRUE(FileAttached());
    Cfg().SaveRunningRTSessions();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(Mark(SessionDir() + "/rt_Dec12.data"), "one");
    EXPECT_EQ(m_server.rtSessions->FindSession("new_session_rt"), nullptr);
    EXPECT_EQ(Cfg().IsRealtimeSessionRunning("rt"), 0);
    // The file was detached before it moved; the watcher was told the recording is saved.
    EXPECT_FALSE(FileAttached());
    EXPECT_EQ(m_recording->attached, 0);
    // A wait of 0 does not block: it only tells whether the save has already signalled the event.
    EXPECT_EQ(m_recording->events[SavedElsewhere].Wait(0), 1);
    EXPECT_EQ(m_recording->events[EndSession].Wait(0), 1);

    // One hour later is still December 12, so the date name is taken and the second file gets
    // "_1", while the first stays as it was.
    std::string second = StartRecording(start + 3600, "two");
    Cfg().SaveRunningRTSessions();
    EXPECT_EQ(Mark(SessionDir() + "/rt_Dec12_1.data"), "two");

    // Listed by the name between "rt_" and the first dot, only with the extension "data".
    std::ofstream(SessionDir() + "/rt_a.b.data") << "x";
    // Listed as "Up", since the extension is matched without regard to case. "rt_a.b.data" is not
    // listed: after its first dot comes "b.data", not "data". "other.data" lacks the prefix.
    std::ofstream(SessionDir() + "/rt_Up.DATA") << "x";
    std::ofstream(SessionDir() + "/other.data") << "x";
    qxString list;
    Cfg().ListSavedSessionNames(m_server, list);
    std::set<std::string> names;
    std::stringstream split(list.GetText());
    // The names come as one text separated by commas. They go into a set because the order of
    // directory entries is not fixed.
    for (std::string name; std::getline(split, name, ',');) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Dec12", "Dec12_1", "Up"})) << list.GetText();

    qxString unique("up");
    // "Up" was saved above and counts as the same name as "up", so the suffix is added, but the
    // spelling asked for is kept.
    Cfg().MakeUniqueSessionName(m_server, unique);
    EXPECT_STREQ(unique.GetText(), "up_1");
}

TEST_F(SavedSessionTest, ARecordingStillReadLeavesItsTemporaryFile) {
    std::string temp = StartRecording(1797062400, "kept");
    // A chart request reads the session and does not let go within the bound.
    m_server.rtSessions->SetSessionEvent("new_session_rt", 5, 0);
    // Gives up after the bound of 20 and returns 0. The temporary file is untouched and the
    // session stays in the list, so the recording is not lost and a later save can try again.
    EXPECT_EQ(Cfg().SaveRunningRTSession(m_server, 20), 0);
    EXPECT_EQ(Mark(temp), "kept");
    EXPECT_FALSE(fs::exists(SessionDir() + "/rt_Dec12.data"));
    EXPECT_TRUE(LogHas("SaveRunningRTSession: the session is still in use")) << LogText();
    EXPECT_NE(m_server.rtSessions->FindSession("new_session_rt"), nullptr);

    // A temporary file that is gone cannot be moved: logged, the stop goes on.
    m_server.rtSessions->SetSessionEvent("new_session_rt", 5, 1);
    fs::remove(temp);
    // The session is released now, so this call gets past the wait and fails at the move instead,
    // which the different log text confirms.
    EXPECT_EQ(Cfg().SaveRunningRTSession(m_server, 20), 0);
    EXPECT_TRUE(LogHas("Failed to save this session: 2")) << LogText();
}

}  // namespace
