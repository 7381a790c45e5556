// qxHttpClient: outbound HTTP(S) over libcurl's easy interface.
#include "src/qxhttpclient.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "service/configmgr.h"
#include "src/qxutil.h"

namespace {

// Runs blocking HTTP requests through a libcurl easy handle, collecting the answer in memory or in
// a temporary file. Reset prepares the handle with options that last for the client's life, and
// Perform adds what belongs to one request and drops the headers afterwards. Two thread-local
// settings act on clients without being passed to them: a stop test that can end a transfer, and a
// keeper that lends its handle, with its open connections, to one client after another. Both are
// set by scope objects that restore the previous setting when they end.
const char kCaFileKey[] = "Outbound_ca_file";
const int kCaFileMaxLen = 1024;

int HasControlCharacter(const char* text) {
    // Reading the bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the range below 0x20; as
    // signed characters they would be negative and be refused.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return 1;
    return 0;
}

// The calling thread's stop test (StopScope).
thread_local qxHttpClient::StopCheck t_stopCheck = nullptr;
thread_local void* t_stopContext = nullptr;
// The keeper of the thread's innermost ReuseScope, or null.
thread_local qxHttpClient::HandleKeeper* t_keeper = nullptr;

}  // namespace

// Remembers the outer test, so scopes can be nested; the inner one replaces it until it ends. The
// context must stay valid for the life of the scope.
qxHttpClient::StopScope::StopScope(StopCheck check, void* context)
    : m_savedCheck(t_stopCheck), m_savedContext(t_stopContext) {
    t_stopCheck = check;
    t_stopContext = context;
}

// Scopes must end on the thread that opened them and in reverse order, or the wrong test would be
// put back.
qxHttpClient::StopScope::~StopScope() {
    t_stopCheck = m_savedCheck;
    t_stopContext = m_savedContext;
}

// libcurl calls this on the requesting thread during a transfer, so the thread-local test is the
// caller's own. m_stopped lets Perform report "Stopped" in place of libcurl's general abort text.
int qxHttpClient::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    qxHttpClient* client = static_cast<qxHttpClient*>(self);
    if (t_stopCheck && t_stopCheck(t_stopContext)) {
        client->m_stopped = 1;
        return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

qxHttpClient::qxHttpClient(qxLogger* logger) : m_logger(logger) {
    m_errorBuffer[0] = '\0';
    Reset();
}

// Closes the kept handle together with its open connections.
qxHttpClient::HandleKeeper::~HandleKeeper() {
    if (m_handle) curl_easy_cleanup(m_handle);
}

// Stores only the keeper's address, so the keeper must outlive the scope.
qxHttpClient::ReuseScope::ReuseScope(HandleKeeper& keeper) : m_saved(t_keeper) { t_keeper = &keeper; }

qxHttpClient::ReuseScope::~ReuseScope() { t_keeper = m_saved; }

// Moves the handle out of the keeper, leaving its slot empty. A second client alive on the same
// thread thus gets a new handle, and two clients never share one.
CURL* qxHttpClient::TakeHandle() {
    CURL* kept = t_keeper ? t_keeper->m_handle : nullptr;
    if (!kept) return curl_easy_init();
    t_keeper->m_handle = nullptr;
    // Options go back to libcurl's defaults; its open connections stay.
    curl_easy_reset(kept);
    return kept;
}

// Hands the handle to the keeper if its slot is free, else closes it. When two clients end inside
// one scope, the first handle returned is kept and the other is cleaned up.
void qxHttpClient::GiveBackHandle(CURL* handle) {
    if (!handle) return;
    if (t_keeper && !t_keeper->m_handle) {
        // Nothing of this client may stay reachable through the kept handle.
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        t_keeper->m_handle = handle;
        return;
    }
    curl_easy_cleanup(handle);
}

qxHttpClient::~qxHttpClient() {
    // The handle goes first, because it may still point to the resolve list that is freed below.
    GiveBackHandle(m_handle);
    curl_slist_free_all(m_headers);
    curl_slist_free_all(m_resolve);
}

void qxHttpClient::GetOutboundCaFile(qxString& out) {
    out.Clear();
    if (g_ConfigMgr) g_ConfigMgr->ReadIniString(kCaFileKey, "", out, kCaFileMaxLen);
    out.Trim();
}

// Inside a ReuseScope the client may get its own handle straight back, emptied of options but with
// its connections. Time limits, CA file and resolve list are kept in members and applied again, so
// they survive a Reset; added headers do not.
void qxHttpClient::Reset() {
    curl_slist_free_all(m_headers);
    m_headers = nullptr;
    GiveBackHandle(m_handle);
    m_handle = TakeHandle();
    m_errorBuffer[0] = '\0';
    m_status = 0;
    if (!m_handle) {
        m_lastCode = CURLE_FAILED_INIT;
        SetError("curl_easy_init failed");
        return;
    }
    CURL* h = m_handle;
    m_lastCode = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_errorBuffer);
    // Without this, libcurl may use signals for its timeouts, which is unsuitable in a program
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // An answer of 400 or above counts as a completed transfer, so its body can be read for the
    // server's error message.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
    // Only the web's two schemes, also after a redirect, and a short redirect chain.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Certificates and host names are checked; the CA file adds to the system's CAs.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    ApplyTimeouts();
    ApplyCaFile();
    if (m_resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, m_resolve);
}

