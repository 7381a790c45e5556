// The settings page's web object over the dispatcher: rights, the savers and their refusals,
// the masked secrets, the channel tests against the loopback peers (SMTP sink, snmptrapd,
// slapd, the HTTP stand-in), the rule actions, the maintenance switches, the password change
// and the update check.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "alerts/prefmgr.h"
#include "registry/channeldetails.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "tests/alerts/channel_fixture.h"
#include "tests/common/ports.h"
#include "tests/common/testenv.h"
#include "tests/reports/reports_test_util.h"
#include "tests/web/user_test_util.h"

namespace {

using qvtest::Peer;
using qvtest::PeerPort;
using usertest::Fields;
using usertest::FixtureUser;
using usertest::QuickHash;
using usertest::Response;
using usertest::Status;

// The finished form is plain text that As or Admin posts later, so nothing is sent here. The
// action's letter case is not significant to the dispatcher: the tests also send
// savequerylengthoptions, saveRTOPtions and savepassword and get the same actions. The fields are
// taken by value and moved on, which lets callers pass a braced list or one of their own Fields
// objects without seeing it change.
std::string Pref(const std::string& action, Fields fields = {}) {
    return usertest::ActionForm("PrefMgr", action, std::move(fields));
}

using notifytest::ClosedPort;
using reporttest::Text;


// 1 when something knocked at the listening socket (a TCP connection waits, or a datagram).
int Knocked(int fd) {
    // The zero timeout makes poll return at once, so this sees what has already arrived and does
    // not wait for more. Call it after the replies are in and before the socket is closed: on a
    // closed descriptor poll reports POLLNVAL, which also makes its count greater than 0. A poll
    // error returns -1 and reads as no knock.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// A UDP socket bound to a free loopback port.
int UdpOnLoopback(int& port) {
    // The address keeps port 0 from its value-initialisation, which makes bind choose a free port;
    // getsockname then reads the chosen one back in network byte order. The caller owns the
    // descriptor and must close it, also when the port stayed 0.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and writes the real address size back, so
    // it must be set before the call.
    socklen_t len = sizeof sa;
    // A port of 0 tells the caller that the socket, the bind or the name lookup failed. It is set
    // before the attempts so that an old value in the caller's variable can't pass for a bound
    // port.
    port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    return fd;
}

// The administrator's session on an installation whose outbound endpoints are the stand-in's.
class PrefMgrTest : public testing::Test {
protected:
    PrefMgrTest()
        : m_test(qvtest::UniqueName("prefmgr")),
          env("[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\nOutbound_ca_file=" + Peer("CA_CERT") +
              "\r\nPagerDuty_events_url=" + qvtest::HttpUrl(m_test, false, "/events") +
              "\r\nUpdate_check_url=" + qvtest::HttpUrl(m_test, true, "/update") +
              "\r\nLdap_network_timeout=3\r\nLdap_operation_timeout=5\r\n") {}
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // administrator's session without checking it again. The environment is checked first
        // since a login against a broken one would only give a confusing second error.
        ASSERT_TRUE(env.Ok()) << env.Error();
        const std::string reply = env.Login("admin", "admin pw");
        ASSERT_TRUE(usertest::Accepted(reply)) << reply;
        admin = usertest::UserEnv::SessionOf(reply);
    }
    // A test that must show who is allowed to do something passes the session explicitly; Admin is
    // the same call with the session from SetUp.
    std::string As(const std::string& session, const std::string& form) { return usertest::Call(env, session, form); }
    std::string Admin(const std::string& form) { return As(admin, form); }
    // A user with the given permission bits, signed in.
    std::string User(const std::string& name, int permissions) {
        // The password is the name followed by " pw", so a caller can derive it: User("changer",
        // 1) signs in with "changer pw", which the password test later sends as the existing one.
        FixtureUser user{name, QuickHash(name + " pw")};
        user.permissions = permissions;
        env.AddUser(user);
        // The order matters: the row is added, the user store is dropped and a UserMgr is
        // constructed, and only then does the login run, so that it works from a store that
        // includes the new user. Swapping the steps could leave the login with the old list.
        // Callers check that the returned session isn't empty.
        UserMgr::FreeUserStore();
        UserMgr load(nullptr, 0);
        return usertest::UserEnv::SessionOf(env.Login(name, name + " pw", "127.0.0.41"));
    }
    std::string AddServer(const std::string& name, const std::string& slackRule, const std::string& pdRule) {
        // The record gets just a name, a MySQL account and the two rule names, so its alert fields
        // keep the values of a default-constructed ConnectionDetails. Passing an empty string
        // leaves the server without that rule.
        ConnectionDetails record;
        record.name.SetAs(name.c_str());
        record.mysql.SetUser("mon");
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(3306);
        record.slack_rulename.SetAs(slackRule.c_str());
        record.pager_duty_rulename.SetAs(pdRule.c_str());
        // EXPECT rather than ASSERT, because the fatal form returns without a value and can't be
        // used in a function that returns a string. A failed add is therefore reported with the
        // server's name and the test goes on.
        EXPECT_EQ(1, g_ConfigMgr->Add(record)) << name;
        return record.directoryId.GetText();
    }
    Fields SmtpForm(const std::string& port, const std::string& encryption, int auth, const std::string& from) {
        // The password goes out in clear with smtp_password_unmasked at 1, which means it was
        // typed and isn't the mask. Tests of the masked form change both fields together. There is
        // no test_to field here, so a test mail goes to saved recipients or, when there are none,
        // to the from address.
        return {{"IsMailNotification", "1"}, {"acc_name", Peer("SMTP_USER")}, {"acc_pwd", Peer("SMTP_PASSWORD")},
                {"smtp_password_unmasked", "1"}, {"from_email", from}, {"host", "127.0.0.1"},
                {"encryption", encryption}, {"from_name", "Qorval"}, {"reply_email", ""},
                {"auth", std::to_string(auth)}, {"port", port}};
    }

    // A SaveServerDefaults form: mail to mailAll only, a trap, no Slack, PagerDuty or syslog,
    // alerts after four failed checks, notices when stable and of restarts, none of configuration
    // changes; changes replace fields by name.
    static Fields DefaultsForm(const std::string& mailAll, const Fields& changes = {}) {
        // The values are picked to differ from what is answered when nothing is stored: 4 failed
        // checks against 1, mail 1 against 0, and configuration-change notices 0 against 1. A test
        // can then tell a record that took the saved defaults from one that didn't.
        Fields form = {{"is_send_mail", "1"},          {"mail_All", mailAll},
                       {"mail_Critical", ""},          {"mail_Warning", ""},
                       {"is_send_trap", "1"},          {"is_write_to_syslog", "0"},
                       {"is_send_slack", "0"},         {"slack_rulename", ""},
                       {"is_send_pagerduty", "0"},     {"pager_duty_rulename", ""},
                       {"notify_down_count", "4"},     {"notify_back_up", "1"},
                       {"notify_till_stable", "0"},    {"reminder_interval", "0"},
                       {"notify_server_restart", "1"}, {"notify_server_config_change", "0"}};
        return With(form, changes);
    }
    static Fields With(Fields fields, const Fields& changes) {
        // A change is applied only to names the form already has; one with an unknown name is
        // dropped without a sign. That is why test_to is added with push_back and not through this
        // function. If the same name occurs twice in the changes, the later value wins. The form
        // is a copy, so the caller's base form stays usable for the next case.
        for (const auto& change : changes)
            for (auto& f : fields)
                if (f.first == change.first) f.second = change.second;
        return fields;
    }

    // Must stay declared before env: members are initialised in the order of declaration, and the
    // ini text given to env is built from this name.
    std::string m_test;
    usertest::UserEnv env;
    // The administrator's session from SetUp. It goes on being used by Admin for the whole test,
    // also after other users have signed in from addresses of their own.
    std::string admin;
};

TEST_F(PrefMgrTest, EverySettingActionNeedsAllPermissions) {
    // The bits 1, 2 and 4 make a user with some rights but not all of them, which is the
    // interesting case: a check for any single one of these bits would let this user through.
    const std::string viewer = User("viewer", 1 | 2 | 4);
    ASSERT_FALSE(viewer.empty());
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"You don't have sufficient permission to view this page. "
              "Contact administrator to obtain permission.\"}",
              As(viewer, Pref("GetPrefDetails")));
    const std::string refusal = "{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"You don't have sufficient permission to "
                                "change these settings. Contact administrator to obtain permission.\"}";
    // The whole row is taken as one string, so a change to any of its columns shows in the later
    // comparison without naming the columns here. Settings kept elsewhere need their own checks
    // below, such as the port in the ini file.
    const std::string before = usertest::Rows(env.Prefs(), "SELECT * FROM preferences")[0];
    // New actions that change or test settings belong in this list. One spelling starts with a
    // small letter on purpose, which shows that the rights check can't be passed by writing the
    // action differently.
    for (const char* action :
         {"SaveSmtp", "SmtpTest", "SavePort", "SaveDefaultLandingPage", "SaveServerWarmUpTime",
          "SaveProcessListOptions", "SaveCSVOptions", "SaveSnmp", "SnmpTest", "SaveUpdateOptions",
          "ForcedUpdateCheck", "SaveGraphOptions", "SaveMaintenanceOptions", "saveRTOPtions",
          "SaveQueryLengthOptions", "SaveLdap", "LdapTest", "SaveGeneralSettings", "SlackTest", "SaveSlack",
          "PagerDutyTest", "SavePagerDuty", "SaveAlertFormat", "SaveSysLog", "DeleteSlackRule",
          "DeletePagerDutyRule", "GetAllSlackDetails", "GetAllPagerDutyDetails", "SaveServerDefaults"}) {
        SCOPED_TRACE(action);
        // One form serves every action in the list. It carries usable values for several of them,
        // so that an action running in spite of the refusal would have something to store or to
        // contact, and the checks after the loop would notice it.
        EXPECT_EQ(refusal, As(viewer, Pref(action, {{"qorvalport", "5556"},
                                                    {"slack_webhookurl", qvtest::HttpUrl(m_test, false, "/slack")},
                                                    {"slack_channel", "ops"}, {"pd_servicekey", "k"},
                                                    {"disabledatacollection", "1"}, {"slack_rule", "ops"},
                                                    {"ldap_host", "127.0.0.1"}, {"ldap_server_port", "389"}})));
    }
    // Nothing was stored, nothing was asked.
    EXPECT_EQ(before, usertest::Rows(env.Prefs(), "SELECT * FROM preferences")[0]);
    // The port is written to the ini file, as the saver test shows, so the comparison of the
    // preferences row alone would miss it.
    EXPECT_EQ(std::string::npos, env.Ini().find("Port=5556"));
    EXPECT_TRUE(qvtest::HttpRecord(m_test).empty());
    EXPECT_EQ(0, g_ConfigMgr->GetDisableAllDataCollection());
    // Reading the rule lists stays open: the server form shows them.
    EXPECT_EQ("SUCCESS", Status(As(viewer, Pref("GetSlackRuleList"))));
}

