// The web under load: the real qorval program (the build's bin/qorval) with one server added
// through the JSON interface against the loopback MariaDB, and N clients of one address (127.0.0.1)
// that each send one request after another for a while, the next as soon as the last reply is in.
//   BM_WebLoad/<kind>/<clients>: kind 0 the dashboard's MySQL charts ("MySQLGraph" of "Overview",
//     the newest samples, Current and Delta in turn) with a session; kind 1 "GetAllMonitorsValues"
//     ("current") of the server with an access token; kind 2 the monitors page
//     ("InnerHtmlForServer", alltime) with a session. With one client the dashboard run's max_ms is
//     the request that follows a new sample (the server collects every 10 s): it evaluates that
//     sample's charts and adds them to the cache; p50_ms is a request the cache answers whole;
//     after_new_sample_ms is the median of the requests whose reply held a sample the client's
//     last reply of the same mode had not (after_new_sample_n of them).
// Counters: p50_ms, p99_ms and max_ms of the requests, requests/s, refused (503 replies; goal 0 at
// 30 clients, Max_connections_per_address being 32), failed (anything else that is not a reply
// with STATUS SUCCESS), threads_peak and threads_end of the server process (/proc), rss_mib,
// reply_kib (the size of a reply), cpu_ms_per_request (the server process's CPU time over the run
// per request: the figure the machine's other load changes least).
// Goals: GetAllMonitorsValues p99 <= 200 ms at 30 clients; no 503; threads flat.
// BM_WebMemory: the server's resident memory before, after and some time after a burst of 30
// clients (see there); QV_BENCH_WEB_MEMORY_SECONDS sets the length of the burst and of the quiet
// time after it (default 60).
// QV_BENCH_WEB_SECONDS sets the length of one run (default 15). Needs the loopback MariaDB of
// the test environment (tools/testenv/start); without it the runs are skipped.
// Attached to a server that is already running (bench/server_scale.sh's web phase): the
// environment gives QV_BENCH_WEB_ATTACH_PORT and _PID, a signed-in session's cookie text
// (QV_BENCH_WEB_COOKIE, "SessionID=..."), an access token (QV_BENCH_WEB_TOKEN) and the monitored
// servers as a name prefix and a count (QV_BENCH_WEB_SERVERS, "scale:200" for scale1..scale200);
// the clients then ask about those servers in turn and the server is left running.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/buildpaths.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> Peers() {
    const char* dir = getenv("QV_TESTENV_DIR");
    std::string path = std::string(dir && *dir ? dir : QV_TESTENV_DEFAULT) + "/peers.env";
    std::map<std::string, std::string> out;
    std::istringstream lines(ReadText(path));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

std::string FormEscape(const std::string& text) {
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// One request on a new connection; the reply as read until the server closes.
std::string Exchange(int port, const std::string& raw) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return "";
    }
    for (size_t sent = 0; sent < raw.size();) {
        ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

std::string Post(const std::string& form, const std::string& headers) {
    return "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + headers +
           "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
}

long StatusField(pid_t pid, const char* field) {
    const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(field);
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + strlen(field), nullptr, 10);
}

