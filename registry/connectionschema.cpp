// connection.data: the migration steps. Up to 4.51 the file holds one row with one column per
// setting (the column layout); 4.6 turns it into one key/value row per setting.
#include <atomic>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "registry/connectionmgr.h"
#include "registry/schemamigration.h"
#include "registry/schemasteps.h"
#include "registry/secretreencoding.h"
#include "src/qxlogger.h"
#include "src/qxmysql.h"
#include "src/qxsqlite.h"

namespace {

using schema::kSource;
using schema::StrictStep;
using schema::TolerantStep;

// Passed to schema::FailPoint by step 4.6, next to the version text, to tell which file and step
// the call belongs to.
const char kFile[] = "connection.data";

// Replacement for the master lookup of step 4.51. Null means FindMasterHosts is used. It is atomic
// so that setting it on one thread while a migration reads it on another is no data race.
std::atomic<FindMasterHostsFunction> s_findMasterHosts{nullptr};

// Works on a real array in scope, not on a pointer, whose size would give a wrong count. The cast
// gives the step helpers a plain int instead of a size_t.
#define COUNT(a) static_cast<int>(sizeof(a) / sizeof((a)[0]))

// --- The column layout ---

int Connection1_1(ConfigList&, qxSQLite& db) {
    // SQLite adds a NOT NULL column to an existing table only with a default that is not NULL, so
    // each NOT NULL column in these steps has one. The rows already in the table read that default
    // afterwards.
    static const char* const k[] = {
        "ALTER TABLE [server_names] ADD [query_capture_interval] INTEGER(11) DEFAULT 0 NOT NULL"};
    // The two strings are the version 1.1 split at the point. They have to agree with the number
    // beside this function in ConnectionSchemaSteps. This step goes through TolerantStep, while
    // the later statement lists use StrictStep.
    return TolerantStep(db, k, COUNT(k), "1", "1");
}

// An existing row gets authtype_system 0 from the default, the value that step 1.52 later looks
// for. The three BLOB columns have no default and start as NULL.
int Connection1_12(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {
        "ALTER TABLE [server_names] ADD [authtype_system] INTEGER(5) DEFAULT 0",
        "ALTER TABLE [server_names] ADD [publickey_system] BLOB",
        "ALTER TABLE [server_names] ADD [privatekey_system] BLOB",
        "ALTER TABLE [server_names] ADD [passphrase_system] BLOB",
    };
    return StrictStep(db, k, COUNT(k), "1", "12");
}

int Connection1_52(ConfigList&, qxSQLite& db) {
    // Turns the 0 that 1.12 gave to existing rows into 2. Other values stay, and so does a NULL,
    // because NULL = 0 is not true in SQL. The column default itself remains 0.
    static const char* const k[] = {"UPDATE [server_names] SET [authtype_system] = 2 where authtype_system = 0"};
    return StrictStep(db, k, COUNT(k), "1", "52");
}

int Connection2_0(ConfigList&, qxSQLite& db) {
    // The UPDATE has to come last, since it fills two columns that the statements above it create.
    // A row with host 'db1' ends with host_system and host_tunnel both 'db1'. is_tunnel stays 0,
    // so copying the host does not switch the tunnel on.
    static const char* const k[] = {
        "ALTER TABLE [server_names] ADD [is_tunnel] INTEGER(5) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [host_tunnel] VARCHAR(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [host_system] VARCHAR(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [username_tunnel] VARCHAR(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [authtype_tunnel] INTEGER(5) DEFAULT 0",
        "ALTER TABLE [server_names] ADD [password_tunnel] VARCHAR(255)",
        "ALTER TABLE [server_names] ADD [publickey_tunnel] BLOB",
        "ALTER TABLE [server_names] ADD [privatekey_tunnel] BLOB",
        "ALTER TABLE [server_names] ADD [passphrase_tunnel] BLOB",
        "ALTER TABLE [server_names] ADD [port_tunnel] INTEGER(5) DEFAULT 22",
        "ALTER TABLE [server_names] ADD [same_as_tunnel] INTEGER(5) DEFAULT 0 NOT NULL",
        "UPDATE [server_names] SET [host_system] = [host], [host_tunnel] = [host]",
    };
    return StrictStep(db, k, COUNT(k), "2", "0");
}

int Connection2_5(ConfigList&, qxSQLite& db) {
    // The closing UPDATE depends on is_sshneeded, added earlier in the same list. Rows whose
    // server_os is 'linux' get 1, and the others keep the default 0.
    static const char* const k[] = {
        "ALTER TABLE [server_names] ADD [fileread_directorsftp] INTEGER(11) DEFAULT 1 NOT NULL",
        "ALTER TABLE [server_names] ADD [is_sshneeded] INTEGER(11) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [ismysql_516] INTEGER(11) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [slowquery_logpath] varchar(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [slowquery_destination] varchar(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [slowquery_logstatus] INTEGER(11) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [slowquery_longquerytime] INTEGER(11) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [slowquery_logqueriesnotusingindexes] INTEGER(5) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [generalquery_logpath] varchar(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [generalquery_logdestination] varchar(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [generalquery_logstatus] INTEGER(11) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_status] INTEGER(11) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_interval] INTEGER(11) DEFAULT 2 NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_purgelimit] INTEGER(11) DEFAULT 86400 NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_user] varchar(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_host] varchar(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_timetaken] INTEGER(11) DEFAULT 2 NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_query] varchar(255) DEFAULT 'select' NOT NULL",
        "UPDATE [server_names] SET [is_sshneeded] = 1 WHERE [server_os] = 'linux' ",
    };
    return StrictStep(db, k, COUNT(k), "2", "5");
}

int Connection2_9(ConfigList&, qxSQLite& db) {
    // The default 0 also covers rows that existed before the column, so no UPDATE is needed to
    // satisfy NOT NULL.
    static const char* const k[] = {"ALTER TABLE [server_names] ADD [base_time] INTEGER(11) DEFAULT 0 NOT NULL"};
    return StrictStep(db, k, COUNT(k), "2", "9");
}

int Connection3_0(ConfigList&, qxSQLite& db) {
    // The 1 in sniffer_is_processlist applies to existing servers too, and the proxy port and host
    // get usable values even where no proxy was ever set.
    static const char* const k[] = {
        "ALTER TABLE [server_names] ADD [sniffer_is_processlist] INTEGER(11) DEFAULT 1 NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_proxy_port] INTEGER(11) DEFAULT 4040 NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_proxy_host] VARCHAR(255) DEFAULT 'localhost' NOT NULL",
    };
    return StrictStep(db, k, COUNT(k), "3", "0");
}

int Connection3_5(ConfigList&, qxSQLite& db) {
    // errfileread_directorsftp defaults to 1, as fileread_directorsftp did in 2.5, while the two
    // status columns start at 0.
    static const char* const k[] = {
        "ALTER TABLE [server_names] ADD [is_sendtrap] INT(5) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [errorlog_status] INTEGER DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [errfileread_directorsftp] INTEGER(11) DEFAULT 1 NOT NULL",
        "ALTER TABLE [server_names] ADD [mysqlerr_logpath] VARCHAR(255) DEFAULT '' NOT NULL",
    };
    return StrictStep(db, k, COUNT(k), "3", "5");
}

// The mail interval turns from seconds into a number of collection intervals. An interval below
// 1 counts as the collection default of 300 seconds, so the result is never NULL.
int Connection3_6(ConfigList&, qxSQLite& db) {
    // With integer values the division drops the remainder: 3600 over 300 gives 12, and 100 over
    // 300 gives 0. A capture_interval of 0 is taken as 300, so 3600 again gives 12. The UPDATE
    // must run once per file, because a second pass would divide the 12 again and leave 0. The
    // parentheses mark the two adjacent literals as one array element, so COUNT gives 3.
    static const char* const k[] = {
        "ALTER TABLE [server_names] ADD [notify_down_count] INTEGER(5) DEFAULT 5 NOT NULL",
        "ALTER TABLE [server_names] ADD [notify_back_up] INTEGER(5) DEFAULT 0 NOT NULL",
        ("UPDATE [server_names] SET [min_sendmail_interval]=[min_sendmail_interval]/"
         "(CASE WHEN [capture_interval] < 1 THEN 300 ELSE [capture_interval] END)"),
    };
    return StrictStep(db, k, COUNT(k), "3", "6");
}

int Connection3_61(ConfigList&, qxSQLite& db) {
    // Existing servers get 0 for sniffer_ismonitor_longquery, so the 10 in sniffer_longquery_time
    // is a preset beside a setting that starts at 0.
    static const char* const k[] = {
        "ALTER TABLE [server_names] ADD [tags] VARCHAR(255) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_ismonitor_longquery] INTEGER(5) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_longquery_action] INTEGER(5) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_longquery_time] INTEGER(5) DEFAULT 10 NOT NULL",
        "ALTER TABLE [server_names] ADD [notify_server_restart] INTEGER(5) DEFAULT 0 NOT NULL",
    };
    return StrictStep(db, k, COUNT(k), "3", "61");
}

int Connection3_65(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {"ALTER TABLE [server_names] ADD [sniffer_ignoreuser] VARCHAR(255) DEFAULT '' NOT NULL"};
    return StrictStep(db, k, COUNT(k), "3", "65");
}

int Connection3_71(ConfigList&, qxSQLite& db) {
    static const char* const k[] = {"ALTER TABLE [server_names] ADD [deadlockmonitor_status] INTEGER DEFAULT 0 NOT NULL"};
    return StrictStep(db, k, COUNT(k), "3", "71");
}

int Connection4_5(ConfigList&, qxSQLite& db) {
    // master_server has to exist before 4.51, which writes the list of masters into it.
    static const char* const k[] = {
        "ALTER TABLE [server_names] ADD [group_configuration] VARCHAR(10) DEFAULT '' NOT NULL",
        "ALTER TABLE [server_names] ADD [sniffer_ismonitor_lockedquery] INTEGER(5) DEFAULT 0 NOT NULL",
        "ALTER TABLE [server_names] ADD [master_server] VARCHAR(255) DEFAULT 0 NOT NULL",
    };
    return StrictStep(db, k, COUNT(k), "4", "5");
}

// 4.51: the masters of a replication server, asked of the server itself. The file is still in
// the column layout, so the list goes into its master_server column, which 4.6 carries to id 72.
// An unreachable server leaves the column as it is; the step succeeds either way.
int Connection4_51(ConfigList&, qxSQLite& db) {
    // Set to null at first and used for two statements in turn, the SELECT and later the UPDATE.
    // The first is finalized before the second is prepared.
    sqlite3_stmt* stmt = nullptr;
    // One row is expected, so the SELECT has no WHERE. If it cannot be prepared, the step returns
    // 0 and the version is not set.
    if (!db.Prepare(&stmt,
                    "SELECT  name, is_repl, host, username, password, port, is_tunnel, host_tunnel, "
                    "username_tunnel, authtype_tunnel, password_tunnel,publickey_tunnel, privatekey_tunnel, "
                    "passphrase_tunnel, port_tunnel FROM [server_names]")) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "InternalConnectionSchemaMigrationFrom4_5To4_51: Unable to open and prepare SQLite statement -- %s",
                   db.GetText());
        return 0;
    }
    // A failed read ends the step with 0, unlike a failed lookup further down, which still lets
    // the version advance.
    if (!db.Step(&stmt, 0)) {
        ConfigList::LogSQLiteError(db, __LINE__);
        db.Finalize(&stmt);
        return 0;
    }
    // The row check has to come first, because columns can be read only while the statement stands
    // on a row. An empty table or a server with is_repl 0 has no masters to ask for, so the
    // version alone is written.
    if (db.GetLastResult() != SQLITE_ROW || db.GetInt(&stmt, "is_repl") == 0) {
        db.Finalize(&stmt);
        return ConfigList::SetSchemaVersion(db, "4", "51");
    }
    // Kept for the log line after the UPDATE, when the row is no longer open. A NULL name becomes
    // an empty string.
    qxString name(db.GetText(&stmt, "name") ? db.GetText(&stmt, "name") : "");
    qxMysqlParams params;
    params.SetHost(db.GetText(&stmt, "host"));
    params.SetUser(db.GetText(&stmt, "username"));
    params.SetPort(db.GetInt(&stmt, "port"));
    params.SetPassword(db.GetText(&stmt, "password"));
    // Exactly 1 selects the tunnel; any other value, including the default 0 from step 2.0,
    // connects directly.
    if (db.GetInt(&stmt, "is_tunnel") == 1) {
        params.SetTunnel();
    } else {
        params.SetDirect();
    }
    // The SSH settings are filled in both cases, so a direct connection carries them too.
    // SetTunnel or SetDirect above makes the choice.
    qxSshParams* ssh = params.GetSshSettings();
    ssh->SetHost(db.GetText(&stmt, "host_tunnel"));
    ssh->SetUser(db.GetText(&stmt, "username_tunnel"));
    // 1 means key authentication. Anything else, such as the column default 0, falls back to the
    // password.
    if (db.GetInt(&stmt, "authtype_tunnel") == 1) {
        ssh->SetKeyAuth();
    } else {
        ssh->SetPasswordAuth();
    }
    ssh->SetPassword(db.GetText(&stmt, "password_tunnel"));
    ssh->SetPrivateKey(db.GetText(&stmt, "privatekey_tunnel"));  // the BLOB's bytes as text
    ssh->SetPassphrase(db.GetText(&stmt, "passphrase_tunnel"));
    ssh->SetPort(db.GetInt(&stmt, "port_tunnel"));
    // All columns have been read by now. Closing the statement here keeps no read open on the file
    // during the remote lookup, which may take long, and frees stmt for the UPDATE.
    db.Finalize(&stmt);

    // Loaded once into a local, so the null test and the call below use the same pointer even if
    // the replacement is changed in between.
    FindMasterHostsFunction find = s_findMasterHosts.load();
    qxString hosts;
    // A nonzero result means hosts was filled in. On 0 the UPDATE is skipped and the step goes
    // straight to the version.
    if ((find ? find : FindMasterHosts)(params, hosts)) {
        // The chain stops at the first failure, so nothing is bound to a statement that was not
        // prepared. The UPDATE needs no WHERE because the column layout has a single row.
        int ok = db.Prepare(&stmt, "UPDATE [server_names] SET [master_server] = ?") &&
                 db.BindText(&stmt, 1, hosts) == SQLITE_OK && db.Step(&stmt, 0);
        // A failed write is logged and does not stop the step. The version is still set below, so
        // the lookup is not repeated for this file.
        if (!ok) {
            qxLogError(kSource, __LINE__, -1, name.GetLength() ? name.GetText() : nullptr,
                       "InternalSetConnectionDetailsSave: Unable to save connection details -- %s", db.GetText());
        }
        db.Finalize(&stmt);
    }
    return ConfigList::SetSchemaVersion(db, "4", "51");
}

