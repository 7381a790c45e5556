// The server_audit file reader over local files written by the tests.
#include "querylog/mariadbauditlog.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "src/qxdictionary.h"
#include "src/qxsqlite.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/service/configmgr_fixture.h"
#include "tests/querylog/audittest_util.h"
#include "tests/querylog/querylog_test_util.h"
#include "tests/src/qxsshtest.h"

namespace {

const int64_t kStart = 1700000000;

using audittest::Stamp;

std::string Line(int64_t t, int id) {
    return Stamp(t) + ",db1,root,localhost," + std::to_string(id) + "," + std::to_string(id * 10) +
           ",QUERY,test,'SELECT " + std::to_string(id) + "',0\n";
}

class MariaDBAudit : public audittest::ReaderFixture {
protected:

    // Records at the times [first, first + count) one per second, ids from firstId.
    std::string Write(const std::string& name, int64_t first, int count, int firstId) {
        std::string text;
        for (int i = 0; i < count; ++i) text += Line(first + i, firstId + i);
        std::ofstream(m_dir.path + "/" + name, std::ios::binary) << text;
        return text;
    }

    // The connection ids of the rows in row order.
    std::vector<int> Ids() {
        std::vector<int> ids;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(m_db.GetHandle(), "SELECT connectionid, timestamp FROM t1 ORDER BY id", -1, &stmt, nullptr);
        int64_t last = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ids.push_back(sqlite3_column_int(stmt, 0));
            EXPECT_LE(last, sqlite3_column_int64(stmt, 1));
            last = sqlite3_column_int64(stmt, 1);
        }
        sqlite3_finalize(stmt);
        return ids;
    }

};

TEST_F(MariaDBAudit, AllRecordsOfEveryRotationOldestFirst) {
    Write("server_audit.log.2", kStart, 5, 1);
    Write("server_audit.log.1", kStart + 5, 5, 6);
    Write("server_audit.log", kStart + 10, 5, 11);
    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, m_dir.path + "/server_audit.log", 1)) << m_error.GetText();
    std::vector<int> expected;
    for (int i = 1; i <= 15; ++i) expected.push_back(i);
    EXPECT_EQ(expected, Ids());
    EXPECT_EQ(15, reader.GetRecordCount());

    SessionTask progress;
    ASSERT_EQ(1, g_SessionMgr->GetTask(qxString("A"), qxString("t1"), progress));
    EXPECT_STREQ("FINISHED READING", progress.message.GetText());
    EXPECT_EQ(progress.total, progress.processed);
}

TEST_F(MariaDBAudit, FrameInsideTheCurrentFileIsFoundByBisection) {
    const int count = 40000;  // about 3 MB: many probe windows
    const std::string text = Write("server_audit.log", kStart, count, 1);
    Write("server_audit.log.1", kStart - 100, 100, 900000);  // older: never opened for reading
    const int64_t from = kStart + 30000, to = kStart + 30009;
    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, m_dir.path + "/server_audit.log", 0, from, to)) << m_error.GetText();
    std::vector<int> expected;
    for (int i = 30001; i <= 30010; ++i) expected.push_back(i);
    EXPECT_EQ(expected, Ids());
    EXPECT_EQ(1u, reader.GetSelection().size());
    EXPECT_EQ(1, reader.GetPastEnd());  // the record after the frame ended the reading
    const int64_t fromOffset = static_cast<int64_t>(text.find(Line(from, 30001)));
    EXPECT_LE(reader.GetStartOffset(), fromOffset);
    EXPECT_LE(fromOffset - reader.GetStartOffset(), MariaDBAuditLog::kProbeSize);
    EXPECT_LE(reader.GetProbeCount(), 25);
}

TEST_F(MariaDBAudit, FrameAcrossRotationsStartsInTheOldestOverlappingFile) {
    Write("server_audit.log.3", kStart - 100, 50, 1000);  // ends before the frame: not selected
    Write("server_audit.log.2", kStart, 10, 1);
    Write("server_audit.log.1", kStart + 10, 10, 11);
    Write("server_audit.log", kStart + 20, 10, 21);
    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, m_dir.path + "/server_audit.log", 0, kStart + 5, kStart + 14)) << m_error.GetText();
    EXPECT_EQ((std::vector<int>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), Ids());
    // The current file starts after the frame: it is selected, but .1 reaches past the frame and
    // ends the reading before it. .3 ends before the frame and is older than .2, whose start lies
    // before the frame's.
    EXPECT_EQ((std::vector<std::string>{"server_audit.log", "server_audit.log.1", "server_audit.log.2"}),
              reader.GetSelection());
}

