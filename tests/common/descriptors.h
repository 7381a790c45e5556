// Descriptors this process holds open on one file, read from /proc/self/fd.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace qvtest {

// Open descriptors of this process on exactly this path; -1 when /proc cannot be read.
inline int OpenHandlesTo(const std::string& path) {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX];
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (path == target) ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace qvtest