// 4.6: the column layout becomes one key/value row per setting. The whole conversion commits
// with its version, so a failure leaves the column layout as it was.
int Connection4_6(ConfigList&, qxSQLite& db) {
    // Holds all settings in memory between dropping the old table and filling the new one.
    ConnectionDetails record;
    // Must succeed before the DROP, as the record is then the source for the new rows. Returning 0
    // here leaves the table untouched.
    if (!ReadConnectionDetailsPre4_5(db, record)) return 0;
    // Both layouts use the name server_names, so the old table has to go before the new one can be
    // created.
    if (!ConfigList::ExecSQLiteQuery(db, "DROP TABLE [server_names]")) return 0;
    // A nonzero result ends the step when the old table is gone and the new one does not exist
    // yet. Recovery from this point depends on the surrounding transaction being rolled back.
    if (schema::FailPoint(kFile, "4.6", "after drop")) return 0;
    if (!ConfigList::ExecSQLiteQuery(db, kCreateConnectionTableSql)) return 0;
    // Secrets stay plain text, the form of files below 5.3.
    if (!WriteConnectionSettings(db, record, 0)) return 0;
    return ConfigList::SetSchemaVersion(db, "4", "6");
}

// --- The key/value layout ---

int Connection5_22(ConfigList&, qxSQLite& db) {
    // The first statement renames the key of row 9 and keeps its value. The second adds IDs 74 to
    // 78. Its first SELECT names the columns and the others follow by position, so each must give
    // ID, key and value in that order. The INSERT lists no columns either and relies on the table
    // having the same order.
    static const char* const k[] = {
        "UPDATE [server_names] SET [key] = 'connection_type' where [ID] = 9 ",
        "INSERT OR REPLACE INTO [server_names] SELECT 74 AS [ID], 'ca_certificate' AS [key], '' AS [value] "
        "UNION SELECT 75, 'cipher', '' UNION SELECT 76, 'use_ssl_auth', 0 "
        "UNION SELECT 77, 'client_certificate', '' UNION SELECT 78, 'client_key', ''",
    };
    return StrictStep(db, k, COUNT(k), "5", "22");
}

