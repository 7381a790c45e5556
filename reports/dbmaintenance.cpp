// DbMaintenance: rebuild (VACUUM) of a server's data files, and its stop.
#include "reports/dbmaintenance.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxutil.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

const char kSource[] = "dbmaintenance";
const char kAlreadyRebuilding[] = "Ulmira is already rebuilding, please try rebuilding after sometime";
const char kNoRight[] = "You don't have sufficient permission to rebuild the data files of this server.";

// Serialises the look at a server's state with the change that claims the rebuild, so two
// requests never both start one.
std::mutex& ClaimLock() {
    // Allocated once and never freed, so a connection thread still running at process exit cannot
    // meet a destroyed mutex. The first call initialises it safely even when two threads arrive
    // together.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Connections whose rebuild a StopVacuum asked to end. The rebuild looks here before each
// statement and while VACUUM runs (progress handler), so a stop that comes between two
// statements is not lost; the interrupt ends a statement that runs.
std::mutex& StopLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
// Keyed by the raw connection pointer. This accessor does not lock, so hold StopLock while
// touching the set.
std::set<sqlite3*>& StopRequests() {
    static std::set<sqlite3*>* requests = new std::set<sqlite3*>;
    return *requests;
}
bool IsStopRequested(sqlite3* db) {
    std::lock_guard<std::mutex> guard(StopLock());
    return StopRequests().count(db) != 0;
}
void ForgetStopRequest(sqlite3* db) {
    std::lock_guard<std::mutex> guard(StopLock());
    StopRequests().erase(db);
}
// SQLite calls this on the rebuilding thread; a non-zero return aborts the running statement with
// SQLITE_INTERRUPT, the code RebuildServerFiles takes as a stop.
int OnProgress(void* db) { return IsStopRequested(static_cast<sqlite3*>(db)) ? 1 : 0; }

void (*s_stopPause)(int) = nullptr;
void StopPause(int milliseconds) {
    if (s_stopPause)
        s_stopPause(milliseconds);
    else
        usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

}  // namespace

// The position matters: m_results uses the same index, and VacuumByConnectionName judges success
// by entries 0 to 2.
const char* const DbMaintenance::kFiles[kFileCount] = {"mysql.data",  "system.data", "sniffer.data",
                                                       "udo.data",    "events.data", "cache.data"};

DbMaintenance::DbMaintenance(qxHttpRequest* request, int passThrough)
    : ObjectBase(request, passThrough), m_statement(g_MainLog, nullptr, nullptr) {
    // Results start as 1, so a file that RebuildServerFiles skips does not count as failed.
    for (int& result : m_results) result = 1;
}

// The statement object only borrows: the connection belongs to the shared record.
DbMaintenance::~DbMaintenance() { ReleaseStatement(); }

// The destructor must call this in its body: m_file is declared after m_statement and so is
// destroyed first, which would leave the statement object holding a closed connection.
void DbMaintenance::ReleaseStatement() {
    static const qxSQLiteDB kNone;
    m_statement.UseConnection(kNone, nullptr);
}

void DbMaintenance::SetStopPauseForTest(void (*pause)(int milliseconds)) { s_stopPause = pause; }

int DbMaintenance::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    DbMaintenance object(request, passThrough);
    object.SetSessionId(sessionKey);
    const qxString* action = request->GetParam("_action");
    if (action->EqualsNoCase("VacuumByConnectionName"))
        object.VacuumByConnectionName();
    else if (action->EqualsNoCase("StopVacuum"))
        object.StopVacuum();
    // Sent for an unrecognised action too, with nothing run.
    object.SendResponse();
    return 1;
}

// Returns 1 when the request is refused, with status and body already filled in, so the caller
// only has to return. An unknown server and one the user may not see get the same text.
int DbMaintenance::Refuse(int needEdit) {
    UserMgr users(m_request, m_passThrough);
    if (needEdit && !users.ValidateAction(m_sessionKey, 1)) {
        m_status.SetAs("FAILURE");
        m_body.SetAs(kNoRight);
        return 1;
    }
    ConnectionDetails record;
    if (!g_ConfigMgr || !g_ConfigMgr->GetConnectionDetails(m_serverName.GetText(), record) ||
        !users.HasServerAccessByName(m_sessionKey, m_serverName.GetText())) {
        m_status.SetAs("FAILURE");
        m_body.Sprintf("Server with '%s' name is not registered. Please select registered server",
                       m_serverName.GetText());
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", m_body.GetText());
        return 1;
    }
    return 0;
}

// On failure the status stays FAILURE even where the caller ignores the result and carries on.
int DbMaintenance::StoreState(int state) {
    if (g_ConfigMgr->StoreDataCollectionState(m_serverName.GetText(), state)) return 1;
    m_status.SetAs("FAILURE");
    qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "VacuumByConnectionName: Unable to edit connection -- %s",
               m_serverName.GetText());
    return 0;
}

