// A MariaDB server of one test's own on a free loopback port, for the cases that restart, stop,
// reconfigure or otherwise change a server (the shared test peer is never touched that way).
//
// Its data directory is a copy of a template that mariadb-install-db makes once per build tree
// (under an exclusive lock, so test processes running side by side share it); root logs in
// through the instance's Unix socket as the system's root, the collector through
// kUser/kPassword over TCP. The general log is on. Shared by the collection, sniffer and
// query-log tests.
#pragma once

#include "tests/common/buildpaths.h"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ports.h"
#include "tests/common/testenv.h"

extern char** environ;

namespace qvtest {

class ThrowawayMariaDB {
public:
    static constexpr const char* kUser = "qv_collect";
    static constexpr const char* kPassword = "Qv-collect-pw1";

    ThrowawayMariaDB() = default;
    ~ThrowawayMariaDB() {
        Stop();
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    ThrowawayMariaDB(const ThrowawayMariaDB&) = delete;
    ThrowawayMariaDB& operator=(const ThrowawayMariaDB&) = delete;

    // Makes the data directory and starts the server with the extra mariadbd options and the
    // extra environment entries ("TZ=..."; kept for restarts); creates the collector's account.
    // Empty on success, else the reason.
    std::string Start(const std::vector<std::string>& extraOptions = {},
                      const std::vector<std::string>& extraEnvironment = {}) {
        std::string data;
        std::string problem = Template(data);
        if (!problem.empty()) return problem;
        char tmpl[] = "/tmp/qv-mariadb-XXXXXX";
        if (!mkdtemp(tmpl)) return "mkdtemp failed";
        m_dir = tmpl;
        if (Run("cp -a '" + data + "' '" + m_dir + "/data' && mkdir -p '" + m_dir + "/tmp'") != 0)
            return "could not copy the template data directory";
        m_options = extraOptions;
        m_environment = extraEnvironment;
        // A free port can be taken by another process's outgoing connection before mariadbd
        // binds it: choose again when the bind fails.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = qvtest::FreeLoopbackPort();
            problem = Launch();
            if (problem.find("Address already in use") == std::string::npos) break;
            std::filesystem::remove(m_dir + "/error.log");
        }
        if (!problem.empty()) return problem;
        std::string out;
        if (!Sql("CREATE USER '" + std::string(kUser) + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword +
                     "'; GRANT ALL PRIVILEGES ON *.* TO '" + kUser + "'@'127.0.0.1' WITH GRANT OPTION;",
                 &out))
            return "could not create the collector's account: " + out;
        return "";
    }

    // Ends the server (TERM, then KILL after 30 s) and waits for it.
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }

    // Stop, then start again on the same port and data.
    std::string Restart() {
        Stop();
        return Launch();
    }

    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    const std::string& Dir() const { return m_dir; }
    std::string GeneralLog() const { return m_dir + "/general.log"; }
    std::string Socket() const { return m_dir + "/mysqld.sock"; }

    // Runs statements as root through the socket; out gets the tab-separated rows of every
    // result, as the command-line client's batch mode writes them without column names (or the
    // error line). The statements run up to the first that fails. True when all ran.
    bool Sql(const std::string& statements, std::string* out = nullptr) const {
        std::string text;
        bool ok = false;
        if (MYSQL* mysql = RootSession(&text)) {
            int status = mysql_real_query(mysql, statements.data(), statements.size());
            for (;;) {
                if (status != 0) {
                    text += ErrorLine(mysql);
                    break;
                }
                if (MYSQL_RES* result = mysql_store_result(mysql)) {
                    const unsigned int fields = mysql_num_fields(result);
                    while (MYSQL_ROW row = mysql_fetch_row(result)) {
                        const unsigned long* lengths = mysql_fetch_lengths(result);
                        for (unsigned int i = 0; i < fields; ++i) {
                            if (i) text += '\t';
                            AppendBatchField(text, row[i], lengths[i]);
                        }
                        text += '\n';
                    }
                    mysql_free_result(result);
                } else if (mysql_field_count(mysql) != 0) {
                    text += ErrorLine(mysql);
                    break;
                }
                status = mysql_next_result(mysql);
                if (status == -1) {
                    ok = true;
                    break;
                }
            }
            mysql_close(mysql);
        }
        if (out) *out = text;
        return ok;
    }
    // The first value of the first row of a query ("" on failure).
    std::string Value(const std::string& query) const {
        std::string out;
        if (!Sql(query, &out)) return "";
        size_t end = out.find_first_of("\t\n");
        return out.substr(0, end);
    }

private:
    static int Run(const std::string& command) { return std::system(command.c_str()); }
    static std::string ReadAll(const std::string& path) {
        return qvtest::ReadFile(path);
    }

