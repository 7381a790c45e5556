// The lab the shipped content is checked against: "db1", a MariaDB of the test's own with binary
// logs, performance_schema, the server_audit plugin, error-log collection from its file, deadlock
// monitoring and host figures of this machine over the loopback sshd, and "db2", a second
// MariaDB replicating from it ("is_repl" 1). Both are throwaway instances, so a test may stop,
// reconfigure or break them. The counter manager runs on the build's shipped file.
#pragma once

#include <strings.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mysql.h>

#include "collect/populatemysql.h"
#include "collect/populatesystem.h"
#include "counters/countermgr.h"
#include "counters/countersarray.h"
#include "counters/resolvemgr.h"
#include "src/qxjscontext.h"
#include "tests/collect/collect_fixture.h"
#include "tests/collect/collect_test_util.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/common/throwaway_mariadb.h"
#include "tests/src/qxsshtest.h"

namespace contenttest {

// One evaluated monitor: its record fields, keyed "<gid>:<cid>".
struct Level {
    std::string name, value, condition;
    bool warmUp = false;  // WarmUpRequired "Yes": not alerting during the server's warm-up time
};
using Levels = std::map<std::string, Level>;

class ContentLab : public collecttest::CollectorFixture {
protected:
    static constexpr const char* kReplUser = "qv_repl_lab";
    static constexpr const char* kReplPassword = "Qv-repl-lab-1";

