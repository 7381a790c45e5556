// qorval-analyze: runs one query-log analysis of a server of a configuration directory, as the
// query analyzer page runs it, without the web front: the support tool for a log the page
// cannot read, and the benchmarks' harness.
//
//   qorval-analyze --config <dir> --server <name> --kind slow|general [--readlimit N|all]
//                  [--rowlimit N|all] [--from T --to T] [--literals] [--userhost] [--quiet]
//
// <dir> is the configuration directory (the folder of "Qorval.ini", ".../Drevon/Qorval") or
// the application-data folder above it. The server's settings choose the reader as the page
// does: the log destination "TABLE" reads `mysql`.`slow_log` or `mysql`.`general_log`, any
// other reads the log's path (over SFTP when the server reads its files so) or, for a cloud
// server, the provider's log interface. The work database "loganalyzer" of the directory is
// opened as the page opens it, the fill table is a temporary table of this run. Entry times
// are placed as the page places them: by the entry's "SET timestamp=" epoch, else a short time
// line in the server's system zone (asked of the server), so the tool's own zone does not
// matter.
//
// --from/--to are Unix seconds (the frame; both or neither); --literals keeps the statements'
// literals (the page's "replace literals" off); --userhost groups by user and host. Output:
// the fill table as TSV (a header line; tab, line break and backslash escaped as \t, \n, \\)
// on stdout, unless --quiet, and the counters as "name<TAB>value" lines on stderr; exit 0. A
// failed run prints the reader's error text on stderr and exits 1; wrong arguments exit 2.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "querylog/generalquerylogfile.h"
#include "querylog/generalquerylogtable.h"
#include "querylog/showproblemsql.h"
#include "querylog/slowquerylogfile.h"
#include "querylog/slowquerylogtable.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxhttprequest.h"
#include "src/qxlogger.h"
#include "src/qxsecret.h"
#include "src/qxsocket.h"
#include "web/sessionmgr.h"

namespace {

const char kUsage[] =
    "usage: qorval-analyze --config <dir> --server <name> --kind slow|general [--readlimit N|all]\n"
    "                      [--rowlimit N|all] [--from T --to T] [--literals] [--userhost] [--quiet]\n";

struct Options {
    std::string config, server, kind, readLimit = "all", rowLimit = "all", from, to;
    bool literals = false, userHost = false, quiet = false;
};

bool IsNumberOrAll(const std::string& text) {
    if (text == "all") return true;
    int64_t value = 0;
    return QueryAnalyzerSource::ParseInt64(qxString(text.c_str()), &value) && value >= 0;
}

// 1 parsed, 0 wrong (the reason printed).
int ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--config") ok = value(o.config);
        else if (arg == "--server") ok = value(o.server);
        else if (arg == "--kind") ok = value(o.kind);
        else if (arg == "--readlimit") ok = value(o.readLimit) && IsNumberOrAll(o.readLimit);
        else if (arg == "--rowlimit") ok = value(o.rowLimit) && IsNumberOrAll(o.rowLimit);
        else if (arg == "--from") ok = value(o.from) && IsNumberOrAll(o.from) && o.from != "all";
        else if (arg == "--to") ok = value(o.to) && IsNumberOrAll(o.to) && o.to != "all";
        else if (arg == "--literals") o.literals = true;
        else if (arg == "--userhost") o.userHost = true;
        else if (arg == "--quiet") o.quiet = true;
        else ok = false;
        if (!ok) {
            fprintf(stderr, "qorval-analyze: wrong or incomplete argument '%s'\n%s", arg.c_str(), kUsage);
            return 0;
        }
    }
    if (o.config.empty() || o.server.empty() || (o.kind != "slow" && o.kind != "general") ||
        o.from.empty() != o.to.empty()) {
        fputs(kUsage, stderr);
        return 0;
    }
    return 1;
}

bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The application-data folder of a configuration directory or of the folder above it; "" when
// neither holds "Qorval.ini".
std::string AppDataOf(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string tail = "/Drevon/Qorval";
    if (dir.size() > tail.size() && dir.compare(dir.size() - tail.size(), tail.size(), tail) == 0 &&
        IsFile(dir + "/Qorval.ini"))
        return dir.substr(0, dir.size() - tail.size());
    if (IsFile(dir + tail + "/Qorval.ini")) return dir;
    return "";
}

void PrintEscaped(const char* text) {
    for (const char* p = text; *p; ++p) {
        if (*p == '\t') fputs("\\t", stdout);
        else if (*p == '\n') fputs("\\n", stdout);
        else if (*p == '\\') fputs("\\\\", stdout);
        else putchar(*p);
    }
}

// The fill table as TSV; the number of rows and the sum of [Count] into the counters.
int PrintTable(qxSQLite& db, const qxString& table, bool quiet, int64_t* rows, int64_t* entries) {
    const std::string sql = std::string("SELECT * FROM [") + table.GetText() + "] ORDER BY [Count] DESC, [CRC]";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.GetHandle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        fprintf(stderr, "qorval-analyze: %s\n", sqlite3_errmsg(db.GetHandle()));
        return 0;
    }
    const int columns = sqlite3_column_count(stmt);
    int countColumn = -1;
    for (int i = 0; i < columns; ++i) {
        if (strcmp(sqlite3_column_name(stmt, i), "Count") == 0) countColumn = i;
        if (quiet) continue;
        if (i) putchar('\t');
        PrintEscaped(sqlite3_column_name(stmt, i));
    }
    if (!quiet) putchar('\n');
    *rows = *entries = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++*rows;
        if (countColumn >= 0) *entries += sqlite3_column_int64(stmt, countColumn);
        if (quiet) continue;
        for (int i = 0; i < columns; ++i) {
            if (i) putchar('\t');
            const unsigned char* v = sqlite3_column_text(stmt, i);
            PrintEscaped(v ? reinterpret_cast<const char*>(v) : "NULL");
        }
        putchar('\n');
    }
    sqlite3_finalize(stmt);
    return 1;
}

