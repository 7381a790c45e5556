// Drives the MariaDB server_audit reader (and its RDS form, stamped in microseconds) over
// arbitrary lines. Input: one byte for the piece size, one of options (RDS form, time frame),
// then the log.
// Checks: the lines fed in pieces, the incomplete last line carried as the file reader
// carries it, store exactly the rows the whole text stores; stored stamps lie in the frame;
// the reader over the same text as a file keeps to the frame and the row cap.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/auditfold.h"
#include "querylog/mariadbauditlog.h"
#include "registry/connectiondetails.h"

namespace {

using auditfold::Check;

template <class Base>
class Reader : public Base {
public:
    Reader(qxSQLite& db, int64_t from, int64_t to)
    {
        this->SetTargetDb(&db);
        this->SetWorkTableName(qxString("t1"));
        this->SetProgressKeys(qxString("A"), qxString("t1"));
        this->m_from = from;
        this->m_to = to;
    }
    // The text as the file reader hands it over: the carry in front of each piece.
    void Feed(const std::string& text, size_t piece, const AuditReadSettings& settings)
    {
        for (size_t at = 0; at < text.size(); at += piece) {
            const size_t n = piece < text.size() - at ? piece : text.size() - at;
            std::string chunk(this->m_carry.GetText(), this->m_carry.GetLength());
            chunk.append(text, at, n);
            this->m_carry.SetAs("");
            const int more = at + n < text.size();
            this->BeginRows();
            const int going = this->ProcessLines(chunk.data(), chunk.size(), more, 0, settings);
            this->CommitRows();
            if (!going || this->GetPastEnd() || this->GetRecordCount() >= AuditLog::kMaxRecords)
                break;
        }
    }
};

template <class Base>
void Run(const std::string& text, size_t piece, const AuditReadSettings& settings, int64_t from, int64_t to)
{
    auditfold::WorkTable whole, pieces;
    Reader<Base>(whole.db, from, to).Feed(text, text.size() + 1, settings);
    Reader<Base>(pieces.db, from, to).Feed(text, piece, settings);
    Check(whole.Dump() == pieces.Dump());
    bool inFrame = false;
    const int64_t rows = whole.Rows(from, to, &inFrame);
    Check(rows <= AuditLog::kMaxRecords);
    Check(settings.isAll || inFrame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    auditfold::FreshSession();
    const size_t piece = data[0] % 61 + 1;
    const int rds = data[1] & 1;
    AuditReadSettings settings;
    settings.isAll = (data[1] >> 1) & 1;
    // Frames around the fixtures' stamps (December 2024), one of them empty.
    const int64_t from = (data[1] & 4) ? 1733961600 : 0;
    const int64_t to = (data[1] & 8) ? 1733997600 : ((data[1] & 16) ? -1 : 4000000000ll);
    settings.from.SetAs(std::to_string(from).c_str());
    settings.to.SetAs(std::to_string(to).c_str());
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    if (rds)
        Run<RdsAuditLog>(text, piece, settings, from, to);
    else
        Run<MariaDBAuditLog>(text, piece, settings, from, to);

    // The whole reader over the text as the configured file.
    settings.path.SetAs(auditfold::WriteLog("server_audit.log", text).c_str());
    auditfold::WorkTable work;
    std::unique_ptr<MariaDBAuditLog> reader(rds ? new RdsAuditLog : new MariaDBAuditLog);
    ConnectionDetails server;
    server.name.SetAs("db1");
    qxString error;
    reader->Read(settings, server, &work.db, qxString("A"), qxString("t1"), error);
    bool inFrame = false;
    Check(work.Rows(from, to, &inFrame) <= AuditLog::kMaxRecords);
    Check(settings.isAll || inFrame);
    return 0;
}
