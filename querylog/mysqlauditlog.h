// MySQLAuditLog: reads the log of MySQL's audit_log plugin and its rotated files. The log is XML
// (AUDIT_RECORD elements holding child elements, or holding attributes) or JSON (an array of
// objects); which one is found from the text of the first chunk read.
//
// Rotated files sit beside the log. Before 5.7.21 their names begin with the log's file name
// ("audit.log.<epoch><7 digits>.xml"), from 5.7.21 on with its base name
// ("audit.<YYYYMMDD>T<hhmmss>.log", the rotation time in UTC); both forms are read after either
// prefix. A file is read when its rotation time lies after the frame's start and it is the
// first rotated after the frame's end or earlier; the current file always. Files are read
// oldest first; XML and JSON records alike count toward the row cap.
#pragma once

#include <cstdint>
#include <string>

#include "querylog/auditlog.h"

class MySQLAuditLog : public AuditLog {
public:
    enum { kUnknown = 0, kXmlElements = 1, kXmlAttributes = 2, kJson = 3 };

    MySQLAuditLog() = default;
    ~MySQLAuditLog() override = default;

    int Read(const AuditReadSettings& settings, const ConnectionDetails& server, qxSQLite* target,
             const qxString& sessionKey, const qxString& taskKey, qxString& error) override;

    // The rotation time of a directory entry that begins with prefix: the UTC stamp
    // "<YYYYMMDD>T<hhmmss>" or the epoch of "<epoch><7 digits>" after it; -1 for neither.
    static int64_t GetRotationTime(const std::string& name, const std::string& prefix, const std::string& fileName);
    // The files to read from the directory's entries (names with their sizes).
    int ListFiles(const AuditReadSettings& settings);
    // Reads one file; the first file of a framed run starts where the time search puts it.
    int ReadFile(const AuditReadSettings& settings, const std::string& name, int first);
    // Format of a text: JSON when it begins with "[" or "{", XML with child elements when it
    // holds "<AUDIT_RECORD>", else XML with attributes.
    static int DetectFormat(const char* text, size_t length);
    // Parses the whole records of text; the incomplete rest becomes the carry when more follows.
    int ProcessXml(std::string& text, int more, const AuditReadSettings& settings);
    int ProcessJson(std::string& text, int more, int fileStart, const AuditReadSettings& settings);
    // One JSON object: stored (and counted) unless it lies outside the frame.
    void ParseJsonRecord(const char* text, size_t length, const AuditReadSettings& settings);

    // The first record at or after *probe: *probe moves to its start, *end past its start; its
    // time against from (AuditLog's probe answers).
    int ProbeTime(int64_t from, int64_t* probe, int64_t* end);
    // Start and time of the first record in a block of the known format; -1 start for none.
    int64_t FindRecordTime(const char* block, size_t length, int64_t* time) const;

    int GetFormat() const { return m_format; }

private:
    int TakeTime(int64_t time, const AuditReadSettings& settings);

    int m_format = kUnknown;
    int64_t m_from = 0;
    int64_t m_to = 0;
};
