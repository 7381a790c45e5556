// MariaDBAuditLog: reads the log of MariaDB's server_audit plugin, a text file of records of ten
// comma-separated fields (time, serverhost, username, host, connection id, query id, operation,
// database, object, return code), one per line, and its numbered rotations.
//
// The files that overlap the time frame are chosen by the time of their first record (the
// configured file is the newest, ".1"/".01" ... older) and read oldest first. In the oldest one
// the start of the time frame is found by bisection over byte offsets; the first record after
// the time frame ends the reading. At most AuditLog::kMaxRecords rows are stored per run.
//
// Record times are "YYYYMMDD hh:mm:ss" in the server's local time, read in this host's zone.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "querylog/auditlog.h"

class MariaDBAuditLog : public AuditLog {
public:

    MariaDBAuditLog() = default;
    ~MariaDBAuditLog() override = default;

    int Read(const AuditReadSettings& settings, const ConnectionDetails& server, qxSQLite* target,
             const qxString& sessionKey, const qxString& taskKey, qxString& error) override;

    // The record time as Unix seconds. 1/0. "YYYYMMDD hh:mm:ss" is UTC with utc set, else in the
    // server's system zone (this process's zone when that could not be read).
    virtual int ConvertRecordTime(const char* text, size_t length, int utc, int64_t* out);
    // Whether a record after the time frame ends the reading (the past-end flag's value).
    virtual int StopAfterTimeframe() { return 1; }

    // The instance's audit files through the RDS log-file interface, read in 1 MiB portions.
    int ReadFromRds(const AuditReadSettings& settings, const ConnectionDetails& server);
    // The service's "audit-log" answer for the time frame.
    int ReadFromMariaDBCloud(const AuditReadSettings& settings, const ConnectionDetails& server);
    // The RDS files to read (names with their sizes in list order), newest first. 1/0.
    virtual int SelectRdsFiles(const ConnectionDetails& server, const AuditReadSettings& settings,
                               const std::vector<std::pair<std::string, int64_t>>& files);
    int DownloadRdsFiles(const ConnectionDetails& server, const AuditReadSettings& settings);

    // The configured file and the rotations that overlap the time frame, newest first. 1, or 0
    // with the error text.
    int SelectFiles(const AuditReadSettings& settings, const ConnectionDetails& server);
    // Reads the selection oldest first; publishes "FINISHED READING". 1/0.
    int ReadFiles(const AuditReadSettings& settings);
    int ReadFile(const AuditReadSettings& settings, const std::string& name, int first);
    // The offset to start reading the open file at for the time from. 1/0.
    int FindStartOffset(int64_t from, int64_t fileSize, int64_t* offset);
    // The time of the first whole line at or after *probe (moved to its start) against from.
    int ProbeTime(int64_t from, int64_t* probe, int64_t* lineEnd);
    // Parses the lines of text; with more set the last line becomes the carry. 0 when cancelled.
    int ProcessLines(const char* text, size_t length, int more, int utc, const AuditReadSettings& settings);
    // One record line: 1 when the reading goes on, 0 past the time frame.
    int ParseRecord(const char* line, size_t length, int utc, const AuditReadSettings& settings);


protected:
    void FailRds(const char* logText);
    int SetFrame(const AuditReadSettings& settings);

    int64_t m_from = 0;
    int64_t m_to = 0;
    std::vector<int64_t> m_selectionSizes;  // sizes of the selected RDS files
    int64_t m_linesSeen = 0;                 // the stop request is polled every 256 lines
    char m_minuteText[15] = {0};             // "YYYYMMDD hh:mm" of the last converted record
    int m_minuteUtc = -1;
    int64_t m_minuteStart = 0;
    // The server's system zone, in which its plugin writes the record times of its files (read
    // when the file source starts); without it they are read in this process's zone.
    int m_haveServerZone = 0;
    int64_t m_serverZoneOffset = 0;
    // Selected files whose first record lies after the frame (or cannot be placed), and whether
    // the file being read is one: its records after the frame are passed over.
    std::set<std::string> m_lateFiles;
    int m_passOverLate = 0;
    // Set while such a file is read when one of its records lies at or before the frame's end.
    int m_lateReachedFrame = 0;
};

// RdsAuditLog: the audit files "audit/audit.log.<n>.<YYYY-MM-DD-hh-mm>" of an RDS instance
// without the MariaDB plugin, records stamped in microseconds since the epoch (UTC). Records after
// the time frame are skipped without ending the reading.
class RdsAuditLog : public MariaDBAuditLog {
public:
    int ConvertRecordTime(const char* text, size_t length, int utc, int64_t* out) override;
    int StopAfterTimeframe() override { return 0; }
    // Every file with _isAll; otherwise the files starting inside the frame and the last one
    // that starts at or before its beginning (it holds the beginning).
    int SelectRdsFiles(const ConnectionDetails& server, const AuditReadSettings& settings,
                       const std::vector<std::pair<std::string, int64_t>>& files) override;
    // The start time of a file from the stamp after its last ".", UTC; -1 when there is none.
    static int64_t GetFileStartTime(const std::string& name);
};
