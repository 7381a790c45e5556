// Adding, editing and deleting servers through the server web object: the list, the server
// directories, the stored secrets, the rights and the order of stop and start of collection.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "alerts/notifycontent.h"
#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "sniff/realtimeprofilermgr.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxjson.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"

namespace {

using namespace cmtest;

// Servers() replies to every refused add seen here with this one text; the actual reason goes to
// the log, which is why the Rights test checks the log as well. The inner quotes belong to the
// value, since replies are compared as raw JSON strings.
const char kAddFailed[] = "\"Failed to register connection. Please check Qorval.log for details.\"";

// The form of a directly connected server.
Fields ServerForm(const std::string& name, const std::string& password = "Pw-1", int capture = 1) {
    // The tags entry has to stay last: several tests turn a form into one for another tag by
    // overwriting form.back().second right after this call. The default interval of 5 "Minute(s)"
    // is what later shows up as 300 seconds in the stored record.
    return {{"name", name},
            {"host", "127.0.0.1"},
            {"port", "3306"},
            {"username", "monitor"},
            {"password", password},
            {"sql_password_unmasked", "1"},
            {"connection_type", "0"},
            {"captureenabled", std::to_string(capture)},
            {"collection_time", "5"},
            {"collection_unit", "Minute(s)"},
            {"tags", "web"}};
}

// A snapshot of what the configuration manager holds for one server, taken by value, so a test can
// compare the state before and after a request.
struct Stored {
    bool listed = false;
    std::string password, dir;
    int interval = 0;
};
// The lookup goes by name through g_ConfigMgr. The remaining fields are copied from the local
// record even when the name is not found, so check listed before relying on password, dir or
// interval.
Stored Lookup(const std::string& name) {
    ConnectionDetails record;
    Stored out;
    out.listed = g_ConfigMgr->GetConnectionDetails(name.c_str(), record) == 1;
    out.password = record.mysql.GetPassword();
    out.dir = record.directoryPath.GetText();
    out.interval = record.capture_interval;
    return out;
}

// A logged-in user with the given permission bits who sees servers tagged "web".
std::string LoginUser(AdminEnv& t, const char* name, int permissions, int id, const char* address) {
    // The account is added before the restart and the login follows it; keep that order. Servers
    // created earlier in a test must outlive the restart, because the callers go on to edit them.
    // Callers check that the returned session is not empty before they use it.
    FixtureUser user{name, QuickHash("pw")};
    user.permissions = permissions;
    user.allowedTags = "web";
    user.userId = id;
    t.env.AddUser(user);
    t.Restart();
    return UserEnv::SessionOf(t.env.Login(name, "pw", address));
}

// The steps build on each other: db-direct is created, renamed to db-renamed and deleted, while
// idle stays listed throughout as the name to collide with and becomes the last server to be
// deleted.
TEST(ConnectionMgrChange, AddEditDelete) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // Records the stops and starts of collection. Take() hands over what was recorded and empties
    // the list, so each check sees only the events since the previous Take().
    Collection collection;

    // Create, in any letter case; a server that does not capture only signals its events.
    EXPECT_EQ("\"Connection db-direct creation successful\"", Response(t.Admin(Servers("create", ServerForm("db-direct")))));
    Stored direct = Lookup("db-direct");
    ASSERT_TRUE(direct.listed);
    EXPECT_EQ("Pw-1", direct.password);
    // The form's 5 "Minute(s)" is stored in seconds: 5 * 60 = 300.
    EXPECT_EQ(300, direct.interval);
    EXPECT_TRUE(std::filesystem::exists(direct.dir + "/connection.data"));
    EXPECT_EQ(std::vector<std::string>{"start db-direct 1"}, collection.Take());
    // With captureenabled 0 no start may be recorded, which the empty Take() below confirms. The
    // action "Duplicate" gives the same creation reply as "create", and register_all_slaves starts
    // the replica walk, whose failure to connect does not undo the add.
    Fields idle = ServerForm("idle", "x", 0);
    idle.push_back({"register_all_slaves", "ON"});
    EXPECT_EQ("\"Connection idle creation successful\"", Response(t.Admin(Servers("Duplicate", idle))));
    // The replica walk asks the new server for its replicas (nothing answers on that port).
    EXPECT_TRUE(t.env.Logged("connectionmgr", "FindSlaves: Unable to connect to 127.0.0.1. Can not find slaves!"));
    EXPECT_TRUE(collection.Take().empty());
    EXPECT_NE(std::string::npos, t.env.Log().find("Added 'db-direct' successfully!"));

    // Refused adds leave nothing behind.
    const size_t dirs = std::distance(std::filesystem::directory_iterator(t.env.ConfigDir() + "/data"),
                                      std::filesystem::directory_iterator());
    // Three kinds of bad name: one that differs from an existing server only in letter case, one
    // with a line break, and an empty one. All three get the same general reply.
    for (const std::string& name : {std::string("DB-DIRECT"), std::string("bad\nname"), std::string("")}) {
        SCOPED_TRACE(name);
        const std::string reply = t.Admin(Servers("Create", ServerForm(name)));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ(kAddFailed, Response(reply));
    }
    EXPECT_EQ(dirs, static_cast<size_t>(std::distance(std::filesystem::directory_iterator(t.env.ConfigDir() + "/data"),
                                                      std::filesystem::directory_iterator())));

    // Edit: a rename keeps the stored password when the connection is the same.
    Fields edit = ServerForm("db-renamed", "xxxxxxxxx");
    // name_old finds the record to edit and name carries the new name; a rename is simply an edit
    // in which the two differ.
    edit.push_back({"name_old", "db-direct"});
    edit.push_back({"ismysqlpwdchanged", "0"});
    edit[6].second = "0";  // sql_password_unmasked
    edit.push_back({"collection_time", "2"});
    EXPECT_EQ("\"Connection db-renamed was successfully edited\"", Response(t.Admin(Servers("Edit", edit))));
    // Collection is stopped under the old name and started under the new one. A stop sent with the
    // new name would not match the collection that was started as db-direct.
    EXPECT_EQ((std::vector<std::string>{"stop db-direct", "start db-renamed 1"}), collection.Take());
    Stored renamed = Lookup("db-renamed");
    EXPECT_TRUE(renamed.listed);
    EXPECT_FALSE(Lookup("db-direct").listed);
    EXPECT_EQ("Pw-1", renamed.password);
    // A rename leaves the server's directory where it was, so the data collected so far stays with
    // the server. The check on direct.dir after the deletion below depends on this.
    EXPECT_EQ(direct.dir, renamed.dir);

