// The informational notices against the loopback peers: a server restart, a configuration change
// and the low-disk notice on mail, trap, Slack and PagerDuty, and the long-query builders; odd
// texts arrive escaped where they land and intact once parsed; the events store is untouched.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "alerts/eventmgr.h"
#include "alerts/notifycontent.h"
#include "sniff/longquerynotice.h"
#include "sniff/processlistsniffer.h"
#include "src/qxdictionary.h"
#include "src/qxsnmptrap.h"
#include "tests/alerts/channel_fixture.h"
#include "tests/common/jsontest.h"

namespace {

using notifytest::MailsTo;
using notifytest::Posts;
using notifytest::QpDecode;
using notifytest::TrapsWith;
using notifytest::UrlDecode;

using qvtest::ParseJson;

// The JSON of a Slack form post ("payload=<url-encoded JSON>").
Json::Value SlackJson(const std::string& body) {
    // The cut at 8 is the length of "payload=". The check is an EXPECT because gtest's fatal
    // ASSERT cannot be used in a function that returns a value, so a body with another prefix is
    // reported and then still cut and parsed.
    EXPECT_EQ(0u, body.find("payload=")) << body;
    return ParseJson(UrlDecode(body.substr(8)));
}

// The mail with folded header lines joined and runs of blanks as one (header folding does both).
std::string Unfold(std::string mail) {
    // Joining comes first because it can leave two blanks side by side, which the second loop then
    // reduces: "a\r\n  b" becomes "a  b" and then "a b". Both loops search from the start again
    // after each change and end because every round shortens the text. A line folded with a tab
    // stays as it is. An expected text that may hold double blanks has to go through here as well,
    // or it will not be found.
    for (size_t at; (at = mail.find("\r\n ")) != std::string::npos;) mail.replace(at, 3, " ");
    for (size_t at; (at = mail.find("  ")) != std::string::npos;) mail.erase(at, 1);
    return mail;
}

// Fixture for the notice tests: one monitored server, m_server, carries the test's own name, and
// AllChannels switches on the four channels the tests read back. Tests change the switches on
// m_server before they build an EventMgr from it or add it to the server list.
class Notices : public notifytest::ChannelFixture {
protected:
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be asked for here before the rest of the setup relies on it.
    void SetUp() override {
        notifytest::ChannelFixture::SetUp();
        if (HasFatalFailure()) return;
        // A name of the test's own, so this test's traps are found among all the log's traps.
        m_name = m_test;
        m_server.name.SetAs(m_name.c_str());
    }
    // Every channel on, the server listed with its switches.
    void AllChannels() {
        // The server is added to the list last, once its trap switch is set. A failed ASSERT
        // leaves only this helper, and the calling test runs on.
        UseSmtp();
        UseSnmp();
        UseSlack("/slack/ok", "");
        UsePagerDuty();
        m_server.is_sendtrap = 1;
        ASSERT_EQ(1, Cfg().GetConfigListForTest().AddEntry(m_server));
    }
    // Flattens the events table into one string, each cell closed by "|" and each row by a line
    // break, so two states of the table can be compared with a single EXPECT_EQ. An empty table
    // gives an empty string.
    std::string EventsRows() {
        std::string out;
        for (const auto& row : notifytest::Query(EventsPath(), "SELECT * FROM events")) {
            for (const auto& cell : row) out += cell + "|";
            out += "\n";
        }
        return out;
    }
    // Equal to m_test and set as the server's name; the expected subjects, trap variables and JSON
    // fields are built from it.
    std::string m_name;
};

// A configuration-change notice that a channel does not deliver is sent again at the next
// collections until it is: each channel down when the change is found and at the next
// collection, back at the one after. It arrives there once, with the time the change was found;
// the channels that delivered it send nothing more. A set still undelivered a day after it was
// found is given up (logged) and not sent when the channel comes back. (The trap channel fails
// where its sender sees it: a trap session that cannot be opened.)
TEST_F(Notices, AConfigurationChangeNoticeIsSentAgainUntilItArrives) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    AllChannels();
    m_server.notify_server_configuration_change = 1;
    enum Channel { kMail, kTrap, kSlack, kPagerDuty, kNone };
    // Writes the settings of all four channels on each call, so naming one channel breaks it and
    // repairs whichever was broken before; kNone repairs them all. The mail and trap channels are
    // broken through the stored configuration, Slack and PagerDuty through the peer's answers. A
    // failed ASSERT in here leaves the lambda, not the test.
    auto setDown = [&](Channel channel) {
        SmtpDetails smtp;
        ASSERT_EQ(1, Cfg().GetSmtpDetails(smtp));
        smtp.port = channel == kMail ? notifytest::ClosedPort() : qvtest::PeerPort("SMTP_PORT");
        ASSERT_EQ(1, Cfg().SetSmtpDetails(smtp));
        SnmpDetails snmp;
        ASSERT_EQ(1, Cfg().GetSnmpDetails(snmp));
        // The empty community is what keeps the trap session from opening; other channels' turns
        // put the peer's real community back.
        snmp.snmp_community.SetAs(channel == kTrap ? "" : qvtest::Peer("SNMPTRAP_COMMUNITY").c_str());
        ASSERT_EQ(1, Cfg().SetSnmpDetails(snmp));
        // The rules file alone: the record of what came before stays.
        const std::string slack = channel == kSlack ? R"({"method":"POST","path":"/slack/ok","status":503,"body":"down"})"
                                                    : R"({"method":"POST","path":"/slack/ok","body":"ok"})";
        const std::string pager = channel == kPagerDuty
                                      ? R"({"method":"POST","path":"/events/ok","status":503,"body":"down"})"
                                      : R"({"method":"POST","path":"/events/ok","body":{"status":"success"}})";
        // Both rules go out in one write because the file is written whole: leaving one out would
        // drop the answer for the other path.
        ASSERT_TRUE(qvtest::WriteFileAtomic(qvtest::HttpRulesFile(m_test), "[" + slack + "," + pager + "]"));
    };
    // What each channel delivered of the notice holding marker, with the time it states.
    struct Delivered {
        // The field events counts posts, not incidents: one delivered notice is a trigger and a
        // resolve and so adds 2, while the other three fields go up by 1.
        size_t mails, traps, posts, events;
    };
    // Counts by marker, which differs from case to case, because the peers' records keep growing
    // through the test. Each hit is also checked for the time the change was found, so a late
    // delivery that stated its own sending time would fail here.
    auto delivered = [&](const std::string& marker, const std::string& when) {
        Delivered d{0, 0, 0, 0};
        for (const std::string& mail : MailsTo(m_rcpt)) {
            // Quoted-printable may break a line in the middle of a word, so the marker can only be
            // searched for reliably after decoding.
            const std::string text = QpDecode(mail);
            if (text.find(marker) != std::string::npos) {
                ++d.mails;
                EXPECT_NE(std::string::npos, text.find("Time: " + when)) << text;
            }
        }
        for (const auto& trap : TrapsWith("Current Value: " + marker)) {
            ++d.traps;
            EXPECT_NE(trap.end(), std::find(trap.begin(), trap.end(),
                                            std::make_pair(std::string(".1.3.6.1.4.1.32473.1.1.26.0"), "Time: " + when)));
        }
        // Posts answered with 503 are in the peer's record too; taking only those answered with
        // 200 counts what was delivered and not what was tried.
        for (const std::string& post : notifytest::Answered(m_test, "/slack/ok", 200)) {
            const std::string json = UrlDecode(post.substr(8));
            if (json.find(marker) == std::string::npos) continue;
            ++d.posts;
            EXPECT_NE(std::string::npos, json.find(when)) << json;
        }
        for (const std::string& event : notifytest::Answered(m_test, "/events/ok", 200)) {
            if (event.find(marker) == std::string::npos) continue;
            // The trigger and the resolve right after it.
            ++d.events;
            EXPECT_NE(std::string::npos, event.find(when)) << event;
        }
        return d;
    };
    const struct {
        const char* name;
        Channel down;
    } cases[] = {{"mail: the SMTP port closed", kMail},
                 {"trap: no trap session", kTrap},
                 {"Slack: the webhook answers 503", kSlack},
                 {"PagerDuty: the events API answers 503", kPagerDuty}};
    // The index makes the markers differ, "c1." and the test's name for mail, "c2." for the trap
    // and so on, so a case cannot count what an earlier one delivered.
    int index = 0;
    // One notifier serves all the cases and the day-old set after them. The undelivered notices
    // are asked of this object, so a new one for each call would have nothing to send again.
    EventMgr notifier(m_server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = "c" + std::to_string(++index) + "." + m_test;
        // Two minutes in the past, so the time the change was found and the time of sending give
        // different texts and the checks can tell them apart.
        const int64_t found = static_cast<int64_t>(time(nullptr)) - 120;
        const std::string when = EventTimeText(found);
        qxDictionary changes(1, qxDictionary::DeleteEntry);
        changes.Insert("max_connections", new ConfigChange("151", marker.c_str()));

        // The channel has to be down before the first send. The three healthy channels deliver
        // right then, and the later calls may only add the missing one.
        setDown(c.down);
        notifier.SendConfigChangeNotices(m_server, &changes, found);
        EXPECT_EQ(1u, notifier.OwedConfigChangeCount());
        // A null change set with time 0 stands for a collection that found nothing new: the call
        // has only the owed notice to work on.
        notifier.SendConfigChangeNotices(m_server, nullptr, 0);
        EXPECT_EQ(1u, notifier.OwedConfigChangeCount()) << "still down: still owed";
        setDown(kNone);
        notifier.SendConfigChangeNotices(m_server, nullptr, 0);
        EXPECT_EQ(0u, notifier.OwedConfigChangeCount());
        // One more collection with nothing owed. A channel that sent again here would push its
        // count past the exact numbers expected below.
        notifier.SendConfigChangeNotices(m_server, nullptr, 0);

        // Called for its wait alone, the result is dropped: delivered() reads the trap log without
        // waiting and could otherwise miss a trap still being written.
        TrapsWith("Current Value: " + marker, 1);  // the trap daemon writes a little after
        const Delivered d = delivered(marker, when);
        EXPECT_EQ(1u, d.mails);
        EXPECT_EQ(1u, d.traps);
        EXPECT_EQ(1u, d.posts);
        EXPECT_EQ(2u, d.events) << "one trigger and its resolve";
    }

