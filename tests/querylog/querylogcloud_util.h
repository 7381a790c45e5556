// Shared parts of the cloud and workload tests of the query-log readers: the cloud stand-in's
// RDS and Cloud Logging answers, a fixture over the stand-in's configuration directory with a
// session "A", and a run of a reader into a fresh fill table "c1".
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "sniff/queryanalyzersource.h"
#include "tests/querylog/querylog_test_util.h"
#include "tests/src/cloud_test_util.h"
#include "web/sessionmgr.h"

namespace qlcloud {

using cloudtest::Peer;
using qltest::Page;

struct Filter {
    std::string start = "all", end = "all", readLimit = "all";
};

// A download rule of one file; offset > 0 answers only the request with that marker.
inline Json::Value PortionRule(const std::string& file, int64_t offset, const std::string& data, int status = 200) {
    Json::Value r;
    r["params"]["Action"] = "DownloadDBLogFilePortion";
    r["params"]["LogFileName"] = file;
    if (offset > 0) r["regex"] = "Marker=[0-9]+%3A" + std::to_string(offset) + "(&|$)";
    r["status"] = status;
    r["body"] = status == 200 ? cloudtest::RdsPortionXml(data) : data;
    r["headers"]["Content-Type"] = "text/xml";
    return r;
}

inline Json::Value ListRule(const std::vector<std::pair<std::string, int64_t>>& files) {
    Json::Value r;
    r["params"]["Action"] = "DescribeDBLogFiles";
    r["headers"]["Content-Type"] = "text/xml";
    r["body"] = cloudtest::RdsListXml(files);
    return r;
}

// Rules serving a file of RDS in portions as the service does: from the marker's offset, at
// most 1 MiB, for every offset the reader asks for when it reads newest first.
inline void AppendRdsFile(Json::Value& rules, const std::string& name, const std::string& text, int64_t declaredSize) {
    const int64_t portion = 1048576;
    for (int64_t end = declaredSize; end > 0; end -= portion) {
        const int64_t start = end - portion > 0 ? end - portion : 0;
        const std::string data = start < static_cast<int64_t>(text.size())
                                     ? text.substr(static_cast<size_t>(start), static_cast<size_t>(portion))
                                     : std::string();
        rules.append(PortionRule(name, start, data));
    }
}

// Cloud Logging: one element per line with the stamp given; pages of perPage elements chained
// by the tokens "p1", "p2", ...
inline Json::Value GcsPageRules(const std::vector<std::pair<std::string, std::string>>& lines, size_t perPage) {
    Json::Value rules(Json::arrayValue);
    const size_t pages = (lines.size() + perPage - 1) / perPage;
    for (size_t p = pages; p-- > 0;) {
        Json::Value r;
        r["method"] = "POST";
        r["regex"] = "entries:list";
        if (p > 0) r["body_regex"] = "\"pageToken\"\\s*:\\s*\"p" + std::to_string(p) + "\"";
        Json::Value body(Json::objectValue);
        body["entries"] = Json::Value(Json::arrayValue);
        for (size_t i = p * perPage; i < lines.size() && i < (p + 1) * perPage; ++i) {
            Json::Value e;
            e["textPayload"] = lines[i].first;
            e["timestamp"] = lines[i].second;
            body["entries"].append(e);
        }
        if (p + 1 < pages) body["nextPageToken"] = "p" + std::to_string(p + 1);
        r["body"] = body;
        rules.append(r);
    }
    return rules;
}

constexpr char kApp[] = "app[app] @ web1 [10.0.0.5]";

// A MariaDB slow-log entry; time empty: none of its own. An entry with a time ("YYMMDD hh:mm:ss",
// UTC as in the cloud services' logs) also carries it as its epoch ("SET timestamp=").
inline std::string SlowEntry(const std::string& time, const std::string& statement) {
    std::string e;
    if (!time.empty()) e += "# Time: " + time + "\n";
    e += std::string("# User@Host: ") + kApp + "\n";
    e += "# Thread_id: 8  Schema: shop  QC_hit: No\n";
    e += "# Query_time: 0.100000  Lock_time: 0.000010  Rows_sent: 1  Rows_examined: 2\n";
    e += "# Rows_affected: 0  Bytes_sent: 120\n";
    if (!time.empty()) {
        auto two = [&](size_t at) { return std::stoi(time.substr(at, 2)); };
        struct tm parts {};
        parts.tm_year = 100 + two(0);
        parts.tm_mon = two(2) - 1;
        parts.tm_mday = two(4);
        parts.tm_hour = two(7);
        parts.tm_min = two(10);
        parts.tm_sec = two(13);
        e += "SET timestamp=" + std::to_string(static_cast<int64_t>(timegm(&parts))) + ";\n";
    }
    e += statement + "\n";
    return e;
}

constexpr int64_t k100000 = 1733997600;  // 2024-12-12 10:00:00 UTC

class QueryLogCloud : public cloudtest::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        g_SessionMgr = new SessionMgr();
        g_SessionMgr->AddSession(qxString("A"), time(nullptr), 1, qxString("alice"));
        m_server.name.SetAs("db1");
        m_server.aws.aws_dbidentifier.SetAs(Name().c_str());
        m_server.aws.aws_region.SetAs("us-east-1");
        m_server.aws.aws_access_key.SetAs(Peer("CLOUD_AWS_ACCESS_KEY").c_str());
        m_server.aws.aws_secret_key.SetAs(Peer("CLOUD_AWS_SECRET").c_str());
        m_server.gcs_instance_name.SetAs("inst1");
        m_server.sky_server_datasource_id.SetAs("dbpgf-qv1");
        m_server.sky_api_key.SetAs("sky-key-1");
    }
    void TearDown() override {
        m_page.reset();
        delete g_SessionMgr;
        g_SessionMgr = nullptr;
        CloudTest::TearDown();
    }

    // Runs a reader into a fresh fill table "c1"; file: where a file reader reads (none: a
    // cloud server).
    int Read(QueryAnalyzerSource& source, bool general, const Filter& f = Filter(),
             const LogFileDetails* file = nullptr) {
        AnalyzerFilter filter;
        qltest::SetLogFilter(filter, f.start, f.end, f.readLimit, "all");
        m_page.reset(new Page("_sessionid=c1", "A"));
        m_page->MakeFillTable(general ? "ParseGQLog" : "ParseSQLog");
        EXPECT_EQ(1, g_SessionMgr->AddTask(qxString("A"), qxString("c1")));
        LogFileDetails cloud;
        cloud.accessKind = 2;
        m_extraInfo = m_rowsAffected = 0;
        const int result = source.Populate(filter, file ? *file : cloud, m_server, &(*m_page)->GetWorkDb(),
                                           qxString("A"), qxString("c1"), &m_extraInfo, &m_rowsAffected);
        m_error = source.GetErrorText();
        return result;
    }
    std::string Value(const std::string& sql) { return m_page->Value(sql); }

    ConnectionDetails m_server;
    std::unique_ptr<Page> m_page;
    std::string m_error;
    int m_extraInfo = 0, m_rowsAffected = 0;
};

}  // namespace qlcloud