TEST_F(PrefMgrTest, SaversStoreValidatedValues) {
    // The cases run in order in one environment, and the values checked after the loop are what
    // all of them leave behind. Refused values stand next to accepted ones for the same setting:
    // the port takes 5556, then refuses abc and 70000 (above 65535), and must still be 5556 at the
    // end. The texts are compared whole, and some of them end in a space.
    struct Case {
        const char* action;
        Fields fields;
        const char* status;
        const char* text;
    } cases[] = {
        {"SavePort", {{"qorvalport", "5556"}}, "SUCCESS",
         "Saved successfully. <br />Note that the changes would take effect only after you restart Qorval! "},
        {"SavePort", {{"qorvalport", "abc"}}, "FAILURE", "Unable to reset Port!"},
        {"SavePort", {{"qorvalport", "70000"}}, "FAILURE", "Unable to reset Port!"},
        {"SaveQueryLengthOptions", {{"querylengthlimit", "-5"}}, "FAILURE",
         "Cannot set querty truncation to 0 or a less than 0!"},
        {"savequerylengthoptions", {{"querylengthlimit", "20000"}}, "SUCCESS", "Saved successfully!"},
        {"SaveRTOPtions", {{"slowquerttime", "0"}}, "FAILURE", "Cannot set slow quertime to 0 (zero)!"},
        {"SaveRTOPtions", {{"slowquerttime", "7"}}, "SUCCESS", "Saved successfully!"},
        {"SaveGeneralSettings", {{"free_disk_threashold", "0"}}, "FAILURE", "Cannot set free disk threshold to zero!"},
        {"SaveGeneralSettings", {{"free_disk_threashold", "3"}}, "SUCCESS", "Saved successfully!"},
        {"SaveServerWarmUpTime", {{"interval", "2"}, {"unit", "Hour(s)"}}, "SUCCESS", "Saved successfully! "},
        {"SaveServerWarmUpTime", {{"interval", "x"}, {"unit", "Hour(s)"}}, "FAILURE",
         "Unable to reset server warm-up time!"},
        {"SaveUpdateOptions", {{"auto_update_check", "2"}}, "FAILURE", "Unable to save update options!"},
        {"SaveUpdateOptions", {{"auto_update_check", "0"}}, "SUCCESS", "Saved successfully! "},
        {"SaveMaintenanceOptions", {{"disabledatacollection", "yes"}, {"disablenotification", "0"}}, "FAILURE",
         "Unable to save maintenance options!"},
        {"SaveCSVOptions", {{"fieldseparator", ";"}, {"lineterminator", "\\r\\n"}}, "SUCCESS", "Saved successfully! "},
        {"SaveAlertFormat", {{"alert_subject", "Alert on $SERVER"}}, "SUCCESS", "Saved successfully!"},
        {"SaveDefaultLandingPage", {{"defaultpage", "dashboard"}}, "SUCCESS", "Saved successfully! "},
    };
    for (const Case& c : cases) {
        // The trace takes the value of the first field to tell apart cases with the same action,
        // so a case must have at least one field.
        SCOPED_TRACE(std::string(c.action) + " " + c.fields[0].second);
        const std::string reply = Admin(Pref(c.action, c.fields));
        EXPECT_EQ(c.status, Status(reply)) << reply;
        EXPECT_EQ(c.text, Text(reply));
    }
    // The line end is part of the search, so a longer number that merely begins with 5556 would
    // not match.
    EXPECT_NE(std::string::npos, env.Ini().find("Port=5556\r\n")) << env.Ini();
    EXPECT_EQ(20000, g_ConfigMgr->GetQueryTruncationLimit());
    EXPECT_EQ(7, g_ConfigMgr->GetRtSlowQueryTime());
    EXPECT_EQ(3, g_ConfigMgr->GetFreeDiskThreshold());
    // The interval is stored in seconds: 2 with the unit Hour(s) is 2 * 3600 = 7200. The refused
    // case with the interval x came afterwards and must not have reset it.
    EXPECT_EQ(7200, g_ConfigMgr->GetServerWarmupTime());
    EXPECT_EQ(0, g_ConfigMgr->GetAutoUpdateCheck());
    qxString text;
    g_ConfigMgr->GetAlertSubject(text);
    EXPECT_STREQ("Alert on $SERVER", text.GetText());
    // The maintenance case sent "yes", which is neither 0 nor 1, and was refused as a whole, so
    // collection is still on.
    EXPECT_EQ(0, g_ConfigMgr->GetDisableAllDataCollection());
}

TEST_F(PrefMgrTest, PreferencesAnswerMasksAndKeepStoredSecrets) {
    // The settings are put in through the configuration manager and not through the savers, so
    // this part depends only on how stored values are shown, not on how a form is read.
    SmtpDetails smtp;
    smtp.host.SetAs("mail.example.test");
    smtp.port = 25;
    smtp.acc_name.SetAs("mailer");
    smtp.acc_pwd.SetAs("smtp secret");
    smtp.from_email.SetAs("qorval@example.test");
    smtp.encryption.SetAs("tls");
    smtp.is_email_notification = 1;
    ASSERT_EQ(1, g_ConfigMgr->SetSmtpDetails(smtp));
    SnmpDetails snmp;
    snmp.snmp_target.SetAs("127.0.0.1");
    snmp.snmp_port = 162;
    snmp.snmp_community.SetAs("secret-community");
    snmp.snmp_version = 2;
    snmp.is_snmp_notification = 1;
    ASSERT_EQ(1, g_ConfigMgr->SetSnmpDetails(snmp));

    const std::string reply = Admin(Pref("GetPrefDetails"));
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    const std::string body = Response(reply);
    // A find result of 0 means the body starts with this text. The password is shown as ten
    // asterisks whatever its length; the stored one has eleven characters, so the mask doesn't
    // give the length away.
    EXPECT_EQ(0u, body.find("{\"IsExists\":\"1\",\r\n\"AccName\":\"mailer\",\r\n\"AccPwd\":\"**********\",\r\n"))
        << body;
    EXPECT_NE(std::string::npos, body.find("\"snmp_community\":\"**********\",\r\n"));
    EXPECT_NE(std::string::npos, body.find("\"IsSendToSlack\" :\"0\",\r\n\"IsSendToPagerDuty\" :\"0\",\r\n"));
    EXPECT_NE(std::string::npos, body.find("\"IsLdapExists\":\"0\",\r\n\"QorvalPort\":\""));
    // No save has touched the query length here, so this is the value that applies without one.
    // The closing brace in the search also shows that the member is the last of the object.
    EXPECT_NE(std::string::npos, body.find("\"MaxQueryLength\":\"10000\"}"));
    // The search runs over the whole reply and not just the two masked members, so a secret that
    // turned up under another name would be found too.
    for (const char* secret : {"smtp secret", "secret-community"}) EXPECT_EQ(std::string::npos, reply.find(secret));
    // The members keep their order.
    size_t last = 0;
    // Each name is searched from the start of the body and its position must be greater than the
    // one before. A missing name ends the test at once, because npos would otherwise be taken as
    // the last position and make the names after it fail as well. The quotes keep a name from
    // matching inside a longer one.
    for (const char* name : {"\"ReplyEmail\"", "\"IsSnmpExists\"", "\"snmp_format\"", "\"IsSendToSlack\"",
                             "\"IsLdapExists\"", "\"QorvalPort\"", "\"DataPath\"", "\"GraphLineColor4\"",
                             "\"CSVLineTerminator\"", "\"FreeDiskThreashold\"", "\"IsWriteToSysLog\"",
                             "\"MaxQueryLength\""}) {
        size_t at = body.find(name);
        ASSERT_NE(std::string::npos, at) << name;
        EXPECT_LT(last, at) << name;
        last = at;
    }

    // The masks posted back for the same endpoint keep the stored secrets (the host's letter
    // case does not make another endpoint).
    EXPECT_EQ("Saved successfully!",
              Text(Admin(Pref("SaveSmtp", {{"IsMailNotification", "1"}, {"acc_name", "mailer"},
                                           {"acc_pwd", "**********"}, {"smtp_password_unmasked", "0"},
                                           {"from_email", "alerts@example.test"}, {"host", "MAIL.example.test"},
                                           {"encryption", "tls"}, {"auth", "1"}, {"port", "25"}}))));
    // The trap form has no flag that says whether the community was typed, unlike the mail form,
    // so the mask text itself stands for keeping the stored one.
    EXPECT_EQ("Saved successfully! ",
              Text(Admin(Pref("SaveSnmp", {{"snmp_target", "127.0.0.1"}, {"snmp_community", "**********"},
                                           {"snmp_port", "162"}, {"snmp_version", "2"}, {"snmp_format", "[$NAME]"},
                                           {"IsTrapNotification", "1"}}))));
    SmtpDetails storedSmtp;
    SnmpDetails storedSnmp;
    ASSERT_EQ(1, g_ConfigMgr->GetSmtpDetails(storedSmtp));
    ASSERT_EQ(1, g_ConfigMgr->GetSnmpDetails(storedSnmp));
    // The secret alone wouldn't prove much, since a save that did nothing would keep it too. The
    // new sender address and the new trap format show that both forms really were stored around
    // the kept secrets.
    EXPECT_STREQ("smtp secret", storedSmtp.acc_pwd.GetText());
    EXPECT_STREQ("alerts@example.test", storedSmtp.from_email.GetText());
    EXPECT_STREQ("secret-community", storedSnmp.snmp_community.GetText());
    EXPECT_STREQ("[$NAME]", storedSnmp.snmp_format.GetText());
    // A new community replaces it, also for another target.
    Admin(Pref("SaveSnmp", {{"snmp_target", "127.0.0.2"}, {"snmp_community", "other"}, {"snmp_version", "2"}}));
    ASSERT_EQ(1, g_ConfigMgr->GetSnmpDetails(storedSnmp));
    EXPECT_STREQ("other", storedSnmp.snmp_community.GetText());
}

