// DiskUsageInfo: sizes of a monitored server's databases and tables, read live from the server.
#include "reports/diskusageinfo.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/usermgr.h"

namespace {

// Answers the disk-space actions by querying the monitored MySQL server while the request waits.
// Each action goes through RunReport, which checks rights, looks the server up and picks a report
// method; that method opens the connection and fills m_body with JSON. A failing step leaves its
// text in m_error and returns 0, and RunReport then puts that text in place of the body. The
// methods share one m_mysql with a single current result, so a result has to be read and freed, or
// put aside, before the next query. Sizes are summed as 64-bit numbers and written as JSON
// strings.
const char kSource[] = "diskusageinfo";
// The escaped quotes belong to the text: the body kind is JSON when this is sent, so the message
// has to be a complete JSON string by itself.
const char kNoDatabases[] =
    "\"Information about the databases could not be retrieved because the MySQL user does not have sufficient "
    "permission\"";
// The LEFT JOIN keeps schemas that have no tables; their sums come back as NULL. GetDbDiskinfo
// reads the columns by position (0 name, 1 data, 2 index), so the order of the select list
// matters.
const char kDbSizesSql[] =
    "SELECT SCHEMATA.SCHEMA_NAME `database`, SUM(DATA_LENGTH) `Data_length`, SUM(INDEX_LENGTH) "
    "`Index_length`FROM INFORMATION_SCHEMA.SCHEMATA\t\t\t\t\t\t\t\t     LEFT JOIN\tINFORMATION_SCHEMA.TABLES\tON "
    "SCHEMATA.SCHEMA_NAME = TABLES.TABLE_SCHEMA\tGROUP BY SCHEMATA.SCHEMA_NAME";

enum { kServerReport = 0, kDatabaseReport = 1, kTableReport = 2 };

// The answer of a table report the server refused or could not give. The server's own words
// repeat the database name as asked ("Unknown database 'x' OR '1'='1'") and tell a database
// that exists from one that does not: they go into no reply and no log line (the log keeps
// the error number).
const char kTablesUnread[] = "The tables of this database could not be read. Qorval.log has the server's error number.";
// The right the table report needs: the monitoring account reads the tables, rows and engines
// of every schema it may see, so only a user who may edit servers (and so chooses that
// account) is shown them.
const int kTableReportMask = 1;

// A NULL column counts as 0, which is what SUM gives over no rows. Parsing stops at the first
// character that is not a digit, so "16384" gives 16384 and an empty text gives 0.
uint64_t Number(const char* text) { return text ? strtoull(text, nullptr, 10) : 0; }

// Escapes text for use between JSON quotes, without adding the quotes. The length is passed
// because names from a result row come with their own length; a null text gives an empty string
// whatever the length says.
std::string Json(const char* text, size_t length) {
    qxString escaped;
    escaped.SetAs(text ? text : "", text ? static_cast<int>(length) : 0);
    escaped.EscapeJSON();
    return escaped.GetText();
}

std::string Json(const char* text) { return Json(text, text ? strlen(text) : 0); }

// The value is inserted as it stands, so text that comes from the server has to go through Json
// first. Numbers are quoted too: Member("Rows", "5") gives "Rows":"5".
std::string Member(const char* name, const std::string& value) { return std::string("\"") + name + "\":\"" + value + "\""; }

}  // namespace

DiskUsageInfo::DiskUsageInfo(qxHttpRequest* request, int passThrough)
    : ObjectBase(request, passThrough), m_mysql(g_MainLog, nullptr, 0) {}

// Frees whatever result is still current when the object goes away, whichever return ended the
// report.
DiskUsageInfo::~DiskUsageInfo() { m_mysql.FreeResult(); }

int DiskUsageInfo::Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey) {
    return RunWebObject<DiskUsageInfo>(request, passThrough, sessionKey);
}

void DiskUsageInfo::Dispatch(const qxString& action) {
    if (action.EqualsNoCase("GetServerDiskUsage"))
        GetServerDiskUsage();
    else if (action.EqualsNoCase("GetDbDiskUsage"))
        GetDbDiskUsage();
    else if (action.EqualsNoCase("GetTableLevelDiskInfo"))
        GetTableLevelDiskInfo();
}