    // Refused edits stop nothing and change nothing: another server's name, a masked password
    // for another host, an unknown server.
    struct Case {
        // Each case lists only what differs from a valid edit of db-renamed, so the changed field
        // is the sole cause of the refusal.
        const char* what;
        std::vector<std::pair<std::string, std::string>> changes;
        const char* response;
    } refused[] = {
        {"rename onto another server", {{"name", "IDLE"}}, "\"A server named 'IDLE' already exists; choose another name.\""},
        {"masked password for another host",
         {{"host", "127.0.0.2"}},
         "\"Please enter the MySQL password again: a stored secret is kept only for the endpoint it was stored for.\""},
        {"unknown server (deleted meanwhile)", {{"name_old", "nosuch"}},
         "\"Server 'nosuch' was not found; it may have been deleted meanwhile.\""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        Fields form = ServerForm("db-renamed", "xxxxxxxxx");
        form[6].second = "0";
        form.push_back({"name_old", "db-renamed"});
        form.push_back({"ismysqlpwdchanged", "0"});
        // This loop replaces the values of fields already in the form and adds none. A change
        // whose field name is missing from the base form would be dropped silently, and the case
        // would then send a valid edit.
        for (const auto& change : c.changes)
            for (auto& field : form)
                if (field.first == change.first) field.second = change.second;
        const std::string reply = t.Admin(Servers("Edit", form));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ(c.response, Response(reply));
        // No stop may be recorded: the checks have to come before collection is touched, or a
        // refused edit would leave the server without collection.
        EXPECT_TRUE(collection.Take().empty());
        EXPECT_EQ("Pw-1", Lookup("db-renamed").password);
        EXPECT_TRUE(Lookup("idle").listed);
    }

    // Delete names nothing: nothing goes, and the reply says why.
    for (const Fields& none : {Fields{{"name", "db-renamed"}}, Fields{{"name", "db-renamed"}, {"server_name", ""}}}) {
        const std::string reply = t.Admin(Servers("Delete", none));
        EXPECT_EQ("FAILURE \"No server was named to delete (server_name).\"", Status(reply) + " " + Response(reply));
    }
    EXPECT_TRUE(Lookup("db-renamed").listed);
    // Delete: the second name does not exist, so the first goes and the reply fails saying so.
    const std::string both = t.Admin(Servers("Delete", {{"server_name", "db-renamed"}, {"server_name", "nosuch"}}));
    EXPECT_EQ("FAILURE \"Connection with name 'nosuch' not found Deleted before it: db-renamed.\"",
              Status(both) + " " + Response(both));
    EXPECT_FALSE(Lookup("db-renamed").listed);
    EXPECT_FALSE(std::filesystem::exists(direct.dir));
    EXPECT_EQ(std::vector<std::string>{"stop db-renamed"}, collection.Take());
    EXPECT_NE(std::string::npos, t.env.Log().find("Deleted 'db-renamed' successfully!"));

    // Deleting the last server resets the collected-data signal.
    g_ConfigMgr->SignalCollectedData();
    EXPECT_EQ("\"Connection idle deletion successful\"",
              Response(t.Admin(Servers("Delete", {{"name", "idle"}, {"server_name", "idle"}}))));
    EXPECT_EQ(0, g_ConfigMgr->GetConnectionCount());
    EXPECT_EQ(0, g_ConfigMgr->IsCollectedDataSignalled());
}

// A deleted server's profiler sessions end, its saved and temporary session files go with the
// realtimedata directory (which would otherwise keep the server's directory from going), and its
// notification exceptions are removed by its directory id.
// Every numbered setting of a listed server, as text.
std::vector<std::string> Settings(const std::string& name) {
    // Setting ids start at 1 and the vector at 0, so setting n is found at index n - 1: setting 5
    // is [4] and setting 63 is [62]. An unlisted server gives an empty vector, so check the size
    // before indexing when the server may be missing.
    ConnectionDetails record;
    std::vector<std::string> out;
    if (!g_ConfigMgr->GetConnectionDetails(name.c_str(), record)) return out;
    for (int id = 1; id <= kConnectionSettingCount; ++id)
        out.push_back(FindConnectionSetting(id)->type == kSettingInt ? std::to_string(record.GetSettingInt(id))
                                                                    : record.GetSettingText(id));
    return out;
}

// An edit is a merge: a field the form leaves out keeps its stored value, while a field sent empty
// or as 0 is a change. The test saves a fully filled server once and then sends small edits
// against it, so each step starts from the state the previous one left.
TEST(ConnectionMgrChange, FieldsTheFormLeavesOutKeepTheStoredValues) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Collection collection;
    // Every notification setting, a 5-second interval and no MySQL Proxy (port 0 as stored).
    Fields full = ServerForm("kept");
    // With the unit "Second(s)" the 5 is stored as 5. If a later edit without these fields fell
    // back to the form's usual minutes, the interval would no longer match.
    Set(full, "collection_time", "5");
    Set(full, "collection_unit", "Second(s)");
    for (const auto& field : Fields{{"purging_limit", "7"}, {"purging_unit", "Day(s)"}, {"sniffer_proxy_port", "0"},
                                    {"is_send_mail", "1"},
                                    {"to_email", R"({"All":"dba@example.test","Critical":"oncall@example.test","Warning":""})"},
                                    {"is_send_trap", "1"}, {"notify_down_count", "3"}, {"notify_back_up", "on"},
                                    {"notify_till_stable", "on"}, {"reminder_interval", "4"}, {"is_send_slack", "1"},
                                    {"slack_rulename", "ops"}, {"is_send_pagerduty", "1"}, {"pager_duty_rulename", "pd"},
                                    {"notify_server_restart", "on"}, {"notify_server_config_change", "on"},
                                    {"replenabled", "0"}, {"username_explain", "qv_explain"},
                                    {"password_explain", "Explain-pw-1"}})
        Set(full, field.first, field.second);
    ASSERT_EQ("\"Connection kept creation successful\"", Response(t.Admin(Servers("Create", full))));
    // Taken before any edit; both the comparison of all settings and the later check of to_email
    // refer back to it.
    const std::vector<std::string> before = Settings("kept");
    ASSERT_EQ(static_cast<size_t>(kConnectionSettingCount), before.size());
    EXPECT_EQ("5", before[4]);    // capture_interval, seconds
    EXPECT_EQ("3", before[60]);   // notify_down_count
    EXPECT_EQ("ops", before[94]);  // slack_rulename
    EXPECT_EQ("qv_explain", before[114]);
    EXPECT_EQ("Explain-pw-1", before[115]);

