// The server web object over the dispatcher: the redirect of requests without an object, the
// page-preference actions, actions in any letter case, and the server
// settings JSON (golden text, masked secrets, servers the user may not see).
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "tests/registry/connectionmgr_test_util.h"

namespace {

using namespace cmtest;


// A listed server with the given name and tags.
void AddServer(const std::string& name, const std::string& tags = "") {
    // Registers the server straight with the configuration manager, without a web request. A
    // failed ASSERT_EQ leaves only this helper, not the calling test, which then goes on without
    // the server.
    ConnectionDetails record;
    record.name.SetAs(name.c_str());
    record.tags.SetAs(tags.c_str());
    record.mysql.SetHost("127.0.0.1");
    record.mysql.SetPort(3306);
    ASSERT_EQ(1, g_ConfigMgr->Add(record)) << name;
}

// A user who sees only servers tagged "web" (or untagged ones), logged in from its own address.
struct Viewer {
    // Stays empty when the login fails. The constructor cannot use ASSERT_* itself, so each test
    // checks the session before it sends requests with it.
    std::string session;
    Viewer(AdminEnv& t, const char* address) {
        FixtureUser viewer{"viewer", QuickHash("viewer pw")};
        viewer.allowedTags = "web";
        viewer.userId = 60;
        t.env.AddUser(viewer);
        // The rows belong to user_id 60 and must match the userId set above. The values 5 and 0
        // are chosen to differ from what the page later reports for them, and there is no
        // onboarding row, so that answer shows the default.
        t.env.Sql("INSERT INTO pref_master (user_id, pref_key, pref_value) VALUES "
                  "(60, 'selecter_popup_shown', '5'), (60, 'selecter_type', '0')");
        // User and preferences are written before the restart and the login comes after it, so the
        // session belongs to the restarted server. Servers added earlier are still listed
        // afterwards, which SettingsJson relies on.
        t.Restart();
        session = UserEnv::SessionOf(t.env.Login("viewer", "viewer pw", address));
    }
};

TEST(ConnectionMgr, RedirectsAndStandIns) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // No object and no action on "/": the bare redirect to the start page.
    const std::string bare = usertest::ExchangeFrom(t.env.Port(), "127.0.0.1",
                                                    "GET / HTTP/1.1\r\nCookie: " + t.admin + "\r\n\r\n");
    EXPECT_EQ("HTTP/1.0 302 Found\r\n" + std::string(qxHttpRequest::kSecurityHeaders) + "Location: mindex.html\r\n\r\n", bare);
    // No object on another path, or an unknown action: the redirect envelope.
    for (const std::string& form : {std::string("_action=Nothing"), Servers("Nothing"), Servers("")}) {
        SCOPED_TRACE(form);
        const std::string reply = t.Admin(form);
        EXPECT_EQ("REDIRECT", Status(reply));
        EXPECT_EQ("\"mindex.html\"", Response(reply));
    }
    // Actions are found in any letter case: the downloads answer their refusal of a missing
    // server.
    for (const char* action : {"getdiagnostics", "LONGRUNNINGQUERYLOG"}) {
        SCOPED_TRACE(action);
        const std::string reply = t.Admin(Servers(action));
        EXPECT_EQ("\"Connection with name '' not found\"", Response(reply));
    }
    // Without a session the dispatcher sends the caller to the login page.
    EXPECT_EQ("\"mlogin.html\"", Response(t.As("", Servers("GetDefaultLandingPage"))));

    // Posted directly rather than through Admin so that the headers can be seen; Body then cuts
    // them off for the check of the answer.
    const std::string landing = t.env.Post(Servers("GetDefaultLandingPage"), "Cookie: " + t.admin + "\r\n");
    EXPECT_NE(std::string::npos, landing.find("Content-Type: text/plain")) << landing;
    EXPECT_EQ("\"monitors\"", Response(usertest::Body(landing)));
}

