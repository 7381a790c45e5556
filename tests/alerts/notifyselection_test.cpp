// Which events are due on a channel, the per-channel bookkeeping written back after a delivery,
// and the mails, Slack messages and PagerDuty events built from the due events (no peers).
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/eventdbmgr.h"
#include "alerts/notifyhelpers.h"
#include "counters/counter.h"
#include "counters/countermgr.h"
#include "src/qxdictionary.h"
#include "tests/common/buildpaths.h"
#include "tests/alerts/notify_fixture.h"

namespace {

using notifytest::kCounter;
using notifytest::kGroup;
using notifytest::Seed;

// The tests seed events, run the selection and read the dictionaries it fills. Nothing is sent;
// where a delivery matters, the test calls the write-back itself.
class NotifySelection : public notifytest::NotifyFixture {
protected:
    // The type text the mail selection gives the counter, or "-" when it is not due.
    std::string Due(int channel = 1) {
        // Selects for one channel: 1 is mail, 4 is Slack and any other number takes the PagerDuty
        // branch, which the cases reach with 5. Selecting does not mark anything as sent, so a
        // test can ask repeatedly and get the same answer until it writes back.
        NotifiedEvents notified;
        bool ran;
        if (channel == 1) {
            MailDictionary mails;
            // A single address in the All list is enough here, as the question is whether the
            // event is due and not who receives it.
            ran = EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "", "");
        } else if (channel == 4) {
            SlackContentDictionary slack;
            ran = EventDBMgr::GetEventsContent(m_server, notified, &slack, nullptr, kSlackAll);
        } else {
            PagerDutyContentDictionary pagerDuty;
            ran = EventDBMgr::GetEventsContent(m_server, notified, nullptr, &pagerDuty, 0);
        }
        // A selection that finds nothing due still succeeds, so "-" always comes with a true
        // result and a failed query cannot pass for it.
        EXPECT_TRUE(ran);
        auto it = notified.find(std::to_string(kGroup) + "_" + std::to_string(kCounter));
        return it == notified.end() ? "-" : it->second;
    }
    // Removes the event rows only. The master rows stay until SeedEvent replaces them with the
    // next seed's settings.
    void Reset() { ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events")); }
};

// The value of a counter that a setting turned off.
const char kLongQueryOff[] = "(n/a) \xE2\x80\x94 long_query_time is 0";

// One seeded event, the server settings it is judged under and the answer expected of Due. The
// threshold of rounds is not here, since the test sets it once for all the cases.
struct DueCase {
    const char* label;
    Seed seed;
    int notifyBackUp;
    int tillStable;
    int reminder;
    const char* expected;
    // Mail unless the case says otherwise; 4 asks for Slack and 5 for PagerDuty.
    int channel = 1;
};

// Builds a seed from the fields that decide whether an event is due. A down count above 0 is an
// open alert, 0 with type 1 a recovery, and -1 a closed row. The three texts are JSON objects with
// one member per channel.
Seed With(int downCount, int type, const char* alertCnt = "", const char* critical = "", const char* warning = "") {
    Seed s;
    s.downCount = downCount;
    s.type = type;
    s.alertCnt = alertCnt;
    s.criticalSent = critical;
    s.warningSent = warning;
    return s;
}

// Walks one counter through the rules: enough rounds in alert, not yet sent at this severity, no
// close by hand, and a recovery only on a channel that sent the alert. PagerDuty differs in that
// its incident is resolved even when recovery notices are off.
TEST_F(NotifySelection, DueRules) {
    // Three rounds in alert are needed before a first notice, so a down count of 2 is not due and
    // 3 is. A counter's retryOverride replaces this number in both directions: with 5 a count of 3
    // is too early, with 1 a count of 1 is enough.
    m_server.notify_down_count = 3;
    // Takes the seed by value and returns the changed copy, so that a case can alter one field
    // inside the table below.
    auto override = [](Seed s, auto change) {
        change(s);
        return s;
    };
    // With notify-till-stable on, a reminder follows the first notice after the interval: the
    // first is due at 3 and the interval is 5, so 8 is due and 7 is not. A reminderOverride of 2
    // makes it 3 + 2 = 5. An interval of 0 on both the server and the counter leaves only the
    // first notice. Without till-stable a severity already sent stays silent, while a change from
    // Critical to Warning is due again.
    const DueCase cases[] = {
        {"threshold reached, never sent", With(3, 3), 1, 0, 5, "Critical"},
        {"below the threshold", With(2, 3), 1, 0, 5, "-"},
        {"sent at this severity", With(4, 3, "{\"SMTP\":1}", "{\"SMTP\":1}"), 1, 0, 5, "-"},
        {"sent Critical, now Warning", With(4, 2, "{\"SMTP\":1}", "{\"SMTP\":1}"), 1, 0, 5, "Warning"},
        {"sent on another channel only", With(4, 3, "{\"SLACK\":1}", "{\"SLACK\":1}"), 1, 0, 5, "Critical"},
        {"count unreadable reads 0", With(4, 3, "{bad", "{\"SMTP\":1}"), 1, 0, 5, "Critical"},
        {"Stable, never sent", With(0, 1), 1, 0, 5, "-"},
        {"Stable after a mail", With(0, 1, "{\"SMTP\":1}"), 1, 0, 5, "Stable"},
        {"Stable, notify-when-stable off", With(0, 1, "{\"SMTP\":1}"), 0, 0, 5, "-"},
        {"Stable, override No", override(With(0, 1, "{\"SMTP\":1}"), [](Seed& s) { s.notifyStableOverride = "No"; }),
         1, 0, 5, "-"},
        {"Stable, override Yes", override(With(0, 1, "{\"SMTP\":1}"), [](Seed& s) { s.notifyStableOverride = "Yes"; }),
         0, 0, 5, "Stable"},
        // PagerDuty resolves what it triggered whether or not back-to-normal notices are wanted.
        {"PagerDuty Stable, notify-when-stable off", With(0, 1, "{\"PAGERDUTY\":1}"), 0, 0, 5, "Stable", 5},
        {"PagerDuty Stable, override No",
         override(With(0, 1, "{\"PAGERDUTY\":1}"), [](Seed& s) { s.notifyStableOverride = "No"; }), 1, 0, 5, "Stable",
         5},
        {"PagerDuty Stable, never triggered", With(0, 1, "{\"SMTP\":1}"), 0, 0, 5, "-", 5},
        {"Slack Stable, notify-when-stable off", With(0, 1, "{\"SLACK\":1}"), 0, 0, 5, "-", 4},
        {"Stable, override yes (case)",
         override(With(0, 1, "{\"SMTP\":1}"), [](Seed& s) { s.notifyStableOverride = "yes"; }), 0, 0, 5, "-"},
        {"value (N/A)", override(With(3, 3), [](Seed& s) { s.value = "(N/A)"; }), 1, 0, 5, "-"},
        {"closed", With(-1, 3), 1, 0, 5, "-"},
        {"mail alert off", override(With(3, 3), [](Seed& s) { s.mailAlert = "No"; }), 1, 0, 5, "-"},
        // A master row an older version stored in another letter case.
        {"mail alert yes", override(With(3, 3), [](Seed& s) { s.mailAlert = "yes"; }), 1, 0, 5, "Critical"},
        {"closed by the user", override(With(3, 3), [](Seed& s) { s.ignored = 1500; }), 1, 0, 5, "-"},
        // An alert closed by hand resolves the PagerDuty incident its trigger opened, once; the
        // other channels say nothing of it.
        {"PagerDuty: closed by the user after its trigger",
         override(With(4, 3, "{\"PAGERDUTY\":1}", "{\"PAGERDUTY\":1}"), [](Seed& s) { s.ignored = 1500; }), 1, 0, 5,
         "Closed", 5},
        {"PagerDuty: closed by the user, never triggered", override(With(4, 3), [](Seed& s) { s.ignored = 1500; }), 1,
         0, 5, "-", 5},
        {"PagerDuty: closed by the user, resolved already",
         override(With(4, 3, "{\"PAGERDUTY\":0}", "{\"PAGERDUTY\":1}"), [](Seed& s) { s.ignored = 1500; }), 1, 0, 5,
         "-", 5},
        {"PagerDuty: closed before the alert opened", override(With(4, 3, "{\"PAGERDUTY\":1}", "{\"PAGERDUTY\":1}"),
                                                                [](Seed& s) { s.ignored = 900; }),
         1, 0, 5, "-", 5},
        // Closed by hand, then back to normal before the resolve went out: the recovery resolves.
        {"PagerDuty: Stable row closed by the user", override(With(0, 1, "{\"PAGERDUTY\":1}", "{\"PAGERDUTY\":1}"),
                                                               [](Seed& s) { s.ignored = 1500; }),
         0, 0, 5, "Stable", 5},
        {"PagerDuty: Stable row closed by the user, resolved already",
         override(With(0, 1, "{\"PAGERDUTY\":0}", "{\"PAGERDUTY\":1}"), [](Seed& s) { s.ignored = 1500; }), 1, 0, 5,
         "-", 5},
        {"mail: Stable row closed by the user", override(With(0, 1, "{\"SMTP\":1}", "{\"SMTP\":1}"),
                                                          [](Seed& s) { s.ignored = 1500; }),
         1, 0, 5, "-"},
        {"Slack: closed by the user after its post",
         override(With(4, 3, "{\"SLACK\":1}", "{\"SLACK\":1}"), [](Seed& s) { s.ignored = 1500; }), 1, 0, 5, "-", 4},
        // The recovery of an alert that went out goes whatever its value reads.
        {"Stable after a mail, value (n/a)",
         override(With(0, 1, "{\"SMTP\":1}"), [](Seed& s) { s.value = "(n/a)"; }), 1, 0, 5, "Stable"},
        // An alert whose counter no longer applies ends with its own notice, by the Stable rules.
        {"ended after a mail", override(With(0, 1, "{\"SMTP\":1}"), [](Seed& s) { s.value = kLongQueryOff; }), 1, 0, 5,
         "Ended"},
        {"ended, notify-when-stable off",
         override(With(0, 1, "{\"SMTP\":1}"), [](Seed& s) { s.value = kLongQueryOff; }), 0, 0, 5, "-"},
        {"PagerDuty ended, notify-when-stable off",
         override(With(0, 1, "{\"PAGERDUTY\":1}"), [](Seed& s) { s.value = kLongQueryOff; }), 0, 0, 5, "Ended", 5},
        {"ended, never sent", override(With(0, 1), [](Seed& s) { s.value = kLongQueryOff; }), 1, 0, 5, "-"},
        {"held open, value (n/a)", override(With(4, 3, "{\"SMTP\":1}"), [](Seed& s) { s.value = "(n/a)"; }), 1, 0, 5,
         "-"},
        {"held open, value (n/a), reminder round",
         override(With(8, 3, "{\"SMTP\":1}", "{\"SMTP\":1}"), [](Seed& s) { s.value = "(n/a)"; }), 1, 1, 5, "-"},
        {"retry override above", override(With(3, 3), [](Seed& s) { s.retryOverride = 5; }), 1, 0, 5, "-"},
        {"retry override reached", override(With(5, 3), [](Seed& s) { s.retryOverride = 5; }), 1, 0, 5, "Critical"},
        {"retry override below the server's",
         override(With(1, 2), [](Seed& s) { s.retryOverride = 1; }), 1, 0, 5, "Warning"},
        {"till stable: reminder due", With(8, 3, "{\"SMTP\":1}", "{\"SMTP\":1}"), 1, 1, 5, "Critical"},
        {"till stable: between reminders", With(7, 3, "{\"SMTP\":1}", "{\"SMTP\":1}"), 1, 1, 5, "-"},
        {"till stable by override",
         override(With(8, 3, "{\"SMTP\":1}", "{\"SMTP\":1}"), [](Seed& s) { s.tillStableOverride = "Yes"; }), 1, 0, 5,
         "Critical"},
        {"till stable off by override",
         override(With(8, 3, "{\"SMTP\":1}", "{\"SMTP\":1}"), [](Seed& s) { s.tillStableOverride = "No"; }), 1, 1, 5,
         "-"},
        {"reminder override", override(With(5, 3, "{\"SMTP\":1}"), [](Seed& s) { s.reminderOverride = 2; }), 1, 1, 5,
         "Critical"},
        {"reminder 0 on both: first only", With(3, 3), 1, 1, 0, "Critical"},
        {"reminder 0 on both: no reminder", With(6, 3, "{\"SMTP\":1}", "{\"SMTP\":1}"), 1, 1, 0, "-"},
    };
    // Each case sets all three server settings itself, so none depends on the case before it.
    // SCOPED_TRACE puts the label into any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Reset();
        // Seeding comes after Reset, because a row left from the previous case would share this
        // one's counter and last_seen.
        SeedEvent(c.seed);
        m_server.notify_back_up = c.notifyBackUp;
        m_server.notify_till_stable = c.tillStable;
        m_server.reminder_interval = c.reminder;
        EXPECT_EQ(c.expected, Due(c.channel));
    }
}

