// ShowProblemSQL: the query analyzer's web object and its work tables.
//
// An analysis run collects its result in two TEMP tables of the web session's work database
// "loganalyzer" (configuration directory, 0600; the file itself holds no table): the fill table
// "[<task key>]" that a query-analyzer source fills, and the view table "[temp_<task key>]" that
// every later request of the page reads (first output, sort, page, export, details, explain
// lookup). The connection lives in the session's analyzer slot: every request of one web session
// shares it (busy time-out 300000 ms), other sessions have their own and never see these
// tables; it closes when the session is freed and no request holds it any more.
//
// Two column layouts: Q (query logs, and sniffed data outside performance_schema mode) and P
// (performance_schema sniffing), each keyed by ([CRC], [Db]) or, when the run groups by user
// and host, ([CRC], [Db], [User_Host]).
//
// Request texts never enter a statement as they arrive: the task key must be 1 to 64 letters,
// digits or "_" (otherwise the request ends with an empty reply before any statement), the sort
// column must be a result column of the statement being built and the order ASC or DESC
// (otherwise "[Count] DESC"), and CRC values are parsed as 64-bit numbers and bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sniff/queryanalyzersource.h"
#include "src/qxsqlite.h"
#include "src/qxstring.h"
#include "web/objectbase.h"

class qxHttpRequest;
class ConnectionDetails;

class ShowProblemSQL final : public ObjectBase {
public:
    enum { kModeExport = 0, kModeSort = 1, kModeFirstOutput = 2, kModePage = 4 };

    ShowProblemSQL(qxHttpRequest* request, int passThrough);
    ~ShowProblemSQL();

    // The route-table factory: builds the page, runs the action, sends the reply. Always 1.
    static int Create(qxHttpRequest* request, int passThrough, const qxString& sessionKey);
    // Plain-text replies, refused without the Query analyzer tab; "ShowStatus" and
    // "StopAnalyzing" work on the session's task; every other action attaches the work database
    // first (empty reply when it cannot).
    int HandleAction();
    // The same for a session that holds the Query analyzer tab.
    int HandlePermittedAction();
    // The two task actions of the analysis pages, answered into page: "ShowStatus" (the task's
    // progress as [{"Processed":"..","ProgressMsg":"..","Total":".."}], an empty body without
    // the task) and "StopAnalyzing" (the task cancelled, "1"). 1 when action is one of them.
    static int AnswerTaskAction(ObjectBase& page, const char* action, const qxString& taskKey);

    // --- Work database ---
    // Opens the "loganalyzer" file of the configuration directory into record (0600,
    // synchronous OFF). 1/0 (logged).
    static int OpenWorkDb(qxSQLiteDB& record, const char* serverName);
    // The session's connection from its analyzer slot, opened and stored there when missing;
    // lent to this page's handle. 1/0.
    int AttachWorkDb();
    // That connection of the session: the slot's, or a new one stored there; null when it
    // cannot be opened or the session is gone.
    static std::shared_ptr<qxSQLiteDB> SessionWorkDb(const qxString& sessionKey, const char* serverName);
    // The table name := the task key; 0 when the key is not 1-64 of [A-Za-z0-9_].
    int SetWorkTableName();
    static int IsValidTaskKey(const qxString& key);
    // The FAILURE text of a request whose task key (_sessionid) is not valid.
    static constexpr const char* kInvalidTaskKey =
        "The analysis key _sessionid must be 1 to 64 letters, digits or \"_\".";
    // includeUserHost from _includeuserhostinfo, _parsemode and the server's sniffer mode.
    void SetIncludeUserHost(int snifferMode);
    int GetIncludeUserHost() const { return m_filter.includeUserHost; }
    int DropWorkTables();
    // Layout P when the action is "Sniffer" or "WayBack" and the sniffer mode is 2.
    int CreateFillTable(const qxString& action, int snifferMode);
    // Layout P for kinds 2 and 3 in sniffer mode 2; then every fill row is copied. 1/0 with
    // the error text.
    int CreateViewTable(int kind, int snifferMode);
    // CREATE TEMPORARY TABLE text of a layout (P or Q), key and table (view or fill).
    static void BuildTableText(qxString& out, int layoutP, int includeUserHost, int view, const qxString& name);

