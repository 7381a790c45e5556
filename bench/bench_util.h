// Small helpers shared by the benchmark programs.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "tests/common/buildpaths.h"

// The number of file descriptors the process has open now (entries of /proc/self/fd).
inline int OpenFileCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

// Runs sql (one or more statements) on the SQLite file at path, creating it when missing.
inline bool Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// CPU seconds (user and system) of the whole process, or of the calling thread.
inline double RusageSeconds(int who) {
    rusage usage;
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
inline double CpuSeconds() { return RusageSeconds(RUSAGE_SELF); }
inline double ThreadCpuSeconds() { return RusageSeconds(RUSAGE_THREAD); }

// A whole-number setting of a benchmark from the environment.
inline int EnvInt(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// The test peers' peers.env (QV_TESTENV_DIR, else build/testenv of the source tree) as a map;
// empty when the peers are not running.
inline std::map<std::string, std::string> ReadPeers() {
    std::map<std::string, std::string> values;
    const char* dir = std::getenv("QV_TESTENV_DIR");
    std::ifstream in((dir && *dir ? std::string(dir) : std::string(QV_SOURCE_DIR) + "/build/testenv") + "/peers.env");
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#') values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// SQLite hooks of the store benches: commits, and statement compilations (the authorizer runs
// only while a statement is being compiled). The counters are reset by the caller.
inline int g_benchCommits = 0;
inline int g_benchCompiles = 0;
inline int BenchCountCommit(void*) {
    ++g_benchCommits;
    return 0;
}
inline int BenchCountCompile(void*, int, const char*, const char*, const char*, const char*) {
    ++g_benchCompiles;
    return SQLITE_OK;
}
