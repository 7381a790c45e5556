// Reading a 64 MiB file from the OpenSSH test peer over SFTP: the log readers' loop
// (qxSftp::ReadAsync, 196,608 bytes = three 64 KiB requests per call) and the whole-file read
// (SftpRead, one 64 KiB request at a time). Reports MiB/s and the longest single call.
// Needs the test peers (tools/testenv/start); without them the benchmarks report an error.
#include "tests/common/buildpaths.h"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "src/qxsftp.h"
#include "src/qxsshsession.h"

namespace {

// Both benchmarks compare what they read with this size. It is a whole number of the 1 MiB blocks
// the constructor writes, so 64 writes reach it exactly.
const int64_t kFileSize = 64 * 1024 * 1024;
const int kPerCall = 196608;

// Splits at the first '=' only, so "A=b=c" gives A the value "b=c". A file that cannot be opened
// leaves the map empty, which the constructor notices as a missing SSH_PORT.
std::map<std::string, std::string> PeersEnv() {
    std::map<std::string, std::string> values;
    const char* dir = std::getenv("QV_TESTENV_DIR");
    const std::string file = std::string(dir && *dir ? dir : std::string(QV_SOURCE_DIR) + "/build/testenv") + "/peers.env";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // The test for '=' comes first: it also rules out an empty line before line[0] is looked
        // at.
        if (eq != std::string::npos && line[0] != '#') values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The peer, a connected session and a 64 MiB file the key user may read; undone at the end.
class Peer {
public:
    // Each step that fails stores its reason in error_ and returns early, leaving later members at
    // their defaults. The destructor therefore has to cope with a half-built object.
    Peer() {
        env_ = PeersEnv();
        if (env_["SSH_PORT"].empty()) {
            error_ = "no peers.env with SSH_PORT; run tools/testenv/start";
            return;
        }
        knownHosts_ = "/tmp/qv-bench-known-hosts-" + std::to_string(getpid());
        qxSshSession::SetKnownHostsPathForTest(knownHosts_.c_str());
        // The process id keeps runs apart; mkdir fails on a directory that already exists. The
        // path is used locally here and later opened over SFTP, so it must mean the same file to
        // both sides.
        dir_ = env_["SSH_SFTP_DIR"] + "/bench-" + std::to_string(getpid());
        file_ = dir_ + "/64m.bin";
        const passwd* pw = getpwnam(env_["SSH_KEY_USER"].c_str());
        if (!pw || mkdir(dir_.c_str(), 0755) != 0) {
            error_ = "cannot make " + dir_;
            return;
        }
        FILE* f = fopen(file_.c_str(), "wb");
        std::vector<char> block(1024 * 1024);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        // Write results are not checked here; a file that came out too short shows up later, when
        // the byte count differs from kFileSize.
        for (int64_t done = 0; f && done < kFileSize; done += static_cast<int64_t>(block.size()))
            fwrite(block.data(), 1, block.size(), f);
        if (f) fclose(f);
        // Sets the mode regardless of the umask. With read permission for everyone, reading the
        // file does not depend on the chown calls, whose results are dropped.
        chmod(file_.c_str(), 0644);
        (void)chown(dir_.c_str(), pw->pw_uid, pw->pw_gid);
        (void)chown(file_.c_str(), pw->pw_uid, pw->pw_gid);

        // SSH_RSA_KEY holds a path; the connect call is given the key's text.
        const std::string key = ReadFile(env_["SSH_RSA_KEY"]);
        if (!session_.ConnectWithKey("127.0.0.1", std::atoi(env_["SSH_PORT"].c_str()), env_["SSH_KEY_USER"].c_str(),
                                     "", key.c_str(), "", 20)) {
            error_ = session_.GetErrorText();
            return;
        }
        sftp_ = new qxSftp(&session_);
        if (!sftp_->SftpStart()) error_ = sftp_->GetErrorText();
    }
    ~Peer() {
        // The SFTP object was built on a pointer to session_, so it goes before the session is
        // disconnected. It is still null if the constructor stopped early, and deleting null does
        // nothing.
        delete sftp_;
        session_.Disconnect();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (!knownHosts_.empty()) std::remove(knownHosts_.c_str());
        qxSshSession::SetKnownHostsPathForTest(nullptr);
    }
    const std::string& Error() const { return error_; }
    // Valid only when Error() is empty, since sftp_ may be null otherwise.
    qxSftp& Sftp() { return *sftp_; }
    const std::string& File() const { return file_; }

private:
    std::map<std::string, std::string> env_;
    std::string error_, dir_, file_, knownHosts_;
    qxSshSession session_;
    qxSftp* sftp_ = nullptr;
};

// Made on first use, undone (the test file removed) when the program ends.
Peer& ThePeer() {
    // Built once and shared by both benchmarks, so a failed set-up is reported by each of them
    // without a retry.
    static Peer peer;
    return peer;
}

// The counter divides by the seconds the caller summed around its reads: 192 MiB in 1.5 s gives
// 128 MiB/s.
void Report(benchmark::State& state, int64_t bytes, double seconds, double longest) {
    state.SetBytesProcessed(bytes);
    state.counters["MiB/s"] = seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0;
    state.counters["longest_call_ms"] = longest * 1000.0;
}

// The log readers' loop.
void BM_SftpReadAsync64MiB(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (!peer.Error().empty()) {
        state.SkipWithError(peer.Error().c_str());
        return;
    }
    int64_t total = 0;
    double seconds = 0, longest = 0;
    for (auto _ : state) {
        if (!peer.Sftp().SftpFileOpen(peer.File().c_str(), O_RDONLY)) {
            state.SkipWithError(peer.Sftp().GetErrorText());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        int64_t read = 0;
        for (;;) {
            qxString piece;
            const auto before = std::chrono::steady_clock::now();
            const int n = peer.Sftp().ReadAsync(piece, kPerCall);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
            // Taken before the exit test, so the final call that returns no data counts as well.
            if (took > longest) longest = took;
            // Zero and negative results both end the loop; the comparison with kFileSize below
            // tells a complete read from a broken one. With full pieces, 341 calls leave 65,536
            // bytes for one more.
            if (n <= 0) break;
            read += n;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peer.Sftp().CloseFile();
        if (read != kFileSize) {
            state.SkipWithError("short read");
            return;
        }
        total += read;
    }
    Report(state, total, seconds, longest);
}
BENCHMARK(BM_SftpReadAsync64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The whole-file read, one request at a time.
void BM_SftpRead64MiB(benchmark::State& state) {
    Peer& peer = ThePeer();
    if (!peer.Error().empty()) {
        state.SkipWithError(peer.Error().c_str());
        return;
    }
    peer.Sftp().SetMaxFileSize(kFileSize);
    int64_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        if (!peer.Sftp().SftpFileOpen(peer.File().c_str(), O_RDONLY)) {
            state.SkipWithError(peer.Sftp().GetErrorText());
            return;
        }
        qxString out;
        const auto start = std::chrono::steady_clock::now();
        // The whole size, 67,108,864, fits in an int.
        const int n = peer.Sftp().SftpRead(out, 0);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peer.Sftp().CloseFile();
        if (n != kFileSize) {
            state.SkipWithError(peer.Sftp().GetErrorText());
            return;
        }
        total += n;
    }
    // Single requests are not timed here, so the longest call is reported as 0.
    Report(state, total, seconds, 0);
}
BENCHMARK(BM_SftpRead64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
