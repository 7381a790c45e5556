// The MySQL-protocol stub of tools/testenv (mysql_stub.py) on a free loopback port of its own,
// for one test: started by the constructor (which returns once it listens), killed by the
// destructor. With a record file it notes every login that reaches it. The stub binds a port the
// system picks and names it in its "ready" line (a port found free here and handed over could
// be taken by another test's connection in between).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/buildpaths.h"

namespace qvtest {

class MysqlStub {
public:
    // options: further command-line options of the stub ("--ask-plugin", "dialog", ...).
    MysqlStub(const std::string& serverVersion, const std::string& proxyVersion, const std::string& message,
              const std::vector<std::string>& options = {})
    {
        const std::string script = std::string(QV_SOURCE_DIR) + "/tools/testenv/mysql_stub.py";
        std::vector<std::string> args = {"python3",          script,       "--port",    "0",
                                         "--server-version", serverVersion, "--proxy-version", proxyVersion,
                                         "--message",        message};
        args.insert(args.end(), options.begin(), options.end());
        int pipeFd[2];
        if (pipe(pipeFd) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(pipeFd[1], 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv("/usr/bin/python3", argv.data());
            _exit(127);
        }
        close(pipeFd[1]);
        char buffer[64] = {0};
        int port = 0;
        m_ready = read(pipeFd[0], buffer, sizeof buffer - 1) > 0 && sscanf(buffer, "ready %d", &port) == 1 && port > 0;
        if (m_ready) m_port = port;
        close(pipeFd[0]);
    }
    ~MysqlStub() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    MysqlStub(const MysqlStub&) = delete;
    MysqlStub& operator=(const MysqlStub&) = delete;
    bool Ready() const { return m_ready; }
    int Port() const { return m_port; }
    // The stub's process (a test may stop and continue it).
    pid_t Pid() const { return m_pid; }

private:
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// What a stub started with "--record path" has noted so far (empty when nothing arrived).
inline std::string ReadStubRecord(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qvtest
