// CompareConfig: the web object of the configuration-comparison page (route row
// "CompareConfig"). For one monitored server it answers the latest stored value of every MySQL
// global variable as one JSON object ordered by name (SQLite's byte order); the page puts
// several servers' answers side by side. The values come from the server's mysql.data, sorted
// through a temporary table of a private in-memory database.
//
// Only a user who may see the server is answered; any other gets the unknown server's reply.
#pragma once

#include <sqlite3.h>

#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class ConnectionDetails;
class qxHttpRequest;

class CompareConfig : public ObjectBase {
public:
    CompareConfig(qxHttpRequest* request, int passThrough);
    ~CompareConfig();

    // The route-table factory: builds the object, runs _action, sends the reply. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // "GetVariableDetails" (any letter case); any other action leaves the empty success reply.
    void Dispatch(const qxString& action);
    int GetVariableDetails();

    int CreateTempTableForVariables();
    int LoadServerVariables();
    int InsertValueIntoTempTable(const char* name, const char* value);
    void SetNoDataReply();
    void Close();
    // The newest global variables of a mysql.data file into the temporary table. 1 or 0.
    int LoadVariablesFromFile(const char* path);
    // The body: the JSON object of the temporary table in name order. 1, or 0 without rows.
    int AppendVariableNames();
    int GetInsertedCount() const { return m_inserted; }

private:
    int AddVariableNamesToTempTable(const ConnectionDetails& server);
    int FetchVariableValues(qxSQLite& serverDb);
    void LogSQLite(int line, const char* format, qxSQLite& db);

    qxSQLite m_memoryDb;
    sqlite3_stmt* m_insert = nullptr;
    qxString m_serverName;
    qxString m_error;
    int m_inserted = 0;
};
