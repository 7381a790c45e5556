// PopulateFromSniffedData: the daily sniffer cache and the three read paths of sniffed data.
#include "sniff/populatefromsniffeddata.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "collect/historymgr.h"
#include "collect/ownstatements.h"
#include "registry/connectiondetails.h"
#include "sniff/sniffer.h"
#include "src/qxcrc32.h"
#include "src/qxlogger.h"
#include "src/qxnormalize.h"

// One stored observation of a statement. A row of the process-list or proxy sniffer is one
// execution: it has no count, and its time is its maximum and its minimum. A performance_schema
// row is a digest's interval: its count, its interval's total and the digest's maximum and
// minimum. A store holds both kinds when the server's sniffer kind changed, and a merged row takes
// its figures from both.
#define QV_ROW_COUNT "Max(Total([count]), COUNT(d.id))"
// With one argument SQLite's Max is an aggregate over the group, while the two-argument Max in
// QV_ROW_COUNT is a scalar over two finished aggregates, so the forms are not interchangeable. A
// digest row's querytime is the sum of an interval and must not compete here: a digest row with
// querytime 9 and maxtime 2.5 beside a process-list row with querytime 4 gives 4, not 9.
#define QV_ROW_MAX "Max(CASE WHEN [count] IS NULL THEN [querytime] ELSE [maxtime] END)"
// Mirrors QV_ROW_MAX with the same test on a null count. A digest row whose mintime is null is
// ignored by the aggregate, and a group with nothing but such rows yields null, which ConvertRow
// turns into "0".
#define QV_ROW_MIN "Min(CASE WHEN [count] IS NULL THEN [querytime] ELSE [mintime] END)"

