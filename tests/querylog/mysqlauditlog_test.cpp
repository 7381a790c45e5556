// The audit_log plugin reader over fixture files in the plugin's documented record forms.
#include "querylog/mysqlauditlog.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "src/qxsqlite.h"
#include "tests/common/testenv.h"
#include "tests/querylog/audittest_util.h"
#include "tests/querylog/querylog_test_util.h"
#include "tests/src/qxsshtest.h"

namespace {

// Builds audit_log files as text in three forms (XML elements, XML attributes, JSON), has
// MySQLAuditLog read them into the work table t1, and compares the rows stored there. Records are
// stamped as an offset from this moment, and mostly carry a connection id that matches the offset
// or numbers the file, so a list of ids shows which records were stored and in what order. Tests
// that loop over cases empty t1 before each reading, since rows would otherwise add up.
const int64_t kStart = 1551435072;  // 2019-03-01 10:11:12 UTC

// Formats in UTC whatever zone the test host is in. The XML forms put a T between date and time,
// the JSON form a space, which its builders pass as the second argument.
std::string Iso(int64_t t, const char* between = "T") {
    return audittest::Stamp(t, 1, (std::string("%Y-%m-%d") + between + "%H:%M:%S").c_str());
}

// The statement goes in as it is, so a caller must write XML entities itself: "SELECT 1 &lt; 2"
// has to come back from the reader as "SELECT 1 < 2". The USER element holds the long form with
// brackets, of which the reader is to keep just "root".
std::string XmlElement(int64_t t, int id, const std::string& sql) {
    return "<AUDIT_RECORD>\n  <TIMESTAMP>" + Iso(t) + " UTC</TIMESTAMP>\n  <RECORD_ID>" + std::to_string(id) +
           "_2019</RECORD_ID>\n  <NAME>Query</NAME>\n  <CONNECTION_ID>" + std::to_string(id) +
           "</CONNECTION_ID>\n  <STATUS>0</STATUS>\n  <USER>root[root] @ localhost [127.0.0.1]</USER>\n"
           "  <OS_LOGIN/>\n  <HOST>localhost</HOST>\n  <IP>127.0.0.1</IP>\n  <DB>test</DB>\n  <SQLTEXT>" +
           sql + "</SQLTEXT>\n</AUDIT_RECORD>\n";
}

// HOST is left empty while IP is filled, so that the stored host has to come from the address; the
// failing status 1064 shows that a non-zero code reaches retcode.
std::string XmlAttributes(int64_t t, int id, const std::string& sql) {
    return "<AUDIT_RECORD TIMESTAMP=\"" + Iso(t) + " UTC\" RECORD_ID=\"" + std::to_string(id) +
           "_2019\" NAME=\"Query\" CONNECTION_ID=\"" + std::to_string(id) +
           "\" STATUS=\"1064\" SQLTEXT=\"" + sql + "\" USER=\"app\" HOST=\"\" IP=\"10.0.0.9\" DB=\"shop\"/>\n";
}

// The query is pasted between JSON quotes unescaped, so a caller passes text that is already
// JSON-escaped. The record has no db member, hence the empty database column in the rows expected
// from it.
std::string JsonQuery(int64_t t, int id, const std::string& query) {
    return "{\"timestamp\": \"" + Iso(t, " ") + "\", \"id\": " + std::to_string(id) +
           ", \"class\": \"general\", \"event\": \"status\", \"connection_id\": " + std::to_string(id) +
           ", \"account\": {\"user\": \"root\", \"host\": \"localhost\"}, \"login\": {\"user\": \"root\", \"os\": "
           "\"\", \"ip\": \"\", \"proxy\": \"\"}, \"general_data\": {\"command\": \"Query\", \"sql_command\": "
           "\"select\", \"query\": \"" +
           query + "\", \"status\": 0}}";
}

// Records are parted by a comma and the last one has none, which keeps the array valid JSON.
std::string JsonLog(const std::vector<std::string>& records) {
    std::string text = "[\n";
    for (size_t i = 0; i < records.size(); ++i) text += records[i] + (i + 1 < records.size() ? ",\n" : "\n");
    return text + "]\n";
}

class MySQLAudit : public audittest::ReaderFixture {
protected:
    // The logs get a directory of their own below m_dir, so a test can delete and recreate it
    // between cases without touching the rest of m_dir.
    void SetUp() override {
        ReaderFixture::SetUp();
        m_logDir = m_dir.path + "/log";
        std::filesystem::create_directories(m_logDir);
    }
    // An existing file of that name is replaced. The stream is a temporary, closed at the end of
    // the statement, so the whole text is on disk before a reader opens it.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(m_logDir + "/" + name, std::ios::binary) << text;
    }
    // Reads just the first result column, so a test that wants several fields joins them into one
    // SQL expression, as kFields does. Ordering by id gives the rows in the order they were
    // stored.
    std::vector<std::string> Rows(const char* columns = "connectionid") {
        std::vector<std::string> rows;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(m_db.GetHandle(), (std::string("SELECT ") + columns + " FROM t1 ORDER BY id").c_str(), -1,
                           &stmt, nullptr);
        // SQLite hands numbers over as text here, and a null pointer for an SQL NULL, from which a
        // std::string must not be built.
        while (sqlite3_step(stmt) == SQLITE_ROW)
            rows.push_back(sqlite3_column_text(stmt, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                                                        : "NULL");
        sqlite3_finalize(stmt);
        return rows;
    }
    // In SQLite, joining with || gives NULL as soon as one operand is NULL. A row that compares
    // equal to text with empty places therefore also proves that those columns hold empty strings
    // and not NULL.
    const char* kFields = "timestamp || '|' || username || '|' || host || '|' || connectionid || '|' || operation || "
                          "'|' || database || '|' || object || '|' || retcode || '|' || queryid || '|' || serverhost";

    std::string m_logDir;
};

// The JSON case shows where operation comes from: the command for a general record ("Query"), the
// event for a connection record ("connect"), the class for an audit record ("audit", though its
// event is "startup"). A record without a status is stored with retcode -1.
TEST_F(MySQLAudit, EachFormatIsDetectedAndRead) {
    const std::string t = std::to_string(kStart);
    const struct {
        const char* name;
        std::string text;
        int format;
        std::vector<std::string> rows;
    } cases[] = {
        {"elements",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<AUDIT>\n" + XmlElement(kStart, 5, "SELECT 1 &lt; 2") +
             "</AUDIT>\n",
         MySQLAuditLog::kXmlElements,
         {t + "|root|localhost|5|Query|test|SELECT 1 < 2|0|-1|"}},
        {"attributes",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AUDIT>\n" + XmlAttributes(kStart, 6, "SELECT &quot;x&quot;") +
             "</AUDIT>\n",
         MySQLAuditLog::kXmlAttributes,
         {t + "|app|10.0.0.9|6|Query|shop|SELECT \"x\"|1064|-1|"}},
        {"json",
         JsonLog({JsonQuery(kStart, 7, "SELECT 1"),
                  "{\"timestamp\": \"" + Iso(kStart + 1, " ") +
                      "\", \"id\": 1, \"class\": \"connection\", \"event\": \"connect\", \"connection_id\": 8, "
                      "\"account\": {\"user\": \"u\", \"host\": \"\"}, \"login\": {\"user\": \"u\", \"os\": \"\", "
                      "\"ip\": \"10.1.1.1\", \"proxy\": \"\"}, \"connection_data\": {\"connection_type\": \"ssl\", "
                      "\"status\": 1045, \"db\": \"test\"}}",
                  "{\"timestamp\": \"" + Iso(kStart + 2, " ") +
                      "\", \"id\": 2, \"class\": \"audit\", \"event\": \"startup\", \"connection_id\": 0, "
                      "\"account\": {\"user\": \"\", \"host\": \"\"}, \"login\": {\"user\": \"\", \"os\": \"\", "
                      "\"ip\": \"\", \"proxy\": \"\"}}"}),
         MySQLAuditLog::kJson,
         {t + "|root|localhost|7|Query||SELECT 1|0|-1|", std::to_string(kStart + 1) + "|u|10.1.1.1|8|connect|test||1045|-1|",
          std::to_string(kStart + 2) + "|||0|audit|||-1|-1|"}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        std::filesystem::remove_all(m_logDir);
        std::filesystem::create_directories(m_logDir);
        Write("audit.log", c.text);
        MySQLAuditLog reader;
        ASSERT_EQ(1, Read(reader, m_logDir + "/audit.log", 1)) << c.name << ": " << m_error.GetText();
        EXPECT_EQ(c.format, reader.GetFormat()) << c.name;
        EXPECT_EQ(c.rows, Rows(kFields)) << c.name;
    }
}

// The number of records must stay within AuditLog::kMaxRecords, because reading stops at that cap
// and the row count would then fall short.
TEST_F(MySQLAudit, RecordsCutByTheChunkEdgeAreReadWhole) {
    // Enough records for several chunks: every one is stored once, in order.
    for (const int format : {MySQLAuditLog::kXmlElements, MySQLAuditLog::kXmlAttributes, MySQLAuditLog::kJson}) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        std::string text;
        std::vector<std::string> json;
        const int count = 3000;
        for (int i = 1; i <= count; ++i) {
            if (format == MySQLAuditLog::kXmlElements) text += XmlElement(kStart + i, i, "SELECT " + std::to_string(i));
            if (format == MySQLAuditLog::kXmlAttributes)
                text += XmlAttributes(kStart + i, i, "SELECT " + std::to_string(i));
            // Strings holding braces, escaped quotes, single quotes and backquotes.
            if (format == MySQLAuditLog::kJson)
                json.push_back(JsonQuery(kStart + i, i, "SELECT '{', \\\"}\\\", `a'b` FROM t"));
        }
        if (format == MySQLAuditLog::kJson)
            text = JsonLog(json);
        else
            text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<AUDIT>\n" + text + "</AUDIT>\n";
        // More than two chunks of text guarantee that chunk edges fall inside the file. Should
        // kChunkSize grow, this fails instead of letting the test pass without a cut record.
        ASSERT_GT(text.size(), 2u * MySQLAuditLog::kChunkSize);
        Write("audit.log", text);
        MySQLAuditLog reader;
        ASSERT_EQ(1, Read(reader, m_logDir + "/audit.log", 1)) << m_error.GetText();
        const std::vector<std::string> rows = Rows();
        ASSERT_EQ(static_cast<size_t>(count), rows.size()) << format;
        for (int i = 0; i < count; ++i) ASSERT_EQ(std::to_string(i + 1), rows[i]) << format;
        if (format == MySQLAuditLog::kJson) {
            // In the file the query holds \"}\" with its backslashes. A scanner that took the
            // escaped quote for the end of the string would see the brace as the end of the record
            // and cut it there.
            EXPECT_EQ("SELECT '{', \"}\", `a'b` FROM t", Rows("object")[0]);
        }
    }
}

TEST_F(MySQLAudit, JsonRecordTexts) {
    const std::string t = "\"timestamp\": \"" + Iso(kStart, " ") + "\"";
    const struct {
        std::string record;
        const char* row;  // username|host|connectionid|operation|database|object|retcode; "" none stored
    } cases[] = {
        {"{" + t + ", \"class\": \"general\", \"connection_id\": 3, \"account\": {\"user\": \"r\\u00e9\", \"host\": "
                   "\"h\"}, \"general_data\": {\"command\": \"Query\", \"query\": \"SELECT '\\n\\u00e9\\/'\", "
                   "\"status\": 1146, \"db\": \"d\"}}",
         "r\xc3\xa9|h|3|Query|d|SELECT '\n\xc3\xa9/'|1146"},
        // Nested members and arrays below the record's members are passed over.
        {"{" + t + ", \"class\": \"table_access\", \"connection_id\": 4, \"table_access_data\": {\"db\": \"x\", "
                   "\"list\": [1, {\"status\": 9}], \"deep\": {\"status\": 7}}, \"account\": {\"user\": \"u\", \"host\": "
                   "\"\"}, \"login\": {\"ip\": \"10.0.0.2\"}}",
         "u|10.0.0.2|4||||-1"},
        {"{" + t + ", \"class\": \"general\", \"account\": {\"user\": \"u\"", ""},  // cut: not stored
        {"{\"class\": \"general\"}", ""},                                           // no time
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        MySQLAuditLog reader;
        // Read is given the database and table as arguments; a direct call to the parser needs
        // both set first.
        reader.SetTargetDb(&m_db);
        reader.SetWorkTableName(qxString("t1"));
        AuditReadSettings settings;
        settings.isAll = 1;
        reader.ParseJsonRecord(c.record.data(), c.record.size(), settings);
        const std::vector<std::string> rows = Rows(
            "username || '|' || host || '|' || connectionid || '|' || operation || '|' || database || '|' || object || "
            "'|' || retcode");
        if (!*c.row) {
            EXPECT_TRUE(rows.empty()) << c.record;
        } else {
            EXPECT_EQ(std::vector<std::string>{c.row}, rows) << c.record;
        }
    }
}

// Hitting the cap is not an error: Read still returns 1, with exactly kMaxRecords rows stored and
// the 20 surplus records left out.
TEST_F(MySQLAudit, JsonRecordsCountTowardTheCapAndTheFrameEndsTheReading) {
    std::vector<std::string> json;
    for (int i = 1; i <= AuditLog::kMaxRecords + 20; ++i) json.push_back(JsonQuery(kStart + i, i, "SELECT 1"));
    Write("audit.log", JsonLog(json));
    MySQLAuditLog reader;
    ASSERT_EQ(1, Read(reader, m_logDir + "/audit.log", 1));
    EXPECT_EQ(AuditLog::kMaxRecords, reader.GetRecordCount());
    EXPECT_EQ(static_cast<size_t>(AuditLog::kMaxRecords), Rows().size());

    ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
    MySQLAuditLog framed;
    ASSERT_EQ(1, Read(framed, m_logDir + "/audit.log", 0, kStart + 100, kStart + 104));
    // Both ends of the frame are inclusive: +100 to +104 gives five rows. Record 105 is the first
    // one after the end, and GetPastEnd reports that the reading got that far.
    EXPECT_EQ((std::vector<std::string>{"100", "101", "102", "103", "104"}), Rows());
    EXPECT_EQ(1, framed.GetPastEnd());
}

TEST_F(MySQLAudit, FrameStartIsFoundByBisectionInEachFormat) {
    for (const int format : {MySQLAuditLog::kXmlElements, MySQLAuditLog::kXmlAttributes, MySQLAuditLog::kJson}) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        std::string text = format == MySQLAuditLog::kJson ? "[\n" : "<AUDIT>\n";
        size_t fromOffset = 0;
        const int count = 8000;
        for (int i = 1; i <= count; ++i) {
            // Taken before record 6000 is appended, so this is the offset of its first byte, the
            // ideal place to start reading for a frame that begins at kStart + 6000.
            if (i == 6000) fromOffset = text.size();
            if (format == MySQLAuditLog::kXmlElements) text += XmlElement(kStart + i, i, "SELECT 1");
            if (format == MySQLAuditLog::kXmlAttributes) text += XmlAttributes(kStart + i, i, "SELECT 1");
            // Each query holds an opening brace without a partner and an escaped quote, so a probe
            // landing in the middle of the file cannot find the start of a record by merely
            // counting braces.
            if (format == MySQLAuditLog::kJson) text += JsonQuery(kStart + i, i, "SELECT '{\\\"'") + (i < count ? ",\n" : "\n");
        }
        text += format == MySQLAuditLog::kJson ? "]\n" : "</AUDIT>\n";
        Write("audit.log", text);
        MySQLAuditLog reader;
        ASSERT_EQ(1, Read(reader, m_logDir + "/audit.log", 0, kStart + 6000, kStart + 6004)) << m_error.GetText();
        EXPECT_EQ((std::vector<std::string>{"6000", "6001", "6002", "6003", "6004"}), Rows()) << format;
        EXPECT_EQ(format, reader.GetFormat());
        // Starting later than record 6000 would lose rows, so the start may only lie before it,
        // and by no more than one probe's size.
        EXPECT_LE(reader.GetStartOffset(), static_cast<int64_t>(fromOffset)) << format;
        EXPECT_LE(static_cast<int64_t>(fromOffset) - reader.GetStartOffset(), AuditLog::kProbeSize) << format;
        // Each of these files is under 4 MB, which halving brings down to a single byte in 22
        // steps. The limit of 25 thus leaves a little room, yet fails a search that walks through
        // the file.
        EXPECT_LE(reader.GetProbeCount(), 25) << format;
    }
}

