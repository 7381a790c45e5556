/*
 * Exercises a SQLite wrapper mostly against real database files, from opening and preparing
 * through stepping and reading to closing. The fixture gives a test its own directory and a logger
 * writing into it, and tests read that log back to see which failures were reported and in what
 * form. Raw sqlite3 connections build starting data or hold locks, so those steps do not depend on
 * the wrapper. Counting open handles to a database file shows whether a connection really ended.
 * The later tests turn to memory budgets, URI opens and statements that are kept for repeated use.
 */
#include "src/qxsqlite.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxlogger.h"
#include "tests/common/descriptors.h"

namespace {

// A fresh directory with a log file per test; the database files live in it.
class QxSQLiteTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qxsqlite_test.XXXXXX";
        // mkdtemp writes the final name over the X's, so pattern has to be a writable array and
        // not a pointer to a literal. A fatal failure here makes the test framework skip the test
        // body.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Symbolic links are resolved, so that every path built from m_dir has its canonical form
        // even where /tmp is itself a link.
        m_dir = std::filesystem::canonical(pattern).string();
        m_log.SetPath((m_dir + "/test.log").c_str());
    }
    // Runs after the test body has returned, when the connection objects local to that body are
    // already destroyed. m_log is a member and still exists at this point.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string File(const char* name) const { return m_dir + "/" + name; }

    // Reads the whole file again at each call, so counts add up over a test: a second check
    // expects the earlier lines too. A log file that cannot be opened gives an empty list, the
    // same as one without lines.
    std::vector<std::string> LogLines() const
    {
        std::ifstream in(m_dir + "/test.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Runs statements on a connection of its own, so that fixtures need no object under test.
    void RunSql(const std::string& path, const char* sql)
    {
        sqlite3* db = nullptr;
        // A fatal assertion leaves this helper but not the test that called it, so the caller goes
        // on with its next statement.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
        // A non-fatal check, so that the message is freed and the connection closed after a
        // failure too. The conditional is there because error stays null on success.
        EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    std::string m_dir;
    // Tests hand out its address. Being a member, it outlives the objects under test, which are
    // locals of the test body.
    qxLogger m_log{"SQLiteTest"};
};

// Substring matching lets a test check the fixed parts of a log line and leave out those that
// vary.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST_F(QxSQLiteTest, SelectOverEmptyTableEndsAtOnce)
{
    std::string path = File("empty.data");
    qxSQLite db(&m_log, nullptr, nullptr);
    ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
    qxString error;
    ASSERT_EQ(db.Exec("CREATE TABLE t (a INTEGER, b TEXT)", error), 1);
    ASSERT_EQ(db.Prepare(nullptr, "SELECT a, b FROM t"), 1);
    int rows = 0;
    // Step returns 1 both for a row and for the normal end of the data, so its return value alone
    // would not end a loop. The last result tells the two apart: SQLITE_ROW goes on, SQLITE_DONE
    // stops.
    while (db.Step(nullptr, 1) && db.GetLastResult() == SQLITE_ROW)
        ++rows;
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(db.GetLastResult(), SQLITE_DONE);
    EXPECT_STREQ(db.GetDBPath(), path.c_str());
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(QxSQLiteTest, UniqueViolationGivesConstraintCode)
{
    std::string path = File("unique.data");
    // The value 1 is stored beforehand, so the insert of 1 below must break the UNIQUE rule.
    RunSql(path, "CREATE TABLE t (a INTEGER UNIQUE); INSERT INTO t VALUES (1);");

    // The constructor takes the path and the statement text; OpenAndPrepare then works from these
    // stored values.
    qxSQLite db(path.c_str(), "INSERT INTO t VALUES (1)", &m_log, nullptr, "0007");
    ASSERT_EQ(db.OpenAndPrepare(nullptr, 1), 1);
    // With 0 as the second argument a failed step writes no log line, though its code and text can
    // still be read from the object. With 1, as further down, the failure is logged.
    EXPECT_EQ(db.Step(nullptr, 0), 0);
    EXPECT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT);
    // Taken with the failure itself, whether logged or not.
    EXPECT_TRUE(Contains(db.GetText(), "[DB: " + path + "] UNIQUE constraint failed: t.a"))
        << db.GetText();
    EXPECT_TRUE(LogLines().empty());

    // The statement is usable again; a logged failure names the server.
    EXPECT_EQ(db.Reset(nullptr), SQLITE_CONSTRAINT);
    EXPECT_EQ(db.Step(nullptr, 1), 0);
    EXPECT_EQ(db.GetLastResult(), SQLITE_CONSTRAINT);
    std::vector<std::string> lines = LogLines();
    // Two steps have failed by now, but the first was told not to log.
    ASSERT_EQ(lines.size(), 1u);
    // The match stops at the opening parenthesis, so the rest of the source position is free to
    // change.
    EXPECT_TRUE(Contains(lines[0], "[Server: 0007] src\\qxsqlite("));
    EXPECT_TRUE(Contains(lines[0], "ErrCode:19 ErrMsg:[DB: " + path +
                                       "] UNIQUE constraint failed: t.a"))
        << lines[0];

    // A different value goes in through a rebound statement on the same object.
    ASSERT_EQ(db.Prepare(nullptr, "INSERT INTO t VALUES (?)"), 1);
    EXPECT_EQ(db.BindInt(nullptr, 1, 2), SQLITE_OK);
    EXPECT_EQ(db.Step(nullptr, 1), 1);
    EXPECT_EQ(db.GetLastResult(), SQLITE_DONE);
    EXPECT_EQ(db.GetChanges(), 1);
}

TEST_F(QxSQLiteTest, StatementSurvivesSchemaChangeOnAnotherConnection)
{
    std::string path = File("schema.data");
    RunSql(path, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (5);");

    qxSQLite db(path.c_str(), "SELECT * FROM t");
    ASSERT_EQ(db.OpenAndPrepare(nullptr, 1), 1);
    // The ALTER comes after the prepare, from another connection, so the compiled statement knows
    // only column a. Preparing it again also expands the star again, which is why b can be read
    // below, with the default filling the existing row.
    RunSql(path, "ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'");
    // Prepared again by SQLite on the schema change instead of failing.
    ASSERT_EQ(db.Step(nullptr, 1), 1);
    EXPECT_EQ(db.GetLastResult(), SQLITE_ROW);
    EXPECT_EQ(db.GetInt(nullptr, "a"), 5);
    EXPECT_STREQ(db.GetText(nullptr, "b"), "x");
}

TEST_F(QxSQLiteTest, OpenInMissingDirectoryLogsOneLine)
{
    // SQLite creates a missing database file but not missing directories, so the open must fail
    // with SQLITE_CANTOPEN, the 14 in the log line.
    std::string path = File("missing/dir/x.data");
    {
        qxSQLite db(&m_log, nullptr, "alpha");
        EXPECT_EQ(db.Open(path.c_str(), 1, 300000), 0);
        EXPECT_EQ(db.GetLastResult(), SQLITE_CANTOPEN);
        EXPECT_EQ(db.Prepare(nullptr, "SELECT 1"), 0);  // logged as well: no connection
    }
    std::vector<std::string> lines = LogLines();
    // One line comes from the failed Open and one from the Prepare that had no connection.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Contains(lines[0], "[Server: alpha] src\\qxsqlite("));
    EXPECT_TRUE(Contains(lines[0], "ErrCode:14 ErrMsg:[DB: " + path + "] unable to open database file"))
        << lines[0];

    // A global file: no server part; without a logger: no line at all.
    {
        qxSQLite db(&m_log, nullptr, nullptr);
        EXPECT_EQ(db.Open(path.c_str(), 1, 300000), 0);
        qxSQLite silent;
        EXPECT_EQ(silent.Open(path.c_str(), 1, 300000), 0);
        // The error text is kept in the object without a logger as well, with the same database
        // prefix.
        EXPECT_STREQ(silent.GetText(), ("[DB: " + path + "] unable to open database file").c_str());
    }
    lines = LogLines();
    // Two lines from the first block plus one from db; the object without a logger adds none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(Contains(lines[2], "[Server:"));
}

TEST_F(QxSQLiteTest, UnknownColumnNameReadsAsNull)
{
    qxSQLite db(&m_log, nullptr, nullptr);
    ASSERT_EQ(db.Open(File("columns.data").c_str(), 1, 300000), 1);
    // Literals give one row with an integer, a text, a real and a blob, so no table is needed. The
    // capital in Name serves the case check below.
    ASSERT_EQ(db.Prepare(nullptr, "SELECT 7 AS a, 'x' AS Name, 2.5 AS d, x'0102' AS b"), 1);
    ASSERT_EQ(db.Step(nullptr, 1), 1);
    ASSERT_EQ(db.GetLastResult(), SQLITE_ROW);

    EXPECT_EQ(db.GetColumnCount(nullptr), 4);
    EXPECT_STREQ(db.GetColumnName(nullptr, 1), "Name");
    // Indexes run from 0 to 3 here, so 4 is the first one past the end and yields null.
    EXPECT_EQ(db.GetColumnName(nullptr, 4), nullptr);
    EXPECT_EQ(db.GetInt(nullptr, "a"), 7);
    EXPECT_STREQ(db.GetText(nullptr, "Name"), "x");
    EXPECT_DOUBLE_EQ(db.GetDouble(nullptr, "d"), 2.5);
    EXPECT_EQ(db.GetBytes(nullptr, 3), 2);
    // A blob has no terminating zero, so its two bytes are compared by length and not as a string.
    EXPECT_EQ(std::memcmp(db.GetBlob(nullptr, "b"), "\x01\x02", 2), 0);

    for (const char* name : {"missing", "name", "A", ""}) {  // names compare case-sensitively
        SCOPED_TRACE(name);
        // Only the index tells an unknown name apart, with -1. The value getters answer null or
        // zero, which a column holding NULL or 0 could give as well.
        EXPECT_EQ(db.GetColumnIndex(nullptr, name), -1);
        EXPECT_EQ(db.GetText(nullptr, name), nullptr);
        EXPECT_EQ(db.GetInt(nullptr, name), 0);
        EXPECT_EQ(db.GetInt64(nullptr, name), 0);
        EXPECT_EQ(db.GetDouble(nullptr, name), 0.0);
        EXPECT_EQ(db.GetBlob(nullptr, name), nullptr);
    }
    // The row is still there.
    EXPECT_EQ(db.GetInt(nullptr, 0), 7);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(QxSQLiteTest, BorrowersLeaveLentConnectionOpen)
{
    std::string path = File("lent.data");
    {
        qxSQLiteDB record;
        // The record holds the connection and lends it to the objects below. It is declared first
        // and so destroyed last, after the last borrower has let go of its statement.
        ASSERT_EQ(OpenSQLiteDB(path.c_str(), record, &m_log, 0, nullptr, "0001"), 1);
        EXPECT_STREQ(record.m_path.GetText(), path.c_str());
        EXPECT_EQ(record.m_logger, &m_log);
        EXPECT_EQ(record.m_ownsConnection, 0);
        {
            qxSQLite first(record, nullptr);
            // The record was opened with the name 0001, yet the borrower has none: the name comes
            // from its own constructor argument.
            EXPECT_EQ(first.GetServerName(), nullptr);
            EXPECT_STREQ(first.GetDBPath(), path.c_str());
            qxString error;
            ASSERT_EQ(first.Exec("CREATE TABLE t (a TEXT)", error), 1);
            ASSERT_EQ(first.Prepare(nullptr, "INSERT INTO t VALUES ('one')"), 1);
            ASSERT_EQ(first.Step(nullptr, 1), 1);
        }
        {
            // The first borrower has been destroyed by now. Had its destructor closed the lent
            // connection, this object could neither prepare nor read the row stored before.
            qxSQLite second(record, "0001");
            EXPECT_STREQ(second.GetServerName(), "0001");
            ASSERT_EQ(second.Prepare(nullptr, "SELECT a FROM t"), 1);
            ASSERT_EQ(second.Step(nullptr, 1), 1);
            ASSERT_EQ(second.GetLastResult(), SQLITE_ROW);
            EXPECT_STREQ(second.GetText(nullptr, 0), "one");
        }
        // An object that owned a connection gives it up when it borrows.
        std::string own = File("own.data");
        qxSQLite third(&m_log, nullptr, "keep");
        ASSERT_EQ(third.Open(own.c_str(), 1, 300000), 1);
        EXPECT_EQ(qvtest::OpenHandlesTo(own), 1);
        third.UseConnection(record, nullptr);
        // The handle count falls from 1 to 0, so the owned connection is closed during the switch
        // and not left until the object is destroyed.
        EXPECT_EQ(qvtest::OpenHandlesTo(own), 0);
        // A null server name passed to UseConnection keeps the name the object already had.
        EXPECT_STREQ(third.GetServerName(), "keep");
        EXPECT_EQ(third.GetOwnsConnection(), 0);
        EXPECT_EQ(third.GetHandle(), record.m_db);
        ASSERT_EQ(third.Prepare(nullptr, "SELECT count(*) FROM t"), 1);
        ASSERT_EQ(third.Step(nullptr, 1), 1);
        EXPECT_EQ(third.GetInt(nullptr, 0), 1);
        // Three objects have worked on this file, but through one connection, so there is still a
        // single handle.
        EXPECT_EQ(qvtest::OpenHandlesTo(path), 1);
    }
    // The record closes its connection whatever its flag.
    EXPECT_EQ(qvtest::OpenHandlesTo(path), 0);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(QxSQLiteTest, OpenSQLiteDBFailureLogsSQLiteMessageAlone)
{
    std::string path = File("missing/x.data");
    qxSQLiteDB record;
    EXPECT_EQ(OpenSQLiteDB(path.c_str(), record, &m_log, 0, nullptr, "0002"), 0);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "[Server: 0002] src\\qxsqlite("));
    // Unlike a failed Open on the object, this function logs SQLite's text without the database
    // prefix.
    EXPECT_TRUE(Contains(lines[0], "ErrCode:14 ErrMsg:unable to open database file")) << lines[0];
    // The path is not left in the record when the open fails, so an empty path goes with a record
    // that has no connection.
    EXPECT_EQ(record.m_path.GetLength(), 0u);
}

TEST_F(QxSQLiteTest, ExecOfInvalidSql)
{
    std::string path = File("exec.data");
    qxSQLite db(&m_log, nullptr, nullptr);
    ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
    qxString error;
    EXPECT_EQ(db.Exec("SELEC 1", error), 0);
    EXPECT_EQ(db.GetLastResult(), SQLITE_ERROR);
    // The out string receives SQLite's bare message, while the log line checked below has the
    // database path in front of it.
    EXPECT_STREQ(error.GetText(), "near \"SELEC\": syntax error");
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "src\\qxsqlite("));
    EXPECT_TRUE(Contains(lines[0], "ErrCode:1 ErrMsg:[DB: " + path + "] near \"SELEC\": syntax error"))
        << lines[0];

    // A prepare failure has the same form.
    EXPECT_EQ(db.Prepare(nullptr, "SELECT * FROM nowhere"), 0);
    EXPECT_EQ(db.GetLastResult(), SQLITE_ERROR);
    EXPECT_STREQ(db.GetErrorText(), ("[DB: " + path + "] no such table: nowhere").c_str());
    EXPECT_EQ(LogLines().size(), 2u);

    // Several statements in one text; the out string is left alone on success.
    error.SetAs("untouched");
    EXPECT_EQ(db.Exec("CREATE TABLE t (a); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);", error), 1);
    EXPECT_STREQ(error.GetText(), "untouched");
    // Both inserts ran, so Exec went through the whole text. In a new table the row ids are 1 and
    // then 2, and the last one is reported.
    EXPECT_EQ(db.GetLastInsertRowId(), 2);
}

TEST_F(QxSQLiteTest, PreparingAgainIntoOneSlotLeavesNothingOpen)
{
    std::string path = File("slots.data");
    RunSql(path, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);");
    {
        qxSQLite db(&m_log, nullptr, nullptr);
        ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
        ASSERT_EQ(db.Prepare(nullptr, "SELECT a FROM t"), 1);
        ASSERT_EQ(db.Step(nullptr, 1), 1);  // the first statement is mid-way
        // A null slot means the object's own statement. Preparing into it replaces the statement
        // that still stood on a row, and the 2 read below is 1 + 1 from the new text.
        ASSERT_EQ(db.Prepare(nullptr, "SELECT a + 1 FROM t"), 1);
        ASSERT_EQ(db.Step(nullptr, 1), 1);
        EXPECT_EQ(db.GetInt(nullptr, 0), 2);
        EXPECT_EQ(qvtest::OpenHandlesTo(path), 1);
    }
    // A statement that was not finalized would keep the connection, and with it the file, open
    // beyond the object's life.
    EXPECT_EQ(qvtest::OpenHandlesTo(path), 0);

    qxSQLite db(&m_log, nullptr, nullptr);
    ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
    // Here the statement lives in a variable of the caller, whose address is passed as the slot.
    // It must start as null, because preparing into a filled slot first ends the statement found
    // there.
    sqlite3_stmt* mine = nullptr;
    ASSERT_EQ(db.Prepare(&mine, "SELECT a FROM t"), 1);
    ASSERT_EQ(db.Prepare(&mine, "SELECT a FROM t WHERE a > 0"), 1);
    EXPECT_NE(mine, nullptr);
    // sqlite3_next_stmt walks the statements of a connection: null as the second argument asks for
    // the first one, and a statement asks for the one after it.
    EXPECT_NE(sqlite3_next_stmt(db.GetHandle(), nullptr), nullptr);
    EXPECT_EQ(sqlite3_next_stmt(db.GetHandle(), mine), nullptr);  // only the second is alive
    db.Finalize(&mine);
    // Finalize also clears the caller's variable, so no dangling pointer is left in it.
    EXPECT_EQ(mine, nullptr);
    ASSERT_EQ(db.Prepare(nullptr, "SELECT 1"), 1);
    ASSERT_EQ(db.Prepare(nullptr, "SELECT 2"), 1);
    // Close ends the object's own statement before the connection. A statement still alive would
    // turn this result into SQLITE_BUSY.
    EXPECT_EQ(db.Close(), SQLITE_OK);
    EXPECT_EQ(qvtest::OpenHandlesTo(path), 0);
    EXPECT_EQ(db.GetHandle(), nullptr);
    // After a close the path reads as an empty string, not as null.
    EXPECT_STREQ(db.GetDBPath(), "");
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(QxSQLiteTest, StatementLeftByCallerEndsConnectionWhenFinalized)
{
    std::string path = File("leftover.data");
    RunSql(path, "CREATE TABLE t (a INTEGER);");
    sqlite3_stmt* left = nullptr;
    {
        qxSQLite db(&m_log, nullptr, nullptr);
        ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
        ASSERT_EQ(db.Prepare(&left, "SELECT a FROM t"), 1);
        // The statement sits in the caller's variable, which the object does not finalize. The
        // close therefore reports SQLITE_BUSY, the 5 in the log line.
        EXPECT_EQ(db.Close(), SQLITE_BUSY);
    }
    std::vector<std::string> lines = LogLines();
    // Close wrote this line; the destructor that ran after it added none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "ErrCode:5 ")) << lines[0];
    // The object is gone, but the unfinished statement still holds the connection. Finalizing that
    // statement is what releases the file.
    EXPECT_EQ(qvtest::OpenHandlesTo(path), 1);
    sqlite3_finalize(left);
    EXPECT_EQ(qvtest::OpenHandlesTo(path), 0);
}

TEST_F(QxSQLiteTest, BindingRoundTrip)
{
    qxSQLite db(&m_log, nullptr, nullptr);
    ASSERT_EQ(db.Open(File("bind.data").c_str(), 1, 300000), 1);
    qxString error;
    // Column v has no declared type, so SQLite converts nothing on storing, and typeof(v) later
    // reports the type that was bound.
    ASSERT_EQ(db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)", error), 1);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(db.Prepare(&insert, "INSERT INTO t (v) VALUES (?)"), 1);

    qxString withNul;
    // The length is given because the text has a zero byte inside: a, zero, b, quote and c make 5
    // bytes, where a plain C string would end after the first.
    withNul.SetAs("a\0b'c", 5);
    qxString empty;
    const unsigned char blob[] = {0, 1, 2, 255};
    // One value to store: bind puts it into parameter 1 of the shared insert, type is what typeof
    // must answer, and text is what must be read back.
    struct Case {
        const char* name;
        std::function<int()> bind;
        const char* type;
        std::string text;  // the value as text; for blobs, its bytes
    };
    // The lambdas capture by reference, so they use the statement and the values as they are when
    // called in the loop below.
    const std::vector<Case> cases = {
        {"qxString keeps its stored length", [&] { return db.BindText(&insert, 1, withNul); }, "text",
         std::string("a\0b'c", 5)},
        {"empty qxString is text, not NULL", [&] { return db.BindText(&insert, 1, empty); }, "text", ""},
        {"quote stays as typed", [&] { return db.BindText(&insert, 1, "it's \"x\""); }, "text",
         "it's \"x\""},
        {"text with a length", [&] { return db.BindText(&insert, 1, "abcdef", 3); }, "text", "abc"},
        {"null text is NULL", [&] { return db.BindText(&insert, 1, static_cast<const char*>(nullptr)); },
         "null", ""},
        {"int", [&] { return db.BindInt(&insert, 1, INT_MIN); }, "integer", "-2147483648"},
        {"int64", [&] { return db.BindInt64(&insert, 1, INT64_MAX); }, "integer", "9223372036854775807"},
        {"double", [&] { return db.BindDouble(&insert, 1, 0.5); }, "real", "0.5"},
        {"blob", [&] { return db.BindBlob(&insert, 1, blob, 4); }, "blob",
         std::string(reinterpret_cast<const char*>(blob), 4)},
        {"empty blob is a blob", [&] { return db.BindBlob(&insert, 1, nullptr, 0); }, "blob", ""},
        {"null", [&] { return db.BindNull(&insert, 1); }, "null", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SQLite refuses to bind to a statement that has been stepped and not reset. Clearing sets
        // the parameter to NULL, so a bind that did nothing would show up as null and not as the
        // value of the case before.
        ASSERT_EQ(db.Reset(&insert), SQLITE_OK);
        ASSERT_EQ(db.ClearBindings(&insert), SQLITE_OK);
        ASSERT_EQ(c.bind(), SQLITE_OK);
        ASSERT_EQ(db.Step(&insert, 1), 1);
        ASSERT_EQ(db.GetLastResult(), SQLITE_DONE);
        int64_t id = db.GetLastInsertRowId();
        EXPECT_EQ(db.GetChanges(), 1);

        // The query goes into the object's own slot, so the insert in its separate slot stays
        // prepared for the next case.
        ASSERT_EQ(db.Prepare(nullptr, "SELECT typeof(v) AS type, v FROM t WHERE id = ?"), 1);
        ASSERT_EQ(db.BindInt64(nullptr, 1, id), SQLITE_OK);
        ASSERT_EQ(db.Step(nullptr, 1), 1);
        ASSERT_EQ(db.GetLastResult(), SQLITE_ROW);
        EXPECT_STREQ(db.GetText(nullptr, "type"), c.type);
        int bytes = db.GetBytes(nullptr, 1);
        const char* value = std::string(c.type) == "blob"
                                ? static_cast<const char*>(db.GetBlob(nullptr, "v"))
                                : db.GetText(nullptr, "v");
        // Building the string from a length compares bytes beyond an embedded zero too. NULL and
        // the empty blob give no pointer and 0 bytes, hence the empty string in its place. An
        // integer is compared as its text, 11 bytes for -2147483648.
        EXPECT_EQ(std::string(value ? value : "", static_cast<size_t>(bytes)), c.text);
    }
    EXPECT_EQ(db.BindInt(&insert, 1, 1), SQLITE_MISUSE);  // stepped and not reset
    db.Reset(&insert);
    // The insert has a single parameter, so index 2 is out of range even after the reset.
    EXPECT_EQ(db.BindInt(&insert, 2, 1), SQLITE_RANGE);
    db.Finalize(&insert);
    EXPECT_EQ(db.BindInt(&insert, 1, 1), SQLITE_MISUSE);  // no statement: refused, no crash

    // Changes of a multi-row update.
    ASSERT_EQ(db.Prepare(nullptr, "UPDATE t SET v = 0 WHERE id <= 3"), 1);
    ASSERT_EQ(db.Step(nullptr, 1), 1);
    // The loop stored its eleven cases under ids 1 to 11, and the condition picks 1, 2 and 3.
    EXPECT_EQ(db.GetChanges(), 3);
    // The three refused binds above are reported by their return codes alone and leave no log
    // line.
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(QxSQLiteTest, StepWithoutStatementFails)
{
    qxSQLite db(&m_log, nullptr, nullptr);
    // Without a connection and without a statement, Step answers with SQLITE_MISUSE, and the 0
    // keeps it out of the log.
    EXPECT_EQ(db.Step(nullptr, 0), 0);
    EXPECT_EQ(db.GetLastResult(), SQLITE_MISUSE);
    ASSERT_EQ(db.Open(File("nostmt.data").c_str(), 1, 300000), 1);
    // The prepare counts as a success although the slot stays empty, so the missing statement
    // shows only at the next Step.
    ASSERT_EQ(db.Prepare(nullptr, "-- only a comment"), 1);  // SQLite gives no statement
    EXPECT_EQ(db.Step(nullptr, 1), 0);
    EXPECT_EQ(db.GetLastResult(), SQLITE_MISUSE);
    // Both steps failed in the same way, but just the second one asked for a log line.
    EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(QxSQLiteTest, InitAndCloseResetTheObject)
{
    std::string path = File("init.data");
    qxSQLite db(&m_log, nullptr, "one");
    ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
    db.SetOwnsConnection(0);  // Close ends it all the same
    EXPECT_EQ(db.Close(), SQLITE_OK);
    EXPECT_EQ(qvtest::OpenHandlesTo(path), 0);
    // Close drops the server name along with the connection.
    EXPECT_EQ(db.GetServerName(), nullptr);

    db.Init(path.c_str(), "SELECT 42", &m_log, nullptr, "two");
    // The flag was set to 0 above; Init puts it back to 1.
    EXPECT_EQ(db.GetOwnsConnection(), 1);
    ASSERT_EQ(db.OpenAndPrepare(nullptr, 0), 1);
    ASSERT_EQ(db.Step(nullptr, 1), 1);
    EXPECT_EQ(db.GetInt(nullptr, 0), 42);
    // Null leaves the name as it is here, whereas Init with a null name clears it, as checked
    // further down.
    db.SetServerName(nullptr);
    EXPECT_STREQ(db.GetServerName(), "two");
    // Init over an open connection closes it first.
    db.Init(File("other.data").c_str(), "SELECT 1", nullptr, nullptr, nullptr);
    EXPECT_EQ(qvtest::OpenHandlesTo(path), 0);
    EXPECT_EQ(db.GetServerName(), nullptr);
    EXPECT_EQ(qxSQLite::IsThreadSafe(), 1);
    EXPECT_STREQ(qxSQLite::LibVersion(), sqlite3_libversion());
}

namespace {

// Atomic because SQLite calls Mark on the thread that steps the query, while the counter is shared
// state of the process. The test sets it to zero before its query.
std::atomic<int64_t> g_markCalls{0};
// Points to a promise on the test's stack. It is set before the query starts and cleared before
// that promise goes out of scope.
std::promise<void>* g_started = nullptr;

// Counts its calls, tells the test when the query is running, and fails the query after
// very many rows so that a broken interrupt cannot hang the test.
void Mark(sqlite3_context* context, int, sqlite3_value**)
{
    int64_t n = ++g_markCalls;
    // A promise takes a value once and throws on a second try, so the signal is tied to the first
    // call.
    if (n == 1 && g_started)
        g_started->set_value();
    if (n > 200000000) {
        sqlite3_result_error(context, "not interrupted", -1);
        return;
    }
    sqlite3_result_int(context, 1);
}

// Reads the integer at the start of a text: strtoll skips leading blanks and stops at the first
// character that does not fit, so '42px' gives 42 and ' -7' gives -7. If no digits were read, end
// still equals text and the result is NULL, as it is for a NULL argument.
void ParseInt(sqlite3_context* context, int, sqlite3_value** argv)
{
    const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    char* end = nullptr;
    long long value = text ? std::strtoll(text, &end, 10) : 0;
    if (!text || end == text)
        sqlite3_result_null(context);
    else
        sqlite3_result_int64(context, value);
}

}  // namespace

TEST_F(QxSQLiteTest, InterruptFromAnotherThreadEndsQuery)
{
    qxSQLite db(&m_log, nullptr, nullptr);
    ASSERT_EQ(db.Open(File("interrupt.data").c_str(), 1, 300000), 1);
    ASSERT_EQ(db.CreateFunction("mark", 1, Mark), 1);
    // The recursion has no end condition, so the count can finish only through the interrupt or
    // through the row limit in Mark.
    ASSERT_EQ(db.Prepare(nullptr,
                         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                         "SELECT count(*) FROM c WHERE mark(x)"),
              1);
    std::promise<void> started;
    g_started = &started;
    g_markCalls = 0;
    std::thread stopper([&] {
        // sqlite3_interrupt has no effect on a statement that starts after it. Waiting for the
        // first call of Mark makes sure that the query is already running.
        started.get_future().wait();
        db.Interrupt();
    });
    EXPECT_EQ(db.Step(nullptr, 1), 0);
    // The thread uses started and db, so it must have ended before the pointer is cleared and
    // these locals go away.
    stopper.join();
    g_started = nullptr;
    EXPECT_EQ(db.GetLastResult(), SQLITE_INTERRUPT);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "ErrCode:9 ")) << lines[0];

    // The connection goes on working.
    ASSERT_EQ(db.Prepare(nullptr, "SELECT 3"), 1);
    ASSERT_EQ(db.Step(nullptr, 1), 1);
    EXPECT_EQ(db.GetInt(nullptr, 0), 3);
}

TEST_F(QxSQLiteTest, CreateFunctionRegistersParseInt)
{
    qxSQLite db(&m_log, nullptr, nullptr);
    EXPECT_EQ(db.CreateFunction("parseInt", 1, ParseInt), 0);  // no connection yet
    ASSERT_EQ(db.Open(File("func.data").c_str(), 1, 300000), 1);
    ASSERT_EQ(db.CreateFunction("parseInt", 1, ParseInt), 1);
    ASSERT_EQ(db.Prepare(nullptr, "SELECT parseInt('42px'), parseInt(' -7'), parseInt('x') IS NULL"), 1);
    ASSERT_EQ(db.Step(nullptr, 1), 1);
    EXPECT_EQ(db.GetInt(nullptr, 0), 42);
    EXPECT_EQ(db.GetInt(nullptr, 1), -7);
    EXPECT_EQ(db.GetInt(nullptr, 2), 1);
    // Argument count is part of the registration.
    EXPECT_EQ(db.Prepare(nullptr, "SELECT parseInt('1', 10)"), 0);
}

TEST_F(QxSQLiteTest, BusyHandlerGetsTheObject)
{
    std::string path = File("busy.data");
    RunSql(path, "CREATE TABLE t (a INTEGER);");
    qxSQLite db(&m_log, nullptr, nullptr);
    ASSERT_EQ(db.Open(path.c_str(), 0, 0), 1);
    // Prepared before the lock is taken, because preparing has to read the schema from the file,
    // and the exclusive lock would block that.
    ASSERT_EQ(db.Prepare(nullptr, "INSERT INTO t VALUES (1)"), 1);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Static, because a lambda that is passed as a plain function pointer cannot capture a local.
    // It is cleared separately, since its initialization happens just once per process.
    static qxSQLite* seen;
    seen = nullptr;
    ASSERT_EQ(db.SetBusyHandler([](void* self, int count) {
        seen = static_cast<qxSQLite*>(self);
        // SQLite counts from 0: the calls with 0 and 1 ask for another try, and the call with 2
        // gives up, so the step ends with SQLITE_BUSY.
        return count < 2 ? 1 : 0;  // two retries, then give up
    }),
              SQLITE_OK);
    EXPECT_EQ(db.Step(nullptr, 0), 0);
    EXPECT_EQ(db.GetLastResult(), SQLITE_BUSY);
    EXPECT_EQ(seen, &db);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // Once the lock is gone the same statement succeeds, without a Reset in between.
    EXPECT_EQ(db.Step(nullptr, 0), 1);
}

// Two threads on one lent connection: the row id and error text an object reports are those of
// its own statement, not of the other thread's.
TEST_F(QxSQLiteTest, SharedConnectionKeepsResultsPerStatement)
{
    std::string path = File("shared.data");
    RunSql(path,
          "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, who INTEGER, "
          "k INTEGER UNIQUE);");
    qxSQLiteDB record;
    ASSERT_EQ(OpenSQLiteDB(path.c_str(), record, nullptr, 0, nullptr, nullptr), 1);
    qxString error;
    {
        qxSQLite setup(record, nullptr);
        // This setting belongs to the connection, so made through one borrower it holds for both
        // threads. It drops the waits for the disk, which this check does not need.
        ASSERT_EQ(setup.Exec("PRAGMA synchronous = OFF", error), 1);
    }
    const int kRows = 1500;
    // Runs on each of the two threads with its own object and statements; just the connection is
    // shared. Returns how many results did not belong to this thread, or -1 if a prepare failed.
    auto worker = [&](int who) {
        int wrong = 0;
        qxSQLite db(record, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_stmt* check = nullptr;
        if (!db.Prepare(&insert, "INSERT INTO t (who, k) VALUES (?, ?)") ||
            !db.Prepare(&check, "SELECT who FROM t WHERE id = ?"))
            return -1;
        for (int i = 0; i < kRows; ++i) {
            db.Reset(&insert);
            db.BindInt(&insert, 1, who);
            // Every other row repeats a key of this thread: a constraint failure of its own.
            db.BindInt(&insert, 2, who * 1000000 + (i % 2 ? i - 1 : i));
            if (!db.Step(&insert, 0)) {
                // A failed insert is expected for repeated keys. It counts as wrong only if the
                // code or the text is not that of this constraint, as it could be if the other
                // thread's result had come in between.
                if (db.GetLastResult() != SQLITE_CONSTRAINT ||
                    !std::strstr(db.GetText(), "UNIQUE constraint failed: t.k"))
                    ++wrong;
                continue;
            }
            db.Reset(&check);
            db.BindInt64(&check, 1, db.GetLastInsertRowId());
            // The row found under the reported id must carry this thread's number. An id taken
            // from the other thread's insert would lead to a row with the other number.
            if (!db.Step(&check, 0) || db.GetLastResult() != SQLITE_ROW || db.GetInt(&check, 0) != who)
                ++wrong;
        }
        db.Finalize(&insert);
        db.Finalize(&check);
        return wrong;
    };
    // The async policy forces real threads. Under the default policy the workers could be deferred
    // and run one after the other inside get.
    auto a = std::async(std::launch::async, worker, 1);
    auto b = std::async(std::launch::async, worker, 2);
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
}

// Memory statistics would put one process-wide mutex around every allocation of every thread.
TEST(QxSQLiteLibrary, MemoryStatisticsAreOffBeforeTheFirstConnection)
{
    EXPECT_EQ(qxSQLite::ConfigureLibrary(), 1);
    EXPECT_EQ(qxSQLite::IsMemoryStatusOff(), 1);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The large random value makes SQLite hold a good amount of memory, so a count of 0 below
    // cannot mean that little was in use.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(100000));", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Starting from -1 shows that the 0 expected below was written by the call.
    sqlite3_int64 used = -1, highwater = -1;
    EXPECT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highwater, 0), SQLITE_OK);
    EXPECT_EQ(used, 0);  // nothing is counted
    sqlite3_close(db);
}

// A budget caps what SQLite takes for one thread's statement and leaves another thread's work
// alone, also while its scope lives.
TEST(QxSQLiteLibrary, AHeapBudgetCapsOneThreadOnly)
{
    ASSERT_EQ(qxSQLite::HasHeapBudgets(), 1);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // Each row holds four texts of 1 MB at once.
    const char* wide = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) SELECT "
                       "zeroblob(1000000) || x, zeroblob(1000000) || x, zeroblob(1000000) || x, zeroblob(1000000) || x "
                       "FROM c";
    struct Case {
        int64_t limit;
        int rows;  // rows stepped before the statement ends
        // The four texts of a row take about 4,000,000 bytes. That fits into 64 << 20 =
        // 67,108,864, so all three rows come, but not into 2 << 20 = 2,097,152, so the statement
        // ends before its first row.
        int exceeded;
    } cases[] = {{64 << 20, 3, 0}, {2 << 20, 0, 1}};
    for (const Case& c : cases) {
        // Lives for the whole case, across all its scopes, and is still there when the statement
        // is finalized.
        qxSQLiteHeapBudget budget(c.limit);
        sqlite3_stmt* stmt = nullptr;
        {
            qxSQLiteHeapBudget::Scope scope(budget);
            ASSERT_EQ(sqlite3_prepare_v2(db, wide, -1, &stmt, nullptr), SQLITE_OK);
        }
        int rows = 0, rc = SQLITE_ROW;
        while (rc == SQLITE_ROW) {
            // A scope ties the budget to the current thread for this one step. The budget itself
            // carries on from the prepare and from the steps before.
            qxSQLiteHeapBudget::Scope scope(budget);
            // Another thread allocates far more while the scope lives, uncharged.
            std::thread([] {
                sqlite3* other = nullptr;
                ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
                // The joined text is 10,000,000 bytes long, far beyond the smaller limit, so this
                // query would fail if its memory were charged to the budget of the other thread.
                EXPECT_EQ(sqlite3_exec(other, "SELECT length(zeroblob(1000000) || zeroblob(9000000))", nullptr, nullptr,
                                       nullptr),
                          SQLITE_OK);
                sqlite3_close(other);
            }).join();
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) ++rows;
        }
        EXPECT_EQ(rows, c.rows) << c.limit;
        EXPECT_EQ(rc, c.exceeded ? SQLITE_NOMEM : SQLITE_DONE) << c.limit;
        EXPECT_EQ(budget.Exceeded(), c.exceeded) << c.limit;
        sqlite3_finalize(stmt);
    }
    // Outside any scope nothing is capped.
    EXPECT_EQ(sqlite3_exec(db, wide, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// A connection holds only the pages it has read: one that read a row holds that row's pages,
// not a block of slots for 20; the pages stay cached until released, then leave the heap.
TEST_F(QxSQLiteTest, CachedPagesLeaveTheHeapWhenReleased)
{
    ASSERT_EQ(qxSQLite::HasHeapBudgets(), 1);
    const std::string path = File("pages.db");
    {
        // The file is built before the budget exists, so nothing used for writing it is counted
        // below.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE t(b); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < 12) INSERT INTO t SELECT randomblob(3000) FROM c;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // The limit of 1 << 30 bytes is far above what this test uses. The budget serves as a meter
    // here, read through m_used.
    qxSQLiteHeapBudget budget(1 << 30);
    qxSQLiteHeapBudget::Scope scope(budget);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // A first read before measuring, so that the schema and whatever else the connection keeps are
    // already part of the idle figure.
    ASSERT_EQ(sqlite3_exec(db, "SELECT length(b) FROM t WHERE rowid = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_release_memory(db), SQLITE_OK);
    const int64_t idle = budget.m_used;
    ASSERT_EQ(sqlite3_exec(db, "SELECT sum(length(b)) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    const int64_t read = budget.m_used;
    // Twelve rows of 3000 bytes make 36,000 as the lower bound; the pages that hold them are
    // larger than the rows.
    EXPECT_GE(read - idle, 12 * 3000);  // the pages read stay cached
    ASSERT_EQ(sqlite3_db_release_memory(db), SQLITE_OK);
    EXPECT_LE(budget.m_used, idle);
    ASSERT_EQ(sqlite3_exec(db, "SELECT length(b) FROM t WHERE rowid = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    // The row's page, the table's root and the first page.
    EXPECT_LT(budget.m_used - idle, 6 * 4096);
    sqlite3_close(db);
}

// ------------------------------------------------------------------------------ URI opens

TEST(SQLiteFileUriTest, EncodesWhatWouldEndOrEscapeThePath) {
    // A question mark or hash would end the path and a percent sign would start an escape, so they
    // are encoded, while slashes stay. The last case encodes the two bytes of one UTF-8 letter
    // separately, and the quote too. A null or an empty query adds no question mark.
    const struct {
        const char* path;
        const char* query;
        const char* uri;
    } cases[] = {
        {"/var/lib/Drevon/Qorval/Udo.def", nullptr, "file:/var/lib/Drevon/Qorval/Udo.def"},
        {"/a b/x?y#z%.def", "mode=ro", "file:/a%20b/x%3Fy%23z%25.def?mode=ro"},
        {"/d/\xc3\xa9'.def", "", "file:/d/%C3%A9%27.def"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.uri, SQLiteFileUri(c.path, c.query)) << c.path;
}

TEST_F(QxSQLiteTest, UriOpenReadOnlyNeverCreatesNorWrites) {
    // A name that a plain URI would cut short.
    const std::string path = File("odd ?#% name.def");
    qxSQLiteDB missing;
    // With the last argument 1 a missing file is an error, with one log line, and no file is
    // created. With 0, as below, the open creates it.
    EXPECT_EQ(0, OpenSQLiteDBUri(path.c_str(), missing, &m_log, 1));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(1u, LogLines().size());

    qxSQLiteDB writer;
    ASSERT_EQ(1, OpenSQLiteDBUri(path.c_str(), writer, &m_log, 0));
    ASSERT_TRUE(std::filesystem::exists(path));
    qxSQLite w(writer, nullptr);
    qxString error;
    ASSERT_EQ(1, w.Exec("CREATE TABLE t (v); INSERT INTO t VALUES (1)", error)) << error.GetText();

    qxSQLiteDB reader;
    ASSERT_EQ(1, OpenSQLiteDBUri(path.c_str(), reader, &m_log, 1));
    qxSQLite r(reader, nullptr);
    // The table exists and the statement is valid, so what refuses the insert is the read-only
    // connection.
    EXPECT_EQ(0, r.Exec("INSERT INTO t VALUES (2)", error));
    // The writer's connection attaches the file read only through its URI.
    std::string attach = "ATTACH DATABASE '" + SQLiteFileUri(path.c_str(), "mode=ro") + "' AS other";
    ASSERT_EQ(1, w.Exec(attach.c_str(), error)) << error.GetText();
    // The same connection could write to this file under its main name; the mode in the URI
    // applies to the attached one alone.
    EXPECT_EQ(0, w.Exec("INSERT INTO other.t VALUES (3)", error));
}

// Statements kept for rounds: prepared once per connection, usable after many others were
// kept, holding no lock between uses, and gone with the connection (a close finds none left, a
// reopened file gets new ones). A lent connection keeps nothing: its owner's close must succeed.
TEST_F(QxSQLiteTest, KeptStatementsLiveAsLongAsTheConnection)
{
    std::string path = File("kept.data");
    RunSql(path, "PRAGMA journal_mode=WAL; CREATE TABLE t (a INTEGER);");
    static const char kCount[] = "SELECT COUNT(*) FROM t";
    qxSQLite db(&m_log, nullptr, "0001");
    for (int open = 0; open < 2; ++open) {
        ASSERT_EQ(db.Open(path.c_str(), 1, 300000), 1);
        // Kept returns the address of a slot, which Step, GetInt and Reset take just like the
        // address of a caller's own variable.
        sqlite3_stmt** count = db.Kept(kCount);
        ASSERT_NE(count, nullptr);
        sqlite3_stmt* first = *count;
        // More kept statements leave the first slot where it was.
        std::vector<std::string> others;
        // Twelve different texts make the store grow while count still points into it. Storage
        // that moved its elements would leave that pointer dangling.
        for (int i = 0; i < 12; ++i)
            others.push_back("SELECT a + " + std::to_string(i) + " FROM t");
        for (const std::string& sql : others)
            ASSERT_NE(db.Kept(sql.c_str()), nullptr);
        EXPECT_EQ(db.Kept(kCount), count);
        // The same text gives back the same slot with the same statement, so it was not prepared a
        // second time.
        EXPECT_EQ(*count, first);

        ASSERT_EQ(db.RunKept("BEGIN IMMEDIATE TRANSACTION", 1), 1);
        qxString error;
        ASSERT_EQ(db.Exec("INSERT INTO t VALUES (1)", error), 1);
        ASSERT_EQ(db.RunKept("END TRANSACTION", 1), 1);
        ASSERT_EQ(db.Step(count, 1), 1);
        // Each round adds one row that stays, so the count is 1 in the first round and 2 in the
        // second. The row that the other connection inserts is deleted in the same transaction.
        EXPECT_EQ(db.GetInt(count, 0), open + 1);
        // The statement still stands on its row. Without the reset its read transaction would stay
        // open until the next use.
        db.Reset(count);

        // Nothing of this connection holds the file: another one writes at once.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        // This connection has no busy handler, so a write lock held elsewhere would fail it at
        // once and not make it wait.
        EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2); DELETE FROM t WHERE a = 2; COMMIT",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(other);

        // A failed run reports SQLite's code and text, and the statement serves again.
        EXPECT_EQ(db.RunKept("ROLLBACK TRANSACTION", 0), 0);
        EXPECT_EQ(db.GetLastResult(), SQLITE_ERROR);
        EXPECT_TRUE(Contains(db.GetText(), "no transaction is active")) << db.GetText();
        ASSERT_EQ(db.RunKept("BEGIN IMMEDIATE TRANSACTION", 1), 1);
        ASSERT_EQ(db.RunKept("ROLLBACK TRANSACTION", 1), 1);
        // Only the first round closes explicitly. The second leaves the connection open, so that
        // the Open below has one to replace.
        if (open == 0) {
            EXPECT_EQ(db.Close(), SQLITE_OK);
            EXPECT_EQ(qvtest::OpenHandlesTo(path), 0);
        }
    }
    // An open of another file lets the kept ones go with the old connection.
    std::string second = File("second.data");
    ASSERT_EQ(db.Open(second.c_str(), 1, 300000), 1);
    EXPECT_EQ(qvtest::OpenHandlesTo(path), 0);
    // A text that cannot be prepared gives null instead of a slot. This failure is the single log
    // line counted next, as the failed rollback was run without logging.
    EXPECT_EQ(db.Kept(kCount), nullptr);  // no table t here
    EXPECT_EQ(LogLines().size(), 1u);

    qxSQLiteDB record;
    ASSERT_EQ(OpenSQLiteDB(path.c_str(), record, &m_log, 0, nullptr, "0001"), 1);
    {
        qxSQLite lent(record, "0001");
        EXPECT_EQ(lent.Kept(kCount), nullptr);
        // On a lent connection the text still runs, but no statement stays behind, as the empty
        // statement list below confirms.
        EXPECT_EQ(lent.RunKept("BEGIN", 1), 1);
        EXPECT_EQ(lent.RunKept("COMMIT", 1), 1);
        EXPECT_EQ(sqlite3_next_stmt(record.m_db, nullptr), nullptr);
    }
    // sqlite3_close refuses with SQLITE_BUSY while a statement is left, so this result shows that
    // the borrower left none.
    EXPECT_EQ(sqlite3_close(record.m_db), SQLITE_OK);
    // The handle was closed by hand, so it is cleared to keep the record from closing it a second
    // time.
    record.m_db = nullptr;
    // The one call since the last count that gave no result is Kept on the lent object, and it
    // accounts for the second line.
    EXPECT_EQ(LogLines().size(), 2u);
}
