// The alert senders against the loopback peers: the mail the SMTP sink receives, the trap
// snmptrapd logs, the Slack and PagerDuty posts the HTTP stand-in records, what each records in
// the events row, and the failures of each channel.
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/eventmgr.h"
#include "alerts/notifycontent.h"
#include "registry/channeldetails.h"
#include "src/qxbase64.h"
#include "src/qxdictionary.h"
#include "src/qxjson.h"
#include "src/qxsocket.h"
#include "src/qxthread.h"
#include "tests/alerts/channel_fixture.h"
#include "tests/common/testenv.h"

namespace {

using notifytest::kCounter;
using notifytest::kGroup;

using notifytest::ClosedPort;
using notifytest::MailsTo;
using notifytest::Posts;
using notifytest::QpDecode;
using notifytest::TrapsWith;
using notifytest::UrlDecode;

// Adds nothing to the fixture and gives the suite its name. The tests follow one path: switch
// channels on with the Use... calls, put an alert in the events table through Evaluate or
// SeedEvent, let an EventMgr built on m_server process a channel, then compare what the peer
// received with what Counts() reads back from the row.
class NotifySenders : public notifytest::ChannelFixture {};

// Takes one alert through three rounds: sent, nothing due, recovered. A new EventMgr is built for
// each round, so the decision not to send again cannot rest on members of the object that sent the
// first mail.
TEST_F(NotifySenders, MailOnceThenStable) {
    QV_REQUIRE_PEER("smtp");
    UseSmtp();
    Evaluate(1, "95");
    {
        EventMgr notifier(m_server);
        // The result says that the round met no failure, not that a mail went out: the second
        // round below has nothing due and returns 1 too, while a refused recipient gives 0 in
        // OneFailedMailRecordsNothing.
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
        qxString status;
        notifier.GetStatusText(status);
        EXPECT_STREQ("Mail sent successfully\r\n", status.GetText());
    }
    std::string mail = Mail();
    ASSERT_FALSE(mail.empty());
    // The subject (longer than a folded header line) arrives whole on one line.
    EXPECT_NE(std::string::npos,
              mail.find("\r\nSubject: Ulmira for MySQL | Critical | db1 | Connections: Connection usage - 95%\r\n"))
        << mail;
    EXPECT_NE(std::string::npos, mail.find("multipart/alternative"));
    // The pieces must be sought in the decoded text. Quoted-printable writes "=" as "=3D" and
    // breaks long lines with a trailing "=", so a piece such as style="background-color:#EEEEEE;"
    // would not be found in the raw mail.
    const std::string body = QpDecode(mail);
    for (const char* piece : {"<b>Name</b></td><td style=\"background-color:#EEEEEE;\">Connection usage",
                              "<b>Group</b></td><td style=\"background-color:#EEEEEE;\">Connections",
                              "<b>Type</b></td><td style=\"background-color:#EEEEEE;\">Critical</td>",
                              "<b>Threshold</b></td><td style=\"background-color:#EEEEEE;\">90%</td>",
                              "<b>Value</b></td><td style=\"background-color:#EEEEEE;\">95%", "<b>Advice</b>",
                              "Name: Connection usage\r\nGroup: Connections\r\nType: Critical\r\nThreshold: 90%\r\n"
                              "Value: 95%\r\nAdvice: ",
                              "</table><br>", "</body></html>"})
        EXPECT_NE(std::string::npos, body.find(piece)) << piece;
    // The first two fields are alert_cnt and critical_sent, each a JSON object keyed by channel,
    // and NULL marks a column that was not written. After one Critical mail both columns hold 1
    // for SMTP.
    EXPECT_EQ("{\"SMTP\":1}|{\"SMTP\":1}|NULL", Counts());

    // The next round has nothing to send.
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
    }
    EXPECT_EQ(1u, MailsTo(m_rcpt).size());

    // Back to normal: one Stable mail with the fixed advice, counted without a flag.
    Evaluate(0, "20");
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
    }
    std::vector<std::string> mails = MailsTo(m_rcpt);
    ASSERT_EQ(2u, mails.size());
    // The sink does not list mails in order of arrival, so the recovery mail is picked by the
    // level in its subject and not by its index.
    std::string stable = mails[0].find("| Stable |") != std::string::npos ? mails[0] : mails[1];
    EXPECT_NE(std::string::npos, stable.find("Subject: Ulmira for MySQL | Stable | db1 |"));
    EXPECT_NE(std::string::npos, QpDecode(stable).find("Value: 20%\r\n"));
    // The switch named by the labels the server form shows.
    EXPECT_NE(std::string::npos, QpDecode(stable).find("has now stabilized. To disable this notification, go to "
                                                       "\"Servers\" -> \"Edit\" -> \"Alerts\" and un-check the "
                                                       "\"Notify when an alert is back to stable\" option."))
        << QpDecode(stable);
    // The recovery raises alert_cnt from 1 to 2 but leaves critical_sent at 1, because the Stable
    // mail is not a Critical one.
    EXPECT_EQ("{\"SMTP\":2}|{\"SMTP\":1}|NULL", Counts());
}

// The mail as it arrives says what the alerts page says of the alert: the value and threshold
// with the counter's unit and the evaluation's digits.
TEST_F(NotifySenders, MailShowsValuesAsThePageDoes) {
    QV_REQUIRE_PEER("smtp");
    UseSmtp();
    notifytest::Seed s;
    s.type = 2;
    s.value = "9.5";
    s.threshold = "5";
    SeedEvent(s);
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
    }
    const std::string mail = Mail();
    ASSERT_FALSE(mail.empty());
    EXPECT_NE(std::string::npos,
              mail.find("\r\nSubject: Ulmira for MySQL | Warning | db1 | Connections: Connection usage - 9.5%\r\n"))
        << mail;
    const std::string body = QpDecode(mail);
    for (const char* text : {"Type: Warning\r\nThreshold: 5%\r\nValue: 9.5%\r\n",
                             "<b>Threshold</b></td><td style=\"background-color:#EEEEEE;\">5%</td>",
                             "<b>Value</b></td><td style=\"background-color:#EEEEEE;\">9.5%"})
        EXPECT_NE(std::string::npos, body.find(text)) << text << "\n" << body;
}

// With an interval of 2 a mail is due whenever down_count - 1 is a multiple of 2. Each Evaluate(1,
// ...) raises down_count by one, so the rounds run through the counts 1 to 6.
TEST_F(NotifySenders, Reminders) {
    QV_REQUIRE_PEER("smtp");
    UseSmtp();
    m_server.notify_till_stable = 1;
    m_server.reminder_interval = 2;
    std::vector<size_t> mailsAfter;
    for (int round = 1; round <= 6; ++round) {
        Evaluate(1, "95");
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
        // The running total is kept, not the mails of the round: a round without a mail repeats
        // the previous number, as rounds 2, 4 and 6 do.
        mailsAfter.push_back(MailsTo(m_rcpt).size());
    }
    // down_count 1, 3 and 5.
    EXPECT_EQ((std::vector<size_t>{1, 1, 2, 2, 3, 3}), mailsAfter);

    // No interval on counter and server: no reminders, and no fault.
    m_server.reminder_interval = 0;
    // Rounds 7 and 9 would be due under the former interval of 2, so a total that stays at 3 shows
    // that the interval of 0 really stops the reminders and is not used as a divisor.
    for (int round = 7; round <= 9; ++round) {
        Evaluate(1, "95");
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
    }
    EXPECT_EQ(3u, MailsTo(m_rcpt).size());
}

