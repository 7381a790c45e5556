// Amazon RDS and CloudWatch client: Signature Version 4 against the published test vectors,
// the presigned log requests and the header-signed CloudWatch request against the cloud
// stand-in (which recomputes every signature with the shared test secret), the XML answer
// readers and the choice of rotated log files.
#include "src/qxrdsclient.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxdictionary.h"
#include "src/qxdigest.h"
#include "tests/src/cloud_test_util.h"

namespace {

using cloudtest::CloudTest;
using cloudtest::Records;
using cloudtest::SetRules;
using qvtest::Peer;

// ------------------------------------------------------------------ published vectors

// The AWS Signature Version 4 test suite (GET requests with query parameters): access key
// AKIDEXAMPLE, region us-east-1, service "service", 2015-08-30 12:36:00 UTC, host
// example.amazonaws.com, headers host and x-amz-date, empty payload.
const char kSuiteSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// These characters must pass through the encoding unchanged. The string serves as both name and
// value of one parameter, so a character that was percent-encoded would show up in the query and
// in the signature.
const char kUnreserved[] = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// One row holds the expected result of each signing stage. The parameters are written in the order
// a caller might give them, while canonicalQuery has them encoded and sorted.
struct SuiteCase {
    const char* name;
    std::vector<AwsParam> params;
    const char* canonicalQuery;
    const char* canonicalHash;  // "" where the suite's value is not kept here
    const char* signature;
};

// Walks through the signing stages in order, each one fed with the output of the stage before:
// query, canonical request, string to sign, signature. The first stage to fail therefore points at
// the cause, whereas the signature alone would only say that something differs.
TEST(RdsSignature, MatchesThePublishedTestSuite) {
    // Must live as long as the table, because the row for the unreserved characters keeps only a
    // pointer into this string.
    const std::string unreservedPair = std::string(kUnreserved) + "=" + kUnreserved;
    const SuiteCase cases[] = {
        {"get-vanilla", {}, "", "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-empty-query-key", {{"Param1", "value1"}}, "Param1=value1", "",
         "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        {"get-vanilla-query-order-key-case",
         {{"Param2", "value2"}, {"Param1", "value1"}},
         "Param1=value1&Param2=value2",
         "816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-query-order-value",
         {{"Param1", "value2"}, {"Param1", "value1"}},
         "Param1=value1&Param1=value2",
         "",
         "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
        {"get-vanilla-query-unreserved", {{kUnreserved, kUnreserved}}, unreservedPair.c_str(), "",
         "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        {"get-vanilla-utf8-query", {{"\xE1\x88\xB4", "bar"}}, "%E1%88%B4=bar", "",
         "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        // Byte order of the encoded names: "%" before "P", "Param" before "Param-3".
        {"get-vanilla-query-order-encoded",
         {{"Param-3", "Value3"}, {"Param", "Value2"}, {"\xE1\x88\xB4", "Value1"}},
         "%E1%88%B4=Value1&Param=Value2&Param-3=Value3",
         "",
         "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac"},
    };
    for (const SuiteCase& c : cases) {
        SCOPED_TRACE(c.name);
        qxString query;
        // Sorting goes by encoded name and then by value: Param1=value2 given before Param1=value1
        // comes out with value1 first. The server sorts in the same way, so any other order gives
        // a different signature.
        BuildAwsCanonicalQuery(c.params, query);
        EXPECT_STREQ(c.canonicalQuery, query.GetText());
        qxString canonical;
        BuildAwsCanonicalRequest("GET", "/", query.GetText(),
                                 "host:example.amazonaws.com\nx-amz-date:20150830T123600Z\n", "host;x-amz-date",
                                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", canonical);
        // The two line feeds before the list of signed headers are both needed: the first ends the
        // last header line, the second is the empty line that closes the header block.
        EXPECT_EQ(std::string("GET\n/\n") + c.canonicalQuery +
                      "\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                  canonical.GetText());
        qxString sts;
        // Takes the canonical request as plain text and hashes it itself; the expected text below
        // ends in that hash. Passing a finished hash would hash it twice.
        BuildAwsStringToSign("20150830T123600Z", "20150830/us-east-1/service/aws4_request", canonical.GetText(), sts);
        if (*c.canonicalHash) {
            EXPECT_EQ(std::string("AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n") +
                          c.canonicalHash,
                      sts.GetText());
        }
        qxString signature;
        // Here the secret is passed with the AWS4 prefix already in front, unlike GetAwsSigningKey
        // below, which gets the bare secret. Mixing up the two forms yields a well-formed but
        // wrong signature.
        ASSERT_EQ(1, GetRdsSignatureKey((std::string("AWS4") + kSuiteSecret).c_str(), "20150830", "us-east-1",
                                        sts.GetText(), signature, "service"));
        EXPECT_STREQ(c.signature, signature.GetText());
    }
}

// The documentation's example of deriving a signing key (IAM, 2012-02-15).
TEST(RdsSignature, DerivesTheDocumentedSigningKey) {
    // An HMAC-SHA256 result is 32 raw bytes and may contain zeros, so the key is passed on with
    // its size and turned into hex before it is compared as text.
    unsigned char key[32];
    ASSERT_EQ(1, GetAwsSigningKey(kSuiteSecret, "20120215", "us-east-1", "iam", key));
    qxString hex;
    BytesToHex(key, sizeof key, hex);
    EXPECT_STREQ("f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d", hex.GetText());
}

// ------------------------------------------------------------------ answers without a peer

TEST(RdsAnswers, ValidateXmlKinds) {
    // An ErrorResponse is well-formed XML but has a kind of its own, which lets a caller tell a
    // refusal by the service from an answer it cannot read. Empty text counts as having no root,
    // not as malformed.
    EXPECT_EQ(kXmlValid, ValidateXml("<a><b/></a>"));
    EXPECT_EQ(kXmlErrorResponse, ValidateXml("<ErrorResponse><Error/></ErrorResponse>"));
    EXPECT_EQ(kXmlNoRoot, ValidateXml(""));
    EXPECT_EQ(kXmlMalformed, ValidateXml("<a><b></a>"));
    EXPECT_EQ(kXmlMalformed, ValidateXml("not xml at all <"));
}

// One answer puts two entries into the dictionary: the text under the file name, and the position
// for the next request under marker_ plus the file name. Code that walks through the dictionary
// must therefore not take every key for a log file.
TEST(RdsAnswers, PortionKeepsTextAndMarker) {
    qxDictionary out(0, qxDictionary::DeleteEntry);
    const char* xml =
        "<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionResult>"
        "<LogFileData>line 1 &lt;x&gt;\nzweite Zeile \xC3\xA4\n</LogFileData>"
        "<AdditionalDataPending>false</AdditionalDataPending><Marker>14:77</Marker>"
        "</DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>";
    ASSERT_EQ(1, ReadRdsLogPortionAnswer(xml, "error/mysql-error.log", out));
    EXPECT_STREQ("14:77", static_cast<qxString*>(out.Find("marker_error/mysql-error.log"))->GetText());
    // Entities arrive decoded, so &lt;x&gt; in the XML is <x> in the stored text, while line feeds
    // and UTF-8 bytes stay as they were.
    EXPECT_STREQ("line 1 <x>\nzweite Zeile \xC3\xA4\n",
                 static_cast<qxString*>(out.Find("error/mysql-error.log"))->GetText());
    // Without AdditionalDataPending the answer is not a portion.
    EXPECT_EQ(0, ReadRdsLogPortionAnswer("<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionResult>"
                                         "<Marker>1:2</Marker></DownloadDBLogFilePortionResult>"
                                         "</DownloadDBLogFilePortionResponse>",
                                         "x", out));
}

TEST(RdsAnswers, ListWithoutFilesFails) {
    qxDictionary out(0, qxDictionary::DeleteEntry);
    qxString marker;
    // A well-formed list without a single file entry is reported as 0, the same as a failure, and
    // leaves the dictionary empty.
    EXPECT_EQ(0, ReadRdsLogListAnswer("<DescribeDBLogFilesResponse><DescribeDBLogFilesResult><DescribeDBLogFiles/>"
                                      "</DescribeDBLogFilesResult></DescribeDBLogFilesResponse>",
                                      out, marker));
    EXPECT_EQ(0, out.Count());
}

// ------------------------------------------------------------------ file choice

class RdsFileChoice : public ::testing::Test {
protected:
    // The key is the file name and the value its size as text. Both strings are handed over to the
    // dictionary. The choice tests compare names only, so one default size is enough.
    void Add(const char* name, const char* size = "10") { m_files.Insert<qxString>(new qxString(name), new qxString(size)); }
    // Takes the calendar month from 1 to 12 and shifts it to the 0 to 11 that struct tm expects.
    // timegm reads the fields as UTC whatever TZ says; mktime would move the result by the local
    // offset, which matters because one test below switches the zone.
    static int64_t Utc(int y, int mo, int d, int h, int mi) {
        struct tm t = {};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        return static_cast<int64_t>(timegm(&t));
    }
    // Both limits travel as text, either Unix seconds or the word all. The answer is one string in
    // which a comma follows every name, the last one included, so the expected texts end in a
    // comma too.
    std::string Filter(const std::string& start, const std::string& end) {
        qxString out;
        EXPECT_EQ(1, FilterRdsLogFilesByHour(m_files, kBase, out, start.c_str(), end.c_str()));
        return out.GetText();
    }
    static std::string Text(int64_t t) { return std::to_string(t); }

    static constexpr const char* kBase = "slowquery/mysql-slowquery.log";
    qxDictionary m_files{0, qxDictionary::DeleteEntry};
};

TEST_F(RdsFileChoice, HourOnlyFilesAcrossMidnight) {
    Add("slowquery/mysql-slowquery.log");
    // The hours are written without a leading zero, and the dictionary hands them out in text
    // order rather than in the order of insertion. That is why .2 stands between .19 and .20 in
    // the longest expected list.
    for (int h = 0; h < 24; ++h) Add(("slowquery/mysql-slowquery.log." + std::to_string(h)).c_str());
    // Belongs to another log, and its hour 23 lies within the first window. It must stay out all
    // the same, since only names that start with the base may be chosen.
    Add("general/mysql-general.log.23");
    struct Case {
        int64_t start, end;
        const char* chosen;
    };
    const std::string b = "slowquery/mysql-slowquery.log";
    const Case cases[] = {
        // 22:10 to 02:30 keeps 22, 23, 0 and 1.
        {Utc(2024, 1, 1, 22, 10), Utc(2024, 1, 2, 2, 30), ",.0,.1,.22,.23,"},
        // 03:00 to 05:59 keeps 3 to 5.
        {Utc(2024, 1, 1, 3, 0), Utc(2024, 1, 1, 5, 59), ",.3,.4,.5,"},
        // Start and end in one hour: the start hour counts as the next one (kept as it is).
        {Utc(2024, 1, 1, 10, 5), Utc(2024, 1, 1, 10, 50),
         ",.0,.1,.11,.12,.13,.14,.15,.16,.17,.18,.19,.2,.20,.21,.22,.23,.3,.4,.5,.6,.7,.8,.9,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        std::string want;
        std::string pieces = c.chosen;
        // Expand ",.0,.1," into full names after the base itself.
        want = b + ",";
        // Starts behind the leading comma. For ",.0,.1," the first turn finds the comma at 3 and
        // takes .0, the second finds it at 6 and takes .1, and then at is 7, the length, which
        // ends the loop. The closing comma is required: without it find would return npos.
        size_t at = 1;
        while (at < pieces.size()) {
            const size_t comma = pieces.find(',', at);
            want += b + pieces.substr(at, comma - at) + ",";
            at = comma + 1;
        }
        EXPECT_EQ(want, Filter(Text(c.start), Text(c.end)));
    }
}

// The word all switches off the choice by time but not the choice by base. The base is compared
// without regard to case, and a file that matches is returned in its own spelling, not in that of
// the base.
TEST_F(RdsFileChoice, AllKeepsEveryFileOfTheBase) {
    Add("slowquery/mysql-slowquery.log");
    Add("slowquery/mysql-slowquery.log.2024-03-31.00");
    Add("SlowQuery/MySQL-SlowQuery.log.7");
    Add("general/mysql-general.log");
    EXPECT_EQ("slowquery/mysql-slowquery.log,slowquery/mysql-slowquery.log.2024-03-31.00,"
              "SlowQuery/MySQL-SlowQuery.log.7,",
              Filter("all", "all"));
}

// Date-and-hour files are chosen by whole UTC hours, whatever the local zone does that night.
TEST_F(RdsFileChoice, DateHourFilesByWholeUtcHoursAcrossDst) {
    const char* oldTz = getenv("TZ");
    // The value is copied before setenv runs, since setenv may invalidate the pointer from getenv.
    // After that oldTz serves only to tell an unset variable from an empty one.
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "Europe/Berlin", 1);
    // The C library takes over a changed TZ with certainty only through tzset, hence the call here
    // and again after the old value is put back.
    tzset();
    Add("slowquery/mysql-slowquery.log");
    // The files reach one hour beyond the window on either side. A start of 00:30 rounds down to
    // hour 00 and an end of 02:10 still includes hour 02, so 23 and 03 must drop out.
    for (const char* s : {"2024-03-30.23", "2024-03-31.00", "2024-03-31.01", "2024-03-31.02", "2024-03-31.03"})
        Add((std::string(kBase) + "." + s).c_str());
    const std::string b = std::string(kBase) + ".";
    // 00:30 to 02:10 UTC: Berlin moves from 01:59 CET to 03:00 CEST at 01:00 UTC.
    EXPECT_EQ(std::string(kBase) + "," + b + "2024-03-31.00," + b + "2024-03-31.01," + b + "2024-03-31.02,",
              Filter(Text(Utc(2024, 3, 31, 0, 30)), Text(Utc(2024, 3, 31, 2, 10))));
    // The same across the autumn change.
    m_files.Clear();
    // The base file is not added again after Clear, and the expected list lacks it: the base is
    // returned only if the dictionary contains it. In Berlin the local hour 02 occurs twice this
    // night, at 00 and at 01 UTC, so counting by local time could confuse those two files.
    for (const char* s : {"2024-10-27.00", "2024-10-27.01", "2024-10-27.02"}) Add((b + s).c_str());
    EXPECT_EQ(b + "2024-10-27.01," + b + "2024-10-27.02,",
              Filter(Text(Utc(2024, 10, 27, 1, 0)), Text(Utc(2024, 10, 27, 2, 59))));

    qxString found;
    // The time passed last only supplies the day, and the hour argument picks the file: 18:00 with
    // hour 1 finds the file of 01.
    EXPECT_EQ(1, FindRdsLogFileForHour(m_files, kBase, 1, found, Utc(2024, 10, 27, 18, 0)));
    EXPECT_EQ(b + "2024-10-27.01", found.GetText());
    // TZ applies to the whole process, so later tests would inherit the Berlin zone. The checks
    // above are EXPECT ones, which let the test run on to this point even when they fail.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(RdsFileChoice, FindForHour) {
    Add("error/mysql-error.log");
    Add("error/mysql-error.log.2024-05-01.05");
    Add("error/mysql-error.log.7");
    // Noon stands for the whole day here, because only the date of this value is compared with the
    // file names.
    const int64_t day = Utc(2024, 5, 1, 12, 0);
    struct Case {
        int hour;
        int64_t date;
        int result;
        const char* name;
    };
    // A name with a date matches only on its own day, so hour 5 is found on May 1 but not 86400
    // seconds later. A name with just an hour carries no date to check. Where nothing fits, the
    // result is 0 and the name stays empty, with no fallback to the current file.
    const Case cases[] = {
        {5, day, 1, "error/mysql-error.log.2024-05-01.05"},
        {7, day, 1, "error/mysql-error.log.7"},
        {6, day, 0, ""},
        {5, day + 86400, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hour);
        qxString out;
        EXPECT_EQ(c.result, FindRdsLogFileForHour(m_files, "error/mysql-error.log", c.hour, out, c.date));
        EXPECT_STREQ(c.name, out.GetText());
    }
}

// ------------------------------------------------------------------ against the stand-in

std::string ListPage(const std::vector<std::pair<std::string, std::string>>& files, const std::string& marker) {
    // Names, sizes and the marker go into the XML as they are, so arguments must not contain
    // characters that need escaping there.
    std::string xml = "<DescribeDBLogFilesResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\">"
                      "<DescribeDBLogFilesResult><DescribeDBLogFiles>";
    for (const auto& f : files)
        xml += "<DescribeDBLogFilesDetails><LastWritten>1714557600000</LastWritten><LogFileName>" + f.first +
               "</LogFileName><Size>" + f.second + "</Size></DescribeDBLogFilesDetails>";
    xml += "</DescribeDBLogFiles>";
    // The element is left out for an empty marker, and its absence is what tells the client that
    // this was the last page. A page that kept sending one would make the client ask again.
    if (!marker.empty()) xml += "<Marker>" + marker + "</Marker>";
    return xml + "</DescribeDBLogFilesResult></DescribeDBLogFilesResponse>";
}

std::string Portion(const std::string& data, const std::string& marker) {
    // AdditionalDataPending is fixed at false, so one request per file completes a download. It
    // has to be present, because the reader rejects an answer without it. The data is inserted
    // unescaped.
    return "<DownloadDBLogFilePortionResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\">"
           "<DownloadDBLogFilePortionResult><LogFileData>" +
           data + "</LogFileData><AdditionalDataPending>false</AdditionalDataPending><Marker>" + marker +
           "</Marker></DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>";
}

Json::Value Rule(const Json::Value& params, const std::string& body, int status = 200) {
    Json::Value r;
    r["params"] = params;
    r["status"] = status;
    r["body"] = body;
    r["headers"]["Content-Type"] = "text/xml";
    return r;
}

class RdsStandIn : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // Skipping or failing in the base SetUp only returns from that function. Without this
        // check the lines below would go on and ask for the peer's values although there is no
        // usable peer.
        if (IsSkipped() || HasFatalFailure()) return;
        // The database identifier is the same text under which the tests set their rules and fetch
        // their records, which ties a request to the test that made it.
        m_aws.aws_dbidentifier.SetAs(Name().c_str());
        m_aws.aws_region.SetAs("us-east-1");
        m_aws.aws_access_key.SetAs(Peer("CLOUD_AWS_ACCESS_KEY").c_str());
        m_aws.aws_secret_key.SetAs(Peer("CLOUD_AWS_SECRET").c_str());
    }
    // Every request the client made was signed right and sent as it was signed.
    void ExpectAllSigned(const std::vector<Json::Value>& records) {
        // An empty list would pass without a single check, so callers first assert how many
        // records there are.
        for (const Json::Value& r : records) {
            EXPECT_TRUE(r["auth"]["ok"].asBool()) << r["auth"]["reason"].asString();
            EXPECT_TRUE(r["query_as_signed"].asBool()) << r["target"].asString();
        }
    }
    // Filled with working values in SetUp. Tests for refusals spoil one value at a time, and since
    // each test gets a new fixture object the change does not reach the next one.
    AwsCredentials m_aws;
};

TEST_F(RdsStandIn, ListFollowsMarkersUntilTheLastPage) {
    QV_REQUIRE_CLOUD();
    Json::Value rules(Json::arrayValue);
    Json::Value first;
    first["Action"] = "DescribeDBLogFiles";
    // Marks the request for the first page, which has no marker. The request for the second page
    // has the same action and filter, so without this entry the first rule would fit both.
    first["Marker"] = Json::nullValue;
    first["FilenameContains"] = "error";
    // The marker contains +, / and = on purpose. A plus sign sent unencoded would be read as a
    // blank, and the second rule, which expects the exact text, would no longer fit.
    rules.append(Rule(first, ListPage({{"error/mysql-error.log", "120"}, {"error/mysql-error-running.log", "4"}},
                                      "page+2/=")));
    Json::Value second;
    second["Marker"] = "page+2/=";
    rules.append(Rule(second, ListPage({{"error/mysql-error-running.log.2024-05-01.10", "99"}}, "")));
    SetRules(Name(), rules);

    qxDictionary out(0, qxDictionary::DeleteEntry);
    ASSERT_EQ(1, CallRdsApi(m_aws, kRdsListLogFiles, &out, nullptr, nullptr, 0, kRdsFilterError)) << LogText();
    // Two files from the first page and one from the second: the pages add up in the same
    // dictionary.
    EXPECT_EQ(3, out.Count());
    EXPECT_STREQ("120", static_cast<qxString*>(out.Find("error/mysql-error.log"))->GetText());
    EXPECT_STREQ("99", static_cast<qxString*>(out.Find("error/mysql-error-running.log.2024-05-01.10"))->GetText());
    const std::vector<Json::Value> records = Records(Name(), "rds");
    // An ASSERT, because the lines below index both records. Exactly two requests also show that
    // the client stopped after the page without a marker.
    ASSERT_EQ(2u, records.size());
    ExpectAllSigned(records);
    EXPECT_EQ("2014-09-01", records[0]["params"]["Version"].asString());
    EXPECT_EQ("1500", records[0]["params"]["X-Amz-Expires"].asString());
    // The marker travels encoded and arrives as it was given.
    EXPECT_NE(std::string::npos, records[1]["target"].asString().find("Marker=page%2B2%2F%3D"));
}

TEST_F(RdsStandIn, DownloadSendsMarkersOnlyWithAnOffset) {
    QV_REQUIRE_CLOUD();
    Json::Value rules(Json::arrayValue);
    Json::Value a;
    a["LogFileName"] = "error/mysql-error.log";
    rules.append(Rule(a, Portion("old text\n", "15:20")));
    Json::Value b;
    b["LogFileName"] = "error/mysql-error-running.log";
    rules.append(Rule(b, Portion("running \xC3\xA9 text\n", "15:345")));
    SetRules(Name(), rules);

    qxDictionary out(0, qxDictionary::DeleteEntry);
    // Names and markers are paired by position, and the blank after the comma belongs to neither.
    // Both lists need the same number of entries to keep the pairs together.
    const qxString names("error/mysql-error.log, error/mysql-error-running.log");
    // The part after the colon is the offset. 14:0 has offset 0, so the first request goes out
    // without a marker, while 14:345 is sent as given, which the records confirm below.
    const qxString markers("14:0, 14:345");
    ASSERT_EQ(1, CallRdsApi(m_aws, kRdsDownloadLogFile, &out, &names, &markers, 0, 0)) << LogText();
    EXPECT_STREQ("old text\n", static_cast<qxString*>(out.Find("error/mysql-error.log"))->GetText());
    EXPECT_STREQ("running \xC3\xA9 text\n", static_cast<qxString*>(out.Find("error/mysql-error-running.log"))->GetText());
    // This is the marker from the answer, 15:345, not the 14:345 that was sent. It is the one to
    // pass in the next call in order to continue from there.
    EXPECT_STREQ("15:345", static_cast<qxString*>(out.Find("marker_error/mysql-error-running.log"))->GetText());
    std::vector<Json::Value> records = Records(Name(), "rds");
    ASSERT_EQ(2u, records.size());
    ExpectAllSigned(records);
    EXPECT_FALSE(records[0]["params"].isMember("Marker"));
    EXPECT_EQ("14:345", records[1]["params"]["Marker"].asString());

    // The line-count flag asks for 2000 lines and sends no marker.
    SetRules(Name(), rules);
    const qxString one("error/mysql-error.log");
    const qxString mark("14:345");
    // The marker has an offset and would be sent in a normal download. The flag, here 1, takes
    // precedence over it.
    ASSERT_EQ(1, CallRdsApi(m_aws, kRdsDownloadLogFile, &out, &one, &mark, 1, 0));
    records = Records(Name(), "rds");
    // One record and not three: setting the rules again also starts a new list of records.
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("2000", records[0]["params"]["NumberOfLines"].asString());
    EXPECT_FALSE(records[0]["params"].isMember("Marker"));
}

TEST_F(RdsStandIn, ErrorResponseForOneFileLetsTheNextBeFetched) {
    QV_REQUIRE_CLOUD();
    Json::Value rules(Json::arrayValue);
    Json::Value a;
    a["LogFileName"] = "error/mysql-error.log";
    // The rule answers with status 404 and a readable ErrorResponse body. The client goes by the
    // body here, as the code in the log shows.
    rules.append(Rule(a,
                      "<ErrorResponse><Error><Type>Sender</Type><Code>DBLogFileNotFoundFault</Code>"
                      "<Message>no such file</Message></Error></ErrorResponse>",
                      404));
    Json::Value b;
    b["LogFileName"] = "error/mysql-error-running.log";
    rules.append(Rule(b, Portion("second\n", "3:8")));
    SetRules(Name(), rules);

    qxDictionary out(0, qxDictionary::DeleteEntry);
    const qxString names("error/mysql-error.log,error/mysql-error-running.log");
    const qxString markers("0,0");
    // The result is 1 although one of the two files was refused. Whoever needs to know which files
    // arrived must look them up in the dictionary, where the refused one has no entry.
    EXPECT_EQ(1, CallRdsApi(m_aws, kRdsDownloadLogFile, &out, &names, &markers, 0, 0));
    EXPECT_EQ(nullptr, out.Find("error/mysql-error.log"));
    EXPECT_STREQ("second\n", static_cast<qxString*>(out.Find("error/mysql-error-running.log"))->GetText());
    // The second request was sent after the first had been refused, so an error for one file does
    // not end the loop over the names.
    EXPECT_EQ(2u, Records(Name(), "rds").size());
    EXPECT_NE(std::string::npos, LogText().find("DBLogFileNotFoundFault"));
}

TEST_F(RdsStandIn, UnexpectedRootFails) {
    QV_REQUIRE_CLOUD();
    Json::Value rules(Json::arrayValue);
    // The answer is well-formed XML with status 200 and differs only in its root element. In
    // contrast to an ErrorResponse this makes the whole call return 0.
    rules.append(Rule(Json::Value(Json::objectValue), "<SomethingElse><x/></SomethingElse>"));
    SetRules(Name(), rules);
    qxDictionary out(0, qxDictionary::DeleteEntry);
    const qxString names("error/mysql-error.log");
    const qxString markers("0");
    EXPECT_EQ(0, CallRdsApi(m_aws, kRdsDownloadLogFile, &out, &names, &markers, 0, 0));
    EXPECT_NE(std::string::npos,
              LogText().find("Expected root element: DownloadDBLogFilePortionResponse. Found: SomethingElse"));
}

TEST_F(RdsStandIn, WrongSecretIsRefusedBySignature) {
    QV_REQUIRE_CLOUD();
    Json::Value rules(Json::arrayValue);
    rules.append(Rule(Json::Value(Json::objectValue), ListPage({{"error/mysql-error.log", "1"}}, "")));
    SetRules(Name(), rules);
    // Only the secret changes and the access key stays valid, so the refusal comes from comparing
    // signatures and not from an unknown key.
    m_aws.aws_secret_key.SetAs("not-the-secret");
    qxDictionary out(0, qxDictionary::DeleteEntry);
    // The ErrorResponse counts as handled: nothing is listed.
    EXPECT_EQ(1, CallRdsApi(m_aws, kRdsListLogFiles, &out, nullptr, nullptr, 0, 0));
    EXPECT_EQ(0, out.Count());
    const std::vector<Json::Value> records = Records(Name(), "rds");
    // Exactly one request: a refused signature is not tried again.
    ASSERT_EQ(1u, records.size());
    EXPECT_FALSE(records[0]["auth"]["ok"].asBool());
    EXPECT_NE(std::string::npos, LogText().find("SignatureDoesNotMatch"));
}

TEST_F(RdsStandIn, MissingValuesAreRefusedBeforeSending) {
    QV_REQUIRE_CLOUD();
    // No rules are needed because no request should get that far. The check for empty records at
    // the end covers all three calls.
    SetRules(Name(), "[]");
    qxDictionary out(0, qxDictionary::DeleteEntry);
    const qxString names("x");
    // The names are given but the markers are null, and a download needs both. A caller that wants
    // a file from its beginning passes 0 as the marker, as the tests above do.
    EXPECT_EQ(0, CallRdsApi(m_aws, kRdsDownloadLogFile, &out, &names, nullptr, 0, 0));
    EXPECT_NE(std::string::npos, LogText().find("BuildRdsApiRequest: Empty value for Log file name or Marker"));
    // Listing takes no names or markers, so this call gets past the first check and fails on the
    // missing access key alone.
    m_aws.aws_access_key.Clear();
    EXPECT_EQ(0, CallRdsApi(m_aws, kRdsListLogFiles, &out, nullptr, nullptr, 0, 0));
    EXPECT_NE(std::string::npos, LogText().find("BuildRdsApiRequest: Empty value for the required parameters"));
    // A region that would change the URL's shape is refused as well.
    m_aws.aws_access_key.SetAs("AK");
    // The region becomes part of the host name, where a slash would end the host and turn the rest
    // into a path. The value has to be checked before the URL is put together.
    m_aws.aws_region.SetAs("us-east-1.evil.example/");
    EXPECT_EQ(0, CallRdsApi(m_aws, kRdsListLogFiles, &out, nullptr, nullptr, 0, 0));
    EXPECT_TRUE(Records(Name()).empty());
}

// ------------------------------------------------------------------ CloudWatch

std::string Datapoints(const std::vector<std::pair<std::string, std::string>>& points) {
    // The points are written in the order given, which lets a test serve them out of time order.
    // An empty list gives a Datapoints element without members, and the unit is Percent whichever
    // metric was asked for.
    std::string xml = "<GetMetricStatisticsResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\">"
                      "<GetMetricStatisticsResult><Datapoints>";
    for (const auto& p : points)
        xml += "<member><Timestamp>" + p.first + "</Timestamp><Unit>Percent</Unit><Average>" + p.second +
               "</Average></member>";
    return xml + "</Datapoints><Label>CPUUtilization</Label></GetMetricStatisticsResult>"
                 "<ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></GetMetricStatisticsResponse>";
}

int64_t AmzSeconds(const std::string& text) {
    struct tm t = {};
    // Reads the compact form, for example 20240501T100000Z, and answers -1 for text that does not
    // fit. The Z means UTC, hence timegm. If both ends of a window were unreadable their
    // difference would be 0, which equals none of the expected windows.
    if (!strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &t)) return -1;
    return static_cast<int64_t>(timegm(&t));
}

TEST_F(RdsStandIn, CloudWatchPeriodsAndWindows) {
    QV_REQUIRE_CLOUD();
    Json::Value rules(Json::arrayValue);
    rules.append(Rule(Json::Value(Json::objectValue), Datapoints({{"2024-05-01T10:00:00Z", "1.5"}})));
    SetRules(Name(), rules);
    struct Case {
        int period;
        const char* sent;
        int64_t window;
    };
    // The period is rounded down to whole minutes but never below 60: 59 becomes 60, 119 becomes
    // 60 and 659 becomes 600. The window is as long as the period sent but at least 300 seconds,
    // so a period of 60 still looks back over five minutes.
    const Case cases[] = {{59, "60", 300}, {119, "60", 300}, {300, "300", 300}, {659, "600", 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        qxString value, sampleTime, message, unit;
        EXPECT_EQ(1, CallCloudwatchRdsApi(m_aws, "CPUUtilization", c.period, value, sampleTime, message, unit))
            << message.GetText();
        EXPECT_STREQ("1.5", value.GetText());
        EXPECT_STREQ("Percent", unit.GetText());
        EXPECT_STREQ("SUCCESS", message.GetText());
        const std::vector<Json::Value> records = Records(Name(), "cloudwatch");
        ASSERT_FALSE(records.empty());
        // The rules are set once before the loop, so records pile up over the cases and the last
        // one belongs to the current call.
        const Json::Value& r = records.back();
        EXPECT_TRUE(r["auth"]["ok"].asBool()) << r["auth"]["reason"].asString();
        EXPECT_TRUE(r["query_as_signed"].asBool());
        EXPECT_EQ(c.sent, r["params"]["Period"].asString());
        EXPECT_EQ("AWS/RDS", r["params"]["Namespace"].asString());
        EXPECT_EQ(Name(), r["params"]["Dimensions.member.1.Value"].asString());
        EXPECT_EQ(c.window, AmzSeconds(r["params"]["EndTime"].asString()) - AmzSeconds(r["params"]["StartTime"].asString()));
        // The sample time is the end of the requested window in Unix seconds, not the timestamp of
        // the data point, which in this answer is fixed in 2024.
        EXPECT_EQ(std::to_string(AmzSeconds(r["params"]["EndTime"].asString())), sampleTime.GetText());
    }
}

TEST_F(RdsStandIn, CloudWatchAnswers) {
    QV_REQUIRE_CLOUD();
    // value and message are checked together: on failure the value stays empty and the message
    // gives the reason, while on success the message is the fixed word SUCCESS.
    struct Case {
        const char* what;
        std::string body;
        int status;
        int result;
        const char* value;
        const char* message;
    };
    // The failures fall into three groups. An answer without points has its own message, an
    // unreadable timestamp and broken XML share one, and an ErrorResponse is quoted with its code
    // and text, including the blank and line feed at the end.
    const Case cases[] = {
        // Served out of time order: the newest point (10:20) wins, neither the first nor the last.
        {"newest", Datapoints({{"2024-05-01T10:00:00Z", "1"}, {"2024-05-01T10:20:00Z", "7.5"},
                                {"2024-05-01T10:05:00Z", "2"}, {"2024-05-01T09:55:00Z", "3"},
                                {"2024-05-01T10:10:00Z", "4"}}),
         200, 1, "7.5", "SUCCESS"},
        {"none", Datapoints({}), 200, 0, "", "No data point returned by the CloudWatch API call"},
        {"bad time", Datapoints({{"yesterday", "1"}}), 200, 0, "", "Could not parse response for metric"},
        {"error", "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidParameterValue</Code>"
                  "<Message>bad period</Message></Error><RequestId>x</RequestId></ErrorResponse>",
         400, 0, "", "Code: InvalidParameterValue, Error: bad period \n"},
        {"not xml", "<<<", 200, 0, "", "Could not parse response for metric"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value rules(Json::arrayValue);
        rules.append(Rule(Json::Value(Json::objectValue), c.body, c.status));
        SetRules(Name(), rules);
        // New strings for each case, so an empty value after a failure cannot be confused with one
        // left over from the case before.
        qxString value, sampleTime, message, unit;
        EXPECT_EQ(c.result, CallCloudwatchRdsApi(m_aws, "FreeableMemory", 300, value, sampleTime, message, unit));
        EXPECT_STREQ(c.value, value.GetText());
        EXPECT_STREQ(c.message, message.GetText());
    }
}

}  // namespace
