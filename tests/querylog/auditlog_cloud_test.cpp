// The audit-log readers against the cloud stand-in: RDS audit files of the MariaDB plugin and of
// RDS's own audit log, and the MariaDB cloud service's "audit-log" answer.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "querylog/mariadbauditlog.h"
#include "registry/connectiondetails.h"
#include "src/qxsqlite.h"
#include "tests/querylog/audittest_util.h"
#include "tests/src/cloud_test_util.h"
#include "web/sessionmgr.h"

namespace {

using cloudtest::Peer;

// Every file gets the same LastWritten, so the order in which files are read cannot come from it.
// The size matters, as it tells the reader how many portions to ask for. Names go in unescaped and
// must hold no XML special characters.
std::string ListXml(const std::vector<std::pair<std::string, int64_t>>& files) {
    std::string xml = "<DescribeDBLogFilesResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\">"
                      "<DescribeDBLogFilesResult><DescribeDBLogFiles>";
    for (const auto& f : files)
        xml += "<DescribeDBLogFilesDetails><LastWritten>1714557600000</LastWritten><LogFileName>" + f.first +
               "</LogFileName><Size>" + std::to_string(f.second) + "</Size></DescribeDBLogFilesDetails>";
    return xml + "</DescribeDBLogFiles></DescribeDBLogFilesResult></DescribeDBLogFilesResponse>";
}

// Each answer says that no more data is pending, even where a test expects a second portion. That
// portion is reached through the size in the file list, not through this flag or the marker.
std::string PortionXml(const std::string& data) {
    return "<DownloadDBLogFilePortionResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\">"
           "<DownloadDBLogFilePortionResult><LogFileData>" +
           data +
           "</LogFileData><AdditionalDataPending>false</AdditionalDataPending><Marker>0:0</Marker>"
           "</DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>";
}

// An empty file or regex leaves that condition out, which makes the rule wider. The tests add the
// rule with a marker before the general one for the same file, since both fit a request for the
// second portion.
Json::Value XmlRule(const std::string& action, const std::string& file, const std::string& regex,
                    const std::string& body, int status = 200) {
    Json::Value r;
    r["params"]["Action"] = action;
    if (!file.empty()) r["params"]["LogFileName"] = file;
    if (!regex.empty()) r["regex"] = regex;
    r["status"] = status;
    r["body"] = body;
    r["headers"]["Content-Type"] = "text/xml";
    return r;
}

// The RDS server audit files are built with UTC stamps and the MariaDB cloud answer with local
// ones. On a machine set to UTC the two are equal, so a mix-up would only show in another zone.
std::string UtcStamp(int64_t t) { return audittest::Stamp(t, 1); }
std::string LocalStamp(int64_t t) { return audittest::Stamp(t); }

const int64_t kStart = 1734000000;  // 2024-12-12 10:40:00 UTC

// Gives each test a session "A" with the task "t1", an in-memory database with a work table of the
// same name, and a server with the peer's AWS settings. A test then sets is_rds to choose the
// source, files its answers with SetRules and runs a reader.
class AuditCloud : public cloudtest::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // A skip or fatal failure in the base only leaves the base's SetUp, so it has to be
        // checked here before going on. TearDown then still works, as deleting a null pointer does
        // nothing.
        if (IsSkipped() || HasFatalFailure()) return;
        g_SessionMgr = new SessionMgr();
        g_SessionMgr->AddSession(qxString("A"), time(nullptr), 1, qxString("alice"));
        ASSERT_EQ(1, g_SessionMgr->AddTask(qxString("A"), qxString("t1")));
        ASSERT_EQ(1, m_db.Open(":memory:", 0, 0));
        ASSERT_EQ(1, AuditLog::CreateWorkTable(m_db, qxString("t1"), nullptr));
        m_server.name.SetAs("db1");
        // The same Name() is used for SetRules and Records, which ties the requests for this
        // database to the rules of the running test.
        m_server.aws.aws_dbidentifier.SetAs(Name().c_str());
        m_server.aws.aws_region.SetAs("us-east-1");
        m_server.aws.aws_access_key.SetAs(Peer("CLOUD_AWS_ACCESS_KEY").c_str());
        m_server.aws.aws_secret_key.SetAs(Peer("CLOUD_AWS_SECRET").c_str());
    }
    void TearDown() override {
        delete g_SessionMgr;
        g_SessionMgr = nullptr;
        CloudTest::TearDown();
    }

    // Passes an empty path, because the files are found through the service's list. The frame is
    // in epoch seconds; the calls that read everything pass 0 for both ends.
    int Read(MariaDBAuditLog& reader, int isAll, int64_t from, int64_t to) {
        return audittest::RunReader(reader, m_server, m_db, "", isAll, from, to, m_error);
    }

    // Lists the connection ids in the order the rows were stored. Each test numbers its records by
    // connection id, so one comparison shows both which records were kept and in what order. If
    // the statement cannot be prepared, the list is empty.
    std::vector<int> Ids() {
        std::vector<int> ids;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(m_db.GetHandle(), "SELECT connectionid FROM t1 ORDER BY id", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int(stmt, 0));
        sqlite3_finalize(stmt);
        return ids;
    }

    qxSQLite m_db;
    ConnectionDetails m_server;
    qxString m_error;
};

