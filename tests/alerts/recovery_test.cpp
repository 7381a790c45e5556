// Every alert that went out ends with its recovery, on every channel that sent it and by the
// count that sent it: the mail the SMTP sink receives, the traps snmptrapd logs, the Slack posts
// and PagerDuty events the HTTP stand-in records. An alert a user closes by hand resolves the
// PagerDuty incident it opened.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/eventmgr.h"
#include "alerts/notifycontent.h"
#include "src/qxjson.h"
#include "tests/alerts/channel_fixture.h"
#include "tests/common/testenv.h"

namespace {

using notifytest::kCounter;
using notifytest::kGroup;
using notifytest::Answered;
using notifytest::MailsTo;
using notifytest::Posts;
using notifytest::TrapsWith;
using notifytest::UrlDecode;

class Recovery : public notifytest::ChannelFixture {
protected:
    void UseEveryChannel() {
        UseSmtp();
        UseSnmp();
        UseSlack("/slack/ok", "");
        UsePagerDuty();
        WriteIni(qvtest::HttpUrl(m_test, false, "/v2/enqueue"));
    }
    // One round: "Connection usage" evaluated (alerting Critical at value, or quiet at value)
    // with the counter's retry override, then the four senders.
    void Round(int alerting, const std::string& value, int retryOverride) {
        CounterAlertInfo r;
        notifytest::FillAlertRecord(r, kGroup, kCounter, "Connections", "Connection usage", alerting, 3,
                                    value.c_str());
        r.RetryOverride.SetAs(std::to_string(retryOverride).c_str());
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1, 1));
        ASSERT_TRUE(notifytest::Exec(EventsPath(), "UPDATE events SET last_seen = last_seen - 10 WHERE id < "
                                                   "(SELECT MAX(id) FROM events)"));
        Send();
    }
    void Send() {
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
        EXPECT_EQ(1, notifier.ProcessTrapNotifications());
        EXPECT_EQ(1, notifier.ProcessSlackNotifications());
        EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
    }
    // The PagerDuty events (v2) recorded after the first `earlier` ones: action and dedup key.
    std::vector<std::pair<std::string, std::string>> PagerDutyEvents(size_t earlier) {
        std::vector<std::pair<std::string, std::string>> out;
        std::vector<std::string> posts = Posts(m_test, "/v2/enqueue");
        for (size_t i = earlier; i < posts.size(); ++i) {
            qxJson event;
            qxString action, key;
            EXPECT_EQ(1, event.Parse(posts[i].c_str())) << posts[i];
            event.GetString("event_action", action);
            event.GetString("dedup_key", key);
            out.emplace_back(action.GetText(), key.GetText());
        }
        return out;
    }
    std::string Key() const { return "qorval/0001/" + std::to_string(kGroup) + "_" + std::to_string(kCounter); }
};

// The Slack titles ("*<subject>*") of posts from the first `earlier` on.
std::vector<std::string> SlackTitles(const std::vector<std::string>& posts, size_t earlier) {
    std::vector<std::string> titles;
    for (size_t i = earlier; i < posts.size(); ++i) {
        qxJson payload;
        qxString text;
        if (posts[i].compare(0, 8, "payload=") == 0 && payload.Parse(UrlDecode(posts[i].substr(8)).c_str()) &&
            payload.GetString("text", text))
            titles.push_back(text.GetText());
    }
    return titles;
}

size_t CountWith(const std::vector<std::string>& texts, const std::string& piece) {
    return static_cast<size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(piece) != std::string::npos; }));
}

