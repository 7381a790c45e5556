// Shared parts of the query-log benchmarks: a configuration directory with one server "db1",
// runs of the qorval-analyze tool with its counters and the logs that tools/testenv/make-querylogs
// leaves.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/connectionfile.h"
#include "src/qxsecret.h"
#include "tests/common/buildpaths.h"

namespace qlbench {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder of make-querylogs' logs: $QV_BENCH_QUERYLOGS, else <build>/bench-data.
inline std::string DataDir() {
    const char* env = getenv("QV_BENCH_QUERYLOGS");
    return env && *env ? env : std::string(QV_BINARY_DIR) + "/bench-data";
}

inline int64_t FileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

// The folders MakeConfig made, removed when the program ends.
struct MadeFolders {
    std::vector<std::string> roots;
    ~MadeFolders() {
        std::error_code ec;
        for (const std::string& root : roots) std::filesystem::remove_all(root, ec);
    }
};
inline MadeFolders& Made() {
    static MadeFolders made;
    return made;
}

// A configuration directory (the application-data folder is returned, removed at the end) with
// one server "db1" whose settings setup() fills.
inline std::string MakeConfig(const std::function<void(ConnectionDetails&)>& setup) {
    namespace fs = std::filesystem;
    std::string root = "/tmp/qv-bench-querylog.XXXXXX";
    if (!mkdtemp(root.data())) abort();
    Made().roots.push_back(root);
    const std::string config = root + "/Drevon/Qorval";
    const std::string server = root + "/data/0001";
    fs::create_directories(config);
    fs::create_directories(server);
    if (!qxSecretStore::LoadOrCreateKey(config.c_str())) abort();
    ConnectionDetails record;
    record.name.SetAs("db1");
    record.directoryPath.SetAs(server.c_str());
    record.mysql.SetHost("127.0.0.1");
    setup(record);
    if (!ConfigList::CreateServerDatabases(server.c_str(), record) || !InternalAddNewConnectionSave(record, 0, 1))
        abort();
    ConfigList::DestroyRecordRuntimeObjects(record);
    std::ofstream(config + "/Qorval.ini") << "[GENERAL]\r\nData_path=" << root << "/data\r\n";
    return root;
}

// One run of qorval-analyze: its counters ("name<TAB>value" lines) and exit code.
struct Figures {
    int exit = -1;
    std::map<std::string, double> counters;
    std::string error;
    double Get(const char* name) const {
        auto it = counters.find(name);
        return it == counters.end() ? 0 : it->second;
    }
};

inline Figures Analyze(const std::string& config, const std::string& args) {
    char errPath[] = "/tmp/qv-bench-analyze.XXXXXX";
    const int fd = mkstemp(errPath);
    if (fd >= 0) close(fd);
    const std::string command = std::string(QV_BINARY_DIR) + "/tools/qorval-analyze --config '" + config +
                                "' --server db1 --quiet " + args + " > /dev/null 2> '" + errPath + "'";
    Figures f;
    const int status = system(command.c_str());
    f.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.error = ReadText(errPath);
    unlink(errPath);
    std::istringstream lines(f.error);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) f.counters[line.substr(0, tab)] = atof(line.c_str() + tab + 1);
    }
    return f;
}

// The median run of three by CPU seconds.
inline Figures MedianOfThree(const std::string& config, const std::string& args) {
    std::vector<Figures> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(Analyze(config, args));
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.Get("cpu_seconds") < b.Get("cpu_seconds"); });
    return runs[1];
}

// The versions make-querylogs wrote, one line.
inline std::string Versions() {
    std::string text = ReadText(DataDir() + "/versions.txt");
    std::replace(text.begin(), text.end(), '\n', ';');
    return text.empty() ? "versions unknown" : text;
}

// A configuration directory per log file, made once.
inline const std::string& ConfigFor(const std::string& log, bool general) {
    static std::map<std::string, std::string> made;
    auto it = made.find(log);
    if (it != made.end()) return it->second;
    const std::string config = MakeConfig([&](ConnectionDetails& record) {
        record.slowQueryLog.slowquery_destination.SetAs("FILE");
        record.generalQueryLog.generalquery_logdestination.SetAs("FILE");
        if (general)
            record.generalQueryLog.generalquery_logpath.SetAs(log.c_str());
        else
            record.slowQueryLog.slowquery_logpath.SetAs(log.c_str());
    });
    return made[log] = config;
}

// The first "SET timestamp=" of a slow log, or the first stamp "YYMMDD HH:MM:SS" of a general
// log as UTC, as Unix seconds (0 when none is found in its first megabyte).
inline int64_t FirstTime(const std::string& log) {
    std::ifstream in(log, std::ios::binary);
    std::string line;
    for (int64_t read = 0; read < 1048576 && std::getline(in, line); read += static_cast<int64_t>(line.size()) + 1) {
        if (line.compare(0, 14, "SET timestamp=") == 0) return atoll(line.c_str() + 14);
        struct tm t {};
        if (line.size() > 15 && strptime(line.c_str(), "%y%m%d %H:%M:%S", &t)) return static_cast<int64_t>(timegm(&t));
    }
    return 0;
}

// One case over a log of make-querylogs: three runs of the tool, the median's figures as
// counters, the rate set against the target (MB/s on one core; 0: none). Never fails: a missing
// log or a failed run leaves a note.
inline Figures LogCase(benchmark::State& state, bool general, const std::string& name, const std::string& args,
                       double targetMbps) {
    Figures median;
    const std::string log = DataDir() + "/" + name;
    for (auto _ : state) {
        if (FileSize(log) <= 0) {
            state.SetLabel("no " + log + ": run tools/testenv/make-querylogs");
            return median;
        }
        std::string full = std::string("--kind ") + (general ? "general " : "slow ") + args;
        const size_t hour = full.find("%HOUR%");
        if (hour != std::string::npos) {
            const int64_t first = FirstTime(log);
            full.replace(hour, 6, "--from " + std::to_string(first) + " --to " + std::to_string(first + 3600));
        }
        median = MedianOfThree(ConfigFor(log, general), full);
        state.SetIterationTime(median.Get("seconds"));
    }
    if (median.exit != 0) {
        state.SetLabel("qorval-analyze failed: " + median.error.substr(0, 200));
        return median;
    }
    const double mb = median.Get("progress_done") / 1048576.0;
    const double cpu = median.Get("cpu_seconds");
    const double rate = cpu > 0 ? mb / cpu : 0;
    state.counters["MB"] = mb;
    state.counters["MB_per_s"] = rate;
    state.counters["entries_per_s"] = cpu > 0 ? median.Get("entries") / cpu : 0;
    state.counters["identities"] = median.Get("identities");
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_MB"] = median.Get("peak_rss_kb") / 1024.0;
    std::string label = Versions();
    if (targetMbps > 0) {
        char text[96];
        snprintf(text, sizeof text, " %.0f MB/s against >= %.0f: %s", rate, targetMbps,
                 rate >= targetMbps ? "met" : "NOT met");
        label += text;
    }
    state.SetLabel(label);
    return median;
}

}  // namespace qlbench
