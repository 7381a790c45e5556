// The qorval-analyze tool over a configuration directory of the test's own: the fill table as
// TSV and the counters of a slow and a general log, its windows and frames, and the exit codes
// of a failed run and of wrong arguments.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "src/qxsecret.h"
#include "tests/common/buildpaths.h"
#include "tests/common/tempdir.h"

namespace {

// `exit` starts at -1, a value no finished process can report, so an abnormal end never equals the
// 0, 1 or 2 the tests expect.
struct Result {
    int exit = -1;
    std::string out, err;
};

// Binary mode keeps tabs, backslashes and line ends byte for byte for the exact matches below. A
// file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class QorvalAnalyze : public testing::Test {
protected:
    // Builds one server, db1, with both log files on disk before the tool first runs. googletest
    // makes a new fixture for each test, so changes to the logs or the record in one test do not
    // reach another. A fatal failure here skips the test body.
    void SetUp() override {
        namespace fs = std::filesystem;
        // The key, Qorval.ini and the `--config` argument in `Base()` all use this one directory.
        m_config = m_dir.path + "/appdata/Drevon/Qorval";
        fs::create_directories(m_config);
        ASSERT_EQ(1, qxSecretStore::LoadOrCreateKey(m_config.c_str()));
        const std::string data = m_dir.path + "/data";
        const std::string server = data + "/0001";
        fs::create_directories(server);
        // These paths must be set before `Describe()` runs, because it copies them into the
        // record.
        m_slow = m_dir.path + "/slow.log";
        m_general = m_dir.path + "/general.log";
        m_server = server;
        ConnectionDetails record;
        Describe(record, 1);
        ASSERT_EQ(1, ConfigList::CreateServerDatabases(server.c_str(), record));
        ASSERT_EQ(1, InternalAddNewConnectionSave(record, 0, 1));
        ConfigList::DestroyRecordRuntimeObjects(record);
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before a child process reads it. Data_path names the parent of the server's 0001
        // directory.
        std::ofstream(m_config + "/Qorval.ini") << "[GENERAL]\r\nData_path=" << data << "\r\n";

        std::string slow;
        // Three statements that differ only in the literal id, one second apart from 10:00:00Z
        // (1733997600). They fold into one shape, or count as three when literals are kept.
        for (int i = 0; i < 3; ++i)
            slow += "# Time: 2024-12-12T10:00:0" + std::to_string(i) +
                    ".000001Z\n# User@Host: app[app] @ web1 [10.0.0.5]  Id: 12\n"
                    "# Query_time: 0.000250  Lock_time: 0.000010 Rows_sent: 1  Rows_examined: 1\n"
                    "SELECT a FROM t WHERE id = " + std::to_string(i) + ";\n";
        // The statement holds a real tab and two backslashes, the characters that TSV output has
        // to escape. Its different user and shape give the table a second row.
        slow += "# Time: 2024-12-12T10:00:09.000001Z\n# User@Host: ops[ops] @ localhost []  Id: 13\n"
                "# Query_time: 0.5  Lock_time: 0.0 Rows_sent: 0  Rows_examined: 0\nUPDATE t SET\tb = 'x\\\\y';\n";
        std::ofstream(m_slow) << slow;
        // Bytes from the last "# Time:" header to the end of the file. Given as a read limit, this
        // makes the window begin exactly at the update entry, so one entry is read.
        m_lastEntry = slow.size() - slow.rfind("# Time:");
        // One Connect and two Query lines; the general log case expects 2 entries, so the Connect
        // line is not counted.
        std::ofstream(m_general) << "2024-12-12T10:00:00.000001Z\t   12 Connect\tapp@web1 on shop using TCP/IP\n"
                                    "2024-12-12T10:00:01.000001Z\t   12 Query\tSELECT 1\n"
                                    "2024-12-12T10:00:02.000001Z\t   12 Query\tSELECT 2\n";
    }

    // Runs the tool through the shell and waits for it. Paths inside `args` need their own quotes,
    // since the text goes into the command as it stands. Both output files are overwritten by each
    // run, so they are read back before returning.
    Result Run(const std::string& args) {
        const std::string out = m_dir.path + "/out.txt", err = m_dir.path + "/err.txt";
        const std::string command = std::string(QV_BINARY_DIR) + "/tools/qorval-analyze " + args + " > '" + out +
                                    "' 2> '" + err + "'";
        Result r;
        const int status = system(command.c_str());
        // `system()` returns a wait status, not an exit code, so it has to be unpacked. A shell
        // that cannot find the tool exits with 127, which also matches no expected code.
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }
    // The trailing space lets callers append further options directly.
    std::string Base() const { return "--config '" + m_config + "' --server db1 "; }

    // The server db1 reading its logs as access says (fileread_directorsftp: 1 a file of this
    // machine, anything else over SFTP; no SSH host or login is set).
    void Describe(ConnectionDetails& record, int access) const {
        record.name.SetAs("db1");
        record.directoryPath.SetAs(m_server.c_str());
        record.mysql.SetHost("127.0.0.1");
        record.fileread_directorsftp = access;
        record.slowQueryLog.slowquery_logpath.SetAs(m_slow.c_str());
        record.slowQueryLog.slowquery_destination.SetAs("FILE");
        record.generalQueryLog.generalquery_logpath.SetAs(m_general.c_str());
        record.generalQueryLog.generalquery_logdestination.SetAs("FILE");
    }
    // Saves db1 again from a complete record in which only the access value differs from SetUp. A
    // failed ASSERT leaves this helper only; the calling test carries on.
    void SetAccess(int access) {
        ConnectionDetails record;
        Describe(record, access);
        ASSERT_EQ(1, InternalAddNewConnectionSave(record, 1, 1));
        ConfigList::DestroyRecordRuntimeObjects(record);
    }