// The one step that uses its ConfigList argument. Step 4.6 wrote the secrets as plain text, so
// this must run after it. The result of the call is the result of the step.
int Connection5_3(ConfigList& list, qxSQLite& db) { return ScrambleConnectionSecrets(list, db); }

int Connection5_5(ConfigList&, qxSQLite& db) {
    // OR REPLACE lets the row take the place of one that conflicts on a unique column, instead of
    // failing. An existing value in such a row is then reset to 0.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 79 AS [ID], 'send_brief_email' AS [key], 0 AS [value]"};
    return StrictStep(db, k, COUNT(k), "5", "5");
}

// The journal mode changes before the step's transaction.
int Connection5_57(ConfigList&, qxSQLite& db) { return ConfigList::SetSchemaVersion(db, "5", "57"); }

int Connection6_0(ConfigList&, qxSQLite& db) {
    // Existing servers get 0 here, so the upgrade itself does not turn the setting on.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 80 AS [ID], 'sniffer_truncate_perfschema' AS [key], 0 AS [value]"};
    return StrictStep(db, k, COUNT(k), "6", "0");
}

int Connection6_22(ConfigList&, qxSQLite& db) {
    // UNION drops equal rows, but the differing IDs keep both of these. Row 82 starts at 5, not 0.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 81 AS [ID], 'notify_till_stable' AS [key], 0 AS [value] "
        "UNION SELECT 82, 'reminder_interval', 5"};
    return StrictStep(db, k, COUNT(k), "6", "22");
}

