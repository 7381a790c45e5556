// CloudLogClient: the cloud error-log readers with the providers' real clients against the
// loopback cloud stand-in: the first pass of an RDS, a Google Cloud SQL and a MariaDB cloud
// server handed to the cycle, a quota wait and a request in flight ended by the reader's stop,
// the Google key read by the system collector, and the MySQL collector's cycles storing what the
// readers fetched, with the shared MariaDB as the monitored server.
#include "collect/cloudlogclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/ports.h"
#include <json/json.h>

#include "collect/errorlogcollector.h"
#include "collect/populatemysql.h"
#include "collect/populatesystem.h"
#include "registry/connectiondetails.h"
#include "src/qxgcsclient.h"
#include "src/qxhttpclient.h"
#include "src/qxskyclient.h"
#include "src/qxthread.h"
#include "tests/collect/collect_fixture.h"
#include "tests/src/cloud_test_util.h"

namespace {

using cloudtest::JsonText;
using cloudtest::MakeZip;
using cloudtest::ParseJsonText;
using cloudtest::Records;
using cloudtest::SetRules;
using qvtest::Peer;

const std::string kPrefix = "Qorval.MySQL.ErrorLog.";

// The MySQL collector's change-only store, as the cycle sees it.
class FakeStore : public ErrorLogStore {
public:
    int StoreErrorLogValue(const qxString& name, const qxString& value) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_last[name.GetText()] = value.GetText();
        return 1;
    }
    void GetStoredErrorLogValue(const qxString& name, qxString& out) override {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_last.find(name.GetText());
        if (it != m_last.end()) out.SetAs(it->second.c_str());
    }
    std::string Value(const char* figure) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_last.find(kPrefix + figure);
        return it == m_last.end() ? "<none>" : it->second;
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::string> m_last;
};

Json::Value KeyFileJson(const std::string& pem, const std::string& tokenUri) {
    Json::Value key;
    key["type"] = "service_account";
    key["project_id"] = "qv-proj";
    key["private_key"] = pem;
    key["client_email"] = "qv-errlog@qv-proj.iam.gserviceaccount.com";
    key["auth_uri"] = "https://accounts.google.com/o/oauth2/auth";
    key["token_uri"] = tokenUri;
    return key;
}

std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

Json::Value XmlRule(const Json::Value& params, const std::string& body) {
    Json::Value r;
    r["params"] = params;
    r["body"] = body;
    r["headers"]["Content-Type"] = "text/xml";
    return r;
}

// The error line each provider's log holds, and what the cycle must store of it.
const char kErrorLine[] = "2026-12-12 08:00:00 0 [ERROR] Table <t1> & \"t2\" is marked as crashed";
const char kEscapedErrorLine[] =
    "2026-12-12 08:00:00 0 [ERROR] Table &lt;t1&gt; &amp; &quot;t2&quot; is marked as crashed";
const char kNoteLine[] = "2026-12-12 08:00:01 0 [Note] InnoDB: all fine";
// The running log of the providers: a note and an error line.
std::string RunningLog() { return std::string(kNoteLine) + "\n" + kErrorLine + "\n"; }

// The credentials of a server of the cloud kind; name is the test's name at the stand-in (the
// RDS instance identifier), tokenUrl the token endpoint the Google key names.
void UseProvider(ConnectionDetails& server, int kind, const std::string& name, const std::string& tokenUrl) {
    server.is_rds = kind;
    if (kind == 1) {
        server.aws.aws_dbidentifier.SetAs(name.c_str());
        server.aws.aws_region.SetAs("us-east-1");
        server.aws.aws_access_key.SetAs(Peer("CLOUD_AWS_ACCESS_KEY").c_str());
        server.aws.aws_secret_key.SetAs(Peer("CLOUD_AWS_SECRET").c_str());
    } else if (kind == 3) {
        server.gcs_instance_name.SetAs("qv-instance");
        server.gcs_private_key_file_content.SetAs(
            JsonText(KeyFileJson(qvtest::ReadFile(Peer("CLOUD_GCP_KEY")), tokenUrl)).c_str());
    } else if (kind == 4) {
        server.sky_server_datasource_id.SetAs("dbpgf-qv1");
        server.sky_api_key.SetAs("sky-key-1");
    }
}

