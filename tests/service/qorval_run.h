// Helpers of the process tests: a fresh application-data folder, file reading, and the
// server run as a child process.
#pragma once

#include "tests/common/buildpaths.h"
#include "tests/common/ports.h"
#include "tests/common/testenv.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qvtest {


inline unsigned Mode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A new empty directory that serves as QORVAL_APPDATA; removed with everything in it.
class AppDataDir {
public:
    AppDataDir() {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv_service_XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back(0);
        if (mkdtemp(name.data())) m_path = name.data();
    }
    ~AppDataDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    AppDataDir(const AppDataDir&) = delete;
    AppDataDir& operator=(const AppDataDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string ConfigDir() const { return m_path + "/Drevon/Qorval"; }

    // Writes a Qorval.ini (0600, directories 0750) that makes the server listen on the given
    // loopback port instead of 5555, so servers started side by side never compete for one.
    void WriteIni(int port) const {
        std::filesystem::create_directories(ConfigDir());
        chmod((m_path + "/Drevon").c_str(), 0750);
        chmod(ConfigDir().c_str(), 0750);
        std::ofstream(ConfigDir() + "/Qorval.ini", std::ios::binary)
            << "[GENERAL]\r\nPort=" << port << "\r\nListen_address=127.0.0.1\r\n";
        chmod((ConfigDir() + "/Qorval.ini").c_str(), 0600);
    }
    // The same with a port nobody listens on now; returns the port.
    int ListenOnFreePort() const {
        int port = FreeLoopbackPort();
        WriteIni(port);
        return port;
    }
    std::string MainLog() const { return ConfigDir() + "/Qorval.log"; }
    std::string ReadMainLog() const { return ReadFile(MainLog()); }

private:
    std::string m_path;
};

// The names of the shipped definition files a server needs beside its resource pack.
inline const std::vector<std::string>& ShippedDefinitionNames() {
    static const std::vector<std::string> names{"Counters.def", "Udo.def"};
    return names;
}

// Copies the built server's shipped definition files into resDir (an installed copy's "res").
inline bool CopyShippedDefinitions(const std::string& resDir) {
    const std::filesystem::path built = std::filesystem::path(QV_QORVAL_BIN).parent_path() / ".." / "res";
    std::error_code ec;
    std::filesystem::create_directories(resDir, ec);
    for (const std::string& name : ShippedDefinitionNames()) {
        std::filesystem::copy_file(built / name, std::filesystem::path(resDir) / name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    return true;
}

// True when every text occurs and each after the one before it.
inline bool InOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t from = 0;
    for (const std::string& text : texts) {
        size_t at = log.find(text, from);
        if (at == std::string::npos) return false;
        from = at + text.size();
    }
    return true;
}

// An error line of the given source, code and message.
inline bool HasErrorLine(const std::string& log, const std::string& source, int code, const std::string& message) {
    std::string needle = " ErrCode:" + std::to_string(code) + " ErrMsg:" + message + "\n";
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        size_t lineStart = log.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        // The text before the code ends with "<source>(<line>)", at the start of the line or
        // after "] ".
        const std::string head = log.substr(lineStart, at - lineStart);
        const size_t open = head.rfind('(');
        if (open == std::string::npos || head.size() < open + 3 || head.back() != ')') continue;
        if (!std::all_of(head.begin() + open + 1, head.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (open < source.size() || head.compare(open - source.size(), source.size(), source) != 0) continue;
        const size_t start = open - source.size();
        if (start == 0 || (start >= 2 && head.compare(start - 2, 2, "] ") == 0)) return true;
    }
    return false;
}

// Where a child's standard streams go: a file each (empty: the test's own), standard error
// possibly into the standard output's file.
struct ChildStreams {
    std::string stdinPath, stdoutPath, stderrPath;
    bool stderrToStdout = false;
};

// Starts args[0] with args, the default signal mask whatever this process blocks, in dir (empty:
// this process's), with this process's environment less QORVAL_APPDATA and the QORVAL_TEST_
// variables, plus extraEnv. The child's id, or -1.
inline pid_t SpawnChild(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                        const ChildStreams& streams, const std::string& dir = "") {
    std::vector<std::string> argText = args;
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, "QORVAL_APPDATA=", 15) != 0 && strncmp(*e, "QORVAL_TEST_", 12) != 0) envText.emplace_back(*e);
    }
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (!streams.stdinPath.empty()) posix_spawn_file_actions_addopen(&actions, 0, streams.stdinPath.c_str(), O_RDONLY, 0);
    if (!streams.stdoutPath.empty())
        posix_spawn_file_actions_addopen(&actions, 1, streams.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (streams.stderrToStdout)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (!streams.stderrPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, streams.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits up to the limit for the child to end. True when it ended; *exitCode then holds its
// exit code (or 128 + the signal that ended it).
inline bool WaitChild(pid_t pid, std::chrono::milliseconds limit, int* exitCode) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs args to its end (at most the limit; then it is killed and -1 returned) with standard
// input from inputFile and standard output and error into outFile. Its exit code.
inline int RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    const std::string& inputFile, const std::string& outFile, const std::string& dir = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    pid_t pid = SpawnChild(args, extraEnv, {inputFile, outFile, "", true}, dir);
    if (pid <= 0) return -1;
    int code = -1;
    if (WaitChild(pid, limit, &code)) return code;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return -1;
}

// The server as a child process with QORVAL_APPDATA set and standard output in a file
// (standard error too when asked; else it stays the test's). The program is the built one
// unless another path is given.
class QorvalProcess {
public:
    enum class StderrMode { kInherit, kCapture };

    QorvalProcess(const AppDataDir& appData, const std::vector<std::string>& args,
                  const std::vector<std::string>& extraEnv = {}, StderrMode stderrMode = StderrMode::kInherit,
                  const std::string& program = QV_QORVAL_BIN)
        : m_stdoutPath(appData.Path() + "/stdout.txt"), m_stderrPath(appData.Path() + "/stderr.txt") {
        UseOwnPort(appData);
        std::vector<std::string> argText{program};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<std::string> envText{"QORVAL_APPDATA=" + appData.Path()};
        envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
        m_pid = SpawnChild(argText, envText,
                           {"", m_stdoutPath, stderrMode == StderrMode::kCapture ? m_stderrPath : "", false});
    }

    // A server whose settings name no port would listen on 5555, and a start that cannot open
    // its port ends: servers started side by side by the tests each get a free loopback port
    // when their configuration directory is there already (a test of a first start that makes
    // the directory itself is left as it is).
    static void UseOwnPort(const AppDataDir& appData) {
        struct stat info;
        if (stat(appData.ConfigDir().c_str(), &info) != 0) return;
        const std::string path = appData.ConfigDir() + "/Qorval.ini";
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            appData.ListenOnFreePort();
            return;
        }
        const std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at = 0; at < ini.size();) {
            size_t end = ini.find('\n', at);
            if (end == std::string::npos) end = ini.size();
            size_t key = ini.find_first_not_of(" \t", at);
            if (key < end && strncasecmp(ini.c_str() + key, "Port", 4) == 0 &&
                (ini[key + 4] == '=' || ini[key + 4] == ' ' || ini[key + 4] == '\t'))
                return;
            at = end + 1;
        }
        std::ofstream(path, std::ios::binary | std::ios::app)
            << (ini.empty() || ini.back() == '\n' ? "" : "\r\n") << "Port=" << FreeLoopbackPort() << "\r\n";
    }