    // An edit that carries only the tags changes only the tags.
    EXPECT_EQ("\"Connection kept was successfully edited\"",
              Response(t.Admin(Servers("Edit", {{"name", "kept"}, {"name_old", "kept"}, {"tags", "web db"}}))));
    std::vector<std::string> after = Settings("kept");
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ("web db", after[62]);
    // The one setting expected to change, the tags at index 62, is put back to its old value, so
    // the loop can demand equality for all settings without an exception for this index.
    after[62] = before[62];
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], after[i]) << "setting " << i + 1;

    // Ports: an optional port that is empty or 0 is not set; a bad one is refused; a new server
    // needs its MySQL port.
    const struct {
        // The rows run in order against the same server, so an accepted row changes what the next
        // one starts from. The name of the last field serves as the trace label, so keep the field
        // under test at the end of its row.
        const char* action;
        Fields form;
        bool ok;
    } kPorts[] = {
        {"Edit", {{"name", "kept"}, {"name_old", "kept"}, {"sniffer_proxy_port", ""}, {"port_tunnel", "0"}}, true},
        {"Edit", {{"name", "kept"}, {"name_old", "kept"}, {"sniffer_proxy_port", "70000"}}, false},
        {"Edit", {{"name", "kept"}, {"name_old", "kept"}, {"port", ""}}, false},
        {"Create", {{"name", "no-port"}, {"host", "127.0.0.1"}, {"username", "monitor"}}, false},
        // Periods whose seconds do not fit the record's fields are refused, not wrapped.
        {"Edit", {{"name", "kept"}, {"name_old", "kept"}, {"purging_unit", "Day(s)"}, {"purging_limit", "30000"}}, false},
        {"Edit", {{"name", "kept"}, {"name_old", "kept"}, {"purging_unit", "Day(s)"}, {"purging_limit", "50000"}}, false},
        {"Edit",
         {{"name", "kept"}, {"name_old", "kept"}, {"collection_unit", "Minute(s)"},
          {"collection_time", "99999999999999999999"}},
         false},
        {"Edit", {{"name", "kept"}, {"name_old", "kept"}, {"purging_unit", "Day(s)"}, {"purging_limit", "24855"}}, true},
    };
    // The period limits follow from 32-bit seconds. 30000 days are 2,592,000,000 seconds, more
    // than the signed maximum of 2,147,483,647. 50000 days are 4,320,000,000, more than 2^32, and
    // would wrap to 25,032,704, a value that looks valid. Testing only for a negative result would
    // therefore miss the second case.
    for (const auto& c : kPorts) {
        SCOPED_TRACE(std::string(c.action) + " " + c.form.back().first);
        EXPECT_EQ(c.ok ? "SUCCESS" : "FAILURE", Status(t.Admin(Servers(c.action, c.form))));
    }
    EXPECT_FALSE(Lookup("no-port").listed);
    // 24855 days are 2,147,472,000 seconds, the largest whole number of days that fits; one more
    // day would give 2,147,558,400. This value comes from the last row of the table, the only
    // accepted one that sends a purging limit.
    EXPECT_EQ(std::to_string(24855LL * 86400), Settings("kept")[32]);  // purging_limit (33), seconds

    // A channel the form switches off drops its rule; the other settings stay.
    EXPECT_EQ("SUCCESS", Status(t.Admin(Servers("Edit", {{"name", "kept"}, {"name_old", "kept"}, {"is_send_slack", "0"}}))));
    after = Settings("kept");
    EXPECT_EQ("0", after[92]);
    EXPECT_EQ("", after[94]);
    EXPECT_EQ("pd", after[95]);
    EXPECT_EQ(before[29], after[29]);  // to_email

    // With every channel off, the alert settings the form sends are stored as sent.
    EXPECT_EQ("SUCCESS", Status(t.Admin(Servers("Edit", {{"name", "kept"}, {"name_old", "kept"}, {"is_send_mail", "0"},
                                                         {"is_send_trap", "0"}, {"is_send_pagerduty", "0"},
                                                         {"notify_back_up", "off"}, {"notify_down_count", "5"},
                                                         {"notify_server_restart", "off"}}))));
    after = Settings("kept");
    EXPECT_EQ((std::vector<std::string>{"0", "5", "0", "0"}),
              (std::vector<std::string>{after[27], after[60], after[61], after[66]}));
}

// long_query_time keeps its fraction in the record, the file, the diagnostics report and the
// form's stored values; a text that is no number of seconds is refused and changes nothing.
TEST(ConnectionMgrChange, LongQueryTimeKeepsItsFraction) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Collection collection;
    Fields form = ServerForm("lqt");
    Set(form, "logstatus", "1");
    Set(form, "slowquerylogdestination", "TABLE");
    Set(form, "longquerytime", "0.25");
    ASSERT_EQ("\"Connection lqt creation successful\"", Response(t.Admin(Servers("Create", form))));
    const struct {
        // A null entry sends no edit and checks the value the server was created with.
        const char* sent;
        bool ok;
        const char* stored;
        const char* report;  // the diagnostics line
    } cases[] = {
        {nullptr, true, "0.25", "Long Query Time = 0.25 second(s)"},
        {"0.500", true, "0.5", "Long Query Time = 0.5 second(s)"},
        {"120", true, "120", "Long Query Time = 2 minute(s)"},
        {"1; SET GLOBAL x=1", false, "120", "Long Query Time = 2 minute(s)"},
        {"-1", false, "120", "Long Query Time = 2 minute(s)"},
        {"0.000001", true, "0.000001", "Long Query Time = 0.000001 second(s)"},
    };
    // All rows edit the same server in turn, so a refused row must show the value of the last
    // accepted one: both bad texts come after "120" and still expect 120. Moving a row means
    // changing the expected values around it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent ? c.sent : "created");
        if (c.sent) {
            const std::string reply =
                t.Admin(Servers("Edit", {{"name", "lqt"}, {"name_old", "lqt"}, {"longquerytime", c.sent}}));
            EXPECT_EQ(c.ok ? "SUCCESS" : "FAILURE", Status(reply)) << reply;
            if (!c.ok) EXPECT_NE(std::string::npos, reply.find("Long query time must be a number of seconds.")) << reply;
        }
        // Index 41 is setting 42. The text is stored in its shortest form, so 0.500 becomes 0.5,
        // and the value stays in seconds even where the report turns 120 into 2 minutes.
        EXPECT_EQ(c.stored, Settings("lqt")[41]);
        ConnectionDetails record;
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("lqt", record));
        qxString report, json;
        ConnectionMgr::BuildDiagnostics(record, report);
        // The line end is part of the search, so the value and its unit must be the end of the
        // line and no further text can follow unnoticed.
        EXPECT_NE(std::string::npos, std::string(report.GetText()).find(std::string(c.report) + "\r\n")) << report.GetText();
        ConnectionMgr::WriteServerJson(record, json, 0);
        // The value is a quoted string in the JSON. Including the closing quote in the search
        // keeps 0.5 from matching a value that merely begins with it, such as 0.500.
        EXPECT_NE(std::string::npos,
                  std::string(json.GetText()).find(std::string("\"SlowQueryLogQueryTime\":\"") + c.stored + "\""))
            << json.GetText();
    }
}

