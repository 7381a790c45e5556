// PopulateSystem: this machine's own /proc read through the loopback sshd into system.data, the
// disconnected rows of an unreachable host, the disk figures of the MySQL directories (quoted df
// arguments, unreadable directories, failed look-ups) and the df listing reader.
#include "collect/populatesystem.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/collectionproblems.h"
#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "src/qxmysql.h"
#include "src/qxsshchannel.h"
#include "src/qxthread.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/ports.h"
#include "tests/common/testenv.h"
#include "tests/registry/registry_test_util.h"
#include "tests/service/configmgr_fixture.h"
#include "tests/src/qxsshtest.h"

namespace {

namespace fs = std::filesystem;
using regtest::Rows;

// A field of a local /proc file ("MemTotal:" -> "16318480").
std::string ProcField(const std::string& file, const std::string& key) {
    // Gives the first word after the key, so the "kB" behind a memory figure is dropped. The key
    // must stand at the start of a line and should include its separator, as "MemTotal:" or "btime
    // " do. Without a match the result is empty.
    std::istringstream in(qvtest::ReadFile(file));
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 tests only the start of the line, so a key in the middle of a line
        // does not count.
        if (line.rfind(key, 0) == 0) {
            std::istringstream words(line.substr(key.size()));
            std::string value;
            words >> value;
            return value;
        }
    }
    return "";
}

int LocalCpuCount() {
    std::istringstream in(qvtest::ReadFile("/proc/stat"));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        // Looks for cpu0, then cpu1 and so on. The summary line has no digit after "cpu" and is
        // passed over, and the blank after the number keeps "cpu1" from matching "cpu10". A gap
        // ends the count: cpu0 and cpu2 alone give 1.
        if (line.rfind("cpu" + std::to_string(n) + " ", 0) == 0) ++n;
    }
    return n;
}

// The "btime" of this machine's /proc/stat.
std::string LocalBootTime() { return ProcField("/proc/stat", "btime "); }

// "df -P -k" of one directory here: total, used, available (KiB) and the capacity; empty when df
// cannot read it.
std::vector<std::string> LocalDf(const std::string& dir) {
    // The directory stands between single quotes and must not contain one itself. The "--" keeps a
    // name that starts with a dash from being read as an option.
    std::string command = "df -P -k -- '" + dir + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
    // The listing is read with the collector's own parser, which has its own table of cases in
    // ReadsEveryEntryInOrder.
    std::vector<PopulateSystem::DfEntry> entries = PopulateSystem::ParseDfListing(text);
    // One directory must give exactly one entry. When df fails there is no entry, and the caller
    // sees an empty list.
    if (entries.size() != 1) return {};
    const PopulateSystem::DfEntry& e = entries[0];
    return {std::to_string(e.totalBlocks), std::to_string(e.usedBlocks), std::to_string(e.availableBlocks),
            std::to_string(e.usePercent)};
}

std::string TotalBytes(const char* dir) {
    struct statvfs st;
    if (statvfs(dir, &st) != 0) return "";
    // The division and multiplication by 1024 cut the size to whole KiB, as the collector's
    // figures are KiB counts turned into bytes. With 1000 blocks of 4096 bytes the result is
    // 4096000, with nothing lost.
    return std::to_string(static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize) / 1024 * 1024);
}

