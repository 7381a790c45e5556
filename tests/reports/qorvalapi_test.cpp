// The JSON interface through the loopback dispatcher: who may call it (token, password, browser
// session), the order of its checks, the server switches with their three lists and the global
// switches, notification exceptions in one transaction, servers added against the MariaDB peers,
// edited, renamed and removed, and the password actions.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/historymgr.h"
#include "counters/countermgr.h"
#include "registry/channeldetails.h"
#include "registry/connectionmgr.h"
#include "reports/qorvalapi.h"
#include "src/qxsshsession.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/tempdir.h"
#include "tests/service/qorval_run.h"
#include "tests/reports/reports_test_util.h"

namespace {

using reporttest::Text;
using usertest::Fields;
using usertest::FormEscape;
using usertest::Status;

// The object name goes first and the fields follow in the order given, so a test controls both
// order and repeats. Names and values are escaped alike, because values here include commas,
// blanks and whole PEM certificates with line breaks that would otherwise break the form apart.
std::string FormOf(const Fields& fields) {
    std::string form = "_object=QorvalAPI";
    for (const auto& field : fields) form += "&" + FormEscape(field.first) + "=" + FormEscape(field.second);
    return form;
}

// A setting of a server's connection file.
std::string Stored(const std::string& dir, int id) {
    // Reads the server's SQLite file directly instead of asking g_ConfigMgr, so an expectation on
    // it proves that a change reached the disk and not only the record in memory.
    const std::vector<std::string> rows =
        usertest::Rows(dir + "/connection.data", "SELECT value FROM server_names WHERE id = " + std::to_string(id));
    return rows.empty() ? "<none>" : rows[0];
}

// An unknown server gives an empty string, which callers can test. The path is copied into the
// returned string before the local record is destroyed, so the result does not depend on it.
std::string DirOf(const char* name) {
    ConnectionDetails record;
    return g_ConfigMgr->GetConnectionDetails(name, record) ? record.directoryPath.GetText() : "";
}

// Fixture for the interface tests: a signed-in administrator's environment, an access token made
// through the ordinary web action, and a log of the collection starts and stops that requests
// cause. Tests send requests with Api(), compare whole replies with Reply(), check the disk with
// Stored() and thread changes with Calls(). Tests on the MariaDB peer must call QV_REQUIRE_PEER
// before ThreeServers(), which reads the peer's settings.
class QorvalApiTest : public testing::Test {
protected:
    // The order matters: the environment must be up before dashboards are set, and the token is
    // requested last through the running dispatcher. A failed ASSERT here makes GoogleTest skip
    // the test body but still run TearDown, so the observer is removed in that case too.
    void SetUp() override {
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
        ASSERT_TRUE(t.env.UseDashboards({}));
        // Each call becomes one text: the event, the server name and, when it is not 0, the kind.
        // A start of kind 1 for db2 reads "start db2 1", a stop of kind 0 reads "stop db2". The
        // lambda holds a pointer to this fixture, so it must not stay installed after the test;
        // the lock covers calls that arrive on another thread.
        ConnectionMgr::SetCollectionObserverForTest([this](const char* what, const char* name, int kind) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_calls.push_back(std::string(what) + " " + name + (kind ? " " + std::to_string(kind) : ""));
        });
        const std::string added =
            usertest::Response(t.Admin(usertest::ActionForm("UserMgr", "AddAccessToken",
                                                            {{"username", "admin"}, {"description", "cli"}})));
        // The length is checked before the slice below because that slice works by position: 10
        // characters precede the token, the token takes 32, and 3 follow, which makes 45. A
        // refusal text of another length stops here instead of yielding a wrong token that would
        // fail every later request.
        ASSERT_EQ(45u, added.size()) << added;
        m_token = "X-QORVAL-TOKEN: " + added.substr(10, 32) + "\r\n";
    }
    // Both settings are static and outlive the fixture. The observer has to go before m_calls and
    // m_lock are destroyed, and the idle wait returns to 60 because EditAndRemove shortens it to
    // 1.
    void TearDown() override {
        ConnectionMgr::SetCollectionObserverForTest(nullptr);
        ConnectionMgr::SetIdleWaitForTest(60);
    }
    // The user's counter definition file the environment's counter manager works on.
    std::string UserFile() const {
        // Only the length of the suffix is used, its text is not compared: the configuration
        // directory must end in exactly these 22 characters. For "/tmp/x" followed by that suffix
        // the result is "/tmp/x/Counters.def". With a shorter directory the unsigned subtraction
        // would wrap around.
        const std::string config = t.env.ConfigDir();
        return config.substr(0, config.size() - std::string("/appdata/Drevon/Qorval").size()) + "/Counters.def";
    }
    // Takes the list and leaves an empty one, so each call returns just the events since the one
    // before. A bare Calls() statement in a test therefore throws away the events of its
    // preparation.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        out.swap(m_calls);
        return out;
    }
    // A request with the administrator's token.
    std::string Api(const Fields& fields, const std::string& source = "127.0.0.1") {
        // The token header alone identifies the caller, so the fields need no _user or _password.
        // Tests of other ways to sign in call t.env.Post directly, since this helper would add the
        // token to their requests.
        return usertest::Body(t.env.Post(FormOf(fields), m_token, source));
    }
    std::string ApiText(const Fields& fields) { return Text(Api(fields)); }
    // Builds the complete reply body for an exact comparison, including the blanks after the
    // colons. The text passes through EscapeJSON, so expectations can be written plainly: the line
    // break between two server lists and the quotes in a server name turn into their JSON forms
    // here.
    static std::string Reply(const char* status, const std::string& text) {
        qxString escaped(text.c_str());
        escaped.EscapeJSON();
        return std::string("{\"STATUS\": \"") + status + "\", \"RESPONSE\": \"" + escaped.GetText() + "\"}";
    }
    // Three servers on the MariaDB peer: db1 (prod, notifications on), db2 (dev), db3 (prod dev).
    void ThreeServers() {
        // The port is needed as a number here, while the addserver forms elsewhere send it as text
        // and use Peer() for the same setting.
        const int port = qvtest::PeerPort("MARIADB_PORT");
        const std::string user = qvtest::Peer("MARIADB_USER"), password = qvtest::Peer("MARIADB_PASSWORD");
        reporttest::AddServer("db1", port, user, password, 1, "prod", [](ConnectionDetails& r) {
            // All five channels are on, so an "alerts" enable finds nothing to change on db1 and
            // reports it as already enabled, while db2 serves as the server that does change.
            r.is_sendmail = r.is_sendtrap = r.write_to_syslog = r.issend_slack = r.issend_pagerduty = 1;
            r.sniffer.sniffer_status = 1;
        });
        reporttest::AddServer("db2", port, user, password, 1, "dev");
        reporttest::AddServer("db3", port, user, password, 0, "prod dev");
        // Drops whatever adding the three servers recorded, so the first Calls() of a test shows
        // only its own requests.
        Calls();
    }

    // Declared first and therefore destroyed last: the members below are gone before the
    // environment shuts down, one more reason why TearDown must detach the observer.
    usertest::AdminEnv t;
    // The whole header line with its line end, ready to be put in front of other headers.
    std::string m_token;
    std::mutex m_lock;
    // Events in order of arrival; read and written under m_lock only.
    std::vector<std::string> m_calls;
};

