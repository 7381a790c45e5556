// The collector tests' fixture: a ConfigMgr of its own (g_ConfigMgr) in a private
// QORVAL_APPDATA with its own main log, servers written with the connection-file writer and
// loaded as the process loads them, and readers of a server's mysql.data.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/eventdbmgr.h"
#include "alerts/eventmgr.h"
#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxthread.h"
#include "tests/common/scopedenv.h"
#include "tests/common/testenv.h"

namespace collecttest {

using Rows = std::vector<std::vector<std::string>>;

// Every row of a query on an SQLite file, NULL read as "<NULL>".
inline Rows Query(const std::string& path, const std::string& sql) {
    Rows rows;
    sqlite3* db = nullptr;
    // Opens without SQLITE_OPEN_CREATE, so a missing file is an error here and gives no rows
    // instead of leaving an empty database behind. The handle is closed on failure too, since
    // sqlite3_open_v2 usually allocates one even then.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    // Waits up to 10 seconds for a lock held by another connection, so a read that meets a writer
    // does not fail at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // The pointer belongs to the statement and is valid until the next step, so the
                // text is copied into the row at once. It is null for an SQL NULL.
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "<NULL>");
            }
            rows.push_back(row);
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    // Finalizing the null left by a failed prepare does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Runs one or more statements on an existing file and tells whether all succeeded. An SQL error is
// also a test failure with its message; a failed open just returns false, because no error text is
// set then.
inline bool Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    char* error = nullptr;
    if (ok) ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (error) {
        ADD_FAILURE() << error << " in " << sql;
        sqlite3_free(error);
    }
    sqlite3_close(db);
    return ok;
}

// The single value of a query ("" when there is no row).
inline std::string Value(const std::string& path, const std::string& sql) {
    // An SQL NULL comes back as "<NULL>", so a test can tell it from a missing row, but a stored
    // empty text reads the same as no row.
    Rows rows = Query(path, sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// metric name -> {metric_now, metric_diff} of the rows stored with one timestamp id.
inline std::map<std::string, std::pair<std::string, std::string>> RowsOf(const std::string& path, long long tsid) {
    // Keyed by name, so if a metric had two rows under the id, the later one read would win.
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& row : Query(path, "SELECT m.metric_desc, s.metric_now, s.metric_diff FROM snapshot_master s "
                                       "JOIN metric_master m ON m.metric_id = s.metric_id WHERE s.timestamp_id = " +
                                           std::to_string(tsid)))
        out[row[0]] = {row[1], row[2]};
    return out;
}

// The value of a metric at collection tsid: its row with the greatest timestamp id not above it.
inline std::string ValueAt(const std::string& path, const std::string& metric, long long tsid) {
    // With rows at ids 3 and 7, tsid 5 gives the value of row 3 and tsid 7 that of row 7; a tsid
    // below 3 gives "".
    return Value(path, "SELECT s.metric_now FROM snapshot_master s JOIN metric_master m ON m.metric_id = s.metric_id "
                       "WHERE m.metric_desc = '" + metric + "' AND s.timestamp_id <= " + std::to_string(tsid) +
                           " ORDER BY s.timestamp_id DESC LIMIT 1");
}

inline std::string ReadText(const std::string& path) {
    return qvtest::ReadFile(path);
}

// Redirects the process-wide log, ConfigMgr, executable path and environment to a temporary tree
// for the length of one test, and puts them back in TearDown. Tests sharing a process must
// therefore run one after another.
class CollectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qv-collect-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = std::filesystem::canonical(tmpl).string();
        m_appDataEnv.Set("QORVAL_APPDATA", (m_root + "/appdata").c_str());
        std::filesystem::create_directories(ConfigDir());
        std::filesystem::create_directories(m_root + "/app/bin");
        PathMgr::SetExePathForTest((m_root + "/app/bin/qorval").c_str());
        m_log.SetPath((ConfigDir() + "/Qorval.log").c_str());
        m_savedLog = g_MainLog;
        // The log is switched before InitPreferences runs, so that LogText can show its messages
        // if that call fails.
        g_MainLog = &m_log;
        m_cfg = std::make_unique<ConfigMgr>();
        ASSERT_EQ(m_cfg->InitPreferences(), 1) << LogText();
        m_savedCfg = g_ConfigMgr;
        g_ConfigMgr = m_cfg.get();
        EventMgr::ClearCallsForTest();
    }
    void TearDown() override {
        // The global is put back before the object is destroyed, so it does not point at a dead
        // ConfigMgr; the test's log stays in place until the destructor has run.
        g_ConfigMgr = m_savedCfg;
        m_cfg.reset();
        g_MainLog = m_savedLog;
        PathMgr::SetExePathForTest(nullptr);
        qxSecretStore::UnloadKey();
        m_appDataEnv.Restore();
        std::error_code ec;
        // The error_code overload does not throw, so a file that cannot be removed does not break
        // the teardown.
        std::filesystem::remove_all(m_root, ec);
    }

    std::string ConfigDir() const { return m_root + "/appdata/Drevon/Qorval"; }
    std::string DataDir() const { return ConfigDir() + "/data"; }
    std::string ServerDir(const std::string& id) const { return DataDir() + "/" + id; }
    std::string MysqlData(const std::string& id = "0001") const { return ServerDir(id) + "/mysql.data"; }
    std::string LogText() const { return ReadText(ConfigDir() + "/Qorval.log"); }
    bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    // Writes server directory id with its files and connection.data (configure edits the record
    // first), then loads the list as the process does; out is the listed server's copy.
    void AddServer(const std::string& id, const std::string& name, const std::function<void(ConnectionDetails&)>& configure,
                   ConnectionDetails& out) {
        std::string dir = ServerDir(id);
        std::filesystem::create_directories(dir);
        {
            ConnectionDetails record;
            record.name.SetAs(name.c_str());
            record.directoryPath.SetAs(dir.c_str());
            record.is_capture = 1;
            record.capture_interval = 300;
            // Runs after the defaults, so a test can override any of them, for example the capture
            // interval of 300.
            if (configure) configure(record);
            ASSERT_EQ(ConfigList::CreateServerDatabases(dir.c_str(), record), 1) << LogText();
            ASSERT_EQ(InternalAddNewConnectionSave(record, 0, 1), 1) << LogText();
            ConfigList::DestroyRecordRuntimeObjects(record);
        }
        // The record above is gone by now, so out is filled from what was written to disk. A
        // failed ASSERT leaves AddServer alone, not the calling test, which has to check
        // HasFatalFailure itself if it must stop.
        ASSERT_EQ(m_cfg->LoadConnections(), 1) << LogText();
        ASSERT_EQ(m_cfg->GetConnectionDetails(name.c_str(), out), 1) << LogText();
    }

    // A direct MySQL connection to 127.0.0.1.
    static void Direct(ConnectionDetails& r, int port, const std::string& user, const std::string& password) {
        r.mysql.SetDirect();
        r.mysql.SetHost("127.0.0.1");
        r.mysql.SetPort(port);
        r.mysql.SetUser(user.c_str());
        r.mysql.SetPassword(password.c_str());
        r.mysql.SetConnectTimeout(10);
    }

    ConfigMgr& Cfg() { return *m_cfg; }

    std::string m_root;
    qvtest::ScopedEnv m_appDataEnv;
    qxLogger m_log{"8.9.7"};
    qxLogger* m_savedLog = nullptr;
    std::unique_ptr<ConfigMgr> m_cfg;
    ConfigMgr* m_savedCfg = nullptr;
    qxEvent m_stop;
};

}  // namespace collecttest
