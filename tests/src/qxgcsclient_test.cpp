// Google Cloud client: service-account parsing, the RS256 token (base64url, no padding), the
// token cache, Cloud Monitoring and Cloud Logging against the cloud stand-in, which verifies
// every assertion with the public half of its test key and every bearer token it issued.
#include "src/qxgcsclient.h"

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "src/qxbase64.h"
#include "src/qxcloudcommon.h"
#include "src/qxthread.h"
#include "tests/src/cloud_test_util.h"

namespace {

using cloudtest::CloudTest;
using cloudtest::JsonText;
using cloudtest::ParseJsonText;
using cloudtest::Records;
using cloudtest::SetRules;
using qvtest::Peer;

const char kEmail[] = "qv-reader@qv-proj.iam.gserviceaccount.com";

Json::Value KeyFileJson(const std::string& pem, const std::string& tokenUri) {
    Json::Value key;
    key["type"] = "service_account";
    key["project_id"] = "qv-proj";
    key["private_key_id"] = "0123456789abcdef";
    key["private_key"] = pem;
    key["client_email"] = kEmail;
    key["client_id"] = "1234567890";
    key["auth_uri"] = "https://accounts.google.com/o/oauth2/auth";
    key["token_uri"] = tokenUri;
    return key;
}

std::string Decode64Url(std::string part) {
    for (char& c : part) c = c == '-' ? '+' : (c == '_' ? '/' : c);
    qxString out;
    Base64DecodeText(part.data(), part.size(), out);
    return std::string(out.GetText(), out.GetLength());
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t next = text.find(sep, at);
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return parts;
        at = next + 1;
    }
}

// A PEM text of a fresh key: RSA (optionally encrypted with a passphrase) or EC.
std::string MakePem(bool rsaKey, const char* passphrase = nullptr) {
    EVP_PKEY* key = rsaKey ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    const EVP_CIPHER* cipher = passphrase ? EVP_aes_128_cbc() : nullptr;
    PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, passphrase ? const_cast<char*>(passphrase) : nullptr,
                                  passphrase ? static_cast<int>(strlen(passphrase)) : 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// ------------------------------------------------------------------ without a peer

TEST(GcsServiceAccount, ReportsTheFirstMissingMember) {
    const Json::Value full = KeyFileJson("-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n",
                                         "https://oauth2.googleapis.com/token");
    struct Case {
        std::vector<const char*> drop;
        const char* error;
    };
    const Case cases[] = {
        {{"token_uri"}, "'token_uri' not found "},
        {{"private_key", "token_uri"}, "'token_uri' not found "},
        {{"project_id", "client_email"}, "'project_id' not found "},
        {{"client_email"}, "'client_email' not found "},
        {{"auth_uri"}, "'auth_uri' not found "},
        {{"private_key"}, "'private_key' not found "},
    };
    for (const Case& c : cases) {
        Json::Value key = full;
        for (const char* name : c.drop) key.removeMember(name);
        CloudApiRequest request;
        qxString error;
        EXPECT_EQ(0, ParseGCSServiceAccount(JsonText(key).c_str(), request, error));
        EXPECT_STREQ(c.error, error.GetText());
    }
    for (const char* bad : {"", "{", "[1,2]", "\"text\""}) {
        CloudApiRequest request;
        qxString error;
        EXPECT_EQ(0, ParseGCSServiceAccount(bad, request, error)) << bad;
        EXPECT_STREQ("Invalid JSON Format", error.GetText());
    }
    CloudApiRequest request;
    qxString error;
    ASSERT_EQ(1, ParseGCSServiceAccount(JsonText(full).c_str(), request, error));
    EXPECT_STREQ("qv-proj", request.entry[kGcsProjectId].GetText());
    EXPECT_STREQ(kEmail, request.entry[kGcsSubject].GetText());
    EXPECT_STREQ(kEmail, request.entry[kGcsIssuer].GetText());
    EXPECT_STREQ("https://oauth2.googleapis.com/token", request.entry[kGcsTokenUri].GetText());
    EXPECT_STREQ("https://accounts.google.com/o/oauth2/auth", request.entry[kGcsAuthUri].GetText());
    EXPECT_STREQ(full["private_key"].asCString(), request.entry[kGcsPrivateKey].GetText());
}

TEST(GcsToken, Base64UrlHasNoPaddingAndNoPlusOrSlash) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {std::string("\xfb\xff\xbf", 3), "-_-_"},
        {std::string("\xff", 1), "_w"},
        {std::string("\xfb\xef", 2), "--8"},
        {"", ""},
    };
    for (const Case& c : cases) {
        qxString out;
        AppendBase64Url(c.bytes.data(), c.bytes.size(), out);
        EXPECT_STREQ(c.text, out.GetText());
    }
}