// The counter's retry override against the server's notify-down count, and the round in which
// the value comes back: when the alert went out (the override when set, else the server's count,
// reached), every channel sends its one recovery in that round; when it did not, none sends
// anything, and the row ends all the same.
TEST_F(Recovery, EveryAlertThatWentOutEndsWithItsRecoveryOnEveryChannel) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseEveryChannel();
    struct Case {
        int retryOverride;
        int serverCount;
        int badRounds;  // the value recovers in the round after these
        int alertRound;  // the round the alert goes out in; 0: it never does
    } cases[] = {
        {3, 5, 3, 3},   // the shipped override below the server's count: out at 3, back at 4
        {3, 5, 4, 3},
        {3, 5, 7, 3},
        {3, 5, 2, 0},   // back before the override's count: nothing went out
        {0, 3, 3, 3},   // no override: the server's count
        {0, 3, 6, 3},
        {0, 3, 2, 0},
        {5, 2, 5, 5},   // an override above the server's count
        {5, 2, 4, 0},
        {1, 1, 1, 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        ++index;
        SCOPED_TRACE("override " + std::to_string(c.retryOverride) + ", server count " +
                     std::to_string(c.serverCount) + ", back after " + std::to_string(c.badRounds) + " bad rounds");
        ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events"));
        m_server.notify_down_count = c.serverCount;
        const std::string rcpt = "c" + std::to_string(index) + "-" + m_rcpt;
        m_server.to_email.SetAs(rcpt.c_str());
        const std::string bad = "95.c" + std::to_string(index) + "." + m_test;
        const std::string good = "20.c" + std::to_string(index) + "." + m_test;
        const size_t slackBefore = Posts(m_test, "/slack/ok").size();
        const size_t pagerBefore = Posts(m_test, "/v2/enqueue").size();

        for (int round = 1; round <= c.badRounds; ++round) {
            Round(1, bad, c.retryOverride);
            const size_t expected = c.alertRound && round >= c.alertRound ? 1 : 0;
            ASSERT_EQ(expected, MailsTo(rcpt).size()) << "round " << round;
        }
        Round(0, good, c.retryOverride);
        // Later quiet rounds send nothing more.
        Round(0, good, c.retryOverride);
        Round(0, good, c.retryOverride);

        const size_t sent = c.alertRound ? 1 : 0;
        const std::vector<std::string> mails = MailsTo(rcpt);
        EXPECT_EQ(sent, CountWith(mails, "| Critical | db1 |"));
        EXPECT_EQ(sent, CountWith(mails, "| Stable | db1 |")) << "the recovery mail";
        EXPECT_EQ(2 * sent, mails.size());

        EXPECT_EQ(sent, TrapsWith("Value: " + bad, sent).size());
        const auto recoveries = TrapsWith("Value: " + good, sent);
        EXPECT_EQ(sent, recoveries.size()) << "the recovery trap";
        for (const auto& trap : recoveries)
            EXPECT_NE(trap.end(), std::find(trap.begin(), trap.end(),
                                            std::make_pair(std::string(".1.3.6.1.4.1.32473.1.1.3.0"),
                                                           std::string("Type: Stable"))));

        const std::vector<std::string> titles = SlackTitles(Posts(m_test, "/slack/ok"), slackBefore);
        EXPECT_EQ(sent, CountWith(titles, "| Critical | db1 |"));
        EXPECT_EQ(sent, CountWith(titles, "| Stable | db1 |")) << "the recovery post";
        EXPECT_EQ(2 * sent, titles.size());

        const auto events = PagerDutyEvents(pagerBefore);
        std::vector<std::pair<std::string, std::string>> expected;
        if (sent) expected = {{"trigger", Key()}, {"resolve", Key()}};
        EXPECT_EQ(expected, events) << "the incident is resolved";

        // However it ended, the row is closed now.
        EXPECT_EQ("-1", notifytest::Query(EventsPath(), "SELECT down_count FROM events")[0][0]);
    }
}