void qxHttpClient::ApplyTimeouts() {
    if (!m_handle) return;
    curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeoutMs);
    curl_easy_setopt(m_handle, CURLOPT_TIMEOUT_MS, m_totalTimeoutMs);
}

void qxHttpClient::ApplyCaFile() {
    if (!m_handle) return;
    qxString file;
    // A file given through SetCaFile wins over the INI setting.
    if (m_caFile.GetLength())
        file.SetAs(m_caFile);
    else
        GetOutboundCaFile(file);
    // CAINFO names the extra file; libcurl's CA directory (the system's) stays in use beside it.
    curl_easy_setopt(m_handle, CURLOPT_CAINFO, file.GetLength() ? file.GetText() : nullptr);
}

void qxHttpClient::SetCaFile(const char* path) {
    m_caFile.SetAs(path ? path : "");
    ApplyCaFile();
}

void qxHttpClient::SetTimeouts(long connectMs, long totalMs) {
    // Zero or a negative value selects the default. Passed on as it is, a total of 0 would mean no
    // time limit at all to libcurl.
    m_connectTimeoutMs = connectMs > 0 ? connectMs : kConnectTimeoutMs;
    m_totalTimeoutMs = totalMs > 0 ? totalMs : kTotalTimeoutMs;
    ApplyTimeouts();
}

// A null entry empties the list. If appending fails, the former list stays in use.
void qxHttpClient::AddResolve(const char* entry) {
    if (!entry) {
        curl_slist_free_all(m_resolve);
        m_resolve = nullptr;
    } else if (curl_slist* list = curl_slist_append(m_resolve, entry)) {
        m_resolve = list;
    }
    // The list's address changes when its first entry is added or the list is freed, so the handle
    // is told again each time.
    if (m_handle) curl_easy_setopt(m_handle, CURLOPT_RESOLVE, m_resolve);
}

int qxHttpClient::AddHeader(const char* line) {
    // A line break inside a header line would end it and start another one, so lines with control
    // characters, tabs included, are refused.
    if (!line || !*line || HasControlCharacter(line)) return 0;
    curl_slist* list = curl_slist_append(m_headers, line);
    if (!list) return 0;
    m_headers = list;
    return 1;
}

void qxHttpClient::SetError(const char* text) {
    snprintf(m_errorBuffer, sizeof m_errorBuffer, "%s", text);
}