// Covers where a mail goes when to_email is a JSON object from level to address and the counter
// has an address of its own: both get the mail, and the plain address that to_email held before
// gets none.
TEST_F(NotifySenders, RecipientLists) {
    QV_REQUIRE_PEER("smtp");
    UseSmtp();
    // Both addresses end in m_rcpt, which ties them to this test. MailsTo has to match the whole
    // address, or the check for 0 mails to m_rcpt below would count these two as well.
    const std::string crit = "crit-" + m_rcpt;
    const std::string bob = "bob-" + m_rcpt;
    m_server.to_email.SetAs(("{\"Critical\":\"" + crit + "\"}").c_str());
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events"));
    notifytest::Seed s;
    s.mailTo = bob;
    SeedEvent(s);
    EventMgr notifier(m_server);
    EXPECT_EQ(1, notifier.ProcessMailNotifications());
    EXPECT_EQ(1u, MailsTo(crit).size());
    EXPECT_EQ(1u, MailsTo(bob).size());
    EXPECT_EQ(0u, MailsTo(m_rcpt).size());
    // Two mails went out in this round, yet the row counts 1: the count is one for the channel and
    // the round, not one for each recipient.
    EXPECT_EQ("{\"SMTP\":1}|{\"SMTP\":1}|NULL", Counts());

    // A to_email that looks like JSON but is none: the counter's address still gets its mail.
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "UPDATE events SET alert_cnt='', critical_sent=NULL"));
    m_server.to_email.SetAs("{\"Critical\":");
    EventMgr again(m_server);
    EXPECT_EQ(1, again.ProcessMailNotifications());
    // Bob's total is the mail of the first round plus one now. The address taken from the valid
    // list stays at its single mail, since the broken JSON yields no Critical recipient.
    EXPECT_EQ(2u, MailsTo(bob).size());
    EXPECT_EQ(1u, MailsTo(crit).size());
}

// A round's mails for one event succeed or fail as a whole in the row: if one recipient is
// refused, the mail that did go out is not counted either.
TEST_F(NotifySenders, OneFailedMailRecordsNothing) {
    QV_REQUIRE_PEER("smtp");
    UseSmtp();
    notifytest::Seed s;
    // The sink refuses addresses with this prefix, which makes the counter's own mail fail while
    // the one to m_rcpt is accepted.
    s.mailTo = "reject-" + m_rcpt;
    SeedEvent(s);
    EventMgr notifier(m_server);
    EXPECT_EQ(0, notifier.ProcessMailNotifications());
    EXPECT_EQ(1u, MailsTo(m_rcpt).size()) << "the All mail went out first";
    // With nothing recorded the event still counts as unsent, which is why the second half of the
    // test can use the same row without resetting its columns.
    EXPECT_EQ("|NULL|NULL", Counts());
    EXPECT_TRUE(LogHas("Sending failed")) << LogText();

    // No recipient: nothing is attempted for the All mail, the counter's own one is.
    m_server.to_email.SetAs("");
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "UPDATE counter_master SET counter_level_mail_to=''"));
    EventMgr quiet(m_server);
    EXPECT_EQ(1, quiet.ProcessMailNotifications());
    EXPECT_EQ("{\"SMTP\":1}|{\"SMTP\":1}|NULL", Counts());
}

// Two events in one round give two traps with the same layout. The test checks the order of the
// variables, their texts and the counts of each row.
TEST_F(NotifySenders, TrapPerEvent) {
    QV_REQUIRE_PEER("snmptrap");
    UseSnmp();
    // The test's own name in the value is what TrapsWith searches for. The second event's value
    // starts with the same marker, so one search finds both traps.
    const std::string marker = "95." + m_test;
    notifytest::Seed first;
    first.value = marker;
    SeedEvent(first);
    notifytest::Seed second = first;
    second.cid = 2;
    second.name = "Aborted connects per minute";
    second.value = marker + "-2";
    SeedEvent(second);
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessTrapNotifications());
    }
    // A trap is not acknowledged, so the sender can return before snmptrapd has written its log.
    // The check polls until both traps are there or the limit of 15 is reached.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return TrapsWith(marker).size() >= 2; }, 15));
    auto traps = TrapsWith(marker);
    ASSERT_EQ(2u, traps.size());
    // The order of the two traps in the log is not assumed. Index 7 holds the value, and an exact
    // comparison tells the first event from the second, whose value has "-2" at the end.
    auto& trap = traps[0][7].second == "Value: " + marker ? traps[0] : traps[1];
    // The last number of each variable's OID, in the order of sending, which is not ascending: 22
    // and 23 follow 1. A receiver that picks variables by OID depends on these numbers, one that
    // reads by position on the order.
    const int order[] = {1, 22, 23, 2, 3, 4, 5, 6, 7, 8, 26};
    ASSERT_EQ(11u, trap.size());
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(".1.3.6.1.4.1.32473.1.1." + std::to_string(order[i]) + ".0", trap[i].first) << i;
    // The texts of the variables 0 to 8. The threshold is the bare "90", without the unit that the
    // mail adds. The two variables after these are checked on their own below.
    const std::vector<std::string> texts = {"Server: db1", "MySQL Host: 127.0.0.1", "Tag(s): Not Tagged",
                                            "Sampling timeframe: All Time/Current", "Type: Critical",
                                            "Group: Connections", "Monitor: Connection usage", "Value: " + marker,
                                            "Threshold: 90"};
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], trap[i].second);
    // A result of 0 from find means that the text starts with the label; the wording of the advice
    // itself is left open.
    EXPECT_EQ(0u, trap[9].second.find("Advice: "));
    // 33 minutes and 20 seconds are 2000 seconds, the time a seeded event carries by default.
    EXPECT_EQ("Time: 1970-01-01 00:33:20 UTC", trap[10].second) << "the event's time with its zone";
    // Each row counts one trap, not one per trap of the round.
    EXPECT_EQ("{\"SNMP\":1}|{\"SNMP\":1}|NULL", Counts(kGroup, 1));
    EXPECT_EQ("{\"SNMP\":1}|{\"SNMP\":1}|NULL", Counts(kGroup, 2));
}

// One Critical alert must reach both the rule for all levels and the rule for Critical. The two
// paths differ only in case, so treating them as one URL would leave one path without its post.
TEST_F(NotifySenders, SlackMessages) {
    QV_REQUIRE_PEER("http");
    UseSlack("/slack/ok", "/slack/OK");
    Evaluate(1, "95");
    EventMgr notifier(m_server);
    EXPECT_EQ(1, notifier.ProcessSlackNotifications());
    for (const char* path : {"/slack/ok", "/slack/OK"}) {
        std::vector<std::string> posts = Posts(m_test, path);
        ASSERT_EQ(1u, posts.size()) << path;
        // This must hold before the substr(8) below, which cuts off the 8 characters of
        // "payload=". The remainder is URL-encoded JSON.
        ASSERT_EQ(0u, posts[0].find("payload="));
        qxJson payload;
        ASSERT_EQ(1, payload.Parse(UrlDecode(posts[0].substr(8)).c_str())) << posts[0];
        qxString channel, text, attachments;
        payload.GetString("channel", channel);
        payload.GetString("text", text);
        // The attachments come back as the text of an array, so they are unwrapped in steps: parse
        // the array, take the text of item 0, parse that as an object.
        payload.GetArrayText("attachments", attachments);
        EXPECT_STREQ(std::string(path) == "/slack/ok" ? "#ops-all" : "#ops-crit", channel.GetText());
        EXPECT_STREQ("*Ulmira for MySQL | Critical | db1 | Connections: Connection usage - 95%*", text.GetText());
        qxJson list;
        ASSERT_EQ(1, list.Parse(attachments));
        qxString first;
        ASSERT_EQ(1, list.GetItemObjectText(0, first));
        qxJson attachment;
        ASSERT_EQ(1, attachment.Parse(first));
        qxString colour, body, footer;
        attachment.GetString("color", colour);
        attachment.GetString("text", body);
        attachment.GetString("footer", footer);
        EXPECT_STREQ("#C82506", colour.GetText());
        EXPECT_NE(std::string::npos, std::string(body.GetText()).find("Monitor Name: Connection usage\n"));
        // The footer is kept for the low disk space line, which LowDiskLines checks. Without that
        // condition it is empty.
        EXPECT_STREQ("", footer.GetText());
    }
    // Two posts went out, but the row counts the channel once for the round.
    EXPECT_EQ("{\"SLACK\":1}|{\"SLACK\":1}|NULL", Counts());
}

