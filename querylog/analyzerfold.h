// Writing folded query-analyzer aggregates into a fill table: one prepared upsert, every row
// inside one BEGIN ... COMMIT that holds the work connection's write lock (when the connection is
// lent by a record) for the whole transaction. A failing row rolls the transaction back.
#pragma once

#include <sqlite3.h>

#include <functional>

#include "src/qxsqlite.h"
#include "src/qxstring.h"

class qxSQLiteDB;

// Prepares sql into *stmt when it is null (kept for the next flush), then runs bindRow(i) and a
// step for rows 0 .. count-1. 1, or 0 with SQLite's text in error and failedPrepare telling
// which step failed.
int FlushFold(qxSQLite& db, qxSQLiteDB* lockRecord, sqlite3_stmt** stmt, const qxString& sql, size_t count,
              const std::function<void(size_t)>& bindRow, qxString& error, int* failedPrepare);
