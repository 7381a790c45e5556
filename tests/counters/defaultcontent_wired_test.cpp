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
#include "tests/counters/round_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"

namespace {

using notifiertest::Value;

class ContentRoundTest : public counterstest::CounterRoundFixture {
protected:
    void SetUp() override {
        CounterRoundFixture::SetUp();
        ASSERT_EQ("", m_mariadb.Start({}));
        StartRounds("content", [&](ConnectionDetails& r) {
            Direct(r, m_mariadb.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
            r.errorlog_status = 1;
            r.errfileread_directorsftp = 1;
            r.mysqlerr_logpath.SetAs((m_mariadb.Dir() + "/error.log").c_str());
        });
    }

    qvtest::ThrowawayMariaDB m_mariadb;
};

TEST_F(ContentRoundTest, ProvokedStatesOpenEventsAndMail) {
    QV_REQUIRE_PEER("smtp");
    UseSmtpSink();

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
    const std::string mails = Mails();
    for (const char* name : {"Anonymous accounts", "Accounts without password", "New error lines"})
        EXPECT_NE(std::string::npos, mails.find(name)) << name;
}

}  // namespace
