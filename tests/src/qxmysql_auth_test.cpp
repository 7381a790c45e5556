// The connector never sends a password in the clear: a server that asks for an authentication
// method that would (an auth switch to "mysql_clear_password" or "dialog") is refused.
#include <string>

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

}  // namespace
