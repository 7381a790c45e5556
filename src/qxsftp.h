// qxSftp: reads files and directory listings of a monitored host over SFTP, on an
// authenticated qxSshSession (which must stay connected while the object is used).
//
// One file and one directory may be open at a time. Every request is bounded by the session's
// time-out (see qxsshsession.h). Whole-file reads (GetFileAsString, SftpRead without a limit)
// are capped at the maximum file size (16 MiB unless set) and fail beyond it.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cstdint>

#include "src/qxstring.h"

class qxLogger;
class qxSshSession;

class qxSftp {
public:
    enum { ErrorCode = -2 };
    // Size of one read request and of one SftpRead piece.
    enum { PieceSize = 65536 };
    // Most read requests ReadAsync has in flight.
    enum { MaxRequests = 25 };
    static constexpr int64_t DefaultMaxFileSize = 16 * 1024 * 1024;

    explicit qxSftp(qxSshSession* session);
    qxSftp(qxSshSession* session, qxLogger* logger, const char* serverName);
    ~qxSftp();
    qxSftp(const qxSftp&) = delete;
    qxSftp& operator=(const qxSftp&) = delete;

    // Starts SFTP on the session (an SFTP session already started is freed first); 1 or 0.
    int SftpStart();
    // Opens a file; flags as open(2) (every caller reads: 0). 1 or 0.
    int SftpFileOpen(const char* path, int accessFlags);
    // Reads the open file from its position in 64 KiB pieces into out (emptied first) until its
    // end, or until limit bytes or more have been read (the last piece is kept whole). A limit
    // of 0 means the maximum file size: a file longer than that fails (-1, out emptied).
    // Returns the bytes read, or the negative libssh result of a failed read (out then keeps
    // what was read before).
    int SftpRead(qxString& out, int64_t limit);
    // Pipelined read of count bytes from the current position, appended to out: the bytes read
    // (short at the end of the file), 0 for a count below 1, -1 for a count above 25 requests
    // of 64 KiB (nothing is read), or the first negative libssh result.
    int ReadAsync(qxString& out, int count);
    int Seek(uint32_t offset);
    int Seek64(uint64_t offset);
    // The read position of the open file, -1 when none is open.
    int64_t Tell();
    // Attributes of the open file / of a path; the caller frees them with sftp_attributes_free.
    sftp_attributes FStat();
    sftp_attributes Stat(const qxString& path);
    sftp_attributes Stat(const char* path);
    void CloseFile();
    // Reads a whole remote file into out (at most the maximum file size). 1 when the file could
    // be opened and was not too long (also when a read failed part-way: out keeps what was
    // read), else 0.
    int GetFileAsString(const char* path, qxString& out);
    int SftpOpenDir(const qxString& path);
    int SftpOpenDir(const char* path);
    // Next entry of the open directory: name into out, its size as the result; -1 after the
    // last entry (or on failure); 0 when no SFTP session or directory is open.
    int64_t ReadDir(qxString& out);
    int DirEof();
    void CloseDir();
    // Frees the SFTP session (closing an open file and directory first); SftpStart may follow.
    void Stop();

    // The figures of the file system holding a path, as statvfs(3) gives them (blocks in units
    // of fragmentSize).
    struct FileSystemFigures {
        uint64_t fragmentSize = 0;
        uint64_t blocks = 0;
        uint64_t freeBlocks = 0;
        uint64_t availableBlocks = 0;  // free for an unprivileged user
    };
    // 1 when the server offers the "statvfs@openssh.com" extension (OpenSSH's sftp-server does).
    int HasStatVfs() const;
    // The figures of the file system holding path, over the extension: 1, or 0 (the error text
    // says why; a server without the extension fails every call).
    int StatVfs(const char* path, FileSystemFigures& out);

    void SetMaxFileSize(int64_t bytes) { m_maxFileSize = bytes > 0 ? bytes : DefaultMaxFileSize; }
    int64_t GetMaxFileSize() const { return m_maxFileSize; }

    const char* GetErrorText() const { return m_errorText.GetText(); }
    // The logger of the failure lines (null: failures are only kept as the error text).
    void SetLogger(qxLogger* logger) { m_logger = logger; }
    qxLogger* GetLogger() const { return m_logger; }
    sftp_session GetSftpSession() const { return m_sftp; }
    const char* GetServerName() const { return m_serverName.GetLength() ? m_serverName.GetText() : nullptr; }

private:
    static void SessionClosing(void* self);
    void Fail(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* Detail(const char* fallback = "");
    int SessionUsable() const;

    qxSshSession* m_session;
    sftp_session m_sftp = nullptr;
    sftp_file m_file = nullptr;
    sftp_dir m_dir = nullptr;
    qxString m_errorText;
    qxString m_detail;
    qxLogger* m_logger = nullptr;
    qxString m_serverName;
    int64_t m_maxFileSize = DefaultMaxFileSize;
    int m_tooLarge = 0;
};
