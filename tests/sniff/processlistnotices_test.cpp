// Long-query notices of the process-list sniffer on the loopback channels (SMTP sink,
// snmptrapd, the HTTP stand-in as Slack webhook and PagerDuty endpoint) through the server's
// notifier: all statements of one pass in one message per channel, nothing of a password
// literal in any of them. The process list comes from the MySQL-protocol stub.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "alerts/eventmgr.h"
#include "alerts/notifycontent.h"
#include "sniff/processlistsniffer.h"
#include "tests/alerts/channel_fixture.h"
#include "tests/common/jsontest.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/testenv.h"

namespace {

using namespace notifytest;

// Each test picks the action and the channels on m_server, runs Round, then reads back what the
// peers received. The stub plays the monitored MySQL server, so the statements, their times and
// their thread ids 90 and 91 are fixed.
class ProcessListNotices : public ChannelFixture {
protected:
    void SetUp() override {
        ChannelFixture::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // checked here before its results are used.
        if (HasFatalFailure()) return;
        m_rules = DataDir() + "/rules.json";
        m_stubRecord = DataDir() + "/stub.txt";
        // Two long statements; the kill connection finds them still running.
        const std::string rows =
            R"x(["90", "app", "10.0.0.5:4000", "shop", "Query", "9", "User sleep", "SELECT SLEEP(60)"],)x"
            R"x(["91", "rep", "10.0.0.6:4001", "shop", "Query", "12", "User sleep", "SELECT SLEEP(6), PASSWORD('s3cret')"])x";
        // The rules for a single ID return the same INFO as the full list with a time one second
        // higher (9 becomes 10, 12 becomes 13), as for a thread still running the statement that
        // was sighted. The temporary stream closes at the end of this expression, so the file is
        // complete before the stub starts.
        std::ofstream(m_rules)
            << R"x([{"match": "WHERE ID = 90$", "columns": ["INFO", "TIME"], "rows": [["SELECT SLEEP(60)", "10"]]},)x"
            << R"x({"match": "WHERE ID = 91$", "columns": ["INFO", "TIME"], "rows": [["SELECT SLEEP(6), PASSWORD('s3cret')", "13"]]},)x"
            << R"x({"match": "^SHOW FULL PROCESSLIST$", "columns": ["Id", "User", "Host", "db", "Command", "Time", "State", "Info"], "rows": [)x"
            << rows << "]}]";
        m_stub.reset(new qvtest::MysqlStub("8.0.36", "3.1", "ok",
                                            {"--rules", m_rules, "--record", m_stubRecord, "--record-queries"}));
        // The port is read from the stub just below, so a stub that did not come up has to end the
        // test here.
        ASSERT_TRUE(m_stub->Ready());
        m_server.mysql.SetDirect();
        m_server.mysql.SetPort(m_stub->Port());
        m_server.mysql.SetUser("qv_test");
        m_server.mysql.SetPassword("pw");
        m_server.basedir.SetAs("/usr");
        m_server.sniffer.sniffer_interval = 1;
        m_server.sniffer.sniffer_purgelimit = 86400;
        m_server.sniffer.sniffer_ismonitor_longquery = 1;
        // Both listed times, 9 and 12, lie above this threshold, so each pass finds two long
        // statements.
        m_server.sniffer.sniffer_longquery_time = 3;
        m_server.sniffer.sniffer_longquery_slack_rulename.SetAs("ops");
        m_server.sniffer.sniffer_longquery_pager_duty_rulename.SetAs("pd");
        // The address contains the test's own name, so that MailsTo(m_list) finds the mail of this
        // test.
        m_list = m_test + "-lq@example.test";
        m_server.sniffer.sniffer_longquery_mailids.SetAs(m_list.c_str());
    }
    // A failed ASSERT in Round returns before its last line and leaves eventMgr pointing at the
    // notifier that died with Round, so the pointer is cleared here once more.
    void TearDown() override {
        m_server.eventMgr = nullptr;
        m_stub.reset();
        ChannelFixture::TearDown();
    }
    // Sets the long-query switches only, 1 for on and 0 for off. The server-wide ones, such as
    // is_sendmail, are separate and are set by the tests.
    void Channels(int mail, int trap, int slack, int pagerDuty) {
        m_server.sniffer.sniffer_longquery_mail = mail;
        m_server.sniffer.sniffer_longquery_trap = trap;
        m_server.sniffer.sniffer_longquery_issend_slack = slack;
        m_server.sniffer.sniffer_longquery_issend_pagerduty = pagerDuty;
    }
    // One round of a sniffer of m_server, with the server's notifier as its notices' sender.
    void Round() {
        // Everything a test changes on m_server has to be set before this call, since the list and
        // the sniffer are given the server here.
        ASSERT_EQ(1, Cfg().GetConfigListForTest().AddEntry(m_server));
        EventMgr notifier(m_server);
        m_server.eventMgr = &notifier;
        {
            // The inner block ends the sniffer first, then the pointer is cleared, then the
            // notifier goes. In another order the sniffer could still reach a notifier that no
            // longer exists.
            ProcessListSniffer sniffer;
            ASSERT_EQ(sniffer.CreateConfigTables(m_server, Sniffer::kModeProcessList, nullptr), 1);
            EXPECT_EQ(sniffer.Sniff(), 1) << LogText();
        }
        m_server.eventMgr = nullptr;
    }