// A value that cannot be read says nothing of an alert that went out: the rounds that read
// "(n/a)" send nothing on any channel, and the value read back good sends one Stable notice with
// that value. A counter that no longer applies (a setting turned it off: "(n/a) — <why>") ends
// its alert with one notice on every channel that names why, never "stabilized", and PagerDuty
// resolves the incident.
TEST_F(Recovery, AnUnreadableValueHoldsTheAlertAndOneThatNoLongerAppliesEndsIt) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseEveryChannel();
    m_server.notify_down_count = 3;
    struct Case {
        const char* label;
        int unreadableRounds;  // rounds reading "(n/a)" after the alert went out
        bool noLongerApplies;  // then the counter no longer applies, else its value is read back good
    } cases[] = {
        {"held, then read back good", 3, false},
        {"held, then no longer applies", 1, true},
        {"no longer applies at once", 0, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        ++index;
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events"));
        const std::string rcpt = "u" + std::to_string(index) + "-" + m_rcpt;
        m_server.to_email.SetAs(rcpt.c_str());
        const std::string bad = "95.u" + std::to_string(index) + "." + m_test;
        const std::string why = "long_query_time is 0 (u" + std::to_string(index) + "." + m_test + ")";
        const std::string end =
            c.noLongerApplies ? NotApplicableValue(why) : "20.u" + std::to_string(index) + "." + m_test;
        const size_t slackBefore = Posts(m_test, "/slack/ok").size();
        const size_t pagerBefore = Posts(m_test, "/v2/enqueue").size();
        for (int round = 0; round < 3; ++round) Round(1, bad, 0);
        ASSERT_EQ(1u, MailsTo(rcpt).size()) << "the alert went out";

        for (int round = 0; round < c.unreadableRounds; ++round) Round(0, "(n/a)", 0);
        EXPECT_EQ(1u, MailsTo(rcpt).size()) << "nothing while the value cannot be read";
        EXPECT_EQ(1u, SlackTitles(Posts(m_test, "/slack/ok"), slackBefore).size());
        EXPECT_EQ(1u, PagerDutyEvents(pagerBefore).size());
        if (c.unreadableRounds)
            EXPECT_EQ("3", notifytest::Query(EventsPath(), "SELECT down_count FROM events")[0][0]) << "held open";

        Round(0, end, 0);
        Round(0, end, 0);
        Round(0, end, 0);

        const char* type = c.noLongerApplies ? kEndedType : "Stable";
        const std::string subject = std::string("| ") + type + " | db1 |";
        // The mails: the alert and its end, once. (The texts of an end that names why are
        // checked where they are built: with the dash the mail goes out encoded.)
        const std::vector<std::string> mails = MailsTo(rcpt);
        ASSERT_EQ(2u, mails.size()) << "the alert and its end, once";
        EXPECT_EQ(1u, CountWith(mails, "| Critical | db1 |"));
        if (!c.noLongerApplies) {
            EXPECT_EQ(1u, CountWith(mails, subject));
            EXPECT_EQ(1u, CountWith(mails, end)) << "the Stable notice names the value read back";
        }

        // The trap daemon logs a text with bytes beyond ASCII (the dash) in hex over several
        // lines: the reason in the advice marks the trap of an end that names one, and its type
        // is the last one logged before that.
        const auto traps = TrapsWith(c.noLongerApplies ? why : "Value: " + end, 1);
        ASSERT_EQ(1u, traps.size()) << "the end's trap";
        const std::string log = qvtest::ReadFile(qvtest::Peer("SNMPTRAP_FILE"));
        const size_t marked = log.find(c.noLongerApplies ? why : "Value: " + end);
        ASSERT_NE(std::string::npos, marked);
        const std::string typeVariable = ".1.3.6.1.4.1.32473.1.1.3.0 = STRING: \"Type: ";
        const size_t typed = log.rfind(typeVariable, marked);
        ASSERT_NE(std::string::npos, typed);
        EXPECT_EQ(std::string(type) + "\"", log.substr(typed + typeVariable.size(), strlen(type) + 1));

        const std::vector<std::string> titles = SlackTitles(Posts(m_test, "/slack/ok"), slackBefore);
        ASSERT_EQ(2u, titles.size());
        EXPECT_EQ(1u, CountWith(titles, subject));
        EXPECT_EQ(1u, CountWith(titles, end));
        if (c.noLongerApplies) {
            const auto advice = std::find_if(traps[0].begin(), traps[0].end(), [](const auto& v) {
                return v.first == ".1.3.6.1.4.1.32473.1.1.8.0";
            });
            ASSERT_NE(traps[0].end(), advice);
            EXPECT_NE(std::string::npos, advice->second.find("The counter no longer applies (" + why + ")"))
                << advice->second;
            EXPECT_EQ(std::string::npos, advice->second.find("stabilized")) << advice->second;
        }

        EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"trigger", Key()}, {"resolve", Key()}}),
                  PagerDutyEvents(pagerBefore))
            << "the incident is resolved";
        EXPECT_EQ("-1", notifytest::Query(EventsPath(), "SELECT down_count FROM events")[0][0]);
    }
}

