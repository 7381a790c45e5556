// What the audit-log reader targets share: a web session with the task the readers report
// to, a private directory for the log file, and the audit work table in memory (fuzz/worktable.h).
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fuzz/worktable.h"
#include "querylog/auditlog.h"
#include "src/qxsqlite.h"
#include "web/sessionmgr.h"

namespace auditfold {

using worktable::Check;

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

// Called first for each input: session "A" made afresh, so the tasks of the last input go with
// the old one and an input frees what it allocates (libFuzzer's leak check, run again with a
// full heap scan after every input that allocates more than it frees, stays out of the way).
inline void FreshSession()
{
    Directory();
    g_SessionMgr->RemoveSession(qxString("A"));
    g_SessionMgr->AddSession(qxString("A"), time(nullptr), 1, qxString("fuzz"));
}

// The audit table "t1" in memory, with a fresh task for the reader.
struct WorkTable : worktable::Memory {
    WorkTable()
    {
        Directory();
        Check(AuditLog::CreateWorkTable(db, qxString("t1"), nullptr) == 1);
        Check(g_SessionMgr->AddTask(qxString("A"), qxString("t1")) == 1);
    }
    // Every row but the id, in insert order, one "a|b|c" line each.
    std::string Dump()
    {
        return worktable::Dump(db, "SELECT timestamp, serverhost, username, host, connectionid, queryid, operation, "
                                   "database, object, retcode FROM t1 ORDER BY id");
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
