// The OpenSSH test peer: password logins through PAM, key logins, the "none" user, SFTP, and the
// second sshd whose host keys tools/testenv/ssh-rehost replaces.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/common/testenv.h"

namespace {

using qvtest::Peer;

// Logs in to the peer's two sshds with libssh and checks who is let in and what they can then do.
// Connect opens a session and hands it out only if the server's host key matches one of the peer's
// public key files; authentication is a separate step that each test does next, before it runs a
// command or opens SFTP. Sessions, keys and channels sit in owning pointers, and whatever uses a
// session is declared after it so that it is released first. The last test changes the second
// sshd's host keys and therefore holds a file lock shared with other tests.
struct SessionDeleter {
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
using Session = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using Key = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

// An sshd of the peers: the keys of its port and of its two public host key files.
struct Server {
  const char* port_key;
  const char* ed25519_pub_key;
  const char* rsa_pub_key;
};
const Server kMain{"SSH_PORT", "SSH_HOST_ED25519_PUB", "SSH_HOST_RSA_PUB"};
const Server kRehost{"SSH_REHOST_PORT", "SSH_REHOST_HOST_ED25519_PUB", "SSH_REHOST_HOST_RSA_PUB"};

// Connects to the peer and checks that the host key is one the peer was given.
Session Connect(const std::string& user, std::string* error, const Server& peer = kMain) {
  // On the early returns below the session is closed and freed by its deleter, so the error text
  // is copied out of it first.
  Session s(ssh_new());
  const std::string host = "127.0.0.1";
  const unsigned int port = static_cast<unsigned int>(qvtest::PeerPort(peer.port_key));
  long timeout = 20;
  int no = 0;
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  // The developer's own ssh configuration and known hosts files must not influence the result, so
  // all of them are switched off. The host key is checked by hand further down.
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(s.get()) != SSH_OK) {
    *error = std::string("connect: ") + ssh_get_error(s.get());
    return nullptr;
  }
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s.get(), &raw) != SSH_OK) {
    *error = "no server key";
    return nullptr;
  }
  Key server(raw, &ssh_key_free);
  // The server offers one key, of whichever type was negotiated, so a match with either file is
  // enough. The files are read on each call, which is how a later call sees replaced keys.
  for (const char* file_key : {peer.ed25519_pub_key, peer.rsa_pub_key}) {
    ssh_key expected_raw = nullptr;
    // A file that cannot be read is passed over; if neither matches, the connection is refused.
    if (ssh_pki_import_pubkey_file(Peer(file_key).c_str(), &expected_raw) != SSH_OK) continue;
    Key expected(expected_raw, &ssh_key_free);
    if (ssh_key_cmp(server.get(), expected.get(), SSH_KEY_CMP_PUBLIC) == 0) return s;
  }
  *error = "the server's host key is not the test peer's";
  return nullptr;
}

// The first call starts the exchange. Each SSH_AUTH_INFO means the server has sent a round of
// prompts, and the next call sends the answers and returns the new state. A round may hold zero
// prompts, in which case the next call just acknowledges it.
int KbdInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  // The cap stops a server that keeps asking. After ten answered rounds rc may still be
  // SSH_AUTH_INFO, which callers see as not logged in.
  for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 10; ++rounds) {
    const int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      // A prompt whose input may be echoed is not asking for a password, so it gets an empty
      // answer and the secret is not sent.
      ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), echo ? "" : password.c_str());
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