// Files that start after the frame are read from their start, but the first of them whose
// records all lie after the frame ends the reading: a frame in a gap between files does not read
// every newer file to its end.
TEST_F(MariaDBAudit, FrameInAGapEndsAfterTheFirstFileWhollyAfterIt) {
    struct Case {
        const char* what;
        int outOfOrder;             // .2 also holds one record inside the frame, out of order
        std::vector<int> ids;
        std::vector<std::string> read;  // the files read, oldest first
    } cases[] = {
        {"gap", 0, {}, {".3", ".2"}},
        {"a late file reaches into the frame", 1, {500}, {".3", ".2", ".1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxString error;
        ASSERT_EQ(1, m_db.Exec("DELETE FROM t1", error)) << error.GetText();
        std::map<std::string, int64_t> sizes;
        sizes[".3"] = static_cast<int64_t>(Write("server_audit.log.3", kStart, 10, 1).size());
        std::string second = Write("server_audit.log.2", kStart + 100, 10, 101);
        if (c.outOfOrder) {
            second += Line(kStart + 55, 500);
            std::ofstream(m_dir.path + "/server_audit.log.2", std::ios::binary) << second;
        }
        sizes[".2"] = static_cast<int64_t>(second.size());
        sizes[".1"] = static_cast<int64_t>(Write("server_audit.log.1", kStart + 200, 10, 201).size());
        sizes[""] = static_cast<int64_t>(Write("server_audit.log", kStart + 300, 10, 301).size());
        MariaDBAuditLog reader;
        Read(reader, m_dir.path + "/server_audit.log", 0, kStart + 50, kStart + 60);
        EXPECT_EQ(c.ids, Ids());
        EXPECT_EQ(4u, reader.GetSelection().size());
        int64_t read = 0;
        for (const std::string& name : c.read) read += sizes[name];
        EXPECT_EQ(read, reader.GetDone());
    }
}

TEST_F(MariaDBAudit, RowCapEndsTheReading) {
    Write("server_audit.log", kStart, AuditLog::kMaxRecords + 50, 1);
    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, m_dir.path + "/server_audit.log", 1));
    EXPECT_EQ(AuditLog::kMaxRecords, reader.GetRecordCount());
    // Lines cut by the chunk edges are read whole: every id once, in order.
    const std::vector<int> ids = Ids();
    ASSERT_EQ(static_cast<size_t>(AuditLog::kMaxRecords), ids.size());
    for (int i = 0; i < AuditLog::kMaxRecords; ++i) ASSERT_EQ(i + 1, ids[i]);
}

