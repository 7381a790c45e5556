/*
 * Gives log parsing one interface over two sources, a local file descriptor and a file on an SFTP
 * session. Each Open first resets the failure record, then refuses anything but a regular file and
 * stores the kind and reason when it fails. Read, Seek and GetSize work on the file that Open left
 * open. The SFTP reader needs SetSftp before use and borrows that object.
 */
#include "src/qxfilereader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "src/qxlogger.h"
#include "src/qxsftp.h"

namespace {

const char kSource[] = "src\\qxfilereader";

// A regular file by the permission bits an SFTP server reports (or by its type field when the
// bits carry no type).
bool IsRegularAttr(sftp_attributes attr)
{
    // The type bits decide when present: 0100644 is a regular file by them. A bare 0644 has none,
    // so the type field is used.
    if ((attr->permissions & S_IFMT) != 0)
        return S_ISREG(attr->permissions);
    return attr->type == SSH_FILEXFER_TYPE_REGULAR;
}

}  // namespace

qxFileReader::qxFileReader(qxLogger* logger, const char* serverName) : m_logger(logger)
{
    if (serverName)
        m_serverName.SetAs(serverName);
}

qxFileReader::~qxFileReader() = default;

void qxFileReader::SetOpenFailure(OpenFailure kind, const char* reason)
{
    m_openFailure = kind;
    m_openReason.SetAs(reason ? reason : "");
}

namespace {

// The failure an SFTP server reported for the last request, in its protocol's terms.
qxFileReader::OpenFailure SftpFailure(qxSftp* sftp, qxString& reason)
{
    const int code = sftp && sftp->GetSftpSession() ? sftp_get_error(sftp->GetSftpSession()) : -1;
    switch (code) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
        reason.SetAs("No such file");
        return qxFileReader::kOpenMissing;
    case SSH_FX_PERMISSION_DENIED:
        reason.SetAs("Permission denied");
        return qxFileReader::kOpenDenied;
    default:
        break;
    }
    if (sftp && sftp->GetErrorText()[0])
        reason.SetAs(sftp->GetErrorText());
    else
        reason.Sprintf("SFTP error %d", code);
    return qxFileReader::kOpenOther;
}

}  // namespace

// ------------------------------------------------------------------ FileReaderDirect

FileReaderDirect::~FileReaderDirect()
{
    m_file.Close();
}