    // Undelivered for a day: given up, not sent when the channel is back.
    const std::string marker = "late." + m_test;
    // A new dictionary and a marker starting with "late." keep this set apart from the four cases
    // above, whose posts are still in the peer's record.
    qxDictionary changes(1, qxDictionary::DeleteEntry);
    changes.Insert("max_connections", new ConfigChange("151", marker.c_str()));
    setDown(kSlack);
    // Found a day and a minute ago: the next collection's retry is past the day.
    const int64_t found = static_cast<int64_t>(time(nullptr)) - EventMgr::kNoticeRetrySeconds - 60;
    notifier.SendConfigChangeNotices(m_server, &changes, found);
    // Age does not stop the first send: the set is already past the limit when it is handed over,
    // yet it is still tried and then counted as owed. Only the next collection gives it up.
    EXPECT_EQ(1u, notifier.OwedConfigChangeCount());
    setDown(kNone);
    notifier.SendConfigChangeNotices(m_server, nullptr, 0);
    EXPECT_EQ(0u, notifier.OwedConfigChangeCount());
    EXPECT_TRUE(LogHas("The configuration change notice of " + EventTimeText(found) +
                       " was not delivered on Slack within 24 hours: no longer sent"));
    // Slack answers 200 again by now, so a count of zero means the notice was dropped and not
    // merely refused once more.
    EXPECT_EQ(0u, delivered(marker, EventTimeText(found)).posts);
    // Giving the notice up does not clear the failure state: the configuration still reports a
    // failed notification.
    EXPECT_EQ(1, Cfg().IsNotificationFailed());
}

