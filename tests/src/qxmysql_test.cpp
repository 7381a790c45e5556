/*
 * Exercises the MySQL connection wrapper from its parameter objects up to live sessions. Parameter
 * copying, version thresholds and the writing of TLS key files are checked without a server;
 * queries, TLS and error reporting run against a MariaDB peer or a small in-process server that
 * offers no TLS. The live tests fill a parameter object, connect, run statements, and then read
 * both the wrapper's error state and the log file, where the exact number of lines matters. The
 * fixture gives each test its own directory and server name and fails it if key files remain
 * afterwards.
 */
#include "src/qxmysql.h"
#include "tests/common/ports.h"

#include <errmsg.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxlogger.h"
#include "src/qxutil.h"
#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;

// Used for the temporary TLS files and for the peer's PEM files, whose contents, not paths, are
// what the SSL parameters take.
std::string FileText(const std::string& path) { return qvtest::ReadFile(path); }

// "QRV" files left in the process's private temporary directory.
std::vector<std::string> KeyFilesLeft() {
    std::vector<std::string> left;
    const std::string dir = GetProcessTempDir();
    // No private directory means nothing can have been left in it, so the answer is an empty list.
    if (dir.empty()) return left;
    for (const std::string& name : qvtest::ListDir(dir))
        if (name.compare(0, 3, "QRV") == 0) left.push_back(name);
    return left;
}