// A server is given a running recording, session files on disk and a notification exception; after
// its deletion the test looks for leftovers of each, in memory as well as in the files.
TEST(ConnectionMgrChange, DeleteRemovesProfilerData) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Collection collection;
    ASSERT_EQ("\"Connection prof creation successful\"", Response(t.Admin(Servers("Create", ServerForm("prof")))));
    ConnectionDetails record;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("prof", record));
    // The record is a copy, yet the recording added through its rtSessions is the one the deletion
    // later has to stop. That works only if the copy and the listed server refer to the same
    // session registry.
    ASSERT_NE(nullptr, record.rtSessions);
    const std::string sessions = std::string(record.directoryPath.GetText()) + "/realtimedata";
    std::filesystem::create_directories(sessions);
    // One saved session and one temporary recording, each with a side file as SQLite creates them.
    // The side files matter: one left behind would keep the directory from being empty.
    for (const char* file : {"rt_Dec12.data", "rt_Dec12.data-wal", "tmp_rt_17.data", "tmp_rt_17.data-shm"})
        std::ofstream(sessions + "/" + file) << "x";
    // The test holds its own shared pointer, so the recording can still be examined after the
    // server and its registry entry are gone.
    auto recording = std::make_shared<RealTimeSession>();
    recording->filePath.SetAs((sessions + "/tmp_rt_17.data").c_str());
    recording->startTime.SetAs("1765497600");
    record.rtSessions->AddSession("new_session_rt", recording);

    // Mode 0 takes only the temporary recording files.
    EXPECT_EQ(1, RealTimeProfilerMgr::RemoveServerRealTimeData("prof", 0));
    EXPECT_FALSE(std::filesystem::exists(sessions + "/tmp_rt_17.data"));
    EXPECT_FALSE(std::filesystem::exists(sessions + "/tmp_rt_17.data-shm"));
    EXPECT_TRUE(std::filesystem::exists(sessions + "/rt_Dec12.data"));

    // One exception of the server and one of a tag, in the user file and in memory.
    ASSERT_TRUE(t.env.UseDashboards({}));
    CounterMgr* counters = CounterMgr::GetInstance();
    // Points into the local record, not into the server list, so the id can still be used for the
    // checks after the server is deleted.
    const char* dir = record.directoryId.GetText();
    {
        // The block ends the life of this handle before the deletion, which has to change the same
        // definitions.
        qxSQLite defs;
        counters->UseUserDefinitions(defs);
        // An exception belongs either to a server, given by its directory id, or to a tag; the
        // argument not used is null. Both are made for the same 2, 1 pair, so only the owner tells
        // them apart.
        ASSERT_EQ(1, counters->AddNotificationExceptions(&defs, 2, 1, dir, nullptr));
        ASSERT_EQ(1, counters->AddNotificationExceptions(&defs, 2, 1, nullptr, "prof-tag"));
    }
    // Counts rows in the user definitions file, apart from what CounterMgr holds in memory. A
    // column name cannot be bound in SQL, so it is joined into the text and must come from a
    // literal, while the value is bound. The result -1 keeps a failed query from passing as "no
    // rows".
    auto rowsOf = [&](const char* where, const char* value) {
        qxSQLite defs;
        counters->UseUserDefinitions(defs);
        sqlite3_stmt* stmt = nullptr;
        std::string sql = std::string("SELECT count(*) FROM notification_modified WHERE ") + where + "=?";
        if (!defs.Prepare(&stmt, sql.c_str())) return -1;
        defs.BindText(&stmt, 1, value);
        int n = defs.Step(&stmt, 1) ? defs.GetInt(&stmt, 0) : -1;
        defs.Finalize(&stmt);
        return n;
    };
    ASSERT_EQ(1, rowsOf("server_dir", dir));
    EXPECT_EQ("\"Connection prof deletion successful\"",
              Response(t.Admin(Servers("Delete", {{"name", "prof"}, {"server_name", "prof"}}))));
    // The whole directory must be gone, including the saved session files that mode 0 left in
    // place.
    EXPECT_FALSE(std::filesystem::exists(record.directoryPath.GetText()));
    EXPECT_EQ(1, recording->stopped);
    // A wait of 0 does not block: it succeeds only if the end event was already signalled when the
    // deletion returned.
    EXPECT_EQ(1, recording->events[EndSession].Wait(0));
    EXPECT_EQ(0, counters->HasNotificationException(2, 1, dir, nullptr));
    EXPECT_EQ(0, rowsOf("server_dir", dir));
    // The tag's exception must survive, since a tag can belong to other servers too. Without this
    // check, a deletion that cleared every exception for 2, 1 would pass.
    EXPECT_EQ(1, counters->HasNotificationException(2, 1, nullptr, "prof-tag"));
    EXPECT_EQ(1, rowsOf("tag", "prof-tag"));
    {
        // CounterMgr is reached through GetInstance() and outlives this test, so the remaining
        // exception is removed here rather than left for tests that run later in the same process.
        qxSQLite defs;
        counters->UseUserDefinitions(defs);
        EXPECT_EQ(1, counters->RemoveNotificationExceptions(&defs, 2, 1, nullptr, "prof-tag"));
    }
    // A server no longer listed: nothing to do.
    EXPECT_EQ(1, RealTimeProfilerMgr::RemoveServerSessions("prof"));
}

