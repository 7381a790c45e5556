// What this system sends to a monitored server is its own and known as such: a server added on
// the test MariaDB (the form's checks, the add test, the log settings read), a collection round
// with its security checks, a Performance Schema digest round and the log reader's zone read,
// all as an account of the test's own. Every statement passes the MySQL client's watch, which
// must know each; and what the server recorded of that account (its general log, and the
// digests Performance Schema made of those statements) is hidden by "Hide Qorval's own
// statements".
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/ownstatements.h"
#include "collect/populatemysql.h"
#include "querylog/logfilechunks.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "sniff/performanceschemasniffer.h"
#include "src/qxdictionary.h"
#include "src/qxthread.h"
#include "src/qxmysql.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"

namespace {

using namespace cmtest;

// The watch for one test: on while it lives, what it saw taken at the end.
struct Watch {
    Watch() {
        qxMysql::TakeUnknownStatements();
        qxMysql::WatchStatements(&IsOwnStatementText);
    }
    ~Watch() { qxMysql::WatchStatements(nullptr); }
};

// The statements of the account's connections in the general log written after offset.
std::vector<std::string> GeneralLogStatements(const std::string& path, std::streamoff offset, const std::string& user) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    static const std::regex kCommand("^[^\\t]*\\t+ *([0-9]+) ([A-Za-z ]+?)(\\t(.*))?$");
    std::set<std::string> ours;  // thread ids of the account
    std::vector<std::string> out;
    std::string line, lastId;
    bool inQuery = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, kCommand)) {
            if (inQuery && !out.empty()) out.back() += "\n" + line;
            continue;
        }
        const std::string id = m[1], command = m[2], text = m[4];
        inQuery = false;
        if (command == "Connect") {
            if (text.compare(0, user.size() + 1, user + "@") == 0) ours.insert(id);
            else ours.erase(id);
        } else if (command == "Query" && ours.count(id)) {
            out.push_back(text);
            inQuery = true;
        }
    }
    return out;
}

TEST(OwnStatementsSent, AnAddedServerItsRoundsAndItsLogReadSendOnlyListedStatements) {
    QV_REQUIRE_PEER("mariadb");
    const std::string generalLog = qvtest::Peer("MARIADB_GENERAL_LOG");
    qxMysqlParams admin;
    admin.SetHost("127.0.0.1");
    admin.SetPort(qvtest::PeerPort("MARIADB_PORT"));
    admin.SetUser(qvtest::Peer("MARIADB_USER").c_str());
    admin.SetPassword(qvtest::Peer("MARIADB_PASSWORD").c_str());
    qxMysql root(nullptr, "qx69", 0);
    ASSERT_EQ(1, root.Connect(admin)) << root.GetErrorText();
    const std::string user = qvtest::UniqueName("qx69_mon").substr(0, 32);
    const std::string account = "'" + user + "'@'%'";
    ASSERT_EQ(1, root.Query(("CREATE USER " + account + " IDENTIFIED BY 'Own-pw-69'").c_str())) << root.GetErrorText();
    struct DropUser {
        qxMysql& root;
        std::string account;
        ~DropUser() { root.Query(("DROP USER IF EXISTS " + account).c_str()); }
    } dropUser{root, account};
    ASSERT_EQ(1, root.Query(("GRANT ALL ON *.* TO " + account).c_str())) << root.GetErrorText();
    std::streamoff logStart = 0;
    {
        std::ifstream log(generalLog, std::ios::binary | std::ios::ate);
        ASSERT_TRUE(log.good()) << generalLog;
        logStart = log.tellg();
    }

    std::vector<std::string> unknown;
    {
        Watch watch;
        AdminEnv t;
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
        Collection collection;
        Fields form = MySqlForm("qx69", std::to_string(admin.GetPort()), user, "Own-pw-69");
        auto run = [&](const char* action, const Fields& fields) { return t.Admin(Servers(action, fields)); };
        // The form: the connection test, the platform and Performance Schema checks, the log
        // settings; then the add.
        for (const char* action : {"TestMySQLConnection", "DetectMySQLPlatform", "CheckIsMySQL5614",
                                   "CheckPerfSchemaEnabled", "FetchLogDetailsFromMySQL", "FetchErrorLogDetailsFromMySQL"})
            run(action, form);
        Fields add = form;
        Set(add, "captureenabled", "1");
        Set(add, "collection_time", "5");
        Set(add, "collection_unit", "Minute(s)");
        ASSERT_EQ("\"Connection qx69 creation successful\"", Response(run("Create", add)));
        ConnectionDetails server;
        ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("qx69", server));

        // A collection round, its security checks included.
        qxEvent stop;
        {
            PopulateMySQL collector(server);
            ASSERT_EQ(1, collector.CreateConfigTables(&stop)) << t.env.Log();
            EXPECT_EQ(1, collector.Populate()) << t.env.Log();
        }
        // A digest round (the server's basedir as a collection round stores it).
        server.sniffer.sniffer_is_processlist = 2;
        server.sniffer.sniffer_interval = 1;
        qxDictionary table(0, qxDictionary::DeleteEntry);
        table.Insert("Qorval.MySQL.GlobalVariable.basedir", new LastValue("/usr", "", 1));
        ASSERT_EQ(1, g_ConfigMgr->SetLatestMetrics(server, table, 0));
        {
            PerformanceSchemaSniffer sniffer;
            ASSERT_EQ(1, sniffer.CreateConfigTables(server, Sniffer::kModePerformanceSchema, &stop)) << t.env.Log();
            EXPECT_EQ(1, sniffer.Sniff()) << t.env.Log();
        }
        // A log file's read asks the server for its zone.
        int64_t offset = 0;
        EXPECT_EQ(1, ReadServerZoneOffset(server, "ownstatements", &offset));
        unknown = qxMysql::TakeUnknownStatements();
    }
    std::string listed;
    for (const std::string& text : unknown) listed += "\n  " + text;
    EXPECT_TRUE(unknown.empty()) << "sent but not in the list of own statements:" << listed;

    // What the server recorded of the account: every statement is one of ours, and so is the
    // digest Performance Schema made of it where its history still holds the statement.
    const std::vector<std::string> logged = GeneralLogStatements(generalLog, logStart, user);
    EXPECT_GE(logged.size(), 10u);
    std::set<std::string> seen;
    int digests = 0;
    for (const std::string& text : logged) {
        if (!seen.insert(text).second) continue;
        EXPECT_TRUE(IsOwnStatementText(text.data(), text.size())) << text;
        std::string escaped(text.size() * 2 + 1, '\0');
        escaped.resize(mysql_real_escape_string(root.GetHandle(), &escaped[0], text.data(), text.size()));
        const std::string sql = "SELECT DIGEST_TEXT FROM performance_schema.events_statements_history_long WHERE "
                                "SQL_TEXT = '" + escaped + "' AND DIGEST_TEXT IS NOT NULL LIMIT 1";
        ASSERT_EQ(1, root.Query(sql.c_str())) << root.GetErrorText();
        ASSERT_TRUE(root.StoreResult());
        if (root.FetchRow() && root.GetValue(0)) {
            const std::string digest = root.GetValue(0);
            EXPECT_TRUE(IsOwnStatementDigest(digest)) << text << "\n  digest: " << digest;
            ++digests;
        }
        root.FreeResult();
    }
    EXPECT_GE(digests, 5);

}

}  // namespace
