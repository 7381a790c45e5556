// The HTTP(S) stand-in: answers from a test's own rules file and records every
// request; HTTPS is verified against the test CA.
#include <curl/curl.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;

// libcurl may deliver one body in several pieces, so each call appends. Returning anything but the
// full byte count would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * nmemb);
  return size * nmemb;
}

// Transport result and HTTP status are kept apart: a 404 answer still has rc CURLE_OK, while a
// failed handshake leaves status at 0.
struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string error;
};

// ca: "" = the default trust store of libcurl.
Reply Request(const std::string& url, const std::string& ca, const std::string* post_body = nullptr) {
  Reply r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  CURL* c = curl.get();
  char err[CURL_ERROR_SIZE] = "";
  // libcurl keeps only a pointer to this list, so it is freed after the transfer has run.
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: peer-smoke");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  if (post_body) {
    // Setting the fields turns the request into a POST. The body is not copied, so the caller's
    // string must live through the transfer, and the explicit size avoids measuring it as a C
    // string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  r.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // Copies the message out of the local buffer, which ends with this function.
  r.error = err;
  curl_slist_free_all(headers);
  return r;
}

// A parse error is recorded as a non-fatal failure, so the caller goes on with whatever value was
// read.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  std::string errs;
  Json::CharReaderBuilder builder;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errs)) << errs << " in " << text;
  return v;
}

// name_ ties a test together: it selects the rules file, the record file and the URLs, so the
// rules must be written before the first request.
class HttpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PEER("http");
    name_ = qvtest::UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(qvtest::SetHttpRules(name_, R"([
      {"method": "GET", "path": "/hello", "status": 200,
       "headers": {"Content-Type": "text/plain", "X-Rule": "hello"}, "body": "hello from the rule\n"},
      {"method": "POST", "regex": "^/api/v[0-9]+/send$", "status": 201, "body": {"accepted": true}}
    ])"))
        << qvtest::HttpRulesFile(name_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp ends early; an empty name means no files were set up to
    // remove.
    if (name_.empty()) return;
    std::remove(qvtest::HttpRulesFile(name_).c_str());
    std::remove(qvtest::HttpRecordFile(name_).c_str());
  }
  std::string name_;
};

TEST_F(HttpPeer, VerifiedHttpsGetGetsRuleBodyAndIsRecorded) {
  const Reply r = Request(qvtest::HttpUrl(name_, true, "/hello?x=1"), Peer("CA_CERT"));
  ASSERT_EQ(CURLE_OK, r.rc) << r.error;
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("hello from the rule\n", r.body);

  const auto lines = qvtest::HttpRecord(name_);
  // Fatal, because lines[0] is read next.
  ASSERT_EQ(1u, lines.size());
  const Json::Value rec = Parse(lines[0]);
  EXPECT_EQ(name_, rec["test"].asString());
  EXPECT_EQ("https", rec["scheme"].asString());
  EXPECT_EQ("GET", rec["method"].asString());
  EXPECT_EQ("/hello?x=1", rec["path"].asString());
  // The target keeps the "/t/<name>" prefix that the recorded path lacks; both keep the query,
  // which did not stop "/hello" from matching.
  EXPECT_EQ("/t/" + name_ + "/hello?x=1", rec["target"].asString());
  EXPECT_EQ("peer-smoke", rec["headers"]["X-Probe"].asString());
  EXPECT_EQ(200, rec["status"].asInt());
}

TEST_F(HttpPeer, HttpsWithoutTheTestCaFailsVerification) {
  // The empty string leaves CURLOPT_CAINFO unset, so the default store is tried first and then an
  // unrelated CA.
  for (const std::string& ca : {std::string(), Peer("OTHER_CA_CERT")}) {
    const Reply r = Request(qvtest::HttpUrl(name_, true, "/hello"), ca);
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, r.rc) << (ca.empty() ? "default trust store" : ca) << ": " << r.error;
    EXPECT_EQ("", r.body);
  }
  // The request never reached the stand-in.
  EXPECT_TRUE(qvtest::HttpRecord(name_).empty());
}

TEST_F(HttpPeer, PostBodyIsRecordedAndUnmatchedPathsGet404) {
  const std::string body = R"({"text":"alert \u00e9","n":1})";
  const Reply posted = Request(qvtest::HttpUrl(name_, false, "/api/v2/send"), "", &body);
  ASSERT_EQ(CURLE_OK, posted.rc) << posted.error;
  EXPECT_EQ(201, posted.status);
  EXPECT_EQ(true, Parse(posted.body)["accepted"].asBool());

  // The rule's regex ends in "send$", so the extra segment matches no rule.
  const Reply missing = Request(qvtest::HttpUrl(name_, false, "/api/v2/send/extra"), "", &body);
  ASSERT_EQ(CURLE_OK, missing.rc) << missing.error;
  EXPECT_EQ(404, missing.status);

  const auto lines = qvtest::HttpRecord(name_);
  // Unmatched requests are recorded too, in order of arrival: the 201 first, then the 404.
  ASSERT_EQ(2u, lines.size());
  const Json::Value first = Parse(lines[0]);
  EXPECT_EQ("http", first["scheme"].asString());
  EXPECT_EQ("POST", first["method"].asString());
  EXPECT_EQ(body, first["body"].asString());
  EXPECT_EQ(201, first["status"].asInt());
  EXPECT_EQ(404, Parse(lines[1])["status"].asInt());
}

}  // namespace