TEST_F(AuditCloud, RdsServerAuditFilesComeInPortionsJoinedAcrossEdges) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 1;
    // Two portions of the current file and one of the older; the older is read first.
    // The current file is larger than one portion: its second portion continues a cut line.
    auto line = [](int64_t t, int id) {
        return UtcStamp(t) + ",db1,root,10.0.0.1," + std::to_string(id) + ",1,QUERY,test,'SELECT 1',0\n";
    };
    const std::string older = line(kStart, 1) + line(kStart + 1, 2);
    const std::string cut = line(kStart + 2, 3);
    // Cuts the line after 20 characters: the stamp takes 17, then come the comma and "db". Record
    // 3 is whole only if the reader joins this piece with the start of the next portion.
    const std::string first = line(kStart + 2, 3).substr(0, 20);
    const std::string second = cut.substr(20) + line(kStart + 3, 4);
    // The listed size counts the first portion as a full 1048576 bytes although its body here is
    // only 20 characters. This is what makes the reader ask for a second portion at that offset.
    const int64_t currentSize = 1048576 + static_cast<int64_t>(second.size());
    Json::Value rules(Json::arrayValue);
    rules.append(XmlRule("DescribeDBLogFiles", "", "",
                         ListXml({{"audit/server_audit.log", currentSize},
                                  {"audit/server_audit.log.1", static_cast<int64_t>(older.size())}})));
    // The %3A is an encoded colon, so the marker is a number, a colon and the offset where the
    // portion starts.
    rules.append(XmlRule("DownloadDBLogFilePortion", "audit/server_audit.log", "Marker=[0-9]+%3A1048576",
                         PortionXml(second)));
    rules.append(XmlRule("DownloadDBLogFilePortion", "audit/server_audit.log", "", PortionXml(first)));
    rules.append(XmlRule("DownloadDBLogFilePortion", "audit/server_audit.log.1", "", PortionXml(older)));
    cloudtest::SetRules(Name(), rules);

    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, 1, 0, 0)) << m_error.GetText();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Ids());
    const std::vector<Json::Value> records = cloudtest::Records(Name(), "rds");
    // One request for the list, one for the older file and two for the current file.
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ("audit", records[0]["params"]["FilenameContains"].asString());  // the audit family
}

// A frame whose start lies in the second portion of the older file: the selection ends with
// that file (the oldest is never fetched), the first portion's records are skipped, the line cut
// by the portion edge is read whole, and the first record after the frame ends the reading.
TEST_F(AuditCloud, RdsServerAuditFrameStartingBetweenPortions) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 1;
    auto line = [](int64_t t, int id) {
        return UtcStamp(t) + ",db1,root,10.0.0.1," + std::to_string(id) + ",1,QUERY,test,'SELECT 1',0\n";
    };
    const std::string cut = line(kStart + 5, 3);
    // Records 1 and 2 lie before the frame, and the portion ends inside record 3, whose first half
    // must survive although everything before it is dropped.
    const std::string olderFirst = line(kStart - 50, 1) + line(kStart - 40, 2) + cut.substr(0, 20);
    const std::string olderSecond = cut.substr(20) + line(kStart + 6, 4);
    // The frame ends at kStart + 5000. Record 6 at + 9999 is past it and stops the reading, so
    // record 7 is not stored although its time, + 101, lies inside.
    const std::string current = line(kStart + 100, 5) + line(kStart + 9999, 6) + line(kStart + 101, 7);
    const std::string oldest = line(kStart - 500, 8);
    Json::Value rules(Json::arrayValue);
    rules.append(XmlRule("DescribeDBLogFiles", "", "",
                         ListXml({{"audit/server_audit.log", static_cast<int64_t>(current.size())},
                                  {"audit/server_audit.log.1", 1048576 + static_cast<int64_t>(olderSecond.size())},
                                  {"audit/server_audit.log.2", static_cast<int64_t>(oldest.size())}})));
    rules.append(XmlRule("DownloadDBLogFilePortion", "audit/server_audit.log.1", "Marker=[0-9]+%3A1048576",
                         PortionXml(olderSecond)));
    rules.append(XmlRule("DownloadDBLogFilePortion", "audit/server_audit.log.1", "", PortionXml(olderFirst)));
    // The oldest file has a valid answer too, so fetching it would not fail by itself; the loop
    // over the requests at the end is what would show it.
    rules.append(XmlRule("DownloadDBLogFilePortion", "audit/server_audit.log.2", "", PortionXml(oldest)));
    rules.append(XmlRule("DownloadDBLogFilePortion", "audit/server_audit.log", "", PortionXml(current)));
    cloudtest::SetRules(Name(), rules);

    MariaDBAuditLog reader;
    ASSERT_EQ(1, Read(reader, 0, kStart, kStart + 5000)) << m_error.GetText();
    EXPECT_EQ((std::vector<int>{3, 4, 5}), Ids());
    // The selection lists the newest file first, while the ids above show that the files are read
    // from the oldest on.
    EXPECT_EQ((std::vector<std::string>{"audit/server_audit.log", "audit/server_audit.log.1"}), reader.GetSelection());
    for (const Json::Value& r : cloudtest::Records(Name(), "rds"))
        EXPECT_NE("audit/server_audit.log.2", r["params"]["LogFileName"].asString());
}

