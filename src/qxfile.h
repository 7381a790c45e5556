// qxFile: the owner of one open file descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class qxFile {
public:
    qxFile() = default;
    ~qxFile();
    qxFile(const qxFile&) = delete;
    qxFile& operator=(const qxFile&) = delete;

    // Opens path with open(2) flags (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND ...); O_CLOEXEC is
    // always added. A file the call creates gets mode & 0700 (0600 by default): the files of
    // this system are private to its user. Returns 1, or -1 with errno kept.
    int Open(const char* path, int flags, int mode = 0600);
    // Bytes read (0 at the end, -1 on error); interrupted reads are resumed.
    int Read(void* buffer, size_t count);
    // Bytes written (all of them unless an error stops the write), -1 when nothing was written.
    int Write(const void* buffer, size_t count);
    // origin SEEK_SET, SEEK_CUR or SEEK_END; the new position or -1.
    int64_t Seek(int64_t offset, int origin);
    int64_t Tell();
    // fstat of the open file; 0 on success, -1 otherwise.
    int Stat(struct stat* info);
    // The result of close(2) when a file is open, else 0; afterwards no file is held.
    int Close();

    int IsOpen() const { return m_fd >= 0; }
    int GetDescriptor() const { return m_fd; }

private:
    int m_fd = -1;
};

// The file a path named when it was opened: a connection kept open between uses is opened again
// once the file at its path is another one (replaced or removed) or its path changed.
struct qxFileIdentity {
    std::string path;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // Notes path and the file now there (device and inode 0 when there is none).
    void Note(const char* at);
    // 1 when a file is at path and it is the noted one.
    int IsStill(const char* at) const;
};
