// The query analyzer page over HTTP (the web tests' dispatcher on a loopback port, the
// administrator signed in, no MariaDB needed) on a slow log with the plan fields written by the
// bench itself: $QV_BENCH_PAGE_MB megabytes (default 512) of entries over 100,000 distinct
// statements, so that the export has 100,000 rows; $QV_BENCH_PAGE_LOG names a log to use instead.
//   BM_ParseSQLog: "ParseSQLog" of the whole log (literals replaced, no row limit) against one
//       qorval-analyze run on the same log. Goal: <= 1.2x the tool's time.
//   BM_FirstPage: "Paging" and "SortingColumn" of page 1, 50 rows, after the analysis. Goal: 20 ms.
//   BM_ExportCSV: "ExportAsCSV" of every row. Goal: <= 1 s for 100,000 rows, peak RSS growth
//       <= 2x the CSV. The bench's client counts the reply's bytes and lines as they arrive and
//       keeps none of them, so the growth is the server's. The "gzip" case asks for a compressed
//       reply as a browser does (time only).
// The client waits up to 10 minutes for a reply (the analysis answers only at its end).
// Never fails: a problem is noted in the label.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/dashboardbench.h"
#include "bench/querylogbench.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "tests/web/user_test_util.h"

namespace {

using usertest::Fields;

const int kStatements = 100000;

// VmRSS or VmHWM of this process in kB.
long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string head = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, head.size(), head) == 0) return atol(line.c_str() + head.size());
    return 0;
}

// Resets VmHWM to the current RSS.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What the client saw of a reply: its head, the first bytes of its body, the body's length and
// line count.
struct Reply {
    std::string head, start;
    int64_t bodyBytes = 0, lines = 0;
};

// Sends the request to the dispatcher and reads the reply until the server closes, keeping at
// most keep bytes of the body (and counting its lines when asked).
Reply Exchange(int port, const std::string& request, size_t keep, bool countLines) {
    Reply reply;
    const int fd = usertest::ConnectFrom(port, "127.0.0.1");
    if (fd < 0) return reply;
    loopback::SendAll(fd, request);
    static char buffer[1 << 16];
    bool inBody = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 600000) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const char* data = buffer;
        size_t size = static_cast<size_t>(n);
        if (!inBody) {
            reply.head.append(data, size);
            const size_t end = reply.head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const std::string rest = reply.head.substr(end + 4);
            reply.head.resize(end + 4);
            inBody = true;
            reply.bodyBytes += static_cast<int64_t>(rest.size());
            if (countLines)
                for (char c : rest) reply.lines += c == '\n';
            reply.start.append(rest, 0, std::min(rest.size(), keep));
            continue;
        }
        reply.bodyBytes += n;
        if (countLines)
            for (size_t i = 0; i < size; ++i) reply.lines += data[i] == '\n';
        if (reply.start.size() < keep) reply.start.append(data, std::min(size, keep - reply.start.size()));
    }
    close(fd);
    return reply;
}