TEST(ConnectionMgr, PagePreferences) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Viewer viewer(t, "127.0.0.21");
    ASSERT_FALSE(viewer.session.empty());
    // Asks the server anew on each call, so the same lambda shows the state before and after the
    // setters.
    auto prefs = [&] { return Response(t.As(viewer.session, Servers("GetUserPrefMasterValues"))); };
    // A stored pop-up flag 5 and a selector type 0 both read as 1.
    EXPECT_EQ("[{ \"selectertypePopup\":\"1\" ,\"selectertype\":\"1\" ,\"onboardingPopup\":\"0\"}]", prefs());
    t.As(viewer.session, Servers("SetServerSelecterType", {{"_type", "3"}}));
    t.As(viewer.session, Servers("SetOnboardingPopupStatus"));
    EXPECT_EQ("[{ \"selectertypePopup\":\"1\" ,\"selectertype\":\"3\" ,\"onboardingPopup\":\"1\"}]", prefs());
    // With _istypechanged set, the pop-up action also moves the selector type to 2, replacing the
    // 3 stored just before. The pop-up flag already read as 1 and stays there.
    t.As(viewer.session, Servers("SetServerSelecterPopupStatus", {{"_istypechanged", "1"}}));
    EXPECT_EQ("[{ \"selectertypePopup\":\"1\" ,\"selectertype\":\"2\" ,\"onboardingPopup\":\"1\"}]", prefs());

    // "Go" keeps the listed names of one page; an unknown page changes nothing.
    AddServer("web1", "web");
    AddServer("web2", "web");
    // Collects one mark per listed server, in list order. The member is passed with its quotes;
    // after it come a colon, a quote and a space, hence the + 3. For "IsSelectedDashboard", 21
    // characters with quotes, followed by :" 0", the digit lies 24 characters after the match.
    // "01" then means web1 unmarked and web2 marked.
    auto selected = [&](const char* member) {
        const std::string all = Response(t.As(viewer.session, Servers("GetAllConnectionInfo")));
        std::string marks;
        for (size_t at = all.find(member); at != std::string::npos; at = all.find(member, at + 1))
            marks += all.substr(at + std::string(member).size() + 3, 1);
        return marks;
    };
    // The page type is accepted in lower case, and server_name may be repeated. The unlisted
    // "nosuch" is dropped without an error, so the reply is empty and only web2 gets its mark.
    EXPECT_EQ("\"\"", Response(t.As(viewer.session, Servers("Go", {{"pageType", "dashboard"},
                                                                {"server_name", "web2"},
                                                                {"server_name", "nosuch"}}))));
    EXPECT_EQ("01", selected("\"IsSelectedDashboard\""));
    // Marks are kept per page: the selection for the dashboard leaves the overview untouched.
    EXPECT_EQ("00", selected("\"IsSelectedOverview\""));
    t.As(viewer.session, Servers("Go", {{"pageType", "Elsewhere"}, {"server_name", "web1"}}));
    EXPECT_EQ("01", selected("\"IsSelectedDashboard\""));
    // A selection replaces the earlier one instead of adding to it: after "01" for web2 the marks
    // read "10", not "11".
    t.As(viewer.session, Servers("Go", {{"pageType", "Dashboard"}, {"server_name", "web1"}}));
    EXPECT_EQ("10", selected("\"IsSelectedDashboard\""));
    // An unknown or empty page gives -1, and letter case does not matter. The 5 for Common fits
    // its place as the last of the six page marks in the GetAllConnectionInfo listing, counted
    // from 0.
    EXPECT_EQ(-1, ConnectionMgr::PageTypeIndex(""));
    EXPECT_EQ(5, ConnectionMgr::PageTypeIndex("COMMON"));
}