TEST(GcsToken, AssertionIsSignedRs256) {
    const std::string pem = MakePem(true);
    CloudApiRequest request;
    qxString error;
    ASSERT_EQ(1, ParseGCSServiceAccount(JsonText(KeyFileJson(pem, "https://example.test/token")).c_str(), request, error));
    qxString assertion;
    ASSERT_EQ(1, MakeGCSAssertion(request, 1700000000, assertion, error)) << error.GetText();
    const std::vector<std::string> parts = Split(assertion.GetText(), '.');
    ASSERT_EQ(3u, parts.size());
    for (const std::string& p : parts) EXPECT_EQ(std::string::npos, p.find_first_of("=+/")) << p;
    EXPECT_EQ("{\"typ\":\"JWT\",\"alg\":\"RS256\"}", Decode64Url(parts[0]));
    EXPECT_EQ(std::string("{\"iss\":\"") + kEmail + "\",\"sub\": \"" + kEmail +
                  "\",\"scope\":\"https://www.googleapis.com/auth/cloud-platform\",\"aud\":\"https://example.test/token\","
                  "\"exp\":1700003600,\"iat\":1700000000}",
              Decode64Url(parts[1]));
    // The signature verifies with the key's public half.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(nullptr, key);
    const std::string signature = Decode64Url(parts[2]);
    const std::string signedText = parts[0] + "." + parts[1];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(1, EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key));
    EXPECT_EQ(1, EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size()));
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

