// The alerts page's web object over HTTP: a signed-in administrator lists, details, closes and
// reopens a server's alerts written through the events store; users without the close right or
// without access to the server are refused; the two status questions of the page.
#include "alerts/eventlog.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "alerts/eventdbmgr.h"
#include "counters/countersarray.h"
#include "registry/connectiondetails.h"
#include "registry/schemamigration.h"
#include "service/configmgr.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"
#include "tests/alerts/channel_fixture.h"
#include "tests/common/jsontest.h"
#include "tests/common/testenv.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace usertest;

// Builds the form post for one action of the EventLog web object. Actions that need no parameters
// can be called by name alone.
std::string Page(const std::string& action, Fields fields = {}) { return ActionForm("EventLog", action, std::move(fields)); }

using qvtest::ParseJson;

using notifytest::g_lowDir;
using notifytest::MeasureLowData;
using notifytest::NoNotice;
using notifytest::WaitForStop;

// Each test starts with a signed-in administrator and one registered server, db1, tagged db.
// Alerts go in through Evaluate, the same store path the program uses, and come back either
// through the page (List) or straight from the SQLite file (Events), so a reply can be checked
// against what was really stored.
class EventLogPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(t.admin.empty());
        ASSERT_TRUE(t.env.UseDashboards({}));
        ConnectionDetails record;
        record.name.SetAs("db1");
        record.tags.SetAs("db");
        ASSERT_EQ(1, g_ConfigMgr->Add(record));
        // Only name and tags were set above. The directory path and id are read after Add because
        // registering the server is what assigns them.
        m_dir = record.directoryPath.GetText();
        m_id = record.directoryId.GetText();
    }
    // Runs after every test, also those that never started the disk thread. The thread is stopped
    // first, so that it is no longer running when the hooks and the directory pointer it works
    // with are taken away.
    void TearDown() override {
        g_ConfigMgr->StopDiskMonitoring();
        ConfigMgr::SetDiskWatchHooksForTest(nullptr);
        g_lowDir = nullptr;
    }
    // One evaluation through the events store: these counters of the shipped set alerting
    // (Critical), every other one quiet.
    void Evaluate(const std::vector<std::pair<int, int>>& alerting, const char* group = "Connections") {
        // The server record is looked up anew on every call. A failing ASSERT in this helper, or
        // in SetUp's style of void function, returns only from the helper, so the calling test
        // would carry on without its alerts.
        ConnectionDetails server;
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("db1", server));
        std::vector<CounterAlertInfo> records(alerting.size());
        // Each pair is a group id and a counter id: {2, 1} becomes group 2, counter 1, with the
        // display name "Counter 1".
        for (size_t i = 0; i < alerting.size(); ++i)
            notifytest::FillAlertRecord(records[i], alerting[i].first, alerting[i].second, group,
                                        ("Counter " + std::to_string(alerting[i].second)).c_str(), 1);
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(server, records.data(), static_cast<int>(records.size()), 1));
    }
    // Asks for the first page of ten alerts of db1, newest first, with no time or type filter. A
    // test passes only the fields it wants to differ.
    std::string List(const std::string& session, Fields more = {}) {
        Fields fields = {{"rows", "10"},          {"page", "1"},          {"_sortorder", "DESC"},
                         {"_sortcolumn", "first_seen"}, {"_servername", "db1"}, {"_starttime", "all"},
                         {"_endtime", "all"},     {"_alerttype", ""},      {"_subalerttype", ""},
                         {"_serverid", ""}};
        // An override replaces the value of a field already in the default set. A name that is not
        // among the defaults is silently dropped, so a new request field has to be added to the
        // list above before tests can set it.
        for (const auto& m : more)
            for (auto& f : fields)
                if (f.first == m.first) f.second = m.second;
        return t.As(session, Page("GetEventData", fields));
    }
    // Path of the server's own events database, for checks that bypass the page.
    std::string Events() const { return m_dir + "/events.data"; }

    AdminEnv t;
    std::string m_dir;
    std::string m_id;
    // A member rather than a local of the test, because g_lowDir points at it until TearDown
    // clears that pointer.
    std::string m_lowDir;
};

