// A counter edit reaches the next notifier round of a server on the loopback MariaDB without a
// restart or a cache refresh: "Connection usage" saved with levels it cannot reach alerts no
// more; saved with a warning level of 0 it opens a Warning event and mails it; the shipped values
// saved again remove the user's copy. (The shared server's real usage is not known, so the test
// sets the levels on both sides of it.)
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "counters/counter.h"
#include "service/configmgr.h"
#include "tests/counters/round_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"

namespace {

using notifiertest::Value;

class CustomizeRoundTest : public counterstest::CounterRoundFixture {
protected:
    void SetUp() override {
        CounterRoundFixture::SetUp();
        StartRounds("customize", [](ConnectionDetails& r) {
            Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
        });
    }
    // Saves "Connection usage" as the customisation page does, with these levels (and its "Send
    // notifications" as given): the user's copy, or none when it equals the shipped counter. 1
    // when the copy was removed.
    int Save(const char* warning, const char* critical, const char* mailAlert = nullptr) {
        CounterMgr* mgr = CounterMgr::GetInstance();
        qxDictionary parts(0, qxDictionary::DeleteEntry), table(0, qxDictionary::DeleteEntry);
        mgr->GetCounterDetails(2, 1, parts);
        for (qxDictionaryIterator it(parts); !it.IsEnd(); it.Next()) {
            auto* part = static_cast<SourcePart*>(it.GetValue());
            if (!CounterMgr::IsCounterDetailKey(it.GetKey()->GetText()))
                table.Insert(it.GetKey()->GetText(), new qxString(part->text.GetText()));
        }
        table.Remove("Warning");
        table.Remove("Critical");
        table.Insert("Warning", new qxString(warning));
        table.Insert("Critical", new qxString(critical));
        if (mailAlert) {
            table.Remove("MailAlert");
            table.Insert("MailAlert", new qxString(mailAlert));
        }
        table.Insert("Enabled", new qxString("1"));
        if (mgr->RevertIfSameAsPristine(2, 1, 1000, "Connections", "Connection usage", 1, table)) return 1;
        EXPECT_TRUE(mgr->EditCountersDetails(table, "Connections", "Connection usage", 2, 1, 0));
        Cfg().ClearCache(0, nullptr, 0);  // as the page's save of a monitor does
        return 0;
    }
};

TEST_F(CustomizeRoundTest, AnEditReachesTheNextRoundAndItsMail) {
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("smtp");
    UseSmtpSink();

    Collect();
    ASSERT_EQ(0, Save("1000", "1000"));
    Collect();
    const std::string quiet = Current(2, 1);
    EXPECT_TRUE(quiet.empty() || std::stoi(quiet.substr(0, quiet.find(','))) <= 0) << quiet << " is not open";

    const std::vector<std::string> before = qvtest::SinkMailsTo(m_rcpt);
    ASSERT_EQ(0, Save("0", "1000"));
    Collect();
    const std::string row = Current(2, 1);
    ASSERT_FALSE(row.empty()) << LogText();
    EXPECT_GE(std::stoi(row.substr(0, row.find(','))), 1) << row << " is open";
    EXPECT_EQ("2", row.substr(row.find(',') + 1, 1)) << row << " is a Warning";
    // A new mail names the monitor.
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        for (const std::string& mail : qvtest::SinkMailsTo(m_rcpt))
            if (std::find(before.begin(), before.end(), mail) == before.end() &&
                mail.find("Connection usage") != std::string::npos)
                return true;
        return false;
    }, 15)) << LogText();

    // The shipped levels again: the copy goes and the shipped counter runs.
    ASSERT_EQ(1, Save("\"75\"", "\"90\""));
    EXPECT_EQ("0", Value(ConfigDir() + "/Counters.def", "SELECT count(*) FROM counter_master"));
    qxDictionary parts(0, qxDictionary::DeleteEntry);
    CounterMgr::GetInstance()->GetCounterDetails(2, 1, parts);
    auto* warning = static_cast<SourcePart*>(parts.Find("Warning"));
    EXPECT_STREQ("\"75\"", warning ? warning->text.GetText() : "");
}

// "Send notifications" saved in any letter case is stored and kept as "Yes": the round, the
// events store and the notification selection agree, so the alert it lists is also mailed. A
// copy stored so by an older version reads the same.
TEST_F(CustomizeRoundTest, SendNotificationsInAnyLetterCaseAlertsAndMails) {
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("smtp");
    UseSmtpSink();
    const std::string stored = "SELECT value FROM content c JOIN property_master p ON p.property_id = c.property_id "
                               "WHERE p.property_name = 'MailAlert' AND c.group_id = 2 AND c.counter_id = 1";
    auto held = [&]() {
        qxDictionary parts(0, qxDictionary::DeleteEntry);
        CounterMgr::GetInstance()->GetCounterDetails(2, 1, parts);
        auto* mail = static_cast<SourcePart*>(parts.Find("MailAlert"));
        return std::string(mail ? mail->text.GetText() : "");
    };
    for (const char* spelling : {"yes", "YES"}) {
        SCOPED_TRACE(spelling);
        ASSERT_EQ(0, Save("1000", "1000", "no"));
        EXPECT_EQ("No", held());
        Collect();
        ASSERT_EQ(0, Save("0", "1000", spelling));
        EXPECT_EQ("Yes", Value(ConfigDir() + "/Counters.def", stored)) << "stored normalised";
        EXPECT_EQ("Yes", held());
        const size_t before = qvtest::SinkMailsTo(m_rcpt).size();
        Collect();
        const std::string row = Current(2, 1);
        ASSERT_FALSE(row.empty()) << LogText();
        EXPECT_GE(std::stoi(row.substr(0, row.find(','))), 1) << row << " is open";
        EXPECT_EQ("Yes", Value(Events(), "SELECT mail_alert FROM counter_master WHERE group_id = 2 AND counter_id = 1"));
        EXPECT_TRUE(qvtest::WaitUntil([&] { return qvtest::SinkMailsTo(m_rcpt).size() > before; }, 15))
            << "the alert is mailed";
    }

    // A copy an older version stored as "yes" reads "Yes" when it is loaded.
    ASSERT_TRUE(notifiertest::Exec(ConfigDir() + "/Counters.def",
                                   "UPDATE content SET value = 'yes' WHERE group_id = 2 AND counter_id = 1 AND "
                                   "property_id = (SELECT property_id FROM property_master WHERE "
                                   "property_name = 'MailAlert')"));
    ASSERT_EQ("yes", Value(ConfigDir() + "/Counters.def", stored));
    ASSERT_EQ(1, CounterMgr::GetInstance()->LoadCounter(2, 1, 1, 0));
    EXPECT_EQ("Yes", held());
}

}  // namespace
