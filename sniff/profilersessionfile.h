// ProfilerSessionFile: the file layout of a real-time profiler session.
//
// A session records one server into an SQLite file of its own in the server's "realtimedata"
// directory: a new recording goes into "tmp_rt_<n>.data" (n: the low 32 bits of the session's
// table id, as a signed number), a saved one is "rt_<name>.data". While a session is recorded
// or viewed it also has a private in-memory database with the pages' work tables, to which the
// file is attached as `db`, so one connection sees both: names without a schema resolve to the
// memory table first and to the file's otherwise.
//
// The table id (the `_sessionid` of the request that started or opened the session) also names
// two memory tables, so it must be 1 to 20 decimal digits; anything else is refused before a
// file or table exists.
//
// Failures of the pragmas and of the creation statements are logged with the source
// "realtimeprofiler", code -1 and the server's name; attach and detach failures are not.
#pragma once

#include "src/qxstring.h"

class qxSQLite;
class qxSQLiteDB;

class ProfilerSessionFile {
public:
    // The schema version a new file carries.
    static const char kSchemaDesc[];
    static const char kSchemaMajor[];
    static const char kSchemaMinor[];

    // 1 when the text is 1 to 20 decimal digits.
    static int IsValidTableId(const char* tableId);
    // "<dir>/tmp_rt_<n>.data": n = the table id read as a 64-bit integer (empty reads 0), its low
    // 32 bits as a signed number.
    static void TempFilePath(const char* directory, const char* tableId, qxString& out);
    // "<dir>/rt_<name>.data".
    static void SavedFilePath(const char* directory, const char* name, qxString& out);

    // Opens path into db (300000 ms busy time-out, temp_store MEMORY) and sets the page size,
    // full synchronous writes and the cache size. create 0 refuses a missing file (nothing is
    // created). 1 or 0 (logged).
    static int Open(const char* path, int create, qxSQLiteDB& db, const char* serverName);
    // The 23 statements of a new file in order; the first failure ends it (logged, the
    // statements before it stay). 1 or 0.
    static int CreateSchema(qxSQLite& file);
    // Opens a new memory database into db. 1 or 0.
    static int OpenMemory(qxSQLiteDB& db, const char* serverName);
    // The eight work tables of the memory database; tableId names two of them. 1 or 0 (logged).
    static int CreateWorkTables(qxSQLite& memory, const char* tableId);
    // ATTACH of the file as `db` (the path bound as a value) / DETACH. 1 or 0.
    static int Attach(qxSQLite& memory, const char* path);
    static int Detach(qxSQLite& memory);
};
