// The audit-log readers.
//   BM_Bisection: a 1 GB server_audit file (one record a second); a frame of ten seconds near
//       its end is found by bisection and read. Goals: <= 25 probes, <= 100 ms.
//   BM_ParseStore: server_audit lines parsed and stored, the rows of each chunk in one
//       transaction with the prepared insert reused. Goal >= 300,000 records/s.
//   BM_XmlChunk: audit_log XML (child elements) parsed and stored a chunk at a time.
//       Goal >= 50 MB/s.
//   BM_JsonSplit: audit_log JSON split into records and stored. Goal >= 100 MB/s.
// Counters: "probes", "ms", "records_per_second", "MB_per_second". The file is written to the
// temporary directory once and removed at the end; the benchmarks never fail.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "querylog/mariadbauditlog.h"
#include "querylog/mysqlauditlog.h"
#include "registry/connectiondetails.h"
#include "src/qxsqlite.h"
#include "web/sessionmgr.h"

namespace {

using Clock = std::chrono::steady_clock;
// Epoch second of the first generated line; line i carries kStart + i, so the time of any line
// follows from its index.
const int64_t kStart = 1700000000;

// Renders an epoch second as a fixed 17 characters of local time, such as "20231114 22:13:20" for
// kStart where the zone is UTC. The digits therefore depend on the time zone of the machine.
std::string Stamp(int64_t t) {
    const time_t value = static_cast<time_t>(t);
    struct tm local {};
    localtime_r(&value, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y%m%d %H:%M:%S", &local);
    return text;
}

// One server_audit record ending in a newline. The connection number wraps at 1000 while the query
// number is the id itself, so id 12345 gives connection 345 and query 12345.
std::string Line(int64_t t, int id) {
    return Stamp(t) + ",db1,appuser,10.0.0.17," + std::to_string(id % 1000) + "," + std::to_string(id) +
           ",QUERY,shop,'SELECT * FROM orders WHERE id = " + std::to_string(id) + "',0\n";
}

// The task name "t1" is also the name of the work table, and session "S" with this task is what
// the readers are later given as progress keys. An existing session manager is kept rather than
// replaced.
struct Setup {
    Setup() {
        if (!g_SessionMgr) g_SessionMgr = new SessionMgr();
        g_SessionMgr->AddSession(qxString("S"), time(nullptr), 1, qxString("bench"));
        g_SessionMgr->AddTask(qxString("S"), qxString("t1"));
        db.Open(":memory:", 0, 0);
        AuditLog::CreateWorkTable(db, qxString("t1"), nullptr);
    }
    // In memory and shared by all the benchmarks here, so each of them has to empty t1 itself.
    qxSQLite db;
};

// Built on the first call, then reused by later benchmarks and by repeated runs of the same one.
Setup& Shared() {
    static Setup s;
    return s;
}

// Republishes the transaction calls, so that a benchmark can feed a chunk straight to the parser
// without going through Read.
class MariaDBBench : public MariaDBAuditLog {
public:
    using AuditLog::BeginRows;
    using AuditLog::CommitRows;
    void ResetCount() { m_recordCount = 0; }
};

class MySQLBench : public MySQLAuditLog {
public:
    using AuditLog::BeginRows;
    using AuditLog::CommitRows;
    void ResetCount() { m_recordCount = 0; }
};

// Sets by hand the database, table and progress keys that BM_Bisection passes to Read; must run
// before any chunk is processed.
template <class Reader>
void Prepare(Reader& reader) {
    reader.SetTargetDb(&Shared().db);
    reader.SetWorkTableName(qxString("t1"));
    reader.SetProgressKeys(qxString("S"), qxString("t1"));
}

void BM_Bisection(benchmark::State& state) {
    Setup& setup = Shared();
    const std::string path = std::string(P_tmpdir) + "/qv-bench-audit-" + std::to_string(getpid()) + ".log";
    int64_t lines = 0;
    {
        std::ofstream out(path, std::ios::binary);
        std::string block;
        int64_t bytes = 0;
        // The size is checked only between blocks of 10,000 lines, so the file ends up to one
        // block past 1 GiB. lines runs on across the blocks and is the total afterwards.
        while (bytes < (int64_t(1) << 30)) {
            block.clear();
            for (int i = 0; i < 10000; ++i, ++lines) block += Line(kStart + lines, static_cast<int>(lines));
            out << block;
            bytes += static_cast<int64_t>(block.size());
        }
    }
    double probes = 0, ms = 0;
    for (auto _ : state) {
        sqlite3_exec(setup.db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr);
        MariaDBAuditLog reader;
        AuditReadSettings settings;
        settings.path.SetAs(path.c_str());
        // The last line is at kStart + lines - 1, so the frame lies wholly inside the file. Both
        // ends count: from lines - 1000 to lines - 991 is ten seconds at one record each, hence
        // the check for 10 below.
        settings.from.SetAs(std::to_string(kStart + lines - 1000).c_str());
        settings.to.SetAs(std::to_string(kStart + lines - 991).c_str());
        ConnectionDetails server;
        qxString error;
        // Only Read is inside this clock; the DELETE above still counts in the time the library
        // reports. ms and probes keep the values of the last iteration.
        const auto t0 = Clock::now();
        reader.Read(settings, server, &setup.db, qxString("S"), qxString("t1"), error);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        probes = reader.GetProbeCount();
        if (reader.GetRecordCount() != 10) state.SkipWithError("the frame was not read");
    }
    remove(path.c_str());
    state.counters["probes"] = probes;
    state.counters["ms"] = ms;
    printf("bisection over 1 GB: %.0f probes (goal <= 25), %.1f ms (goal <= 100 ms)\n", probes, ms);
}
// With a fixed iteration count the library makes no trial runs, which would each write the 1 GB
// file again.
BENCHMARK(BM_Bisection)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ParseStore(benchmark::State& state) {
    std::string chunk;
    int records = 0;
    while (chunk.size() < MariaDBAuditLog::kChunkSize) chunk += Line(kStart + records, records), ++records;
    MariaDBBench reader;
    Prepare(reader);
    AuditReadSettings settings;
    settings.isAll = 1;
    int64_t total = 0;
    for (auto _ : state) {
        // total adds up the count after each iteration, so it must restart at zero: with n records
        // a chunk, a running count would give n + 2n + 3n = 6n after three iterations instead of
        // 3n.
        reader.ResetCount();
        reader.BeginRows();
        reader.ProcessLines(chunk.data(), chunk.size(), 0, 0, settings);
        reader.CommitRows();
        total += reader.GetRecordCount();
        // Emptying the table is left out of the timing, and keeps the table from growing with the
        // number of iterations.
        state.PauseTiming();
        sqlite3_exec(Shared().db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    state.counters["records_per_second"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseStore)->Unit(benchmark::kMillisecond);

std::string XmlRecord(int i) {
    return "<AUDIT_RECORD>\n  <TIMESTAMP>2019-03-01T10:11:12 UTC</TIMESTAMP>\n  <RECORD_ID>" + std::to_string(i) +
           "_2019-03-01T10:11:12</RECORD_ID>\n  <NAME>Query</NAME>\n  <CONNECTION_ID>5</CONNECTION_ID>\n"
           "  <STATUS>0</STATUS>\n  <STATUS_CODE>0</STATUS_CODE>\n  <USER>root[root] @ localhost [127.0.0.1]</USER>\n"
           "  <OS_LOGIN/>\n  <HOST>localhost</HOST>\n  <IP>127.0.0.1</IP>\n  <COMMAND_CLASS>select</COMMAND_CLASS>\n"
           "  <SQLTEXT>SELECT * FROM orders WHERE id = " +
           std::to_string(i) + "</SQLTEXT>\n</AUDIT_RECORD>\n";
}

// The braces in '{x}' stand inside a string value, so the splitter cannot find the end of a record
// by counting braces alone. The trailing comma lets records be joined as array elements.
std::string JsonRecord(int i) {
    return "{\"timestamp\": \"2019-03-01 10:11:12\", \"id\": " + std::to_string(i) +
           ", \"class\": \"general\", \"event\": \"status\", \"connection_id\": 5, \"account\": {\"user\": \"root\", "
           "\"host\": \"localhost\"}, \"login\": {\"user\": \"root\", \"os\": \"\", \"ip\": \"\", \"proxy\": \"\"}, "
           "\"general_data\": {\"command\": \"Query\", \"sql_command\": \"select\", \"query\": \"SELECT * FROM orders "
           "WHERE note = '{x}' AND id = " +
           std::to_string(i) + "\", \"status\": 0}},\n";
}

template <bool kJsonForm>
void RunMySQL(benchmark::State& state) {
    // The array or root element is opened but never closed, so the chunk looks like the first part
    // of a longer log.
    std::string chunk = kJsonForm ? "[\n" : "<AUDIT>\n";
    for (int i = 0; chunk.size() < MySQLAuditLog::kChunkSize; ++i) chunk += kJsonForm ? JsonRecord(i) : XmlRecord(i);
    MySQLBench reader;
    Prepare(reader);
    AuditReadSettings settings;
    settings.isAll = 1;
    reader.ResetCount();
    int64_t bytes = 0;
    std::string text;
    for (auto _ : state) {
        reader.ResetCount();
        // Refilled from chunk every time, so nothing done to text can carry over into the next
        // iteration. The copy is part of the measured time.
        text = chunk;
        reader.BeginRows();
        if (kJsonForm)
            reader.ProcessJson(text, 0, 1, settings);
        else
            reader.ProcessXml(text, 0, settings);
        reader.CommitRows();
        bytes += static_cast<int64_t>(chunk.size());
        state.PauseTiming();
        sqlite3_exec(Shared().db.GetHandle(), "DELETE FROM t1", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    // Megabytes are decimal (1e6 bytes), and kIsRate divides by the measured time, without the
    // paused deletes.
    state.counters["MB_per_second"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_XmlChunk(benchmark::State& state) { RunMySQL<false>(state); }
BENCHMARK(BM_XmlChunk)->Unit(benchmark::kMillisecond);
void BM_JsonSplit(benchmark::State& state) { RunMySQL<true>(state); }
BENCHMARK(BM_JsonSplit)->Unit(benchmark::kMillisecond);

}  // namespace
