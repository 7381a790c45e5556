// qxFileReader: the file source of the log readers. The same parsing code reads a log file
// from the local disk (FileReaderDirect) or from the monitored host over SFTP
// (FileReaderSFTP). Both accept regular files only; the local reader opens without following a
// final symbolic link. The error, query and audit log readers all read through them.
//
// Read takes a buffer of size + 1 bytes: both readers write a terminating zero after the
// bytes they read and return the number of bytes read (which may include zero bytes).
#pragma once

#include <cstdint>
#include <cstdio>

#include "src/qxfile.h"
#include "src/qxstring.h"

class qxLogger;
class qxSftp;

class qxFileReader {
public:
    qxFileReader() = default;
    qxFileReader(qxLogger* logger, const char* serverName);
    virtual ~qxFileReader();
    qxFileReader(const qxFileReader&) = delete;
    qxFileReader& operator=(const qxFileReader&) = delete;

    // The SFTP object the SFTP reader reads through (not owned); ignored by the local reader.
    virtual void SetSftp(qxSftp* sftp) = 0;
    // 1 when path is a regular file and is now open for reading, else 0.
    virtual int Open(const qxString& path) = 0;
    // Up to size bytes from the current position: the count, 0 at the end, negative on failure.
    virtual int Read(char* buffer, int size) = 0;
    // The open file's size (0 when it cannot be had).
    virtual int64_t GetSize() = 0;
    // origin SEEK_SET, SEEK_CUR or SEEK_END; the new position, or -1 on failure.
    virtual int64_t Seek(int64_t offset, int origin) = 0;
    // 1 when path names a regular file, else 0.
    virtual int IsFile(const qxString& path) = 0;
    virtual void Close() = 0;

    const char* GetServerName() const { return m_serverName.GetLength() ? m_serverName.GetText() : nullptr; }

    // Why the last Open failed: its kind and the system's or the SFTP server's own words
    // ("Permission denied", "No such file or directory"); kOpenOk after a successful Open.
    enum OpenFailure { kOpenOk = 0, kOpenMissing, kOpenDenied, kOpenNotRegular, kOpenLink, kOpenOther };
    OpenFailure GetOpenFailure() const { return m_openFailure; }
    const char* GetOpenReason() const { return m_openReason.GetText(); }

protected:
    void SetOpenFailure(OpenFailure kind, const char* reason);

    qxLogger* m_logger = nullptr;
    qxString m_serverName;
    OpenFailure m_openFailure = kOpenOk;
    qxString m_openReason;
};

class FileReaderDirect : public qxFileReader {
public:
    FileReaderDirect() = default;
    FileReaderDirect(qxLogger* logger, const char* serverName) : qxFileReader(logger, serverName) {}
    ~FileReaderDirect() override;

    void SetSftp(qxSftp*) override {}
    // Opens without following a final symbolic link nor blocking on a device or pipe: anything
    // but a regular file gives 0.
    int Open(const qxString& path) override;
    int Read(char* buffer, int size) override;
    // The size; the read position is 0 afterwards.
    int64_t GetSize() override;
    int64_t Seek(int64_t offset, int origin) override;
    int IsFile(const qxString& path) override;
    void Close() override;

private:
    qxFile m_file;
};

class FileReaderSFTP : public qxFileReader {
public:
    FileReaderSFTP() = default;
    FileReaderSFTP(qxLogger* logger, const char* serverName) : qxFileReader(logger, serverName) {}

    void SetSftp(qxSftp* sftp) override { m_sftp = sftp; }
    // 0 without opening anything when the path is not a regular file.
    int Open(const qxString& path) override;
    // qxSftp::ReadAsync of size bytes (at most 25 requests of 64 KiB): exactly the bytes read
    // are copied, followed by a zero; a failure is logged.
    int Read(char* buffer, int size) override;
    int64_t GetSize() override;
    // Relative to the start, the current position or the end (the size from qxSftp::FStat).
    int64_t Seek(int64_t offset, int origin) override;
    int IsFile(const qxString& path) override;
    void Close() override;

private:
    qxSftp* m_sftp = nullptr;
};
