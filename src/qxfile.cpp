/*
 * Wraps one POSIX file descriptor with calls that resume after a signal, and separately remembers
 * which file a path named. Every operation on the descriptor needs a successful Open first;
 * without one, reads, writes, seeks and Stat fail with EBADF. A descriptor of -1 means no file is
 * held.
 */
#include "src/qxfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

qxFile::~qxFile()
{
    Close();
}

int qxFile::Open(const char* path, int flags, int mode)
{
    Close();
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        // The mask strips group and other bits from the mode: 0644 becomes 0600.
        fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode & 0700));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    m_fd = fd;
    return 1;
}

int qxFile::Read(void* buffer, size_t count)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        n = ::read(m_fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int qxFile::Write(const void* buffer, size_t count)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(m_fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Bytes already written are reported rather than the error, so a caller detects a
            // failure by a count below the one asked for. If 60 of 100 bytes went out before the
            // error, the result is 60.
            return done ? static_cast<int>(done) : -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int64_t qxFile::Seek(int64_t offset, int origin)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int64_t>(::lseek(m_fd, static_cast<off_t>(offset), origin));
}

int64_t qxFile::Tell()
{
    return Seek(0, SEEK_CUR);
}

int qxFile::Stat(struct stat* info)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fstat(m_fd, info) == 0 ? 0 : -1;
}

int qxFile::Close()
{
    if (m_fd < 0)
        return 0;
    int rc = ::close(m_fd);
    // The descriptor is forgotten even when close fails, since its number may soon belong to
    // another file and must not be closed twice.
    m_fd = -1;
    return rc;
}

void qxFileIdentity::Note(const char* at) {
    path = at ? at : "";
    struct stat info;
    const bool exists = at && stat(at, &info) == 0;
    device = exists ? static_cast<unsigned long long>(info.st_dev) : 0;
    inode = exists ? static_cast<unsigned long long>(info.st_ino) : 0;
}

// Device and inode together identify a file. An inode of 0 marks that none was there at Note, so
// the answer is then 0 even if a file has appeared since.
int qxFileIdentity::IsStill(const char* at) const {
    struct stat info;
    return at && path == at && inode != 0 && stat(at, &info) == 0 &&
           device == static_cast<unsigned long long>(info.st_dev) &&
           inode == static_cast<unsigned long long>(info.st_ino);
}