// The JSON of notification exceptions shows a user the exceptions of the servers it may see
// (with their names) and of the tags it may edit servers with.
TEST(ConnectionMgrChange, NotificationExceptionsJsonFollowsRights) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    ASSERT_TRUE(t.env.UseDashboards({}));
    Collection collection;
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", ServerForm("web1")))));
    Fields hidden = ServerForm("hidden1");
    hidden.back().second = "secret";
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", hidden))));
    qxString webDir, hiddenDir;
    g_ConfigMgr->GetConnectionDir("web1", webDir);
    g_ConfigMgr->GetConnectionDir("hidden1", hiddenDir);
    CounterMgr* counters = CounterMgr::GetInstance();
    {
        // Four exceptions cover each combination of server or tag with visible or hidden, so every
        // rule of the filter has one entry to show and one to hold back.
        qxSQLite defs;
        counters->UseUserDefinitions(defs);
        ASSERT_EQ(1, counters->AddNotificationExceptions(&defs, 2, 1, webDir.GetText(), nullptr));
        ASSERT_EQ(1, counters->AddNotificationExceptions(&defs, 2, 1, hiddenDir.GetText(), nullptr));
        ASSERT_EQ(1, counters->AddNotificationExceptions(&defs, 2, 1, nullptr, "web"));
        ASSERT_EQ(1, counters->AddNotificationExceptions(&defs, 2, 1, nullptr, "secret"));
    }
    const std::string editor = LoginUser(t, "editor", 1, 70, "127.0.0.31");
    ASSERT_FALSE(editor.empty());
    auto listed = [&](const std::string& session) {
        qxString json;
        counters->GetNotificationExceptionsAsJson(qxString(session.c_str()), json);
        return std::string(json.GetText());
    };
    const std::string mine = listed(editor);
    EXPECT_NE(std::string::npos, mine.find("{\"Server\":\"web1\",\"ServerDir\":\"" + std::string(webDir.GetText())));
    EXPECT_NE(std::string::npos, mine.find("\"TagName\":\"web\""));
    // The hidden server must not show through its name, its directory id or its tag. Leaving out
    // only the name would still tell the user that the server exists.
    EXPECT_EQ(std::string::npos, mine.find("hidden1")) << mine;
    EXPECT_EQ(std::string::npos, mine.find(hiddenDir.GetText())) << mine;
    EXPECT_EQ(std::string::npos, mine.find("secret")) << mine;
    // The administrator's view proves that the hidden entries exist; otherwise their absence from
    // the editor's list would prove nothing.
    const std::string all = listed(t.admin);
    EXPECT_NE(std::string::npos, all.find("\"Server\":\"hidden1\"")) << all;
    EXPECT_NE(std::string::npos, all.find("\"TagName\":\"secret\"")) << all;
    // A session that is not known gets an empty JSON array, not an error and not an unfiltered
    // list.
    EXPECT_EQ(std::string("[]"), listed("SessionID=unknown"));
}

// Log files read on the Qorval host itself are an administrator's choice wherever a server is
// stored: an editor may keep the local file an administrator chose, but not add, move or spread
// one (to the other tagged servers by apply to all, or to replicas found by discovery).
TEST(ConnectionMgrChange, LocalLogFilesAreTheAdministratorsChoice) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Fields local = ServerForm("local", "Pw-1", 0);
    for (const auto& field : Fields{{"errorlog", "1"}, {"errfiledownloadmode", "1"}, {"mysqlerrlogpath", "/var/log/mysql/e.log"}})
        Set(local, field.first, field.second);
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", local))));
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", ServerForm("remote", "Pw-1", 0)))));
    const std::string editor = LoginUser(t, "editor", 1, 70, "127.0.0.31");
    ASSERT_FALSE(editor.empty());
    // The form is taken by value, so local can serve as the base for several cases. The real
    // password is sent as changed, which keeps the rule on masked passwords from causing a refusal
    // here, and the case's own changes are set last so that they win.
    auto edit = [](Fields form, const std::string& name, const Fields& changes) {
        Set(form, "name_old", name);
        Set(form, "password", "Pw-1");
        Set(form, "ismysqlpwdchanged", "1");
        for (const auto& change : changes) Set(form, change.first, change.second);
        return form;
    };
    const std::string refused = "Only an administrator may choose local log files. ";
    struct Case {
        const char* what;
        Fields form;
        std::string refusal;  // empty: saved
    } cases[] = {
        {"the administrator's choice kept", edit(local, "local", {}), ""},
        {"the local file moved", edit(local, "local", {{"mysqlerrlogpath", "/etc/shadow"}}),
         refused + "The error log would be read as a file of the Qorval host."},
        {"a local audit log", edit(ServerForm("remote", "Pw-1", 0), "remote", {{"auditFileDownloadMode", "1"}}),
         refused + "The audit log would be read as a file of the Qorval host."},
        {"a local query log", edit(ServerForm("remote", "Pw-1", 0), "remote", {{"filedownloadmode", "1"}}),
         refused + "The query log would be read as a file of the Qorval host."},
        {"applied to all tagged servers", edit(local, "local", {{"apply_all_servers_error_log", "on"}}),
         refused + "Applying the settings to all tagged servers would make remote read its error log as a local file."},
    };
    // The first case must save: it shows that the editor may store this form as it stands, so the
    // refusals after it come from the added change alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = t.As(editor, Servers("Edit", c.form));
        if (c.refusal.empty()) {
            EXPECT_EQ("SUCCESS", Status(reply)) << reply;
        } else {
            EXPECT_EQ("FAILURE \"" + c.refusal + "\"", Status(reply) + " " + Response(reply));
        }
    }
    // Read back after all the refused edits: the path is still the administrator's, and remote has
    // none of its three logs switched to local reading. In these flags 1 means a file of the
    // Qorval host.
    ConnectionDetails stayed;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("local", stayed));
    EXPECT_STREQ("/var/log/mysql/e.log", stayed.mysqlerr_logpath.GetText());
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("remote", stayed));
    EXPECT_EQ(0, stayed.errfileread_directorsftp);
    EXPECT_EQ(0, stayed.auditfileread_directorsftp);
    EXPECT_EQ(0, stayed.fileread_directorsftp);
    // The administrator may spread it.
    EXPECT_EQ("SUCCESS", Status(t.Admin(Servers("Edit", edit(local, "local", {{"apply_all_servers_error_log", "on"}})))));
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("remote", stayed));
    EXPECT_EQ(1, stayed.errfileread_directorsftp);

    // A replica found by discovery would read its own (server-given) log path on this machine.
    ConnectionDetails master;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("local", master));
    // The replica's address is this machine, so deriving it from a master with a local error log
    // would create another local reader. The return value therefore follows the right: 0 refuses
    // the replica and 1 accepts it.
    for (int right : {0, 1}) {
        SCOPED_TRACE(right);
        ConnectionDetails found;
        found.mysql.SetHost("127.0.0.1");
        found.mysql.SetPort(1);
        ConnectionMgr mgr(nullptr, 0);
        mgr.SetLocalFileRight(right);
        EXPECT_EQ(right, mgr.DeriveReplicaRecord(master, found, 1));
    }
    // A replica on another host keeps its logs there: it reads them over SFTP from its own host
    // (logged), whoever runs the discovery, and never this machine's files under its paths.
    for (int right : {0, 1}) {
        SCOPED_TRACE(right);
        ConnectionDetails found;
        found.mysql.SetHost("127.0.0.2");
        found.mysql.SetPort(1);
        ConnectionMgr mgr(nullptr, 0);
        mgr.SetLocalFileRight(right);
        EXPECT_EQ(1, mgr.DeriveReplicaRecord(master, found, 1));
        EXPECT_EQ(0, found.errfileread_directorsftp);
        EXPECT_EQ(1, found.errorlog_status);
        EXPECT_STREQ("127.0.0.2", found.host_system.GetText());
    }
    EXPECT_NE(std::string::npos, t.env.Log().find("ErrMsg:Discovery: 127.0.0.2 is not the host of 'local', which "
                                                  "reads its error log as files of this machine: the replica reads "
                                                  "its own over SFTP as " +
                                                  std::string(master.username_system.GetText()) + "@127.0.0.2:22\n"))
        << t.env.Log();
}

