// Helpers of the registry tests: a private directory with a main log and a key file, fixture
// scripts turned into SQLite files, direct reads of those files and a fail-point hook.
#pragma once

#include "tests/common/buildpaths.h"
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "tests/common/testenv.h"

namespace regtest {

using qvtest::ReadFile;

inline std::string FixtureText(const std::string& name) {
    return ReadFile(std::string(QV_SOURCE_DIR) + "/tests/registry/fixtures/" + name);
}

// Runs SQL on a connection of the test's own.
inline void Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql.substr(0, 200);
    sqlite3_free(error);
    sqlite3_close(db);
}

// The file made from a fixture script.
inline void MakeFromFixture(const std::string& path, const std::string& fixture) {
    std::string text = FixtureText(fixture);
    ASSERT_FALSE(text.empty()) << "fixture " << fixture;
    Exec(path, text);
}

// Rows of a query, each column as text ("<null>" for NULL).
inline std::vector<std::vector<std::string>> Rows(const std::string& path, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << path;
        return rows;
    }
    // A file a running server writes may be locked for a moment.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
        sqlite3_close(db);
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row.push_back(text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, i))
                               : std::string("<null>"));
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// The first column of the first row, "<none>" when there is no row.
inline std::string Value(const std::string& path, const std::string& sql) {
    auto rows = Rows(path, sql);
    return rows.empty() ? std::string("<none>") : rows[0][0];
}

inline std::string Version(const std::string& path) {
    return Value(path, "SELECT schema_desc FROM schema_version");
}

inline int Count(const std::string& path, const std::string& sql) {
    return atoi(Value(path, sql).c_str());
}

// The value of a setting of a key/value connection.data, as text.
inline std::string Setting(const std::string& path, int id) {
    return Value(path, "SELECT CAST(value AS TEXT) FROM server_names WHERE id = " + std::to_string(id));
}
inline std::string SettingType(const std::string& path, int id) {
    return Value(path, "SELECT typeof(value) FROM server_names WHERE id = " + std::to_string(id));
}

// The migrations' test hook: records every point reached ("<file> <version> <point>") and
// makes the step fail at one chosen point, if any.
class HookGuard {
public:
    explicit HookGuard(const char* file = "", const char* version = "", const char* point = "") {
        Calls().clear();
        Target() = std::string(file) + " " + version + " " + point;
        SetMigrationFailHookForTest(Hook);
    }
    ~HookGuard() { SetMigrationFailHookForTest(nullptr); }
    HookGuard(const HookGuard&) = delete;
    HookGuard& operator=(const HookGuard&) = delete;

    // The versions of the file whose steps ran up to their commit, in order.
    static std::vector<std::string> StepsRun(const std::string& file) {
        std::vector<std::string> out;
        for (const std::string& call : Calls()) {
            std::string head = file + " ";
            if (call.compare(0, head.size(), head) != 0) continue;
            size_t end = call.rfind(" commit");
            if (end == std::string::npos || end + 7 != call.size()) continue;
            out.push_back(call.substr(head.size(), end - head.size()));
        }
        return out;
    }
    static std::vector<std::string>& Calls() {
        static std::vector<std::string> calls;
        return calls;
    }

private:
    static std::string& Target() {
        static std::string target;
        return target;
    }
    static int Hook(const char* file, const char* version, const char* point) {
        std::string call = std::string(file) + " " + version + " " + point;
        Calls().push_back(call);
        return call == Target() ? 1 : 0;
    }
};

// A private directory (the configuration directory of the list) with a main log and a key.
class RegistryTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv_registry.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = std::filesystem::canonical(pattern).string();
        m_log = new qxLogger("Qorval");
        m_log->SetPath((m_dir + "/test.log").c_str());
        m_oldLog = g_MainLog;
        g_MainLog = m_log;
        ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
        m_list.SetConfigDir(m_dir.c_str());
    }
    void TearDown() override {
        g_MainLog = m_oldLog;
        delete m_log;
        qxSecretStore::UnloadKey();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // A server directory under the private directory.
    std::string ServerDir(const std::string& id) {
        std::string dir = m_dir + "/data/" + id;
        std::filesystem::create_directories(dir);
        return dir;
    }
    std::string Log() const { return ReadFile(m_dir + "/test.log"); }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

    std::string m_dir;
    qxLogger* m_log = nullptr;
    qxLogger* m_oldLog = nullptr;
    ConfigList m_list;
};

}  // namespace regtest
