// qxLdap against the slapd test peer on 127.0.0.1: the three transports, bind and compare
// modes, the three group kinds, certificate checks, filter escaping, empty passwords, closed
// and silent servers.
#include "tests/common/ports.h"
#include "src/qxldap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/qxlogger.h"
#include "src/qxutil.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;
using qvtest::PeerPort;

// Used only to label failures, so a message from a loop over the modes tells which transport
// failed. Unknown numbers get a name too.
const char* ModeName(int mode)
{
    switch (mode) {
    case qxLdapSettings::Plain:
        return "plain";
    case qxLdapSettings::LDAPS:
        return "LDAPS";
    case qxLdapSettings::StartTLS:
        return "StartTLS";
    default:
        return "other";
    }
}

// A TCP listener on 127.0.0.1 that never answers: it counts the connections waiting in its
// backlog (nothing ever accepts them).
class SilentServer {
public:
    SilentServer()
    {
        // The port comes back through m_port, which starts at 0; tests compare Port() with 0
        // before relying on the listener.
        m_fd = qvtest::ListenOnLoopback(16, m_port);
    }
    ~SilentServer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Port() const { return m_port; }
    int Fd() const { return m_fd; }
    // True when a connection is waiting to be accepted.
    bool HasConnection() const
    {
        // A zero time-out makes this a snapshot that never blocks. A listening socket is readable
        // once a connection is queued, and since nothing accepts it, the answer stays true on
        // later calls.
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Accepts one connection, answers its first request (the StartTLS extended operation) with
// success and then says nothing more: the TLS handshake that follows gets no answer.
class StallAfterStartTls {
public:
    // The thread starts inside the initialiser list, so everything Run touches must be constructed
    // by then; see the order of the members.
    StallAfterStartTls() : m_thread([this] { Run(); }) {}
    ~StallAfterStartTls()
    {
        // The flag must be set before the join, or Run would not leave its loops. Joining in the
        // destructor body also means that the listener and the flags outlive the thread.
        m_stop = true;
        m_thread.join();
    }
    int Port() const { return m_server.Port(); }
    bool Answered() const { return m_answered; }

private:
    void Run()
    {
        int fd = -1;
        // Waits in slices of 50 ms instead of blocking in accept, so that the destructor is
        // noticed even when no client ever connects.
        while (!m_stop && fd < 0) {
            pollfd p{m_server.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) == 1)
                fd = ::accept4(m_server.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0)
            return;
        // LDAPMessage ::= SEQUENCE { messageID INTEGER, protocolOp ... }: 30 len 02 n id...
        unsigned char request[512];
        ssize_t n = 0;
        // A read that gives 0 or fails does not end the loop; it tries again until bytes arrive or
        // the object is being destroyed.
        while (!m_stop && n <= 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1)
                n = ::read(fd, request, sizeof request);
        }
        // Accepts just the simple shape: a sequence with a one-byte length, then an INTEGER of 1
        // to 4 bytes that has arrived completely. A request starting 30 len 02 01 01 needs n >= 5
        // and passes. Anything else gets no reply, and Answered() stays false.
        if (n >= 5 && request[0] == 0x30 && request[1] < 0x80 && request[2] == 0x02 && request[3] >= 1 &&
            request[3] <= 4 && n >= 4 + request[3]) {
            std::string reply;
            // Copies tag, length and value of the message ID unchanged, since an LDAP client
            // matches a reply to its request by this ID. For ID 1 these are the three bytes 02 01
            // 01.
            const std::string id(reinterpret_cast<const char*>(request + 2), 2 + request[3]);
            // ExtendedResponse [APPLICATION 24] { resultCode success, matchedDN "", diagnosticMessage "" }
            const std::string op("\x78\x07\x0a\x01\x00\x04\x00\x04\x00", 9);
            reply.push_back('\x30');
            // One length byte is enough: with a one-byte ID it is 3 + 9 = 12, and with the longest
            // accepted ID 6 + 9 = 15, well under the 128 where the long form begins.
            reply.push_back(static_cast<char>(id.size() + op.size()));
            reply += id + op;
            // Set only after the whole reply was written, so a test that sees Answered() knows the
            // client had received a StartTLS success to act on.
            m_answered = ::write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
        }
        // Keeps the connection open and mute. Closing it here would give the client an end of file
        // at once, and its time-out would not be exercised.
        while (!m_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
    }

    // Members are constructed in this order, and the thread has to stay last: Run uses the server
    // and both flags as soon as it starts.
    SilentServer m_server;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answered{false};
    std::thread m_thread;
};

class LdapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before anything that depends on the directory server, because the tests below read
        // its ports, names and passwords through Peer.
        QV_REQUIRE_PEER("ldap");
        ASSERT_FALSE(m_dir.path.empty());
        m_logPath = m_dir.path + "/ldap.log";
        m_log.SetPath(m_logPath.c_str());
    }