// The collector finds its configuration manager through the global g_ConfigMgr, so the fixture's
// own manager takes that place for the length of a test.
class PopulateSystemTest : public cfgtest::ConfigMgrFixture {
protected:
    void SetUp() override {
        cfgtest::ConfigMgrFixture::SetUp();
        m_savedCfg = g_ConfigMgr;
        g_ConfigMgr = &Cfg();
    }
    void TearDown() override {
        // Restored before the base TearDown, so the global does not point at the fixture's manager
        // while that is taken down.
        g_ConfigMgr = m_savedCfg;
        cfgtest::ConfigMgrFixture::TearDown();
    }
    // Lists a Linux server that the system collector reaches as the key user (or on port).
    void AddLinuxServer(int sshPort = 0) {
        ConnectionDetails record;
        record.name.SetAs("host");
        record.server_os.SetAs("linux");
        record.is_sshneeded = 1;
        record.capture_interval = 300;
        collecttest::UseSshUser(record, 1, sshPort);
        record.mysql.SetHost("127.0.0.1");
        record.mysql.SetPort(qvtest::PeerPort("MARIADB_PORT"));
        record.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
        record.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
        ASSERT_EQ(Cfg().Add(record), 1) << LogText();
        // The record is read back after adding, because m_server also needs what the manager fills
        // in: directoryPath and directoryId are used by the tests but are not set here.
        ASSERT_EQ(Cfg().GetConnectionDetails("host", m_server), 1);
    }
    // The MySQL collector's latest values that the disk figures read.
    void SeedDirectories(const std::map<std::string, std::string>& variables) {
        // The dictionary is created with DeleteEntry and so owns the LastValue objects inserted
        // below. Nothing else here frees them.
        qxDictionary table(0, qxDictionary::DeleteEntry);
        for (const auto& v : variables)
            table.Insert(("Qorval.MySQL.GlobalVariable." + v.first).c_str(), new LastValue(v.second.c_str(), "", 1));
        // Stored under the names the MySQL collector uses, such as
        // "Qorval.MySQL.GlobalVariable.datadir". This has to happen before the cycle or the disk
        // look-up that reads them.
        ASSERT_EQ(Cfg().SetLatestMetrics(m_server, table, 0), 1);
    }
    std::string Latest(const std::string& metric) {
        // The start value tells a metric that was not found from one stored as an empty text or as
        // "(n/a)".
        qxString value("<none>"), diff;
        Cfg().GetLatestMetric("host", ("Qorval.System." + metric).c_str(), 1, value, diff);
        return value.GetText();
    }
    std::vector<std::vector<std::string>> Timestamps() {
        return Rows(std::string(m_server.directoryPath.GetText()) + "/system.data",
                    "SELECT server_is_connected, server_start_time FROM timestamp_master ORDER BY timestamp_id");
    }

    qvssh::KnownHostsScope m_knownHosts;
    ConfigMgr* m_savedCfg = nullptr;
    ConnectionDetails m_server;
    // Collectors keep to this event after CreateConfigTables. They are locals of the tests, so the
    // event, being a member, outlives them.
    qxEvent m_stop;
};