// Checks the three ways a due event is held back for a server: its group is turned off, or the
// counter is excepted by the server's directory or by one of its tags. Each step starts from a
// state in which the event is due.
TEST_F(NotifySelection, CountersOffOrExceptedAreNotDue) {
    SeedEvent(With(1, 3));
    // Without this the "-" answers below could come from a seed that was never due.
    ASSERT_EQ("Critical", Due());
    // The setting names the disabled group by its id, which is kGroup.
    m_server.group_configuration.SetAs("2");
    EXPECT_EQ("-", Due()) << "group disabled for the server";
    // The group is enabled again first, so that the next "-" can only come from the exception.
    m_server.group_configuration.SetAs("");

    CounterMgr* counters = CounterMgr::GetInstance();
    qxSQLite defs;
    counters->UseUserDefinitions(defs);
    // This exception names the server by its directory id and leaves the tag null; the one at the
    // end of the test does the reverse.
    ASSERT_EQ(1, counters->AddNotificationExceptions(&defs, kGroup, kCounter, "0001", nullptr));
    EXPECT_EQ("-", Due());
    EXPECT_EQ("-", Due(4)) << "every channel";
    ASSERT_EQ(1, counters->RemoveNotificationExceptions(&defs, kGroup, kCounter, "0001", nullptr));
    // Removing the exception takes effect on the next selection, with the same event row and no
    // other change.
    EXPECT_EQ("Critical", Due());

    // The record's tags are separate words compared without regard to letter case, so the
    // exception for "prod" matches the PROD in "db PROD".
    m_server.tags.SetAs("db PROD");
    ASSERT_EQ(1, counters->AddNotificationExceptions(&defs, kGroup, kCounter, nullptr, "prod"));
    EXPECT_EQ("-", Due());
}