namespace {

const char kSource[] = "populatefromsniffeddata";
// Five minutes, given to each database opened here, since the sniffer and the cache generation may
// be writing the same files that a page wants to read.
const int kBusyTimeoutMs = 300000;
const int kOptCaseless = 1;
const int kOptUtf8 = 2048;

// CreateTempTableAllQueries reuses this text for temp_aggr by replacing its opening words
// literally, up to and including "[cache]", so a change of spacing or case there would leave that
// replacement without effect. A column added here also has to be added to the column lists and
// selects that feed and read both tables.
const char kCreateCache[] =
    "CREATE TABLE IF NOT EXISTS [cache]([User] TEXT, [Host] TEXT, [Snapshot_Query_Id] INTEGER, [Count] INTEGER, "
    "[Query] TEXT, [ExampleQuery] TEXT, [IsExplain] INTEGER, [Db] TEXT,[Error_Count] INTEGER, [Warning_Count] "
    "INTEGER, [Total_Time] INTEGER, [Average_Time] INTEGER, [Max_Time] INTEGER, [Min_Time] INTEGER, [Lock_Time] "
    "INTEGER, [First_Seen] INTEGER, [Last_Seen] INTEGER, [Rows_Sent] INTEGER, [Rows_Affected] INTEGER, "
    "[Rows_Examined] INTEGER, [Disk_Tables] INTEGER, [Mem_Tables] INTEGER, [Full_Join] INTEGER, [Full_Range_Join] "
    "INTEGER, [Range] INTEGER, [Range_Check] INTEGER, [Scan] INTEGER, [Merge_Passes] INTEGER, [Sort_Range] "
    "INTEGER, [Sort_Rows] INTEGER, [Sort_Scan] INTEGER, [No_Index_Used] INTEGER, [No_Good_Index_Used] INTEGER, "
    "[Digest] TEXT)";

// The columns of [cache] and [temp_aggr] filled by the performance_schema aggregate.
const char kAggrColumnsP[] =
    "('Snapshot_Query_Id', 'Count', 'Db', 'User', 'Host', 'Error_Count', 'Warning_Count', 'Total_Time', "
    "'Average_Time', 'Max_Time', 'Lock_Time', 'Min_Time','First_Seen', 'Last_Seen' ,'Rows_Sent', "
    "'Rows_Affected','Rows_Examined', 'Disk_Tables','Mem_Tables','Full_Join', 'Full_Range_Join','Range',"
    "'Range_Check','Scan','Merge_Passes','Sort_Range','Sort_Rows','Sort_Scan','No_Index_Used', "
    "'No_Good_Index_Used', 'Query','ExampleQuery', 'IsExplain', 'Digest')";

// The per-day aggregate of performance_schema observations (its WHERE clause follows).
const char kDayAggregateP[] =
    " SELECT d.id id , " QV_ROW_COUNT " AS [count], [db], [user], [host], Total([errcount]) AS [errcount], "
    "Total([warningcount]) AS [warningcount], Total([querytime]) AS [querytime],Total([querytime])/" QV_ROW_COUNT " "
    "AS [avgtime], " QV_ROW_MAX " AS [maxtime], Total([locktime]) AS [locktime], " QV_ROW_MIN " AS [mintime], "
    "MIN(uptime) as [firstseen], Max(uptime) as [lastseen], Total([rowssent]) AS [rowssent], Total([rowsaffected]) "
    "AS [rowsaffected], Total([rowsexamined]) AS [rowsexamined], Total([tempdisktables]) AS [tempdisktables], "
    "Total([tempmemtables]) AS [tempmemtables], Total([selectfulljoin]) AS [selectfulljoin], "
    "Total([selectfullrangejoin]) As [selectfullrangejoin], Total([selectrange]) AS [selectrange], "
    "Total([selectrangecheck]) as [selectrangecheck], Total([selectscan]) as [selectscan], Total([sortmergepasses]) "
    "AS [sortmergepasses], Total([sortrange]) AS [sortrange], Total([sortrows]) AS [sortrows], Total([sortscan]) AS "
    "[sortscan], Total([noindexused]) AS [noindexused], Total([nogoodindexused]) AS [nogoodindexused], query, "
    "examplequery, isexplain, digest FROM %squery_snapshot d, %squery_master q WHERE d.id = q.id ";

// Ends in an open WHERE clause: InsertIntoSnifferCache appends the time bounds and the GROUP BY.
// Average_Time stays null in these rows, which does no harm because kCacheSelectQ divides the
// summed time by the summed count again. The tables carry the prefix sniffer because they live in
// the attached store, not in the cache's own database.
const char kCacheInsertQ[] =
    "INSERT INTO cache ( [Snapshot_Query_Id], [Count],[Db], [User], [Host], [Total_Time], [Max_Time], [Min_Time], "
    "[First_Seen], [Last_Seen], [Query], [ExampleQuery], [Digest] ) SELECT d.id id, " QV_ROW_COUNT " AS [count], db, "
    "user, host, TOTAL(querytime) AS querytime, " QV_ROW_MAX " as [maxtime], " QV_ROW_MIN " as [mintime], "
    "MIN(uptime) as firstseen, Max(uptime) as lastseen, query, examplequery, digest FROM sniffer.query_master "
    "q,sniffer.query_snapshot d WHERE q.id = d.id ";

// Average_Time holds a row's total time here, not a quotient: InsertTempRow binds queryTime to it
// and kDisplayQ adds the values up. The two time columns are spelled with a blank, [First Seen]
// and [Last Seen], unlike the digest layout below, so statements for one layout do not fit the
// other.
const char kTempSniffQ[] =
    "CREATE TEMPORARY TABLE IF NOT EXISTS [temp_sniff]([User_Host] TEXT, [Count] INTEGER, [Snapshot_Query_Id] "
    "INTEGER, [Average_Time] INTEGER, [Max_Time] INTEGER,[Min_Time] INTEGER, [Query] TEXT, [Command] TEXT, [First "
    "Seen] INTEGER, [Last Seen] INTEGER, [Db] TEXT NOT NULL DEFAULT '', [ExampleQuery] TEXT, [IsExplain] INTEGER "
    "DEFAULT 0, [CRC] INTEGER DEFAULT 0 NOT NULL)";
// This is the digest layout. It shares its table name with the layout above, so a table left from
// a run of the other kind has to be dropped before CREATE ... IF NOT EXISTS, which would silently
// keep the old columns.
const char kTempSniffP[] =
    "CREATE TEMPORARY TABLE IF NOT EXISTS [temp_sniff]([User_Host] TEXT,[Snapshot_Query_Id] INTEGER, [Count] "
    "INTEGER, [Query] TEXT, [ExampleQuery] TEXT, [IsExplain] INTEGER, [Db] TEXT,[Error_Count] INTEGER, "
    "[Warning_Count] INTEGER, [Total_Time] INTEGER, [Average_Time] INTEGER, [Max_Time] INTEGER, [Min_Time] INTEGER, "
    "[Lock_Time] INTEGER, [First_Seen] INTEGER, [Last_Seen] INTEGER, [Rows_Sent] INTEGER, [Rows_Affected] INTEGER, "
    "[Rows_Examined] INTEGER, [Disk_Tables] INTEGER, [Mem_Tables] INTEGER, [Full_Join] INTEGER, [Full_Range_Join] "
    "INTEGER, [Range] INTEGER, [Range_Check] INTEGER, [Scan] INTEGER, [Merge_Passes] INTEGER, [Sort_Range] INTEGER, "
    "[Sort_Rows] INTEGER, [Sort_Scan] INTEGER, [No_Index_Used] INTEGER, [No_Good_Index_Used] INTEGER, [CRC] INTEGER "
    "DEFAULT 0 NOT NULL)";

// InsertTempRow binds these 13 parameters by position, and the order differs from that of the
// CREATE statement. Reordering the columns here means renumbering the binds there.
const char kInsertTempQ[] =
    "INSERT INTO [temp_sniff]([Count], [Average_Time], [Max_Time],[Query], [First Seen], [Last Seen], [User_Host], "
    "[Db], [ExampleQuery], [IsExplain], [CRC], [Min_Time],[Snapshot_Query_Id]) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?,?,?,?)";
// Has 33 parameters: 1 to 15 are bound one by one in InsertTempRow, 16 to 31 from an array in this
// column order, then the CRC as 32 and the id as 33. SQLite reads the single-quoted words as
// column names because they stand where an identifier is required.
const char kInsertTempP[] =
    "INSERT INTO [temp_sniff]('Count','Query','ExampleQuery', 'IsExplain' ,'User_Host','Db','Error_Count', "
    "'Warning_Count', 'Total_Time', 'Average_Time', 'Max_Time', 'Min_Time', 'Lock_Time', 'First_Seen', "
    "'Last_Seen','Rows_Sent', 'Rows_Affected','Rows_Examined', 'Disk_Tables','Mem_Tables','Full_Join',"
    "'Full_Range_Join','Range','Range_Check','Scan','Merge_Passes', 'Sort_Range','Sort_Rows','Sort_Scan',"
    "'No_Index_Used','No_Good_Index_Used', 'CRC','Snapshot_Query_Id') VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,?)";

// Rows with equal CRC and database collapse into one: counts and times are added, the extremes and
// first and last times are taken over the group. Columns outside an aggregate, such as Query and
// Snapshot_Query_Id, come from one row of the group. The GROUP BY is last so that
// CopyFromTempTableToSnifferDisplay can append User_Host to it.
const char kDisplayQ[] =
    "INSERT INTO [%s]([Count], [User_Host], [Average_Time], [Query], [Command], [Max_Time], [Min_Time],[First_Seen], "
    "[Last_Seen], [Db], [ExampleQuery], [IsExplain], [CRC],[Snapshot_Query_Id]) SELECT TOTAL([Count]) as [Count], "
    "[User_Host], TOTAL(Average_Time) As Average_Time, [Query], [Command], MAX([Max_Time]), MIN(Min_Time), "
    "MIN([First Seen]), MAX([Last Seen]), [Db], [ExampleQuery], [IsExplain], [CRC], [Snapshot_Query_Id] FROM "
    "[temp_sniff] GROUP BY [CRC], [Db] ";
// The average over several day rows is the total time over the total count.
const char kDisplayP[] =
    "INSERT INTO [%s]('User_Host', 'Count','Query','ExampleQuery','Db','IsExplain','Error_Count', 'Warning_Count', "
    "'Total_Time', 'Average_Time', 'Max_Time', 'Min_Time', 'Lock_Time', 'First_Seen', 'Last_Seen','Rows_Sent', "
    "'Rows_Affected','Rows_Examined', 'Disk_Tables','Mem_Tables','Full_Join','Full_Range_Join','Range',"
    "'Range_Check','Scan','Merge_Passes', 'Sort_Range','Sort_Rows','Sort_Scan','No_Index_Used',"
    "'No_Good_Index_Used', 'CRC','Snapshot_Query_Id') SELECT [User_Host], TOTAL(count) AS [Count] , [Query], "
    "[ExampleQuery], [Db], [IsExplain], TOTAL(Error_Count) AS [Error_Count], TOTAL(Warning_Count) AS "
    "[Warning_Count], TOTAL(Total_Time) AS [Total_Time], TOTAL(Total_Time)/TOTAL(Count), Max(Max_Time) AS "
    "Max_Time, Min(Min_Time) AS [Min_Time], SUM(Lock_Time) AS [Lock_Time], MIN(First_Seen) as [First_Seen], "
    "Max(Last_Seen) as [Last_Seen], TOTAL(Rows_Sent) AS [Rows_Sent], TOTAL(Rows_Affected) AS [Rows_Affected], "
    "TOTAL(Rows_Examined) AS [Rows_Examined], TOTAL(Disk_Tables) AS [Disk_Tables], TOTAL(Mem_Tables) AS "
    "Mem_Tables, TOTAL(Full_Join) AS [Full_Join], TOTAL(Full_Range_Join) AS [Full_Range_Join], TOTAL(Range) AS "
    "[Range], TOTAL(Range_Check) AS [Range_Check], TOTAL(Scan) AS [Scan], TOTAL(Merge_Passes) AS [Merge_Passes], "
    "TOTAL(Sort_Range) AS [Sort_Range], TOTAL(Sort_Rows) AS [Sort_Rows], TOTAL(Sort_Scan) AS [Sort_Scan], "
    "TOTAL(No_Index_Used) AS [No_Index_Used], TOTAL(No_Good_Index_Used) AS [No_Good_Index_Used], [CRC], "
    "[Snapshot_Query_Id] FROM [temp_sniff] GROUP BY [CRC], [Db] ";

// The average is recomputed from the sums, since day averages cannot be averaged: 10 executions in
// 5 s and 30 in 3 s give 8 / 40 = 0.2, whereas the mean of 0.5 and 0.1 would be 0.3. The cache
// does not keep a digest's own first-seen time, so orgfirstseen repeats the earliest First_Seen
// and ConvertRow still finds the column it reads.
const char kCacheSelectP[] =
    "SELECT Snapshot_Query_Id id , Total([Count]) AS [count], [Db] AS db, [User] as user, [Host] as host, "
    "Total([Error_Count]) AS [errcount], Total([Warning_Count]) AS [warningcount], Total([Total_Time]) AS "
    "[querytime],Total([Total_Time])/Total([count]) AS [avgtime], Max([Max_Time]) AS [maxtime], Total([Lock_Time]) "
    "AS [locktime], Min([Min_Time]) AS [mintime], MIN(First_Seen) as [firstseen], MIN(First_Seen) as "
    "[orgfirstseen], Max(Last_Seen) as [lastseen], Total([Rows_Sent]) AS [rowssent], Total([Rows_Affected]) AS "
    "[rowsaffected], Total([Rows_Examined]) AS [rowsexamined], Total([Disk_Tables]) AS [tempdisktables], "
    "Total([Mem_Tables]) AS [tempmemtables], Total([Full_Join]) AS [selectfulljoin], Total([Full_Range_Join]) As "
    "[selectfullrangejoin], Total([Range]) AS [selectrange], Total([Range_Check]) as [selectrangecheck], "
    "Total([Scan]) as [selectscan], Total([Merge_Passes]) AS [sortmergepasses], Total([Sort_Range]) AS [sortrange], "
    "Total([Sort_Rows]) AS [sortrows], Total([Sort_Scan]) AS [sortscan], Total([No_Index_Used]) AS [noindexused], "
    "Total([No_Good_Index_Used]) AS [nogoodindexused], [Query] as [query], [ExampleQuery] as examplequery, "
    "[IsExplain] as isexplain, [Digest] AS digest FROM %s ";
// Leaves out orgfirstseen and the digest counters, because ConvertRow asks for them only when the
// sniffer type is 2. The %s is the cache table or temp_aggr, which share one column layout.
const char kCacheSelectQ[] =
    "SELECT Snapshot_Query_Id id , Total([Count]) AS [count], [Db] AS db, [User] as user, [Host] as host, "
    "Total([Total_Time]) AS [querytime],Total([Total_Time])/Total([count]) AS [avgtime], Max([Max_Time]) AS "
    "[maxtime], Min([Min_Time]) AS [mintime], MIN(First_Seen) as [firstseen], Max(Last_Seen) as [lastseen], [Query] "
    "as [query], [ExampleQuery] as examplequery, [IsExplain] as isexplain, [Digest] AS digest FROM %s ";

// Two different times are selected: orgfirstseen is the firstseen column stored with the
// observation, while firstseen becomes the earliest sample time in the group. ConvertRow chooses
// between them. The divisor of the average is at least 1, as a group holds at least one row and
// QV_ROW_COUNT never falls below COUNT(d.id).
const char kStoreSelectP[] =
    "SELECT d.id id , " QV_ROW_COUNT " AS [count], [db], [user], [host], Total([errcount]) AS "
    "[errcount], Total([warningcount]) AS [warningcount], Total([querytime]) AS "
    "[querytime],Total([querytime])/" QV_ROW_COUNT " AS [avgtime], " QV_ROW_MAX " AS [maxtime], Total([locktime]) AS "
    "[locktime], " QV_ROW_MIN " AS [mintime], [firstseen] AS [orgfirstseen], MIN(uptime) as [firstseen], "
    "Max(uptime) as [lastseen], Total([rowssent]) AS [rowssent], Total([rowsaffected]) AS [rowsaffected], "
    "Total([rowsexamined]) AS [rowsexamined], Total([tempdisktables]) AS [tempdisktables], Total([tempmemtables]) "
    "AS [tempmemtables], Total([selectfulljoin]) AS [selectfulljoin], Total([selectfullrangejoin]) As "
    "[selectfullrangejoin], Total([selectrange]) AS [selectrange], Total([selectrangecheck]) as [selectrangecheck], "
    "Total([selectscan]) as [selectscan], Total([sortmergepasses]) AS [sortmergepasses], Total([sortrange]) AS "
    "[sortrange], Total([sortrows]) AS [sortrows], Total([sortscan]) AS [sortscan], Total([noindexused]) AS "
    "[noindexused], Total([nogoodindexused]) AS [nogoodindexused], query, examplequery,isexplain, digest FROM "
    "[query_snapshot] d, query_master q WHERE d.id = q.id ";
// The WHERE clause is left open for BuildStoreSelect, which appends its filters with AND and then
// the GROUP BY. There is no isexplain column here, so ConvertRow must not ask for it with this
// kind of data.
const char kStoreSelectQ[] =
    "SELECT q.id id, " QV_ROW_COUNT " AS [count], query, examplequery, db, TOTAL(querytime) AS "
    "querytime, " QV_ROW_MAX " as [maxtime], " QV_ROW_MIN " as [mintime], MIN(uptime) as firstseen, Max(uptime) as "
    "lastseen, uptime , user, host, digest FROM [query_master] q,[query_snapshot] d WHERE q.id = d.id ";

// Unlike kCacheInsertQ, this names the tables without a prefix, because the store is the main
// database of the connection it runs on, and it fills Average_Time and a zero IsExplain. The time
// bounds and the grouping by UTC day are appended by FetchAndInsertFromCacheAndSniffer.
const char kLiveInsertQ[] =
    "INSERT INTO temp_aggr ('Snapshot_Query_Id', 'Count', 'Db', 'User', 'Host', 'Total_Time', 'Average_Time', "
    "'Max_Time', 'Min_Time','First_Seen', 'Last_Seen', 'Query','ExampleQuery', 'Digest', 'IsExplain') SELECT q.id "
    "id, " QV_ROW_COUNT " AS [count], db, user, host, TOTAL(querytime) AS querytime, TOTAL(querytime) / "
    QV_ROW_COUNT ", " QV_ROW_MAX " as [maxtime], " QV_ROW_MIN " as [mintime], MIN(uptime) as firstseen, "
    "Max(uptime) as lastseen, query, examplequery, digest, 0 FROM [query_master] q,[query_snapshot] d WHERE q.id = "
    "d.id ";

// The parameters are the first uncached midnight, the frame's start and its end. A cached row sums
// up a whole day and cannot be split, so a row that begins before the start or ends after the end
// is left out entirely. The name cache.cache is the cache table in the database attached under the
// name cache.
const char kCachedDays[] =
    "INSERT INTO temp_aggr ('Snapshot_Query_Id', 'Count', 'Db', 'User', 'Host', 'Error_Count', 'Warning_Count', "
    "'Total_Time', 'Average_Time', 'Max_Time', 'Lock_Time', 'Min_Time','First_Seen', 'Last_Seen' ,'Rows_Sent', "
    "'Rows_Affected','Rows_Examined', 'Disk_Tables','Mem_Tables','Full_Join', 'Full_Range_Join','Range',"
    "'Range_Check','Scan','Merge_Passes','Sort_Range','Sort_Rows','Sort_Scan','No_Index_Used', "
    "'No_Good_Index_Used', 'Query','ExampleQuery', 'IsExplain', 'Digest') SELECT Snapshot_Query_Id , Count, Db , "
    "User , Host , Error_Count, Warning_Count, Total_Time, Average_Time , Max_Time , Lock_Time, Min_Time, "
    "First_Seen, Last_Seen, Rows_Sent, Rows_Affected, Rows_Examined, Disk_Tables, Mem_Tables, Full_Join, "
    "Full_Range_Join, Range,Range_Check,Scan,Merge_Passes,Sort_Range,Sort_Rows,Sort_Scan,No_Index_Used, "
    "No_Good_Index_Used, Query,ExampleQuery, IsExplain, Digest FROM cache.cache WHERE Last_Seen < ? AND First_Seen "
    ">= ? AND Last_Seen <= ?";

// Unix seconds of the UTC midnight that starts the day of t.
int64_t UtcMidnight(int64_t t) {
    // Integer division rounds toward zero, which would put times before 1970 one day too late. For
    // t = 100000 the day is 1 and the result 86400; for t = -1 the division gives 0, the negative
    // remainder lowers it to -1, and the result is -86400.
    int64_t day = t / 86400;
    if (t % 86400 < 0) --day;
    return day * 86400;
}

// One leading comment ("/* */" that is not a "/*!" hint, "--" or "#" to the end of the line, with
// the line breaks after it) and the blanks before the text.
void StripLeadingComment(qxString& text) {
    // s points into text's own buffer, so it is valid only until text is changed at the end.
    const char* s = text.GetText();
    size_t i = 0;
    const size_t n = text.GetLength();
    if (n >= 2 && s[0] == '/' && s[1] == '*' && !(n >= 3 && s[2] == '!')) {
        const char* end = strstr(s + 2, "*/");
        if (end) i = static_cast<size_t>(end - s) + 2;
    } else if ((n >= 2 && s[0] == '-' && s[1] == '-') || (n >= 1 && s[0] == '#')) {
        while (i < n && s[i] != '\r' && s[i] != '\n') ++i;
    }
    while (i < n && (s[i] == '\r' || s[i] == '\n' || s[i] == ' ' || s[i] == '\t')) ++i;
    if (i) {
        // The remainder goes through a separate string because its source lies inside the buffer
        // that text is about to replace.
        qxString rest;
        rest.SetAs(s + i, static_cast<int>(n - i));
        text.SetAs(rest);
    }
}

void CutTo(qxString& text, int length) {
    // A length of 0 or less means no limit. Otherwise the tail beyond length is removed, so 12
    // characters cut to 10 lose the last 2.
    if (length > 0 && static_cast<int>(text.GetLength()) > length) text.RemoveFromEnd(text.GetLength() - length);
}

// Times and counts to the microsecond: Performance Schema's figures go below a millisecond, and
// the averages of the results are the totals over the counts.
void PrintDouble(qxString& out, double value) { out.Sprintf("%.6f", value); }

}  // namespace

