// The slapd test peer: simple binds over ldaps:// and StartTLS for every
// password scheme, the compare-only service account and the test groups.
#include <ldap.h>

#include <memory>
#include <string>

#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;

// Unbinding closes the connection and frees the handle, whether or not a bind ever succeeded.
struct LdapDeleter {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Ldap = std::unique_ptr<LDAP, LdapDeleter>;

// kLdaps speaks TLS from the start of the connection; kStartTls connects in plain LDAP and then
// upgrades.
enum class Transport { kLdaps, kStartTls };

// Opens a connection whose server certificate is checked against ca_file.
// Returns nullptr with *rc set when TLS cannot be set up.
Ldap Open(Transport t, const std::string& ca_file, int* rc) {
  LDAP* raw = nullptr;
  const std::string uri = Peer(t == Transport::kLdaps ? "LDAPS_URI" : "LDAP_URI");
  *rc = ldap_initialize(&raw, uri.c_str());
  // ldap_initialize only prepares the handle and contacts no server, so an error here is not a
  // network error.
  if (*rc != LDAP_SUCCESS) return nullptr;
  // Owned from here on, so the early returns below release the handle.
  Ldap ld(raw);
  int version = LDAP_VERSION3;
  int demand = LDAP_OPT_X_TLS_DEMAND;
  int new_ctx = 0;
  timeval timeout{20, 0};
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &timeout);
  ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
  // With demand, a missing or unverifiable server certificate ends the connection instead of being
  // ignored.
  ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  // The handle's own TLS context, so the options above apply to it alone.
  *rc = ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &new_ctx);
  if (*rc != LDAP_OPT_SUCCESS) return nullptr;
  // Only StartTLS does its handshake here. For ldaps the connection is made by the first
  // operation, so a non-null result does not yet show that the certificate was accepted.
  if (t == Transport::kStartTls) {
    *rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
    if (*rc != LDAP_SUCCESS) return nullptr;
  }
  return ld;
}

