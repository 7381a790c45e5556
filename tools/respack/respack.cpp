// qv_respack: packs the web user interface tree into the resource pack "Qorval.res".
//
//   qv_respack [-d depfile] [-x dirname]... output root [root...]
//
// Every regular file under each root whose extension the web server serves becomes one row of
// the table resources: res_name is the path relative to its root with "/" separators and no
// leading "/", res_content the file's bytes (a blob), res_lastwritetime the file's mtime in Unix
// seconds and change_flag 0. Names are unique without regard to letter case; a later root
// replaces a file of the same name from an earlier one. Hidden entries (".name"), "node_modules",
// "CMakeLists.txt" and directories named with -x are skipped. An empty tree gives an empty table.
//
// The pack is written to "<output>.tmp" and renamed over the output, so a server reading the old
// pack is never handed a half-written one. With -d, a make-style dependency file names every
// packed file and every directory walked (a directory's mtime changes when entries come or go),
// so the build repacks when a file is edited, added or removed.
//
// A host tool of the build: it links SQLite and the tools' own helpers (tools/deffile) only, never
// the server's libraries.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "tools/deffile/deffile.h"

namespace {

// The extensions the web server has a MIME type for (its static-file table).
const char* const kServed[] = {".js",  ".html", ".htm", ".xml", ".css", ".png", ".jpg",
                               ".log", ".lua",  ".gif", ".ico", ".swf", ".csv", ".mib",
                               ".txt", ".woff", ".svg", ".ttf", ".eot"};

struct Entry {
    std::string name;  // relative, "/" separated
    std::string path;  // on disk
    long long mtime = 0;
};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return s;
}

bool IsServed(const std::string& name) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = Lower(name.substr(dot));
    for (const char* e : kServed)
        if (ext == e) return true;
    return false;
}

struct Walker {
    std::set<std::string> excluded;
    std::vector<std::string> dirs;                 // every directory walked
    std::map<std::string, Entry> byLowerName;      // lower-case name -> entry
    std::map<std::string, std::string> rootOfName;  // lower-case name -> root it came from
    std::string currentRoot;

    bool Skip(const std::string& leaf, bool isDir) const {
        if (leaf.empty() || leaf[0] == '.') return true;
        if (isDir) return leaf == "node_modules" || excluded.count(leaf) != 0;
        return leaf == "CMakeLists.txt";
    }

    bool Walk(const std::string& dir, const std::string& prefix) {
        dirs.push_back(dir);
        DIR* d = opendir(dir.c_str());
        if (!d) {
            std::fprintf(stderr, "qv_respack: cannot open directory %s: %s\n", dir.c_str(),
                         std::strerror(errno));
            return false;
        }
        std::vector<std::string> leaves;
        while (struct dirent* e = readdir(d)) leaves.emplace_back(e->d_name);
        closedir(d);
        std::sort(leaves.begin(), leaves.end());
        for (const std::string& leaf : leaves) {
            if (leaf == "." || leaf == "..") continue;
            std::string full = dir + "/" + leaf;
            struct stat st;
            if (stat(full.c_str(), &st) != 0) {
                std::fprintf(stderr, "qv_respack: cannot stat %s: %s\n", full.c_str(),
                             std::strerror(errno));
                return false;
            }
            bool isDir = S_ISDIR(st.st_mode);
            if (Skip(leaf, isDir)) continue;
            std::string name = prefix.empty() ? leaf : prefix + "/" + leaf;
            if (isDir) {
                if (!Walk(full, name)) return false;
                continue;
            }
            if (!S_ISREG(st.st_mode) || !IsServed(name)) continue;
            std::string key = Lower(name);
            auto seen = rootOfName.find(key);
            if (seen != rootOfName.end() && seen->second == currentRoot) {
                std::fprintf(stderr,
                             "qv_respack: %s and %s differ only in letter case; names are matched "
                             "without regard to case\n",
                             byLowerName[key].path.c_str(), full.c_str());
                return false;
            }
            rootOfName[key] = currentRoot;
            byLowerName[key] = Entry{name, full, static_cast<long long>(st.st_mtime)};
        }
        return true;
    }
};

