// The RDS audit-log helpers and the audit plugin test.
#include "querylog/auditlog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ctime>

#include "src/qxdictionary.h"
#include "src/qxsqlite.h"

namespace {

TEST(AuditLog, RdsAuditLogNameIsJudgedByTheFirstListedFile) {
    // Names are listed in order of arrival. In the fifth case "audit/audit.log.1" sorts before
    // "audit/server_audit.log" and the answer is 1; in the sixth "audit/aaa.log" sorts first and
    // the answer is 0, although a rotated audit file is present.
    const struct {
        std::vector<std::string> names;
        int expected;
    } cases[] = {
        {{}, 0},
        {{"audit/audit.log.0"}, 1},
        {{"AUDIT/Audit.Log.12"}, 1},
        {{"audit/audit.log"}, 0},  // the rotated files only
        // Key order decides, not the order of arrival.
        {{"audit/server_audit.log", "audit/audit.log.1"}, 1},
        {{"audit/audit.log.1", "audit/aaa.log"}, 0},
        {{"error/mysql-error.log"}, 0},
    };
    for (const auto& c : cases) {
        qxDictionary files(0, qxDictionary::DeleteEntry);
        // The dictionary is created with DeleteEntry and releases these strings, so the test must
        // not delete them.
        for (const std::string& name : c.names) files.Insert(name.c_str(), new qxString("10"));
        EXPECT_EQ(c.expected, AuditLog::IsRdsAuditLogName(files)) << (c.names.empty() ? "(none)" : c.names[0]);
    }
    EXPECT_STREQ("/rdsdbdata/log/audit/", AuditLog::GetRdsAuditLogDir());
}

}  // namespace