// The settings object of one server, written out by hand in its member order.
std::string ExpectedJson(const std::string& dir, int warmUp) {
    // Only the directory and the warm-up time vary between runs and are passed in. The rest is
    // compared character by character, so uneven spacing, such as the two spaces before "IsSSH" or
    // those around the colon of "SendBriefEmail", must stay. A secret that is set appears as nine
    // x's, an unset one as an empty string, while public keys and certificates are shown as
    // stored.
    return "{\"CaptureInterval\":\"300\", \"IsCapture\":\"1\", \"Dir\":\"" + dir +
           "\", \"IsRepl\":\"0\", \"IsSendMail\":\"0\", \"IsSendTrap\":\"0\", \"IsWriteToSyslog\":\"0\", "
           "\"IsSendSlack\":\"0\", \"SlackRuleName\":\"\", \"PagerDutyRuleName\":\"\", \"IsSendPagerDuty\":\"0\", "
           "\"IsSendNoEventMail\":\"0\", \"ToEmail\":\"ops@example.com\", \"MinSendMailInterval\":\"0\", "
           "\"Name\":\"db \\\"one\\\"\", \"Host\":\"127.0.0.1\", \"UserName\":\"mon\\\\itor\", "
           "\"Password\":\"xxxxxxxxx\", \"Port\":\"3306\", \"ConnectionType\":\"1\", \"ConnectTimeoutMySQL\":\"30\", "
           "\"PurgingLimit\":\"0\", \"ServerOs\":\"linux\", \"WarmUpTime\":\"" + std::to_string(warmUp) +
           "\", \"QueryCaptureInterval\":\"0\", \"MinimumCollectionTime\":\"0\", \"BaseTime\":\"0\", "
           "\"FileReadDirectOrSFTP\":\"0\",  \"IsSSH\":\"1\",  \"IsMySQL516\":\"0\", \"SlowQueryLogFile\":\"\", "
           "\"SlowQueryLogDestination\":\"TABLE\", \"SlowQueryLogStatus\":\"0\", \"SlowQueryLogQueryTime\":\"0\", "
           "\"SlowQueryLogQueriesNotUsingIndexes\":\"0\", \"GeneralQueryLogFile\":\"\", "
           "\"GeneralQueryLogDestination\":\"FILE\", \"GeneralQueryLogStatus\":\"0\", \"SnifferStatus\":\"0\", "
           "\"SniffingInterval\":\"0\", \"SnifferPurgingLimit\":\"0\", \"SnifferUser\":\"\", \"SnifferHost\":\"\", "
           "\"SnifferTimeTaken\":\"0\", \"SnifferQuery\":\"\", \"IsSniffingProcesslist\":\"0\", \"ProxyPort\":\"0\", "
           "\"ProxyHost\":\"\", \"SnifferIsMonitorLongQuery\":\"0\", \"SnifferLongQueryAction\":\"0\", "
           "\"SnifferLongQueryTime\":\"0\", \"SnifferIgnoreUser\":\"\", \"SnifferIgnoreHost\":\"\", "
           "\"SnifferLongQueryIsSendMail\":\"0\", \"SnifferLongQueryMailIds\":\"\", "
           "\"SnifferLongQueryIsSendTrap\":\"0\", \"SnifferLongQueryIsWriteToSyslog\":\"0\", "
           "\"SnifferLongQueryIsSendSlack\":\"0\", \"SnifferLongQuerySlackRuleName\":\"\", "
           "\"SnifferLongQueryIsSendPagerDuty\":\"0\", \"SnifferLongQueryPagerDutyRuleName\":\"\", "
           "\"SnifferEnableLiteralsInNotificationMail\":\"1\", \"SnifferIgnoreQueries\":\"\", "
           "\"AuditLogStatus\":\"0\", \"AuditFileReadDirectOrSFTP\":\"0\", \"AuditLogPath\":\"\", "
           "\"ErrorLogStatus\":\"0\", \"ErrFileReadDirectOrSFTP\":\"0\", \"MySQLErrorLogPath\":\"\", "
           "\"DeadlockMonitorStatus\":\"1\", \"SameAsTunnel\":\"1\", \"HostSystem\":\"\", \"UserNameSystem\":\"\", "
           "\"PasswordSystem\":\"xxxxxxxxx\", \"PortSystem\":\"0\", \"AuthtypeSystem\":\"0\", "
           "\"PublicKeySystem\":\"\", \"PrivateKeySystem\":\"\", \"PassphraseSystem\":\"\", "
           "\"ConnectTimeoutSystem\":\"30\", \"Masterinformation\":\"\", \"HostTunnel\":\"10.0.0.5\", "
           "\"UserNameTunnel\":\"tunnel\", \"PasswordTunnel\":\"xxxxxxxxx\", \"PortTunnel\":\"22\", "
           "\"AuthtypeTunnel\":\"1\", \"PublicKeyTunnel\":\"ssh-ed25519 AAAA\", "
           "\"PrivateKeyTunnel\":\"xxxxxxxxx\", \"PassphraseTunnel\":\"xxxxxxxxx\", "
           "\"ConnectTimeoutTunnel\":\"30\", \"CA-Certificate\":\"-----BEGIN CERTIFICATE-----\\nMIIB\", "
           "\"Cipher\":\"\", \"UseSSLAuth\":\"0\", \"ClientKey\":\"xxxxxxxxx\", \"ClientCertificate\":\"CERT\", "
           "\"NotifyDownCount\":\"0\", \"SendBriefEmail\" : \"0\", \"NotifyBackUp\":\"0\", "
           "\"NotifyServerRestart\":\"0\", \"GroupLevelFlags\":\"\", \"Tags\":\"prod db\", "
           "\"LockedQueryMonitorStatus\":\"0\", \"NotifyServerConfigChange\":\"0\", "
           "\"IsMySQLVersionSupported\":\"1\", \"MySQLUnSupportedMsg\":\"\", \"TruncatePerfSchemaTables\":\"0\", "
           "\"NotifyTillStable\":\"0\", \"ReminderInterval\" : \"0\", \"DBIdentifier\":\"\", \"AwsRegion\":\"\", "
           "\"AwsAccessKey\":\"AKIA\", \"AwsSecretKey\":\"xxxxxxxxx\", \"rtType\":\"1\", \"IsCloud\":\"1\", "
           "\"GCS_Instance_Name\":\"\", \"Private_Key_File_Content\":\"\", \"Sky_server_datasource_id\":\"\", "
           "\"Sky_api_key\":\"\", \"ServerType\":\"MySQL\", \"UserNameExplain\":\"qv_explain\\\"ro\", "
           "\"PasswordExplain\":\"xxxxxxxxx\"}";
}