TEST(GcsToken, UnusableKeysAreRefused) {
    struct Case {
        const char* what;
        std::string pem;
    };
    const Case cases[] = {
        {"encrypted", MakePem(true, "a-passphrase")},  // never a prompt, never a guess
        {"not RSA", MakePem(false)},
        {"garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloudApiRequest request;
        qxString error, assertion;
        ASSERT_EQ(1, ParseGCSServiceAccount(JsonText(KeyFileJson(c.pem, "https://example.test/t")).c_str(), request,
                                            error));
        EXPECT_EQ(0, MakeGCSAssertion(request, 1700000000, assertion, error));
        EXPECT_STREQ("", assertion.GetText());
        EXPECT_NE(0u, error.GetLength());
    }
}

TEST(GcsTimeText, TwoMinuteRule) {
    struct Case {
        int hour, minute, second;
        const char* text;
    };
    const Case cases[] = {
        {10, 1, 0, "2024-05-01T10:01:00Z"},  {10, 7, 30, "2024-05-01T10:05:00Z"},
        {10, 0, 59, "2024-05-01T10:00:00Z"}, {10, 2, 0, "2024-05-01T10:02:00Z"},
        {10, 3, 0, "2024-05-01T10:01:00Z"},  {23, 59, 59, "2024-05-01T23:57:00Z"},
    };
    for (const Case& c : cases) {
        struct tm t = {};
        t.tm_year = 124;
        t.tm_mon = 4;
        t.tm_mday = 1;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        qxString text;
        MakeCloudTimeText(static_cast<int64_t>(timegm(&t)), text);
        EXPECT_STREQ(c.text, text.GetText());
    }
}

// ------------------------------------------------------------------ against the stand-in

std::atomic<int64_t> g_clockOffset{0};
int64_t ShiftedClock() { return static_cast<int64_t>(time(nullptr)) + g_clockOffset.load(); }

class GcsStandIn : public CloudTest {
protected:
    std::string TestKeyPem() const { return qvtest::ReadFile(Peer("CLOUD_GCP_KEY")); }
    std::string KeyFile() const { return JsonText(KeyFileJson(TestKeyPem(), TokenUrl())); }
    void Parse(CloudApiRequest& request, const std::string& keyFile) {
        qxString error;
        ASSERT_EQ(1, ParseGCSServiceAccount(keyFile.c_str(), request, error)) << error.GetText();
    }
};

TEST_F(GcsStandIn, TokenIsVerifiedAndKeptUntilFiveMinutesBeforeItsEnd) {
    QV_REQUIRE_CLOUD();
    SetRules(Name(), "[]");
    ASSERT_FALSE(TestKeyPem().empty());
    CloudApiRequest request;
    Parse(request, KeyFile());
    g_clockOffset = 0;
    SetCloudClockForTest(&ShiftedClock);
    qxString token, error;
    ASSERT_EQ(1, GenerateGCSAccessToken(request, token, error)) << error.GetText();
    ASSERT_NE(0u, token.GetLength()) << error.GetText() << LogText();
    std::vector<Json::Value> records = Records(Name(), "gcp-token");
    ASSERT_EQ(1u, records.size());
    EXPECT_TRUE(records[0]["auth"]["ok"].asBool()) << records[0]["auth"]["reason"].asString();
    EXPECT_EQ(kEmail, records[0]["claims"]["iss"].asString());
    EXPECT_EQ(kEmail, records[0]["claims"]["sub"].asString());
    EXPECT_EQ(TokenUrl(), records[0]["claims"]["aud"].asString());

    // The stand-in's token lives 3599 s: it is reused until 300 s before that.
    const std::string first = token.GetText();
    g_clockOffset = 3290;
    qxString again;
    ASSERT_EQ(1, GenerateGCSAccessToken(request, again, error));
    EXPECT_EQ(first, again.GetText());
    EXPECT_EQ(1u, Records(Name(), "gcp-token").size());
    g_clockOffset = 3310;
    GenerateGCSAccessToken(request, again, error);
    EXPECT_EQ(2u, Records(Name(), "gcp-token").size());
}

TEST_F(GcsStandIn, TokenRequestsThatMustFail) {
    QV_REQUIRE_CLOUD();
    SetRules(Name(), "[]");
    // Signed by another key: the stand-in refuses, the client reports Google's words.
    {
        CloudApiRequest request;
        Parse(request, JsonText(KeyFileJson(qvtest::ReadFile(Peer("OTHER_KEY")), TokenUrl())));
        qxString token, error;
        EXPECT_EQ(1, GenerateGCSAccessToken(request, token, error));
        EXPECT_STREQ("", token.GetText());
        EXPECT_NE(std::string::npos, std::string(error.GetText()).find("invalid_grant")) << error.GetText();
        const std::vector<Json::Value> records = Records(Name(), "gcp-token");
        ASSERT_EQ(1u, records.size());
        EXPECT_FALSE(records[0]["auth"]["ok"].asBool());
    }
    // A key naming another token endpoint is refused before anything is sent.
    {
        SetRules(Name(), "[]");
        CloudApiRequest request;
        Parse(request, JsonText(KeyFileJson(TestKeyPem(), cloudtest::BaseUrl(Name()) + "/elsewhere/token")));
        qxString token, error;
        EXPECT_EQ(0, GenerateGCSAccessToken(request, token, error));
        EXPECT_STREQ("", token.GetText());
        EXPECT_TRUE(Records(Name()).empty());
        EXPECT_NE(std::string::npos, LogText().find("not the configured token endpoint"));
    }
}

TEST_F(GcsStandIn, MetricDescriptorFillsTheRecord) {
    QV_REQUIRE_CLOUD();
    Json::Value rules(Json::arrayValue);
    Json::Value r;
    r["path"] = "/v3/projects/qv-proj/metricDescriptors/cloudsql.googleapis.com/database/cpu/utilization";
    r["body"]["metricKind"] = "GAUGE";
    r["body"]["valueType"] = "DOUBLE";
    r["body"]["unit"] = "10^2.%";
    rules.append(r);
    SetRules(Name(), rules);
    CloudMetricInfo info;
    info.metricType.SetAs("cloudsql.googleapis.com/database/cpu/utilization");
    ASSERT_EQ(1, FetchMetricDetails(KeyFile().c_str(), info)) << LogText();
    EXPECT_STREQ("GAUGE", info.metricKind.GetText());
    EXPECT_STREQ("DOUBLE", info.valueType.GetText());
    EXPECT_STREQ("10^2.%", info.unit.GetText());
    const std::vector<Json::Value> calls = Records(Name(), "gcp-monitoring");
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(calls[0]["auth"]["ok"].asBool());  // the bearer token is the one just issued
}

TEST_F(GcsStandIn, TimeSeriesAnswers) {
    QV_REQUIRE_CLOUD();
    struct Case {
        const char* what;
        const char* kind;
        std::string body;
        int status;
        int result;
        const char* value;
        const char* message;
    };
    const std::string series = "{\"timeSeries\":[{\"points\":[{\"interval\":{},\"value\":";
    const Case cases[] = {
        {"double", "gauge", series + "{\"doubleValue\":0.25}}]}]}", 200, 1, "0.250000", "SUCCESS"},
        {"int64 text", "DELTA", series + "{\"int64Value\":\"123\"}}]}]}", 200, 1, "123.000000", "SUCCESS"},
        {"int64 number", "CUMULATIVE", series + "{\"int64Value\":7}}]}]}", 200, 1, "7.000000", "SUCCESS"},
        {"bool", "GAUGE", series + "{\"boolValue\":true}}]}]}", 200, 1, "1.000000", "SUCCESS"},
        {"distribution", "GAUGE", series + "{\"distributionValue\":{}}}]}]}", 200, 1, "", ""},
        {"no points", "GAUGE", "{\"timeSeries\":[{\"points\":[]}]}", 200, 1, "", ""},
        {"no series", "GAUGE", "{\"unit\":\"1\"}", 200, 1, "", "No data available"},
        {"error", "GAUGE", "{\"error\":{\"code\":403,\"message\":\"Permission denied\"}}", 403, 1, "",
         "Permission denied"},
        {"not json", "GAUGE", "<html>", 502, 0, "", nullptr},
    };
    const std::string filter =
        "metric.type=\"cloudsql.googleapis.com/database/cpu/utilization\" AND resource.labels.database_id=\"qv-proj:i1\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value rules(Json::arrayValue);
        Json::Value r;
        r["path"] = "/v3/projects/qv-proj/timeSeries?";
        r["auth"] = "any";
        r["status"] = c.status;
        r["body"] = c.body;
        r["headers"]["Content-Type"] = "application/json";
        rules.append(r);
        SetRules(Name(), rules);
        CloudMetricInfo info;
        info.metricKind.SetAs(c.kind);
        qxString value, sampleTime, message;
        EXPECT_EQ(c.result, GetOSDetails("token-x", "qv-proj", info, filter.c_str(), 300, value, sampleTime, message));
        EXPECT_STREQ(c.value, value.GetText());
        if (c.message) {
            EXPECT_STREQ(c.message, message.GetText());
        }
        const std::vector<Json::Value> calls = Records(Name(), "gcp-monitoring");
        ASSERT_EQ(1u, calls.size());
        const Json::Value& p = calls[0]["params"];
        // The filter arrives percent-encoded and decodes to itself.
        EXPECT_EQ(filter, p["filter"].asString());
        EXPECT_NE(std::string::npos, calls[0]["target"].asString().find(
                                         "filter=metric.type%3D%22cloudsql.googleapis.com%2Fdatabase%2Fcpu%2F"));
        EXPECT_EQ("300s", p["aggregation.alignmentPeriod"].asString());
        const bool gauge = std::string(c.kind) == "gauge" || std::string(c.kind) == "GAUGE";
        EXPECT_EQ(gauge ? "REDUCE_MEAN" : "REDUCE_NONE", p["aggregation.crossSeriesReducer"].asString());
        EXPECT_EQ(gauge ? "ALIGN_MEAN" : "ALIGN_RATE", p["aggregation.perSeriesAligner"].asString());
        EXPECT_EQ("Bearer token-x", calls[0]["headers"]["Authorization"].asString());
    }
}

