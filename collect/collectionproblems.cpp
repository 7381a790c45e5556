// The collection problems of each server, kept in memory for the pages.
#include "collect/collectionproblems.h"

#include <map>
#include <mutex>

namespace CollectionProblems {
namespace {

// Holds the latest problem per server and part in one process-wide map. A single mutex guards each
// of the four functions, so one thread can write while another reads. Set replaces an earlier
// problem of the same part; Of hands out copies, which stay valid after the lock is released.
std::mutex g_lock;
// server directory id -> part -> problem
std::map<std::string, std::map<std::string, Problem>>& Table() {
    static std::map<std::string, std::map<std::string, Problem>> table;
    return table;
}

}  // namespace

void Set(const std::string& serverDir, const std::string& part, const std::string& catalog, const std::string& reads,
         const std::string& text) {
    std::lock_guard<std::mutex> guard(g_lock);
    Table()[serverDir][part] = Problem{part, catalog, reads, text};
}

void Clear(const std::string& serverDir, const std::string& part) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto server = Table().find(serverDir);
    if (server == Table().end()) return;
    server->second.erase(part);
    // An empty inner map is dropped, so the table holds only servers that have a problem.
    if (server->second.empty()) Table().erase(server);
}

void Forget(const std::string& serverDir) {
    std::lock_guard<std::mutex> guard(g_lock);
    Table().erase(serverDir);
}

std::vector<Problem> Of(const std::string& serverDir) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<Problem> out;
    auto server = Table().find(serverDir);
    if (server == Table().end()) return out;
    for (const auto& entry : server->second) out.push_back(entry.second);
    return out;
}

}  // namespace CollectionProblems