int Connection6_3(ConfigList&, qxSQLite& db) {
    // Row 84 starts empty here. Step 8.3 later fills it from the alert recipients, and 8.4 derives
    // row 97 from it, so those steps must come after this one.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 83 AS [ID], 'sniffer_ignorehost' AS [key], '' AS [value] "
        "UNION SELECT 84, 'sniffer_longquery_mailids', ''"};
    return StrictStep(db, k, COUNT(k), "6", "3");
}

int Connection6_5(ConfigList&, qxSQLite& db) {
    // Adds IDs 85 to 89. With is_rds at 0, the four text settings beside it can start empty.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 85 AS [ID], 'is_rds' AS [key], 0 AS [value] "
        "UNION SELECT 86, 'aws_dbidentifier', '' UNION SELECT 87, 'aws_region', '' "
        "UNION SELECT 88, 'aws_access_key', '' UNION SELECT 89, 'aws_secret_key', ''"};
    return StrictStep(db, k, COUNT(k), "6", "5");
}

int Connection6_52(ConfigList&, qxSQLite& db) {
    // This setting starts at 1, so servers already in use get it switched on by the upgrade.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 90 AS [ID], 'realtimemode' AS [key], 1 AS [value]"};
    return StrictStep(db, k, COUNT(k), "6", "52");
}