TEST(ConnectionMgr, SettingsJson) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // With no server listed the two actions answer differently, one with "0" and the other with an
    // empty array, so this has to run before the first Add.
    EXPECT_EQ("\"0\"", Response(t.Admin(Servers("GetAllConnectionInfo"))));
    EXPECT_EQ("[]", Response(t.Admin(Servers("GetSelectedServerDetails"))));

    // Each secret has its own text, so a failure in the search below names the one that leaked.
    // The eighth, the sky key, is missing from the settings table because it goes to a server of
    // its own.
    const char* const secrets[] = {"Pw-mysql1", "Pw-tunnel2", "Pw-system3", "PRIVATE-KEY-4", "phrase-5",
                                   "CLIENT-KEY-6", "aws-secret-7", "sky-key-8", "explain-Pw-9"};
    ConnectionDetails record;
    const std::pair<int, const char*> settings[] = {
        {1, "db \"one\""}, {2, "127.0.0.1"},  {4, "1"},        {5, "300"},        {6, "mon\\itor"},
        {7, secrets[0]},   {8, "3306"},       {9, "1"},        {10, "10.0.0.5"},  {11, "tunnel"},
        {12, "1"},         {13, secrets[1]},  {14, "ssh-ed25519 AAAA"},           {15, secrets[3]},
        {16, secrets[4]},  {17, "22"},        {18, "1"},       {23, secrets[2]},  {30, "ops@example.com"},
        {34, "linux"},     {37, "1"},         {40, "TABLE"},   {45, "FILE"},      {63, "prod db"},
        {69, "1"},         {74, "-----BEGIN CERTIFICATE-----\nMIIB"},             {77, "CERT"},
        {78, secrets[5]},  {88, "AKIA"},      {89, secrets[6]}, {85, "1"},
        {115, "qv_explain\"ro"},                {116, secrets[8]},
    };
    for (const auto& s : settings) ASSERT_EQ(1, record.SetSetting(s.first, s.second)) << s.first;
    ASSERT_EQ(1, g_ConfigMgr->Add(record)) << t.env.Log();
    AddServer("web1", "web");
    // The sky key needs a second server, since the golden text of the first one expects that
    // member to be empty. This server has no explain password, so the end of its object also shows
    // that an unset secret stays empty instead of being masked.
    ConnectionDetails sky;
    sky.name.SetAs("sky1");
    sky.is_rds = 4;
    sky.sky_api_key.SetAs(secrets[7]);
    ASSERT_EQ(1, g_ConfigMgr->Add(sky)) << t.env.Log();
    const std::string skyInfo = t.Admin(Servers("GetConnectionInfo", {{"name", "sky1"}}));
    EXPECT_NE(std::string::npos, skyInfo.find("\"Sky_api_key\":\"xxxxxxxxx\", \"ServerType\":\"MySQL\", "
                                                "\"UserNameExplain\":\"\", \"PasswordExplain\":\"\"}]")) << skyInfo;

    const std::string info = t.Admin(Servers("GetConnectionInfo", {{"name", "db \"one\""}}));
    EXPECT_EQ("SUCCESS", Status(info));
    // The directory path is read from the record after Add. The administrator gets the real path
    // here; the viewer further down gets an empty one. A single server still comes as an array
    // with one object.
    EXPECT_EQ("[" + ExpectedJson(record.directoryPath.GetText(), g_ConfigMgr->GetServerWarmupTime()) + "]",
              Response(info));
    // Searches the whole reply, not just the response part, so a secret in any other member of the
    // envelope would be found too.
    for (const char* secret : secrets) EXPECT_EQ(std::string::npos, info.find(secret)) << secret;

    const std::string all = Response(t.Admin(Servers("GetSelectedServerDetails")));
    ASSERT_EQ('[', all.front());
    // "CaptureInterval" is the first member of an object, so counting it behind an opening brace
    // counts the servers: db "one", web1 and sky1.
    EXPECT_EQ(3u, [&] { size_t n = 0; for (size_t at = all.find("{\"CaptureInterval\""); at != std::string::npos;
                                        at = all.find("{\"CaptureInterval\"", at + 1)) ++n; return n; }());
    EXPECT_NE(std::string::npos, all.find("\"},{\"CaptureInterval\"")) << "objects separated by a bare comma";

    // A server the user may not see is absent from all three replies.
    Viewer viewer(t, "127.0.0.22");
    ASSERT_FALSE(viewer.session.empty());
    // The next two checks belong together: a hidden server and a name that does not exist get the
    // same wording, so the reply does not reveal that the server is there.
    const std::string hidden = t.As(viewer.session, Servers("GetConnectionInfo", {{"name", "db \"one\""}}));
    EXPECT_EQ("FAILURE", Status(hidden));
    EXPECT_EQ("\"Server db \\\"one\\\" doesn't exist\"", Response(hidden));
    EXPECT_EQ(Response(t.As(viewer.session, Servers("GetConnectionInfo", {{"name", "nope"}}))),
              "\"Server nope doesn't exist\"");
    const std::string seen = Response(t.As(viewer.session, Servers("GetSelectedServerDetails")));
    EXPECT_EQ(std::string::npos, seen.find("db \\\"one")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\"Name\":\"web1\"")) << seen;
    // Where a server's data lies on this machine is shown only to users with every right.
    ConnectionDetails web1;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("web1", web1));
    // The path must not be empty: a search for an empty string matches at position 0, and the
    // check below that the path is absent could not hold.
    ASSERT_GT(web1.directoryPath.GetLength(), 0u);
    const std::string web1Info = t.As(viewer.session, Servers("GetConnectionInfo", {{"name", "web1"}}));
    // Covers the list and the single reply, because both build the settings object and either
    // could show the path.
    for (const std::string& reply : {seen, web1Info}) {
        EXPECT_NE(std::string::npos, reply.find("\"Dir\":\"\", ")) << reply;
        EXPECT_EQ(std::string::npos, reply.find(web1.directoryPath.GetText())) << reply;
    }
    // The counterpart for the administrator: the same member with the real path, so the empty one
    // above comes from the user's rights and not from missing data.
    EXPECT_NE(std::string::npos, t.Admin(Servers("GetSelectedServerDetails"))
                                     .find(std::string("\"Dir\":\"") + web1.directoryPath.GetText() + "\""));
    const std::string list = Response(t.As(viewer.session, Servers("GetAllConnectionInfo")));
    EXPECT_EQ(std::string::npos, list.find("db \\\"one")) << list;
    EXPECT_EQ(0u, list.find("[{\"CaptureInterval\":")) << list;
    // This viewer has selected nothing, so all six page marks are 0. The space before the digit is
    // part of the format, and the closing "}]" ties the match to the last object of the list.
    EXPECT_NE(std::string::npos,
              list.find(",\"IsSelectedOverview\":\" 0\",\"IsSelectedDashboard\":\" 0\",\"IsSelectedMonitors\":\" 0\","
                        "\"IsSelectedThreads\":\" 0\",\"IsSelectedCompareConfig\":\" 0\",\"IsSelectedCommon\":\" 0\"}]"))
        << list;
    const std::string adminList = Response(t.Admin(Servers("GetAllConnectionInfo")));
    EXPECT_NE(std::string::npos, adminList.find("db \\\"one")) << adminList;
    EXPECT_NE(std::string::npos, adminList.find("\"},{\"CaptureInterval\"")) << adminList;
}

}  // namespace

