// qxSshSession against the OpenSSH test peer: the authentication methods, key handling from
// memory, host keys trusted on first use and refused when changed.
#include "src/qxsshsession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/qxlogger.h"
#include "src/qxsftp.h"
#include "src/qxsshchannel.h"
#include "tests/common/testenv.h"
#include "tests/src/qxsshtest.h"

namespace {

using qvtest::Peer;

// Every file under dir (recursively) whose name starts with "QRV".
void FindKeyFiles(const std::string& dir, std::vector<std::string>& found) {
    // Each entry is tested with its full path, and directories are searched in turn, so a matching
    // file is found at any depth. The results are appended to found, which the caller passes in
    // empty.
    for (const std::string& name : qvtest::ListDir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link to a directory is not entered and a link
        // cycle cannot make the recursion endless. An entry that has gone since it was listed is
        // passed over.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            FindKeyFiles(path, found);
        else if (name.compare(0, 3, "QRV") == 0)
            found.push_back(path);
    }
}

class SshSessionTest : public ::testing::Test {
protected:
    // TMPDIR is pointed at a directory of this test before a session exists, so that the search at
    // the end of the authentication test sees what the session code would have put there. The old
    // value is copied into a string because setenv may invalidate the pointer getenv returned.
    void SetUp() override {
        logger_.SetPath(logDir_.File("test.log").c_str());
        // Temporary files of this process, if any were made, would land here.
        savedTmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", tmpDir_.Path().c_str(), 1);
    }
    // An unset TMPDIR was saved as "" and is therefore unset again here, not set to an empty
    // value.
    void TearDown() override {
        if (savedTmp_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", savedTmp_.c_str(), 1);
        // The mask is static and outlives the session objects. An ASSERT that leaves the
        // authentication loop early skips the reset there, so it is put back here too before the
        // next test runs.
        qxSshSession::SetAuthMethodMaskForTest(qxSshSession::AllAuthMethods);
    }
    // The file is read anew on each call and holds what earlier cases of the same test logged, so
    // a check that a text is absent covers the whole test up to that point.
    std::string Log() const { return qvtest::ReadFile(logDir_.File("test.log")); }

    // Members are destroyed in reverse order, so the logger goes before the directory its file
    // lies in. Keep logDir_ above logger_.
    qvssh::TempDir logDir_;
    qvssh::TempDir tmpDir_;
    std::string savedTmp_;
    qvssh::KnownHostsScope knownHosts_;
    qxLogger logger_{"Test"};
};

// One row of the login table. A row is a success case when failure is null; otherwise the error
// text has to begin with failure, and what follows the prefix is left open because it carries the
// reason.
struct AuthCase {
    const char* name;
    const char* userKey;  // peers.env key of the user name
    int authType;         // qxSshParams::AuthPassword or AuthKey
    // The texts are made by functions so that a key is read or re-encrypted when its own case
    // runs, after the check for an optional peer key, and not while the table is built.
    std::function<std::string()> secret;      // password or key text
    std::function<std::string()> passphrase;  // key passphrase
    int methodMask;       // methods the client may use
    const char* failure;  // expected message prefix, null when the login succeeds
    const char* optionalPeerKey;  // a peers.env key without which the case is skipped
};

std::string PeerText(const char* key) { return Peer(key); }
std::string FileOf(const char* key) { return qvtest::ReadFile(Peer(key)); }
std::string Empty() { return ""; }

// This clears the password bit and leaves the other methods on. With the same account and secret
// the client then has to get in through keyboard-interactive, which it would not reach if the
// password method had already settled the login.
const int kNoPassword = ~SSH_AUTH_METHOD_PASSWORD;

std::vector<AuthCase> AuthCases() {
    const int all = qxSshSession::AllAuthMethods;
    const std::string ed = "SSH_ED25519_PASSPHRASE";
    // The key failures come in two kinds. "Could not get private key" means the text could not be
    // turned into a key with that passphrase, while "Offering Public Key Failed" needs a
    // well-formed key which the server then turns down. The last row therefore generates a real
    // Ed25519 key.
    return {
        {"password", "SSH_PASSWORD_USER", 0, [] { return PeerText("SSH_PASSWORD"); }, Empty, all, nullptr, nullptr},
        {"wrong password", "SSH_PASSWORD_USER", 0, [] { return std::string("not-the-password"); }, Empty, all,
         "SshConnectAuthorize: Authentication by password failed -- ", nullptr},
        {"keyboard-interactive, one prompt without echo", "SSH_PASSWORD_USER", 0,
         [] { return PeerText("SSH_PASSWORD"); }, Empty, kNoPassword, nullptr, nullptr},
        {"keyboard-interactive, wrong answer", "SSH_PASSWORD_USER", 0,
         [] { return std::string("not-the-password"); }, Empty, kNoPassword,
         "SshConnectAuthorize: Authentication by keyboard interactive failed -- ", nullptr},
        {"none accepted", "SSH_NONE_USER", 0, Empty, Empty, all, nullptr, "SSH_NONE_USER"},
        {"password against a key-only account", "SSH_KEY_USER", 0, [] { return PeerText("SSH_PASSWORD"); }, Empty,
         all, "SshConnectAuthorize: No supported authentication method found -- ", nullptr},
        {"RSA key", "SSH_KEY_USER", 1, [] { return FileOf("SSH_RSA_KEY"); }, Empty, all, nullptr, nullptr},
        {"RSA key with passphrase", "SSH_KEY_USER", 1,
         [] { return qvssh::Reencrypt(FileOf("SSH_RSA_KEY"), "", "rsa-pass-1"); },
         [] { return std::string("rsa-pass-1"); }, all, nullptr, nullptr},
        {"Ed25519 key with passphrase", "SSH_KEY_USER", 1, [] { return FileOf("SSH_ED25519_KEY"); },
         [] { return PeerText("SSH_ED25519_PASSPHRASE"); }, all, nullptr, nullptr},
        {"Ed25519 key without passphrase", "SSH_KEY_USER", 1,
         [] { return qvssh::Reencrypt(FileOf("SSH_ED25519_KEY"), Peer("SSH_ED25519_PASSPHRASE"), ""); }, Empty, all,
         nullptr, nullptr},
        {"Ed25519 key, wrong passphrase", "SSH_KEY_USER", 1, [] { return FileOf("SSH_ED25519_KEY"); },
         [] { return std::string("wrong-pass"); }, all, "SshConnectAuthorize: Could not get private key -- ",
         nullptr},
        {"RSA key, passphrase missing", "SSH_KEY_USER", 1,
         [] { return qvssh::Reencrypt(FileOf("SSH_RSA_KEY"), "", "rsa-pass-1"); }, Empty, all,
         "SshConnectAuthorize: Could not get private key -- ", nullptr},
        {"not a key", "SSH_KEY_USER", 1, [] { return std::string("-----BEGIN NOTHING-----\nabc\n"); }, Empty, all,
         "SshConnectAuthorize: Could not get private key -- ", nullptr},
        {"a key the account does not know", "SSH_KEY_USER", 1,
         [] { return qvssh::NewKeyText(SSH_KEYTYPE_ED25519, 0); }, Empty, all,
         "SshConnectAuthorize: Offering Public Key Failed -- ", nullptr},
    };
}

TEST_F(SshSessionTest, AuthenticationTable) {
    QV_REQUIRE_PEER("ssh");
    for (const AuthCase& c : AuthCases()) {
        SCOPED_TRACE(c.name);
        // The case is left out with a printed line and continue, because GTEST_SKIP would return
        // from the test and drop the remaining rows.
        if (c.optionalPeerKey && Peer(c.optionalPeerKey).empty()) {
            std::printf("[ SKIPPED  ] case \"%s\": peers.env has no %s\n", c.name, c.optionalPeerKey);
            continue;
        }
        // The mask has to be in place before SshConnectAuthorize chooses its methods.
        qxSshSession::SetAuthMethodMaskForTest(c.methodMask);
        const std::string secret = c.secret();
        const std::string passphrase = c.passphrase();
        // An empty key text would also fail to load, so a broken fixture could pass as the
        // expected "Could not get private key". Stopping here keeps those cases honest.
        if (c.authType == 1) {
            ASSERT_FALSE(secret.empty()) << "could not make the key text";
        }

        qxSshParams params;
        params.SetHost(qvssh::Host());
        params.SetPort(qvssh::Port());
        params.SetUser(Peer(c.userKey).c_str());
        if (c.authType == 1) {
            params.SetKeyAuth();
            params.SetPrivateKey(secret.c_str());
            params.SetPassphrase(passphrase.c_str());
        } else {
            params.SetPasswordAuth();
            params.SetPassword(secret.c_str());
        }
        params.SetTimeout(20);

        // A new session for each case keeps the error text and connection state of one row out of
        // the next.
        qxSshSession session(&logger_, "ssh-peer");
        const int ok = session.SshConnectAuthorize(params);
        if (!c.failure) {
            EXPECT_EQ(ok, 1) << session.GetErrorText();
            EXPECT_TRUE(session.IsConnected());
            EXPECT_STREQ(session.GetErrorText(), "");
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_FALSE(session.IsConnected());
            // rfind with position 0 can match at index 0 alone, so the result is 0 exactly when
            // the message starts with the prefix. The other prefix checks in these tests work the
            // same way.
            EXPECT_EQ(std::string(session.GetErrorText()).rfind(c.failure, 0), 0u) << session.GetErrorText();
            // The log must hold the complete error text, reason included, and the next check wants
            // the server name given to the constructor in front of the source location.
            EXPECT_NE(Log().find(session.GetErrorText()), std::string::npos);
            EXPECT_NE(Log().find("[Server: ssh-peer] src\\qxsshsession("), std::string::npos);
        }
        qxSshSession::SetAuthMethodMaskForTest(qxSshSession::AllAuthMethods);
    }
    // Secrets never reach the log, and key material never reaches the disk.
    EXPECT_EQ(Log().find(Peer("SSH_PASSWORD")), std::string::npos);
    EXPECT_EQ(Log().find(Peer("SSH_ED25519_PASSPHRASE")), std::string::npos);
    // These words stand in the header line of PEM and OpenSSH private keys, so one search covers
    // the RSA and Ed25519 texts used above.
    EXPECT_EQ(Log().find("PRIVATE KEY"), std::string::npos);
    std::vector<std::string> keyFiles;
    FindKeyFiles(tmpDir_.Path(), keyFiles);
    // front() is safe to write here because the streamed part of the macro is evaluated only when
    // the expectation fails, and then the list is not empty.
    EXPECT_TRUE(keyFiles.empty()) << keyFiles.front();
}

TEST_F(SshSessionTest, ConnectFailuresAndTimeouts) {
    QV_REQUIRE_PEER("ssh");
    // A time-out below 1 means 30 seconds.
    {
        qxSshSession session;
        // The last argument is the time-out in seconds. 0 is below 1, so GetTimeout must report 30
        // afterwards.
        ASSERT_EQ(session.ConnectWithPassword(qvssh::Host(), qvssh::Port(), Peer("SSH_PASSWORD_USER").c_str(),
                                              Peer("SSH_PASSWORD").c_str(), 0),
                  1)
            << session.GetErrorText();
        EXPECT_EQ(session.GetTimeout(), 30);
        EXPECT_GE(session.GetSocket(), 0);
        EXPECT_STREQ(session.GetServerName(), nullptr);
    }
    // Nothing listens on the port: the connect fails with the library's reason, no session left.
    {
        qxSshSession session(&logger_, nullptr);
        EXPECT_EQ(session.ConnectWithPassword(qvssh::Host(), 1, "nobody", "x", 5), 0);
        EXPECT_EQ(std::string(session.GetErrorText()).rfind("SshConnect: Error while connecting to ssh server -- ", 0),
                  0u)
            << session.GetErrorText();
        EXPECT_FALSE(session.IsConnected());
        // After a failed connect the socket reads -1, whereas the connected session above gives a
        // descriptor of 0 or more.
        EXPECT_EQ(session.GetSocket(), -1);
        EXPECT_NE(Log().find("src\\qxsshsession("), std::string::npos);
        // The session was given a null server name, so its log lines carry no server tag. The
        // block above passes no logger, which leaves this failure as the one session logging to
        // this test's file.
        EXPECT_EQ(Log().find("[Server: "), std::string::npos);
    }
    // A second connect on the same object replaces the first session.
    {
        qxSshSession session;
        // The second call comes without a Disconnect between. It has to succeed by itself, and one
        // Disconnect is then enough to leave the object unconnected.
        ASSERT_EQ(qvssh::ConnectKeyUser(session), 1) << session.GetErrorText();
        ASSERT_EQ(qvssh::ConnectKeyUser(session), 1) << session.GetErrorText();
        session.Disconnect();
        EXPECT_FALSE(session.IsConnected());
    }
}

// A host is trusted on first use: its key goes to "known_hosts" in the configuration directory.
TEST_F(SshSessionTest, FirstConnectAddsHostKeyToConfigDirectory) {
    QV_REQUIRE_PEER("ssh");
    qvssh::TempDir appData;
    // The value is copied before setenv can invalidate the pointer. After that, saved serves just
    // as a flag at the end, telling a variable that was unset from one that was empty.
    const char* saved = getenv("QORVAL_APPDATA");
    const std::string savedValue = saved ? saved : "";
    setenv("QORVAL_APPDATA", appData.Path().c_str(), 1);
    // With the path override cleared, GetKnownHostsPath works the file out from the configuration
    // directory. The variable set just before must already be in place, or the lookup would lead
    // to the user's own file.
    qxSshSession::SetKnownHostsPathForTest(nullptr);

    qxString path;
    ASSERT_EQ(qxSshSession::GetKnownHostsPath(path), 1);
    const std::string file = path.GetText();
    EXPECT_EQ(file, appData.Path() + "/Drevon/Qorval/known_hosts");
    const std::string hostPort = "[127.0.0.1]:" + std::to_string(qvssh::Port());

    std::string fingerprint;
    // Round 0 meets an empty configuration directory and stores the key. Round 1 finds the stored
    // line, must see the same fingerprint and must not write the key again.
    for (int round = 0; round < 2; ++round) {
        qxSshSession session(&logger_, "tofu");
        ASSERT_EQ(qvssh::ConnectKeyUser(session), 1) << session.GetErrorText();
        if (round == 0) fingerprint = session.GetHostKeyFingerprint();
        EXPECT_EQ(session.GetHostKeyFingerprint(), fingerprint);
    }
    EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u);
    // The server has two host keys and the key exchange settles which one is presented, so either
    // fingerprint is accepted.
    EXPECT_TRUE(fingerprint == qvssh::Fingerprint(Peer("SSH_HOST_ED25519_PUB")) ||
                fingerprint == qvssh::Fingerprint(Peer("SSH_HOST_RSA_PUB")))
        << fingerprint;

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and keeps the permission and special bits.
    // 0600 means that the owner alone can read and write the file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = qvtest::ReadFile(file);
    EXPECT_EQ(text.rfind(hostPort + " ", 0), 0u) << text;
    // The first newline has to be the last character, which means exactly one line. For a text of
    // 100 characters find must give 99; a second line would put the first newline earlier.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "the second connect must not add a line: " << text;
    // OpenSSH's own tools read the file.
    const std::string command = "ssh-keygen -F '" + hostPort + "' -f '" + file + "' >/dev/null 2>&1";
    // ssh-keygen -F ends with status 0 when it finds the host, so this checks the name format and
    // the key line with a reader other than the code under test.
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(Log().find("Trusted on first use"), std::string::npos);

