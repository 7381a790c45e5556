// The connection of a user or role store to "preferences.config" in the configuration folder.
#pragma once

#include <memory>

#include "service/pathmgr.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/readguard.h"

// Opens the file into db on first use, under lock (made then with lockName). A failure is logged
// for source at line and remembered in failed, so later calls give nullptr at once.
inline qxSQLite* OpenPreferencesDb(std::unique_ptr<qxSQLite>& db, std::unique_ptr<qxRWLock>& lock, int& failed,
                                   const char* lockName, const char* source, int line) {
    if (db) return db.get();
    if (failed) return nullptr;
    if (!lock) lock.reset(new qxRWLock(lockName));
    qxString dir, path;
    PathMgr::GetConfigDir(dir);
    path.Sprintf("%s/%s", dir.GetText(), "preferences.config");
    std::unique_ptr<qxSQLite> opened(new qxSQLite(g_MainLog, g_SQLiteProfileLog, nullptr));
    WriteGuard guard(lock.get());
    if (!opened->Open(path.GetText(), 1, 300000)) {
        qxLogError(source, line, -1, nullptr, "Init: Unable to initialize SQLite DB");
        failed = 1;
        return nullptr;
    }
    db = std::move(opened);
    return db.get();
}
