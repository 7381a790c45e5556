/*
 * Reads remote files, directory listings and file system figures through libssh's SFTP calls on a
 * borrowed SSH session. SftpStart must succeed first; it creates the SFTP handle on which the file
 * and directory handles depend, and Stop releases them in the reverse order. Transfers check
 * SessionUsable, then run under a qxSshCallGuard made for the session. Failures come back as
 * return values, mostly with a text recorded through Fail, where Detail supplies the reason.
 */
#include "src/qxsftp.h"

#include <fcntl.h>

#include <cinttypes>
#include <cstdarg>
#include <vector>

#include "src/qxlogger.h"
#include "src/qxsshsession.h"

namespace {

const char kSource[] = "src\\qxsftp";

}  // namespace

qxSftp::qxSftp(qxSshSession* session) : m_session(session) {}

// A null serverName leaves m_serverName empty, and GetServerName then hands null to the failure
// record.
qxSftp::qxSftp(qxSshSession* session, qxLogger* logger, const char* serverName)
    : m_session(session), m_logger(logger)
{
    if (serverName)
        m_serverName.SetAs(serverName);
}

qxSftp::~qxSftp()
{
    Stop();
}

// Callback registered with the session in SftpStart. Stop clears m_sftp, so the destructor's later
// Stop finds nothing left to free.
void qxSftp::SessionClosing(void* self)
{
    static_cast<qxSftp*>(self)->Stop();
}

// The line comes from the caller's __LINE__, so the record points at the failing call and not at
// this helper.
void qxSftp::Fail(int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    qxSshRecordFailure(m_errorText, m_logger, kSource, line, ErrorCode, GetServerName(), format, args);
    va_end(args);
}

// The detail goes through m_detail, apart from m_errorText, because its result is an argument of
// the message being written to m_errorText.
const char* qxSftp::Detail(const char* fallback)
{
    return qxSshFailureDetail(m_session, m_detail, fallback);
}

// A session that has timed out counts as unusable even while its handles still exist, so no
// further request is sent on it.
int qxSftp::SessionUsable() const
{
    return m_sftp && m_session && m_session->GetSession() && !m_session->TimedOut();
}

int qxSftp::SftpStart()
{
    Stop();
    if (!m_session || !m_session->GetSession()) {
        Fail(__LINE__, "SftpStart: SFTP creation error -- %s", "the SSH session is not connected");
        return 0;
    }
    qxSshCallGuard guard(m_session);
    m_sftp = sftp_new(m_session->GetSession());
    if (!m_sftp) {
        Fail(__LINE__, "SftpStart: SFTP creation error -- %s", Detail());
        return 0;
    }
    // Registered before sftp_init, so that the failure path below can go through Stop, which
    // removes the registration and frees the handle.
    m_session->AddDependent(this, &SessionClosing);
    if (sftp_init(m_sftp) != SSH_OK) {
        // The failure is recorded before Stop, so Detail reads the session's error before the
        // cleanup makes further libssh calls.
        Fail(__LINE__, "SftpStart: SFTP Initialization error -- %s", Detail());
        Stop();
        return 0;
    }
    return 1;
}

void qxSftp::Stop()
{
    if (!m_sftp)
        return;
    // The file and directory handles belong to the SFTP session and must be closed before
    // sftp_free. m_sftp is still set here because SessionUsable tests it.
    CloseFile();
    CloseDir();
    if (m_session)
        m_session->RemoveDependent(this);
    {
        qxSshCallGuard guard(m_session);
        sftp_free(m_sftp);
    }
    m_sftp = nullptr;
}

int qxSftp::SftpFileOpen(const char* path, int accessFlags)
{
    if (!path)
        path = "";
    // The previous file is closed even if the new open then fails, so after a failure no file is
    // open.
    CloseFile();
    if (!SessionUsable()) {
        Fail(__LINE__, "SftpFileOpen: Could not open file '%s' in '%x' access mode: %s", path, accessFlags,
             Detail("no SFTP session"));
        return 0;
    }
    {
        qxSshCallGuard guard(m_session);
        m_file = sftp_open(m_sftp, path, accessFlags, 0);
    }
    if (!m_file) {
        Fail(__LINE__, "SftpFileOpen: Could not open file '%s' in '%x' access mode: %s", path, accessFlags,
             Detail());
        return 0;
    }
    return 1;
}