TEST_F(PrefMgrTest, TestMailOverEverySecurityAndFailures) {
    QV_REQUIRE_PEER("smtp");
    // The three kinds of security are each tried without and with authentication. STARTTLS and SSL
    // have ports of their own at the mail peer, so the port key and the encryption must be changed
    // together.
    struct Case {
        const char* portKey;
        const char* encryption;
        int auth;
    } cases[] = {{"SMTP_PORT", "notls", 0},  {"SMTP_PORT", "notls", 1}, {"SMTP_STARTTLS_PORT", "tls", 0},
                 {"SMTP_STARTTLS_PORT", "tls", 1}, {"SMTPS_PORT", "ssl", 0}, {"SMTPS_PORT", "ssl", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encryption) + " auth " + std::to_string(c.auth));
        // With no recipients given and none saved, the mail goes to the sender's own address. A
        // fresh address for each case lets the sink be searched for exactly this mail, whatever
        // earlier cases or runs left in it.
        const std::string from = qvtest::UniqueName("smtptest") + "@example.test";
        const std::string reply =
            Admin(Pref("SmtpTest", SmtpForm(std::to_string(PeerPort(c.portKey)), c.encryption, c.auth, from)));
        EXPECT_EQ("SUCCESS", Status(reply)) << reply;
        EXPECT_EQ("Test mail sent successfully to " + from + "!", Text(reply));
        const std::vector<std::string> mails = qvtest::SinkMailsTo(from);
        // Exactly one mail, so a mail sent twice fails as well. The check must be fatal because
        // the next line reads the first element.
        ASSERT_EQ(1u, mails.size());
        EXPECT_NE(std::string::npos, mails[0].find("Subject: Ulmira test mail!\r\n")) << mails[0];
    }
    // A closed port: the mail client's text.
    const std::string reply =
        Admin(Pref("SmtpTest", SmtpForm(std::to_string(ClosedPort()), "notls", 0, "x@example.test")));
    EXPECT_EQ("FAILURE", Status(reply));
    // The words come from the mail client and may differ between its releases, so the test asks
    // only for some text and that the same text is in the log.
    EXPECT_FALSE(Text(reply).empty());
    EXPECT_TRUE(env.Logged("prefmgr.cpp", Text(reply))) << env.Log();

    // A saved form answers the Part's text; a masked password keeps the stored one for the test.
    EXPECT_EQ("Saved successfully!", Text(Admin(Pref("SaveSmtp", SmtpForm(std::to_string(PeerPort("SMTP_PORT")),
                                                                            "notls", 1, "saved@example.test")))));
    // Port, security, host and account are those of the form saved just before, so the mask may
    // stand for the stored password. The sender address is different and that is allowed, since it
    // isn't part of the endpoint. Authentication is on, so the sink has to accept the password
    // that was filled in.
    Fields masked = SmtpForm(std::to_string(PeerPort("SMTP_PORT")), "notls", 1, "");
    const std::string from = qvtest::UniqueName("masked") + "@example.test";
    for (auto& f : masked) {
        if (f.first == "acc_pwd") f.second = "**********";
        if (f.first == "smtp_password_unmasked") f.second = "0";
        if (f.first == "from_email") f.second = from;
    }
    EXPECT_EQ("SUCCESS", Status(Admin(Pref("SmtpTest", masked))));
    EXPECT_EQ(1u, qvtest::SinkMailsTo(from).size());
}

// The test mail goes to the recipients being edited (the sender's own address when none are
// given) and says what it is, which Qorval sent it and when; a list with a non-address in it is
// refused before anything is sent.
TEST_F(PrefMgrTest, TestMailRecipientsAndBody) {
    QV_REQUIRE_PEER("smtp");
    const std::string port = std::to_string(PeerPort("SMTP_PORT"));
    const std::string a = qvtest::UniqueName("testto-a") + "@example.test";
    const std::string b = qvtest::UniqueName("testto-b") + "@example.test";
    // The first case shows the clean-up of the list: spaces around an address are removed and the
    // empty entry between the two commas is dropped, so " a ,,b " becomes "a, b" in the answer and
    // in the mail. An empty sentTo stands for the sender and is filled in by the loop, which is
    // why the loop's variable isn't const.
    struct Case {
        std::string label, from, testTo, sentTo;
        std::vector<std::string> receivers;
    } cases[] = {
        {"two recipients", qvtest::UniqueName("from1") + "@example.test", " " + a + " ,," + b + " ", a + ", " + b, {a, b}},
        {"none given: the sender", qvtest::UniqueName("from2") + "@example.test", " ", "", {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.sentTo.empty()) {
            c.sentTo = c.from;
            c.receivers = {c.from};
        }
        Fields form = SmtpForm(port, "notls", 0, c.from);
        // Appended, because With can only replace names that SmtpForm already produced.
        form.push_back({"test_to", c.testTo});
        const std::string reply = Admin(Pref("SmtpTest", form));
        EXPECT_EQ("SUCCESS", Status(reply)) << reply;
        EXPECT_EQ("Test mail sent successfully to " + c.sentTo + "!", Text(reply));
        for (const std::string& receiver : c.receivers) {
            // Both receivers must get a mail of their own; the body is then checked for each,
            // since it names the complete list and not just the receiver.
            const std::vector<std::string> mails = qvtest::SinkMailsTo(receiver);
            ASSERT_EQ(1u, mails.size()) << receiver;
            // The mail is quoted-printable, where long lines are broken and some characters are
            // written as codes, so the phrases can be found reliably only after decoding.
            const std::string body = notifytest::QpDecode(mails[0]);
            // The expected pieces leave out what changes from run to run: the host name after
            // "Qorval on" isn't compared, the address in brackets is checked by its ending port,
            // and the time by the first two digits of the year and its zone. The HTML sentence and
            // multipart/alternative show that both forms of the text are in the mail.
            for (const std::string& piece : std::vector<std::string>{std::string("This is a test mail from Qorval.\r\n"), std::string("Settings page"),
                  "Sent by: Qorval on ", ":" + std::to_string(g_ConfigMgr->GetPort()) + ")", std::string("Sent at: 20"),
                  std::string(" UTC\r\n"), "Sent to: " + c.sentTo + "\r\n",
                  std::string("<p>This is a test mail from Qorval.</p>"), std::string("multipart/alternative")})
                EXPECT_NE(std::string::npos, body.find(piece)) << piece << "\n" << body;
        }
        if (c.receivers.size() > 1) {
            EXPECT_TRUE(qvtest::SinkMailsTo(c.from).empty()) << "not to the sender";
        }
    }
    // The bad lists cover a name with no domain, a domain with no name, a missing part at either
    // side, a semicolon as separator, a display name with angle brackets, and a line break that
    // would begin another mail header. The list is refused as a whole, even when it also holds a
    // good address.
    for (const char* bad : {"ops", "ops@", "@example.test", "a@example.test; b@example.test",
                            "\"Ops\" <ops@example.test>", "a@example.test\r\nBcc: x@example.test"}) {
        SCOPED_TRACE(bad);
        const std::string from = qvtest::UniqueName("refused") + "@example.test";
        Fields form = SmtpForm(port, "notls", 0, from);
        form.push_back({"test_to", bad});
        const std::string reply = Admin(Pref("SmtpTest", form));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ("Enter the test mail's recipients as mail addresses separated by commas.", Text(reply));
        // The sender is where the mail would go if the bad list were simply ignored, so an empty
        // result shows that the refusal didn't fall back to that address.
        EXPECT_TRUE(qvtest::SinkMailsTo(from).empty());
    }
}

// The test mail and the PagerDuty test name this server by the address its web port listens on,
// https when the port has a certificate.
TEST_F(PrefMgrTest, TestNoticesLinkToThisServer) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("http");
    ASSERT_TRUE(qvtest::SetHttpRules(m_test, R"([{"method":"POST","path":"/events","body":{"status":"success"}}])"));
    {
        // The settings are added after the environment has started and no reload follows, so the
        // expected link appears only if they are read from the file after this point. The stream
        // has its own block so that it is closed, and the text written out, before the first
        // request. The leading line break ends a last line that may have none.
        std::ofstream ini(env.ConfigDir() + "/Qorval.ini", std::ios::binary | std::ios::app);
        ini << "\r\nListen_address=127.0.0.1\r\nHttps_cert_file=/etc/qorval/web.pem\r\nHttps_key_file=/etc/qorval/web.key\r\n";
    }
    // The port comes from the running configuration and not from the ini text, as the test doesn't
    // set one.
    const std::string url = "https://127.0.0.1:" + std::to_string(g_ConfigMgr->GetPort());
    const std::string from = qvtest::UniqueName("link") + "@example.test";
    EXPECT_EQ("SUCCESS", Status(Admin(Pref("SmtpTest", SmtpForm(std::to_string(PeerPort("SMTP_PORT")), "notls", 0, from)))));
    const std::vector<std::string> mails = qvtest::SinkMailsTo(from);
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos, notifytest::QpDecode(mails[0]).find(" (" + url + ")\r\n")) << mails[0];

    EXPECT_EQ("SUCCESS", Status(Admin(Pref("PagerDutyTest", {{"pd_servicekey", "key-1"}}))));
    const std::vector<std::string> posts = notifytest::Posts(m_test, "/events");
    // One notice must make one post. The check is fatal because the body is then taken from the
    // first element.
    ASSERT_EQ(1u, posts.size());
    Json::Value event;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(posts[0]);
    // The event is parsed and the member compared, so neither the order of members nor the way
    // slashes are escaped in the JSON text matters.
    ASSERT_TRUE(Json::parseFromStream(builder, in, &event, &errors)) << posts[0];
    EXPECT_EQ(url, event["client_url"].asString());
}