    std::string m_rules;
    std::string m_stubRecord;
    // The default recipient. The severity test replaces it with one address per case, to tell the
    // mails of its two rounds apart.
    std::string m_list;
    std::unique_ptr<qvtest::MysqlStub> m_stub;
};

TEST_F(ProcessListNotices, OneMessagePerChannelWithoutTheSecret) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseEveryChannel();
    m_server.sniffer.sniffer_longquery_action = 3;  // kill, then notice
    // With this at 0 the mail is still expected to show the 60 of SELECT SLEEP(60), while the
    // password literal may appear in no channel.
    m_server.sniffer.sniffer_notification_show_literals = 0;
    Channels(1, 1, 1, 1);
    // The statement text does not name the test, so traps of other tests can match too. They are
    // counted before the round, and only the increase is judged.
    const size_t trapsBefore = TrapsWith("SELECT SLEEP(").size();
    Round();

    // The stub's record shows that both kills reached the server, which the notices alone would
    // not prove.
    const std::string record = qvtest::ReadStubRecord(m_stubRecord);
    EXPECT_NE(record.find("query Kill 90"), std::string::npos) << record;
    EXPECT_NE(record.find("query Kill 91"), std::string::npos) << record;

    const std::vector<std::string> mails = MailsTo(m_list);
    ASSERT_EQ(mails.size(), 1u) << LogText();
    // Quoted-printable can break a line in the middle of a phrase, so the body is decoded before
    // it is searched.
    const std::string mail = QpDecode(mails[0]);
    EXPECT_NE(mail.find("Note: These queries have taken more than '3' seconds"), std::string::npos) << mail;
    std::string headers = mails[0].substr(0, mails[0].find("\r\n\r\n"));
    // Unfolds long headers: erasing two characters drops the line break and keeps the space after
    // it, so "| Critical" and " |" on two lines become "| Critical |".
    for (size_t at; (at = headers.find("\r\n ")) != std::string::npos;) headers.erase(at, 2);
    EXPECT_NE(headers.find("| Critical |"), std::string::npos) << headers;
    EXPECT_NE(mail.find("SELECT SLEEP(60)"), std::string::npos) << "captured texts when literals are kept";

    const auto traps = TrapsWith("SELECT SLEEP(", trapsBefore + 2);
    EXPECT_EQ(traps.size(), trapsBefore + 2) << "one trap per statement";
    const std::vector<std::string> slack = Posts(m_test, "/slack/ok");
    EXPECT_EQ(slack.size(), 1u);
    const std::vector<std::string> pagerDuty = Posts(m_test, "/events/ok");
    ASSERT_EQ(pagerDuty.size(), 4u) << "one PagerDuty event per statement record, each resolved right after";
    // The posts come in pairs: i = 0 compares posts 0 and 1, i = 2 compares posts 2 and 3. The key
    // must also be non-empty, since two missing keys would compare equal.
    for (size_t i = 0; i + 1 < pagerDuty.size(); i += 2) {
        const Json::Value trigger = qvtest::ParseJson(pagerDuty[i]), resolve = qvtest::ParseJson(pagerDuty[i + 1]);
        EXPECT_EQ("trigger", trigger["event_type"].asString());
        EXPECT_EQ("resolve", resolve["event_type"].asString());
        EXPECT_FALSE(trigger["incident_key"].asString().empty()) << pagerDuty[i];
        EXPECT_EQ(trigger["incident_key"].asString(), resolve["incident_key"].asString());
    }

    // Gathers the text of all four channels, decoded where the transport encodes it, since an
    // encoded secret could slip past a plain search.
    std::string everything = mail;
    for (const auto& trap : traps)
        for (const auto& var : trap) everything += var.second;
    for (const std::string& post : slack) everything += UrlDecode(post);
    for (const std::string& post : pagerDuty) everything += post;
    // Finding PASSWORD( shows that the statement with the secret did reach a channel. Without this
    // check, the next one would also pass if that statement had been left out altogether.
    EXPECT_NE(everything.find("PASSWORD("), std::string::npos);
    EXPECT_EQ(everything.find("s3cret"), std::string::npos);
}

