// Log paths as a monitored server reports them, and ConnectionMgr's data-directory reader.
#include "registry/logpaths.h"

#include <string.h>

#include "registry/connectionmgr.h"
#include "src/qxmysql.h"

// Makes the log paths a MySQL server reports absolute, asking the server for its data directory
// only when a path is relative.
int IsRelativeLogPath(const char* path) {
    if (!path || !*path) return 0;
    return path[0] != '/' && path[1] != ':';
}

std::string JoinLogPath(const char* dataDir, const char* path) {
    std::string out;
    if (IsRelativeLogPath(path)) out = dataDir ? dataDir : "";
    // "/var/lib/mysql/" with "slow.log" gives "/var/lib/mysql/slow.log"; "/tmp/slow.log" stays as
    // it is, and a null path gives an empty text.
    return out + (path ? path : "");
}

int ReadVariableValue(qxMysql& connection, const char* sql, qxString& value) {
    if (!connection.Query(sql) || !connection.StoreResult()) {
        connection.FreeResult();
        return 0;
    }
    const int found = connection.FetchRow();
    if (found) {
        // A row holds the variable's name in column 0 and its value in column 1.
        const char* text = connection.GetValue(1);
        value.SetAs(text ? text : "");
    }
    connection.FreeResult();
    return found;
}

int ReadDataDir(qxMysql& connection, qxString& dataDir) {
    return ReadVariableValue(connection, "SHOW GLOBAL VARIABLES LIKE 'datadir';", dataDir);
}

int ResolveLogPath(qxMysql& connection, qxString& path) {
    path.Trim();
    if (!IsRelativeLogPath(path.GetText())) return 1;
    qxString dataDir;
    if (!ReadDataDir(connection, dataDir)) return 0;
    path.SetAs(JoinLogPath(dataDir.GetText(), path.GetText()).c_str());
    return 1;
}

int ConnectionMgr::GetDataDir(qxString& dataDir, qxMysql* connection) {
    qxMysql* use = connection ? connection : m_testConnection.get();
    qxString value;
    if (!use || !ReadDataDir(*use, value)) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    // Only a value read over m_testConnection is escaped for JSON; a caller that passes its own
    // connection gets the raw text, as JoinLogPath needs it.
    if (!connection) value.EscapeJSON();
    dataDir.SetAs(value);
    return 1;
}