int64_t At1007() { return 1714558020; }  // 2024-05-01 10:07:00 UTC

TEST_F(GcsStandIn, TimeSeriesWindowTexts) {
    QV_REQUIRE_CLOUD();
    SetRules(Name(), R"([{"auth": "any", "body": {"timeSeries": []}}])");
    SetCloudClockForTest(&At1007);
    CloudMetricInfo info;
    qxString value, sampleTime, message;
    EXPECT_EQ(1, GetOSDetails("t", "qv-proj", info, "x", 300, value, sampleTime, message));
    EXPECT_STREQ("1714558020", sampleTime.GetText());
    const std::vector<Json::Value> calls = Records(Name());
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("2024-05-01T10:05:00Z", calls[0]["params"]["interval.endTime"].asString());
    EXPECT_EQ("2024-05-01T10:02:00Z", calls[0]["params"]["interval.startTime"].asString());
}

// ------------------------------------------------------------------ logging

Json::Value LogRule(const std::string& bodyRegex, const Json::Value& answer, int status = 200, int times = -1) {
    Json::Value r;
    r["method"] = "POST";
    r["path"] = "/v2/entries:list?fields=entries(httpRequest,resource/labels,textPayload,timestamp),nextPageToken";
    r["auth"] = "any";
    if (!bodyRegex.empty()) r["body_regex"] = bodyRegex;
    if (times >= 0) r["times"] = times;
    r["status"] = status;
    r["body"] = answer;
    return r;
}

