// The volume that holds a path: its size, its free space and the space the process may use,
// and the device it lives on (two paths on the same device share one volume).
#pragma once

#include <cstdint>

class qxDiskSpace {
public:
    struct Volume {
        uint64_t totalBytes = 0;      // f_blocks x f_frsize
        uint64_t freeBytes = 0;       // f_bfree x f_frsize: also the blocks kept for root
        uint64_t availableBytes = 0;  // f_bavail x f_frsize: what an unprivileged process may fill;
                                      // the figure to judge free space by
        uint64_t device = 0;          // st_dev of the path
    };

    // Measures the volume holding path (statvfs and stat). 1 on success; 0 with errno set and
    // out unchanged.
    static int Query(const char* path, Volume& out);
};