// An alert closed by hand resolves the PagerDuty incident it opened, once; no other channel
// says anything. Reopened while still alerting it opens a new incident, and its recovery
// resolves that one. Closing all alerts of the server does the same.
TEST_F(Recovery, ClosingAnAlertByHandResolvesItsIncident) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseEveryChannel();
    m_server.directoryId.SetAs("0001");
    ASSERT_EQ(1, Cfg().GetConfigListForTest().AddEntry(m_server));
    const std::string bad = "95." + m_test;
    const std::string good = "20." + m_test;

    Round(1, bad, 0);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"trigger", Key()}}), PagerDutyEvents(0));
    const size_t slackAfterTrigger = Posts(m_test, "/slack/ok").size();

    qxString closedOn;
    ASSERT_TRUE(EventDBMgr::EnableOrIgnoreAlert("0001", kGroup, kCounter, "0", closedOn));
    Round(1, bad, 0);
    Round(1, bad, 0);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"trigger", Key()}, {"resolve", Key()}}),
              PagerDutyEvents(0));
    EXPECT_EQ(1u, MailsTo(m_rcpt).size()) << "a close by hand mails nothing";
    EXPECT_EQ(slackAfterTrigger, Posts(m_test, "/slack/ok").size());
    EXPECT_EQ(1u, TrapsWith("Value: " + bad, 1).size());

    // Reopened while the value is still bad: a new incident under the same key.
    closedOn.Clear();
    ASSERT_TRUE(EventDBMgr::EnableOrIgnoreAlert("0001", kGroup, kCounter, "1", closedOn));
    Round(1, bad, 0);
    Round(0, good, 0);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"trigger", Key()}, {"resolve", Key()}, {"trigger", Key()}, {"resolve", Key()}}),
              PagerDutyEvents(0));

    // Closing every alert of the server resolves too; a quiet round after it sends nothing more.
    Round(1, bad, 0);
    qxString message;
    ASSERT_TRUE(EventDBMgr::OpenOrCloseAlerts(m_server, 0, 0, 0, message));
    Round(1, bad, 0);
    Round(0, good, 0);
    auto events = PagerDutyEvents(0);
    ASSERT_EQ(6u, events.size());
    EXPECT_EQ("trigger", events[4].first);
    EXPECT_EQ("resolve", events[5].first);

    // Closed by hand and back to normal in the next round: the recovery resolves, once.
    Round(1, bad, 0);
    closedOn.Clear();
    ASSERT_TRUE(EventDBMgr::EnableOrIgnoreAlert("0001", kGroup, kCounter, "0", closedOn));
    Round(0, good, 0);
    Round(0, good, 0);
    events = PagerDutyEvents(0);
    ASSERT_EQ(8u, events.size());
    EXPECT_EQ((std::pair<std::string, std::string>{"trigger", Key()}), events[6]);
    EXPECT_EQ((std::pair<std::string, std::string>{"resolve", Key()}), events[7]);
    // The mails: the first alert and the recovery of the reopened one, the triggers of the two
    // later alerts; the recoveries of alerts closed by hand mail nothing.
    const std::vector<std::string> mails = MailsTo(m_rcpt);
    EXPECT_EQ(3u, std::count_if(mails.begin(), mails.end(),
                                [](const std::string& m) { return m.find("| Critical | db1 |") != std::string::npos; }));
    EXPECT_EQ(1u, std::count_if(mails.begin(), mails.end(),
                                [](const std::string& m) { return m.find("| Stable | db1 |") != std::string::npos; }));
}