Json::Value Page(const char* text, const char* next) {
    Json::Value page;
    Json::Value entry;
    entry["textPayload"] = text;
    entry["timestamp"] = "2024-05-01T10:00:00Z";
    page["entries"].append(entry);
    if (next) page["nextPageToken"] = next;
    return page;
}

Json::Value Quota() {
    Json::Value e;
    e["error"]["code"] = 429;
    e["error"]["message"] = "Insufficient tokens for quota 'ReadRequestsPerMinutePerProject' of service "
                            "'logging.googleapis.com'";
    e["error"]["status"] = "RESOURCE_EXHAUSTED";
    return e;
}

TEST_F(GcsStandIn, LoggingPagesByNextPageToken) {
    QV_REQUIRE_CLOUD();
    Json::Value rules(Json::arrayValue);
    rules.append(LogRule("\"pageToken\"\\s*:\\s*\"p2\"", Page("second", "p3")));
    rules.append(LogRule("\"pageToken\"\\s*:\\s*\"p3\"", Page("third", nullptr)));
    rules.append(LogRule("", Page("first", "p2")));
    SetRules(Name(), rules);

    std::vector<std::string> texts;
    std::string pageToken;
    for (int i = 0; i < 10; ++i) {
        qxString answer;
        ASSERT_EQ(1, ListGCSLogEntries("t", "qv-proj", "inst1", 3, "1714557600", "1714561200", pageToken.c_str(), answer))
            << LogText();
        Json::Value page;
        ASSERT_TRUE(ParseJsonText(answer.GetText(), page));
        texts.push_back(page["entries"][0]["textPayload"].asString());
        pageToken = page["nextPageToken"].asString();
        if (pageToken.empty()) break;
    }
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), texts);
    const std::vector<Json::Value> calls = Records(Name(), "gcp-logging");
    ASSERT_EQ(3u, calls.size());
    Json::Value body;
    ASSERT_TRUE(ParseJsonText(calls[0]["body"].asString(), body));
    EXPECT_EQ("projects/qv-proj", body["resourceNames"][0].asString());
    EXPECT_EQ(1000, body["pageSize"].asInt());
    EXPECT_FALSE(body.isMember("pageToken"));
    EXPECT_EQ("logName=projects/qv-proj/logs/cloudsql.googleapis.com%2Fmysql.err\n"
              "resource.labels.database_id=\"qv-proj:inst1\"\n"
              "timestamp>=\"2024-05-01T10:00:00Z\"\n"
              "timestamp<=\"2024-05-01T11:00:00Z\"",
              body["filter"].asString());
    EXPECT_EQ("application/json", calls[0]["headers"]["Content-Type"].asString());
}