int qxSftp::SftpRead(qxString& out, int64_t limit)
{
    out.Clear();
    m_tooLarge = 0;
    if (!m_file || !SessionUsable()) {
        Fail(__LINE__, "SftpRead: SFTP read failed, error -- %d: %s", SSH_ERROR, Detail("no file is open"));
        return SSH_ERROR;
    }
    // Only a limit of zero or less applies m_maxFileSize; with a positive limit the size cap is
    // not checked.
    const bool capped = limit <= 0;
    std::vector<char> buffer(PieceSize);
    int64_t total = 0;
    for (;;) {
        ssize_t n;
        {
            qxSshCallGuard guard(m_session);
            n = sftp_read(m_file, buffer.data(), buffer.size());
        }
        if (n < 0) {
            Fail(__LINE__, "SftpRead: SFTP read failed, error -- %d: %s", static_cast<int>(n), Detail());
            return static_cast<int>(n);
        }
        if (n == 0)
            break;
        total += n;
        // Tested before the piece is added, so out never grows past the cap. With the default of
        // 16777216 bytes a file of exactly that size passes, and one byte more empties out and
        // sets m_tooLarge.
        if (capped && total > m_maxFileSize) {
            out.Clear();
            m_tooLarge = 1;
            Fail(__LINE__, "SftpRead: SFTP read failed, error -- %d: %s%" PRId64 " bytes", SSH_ERROR,
                 "the file is larger than the limit of ", m_maxFileSize);
            return SSH_ERROR;
        }
        out.Add(buffer.data(), static_cast<int>(n));
        // The limit is checked only between pieces: with a limit of 100000 and full pieces of
        // 65536, reading stops at 131072 bytes.
        if (!capped && total >= limit)
            break;
    }
    return static_cast<int>(total);
}

int qxSftp::ReadAsync(qxString& out, int count)
{
    if (count < 1)
        return 0;
    // Rounds up to whole pieces: 65536 bytes need one request and 65537 need two. The sum is done
    // in 64 bits so that a count near the int maximum cannot overflow.
    const int requests = static_cast<int>((static_cast<int64_t>(count) + PieceSize - 1) / PieceSize);
    // Failures are not logged here (the reader that called logs them); the text says why.
    if (requests > MaxRequests) {
        m_errorText.Sprintf("ReadAsync: %d bytes need more than %d requests of %d bytes", count, MaxRequests,
                            PieceSize);
        return -1;
    }
    if (!m_file || !SessionUsable()) {
        m_errorText.Sprintf("ReadAsync: SFTP read failed, error -- %d: %s", SSH_ERROR, Detail("no file is open"));
        return SSH_ERROR;
    }

    // One guard spans the whole batch, whereas SftpRead makes a new one for each piece.
    qxSshCallGuard guard(m_session);
    const uint64_t start = sftp_tell64(m_file);
    uint32_t ids[MaxRequests];
    int lengths[MaxRequests];
    int issued = 0;
    int result = 0;
    int remaining = count;
    // Sends the requests without waiting for answers. A count of 100000 becomes one of 65536 and
    // one of 34464. If sending fails, result turns negative and the loop below only collects the
    // answers to requests already sent.
    for (; issued < requests; ++issued) {
        const int len = remaining < PieceSize ? remaining : PieceSize;
        const int id = sftp_async_read_begin(m_file, static_cast<uint32_t>(len));
        if (id < 0) {
            result = id;
            break;
        }
        ids[issued] = static_cast<uint32_t>(id);
        lengths[issued] = len;
        remaining -= len;
    }

    std::vector<char> buffer(PieceSize);
    int total = 0;
    for (int i = 0; i < issued; ++i) {
        const int n = sftp_async_read(m_file, buffer.data(), static_cast<uint32_t>(lengths[i]), ids[i]);
        if (result < 0)
            continue;  // after a failure the remaining answers are only taken off the line
        if (n < 0) {
            result = n;
            continue;
        }
        out.Add(buffer.data(), n);
        total += n;
    }
    // Requests beyond the end of the file leave libssh's position past it; put it right after
    // the bytes actually read.
    if (result < 0) {
        m_errorText.Sprintf("ReadAsync: SFTP read failed, error -- %d: %s", result, Detail());
        return result;
    }
    // With 100 bytes left and two requests sent, the answers give 100 and 0, so the position
    // becomes start + 100. After a failure this step is not reached, and out may hold pieces added
    // before it.
    sftp_seek64(m_file, start + static_cast<uint64_t>(total));
    return total;
}

// Seeking only changes the position libssh keeps locally, so no guard is needed; the next read
// uses it.
int qxSftp::Seek(uint32_t offset)
{
    return m_file ? sftp_seek(m_file, offset) : -1;
}

int qxSftp::Seek64(uint64_t offset)
{
    return m_file ? sftp_seek64(m_file, offset) : -1;
}

int64_t qxSftp::Tell()
{
    return m_file ? static_cast<int64_t>(sftp_tell64(m_file)) : -1;
}

// Returns null without recording an error text when no file is open or the session is unusable.
sftp_attributes qxSftp::FStat()
{
    if (!m_file || !SessionUsable())
        return nullptr;
    qxSshCallGuard guard(m_session);
    return sftp_fstat(m_file);
}

sftp_attributes qxSftp::Stat(const qxString& path)
{
    return Stat(path.GetText());
}

sftp_attributes qxSftp::Stat(const char* path)
{
    if (!path || !SessionUsable())
        return nullptr;
    qxSshCallGuard guard(m_session);
    return sftp_stat(m_sftp, path);
}