TEST_F(PopulateSystemTest, ReadsThisMachineThroughSsh) {
    QV_REQUIRE_PEER("ssh");
    QV_REQUIRE_PEER("mariadb");
    AddLinuxServer();
    // The real server's directories and pid file, as its MySQL collector would have found them.
    qxMysql mysql(nullptr, "host", 0);
    ASSERT_EQ(mysql.Connect(m_server.mysql), 1);
    ASSERT_EQ(mysql.Query("SHOW GLOBAL VARIABLES WHERE Variable_name IN ('datadir', 'tmpdir', "
                          "'innodb_data_home_dir', 'log_bin_basename', 'log_bin')"),
              1);
    std::map<std::string, std::string> variables;
    // StoreResult runs once as the loop's first part, then each FetchRow moves to the next
    // variable. A NULL value comes as a null pointer and must not be assigned to a string, so it
    // becomes an empty text.
    for (mysql.StoreResult(); mysql.FetchRow();)
        variables[mysql.GetValue(0)] = mysql.GetValue(1) ? mysql.GetValue(1) : "";
    mysql.FreeResult();
    SeedDirectories(variables);
    const std::string pidFile = qvtest::Peer("MARIADB_PID_FILE");
    // The SSH account may have no right to read the pid file. The result decides below whether the
    // figures that depend on the pid are checked at all.
    const bool pidReadable = collecttest::LetOthersRead(pidFile);
    Cfg().SetMySQLPidFile("host", pidFile.c_str());

    PopulateSystem collector(m_server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1) << LogText();
    // No cycle starts a shell on a host whose SFTP server offers statvfs (OpenSSH's does): the
    // boot time comes from /proc/stat, the disks' figures over the SFTP channel.
    const uint64_t execsBefore = qxSshChannel::GetExecRequestCount();
    EXPECT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(collector.Populate(), 1) << LogText();
    // The counter is static and may already hold requests of other tests, so only its change
    // counts. It must not move over both cycles, including the one that opens the connection.
    EXPECT_EQ(qxSshChannel::GetExecRequestCount(), execsBefore);
    // Whole seconds turned into milliseconds: 12345.67 gives 12345000. It is read right after the
    // second cycle, and the comparison below allows 5000 ms for the time between the two reads.
    const std::string localUptimeMs =
        std::to_string(static_cast<int64_t>(atof(qvtest::ReadFile("/proc/uptime").c_str())) * 1000);

    auto rows = Timestamps();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.back()[0], "1");
    EXPECT_EQ(Latest("Mem.sys_mem_total"), ProcField("/proc/meminfo", "MemTotal:"));
    EXPECT_EQ(Latest("Swp.sys_swp_total"), ProcField("/proc/meminfo", "SwapTotal:"));
    EXPECT_EQ(Latest("Cpu.sys_cpu_count"), std::to_string(LocalCpuCount()));
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    std::string release = names.release;
    // The version is the kernel release up to its first dash, so "6.1.0-13-amd64" gives "6.1.0".
    // Without a dash find returns npos, and substr then keeps the whole text.
    EXPECT_EQ(Latest("General.version"), release.substr(0, release.find('-')));
    EXPECT_NEAR(atof(Latest("General.uptime").c_str()), atof(localUptimeMs.c_str()), 5000.0);
    // The uptime row: the host's boot time as start time, its /proc/stat's btime.
    EXPECT_EQ(rows.back()[1], LocalBootTime());

    if (pidReadable) {
        // The conversion to a number and back drops the line end of the pid file.
        const std::string pid = std::to_string(atol(qvtest::ReadFile(pidFile).c_str()));
        EXPECT_EQ(collector.GetMysqlPidText().GetText(), pid);
        const double rss = atof(ProcField("/proc/" + pid + "/status", "VmRSS:").c_str());
        // The server keeps working between the two reads, so its resident memory may differ by a
        // fifth.
        EXPECT_NEAR(atof(Latest("Mem.proc_mem_vmrss").c_str()), rss, rss * 0.2);
    }
    // The data directory's volume; the InnoDB files live there too; no binary log.
    const std::string datadir = variables["datadir"];
    EXPECT_EQ(Latest("Disk.sys_disk_total_mysql"), TotalBytes(datadir.c_str()));
    // The figures df gives for the same directory (the disk's use may move a little between
    // the two reads).
    const std::vector<std::string> df = LocalDf(datadir);
    ASSERT_EQ(df.size(), 4u) << datadir;
    // df counts in KiB and the metrics are bytes, hence the factor 1024. The total does not change
    // with use and is compared exactly, while used and free may move by 64 MiB.
    EXPECT_EQ(Latest("Disk.sys_disk_total_mysql"), std::to_string(atoll(df[0].c_str()) * 1024));
    EXPECT_NEAR(atof(Latest("Disk.sys_disk_used_mysql").c_str()), atof(df[1].c_str()) * 1024, 64.0 * 1024 * 1024);
    EXPECT_NEAR(atof(Latest("Disk.sys_disk_free_mysql").c_str()), atof(df[2].c_str()) * 1024, 64.0 * 1024 * 1024);
    // The free percentage is 100 minus the capacity of df, so 26% in use gives 74. It is not free
    // divided by total, which would differ on a file system with blocks kept for root.
    EXPECT_NEAR(atof(Latest("Disk.sys_disk_freepercent_mysql").c_str()), 100 - atof(df[3].c_str()), 1.0);
    EXPECT_GT(atoll(Latest("Disk.sys_disk_free_mysql").c_str()), 0);
    EXPECT_EQ(Latest("Disk.sys_disk_total_innodb"), Latest("Disk.sys_disk_total_mysql"));
    EXPECT_EQ(Latest("Disk.sys_disk_total_tmpdir"), TotalBytes(variables["tmpdir"].c_str()));
    // Without a binary log there is no directory to measure, and its four figures read "(n/a)".
    // When the log is on, nothing is checked for that slot here.
    if (variables["log_bin"] == "OFF") {
        for (const char* figure : {"free", "freepercent", "total", "used"})
            EXPECT_EQ(Latest(std::string("Disk.sys_disk_") + figure + "_binlog"), "(n/a)") << figure;
    }
}

