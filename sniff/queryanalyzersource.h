// QueryAnalyzerSource: the common base of every source the query analyzer reads (the slow and
// general query logs, as files or as server tables, and the sniffed data of the sniffer store).
// One source object serves one analysis job: the page builds it, calls Populate once, reads the
// error text and the read-limit flag, and deletes it.
//
// The base owns what every reader needs: the target work database (not owned), a MySQL
// connection to the monitored server, an SSH session with an SFTP channel to its host, the keys
// under which the job publishes progress to the web session, the source kind and the maximum
// stored query length. It supplies the shared helpers: progress and cancellation, MySQL and
// SSH/SFTP access, cached pattern matching, the user/host filter, log-time and duration parsing,
// the read and row windows and the statements over `mysql`.`slow_log` and `mysql`.`general_log`.
//
// Request texts never reach a MySQL statement as they arrive: the time bounds and limits are
// parsed as 64-bit decimals and printed again. Patterns (and the user/host filter's items) are
// compiled once per source and run under PCRE's match and recursion limits; a limit hit counts
// as no match. A source is used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "src/qxmysql.h"
#include "src/qxstring.h"

class ConnectionDetails;
class qxRegex;
class qxSftp;
class qxSQLite;
class qxSQLiteDB;
class qxSshSession;

// The page's record of an analysis request, read by every source.
struct AnalyzerFilter {
    int isFilter = 0;
    int replaceLiterals = 1;  // 1: statements normalised; 0: kept with their literals
    int noTimeLimit = 0;
    qxString startTime;  // Unix seconds or "all"
    qxString endTime;
    qxString readLimit;  // bytes from the end of a log file, or "all"
    qxString rowLimit;   // rows from the end of a log table, or "all"
    int includeUserHost = 0;
    qxString filterHost;  // comma-separated items
    qxString filterUser;
    int byUser = 0;  // 1 include the listed users, 0 exclude them
    int byHost = 0;
    // The monitoring account's user name when its own statements are left out ("" keeps them).
    qxString hideUser;
};

// Where a file source reads its log.
struct LogFileDetails {
    int accessKind = 0;  // 1 over SFTP, 0 local file, 2 cloud
    qxString path;
    int dataAvailableTime = 0;
};

class QueryAnalyzerSource {
public:
    // 0 slow log, 1 general log, 2 sniffed data (the analyzer's sniffer mode and the daily
    // sniffer cache), 3 sniffed data for a historical time frame, 4 not set.
    enum { kSlowLog = 0, kGeneralLog = 1, kSniffedData = 2, kSniffedTimeFrame = 3, kNotSet = 4 };
    enum { kOutputVectorSize = 30 };

    QueryAnalyzerSource();
    virtual ~QueryAnalyzerSource();
    QueryAnalyzerSource(const QueryAnalyzerSource&) = delete;
    QueryAnalyzerSource& operator=(const QueryAnalyzerSource&) = delete;

    // Fills the target database's fill table for one job. 1 when rows were written, 0 otherwise
    // with the reason in the error text. The base has nothing to read and answers 0.
    virtual int Populate(const AnalyzerFilter& filter, const LogFileDetails& file, const ConnectionDetails& server,
                         qxSQLite* target, const qxString& sessionKey, const qxString& taskKey, int* extraInfo,
                         int* rowsAffected);
    // The daily sniffer cache of a server: only the sniffed-data source builds one (1 done).
    virtual int GenerateCache(const ConnectionDetails& server);
    // The occurrence points of one query: only the sniffed-data source has them (1).
    virtual int GetQueryOccurenceInstances(int64_t snapshotId, const qxString& db, const qxString& crc,
                                           const qxString& user, const qxString& host, qxString& out);