// In the long numeric form the first ten digits are the seconds: 15514350721234567 gives
// 1551435072 and the last seven digits are dropped. The prefix must be followed by a dot, so
// "auditx" does not match "audit". A name without a time gives -1, the live log included.
TEST_F(MySQLAudit, RotationTimesOfBothNameForms) {
    const struct {
        const char* name;
        const char* prefix;
        int64_t expected;
    } cases[] = {
        {"audit.log.15514350721234567.xml", "audit.log", 1551435072},
        {"audit.20190301T101112.log", "audit", 1551435072},
        {"audit.20190301T101112.log.gz", "audit", 1551435072},
        {"audit.log.15514350721234567.xml", "audit", 1551435072},  // the old form after the base name
        {"audit.log.20190301T101112.log", "audit.log", 1551435072},
        {"audit.log", "audit", -1},
        {"audit.log.bak", "audit.log", -1},
        {"auditx.20190301T101112.log", "audit", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, MySQLAuditLog::GetRotationTime(c.name, c.prefix, "audit.log")) << c.name;
}

// A rotation time is the upper limit for the records in a file. For the frame +30 to +130, the
// file rotated at +28 can hold nothing of use, while the one rotated at +150 must be read, as it
// holds the record at +120.
TEST_F(MySQLAudit, RotatedFilesAreChosenByVersionAndFrame) {
    // One record per file, so the ids in the rows tell which files were read and in which order,
    // the oldest first.
    auto xml = [](int64_t t, int id) {
        return "<AUDIT>\n" + XmlElement(t, id, "SELECT 1") + "</AUDIT>\n";
    };
    Write("audit.log.15514351001234567.xml", xml(kStart + 10, 1));   // rotated at +28
    Write("audit.20190301T101242.log", xml(kStart + 40, 2));         // rotated at +90
    Write("audit.20190301T101342.log", xml(kStart + 120, 3));        // rotated at +150
    Write("audit.log", xml(kStart + 200, 4));
    const struct {
        int version;
        int isAll;
        int64_t from, to;
        std::vector<std::string> rows;
    } cases[] = {
        {0, 1, 0, 0, {"1", "4"}},                       // older servers: names after the file name
        {1, 1, 0, 0, {"1", "2", "3", "4"}},             // newer: after the base name, both forms
        {1, 0, kStart + 30, kStart + 130, {"2", "3"}},  // the file rotated after the frame holds its end
        {1, 0, kStart + 100, kStart + 110, {}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(m_db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr));
        MySQLAuditLog reader;
        reader.SetVersionFlag(c.version);
        // A frame in which no record falls, such as +100 to +110, still succeeds and simply stores
        // nothing; a directory without any log makes Read return 0 instead.
        ASSERT_EQ(1, Read(reader, m_logDir + "/audit.log", c.isAll, c.from, c.to)) << m_error.GetText();
        EXPECT_EQ(c.rows, Rows()) << c.version << " " << c.from;
    }
}

TEST_F(MySQLAudit, MissingDirectoryListsNothingAndIsNotCreated) {
    const std::string missing = m_dir.path + "/no-such-dir";
    MySQLAuditLog reader;
    EXPECT_EQ(0, Read(reader, missing + "/audit.log", 1));
    EXPECT_STREQ("No data found.", m_error.GetText());
    EXPECT_FALSE(std::filesystem::exists(missing));

    MySQLAuditLog empty;
    EXPECT_EQ(0, Read(empty, "", 1));
    EXPECT_STREQ("Empty Audit log filename!", m_error.GetText());
}

// Files are written through the local file system and read back over SFTP, so SSH_SFTP_DIR must
// name a directory that both this process and the ssh peer see under the same path.
TEST_F(MySQLAudit, SftpListsAndReadsTheRotatedFiles) {
    QV_REQUIRE_PEER("ssh");
    qvssh::KnownHostsScope knownHosts;
    // The process id keeps test runs that happen at the same time out of each other's directory.
    const std::string remote = qvtest::Peer("SSH_SFTP_DIR") + "/mysqlaudit-" + std::to_string(getpid());
    std::filesystem::create_directories(remote);
    // Modes are set explicitly here and on the files, because the umask of this process could
    // otherwise leave them unreadable for the user who logs in over ssh.
    std::filesystem::permissions(remote, std::filesystem::perms(0755));
    const std::pair<std::string, std::string> files[] = {
        {"audit.20190301T101242.log", JsonLog({JsonQuery(kStart + 40, 2, "SELECT 2")})},
        {"audit.log", JsonLog({JsonQuery(kStart + 200, 4, "SELECT 4")})},
        {"other.log", JsonLog({JsonQuery(kStart + 200, 9, "SELECT 9")})},
    };
    for (const auto& f : files) {
        std::ofstream(remote + "/" + f.first, std::ios::binary) << f.second;
        std::filesystem::permissions(remote + "/" + f.first, std::filesystem::perms(0644));
    }
    audittest::UseSshKeyUser(m_server);
    AuditReadSettings settings;
    settings.access = 1;
    settings.isAll = 1;
    settings.path.SetAs((remote + "/audit.log").c_str());
    MySQLAuditLog reader;
    // With the flag at 0, rotated names are looked for after "audit.log", and
    // audit.20190301T101242.log would be missed. The unrelated other.log must stay out in any
    // case, so id 9 may not turn up.
    reader.SetVersionFlag(1);
    const int ok = reader.Read(settings, m_server, &m_db, qxString("A"), qxString("t1"), m_error);
    // Cleaning up comes before the check because a failing ASSERT leaves the function at once and
    // the directory would stay on the peer.
    std::filesystem::remove_all(remote);
    ASSERT_EQ(1, ok) << m_error.GetText();
    EXPECT_EQ((std::vector<std::string>{"2", "4"}), Rows());
}

}  // namespace