// Three ways for a post to fail: the server answers with an error text, answers with nothing, or
// cannot be reached. Only the first of them puts the payload in the log.
TEST_F(NotifySenders, SlackFailures) {
    QV_REQUIRE_PEER("http");
    Evaluate(1, "95");
    struct {
        std::string allUrl;
        std::string logged;
        bool payloadLogged;
    } cases[] = {
        {qvtest::HttpUrl(m_test, false, "/slack/bad"), "SendSlackMessage: Sending Message Failed For Rule ops -- "
                                                       "invalid_payload",
         true},
        {qvtest::HttpUrl(m_test, false, "/slack/empty"), "SendSlackMessage: Sending message failed no response from "
                                                         "server.",
         false},
        {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/hook", "SendSlackMessage: Sending Message Failed For "
                                                                       "Rule ops -- ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // Saves the rule "ops" with the URL of this case; the text holds channel, URL and level,
        // separated by "|". The log check below expects exactly one failed post for the round.
        ASSERT_EQ(1, Cfg().SaveSlackRule(("#ops|" + c.allUrl + "|All").c_str(), "ops", 1));
        // The log grows from case to case, and the text of the closed-port case is also the
        // beginning of the first case's line. Comparing counts before and after shows that this
        // round wrote the line, which a mere search would not.
        const int before = CountInLog(c.logged);
        const int payloads = CountInLog("payload=");
        EventMgr notifier(m_server);
        EXPECT_EQ(0, notifier.ProcessSlackNotifications());
        EXPECT_EQ(before + 1, CountInLog(c.logged)) << LogText();
        EXPECT_EQ(payloads + (c.payloadLogged ? 1 : 0), CountInLog("payload=")) << LogText();
        // A failed post leaves the row unsent, so the next case finds the same alert due without
        // another evaluation.
        EXPECT_EQ("|NULL|NULL", Counts());
    }
    // The closed port's line carries the client's error after the rule name.
    EXPECT_TRUE(LogHas("For Rule ops -- Couldn't connect") || LogHas("For Rule ops -- Failed to connect"))
        << LogText();
}

// Checks the members of a trigger event on the older events API. The body is plain JSON, so unlike
// a Slack post it is parsed without URL decoding.
TEST_F(NotifySenders, PagerDutyEvents) {
    QV_REQUIRE_PEER("http");
    UsePagerDuty();
    Evaluate(1, "95");
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
    }
    std::vector<std::string> posts = Posts(m_test, "/events/ok");
    ASSERT_EQ(1u, posts.size());
    qxJson event;
    ASSERT_EQ(1, event.Parse(posts[0].c_str())) << posts[0];
    qxString client, url, type, key, description, details;
    event.GetString("client", client);
    event.GetString("client_url", url);
    event.GetString("event_type", type);
    event.GetString("service_key", key);
    event.GetString("description", description);
    EXPECT_STREQ("Ulmira", client.GetText());
    qxString host, address;
    // The expected link is put together from this machine's address and the configured port,
    // because neither is fixed for a test run. LinksLeadToThisServer covers the settings that
    // change it.
    GetHostNameAndAddress(host, address);
    EXPECT_EQ("http://" + std::string(address.GetText()) + ":" + std::to_string(Cfg().GetPort()), url.GetText());
    EXPECT_STREQ("trigger", type.GetText());
    EXPECT_STREQ("k1", key.GetText());
    EXPECT_STREQ("Ulmira for MySQL | Critical | db1 | Connections: Connection usage - 95%", description.GetText());
    ASSERT_EQ(1, event.GetObjectText("details", details));
    qxJson detailsDoc;
    ASSERT_EQ(1, detailsDoc.Parse(details));
    qxString counter;
    detailsDoc.GetString("Counter Name", counter);
    EXPECT_STREQ("Connection usage", counter.GetText());
    EXPECT_EQ("{\"PAGERDUTY\":1}|{\"PAGERDUTY\":1}|NULL", Counts());
}

// One incident per alert on either events API: the first trigger opens it, reminders carry the
// same key (folded into it), and the recovery resolves it, also with notify-when-stable off.
TEST_F(NotifySenders, PagerDutyIncidentLifecycle) {
    QV_REQUIRE_PEER("http");
    // The two APIs name the same things differently: "event_type" with "incident_key" and
    // "service_key" on one, "event_action" with "dedup_key" and "routing_key" on the other. Each
    // runs with notify-when-stable on and off.
    struct Api {
        const char* path;
        const char* typeMember;  // trigger / resolve
        const char* keyMember;   // the incident's key
        const char* secretMember;
        int notifyStable;  // the server's notify-when-stable
    } apis[] = {
        {"/events/ok", "event_type", "incident_key", "service_key", 1},
        {"/v2/enqueue", "event_action", "dedup_key", "routing_key", 1},
        {"/events/ok", "event_type", "incident_key", "service_key", 0},
        {"/v2/enqueue", "event_action", "dedup_key", "routing_key", 0},
    };
    UsePagerDuty("k1-secret-key-4711");
    for (const Api& api : apis) {
        SCOPED_TRACE(std::string(api.path) + (api.notifyStable ? "" : ", notify-when-stable off"));
        // Without a row the next Evaluate opens a new alert whose down_count starts at 1, so each
        // case begins with a first trigger.
        ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events"));
        // The cases with notify-when-stable off use the same paths as the first two, whose posts
        // are still on record. The third case, for instance, finds 4 earlier posts and must look
        // only at those that follow.
        const size_t earlier = Posts(m_test, api.path).size();
        m_server.notify_back_up = api.notifyStable;
        WriteIni(qvtest::HttpUrl(m_test, false, api.path));
        m_server.notify_till_stable = 1;
        // At an interval of 1 a reminder is due in each round, which gives the three triggers
        // expected below from three rounds.
        m_server.reminder_interval = 1;
        for (int round = 0; round < 3; ++round) {
            Evaluate(1, "95");
            EventMgr notifier(m_server);
            EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
        }
        Evaluate(0, "20");
        {
            EventMgr notifier(m_server);
            EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
        }
        std::vector<std::string> posts = Posts(m_test, api.path);
        // std::min keeps the end of the erased range inside the vector if the record holds fewer
        // posts than before; the size check that follows then reports it.
        posts.erase(posts.begin(), posts.begin() + static_cast<long>(std::min(earlier, posts.size())));
        ASSERT_EQ(4u, posts.size()) << (posts.empty() ? "" : posts.back());
        std::vector<std::string> actions;
        std::string firstKey;
        for (const std::string& post : posts) {
            qxJson event;
            ASSERT_EQ(1, event.Parse(post.c_str())) << post;
            qxString action, key, secret;
            event.GetString(api.typeMember, action);
            event.GetString(api.keyMember, key);
            event.GetString(api.secretMember, secret);
            actions.push_back(action.GetText());
            EXPECT_EQ("k1-secret-key-4711", std::string(secret.GetText()));
            // The first post sets the key and the later ones are compared with it. An empty key in
            // each post would pass here, but not the check of the full key after the loop.
            if (firstKey.empty()) firstKey = key.GetText();
            EXPECT_EQ(firstKey, key.GetText()) << "one incident";
        }
        // The key is built from the server's directory number, the group and the counter, so for
        // group 2 and counter 1 it reads "qorval/0001/2_1". It holds nothing that changes from
        // round to round, which lets the resolve find the incident.
        EXPECT_EQ("qorval/0001/" + std::to_string(kGroup) + "_" + std::to_string(kCounter), firstKey);
        EXPECT_EQ((std::vector<std::string>{"trigger", "trigger", "trigger", "resolve"}), actions);
        if (std::string(api.path) == "/v2/enqueue") {
            qxJson event, payload;
            qxString payloadText, severity, timestamp, summary;
            ASSERT_EQ(1, event.Parse(posts[0].c_str()));
            ASSERT_EQ(1, event.GetObjectText("payload", payloadText));
            ASSERT_EQ(1, payload.Parse(payloadText));
            payload.GetString("severity", severity);
            payload.GetString("timestamp", timestamp);
            payload.GetString("summary", summary);
            EXPECT_STREQ("critical", severity.GetText());
            EXPECT_STREQ("Ulmira for MySQL | Critical | db1 | Connections: Connection usage - 95%", summary.GetText());
            // The event's time with its offset (the tests run in UTC).
            EXPECT_EQ(25u, strlen(timestamp.GetText())) << timestamp.GetText();
            // The date, the "T" and the time take 19 characters and the offset 6, together the 25
            // expected above, so position 19 is where the offset starts.
            EXPECT_EQ(std::string("+00:00"), std::string(timestamp.GetText()).substr(19)) << timestamp.GetText();
        } else {
            // This API's event has no timestamp member to check, so the time is read from the
            // "Time" entry of the details, where the zone stands as a name and not as an offset.
            qxJson event, details;
            qxString detailsText, when;
            ASSERT_EQ(1, event.Parse(posts[0].c_str()));
            ASSERT_EQ(1, event.GetObjectText("details", detailsText));
            ASSERT_EQ(1, details.Parse(detailsText));
            details.GetString("Time", when);
            const std::string text = when.GetText();
            // The size test comes first because size() - 4 is unsigned and would wrap around for a
            // shorter text.
            EXPECT_TRUE(text.size() > 4 && text.compare(text.size() - 4, 4, " UTC") == 0) << text;
        }
    }
}