// Shows which check answers first. Many rows are wrong in more than one way, so the reply tells
// where the request was stopped, and moving a check in the interface changes these texts.
TEST_F(QorvalApiTest, AuthenticationAndTheOrderOfChecks) {
    QV_REQUIRE_PEER("mariadb");
    ThreeServers();
    const std::string refused = "Authentication failed; check your username/password.";
    // The headers are given per row, since a row may come with the good token, an unknown one or
    // none at all.
    struct Case {
        const char* what;
        std::string headers;
        Fields fields;
        std::string reply;
    };
    // The right length and alphabet for a token, but not one that was issued, so it is refused for
    // being unknown and not for its shape.
    const std::string badToken = "X-QORVAL-TOKEN: 0123456789abcdef0123456789abcdef\r\n";
    // Reading the rows: a wrong password on "alerts" without _value is answered with the
    // authentication failure, so identity is checked before the action. The same request with the
    // right password gets as far as "Please specify valid _action". An unknown action gets that
    // text too while _value is missing, and "Invalid action specified" only once a value is
    // present.
    const Case cases[] = {
        {"an unknown token fails even with the right password", badToken,
         {{"_action", "alerts"}, {"_value", "enable"}, {"_server", "db2"}, {"_user", "admin"}, {"_password", "admin pw"}},
         Reply("FAILURE", "Authentication failed: Invalid Token.")},
        {"a wrong password", "", {{"_action", "alerts"}, {"_user", "admin"}, {"_password", "nope"}},
         Reply("FAILURE", refused)},
        {"an empty _user is the administrator", "", {{"_action", "alerts"}, {"_password", "admin pw"}},
         Reply("FAILURE", "Please specify valid _action")},
        {"no action", m_token, {}, Reply("FAILURE", "Please specify _action")},
        {"an unknown action without _value", m_token, {{"_action", "frobnicate"}},
         Reply("FAILURE", "Please specify valid _action")},
        {"an unknown action with _value", m_token, {{"_action", "frobnicate"}, {"_value", "x"}},
         Reply("FAILURE", "Invalid action specified")},
        {"_server and _tag together", m_token,
         {{"_action", "alerts"}, {"_value", "enable"}, {"_server", "db1"}, {"_tag", "prod"}},
         Reply("FAILURE", "Please specify _server and _tag in separate requests")},
        {"a _user other than the token's", m_token, {{"_action", "alerts"}, {"_value", "enable"}, {"_user", "leo"}},
         Reply("FAILURE", "Authentication failed: _user does not match the authenticated user.")},
        {"a value action after the value check (no script heap here)", m_token,
         {{"_action", "GetMonitorValue"}, {"_server", "db1"}, {"_type", "current"}, {"_group_id", "1"}, {"_counter_id", "1"}},
         Reply("FAILURE", "An internal error occurred. Please check the log for details")},
        {"the value check answers its own refusal", m_token, {{"_action", "GetMonitorValue"}, {"_server", "nosuch"}},
         Reply("FAILURE", "Please specify valid _server name..")},
        {"chart values of an unknown dashboard", m_token,
         {{"_action", "GetChartValues"}, {"_server", "db1"}, {"_dashboard", "Nope"}, {"_group_id", "23"}, {"_counter_id", "1"}},
         Reply("FAILURE", "The given _dashboard name is invalid.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Posted directly and not with Api(), because Api() would add the good token to rows that
        // must go without it.
        EXPECT_EQ(c.reply, usertest::Body(t.env.Post(FormOf(c.fields), c.headers)));
    }
    // The caller sees the refusal with a different opening than the log, so both texts are pinned
    // down.
    EXPECT_TRUE(t.env.Logged("qorvalapi", "User authentication failed: Invalid Token"));

    // Spelling of the action does not matter.
    for (const char* spelling : {"ADDSERVER", "AddServer", "addserver"})
        EXPECT_EQ(Reply("FAILURE", "Failed to add server. _server cannot be empty."), Api({{"_action", spelling}}))
            << spelling;

    // A secret in the query string is refused before anything runs (the token is never looked at).
    const std::string query = usertest::ExchangeFrom(
        t.env.Port(), "127.0.0.1",
        "GET /x?_object=QorvalAPI&_action=addserver&_server=leak&_mysqlpassword=s3cret HTTP/1.1\r\n" + m_token + "\r\n");
    // The request carries the good token, so the refusal cannot come from authentication; the
    // _mysqlpassword in the address line is what stops it.
    EXPECT_EQ(Reply("FAILURE", "Secret parameters are accepted only in the body of a POST request."),
              usertest::Body(query));
    // FindConnectionIndex gives -1 for a name that is not registered. The reply alone would not
    // show that the add had not run.
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("leak"));

    // A browser session is its user: the password is not asked, a different _user is refused.
    const Fields sessionCall = {{"_action", "alerts"}, {"_value", "enable"}, {"_server", "db2"}, {"_password", "x"}};
    // The form carries a wrong password, "x", and still succeeds, which proves that the session
    // cookie decides and the password is not compared.
    EXPECT_EQ(Reply("SUCCESS", "Enabled notifications for: db2"),
              usertest::Body(t.env.Post(FormOf(sessionCall), "Cookie: " + t.admin + "\r\n")));
    Fields other = sessionCall;
    // The only difference from the accepted call is the added _user, so the refusal below can have
    // no other cause.
    other.push_back({"_user", "someone"});
    EXPECT_EQ(Reply("FAILURE", "Authentication failed: _user does not match the authenticated user."),
              usertest::Body(t.env.Post(FormOf(other), "Cookie: " + t.admin + "\r\n")));
}

// An account with edit rights limited to the tag "dev": of the three servers, db2 has only that
// tag, db1 has only "prod". The same action is tried by server name, by tag and without a target,
// which makes it a global switch.
TEST_F(QorvalApiTest, RightsOfTagRestrictedUsers) {
    QV_REQUIRE_PEER("mariadb");
    ThreeServers();
    usertest::FixtureUser editor{"editor", usertest::QuickHash("Editor pw1!")};
    editor.permissions = 1;
    editor.allowedTags = "dev";
    // Registers the account and proves that its password works, so a later refusal is about rights
    // and not about a failed login.
    ASSERT_FALSE(t.SignIn(editor, "Editor pw1!", "127.0.0.40").empty());
    // Takes the fields by value because it adds the credentials to them. No token is sent, so the
    // request is authenticated by user name and password.
    auto as = [&](Fields fields) {
        fields.push_back({"_user", "editor"});
        fields.push_back({"_password", "Editor pw1!"});
        return usertest::Body(t.env.Post(FormOf(fields), "", "127.0.0.41"));
    };
    const std::string denied = "Permission denied. User does not have privileges to edit server(s) and/or tag(s)";
    EXPECT_EQ(Reply("FAILURE", denied), as({{"_action", "alerts"}, {"_value", "enable"}, {"_server", "db1"}}));
    EXPECT_EQ(Reply("FAILURE", denied), as({{"_action", "alerts"}, {"_value", "enable"}, {"_tag", "prod"}}));
    // Without _server and _tag the action would switch collection for all servers, which needs
    // administrator rights and has its own refusal text.
    EXPECT_EQ(Reply("FAILURE", "Permission denied. User does not have admin privileges"),
              as({{"_action", "datacollection"}, {"_value", "disable"}}));
    EXPECT_EQ(Reply("SUCCESS", "Enabled notifications for: db2"),
              as({{"_action", "alerts"}, {"_value", "enable"}, {"_server", "db2"}}));
    // The log line ends with the account's name in parentheses, which the caller's reply does not
    // contain.
    EXPECT_TRUE(t.env.Logged("qorvalapi", std::string("QorvalAPI: ") + denied + " (editor)"));
}

// Follows the per-server switches through their three results: changed, already in the wanted
// state, and refused. The steps build on one another, since each leaves settings behind that the
// next expects, so a new step in the middle can alter the replies after it.
TEST_F(QorvalApiTest, ServerSwitches) {
    QV_REQUIRE_PEER("mariadb");
    ThreeServers();
    const std::string db1 = DirOf("db1"), db2 = DirOf("db2"), db3 = DirOf("db3");
    ConnectionDetails second;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db2", second));
    // The directory id is accepted in _server lists in place of the name; the replies below still
    // use the name.
    const std::string id2 = second.directoryId.GetText();

    // One changed server is enough for SUCCESS even though db1 had nothing to change. The changed
    // servers come first and the unchanged ones on a second line. The upper-case value also shows
    // that the spelling of _value does not matter.
    EXPECT_EQ(Reply("SUCCESS", "Enabled notifications for: db2\nNotifications already enabled for: db1"),
              Api({{"_action", "alerts"}, {"_value", "ENABLE"}, {"_server", "db1," + id2}}));
    // A single "alerts" request has to leave all five of these settings at 1, not just one
    // channel.
    for (int id : {28, 57, 92, 93, 94}) EXPECT_EQ("1", Stored(db2, id)) << id;
    // When no listed server changes, the status is FAILURE although nothing went wrong in storing.
    EXPECT_EQ(Reply("FAILURE", "Notifications already enabled for: db1, db2"),
              Api({{"_action", "alerts"}, {"_value", "enable"}, {"_server", "db1,db2"}}));
    // Covers both requests above: db2 is stopped and then started once, db1 has no entry because
    // nothing changed for it, and the second request, which changed nothing, restarted no server.
    EXPECT_EQ((std::vector<std::string>{"stop db2", "start db2 1"}), Calls()) << "the changed server restarts";

    // Tags select each carrying server once; a blank after a comma is part of the next name.
    EXPECT_EQ(Reply("SUCCESS", "Disabled notifications for: db1, db2\nNotifications already disabled on: db3"),
              Api({{"_action", "alerts"}, {"_value", "disable"}, {"_tag", "prod,dev"}}));
    // db3 carries both tags of the list above but appears once in the reply, because the servers
    // are collected before they are switched and not handled tag by tag.
    EXPECT_EQ("0", Stored(db1, 28));
    Calls();
    // The second name in the list is " db2" with its leading blank, hence the two blanks in the
    // expected text. Unlike the notification exceptions, a server list is not handled as one
    // transaction.
    EXPECT_EQ(Reply("FAILURE", "No server registered with the specified name:  db2"),
              Api({{"_action", "sniffer"}, {"_value", "enable"}, {"_server", "db3, db2"}}));
    EXPECT_EQ("1", Stored(db3, 47)) << "the server before the unknown name keeps its change";
    EXPECT_EQ(Reply("FAILURE", "No server(s) found under this tag"),
              Api({{"_action", "sniffer"}, {"_value", "enable"}, {"_tag", "nosuch"}}));

    // Collection: threads joined and started again.
    Calls();
    // Switching collection off gives a stop without a start; switching it on gives a stop first
    // and then the starts, even though the server was already stopped.
    EXPECT_EQ(Reply("SUCCESS", "Disabled data collection for: db1"),
              Api({{"_action", "datacollection"}, {"_value", "disable"}, {"_server", "db1"}}));
    EXPECT_EQ("0", Stored(db1, 4));
    EXPECT_EQ((std::vector<std::string>{"stop db1"}), Calls());
    EXPECT_EQ(Reply("SUCCESS", "Enabled data collection for: db1"),
              Api({{"_action", "datacollection"}, {"_value", "enable"}, {"_server", "db1"}}));
    EXPECT_EQ("1", Stored(db1, 4));
    // db1 is the server that ThreeServers gives a sniffer, and it gets a second start of another
    // kind after the first.
    EXPECT_EQ((std::vector<std::string>{"stop db1", "start db1 1", "start db1 4"}), Calls());

    // Long-running and locked queries, and the long-running action. The watch runs with the
    // Processlist sniffer only: a server sniffing another way (db3, the record's default, the
    // MySQL Proxy) is refused with the reason and nothing is stored; db2 sniffs the process list.
    const std::string watchRefused =
        std::string("db3: ") + ConnectionMgr::kLongQueryWatchRefused;
    for (const char* action : {"lockedqueries", "longrunningqueries"})
        EXPECT_EQ(Reply("FAILURE", watchRefused.c_str()),
                  Api({{"_action", action}, {"_value", "enable"}, {"_server", "db3"}}))
            << action;
    // A refused request must not leave half of its change behind: both the long-running and the
    // locked-query setting are still 0.
    EXPECT_EQ("0", Stored(db3, 64));
    EXPECT_EQ("0", Stored(db3, 71));
    {
        // Moves db2 to mode 1 by storing a changed copy of its record. The inner scope ends the
        // copy's life here, so that later steps cannot write back a record that the requests have
        // made stale.
        ConnectionDetails record;
        ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db2", record));
        record.sniffer.sniffer_is_processlist = 1;
        qxString failure;
        ASSERT_EQ(1, ConnectionMgr::StoreSwitchedRecord(record, failure)) << failure.GetText();
    }
    EXPECT_EQ(Reply("SUCCESS", "Enabled locked query monitoring for: db2"),
              Api({{"_action", "lockedqueries"}, {"_value", "enable"}, {"_server", "db2"}}));
    EXPECT_EQ(Reply("SUCCESS", "Disabled locked query monitoring for: db2"),
              Api({{"_action", "lockedqueries"}, {"_value", "disable"}, {"_server", "db2"}}));
    // After the locked-query watch was switched on and off again, rows 47 and 64 are 1 although
    // neither was asked for on db2 by name. Switching the watch off takes back row 71 only, which
    // is why the long-running disable that follows still has something to change.
    EXPECT_EQ("1", Stored(db2, 47));
    EXPECT_EQ("1", Stored(db2, 64));
    EXPECT_EQ("0", Stored(db2, 71));
    EXPECT_EQ(Reply("SUCCESS", "Disabled long running query sniffing for: db2"),
              Api({{"_action", "longrunningqueries"}, {"_value", "disable"}, {"_server", "db2"}}));
    EXPECT_EQ(Reply("SUCCESS", "Enabled Long running query sniffing for: db2"),
              Api({{"_action", "longrunningqueries"}, {"_value", "enable"}, {"_server", "db2"}}));
    // Preparation, so its reply is not checked: with its sniffer off, db1 cannot take the new
    // action, and the next request then shows one changed and one refused server in the same
    // reply.
    Api({{"_action", "sniffer"}, {"_value", "disable"}, {"_server", "db1"}});
    EXPECT_EQ(Reply("SUCCESS", "Changed Long running query action for: db2\nEnable sniffer and long running query to "
                               "change the action: db1"),
              Api({{"_action", "longrunningqueryaction"}, {"_value", "KillAndNotify"}, {"_server", "db1,db2"}}));
    // KillAndNotify is accepted and stored as 3, although the refusal text further down lists the
    // spelling NotifyAndKill.
    EXPECT_EQ("3", Stored(db2, 65));
    struct Refusal {
        Fields fields;
        const char* text;
    };
    // Each of these changes nothing, and the requests without _server and _tag are read in two
    // ways: "sniffer" demands a target, while "alerts" and "datacollection" act on all servers and
    // find them already active.
    const Refusal refusals[] = {
        {{{"_action", "alerts"}, {"_value", "on"}, {"_server", "db1"}}, "Specify a valid action value (enable/disable)"},
        {{{"_action", "longrunningqueryaction"}, {"_value", "stop"}, {"_server", "db1"}},
         "Specify a valid action value (Notify/Kill/NotifyAndKill)"},
        {{{"_action", "sniffer"}, {"_value", "enable"}}, "Specify a server/tag to enable/disable sniffing"},
        {{{"_action", "alerts"}, {"_value", "enable"}}, "Notifications for all servers are already active"},
        {{{"_action", "datacollection"}, {"_value", "enable"}}, "Data Collection for all servers are already active"},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(Reply("FAILURE", r.text), Api(r.fields)) << r.text;

    // The global switches.
    EXPECT_EQ(Reply("SUCCESS", "Disabled notifications for all servers"), Api({{"_action", "alerts"}, {"_value", "disable"}}));
    EXPECT_EQ(1, g_ConfigMgr->GetDisableAllNotification());
    // While the global switch is off, enabling a single server is refused rather than stored for
    // later.
    EXPECT_EQ(Reply("FAILURE", "Cannot enable notifications since notifications are globally disabled"),
              Api({{"_action", "alerts"}, {"_value", "enable"}, {"_server", "db1"}}));
    EXPECT_EQ(Reply("SUCCESS", "Enabled notifications for all servers"), Api({{"_action", "alerts"}, {"_value", "enable"}}));
    Calls();
    EXPECT_EQ(Reply("SUCCESS", "Disabled data collection globally"),
              Api({{"_action", "datacollection"}, {"_value", "disable"}}));
    // The same rule for the sniffer: with collection off globally, even switching it off for one
    // server is refused.
    EXPECT_EQ(Reply("FAILURE", "Cannot disable query sniffing since data collection is gloabally disabled"),
              Api({{"_action", "sniffer"}, {"_value", "disable"}, {"_server", "db1"}}));
    EXPECT_EQ(Reply("SUCCESS", "Enabled data collection globally"),
              Api({{"_action", "datacollection"}, {"_value", "enable"}}));
    EXPECT_EQ(0, g_ConfigMgr->GetDisableAllDataCollection());

    // A server whose store fails is listed apart and fails the request.
    ConnectionMgr::SetSwitchStoreFailureForTest(1);
    EXPECT_EQ(Reply("FAILURE", "Failed to change: db2"),
              Api({{"_action", "sniffer"}, {"_value", "disable"}, {"_server", "db2"}}));
    // The forced failure is static state and would reach the tests that follow. The check before
    // it is an EXPECT, not an ASSERT, so this line runs even if the reply differs.
    ConnectionMgr::SetSwitchStoreFailureForTest(0);
}

// Exceptions exist twice, as rows in the user's counter file and as a table in CounterMgr. After
// each step both are compared, above all after a request that fails half-way.
TEST_F(QorvalApiTest, NotificationExceptionsChangeInOneTransaction) {
    QV_REQUIRE_PEER("mariadb");
    ThreeServers();
    CounterMgr* counters = CounterMgr::GetInstance();
    const std::string file = UserFile();
    ConnectionDetails db1;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db1", db1));
    const std::string dir1 = db1.directoryId.GetText();
    // Reads the file anew on each call. An exception belongs to a server directory or to a tag,
    // and ifnull turns the unused column into an empty text: a tag row reads "1|1||prod", a server
    // row "1|1|", the directory id and "|". Ordering by directory and then tag puts the tag rows
    // first.
    auto rows = [&] { return usertest::Rows(file, "SELECT groupid, counterid, ifnull(server_dir,''), ifnull(tag,'') "
                                                  "FROM notification_modified ORDER BY 3, 4"); };
    const Fields counter = {{"_groupid", "1"}, {"_counterid", "1"}};
    // Starts from group 1, counter 1 and adds the action and the target, so the calls below differ
    // only in what they test.
    auto call = [&](const char* action, Fields extra) {
        Fields fields = counter;
        fields.push_back({"_action", action});
        fields.insert(fields.end(), extra.begin(), extra.end());
        return Api(fields);
    };

    EXPECT_EQ(Reply("SUCCESS", "Disable notification for db1 added successfully"),
              call("disableNotification", {{"_server", "db1"}}));
    EXPECT_EQ(Reply("SUCCESS", "Disable notification for db1 added successfully"),
              call("disableNotification", {{"_server", dir1}})) << "a repeat by directory id adds no row";
    EXPECT_EQ(Reply("SUCCESS", "Disable notification for prod added successfully"),
              call("disableNotification", {{"_tag", "prod"}}));
    // Three successful requests have left two rows, because the second one named db1 by its
    // directory id and hit the row that was already there.
    EXPECT_EQ((std::vector<std::string>{"1|1||prod", "1|1|" + dir1 + "|"}), rows());
    // The table in memory must answer as the file does, by directory and by tag separately;
    // nullptr stands for the key that is not asked about.
    EXPECT_EQ(1, counters->HasNotificationException(1, 1, dir1.c_str(), nullptr));
    EXPECT_EQ(1, counters->HasNotificationException(1, 1, nullptr, "prod"));

    struct Refusal {
        const char* action;
        Fields fields;
        const char* text;
    };
    const Refusal refusals[] = {
        {"disableNotification", {{"_server", "db1"}, {"_tag", "prod"}}, "Please specify _server and _tag in separate requests"},
        {"disableNotification", {{"_server", "nosuch"}}, "No server registered with the specified name/directory: nosuch"},
        {"disableNotification", {{"_tag", "nosuch"}}, "Tag with name nosuch does not exist"},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(Reply("FAILURE", r.text), call(r.action, r.fields)) << r.text;
    // Counter 2 of the same group has its notifications switched off altogether, so an exception
    // for it would have no effect and is refused.
    EXPECT_EQ(Reply("FAILURE", "You cannot add notification exceptions to this counter. Notifications for this "
                               "counter has been disabled"),
              Api({{"_action", "disableNotification"}, {"_groupid", "1"}, {"_counterid", "2"}, {"_server", "db1"}}));
    EXPECT_EQ(Reply("FAILURE", "Group Id: 999 does not exist"),
              Api({{"_action", "disableNotification"}, {"_groupid", "999"}, {"_counterid", "1"}, {"_server", "db1"}}));

    // A row that fails rolls back every row of the request; the table stays as the file.
    ConnectionDetails db2;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db2", db2));
    // The trigger refuses db2's row alone. SQLite's RAISE(ABORT) undoes just the failing statement
    // and leaves the transaction open, so the row already inserted for another server disappears
    // only if the interface itself rolls back.
    ASSERT_EQ("", usertest::Exec(file, "CREATE TRIGGER refuse BEFORE INSERT ON notification_modified WHEN NEW.server_dir = '" +
                                           std::string(db2.directoryId.GetText()) +
                                           "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    // The order db3, db2 is essential: db3's row goes in first and must be taken back when db2's
    // fails. With db2 first there would be nothing to roll back. The reply names the server that
    // failed.
    EXPECT_EQ(Reply("FAILURE", "API error for db2. Please check Qorval.log for details"),
              call("disableNotification", {{"_server", "db3,db2"}}));
    EXPECT_EQ(2u, rows().size());
    ConnectionDetails db3;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db3", db3));
    // db3 must not be left in memory either; the count of 2 below is again the "prod" row and
    // db1's row.
    EXPECT_EQ(0, counters->HasNotificationException(1, 1, db3.directoryId.GetText(), nullptr));
    EXPECT_EQ(2, counters->GetNotificationExceptionCount());

    EXPECT_EQ(Reply("SUCCESS", "Enable notification for db1 added successfully"),
              call("enableNotification", {{"_server", "db1"}}));
    // Only the server's own row goes. The exception for the tag "prod" stays, although db1 carries
    // that tag.
    EXPECT_EQ((std::vector<std::string>{"1|1||prod"}), rows());
    EXPECT_EQ(0, counters->HasNotificationException(1, 1, dir1.c_str(), nullptr));
}

// Adds real servers and checks what the interface works out for itself, such as the sniffer mode
// that fits the server. It also separates failures that prevent the registration from the one that
// does not, a MySQL server that cannot be reached.
TEST_F(QorvalApiTest, AddServersAgainstThePeers) {
    QV_REQUIRE_PEER("mariadb");
    const std::string port = qvtest::Peer("MARIADB_PORT");
    const Fields base = {{"_action", "addserver"},
                         {"_mysqlhost", "127.0.0.1"},
                         {"_mysqlport", port},
                         {"_mysqluser", qvtest::Peer("MARIADB_USER")},
                         {"_mysqlpassword", qvtest::Peer("MARIADB_PASSWORD")}};
    // The name and the extra fields go behind the shared ones, so positions within base stay
    // fixed; a later step relies on that.
    auto add = [&](const std::string& name, Fields extra) {
        Fields fields = base;
        fields.push_back({"_server", name});
        fields.insert(fields.end(), extra.begin(), extra.end());
        return Api(fields);
    };
    {
        // performance_schema with the statements_digest consumer on: sniffing by it.
        qvtest::PeerFileLock consumers(qvtest::MariaDbConsumersLockFile());
        // The consumer switches belong to the shared peer and decide which sniffer mode the add
        // chooses. The lock is held only for this one registration and is released at the end of
        // the block.
        ASSERT_TRUE(consumers.Held());
        EXPECT_EQ(Reply("SUCCESS", "'db3' was registered successfully!"), add("db3", {{"_tags", "a,b"}}));
    }
    const std::string dir = DirOf("db3");
    ASSERT_FALSE(dir.empty());
    struct stat info;
    EXPECT_EQ(0, stat((dir + "/connection.data").c_str(), &info));
    // No sniffer mode was sent, so 2 was chosen from the server's own state; the server without
    // performance_schema further down gets 1 by the same route.
    EXPECT_EQ("2", Stored(dir, 54));
    EXPECT_EQ("a b", Stored(dir, 63));
    // A new server is only started, with no stop before it as there is when a setting changes.
    EXPECT_EQ((std::vector<std::string>{"start db3 1", "start db3 5"}), Calls());

    EXPECT_EQ(Reply("SUCCESS", "'audited' was registered successfully!"),
              add("audited", {{"_enableauditlog", "yes"}, {"_auditlogpath", "/var/log/audit.log"}, {"_enablesniffer", "no"}}));
    EXPECT_EQ("1", Stored(DirOf("audited"), 104));

    // This peer is optional. Without it the block is left out and the rest of the test still
    // counts.
    if (!qvtest::Peer("MARIADB_NOTLS_PORT").empty()) {
        Fields off = {{"_action", "addserver"},        {"_server", "nopfs"},
                      {"_mysqlhost", "127.0.0.1"},     {"_mysqlport", qvtest::Peer("MARIADB_NOTLS_PORT")},
                      {"_mysqluser", qvtest::Peer("MARIADB_NOTLS_USER")}, {"_mysqlpassword", qvtest::Peer("MARIADB_NOTLS_PASSWORD")}};
        EXPECT_EQ(Reply("SUCCESS", "'nopfs' was registered successfully!"), Api(off));
        EXPECT_EQ("1", Stored(DirOf("nopfs"), 54)) << "no performance_schema: the process list";
        // The position is that of _server in the list above, so the order of those fields must not
        // change.
        off[1].second = "nopfs2";
        off.push_back({"_enableauditlog", "yes"});
        const std::string refused = Api(off);
        EXPECT_EQ("FAILURE", Status(refused));
        // Only the beginning is compared, since the reason after the dashes comes from the check
        // and may vary with the server.
        EXPECT_EQ(0u, Text(refused).find("Failed to add server. Failed to enable audit log -- ")) << refused;
        EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("nopfs2"));
    }

    struct Refusal {
        Fields fields;
        const char* text;
    };
    const Refusal refusals[] = {
        {{{"_connectiontype", "ssh"}}, "Failed to add server. _sshhost cannot be empty."},
        {{{"_writetosyslog", "yes"}},
         "Failed to add server. Cannot enable Syslog notifications, since it is disabled in Settings page."},
        {{{"_mailalerts", "yes"}},
         "Failed to add server. Cannot enable Mail notifications, since it is disabled in Settings page."},
        {{{"_errorlogreadmode", "rds"}, {"_enableerrorlog", "yes"}, {"_enablesniffer", "no"}},
         "Failed to add server. This error monitoring option is only available for MySQL instance on RDS/Aurora"},
        {{{"_disabledmonitorgroups", "1,9999"}, {"_enablesniffer", "no"}},
         "Failed to add server. _disabledmonitorgroups has invalid group ids"},
        {{{"_server", "db3"}}, "Failed to add server. _server \"db3\" already exists."},
    };
    // The row with an existing name brings its own _server; the others get "refused". As they
    // share that name, the single lookup after the loop proves that none of them was registered.
    for (const Refusal& r : refusals) {
        Fields fields = r.fields;
        if (fields[0].first != "_server") fields.push_back({"_server", "refused"});
        Fields all = base;
        all.insert(all.end(), fields.begin(), fields.end());
        EXPECT_EQ(Reply("FAILURE", r.text), Api(all)) << r.text;
    }
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("refused"));

    // An unreachable server is still registered, with the connection failure in front.
    Fields down = base;
    // Position 2 of base is the port. Nothing is expected to listen on port 1, so the connection
    // attempt fails.
    down[2].second = "1";
    down.push_back({"_server", "down"});
    const std::string reply = Api(down);
    // The status is FAILURE although the server exists afterwards. A caller that repeats the add
    // because of the status would meet the "already exists" refusal, so the second line of the
    // text matters.
    EXPECT_EQ("FAILURE", Status(reply));
    EXPECT_EQ(0u, Text(reply).find("Failed to connect to MySQL: ")) << reply;
    EXPECT_NE(std::string::npos, Text(reply).find("\n'down' was registered successfully!")) << reply;
    // When the server cannot be asked for its capabilities, the process list mode is stored.
    EXPECT_EQ("1", Stored(DirOf("down"), 54));
}

// A parameter the interface takes on edit is taken on add too, and stored the same way: for each
// row, a server added with it and one added without it and then edited with it store the same
// settings, and both differ from a server added without it (the parameter was read at all).
TEST_F(QorvalApiTest, AddAndEditTakeTheSameParameters) {
    QV_REQUIRE_PEER("mariadb");
    // The sniffer mode is given outright, so that two servers cannot differ merely because of what
    // the peer offered at the moment each was added.
    const Fields base = {{"_action", "addserver"},
                         {"_mysqlhost", "127.0.0.1"},
                         {"_mysqlport", qvtest::Peer("MARIADB_PORT")},
                         {"_mysqluser", qvtest::Peer("MARIADB_USER")},
                         {"_mysqlpassword", qvtest::Peer("MARIADB_PASSWORD")},
                         {"_sniffermode", "processlist"}};
    auto add = [&](const std::string& name, const Fields& extra) {
        Fields fields = base;
        fields.push_back({"_server", name});
        fields.insert(fields.end(), extra.begin(), extra.end());
        return Api(fields);
    };
    // The stored settings of a server but its name and the secrets (a fresh nonce each time).
    auto settings = [](const char* name) {
        // Joins all compared settings into one text of "id=value" lines. The inner query sorts
        // them first, so two servers with equal settings give equal texts. A setting added later
        // that differs per server or per encryption has to join the excluded ids.
        const std::string dir = DirOf(name);
        return usertest::Rows(dir + "/connection.data",
                              "SELECT group_concat(id || '=' || value, '\n') FROM (SELECT id, value FROM server_names "
                              "WHERE id NOT IN (1, 7, 13, 15, 16, 23, 25, 26, 78, 89, 116) ORDER BY id)");
    };
    // The reference for the whole test: a server with none of the parameters. The test stops if it
    // cannot be added.
    ASSERT_EQ(Reply("SUCCESS", "'plain' was registered successfully!"), add("plain", {}));
    const auto plain = settings("plain");

    // Each row must differ from what a plain add stores, or the last check of the loop fails.
    // Fields that only make sense together, such as the explain user and password, share a row.
    const Fields params[] = {
        {{"_mysqlconnecttimeout", "12"}},
        {{"_tags", "x,y"}},
        {{"_datacollectioninterval", "120"}},
        {{"_dataretentiontime", "86400"}},
        {{"_replicationslave", "yes"}},
        {{"_enablesniffer", "no"}},
        {{"_alertableinterval", "3"}},
        {{"_notifytillstable", "yes"}, {"_reminderinterval", "7"}},
        {{"_notifyserverrestart", "yes"}},
        {{"_explainuser", "qv_explain"}, {"_explainpassword", "Explain-Pw-1"}},
    };
    // Numbers the pairs, "added0" with "edited0" and so on, because server names must be unique.
    int n = 0;
    for (const Fields& p : params) {
        SCOPED_TRACE(p[0].first);
        const std::string added = "added" + std::to_string(n), edited = "edited" + std::to_string(n);
        ++n;
        ASSERT_EQ(Reply("SUCCESS", "'" + added + "' was registered successfully!"), add(added, p));
        ASSERT_EQ(Reply("SUCCESS", "'" + edited + "' was registered successfully!"), add(edited, {}));
        Fields edit = {{"_action", "editserver"}, {"_server", edited}};
        edit.insert(edit.end(), p.begin(), p.end());
        ASSERT_EQ(Reply("SUCCESS", "Server '" + edited + "' was edited successfully!"), Api(edit));
        // Equality alone would also hold if both actions ignored the parameter, so the comparison
        // with the plain server below is needed as well.
        EXPECT_EQ(settings(edited.c_str()), settings(added.c_str()));
        EXPECT_NE(plain, settings(added.c_str())) << "the parameter changed nothing";
    }
}

// The same add over an SSH tunnel (key user of the OpenSSH peer), over TLS verified by the test
// CA, and against the MySQL-protocol stub answering as Amazon RDS.
TEST_F(QorvalApiTest, AddOverTunnelTlsAndOnRds) {
    // Each of the three adds asks for something that can only be checked over a working
    // connection, so success shows that the tunnel, the verified TLS connection or the stub was
    // really used during the add.
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("ssh");
    QV_REQUIRE_PEER("ca");
    auto fileText = [](const std::string& path) { return qvtest::ReadFile(path); };
    qvtest::TempDir dir("qv_api_ssh");
    // Host keys accepted by this test go into a temporary file. The path is static state, so it is
    // reset right after the request and before the first check.
    qxSshSession::SetKnownHostsPathForTest((dir.path + "/known_hosts").c_str());
    // With the tunnel, _mysqlhost and _mysqlport are the address as the SSH host sees it; the
    // peers share one machine, so it is the loopback address again.
    const std::string tunnel = Api({{"_action", "addserver"},
                                    {"_server", "tunnelled"},
                                    {"_mysqlhost", "127.0.0.1"},
                                    {"_mysqlport", qvtest::Peer("MARIADB_PORT")},
                                    {"_mysqluser", qvtest::Peer("MARIADB_USER")},
                                    {"_mysqlpassword", qvtest::Peer("MARIADB_PASSWORD")},
                                    {"_connectiontype", "ssh"},
                                    {"_sshhost", "127.0.0.1"},
                                    {"_sshport", qvtest::Peer("SSH_PORT")},
                                    {"_sshuser", qvtest::Peer("SSH_KEY_USER")},
                                    {"_sshauthtype", "key"},
                                    {"_sshprivatekey", fileText(qvtest::Peer("SSH_RSA_KEY"))},
                                    {"_enableauditlog", "yes"},
                                    {"_auditlogpath", "/var/log/audit.log"}});
    qxSshSession::SetKnownHostsPathForTest(nullptr);
    EXPECT_EQ(Reply("SUCCESS", "'tunnelled' was registered successfully!"), tunnel)
        << "the audit plugin was found through the tunnel";
    const std::string tunnelDir = DirOf("tunnelled");
    EXPECT_EQ("1", Stored(tunnelDir, 9));
    EXPECT_EQ(qvtest::Peer("SSH_KEY_USER"), Stored(tunnelDir, 11));

    const Fields tls = {{"_action", "addserver"},
                        {"_server", "tls"},
                        {"_mysqlhost", "127.0.0.1"},
                        {"_mysqlport", qvtest::Peer("MARIADB_PORT")},
                        {"_mysqluser", qvtest::Peer("MARIADB_SSL_USER")},
                        {"_mysqlpassword", qvtest::Peer("MARIADB_SSL_PASSWORD")},
                        {"_connectiontype", "ssl"},
                        {"_cacertificate", fileText(qvtest::Peer("CA_CERT"))},
                        {"_enableauditlog", "yes"},
                        {"_auditlogpath", "/var/log/audit.log"}};
    EXPECT_EQ(Reply("SUCCESS", "'tls' was registered successfully!"), Api(tls));
    EXPECT_EQ("2", Stored(DirOf("tls"), 9));
    // Same request with another certificate authority. Positions 1 and 7 are _server and
    // _cacertificate in the list above, so that order has to stay.
    Fields otherCa = tls;
    otherCa[1].second = "tls-other-ca";
    otherCa[7].second = fileText(qvtest::Peer("OTHER_CA_CERT"));
    const std::string unverified = Api(otherCa);
    EXPECT_EQ("FAILURE", Status(unverified));
    // An unreachable server is normally registered with this same opening text; here the audit log
    // was asked for as well, and a check that cannot be made prevents the registration.
    EXPECT_EQ(0u, Text(unverified).find("Failed to connect to MySQL: ")) << unverified;
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("tls-other-ca")) << "the audit check needed the connection";

    // RDS: the error log read through the RDS interface needs its four credentials.
    qvtest::TempDir stubDir("qv_api_rds");
    // The host is a loopback address, so the base directory is what marks this server as RDS. The
    // second pattern also fits a SHOW with LIKE 'basedir', so the specific rule stands before it;
    // other SHOW statements get an empty result.
    const std::string rules =
        "[{\"match\": \"LIKE 'basedir'\", \"columns\": [\"Variable_name\", \"Value\"], \"rows\": "
        "[[\"basedir\", \"/rdsdbbin/mysql-8.0.28/\"]]}, {\"match\": \"^SHOW \", \"columns\": [\"Variable_name\", "
        "\"Value\"], \"rows\": []}]";
    qvtest::MysqlStub stub("8.0.28", "3.1", "ok", {"--rules", stubDir.Write("rules.json", rules)});
    ASSERT_TRUE(stub.Ready());
    // Three of the four credentials are present, which leads to the refusal for the missing
    // _secretkey; the same list with that field added then succeeds.
    Fields rds = {{"_action", "addserver"},      {"_server", "rds"},          {"_mysqlhost", "127.0.0.1"},
                  {"_mysqlport", std::to_string(stub.Port())}, {"_mysqluser", "monitor"}, {"_mysqlpassword", "pw"},
                  {"_enableerrorlog", "yes"},    {"_errorlogreadmode", "rds"}, {"_enablesniffer", "no"},
                  {"_dbidentifier", "db-1"},     {"_instanceregion", "eu-west-1"}, {"_accesskey", "AKIA1"}};
    EXPECT_EQ(Reply("FAILURE", "Failed to add server. _secretkey cannot be empty"), Api(rds));
    rds.push_back({"_secretkey", "Rds-secret-1"});
    EXPECT_EQ(Reply("SUCCESS", "'rds' was registered successfully!"), Api(rds));
    const std::string rdsDir = DirOf("rds");
    EXPECT_EQ("2", Stored(rdsDir, 59));
    EXPECT_EQ("1", Stored(rdsDir, 85));
    EXPECT_EQ("db-1", Stored(rdsDir, 86));
    // The form named no error log path, and the stub returns no variable that could supply one, so
    // this value was filled in by the add.
    EXPECT_EQ("/var/log/mysql/server-err.log", Stored(rdsDir, 60));
}

// Notification settings of added and edited servers with mail configured: the recipients as one
// JSON object, kept members on edit, and the refusals of channels the settings leave off.
TEST_F(QorvalApiTest, NotificationSettingsOfServers) {
    QV_REQUIRE_PEER("mariadb");
    SmtpDetails smtp;
    smtp.host.SetAs("127.0.0.1");
    smtp.port = 25;
    smtp.from_email.SetAs("qorval@example.org");
    smtp.is_email_notification = 1;
    // Has to come first: without mail set up globally, _mailalerts is refused with the Settings
    // page text, as AddServersAgainstThePeers shows, and none of the rows below would get any
    // further.
    ASSERT_EQ(1, g_ConfigMgr->SetSmtpDetails(smtp));
    ASSERT_EQ(1, g_ConfigMgr->IsSmtpEnabled());
    const Fields base = {{"_action", "addserver"},
                         {"_server", "mailed"},
                         {"_mysqlhost", "127.0.0.1"},
                         {"_mysqlport", qvtest::Peer("MARIADB_PORT")},
                         {"_mysqluser", qvtest::Peer("MARIADB_USER")},
                         {"_mysqlpassword", qvtest::Peer("MARIADB_PASSWORD")},
                         {"_mailalerts", "yes"},
                         {"_sniffermode", "processlist"}};
    auto with = [&](Fields extra) {
        Fields all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return Api(all);
    };
    struct Refusal {
        Fields fields;
        const char* text;
    };
    // The first row adds nothing, so mail is on without an address. The two long times test the
    // range: 2592000000 is above 2147483647 and would turn negative in 32 bits, and the 20-digit
    // number does not fit 64 bits either, so both must be refused and not cut to a smaller value.
    const Refusal refusals[] = {
        {{}, "Please provide atleast one emailid."},
        {{{"_mailaddress", "a@example.org"}, {"_slackalerts", "on"}},
         "Cannot enable Slack notifications, since it is disabled in Settings page."},
        {{{"_mailaddress", "a@example.org"}, {"_notifytillstable", "yes"}, {"_reminderinterval", "0"}},
         "_reminderinterval must be a positive integer."},
        {{{"_mailaddress", "a@example.org"}, {"_enablesniffer", "yes"}, {"_sniffinginterval", "0"}},
         "_sniffinginterval must be a valid sniffing interval"},
        {{{"_mailaddress", "a@example.org"}, {"_enablesniffer", "yes"}, {"_monitorlongrunningqueries", "yes"}},
         "Please set at least one of the notification methods."},
        {{{"_mailaddress", "a@example.org"}, {"_notifystable", "maybe"}},
         "_notifystable must be an on/off value (yes or no, on or off, true or false, 1 or 0), not \"maybe\"."},
        {{{"_mailaddress", "a@example.org"}, {"_datacollection", "2"}},
         "_datacollection must be an on/off value (yes or no, on or off, true or false, 1 or 0), not \"2\"."},
        {{{"_mailaddress", "a@example.org"}, {"_dataretentiontime", "2592000000"}},
         "_dataretentiontime is too long: at most 2147483647 seconds."},
        {{{"_mailaddress", "a@example.org"}, {"_datacollectioninterval", "99999999999999999999"}},
         "_datacollectioninterval is too long: at most 2147483647 seconds."},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(Reply("FAILURE", std::string("Failed to add server. ") + r.text), with(r.fields)) << r.text;
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("mailed"));

    EXPECT_EQ(Reply("SUCCESS", "'mailed' was registered successfully!"),
              with({{"_mailaddress", "a@example.org"}, {"_mailaddresscritical", "c@example.org"},
                    {"_notifytillstable", "yes"}, {"_alertableinterval", "3"}}));
    const std::string dir = DirOf("mailed");
    EXPECT_EQ("1", Stored(dir, 28));
    // All four members are present in a fixed order, with an empty text for a group without
    // recipients. The comparison is on the text, so another order would fail as well.
    EXPECT_EQ("{\"All\":\"a@example.org\",\"Critical\":\"c@example.org\",\"Warning\":\"\",\"Other\":\"\"}", Stored(dir, 30));
    EXPECT_EQ("1", Stored(dir, 81));
    // The form sent no such number: the 5 is what the add stores when reminders are on without an
    // interval.
    EXPECT_EQ("5", Stored(dir, 82));
    EXPECT_EQ("3", Stored(dir, 61));
    EXPECT_EQ("1", Stored(dir, 73)) << "configuration changes are notified unless asked otherwise";

    // Sends only the warning address. The stored object has to be read and completed, because
    // writing it from the request alone would lose the addresses under All and Critical.
    EXPECT_EQ(Reply("SUCCESS", "Server 'mailed' was edited successfully!"),
              Api({{"_action", "editserver"}, {"_server", "mailed"}, {"_mailalerts", "yes"},
                   {"_mailaddresswarning", "w@example.org"}, {"_notifyserverconfigchange", "no"}}));
    EXPECT_EQ("{\"All\":\"a@example.org\",\"Critical\":\"c@example.org\",\"Warning\":\"w@example.org\",\"Other\":\"\"}",
              Stored(dir, 30));
    EXPECT_EQ("0", Stored(dir, 73));
    EXPECT_EQ("1", Stored(dir, 81)) << "left as stored";
    EXPECT_EQ(Reply("SUCCESS", "Server 'mailed' was edited successfully!"),
              Api({{"_action", "editserver"}, {"_server", "mailed"}, {"_mailalerts", "off"}}));
    EXPECT_EQ("0", Stored(dir, 28));
    // "on" is an on-value for every switch, and a refused value changes nothing.
    EXPECT_EQ(Reply("SUCCESS", "Server 'mailed' was edited successfully!"),
              Api({{"_action", "editserver"}, {"_server", "mailed"}, {"_notifystable", "on"}}));
    EXPECT_EQ("1", Stored(dir, 62));
    // The first field is refused and the second is good. Rows 62 and 67 below are both unchanged,
    // so the fields are checked before any of them is stored.
    EXPECT_EQ("FAILURE", Status(Api({{"_action", "editserver"}, {"_server", "mailed"}, {"_notifystable", "nope"},
                                     {"_notifyserverrestart", "yes"}})));
    EXPECT_EQ("1", Stored(dir, 62));
    EXPECT_EQ("0", Stored(dir, 67));
}

// The primary of the replication tree added with "_autoregisterslaves" brings its three replicas.
TEST_F(QorvalApiTest, AddedPrimaryRegistersItsReplicas) {
    QV_REQUIRE_PEER("mariadb-tree");
    Fields form = {{"_action", "addserver"},
                   {"_server", "tree-a"},
                   {"_mysqlhost", "127.0.0.1"},
                   {"_mysqlport", qvtest::Peer("MARIADB_TREE_PORT")},
                   {"_mysqluser", qvtest::Peer("MARIADB_TREE_USER")},
                   {"_mysqlpassword", qvtest::Peer("MARIADB_TREE_PASSWORD")},
                   {"_sniffermode", "processlist"},
                   {"_autoregisterslaves", "no"}};
    // The form says "no" explicitly, and the count of 1 shows that the primary alone was added.
    EXPECT_EQ(Reply("SUCCESS", "'tree-a' was registered successfully!"), Api(form));
    EXPECT_EQ(1, g_ConfigMgr->GetConnectionCount()) << "no replicas unless asked";
    // Positions 1 and 7 are _server and _autoregisterslaves. The second add needs a new name, but
    // it may point at the same MySQL server as the first.
    form[1].second = "tree-a2";
    form[7].second = "yes";
    EXPECT_EQ(Reply("SUCCESS", "'tree-a2' was registered successfully!"), Api(form));
    // The arithmetic is 2 + 3: tree-a and tree-a2 for the primary, then one record for each of the
    // three replicas.
    EXPECT_EQ(5, g_ConfigMgr->GetConnectionCount()) << "the two records of A and its replicas B, C and D\n" << t.env.Log();
}

// Continues with the same three servers throughout: db2 is renamed, db1 is removed, db3 is first
// kept and then removed by tag. The final count of 0 depends on all of these steps.
TEST_F(QorvalApiTest, EditAndRemove) {
    QV_REQUIRE_PEER("mariadb");
    ThreeServers();
    CounterMgr* counters = CounterMgr::GetInstance();
    ConnectionDetails db2;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db2", db2));
    const std::string id2 = db2.directoryId.GetText();
    Calls();

    // The server is addressed by its directory id while its name changes in the same request; the
    // reply already uses the new name.
    EXPECT_EQ(Reply("SUCCESS", "Server 'db2b' was edited successfully!"),
              Api({{"_action", "editserver"}, {"_server", id2}, {"_newservername", "db2b"}, {"_tags", "a,b"},
                   {"_enablesniffer", "no"}}));
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("db2"));
    const std::string dir2 = DirOf("db2b");
    EXPECT_EQ("db2b", Stored(dir2, 1));
    EXPECT_EQ("a b", Stored(dir2, 63));
    EXPECT_EQ("0", Stored(dir2, 47));
    // The stop names the old server and the start the new one. A stop under the new name would
    // leave the old collection running.
    EXPECT_EQ((std::vector<std::string>{"stop db2", "start db2b 1"}), Calls());
    EXPECT_EQ(Reply("FAILURE", "No server registered with the specified name/directory: 9999"),
              Api({{"_action", "editserver"}, {"_server", "9999"}}));
    EXPECT_EQ(Reply("FAILURE", "_server cannot be empty."), Api({{"_action", "editserver"}}));

    // Removing: the first goes, the unknown name stops the list, the third stays.
    ConnectionDetails db1;
    // The copy is made before the removal, because the directory id is needed afterwards and can
    // no longer be looked up by name.
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db1", db1));
    ASSERT_EQ(Reply("SUCCESS", "Disable notification for db1 added successfully"),
              Api({{"_action", "disableNotification"}, {"_groupid", "1"}, {"_counterid", "1"}, {"_server", "db1"}}));
    // The texts of the list are joined without a separator. One unknown name makes the status
    // FAILURE although db1 is really gone.
    EXPECT_EQ(Reply("FAILURE", "Deleted 'db1' successfully!Server 'nosuch' does not exists!"),
              Api({{"_action", "removeserver"}, {"_server", "db1,nosuch,db2b"}}));
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("db1"));
    EXPECT_LE(0, g_ConfigMgr->FindConnectionIndex("db2b"));
    // Removing a server has to clear its exceptions from memory and, as the next line checks, from
    // the counter file.
    EXPECT_EQ(0, counters->HasNotificationException(1, 1, db1.directoryId.GetText(), nullptr));
    EXPECT_TRUE(usertest::Rows(UserFile(), "SELECT * FROM notification_modified").empty());

    // A server that stays busy past the bounded wait is kept.
    ConnectionDetails db3;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db3", db3));
    // Shortens the wait so that the refusal comes quickly; TearDown sets it back.
    ConnectionMgr::SetIdleWaitForTest(1);
    ASSERT_NE(nullptr, db3.inUseCount);
    // Plays another user of the server. The counter is reached through a pointer, so raising it on
    // this copy of the record is visible to the removal, which works with the registered one.
    db3.inUseCount->fetch_add(1);
    EXPECT_EQ(Reply("FAILURE", "Unable to delete 'db3'; the server is kept."),
              Api({{"_action", "removeserver"}, {"_server", "db3"}}));
    // Must be undone before the removal by tag below, which would otherwise refuse db3 again.
    db3.inUseCount->fetch_sub(1);
    EXPECT_LE(0, g_ConfigMgr->FindConnectionIndex("db3"));

    // The tag "a" selects db2b, whose tags were edited to "a b", and "dev" selects db3.
    EXPECT_EQ(Reply("SUCCESS", "Deleted 'db2b' successfully!Deleted 'db3' successfully!"),
              Api({{"_action", "removeserver"}, {"_tag", "a,dev"}}));
    EXPECT_EQ(0, g_ConfigMgr->GetConnectionCount());
    EXPECT_EQ(Reply("FAILURE", "No server(s) found under this tag"), Api({{"_action", "removeserver"}, {"_tag", "a"}}));
}

