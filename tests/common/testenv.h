// Access to the loopback test peers started by tools/testenv/start.
//
// The start script writes KEY=VALUE lines to peers.env in the test
// environment directory: $QV_TESTENV_DIR when set (ctest sets it), else
// <source dir>/build/testenv. docs/testenv.md lists the keys.
//
// A test that needs a peer begins with QV_REQUIRE_PEER("mariadb"): when the
// peer's keys are missing or it does not answer, the test fails under CI
// (CI=true) and is skipped with the reason everywhere else.
#pragma once

#include "tests/common/buildpaths.h"
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

inline std::string TestEnvDir() {
  const char* dir = std::getenv("QV_TESTENV_DIR");
  if (dir && *dir) return dir;
#if defined(QV_TESTENV_DEFAULT)
  return QV_TESTENV_DEFAULT;
#elif defined(QV_SOURCE_DIR)
  return std::string(QV_SOURCE_DIR) + "/build/testenv";
#else
  return "build/testenv";
#endif
}

// CI=true (any case) or CI=1 turns a missing peer into a failure.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  if (!ci) return false;
  std::string v(ci);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

// The parsed peers.env, read once per process.
class PeersEnv {
 public:
  static const PeersEnv& Instance() {
    static const PeersEnv env(TestEnvDir() + "/peers.env");
    return env;
  }

  explicit PeersEnv(const std::string& file) : file_(file) {
    std::ifstream in(file);
    if (!in) return;
    loaded_ = true;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const auto eq = line.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }

  bool Loaded() const { return loaded_; }
  const std::string& File() const { return file_; }
  bool Has(const std::string& key) const { return values_.count(key) != 0; }

  // The value of `key`, or "" when peers.env lacks it.
  std::string Value(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }

  // A port number, or 0 when the key is missing or not a port.
  int Port(const std::string& key) const {
    const std::string v = Value(key);
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
    const int port = std::atoi(v.c_str());
    return port > 0 && port < 65536 ? port : 0;
  }

 private:
  std::string file_;
  bool loaded_ = false;
  std::map<std::string, std::string> values_;
};

inline std::string Peer(const std::string& key) { return PeersEnv::Instance().Value(key); }
inline int PeerPort(const std::string& key) { return PeersEnv::Instance().Port(key); }

