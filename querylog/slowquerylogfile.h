// SlowQueryLogFile: the query-analyzer source that reads a MySQL or MariaDB slow query log as
// text: the file, from the local disk or from the monitored host over SFTP, or the cloud log
// interfaces (RDS "slowquery/mysql-slowquery.log", Cloud Logging, the MariaDB cloud's
// "slow-query-log"); see QueryLogFileReader.
//
// Every entry is the "#" header lines followed by its statement. Only lines that start with "#"
// are header lines; their fields are read by scanning, never by patterns. Once an entry has its
// "# User@Host:" and "# Query_time:" lines, the first line that is not a header, "use <db>;" or
// "SET timestamp=<n>;" starts its statement, which runs to the line that ends with ";" outside
// quotes and comments (StatementLexer: the server writes ";" after the text, so a text that ends
// in a "-- " or "#" comment has it inside the comment). A "# Time:" or "# User@Host:" line (not
// inside a quoted text or block comment), the end of the read, and after a ";" in a comment the
// server's start banner, complete an open statement; a complete entry (user and host, query time,
// lock time, rows, and a time of its own or of the last "# Time:" line) passing the user/host
// filter is folded. Lines outside an entry (the server's start banner, for example) store nothing.
//
// Cloud Logging gives one entry per log line; the lines of one slow-log record share their
// timestamp and are joined into one record, which opens with its "# Time:" line (lines outside
// a record are dropped). A record still open at the end of a page continues on the next.
//
// Lines are split in place over the chunk (memchr); the part line at a chunk's end is carried in
// front of the next chunk. The open statement and the carry are capped at 1 MiB: beyond that the
// statement keeps its first bytes and still ends at its ";".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "querylog/logfilechunks.h"
#include "querylog/populatefromslowquerylog.h"
#include "querylog/querylogfilereader.h"
#include "querylog/statementlexer.h"

class SlowQueryLogFile : public QueryLogFileReader<PopulateFromSlowQueryLog> {
public:
    enum { kChunkBytes = kLogChunkBytes, kCarryCap = kLogCarryCap };

    SlowQueryLogFile();
    ~SlowQueryLogFile() override;

    int Populate(const AnalyzerFilter& filter, const LogFileDetails& file, const ConnectionDetails& server,
                 qxSQLite* target, const qxString& sessionKey, const qxString& taskKey, int* extraInfo,
                 int* rowsAffected) override;

    // Parses a text of whole lines and part lines as the next bytes of the log (the file reader
    // calls it per chunk); EndOfText completes what is open. false when a write failed or the
    // task was cancelled.
    bool ProcessText(const char* text, size_t length, const AnalyzerFilter& filter, int utc) override;
    bool EndOfText(const AnalyzerFilter& filter, int utc) override;

protected:
    size_t PortionHeadLength(const char* text, size_t length) override;
    int64_t LookBack(const char* text, size_t length, int utc) override;
    void SetLastStamp(int64_t stamp) override { m_lastTimestamp = stamp; }
    void AppendGcsPage(const Json::Value& entries, std::string& text, bool lastPage) override;

private:
    bool ParseLine(const char* line, size_t length, const AnalyzerFilter& filter, int utc);
    void ParseHeaderLine(const char* line, size_t length, int utc);
    // Appends a statement line and moves the quote/comment state over it; true when the
    // statement ends with this line.
    bool ContinueStatement(const char* line, size_t length);
    bool CompleteStatement(const AnalyzerFilter& filter);
    bool IsEntryComplete();
    void ResetEntry();

    qxString m_path;
    LogLineSplitter m_lines;
    std::string m_statement;  // open statement
    StatementLexer m_lexer;   // quote and comment state inside the open statement
    bool m_mayEnd = false;    // its last line ended with ";" inside a "-- " or "#" comment
    bool m_afterLineComment = false;  // its last line ended inside a "-- " or "#" comment
    int64_t m_lastTimestamp = 0;
    int* m_extraInfo = nullptr;
    int* m_rowsAffectedFlag = nullptr;
    qxString m_timeText;
    qxString m_timeOut;
    qxString m_query;
    qxString m_normalized;
    std::string m_pageCarry, m_pageCarryTime;  // Cloud Logging record open at a page's end
};