// Apply to all spreads settings, never one server's AWS instance, region or keys.
TEST(ConnectionMgrChange, ApplyToAllKeepsEachServersAwsIdentity) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // Both on Amazon RDS (the AWS fields are kept for such servers only).
    Fields one = ServerForm("aws-one", "Pw-1", 0);
    for (const auto& field : Fields{{"is_cloud", "1"}, {"aws_dbidentifier", "db-one"}, {"aws_region", "eu-west-1"},
                                    {"aws_access_key", "AKIDONE"}, {"aws_secret_key", "secret-one"}})
        Set(one, field.first, field.second);
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", one))));
    Fields two = ServerForm("aws-two", "Pw-1", 0);
    for (const auto& field : Fields{{"is_cloud", "1"}, {"aws_dbidentifier", "db-two"}, {"aws_region", "us-east-2"},
                                    {"aws_access_key", "AKIDTWO"}, {"aws_secret_key", "secret-two"}})
        Set(two, field.first, field.second);
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", two))));
    // Edit "aws-one" with every group that carries the AWS fields applied to all (tag "web").
    Fields edit = one;
    Set(edit, "name_old", "aws-one");
    Set(edit, "ismysqlpwdchanged", "1");
    // This setting is off in aws-two and serves as the marker that the apply took place. Without
    // it, the four identity checks would also pass if nothing had been applied at all.
    Set(edit, "errorlog", "1");
    for (const char* group : {"apply_all_servers_error_log", "apply_all_servers_audit_log", "apply_all_servers_log_viewer"})
        Set(edit, group, "on");
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Edit", edit))));
    ConnectionDetails other;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("aws-two", other));
    EXPECT_EQ(1, other.errorlog_status) << "the settings were applied";
    EXPECT_STREQ("db-two", other.aws.aws_dbidentifier.GetText());
    EXPECT_STREQ("us-east-2", other.aws.aws_region.GetText());
    EXPECT_STREQ("AKIDTWO", other.aws.aws_access_key.GetText());
    EXPECT_STREQ("secret-two", other.aws.aws_secret_key.GetText());
}

// The editor has permission bit 1 and the viewer has none. Each refusal is paired with a check
// that nothing changed, and an accepted edit with the same kind of form follows, so the refusals
// can be put down to rights.
TEST(ConnectionMgrChange, Rights) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Collection collection;
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", ServerForm("web1")))));
    Fields hidden = ServerForm("hidden1");
    hidden.back().second = "secret";
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", hidden))));
    // Discards the starts of the two creations, so that the empty Take() after the refused edits
    // speaks for those edits only.
    collection.Take();
    const std::string editor = LoginUser(t, "editor", 1, 70, "127.0.0.31");
    const std::string viewer = LoginUser(t, "viewer", 0, 71, "127.0.0.32");
    ASSERT_FALSE(editor.empty());
    ASSERT_FALSE(viewer.empty());

    EXPECT_EQ(kAddFailed, Response(t.As(editor, Servers("Create", ServerForm("web2")))));
    EXPECT_TRUE(t.env.Logged("connectionmgr", "You don't have sufficient permission to add a server. Contact "
                                              "administrator to obtain permission."));
    EXPECT_EQ("\"You don't have sufficient permission to delete a server. Contact administrator to obtain "
              "permission.\"",
              Response(t.As(editor, Servers("Delete", {{"server_name", "web1"}}))));
    EXPECT_TRUE(t.env.Logged("connectionmgr", "You don't have sufficient permission to delete a server. Contact "
                                              "administrator to obtain permission."));
    EXPECT_TRUE(Lookup("web1").listed);

    // The tags are set while they are still the last entry; pushing the other fields first would
    // make back() overwrite one of those instead. The password is a new one, so an edit accepted
    // by mistake would show in the stored password.
    auto editForm = [](const std::string& oldName, const std::string& tags) {
        Fields form = ServerForm(oldName, "new pw");
        form.back().second = tags;
        form.push_back({"name_old", oldName});
        form.push_back({"ismysqlpwdchanged", "1"});
        return form;
    };
    // Without mask 1, on a server it may not see, or with tags of servers it may not see.
    EXPECT_EQ("FAILURE", Status(t.As(viewer, Servers("Edit", editForm("web1", "web")))));
    EXPECT_TRUE(t.env.Logged("connectionmgr", "You don't have sufficient permission to edit server. Contact "
                                              "administrator to obtain permission."));
    EXPECT_EQ("FAILURE", Status(t.As(editor, Servers("Edit", editForm("hidden1", "secret")))));
    // Adding "secret" to a visible server is refused although the editor may edit that server,
    // because the tag belongs to servers outside the editor's view.
    EXPECT_EQ("FAILURE", Status(t.As(editor, Servers("Edit", editForm("web1", "web secret")))));
    Fields local = editForm("web1", "web");
    local.push_back({"filedownloadmode", "1"});
    EXPECT_EQ("FAILURE", Status(t.As(editor, Servers("Edit", local))));
    EXPECT_TRUE(collection.Take().empty());
    EXPECT_EQ("Pw-1", Lookup("web1").password);

    // The counterpart to the refusals above: the right user, a visible server, its own tag and no
    // local file. The new password is stored.
    EXPECT_EQ("\"Connection web1 was successfully edited\"", Response(t.As(editor, Servers("Edit", editForm("web1", "web")))));
    EXPECT_EQ("new pw", Lookup("web1").password);
    // A masked secret of a server the user may edit is kept only for the same connection.
    auto tunnelForm = [&](const std::string& tunnelHost, const std::string& key) {
        Fields form = editForm("web1", "web");
        Set(form, "connection_type", "1");
        form.push_back({"authtype_tunnel", "1"});
        form.push_back({"host_tunnel", tunnelHost});
        form.push_back({"privatekey_tunnel", key});
        return form;
    };
    auto storedKey = [] {
        // GetSettingText takes the setting id, which starts at 1, and not an index into the vector
        // that Settings() returns.
        ConnectionDetails record;
        g_ConfigMgr->GetConnectionDetails("web1", record);
        return std::string(record.GetSettingText(15));
    };
    EXPECT_EQ("SUCCESS", Status(t.As(editor, Servers("Edit", tunnelForm("10.0.0.9", "KEY-1")))));
    EXPECT_EQ("FAILURE", Status(t.As(editor, Servers("Edit", tunnelForm("10.0.0.10", "xxxxxxxxx")))));
    EXPECT_EQ("KEY-1", storedKey());
    EXPECT_EQ("SUCCESS", Status(t.As(editor, Servers("Edit", tunnelForm("10.0.0.9", "xxxxxxxxx")))));
    EXPECT_EQ("KEY-1", storedKey());
}