// The page's filter is applied while reading: only the records it keeps are stored and count
// towards the cap, every record of the frame counts as read.
TEST_F(MariaDBAudit, FilterKeepsMatchingRecordsBeforeTheCap) {
    std::string text;
    const int total = 2 * AuditLog::kMaxRecords + 100;
    for (int i = 0; i < total; ++i) {
        const char* user = i % 4 == 0 ? "app" : i % 4 == 1 ? "Report_1" : "qv_monitor";
        const char* op = i % 2 ? "CONNECT" : "QUERY_DML";
        text += Stamp(kStart + i / 100) + ",db1," + user + ",10.0.0." + std::to_string(i % 3) + "," +
                std::to_string(i + 1) + ",0," + op + ",test,'SELECT 1',0\n";
    }
    std::ofstream(m_dir.path + "/server_audit.log", std::ios::binary) << text;
    const struct {
        const char* name;
        const char* users;
        const char* hosts;
        const char* operations;
        int kept;  // of the first 2400 records (a multiple of 12 keeps the counts exact)
    } cases[] = {
        {"users, with a wildcard and letter case aside", " app , report*", "", "", 1200},
        {"hosts", "", "10.0.0.1", "", 800},
        {"operations", "", "", "query*", 1200},
        {"all three", "app", "10.0.0.0, 10.0.0.2", "QUERY_DML", 400},
        {"nothing matches", "nobody", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        MariaDBAuditLog reader;
        AuditReadSettings filter;
        filter.filterUser.SetAs(c.users);
        filter.filterHost.SetAs(c.hosts);
        filter.filterOperation.SetAs(c.operations);
        reader.SetFilter(filter);
        ASSERT_EQ(1, Read(reader, m_dir.path + "/server_audit.log", 0, kStart, kStart + 23)) << m_error.GetText();
        EXPECT_EQ(c.kept, reader.GetRecordCount());
        EXPECT_EQ(2400, reader.GetReadCount());
        EXPECT_EQ(static_cast<size_t>(c.kept), Ids().size());
    }
    // Without a frame the cap stops the reading at 10000 kept records, however many were read.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
    MariaDBAuditLog capped;
    AuditReadSettings users;
    users.filterUser.SetAs("qv_monitor");
    capped.SetFilter(users);
    ASSERT_EQ(1, Read(capped, m_dir.path + "/server_audit.log", 1)) << m_error.GetText();
    EXPECT_EQ(AuditLog::kMaxRecords, capped.GetRecordCount());
    EXPECT_EQ(2 * AuditLog::kMaxRecords, capped.GetReadCount());
}

// "Hide Qorval's own statements": a record is left out (and counted) only when the monitoring
// account sent it and its statement is one of this system's own, as the plugin logs it.
TEST_F(MariaDBAudit, OwnStatementsOfTheMonitoringAccountAreLeftOutAndCounted) {
    const struct {
        const char* user;
        const char* operation;
        const char* object;  // as the plugin writes it
        bool own;            // left out with the monitoring account "qv_monitor" hidden
    } records[] = {
        {"qv_monitor", "QUERY", "'SHOW FULL PROCESSLIST'", true},
        {"qv_monitor", "QUERY", "'SHOW /*!50002 GLOBAL*/ STATUS'", true},
        {"qv_monitor", "QUERY", "'SET SESSION wait_timeout=600'", true},
        {"qv_monitor", "QUERY", "'SHOW VARIABLES LIKE \\'log_output\\''", true},
        {"qv_monitor", "QUERY", "'SELECT `User`, `Host`, `Super_priv` FROM mysql.user'", true},
        // The same account's other statements, its logins, and its tables read.
        {"qv_monitor", "QUERY", "'SELECT * FROM app.orders'", false},
        {"qv_monitor", "QUERY", "'SHOW FULL PROCESSLIST; DROP TABLE app.orders'", false},
        {"qv_monitor", "CONNECT", "", false},
        {"qv_monitor", "READ", "user", false},
        // Other accounts' statements of the same text, and a user name that differs in case.
        {"app", "QUERY", "'SHOW FULL PROCESSLIST'", false},
        {"QV_MONITOR", "QUERY", "'SHOW FULL PROCESSLIST'", false},
        {"qv_monitor2", "QUERY", "'SHOW FULL PROCESSLIST'", false},
    };
    std::string text;
    int i = 0, own = 0;
    for (const auto& r : records) {
        text += Stamp(kStart + i) + ",db1," + r.user + ",10.0.0.1," + std::to_string(i + 1) + ",0," + r.operation +
                ",," + r.object + ",0\n";
        own += r.own;
        ++i;
    }
    std::ofstream(m_dir.path + "/server_audit.log", std::ios::binary) << text;
    for (const char* hide : {"qv_monitor", ""}) {
        SCOPED_TRACE(*hide ? "hidden" : "shown");
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        MariaDBAuditLog reader;
        AuditReadSettings settings;
        settings.hideUser.SetAs(hide);
        reader.SetFilter(settings);
        ASSERT_EQ(1, Read(reader, m_dir.path + "/server_audit.log", 1)) << m_error.GetText();
        const int hidden = *hide ? own : 0;
        EXPECT_EQ(i, reader.GetReadCount());
        EXPECT_EQ(hidden, reader.GetOwnCount());
        EXPECT_EQ(i - hidden, reader.GetRecordCount());
        std::vector<int> expected;
        for (int n = 0; n < i; ++n)
            if (!*hide || !records[n].own) expected.push_back(n + 1);
        EXPECT_EQ(expected, Ids());
    }
}

TEST_F(MariaDBAudit, FailuresGiveTheirTexts) {
    Write("empty.log", 0, 0, 0);
    const std::string dir = m_dir.path + "/";
    const struct {
        std::string path;
        int isAll;
        std::string error;
    } cases[] = {
        {"", 1, "Empty Audit log filename!"},
        {dir + "missing.log", 1,
         "Error in opening Audit Log '" + dir +
             "missing.log'.<br>Reason: No such file or directory (read as a file of the Qorval host).<br>To fix: "
             "check the log file's path in the server's settings; a server on another host is read over SFTP (the "
             "read mode of this log in the server's settings)."},
        {dir + "empty.log", 0, "No data found in timerange!"},
        {dir, 1,
         "Error in opening Audit Log '" + dir +
             "'.<br>Reason: Not a regular file (read as a file of the Qorval host).<br>To fix: enter the path of the "
             "log file itself in the server's settings, not of a directory, device or pipe."},
    };
    for (const auto& c : cases) {
        MariaDBAuditLog reader;
        m_error.SetAs("");
        EXPECT_EQ(0, Read(reader, c.path, c.isAll, kStart, kStart + 10)) << c.path;
        EXPECT_EQ(c.error, m_error.GetText()) << c.path;
    }
    // An empty file read whole is no failure: it holds nothing.
    MariaDBAuditLog reader;
    EXPECT_EQ(1, Read(reader, dir + "empty.log", 1));
    EXPECT_EQ(0, reader.GetRecordCount());
}

TEST_F(MariaDBAudit, StoppedTaskEndsTheReading) {
    Write("server_audit.log", kStart, 10, 1);
    g_SessionMgr->CancelTask(qxString("A"), qxString("t1"));
    MariaDBAuditLog reader;
    EXPECT_EQ(0, Read(reader, m_dir.path + "/server_audit.log", 1));
    EXPECT_TRUE(Ids().empty());
}

TEST_F(MariaDBAudit, RecordFieldsAndQuotedObjects) {
    const std::string t = Stamp(kStart);
    const struct {
        std::string line;
        const char* expected;  // operation|database|object|retcode|connectionid|queryid
    } cases[] = {
        // The plugin's escapes stand for the statement the client sent: text after an escaped
        // quote is part of it.
        {t + ",db1,u,h,12,345,QUERY,test,'SELECT \\'a,b\\', \"c\\'d\" FROM t',0",
         "QUERY|test|SELECT 'a,b', \"c'd\" FROM t|0|12|345"},
        {t + ",db1,u,h,12,349,QUERY,test,'SELECT \\'x\\' /* \\' */, \\'a\\\\\\'b\\' AS `q\\\\n`\\n\\tFROM t\\r',0",
         "QUERY|test|SELECT 'x' /* ' */, 'a\\'b' AS `q\\n`\n\tFROM t\r|0|12|349"},
        {t + ",db1,u,h,12,350,QUERY,test,'SELECT \\x \\',0", "QUERY|test|SELECT \\x \\|0|12|350"},
        {t + ",db1,u,h,12,346,QUERY,test,'SELECT 1',1064", "QUERY|test|SELECT 1|1064|12|346"},
        {t + ",db1,u,h,12,,CONNECT,test,,0", "CONNECT|test||0|12|-1"},
        {t + ",db1,u,h,12,347,READ,test,t1,", "READ|test|t1|0|12|347"},
        {t + ",db1,u,h,,,DISCONNECT,,,0", "DISCONNECT|||0|-1|-1"},
        {t + ",db1,u,h,12,348,QUERY,test,'CREATE USER x IDENTIFIED BY \\'Secr3t!\\'',0",
         "QUERY|test|CREATE USER x IDENTIFIED BY '***'|0|12|348"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        MariaDBAuditLog reader;
        reader.SetTargetDb(&m_db);
        reader.SetWorkTableName(qxString("t1"));
        reader.SetProgressKeys(qxString("A"), qxString("t1"));
        AuditReadSettings settings;
        settings.isAll = 1;
        EXPECT_EQ(1, reader.ParseRecord(c.line.data(), c.line.size(), 0, settings));
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(m_db.GetHandle(),
                           "SELECT operation || '|' || database || '|' || object || '|' || retcode || '|' || "
                           "connectionid || '|' || queryid, timestamp, username FROM t1",
                           -1, &stmt, nullptr);
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt)) << c.line;
        EXPECT_STREQ(c.expected, reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) << c.line;
        EXPECT_EQ(kStart, sqlite3_column_int64(stmt, 1));
        EXPECT_STREQ("u", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)));
        sqlite3_finalize(stmt);
    }
}

