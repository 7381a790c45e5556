// The notification-channel settings as the running server reads them at start: one start trap
// per start, and a channel table that cannot be read ends the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/configmgr.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "tests/service/qorval_run.h"

using namespace std::chrono_literals;

namespace {

const char kStarted[] = "Msg:Qorval Started!\n";

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The main log holds every run's lines: waits until the text is there n times.
bool WaitForCount(const std::string& path, const std::string& text, int n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (Count(qvtest::ReadFile(path), text) >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A UDP socket on a free loopback port that stands in for the trap receiver.
class TrapReceiver {
public:
    TrapReceiver() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            socklen_t len = sizeof(addr);
            if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) m_port = ntohs(addr.sin_port);
        }
    }
    ~TrapReceiver() {
        if (m_fd >= 0) close(m_fd);
    }
    int Port() const { return m_port; }
    // Every datagram that arrives within the time given.
    std::vector<std::string> ReceiveFor(std::chrono::milliseconds span) {
        std::vector<std::string> got;
        auto deadline = std::chrono::steady_clock::now() + span;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[8192];
            ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n > 0) got.emplace_back(buffer, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

class ChannelsAtStart : public ::testing::Test {
protected:
    // A first start lays down the configuration directory, its key and preferences.config.
    void SetUp() override {
        m_port = m_appData.ListenOnFreePort();
        qvtest::QorvalProcess first(m_appData, {});
        ASSERT_TRUE(first.Started());
        ASSERT_TRUE(qvtest::WaitForText(m_appData.MainLog(), kStarted, 30s)) << m_appData.ReadMainLog();
        first.Signal(SIGTERM);
        ASSERT_TRUE(first.WaitExit(20s));
        ASSERT_EQ(0, first.ExitCode());
    }

    // Writes the SNMP settings through the configuration manager, as the settings page does.
    void SaveSnmp(int port) {
        const char* old = getenv("QORVAL_APPDATA");
        std::string saved = old ? old : "";
        setenv("QORVAL_APPDATA", m_appData.Path().c_str(), 1);
        qxLogger log("Qorval");
        qxLogger* savedLog = g_MainLog;
        g_MainLog = &log;
        {
            ConfigMgr cfg;
            ASSERT_EQ(1, cfg.InitPreferences());
            SnmpDetails snmp;
            snmp.snmp_target.SetAs("127.0.0.1");
            snmp.snmp_community.SetAs("public");
            snmp.snmp_format.SetAs("[$NAME]: [$VALUE]");
            snmp.snmp_port = port;
            snmp.snmp_version = 2;
            snmp.is_snmp_notification = 1;
            snmp.is_enable_statustraps = 1;
            EXPECT_EQ(1, cfg.SetSnmpDetails(snmp));
        }
        g_MainLog = savedLog;
        qxSecretStore::UnloadKey();
        if (old)
            setenv("QORVAL_APPDATA", saved.c_str(), 1);
        else
            unsetenv("QORVAL_APPDATA");
    }

    void ExecOnPreferences(const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((m_appData.ConfigDir() + "/preferences.config").c_str(), &db));
        char* error = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, &error)) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    qvtest::AppDataDir m_appData;
    int m_port = 0;
};

TEST_F(ChannelsAtStart, EachStartSendsExactlyOneTrap) {
    TrapReceiver receiver;
    ASSERT_GT(receiver.Port(), 0);
    SaveSnmp(receiver.Port());

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        qvtest::QorvalProcess qorval(m_appData, {});
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(WaitForCount(m_appData.MainLog(), kStarted, run + 2, 30s)) << m_appData.ReadMainLog();
        // The trap goes out before "Qorval Started!"; anything later would be a second one.
        std::vector<std::string> traps = receiver.ReceiveFor(2s);
        qorval.Signal(SIGTERM);
        ASSERT_TRUE(qorval.WaitExit(20s));
        EXPECT_EQ(0, qorval.ExitCode());
        std::vector<std::string> late = receiver.ReceiveFor(300ms);
        ASSERT_EQ(1u, traps.size());
        EXPECT_NE(std::string::npos, traps[0].find("is starting.")) << traps[0];
        EXPECT_TRUE(late.empty());
    }
}

TEST_F(ChannelsAtStart, UnreadableSlackSettingsEndTheRun) {
    // A dropped table comes back with the schema check at start; a view over a table that is
    // gone stays and cannot be read.
    ExecOnPreferences(
        "DROP TABLE slack_details; CREATE TABLE qv_gone(x);"
        " CREATE VIEW slack_details AS SELECT x FROM qv_gone; DROP TABLE qv_gone;");
    qvtest::QorvalProcess qorval(m_appData, {});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(qorval.WaitExit(30s));
    EXPECT_NE(0, qorval.ExitCode());
    std::string log = m_appData.ReadMainLog();
    EXPECT_TRUE(qvtest::HasErrorLine(log, "servicemgr", -1, "Unable to retrieve SLACK settings")) << log;
    // The stop routine still ran; the failed run never announced itself as started.
    EXPECT_EQ(2, Count(log, "Qorval Stopped!")) << log;
    EXPECT_EQ(1, Count(log, kStarted)) << log;
}

}  // namespace
