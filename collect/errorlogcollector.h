// ErrorLogCollector: the MySQL error-log part of a MySQL collection. When a server's
// errorlog_status is 1, every MySQL cycle stores four figures about the server's error log:
//
//   "Qorval.MySQL.ErrorLog.Total_size"     the log's size in bytes ("(n/a)" for Google and
//                                          MariaDB cloud; RDS: the position reached)
//   "Qorval.MySQL.ErrorLog.Size_changed"   "Yes" / "No"
//   "Qorval.MySQL.ErrorLog.Last_error"     the last error lines (lines holding "[ERROR]" in any
//                                          case), at most 1024 characters, HTML-escaped
//   "Qorval.MySQL.ErrorLog.Is_accessible"  "Yes" / "No"
//
// A local file or a file on the database host over SFTP is read inside the cycle: only what was
// added since the stored Total_size, at most the last 1 MiB, in chunks of 196608 bytes. A
// cloud-hosted server's log (cloud kind 1/2 Amazon RDS or Aurora, 3 Google Cloud SQL, 4 MariaDB
// cloud) is fetched by a reader thread of its own every 301 s; the cycle stores what the last
// pass handed over.
//
// Use: one object per MySQL collector, on its thread. Start once (CreateConfigTables), then
// CollectCycle every cycle; destroying the object ends and joins the reader (bounded).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <pcre.h>

#include "collect/errorlogcloud.h"
#include "collect/socketcutter.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxEvent;
class qxFileReader;
class qxSftp;
class qxSshSession;

// Where the figures go: the MySQL collector's change-only snapshot store.
class ErrorLogStore {
public:
    virtual ~ErrorLogStore() = default;
    // Stores one figure (with a difference): 0 when nothing could be stored (error or stop),
    // else non-zero (stored, or unchanged).
    virtual int StoreErrorLogValue(const qxString& name, const qxString& value) = 0;
    // The value last stored under name; out unchanged when there is none.
    virtual void GetStoredErrorLogValue(const qxString& name, qxString& out) = 0;
};

class ErrorLogCollector {
public:
    static const char kPrefix[];  // "Qorval.MySQL.ErrorLog."
    enum : int64_t { kMaxReadBytes = 1048576 };
    enum { kChunkBytes = 196608, kMaxLastErrorChars = 1024 };
    // Pause between passes of a cloud reader, and between repetitions of a failed first-pass
    // query.
    static constexpr uint32_t kReaderIntervalMs = 301000;
    static constexpr uint32_t kFirstPassRetryMs = 30000;
    // How long the destructor waits for a cloud reader to end.
    static constexpr uint32_t kReaderJoinMs = 10000;

    // server: the collection thread's record (not owned; it outlives this object). store: the
    // snapshot store of the same collector (not owned).
    ErrorLogCollector(const ConnectionDetails& server, ErrorLogStore& store);
    // Ends the cloud reader (bounded, see StopReader), closes the log and the SSH objects.
    ~ErrorLogCollector();
    ErrorLogCollector(const ErrorLogCollector&) = delete;
    ErrorLogCollector& operator=(const ErrorLogCollector&) = delete;

    // Cloud readers use clients from this factory (DefaultErrorLogCloudClientFactory if unset).
    void SetCloudClientFactory(ErrorLogCloudClientFactory factory) { m_factory = std::move(factory); }

    // Once, when the collector prepares (errorlog_status 1 only): remembers the collection
    // thread's stop event; a file or SFTP source opens the log (InitMySQLErrorLog), a cloud
    // kind starts its reader thread, which runs until stop is signalled. 1 or 0.
    int Start(qxEvent* stop);
    // Every MySQL cycle (errorlog_status 1 only, also when the server is down): stores the four
    // figures of this cycle by the server's cloud kind. 1 or 0 (a store failed).
    int CollectCycle();

    // File and SFTP sources.
    int CollectErrorLog();
    int InitMySQLErrorLog();
    int PrepareErrorLogReader();
    int ConnectUsingSFTP();
    // Reads from offset to the size found in this cycle and gathers the error lines.
    int ParseErrorLog(int64_t offset);
    void SplitErrorLogLines(const std::string& text);
    void CollectErrorLine(const std::string& line);
    // text of at most n characters whole; else its last n characters, from after their first
    // "\n" when they hold one.
    static void TailErrorText(const std::string& text, std::string& out, size_t n);

    // One page of Google Cloud Logging entries (JSON): text gets the entries' "textPayload"
    // texts joined by "\n" (nothing for a page without "entries"), lastTimestamp the last
    // entry's "timestamp". 0 with the parser's error for text that is not JSON.
    static int ParseGcsLogEntries(const char* json, std::string& text, std::string& lastTimestamp, qxString& error);

    // Hand-over of the cloud readers' results to the cycle.
    int StoreRdsErrorLogResults();
    int StoreGcsErrorLogResults();
    int StoreSkyErrorLogResults();

    // The text of the error lines gathered in the cycle, joined by "\n".
    const std::string& GetLastErrors() const { return m_lastErrors; }
    // Any thread, after the stop event was signalled: cuts the SFTP connection the cycle may be
    // blocked on, so it ends at once.
    void CutBlockingCalls() { m_cutter.Cut(); }
    // Bytes read from the log in the last cycle.
    int64_t GetBytesReadForTest() const { return m_bytesRead; }
    // Signals the reader to end (also when the collection thread's stop event was never
    // signalled) and joins it when it ends within timeoutMs. 1 when no reader is left.
    int StopReader(uint32_t timeoutMs = kReaderJoinMs);
    // Passes the cloud reader has finished (-1 without a reader).
    int GetReaderPassesForTest();
    // Reader threads of all collectors that have not ended yet, process-wide.
    static int LiveReaderCount();
    // Test hooks: the reader's pause between passes and between first-pass repetitions.
    static void SetReaderPausesForTest(uint32_t intervalMs, uint32_t retryMs);

    struct Reader;

private:
    int Stopped() const;
    int Store(const char* figure, const char* value);
    int StoreCloudResults(int kind);
    void CloseReader();

    const ConnectionDetails& m_server;
    ErrorLogStore& m_store;
    qxEvent* m_stop = nullptr;
    ErrorLogCloudClientFactory m_factory;

    int64_t m_errorLogSize = 0;
    int64_t m_bytesRead = 0;
    int m_overSftp = 0;
    qxString m_errorLogPath;
    std::string m_lastErrors;
    std::string m_partialLine;
    int m_errorLogOpen = 0;
    qxString m_regexError;
    pcre* m_errorPattern = nullptr;
    std::unique_ptr<qxSshSession> m_sshSession;
    std::unique_ptr<qxSftp> m_sftp;
    std::unique_ptr<qxFileReader> m_reader;

    std::shared_ptr<Reader> m_cloudReader;
    SocketCutter m_cutter;
    int m_sshSocket = -1;
};