void DbMaintenance::Restart(const ConnectionDetails& record) {
    if (!g_ConfigMgr->GetDisableAllDataCollection()) StartHistoryService(record);
}

int DbMaintenance::StartHistoryService(const ConnectionDetails& record) {
    return ConnectionMgr::StartServerCollection(record);
}

int DbMaintenance::StopHistoryService(const ConnectionDetails& record) {
    if (ConnectionMgr::StopServerCollection(record)) return 1;
    qxLogError(kSource, __LINE__, -1, record.name.GetText(), "StopHistoryService: %s -- %s",
               "Cannot Stop History Service", record.name.GetText());
    return 0;
}

// A collecting server goes through states 3, 1 and 0. One that was not collecting goes to 1, then
// to 4 on success, or back to its previous state when the rebuild fails or is stopped.
int DbMaintenance::VacuumByConnectionName() {
    SetContentType(kTextPlain);
    m_serverName.SetAs(*m_request->GetParam("_connname"));
    if (Refuse(1)) return 0;

    ConnectionDetails record;
    int previous = 0;
    {
        // Held only for the check and the store. After that the stored state turns other requests
        // away, so stopping collection and VACUUM run without the lock.
        std::lock_guard<std::mutex> guard(ClaimLock());
        // Read again under the lock, because the record Refuse looked at may have changed since.
        if (!g_ConfigMgr->GetConnectionDetails(m_serverName.GetText(), record)) {
            m_status.SetAs("FAILURE");
            m_body.Sprintf("Server with '%s' name is not registered. Please select registered server",
                           m_serverName.GetText());
            return 0;
        }
        previous = g_ConfigMgr->GetDataCollectionState(record);
        if (previous == kRebuilding || previous == kStoppingForRebuild) {
            m_status.SetAs("WARNING");
            m_body.SetAs(kAlreadyRebuilding);
            return 0;
        }
        // Both values are refused by the check above, so the claim holds from here on. Each later
        // exit has to store another state.
        if (!StoreState(record.is_capture == 1 ? kStoppingForRebuild : kRebuilding)) return 0;
    }
    qxString line;
    line.Sprintf("Rebuild/Vacuum Clean Thread for '%s' has been started successfully..", m_serverName.GetText());
    qxLogMsg(line.GetText());

    const int capturing = record.is_capture == 1;
    if (capturing && !StopHistoryService(record)) {
        // Collection goes on as it was.
        g_ConfigMgr->StoreDataCollectionState(m_serverName.GetText(), previous);
        Restart(record);
        m_status.SetAs("FAILURE");
        m_body.SetAs("Cannot Stop History Service");
        return 0;
    }
    // The slot belongs to the web session, not to the server, so a session already rebuilding a
    // different server is turned away here as well.
    if (g_SessionMgr && g_SessionMgr->GetSessionSlot(m_sessionKey, SessionMgr::kMaintenanceSlot)) {
        m_status.SetAs("WARNING");
        m_body.SetAs(kAlreadyRebuilding);
        g_SessionMgr->ClearSessionSlot(m_sessionKey);
        g_ConfigMgr->StoreDataCollectionState(m_serverName.GetText(), capturing ? kCollecting : previous);
        if (capturing) Restart(record);
        return 0;
    }
    // StopVacuum acts only in this state, so a collecting server's rebuild can be stopped only
    // from here on.
    if (!StoreState(kRebuilding)) {
        if (capturing) Restart(record);
        return 0;
    }

    const int visited = RebuildServerFiles(record.directoryPath.GetText());
    // Zero means a stop interrupted a file; the files after it were not touched.
    if (!visited) {
        if (capturing) {
            StoreState(kCollecting);
            Restart(record);
        } else {
            StoreState(previous);
        }
        if (g_SessionMgr) g_SessionMgr->ClearSessionSlot(m_sessionKey);
        m_body.SetAs("Rebuilding stopped");
        return 0;
    }
    // Done before the results are judged, so that a failed VACUUM does not leave the server
    // without collection.
    if (capturing) {
        StoreState(kCollecting);
        Restart(record);
    }
    // Only mysql.data, system.data and sniffer.data decide the outcome. Errors of the other three
    // files are gathered in m_error but do not change the reply.
    if (!m_results[0] || !m_results[1] || !m_results[2]) {
        m_status.SetAs("FAILURE");
        m_body.Sprintf("%s : Rebuilding failed: %s", m_serverName.GetText(), m_error.GetText());
        if (!capturing) StoreState(previous);
        line.Sprintf("Failed to rebuild databases for '%s'!", m_serverName.GetText());
        qxLogMsg(line.GetText());
        return 0;
    }
    if (!capturing) StoreState(kRebuiltWithoutCollection);
    m_body.Sprintf("%s : Rebuilt successfully!", m_serverName.GetText());
    line.Sprintf("Rebuilt databases for '%s' successfully!", m_serverName.GetText());
    qxLogMsg(line.GetText());
    return 1;
}