// Sends one restart notice through ProcessServerRestartNotification and reads it back from each
// channel, then sends the host variant. The peers' records add up over the test, so the later
// checks look at positions after the first notice's entries.
TEST_F(Notices, ServerRestart) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    AllChannels();
    // Snapshot of the events table, compared again after the notice has gone out.
    const std::string before = EventsRows();
    {
        EventMgr notifier(m_server);
        // The restart time is passed as epoch seconds in text form: 1700000000 is 2023-11-14
        // 22:13:20 UTC. The second argument picks the wording and the incident key, 0 for the
        // MySQL server and 1 for the Linux host.
        EXPECT_EQ(1, notifier.ProcessServerRestartNotification(qxString("1700000000"), 0));
    }
    // The time carries its zone (the tests run in UTC); one blank between its parts, the day
    // not padded.
    const std::string when = "Nov 14, 2023 22:13:20 UTC";
    const std::string details = "MySQL server restarted on " + when;

    const std::vector<std::string> mails = MailsTo(m_rcpt);
    ASSERT_EQ(1u, mails.size());
    // Both sides are unfolded so that a long subject compares equal wherever it was folded. The
    // closing line break makes sure nothing follows the details; it survives Unfold because no
    // blank comes after it.
    EXPECT_NE(std::string::npos, Unfold(mails[0]).find(Unfold("Subject: Ulmira for MySQL | Info | " + m_name + " | " +
                                                              details + "\r\n")))
        << mails[0];
    const std::string body = QpDecode(mails[0]);
    for (const std::string label : {"Event", "Type", "Server name", "Occurred on"})
        EXPECT_NE(std::string::npos, body.find("<b>" + label + "</b></td><td style=\"background-color:#EEEEEE;\">"))
            << label;
    EXPECT_NE(std::string::npos, body.find("Event: MySQL server restarted\r\nType: Info\r\nServer name: " + m_name +
                                           "\r\nOccurred on: " + when + "\r\n"))
        << "text body: one line per field, in the HTML table's order";

    // The trap has the alert trap's variables, in its order and under its numbers: server, host,
    // tags, type and time where a receiver reads them in an alert.
    const auto traps = TrapsWith("Server: " + m_name, 1);
    ASSERT_EQ(1u, traps.size());
    // Sampling timeframe, threshold and advice have no value in a restart notice, but they are
    // sent with an empty text so that the later variables keep their places. Comparing the whole
    // vector also checks the count and the order.
    const std::vector<std::pair<std::string, std::string>> expectedTrap = {
        {".1.3.6.1.4.1.32473.1.1.1.0", "Server: " + m_name},
        {".1.3.6.1.4.1.32473.1.1.22.0", "MySQL Host: 127.0.0.1"},
        {".1.3.6.1.4.1.32473.1.1.23.0", "Tag(s): Not Tagged"},
        {".1.3.6.1.4.1.32473.1.1.2.0", "Sampling timeframe: "},
        {".1.3.6.1.4.1.32473.1.1.3.0", "Type: Info"},
        {".1.3.6.1.4.1.32473.1.1.4.0", "Group: Server"},
        {".1.3.6.1.4.1.32473.1.1.5.0", "Monitor: MySQL server restarted"},
        {".1.3.6.1.4.1.32473.1.1.6.0", "Value: " + details},
        {".1.3.6.1.4.1.32473.1.1.7.0", "Threshold: "},
        {".1.3.6.1.4.1.32473.1.1.8.0", "Advice: "},
        {".1.3.6.1.4.1.32473.1.1.26.0", "Time: 2023-11-14 22:13:20 UTC"},
    };
    EXPECT_EQ(expectedTrap, traps[0]);
    // An alert trap of the same server, for the numbers side by side.
    const std::string marker = "95." + m_test;
    // The value is made unique with the test's name, "95." in front, because the trap log is
    // shared and the alert's trap is looked up by this text.
    notifytest::Seed alert;
    alert.value = marker;
    SeedEvent(alert);
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessTrapNotifications());
    }
    const auto alertTraps = TrapsWith("Value: " + marker, 1);
    ASSERT_EQ(1u, alertTraps.size());
    // Only the variable numbers are compared, since the texts of an alert and a restart differ.
    // Equal vectors mean the same numbers in the same order.
    std::vector<std::string> restartNumbers, alertNumbers;
    for (const auto& v : traps[0]) restartNumbers.push_back(v.first);
    for (const auto& v : alertTraps[0]) alertNumbers.push_back(v.first);
    EXPECT_EQ(alertNumbers, restartNumbers);
    // The seeded alert must be gone before the table is compared with the snapshot. This empties
    // the whole table, so that comparison holds only when the snapshot was empty as well.
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events"));

    const std::vector<std::string> slack = Posts(m_test, "/slack/ok");
    ASSERT_EQ(1u, slack.size());
    const Json::Value post = SlackJson(slack[0]);
    // The asterisks are Slack's markup for bold text.
    EXPECT_EQ("*Ulmira for MySQL | Info | " + m_name + " | " + details + "*", post["text"].asString());
    EXPECT_EQ("Event: MySQL server restarted\nType: Info\nServer: " + m_name + "\nOccurred on: " + when + "\n",
              post["attachments"][0]["text"].asString());

    // PagerDuty: an incident of its own, opened and resolved at once.
    const std::vector<std::string> pd = Posts(m_test, "/events/ok");
    ASSERT_EQ(2u, pd.size());
    const Json::Value event = ParseJson(pd[0]);
    EXPECT_EQ("Ulmira for MySQL | Info | " + m_name + " | " + details, event["description"].asString());
    EXPECT_EQ("MySQL server restarted", event["details"]["Event"].asString());
    EXPECT_EQ(when, event["details"]["Occurred on"].asString());
    const Json::Value resolve = ParseJson(pd[1]);
    EXPECT_EQ("trigger", event["event_type"].asString());
    EXPECT_EQ("resolve", resolve["event_type"].asString());
    // The key is made of the kind of restart and its time. Because the kind is part of it, a MySQL
    // and a Linux restart in the same second, as tested below, stay two incidents.
    EXPECT_EQ("qorval/0001/restart-mysql/1700000000", event["incident_key"].asString());
    EXPECT_EQ(event["incident_key"].asString(), resolve["incident_key"].asString());
    EXPECT_EQ(before, EventsRows()) << "notices are not events";

    // The Linux host's restart, by direct call.
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessServerRestartNotification(qxString("1700000000"), 1));
    }
    const std::vector<std::string> all = MailsTo(m_rcpt);
    ASSERT_EQ(2u, all.size());
    // The two mails are joined before the search, so the check does not depend on the order in
    // which they are listed.
    EXPECT_NE(std::string::npos, Unfold(all[0] + all[1]).find(Unfold("| Linux system restarted on " + when)));
    const std::vector<std::string> both = Posts(m_test, "/events/ok");
    ASSERT_EQ(4u, both.size());
    // Entries 0 and 1 belong to the MySQL restart; the Linux trigger and its resolve are entries 2
    // and 3.
    EXPECT_EQ("qorval/0001/restart-linux/1700000000", ParseJson(both[2])["incident_key"].asString());
    EXPECT_EQ("resolve", ParseJson(both[3])["event_type"].asString());
}

