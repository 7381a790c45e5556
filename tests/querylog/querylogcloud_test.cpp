// The slow and general log readers against the cloud stand-in: RDS portions newest first with
// entries cut at portion edges, the read limit over the file list and the download failure;
// Cloud Logging pages whose records run across pages, and the answer cap; the MariaDB cloud's
// slow-query-log answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "querylog/generalquerylogfile.h"
#include "querylog/slowquerylogfile.h"
#include "tests/querylog/querylogcloud_util.h"

namespace qlcloud {

TEST_F(QueryLogCloud, RdsSlowPortionsNewestFirstReadEveryEntryOnce) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 1;
    // A 10:00:00, B 10:00:05, C and D without their own time (10:00:05), E 10:00:09. The edge
    // between the two portions of the current file cuts C's "# Query_time" line, and D opens the
    // newer portion without a time line: it takes the time that the older portion ends with.
    const std::string a = SlowEntry("241212 10:00:00", "SELECT a FROM t WHERE k = 1;");
    const std::string b = SlowEntry("241212 10:00:05", "SELECT a FROM t WHERE k = 2;");
    const std::string c = SlowEntry("", "SELECT c FROM t WHERE k = 3;");
    const std::string d = SlowEntry("", "SELECT d FROM t WHERE k = 4;");
    const std::string e = SlowEntry("241212 10:00:09", "SELECT a FROM t WHERE k = 5;");
    const size_t cut = c.find("# Query_time") + 10;
    const std::string older = a + b + c.substr(0, cut);
    const std::string newer = c.substr(cut) + d + e;
    const std::string text = older + newer;
    // The listed size makes the reader's first portion start where the newer text starts.
    const int64_t size = 1048576 + static_cast<int64_t>(older.size());
    const std::string base = "slowquery/mysql-slowquery.log";
    const std::string rotation = "slowquery/mysql-slowquery.log.2024-12-12.09";
    const std::string rotated = SlowEntry("241212 09:30:00", "SELECT r FROM t WHERE k = 6;");
    Json::Value rules(Json::arrayValue);
    rules.append(ListRule({{base, size}, {rotation, static_cast<int64_t>(rotated.size())}}));
    rules.append(PortionRule(base, static_cast<int64_t>(older.size()), newer));
    rules.append(PortionRule(base, 0, text));  // the service answers up to 1 MiB from 0
    rules.append(PortionRule(rotation, 0, rotated));
    cloudtest::SetRules(Name(), rules);

    {
        SlowQueryLogFile reader;
        ASSERT_EQ(1, Read(reader, false)) << m_error;
        EXPECT_EQ("6", Value("SELECT SUM(Count) FROM c1"));
        EXPECT_EQ("3", Value("SELECT Count FROM c1 WHERE Query LIKE 'SELECT a FROM t WHERE k = ?%'"));
        EXPECT_EQ("1", Value("SELECT Count FROM c1 WHERE Query LIKE 'SELECT c FROM%'"));
        EXPECT_EQ(std::to_string(k100000 + 5), Value("SELECT First_Seen FROM c1 WHERE Query LIKE 'SELECT d FROM%'"));
        const std::vector<Json::Value> downloads = cloudtest::Records(Name(), "rds");
        ASSERT_EQ(4u, downloads.size());
        EXPECT_EQ("slowquery", downloads[0]["params"]["FilenameContains"].asString());
        EXPECT_EQ(base, downloads[1]["params"]["LogFileName"].asString());
        EXPECT_NE(std::string::npos,
                  downloads[1]["params"]["Marker"].asString().find(":" + std::to_string(older.size())));
        EXPECT_EQ(base, downloads[2]["params"]["LogFileName"].asString());
        EXPECT_EQ(rotation, downloads[3]["params"]["LogFileName"].asString());
    }
    {
        // A frame of the second 10:00:05: B, C and D.
        SlowQueryLogFile reader;
        Filter frame;
        frame.start = std::to_string(k100000 + 5);
        frame.end = std::to_string(k100000 + 6);
        ASSERT_EQ(1, Read(reader, false, frame)) << m_error;
        EXPECT_EQ("3", Value("SELECT SUM(Count) FROM c1")) << m_page->Dump("c1");
    }
    {
        // A read limit within the first file reads its newest bytes only.
        cloudtest::SetRules(Name(), rules);
        SlowQueryLogFile reader;
        Filter limited;
        limited.readLimit = std::to_string(e.size());
        ASSERT_EQ(1, Read(reader, false, limited)) << m_error;
        EXPECT_EQ("1", Value("SELECT SUM(Count) FROM c1"));
        const std::vector<Json::Value> downloads = cloudtest::Records(Name(), "rds");
        ASSERT_EQ(2u, downloads.size());
        EXPECT_NE(std::string::npos,
                  downloads[1]["params"]["Marker"].asString().find(":" + std::to_string(size - e.size())));
    }
}