TEST_F(ProcessListNotices, SlackAndPagerDutyWithoutMailOrTrap) {
    QV_REQUIRE_PEER("http");
    UseSlack("/slack/ok", "");
    UsePagerDuty();
    // Mail and traps are off for the whole server as well as for long queries, so Slack and
    // PagerDuty have to work without either.
    m_server.is_sendmail = m_server.is_sendtrap = 0;
    m_server.sniffer.sniffer_longquery_action = 1;
    Channels(0, 0, 1, 1);
    Round();
    const std::vector<std::string> slack = Posts(m_test, "/slack/ok");
    ASSERT_EQ(slack.size(), 1u) << LogText();
    EXPECT_NE(UrlDecode(slack[0]).find("SELECT SLEEP(?)"), std::string::npos) << "the normalised text";
    EXPECT_FALSE(Posts(m_test, "/events/ok").empty());
    // Action 1 only gives notice, so the stub must have received no Kill at all.
    EXPECT_EQ(qvtest::ReadStubRecord(m_stubRecord).find("Kill"), std::string::npos);
}

using qvtest::ParseJson;

// Every channel of a long-query notice names the server, its MySQL host and the time of the
// notice, and says one severity: Warning for a notice, Critical when the statements were also
// killed (the mail's rule). The trap keeps its statement variables 1 to 7 as they were and adds
// the server, host, tags, type and time under numbers of their own.
TEST_F(ProcessListNotices, EveryChannelNamesTheServerTheHostAndTheTimeWithOneSeverity) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseEveryChannel();
    m_server.sniffer.sniffer_notification_show_literals = 0;
    Channels(1, 1, 1, 1);
    // The server's name is text of the user's: escaped once where it lands.
    const struct {
        int action;
        const char* severity;
        // Appended to the server's name. Only the Warning case carries characters special to HTML;
        // the empty ending of the other case skips the escaping checks below.
        const char* nameEnd;
    } cases[] = {{1, "Warning", " <b>&x"}, {3, "Critical", ""}};
    // Both rounds post under the same m_test, so the posts add up: PagerDuty has 4 after the first
    // case and 8 after the second. These counters mark where the current case starts.
    size_t slackSeen = 0, pagerDutySeen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.severity);
        const std::string name = m_test + "-" + c.severity + c.nameEnd;
        m_server.name.SetAs(name.c_str());
        const std::string list = m_test + "-" + c.severity + "@example.test";
        m_server.sniffer.sniffer_longquery_mailids.SetAs(list.c_str());
        m_server.sniffer.sniffer_longquery_action = c.action;
        const int64_t before = time(nullptr);
        Round();
        // The notice is stamped at some second during the round, so each second from before the
        // round until now is tried: with a start at 100 and now at 103, the texts of 100, 101, 102
        // and 103.
        auto found = [&](const std::string& text) {
            for (int64_t t = before; t <= static_cast<int64_t>(time(nullptr)); ++t)
                if (text == EventTimeText(t)) return true;
            return false;
        };
        // The same line is expected as Slack's text, between asterisks, and as PagerDuty's
        // description, with the name unescaped in both.
        const std::string subject =
            "Ulmira for MySQL | " + std::string(c.severity) + " | " + name + " | Long Running Query";

        const std::vector<std::string> mails = MailsTo(list);
        ASSERT_EQ(1u, mails.size()) << LogText();
        std::string headers = mails.back().substr(0, mails.back().find("\r\n\r\n"));
        for (size_t at; (at = headers.find("\r\n ")) != std::string::npos;) headers.erase(at, 2);
        EXPECT_NE(std::string::npos, headers.find("| " + std::string(c.severity) + " | " + name + " |")) << headers;
        const std::string mail = QpDecode(mails.back());
        // The plain text part comes before the HTML part, so this position splits the two and each
        // is checked by itself.
        const size_t html = mail.find("Content-Type: text/html");
        ASSERT_NE(std::string::npos, html);
        const std::string text = mail.substr(0, html);
        EXPECT_NE(std::string::npos, text.find("Server: " + name + "\r\nMySQL Host: 127.0.0.1\r\nTime: ")) << text;
        const size_t timeLine = text.find("\r\nTime: ");
        EXPECT_NE(std::string::npos, timeLine);
        // EXPECT does not stop the test, and arithmetic on npos would give a meaningless position.
        // The value starts 8 characters in, after the line break (2) and "Time: " (6), and the
        // search for its end starts at +2 to pass over that same line break.
        if (timeLine != std::string::npos) {
            EXPECT_TRUE(found(text.substr(timeLine + 8, text.find("\r\n", timeLine + 2) - timeLine - 8))) << text;
            EXPECT_LT(timeLine, text.find("Thread ID: 90")) << "the server first, then the statements";
        }
        for (const char* label : {"<b>Server</b>", "<b>MySQL Host</b>", "<b>Time</b>"})
            EXPECT_NE(std::string::npos, mail.find(label, html)) << label;
        // Escaping twice would give &amp;lt; and fail the first check; not escaping fails the
        // second.
        if (*c.nameEnd) {
            EXPECT_NE(std::string::npos, mail.find(" &lt;b&gt;&amp;x</td>", html)) << mail.substr(html);
            EXPECT_EQ(std::string::npos, mail.find("<b>&x", html)) << "never raw in the HTML body";
        }

        const auto traps = TrapsWith("Server: " + name, 2);
        EXPECT_EQ(2u, traps.size()) << "one trap per statement, each naming the server";
        for (const auto& trap : traps) {
            // Seven statement variables and six added ones. This has to be fatal, as the checks
            // below index the trap by position.
            ASSERT_EQ(13u, trap.size());
            // The last number of each variable's OID, in the order sent: position 7, the server,
            // has to end in .30.0, and position 8, the host, in .22.0.
            const int order[] = {1, 2, 3, 4, 5, 6, 7, 30, 22, 23, 31, 26, 25};
            for (size_t i = 0; i < trap.size(); ++i)
                EXPECT_EQ(".1.3.6.1.4.1.32473.1.1." + std::to_string(order[i]) + ".0", trap[i].first) << i;
            // The two traps may arrive in either order, so either thread id is accepted.
            EXPECT_TRUE(trap[0].second == "90" || trap[0].second == "91") << "the thread id stays variable 1";
            EXPECT_EQ("Server: " + name, trap[7].second);
            EXPECT_EQ("MySQL Host: 127.0.0.1", trap[8].second);
            EXPECT_EQ("Tag(s): Not Tagged", trap[9].second);
            EXPECT_EQ("Type: " + std::string(c.severity), trap[10].second);
            ASSERT_EQ(0u, trap[11].second.find("Time: "));
            EXPECT_TRUE(found(trap[11].second.substr(6))) << trap[11].second;
        }

        const std::vector<std::string> slack = Posts(m_test, "/slack/ok");
        ASSERT_EQ(slackSeen + 1, slack.size());
        slackSeen = slack.size();
        // The body is a form post: the first 8 characters are the field's prefix, and the
        // URL-encoded JSON follows.
        const Json::Value message = ParseJson(UrlDecode(slack.back().substr(8)));
        EXPECT_EQ("*" + subject + "*", message["text"].asString());
        const Json::Value fields = message["attachments"][0]["fields"];
        ASSERT_LE(4u, fields.size());
        EXPECT_EQ("Server", fields[0]["title"].asString());
        EXPECT_EQ(name, fields[0]["value"].asString());
        EXPECT_EQ("MySQL Host", fields[1]["title"].asString());
        EXPECT_EQ("127.0.0.1", fields[1]["value"].asString());
        EXPECT_EQ("Time", fields[2]["title"].asString());
        EXPECT_TRUE(found(fields[2]["value"].asString())) << fields[2]["value"].asString();
        EXPECT_EQ("Query", fields[3]["title"].asString()) << "then the statements as before";

        const std::vector<std::string> pagerDuty = Posts(m_test, "/events/ok");
        // Each statement's trigger, then the resolve of its incident.
        ASSERT_EQ(pagerDutySeen + 4, pagerDuty.size());
        // Starts behind the posts of the earlier case, so the severity and name compared are those
        // of this round.
        for (size_t i = pagerDutySeen; i < pagerDuty.size(); i += 2) {
            const Json::Value event = ParseJson(pagerDuty[i]);
            EXPECT_EQ("trigger", event["event_type"].asString());
            EXPECT_EQ("resolve", ParseJson(pagerDuty[i + 1])["event_type"].asString());
            EXPECT_EQ(event["incident_key"].asString(), ParseJson(pagerDuty[i + 1])["incident_key"].asString());
            EXPECT_EQ(subject, event["description"].asString());
            EXPECT_EQ(name, event["details"]["Server Name"].asString());
            EXPECT_EQ("127.0.0.1", event["details"]["MySQL Host"].asString());
            EXPECT_TRUE(found(event["details"]["Time"].asString())) << pagerDuty[i];
            EXPECT_EQ(c.severity, event["details"]["Alert Type"].asString());
            EXPECT_FALSE(event["details"]["Thread Id"].asString().empty());
        }
        pagerDutySeen = pagerDuty.size();
    }
}

}  // namespace