    qvtest::TempDir m_dir{"qv-analyze"};
    std::string m_config, m_server, m_slow, m_general;
    size_t m_lastEntry = 0;
};

TEST_F(QorvalAnalyze, PrintsTheFillTableAndCounters) {
    Result all = Run(Base() + "--kind slow --userhost");
    ASSERT_EQ(0, all.exit) << all.err;
    // Position 0 means nothing is printed ahead of the header line.
    ASSERT_EQ(0u, all.out.find("CRC\tSnapshot_Query_Id\tUser_Host\tCount\t")) << all.out;
    // Header and two shapes, the most frequent first; the update's tab and backslash escaped.
    EXPECT_EQ(3, std::count(all.out.begin(), all.out.end(), '\n')) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("\tapp[app] @ web1 [10.0.0.5]\t3\t")) << all.out;
    // The tab comes out as backslash and t, and each backslash is doubled, so the two in the log
    // become four in the output.
    EXPECT_NE(std::string::npos, all.out.find("UPDATE t SET\\tb = 'x\\\\\\\\y';")) << all.out;
    EXPECT_NE(std::string::npos, all.err.find("reader\tfile\n"));
    // Four entries fold into two identities: the three SELECTs and the update.
    EXPECT_NE(std::string::npos, all.err.find("identities\t2\n"));
    EXPECT_NE(std::string::npos, all.err.find("entries\t4\n"));

    // The time frame from 1733997601 to 1733997602 takes the SELECTs at seconds 01 and 02, so both
    // end seconds count. The frame that fails ends 7599 seconds before the first entry. With
    // `--literals` the three ids stay apart, giving 3 + 1 = 4 identities.
    const struct {
        const char* args;
        int exit;
        const char* inErr;
    } cases[] = {
        {"--kind slow --quiet --readlimit %LAST%", 0, "entries\t1\n"},
        {"--kind slow --quiet --literals", 0, "identities\t4\n"},
        {"--kind slow --quiet --from 1733997601 --to 1733997602", 0, "entries\t2\n"},
        {"--kind slow --from 1733990000 --to 1733990001", 1,
         "4 statements read; all ran outside the selected time frame.<br>To see them: choose a longer time frame.\n"},
        {"--kind general --quiet", 0, "entries\t2\n"},
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        // The entry's length is known only at run time, so the table carries a six-character mark
        // that is replaced here. Arguments without it pass through unchanged.
        const size_t at = args.find("%LAST%");
        if (at != std::string::npos) args.replace(at, 6, std::to_string(m_lastEntry));
        SCOPED_TRACE(args);
        Result r = Run(Base() + args);
        EXPECT_EQ(c.exit, r.exit) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.inErr)) << r.err;
        // Quiet runs leave standard output empty while the counters still arrive on standard
        // error, as the check above shows.
        if (c.exit == 0 && args.find("--quiet") != std::string::npos) {
            EXPECT_EQ("", r.out);
        }
    }
}

// The tool reads where the page reads: 1 is a file of this machine, anything else SFTP.
TEST_F(QorvalAnalyze, ReadsTheFileTheServerIsSetToRead) {
    const struct {
        int access;
        int exit;
    } cases[] = {{1, 0}, {0, 1}, {3, 1}};
    // The local read comes first and succeeds, so the later failures come from the changed access
    // value and not from the log file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access);
        SetAccess(c.access);
        Result r = Run(Base() + "--kind slow --quiet");
        EXPECT_EQ(c.exit, r.exit) << r.err;
        if (c.exit == 0) {
            EXPECT_NE(std::string::npos, r.err.find("entries\t4\n")) << r.err;
        } else {
            // Over SFTP, with no SSH login of the server: the local file is never read.
            EXPECT_EQ(std::string::npos, r.err.find("entries\t")) << r.err;
            // This is the text a missing local log produces; its absence shows the run failed
            // without trying to open the path locally.
            EXPECT_EQ(std::string::npos, r.err.find("Error in opening")) << r.err;
        }
    }
}

// Exit code 1 stands for a run that failed, 2 for arguments that were refused.
TEST_F(QorvalAnalyze, FailuresAndWrongArguments) {
    std::filesystem::remove(m_slow);
    Result missing = Run(Base() + "--kind slow");
    EXPECT_EQ(1, missing.exit);
    EXPECT_EQ(0u, missing.err.find("Error in opening Slow query log '" + m_slow +
                                   "'.<br>Reason: No such file or directory (read as a file of the Qorval host)."))
        << missing.err;
    // The general log still exists, so this failure comes from the server name and not from the
    // file removed above.
    Result unknown = Run("--config '" + m_config + "' --server nosuch --kind general");
    EXPECT_EQ(1, unknown.exit);
    EXPECT_NE(std::string::npos, unknown.err.find("no server 'nosuch'"));
    // A negative limit, an unknown kind, `--from` without `--to`, and an unknown option. The slow
    // log is already gone, so a run that got as far as opening it would end with 1 instead of 2.
    for (const char* args : {"--kind slow --readlimit -5", "--kind other", "--kind slow --from 1", "--kind slow --x"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(2, Run(Base() + args).exit);
    }
    // The directory exists but has no Qorval.ini directly in it, and that counts as a wrong
    // argument.
    EXPECT_EQ(2, Run("--config '" + m_dir.path + "' --server db1 --kind slow").exit);
}

}  // namespace