// A slow log of about mb megabytes cycling over kStatements statements.
bool WriteLog(const std::string& path, int64_t mb) {
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return false;
    const int64_t limit = mb * 1048576;
    int64_t written = 0;
    char entry[1024];
    for (int64_t i = 0; written < limit; ++i) {
        const int n = snprintf(entry, sizeof entry,
                               "# Time: 241212 10:%02d:%02d\n# User@Host: app[app] @ web%d [10.0.0.%d]\n"
                               "# Thread_id: %d  Schema: shop  QC_hit: No\n# Query_time: 0.%06d  Lock_time: 0.000100"
                               "  Rows_sent: %d  Rows_examined: %d\n# Rows_affected: 0  Bytes_sent: 120\n"
                               "# Full_scan: Yes  Full_join: No  Tmp_table: No  Tmp_table_on_disk: No\n"
                               "# Filesort: Yes  Filesort_on_disk: No  Merge_passes: 0  Priority_queue: No\n"
                               "SET timestamp=%lld;\nSELECT c, pad FROM t%d WHERE id = %lld AND k > %d;\n",
                               static_cast<int>(i / 60 % 60), static_cast<int>(i % 60), static_cast<int>(i % 8),
                               static_cast<int>(i % 250), static_cast<int>(i % 1000), static_cast<int>(i * 7919 % 999999),
                               static_cast<int>(i % 100), static_cast<int>(i % 10000),
                               static_cast<long long>(1733997600 + i / 1000), static_cast<int>(i % kStatements),
                               static_cast<long long>(i), static_cast<int>(i % 97));
        if (fwrite(entry, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            fclose(out);
            return false;
        }
        written += n;
    }
    return fclose(out) == 0;
}

struct Setup {
    usertest::AdminEnv web;
    std::string log, note, problem;
    double analyzeSeconds = 0, httpSeconds = 0;
    int64_t logBytes = 0;

    Setup() {
        const char* given = getenv("QV_BENCH_PAGE_LOG");
        if (given && *given) {
            log = given;
            note = "log " + log;
        } else {
            const int mb = EnvInt("QV_BENCH_PAGE_MB", 512);
            std::string root = "/tmp/qv-bench-page.XXXXXX";
            if (!mkdtemp(root.data())) {
                problem = "no temporary folder";
                return;
            }
            qlbench::Made().roots.push_back(root);
            log = root + "/slow.log";
            if (!WriteLog(log, mb)) {
                problem = "cannot write " + log;
                return;
            }
            note = std::to_string(mb) + " MB log" + (mb == 512 ? "" : " (QV_BENCH_PAGE_MB; default 512)");
        }
        logBytes = qlbench::FileSize(log);
        ConnectionDetails r;
        r.name.SetAs("db1");
        r.SetSetting(2, "127.0.0.1");
        r.SetSetting(8, "1");
        r.fileread_directorsftp = 1;
        r.slowQueryLog.slowquery_destination.SetAs("File");
        r.slowQueryLog.slowquery_logpath.SetAs(log.c_str());
        if (web.admin.empty() || g_ConfigMgr->Add(r) != 1) {
            problem = "no signed-in dispatcher or server";
            return;
        }
        const qlbench::Figures tool = qlbench::Analyze(qlbench::ConfigFor(log, false), "--kind slow");
        if (tool.exit != 0) problem = "qorval-analyze failed: " + tool.error.substr(0, 200);
        analyzeSeconds = tool.Get("seconds");
    }
    // The envelope of an action (its first keep bytes).
    std::string Call(const std::string& action, Fields fields, size_t keep = 1 << 20) {
        return Post(action, std::move(fields), "", keep, false).start;
    }
    Reply Post(const std::string& action, Fields fields, const std::string& headers, size_t keep, bool countLines) {
        const std::string form = usertest::ActionForm("ShowProblemSQL", action, std::move(fields));
        return Exchange(web.env.Port(),
                        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + web.admin + "\r\n" + headers +
                            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(form.size()) + "\r\n\r\n" + form,
                        keep, countLines);
    }
};

Setup& S() {
    static Setup setup;
    return setup;
}

// A read of page 1, 50 rows, of the analysis, with the run's filter as the page sends it.
Fields Read() {
    return {{"_servername", "db1"}, {"_sessionid", "bench1"}, {"_parsemode", "ParseSQLog"},
            {"_isnotimelimit", "true"}, {"_starttime", "all"}, {"_endtime", "all"},
            {"_sortcolumn", "Total"}, {"_sortorder", "DESC"}, {"page", "1"}, {"rows", "50"}};
}

void Verdict(benchmark::State& state, const std::string& figure, bool met) {
    state.SetLabel(S().note + "; " + figure + (met ? ": met" : ": NOT met"));
}

void BM_ParseSQLog(benchmark::State& state) {
    Setup& s = S();
    for (auto _ : state) {
        if (!s.problem.empty()) {
            state.SetLabel(s.problem);
            state.SetIterationTime(0);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = s.Call("ParseSQLog", {{"_servername", "db1"}, {"_sessionid", "bench1"},
                                                        {"_starttime", "all"}, {"_endtime", "all"},
                                                        {"_readlimit", "all"}, {"_rowlimit", "all"},
                                                        {"_isnotimelimit", "true"}, {"_parsemode", "ParseSQLog"},
                                                        {"_sortcolumn", "Count"}, {"_sortorder", "DESC"}},
                                            4096);
        s.httpSeconds = dashbench::Seconds(start);
        state.SetIterationTime(s.httpSeconds);
        if (usertest::Status(reply) != "SUCCESS") s.problem = "ParseSQLog failed: " + reply.substr(0, 200);
    }
    if (!s.problem.empty()) return state.SetLabel(s.problem);
    const double ratio = s.analyzeSeconds > 0 ? s.httpSeconds / s.analyzeSeconds : 0;
    state.counters["MB"] = static_cast<double>(s.logBytes) / 1048576.0;
    state.counters["http_s"] = s.httpSeconds;
    state.counters["analyze_s"] = s.analyzeSeconds;
    state.counters["ratio"] = ratio;
    char text[96];
    snprintf(text, sizeof text, "%.2fx the qorval-analyze time against <= 1.20x", ratio);
    Verdict(state, text, ratio > 0 && ratio <= 1.2);
}
BENCHMARK(BM_ParseSQLog)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FirstPage(benchmark::State& state, const char* action) {
    Setup& s = S();
    double worst = 0;
    for (auto _ : state) {
        if (!s.problem.empty()) {
            state.SetIterationTime(0);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = s.Call(action, Read());
        const double took = dashbench::Seconds(start);
        state.SetIterationTime(took);
        worst = std::max(worst, took);
        if (usertest::Status(reply) != "SUCCESS" || reply.find("\"page\":\"1\"") == std::string::npos)
            s.problem = std::string(action) + " failed: " + reply.substr(0, 200);
    }
    if (!s.problem.empty()) return state.SetLabel(s.problem);
    state.counters["worst_ms"] = worst * 1000.0;
    char text[96];
    snprintf(text, sizeof text, "worst %.2f ms against <= 20 ms", worst * 1000.0);
    Verdict(state, text, worst <= 0.020);
}
BENCHMARK_CAPTURE(BM_FirstPage, paging, "Paging")->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstPage, sorting, "SortingColumn")
    ->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExportCSV(benchmark::State& state, bool gzip) {
    Setup& s = S();
    double took = 0, csvMb = 0, growthMb = 0, rows = 0;
    for (auto _ : state) {
        if (!s.problem.empty()) {
            state.SetIterationTime(0);
            continue;
        }
        const long before = StatusKb("VmRSS");
        ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        const Reply reply = s.Post("ExportAsCSV", Read(), gzip ? "Accept-Encoding: gzip, deflate\r\n" : "", 0, !gzip);
        took = dashbench::Seconds(start);
        state.SetIterationTime(took);
        growthMb = static_cast<double>(StatusKb("VmHWM") - before) / 1024.0;
        csvMb = static_cast<double>(reply.bodyBytes) / 1048576.0;
        rows = static_cast<double>(reply.lines - 1);  // the header line
        if (reply.head.find("text/csv") == std::string::npos ||
            (gzip && reply.head.find("Content-Encoding: gzip") == std::string::npos))
            s.problem = "ExportAsCSV failed: " + reply.head.substr(0, 200);
    }
    if (!s.problem.empty()) return state.SetLabel(s.problem);
    char text[200];
    if (gzip) {
        state.counters["gzip_MB"] = csvMb;
        snprintf(text, sizeof text, "compressed: %.1f MB in %.3f s against <= 1 s", csvMb, took);
        return Verdict(state, text, took <= 1.0);
    }
    state.counters["rows"] = rows;
    state.counters["csv_MB"] = csvMb;
    state.counters["rss_growth_MB"] = growthMb;
    snprintf(text, sizeof text, "%.0f rows in %.3f s against <= 1 s; peak RSS growth %.1f MB = %.2fx the %.1f MB CSV against <= 2x",
             rows, took, growthMb, csvMb > 0 ? growthMb / csvMb : 0, csvMb);
    Verdict(state, text, took <= 1.0 && csvMb > 0 && growthMb <= 2 * csvMb);
}
BENCHMARK_CAPTURE(BM_ExportCSV, plain, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ExportCSV, gzip, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
