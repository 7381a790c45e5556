// ConnectionMgr: clearing a server's sniffed query data and its long-running-query log.
#include <sys/stat.h>

#include <string>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"
#include "web/usermgr.h"

namespace {

// Judges whether a record's long-running-query watch can work with its kind of sniffer, and
// empties a server's sniffer.data SQLite file. The clearing goes from permission and lookup to a
// check of the file, then deletes the snapshot, master, replaced-query and long-query rows in one
// transaction, so they go together or stay together. Failures after the open share a helper that
// rolls back where needed, closes the database and fills the reply. The clearing returns 1 on
// refusal as well as on success; m_status carries the difference.
const char kSource[] = "connectionmgr";
const char kClearFailed[] = "Error occured while clearing sniffer data!!";

}  // namespace

const char ConnectionMgr::kLongQueryWatchRefused[] =
    "The long-running statement watch runs with the Processlist sniffer only: the Performance Schema and "
    "MySQL Proxy sniffers do not watch running statements. Choose the Processlist sniffer, or turn the watch off.";

// Returns null when the record may be saved, else the refusal text, which is static and must not
// be freed. A sniffer_status of 1, sniffer_is_processlist of 0 and the watch at 1 are refused. If
// stored holds the same three values the record passes, but a stored sniffer_is_processlist of 2
// would not excuse it, since the kind has changed.
const char* ConnectionMgr::RefusedLongQueryWatch(const ConnectionDetails& record, const ConnectionDetails* stored) {
    auto unwatched = [](const ConnectionDetails& r) {
        return r.sniffer.sniffer_status == 1 && r.sniffer.sniffer_is_processlist != 1 &&
               r.sniffer.sniffer_ismonitor_longquery == 1;
    };
    if (!unwatched(record)) return nullptr;
    // A record stored so before the check existed may still be saved unchanged in this respect.
    if (stored && unwatched(*stored) && stored->sniffer.sniffer_is_processlist == record.sniffer.sniffer_is_processlist)
        return nullptr;
    return kLongQueryWatchRefused;
}

int ConnectionMgr::ClearSnifferData() {
    SetContentType(kTextPlain);
    const char* name = m_request->GetParam("name")->GetText();
    if (!RequireEditRight(name)) return 1;
    UserMgr users(nullptr, 0);
    ConnectionDetails record;
    // An inaccessible server gets the same answer as a missing one, so the reply does not reveal
    // that it exists.
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(name, record) || !users.HasServerAccess(m_sessionKey, &record)) {
        qxLogError(kSource, __LINE__, -1, name, "ClearSnifferData: Connection with name '%s' not found", name);
        m_status.SetAs("FAILURE");
        m_body.Add("Connection with the specified name is not present");
        return 1;
    }
    const std::string path = std::string(record.directoryPath.GetText()) + "/sniffer.data";
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        qxLogError(kSource, __LINE__, -1, name, "ClearSnifferData: Unable to clear sniffer data for '%s' -- no data available",
                   name);
        m_status.SetAs("FAILURE");
        m_body.Add("There is no sniffed data to clear!!");
        return 1;
    }
    qxSQLite db(g_MainLog, nullptr, name);
    if (!db.Open(path.c_str(), 1, 300000)) {
        qxLogError(kSource, __LINE__, -1, name, "ClearSnifferData: Unable to clear sniffer data for '%s' -- %s", name,
                   db.GetErrorText());
        m_status.SetAs("FAILURE");
        m_body.Add(kClearFailed);
        return 1;
    }
    qxString error;
    // The rollback reuses error, so callers log its text before they call this.
    auto fail = [&](int rollback) {
        if (rollback) db.Exec("ROLLBACK TRANSACTION", error);
        db.Close();
        m_status.SetAs("FAILURE");
        m_body.Add(kClearFailed);
        return 1;
    };
    // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here, before a
    // row is deleted. No transaction has begun when this fails, hence fail(0).
    if (!db.Exec("BEGIN IMMEDIATE TRANSACTION", error)) {
        qxLogError(kSource, __LINE__, -1, name, "ClearSnifferData: Unable to clear sniffer data for '%s' -- %s", name,
                   error.GetText());
        return fail(0);
    }
    for (const char* sql : {"DELETE FROM [query_snapshot]", "DELETE FROM [query_master]",
                            "DELETE FROM [replaced_query_master]", "DELETE FROM [replaced_query_details]"}) {
        if (!db.Exec(sql, error)) {
            qxLogError(kSource, __LINE__, -1, name, "ClearSnifferData: Unable to clear sniffer data for '%s' -- %s", name,
                       error.GetText());
            return fail(1);
        }
    }
    if (!db.Exec("DELETE from long_query_log", error)) {
        qxLogError(kSource, __LINE__, -1, name, "DeleteLongQueryLog: Unable to execute SQLite query - %s", error.GetText());
        qxLogError(kSource, __LINE__, -1, name, "ClearSnifferData: Unable to delete long query log %s", name);
        return fail(1);
    }
    // A commit refused as busy leaves the SQLite transaction open, so this failure needs the
    // rollback too.
    if (!db.Exec("END TRANSACTION", error)) {
        qxLogError(kSource, __LINE__, -1, name, "ClearSnifferData: Unable to clear sniffer data for '%s' -- %s", name,
                   error.GetText());
        return fail(1);
    }
    db.Close();
    m_body.Add("Sniffer data cleared successfully!");
    return 1;
}