// A subject longer than a header line goes out whole, folded; a word too long to fold at a
// blank is carried in encoded words.
// A subject with a word too long to fold arrives whole, on one header line, as encoded words.
TEST_F(NotifySenders, LongSubjectsArriveWholeOnOneLine) {
    QV_REQUIRE_PEER("smtp");
    UseSmtp();
    notifytest::Seed s;
    // The last word is 94 characters long with no blank in it, more than the usual 78-column line
    // can take. The "_end" at its tail shows whether the subject was cut.
    s.name = "Replication lag of the channel " + std::string(90, 'r') + "_end";
    SeedEvent(s);
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
    }
    const std::string mail = Mail();
    ASSERT_FALSE(mail.empty());
    const size_t start = mail.find("\r\nSubject: ");
    ASSERT_NE(std::string::npos, start);
    // Skips the line break that the search included, so that the first line collected starts at
    // "Subject:".
    size_t end = start + 2;
    std::string header;
    int lines = 0;
    // Collects the whole header: a line that begins with a blank or tab continues the one before,
    // any other line ends it. Continuations are gathered even though one line is expected, so a
    // folded subject still shows up complete in the failure output.
    while (true) {
        const size_t next = mail.find("\r\n", end);
        ASSERT_NE(std::string::npos, next);
        const std::string line = mail.substr(end, next - end);
        // 998 characters, not counting the line break, is the longest line the mail format
        // permits.
        EXPECT_LE(line.size(), 998u);
        header += line;
        ++lines;
        end = next + 2;
        if (mail[end] != ' ' && mail[end] != '\t') break;
    }
    EXPECT_EQ(1, lines) << "not folded";
    header = header.substr(strlen("Subject:"));
    header.erase(0, header.find_first_not_of(" \t"));
    // Decoded: adjacent encoded words join without the blank between them.
    std::string decoded, blank;
    bool lastWord = false;
    for (size_t pos = 0; pos < header.size();) {
        if (header[pos] == ' ' || header[pos] == '\t') {
            // Blanks are held back until the next token is known, because whether they belong to
            // the text depends on both neighbours.
            blank += header[pos++];
            continue;
        }
        size_t stop = header.find_first_of(" \t", pos);
        if (stop == std::string::npos) stop = header.size();
        const std::string token = header.substr(pos, stop - pos);
        // "=?utf-8?B?" is 10 characters and the closing "?=" 2, so a token must be longer than 12
        // to carry any Base64 text.
        const bool word = token.compare(0, 10, "=?utf-8?B?") == 0 && token.size() > 12;
        // For "a W1 W2", where W1 and W2 are encoded words, the blank after "a" is kept and the
        // one between W1 and W2 is dropped. It merely separates the words and is no part of the
        // subject.
        if (!(word && lastWord)) decoded += blank;
        blank.clear();
        if (word) {
            qxString bytes;
            // Decodes what lies between the prefix and the closing mark: it starts at 10 and is 12
            // shorter than the token.
            Base64DecodeText(token.c_str() + 10, token.size() - 12, bytes);
            decoded.append(bytes.GetText(), bytes.GetLength());
        } else {
            decoded += token;
        }
        lastWord = word;
        pos = stop;
    }
    EXPECT_EQ("Ulmira for MySQL | Critical | db1 | Connections: " + s.name + " - " + s.value + "%", decoded) << header;
}

// Covers an answer that rejects the event and one without a status, both of which must count as
// failures. The payload is logged each time, so the test also checks that the service key does not
// reach the log.
TEST_F(NotifySenders, PagerDutyFailures) {
    QV_REQUIRE_PEER("http");
    UsePagerDuty("k1-secret-key-4711");
    Evaluate(1, "95");
    struct {
        const char* path;
        const char* logged;
    } cases[] = {
        {"/events/bad", "SendPagerDutyNotification: Sending Notification Failed -- Event object is invalid!"},
        {"/events/nostatus", "SendPagerDutyNotification: Sending Notification Failed -- who knows!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Only the events URL changes between the cases. The first failure leaves the row unsent,
        // so the same alert is due again for the second.
        WriteIni(qvtest::HttpUrl(m_test, false, c.path));
        EventMgr notifier(m_server);
        EXPECT_EQ(0, notifier.ProcessPagerDutyNotifications());
        EXPECT_TRUE(LogHas(c.logged)) << LogText();
        EXPECT_EQ("|NULL|NULL", Counts());
    }
    EXPECT_EQ(2, CountInLog("Payload"));
    EXPECT_EQ(0, CountInLog("k1-secret-key-4711")) << LogText();
    // The 18-character key is replaced by nine "x" whatever its length, so the log does not tell
    // how long the key is.
    EXPECT_EQ(2, CountInLog("\"service_key\": \"xxxxxxxxx\""));
}

// The texts contain the characters that HTML, JSON and URL-encoded forms treat specially. Each
// channel must escape them for its own format once, so that they read as before after one
// decoding.
TEST_F(NotifySenders, TextsArriveIntact) {
    QV_REQUIRE_PEER("http");
    QV_REQUIRE_PEER("smtp");
    UseSmtp();
    UseSlack("/slack/ok", "");
    UsePagerDuty();
    notifytest::Seed s;
    s.name = "Rows <b>&\"x\"";
    // Each piece can go wrong in its own way: a bare "&" would end the form field, the quotes
    // would end a JSON string, and an unescaped "%41+" would decode to "A" and a blank. The value
    // is no plain number, and no unit follows it in the texts.
    s.value = "5 & \"6\" %41+";
    s.threshold = "a&b";
    SeedEvent(s);
    EventMgr notifier(m_server);
    EXPECT_EQ(1, notifier.ProcessMailNotifications());
    EXPECT_EQ(1, notifier.ProcessSlackNotifications());
    EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());

    const std::string body = QpDecode(Mail());
    // The HTML part shows the name with entities while the text part, checked next, must not
    // contain any.
    EXPECT_NE(std::string::npos, body.find("&lt;b&gt;&amp;&quot;x&quot;"));
    EXPECT_NE(std::string::npos, body.find("Name: Rows <b>&\"x\"\r\nGroup: Connections")) << "the text body is raw";

    std::vector<std::string> slack = Posts(m_test, "/slack/ok");
    ASSERT_EQ(1u, slack.size());
    qxJson payload;
    // Exactly one URL decoding is applied here. If the sender escaped twice, "%2541" would remain
    // where "%41" is expected; if it did not escape at all, the "%41" would already be gone.
    ASSERT_EQ(1, payload.Parse(UrlDecode(slack[0].substr(8)).c_str())) << slack[0];
    qxString attachments;
    payload.GetArrayText("attachments", attachments);
    qxJson list, attachment;
    qxString first, text, title;
    ASSERT_EQ(1, list.Parse(attachments));
    ASSERT_EQ(1, list.GetItemObjectText(0, first));
    ASSERT_EQ(1, attachment.Parse(first));
    attachment.GetString("text", text);
    payload.GetString("text", title);
    EXPECT_NE(std::string::npos, std::string(text.GetText()).find("Monitor Name: Rows <b>&\"x\"\n"));
    EXPECT_NE(std::string::npos, std::string(text.GetText()).find("Threshold: a&b\nValue: 5 & \"6\" %41+\n"));
    EXPECT_STREQ("*Ulmira for MySQL | Critical | db1 | Connections: Rows <b>&\"x\" - 5 & \"6\" %41+*", title.GetText());

    std::vector<std::string> pd = Posts(m_test, "/events/ok");
    ASSERT_EQ(1u, pd.size());
    qxJson event, details;
    qxString detailsText, value, threshold;
    ASSERT_EQ(1, event.Parse(pd[0].c_str())) << pd[0];
    ASSERT_EQ(1, event.GetObjectText("details", detailsText));
    ASSERT_EQ(1, details.Parse(detailsText));
    details.GetString("Value", value);
    details.GetString("Threshold", threshold);
    EXPECT_STREQ("5 & \"6\" %41+", value.GetText());
    EXPECT_STREQ("a&b", threshold.GetText());
}