int DiskUsageInfo::GetServerDiskUsage() { return RunReport(kServerReport); }
int DiskUsageInfo::GetDbDiskUsage() { return RunReport(kDatabaseReport); }
int DiskUsageInfo::GetTableLevelDiskInfo() { return RunReport(kTableReport); }

// Runs one report from parameters to reply. The order counts: the right for the table report is
// tested before the server is looked up, and no connection is opened until both the server's
// record and the user's access to it are confirmed.
int DiskUsageInfo::RunReport(int kind) {
    SetContentType(kTextPlain);
    m_serverName.SetAs(*m_request->GetParam("_servername"));
    m_databaseName.SetAs(*m_request->GetParam("_dbname"));
    ConnectionDetails server;
    UserMgr users(m_request, m_passThrough);
    // This refusal returns at once with its own body, before the shared failure path below, which
    // would overwrite the body with m_error.
    if (kind == kTableReport && !users.ValidateAction(m_sessionKey, kTableReportMask)) {
        m_status.SetAs("FAILURE");
        m_body.SetAs("Permission denied");
        return 0;
    }
    // A server without a record and one the user may not see both end as known == 0, so the two
    // cases get the same reply. The access check runs only when the record was found.
    int known = g_ConfigMgr && g_ConfigMgr->GetConnectionDetails(m_serverName.GetText(), server) &&
                users.HasServerAccessByName(m_sessionKey, m_serverName.GetText());
    int done = 0;
    if (!known) {
        if (kind == kServerReport)
            m_error.SetAs("Connection removed!");
        else
            m_error.Sprintf("Server with '%s'  name is not registered. Please select registered server",
                            m_serverName.GetText());
        m_status.SetAs("FAILURE");
    } else {
        // The body kind is set before the report because a report that succeeds leaves it alone; a
        // failed one is switched back to plain text below.
        m_bodyKind.SetAs("JSON");
        // The table report logs the server's error number itself, never its words.
        m_mysql.SetLogger(kind == kTableReport ? nullptr : g_MainLog, m_serverName.GetText());
        if (kind == kServerReport)
            done = GetServerDiskInfo(server);
        else if (kind == kDatabaseReport)
            done = GetDbDiskinfo(server);
        else
            done = GetTableDiskInfo(server, m_databaseName);
    }
    // Also drops what a report had already written: GetDbDiskinfo, for instance, puts "[" into the
    // body before its query can fail.
    if (!done) {
        // The envelope carries the text as a JSON string.
        m_bodyKind.SetAs("TEXT_PLAIN");
        m_body.SetAs(m_error);
    }
    return done;
}

// The outcome is not reported, so a server that rejects the statement still gets its report. The
// result is stored and freed at once to leave the connection ready for the next statement.
void DiskUsageInfo::SetAutocommit() {
    if (m_mysql.Execute("SET SESSION autocommit=1;")) m_mysql.FreeResult(m_mysql.StoreResult());
}

// Has to succeed before any report query. The name autocommitFirst decides only whether the
// autocommit statement runs before or after SetNames; with is_rds other than 2 it is not sent at
// all. Both the version test here and the later IsVersion50OrLater branches need the connection
// made first.
int DiskUsageInfo::OpenConnection(const ConnectionDetails& server, const char* routine, const char* versionPrefix,
                                  int autocommitFirst) {
    if (!m_mysql.Connect(server.mysql, -1, 0, 0, nullptr, 60)) {
        m_error.SetAs(m_mysql.GetErrorText());
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s: Unable to connect to server", routine);
        return 0;
    }
    qxString message;
    if (!m_mysql.CheckVersionSupported(message)) {
        // The prefix is itself the format string, so it must hold exactly one %s, which takes the
        // version message. A null prefix passes the message on unchanged.
        if (versionPrefix)
            m_error.Sprintf(versionPrefix, message.GetText());
        else
            m_error.SetAs(message);
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "%s", message.GetText());
        return 0;
    }
    if (autocommitFirst && server.is_rds == 2) SetAutocommit();
    if (!m_mysql.SetNames("utf8")) {
        m_error.SetAs(m_mysql.GetErrorText());
        return 0;
    }
    // Clears anything SetNames left behind, so that the report's first query starts without a
    // current result.
    m_mysql.FreeResult();
    if (!autocommitFirst && server.is_rds == 2) SetAutocommit();
    return 1;
}