// Apply to all by tags: only the chosen group reaches the other tagged servers the user sees.
TEST(ConnectionMgrChange, ApplyToAllByTags) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Collection collection;
    for (const char* name : {"web1", "web2", "web3"}) ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", ServerForm(name)))));
    // The tag "webby" begins with "web" but is a different tag, so this server shows that tags are
    // compared whole and not by prefix.
    Fields other = ServerForm("db1");
    other.back().second = "webby";
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", other))));
    Fields hidden = ServerForm("web-hidden");
    hidden.back().second = "secret";
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", hidden))));
    collection.Take();
    // Built here instead of through LoginUser because this user also needs a disallowed tag.
    FixtureUser editor{"editor", QuickHash("pw")};
    editor.permissions = 1;
    editor.allowedTags = "web";
    editor.disallowedTags = "secret";
    editor.userId = 72;
    t.env.AddUser(editor);
    t.Restart();
    const std::string session = UserEnv::SessionOf(t.env.Login("editor", "pw", "127.0.0.33"));
    ASSERT_FALSE(session.empty());

    Fields edit = ServerForm("web1", "Pw-1");
    edit.push_back({"name_old", "web1"});
    edit.push_back({"ismysqlpwdchanged", "1"});
    edit.push_back({"deadlockmontior_status", "1"});
    edit.push_back({"apply_all_servers_deadlock", "on"});
    edit.push_back({"collection_time", "9"});
    // The form now holds collection_time twice, once from ServerForm and once from the line above.
    // Setting both to 9 makes the result independent of which one is read.
    for (auto& field : edit)
        if (field.first == "collection_time") field.second = "9";
    ASSERT_EQ("SUCCESS", Status(t.As(session, Servers("Edit", edit))));
    auto state = [](const char* name) {
        ConnectionDetails record;
        g_ConfigMgr->GetConnectionDetails(name, record);
        return std::to_string(record.deadlockmonitor_status) + "/" + std::to_string(record.capture_interval);
    };
    // Only web1 gets the new interval, 9 * 60 = 540. The interval is outside the deadlock group,
    // so web2 and web3 take the status and keep 300, while db1 and web-hidden keep both values.
    EXPECT_EQ("1/540", state("web1"));
    EXPECT_EQ("1/300", state("web2"));
    EXPECT_EQ("1/300", state("web3"));
    EXPECT_EQ("0/300", state("db1"));
    EXPECT_EQ("0/300", state("web-hidden"));
    // The edited server restarts first and then the others, each stopped and started before the
    // next is touched. Servers the apply did not reach do not appear, so their collection was not
    // interrupted.
    EXPECT_EQ((std::vector<std::string>{"stop web1", "start web1 1", "stop web2", "start web2 1", "stop web3",
                                        "start web3 1"}),
              collection.Take());
}

// Runs from the failures to the success on one server: unknown name, no data file, a file with a
// table missing, and at last a complete file.
TEST(ConnectionMgrChange, ClearSnifferData) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Collection collection;
    ASSERT_EQ("SUCCESS", Status(t.Admin(Servers("Create", ServerForm("web1")))));
    const std::string file = Lookup("web1").dir + "/sniffer.data";
    auto clear = [&](const std::string& name) {
        const std::string reply = t.Admin(Servers("ClearSnifferData", {{"name", name}}));
        return Status(reply) + " " + Response(reply);
    };
    EXPECT_EQ("FAILURE \"Connection with the specified name is not present\"", clear("nosuch"));
    EXPECT_EQ("FAILURE \"There is no sniffed data to clear!!\"", clear("web1"));

    // Four of the five tables the clearing needs, with one row each. With long_query_log left out,
    // clearing fails partway, which is what makes the rollback visible.
    const char* tables[] = {"query_snapshot", "query_master", "replaced_query_master", "replaced_query_details"};
    std::string sql;
    for (const char* table : tables) sql += std::string("CREATE TABLE ") + table + " (x); INSERT INTO " + table + " VALUES (1);";
    ASSERT_EQ("", usertest::Exec(file, sql));
    EXPECT_EQ("FAILURE \"Error occured while clearing sniffer data!!\"", clear("web1")) << "no long_query_log table";
    // The row is still there although its table could have been cleared before the failure: the
    // deletes form one transaction, so the data is cleared entirely or not at all.
    EXPECT_EQ(std::vector<std::string>{"1"}, usertest::Rows(file, "SELECT COUNT(*) FROM query_master")) << "rolled back";
    EXPECT_TRUE(t.env.Logged("connectionmgr", "ClearSnifferData: Unable to delete long query log web1"));

    ASSERT_EQ("", usertest::Exec(file, "CREATE TABLE long_query_log (x); INSERT INTO long_query_log VALUES (1);"));
    EXPECT_EQ("SUCCESS \"Sniffer data cleared successfully!\"", clear("web1"));
    // The tables must still exist, only without rows; a dropped table would make the count fail
    // instead of returning 0.
    for (const char* table : {"query_snapshot", "query_master", "replaced_query_master", "replaced_query_details",
                              "long_query_log"})
        EXPECT_EQ(std::vector<std::string>{"0"}, usertest::Rows(file, std::string("SELECT COUNT(*) FROM ") + table))
            << table;
}

}  // namespace

namespace {

// The PagerDuty events the stand-in recorded: (action, incident key).
std::vector<std::pair<std::string, std::string>> PagerDutyPosts(const std::string& test) {
    // Each recorded request is a JSON object whose body is itself JSON held in a string, hence the
    // second parse. Lines that cannot be parsed are skipped, so a malformed post shows up as a
    // missing pair. The order of the requests is kept.
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : qvtest::HttpRecord(test)) {
        qxJson record, event;
        qxString body, action, key;
        if (!record.Parse(line.c_str()) || !record.GetString("body", body) || !event.Parse(body.GetText())) continue;
        event.GetString("event_type", action);
        event.GetString("incident_key", key);
        out.emplace_back(action.GetText(), key.GetText());
    }
    return out;
}