TEST_F(MariaDBAudit, SftpGivesTheSameRowsAsTheLocalFile) {
    QV_REQUIRE_PEER("ssh");
    qvssh::KnownHostsScope knownHosts;
    // Files in a directory of the test's own under the key user's SFTP directory.
    const std::string remote = qvtest::Peer("SSH_SFTP_DIR") + "/audit-" + std::to_string(getpid());
    std::filesystem::create_directories(remote);
    std::filesystem::permissions(remote, std::filesystem::perms(0755));
    std::string all;
    for (const auto& f : {std::make_pair(std::string("server_audit.log.1"), 1), std::make_pair(std::string("server_audit.log"), 3001)}) {
        const std::string text = Write(f.first, kStart + f.second - 1, 3000, f.second);
        std::ofstream(remote + "/" + f.first, std::ios::binary) << text;
        std::filesystem::permissions(remote + "/" + f.first, std::filesystem::perms(0644));
    }
    const int64_t from = kStart + 2500, to = kStart + 3500;
    MariaDBAuditLog local;
    ASSERT_EQ(1, Read(local, m_dir.path + "/server_audit.log", 0, from, to)) << m_error.GetText();
    const std::vector<int> expected = Ids();
    ASSERT_EQ(1001u, expected.size());
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));

    audittest::UseSshKeyUser(m_server);
    AuditReadSettings settings;
    settings.access = 1;
    settings.path.SetAs((remote + "/server_audit.log").c_str());
    settings.from.SetAs(std::to_string(from).c_str());
    settings.to.SetAs(std::to_string(to).c_str());
    MariaDBAuditLog overSftp;
    const int ok = overSftp.Read(settings, m_server, &m_db, qxString("A"), qxString("t1"), m_error);
    std::filesystem::remove_all(remote);
    ASSERT_EQ(1, ok) << m_error.GetText();
    EXPECT_EQ(expected, Ids());
}

}  // namespace

