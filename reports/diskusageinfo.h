// DiskUsageInfo: the web object of the disk-usage page (route row "DiskUsageInfo"). For one
// monitored server it connects to the MySQL server itself (direct, TLS or SSH tunnel as the
// server says) and reports how much space data and indexes take: for the whole server, per
// database, or per table of one database. Servers from 5.0 on are read through
// information_schema, 4.1 servers through SHOW DATABASES and SHOW TABLE STATUS. Nothing is
// stored.
//
// Only a user who may see the server is answered; any other gets the unknown server's reply.
// The table report also needs the server-edit right (it lists what the monitoring account sees
// of any schema), and answers what the server refused with a fixed text.
#pragma once

#include <cstdint>

#include "registry/connectiondetails.h"
#include "src/qxmysql.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class qxHttpRequest;

class DiskUsageInfo : public ObjectBase {
public:
    DiskUsageInfo(qxHttpRequest* request, int passThrough);
    ~DiskUsageInfo();

    // The route-table factory: builds the object, runs _action, sends the reply. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // "GetServerDiskUsage", "GetDbDiskUsage", "GetTableLevelDiskInfo" (any letter case); any
    // other action leaves the empty reply.
    void Dispatch(const qxString& action);

    int GetServerDiskUsage();
    int GetDbDiskUsage();
    int GetTableLevelDiskInfo();

    // The three reports on the open connection: 1 with the body filled, 0 with the error text.
    int GetServerDiskInfo(const ConnectionDetails& server);
    int GetDbDiskinfo(const ConnectionDetails& server);
    int GetTableDiskInfo(const ConnectionDetails& server, const qxString& database);

    // "show table status from `<name>`" (every backtick of the name doubled) with "WHERE ENGINE
    // IS NOT NULL" on servers from 5.0; its result becomes the current one. A name holding a NUL
    // byte is refused. 1 or 0 with the error text.
    int GetTableStatus(const char* database, int length);
    // Adds Data_length and Index_length of every row of the current result (NULL counts 0) and
    // frees it.
    void SumTableStatus(uint64_t& data, uint64_t& index);
    void SetAutocommit();

    const qxString& GetErrorText() const { return m_error; }

private:
    // The common frame: the server's record (unknown or hidden: the failure reply), the report,
    // and a failed report's text as the whole body.
    int RunReport(int kind);
    // Connect, version check, character set, the Aurora statement. 1 or 0 (error text set).
    int OpenConnection(const ConnectionDetails& server, const char* routine, const char* versionPrefix,
                       int autocommitFirst);
    // 1 when the current result holds a list of databases, each run through GetTableStatus.
    int SumDatabases(int perDatabase, uint64_t& totalData, uint64_t& totalIndex, int& count);

    qxString m_error;
    qxMysql m_mysql;
    qxString m_serverName;
    qxString m_databaseName;
};
