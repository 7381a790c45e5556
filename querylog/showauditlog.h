// ShowAuditLog: the audit-log page's web object (route row "ShowAuditLog"). For one monitored
// server it finds the audit plugin the server runs, reads the audit log of a time frame (or all
// of it) into the session's audit work table through the matching reader, answers the rows as
// JSON, reports progress, stops a reading on request and exports the rows as CSV. Its plugin
// test is also used by the server form.
//
// Every action needs the Audit log page right and a server the user may see: a user without the
// right gets "Permission denied", an unknown or hidden server the empty reply. The work table is
// a TEMP table named by the task key (_sessionid, 1 to 64 of [A-Za-z0-9_]) in the web session's
// analyzer connection, so only that session sees its rows. Statements of QUERY records are shown
// and exported normalised to users without the show-literals permission. A local audit file is
// read only when the server says so, which only an administrator can set.
#pragma once

#include <memory>

#include "querylog/auditlog.h"
#include "registry/connectiondetails.h"
#include "src/qxmysql.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class qxHttpRequest;

class ShowAuditLog : public ObjectBase {
public:
    enum { kNoAuditPlugin = 0, kAuditLogPlugin = 1, kServerAuditPlugin = 2 };
    // The page right of the audit-log page.
    enum { kAuditLogTab = 256 };

    ShowAuditLog(qxHttpRequest* request, int passThrough);
    ~ShowAuditLog();

    // The route-table factory: builds the page, runs the action and sends the reply (an export
    // sends its own). Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // Runs the request's _action: "ParseAuditLog", "Paging", "ShowStatus", "StopAnalyzing", "ExportAsCSV"
    // (any letter case); any other answers the empty reply.
    int HandleAction();

    // Which audit plugin the connected server has: 2 the MariaDB plugin SERVER_AUDIT, 1
    // "audit_log", 0 none (error, when given, becomes "Audit plugin not installed on server!").
    // An active plugin wins over an inactive one. A user who may not read the plugin table
    // (error 1227) is answered 1; any other failed query 0.
    static int GetAuditPluginType(qxMysql& connection, qxString* error);

    // Connects to the server for the plugin test: its MySQL parameters (TLS and tunnel
    // included), its connect time-out, a read time-out of 60 s; the session's wait_timeout is the
    // collection interval plus 300 s, and Aurora sessions run with autocommit. 1/0 (logged).
    int ConnectToMySQL(const ConnectionDetails& server, int reinit);

    // The work table as the page's JSON, {"ismariadb":"0|1", "data":[{...},...]}, every member
    // JSON-escaped; empty when the table has no rows or cannot be read.
    void ShowData(qxString& out);

    // A page's ORDER BY: the column one of the export's ten names and the order ASC or DESC
    // (any letter case), ties in reading order; otherwise the time order.
    static void BuildPageOrder(const char* column, const char* order, qxString& out);
    // The most rows one page may ask for.
    enum { kMaxPageRows = 1000 };

    // The export's ORDER BY for the requested column and order: the column must be one of the
    // export's ten names and the order ASC or DESC (any letter case), otherwise the time order.
    static void BuildExportOrder(const char* column, const char* order, qxString& out);

    int GetReplySent() const { return m_replySent; }
    int GetIsMariaDB() const { return m_isMariaDB; }
    int GetIsRds() const { return m_isRds; }

private:
    const char* Param(const char* name);
    void LogFailure(const char* message);
    // The server of _servername when it exists and the user may see it.
    int ResolveServer();
    int OpenWorkDb();
    int ExecuteSql(const qxString& sql);
    int DropWorkTables();
    int ParseAuditLog();
    // What a reading left for its pages, kept in "[<task key> run]" beside the work table.
    struct RunFacts {
        int withQueryId = 0;
        int64_t records = 0;  // rows stored (the filter kept them; the cap counts these)
        int64_t read = 0;     // records of the frame read, kept or not
        int capped = 0;       // the reading stopped at the cap
        int64_t first = 0;    // the earliest and latest stored times
        int64_t last = 0;
        int64_t own = 0;      // records left out as this system's own ("Hide Qorval's own statements")
    };
    void SaveRun();
    int ReadRun(RunFacts& facts);
    // One page of rows ("page", "rows", "_sortcolumn", "_sortorder") with the run's facts:
    // {"ismariadb", "records", "read", "capped", "first", "last", "cap", "page", "total", "data", "own"}.
    void ShowPage(const RunFacts& facts, qxString& out);
    // "Paging": another page of the last reading of the task.
    int Paging();
    // A JSON answer, or FAILURE with emptyText when there is none.
    int ReplyJson(const qxString& json, const char* emptyText);
    // The rows as JSON objects in order (limit 0: all); their count, -1 when unreadable.
    int WriteRows(const char* order, int64_t limit, int64_t offset, int withQueryId, qxString& rows);
    // Connects, picks the reader by the server's plugin and reads the log. 1/0 with the error.
    int ReadAuditLog(qxString& error);
    int ExportAsCSV();
    // A QUERY record's statement as the user may see it: normalised without show-literals.
    const char* VisibleObject(const char* operation, const char* object, qxString& scratch);

    ConnectionDetails m_server;
    qxString m_serverName;
    qxString m_taskKey;
    qxString m_tableName;
    qxSQLite m_workDb;
    std::shared_ptr<qxSQLiteDB> m_workConnection;
    std::unique_ptr<AuditLog> m_reader;
    AuditReadSettings m_settings;
    qxMysql m_mysql;
    int m_isMariaDB = 0;
    int m_isRds = 0;
    int m_showLiterals = 0;
    int m_replySent = 0;
};