int DiskUsageInfo::GetTableStatus(const char* database, int length) {
    // The statement is handed over as a C string and would end at an embedded NUL, naming a
    // different database than the one asked for. Comparing strlen with the stored length finds
    // such a name before any SQL is built.
    if (static_cast<int>(strlen(database)) != length) {
        m_error.SetAs("The database name holds a NUL character.");
        return 0;
    }
    std::string quoted;
    // Inside backticks a doubled backtick stands for one literal backtick, so the name cannot end
    // the quoted identifier early: a`b is sent as `a``b`.
    for (int i = 0; i < length; ++i) {
        quoted += database[i];
        if (database[i] == '`') quoted += '`';
    }
    // SHOW TABLE STATUS accepts a WHERE clause only from 5.0 on. There it leaves out rows with a
    // NULL engine, such as views, which have no storage of their own to count.
    const std::string sql = "show table status from `" + quoted + "` " +
                            (m_mysql.IsVersion50OrLater() ? "WHERE ENGINE IS NOT NULL" : "");
    if (!m_mysql.Execute(sql.c_str())) {
        m_error.SetAs(m_mysql.GetErrorText());
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "GetTableStatus: Query execution failed");
        return 0;
    }
    if (!m_mysql.StoreResult()) {
        m_error.SetAs(m_mysql.GetErrorText());
        return 0;
    }
    return 1;
}

// Adds to the caller's totals and does not reset them, so they have to start at 0. Columns are
// found by name, and a column that is not there adds nothing.
void DiskUsageInfo::SumTableStatus(uint64_t& data, uint64_t& index) {
    const int dataColumn = m_mysql.GetColumnIndex("Data_length");
    const int indexColumn = m_mysql.GetColumnIndex("Index_length");
    while (m_mysql.FetchRow()) {
        if (dataColumn >= 0) data += Number(m_mysql.GetValue(dataColumn));
        if (indexColumn >= 0) index += Number(m_mysql.GetValue(indexColumn));
    }
    m_mysql.FreeResult();
}

// Walks the SHOW DATABASES result and sums the table status of each database; with perDatabase set
// it also appends one JSON object per database to the body. One database that cannot be read fails
// the whole walk, so the totals are never passed on as a partial sum. The caller must have
// executed the list query just before.
int DiskUsageInfo::SumDatabases(int perDatabase, uint64_t& totalData, uint64_t& totalIndex, int& count) {
    MYSQL_RES* list = m_mysql.StoreResult();
    count = 0;
    // No list is not an error here: count stays 0, which GetServerDiskInfo turns into the
    // permission message, while GetDbDiskinfo writes only its totals object.
    if (!list) return 1;
    std::string objects;
    int ok = 1;
    while (m_mysql.FetchRow()) {
        const MYSQL_ROW row = m_mysql.GetRow();
        const unsigned long* lengths = mysql_fetch_lengths(list);
        // The name is copied with its length from the row, so a NUL inside it survives and
        // GetTableStatus can refuse it.
        const std::string name = row && row[0] ? std::string(row[0], lengths ? lengths[0] : strlen(row[0])) : "";
        // The list is put aside while the table status of the database is read.
        m_mysql.SetResult(nullptr);
        uint64_t data = 0, index = 0;
        ok = GetTableStatus(name.c_str(), static_cast<int>(name.size()));
        if (ok) SumTableStatus(data, index);
        // The list becomes current again before the error test: the next FetchRow reads from it,
        // and after a break the FreeResult below has to free it.
        m_mysql.SetResult(list);
        if (!ok) break;
        ++count;
        totalData += data;
        totalIndex += index;
        if (perDatabase) {
            objects += "{" + Member("ObjName", Json(name.c_str(), name.size())) + ", " +
                       Member("UsedSpace", std::to_string(data + index)) + ", " +
                       Member("Data_length", std::to_string(data)) + ", " +
                       Member("Index_length", std::to_string(index)) + "},";
        }
    }
    m_mysql.FreeResult();
    // Objects are added only after the whole walk succeeded. Each ends in a comma, which is valid
    // because GetDbDiskinfo always appends a totals object behind them.
    if (ok && perDatabase) m_body.Add(objects.c_str());
    return ok;
}