// A masked secret posted back is the stored one only for the endpoint it was entered for:
// pointed anywhere else it is refused before anything connects (a listener of someone else's
// hears nothing), and nothing is stored.
TEST_F(PrefMgrTest, StoredSecretsGoOnlyToTheirEndpoint) {
    // Both sockets stay open through all refused cases, so a connection or trap made by any of
    // them is still waiting when they are looked at after the loop. The ports are 0 until the
    // helpers succeed, which the two assertions rely on.
    int tcpPort = 0, udpPort = 0;
    const int tcp = qvtest::ListenOnLoopback(8, tcpPort);
    const int udp = UdpOnLoopback(udpPort);
    ASSERT_GT(tcpPort, 0);
    ASSERT_GT(udpPort, 0);
    const std::string other = std::to_string(tcpPort);

    // The three stored endpoints use fixed ports, 2525, 2389 and 2162, that differ from those of
    // the listeners. The masked forms below start from these same forms, so one that is left
    // unchanged still names the stored endpoint.
    const Fields smtp = SmtpForm("2525", "notls", 1, "saved@example.test");
    ASSERT_EQ("Saved successfully!", Text(Admin(Pref("SaveSmtp", smtp))));
    const Fields ldap = {{"ldap_host", "127.0.0.1"},          {"ldap_server_port", "2389"},
                         {"ldap_encryption", "starttls"},     {"ldap_anonymous_binds", "0"},
                         {"ldap_server_dn", "cn=reader,dc=x"}, {"ldap_server_dn_password", "bind secret"},
                         {"ldap_password_unmasked", "1"},     {"ldap_authentication_mode", "bindasuser"},
                         {"ldap_cacertificate", "CA one"},    {"ldap_cert_unmasked", "1"},
                         {"ldap_user_search_base", "dc=x"},   {"ldap_user_search_attribute", "uid"}};
    ASSERT_EQ("Saved successfully!", Text(Admin(Pref("SaveLdap", ldap))));
    const Fields snmp = {{"snmp_target", "127.0.0.1"}, {"snmp_community", "community secret"}, {"snmp_port", "2162"},
                         {"snmp_version", "2"},        {"IsTrapNotification", "1"}};
    ASSERT_EQ("Saved successfully! ", Text(Admin(Pref("SaveSnmp", snmp))));

    // The mail password and the community are masked by ten asterisks, the LDAP bind password by
    // nine. Where a form has a flag for a typed secret, it is set to 0 along with the mask. The
    // LDAP certificate also gets its flag cleared, though its text stays in the form.
    const Fields smtpMasked = With(smtp, {{"acc_pwd", "**********"}, {"smtp_password_unmasked", "0"}});
    const Fields ldapMasked =
        With(ldap, {{"ldap_server_dn_password", "*********"}, {"ldap_password_unmasked", "0"}, {"ldap_cert_unmasked", "0"}});
    const Fields snmpMasked = With(snmp, {{"snmp_community", "**********"}});
    const std::string again = " again: a stored secret is kept only for the endpoint it was stored for.";
    // A case changes one part of the endpoint and leaves the rest as stored, so each part is shown
    // to count by itself. Besides host and port these are the encryption, the account or bind DN,
    // the SNMP version and the LDAP CA, since another CA means that another server could be
    // accepted. The three port cases lead to the open listeners.
    struct Case {
        const char* label;
        const char* save;
        const char* test;
        Fields form;
        const char* secret;
    } cases[] = {
        {"SMTP port", "SaveSmtp", "SmtpTest", With(smtpMasked, {{"port", other}}), "SMTP password"},
        {"SMTP host", "SaveSmtp", "SmtpTest", With(smtpMasked, {{"host", "127.0.0.2"}}), "SMTP password"},
        {"SMTP security", "SaveSmtp", "SmtpTest", With(smtpMasked, {{"encryption", "tls"}}), "SMTP password"},
        {"SMTP account", "SaveSmtp", "SmtpTest", With(smtpMasked, {{"acc_name", "someone"}}), "SMTP password"},
        {"LDAP port", "SaveLdap", "LdapTest", With(ldapMasked, {{"ldap_server_port", other}}), "LDAP bind password"},
        {"LDAP host", "SaveLdap", "LdapTest", With(ldapMasked, {{"ldap_host", "127.0.0.2"}}), "LDAP bind password"},
        {"LDAP encryption", "SaveLdap", "LdapTest", With(ldapMasked, {{"ldap_encryption", "noencryption"}}),
         "LDAP bind password"},
        {"LDAP bind DN", "SaveLdap", "LdapTest", With(ldapMasked, {{"ldap_server_dn", "cn=admin,dc=x"}}),
         "LDAP bind password"},
        {"LDAP CA", "SaveLdap", "LdapTest",
         With(ldapMasked, {{"ldap_cacertificate", "CA two"}, {"ldap_cert_unmasked", "1"}}), "LDAP bind password"},
        {"SNMP port", "SaveSnmp", "SnmpTest", With(snmpMasked, {{"snmp_port", std::to_string(udpPort)}}),
         "SNMP community"},
        {"SNMP version", "SaveSnmp", "SnmpTest", With(snmpMasked, {{"snmp_version", "1"}}), "SNMP community"},
    };
    // Taken after the three saves succeeded, so it is the state that the refusals have to keep.
    const std::string prefs = usertest::Rows(env.Prefs(), "SELECT * FROM preferences")[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Saving and testing must give the same refusal. If only the test refused, the new
        // endpoint could be saved with the old secret and then be used by the next real notice.
        for (const char* action : {c.save, c.test}) {
            const std::string reply = Admin(Pref(action, c.form));
            EXPECT_EQ("FAILURE", Status(reply)) << action;
            EXPECT_EQ(std::string("Please enter the ") + c.secret + again, Text(reply)) << action;
        }
        EXPECT_TRUE(env.Logged("prefmgr.cpp", std::string("Please enter the ") + c.secret + again)) << env.Log();
    }
    EXPECT_FALSE(Knocked(tcp)) << "a refused test connected";
    EXPECT_FALSE(Knocked(udp)) << "a refused test sent a trap";
    close(tcp);
    close(udp);
    SmtpDetails storedSmtp;
    LdapDetails storedLdap;
    SnmpDetails storedSnmp;
    ASSERT_EQ(1, g_ConfigMgr->GetSmtpDetails(storedSmtp));
    ASSERT_EQ(1, g_ConfigMgr->GetLdapDetails(storedLdap));
    ASSERT_EQ(1, g_ConfigMgr->GetSnmpDetails(storedSnmp));
    // These are the values from the first saves; a refused save that had stored its form without
    // the secret would show here as another port, bind DN or certificate.
    EXPECT_EQ(2525, storedSmtp.port);
    EXPECT_EQ(2389, storedLdap.ldap_port);
    EXPECT_STREQ("cn=reader,dc=x", storedLdap.user_dn.GetText());
    EXPECT_STREQ("CA one", storedLdap.ldap_cacertificate.GetText());
    EXPECT_EQ(2162, storedSnmp.snmp_port);

    // The unchanged endpoint keeps them (the CA typed again as it is stored, the host in another
    // letter case).
    EXPECT_EQ("Saved successfully!",
              Text(Admin(Pref("SaveLdap", With(ldapMasked, {{"ldap_cert_unmasked", "1"}, {"ldap_host", "127.0.0.1"},
                                                            {"ldap_user_search_base", "ou=people,dc=x"}})))));
    // The search base differs from the stored one and was taken over, so this save did its work
    // while it kept the bind password. Search settings are not part of the endpoint.
    ASSERT_EQ(1, g_ConfigMgr->GetLdapDetails(storedLdap));
    EXPECT_STREQ("bind secret", storedLdap.user_dn_password.GetText());
    EXPECT_STREQ("ou=people,dc=x", storedLdap.user_search_base.GetText());
    // A new endpoint with the secret typed again takes the new one.
    EXPECT_EQ("Saved successfully!", Text(Admin(Pref("SaveSmtp", With(smtp, {{"port", "2526"}, {"acc_pwd", "new pw"}})))));
    // smtp_password_unmasked is still 1 in the base form, so "new pw" counts as typed and the
    // changed port 2526 is accepted.
    ASSERT_EQ(1, g_ConfigMgr->GetSmtpDetails(storedSmtp));
    EXPECT_STREQ("new pw", storedSmtp.acc_pwd.GetText());
    // A new endpoint that does not authenticate keeps no password at all.
    EXPECT_EQ("Saved successfully!",
              Text(Admin(Pref("SaveSmtp", With(smtpMasked, {{"port", "2527"}, {"auth", "0"}})))));
    // With auth at 0 no password is needed, so the mask is no reason to refuse the new port 2527.
    // The stored password must be emptied all the same: if it stayed, it would now belong to an
    // endpoint it was not entered for.
    ASSERT_EQ(1, g_ConfigMgr->GetSmtpDetails(storedSmtp));
    EXPECT_EQ(2527, storedSmtp.port);
    EXPECT_STREQ("", storedSmtp.acc_pwd.GetText());
    // The row is compared again after the accepted LDAP and SMTP saves as well, so those settings
    // are not expected to change anything in it.
    EXPECT_EQ(prefs, usertest::Rows(env.Prefs(), "SELECT * FROM preferences")[0]);
}

TEST_F(PrefMgrTest, UnknownLdapEncryptionIsRefused) {
    // Anonymous binds need no password, so a refusal in this test can only be about the encryption
    // and not about a missing or masked secret.
    const Fields ldap = {{"ldap_host", "127.0.0.1"},       {"ldap_server_port", "2389"},
                         {"ldap_encryption", "ldaps"},     {"ldap_anonymous_binds", "1"},
                         {"ldap_authentication_mode", "bindasuser"}, {"ldap_user_search_base", "dc=x"}};
    ASSERT_EQ("Saved successfully!", Text(Admin(Pref("SaveLdap", ldap))));
    // The words must match exactly. StartTLS fails on its letter case alone, and tls and ssl are
    // words of the mail form that don't carry over to this one. An empty value is refused too and
    // doesn't mean noencryption.
    for (const char* encryption : {"tls", "StartTLS", "", "ssl"}) {
        SCOPED_TRACE(encryption);
        for (const char* action : {"SaveLdap", "LdapTest"}) {
            const std::string reply = Admin(Pref(action, With(ldap, {{"ldap_encryption", encryption}})));
            EXPECT_EQ("FAILURE", Status(reply)) << action;
            EXPECT_EQ("LDAP encryption must be noencryption, ldaps or starttls!", Text(reply)) << action;
        }
    }
    LdapDetails stored;
    ASSERT_EQ(1, g_ConfigMgr->GetLdapDetails(stored));
    // The stored mode 1 stands for ldaps, the value saved at the start; the eight refused requests
    // must have left it alone.
    EXPECT_EQ(1, stored.ldap_encryption);
    // A stored mode of none of the three is shown as no choice, not as one of them.
    stored.ldap_encryption = 7;
    // Stored directly, because the saver would not let a mode outside the three through. An empty
    // value on the page makes the user choose again, where showing noencryption could lead to an
    // unencrypted save that nobody asked for.
    ASSERT_EQ(1, g_ConfigMgr->SetLdapDetails(stored));
    const std::string body = Response(Admin(Pref("GetPrefDetails")));
    EXPECT_NE(std::string::npos, body.find("\"LdapEncryption\":\"\",\r\n")) << body;
}