// A recovery that does not reach its channel is sent again at every round until it does: one
// channel down in the round the value comes back and in the next, back in the third. The row
// stays Stable while it waits, the channel sends its recovery once it is back, the channels that
// delivered theirs send nothing more, and the round after that ends the row. A trap sent over UDP
// to a receiver that is down is gone without a sign; the trap channel fails where the sender can
// see it, a trap session that cannot be opened (no community), and that failure is the one used.
TEST_F(Recovery, ARecoveryThatFailsToDeliverIsSentAgainUntilItArrives) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseEveryChannel();
    enum Channel { kMail, kTrap, kSlack, kPagerDuty };
    const struct {
        const char* name;
        Channel down;
    } cases[] = {{"mail: the SMTP port closed", kMail},
                 {"trap: no trap session", kTrap},
                 {"Slack: the webhook answers 503", kSlack},
                 {"PagerDuty: the events API answers 503", kPagerDuty}};
    // The stand-in's answers: Slack's webhook and PagerDuty's events API up or answering 503.
    auto answers = [&](bool slackUp, bool pagerDutyUp) {
        const std::string slack = slackUp ? R"({"method":"POST","path":"/slack/ok","body":"ok"})"
                                          : R"({"method":"POST","path":"/slack/ok","status":503,"body":"down"})";
        const std::string pager =
            pagerDutyUp
                ? R"({"method":"POST","path":"/v2/enqueue","status":202,"body":{"status":"success","message":"Event processed"}})"
                : R"({"method":"POST","path":"/v2/enqueue","status":503,"body":"down"})";
        // The rules file alone: the record of what came before stays.
        ASSERT_TRUE(qvtest::WriteFileAtomic(qvtest::HttpRulesFile(m_test), "[" + slack + "," + pager + "]"));
    };
    auto setDown = [&](Channel channel, bool down) {
        if (channel == kMail) {
            if (down) {
                SmtpDetails smtp;
                smtp.host.SetAs("127.0.0.1");
                smtp.port = notifytest::ClosedPort();
                smtp.from_email.SetAs("qorval@example.test");
                smtp.encryption.SetAs("notls");
                smtp.is_email_notification = 1;
                ASSERT_EQ(1, Cfg().SetSmtpDetails(smtp));
            } else {
                UseSmtp();
            }
        } else if (channel == kTrap) {
            if (down) {
                SnmpDetails snmp;
                ASSERT_EQ(1, Cfg().GetSnmpDetails(snmp));
                snmp.snmp_community.SetAs("");
                ASSERT_EQ(1, Cfg().SetSnmpDetails(snmp));
            } else {
                UseSnmp();
            }
        } else {
            answers(!(down && channel == kSlack), !(down && channel == kPagerDuty));
        }
    };
    // One round whose senders answer 1, except the channel that is down.
    auto round = [&](int alerting, const std::string& value, int failing) {
        CounterAlertInfo r;
        notifytest::FillAlertRecord(r, kGroup, kCounter, "Connections", "Connection usage", alerting, 3,
                                    value.c_str());
        r.RetryOverride.SetAs("1");
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1, 1));
        EventMgr notifier(m_server);
        EXPECT_EQ(failing == kMail ? 0 : 1, notifier.ProcessMailNotifications());
        EXPECT_EQ(failing == kTrap ? 0 : 1, notifier.ProcessTrapNotifications());
        EXPECT_EQ(failing == kSlack ? 0 : 1, notifier.ProcessSlackNotifications());
        EXPECT_EQ(failing == kPagerDuty ? 0 : 1, notifier.ProcessPagerDutyNotifications());
    };
    auto state = [&]() { return notifytest::Query(EventsPath(), "SELECT down_count FROM events")[0][0]; };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++index;
        ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events"));
        setDown(c.down, false);
        const std::string rcpt = "r" + std::to_string(index) + "-" + m_rcpt;
        m_server.to_email.SetAs(rcpt.c_str());
        const std::string bad = "95.r" + std::to_string(index) + "." + m_test;
        const std::string good = "20.r" + std::to_string(index) + "." + m_test;
        const size_t slackBefore = Answered(m_test, "/slack/ok", 200).size();
        const size_t pagerBefore = Answered(m_test, "/v2/enqueue", 202).size();

        round(1, bad, -1);
        setDown(c.down, true);
        round(0, good, c.down);
        EXPECT_EQ("0", state()) << "Stable, waiting for the recovery";
        round(0, good, c.down);
        EXPECT_EQ("0", state()) << "still waiting";
        setDown(c.down, false);
        round(0, good, -1);
        round(0, good, -1);
        round(0, good, -1);
        EXPECT_EQ("-1", state()) << "every recovery delivered: the row ended";

        // Each channel: its alert and one recovery.
        const std::vector<std::string> mails = MailsTo(rcpt);
        EXPECT_EQ(1u, CountWith(mails, "| Critical | db1 |"));
        EXPECT_EQ(1u, CountWith(mails, "| Stable | db1 |")) << "the recovery mail";
        EXPECT_EQ(2u, mails.size());
        EXPECT_EQ(1u, TrapsWith("Value: " + bad, 1).size());
        EXPECT_EQ(1u, TrapsWith("Value: " + good, 1).size()) << "the recovery trap";
        const std::vector<std::string> titles = SlackTitles(Answered(m_test, "/slack/ok", 200), slackBefore);
        EXPECT_EQ(1u, CountWith(titles, "| Critical | db1 |"));
        EXPECT_EQ(1u, CountWith(titles, "| Stable | db1 |")) << "the recovery post";
        EXPECT_EQ(2u, titles.size());
        std::vector<std::pair<std::string, std::string>> events;
        const std::vector<std::string> accepted = Answered(m_test, "/v2/enqueue", 202);
        for (size_t i = pagerBefore; i < accepted.size(); ++i) {
            qxJson event;
            qxString action, key;
            EXPECT_EQ(1, event.Parse(accepted[i].c_str())) << accepted[i];
            event.GetString("event_action", action);
            event.GetString("dedup_key", key);
            events.emplace_back(action.GetText(), key.GetText());
        }
        EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"trigger", Key()}, {"resolve", Key()}}), events)
            << "the incident is resolved";
    }
}

