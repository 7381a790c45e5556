// Shared setup of the query-analyzer tests: a configuration directory of their own, a session
// table with two sessions "A" and "B", and pages built over in-memory requests.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "querylog/showproblemsql.h"
#include "src/qxhttprequest.h"
#include "src/qxsocket.h"
#include "tests/common/scopedenv.h"
#include "tests/common/tempdir.h"
#include "web/sessionmgr.h"

namespace qltest {

class WorkDbFixture : public testing::Test {
protected:
    void SetUp() override {
        m_env.Set("QORVAL_APPDATA", m_dir.path + "/appdata");
        std::filesystem::create_directories(ConfigDir());
        g_SessionMgr = new SessionMgr();
        g_SessionMgr->AddSession(qxString("A"), time(nullptr), 1, qxString("alice"));
        g_SessionMgr->AddSession(qxString("B"), time(nullptr), 1, qxString("bob"));
    }
    void TearDown() override {
        delete g_SessionMgr;
        g_SessionMgr = nullptr;
    }
    std::string ConfigDir() const { return m_dir.path + "/appdata/Drevon/Qorval"; }

    qvtest::TempDir m_dir{"qv-querylog"};
    qvtest::ScopedEnv m_env;
};

// The process's time zone set to zone (tzset) until the guard ends; then the earlier one again.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        m_env.Set("TZ", zone);
        tzset();
    }
    ~ZoneGuard() {
        m_env.Restore();
        tzset();
    }

private:
    qvtest::ScopedEnv m_env;
};

// Sets an analysis filter's frame (start "all": none) and its read and row limits.
inline void SetLogFilter(AnalyzerFilter& filter, const std::string& start, const std::string& end,
                         const std::string& readLimit, const std::string& rowLimit) {
    filter.noTimeLimit = start == "all";
    filter.startTime.SetAs(start.c_str());
    filter.endTime.SetAs(end.c_str());
    filter.readLimit.SetAs(readLimit.c_str());
    filter.rowLimit.SetAs(rowLimit.c_str());
}

// A page over "GET /x?<query>" for the session.
struct Page {
    qxHttpRequest request{kInvalidSocket, nullptr, nullptr, nullptr, 0};
    std::unique_ptr<ShowProblemSQL> page;

    Page(const std::string& query, const char* session) {
        const std::string raw = "GET /x?" + query + " HTTP/1.1\r\n\r\n";
        EXPECT_EQ(1, request.ParseRequest(raw.data(), static_cast<int>(raw.size())));
        page.reset(new ShowProblemSQL(&request, 0));
        page->SetSessionId(qxString(session));
    }
    ShowProblemSQL* operator->() { return page.get(); }

    // Attaches the session's work database and makes a fresh fill table for the action (no
    // grouping by user and host unless the query asks for it).
    void MakeFillTable(const char* action) {
        EXPECT_EQ(1, page->AttachWorkDb());
        EXPECT_EQ(1, page->SetWorkTableName());
        page->SetIncludeUserHost(0);
        EXPECT_EQ(1, page->DropWorkTables());
        EXPECT_EQ(1, page->CreateFillTable(qxString(action), 0));
    }

    // Column 0 of the first row of a statement on the page's connection ("" for NULL or none).
    std::string Value(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string out = "(prepare failed)";
        if (sqlite3_prepare_v2(page->GetWorkDb().GetHandle(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            out.clear();
            if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
                out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    bool Exec(const std::string& sql) {
        return sqlite3_exec(page->GetWorkDb().GetHandle(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Every row of a table as "a|b|c\n" lines in key order.
    std::string Dump(const std::string& table) {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        const std::string sql = "SELECT * FROM [" + table + "] ORDER BY [CRC], [Db], [User_Host]";
        if (sqlite3_prepare_v2(page->GetWorkDb().GetHandle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return "(prepare failed)";
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) out += "|";
                out += sqlite3_column_type(stmt, i) == SQLITE_NULL
                           ? "NULL"
                           : reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            }
            out += "\n";
        }
        sqlite3_finalize(stmt);
        return out;
    }
};

}  // namespace qltest