int FileReaderDirect::Open(const qxString& path)
{
    m_file.Close();
    SetOpenFailure(kOpenOk, nullptr);
    // Non-blocking so that opening a named pipe does not wait for a writer; it is refused below.
    if (m_file.Open(path.GetText(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC) != 1) {
        // Saved at once, because later calls may change errno before strerror reads it.
        const int error = errno;
        // ENOTDIR counts as missing because a parent in the path is not a directory. ELOOP is what
        // O_NOFOLLOW yields when the last part of the path is a symbolic link.
        SetOpenFailure(error == ENOENT || error == ENOTDIR ? kOpenMissing
                       : error == EACCES || error == EPERM ? kOpenDenied
                       : error == ELOOP                    ? kOpenLink
                                                           : kOpenOther,
                       strerror(error));
        return 0;
    }
    struct stat st;
    // The type is checked on the open descriptor, not the path, so the file checked is the very
    // one that will be read even if the path is replaced meanwhile.
    if (m_file.Stat(&st) != 0 || !S_ISREG(st.st_mode)) {
        SetOpenFailure(kOpenNotRegular, "Not a regular file");
        m_file.Close();
        return 0;
    }
    // O_NONBLOCK was needed only for the open itself; the other status flags are kept.
    const int flags = fcntl(m_file.GetDescriptor(), F_GETFL);
    if (flags >= 0)
        fcntl(m_file.GetDescriptor(), F_SETFL, flags & ~O_NONBLOCK);
    return 1;
}

int FileReaderDirect::Read(char* buffer, int size)
{
    if (!m_file.IsOpen() || !buffer)
        return -1;
    // Also keeps a negative size from becoming a huge size_t. The buffer is left untouched here.
    if (size < 1)
        return 0;
    const int n = m_file.Read(buffer, static_cast<size_t>(size));
    // Terminated like the SFTP reader's buffer (the caller's buffer holds size + 1 bytes).
    if (n >= 0)
        buffer[n] = 0;
    return n;
}

int64_t FileReaderDirect::GetSize()
{
    if (!m_file.IsOpen())
        return 0;
    // The size is the offset of the end. The position then goes back to the start, so a caller in
    // the middle of a file must Seek again before it reads on.
    const int64_t size = m_file.Seek(0, SEEK_END);
    m_file.Seek(0, SEEK_SET);
    return size < 0 ? 0 : size;
}

int64_t FileReaderDirect::Seek(int64_t offset, int origin)
{
    if (!m_file.IsOpen())
        return -1;
    return m_file.Seek(offset, origin);
}

// Follows symbolic links, unlike Open: a link to a regular file gives 1 here, while Open refuses
// it with kOpenLink.
int FileReaderDirect::IsFile(const qxString& path)
{
    struct stat st;
    return stat(path.GetText(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

void FileReaderDirect::Close()
{
    m_file.Close();
}

// ------------------------------------------------------------------ FileReaderSFTP

int FileReaderSFTP::Open(const qxString& path)
{
    SetOpenFailure(kOpenOk, nullptr);
    if (!m_sftp) {
        SetOpenFailure(kOpenOther, "No SFTP session");
        return 0;
    }
    qxString reason;
    // The type is asked for before opening, so a path that is not a regular file is never opened.
    // Each failure is translated before any further request is made.
    sftp_attributes attr = m_sftp->Stat(path);
    if (!attr) {
        const OpenFailure kind = SftpFailure(m_sftp, reason);
        SetOpenFailure(kind, reason.GetText());
        return 0;
    }
    const int regular = IsRegularAttr(attr) ? 1 : 0;
    // The attributes are owned by this function, so the answer is taken out first and they are
    // freed on both paths.
    sftp_attributes_free(attr);
    if (!regular) {
        SetOpenFailure(kOpenNotRegular, "Not a regular file");
        return 0;
    }
    if (m_sftp->SftpFileOpen(path.GetText(), O_RDONLY))
        return 1;
    const OpenFailure kind = SftpFailure(m_sftp, reason);
    SetOpenFailure(kind, reason.GetText());
    return 0;
}

int FileReaderSFTP::Read(char* buffer, int size)
{
    if (!m_sftp || !buffer)
        return -1;
    qxString text;
    const int n = m_sftp->ReadAsync(text, size);
    if (n < 0) {
        if (m_logger)
            m_logger->Log(kSource, __LINE__, n, m_sftp->GetErrorText(), GetServerName());
        // Leaves an empty text, so a caller that looks at the buffer does not see bytes of an
        // earlier read.
        buffer[0] = 0;
        return n;
    }
    // The text holds exactly n bytes, zero bytes included.
    if (n > 0)
        memcpy(buffer, text.GetText(), static_cast<size_t>(n));
    // For n equal to size this is the extra byte that the caller must provide.
    buffer[n] = 0;
    return n;
}

int64_t FileReaderSFTP::GetSize()
{
    if (!m_sftp)
        return 0;
    sftp_attributes attr = m_sftp->FStat();
    if (!attr)
        return 0;
    const int64_t size = static_cast<int64_t>(attr->size);
    sftp_attributes_free(attr);
    return size;
}

// Turns every origin into an absolute offset, because the session seeks from the start only. With
// a size of 1000, SEEK_END and -100 give 900, while -2000 gives -1000 and is refused. An unknown
// origin fails as well.
int64_t FileReaderSFTP::Seek(int64_t offset, int origin)
{
    if (!m_sftp)
        return -1;
    int64_t base;
    switch (origin) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = m_sftp->Tell();
        break;
    case SEEK_END: {
        sftp_attributes attr = m_sftp->FStat();
        if (!attr)
            return -1;
        base = static_cast<int64_t>(attr->size);
        sftp_attributes_free(attr);
        break;
    }
    default:
        return -1;
    }
    // A negative base means that the position or size is unusable. The second test avoids signed
    // overflow in the sum; a negative offset cannot overflow, since base is at least 0.
    if (base < 0 || (offset > 0 && base > INT64_MAX - offset))
        return -1;
    const int64_t target = base + offset;
    if (target < 0 || m_sftp->Seek64(static_cast<uint64_t>(target)) < 0)
        return -1;
    return target;
}

int FileReaderSFTP::IsFile(const qxString& path)
{
    if (!m_sftp)
        return 0;
    sftp_attributes attr = m_sftp->Stat(path);
    if (!attr)
        return 0;
    const int regular = IsRegularAttr(attr) ? 1 : 0;
    sftp_attributes_free(attr);
    return regular;
}

// Closes only the remote file. The session stays set, so another Open can follow.
void FileReaderSFTP::Close()
{
    if (m_sftp)
        m_sftp->CloseFile();
}