// The rules under which the stand-in serves a server of the cloud kind whose error log holds
// text: RDS lists and downloads the running log, Google Cloud Logging answers two pages (the
// second asked for with the first one's token), the MariaDB cloud service one zipped log of the
// data source "dbpgf-qv1".
Json::Value ProviderRules(int kind, const std::string& running) {
    Json::Value rules(Json::arrayValue);
    if (kind == 1) {
        Json::Value list;
        list["Action"] = "DescribeDBLogFiles";
        list["FilenameContains"] = "error";
        rules.append(XmlRule(
            list, "<DescribeDBLogFilesResponse><DescribeDBLogFilesResult><DescribeDBLogFiles>"
                  "<DescribeDBLogFilesDetails><LogFileName>error/mysql-error-running.log</LogFileName><Size>" +
                      std::to_string(running.size()) +
                      "</Size></DescribeDBLogFilesDetails>"
                      "<DescribeDBLogFilesDetails><LogFileName>error/mysql-error.log</LogFileName><Size>0</Size>"
                      "</DescribeDBLogFilesDetails>"
                      "</DescribeDBLogFiles></DescribeDBLogFilesResult></DescribeDBLogFilesResponse>"));
        Json::Value download;
        download["Action"] = "DownloadDBLogFilePortion";
        download["LogFileName"] = "error/mysql-error-running.log";
        rules.append(XmlRule(download, "<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionResult>"
                                       "<LogFileData>" +
                                           XmlEscape(running) +
                                           "</LogFileData><AdditionalDataPending>false</AdditionalDataPending>"
                                           "<Marker>9:" +
                                           std::to_string(running.size()) +
                                           "</Marker></DownloadDBLogFilePortionResult>"
                                           "</DownloadDBLogFilePortionResponse>"));
    } else if (kind == 3) {
        Json::Value second;
        second["method"] = "POST";
        second["path"] = "/v2/entries:list";
        second["body_regex"] = "\"pageToken\" *: *\"page-2\"";
        second["body"]["entries"][0]["textPayload"] = kErrorLine;
        second["body"]["entries"][0]["timestamp"] = "2026-12-12T08:00:00.5Z";
        rules.append(second);
        Json::Value first;
        first["method"] = "POST";
        first["path"] = "/v2/entries:list";
        first["body"]["entries"][0]["textPayload"] = kNoteLine;
        first["body"]["entries"][0]["timestamp"] = "2026-12-12T07:59:00Z";
        first["body"]["nextPageToken"] = "page-2";
        rules.append(first);
    } else {
        cloudtest::AppendSkyLogRules(rules, "dbpgf-qv1_error.log", running);
    }
    return rules;
}

class CloudLogClientTest : public cloudtest::CloudTest {
protected:
    void SetUp() override {
        cloudtest::CloudTest::SetUp();
        // Only the first pass runs within a test; a failed first query is asked again soon.
        ErrorLogCollector::SetReaderPausesForTest(600000, 20);
        m_server.name.SetAs("cloudlog");
        m_server.errorlog_status = 1;
    }
    void TearDown() override {
        m_stop.Signal();
        m_collector.reset();
        ErrorLogCollector::SetReaderPausesForTest(0, 0);
        EXPECT_EQ(ErrorLogCollector::LiveReaderCount(), 0);
        cloudtest::CloudTest::TearDown();
    }

    void UseRds() { UseProvider(m_server, 1, Name(), TokenUrl()); }
    void UseSky() { UseProvider(m_server, 4, Name(), TokenUrl()); }

