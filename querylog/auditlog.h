// AuditLog: the common base of the audit-log readers, and the Amazon RDS audit-log helpers.
//
// A reader serves one analysis of the audit-log page: the page creates it, calls Read once and
// afterwards reads the rows the reader stored into the audit work table, a TEMP table of the web
// session's work database named by the (checked) task key. The base supplies what every reader
// needs on top of the query-analyzer source (progress, cancellation, SSH/SFTP, cached patterns):
// the row record, the table and its writer, file access on the local disk or over SFTP, the path
// split, the time conversion and the selection of files.
//
// Objects pass RedactSecrets before they are stored, so password clauses never reach the table,
// the page or an export. Rows are stored as logged otherwise; escaping belongs to the writer of
// each output form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sniff/queryanalyzersource.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxDictionary;
class qxFileReader;

// One audit event.
struct AuditRecord {
    int32_t timestamp = 0;  // Unix seconds
    qxString serverhost;
    qxString username;
    qxString host;
    int32_t connectionid = 0;  // -1 when the log gives none
    int32_t queryid = 0;
    qxString operation;
    qxString database;
    qxString object;  // statement or object name, as logged
    int32_t retcode = 0;
};

// What the page asks a reader for.
struct AuditReadSettings {
    int access = 0;  // 1: over SFTP from the monitored host; 0: a local file
    qxString path;
    qxString from;  // Unix seconds as text
    qxString to;
    int isAll = 0;  // 1: no time frame
    // Only records whose user, client host and operation match these lists are kept: items
    // separated by commas, "*" stands for any text, letter case aside; an empty list keeps all.
    qxString filterUser;
    qxString filterHost;
    qxString filterOperation;
    // "Hide Qorval's own statements": the user Qorval monitors the server with (empty: nothing
    // hidden). A record of that user whose statement is one of this system's own is left out and
    // counted (GetOwnCount).
    qxString hideUser;
};

class AuditLog : public QueryAnalyzerSource {
public:
    enum { kMaxRecords = 10000 };
    // Files are read in chunks; an incomplete record carried to the next chunk is capped.
    enum { kChunkSize = 196608, kMaxCarry = 1048576 };
    // The time search: probes read this many bytes; a probe's answer.
    enum { kProbeSize = 46608 };
    enum { kProbeEarlier = 1, kProbeLater = 2, kProbeEqual = 3, kProbeError = 4 };

    AuditLog();
    ~AuditLog() override;

    // Reads the log into the work table. 1 when the log was read; 0 with the reason in error.
    virtual int Read(const AuditReadSettings& settings, const ConnectionDetails& server, qxSQLite* target,
                     const qxString& sessionKey, const qxString& taskKey, qxString& error) = 0;

    // The audit work table named name (a checked task key) and its time index.
    static int CreateWorkTable(qxSQLite& db, const qxString& name, qxString* error);

    // Stores one row (the object redacted); 1, or 0 (logged) when the insert failed. The
    // statement is prepared on first use and kept.
    int SaveLogEntry(const AuditRecord& record);
    // Stores and counts one row of the frame: every record read is counted; one the filter
    // keeps is stored, and the record count (the one the cap applies to) grows only when the
    // insert succeeded.
    void StoreRecord(const AuditRecord& record) {
        ++m_readCount;
        if (IsOwn(record)) {
            ++m_ownCount;
            return;
        }
        if (!Keeps(record)) return;
        if (SaveLogEntry(record)) ++m_recordCount;
    }
    // The user, host and operation lists of the page (AuditReadSettings' filter fields).
    void SetFilter(const AuditReadSettings& settings);
    // Whether the filter keeps the record.
    bool Keeps(const AuditRecord& record) const;
    // Whether the record is one of this system's own statements sent as the monitoring account
    // and the page hides them (the user compared exactly, as the server compares user names).
    bool IsOwn(const AuditRecord& record) const;
    // Whether text matches one item of a comma-separated list ("*" any text, letter case
    // aside); an empty list matches everything.
    static bool ListMatches(const qxString& list, const qxString& text);

    // Opens the file reader: over SFTP (SSH connected first) when settings.access is 1, else
    // the local reader (regular files only, links not followed). 1/0 with the error text.
    int OpenReader(const AuditReadSettings& settings, const ConnectionDetails& server);
    // Splits the path at its last "/" or "\": directory (with its separator), file name (with
    // its extension) and base name (without).
    void SplitPath(const qxString& path);
    // A time text -> Unix seconds as "%d" in out. "YYYY-MM-DDThh:mm:ss" (or any dashed text
    // when dashed is set) is UTC; "YYYYMMDD hh:mm:ss" is local time unless utc is set. 0 when
    // the text is not one of these or the result is negative.
    static int ConvertTime(const char* text, qxString& out, int utc, int dashed);
    // The same as a number; -1 when it fails.
    static int64_t ConvertTimeValue(const char* text, size_t length, int utc, int dashed);