// Runs a command; returns its standard output, or "" with *error set.
std::string RunCommand(ssh_session s, const char* command, int* exit_status, std::string* error) {
  std::unique_ptr<ssh_channel_struct, decltype(&ssh_channel_free)> ch(ssh_channel_new(s), &ssh_channel_free);
  // On failure *exit_status is left untouched, so a caller that starts it at -1 does not mistake
  // this for success.
  if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK || ssh_channel_request_exec(ch.get(), command) != SSH_OK) {
    *error = std::string("exec: ") + ssh_get_error(s);
    return "";
  }
  std::string out;
  char buf[256];
  // Bytes read by one call: 0 at the end of the output, negative on an error. Either ends the
  // loop, and each read waits at most 20,000 ms.
  int n;
  while ((n = ssh_channel_read_timeout(ch.get(), buf, sizeof buf, 0, 20000)) > 0) out.append(buf, n);
  ssh_channel_send_eof(ch.get());
  ssh_channel_close(ch.get());
  *exit_status = ssh_channel_get_exit_status(ch.get());
  return out;
}

enum class Method { kNone, kKbdInteractive, kPassword, kKeyFile };

struct LoginCase {
  const char* name;
  const char* what;
  const char* user_key;
  Method method;
  // Null when the method needs no secret; the test turns that into "".
  const char* secret_key;    // password, or passphrase of the key file ("" = none)
  const char* key_file_key;  // for kKeyFile
  bool wrong_secret;
  bool expect_ok;
  bool nologin;  // the account's shell is nologin: it logs in but runs nothing
};

void PrintTo(const LoginCase& lc, std::ostream* os) { *os << lc.what; }

class SshLogin : public ::testing::TestWithParam<LoginCase> {};

// Connects, authenticates by the row's method and, if the login should work, runs "echo ok".
// Connecting has to succeed even in refused rows, so an unreachable server cannot pass for a
// refusal.
TEST_P(SshLogin, RunsEchoOkOrIsRefused) {
  QV_REQUIRE_PEER("ssh");
  const LoginCase& lc = GetParam();
  std::string error;
  Session s = Connect(Peer(lc.user_key), &error);
  ASSERT_TRUE(s) << error;
  std::string secret = lc.secret_key ? Peer(lc.secret_key) : "";
  // The suffix makes a password wrong for the server, but a passphrase wrong already for the local
  // key import.
  if (lc.wrong_secret) secret += "-wrong";

  int rc = SSH_AUTH_DENIED;
  switch (lc.method) {
    case Method::kNone:
      rc = ssh_userauth_none(s.get(), nullptr);
      break;
    case Method::kKbdInteractive:
      rc = KbdInteractive(s.get(), secret);
      break;
    case Method::kPassword:
      rc = ssh_userauth_password(s.get(), nullptr, secret.c_str());
      break;
    case Method::kKeyFile: {
      ssh_key raw = nullptr;
      const int imported = ssh_pki_import_privkey_file(
          Peer(lc.key_file_key).c_str(), secret.empty() ? nullptr : secret.c_str(), nullptr, nullptr, &raw);
      // With a wrong passphrase the key cannot be decrypted and the server is never asked. That is
      // a pass for a row that expects refusal and a failure for the others.
      if (imported != SSH_OK) {
        EXPECT_FALSE(lc.expect_ok) << lc.what << ": cannot read " << Peer(lc.key_file_key);
        return;
      }
      Key key(raw, &ssh_key_free);
      rc = ssh_userauth_publickey(s.get(), nullptr, key.get());
      break;
    }
  }
  if (!lc.expect_ok) {
    EXPECT_NE(SSH_AUTH_SUCCESS, rc) << lc.what << " logged in";
    return;
  }
  ASSERT_EQ(SSH_AUTH_SUCCESS, rc) << lc.what << ": " << ssh_get_error(s.get());
  int status = -1;
  const std::string out = RunCommand(s.get(), "echo ok", &status, &error);
  // The login itself succeeded, but the command must neither print its line nor report status 0. A
  // status still at -1 counts as well, since the exec request may have failed.
  if (lc.nologin) {
    EXPECT_EQ(std::string::npos, out.find("ok\n")) << out;
    EXPECT_NE(0, status);
    return;
  }
  EXPECT_EQ("ok\n", out) << error;
  EXPECT_EQ(0, status);
}