TEST_F(EventLogPage, ListsPagesAndRefusesBadFilters) {
    // With nothing stored, even the page number is 0, and the empty array comes under first_seen,
    // whereas a filled list comes under data. The comparison is on the exact text.
    EXPECT_EQ("{\"total\":\"0\", \"page\":\"0\", \"records\":\"0\",\"first_seen\":[]}", Response(List(t.admin)));

    std::vector<std::pair<int, int>> counters;
    // 25 alerts at 10 rows a page make 3 pages of 10, 10 and 5. A request for page 5 is therefore
    // answered with page 3 and its 5 rows.
    for (int cid = 1; cid <= 25; ++cid) counters.push_back({2, cid});
    Evaluate(counters, "<b>Conn</b>");
    std::string envelope = List(t.admin, {{"page", "5"}});
    EXPECT_EQ("SUCCESS", Status(envelope)) << envelope;
    Json::Value list = ParseJson(Response(envelope));
    EXPECT_EQ("3", list["total"].asString());
    EXPECT_EQ("3", list["page"].asString()) << "page 5 of 3 answers the last page";
    EXPECT_EQ("25", list["records"].asString());
    ASSERT_EQ(5u, list["data"].size());
    const Json::Value& row = list["data"][0];
    // The eight fields, value, threshold, level, last seen, closed on, unit, crossed, undelivered.
    ASSERT_EQ(16u, row.size());
    EXPECT_EQ("<i class='no-hover-auto-pointer m-poly critical-event' title='Critical'></i>", row[0].asString());
    EXPECT_EQ(0u, row[1].asString().find("<b>Conn</b> - Counter ")) << row[1].asString();
    EXPECT_NE(std::string::npos, row[2].asString().find("(0 minutes ago)"));
    EXPECT_NE(std::string::npos, row[3].asString().find("title='Close alert'"));
    EXPECT_EQ("2", row[4].asString());
    // This column is 1 while the alert is open; CloseAndReopen sees it turn to 0 after a close.
    EXPECT_EQ("1", row[6].asString());

    // Lower-case action names, filters that select nothing.
    envelope = t.Admin(Page("geteventdata", {{"rows", "10"}, {"page", "1"}, {"_sortorder", "asc"},
                                             {"_sortcolumn", "grp"}, {"_servername", "db1"}, {"_starttime", "all"},
                                             {"_endtime", "all"}, {"_alerttype", "Stable"}}));
    // Evaluate stored only critical alerts, so the Stable filter matches none of the 25. The
    // request also leaves out _subalerttype and _serverid, which shows that a list can be asked
    // for without them.
    EXPECT_EQ("0", ParseJson(Response(envelope))["records"].asString()) << envelope;

    // The fields of a case are laid over List's valid defaults, so the refusal can only come from
    // the values named in that case.
    struct Refusal {
        const char* label;
        Fields fields;
        const char* message;
    };
    // Equal times are refused because the end must lie strictly after the start. For _serverid two
    // stages differ: text or too many digits is called malformed, while 0999 has the right form
    // but belongs to no server and gets the general error.
    const Refusal refusals[] = {
        {"equal times", {{"_starttime", "1700000000"}, {"_endtime", "1700000000"}},
         "Invalid Timeframe specified in 'Change timeframe'. End time(To) must be after start time(From)"},
        {"sort column", {{"_sortcolumn", "name; DROP TABLE events"}},
         "An internal error occurred. Please check the log for details"},
        {"rows", {{"rows", "0"}}, "An internal error occurred. Please check the log for details"},
        {"time text", {{"_starttime", "1 OR 1"}, {"_endtime", "2000000000"}},
         "An internal error occurred. Please check the log for details"},
        {"server id text", {{"_serverid", "1 OR 1"}},
         "The _serverid is malformed: it must be a server's directory id (digits only, such as 0001)."},
        {"server id too long", {{"_serverid", "00000000001"}},
         "The _serverid is malformed: it must be a server's directory id (digits only, such as 0001)."},
        {"server id of no server", {{"_serverid", "0999"}}, "An internal error occurred. Please check the log for details"},
    };
    for (const Refusal& r : refusals) {
        envelope = List(t.admin, r.fields);
        EXPECT_EQ("FAILURE", Status(envelope)) << r.label;
        // The reply body is a JSON string, hence the added quotes around the message.
        EXPECT_EQ("\"" + std::string(r.message) + "\"", Response(envelope)) << r.label;
    }
    // The table still exists with all its rows, so the DROP TABLE text sent as a sort column was
    // never run as SQL.
    EXPECT_EQ("25", Rows(Events(), "SELECT COUNT(*) FROM events")[0]);
}