    if (saved)
        setenv("QORVAL_APPDATA", savedValue.c_str(), 1);
    else
        unsetenv("QORVAL_APPDATA");
}

// A key that differs from the kept one is refused; the message names host, port and the key
// the server now presents. The kept line stays as it was.
TEST_F(SshSessionTest, ChangedHostKeyIsRefused) {
    QV_REQUIRE_PEER("ssh");
    const std::string hostPort = "[127.0.0.1]:" + std::to_string(qvssh::Port());
    // The fingerprints come from the server's public keys and not from a session, so the
    // comparison below does not depend on what the refused session reports about itself.
    const std::string edPrint = qvssh::Fingerprint(Peer("SSH_HOST_ED25519_PUB"));
    const std::string rsaPrint = qvssh::Fingerprint(Peer("SSH_HOST_RSA_PUB"));
    struct Case {
        const char* name;
        enum ssh_keytypes_e keptType;
        // An Ed25519 key has a fixed size, so 0 is passed for it; RSA needs the bit count.
        int bits;
        // When the kept key is of a type the server also has, the server's key of that same type
        // is expected. For the ECDSA line there is no such key, so the check is limited to one of
        // the two known fingerprints.
        std::string expected;  // fingerprint in the message; "" when either host key may be shown
    } cases[] = {
        {"another Ed25519 key", SSH_KEYTYPE_ED25519, 0, edPrint},
        {"another RSA key", SSH_KEYTYPE_RSA, 2048, rsaPrint},
        {"a key of a type the server does not have", SSH_KEYTYPE_ECDSA_P256, 256, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The line has the form "[host]:port type key". It names the right server but carries a
        // freshly generated key, so the session finds an entry for the host and the key does not
        // match.
        const std::string kept = hostPort + " " + qvssh::NewPublicKeyLine(c.keptType, c.bits) + "\n";
        // The file is overwritten for each case. A line left from the case before would be another
        // kept key for the same host and blur which one caused the refusal.
        ASSERT_TRUE(qvtest::WriteFileAtomic(knownHosts_.File(), kept));

        qxSshSession session(&logger_, "changed");
        EXPECT_EQ(qvssh::ConnectKeyUser(session), 0);
        EXPECT_FALSE(session.IsConnected());
        EXPECT_EQ(session.HostKeyRefused(), 1);
        const std::string message = session.GetErrorText();
        EXPECT_EQ(message.rfind("SshConnect: Host key verification failed -- ", 0), 0u) << message;
        EXPECT_NE(message.find("host 127.0.0.1, port " + std::to_string(qvssh::Port())), std::string::npos)
            << message;
        // The fingerprint stays readable after the refusal, which lets a caller show the user the
        // key the server presented.
        const std::string shown = session.GetHostKeyFingerprint();
        if (!c.expected.empty()) {
            EXPECT_EQ(shown, c.expected);
        }
        EXPECT_TRUE(shown == edPrint || shown == rsaPrint) << shown;
        EXPECT_NE(message.find(shown), std::string::npos) << message;
        EXPECT_NE(message.find(knownHosts_.File()), std::string::npos) << message;
        // A refusal must not replace or add to the kept line; otherwise the next connect would
        // accept the changed key without a word.
        EXPECT_EQ(qvtest::ReadFile(knownHosts_.File()), kept);

        // SFTP stands on the session: nothing to start on a refused one.
        qxSftp sftp(&session);
        EXPECT_EQ(sftp.SftpStart(), 0);
    }
    EXPECT_NE(Log().find("Host key verification failed"), std::string::npos);

    // Once the line is removed, the next connect trusts the key again.
    ASSERT_TRUE(qvtest::WriteFileAtomic(knownHosts_.File(), ""));
    // With the file empty the host counts as unknown again, so this connect follows the first-use
    // path and succeeds.
    qxSshSession session;
    EXPECT_EQ(qvssh::ConnectKeyUser(session), 1) << session.GetErrorText();
}

// The server's own key really changes (the second sshd, given new keys by tools/testenv/ssh-rehost):
// the key kept on first use refuses it for every login method and for SFTP; the message names host,
// port and the key the server now has. Removing the line trusts the new key.
TEST_F(SshSessionTest, ReplacedHostKeyIsRefused) {
    QV_REQUIRE_PEER("ssh");
    // A port of 0 means the second server is not configured. The test needs a server of its own
    // because it replaces host keys, which would upset tests that use the main one.
    const int port = qvssh::RehostPort();
    if (!port) GTEST_SKIP() << "peers.env has no SSH_REHOST (the second sshd); run tools/testenv/start";
    // The lock is held until the test returns, from before the first connect to the last one, so
    // that another holder cannot change the server's keys between storing a key and checking it.
    qvssh::RehostLock lock;
    ASSERT_TRUE(lock.Held()) << "cannot lock " << Peer("SSH_REHOST_LOCK");
    const std::string hostPort = "[127.0.0.1]:" + std::to_string(port);

    std::string oldPrint;
    {
        qxSshSession session(&logger_, "rehost");
        ASSERT_EQ(qvssh::ConnectKeyUser(session, port), 1) << session.GetErrorText();
        oldPrint = session.GetHostKeyFingerprint();
    }
    // This copy of the line written on first use is compared with the file again after the refused
    // logins.
    const std::string kept = qvtest::ReadFile(knownHosts_.File());
    ASSERT_EQ(kept.rfind(hostPort + " ", 0), 0u) << kept;

    std::string error;
    ASSERT_TRUE(qvssh::Rehost(&error)) << error;
    // The new public keys are read after Rehost, since they are the ones the refused sessions have
    // to report.
    const std::string edPrint = qvssh::Fingerprint(Peer("SSH_REHOST_HOST_ED25519_PUB"));
    const std::string rsaPrint = qvssh::Fingerprint(Peer("SSH_REHOST_HOST_RSA_PUB"));
    // If either new key equalled the old one, the server could present a key that still matches
    // the kept line and the refusals below would prove nothing.
    ASSERT_NE(edPrint, oldPrint);
    ASSERT_NE(rsaPrint, oldPrint);

    const std::string key = qvtest::ReadFile(Peer("SSH_RSA_KEY"));
    // Both lambdas capture by reference and are called within this function, while port and key
    // are still alive. The expected message begins with SshConnect, so the login fails at the host
    // key, before the method or its credentials matter.
    const std::function<int(qxSshSession&)> connects[] = {
        [&](qxSshSession& s) {
            return s.ConnectWithKey(qvssh::Host(), port, Peer("SSH_KEY_USER").c_str(), "", key.c_str(), "", 20);
        },
        [&](qxSshSession& s) {
            return s.ConnectWithPassword(qvssh::Host(), port, Peer("SSH_PASSWORD_USER").c_str(),
                                         Peer("SSH_PASSWORD").c_str(), 20);
        },
    };
    for (const auto& connect : connects) {
        qxSshSession session(&logger_, "rehost");
        EXPECT_EQ(connect(session), 0);
        EXPECT_FALSE(session.IsConnected());
        EXPECT_EQ(session.HostKeyRefused(), 1);
        const std::string message = session.GetErrorText();
        EXPECT_EQ(message.rfind("SshConnect: Host key verification failed -- ", 0), 0u) << message;
        EXPECT_NE(message.find("host 127.0.0.1, port " + std::to_string(port)), std::string::npos) << message;
        const std::string shown = session.GetHostKeyFingerprint();
        EXPECT_TRUE(shown == edPrint || shown == rsaPrint) << shown;
        EXPECT_NE(message.find(shown), std::string::npos) << message;
        // The message must show the key the server has now. Naming the stored fingerprint would
        // mislead a user who compares it with the server's.
        EXPECT_EQ(message.find(oldPrint), std::string::npos) << message;

        qxSftp sftp(&session);
        EXPECT_EQ(sftp.SftpStart(), 0);
    }
    EXPECT_EQ(qvtest::ReadFile(knownHosts_.File()), kept);

    ASSERT_TRUE(qvtest::WriteFileAtomic(knownHosts_.File(), ""));
    qxSshSession session(&logger_, "rehost");
    ASSERT_EQ(qvssh::ConnectKeyUser(session, port), 1) << session.GetErrorText();
    EXPECT_TRUE(session.GetHostKeyFingerprint() == edPrint || session.GetHostKeyFingerprint() == rsaPrint)
        << session.GetHostKeyFingerprint();
    qxSftp sftp(&session);
    // SFTP starting here is the counterpart of the failures above: those came from the refused key
    // and not from the account or the server's SFTP set-up.
    EXPECT_EQ(sftp.SftpStart(), 1) << sftp.GetErrorText();
}

// An SSH server of the test's own on 127.0.0.1, at a port the system chooses and with a host key
// made for it, that offers keyboard-interactive only. It serves one connection: each attempt is
// asked the given rounds of prompts, and succeeds when every answer was the password. Every
// answer that arrives is recorded, so a test can tell what the client sent.
struct KbdIntPrompt {
    const char* text;
    bool echo;
};
using KbdIntRound = std::vector<KbdIntPrompt>;

// The constructor starts one thread that accepts a client and answers its login attempts. Finish
// joins that thread, and error_, answers_ and accepted_ are read after the join without a lock.
// What the two threads share while both run is stop_, which is atomic, and connection_, which
// mutex_ guards.
class KbdIntServer {
public:
    // A failure in the constructor does not throw. It leaves port_ at 0, fills error_ and starts
    // no thread, so a test checks Port first and can then call Finish for the reason.
    KbdIntServer(std::vector<KbdIntRound> rounds, std::string password)
        : rounds_(std::move(rounds)), password_(std::move(password)) {
        // The port in addr stays 0, so bind picks a free one and getsockname writes the chosen
        // number back into addr. The socket listens before the constructor returns, so a client
        // may connect before the thread has begun to wait.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error_ = "cannot listen on 127.0.0.1";
            return;
        }
        bind_ = ssh_bind_new();
        // Keeps libssh from reading the machine's own server configuration files, which could
        // change the methods or algorithms the test counts on.
        bool processConfig = false;
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
        ssh_key hostKey = nullptr;
        // The bind keeps the key and frees it with itself.
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &hostKey) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, hostKey) != SSH_OK) {
            ssh_key_free(hostKey);
            error_ = "cannot make the host key";
            return;
        }
        port_ = ntohs(addr.sin_port);
        // The thread starts last because Serve uses bind_ and listener_ at once, and both must be
        // complete by then.
        thread_ = std::thread([this] { Serve(); });
    }
    // Setting stop_ ends the wait for a client, and shutdown wakes a thread blocked reading from
    // one. The join must come before the bind and the listener are released, since the thread uses
    // both.
    ~KbdIntServer() {
        stop_ = true;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        if (bind_) ssh_bind_free(bind_);
        if (listener_ >= 0) ::close(listener_);
    }
    KbdIntServer(const KbdIntServer&) = delete;
    KbdIntServer& operator=(const KbdIntServer&) = delete;

    int Port() const { return port_; }
    // Waits until the connection has ended; "" when the server worked, else what failed.
    std::string Finish() {
        if (thread_.joinable()) thread_.join();
        return error_;
    }
    // Read after Finish: the answers of every round answered, and whether a login succeeded.
    const std::vector<std::vector<std::string>>& Answers() const { return answers_; }
    bool Accepted() const { return accepted_; }