    // Appends a file to the selection (newest first) and adds its size to the total.
    void AddSelectedFile(const std::string& name, int64_t size);

    void SetVersionFlag(int flag) { m_versionFlag = flag; }
    int GetVersionFlag() const { return m_versionFlag; }
    int GetRecordCount() const { return m_recordCount; }
    // Records of the frame read before the reading ended, kept by the filter or not.
    int64_t GetReadCount() const { return m_readCount; }
    // Records of the frame left out as this system's own.
    int64_t GetOwnCount() const { return m_ownCount; }
    int GetPastEnd() const { return m_pastEnd; }
    const qxString& GetDirectory() const { return m_directory; }
    const qxString& GetFileName() const { return m_fileName; }
    const qxString& GetBaseName() const { return m_baseName; }
    const std::vector<std::string>& GetSelection() const { return m_selection; }
    int64_t GetTotal() const { return m_total; }
    int GetProbeCount() const { return m_probeCount; }
    int64_t GetStartOffset() const { return m_startOffset; }
    int64_t GetDone() const { return m_done; }

    // Lists the instance's audit log files with the record's AWS settings. 1 with dir set to
    // GetRdsAuditLogDir() when the first listed name is an RDS audit log; 0 when the listing
    // failed or it is not.
    static int FindRdsAuditLog(const ConnectionDetails& record, qxString& dir);
    // Whether the first name of the list (in key order) begins with "audit/audit.log." (any
    // letter case). An empty list gives 0.
    static int IsRdsAuditLogName(const qxDictionary& files);
    // "/rdsdbdata/log/audit/".
    static const char* GetRdsAuditLogDir();

protected:
    // The common start of every Read: stores the keys, the target and the server name and
    // publishes "INITIALIZING...". 0 when that is refused or the task was cancelled.
    int BeginRead(const ConnectionDetails& server, qxSQLite* target, const qxString& sessionKey,
                  const qxString& taskKey);
    // The rows of one chunk go in one transaction, under the lending record's write lock.
    void BeginRows();
    void CommitRows();
    int IsFull() const { return m_recordCount >= kMaxRecords; }
    void LogError(const char* source, const char* text);
    // "Error in opening Audit Log '<path>'." as the error text; 0.
    int FailOpen(const qxString& path);
    // "Cannot reach the seek position" as the error text, logged under source; 0.
    int FailSeek(const char* source);
    // Reads the open file from start to size in chunks of chunkSize bytes. Each chunk's text
    // (the carry first; the carry is emptied) goes to process(text, more) inside one
    // transaction; more is 1 while bytes follow. Reading ends after the chunk that passes the
    // frame or fills the table, and when a progress update is refused. 0 when cancelled or
    // process answers 0. The file is closed in every case.
    // The offset to start reading at: a bisection over the open file's byte offsets. probe(at,
    // end) moves *at to the start of the first record at or after it and answers how its time
    // compares with the frame's start; for an earlier record *end is the offset after it. Ends
    // once the window is at most kProbeSize bytes. 0 when a probe fails.
    int Bisect(int64_t size, int64_t* offset, const std::function<int(int64_t*, int64_t*)>& probe);
    // Reads one file of the directory: opened, with search set the start found by findStart(size,
    // &start) ("SEARCHING FOR TIMEFRAME..."), then ReadChunks from there; *start receives it
    // before the first chunk. 1/0 with the error text.
    int ReadLogFile(const std::string& name, int search, const std::function<int(int64_t, int64_t*)>& findStart,
                    int64_t* start, const std::function<int(std::string&, int)>& process);
    int ReadChunks(int64_t start, int64_t size, int chunkSize, const std::function<int(std::string&, int)>& process);

    qxString m_carry;
    qxString m_fileName;
    qxString m_path;
    std::unique_ptr<qxFileReader> m_reader;
    qxString m_serverName;
    int m_access = 0;
    int m_readerOpen = 0;
    int m_pastEnd = 0;
    int m_recordCount = 0;
    int64_t m_readCount = 0;
    int64_t m_ownCount = 0;
    qxString m_hideUser;
    qxString m_filterUser, m_filterHost, m_filterOperation;
    qxString m_directory;
    int64_t m_total = 0;
    int64_t m_done = 0;
    int m_versionFlag = 0;
    qxString m_baseName;
    std::vector<std::string> m_selection;
    int m_inRows = 0;
    int m_probeCount = 0;
    int64_t m_startOffset = 0;
};