namespace {

TEST_F(MariaDBAudit, RecordsOfTheServerAuditPlugin) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::ThrowawayMariaDB mariadb;
    const std::string dir = m_dir.path + "/audit";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms(0777));
    const std::string path = dir + "/server_audit.log";
    ASSERT_EQ("", mariadb.Start({"--plugin-load-add=server_audit", "--server-audit-logging=ON",
                                 "--server-audit-events=CONNECT,QUERY,TABLE", "--server-audit-file-path=" + path,
                                 "--server-audit-file-rotate-size=65536"}));
    ASSERT_TRUE(mariadb.Sql("CREATE DATABASE IF NOT EXISTS test; CREATE TABLE test.t (a INT); "
                            "SELECT 'a,b', \"c'd\" FROM test.t; SELECT 'e\\'f', 'g\nh\ti' AS `x`; "
                            "CREATE USER 'u1'@'localhost' IDENTIFIED BY 'Secr3t!';"));
    ASSERT_TRUE(mariadb.Sql("SET GLOBAL server_audit_file_rotate_now=ON; SELECT 'after rotation';"));
    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, path, 1)) << m_error.GetText();
    // With no collected rotation count the default 9 names the first rotation ".1".
    const std::string logged = qvtest::ReadFile(path + ".1") + qvtest::ReadFile(path);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(m_db.GetHandle(), "SELECT operation, object FROM t1 ORDER BY id", -1, &stmt, nullptr);
    std::vector<std::string> objects;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        objects.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "|" +
                          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    sqlite3_finalize(stmt);
    std::string all;
    for (const std::string& o : objects) all += o + "\n";
    // The rotation is read before the current file, and the quoted statement comes out whole.
    EXPECT_NE(std::string::npos, all.find("QUERY|SELECT 'a,b', \"c'd\" FROM test.t\n")) << all << logged;
    EXPECT_NE(std::string::npos, all.find("QUERY|SELECT 'e\\'f', 'g\nh\ti' AS `x`\n")) << all << logged;
    EXPECT_LT(all.find("a,b"), all.find("after rotation")) << all;
    EXPECT_EQ(std::string::npos, all.find("Secr3t")) << all;
    EXPECT_NE(std::string::npos, all.find("CREATE USER")) << all;
}

}  // namespace