// CPU seconds (user and system) the process has used.
double CpuSeconds(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server, signed in, with one monitored server that has collected a few samples.
struct Env {
    bool ok = false;
    std::string error;
    std::string appData;
    int port = 0;
    pid_t pid = -1;
    std::string cookie;  // "Cookie: SessionID=...\r\n"
    std::string token;   // "X-QORVAL-TOKEN: ...\r\n"
    bool attached = false;
    std::string serverPrefix = "db1";  // the servers asked about: the prefix alone, or prefix1..prefixN
    int servers = 0;

    Env() {
        if (const char* attachPort = getenv("QV_BENCH_WEB_ATTACH_PORT")) {
            Attach(attachPort);
            return;
        }
        const auto peers = Peers();
        auto peer = [&](const char* name) {
            auto it = peers.find(name);
            return it == peers.end() ? std::string() : it->second;
        };
        if (peer("MARIADB_PORT").empty()) {
            error = "no loopback MariaDB (tools/testenv/start)";
            return;
        }
        char tmpl[] = "/tmp/qv_web_load_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        appData = tmpl;
        const std::string config = appData + "/Drevon/Qorval";
        std::filesystem::create_directories(config);
        port = FreePort();
        std::ofstream(config + "/Qorval.ini", std::ios::binary)
            << "[GENERAL]\r\nPort=" << port << "\r\nListen_address=127.0.0.1\r\n";
        chmod((config + "/Qorval.ini").c_str(), 0600);

        std::string program = QV_QORVAL_BIN, out = appData + "/stdout.txt", env = "QORVAL_APPDATA=" + appData;
        std::vector<char*> argv{program.data(), nullptr};
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "QORVAL_", 7) != 0) envText.emplace_back(*e);
        envText.push_back(env);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid <= 0) {
            error = "qorval did not start";
            return;
        }
        // Signed in as the administrator with the first start's password, once the list is loaded.
        std::string password;
        std::smatch m;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            password = ReadText(config + "/initial-admin-password");
            while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
            if (!password.empty()) {
                const std::string reply =
                    Exchange(port, Post("_object=Login&_action=Login&username=admin&password=" + FormEscape(password), ""));
                if (std::regex_search(reply, m, std::regex("Set-Cookie: (SessionID=[0-9a-f]{32})"))) {
                    cookie = "Cookie: " + m[1].str() + "\r\n";
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (cookie.empty()) {
            error = "no sign-in";
            return;
        }
        const std::string added =
            Exchange(port, Post("_object=UserMgr&_action=AddAccessToken&username=admin&description=bench", cookie));
        if (!std::regex_search(added, m, std::regex("\\\\\"Token\\\\\":\\\\\"([0-9a-f]{32})")) &&
            !std::regex_search(added, m, std::regex("\"Token\":\"([0-9a-f]{32})"))) {
            error = "no access token: " + added.substr(0, 300);
            return;
        }
        token = "X-QORVAL-TOKEN: " + m[1].str() + "\r\n";
        const std::string form = "_object=QorvalAPI&_action=addserver&_server=db1&_mysqlhost=127.0.0.1&_mysqlport=" +
                                 peer("MARIADB_PORT") + "&_mysqluser=" + FormEscape(peer("MARIADB_USER")) +
                                 "&_mysqlpassword=" + FormEscape(peer("MARIADB_PASSWORD")) +
                                 "&_enablesniffer=no&_datacollectioninterval=10";
        const std::string reply = Exchange(port, Post(form, token));
        if (reply.find("registered successfully") == std::string::npos) {
            error = "addserver: " + reply.substr(0, 300);
            return;
        }
        // A few samples, so that deltas and charts have something to show.
        std::this_thread::sleep_for(std::chrono::seconds(25));
        ok = true;
    }
    void Attach(const char* attachPort) {
        attached = true;
        auto text = [](const char* name) {
            const char* value = getenv(name);
            return std::string(value ? value : "");
        };
        port = atoi(attachPort);
        pid = static_cast<pid_t>(atoi(text("QV_BENCH_WEB_ATTACH_PID").c_str()));
        const std::string session = text("QV_BENCH_WEB_COOKIE"), key = text("QV_BENCH_WEB_TOKEN");
        const std::string list = text("QV_BENCH_WEB_SERVERS");
        const size_t colon = list.rfind(':');
        if (colon != std::string::npos) {
            serverPrefix = list.substr(0, colon);
            servers = atoi(list.c_str() + colon + 1);
        }
        if (port <= 0 || pid <= 0 || kill(pid, 0) != 0 || session.empty() || key.empty() || servers <= 0) {
            error = "attach: QV_BENCH_WEB_ATTACH_PORT, _PID, QV_BENCH_WEB_COOKIE, _TOKEN and _SERVERS are needed";
            return;
        }
        cookie = "Cookie: " + session + "\r\n";
        token = "X-QORVAL-TOKEN: " + key + "\r\n";
        ok = true;
    }
    // The server a client's n-th request asks about.
    std::string ServerName(int client, int n) const {
        if (servers <= 0) return serverPrefix;
        return serverPrefix + std::to_string(1 + (client * 7 + n) % servers);
    }
    ~Env() {
        if (attached) return;
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(pid, SIGKILL);
            waitpid(pid, &status, WNOHANG);
        }
        std::error_code ec;
        if (!appData.empty()) std::filesystem::remove_all(appData, ec);
    }
};

Env& Get() {
    static Env env;
    return env;
}

std::string RequestOf(const Env& env, int kind, int client, int n) {
    const std::string server = FormEscape(env.ServerName(client, n));
    if (kind == 1)
        return Post("_object=QorvalAPI&_action=GetAllMonitorsValues&_server=" + server + "&_type=current", env.token);
    if (kind == 2)
        return Post("_object=ShowAll&_action=InnerHtmlForServer&_servername=" + server + "&_showtype=alltime", env.cookie);
    return Post("_object=DashBoard&_action=MySQLGraph&_servername=" + server + "&_dashboard=Overview&_alltime=" +
                    (n % 2 ? "0" : "1"),
                env.cookie);
}

