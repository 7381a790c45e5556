// DbMaintenance: the web object that rebuilds a monitored server's data files (route row
// "DbMaintenance"). "VacuumByConnectionName" stops the server's collection, runs
// "PRAGMA page_size = 4096" and VACUUM on each of its six files in turn, records which failed
// and restarts collection; the reply is written when the rebuild has ended. "StopVacuum" of the
// same web session interrupts a rebuild that runs.
//
// The file being rebuilt is published in the session's maintenance slot as a shared handle: the
// stopping request holds its own reference while it interrupts, so the handle outlives the
// interrupt even when the rebuild closes it meanwhile.
//
// Rights: the user must be allowed to edit servers (mask 1) and to see the server.
#pragma once

#include <memory>

#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class qxHttpRequest;

class DbMaintenance : public ObjectBase {
public:
    // Collection states of the server record.
    enum { kCollecting = 0, kRebuilding = 1, kStopped = 2, kStoppingForRebuild = 3, kRebuiltWithoutCollection = 4 };
    enum { kFileCount = 6 };
    static const char* const kFiles[kFileCount];

    DbMaintenance(qxHttpRequest* request, int passThrough);
    ~DbMaintenance();

    // The route-table factory: builds the object, runs _action, sends the reply. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    int VacuumByConnectionName();
    int StopVacuum();

    // 1 when all six files were visited, 0 when the rebuild was interrupted.
    int RebuildServerFiles(const char* directory);
    int OpenForVacuum(const char* path);
    int VacuumDatabase();
    int StartHistoryService(const ConnectionDetails& record);
    int StopHistoryService(const ConnectionDetails& record);

    // Test hook: the pause between StopVacuum's looks at the slot (null: a real 1000 ms sleep).
    static void SetStopPauseForTest(void (*pause)(int milliseconds));

private:
    int ExecSQLiteQuery(const char* sql);
    // Stores the collection state in the server list; 0 (logged, status FAILURE) when that fails.
    int StoreState(int state);
    // Restarts collection of a server that collects (the global switch permitting).
    void Restart(const ConnectionDetails& record);
    int Refuse(int needEdit);
    // Lets go of the borrowed connection without closing it.
    void ReleaseStatement();

    int m_results[kFileCount];
    qxSQLite m_statement;
    std::shared_ptr<qxSQLiteDB> m_file;
    qxString m_serverName;
    qxString m_error;
    int m_failedFiles = 0;
};
