// Drives the MySQL audit_log reader over arbitrary text in its three forms: XML records of
// child elements, XML records of attributes and JSON objects. Input: one byte for the piece
// size, one of options (time frame), then the log.
// Checks: the text fed whole and in pieces (the incomplete rest carried as the file reader
// carries it) stays within the row cap; a record found for the time search starts inside the
// block with a stamp that converted; the reader over the same text as a file keeps to the
// frame and the row cap.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/auditfold.h"
#include "querylog/mysqlauditlog.h"
#include "registry/connectiondetails.h"

namespace {

using auditfold::Check;

class Reader : public MySQLAuditLog {
public:
    Reader(qxSQLite& db, int format)
    {
        m_settings.isAll = 1;
        SetTargetDb(&db);
        SetWorkTableName(qxString("t1"));
        SetProgressKeys(qxString("A"), qxString("t1"));
        // The file reader learns the form from the file's head, before any chunk.
        std::string head = format == kXmlElements ? "<AUDIT_RECORD>" : "<AUDIT_RECORD ";
        if (format != kJson)
            ProcessXml(head, 0, m_settings);
    }
    void Feed(const std::string& text, size_t piece, int format)
    {
        for (size_t at = 0; at < text.size(); at += piece) {
            const size_t n = piece < text.size() - at ? piece : text.size() - at;
            std::string chunk(m_carry.GetText(), m_carry.GetLength());
            chunk.append(text, at, n);
            m_carry.SetAs("");
            const int more = at + n < text.size();
            BeginRows();
            if (format == kJson)
                ProcessJson(chunk, more, at == 0, m_settings);
            else
                ProcessXml(chunk, more, m_settings);
            CommitRows();
            Check(GetFormat() == format);
            if (GetPastEnd() || GetRecordCount() >= kMaxRecords)
                break;
        }
    }

private:
    AuditReadSettings m_settings;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    auditfold::FreshSession();
    const size_t piece = data[0] % 61 + 1;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const int format = MySQLAuditLog::DetectFormat(text.data(), text.size());
    Check(format == MySQLAuditLog::kXmlElements || format == MySQLAuditLog::kXmlAttributes ||
          format == MySQLAuditLog::kJson);

    for (size_t p : {text.size() + 1, piece}) {
        auditfold::WorkTable work;
        Reader reader(work.db, format);
        reader.Feed(text, p, format);
        bool inFrame = false;
        Check(work.Rows(0, INT32_MAX, &inFrame) <= AuditLog::kMaxRecords);
        int64_t time = -1;
        const int64_t at = reader.FindRecordTime(text.data(), text.size(), &time);
        Check(at == -1 || (at >= 0 && static_cast<size_t>(at) < text.size() && time >= 0));
    }

    // The whole reader over the text as the configured file, framed or not.
    AuditReadSettings settings;
    settings.isAll = (data[1] >> 1) & 1;
    const int64_t from = (data[1] & 4) ? 1733961600 : 0;
    const int64_t to = (data[1] & 8) ? 1733997600 : ((data[1] & 16) ? -1 : 4000000000ll);
    settings.from.SetAs(std::to_string(from).c_str());
    settings.to.SetAs(std::to_string(to).c_str());
    settings.path.SetAs(auditfold::WriteLog("audit.log", text).c_str());
    auditfold::WorkTable work;
    MySQLAuditLog reader;
    ConnectionDetails server;
    server.name.SetAs("db1");
    qxString error;
    reader.Read(settings, server, &work.db, qxString("A"), qxString("t1"), error);
    bool inFrame = false;
    Check(work.Rows(from, to, &inFrame) <= AuditLog::kMaxRecords);
    Check(settings.isAll || inFrame);
    return 0;
}