    // Starts the reader with the default factory, as the running server does.
    void StartReader() {
        m_collector.reset(new ErrorLogCollector(m_server, *m_store));
        ASSERT_EQ(m_collector->Start(&m_stop), 1);
    }
    bool FirstPassDone() {
        return qvtest::WaitUntil([&] { return m_collector->GetReaderPassesForTest() >= 1; }, 30);
    }

    ConnectionDetails m_server;
    std::unique_ptr<FakeStore> m_store{new FakeStore};
    qxEvent m_stop;
    std::unique_ptr<ErrorLogCollector> m_collector;
};

// ---------------------------------------------------------------------------------------------
// First passes against the stand-in

TEST_F(CloudLogClientTest, FirstPassOfEachProviderIsHandedToTheCycle) {
    QV_REQUIRE_CLOUD();
    const std::string running = RunningLog();
    struct Case {
        const char* name;
        int kind;
        std::string totalSize;
    };
    const Case cases[] = {
        {"Amazon RDS", 1, std::to_string(running.size())},
        {"Google Cloud SQL", 3, "(n/a)"},
        {"MariaDB cloud", 4, "(n/a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseProvider(m_server, c.kind, Name(), TokenUrl());
        m_store.reset(new FakeStore);
        const Json::Value rules = ProviderRules(c.kind, running);
        SetRules(Name(), rules);

        StartReader();
        ASSERT_TRUE(FirstPassDone()) << LogText();
        EXPECT_EQ(m_collector->CollectCycle(), 1);
        EXPECT_EQ(m_store->Value("Is_accessible"), "Yes") << LogText();
        EXPECT_EQ(m_store->Value("Total_size"), c.totalSize);
        EXPECT_EQ(m_store->Value("Size_changed"), "Yes");
        EXPECT_EQ(m_store->Value("Last_error"), kEscapedErrorLine);

        // What reached the stand-in was the instance's error log, authenticated.
        const std::vector<Json::Value> records = Records(Name());
        ASSERT_FALSE(records.empty());
        for (const Json::Value& r : records) EXPECT_TRUE(r["auth"]["ok"].asBool()) << r["auth"]["reason"].asString();
        if (m_server.is_rds == 3) {
            const std::vector<Json::Value> pages = Records(Name(), "gcp-logging");
            ASSERT_EQ(pages.size(), 2u);
            Json::Value body;
            ASSERT_TRUE(ParseJsonText(pages[0]["body"].asString(), body));
            const std::string filter = body["filter"].asString();
            EXPECT_NE(filter.find("logName=projects/qv-proj/logs/cloudsql.googleapis.com%2Fmysql.err"),
                      std::string::npos)
                << filter;
            EXPECT_NE(filter.find("database_id=\"qv-proj:qv-instance\""), std::string::npos) << filter;
            EXPECT_EQ(Records(Name(), "gcp-token").size(), 1u);
        } else if (m_server.is_rds == 4) {
            const std::vector<Json::Value> queries = Records(Name(), "sky");
            ASSERT_FALSE(queries.empty());
            Json::Value body;
            ASSERT_TRUE(ParseJsonText(queries[0]["body"].asString(), body));
            EXPECT_EQ(body["serverContext"][0].asString(), "dbpgf-qv1");
            EXPECT_EQ(body["logType"][0].asString(), "error-log");
        }
        m_stop.Signal();
        EXPECT_EQ(m_collector->StopReader(), 1);
        m_collector.reset();
        m_stop.Reset();
        ClearGCSTokenCache();
    }
}

TEST_F(CloudLogClientTest, AFirstPassTheProviderRefusesIsNotAccessible) {
    QV_REQUIRE_CLOUD();
    // A wrong secret: the stand-in answers the list with an ErrorResponse, which lists nothing.
    UseRds();
    m_server.aws.aws_secret_key.SetAs("not-the-secret");
    SetRules(Name(), "[]");
    StartReader();
    ASSERT_TRUE(FirstPassDone());
    EXPECT_EQ(m_collector->CollectCycle(), 1);
    EXPECT_EQ(m_store->Value("Is_accessible"), "No");
    EXPECT_EQ(m_store->Value("Total_size"), "<none>");
    ASSERT_FALSE(Records(Name(), "rds").empty());
    EXPECT_FALSE(Records(Name(), "rds")[0]["auth"]["ok"].asBool());
}

// ---------------------------------------------------------------------------------------------
// The reader's stop reaches the providers' calls

TEST_F(CloudLogClientTest, StopEndsAQuotaWait) {
    QV_REQUIRE_CLOUD();
    // The wait would last ten minutes.
    UseName(Name(), "Cloud_quota_wait_ms=600000\n");
    UseSky();
    Json::Value rules(Json::arrayValue);
    Json::Value refused;
    refused["method"] = "POST";
    refused["path"] = "/observability/v2/logs/query";
    refused["status"] = 429;
    refused["body"]["errors"]["message"] = "Insufficient tokens for quota";
    rules.append(refused);
    SetRules(Name(), rules);
    StartReader();
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !Records(Name(), "sky").empty(); }, 30)) << LogText();
    m_stop.Signal();
    EXPECT_EQ(m_collector->StopReader(10000), 1);
    EXPECT_EQ(Records(Name(), "sky").size(), 1u);  // never sent again
}