int Connection8_21(ConfigList&, qxSQLite& db) {
    // An empty value gives existing servers the row without putting any query in it.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 91 AS [ID], 'ignore_queries' AS [key], '' AS [value]"};
    return StrictStep(db, k, COUNT(k), "8", "21");
}

// 8.3: long-query mail goes to the alert recipients where no own list was set. The placeholder
// address of a new server counts as none.
int Connection8_3(ConfigList&, qxSQLite& db) {
    sqlite3_stmt* stmt = nullptr;
    // If this cannot be prepared, the step fails. Later errors are logged, and the version is
    // still set.
    if (!db.Prepare(&stmt, "SELECT value from server_names where key='sniffer_longquery_mailids' ")) {
        ConfigList::LogSQLiteError(db, __LINE__);
        return 0;
    }
    // A read error leaves the recipients as they are and still counts the step as done, so it is
    // not tried again on the next open.
    if (!db.Step(&stmt, 0)) {
        ConfigList::LogSQLiteError(db, __LINE__);
        db.Finalize(&stmt);
        return ConfigList::SetSchemaVersion(db, "8", "3");
    }
    // Stays 0 when the row does not exist, because the UPDATE below would have nothing to change.
    int fill = 0;
    if (db.GetLastResult() == SQLITE_ROW) {
        qxString value(db.GetText(&stmt, 0) ? db.GetText(&stmt, 0) : "");
        // Trimming makes a list of blanks count as empty: three spaces become length 0 and fill
        // becomes 1. A list with any other text is kept untouched.
        value.Trim();
        fill = value.GetLength() == 0;
    }
    // Ends the SELECT before stmt is reused for the UPDATE.
    db.Finalize(&stmt);
    if (fill) {
        // The subquery finds no row when to_email is the placeholder, in any letter case, or is
        // not there at all. It then gives NULL, which IFNULL turns into an empty string. Otherwise
        // the recipients are copied as they stand.
        int ok = db.Prepare(&stmt,
                            "UPDATE [server_names] SET [value] = IFNULL((SELECT [value] FROM [server_names] "
                            "WHERE [key] = 'to_email' AND [value] != ? COLLATE NOCASE), '') "
                            "WHERE [key] = 'sniffer_longquery_mailids'") &&
                 db.BindText(&stmt, 1, kPlaceholderMailRecipient) == SQLITE_OK && db.Step(&stmt, 0);
        // The list is left unchanged on failure; the error is logged and the step goes on to set
        // its version.
        if (!ok) ConfigList::LogSQLiteError(db, __LINE__);
        db.Finalize(&stmt);
    }
    return ConfigList::SetSchemaVersion(db, "8", "3");
}