double CpuSeconds() {
    struct rusage use {};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    const std::string appData = AppDataOf(o.config);
    if (appData.empty()) {
        fprintf(stderr, "qorval-analyze: no configuration directory (no Qorval.ini) at '%s'\n", o.config.c_str());
        return 2;
    }
    setenv("QORVAL_APPDATA", appData.c_str(), 1);
    const std::string configDir = appData + "/Drevon/Qorval";

    g_MainLog = new qxLogger("qorval-analyze");
    g_ConfigMgr = new ConfigMgr();
    if (!qxSecretStore::LoadOrCreateKey(configDir.c_str()) || !g_ConfigMgr->InitPreferences() ||
        !g_ConfigMgr->LoadConnections()) {
        fprintf(stderr, "qorval-analyze: the configuration directory '%s' could not be loaded\n", configDir.c_str());
        return 1;
    }
    ConnectionDetails server;
    if (!g_ConfigMgr->GetConnectionDetails(o.server.c_str(), server)) {
        fprintf(stderr, "qorval-analyze: no server '%s' in '%s'\n", o.server.c_str(), configDir.c_str());
        return 1;
    }

    // A session and task of the run's own, and the page's work database and fill table.
    const qxString session("qorval-analyze");
    const qxString task("qa");
    g_SessionMgr = new SessionMgr();
    g_SessionMgr->AddSession(session, time(nullptr), 1, qxString("qorval-analyze"));
    g_SessionMgr->AddTask(session, task);
    const bool slow = o.kind == "slow";
    const std::string raw = std::string("GET /?_sessionid=qa") + (o.userHost ? "&_includeuserhostinfo=true" : "") +
                            " HTTP/1.1\r\n\r\n";
    qxHttpRequest request(kInvalidSocket, nullptr, nullptr, nullptr, 0);
    request.ParseRequest(raw.data(), static_cast<int>(raw.size()));
    std::unique_ptr<ShowProblemSQL> page(new ShowProblemSQL(&request, 0));
    page->SetSessionId(session);
    if (!page->AttachWorkDb() || !page->SetWorkTableName()) {
        fprintf(stderr, "qorval-analyze: the work database could not be opened\n");
        return 1;
    }
    page->SetIncludeUserHost(0);
    const qxString action(slow ? "ParseSQLog" : "ParseGQLog");
    if (!page->DropWorkTables() || !page->CreateFillTable(action, 0)) {
        fprintf(stderr, "qorval-analyze: the fill table could not be made\n");
        return 1;
    }

    AnalyzerFilter filter;
    filter.replaceLiterals = o.literals ? 0 : 1;
    filter.includeUserHost = page->GetIncludeUserHost();
    filter.noTimeLimit = o.from.empty() ? 1 : 0;
    filter.startTime.SetAs(o.from.empty() ? "all" : o.from.c_str());
    filter.endTime.SetAs(o.to.empty() ? "all" : o.to.c_str());
    filter.readLimit.SetAs(o.readLimit.c_str());
    filter.rowLimit.SetAs(o.rowLimit.c_str());

    const qxString& destination =
        slow ? server.slowQueryLog.slowquery_destination : server.generalQueryLog.generalquery_logdestination;
    const bool table = destination.CompareNoCase("TABLE") == 0;
    std::unique_ptr<QueryAnalyzerSource> source;
    if (slow)
        source.reset(table ? static_cast<QueryAnalyzerSource*>(new SlowQueryLogTable()) : new SlowQueryLogFile());
    else
        source.reset(table ? static_cast<QueryAnalyzerSource*>(new GeneralQueryLogTable())
                           : new GeneralQueryLogFile());
    LogFileDetails file;
    ShowProblemSQL::LogFileDetailsOf(server, slow ? 0 : 1, file);

    int extraInfo = 0, rowsAffected = 0;
    const auto started = std::chrono::steady_clock::now();
    const double cpuBefore = CpuSeconds();
    const int result = source->Populate(filter, file, server, &page->GetWorkDb(), session, task, &extraInfo,
                                        &rowsAffected);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = CpuSeconds() - cpuBefore;
    if (!result) {
        fprintf(stderr, "%s\n", source->GetErrorText());
        return 1;
    }
    int64_t rows = 0, entries = 0;
    if (!PrintTable(page->GetWorkDb(), page->GetTableName(), o.quiet, &rows, &entries)) return 1;
    fflush(stdout);
    SessionTask progress;
    g_SessionMgr->GetTask(session, task, progress);
    struct rusage use {};
    getrusage(RUSAGE_SELF, &use);
    fprintf(stderr, "reader\t%s\n", table ? "table" : (server.is_rds >= 1 && server.is_rds <= 4 ? "cloud" : "file"));
    fprintf(stderr, "identities\t%lld\n", static_cast<long long>(rows));
    fprintf(stderr, "entries\t%lld\n", static_cast<long long>(entries));
    fprintf(stderr, "progress_total\t%lld\n", static_cast<long long>(progress.total));
    fprintf(stderr, "progress_done\t%lld\n", static_cast<long long>(progress.processed));
    fprintf(stderr, "read_limit_reached\t%d\n", source->IsReadLimitReached());
    fprintf(stderr, "extra_info\t%d\n", extraInfo);
    fprintf(stderr, "rows_affected\t%d\n", rowsAffected);
    fprintf(stderr, "seconds\t%.3f\n", seconds);
    fprintf(stderr, "cpu_seconds\t%.3f\n", cpu);
    fprintf(stderr, "peak_rss_kb\t%ld\n", use.ru_maxrss);
    return 0;
}