    int SetTargetDb(qxSQLite* target);
    // The record that lends the target its connection: writers hold its write lock for each
    // transaction (null: the target's connection is its own).
    void SetTargetRecord(qxSQLiteDB* record) { m_targetRecord = record; }
    void SetProgressKeys(const qxString& sessionKey, const qxString& taskKey);
    void SetSourceKind(int kind);
    int GetSourceKind() const { return m_sourceKind; }
    const char* GetErrorText() const { return m_errorText.GetText(); }
    int IsReadLimitReached() const { return m_readLimitReached; }
    int64_t GetRowsWritten() const { return m_rowsWritten; }
    int GetInTimeFrame() const { return m_inTimeFrame; }
    int GetMaxQueryLength() const { return m_maxQueryLength; }
    void SetMaxQueryLength(int length) { m_maxQueryLength = length; }
    const qxString& GetWorkTableName() const { return m_tableName; }
    void SetWorkTableName(const qxString& name) { m_tableName.SetAs(name); }
    int IsNewerServer() const { return m_newerServer; }
    qxMysql& GetMysql() { return m_mysql; }
    qxSftp* GetSftp() const { return m_sftp; }
    // The SSH login SFTP reads with, as "user@host:port" (no secret), and its user.
    void DescribeSshAccount(qxString& out) const;
    const char* GetSshUser() const { return m_sshUser.GetText(); }

    // Progress: publishes (text, total, done) as the job's task. 1 stored; 0 when the session or
    // the task is gone or the task was cancelled (the caller stops).
    int SetProgress(const char* text, int64_t total, int64_t done);
    // 1 when the job's task was cancelled or no longer exists.
    int IsCancelled();

    // MySQL: connects over the server's parameters (read time-out 60 s), sets utf8 on 4.1 and
    // later, autocommit on Aurora, and the newer-server flag. 1/0 with the error text.
    int ConnectMySQL(const ConnectionDetails& server);
    // Executes and stores the result; 1, or 0 with the connection's error text.
    int ExecuteOnServer(const qxString& sql);
    // Counts the rows of mysql.slow_log (slowLog 1) or mysql.general_log, followed by where.
    int CountLogTableRows(int slowLog, int64_t* count, const qxString& where);
    // The newest rows to read: offset and the row limit (0 for "all").
    int64_t GetRowWindow(const AnalyzerFilter& filter, int64_t rowCount, int64_t* offset);
    // " WHERE UNIX_TIMESTAMP(...) > start AND ... < end" unless the start time is "all".
    void BuildTimeFilter(int slowLog, const AnalyzerFilter& filter, qxString& out);
    // One page of a log table.
    void BuildLogTableSelect(qxString& out, const qxString& where, int64_t offset, int64_t count, int slowLog);

    // SSH: the server's host fields; ConnectSsh connects (host key checked) and starts SFTP.
    void SetSshDetails(const ConnectionDetails& server);
    int ConnectSsh();

    // Files: the bytes to read, the last read-limit bytes of the file (progress published).
    int GetReadWindow(const AnalyzerFilter& filter, int64_t fileSize, int64_t* start, int64_t* end);

    // Patterns, each (pattern, options) compiled once for the source's life. RegexExec: above 0
    // a match, -1 when the pattern does not compile (error text set), else no match.
    int RegexExec(const qxString& subject, const qxString& pattern, int* vector, int options);
    int CopyMatch(const qxString& subject, qxString& out, const int* vector, int count);
    int ExtractMatch(const qxString& subject, const qxString& outer, const qxString& inner, qxString& out);
    // Whether an entry's "priv[user] @ host [address]" text passes the filter's user and host
    // lists. Items are wildcard texts where only "*" is special.
    bool MatchUserHostFilter(const qxString& userHost, const AnalyzerFilter& filter);
    // Whether an entry's user is the account the filter hides: the user of "user[user] @ host
    // [ip]" (between the first brackets) or of "user@host", compared exactly as MySQL does.
    static bool IsHiddenUser(const char* userHost, size_t length, const AnalyzerFilter& filter);

