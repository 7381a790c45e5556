// SlowQueryLogFile: the query-analyzer source that reads a MySQL or MariaDB slow query log as
// text, from the local disk or from the monitored host over SFTP, in chunks of 196608 bytes
// within the byte window (`_readlimit` bytes from the end, or the whole file).
//
// Every entry is the "#" header lines followed by its statement. Only lines that start with "#"
// are header lines; their fields are read by scanning, never by patterns. Once an entry has its
// "# User@Host:" and "# Query_time:" lines, the first line that is not a header, "use <db>;" or
// "SET timestamp=<n>;" starts its statement, which runs to the line that ends with ";" outside
// quotes and comments. A "# Time:" or "# User@Host:" line and the end of the read complete an
// open statement; a complete entry (user and host, query time, lock time, rows, and a time of its
// own or of the last "# Time:" line) passing the user/host filter is folded. Lines outside an
// entry (the server's start banner, for example) store nothing.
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
#include "src/qxfilereader.h"

class SlowQueryLogFile : public PopulateFromSlowQueryLog {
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
    bool ProcessText(const char* text, size_t length, const AnalyzerFilter& filter, int utc);
    bool EndOfText(const AnalyzerFilter& filter, int utc);

private:
    int ReadFromFile(const AnalyzerFilter& filter);
    bool ParseLine(const char* line, size_t length, const AnalyzerFilter& filter, int utc);
    void ParseHeaderLine(const char* line, size_t length, int utc);
    // Appends a statement line and moves the quote/comment state over it; true when the
    // statement ends with this line.
    bool ContinueStatement(const char* line, size_t length);
    bool CompleteStatement(const AnalyzerFilter& filter);
    bool IsEntryComplete();
    void ResetEntry();

    std::unique_ptr<qxFileReader> m_reader;
    qxString m_path;
    qxString m_server;
    LogLineSplitter m_lines;
    std::string m_statement;  // open statement
    int m_lexState = 0;       // quote or comment state inside the open statement
    int64_t m_lastTimestamp = 0;
    int* m_extraInfo = nullptr;
    int* m_rowsAffectedFlag = nullptr;
    qxString m_timeText;
    qxString m_timeOut;
    qxString m_query;
    qxString m_normalized;
};
