// A counter edit reaches the next notifier round of a server on the loopback MariaDB without a
// restart or a cache refresh: "Connection usage" saved with a warning level of 0 opens a Warning
// event and mails it; the shipped values saved again remove the user's copy and the event closes.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "counters/counter.h"
#include "service/configmgr.h"
#include "tests/alerts/notifier_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"

namespace {

using notifiertest::Value;

class CustomizeRoundTest : public notifiertest::NotifierFixture {
protected:
    void SetUp() override {
        NotifierFixture::SetUp();
        std::filesystem::create_directory_symlink(std::string(QV_BINARY_DIR) + "/res", m_root + "/app/res");
        ASSERT_EQ(1, CounterMgr::GetInstance()->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                                           (ConfigDir() + "/Counters.def").c_str()));
        m_rcpt = "customize-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "@example.test";
        AddDb1([&](ConnectionDetails& r) {
            Direct(r, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
            r.capture_interval = 5;
            r.is_sendmail = 1;
            r.notify_down_count = 1;
            r.to_email.SetAs(m_rcpt.c_str());
        });
        m_collector = std::make_unique<PopulateMySQL>(m_server);
        ASSERT_EQ(1, m_collector->CreateConfigTables(&m_stop)) << LogText();
    }
    void TearDown() override {
        m_collector.reset();
        NotifierFixture::TearDown();
    }
    // One collection and its round, a second after the last round.
    void Collect() {
        while (time(nullptr) <= m_lastRound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(1, m_collector->Populate()) << LogText();
        ASSERT_NO_FATAL_FAILURE(Round());
        m_lastRound = time(nullptr);
    }
    // Saves "Connection usage" as the customisation page does, with warning as its level: the
    // user's copy, or none when it equals the shipped counter. 1 when the copy was removed.
    int Save(const char* warning) {
        CounterMgr* mgr = CounterMgr::GetInstance();
        qxDictionary parts(0, qxDictionary::DeleteEntry), table(0, qxDictionary::DeleteEntry);
        mgr->GetCounterDetails(2, 1, parts);
        for (qxDictionaryIterator it(parts); !it.IsEnd(); it.Next()) {
            auto* part = static_cast<SourcePart*>(it.GetValue());
            if (!CounterMgr::IsCounterDetailKey(it.GetKey()->GetText()))
                table.Insert(it.GetKey()->GetText(), new qxString(part->text.GetText()));
        }
        table.Remove("Warning");
        table.Insert("Warning", new qxString(warning));
        table.Insert("Enabled", new qxString("1"));
        if (mgr->RevertIfSameAsPristine(2, 1, 1000, "Connections", "Connection usage", 1, table)) return 1;
        EXPECT_TRUE(mgr->EditCountersDetails(table, "Connections", "Connection usage", 2, 1, 0));
        Cfg().ClearCache(0, nullptr, 0);  // as the page's save of a monitor does
        return 0;
    }

    std::unique_ptr<PopulateMySQL> m_collector;
    std::string m_rcpt;
    long long m_lastRound = 0;
};

TEST_F(CustomizeRoundTest, AnEditReachesTheNextRoundAndItsMail) {
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("smtp");
    SmtpDetails smtp;
    smtp.host.SetAs("127.0.0.1");
    smtp.port = qvtest::PeerPort("SMTP_PORT");
    smtp.from_email.SetAs("qorval@example.test");
    smtp.encryption.SetAs("notls");
    smtp.is_email_notification = 1;
    ASSERT_EQ(1, Cfg().SetSmtpDetails(smtp));

    Collect();
    Collect();
    EXPECT_EQ("", Current(2, 1)) << "no alert at the shipped levels";

    ASSERT_EQ(0, Save("0"));
    Collect();
    const std::string row = Current(2, 1);
    ASSERT_FALSE(row.empty()) << LogText();
    EXPECT_EQ("2", row.substr(row.find(',') + 1, 1)) << row << " is a Warning";
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::SinkMailsTo(m_rcpt).empty(); }, 15)) << LogText();
    std::string mails;
    for (const std::string& mail : qvtest::SinkMailsTo(m_rcpt)) mails += mail;
    EXPECT_NE(std::string::npos, mails.find("Connection usage"));

    // The shipped level again: the copy goes and the next round ends the alert.
    ASSERT_EQ(1, Save("\"75\""));
    EXPECT_EQ("0", Value(ConfigDir() + "/Counters.def", "SELECT count(*) FROM counter_master"));
    Collect();
    const std::string after = Current(2, 1);
    EXPECT_LE(std::stoi(after.substr(0, after.find(','))), 0) << after << " is no longer open";
}

}  // namespace