// The explain account through the interface: set on add, kept by an edit that leaves it out,
// its password asked for again with another explain user or MySQL endpoint, removed with an
// empty "_explainuser"; the password is stored encrypted and shown only as the mask.
TEST_F(QorvalApiTest, TheExplainAccount) {
    QV_REQUIRE_PEER("mariadb");
    const std::string port = qvtest::Peer("MARIADB_PORT");
    const Fields add = {{"_action", "addserver"},       {"_server", "ex"},
                        {"_mysqlhost", "127.0.0.1"},    {"_mysqlport", port},
                        {"_mysqluser", qvtest::Peer("MARIADB_USER")},
                        {"_mysqlpassword", qvtest::Peer("MARIADB_PASSWORD")},
                        {"_sniffermode", "processlist"}, {"_datacollection", "no"}};
    // A password without its user is refused and the server is not added at all; the full add
    // afterwards can therefore use the same name.
    Fields lone = add;
    lone.push_back({"_explainpassword", "Explain-Pw-1"});
    EXPECT_EQ(Reply("FAILURE", "Failed to add server. _explainpassword needs _explainuser."), Api(lone));
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("ex"));
    Fields first = add;
    first.push_back({"_explainuser", "qv_explain"});
    // Twelve characters, which fixes the blob length checked below: 1 version byte, 16 bytes of
    // counter block and 12 enciphered bytes make 29. Another password length here changes that
    // number.
    first.push_back({"_explainpassword", "Explain-Pw-1"});
    ASSERT_EQ(Reply("SUCCESS", "'ex' was registered successfully!"), Api(first));
    const std::string dir = DirOf("ex");
    EXPECT_EQ("qv_explain", Stored(dir, 115));
    // In the stored-secret form: a BLOB of version byte, counter block and the enciphered bytes.
    EXPECT_EQ("blob 29", usertest::Rows(dir + "/connection.data",
                                        "SELECT typeof(value) || ' ' || length(value) FROM server_names WHERE id = 116")[0]);
    const std::string info =
        usertest::Response(t.Admin(usertest::ActionForm("ConnectionMgr", "GetConnectionInfo", {{"name", "ex"}})));
    // The mask is shorter than the password that was sent, so it does not give away the length
    // either.
    EXPECT_NE(std::string::npos, info.find("\"UserNameExplain\":\"qv_explain\", \"PasswordExplain\":\"xxxxxxxxx\"")) << info;
    EXPECT_EQ(std::string::npos, info.find("Explain-Pw-1"));

    const std::string again =
        "Failed to edit server 'ex'. Please enter the explain account password again: a stored secret is kept only "
        "for the endpoint it was stored for.";
    // The rows run in order on one server and each starts from the state the row before left. The
    // last two fields are the account expected afterwards; for a refused row they repeat the
    // earlier values. The row with the moved port sends the MySQL password too, so only the
    // missing explain password can stop it.
    struct Case {
        const char* what;
        Fields fields;
        std::string refusal;  // empty: edited
        const char* user;     // afterwards
        const char* password;
    } cases[] = {
        {"left out", {{"_tags", "web"}}, "", "qv_explain", "Explain-Pw-1"},
        {"the same user again", {{"_explainuser", "qv_explain"}}, "", "qv_explain", "Explain-Pw-1"},
        {"another user without its password", {{"_explainuser", "qv_other"}}, again, "qv_explain", "Explain-Pw-1"},
        {"the MySQL port moved", {{"_mysqlport", "1"}, {"_mysqlpassword", "typed-Pw-1"}}, again, "qv_explain",
         "Explain-Pw-1"},
        {"another user with its password", {{"_explainuser", "qv_other"}, {"_explainpassword", "Other-Pw-2"}}, "",
         "qv_other", "Other-Pw-2"},
        {"a new password", {{"_explainpassword", "Other-Pw-3"}}, "", "qv_other", "Other-Pw-3"},
        {"removed", {{"_explainuser", ""}}, "", "", ""},
        {"a password for no user", {{"_explainpassword", "Other-Pw-4"}},
         "Failed to edit server 'ex'. _explainpassword needs _explainuser.", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fields fields = {{"_action", "editserver"}, {"_server", "ex"}};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        // An empty refusal in the table means that the edit must succeed; the full text is
        // compared in both cases.
        EXPECT_EQ(c.refusal.empty() ? Reply("SUCCESS", "Server 'ex' was edited successfully!") : Reply("FAILURE", c.refusal),
                  Api(fields));
        ConnectionDetails after;
        ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("ex", after));
        EXPECT_STREQ(c.user, after.username_explain.GetText());
        EXPECT_STREQ(c.password, after.password_explain.GetText());
        // Holds for all rows, including the one that tried port 1: a refused edit must not store
        // the part of it that was acceptable.
        EXPECT_EQ(port, std::to_string(after.mysql.GetPort()));
        EXPECT_EQ(c.user, Stored(dir, 115));
    }
}