// Resident memory of the process in MiB (/proc status VmRSS).
double RssMib(pid_t pid) { return static_cast<double>(StatusField(pid, "VmRSS:")) / 1024.0; }

// What one run of N clients saw.
struct LoadRun {
    std::vector<double> times;           // every request's latency (ms), sorted
    std::vector<double> afterNewSample;  // requests whose reply held a sample the last one had not
    int refused = 0, failed = 0;
    long threadsPeak = 0;
    double rssPeak = 0;
    double elapsed = 0;
    double cpuSeconds = 0;
    size_t replyBytes = 0;
    std::string sample;  // the first failed reply
    std::string sampleByKind[3];  // the first failed reply of each kind: its request, its body
    std::map<std::string, int> failedBodies[3];  // each kind's failed replies by the start of their body
};

// N clients sending requests of one kind (3: the three kinds in turn) for the given seconds.
LoadRun RunClients(const Env& env, int kind, int clients, int seconds) {
    LoadRun run;
    std::mutex lock;
    std::atomic<int> refused{0}, failed{0};
    std::atomic<bool> running{true};
    std::atomic<size_t> replyBytes{0};
    std::atomic<long> threadsPeak{0};
    std::atomic<long> rssPeak{0};
    const double cpuBefore = CpuSeconds(env.pid);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::vector<double> mine, extended;
            std::string lastTimes[2];
            for (int n = c; Clock::now() < end; ++n) {
                const int k = kind == 3 ? n % 3 : kind;
                const int turn = kind == 3 ? n / 3 : n;
                const auto t0 = Clock::now();
                const std::string request = RequestOf(env, k, c, turn);
                const std::string reply = Exchange(env.port, request);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                replyBytes.store(reply.size());
                if (kind == 0) {
                    // The newest sample's time in the reply ("TS" of the last element).
                    const size_t at = reply.rfind("\"TS\":\"");
                    const std::string newest = at == std::string::npos ? "" : reply.substr(at + 6, 10);
                    std::string& last = lastTimes[n % 2];
                    if (!last.empty() && newest != last) extended.push_back(mine.back());
                    last = newest;
                }
                if (reply.rfind("HTTP/1.0 503", 0) == 0)
                    ++refused;
                else if (reply.find("\"STATUS\": \"SUCCESS\"") == std::string::npos) {
                    std::lock_guard<std::mutex> guard(lock);
                    if (failed++ == 0) run.sample = reply.substr(0, 400);
                    const size_t body = reply.find("\r\n\r\n");
                    const std::string start = reply.substr(body == std::string::npos ? 0 : body + 4, 300);
                    if (run.sampleByKind[k].empty())
                        run.sampleByKind[k] = request.substr(request.rfind("\r\n\r\n") + 4) + " -> " + start;
                    ++run.failedBodies[k][start.substr(0, 100)];
                }
            }
            std::lock_guard<std::mutex> guard(lock);
            run.times.insert(run.times.end(), mine.begin(), mine.end());
            run.afterNewSample.insert(run.afterNewSample.end(), extended.begin(), extended.end());
        });
    }
    std::thread watch([&] {
        while (running.load()) {
            const long n = StatusField(env.pid, "Threads:");
            if (n > threadsPeak.load()) threadsPeak.store(n);
            const long rss = StatusField(env.pid, "VmRSS:");
            if (rss > rssPeak.load()) rssPeak.store(rss);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (std::thread& t : threads) t.join();
    running.store(false);
    watch.join();
    run.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = CpuSeconds(env.pid) - cpuBefore;
    std::sort(run.times.begin(), run.times.end());
    std::sort(run.afterNewSample.begin(), run.afterNewSample.end());
    run.refused = refused.load();
    run.failed = failed.load();
    run.threadsPeak = threadsPeak.load();
    run.rssPeak = static_cast<double>(rssPeak.load()) / 1024.0;
    run.replyBytes = replyBytes.load();
    return run;
}

int SecondsFrom(const char* name, int fallback) {
    const char* text = getenv(name);
    return text && atoi(text) > 0 ? atoi(text) : fallback;
}

void BM_WebLoad(benchmark::State& state) {
    Env& env = Get();
    if (!env.ok) return state.SkipWithError(env.error.empty() ? "set-up failed" : env.error.c_str());
    const int kind = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    const int seconds = SecondsFrom("QV_BENCH_WEB_SECONDS", 15);
    for (auto _ : state) {
        const LoadRun run = RunClients(env, kind, clients, seconds);
        const std::vector<double>& times = run.times;
        state.SetIterationTime(run.elapsed);
        auto at = [&](double q) {
            return times.empty() ? 0.0 : times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))];
        };
        state.counters["requests"] = static_cast<double>(times.size());
        if (kind == 0 && !run.afterNewSample.empty()) {
            state.counters["after_new_sample_ms"] = run.afterNewSample[run.afterNewSample.size() / 2];
            state.counters["after_new_sample_n"] = static_cast<double>(run.afterNewSample.size());
        }
        state.counters["per_second"] = static_cast<double>(times.size()) / run.elapsed;
        state.counters["p50_ms"] = at(0.50);
        state.counters["p99_ms"] = at(0.99);
        state.counters["max_ms"] = times.empty() ? 0.0 : times.back();
        state.counters["refused"] = run.refused;
        state.counters["failed"] = run.failed;
        state.counters["threads_peak"] = static_cast<double>(run.threadsPeak);
        state.counters["threads_end"] = static_cast<double>(StatusField(env.pid, "Threads:"));
        state.counters["cpu_ms_per_request"] =
            times.empty() ? 0.0 : run.cpuSeconds * 1000.0 / static_cast<double>(times.size());
        state.counters["reply_kib"] = static_cast<double>(run.replyBytes) / 1024.0;
        state.counters["rss_mib"] = RssMib(env.pid);
        if (run.failed)
            fprintf(stderr, "BM_WebLoad/%d/%d: a failed reply: %s\n", kind, clients, run.sample.c_str());
    }
}
BENCHMARK(BM_WebLoad)
    ->Args({0, 1})
    ->Args({0, 30})
    ->Args({2, 30})
    ->Args({1, 1})
    ->Args({1, 30})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Memory returned after a burst: the server's resident memory before, at the peak of and at the
