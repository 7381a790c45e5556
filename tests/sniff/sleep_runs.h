// Statements of a known length on the loopback MariaDB, under an account of their own: five
// SELECT SLEEP(2.5) on five connections at once, then three SELECT SLEEP(0.6) one after another
// on one connection. A pass (a sniffer round, a profiler tick) runs every 250 ms while they run
// and once more after the last has ended.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testenv.h"
#include "tests/sniff/mysql_session.h"

namespace sniftest {

class SleepRuns {
public:
    static constexpr const char* kLong = "SELECT SLEEP(2.5) AS qv_five";
    static constexpr const char* kShort = "SELECT SLEEP(0.6) AS qv_three";
    static constexpr double kLongSeconds = 2.5;
    static constexpr double kShortSeconds = 0.6;

    explicit SleepRuns(const std::string& tag)
        : m_admin(new Session(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"))),
          m_user("qv" + tag + std::to_string(getpid())) {
        EXPECT_EQ(m_admin->Error(), "");
        m_admin->Run("DROP USER IF EXISTS '" + m_user + "'@'%'");
        EXPECT_TRUE(m_admin->Run("CREATE USER '" + m_user + "'@'%' IDENTIFIED BY '" + kPassword + "'"));
    }
    ~SleepRuns() {
        for (const std::string& id :
             m_admin->Column("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + m_user + "'"))
            m_admin->Run("KILL " + id);
        m_admin->Run("DROP USER IF EXISTS '" + m_user + "'@'%'");
    }
    const std::string& User() const { return m_user; }

    // Runs both workloads with pass between; with shortConnections each connection closes as soon
    // as its statements ended (before the pass that follows them). False when a workload did
    // not start or end in time.
    bool Run(const std::function<void()>& pass, bool shortConnections) {
        std::vector<std::unique_ptr<Session>> five;
        for (int i = 0; i < 5; ++i) {
            five.emplace_back(new Session(m_user, kPassword));
            if (!five.back()->Error().empty()) return false;
        }
        for (auto& session : five) session->Start({kLong});
        if (!qvtest::WaitUntil([&] { return Running(kLong) == 5; }, 10)) return false;
        if (!PassUntil(pass, [&] { return Running(kLong) == 0; })) return false;
        for (auto& session : five) EXPECT_EQ(session->Join(), 0);
        if (shortConnections) five.clear();
        pass();

        std::unique_ptr<Session> one(new Session(m_user, kPassword));
        if (!one->Error().empty()) return false;
        std::atomic<bool> ended{false};
        std::thread runner([&] {
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(one->Run(kShort));
            ended = true;
        });
        const bool done = PassUntil(pass, [&] { return ended.load(); });
        runner.join();
        if (shortConnections) one.reset();
        pass();
        return done;
    }

    // The statements of the account that run now with the text.
    int Running(const char* text) {
        const auto n = m_admin->Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + m_user +
                                       "' AND INFO = '" + text + "'");
        return n.empty() ? -1 : std::stoi(n[0]);
    }

private:
    static constexpr const char* kPassword = "Qv-sleep-pw1";
    static bool PassUntil(const std::function<void()>& pass, const std::function<bool()>& done) {
        for (int i = 0; i < 200; ++i) {
            pass();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    std::unique_ptr<Session> m_admin;
    std::string m_user;
};

}  // namespace sniftest
