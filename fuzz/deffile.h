// What the definition-file targets share: a user's definition file made from an SQL text (the
// input), next to the shipped file the build wrote, in a private directory.
//
// The text's statements run one by one, a failing one skipped, each under a step budget. They
// may not attach or write other files, change settings by PRAGMA, or leave views and triggers
// (a view or trigger that never ends would stall every later read of the file as well; this
// is the user's own file, outside what the readers guard against).
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <json/json.h>

namespace deffile {

inline void Check(bool ok)
{
    if (!ok)
        abort();
}

// The build's res/ folder, beside the bin/ folder of this program.
inline std::string ResourceDir()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    Check(n > 0);
    std::string path(exe, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/'));  // bin
    return path.substr(0, path.rfind('/')) + "/res";
}

inline std::string ShippedFile(const char* name)
{
    const std::string path = ResourceDir() + "/" + name;
    if (access(path.c_str(), R_OK) != 0) {
        fprintf(stderr, "%s is missing: build the resources first\n", path.c_str());
        abort();
    }
    return path;
}

inline const std::string& Directory()
{
    static const std::string dir = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-fuzz-def-XXXXXX";
        Check(mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    return dir;
}

inline bool Refused(const std::string& text)
{
    for (const char* word : {"view", "trigger", "vacuum"}) {
        const size_t n = strlen(word);
        for (size_t i = 0; i + n <= text.size(); ++i)
            if (strncasecmp(text.data() + i, word, n) == 0)
                return true;
    }
    return false;
}

inline int Authorize(void*, int action, const char*, const char*, const char*, const char*)
{
    return action == SQLITE_ATTACH || action == SQLITE_DETACH || action == SQLITE_PRAGMA ? SQLITE_DENY : SQLITE_OK;
}

inline int StepBudget(void* steps)
{
    return ++*static_cast<int*>(steps) > 2000;  // 2000 callbacks of 1000 steps each
}

// Makes the file at path (removed first) from the statements of sql. false when the text may
// not be used.
inline bool MakeFile(const std::string& path, const std::string& sql)
{
    if (Refused(sql))
        return false;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        unlink((path + suffix).c_str());
    sqlite3* db = nullptr;
    Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK);
    sqlite3_set_authorizer(db, Authorize, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 100000);
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    const std::string text = sql;  // zero-terminated copy
    const char* rest = text.c_str();
    while (*rest) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, rest, -1, &stmt, &tail) != SQLITE_OK || !tail || tail <= rest) {
            sqlite3_finalize(stmt);
            // Skip to after the next ";" and try the statement after it.
            const char* semi = strchr(rest, ';');
            if (!semi)
                break;
            rest = semi + 1;
            continue;
        }
        rest = tail;
        if (!stmt)
            continue;
        int steps = 0;
        sqlite3_progress_handler(db, 1000, StepBudget, &steps);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        sqlite3_finalize(stmt);
    }
    sqlite3_set_authorizer(db, nullptr, nullptr);
    Check(sqlite3_close(db) == SQLITE_OK);
    return true;
}

// Whether text is one JSON value.
inline bool IsJson(const char* text)
{
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = false;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    const size_t n = strlen(text);
    return reader->parse(text, text + n, &value, &errors);
}

}  // namespace deffile