// Follows one event row through deliveries on three channels. Counts shows alert_cnt,
// critical_sent and warning_sent after each, so every expected text builds on the one before it.
TEST_F(NotifySelection, WriteBackCountsOncePerSeverity) {
    SeedEvent(With(1, 3));
    NotifiedEvents notified;
    MailDictionary mails;
    ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "", ""));
    ASSERT_EQ(1u, notified.size());
    // The map that the selection filled goes straight to the write-back, with the channel number
    // that names the JSON member: 1 is SMTP.
    ASSERT_TRUE(EventDBMgr::UpdateNotifyStatusInEventTable(m_server, notified, 1));
    EXPECT_EQ("{\"SMTP\":1}|{\"SMTP\":1}|NULL", Counts());
    // The Critical flag now has the SMTP member, and this is what silences the mail channel. Slack
    // looks for its own member and still finds none.
    EXPECT_EQ("-", Due());
    EXPECT_EQ("Critical", Due(4)) << "Slack has not sent it";

    // Slack's write-back keeps the mail's members; a Warning sets only the warning flag.
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "UPDATE events SET type=2"));
    // Written by hand in the form a selection gives: "group_counter" as the key and the type text
    // as the value.
    NotifiedEvents warning{{"2_1", "Warning"}};
    ASSERT_TRUE(EventDBMgr::UpdateNotifyStatusInEventTable(m_server, warning, 4));
    EXPECT_EQ("{\"SLACK\":1,\"SMTP\":1}|{\"SMTP\":1}|{\"SLACK\":1}", Counts());
    // Stable counts without a flag; an entry without a current row changes nothing.
    NotifiedEvents stable{{"2_1", "Stable"}, {"9_9", "Critical"}};
    // The text in the map decides about the flags, not the type in the row. The row is still a
    // Warning here, yet "Stable" only raises the SMTP count from 1 to 2 and leaves warning_sent as
    // it was.
    ASSERT_TRUE(EventDBMgr::UpdateNotifyStatusInEventTable(m_server, stable, 1));
    EXPECT_EQ("{\"SLACK\":1,\"SMTP\":2}|{\"SMTP\":1}|{\"SLACK\":1}", Counts());
    // With nothing to write back the call returns false, so a caller must not take false for a
    // database failure alone.
    EXPECT_FALSE(EventDBMgr::UpdateNotifyStatusInEventTable(m_server, NotifiedEvents(), 1));

    // A close by hand that PagerDuty resolved sets its count back to 0 and keeps every flag.
    NotifiedEvents pagerDuty{{"2_1", "Critical"}};
    // PagerDuty first needs a trigger on record, a count of 1 and a Critical flag, so that the
    // close below has a count to reset.
    ASSERT_TRUE(EventDBMgr::UpdateNotifyStatusInEventTable(m_server, pagerDuty, 5));
    NotifiedEvents closed{{"2_1", "Closed"}};
    ASSERT_TRUE(EventDBMgr::UpdateNotifyStatusInEventTable(m_server, closed, 5));
    // The count of 0 is what keeps the resolve from going out twice: DueRules has the same state
    // as "resolved already" and finds it not due. The flag still tells that the Critical was sent.
    EXPECT_EQ("{\"PAGERDUTY\":0,\"SLACK\":1,\"SMTP\":2}|{\"PAGERDUTY\":1,\"SMTP\":1}|{\"SLACK\":1}", Counts());
}

