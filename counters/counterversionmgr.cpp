// CounterVersionMgr: status of a counter between the user's and the shipped definitions.
#include "counters/counterversionmgr.h"

#include "counters/countermgr.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"

namespace {

const char kSource[] = "counterversionmgr.cpp";

const char kAddedSql[] =
    "SELECT count(*) FROM (SELECT a.group_id, a.counter_id FROM counter_master a, group_master b WHERE "
    "a.group_id = b.group_id AND a.group_id = ?1 AND a.counter_id = ?2 EXCEPT SELECT group_id, counter_id FROM "
    "pristine_db.counter_master)";
const char kModifiedSql[] =
    "SELECT count(*) FROM (SELECT a.group_id, a.counter_id FROM counter_master a, group_master b WHERE "
    "a.group_id = b.group_id AND a.conflicted = 0 AND a.group_id = ?1 AND a.counter_id = ?2 INTERSECT SELECT "
    "group_id, counter_id FROM pristine_db.counter_master)";

}  // namespace

int CounterVersionMgr::CheckCounterStatus(const char* sql, int groupId, int counterId) {
    CounterMgr* mgr = CounterMgr::PeekInstance();
    if (!mgr) return 0;
    qxSQLite db;
    mgr->UseUserDefinitions(db);
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, nullptr, "CheckCounterStatus: Unable to prepare SQLite statement -- %s",
                   db.GetErrorText());
        return 0;
    }
    db.BindInt(&stmt, 1, groupId);
    db.BindInt(&stmt, 2, counterId);
    int found = 0;
    if (!db.Step(&stmt, 1) || db.GetLastResult() != SQLITE_ROW)
        qxLogError(kSource, __LINE__, -1, nullptr, "CheckCounterStatus: Unable to execute SQLite statement -- %s",
                   db.GetErrorText());
    else
        found = db.GetInt(&stmt, 0) > 0;
    db.Finalize(&stmt);
    return found;
}

void CounterVersionMgr::GetCounterStatusText(int groupId, int counterId, qxString& out) {
    if (CheckCounterStatus(kAddedSql, groupId, counterId))
        out.SetAs(kAddedByYou);
    else if (CheckCounterStatus(kModifiedSql, groupId, counterId))
        out.SetAs(kModifiedByYou);
    else
        out.SetAs(kShipped);
}