TEST_F(GcsStandIn, LoggingRetriesTheQuotaWithABound) {
    QV_REQUIRE_CLOUD();
    struct Case {
        const char* what;
        Json::Value rules;
        int result;
        size_t requests;
    };
    Json::Value twice(Json::arrayValue);
    twice.append(LogRule("", Quota(), 429, 2));
    twice.append(LogRule("", Page("after the quota", nullptr)));
    Json::Value forever(Json::arrayValue);
    forever.append(LogRule("", Quota(), 429));
    Json::Value other(Json::arrayValue);
    Json::Value bad;
    bad["error"]["code"] = 400;
    bad["error"]["message"] = "Invalid filter";
    other.append(LogRule("", bad, 400));
    const Case cases[] = {
        {"twice, then entries", twice, 1, 3},
        {"never ends", forever, 0, 1 + kCloudQuotaRetries},
        {"another error", other, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetRules(Name(), c.rules);
        qxString answer;
        EXPECT_EQ(c.result, ListGCSLogEntries("t", "qv-proj", "inst1", 1, "all", "all", "", answer));
        EXPECT_EQ(c.requests, Records(Name(), "gcp-logging").size());
        if (c.result) {
            EXPECT_NE(std::string::npos, std::string(answer.GetText()).find("after the quota"));
        }
    }
}

TEST_F(GcsStandIn, StopEventEndsTheQuotaWait) {
    QV_REQUIRE_CLOUD();
    Json::Value forever(Json::arrayValue);
    forever.append(LogRule("", Quota(), 429));
    SetRules(Name(), forever);
    // Already set: the first refusal ends the call.
    qxEvent stop;
    stop.Signal();
    qxString answer;
    EXPECT_EQ(0, ListGCSLogEntries("t", "qv-proj", "inst1", 1, "all", "all", "", answer, &stop));
    EXPECT_EQ(1u, Records(Name(), "gcp-logging").size());

    // Set during a wait of ten minutes: the call returns without a second request.
    UseName(Name(), "Cloud_quota_wait_ms=600000\n");
    SetRules(Name(), forever);
    qxEvent later;
    std::thread setter([&] {
        qvtest::WaitUntil([&] { return !Records(Name(), "gcp-logging").empty(); }, 60);
        later.Signal();
    });
    EXPECT_EQ(0, ListGCSLogEntries("t", "qv-proj", "inst1", 1, "all", "all", "", answer, &later));
    setter.join();
    EXPECT_EQ(1u, Records(Name(), "gcp-logging").size());
}

}  // namespace