// The "none" rows show that it is the account that decides: the same method is refused for the
// password and key users and accepted for the none user.
INSTANTIATE_TEST_SUITE_P(
    Users, SshLogin,
    ::testing::Values(LoginCase{"PasswordKbdInteractive", "password user, keyboard-interactive", "SSH_PASSWORD_USER",
                                Method::kKbdInteractive, "SSH_PASSWORD", nullptr, false, true, false},
                      LoginCase{"PasswordMethod", "password user, password method", "SSH_PASSWORD_USER",
                                Method::kPassword, "SSH_PASSWORD", nullptr, false, true, false},
                      LoginCase{"WrongPassword", "password user, wrong password", "SSH_PASSWORD_USER",
                                Method::kKbdInteractive, "SSH_PASSWORD", nullptr, true, false, false},
                      LoginCase{"PasswordUserRefusesNone", "password user refuses none", "SSH_PASSWORD_USER",
                                Method::kNone, nullptr, nullptr, false, false, false},
                      LoginCase{"RsaKey", "key user, RSA key", "SSH_KEY_USER", Method::kKeyFile, nullptr, "SSH_RSA_KEY",
                                false, true, false},
                      LoginCase{"Ed25519KeyWithPassphrase", "key user, Ed25519 key with passphrase", "SSH_KEY_USER",
                                Method::kKeyFile, "SSH_ED25519_PASSPHRASE", "SSH_ED25519_KEY", false, true, false},
                      LoginCase{"Ed25519WrongPassphrase", "key user, Ed25519 key with wrong passphrase", "SSH_KEY_USER",
                                Method::kKeyFile, "SSH_ED25519_PASSPHRASE", "SSH_ED25519_KEY", true, false, false},
                      LoginCase{"KeyUserRefusesPassword", "key user refuses passwords", "SSH_KEY_USER",
                                Method::kPassword, "SSH_PASSWORD", nullptr, false, false, false},
                      LoginCase{"KeyUserRefusesNone", "key user refuses none", "SSH_KEY_USER", Method::kNone, nullptr,
                                nullptr, false, false, false},
                      LoginCase{"NoneUser", "none user, none method", "SSH_NONE_USER", Method::kNone, nullptr,
                                nullptr, false, true, true}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

TEST(SshPeer, SftpReadsTheTestFile) {
  QV_REQUIRE_PEER("ssh");
  std::string error;
  Session s = Connect(Peer("SSH_KEY_USER"), &error);
  ASSERT_TRUE(s) << error;
  ssh_key raw = nullptr;
  ASSERT_EQ(SSH_OK, ssh_pki_import_privkey_file(Peer("SSH_RSA_KEY").c_str(), nullptr, nullptr, nullptr, &raw));
  Key key(raw, &ssh_key_free);
  ASSERT_EQ(SSH_AUTH_SUCCESS, ssh_userauth_publickey(s.get(), nullptr, key.get())) << ssh_get_error(s.get());

  // Declared after the session, so it is freed before the session it runs on.
  std::unique_ptr<sftp_session_struct, decltype(&sftp_free)> sftp(sftp_new(s.get()), &sftp_free);
  ASSERT_TRUE(sftp) << ssh_get_error(s.get());
  ASSERT_EQ(SSH_OK, sftp_init(sftp.get())) << "sftp error " << sftp_get_error(sftp.get());
  sftp_file f = sftp_open(sftp.get(), Peer("SSH_SFTP_FILE").c_str(), O_RDONLY, 0);
  ASSERT_NE(nullptr, f) << "sftp error " << sftp_get_error(sftp.get()) << " for " << Peer("SSH_SFTP_FILE");
  std::string content;
  char buf[512];
  ssize_t n;
  while ((n = sftp_read(f, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  // The loop also stops on a negative count, so this tells a complete read from a broken one.
  EXPECT_EQ(0, n);
  sftp_close(f);
  // The file holds the configured content plus one final newline.
  EXPECT_EQ(Peer("SSH_SFTP_CONTENT") + "\n", content);
}

// The second sshd serves the same users with host keys of its own, and tools/testenv/ssh-rehost
// replaces those keys while the main sshd keeps its own.
TEST(SshPeer, RehostHelperGivesTheSecondSshdNewKeys) {
  QV_REQUIRE_PEER("ssh");
  ASSERT_NE(0, qvtest::PeerPort("SSH_REHOST_PORT")) << "peers.env lacks SSH_REHOST_PORT";
  ASSERT_FALSE(Peer("SSH_REHOST").empty()) << "peers.env lacks SSH_REHOST";
  // Tests that use the second sshd hold this lock for their whole sequence.
  struct Fd {
    // Closes on each way out, including a failed ASSERT. As the first local it is destroyed last,
    // after the sessions below are gone. O_CLOEXEC matters too: a process started by the helper
    // that inherited the descriptor would keep the lock held.
    int fd;
    ~Fd() {
      if (fd >= 0) close(fd);  // releases the lock
    }
  } lock{open(Peer("SSH_REHOST_LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  ASSERT_LE(0, lock.fd) << Peer("SSH_REHOST_LOCK");
  ASSERT_EQ(0, flock(lock.fd, LOCK_EX));

  std::string error;
  // The session is a temporary and is already closed when the helper runs. It shows that the old
  // keys were in use beforehand.
  ASSERT_TRUE(Connect(Peer("SSH_PASSWORD_USER"), &error, kRehost)) << error;
  const std::string old_key = qvtest::ReadFile(Peer("SSH_REHOST_HOST_ED25519_PUB"));
  const std::string main_key = qvtest::ReadFile(Peer("SSH_HOST_ED25519_PUB"));

  // The paths stand in single quotes for the shell, so they must not contain one themselves.
  const std::string command = "QV_TESTENV_DIR='" + Peer("TESTENV_DIR") + "' '" + Peer("SSH_REHOST") + "'";
  FILE* helper = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, helper);
  // The output is read to its end before pclose, so the helper cannot block on a full pipe or be
  // cut off while writing.
  std::string printed;
  char buf[256];
  while (fgets(buf, sizeof buf, helper)) printed += buf;
  ASSERT_EQ(0, pclose(helper)) << printed;
  // One fingerprint a line, Ed25519 first, then RSA.
  ASSERT_EQ(2, std::count(printed.begin(), printed.end(), '\n')) << printed;
  // rfind with position 0 can only match at the very start, so this is a prefix test. The next
  // check finds the second fingerprint right after a line break.
  EXPECT_EQ(0u, printed.rfind("SHA256:", 0)) << printed;
  EXPECT_NE(std::string::npos, printed.find("\nSHA256:")) << printed;

  EXPECT_NE(old_key, qvtest::ReadFile(Peer("SSH_REHOST_HOST_ED25519_PUB")));
  EXPECT_EQ(main_key, qvtest::ReadFile(Peer("SSH_HOST_ED25519_PUB")));
  // Connect checks the key against the files, which now hold the new keys; same users as before.
  Session s = Connect(Peer("SSH_KEY_USER"), &error, kRehost);
  ASSERT_TRUE(s) << error;
  ssh_key raw = nullptr;
  ASSERT_EQ(SSH_OK, ssh_pki_import_privkey_file(Peer("SSH_RSA_KEY").c_str(), nullptr, nullptr, nullptr, &raw));
  Key key(raw, &ssh_key_free);
  ASSERT_EQ(SSH_AUTH_SUCCESS, ssh_userauth_publickey(s.get(), nullptr, key.get())) << ssh_get_error(s.get());
  int status = -1;
  EXPECT_EQ("ok\n", RunCommand(s.get(), "echo ok", &status, &error)) << error;
  // The main sshd must still answer with a key from its own unchanged files.
  EXPECT_TRUE(Connect(Peer("SSH_KEY_USER"), &error, kMain)) << error;
}

}  // namespace