TEST_F(AuditCloud, RdsOwnAuditFilesReadByStartTimeSkippingLaterRecords) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 2;
    auto line = [](int64_t t, int id) {
        // These files stamp records in microseconds, so record 2 at kStart + 10 is written as
        // 1734000010123456 and has to be brought down to seconds before it is compared with the
        // frame.
        return std::to_string(t * 1000000 + 123456) + ",db1,root,10.0.0.1," + std::to_string(id) +
               ",7,QUERY,test,'SELECT 2',0\n";
    };
    // Files start at 10:30 (holds the frame's start), 11:30 (inside), 13:30 (after).
    const std::string a = "audit/audit.log.0.2024-12-12-10-30";
    // The frame runs from 10:40:00 to 12:03:20 UTC. The file of 11:30 starts inside it and the one
    // of 13:30 after its end. The file of 09:30 is not needed, because the one of 10:30 already
    // covers the start.
    const std::string b = "audit/audit.log.1.2024-12-12-11-30";
    const std::string c = "audit/audit.log.2.2024-12-12-13-30";
    const std::string early = "audit/audit.log.3.2024-12-12-09-30";
    // Record 1 is before the frame and record 3 after it, yet record 4 behind them must be stored.
    // Unlike the server audit files above, a late record here does not end the reading.
    const std::string aText = line(kStart - 100, 1) + line(kStart + 10, 2) + line(kStart + 9000, 3) + line(kStart + 20, 4);
    const std::string bText = line(kStart + 3000, 5);
    Json::Value rules(Json::arrayValue);
    // The last two files are listed without a download rule, as neither belongs in the selection.
    rules.append(XmlRule("DescribeDBLogFiles", "", "",
                         ListXml({{a, static_cast<int64_t>(aText.size())},
                                  {b, static_cast<int64_t>(bText.size())},
                                  {c, 10},
                                  {early, 10}})));
    rules.append(XmlRule("DownloadDBLogFilePortion", a, "", PortionXml(aText)));
    rules.append(XmlRule("DownloadDBLogFilePortion", b, "", PortionXml(bText)));
    cloudtest::SetRules(Name(), rules);

    RdsAuditLog reader;
    ASSERT_EQ(1, Read(reader, 0, kStart, kStart + 5000)) << m_error.GetText();
    EXPECT_EQ((std::vector<int>{2, 4, 5}), Ids());  // the record after the frame is skipped
    EXPECT_EQ((std::vector<std::string>{b, a}), reader.GetSelection());
}

TEST_F(AuditCloud, RdsFailedListGivesItsText) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 1;
    Json::Value rules(Json::arrayValue);
    rules.append(XmlRule("DescribeDBLogFiles", "", "",
                         "not an answer", 500));
    cloudtest::SetRules(Name(), rules);
    MariaDBAuditLog reader;
    EXPECT_EQ(0, Read(reader, 1, 0, 0));
    EXPECT_STREQ("Unable to fetch log file content from RDS/Aurora using API! <br /> * Check Qorval log for more "
                 "details on the error.                                     <br /> * Make sure sure you have "
                 "entered valid RDS/Aurora API settings.",
                 m_error.GetText());
}

TEST_F(AuditCloud, MariaDBCloudAnswerIsParsedAndAnEmptyOneHasNoData) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 4;
    m_server.sky_server_datasource_id.SetAs("dbpgf-qv1");
    m_server.sky_api_key.SetAs("sky-key-1");
    // The second record has an empty object field, seen as two commas in a row, and must still be
    // stored.
    const std::string text = LocalStamp(kStart) + ",db1,root,10.0.0.1,31,1,QUERY,test,'SELECT 3',0\n" +
                             LocalStamp(kStart + 1) + ",db1,root,10.0.0.1,32,2,CONNECT,test,,0\n";
    Json::Value rules(Json::arrayValue);
    cloudtest::AppendSkyLogRules(rules, "dbpgf-qv1_error.log", text);
    cloudtest::SetRules(Name(), rules);
    {
        MariaDBAuditLog reader;
        ASSERT_EQ(1, Read(reader, 0, kStart, kStart + 60)) << m_error.GetText();
        EXPECT_EQ((std::vector<int>{31, 32}), Ids());
    }
    Json::Value empty(Json::arrayValue);
    cloudtest::AppendSkyLogRules(empty, "dbpgf-qv1_error.log", "");
    cloudtest::SetRules(Name(), empty);
    // A new reader with the same frame, so nothing carries over from the first one. An empty log
    // is reported as a failure with its own text. The ids are not compared again, since the first
    // run already filled t1.
    MariaDBAuditLog reader;
    EXPECT_EQ(0, Read(reader, 0, kStart, kStart + 60));
    EXPECT_STREQ("No data found in timerange", m_error.GetText());
}

}  // namespace
