// Small helpers shared by the benchmark programs.
#pragma once

#include <sqlite3.h>

#include <string>

// Runs sql (one or more statements) on the SQLite file at path, creating it when missing.
inline bool Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}
