// Helpers of the cloud client tests: the cloud stand-in of tools/testenv (its keys in
// peers.env), a configuration directory whose "Qorval.ini" points every endpoint at it and
// trusts the test CA, a main log of the test's own, the stand-in's rules and records, and zip
// archives made with minizip.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <minizip/zip.h>

#include "service/configmgr.h"
#include "service/pathmgr.h"
#include "src/qxbase64.h"
#include "src/qxcloudcommon.h"
#include "src/qxgcsclient.h"
#include "src/qxlogger.h"
#include "src/qxutil.h"
#include "tests/common/scopedenv.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"

namespace cloudtest {

using qvtest::Peer;

// Why the cloud stand-in cannot be used, or "".
inline std::string CloudProblem() {
    const qvtest::PeersEnv& env = qvtest::PeersEnv::Instance();
    if (!env.Loaded()) return "no " + env.File() + "; run tools/testenv/start";
    for (const char* key : {"CA_CERT", "CLOUD_RULES_DIR", "CLOUD_RECORD_DIR", "CLOUD_AWS_ACCESS_KEY", "CLOUD_AWS_SECRET",
                            "CLOUD_GCP_KEY"})
        if (env.Value(key).empty()) return env.File() + " lacks " + key;
    const int port = env.Port("CLOUD_HTTPS_PORT");
    if (port == 0) return env.File() + " lacks a valid CLOUD_HTTPS_PORT";
    if (!qvtest::TcpAnswers(port)) return "nothing answers on 127.0.0.1:" + std::to_string(port);
    return "";
}

#define QV_REQUIRE_CLOUD()                                                                         \
    do {                                                                                           \
        const std::string qv_cloud_problem_ = ::cloudtest::CloudProblem();                        \
        if (!qv_cloud_problem_.empty()) {                                                          \
            if (::qvtest::InCI()) {                                                                \
                FAIL() << "the cloud stand-in is required under CI: " << qv_cloud_problem_;       \
            } else {                                                                               \
                GTEST_SKIP() << "the cloud stand-in is not available: " << qv_cloud_problem_;      \
            }                                                                                      \
        }                                                                                          \
    } while (0)

inline std::string Origin() { return "127.0.0.1:" + Peer("CLOUD_HTTPS_PORT"); }
// Base URL of a test name: the stand-in removes "/t/<name>" before matching.
inline std::string BaseUrl(const std::string& name) { return "https://" + Origin() + "/t/" + name; }

inline bool ParseJsonText(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

inline std::string JsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Installs the rules of a test name and forgets what the stand-in recorded for it.
inline void SetRules(const std::string& name, const std::string& rules) {
    std::remove((Peer("CLOUD_RECORD_DIR") + "/" + name + ".jsonl").c_str());
    ASSERT_TRUE(qvtest::WriteFileAtomic(Peer("CLOUD_RULES_DIR") + "/" + name + ".json", rules));
}
inline void SetRules(const std::string& name, const char* rules) { SetRules(name, std::string(rules)); }
inline void SetRules(const std::string& name, const Json::Value& rules) { SetRules(name, JsonText(rules)); }

// The stand-in's record of a test name, oldest first; with service, only those requests.
inline std::vector<Json::Value> Records(const std::string& name, const std::string& service = "") {
    std::vector<Json::Value> out;
    std::istringstream lines(qvtest::ReadFile(Peer("CLOUD_RECORD_DIR") + "/" + name + ".jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        Json::Value v;
        if (!line.empty() && ParseJsonText(line, v) && (service.empty() || v["service"].asString() == service))
            out.push_back(v);
    }
    return out;
}

inline std::string Base64(const std::string& bytes) {
    qxString out;
    Base64EncodeText(bytes.data(), bytes.size(), out, 1);
    return std::string(out.GetText(), out.GetLength());
}

// A zip archive of (name, content) entries, as bytes.
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    qvtest::TempDir dir("qv-zip");
    const std::string path = dir.path + "/a.zip";
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    if (!zip) return "";
    for (const auto& e : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(ZIP_OK, zipOpenNewFileInZip64(zip, e.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                                Z_DEFAULT_COMPRESSION, 0));
        if (!e.second.empty()) {
            EXPECT_EQ(ZIP_OK, zipWriteInFileInZip(zip, e.second.data(), static_cast<unsigned>(e.second.size())));
        }
        EXPECT_EQ(ZIP_OK, zipCloseFileInZip(zip));
    }
    EXPECT_EQ(ZIP_OK, zipClose(zip, nullptr));
    return qvtest::ReadFile(path);
}

// An RDS DescribeDBLogFiles answer listing (name, size) files.
inline std::string RdsListXml(const std::vector<std::pair<std::string, int64_t>>& files) {
    std::string xml = "<DescribeDBLogFilesResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\">"
                      "<DescribeDBLogFilesResult><DescribeDBLogFiles>";
    for (const auto& f : files)
        xml += "<DescribeDBLogFilesDetails><LastWritten>1714557600000</LastWritten><LogFileName>" + f.first +
               "</LogFileName><Size>" + std::to_string(f.second) + "</Size></DescribeDBLogFilesDetails>";
    return xml + "</DescribeDBLogFiles></DescribeDBLogFilesResult></DescribeDBLogFilesResponse>";
}

// An RDS DownloadDBLogFilePortion answer carrying data (escaped for XML).
inline std::string RdsPortionXml(const std::string& data) {
    std::string text;
    for (char c : data) {
        if (c == '<') text += "&lt;";
        else if (c == '>') text += "&gt;";
        else if (c == '&') text += "&amp;";
        else text += c;
    }
    return "<DownloadDBLogFilePortionResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\">"
           "<DownloadDBLogFilePortionResult><LogFileData>" +
           text +
           "</LogFileData><AdditionalDataPending>false</AdditionalDataPending><Marker>0:0</Marker>"
           "</DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>";
}

// Rules under which an RDS instance lists the named log files, serves a first portion
// ("select 1;") of each, and refuses any other file as the provider does.
inline Json::Value RdsLogFileRules(const std::vector<std::string>& names) {
    std::string list = "<DescribeDBLogFilesResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\">"
                       "<DescribeDBLogFilesResult><DescribeDBLogFiles>";
    for (const std::string& n : names)
        list += "<DescribeDBLogFilesDetails><LastWritten>1714557600000</LastWritten><LogFileName>" + n +
                "</LogFileName><Size>10</Size></DescribeDBLogFilesDetails>";
    list += "</DescribeDBLogFiles></DescribeDBLogFilesResult></DescribeDBLogFilesResponse>";
    const std::string portion =
        "<DownloadDBLogFilePortionResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\">"
        "<DownloadDBLogFilePortionResult><LogFileData>select 1;\n</LogFileData>"
        "<AdditionalDataPending>false</AdditionalDataPending><Marker>1:10</Marker>"
        "</DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>";
    Json::Value all(Json::arrayValue);
    auto add = [&](const char* action, const std::string& file, const std::string& body, int status) {
        Json::Value rule;
        rule["params"]["Action"] = action;
        if (!file.empty()) rule["params"]["LogFileName"] = file;
        rule["status"] = status;
        rule["body"] = body;
        rule["headers"]["Content-Type"] = "text/xml";
        all.append(rule);
    };
    add("DescribeDBLogFiles", "", list, 200);
    for (const std::string& n : names) add("DownloadDBLogFilePortion", n, portion, 200);
    add("DownloadDBLogFilePortion", "",
        "<ErrorResponse><Error><Type>Sender</Type><Code>DBLogFileNotFoundFault</Code>"
        "<Message>no such file</Message></Error></ErrorResponse>",
        404);
    return all;
}

// Rules under which the MariaDB cloud service lists one log ("log-7", "error.log") for every
// logs query and serves it as a zip archive holding text under the entry name.
inline void AppendSkyLogRules(Json::Value& rules, const std::string& entryName, const std::string& text) {
    Json::Value query;
    query["method"] = "POST";
    query["path"] = "/observability/v2/logs/query";
    query["body"]["logs"][0]["id"] = "log-7";
    query["body"]["logs"][0]["name"] = "error.log";
    rules.append(query);
    Json::Value archive;
    archive["method"] = "GET";
    archive["path"] = "/observability/v2/logs/archive?logIds=log-7&logFormat=raw";
    archive["headers"]["Content-Type"] = "application/zip";
    archive["body_base64"] = Base64(MakeZip({{entryName, text}}));
    rules.append(archive);
}

// ------------------------------------------------------------------ metric answers

// CloudWatch: metric's GetMetricStatistics answered with one data point.
inline Json::Value CloudWatchRule(const std::string& metric, const std::string& average, const std::string& unit) {
    Json::Value r;
    r["params"]["Action"] = "GetMetricStatistics";
    r["params"]["MetricName"] = metric;
    r["headers"]["Content-Type"] = "text/xml";
    r["body"] = "<GetMetricStatisticsResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\">"
                "<GetMetricStatisticsResult><Datapoints><member><Timestamp>2026-12-12T10:00:00Z</Timestamp><Unit>" +
                unit + "</Unit><Average>" + average + "</Average></member></Datapoints><Label>" + metric +
                "</Label></GetMetricStatisticsResult></GetMetricStatisticsResponse>";
    return r;
}

// CloudWatch: metric's requests refused with an ErrorResponse.
inline Json::Value CloudWatchErrorRule(const std::string& metric, const std::string& code, const std::string& message) {
    Json::Value r;
    r["params"]["Action"] = "GetMetricStatistics";
    r["params"]["MetricName"] = metric;
    r["status"] = 400;
    r["headers"]["Content-Type"] = "text/xml";
    r["body"] = "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + message +
                "</Message></Error><RequestId>r</RequestId></ErrorResponse>";
    return r;
}

// Google Cloud Monitoring: the time series of metricType answered with one point.
inline Json::Value GcsSeriesRule(const std::string& metricType, double value) {
    std::string encoded;
    for (char c : metricType) encoded += c == '/' ? std::string("%2F") : c == '.' ? std::string("\\.") : std::string(1, c);
    Json::Value r;
    r["method"] = "GET";
    r["regex"] = "^/v3/projects/[^/]+/timeSeries\\?filter=metric\\.type%3D%22" + encoded + "%22";
    r["body"]["timeSeries"][0]["points"][0]["value"]["doubleValue"] = value;
    return r;
}

// Google's token endpoint refuses every assertion.
inline Json::Value GcsTokenRefusedRule(const std::string& description = "Invalid JWT Signature.") {
    Json::Value r;
    r["method"] = "POST";
    r["path"] = "/token";
    r["status"] = 400;
    r["body"]["error"] = "invalid_grant";
    r["body"]["error_description"] = description;
    return r;
}

// The MariaDB cloud identity service refuses the API key.
inline Json::Value SkyTokenRefusedRule() {
    Json::Value r;
    r["method"] = "POST";
    r["path"] = "/api/v1/token/";
    r["status"] = 401;
    r["body"]["errors"]["message"] = "Invalid API key";
    return r;
}

// The observability metrics as Prometheus text: every (data source "namespace/server", metric,
// value) sample.
struct SkySample {
    std::string dataSource, metric, value;
};
inline Json::Value SkyMetricsRule(const std::vector<SkySample>& samples) {
    std::string text = "# TYPE mariadb_server_memory_rss gauge\n";
    for (const SkySample& s : samples) {
        const size_t slash = s.dataSource.find('/');
        text += s.metric + "{namespace=\"" + s.dataSource.substr(0, slash) + "\",server_name=\"" +
                s.dataSource.substr(slash + 1) + "\",service_name=\"svc\"} " + s.value + " 1765620000123\n";
    }
    Json::Value r;
    r["method"] = "GET";
    r["path"] = "/observability/v2/metrics";
    r["headers"]["Content-Type"] = "text/plain; version=0.0.4";
    r["body"] = text;
    return r;
}

// A service-account key file signed by the stand-in's test key, for the token endpoint given.
inline std::string GcsKeyFile(const std::string& tokenUrl, const std::string& project = "qv-proj") {
    Json::Value key;
    key["type"] = "service_account";
    key["project_id"] = project;
    key["private_key"] = qvtest::ReadFile(Peer("CLOUD_GCP_KEY"));
    key["client_email"] = "qv-metrics@" + project + ".iam.gserviceaccount.com";
    key["auth_uri"] = "https://accounts.google.com/o/oauth2/auth";
    key["token_uri"] = tokenUrl;
    return JsonText(key);
}

// A configuration directory and main log per test; "Qorval.ini" names the stand-in for every
// endpoint (Google and MariaDB cloud under the test name chosen with UseName), trusts the test
// CA and shortens the quota wait.
class CloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_root.path.empty());
        m_appDataEnv.Set("QORVAL_APPDATA", m_root.path.c_str());
        ASSERT_EQ(0, system(("mkdir -p '" + Dir() + "' '" + m_root.path + "/bin'").c_str()));
        PathMgr::SetExePathForTest((m_root.path + "/bin/qorval").c_str());
        m_savedConfig = g_ConfigMgr;
        m_savedLog = g_MainLog;
        m_log.reset(new qxLogger("8.9.7"));
        m_log->SetPath((Dir() + "/Qorval.log").c_str());
        g_MainLog = m_log.get();
        UseName(qvtest::UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        m_config.reset(new ConfigMgr());
        g_ConfigMgr = m_config.get();
        g_MainLog->SetPath((Dir() + "/Qorval.log").c_str());
        ClearGCSTokenCache();
    }
    void TearDown() override {
        // The downloads' private directory goes with the test (it must be empty by now).
        RemoveProcessTempDir();
        SetCloudClockForTest(nullptr);
        ClearGCSTokenCache();
        g_ConfigMgr = m_savedConfig;
        m_config.reset();
        g_MainLog = m_savedLog;
        m_log.reset();
        PathMgr::SetExePathForTest(nullptr);
        m_appDataEnv.Restore();
    }