int DbMaintenance::RebuildServerFiles(const char* directory) {
    for (int i = 0; i < kFileCount; ++i) {
        const std::string path = std::string(directory) + "/" + kFiles[i];
        if (!FileExists(path.c_str())) continue;
        if (!OpenForVacuum(path.c_str())) continue;
        int interrupted = 0;
        if (!VacuumDatabase()) {
            m_results[i] = 0;
            // The separator goes in only from the second failure on: two failures give
            // "first\r\nsecond".
            if (m_failedFiles++) m_error.Add("\r\n");
            m_error.Add(m_statement.GetText());
            interrupted = m_statement.GetLastResult() == SQLITE_INTERRUPT;
        }
        sqlite3* db = m_file->m_db;
        // The slot is emptied first, so a stop arriving now waits for the next file instead of
        // picking up this handle.
        if (g_SessionMgr) g_SessionMgr->ClearSessionSlot(m_sessionKey);
        ReleaseStatement();
        // Must come before the handle is dropped: once the connection is closed, its address may
        // be reused by another rebuild, whose stop request would then be erased.
        ForgetStopRequest(db);
        // If StopVacuum still holds a reference, the connection closes when that one goes.
        m_file.reset();
        if (interrupted) return 0;
    }
    return 1;
}

int DbMaintenance::OpenForVacuum(const char* path) {
    auto file = std::make_shared<qxSQLiteDB>();
    // The record lends its connection: the statement object never closes it, the last holder
    // of the shared record does.
    if (!OpenSQLiteDB(path, *file, g_MainLog, 0, nullptr, m_serverName.GetText(), 0)) return 0;
    m_file = file;
    m_statement.UseConnection(*m_file, m_serverName.GetText());
    // A new connection can get the address of an earlier one, and a leftover request would end
    // this rebuild at once. Clearing after the slot is set could lose a genuine stop.
    ForgetStopRequest(m_file->m_db);
    // Called about every 1000 virtual machine instructions. Installed before the handle is
    // published, so a stop is noticed from the first moment it can be made.
    sqlite3_progress_handler(m_file->m_db, 1000, OnProgress, m_file->m_db);
    if (g_SessionMgr) g_SessionMgr->SetSessionSlot(m_sessionKey, m_file, SessionMgr::kMaintenanceSlot);
    return 1;
}

int DbMaintenance::ExecSQLiteQuery(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (!m_statement.Prepare(&stmt, sql)) {
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "ExecSQLiteQuery: Prepare failed -- %s",
                   m_statement.GetText());
        return 0;
    }
    const int ok = m_statement.Step(&stmt, 1);
    if (!ok)
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "ExecSQLiteQuery: Step failed -- %s",
                   m_statement.GetText());
    m_statement.Finalize(&stmt);
    return ok;
}

int DbMaintenance::VacuumDatabase() {
    if (!ExecSQLiteQuery("PRAGMA page_size = 4096")) return 0;
    return ExecSQLiteQuery("VACUUM");
}

int DbMaintenance::StopVacuum() {
    SetContentType(kTextPlain);
    m_serverName.SetAs(*m_request->GetParam("_connname"));
    if (Refuse(1)) return 0;
    ConnectionDetails record;
    if (!g_ConfigMgr->GetConnectionDetails(m_serverName.GetText(), record)) return 0;
    // Nothing to stop also answers 1.
    if (g_ConfigMgr->GetDataCollectionState(record) != kRebuilding || !g_SessionMgr) return 1;
    // The slot is empty before the first file is opened and between files, so the look is
    // repeated: 120 tries with 119 pauses of 1000 ms, about two minutes.
    for (int attempt = 0; attempt < 120; ++attempt) {
        if (attempt) StopPause(1000);
        // Our own reference keeps the connection open until the interrupt has returned.
        std::shared_ptr<qxSQLiteDB> file = g_SessionMgr->GetSessionSlot(m_sessionKey, SessionMgr::kMaintenanceSlot);
        if (!file || !file->m_db) continue;
        {
            std::lock_guard<std::mutex> guard(StopLock());
            // Recorded before the interrupt, which affects only statements already running; one
            // that starts later is ended by the progress handler.
            StopRequests().insert(file->m_db);
        }
        qxSQLite statement(*file, m_serverName.GetText());
        statement.Interrupt();
        return 1;
    }
    return 1;
}