    ~QorvalProcess() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
    }
    QorvalProcess(const QorvalProcess&) = delete;
    QorvalProcess& operator=(const QorvalProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signo) { kill(m_pid, signo); }

    // Waits up to the limit for the process to end. True when it ended; ExitCode then holds
    // its exit code (or 128 + the signal that ended it).
    bool WaitExit(std::chrono::milliseconds limit) {
        if (!m_exited && m_pid > 0) m_exited = WaitChild(m_pid, limit, &m_exitCode);
        return m_exited;
    }
    int ExitCode() const { return m_exitCode; }
    std::string Stdout() const { return ReadFile(m_stdoutPath); }
    const std::string& StdoutPath() const { return m_stdoutPath; }
    std::string Stderr() const { return ReadFile(m_stderrPath); }

private:
    std::string m_stdoutPath, m_stderrPath;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_exitCode = -1;
};

// Waits up to the limit until the file holds the text.
inline bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs the server on appData until it says "Qorval Started!", then stops it with SIGTERM. True
// when it started and ended with exit code 0 within exitWait; otherwise false with what went
// wrong, and the main log, in problem.
inline bool StartThenStop(const AppDataDir& appData, std::string& problem,
                          std::chrono::seconds exitWait = std::chrono::seconds(60)) {
    QorvalProcess qorval(appData, {});
    if (!qorval.Started()) {
        problem = "the server did not start";
        return false;
    }
    if (!WaitForText(appData.MainLog(), "Msg:Qorval Started!\n", std::chrono::seconds(120))) {
        problem = "no start line:\n" + appData.ReadMainLog();
        return false;
    }
    qorval.Signal(SIGTERM);
    if (!qorval.WaitExit(exitWait)) {
        problem = "no exit after SIGTERM:\n" + appData.ReadMainLog();
        return false;
    }
    if (qorval.ExitCode() != 0) {
        problem = "exit code " + std::to_string(qorval.ExitCode()) + ":\n" + appData.ReadMainLog();
        return false;
    }
    return true;
}

}  // namespace qvtest