private:
    void Serve() {
        // The wait is cut into slices of 100 ms so that stop_ is noticed soon; 300 slices make the
        // limit of 30 seconds. After a time-out revents is 0, so accept is not called and fd
        // becomes -1.
        pollfd p{listener_, POLLIN, 0};
        for (int waited = 0; !stop_ && waited < 30000; waited += 100)
            if (::poll(&p, 1, 100) == 1) break;
        const int fd = (p.revents & POLLIN) ? ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) {
            error_ = "no client connected";
            return;
        }
        {
            // Publishing the descriptor lets the destructor shut the connection down while this
            // thread is blocked in libssh.
            std::lock_guard<std::mutex> hold(mutex_);
            connection_ = fd;
        }
        ssh_session session = ssh_new();
        // The time-out is in seconds and bounds the server's own waits, so a client that goes
        // silent does not hold the thread for good.
        long timeout = 20;
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
        if (ssh_bind_accept_fd(bind_, session, fd) != SSH_OK) {
            error_ = std::string("accept: ") + ssh_get_error(bind_);
            ::close(fd);
        } else if (ssh_handle_key_exchange(session) != SSH_OK) {
            error_ = std::string("key exchange: ") + ssh_get_error(session);
        } else {
            ssh_set_auth_methods(session, SSH_AUTH_METHOD_INTERACTIVE);
            Authenticate(session);
            ssh_disconnect(session);
        }
        {
            // The descriptor is withdrawn before ssh_free closes it. Otherwise the destructor
            // could call shutdown on a number the system has already given to something else.
            std::lock_guard<std::mutex> hold(mutex_);
            connection_ = -1;
        }
        ssh_free(session);  // closes the connection
    }

    // Runs until ssh_message_get returns null, which happens when the client has gone. round is
    // the index of the round waiting for answers. With rounds of two prompts and one, the request
    // asks round 0, two answers move it to 1, one answer moves it to 2, and since 2 equals
    // rounds_.size() the attempt is decided.
    void Authenticate(ssh_session session) {
        size_t round = 0;
        bool allPassword = true;
        while (ssh_message message = ssh_message_get(session)) {
            if (ssh_message_type(message) == SSH_REQUEST_AUTH &&
                ssh_message_subtype(message) == SSH_AUTH_METHOD_INTERACTIVE) {
                if (ssh_message_auth_kbdint_is_response(message)) {
                    std::vector<std::string> got;
                    for (int i = 0; i < ssh_userauth_kbdint_getnanswers(session); ++i) {
                        const char* answer = ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i));
                        got.push_back(answer ? answer : "");
                        allPassword = allPassword && got.back() == password_;
                    }
                    // A client that sends too few or too many answers fails even if each one was
                    // the password. The size is compared before round moves on, because the
                    // answers belong to the round just asked. A round without prompts passes with
                    // no answers.
                    allPassword = allPassword && got.size() == rounds_[round].size();
                    answers_.push_back(got);
                    ++round;
                } else {
                    round = 0;  // a new attempt
                    allPassword = true;
                }
                // A wrong answer does not cut the attempt short: the remaining rounds are still
                // asked, and allPassword decides after the last one.
                if (round < rounds_.size()) {
                    Ask(message, rounds_[round]);
                } else if (allPassword) {
                    accepted_ = true;
                    ssh_message_auth_reply_success(message, 0);
                } else {
                    // The default reply refuses the request. The loop goes on, so the client may
                    // start a new attempt on the same connection.
                    ssh_message_reply_default(message);
                }
            } else {
                ssh_message_reply_default(message);  // "none" and the rest: refused
            }
            ssh_message_free(message);
        }
    }

    static void Ask(ssh_message message, const KbdIntRound& prompts) {
        // The array holds pointers to the prompt texts, not copies; the rounds outlive the call.
        // The echo flags are a vector of char because libssh wants a char array, which
        // vector<bool> cannot provide.
        std::vector<const char*> texts;
        std::vector<char> echo;
        for (const KbdIntPrompt& prompt : prompts) {
            texts.push_back(prompt.text);
            echo.push_back(prompt.echo ? 1 : 0);
        }
        ssh_message_auth_interactive_request(message, "Qorval test", "Answer the prompts",
                                             static_cast<unsigned>(prompts.size()), texts.data(), echo.data());
    }

    std::vector<KbdIntRound> rounds_;
    std::string password_;
    int listener_ = -1;
    int port_ = 0;
    ssh_bind bind_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    int connection_ = -1;
    std::string error_;
    std::vector<std::vector<std::string>> answers_;
    bool accepted_ = false;
};