// A stored secret goes only to the endpoint it was stored for: an edit that points the server
// anywhere else without the secret is refused before anything connects (a performance_schema
// check would connect with the new settings), and the listener at the new address hears nothing.
TEST_F(QorvalApiTest, EditKeepsStoredSecretsWithTheirEndpoint) {
    qvtest::TempDir dir("qv_api_secret");
    // Each stub writes what it receives to its own file. The one of "trap" must stay empty as long
    // as edits are refused.
    const std::string homeRecord = dir.path + "/home.txt", trapRecord = dir.path + "/trap.txt";
    qvtest::MysqlStub home("10.11.6-MariaDB", "3.1", "ok", {"--record", homeRecord});
    qvtest::MysqlStub trap("10.11.6-MariaDB", "3.1", "ok", {"--record", trapRecord});
    ASSERT_TRUE(home.Ready() && trap.Ready());
    // Collection is off, so nothing connects to the stubs in the background. Besides the MySQL
    // password, the record holds a login for the host itself, which is a second secret bound to
    // its own address.
    reporttest::AddServer("home", home.Port(), "monitor", "stored-Pw-9", 0, "", [](ConnectionDetails& r) {
        r.host_system.SetAs("127.0.0.1");
        r.username_system.SetAs("ops");
        r.password_system.SetAs("login-Pw-7");
        r.authtype_system = 2;
        r.port_system = 22;
    });
    const std::string trapPort = std::to_string(trap.Port());
    const std::string again = " again: a stored secret is kept only for the endpoint it was stored for.";
    // The refusal holds only the name of the secret; the loop puts the common beginning and ending
    // around it.
    struct Case {
        const char* what;
        Fields fields;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"port moved", {{"_mysqlport", trapPort}}, "MySQL password"},
        {"user changed", {{"_mysqluser", "root"}}, "MySQL password"},
        {"TLS instead of direct", {{"_connectiontype", "ssl"}, {"_cacertificate", "-----BEGIN CERTIFICATE-----"}},
         "MySQL password"},
        {"MySQL Proxy moved",
         {{"_enablesniffer", "yes"}, {"_sniffermode", "proxy"}, {"_snifferproxyhost", "127.0.0.1"},
          {"_snifferproxyport", trapPort}},
         "MySQL password"},
        {"host login moved", {{"_sshsystemhost", "127.0.0.2"}}, "SSH password"},
        {"tags only", {{"_tags", "web"}}, ""},
        {"port moved with the password", {{"_mysqlport", trapPort}, {"_mysqlpassword", "typed-Pw-1"}}, ""},
    };
    // The accepted rows stand last, since the refused ones are compared with the server's original
    // port and password. The final row really moves the server to the second stub.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fields fields = {{"_action", "editserver"}, {"_server", "home"}};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        // This check connects with the edited settings (the MySQL Proxy is read after it).
        if (!c.refusal.empty() && c.fields[0].first != "_enablesniffer")
            fields.push_back({"_realtimemode", "performanceschema"});
        const std::string reply = Api(fields);
        ConnectionDetails after;
        ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("home", after));
        if (c.refusal.empty()) {
            EXPECT_EQ(Reply("SUCCESS", "Server 'home' was edited successfully!"), reply);
            // Nothing more applies to an accepted edit: the values below are those of the
            // unchanged server, and a connection to the second stub is then legitimate.
            continue;
        }
        EXPECT_EQ(Reply("FAILURE", "Failed to edit server 'home'. Please enter the " + c.refusal + again), reply);
        EXPECT_EQ(home.Port(), after.mysql.GetPort());
        EXPECT_STREQ("stored-Pw-9", after.mysql.GetPassword());
        EXPECT_STREQ("127.0.0.1", after.host_system.GetText());
        // The decisive check. A refusal given only after a connection attempt would produce the
        // same reply but leave a record here.
        EXPECT_EQ("", qvtest::ReadStubRecord(trapRecord));
    }
    ConnectionDetails last;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("home", last));
    EXPECT_EQ(trap.Port(), last.mysql.GetPort());
    EXPECT_STREQ("typed-Pw-1", last.mysql.GetPassword());
    // The edit that moved the MySQL endpoint did not touch the host login, so its password is
    // kept.
    EXPECT_STREQ("login-Pw-7", last.password_system.GetText());
}