// The warning about the data store's disk is added to a normal alert on three channels: as a line
// in both parts of the mail, as an extra trap variable and as the Slack footer.
TEST_F(NotifySenders, LowDiskLines) {
    QV_REQUIRE_PEER("http");
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    UseSmtp();
    UseSnmp();
    UseSlack("/slack/ok", "");
    // Comes before the evaluation and the notifier, so that the low disk is in place when the
    // notices are put together.
    LowDataDisk();
    const std::string marker = "95." + m_test;
    Evaluate(1, marker.c_str());
    EventMgr notifier(m_server);
    EXPECT_EQ(1, notifier.ProcessMailNotifications());
    EXPECT_EQ(1, notifier.ProcessTrapNotifications());
    EXPECT_EQ(1, notifier.ProcessSlackNotifications());

    const char line[] = "Low Disk Space: You are running low on disk space on Ulmira's data store location.";
    const std::string body = QpDecode(Mail());
    EXPECT_NE(std::string::npos, body.find(std::string(line) + "\r\n"));
    EXPECT_NE(std::string::npos,
              body.find("<b>Low Disk Space:</b> You are running low on disk space on Ulmira's data store location."
                        "</div><br>"));
    // Only the data store is short of space here, so the corresponding line for the configuration
    // files must stay out.
    EXPECT_EQ(std::string::npos, body.find("configuration files location"));

    ASSERT_TRUE(qvtest::WaitUntil([&] { return !TrapsWith(marker).empty(); }, 15));
    auto traps = TrapsWith(marker);
    // An ordinary trap has 11 variables; the warning is added as the twelfth, at index 11, and the
    // positions of the others stay as they were.
    ASSERT_EQ(12u, traps[0].size());
    EXPECT_EQ(line, traps[0][11].second);

    std::vector<std::string> slack = Posts(m_test, "/slack/ok");
    ASSERT_EQ(1u, slack.size());
    // The search runs on the JSON text, not on a parsed member, which is why the line break at the
    // end of the footer is sought as a backslash and an "n".
    EXPECT_NE(std::string::npos, UrlDecode(slack[0]).find(std::string("\"footer\": \"") + line + "\\n\""));
}

// An exception holds back the notices but not the evaluation. The alert goes on being recorded,
// and once the exception is removed the notice that was held back goes out.
TEST_F(NotifySenders, ExceptionsSilenceEveryChannel) {
    QV_REQUIRE_PEER("http");
    QV_REQUIRE_PEER("smtp");
    UseSmtp();
    UseSlack("/slack/ok", "");
    UsePagerDuty();
    CounterMgr* counters = CounterMgr::GetInstance();
    {
        qxSQLite defs;
        counters->UseUserDefinitions(defs);
        ASSERT_EQ(1, counters->AddNotificationExceptions(&defs, kGroup, kCounter, "0001", nullptr));
    }
    Evaluate(1, "95");
    Evaluate(1, "96");
    {
        EventMgr notifier(m_server);
        // Returning 1 here means that there was no failure; the checks on the peers' records show
        // that nothing was sent.
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
        EXPECT_EQ(1, notifier.ProcessSlackNotifications());
        EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
    }
    EXPECT_EQ(0u, MailsTo(m_rcpt).size());
    EXPECT_EQ(0u, qvtest::HttpRecord(m_test).size());
    auto rows = notifytest::Query(EventsPath(), "SELECT down_count, value FROM events");
    ASSERT_EQ(1u, rows.size());
    // Two bad rounds give a down_count of 2, so both were recorded while the exception was in
    // force.
    EXPECT_EQ("2", rows[0][0]) << "the events row still updates";
    {
        qxSQLite defs;
        counters->UseUserDefinitions(defs);
        ASSERT_EQ(1, counters->RemoveNotificationExceptions(&defs, kGroup, kCounter, "0001", nullptr));
    }
    // There is no new evaluation after the removal. The alert was not counted as sent on any
    // channel, so each still owes its first notice although down_count is already 2.
    EventMgr notifier(m_server);
    EXPECT_EQ(1, notifier.ProcessMailNotifications());
    EXPECT_EQ(1, notifier.ProcessSlackNotifications());
    EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
    EXPECT_EQ(1u, MailsTo(m_rcpt).size());
    // One post from Slack and one from PagerDuty, since both are recorded under the test's name.
    EXPECT_EQ(2u, qvtest::HttpRecord(m_test).size());
}

// The attachment text of a Slack post ("payload=" and the URL-encoded JSON).
std::string SlackText(const std::string& post) {
    if (post.compare(0, 8, "payload=") != 0) return "";
    qxJson payload, list, attachment;
    qxString attachments, first, text;
    // The order matters: each step parses what the one before extracted, and the short-circuit
    // keeps a later step from running on text that was not filled in.
    if (!payload.Parse(UrlDecode(post.substr(8)).c_str()) || !payload.GetArrayText("attachments", attachments) ||
        !list.Parse(attachments) || !list.GetItemObjectText(0, first) || !attachment.Parse(first))
        return "";
    attachment.GetString("text", text);
    return text.GetText();
}

// A recovery is stamped with the round that found the value back, not with the last bad round:
// the row keeps that time and every channel's Stable notice states it.
TEST_F(NotifySenders, ARecoveryCarriesTheRoundThatFoundIt) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseEveryChannel();
    // The newer API is used because its payload has a timestamp member, which the end of the test
    // compares with the time of the recovery.
    WriteIni(qvtest::HttpUrl(m_test, false, "/v2/enqueue"));
    const std::string marker = "95." + m_test;
    Evaluate(1, marker.c_str());
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
        EXPECT_EQ(1, notifier.ProcessTrapNotifications());
        EXPECT_EQ(1, notifier.ProcessSlackNotifications());
        EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
    }
    // The last bad round was a whole interval ago.
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "UPDATE events SET last_seen = last_seen - 300"));
    const std::string badRound = notifytest::Query(EventsPath(), "SELECT last_seen FROM events")[0][0];
    // The exact second of the evaluation is not known in advance, so it is bracketed by readings
    // of the clock before and after; the row's last_seen must lie between them.
    const int64_t before = time(nullptr);
    const std::string recovered = "20." + m_test;
    Evaluate(0, recovered.c_str());
    const int64_t after = time(nullptr);
    auto rows = notifytest::Query(EventsPath(), "SELECT down_count, last_seen FROM events");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("0", rows[0][0]);
    const int64_t found = std::stoll(rows[0][1]);
    EXPECT_GE(found, before) << "the row keeps when the alert ended, not " << badRound;
    EXPECT_LE(found, after);
    const std::string when = EventTimeText(found);
    const std::string stale = EventTimeText(std::stoll(badRound));
    // If both times read alike, the search for the stale time in the mail would prove nothing, so
    // the test stops here in that case.
    ASSERT_NE(when, stale);
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
        EXPECT_EQ(1, notifier.ProcessTrapNotifications());
        EXPECT_EQ(1, notifier.ProcessSlackNotifications());
        EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
    }
    std::string stableMail;
    for (const std::string& mail : MailsTo(m_rcpt))
        if (mail.find("| Stable |") != std::string::npos) stableMail = QpDecode(mail);
    ASSERT_FALSE(stableMail.empty());
    EXPECT_NE(std::string::npos, stableMail.find("Time: " + when + "\r\n")) << stableMail;
    EXPECT_NE(std::string::npos, stableMail.find("Time: <b>" + when + "</b>"));
    EXPECT_EQ(std::string::npos, stableMail.find(stale));

    // Stays empty if no trap or no time variable is found, and the comparison below then fails.
    // The value "20." with the test's name picks the recovery's trap, as the alert's own value
    // starts with "95.".
    std::string trapTime;
    for (const auto& trap : TrapsWith("Value: " + recovered, 1))
        for (const auto& variable : trap)
            if (variable.first == ".1.3.6.1.4.1.32473.1.1.26.0") trapTime = variable.second;
    EXPECT_EQ("Time: " + when, trapTime);

    std::vector<std::string> slack = Posts(m_test, "/slack/ok");
    // The first post is the alert and the second the recovery, so index 1 is the one that must
    // state the new time. The PagerDuty events below are read in the same way.
    ASSERT_EQ(2u, slack.size());
    EXPECT_NE(std::string::npos, SlackText(slack[1]).find("Time: " + when + "\n")) << SlackText(slack[1]);

    std::vector<std::string> events = Posts(m_test, "/v2/enqueue");
    ASSERT_EQ(2u, events.size());
    qxJson resolve, payload;
    qxString action, payloadText, timestamp;
    ASSERT_EQ(1, resolve.Parse(events[1].c_str()));
    resolve.GetString("event_action", action);
    EXPECT_STREQ("resolve", action.GetText());
    ASSERT_EQ(1, resolve.GetObjectText("payload", payloadText));
    ASSERT_EQ(1, payload.Parse(payloadText));
    payload.GetString("timestamp", timestamp);
    EXPECT_EQ(EventTimeIso(found), timestamp.GetText());
}

