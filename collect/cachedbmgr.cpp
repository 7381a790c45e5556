// CacheDbMgr: a server's cache.data.
#include "collect/cachedbmgr.h"

#include "registry/connectiondetails.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "src/qxthread.h"

namespace {

const char kSource[] = "cachedbmgr";

}  // namespace

CacheDbMgr::CacheDbMgr(const ConnectionDetails& server, qxEvent* stop, int shortTimeout) : m_stop(stop) {
    qxString path;
    path.Sprintf("%s/%s", server.directoryPath.GetText(), "cache.data");
    m_db = new qxSQLite(g_MainLog, nullptr, server.name.GetText());
    if (!server.directoryPath.GetLength() || !m_db->Open(path.GetText(), 1, shortTimeout ? 30000 : 300000)) {
        delete m_db;
        m_db = nullptr;
    }
}

CacheDbMgr::~CacheDbMgr() {
    if (!m_db) return;
    m_db->Finalize();
    m_db->Close();
    delete m_db;
}

int CacheDbMgr::IsOpen() { return m_db ? 1 : 0; }

int CacheDbMgr::IsStopped() { return m_stop && m_stop->Wait(0) ? 1 : 0; }

int CacheDbMgr::HandleTransaction(qxSQLite* db, const char* statement) {
    qxSQLite* handle = db ? db : m_db;
    if (!handle) return 0;
    if (!handle->Prepare(nullptr, statement)) {
        qxLogError(kSource, __LINE__, -1, handle->GetServerName(),
                   "HandleTransaction: Unable to prepare SQLite statement %s-- %s", statement, handle->GetText());
        return 0;
    }
    if (!handle->Step(nullptr, 0)) {
        qxLogError(kSource, __LINE__, -1, handle->GetServerName(),
                   "HandleTransaction: Unable to execute SQLite statement %s -- %s", statement, handle->GetText());
        handle->Finalize();
        return 0;
    }
    handle->Finalize();
    return 1;
}

// One statement with its integers bound in order; failures are logged with the handle's text.
int CacheDbMgr::Run(const char* sql, const int64_t* binds, int count) {
    if (!m_db->Prepare(nullptr, sql)) {
        qxLogError(kSource, __LINE__, -1, m_db->GetServerName(), "%s", m_db->GetText());
        return 0;
    }
    for (int i = 0; i < count; ++i) m_db->BindInt64(nullptr, i + 1, binds[i]);
    int ok = m_db->Step(nullptr, 0);
    if (!ok) qxLogError(kSource, __LINE__, -1, m_db->GetServerName(), "%s", m_db->GetText());
    m_db->Finalize();
    return ok;
}

void CacheDbMgr::Rollback() { HandleTransaction(nullptr, "ROLLBACK TRANSACTION"); }

int CacheDbMgr::ClearAll(int scope, int withDashboards) {
    if (!m_db || IsStopped()) return 0;
    if (scope == 0) {
        if (!m_db->Prepare(nullptr, "SELECT COUNT(*) FROM snapshot_monitors") || !m_db->Step(nullptr, 0)) {
            qxLogError(kSource, __LINE__, -1, m_db->GetServerName(), "%s", m_db->GetText());
            m_db->Finalize();
            return 0;
        }
        int rows = m_db->GetLastResult() == SQLITE_ROW ? m_db->GetInt(nullptr, 0) : 0;
        m_db->Finalize();
        // Nothing cached: nothing to do.
        if (rows == 0) return 0;
    }
    if (!HandleTransaction(nullptr, "BEGIN IMMEDIATE TRANSACTION")) return 0;
    if (IsStopped()) {
        Rollback();
        return 0;
    }
    int ok = 1;
    if (scope == 0) ok = Run("DELETE FROM snapshot_monitors", nullptr, 0);
    if (ok && (scope == 2 || withDashboards))
        ok = Run("DELETE FROM dashboard_mysql", nullptr, 0) && Run("DELETE FROM dashboard_system", nullptr, 0);
    if (!ok) {
        Rollback();
        return 0;
    }
    if (!HandleTransaction(nullptr, "END TRANSACTION")) {
        Rollback();
        return 0;
    }
    return 1;
}

int CacheDbMgr::PurgeResolvedMonitors(int64_t limit, int) {
    if (!m_db) return 0;
    const int64_t binds[] = {limit};
    return Run("DELETE FROM resolved_monitors WHERE ts_id < ?", binds, 1);
}

int CacheDbMgr::DeleteResolvedMonitor(int gid, int cid) {
    if (!m_db) return 0;
    if (gid && cid) {
        const int64_t binds[] = {gid, cid};
        return Run("DELETE FROM resolved_monitors WHERE gid = ? AND cid = ?", binds, 2);
    }
    if (gid) {
        const int64_t binds[] = {gid};
        return Run("DELETE FROM resolved_monitors WHERE gid = ?", binds, 1);
    }
    if (cid) {
        const int64_t binds[] = {cid};
        return Run("DELETE FROM resolved_monitors WHERE cid = ?", binds, 1);
    }
    return Run("DELETE FROM resolved_monitors", nullptr, 0);
}
