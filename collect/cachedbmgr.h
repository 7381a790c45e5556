// CacheDbMgr: the one access object of a monitored server's cache database (cache.data): the
// last evaluation of its counters, the dashboard texts per collection and the per-counter values
// per collection (resolved_monitors). Short-lived: built for one operation, used, deleted (a
// notifier keeps one from round to round for its cache clear).
//
// Writers serialize through "BEGIN IMMEDIATE TRANSACTION" and the busy time-out; a write that
// fails is rolled back as a whole. The stop event (optional, not owned) is tested before each
// step of a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/qxfile.h"
#include "src/qxreadslot.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxDictionary;
class qxEvent;
class qxSQLite;

// One row of resolved_monitors to write: the collection time, the counter and its value text
// (a JSON member list made by the counter evaluation).
struct ResolvedMonitorRow {
    int64_t timestamp;
    int gid;
    int cid;
    const char* value;
};

// A value of the dictionary GetResolvedMonitorValues fills: the number of counters of one
// collection time and their objects as a JSON list without brackets.
struct ResolvedMonitorValues {
    int count = 0;
    qxString text;
};

class CacheDbMgr {
public:
    // Opens "<server directory>/cache.data" with a busy time-out of 30000 ms when shortTimeout
    // is non-zero (the dashboard pages), else 300000 ms. A file that cannot be opened leaves
    // the object closed (IsOpen 0).
    explicit CacheDbMgr(const ConnectionDetails& server, qxEvent* stop = nullptr, int shortTimeout = 0);
    ~CacheDbMgr();
    CacheDbMgr(const CacheDbMgr&) = delete;
    CacheDbMgr& operator=(const CacheDbMgr&) = delete;

    // 1 when the database is open; every user skips the cache otherwise.
    int IsOpen();
    // For an object kept open from round to round (a notifier's): its close leaves the
    // checkpoint to the writers' commits (a file replaced meanwhile never loses the new file's
    // WAL to it), and ReleaseMemory gives its page cache back between the uses.
    void KeepOpenBetweenUses();
    void ReleaseMemory();
    // The file the object opened (empty when it did not open).
    const qxFileIdentity& GetFile() const { return m_file; }
    // 1 when the stop event is set and signalled.
    int IsStopped();
    // Runs one statement on db (the object's own when null), kept prepared on a connection of
    // the object's own (qxSQLite::RunKept: statement is a literal). 1 or 0.
    int HandleTransaction(qxSQLite* db, const char* statement);
    // Stores an evaluation text in one transaction. timestamp 0: the snapshot row's column of
    // the mode (0 metric_now, 1 metric_diff, 6 metric_basetime; the row is made with the other
    // two empty). Otherwise the dashboard row of that collection time (isSystem: dashboard_system,
    // else dashboard_mysql): mode 0 replaces its now text, any other mode its diff text, the
    // other text is kept. Nothing is written when the stop event is signalled. 1 or 0.
    int SaveEvaluation(const qxString& text, int mode, int isSystem, int64_t timestamp);
    // The snapshot text of the mode into out (unchanged when there is no row). 1 or 0.
    int GetMonitorSnapshot(qxString& out, int mode);
    // Runs one fixed statement text (never one built from input). 1 or 0.
    int ExecuteStatement(const qxString& sql);
    // Writes the rows' values into value_now (mode 0) or value_diff (any other mode) through one
    // prepared INSERT OR IGNORE stepped per row, all in one transaction; a row already stored is
    // kept. The stop event is tested between rows. 1, or 0 with nothing written.
    int InsertResolvedMonitors(int mode, const ResolvedMonitorRow* rows, size_t count);
    // The non-empty values of mode 0 (value_now) or 1 (value_diff) of the counters counterIds
    // (integers joined by ","; any other text is refused) of group 24 (group24 non-zero) or 23
    // between fromTs and toTs (Unix seconds as text, both included). out gets per time key
    // "%lld" a ResolvedMonitorValues: {"C":"<cid>", <value>,"TS":"<ts>"} for its first counter
    // and ,{"C":"<cid>", <value>} for each further one. out must free its values with
    // qxDictionary::DeleteEntry (the values are typed). 1 or 0.
    int GetResolvedMonitorValues(int mode, int group24, qxDictionary& out, const qxString& fromTs,
                                 const qxString& toTs, const qxString& counterIds);
    // Adds to missing (key and value the same text) every key "gid_cid" of wanted that has no
    // non-empty value of the mode (0 value_now, else value_diff) between the last and the first
    // of timestamps (newest first); missing must free its values with qxDictionary::DeleteEntry
    // (they are qxStrings). 0 when stopped or on failure.
    int GetResolvedMonitorIds(int mode, qxDictionary& wanted, const int64_t* timestamps, int count,
                              qxDictionary& missing, qxEvent* stop);
    // In one transaction: scope 0 deletes snapshot_monitors (returning 0 at once, with nothing
    // done, when it holds no row); scope 2 or withDashboards non-zero empties dashboard_mysql
    // and dashboard_system. resolved_monitors is not touched. 1 or 0.
    int ClearAll(int scope, int withDashboards);
    // Deletes the resolved-monitor rows and the dashboard rows older than limit (a collection
    // time, Unix seconds) in one transaction. flag is the caller's and not used here. 1 or 0.
    int PurgeResolvedMonitors(int64_t limit, int flag = 0);
    // Deletes the resolved-monitor rows of counter (gid, cid); cid 0: of every counter of group
    // gid; gid 0: of counter cid in any group; (0, 0): every row. 1 or 0.
    int DeleteResolvedMonitor(int gid, int cid);

private:
    int Run(const char* sql, const int64_t* binds, int count);
    void Rollback();
    // BEGIN IMMEDIATE; 0 when it fails or the stop event is signalled (then nothing is open).
    int Begin();
    // END, rolled back when it fails. 1 or 0.
    int End();
    void LogError(int line);
    int SaveSnapshot(const qxString& text, int mode);
    int SaveDashboard(const qxString& text, int mode, int isSystem, int64_t timestamp);

    qxEvent* m_stop;
    // A page's reader holds a slot of the file while it is open (given back after the
    // destructor's body has closed the connection).
    qxReadSlot m_slot;
    qxSQLite* m_db = nullptr;
    qxFileIdentity m_file;
};
