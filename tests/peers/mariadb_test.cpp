// The MariaDB test peer: TLS from the test CA, its users, and the logs later
// tests read (general, slow, audit).
#include <mysql.h>

#include <memory>
#include <string>

#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;

// Logs in to two MariaDB instances through the C client and checks who gets in, whether the
// session is encrypted and what reaches the server's logs. A test fills a Tls and passes it to
// Connect, which returns a Conn that owns the client handle and records success or the error text,
// so a refused login is a result to assert on. Queries then run through Scalar or Exec on the raw
// handle, which is valid only while its Conn lives.
struct Tls {
  std::string ca;  // "" = no TLS options at all
  bool verify = true;
  std::string cert;  // client certificate, "" = none
  std::string key;
};

Tls VerifiedBy(const std::string& ca) {
  Tls tls;
  tls.ca = ca;
  return tls;
}

struct Conn {
  // The handle comes from mysql_init, so mysql_close has to release it even when the login failed.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> handle{mysql_init(nullptr), &mysql_close};
  std::string error;
  bool ok = false;
};

// Connects to the main instance, or to the one on `port`.
std::unique_ptr<Conn> Connect(const std::string& user, const std::string& password, const Tls& tls, int port = 0) {
  auto c = std::make_unique<Conn>();
  MYSQL* m = c->handle.get();
  unsigned int timeout = 20;
  // Options only count if they are set before mysql_real_connect. The limits are in seconds and
  // keep a hung server from blocking the test run.
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  // A client certificate is looked at only inside this branch, so cert and key have no effect
  // while ca is empty.
  if (!tls.ca.empty()) {
    mysql_options(m, MYSQL_OPT_SSL_CA, tls.ca.c_str());
    my_bool verify = tls.verify ? 1 : 0;
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (!tls.cert.empty()) {
      mysql_options(m, MYSQL_OPT_SSL_CERT, tls.cert.c_str());
      mysql_options(m, MYSQL_OPT_SSL_KEY, tls.key.c_str());
    }
  }
  // "localhost" would mean the system's socket; the peer is reached by TCP.
  c->ok = mysql_real_connect(m, "127.0.0.1", user.c_str(), password.c_str(), nullptr,
                             static_cast<unsigned>(port ? port : qvtest::PeerPort("MARIADB_PORT")), nullptr,
                             0) != nullptr;
  // The text is copied now because mysql_error points into the handle.
  if (!c->ok) c->error = mysql_error(m);
  return c;
}

// First column of the first row, or "<error: ...>".
std::string Scalar(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::string("<error: ") + mysql_error(m) + ">";
  MYSQL_RES* res = mysql_store_result(m);
  // A statement that yields no result set, such as SET, ends here with a null result.
  if (!res) return "<no result>";
  MYSQL_ROW row = mysql_fetch_row(res);
  // No row at all and an SQL NULL both become "<null>". The value is copied before
  // mysql_free_result, which frees the memory the row points to.
  std::string v = row && row[0] ? row[0] : "<null>";
  mysql_free_result(res);
  return v;
}

// Only for statements without a result set: a result left unfetched would make the next query on
// the handle fail as out of sync.
bool Exec(MYSQL* m, const std::string& sql) { return mysql_real_query(m, sql.data(), sql.size()) == 0; }

TEST(MariaDbPeer, SelectOneOverTlsVerifiedAgainstTestCa) {
  QV_REQUIRE_PEER("mariadb");
  auto c = Connect(Peer("MARIADB_SSL_USER"), Peer("MARIADB_SSL_PASSWORD"), VerifiedBy(Peer("CA_CERT")));
  ASSERT_TRUE(c->ok) << c->error;
  EXPECT_EQ("1", Scalar(c->handle.get(), "SELECT 1"));
  // The client library returns null here for an unencrypted session, so the null check has to come
  // before the string comparison.
  const char* cipher = mysql_get_ssl_cipher(c->handle.get());
  ASSERT_NE(nullptr, cipher);
  EXPECT_STRNE("", cipher);
}

struct LoginCase {
  const char* name;
  const char* what;
  const char* user_key;
  const char* password_key;
  const char* ca_key;  // nullptr = no TLS
  bool with_client_cert;
  bool expect_ok;
};

// GoogleTest finds this by argument lookup and prints the description instead of the raw bytes of
// the struct.
void PrintTo(const LoginCase& lc, std::ostream* os) { *os << lc.what; }

class MariaDbLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(MariaDbLogin, AcceptsOrRefuses) {
  QV_REQUIRE_PEER("mariadb");
  const LoginCase& lc = GetParam();
  Tls tls;
  // With a null ca_key the CA stays "", and Connect then sets no TLS options.
  if (lc.ca_key) tls.ca = Peer(lc.ca_key);
  if (lc.with_client_cert) {
    tls.cert = Peer("CLIENT_CERT");
    tls.key = Peer("CLIENT_KEY");
  }
  auto c = Connect(Peer(lc.user_key), Peer(lc.password_key), tls);
  if (lc.expect_ok) {
    ASSERT_TRUE(c->ok) << lc.what << ": " << c->error;
    EXPECT_EQ("1", Scalar(c->handle.get(), "SELECT 1"));
    // The session really is encrypted whenever a CA was given.
    EXPECT_EQ(lc.ca_key != nullptr, mysql_get_ssl_cipher(c->handle.get()) != nullptr) << lc.what;
  } else {
    EXPECT_FALSE(c->ok) << lc.what << " was accepted";
  }
}