    // Settings for the test directory: anonymous service bind, bind mode, users found by uid
    // under ou=people, the test CA.
    void Fill(qxLdapSettings& s, int mode)
    {
        // StartTLS begins on an unencrypted connection and upgrades it, so it shares the port of
        // the plain mode; LDAPS alone has its own. The settings keep a pointer to the fixture's
        // log, so they must not be used beyond the running test.
        s.host.SetAs("127.0.0.1");
        s.port = PeerPort(mode == qxLdapSettings::LDAPS ? "LDAPS_PORT" : "LDAP_PORT");
        s.mode = mode;
        s.anonymousBinds = 1;
        s.userSearchBase.SetAs(Peer("LDAP_PEOPLE_DN").c_str());
        s.userSearchAttribute.SetAs("uid");
        s.caCertificate.SetAs(qvtest::ReadFile(Peer("CA_CERT")).c_str());
        s.logger = &m_log;
    }

    // The compare service account, comparing userPassword with the given mechanism.
    static void UseCompare(qxLdapSettings& s, int mechanism)
    {
        // Call this after Fill, which switches anonymous binds on. They have to be off here, or
        // the DN and password set below would not be sent and the directory would refuse the
        // compare.
        s.anonymousBinds = 0;
        s.bindDn.SetAs(Peer("LDAP_COMPARE_DN").c_str());
        s.bindPassword.SetAs(Peer("LDAP_COMPARE_PASSWORD").c_str());
        s.compareMode = 1;
        s.passwordAttribute.SetAs("userPassword");
        s.digestMechanism = mechanism;
    }

    static int Login(const qxLdapSettings& s, const std::string& user, const std::string& password,
                     std::string* lastError = nullptr)
    {
        // Each call uses a new object, so no connection or error carries over from one attempt to
        // the next. The error text is copied into the caller's string before the object goes away.
        // The final 0 selects the login without a group.
        qxLdap ldap(s);
        const int ok = ldap.Login(qxString(user.c_str()), qxString(password.c_str()), 0);
        if (lastError)
            *lastError = ldap.GetLastError();
        return ok;
    }

    static int GroupLogin(const qxLdapSettings& s, const std::string& base, const std::string& filter,
                          const std::string& user, const std::string& password, std::string* lastError = nullptr)
    {
        // Same as Login, but the object is built with a search base and filter for the group, and
        // the final 1 makes the login go through the group.
        qxLdap ldap(s, qxString(base.c_str()), qxString(filter.c_str()));
        const int ok = ldap.Login(qxString(user.c_str()), qxString(password.c_str()), 1);
        if (lastError)
            *lastError = ldap.GetLastError();
        return ok;
    }

    // Reads the file anew on each call, so a test sees what all its logins so far have logged.
    std::string LogText() const { return qvtest::ReadFile(m_logPath); }

    // Declared before the logger, so the directory is destroyed after the logger that writes into
    // it.
    qvtest::TempDir m_dir{"qvldap"};
    std::string m_logPath;
    qxLogger m_log{"8.9.7"};
};

// Some tests index arrays of expected messages with these values, so changing the numbers behind
// them would shift those messages.
const int kModes[] = {qxLdapSettings::Plain, qxLdapSettings::LDAPS, qxLdapSettings::StartTLS};

// ---------------------------------------------------------------- filters and assertions

TEST(LdapFilter, UserNamesAreEscapedAndEnclosed)
{
    // The backslash rule has to run before escaping, since the escapes themselves contain
    // backslashes. In "a)(uid=*" each special character becomes a backslash and its hex code: 29,
    // 28 and 2a. The name stays one value and cannot add a condition to the filter.
    struct Case {
        const char* name;
        int backslashRule;
        const char* filter;
    } const cases[] = {
        {"qv-plain", 1, "(uid=qv-plain)"},
        {"*", 1, "(uid=\\2a)"},
        {"a)(uid=*", 1, "(uid=a\\29\\28uid=\\2a)"},
        {"x\\2a", 1, "(uid=x2a)"},              // single backslashes are removed
        {"dom\\\\user", 1, "(uid=dom\\5cuser)"},  // a doubled one becomes one, then is escaped
        {"a\\\\b\\c", 1, "(uid=a\\5cb\\5cc)"},    // with a pair present, single ones stay
        {"x\\2a", 0, "(uid=x\\5c2a)"},            // without the rule the backslash is escaped
        {"tab\there", 0, "(uid=tab\\09here)"},
        {"J\xc3\xbcrgen", 0, "(uid=J\xc3\xbcrgen)"},  // UTF-8 passes unchanged
        {"", 1, "(uid=)"},
    };
    for (const Case& c : cases) {
        qxString out;
        qxLdap::MakeUserFilter("uid", c.name, c.backslashRule, out);
        EXPECT_STREQ(out.GetText(), c.filter) << c.name;
    }
}

TEST(LdapFilter, GroupFiltersAreEnclosedOnlyWhenBare)
{
    // Surrounding blanks are dropped and parentheses added only where the filter does not already
    // have them, so a compound filter is not wrapped twice. An empty filter stays empty and does
    // not become "()".
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"cn=qv-admins", "(cn=qv-admins)"},
        {"(cn=qv-admins)", "(cn=qv-admins)"},
        {"(&(objectClass=groupOfNames)(cn=a*))", "(&(objectClass=groupOfNames)(cn=a*))"},
        {"  cn=x ", "(cn=x)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        qxString out;
        qxLdap::EncloseFilter(c.in, out);
        EXPECT_STREQ(out.GetText(), c.out) << c.in;
    }
}

