// The web server as a child process: the built server serving the built pack from a fresh
// application-data folder, a port already taken, a stop while a reply is being sent, and the
// raw request logs of "-l". Every server listens on a free high port of 127.0.0.1.
#include "tests/common/buildpaths.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxhttprequest.h"
#include "counters/countermgr.h"
#include "tests/platform/notify_socket.h"
#include "tests/service/qorval_run.h"
#include "tests/src/loopback_util.h"
#include "tests/web/user_test_util.h"
#include "tests/web/web_test_util.h"

namespace {

// The headers every reply carries (their text is checked in the request tests).
const std::string kSecurity = qxHttpRequest::kSecurityHeaders;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loopback::HeaderOf;
using loopback::SplitReply;
using qvtest::AppDataDir;

const char kStarted[] = "Msg:Qorval Started!\n";
// Written once the listener has bound its port ("Started!" may come first).
const char kListening[] = "Msg:Open http";

// One file of a pack, read with SQLite.
std::string PackFileBytes(const std::string& pack, const char* name) {
    sqlite3* db = nullptr;
    std::string out = "<missing>";
    if (sqlite3_open_v2(pack.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT res_content FROM resources WHERE lower(res_name) = lower(?)", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC);
            if (sqlite3_step(stmt) == SQLITE_ROW)
                out.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                           static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

// The server binary (a given copy of it, or the built one) as a child process.
class Server {
public:
    Server(const std::string& binary, const AppDataDir& appData, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argText{binary};
        argText.insert(argText.end(), args.begin(), args.end());
        m_pid = qvtest::SpawnChild(argText, {"QORVAL_APPDATA=" + appData.Path()}, {});
    }
    ~Server() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
    }
    bool Started() const { return m_pid > 0; }
    void Signal(int signo) { kill(m_pid, signo); }
    bool Running() {
        if (m_exited) return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
        m_exited = true;
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    bool WaitExit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (Running()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    int ExitCode() const { return m_exitCode; }

private:
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_exitCode = -1;
};

// The connect is retried for up to 10 s, so a slow start (a sanitizer build) is waited for.
int ConnectToServer(int port) {
    int fd = loopback::Connect(port);
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        std::this_thread::sleep_for(100ms);
        fd = loopback::Connect(port);
    }
    return fd;
}

std::string Exchange(int port, const std::string& raw) {
    int fd = ConnectToServer(port);
    if (fd < 0) return "<connect failed>";
    loopback::SendAll(fd, raw);
    std::string reply = loopback::ReadAll(fd);
    close(fd);
    return reply;
}

// The server has started and its listener has bound the port.
testing::AssertionResult Serving(AppDataDir& appData) {
    for (const char* line : {kStarted, kListening})
        if (!qvtest::WaitForText(appData.MainLog(), line, 30s)) return testing::AssertionFailure() << appData.ReadMainLog();
    return testing::AssertionSuccess();
}

// As "make run": the built server with the built pack serves the login page from a fresh
// folder (here on a free port in place of 5555); the waiting page then sends browsers there.
TEST(WebServerProcess, ServesTheBuiltPack) {
    AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    Server qorval(QV_QORVAL_BIN, appData);
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(Serving(appData));

    std::string head, body;
    SplitReply(Exchange(port, "GET /mlogin.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), head, body);
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ("no-cache", HeaderOf(head, "Cache-Control"));
    EXPECT_EQ(PackFileBytes(std::string(QV_BINARY_DIR) + "/res/Qorval.res", "mlogin.html"), body);
    EXPECT_EQ("HTTP/1.0 302 Found\r\n" + kSecurity + "Location: mlogin.html\r\n\r\n",
              Exchange(port, "GET /mmigrationwaiter.html HTTP/1.1\r\n\r\n"));

    qorval.Signal(SIGTERM);
    ASSERT_TRUE(qorval.WaitExit(20s));
    EXPECT_EQ(0, qorval.ExitCode());
    EXPECT_TRUE(qvtest::InOrder(appData.ReadMainLog(), {kStarted, "Msg:Qorval Stopped!\n"}));
}

// "js/helperfunctions.js": from a fresh folder the pack's file, which is the text the counter
// manager builds from the shipped functions, never answered 304; once the user file holds a
// function at start, the server's own text with it, but only for a session with every right
// (anyone else gets the shipped script).
TEST(WebServerProcess, HelperScriptOfTheGenericFunctions) {
    const std::string shipped = std::string(QV_BINARY_DIR) + "/res/Counters.def";
    std::string built;
    {
        AppDataDir scratch;
        CounterMgr* counters = CounterMgr::CreateInstance();
        ASSERT_EQ(1, counters->Initialize(shipped.c_str(), (scratch.Path() + "/Counters.def").c_str()));
        built = *counters->GetHelperFunctionsScript();
        CounterMgr::DestroyInstance();
    }
    const std::string get = "GET /js/helperfunctions.js HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    {
        AppDataDir appData;
        const int port = appData.ListenOnFreePort();
        Server qorval(QV_QORVAL_BIN, appData);
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(Serving(appData));
        std::string head, body;
        SplitReply(Exchange(port, get + "\r\n"), head, body);
        EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_EQ(PackFileBytes(std::string(QV_BINARY_DIR) + "/res/Qorval.res", "js/helperfunctions.js"), body);
        EXPECT_EQ(built, body);
        for (const char* function : {"function QvPct(part, whole)", "function QvRate(delta, seconds)",
                                     "function QvRatePerMinute(delta, seconds)", "function QvRateMs(delta, milliseconds)",
                                     "function QvReadNumber(value)", "function QvLargestLag(lines)"})
            EXPECT_NE(std::string::npos, body.find(function)) << function;
        // A tag newer than any file: another file would get 304 here.
        SplitReply(Exchange(port, get + "If-None-Match: 9999999999_" + std::to_string(body.size()) + "\r\n\r\n"),
                   head, body);
        EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_EQ(built, body);
        qorval.Signal(SIGTERM);
        ASSERT_TRUE(qorval.WaitExit(20s));
    }
    AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    {
        // The user's file, made at the current version, with one function of the user's.
        CounterMgr* counters = CounterMgr::CreateInstance();
        const std::string user = appData.ConfigDir() + "/Counters.def";
        ASSERT_EQ(1, counters->Initialize(shipped.c_str(), user.c_str()));
        CounterMgr::DestroyInstance();
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(user.c_str(), &db));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "INSERT INTO genericfunctions (fun_id, fun_name, fun_param, fun_value) "
                                              "VALUES (1001, 'pct2', 'a,b', 'return a/b*100;')",
                                          nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    Server qorval(QV_QORVAL_BIN, appData);
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(Serving(appData));
    std::string head, body;
    SplitReply(Exchange(port, get + "\r\n"), head, body);
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(built, body) << "without a session: the shipped script";
    // The administrator signs in with the first start's password.
    std::string password = qvtest::ReadFile(appData.ConfigDir() + "/initial-admin-password");
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    ASSERT_FALSE(password.empty());
    const std::string login = "_object=Login&_action=Login&username=admin&password=" + usertest::FormEscape(password);
    SplitReply(usertest::AfterStartUp([&] {
                   return Exchange(port, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                         "application/x-www-form-urlencoded\r\nContent-Length: " +
                                             std::to_string(login.size()) + "\r\n\r\n" + login);
               }),
               head, body);
    std::smatch session;
    ASSERT_TRUE(std::regex_search(head, session, std::regex("Set-Cookie: (SessionID=[0-9a-f]{32})"))) << head << body;
    SplitReply(Exchange(port, get + "Cookie: " + session[1].str() + "\r\n\r\n"), head, body);
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(std::string::npos, body.find("\nfunction pct2(a,b)\n{\nreturn a/b*100;\n}\n")) << body;
    EXPECT_NE(std::string::npos, body.find("\nfunction QvPct(")) << body;
    qorval.Signal(SIGTERM);
    ASSERT_TRUE(qorval.WaitExit(20s));
}

// A web port that cannot be opened ends the start: one line naming the cause and the setting on
// standard error and in the log, the stop routine, and a failure status, in the foreground and
// under systemd alike. Nothing is ever sent: the address that is not local is only bound.
TEST(WebServerProcess, AWebPortThatCannotOpenEndsTheStart) {
    // A listener of this test holds a loopback port.
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(taken, 4));
    ASSERT_EQ(0, getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len));
    const int takenPort = ntohs(sa.sin_port);

    struct Case {
        const char* name;
        bool takenPort;          // the port is the one held above, else a free one
        std::string address;     // Listen_address
        std::string extraIni;    // more INI lines
        bool service;            // "-s" with a notification socket
        std::string said;        // in the one line on standard error
        int code;                // the error line's code
    };
    const std::string missing = "/nonexistent/qv-web.crt";
    const std::vector<Case> cases = {
        {"port taken", true, "127.0.0.1", "", false, "is already in use by another program (set Port in ", EADDRINUSE},
        {"port taken, as the service", true, "127.0.0.1", "", true, "is already in use by another program (set Port in ",
         EADDRINUSE},
        {"address not local", false, "198.51.100.7", "", false,
         "198.51.100.7 is not an address of this machine (Listen_address in ", EADDRNOTAVAIL},
        {"address not an address", false, "localhost", "", false,
         "Listen_address localhost in ", EINVAL},
        {"certificate unreadable", false, "127.0.0.1",
         "Https_cert_file=" + missing + "\r\nHttps_key_file=/nonexistent/qv-web.key\r\n", false,
         "the certificate " + missing + " or the key /nonexistent/qv-web.key (Https_cert_file, Https_key_file in ", -1},
        {"certificate unreadable, as the service", false, "127.0.0.1", "Https_cert_file=" + missing + "\r\n", true,
         "Https_cert_file and Https_key_file in ", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppDataDir appData;
        appData.WriteIni(c.takenPort ? takenPort : qvtest::FreeLoopbackPort());
        {
            std::string ini = qvtest::ReadFile(appData.ConfigDir() + "/Qorval.ini");
            const std::string local = "Listen_address=127.0.0.1\r\n";
            ini.replace(ini.find(local), local.size(), "Listen_address=" + c.address + "\r\n" + c.extraIni);
            std::ofstream(appData.ConfigDir() + "/Qorval.ini", std::ios::binary | std::ios::trunc) << ini;
        }
        std::unique_ptr<qvtest::NotifySocket> manager;
        std::vector<std::string> args, env;
        if (c.service) {
            manager = std::make_unique<qvtest::NotifySocket>(appData.Path() + "/notify");
            ASSERT_TRUE(manager->Ok());
            args = {"-s"};
            env = {"NOTIFY_SOCKET=" + manager->Path()};
        }
        qvtest::QorvalProcess qorval(appData, args, env, qvtest::QorvalProcess::StderrMode::kCapture);
        ASSERT_TRUE(qorval.Started());
        ASSERT_TRUE(qorval.WaitExit(60s)) << appData.ReadMainLog();
        EXPECT_EQ(1, qorval.ExitCode());

        const std::string err = qorval.Stderr();
        const std::string ini = appData.ConfigDir() + "/Qorval.ini";
        const size_t at = err.find("Qorval cannot open its web port: ");
        ASSERT_NE(std::string::npos, at) << err;
        const std::string line = err.substr(at, err.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find(c.said + ini)) << line;
        EXPECT_EQ(std::string::npos, err.find("Qorval cannot open", at + 1)) << "said once: " << err;

        const std::string log = appData.ReadMainLog();
        EXPECT_TRUE(qvtest::HasErrorLine(log, "servicemgr", c.code, line)) << log;
        EXPECT_TRUE(qvtest::HasErrorLine(log, "servicemgr", -1, "Failed to start HTTP service")) << log;
        EXPECT_EQ(std::string::npos, log.find(kStarted)) << log;
        EXPECT_EQ(std::string::npos, log.find(kListening)) << log;
        EXPECT_TRUE(qvtest::InOrder(log, {line, "Msg:Signaled to stop...\n", "Msg:Qorval Stopped!\n"})) << log;
        if (manager) {
            EXPECT_EQ("READY=1", manager->Receive(5s));
            EXPECT_EQ("STOPPING=1", manager->Receive(5s));
        }
    }
    close(taken);
}

// A copy of the server beside its own pack holding one large file: SIGTERM while that file is
// being sent lets the reply finish before the stop routine goes on.
TEST(WebServerProcess, StopLetsARequestInProgressFinish) {
    qvtest::TempDir install("qv_install");
    fs::create_directories(install.path + "/bin");
    fs::create_directories(install.path + "/res");
    const std::string binary = install.path + "/bin/qorval";
    fs::copy_file(QV_QORVAL_BIN, binary);
    const std::string big = webtest::Incompressible(24u << 20);
    ASSERT_TRUE(webtest::WritePack(install.path + "/res/Qorval.res", {{"img/big.png", big, 1700000000}}));
    ASSERT_TRUE(qvtest::CopyShippedDefinitions(install.path + "/res"));

    AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    Server qorval(binary, appData);
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(Serving(appData));

    int fd = ConnectToServer(port);
    ASSERT_GE(fd, 0);
    loopback::SendAll(fd, "GET /img/big.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char first[4096];
    ssize_t got = recv(fd, first, sizeof first, 0);
    ASSERT_GT(got, 0);

    qorval.Signal(SIGTERM);
    // The stop routine waits for this connection, whose reply cannot end before it is read.
    ASSERT_TRUE(qvtest::WaitForText(appData.MainLog(), "Msg:Signaled to stop...\n", 20s));
    EXPECT_EQ(std::string::npos, appData.ReadMainLog().find("Qorval Stopped!"));
    std::string rest = loopback::ReadAll(fd);
    close(fd);
    std::string head, body;
    SplitReply(std::string(first, static_cast<size_t>(got)) + rest, head, body);
    EXPECT_EQ(std::to_string(big.size()), HeaderOf(head, "Content-Length"));
    EXPECT_TRUE(body == big) << "the reply arrived whole";

    ASSERT_TRUE(qorval.WaitExit(20s));
    EXPECT_EQ(0, qorval.ExitCode());
    EXPECT_NE(std::string::npos, appData.ReadMainLog().find("Msg:Qorval Stopped!\n"));
}

// "-l": the login POST is in the request log with its secrets replaced; both raw logs are 0600.
TEST(WebServerProcess, RawLogsRedactSecrets) {
    AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    Server qorval(QV_QORVAL_BIN, appData, {"-l"});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(Serving(appData));

    const std::string form = "_object=Login&_action=Login&username=admin&password=Sup3r%20Secret";
    std::string reply = Exchange(port, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Cookie: theme=dark; SessionID=0123456789abcdef0123456789abcdef\r\n"
                                       "X-QORVAL-TOKEN: tok-4711\r\n"
                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_NE(std::string::npos, reply.find("Authentication failed: Invalid username or password!")) << reply;

    const std::string requestLog = appData.ConfigDir() + "/Qorval_Request.log";
    const std::string responseLog = appData.ConfigDir() + "/Qorval_Response.log";
    ASSERT_TRUE(qvtest::WaitForText(requestLog, "_action=Login", 10s));
    ASSERT_TRUE(qvtest::WaitForText(responseLog, "AuthSuccess", 10s));
    std::string logged = qvtest::ReadFile(requestLog);
    EXPECT_NE(std::string::npos, logged.find("password=***")) << logged;
    EXPECT_NE(std::string::npos, logged.find("Cookie: ***")) << logged;
    EXPECT_NE(std::string::npos, logged.find("X-QORVAL-TOKEN: ***")) << logged;
    EXPECT_NE(std::string::npos, logged.find("username=admin")) << logged;
    for (const char* secret : {"Sup3r", "0123456789abcdef", "tok-4711"})
        EXPECT_EQ(std::string::npos, logged.find(secret)) << secret;
    EXPECT_EQ(0600u, qvtest::Mode(requestLog));
    EXPECT_EQ(0600u, qvtest::Mode(responseLog));

    qorval.Signal(SIGTERM);
    ASSERT_TRUE(qorval.WaitExit(20s));
    EXPECT_EQ(0, qorval.ExitCode());
}

// "-l": every parameter that names a passphrase, secret, private key, token or password is masked
// in the query string and in the form body; other parameters are kept.
TEST(WebServerProcess, RawRequestLogMasksEverySecretName) {
    AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    Server qorval(QV_QORVAL_BIN, appData, {"-l"});
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(Serving(appData));

    const char* const names[] = {"passphrase_tunnel", "passphrase_system", "ssh_passphrase", "client_secret",
                                 "private_key",       "gcp_private_key",   "token",          "api_token",
                                 "password",          "new_password"};
    std::string query = "_object=Login&_action=Login&username=kept1", body = "username=kept2";
    for (size_t i = 0; i < sizeof names / sizeof *names; ++i) {
        query += "&" + std::string(names[i]) + "=qsecret" + std::to_string(i);
        body += "&" + std::string(names[i]) + "=bsecret" + std::to_string(i);
    }
    Exchange(port, "POST /x?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string requestLog = appData.ConfigDir() + "/Qorval_Request.log";
    ASSERT_TRUE(qvtest::WaitForText(requestLog, "username=kept2", 10s));
    const std::string logged = qvtest::ReadFile(requestLog);
    EXPECT_NE(std::string::npos, logged.find("username=kept1")) << logged;
    for (const char* name : names) {
        // once in the query, once in the body
        const std::string masked = "&" + std::string(name) + "=***";
        size_t count = 0;
        for (size_t at = logged.find(masked); at != std::string::npos; at = logged.find(masked, at + 1)) ++count;
        EXPECT_EQ(2u, count) << name;
    }
    EXPECT_EQ(std::string::npos, logged.find("qsecret")) << logged;
    EXPECT_EQ(std::string::npos, logged.find("bsecret")) << logged;

    qorval.Signal(SIGTERM);
    ASSERT_TRUE(qorval.WaitExit(20s));
}

}  // namespace

// A client of one address that gives connections up unused (wrk opens a spare connection after
// every reply that ends with its connection and closes it at once; browsers open connections
// ahead of need and drop them) is not refused below Max_connections_per_address (32) for them.
// Such connections used to count against the address until their worker had read the end of the
// stream; under load the next request of the address then found the cap taken.
TEST(WebServerProcess, ConnectionsGivenUpUnusedDoNotTakeTheAddressCap) {
    AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    Server qorval(QV_QORVAL_BIN, appData);
    ASSERT_TRUE(qorval.Started());
    ASSERT_TRUE(Serving(appData));
    const std::string request = "GET /?_object=VersionMgr&_action=Version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string served = "HTTP/1.0 200 OK\r\n";
    const std::string refused = "HTTP/1.0 503";
    auto connectAll = [&](size_t n) {
        std::vector<int> fds;
        for (size_t i = 0; i < n; ++i) {
            const int fd = ConnectToServer(port);
            if (fd >= 0) fds.push_back(fd);
        }
        return fds;
    };
    auto closeAll = [](std::vector<int>& fds) {
        for (int fd : fds) close(fd);
        fds.clear();
    };

    // The server is held (SIGSTOP) while the client gives its connections up and sends one
    // request, so that on SIGCONT the listener meets the request before the workers of the
    // given-up connections have run, or along with them.
    struct Case {
        const char* name;
        size_t idle;        // connections left open without a request (they count)
        size_t givenUp;     // connections closed unused
        bool beforeAccept;  // given up while the server was held (never accepted), else after
    };
    const Case cases[] = {
        {"closed before they were accepted", 28, 12, true},
        {"closed after they were accepted", 28, 4, false},
        {"all 32 closed after they were accepted", 0, 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 5; ++round) {
            std::vector<int> idle = connectAll(c.idle);
            ASSERT_EQ(c.idle, idle.size());
            std::vector<int> givenUp;
            if (!c.beforeAccept) givenUp = connectAll(c.givenUp);
            // Every open connection has been accepted and counted: at the cap the next is refused.
            if (c.idle + givenUp.size() == 32) {
                bool atCap = false;
                for (int tries = 0; tries < 100 && !atCap; ++tries) {
                    atCap = Exchange(port, request).rfind(refused, 0) == 0;
                    if (!atCap) std::this_thread::sleep_for(20ms);
                }
                ASSERT_TRUE(atCap) << "32 open connections take the address's cap";
            } else {
                std::this_thread::sleep_for(200ms);
            }
            qorval.Signal(SIGSTOP);
            if (c.beforeAccept) givenUp = connectAll(c.givenUp);  // the kernel completes them
            ASSERT_EQ(c.givenUp, givenUp.size());
            closeAll(givenUp);
            const int fd = ConnectToServer(port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(loopback::SendAll(fd, request));
            std::this_thread::sleep_for(50ms);
            qorval.Signal(SIGCONT);
            const std::string reply = loopback::ReadAll(fd);
            close(fd);
            EXPECT_EQ(0u, reply.find(served)) << "round " << round << ": " << reply.substr(0, 60);
            closeAll(idle);
            // The idle connections' workers see their end before the next round.
            std::this_thread::sleep_for(200ms);
        }
    }

    // wrk's way for a few seconds: 30 clients, each request on a new connection read to its end,
    // then a spare connection opened and closed unused. No request is refused.
    std::atomic<int> replies{0}, refusals{0}, others{0};
    std::atomic<bool> running{true};
    std::vector<std::thread> clients;
    const std::string post = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 34\r\n\r\n_object=VersionMgr&_action=Version";
    for (int i = 0; i < 30; ++i) {
        clients.emplace_back([&] {
            while (running.load()) {
                const std::string reply = Exchange(port, post);
                if (reply.rfind(served, 0) == 0)
                    ++replies;
                else if (reply.rfind(refused, 0) == 0)
                    ++refusals;
                else
                    ++others;
                const int spare = loopback::Connect(port);
                if (spare >= 0) close(spare);
            }
        });
    }
    std::this_thread::sleep_for(4s);
    running.store(false);
    for (std::thread& t : clients) t.join();
    EXPECT_GT(replies.load(), 30);
    EXPECT_EQ(0, refusals.load()) << "of " << replies.load() + refusals.load() + others.load() << " requests";
    EXPECT_EQ(0, others.load());

    qorval.Signal(SIGTERM);
    ASSERT_TRUE(qorval.WaitExit(20s));
    EXPECT_EQ(0, qorval.ExitCode());
}

// The administrator's own address against guesses from many places, as the built server runs:
// it signed in from 127.0.0.4 once; then come 4,200 failed logins under made-up names from
// 1,050 addresses (more names than the lock-out keeps; an address that tries many names is
// locked itself), 52 wrong administrator passwords from 13 addresses with a loop of guesses from
// fresh addresses that holds the ceiling, the same again, and after a restart the same once
// more: each time the administrator signs in from 127.0.0.4 at once.
TEST(WebServerProcess, TheAdministratorsOwnAddressOutlastsGuessesFloodsAndRestarts) {
    AppDataDir appData;
    const int port = appData.ListenOnFreePort();
    std::ofstream(appData.ConfigDir() + "/Qorval.ini", std::ios::binary | std::ios::app)
        << "Password=" << usertest::QuickHash("admin pw") << "\r\n";
    auto login = [&](const std::string& source, const std::string& name, const std::string& password) {
        const std::string form = "_object=Login&_action=Login&username=" + usertest::FormEscape(name) +
                                 "&password=" + usertest::FormEscape(password);
        return usertest::ExchangeFrom(port, source,
                                      "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                      "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    };
    auto locked = [](const std::string& reply) {
        return reply.find("User Locked: Too many failed login attempts") != std::string::npos;
    };
    const std::string owner = "127.0.0.4";
    // Signs in from the owner's address: accepted within 5 s (not after a turn's wait).
    auto ownerSignsIn = [&]() -> testing::AssertionResult {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = login(owner, "admin", "admin pw");
        const auto took = std::chrono::steady_clock::now() - start;
        if (!usertest::Accepted(reply)) return testing::AssertionFailure() << reply;
        if (took > 5s) return testing::AssertionFailure() << "after " << (took / 1ms) << " ms";
        return testing::AssertionSuccess();
    };
    // Runs body(i) for every i in [0, n) on a few threads.
    auto parallel = [](int n, int threads, const std::function<void(int)>& body) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = t; i < n; i += threads) body(i);
            });
        for (std::thread& w : workers) w.join();
    };
    // 52 wrong administrator passwords, 4 from each of 13 addresses at once, then guesses from
    // fresh addresses, one after another, which take every turn the ceiling gives; meanwhile the
    // owner signs in twice, a second apart.
    int loopRound = 0;
    auto guessWhileOwnerSignsIn = [&](int round, const char* when) {
        parallel(13, 13, [&](int a) {
            for (int i = 0; i < 4; ++i)
                login("127.2." + std::to_string(round) + "." + std::to_string(a + 1), "admin", "guess" + std::to_string(i));
        });
        std::atomic<bool> looping{true};
        std::atomic<int> loopLocked{0};
        const int base = 10 * ++loopRound;
        std::thread loop([&] {
            for (int n = 0; looping.load(); ++n)
                loopLocked += locked(login("127.3." + std::to_string(base + n / 250) + "." + std::to_string(n % 250 + 1),
                                           "admin", "x"));
        });
        for (int i = 0; i < 2; ++i) {
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(ownerSignsIn()) << when << ", " << i;
        }
        looping.store(false);
        loop.join();
        EXPECT_GT(loopLocked.load(), 0) << when << ": the ceiling held for fresh addresses";
    };
    // Until the server serves after its start-up (at most 60 s).
    auto serving = [&] {
        for (int tries = 0; tries < 600; ++tries) {
            const std::string reply = usertest::ExchangeFrom(port, "127.0.0.1", "GET /mlogin.html HTTP/1.1\r\n\r\n");
            if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };

    auto qorval = std::make_unique<Server>(QV_QORVAL_BIN, appData);
    ASSERT_TRUE(qorval->Started());
    ASSERT_TRUE(serving()) << appData.ReadMainLog();
    ASSERT_TRUE(ownerSignsIn());

    // Made-up names: 4 from each of 1,050 addresses (each below its address's lock).
    std::atomic<int> junkRefused{0};
    parallel(4200, 12, [&](int n) {
        const int a = n / 4;
        const std::string source = "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
        junkRefused += usertest::Refused(login(source, "junk" + std::to_string(n), "x"));
    });
    EXPECT_EQ(4200, junkRefused.load());
    for (int n = 0; n < 5; ++n) EXPECT_TRUE(usertest::Refused(login("127.1.9.1", "junk-b" + std::to_string(n), "x")));
    EXPECT_TRUE(locked(login("127.1.9.1", "junk-c", "x"))) << "an address failing under many names is locked itself";
    guessWhileOwnerSignsIn(1, "after the flood of names");
    guessWhileOwnerSignsIn(2, "while fresh addresses keep guessing");

    qorval->Signal(SIGTERM);
    ASSERT_TRUE(qorval->WaitExit(60s));
    qorval = std::make_unique<Server>(QV_QORVAL_BIN, appData);
    ASSERT_TRUE(serving()) << appData.ReadMainLog();
    guessWhileOwnerSignsIn(3, "after the restart");

    qorval->Signal(SIGTERM);
    ASSERT_TRUE(qorval->WaitExit(60s));
    EXPECT_EQ(0, qorval->ExitCode());
}