TEST_F(PrefMgrTest, TestTrapCarriesTheTextOfItsVersion) {
    QV_REQUIRE_PEER("snmptrap");
    // snmptrapd writes the text's line break as it is: count whole texts in the log.
    auto count = [](const std::string& text) {
        // The file is read again at every call, as snmptrapd goes on writing to it while the test
        // waits.
        const std::string log = qvtest::ReadFile(Peer("SNMPTRAP_FILE"));
        size_t n = 0;
        // The search goes on one character after the last hit, and npos ends it. A log without the
        // text gives 0.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    for (const char* version : {"2", "1"}) {
        SCOPED_TRACE(version);
        // The version field 1 gives v1 in the text, and 2 gives v2c. The line break is part of the
        // text that is looked for, so half a message doesn't count.
        const std::string text = std::string("This is a SNMP ") + (version[0] == '1' ? "v1" : "v2c") +
                                 " test trap!\nIf you see this message, you have correctly configured SNMP for Ulmira.";
        // The log may already hold the same text from earlier runs, so the test counts from here
        // and doesn't expect a fixed number.
        const size_t before = count(text);
        const std::string reply = Admin(Pref("SnmpTest", {{"snmp_target", "127.0.0.1"},
                                                          {"snmp_community", Peer("SNMPTRAP_COMMUNITY")},
                                                          {"snmp_port", std::to_string(PeerPort("SNMPTRAP_PORT"))},
                                                          {"snmp_version", version}, {"IsTrapNotification", "1"}}));
        EXPECT_EQ("Test trap sent successfully!", Text(reply));
        // A trap goes over UDP and is not confirmed, so the success answer says only that it was
        // sent. The log is therefore polled with a limit. The count must become exactly one more
        // than before, and a trap that arrived twice before the first look would fail.
        EXPECT_TRUE(qvtest::WaitUntil([&] { return count(text) == before + 1; }, 10));
    }
}

TEST_F(PrefMgrTest, LdapTestAndSave) {
    QV_REQUIRE_PEER("ldap");
    const std::string ca = qvtest::ReadFile(Peer("CA_CERT"));
    // The local hash belongs to another password than the directory's. The login at the end of the
    // test can therefore succeed only if the directory was asked, and not by a fallback to the
    // local hash.
    env.AddUser(FixtureUser{"qv-plain", usertest::Md5Hex("not the directory password"), "ldapauth"});
    UserMgr::FreeUserStore();
    UserMgr load(nullptr, 0);
    auto form = [&](const char* encryption, const char* portKey, const std::string& password,
                    const std::string& caText) {
        // The order of the fields matters here: later lines change them by index, with 0 for the
        // host, 6 for the password's typed flag and 9 for the certificate's. A field inserted in
        // between would silently change the wrong one.
        return Fields{{"ldap_host", "127.0.0.1"},
                      {"ldap_server_port", std::to_string(PeerPort(portKey))},
                      {"ldap_encryption", encryption},
                      {"ldap_anonymous_binds", "0"},
                      {"ldap_server_dn", Peer("LDAP_ADMIN_DN")},
                      {"ldap_server_dn_password", password},
                      {"ldap_password_unmasked", "1"},
                      {"ldap_authentication_mode", "bindasuser"},
                      {"ldap_cacertificate", caText},
                      {"ldap_cert_unmasked", "1"},
                      {"ldap_user_search_base", Peer("LDAP_PEOPLE_DN")},
                      {"ldap_user_search_attribute", "uid"}};
    };
    const std::string good = Peer("LDAP_ADMIN_PASSWORD");
    // starttls uses the plain LDAP port, because the connection starts unencrypted and is upgraded
    // afterwards; ldaps needs a port of its own.
    for (auto c : {std::make_pair("noencryption", "LDAP_PORT"), std::make_pair("ldaps", "LDAPS_PORT"),
                   std::make_pair("starttls", "LDAP_PORT")}) {
        SCOPED_TRACE(c.first);
        const std::string reply = Admin(Pref("LdapTest", form(c.first, c.second, good, ca)));
        EXPECT_EQ("Test connection successful", Text(reply)) << reply;
    }
    const std::string wrong = Admin(Pref("LdapTest", form("noencryption", "LDAP_PORT", "wrong", ca)));
    EXPECT_EQ("FAILURE", Status(wrong));
    // Only the start is compared, since the reason after the dash comes from the directory or its
    // client library.
    EXPECT_EQ(0u, Text(wrong).find("Test connection unsuccessful - ")) << wrong;
    // The bind password is right here, so what makes the test fail is the certificate authority,
    // which isn't the one that signed the server's certificate. It shows that the certificate is
    // really checked.
    const std::string foreign = Admin(Pref("LdapTest", form("ldaps", "LDAPS_PORT", good,
                                                          qvtest::ReadFile(Peer("OTHER_CA_CERT")))));
    EXPECT_EQ(0u, Text(foreign).find("Test connection unsuccessful - ")) << foreign;
    Fields noHost = form("noencryption", "LDAP_PORT", good, ca);
    // Index 0 is the host. The empty host is refused with a text of its own, so it is not reported
    // as a failed connection.
    noHost[0].second = "";
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"LDAP Host details cannot be empty\"}",
              Admin(Pref("LdapTest", noHost)));

    // Saved settings reach the directory logins; the masked password keeps the stored one.
    EXPECT_EQ("Saved successfully!", Text(Admin(Pref("SaveLdap", form("noencryption", "LDAP_PORT", good, ca)))));
    Fields masked = form("noencryption", "LDAP_PORT", "*********", "");
    // Both flags are cleared: 6 says that the password is the mask, 9 that the empty certificate
    // text is not a new one. If the second stayed at 1, the save would mean to replace the
    // certificate with nothing.
    masked[6].second = "0";
    masked[9].second = "0";
    EXPECT_EQ("Saved successfully!", Text(Admin(Pref("SaveLdap", masked))));
    LdapDetails stored;
    ASSERT_EQ(1, g_ConfigMgr->GetLdapDetails(stored));
    EXPECT_EQ(good, stored.user_dn_password.GetText());
    // The stored certificate must be the beginning of the file's text, which still allows for
    // characters dropped at its end. An empty string is found at 0 as well, so the length check on
    // the next line is needed to show that the certificate was kept.
    EXPECT_EQ(0u, ca.find(stored.ldap_cacertificate.GetText()));
    EXPECT_GT(stored.ldap_cacertificate.GetLength(), 100u);
    const std::string body = Response(Admin(Pref("GetPrefDetails")));
    EXPECT_NE(std::string::npos, body.find("\"LdapUserDnPassword\":\"*********\",\r\n")) << body;
    EXPECT_EQ(std::string::npos, body.find(good));
    // The signing in uses the settings that were saved last, from the masked form, so the kept
    // bind password has to be the real one and not the asterisks.
    EXPECT_TRUE(usertest::Accepted(env.Login("qv-plain", Peer("LDAP_PLAIN_PASSWORD"), "127.0.0.42")));
}