int Connection8_4(ConfigList&, qxSQLite& db) {
    // Row 97 becomes 1 when row 84 holds any text and 0 when it is empty. If row 84 does not
    // exist, the subquery gives NULL and IFNULL makes it 0. Since 8.3 may have just filled row 84,
    // a server that took over the alert recipients also gets 1 here, which is why 8.3 must run
    // first. The IDs go from 94 to 97; this step writes no row for 95 or 96.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] VALUES (92, 'write_to_syslog', 0)",
        "INSERT OR REPLACE INTO [server_names] VALUES (93, 'issend_slack', 0)",
        "INSERT OR REPLACE INTO [server_names] VALUES (94, 'issend_pagerduty', 0)",
        ("INSERT OR REPLACE INTO [server_names] SELECT 97 AS [ID], 'sniffer_longquery_mail' AS [key], "
         "IFNULL((SELECT length(value) > 0 from [server_names] WHERE [ID] = 84), 0) AS [value]"),
        "INSERT OR REPLACE INTO [server_names] VALUES (98, 'sniffer_longquery_trap', 0)",
        "INSERT OR REPLACE INTO [server_names] VALUES (99, 'sniffer_longquery_write_to_syslog', 0)",
        "INSERT OR REPLACE INTO [server_names] VALUES (100, 'sniffer_longquery_issend_slack', 0)",
        "INSERT OR REPLACE INTO [server_names] VALUES (101, 'sniffer_longquery_slack_rulename', '')",
        "INSERT OR REPLACE INTO [server_names] VALUES (102, 'sniffer_longquery_issend_pagerduty', 0)",
        "INSERT OR REPLACE INTO [server_names] VALUES (103, 'sniffer_longquery_pager_duty_rulename', 0)",
    };
    return StrictStep(db, k, COUNT(k), "8", "4");
}

int Connection8_5(ConfigList&, qxSQLite& db) {
    // The audit log status starts at 0, while row 105 starts at 1 like the similar read settings
    // of 2.5 and 3.5.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 104 AS [ID], 'auditlog_status' AS [key], 0 AS [value] "
        "UNION SELECT 105, 'auditfileread_directorsftp', 1 UNION SELECT 106, 'audit_logpath', ''"};
    return StrictStep(db, k, COUNT(k), "8", "5");
}

