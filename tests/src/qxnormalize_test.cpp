/*
 * Feeds three text helpers from tables of input and expected output: one reduces a statement to a
 * fingerprint with ? in place of literals, one decides whether a statement counts as a select, and
 * one undoes backslash escapes. The first adds its result to a separate output string, while the
 * other two change the string they are given, so their loops build a new qxString for each row.
 * Failure messages carry the row's input, because the tables run inside a single test each. The
 * fingerprint helper is also run on eight threads at once.
 */
#include "src/qxnormalize.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Hands over data and size and rebuilds the result from GetLength, so a zero byte in the text cuts
// off neither side. A nonzero return is reported here without ending the calling test.
std::string Normalize(const std::string& query, int maxLength = 1024)
{
    qxString out;
    EXPECT_EQ(NormalizeQuery(query.data(), query.size(), out, maxLength), 0);
    return std::string(out.GetText(), out.GetLength());
}

TEST(NormalizeQuery, Fingerprints)
{
    // maxLength is a soft limit. At 10 the expected results are 11 characters (SELECT abcd) and 12
    // characters (SELECT ?, ?,), so a buffer sized to exactly maxLength would be too small.
    struct Case {
        const char* query;
        const char* fingerprint;
        int maxLength;
    } cases[] = {
        // Worked examples.
        {"SELECT * FROM t WHERE a = 'x' AND b IN (1, 2)", "SELECT * FROM t WHERE a = ? AND b IN (?, ?)", 1024},
        {"select  *   from t1 where id=10", "select * from t1 where id=?", 1024},
        {"SELECT * FROM t WHERE c = 'it''s' AND d = 5", "SELECT * FROM t WHERE c = ? AND d = ?", 1024},
        {"SELECT a -- note\nFROM t", "SELECT a FROM t", 1024},
        {"SELECT /* hint */ a FROM t", "SELECT  a FROM t", 1024},
        {"/*!40101 SET NAMES utf8 */", "SET NAMES utf8 ", 1024},
        {"SELECT 0x1F, 1.5, -3, 1e5, col1 FROM `t 2` WHERE x = 12abc",
         "SELECT ?, ?.?, -?, 1e5, col1 FROM `t 2` WHERE x = 12abc", 1024},
        {"x = 2*3", "x = ?*?", 1024},
        {"SELECT a FROM t WHERE s = 'abc (unclosed)", "SELECT a FROM t WHERE s = ", 1024},
        {"SELECT abcdefghij", "SELECT abcd", 10},
        {"SELECT 1, 2, 3, 4", "SELECT ?, ?,", 10},
        // Edge cases.
        {"", "", 1024},
        {"   SELECT 1", " SELECT ?", 1024},
        {"WHERE s = 'it\\'s' AND t = \"a\"\"b\"", "WHERE s = ? AND t = ?", 1024},
        {"SELECT t1.c2 FROM t1", "SELECT t1.c2 FROM t1", 1024},
        {"SELECT 12abc", "SELECT 12abc", 1024},
        {"SELECT 0X1aF,0xZZ", "SELECT ?,0xZZ", 1024},
        {"SELECT 1 /*!SET x=1*/", "SELECT ? ", 1024},
        {"a # hash comment", "a # hash comment", 1024},
        {"SELECT a -- note", "SELECT a ", 1024},
        {"SELECT a --x", "SELECT a --x", 1024},
        {"/* a\n-- b\n*/ c", " c", 1024},
        {"a/*!50001 b */c", "ab c", 1024},
        {"a//b", "a/b", 1024},
        {"SELECT `a  1 'x'` FROM t", "SELECT `a  1 'x'` FROM t", 1024},
        {"SELECT `abcdefghijklmnop` x", "SELECT `abcdefghijklmnop`", 8},  // stops only after the closing backquote
        {"SELECT a12345678901234567", "SELECT a12345678901234567", 8},  // overshoot by a glued number
        {"x IN ('a','b')", "x IN (?,?)", 1024},
        {"x = 'ab", "x = ", 1024},
        {"n = 5", "n = ?", 1024},
        {"caf\xc3\xa9 = 1", "caf\xc3\xa9 = ?", 1024},
        {"1\xc3\xa9", "?\xc3\xa9", 1024},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Normalize(c.query, c.maxLength), c.fingerprint) << "query: " << c.query;
}

TEST(NormalizeQuery, AppendsToOutputAndToleratesNull)
{
    // The text already in out must survive, so a caller that reuses a qxString has to clear it
    // first. This call gives no length.
    qxString out("pre:");
    NormalizeQuery("SELECT 1", out, 1024);
    EXPECT_STREQ(out.GetText(), "pre:SELECT ?");
    qxString empty;
    EXPECT_EQ(NormalizeQuery(nullptr, empty, 1024), 0);
    EXPECT_EQ(empty.GetLength(), 0u);
}

