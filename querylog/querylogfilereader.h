// QueryLogFileReader: what the slow and the general query log readers share. It reads the log's
// text from where the server's cloud kind says and hands it to the reader's line parser:
//
//  - the log file itself (cloud kinds 0 and 5 on), on the local disk or over SFTP, forward in
//    chunks of 196608 bytes within the byte window (`_readlimit` bytes from the end, or all);
//  - Amazon RDS and Aurora (kinds 1, 2): the log file and its hourly rotations, downloaded in
//    portions of 1 MiB, newest first. A portion's head up to its first entry (the reader says
//    where that is) is held back and parsed at the end of the next, earlier portion, so an
//    entry cut by a portion boundary is read once and whole. A portion is parsed when the
//    portion before it has arrived: its entries without a stamp of their own take the last
//    stamp of that earlier text, and the general log's Connect lines there give their users. `_readlimit` takes names from the front of the list;
//  - Google Cloud Logging (kind 3): pages of log lines, made into text by the reader; the
//    text of the pages is parsed as one stream, so what a page leaves open continues on the
//    next. The run stops at 50 MiB of answers (the read-limit flag set) or when the bytes read
//    reach `_readlimit`. An empty answer is asked again at most 3 times;
//  - the MariaDB cloud log service (kind 4, when the reader names a log type): one answer,
//    parsed whole.
//
// Short stamps of cloud texts are UTC; of files, the monitored server's system zone (its offset
// from UTC asked of the server when the file is opened; Qorval's zone when it cannot be asked). Progress totals
// that are not known are 0 with done the bytes read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "querylog/logfilechunks.h"

namespace Json {
class Value;
}

template <class Base>
class QueryLogFileReader : public Base {
public:
    // RDS portions, and the cap of Cloud Logging answers per run.
    static constexpr int64_t kRdsPortionBytes = 1048576;
    static constexpr int64_t kGcsAnswerCap = 52428800;

    ~QueryLogFileReader() override;

    // Parses a text as the next bytes of the log (what a text leaves open continues on the
    // next); EndOfText completes what is open. false when a write failed or the task was
    // cancelled.
    virtual bool ProcessText(const char* text, size_t length, const AnalyzerFilter& filter, int utc) = 0;
    virtual bool EndOfText(const AnalyzerFilter& filter, int utc) = 0;

    // Tests: the cap of Cloud Logging answer bytes per run (0 restores 50 MiB).
    void SetGcsAnswerCapForTest(int64_t bytes) { m_gcsAnswerCap = bytes > 0 ? bytes : kGcsAnswerCap; }

protected:
    // What differs between the logs.
    struct LogKind {
        const char* what;       // "Slow query log"
        const char* logSource;  // source name of the log lines
        int rdsFilter;          // list filter of the RDS interface
        const char* rdsBase;    // "slowquery/mysql-slowquery.log"
        int gcsKind;            // ListGCSLogEntries kind
        const char* skyLogType;  // null: the MariaDB cloud has no such log
    };

    // The run after the reader's setup: reads from where the cloud kind says and answers as
    // Populate does (1 rows written; 0 with the error text).
    int ReadLog(const LogKind& kind, const AnalyzerFilter& filter, const LogFileDetails& file,
                const ConnectionDetails& server);

    // Bytes at the start of an RDS portion that belong to the entry before it.
    virtual size_t PortionHeadLength(const char* text, size_t length) = 0;
    // What an earlier text tells the text after it: its last stamp (Unix seconds, 0 when it has
    // none) and what else the reader keeps from it (the general log's connection users).
    virtual int64_t LookBack(const char* text, size_t length, int utc) = 0;
    // The stamp that entries without their own take before the text's first stamp.
    virtual void SetLastStamp(int64_t stamp) = 0;
    // Appends the text of a Cloud Logging page's entries; lastPage: nothing follows.
    virtual void AppendGcsPage(const Json::Value& entries, std::string& text, bool lastPage) = 0;

    // A stamp of the log (the text after "# Time:" or the general log's stamp) as Unix seconds,
    // also as text in out; -1 when it is none. ISO stamps name their zone; short ones are UTC
    // in cloud texts (utc set) and in the server's system zone in files.
    int64_t LogStamp(const qxString& text, qxString& out, int utc);

    qxString m_logServer;  // server name of the log lines
    // The server's system zone for the short stamps of its files (read when a file is opened);
    // without it they are read in this process's zone.
    int m_haveServerZone = 0;
    int64_t m_serverZoneOffset = 0;

private:
    int ReadFromFile(const LogKind& kind, const AnalyzerFilter& filter);
    int ReadFromRds(const LogKind& kind, const AnalyzerFilter& filter, const ConnectionDetails& server);
    int ReadFromGoogleCloud(const LogKind& kind, const AnalyzerFilter& filter, const ConnectionDetails& server);
    int ReadFromMariaDbCloud(const LogKind& kind, const AnalyzerFilter& filter, const ConnectionDetails& server);
    // A whole text after the text of stamp before.
    bool ParseWhole(const std::string& text, int64_t stampBefore, const AnalyzerFilter& filter);
    // The end of a read: the fold written and the texts of a read that stored nothing.
    int FinishRead(const AnalyzerFilter& filter, int ok);
    // "FINISHED READING" (total, done), then FinishRead.
    int FinishCloudRead(const AnalyzerFilter& filter, int64_t total, int64_t done);
    void FailRds(const LogKind& kind, const char* logText);

    std::unique_ptr<qxFileReader> m_reader;
    int64_t m_gcsAnswerCap = kGcsAnswerCap;
};