// Each test gets a log file of its own and a server name nobody else uses.
class QxMysqlTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qxmysql_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_log.SetPath((m_dir + "/test.log").c_str());
        // Some log checks look for this name in brackets, and the warning about an unauthenticated
        // server is counted per test, so a shared name would let one test affect another.
        m_server = qvtest::UniqueName("mysql-srv");
    }
    void TearDown() override {
        // The directory belongs to the whole process, so a file left by an earlier test in the
        // same run fails here too.
        EXPECT_TRUE(KeyFilesLeft().empty()) << "key material left in " << GetProcessTempDir();
        std::filesystem::remove_all(m_dir);
    }

    // Reads the file afresh on each call, so a test can take the lines after one step and again
    // after the next. A log that was never written gives an empty list.
    std::vector<std::string> LogLines() const {
        std::ifstream in(m_dir + "/test.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Fills in a plain connection to the MariaDB peer. The keys name entries of the peer settings,
    // not the values themselves. Tests that want TLS or a wrong password change the object after
    // this call, because it sets the connection type and the login itself.
    void Direct(qxMysqlParams& p, const std::string& userKey = "MARIADB_USER",
                const std::string& passwordKey = "MARIADB_PASSWORD") {
        p.SetDirect();
        p.SetHost("127.0.0.1");
        p.SetPort(qvtest::PeerPort("MARIADB_PORT"));
        p.SetUser(Peer(userKey).c_str());
        p.SetPassword(Peer(passwordKey).c_str());
        p.SetConnectTimeout(10);
    }

    // First column of the first row of a statement, "<error>" or "<null>".
    static std::string Scalar(qxMysql& m, const char* sql) {
        if (!m.Execute(sql)) return "<error>";
        m.StoreResult();
        // The value is copied into a string before FreeResult, since the row's memory belongs to
        // the result. A statement that succeeds but yields no row gives "<no row>", which keeps it
        // apart from a NULL column.
        std::string v = m.FetchRow() ? (m.GetValue(0) ? m.GetValue(0) : "<null>") : "<no row>";
        m.FreeResult();
        return v;
    }

    // Removed with everything in it by TearDown; the test's log file lives here.
    std::string m_dir;
    qxLogger m_log{"8.9.7"};
    std::string m_server;
};

// ------------------------------------------------------------------------------ parameters

TEST(QxMysqlParams, TimeoutsBelowOneBecomeThirty) {
    qxMysqlParams p;
    EXPECT_EQ(p.GetConnectTimeout(), 30);
    for (int v : {0, -1, -100}) {
        // Setting 7 first makes the check mean something: a setter that merely ignored 0 or -1
        // would leave 7, whereas 30 shows that the value was replaced.
        p.SetConnectTimeout(7);
        p.SetConnectTimeout(v);
        EXPECT_EQ(p.GetConnectTimeout(), 30) << v;
        qxSshParams s;
        s.SetTimeout(7);
        s.SetTimeout(v);
        EXPECT_EQ(s.GetTimeout(), 30) << v;
    }
    // 1 is the smallest value that is kept as given.
    p.SetConnectTimeout(1);
    EXPECT_EQ(p.GetConnectTimeout(), 1);
}

// Every field gets a distinct value, so a copy that mixed up two of them would be noticed. The
// type is SSL while the SSH settings are filled as well, which shows that the copy carries both
// groups whatever the connection type.
TEST(QxMysqlParams, CopyToCarriesEveryFieldButTheFiles) {
    qxMysqlParams a;
    a.SetSSL();
    a.SetHost("db.example");
    a.SetPort(3307);
    a.SetUser("u");
    a.SetPassword("p");
    a.SetConnectTimeout(9);
    qxMysqlSslParams tls;
    tls.SetCACert("CA");
    tls.SetCipher("AES256-SHA");
    tls.SetUseClientCert(1);
    tls.SetClientCert("CERT");
    tls.SetClientKey("KEY");
    a.SetSslParams(tls);
    qxSshParams* ssh = a.GetSshSettings();
    ssh->SetKeyAuth();
    ssh->SetHost("ssh.example");
    ssh->SetResolvedHost("10.0.0.1");
    ssh->SetPort(2222);
    ssh->SetUser("su");
    ssh->SetPassword("sp");
    ssh->SetExtra("x");
    ssh->SetPrivateKey("PRIV");
    ssh->SetPassphrase("pp");
    ssh->SetTimeout(12);
    const char* caPath = nullptr;
    // The original writes its CA file before the copy is made; otherwise there would be no path
    // that CopyTo could wrongly carry over.
    ASSERT_EQ(a.GetSslSettings()->CreateCACertFile(caPath), 1);

    qxMysqlParams b;
    a.CopyTo(b);
    EXPECT_EQ(b.GetConnectionType(), qxMysqlParams::SSL);
    EXPECT_STREQ(b.GetHost(), "db.example");
    EXPECT_EQ(b.GetPort(), 3307);
    EXPECT_STREQ(b.GetUser(), "u");
    EXPECT_STREQ(b.GetPassword(), "p");
    EXPECT_EQ(b.GetConnectTimeout(), 9);
    EXPECT_STREQ(b.GetSslSettings()->GetCACert(), "CA");
    EXPECT_STREQ(b.GetSslSettings()->GetCipher(), "AES256-SHA");
    EXPECT_EQ(b.GetSslSettings()->GetUseClientCert(), 1);
    EXPECT_STREQ(b.GetSslSettings()->GetClientCert(), "CERT");
    EXPECT_STREQ(b.GetSslSettings()->GetClientKey(), "KEY");
    qxSshParams out;
    b.GetSshParams(out);
    EXPECT_EQ(out.GetAuthType(), qxSshParams::AuthKey);
    EXPECT_STREQ(out.GetHost(), "ssh.example");
    EXPECT_STREQ(out.GetResolvedHost(), "10.0.0.1");
    EXPECT_EQ(out.GetPort(), 2222);
    EXPECT_STREQ(out.GetUser(), "su");
    EXPECT_STREQ(out.GetPassword(), "sp");
    EXPECT_STREQ(out.GetExtra(), "x");
    EXPECT_STREQ(out.GetPrivateKey(), "PRIV");
    EXPECT_STREQ(out.GetPassphrase(), "pp");
    EXPECT_EQ(out.GetTimeout(), 12);

    // The copy has written no file of its own; the original's file is its own.
    const char* copyPath = nullptr;
    // A set that already knows its file returns the same path again, so had the path been copied,
    // this call would give back the original's file.
    ASSERT_EQ(b.GetSslSettings()->CreateCACertFile(copyPath), 1);
    EXPECT_STRNE(copyPath, caPath);
    EXPECT_EQ(FileText(copyPath), "CA");
    // Each set removes the file it wrote. This test has no fixture to look for leftovers, and one
    // left here would be counted by the TearDown of a later fixture test in the same process.
    b.GetSslSettings()->RemoveTempFiles();
    a.GetSslSettings()->RemoveTempFiles();
}

// ------------------------------------------------------------------------------ TLS files

int s_writes = 0;
// Stands in for the real temporary-file writer. It counts each call and fails, with an empty path,
// only for the exact text "KEY"; anything else is really written, so one failure can be placed
// among successes.
int FailForKeyText(const qxString& text, char* path) {
    ++s_writes;
    if (std::strcmp(text.GetText(), "KEY") == 0) {
        path[0] = 0;
        return 0;
    }
    return WriteTempFile(text, path);
}

TEST_F(QxMysqlTest, TempFilesAreWrittenOnceAndAFailedKeyForgetsOnlyTheKey) {
    qxMysqlSslParams tls;
    qxString name(m_server.c_str());
    tls.SetLogger(&m_log, &name);
    tls.SetCACert("-----CA-----\n");
    tls.SetClientKey("KEY");
    tls.SetClientCert("CERT");

    const char* ca1 = nullptr;
    const char* ca2 = nullptr;
    ASSERT_EQ(tls.CreateCACertFile(ca1), 1);
    // Kept as a string because the path is looked up again after RemoveTempFiles. The same goes
    // for the certificate's path below.
    const std::string caPath = ca1;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // path starts with this prefix.
    EXPECT_EQ(caPath.rfind(std::string(GetProcessTempDir()) + "/QRV", 0), 0u) << caPath;
    // Exactly mode 0600: the owner may read and write, and group and others have no access, as the
    // same writer also stores private keys.
    EXPECT_EQ(std::filesystem::status(caPath).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(FileText(caPath), "-----CA-----\n");
    ASSERT_EQ(tls.CreateCACertFile(ca2), 1);
    EXPECT_EQ(caPath, ca2);  // not written again

    s_writes = 0;
    qxMysqlSslParams::SetTempFileWriterForTest(&FailForKeyText);
    // Starts as a non-null text so that the null below proves the failing call reset it. A caller
    // therefore never keeps a stale path.
    const char* key = "unchanged";
    EXPECT_EQ(tls.CreateClientKeyFile(key), 0);
    EXPECT_EQ(key, nullptr);
    const char* cert = nullptr;
    EXPECT_EQ(tls.CreateClientCertFile(cert), 1);
    const std::string certPath = cert;
    EXPECT_EQ(tls.CreateCACertFile(ca2), 1);  // the CA file is still known
    EXPECT_EQ(caPath, ca2);
    // Two calls: the failed key and the certificate. The CA file was written before the counter
    // was reset, and asking for it again wrote nothing.
    EXPECT_EQ(s_writes, 2);
    // The writer is static and shared by all parameter objects. It is put back before the ASSERT
    // below, which could leave the test early and hand the failing writer to later tests.
    qxMysqlSslParams::SetTempFileWriterForTest(nullptr);

    const std::vector<std::string> lines = LogLines();
    // Only the failed key is logged; the files that were written and the repeated requests leave
    // no line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("src\\qxmysql("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("ErrCode:-1 ErrMsg:Unable to create Client Key file from buffer"), std::string::npos);
    EXPECT_NE(lines[0].find("[Server: " + m_server + "]"), std::string::npos);

    EXPECT_EQ(tls.RemoveTempFiles(), 1);
    EXPECT_FALSE(std::filesystem::exists(caPath));
    EXPECT_FALSE(std::filesystem::exists(certPath));
}

// ------------------------------------------------------------------------------ versions

struct VersionCase {
    // The text as a server reports it, with any suffix such as "-log" or "-MariaDB" that the
    // parser has to stop at.
    const char* info;
    unsigned long reported;  // what the connector says; 0 makes the text count
    // Decides whether the server counts as MariaDB; the text in info does not.
    const char* type;
    // Major * 10000 + minor * 100 + patch, written as text: 5.7.33 gives 50733 and 10.5.2 gives
    // 100502.
    const char* version;
    // One expected answer for each threshold, in the order in which they are checked below. For
    // 4.0.18 the number is 40018, which reaches 4.0.2 (40002) but not 4.1 (40100), so v402 is true
    // while supported and v41 are false.
    bool supported, v402, v41, v412, v50, v515, v516, v563, v5614, v57, v576, v5721, v80, v84, maria1051,
        maria1052;
};

TEST(QxMysqlVersion, RecordedServerInfoTexts) {
    // Several rows sit on a threshold or next to it, such as 10.5.1 and 10.5.2, so a comparison
    // that is off by one fails. The last row repeats the text "10.5.1-MariaDB" with the type
    // "MySQL": both MariaDB answers turn false, while the plain thresholds stay true.
    const VersionCase cases[] = {
        // info            reported  type       version  sup   402    41     412    50     515    516    563    5614   57     576    5721   80     84     m1051  m1052
        {"5.7.33-log", 0, "MySQL", "50733", true, true, true, true, true, true, true, true, true, true, true, true, false, false, false, false},
        {"5.7.33-log", 50733, "MySQL", "50733", true, true, true, true, true, true, true, true, true, true, true, true, false, false, false, false},
        {"4.0.18", 0, "MySQL", "40018", false, true, false, false, false, false, false, false, false, false, false, false, false, false, false, false},
        {"4.0.1", 0, "MySQL", "40001", false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false},
        {"4.1.0", 0, "MySQL", "40100", true, true, true, false, false, false, false, false, false, false, false, false, false, false, false, false},
        {"4.1.2-alpha", 0, "MySQL", "40102", true, true, true, true, false, false, false, false, false, false, false, false, false, false, false, false},
        {"5.1.5", 0, "MySQL", "50105", true, true, true, true, true, true, false, false, false, false, false, false, false, false, false, false},
        {"5.6.3", 0, "MySQL", "50603", true, true, true, true, true, true, true, true, false, false, false, false, false, false, false, false},
        {"5.6.14", 0, "MySQL", "50614", true, true, true, true, true, true, true, true, true, false, false, false, false, false, false, false},
        {"5.7.6", 0, "MySQL", "50706", true, true, true, true, true, true, true, true, true, true, true, false, false, false, false, false},
        {"5.7.21", 0, "MySQL", "50721", true, true, true, true, true, true, true, true, true, true, true, true, false, false, false, false},
        {"8.0.36", 0, "MySQL", "80036", true, true, true, true, true, true, true, true, true, true, true, true, true, false, false, false},
        {"8.4.0", 0, "MySQL", "80400", true, true, true, true, true, true, true, true, true, true, true, true, true, true, false, false},
        // MariaDB: the MySQL thresholds hold for it as well, the MariaDB ones only for it.
        {"10.5.1-MariaDB", 0, "MariaDB", "100501", true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, false},
        {"10.5.2-MariaDB-log", 0, "MariaDB", "100502", true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true},
        {"10.5.0-MariaDB", 100500, "MariaDB", "100500", true, true, true, true, true, true, true, true, true, true, true, true, true, true, false, false},
        {"10.5.1-MariaDB", 0, "MySQL", "100501", true, true, true, true, true, true, true, true, true, true, true, true, true, true, false, false},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(std::string(c.info) + " reported " + std::to_string(c.reported) + " " + c.type);
        qxMysql m(nullptr, nullptr, 0);
        // Supplies what a connect would have learned from the server, so the whole table runs
        // without one.
        m.SetServerInfoForTest(c.reported, c.info, c.type);
        qxString version, message;
        m.GetServerVersion(version);
        EXPECT_STREQ(version.GetText(), c.version);
        EXPECT_STREQ(m.GetServerInfo(), c.info);
        EXPECT_EQ(m.CheckVersionSupported(message), c.supported ? 1 : 0);
        EXPECT_EQ(m.IsVersion402OrLater() != 0, c.v402);
        EXPECT_EQ(m.IsVersion41OrLater() != 0, c.v41);
        EXPECT_EQ(m.IsVersion412OrLater() != 0, c.v412);
        EXPECT_EQ(m.IsVersion50OrLater() != 0, c.v50);
        EXPECT_EQ(m.IsVersion515OrLater() != 0, c.v515);
        EXPECT_EQ(m.IsVersion516OrLater() != 0, c.v516);
        EXPECT_EQ(m.IsVersion563OrLater() != 0, c.v563);
        EXPECT_EQ(m.IsVersion5614OrLater() != 0, c.v5614);
        EXPECT_EQ(m.IsVersion57OrLater() != 0, c.v57);
        EXPECT_EQ(m.IsVersion576OrLater() != 0, c.v576);
        EXPECT_EQ(m.IsVersion5721OrLater() != 0, c.v5721);
        EXPECT_EQ(m.IsVersion80OrLater() != 0, c.v80);
        EXPECT_EQ(m.IsVersion84OrLater() != 0, c.v84);
        EXPECT_EQ(m.IsMariaDB1051OrLater() != 0, c.maria1051);
        EXPECT_EQ(m.IsMariaDB1052OrLater() != 0, c.maria1052);
        EXPECT_EQ(m.IsMariaDB() != 0, std::strcmp(c.type, "MariaDB") == 0);
    }
}

// The message drops a patch number of zero: 4.0.18 is named in full, while 4.0.0 appears as "4.0".
TEST(QxMysqlVersion, UnsupportedMessageNamesTheVersion) {
    const struct {
        const char* info;
        const char* message;
    } cases[] = {
        {"4.0.18", "This is a 4.0.18 server and is not supported. Only servers from 4.1 are supported"},
        {"4.0.0", "This is a 4.0 server and is not supported. Only servers from 4.1 are supported"},
        {"3.23.58", "This is a 3.23.58 server and is not supported. Only servers from 4.1 are supported"},
    };
    for (const auto& c : cases) {
        qxMysql m(nullptr, nullptr, 0);
        m.SetServerInfoForTest(0, c.info, "MySQL");
        qxString message;
        EXPECT_EQ(m.CheckVersionSupported(message), 0) << c.info;
        EXPECT_STREQ(message.GetText(), c.message);
    }
}

// Compares major, then minor, then patch, so 8.1.0 is at least 8.0.99 even though its patch is
// lower. Parts missing from the text count as zero: "5.7" satisfies 5.7.0, and an empty text does
// not reach 0.0.1.
TEST(QxMysqlVersion, IsVersionAtLeastReadsTheText) {
    const struct {
        const char* info;
        int major, minor, patch;
        bool expected;
    } cases[] = {
        {"8.0.36", 8, 0, 36, true},   {"8.0.36", 8, 0, 37, false}, {"8.1.0", 8, 0, 99, true},
        {"7.9.99", 8, 0, 0, false},   {"10.5.1-MariaDB", 10, 5, 1, true}, {"10.5.1-MariaDB", 10, 6, 0, false},
        {"10.11.19-MariaDB-0+deb12u1-log", 10, 5, 2, true}, {"5.7", 5, 7, 0, true}, {"", 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        qxMysql m(nullptr, nullptr, 0);
        // The reported number would read as 1.23.45, below most of the versions asked for. 8.0.36
        // can pass its own check only if the text is used and this number is ignored.
        m.SetServerInfoForTest(12345, c.info, "MySQL");
        EXPECT_EQ(m.IsVersionAtLeast(c.major, c.minor, c.patch) != 0, c.expected)
            << c.info << " >= " << c.major << "." << c.minor << "." << c.patch;
    }
}

TEST(QxMysqlVersion, NothingBeforeAConnect) {
    // Before a connect the version is the text "0" and the server info is an empty string, not
    // null, so callers can compare or print them without a check.
    qxMysql m(nullptr, nullptr, 0);
    qxString v;
    EXPECT_EQ(m.GetServerVersion(v), 0);
    EXPECT_STREQ(v.GetText(), "0");
    EXPECT_STREQ(m.GetServerInfo(), "");
    EXPECT_EQ(m.IsMariaDB(), 0);
    EXPECT_EQ(m.IsVersion41OrLater(), 0);
}

// ------------------------------------------------------------------------------ direct

TEST_F(QxMysqlTest, DirectQueriesAndResults) {
    QV_REQUIRE_PEER("mariadb");
    qxMysqlParams p;
    Direct(p);
    qxMysql m(&m_log, m_server.c_str(), 7);
    // CLIENT_MULTI_STATEMENTS is needed for the Execute further down that sends two SELECTs in one
    // text; without the flag the server rejects that text as a syntax error.
    ASSERT_EQ(m.Connect(p, -1, 0, CLIENT_MULTI_STATEMENTS), 1) << m.GetErrorText();
    EXPECT_EQ(m.GetTag(), 7);
    EXPECT_STREQ(m.GetServerName(), m_server.c_str());

    // The live server's version, by every route the wrapper offers.
    const std::string version = Scalar(m, "SELECT @@version");
    ASSERT_NE(version, "<error>");
    EXPECT_STREQ(m.GetServerInfo(), version.c_str());
    long parts[3] = {0, 0, 0};
    // Reads the three numbers and stops at the suffix: "10.11.19-MariaDB" gives 10, 11 and 19, so
    // the number expected below is 101119.
    std::sscanf(version.c_str(), "%ld.%ld.%ld", &parts[0], &parts[1], &parts[2]);
    qxString number;
    m.GetServerVersion(number);
    EXPECT_EQ(number.ToInt(), parts[0] * 10000 + parts[1] * 100 + parts[2]);
    EXPECT_EQ(m.IsMariaDB(), 1);
    EXPECT_EQ(m.IsMariaDB1051OrLater(), 1);
    EXPECT_EQ(m.IsVersion57OrLater(), 1);  // a plain threshold: true for MariaDB too
    EXPECT_EQ(m.IsVersionAtLeast(static_cast<int>(parts[0]), static_cast<int>(parts[1]), 0), 1);
    qxString message;
    EXPECT_EQ(m.CheckVersionSupported(message), 1);
    // The id held on the client side must be the one the server uses for this session.
    EXPECT_EQ(std::to_string(m.GetThreadId()), Scalar(m, "SELECT CONNECTION_ID()"));

    ASSERT_EQ(m.SetNames("utf8"), 1);
    EXPECT_EQ(m.GetResult(), nullptr);  // SET gives no result set
    // utf8 is an alias for the three-byte character set, which the server reports under its full
    // name.
    EXPECT_EQ(Scalar(m, "SELECT @@character_set_client"), "utf8mb3");
    // The name ends up in a statement, so one that contains a quote is refused. This refusal is
    // the one log line that the end of the test expects.
    EXPECT_EQ(m.SetNames("utf8' OR '1"), 0);

    // ORDER BY fixes the rows as PORT, then VERSION. The fetch, rewind and seek checks below
    // depend on that order.
    ASSERT_EQ(m.Query("SELECT variable_name, variable_value FROM information_schema.global_variables "
                      "WHERE variable_name IN ('VERSION', 'PORT') ORDER BY variable_name"),
              1);
    ASSERT_NE(m.StoreResult(), nullptr);
    // Column names match whatever their case, but only as a whole: "VARIABLE" is the start of both
    // names and still gives -1.
    EXPECT_EQ(m.GetColumnIndex("VARIABLE_NAME"), 0);
    EXPECT_EQ(m.GetColumnIndex("Variable_Value"), 1);
    EXPECT_EQ(m.GetColumnIndex("VARIABLE"), -1);
    EXPECT_EQ(m.GetNumRows(), 2u);
    EXPECT_EQ(m.GetNumFields(), 2u);
    qxString field;
    EXPECT_EQ(m.GetFieldName(1, field), 1);
    EXPECT_STRCASEEQ(field.GetText(), "variable_value");
    // Indexes start at 0, so 2 is the first one past the two columns. It is reported as 0 here and
    // as a null value by GetValue, not read out of bounds.
    EXPECT_EQ(m.GetFieldName(2, field), 0);
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), "PORT");
    EXPECT_STREQ(m.GetValue(1), Peer("MARIADB_PORT").c_str());
    EXPECT_EQ(m.GetValue(2), nullptr);
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), "VERSION");
    EXPECT_EQ(m.FetchRow(), 0);
    // Moving back is possible because StoreResult holds all the rows on the client. After Rewind
    // or DataSeek a FetchRow is still needed before GetValue sees the new row.
    m.Rewind();
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), "PORT");
    m.DataSeek(1);
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), "VERSION");
    m.FreeResult();
    EXPECT_EQ(m.GetResult(), nullptr);

    // NULL, a database of the test's own, affected rows, and a second result set.
    EXPECT_EQ(Scalar(m, "SELECT NULL"), "<null>");
    std::string db = qvtest::UniqueName("qv_mysql");
    // The name is used without quotes in the SQL below, where a hyphen would be read as a minus
    // sign.
    for (char& c : db)
        if (c == '-') c = '_';
    ASSERT_EQ(m.Execute(("CREATE DATABASE " + db).c_str()), 1);
    ASSERT_EQ(m.Execute(("CREATE TABLE " + db + ".t (a INT)").c_str()), 1);
    ASSERT_EQ(m.Execute(("INSERT INTO " + db + ".t VALUES (1), (2), (3)").c_str()), 1);
    EXPECT_EQ(m.GetAffectedRows(), 3u);
    // A length shorter than the text runs only that much of it.
    const std::string sql = "SELECT 41;garbage";
    // The first 9 characters are "SELECT 41"; the semicolon and "garbage" after them must not
    // reach the server.
    ASSERT_EQ(m.Execute(sql.c_str(), 9), 1);
    m.StoreResult();
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), "41");
    m.FreeResult();
    ASSERT_EQ(m.Execute(("SELECT COUNT(*) FROM " + db + ".t; SELECT MAX(a) FROM " + db + ".t").c_str()), 1);
    // The first result is kept while the second is fetched. StoreResult makes the newest one
    // current, so FetchRow and GetValue then read the second, while the first can still be reached
    // through its pointer.
    MYSQL_RES* first = m.StoreResult();
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), "3");
    // 0 means that another result follows; -1, further down, means that there are no more.
    EXPECT_EQ(m.NextResult(), 0);
    MYSQL_RES* second = m.StoreResult();
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), "3");
    EXPECT_EQ(m.GetNumRows(first), 1u);
    // Freeing a result that is not the current one leaves the current one in place. Only freeing
    // the second resets GetResult to null.
    m.FreeResult(first);
    EXPECT_EQ(m.GetResult(), second);
    m.FreeResult(second);
    EXPECT_EQ(m.GetResult(), nullptr);
    EXPECT_EQ(m.NextResult(), -1);
    EXPECT_EQ(m.Execute(("DROP DATABASE " + db).c_str()), 1);
    // None of the other steps may log anything, the out-of-range lookups and the end of the
    // results included.
    EXPECT_TRUE(LogLines().size() == 1u && LogLines()[0].find("SetNames: Not a character set name") != std::string::npos);
}