TEST(LdapFilter, CompareAssertions)
{
    // The digest forms are a scheme prefix and the base64 of the raw digest: 20 bytes of SHA-1
    // give 28 characters, 16 bytes of MD5 give 24. Numbers outside the three mechanisms are
    // refused.
    struct Case {
        int mechanism;
        const char* password;
        int ok;
        const char* assertion;
    } const cases[] = {
        {qxLdapSettings::DigestSHA, "abc", 1, "{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
        {qxLdapSettings::DigestMD5, "abc", 1, "{MD5}kAFQmDzST7DWlj99KOF/cg=="},
        {qxLdapSettings::DigestPlain, "abc", 1, "abc"},
        {0, "abc", 0, ""},
        {4, "abc", 0, ""},
    };
    for (const Case& c : cases) {
        // Starts filled so that the refused mechanisms prove the output is emptied, leaving no
        // earlier assertion behind to be compared by mistake.
        qxString out("left over");
        EXPECT_EQ(qxLdap::MakeAssertion(c.mechanism, c.password, out), c.ok) << c.mechanism;
        EXPECT_STREQ(out.GetText(), c.assertion) << c.mechanism;
    }
}

// ---------------------------------------------------------------- CA file

TEST_F(LdapTest, CACertificateLivesInAPrivateFileWhileTheObjectLives)
{
    qxLdapSettings s;
    Fill(s, qxLdapSettings::LDAPS);
    std::string path;
    {
        // The inner scope matters: the path is copied out, and leaving the scope destroys the
        // object, so the check after it sees what the destructor did with the file.
        qxLdap ldap(s);
        path = ldap.GetCACertPath();
        ASSERT_FALSE(path.empty());
        const std::string dir = GetProcessTempDir();
        // rfind with start position 0 can match only at the beginning, so this tests that the path
        // starts with the process's own directory.
        EXPECT_EQ(path.rfind(dir + "/QRV", 0), 0u) << path;
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Only the permission bits are compared: 0600 for the file and 0700 for its directory, so
        // other accounts can neither read nor replace it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(qvtest::ReadFile(path), qvtest::ReadFile(Peer("CA_CERT")));
        // A TLS login from the same object shows that the file on disk is really usable while it
        // exists.
        EXPECT_EQ(ldap.Login(qxString("qv-plain"), qxString(Peer("LDAP_PLAIN_PASSWORD").c_str()), 0), 1);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "CA file left behind: " << path;

    // Also after a failed login, and with no CA text no file at all.
    {
        qxLdap ldap(s);
        path = ldap.GetCACertPath();
        EXPECT_EQ(ldap.Login(qxString("qv-plain"), qxString("wrong"), 0), 0);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
    s.caCertificate.Clear();
    qxLdap none(s);
    // Without CA text the path is an empty string and not null, which keeps it usable as a C
    // string.
    EXPECT_STREQ(none.GetCACertPath(), "");
}

// Stands in for the function that writes the CA file. It reports failure in both ways open to it,
// an empty path in the caller's buffer and an answer of 0.
int FailingWriter(const qxString&, char* path)
{
    path[0] = 0;
    return 0;
}

TEST_F(LdapTest, UnwritableCAFileRefusesTlsWithoutFallingBack)
{
    // The writer is set on the class and not on one object, so it affects every qxLdap created
    // until it is reset.
    qxLdap::SetTempFileWriterForTest(FailingWriter);
    for (int mode : {qxLdapSettings::LDAPS, qxLdapSettings::StartTLS}) {
        qxLdapSettings s;
        Fill(s, mode);
        std::string error;
        // The password is right and the server is reachable, so a success here would mean that the
        // login went on without the configured CA.
        EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD"), &error), 0) << ModeName(mode);
        EXPECT_EQ(error, "LDAP: LDAP: Could not set options. Error: -2 Local error") << ModeName(mode);
    }
    // Must be reached, or later tests would inherit the failing writer. That is why the loop uses
    // EXPECT: a failed ASSERT would return before this line.
    qxLdap::SetTempFileWriterForTest(nullptr);
    EXPECT_NE(LogText().find("ErrCode:-1 ErrMsg:Unable to create CA Certificate file from buffer"), std::string::npos)
        << LogText();
}

// ---------------------------------------------------------------- bind mode

TEST_F(LdapTest, BindModeLogsEveryPasswordSchemeInOverEveryTransport)
{
    // Holds the key under which the peer publishes each password, not the password itself. In bind
    // mode the server does the checking, so the storage scheme makes no difference to the client.
    struct User {
        const char* name;
        const char* passwordKey;
    } const users[] = {
        {"qv-ssha", "LDAP_SSHA_PASSWORD"},
        {"qv-sha", "LDAP_SHA_PASSWORD"},
        {"qv-md5", "LDAP_MD5_PASSWORD"},
        {"QV-PLAIN", "LDAP_PLAIN_PASSWORD"},  // uid matches without regard to case
    };
    for (int mode : kModes) {
        qxLdapSettings s;
        Fill(s, mode);
        for (const User& u : users) {
            const std::string password = Peer(u.passwordKey);
            std::string error;
            EXPECT_EQ(Login(s, u.name, password, &error), 1) << ModeName(mode) << " " << u.name << ": " << error;
            EXPECT_EQ(Login(s, u.name, password + "x", &error), 0) << ModeName(mode) << " " << u.name;
            // A wrong password gives the caller the same text as an unknown user. The real cause,
            // error 49, is found only in the log, as checked after the loop.
            EXPECT_EQ(error, "LDAP: No search entries found.") << ModeName(mode) << " " << u.name;
        }
    }
    EXPECT_NE(LogText().find("src\\qxldap"), std::string::npos);
    EXPECT_NE(LogText().find("LDAP: Failed to bind to the server. Error: 49 Invalid credentials"), std::string::npos);
}

TEST_F(LdapTest, ServiceBind)
{
    qxLdapSettings s;
    Fill(s, qxLdapSettings::StartTLS);
    const std::string password = Peer("LDAP_PLAIN_PASSWORD");

    // With anonymous binds the configured DN and password are not sent.
    s.bindDn.SetAs(Peer("LDAP_COMPARE_DN").c_str());
    s.bindPassword.SetAs("not the password");
    // Succeeds although the configured password is wrong, which proves that it was not used.
    EXPECT_EQ(Login(s, "qv-plain", password), 1);

    s.anonymousBinds = 0;
    std::string error;
    EXPECT_EQ(Login(s, "qv-plain", password, &error), 0);
    // A failed service bind is reported as it is, unlike a user's wrong password, which shows up
    // as "No search entries found."
    EXPECT_EQ(error, "LDAP: Failed to bind to the server. Error: 49 Invalid credentials");

    s.bindPassword.SetAs(Peer("LDAP_COMPARE_PASSWORD").c_str());
    EXPECT_EQ(Login(s, "qv-plain", password, &error), 1) << error;
}

TEST_F(LdapTest, BackslashesInTheUserNameFollowTheRule)
{
    qxLdapSettings s;
    Fill(s, qxLdapSettings::Plain);
    const std::string password = Peer("LDAP_PLAIN_PASSWORD");
    // In the C++ literal "\\" is one backslash, so the name typed is qv-\plain and is searched as
    // qv-plain.
    EXPECT_EQ(Login(s, "qv-\\plain", password), 1);       // the single backslash is removed
    EXPECT_EQ(Login(s, "qv-\\\\plain", password), 0);     // a doubled one stays as one: nobody
}

// ---------------------------------------------------------------- compare mode

TEST_F(LdapTest, CompareModeWithEachDigestMechanism)
{
    // Here the client builds the stored form itself and asks the server to compare. That cannot
    // work for {SSHA}, whose stored value includes a salt the client does not know, so qv-ssha is
    // expected to fail with SHA.
    struct Case {
        const char* user;
        const char* passwordKey;
        int mechanism;
        int ok;
    } const cases[] = {
        {"qv-md5", "LDAP_MD5_PASSWORD", qxLdapSettings::DigestMD5, 1},
        {"qv-sha", "LDAP_SHA_PASSWORD", qxLdapSettings::DigestSHA, 1},
        {"qv-plain", "LDAP_PLAIN_PASSWORD", qxLdapSettings::DigestPlain, 1},
        // The stored form must match the mechanism byte for byte.
        {"qv-sha", "LDAP_SHA_PASSWORD", qxLdapSettings::DigestMD5, 0},
        {"qv-ssha", "LDAP_SSHA_PASSWORD", qxLdapSettings::DigestSHA, 0},
        {"qv-md5", "LDAP_MD5_PASSWORD", qxLdapSettings::DigestPlain, 0},
    };
    for (int mode : kModes) {
        for (const Case& c : cases) {
            qxLdapSettings s;
            Fill(s, mode);
            UseCompare(s, c.mechanism);
            const std::string password = Peer(c.passwordKey);
            std::string error;
            EXPECT_EQ(Login(s, c.user, password, &error), c.ok) << ModeName(mode) << " " << c.user << ": " << error;
            // The wrong password is tried only where the right one works; in the other rows it
            // would fail anyway and prove nothing.
            if (c.ok) {
                EXPECT_EQ(Login(s, c.user, password + "x", &error), 0) << ModeName(mode) << " " << c.user;
                EXPECT_EQ(error, "LDAP: No search entries found.");
            }
        }
    }
    // An ordinary mismatch is logged with code -2, which sets it apart from the -1 used for a
    // wrong attribute name.
    EXPECT_NE(LogText().find("ErrCode:-2 ErrMsg:LDAP: ldap compare was unsuccessful\n"), std::string::npos);
}

TEST_F(LdapTest, CompareModeWithAWrongAttributeName)
{
    // User, password and mechanism are a combination that works in the previous test, so the
    // attribute name is the one reason left for the failure.
    for (const char* attribute : {"description", "noSuchAttributeType", ""}) {
        qxLdapSettings s;
        Fill(s, qxLdapSettings::Plain);
        UseCompare(s, qxLdapSettings::DigestPlain);
        s.passwordAttribute.SetAs(attribute);
        EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD")), 0) << attribute;
    }
    EXPECT_NE(LogText().find("ErrCode:-1 ErrMsg:The Password attribute name in LDAP Settings is incorrect"),
              std::string::npos)
        << LogText();
}

TEST_F(LdapTest, CompareNeedsAnAccountAllowedToCompare)
{
    // Anonymous may not compare userPassword: the directory's refusal is no success.
    qxLdapSettings s;
    Fill(s, qxLdapSettings::Plain);
    UseCompare(s, qxLdapSettings::DigestPlain);
    // Has to follow UseCompare, which turns anonymous binds off. The DN and password remain in the
    // settings but are no longer sent.
    s.anonymousBinds = 1;
    std::string error;
    EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD"), &error), 0);
    // Error 50 in the log shows that the server refused the operation, as opposed to comparing and
    // finding a difference.
    EXPECT_NE(LogText().find("LDAP: ldap compare was unsuccessful. Error: 50 Insufficient access"), std::string::npos)
        << LogText();
}

// ---------------------------------------------------------------- certificates

TEST_F(LdapTest, ServerCertificateFromAnotherCAIsRefused)
{
    const std::string otherCA = qvtest::ReadFile(Peer("OTHER_CA_CERT"));
    // If this file were missing, the first row would have an empty CA and silently repeat the
    // system bundle case.
    ASSERT_FALSE(otherCA.empty());
    struct Case {
        const char* what;
        std::string ca;
    } const cases[] = {
        {"another CA", otherCA},
        {"system bundle", ""},  // the test CA is not in the system's bundle
        {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
    };
    // Indexed by the mode value, so the order of the entries matters; the first slot belongs to
    // the plain mode, which the loop leaves out. With LDAPS the handshake is part of connecting,
    // while StartTLS fails in its own step, hence the two texts.
    const char* const expected[] = {"", "LDAP: Could not establish connection", "LDAP: Could not StartTLS. Error: -11 Connect error"};
    for (int mode : {qxLdapSettings::LDAPS, qxLdapSettings::StartTLS}) {
        for (const Case& c : cases) {
            qxLdapSettings s;
            Fill(s, mode);
            s.caCertificate.SetAs(c.ca.c_str());
            std::string error;
            EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD"), &error), 0) << ModeName(mode) << " " << c.what;
            // Text that cannot be parsed as a certificate fails earlier, while the TLS options are
            // set, so its message does not depend on the mode. The row is recognised by its
            // position, so keep it third.
            if (c.ca != cases[2].ca)
                EXPECT_EQ(error, expected[mode]) << ModeName(mode) << " " << c.what;
            else
                EXPECT_EQ(error, "LDAP: LDAP: Could not set options. Error: -2 Local error") << ModeName(mode);

            // The second connection, which proves the password, checks the certificate as well.
            qxLdap ldap(s);
            // Called on a new object with no Init, Connect or Bind before it: BindAsUser opens a
            // connection of its own. A correct DN and password must still give 0 when the
            // certificate is refused.
            EXPECT_EQ(ldap.BindAsUser(qxString(Peer("LDAP_PLAIN_DN").c_str()),
                                      qxString(Peer("LDAP_PLAIN_PASSWORD").c_str())),
                      0)
                << ModeName(mode) << " " << c.what;
        }
        qxLdapSettings s;
        Fill(s, mode);
        qxLdap ldap(s);
        // The counterpart with the right CA succeeds, so the refusals above come from the
        // certificate and not from the DN, the password or the server.
        EXPECT_EQ(ldap.BindAsUser(qxString(Peer("LDAP_PLAIN_DN").c_str()), qxString(Peer("LDAP_PLAIN_PASSWORD").c_str())),
                  1)
            << ModeName(mode) << ": " << ldap.GetLastError();
    }
}

TEST_F(LdapTest, CertificateMustNameTheHost)
{
    // The IPv4-mapped IPv6 address reaches 127.0.0.1, but the certificate names 127.0.0.1,
    // ::1 and localhost only.
    const char kMapped[] = "::ffff:127.0.0.1";
    qxLdapSettings plain;
    Fill(plain, qxLdapSettings::Plain);
    plain.host.SetAs(kMapped);
    // Plain mode checks no certificate, so this login tells whether the mapped address works at
    // all. If it does not, the failures expected below would have nothing to do with the name.
    if (Login(plain, "qv-plain", Peer("LDAP_PLAIN_PASSWORD")) != 1)
        GTEST_SKIP() << "127.0.0.1 cannot be reached as " << kMapped << " here";
    const char* const expected[] = {"", "LDAP: Could not establish connection",
                                    "LDAP: Could not StartTLS. Error: -11 Connect error"};
    for (int mode : {qxLdapSettings::LDAPS, qxLdapSettings::StartTLS}) {
        qxLdapSettings s;
        Fill(s, mode);
        s.host.SetAs(kMapped);
        std::string error;
        EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD"), &error), 0) << ModeName(mode);
        EXPECT_EQ(error, expected[mode]) << ModeName(mode);
        // Only the host text changes between the two logins, and both lead to the same server, so
        // the name check alone decides the outcome.
        s.host.SetAs("127.0.0.1");
        EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD"), &error), 1) << ModeName(mode) << ": " << error;
    }
}

// ---------------------------------------------------------------- hostile input

TEST_F(LdapTest, FilterInjectionFindsNobody)
{
    // With the plain user's password, an unescaped "*" would find and prove qv-plain.
    const char* const names[] = {"*", "a)(uid=*", "x\\2a", "qv-p*", "*)(|(uid=*", "qv-plain)(uid=qv-plain"};
    const std::string password = Peer("LDAP_PLAIN_PASSWORD");
    for (int compare : {0, 1}) {
        qxLdapSettings s;
        Fill(s, qxLdapSettings::Plain);
        if (compare)
            UseCompare(s, qxLdapSettings::DigestPlain);
        for (const char* name : names) {
            // A failed login alone would not show where the name was stopped, as it also fails
            // when the password does not fit the entry found. The search is therefore repeated on
            // its own below.
            EXPECT_EQ(Login(s, name, password), 0) << name << " compare " << compare;
            qxLdap ldap(s);
            qxString error;
            // The steps build on one another and must run in this order; && stops at the first
            // that fails, and the ASSERT then prints its error.
            ASSERT_EQ(ldap.Init(error) && ldap.Connect(error) && ldap.Bind(error), 1) << ldap.GetLastError();
            EXPECT_EQ(ldap.SearchUser(qxString(name), error, 0), 0) << name;
            // The text handed back by the search has no full stop, whereas the last error after a
            // failed Login ends in one.
            EXPECT_STREQ(error.GetText(), "LDAP: No search entries found") << name;
        }
    }
}

TEST_F(LdapTest, EmptyPasswordIsRefusedBeforeAnyConnection)
{
    // Because its connections stay in the backlog, this server can tell afterwards whether a
    // client came by, even one that has given up since.
    SilentServer server;
    ASSERT_NE(server.Port(), 0);
    for (int mode : kModes) {
        qxLdapSettings s;
        Fill(s, mode);
        s.port = server.Port();
        std::string error;
        EXPECT_EQ(Login(s, "qv-plain", "", &error), 0) << ModeName(mode);
        EXPECT_EQ(error, "LDAP: Empty password refused");
        qxLdap group(s, qxString(Peer("LDAP_GROUPS_DN").c_str()), qxString("(cn=qv-posix)"));
        EXPECT_EQ(group.Login(qxString("qv-plain"), qxString(""), 1), 0) << ModeName(mode);
        // Covers both logins of this round. As a queued connection is not removed, one made in an
        // earlier mode would show up here too.
        EXPECT_FALSE(server.HasConnection()) << ModeName(mode);
    }
    // Against the real directory too, where an empty simple bind would succeed as anonymous.
    qxLdapSettings s;
    Fill(s, qxLdapSettings::Plain);
    EXPECT_EQ(Login(s, "qv-plain", ""), 0);
    qxLdap ldap(s);
    // Calls the user bind directly, so the refusal is shown to hold there as well and not just at
    // the start of Login.
    EXPECT_EQ(ldap.BindAsUser(qxString(Peer("LDAP_PLAIN_DN").c_str()), qxString("")), 0);
    UseCompare(s, qxLdapSettings::DigestPlain);
    EXPECT_EQ(Login(s, "qv-plain", ""), 0);
}

TEST_F(LdapTest, UnusableSettingsFailAtInit)
{
    // A port of 0 in a row means that the one from Fill is kept. The hosts with a blank or a slash
    // would add a second server or further URL parts if they were pasted into an LDAP URL, and
    // 70000 is above the highest port, 65535.
    struct Case {
        const char* host;
        int mode;
        int port;
    } const cases[] = {
        {"127.0.0.1", 7, 0},
        {"127.0.0.1", -1, 0},
        {"", qxLdapSettings::Plain, 0},
        {"127.0.0.1 ldap://127.0.0.2", qxLdapSettings::Plain, 0},
        {"127.0.0.1/??sub", qxLdapSettings::Plain, 0},
        {"127.0.0.1", qxLdapSettings::Plain, 70000},
    };
    for (const Case& c : cases) {
        qxLdapSettings s;
        // Filled for the plain mode first, and the row's mode is put in afterwards, so the port is
        // a working one even where the mode is invalid.
        Fill(s, qxLdapSettings::Plain);
        s.host.SetAs(c.host);
        s.mode = c.mode;
        if (c.port)
            s.port = c.port;
        std::string error;
        EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD"), &error), 0) << c.host << " " << c.mode;
        EXPECT_EQ(error, "Failed to init LDAP connection") << c.host << " " << c.mode;
    }
    EXPECT_NE(LogText().find("src\\qxldap("), std::string::npos);
    EXPECT_NE(LogText().find("ErrCode:-2 ErrMsg:Failed to init LDAP connection"), std::string::npos) << LogText();
}

// ---------------------------------------------------------------- unreachable servers

TEST_F(LdapTest, StoppedServerIsRefused)
{
    // Nothing listens on this port, so connecting is refused at once and no time-out is involved.
    const int port = qvtest::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    // Indexed by the mode value. StartTLS has a message of its own because its extended operation
    // is the first thing that needs the connection; -1 says the server was not reached, while -11
    // elsewhere stands for a failed handshake.
    const char* const expected[] = {"LDAP: Could not establish connection", "LDAP: Could not establish connection",
                                    "LDAP: Could not StartTLS. Error: -1 Can't contact LDAP server"};
    for (int mode : kModes) {
        qxLdapSettings s;
        Fill(s, mode);
        s.port = port;
        std::string error;
        EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD"), &error), 0) << ModeName(mode);
        EXPECT_EQ(error, expected[mode]) << ModeName(mode);
        qxLdap ldap(s);
        qxString text;
        EXPECT_EQ(ldap.TestConnection(qxString(Peer("LDAP_BASE_DN").c_str()), text), 0);
        // The output text stays empty when the test does not get as far as the search; the cause
        // is then in GetLastError.
        EXPECT_STREQ(text.GetText(), "") << ModeName(mode);
    }
}

TEST_F(LdapTest, SilentServerEndsAtTheTimeOuts)
{
    // A server that accepts the TCP connection and never answers: without the operation and
    // network time-outs each of these would wait for ever.
    SilentServer server;
    ASSERT_NE(server.Port(), 0);
    for (int mode : kModes) {
        qxLdapSettings s;
        Fill(s, mode);
        s.port = server.Port();
        // One second each keeps the test short while still proving that both settings take effect.
        s.networkTimeout = 1;
        s.operationTimeout = 1;
        std::string error;
        EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD"), &error), 0) << ModeName(mode);
        // Only asks for some text, because the step that times out depends on the mode.
        EXPECT_FALSE(error.empty()) << ModeName(mode);
    }

    // StartTLS accepted, then a handshake that never gets an answer. The watchdog shuts the
    // socket down; the unbind that follows must not end the process with SIGPIPE.
    struct sigaction defaultAction{};
    struct sigaction oldAction{};
    // The default action for SIGPIPE ends the process. Setting it explicitly makes the test
    // meaningful even if the signal was being ignored before, which would hide a write to the
    // closed socket.
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaultAction, &oldAction);
    StallAfterStartTls stalling;
    qxLdapSettings s;
    Fill(s, qxLdapSettings::StartTLS);
    s.port = stalling.Port();
    s.networkTimeout = 1;
    s.operationTimeout = 1;
    std::string error;
    EXPECT_EQ(Login(s, "qv-plain", Peer("LDAP_PLAIN_PASSWORD"), &error), 0);
    // Proves that the failure came after the server had agreed to StartTLS, so it was the
    // handshake that ran out of time and not the request before it.
    EXPECT_TRUE(stalling.Answered());
    EXPECT_EQ(error, "LDAP: Could not StartTLS. Error: -11 Connect error");
    // Restores whatever was set before, so that later tests run with the signal handling they
    // started with.
    sigaction(SIGPIPE, &oldAction, nullptr);
}

// ---------------------------------------------------------------- connection test

TEST_F(LdapTest, TestConnection)
{
    qxLdapSettings s;
    Fill(s, qxLdapSettings::LDAPS);
    s.anonymousBinds = 0;
    s.bindDn.SetAs(Peer("LDAP_COMPARE_DN").c_str());
    s.bindPassword.SetAs(Peer("LDAP_COMPARE_PASSWORD").c_str());
    {
        qxLdap ldap(s);
        qxString error;
        // Needs a working service bind and an existing search base; the user's password plays no
        // part in it.
        EXPECT_EQ(ldap.TestConnection(qxString(Peer("LDAP_PEOPLE_DN").c_str()), error), 1) << ldap.GetLastError();
        EXPECT_STREQ(error.GetText(), "");
    }
    {
        qxLdap ldap(s);
        qxString error;
        EXPECT_EQ(ldap.TestConnection(qxString(("ou=nowhere," + Peer("LDAP_BASE_DN")).c_str()), error), 0);
        // A failed search gives the bare description through the parameter, while GetLastError
        // adds the step and the code 32.
        EXPECT_STREQ(error.GetText(), "No such object");
        EXPECT_STREQ(ldap.GetLastError(), "testsearch: Failed to search. Error: 32 No such object");
    }
    s.bindPassword.SetAs("wrong");
    {
        qxLdap ldap(s);
        qxString error;
        EXPECT_EQ(ldap.TestConnection(qxString(Peer("LDAP_PEOPLE_DN").c_str()), error), 0);
        // The bind fails before the search, so the parameter stays empty and only GetLastError
        // tells why.
        EXPECT_STREQ(error.GetText(), "");
        EXPECT_STREQ(ldap.GetLastError(), "LDAP: Failed to bind to the server. Error: 49 Invalid credentials");
    }
}

// ---------------------------------------------------------------- groups

int CompareMechanismFor(const char* user)
{
    // Ignores case because the table also types names in capitals, as in QV-SHA. The answer 0
    // means that no mechanism fits, and the caller skips the row. Names not listed, "*" among
    // them, fall through to the plain mechanism.
    if (strcasecmp(user, "qv-ssha") == 0)
        return 0;
    if (strcasecmp(user, "qv-sha") == 0)
        return qxLdapSettings::DigestSHA;
    if (strcasecmp(user, "qv-md5") == 0)
        return qxLdapSettings::DigestMD5;
    return qxLdapSettings::DigestPlain;
}

TEST_F(LdapTest, GroupMembershipOfEachKind)
{
    const std::string groups = Peer("LDAP_GROUPS_DN");
    const std::string people = Peer("LDAP_PEOPLE_DN");
    const std::string ssha = Peer("LDAP_SSHA_PASSWORD");
    const std::string sha = Peer("LDAP_SHA_PASSWORD");
    const std::string md5 = Peer("LDAP_MD5_PASSWORD");
    const std::string plain = Peer("LDAP_PLAIN_PASSWORD");
    // Passwords are mixed between users on purpose: being in the group must not be enough, and
    // neither must a password that is valid for somebody else. The typed name has to be a member
    // and the password has to be that member's own.
    struct Case {
        const char* what;
        std::string base;
        const char* filter;
        const char* user;
        std::string password;
        int ok;
    } const cases[] = {
        {"member", groups, "(cn=qv-admins)", "qv-ssha", ssha, 1},
        {"member", groups, "(cn=qv-admins)", "QV-SHA", sha, 1},
        {"member, wrong password", groups, "(cn=qv-admins)", "qv-sha", sha + "x", 0},
        {"member with another member's password", groups, "(cn=qv-admins)", "qv-ssha", sha, 0},
        {"not a member", groups, "(cn=qv-admins)", "qv-plain", plain, 0},
        {"member, injected name", groups, "(cn=qv-admins)", "*", ssha, 0},
        {"uniqueMember, bare filter", groups, "cn=qv-operators", "qv-md5", md5, 1},
        {"uniqueMember", groups, "cn=qv-operators", "qv-plain", plain, 1},
        {"uniqueMember with another member's password", groups, "cn=qv-operators", "qv-md5", plain, 0},
        {"not a uniqueMember", groups, "cn=qv-operators", "qv-ssha", ssha, 0},
        {"memberUid", groups, "(cn=qv-posix)", "qv-ssha", ssha, 1},
        {"memberUid", groups, "(cn=qv-posix)", "qv-plain", plain, 1},
        {"memberUid with another member's password", groups, "(cn=qv-posix)", "qv-plain", ssha, 0},
        {"not a memberUid", groups, "(cn=qv-posix)", "qv-sha", sha, 0},
        {"memberUid, injected name", groups, "(cn=qv-posix)", "qv-p*", plain, 0},
        {"no such group", groups, "(cn=qv-nobody)", "qv-ssha", ssha, 0},
        // Entries without membership values: only the typed user's own entry is proved.
        {"no membership values", people, "(objectClass=posixAccount)", "qv-plain", plain, 1},
        {"no membership values, another user's password", people, "(objectClass=posixAccount)", "qv-sha", plain, 0},
        {"no membership values, outside the filter", people, "(sn=Plain)", "qv-sha", sha, 0},
        {"no membership values, injected name", people, "(objectClass=posixAccount)", "*", plain, 0},
    };
    // Every row runs in bind mode first and then in compare mode, and both must give the same
    // answer, apart from the rows skipped below.
    for (int compare : {0, 1}) {
        for (const Case& c : cases) {
            qxLdapSettings s;
            Fill(s, qxLdapSettings::StartTLS);
            if (compare) {
                // Compare mode proves by the stored form, so each user is checked with the
                // mechanism of the password stored for the name typed ({SSHA} has none).
                const int mechanism = CompareMechanismFor(c.user);
                // Leaves out the qv-ssha rows in compare mode only; they were already checked in
                // the bind round.
                if (!mechanism)
                    continue;
                // The mechanism follows the name typed and not the password, so a row with another
                // member's password still fails because of the password itself.
                UseCompare(s, mechanism);
            }
            std::string error;
            EXPECT_EQ(GroupLogin(s, c.base, c.filter, c.user, c.password, &error), c.ok)
                << c.what << " (" << c.user << ", compare " << compare << "): " << error;
        }
    }
}

TEST_F(LdapTest, GroupSearchReportsTheMembershipAttribute)
{
    struct Case {
        const char* filter;
        const char* attribute;
        size_t members;
    } const cases[] = {
        {"(cn=qv-admins)", "member", 2},
        {"(cn=qv-operators)", "uniqueMember", 2},
        {"(cn=qv-posix)", "memberUid", 2},
        {"(ou=groups)", "", 0},
    };
    for (const Case& c : cases) {
        qxLdapSettings s;
        Fill(s, qxLdapSettings::Plain);
        // Searches from the base of the whole directory and not from the groups branch, so that
        // the last row can find the entry ou=groups itself.
        qxLdap ldap(s, qxString(Peer("LDAP_BASE_DN").c_str()), qxString(c.filter));
        qxString error;
        // SearchUser needs a bound connection, so the three steps that Login would otherwise take
        // are done here by hand.
        ASSERT_EQ(ldap.Init(error) && ldap.Connect(error) && ldap.Bind(error), 1) << ldap.GetLastError();
        // With 1 as the last argument the search uses the group filter of the object; the user
        // name is arbitrary and does not affect the result.
        EXPECT_EQ(ldap.SearchUser(qxString("ignored"), error, 1), 1) << c.filter;
        // An entry without membership values is still a successful search, and the attribute name
        // is then an empty string. The spelling is compared exactly, so "uniqueMember" must keep
        // its capital.
        EXPECT_STREQ(ldap.GetMembershipAttribute(), c.attribute) << c.filter;
    }
}

}  // namespace