TEST_F(PrefMgrTest, SlackAndPagerDutyTestsAndRules) {
    QV_REQUIRE_PEER("http");
    ASSERT_TRUE(qvtest::SetHttpRules(m_test, R"([
        {"method":"POST","path":"/slack/ok","body":"ok"},
        {"method":"POST","path":"/slack/bad","status":400,"body":"invalid_payload"},
        {"method":"POST","path":"/slack/empty","body":""},
        {"method":"POST","path":"/slack/lines","status":403,"body":"  no_team\u0001 here \r\nsecond line"},
        {"method":"POST","path":"/slack/long","status":500,"body":")" + std::string(300, 'x') + R"("},
        {"method":"POST","path":"/events","body":{"status":"success"}}])"));
    struct Case {
        const char* action;
        Fields fields;
        const char* status;
        std::string text;
    } cases[] = {
        {"SlackTest", {{"slack_webhookurl", qvtest::HttpUrl(m_test, false, "/slack/ok")}, {"slack_channel", "ops"}},
         "SUCCESS", "Test Message Sent successfully!"},
        {"SlackTest", {{"slack_webhookurl", qvtest::HttpUrl(m_test, false, "/slack/bad")}, {"slack_channel", "ops"}},
         "FAILURE", "Test Message Failed: Please check log file for more details! (HTTP 400: invalid_payload)"},
        // The reason is the answer's first line, without control characters, cut to 200 characters.
        {"SlackTest",
         {{"slack_webhookurl", qvtest::HttpUrl(m_test, false, "/slack/lines")}, {"slack_channel", "ops"}},
         "FAILURE", "Test Message Failed: Please check log file for more details! (HTTP 403: no_team here)"},
        {"SlackTest", {{"slack_webhookurl", qvtest::HttpUrl(m_test, false, "/slack/long")}, {"slack_channel", "ops"}},
         "FAILURE",
         "Test Message Failed: Please check log file for more details! (HTTP 500: " + std::string(200, 'x') + "...)"},
        {"SlackTest",
         {{"slack_webhookurl", qvtest::HttpUrl(m_test, false, "/slack/empty")}, {"slack_channel", "ops"}},
         "FAILURE", "Test Message Failed: no response from server!"},
        {"SlackTest", {{"slack_webhookurl", ""}, {"slack_channel", "ops"}}, "FAILURE", "Weebhook URL cannot be empty!"},
        {"SlackTest", {{"slack_webhookurl", "file:///etc/passwd"}, {"slack_channel", "ops"}}, "FAILURE",
         "Weebhook URL must begin with http:// or https://!"},
        {"PagerDutyTest", {{"pd_servicekey", "key-1"}}, "SUCCESS", "Test Notification Sent successfully!"},
        {"PagerDutyTest", {{"pd_servicekey", ""}}, "FAILURE", "Service key cannot be empty!"},
    };
    for (const Case& c : cases) {
        // The first field holds the URL or the key, which names the case well enough in a failure.
        SCOPED_TRACE(std::string(c.action) + " " + c.fields[0].second);
        const std::string reply = Admin(Pref(c.action, c.fields));
        EXPECT_EQ(c.status, Status(reply)) << reply;
        EXPECT_EQ(c.text, Text(reply));
    }
    // The log line has the answer's text but not the status, which is shown only in the reply to
    // the page.
    EXPECT_TRUE(env.Logged("prefmgr.cpp", "SlackTest: Test Message Failed -- invalid_payload!")) << env.Log();
    std::string slackBody, eventBody;
    // The record has the requests of all cases so far, so they are sorted by path. The later of
    // two matching lines would win, but a single case posts to each of these two paths.
    for (const std::string& line : qvtest::HttpRecord(m_test)) {
        if (line.find("/slack/ok") != std::string::npos) slackBody = line;
        if (line.find("/events") != std::string::npos) eventBody = line;
    }
    // payload={"channel": "#ops" , "text": "*Ulmira Test Message.*", "mrkdwn": "true"}, form-encoded.
    EXPECT_NE(std::string::npos,
              slackBody.find("\"body\": \"payload=%7B%22channel%22%3A%20%22%23ops%22%20%2C%20%22text%22%3A%20%22*"
                             "Ulmira%20Test%20Message.*%22%2C%20%22mrkdwn%22%3A%20%22true%22%7D\""))
        << slackBody;
    EXPECT_NE(std::string::npos, eventBody.find("Test notification from Ulmira")) << eventBody;
    EXPECT_NE(std::string::npos, eventBody.find("key-1")) << eventBody;

    // Another status: the reply's message is logged.
    ASSERT_TRUE(qvtest::SetHttpRules(m_test, R"([{"method":"POST","path":"/events","status":400,
        "body":{"status":"invalid event","message":"Event object is invalid"}}])"));
    const std::string refused = Admin(Pref("PagerDutyTest", {{"pd_servicekey", "key-1"}}));
    EXPECT_EQ("FAILURE", Status(refused));
    // The page is shown the whole answer body as it came, while the log line checked below holds
    // just the message member taken from it.
    EXPECT_EQ("Test Message Failed: Please check log file for more details! (HTTP 400: {\"status\": \"invalid event\", "
              "\"message\": \"Event object is invalid\"})",
              Text(refused));
    EXPECT_TRUE(env.Logged("prefmgr.cpp", "PagerDutyTest: Test Notification Failed -- Event object is invalid!"));

    // Rules.
    EXPECT_EQ("Rule name cannot be empty!", Text(Admin(Pref("SaveSlack", {{"IsSendToSlack", "1"}, {"ruleName", ""},
                                                                          {"slackDetails", "#a|http://x/|All"}}))));
    // A named rule needs details, but the save with the name Default right after it is accepted
    // without them.
    EXPECT_EQ("Slack details cannot be empty!",
              Text(Admin(Pref("SaveSlack", {{"IsSendToSlack", "1"}, {"ruleName", "ops"}, {"slackDetails", ""}}))));
    EXPECT_EQ("Saved successfully! ",
              Text(Admin(Pref("SaveSlack", {{"IsSendToSlack", "1"}, {"ruleName", "Default"}, {"slackDetails", ""}}))));
    const std::string hook = qvtest::HttpUrl(m_test, false, "/slack/ok");
    EXPECT_EQ("Saved successfully! ", Text(Admin(Pref("SaveSlack", {{"IsSendToSlack", "1"}, {"ruleName", "ops"},
                                                                    {"slackDetails", "#ops|" + hook + "|All"}}))));
    // The switch is 0, so this save turns the channel off and doesn't keep the rule details it was
    // given.
    EXPECT_EQ("Saved successfully! ", Text(Admin(Pref("SavePagerDuty", {{"IsSendToPagerDuty", "0"},
                                                                        {"ruleName", "pd"},
                                                                        {"Details", "k1|All"}}))));
    // The record can name the rule pd although no such rule was stored; nothing checks the names
    // when a record is added directly.
    AddServer("db1", "ops", "pd");
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"Rule ops is assigned to a server, please remove it and then "
              "delete this rule.\"}",
              Admin(Pref("CheckIfSlackRuleAssigned", {{"slack_rule", "ops"}})));
    // The assignment is found in any letter case, for the rule stored as ops as well as for pd.
    // The second answer also shows that the check looks at what the servers name and not at the
    // list of rules, as pd is not in that list.
    EXPECT_EQ("FAILURE", Status(Admin(Pref("CheckIfSlackRuleAssigned", {{"slack_rule", "OPS"}}))));
    EXPECT_EQ("FAILURE", Status(Admin(Pref("CheckIfPagerDutyRuleAssigned", {{"pager_duty_rule", "PD"}}))));
    // An unassigned rule is answered with an empty JSON string, and one that doesn't exist gets
    // the same answer.
    EXPECT_EQ("\"\"", Response(Admin(Pref("CheckIfSlackRuleAssigned", {{"slack_rule", "unused"}}))));
    const std::string all = Response(Admin(Pref("GetAllSlackDetails")));
    EXPECT_EQ(0u, all.find("{ \"IsSlackExists\": \"1\" ,\r\n\"Details\": [")) << all;
    EXPECT_EQ(std::string::npos, all.find("/slack/ok")) << all;  // the URL is masked
    EXPECT_EQ("{ \"IsSlack\":\"1\", \"IsPagerDuty\":\"0\", \"IsSysLog\":\"0\", \"IsEmail\":\"0\", \"IsTrap\":\"0\"}",
              Response(Admin(Pref("GetNotificationChannelStatus"))));
    // The server still names this rule, and the delete goes through. The assignment is checked by
    // an action of its own, so a page has to ask that one first.
    EXPECT_EQ("Rule deleted successfully!", Text(Admin(Pref("DeleteSlackRule", {{"slack_rule", "ops"}}))));
    // Switch 0 saved the PagerDuty switch only: there is no rule "pd" to delete.
    EXPECT_EQ("There is no rule named pd.", Text(Admin(Pref("DeletePagerDutyRule", {{"pager_duty_rule", "pd"}}))));
    EXPECT_EQ(0, g_ConfigMgr->HasSlackRule("ops"));
    EXPECT_EQ(0, g_ConfigMgr->HasPagerDutyRule("pd"));
}

// Rule names are data and rule secrets stay hidden: names are escaped in every list and refused
// when empty or holding control characters; URLs and keys show as the bare mask, which the
// page posts back for the rows it keeps; a delete matches the name in any letter case and says
// when there is no such rule.
TEST_F(PrefMgrTest, RuleNamesAreDataAndRuleSecretsStayHidden) {
    // The quotes would end a JSON string if they weren't escaped, and the comma would split the
    // name in two if the list were joined and cut at commas.
    const std::string name = "ops \"night\", db";
    const std::string hook1 = "http://127.0.0.1:9/hook/one-secret", hook2 = "https://127.0.0.1:9/hook/two-secret";
    // The last case is the delete character, 0x7f, which is a control character although it lies
    // above the usual range below 32. The tab and the line break stand in the middle of the name,
    // so trimming the ends would not remove them.
    struct Refusal {
        const char* name;
        const char* text;
    } refusals[] = {{"", "Rule name cannot be empty!"},
                    {"ops\tnight", "Rule name cannot contain control characters!"},
                    {"ops\r\nnight", "Rule name cannot contain control characters!"},
                    {"ops\x7f", "Rule name cannot contain control characters!"}};
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.text, Text(Admin(Pref("SaveSlack", {{"IsSendToSlack", "1"}, {"ruleName", r.name},
                                                        {"slackDetails", "#a|" + hook1 + "|All"}}))));
        EXPECT_EQ(r.text, Text(Admin(Pref("SavePagerDuty", {{"IsSendToPagerDuty", "1"}, {"ruleName", r.name},
                                                            {"Details", "pdkey42|All"}}))));
    }
    // After all refusals nothing may be stored, not even a rule under a cleaned-up name.
    NotificationRuleMap rows;
    g_ConfigMgr->CopySlackRules(rows);
    EXPECT_TRUE(rows.empty());

    // The details hold one entry per recipient, separated by semicolons, and an entry is the
    // channel, the URL and the alert type with bars between them. This rule therefore has two
    // rows: #a for All and #b for Critical.
    ASSERT_EQ("Saved successfully! ",
              Text(Admin(Pref("SaveSlack", {{"IsSendToSlack", "1"}, {"ruleName", name},
                                            {"slackDetails", "#a|" + hook1 + "|All;#b|" + hook2 + "|Critical"}}))));
    ASSERT_EQ("Saved successfully! ", Text(Admin(Pref("SavePagerDuty", {{"IsSendToPagerDuty", "1"}, {"ruleName", "k2"},
                                                                        {"Details", "k2|All"}}))));
    // One name in the list, whole.
    for (const char* action : {"GetSlackRuleList", "GetPagerDutyRuleList"}) {
        const std::string list = Response(Admin(Pref(action)));
        Json::Value names;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        // Parsing proves that the list is valid JSON and gives the name back without its escapes,
        // so it can be compared with the name as it was entered.
        ASSERT_TRUE(reader->parse(list.data(), list.data() + list.size(), &names, &errors)) << list;
        ASSERT_TRUE(names.isArray());
        ASSERT_EQ(1u, names.size()) << list;
        // The fourth letter of the action tells the two lists apart: S in GetSlackRuleList, P in
        // GetPagerDutyRuleList.
        EXPECT_EQ(action[3] == 'S' ? name : "k2", names[0].asString());
    }
    // The masks show nothing of the URLs or the key, however short.
    const std::string slack = Response(Admin(Pref("GetAllSlackDetails")));
    const std::string pd = Response(Admin(Pref("GetAllPagerDutyDetails")));
    // The mask has nine letters x for a URL of any length, and it stands in the place of the whole
    // value. The channel and the alert type stay readable, as the page needs them to tell the rows
    // apart.
    EXPECT_NE(std::string::npos, slack.find("\"URL\": \"xxxxxxxxx\", \"AlertType\": \"Critical\"")) << slack;
    EXPECT_NE(std::string::npos, pd.find("\"Key\": \"xxxxxxxxx\"")) << pd;
    for (const char* part : {"secret", "hook"}) EXPECT_EQ(std::string::npos, slack.find(part)) << slack;
    // The key has just two characters, so a mask that left the last few readable would show all of
    // it.
    EXPECT_EQ(std::string::npos, pd.find("xxxxxxxxxk2")) << pd;

    // The page adds an entry: the kept rows come back masked, in the order listed, under the
    // name in another letter case; the stored URLs stay with their rows.
    const std::string upper = "OPS \"Night\", DB";
    const std::string hook3 = "http://127.0.0.1:9/hook/three";
    ASSERT_EQ("Saved successfully! ",
              Text(Admin(Pref("SaveSlack", {{"IsSendToSlack", "1"}, {"ruleName", upper},
                                            {"slackDetails", "#a|xxxxxxxxx|All;#b|xxxxxxxxx|Critical;#c|" + hook3 +
                                                                 "|All"}}))));
    // Cleared before the map is filled again, so that rows from an earlier read can't be counted
    // as stored.
    rows.clear();
    g_ConfigMgr->CopySlackRules(rows);
    std::vector<std::string> stored;
    for (const auto& row : rows) stored.push_back(row.second.rule + "|" + row.second.channel + "|" + row.second.target);
    // All three rows carry the new spelling, so the save replaced the name along with the rows.
    // The first two have their real URLs back in place of the masks, and the third has the URL
    // that was sent with it.
    EXPECT_EQ((std::vector<std::string>{upper + "|#a|" + hook1, upper + "|#b|" + hook2, upper + "|#c|" + hook3}),
              stored);
    // A single name in the table shows that the old spelling was replaced and did not stay as a
    // second rule beside the new one.
    EXPECT_EQ("1", usertest::Rows(env.Prefs(), "SELECT COUNT(DISTINCT rulename) FROM slack_details")[0]);
    // A mask with no stored row left to stand for is refused; the rule stays as it was.
    EXPECT_EQ("Unable to save Slack details!",
              Text(Admin(Pref("SaveSlack", {{"IsSendToSlack", "1"}, {"ruleName", upper},
                                            {"slackDetails", "#a|xxxxxxxxx|All;#b|xxxxxxxxx|All;#c|xxxxxxxxx|All;"
                                                             "#d|xxxxxxxxx|All"}}))));
    rows.clear();
    g_ConfigMgr->CopySlackRules(rows);
    // The rule has three rows and four masks were posted, so the last has no stored URL to take.
    // The save is refused as a whole: the three entries before it are not stored either, and #b
    // isn't changed to All.
    EXPECT_EQ(3u, rows.size());

    // Deletes: another letter case deletes the rule; an unknown rule is refused with a reason.
    EXPECT_EQ("Rule deleted successfully!", Text(Admin(Pref("DeleteSlackRule", {{"slack_rule", name}}))));
    EXPECT_EQ("Rule deleted successfully!", Text(Admin(Pref("DeletePagerDutyRule", {{"pager_duty_rule", "K2"}}))));
    // The tables are counted as well as the map in memory, because a rule removed only from memory
    // would be back after a restart.
    EXPECT_EQ("0", usertest::Rows(env.Prefs(), "SELECT COUNT(*) FROM slack_details")[0]);
    EXPECT_EQ("0", usertest::Rows(env.Prefs(), "SELECT COUNT(*) FROM pager_duty_details")[0]);
    rows.clear();
    g_ConfigMgr->CopySlackRules(rows);
    EXPECT_TRUE(rows.empty());
    for (const char* action : {"DeleteSlackRule", "DeletePagerDutyRule"}) {
        // Both field names are sent, so the same form works for either action and each reads the
        // one it knows.
        const std::string reply = Admin(Pref(action, {{"slack_rule", "nothing"}, {"pager_duty_rule", "nothing"}}));
        EXPECT_EQ("FAILURE", Status(reply)) << action;
        EXPECT_EQ("There is no rule named nothing.", Text(reply)) << action;
    }
}