// A message that gathers several events gives each its own time: the header's is the first
// event's, every further event states its own.
TEST_F(NotifySenders, EachEventOfAGatheredMessageKeepsItsOwnTime) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("http");
    UseSmtp();
    UseSlack("/slack/ok", "");
    notifytest::Seed first;
    SeedEvent(first);
    notifytest::Seed second = first;
    second.cid = 2;
    second.name = "Aborted connects per minute";
    SeedEvent(second);
    // Both events are seeded with the time 2000. The second is moved to 7200, two hours after the
    // epoch, so that the two times can be told apart in one message.
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "UPDATE events SET last_seen = 7200 WHERE counter_id = 2"));
    {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
        EXPECT_EQ(1, notifier.ProcessSlackNotifications());
    }
    const std::string a = EventTimeText(2000), b = EventTimeText(7200);
    const std::string mail = QpDecode(Mail());
    // An absent post becomes an empty text instead of an index past the end, and the searches in
    // the loop then report it.
    const std::string slack = Posts(m_test, "/slack/ok").empty() ? "" : SlackText(Posts(m_test, "/slack/ok")[0]);
    for (const std::string& body : {mail, slack}) {
        SCOPED_TRACE(body);
        const size_t atA = body.find("Time: " + a), atB = body.find("Time: " + b);
        ASSERT_NE(std::string::npos, atA);
        ASSERT_NE(std::string::npos, atB);
        // Each time stands with its event: the header before both, the second's below its name.
        const size_t nameB = body.find("Aborted connects per minute");
        const size_t nameA = body.find("Connection usage");
        // Which event the message names first is not assumed. If "Connection usage" comes first,
        // its time 2000 must stand before both names and 7200 after both; otherwise the two times
        // change places.
        const bool firstIsA = nameA < nameB;
        EXPECT_LT(firstIsA ? atA : atB, std::min(nameA, nameB)) << "the header's time is the first event's";
        EXPECT_GT(firstIsA ? atB : atA, std::max(nameA, nameB)) << "the further event states its own";
    }
    EXPECT_NE(std::string::npos, mail.find("<b>Time</b></td><td style=\"background-color:#EEEEEE;\">"));
}

// Needs no fixture or peer, as the masking works on text alone. The values of "service_key" and
// "routing_key" and the path of a URL are replaced by nine "x"; "dedup_key" is kept, since it
// names an incident and opens nothing.
TEST(LogMasking, SecretsAreHidden) {
    // The pairs also fix what stays untouched: the blank after a colon or its absence, the host
    // and port of a URL, the quote or blank that ends it, and a URL that has no path.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"{\"service_key\": \"abcdef123456\", \"x\": 1}", "{\"service_key\": \"xxxxxxxxx\", \"x\": 1}"},
        {"{\"service_key\":\"k1\"}", "{\"service_key\":\"xxxxxxxxx\"}"},
        {"{\"routing_key\": \"R0UT1NG\", \"dedup_key\": \"qorval/0001/2_1\"}",
         "{\"routing_key\": \"xxxxxxxxx\", \"dedup_key\": \"qorval/0001/2_1\"}"},
        {"post to https://hooks.example.test/services/T0/B1/secret failed",
         "post to https://hooks.example.test/xxxxxxxxx failed"},
        {"\"url\": \"http://127.0.0.1:8080/hook\"", "\"url\": \"http://127.0.0.1:8080/xxxxxxxxx\""},
        {"http://host-only", "http://host-only"},
        {"nothing secret", "nothing secret"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, EventMgr::MaskSecretsForLog(c.in)) << c.in;
}

}  // namespace