PopulateFromSniffedData::PopulateFromSniffedData() {}

PopulateFromSniffedData::~PopulateFromSniffedData() {
    // Statements are finalized before the connections they belong to are closed. The insert
    // statement lives on the target, which this object borrows and therefore does not close, so
    // forgetting it would leave it open on the caller's connection.
    if (m_tempRowStmt && m_target) m_target->Finalize(&m_tempRowStmt);
    if (m_cacheStmt) m_cache.Finalize(&m_cacheStmt);
    // The flag keeps this from running on objects that never took the combined cache and store
    // path; the table is temporary and exists only on this connection.
    if (m_tempAggrCreated && m_store.GetHandle()) {
        qxString error;
        m_store.Exec("DROP TABLE IF EXISTS [temp_aggr]", error);
    }
    m_store.Close();
    m_cache.Close();
}

void PopulateFromSniffedData::LogLine(int line, const char* format, ...) {
    qxString text;
    va_list args;
    va_start(args, format);
    // The message is formatted first and then handed on through "%s", so a percent sign in an
    // SQLite message or a file path is not taken for a format directive the second time.
    text.vSprintf(format, args);
    va_end(args);
    qxLogError(kSource, line, -1, m_serverName.GetLength() ? m_serverName.GetText() : nullptr, "%s", text.GetText());
}

// Returns 0 without a filter. The value alone does not tell a missing limit from a real 0, so
// callers ask TimeLimited before using it as a bound.
int64_t PopulateFromSniffedData::StartTime() const {
    int64_t v = 0;
    if (m_filter) ParseInt64(m_filter->startTime, &v);
    return v;
}

int64_t PopulateFromSniffedData::EndTime() const {
    int64_t v = 0;
    if (m_filter) ParseInt64(m_filter->endTime, &v);
    return v;
}

void PopulateFromSniffedData::SetPeerError(const char* text) {
    // SQLite's words are shown in the page as HTML.
    qxString escaped;
    escaped.SetAs(text ? text : "");
    escaped.EscapeHTML(0);
    SetError(escaped.GetText());
}

// No filter counts as no limit. The SQL builders use this both when they append the time condition
// and when they add its binds, which keeps parameters and values in step.
int PopulateFromSniffedData::TimeLimited() const { return m_filter && !m_filter->noTimeLimit; }

// --- Connections ---

int PopulateFromSniffedData::OpenDatabase(qxSQLite& db, const char* fileName) {
    // Despite its name, m_directoryPath receives the full path of the file being opened and is
    // overwritten by the next call; the directory itself stays in m_storeDir.
    m_directoryPath.Sprintf("%s/%s", m_storeDir.GetText(), fileName);
    if (!db.Open(m_directoryPath.GetText(), 1, kBusyTimeoutMs)) {
        SetPeerError(db.GetErrorText());
        return 0;
    }
    db.SetBusyHandler(HistoryBusyHandler);
    return 1;
}

// Runs sql on the connection's own statement, the one addressed by a null slot. On success that
// statement is left prepared, so the caller has to finalize it, as CreateSnifferCacheTable and
// CreateTempTableAllQueries do; on a failed step it is finalized here.
int PopulateFromSniffedData::ExecuteQuery(qxSQLite& db, const char* sql) {
    if (!db.Prepare(nullptr, sql)) {
        LogLine(__LINE__, "ExecuteQuery: Unable to prepare SQLite statement -- %s", db.GetErrorText());
        return 0;
    }
    if (!db.Step(nullptr, 1)) {
        LogLine(__LINE__, "ExecuteQuery: Unable to execute SQLite statement -- %s", db.GetErrorText());
        db.Finalize();
        return 0;
    }
    return 1;
}

// Looks in the main database only: tables of attached databases and temporary tables are not
// listed in its sqlite_master. A failed query also yields 0, which callers treat like a missing
// table: generation then runs CREATE TABLE IF NOT EXISTS, and reading falls back to the store.
int PopulateFromSniffedData::IsTableExists(qxSQLite& db, const char* table) {
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt, "SELECT COUNT(*) as cnt FROM [sqlite_master] WHERE type = 'table' and name = ?")) {
        LogLine(__LINE__, "IsTableExists: Unable to prepare SQLite statement -- %s", db.GetErrorText());
        return 0;
    }
    db.BindText(&stmt, 1, table);
    if (!db.Step(&stmt, 1)) {
        LogLine(__LINE__, "IsTableExists: Unable to execute SQLite statement -- %s", db.GetErrorText());
        db.Finalize(&stmt);
        return 0;
    }
    const int found = db.GetLastResult() == SQLITE_ROW && db.GetInt(&stmt, 0) == 1;
    db.Finalize(&stmt);
    return found;
}

namespace {

// ATTACH DATABASE ? AS <name> with the path bound.
int AttachBound(qxSQLite& db, const qxString& path, const char* name) {
    // The path is bound, so quotes or other special characters in a directory name cannot break
    // the statement. The schema name is pasted into the SQL and must be a plain identifier; the
    // callers pass the literals "sniffer" and "cache".
    qxString sql;
    sql.Sprintf("ATTACH DATABASE ? AS %s", name);
    sqlite3_stmt* stmt = nullptr;
    int ok = db.Prepare(&stmt, sql) && db.BindText(&stmt, 1, path.GetText()) == SQLITE_OK && db.Step(&stmt, 1);
    db.Finalize(&stmt);
    return ok;
}

}  // namespace

// --- Cache generation ---

