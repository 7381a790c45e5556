// Helpers of the SSH, SFTP and file-reader tests against the OpenSSH test peer.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "src/qxsshsession.h"
#include "tests/common/testenv.h"

namespace qvssh {

inline const char* Host() { return "127.0.0.1"; }
inline int Port() { return qvtest::PeerPort("SSH_PORT"); }

// A private directory removed with everything in it when the object ends.
class TempDir {
public:
    TempDir() {
        std::string base = "/tmp/qv-ssh-test-XXXXXX";
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Host keys go to a known_hosts file of the test's own while the object lives.
class KnownHostsScope {
public:
    KnownHostsScope() : file_(dir_.File("known_hosts")) { qxSshSession::SetKnownHostsPathForTest(file_.c_str()); }
    ~KnownHostsScope() { qxSshSession::SetKnownHostsPathForTest(nullptr); }
    const std::string& File() const { return file_; }

private:
    TempDir dir_;
    std::string file_;
};

// The "SHA256:..." fingerprint of a public key file, "" when it cannot be read.
inline std::string Fingerprint(const std::string& pubFile) {
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_file(pubFile.c_str(), &key) != SSH_OK) return "";
    unsigned char* hash = nullptr;
    size_t len = 0;
    std::string result;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
        char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
        if (fp) result = fp;
        ssh_string_free_char(fp);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return result;
}

// The private key text re-exported with another passphrase ("" for none); "" on failure.
inline std::string Reencrypt(const std::string& keyText, const std::string& oldPass, const std::string& newPass) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(keyText.c_str(), oldPass.empty() ? nullptr : oldPass.c_str(), nullptr,
                                      nullptr, &key) != SSH_OK)
        return "";
    char* out = nullptr;
    std::string result;
    if (ssh_pki_export_privkey_base64(key, newPass.empty() ? nullptr : newPass.c_str(), nullptr, nullptr, &out) ==
        SSH_OK)
        result = out;
    ssh_string_free_char(out);
    ssh_key_free(key);
    return result;
}

// A fresh key of the given type as text, unknown to the server.
inline std::string NewKeyText(enum ssh_keytypes_e type, int bits) {
    ssh_key key = nullptr;
    if (ssh_pki_generate(type, bits, &key) != SSH_OK) return "";
    char* out = nullptr;
    std::string result;
    if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &out) == SSH_OK) result = out;
    ssh_string_free_char(out);
    ssh_key_free(key);
    return result;
}

// The public half of a fresh key as "type base64", for a known_hosts line.
inline std::string NewPublicKeyLine(enum ssh_keytypes_e type, int bits) {
    ssh_key key = nullptr;
    if (ssh_pki_generate(type, bits, &key) != SSH_OK) return "";
    char* b64 = nullptr;
    std::string result;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) result = std::string(ssh_key_type_to_char(type)) + " " + b64;
    ssh_string_free_char(b64);
    ssh_key_free(key);
    return result;
}

// Connects as the key user with the RSA key of the peer (the main sshd unless a port is given).
inline int ConnectKeyUser(qxSshSession& session, int port = 0) {
    const std::string key = qvtest::ReadFile(qvtest::Peer("SSH_RSA_KEY"));
    return session.ConnectWithKey(Host(), port ? port : Port(), qvtest::Peer("SSH_KEY_USER").c_str(), "",
                                  key.c_str(), "", 20);
}

// The second sshd, whose host keys tools/testenv/ssh-rehost replaces; 0 when the peers have none.
inline int RehostPort() {
    return qvtest::Peer("SSH_REHOST").empty() ? 0 : qvtest::PeerPort("SSH_REHOST_PORT");
}

// Holds the second sshd for one test: nobody else connects to it or changes its keys meanwhile.
class RehostLock : public qvtest::PeerFileLock {
public:
    RehostLock() : PeerFileLock(qvtest::Peer("SSH_REHOST_LOCK")) {}
};

// Gives the second sshd new host keys (hold a RehostLock); false with the reason on failure.
inline bool Rehost(std::string* error) {
    TempDir dir;
    const std::string output = dir.File("ssh-rehost.out");
    const std::string command = "QV_TESTENV_DIR='" + qvtest::Peer("TESTENV_DIR") + "' '" +
                                qvtest::Peer("SSH_REHOST") + "' >'" + output + "' 2>&1";
    const int status = std::system(command.c_str());
    if (status == 0) return true;
    *error = "ssh-rehost failed (" + std::to_string(status) + "): " + qvtest::ReadFile(output);
    return false;
}

// Makes path (a directory or file) belong to the key user, so that SFTP may read it.
inline void GiveToKeyUser(const std::string& path) {
    const passwd* pw = getpwnam(qvtest::Peer("SSH_KEY_USER").c_str());
    if (pw) (void)chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// A directory of the test's own under SSH_SFTP_DIR, owned by the key user; removed at the end.
class SftpDir {
public:
    explicit SftpDir(const std::string& name)
        : path_(qvtest::Peer("SSH_SFTP_DIR") + "/" + qvtest::UniqueName(name)) {
        mkdir(path_.c_str(), 0755);
        GiveToKeyUser(path_);
    }
    ~SftpDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& Path() const { return path_; }

    // Writes a file readable by the key user; returns its path.
    std::string Write(const std::string& name, const std::string& data) const {
        const std::string file = path_ + "/" + name;
        FILE* f = fopen(file.c_str(), "wb");
        if (f) {
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        chmod(file.c_str(), 0644);
        GiveToKeyUser(file);
        return file;
    }
    void Append(const std::string& name, const std::string& data) const {
        FILE* f = fopen((path_ + "/" + name).c_str(), "ab");
        if (f) {
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
    }

private:
    std::string path_;
};

// Bytes 0..255 repeated, so that an offset can be told from the data.
inline std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

}  // namespace qvssh

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

namespace qvssh {

// A TCP relay on 127.0.0.1 to a port of the test peer that can be frozen: from then on it
// passes no byte in either direction, like a server that hangs.
class FreezableProxy {
public:
    explicit FreezableProxy(int targetPort) : target_(targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~FreezableProxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& p : pairs_) {
            ::close(p.first);
            ::close(p.second);
        }
        ::close(listener_);
    }
    int Port() const { return port_; }
    void Freeze() { frozen_ = true; }

private:
    void Run() {
        char buffer[65536];
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            if (!frozen_)
                for (auto& p : pairs_) {
                    // A side that has ended is no longer polled (fd -1 is skipped by poll).
                    fds.push_back({ended_.count(p.first) ? -1 : p.first, POLLIN, 0});
                    fds.push_back({ended_.count(p.second) ? -1 : p.second, POLLIN, 0});
                }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<uint16_t>(target_));
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    pairs_.emplace_back(client, server);
                } else {
                    if (client >= 0) ::close(client);
                    ::close(server);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                const auto& p = pairs_[(i - 1) / 2];
                const int from = fds[i].fd;
                const int to = from == p.first ? p.second : p.first;
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n > 0) {
                    for (ssize_t done = 0; done < n;) {
                        const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
                        if (w <= 0) break;
                        done += w;
                    }
                } else {
                    ::shutdown(to, SHUT_WR);
                    ended_.insert(from);
                }
            }
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> frozen_{false};
    std::vector<std::pair<int, int>> pairs_;
    std::set<int> ended_;
    std::thread thread_;
};

}  // namespace qvssh