// The credential points into the password string without copying it, which is enough because the
// call waits for the server's answer. The const_cast is needed only because berval holds a
// non-const pointer.
int Bind(LDAP* ld, const std::string& dn, const std::string& password) {
  berval cred;
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// dn_key and password_key are keys to look up with Peer, not the DN and password themselves.
struct BindCase {
  const char* what;
  const char* dn_key;
  const char* password_key;
};

const BindCase kUsers[] = {
    {"{SSHA} password", "LDAP_SSHA_DN", "LDAP_SSHA_PASSWORD"},
    {"{SHA} password", "LDAP_SHA_DN", "LDAP_SHA_PASSWORD"},
    {"{MD5} password", "LDAP_MD5_DN", "LDAP_MD5_PASSWORD"},
    {"plain password", "LDAP_PLAIN_DN", "LDAP_PLAIN_PASSWORD"},
    {"service account", "LDAP_COMPARE_DN", "LDAP_COMPARE_PASSWORD"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Transport to be used when parameters are printed.
void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::kLdaps ? "ldaps://" : "StartTLS"); }

class LdapBind : public ::testing::TestWithParam<Transport> {};

TEST_P(LdapBind, EveryPasswordSchemeBindsAndWrongPasswordsFail) {
  QV_REQUIRE_PEER("ldap");
  for (const BindCase& bc : kUsers) {
    int rc = 0;
    Ldap ld = Open(GetParam(), Peer("CA_CERT"), &rc);
    ASSERT_TRUE(ld) << bc.what << ": " << ldap_err2string(rc);
    EXPECT_EQ(LDAP_SUCCESS, Bind(ld.get(), Peer(bc.dn_key), Peer(bc.password_key))) << bc.what;

    // A fresh connection keeps the successful bind above from affecting the wrong-password result.
    Ldap again = Open(GetParam(), Peer("CA_CERT"), &rc);
    ASSERT_TRUE(again) << bc.what << ": " << ldap_err2string(rc);
    EXPECT_EQ(LDAP_INVALID_CREDENTIALS, Bind(again.get(), Peer(bc.dn_key), Peer(bc.password_key) + "x")) << bc.what;
  }
}

// The refusal surfaces at different points: StartTLS fails inside Open, which returns null with rc
// set, while ldaps gets through Open and fails on the first bind. Checking rc at the end covers
// both.
TEST_P(LdapBind, ServerCertificateFromAnotherCaIsRefused) {
  QV_REQUIRE_PEER("ldap");
  int rc = 0;
  Ldap ld = Open(GetParam(), Peer("OTHER_CA_CERT"), &rc);
  if (ld) rc = Bind(ld.get(), Peer("LDAP_PLAIN_DN"), Peer("LDAP_PLAIN_PASSWORD"));
  EXPECT_NE(LDAP_SUCCESS, rc);
}

INSTANTIATE_TEST_SUITE_P(Transports, LdapBind, ::testing::Values(Transport::kLdaps, Transport::kStartTls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kLdaps ? std::string("Ldaps") : std::string("StartTls");
                         });

TEST(LdapPeer, ServiceAccountComparesButCannotReadPasswords) {
  QV_REQUIRE_PEER("ldap");
  int rc = 0;
  Ldap ld = Open(Transport::kLdaps, Peer("CA_CERT"), &rc);
  ASSERT_TRUE(ld) << ldap_err2string(rc);
  ASSERT_EQ(LDAP_SUCCESS, Bind(ld.get(), Peer("LDAP_COMPARE_DN"), Peer("LDAP_COMPARE_PASSWORD")));

  const std::string right = Peer("LDAP_PLAIN_PASSWORD");
  const std::string wrong = right + "x";
  // The berval only points at the string, so right and wrong must outlive the compare calls.
  berval value{right.size(), const_cast<char*>(right.data())};
  // A compare reports its answer as the result code, so a match is LDAP_COMPARE_TRUE and not
  // LDAP_SUCCESS.
  EXPECT_EQ(LDAP_COMPARE_TRUE,
            ldap_compare_ext_s(ld.get(), Peer("LDAP_PLAIN_DN").c_str(), "userPassword", &value, nullptr, nullptr));
  value = berval{wrong.size(), const_cast<char*>(wrong.data())};
  EXPECT_EQ(LDAP_COMPARE_FALSE,
            ldap_compare_ext_s(ld.get(), Peer("LDAP_PLAIN_DN").c_str(), "userPassword", &value, nullptr, nullptr));

  // Reading the attribute gives the entry without it.
  LDAPMessage* res = nullptr;
  // Asking for uid as well shows that the entry itself is readable and only the password is
  // withheld. The list must end with a null pointer.
  char* attrs[] = {const_cast<char*>("userPassword"), const_cast<char*>("uid"), nullptr};
  ASSERT_EQ(LDAP_SUCCESS, ldap_search_ext_s(ld.get(), Peer("LDAP_PLAIN_DN").c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                                            attrs, 0, nullptr, nullptr, nullptr, 0, &res));
  LDAPMessage* entry = ldap_first_entry(ld.get(), res);
  ASSERT_NE(nullptr, entry);
  // Null means the attribute is absent from the entry; freeing a null list is harmless.
  berval** pw = ldap_get_values_len(ld.get(), entry, "userPassword");
  EXPECT_EQ(nullptr, pw);
  ldap_value_free_len(pw);
  berval** uid = ldap_get_values_len(ld.get(), entry, "uid");
  EXPECT_EQ(1, ldap_count_values_len(uid));
  ldap_value_free_len(uid);
  // The entry points into this result, so it is released here and not on its own.
  ldap_msgfree(res);

  // A plain user may not compare passwords at all.
  Ldap user = Open(Transport::kLdaps, Peer("CA_CERT"), &rc);
  ASSERT_TRUE(user);
  ASSERT_EQ(LDAP_SUCCESS, Bind(user.get(), Peer("LDAP_SSHA_DN"), Peer("LDAP_SSHA_PASSWORD")));
  // The right password is used, so the refusal comes from access rights and not from a mismatch.
  value = berval{right.size(), const_cast<char*>(right.data())};
  EXPECT_EQ(LDAP_INSUFFICIENT_ACCESS,
            ldap_compare_ext_s(user.get(), Peer("LDAP_PLAIN_DN").c_str(), "userPassword", &value, nullptr, nullptr));
}

// Each group must match a filter that names its object class and requires at least one value of
// that class's member attribute.
TEST(LdapPeer, TestGroupsHaveTheirKinds) {
  QV_REQUIRE_PEER("ldap");
  int rc = 0;
  Ldap ld = Open(Transport::kStartTls, Peer("CA_CERT"), &rc);
  ASSERT_TRUE(ld) << ldap_err2string(rc);
  ASSERT_EQ(LDAP_SUCCESS, Bind(ld.get(), Peer("LDAP_COMPARE_DN"), Peer("LDAP_COMPARE_PASSWORD")));
  const struct {
    const char* dn_key;
    const char* filter;
  } groups[] = {
      {"LDAP_GROUP_OF_NAMES_DN", "(&(objectClass=groupOfNames)(member=*))"},
      {"LDAP_GROUP_OF_UNIQUE_NAMES_DN", "(&(objectClass=groupOfUniqueNames)(uniqueMember=*))"},
      {"LDAP_POSIX_GROUP_DN", "(&(objectClass=posixGroup)(memberUid=*))"},
  };
  for (const auto& g : groups) {
    LDAPMessage* res = nullptr;
    // A base search looks at the named entry alone. A group of another kind or without members
    // still gives LDAP_SUCCESS but no entries, so the count below decides; a DN that does not
    // exist fails here.
    ASSERT_EQ(LDAP_SUCCESS, ldap_search_ext_s(ld.get(), Peer(g.dn_key).c_str(), LDAP_SCOPE_BASE, g.filter, nullptr, 0,
                                              nullptr, nullptr, nullptr, 0, &res))
        << g.dn_key;
    EXPECT_EQ(1, ldap_count_entries(ld.get(), res)) << g.dn_key << " " << g.filter;
    ldap_msgfree(res);
  }
}

}  // namespace