TEST_F(QxMysqlTest, FailuresAreLoggedOnceWithTheConnectorsNumber) {
    QV_REQUIRE_PEER("mariadb");
    qxMysqlParams p;
    Direct(p);
    // Has to come after Direct, which has just set the right password.
    p.SetPassword("wrong-password");
    qxMysql m(&m_log, m_server.c_str(), 0);
    EXPECT_EQ(m.Connect(p), 0);
    EXPECT_EQ(m.GetErrorNumber(), 1045);
    EXPECT_NE(std::string(m.GetErrorText()).find("Access denied"), std::string::npos);
    std::vector<std::string> lines = LogLines();
    // Exactly one line: a refused login must not be logged once by the connect and again by its
    // caller.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Server: " + m_server + "] src\\qxmysql("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("ErrCode:1045 ErrMsg:Access denied"), std::string::npos) << lines[0];

    // The same handle connects once the password is right; a bad statement is logged with 1064.
    Direct(p);
    ASSERT_EQ(m.Connect(p, 5, 1), 1) << m.GetErrorText();
    EXPECT_EQ(m.Execute("SELEC 1"), 0);
    EXPECT_EQ(m.GetErrorNumber(), 1064);
    lines = LogLines();
    // The successful connect in between added nothing, so the second line belongs to the bad
    // statement.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("ErrCode:1064 ErrMsg:You have an error in your SQL syntax"), std::string::npos);

}