// From 5.0 on a single query sums all tables; older servers are walked database by database. Both
// ways give the same shape, for example [{"Data_length":"4096", "Index_length":"1024"}].
int DiskUsageInfo::GetServerDiskInfo(const ConnectionDetails& server) {
    if (!OpenConnection(server, "GetServerDiskInfo", "GetServerDiskInfo: %s '", 0)) return 0;
    m_body.Clear();
    if (m_mysql.IsVersion50OrLater()) {
        if (!m_mysql.Execute("SELECT SUM(DATA_LENGTH) `Data_length`, SUM(INDEX_LENGTH)`Index_length` FROM "
                             "information_schema.TABLES")) {
            m_error.SetAs(m_mysql.GetErrorText());
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "GetServerDiskInfo: Query execution failed");
            return 0;
        }
        if (!m_mysql.StoreResult()) {
            m_error.SetAs(m_mysql.GetErrorText());
            return 0;
        }
        const int dataColumn = m_mysql.GetColumnIndex("Data_length");
        const int indexColumn = m_mysql.GetColumnIndex("Index_length");
        uint64_t data = 0, index = 0;
        // An aggregate without GROUP BY gives one row even when there is nothing to sum; its NULL
        // sums become 0 through Number.
        if (m_mysql.FetchRow()) {
            data = Number(m_mysql.GetValue(dataColumn));
            index = Number(m_mysql.GetValue(indexColumn));
        }
        m_mysql.FreeResult();
        m_body.Add(("[{" + Member("Data_length", std::to_string(data)) + ", " +
                    Member("Index_length", std::to_string(index)) + "}]")
                       .c_str());
        return 1;
    }
    if (!m_mysql.Execute("SHOW DATABASES")) {
        m_error.SetAs(m_mysql.GetErrorText());
        qxLogError(kSource, __LINE__, -1, m_serverName.GetText(),
                   "GetServerDiskInfoWithOutI_S: Query execution failed");
        return 0;
    }
    uint64_t data = 0, index = 0;
    int count = 0;
    if (!SumDatabases(0, data, index, count)) return 0;
    if (count == 0) {
        m_body.SetAs(kNoDatabases);
        return 1;
    }
    m_body.Add(("[{" + Member("Data_length", std::to_string(data)) + ", " +
                Member("Index_length", std::to_string(index)) + "}]")
                   .c_str());
    return 1;
}

// Builds an array with one object per database and a last object holding the totals under an empty
// ObjName. With databases of 300 and 100 data bytes and no indexes, that last object has
// TotalData_length "400" and TotalUsedSpace "400".
int DiskUsageInfo::GetDbDiskinfo(const ConnectionDetails& server) {
    if (!OpenConnection(server, "GetDbDiskinfo", nullptr, 0)) return 0;
    m_body.SetAs("[");
    uint64_t totalData = 0, totalIndex = 0;
    if (m_mysql.IsVersion50OrLater()) {
        if (!m_mysql.Execute(kDbSizesSql)) {
            m_error.SetAs(m_mysql.GetErrorText());
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(), "GetDbDiskinfo: Query execution failed");
            return 0;
        }
        MYSQL_RES* result = m_mysql.StoreResult();
        if (!result) {
            m_error.SetAs(m_mysql.GetErrorText());
            return 0;
        }
        std::string objects;
        while (m_mysql.FetchRow()) {
            const MYSQL_ROW row = m_mysql.GetRow();
            const unsigned long* lengths = mysql_fetch_lengths(result);
            const char* dataText = m_mysql.GetValue(1);
            const char* indexText = m_mysql.GetValue(2);
            const uint64_t data = Number(dataText), index = Number(indexText);
            totalData += data;
            totalIndex += index;
            // A schema without tables shows empty Data_length and Index_length, because the NULL
            // texts are passed on as "", while UsedSpace is the computed "0".
            objects += "{" + Member("ObjName", Json(row[0], lengths ? lengths[0] : 0)) + ", " +
                       Member("UsedSpace", std::to_string(data + index)) + ", " +
                       Member("Data_length", dataText ? dataText : "") + ", " +
                       Member("Index_length", indexText ? indexText : "") + "},";
        }
        m_mysql.FreeResult();
        m_body.Add(objects.c_str());
    } else {
        if (!m_mysql.Execute("SHOW DATABASES")) {
            m_error.SetAs(m_mysql.GetErrorText());
            qxLogError(kSource, __LINE__, -1, m_serverName.GetText(),
                       "GetDbDiskInfoWithOutI_S: Query execution failed");
            return 0;
        }
        int count = 0;
        if (!SumDatabases(1, totalData, totalIndex, count)) return 0;
    }
    m_body.Add(("{" + Member("ObjName", "") + ", " + Member("TotalData_length", std::to_string(totalData)) + ", " +
                Member("TotalIndex_length", std::to_string(totalIndex)) + ", " +
                Member("TotalUsedSpace", std::to_string(totalData + totalIndex)) + "}]")
                   .c_str());
    return 1;
}