TEST(NormalizeQuery, LongStatementsAndEmbeddedZeroBytes)
{
    // Longer than the internal staging buffer: the whole text arrives intact.
    std::string query = "SELECT ";
    std::string expected = "SELECT ";
    // Each turn adds 10 characters to the query and 8 to the expected text, giving 50,007 and
    // 40,007 in all. The limit of 1 << 20 lies far above both, so nothing is cut by length.
    for (int i = 0; i < 5000; ++i) {
        query += "col, 'v', ";
        expected += "col, ?, ";
    }
    EXPECT_EQ(Normalize(query, 1 << 20), expected);

    // Bytes after a zero byte are normalised too when the length is given.
    EXPECT_EQ(Normalize(std::string("a\0 1", 4)), std::string("a\0 ?", 4));
}

TEST(NormalizeQuery, SafeOnManyThreads)
{
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &ok] {
            int good = 0;
            for (int i = 0; i < 2000; ++i) {
                qxString out;
                std::string q = "SELECT * FROM t" + std::to_string(t) + " WHERE id = " + std::to_string(i);
                NormalizeQuery(q.c_str(), out, 1024);
                // Compare answers 0 for equal texts, so good grows by one per match. The digit
                // glued to the table name stays, while the id becomes ?.
                good += out.Compare(("SELECT * FROM t" + std::to_string(t) + " WHERE id = ?").c_str()) == 0;
            }
            ok[t] = good;
        });
    }
    // Joining comes before the counts are read; otherwise a thread could still be writing its
    // element.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(ok[t], 2000);
}

TEST(IsSelectQuery, Classifies)
{
    // Both the answer and the remaining text matter, since a leading comment may be cut from the
    // query itself. With strip or maxLength at 0 the comment stays and the answer for the same
    // text turns from 1 to 0.
    struct Case {
        const char* query;
        int allowDML;
        int strip;
        int maxLength;
        int result;
        const char* after;  // the query string afterwards
    } cases[] = {
        {"-- note\nSELECT 1", 0, 1, 1024, 1, "SELECT 1"},
        {"-- note\r\n\r\n  select 1", 0, 1, 1024, 1, "  select 1"},
        {"# note\nSELECT 1", 0, 1, 1024, 1, "SELECT 1"},
        {"/* a */ SELECT 1", 0, 1, 1024, 1, " SELECT 1"},
        {"/* a */ /* b */ SELECT 1", 0, 1, 1024, 0, " /* b */ SELECT 1"},
        {"/*!40101 SELECT 1 */", 0, 1, 1024, 0, "/*!40101 SELECT 1 */"},
        {"/* f(x) */ SELECT 1", 0, 1, 1024, 0, "/* f(x) */ SELECT 1"},
        {"-- note\nSELECT 1", 0, 0, 1024, 0, "-- note\nSELECT 1"},
        {"-- note\nSELECT 1", 0, 1, 0, 0, "-- note\nSELECT 1"},
        {"SHOW TABLES", 0, 1, 1024, 0, "SHOW TABLES"},
        {"SELECTED", 0, 1, 1024, 1, "SELECTED"},
        {"SELEC", 0, 1, 1024, 0, "SELEC"},
        {"", 0, 1, 1024, 0, ""},
        {" \t\n sElEcT x", 0, 0, 1024, 1, " \t\n sElEcT x"},
        {"SELECT 1; DROP TABLE t", 0, 1, 1024, 1, "SELECT 1; DROP TABLE t"},
        {"insert into t values (1)", 0, 1, 1024, 0, "insert into t values (1)"},
        {"insert into t values (1)", 1, 1, 1024, 1, "insert into t values (1)"},
        {"-- x\nUPDATE t SET a = 1", 1, 1, 1024, 1, "UPDATE t SET a = 1"},
        {"DELETE FROM t", 1, 0, 1024, 1, "DELETE FROM t"},
        {"REPLACE INTO t VALUES (1)", 1, 0, 1024, 0, "REPLACE INTO t VALUES (1)"},
        {"-- \xff\nSELECT 1", 0, 1, 1024, 0, "-- \xff\nSELECT 1"},  // not UTF-8: nothing is cut
    };
    for (const Case& c : cases) {
        qxString query(c.query);
        EXPECT_EQ(IsSelectQuery(query, c.allowDML, c.strip, c.maxLength), c.result) << c.query;
        EXPECT_STREQ(query.GetText(), c.after) << c.query;
    }
}

TEST(UnescapeText, Escapes)
{
    // The literals are escaped for C++ too: the first input is the four characters a, backslash,
    // n, b and shrinks to three. Unknown escapes and a lone backslash at the end stay as they are.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\\nb", "a\nb"},      {"\\r\\t\\\\", "\r\t\\"}, {"\\x41", "\\x41"}, {"end\\", "end\\"},
        {"\\\\n", "\\n"},       {"plain", "plain"},        {"", ""},
    };
    for (const Case& c : cases) {
        qxString text(c.in);
        EXPECT_EQ(UnescapeText(&text), 1);
        EXPECT_STREQ(text.GetText(), c.out) << c.in;
        // The text shrinks in place, so the stored length has to shrink with it; comparing the
        // characters alone would miss an old length.
        EXPECT_EQ(text.GetLength(), strlen(c.out)) << c.in;
    }
    EXPECT_EQ(UnescapeText(nullptr), 0);
}

}  // namespace