// Refused rows differ from an accepted login in one point, so that point must be the cause. The
// X509 rows differ only in the client certificate, and the REQUIRE SSL row has the right password
// but no TLS. WrongPassword borrows the other user's password, so the two configured passwords
// must not be equal.
INSTANTIATE_TEST_SUITE_P(
    Users, MariaDbLogin,
    ::testing::Values(LoginCase{"PasswordUserPlain", "password user without TLS", "MARIADB_USER", "MARIADB_PASSWORD",
                                nullptr, false, true},
                      LoginCase{"PasswordUserTls", "password user over TLS", "MARIADB_USER", "MARIADB_PASSWORD",
                                "CA_CERT", false, true},
                      LoginCase{"WrongPassword", "wrong password", "MARIADB_USER", "MARIADB_SSL_PASSWORD", "CA_CERT",
                                false, false},
                      LoginCase{"RequireSslUserWithoutTls", "REQUIRE SSL user without TLS", "MARIADB_SSL_USER",
                                "MARIADB_SSL_PASSWORD", nullptr, false, false},
                      LoginCase{"OtherCaRefused", "server certificate checked against another CA", "MARIADB_SSL_USER",
                                "MARIADB_SSL_PASSWORD", "OTHER_CA_CERT", false, false},
                      LoginCase{"X509UserWithClientCert", "REQUIRE X509 user with client certificate",
                                "MARIADB_X509_USER", "MARIADB_X509_PASSWORD", "CA_CERT", true, true},
                      LoginCase{"X509UserWithoutClientCert", "REQUIRE X509 user without client certificate",
                                "MARIADB_X509_USER", "MARIADB_X509_PASSWORD", "CA_CERT", false, false}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

TEST(MariaDbPeer, MonitoringFeaturesAreOn) {
  QV_REQUIRE_PEER("mariadb");
  auto c = Connect(Peer("MARIADB_USER"), Peer("MARIADB_PASSWORD"), VerifiedBy(Peer("CA_CERT")));
  ASSERT_TRUE(c->ok) << c->error;
  MYSQL* m = c->handle.get();
  EXPECT_EQ("1", Scalar(m, "SELECT @@performance_schema"));
  EXPECT_EQ("ACTIVE",
            Scalar(m, "SELECT PLUGIN_STATUS FROM information_schema.PLUGINS WHERE PLUGIN_NAME = 'SERVER_AUDIT'"));
  EXPECT_EQ("1", Scalar(m, "SELECT @@general_log"));
  EXPECT_EQ("1", Scalar(m, "SELECT @@slow_query_log"));

  // A query this process alone sends shows up in all three log files (while no other test has
  // the logs pointed elsewhere).
  qvtest::PeerFileLock queryLogs(qvtest::MariaDbQueryLogLockFile());
  const std::string marker = qvtest::UniqueName("qv-mariadb-log");
  // With a threshold of 0 seconds even an instant SELECT counts as slow. SESSION limits the change
  // to this connection.
  ASSERT_TRUE(Exec(m, "SET SESSION long_query_time = 0")) << mysql_error(m);
  // The marker is part of the statement text, which is what the logs record, and being unique it
  // cannot match a line of an earlier run.
  ASSERT_EQ(marker, Scalar(m, "SELECT '" + marker + "'"));
  for (const char* key : {"MARIADB_GENERAL_LOG", "MARIADB_SLOW_LOG", "MARIADB_AUDIT_LOG"}) {
    const std::string file = Peer(key);
    // The files are polled because a log line may land after the client has its answer. EXPECT
    // lets the loop go on, so one run names each log that lacks the marker.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return qvtest::ReadFile(file).find(marker) != std::string::npos; }))
        << key << " (" << file << ") lacks " << marker;
  }
}

// The second instance has no TLS at all: a plain login works, a client that wants TLS is refused.
TEST(MariaDbPeer, SecondInstanceHasNoTls) {
  QV_REQUIRE_PEER("mariadb");
  const int port = qvtest::PeerPort("MARIADB_NOTLS_PORT");
  // Connect takes port 0 to mean the main instance, so without this check the test would talk to
  // the wrong server.
  ASSERT_NE(0, port) << "peers.env lacks MARIADB_NOTLS_PORT";
  auto plain = Connect(Peer("MARIADB_NOTLS_USER"), Peer("MARIADB_NOTLS_PASSWORD"), Tls{}, port);
  ASSERT_TRUE(plain->ok) << plain->error;
  EXPECT_EQ("DISABLED", Scalar(plain->handle.get(), "SELECT @@have_ssl"));
  EXPECT_EQ(nullptr, mysql_get_ssl_cipher(plain->handle.get()));
  // Same user, password and port as the login that just worked; only the demand for TLS is new, so
  // the refusal comes from that.
  auto tls = Connect(Peer("MARIADB_NOTLS_USER"), Peer("MARIADB_NOTLS_PASSWORD"), VerifiedBy(Peer("CA_CERT")), port);
  EXPECT_FALSE(tls->ok) << "a TLS login was accepted";
}

}  // namespace