// Links in notices lead to this server: the address the web port listens on (this machine's
// address when it listens on every one), https when the port has a certificate. An alert's
// PagerDuty event and a configuration change's carry it as their client_url.
TEST_F(NotifySenders, LinksLeadToThisServer) {
    QV_REQUIRE_PEER("http");
    UsePagerDuty();
    // The configuration change event further down is given only the server's name, so the server
    // has to be in the configuration list for its details to be found.
    ASSERT_EQ(1, Cfg().GetConfigListForTest().AddEntry(m_server));
    qxString host, address;
    GetHostNameAndAddress(host, address);
    const std::string port = std::to_string(Cfg().GetPort());
    const std::string here = std::string(address.GetText()) + ":" + port;
    const struct {
        const char* settings;  // INI lines
        std::string url;
    } cases[] = {
        {"", "http://" + here},
        {"Listen_address=127.0.0.1\r\n", "http://127.0.0.1:" + port},
        {"Listen_address= 127.0.0.2 \r\n", "http://127.0.0.2:" + port},
        {"Listen_address=0.0.0.0\r\n", "http://" + here},
        {"Listen_address=127.0.0.1\r\nHttps_cert_file=/etc/qorval/web.pem\r\nHttps_key_file=/etc/qorval/web.key\r\n",
         "https://127.0.0.1:" + port},
        {"Https_cert_file=/etc/qorval/web.pem\r\nHttps_key_file=/etc/qorval/web.key\r\n", "https://" + here},
        // A certificate without its key: the port does not speak TLS.
        {"Https_cert_file=/etc/qorval/web.pem\r\n", "http://" + here},
    };
    // The dictionary is created with DeleteEntry and takes over the ConfigChange inserted below,
    // so the test does not free it. The same changes serve all the cases.
    qxDictionary changes(1, qxDictionary::DeleteEntry);
    changes.Insert("max_connections", new ConfigChange("151", "200"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        {
            // The file is truncated, so no setting of the previous case survives. The block closes
            // the stream, which puts the text in the file before a notifier reads it.
            std::ofstream ini(ConfigDir() + "/Qorval.ini", std::ios::binary | std::ios::trunc);
            ini << "[GENERAL]\r\nPagerDuty_events_url=" << qvtest::HttpUrl(m_test, false, "/events/ok") << "\r\n"
                << c.settings;
        }
        ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events"));
        const size_t before = Posts(m_test, "/events/ok").size();
        Evaluate(1, "95");
        {
            EventMgr notifier(m_server);
            EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
        }
        EXPECT_EQ(1, EventMgr::SendConfigChangePagerDutyEvent(changes, m_server.name.GetText(), "pd"));
        const std::vector<std::string> posts = Posts(m_test, "/events/ok");
        // Posts of earlier cases stay on record: the first case goes from 0 to 3, the second from
        // 3 to 6. The loop below starts at the old count to check just the three new ones.
        ASSERT_EQ(before + 3, posts.size());  // the alert; the change's trigger and resolve
        for (size_t i = before; i < posts.size(); ++i) {
            qxJson event;
            qxString url;
            ASSERT_EQ(1, event.Parse(posts[i].c_str())) << posts[i];
            event.GetString("client_url", url);
            EXPECT_EQ(c.url, url.GetText()) << posts[i];
        }
    }
}

namespace {

// Compares what the channels say about the same event. SendAll runs a round on all four, and Nth
// gathers the texts of one notice from the four peers into a single Texts, so a test can check
// them side by side.
class NoticeTexts : public notifytest::ChannelFixture {
protected:
    // The texts of every channel's one notice after `earlier` (mail, trap, Slack, PagerDuty).
    struct Texts {
        std::string subject, mailText, slackTitle, slackBody, pagerDescription, pagerDetails;
        std::vector<std::pair<std::string, std::string>> trap;
    };
    void UseAllFour() {
        UseSmtp();
        UseSnmp();
        UseSlack("/slack/ok", "");
        UsePagerDuty();
    }
    // Call this once after each evaluation. Nth relies on the order in which the mails were
    // collected here, and a round that is not followed by this call would mix its mails with those
    // of the next.
    void SendAll() {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
        EXPECT_EQ(1, notifier.ProcessTrapNotifications());
        EXPECT_EQ(1, notifier.ProcessSlackNotifications());
        EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
        // The sink lists mails in no order of arrival: keep them in the order of the rounds.
        for (const std::string& mail : MailsTo(m_rcpt))
            if (std::find(m_mails.begin(), m_mails.end(), mail) == m_mails.end()) m_mails.push_back(mail);
    }
    // Mails in the order of the rounds that sent them. A mail is recognised by its full text, so
    // the ones already collected are not added again.
    std::vector<std::string> m_mails;
    // The n-th notice (0 the first) of each channel; marker finds the traps.
    Texts Nth(size_t n, const std::string& marker) {
        Texts t;
        const std::vector<std::string>& mails = m_mails;
        EXPECT_GT(mails.size(), n);
        if (mails.size() > n) {
            std::string unfolded = mails[n];
            // A folded header continues after a line break and a blank. Replacing the three
            // characters by one blank joins the subject to a single line, and the loop ends
            // because each pass removes a line break. Just the subject is taken from this copy;
            // the body is decoded from the mail as received.
            for (size_t at; (at = unfolded.find("\r\n ")) != std::string::npos;) unfolded.replace(at, 3, " ");
            const size_t s = unfolded.find("Subject: ");
            // The 9 is the length of "Subject: ". The text runs from there to the next line break,
            // so its length is the position of the break less s and 9.
            if (s != std::string::npos) t.subject = unfolded.substr(s + 9, unfolded.find("\r\n", s) - s - 9);
            t.mailText = QpDecode(mails[n]);
        }
        const auto traps = TrapsWith(marker, n + 1);
        EXPECT_GT(traps.size(), n);
        if (traps.size() > n) t.trap = traps[n];
        const std::vector<std::string> posts = Posts(m_test, "/slack/ok");
        EXPECT_GT(posts.size(), n);
        if (posts.size() > n) {
            qxJson payload;
            qxString title, attachments;
            EXPECT_EQ(1, payload.Parse(UrlDecode(posts[n].substr(8)).c_str()));
            payload.GetString("text", title);
            t.slackTitle = title.GetText();
            // Keeps the JSON text without parsing it, so line breaks inside it remain a backslash
            // and an "n". Tests that search this field have to write "\\n".
            t.slackBody = UrlDecode(posts[n].substr(8));
        }
        const std::vector<std::string> events = Posts(m_test, "/events/ok");
        EXPECT_GT(events.size(), n);
        if (events.size() > n) {
            qxJson event;
            qxString description, details;
            EXPECT_EQ(1, event.Parse(events[n].c_str()));
            event.GetString("description", description);
            event.GetObjectText("details", details);
            t.pagerDescription = description.GetText();
            t.pagerDetails = details.GetText();
        }
        return t;
    }
    // Finds a variable by the number in its OID and not by position. The "(none)" for a missing
    // one lets a test check that a trap lacks a variable without treating that as an error.
    static std::string TrapText(const Texts& t, int n) {
        const std::string oid = ".1.3.6.1.4.1.32473.1.1." + std::to_string(n) + ".0";
        for (const auto& v : t.trap)
            if (v.first == oid) return v.second;
        return "(none)";
    }
};

// A reminder says so, and since when the alert is open, on every channel; the first alert's
// texts do not.
TEST_F(NoticeTexts, AReminderSaysReminderAndSinceWhen) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseAllFour();
    m_server.notify_till_stable = 1;
    // With an interval of 2 the alert goes out at down_count 1, nothing at 2 and the reminder at
    // 3. Three rounds therefore give two notices, number 0 and number 1 for Nth.
    m_server.reminder_interval = 2;
    const std::string marker = "95." + m_test;
    for (int round = 1; round <= 3; ++round) {
        Evaluate(1, marker.c_str());
        SendAll();
    }
    // The start of the alert is read from the row, because the evaluation stamps it with the clock
    // and the reminder must state that time, not the time of its own round.
    const std::string firstSeen =
        notifytest::Query(EventsPath(), "SELECT first_seen FROM events ORDER BY id DESC LIMIT 1")[0][0];
    const std::string since = "since " + EventTimeText(std::stoll(firstSeen));
    ASSERT_EQ(2u, MailsTo(m_rcpt).size()) << "the alert at round 1, its reminder at round 3";

    const Texts first = Nth(0, "Value: " + marker);
    const Texts reminder = Nth(1, "Value: " + marker);
    // Each case pairs the same text from the first notice and from the reminder. The expected
    // piece must be in the second, and the word "Reminder" must not occur in the first at all.
    const struct {
        const char* what;
        std::string firstText, reminderText, expected;
    } cases[] = {
        {"mail subject", first.subject, reminder.subject,
         "| Critical | db1 | Reminder (" + since + "): Connections: Connection usage - " + marker},
        {"mail text", first.mailText, reminder.mailText, "Type: Critical\r\nReminder: " + since + "\r\n"},
        {"mail HTML", first.mailText, reminder.mailText,
         "<b>Reminder</b></td><td style=\"background-color:#EEEEEE;\">" + since + "</td>"},
        {"Slack title", first.slackTitle, reminder.slackTitle, "| Reminder (" + since + "): Connections:"},
        {"Slack body", first.slackBody, reminder.slackBody, "Type: Critical\\nReminder: " + since + "\\n"},
        {"PagerDuty description", first.pagerDescription, reminder.pagerDescription,
         "| Reminder (" + since + "): Connections: Connection usage"},
        {"PagerDuty details", first.pagerDetails, reminder.pagerDetails, since},
        {"trap", TrapText(first, 32), TrapText(reminder, 32), "Reminder: " + since},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(std::string::npos, c.reminderText.find(c.expected)) << c.reminderText;
        EXPECT_EQ(std::string::npos, c.firstText.find("Reminder")) << c.firstText;
    }
    // The reminder uses a variable of its own, number 32. The first alert's trap must stay at the
    // usual 11, without an empty one in that place.
    EXPECT_EQ(11u, first.trap.size()) << "the first alert's trap keeps its variables";
}

// A replication lag the server gives as NULL (replication stopped) reads in the texts a person
// reads as the pages read it; the trap and the PagerDuty details keep the figure.
TEST_F(NoticeTexts, AStoppedReplicationsLagReadsAsThePagesReadIt) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseAllFour();
    // The marker goes in the group name: the value is the server's NULL.
    notifytest::Seed lag;
    lag.gid = 10;
    lag.cid = 3;
    lag.group = "Replication " + m_test;
    lag.name = "Replication lag";
    lag.value = "NULL";
    lag.threshold = "60";
    SeedEvent(lag);
    SendAll();
    // The three bytes in the middle are the UTF-8 form of a long dash.
    const std::string shown = "(n/a) \xE2\x80\x94 replication stopped";
    // The traps are searched by the group, which contains the test's name; the value "NULL" would
    // not tell this test's trap from another's.
    const Texts t = Nth(0, "Group: " + lag.group);
    EXPECT_NE(std::string::npos, t.mailText.find("Value: " + shown + "\r\n")) << t.mailText;
    EXPECT_EQ(std::string::npos, t.mailText.find("NULL")) << t.mailText;
    EXPECT_NE(std::string::npos, t.slackTitle.find("Replication lag - " + shown)) << t.slackTitle;
    EXPECT_NE(std::string::npos, t.pagerDescription.find("Replication lag - " + shown)) << t.pagerDescription;
    EXPECT_NE(std::string::npos, t.slackBody.find("Value: " + shown)) << t.slackBody;
    // A program reads the trap and the PagerDuty details: they keep the figure as it was.
    qxJson details;
    qxString value;
    ASSERT_EQ(1, details.Parse(t.pagerDetails.c_str())) << t.pagerDetails;
    details.GetString("Value", value);
    EXPECT_STREQ("NULL", value.GetText());
    EXPECT_EQ("Value: NULL", TrapText(t, 6));
}

