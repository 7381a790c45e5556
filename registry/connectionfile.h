// connection.data: a server's settings as key/value rows of [server_names], one per numbered
// setting, and its [preferences] table (the saved process-list query). Here: the loader, the
// whole-record writer, the partial writers, the process-list query and the reader of the one-row
// column layout that files had before version 4.6.
//
// Texts are stored as they are (no escaping); the stored secrets (the twelve, and the cloud
// secrets 89, 111 and 114, and the explain password 116) in the stored-secret form of qxsecret.h.
#pragma once

#include "src/qxstring.h"

class ConfigList;
class ConnectionDetails;
class qxSQLite;

// The process-list query of a server whose file holds none yet (CR LF after "*" and after
// "processlist").
extern const char kDefaultProcessListQuery[];

// The key/value table.
extern const char kCreateConnectionTableSql[];

// Fills the record's settings from the single row of an old (column-layout) file at path.
// Secrets in that layout are plain text. 1, or 0 (logged) when the row cannot be read.
int InternalGetConnectionDetailsFromSqlitePre4_5(const char* path, ConnectionDetails& record);
// The same on an open file (the migration reads inside its own transaction).
int ReadConnectionDetailsPre4_5(qxSQLite& db, ConnectionDetails& record);

// Loads <dir>/connection.data into record (a fresh record): every row by id with the load rules,
// the record's directory path, the server's other data files created where missing, its earliest
// sample time, its platform flag, the [preferences] table, and then its runtime part (EventMgr,
// CacheMgr, session registry, events, cells, locks and maps). 1, or 0 (logged) with no runtime
// part made.
int InternalGetConnectionDetailsFromSqlite(const char* dir, ConnectionDetails& record);

// Writes all 116 settings of the record into <record.directoryPath>/connection.data. rewrite 0
// first prepares a new file (the key/value table, version 8.95, WAL, [preferences]) and, when
// everything succeeded, gives the record its runtime part (events with the three cache gates
// signalled, cells, locks, maps, session registry; an EventMgr and CacheMgr only come from the
// record's builder); rewrite 1 writes into the tables the file has. encrypt 1 stores the stored
// secrets in the stored-secret form (BLOBs), encrypt 0 as plain text (the form of files below
// version 5.3). The log paths are written trimmed; the record itself is not changed by the write.
// 1, or 0 (logged).
int InternalAddNewConnectionSave(ConnectionDetails& record, int rewrite, int encrypt);
// The same statement on an open file, inside the caller's transaction.
int WriteConnectionSettings(qxSQLite& db, const ConnectionDetails& record, int encrypt);

// Rewrites ids 3 is_repl, 63 tags and 72 master_server of the record's file. 1 or 0 (logged).
int InternalSetConnectionDetailsSave(const ConnectionDetails& record);
// Rewrites id 72 with masterServer in an open connection.data (record names the log lines).
int InternalSetConnectionDetailsSave(qxSQLite& db, const char* masterServer, const ConnectionDetails& record);
// Writes the row (0, is_selected, value) of the record's file.
int InternalSetSelectedSave(const ConnectionDetails& record, int value);
// Writes is_selected 0 into the file of every listed server, in list order; a failing server is
// logged and skipped. 1 when every server was written. The caller holds the list lock.
int InternalDeSelectAll(const ConfigList& list);
// Creates [preferences] and inserts the default process-list query unless a row exists.
int InternalCreatePreferencesTable(qxSQLite& db);
// The saved process-list query of the record's server into out (unchanged when none).
int InternalGetProcessListQuery(const ConnectionDetails& record, qxString& out);
int InternalSetProcessListQuery(const ConnectionDetails& record, const char* query);
