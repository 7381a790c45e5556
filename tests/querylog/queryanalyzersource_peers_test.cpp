// The query-analyzer source against real peers: a MariaDB of the test's own (so switching its
// log output never disturbs other tests) and the loopback OpenSSH server.
#include "sniff/queryanalyzersource.h"

#include <string>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "src/qxsftp.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/src/qxsshtest.h"

namespace {

// Adds nothing, so the tests exercise the base class's own methods.
class Source : public QueryAnalyzerSource {};

TEST(QueryAnalyzerSourcePeers, MySqlAndTheLogTables) {
    QV_REQUIRE_PEER("mariadb");
    qvtest::ThrowawayMariaDB mariadb;
    // A threshold of 0 seconds makes even `SELECT 1` count as slow. Logging starts in a file and
    // is switched to the table further down.
    const std::string problem = mariadb.Start({"--slow-query-log=1", "--long-query-time=0", "--log-output=FILE"});
    ASSERT_EQ("", problem);
    ConnectionDetails server;
    server.name.SetAs("qa1");
    server.mysql.SetHost("127.0.0.1");
    server.mysql.SetPort(mariadb.Port());
    server.mysql.SetUser(qvtest::ThrowawayMariaDB::kUser);
    server.mysql.SetPassword(qvtest::ThrowawayMariaDB::kPassword);

    Source source;
    ASSERT_EQ(1, source.ConnectMySQL(server)) << source.GetErrorText();
    EXPECT_EQ(1, source.IsNewerServer());
    ASSERT_EQ(1, source.ExecuteOnServer(qxString("SELECT @@character_set_client AS cs")));
    ASSERT_TRUE(source.GetMysql().FetchRow());
    // Comparing four characters accepts utf8, utf8mb3 and utf8mb4 alike.
    EXPECT_STREQ("utf8", std::string(source.GetMysql().GetValue(0)).substr(0, 4).c_str());
    // The result is released before the next statement uses the same connection.
    source.GetMysql().FreeResult();

    ASSERT_TRUE(mariadb.Sql("SET GLOBAL log_output='TABLE'; SELECT 1; SELECT 2; SELECT 3;"));
    // Starting at -1 shows that the call really wrote the count.
    int64_t count = -1;
    ASSERT_EQ(1, source.CountLogTableRows(1, &count, qxString(""))) << source.GetErrorText();
    // A lower bound, because with a zero threshold the server may log other statements besides the
    // three SELECTs.
    EXPECT_GE(count, 3);
    int64_t none = -1;
    // No row has a negative timestamp, so the answer must be a successful 0. The condition starts
    // with a space because it is appended to the statement.
    ASSERT_EQ(1, source.CountLogTableRows(1, &none, qxString(" WHERE UNIX_TIMESTAMP(`start_time`) < 0")));
    EXPECT_EQ(0, none);

    // A page of the table through the shared statement.
    AnalyzerFilter filter;
    // "all" adds no time condition, so `where` stays empty.
    filter.startTime.SetAs("all");
    filter.rowLimit.SetAs("2");
    qxString where, sql;
    source.BuildTimeFilter(1, filter, where);
    int64_t offset = 0;
    // The window covers the last rows: with a count of 5 and a limit of 2, the offset is 3 and the
    // answer 2. Rows logged after the count cannot shrink the page, so exactly two are fetched.
    const int64_t rows = source.GetRowWindow(filter, count, &offset);
    source.BuildLogTableSelect(sql, where, offset, rows, 1);
    ASSERT_EQ(1, source.ExecuteOnServer(sql)) << source.GetErrorText();
    int fetched = 0;
    while (source.GetMysql().FetchRow()) ++fetched;
    source.GetMysql().FreeResult();
    EXPECT_EQ(2, fetched);

    // A failed statement answers 0 and keeps the server's message, which names the table.
    EXPECT_EQ(0, source.ExecuteOnServer(qxString("SELECT * FROM `mysql`.`no_such_log`")));
    EXPECT_NE(std::string::npos, std::string(source.GetErrorText()).find("no_such_log"));
}

TEST(QueryAnalyzerSourcePeers, SshAndSftp) {
    QV_REQUIRE_PEER("ssh");
    qvssh::KnownHostsScope knownHosts;
    const struct {
        const char* name;
        int kind;
        bool connects;
    } cases[] = {{"key", 1, true}, {"password", 2, true}, {"no kind", 0, false}};
    // Kind 1 logs in with a key and kind 2 with a password. Kind 0 also takes the else branch and
    // gets a valid user and password, so its refusal comes from the missing kind alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionDetails server;
        server.host_system.SetAs("127.0.0.1");
        server.port_system = qvssh::Port();
        server.system_connect_timeout = 20;
        server.authtype_system = c.kind;
        if (c.kind == 1) {
            server.username_system.SetAs(qvtest::Peer("SSH_KEY_USER").c_str());
            // The field takes the text of the private key, not the path of its file.
            server.privatekey_system.SetAs(qvtest::ReadFile(qvtest::Peer("SSH_RSA_KEY")).c_str());
        } else {
            server.username_system.SetAs(qvtest::Peer("SSH_PASSWORD_USER").c_str());
            server.password_system.SetAs(qvtest::Peer("SSH_PASSWORD").c_str());
        }
        // A new source for each case, so no session carries over from the one before.
        Source source;
        source.SetSshDetails(server);
        EXPECT_EQ(c.connects ? 1 : 0, source.ConnectSsh());
        if (c.connects) {
            // `ConnectSsh()` also leaves SFTP ready, so a file can be opened with no further step.
            EXPECT_EQ(1, source.GetSftp()->SftpFileOpen(qvtest::Peer("SSH_SFTP_FILE").c_str(), 0))
                << source.GetErrorText();
        } else {
            EXPECT_STREQ("Invalid SSH server details. <br>Please ensure your SSH settings are correct.",
                         source.GetErrorText());
        }
    }

    // A host key that changed since it was kept is refused with the session's message.
    ASSERT_TRUE(qvtest::WriteFileAtomic(knownHosts.File(), "[127.0.0.1]:" + std::to_string(qvssh::Port()) + " " +
                                                               qvssh::NewPublicKeyLine(SSH_KEYTYPE_ED25519, 0) +
                                                               "\n"));
    // The login is the valid password login from above. Only the kept host key, newly generated
    // for this address and port, differs from the server's, so the refusal must come from the key
    // check.
    ConnectionDetails server;
    server.host_system.SetAs("127.0.0.1");
    server.port_system = qvssh::Port();
    server.authtype_system = 2;
    server.username_system.SetAs(qvtest::Peer("SSH_PASSWORD_USER").c_str());
    server.password_system.SetAs(qvtest::Peer("SSH_PASSWORD").c_str());
    Source source;
    source.SetSshDetails(server);
    EXPECT_EQ(0, source.ConnectSsh());
    EXPECT_EQ(0u, std::string(source.GetErrorText()).find("SshConnect: Host key verification failed -- "))
        << source.GetErrorText();
}

}  // namespace