// Reading a file of the Qorval host is an administrator's choice: another editor's add defaults
// to SFTP and may not name a local file; its edit keeps a local file the administrator chose
// (same path) and may not add or move one.
TEST_F(QorvalApiTest, LocalLogFilesAreTheAdministratorsChoice) {
    QV_REQUIRE_PEER("mariadb");
    usertest::FixtureUser editor{"editor", usertest::QuickHash("Editor pw1!")};
    // Edit rights without administrator rights, and no tag restriction, so the refusals below are
    // about the log files alone.
    editor.permissions = 1;
    ASSERT_FALSE(t.SignIn(editor, "Editor pw1!", "127.0.0.40").empty());
    auto as = [&](Fields fields) {
        fields.push_back({"_user", "editor"});
        fields.push_back({"_password", "Editor pw1!"});
        return usertest::Body(t.env.Post(FormOf(fields), "", "127.0.0.41"));
    };
    const Fields base = {{"_action", "addserver"},
                         {"_mysqlhost", "127.0.0.1"},
                         {"_mysqlport", qvtest::Peer("MARIADB_PORT")},
                         {"_mysqluser", qvtest::Peer("MARIADB_USER")},
                         {"_mysqlpassword", qvtest::Peer("MARIADB_PASSWORD")},
                         {"_enablesniffer", "no"}};
    // The same form is sent either with the administrator's token or with the editor's
    // credentials, so differing results come from who is asking.
    auto add = [&](const std::string& name, const Fields& extra, bool admin) {
        Fields fields = base;
        fields.push_back({"_server", name});
        fields.insert(fields.end(), extra.begin(), extra.end());
        return admin ? Api(fields) : as(fields);
    };
    // Puts the three stored read modes side by side: "111" when all are local files, "000" when
    // all go over SFTP. One comparison then shows if any of them differs.
    auto modes = [](const char* name) {
        const std::string dir = DirOf(name);
        return Stored(dir, 36) + Stored(dir, 59) + Stored(dir, 105);
    };
    const std::string refused = "Only an administrator may choose local log files. The ";
    EXPECT_EQ(Reply("SUCCESS", "'by-admin' was registered successfully!"), add("by-admin", {}, true));
    EXPECT_EQ("111", modes("by-admin"));
    EXPECT_EQ(Reply("SUCCESS", "'by-editor' was registered successfully!"), add("by-editor", {}, false));
    EXPECT_EQ("000", modes("by-editor"));
    EXPECT_EQ(Reply("FAILURE", "Failed to add server. " + refused + "error log would be read as a file of the Qorval host."),
              add("shadow", {{"_enableerrorlog", "yes"}, {"_errorlogreadmode", "direct"}, {"_errorlogpath", "/etc/shadow"}},
                  false));
    EXPECT_EQ(-1, g_ConfigMgr->FindConnectionIndex("shadow"));
    // The error and audit logs switched on without a read mode: SFTP for the editor as for the
    // query logs, a file of this machine for the administrator.
    const Fields logsOn = {{"_enableerrorlog", "yes"},
                           {"_errorlogpath", "/var/log/mysql/e.log"},
                           {"_enableauditlog", "yes"},
                           {"_auditlogpath", "/var/log/mysql/a.log"}};
    EXPECT_EQ(Reply("SUCCESS", "'logs-by-editor' was registered successfully!"), add("logs-by-editor", logsOn, false));
    EXPECT_EQ("000", modes("logs-by-editor"));
    EXPECT_EQ(Reply("SUCCESS", "'logs-by-admin' was registered successfully!"), add("logs-by-admin", logsOn, true));
    EXPECT_EQ("111", modes("logs-by-admin"));

    // A null log means that the edit is accepted, otherwise it names the log in the refusal. Both
    // servers come from the adds above: "by-admin" reads local files, "by-editor" does not.
    struct Case {
        const char* what;
        Fields fields;
        const char* log;  // null: accepted
    } cases[] = {
        {"another setting of a server reading local files", {{"_server", "by-admin"}, {"_notifyserverrestart", "yes"}},
         nullptr},
        {"the administrator's error log moved",
         {{"_server", "by-admin"}, {"_enableerrorlog", "yes"}, {"_errorlogpath", "/etc/shadow"}}, "error log"},
        {"query logs read locally", {{"_server", "by-editor"}, {"_logreadmode", "direct"}}, "query log"},
        {"query logs over SFTP", {{"_server", "by-editor"}, {"_logreadmode", "sftp"}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fields fields = {{"_action", "editserver"}};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        // The first field of each row has to be _server, because its value is used as the name for
        // the lookups and the replies.
        const std::string name = c.fields[0].second;
        // Row 60 is included because moving an error log changes its path and not its mode; the
        // modes alone would miss such a change.
        const std::string before = modes(name.c_str()) + Stored(DirOf(name.c_str()), 60);
        const std::string reply = as(fields);
        if (!c.log) {
            EXPECT_EQ(Reply("SUCCESS", "Server '" + name + "' was edited successfully!"), reply);
            continue;
        }
        EXPECT_EQ(Reply("FAILURE", "Failed to edit server '" + name + "'. " + refused + c.log +
                                       " would be read as a file of the Qorval host."),
                  reply);
        EXPECT_EQ(before, modes(name.c_str()) + Stored(DirOf(name.c_str()), 60));
    }
}

// With the collection threads of the service: an added server collects, a switched-off one has
// no thread and a switched-on one collects again, a rename moves the threads, a removal ends
// them and deletes the files.
TEST_F(QorvalApiTest, CollectionThreadsFollowTheActions) {
    // Uses a real HistoryMgr instead of the observer's list, so threads really run and write
    // samples.
    QV_REQUIRE_PEER("mariadb");
    HistoryMgr history;
    HistoryMgr* saved = g_HistoryMgr;
    // The actions reach the collector through this global. The object lives on the test's stack,
    // so the pointer must be put back before the function ends; the checks in between are EXPECTs,
    // which do not return early.
    g_HistoryMgr = &history;
    const std::string samples = "SELECT COUNT(*) FROM timestamp_master WHERE server_is_connected = 1";
    // Counts only samples taken while the server was connected, and gives -1 when there is no row
    // to read. A failed collection thus does not pass for a sample.
    auto count = [&](const std::string& dir) {
        const std::vector<std::string> rows = usertest::Rows(dir + "/mysql.data", samples);
        return rows.empty() ? -1 : std::stoi(rows[0]);
    };
    EXPECT_EQ(Reply("SUCCESS", "'live' was registered successfully!"),
              Api({{"_action", "addserver"},
                   {"_server", "live"},
                   {"_mysqlhost", "127.0.0.1"},
                   {"_mysqlport", qvtest::Peer("MARIADB_PORT")},
                   {"_mysqluser", qvtest::Peer("MARIADB_USER")},
                   {"_mysqlpassword", qvtest::Peer("MARIADB_PASSWORD")},
                   {"_enablesniffer", "no"}}));
    EXPECT_EQ(1, history.IsThreadRunning("live", HistoryMgr::kMySQL));
    EXPECT_EQ(1, history.WaitForCollection("live", 30000)) << t.env.Log();
    const std::string dir = DirOf("live");
    const int first = count(dir);
    EXPECT_GE(first, 1);

    EXPECT_EQ(Reply("SUCCESS", "Disabled data collection for: live"),
              Api({{"_action", "datacollection"}, {"_value", "disable"}, {"_server", "live"}}));
    // Checked directly after the reply without waiting: the thread must have ended by the time the
    // request is answered.
    EXPECT_EQ(0, history.IsThreadRunning("live", HistoryMgr::kMySQL));
    EXPECT_EQ("0", Stored(dir, 4));
    EXPECT_EQ(Reply("SUCCESS", "Enabled data collection for: live"),
              Api({{"_action", "datacollection"}, {"_value", "enable"}, {"_server", "live"}}));
    EXPECT_EQ(1, history.IsThreadRunning("live", HistoryMgr::kMySQL));
    EXPECT_EQ(1, history.WaitForCollection("live", 30000));
    // Compares with the count taken before the switch-off, because the old samples are still in
    // the file and a plain "at least one" would pass without any new collection.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return count(dir) > first; }, 30)) << "a new sample after the restart";

    EXPECT_EQ(Reply("SUCCESS", "Server 'renamed' was edited successfully!"),
              Api({{"_action", "editserver"}, {"_server", "live"}, {"_newservername", "renamed"}}));
    // The old name must lose its thread and the new one must have it, otherwise the server would
    // be collected twice or not at all.
    EXPECT_EQ(0, history.IsThreadRunning("live", HistoryMgr::kMySQL));
    EXPECT_EQ(1, history.IsThreadRunning("renamed", HistoryMgr::kMySQL));
    EXPECT_EQ(1, history.WaitForCollection("renamed", 30000));

    EXPECT_EQ(Reply("SUCCESS", "Deleted 'renamed' successfully!"), Api({{"_action", "removeserver"}, {"_server", "renamed"}}));
    EXPECT_EQ(0, history.GetThreadCount());
    EXPECT_FALSE(std::filesystem::exists(dir));
    // The threads use this object, so they are ended before it goes out of scope, also when an
    // earlier check failed and left one running.
    history.StopAll();
    g_HistoryMgr = saved;
}

TEST_F(QorvalApiTest, Passwords) {
    const std::string rule =
        "Password should contain a number, a special character and be without spaces with minimum length of 5 characters.";
    // One fault or more each: no digit, no special character, a blank, too short, empty. The
    // accepted "ab1!x" below has exactly five characters and so sits on the lower limit.
    for (const char* bad : {"abcd!", "ab1x", "ab 1!x", "a1!", ""})
        EXPECT_EQ(Reply("FAILURE", rule),
                  Api({{"_action", "changepassword"}, {"_password", "admin pw"}, {"_newpassword", bad}}))
            << bad;
    EXPECT_EQ(Reply("SUCCESS", "Saved successfully!"),
              Api({{"_action", "changepassword"}, {"_password", "admin pw"}, {"_newpassword", "ab1!x"}}));
    // Here a missing _user is an error, whereas the other actions take it as the administrator
    // when a password is given.
    EXPECT_EQ(Reply("FAILURE", "Please specify _user"),
              usertest::Body(t.env.Post(FormOf({{"_action", "changepassword"}, {"_password", "ab1!x"}}))));
    // Signs in with the password set two steps earlier, which proves that the first change took
    // effect and not only that it was reported.
    EXPECT_EQ(Reply("SUCCESS", "Saved successfully!"),
              usertest::Body(t.env.Post(FormOf({{"_action", "changepassword"}, {"_user", "admin"}, {"_password", "ab1!x"},
                                                {"_newpassword", "cd2@y"}}))));

    EXPECT_EQ(Reply("FAILURE", "Ldap details not present"),
              Api({{"_action", "changeldapbindpassword"}, {"_currentpassword", "x"}, {"_newpassword", "y"}}));
    LdapDetails ldap;
    ldap.ldap_host.SetAs("127.0.0.1");
    ldap.ldap_port = 389;
    ldap.user_dn.SetAs("cn=admin,dc=example,dc=org");
    ldap.user_dn_password.SetAs("Bind-Pw1");
    ASSERT_EQ(1, g_ConfigMgr->SetLdapDetails(ldap));
    // The same letters in another case are refused, so the current bind password is compared
    // exactly.
    EXPECT_EQ(Reply("FAILURE", "Password does not match"),
              Api({{"_action", "changeldapbindpassword"}, {"_currentpassword", "bind-pw1"}, {"_newpassword", "New-Pw2"}}));
    EXPECT_EQ(Reply("SUCCESS", "Saved successfully!"),
              Api({{"_action", "changeldapbindpassword"}, {"_currentpassword", "Bind-Pw1"}, {"_newpassword", "New-Pw2"}}));
    LdapDetails stored;
    ASSERT_EQ(1, g_ConfigMgr->GetLdapDetails(stored));
    // Read back through the settings, since the reply "Saved successfully!" would not show which
    // value was stored.
    EXPECT_STREQ("New-Pw2", stored.user_dn_password.GetText());
}

// The directory bind password changed through the interface is the one directory logins then
// use (the slapd peer, users looked up with the service account); directory users cannot change
// their password here.
TEST_F(QorvalApiTest, DirectoryBindPassword) {
    QV_REQUIRE_PEER("ldap");
    LdapDetails ldap;
    ldap.ldap_host.SetAs("127.0.0.1");
    ldap.ldap_port = qvtest::PeerPort("LDAP_PORT");
    // With anonymous binds off, finding a user needs the service account, so a wrong bind password
    // makes directory logins fail even when the user's own password is right.
    ldap.anonymous_binds = 0;
    ldap.user_dn.SetAs(qvtest::Peer("LDAP_ADMIN_DN").c_str());
    ldap.user_dn_password.SetAs("Stale-bind-1");
    ldap.user_search_base.SetAs(qvtest::Peer("LDAP_PEOPLE_DN").c_str());
    ldap.user_search_attribute.SetAs("uid");
    ASSERT_EQ(1, g_ConfigMgr->LoadLdapSettings());
    ASSERT_EQ(1, g_ConfigMgr->SetLdapDetails(ldap));
    // The local hash is deliberately of a different text: a login with the directory password can
    // then succeed only through the directory.
    t.env.AddUser(usertest::FixtureUser{"qv-ssha", usertest::Md5Hex("not the directory password"), "ldapauth"});
    t.Restart();
    const std::string password = qvtest::Peer("LDAP_SSHA_PASSWORD");
    EXPECT_FALSE(usertest::Accepted(t.env.Login("qv-ssha", password, "127.0.0.61"))) << "the stale bind password";

    EXPECT_EQ(Reply("FAILURE", "Password does not match"),
              Api({{"_action", "changeldapbindpassword"}, {"_currentpassword", "STALE-BIND-1"},
                   {"_newpassword", qvtest::Peer("LDAP_ADMIN_PASSWORD")}}));
    EXPECT_EQ(Reply("SUCCESS", "Saved successfully!"),
              Api({{"_action", "changeldapbindpassword"}, {"_currentpassword", "Stale-bind-1"},
                   {"_newpassword", qvtest::Peer("LDAP_ADMIN_PASSWORD")}}));
    // The same login that failed above now works without a restart in between, so the running
    // program already uses the new bind password.
    EXPECT_TRUE(usertest::Accepted(t.env.Login("qv-ssha", password, "127.0.0.62"))) << t.env.Log();

    EXPECT_EQ(Reply("FAILURE", "The LDAP password cannot be changed!"),
              usertest::Body(t.env.Post(FormOf({{"_action", "changepassword"}, {"_user", "qv-ssha"},
                                                 {"_password", password}, {"_newpassword", "ab1!x"}}),
                                        "", "127.0.0.63")));
}

// The running program with raw request logging: neither log holds a password, key, secret or
// token the interface was sent, and a secret in the query string is refused before anything runs.
TEST(QorvalApiRun, RawLogsHoldNoSecrets) {
    using namespace std::chrono_literals;
    qvtest::AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    // Returns the complete answer with its headers, which the login needs because the session is
    // read from it; post below keeps just the body.
    auto raw = [port](const std::string& form, const std::string& headers = "") {
        return usertest::ExchangeFrom(port, "127.0.0.1",
                                      "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                          std::to_string(form.size()) + "\r\n\r\n" + form);
    };
    auto post = [&raw](const std::string& form, const std::string& headers = "") {
        return usertest::Body(raw(form, headers));
    };
    // One secret for each route: two in the add form, one as the new password, one in a query
    // string that is refused.
    const std::vector<std::string> secrets = {"Sec-mysql-1", "Sec-aws-2", "Sec-new-3!", "Sec-ssh-4"};
    // Declared outside the block because both are searched for in the logs after the program has
    // ended.
    std::string token, password;
    {
        qvtest::QorvalProcess qorval(appData, {"-l"});
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), "Msg:Open http", 30s)) << appData.ReadMainLog();
        // Only the first 20 characters are the password; anything after them in the file is left
        // out.
        password = qvtest::ReadFile(appData.ConfigDir() + "/initial-admin-password").substr(0, 20);
        const std::string login = usertest::AfterStartUp(
            [&] { return raw("_object=Login&_action=Login&username=admin&password=" + usertest::FormEscape(password)); });
        const std::string session = usertest::UserEnv::SessionOf(login);
        ASSERT_FALSE(session.empty()) << login;
        const std::string made = usertest::Response(post(
            usertest::ActionForm("UserMgr", "AddAccessToken", {{"username", "admin"}, {"description", "ci"}}),
            "Cookie: " + session + "\r\n"));
        ASSERT_EQ(45u, made.size()) << made;
        token = made.substr(10, 32);
        const std::string header = "X-QORVAL-TOKEN: " + token + "\r\n";
        const std::string added = post(FormOf({{"_action", "addserver"}, {"_server", "far"}, {"_mysqlhost", "127.0.0.1"},
                                               {"_mysqlport", "1"}, {"_mysqluser", "u"}, {"_mysqlpassword", secrets[0]},
                                               {"_osmonitoring", "yes"}, {"_ostype", "rds"}, {"_dbidentifier", "d"},
                                               {"_instanceregion", "r"}, {"_accesskey", "a"}, {"_secretkey", secrets[1]},
                                               {"_sniffermode", "processlist"}}),
                                       header);
        // Nothing listens on port 1, so the answer opens with a connection failure. The
        // registration text is therefore searched for and not compared as a whole.
        EXPECT_NE(std::string::npos, added.find("'far' was registered successfully!")) << added;
        EXPECT_EQ("{\"STATUS\": \"SUCCESS\", \"RESPONSE\": \"Saved successfully!\"}",
                  post(FormOf({{"_action", "changepassword"}, {"_user", "admin"}, {"_password", password},
                               {"_newpassword", secrets[2]}})));
        // A refused request is still a logged one, so its secret has to be kept out of the log
        // too, although the action never runs.
        const std::string query = usertest::Body(usertest::ExchangeFrom(
            port, "127.0.0.1",
            "GET /api?_object=QorvalAPI&_action=editserver&_server=far&_sshpassword=" + secrets[3] + " HTTP/1.1\r\n" +
                header + "\r\n"));
        EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Secret parameters are accepted only in the body of a POST "
                  "request.\"}",
                  query);
        // The program is ended and waited for before the logs are read, so that a line still held
        // in a buffer cannot be missed.
        qorval.Signal(SIGTERM);
        ASSERT_TRUE(qorval.WaitExit(30s));
    }
    const std::string in = qvtest::ReadFile(appData.ConfigDir() + "/Qorval_Request.log");
    const std::string out = qvtest::ReadFile(appData.ConfigDir() + "/Qorval_Response.log");
    // Without this check the searches below would also pass on an empty or missing log.
    ASSERT_NE(std::string::npos, in.find("_action=addserver")) << in;
    for (const std::string& secret : secrets) {
        EXPECT_EQ(std::string::npos, in.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret;
    }
    // The token also travelled in a reply, when it was made, so the response log matters for it as
    // much as the request log.
    for (const std::string& secret : {token, password}) {
        EXPECT_EQ(std::string::npos, in.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret;
    }
}

TEST(QorvalApiValues, YesNoAndSecretsInTheQuery) {
    struct Case {
        const char* text;
        int yes;
        int no;
    };
    // One rule for every switch: yes/no, on/off, true/false, 1/0; anything else is neither.
    const Case cases[] = {{"yes", 1, 0}, {"TRUE", 1, 0}, {"1", 1, 0}, {"On", 1, 0},   {"1x", 0, 0},
                          {"no", 0, 1},  {"False", 0, 1}, {"0", 0, 1}, {"OFF", 0, 1}, {"maybe", 0, 0},
                          {"2", 0, 0},   {"", 0, 0},      {"00", 0, 0}};
    // A text may be neither yes nor no, and the add and edit actions depend on that to refuse
    // "maybe" or "2" instead of reading them as off. "1x" and "00" show that the whole text
    // counts, not its leading digit or its numeric value.
    for (const Case& c : cases) {
        EXPECT_EQ(c.yes, QorvalAPI::IsYesValue(c.text)) << c.text;
        EXPECT_EQ(c.no, QorvalAPI::IsNoValue(c.text)) << c.text;
    }
    std::string which;
    // The name is matched without regard to case and handed back in lower case through the second
    // argument.
    EXPECT_EQ(1, QorvalAPI::SecretInQueryString(qxString("/x?a=1&_SSHPrivateKey=k"), which));
    EXPECT_EQ("_sshprivatekey", which);
    // "%5F" is an escaped underscore: names are decoded before the comparison, so escaping a
    // letter does not hide a secret.
    EXPECT_EQ(1, QorvalAPI::SecretInQueryString(qxString("/x?%5Fpassword=p"), which));
    // Whole names are compared: "_passwords" is longer than a secret's name and "password" lacks
    // the underscore, so neither counts.
    EXPECT_EQ(0, QorvalAPI::SecretInQueryString(qxString("/x?_passwords=1&password=2"), which));
    EXPECT_EQ(0, QorvalAPI::SecretInQueryString(qxString("/x"), which));
}

}  // namespace