// Checks the reading and the raising of a channel's count in alert_cnt on bare strings, without a
// database.
TEST_F(NotifySelection, ChannelJson) {
    // Text that is not JSON, JSON that is not an object, and a count stored as a string all read
    // as 0, and raising them starts at 1. The array "[1,2]" is replaced by a new object, while the
    // other members of a readable object are kept. Members come out in alphabetical order, as
    // PAGERDUTY before SMTP shows.
    struct {
        const char* json;
        int channel;
        int count;
        const char* incremented;
    } cases[] = {
        {"", 1, 0, "{\"SMTP\":1}"},
        {"{\"SMTP\":2,\"SNMP\":1}", 1, 2, "{\"SMTP\":3,\"SNMP\":1}"},
        {"{\"SMTP\":2}", 5, 0, "{\"PAGERDUTY\":1,\"SMTP\":2}"},
        {"{\"SMTP\":\"2\"}", 1, 0, "{\"SMTP\":1}"},
        {"not json", 2, 0, "{\"SNMP\":1}"},
        {"[1,2]", 4, 0, "{\"SLACK\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.count, EventDBMgr::GetChannelCount(c.json, c.channel));
        // IncrementChannelCount changes its argument in place, so it gets a copy and the case's
        // text stays as it is.
        std::string text = c.json;
        EventDBMgr::IncrementChannelCount(text, c.channel);
        EXPECT_EQ(c.incremented, text);
    }
    // These names are the type texts used as values in the notified events. Type 1 has no severity
    // and reads "None"; whether a row is Stable, Ended or Closed is decided elsewhere.
    EXPECT_STREQ("Critical", EventDBMgr::GetAlertTypeName(3));
    EXPECT_STREQ("Warning", EventDBMgr::GetAlertTypeName(2));
    EXPECT_STREQ("None", EventDBMgr::GetAlertTypeName(1));
}

// Compares the whole text body of a mail, so a field added, dropped or moved shows up here first.
// The HTML body is checked by pieces only.
TEST_F(NotifySelection, MailOfOneEvent) {
    m_server.tags.SetAs("db prod");
    SeedEvent(With(1, 3));
    MailDictionary mails;
    NotifiedEvents notified;
    ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "", ""));
    // The Critical and Warning lists passed in are empty, so the one Critical event gives the
    // "All" mail and no other.
    ASSERT_EQ(1u, mails.size());
    const MailBody& mail = mails["All"];
    EXPECT_EQ(1, mail.count);
    // A mail with one event names it in the subject, with its value and unit.
    // SeveralEventsInOneMail covers the form with a count.
    EXPECT_EQ("Ulmira for MySQL | Critical | db1 | Connections: Connection usage - 95%", mail.subject);
    qxDictionary details(0, qxDictionary::DeleteEntry);
    // The expected advice is read from the counter definitions instead of being repeated here, so
    // rewording the shipped advice does not break this test.
    CounterMgr::GetInstance()->GetCounterDetails(kGroup, kCounter, details);
    // Find gives an untyped entry, so the cast has to name the type the counter manager stores
    // under this key. A missing entry stays null through the cast and is caught by the assertion.
    auto* advice = static_cast<SourcePart*>(details.Find("AdviceText"));
    ASSERT_NE(nullptr, advice);
    // The text body: one "label: value" line per field, in the HTML table's order, the time with
    // its zone (the tests run in UTC).
    EXPECT_EQ(std::string("Server: db1\r\nTag(s): db prod\r\nMySQL Host: 127.0.0.1\r\n"
                          "Sampling timeframe: All Time/Current\r\nTime: 1970-01-01 00:33:20 UTC\r\n\r\n"
                          "Name: Connection usage\r\nGroup: Connections\r\nType: Critical\r\nThreshold: 90%\r\n"
                          "Value: 95%\r\nAdvice: ") +
                  advice->text.GetText() + "\r\n",
              mail.text);
    // The time is the row's last_seen: 2000 seconds are 33 minutes and 20 seconds after midnight.
    EXPECT_NE(std::string::npos, mail.html.find("Time: <b>1970-01-01 00:33:20 UTC</b>")) << mail.html;
    for (const char* piece : {"<b>Name</b>", "<b>Group</b>", "<b>Type</b></td><td style=\"background-color:#EEEEEE;\">"
                                                              "Critical</td></tr>",
                              "<b>Threshold</b></td><td style=\"background-color:#EEEEEE;\">90%</td></tr>",
                              "<b>Value</b></td><td style=\"background-color:#EEEEEE;\">95%", "<b>Advice</b>", "Tag(s):&nbsp;<b>db prod</b>"})
        EXPECT_NE(std::string::npos, mail.html.find(piece)) << piece;

    // A brief mail has no advice; a value with markup keeps it out of the subject.
    m_server.send_brief_email = 1;
    // The event was not written back, so it is still due and the changed value appears in a second
    // selection.
    ASSERT_TRUE(notifytest::Exec(EventsPath(), "UPDATE events SET value='<b>95</b>'"));
    // Clearing removes the entry that the reference mail points to, so from here on the mail is
    // looked up anew.
    mails.clear();
    ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "", ""));
    EXPECT_EQ(std::string::npos, mails["All"].html.find("Advice"));
    // The subject ends after the counter's name: the value and the dash before it are both left
    // out. The body still shows the value, with its markup escaped.
    EXPECT_EQ("Ulmira for MySQL | Critical | db1 | Connections: Connection usage", mails["All"].subject);
    EXPECT_NE(std::string::npos, mails["All"].html.find("&lt;b&gt;95&lt;/b&gt;"));
}