// Calls each channel's sender directly with one set of three changes, without the resending of
// SendConfigChangeNotices, and checks how the set is laid out in each format. One value holds
// quotes, angle brackets and an ampersand: it must be escaped in HTML, and come back unchanged
// from the trap and from parsed JSON.
TEST_F(Notices, ConfigurationChange) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    AllChannels();
    const std::string odd = "SET @v=\"<b>&x\"";
    qxDictionary changes(1, qxDictionary::DeleteEntry);
    changes.Insert("init_connect", new ConfigChange("SET @v=1", odd.c_str()));
    changes.Insert("max_connections", new ConfigChange("151", "200"));
    changes.Insert("sort_buffer_size", new ConfigChange("2097152", "4194304"));
    // Every channel names the time the change was found, as alert notices state theirs.
    const int64_t before = time(nullptr);
    // These senders are given no time, so the exact second is not known. Each second from before
    // up to now is tried: with before at 100 and the clock at 102, the texts for 100, 101 and 102
    // are accepted.
    auto found = [&](const std::string& text) {
        for (int64_t t = before; t <= static_cast<int64_t>(time(nullptr)); ++t)
            if (text == EventTimeText(t)) return true;
        return false;
    };
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.SendConfigChangeMail(changes, m_name.c_str()));
        EXPECT_EQ(1, notifier.SendConfigChangeTrap(changes));
        EXPECT_EQ(1, notifier.SendConfigChangeSysLog(changes));
    }
    EXPECT_EQ(1, EventMgr::SendConfigChangeSlackMessage(changes, m_name.c_str(), "ops"));
    EXPECT_EQ(1, EventMgr::SendConfigChangePagerDutyEvent(changes, m_name.c_str(), "pd"));

    const std::vector<std::string> mails = MailsTo(m_rcpt);
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos, Unfold(mails[0]).find("| Info | " + m_name + " | Server configuration change detected"));
    const std::string body = QpDecode(mails[0]);
    size_t rows = 0;
    // Each hit is stepped over by one character so the search moves on. The row style is expected
    // three times, once for each change, so the header row must not carry it.
    for (size_t at = 0; (at = body.find("<tr><td style=\"background-color:#EEEEEE;\">", at)) != std::string::npos; ++at)
        ++rows;
    EXPECT_EQ(3u, rows) << body;
    for (const char* header : {"<b>Variable Name</b>", "<b>Previous Value</b>", "<b>Current Value</b>"})
        EXPECT_NE(std::string::npos, body.find(header)) << header;
    EXPECT_NE(std::string::npos, body.find("SET @v=&quot;&lt;b&gt;&amp;x&quot;")) << body;
    // This position splits the decoded mail: the plain text comes before it, the HTML after it.
    // The search for the raw value has to start here because the text part may hold it unescaped.
    const size_t html = body.find("Content-Type: text/html");
    ASSERT_NE(std::string::npos, html);
    EXPECT_EQ(std::string::npos, body.find("<b>&x", html)) << "never raw in the HTML body";
    // The text part holds the same table in aligned columns.
    const std::string text = body.substr(0, html);
    EXPECT_NE(std::string::npos, text.find("Server: " + m_name + "\r\n")) << text;
    const size_t timeLine = text.find("\r\nTime: ");
    ASSERT_NE(std::string::npos, timeLine) << text;
    // The searched text "\r\nTime: " is 8 characters long, so the value starts at timeLine + 8.
    // The end is looked for from timeLine + 2, past the leading line break. With timeLine at 20
    // and the next break at 51, the value is the 23 characters from 28, the length of "2023-11-14
    // 22:13:20 UTC".
    EXPECT_TRUE(found(text.substr(timeLine + 8, text.find("\r\n", timeLine + 2) - timeLine - 8))) << text;
    EXPECT_NE(std::string::npos, body.find("Time: <b>", html)) << "the HTML header names the time too";
    const size_t head = text.find("Variable Name");
    ASSERT_NE(std::string::npos, head) << text;
    // Column positions are counted from the start of the header line, so they can be used as
    // indexes into each row cut out below.
    const size_t lineStart = text.rfind('\n', head) + 1;
    const size_t previousColumn = text.find("Previous Value", head) - lineStart;
    const size_t currentColumn = text.find("Current Value", head) - lineStart;
    size_t changeRows = 0;
    // Walks the lines after the header and stops at an empty line, where the next break is at the
    // position itself, or when no break is left.
    for (size_t at = text.find("\r\n", head) + 2; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        const std::string row = text.substr(at, end - at);
        ++changeRows;
        // Fatal because the checks below index the row at these columns. A blank before the column
        // and none at its start show that the value begins exactly under its heading.
        ASSERT_GT(row.size(), currentColumn) << row;
        EXPECT_EQ(' ', row[previousColumn - 1]) << row;
        EXPECT_NE(' ', row[previousColumn]) << row;
        EXPECT_NE(' ', row[currentColumn]) << row;
        at = end + 2;
    }
    EXPECT_EQ(3u, changeRows) << text;

    // Other tests' alert traps may name max_connections too: this one's odd value marks it.
    const auto traps = TrapsWith("<b>&x", 1);
    ASSERT_LE(1u, traps.size());
    // The last match is taken, as the log may hold more than one trap with this text. Finding it
    // by "<b>&x" also shows that the trap carries the value unescaped.
    const auto& trap = traps.back();
    // The server, its host and tags, the type and the time under the numbers alert traps give
    // them, then name, previous and current value of each change under numbers of their own.
    ASSERT_EQ(14u, trap.size());
    // Five variables for the notice and three for each of the three changes make 14. The name of
    // change n, counted from 0, is at 5 + 3n, followed by its previous and current value.
    const int order[] = {1, 22, 23, 3, 26, 27, 28, 29, 27, 28, 29, 27, 28, 29};
    for (size_t i = 0; i < trap.size(); ++i)
        EXPECT_EQ(".1.3.6.1.4.1.32473.1.1." + std::to_string(order[i]) + ".0", trap[i].first) << i;
    EXPECT_EQ("Server: " + m_name, trap[0].second);
    EXPECT_EQ("MySQL Host: 127.0.0.1", trap[1].second);
    EXPECT_EQ("Tag(s): Not Tagged", trap[2].second);
    EXPECT_EQ("Type: Info", trap[3].second);
    ASSERT_EQ(0u, trap[4].second.find("Time: "));
    // The label "Time: " is 6 characters; what follows must be one of the accepted seconds.
    EXPECT_TRUE(found(trap[4].second.substr(6))) << trap[4].second;
    EXPECT_EQ("Variable Name: init_connect", trap[5].second);
    // Index 9 is 5 + 3 + 1, the previous value of the second change, max_connections; index 10 is
    // its current value.
    EXPECT_EQ("Previous Value: 151", trap[9].second);
    EXPECT_EQ("Current Value: 200", trap[10].second);

    // PagerDuty: one event for the change set with every change in its details, under a key of
    // its own that a resolve closes right away (no incident stays open).
    const std::vector<std::string> pd = Posts(m_test, "/events/ok");
    ASSERT_EQ(2u, pd.size());
    const Json::Value trigger = ParseJson(pd[0]);
    const Json::Value resolve = ParseJson(pd[1]);
    EXPECT_EQ("trigger", trigger["event_type"].asString());
    EXPECT_EQ("resolve", resolve["event_type"].asString());
    const std::string key = trigger["incident_key"].asString();
    // Only the start of the key is fixed here. What follows is compared between trigger and
    // resolve, which must match for the resolve to close the incident.
    EXPECT_EQ(0u, key.find("qorval/0001/config/")) << key;
    EXPECT_EQ(key, resolve["incident_key"].asString());
    for (const Json::Value& event : {trigger, resolve})
        EXPECT_EQ("Ulmira for MySQL | Info | " + m_name + " | Server configuration change detected",
                  event["description"].asString());
    const Json::Value details = trigger["details"];
    EXPECT_EQ(m_name, details["Server Name"].asString());
    EXPECT_TRUE(found(details["Time"].asString())) << pd[0];
    EXPECT_EQ("Previous Value: SET @v=1, New Value: " + odd, details["init_connect"].asString())
        << "intact after JSON parsing";
    EXPECT_EQ("Previous Value: 151, New Value: 200", details["max_connections"].asString());
    EXPECT_EQ("Previous Value: 2097152, New Value: 4194304", details["sort_buffer_size"].asString());
    EXPECT_EQ("Info", details["Alert Type"].asString());
    // The next change set is an incident of its own.
    qxDictionary later(1, qxDictionary::DeleteEntry);
    later.Insert("max_connections", new ConfigChange("200", "300"));
    // More than a second passes, so the two sends cannot fall into the same clock second and a key
    // built on the time has to differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(1, EventMgr::SendConfigChangePagerDutyEvent(later, m_name.c_str(), "pd"));
    const std::vector<std::string> after = Posts(m_test, "/events/ok");
    ASSERT_EQ(4u, after.size());
    EXPECT_NE(key, ParseJson(after[2])["incident_key"].asString());
    EXPECT_EQ("resolve", ParseJson(after[3])["event_type"].asString());

    const std::vector<std::string> slack = Posts(m_test, "/slack/ok");
    ASSERT_EQ(1u, slack.size());
    const Json::Value fields = SlackJson(slack[0])["attachments"][0]["fields"];
    // Server and time, then three fields for each of the three changes: 2 + 9 = 11. The first
    // change takes fields 2 to 4, so its current value is field 4.
    ASSERT_EQ(11u, fields.size());
    EXPECT_EQ("Server", fields[0]["title"].asString());
    EXPECT_EQ(m_name, fields[0]["value"].asString());
    EXPECT_EQ("Time", fields[1]["title"].asString());
    EXPECT_TRUE(found(fields[1]["value"].asString())) << fields[1]["value"].asString();
    EXPECT_EQ("Variable Name", fields[2]["title"].asString());
    EXPECT_EQ("Previous Value", fields[3]["title"].asString());
    EXPECT_EQ("Current Value", fields[4]["title"].asString());
    EXPECT_EQ(odd, fields[4]["value"].asString());

    // No changes: nothing goes out.
    qxDictionary none(1, qxDictionary::DeleteEntry);
    // An empty set counts as success, the result is 1, but the number of posts stays at the four
    // made before.
    EXPECT_EQ(1, EventMgr::SendConfigChangePagerDutyEvent(none, m_name.c_str(), "pd"));
    EXPECT_EQ(4u, Posts(m_test, "/events/ok").size());
}

