// OverviewMgr: the web object of the all-servers overview. One object per request on the
// connection thread's stack; its factory dispatches "_action" (any letter case) and sends the
// reply through the handler base. The action names are the stored ones, misspellings included.
#pragma once

#include <map>
#include <string>

#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class UserMgr;
class qxHttpRequest;

class OverviewMgr : public ObjectBase {
public:
    OverviewMgr(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

    // The route-table factory: builds the object, keeps the session key, runs the action and
    // answers. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // Runs the named action; an unknown name does nothing. 1 when an action ran.
    int HandleAction(const char* action);

    // Alert totals over the servers the session's user may see: every server counts in
    // TotCount; a server with data capture on adds its open critical and warning events when it
    // answered at its last collection, else one to ServerNotAvailable. Each server's running
    // notifier round is waited for, within ConfigMgr's bound; a round still running after it
    // leaves the stored counts.
    int GetAllServerEventsDetils();

    // One status object per server the session's user may see, in list order: directory,
    // name, tags, MySQL user, host and port, data capture, open critical and warning events
    // and whether the server answered (the stored counts, no wait).
    int GetAllServerStatusDetails();

    // The ten heaviest normalised statements (by total time) across the servers named by the
    // "server_name" parameters (at most the overview's server count), each server's 20
    // heaviest copied from its sniffer store into a private memory table first.
    int GetAllServersQueryDetils();
    // What the heaviest statements cannot hold: of the servers named by "server_name" that the
    // user may see, those that sniff Performance Schema on MariaDB, whose digests leave out every
    // prepared-statement execution, with the executions the server counted since it started
    // (Com_stmt_execute as the last collection read it, when above 0):
    // [{"server_name": "...", "executions": "n"}, ...] (every value a JSON string).
    int GetPreparedExecutionsMissing();
    // The heaviest statements and what they cannot hold belong to the overview page, which the
    // Monitors, Process list, Charts and Replication pages show: 1 for a user who holds one of
    // them; otherwise the FAILURE "Permission denied" is set and 0.
    int MayReadOverview(UserMgr& users);

    // The status object of one server, every value a JSON string (texts JSON-escaped).
    static void WriteStatusJson(const ConnectionDetails& record, int critical, int warnings, int available,
                                qxString& out);

    // Copies the 20 heaviest statements of one server's sniffer store into the memory table,
    // in one transaction: the monitoring account's own left out and the forms of one statement
    // as one row under its grouping key (QueryOverviewMgr::ReadHeaviest). 1 when copied; 0
    // (logged, rolled back) on a failure.
    int FetchAggregateQueries(qxSQLite& sniffer, const ConnectionDetails& record);
    // Prepares, steps and finalizes one statement on the memory database. 1 on success.
    int ExecuteSQLiteQuery(const char* sql);

private:
    // Writes the top rows of the memory table into the body; 1 when at least one row was read.
    int WriteTopQueries();
    void SetFailureText(const char* text);

    qxSQLite m_memory;
    // Directory name -> the server's name as the request gave it.
    std::map<std::string, std::string> m_serverIds;
};