// A recovery replaces the counter's own advice with a fixed text that explains the notice and how
// to turn it off. The seed carries an SMTP count because a recovery is due only where the alert
// went out.
TEST_F(NotifySelection, StableMailCarriesTheFixedAdvice) {
    SeedEvent(With(0, 1, "{\"SMTP\":1}", "{\"SMTP\":1}"));
    MailDictionary mails;
    NotifiedEvents notified;
    ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "", ""));
    const MailBody& mail = mails["All"];
    // A find result of 0 means that the subject starts with this text.
    EXPECT_EQ(0u, mail.subject.find("Ulmira for MySQL | Stable | db1 |"));
    EXPECT_NE(std::string::npos,
              mail.text.find("This counter's value was previously above the threshold value, and has now stabilized. "
                             "To disable this notification, go to \"Servers\" -> \"Edit\" -> \"Alerts\" and un-check "
                             "the \"Notify when an alert is back to stable\" option."))
        << mail.text;
    // The search for double blanks is limited to the stretch from the first words of the advice to
    // "option.", so spacing elsewhere in the mail does not matter.
    const size_t advice = mail.text.find("This counter's value was previously");
    ASSERT_NE(std::string::npos, advice);
    const size_t end = mail.text.find("option.", advice);
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(std::string::npos, mail.text.substr(advice, end - advice).find("  ")) << "no runs of blanks";
}

// The advice names the switch by the labels the server form shows: the Servers page's Edit
// button, the form's Alerts group and the switch's label. A label renamed on the page without
// the advice fails here.
TEST_F(NotifySelection, StableAdviceNamesTheFormsLabels) {
    // Reads the page's script from the source tree and looks for the labels as they are written in
    // the code. Different quotes or spacing in the script therefore fail this test just as a new
    // label does.
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/ui/js/mservers.js");
    ASSERT_TRUE(in.good());
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string form((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* label : {"editButton('Edit',", "h('legend', { text: 'Alerts' })",
                              "checkbox('Notify when an alert is back to stable')"})
        EXPECT_NE(std::string::npos, form.find(label)) << label;
    // The word "Servers" in the advice is the label of a tab, which is defined in another script
    // than the form.
    std::ifstream tabs(std::string(QV_SOURCE_DIR) + "/ui/js/tabs.js");
    ASSERT_TRUE(tabs.good());
    const std::string bar((std::istreambuf_iterator<char>(tabs)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, bar.find("{ id: 'servers', label: 'Servers',")) << "the Servers tab";
}

// An alert whose counter no longer applies ends with a notice that says so and why, never
// "stabilized": on every channel, to the recipients and rules its alert went to, and PagerDuty
// resolves its incident.
TEST_F(NotifySelection, AnEndedAlertSaysWhyOnEveryChannel) {
    // One seed serves all three channels: each has a count and a Critical flag, so each owes a
    // notice for the end of the alert, and only the Critical recipients are owed one beside the
    // general list.
    Seed seed = With(0, 1, "{\"SMTP\":1,\"SLACK\":1,\"PAGERDUTY\":1}", "{\"SMTP\":1,\"SLACK\":1,\"PAGERDUTY\":1}");
    seed.value = kLongQueryOff;
    SeedEvent(seed);
    // The value is not a number, so it stands in the subject as it is, without the counter's
    // percent sign.
    const std::string subject =
        std::string("Ulmira for MySQL | Ended | db1 | Connections: Connection usage - ") + kLongQueryOff;
    // The reason in brackets is the part of the value after its dash, "long_query_time is 0". A
    // value of plain "(n/a)" gives no such reason, and DueRules expects an ordinary "Stable" for
    // it.
    const std::string advice =
        "This counter's value was previously above the threshold value. The counter no longer applies "
        "(long_query_time is 0), so its alert has ended; whether the value came back is not known. To disable this "
        "notification, go to \"Servers\" -> \"Edit\" -> \"Alerts\" and un-check the \"Notify when an alert is back "
        "to stable\" option.";

    MailDictionary mails;
    NotifiedEvents notified;
    // All three lists have an address this time, so the counts below show which of them the notice
    // chose.
    ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "crit@example.test",
                                           "w@example.test"));
    EXPECT_EQ("Ended", notified[std::to_string(kGroup) + "_" + std::to_string(kCounter)]);
    const MailBody& mail = mails["All"];
    EXPECT_EQ(subject, mail.subject);
    for (const std::string& line : {std::string("Type: Ended\r\n"), std::string("Value: ") + kLongQueryOff + "\r\n",
                                    "Advice: " + advice + "\r\n"})
        EXPECT_NE(std::string::npos, mail.text.find(line)) << line << mail.text;
    EXPECT_EQ(std::string::npos, mail.text.find("stabilized")) << mail.text;
    // Recipients are picked by the sent flags and not by the row's type, which is 1 by now.
    // critical_sent has the SMTP member, so the Critical list gets the notice.
    EXPECT_EQ(1, mails["Critical"].count) << "the Critical list had the alert";
    // Holds whether the Warning mail is absent or empty: looking up a missing key creates a mail
    // with a count of 0.
    EXPECT_EQ(0, mails["Warning"].count);

    SlackContentDictionary slack;
    // Cleared before each channel, so that the map holds only what the next call selects.
    notified.clear();
    // The mask states which Slack messages to build. The "Critical" one has a count of 1 because
    // critical_sent has the SLACK member.
    ASSERT_TRUE(EventDBMgr::GetEventsContent(m_server, notified, &slack, nullptr, kSlackAll | kSlackCritical));
    EXPECT_EQ(subject, slack["All"].title);
    EXPECT_NE(std::string::npos, slack["All"].body.find(std::string("Type: Ended\n")));
    EXPECT_EQ(1, slack["Critical"].count);

    PagerDutyContentDictionary events;
    notified.clear();
    ASSERT_TRUE(EventDBMgr::GetEventsContent(m_server, notified, nullptr, &events, 0));
    ASSERT_EQ(1u, events.size());
    const PagerDutyContent& event = events.begin()->second;
    EXPECT_EQ("Ended", event.type);
    // The row itself no longer tells its earlier severity. This field carries it over from
    // critical_sent, so that the resolve can follow the same rules as the trigger.
    EXPECT_EQ(1, event.stableAfterCritical) << "to the rules the trigger went to";
    const std::string payload = notify::PagerDutyPayload("http://127.0.0.1/v2/enqueue", event, "", "k");
    // An "Ended" event closes the incident just as a "Stable" one does.
    EXPECT_NE(std::string::npos, payload.find("\"event_action\": \"resolve\"")) << payload;
}