    std::string Dir() const { return m_root.path + "/Drevon/Qorval"; }

    // Points the Google and MariaDB cloud endpoints at the test name; extra lines override.
    void UseName(const std::string& name, const std::string& extra = "") {
        m_name = name;
        const std::string base = BaseUrl(name);
        // The first line of a key wins: the extra lines come first.
        std::string ini = "[GENERAL]\n" + extra;
        ini += "Outbound_ca_file=" + Peer("CA_CERT") + "\n";
        ini += "Aws_rds_host=" + Origin() + "\n";
        ini += "Aws_monitoring_host=" + Origin() + "\n";
        ini += "Gcp_token_url=" + base + "/token\n";
        ini += "Gcp_monitoring_url=" + base + "\n";
        ini += "Gcp_logging_url=" + base + "/\n";
        ini += "Sky_identity_url=" + base + "\n";
        ini += "Sky_api_url=" + base + "\n";
        ini += "Cloud_quota_wait_ms=20\n";
        ASSERT_TRUE(qvtest::WriteFileAtomic(Dir() + "/Qorval.ini", ini));
    }
    const std::string& Name() const { return m_name; }
    std::string TokenUrl() const { return BaseUrl(m_name) + "/token"; }

    std::string LogText() const { return qvtest::ReadFile(Dir() + "/Qorval.log"); }

    qvtest::TempDir m_root{"qv-cloud"};
    std::unique_ptr<ConfigMgr> m_config;
    std::unique_ptr<qxLogger> m_log;
    ConfigMgr* m_savedConfig = nullptr;
    qxLogger* m_savedLog = nullptr;
    qvtest::ScopedEnv m_appDataEnv;
    std::string m_name;
};

}  // namespace cloudtest
