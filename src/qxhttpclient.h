// qxHttpClient: one outbound HTTP or HTTPS request at a time over libcurl's easy interface,
// the answer kept in memory or written to a private temporary file.
//
// Transport rules (docs/outbound.md): server certificates and host names are verified against
// the system's CAs plus the file named by the INI key "Outbound_ca_file"; only http and https
// are spoken, also when following a redirect (at most 5); connecting may take 30 s and the
// whole exchange 120 s. The process calls curl_global_init before any thread starts; the
// client relies on it and never calls it.
//
// One object belongs to one thread; several threads use separate objects at the same time.
// The client writes no log line: callers log GetErrorText (and, for an HTTP error status,
// GetStatus and the body) themselves.
#pragma once

#include <curl/curl.h>

#include "src/qxstring.h"

class qxLogger;

class qxHttpClient {
public:
    // Default time-outs in milliseconds.
    static constexpr long kConnectTimeoutMs = 30000;
    static constexpr long kTotalTimeoutMs = 120000;
    // Redirects followed at most.
    static constexpr long kMaxRedirects = 5;
    // An in-memory answer larger than this fails the request (CURLE_WRITE_ERROR).
    static constexpr size_t kMaxResponseBytes = 256u * 1024u * 1024u;

    // The logger is the owner's; the client does not write to it.
    explicit qxHttpClient(qxLogger* logger = nullptr);
    ~qxHttpClient();
    qxHttpClient(const qxHttpClient&) = delete;
    qxHttpClient& operator=(const qxHttpClient&) = delete;

    // Frees the header list and the handle, makes a new handle and sets the default options
    // (time-outs, redirect and protocol limits, TLS verification, the CA file). The CA file is
    // the one given with SetCaFile, else the "Outbound_ca_file" INI key read now.
    void Reset();

    // Appends one header line ("Name: value") for the next request only. A line holding a
    // control character is refused (0); 1 when taken.
    int AddHeader(const char* line);

    // Performs the request: method "GET" or "POST" (any case; other methods give 0 and send
    // nothing), body sent with POST only (null reads as empty). 1 when the exchange completed,
    // whatever the HTTP status: the body is in GetResponse and the status in GetStatus. 0 when
    // it did not (no connection, TLS failure, time-out, too many redirects, a redirect to
    // another scheme ...): GetErrorText says why and the response is empty.
    int Request(const char* url, const char* method, const char* body);

    // The same, with the answer written to a new 0600 file "QRV......" in the process's
    // private temporary directory (MakeTempFileName). path (at least 260 bytes) receives its
    // name; the caller reads and deletes the file. A status of 400 or above counts as a
    // failure here: the file is removed, path is "" and the result 0 (GetStatus keeps the
    // status). Any other failure also leaves no file and an empty path.
    int RequestToFile(const char* url, const char* method, const char* body, char* path);

    // Body of the last in-memory request ("" when empty or after a failure).
    const char* GetResponse() const { return m_response.GetText(); }
    unsigned GetResponseLength() const { return m_response.GetLength(); }
    // HTTP status of the last answer received (after redirects: of the last one); 0 when none.
    long GetStatus() const { return m_status; }
    // libcurl's text for the last failure, or ours ("HTTP status 404", "Unsupported method").
    const char* GetErrorText() const { return m_errorBuffer; }
    // The owner's logger, as given.
    qxLogger* GetLogger() const { return m_logger; }
    // Code of the last setopt or perform.
    CURLcode GetLastCode() const { return m_lastCode; }

    // Extra CA file (PEM) trusted besides the system's CAs for this object's requests,
    // overriding the "Outbound_ca_file" setting; null or "" returns to the setting. Takes
    // effect at once.
    void SetCaFile(const char* path);
    // Time-outs for this object's requests; 0 or less keeps the default of that one.
    void SetTimeouts(long connectMs, long totalMs);
    // Pins "host:port:address" for this object's requests (CURLOPT_RESOLVE), so a name can
    // be tried without a DNS entry. Null clears the list.
    void AddResolve(const char* entry);

    // The extra CA file of the process: the "Outbound_ca_file" INI key (empty: system CAs
    // only). Read from the INI file at every call; empty while no ConfigMgr exists.
    static void GetOutboundCaFile(qxString& out);

    // A stop test for the requests the calling thread makes while it is set: libcurl asks it
    // about once a second and more often while data flows (also while connecting); true cuts
    // the request, which then fails with "Stopped". Null check: none. Scope sets one for its
    // lifetime and gives back the one it replaced.
    using StopCheck = bool (*)(void* context);

    // A libcurl handle kept between requests by its owner (one collector, say): inside a
    // ReuseScope over it, the clients a thread makes one after another use that handle (reset
    // to the defaults for each client), so a connection to a host stays open for the next
    // request there: no new TLS handshake and no new load of the system's CAs per request.
    // The keeper frees the handle; it must outlive its scopes, and one thread at a time uses it.
    class HandleKeeper {
    public:
        HandleKeeper() = default;
        ~HandleKeeper();
        HandleKeeper(const HandleKeeper&) = delete;
        HandleKeeper& operator=(const HandleKeeper&) = delete;

    private:
        friend class qxHttpClient;
        CURL* m_handle = nullptr;
    };
    class ReuseScope {
    public:
        explicit ReuseScope(HandleKeeper& keeper);
        ~ReuseScope();
        ReuseScope(const ReuseScope&) = delete;
        ReuseScope& operator=(const ReuseScope&) = delete;

    private:
        HandleKeeper* m_saved;
    };
    class StopScope {
    public:
        StopScope(StopCheck check, void* context);
        ~StopScope();
        StopScope(const StopScope&) = delete;
        StopScope& operator=(const StopScope&) = delete;

    private:
        StopCheck m_savedCheck;
        void* m_savedContext;
    };

private:
    // A fresh handle, or the thread's kept one inside a ReuseScope; and back.
    static CURL* TakeHandle();
    static void GiveBackHandle(CURL* handle);
    static size_t WriteToMemory(char* data, size_t size, size_t count, void* self);
    static size_t WriteToFile(char* data, size_t size, size_t count, void* file);
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    int Perform(const char* url, const char* method, const char* body, void* file);
    void ApplyCaFile();
    void ApplyTimeouts();
    void SetError(const char* text);

    CURL* m_handle = nullptr;
    CURLcode m_lastCode = CURLE_OK;
    char m_errorBuffer[CURL_ERROR_SIZE];
    qxString m_response;
    curl_slist* m_headers = nullptr;
    curl_slist* m_resolve = nullptr;
    qxLogger* m_logger;
    qxString m_caFile;  // per-object override; empty: the setting
    long m_status = 0;
    long m_connectTimeoutMs = kConnectTimeoutMs;
    long m_totalTimeoutMs = kTotalTimeoutMs;
    int m_overflow = 0;
    int m_stopped = 0;
};