TEST_F(QxMysqlTest, EscapedStatementIsSentEscapedAsAWhole) {
    QV_REQUIRE_PEER("mariadb");
    qxMysqlParams p;
    Direct(p);
    qxMysql m(&m_log, m_server.c_str(), 0);
    ASSERT_EQ(m.Connect(p), 1) << m.GetErrorText();
    // Escaped, the quotes of a value become part of the text and the statement breaks.
    EXPECT_EQ(m.Execute("SELECT 'a'", -1, 1), 0);
    EXPECT_EQ(m.GetErrorNumber(), 1064);
    // This text has no quotes or backslashes, so escaping leaves it unchanged and it runs. The -1
    // stands for the whole length of the text.
    EXPECT_EQ(m.Execute("SELECT 1", -1, 1), 1);
    m.StoreResult();
    ASSERT_EQ(m.FetchRow(), 1);
    EXPECT_STREQ(m.GetValue(0), "1");
    m.FreeResult();
}

// ------------------------------------------------------------------------------ TLS

// A server that greets without offering TLS, accepts any login and records whatever the client
// sends after the greeting.
class PlainOnlyServer {
public:
    // Port 0 is left in the address, so the kernel picks a free one and getsockname reads it back.
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    PlainOnlyServer() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 1);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~PlainOnlyServer() {
        // The thread uses m_fd, so it has to end before the socket is closed. If no client ever
        // came, this waits until the poll in Serve gives up after 15 seconds.
        if (m_thread.joinable()) m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_port; }
    // Bytes the client sent after the greeting (a login would carry the user name).
    std::string Received() {
        if (m_thread.joinable()) m_thread.join();
        return m_received;
    }

