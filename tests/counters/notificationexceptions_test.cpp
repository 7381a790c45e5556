// Notification exceptions: rows of the user definition file mirrored in the manager's table,
// asked by the notifiers for every server; adding, removing one, a list, a counter's and a deleted
// server's, loading at start and the JSON list.
#include <string>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "tests/counters/counters_fixture.h"

namespace {

using counterstest::CountersTest;

// Each test starts with a manager from Start() over the fixture's files. The helpers go through
// the manager the way its callers do: every Add and Remove opens its own SQLite handle and points
// it at the user definition file with UseUserDefinitions before the call, since the manager writes
// through the handle it is given.
class NotificationExceptions : public CountersTest {
protected:
    void SetUp() override {
        CountersTest::SetUp();
        m_mgr = Start();
    }
    int Add(int gid, int cid, const char* dir, const char* tag) {
        qxSQLite db;
        m_mgr->UseUserDefinitions(db);
        return m_mgr->AddNotificationExceptions(&db, gid, cid, dir, tag);
    }
    int Remove(int gid, int cid, const char* dir, const char* tag) {
        qxSQLite db;
        m_mgr->UseUserDefinitions(db);
        return m_mgr->RemoveNotificationExceptions(&db, gid, cid, dir, tag);
    }
    // The file's rows as "gid_cid_dir_tag", in that order, joined by ",".
    std::string FileRows() {
        // ifnull turns a missing directory or tag into an empty text, so a tag row prints as
        // "5_12__prod" and a directory row as "5_12_0003_". Sorted by directory before tag, the
        // tag rows of a counter come ahead of its directory rows.
        std::string out;
        for (const auto& row : counterstest::Query(m_user, "SELECT groupid, counterid, ifnull(server_dir,''), "
                                                           "ifnull(tag,'') FROM notification_modified ORDER BY 1, 2, 3, 4"))
            out += (out.empty() ? "" : ",") + row[0] + "_" + row[1] + "_" + row[2] + "_" + row[3];
        return out;
    }
    // Asks as a notifier would, with a server that has just a directory and a tag list: 1 means
    // the notification goes out, 0 that an exception holds it back.
    int Enabled(int gid, int cid, const char* dir, const char* tags) {
        ConnectionDetails server;
        server.directoryId.SetAs(dir);
        server.tags.SetAs(tags);
        return m_mgr->IsNotificationEnabled(gid, cid, server);
    }
    CounterMgr* m_mgr = nullptr;
};

TEST_F(NotificationExceptions, CoverServersByDirectoryAndTag) {
    ASSERT_EQ(1, Add(5, 12, "0003", nullptr));
    ASSERT_EQ(1, Add(5, 12, nullptr, "prod"));
    ASSERT_EQ(1, Add(5, 12, "0003", nullptr));  // once in file and table
    EXPECT_EQ("5_12__prod,5_12_0003_", FileRows());
    EXPECT_EQ(2, m_mgr->GetNotificationExceptionCount());

    // Tags are compared as whole words split at spaces, without regard to case: "db prod" and
    // "PROD" match the exception for "prod", "production" does not. The double space in "db  test"
    // leaves an empty word, which must not match the directory row that has no tag. Another
    // counter or another group is not covered.
    struct {
        int gid, cid;
        const char* dir;
        const char* tags;
        int enabled;
    } cases[] = {
        {5, 12, "0003", "", 0},     {5, 12, "0004", "", 1},      {5, 12, "0004", "db prod", 0},
        {5, 12, "0004", "PROD", 0}, {5, 12, "0004", "production", 1}, {5, 12, "0004", "db  test", 1},
        {5, 13, "0003", "prod", 1}, {6, 12, "0003", "prod", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.enabled, Enabled(c.gid, c.cid, c.dir, c.tags)) << c.dir << " [" << c.tags << "]";
    EXPECT_EQ(1, m_mgr->HasNotificationException(5, 12, "0003", nullptr));
    EXPECT_EQ(1, m_mgr->HasNotificationException(5, 12, nullptr, "Prod"));
    EXPECT_EQ(0, m_mgr->HasNotificationException(5, 12, "0004", nullptr));

    // Kept over a restart.
    m_mgr = Start();
    EXPECT_EQ(2, m_mgr->GetNotificationExceptionCount());
    EXPECT_EQ(0, Enabled(5, 12, "0003", ""));
    EXPECT_EQ(0, Enabled(5, 12, "0009", "x prod"));

    // Only the directory row goes. Server 0003 without tags is enabled again, while the row for
    // "prod" stays in the file.
    ASSERT_EQ(1, Remove(5, 12, "0003", nullptr));
    EXPECT_EQ(1, Enabled(5, 12, "0003", ""));
    EXPECT_EQ("5_12__prod", FileRows());
}

TEST_F(NotificationExceptions, RemovalLists) {
    ASSERT_EQ(1, Add(5, 12, "0003", nullptr));
    ASSERT_EQ(1, Add(5, 13, "0003", nullptr));
    ASSERT_EQ(1, Add(5, 12, nullptr, "my_tag"));
    ASSERT_EQ(1, Add(5, 12, nullptr, "other"));
    qxDictionary servers, tags;
    // The lists carry their data in the keys, as gid_cid_directory or gid_cid_tag; the values are
    // unused.
    servers.Insert("5_12_0003", nullptr);
    servers.Insert("7_7_0009", nullptr);  // no such row: a DELETE of nothing
    // The tag itself contains an underscore, so the key has to be split at its first two
    // underscores only: 5, 12 and "my_tag".
    tags.Insert("5_12_my_tag", nullptr);
    qxString message;
    ASSERT_EQ(1, m_mgr->RemoveNotificationExceptionsList(servers, tags, message)) << Log();
    EXPECT_EQ("5_12__other,5_13_0003_", FileRows());
    EXPECT_EQ(0, m_mgr->HasNotificationException(5, 12, nullptr, "my_tag"));
    EXPECT_EQ(2, m_mgr->GetNotificationExceptionCount());

    // The second DELETE fails: the first is rolled back, and the table keeps both.
    counterstest::Exec(m_user, "CREATE TRIGGER refuse BEFORE DELETE ON notification_modified WHEN OLD.tag='other' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger refuses just the row tagged "other", so the directory row 5_13_0003 can be
    // deleted and the failure comes from the tag list. Both lists have to be one transaction for
    // the file to still show both rows afterwards.
    qxDictionary servers2, tags2;
    servers2.Insert("5_13_0003", nullptr);
    tags2.Insert("5_12_other", nullptr);
    EXPECT_EQ(0, m_mgr->RemoveNotificationExceptionsList(servers2, tags2, message));
    EXPECT_STREQ("CounterMgr::RemoveNotificationExceptionsList: Please check Qorval.log for details", message.GetText());
    EXPECT_EQ("5_12__other,5_13_0003_", FileRows());
    EXPECT_EQ(1, m_mgr->HasNotificationException(5, 13, "0003", nullptr));
    EXPECT_EQ(2, m_mgr->GetNotificationExceptionCount());
    EXPECT_GE(Count("CounterMgr::RemoveNotificationExceptions: Unable to execute SQLite statement"), 1) << Log();
}

TEST_F(NotificationExceptions, CounterAndServerRemovals) {
    ASSERT_EQ(1, Add(5, 12, "0003", nullptr));
    ASSERT_EQ(1, Add(5, 12, nullptr, "prod"));
    ASSERT_EQ(1, Add(5, 13, "0003", nullptr));
    ASSERT_EQ(1, Add(6, 1, "0004", nullptr));

    // Removes the directory row and the tag row of counter 12 alike; the rows of 5_13 and 6_1
    // stay.
    ASSERT_EQ(1, m_mgr->RemoveCounterNotificationExceptions(5, 12));
    EXPECT_EQ("5_13_0003_,6_1_0004_", FileRows());
    EXPECT_EQ(2, m_mgr->GetNotificationExceptionCount());

    ASSERT_EQ(1, Add(5, 12, nullptr, "prod"));
    // Deletes by directory across counters. The tag row names no directory and survives, so server
    // 0003 is still held back for counter 12 if it carries "prod".
    ASSERT_EQ(1, m_mgr->RemoveNotificationExceptionsOnServerDelete("0003"));
    EXPECT_EQ("5_12__prod,6_1_0004_", FileRows());
    EXPECT_EQ(1, Enabled(5, 13, "0003", ""));
    EXPECT_EQ(0, Enabled(6, 1, "0004", ""));
    EXPECT_EQ(0, Enabled(5, 12, "0003", "prod"));
}

TEST_F(NotificationExceptions, JsonOfDeletedServer) {
    // No server has this directory, so the list shows an empty server name. The quote in the
    // directory must come out escaped for the JSON to stay valid.
    ASSERT_EQ(1, Add(2, 1, "00\"9", nullptr));
    qxString json;
    m_mgr->GetNotificationExceptionsAsJson(qxString("SessionID=none"), json);
    qxString group, counter;
    m_mgr->GetGroupName(2, group);
    m_mgr->GetCounterName(2, 1, counter);
    EXPECT_EQ(std::string("[{\"Server\":\"\",\"ServerDir\":\"00\\\"9\",\"TagName\":\"\",\"MonitorGroup\":\"") +
                  group.GetText() + "\",\"GID\":\"2\",\"Monitor\":\"" + counter.GetText() + "\",\"CID\":\"1\"}]",
              json.GetText());
}

}  // namespace
