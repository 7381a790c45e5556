// What the audit-log reader targets share: a web session with the task the readers report
// to, a private directory for the log file, and the audit work table in memory.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "querylog/auditlog.h"
#include "src/qxsqlite.h"
#include "web/sessionmgr.h"

namespace auditfold {

inline void Check(bool ok)
{
    if (!ok)
        abort();
}

// Once per process: the session "A" whose tasks are never cancelled, and a directory of our own.
inline const std::string& Directory()
{
    static const std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-fuzz-audit-XXXXXX";
        Check(mkdtemp(pattern.data()) != nullptr);
        setenv("QORVAL_APPDATA", pattern.c_str(), 1);
        g_SessionMgr = new SessionMgr();
        g_SessionMgr->AddSession(qxString("A"), time(nullptr), 1, qxString("fuzz"));
        return pattern;
    }();
    return dir;
}

// The audit table "t1" in memory, with a fresh task for the reader.
struct WorkTable {
    qxSQLite db;
    WorkTable()
    {
        Directory();
        Check(db.Open(":memory:", 0, 0) == 1);
        Check(AuditLog::CreateWorkTable(db, qxString("t1"), nullptr) == 1);
        Check(g_SessionMgr->AddTask(qxString("A"), qxString("t1")) == 1);
    }
    // Every row but the id, in insert order, one "a|b|c" line each.
    std::string Dump()
    {
        sqlite3_stmt* stmt = nullptr;
        Check(sqlite3_prepare_v2(db.GetHandle(),
                                 "SELECT timestamp, serverhost, username, host, connectionid, queryid, operation, "
                                 "database, object, retcode FROM t1 ORDER BY id",
                                 -1, &stmt, nullptr) == SQLITE_OK);
        std::string out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i)
                    out += '|';
                const unsigned char* t = sqlite3_column_text(stmt, i);
                if (t)
                    out.append(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
            }
            out += '\n';
        }
        sqlite3_finalize(stmt);
        return out;
    }
    // Rows, and whether every stamp lies in [from, to].
    int64_t Rows(int64_t from, int64_t to, bool* inFrame)
    {
        sqlite3_stmt* stmt = nullptr;
        Check(sqlite3_prepare_v2(db.GetHandle(), "SELECT COUNT(*), MIN(timestamp), MAX(timestamp) FROM t1", -1, &stmt,
                                 nullptr) == SQLITE_OK);
        Check(sqlite3_step(stmt) == SQLITE_ROW);
        const int64_t rows = sqlite3_column_int64(stmt, 0);
        *inFrame = rows == 0 || (sqlite3_column_int64(stmt, 1) >= from && sqlite3_column_int64(stmt, 2) <= to);
        sqlite3_finalize(stmt);
        return rows;
    }
};

// Writes the log file of the private directory.
inline std::string WriteLog(const char* name, const std::string& text)
{
    const std::string path = Directory() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    Check(f != nullptr);
    Check(fwrite(text.data(), 1, text.size(), f) == text.size());
    Check(fclose(f) == 0);
    return path;
}

}  // namespace auditfold
