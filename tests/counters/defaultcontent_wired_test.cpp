// Notifier rounds with the shipped counters over a MariaDB of the test's own (error-log
// collection on, mail to the SMTP sink): provoked account and error-log states open events of
// the named monitors with their levels in the next round and mail about them; the error-line
// event closes once no new line comes; the rounds store no error snapshot.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "collect/populatemysql.h"
#include "service/configmgr.h"
#include "tests/alerts/notifier_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"

namespace {

using notifiertest::Value;

class ContentRoundTest : public notifiertest::NotifierFixture {
protected:
    void SetUp() override {
        NotifierFixture::SetUp();
        std::filesystem::create_directory_symlink(std::string(QV_BINARY_DIR) + "/res", m_root + "/app/res");
        ASSERT_EQ(1, CounterMgr::GetInstance()->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                                           (ConfigDir() + "/Counters.def").c_str()));
        ASSERT_EQ("", m_mariadb.Start({}));
        m_rcpt = "content-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "@example.test";
        AddDb1([&](ConnectionDetails& r) {
            Direct(r, m_mariadb.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
            r.capture_interval = 5;
            r.is_sendmail = 1;
            r.notify_down_count = 1;
            r.to_email.SetAs(m_rcpt.c_str());
            r.errorlog_status = 1;
            r.errfileread_directorsftp = 1;
            r.mysqlerr_logpath.SetAs((m_mariadb.Dir() + "/error.log").c_str());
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

    qvtest::ThrowawayMariaDB m_mariadb;
    std::unique_ptr<PopulateMySQL> m_collector;
    std::string m_rcpt;
    long long m_lastRound = 0;
};

TEST_F(ContentRoundTest, ProvokedStatesOpenEventsAndMail) {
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
    for (const char* counter : {"11:1", "11:4", "11:5", "12:2"})
        EXPECT_EQ("", Current(counter[1] == '1' ? 11 : 12, counter[3] - '0')) << counter;

    ASSERT_TRUE(m_mariadb.Sql("CREATE USER ''@'localhost'; CREATE USER 'x'@'%';"));
    { std::ofstream(m_mariadb.Dir() + "/error.log", std::ios::app) << "2026-12-13 10:00:00 0 [ERROR] Lab error line\n"; }
    Collect();
    struct Case {
        int gid, cid;
        const char* type;  // 3 Critical, 2 Warning
    } cases[] = {{11, 1, "3"}, {11, 4, "3"}, {11, 5, "2"}, {12, 2, "2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.gid) + ":" + std::to_string(c.cid));
        const std::string row = Current(c.gid, c.cid);
        ASSERT_FALSE(row.empty()) << LogText();
        EXPECT_GE(std::stoi(row.substr(0, row.find(','))), 1) << row << " is open";
        EXPECT_EQ(c.type, row.substr(row.find(',') + 1, 1)) << row;
    }
    // The error lines were news of that collection only; the accounts stay.
    Collect();
    EXPECT_EQ("-1", Current(12, 2).substr(0, 2)) << "closed once no new line came";
    EXPECT_NE("", Current(11, 1));
    EXPECT_NE('-', Current(11, 1)[0]) << Current(11, 1);
    // The rounds stored no error snapshot of a failing counter.
    EXPECT_EQ(std::string::npos, Value(Cache(), "SELECT metric_now FROM snapshot_monitors").find("\"Error\""));
    // Mail at the sink names the monitors.
    std::string mails;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::SinkMailsTo(m_rcpt).empty(); }, 15)) << LogText();
    for (const std::string& mail : qvtest::SinkMailsTo(m_rcpt)) mails += mail;
    for (const char* name : {"Anonymous accounts", "Accounts without password", "New error lines"})
        EXPECT_NE(std::string::npos, mails.find(name)) << name;
}

}  // namespace
