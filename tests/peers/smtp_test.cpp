// The SMTP sink: mails sent with libcurl over STARTTLS, implicit TLS and the
// plain port land in the sink's mail directory with their envelope; a client
// that skips TLS, trusts another CA or gives a wrong password is refused.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;

// Sends one small mail per case with libcurl and compares both the result code and what the sink
// stored. ReadCallback feeds the message from an Upload, whose position advances until the data is
// used up. The test then searches the mail directory for the case's unique recipient: a refused
// mail must have left no file, an accepted one must show the expected port, TLS state, sender and
// login, followed by the message itself.
struct Upload {
  std::string data;
  size_t pos = 0;
};

size_t ReadCallback(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  // Never more than libcurl's buffer or the rest of the data. With 150 bytes and a 100-byte buffer
  // the calls return 100, 50 and then 0, and 0 tells libcurl that the upload is complete.
  const size_t n = std::min(size * nitems, up->data.size() - up->pos);
  up->data.copy(buffer, n, up->pos);
  up->pos += n;
  return n;
}

struct MailCase {
  const char* name;
  const char* what;
  const char* scheme;  // "smtp" or "smtps"
  const char* port_key;
  curl_usessl use_ssl;
  const char* ca_key;  // CA given to libcurl
  bool auth;
  // Has an effect only together with auth, since no password is sent otherwise.
  bool wrong_password;
  // Compared exactly, so a refusal for some other reason, such as a port nobody listens on, fails
  // the case too.
  CURLcode expect;
  // This and sink_tls must be set in accepted rows, where they are joined into strings. Refused
  // rows may leave them null because the test returns earlier.
  const char* sink_port;  // X-Sink-Port of the stored mail, when accepted
  const char* sink_tls;
};

void PrintTo(const MailCase& mc, std::ostream* os) { *os << mc.what; }

class SmtpSend : public ::testing::TestWithParam<MailCase> {};

TEST_P(SmtpSend, LandsInMailDirOrIsRefused) {
  QV_REQUIRE_PEER("smtp");
  const MailCase& mc = GetParam();
  const std::string rcpt = qvtest::UniqueName("qv-smtp") + "@qorval.test";
  const std::string from = "qorval-test@qorval.test";
  Upload up;
  // The last line starts with a dot on purpose: SMTP doubles such a dot in transit, and the stored
  // copy must have a single one again.
  up.data = "From: " + from + "\r\nTo: " + rcpt + "\r\nSubject: peer smoke test\r\n\r\nfirst line\r\n.leading dot\r\n";

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(curl);
  CURL* c = curl.get();
  const std::string url = std::string(mc.scheme) + "://localhost:" + Peer(mc.port_key);
  // libcurl keeps a pointer to this list instead of a copy, so it may be freed only after the
  // transfer.
  curl_slist* rcpts = curl_slist_append(nullptr, rcpt.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts);
  // curl_easy_setopt is variadic and reads a long here, hence the cast from the enum.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(mc.use_ssl));
  // libcurl copies string options, so the temporary returned by Peer may end with this statement.
  curl_easy_setopt(c, CURLOPT_CAINFO, Peer(mc.ca_key).c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadCallback);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Adding a letter makes the password wrong whatever the configured one is.
  const std::string password = Peer("SMTP_PASSWORD") + (mc.wrong_password ? "x" : "");
  if (mc.auth) {
    curl_easy_setopt(c, CURLOPT_USERNAME, Peer("SMTP_USER").c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  char err[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(rcpts);

  // The mail's file, found by its unique recipient.
  const std::string dir = Peer("SMTP_MAIL_DIR");
  // The line end is part of the search text, so a longer address that merely starts the same way
  // does not match.
  const std::string rcpt_line = "X-Sink-Rcpt-To: " + rcpt + "\r\n";
  auto find_mail = [&] {
    for (const std::string& name : qvtest::ListDir(dir)) {
      // The length test must come first: for a shorter name size() - 4 would wrap around and
      // compare would throw.
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".eml") != 0) continue;
      const std::string text = qvtest::ReadFile(dir + "/" + name);
      if (text.find(rcpt_line) != std::string::npos) return text;
    }
    return std::string();
  };

  ASSERT_EQ(mc.expect, rc) << mc.what << ": " << curl_easy_strerror(rc) << " " << err;
  if (mc.expect != CURLE_OK) {
    EXPECT_EQ("", find_mail()) << mc.what << ": a refused mail was stored";
    return;
  }
  // The sink stores the mail before it answers 250, so it is there already.
  const std::string mail = find_mail();
  ASSERT_NE("", mail) << mc.what << ": no mail for " << rcpt << " in " << dir;
  EXPECT_NE(std::string::npos, mail.find(std::string("X-Sink-Port: ") + mc.sink_port + "\r\n")) << mail;
  EXPECT_NE(std::string::npos, mail.find(std::string("X-Sink-TLS: ") + mc.sink_tls + "\r\n")) << mail;
  EXPECT_NE(std::string::npos, mail.find("X-Sink-Mail-From: " + from + "\r\n")) << mail;
  // Without a login the header is still expected, with an empty value.
  EXPECT_NE(std::string::npos, mail.find("X-Sink-Auth: " + (mc.auth ? Peer("SMTP_USER") : std::string()) + "\r\n"))
      << mail;
  // The message follows the envelope byte for byte (dot-stuffing undone).
  EXPECT_EQ(up.data, mail.substr(mail.size() - std::min(mail.size(), up.data.size()))) << mail;
}

// Four rows are accepted and three refused. CURLUSESSL_ALL makes libcurl give up if TLS cannot be
// had, while CURLUSESSL_NONE stays in plain text on an smtp URL, so the CA has no part in those
// rows.
INSTANTIATE_TEST_SUITE_P(
    Ports, SmtpSend,
    ::testing::Values(MailCase{"StartTls", "STARTTLS verified with the test CA", "smtp", "SMTP_STARTTLS_PORT",
                               CURLUSESSL_ALL, "CA_CERT", false, false, CURLE_OK, "starttls", "yes"},
                      MailCase{"StartTlsWithAuth", "STARTTLS with AUTH", "smtp", "SMTP_STARTTLS_PORT", CURLUSESSL_ALL,
                               "CA_CERT", true, false, CURLE_OK, "starttls", "yes"},
                      MailCase{"ImplicitTlsWithAuth", "implicit TLS with AUTH", "smtps", "SMTPS_PORT", CURLUSESSL_ALL,
                               "CA_CERT", true, false, CURLE_OK, "smtps", "yes"},
                      MailCase{"PlainWithAuth", "plain port with AUTH", "smtp", "SMTP_PORT", CURLUSESSL_NONE, "CA_CERT",
                               true, false, CURLE_OK, "plain", "no"},
                      MailCase{"StartTlsPortWithoutTls", "STARTTLS port without STARTTLS", "smtp", "SMTP_STARTTLS_PORT",
                               CURLUSESSL_NONE, "CA_CERT", false, false, CURLE_SEND_ERROR, nullptr, nullptr},
                      MailCase{"OtherCaRefused", "STARTTLS against another CA", "smtp", "SMTP_STARTTLS_PORT",
                               CURLUSESSL_ALL, "OTHER_CA_CERT", false, false, CURLE_PEER_FAILED_VERIFICATION, nullptr,
                               nullptr},
                      MailCase{"WrongPassword", "wrong password", "smtps", "SMTPS_PORT", CURLUSESSL_ALL, "CA_CERT",
                               true, true, CURLE_LOGIN_DENIED, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<MailCase>& info) { return std::string(info.param.name); });

}  // namespace