// end of QV_BENCH_WEB_MEMORY_SECONDS (default 60) of 30 clients sending the three kinds of
// request in turn, then the same time later with no request (rss_idle_mib, sampled every second
// for rss_idle_min_mib). returned_pct: how much of the growth over the load has gone again
// (rss_idle against rss_before and rss_after_load). Goal: rss_idle within 10 % of rss_before.
void BM_WebMemory(benchmark::State& state) {
    Env& env = Get();
    if (!env.ok) return state.SkipWithError(env.error.empty() ? "set-up failed" : env.error.c_str());
    const int seconds = SecondsFrom("QV_BENCH_WEB_MEMORY_SECONDS", 60);
    const int warm = SecondsFrom("QV_BENCH_WEB_MEMORY_WARM", 0);
    for (auto _ : state) {
        if (warm > 0) {
            // One client asks for each kind a few times, then the server is left alone until its
            // connection workers have ended and the memory upkeep has run.
            (void)RunClients(env, 3, 1, warm);
            std::this_thread::sleep_for(std::chrono::seconds(40));
        }
        const double before = RssMib(env.pid);
        const LoadRun run = RunClients(env, 3, 30, seconds);
        const double afterLoad = RssMib(env.pid);
        double idleMin = afterLoad;
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(seconds)) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            idleMin = std::min(idleMin, RssMib(env.pid));
        }
        const double idle = RssMib(env.pid);
        state.SetIterationTime(run.elapsed);
        state.counters["requests"] = static_cast<double>(run.times.size());
        state.counters["refused"] = run.refused;
        state.counters["failed"] = run.failed;
        state.counters["threads_peak"] = static_cast<double>(run.threadsPeak);
        state.counters["threads_idle"] = static_cast<double>(StatusField(env.pid, "Threads:"));
        state.counters["rss_before_mib"] = before;
        state.counters["rss_peak_mib"] = std::max(run.rssPeak, afterLoad);
        state.counters["rss_after_load_mib"] = afterLoad;
        state.counters["rss_idle_mib"] = idle;
        state.counters["rss_idle_min_mib"] = idleMin;
        state.counters["returned_pct"] = afterLoad > before ? 100.0 * (afterLoad - idle) / (afterLoad - before) : 100.0;
        state.counters["idle_over_before_pct"] = before > 0 ? 100.0 * (idle - before) / before : 0.0;
        for (int k = 0; k < 3; ++k) {
            int failedOfKind = 0;
            for (const auto& counted : run.failedBodies[k]) failedOfKind += counted.second;
            if (!failedOfKind) continue;
            fprintf(stderr, "BM_WebMemory: %d failed replies of kind %d, the first: %s\n", failedOfKind, k,
                    run.sampleByKind[k].c_str());
            for (const auto& [start, n] : run.failedBodies[k])
                fprintf(stderr, "BM_WebMemory:   %d of kind %d began: %s\n", n, k, start.c_str());
        }
    }
}
BENCHMARK(BM_WebMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