private:
    // Serves a single client. It builds a protocol version 10 greeting field by field, sends it,
    // then records what arrives. The fields have no names on the wire, so their order and lengths
    // must stay exactly as they are.
    void Serve() {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 15000) != 1) return;
        int c = accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        std::string body;
        body += '\x0a';
        body += std::string("5.7.99-plain") + '\0';
        body += std::string("\x01\x00\x00\x00", 4);       // connection id
        body += std::string("abcdefgh") + '\0';           // first part of the scramble
        const unsigned caps = 0x0001 | 0x0200 | 0x8000 | 0x80000;  // long password, 4.1, secure, plug-in auth; no TLS
        // The flags add up to 0x88201 and travel in two halves, low byte first: 01 82 here, then
        // 08 00 after the status. CLIENT_SSL (0x0800) is not among them, and that is how the
        // client learns that there is no TLS.
        body += static_cast<char>(caps & 0xff);
        body += static_cast<char>((caps >> 8) & 0xff);
        body += '\x21';                                   // utf8
        body += std::string("\x02\x00", 2);               // status
        body += static_cast<char>((caps >> 16) & 0xff);
        body += static_cast<char>((caps >> 24) & 0xff);
        // The 8 bytes sent earlier, the 12 below and the closing zero byte make 21.
        body += '\x15';                                   // scramble length 21
        body += std::string(10, '\0');
        body += std::string("ijklmnopqrst") + '\0';
        body += std::string("mysql_native_password") + '\0';
        std::string packet;
        // A packet header is the body length in three bytes, low byte first, followed by the
        // sequence number, which is 0 for the greeting.
        packet += static_cast<char>(body.size() & 0xff);
        packet += static_cast<char>((body.size() >> 8) & 0xff);
        packet += static_cast<char>((body.size() >> 16) & 0xff);
        packet += '\0';
        packet += body;
        // MSG_NOSIGNAL makes a send to a client that has already gone return an error; otherwise
        // SIGPIPE could end the whole test program.
        if (send(c, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
            close(c);
            return;
        }
        char buf[4096];
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 15000) != 1) break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            // Only the first bytes to arrive are answered; they are taken to be the login.
            // Anything later is just recorded.
            const bool first = m_received.empty();
            m_received.append(buf, static_cast<size_t>(n));
            if (first) {
                // Whatever the login said, it is accepted: OK packet, sequence 2.
                const char ok[] = {7, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
                // The greeting was packet 0 and the login is packet 1, so the answer has to be 2.
                // The header gives a length of 7: the OK marker, no affected rows, no insert id,
                // the two-byte status 2 (autocommit) and no warnings.
                send(c, ok, sizeof ok, MSG_NOSIGNAL);
            }
        }
        close(c);
    }

    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::string m_received;
};