size_t qxHttpClient::WriteToMemory(char* data, size_t size, size_t count, void* self) {
    qxHttpClient* client = static_cast<qxHttpClient*>(self);
    const size_t bytes = size * count;
    if (bytes == 0) return 0;
    // An answer of exactly kMaxResponseBytes still fits. The flag tells Perform that the write
    // error came from the limit.
    if (client->m_response.GetLength() + bytes > kMaxResponseBytes) {
        client->m_overflow = 1;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    client->m_response.Add(data, static_cast<int>(bytes));
    return bytes;
}

size_t qxHttpClient::WriteToFile(char* data, size_t size, size_t count, void* file) {
    // libcurl passes size as 1, so the item count returned equals the bytes written. A short write
    // differs from what was offered and ends the transfer.
    return fwrite(data, size, count, static_cast<FILE*>(file));
}

// Common path of Request and RequestToFile. It returns 1 when the transfer completed, whatever the
// HTTP status, and 0 with a text in m_errorBuffer otherwise. With a file given, the body goes
// there and m_response stays empty. Added headers are used up even when the arguments are refused
// before anything is sent.
int qxHttpClient::Perform(const char* url, const char* method, const char* body, void* file) {
    m_response.Clear();
    m_errorBuffer[0] = '\0';
    m_status = 0;
    m_overflow = 0;
    m_stopped = 0;
    int result = 0;
    CURL* h = m_handle;
    if (!h) {
        m_lastCode = CURLE_FAILED_INIT;
        SetError("curl_easy_init failed");
    } else if (!url || !*url || (m_lastCode = curl_easy_setopt(h, CURLOPT_URL, url)) != CURLE_OK) {
        if (!url || !*url) m_lastCode = CURLE_URL_MALFORMAT;
        SetError(curl_easy_strerror(m_lastCode));
    } else if (!method || (strcasecmp(method, "GET") != 0 && strcasecmp(method, "POST") != 0)) {
        m_lastCode = CURLE_UNSUPPORTED_PROTOCOL;
        SetError("Unsupported method");
    } else {
        if (strcasecmp(method, "GET") == 0) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            // The body is copied, so an option left from this request never points at the
            // caller's memory. libcurl sends its single Content-Length for it (0 when empty).
            const char* text = body ? body : "";
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // The size must be set before CURLOPT_COPYPOSTFIELDS, which uses it to know how much
            // to copy. It comes from strlen, so a body ends at its first zero byte.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(strlen(text)));
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, text);
        }
        if (file) {
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &qxHttpClient::WriteToFile);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, file);
        } else {
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &qxHttpClient::WriteToMemory);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_headers);
        if (t_stopCheck) {
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &qxHttpClient::OnProgress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        } else {
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
        }

        // Asks once before starting, so a stop that is already set opens no connection.
        if (t_stopCheck && t_stopCheck(t_stopContext)) {
            m_stopped = 1;
            m_lastCode = CURLE_ABORTED_BY_CALLBACK;
        } else {
            m_lastCode = curl_easy_perform(h);
        }

        long status = 0;
        // The status is read even after a failed transfer, so it may be set although the result is
        // 0, for instance when the answer was too large.
        if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) m_status = status;
        if (m_lastCode == CURLE_OK) {
            result = 1;
        } else {
            // The two flags replace libcurl's own text with the real cause; its general
            // description is used only when no text was written. The partial answer is then
            // dropped, so a failure never leaves half a body to be parsed.
            if (m_stopped) SetError("Stopped");
            if (m_overflow) SetError("The answer is too large");
            if (!m_errorBuffer[0]) SetError(curl_easy_strerror(m_lastCode));
            m_response.Clear();
        }
    }
    // Headers go with one request only; the handle must not keep the freed list.
    if (h) curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(m_headers);
    m_headers = nullptr;
    return result;
}

int qxHttpClient::Request(const char* url, const char* method, const char* body) {
    return Perform(url, method, body, nullptr);
}

// path is an output buffer. On success it names a file that the caller then owns and must remove;
// on failure it is empty and the file is gone.
int qxHttpClient::RequestToFile(const char* url, const char* method, const char* body, char* path) {
    if (!path) return 0;
    path[0] = '\0';
    if (!MakeTempFileName(path)) {
        m_response.Clear();
        m_status = 0;
        SetError("Unable to create a temporary file");
        curl_slist_free_all(m_headers);
        m_headers = nullptr;
        return 0;
    }
    FILE* file = fopen(path, "wb");
    if (!file) {
        RemoveFile(path);
        path[0] = '\0';
        m_response.Clear();
        m_status = 0;
        SetError("Unable to open the temporary file");
        curl_slist_free_all(m_headers);
        m_headers = nullptr;
        return 0;
    }
    int result = Perform(url, method, body, file);
    // Buffered data may reach the disk only at fclose, so a full disk can show up here after a
    // transfer that looked complete.
    if (fclose(file) != 0 && result) {
        result = 0;
        SetError("Unable to write the temporary file");
    }
    // Unlike Request, an error status counts as a failure here, because the file would hold the
    // server's error page and not the wanted content.
    if (result && m_status >= 400) {
        result = 0;
        snprintf(m_errorBuffer, sizeof m_errorBuffer, "HTTP status %ld", m_status);
    }
    if (!result) {
        RemoveFile(path);
        path[0] = '\0';
    }
    return result;
}
