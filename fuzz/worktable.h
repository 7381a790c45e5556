// What the query-log and audit-log reader targets share: a work database in memory, its rows
// as text, and the check that ends a run.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "src/qxsqlite.h"

namespace worktable {

inline void Check(bool ok)
{
    if (!ok)
        abort();
}

// Every row the query answers, one "a|b|c" line each; a null cell reads NULL.
inline std::string Dump(qxSQLite& db, const std::string& sql)
{
    sqlite3_stmt* stmt = nullptr;
    Check(sqlite3_prepare_v2(db.GetHandle(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i)
                out += '|';
            const unsigned char* t = sqlite3_column_text(stmt, i);
            if (t)
                out.append(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
            else
                out += "NULL";
        }
        out += '\n';
    }
    sqlite3_finalize(stmt);
    return out;
}

// A work database in memory; the targets add their table.
struct Memory {
    qxSQLite db;
    Memory() { Check(db.Open(":memory:", 0, 0) == 1); }
};

}  // namespace worktable
