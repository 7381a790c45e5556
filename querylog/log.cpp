// Log: the own log viewer's two actions over the process-wide main logger.
#include "querylog/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "web/downloads.h"
#include "web/sessionmgr.h"
#include "web/usermgr.h"

namespace {

// The windows the page may ask for (KB) and the most a download carries.
const int kWindowsKb[] = {8, 256, 1024, 4096};
const size_t kDownloadBytes = 64u << 20;

// The last `window` bytes of the log file from the first line start in them (a line feed
// followed by "["; else the text after the first line feed), or the whole file when it is not
// longer. Every byte is kept, zero bytes and what follows them included. Read without the
// logger's lock: a line being written may end the text cut short. 0 when the file cannot be
// read.
int ReadTailOf(const char* path, size_t window, std::string& out) {
    out.clear();
    const int fd = path && *path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t want = size < window ? size : window;
    out.resize(want);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = pread(fd, &out[got], want - got, static_cast<off_t>(size - want + got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(got);
    if (size > window) {
        size_t from = out.find("\n[");
        if (from != std::string::npos) {
            out.erase(0, from + 1);
        } else {
            from = out.find('\n');
            if (from != std::string::npos) out.erase(0, from + 1);
        }
    }
    return 1;
}

}  // namespace

Log::Log(qxHttpRequest* request, int passThrough) : ObjectBase(request, passThrough) {}

void Log::Dispatch(const qxString& action) {
    const int show = action.EqualsNoCase("ShowLog");
    const int download = action.EqualsNoCase("DownloadLog");
    if (!show && !download && !action.EqualsNoCase("ClearLog")) return;
    SetContentType(kTextPlain);
    UserMgr users(nullptr, 0);
    if (!users.ValidateAction(m_sessionKey, UserMgr::kAllPermissions)) {
        m_status.SetAs("FAILURE");
        m_body.SetAs("Permission denied");
        return;
    }
    if (show) ShowLog();
    else if (download) DownloadLog();
    else ClearLog();
}

int Log::SendResponse() { return m_replySent ? 1 : ObjectBase::SendResponse(); }

int Log::ShowLog() {
    const qxString* size = m_request ? m_request->GetParam("size") : nullptr;
    const int kb = size && size->GetLength() > 0 ? atoi(size->GetText()) : 8;
    bool allowed = false;
    for (int window : kWindowsKb) allowed = allowed || window == kb;
    if (!allowed) {
        m_status.SetAs("FAILURE");
        m_body.SetAs("The log window must be 8, 256, 1024 or 4096 KB.");
        return 0;
    }
    // Every window, the 8 KB one too, is read here rather than through the logger's tail,
    // which stops at a zero byte: the page shows the file as it is.
    std::string text;
    if (!g_MainLog || !ReadTailOf(g_MainLog->GetPath(), static_cast<size_t>(kb) * 1024u, text)) return 0;
    // One JSON string: a zero byte as \u0000, and a byte that is no part of well-formed UTF-8
    // (a line cut by the window's end, a text written in another encoding) as the Latin-1
    // character \u00XX, so that every reply is valid UTF-8 and valid JSON. The download keeps
    // the bytes as they are.
    m_bodyKind.SetAs("JSON");
    m_body.Reserve(text.size() + text.size() / 8 + 32);
    m_body.AddSprintf("\"Last %dKB\\n", kb);
    m_body.AddEscapedJSONFromBytes(text.data(), text.size());
    m_body.Add("\"");
    return 1;
}

int Log::DownloadLog() {
    std::string text;
    if (!g_MainLog || !ReadTailOf(g_MainLog->GetPath(), kDownloadBytes, text)) {
        m_status.SetAs("FAILURE");
        m_body.SetAs("The log could not be read.");
        return 0;
    }
    qxString headers;
    DispositionHeaders("Qorval", ".log", headers);
    m_request->SendResponse(text.data(), static_cast<int>(text.size()), "text/plain", headers.GetText(), 0, 0);
    m_replySent = 1;
    return 1;
}

int Log::ClearLog() {
    if (!g_MainLog || !g_MainLog->Truncate()) {
        m_status.SetAs("FAILURE");
        return 0;
    }
    qxString user;
    if (g_SessionMgr) g_SessionMgr->GetUserName(m_sessionKey, user);
    qxString line;
    line.Sprintf("Log cleared by Qorval-user '%s'", user.GetText());
    g_MainLog->Msg(line.GetText());
    return 1;
}