    // The template data directory, made once per build tree.
    static std::string Template(std::string& data) {
        const std::string base = std::string(QV_BINARY_DIR) + "/testdata/mariadb-template";
        data = base + "/data";
        std::filesystem::create_directories(std::string(QV_BINARY_DIR) + "/testdata");
        int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0) return "cannot open the template lock";
        flock(lock, LOCK_EX);
        std::string problem;
        if (!std::filesystem::exists(base + "/ready")) {
            std::error_code ec;
            std::filesystem::remove_all(base, ec);
            std::filesystem::create_directories(base);
            if (Run("mariadb-install-db --no-defaults --datadir='" + data +
                    "' --user=root --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve "
                    "--innodb-log-file-size=16M > '" + base + "/install.log' 2>&1") != 0)
                problem = "mariadb-install-db failed: " + ReadAll(base + "/install.log");
            else
                std::ofstream(base + "/ready") << "ready\n";
        }
        flock(lock, LOCK_UN);
        close(lock);
        return problem;
    }

    std::string Launch() {
        std::vector<std::string> args = {
            "/usr/sbin/mariadbd",
            "--no-defaults",
            "--user=root",
            "--datadir=" + m_dir + "/data",
            "--tmpdir=" + m_dir + "/tmp",
            "--socket=" + Socket(),
            "--pid-file=" + m_dir + "/mysqld.pid",
            "--port=" + std::to_string(m_port),
            "--bind-address=127.0.0.1",
            "--skip-name-resolve",
            "--log-error=" + m_dir + "/error.log",
            "--innodb-buffer-pool-size=16M",
            // MyISAM's key cache and Aria's page cache are cleared at start-up; at their default
            // 128 MiB each that was a third of a start's CPU, and no test uses either engine much.
            "--key-buffer-size=1M",
            "--aria-pagecache-buffer-size=1M",
            "--innodb-log-file-size=16M",
            "--innodb-flush-log-at-trx-commit=2",
            "--max-connect-errors=1000000",
            "--log-output=FILE",
            "--general-log=ON",
            "--general-log-file=" + GeneralLog(),
        };
        args.insert(args.end(), m_options.begin(), m_options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = m_dir + "/stdout.log";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> environment;
        // The extra entries replace the process's own of the same names.
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& extra : m_environment) replaced = replaced || extra.compare(0, name.size(), name) == 0;
            if (!replaced) environment.push_back(entry);
        }
        environment.insert(environment.end(), m_environment.begin(), m_environment.end());
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            return "could not run mariadbd";
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Greets()) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return "mariadbd exited during start-up: " + ReadAll(m_dir + "/error.log");
            }
            if (std::chrono::steady_clock::now() >= deadline) return "mariadbd did not answer within 60 s";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }

    // Connects as root through the socket (nullptr when the server does not take the
    // connection; why then holds the client's error line and error its number).
    MYSQL* RootSession(std::string* why = nullptr, unsigned int* error = nullptr) const {
        MYSQL* mysql = mysql_init(nullptr);
        unsigned int timeout = 2;
        mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        if (mysql_real_connect(mysql, "localhost", "root", nullptr, nullptr, 0, Socket().c_str(),
                               CLIENT_MULTI_STATEMENTS))
            return mysql;
        if (why) *why = ErrorLine(mysql);
        if (error) *error = mysql_errno(mysql);
        mysql_close(mysql);
        return nullptr;
    }
    // True when the server answers on its socket (it opens it once its start-up is done), as a
    // ping sees it: root's session with a normal quit, so the server logs no aborted connection,
    // or a refusal from the server itself (error numbers below 2000 are the server's, the rest
    // the client's: no answer).
    bool Greets() const {
        unsigned int error = 0;
        MYSQL* mysql = RootSession(nullptr, &error);
        if (mysql) mysql_close(mysql);
        return mysql != nullptr || error < 2000;
    }
    // The client's line for the last error of a session.
    static std::string ErrorLine(MYSQL* mysql) {
        return "ERROR " + std::to_string(mysql_errno(mysql)) + " (" + mysql_sqlstate(mysql) + "): " + mysql_error(mysql) +
               "\n";
    }
    // A field as the command-line client's batch mode writes it: NULL by name, and the bytes
    // NUL, tab, newline and backslash escaped.
    static void AppendBatchField(std::string& out, const char* value, unsigned long length) {
        if (!value) {
            out += "NULL";
            return;
        }
        for (unsigned long i = 0; i < length; ++i) {
            switch (value[i]) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            default: out += value[i];
            }
        }
    }

    std::string m_dir;
    std::vector<std::string> m_options;
    std::vector<std::string> m_environment;
    int m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace qvtest