namespace {

// A reader that reads nothing: the base's own operations.
class BareReader : public AuditLog {
public:
    int Read(const AuditReadSettings&, const ConnectionDetails&, qxSQLite*, const qxString&, const qxString&,
             qxString&) override {
        return 0;
    }
};

// struct tm counts years from 1900 and months from 0, so March 2019 is stored as 119 and 2. The -1
// lets mktime work out whether daylight saving time applies.
int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(AuditLogBase, TimeTextsConvertByTheirForm) {
    // Computed through the C library, so the local cases hold in every time zone. The fixed
    // 1551435072 is the same clock time, 2019-03-01 10:11:12, taken as UTC.
    const int64_t local = LocalTime(2019, 3, 1, 10, 11, 12);
    const struct {
        const char* text;
        // utc makes the compact form count as UTC instead of local time. dashed admits the form
        // with dashes and a blank, which fails without it.
        int utc, dashed;
        int64_t expected;  // -1: fails
    } cases[] = {
        {"20190301 10:11:12", 0, 0, local},
        {"20190301 10:11:12,host,user", 0, 0, local},
        {"20190301 10:11:12", 1, 0, 1551435072},
        {"2019-03-01T10:11:12", 0, 0, 1551435072},  // ISO: always UTC
        {"2019-03-01t10:11:12Z", 0, 0, 1551435072},
        {"2019-03-01 10:11:12", 0, 1, 1551435072},  // dashed on request
        {"2019-03-01 10:11:12", 0, 0, -1},
        {"", 0, 0, -1},
        {"garbage text here", 0, 0, -1},
        {"20191301 10:11:12", 0, 0, -1},
        {"1960-01-01T00:00:00", 0, 0, -1},  // before the epoch
        {"20190301", 0, 0, -1},
    };
    for (const auto& c : cases) {
        qxString out("unchanged");
        const int ok = AuditLog::ConvertTime(c.text, out, c.utc, c.dashed);
        // On failure only the result is checked, so callers should not rely on what the output
        // then holds.
        if (c.expected < 0) {
            EXPECT_EQ(0, ok) << c.text;
        } else {
            EXPECT_EQ(1, ok) << c.text;
            EXPECT_EQ(std::to_string(c.expected), out.GetText()) << c.text;
        }
    }
}

TEST(AuditLogBase, PathSplitsAtTheLastSeparator) {
    const struct {
        const char* path;
        const char* dir;
        const char* file;
        const char* base;
    } cases[] = {
        {"C:\\logs\\server_audit.log", "C:\\logs\\", "server_audit.log", "server_audit"},
        {"/var/lib/mysql/server_audit.log", "/var/lib/mysql/", "server_audit.log", "server_audit"},
        {"/var/log/mysql/audit.log.xml", "/var/log/mysql/", "audit.log.xml", "audit.log"},
        {"server_audit", "", "server_audit", "server_audit"},
        {"/logs/", "/logs/", "", ""},
    };
    for (const auto& c : cases) {
        BareReader reader;
        reader.SplitPath(qxString(c.path));
        EXPECT_STREQ(c.dir, reader.GetDirectory().GetText()) << c.path;
        EXPECT_STREQ(c.file, reader.GetFileName().GetText()) << c.path;
        EXPECT_STREQ(c.base, reader.GetBaseName().GetText()) << c.path;
    }
}

// Writes each row as its columns joined by bars, in the order they were stored. A failed prepare
// gives a text of its own, so a missing table is not taken for an empty one.
std::string Rows(qxSQLite& db, const char* table) {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = std::string("SELECT timestamp, serverhost, username, host, connectionid, queryid, "
                                        "operation, database, object, retcode FROM [") +
                            table + "] ORDER BY id";
    if (sqlite3_prepare_v2(db.GetHandle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "(prepare failed)";
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // The 10 is the number of columns in the SELECT above; the two must change together.
        for (int i = 0; i < 10; ++i) {
            if (i) out += "|";
            const unsigned char* v = sqlite3_column_text(stmt, i);
            // The text belongs to SQLite and is valid only until the next step, so it is copied at
            // once.
            out += v ? reinterpret_cast<const char*>(v) : "NULL";
        }
        out += "\n";
    }
    sqlite3_finalize(stmt);
    return out;
}

TEST(AuditLogBase, RowsAreStoredRedactedAndOnlySuccessesCount) {
    qxSQLite db;
    ASSERT_EQ(1, db.Open(":memory:", 0, 0));
    qxString error;
    ASSERT_EQ(1, AuditLog::CreateWorkTable(db, qxString("task_1"), &error)) << error.GetText();
    ASSERT_EQ(1, AuditLog::CreateWorkTable(db, qxString("task_1"), &error));  // again: kept

    BareReader reader;
    // The reader needs its database and table name before the first StoreRecord, which writes
    // straight into that table.
    reader.SetTargetDb(&db);
    reader.SetWorkTableName(qxString("task_1"));
    AuditRecord record;
    record.timestamp = 1551435072;
    record.serverhost.SetAs("db1");
    record.username.SetAs("root");
    record.host.SetAs("localhost");
    record.connectionid = 12;
    record.queryid = 345;
    record.operation.SetAs("QUERY");
    record.database.SetAs("test");
    record.object.SetAs("CREATE USER 'u'@'%' IDENTIFIED BY 'Secr3t!'");
    record.retcode = 0;
    reader.StoreRecord(record);
    // The same record is used again with only two fields changed, so the other values carry over.
    // The quoted strings here are not passwords and must come through unaltered, commas and quotes
    // included.
    record.object.SetAs("SELECT 'a,b', \"c'd\" FROM t");
    record.queryid = -1;
    reader.StoreRecord(record);
    EXPECT_EQ(2, reader.GetRecordCount());
    const std::string rows = Rows(db, "task_1");
    // Looks for part of the password only, so a partly masked one would also be caught.
    EXPECT_EQ(std::string::npos, rows.find("Secr3t")) << rows;
    EXPECT_NE(std::string::npos, rows.find("1551435072|db1|root|localhost|12|345|QUERY|test|CREATE USER 'u'@'%' "
                                           "IDENTIFIED BY '***'|0\n"))
        << rows;
    EXPECT_NE(std::string::npos, rows.find("|-1|QUERY|test|SELECT 'a,b', \"c'd\" FROM t|0\n")) << rows;

    // A failing insert is not counted; the reader goes on.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.GetHandle(), "DROP TABLE task_1", nullptr, nullptr, nullptr));
    // The table is gone, so the insert fails. The only trace checked is the count, which stays at
    // 2.
    reader.StoreRecord(record);
    EXPECT_EQ(2, reader.GetRecordCount());

    BareReader noTable;
    noTable.SetTargetDb(&db);
    noTable.SetWorkTableName(qxString("missing"));
    // SaveLogEntry reports the failed insert to its caller as 0.
    EXPECT_EQ(0, noTable.SaveLogEntry(record));
}

}  // namespace