    // What the filters left out of the statements a log reader read (the counts an empty analysis
    // explains itself with): every statement read, those outside the time frame, those of the
    // monitoring account ("Hide Qorval's own statements"), those the user and host lists refused.
    struct FilterCounts {
        int64_t read = 0;
        int64_t outsideFrame = 0;
        int64_t ownAccount = 0;
        int64_t userHostLists = 0;
    };
    const FilterCounts& GetFilterCounts() const { return m_counts; }
    // Whether the last failure was an analysis whose statements the filters all left out (its
    // text says so; no setting of the server is to blame).
    int IsAllFilteredOut() const { return m_allFilteredOut; }
    // Takes one statement read from a log: counts it, then tests the time frame, the hidden
    // account and (withLists) the user and host lists in that order, counting the first that
    // refuses it. true when it passes all of them.
    bool AdmitEntry(const qxString& userHost, int64_t entryTime, const AnalyzerFilter& filter, bool withLists);
    // When statements were read and none was stored: sets the text that says what each filter
    // left out and how to see them, and answers true. false when nothing was read (the caller's
    // own text then says what to check).
    bool DescribeFilteredOut(const AnalyzerFilter& filter);
    // The same text for counts and a hidden user given (tests; the page's wording).
    static void FilteredOutText(const FilterCounts& counts, const char* hiddenUser, qxString& out);

    // Date-time at the start of text -> Unix seconds printed into out.
    bool ParseLogTime(const qxString& text, qxString& out, int isoCapable, int utc);
    // Duration H:MM:SS[.ffffff] -> whole seconds (answer); out the seconds with the fraction.
    int TimeToSeconds(const qxString& text, qxString& out);

    // One statement on the target database's own statement. 1/0 with the error text.
    int ExecuteStatement(const qxString& sql);

    // How many patterns all sources compiled so far (tests).
    static int64_t GetCompileCountForTest();

    // A decimal text as a signed 64-bit number: 1, or 0 when it is not one (empty, signs only,
    // trailing characters, out of range).
    static int ParseInt64(const qxString& text, int64_t* out);

protected:
    void SetError(const char* text) { m_errorText.SetAs(text ? text : ""); }
    // Whether an entry at Unix time T is taken: start <= T <= end (the filter's texts as
    // numbers), or always when the time frame is not limited; sets the in-time-frame flag.
    int TakeEntryTime(const AnalyzerFilter& filter, int64_t entryTime);
    // Finalizes the insert and update statements (by the reader that used them, when done).
    void FinalizeStatements();

    qxString m_errorText;
    qxSQLite* m_target = nullptr;
    qxSQLiteDB* m_targetRecord = nullptr;
    qxMysql m_mysql{1};
    // SSH settings of the monitored host.
    qxString m_sshHost, m_sshUser, m_sshPassword, m_sshKey, m_sshPassphrase;
    int m_sshKind = 0;
    int m_sshPort = 22;
    int m_sshTimeout = 30;
    qxSshSession* m_ssh = nullptr;
    qxSftp* m_sftp = nullptr;
    qxString m_tableName;
    sqlite3_stmt* m_insertStmt = nullptr;
    sqlite3_stmt* m_updateStmt = nullptr;
    int m_inTimeFrame = 0;
    int m_entriesParsed = 0;
    FilterCounts m_counts;
    int m_allFilteredOut = 0;
    int m_remoteFile = 0;
    qxString m_sessionKey;
    qxString m_taskKey;
    int64_t m_rowsWritten = 0;
    int64_t m_fileSize = 0;
    int m_sourceKind = kNotSet;
    int m_newerServer = 0;
    int m_maxQueryLength = 10000;
    int m_readLimitReached = 0;
    int m_inStatement = 0;
    int m_inComment = 0;

private:
    struct FilterItem {
        std::string text;
        std::unique_ptr<qxRegex> pattern;  // null: compared literally
    };
    struct FilterList {
        std::string source;  // the list text the items came from
        int built = 0;
        std::vector<FilterItem> items;
    };
    qxRegex* GetPattern(const qxString& pattern, int options);
    void BuildList(const qxString& text, FilterList& list);
    static bool ListHas(const FilterList& list, const char* a, size_t aLen, const char* b, size_t bLen);

    std::map<std::pair<std::string, int>, std::unique_ptr<qxRegex>> m_patterns;
    std::map<std::pair<std::string, int>, std::string> m_patternErrors;
    FilterList m_users;
    FilterList m_hosts;
};