// Needs no peers: the builders only fill the buffers they are given. Each one is called twice on
// the same buffer to show that a second statement is added after the first and does not replace
// it.
TEST_F(Notices, LongQueryBuilders) {
    LongQueryNotice first, second;
    first.threadid.SetAs("11");
    first.user.SetAs("app");
    first.host.SetAs("10.0.0.9");
    first.db.SetAs("shop");
    first.action.SetAs("Notify");
    // Double quotes, a script tag and a line break in one statement, to try the HTML, text, JSON
    // and PagerDuty forms together.
    first.query.SetAs("SELECT \"a\", '<script>x</script>'\nFROM t");
    first.state.SetAs("Sending data");
    second.threadid.SetAs("12");
    second.user.SetAs("rep\"ort");
    second.host.SetAs("h2");
    second.db.SetAs("d2");
    second.action.SetAs("Kill");
    second.query.SetAs("SELECT 2");
    second.state.SetAs("executing");

    qxString html, text;
    EXPECT_EQ(1, EventMgr::BuildLongQueryMailBody(first, html, text));
    EXPECT_EQ(1, EventMgr::BuildLongQueryMailBody(second, html, text));
    const std::string h = html.GetText(), tx = text.GetText();
    // Double quotes and angle brackets are escaped; the single quotes stay as they are.
    EXPECT_NE(std::string::npos, h.find("SELECT &quot;a&quot;, '&lt;script&gt;x&lt;/script&gt;'")) << h;
    EXPECT_EQ(std::string::npos, h.find("<script>"));
    EXPECT_NE(std::string::npos, h.find("background-color:#FFFFFF;\"></td></tr>")) << "spacer row";
    EXPECT_EQ(0u, tx.find("Thread ID: 11\r\nUser: "));
    EXPECT_NE(std::string::npos, tx.find("\r\nThread ID: 12\r\nUser: rep\"ort\r\nHost: h2\r\nDb: d2\r\nAction: Kill\r\n"
                                         "Query: SELECT 2\r\nState: executing\r\n"))
        << tx;
    EXPECT_NE(std::string::npos, tx.find(first.query.GetText())) << "raw in the text body";

    qxString fields;
    EXPECT_EQ(1, EventMgr::BuildLongQuerySlackFields(first, fields));
    EXPECT_EQ(1, EventMgr::BuildLongQuerySlackFields(second, fields));
    // The builder yields a bare list of fields, valid JSON only once it is put in brackets. Seven
    // fields for each statement make 14, so the second statement starts at index 7 and its user is
    // at 8.
    const Json::Value parsed = ParseJson("[" + std::string(fields.GetText()) + "]");
    ASSERT_EQ(14u, parsed.size());
    // Three backticks on each side make Slack show the statement as a code block.
    EXPECT_EQ("```" + std::string(first.query.GetText()) + "```", parsed[0]["value"].asString());
    EXPECT_EQ("rep\"ort", parsed[8]["value"].asString());

    qxSnmpSession session;
    // A trap has to be opened before variables can be added to it. Nothing is sent: both
    // statements go into this one trap, which is then cleared.
    session.NewTrap();
    EXPECT_EQ(1, EventMgr::AddLongQueryTrapVariables(first, session, "Notify"));
    EXPECT_EQ(1, session.CurrentTrapHasVariables());
    EXPECT_EQ(1, EventMgr::AddLongQueryTrapVariables(second, session, "Kill"));
    session.ClearTraps();

    PagerDutyContentDictionary content;
    EXPECT_EQ(1, EventMgr::BuildLongQueryPagerDutyDetails(first, content, "Notify"));
    EXPECT_EQ(1, EventMgr::BuildLongQueryPagerDutyDetails(second, content, "Kill"));
    // The entries are keyed "1" and "2" in the order the statements were added, and the
    // description is the text passed as the last argument.
    ASSERT_EQ(2u, content.size());
    EXPECT_EQ("Kill", content["2"].description);
    ASSERT_EQ(7u, content["1"].details.size());
    EXPECT_EQ("Query", content["1"].details[5].first);
    EXPECT_EQ(first.query.GetText(), content["1"].details[5].second);
}

