// RedactSecrets: the secret of every password clause becomes '***'; everything else is kept byte
// for byte.
#include "src/qxredact.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The result is rebuilt from pointer and length, so the comparison covers the whole output and not
// only the part before a zero byte.
std::string Redact(const std::string& text) {
    qxString out;
    RedactSecrets(text.data(), text.size(), out);
    return std::string(out.GetText(), out.GetLength());
}

// Keywords match in either letter case, and the kept text includes the original quote character
// and the blanks around it: SET PASSWORD='p' REPLACE 'old' gives '***' twice and gains no spaces.
// The stars do not reflect the length of the secret. For the truncated row the output ends in a
// closing quote that the input never had.
TEST(RedactSecrets, HidesTheSecretOfEveryPasswordClause) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"CREATE USER 'a'@'%' IDENTIFIED BY 'p'", "CREATE USER 'a'@'%' IDENTIFIED BY '***'"},
        {"create user 'a'@'%' identified by 'p'", "create user 'a'@'%' identified by '***'"},
        {"ALTER USER a IDENTIFIED WITH mysql_native_password BY 'p'",
         "ALTER USER a IDENTIFIED WITH mysql_native_password BY '***'"},
        {"alter user a Identified With 'caching_sha2_password' as 'hash'",
         "alter user a Identified With 'caching_sha2_password' as '***'"},
        {"SET PASSWORD FOR a = PASSWORD('p')", "SET PASSWORD FOR a = PASSWORD('***')"},
        {"set password for 'a'@'localhost' = 'p'", "set password for 'a'@'localhost' = '***'"},
        {"SET PASSWORD = 'p'", "SET PASSWORD = '***'"},
        {"SET PASSWORD='p' REPLACE 'old'", "SET PASSWORD='***' REPLACE '***'"},
        {"GRANT SELECT ON db.* TO 'a'@'%' IDENTIFIED BY 'p'", "GRANT SELECT ON db.* TO 'a'@'%' IDENTIFIED BY '***'"},
        {"GRANT ALL ON *.* TO a IDENTIFIED BY PASSWORD '*ABC'", "GRANT ALL ON *.* TO a IDENTIFIED BY PASSWORD '***'"},
        {"CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='p', MASTER_PORT=3306",
         "CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='***', MASTER_PORT=3306"},
        {"change replication source to source_password = \"p\"", "change replication source to source_password = \"***\""},
        {"CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (USER 'u', PASSWORD 'p', HOST 'h')",
         "CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (USER 'u', PASSWORD '***', HOST 'h')"},
        {"ALTER USER a IDENTIFIED VIA ed25519 USING PASSWORD('p')", "ALTER USER a IDENTIFIED VIA ed25519 USING PASSWORD('***')"},
        {"SELECT OLD_PASSWORD('p'), Password(\"q\")", "SELECT OLD_PASSWORD('***'), Password(\"***\")"},
        // Escaped and doubled quotes stay inside the secret.
        {"CREATE USER a IDENTIFIED BY 'p\\'q''r' ACCOUNT LOCK", "CREATE USER a IDENTIFIED BY '***' ACCOUNT LOCK"},
        {"SET PASSWORD = \"p\"\"q\\\"r\"", "SET PASSWORD = \"***\""},
        // A secret cut off by the end of a truncated text is hidden to the end.
        {"CREATE USER a IDENTIFIED BY 'secret-that-was-trunc", "CREATE USER a IDENTIFIED BY '***'"},
        // Executable comments are statement text; plain comments are not.
        {"/*!80000 CREATE USER a IDENTIFIED BY 'p' */", "/*!80000 CREATE USER a IDENTIFIED BY '***' */"},
        {"SELECT 1; SET PASSWORD = 'p'", "SELECT 1; SET PASSWORD = '***'"},
        // Blanks and line breaks between the words.
        {"CREATE USER a\n  IDENTIFIED\tBY\n'p'", "CREATE USER a\n  IDENTIFIED\tBY\n'***'"},
    };
    // The input is printed on failure because the rows carry no names of their own.
    for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;

    // The one-argument overload rewrites the qxString in place. Its result is 1 here, against the
    // 0 that the next test expects when nothing was replaced.
    qxString text("SET PASSWORD = 'p'");
    EXPECT_EQ(RedactSecrets(text), 1);
    EXPECT_STREQ(text.GetText(), "SET PASSWORD = '***'");
    // Redacting twice changes nothing more.
    RedactSecrets(text);
    // On the second pass '***' is itself the quoted secret and is replaced by the same three
    // stars, so the text stays stable.
    EXPECT_STREQ(text.GetText(), "SET PASSWORD = '***'");
}

// These are near misses: a column called password compared with a value, clause words inside
// string literals, plain comments or backquotes, and a variable assignment. A search for the words
// alone would alter several of them.
TEST(RedactSecrets, TextsWithoutAClauseStayByteForByte) {
    // The cases are std::string with explicit lengths where needed, because building the last one
    // from its pointer alone would stop at the zero byte after the a.
    const std::string cases[] = {
        "SELECT * FROM users WHERE password = 'x'",
        "SELECT 'IDENTIFIED BY' AS a, \"password('x')\" AS b",
        "UPDATE t SET passwd = 'x' WHERE id = 1 -- IDENTIFIED BY 'y'\n",
        "SELECT `password` FROM t /* PASSWORD('x') */",
        "SET @a = 'x'; SELECT 'p'",
        "",
        std::string("SELECT '\xff\xfe' /* bytes */ \t\r\n", 24),
        std::string("SELECT 'a\0b'", 13),
    };
    for (const std::string& c : cases) {
        qxString out;
        // Even with a result of 0 the output must hold a full copy, so a caller can use out
        // without looking at the result.
        EXPECT_EQ(RedactSecrets(c.data(), c.size(), out), 0) << c;
        EXPECT_EQ(std::string(out.GetText(), out.GetLength()), c);
    }
}

}  // namespace