TEST_F(PrefMgrTest, MaintenanceSwitchesStopAndRestartCollection) {
    // The switches apply to all servers, so there has to be one for the stop and the restart to
    // act on.
    AddServer("db1", "", "");
    EXPECT_EQ("Saved successfully! ",
              Text(Admin(Pref("SaveMaintenanceOptions", {{"disabledatacollection", "1"}, {"disablenotification", "1"}}))));
    // Read from the running configuration: the switch has to take effect with the save, without a
    // restart of the service.
    EXPECT_EQ(1, g_ConfigMgr->GetDisableAllDataCollection());
    EXPECT_EQ(1, g_ConfigMgr->GetDisableAllNotification());
    EXPECT_NE(std::string::npos, env.Log().find("Disabled notification for all servers!"));
    EXPECT_TRUE(env.Log().find("Data collection stopped for all servers!") != std::string::npos) << env.Log();
    qxString ts;
    // The time of the last change is recorded when notices are switched. The value depends on the
    // clock, so the test asks only that there is one.
    g_ConfigMgr->GetLastNotificationChangeTs(ts);
    EXPECT_GT(ts.GetLength(), 0u);
    EXPECT_EQ("Saved successfully! ",
              Text(Admin(Pref("SaveMaintenanceOptions", {{"disabledatacollection", "0"}, {"disablenotification", "0"}}))));
    EXPECT_EQ(0, g_ConfigMgr->GetDisableAllDataCollection());
    // The log still holds the lines of the first save, which say Disabled and stopped. The
    // different words make sure that these come from the second save.
    EXPECT_NE(std::string::npos, env.Log().find("Enabled notification for all servers!"));
    EXPECT_NE(std::string::npos, env.Log().find("Data collection started for all servers!"));
}

TEST_F(PrefMgrTest, PasswordChangeOfTheSessionsOwnUser) {
    // The user has one permission bit and not the full set, and still may change the password: the
    // action works on the session's own user and is not one of the settings that need all
    // permissions.
    const std::string session = User("changer", 1);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"New password entered do not match.\"}",
              As(session, Pref("SavePassword", {{"existingpwd", "changer pw"}, {"newpwd", "N3w-pass"},
                                                {"renewpwd", "N3w-pasS"}})));
    // The two new passwords agree here, so the refusal can only be about the existing one. In the
    // request before it was the other way round: the existing password was right, and the new ones
    // differed in the letter case of their last character.
    const std::string wrong =
        As(session, Pref("SavePassword", {{"existingpwd", "nope"}, {"newpwd", "N3w-pass"}, {"renewpwd", "N3w-pass"}}));
    EXPECT_EQ("FAILURE", Status(wrong));
    EXPECT_EQ("The existing password you entered is incorrect. Please retype your current password!", Text(wrong));
    const std::string done = As(session, Pref("savepassword", {{"existingpwd", "changer pw"}, {"newpwd", "N3w-pass"},
                                                               {"renewpwd", "N3w-pass"}}));
    EXPECT_EQ("SUCCESS", Status(done)) << done;
    EXPECT_EQ("Saved successfully! ", Text(done));
    // A new login is the real proof, as the old session would go on working whatever was stored.
    EXPECT_TRUE(usertest::Accepted(env.Login("changer", "N3w-pass", "127.0.0.43")));

    // The administrator's own password too.
    EXPECT_EQ("SUCCESS", Status(Admin(Pref("SavePassword", {{"existingpwd", "admin pw"}, {"newpwd", "N3w-admin"},
                                                            {"renewpwd", "N3w-admin"}}))));
    EXPECT_TRUE(usertest::Accepted(env.Login("admin", "N3w-admin", "127.0.0.44")));
    // The administrator's password is kept in the ini file, where the fixture wrote a hash at the
    // start. The new one must not be found there as plain text.
    EXPECT_EQ(std::string::npos, env.Ini().find("N3w-admin"));
}

TEST_F(PrefMgrTest, ForcedUpdateCheck) {
    QV_REQUIRE_PEER("http");
    // The script name check_qorvalupdate.php is added to the configured address, which ends in
    // /update. The answer has the form result=1=version, and its closing line break must not end
    // up in the version shown.
    ASSERT_TRUE(qvtest::SetHttpRules(m_test, R"([{"method":"GET","path":"/update/check_qorvalupdate.php",
        "body":"result=1=9.0.0.1\n"}])"));
    AddServer("db1", "", "");
    EXPECT_EQ("{\"Upgrade\":\"1\",\"Version\":\"9.0.0.1\"}", Response(Admin(Pref("ForcedUpdateCheck"))));
    const std::vector<std::string> asked = qvtest::HttpRecord(m_test);
    // A forced check asks once. The record is read before the second check runs, so it holds just
    // the first request.
    ASSERT_EQ(1u, asked.size());
    qxString installId;
    g_ConfigMgr->GetInstallId(installId);
    // The server count is 1 because of the server added above. The install id is read from the
    // configuration, as it differs between installations and can't be written out here.
    for (const std::string& part : {std::string("os=Linux"), std::string("servercount=1"),
                                    std::string("uuid=") + installId.GetText(), std::string("product_id=Qorval")})
        EXPECT_NE(std::string::npos, asked[0].find(part)) << part << " in " << asked[0];

    // The same path now answers without a version, and the reply then has no Version member at
    // all.
    ASSERT_TRUE(qvtest::SetHttpRules(m_test, R"([{"method":"GET","path":"/update/check_qorvalupdate.php",
        "body":"result=0"}])"));
    EXPECT_EQ("{\"Upgrade\":\"0\"}", Response(Admin(Pref("ForcedUpdateCheck"))));
}