struct TlsCase {
    const char* name;
    // This and the next two fields are names of peer settings, looked up through Peer when the
    // case runs.
    const char* userKey;
    const char* passwordKey;
    const char* caKey;      // "" = no CA
    int clientCert;         // 1: CLIENT_CERT and CLIENT_KEY are sent
    int connects;
    const char* errorPart;  // part of the error text when refused
};

TEST_F(QxMysqlTest, TlsIsVerifiedAndNeverFallsBack) {
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("ca");
    // The refusals come from different sides: with the other CA the client rejects the server's
    // certificate, while the X509 user without a certificate gets through TLS and is then denied
    // by the server. The error text tells the two apart.
    const TlsCase cases[] = {
        {"test CA", "MARIADB_SSL_USER", "MARIADB_SSL_PASSWORD", "CA_CERT", 0, 1, ""},
        {"other CA", "MARIADB_SSL_USER", "MARIADB_SSL_PASSWORD", "OTHER_CA_CERT", 0, 0, "certificate"},
        {"X509 with certificate", "MARIADB_X509_USER", "MARIADB_X509_PASSWORD", "CA_CERT", 1, 1, ""},
        {"X509 without certificate", "MARIADB_X509_USER", "MARIADB_X509_PASSWORD", "CA_CERT", 0, 0, "Access denied"},
        {"plain user over TLS", "MARIADB_USER", "MARIADB_PASSWORD", "CA_CERT", 1, 1, ""},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        qxMysqlParams p;
        Direct(p, c.userKey, c.passwordKey);
        p.SetSSL();
        qxMysqlSslParams tls;
        if (*c.caKey) tls.SetCACert(FileText(Peer(c.caKey)).c_str());
        // The certificate and key are set in every case, so this switch alone decides whether they
        // are sent. The X509 case without a certificate relies on that.
        tls.SetUseClientCert(c.clientCert);
        tls.SetClientCert(FileText(Peer("CLIENT_CERT")).c_str());
        tls.SetClientKey(FileText(Peer("CLIENT_KEY")).c_str());
        p.SetSslParams(tls);
        qxMysql m(&m_log, m_server.c_str(), 0);
        ASSERT_EQ(m.Connect(p), c.connects) << m.GetErrorText();
        // Checked while the connection object is still alive: the files must be gone once Connect
        // returns, after a failure as well as a success.
        EXPECT_TRUE(KeyFilesLeft().empty());
        if (c.connects) {
            // The server reports an empty cipher for a session that is not encrypted, so a value
            // here proves that TLS is in use and not merely requested.
            ASSERT_EQ(m.Execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'"), 1);
            m.StoreResult();
            ASSERT_EQ(m.FetchRow(), 1);
            EXPECT_STRNE(m.GetValue(1), "");
            m.FreeResult();
        } else {
            EXPECT_NE(std::string(m.GetErrorText()).find(c.errorPart), std::string::npos) << m.GetErrorText();
        }
    }
    // Every case names a CA, so the warning about an unauthenticated server must not appear, not
    // even for the refused ones.
    for (const std::string& line : LogLines()) EXPECT_EQ(line.find("not authenticated"), std::string::npos) << line;
}

// A connect that a stop event can end runs on the connector's non-blocking stack, which is
// made small once the connect is over: a later connect on the same handle (after a refused
// one) gets a full stack again, over TLS too, and the connection serves statements.
TEST_F(QxMysqlTest, StoppableConnectsFollowOneAnotherOnOneHandle) {
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_PEER("ca");
    qxEvent stop;
    for (int tlsOn : {0, 1}) {
        SCOPED_TRACE(tlsOn ? "TLS" : "plain");
        qxMysql m(&m_log, m_server.c_str(), 0);
        // Set before the first connect so that each connect on this handle takes the stoppable
        // path. The event is never signalled, so none of them is cut short.
        m.SetStopEvent(&stop);
        qxMysqlParams refused;
        Direct(refused);
        refused.SetPassword("not the password");
        EXPECT_EQ(m.Connect(refused), 0);
        // Two good connects after the refused one cover both following a failure and following a
        // success, all on the same object.
        for (int round = 0; round < 2; ++round) {
            qxMysqlParams p;
            Direct(p);
            if (tlsOn) {
                p.SetSSL();
                qxMysqlSslParams tls;
                tls.SetCACert(FileText(Peer("CA_CERT")).c_str());
                p.SetSslParams(tls);
            }
            ASSERT_EQ(m.Connect(p, -1, round), 1) << m.GetErrorText();
            EXPECT_EQ(Scalar(m, "SELECT REPEAT('x', 100000) = REPEAT('x', 100000)"), "1");
            if (tlsOn) {
                EXPECT_NE(Scalar(m, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                    "WHERE VARIABLE_NAME = 'Ssl_cipher'"), "");
            }
        }
    }
}

TEST_F(QxMysqlTest, TlsWithoutCaIsEncryptedAndSaidOnce) {
    QV_REQUIRE_PEER("mariadb");
    // Each round uses a new connection object with the same server name. One log line after two
    // connects shows that the warning is remembered beyond a single object.
    for (int round = 0; round < 2; ++round) {
        qxMysqlParams p;
        Direct(p, "MARIADB_SSL_USER", "MARIADB_SSL_PASSWORD");
        p.SetSSL();
        qxMysql m(&m_log, m_server.c_str(), 0);
        ASSERT_EQ(m.Connect(p), 1) << m.GetErrorText();
        ASSERT_EQ(m.Execute("SHOW SESSION STATUS LIKE 'Ssl_cipher'"), 1);
        m.StoreResult();
        ASSERT_EQ(m.FetchRow(), 1);
        EXPECT_STRNE(m.GetValue(1), "");
        m.FreeResult();
    }
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Server: " + m_server + "]"), std::string::npos);
    EXPECT_NE(lines[0].find("the server is not authenticated"), std::string::npos) << lines[0];
}