// Keyboard-interactive: every prompt without echo is answered with the password; a prompt with
// echo is never answered, and the attempt fails at once with the keyboard-interactive message.
TEST_F(SshSessionTest, KeyboardInteractivePrompts) {
    const std::string password = "Kbd-int-pw1";
    const std::vector<std::string> one{password};
    // In the rows with an echo prompt, answers shows how far the client went. A round that mixes
    // hidden and echo prompts is expected to leave nothing at all, not even the hidden prompt's
    // answer, while a hidden round completed earlier stays recorded.
    struct Case {
        const char* name;
        std::vector<KbdIntRound> rounds;
        bool accepted;
        std::vector<std::vector<std::string>> answers;  // what the server receives, round by round
    } cases[] = {
        {"one prompt without echo", {{{"Password: ", false}}}, true, {one}},
        {"two prompts, then another round",
         {{{"Password: ", false}, {"Token: ", false}}, {{"Password again: ", false}}},
         true,
         {{password, password}, one}},
        {"a round without prompts first", {{}, {{"Password: ", false}}}, true, {{}, one}},
        {"one prompt with echo", {{{"Login: ", true}}}, false, {}},
        {"a prompt with echo after one without", {{{"Password: ", false}, {"Code: ", true}}}, false, {}},
        {"a prompt with echo in the second round", {{{"Password: ", false}}, {{"Name: ", true}}}, false, {one}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each server has a key of its own; a port seen before must not look like a changed key.
        ASSERT_TRUE(qvtest::WriteFileAtomic(knownHosts_.File(), ""));
        KbdIntServer server(c.rounds, password);
        ASSERT_GT(server.Port(), 0) << server.Finish();

        qxSshParams params;
        params.SetHost("127.0.0.1");
        params.SetPort(server.Port());
        params.SetUser("qvtest_kbdint");
        params.SetPasswordAuth();
        params.SetPassword(password.c_str());
        params.SetTimeout(20);
        {
            // The session lives in an inner scope so that it is gone before Finish is called. The
            // server thread ends when the connection does, and joining it with the client still
            // connected would wait for the server's time-out.
            qxSshSession session(&logger_, "kbdint");
            const int ok = session.SshConnectAuthorize(params);
            if (c.accepted) {
                EXPECT_EQ(ok, 1) << session.GetErrorText();
                EXPECT_STREQ(session.GetErrorText(), "");
            } else {
                EXPECT_EQ(ok, 0);
                EXPECT_FALSE(session.IsConnected());
                const std::string message = session.GetErrorText();
                EXPECT_EQ(message.rfind("SshConnectAuthorize: Authentication by keyboard interactive failed -- ", 0),
                          0u)
                    << message;
                EXPECT_NE(Log().find("[Server: kbdint] src\\qxsshsession("), std::string::npos);
                EXPECT_NE(Log().find(message), std::string::npos);
            }
        }
        ASSERT_EQ(server.Finish(), "");
        EXPECT_EQ(server.Accepted(), c.accepted);
        // Comparing what the server received, and not just the login result, proves that a prompt
        // with echo was never sent the password.
        EXPECT_EQ(server.Answers(), c.answers);
    }
    EXPECT_EQ(Log().find(password), std::string::npos);
}

// A server that stops answering holds no call longer than the session's time-out.
TEST_F(SshSessionTest, HungServerTimesOut) {
    QV_REQUIRE_PEER("ssh");
    const std::string key = qvtest::ReadFile(Peer("SSH_RSA_KEY"));
    const std::string user = Peer("SSH_KEY_USER");
    {
        // Silent from the start: the connect gives up.
        qvssh::FreezableProxy proxy(qvssh::Port());
        ASSERT_GT(proxy.Port(), 0);
        // Frozen before the connect, so the client waits for a server that says nothing. The last
        // argument of ConnectWithKey limits that wait to 2 seconds.
        proxy.Freeze();
        qxSshSession session(&logger_, nullptr);
        EXPECT_EQ(session.ConnectWithKey(qvssh::Host(), proxy.Port(), user.c_str(), "", key.c_str(), "", 2), 0);
        EXPECT_EQ(std::string(session.GetErrorText()).rfind("SshConnect: Error while connecting to ssh server -- ", 0),
                  0u)
            << session.GetErrorText();
    }
    {
        // Silent after the login: opening a channel fails once the time-out has passed.
        qvssh::FreezableProxy proxy(qvssh::Port());
        qxSshSession session(&logger_, nullptr);
        ASSERT_EQ(session.ConnectWithKey(qvssh::Host(), proxy.Port(), user.c_str(), "", key.c_str(), "", 2), 1)
            << session.GetErrorText();
        // The login has to be complete before the freeze, so that opening the channel is the first
        // call to meet the silence.
        proxy.Freeze();
        qxSshChannel channel(&session, &logger_, nullptr);
        EXPECT_EQ(channel.Reopen(), 0);
        EXPECT_STREQ(channel.GetErrorText(), "SshChannelOpen: Channel start error -- Timed out after 2 seconds");
        // The time-out is also recorded on the session, not just in the channel's error text, so
        // code that shares the session can tell that it is no longer usable.
        EXPECT_EQ(session.TimedOut(), 1);
        // The session is spent: what follows fails without waiting again.
        qxSftp sftp(&session, &logger_, nullptr);
        EXPECT_EQ(sftp.SftpStart(), 0);
    }
    {
        // Silent in the middle of SFTP work.
        qvssh::FreezableProxy proxy(qvssh::Port());
        qxSshSession session(&logger_, nullptr);
        ASSERT_EQ(session.ConnectWithKey(qvssh::Host(), proxy.Port(), user.c_str(), "", key.c_str(), "", 2), 1)
            << session.GetErrorText();
        qxSftp sftp(&session, &logger_, nullptr);
        ASSERT_EQ(sftp.SftpStart(), 1) << sftp.GetErrorText();
        // SftpStart has already succeeded, so the silence falls on the file read and not on the
        // start of the subsystem.
        proxy.Freeze();
        qxString out;
        EXPECT_EQ(sftp.GetFileAsString(Peer("SSH_SFTP_FILE").c_str(), out), 0);
        // The text is searched for anywhere in the message, because the 2 seconds given at connect
        // must show up in the SFTP error whichever step of the read ran into them.
        EXPECT_NE(std::string(sftp.GetErrorText()).find("Timed out after 2 seconds"), std::string::npos)
            << sftp.GetErrorText();
    }
}

}  // namespace