int PopulateFromSniffedData::InitCacheGeneration(const ConnectionDetails& server) {
    // Prepares the cache connection in a fixed order: open the cache file, attach the store as
    // sniffer, then make sure the table exists. InsertIntoSnifferCache relies on all three and on
    // the sniffer type, which is set last.
    m_storeDir.SetAs(server.directoryPath);
    m_serverName.SetAs(server.name);
    if (!OpenDatabase(m_cache, "snifferCache.data")) {
        LogLine(__LINE__, "%s", GetErrorText());
        return 0;
    }
    qxString error;
    // Lets SQLite put the sorting and grouping of the daily aggregate into temporary files instead
    // of memory, as the first run may have to group every stored day.
    m_cache.Exec("PRAGMA TEMP_STORE = FILE", error);
    qxString storePath;
    storePath.Sprintf("%s/%s", m_storeDir.GetText(), "sniffer.data");
    if (!AttachBound(m_cache, storePath, "sniffer")) {
        LogLine(__LINE__, "InitCacheGeneration: Failed to attach sniffer DB");
        return 0;
    }
    // The flag is set only for a table that was there before. One created now is empty, so
    // GenerateCache does not look for its last day and caches from the oldest observation.
    if (IsTableExists(m_cache, "cache")) {
        m_cacheTableExists = 1;
    } else if (!CreateSnifferCacheTable()) {
        LogLine(__LINE__, "InitCacheGeneration: unable to create table");
        return 0;
    }
    m_snifferType = server.sniffer.sniffer_is_processlist;
    return 1;
}

int PopulateFromSniffedData::CreateSnifferCacheTable() {
    if (!ExecuteQuery(m_cache, kCreateCache)) {
        LogLine(__LINE__, "CreateSnifferCacheTable: Failed to create tables");
        return 0;
    }
    m_cache.Finalize();
    return 1;
}

// Turns the newest cached Last_Seen into the UTC midnight after it, kept as text. For 100000 the
// date is 1970-01-02, one day more is 1970-01-03, and the result is 172800. The readers and the
// generator use this as the border between cached and live data.
void PopulateFromSniffedData::GetLastEnteredTSFromCache(qxSQLite& db) {
    m_nextDayTime.Clear();
    sqlite3_stmt* stmt = nullptr;
    if (!db.Prepare(&stmt,
                    "Select strftime('%s', date( MAX(Last_Seen), 'unixepoch') , '+1 day') as ts from cache") ||
        !db.Step(&stmt, 1)) {
        LogLine(__LINE__, "GetLastEnteredTSFromCache: Failed to get TS from table");
        db.Finalize(&stmt);
        return;
    }
    // MAX over an empty table is a row holding null, and the null passes through both date
    // functions. The string then stays empty, which the callers take as "no day is cached".
    if (db.GetLastResult() == SQLITE_ROW) {
        const char* ts = db.GetText(&stmt, 0);
        if (ts) m_nextDayTime.SetAs(ts);
    }
    db.Finalize(&stmt);
}

int PopulateFromSniffedData::InsertIntoSnifferCache() {
    qxString sql;
    // The day aggregate is itself a format string that takes the schema prefix twice, so its text
    // may hold no other percent sign. Its select list must match kAggrColumnsP position by
    // position, since INSERT ... SELECT pairs columns by order.
    if (m_snifferType == 2) {
        sql.Sprintf("INSERT INTO cache %s", kAggrColumnsP);
        sql.AddSprintf(kDayAggregateP, "sniffer.", "sniffer.");
    } else {
        sql.SetAs(kCacheInsertQ);
    }
    // UTC days: everything before today's UTC midnight from the first uncached day on.
    sql.Append(" AND uptime < ? ");
    // The second parameter exists only under this condition, and the bind below repeats the same
    // test. Changing one without the other would leave a parameter null or bind a missing one.
    if (m_nextDayTime.GetLength()) sql.Append(" AND uptime >= ? ");
    // Gives one row per statement, database and UTC day. The live part of
    // FetchAndInsertFromCacheAndSniffer groups in the same way, so that both halves can be merged
    // in temp_aggr.
    sql.Append(" group by date(uptime, 'unixepoch'), d.id,db");
    qxString error;
    // The insert has to be all or nothing: the next run starts after the day of MAX(Last_Seen), so
    // a day stored in part would be taken as done and its other rows would never be added.
    if (!m_cache.Exec("BEGIN", error)) {
        LogLine(__LINE__, "InsertIntoSnifferCache: query failed");
        LogLine(__LINE__, "Failed to insert into cache");
        return 0;
    }
    int ok = m_cache.Prepare(&m_cacheStmt, sql);
    if (ok) {
        m_cache.BindInt64(&m_cacheStmt, 1, m_todayStartTime.ToInt64());
        if (m_nextDayTime.GetLength()) m_cache.BindInt64(&m_cacheStmt, 2, m_nextDayTime.ToInt64());
        ok = m_cache.Step(&m_cacheStmt, 1);
    }
    // The statement is finalized before the COMMIT, because SQLite refuses to commit while a
    // writing statement is still active.
    m_cache.Finalize(&m_cacheStmt);
    if (ok) ok = m_cache.Exec("COMMIT", error);
    if (!ok) {
        // The error text is read before ROLLBACK, which runs on the same connection and may
        // replace it.
        LogLine(__LINE__, "InsertIntoSnifferCache: query failed -- %s", m_cache.GetErrorText());
        LogLine(__LINE__, "Failed to insert into cache");
        m_cache.Exec("ROLLBACK", error);
        return 0;
    }
    return 1;
}

int PopulateFromSniffedData::GenerateCache(const ConnectionDetails& server) {
    // A server that never sniffed has nothing to cache (and gets no files).
    qxString storePath;
    storePath.Sprintf("%s/%s", server.directoryPath.GetText(), "sniffer.data");
    struct stat st;
    if (stat(storePath.GetText(), &st) != 0) return 1;
    if (!InitCacheGeneration(server)) return 0;
    // Together with today's midnight this limits the run to complete days that are not cached yet.
    // With the last cached row on day 10 and the current time on day 13, days 11 and 12 are added;
    // day 13 is left to the live reads. A second run on the same day finds nothing to insert.
    if (m_cacheTableExists) GetLastEnteredTSFromCache(m_cache);
    m_todayStartTime.Sprintf("%" PRId64, UtcMidnight(Sniffer::CurrentTime()));
    const int ok = InsertIntoSnifferCache();
    qxString error;
    // Detaching comes after InsertIntoSnifferCache has ended its transaction by COMMIT or
    // ROLLBACK, and happens on failure too, so the store is released either way.
    m_cache.Exec("DETACH DATABASE sniffer", error);
    return ok;
}

int64_t PopulateFromSniffedData::GetDataAvailableTime(const ConnectionDetails& server) {
    // 0 stands for "nothing known yet" and is also the result when neither file gives a time. Both
    // files are asked because the cache may reach further back than the store, whose oldest rows
    // are purged.
    int64_t earliest = 0;
    const char* const files[] = {"sniffer.data", "snifferCache.data"};
    const char* const sql[] = {"SELECT MIN(uptime) FROM query_snapshot", "SELECT MIN(First_Seen) FROM cache"};
    for (int i = 0; i < 2; ++i) {
        qxString path;
        path.Sprintf("%s/%s", server.directoryPath.GetText(), files[i]);
        struct stat st;
        // The check comes before opening so that a question about a server without data does not
        // create an empty file. A file that cannot be opened or read is skipped and the other one
        // still counts.
        if (stat(path.GetText(), &st) != 0) continue;
        qxSQLite db;
        if (!db.Open(path.GetText(), 1, kBusyTimeoutMs)) continue;
        db.SetBusyHandler(HistoryBusyHandler);
        sqlite3_stmt* stmt = nullptr;
        // MIN over an empty table returns one row holding null, so a row alone proves nothing and
        // the column type is tested as well.
        if (db.Prepare(&stmt, sql[i]) && db.Step(&stmt, 0) && db.GetLastResult() == SQLITE_ROW &&
            sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
            const int64_t t = db.GetInt64(&stmt, 0);
            if (t > 0 && (earliest == 0 || t < earliest)) earliest = t;
        }
        db.Finalize(&stmt);
        db.Close();
    }
    return earliest;
}

// --- Populate ---

int PopulateFromSniffedData::Populate(const AnalyzerFilter& filter, const LogFileDetails&,
                                      const ConnectionDetails& server, qxSQLite* target, const qxString& sessionKey,
                                      const qxString& taskKey, int*, int*) {
    SetWorkTableName(taskKey);
    SetProgressKeys(sessionKey, taskKey);
    SetTargetDb(target);
    // Only the address is kept, and the time frame, the hidden user and the literal setting are
    // read through it later, so the caller's filter must live as long as this object is used.
    m_filter = &filter;
    m_snifferEnabled = server.sniffer.sniffer_status;
    m_storeDir.SetAs(server.directoryPath);
    m_serverName.SetAs(server.name);
    // Records which way the data was read: 0 none yet, 1 the store alone, 2 the cache alone, 3
    // both.
    m_readPath = 0;
    m_snifferType = server.sniffer.sniffer_is_processlist;
    qxString storePath;
    storePath.Sprintf("%s/%s", m_storeDir.GetText(), "sniffer.data");
    struct stat st;
    if (stat(storePath.GetText(), &st) != 0) {
        // Never sniffed: nothing to read, and no file is made for it.
        SetNoRowsError(server);
        return 0;
    }
    if (!OpenDatabase(m_store, "sniffer.data")) return 0;
    if (IsCancelled()) return 0;
    m_newerServer = 1;
    m_snifferType = server.sniffer.sniffer_is_processlist;
    if (IsCancelled()) return 0;
    // Spans of up to 86400 seconds are read directly from the store: a start of 0 and an end of
    // 86400 still qualify, an end of 86401 does not. Cached rows cover whole days, too coarse for
    // a frame that begins and ends within one. Without a time limit the cache is always tried.
    m_shortTimeFrame = TimeLimited() && EndTime() - StartTime() < 86401 ? 1 : 0;
    return m_shortTimeFrame ? ReadDirect(server) : ReadThroughCache(server);
}