namespace {

// The rotation count comes from the server's collected "server_audit_file_rotations".
class AuditRotationCount : public cfgtest::ConfigMgrFixture {
protected:
    void SetUp() override {
        ConfigMgrFixture::SetUp();
        m_savedConfig = g_ConfigMgr;
        g_ConfigMgr = &Cfg();
        g_SessionMgr = new SessionMgr();
        g_SessionMgr->AddSession(qxString("A"), time(nullptr), 1, qxString("alice"));
        ASSERT_EQ(1, g_SessionMgr->AddTask(qxString("A"), qxString("t1")));
        ConnectionDetails record;
        record.name.SetAs("db1");
        ASSERT_EQ(1, Cfg().Add(record));
        ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", m_server));
        ASSERT_EQ(1, m_db.Open(":memory:", 0, 0));
        ASSERT_EQ(1, AuditLog::CreateWorkTable(m_db, qxString("t1"), nullptr));
    }
    void TearDown() override {
        delete g_SessionMgr;
        g_SessionMgr = nullptr;
        g_ConfigMgr = m_savedConfig;
        ConfigMgrFixture::TearDown();
    }
    ConfigMgr* m_savedConfig = nullptr;
    ConnectionDetails m_server;
    qxSQLite m_db;
};

TEST_F(AuditRotationCount, TwelveRotationsNameTheFirstOneDotZeroOne) {
    const std::string dir = m_root + "/audit";
    std::filesystem::create_directories(dir);
    for (const auto& f : {std::make_pair(std::string("server_audit.log.01"), 1),
                          std::make_pair(std::string("server_audit.log.1"), 100),  // not a rotation of 12
                          std::make_pair(std::string("server_audit.log"), 2)})
        std::ofstream(dir + "/" + f.first, std::ios::binary) << Line(kStart + f.second, f.second);
    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Qorval.MySQL.GlobalVariable.server_audit_file_rotations", new LastValue("12", "0", 1));
    ASSERT_EQ(1, Cfg().SetLatestMetrics(m_server, table, 0));
    MariaDBAuditLog reader;
    qxString error;
    ASSERT_EQ(1, audittest::RunReader(reader, m_server, m_db, dir + "/server_audit.log", 1, 0, 0, error))
        << error.GetText();
    EXPECT_EQ((std::vector<std::string>{"server_audit.log", "server_audit.log.01"}), reader.GetSelection());
    EXPECT_EQ(2, reader.GetRecordCount());
}

}  // namespace

namespace {

// Record times are placed in the monitored server's zone, whatever the zone of this process: the
// MariaDB peer runs in UTC and this process here in UTC+5:30. A rotation and the current file
// hold four hours, one record every 3 seconds; "the last hour" finds its 1200 records, through
// the rotation choice and the bisection of the current file.
TEST_F(MariaDBAudit, TimesInTheServersZone) {
    QV_REQUIRE_PEER("mariadb");
    m_server.mysql.SetHost("127.0.0.1");
    m_server.mysql.SetPort(std::stoi(qvtest::Peer("MARIADB_PORT")));
    m_server.mysql.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    m_server.mysql.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    const int64_t now = time(nullptr);
    auto write = [&](const std::string& name, int64_t first, int64_t last) {
        std::string text;
        for (int64_t t = first; t < last; t += 3)
            text += Stamp(t, 1) + ",db1,root,localhost," + std::to_string(t - now + 14400) + ",1,QUERY,test,'SELECT " +
                    std::to_string(t) + "',0\n";
        std::ofstream(m_dir.path + "/" + name, std::ios::binary) << text;
    };
    write("server_audit.log.1", now - 14400, now - 7200);
    write("server_audit.log", now - 7200, now);
    qltest::ZoneGuard zone("Asia/Kolkata");
    {
        const time_t value = static_cast<time_t>(now);
        struct tm parts {};
        localtime_r(&value, &parts);
        ASSERT_EQ(19800, parts.tm_gmtoff) << "no zone data for Asia/Kolkata";
    }
    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, m_dir.path + "/server_audit.log", 0, now - 3600, now)) << m_error.GetText();
    EXPECT_EQ((std::vector<std::string>{"server_audit.log"}), reader.GetSelection());
    EXPECT_EQ(1200, reader.GetRecordCount());
    const std::vector<int> ids = Ids();
    ASSERT_EQ(1200u, ids.size());
    EXPECT_EQ(10800, ids.front());
    EXPECT_EQ(14397, ids.back());
}

}  // namespace
