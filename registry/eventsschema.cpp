// events.data: its tables, the move of a server's events out of the old shared file, and the
// later steps.
#include <cstring>

#include "registry/configlist.h"
#include "registry/schemamigration.h"
#include "registry/schemasteps.h"
#include "src/qxjson.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"

namespace {

// Lays out the tables of events.data and upgrades older files of it. CreateEventTables makes a
// file in either layout, turns on write-ahead logging and records the current version. The step
// functions listed in EventsSchemaSteps change a file of an earlier version and record the version
// they reach. Both ways go through CreateEventTableSet: the 5.57 step calls it inside its
// transaction, before it imports the old events. That step also leaves its outcome in two flags of
// the ConfigList it is given.
const char kFile[] = "events.data";

// AUTOINCREMENT keeps SQLite from giving the id of a deleted group to a new one, so events still
// carrying the old group_id do not end up under another group.
const char kGroupMaster[] =
    "CREATE TABLE IF NOT EXISTS [group_master] ([group_id] INTEGER PRIMARY KEY AUTOINCREMENT, "
    "[grp] VARCHAR(255))";

// The first nine columns are those of the layout the old shared file had; 6.22 and 8.3 add
// the other four to files of that layout.
const char kCounterMasterOld[] =
    "CREATE TABLE IF NOT EXISTS [counter_master] ([group_id] INTEGER(5) NOT NULL DEFAULT 0, "
    "[counter_id] INTEGER(5) NOT NULL DEFAULT 0, [name] VARCHAR(255), [sampling_time_frame] VARCHAR(255), "
    "[threshold] VARCHAR(255), [mail_alert] VARCHAR(10) NOT NULL DEFAULT '', "
    "[down_count_override] INTEGER(5) NOT NULL DEFAULT 0, [notify_stable_override] VARCHAR(10) NOT NULL DEFAULT '', "
    "[counter_level_mail_to] VARCHAR(255), PRIMARY KEY([counter_id],[group_id]))";

// Must stay equal to kCounterMasterOld plus the columns of 6.22 and 8.3. A file made from this
// text has them already, and SQLite refuses to add a column twice.
const char kCounterMaster[] =
    "CREATE TABLE IF NOT EXISTS [counter_master] ([group_id] INTEGER(5) NOT NULL DEFAULT 0, "
    "[counter_id] INTEGER(5) NOT NULL DEFAULT 0, [name] VARCHAR(255), [sampling_time_frame] VARCHAR(255), "
    "[threshold] VARCHAR(255), [mail_alert] VARCHAR(10) NOT NULL DEFAULT '', "
    "[down_count_override] INTEGER(5) NOT NULL DEFAULT 0, [notify_stable_override] VARCHAR(10) NOT NULL DEFAULT '', "
    "[counter_level_mail_to] VARCHAR(255), [notify_till_stable_override] VARCHAR(10) NOT NULL DEFAULT '', "
    "[reminder_interval_override] INTEGER(5) NOT NULL DEFAULT 0, [counter_level_mail_to_warning] VARCHAR(255), "
    "[counter_level_mail_to_critical] VARCHAR(255), PRIMARY KEY([counter_id],[group_id]))";

// Has the three JSON columns of 8.4 from the start, but not critical_mail_sent and
// warning_mail_sent: 8.3 adds those and 8.4 reads them.
const char kEvents[] =
    "CREATE TABLE IF NOT EXISTS [events] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
    "[first_seen] INTEGER NOT NULL, [last_seen] INTEGER NOT NULL, [down_count] INTEGER(5) NOT NULL DEFAULT 0, "
    "[group_id] INTEGER(5) NOT NULL DEFAULT 0, [counter_id] INTEGER(5) NOT NULL DEFAULT 0, "
    "[type] INTEGER NOT NULL DEFAULT 0, [value] VARCHAR(255), [alert_cnt] VARCHAR(255) NOT NULL DEFAULT '', "
    "[smtp_alert_cnt] INTEGER(5) NOT NULL DEFAULT 0, [snmp_alert_cnt] INTEGER(5) NOT NULL DEFAULT 0, "
    "[ignored_timestamp] INTEGER NOT NULL DEFAULT 0, [critical_sent] VARCHAR(500), [warning_sent] VARCHAR(500), "
    "[recovery_owed] VARCHAR(500))";

// With group_id leading, the index serves lookups by group alone as well as the group and counter
// join of 8.4.
const char kEventIdx[] = "CREATE INDEX IF NOT EXISTS 'event_idx' ON [events]([group_id], [counter_id])";
const char kFirstSeenIdx[] = "CREATE INDEX IF NOT EXISTS 'event_firstseen_idx' ON [events]([first_seen])";
const char kLastSeenIdx[] = "CREATE INDEX IF NOT EXISTS 'event_lastseen_idx' ON [events]([last_seen])";

// The tables and indexes without the journal mode and the version.
int CreateEventTableSet(qxSQLite& db, int oldLayout) {
    // The indexes come last because they name columns of events, which has to exist by then.
    const char* const statements[] = {schema::kCreateSchemaVersionSql, kGroupMaster,
                                      oldLayout ? kCounterMasterOld : kCounterMaster,
                                      kEvents, kEventIdx, kFirstSeenIdx, kLastSeenIdx};
    // The final 1 stops at the first statement that fails; a 0 there would run the rest
    // regardless.
    return schema::RunStatements(db, statements, sizeof statements / sizeof statements[0], 1);
}

// 5.57: the server's own events file, filled with its events from the old shared file. The
// old file is attached before the transaction and detached after it on every path (SQLite
// refuses both inside one); tables, import and version commit together.
int Events5_57(ConfigList& list, qxSQLite& db) {
    // SQLite cannot switch to WAL inside a transaction, so this precedes BeginTransaction. The
    // result is not checked: the step goes on in whatever mode the file has.
    ConfigList::ExecSQLiteQuery(db, "PRAGMA journal_mode = WAL");
    int hasOldEvents = list.IsEventDbExists();
    int attached = 0;
    int ok = 1;
    if (hasOldEvents) {
        qxString oldPath;
        list.GetConfigFilePath("events.data", oldPath);
        sqlite3_stmt* stmt = nullptr;
        // The path is bound rather than pasted into the text, so a quote in it cannot break the
        // statement. attached is 1 only when all three calls worked, and the DETACH further down
        // depends on it.
        attached = db.Prepare(&stmt, "ATTACH DATABASE ? AS oldevents") &&
                   db.BindText(&stmt, 1, oldPath) == SQLITE_OK && db.Step(&stmt, 0);
        if (!attached) ConfigList::LogSQLiteError(db, __LINE__);
        db.Finalize(&stmt);
        ok = attached;
    } else {
        // A version that calls for the import but no old events to take it from.
        qxLogError(schema::kSource, __LINE__, -1, nullptr,
                   "Unable to import old events into %s: the old events.data holds no events table",
                   db.GetDBPath());
        ok = 0;
    }
    // When this fails, neither commit nor rollback runs, but the old file is still detached.
    if (ok) ok = schema::BeginTransaction(db);
    if (ok) {
        // The 1 asks for the nine-column counter_master, which 6.22 and 8.3 can then extend. Any
        // part that fails, or a FailPoint that returns nonzero, leads to the rollback, so the file
        // never holds 5.57 without the imported events.
        ok = CreateEventTableSet(db, 1) && list.ImportOldEvents(db) &&
             ConfigList::SetSchemaVersion(db, "5", "57") && !schema::FailPoint(kFile, "5.57", "commit");
        if (ok) {
            ok = schema::EndTransaction(db);
        } else {
            schema::RollbackTransaction(db);
        }
    }
    if (attached) ConfigList::ExecSQLiteQuery(db, "DETACH DATABASE oldevents");
    // One call sets exactly one of the two flags, also when the old file had no events table or
    // could not be attached.
    if (ok) {
        list.m_oldEventsImported = 1;
    } else {
        list.m_oldEventsImportFailed = 1;
    }
    return ok;
}

int Events6_22(ConfigList&, qxSQLite& db) {
    // SQLite adds a NOT NULL column only with a default that is not null; rows already there read
    // as '' and 0.
    static const char* const k[] = {
        "ALTER TABLE [counter_master] ADD `notify_till_stable_override` VARCHAR(10) NOT NULL DEFAULT ''",
        "ALTER TABLE [counter_master] ADD `reminder_interval_override`  INTEGER(5) NOT NULL DEFAULT 0",
    };
    return schema::StrictStep(db, k, 2, "6", "22");
}

int Events8_3(ConfigList&, qxSQLite& db) {
    // The default of 0 in the two events columns matters later: SmtpSent in 8.4 takes 0 as no
    // count of its own and falls back on the SMTP alert count.
    static const char* const k[] = {
        "ALTER TABLE [events] ADD critical_mail_sent INTEGER DEFAULT 0 ",
        "ALTER TABLE [events] ADD warning_mail_sent INTEGER DEFAULT 0 ",
        "ALTER TABLE [counter_master] ADD counter_level_mail_to_warning VARCHAR(255) ",
        "ALTER TABLE [counter_master] ADD counter_level_mail_to_critical VARCHAR(255) ",
    };
    return schema::StrictStep(db, k, 4, "8", "3");
}

// {"SMTP": n} as compact JSON with its line feed.
void SmtpSent(int sent, int smtpAlerts, qxString& out) {
    qxJson json;
    // A count of its own wins; otherwise any SMTP alert counts as one. Sent 3 with 5 alerts gives
    // 3, sent 0 with 5 alerts gives 1, and 0 with 0 gives 0.
    json.SetInt("SMTP", sent != 0 ? sent : (smtpAlerts >= 1 ? 1 : 0));
    json.GetText(out);
}

// 8.4: per-channel alert counts as JSON texts. Columns a file already has (the 5.57 layout has
// all three) are not added again.
int Events8_4(ConfigList&, qxSQLite& db) {
    static const char* const kColumns[][2] = {
        {"alert_cnt", "ALTER TABLE [events] ADD alert_cnt VARCHAR(500) DEFAULT '' "},
        {"critical_sent", "ALTER TABLE [events] ADD critical_sent VARCHAR(500) DEFAULT '' "},
        {"warning_sent", "ALTER TABLE [events] ADD warning_sent VARCHAR(500) DEFAULT '' "},
    };
    for (const auto& column : kColumns) {
        if (ConfigList::IsColumnExists(db, "events", column[0])) continue;
        if (!ConfigList::ExecSQLiteQuery(db, column[1])) return 0;
    }

    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* select = nullptr;
    // Only events with a down_count above 0 whose counter has mail_alert 'Yes' are converted; the
    // others, and events without a counter row, keep what their columns hold.
    if (!db.Prepare(&update, "UPDATE [events] SET alert_cnt = ?,critical_sent= ?,warning_sent= ? where  id=?") ||
        !db.Prepare(&select,
                    "SELECT id, smtp_alert_cnt, snmp_alert_cnt,critical_mail_sent,warning_mail_sent from "
                    "events e, counter_master c where down_count > 0 and c.group_id =e.group_id and "
                    "c.counter_id =e.counter_id and c.mail_alert='Yes'")) {
        ConfigList::LogSQLiteError(db, __LINE__);
        db.Finalize(&update);
        db.Finalize(&select);
        return 0;
    }
    int ok = 1;
    qxString alertCount, criticalSent, warningSent;
    while (ok) {
        // Step succeeds both on a row and at the end of the rows, so GetLastResult tells the two
        // apart below. The UPDATE runs while this SELECT is open on the same table; it changes no
        // column the SELECT filters or joins on.
        if (!db.Step(&select, 0)) {
            ConfigList::LogSQLiteError(db, __LINE__);
            ok = 0;
            break;
        }
        if (db.GetLastResult() != SQLITE_ROW) break;
        int64_t id = db.GetInt64(&select, 0);
        int smtp = db.GetInt(&select, 1);
        int snmp = db.GetInt(&select, 2);
        int critical = db.GetInt(&select, 3);
        int warning = db.GetInt(&select, 4);
        // With smtp 2, snmp 1, critical 0 and warning 4, alert_cnt gets SMTP 2 and SNMP 1,
        // critical_sent gets SMTP 1 and warning_sent gets SMTP 4.
        qxJson counts;
        counts.SetInt("SMTP", smtp);
        counts.SetInt("SNMP", snmp);
        counts.GetText(alertCount);
        SmtpSent(critical, smtp, criticalSent);
        SmtpSent(warning, smtp, warningSent);
        ok = db.BindText(&update, 1, alertCount) == SQLITE_OK &&
             db.BindText(&update, 2, criticalSent) == SQLITE_OK &&
             db.BindText(&update, 3, warningSent) == SQLITE_OK &&
             db.BindInt64(&update, 4, id) == SQLITE_OK && db.Step(&update, 0);
        if (!ok) ConfigList::LogSQLiteError(db, __LINE__);
        // SQLite takes new bindings only after a reset, so the next row needs this.
        db.Reset(&update);
    }
    db.Finalize(&select);
    db.Finalize(&update);
    // One row that fails keeps 8.4 from being recorded.
    return ok && ConfigList::SetSchemaVersion(db, "8", "4");
}

}  // namespace

// Call it outside a transaction, because of the switch to WAL. The version is written last, so a
// creation that breaks off does not pass for a finished one.
int CreateEventTables(qxSQLite& db, int oldLayout) {
    if (!CreateEventTableSet(db, oldLayout)) return 0;
    if (!ConfigList::ExecSQLiteQuery(db, "PRAGMA journal_mode = WAL")) return 0;
    return ConfigList::WriteCurrentSchemaVersion(db);
}

// Runs in ascending order up to the zero entry. 5.57 manages its own transaction because ATTACH
// and DETACH cannot run inside one; 8.4 reads columns that 8.3 adds.
const SchemaStep EventsSchemaSteps[] = {
    {5.57, Events5_57, kStepOwnTransaction},
    {6.22, Events6_22, kStepDefault},
    {8.3, Events8_3, kStepDefault},
    {8.4, Events8_4, kStepDefault},
    {0, nullptr, 0},
};