TEST(PrefMgrUpdate, UnreachableOrMissingEndpoint) {
    // An unreachable address is a failure with Upgrade at -1, so the page can tell it from "no
    // update", which is 0. An empty address is no error: there is nothing to ask, and the answer
    // is the same as for an installation that is up to date.
    struct Case {
        std::string url;
        const char* status;
        const char* start;
    } cases[] = {{"https://127.0.0.1:" + std::to_string(ClosedPort()) + "/u", "FAILURE",
                  "{\"Upgrade\":\"-1\",\"ErrorMsg\":\""},
                 {"", "SUCCESS", "{\"Upgrade\":\"0\"}"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The update address is part of the ini text, so a case needs an environment of its own
        // and this test can't use the fixture, which sets that address itself. The environment
        // ends with the loop pass, before the next one is built.
        usertest::UserEnv env("[GENERAL]\r\nPassword=" + QuickHash("admin pw") + "\r\nUpdate_check_url=" + c.url +
                              "\r\n");
        ASSERT_TRUE(env.Ok()) << env.Error();
        const std::string admin = usertest::UserEnv::SessionOf(env.Login("admin", "admin pw"));
        const std::string reply = usertest::Call(env, admin, Pref("ForcedUpdateCheck"));
        EXPECT_EQ(c.status, Status(reply)) << reply;
        // Only the start is compared, because the error text after it comes from the HTTP client.
        EXPECT_EQ(0u, Response(reply).find(c.start)) << reply;
    }
}

// The alert settings a new server starts with: what is answered before anything is saved, a
// save and what a new record then takes, and the refusals that keep the stored defaults.
TEST_F(PrefMgrTest, ServerDefaults) {
    // The defaults are asked for again at every call, so a check after a save or a refusal sees
    // what is stored at that moment.
    auto defaults = [&]() {
        Json::Value doc;
        Json::Reader().parse(Response(Admin(Pref("GetServerDefaults"))), doc);
        return doc;
    };
    Json::Value fresh = defaults();
    // Stored at 0 tells the page that the values beside it are built in and were not saved by
    // anyone.
    EXPECT_EQ(0, fresh["Stored"].asInt());
    EXPECT_EQ(0, fresh["is_send_mail"].asInt());
    EXPECT_EQ(1, fresh["notify_down_count"].asInt());
    EXPECT_EQ(0, fresh["reminder_interval"].asInt());
    EXPECT_EQ(1, fresh["notify_server_config_change"].asInt());
    ConnectionDetails untouched;
    // The value 7 differs from the built-in 1, so writing the built-in values into the record
    // would show. The return value 0 tells the caller that nothing was applied.
    untouched.notify_down_count = 7;
    EXPECT_EQ(0, PrefMgr::ApplyServerDefaults(untouched));
    EXPECT_EQ(7, untouched.notify_down_count) << "nothing stored: the record keeps its values";

    // The rule has to exist before the defaults name it, because a name that isn't in the list is
    // refused, as the nosuchrule case shows.
    ASSERT_EQ("Saved successfully! ", Text(Admin(Pref("SaveSlack", {{"IsSendToSlack", "1"}, {"ruleName", "ops"},
                                                                      {"slackDetails", "#ops|" + qvtest::HttpUrl(m_test, false, "/s") + "|All"}}))));
    const std::string dba = qvtest::UniqueName("dba") + "@example.test";
    const std::string ops = qvtest::UniqueName("ops") + "@example.test";
    const std::string oncall = qvtest::UniqueName("oncall") + "@example.test";
    // The first address stands in both lists, which matters for the test mail at the end. The
    // PagerDuty switch is off while a rule name is sent, to see what becomes of a name that isn't
    // in use.
    const Fields good = DefaultsForm(" " + dba + " , " + ops, {{"mail_Critical", oncall + "," + dba},
                                                               {"is_send_slack", "1"},
                                                               {"slack_rulename", "ops"},
                                                               {"pager_duty_rulename", "ignored"},
                                                               {"notify_down_count", "3"},
                                                               {"notify_till_stable", "1"},
                                                               {"reminder_interval", "10"}});
    EXPECT_EQ("Saved successfully!", Text(Admin(Pref("SaveServerDefaults", good))));
    Json::Value saved = defaults();
    EXPECT_EQ(1, saved["Stored"].asInt());
    EXPECT_EQ(3, saved["notify_down_count"].asInt());
    EXPECT_EQ("ops", saved["slack_rulename"].asString());
    EXPECT_EQ("", saved["pager_duty_rulename"].asString()) << "a rule only with its switch on";

    // The recipients and rule names go to those who may add a server (they fill its form), not
    // to a user who holds no page and every right but that one.
    struct Reader {
        // The two users are opposites: the first has the bits 2, 4, 8 and 16 without 1, the second
        // has 1 alone. If the answer depended on the number of rights and not on this one, the
        // results would be the other way round.
        const char* name;
        int permissions;
        bool answered;
    } readers[] = {{"nopage", 2 | 4 | 8 | 16, false}, {"nopageeditor", 1, true}};
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        FixtureUser user{r.name, QuickHash(std::string(r.name) + " pw")};
        user.permissions = r.permissions;
        // Without any page, so the permission bit alone has to decide in both cases.
        user.tabs = 0;
        env.AddUser(user);
        UserMgr::FreeUserStore();
        UserMgr load(nullptr, 0);
        const std::string session =
            usertest::UserEnv::SessionOf(env.Login(r.name, std::string(r.name) + " pw", "127.0.0.42"));
        ASSERT_FALSE(session.empty());
        const std::string reply = As(session, Pref("GetServerDefaults"));
        if (r.answered) {
            EXPECT_EQ("SUCCESS", Status(reply)) << reply;
            EXPECT_NE(std::string::npos, reply.find(dba)) << reply;
        } else {
            EXPECT_EQ("{\"STATUS\": \"FAILURE\", \"RESPONSE\": \"You don't have sufficient permission to view this "
                      "page. Contact administrator to obtain permission.\"}",
                      reply);
        }
    }

    ConnectionDetails record;
    // The return value 1 says that stored defaults were written into the record.
    ASSERT_EQ(1, PrefMgr::ApplyServerDefaults(record));
    EXPECT_EQ(1, record.is_sendmail);
    // The three lists are kept as one JSON text. The blanks around the addresses in the form are
    // gone, the separator is a comma and a space, and the level without recipients stays as an
    // empty string.
    EXPECT_EQ("{\"All\":\"" + dba + ", " + ops + "\",\"Critical\":\"" + oncall + ", " + dba + "\",\"Warning\":\"\"}",
              record.to_email.GetText());
    EXPECT_EQ(1, record.is_sendtrap);
    EXPECT_EQ(0, record.write_to_syslog);
    EXPECT_EQ(1, record.issend_slack);
    EXPECT_STREQ("ops", record.slack_rulename.GetText());
    EXPECT_EQ(0, record.issend_pagerduty);
    EXPECT_EQ(3, record.notify_down_count);
    EXPECT_EQ(1, record.notify_back_up);
    EXPECT_EQ(1, record.notify_till_stable);
    EXPECT_EQ(10, record.reminder_interval);
    EXPECT_EQ(1, record.notify_server_restart);
    EXPECT_EQ(0, record.notify_server_configuration_change);

    struct Refusal {
        const char* name;
        const char* value;
        const char* text;
    } refusals[] = {
        {"notify_down_count", "0", "Alert after 1 to 1000 failed checks."},
        {"notify_down_count", "x", "notify_down_count must be a whole number."},
        {"reminder_interval", "-1", "The reminder interval is a number of checks from 0 to 1000."},
        {"is_send_trap", "yes", "is_send_trap must be 0 or 1."},
        {"is_send_trap", "", "is_send_trap must be 0 or 1."},
        {"mail_Critical", "oncall", "Enter the Critical mail recipients as mail addresses separated by commas."},
        {"mail_All", "", "Enter at least one mail recipient."},
        {"slack_rulename", "nosuchrule", "Choose a Slack rule."},
        {"is_send_pagerduty", "1", "Choose a PagerDuty rule."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name + std::string("=") + r.value);
        Fields fields = With(good, {{r.name, r.value}});
        // An empty All list is acceptable as long as another level has recipients, and the good
        // form has some for Critical. Both must be empty to get the refusal.
        if (std::string(r.name) == "mail_All") fields = With(fields, {{"mail_Critical", ""}});
        const std::string reply = Admin(Pref("SaveServerDefaults", fields));
        EXPECT_EQ("FAILURE", Status(reply));
        EXPECT_EQ(r.text, Text(reply));
        EXPECT_EQ(3, defaults()["notify_down_count"].asInt()) << "the stored defaults stay";
    }

    // A test mail without recipients of its own goes to the saved ones, each address once.
    QV_REQUIRE_PEER("smtp");
    const std::string from = qvtest::UniqueName("from") + "@example.test";
    const std::string reply = Admin(Pref("SmtpTest", SmtpForm(std::to_string(PeerPort("SMTP_PORT")), "notls", 0, from)));
    // The saved lists are joined with All first and Critical after it: dba and ops, then oncall
    // and dba again. The second dba is dropped, so three addresses are left and each gets one
    // mail.
    EXPECT_EQ("Test mail sent successfully to " + dba + ", " + ops + ", " + oncall + "!", Text(reply)) << reply;
    for (const std::string& address : {dba, ops, oncall}) EXPECT_EQ(1u, qvtest::SinkMailsTo(address).size()) << address;
    // The sender is used only when there are no recipients at all, and here the saved ones took
    // its place.
    EXPECT_TRUE(qvtest::SinkMailsTo(from).empty());
}

// A server added through the JSON interface starts from the saved defaults wherever the request
// names no value of its own.
TEST_F(PrefMgrTest, JsonInterfaceAddStartsFromTheDefaults) {
    QV_REQUIRE_PEER("mariadb");
    ASSERT_TRUE(env.UseDashboards({}));
    const std::string added = Response(
        Admin(usertest::ActionForm("UserMgr", "AddAccessToken", {{"username", "admin"}, {"description", "cli"}})));
    // The answer is a small JSON object of 45 characters: 10 before the token, the 32 of the token
    // and 3 to close it. The exact length is checked first because the token is then cut out by
    // position.
    ASSERT_EQ(45u, added.size()) << added;
    const std::string token = "X-QORVAL-TOKEN: " + added.substr(10, 32) + "\r\n";
    const std::string dba = qvtest::UniqueName("dba") + "@example.test";
    ASSERT_EQ("Saved successfully!",
              Text(Admin(Pref("SaveServerDefaults", DefaultsForm(dba, {{"notify_till_stable", "1"}, {"reminder_interval", "7"}})))));
    // The request names the trap switch and the failed checks, with values other than the defaults
    // (no against 1, and 2 against 4). Mail, stable and reminder settings are left out, so they
    // have to come from the defaults. The account is escaped, as it may hold characters that mean
    // something in a form.
    std::string form = "_object=QorvalAPI&_action=addserver&_server=fromdefaults&_mysqlhost=127.0.0.1&_mysqlport=" +
                       Peer("MARIADB_PORT") + "&_mysqluser=" + usertest::FormEscape(Peer("MARIADB_USER")) +
                       "&_mysqlpassword=" + usertest::FormEscape(Peer("MARIADB_PASSWORD")) +
                       "&_enablesniffer=no&_snmpalerts=no&_alertableinterval=2";
    // The token in the header identifies the caller; no session is passed.
    const std::string reply = usertest::Body(env.Post(form, token));
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    ConnectionDetails record;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("fromdefaults", record));
    EXPECT_EQ(1, record.is_sendmail);
    EXPECT_EQ("{\"All\":\"" + dba + "\",\"Critical\":\"\",\"Warning\":\"\"}", record.to_email.GetText());
    EXPECT_EQ(0, record.is_sendtrap) << "the request's own value";
    EXPECT_EQ(2, record.notify_down_count) << "the request's own value";
    EXPECT_EQ(1, record.notify_back_up);
    EXPECT_EQ(1, record.notify_till_stable);
    // 7 is the changed value of this test's defaults, where the base form has 0, so it can't have
    // come from a record that was left at zero.
    EXPECT_EQ(7, record.reminder_interval);
    EXPECT_EQ(1, record.notify_server_restart);
    EXPECT_EQ(0, record.notify_server_configuration_change);
}

// A server created from a form that sends no alert fields starts from the saved defaults; the
// fields it sends win.
TEST_F(PrefMgrTest, FormAddStartsFromTheDefaults) {
    const std::string dba = qvtest::UniqueName("dba") + "@example.test";
    ASSERT_EQ("Saved successfully!",
              Text(Admin(Pref("SaveServerDefaults", DefaultsForm(dba)))));
    // Nothing listens at the given port, and the server is created all the same, so the test needs
    // no database. The trap switch is the one alert field in the form.
    const std::string reply = Admin(usertest::ActionForm(
        "ConnectionMgr", "Create",
        {{"name", "formdefaults"}, {"host", "127.0.0.1"}, {"port", std::to_string(ClosedPort())}, {"username", "mon"},
         {"password", "pw"}, {"sql_password_unmasked", "1"}, {"ismysqlpwdchanged", "1"}, {"connection_type", "0"},
         {"is_send_trap", "0"}}));
    ASSERT_EQ("SUCCESS", Status(reply)) << reply;
    ConnectionDetails record;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("formdefaults", record));
    EXPECT_EQ(1, record.is_sendmail);
    EXPECT_EQ("{\"All\":\"" + dba + "\",\"Critical\":\"\",\"Warning\":\"\"}", record.to_email.GetText());
    EXPECT_EQ(0, record.is_sendtrap) << "the form's own value";
    // The 4 is the value in DefaultsForm; the built-in one is 1, so this shows that the saved
    // defaults were used.
    EXPECT_EQ(4, record.notify_down_count);
    EXPECT_EQ(1, record.notify_back_up);
    EXPECT_EQ(1, record.notify_server_restart);
    EXPECT_EQ(0, record.notify_server_configuration_change);
}

}  // namespace