// A long statement's PagerDuty notice is an incident of its own, keyed by its thread and its
// start, and resolved right after its trigger on every row of the rule: nothing stays open at
// "critical" or "warning" after the notice.
TEST_F(Notices, LongQueryIncidentsAreResolvedRightAfterTheirTrigger) {
    QV_REQUIRE_PEER("http");
    // The rule has two rows, k1 and k2, both for all alerts, so each statement is posted once for
    // each row.
    ASSERT_EQ(1, Cfg().SavePagerDutyRule("k1|All;k2|All", "pd", 1));
    m_server.sniffer.sniffer_longquery_action = 3;
    LongQueryNotice first, second;
    first.threadid.SetAs("11");
    first.querystarttime.SetAs("1700000000");
    first.query.SetAs("SELECT SLEEP(100)");
    second.threadid.SetAs("12");
    second.query.SetAs("SELECT 2");  // no start known: the notice's time stands in
    LongQueryChannels& channels = NotifierLongQueryChannels();
    PagerDutyContentDictionary content;
    EXPECT_EQ(1, channels.BuildPagerDutyDetails(m_server, first, content, "Long Running Query"));
    EXPECT_EQ(1, channels.BuildPagerDutyDetails(m_server, second, content, "Long Running Query"));
    // Both statements are collected in content first and sent with one call. The posts come
    // statement by statement and, within a statement, row by row.
    channels.SendPagerDuty(m_server, content, "pd");

    std::vector<std::pair<std::string, std::string>> events;  // (event_type, incident_key)
    for (const std::string& post : Posts(m_test, "/events/ok")) {
        const Json::Value event = ParseJson(post);
        events.emplace_back(event["event_type"].asString(), event["incident_key"].asString());
    }
    ASSERT_EQ(8u, events.size()) << "two statements, two rule rows, trigger and resolve each";
    const std::string firstKey = "qorval/0001/longquery/11/1700000000";
    EXPECT_EQ(std::make_pair(std::string("trigger"), firstKey), events[0]);
    EXPECT_EQ(std::make_pair(std::string("resolve"), firstKey), events[1]);
    // The second row repeats the first one's trigger and resolve under the same key, so the key
    // depends on the statement and not on the row.
    EXPECT_EQ(events[0], events[2]);
    EXPECT_EQ(events[1], events[3]);
    EXPECT_EQ("trigger", events[4].first);
    // Without a start time the last part of the key is the time of the notice, which the test
    // cannot know, so only the part up to the thread number is compared.
    EXPECT_EQ(0u, events[4].second.find("qorval/0001/longquery/12/")) << events[4].second;
    EXPECT_EQ(std::make_pair(std::string("resolve"), events[4].second), events[5]);
}

