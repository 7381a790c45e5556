// The digest and proxy sniffers wired into the service: a foreground run with "db1" sniffed
// through performance_schema (interval 1 minute) and "db2" through the proxy stand-in in front
// of the loopback MariaDB fills both sniffer.data files by itself.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/mysqlstub.h"
#include "tests/common/testenv.h"
#include "tests/service/qorval_run.h"
#include "tests/sniff/mysql_session.h"
#include "tests/sniff/sniffer_fixture.h"

namespace {

using namespace std::chrono_literals;

class SniffersForegroundTest : public sniftest::SnifferFixture {};

TEST_F(SniffersForegroundTest, DigestAndProxyServersFillTheirStoresWithNoDriver) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::MysqlStub proxy("5.7.44", "3.1", "ok", {"--relay", qvtest::Peer("MARIADB_PORT")});
    ASSERT_TRUE(proxy.Ready());
    const std::string user = qvtest::Peer("MARIADB_USER"), password = qvtest::Peer("MARIADB_PASSWORD");
    ConnectionDetails server;
    AddServer("0001", "db1", [&](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), user, password);
        // In sniffer_is_processlist, 2 selects the performance_schema digests for db1, and 0
        // selects the proxy for db2 below.
        r.sniffer.sniffer_status = 1;
        r.sniffer.sniffer_is_processlist = 2;
        r.sniffer.sniffer_interval = 1;
        r.sniffer.sniffer_purgelimit = 86400;
    }, server);
    AddServer("0002", "db2", [&](ConnectionDetails& r) {
        Direct(r, qvtest::PeerPort("MARIADB_PORT"), user, password);
        r.sniffer.sniffer_status = 1;
        r.sniffer.sniffer_is_processlist = 0;
        r.sniffer.sniffer_interval = 1;
        r.sniffer.sniffer_purgelimit = 86400;
        r.sniffer.sniffer_timetaken = 1;
        r.sniffer.sniffer_proxy_host.SetAs("127.0.0.1");
        r.sniffer.sniffer_proxy_port = proxy.Port();
    }, server);
    // The stores are removed before the service starts, so whatever is found later was written by
    // the child process. The -wal and -shm files go too, because SQLite would otherwise meet a log
    // left from a deleted database.
    for (const char* id : {"0001", "0002"})
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(ServerDir(id) + "/sniffer.data" + suffix);
    const int port = qvtest::FreeLoopbackPort();
    // The stream is a temporary, destroyed at the end of this statement, so the settings are
    // flushed and closed before the child starts.
    std::ofstream(ConfigDir() + "/Qorval.ini", std::ios::binary)
        << "[GENERAL]\r\nPort=" << port << "\r\nListen_address=127.0.0.1\r\n";
    const pid_t pid = qvtest::SpawnChild({QV_QORVAL_BIN}, {"QORVAL_APPDATA=" + m_root + "/appdata"},
                                         {"", m_root + "/stdout.txt", "", true});
    ASSERT_GT(pid, 0);
    // The destructor also runs when a later ASSERT leaves the test early. It asks with SIGTERM
    // first, and after 20 seconds kills and reaps the child so that no process outlives the test.
    // The check on pid must stay above it: kill() with -1 would signal every process the user may
    // signal.
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGTERM);
            int code = 0;
            if (!qvtest::WaitChild(pid, 20s, &code)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    ASSERT_TRUE(qvtest::WaitForText(ConfigDir() + "/Qorval.log", "Msg:Qorval Started!\n", 30s)) << LogText();

    // A client of the proxy; its statement reaches db2's store through the service's rounds.
    auto stored = [&](const char* id, const std::string& sql) {
        // A missing file counts as not stored yet, so polling can begin before the service has
        // made it.
        const std::string path = ServerDir(id) + "/sniffer.data";
        return std::filesystem::exists(path) && collecttest::Value(path, sql) != "0";
    };
    sniftest::Session client(user, password, "", proxy.Port());
    ASSERT_EQ(client.Error(), "");
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        // The statement is sent again on each poll, so it doesn't matter if the first ones run
        // before the service's first round.
        client.Run("SELECT SLEEP(1)");
        return stored("0002", "SELECT COUNT(*) FROM query_snapshot s JOIN query_master m ON m.id = s.id WHERE m.query = "
                              "'SELECT SLEEP(1)' AND s.threadid = 0");
    }, 30)) << LogText();
    // The digest rounds need the collector's latest basedir first; they run once a minute.
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        // A filled digest column marks statements that came from performance_schema. With rounds a
        // minute apart, 150 seconds leave room for two of them and some delay.
        return stored("0001", "SELECT COUNT(*) FROM query_snapshot s JOIN query_master m ON m.id = s.id WHERE "
                              "m.digest != ''");
    }, 150)) << LogText();
}

}  // namespace