bool ReadAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool Exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "qv_respack: %s: %s\n", sql, err ? err : "?");
        sqlite3_free(err);
        return false;
    }
    return true;
}

bool WritePack(const std::string& path, const std::map<std::string, Entry>& entries) {
    unlink(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        std::fprintf(stderr, "qv_respack: cannot create %s: %s\n", path.c_str(),
                     db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    }
    bool ok = Exec(db, "PRAGMA journal_mode = OFF") && Exec(db, "BEGIN") &&
              Exec(db,
                   "CREATE TABLE resources (res_name TEXT NOT NULL, res_content BLOB, "
                   "res_lastwritetime INTEGER NOT NULL DEFAULT 0, "
                   "change_flag INTEGER NOT NULL DEFAULT 0)") &&
              Exec(db, "CREATE UNIQUE INDEX resources_lower_name ON resources (lower(res_name))");
    sqlite3_stmt* st = nullptr;
    if (ok &&
        sqlite3_prepare_v2(db,
                           "INSERT INTO resources (res_name, res_content, res_lastwritetime, "
                           "change_flag) VALUES (?, ?, ?, 0)",
                           -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "qv_respack: prepare: %s\n", sqlite3_errmsg(db));
        ok = false;
    }
    std::string bytes;
    for (auto it = entries.begin(); ok && it != entries.end(); ++it) {
        const Entry& e = it->second;
        if (!ReadAll(e.path, bytes)) {
            std::fprintf(stderr, "qv_respack: cannot read %s\n", e.path.c_str());
            ok = false;
            break;
        }
        if (bytes.size() > 0x7fffffffu) {
            std::fprintf(stderr, "qv_respack: %s is too large\n", e.path.c_str());
            ok = false;
            break;
        }
        sqlite3_bind_text(st, 1, e.name.c_str(), static_cast<int>(e.name.size()),
                          SQLITE_TRANSIENT);
        // A zero-length blob, not NULL, for an empty file.
        sqlite3_bind_blob(st, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, e.mtime);
        if (sqlite3_step(st) != SQLITE_DONE) {
            std::fprintf(stderr, "qv_respack: insert %s: %s\n", e.name.c_str(),
                         sqlite3_errmsg(db));
            ok = false;
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ok = ok && Exec(db, "COMMIT");
    if (sqlite3_close(db) != SQLITE_OK) ok = false;
    if (!ok) unlink(path.c_str());
    return ok;
}

bool WriteDepfile(const std::string& depfile, const std::string& output, const Walker& w) {
    std::vector<std::string> deps = w.dirs;
    for (const auto& kv : w.byLowerName) deps.push_back(kv.second.path);
    return deffile::WriteDepfile(depfile, output, deps);
}

int Usage() {
    std::fprintf(stderr, "usage: qv_respack [-d depfile] [-x dirname]... output root [root...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string depfile;
    Walker walker;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-d" || a == "-x") {
            if (i + 1 >= argc) return Usage();
            if (a == "-d")
                depfile = argv[++i];
            else
                walker.excluded.insert(argv[++i]);
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2) return Usage();
    const std::string output = positional[0];
    for (size_t i = 1; i < positional.size(); ++i) {
        std::string root = positional[i];
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        walker.currentRoot = root;
        if (!walker.Walk(root, "")) return 1;
    }
    const std::string tmp = output + ".tmp";
    if (!WritePack(tmp, walker.byLowerName)) return 1;
    if (std::rename(tmp.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "qv_respack: cannot rename %s to %s: %s\n", tmp.c_str(),
                     output.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return 1;
    }
    if (!depfile.empty() && !WriteDepfile(depfile, output, walker)) {
        std::fprintf(stderr, "qv_respack: cannot write %s\n", depfile.c_str());
        return 1;
    }
    std::printf("qv_respack: %zu files into %s\n", walker.byLowerName.size(), output.c_str());
    return 0;
}