namespace {

// A link that puts markup into the server name: the replies that repeat the name are JSON with
// the markup escaped, and say so in a way browsers keep to.
TEST(ConnectionMgr, MarkupInANameComesBackAsJsonText) {
    // The server is created and then deleted through GET links, with the session cookie sent along
    // as a browser would do.
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    // Percent-encoded because it goes into the request line as it stands; an unencoded space or
    // ampersand would end the target or start a new field.
    const std::string name = "%3Cimg%20src%3Dq%20onerror%3Dalert(1)%3E%26";  // <img src=q onerror=alert(1)>&
    // Holds the action together with its fields, since the loop appends it right after "_action=".
    // The name is added there for both cases; Delete also gets it as server_name.
    const std::string create = "Create&host=127.0.0.1&port=3306&username=m&password=p&sql_password_unmasked=1"
                               "&connection_type=0&captureenabled=0&tags=web";
    struct Case {
        std::string action;
        const char* response;
    } cases[] = {
        {create, "\"Connection \\u003cimg src=q onerror=alert(1)\\u003e\\u0026 creation successful\""},
        {"Delete&server_name=" + name, "\"Connection \\u003cimg src=q onerror=alert(1)\\u003e\\u0026 deletion successful\""},
    };
    // The order counts: the deletion needs the server that the first case creates.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const std::string reply = usertest::ExchangeFrom(
            t.env.Port(), "127.0.0.1",
            "GET /x?_object=ConnectionMgr&_action=" + c.action + "&name=" + name + " HTTP/1.1\r\nCookie: " + t.admin +
                "\r\n\r\n");
        const size_t blank = reply.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, blank) << reply;
        // The head keeps the line end of its last header, so a search for a header between two
        // line ends also finds the last one. With the blank line found at 100, the head is
        // characters 0 to 101 and the body starts at 104.
        const std::string head = reply.substr(0, blank + 2), body = reply.substr(blank + 4);
        EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: application/json; charset=utf-8\r\n")) << head;
        EXPECT_NE(std::string::npos, head.find("\r\nX-Content-Type-Options: nosniff\r\n")) << head;
        // No raw markup character may appear anywhere in the body, not only in the message; the
        // next check then fixes the exact escaped text.
        EXPECT_EQ(std::string::npos, body.find_first_of("<>&")) << body;
        EXPECT_EQ(c.response, Response(body));
    }
}

}  // namespace