// Deleting a server resolves every incident its alerts left open on PagerDuty, on the rule rows
// its triggers went to; incidents already resolved (a delivered recovery, a close by hand) and
// alerts PagerDuty never carried send nothing.
TEST_F(NoticeTexts, ADeletedServersOpenIncidentsAreResolved) {
    QV_REQUIRE_PEER("http");
    // Three rule rows with a service key each, so the key in a resolve shows which row it was sent
    // to: the one for all levels, the one for Critical or the one for Warning.
    ASSERT_EQ(1, Cfg().SavePagerDutyRule("kAll|All;kCrit|Critical;kWarn|Warning", "pd", 1));
    // A row is open if alert_cnt counts PagerDuty and the recovery has not been delivered. Its
    // resolves go to the "All" rule and to the rule of the level whose column counts PagerDuty:
    // counter 2 has its count in the Warning column, so kAll and kWarn get one.
    struct Row {
        int cid;
        int downCount;
        const char* alertCnt;
        const char* critical;
        const char* warning;
        const char* owed;  // recovery_owed; nullptr: NULL
        std::vector<std::string> resolvedOn;  // the service keys of the expected resolves
    } rows[] = {
        {1, 4, "{\"PAGERDUTY\":1}", "{\"PAGERDUTY\":1}", nullptr, nullptr, {"kAll", "kCrit"}},  // open, Critical
        {2, 2, "{\"PAGERDUTY\":2}", nullptr, "{\"PAGERDUTY\":1}", nullptr, {"kAll", "kWarn"}},  // open, Warning
        {3, 0, "{\"PAGERDUTY\":1}", "{\"PAGERDUTY\":1}", nullptr, "{\"PAGERDUTY\":1}", {"kAll", "kCrit"}},  // owes it
        {4, 0, "{\"PAGERDUTY\":2}", "{\"PAGERDUTY\":1}", nullptr, "{\"PAGERDUTY\":0}", {}},  // recovery delivered
        {5, -1, "{\"PAGERDUTY\":1}", "{\"PAGERDUTY\":1}", nullptr, "{\"PAGERDUTY\":1}", {"kAll", "kCrit"}},  // given up
        {6, -1, "{\"PAGERDUTY\":2}", "{\"PAGERDUTY\":1}", nullptr, "{\"PAGERDUTY\":0}", {}},  // ended, resolved
        {7, 3, "{\"PAGERDUTY\":0}", "{\"PAGERDUTY\":1}", nullptr, nullptr, {}},  // closed by hand, resolved
        {8, 3, "{\"SMTP\":1}", "{\"SMTP\":1}", nullptr, nullptr, {}},  // never on PagerDuty
    };
    for (const Row& r : rows) {
        notifytest::Seed seed;
        seed.cid = r.cid;
        seed.name = "Counter " + std::to_string(r.cid);
        seed.downCount = r.downCount;
        seed.alertCnt = r.alertCnt;
        seed.criticalSent = r.critical ? r.critical : "";
        seed.warningSent = r.warning ? r.warning : "";
        SeedEvent(seed);
        // The seed has no member for recovery_owed, so the column is set afterwards, and only
        // where the case gives a value; elsewhere it is left as SeedEvent wrote it.
        if (r.owed)
            ASSERT_TRUE(notifytest::Exec(EventsPath(), std::string("UPDATE events SET recovery_owed='") + r.owed +
                                                           "' WHERE counter_id=" + std::to_string(r.cid)));
    }
    // An older row of counter 1 that ended long ago: only the latest row of a counter counts.
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "INSERT INTO events (first_seen, last_seen, down_count, group_id, "
                                               "counter_id, type, value, alert_cnt) VALUES (10, 20, -1, 2, 1, 3, '9', "
                                               "'{\"PAGERDUTY\":1}')"));
    // Counters 1, 2, 3 and 5 are open. The result counts incidents and not posts: each of the four
    // goes to two rules, which makes 8 posts.
    EXPECT_EQ(4, EventMgr::ResolveIncidentsOfDeletedServer(m_server));

    std::vector<std::pair<std::string, std::string>> got;  // (key, service key)
    for (const std::string& post : Posts(m_test, "/events/ok")) {
        qxJson event;
        qxString type, key, service;
        ASSERT_EQ(1, event.Parse(post.c_str())) << post;
        event.GetString("event_type", type);
        event.GetString("incident_key", key);
        event.GetString("service_key", service);
        EXPECT_STREQ("resolve", type.GetText()) << post;
        got.emplace_back(key.GetText(), service.GetText());
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const Row& r : rows)
        for (const std::string& service : r.resolvedOn)
            expected.emplace_back("qorval/0001/" + std::to_string(kGroup) + "_" + std::to_string(r.cid), service);
    // Both lists are sorted because the order in which the incidents are resolved is not part of
    // the contract. Comparing whole lists also catches a resolve that was sent twice or to a wrong
    // rule.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, got);
    EXPECT_TRUE(LogHas("Delete: resolved 4 of 4 open PagerDuty incident(s) of 'db1'"));
}

// An endpoint that does not answer does not hold the delete: each resolve gives up after its
// time-out, the failure is logged, and the call returns.
TEST_F(NoticeTexts, ADeleteDoesNotWaitOnAnEndpointThatIsDown) {
    UsePagerDuty();
    // Written after UsePagerDuty, so that this URL is the one in force. Nothing listens on the
    // port, so the connection fails and the test needs no peer.
    WriteIni("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v2/enqueue");
    notifytest::Seed open;
    open.alertCnt = "{\"PAGERDUTY\":1}";
    open.criticalSent = "{\"PAGERDUTY\":1}";
    SeedEvent(open);
    // The result is the number of incidents actually resolved, so it is 0 although one was open;
    // the summary in the log gives both numbers.
    EXPECT_EQ(0, EventMgr::ResolveIncidentsOfDeletedServer(m_server));
    EXPECT_TRUE(LogHas("Delete: the PagerDuty incident qorval/0001/2_1 of 'db1' was not resolved"));
    EXPECT_TRUE(LogHas("Delete: resolved 0 of 1 open PagerDuty incident(s) of 'db1'"));
}

// A record made in a data directory has an identity of its own: its incident keys differ from
// those of a record made earlier in the same directory number; a record from before the
// identity existed keeps the plain directory key.
TEST_F(NoticeTexts, IncidentKeysArePerServerRecord) {
    const std::string dir = DataDir() + "/0007";
    // The directory has to exist before a token is made in it. Its last part, "0007", is the
    // number that appears in the keys.
    std::filesystem::create_directories(dir);
    ConnectionDetails record;
    record.name.SetAs("db7");
    record.directoryPath.SetAs(dir.c_str());
    EXPECT_EQ("qorval/0007/2_1", IncidentKey(record, 2, 1)) << "an older record";
    ASSERT_TRUE(CreateServerRecordToken(dir, "db7"));
    const std::string first = IncidentKey(record, 2, 1);
    EXPECT_EQ(0u, first.find("qorval/0007-")) << first;
    // Cutting the 3 characters of "2_1" leaves the part up to the last slash, which holds the
    // directory number and the record's token. The key of a configuration change has the same
    // beginning, followed by "config/" and the number of the change.
    EXPECT_EQ(first.substr(0, first.size() - 3) + "config/5", ConfigChangeKey(record, 5));
    // Deleted, and a new server made in the same directory number.
    ForgetServerRecordToken(dir);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(CreateServerRecordToken(dir, "db7b"));
    // The record object is the same as before and still has the name "db7". The key changes
    // because it depends on the token in the directory, not on the name.
    const std::string second = IncidentKey(record, 2, 1);
    EXPECT_EQ(0u, second.find("qorval/0007-")) << second;
    EXPECT_NE(first, second);
    // Read back from the file by a process that did not make it.
    ForgetServerRecordToken(dir);
    EXPECT_EQ(second, IncidentKey(record, 2, 1));
}

}  // namespace