// A loopback port that takes connections and never says a word: a request to it stays in its
// TLS handshake until something cuts it.
class SilentListener {
public:
    SilentListener() {
        m_fd = qvtest::ListenOnLoopback(4, m_port);
    }
    ~SilentListener() {
        for (int fd : m_accepted) close(fd);
        if (m_fd >= 0) close(m_fd);
    }
    int Port() const { return m_port; }
    // Waits up to timeoutMs for a connection and keeps it open.
    bool Accept(int timeoutMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        int fd = accept(m_fd, nullptr, nullptr);
        if (fd < 0) return false;
        m_accepted.push_back(fd);
        return true;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_accepted;
};

TEST_F(CloudLogClientTest, StopCutsARequestInFlight) {
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    UseName(Name(), "Aws_rds_host=127.0.0.1:" + std::to_string(silent.Port()) + "\n");
    UseRds();
    StartReader();
    ASSERT_TRUE(silent.Accept(30000));
    // The connection waits for its handshake (the connect time-out is 30 s): stop it.
    m_stop.Signal();
    EXPECT_EQ(m_collector->StopReader(10000), 1);
}

// ---------------------------------------------------------------------------------------------
// End to end: MySQL cycles of a cloud-hosted server

class CloudErrorLogCycleTest : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        collecttest::CollectorFixture::SetUp();
        if (HasFatalFailure()) return;
        m_name = qvtest::UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The stand-in's endpoints come first: the first line of a key wins.
        const std::string base = cloudtest::BaseUrl(m_name);
        std::string ini = "[GENERAL]\n";
        ini += "Outbound_ca_file=" + Peer("CA_CERT") + "\n";
        ini += "Aws_rds_host=" + cloudtest::Origin() + "\n";
        ini += "Gcp_token_url=" + base + "/token\n";
        ini += "Gcp_logging_url=" + base + "\n";
        ini += "Sky_identity_url=" + base + "\n";
        ini += "Sky_api_url=" + base + "\n";
        ini += "Cloud_quota_wait_ms=20\n";
        const std::string path = ConfigDir() + "/Qorval.ini";
        ASSERT_TRUE(qvtest::WriteFileAtomic(path, ini + collecttest::ReadText(path)));
        ErrorLogCollector::SetReaderPausesForTest(600000, 20);
        ClearGCSTokenCache();
    }
    void TearDown() override {
        ErrorLogCollector::SetReaderPausesForTest(0, 0);
        ClearGCSTokenCache();
        RemoveProcessTempDir();
        collecttest::CollectorFixture::TearDown();
    }
    std::string m_name;
};

