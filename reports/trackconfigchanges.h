// TrackConfigChanges: the web object of the configuration-change page. It copies the stored
// changes of a server's configuration variables (MySQL global variables) from its mysql.data
// into a private in-memory database, replays them in time order and answers, for every time at
// which at least one variable really changed, the complete variable list as it stood then.
//
// The store is attached (read only, never created) only for the copy and detached before the
// replay; the request holds the server-use guard meanwhile, so deleting or rebuilding the
// server waits for it. A server the caller may not see is answered like an unknown one. One
// object per request on the connection thread's stack.
#pragma once

#include <cstdint>

#include <sqlite3.h>

#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class TrackConfigChanges : public ObjectBase {
public:
    TrackConfigChanges(qxHttpRequest* request, int passThrough);
    ~TrackConfigChanges();

    // The route-table factory. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    void Dispatch(const qxString& action);

    // [{"TimeStamp":"...","Variables":[{"Name":"...", "Value":"..."},...]},...].
    int GetAllTimestamps();

    // The steps of GetAllTimestamps, each 1 on success (failures logged).
    int OpenMemoryDb();
    int AttachStore(const char* path);
    int CreateChangedVariablesTempTable();
    int CreateIndexForVariables();
    int CreateTempTableForVariables();
    int DetachStore();
    int GetAllTimeStampsAndVariables();
    // 1 when a row of the group at time t differs from the running state (0 also on failure,
    // which sets m_failed).
    int IsVariableValueChanged(int64_t t);
    int InsertValueIntoTempTable(int64_t id, const char* name, const char* value);
    // "[{"Name":"...", "Value":"..."},...]" of the running state appended to out.
    int GetVariablesAsJsonText(qxString& out);
    void SetNoDataMessage();

    static const char kNoDataText[];
    static const char kNoPeriodText[];

private:
    const char* Param(const char* name);
    int AddVariableNames();
    // Runs sql on the memory database; logs logText (with the SQLite error) on failure.
    int Run(const char* sql, const char* logText);
    void LogSQLite(int line, const char* format);
    void Fail(const char* text);

    qxSQLiteDB m_memoryRecord;
    qxSQLite m_memory;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_count = nullptr;
    sqlite3_stmt* m_list = nullptr;
    qxString m_startTime;
    qxString m_endTime;
    qxString m_timestampType;
    qxString m_serverName;
    qxString m_message;
    int m_failed = 0;
};