// Two due events share one mail, whose subject gives the worst type and the number of events
// instead of a counter's name.
TEST_F(NotifySelection, SeveralEventsInOneMail) {
    // (2, 2) is a second alerting counter of the shipped definitions.
    struct {
        const char* label;
        const char* server;
        int firstType;  // 0: Stable
        int secondType;
        const char* worst;
    } cases[] = {
        {"Warning after Critical", "db1", 3, 2, "Critical"},
        {"Critical after Warning", "db1", 2, 3, "Critical"},
        {"two Warnings", "db1", 2, 2, "Warning"},
        {"two Stable of a server named Warning-db", "Warning-db", 0, 0, "Stable"},
    };
    // The first two cases hold the same pair in both orders, so the worst type must not depend on
    // which event is read last. The server named Warning-db shows that the type is not found by
    // searching the subject's text: both events are Stable and the subject has to say so.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events"));
        m_server.name.SetAs(c.server);
        // A type of 0 becomes a recovery with down count 0, type 1 and an earlier mail on record,
        // without which it would not be due. Other types become an alert in its first round.
        Seed first = With(c.firstType ? 1 : 0, c.firstType ? c.firstType : 1, c.firstType ? "" : "{\"SMTP\":1}");
        Seed second = With(c.secondType ? 1 : 0, c.secondType ? c.secondType : 1, c.secondType ? "" : "{\"SMTP\":1}");
        // A second counter id is needed, because two rows of one counter would be one current
        // event and an older row.
        second.cid = 2;
        second.name = "Aborted connects per minute";
        SeedEvent(first);
        SeedEvent(second);
        MailDictionary mails;
        NotifiedEvents notified;
        ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "", ""));
        EXPECT_EQ(2, mails["All"].count);
        // For the first case this reads "Ulmira for MySQL | Critical | db1 | 2 Events".
        EXPECT_EQ(std::string("Ulmira for MySQL | ") + c.worst + " | " + c.server + " | 2 Events", mails["All"].subject);
        EXPECT_EQ(2u, notified.size());
    }
}

// The same texts go into the HTML body escaped and into the plain body and the subject unchanged.
// Escaping too early would show entities such as &amp; to readers of the plain text.
TEST_F(NotifySelection, TextsAreEscapedOnlyInHtml) {
    Seed s = With(1, 3);
    s.name = "Rows <b>&\"x\"";
    s.value = "5 & \"6\"";
    s.threshold = "a&b";
    SeedEvent(s);
    // The server's name is escaped as well, since it is put into the HTML heading lines.
    m_server.name.SetAs("db<1>");
    MailDictionary mails;
    NotifiedEvents notified;
    ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "", ""));
    const MailBody& mail = mails["All"];
    EXPECT_NE(std::string::npos, mail.html.find("&lt;b&gt;&amp;&quot;x&quot;"));
    EXPECT_NE(std::string::npos, mail.html.find("5 &amp; &quot;6&quot;"));
    EXPECT_NE(std::string::npos, mail.html.find(">a&amp;b<"));
    EXPECT_NE(std::string::npos, mail.html.find("<b>db&lt;1&gt;</b>"));
    // The escaped form being there does not exclude a raw copy elsewhere in the HTML, so this
    // looks for one.
    EXPECT_EQ(std::string::npos, mail.html.find("Rows <b>"));
    EXPECT_NE(std::string::npos, mail.text.find("Name: Rows <b>&\"x\"\r\nGroup: Connections\r\n"));
    EXPECT_NE(std::string::npos, mail.text.find("Threshold: a&b\r\nValue: 5 & \"6\"\r\n"));
    // Markup in a counter's name stays in the subject. Only a value with markup is left out, as
    // MailOfOneEvent shows, and this value has none.
    EXPECT_EQ("Ulmira for MySQL | Critical | db<1> | Connections: Rows <b>&\"x\" - 5 & \"6\"", mail.subject);
}

// Values and thresholds read in every message a person reads as the alerts page shows them (the
// counter's unit, the evaluation's digits); the PagerDuty details keep the raw figures.
TEST_F(NotifySelection, ValuesReadAsThePageShowsThem) {
    // Each case gives the stored value and threshold beside the texts a person should read. All of
    // them run through mail, Slack and PagerDuty.
    struct Case {
        int gid;
        int cid;
        const char* group;
        const char* name;
        const char* value;
        const char* threshold;
        const char* shownValue;
        const char* shownThreshold;
        int stable = 0;  // a Stable notice after an alert on every channel
    };
    // The unit comes from the counter: 12 becomes "12/min" and 635.25 becomes "635.25 ms". A
    // threshold stored with quotes reads the same as one without. A count of 1 takes the singular
    // "1 wait". For the list of accounts no unit is added, and the threshold "None" is put into
    // words.
    const Case cases[] = {
        {2, 1, "Connections", "Connection usage", "9.5", "5", "9.5%", "5%"},
        {2, 1, "Connections", "Connection usage", "9.5", "\"5\"", "9.5%", "5%"},
        {2, 2, "Connections", "Aborted connects per minute", "12", "3", "12/min", "3/min"},
        {8, 3, "Locks", "Average row lock wait", "635.25", "500", "635.25 ms", "500 ms"},
        {8, 4, "Locks", "Current row lock waits", "1", "1", "1 wait", "1 wait"},
        {11, 5, "Security", "Broad host accounts", "qv_test@%", "None", "qv_test@%", "any account listed"},
        // A value the page cannot read as a number is shown as it is (a recovery goes out with it).
        {2, 1, "Connections", "Connection usage", "(n/a)", "90", "(n/a)", "90%", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value + " / " + c.threshold);
        Reset();
        // The "(n/a)" case has to be a recovery, because an open alert with that value is not due.
        // The other cases are Warnings in their first round.
        Seed seed = c.stable ? With(0, 1, "{\"SMTP\":1,\"SLACK\":1,\"PAGERDUTY\":1}") : With(1, 2);
        seed.gid = c.gid;
        seed.cid = c.cid;
        seed.group = c.group;
        seed.name = c.name;
        seed.value = c.value;
        seed.threshold = c.threshold;
        SeedEvent(seed);
        // The end of the mail subject and of the Slack title and the whole PagerDuty description,
        // for example "Connections: Connection usage - 9.5%".
        const std::string details = std::string(c.group) + ": " + c.name + " - " + c.shownValue;

        MailDictionary mails;
        NotifiedEvents notified;
        ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "", ""));
        const MailBody& mail = mails["All"];
        ASSERT_EQ(1, mail.count);
        // Takes the part after the last " | ", three characters long, so the fixed beginning of
        // the subject is not compared again.
        EXPECT_EQ(details, mail.subject.substr(mail.subject.rfind(" | ") + 3));
        // Threshold and value are searched as one piece, which also fixes their order and that
        // nothing stands between them.
        EXPECT_NE(std::string::npos, mail.text.find(std::string("\r\nThreshold: ") + c.shownThreshold +
                                                    "\r\nValue: " + c.shownValue + "\r\n"))
            << mail.text;
        EXPECT_NE(std::string::npos, mail.html.find(std::string("\">") + c.shownValue + "</td>")) << mail.html;

        SlackContentDictionary slack;
        notified.clear();
        ASSERT_TRUE(EventDBMgr::GetEventsContent(m_server, notified, &slack, nullptr, kSlackAll));
        EXPECT_EQ(details, slack["All"].title.substr(slack["All"].title.rfind(" | ") + 3));
        EXPECT_NE(std::string::npos, slack["All"].body.find(std::string("\nThreshold: ") + c.shownThreshold +
                                                           "\nValue: " + c.shownValue + "\n"))
            << slack["All"].body;

        PagerDutyContentDictionary events;
        notified.clear();
        ASSERT_TRUE(EventDBMgr::GetEventsContent(m_server, notified, nullptr, &events, 0));
        ASSERT_EQ(1u, events.size());
        const PagerDutyContent& event = events.begin()->second;
        EXPECT_EQ(details, event.description);
        // The details are pairs in the order they are sent; the map allows a look-up by name.
        std::map<std::string, std::string> members(event.details.begin(), event.details.end());
        // The details go to a program, so they keep "9.5" without the percent sign, and a quoted
        // threshold keeps its quotes. The description above is for people and shows the units.
        EXPECT_EQ(c.value, members["Value"]);
        EXPECT_EQ(c.threshold, members["Threshold"]);
    }
}

