// Notifier rounds with the shipped counters over a collected server: the notifier fixture's
// "db1" with the build's counter definitions, a collector of its own, one collection and its
// round at a time, and mail to the SMTP sink.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "collect/populatemysql.h"
#include "service/configmgr.h"
#include "tests/alerts/notifier_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"

namespace counterstest {

class CounterRoundFixture : public notifiertest::NotifierFixture {
protected:
    // The counters on the build's definitions and db1 listed with mail to a recipient of its own
    // (configure sets its connection and more), its stores made.
    void StartRounds(const char* prefix, const std::function<void(ConnectionDetails&)>& configure) {
        std::filesystem::create_directory_symlink(std::string(QV_BINARY_DIR) + "/res", m_root + "/app/res");
        ASSERT_EQ(1, CounterMgr::GetInstance()->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                                           (ConfigDir() + "/Counters.def").c_str()));
        m_rcpt = std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) +
                 "@example.test";
        AddDb1([&](ConnectionDetails& r) {
            r.capture_interval = 5;
            r.is_sendmail = 1;
            r.notify_down_count = 1;
            r.to_email.SetAs(m_rcpt.c_str());
            configure(r);
        });
        m_collector = std::make_unique<PopulateMySQL>(m_server);
        ASSERT_EQ(1, m_collector->CreateConfigTables(&m_stop)) << LogText();
    }
    void TearDown() override {
        m_collector.reset();
        NotifierFixture::TearDown();
    }
    // Mail goes to the loopback SMTP sink.
    void UseSmtpSink() {
        SmtpDetails smtp;
        smtp.host.SetAs("127.0.0.1");
        smtp.port = qvtest::PeerPort("SMTP_PORT");
        smtp.from_email.SetAs("qorval@example.test");
        smtp.encryption.SetAs("notls");
        smtp.is_email_notification = 1;
        ASSERT_EQ(1, Cfg().SetSmtpDetails(smtp));
    }
    // One collection and its round, a second after the last round.
    void Collect() {
        while (time(nullptr) <= m_lastRound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(1, m_collector->Populate()) << LogText();
        ASSERT_NO_FATAL_FAILURE(Round());
        m_lastRound = time(nullptr);
    }
    // Every mail the sink holds for the recipient, joined; waits up to 15 s for the first.
    std::string Mails() {
        EXPECT_TRUE(qvtest::WaitUntil([&] { return !qvtest::SinkMailsTo(m_rcpt).empty(); }, 15)) << LogText();
        std::string mails;
        for (const std::string& mail : qvtest::SinkMailsTo(m_rcpt)) mails += mail;
        return mails;
    }

    std::unique_ptr<PopulateMySQL> m_collector;
    std::string m_rcpt;
    long long m_lastRound = 0;
};

}  // namespace counterstest