// A flock(2) on a file, held for one test: tests that change a shared peer's state take the
// file exclusively, so two of them never interleave (ctest runs tests side by side, and the
// browser tests take the lock through flock(1)); tests that need the state as the peer started
// take it shared, so they run beside one another but never while a change is in place.
class PeerFileLock {
public:
  enum Mode { kExclusive, kShared };
  explicit PeerFileLock(const std::string& file, Mode mode = kExclusive) {
    fd_ = file.empty() ? -1 : ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, mode == kShared ? LOCK_SH : LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PeerFileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  PeerFileLock(const PeerFileLock&) = delete;
  PeerFileLock& operator=(const PeerFileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// Held by tests that switch the main MariaDB's performance_schema consumers, and shared by tests
// that need them as the peer starts them (statements_digest on).
inline std::string MariaDbConsumersLockFile() { return TestEnvDir() + "/mariadb/consumers.lock"; }
// Held by tests that change the main MariaDB's query-log settings (log files, long_query_time)
// and by tests that look for their statements in those logs.
inline std::string MariaDbQueryLogLockFile() { return TestEnvDir() + "/mariadb/querylog.lock"; }
// Held by tests that send the main MariaDB's audit plugin elsewhere than its file, and shared by
// tests that look for their statements in that file.
inline std::string MariaDbAuditLockFile() { return TestEnvDir() + "/mariadb/audit.lock"; }

// True when something accepts a TCP connection on 127.0.0.1:port within timeout_ms.
inline bool TcpAnswers(int port, int timeout_ms = 3000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// True when a UDP socket is bound to the port on 127.0.0.1 or on any address.
inline bool UdpBound(int port) {
  char want_lo[32], want_any[32];
  std::snprintf(want_lo, sizeof want_lo, "0100007F:%04X", port);
  std::snprintf(want_any, sizeof want_any, "00000000:%04X", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local == want_lo || local == want_any) return true;
  }
  return false;
}

struct PeerSpec {
  const char* name;
  std::vector<const char*> keys;       // must be present in peers.env
  std::vector<const char*> tcp_ports;  // keys of ports that must accept connections
  const char* udp_port;                // key of a UDP port that must be bound, or nullptr
};

inline const std::vector<PeerSpec>& PeerSpecs() {
  static const std::vector<PeerSpec> specs = {
      {"ca",
       {"CA_CERT", "SERVER_CERT", "SERVER_KEY", "CLIENT_CERT", "CLIENT_KEY", "OTHER_CA_CERT", "OTHER_CERT",
        "OTHER_KEY"},
       {},
       nullptr},
      {"mariadb",
       {"CA_CERT", "MARIADB_PORT", "MARIADB_USER", "MARIADB_PASSWORD", "MARIADB_SSL_USER", "MARIADB_SSL_PASSWORD",
        "MARIADB_GENERAL_LOG", "MARIADB_SLOW_LOG", "MARIADB_AUDIT_LOG"},
       {"MARIADB_PORT"},
       nullptr},
      {"mariadb-tree", {"MARIADB_TREE_PORT", "MARIADB_TREE_USER", "MARIADB_TREE_PASSWORD"}, {"MARIADB_TREE_PORT"},
       nullptr},
      {"ssh",
       {"SSH_PORT", "SSH_PASSWORD_USER", "SSH_PASSWORD", "SSH_KEY_USER", "SSH_RSA_KEY", "SSH_ED25519_KEY",
        "SSH_ED25519_PASSPHRASE", "SSH_SFTP_FILE"},
       {"SSH_PORT"},
       nullptr},
      {"ldap",
       {"CA_CERT", "LDAP_URI", "LDAPS_URI", "LDAP_BASE_DN", "LDAP_SSHA_DN", "LDAP_COMPARE_DN"},
       {"LDAP_PORT", "LDAPS_PORT"},
       nullptr},
      {"snmptrap", {"SNMPTRAP_PORT", "SNMPTRAP_COMMUNITY", "SNMPTRAP_FILE"}, {}, "SNMPTRAP_PORT"},
      {"smtp",
       {"CA_CERT", "SMTP_USER", "SMTP_PASSWORD", "SMTP_MAIL_DIR"},
       {"SMTP_PORT", "SMTP_STARTTLS_PORT", "SMTPS_PORT"},
       nullptr},
      {"http", {"CA_CERT", "HTTP_RULES_DIR", "HTTP_RECORD_DIR"}, {"HTTP_PORT", "HTTPS_PORT"}, nullptr},
  };
  return specs;
}

// Why the named peer cannot be used, or "" when it can.
inline std::string PeerProblem(const std::string& name) {
  const PeersEnv& env = PeersEnv::Instance();
  if (!env.Loaded()) return "no " + env.File() + "; run tools/testenv/start";
  for (const PeerSpec& spec : PeerSpecs()) {
    if (name != spec.name) continue;
    for (const char* key : spec.keys)
      if (env.Value(key).empty()) return env.File() + " lacks " + key;
    for (const char* key : spec.tcp_ports) {
      const int port = env.Port(key);
      if (port == 0) return env.File() + " lacks a valid " + key;
      if (!TcpAnswers(port)) return "nothing answers on 127.0.0.1:" + std::to_string(port) + " (" + key + ")";
    }
    if (spec.udp_port) {
      const int port = env.Port(spec.udp_port);
      if (port == 0) return env.File() + " lacks a valid " + spec.udp_port;
      if (!UdpBound(port)) return "nothing is bound to UDP 127.0.0.1:" + std::to_string(port);
    }
    return "";
  }
  return "unknown peer \"" + name + "\"";
}

// ------------------------------------------------------------------ small file helpers

inline bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::string s;
  ReadFile(path, &s);
  return s;
}

// Writes under a temporary name and renames, so a reader never sees half a file.
inline bool WriteFileAtomic(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << data;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Names of the entries of a directory (without "." and ".."), unsorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// A text no other test process uses at the same time: prefix-pid-counter-clock.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000000);
}

// Polls `done` every 50 ms until it holds or `seconds` have passed; returns its last result.
// For peers that work asynchronously (a trap reaching the log file); not a speed check.
inline bool WaitUntil(const std::function<bool()>& done, double seconds = 15.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// ------------------------------------------------------------------ HTTP stand-in
//
// A test owns the name it passes here (letters, digits, "_", "-", "."), so tests
// running side by side never share rules or records:
//   rules   HTTP_RULES_DIR/<name>.json    (JSON list; see docs/testenv.md)
//   record  HTTP_RECORD_DIR/<name>.jsonl  (one JSON line per request)
//   URLs    http(s)://localhost:<port>/t/<name>/<path>; the stand-in removes
//           "/t/<name>" before matching, or a client sends "X-Qv-Test: <name>".

inline std::string HttpRulesFile(const std::string& name) { return Peer("HTTP_RULES_DIR") + "/" + name + ".json"; }
inline std::string HttpRecordFile(const std::string& name) { return Peer("HTTP_RECORD_DIR") + "/" + name + ".jsonl"; }

// Base URL for the test name; `path` starts with "/".
inline std::string HttpUrl(const std::string& name, bool https, const std::string& path = "/") {
  return std::string(https ? "https" : "http") + "://localhost:" + Peer(https ? "HTTPS_PORT" : "HTTP_PORT") + "/t/" +
         name + path;
}

// Installs the rules for `name` and forgets what was recorded for it before.
inline bool SetHttpRules(const std::string& name, const std::string& rules_json) {
  std::remove(HttpRecordFile(name).c_str());
  return WriteFileAtomic(HttpRulesFile(name), rules_json);
}

// The recorded requests for `name`, one JSON text per request, oldest first.
inline std::vector<std::string> HttpRecord(const std::string& name) {
  std::vector<std::string> lines;
  std::ifstream in(HttpRecordFile(name));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The SMTP sink's messages (envelope lines and message) that went to `address`.
inline std::vector<std::string> SinkMailsTo(const std::string& address) {
  std::vector<std::string> mails;
  const std::string dir = Peer("SMTP_MAIL_DIR");
  for (const std::string& name : ListDir(dir)) {
    if (name.empty() || name[0] == '.') continue;
    std::string text = ReadFile(dir + "/" + name);
    if (text.find("X-Sink-Rcpt-To: " + address + "\r\n") != std::string::npos) mails.push_back(text);
  }
  return mails;
}

}  // namespace qvtest

// Fails (under CI) or skips (elsewhere) the current test when the peer is not there.
// Peer names: "ca", "mariadb", "ssh", "ldap", "snmptrap", "smtp", "http".
#define QV_REQUIRE_PEER(peer_name)                                                                  \
  do {                                                                                              \
    const std::string qv_peer_problem_ = ::qvtest::PeerProblem(peer_name);                          \
    if (!qv_peer_problem_.empty()) {                                                                \
      if (::qvtest::InCI()) {                                                                       \
        FAIL() << "test peer \"" << (peer_name) << "\" is required under CI: " << qv_peer_problem_; \
      } else {                                                                                      \
        GTEST_SKIP() << "test peer \"" << (peer_name) << "\" not available: " << qv_peer_problem_;  \
      }                                                                                             \
    }                                                                                               \
  } while (0)