TEST_F(QueryLogCloud, RdsFailuresGiveTheRdsText) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 2;
    const std::string base = "general/mysql-general.log";
    Json::Value rules(Json::arrayValue);
    rules.append(ListRule({{base, 100}}));
    rules.append(PortionRule(base, 0, "<ErrorResponse><Error><Code>Throttling</Code></Error>", 503));
    cloudtest::SetRules(Name(), rules);
    const char* text =
        "Unable to fetch log file content from RDS/Aurora using API! <br /> * Check Qorval log for more details on "
        "the error.                                     <br /> * Make sure sure you have entered valid RDS/Aurora "
        "API settings.";
    {
        GeneralQueryLogFile reader;
        EXPECT_EQ(0, Read(reader, true));
        EXPECT_EQ(text, m_error);
        EXPECT_NE(std::string::npos, LogText().find("Unable to download the log file from RDS/Aurora"));
    }
    Json::Value refused(Json::arrayValue);
    refused.append(PortionRule(base, 0, "not an answer", 500));
    Json::Value list = refused[0];
    list["params"]["Action"] = "DescribeDBLogFiles";
    list["params"].removeMember("LogFileName");
    cloudtest::SetRules(Name(), Json::Value(Json::arrayValue).append(list));
    SlowQueryLogFile reader;
    EXPECT_EQ(0, Read(reader, false));
    EXPECT_EQ(text, m_error);
}

TEST_F(QueryLogCloud, RdsGeneralLogHoldsBackTheCutLine) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 1;
    std::string text;
    for (int i = 0; i < 40; ++i) {
        if (i % 10 == 0) text += "241212 10:00:0" + std::to_string(i / 10) + "\t";
        else text += "\t\t";
        text += "    " + std::to_string(7 + i % 2) + " " + (i < 2 ? "Connect\tapp@web1 on shop using TCP/IP" :
                                                         "Query\tSELECT x FROM t WHERE id = " + std::to_string(i)) +
                "\n";
    }
    // Portions of 1 MiB from the end: the edge falls in the middle of a line.
    const int64_t older = static_cast<int64_t>(text.size() / 2) + 3;
    const int64_t size = 1048576 + older;
    const std::string base = "general/mysql-general.log";
    Json::Value rules(Json::arrayValue);
    rules.append(ListRule({{base, size}}));
    rules.append(PortionRule(base, older, text.substr(static_cast<size_t>(older))));
    rules.append(PortionRule(base, 0, text));
    cloudtest::SetRules(Name(), rules);
    GeneralQueryLogFile reader;
    ASSERT_EQ(1, Read(reader, true)) << m_error;
    EXPECT_EQ("38", Value("SELECT SUM(Count) FROM c1")) << m_page->Dump("c1");
    EXPECT_EQ("app@web1", Value("SELECT User_Host FROM c1"));
}

// RDS portions are read newest first: a login in a newer portion never names the account of an
// older portion's statement of the same id (the server may have restarted in between), while a
// login in the portion before one still serves it.
TEST_F(QueryLogCloud, RdsGeneralLogPortionsKeepTheirOwnAccounts) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 1;
    std::string older = "241212 10:00:00\t    9 Query\tSELECT y FROM before_login\n"
                        "\t\t    7 Connect\tapp@web1 on shop using TCP/IP\n";
    while (older.size() < 400) older += "\t\t    8 Query\tSELECT 1 FROM padding\n";
    const std::string newer = "241212 10:00:05\t    9 Connect\troot@localhost on  using Socket\n"
                              "\t\t    9 Query\tSELECT z FROM after_login\n"
                              "\t\t    7 Query\tSELECT w FROM app_table\n";
    const std::string text = older + newer;
    const int64_t cut = static_cast<int64_t>(older.size()) + 5;
    const int64_t size = 1048576 + cut;
    const std::string base = "general/mysql-general.log";
    Json::Value rules(Json::arrayValue);
    rules.append(ListRule({{base, size}}));
    rules.append(PortionRule(base, cut, text.substr(static_cast<size_t>(cut))));
    rules.append(PortionRule(base, 0, text));
    cloudtest::SetRules(Name(), rules);
    GeneralQueryLogFile reader;
    ASSERT_EQ(1, Read(reader, true)) << m_error;
    EXPECT_EQ("", Value("SELECT User_Host FROM c1 WHERE Query LIKE '%before_login'")) << m_page->Dump("c1");
    EXPECT_EQ("root@localhost", Value("SELECT User_Host FROM c1 WHERE Query LIKE '%after_login'"));
    EXPECT_EQ("app@web1", Value("SELECT User_Host FROM c1 WHERE Query LIKE '%app_table'"));
}