TEST_F(Notices, LongQueryMailSwitchOffSendsNothing) {
    QV_REQUIRE_PEER("smtp");
    UseSmtp();
    // An address of its own, different from m_rcpt, so a mail sent by mistake would show which of
    // the two lists was used.
    const std::string list = m_test + "-lq@example.test";
    m_server.sniffer.sniffer_longquery_mailids.SetAs(list.c_str());
    m_server.sniffer.sniffer_longquery_mail = 0;
    ASSERT_EQ(1, Cfg().GetConfigListForTest().AddEntry(m_server));
    EventMgr notifier(m_server);
    // The recipient list is filled in, so the switch alone must be what stops the mail. The result
    // is 0, and the log gives missing recipients as the reason.
    EXPECT_EQ(0, notifier.SendInfoMail("Long Running Query", "<html><body><table>", "text", "Critical", "note"));
    EXPECT_TRUE(MailsTo(list).empty());
    EXPECT_TRUE(MailsTo(m_rcpt).empty()) << "the server's own list is not used for long queries";
    EXPECT_TRUE(LogHas("No mail sent: no recipients")) << LogText();
}

TEST_F(Notices, LowDisk) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    AllChannels();
    LowDataDisk();
    ASSERT_EQ(1, Cfg().UpdatePreference("disable_all_notification", "1"));
    // With all notifications disabled the call returns 0 and posts nothing. The same call must
    // deliver in full once the preference is back, so the suppressed run may not leave the notice
    // marked as sent.
    EXPECT_EQ(0, EventMgr::ProcessDiskSpaceNotifications(0, 1, nullptr));
    EXPECT_TRUE(Posts(m_test, "/slack/ok").empty());
    ASSERT_EQ(1, Cfg().UpdatePreference("disable_all_notification", "0"));

    // This trap's text does not hold the test's name, so it cannot be told from earlier ones in
    // the log. The count is taken before the notice goes out, and one more is expected afterwards.
    const size_t trapsBefore = TrapsWith("Low Disk Space").size();
    EXPECT_EQ(1, EventMgr::ProcessDiskSpaceNotifications(0, 1, nullptr));
    const std::vector<std::string> mails = MailsTo(m_rcpt);
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos, mails[0].find("X-Sink-Rcpt-To: qorval@example.test\r\n")) << "and the from address";
    const std::string body = QpDecode(mails[0]);
    EXPECT_NE(std::string::npos, body.find("Ulmira data store(" + DataDir() + ")\t97.66 GB\t0.00 GB")) << body;
    EXPECT_NE(std::string::npos, body.find(" Ulmira's data store (" + DataDir() + ")</td>")) << body;
    EXPECT_EQ(std::string::npos, body.find("configuration files (")) << "only the low location";
    EXPECT_NE(std::string::npos, Unfold(mails[0]).find("Subject: Ulmira for MySQL | Critical | Ulmira-Host | Low Disk Space"));

    const auto traps = TrapsWith("Low Disk Space", trapsBefore + 1);
    ASSERT_EQ(trapsBefore + 1, traps.size());
    // The first variable is the bare title, without a label in front as the restart and
    // configuration traps have.
    EXPECT_EQ("Low Disk Space", traps.back()[0].second);

    const std::vector<std::string> slack = Posts(m_test, "/slack/ok");
    ASSERT_EQ(1u, slack.size());
    const Json::Value post = SlackJson(slack[0]);
    EXPECT_EQ("*Qorval | Critical | Ulmira-Host | Low Disk Space*", post["text"].asString());
    EXPECT_EQ("Ulmira's data store(" + DataDir() + ")", post["attachments"][0]["fields"][0]["value"].asString());

    const std::vector<std::string> pd = Posts(m_test, "/events/ok");
    // One post only: unlike the restart and configuration notices, this one is not followed by a
    // resolve.
    ASSERT_EQ(1u, pd.size());
    const Json::Value event = ParseJson(pd[0]);
    EXPECT_EQ("Ulmira", event["client"].asString());
    EXPECT_EQ("Low Disk Space", event["description"].asString());
    EXPECT_EQ("97.66 GB", event["details"]["Total Disk Space"].asString());
}