    // Totals of the view table. 0 on failure (logged).
    int GetQueryTotal(double* out);
    int GetGrandTotalTime(const char* column, double* out);
    int GetDataTimeframe(int64_t* first, int64_t* last);
    // The span S: stored first and last times when there is no time limit, else the request's.
    int GetTimeSpan(int noTimeLimit, int64_t* span);
    // What the result statements need of the whole view table: the total count N, the grand
    // total time G (of [Total_Time] in layout P, else [Average_Time]), the stored first and
    // last times and the number of rows.
    struct ViewTotals {
        double total = 0;
        double grand = 0;
        int64_t first = 0;
        int64_t last = 0;
        int64_t records = 0;
    };
    // The totals in one pass over the view table. 0 on failure (logged).
    int ComputeViewTotals(int layoutP, ViewTotals* out);
    // The totals kept beside the view table by SaveViewTotals when they are of that layout, else
    // ComputeViewTotals: a sorted or paged read of a large result does not scan it for them.
    int GetViewTotals(int layoutP, ViewTotals* out);
    // Keeps the totals of a view table just made in "[temp_<task key> totals]" (a name no task
    // key can give). 1/0.
    int SaveViewTotals(int layoutP, const ViewTotals& totals);
    // S from the totals or the request's frame.
    int64_t SpanOf(int noTimeLimit, const ViewTotals& totals);
    // records, rows on the page and total pages for C rows, rows R and page P.
    static void GetPageCounts(int64_t records, int rows, int page, int64_t* offset, int64_t* onPage, int64_t* pages);

    // The result statements. N total count, G total time, S span.
    void BuildFirstOutputSql(int kind, int layoutP, double total, double grandTime, int64_t span, qxString& out);
    // Sorted, paged (LIMIT) or exported reads: parseMode "ParseGQLog", "ParseSQLog", "Sniffer",
    // "WayBack"; 0 for another mode.
    int BuildPageSql(const qxString& parseMode, int snifferType, int tableDestination, int mode, double total,
                     double grandTime, int64_t span, int64_t offset, int rows, qxString& out);
    // The details of one query: the statement with the CRC as parameter 1 and the CRC to bind;
    // 0 when _queryid is not a 64-bit number.
    int BuildDetailsSql(const qxString& queryId, double total, qxString& out, int64_t* crc);
    // The statement text of a CRC from the view table: [ExampleQuery] when the filter replaces
    // literals or exampleFlag is set, else [Query]. 1 when the statement ran (out may be empty).
    int GetQueryUsingId(const qxString& crc, int exampleFlag, qxString& out);

    // --- Analysis and reads (showproblemsqlactions.cpp) ---
    // Kinds 0 slow log, 1 general log, 2 sniffed data, 3 sniffed data of a past time frame.
    int RunAnalysis(int kind, const char* action);
    // The filter of the request; replaceLiterals stays 1 without the show-literals right.
    void ReadFilterSettings();
    void SetLogFileDetails(int kind);
    // Where the server's slow (kind 0) or general (kind 1) log is read from: the path and the
    // access by fileread_directorsftp (1 a local file, 2 the cloud reader, anything else
    // SFTP). The page and the qorval-analyze tool both decide by this.
    static void LogFileDetailsOf(const ConnectionDetails& server, int kind, LogFileDetails& out);
    // 1 when the filter may run; else 0 with the message in the error text. Times and limits
    // are strict decimals (or "all").
    int ValidateFilterSettings(int kind);
    QueryAnalyzerSource* CreateSource(int kind);
    int BuildAnalysisOutput(int kind);
    void ReportAnalysisError(int kind);
    // Sorted (mode 1), paged (4) and exported (0) reads of the view table.
    int ReadResults(int mode);
    int AnswerDetails();
    // After a failed result statement: the body without the head that was written in front of
    // the rows. Always 0.
    int DropBodyHead(const std::string& head);
    // The plan of a statement of this analysis: _crc names it (a statement text of the request
    // is never run), the stored row gives the statement with its literals and the database.
    int ExplainQuery();
    // The example statement and the database of the view table's row of that CRC, the row of
    // db first, and (account not null) the user name of its account when the view table keeps
    // one row per user and host ("" otherwise). 1 when the read ran (statement may be empty).
    int GetStoredStatement(const qxString& crc, const char* db, qxString& statement, qxString& database,
                           qxString* account = nullptr);
    int SetProgress(const char* text, int64_t total, int64_t done);
    // Whether the accounts of this analysis's rows are only what a log's text says: 1 for a log
    // file or cloud log text (any statement can hold lines that look like entries) and for the
    // query proxy's rows, 0 where the server recorded them (the log tables' user_host, the
    // process list's User). Kept in "[temp_<task key> source]" (a name no task key can give)
    // when the analysis starts; an analysis without it counts as log text.
    static int AccountsFromLogText(int kind, const char* destination, int snifferMode);
    int SaveAccountSource(int fromLogText);
    int IsAccountFromLogText();