TEST_F(CloudErrorLogCycleTest, MySqlCyclesStoreTheFiguresTheReaderFetched) {
    QV_REQUIRE_PEER("mariadb");
    QV_REQUIRE_CLOUD();
    const std::string running = RunningLog();
    const struct {
        const char* name;
        int kind;
        std::string totalSize;
    } cases[] = {
        {"Amazon RDS", 1, std::to_string(running.size())},
        {"Google Cloud SQL", 3, "(n/a)"},
        {"MariaDB cloud", 4, "(n/a)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetRules(m_name, ProviderRules(c.kind, running));
        const std::string id = "000" + std::to_string(c.kind);
        ConnectionDetails server;
        AddServer(id, "cloud" + std::to_string(c.kind), [&](ConnectionDetails& r) {
            Direct(r, qvtest::PeerPort("MARIADB_PORT"), Peer("MARIADB_USER"), Peer("MARIADB_PASSWORD"));
            r.errorlog_status = 1;
            UseProvider(r, c.kind, m_name, cloudtest::BaseUrl(m_name) + "/token");
        }, server);
        ASSERT_EQ(server.is_rds, c.kind);
        qxEvent stop;
        PopulateMySQL collector(server);
        ASSERT_EQ(collector.CreateConfigTables(&stop), 1) << LogText();
        ErrorLogCollector* reader = collector.GetErrorLogCollector();
        ASSERT_NE(reader, nullptr);
        ASSERT_TRUE(qvtest::WaitUntil([&] { return reader->GetReaderPassesForTest() >= 1; }, 30)) << LogText();
        ASSERT_EQ(collector.Populate(), 1) << LogText();

        const std::string data = MysqlData(id);
        const long long tsid = std::stoll(collecttest::Value(data, "SELECT MAX(timestamp_id) FROM timestamp_master"));
        auto figure = [&](const char* name) {
            return collecttest::ValueAt(data, std::string("Qorval.MySQL.ErrorLog.") + name, tsid);
        };
        EXPECT_EQ(figure("Is_accessible"), "Yes") << LogText();
        EXPECT_EQ(figure("Total_size"), c.totalSize);
        EXPECT_EQ(figure("Size_changed"), "Yes");
        EXPECT_EQ(figure("Last_error"), kEscapedErrorLine);
        // The next cycle has nothing new to hand over.
        ASSERT_EQ(collector.Populate(), 1) << LogText();
        const long long next = std::stoll(collecttest::Value(data, "SELECT MAX(timestamp_id) FROM timestamp_master"));
        EXPECT_GT(next, tsid);
        EXPECT_TRUE(collecttest::RowsOf(data, next).count("Qorval.MySQL.ErrorLog.Is_accessible") == 0);
        stop.Signal();
    }
}

// ---------------------------------------------------------------------------------------------
// Pieces

TEST(CloudLogClientPieces, NextPageTokenOfALoggingAnswer) {
    const struct {
        const char* answer;
        const char* token;
    } cases[] = {
        {R"({"entries":[],"nextPageToken":"abc=="})", "abc=="},
        {R"({"entries":[]})", ""},
        {R"({"nextPageToken":7})", ""},
        {"not json", ""},
        {"", ""},
        {R"(["nextPageToken"])", ""},
    };
    for (const auto& c : cases) {
        qxString token("left over");
        CloudLogClient::ReadNextPageToken(c.answer, token);
        EXPECT_STREQ(token.GetText(), c.token) << c.answer;
    }
}

TEST(CloudLogClientPieces, HttpStopScopesNestAndCutBeforeSending) {
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/";
    bool stopped = true;
    qxHttpClient::StopScope outer([](void* flag) { return *static_cast<bool*>(flag); }, &stopped);
    {
        // An inner scope replaces the outer one while it lives.
        bool running = false;
        qxHttpClient::StopScope inner([](void* flag) { return *static_cast<bool*>(flag); }, &running);
        // The request ends on its time-out (nobody answers the handshake); the time-out leaves
        // a loaded machine time to reach the connect itself, which is what is looked for.
        qxHttpClient client;
        client.SetTimeouts(1000, 1000);
        EXPECT_EQ(client.Request(url.c_str(), "GET", nullptr), 0);
        EXPECT_STRNE(client.GetErrorText(), "Stopped");
        EXPECT_TRUE(silent.Accept(1000));
    }
    // The outer one is back: a stopped thread sends nothing.
    qxHttpClient client;
    EXPECT_EQ(client.Request(url.c_str(), "GET", nullptr), 0);
    EXPECT_STREQ(client.GetErrorText(), "Stopped");
    EXPECT_FALSE(silent.Accept(200));
}

TEST_F(CloudLogClientTest, AnUnusableKeyFails) {
    CloudLogClient client;
    client.SetStopCheck([] { return false; });
    qxString error, token, pageToken, page;
    EXPECT_EQ(client.GcsParseServiceAccount(R"({"project_id":"p","client_email":"e","auth_uri":"a"})", error), 0);
    EXPECT_STREQ(error.GetText(), "'token_uri' not found ");
    EXPECT_EQ(client.GcsGetAccessToken(token, error), 0);
    EXPECT_EQ(client.GcsListErrorLogEntries(token, "i", "2026-12-12T08:00:00Z", "2026-12-12T09:00:00Z", pageToken, page,
                                            error),
              0);
    // A key naming another token endpoint is refused before anything is sent.
    const std::string other = JsonText(KeyFileJson("-----BEGIN PRIVATE KEY-----\n", "https://127.0.0.2/token"));
    ASSERT_EQ(client.GcsParseServiceAccount(other.c_str(), error), 1) << error.GetText();
    EXPECT_EQ(client.GcsGetAccessToken(token, error), 0);
    EXPECT_GT(error.GetLength(), 0);
    EXPECT_EQ(token.GetLength(), 0);
}

TEST_F(CloudLogClientTest, SystemCollectorReadsTheGoogleKeyAndTheCloudCredentials) {
    qvtest::TempDir dir("qv-cloudsys");
    struct Case {
        const char* name;
        int kind;
        std::string key;
        const char* project;  // entry 0 after CreateConfigTables
    };
    const Case cases[] = {
        {"Google with a key", 3, JsonText(KeyFileJson("pem", "https://oauth2.googleapis.com/token")), "qv-proj"},
        {"Google with a broken key", 3, "{", ""},
        {"not Google", 1, JsonText(KeyFileJson("pem", "https://oauth2.googleapis.com/token")), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionDetails server;
        server.name.SetAs("cloudsys");
        server.directoryPath.SetAs(dir.path.c_str());
        server.is_rds = c.kind;
        server.gcs_private_key_file_content.SetAs(c.key.c_str());
        PopulateSystem collector(server);
        qxEvent stop;
        ASSERT_EQ(collector.CreateConfigTables(&stop), 1) << LogText();
        EXPECT_STREQ(collector.GetGcsAccount().entry[kGcsProjectId].GetText(), c.project);
        EXPECT_STREQ(collector.GetGcsAccount().entry[kGcsTokenUri].GetText(),
                     *c.project ? "https://oauth2.googleapis.com/token" : "");
    }
    ConnectionDetails sky;
    sky.name.SetAs("cloudsys");
    sky.directoryPath.SetAs(dir.path.c_str());
    sky.is_rds = 4;
    sky.sky_server_datasource_id.SetAs("dbpgf-qv1");
    sky.sky_api_key.SetAs("sky-key-1");
    PopulateSystem collector(sky);
    qxEvent stop;
    ASSERT_EQ(collector.CreateConfigTables(&stop), 1);
    EXPECT_STREQ(collector.GetSkyCredentials().serviceSpec.GetText(), "dbpgf-qv1");
    EXPECT_STREQ(collector.GetSkyCredentials().apiKey.GetText(), "sky-key-1");
}

}  // namespace
