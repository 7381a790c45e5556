// Sniffer: sniffer.data and the recorded calls of the sniffers.
#include "sniff/sniffer.h"

#include <atomic>
#include <mutex>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "registry/schemasteps.h"
#include "src/qxlogger.h"
#include "src/qxsqlite.h"

namespace {

const char kSource[] = "sniffer";

std::mutex s_lock;
std::vector<std::string>& Calls() {
    static std::vector<std::string>* calls = new std::vector<std::string>;
    return *calls;
}
std::atomic<int> s_cycleResult{0};
std::atomic<int> s_proxyScriptResult{1};

}  // namespace

void RecordSniffCall(const std::string& call) {
    std::lock_guard<std::mutex> guard(s_lock);
    Calls().push_back(call);
}

std::vector<std::string> Sniffer::GetCallsForTest() {
    std::lock_guard<std::mutex> guard(s_lock);
    return Calls();
}

void Sniffer::ClearCallsForTest() {
    std::lock_guard<std::mutex> guard(s_lock);
    Calls().clear();
}

void Sniffer::SetCycleResultForTest(int result) { s_cycleResult.store(result); }
void Sniffer::SetProxyScriptResultForTest(int result) { s_proxyScriptResult.store(result); }

Sniffer::Sniffer(const char* kind) : m_kind(kind) {}

Sniffer::~Sniffer() { RecordSniffCall(m_kind + "::~" + m_kind + "(" + m_serverName + ")"); }

int Sniffer::CreateConfigTables(const ConnectionDetails& record, int mode, qxEvent* stop) {
    m_serverName = record.name.GetText();
    m_stop = stop;
    RecordSniffCall("CreateConfigTables(" + m_serverName + "," + std::to_string(mode) + ")");
    qxString path;
    path.Sprintf("%s/%s", record.directoryPath.GetText(), "sniffer.data");
    qxSQLite db(g_MainLog, nullptr, record.name.GetText());
    qxString error;
    int ok = record.directoryPath.GetLength() && db.Open(path.GetText(), 1, 300000) &&
             db.Exec("PRAGMA journal_mode = WAL", error) &&
             db.Exec(schema::kCreateSchemaVersionSql, error) &&
             ConfigList::WriteCurrentSchemaVersion(db);
    if (!ok) qxLogError(kSource, __LINE__, -1, record.name.GetText(), "Create config tables(Sniffer)");
    return ok ? 1 : 0;
}

int Sniffer::CheckProxyScriptVersion() {
    RecordSniffCall("CheckProxyScriptVersion(" + m_serverName + ")");
    return s_proxyScriptResult.load();
}

int Sniffer::RecordCycle() {
    RecordSniffCall(m_kind + "::RunCycle(" + m_serverName + ")");
    return s_cycleResult.load();
}

int CleanSnifferDatabase(Sniffer* sniffer) {
    RecordSniffCall(std::string("CleanSnifferDatabase(") + (sniffer ? sniffer->GetServerName() : "") + ")");
    return 1;
}
