// Helpers of the digest, transaction and proxy sniffer tests: the MySQL-protocol stub's rules
// file with canned answers, a result stored on a connection of the caller's own (as the profiler
// hands results over), and the tables of a profiler session file and its memory database.
#pragma once

#include <mysql.h>
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxsqlite.h"
#include "tests/sniff/sniffer_fixture.h"

namespace sniftest {

// The profiler's transactions statement on MariaDB and MySQL before 8.0.
const char kTransactionsStatement[] =
    "SELECT a.`trx_id` trx_id, a.`trx_state` trx_state, a.`trx_started` trx_start_time, a.`trx_mysql_thread_id` "
    "trx_mysql_thread_id, b.`INFO` trx_query, b.`user` trx_user, b.`host` as trx_host, b.`db` trx_db, d.`trx_id` "
    "blocking_trx_id, e.`INFO` blocking_trx_query, f.`lock_trx_id` lock_id, f.`lock_type` lock_type, f.`lock_table` "
    "lock_table, f.`lock_index` lock_index, f.`lock_data` lock_data, f.`lock_mode` lock_mode, CURRENT_TIMESTAMP AS "
    "currenttime, b.time as querytime, e.time as blockingquerytime FROM information_schema.`INNODB_TRX` a LEFT OUTER "
    "JOIN information_schema.`PROCESSLIST` b ON a.`trx_mysql_thread_id` = b.`ID` LEFT OUTER JOIN "
    "information_schema.`INNODB_LOCK_WAITS` c ON a.`trx_id` = c.`requesting_trx_id` LEFT OUTER JOIN "
    "information_schema.`INNODB_LOCKS` f ON a.`trx_id` = f.`lock_trx_id` LEFT OUTER JOIN information_schema.`INNODB_TRX` "
    "d ON c.`blocking_trx_id` = d.`trx_id` LEFT OUTER JOIN information_schema.`PROCESSLIST` e ON "
    "d.`trx_mysql_thread_id` = e.`ID`;";

// One canned answer of the stub: statements matching the pattern get the rows (null: SQL NULL).
struct Canned {
    // Compared by the stub, not here; the text goes into the rules file as it stands, escaped only
    // for JSON.
    std::string match;
    // One name for each cell of a row. WriteRules doesn't compare the two lengths, so a row of
    // another width is written as given.
    std::vector<std::string> columns;
    // The cells are borrowed pointers: what they point at must live until WriteRules has run,
    // which string literals do. A null pointer is SQL NULL, while "" is an empty text.
    std::vector<std::vector<const char*>> rows;
};

// Quotes a text for the rules file by putting a backslash before each quote and backslash, so a"b
// becomes "a\"b". Other characters pass through unchanged, and since JSON allows no raw control
// characters inside a string, the texts must hold no line breaks or tabs.
inline std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes the rules file in one step (a new file renamed over the old one), so the stub never
// reads half of it.
inline void WriteRules(const std::string& path, const std::vector<Canned>& rules) {
    // Builds an array with one object per rule, in the order given. An empty list of rules gives
    // "[]", which is still valid JSON.
    std::string json = "[";
    for (size_t i = 0; i < rules.size(); ++i) {
        const Canned& r = rules[i];
        // The std::string around the separator is needed: two plain character pointers can't be
        // added.
        json += std::string(i ? ",\n" : "") + "{\"match\": " + JsonText(r.match) + ", \"columns\": [";
        for (size_t c = 0; c < r.columns.size(); ++c) json += (c ? ", " : "") + JsonText(r.columns[c]);
        json += "], \"rows\": [";
        for (size_t n = 0; n < r.rows.size(); ++n) {
            json += n ? ", [" : "[";
            // Each cell is written as a JSON string, numbers too, and a null pointer as the bare
            // word null: the row {"7", nullptr} becomes ["7", null].
            for (size_t c = 0; c < r.rows[n].size(); ++c)
                json += std::string(c ? ", " : "") + (r.rows[n][c] ? JsonText(r.rows[n][c]) : "null");
            json += "]";
        }
        json += "]}";
    }
    json += "]";
    // The new file lies next to the old one, so the rename stays within one file system, where it
    // replaces the target in one step.
    const std::string temp = path + ".new";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. A named stream still open at the rename could publish a file that isn't
    // complete.
    std::ofstream(temp, std::ios::binary) << json;
    rename(temp.c_str(), path.c_str());
}

// A result stored on a connection of the caller's own; freed by the destructor only.
class CallerResult {
public:
    // Connects, runs the optional setup statement, then runs sql and keeps its result. Nothing is
    // thrown: after a failure Get() is null and Error() has the client library's text, so a test
    // should check them first.
    CallerResult(int port, const std::string& sql, const std::string& user = "qv_test",
                 const std::string& password = "pw", const std::string& setup = "") {
        m_mysql = mysql_init(nullptr);
        // Zero turns off the check of the server's certificate, so one that can't be verified
        // doesn't end the connection attempt.
        my_bool noVerify = 0;
        mysql_optionsv(m_mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &noVerify);
        // After a failed connection the handle still exists and is closed by the destructor.
        if (!mysql_real_connect(m_mysql, "127.0.0.1", user.c_str(), password.c_str(), nullptr, port, nullptr, 0)) {
            m_error = mysql_error(m_mysql);
            return;
        }
        // A result of the setup statement has to be fetched and freed before the next statement,
        // or the client library refuses that one as out of sync. A failing setup isn't reported,
        // and sql runs all the same.
        if (!setup.empty() && mysql_query(m_mysql, setup.c_str()) == 0) {
            if (MYSQL_RES* r = mysql_store_result(m_mysql)) mysql_free_result(r);
        }
        // The whole result is buffered on the client, so it can be read repeatedly and rewound. A
        // statement that returns no rows by nature, such as an UPDATE, leaves the result null with
        // an empty error text.
        if (mysql_query(m_mysql, sql.c_str()) == 0) m_result = mysql_store_result(m_mysql);
        if (!m_result) m_error = mysql_error(m_mysql);
    }
    ~CallerResult() {
        if (m_result) mysql_free_result(m_result);
        mysql_close(m_mysql);
    }
    // A copy would free the same result and connection a second time.
    CallerResult(const CallerResult&) = delete;
    CallerResult& operator=(const CallerResult&) = delete;
    // The pointer stays owned by this object: the receiver must neither free it nor use it after
    // the object is gone.
    MYSQL_RES* Get() const { return m_result; }
    const std::string& Error() const { return m_error; }
    unsigned long Id() { return mysql_thread_id(m_mysql); }
    // Every row as texts ("<null>" for NULL), from the start, with the column names first.
    std::vector<std::vector<std::string>> Rows() const {
        // Without a result the list is empty, with no row of names either; a result of two rows
        // gives three entries.
        std::vector<std::vector<std::string>> out;
        if (!m_result) return out;
        const unsigned n = mysql_num_fields(m_result);
        MYSQL_FIELD* fields = mysql_fetch_fields(m_result);
        out.emplace_back();
        for (unsigned i = 0; i < n; ++i) out.back().push_back(fields[i].name);
        // Whoever read the result before may have left its cursor anywhere, so reading starts with
        // a rewind.
        mysql_data_seek(m_result, 0);
        while (MYSQL_ROW row = mysql_fetch_row(m_result)) {
            out.emplace_back();
            for (unsigned i = 0; i < n; ++i) out.back().push_back(row[i] ? row[i] : "<null>");
        }
        // Rewinds again, so that the next reader of the shared result gets its first row and not
        // the end.
        mysql_data_seek(m_result, 0);
        return out;
    }

private:
    MYSQL* m_mysql = nullptr;
    MYSQL_RES* m_result = nullptr;
    std::string m_error;
};

// A profiler session file with the tables the digest and transaction sniffers write, and its
// memory database with temp_queries and temp_slowqueries.
class SessionFiles {
public:
    // Opens the file, creates its tables, then opens the memory database and creates its two. The
    // first failure clears ok and skips the steps after it, so tests should check ok before using
    // either database.
    SessionFiles(const std::string& path, qxLogger* log) : memory(log, nullptr, "db1"), m_path(path) {
        ok = OpenSQLiteDB(path.c_str(), session, log, 1, nullptr, "db1") == 1;
        // Run in order, as each index needs its table to exist. IF NOT EXISTS lets a file that
        // already has these tables be opened again with its rows kept.
        static const char* const kFile[] = {
            "CREATE TABLE IF NOT EXISTS 'query_master'('id' INTEGER PRIMARY KEY AUTOINCREMENT, 'query' TEXT, 'digest' "
            "TEXT DEFAULT '', 'examplequery' TEXT, 'isexplain' INTEGER DEFAULT 0, UNIQUE('query','digest'))",
            "CREATE TABLE IF NOT EXISTS 'query_snapshot'('pkeyid' INTEGER PRIMARY KEY AUTOINCREMENT,'id' "
            "INTEGER,'threadid' INTEGER,'user' TEXT,'querytime' INTEGER,'uptime' INTEGER,'host' TEXT,'state' TEXT,'db' "
            "TEXT NOT NULL DEFAULT '','count' INTEGER,'errcount' INTEGER DEFAULT 0,'warningcount' INTEGER DEFAULT "
            "0,'firstseen' INTEGER,'maxtime' INTEGER DEFAULT 0,'avgtime' INTEGER DEFAULT 0,'mintime' INTEGER DEFAULT "
            "0,'locktime' INTEGER DEFAULT 0,'rowssent' INTEGER DEFAULT 0,'rowsaffected' INTEGER DEFAULT "
            "0,'rowsexamined' INTEGER DEFAULT 0,'tempdisktables' INTEGER DEFAULT 0,'tempmemtables' INTEGER DEFAULT "
            "0,'selectfulljoin' INTEGER DEFAULT 0,'selectfullrangejoin' INTEGER DEFAULT 0,'selectrange' INTEGER "
            "DEFAULT 0,'selectrangecheck' INTEGER DEFAULT 0,'selectscan' INTEGER DEFAULT 0,'sortmergepasses' INTEGER "
            "DEFAULT 0,'sortrange' INTEGER DEFAULT 0,'sortrows' INTEGER DEFAULT 0,'sortscan' INTEGER DEFAULT "
            "0,'noindexused' INTEGER DEFAULT 0,'nogoodindexused' INTEGER DEFAULT 0)",
            "CREATE TABLE IF NOT EXISTS rt_starttime (firstseen INTEGER DEFAULT 0)",
            "CREATE TABLE IF NOT EXISTS innodb_transactions (row_id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, "
            "trx_id VARCHAR(18) NOT NULL DEFAULT '', trx_state VARCHAR(13) NOT NULL DEFAULT '', trx_start_time "
            "INTEGER NOT NULL, trx_query_id INTEGER(128) NOT NULL DEFAULT '', trx_query_starttime INTEGER NOT NULL, "
            "trx_query_endtime INTEGER NOT NULL, trx_user_host VARCHAR(20) NOT NULL DEFAULT '', trx_db VARCHAR(64) NOT "
            "NULL DEFAULT '', blocking_trx_id VARCHAR(18) NOT NULL DEFAULT '', blocking_query_id INTEGER NOT NULL "
            "DEFAULT '', blocking_query_starttime INTEGER NOT NULL DEFAULT '')",
            "CREATE UNIQUE INDEX IF NOT EXISTS trans_index ON innodb_transactions (trx_id, trx_query_id, "
            "trx_query_starttime, blocking_trx_id, blocking_query_id, blocking_query_starttime)",
            "CREATE TABLE IF NOT EXISTS innodb_locks (row_id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE, "
            "lock_id VARCHAR(81) NOT NULL DEFAULT '', lock_type VARCHAR(32) NOT NULL DEFAULT '', lock_table "
            "VARCHAR(1024) NOT NULL DEFAULT '', lock_index VARCHAR(1024) DEFAULT NULL, lock_data VARCHAR(8192) DEFAULT "
            "NULL, lock_mode VARCHAR(8192) DEFAULT NULL)",
            "CREATE UNIQUE INDEX IF NOT EXISTS locks_index ON innodb_locks (lock_id)",
        };
        for (const char* sql : kFile)
            if (ok && sqlite3_exec(session.m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ok = false;
        ok = ok && memory.Open(":memory:", 0, 0) == 1;
        qxString error;
        // Both tables get the same columns. A plain CREATE TABLE is enough here, because a memory
        // database starts out empty.
        for (const char* table : {"temp_queries", "temp_slowqueries"}) {
            const std::string sql =
                std::string("CREATE TABLE ") + table +
                " (pkid INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, querytime INTEGER, uptime INTEGER, db TEXT, "
                "count INTEGER, errcount INTEGER, warningcount INTEGER, firstseen INTEGER, maxtime INTEGER, avgtime "
                "INTEGER, mintime INTEGER, lastseen INTEGER, locktime INTEGER, rowssent INTEGER, rowsaffected INTEGER, "
                "rowsexamined INTEGER, tempdisktables INTEGER, tempmemtables INTEGER, selectfulljoin INTEGER, "
                "selectfullrangejoin INTEGER, selectrange INTEGER, selectrangecheck INTEGER, selectscan INTEGER, "
                "sortmergepasses INTEGER, sortrange INTEGER, sortrows INTEGER, sortscan INTEGER, noindexused INTEGER, "
                "nogoodindexused INTEGER)";
            ok = ok && memory.Exec(sql.c_str(), error) == 1;
        }
    }
    Rows File(const std::string& sql) const { return collecttest::Query(m_path, sql); }
    // Reads through the open memory object, because a ":memory:" database belongs to its
    // connection: opening that name again would give another, empty one. A statement that can't be
    // prepared gives an empty list, just like one without rows.
    Rows Memory(const std::string& sql) {
        Rows out;
        if (!memory.Prepare(nullptr, sql.c_str())) return out;
        // The loop goes on only while a step delivers a row, so it ends both at the end of the
        // rows and on an error; rows read before an error are still returned.
        while (memory.Step(nullptr, 1) && memory.GetLastResult() == SQLITE_ROW) {
            out.emplace_back();
            for (int i = 0; i < memory.GetColumnCount(nullptr); ++i) {
                const char* text = memory.GetText(nullptr, i);
                out.back().push_back(text ? text : "<null>");
            }
        }
        // Ends the statement before returning, so that it doesn't stay open on the connection the
        // test shares with the code it runs.
        memory.Finalize();
        return out;
    }

    bool ok = false;
    qxSQLiteDB session;
    qxSQLite memory;

private:
    std::string m_path;
};

}  // namespace sniftest