// Two servers without TLS: the stand-in above, which also shows that nothing follows its greeting,
// and the peers' MariaDB instance without TLS (MARIADB_NOTLS_PORT), where the login would succeed.
TEST_F(QxMysqlTest, TlsAgainstAServerWithoutTlsIsRefused) {
    const int mariadbPort = qvtest::PeerPort("MARIADB_NOTLS_PORT");
    if (mariadbPort) {
        // The instance is there and takes this login in the clear: what follows is about TLS only.
        qxMysqlParams p;
        Direct(p, "MARIADB_NOTLS_USER", "MARIADB_NOTLS_PASSWORD");
        // Direct has put in the port of the main MariaDB peer, so this must come after it.
        p.SetPort(mariadbPort);
        qxMysql m(&m_log, m_server.c_str(), 0);
        ASSERT_EQ(m.Connect(p), 1) << m.GetErrorText();
        EXPECT_EQ(Scalar(m, "SELECT @@have_ssl"), "DISABLED");
    } else {
        std::printf("[ SKIPPED  ] MariaDB without TLS: peers.env has no MARIADB_NOTLS_PORT\n");
    }
    for (int real : {0, 1}) {
        if (real && !mariadbPort) continue;
        for (int withCA : {0, 1}) {
            SCOPED_TRACE(std::string(real ? "MariaDB" : "stand-in") + (withCA ? ", with CA" : ", without CA"));
            if (withCA && !qvtest::PeerProblem("ca").empty()) continue;
            // Declared before the connection object, so it is destroyed after it. By the time the
            // destructor joins the thread, the client side is closed and the thread can end.
            std::unique_ptr<PlainOnlyServer> server(real ? nullptr : new PlainOnlyServer);
            qxMysqlParams p;
            if (real) {
                Direct(p, "MARIADB_NOTLS_USER", "MARIADB_NOTLS_PASSWORD");
                p.SetPort(mariadbPort);
            } else {
                p.SetHost("127.0.0.1");
                p.SetPort(server->Port());
                p.SetUser("qv_secret_user");
                p.SetPassword("secret");
            }
            p.SetSSL();
            qxMysqlSslParams tls;
            if (withCA) tls.SetCACert(FileText(Peer("CA_CERT")).c_str());
            p.SetSslParams(tls);
            qxMysql m(&m_log, m_server.c_str(), 0);
            EXPECT_EQ(m.Connect(p, 5), 0);
            EXPECT_EQ(m.GetErrorNumber(), CR_SSL_CONNECTION_ERROR) << m.GetErrorText();
            if (withCA) {
                // Refused before the login: the client hung up after the greeting.
                if (server) {
                    // Received waits for the client to hang up, so it is asked only after Connect
                    // has returned. An empty record means that not even the user name was sent.
                    EXPECT_EQ(server->Received(), "");
                }
            } else {
                // Without a CA the connector logs in before the wrapper sees the plain session and
                // closes it; nothing is ever run on it.
                EXPECT_NE(std::string(m.GetErrorText()).find("does not support TLS"), std::string::npos)
                    << m.GetErrorText();
            }
            // A refused connect must leave no session behind on which a statement could run in the
            // clear.
            EXPECT_EQ(m.Execute("SELECT 1"), 0);
            EXPECT_TRUE(KeyFilesLeft().empty());
        }
    }
}