int Connection8_6(ConfigList&, qxSQLite& db) {
    // The three timeouts get separate rows, each starting at 30, so one can be changed without the
    // others.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 107 AS [ID], 'mysql_connect_timeout' AS [key], 30 AS [value] "
        "UNION SELECT 108, 'tunnel_connect_timeout', 30 UNION SELECT 109, 'system_connect_timeout', 30"};
    return StrictStep(db, k, COUNT(k), "8", "6");
}

// 8.8: the twelve secrets move from the scrambled to the stored-secret form, all or none.
int Connection8_8(ConfigList&, qxSQLite& db) {
    // Runs before the new rows and the version. On 0 the step ends at once, so the file does not
    // claim 8.8 while its secrets are in the older form. Conversion and version belong in one
    // commit, since a second pass would meet values that are already converted.
    if (!ReencodeConnectionSecrets(db)) return 0;
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 110 AS [ID], 'gcs_instance_name' AS [key], '' AS [value] "
        "UNION SELECT 111, 'gcs_private_key_file_content', ''"};
    return StrictStep(db, k, COUNT(k), "8", "8");
}

int Connection8_95(ConfigList&, qxSQLite& db) {
    // Adds IDs 113 and 114. The previous step ended at 111, and this one writes no row for 112.
    static const char* const k[] = {
        "INSERT OR REPLACE INTO [server_names] SELECT 113 AS [ID], 'sky_server_datasource_id' AS [key], '' AS [value] "
        "UNION SELECT 114, 'sky_api_key', ''"};
    return StrictStep(db, k, COUNT(k), "8", "95");
}

}  // namespace

// The lookup step 4.51 uses when no replacement is set. The result is tested for nonzero, and
// hosts carries the list back to the caller.
int FindMasterHosts(const qxMysqlParams& params, qxString& hosts) { return ConnectionMgr::GetMasterHosts(params, hosts); }

// Takes effect at the next run of step 4.51, which loads the pointer when it needs it. Passing
// nullptr brings FindMasterHosts back.
void SetFindMasterHostsForTest(FindMasterHostsFunction function) { s_findMasterHosts.store(function); }

// Kept in rising order and closed by the entry with a null function. Versions are decimal numbers,
// not major and minor counts: 5.22 comes before 5.3, although 22 is greater than 3. Each number
// must match the version its function records. The order also carries the data dependencies, such
// as 4.5, 4.51 and 4.6, or 6.3, 8.3 and 8.4. Step 5.57 has kStepWalFirst because SQLite cannot
// switch to or from WAL inside a transaction.
const SchemaStep ConnectionSchemaSteps[] = {
    {1.1, Connection1_1, kStepDefault},     {1.12, Connection1_12, kStepDefault},
    {1.52, Connection1_52, kStepDefault},   {2.0, Connection2_0, kStepDefault},
    {2.5, Connection2_5, kStepDefault},     {2.9, Connection2_9, kStepDefault},
    {3.0, Connection3_0, kStepDefault},     {3.5, Connection3_5, kStepDefault},
    {3.6, Connection3_6, kStepDefault},     {3.61, Connection3_61, kStepDefault},
    {3.65, Connection3_65, kStepDefault},   {3.71, Connection3_71, kStepDefault},
    {4.5, Connection4_5, kStepDefault},     {4.51, Connection4_51, kStepDefault},
    {4.6, Connection4_6, kStepDefault},     {5.22, Connection5_22, kStepDefault},
    {5.3, Connection5_3, kStepDefault},     {5.5, Connection5_5, kStepDefault},
    {5.57, Connection5_57, kStepWalFirst},  {6.0, Connection6_0, kStepDefault},
    {6.22, Connection6_22, kStepDefault},   {6.3, Connection6_3, kStepDefault},
    {6.5, Connection6_5, kStepDefault},     {6.52, Connection6_52, kStepDefault},
    {8.21, Connection8_21, kStepDefault},   {8.3, Connection8_3, kStepDefault},
    {8.4, Connection8_4, kStepDefault},     {8.5, Connection8_5, kStepDefault},
    {8.6, Connection8_6, kStepDefault},     {8.8, Connection8_8, kStepDefault},
    {8.95, Connection8_95, kStepDefault},   {0, nullptr, 0},
};