// Sets up the state that GetQueryOccurenceInstances needs without reading any statements. With
// literals replaced, that method also expects temp_sniff from an earlier Populate on the same
// target connection, since a temporary table is visible only to the connection that made it.
int PopulateFromSniffedData::OpenForOccurrences(const AnalyzerFilter& filter, const ConnectionDetails& server,
                                                qxSQLite* target) {
    SetTargetDb(target);
    m_filter = &filter;
    m_storeDir.SetAs(server.directoryPath);
    m_serverName.SetAs(server.name);
    m_snifferType = server.sniffer.sniffer_is_processlist;
    return OpenDatabase(m_store, "sniffer.data");
}

// The joiner must end in an opening parenthesis, because the closing one is added at the end once
// an item was written. With column d.host and joiner " AND (", the list "app*, web1" becomes " AND
// (d.host LIKE ? OR d.host LIKE ?) " with the binds "app%" and "web1". A list without items leaves
// out and binds unchanged.
void PopulateFromSniffedData::AppendLikeList(const qxString& list, const char* column, const char* joiner,
                                             qxString& out, std::vector<Bound>& binds) {
    std::string text(list.GetText(), list.GetLength());
    int written = 0;
    size_t pos = 0;
    // The comparison includes the end so that the text after the last comma is handled too. For
    // "a,b" pos goes 0, 2, 4 and the loop stops, since 4 is past the size of 3.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        const size_t b = item.find_first_not_of(" \t\r\n");
        const size_t e = item.find_last_not_of(" \t\r\n");
        item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
        // Blank items, as in "a,,b" or a trailing comma, are passed over; an empty pattern would
        // match only empty names and still take up a parameter.
        if (item.empty()) continue;
        for (char& c : item)
            if (c == '*') c = '%';
        out.AddSprintf("%s%s LIKE ?", written ? " OR " : joiner, column);
        Bound bound;
        bound.isText = 1;
        bound.text = item;
        binds.push_back(bound);
        ++written;
    }
    if (written) out.Append(") ");
}

// Returns whether a condition was added, which BuildCacheSelect needs to know whether its WHERE
// has been opened. The same filter field also switches the hiding of own statements in ConvertRow,
// where digests carry no account to compare.
int PopulateFromSniffedData::AppendHiddenUser(const char* column, const char* joiner, qxString& out,
                                              std::vector<Bound>& binds) const {
    if (!m_filter || !m_filter->hideUser.GetLength()) return 0;
    out.AddSprintf("%s%s <> ? ", joiner, column);
    Bound bound;
    bound.isText = 1;
    bound.text.assign(m_filter->hideUser.GetText(), m_filter->hideUser.GetLength());
    binds.push_back(bound);
    return 1;
}

int PopulateFromSniffedData::BindAll(qxSQLite& db, sqlite3_stmt** stmt, const std::vector<Bound>& binds) {
    // SQLite numbers parameters from 1, and the vector has to be in the order in which the
    // question marks appear in the SQL. The builders ensure this by pushing a value at the moment
    // they append its condition.
    for (size_t i = 0; i < binds.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        const int rc = binds[i].isText ? db.BindText(stmt, index, binds[i].text.c_str(), static_cast<int>(binds[i].text.size()))
                                       : db.BindInt64(stmt, index, binds[i].number);
        if (rc != SQLITE_OK) return 0;
    }
    return 1;
}

void PopulateFromSniffedData::BuildStoreSelect(const ConnectionDetails& server, qxString& out,
                                               std::vector<Bound>& binds) {
    out.SetAs(m_snifferType == 2 ? kStoreSelectP : kStoreSelectQ);
    if (m_snifferType == 1) {
        AppendLikeList(server.sniffer.sniffer_host, "d.host", " AND (", out, binds);
        AppendLikeList(server.sniffer.sniffer_user, "d.user", " AND (", out, binds);
        AppendHiddenUser("d.user", " AND ", out, binds);
        // The limit applies to single observations here, before grouping, because the store has
        // one row per execution. BuildCacheSelect can only test the sum of a group, with HAVING,
        // as its rows are already totals of a day.
        if (server.sniffer.sniffer_timetaken > 0) out.AddSprintf(" AND %s > %d", " d.querytime ", server.sniffer.sniffer_timetaken);
    }
    if (TimeLimited()) {
        // The end is named first in the SQL, so it is also pushed first; swapping the two binds
        // would turn the frame into an empty one.
        out.Append(" AND  uptime <= ? AND uptime >= ? ");
        Bound end, start;
        end.number = EndTime();
        start.number = StartTime();
        binds.push_back(end);
        binds.push_back(start);
    }
    out.Append(" GROUP BY d.id, d.db  ");
    // Extends the open GROUP BY, so that one statement run by two accounts stays two rows.
    // CopyFromTempTableToSnifferDisplay has to add its own user and host grouping as well, or the
    // rows would be merged again there.
    if (m_filter && m_filter->includeUserHost) out.Append(", d.user, d.host ");
}

void PopulateFromSniffedData::BuildCacheSelect(const ConnectionDetails& server, qxString& out,
                                               std::vector<Bound>& binds, int fromTempAggr) {
    out.Sprintf(m_snifferType == 2 ? kCacheSelectP : kCacheSelectQ, fromTempAggr ? "temp_aggr" : "cache");
    // Tracks whether the WHERE keyword is already written, since the base select has none and any
    // of the conditions below may be the first.
    int where = 0;
    if (m_snifferType == 1) {
        // Each list in its own parentheses, so that the frame applies to every item.
        const size_t before = binds.size();
        AppendLikeList(server.sniffer.sniffer_host, "host", " WHERE (", out, binds);
        // AppendLikeList returns nothing, so a longer bind list is the sign that it wrote a
        // condition. A host list of blanks adds none and the user list then opens the WHERE
        // itself.
        if (binds.size() > before) where = 1;
        const size_t afterHost = binds.size();
        AppendLikeList(server.sniffer.sniffer_user, "user", where ? " AND (" : " WHERE (", out, binds);
        if (binds.size() > afterHost) where = 1;
        if (AppendHiddenUser("user", where ? " AND " : " WHERE ", out, binds)) where = 1;
    }
    if (TimeLimited()) {
        // Asks for day rows lying wholly inside the frame, with the end bound first as in the
        // store select.
        out.AddSprintf("%s Last_Seen <= ? AND First_Seen >= ? ", where ? " AND" : " WHERE");
        Bound end, start;
        end.number = EndTime();
        start.number = StartTime();
        binds.push_back(end);
        binds.push_back(start);
    }
    // Several days of one statement and database become one row here, which is why the selects
    // above sum the counts and take the extremes.
    out.Append(" GROUP BY id, db  ");
    if (m_filter && m_filter->includeUserHost) out.Append(", user, host ");
    if (m_snifferType == 1 && server.sniffer.sniffer_timetaken > 0)
        out.AddSprintf(" HAVING %s> %d", "  querytime ", server.sniffer.sniffer_timetaken);
}

int PopulateFromSniffedData::ReadDirect(const ConnectionDetails& server) {
    m_readPath = 1;
    SetProgress("READING FROM DATABASE...", 0, 0);
    qxString sql;
    std::vector<Bound> binds;
    BuildStoreSelect(server, sql, binds);
    // A null slot means the connection's own statement. CopyRows continues on that statement, so
    // nothing else may use it on this connection until the rows are read.
    if (!m_store.Prepare(nullptr, sql) || !BindAll(m_store, nullptr, binds)) {
        SetPeerError(m_store.GetErrorText());
        m_store.Finalize();
        return 0;
    }
    // The first step is made here; CopyRows begins by looking at its result and expects either a
    // row or the end of the data.
    if (!m_store.Step(nullptr, 1)) {
        SetPeerError(m_store.GetErrorText());
        m_store.Finalize();
        return 0;
    }
    if (IsCancelled()) {
        m_store.Finalize();
        return 0;
    }
    // A table from an earlier read on this connection would survive CREATE ... IF NOT EXISTS,
    // bringing its old rows and perhaps the other sniffer kind's columns.
    ExecuteStatement(qxString("DROP TABLE IF EXISTS [temp_sniff]"));
    if (!CopyRows(server, m_store)) return 0;
    if (!CopyFromTempTableToSnifferDisplay()) {
        SetPeerError(m_target->GetErrorText());
        return 0;
    }
    return 1;
}

int PopulateFromSniffedData::ReadThroughCache(const ConnectionDetails& server) {
    qxString path;
    path.Sprintf("%s/%s", m_storeDir.GetText(), "snifferCache.data");
    struct stat st;
    // Without a cache file the store answers alone, and opening is avoided as it could create the
    // file.
    if (stat(path.GetText(), &st) != 0) return ReadDirect(server);
    if (!OpenDatabase(m_cache, "snifferCache.data")) {
        LogLine(__LINE__, "%s", GetErrorText());
        return 0;
    }
    if (IsTableExists(m_cache, "cache")) GetLastEnteredTSFromCache(m_cache);
    SetProgress("READING FROM DATABASE...", 0, 0);
    if (IsCancelled()) return 0;
    // An empty value means that the table is missing, empty or unreadable. In all three cases
    // there is no border between cached and live days, so the whole frame comes from the store.
    if (!m_nextDayTime.GetLength()) {
        m_cache.Close();
        return ReadDirect(server);
    }
    // With the first uncached midnight at 172800, a frame ending at 172799 is served by the cache
    // alone; one ending at 172800 or later also needs live rows. Without a time limit the live
    // rows are needed in any case.
    if (TimeLimited() && EndTime() < m_nextDayTime.ToInt64()) return ReadCacheOnly(server);
    return FetchAndInsertFromCacheAndSniffer(server);
}