TEST_F(QxMysqlTest, TlsFilesThatCannotBeWrittenFailTheConnect) {
    QV_REQUIRE_PEER("mariadb");
    qxMysqlParams p;
    Direct(p, "MARIADB_USER", "MARIADB_PASSWORD");
    p.SetSSL();
    qxMysqlSslParams tls;
    tls.SetCACert(FileText(Peer("CA_CERT")).c_str());
    tls.SetUseClientCert(1);
    tls.SetClientCert(FileText(Peer("CLIENT_CERT")).c_str());
    // This exact text makes the writer installed below fail, while the CA and the certificate can
    // still be written. The connect must fail and also remove whatever it had already written.
    tls.SetClientKey("KEY");
    p.SetSslParams(tls);
    qxMysqlSslParams::SetTempFileWriterForTest(&FailForKeyText);
    qxMysql m(&m_log, m_server.c_str(), 0);
    EXPECT_EQ(m.Connect(p), 0);
    // Put back before the ASSERT below, so that leaving early cannot pass the failing writer on to
    // other tests.
    qxMysqlSslParams::SetTempFileWriterForTest(nullptr);
    EXPECT_TRUE(KeyFilesLeft().empty());
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Unable to create Client Key file from buffer"), std::string::npos);

    // An empty client certificate is refused before any file is written.
    p.GetSslSettings()->SetClientKey(FileText(Peer("CLIENT_KEY")).c_str());
    p.GetSslSettings()->SetClientCert("");
    EXPECT_EQ(m.Connect(p), 0);
    EXPECT_NE(LogLines().back().find("SetSSL: The client certificate or its key is empty"), std::string::npos);
}

// ------------------------------------------------------------------------------ tunnel failure

TEST_F(QxMysqlTest, FailedTunnelGives5001UntilTheNextConnect) {
    qxMysqlParams p;
    p.SetTunnel();
    p.SetHost("127.0.0.1");
    // The fallback only supplies a port number when there is no MariaDB peer. The tunnel fails
    // first, so nothing connects to it and this part of the test needs no server.
    p.SetPort(qvtest::PeerPort("MARIADB_PORT") ? qvtest::PeerPort("MARIADB_PORT") : 3306);
    p.SetUser("u");
    p.SetPassword("p");
    qxSshParams* ssh = p.GetSshSettings();
    ssh->SetHost("127.0.0.1");
    // A port found free has no SSH server behind it, so the tunnel cannot be set up.
    ssh->SetPort(qvtest::FreeLoopbackPort());
    ssh->SetUser("nobody");
    ssh->SetPassword("nothing");
    ssh->SetTimeout(5);
    qxMysql m(&m_log, m_server.c_str(), 0);
    EXPECT_EQ(m.Connect(p), 0);
    // 5001 is the wrapper's own number, not one of the connector's, and it comes with a text of
    // its own.
    EXPECT_EQ(m.GetErrorNumber(), 5001);
    EXPECT_STREQ(m.GetErrorText(), "Tunnel to MySQL server was not created successfully.");
    // One line of the wrapper, the tunnel's; the connector was never asked.
    std::vector<std::string> own;
    // The log may also hold lines from other sources, so only those that carry the wrapper's
    // source name are counted.
    for (const std::string& line : LogLines())
        if (line.find("src\\qxmysql(") != std::string::npos) own.push_back(line);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(own[0].find("[Server: " + m_server + "]"), std::string::npos) << own[0];
    EXPECT_NE(own[0].find("ErrCode:5001 ErrMsg:Tunnel to MySQL server was not created successfully."),
              std::string::npos)
        << own[0];
    EXPECT_EQ(m.GetErrorNumber(), 5001);  // still, until the next connect
    // A statement tried after the failed tunnel fails too, and it must not replace 5001 with an
    // error of its own.
    EXPECT_EQ(m.Execute("SELECT 1"), 0);
    EXPECT_EQ(m.GetErrorNumber(), 5001);

    // Only this last part needs MariaDB, so it is left out when the peer is not available and the
    // checks above still count.
    if (qvtest::PeerProblem("mariadb").empty()) {
        qxMysqlParams direct;
        Direct(direct);
        ASSERT_EQ(m.Connect(direct, -1, 1), 1) << m.GetErrorText();
        // A successful connect on the same handle clears both the number and the text of the
        // tunnel failure.
        EXPECT_EQ(m.GetErrorNumber(), 0);
        EXPECT_STREQ(m.GetErrorText(), "");
    }
}

}  // namespace