// Texts put into the subject are not searched for placeholders again. Here the server's name and
// the counter's name are themselves placeholders and must come out unchanged.
TEST_F(NotifySelection, PlaceholdersInValuesStayAsTheyAre) {
    // The template mixes lower and upper case on purpose, as placeholder names are matched without
    // regard to case.
    ASSERT_EQ(1, Cfg().UpdatePrefMasterValue(qxString("alert_subject"),
                                             qxString("[$server_name] [$MYSQL_HOST]: [$ALERT_TYPE] - [$MSG_DETAILS]")));
    Seed s = With(1, 3);
    s.name = "[$ALERT_TYPE]";
    SeedEvent(s);
    // A line break in a subject would end the mail's header line, so the break in this name has to
    // become a single blank.
    m_server.name.SetAs("[$MSG_DETAILS]\r\nx");
    MailDictionary mails;
    NotifiedEvents notified;
    ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, "a@example.test", "", ""));
    EXPECT_EQ("[$MSG_DETAILS] x 127.0.0.1: Critical - Connections: [$ALERT_TYPE] - 95%", mails["All"].subject);
}

// One event against the server's three lists and the counter's own three address fields. The
// expected mails are given by their keys: "All", "Critical" and "Warning" stand for the server's
// lists, and an address stands for a mail of its own.
struct RecipientCase {
    const char* label;
    const char* all;
    const char* critical;
    const char* warning;
    int type;  // 3, 2 or 0 (Stable after a Critical and a Warning notice)
    const char* mailTo;
    const char* mailToCritical;
    const char* mailToWarning;
    const char* keys;  // the mail keys, joined by ","
};