// Runs the same steps as ReadDirect but on the cache connection, with the day rows as its source.
// The aliases in the cache selects match those of the store selects, which lets CopyRows and
// ConvertRow work on either.
int PopulateFromSniffedData::ReadCacheOnly(const ConnectionDetails& server) {
    m_readPath = 2;
    qxString sql;
    std::vector<Bound> binds;
    BuildCacheSelect(server, sql, binds, 0);
    if (!m_cache.Prepare(nullptr, sql) || !BindAll(m_cache, nullptr, binds) || !m_cache.Step(nullptr, 1)) {
        LogLine(__LINE__, "failed to fetch from cache -- %s", m_cache.GetErrorText());
        SetPeerError(m_cache.GetErrorText());
        m_cache.Finalize();
        return 0;
    }
    if (IsCancelled()) {
        m_cache.Finalize();
        return 0;
    }
    ExecuteStatement(qxString("DROP TABLE IF EXISTS [temp_sniff]"));
    if (!CopyRows(server, m_cache)) return 0;
    if (!CopyFromTempTableToSnifferDisplay()) {
        SetPeerError(m_target->GetErrorText());
        return 0;
    }
    return 1;
}

int PopulateFromSniffedData::CreateTempTableAllQueries() {
    qxString sql;
    sql.SetAs(kCreateCache);
    // Takes the layout from the cache's own CREATE statement, so that kCachedDays and the live
    // insert find the same columns in both tables.
    sql.ReplaceAll("CREATE TABLE IF NOT EXISTS [cache]", "CREATE  TEMPORARY TABLE IF NOT EXISTS [temp_aggr]");
    if (!ExecuteQuery(m_store, sql.GetText())) {
        LogLine(__LINE__, "CreateTempTableAllQueries: Failed to create temp table");
        SetPeerError(m_store.GetErrorText());
        return 0;
    }
    m_store.Finalize();
    // Tells the destructor to drop the table before the store is closed.
    m_tempAggrCreated = 1;
    return 1;
}

int PopulateFromSniffedData::FetchAndInsertFromCacheAndSniffer(const ConnectionDetails& server) {
    m_readPath = 3;
    // From here on the cache is reached through the store connection, which has to see both
    // databases in one statement; the separate connection is no longer needed. m_nextDayTime was
    // read from it beforehand and stays valid.
    m_cache.Close();
    qxString cachePath;
    cachePath.Sprintf("%s/%s", m_storeDir.GetText(), "snifferCache.data");
    if (!AttachBound(m_store, cachePath, "cache")) {
        LogLine(__LINE__, "FetchAndInsertFromCacheAndSniffer: Failed to attach cache DB");
        SetPeerError(m_store.GetErrorText());
        return 0;
    }
    qxString error;
    m_store.Exec("DROP TABLE IF EXISTS [temp_aggr]", error);
    if (!CreateTempTableAllQueries()) return 0;
    if (IsCancelled()) return 0;
    // Without a time limit every cached day and every live row up to now.
    const int64_t nextDay = m_nextDayTime.ToInt64();
    // Replaces the missing bounds by the widest ones, so the same two statements serve both cases
    // and always have their parameters bound.
    const int64_t start = TimeLimited() ? StartTime() : 0;
    const int64_t end = TimeLimited() ? EndTime() : std::numeric_limits<int64_t>::max();
    sqlite3_stmt* stmt = nullptr;
    int ok = m_store.Prepare(&stmt, kCachedDays);
    if (ok) {
        m_store.BindInt64(&stmt, 1, nextDay);
        m_store.BindInt64(&stmt, 2, start);
        m_store.BindInt64(&stmt, 3, end);
        ok = m_store.Step(&stmt, 1);
    }
    if (!ok) {
        LogLine(__LINE__, "failed to fetch from cache -- %s", m_store.GetErrorText());
        SetPeerError(m_store.GetErrorText());
        m_store.Finalize(&stmt);
        return 0;
    }
    m_store.Finalize(&stmt);
    if (IsCancelled()) return 0;
    // The live observations from the first uncached day on, one row per statement, database
    // and UTC day like the cache.
    qxString sql;
    if (m_snifferType == 2) {
        sql.Sprintf("INSERT INTO temp_aggr %s", kAggrColumnsP);
        sql.AddSprintf(kDayAggregateP, "", "");
    } else {
        sql.SetAs(kLiveInsertQ);
    }
    sql.Append(" AND uptime >= ? AND uptime <= ? group by date(uptime, 'unixepoch'), d.id,db");
    ok = m_store.Prepare(&stmt, sql);
    if (ok) {
        // The later of the two starts keeps cached days from being counted twice. With a frame
        // from 100 and a border of 300, live rows begin at 300 and the cached part ends before it;
        // with a frame from 500, they begin at 500.
        m_store.BindInt64(&stmt, 1, start > nextDay ? start : nextDay);
        m_store.BindInt64(&stmt, 2, end);
        ok = m_store.Step(&stmt, 1);
    }
    if (!ok) {
        LogLine(__LINE__, "failed to fetch from sniffer -- %s", m_store.GetErrorText());
        SetPeerError(m_store.GetErrorText());
        m_store.Finalize(&stmt);
        return 0;
    }
    m_store.Finalize(&stmt);
    if (IsCancelled()) return 0;
    ExecuteStatement(qxString("DROP TABLE IF EXISTS [temp_sniff]"));
    std::vector<Bound> binds;
    // Reuses sql, which the builder overwrites. Host, user and time filters are applied at this
    // point and not in the two inserts above, which select by time alone.
    BuildCacheSelect(server, sql, binds, 1);
    if (!m_store.Prepare(nullptr, sql) || !BindAll(m_store, nullptr, binds) || !m_store.Step(nullptr, 1)) {
        LogLine(__LINE__, "failed to fetch from sniffer -- %s", m_store.GetErrorText());
        SetPeerError(m_store.GetErrorText());
        m_store.Finalize();
        return 0;
    }
    if (!CopyRows(server, m_store)) return 0;
    if (!CopyFromTempTableToSnifferDisplay()) {
        LogLine(__LINE__, "FetchAndInsertFromMasterAndSnapShot: done fail");
        SetPeerError(m_target->GetErrorText());
        return 0;
    }
    return 1;
}

// --- Rows ---

int PopulateFromSniffedData::CreateTempSniff() {
    // The layout follows m_snifferType, and so do the statements in InsertTempRow and
    // CopyFromTempTableToSnifferDisplay. The type must therefore stay the same from here until the
    // output is written.
    return ExecuteStatement(qxString(m_snifferType == 2 ? kTempSniffP : kTempSniffQ));
}

void PopulateFromSniffedData::SetNoRowsError(const ConnectionDetails& server) {
    const int kind = GetSourceKind();
    // A disabled sniffer is reported first, because then hints about the interval or the
    // connection would mislead. Otherwise the text depends on the source kind, the sniffer type
    // and whether a time frame was set.
    if (server.sniffer.sniffer_status == 0) {
        SetError("Sniffer is not enabled for this server!");
        return;
    }
    const char* text = nullptr;
    if (!TimeLimited()) {
        if (kind == kSniffedTimeFrame)
            text = "No queries were sniffed in the given timeframe! <br>* Make sure the sniffing interval is small ";
        else if (m_snifferType == 1)
            text = "No queries were sniffed!<br>Make sure you have entered valid MySQL details and the sniffing interval "
                   "is small. ";
        else if (m_snifferType == 0)
            text = "No queries were sniffed! <br>Make sure you have entered valid MySQL/Proxy details and the sniffing "
                   "interval is small. ";
        else if (m_snifferType == 2)
            text = "No queries were sniffed!. <br>* Make sure you have enabled Performance Schema and Performance "
                   "Schema statement_digest and history_long tables in your MySQL server. ";
    } else {
        if (kind == kSniffedTimeFrame)
            text = "No queries were sniffed in the given timeframe! <br>* Make sure the sniffing interval is small ";
        else if (m_snifferType == 0)
            text = "No queries were sniffed in the given timeframe!. <br>* Make sure you have entered valid "
                   "MySQL/Proxy details and the sniffing interval is small. ";
        else if (m_snifferType == 1)
            text = "No queries were sniffed in the given timeframe! <br>* Make sure you have entered valid MySQL "
                   "details and the sniffing interval is small. ";
        else if (m_snifferType == 2)
            text = "No queries were sniffed in the given timeframe!. <br>* Make sure you have enabled Performance "
                   "Schema and Performance Schema statement_digest and history_long tables in your MySQL server. ";
    }
    SetError(text ? text : "");
}