// A recovery still undelivered a day after the round that found the value back is given up: the
// row ends, the give-up is logged and shown (GetNotificationFailure's isNoticeGivenUp), and the
// channel, back later, sends nothing of it. The ended row keeps what it never delivered.
TEST_F(Recovery, ARecoveryUndeliveredForADayIsGivenUp) {
    QV_REQUIRE_PEER("smtp");
    QV_REQUIRE_PEER("snmptrap");
    QV_REQUIRE_PEER("http");
    UseEveryChannel();
    const std::string bad = "95.day." + m_test;
    const std::string good = "20.day." + m_test;
    auto slack = [&](bool up) {
        ASSERT_TRUE(qvtest::WriteFileAtomic(
            qvtest::HttpRulesFile(m_test),
            std::string("[") +
                (up ? R"({"method":"POST","path":"/slack/ok","body":"ok"})"
                    : R"({"method":"POST","path":"/slack/ok","status":503,"body":"down"})") +
                R"(,{"method":"POST","path":"/v2/enqueue","status":202,"body":{"status":"success"}}])"));
    };
    auto round = [&](int alerting, const std::string& value, int slackResult) {
        CounterAlertInfo r;
        notifytest::FillAlertRecord(r, kGroup, kCounter, "Connections", "Connection usage", alerting, 3,
                                    value.c_str());
        r.RetryOverride.SetAs("1");
        ASSERT_TRUE(EventDBMgr::UpdateEventTable(m_server, &r, 1, 1));
        EventMgr notifier(m_server);
        EXPECT_EQ(1, notifier.ProcessMailNotifications());
        EXPECT_EQ(1, notifier.ProcessTrapNotifications());
        EXPECT_EQ(slackResult, notifier.ProcessSlackNotifications());
        EXPECT_EQ(1, notifier.ProcessPagerDutyNotifications());
    };
    Cfg().SetNotificationFailed(0);
    round(1, bad, 1);
    slack(false);
    round(0, good, 0);
    EXPECT_EQ("0", notifytest::Query(EventsPath(), "SELECT down_count FROM events")[0][0]);
    // A day and a minute later (the recovery's round moved back by as much).
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "UPDATE events SET last_seen = last_seen - 86460"));
    const int64_t recovered = std::stoll(notifytest::Query(EventsPath(), "SELECT last_seen FROM events")[0][0]);
    EXPECT_EQ(0, Cfg().IsNoticeGivenUp());
    round(0, good, 1);
    EXPECT_EQ("-1", notifytest::Query(EventsPath(), "SELECT down_count FROM events")[0][0]);
    EXPECT_TRUE(LogHas("The recovery of Connections - Connection usage (Stable since " + EventTimeText(recovered) +
                       ") was not delivered on Slack within 24 hours: no longer sent"))
        << LogText();
    EXPECT_EQ(1, Cfg().IsNoticeGivenUp());
    EXPECT_EQ(1, Cfg().IsNotificationFailed());
    EXPECT_EQ(R"({"PAGERDUTY":0,"SLACK":1,"SMTP":0,"SNMP":0})",
              notifytest::Query(EventsPath(), "SELECT recovery_owed FROM events")[0][0])
        << "mail, trap and PagerDuty delivered theirs; Slack's is what was never delivered";
    slack(true);
    round(0, good, 1);
    const std::vector<std::string> titles = SlackTitles(Answered(m_test, "/slack/ok", 200), 0);
    EXPECT_EQ(1u, CountWith(titles, "| Critical | db1 |"));
    EXPECT_EQ(0u, CountWith(titles, "| Stable | db1 |"));
    Cfg().SetNotificationFailed(0);
}

}  // namespace