TEST_F(PopulateSystemTest, AnUnreachableHostGetsOneDisconnectedRowPerCycle) {
    // A port that was found free and is not listened on, so the connection is refused at once
    // instead of running into a timeout.
    const int closedPort = qvtest::FreeLoopbackPort();
    AddLinuxServer(closedPort);
    PopulateSystem collector(m_server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1);
    // An unreachable host is a result to record and not a failed cycle: Populate returns 1 and
    // stores a row.
    EXPECT_EQ(collector.Populate(), 1);
    EXPECT_EQ(collector.Populate(), 1);
    auto rows = Timestamps();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row[0], "0");
        EXPECT_EQ(row[1], "<null>");
    }
    EXPECT_EQ(collector.IsSshConnected(), 0);
    EXPECT_TRUE(LogHas("ConnectToSsh: Unable to connect to SSH for server host")) << LogText();
    // A stop seen at the start of a cycle stores nothing.
    m_stop.Signal();
    // A stopped cycle returns 0, which sets it apart from one that could not connect. The row
    // count below stays at two.
    EXPECT_EQ(collector.Populate(), 0);
    EXPECT_EQ(Timestamps().size(), 2u);
}

// An account whose shell cannot run commands (nologin) logs in and reads /proc over SFTP: a cycle
// needs no shell (the boot time is /proc/stat's btime), so its rows are connected ones with the
// host's boot time, and nothing is asked of the shell.
TEST_F(PopulateSystemTest, AShellThatCannotRunCommandsStillGetsTheHostFigures) {
    QV_REQUIRE_PEER("ssh");
    if (qvtest::Peer("SSH_NONE_USER").empty()) GTEST_SKIP() << "peers.env has no SSH_NONE_USER";
    AddLinuxServer();
    m_server.authtype_system = 2;
    // The account is changed in the local record only, before the collector is built from it. The
    // manager's list still holds the key user.
    m_server.username_system.SetAs(qvtest::Peer("SSH_NONE_USER").c_str());
    m_server.password_system.SetAs("");
    PopulateSystem collector(m_server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1);
    EXPECT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(collector.Populate(), 1) << LogText();
    auto rows = Timestamps();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row[0], "1");
        EXPECT_EQ(row[1], LocalBootTime());
    }
    // The collector keeps the boot time it stored, and the two must agree.
    EXPECT_EQ(std::to_string(collector.GetLastStartTime()), LocalBootTime());
    EXPECT_EQ(Latest("Mem.sys_mem_total"), ProcField("/proc/meminfo", "MemTotal:"));
    // GetUnixTimeStamp is the look-up that asks the host for its time, so a log without its name
    // shows that a cycle did not fall back on it.
    EXPECT_FALSE(LogHas("GetUnixTimeStamp")) << LogText();
}