// Expects db's own statement to have been stepped once, and finalizes it on every way out. Rows go
// into temp_sniff in one transaction. Returns 1 when at least one row was written; 0 stands for a
// failure, a cancellation or an empty result, and the last of these gets a text that explains why
// nothing is shown.
int PopulateFromSniffedData::CopyRows(const ConnectionDetails& server, qxSQLite& db) {
    if (!CreateTempSniff()) {
        db.Finalize();
        return 0;
    }
    int64_t rows = 0;
    int failed = 0;
    // Held from BEGIN until after COMMIT or ROLLBACK, so that another writer to the same target
    // does not end up inside this transaction.
    if (m_targetRecord) m_targetRecord->m_writeLock.Lock();
    qxString error;
    m_target->Exec("BEGIN", error);
    while (db.GetLastResult() == SQLITE_ROW) {
        if (IsCancelled()) {
            // 2 marks a cancellation: the rows are rolled back as after a failure, but no error
            // text is set.
            failed = 2;
            break;
        }
        const int converted = ConvertRow(server, db);
        // ConvertRow has already stepped past a row it leaves out. Stepping again here would lose
        // the row after it.
        if (converted == 2) continue;
        if (converted == 0 || !InsertTempRow()) {
            failed = 1;
            break;
        }
        ++rows;
        if (!db.Step(nullptr, 1)) {
            failed = 1;
            break;
        }
        if (rows % 100 == 0) SetProgress("READING ROWS...", 0, rows);
    }
    // The insert statement is prepared lazily by InsertTempRow and finalized here, before the
    // COMMIT, which also makes the next read prepare it anew for its own sniffer type.
    if (m_tempRowStmt) m_target->Finalize(&m_tempRowStmt);
    db.Finalize();
    if (failed) {
        m_target->Exec("ROLLBACK", error);
    } else if (!m_target->Exec("COMMIT", error)) {
        failed = 1;
    }
    if (m_targetRecord) m_targetRecord->m_writeLock.Unlock();
    if (failed == 2) return 0;
    if (rows > 0) {
        SetProgress("FINISHED READING", m_spare, rows);
        if (failed) {
            SetPeerError(m_target->GetErrorText()[0] ? m_target->GetErrorText() : db.GetErrorText());
            return 0;
        }
        // Counts the rows put into temp_sniff; the work table may end up with fewer, as rows with
        // equal CRC and database are merged afterwards.
        m_rowsWritten = rows;
        return 1;
    }
    if (failed) {
        SetPeerError(db.GetErrorText());
        return 0;
    }
    if (m_snifferType == 1 && m_filter && m_filter->hideUser.GetLength()) {
        // The process list's rows of the monitoring account were left out by the read itself:
        // counted here, in the store's rows of the frame, so that the text names the filter
        // rather than the connection (days kept only in the daily cache are not counted).
        qxString sql("SELECT COUNT(*) FROM [query_snapshot] WHERE [user] = ?");
        if (TimeLimited()) sql.Append(" AND uptime <= ? AND uptime >= ?");
        sqlite3_stmt* stmt = nullptr;
        int64_t own = 0;
        if (m_store.Prepare(&stmt, sql)) {
            m_store.BindText(&stmt, 1, m_filter->hideUser.GetText(), static_cast<int>(m_filter->hideUser.GetLength()));
            if (TimeLimited()) {
                m_store.BindInt64(&stmt, 2, EndTime());
                m_store.BindInt64(&stmt, 3, StartTime());
            }
            if (m_store.Step(&stmt, 1) && m_store.GetLastResult() == SQLITE_ROW) own = m_store.GetInt64(&stmt, 0);
            m_store.Finalize(&stmt);
        }
        // Uses the same figure for rows read and rows of the account, since the count query looked
        // at that account alone. With no such row the ordinary texts apply.
        if (own > 0) {
            FilterCounts counts;
            counts.read = own;
            counts.ownAccount = own;
            qxString text;
            FilteredOutText(counts, m_filter->hideUser.GetText(), text);
            SetError(text.GetText());
            m_allFilteredOut = 1;
            return 0;
        }
    }
    // Reached only when no row was kept, so a count above 0 means that everything which passed the
    // query filter was left out as an own statement.
    if (m_counts.ownAccount) {
        // Every digest read was one of this system's own statements.
        qxString text;
        text.Sprintf("%" PRId64 " statement%s read; %s this system's own (Qorval sends %s to the server itself), and "
                     "\"Hide Qorval's own statements\" leaves %s out.<br>To see %s: untick \"Hide Qorval's own "
                     "statements\".",
                     m_counts.read, m_counts.read == 1 ? "" : "s", m_counts.read == 1 ? "it is" : "all are",
                     m_counts.read == 1 ? "it" : "them", m_counts.read == 1 ? "it" : "them",
                     m_counts.read == 1 ? "it" : "them");
        SetError(text.GetText());
        m_allFilteredOut = 1;
        return 0;
    }
    SetNoRowsError(server);
    return 0;
}

// Decides whether a digest matches the server's query filter, which may be plain text or a
// pattern. An empty filter, or one of blanks, lets everything pass.
int PopulateFromSniffedData::PassesQueryFilter(const ConnectionDetails& server, const qxString& text) {
    qxString filter;
    filter.SetAs(server.sniffer.sniffer_query);
    filter.Trim();
    if (!filter.GetLength()) return 1;
    qxString copy;
    // The comment is stripped from a copy, so the text that is stored and shown keeps it.
    copy.SetAs(text);
    StripLeadingComment(copy);
    // A plain prefix is tried first because a filter typed as SQL may not match itself as a
    // pattern: in "select * from" the star would repeat the blank before it instead of standing
    // for a star. Case is ignored, as it is in the pattern match below.
    if (copy.GetLength() >= filter.GetLength() && strncasecmp(copy.GetText(), filter.GetText(), filter.GetLength()) == 0)
        return 1;
    int vector[kOutputVectorSize];
    return RegexExec(copy, filter, vector, kOptCaseless | kOptUtf8) > 0;
}

// Fills m_row from the current row of db. Returns 1 for a usable row, 0 when stepping failed, and
// 2 when the row was left out, in which case db already stands on the next row or at the end.
int PopulateFromSniffedData::ConvertRow(const ConnectionDetails& server, qxSQLite& db) {
    SniffedDisplayRow& r = m_row;
    const int L = GetMaxQueryLength();
    const char* digest = db.GetText(nullptr, "digest");
    r.digest.SetAs(digest ? digest : "");
    // The process-list and proxy selects on the store have no isexplain column, so it is read for
    // digests alone; the others start at 0.
    r.isExplain = m_snifferType == 2 ? db.GetInt(nullptr, "isexplain") : 0;
    const char* query = db.GetText(nullptr, "query");
    if (query) {
        r.query.SetAs(query);
        if (m_snifferType == 2 && !PassesQueryFilter(server, r.query)) {
            // Moves on before returning 2, as CopyRows does not step after a skipped row.
            if (!db.Step(nullptr, 1)) return 0;
            return 2;
        }
        // Digests name no account: this system's own statements are told by their digest text.
        if (m_snifferType == 2) ++m_counts.read;
        if (m_snifferType == 2 && m_filter && m_filter->hideUser.GetLength() &&
            IsOwnStatementDigest(r.query.GetText(), r.query.GetLength())) {
            ++m_counts.ownAccount;
            if (!db.Step(nullptr, 1)) return 0;
            return 2;
        }
        // A row with a digest takes its example from a separate column, which may be null. For a
        // row without one, the observed text is itself the example, taken before literals are
        // replaced below.
        const char* example = r.digest.GetLength() ? db.GetText(nullptr, "examplequery") : query;
        r.exampleQuery.SetAs(example ? example : "");
        CutTo(r.exampleQuery, L);
        int normalised = 0;
        // Digest texts come from the server with their literals already replaced, so only the
        // other two kinds are normalised here. Different statements may then share a text, which
        // is what merges them by CRC later.
        if (m_filter && m_filter->replaceLiterals == 1 && (m_snifferType == 0 || m_snifferType == 1)) {
            qxString fingerprint;
            NormalizeQuery(r.query.GetText(), r.query.GetLength(), fingerprint, L);
            r.query.SetAs(fingerprint);
            normalised = 1;
        } else {
            CutTo(r.query, L);
        }
        if ((m_snifferType == 1 || m_snifferType == 2) && r.isExplain == 0) {
            qxString probe;
            probe.SetAs(r.query);
            r.isExplain = IsSelectQuery(probe, m_newerServer, m_snifferType == 1 && !normalised, L);
        }
    } else {
        // m_row is reused from row to row, so without this a null query would show the text of the
        // row before it.
        r.query.Clear();
        r.exampleQuery.Clear();
    }
    PrintDouble(r.queryTime, db.GetDouble(nullptr, "querytime"));
    PrintDouble(r.count, db.GetDouble(nullptr, "count"));
    r.firstSeen = db.GetInt64(nullptr, "firstseen");
    if (m_snifferType == 2) {
        const int64_t org = db.GetInt64(nullptr, "orgfirstseen");
        // Prefers the stored first-seen time to the first sample, but only inside the frame. With
        // a first sample at 1000 and a stored 940, a frame from 900 shows 940, while a frame from
        // 960 shows 1000. A stored 0 means unknown.
        if (org != 0 && (!TimeLimited() || (StartTime() <= org && org <= EndTime()))) r.firstSeen = org;
    }
    r.lastSeen = db.GetInt64(nullptr, "lastseen");
    // Kept as a number, unlike the other figures, but rounded to the same six decimals: 0.1234567
    // becomes 0.123457.
    r.maxTime = std::round(db.GetDouble(nullptr, "maxtime") * 1e6) / 1e6;
    const char* text = db.GetText(nullptr, "db");
    r.db.SetAs(text ? text : "");
    text = db.GetText(nullptr, "user");
    r.user.SetAs(text ? text : "");
    text = db.GetText(nullptr, "host");
    r.host.SetAs(text ? text : "");
    r.snapshotQueryId = db.GetInt64(nullptr, "id");
    const int minColumn = db.GetColumnIndex(nullptr, "mintime");
    // Tests for null explicitly, so that a missing minimum is written as a plain "0" instead of a
    // formatted number.
    if (minColumn < 0 || db.GetText(nullptr, minColumn) == nullptr)
        r.minTime.SetAs("0");
    else
        PrintDouble(r.minTime, db.GetDouble(nullptr, minColumn));
    if (m_snifferType == 2) {
        r.errCount.Sprintf("%" PRId64, db.GetInt64(nullptr, "errcount"));
        r.warningCount.Sprintf("%" PRId64, db.GetInt64(nullptr, "warningcount"));
        // Pairs result columns with fields by name. Both digest selects, from the store and from
        // the cache, must supply each of these aliases.
        struct {
            const char* column;
            qxString* field;
        } const doubles[] = {{"avgtime", &r.avgTime},
                             {"locktime", &r.lockTime},
                             {"rowssent", &r.rowsSent},
                             {"rowsaffected", &r.rowsAffected},
                             {"rowsexamined", &r.rowsExamined},
                             {"tempdisktables", &r.tempDiskTables},
                             {"tempmemtables", &r.tempMemTables},
                             {"selectfulljoin", &r.selectFullJoin},
                             {"selectfullrangejoin", &r.selectFullRangeJoin},
                             {"selectrange", &r.selectRange},
                             {"selectrangecheck", &r.selectRangeCheck},
                             {"selectscan", &r.selectScan},
                             {"sortmergepasses", &r.sortMergePasses},
                             {"sortrange", &r.sortRange},
                             {"sortrows", &r.sortRows},
                             {"sortscan", &r.sortScan},
                             {"noindexused", &r.noIndexUsed},
                             {"nogoodindexused", &r.noGoodIndexUsed}};
        for (const auto& d : doubles) PrintDouble(*d.field, db.GetDouble(nullptr, d.column));
    }
    return 1;
}