int DiskUsageInfo::GetTableDiskInfo(const ConnectionDetails& server, const qxString& database) {
    if (!OpenConnection(server, "GetTableDiskInfo", "GetTableDiskInfo: %s '", 1) ||
        !GetTableStatus(database.GetText(), database.GetLength())) {
        // Our own refusals (an unsupported version, a NUL in the name) keep their texts.
        const int code = m_mysql.GetErrorNumber();
        // A non-zero code means the MySQL client or server reported the failure; then m_error,
        // which holds the server's wording by now, is replaced by the fixed text and only the
        // number is logged.
        if (code) {
            qxLogError(kSource, __LINE__, code, m_serverName.GetText(),
                       "GetTableDiskInfo: the tables could not be read (error %d)", code);
            m_error.SetAs(kTablesUnread);
        }
        return 0;
    }
    if (m_mysql.GetNumRows() == 0) {
        m_mysql.FreeResult();
        m_error.SetAs("no tables in this database");
        return 0;
    }
    const int nameColumn = m_mysql.GetColumnIndex("Name");
    const int rowsColumn = m_mysql.GetColumnIndex("Rows");
    const int dataColumn = m_mysql.GetColumnIndex("Data_length");
    const int indexColumn = m_mysql.GetColumnIndex("Index_length");
    const int engineColumn = m_mysql.GetColumnIndex("Engine");
    // Covers both a missing column and a NULL value with the fallback. The pointer belongs to the
    // current row, so it has to be used before the next FetchRow; the calls below copy it at once.
    auto value = [this](int column, const char* fallback) {
        const char* text = column >= 0 ? m_mysql.GetValue(column) : nullptr;
        return text ? text : fallback;
    };
    std::string objects = "[";
    uint64_t totalData = 0, totalIndex = 0;
    while (m_mysql.FetchRow()) {
        const uint64_t data = Number(value(dataColumn, "0"));
        const uint64_t index = Number(value(indexColumn, "0"));
        totalData += data;
        totalIndex += index;
        objects += "{" + Member("ObjName", Json(value(nameColumn, ""))) + ", " +
                   Member("Rows", Json(value(rowsColumn, "0"))) + ", " +
                   Member("UsedSpace", std::to_string(data + index)) + ", " +
                   Member("Data_length", std::to_string(data)) + ", " + Member("Index_length", std::to_string(index)) +
                   ", " + Member("Engine", Json(value(engineColumn, "(n/a)"))) + "},";
    }
    m_mysql.FreeResult();
    // The totals object closes the array and takes up the comma left by the last table. It carries
    // empty Rows and Engine members, so it has those names in common with the table objects.
    objects += "{" + Member("ObjName", "") + ", " + Member("Rows", "") + ", " + Member("Engine", "") + ", " +
               Member("TotalData_length", std::to_string(totalData)) + ", " +
               Member("TotalIndex_length", std::to_string(totalIndex)) + ", " +
               Member("TotalUsedSpace", std::to_string(totalData + totalIndex)) + "}]";
    m_body.SetAs(objects.c_str());
    return 1;
}
