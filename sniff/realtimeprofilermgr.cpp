// RealTimeProfilerMgr: removal of a server's profiler sessions and session files.
#include "sniff/realtimeprofilermgr.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxlogger.h"

namespace {

const char kSource[] = "realtimeprofilermgr";

// A temporary recording file or one of its SQLite companions ("-wal", "-shm", "-journal").
bool IsTemporaryFile(const char* name) {
    if (strncmp(name, "tmp_rt_", 7) != 0) return false;
    const char* dot = strstr(name, ".data");
    if (!dot) return false;
    const char* rest = dot + 5;
    return *rest == '\0' || strcmp(rest, "-wal") == 0 || strcmp(rest, "-shm") == 0 || strcmp(rest, "-journal") == 0;
}

}  // namespace

int RealTimeProfilerMgr::RemoveServerSessions(const char* serverName) {
    if (!g_ConfigMgr) return 1;
    ConnectionDetails record;
    if (!g_ConfigMgr->GetConnectionDetails(serverName, record)) return 1;
    if (record.rtSessions) record.rtSessions->StopAllSessions();
    return RemoveServerRealTimeData(serverName, 1);
}

int RealTimeProfilerMgr::RemoveServerRealTimeData(const char* serverName, int mode) {
    if (!g_ConfigMgr) return 1;
    ConnectionDetails record;
    if (!g_ConfigMgr->GetConnectionDetails(serverName, record)) return 1;
    qxString directory;
    g_ConfigMgr->SessionDirectory(record, directory);

    DIR* dir = opendir(directory.GetText());
    if (!dir) {
        if (errno == ENOENT) return 1;
        qxLogError(kSource, __LINE__, errno, serverName, "Unable to open directory: %s", directory.GetText());
        return 0;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (mode == 0 && !IsTemporaryFile(entry->d_name)) continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);

    int ok = 1;
    for (const std::string& name : names) {
        const std::string path = std::string(directory.GetText()) + "/" + name;
        struct stat info;
        // Only files (or links, which unlink removes without following) are ours to remove.
        if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            qxLogError(kSource, __LINE__, errno, serverName, "Unable to remove file: %s", path.c_str());
            ok = 0;
        }
    }
    if (mode == 1 && rmdir(directory.GetText()) != 0 && errno != ENOENT) {
        qxLogError(kSource, __LINE__, errno, serverName, "Unable to remove directory: %s", directory.GetText());
        ok = 0;
    }
    return ok;
}