int PopulateFromSniffedData::InsertTempRow() {
    SniffedDisplayRow& r = m_row;
    // Prepared for the first row and reused for the rest; CopyRows finalizes it when the read
    // ends.
    if (!m_tempRowStmt && !m_target->Prepare(&m_tempRowStmt, m_snifferType == 2 ? kInsertTempP : kInsertTempQ))
        return 0;
    // Becomes "app@web1" for user app on host web1, and "app" when the host is empty. Without a
    // user it stays empty, even if a host is known.
    qxString userHost;
    if (r.user.GetLength()) {
        userHost.SetAs(r.user);
        if (r.host.GetLength()) userHost.AddSprintf("@%s", r.host.GetText());
    }
    static const qxCrc32 crc32;
    sqlite3_stmt** s = &m_tempRowStmt;
    qxSQLite& t = *m_target;
    if (m_snifferType == 2) {
        // The CRC covers the text as ConvertRow left it, already cut to the maximum length, so
        // longer statements that agree up to the cut are grouped together in the display.
        const int64_t crc = crc32.Compute(r.query.GetText(), r.query.GetLength());
        // Figures are bound as text and converted by the column's INTEGER affinity: "3.000000" is
        // stored as the integer 3, "0.250000" as the real number 0.25, so fractions of a second
        // survive.
        t.BindText(s, 1, r.count);
        t.BindText(s, 2, r.query);
        t.BindText(s, 3, r.exampleQuery);
        t.BindInt(s, 4, r.isExplain);
        t.BindText(s, 5, userHost);
        t.BindText(s, 6, r.db);
        t.BindText(s, 7, r.errCount);
        t.BindText(s, 8, r.warningCount);
        t.BindText(s, 9, r.queryTime);
        t.BindText(s, 10, r.avgTime);
        t.BindDouble(s, 11, r.maxTime);
        t.BindText(s, 12, r.minTime);
        t.BindText(s, 13, r.lockTime);
        t.BindInt64(s, 14, r.firstSeen);
        t.BindInt64(s, 15, r.lastSeen);
        const qxString* rest[] = {&r.rowsSent,        &r.rowsAffected,    &r.rowsExamined,     &r.tempDiskTables,
                                  &r.tempMemTables,   &r.selectFullJoin,  &r.selectFullRangeJoin, &r.selectRange,
                                  &r.selectRangeCheck, &r.selectScan,     &r.sortMergePasses,  &r.sortRange,
                                  &r.sortRows,        &r.sortScan,        &r.noIndexUsed,      &r.noGoodIndexUsed};
        // The 16 values of the array take positions 16 to 31, which leaves 32 and 33 for the two
        // binds after the loop. Adding a counter shifts both.
        int index = 16;
        for (const qxString* v : rest) t.BindText(s, index++, *v);
        t.BindInt64(s, 32, crc);
        t.BindInt64(s, 33, r.snapshotQueryId);
    } else {
        // Here the CRC is taken over the lower-case text, so "SELECT 1" and "select 1" are merged,
        // while the stored query keeps its own spelling.
        qxString lower;
        lower.SetAs(r.query);
        lower.ToLower();
        const int64_t crc = crc32.Compute(lower.GetText(), lower.GetLength());
        t.BindDouble(s, 1, atof(r.count.GetText()));
        // Binds the total time to the column called Average_Time, because kDisplayQ sums that
        // column over the merged rows.
        t.BindDouble(s, 2, atof(r.queryTime.GetText()));
        t.BindDouble(s, 3, r.maxTime);
        t.BindText(s, 4, r.query);
        t.BindInt64(s, 5, r.firstSeen);
        t.BindInt64(s, 6, r.lastSeen);
        t.BindText(s, 7, userHost);
        t.BindText(s, 8, r.db);
        t.BindText(s, 9, r.exampleQuery);
        t.BindInt(s, 10, r.isExplain);
        t.BindInt64(s, 11, crc);
        t.BindDouble(s, 12, atof(r.minTime.GetText()));
        t.BindInt64(s, 13, r.snapshotQueryId);
    }
    const int ok = t.Step(s, 1);
    if (!ok) LogLine(__LINE__, "Unable to insert into temp_sniff -- %s", t.GetErrorText());
    // The reset also follows a failed step, so the statement can be bound again; the error text
    // has been logged by then.
    t.Reset(s);
    return ok;
}

int PopulateFromSniffedData::CopyFromTempTableToSnifferDisplay() {
    SetProgress("PREPARING OUTPUT...", 0, 0);
    qxString sql;
    // The work table is named by the task key set in Populate and must exist already, since this
    // statement only inserts into it.
    sql.Sprintf(m_snifferType == 2 ? kDisplayP : kDisplayQ, GetWorkTableName().GetText());
    // Continues the GROUP BY at the end of the display statement, keeping accounts apart when the
    // filter asks for them.
    if (m_filter && m_filter->includeUserHost) sql.Append(", [User_Host] ");
    if (m_targetRecord) m_targetRecord->m_writeLock.Lock();
    int ok = 1;
    if (!m_target->Prepare(nullptr, sql)) {
        LogLine(__LINE__, "CopyFromTempTableToSnifferDisplay: Unable to prepare SQLite statement -- %s",
                m_target->GetErrorText());
        ok = 0;
    } else if (!m_target->Step(nullptr, 1)) {
        LogLine(__LINE__, "CopyFromTempTableToSnifferDisplay: Unable to execute SQLite statement -- %s",
                m_target->GetErrorText());
        ok = 0;
    }
    // Finalized while the write lock is still held, so the statement has let go of the target
    // before another writer gets in.
    m_target->Finalize();
    if (m_targetRecord) m_targetRecord->m_writeLock.Unlock();
    return ok;
}

// --- Occurrence points ---

int PopulateFromSniffedData::GetQueryOccurenceInstances(int64_t snapshotId, const qxString& db, const qxString& crc,
                                                        const qxString& user, const qxString& host, qxString& out) {
    // Builds a list of points "time:seconds:count" separated by commas and ordered by time, for
    // one displayed row. Expects the store to be open. An empty result with return value 1 means
    // that nothing was found; 0 means that a statement could not be prepared.
    out.Clear();
    qxString ids;
    // With literals replaced, a displayed row may stand for several stored statements. Their ids
    // are gathered from temp_sniff by the CRC and database that merged them; otherwise the given
    // id is enough.
    if (m_filter && m_filter->replaceLiterals == 1) {
        sqlite3_stmt* stmt = nullptr;
        if (!m_target || !m_target->Prepare(&stmt, "SELECT Snapshot_Query_Id from temp_sniff where CRC = ? AND Db = ?")) {
            LogLine(__LINE__, "GetAllSnapshotEntryIDsBasedOnCrc: Unable to prepare SQLite query %s",
                    m_target ? m_target->GetErrorText() : "");
            return 0;
        }
        // The CRC arrives as text, and SQLite converts it for the comparison because the column
        // has INTEGER affinity.
        m_target->BindText(&stmt, 1, crc);
        m_target->BindText(&stmt, 2, db);
        while (m_target->Step(&stmt, 1) && m_target->GetLastResult() == SQLITE_ROW) {
            const int64_t id = m_target->GetInt64(&stmt, 0);
            // The ids are pasted into the IN list below, which is possible without binding because
            // they are integers read from the database. Ids of 0 or less are passed over.
            if (id > 0) ids.AddSprintf(ids.GetLength() ? ",%" PRId64 : "%" PRId64, id);
        }
        m_target->Finalize(&stmt);
        if (!ids.GetLength()) return 1;
    } else {
        ids.Sprintf("%" PRId64, snapshotId);
    }
    qxString sql;
    sql.Sprintf("SELECT uptime,querytime,count from query_snapshot where id in (%s) AND db = ? ", ids.GetText());
    const int limited = TimeLimited();
    const int grouped = m_filter && m_filter->includeUserHost;
    if (limited) sql.AddSprintf(" AND %s", " uptime <= ? AND uptime >= ? ");
    if (grouped) sql.Append(" AND user = ? AND host = ?");
    sql.Append(" ORDER BY uptime");
    sqlite3_stmt* stmt = nullptr;
    if (!m_store.Prepare(&stmt, sql)) {
        LogLine(__LINE__, "GetQueryOccurenceInstances: Unable to prepare SQLite query %s", m_store.GetErrorText());
        return 0;
    }
    // The running index follows the optional conditions in the order they were appended above:
    // database, then end and start, then user and host. The two blocks have to be changed
    // together.
    int index = 1;
    m_store.BindText(&stmt, index++, db);
    if (limited) {
        m_store.BindInt64(&stmt, index++, EndTime());
        m_store.BindInt64(&stmt, index++, StartTime());
    }
    if (grouped) {
        m_store.BindText(&stmt, index++, user);
        m_store.BindText(&stmt, index++, host);
    }
    while (m_store.Step(&stmt, 1) && m_store.GetLastResult() == SQLITE_ROW) {
        if (sqlite3_column_type(stmt, 0) == SQLITE_NULL || sqlite3_column_type(stmt, 1) == SQLITE_NULL) continue;
        int count = sqlite3_column_type(stmt, 2) == SQLITE_NULL ? 0 : m_store.GetInt(&stmt, 2);
        // A row of the process-list or proxy sniffer has no count and stands for one execution, so
        // null and 0 both become 1.
        if (count == 0) count = 1;
        // The separator is part of the format for all points but the first. A row at 1000 with
        // 0.25 s and no count, followed by one at 1060 with 1.5 s and count 4, gives
        // "1000:0.250:1,1060:1.500:4".
        out.AddSprintf(out.GetLength() ? ",%" PRId64 ":%.3f:%d" : "%" PRId64 ":%.3f:%d", m_store.GetInt64(&stmt, 0),
                       m_store.GetDouble(&stmt, 1), count);
    }
    m_store.Finalize(&stmt);
    return 1;
}