// Every message names its time's zone the way the pages do ("UTC", "UTC+05:30"); the PagerDuty
// timestamp stays ISO 8601.
TEST(MessageTimes, ZoneAsThePagesNameIt) {
    // 2000 seconds are 33 minutes and 20 seconds after the epoch. Adding 5:30 gives 06:03:20;
    // taking off 3:30 gives 21:03:20 on the day before. The last zone covers a negative offset
    // with a half hour, where the sign may appear only once, in front of the hours.
    const struct {
        const char* zone;
        const char* text;
        const char* iso;
    } cases[] = {{"UTC", "1970-01-01 00:33:20 UTC", "1970-01-01T00:33:20+00:00"},
                 {"Asia/Kolkata", "1970-01-01 06:03:20 UTC+05:30", "1970-01-01T06:03:20+05:30"},
                 {"America/St_Johns", "1969-12-31 21:03:20 UTC-03:30", "1969-12-31T21:03:20-03:30"}};
    // The text is copied at once because setenv may invalidate the pointer getenv returned.
    // Afterwards the pointer serves only to tell whether TZ was set.
    const char* before = getenv("TZ");
    const std::string saved = before ? before : "";
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // The C library takes up a changed TZ only when tzset runs, and not every conversion to
        // local time is bound to call it.
        tzset();
        EXPECT_EQ(c.text, EventTimeText(2000)) << c.zone;
        EXPECT_EQ(c.iso, EventTimeIso(2000)) << c.zone;
    }
    // An unset TZ is restored as unset and not as empty, since the two can mean different zones.
    // The last tzset makes the old zone current again for tests that run later in this process.
    if (before) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
