// MariaDB cloud client: the token request, the Prometheus metric text and its sums, the logs
// query with its zip downloads against the cloud stand-in, the quota retries, and the safety
// of the archive extraction (refused names, links, size cap, nothing left behind).
#include "src/qxskyclient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxcloudcommon.h"
#include "src/qxutil.h"
#include "tests/src/cloud_test_util.h"

namespace {

using cloudtest::Base64;
using cloudtest::CloudTest;
using cloudtest::MakeZip;
using cloudtest::ParseJsonText;
using cloudtest::Records;
using cloudtest::SetRules;

// ------------------------------------------------------------------ metrics without a peer

const char kMetrics[] =
    "# HELP mariadb_server_memory_rss Resident memory\n"
    "# TYPE mariadb_server_memory_rss gauge\n"
    "mariadb_server_memory_rss{namespace=\"ns1\",server_name=\"srv-a\",service_name=\"svc\",device=\"d1\"} "
    "3000000000 1714557600123\n"
    "mariadb_server_memory_rss{namespace=\"ns1\", server_name=\"srv-a\",device=\"/dev/a,b\"} 12.9 1714557600123\r\n"
    "mariadb_server_memory_rss{namespace=\"ns1\",server_name=\"srv-b\"} 5 1714557600123\n"
    "mariadb_server_memory_rss{namespace=\"ns2\",server_name=\"srv-a\"} 7 1714557600123\n"
    "mariadb_server_cpu{namespace=\"ns1\",server_name=\"srv-a\"} 50 1714557600123\n"
    "mariadb_disk_bytes{namespace=\"ns1\",server_name=\"srv-a\"} 1.5e+03 1714557600\n"
    "up 1 1714557600\n"
    "garbage line {\n";

// The text holds eight lines that are not comments, and six become samples: "up 1" has no labels
// and "garbage line {" never closes its brace. Both are passed over, and the result is still 1, so
// one bad line does not fail the whole answer.
TEST(SkyMetrics, ParsesQuotedLabelsAndValues) {
    SkyMetricSampleList list;
    qxString error;
    ASSERT_EQ(1, ParseSkyOSDetails(qxString(kMetrics), error, list));
    ASSERT_EQ(6u, list.Count());
    const SkyMetricSample& first = list.Get(0);
    EXPECT_STREQ("mariadb_server_memory_rss", first.metric.GetText());
    EXPECT_STREQ("ns1", first.nameSpace.GetText());
    EXPECT_STREQ("srv-a", first.serverName.GetText());
    EXPECT_STREQ("svc", first.serviceName.GetText());
    EXPECT_STREQ("d1", first.device.GetText());
    EXPECT_EQ(3000000000.0, first.value);
    // The text gives 1714557600123, in milliseconds; the sample keeps whole seconds as text, so
    // the last three digits go.
    EXPECT_STREQ("1714557600", first.timestamp.GetText());
    // A comma inside a quoted value stays in the value; a blank before a key is dropped.
    EXPECT_STREQ("/dev/a,b", list.Get(1).device.GetText());
    EXPECT_STREQ("srv-a", list.Get(1).serverName.GetText());
    // This line ends in "\r\n", so the carriage return must not spoil the match or the number
    // before it.
    EXPECT_EQ(12.9, list.Get(1).value);
    // The exponent form is read too: 1.5e+03 is 1500.
    EXPECT_EQ(1500.0, list.Get(5).value);
}

// A long line that never matches costs one try, not one per position.
TEST(SkyMetrics, LongBrokenLinesAreSkipped) {
    // The first line opens a brace and never closes it, the second has no brace at all. A parser
    // that tried again from each position of the second line would look at about 200000 * 200000 /
    // 2, or 2 * 10^10, characters, and the test would seem to hang.
    std::string text = std::string(200000, 'a') + "{" + std::string(200000, 'b') + "\n";
    text += std::string(200000, 'c') + "\n";
    // The good line comes last, so it is found only if parsing goes on after both broken ones.
    text += "m{namespace=\"n\",server_name=\"s\"} 2 1714557600\n";
    SkyMetricSampleList list;
    qxString error;
    ASSERT_EQ(1, ParseSkyOSDetails(qxString(text.c_str()), error, list));
    ASSERT_EQ(1u, list.Count());
    EXPECT_EQ(2.0, list.Get(0).value);
}

// Samples that share metric, namespace and server but differ in device are added up. For ns1/srv-a
// that is 3000000000 + 12.9 = 3000000012.9; the 5 of srv-b and the 7 of the other namespace's
// srv-a stay out.
TEST(SkyMetrics, SumsPerNamespaceAndServer) {
    SkyMetricSampleList list;
    qxString error;
    ASSERT_EQ(1, ParseSkyOSDetails(qxString(kMetrics), error, list));
    struct Case {
        const char* spec;
        const char* metric;
        int result;
        const char* value;
    };
    // A spec needs both parts: "ns1" alone finds nothing instead of adding up the whole namespace.
    // Leading, doubled and trailing slashes do not matter, so "/ns1//srv-a/" gives the same sum as
    // "ns1/srv-a".
    const Case cases[] = {
        {"ns1/srv-a", "mariadb_server_memory_rss", 1, "3000000012.900000"},
        {"ns1/srv-b", "mariadb_server_memory_rss", 1, "5.000000"},
        {"ns2/srv-a", "mariadb_server_memory_rss", 1, "7.000000"},
        {"ns1/srv-a", "mariadb_server_cpu", 0, ""},
        {"ns1", "mariadb_server_memory_rss", 0, ""},
        {"ns1/srv-c", "mariadb_server_memory_rss", 0, ""},
        {"/ns1//srv-a/", "mariadb_server_memory_rss", 1, "3000000012.900000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " " + c.metric);
        // Fresh strings in each round, so an empty value or message is the outcome of this call
        // and not a leftover of the one before.
        qxString value, message;
        EXPECT_EQ(c.result, GetSkyMetricValue(list, c.spec, c.metric, value, message));
        EXPECT_STREQ(c.value, value.GetText());
        EXPECT_STREQ(c.result ? "" : "No data available", message.GetText());
    }
    // Single values keep their fractions and their size.
    for (const auto& v : {std::make_pair("12.9", "12.900000"), std::make_pair("3000000000", "3000000000.000000"),
                          std::make_pair("0.5", "0.500000")}) {
        // The value comes back as text with six decimals. Going through an integer would turn 12.9
        // into 12 and 0.5 into 0, and 3000000000 does not fit a signed 32-bit one.
        SkyMetricSampleList one;
        const std::string line = std::string("m{namespace=\"n\",server_name=\"s\"} ") + v.first + " 1714557600000\n";
        ASSERT_EQ(1, ParseSkyOSDetails(qxString(line.c_str()), error, one));
        qxString value, message;
        EXPECT_EQ(1, GetSkyMetricValue(one, "n/s", "m", value, message));
        EXPECT_STREQ(v.second, value.GetText());
    }
    // An empty list is answered like a spec without a match: result 0 and the same message.
    SkyMetricSampleList empty;
    qxString value, message;
    EXPECT_EQ(0, GetSkyMetricValue(empty, "n/s", "m", value, message));
    EXPECT_STREQ("No data available", message.GetText());
}

TEST(SkyText, SplitTextDropsEmptyPieces) {
    // Leading, doubled and trailing separators each make an empty piece, and none is kept. Empty
    // text therefore gives an empty vector, not one empty string, so a caller must check the size
    // before it takes an element.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), SplitText("/a//b/", '/'));
    EXPECT_EQ((std::vector<std::string>{"ns"}), SplitText("ns", '/'));
    EXPECT_TRUE(SplitText("", '/').empty());
}

// ------------------------------------------------------------------ archives without a peer

class SkyArchive : public CloudTest {
protected:
    // A target directory inside a parent that must stay empty but for it.
    void SetUp() override {
        // The base class goes first, because the paths below are built on m_root.
        CloudTest::SetUp();
        m_parent = m_root.path + "/parent";
        // The trailing slash matters: the tests append entry names straight to m_target. An entry
        // that climbs one level up lands in m_parent, where ParentEntries shows it.
        m_target = m_parent + "/target/";
        ASSERT_EQ(0, mkdir(m_parent.c_str(), 0700));
        ASSERT_EQ(0, mkdir(m_target.c_str(), 0700));
    }
    int Extract(const std::string& zipBytes) {
        // The archive lies beside the parent directory, not in it, so it never shows up in
        // ParentEntries.
        const std::string path = m_root.path + "/in.zip";
        // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
        // void.
        EXPECT_TRUE(qvtest::WriteFileAtomic(path, zipBytes));
        return ExtractArchive(path.c_str(), m_target.c_str());
    }
    std::vector<std::string> ParentEntries() const { return qvtest::ListDir(m_parent); }
    std::string m_parent, m_target;
};

TEST_F(SkyArchive, RefusesNamesThatLeaveTheDirectory) {
    // "a/../../evil.log" steps into a, back to the target and then out to the parent. Backslashes
    // and drive letters are refused as well, although they are ordinary characters in a POSIX file
    // name, and so is "ok/..hidden", which would stay inside the target.
    const char* names[] = {"../evil.log", "a/../../evil.log", "/tmp/qv-evil.log", "\\evil.log",
                           "a\\evil.log", "C:evil.log",       "c:/evil.log",      "ok/..hidden"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // The good entry comes first, so the refusal has to turn a started extraction into a
        // failure.
        EXPECT_EQ(-1, Extract(MakeZip({{"first.log", "fine"}, {name, "bad"}})));
        EXPECT_EQ(std::vector<std::string>{"target"}, ParentEntries());
        EXPECT_NE(std::string::npos, LogText().find("refused entry name"));
        std::error_code ec;
        // Entries written before the refused one can stay on disk. With first.log still there, the
        // next round would fail because the name exists, and would prove nothing about the name
        // under test.
        std::filesystem::remove_all(m_target + "first.log", ec);
    }
    // The absolute name points outside the parent directory, so the listing above could not reveal
    // it.
    EXPECT_FALSE(FileExists("/tmp/qv-evil.log"));
}

TEST_F(SkyArchive, NeverWritesThroughAnExistingName) {
    // A link planted where the entry goes, and a name twice in one archive.
    const std::string outside = m_parent + "/outside.log";
    // The link dangles: its target does not exist. A check that follows links would call the name
    // free, and a plain create would then make outside.log through it.
    ASSERT_EQ(0, symlink(outside.c_str(), (m_target + "log.txt").c_str()));
    EXPECT_EQ(-1, Extract(MakeZip({{"log.txt", "through the link"}})));
    EXPECT_FALSE(FileExists(outside.c_str()));
    // unlink removes the link itself, so its success also shows that the refused extraction left
    // the link in place.
    EXPECT_EQ(0, unlink((m_target + "log.txt").c_str()));
    // The second entry meets the file that the first one has just made. The call fails, and the
    // first content stays instead of being overwritten.
    EXPECT_EQ(-1, Extract(MakeZip({{"twice.txt", "1"}, {"twice.txt", "2"}})));
    EXPECT_EQ("1", qvtest::ReadFile(m_target + "twice.txt"));
}

TEST_F(SkyArchive, ExtractsFilesAndDirectoriesPrivately) {
    // A name that ends in a slash is a directory entry. The explicit length 3 keeps the zero byte
    // in the content; without it the string would end after "a".
    ASSERT_EQ(0, Extract(MakeZip({{"dir/", ""}, {"dir/inner.log", "inner \xC3\xA4\n"}, {"top.log", std::string("a\0b", 3)}})));
    EXPECT_EQ("inner \xC3\xA4\n", qvtest::ReadFile(m_target + "dir/inner.log"));
    EXPECT_EQ(std::string("a\0b", 3), qvtest::ReadFile(m_target + "top.log"));
    struct stat st;
    ASSERT_EQ(0, stat((m_target + "top.log").c_str(), &st));
    // The mask drops the file type bits that st_mode also carries. Only the owner may read or
    // write what was extracted.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    // Not an archive at all.
    EXPECT_EQ(-1, Extract("PK\x03\x04 broken"));
}

TEST_F(SkyArchive, CapsTheUnpackedSize) {
    UseName(Name(), "Cloud_archive_max_bytes=4096\n");
    // 4000 bytes stay under the cap of 4096.
    EXPECT_EQ(0, Extract(MakeZip({{"a.log", std::string(4000, 'a')}})));
    std::error_code ec;
    // a.log has to go, or the next archive would be refused for an existing name and not for its
    // size.
    std::filesystem::remove_all(m_target + "a.log", ec);
    // Each entry fits alone, but 3000 + 3000 = 6000 is over 4096: the cap counts the whole
    // archive, not the single file.
    EXPECT_EQ(-1, Extract(MakeZip({{"a.log", std::string(3000, 'a')}, {"b.log", std::string(3000, 'b')}})));
    EXPECT_EQ(-1, Extract(MakeZip({{"big.log", std::string(100000, 'x')}})));
    EXPECT_NE(std::string::npos, LogText().find("more than the allowed size"));
}

// ------------------------------------------------------------------ against the stand-in

class SkyStandIn : public CloudTest {
protected:
    // A bearer token the stand-in issued.
    std::string Token() {
        // The tests call this before they set rules of their own and then use the token for the
        // later requests.
        SkyCredentials credentials;
        credentials.apiKey.SetAs("key-123");
        qxString error;
        EXPECT_EQ(1, GenerateToken(credentials, error)) << error.GetText() << LogText();
        return credentials.accessToken.GetText();
    }
    // Nothing of any download is left in the process's temporary directory.
    void ExpectNothingLeft() {
        // Without a temporary directory there is nothing to look through, and the check passes.
        const char* dir = GetProcessTempDir();
        if (dir && *dir) {
            // The text after << is evaluated only when the check fails, and then the list has a
            // first element, so the index is valid.
            EXPECT_TRUE(qvtest::ListDir(dir).empty()) << qvtest::ListDir(dir)[0];
        }
    }
    static Json::Value QueryRule(const Json::Value& body, int status = 200, int times = -1) {
        Json::Value r;
        r["method"] = "POST";
        r["path"] = "/observability/v2/logs/query";
        r["status"] = status;
        // Without "times" the rule has no limit. With it, the rule serves that many requests and
        // then leaves them to the next matching rule, which the quota test builds on.
        if (times >= 0) r["times"] = times;
        r["body"] = body;
        return r;
    }
    static Json::Value ArchiveRule(const std::string& id, const std::string& zip, int status = 200) {
        Json::Value r;
        r["method"] = "GET";
        // The id is part of the path, so each archive has a rule of its own and can fail by
        // itself.
        r["path"] = "/observability/v2/logs/archive?logIds=" + id + "&logFormat=raw";
        r["status"] = status;
        r["headers"]["Content-Type"] = "application/zip";
        // A zip is binary and JSON strings hold text, hence the base64 form.
        r["body_base64"] = Base64(zip);
        return r;
    }
    static Json::Value Logs(const std::vector<std::pair<std::string, std::string>>& items) {
        Json::Value body;
        // Set as an array from the start, so that an empty list would be written as [] and not as
        // null.
        body["logs"] = Json::Value(Json::arrayValue);
        for (const auto& i : items) {
            Json::Value l;
            l["id"] = i.first;
            l["name"] = i.second;
            body["logs"].append(l);
        }
        return body;
    }
};

TEST_F(SkyStandIn, TokenRequestCarriesTheKeyInItsOwnHeader) {
    QV_REQUIRE_CLOUD();
    SetRules(Name(), "[]");
    SkyCredentials credentials;
    credentials.apiKey.SetAs("key-123");
    qxString error;
    ASSERT_EQ(1, GenerateToken(credentials, error)) << error.GetText();
    // A find result of 0 means that the token starts with this prefix; a missing prefix would give
    // npos.
    EXPECT_EQ(0u, std::string(credentials.accessToken.GetText()).find("qv-sky-"));
    const std::vector<Json::Value> calls = Records(Name(), "sky-identity");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("POST", calls[0]["method"].asString());
    EXPECT_EQ("Token key-123", calls[0]["headers"]["Authorization"].asString());
    EXPECT_EQ("application/json", calls[0]["headers"]["Content-Type"].asString());

    // An answer without a token.
    SetRules(Name(), R"([{"path": "/api/v1/token/", "body": {"token": ""}}])");
    // A new object, so the empty accessToken checked below cannot be confused with the token
    // issued above.
    SkyCredentials other;
    other.apiKey.SetAs("key-456");
    EXPECT_EQ(0, GenerateToken(other, error));
    EXPECT_STREQ("Authentication failure", error.GetText());
    EXPECT_STREQ("", other.accessToken.GetText());
}

TEST_F(SkyStandIn, MetricsAnswerIsParsed) {
    QV_REQUIRE_CLOUD();
    SetRules(Name(), "[]");
    const std::string token = Token();
    Json::Value rules(Json::arrayValue);
    Json::Value r;
    r["path"] = "/observability/v2/metrics";
    r["headers"]["Content-Type"] = "text/plain; version=0.0.4";
    r["body"] = kMetrics;
    rules.append(r);
    SetRules(Name(), rules);
    qxString answer, error;
    SkyMetricSampleList list;
    ASSERT_EQ(1, GetSkyDetails(token.c_str(), answer, error, list)) << error.GetText();
    // The caller gets the raw text unchanged next to the parsed samples.
    EXPECT_EQ(std::string(kMetrics), answer.GetText());
    EXPECT_EQ(6u, list.Count());
    const std::vector<Json::Value> calls = Records(Name(), "sky");
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(calls[0]["auth"]["ok"].asBool());
}

TEST_F(SkyStandIn, LogsAreDownloadedAndJoinedInAnswerOrder) {
    QV_REQUIRE_CLOUD();
    SetRules(Name(), "[]");
    const std::string token = Token();
    Json::Value rules(Json::arrayValue);
    // The ids come as 3, 1, 2, so joining by id would give another text than joining in answer
    // order.
    rules.append(QueryRule(Logs({{"id-3", "error.log"}, {"id-1", "error.log.1"}, {"id-2", "error.log.2"}})));
    // The file inside the zip is named after the server context with its slash turned into an
    // underscore, then another underscore and the log name: "ns1/srv-a" and "error.log" give
    // "ns1_srv-a_error.log".
    rules.append(ArchiveRule("id-3", MakeZip({{"ns1_srv-a_error.log", "third \xC3\xA9\xFF\n"}})));
    rules.append(ArchiveRule("id-1", MakeZip({{"ns1_srv-a_error.log.1", "first\n"}})));
    rules.append(ArchiveRule("id-2", MakeZip({{"ns1_srv-a_error.log.2", std::string("sec\0ond\n", 8)}})));
    SetRules(Name(), rules);

    qxString content;
    ASSERT_EQ(1, QuerySkyLogs(token.c_str(), "ns1/srv-a", "error-log", "1714557600", "1714561200", content))
        << LogText();
    // 10 + 6 + 8 = 24 bytes. The comparison goes by GetLength because the third log holds a zero
    // byte, and the 0xFF, which is not valid UTF-8, must come through unchanged.
    EXPECT_EQ(std::string("third \xC3\xA9\xFF\nfirst\nsec\0ond\n", 24), std::string(content.GetText(), content.GetLength()));
    ExpectNothingLeft();

    const std::vector<Json::Value> queries = Records(Name(), "sky");
    // One query and three downloads; the query comes first, so the loop below starts at 1.
    ASSERT_EQ(4u, queries.size());
    Json::Value body;
    ASSERT_TRUE(ParseJsonText(queries[0]["body"].asString(), body));
    EXPECT_EQ(10, body["limit"].asInt());
    EXPECT_EQ(0, body["offset"].asInt());
    // The epoch seconds are sent as UTC times: 1714557600 is 10:00 on that day, and 1714561200 is
    // 3600 seconds later.
    EXPECT_EQ("2024-05-01T10:00:00Z", body["fromDate"].asString());
    EXPECT_EQ("2024-05-01T11:00:00Z", body["toDate"].asString());
    EXPECT_EQ("ns1/srv-a", body["serverContext"][0].asString());
    EXPECT_EQ("error-log", body["logType"][0].asString());
    EXPECT_EQ("startTime", body["orderByField"].asString());
    EXPECT_EQ("desc", body["orderByDirection"].asString());
    for (size_t i = 1; i < queries.size(); ++i) {
        EXPECT_TRUE(queries[i]["auth"]["ok"].asBool());
        EXPECT_EQ("raw", queries[i]["params"]["logFormat"].asString());
    }
}

TEST_F(SkyStandIn, FailedDownloadsAreSkippedAndCleanedUp) {
    QV_REQUIRE_CLOUD();
    SetRules(Name(), "[]");
    const std::string token = Token();
    Json::Value rules(Json::arrayValue);
    // One good log among five that fail, each in its own way: b is no zip, c holds a file of
    // another name, d holds a name that leaves the directory, e has a path as its log name, and f
    // answers with status 404.
    rules.append(QueryRule(Logs({{"a", "one.log"},
                                 {"b", "two.log"},
                                 {"c", "three.log"},
                                 {"d", "four.log"},
                                 {"e", "../five.log"},
                                 {"f", "six.log"}})));
    rules.append(ArchiveRule("a", MakeZip({{"ctx_one.log", "1\n"}})));
    rules.append(ArchiveRule("b", "no zip here"));
    rules.append(ArchiveRule("c", MakeZip({{"ctx_other.log", "3\n"}})));
    rules.append(ArchiveRule("d", MakeZip({{"../ctx_four.log", "4\n"}})));
    // The zip itself is good, so only the status keeps "6\n" out of the content.
    rules.append(ArchiveRule("f", MakeZip({{"ctx_six.log", "6\n"}}), 404));
    SetRules(Name(), rules);
    qxString content;
    // The result stays 1 although five logs are missing: it speaks for the query, not for each
    // download.
    ASSERT_EQ(1, QuerySkyLogs(token.c_str(), "ctx", "error-log", "all", "all", content));
    EXPECT_STREQ("1\n", content.GetText());
    ExpectNothingLeft();
    // "../five.log" is refused before a request: five of six archives were asked for.
    std::vector<Json::Value> archives;
    for (const Json::Value& r : Records(Name(), "sky"))
        if (r["method"].asString() == "GET") archives.push_back(r);
    EXPECT_EQ(5u, archives.size());
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("GetFileContent: Failed to get extract zip"));
    EXPECT_NE(std::string::npos, log.find("GetFileContent: Not a plain log file name: ../five.log"));
    EXPECT_NE(std::string::npos, log.find("GetFileContent: Failed to get file content: HTTP status 404"));

    // An archive over the cap is refused whole.
    UseName(Name(), "Cloud_archive_max_bytes=200\n");
    rules = Json::Value(Json::arrayValue);
    rules.append(QueryRule(Logs({{"big", "big.log"}})));
    std::string noise;
    // 251 is prime, so the bytes run through 251 different values before they repeat. The product
    // stays below 3999 * 7919 = 31668081, well within int.
    for (int i = 0; i < 4000; ++i) noise += static_cast<char>((i * 7919) % 251);
    rules.append(ArchiveRule("big", MakeZip({{"ctx_big.log", noise}})));
    SetRules(Name(), rules);
    qxString big;
    // 4000 bytes against a cap of 200: the log is skipped like the failed ones above, which leaves
    // a successful call with empty content.
    EXPECT_EQ(1, QuerySkyLogs(token.c_str(), "ctx", "error-log", "all", "all", big));
    EXPECT_STREQ("", big.GetText());
    ExpectNothingLeft();
}

TEST_F(SkyStandIn, QuotaRefusalsAreRetriedWithABound) {
    QV_REQUIRE_CLOUD();
    SetRules(Name(), "[]");
    const std::string token = Token();
    Json::Value insufficient;
    insufficient["errors"]["message"] = "Insufficient quota for this request";
    struct Case {
        const char* what;
        int quotaTimes;  // -1: always
        int result;
        size_t queries;
    };
    // "twice" makes two refused queries and one that succeeds, so 3. "always" makes the first
    // query and then kCloudQuotaRetries more before it gives up with 0.
    const Case cases[] = {{"twice", 2, 1, 3}, {"always", -1, 0, 1 + kCloudQuotaRetries}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value rules(Json::arrayValue);
        // The order of the rules matters: the refusal comes first and hides the good answer until
        // its count is used up, which for -1 never happens.
        rules.append(QueryRule(insufficient, 429, c.quotaTimes));
        rules.append(QueryRule(Logs({{"x", "x.log"}})));
        rules.append(ArchiveRule("x", MakeZip({{"ctx_x.log", "after the quota\n"}})));
        SetRules(Name(), rules);
        qxString content;
        EXPECT_EQ(c.result, QuerySkyLogs(token.c_str(), "ctx", "slow-query-log", "all", "all", content));
        EXPECT_STREQ(c.result ? "after the quota\n" : "", content.GetText());
        // Only POST requests are queries; the download in the "twice" case is a GET. The expected
        // numbers are per case, so they rely on the record starting afresh with each SetRules.
        size_t queries = 0;
        for (const Json::Value& r : Records(Name(), "sky"))
            if (r["method"].asString() == "POST") ++queries;
        EXPECT_EQ(c.queries, queries);
    }
    ExpectNothingLeft();
}

}  // namespace