TEST_F(NotifySelection, Recipients) {
    const RecipientCase cases[] = {
        {"All only", "dba@example.test", "", "", 3, "", "", "", "All"},
        {"Critical list", "", "crit@example.test", "", 3, "", "", "", "All,Critical"},
        {"Warning list ignores a Critical", "", "", "warn@example.test", 3, "", "", "", "All"},
        {"counter address of its own", "jimbob@example.test", "", "", 3, "bob@example.test", "", "",
         "All,bob@example.test"},
        {"counter address in the All list", "x@example.test, BOB@example.test", "", "", 3, "bob@example.test", "", "",
         "All"},
        {"counter critical address for a Warning", "", "", "", 2, "", "c@example.test", "", "All"},
        {"counter critical address for a Critical", "", "", "", 3, "", "c@example.test, d@example.test", "",
         "All,c@example.test,d@example.test"},
        {"counter critical address in the Critical list", "", "c@example.test", "", 3, "", "c@example.test", "",
         "All,Critical"},
        {"counter warning address for a Warning", "", "", "", 2, "", "", "w@example.test", "All,w@example.test"},
        {"Stable reaches every list that was told", "", "crit@example.test", "warn@example.test", 0, "",
         "c@example.test", "w@example.test", "All,c@example.test,Critical,w@example.test,Warning"},
        {"Stable skips counter addresses already in a told list", "", "c@example.test", "", 0, "c@example.test", "",
         "", "All,Critical"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(notifytest::Exec(EventsPath(), "DELETE FROM events"));
        // Type 0 stands for a recovery whose alert was mailed both as Critical and as Warning, so
        // both lists and both severity fields of the counter were told and are told again.
        Seed s = c.type ? With(1, c.type) : With(0, 1, "{\"SMTP\":1}", "{\"SMTP\":1}", "{\"SMTP\":1}");
        s.mailTo = c.mailTo;
        s.mailToCritical = c.mailToCritical;
        s.mailToWarning = c.mailToWarning;
        SeedEvent(s);
        MailDictionary mails;
        NotifiedEvents notified;
        ASSERT_TRUE(EventDBMgr::GetMailDetails(m_server, mails, notified, c.all, c.critical, c.warning));
        std::string keys;
        // Joins the keys with commas and puts none before the first.
        for (const auto& m : mails) keys += (keys.empty() ? "" : ",") + m.first;
        EXPECT_EQ(c.keys, keys);
    }
}

// Builds Slack messages from a Critical and a Warning event: one with both and one for the Warning
// rules alone.
TEST_F(NotifySelection, SlackMessages) {
    Seed critical = With(1, 3);
    Seed warning = With(1, 2);
    warning.cid = 2;
    warning.name = "Aborted connects per minute";
    // An empty threshold leaves its line out of the message, so in the body the value follows the
    // time directly.
    warning.threshold = "";
    warning.value = "7&8";
    SeedEvent(critical);
    SeedEvent(warning);
    m_server.tags.SetAs("prod");
    SlackContentDictionary slack;
    NotifiedEvents notified;
    // The mask asks for "All" and "Warning". The Critical event is due too, but it gets no message
    // of its own, hence two messages for two events.
    ASSERT_TRUE(EventDBMgr::GetEventsContent(m_server, notified, &slack, nullptr, kSlackAll | kSlackWarning));
    EXPECT_EQ(2u, notified.size());
    ASSERT_EQ(2u, slack.size());
    const SlackContent& all = slack["All"];
    EXPECT_EQ(2, all.count);
    EXPECT_EQ(1, all.hasCritical);
    EXPECT_EQ(1, all.hasWarning);
    // With several events the title follows the rule of the mail subject: the worst type and the
    // count.
    EXPECT_EQ("Ulmira for MySQL | Critical | db1 | 2 Events", all.title);
    EXPECT_EQ(0u, all.body.find("Server: db1\nTag: prod\nMySQL Host: 127.0.0.1\nSampling timeframe: All Time/Current"
                                "\nTime: 1970-01-01 00:33:20 UTC\n\n"))
        << all.body;
    // The first event shares the time in the heading, so its block has no time line. Its blank
    // line at the end separates it from the next one.
    EXPECT_NE(std::string::npos, all.body.find("Monitor Name: Connection usage\nGroup: Connections\nType: Critical\n"
                                               "Threshold: 90%\nValue: 95%\n\n"));
    // The further event states its own time below its type.
    EXPECT_NE(std::string::npos, all.body.find("Type: Warning\nTime: 1970-01-01 00:33:20 UTC\nValue: 7&8\n\n"));
    // Only the Warning event is in here, so the title names its counter again. The value 7&8 is
    // not a number: it gets no unit, and it is not escaped either.
    const SlackContent& warn = slack["Warning"];
    EXPECT_EQ(1, warn.count);
    EXPECT_EQ(0, warn.hasCritical);
    EXPECT_EQ("Ulmira for MySQL | Warning | db1 | Connections: Aborted connects per minute - 7&8", warn.title);
}

// Unlike mail and Slack, which gather events into one message, PagerDuty gets one event per
// counter, since each has its own incident to open or resolve.
TEST_F(NotifySelection, PagerDutyEvents) {
    // Counter 1 is Critical, 2 is a Warning without a threshold, and 3 is a recovery after a
    // Critical that PagerDuty was sent.
    for (int cid : {1, 2, 3}) {
        Seed s = cid == 3 ? With(0, 1, "{\"PAGERDUTY\":1}", "{\"PAGERDUTY\":1}") : With(1, cid == 1 ? 3 : 2);
        s.cid = cid;
        s.threshold = cid == 2 ? "" : "90";
        SeedEvent(s);
    }
    PagerDutyContentDictionary events;
    NotifiedEvents notified;
    ASSERT_TRUE(EventDBMgr::GetEventsContent(m_server, notified, nullptr, &events, 0));
    std::vector<std::string> keys, types;
    int stableAfterCritical = 0;
    std::set<std::string> incidents;
    for (const auto& e : events) {
        keys.push_back(e.first);
        types.push_back(e.second.type);
        stableAfterCritical += e.second.stableAfterCritical;
        // Only a recovery carries the earlier severity, and here it was Critical. The flag for a
        // Warning stays 0 for all three events.
        EXPECT_EQ(e.second.type == "Stable" ? 1 : 0, e.second.stableAfterCritical);
        EXPECT_EQ(0, e.second.stableAfterWarning);
        std::string names;
        for (const auto& d : e.second.details) names += d.first + ";";
        // Picks out the Warning, whose seeded threshold is empty. The list of names then shows
        // that the "Threshold" detail is dropped as a whole and not sent without a value.
        if (e.second.description.find("95") != std::string::npos && e.second.type == "Warning") {
            EXPECT_EQ("Server Name;Group Name;Counter Name;Value;Alert Type;Sampling Time Frame;Time;", names);
        }
        // One incident per server and counter (the server's directory names the server).
        incidents.insert(e.second.incidentKey);
        EXPECT_EQ(0u, e.second.incidentKey.find("qorval/0001/" + std::to_string(kGroup) + "_")) << e.second.incidentKey;
    }
    // The keys are running numbers from 0 kept as text. They tell nothing about the counter; the
    // incident key does that.
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), keys);
    EXPECT_EQ(1, stableAfterCritical);
    // Three different incident keys for three counters. With a shared one, the recovery of counter
    // 3 would resolve the incident of another counter.
    EXPECT_EQ(3u, incidents.size());
    EXPECT_EQ(3u, notified.size());
}

// Needs no fixture, as the function works on its arguments alone. Both placeholders are replaced
// wherever they occur and in any letter case, and a format without them is returned as it is.
TEST(TrapVariable, Format) {
    struct {
        const char* format;
        const char* value;
        const char* expected;
    } cases[] = {
        {"[$NAME]: [$VALUE]", "db1", "Server: db1"},
        {"[$name]=[$Value] ([$NAME])", "db1", "Server=db1 (Server)"},
        {"[$NAME]: [$VALUE]", "[$value] and [$name]", "Server: [$value] and [$name]"},
        {"plain", "db1", "plain"},
    };
    // In the second case [$name] and [$NAME] both become "Server", which gives "Server=db1
    // (Server)". In the third the value itself looks like placeholders and is kept, because
    // inserted text is not searched again.
    for (const auto& c : cases) {
        std::string out;
        EventDBMgr::FormatTrapVariable(c.format, "Server", c.value, out);
        EXPECT_EQ(c.expected, out) << c.format;
    }
}

}  // namespace