    void SetUp() override {
        CollectorFixture::SetUp();
        std::filesystem::create_directory_symlink(std::string(QV_BINARY_DIR) + "/res", m_root + "/app/res");
        CounterMgr* mgr = CounterMgr::CreateInstance();
        ASSERT_EQ(1, mgr->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                     (ConfigDir() + "/Counters.def").c_str()));
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 10000));
    }
    void TearDown() override {
        m_mysql2.reset();
        m_mysql1.reset();
        m_system1.reset();
        m_runtime.reset();
        CounterMgr::DestroyInstance();
        CollectorFixture::TearDown();
    }

    // Starts db1 (extra mariadbd options appended) and, with replica set, db2 replicating from
    // db1's current binary-log position; registers both and opens their collectors.
    void StartLab(bool replica, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> options = {"--server-id=1", "--log-bin=db1-bin", "--performance-schema=ON",
                                            "--plugin-load-add=server_audit"};
        options.insert(options.end(), extra.begin(), extra.end());
        ASSERT_EQ("", m_db1.Start(options));
        ASSERT_TRUE(m_db1.Sql(std::string("CREATE USER '") + kReplUser + "'@'127.0.0.1' IDENTIFIED BY '" +
                              kReplPassword + "'; GRANT REPLICATION SLAVE ON *.* TO '" + kReplUser + "'@'127.0.0.1';"));
        AddServer("0001", "db1", [this](ConnectionDetails& r) {
            Direct(r, m_db1.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
            r.errorlog_status = 1;
            r.errfileread_directorsftp = 1;
            r.mysqlerr_logpath.SetAs((m_db1.Dir() + "/error.log").c_str());
            r.deadlockmonitor_status = 1;
            r.server_os.SetAs("linux");
            r.is_sshneeded = 1;
            collecttest::UseSshUser(r, 1);
        }, m_server1);
        m_mysql1 = std::make_unique<PopulateMySQL>(m_server1);
        ASSERT_EQ(1, m_mysql1->CreateConfigTables(&m_stop)) << LogText();
        m_system1 = std::make_unique<PopulateSystem>(m_server1);
        ASSERT_EQ(1, m_system1->CreateConfigTables(&m_stop)) << LogText();
        // A sample taken while the server's Uptime still reads 0 leaves the collector without
        // a previous uptime, so the next cycle would store no differences.
        ASSERT_TRUE(UpForASecond(m_db1));
        if (!replica) return;

        ASSERT_EQ("", m_db2.Start({"--server-id=2", "--relay-log=db2-relay"}));
        std::string position;
        ASSERT_TRUE(m_db1.Sql("SHOW MASTER STATUS", &position));
        size_t tab = position.find('\t');
        ASSERT_NE(std::string::npos, tab) << position;
        const std::string file = position.substr(0, tab);
        const std::string pos = position.substr(tab + 1, position.find_first_of("\t\n", tab + 1) - tab - 1);
        ASSERT_TRUE(m_db2.Sql("CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=" + std::to_string(m_db1.Port()) +
                              ", MASTER_USER='" + kReplUser + "', MASTER_PASSWORD='" + kReplPassword +
                              "', MASTER_LOG_FILE='" + file + "', MASTER_LOG_POS=" + pos + "; START SLAVE;"));
        ASSERT_TRUE(WaitFor([this] {
            return ReplicaField("Slave_IO_Running") == "Yes" && ReplicaField("Slave_SQL_Running") == "Yes";
        }))
            << ReplicaStatus();
        AddServer("0002", "db2", [this](ConnectionDetails& r) {
            Direct(r, m_db2.Port(), qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword);
            r.is_repl = 1;
        }, m_server2);
        // Loading the list again freed the runtime parts db1's copy pointed into; its collectors
        // read the record they were given, so that record is taken again from the list.
        ASSERT_EQ(1, Cfg().GetConnectionDetails("db1", m_server1)) << LogText();
        m_mysql2 = std::make_unique<PopulateMySQL>(m_server2);
        ASSERT_EQ(1, m_mysql2->CreateConfigTables(&m_stop)) << LogText();
        ASSERT_TRUE(UpForASecond(m_db2));
    }

    static bool UpForASecond(const qvtest::ThrowawayMariaDB& db) {
        return WaitFor([&db] { return std::atoll(Column(db, "SHOW GLOBAL STATUS LIKE 'Uptime'", "Value").c_str()) >= 1; });
    }

    // One collection of every collector of the lab.
    void Collect(int rounds = 1) {
        for (int i = 0; i < rounds; ++i) {
            if (m_mysql1) {
                EXPECT_EQ(1, m_mysql1->Populate()) << LogText();
            }
            if (m_system1) {
                EXPECT_EQ(1, m_system1->Populate()) << LogText();
            }
            if (m_mysql2) {
                EXPECT_EQ(1, m_mysql2->Populate()) << LogText();
            }
        }
    }

    // The monitors of one mode (the notifier's alert-only walk) over a server's stores: the
    // records the notifier keeps (mode 0 drops delta monitors, mode 1 the others); script errors
    // go to errors.
    Levels Evaluate(const ConnectionDetails& server, int mode, std::string& errors) {
        Levels levels;
        qxJSContext cx(m_runtime.get(), Report, &errors);
        ResolveParams params(&cx, server, mode);
        ResolveMgr resolver(params);
        EXPECT_EQ(1, CounterMgr::GetInstance()->EvaluateAllMonitors(&cx, nullptr, nullptr, mode, 1)) << errors;
        CountersArray all(&cx, cx.LookupProperty(cx.GetGlobalObject(), "_ALL_COUNTERS"));
        for (int i = 1; i <= all.GetLength(); ++i) {
            CounterAlertInfo record;
            EXPECT_TRUE(all.GetCounterAlertInfo(i, record, nullptr));
            const bool delta = record.Uptime.GetLength() > 0;
            if ((mode == 0 && delta) || (mode == 1 && !delta)) continue;
            levels[std::string(record.GID.GetText()) + ":" + record.CID.GetText()] =
                Level{record.Name.GetText(), record.Value.GetText(), record.AlertCondition.GetText(),
                      strcasecmp(record.WarmUpRequired.GetText(), "Yes") == 0};
        }
        return levels;
    }
    // The same, failing the test on any script error.
    Levels Evaluate(const ConnectionDetails& server, int mode) {
        std::string errors;
        Levels levels = Evaluate(server, mode, errors);
        EXPECT_EQ("", errors) << server.name.GetText() << " mode " << mode;
        return levels;
    }

    // The record of "<gid>:<cid>" (a name "(missing)" when the walk held none).
    static const Level& At(const Levels& levels, const std::string& key) {
        static const Level kMissing{"(missing)", "", ""};
        auto it = levels.find(key);
        return it == levels.end() ? kMissing : it->second;
    }

    // A column of the first row of a statement on a lab server, through the collector's
    // account ("" when there is none; NULL reads "NULL").
    static std::string Column(const qvtest::ThrowawayMariaDB& db, const std::string& sql, const std::string& column) {
        MYSQL* c = mysql_init(nullptr);
        std::string value;
        if (mysql_real_connect(c, "127.0.0.1", qvtest::ThrowawayMariaDB::kUser, qvtest::ThrowawayMariaDB::kPassword,
                               nullptr, db.Port(), nullptr, 0) &&
            mysql_query(c, sql.c_str()) == 0) {
            if (MYSQL_RES* result = mysql_store_result(c)) {
                MYSQL_ROW row = mysql_fetch_row(result);
                unsigned count = mysql_num_fields(result);
                MYSQL_FIELD* fields = mysql_fetch_fields(result);
                for (unsigned i = 0; row && i < count; ++i)
                    if (column == fields[i].name) value = row[i] ? row[i] : "NULL";
                mysql_free_result(result);
            }
        }
        mysql_close(c);
        return value;
    }
    // A field of db2's replica status.
    std::string ReplicaField(const std::string& field) { return Column(m_db2, "SHOW SLAVE STATUS", field); }
    std::string ReplicaStatus() {
        return "IO " + ReplicaField("Slave_IO_Running") + ", SQL " + ReplicaField("Slave_SQL_Running") + ", " +
               ReplicaField("Last_IO_Error") + ReplicaField("Last_Error");
    }

    // Polls condition every 50 ms for up to 30 s.
    template <class Condition>
    static bool WaitFor(Condition condition) {
        for (int i = 0; i < 600; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    }

    static void Report(qxJSContext* cx, const char* message, const qxJSErrorReport*) {
        *static_cast<std::string*>(cx->GetOwner()) += std::string(message ? message : "") + "\n";
    }

    qvssh::KnownHostsScope m_knownHosts;
    qvtest::ThrowawayMariaDB m_db1, m_db2;
    ConnectionDetails m_server1, m_server2;
    std::unique_ptr<PopulateMySQL> m_mysql1, m_mysql2;
    std::unique_ptr<PopulateSystem> m_system1;
    std::unique_ptr<qxJSRuntime> m_runtime;
};

}  // namespace contenttest