void qxSftp::CloseFile()
{
    if (!m_file)
        return;
    // The handle is closed in both branches, because its local memory must be released even when
    // the session is unusable; only the guard is left out then.
    if (SessionUsable()) {
        qxSshCallGuard guard(m_session);
        sftp_close(m_file);
    } else {
        sftp_close(m_file);
    }
    m_file = nullptr;
}

int qxSftp::GetFileAsString(const char* path, qxString& out)
{
    if (!m_sftp) {
        Fail(__LINE__, "GetFileAsString: SFTP session invalid");
        return 0;
    }
    if (!SftpFileOpen(path, O_RDONLY))
        return 0;
    const int n = SftpRead(out, 0);
    CloseFile();
    // SftpRead returns a negative value both for an oversized file and for a failed read;
    // m_tooLarge tells them apart. Only the oversized case fails here, with a second message that
    // names the path.
    if (n < 0 && m_tooLarge) {
        Fail(__LINE__, "GetFileAsString: File '%s' is larger than %" PRId64 " bytes", path, m_maxFileSize);
        return 0;
    }
    return 1;
}

int qxSftp::SftpOpenDir(const qxString& path)
{
    return SftpOpenDir(path.GetText());
}

// Without an SFTP session this returns 0 and records nothing; the other failures leave an error
// text.
int qxSftp::SftpOpenDir(const char* path)
{
    if (!m_sftp)
        return 0;
    CloseDir();
    if (!SessionUsable()) {
        Fail(__LINE__, "SftpOpenDir: SFTP open failed, error : %s", Detail("no SFTP session"));
        return 0;
    }
    {
        qxSshCallGuard guard(m_session);
        m_dir = sftp_opendir(m_sftp, path ? path : "");
    }
    if (!m_dir) {
        Fail(__LINE__, "SftpOpenDir: SFTP open failed, error : %s", Detail());
        return 0;
    }
    return 1;
}

// An entry of size 0 also returns 0, so that result alone does not show that no directory is open.
int64_t qxSftp::ReadDir(qxString& out)
{
    if (!m_sftp || !m_dir)
        return 0;
    if (!SessionUsable())
        return -1;
    sftp_attributes entry;
    {
        qxSshCallGuard guard(m_session);
        entry = sftp_readdir(m_sftp, m_dir);
    }
    if (!entry)
        return -1;
    // The name is copied and the size taken before the entry is freed, since both live inside it.
    out.SetAs(entry->name ? entry->name : "");
    const int64_t size = static_cast<int64_t>(entry->size);
    sftp_attributes_free(entry);
    return size;
}

// Reports the end-of-directory flag libssh sets once a ReadDir has run into the end, so it is
// meaningful only after reading.
int qxSftp::DirEof()
{
    return m_dir ? sftp_dir_eof(m_dir) : 0;
}

void qxSftp::CloseDir()
{
    if (!m_dir)
        return;
    if (SessionUsable()) {
        qxSshCallGuard guard(m_session);
        sftp_closedir(m_dir);
    } else {
        sftp_closedir(m_dir);
    }
    m_dir = nullptr;
}

// Looks in the extension list the server sent during sftp_init, so it needs no request and no
// guard. Both the name and the version "2" must match.
int qxSftp::HasStatVfs() const
{
    if (!m_sftp || !SessionUsable())
        return 0;
    return sftp_extension_supported(m_sftp, "statvfs@openssh.com", "2") ? 1 : 0;
}

int qxSftp::StatVfs(const char* path, FileSystemFigures& out)
{
    // Zeroed first, so that a failed call leaves no figures from an earlier one.
    out = FileSystemFigures();
    if (!path)
        path = "";
    if (!m_sftp || !SessionUsable()) {
        Fail(__LINE__, "StatVfs: Could not read the file system of '%s': %s", path, Detail("no SFTP session"));
        return 0;
    }
    // Checked separately so that the error text names the absent extension instead of a general
    // request failure.
    if (!HasStatVfs()) {
        Fail(__LINE__, "StatVfs: Could not read the file system of '%s': %s", path,
             "the SFTP server does not offer statvfs@openssh.com");
        return 0;
    }
    sftp_statvfs_t figures;
    {
        qxSshCallGuard guard(m_session);
        figures = sftp_statvfs(m_sftp, path);
    }
    if (!figures) {
        Fail(__LINE__, "StatVfs: Could not read the file system of '%s': %s", path, Detail());
        return 0;
    }
    // Some servers leave the fragment size 0; the block size is the unit then.
    out.fragmentSize = figures->f_frsize ? figures->f_frsize : figures->f_bsize;
    // The counts are in units of fragmentSize: with f_frsize 0 and f_bsize 4096, 1000 blocks mean
    // 4096000 bytes.
    out.blocks = figures->f_blocks;
    out.freeBlocks = figures->f_bfree;
    out.availableBlocks = figures->f_bavail;
    sftp_statvfs_free(figures);
    return 1;
}