TEST_F(QueryLogCloud, GcsRecordsJoinAcrossPagesAndTheCapStopsTheRun) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 3;
    m_server.gcs_private_key_file_content.SetAs(cloudtest::GcsKeyFile(TokenUrl()).c_str());
    // Cloud SQL writes MySQL 8 entries; every line is an element stamped with its record's time.
    std::vector<std::pair<std::string, std::string>> lines;
    lines.emplace_back("/usr/sbin/mysqld, Version: 8.0.31 (Google). started with:", "2024-12-12T09:59:59.000001Z");
    for (int i = 0; i < 6; ++i) {
        const std::string stamp = "2024-12-12T10:00:0" + std::to_string(i) + ".123456Z";
        lines.emplace_back("# Time: " + stamp, stamp);
        lines.emplace_back("# User@Host: app[app] @ web1 [10.0.0.5]  Id: 12", stamp);
        lines.emplace_back("# Query_time: 0.000250  Lock_time: 0.000010 Rows_sent: 1  Rows_examined: 1", stamp);
        lines.emplace_back("SET timestamp=" + std::to_string(k100000 + i) + ";", stamp);
        lines.emplace_back("SELECT b,", stamp);
        lines.emplace_back("  c FROM t WHERE id = " + std::to_string(i) + ";", stamp);
    }
    // Pages of 4 lines: every record runs across a page edge.
    cloudtest::SetRules(Name(), GcsPageRules(lines, 4));
    {
        SlowQueryLogFile reader;
        ASSERT_EQ(1, Read(reader, false)) << m_error;
        EXPECT_EQ("6", Value("SELECT Count FROM c1")) << m_page->Dump("c1");
        EXPECT_EQ(std::to_string(k100000), Value("SELECT First_Seen FROM c1"));
        EXPECT_EQ(std::to_string(k100000 + 5), Value("SELECT Last_Seen FROM c1"));
        EXPECT_EQ(0, reader.IsReadLimitReached());
        EXPECT_EQ(10u, cloudtest::Records(Name(), "gcp-logging").size());
    }
    cloudtest::SetRules(Name(), GcsPageRules(lines, 4));
    SlowQueryLogFile reader;
    reader.SetGcsAnswerCapForTest(1);
    Read(reader, false);
    EXPECT_EQ(1, reader.IsReadLimitReached());
    EXPECT_EQ(1u, cloudtest::Records(Name(), "gcp-logging").size());
}

TEST_F(QueryLogCloud, GcsGeneralLogLinesAndMariaDBCloudSlowLog) {
    QV_REQUIRE_CLOUD();
    m_server.is_rds = 3;
    m_server.gcs_private_key_file_content.SetAs(cloudtest::GcsKeyFile(TokenUrl()).c_str());
    std::vector<std::pair<std::string, std::string>> lines;
    lines.emplace_back("2024-12-12T10:00:00.000001Z\t   12 Connect\tapp@web1 on shop using TCP/IP",
                       "2024-12-12T10:00:00.000001Z");
    for (int i = 0; i < 25; ++i)
        lines.emplace_back("2024-12-12T10:00:01.00000" + std::to_string(i % 10) + "Z\t   12 Query\tSELECT " +
                               std::to_string(i) + " FROM dual",
                           "2024-12-12T10:00:01Z");
    cloudtest::SetRules(Name(), GcsPageRules(lines, 7));
    {
        GeneralQueryLogFile reader;
        ASSERT_EQ(1, Read(reader, true)) << m_error;
        EXPECT_EQ("25", Value("SELECT Count FROM c1")) << m_page->Dump("c1");
        EXPECT_EQ("app@web1", Value("SELECT User_Host FROM c1"));
        EXPECT_EQ(std::to_string(k100000 + 1), Value("SELECT Last_Seen FROM c1"));
    }

    // The MariaDB cloud's answer is parsed whole: its last statement has no ";".
    m_server.is_rds = 4;
    const std::string text = SlowEntry("241212 10:00:00", "SELECT s FROM t WHERE k = 1;") +
                             SlowEntry("", "SELECT s FROM t WHERE k = 2");
    Json::Value rules(Json::arrayValue);
    cloudtest::AppendSkyLogRules(rules, "dbpgf-qv1_error.log", text);
    cloudtest::SetRules(Name(), rules);
    SlowQueryLogFile reader;
    ASSERT_EQ(1, Read(reader, false)) << m_error;
    EXPECT_EQ("2", Value("SELECT SUM(Count) FROM c1")) << m_page->Dump("c1");
    EXPECT_EQ("1", Value("SELECT Count FROM c1 WHERE ExampleQuery = 'SELECT s FROM t WHERE k = 2'"));
    const std::vector<Json::Value> queries = cloudtest::Records(Name(), "sky");
    ASSERT_FALSE(queries.empty());
    EXPECT_NE(std::string::npos, cloudtest::JsonText(queries[0]).find("slow-query-log"));
}

}  // namespace qlcloud
