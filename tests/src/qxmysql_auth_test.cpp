// The connector never sends a password in the clear: a server that asks for an authentication
// method that would (an auth switch to "mysql_clear_password" or "dialog") is refused, and the
// SHA-2 methods never take an RSA key from the server to send the password under it.
#include <errmsg.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/tempdir.h"

namespace {

TEST(QxMysqlAuth, ClearTextMethodsAreRefused) {
    qvtest::TempDir dir("qv_mysql_auth");
    qxLogger log("test");
    log.SetPath((dir.path + "/test.log").c_str());
    for (const char* plugin : {"mysql_clear_password", "dialog"}) {
        SCOPED_TRACE(plugin);
        const std::string record = dir.path + "/" + plugin + ".txt";
        qvtest::MysqlStub stub("10.11.6-MariaDB", "3.1", "ok", {"--record", record, "--ask-plugin", plugin});
        ASSERT_TRUE(stub.Ready());
        qxMysqlParams params;
        params.SetHost("127.0.0.1");
        params.SetPort(stub.Port());
        params.SetUser("monitor");
        params.SetPassword("never-in-clear");
        params.SetConnectTimeout(5);
        qxMysql connection(&log, "clear-text", 0);
        EXPECT_EQ(0, connection.Connect(params, -1, 0, 0, nullptr, 10));
        // The login reached the stub (so it did ask), the password did not.
        EXPECT_EQ("login monitor\n", qvtest::ReadStubRecord(record));
    }
}

// A server that asks for a SHA-2 method with its own RSA key, as one that is not the password's
// owner would: without TLS the password goes nowhere, in no form it can decrypt; the scrambled
// caching_sha2_password answer (which reveals nothing) still signs in where the server knows it.
TEST(QxMysqlAuth, Sha2MethodsTakeNoKeyFromTheServer) {
    qvtest::TempDir dir("qv_mysql_sha2");
    qxLogger log("test");
    log.SetPath((dir.path + "/test.log").c_str());
    struct Case {
        const char* what;
        std::vector<std::string> stubOptions;
        bool connects;
        const char* recorded;  // after "login monitor"
    } cases[] = {
        {"sha256_password", {"--ask-plugin", "sha256_password"}, false, ""},
        {"caching_sha2_password, full exchange", {"--ask-plugin", "caching_sha2_password"}, false, "scramble\n"},
        {"caching_sha2_password, wrong password", {"--ask-plugin", "caching_sha2_password", "--password", "other"},
         false, "scramble\n"},
        {"caching_sha2_password, cached login",
         {"--ask-plugin", "caching_sha2_password", "--password", "never-in-clear"}, true, "scramble\nfast auth\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string record = dir.path + "/sha2-" + std::to_string(++n) + ".txt";
        std::vector<std::string> options = {"--record", record};
        options.insert(options.end(), c.stubOptions.begin(), c.stubOptions.end());
        qvtest::MysqlStub stub("8.0.36", "3.1", "ok", options);
        ASSERT_TRUE(stub.Ready());
        qxMysqlParams params;
        params.SetHost("127.0.0.1");
        params.SetPort(stub.Port());
        params.SetUser("monitor");
        params.SetPassword("never-in-clear");
        params.SetConnectTimeout(5);
        qxMysql connection(&log, "sha2", 0);
        EXPECT_EQ(c.connects ? 1 : 0, connection.Connect(params, -1, 0, 0, nullptr, 10));
        EXPECT_EQ(std::string("login monitor\n") + c.recorded, qvtest::ReadStubRecord(record));
        if (!c.connects) {
            EXPECT_EQ(CR_AUTH_PLUGIN_ERR, connection.GetErrorNumber()) << connection.GetErrorText();
            EXPECT_NE(std::string::npos, std::string(connection.GetErrorText()).find("sent only over TLS"))
                << connection.GetErrorText();
        }
    }
}

// Without a user the connector would sign in as the operating-system user of this process.
TEST(QxMysqlAuth, AnEmptyUserIsNeverSent) {
    qvtest::TempDir dir("qv_mysql_nouser");
    const std::string record = dir.path + "/record.txt";
    qvtest::MysqlStub stub("10.11.6-MariaDB", "3.1", "ok", {"--record", record});
    ASSERT_TRUE(stub.Ready());
    qxMysqlParams params;
    params.SetHost("127.0.0.1");
    params.SetPort(stub.Port());
    params.SetPassword("pw");
    params.SetConnectTimeout(5);
    qxMysql connection(nullptr, "no-user", 0);
    EXPECT_EQ(0, connection.Connect(params, -1, 0, 0, nullptr, 10));
    EXPECT_EQ(CR_UNKNOWN_ERROR, connection.GetErrorNumber());
    EXPECT_STREQ("No MySQL user is set for this server: the connection is not made", connection.GetErrorText());
    EXPECT_EQ("", qvtest::ReadStubRecord(record));
}

}  // namespace