// An events store that cannot be read answers FAILURE with a text that says so (and SQLite's
// reason), never an empty list.
TEST_F(EventLogPage, AnUnreadableStoreIsAFailureNotZeroRecords) {
    // The cases fail at different depths. Without the table, the count query cannot even be
    // prepared. The view keeps the column names, so statements still prepare, but reading
    // down_count overflows: the absolute value of the smallest 64-bit integer does not fit in 64
    // bits. That error appears only when GetAllEventDetails runs its query. The last case has no
    // SQLite file header at all.
    struct Case {
        const char* label;
        std::string sql;      // run on events.data after one evaluation; empty: the file is overwritten
        const char* reason;   // SQLite's message in the reply
        const char* logLine;  // the line naming the failed statement
    } cases[] = {
        {"no events table", "DROP TABLE events", "no such table: events",
         "GetEventCount: Unable to prepare SQLite statement -- "},
        {"rows that fail to read",
         "ALTER TABLE events RENAME TO ev; CREATE VIEW events AS SELECT id, first_seen, last_seen, group_id, "
         "counter_id, type, value, ignored_timestamp, critical_sent, warning_sent, abs(-9223372036854775808) AS "
         "down_count FROM ev",
         "integer overflow", "GetAllEventDetails: Unable to execute SQLite statement -- "},
        {"not a database", "", "file is not a database", "Unable to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // At least one row is needed: the view's overflowing expression is evaluated per row, so
        // an empty table would read without error.
        Evaluate({{2, 1}});
        if (c.sql.empty()) {
            // The write-ahead log and its shared-memory file go first. Left in place, they could
            // still supply valid pages to SQLite and hide the overwritten main file.
            std::remove((Events() + "-wal").c_str());
            std::remove((Events() + "-shm").c_str());
            std::ofstream(Events(), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
        } else {
            ASSERT_EQ("", Exec(Events(), c.sql));
        }
        const std::string envelope = List(t.admin);
        EXPECT_EQ("FAILURE", Status(envelope)) << envelope;
        EXPECT_EQ("\"The alerts of db1 cannot be read: " + std::string(c.reason) +
                      ". Please check the log for details\"",
                  Response(envelope));
        const std::string log = t.env.Log();
        const size_t line = log.find(c.logLine);
        ASSERT_NE(std::string::npos, line) << log;
        // The search for the reason starts at the statement's line, so a reason logged only before
        // it does not count.
        EXPECT_NE(std::string::npos, log.find(c.reason, line)) << log;
        // A fresh store for the next case.
        std::remove(Events().c_str());
        // A log left over from the broken database must not sit beside the new one, so all three
        // files are removed before the tables are created again.
        std::remove((Events() + "-wal").c_str());
        std::remove((Events() + "-shm").c_str());
        qxSQLite db;
        ASSERT_EQ(1, db.Open(Events().c_str(), 1, 300000));
        ASSERT_EQ(1, CreateEventTables(db, 0));
    }
}

TEST_F(EventLogPage, CloseAndReopen) {
    // Two alerts, so that closing one can be seen to leave the other alone.
    Evaluate({{2, 1}, {2, 2}});
    // An _ignoredval of 0 closes the alert and 1 reopens it. On a close the reply's Value is the
    // closing time as text, the same text the list then shows after "Closed on".
    std::string envelope = t.Admin(Page("EnableOrIgnoreAlert", {{"_serverid", m_id}, {"_groupid", "2"},
                                                                {"_counterid", "1"}, {"_rowid", "1"},
                                                                {"_ignoredval", "0"}}));
    ASSERT_EQ("SUCCESS", Status(envelope)) << envelope;
    const std::string value = ParseJson(Response(envelope))["Value"].asString();
    EXPECT_NE(std::string::npos, value.find(" (0 minutes ago)")) << value;
    Json::Value list = ParseJson(Response(List(t.admin, {{"_alerttype", "Closed"}})));
    ASSERT_EQ(1u, list["data"].size());
    EXPECT_NE(std::string::npos, list["data"][0][3].asString().find("Closed on " + value)) << list;
    EXPECT_EQ("0", list["data"][0][6].asString());
    // The time it was closed, as Unix seconds for the page's own zone.
    EXPECT_LE(std::stoll(list["data"][0][7].asString()), std::stoll(list["data"][0][12].asString())) << list;

    envelope = t.Admin(Page("EnableOrIgnoreAlert", {{"_serverid", m_id}, {"_groupid", "2"}, {"_counterid", "1"},
                                                    {"_ignoredval", "1"}}));
    // Reopening leaves no closing time to show, so Value is empty. This request also omits _rowid:
    // server, group and counter are enough to find the alert.
    EXPECT_EQ("{\"Value\":\"\"}", Response(envelope));
    EXPECT_EQ("0", ParseJson(Response(List(t.admin, {{"_alerttype", "Closed"}})))["records"].asString());

    // Every open alert of the server, then again; reopening with none closed.
    envelope = t.Admin(Page("OpenOrCloseAllAlerts", {{"_servername", "db1"}, {"_groupid", "0"}, {"_counterid", "0"},
                                                     {"_value", "0"}}));
    EXPECT_EQ("SUCCESS", Status(envelope)) << envelope;
    EXPECT_EQ("0", ParseJson(Response(List(t.admin, {{"_alerttype", "Open"}})))["records"].asString());
    // Here _value follows the same rule, 0 to close and 1 to open. Both alerts were closed by the
    // call before, so a second close is a FAILURE with its own text and not a success that changed
    // nothing. Group and counter may be left out.
    envelope = t.Admin(Page("OpenOrCloseAllAlerts", {{"_servername", "db1"}, {"_value", "0"}}));
    EXPECT_EQ("FAILURE", Status(envelope));
    EXPECT_EQ("\"There are no open events to close\"", Response(envelope));
    envelope = t.Admin(Page("OpenOrCloseAllAlerts", {{"_servername", "db1"}, {"_value", "1"}}));
    EXPECT_EQ("SUCCESS", Status(envelope)) << envelope;
    envelope = t.Admin(Page("OpenOrCloseAllAlerts", {{"_servername", "db1"}, {"_value", "1"}}));
    EXPECT_EQ("\"There are no closed events to open\"", Response(envelope));
    envelope = t.Admin(Page("OpenOrCloseAllAlerts", {{"_servername", "nosuch"}, {"_value", "1"}}));
    EXPECT_EQ("FAILURE", Status(envelope));
}

TEST_F(EventLogPage, RightsAndServerAccess) {
    Evaluate({{2, 1}});
    FixtureUser viewer{"viewer", QuickHash("viewer pw")};
    // The sum is 23; the missing bit, 8, is the right to close alerts.
    viewer.permissions = 1 | 2 | 4 | 16;  // everything but closing alerts
    // Matches the tag given to db1 in SetUp, so this user can see the server and is refused for
    // the missing right alone.
    viewer.allowedTags = "db";
    viewer.userId = 71;
    const std::string noClose = t.SignIn(viewer, "viewer pw", "127.0.0.41");
    ASSERT_FALSE(noClose.empty());
    // Both ways to close are tried: one alert by server id, and all alerts by server name. The
    // refusal names db1 in both cases, although the first form carries only the id.
    for (const std::string& form :
         {Page("EnableOrIgnoreAlert", {{"_serverid", m_id}, {"_groupid", "2"}, {"_counterid", "1"}, {"_ignoredval", "0"}}),
          Page("OpenOrCloseAllAlerts", {{"_servername", "db1"}, {"_value", "0"}})}) {
        const std::string envelope = t.As(noClose, form);
        EXPECT_EQ("FAILURE", Status(envelope)) << form;
        EXPECT_EQ("Open/Close alert db1 failed <br />Permission denied!!", ParseJson(Response(envelope)).asString())
            << form;
    }
    // Zero means the alert is still open. It is read from the file to show that the refused calls
    // wrote nothing.
    EXPECT_EQ("0", Rows(Events(), "SELECT ignored_timestamp FROM events")[0]);
    EXPECT_TRUE(t.env.Logged("eventlog.cpp", "OpenOrCloseAllAlerts: Permission denied!")) << t.env.Log();
    EXPECT_EQ("SUCCESS", Status(List(noClose))) << "listing needs no close right";

    FixtureUser other{"other", QuickHash("other pw")};
    // 31 is 23 plus the closing bit 8, so this user lacks no right used here. Only the tag web,
    // which db1 does not carry, keeps the server out of reach.
    other.permissions = 31;
    other.allowedTags = "web";
    other.userId = 72;
    const std::string hidden = t.SignIn(other, "other pw", "127.0.0.42");
    ASSERT_FALSE(hidden.empty());
    // Every action that works on a server must refuse, reading ones included. The timestamp 1
    // matches no stored alert, yet the answer must still be the denial, not a failed lookup.
    // Unlike the viewer's refusal, the text does not name the server.
    const std::vector<std::string> forms = {
        Page("GetEventData", {{"rows", "10"}, {"page", "1"}, {"_sortorder", "ASC"}, {"_sortcolumn", "name"},
                              {"_servername", "db1"}, {"_starttime", "all"}, {"_endtime", "all"}}),
        Page("EventDetails", {{"_serverid", m_id}, {"_groupid", "2"}, {"_counterid", "1"}, {"_timestamp", "1"}}),
        Page("EnableOrIgnoreAlert", {{"_serverid", m_id}, {"_groupid", "2"}, {"_counterid", "1"}, {"_ignoredval", "0"}}),
        Page("OpenOrCloseAllAlerts", {{"_servername", "db1"}, {"_value", "0"}}),
    };
    for (const std::string& form : forms) {
        const std::string envelope = t.As(hidden, form);
        EXPECT_EQ("FAILURE", Status(envelope)) << form;
        EXPECT_EQ("\"Permission denied!!\"", Response(envelope)) << form;
    }
    EXPECT_EQ("0", Rows(Events(), "SELECT ignored_timestamp FROM events")[0]);
}

TEST_F(EventLogPage, Details) {
    Evaluate({{2, 1}});
    // The page identifies an alert's details by its first-seen time as well as its ids, so the
    // stored value is fetched to build the request.
    const std::string firstSeen = Rows(Events(), "SELECT first_seen FROM events")[0];
    std::string envelope = t.Admin(Page("EventDetails", {{"_serverid", m_id}, {"_groupid", "2"}, {"_counterid", "1"},
                                                         {"_timestamp", firstSeen}}));
    ASSERT_EQ("SUCCESS", Status(envelope)) << envelope;
    Json::Value doc = ParseJson(Response(envelope));
    ASSERT_TRUE(doc.isArray());
    EXPECT_EQ("Critical", doc[0]["Type"].asString());
    EXPECT_EQ("2", doc[0]["GroupID"].asString());
    EXPECT_EQ("1", doc[0]["CounterID"].asString());
    EXPECT_EQ("95", doc[0]["Value"].asString());
    EXPECT_FALSE(doc[0]["Name"].asString().empty());

    // A well-formed id of no registered server, with everything else valid, gets the same general
    // error as in the list.
    envelope = t.Admin(Page("EventDetails", {{"_serverid", "0999"}, {"_groupid", "2"}, {"_counterid", "1"},
                                             {"_timestamp", firstSeen}}));
    EXPECT_EQ("FAILURE", Status(envelope));
    EXPECT_EQ("\"An internal error occurred. Please check the log for details\"", Response(envelope));
}

TEST_F(EventLogPage, DiskUsageAndNotificationFailure) {
    EXPECT_EQ("[{\"IsRootDirCritical\":\"0\", \"IsDataDirCritical\":\"0\"}]",
              Response(t.Admin(Page("GetQorvalDiskUsage"))));
    // The two flags are separate: a failed notification sets only the first. NoteNoticeGivenUp
    // below raises both, even though the failure had just been cleared.
    g_ConfigMgr->SetNotificationFailed(1);
    EXPECT_EQ("[{\"isNotificationFailed\":\"1\",\"isNoticeGivenUp\":\"0\"}]",
              Response(t.Admin(Page("getnotificationfailure"))));
    g_ConfigMgr->SetNotificationFailed(0);
    EXPECT_EQ("[{\"isNotificationFailed\":\"0\",\"isNoticeGivenUp\":\"0\"}]",
              Response(t.Admin(Page("GetNotificationFailure"))));
    g_ConfigMgr->NoteNoticeGivenUp();
    EXPECT_EQ("[{\"isNotificationFailed\":\"1\",\"isNoticeGivenUp\":\"1\"}]",
              Response(t.Admin(Page("GetNotificationFailure"))));
    g_ConfigMgr->SetNotificationFailed(0);

    qxString dataPath;
    g_ConfigMgr->GetDataPath(dataPath);
    m_lowDir = dataPath.GetText();
    // The directory, the hooks and the threshold are all set before the thread starts, so that its
    // first measurement already uses them.
    g_lowDir = &m_lowDir;
    DiskWatchHooks hooks;
    hooks.measure = MeasureLowData;
    hooks.wait = WaitForStop;
    hooks.notify = NoNotice;
    ConfigMgr::SetDiskWatchHooksForTest(&hooks);
    ASSERT_EQ(1, g_ConfigMgr->SetFreeDiskThreshold(1));
    ASSERT_EQ(1, g_ConfigMgr->StartQorvalDiskMonitoringThread());
    // The flag is set by the monitoring thread, so the test polls for it with a time limit before
    // asking the page.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return g_ConfigMgr->IsDataDirDiskLow() == 1; }, 15));
    // Only the data directory is low, so the root flag stays 0. The free space field appears only
    // now; the first reply, with both flags at 0, had none.
    EXPECT_EQ("[{\"IsRootDirCritical\":\"0\", \"IsDataDirCritical\":\"1\", \"DataDirFreeSpace\":\"0.00 GB\"}]",
              Response(t.Admin(Page("GetQorvalDiskUsage"))));
    // An unknown action answers the default status and an empty body.
    EXPECT_EQ("SUCCESS", Status(t.Admin(Page("NoSuchAction"))));
}

}  // namespace
