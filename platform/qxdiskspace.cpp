// Volume figures of a path.
#include "platform/qxdiskspace.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

// Takes the block counts from statvfs and the device number from stat, and fills out only after
// both have succeeded.
int qxDiskSpace::Query(const char* path, Volume& out) {
    if (!path || !*path) {
        errno = ENOENT;
        return 0;
    }
    struct statvfs fs;
    int rc;
    do {
        rc = statvfs(path, &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return 0;
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    // Block counts are in f_frsize units, with f_bsize as fallback: 1000 blocks of 4096 make
    // 4096000 bytes.
    const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    out.totalBytes = static_cast<uint64_t>(fs.f_blocks) * unit;
    out.freeBytes = static_cast<uint64_t>(fs.f_bfree) * unit;
    out.availableBytes = static_cast<uint64_t>(fs.f_bavail) * unit;
    out.device = static_cast<uint64_t>(st.st_dev);
    return 1;
}