// A pid file the SSH account cannot read: one line with the path and the reason, not two per
// cycle; again when the path changes.
TEST_F(PopulateSystemTest, AnUnreadablePidFileIsLoggedOnceUntilItChanges) {
    QV_REQUIRE_PEER("ssh");
    AddLinuxServer();
    qvssh::TempDir dir;
    const std::string hidden = dir.File("hidden");
    // Mode 0700 shuts other accounts out of the directory. The two pid files under it are never
    // created, as the SSH account cannot get as far as looking for them.
    ASSERT_EQ(0, mkdir(hidden.c_str(), 0700));
    const std::string first = hidden + "/mysqld.pid", second = hidden + "/other.pid";
    // Counts the occurrences of a text in the log, which is read anew at each call, so a later
    // call sees what later cycles added.
    auto lines = [&](const std::string& text) {
        const std::string log = LogText();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    PopulateSystem collector(m_server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1);
    Cfg().SetMySQLPidFile("host", first.c_str());
    // Three cycles with the same path: the first logs the failure and the other two must stay
    // silent.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(collector.Populate(), 1) << LogText();
    EXPECT_EQ(1, lines("GetMysqlPid: Unable to read the MySQL pid file '" + first + "' over SFTP as " +
                       qvtest::Peer("SSH_KEY_USER") + "@127.0.0.1:"))
        << LogText();
    EXPECT_EQ(1, lines("Could not open file '" + first + "'")) << "the reason, in the one line: " << LogText();
    // The SFTP code must not write a line of its own about the same failure, since the reason is
    // already part of the collector's line.
    EXPECT_EQ(0, lines("src\\qxsftp(")) << LogText();
    Cfg().SetMySQLPidFile("host", second.c_str());
    EXPECT_EQ(collector.Populate(), 1);
    EXPECT_EQ(collector.Populate(), 1);
    EXPECT_EQ(1, lines("GetMysqlPid: Unable to read the MySQL pid file '" + second + "'")) << LogText();
    // Counts both paths together: the first one is not reported again once the path has changed.
    EXPECT_EQ(2, lines("GetMysqlPid: Unable to read")) << LogText();

    // The monitors page reads the reason from the server's collection problems, until a read works.
    const std::string serverDir = m_server.directoryId.GetText();
    std::vector<CollectionProblems::Problem> problems = CollectionProblems::Of(serverDir);
    // The problem of the second path has taken the place of the first one, so there is one entry
    // and not two.
    ASSERT_EQ(1u, problems.size());
    EXPECT_EQ("pidfile", problems[0].part);
    EXPECT_EQ("System", problems[0].catalog);
    // The beginning of the names of the metrics that cannot be read without the pid, such as
    // Qorval.System.Mem.proc_mem_vmrss.
    EXPECT_EQ("Qorval.System.Mem.proc_", problems[0].reads);
    // A find result of 0 means that the text starts with these words. The port after the colon is
    // left open.
    EXPECT_EQ(0u, problems[0].text.find("the MySQL pid file " + second + " could not be read over SFTP as " +
                                        qvtest::Peer("SSH_KEY_USER") + "@127.0.0.1:"))
        << problems[0].text;
    EXPECT_NE(std::string::npos, problems[0].text.find(": Could not open file '" + second + "'")) << problems[0].text;
    // The SSH account must be able to pass through the outer directory to reach the new file. The
    // inner directory keeps its mode 0700.
    ASSERT_EQ(0, chmod(dir.Path().c_str(), 0755));
    const std::string readable = dir.File("mysqld.pid");
    ASSERT_TRUE(qvtest::WriteFileAtomic(readable, "4242\n"));
    ASSERT_EQ(0, chmod(readable.c_str(), 0644));
    Cfg().SetMySQLPidFile("host", readable.c_str());
    EXPECT_EQ(collector.Populate(), 1);
    // One good read removes the problem. The message takes element 0 of the list, which works
    // because it is evaluated only when the expectation fails and the list therefore has an entry.
    EXPECT_TRUE(CollectionProblems::Of(serverDir).empty()) << CollectionProblems::Of(serverDir)[0].text;
}

// What "date +%s" printed: one positive number, blanks and line ends around it.
TEST(PopulateSystemHostTime, OnlyAPositiveNumberIsATime) {
    // Blanks and line ends around the number are accepted, but anything else beside it is refused.
    // So are zero, negative numbers and the twenty digits that do not fit in 64 bits, as well as
    // the message a nologin shell prints.
    struct Case {
        const char* output;
        int ok;
        int64_t seconds;
    } cases[] = {
        {"1765950000\n", 1, 1765950000},
        {"  1765950000\r\n", 1, 1765950000},
        {"1765950000", 1, 1765950000},
        {"", 0, 0},
        {"\n", 0, 0},
        {"This account is currently not available.\n", 0, 0},
        {"0\n", 0, 0},
        {"-5\n", 0, 0},
        {"1765950000 extra\n", 0, 0},
        {"17659x\n", 0, 0},
        {"99999999999999999999\n", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1, so a refused text has to set the seconds to 0 and may not leave the
        // variable untouched.
        int64_t seconds = -1;
        EXPECT_EQ(c.ok, PopulateSystem::ParseHostTime(c.output, seconds)) << (c.output ? c.output : "(null)");
        EXPECT_EQ(c.seconds, seconds) << (c.output ? c.output : "(null)");
    }
}

// The boot time of a /proc/stat text: its btime line, wherever it stands.
TEST(PopulateSystemHostTime, TheBootTimeIsTheBtimeLine) {
    // The btime line may be the first or the last one and needs no line end. "xbtime" does not
    // count, because the word must start the line, and a btime without a positive number is as
    // good as none.
    struct Case {
        const char* text;
        int ok;
        int64_t seconds;
    } cases[] = {
        {"cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1765950000\nprocesses 7\n", 1, 1765950000},
        {"btime 1765950000\n", 1, 1765950000},
        {"cpu  1 2\nbtime 1765950000", 1, 1765950000},
        {"cpu  1 2 3 4\nprocesses 7\n", 0, 0},
        {"cpu  1 2\nbtime \n", 0, 0},
        {"cpu  1 2\nbtime 0\n", 0, 0},
        {"cpu  1 2\nbtime soon\n", 0, 0},
        {"cpu  1 2\nxbtime 1765950000\n", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // As with the host time, -1 shows whether a failure really writes the 0.
        int64_t seconds = -1;
        EXPECT_EQ(c.ok, PopulateSystem::ParseBootTime(c.text, seconds)) << (c.text ? c.text : "(null)");
        EXPECT_EQ(c.seconds, seconds) << (c.text ? c.text : "(null)");
    }
}

// A file system's statvfs figures make the line df -P -k would print for it: KiB rounded up,
// used = blocks - free (the blocks kept for root count as used), the capacity of what an
// unprivileged user could have, rounded up.
TEST(DfListing, StatvfsFiguresMakeDfsLine) {
    // The first four numbers are counts as statvfs gives them, in fragments. The last four are
    // what df would print, in KiB and percent.
    struct Case {
        const char* name;
        uint64_t fragment, blocks, freeBlocks, available;
        int64_t total, used, availableKib;
        int percent;
    } cases[] = {
        {"4 KiB blocks, none reserved", 4096, 1000, 250, 250, 4000, 3000, 1000, 75},
        {"blocks kept for root", 4096, 1000, 300, 250, 4000, 2800, 1000, 74},
        {"a capacity that is not whole rounds up", 4096, 1000, 999, 999, 4000, 4, 3996, 1},
        {"512-byte blocks round up to KiB", 512, 3, 1, 1, 2, 1, 1, 67},
        {"an empty file system", 4096, 0, 0, 0, 0, 0, 0, 0},
        {"a full one", 1024, 100, 0, 0, 100, 100, 0, 100},
        {"many blocks", 4096, 1ull << 40, 1ull << 39, 1ull << 39, int64_t(1) << 42, int64_t(1) << 41,
         int64_t(1) << 41, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With 1000 blocks of 4096 bytes, 300 free and 250 available, 700 are used: 2800 KiB, and
        // 700 / (700 + 250) = 73.7%, rounded up to 74. The 50 blocks kept for root are left out of
        // the divisor.
        const PopulateSystem::DfEntry e = PopulateSystem::DfEntryFromFileSystem(c.fragment, c.blocks, c.freeBlocks,
                                                                                c.available);
        EXPECT_EQ(e.totalBlocks, c.total);
        EXPECT_EQ(e.usedBlocks, c.used);
        EXPECT_EQ(e.availableBlocks, c.availableKib);
        // The percentage comes from the block counts and not from the rounded KiB. In the 512-byte
        // case 2 blocks used and 1 available give 67%, where the rounded 1 KiB and 1 KiB would
        // give 50%. An empty file system must give 0 and not divide by zero.
        EXPECT_EQ(e.usePercent, c.percent);
    }
    // And what df itself prints here, for the root file system.
    struct statvfs st;
    ASSERT_EQ(0, statvfs("/", &st));
    // The block counts are in units of f_frsize, so f_bsize would give wrong sizes where the two
    // differ. f_bfree includes the blocks kept for root and f_bavail does not.
    const PopulateSystem::DfEntry root = PopulateSystem::DfEntryFromFileSystem(st.f_frsize, st.f_blocks, st.f_bfree,
                                                                               st.f_bavail);
    const std::vector<std::string> df = LocalDf("/");
    ASSERT_EQ(df.size(), 4u);
    // The total must match exactly. The used blocks are in KiB, so the tolerance of 64 * 1024
    // below is 64 MiB.
    EXPECT_EQ(std::to_string(root.totalBlocks), df[0]);
    EXPECT_NEAR(static_cast<double>(root.usedBlocks), atof(df[1].c_str()), 64.0 * 1024);
}

TEST_F(PopulateSystemTest, DiskFiguresNeverMixUpDirectories) {
    QV_REQUIRE_PEER("ssh");
    AddLinuxServer();
    PopulateSystem collector(m_server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1);
    // The disk look-up is called directly and not through a cycle, so the test has to open the SSH
    // session first.
    ASSERT_EQ(collector.ConnectToSsh(), 1) << LogText();
    const std::string pwned = "/tmp/qv-pwned";
    std::error_code ec;
    // A file left by an earlier run would make the last check fail for no reason. With an error
    // code the call does not throw when there is nothing to remove.
    fs::remove(pwned, ec);

    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        const char* mysqlTotalOf;   // directory whose volume slot 0 shows; null: "(n/a)"
        const char* tmpdirTotalOf;
        const char* innodbTotalOf;
    };
    // A tmpdir may list several directories separated by colons, and only the first counts.
    // "/:/dev/shm" shows the volume of "/", and "/nonexistent-qv-dir:/tmp" shows "(n/a)" instead
    // of moving on to /tmp.
    const Case cases[] = {
        {"a temporary directory that is a shell command",
         {{"datadir", "/"}, {"tmpdir", "/tmp/a b'; touch " + pwned + " #"}, {"innodb_data_home_dir", ""},
          {"log_bin_basename", ""}},
         "/", nullptr, "/"},
        {"a missing directory between two good ones",
         {{"datadir", "/"}, {"tmpdir", "/nonexistent-qv-dir:/tmp"}, {"innodb_data_home_dir", "/dev/shm"},
          {"log_bin_basename", ""}},
         "/", nullptr, "/dev/shm"},
        {"several temporary directories: the first counts",
         {{"datadir", "/dev/shm"}, {"tmpdir", "/:/dev/shm"}, {"innodb_data_home_dir", ""}, {"log_bin_basename", ""}},
         "/dev/shm", "/", "/dev/shm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case sets all four variables, so no directory of the case before remains in
        // effect.
        SeedDirectories(c.variables);
        // New figures for each case, so a slot that was not filled cannot show the value of an
        // earlier case.
        PopulateSystem::DiskUsageFigures figures;
        EXPECT_EQ(collector.GetDiskUsage(figures), 1);
        auto total = [&](int slot) { return std::string(figures.figures[slot][PopulateSystem::kTotal].GetText()); };
        auto expected = [](const char* dir) { return dir ? TotalBytes(dir) : std::string("(n/a)"); };
        // Each slot is compared with its own directory. In the second case the temporary directory
        // fails, and the InnoDB slot must still show /dev/shm: a missing answer may not shift the
        // later ones forward by one slot.
        EXPECT_EQ(total(PopulateSystem::kSlotMysql), expected(c.mysqlTotalOf));
        EXPECT_EQ(total(PopulateSystem::kSlotTmpdir), expected(c.tmpdirTotalOf));
        EXPECT_EQ(total(PopulateSystem::kSlotInnodb), expected(c.innodbTotalOf));
        EXPECT_EQ(total(PopulateSystem::kSlotBinlog), "(n/a)");
        for (int slot = 0; slot < PopulateSystem::kSlotCount; ++slot) {
            // Even a slot without a directory gets a text in each of its figures, so none may be
            // empty.
            for (const qxString& figure : figures.figures[slot]) EXPECT_GT(figure.GetLength(), 0u) << slot;
        }
    }
    // The tmpdir of the first case holds a quote followed by a touch of this file. The file would
    // exist if the name had been read as shell text and not as one argument.
    EXPECT_FALSE(fs::exists(pwned));

    // A server the list does not hold: every figure "(n/a)".
    ConnectionDetails stranger;
    // This record is never added to the manager, so the look-up of its directories finds nothing.
    stranger.name.SetAs("stranger");
    PopulateSystem other(stranger);
    PopulateSystem::DiskUsageFigures figures;
    // The call reports 0 but still fills in every figure, so a caller may store them without
    // looking at the result.
    EXPECT_EQ(other.GetDiskUsage(figures), 0);
    for (int slot = 0; slot < PopulateSystem::kSlotCount; ++slot) {
        for (const qxString& figure : figures.figures[slot]) EXPECT_STREQ(figure.GetText(), "(n/a)");
    }
    EXPECT_TRUE(LogHas("Failed to get metricValue"));
}

TEST_F(PopulateSystemTest, CuttingItsSocketsEndsWhatTheCycleWaitsFor) {
    QV_REQUIRE_PEER("ssh");
    AddLinuxServer();
    PopulateSystem collector(m_server);
    ASSERT_EQ(collector.CreateConfigTables(&m_stop), 1);
    ASSERT_EQ(collector.ConnectToSsh(), 1) << LogText();
    qxString hostTime;
    // The first call succeeds over the open session, so the failure of the same call below can
    // only come from the cut.
    ASSERT_EQ(collector.GetUnixTimeStamp(hostTime), 1);
    // The stopping thread cuts the session: the next remote call fails instead of waiting.
    collector.CutBlockingCalls();
    EXPECT_EQ(collector.GetUnixTimeStamp(hostTime), 0);
    // The collector itself must have noticed the lost session, as a next cycle could not work over
    // it.
    EXPECT_EQ(collector.IsSshConnected(), 0);
}

TEST(DfListing, ReadsEveryEntryInOrder) {
    struct Case {
        const char* name;
        const char* output;
        std::vector<std::vector<int64_t>> entries;  // total, used, available, use%
    };
    // Columns counted from the left would go wrong in two cases: a long name stands alone and its
    // figures follow on the next line, and "map auto home" is a name of three words. The header
    // gives no entry, though its "1024-blocks" starts with digits.
    const Case cases[] = {
        {"plain",
         "Filesystem     1024-blocks     Used Available Capacity Mounted on\n"
         "/dev/vda         264212084 25241556  75095632      26% /\n"
         "tmpfs             24682156        0  24682156       0% /dev/shm\n",
         {{264212084, 25241556, 75095632, 26}, {24682156, 0, 24682156, 0}}},
        {"a long name alone on its line",
         "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
         "/dev/mapper/a-very-long-volume-group-name-root\n"
         "                 1000       400       600      40% /srv\n"
         "/dev/sdb1 2000 500 1500 25% /data\n",
         {{1000, 400, 600, 40}, {2000, 500, 1500, 25}}},
        {"an NFS source",
         "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
         "10.0.0.5:/x 3000 1000 2000 34% /mnt/x\n",
         {{3000, 1000, 2000, 34}}},
        {"a name with blanks", "Filesystem 1024-blocks Used Available Capacity Mounted on\r\nmap auto home 10 5 5 50% /home\r\n",
         {{10, 5, 5, 50}}},
        {"header only", "Filesystem 1024-blocks Used Available Capacity Mounted on\n", {}},
        {"nothing", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PopulateSystem::DfEntry> entries = PopulateSystem::ParseDfListing(c.output);
        // Fatal on purpose, because the loop below uses the same index for both lists.
        ASSERT_EQ(entries.size(), c.entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].totalBlocks, c.entries[i][0]);
            EXPECT_EQ(entries[i].usedBlocks, c.entries[i][1]);
            EXPECT_EQ(entries[i].availableBlocks, c.entries[i][2]);
            EXPECT_EQ(entries[i].usePercent, c.entries[i][3]);
        }
    }
    PopulateSystem::DiskUsageFigures figures;
    // Takes the NFS case by its position, with 3000 KiB total, 1000 used, 2000 available and 34%.
    // Free becomes 2000 * 1024 = 2048000 bytes and the free percentage 100 - 34 = 66. Moving the
    // cases in the table changes what is checked here.
    PopulateSystem::SetDiskFigures(PopulateSystem::ParseDfListing(cases[2].output)[0], figures, 1);
    EXPECT_STREQ(figures.figures[1][PopulateSystem::kFree].GetText(), "2048000");
    EXPECT_STREQ(figures.figures[1][PopulateSystem::kFreePercent].GetText(), "66");
    EXPECT_STREQ(figures.figures[1][PopulateSystem::kTotal].GetText(), "3072000");
    EXPECT_STREQ(figures.figures[1][PopulateSystem::kUsed].GetText(), "1024000");
}

TEST(DfListing, BinlogDirectoryOfABaseName) {
    // The last part of the name is dropped and the rest ends with one slash. Repeated slashes
    // count as one, so "//a//b" gives "/a/". A slash at the end does not count as a part, so "/x/"
    // loses its x, and a bare name gives "/".
    const std::pair<const char*, const char*> cases[] = {
        {"/var/lib/mysql/bin", "/var/lib/mysql/"}, {"bin", "/"}, {"//a//b", "/a/"}, {"/x/", "/"}};
    for (const auto& c : cases) EXPECT_EQ(PopulateSystem::BinlogDirectory(c.first), c.second) << c.first;
}

}  // namespace