// An open alert of the server on PagerDuty ("Connection usage", Critical, its trigger sent).
void OpenIncident(const std::string& dir) {
    sqlite3* db = nullptr;
    // Opening creates an empty database if the file is missing, so the check here does not prove
    // that the server's own file was found. In that case the INSERT fails for want of an events
    // table and is reported with its message.
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir + "/events.data").c_str(), &db));
    char* error = nullptr;
    const int rc = sqlite3_exec(db,
                                "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type, "
                                "value, alert_cnt, critical_sent) VALUES (1000, 2000, 3, 2, 1, 3, '95', "
                                "'{\"PAGERDUTY\":1}', '{\"PAGERDUTY\":1}')",
                                nullptr, nullptr, &error);
    EXPECT_EQ(SQLITE_OK, rc) << (error ? error : "");
    sqlite3_free(error);
    // Closed before the test deletes the server, so this handle does not hold events.data open
    // while the directory is being removed.
    sqlite3_close(db);
}

}  // namespace

// Deleting servers (a server and a replica registered under it, one request) resolves the
// incidents their alerts left open on PagerDuty before their files go; a server added later
// into the same directory number has incident keys of its own.
TEST(ConnectionMgrChange, DeleteResolvesOpenIncidentsAndKeysArePerRecord) {
    QV_REQUIRE_PEER("http");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Collection collection;
    const std::string test = qvtest::UniqueName("pddelete");
    ASSERT_TRUE(qvtest::SetHttpRules(
        test, R"([{"method":"POST","path":"/events/ok","body":{"status":"success"}}])"));
    std::ofstream(t.env.ConfigDir() + "/Qorval.ini", std::ios::app)
        << "\r\nPagerDuty_events_url=" << qvtest::HttpUrl(test, false, "/events/ok") << "\r\n";
    // Reads the address back through the configuration manager before anything depends on it;
    // otherwise a line that was not picked up would only show later as missing posts.
    qxString url;
    g_ConfigMgr->ReadIniString("PagerDuty_events_url", "", url, 1024);
    ASSERT_EQ(qvtest::HttpUrl(test, false, "/events/ok"), url.GetText()) << t.env.Ini();
    // The rule must exist under the name "pd", which both servers refer to in pager_duty_rulename.
    ASSERT_EQ(1, g_ConfigMgr->SavePagerDutyRule("k1|All", "pd", 1));
    std::vector<std::string> keys;
    std::vector<std::string> dirs;
    for (const char* name : {"pd-master", "pd-replica"}) {
        Fields form = ServerForm(name, "Pw-1", 0);
        form.push_back({"is_send_pagerduty", "1"});
        form.push_back({"pager_duty_rulename", "pd"});
        ASSERT_EQ(std::string("\"Connection ") + name + " creation successful\"",
                  Response(t.Admin(Servers("Create", form))));
        ConnectionDetails record;
        ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails(name, record));
        dirs.push_back(record.directoryPath.GetText());
        OpenIncident(dirs.back());
        // The key is worked out while the server still exists. The 2 and 1 are the group_id and
        // counter_id that OpenIncident wrote, so this is the key the resolve event must carry.
        keys.push_back(IncidentKey(record, 2, 1));
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ("\"Connection pd-master, pd-replica deletion successful\"",
              Response(t.Admin(Servers("Delete", {{"server_name", "pd-master"}, {"server_name", "pd-replica"}}))));
    // Comparing the whole list also rules out extra posts: exactly one resolve for each server, in
    // the order in which they were named for deletion.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"resolve", keys[0]}, {"resolve", keys[1]}}),
              PagerDutyPosts(test))
        << t.env.Log();
    for (const std::string& dir : dirs) EXPECT_FALSE(std::filesystem::exists(dir)) << dir;

    // A new server takes the first free directory number again, with keys of its own.
    Fields form = ServerForm("pd-new", "Pw-1", 0);
    ASSERT_EQ("\"Connection pd-new creation successful\"", Response(t.Admin(Servers("Create", form))));
    ConnectionDetails added;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("pd-new", added));
    EXPECT_EQ(dirs[0], added.directoryPath.GetText()) << "the directory number is reused";
    // Same directory and same 2, 1, yet another key, so the key depends on more than the directory
    // number. Otherwise alerts of the new server would be filed under the incident of the deleted
    // one.
    EXPECT_NE(keys[0], IncidentKey(added, 2, 1));
}

// The long-running statement watch runs with the Processlist sniffer only: a save that would
// store it for the Performance Schema or Proxy sniffer is refused with the reason and stores
// nothing; with the Processlist sniffer, or the watch off, it is stored.
TEST(ConnectionMgrChange, ALongQueryWatchThatWouldNotRunIsRefused) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Collection collection;
    // The quotes are added because the reply is compared as a raw JSON string.
    const std::string refused = std::string("\"") + ConnectionMgr::kLongQueryWatchRefused + "\"";
    struct Case {
        const char* mode;  // sniffmode
        const char* watch;
        bool stored;
    } cases[] = {
        {"2", "1", false}, {"0", "1", false}, {"1", "1", true}, {"2", "0", true},
    };
    // The names follow the row order, and the edit after the loop needs watch-3, the row with
    // sniffmode 1 and the watch on. Adding or moving rows before it would point that edit at
    // another server.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + ", watch " + c.watch);
        const std::string name = "watch-" + std::to_string(++index);
        Fields form = ServerForm(name, "Pw-1", 0);
        form.push_back({"sniffer", "1"});
        form.push_back({"sniffmode", c.mode});
        form.push_back({"sniffer_monitor_longquery", c.watch});
        const std::string reply = t.Admin(Servers("Create", form));
        EXPECT_EQ(c.stored, Lookup(name).listed) << reply;
        if (!c.stored) EXPECT_EQ(refused, Response(reply));
        collection.Take();
    }
    // An edit to the Performance Schema sniffer while the watch is on is refused too.
    Fields edit = ServerForm("watch-3", "xxxxxxxxx", 0);
    edit[6].second = "0";  // sql_password_unmasked
    edit.push_back({"name_old", "watch-3"});
    edit.push_back({"ismysqlpwdchanged", "0"});
    // The form does not mention the watch, so the refusal must come from the stored value 1
    // together with the new mode. The check therefore has to look at the merged record and not at
    // the sent fields alone.
    edit.push_back({"sniffmode", "2"});
    EXPECT_EQ(refused, Response(t.Admin(Servers("Edit", edit))));
    ConnectionDetails record;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("watch-3", record));
    EXPECT_EQ(1, record.sniffer.sniffer_is_processlist) << "nothing stored";
}
