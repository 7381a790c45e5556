// Collection and alert switches through "ConnectionAPI", with and without a session, and the
// three read-only questions about the all-server switches.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "tests/registry/connectionmgr_test_util.h"
#include "web/loginlockout.h"

namespace {

using namespace cmtest;

// Collection and mail start switched on here, and the tests rely on it: is_capture and is_sendmail
// read 1 until a request changes them. The default tag "web" is the one the limited users in
// Refusals may see; db-two is created with "other" to stay out of their reach.
Fields ServerForm(const std::string& name, const std::string& tags = "web") {
    return {{"name", name},          {"host", "127.0.0.1"},      {"port", "3306"},
            {"username", "monitor"}, {"password", "Pw-1"},       {"sql_password_unmasked", "1"},
            {"connection_type", "0"}, {"captureenabled", "1"},   {"collection_time", "5"},
            {"collection_unit", "Minute(s)"}, {"tags", tags},    {"is_send_mail", "1"}};
}

// The API form of a caller without a session.
std::string Api(const std::string& server, const std::string& action, const std::string& user = "admin",
                const std::string& password = "admin pw", const std::string& val = "ui") {
    // Name and password travel as form fields, so the request brings its own login; a caller with
    // a session can leave both empty. A val other than "ui" serves to test the refusal of the old
    // model.
    return Servers("ConnectionAPI", {{"_val", val},
                                     {"username", user},
                                     {"password", password},
                                     {"server_name", server},
                                     {"_actionvalue", action}});
}

// A copy of the listed server.
struct Stored : ConnectionDetails {
    // The copy is taken once and does not follow later switches, so a test builds a new Stored
    // after each request whose effect it checks.
    explicit Stored(const std::string& name) { g_ConfigMgr->GetConnectionDetails(name.c_str(), *this); }
};

// The value of a key in the server's connection file.
std::string FileValue(const ConnectionDetails& record, const std::string& key) {
    // Reads the file on disk, not the record in memory, so a switch that was changed but not
    // stored shows as a difference between the two. A missing key gives a text of its own, which
    // cannot pass for "0" or "1".
    auto rows = usertest::Rows(std::string(record.directoryPath.GetText()) + "/connection.data",
                               "SELECT value FROM server_names WHERE key = '" + key + "'");
    return rows.empty() ? "<none>" : rows[0];
}

// The member order matters: collection is built after t and destroyed before it, so the observer
// is unhooked while t still exists.
struct SwitchEnv {
    AdminEnv t;
    Collection collection;
    std::string dir;
    SwitchEnv() {
        // A constructor cannot use ASSERT_*, so a failed creation is only recorded and the body
        // goes on.
        EXPECT_EQ("\"Connection db-one creation successful\"", Response(t.Admin(Servers("Create", ServerForm("db-one")))));
        EXPECT_EQ("\"Connection db-two creation successful\"",
                  Response(t.Admin(Servers("Create", ServerForm("db-two", "other")))));
        dir = Stored("db-one").directoryId.GetText();
        // Empties whatever the two creations recorded, so a test compares only the starts and
        // stops of its own requests.
        collection.Take();
    }
    std::string NoSession(const std::string& form, const std::string& target = "/x") {
        // The default target goes through the ordinary Post helper. Another target needs a request
        // written by hand, because the query string sits in the request line; its Content-Length
        // is counted from the form so that the body is read whole.
        if (target == "/x") return usertest::Body(t.env.Post(form));
        return usertest::Body(usertest::ExchangeFrom(
            t.env.Port(), "127.0.0.1",
            "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
    }
};

TEST(ConnectionMgrSwitches, CollectionOfOneServerAndAll) {
    SwitchEnv e;
    ASSERT_TRUE(e.t.env.Ok()) << e.t.env.Error();

    // By directory id, without a session: stopped, joined, stored; the reply names the id.
    std::string reply = e.NoSession(Api(e.dir, "stop"));
    EXPECT_EQ("SUCCESS", Status(reply)) << reply;
    EXPECT_EQ("\"Data collection is stopped successfully on " + e.dir + "\"", Response(reply));
    // The exact list shows one stop and no start after it. No number follows the name because the
    // observer leaves out a kind of 0.
    EXPECT_EQ(std::vector<std::string>{"stop db-one"}, e.collection.Take());
    EXPECT_EQ(0, Stored("db-one").is_capture);
    EXPECT_EQ("0", FileValue(Stored("db-one"), "is_capture"));
    EXPECT_NE(std::string::npos, e.t.env.Log().find("Data collection for 'db-one' has been stopped!"));

    // A second stop changes nothing and touches no thread.
    reply = e.NoSession(Api("db-one", "STOP"));
    // The server is now given by name and the action in capitals. Both are understood, so the
    // FAILURE comes from the switch being off already, not from a failed lookup.
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ("\"Data collection for this server is already inactive!\"", Response(reply));
    EXPECT_TRUE(e.collection.Take().empty());

    // Start restarts by the collection rule.
    reply = e.t.Admin(Api("db-one", "start", "", ""));
    EXPECT_EQ("\"Data collection is started successfully on db-one\"", Response(reply));
    // The stop comes first even though collection was already off: a restart is a stop followed by
    // a start, here with kind 1.
    EXPECT_EQ((std::vector<std::string>{"stop db-one", "start db-one 1"}), e.collection.Take());
    EXPECT_EQ("1", FileValue(Stored("db-one"), "is_capture"));

    // All servers: the preference, then the read-only answers.
    reply = e.NoSession(Api("ALL", "STOP"));
    EXPECT_EQ("\"Data collection is stopped successfully on all\"", Response(reply));
    EXPECT_EQ("1", g_ConfigMgr->GetDisableAllDataCollection() == 1 ? std::string("1") : std::string("0"));
    EXPECT_NE(std::string::npos, e.t.env.Log().find("Data collection stopped for all servers!"));
    EXPECT_EQ("\"1\"", Response(e.t.Admin(Servers("IsAllDataCollectionDisabled"))));
    reply = e.NoSession(Api("all", "stop"));
    EXPECT_EQ("\"Data collection for all servers is already inactive!\"", Response(reply));
    // A server started while all are off says so.
    e.NoSession(Api("db-two", "stop"));
    // The global switch does not block the single one. db-two was stopped just before so that this
    // start has a change to make, and the reply puts the global notice, with an escaped line
    // break, ahead of the success text.
    reply = e.NoSession(Api("db-two", "start"));
    EXPECT_EQ("\"Data collection is disabled globally!\\u003cbr/\\u003eData collection is started successfully on db-two\"",
              Response(reply));
    EXPECT_EQ("\"Data collection is started successfully on all\"", Response(e.NoSession(Api("all", "start"))));
    EXPECT_EQ("\"0\"", Response(e.t.Admin(Servers("IsAllDataCollectionDisabled"))));
}

TEST(ConnectionMgrSwitches, Alerts) {
    SwitchEnv e;
    ASSERT_TRUE(e.t.env.Ok()) << e.t.env.Error();
    Stored before("db-one");
    // Mail on and trap off is a mixed state. The enablealerts below must still count as a change,
    // so one active channel is not enough for the "already active" reply.
    ASSERT_EQ(1, before.is_sendmail);
    ASSERT_EQ(0, before.is_sendtrap);

    EXPECT_EQ("\"Notification is successfully enabled on db-one\"", Response(e.NoSession(Api("db-one", "enablealerts"))));
    Stored on("db-one");
    // The flags are 0 or 1, so a sum of 5 means that all five channels are on; the sum of 0
    // further down means that all are off.
    EXPECT_EQ(5, on.is_sendmail + on.is_sendtrap + on.write_to_syslog + on.issend_slack + on.issend_pagerduty);
    EXPECT_EQ("1", FileValue(on, "issend_pagerduty"));
    // An alert switch restarts the collection too.
    EXPECT_EQ((std::vector<std::string>{"stop db-one", "start db-one 1"}), e.collection.Take());
    EXPECT_EQ("\"Alerts for this server are already active!\"", Response(e.NoSession(Api("db-one", "enablealerts"))));

    // Unlike the stop of all collection, this reply carries the global notice itself, ahead of the
    // success text.
    EXPECT_EQ("\"Notification is disabled globally!\\u003cbr/\\u003eNotification is successfully disabled on all\"",
              Response(e.NoSession(Api("all", "disablealerts"))));
    EXPECT_EQ("\"1\"", Response(e.t.Admin(Servers("IsAllNotificationDisabled"))));
    // The two global switches are independent: alerts are off for all servers while collection
    // still reads "0", not disabled.
    EXPECT_EQ("{\"DataCollectionDisabled\": \"0\",\"NotificationDisabled\": \"1\"}",
              Response(e.t.Admin(Servers("MaintenanceOptions"))));
    EXPECT_EQ("\"Notification is disabled globally!\\u003cbr/\\u003eNotification is successfully disabled on db-one\"",
              Response(e.NoSession(Api("db-one", "disablealerts"))));
    Stored off("db-one");
    EXPECT_EQ(0, off.is_sendmail + off.is_sendtrap + off.write_to_syslog + off.issend_slack + off.issend_pagerduty);
    EXPECT_EQ("\"Alerts for all servers are already inactive!\"", Response(e.NoSession(Api("all", "disablealerts"))));
    EXPECT_EQ("\"Notification is successfully enabled on all\"", Response(e.NoSession(Api("all", "enablealerts"))));
    EXPECT_EQ("\"0\"", Response(e.t.Admin(Servers("IsAllNotificationDisabled"))));
}

TEST(ConnectionMgrSwitches, Refusals) {
    SwitchEnv e;
    ASSERT_TRUE(e.t.env.Ok()) << e.t.env.Error();
    // Apart from name and id the two users differ only in permissions: the value 1 passes the edit
    // check on db-one, the value 2 does not.
    FixtureUser viewer{"viewer", QuickHash("pw")};
    viewer.permissions = 1;
    viewer.allowedTags = "web";
    viewer.userId = 301;
    e.t.env.AddUser(viewer);
    FixtureUser reader{"reader", QuickHash("pw")};
    reader.permissions = 2;
    reader.allowedTags = "web";
    reader.userId = 302;
    e.t.env.AddUser(reader);
    e.t.Restart();

    // The cases share one environment, so each must leave the switches as they were for the next.
    // A server hidden from the user gets the same reply as an unknown one, which keeps its
    // existence from the caller.
    struct Case {
        const char* what;
        std::string form;
        const char* response;
    } cases[] = {
        {"old model", Api("db-one", "stop", "admin", "admin pw", "json"),
         "\"This API call is deprecated. New model has been implemented. Please refer docs/help to know more.\""},
        {"wrong password", Api("db-one", "stop", "admin", "wrong"),
         "\"Authentication failed; check your username/password.\""},
        {"unknown server", Api("nosuch", "stop"), "\"Server with specified name/ID not found!\""},
        {"unknown action", Api("db-one", "pause"), "\"Invalid action specified!\""},
        {"server the user may not see", Api("db-two", "stop", "viewer", "pw"),
         "\"Server with specified name/ID not found!\""},
        {"no edit right", Api("db-one", "stop", "reader", "pw"),
         "\"You don't have sufficient permission to edit server. Contact administrator to obtain permission.\""},
        {"all without every right", Api("all", "stop", "viewer", "pw"),
         "\"You don't have sufficient permission to change the switches of all servers.\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = e.NoSession(c.form);
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ(c.response, Response(reply));
        EXPECT_TRUE(e.collection.Take().empty());
        EXPECT_EQ(1, Stored("db-one").is_capture);
        EXPECT_EQ(0, g_ConfigMgr->GetDisableAllDataCollection());
    }
    // The edit right on a visible server is enough for one server.
    EXPECT_EQ("SUCCESS", Status(e.NoSession(Api("db-one", "stop", "viewer", "pw"))));

    // Credentials in the query string are refused even with the right ones in the body.
    const std::string reply = e.NoSession(Api("db-one", "start"), "/x?username=admin&password=admin%20pw");
    // The viewer's stop just above left is_capture at 0, so a start that was let through by
    // mistake would show as 1 in the next check.
    EXPECT_EQ("\"Authentication failed; check your username/password.\"", Response(reply));
    EXPECT_EQ(0, Stored("db-one").is_capture);

    // The password is not in the raw request log.
    EXPECT_EQ(std::string::npos, e.t.env.Log().find("admin pw"));
}

TEST(ConnectionMgrSwitches, LockOutAfterFailures) {
    SwitchEnv e;
    ASSERT_TRUE(e.t.env.Ok()) << e.t.env.Error();
    // The failures count as login failures: past the free ones the right password is refused too.
    for (int i = 0; i <= LoginLockout::kFreeFailures; ++i) e.NoSession(Api("db-one", "stop", "admin", "wrong"));
    // The reply is the one for a wrong password, so the caller cannot tell that this time the
    // password was right.
    EXPECT_EQ("\"Authentication failed; check your username/password.\"", Response(e.NoSession(Api("db-one", "stop"))));
    EXPECT_EQ(1, Stored("db-one").is_capture);
}

TEST(ConnectionMgrSwitches, StoreFailureReplacesTheSuccessText) {
    SwitchEnv e;
    ASSERT_TRUE(e.t.env.Ok()) << e.t.env.Error();
    // The setting is static on ConnectionMgr and outlives this environment, so it is cleared right
    // after the request and before the checks. Left at 1 it would reach later tests in the same
    // process.
    ConnectionMgr::SetSwitchStoreFailureForTest(1);
    const std::string reply = e.NoSession(Api("db-one", "stop"));
    ConnectionMgr::SetSwitchStoreFailureForTest(0);
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ("\"The settings file of db-one could not be written; the new switch holds until the next restart and its "
              "collection is stopped.\"",
              Response(reply));
    // Memory and file must disagree here: the record already holds the new 0 while the file keeps
    // the old 1. That is what the reply means by a switch that holds until the next restart.
    EXPECT_EQ(0, Stored("db-one").is_capture);
    EXPECT_EQ("1", FileValue(Stored("db-one"), "is_capture"));
    EXPECT_NE(std::string::npos, e.t.env.Log().find("its settings file could not be written"));
}

}  // namespace