    // --- Rendering (showproblemsqloutput.cpp) ---
    // Prepares sql (binding crc when not null), steps it and renders the rows: JSON modes into
    // the body between "[" and "]", mode 0 as the CSV download. 1 when the rows were rendered.
    int RunResultQuery(const qxString& sql, int mode, int kind, const int64_t* crc = nullptr);
    // The rows of the stepped statement; 0 after a failed step or a cancel (mode 2). With
    // pieces (the CSV download), every kCsvPieceBytes of text move from out into a new piece.
    int RenderRows(sqlite3_stmt* stmt, qxString& out, int kind, int mode, const qxString& separator,
                   const qxString& terminator, std::vector<std::string>* pieces = nullptr);
    void WriteCsvHeader(sqlite3_stmt* stmt, qxString& out, int kind, const qxString& separator,
                        const qxString& terminator);
    // How a cell is written: as it is, left-trimmed, "Yes"/"No"/"(n/a)", divided by the count
    // ("(n/a)" for -1; with units in the CSV), with units, as a duration, as a local date.
    enum {
        kCellSkip,
        kCellPlain,
        kCellTrimmed,
        kCellFlag,
        kCellPerCount,
        kCellUnitsPerCount,
        kCellUnits,
        kCellDuration,
        kCellDate
    };
    static const size_t kCsvPieceBytes = 1 << 20;
    // The form of a CSV column and of a JSON member (kCellSkip when the member is left out).
    static int CsvCellForm(int kind, const char* name);
    int JsonCellForm(int kind, const char* name, int mode) const;
    // The text of a cell in that form: value itself, a fixed text, or out holding the text.
    static const char* FormatCell(int form, const char* value, double count, qxString& out);
    // The CSV text of one cell; count is the row's count column (0 when it has none).
    static void FormatCsvCell(int kind, const char* name, const char* value, double count, qxString& out);
    // The display name of a result column in the CSV header.
    static const char* CsvHeaderName(int kind, const char* name);
    // The file name part of an export: the display name of the parse mode.
    static const char* ExportName(const char* parseMode);
    int IsReplySent() const { return m_replySent; }
    void SetSource(QueryAnalyzerSource* source) { m_source.reset(source); }
    void SetShowLiterals(int show) { m_showLiterals = show; }
    void SetExtraInfo(int extraInfo, int rowsAffected) {
        m_isExtraInfo = extraInfo;
        m_isRowsAffected = rowsAffected;
    }

    qxSQLite& GetWorkDb() { return m_workDb; }
    AnalyzerFilter& GetFilter() { return m_filter; }
    const qxString& GetTableName() const { return m_tableName; }

private:
    // The server of _servername when the session may see it; else 0 (answered like an unknown
    // server: an empty reply).
    int GetServerDetails();
    // Every action but the task actions, on the attached work database.
    int DispatchAction(const char* action);
    int SkipColumn(const char* name, int mode) const;
    const char* Param(const char* name);
    // " ORDER BY [column] ASC|DESC" when _sortcolumn names one of the columns and _sortorder is
    // ASC or DESC, else " ORDER BY [Count] DESC".
    void AppendOrder(qxString& out, const char* const* columns, int count);
    int ExecWorkSql(const qxString& sql);
    void LogFailure(const char* message);

    qxString m_serverName;
    qxString m_errorText;
    AnalyzerFilter m_filter;
    LogFileDetails m_fileDetails;
    qxString m_tableName;
    qxSQLite m_workDb;
    std::shared_ptr<qxSQLiteDB> m_workConnection;
    qxString m_taskKey;
    int m_isExtraInfo = 0;
    int m_isRowsAffected = 0;
    int m_gcsReadLimited = 0;
    std::unique_ptr<QueryAnalyzerSource> m_source;
    std::unique_ptr<ConnectionDetails> m_server;
    int m_showLiterals = 0;
    int m_replySent = 0;
    // Rows the next JSON rendering will write (0 when not known): the body is sized for them once
    // the first rows show their length.
    int64_t m_expectedRows = 0;
};
