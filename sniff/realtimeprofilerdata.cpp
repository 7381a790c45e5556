// RealtimeProfilerData: summary views, query views, lock details, CSV export and EXPLAIN of a
// real-time profiler session.
#include "sniff/realtimeprofilerdata.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <sqlite3.h>

#include <memory>
#include <string>

#include "service/configmgr.h"
#include "sniff/queryexplain.h"
#include "sniff/processlistmgr.h"
#include "sniff/queryidentity.h"
#include "sniff/realtimeprofiler.h"
#include "sniff/realtimeprofilermgr.h"
#include "sniff/realtimesessionregistry.h"
#include "src/qxcsv.h"
#include "src/qxlogger.h"
#include "src/qxnormalize.h"
#include "src/qxutil.h"
#include "web/downloads.h"
#include "web/usermgr.h"

namespace {

// Answers the web page's requests about one profiler session, whether it is being recorded or was
// opened from a file. Dispatch checks the tab, the viewer id and the server access, then runs the
// handler named by the action; the handlers share the request's state in the members. A handler
// first borrows the session's memory database through PrepareMemoryConnection, with the session
// file attached, then fills a fixed SELECT with table names, a checked sort column and bound
// values, and writes the rows as JSON into the reply body or as CSV into a download. In a
// process-list session the statements recorded since the last view must get their identities
// before a query view is read. EXPLAIN first tries a recorded thread that still runs the row's
// statement and falls back to the stored text.
const char kSource[] = "realtimeprofilerdata";
const char kNoLockInfo[] = "You are using an old version of MySQL or InnoDB where this information is not exposed ";
// Shown when the lookup of the blockers of a waiting statement returns no row at all; the opposite
// lookup answers an empty list instead.
const char kNoLocking[] =
    "No information of a locking query. Probably a SELECT FOR UPDATE or similar was executed in an uncommitted "
    "transaction locking the table intentionally. This query is waiting for access to the table or it may already "
    "have been rolled back";

// The SQL of the views, as the session file's tables give them. Ranges are bound ("?"), never
// inserted. An average is a real quotient of the total (TOTAL), never an integer division that
// rounds it down to a whole second; the longest is the longest run, not one statement's sum.
const char kPlQueriesRange[] =
    "SELECT d.id as id, SUM(a.querytime) as Total, TOTAL(a.querytime)/SUM(a.count) as Avg, MAX(a.maxtime) as Max, M"
    "IN(a.firstseen) as firstseen, MAX(a.lastseen) as lastseen, a.user_host as user_host, a.db as db, SUM(count) as"
    " count, (select replacedquery from replaced_query_master c where c.crc=d.crc) query, (select query from query_"
    "master d where d.id=a.q_id) orgquery, (select digest from query_master d where d.id=a.q_id) digest, (select ex"
    "amplequery from query_master d where d.id=a.q_id) examplequery , d.crc FROM (SELECT SUM(querytime) as querytim"
    "e, MAX(querytime) as maxtime, MIN(uptime) as firstseen, MAX(uptime) as lastseen, COUNT(*) count, " QV_RT_USER_HOST " as user_host, db, crc, f.q_id as q_id FROM [query_%s] f, query_snapshot g WHERE uptime <= ? A"
    "ND uptime + MAX(querytime, 0) >= ? AND g.id=f.q_id GROUP BY q_id, db, user_host) as a, [%s] d WHERE d.crc=a.crc AND a.db = d.db AND"
    " a.user_host = d.user_host GROUP BY d.crc, d.user_host, d.db ORDER BY [%s] %s";

// Statement texts that share a crc, database and account merge into one row here, because the
// grouping is on the crc and not on q_id. Two texts with 5 seconds over 2 runs and 2 seconds over
// 1 run give Total 7, count 3 and Avg 7.0/3, about 2.33. The LIMIT applies after the ORDER BY, so
// another sort column can bring up other rows, not just another order.
const char kPlQueriesAll[] =
    "SELECT d.id as id, (select replacedquery from replaced_query_master c where c.crc=e.crc) as query, SUM(a.total"
    "time) as Total, TOTAL(a.totaltime)/SUM(a.count) as Avg, MAX(a.maxtime) as Max, MIN(a.firstseen) as firstseen, MA"
    "X(a.lastseen) as lastseen, a.user_host as user_host, a.db as db,SUM(a.count) as count, (select digest from que"
    "ry_master qm where qm.id=e.q_id) as digest, (select examplequery from query_master qms where qms.id=e.q_id) as"
    " examplequery, (select query from query_master d where d.id=e.q_id) orgquery, e.crc FROM temp_aggr_queries a, "
    "[%s] d, [query_%s] e WHERE d.crc = e.crc and e.q_id = a.q_id and d.db=a.db and d.user_host=a.user_host group b"
    "y d.crc, d.db, d.user_host order by [%s] %s LIMIT 0, 200";

// Has no sort placeholders, which is why GetAllQueriesDetailsAsJson does not check a sort column
// for it. Its three placeholders are the viewer's group table and then the viewer's query table
// twice.
const char kPlQueriesNew[] =
    "SELECT d.id as id, SUM(a.totaltime) as Total, TOTAL(a.totaltime)/SUM(a.count) as Avg, MAX(a.maxtime) as Max, MIN"
    "(a.firstseen) as firstseen, MAX(a.lastseen) as lastseen, a.user_host user_host, a.db as db, SUM(a.count) as co"
    "unt, (select replacedquery from replaced_query_master c where c.crc=e.crc) as query, (select digest from query"
    "_master qm where qm.id=e.q_id) as digest, (select examplequery from query_master qms where qms.id=e.q_id) as e"
    "xamplequery, (select query from query_master d where d.id=e.q_id) orgquery, e.crc FROM temp_aggr_queries a, [%"
    "s] d, [query_%s] e WHERE d.crc=e.crc and e.q_id = a.q_id and d.db=a.db and d.user_host=a.user_host and e.crc ="
    " (select crc from temp_aggr_queries x,[query_%s] y where x.q_id=y.q_id and is_read = 0) group by d.crc, d.db, "
    "d.user_host";

// A run belongs to the range when it overlaps it: seen at 100 with a querytime of 20 it counts for
// 110 to 130, since 100 <= 130 and 120 >= 110. A negative querytime counts as 0 in that test. The
// end of the range is the first bound value and the start the second. The slow limit is strict and
// tested on each snapshot row before grouping, so with a limit of 10 a row of exactly 10 seconds
// stays out.
const char kPlSlowRange[] =
    "SELECT d.id as id, SUM(a.querytime) as Total, TOTAL(a.querytime)/SUM(a.count) as Avg, MAX(a.maxtime) as Max, M"
    "IN(a.firstseen) as firstseen, MAX(a.lastseen) as lastseen, a.user_host as user_host, a.db as db, SUM(count) as"
    " count, (select replacedquery from replaced_query_master c where c.crc=d.crc) query, a.query as orgquery, d.cr"
    "c FROM (SELECT SUM(querytime) as querytime, MAX(querytime) as maxtime, MIN(uptime) as firstseen, MAX(uptime) as lastseen, COUNT(*) count,"
    " " QV_RT_USER_HOST " as user_host, db, crc, (select query from query_master d where d.id=f.q_id) query, (selec"
    "t digest from query_master d where d.id=f.q_id) digest, (select examplequery from query_master d where d.id=f."
    "q_id) examplequery FROM [query_%s] f, query_snapshot g WHERE uptime <= ? AND uptime + MAX(querytime, 0) >= ? AN"
    "D querytime > %d AND"
    " g.id=f.q_id GROUP BY q_id, db, user_host) as a, [%s] d WHERE d.crc=a.crc AND a.db = d.db AND a.user_host = d."
    "user_host GROUP BY d.crc, d.user_host, d.db ORDER BY [%s] %s";

// No slow limit appears in this text: the rows that temp_aggr_slowqueries holds are the slow ones.
// Only the ranged view, which goes back to the raw snapshots, has to test the limit itself.
const char kPlSlowAll[] =
    "SELECT d.id as id, (select replacedquery from replaced_query_master c where c.crc=e.crc) query, SUM(a.totaltim"
    "e) as Total, TOTAL(a.totaltime)/SUM(a.count) as Avg, MAX(a.maxtime) as Max, MIN(a.firstseen) as firstseen, MAX(a"
    ".lastseen) as lastseen, a.user_host as user_host, a.db as db, SUM(a.count) as count, (select digest from query"
    "_master qm where qm.id=e.q_id) as digest, (select examplequery from query_master qms where qms.id=e.q_id) as e"
    "xamplequery, (select query from query_master d where d.id=e.q_id) orgquery, e.crc FROM temp_aggr_slowqueries a"
    " , [%s] d, [query_%s] e WHERE d.crc = e.crc and e.q_id = a.q_id and d.db=a.db and d.user_host=a.user_host GROU"
    "P BY d.crc, d.db, d.user_host ORDER BY [%s] %s LIMIT 0, 200";

// Takes the same three table placeholders in the same order as kPlQueriesNew, so BuildQueryViewSql
// fills either text with one call.
const char kPlSlowNew[] =
    "SELECT d.id as id, SUM(a.totaltime) as Total, TOTAL(a.totaltime)/SUM(a.count) as Avg, MAX(a.maxtime) as Max, MIN"
    "(a.firstseen) as firstseen, MAX(a.lastseen) as lastseen, a.user_host user_host, a.db as db, SUM(a.count) as co"
    "unt, (select replacedquery from replaced_query_master c where c.crc=e.crc) query, (select digest from query_ma"
    "ster qm where qm.id=e.q_id) as digest, (select examplequery from query_master qms where qms.id=e.q_id) as exam"
    "plequery, (select query from query_master d where d.id=e.q_id) orgquery, e.crc FROM temp_aggr_slowqueries a, ["
    "%s] d, [query_%s] e WHERE d.crc = e.crc and e.q_id = a.q_id and d.db=a.db and d.user_host=a.user_host and e.cr"
    "c = (select crc from temp_aggr_queries x,[query_%s] y where x.q_id=y.q_id and is_read = 0) GROUP BY d.crc, d.d"
    "b, d.user_host";

// The two-argument Max is SQLite's scalar one: the count is the recorded total, or the number of
// snapshot rows if that is larger. Three rows with a recorded count of 0 therefore show as 3, not
// 0. Unlike the process-list ranges, a row is tested by its uptime alone, with both ends included,
// because its querytime does not stretch it over the range. The end is bound first.
const char kPsQueriesRange[] =
    "SELECT d.pkid as id, d.id as q_id,Max(Total(a.count), COUNT(a.id)) AS [count],Total(a.errcount) AS [errcount],"
    " Total(a.warningcount) AS [warningcount], (Max(Total(a.count), COUNT(a.id)) - Total(a.errcount)) AS [success],"
    " Total(a.querytime) AS [Total],Total(a.querytime)/Total(a.count) AS [Avg], Max(a.maxtime) AS [Max], Total(a.lo"
    "cktime) AS [locktime], MIN(a.uptime) as [firstseen], Max(a.uptime) as [lastseen], Total(a.rowssent) AS [rowsse"
    "nt], Total(a.rowsaffected) AS [rowsaffected], Total(a.rowsexamined) AS [rowsexamined], Total(a.tempdisktables)"
    " AS [tempdisktables], Total(a.tempmemtables) AS [tempmemtables], Total(a.selectfulljoin) AS [selectfulljoin], "
    "Total(a.selectfullrangejoin) As [selectfullrangejoin], Total(a.selectrange) AS [selectrange], Total(a.selectra"
    "ngecheck) as [selectrangecheck], Total(a.selectscan) as [selectscan], Total(a.sortmergepasses) AS [sortmergepa"
    "sses], Total(a.sortrange) AS [sortrange], Total(a.sortrows) AS [sortrows], Total(a.sortscan) AS [sortscan], To"
    "tal(a.noindexused) AS [fulltablescans], Total(a.nogoodindexused) AS [nogoodindexused], a.db as db, b.digest as"
    " digest, b.examplequery as orgquery,b.query as query FROM query_snapshot a , query_master b, temp_queries d WH"
    "ERE a.uptime <= ? AND a.uptime >=? AND a.id=b.id AND a.id = d.id GROUP BY d.id, d.db ORDER BY [%s] %s";

// The query and slow-query views of a performance_schema session read these over their own
// table (temp_queries or temp_slowqueries).
const char kPsQueriesAll[] =
    "SELECT a.pkid as [id], a.id as q_id,b.query as query,a.db as db,a.querytime AS [Total],a.querytime/a.count AS "
    "[Avg], a.maxtime AS [Max], a.locktime AS [locktime], a.firstseen as [firstseen], a.lastseen as [lastseen], a.c"
    "ount AS [count], a.count-a.errcount AS [success], a.errcount AS [errcount], a.warningcount AS [warningcount],a"
    ".rowssent AS [rowssent], a.rowsaffected AS [rowsaffected], a.rowsexamined AS [rowsexamined], a.tempdisktables "
    "AS [tempdisktables], a.tempmemtables AS [tempmemtables], a.selectfulljoin AS [selectfulljoin], a.selectfullran"
    "gejoin As [selectfullrangejoin], a.selectrange AS [selectrange], a.selectrangecheck as [selectrangecheck], a.s"
    "electscan as [selectscan], a.sortmergepasses AS [sortmergepasses], a.sortrange AS [sortrange], a.sortrows AS ["
    "sortrows], a.sortscan AS [sortscan], a.noindexused AS [fulltablescans], a.nogoodindexused AS [nogoodindexused]"
    ", b.digest as digest, b.examplequery as orgquery FROM [%s] a , query_master b where a.id = b.id GROUP BY a.id,"
    "a.db ORDER BY [%s] %s LIMIT 0, 200";

// Returns the rows whose lastseen is strictly later than the timestamp the page sent: with 100, a
// row last seen at 100 is left out and one at 101 is returned. A timestamp of 0 lets in any row
// with a positive lastseen. There is no ORDER BY, so no sort column is needed.
const char kPsQueriesNew[] =
    "SELECT a.pkid as [id], a.id as q_id,b.query as query,a.db as db,a.querytime AS [Total],a.querytime/a.count AS "
    "[Avg], a.maxtime AS [Max], a.locktime AS [locktime], a.firstseen as [firstseen], a.lastseen as [lastseen], a.c"
    "ount AS [count], a.count-a.errcount AS [success], a.errcount AS [errcount], a.warningcount AS [warningcount],a"
    ".rowssent AS [rowssent], a.rowsaffected AS [rowsaffected], a.rowsexamined AS [rowsexamined], a.tempdisktables "
    "AS [tempdisktables], a.tempmemtables AS [tempmemtables], a.selectfulljoin AS [selectfulljoin], a.selectfullran"
    "gejoin As [selectfullrangejoin], a.selectrange AS [selectrange], a.selectrangecheck as [selectrangecheck], a.s"
    "electscan as [selectscan], a.sortmergepasses AS [sortmergepasses], a.sortrange AS [sortrange], a.sortrows AS ["
    "sortrows], a.sortscan AS [sortscan], a.noindexused AS [fulltablescans], a.nogoodindexused AS [nogoodindexused]"
    ", b.digest as digest, b.examplequery as orgquery,b.query as query FROM [%s] a , query_master b WHERE a.id = b."
    "id AND a.lastseen > %d GROUP BY a.id,a.db";

// The slow limit is tested on each snapshot row before the grouping. With a limit of 10, two rows
// of 6 seconds for the same statement stay out although together they make 12. The limit is the
// first placeholder, ahead of the sort column and order.
const char kPsSlowRange[] =
    "SELECT d.pkid as id, d.id as q_id, Max(Total(a.count), COUNT(a.id)) AS [count],Total(a.errcount) AS [errcount]"
    ", Total(a.warningcount) AS [warningcount], Total(a.querytime) AS [Total],Total(a.querytime)/Total(a.count) AS "
    "[Avg], Max(a.maxtime) AS [Max], Total(a.locktime) AS [locktime], MIN(a.uptime) as [firstseen], Max(a.uptime) a"
    "s [lastseen], Total(a.rowssent) AS [rowssent], Total(a.rowsaffected) AS [rowsaffected], Total(a.rowsexamined) "
    "AS [rowsexamined], Total(a.tempdisktables) AS [tempdisktables], Total(a.tempmemtables) AS [tempmemtables], Tot"
    "al(a.selectfulljoin) AS [selectfulljoin], Total(a.selectfullrangejoin) As [selectfullrangejoin], Total(a.selec"
    "trange) AS [selectrange], Total(a.selectrangecheck) as [selectrangecheck], Total(a.selectscan) as [selectscan]"
    ", Total(a.sortmergepasses) AS [sortmergepasses], Total(a.sortrange) AS [sortrange], Total(a.sortrows) AS [sort"
    "rows], Total(a.sortscan) AS [sortscan], Total(a.noindexused) AS [fulltablescans], Total(a.nogoodindexused) AS "
    "[nogoodindexused], a.db as db, b.digest as digest, b.examplequery as orgquery, b.query as query FROM query_sna"
    "pshot a , query_master b, temp_slowqueries d WHERE a.uptime <= ? AND a.uptime >=? AND a.querytime > %d AND a.i"
    "d=b.id AND a.id = d.id GROUP BY d.id, d.db ORDER BY [%s] %s";



// Lists the statements that waited for a lock. The text stops inside its WHERE clause so that
// kLockRange, kLockGroup and kOrderBy can follow. Those tails name the aliases b and f, so b must
// stay the transaction row being listed and f the query table. lockedtime sums the waiting rows
// alone, while the Total subquery sums the statement's rows in any state.
const char kLockView7[] =
    "SELECT g.id as id, g.crc crc, (select replacedquery from replaced_query_master where crc = f.crc) as query, (S"
    "ELECT SUM(trx_query_endtime - trx_query_starttime) FROM innodb_transactions s WHERE s.trx_query_id = b.trx_que"
    "ry_id and s.trx_db=b.trx_db and s.trx_user_host=b.trx_user_host) as Total, (SELECT MAX(trx_query_endtime - trx"
    "_query_starttime) FROM innodb_transactions s WHERE s.trx_query_id = b.trx_query_id and s.trx_db=b.trx_db and s"
    ".trx_user_host=b.trx_user_host) as Max, (SELECT TOTAL(trx_query_endtime - trx_query_starttime) from innodb_trans"
    "actions s WHERE s.trx_query_id = b.trx_query_id and s.trx_db=b.trx_db and s.trx_user_host=b.trx_user_host)/COU"
    "NT(*) as Avg, SUM(trx_query_endtime - trx_query_starttime) as lockedtime, MIN(trx_query_starttime) as firstsee"
    "n, MAX(trx_query_starttime) as lastseen, trx_user_host user_host, trx_db as db, COUNT(trx_id) as count, (selec"
    "t query from query_master where id = b.trx_query_id) as orgquery FROM innodb_transactions b, [query_%s] f, [%s"
    "] g WHERE trx_state like 'LOCK WAIT' and b.trx_query_id = f.q_id AND f.crc=g.crc and trx_user_host=g.user_host"
    " and trx_db=g.db ";

// Lists the blocking statements: a is the waiting row and b the row it points to. The blocker is
// matched by transaction, statement and start time together, since one transaction can run the
// same statement more than once. The join gives one row per waiting and blocking pair, so a
// blocker that held up two waits of 5 and 7 seconds shows a lockedtime of 12 and a count of 2. The
// end is left open for the same tails as kLockView7.
const char kLockView9[] =
    "SELECT g.id as id, f.crc crc, (select replacedquery from replaced_query_master c where c.crc=f.crc) as query, "
    "SUM(b.trx_query_endtime - b.trx_query_starttime) Total, MAX(b.trx_query_endtime - b.trx_query_starttime) Max, "
    "TOTAL(b.trx_query_endtime - b.trx_query_starttime)/count(*) as Avg, SUM(a.trx_query_endtime - a.trx_query_startt"
    "ime) as lockedtime, MIN(b.trx_query_starttime) as firstseen, MAX(b.trx_query_starttime) as lastseen, b.trx_use"
    "r_host user_host, b.trx_db as db, COUNT(b.trx_query_id) as count, (select query from query_master d where d.id"
    "=f.q_id) orgquery FROM innodb_transactions a, innodb_transactions b, [query_%s] f, [%s] g WHERE a.blocking_trx"
    "_id = b.trx_id AND a.blocking_query_id = b.trx_query_id AND a.blocking_query_starttime = b.trx_query_starttime"
    " AND b.trx_query_id = f.q_id AND f.crc = g.crc and g.db = b.trx_db and b.trx_user_host = g.user_host";

// Goes from a waiting statement to its blockers. The bound crc, account and database describe the
// waiting side (f and a); the output is grouped by the blocker's identity, account and database (g
// and h). That is why the query table is joined twice, once for each side.
const char kLockLockedDetails[] =
    "SELECT e.crc as crc, SUM(b.trx_query_endtime - b.trx_query_starttime) totaltime, SUM(a.trx_query_endtime - a.t"
    "rx_query_starttime) as lockedtime, MIN(b.trx_query_starttime) as firstseen, MAX(b.trx_query_starttime) as last"
    "seen, b.trx_user_host user_host, b.trx_db as db, COUNT(b.trx_query_id) as count, e.replacedquery query, d.quer"
    "y orgquery FROM innodb_transactions a, innodb_transactions b, query_master d, replaced_query_master e, [query_"
    "%s] f, [query_%s] g, [%s] h WHERE f.crc= ? AND f.q_id =a.trx_query_id AND a.blocking_trx_id = b.trx_id AND a.b"
    "locking_query_id = b.trx_query_id AND b.trx_query_id = d.id AND a.trx_user_host = ? AND a.trx_db=? AND b.trx_q"
    "uery_id = g.q_id AND g.crc = e.crc AND a.blocking_query_starttime = b.trx_query_starttime AND g.crc = h.crc AN"
    "D h.user_host=b.trx_user_host AND h.db=b.trx_db GROUP BY g.crc, h.user_host, h.db";

// The opposite direction: the bound crc, account and database describe the blocker, and the rows
// are the statements that waited for it, with the lock's type, table, index and mode. The
// placeholders and bound values come in the same order as in kLockLockedDetails, which lets one
// piece of code run both.
const char kLockLockingDetails[] =
    "SELECT (SELECT SUM(trx_query_endtime - trx_query_starttime) FROM innodb_transactions s WHERE s.trx_query_id = "
    "a.trx_query_id) as totaltime, SUM(a.trx_query_endtime - a.trx_query_starttime) as lockedtime, MIN(a.trx_query_"
    "starttime) as firstseen, MAX(a.trx_query_starttime) as lastseen, a.trx_user_host user_host, a.trx_db as db, CO"
    "UNT(a.trx_id) as count, e.replacedquery as query, d.query as orgquery, d.lock_type as locktype, d.lock_table a"
    "s locktable, d.lock_index as lockindex, d.lock_mode as lockmode FROM innodb_transactions a, innodb_transaction"
    "s b, innodb_locks d, query_master d, replaced_query_master e, [query_%s] f, [query_%s] g, [%s] h WHERE a.trx_s"
    "tate LIKE 'LOCK WAIT' AND a.blocking_trx_id = b.trx_id AND a.blocking_query_id = b.trx_query_id AND a.blocking"
    "_query_starttime=b.trx_query_starttime AND f.crc = ? AND b.trx_user_host = ? AND b.trx_db = ? AND a.trx_query_"
    "id = d.id AND d.lock_id = a.trx_id AND a.blocking_query_id = f.q_id AND a.trx_query_id = g.q_id AND g.crc = e."
    "crc AND f.crc = h.crc AND h.user_host=b.trx_user_host AND h.db=b.trx_db GROUP BY g.crc, h.user_host, h.db";

// The sum runs over all recorded ticks, so it grows with the length of the recording: a table
// counted 2 in each of three ticks gives 6. GetDataOfType sends the number of ticks with each row,
// which puts the sum in proportion.
const char kSummaryOpenTables[] =
    "SELECT DISTINCT table_master.table_name AS [table_name], schema_master.schema_name AS [schema_name], TOTAL(tab"
    "le_snapshot.count) as [total_count] FROM [table_snapshot], [table_master], [schema_master] WHERE table_master."
    "table_id = table_snapshot.table_id AND table_master.schema_id = schema_master.schema_id GROUP BY table_snapsho"
    "t.table_id LIMIT 0, 200;";

// The subquery takes the name of the table it reads, so the outer join sees just the ticks inside
// the range. The start is bound first and the end second, the reverse of the query views.
const char kSummaryOpenTablesRange[] =
    "SELECT DISTINCT table_master.table_name AS [table_name], schema_master.schema_name AS [schema_name], TOTAL(tab"
    "le_snapshot.count) as [total_count] FROM [table_snapshot], [table_master], [schema_master] , (SELECT timestamp"
    "_id FROM profiler_timestamps WHERE server_timestamp >= ? AND server_timestamp <= ?) AS profiler_timestamps WHE"
    "RE table_master.table_id = table_snapshot.table_id AND table_master.schema_id = schema_master.schema_id AND pr"
    "ofiler_timestamps.timestamp_id = table_snapshot.timestamp_id GROUP BY table_snapshot.table_id LIMIT 0, 200;";

// Grouping by schema adds up the counts of its tables: two tables of one schema with totals of 6
// and 4 give one row of 10.
const char kSummaryOpenDatabases[] =
    "SELECT distinct schema_master.schema_name AS [schema_name], TOTAL(table_snapshot.count) as [total_count] FROM "
    "[table_snapshot], [table_master], [schema_master] WHERE table_master.table_id = table_snapshot.table_id AND ta"
    "ble_master.schema_id = schema_master.schema_id GROUP BY schema_master.schema_id LIMIT 0, 200;";

const char kSummaryOpenDatabasesRange[] =
    "SELECT distinct schema_master.schema_name AS [schema_name], TOTAL(table_snapshot.count) as [total_count] FROM "
    "[table_snapshot], [table_master], [schema_master] , (SELECT timestamp_id FROM profiler_timestamps WHERE server"
    "_timestamp >= ? AND server_timestamp <= ?) AS profiler_timestamps WHERE table_master.table_id = table_snapshot"
    ".table_id AND table_master.schema_id = schema_master.schema_id AND profiler_timestamps.timestamp_id = table_sn"
    "apshot.timestamp_id GROUP BY schema_master.schema_id LIMIT 0, 200;";

// The inner MAX is the scalar one and gives each snapshot row a weight of at least 1, so a user
// whose statements finish within a second still shows up. Rows with a querytime of 0 and 4 add up
// to 1 + 4 = 5.
const char kSummaryUsers[] =
    "SELECT user, SUM(total_count) as total_count FROM (select user, MAX(querytime, 1) AS total_count FROM query_sn"
    "apshot qs) GROUP BY user";

// Uses the same overlap test as the process-list query ranges, but with the start bound first and
// the end second, as GetDataOfType binds them. The weight is the row's whole querytime, even if
// part of it lies outside the range.
const char kSummaryUsersRange[] =
    "SELECT user, SUM(total_count) as total_count FROM (select user, MAX(querytime, 1) AS total_count FROM query_sn"
    "apshot qs WHERE uptime + MAX(querytime, 0) >= ? AND uptime <= ?) GROUP BY user";

// Grouped by host alone, so rows of different users from the same host fall into one line.
const char kSummaryIPs[] =
    "SELECT host, SUM(total_count) as total_count FROM (select host, MAX(querytime, 1) AS total_count FROM query_sn"
    "apshot qs) GROUP BY host";

const char kSummaryIPsRange[] =
    "SELECT host, SUM(total_count) as total_count FROM (select host, MAX(querytime, 1) AS total_count FROM query_sn"
    "apshot qs WHERE uptime + MAX(querytime, 0) >= ? AND uptime <= ?) GROUP BY host";

const char kSummaryStates[] =
    "SELECT state, SUM(total_count) as total_count FROM (select state, MAX(querytime, 1) AS total_count FROM query_"
    "snapshot qs) GROUP BY state";

const char kSummaryStatesRange[] =
    "SELECT state, SUM(total_count) as total_count FROM (select state, MAX(querytime, 1) AS total_count FROM query_"
    "snapshot qs WHERE uptime + MAX(querytime, 0) >= ? AND uptime <= ?) GROUP BY state";

// The join goes from a lock row to the transaction rows with the same id, so a transaction's time
// counts for each table it has a lock row for. Transaction rows of 8 seconds in total with lock
// rows on two tables add 8 to both.
const char kSummaryLockedTables[] =
    "SELECT lock_table, SUM(trx_query_endtime - trx_query_starttime) AS totalcount FROM innodb_locks, innodb_transa"
    "ctions WHERE lock_id = trx_id GROUP BY lock_table";

// The range tests the statement's start time alone: one that began before the range stays out even
// when it lasted into it.
const char kSummaryLockedTablesRange[] =
    "SELECT lock_table, SUM(trx_query_endtime - trx_query_starttime) AS totalcount FROM innodb_locks, innodb_transa"
    "ctions WHERE lock_id = trx_id AND trx_query_starttime >= ? AND trx_query_starttime <= ? GROUP BY lock_table";

// Counts rows, because inside a range the timestamp ids say nothing about how many ticks there
// were.
const char kCountRange[] =
    "SELECT COUNT(timestamp_id) AS count FROM profiler_timestamps WHERE server_timestamp >= ? AND server_timestamp <= ?;";
// Takes the highest id for the number of ticks, which holds as long as the ids run from 1 without
// gaps.
const char kCountAll[] = "SELECT MAX(timestamp_id) AS count FROM profiler_timestamps;";

// Finds the aggregated statements that the viewer's query table does not know yet. The table is
// the viewer's own, so each one catches up independently. A NULL q_id in that table would make NOT
// IN reject every row, so none may be stored there.
const char kNewIdsQueries[] =
    "SELECT q_id AS [id], (select query FROM [query_master] where query_master.id = q_id) as query FROM "
    "[temp_aggr_queries] WHERE q_id NOT IN (select q_id from query_%s) group by q_id; ";
const char kNewIdsSlow[] =
    "SELECT q_id AS [id], (select query FROM [query_master] where query_master.id = q_id) as query FROM "
    "[temp_aggr_slowqueries] WHERE q_id NOT IN (select q_id from query_%s) group by [q_id]; ";
// The lock views take their new statements from the recorded transactions themselves, not from an
// aggregate table.
const char kNewIdsLocks[] =
    "SELECT trx_query_id AS [id], (select query FROM [query_master] where query_master.id = trx_query_id) as query "
    "FROM [innodb_transactions] WHERE trx_query_id NOT IN (select q_id from query_%s) group by [id];";
// With OR IGNORE a row that breaks a uniqueness constraint is skipped without an error, so a crc
// that several statement texts share can be offered repeatedly.
const char kInsertReplaced[] = "insert or ignore into [replaced_query_master] (`crc`, `replacedquery`)values (?,?)";
const char kInsertQueryTable[] = "insert or ignore into [query_%s] ('q_id', 'crc') values (?,?)";
// Left without a source on purpose: one of the kGroups selects is appended. The id of a row in
// this table is what the process-list and lock views return as id, and what kQueryById and
// kThreadsOfRow later look up, so a row must keep its id while a page may still refer to it.
const char kFillGroups[] = "insert or ignore into [%s] ('crc','db','user_host') ";
// Takes groups from unread aggregate rows only, so the read flags may be set only after the
// refresh has run. The join with the query table supplies the crc, so a statement not registered
// there yet yields no group.
const char kGroupsQueries[] =
    "SELECT distinct crc, db, user_host FROM [temp_aggr_queries] a, [query_%s] b WHERE a.q_id= b.q_id and is_read = 0";
const char kGroupsSlow[] =
    "SELECT distinct crc, db, user_host FROM [temp_aggr_slowqueries] a, [query_%s] b WHERE a.q_id = b.q_id and "
    "is_read = 0";
// The transactions are not filtered by a read flag here, so known groups are offered again on each
// refresh and left to OR IGNORE. The columns are renamed to match the column list in kFillGroups.
const char kGroupsLocks[] =
    " SELECT distinct crc, trx_db as db, trx_user_host as user_host FROM [innodb_transactions],[query_%s] where q_id = "
    "trx_query_id";
// The end of the range is bound first and the start second, as in the other query views. It tests
// b, which is the waiting row in kLockView7 and the blocking row in kLockView9.
const char kLockRange[] = " and b.trx_query_starttime <= ? and b.trx_query_starttime >= ? ";
const char kLockGroup[] = " group by f.crc, b.trx_user_host, b.trx_db";
// Neither part can be a bound value in SQL, so both are pasted in: the column must come from
// ResolveSortColumn and the order must be one of the two fixed words.
const char kOrderBy[] = "  ORDER BY [%s] %s";
const char kUnknownSortColumn[] = "The sort column is not a column of this view.";

// Looks a statement up by its query_master id, which is not the pkid that the performance_schema
// views return as id.
const char kQueryByIdDigest[] =
    "select query,examplequery,digest from [query_master] a, [query_snapshot] b WHERE b.id= ? AND b.db = ? and "
    "a.id=b.id LIMIT 1";
// A view row can stand for several statement texts with one crc. LIMIT 1 without an ORDER BY takes
// one of them, with no promise which.
const char kQueryById[] =
    "select query,examplequery from [query_master] a, [%s] b, [query_%s] c where b.id = ? AND b.db=? AND "
    "b.user_host=? AND b.crc=c.crc AND c.q_id=a.id LIMIT 1";
// The threads seen running a view row's statements (every text of its identity), latest first
// (user and host are query_snapshot's alone among the tables joined).
const char kThreadsOfRow[] =
    "SELECT s.threadid, a.query FROM [%s] b, [query_%s] c, query_snapshot s, query_master a WHERE b.id = ? AND "
    "b.db = ? AND b.user_host = ? AND c.crc = b.crc AND s.id = c.q_id AND a.id = s.id AND s.db = b.db AND "
    QV_RT_USER_HOST " = b.user_host GROUP BY s.threadid, a.id ORDER BY MAX(s.uptime) DESC LIMIT 16";

// Column names, actions and view types are compared without regard to case. Neither argument may
// be null.
bool IsName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// A decimal 64-bit number with nothing else; 0 for anything else.
int ParseInt64(const char* text, int64_t* out) {
    // A missing value fails like a malformed one. On failure the caller's variable stays as it
    // was, so callers must test the result or set a default first.
    if (!text || !*text) return 0;
    // strtoll sets errno on failure but does not clear it on success, so a value left over from an
    // earlier call would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    // errno catches a number too large for 64 bits, and the character at end catches trailing
    // text: "12x" stops at the x and fails.
    if (errno || *end) return 0;
    *out = value;
    return 1;
}

// Returns a pointer into the given text, not a copy, so it is good only as long as that text. A
// text of blanks alone ends at its terminator.
const char* SkipBlanks(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
    return text;
}

// The text cut to limit characters (no cut for a limit of 0 or less).
void CutTo(const char* text, int limit, qxString& out) {
    // The length is counted in bytes. With a limit of 5, "SELECT 1" becomes "SELEC"; with a limit
    // of 0 it stays whole.
    const int length = static_cast<int>(strlen(text));
    out.SetAs(text, limit > 0 && length > limit ? limit : length);
}

// Writes one name and value pair. Every value goes out as a quoted string, numbers too, and a null
// becomes an empty string, so SQL NULL and an empty text look the same to the page. Both parts are
// escaped on copies, which leaves the caller's text untouched.
void AppendMember(qxString& out, const char* name, const char* value, bool first) {
    qxString n(name), v(value ? value : "");
    n.EscapeJSON();
    v.EscapeJSON();
    if (!first) out.Append(", ");
    out.Append("\"").Append(n).Append("\":\"").Append(v).Append("\"");
}

// The columns whose CSV cells are plain counts and are shortened with units. Times and texts must
// stay out of this list, as FormatCsvValue decides by it.
const char* const kNumberColumns[] = {"count", "rowssent", "rowsexamined", "rowsaffected", "errcount", "success",
                                      "warningcount", "tempdisktables", "tempmemtables", "selectfulljoin",
                                      "selectrange", "selectrangecheck", "selectscan", "sortmergepasses", "sortrange",
                                      "sortrows", "sortscan", "fulltablescans", "noindexused", "nogoodindexused"};

bool IsNumberColumn(const char* name) {
    for (const char* n : kNumberColumns)
        if (IsName(n, name)) return true;
    return false;
}

// The one rule of the CSV columns of a query view, for its header and its rows alike: the
// header of a written column, null for a column left out. The identities, the digest and the
// raw statements (orgquery, examplequery) are left out; host is written with user as
// "User@Host".
const char* CsvHeaderOf(const char* name) {
    // Checked before the renames, so a name listed here stays out whatever else matches. The
    // comparison ignores case, so the views' crc column is covered by "CRC".
    static const char* const kLeftOut[] = {"digest", "CRC", "id", "orgquery", "q_id", "examplequery", "host"};
    for (const char* n : kLeftOut)
        if (IsName(name, n)) return nullptr;
    static const struct {
        const char* column;
        const char* header;
    } kRenames[] = {{"User_Host", "User@Host"}, {"user", "User@Host"}, {"firstseen", "First Seen"},
                    {"lastseen", "Last Seen"},  {"schema_name", "Database"}, {"table_name", "Table"}};
    for (const auto& r : kRenames)
        if (IsName(name, r.column)) return r.header;
    // A column without a rename keeps its own name: "firstseen" becomes "First Seen", while
    // "Total" stays "Total". In this case the result is the caller's own pointer, valid only as
    // long as the statement it came from.
    return name;
}

}  // namespace

RealtimeProfilerData::RealtimeProfilerData(qxHttpRequest* request, int passThrough)
    : ObjectBase(request, passThrough) {}

// The statements belong to a database borrowed from the session, so they are released before the
// members go.
RealtimeProfilerData::~RealtimeProfilerData() { m_db.Finalize(); }

// Never returns null: without a request or without the parameter the answer is an empty text.
// Callers therefore cannot tell a missing parameter from an empty one, and treat both as not
// given.
const char* RealtimeProfilerData::Param(const char* name) {
    qxString* value = m_request ? m_request->GetParam(name) : nullptr;
    return value ? value->GetText() : "";
}

// The format must hold one %s for the SQL. The message is built first and then passed as an
// argument, so a percent sign in the SQL is not read as a format. Call it before the next use of
// m_db, because the database's error text is read here.
void RealtimeProfilerData::Log(int line, const char* format, const char* sql) {
    qxString message;
    message.Sprintf(format, sql);
    qxLogError(kSource, line, -1, m_server.name.GetText(), "%s %s", message.GetText(), m_db.GetErrorText());
}

// Loads the server entry and the registry of its sessions, then checks the user's access. An
// unknown server, one without a session registry and one the user may not open all give 0, so the
// reply does not tell them apart. The running mode and the 5.6.3 flag are read once here and hold
// for the whole request.
int RealtimeProfilerData::ResolveServer() {
    // The request parser decoded the value already.
    const char* name = Param("_servername");
    // The conditions run from left to right: m_server.rtSessions means something only after
    // GetConnectionDetails has filled m_server.
    if (!g_ConfigMgr || !*name || !g_ConfigMgr->GetConnectionDetails(name, m_server) || !m_server.rtSessions)
        return 0;
    UserMgr users(nullptr, 0);
    if (!users.HasServerAccessByName(m_sessionKey, name)) return 0;
    m_sessions = m_server.rtSessions;
    m_runningMode = m_sessions->GetRunningMode();
    m_is563 = m_sessions->GetServerIs563();
    return 1;
}

// Runs the checks in a fixed order: known action, tab permission, viewer id, server access. The
// handlers rely on it: when one starts, m_sessions is set, and m_tableId and m_sessionName have
// their final values. An early return leaves either the untouched reply or a FAILURE status with
// its text.
void RealtimeProfilerData::Dispatch(const qxString& action) {
    struct Row {
        const char* name;
        int (RealtimeProfilerData::*handler)();
    };
    static const Row kActions[] = {
        {"ShowData", &RealtimeProfilerData::ShowData},
        {"SortingColumn", &RealtimeProfilerData::SortingColumn},
        {"GetLockedOrLockingQueryDetails", &RealtimeProfilerData::GetLockedOrLockingQueryDetails},
        {"ExportAsCSV", &RealtimeProfilerData::ExportAsCSV},
        {"ExplainQuery", &RealtimeProfilerData::ExplainQuery},
    };
    const Row* row = nullptr;
    for (const Row& r : kActions)
        if (action.EqualsNoCase(r.name)) row = &r;
    // An unknown action leaves before anything of the reply is set.
    if (!row) return;
    SetContentType(kTextPlain);
    if (!RequireTab(kRealtimeTab)) return;
    m_tableId.SetAs(Param("_sessionid"));
    // The table id becomes part of table names in the SQL, where a value cannot be bound. It must
    // therefore be an id that belongs to this login before any statement is built from it.
    if (!RealTimeProfilerMgr::IsViewerIdOf(m_sessionKey, m_tableId.GetText())) {
        m_status.SetAs("FAILURE");
        m_body.SetAs("Unknown viewer id. Reload the page.");
        return;
    }
    // For a running new session the name is the fixed one, and any _sessionname in the request is
    // ignored.
    m_isNewSession = strcasecmp(Param("_isnewsession"), "true") == 0;
    m_sessionName.SetAs(m_isNewSession ? kNewRealTimeSessionName : Param("_sessionname"));
    if (!ResolveServer()) {
        // The CSV download writes nothing for an unknown server.
        if (row->handler == &RealtimeProfilerData::ExportAsCSV) return;
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("TYPE_PLAIN_TEXT");
        m_body.SetAs("Connection not found");
        return;
    }
    m_known = 1;
    {
        // Asked once per request. The answer decides in the writers below whether a statement's
        // text goes out as recorded or normalised.
        UserMgr users(nullptr, 0);
        m_showLiterals = users.ValidateAction(m_sessionKey, UserMgr::kShowLiterals);
    }
    // For a session in the registry the table id is taken from its record, so the tables named
    // below are the session's and not simply those of the requesting page.
    if (m_sessions->FindSession(m_sessionName.GetText())) m_sessions->GetSessionTableId(m_sessionName.GetText(), m_tableId);
    (this->*row->handler)();
    // A view that wrote nothing answers an empty text, which keeps the envelope valid JSON.
    if (!m_body.GetLength() && m_bodyKind.EqualsNoCase("JSON")) m_bodyKind.Clear();
}

// ---------------------------------------------------------------------------------------------
// The memory connection

int RealtimeProfilerData::PrepareMemoryConnection() {
    // A handler may come here more than once in a request, as EXPLAIN does through its two
    // lookups; later calls use the connection already set up.
    if (m_dbReady) return 1;
    // The reference is kept in a member so that the session record, which owns the database, stays
    // alive for as long as m_db uses it. It must be taken before the database pointer.
    m_held = m_sessions->FindSession(m_sessionName.GetText());
    if (!m_held) return 0;
    qxSQLiteDB* db = m_sessions->GetSessionDb(m_sessionName.GetText());
    if (!db) return 0;
    m_db.UseConnection(*db, m_server.name.GetText());
    // The connection counts as ready even if the file cannot be attached. A statement that needs
    // the file's tables then fails when it is prepared and is logged there.
    m_dbReady = 1;
    AttachSessionFile();
    return 1;
}

// The attachment belongs to the memory database, which is shared, so it is made once per database
// and not once per request. The registry's mark tells whether it was done already.
int RealtimeProfilerData::AttachSessionFile() {
    if (m_sessions->GetSessionAttached(m_sessionName.GetText())) return 1;
    qxSQLiteDB* db = m_sessions->GetSessionDb(m_sessionName.GetText());
    return db && RealTimeProfiler::AttachSessionDb(m_server.name.GetText(), m_sessionName.GetText(), db);
}

// A poll with a timeout of 0, so it never holds the request up. The second test keeps a session
// that has left the registry from counting as busy. The query views ask this between their steps
// and give up early, so the page gets an empty answer rather than a wait.
int RealtimeProfilerData::IsFileBusy() { return m_sessions->WaitSessionEvent(m_sessionName.GetText(), FileBusy, 0) &&
                                                m_sessions->FindSession(m_sessionName.GetText()) != nullptr; }

// For statements run for their effect. On success the statement is still open and the caller must
// finalize it; after a failed step it is finalized here.
int RealtimeProfilerData::ExecuteStatement(sqlite3_stmt** stmt, const char* sql) {
    if (!m_db.Prepare(stmt, sql)) {
        Log(__LINE__, "ExecuteStatement: Unable to prepare SQLite query %s", sql);
        return 0;
    }
    // Step is false for an error only. Whether a row was found or the statement is done must be
    // read from GetLastResult, as the loops below do.
    if (!m_db.Step(stmt, 0)) {
        Log(__LINE__, "ExecuteStatement: Unable to step SQLite query %s", sql);
        m_db.Finalize(stmt);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// ShowData and the summary views

int RealtimeProfilerData::ViewOfType(const char* type, int unknown) {
    static const struct {
        const char* name;
        int view;
    } kTypes[] = {{"Queries", kQueries},         {"OpenTables", kOpenTables},         {"OpenDatabases", kOpenDatabases},
                  {"Users", kUsers},             {"IPs", kIPs},                       {"States", kStates},
                  {"SlowQueries", kSlowQueries}, {"LockedQueries", kLockedQueries}, {"LockedTables", kLockedTables},
                  {"LockingQueries", kLockingQueries}};
    for (const auto& t : kTypes)
        if (IsName(type, t.name)) return t.view;
    // The caller chooses the answer for a missing or unknown type: ShowData passes -1 and shows
    // nothing, SortingColumn passes kQueries and falls back to that view.
    return unknown;
}

// Reads the range, the retrieve-all flag and the sort settings into members. The result is 0 for a
// malformed range, and callers must then not run a ranged view. The sort column is still the
// request's raw text here and must go through ResolveSortColumn before it reaches any SQL.
int RealtimeProfilerData::ReadViewParameters() {
    const char* start = Param("_starttime");
    const char* end = Param("_endtime");
    m_wholeSession = !(*start && *end);
    m_rangeValid = 1;
    // Giving just one end is an error, not an open range: with a start of 100 and no end the empty
    // text fails to parse, so m_rangeValid becomes 0 although m_wholeSession is set. With neither
    // given the range is valid and unused.
    if (*start || *end) m_rangeValid = ParseInt64(start, &m_startTime) && ParseInt64(end, &m_endTime);
    // Anything but "false" means all rows, so a request without the parameter gets the full view.
    m_retrieveAll = strcasecmp(Param("_retrieveall"), "false") != 0;
    // Without a sort column the view sorts as the page first shows it: by the total time.
    const char* sortColumn = Param("_sortcolumn");
    m_sortColumn.SetAs(*sortColumn ? sortColumn : "Total");
    const char* order = Param("_sortorder");
    // The order is pasted into the SQL, so it is reduced to one of two fixed words; anything that
    // is not ASC sorts descending.
    m_sortOrder.SetAs(IsName(order, "ASC") ? "ASC" : "DESC");
    return m_rangeValid;
}

// Answers the page's regular polling: picks the view and hands it to the query views or the
// summary views. It returns 1 in every case; what went wrong shows in the body or in its absence.
int RealtimeProfilerData::ShowData() {
    RealTimeSessionRef session = m_sessions->FindSession(m_sessionName.GetText());
    // A new session has nothing to show until its first tick is stored. The event is polled, not
    // waited for, and the page gets an empty list until then.
    const bool ready =
        session && (!m_isNewSession || m_sessions->WaitSessionEvent(m_sessionName.GetText(), TickRecorded, 0));
    if (!ready) {
        m_bodyKind.SetAs("JSON");
        m_body.SetAs("[]");
        if (session) session->events[DataReaderIdle].Signal();
        return 1;
    }
    // Marks a reader as busy until the signal at the end of this method. Every path from here must
    // reach that signal, which is why the cases below end in break and never in return.
    session->events[DataReaderIdle].Reset();
    ReadViewParameters();
    int64_t last = 0;
    m_lastTimestamp = ParseInt64(Param("_lasttimestamp"), &last) ? last : 0;
    const int view = ViewOfType(Param("_type"), -1);
    switch (view) {
    case kQueries:
    case kSlowQueries:
        // In performance_schema mode the view is written directly. In process-list mode it goes
        // through ShowQueryView, which first checks that the file is free.
        if (m_runningMode == 2) {
            m_bodyKind.SetAs("JSON");
            if (PrepareMemoryConnection() && m_rangeValid) GetAllQueriesDetailsAsJson(view, kJsonOutput, nullptr, "", "");
        } else {
            ShowQueryView(view);
        }
        break;
    case kLockedQueries:
    case kLockingQueries: ShowQueryView(view); break;
    case kUsers:
    case kIPs:
    case kStates:
        // A performance_schema session shows no summary by user, host or state, so the body stays
        // empty.
        if (m_runningMode == 2) break;
        GetDataOfType(view);
        break;
    case kOpenTables:
    case kOpenDatabases:
    case kLockedTables: GetDataOfType(view); break;
    default: break;
    }
    session->events[DataReaderIdle].Signal();
    return 1;
}

// Writes a summary view as a JSON array. It first counts the ticks of the session or range, then
// adds that count to each row, so the two statements must use the same range.
int RealtimeProfilerData::GetDataOfType(int view) {
    if (view == kLockedTables && !m_sessions->GetInnoDbLockInfo()) {
        m_body.SetAs(kNoLockInfo);
        return 1;
    }
    m_bodyKind.SetAs("JSON");
    if (!PrepareMemoryConnection() || !m_rangeValid) return 0;
    const bool ranged = !m_wholeSession;
    sqlite3_stmt* stmt = nullptr;
    // Runs before the view because each row carries the number. If it fails, the count keeps its
    // earlier value and the view is still written.
    const char* countSql = ranged ? kCountRange : kCountAll;
    if (!m_db.Prepare(&stmt, countSql)) {
        Log(__LINE__, "GetCollectionCount: Unable to Prepare SQLite query %s", countSql);
    } else {
        // The range texts used here expect the start first and the end second. The query views use
        // the opposite order, so a text cannot be moved from one group to the other without
        // changing its binding.
        if (ranged) {
            m_db.BindInt64(&stmt, 1, m_startTime);
            m_db.BindInt64(&stmt, 2, m_endTime);
        }
        if (m_db.Step(&stmt, 0) && m_db.GetLastResult() == SQLITE_ROW) m_collectionCount = m_db.GetInt64(&stmt, 0);
        else if (m_db.GetLastResult() != SQLITE_DONE) Log(__LINE__, "GetCollectionCount: Unable to Step SQLite query %s", countSql);
        // The same variable takes the next statement, so the first one must be released here.
        m_db.Finalize(&stmt);
    }
    const char* sql = nullptr;
    switch (view) {
    case kOpenTables: sql = ranged ? kSummaryOpenTablesRange : kSummaryOpenTables; break;
    case kOpenDatabases: sql = ranged ? kSummaryOpenDatabasesRange : kSummaryOpenDatabases; break;
    case kUsers: sql = ranged ? kSummaryUsersRange : kSummaryUsers; break;
    case kIPs: sql = ranged ? kSummaryIPsRange : kSummaryIPs; break;
    case kStates: sql = ranged ? kSummaryStatesRange : kSummaryStates; break;
    // Stands for the locked tables, the one remaining type that ShowData sends here.
    default: sql = ranged ? kSummaryLockedTablesRange : kSummaryLockedTables; break;
    }
    if (!m_db.Prepare(&stmt, sql)) {
        Log(__LINE__, "GetDataOfType: Unable to Prepare SQLite query %s", sql);
        return 0;
    }
    if (ranged) {
        m_db.BindInt64(&stmt, 1, m_startTime);
        m_db.BindInt64(&stmt, 2, m_endTime);
    }
    const int columns = m_db.GetColumnCount(&stmt);
    int rows = 0;
    qxString count;
    count.Sprintf("%lld", static_cast<long long>(m_collectionCount));
    m_body.Clear();
    for (;;) {
        if (!m_db.Step(&stmt, 0)) {
            Log(__LINE__, "GetDataOfType: Unable to Step SQLite query %s", sql);
            break;
        }
        if (m_db.GetLastResult() != SQLITE_ROW) break;
        // The opening bracket is written with the first row, which is why an answer without rows
        // needs its own text after the loop.
        m_body.Append(rows++ ? ", {" : "[{");
        for (int c = 0; c < columns; ++c) AppendMember(m_body, m_db.GetColumnName(&stmt, c), m_db.GetText(&stmt, c), c == 0);
        m_body.Append(",");
        // The comma was just written by hand, so the member is passed as the first one to keep a
        // second comma out.
        AppendMember(m_body, "total_collection", count.GetText(), true);
        m_body.Append("}");
    }
    m_db.Finalize(&stmt);
    if (!columns || !rows) m_body.SetAs("[]");
    else if (m_db.GetLastResult() == SQLITE_DONE) m_body.Append("]");
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Lock details

int RealtimeProfilerData::GetLockedOrLockingQueryDetails() {
    // Parsed before the connection is prepared but reported after it, so a bad crc still gets an
    // empty JSON list. A failed connection leaves the body empty, and Dispatch then answers plain
    // text.
    int64_t crc = 0;
    const bool crcOk = ParseInt64(Param("_crc"), &crc);
    if (!PrepareMemoryConnection()) return 0;
    m_bodyKind.SetAs("JSON");
    if (!crcOk) {
        m_body.SetAs("[]");
        return 0;
    }
    const char* locked = Param("_islocked");
    // The direction must be spelled out: "true" asks for the blockers of a waiting statement,
    // "false" for those waiting on a blocker, and anything else gives an empty list.
    const bool isLocked = IsName(locked, "true");
    if (!isLocked && !IsName(locked, "false")) {
        m_body.SetAs("[]");
        return 0;
    }
    qxString sql;
    const char* id = m_tableId.GetText();
    // Both texts take the viewer's table id three times and then the crc, account and database as
    // bound values, so everything after this line is shared.
    sql.Sprintf(isLocked ? kLockLockedDetails : kLockLockingDetails, id, id, id);
    sqlite3_stmt* stmt = nullptr;
    if (!m_db.Prepare(&stmt, sql)) {
        Log(__LINE__, "GetLockedOrLockingQueryDetails: Unable to Prepare SQLite query %s", sql.GetText());
        m_body.SetAs("[]");
        return 0;
    }
    m_db.BindInt64(&stmt, 1, crc);
    m_db.BindText(&stmt, 2, Param("_userhost"));
    m_db.BindText(&stmt, 3, Param("_db"));
    const int columns = m_db.GetColumnCount(&stmt);
    int rows = 0, written = 0;
    m_body.SetAs("[");
    for (;;) {
        if (!m_db.Step(&stmt, 0)) {
            Log(__LINE__, "GetLockedOrLockingQueryDetails: Unable to Step SQLite query %s", sql.GetText());
            break;
        }
        if (m_db.GetLastResult() != SQLITE_ROW) break;
        ++rows;
        // An aggregate row that counted nothing is not shown. It still counts in rows, so an
        // answer made up of such rows is an empty list and not the message about a missing locking
        // query.
        if (m_db.GetInt64(&stmt, "count") == 0) continue;
        // The comma depends on the rows written, not the rows read: if the first row is skipped,
        // the second must still start without one.
        m_body.Append(written++ ? ", {" : " {");
        for (int c = 0; c < columns; ++c) {
            const char* name = m_db.GetColumnName(&stmt, c);
            const char* value = m_db.GetText(&stmt, c);
            qxString normalised;
            // Without the right to see literals the user gets the normalised statement. The value
            // then points into the local string, which lives until the member has been appended.
            if (IsName(name, "orgquery") && !m_showLiterals && value) {
                NormalizeQuery(value, normalised, GetQueryTruncationLimit());
                value = normalised.GetText();
            }
            AppendMember(m_body, name, value, c == 0);
        }
        m_body.Append("}");
    }
    m_db.Finalize(&stmt);
    // No blocker found for a waiting statement needs an explanation, so the reply becomes a
    // failure with plain text. A blocker that nobody waits for is just an empty list.
    if (!rows && isLocked) {
        m_status.SetAs("FAILURE");
        m_bodyKind.SetAs("TYPE_PLAIN_TEXT");
        m_body.SetAs(kNoLocking);
        return 0;
    }
    m_body.Append("]");
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Query views

int RealtimeProfilerData::ShowQueryView(int view) {
    int64_t last = 0;
    m_lastTimestamp = ParseInt64(Param("_lasttimestamp"), &last) ? last : 0;
    // Without lock information the two lock views answer a plain sentence. It is set before the
    // body is declared JSON, so the text goes out as text.
    if ((view == kLockedQueries || view == kLockingQueries) && !m_sessions->GetInnoDbLockInfo()) {
        m_body.SetAs(kNoLockInfo);
        return 1;
    }
    m_bodyKind.SetAs("JSON");
    if (!PrepareMemoryConnection() || !m_rangeValid) return 0;
    // Leaves with an empty body while the file is in use; Dispatch then drops the JSON kind and
    // the page gets an empty text.
    if (IsFileBusy()) return 0;
    return GetAllQueriesDetailsAsJson(view, kJsonOutput, nullptr, "", "");
}

// Brings the viewer's tables up to date before a process-list or lock view is read. New statements
// are first given their crc in the query table, then the groups of crc, database and account are
// filled from it. The order matters because the group select joins the query table and would miss
// a statement not registered yet. The file is checked between the steps; whatever was stored
// before an early exit is kept, and the next refresh goes on from there.
int RealtimeProfilerData::RefreshIdentities(int view) {
    const char* id = m_tableId.GetText();
    qxString sql;
    sql.Sprintf(view == kQueries ? kNewIdsQueries : view == kSlowQueries ? kNewIdsSlow : kNewIdsLocks, id);
    sqlite3_stmt* rows = nullptr;
    if (IsFileBusy()) return 0;
    if (!m_db.Prepare(&rows, sql)) {
        Log(__LINE__, "SelectNewQueries: Unable to prepare SQLite query %s", sql.GetText());
        return 0;
    }
    if (IsFileBusy()) {
        // The open select would hold its read on the shared database, so it is released on this
        // way out too.
        m_db.Finalize(&rows);
        return 0;
    }
    const int registered = RegisterNewQueries(&rows);
    m_db.Finalize(&rows);
    if (!registered || IsFileBusy()) return 0;
    qxString fill;
    fill.Sprintf(kFillGroups, id);
    // The select is appended to the open INSERT, which makes one statement that moves the groups
    // inside the database.
    fill.AddSprintf(view == kQueries ? kGroupsQueries : view == kSlowQueries ? kGroupsSlow : kGroupsLocks, id);
    sqlite3_stmt* stmt = nullptr;
    const int ok = ExecuteStatement(&stmt, fill.GetText());
    m_db.Finalize(&stmt);
    return ok && !IsFileBusy();
}

// Every new statement of the view gets its identity and its row in query_<table id>; both
// inserts are prepared once for the refresh.
int RealtimeProfilerData::RegisterNewQueries(sqlite3_stmt** rows) {
    sqlite3_stmt* replaced = nullptr;
    sqlite3_stmt* queryTable = nullptr;
    qxString insertQuery;
    insertQuery.Sprintf(kInsertQueryTable, m_tableId.GetText());
    // A failed prepare is logged and leaves the pointer null, and the loop then skips that insert
    // and still does the other.
    if (!m_db.Prepare(&replaced, kInsertReplaced))
        Log(__LINE__, "InsertToReplacedQueryMaster: Unable to prepare SQLite query %s", kInsertReplaced);
    if (!m_db.Prepare(&queryTable, insertQuery))
        Log(__LINE__, "InsertIntoTempQueryTable: Unable to prepare SQLite query %s", insertQuery.GetText());
    qxString text, fingerprint;
    int ok = 1;
    while (m_db.Step(rows, 0) && m_db.GetLastResult() == SQLITE_ROW) {
        const char* query = m_db.GetText(rows, "query");
        if (query) text.SetAs(query);
        const int64_t queryId = m_db.GetInt64(rows, "id");
        fingerprint.Clear();
        // The identity is computed from the statement text, cut at the configured limit; the call
        // also fills fingerprint, which is stored as the readable text of that crc. A changed
        // limit can therefore give a long statement another crc.
        const int64_t crc = ComputeQueryIdentity(text, 0, GetQueryTruncationLimit(), fingerprint);
        if (replaced) {
            m_db.BindInt64(&replaced, 1, crc);
            m_db.BindText(&replaced, 2, fingerprint);
            m_db.Step(&replaced, 0);
            // The insert is reset and used again for the next row; without this the next binding
            // would meet a statement still in use.
            m_db.Reset(&replaced);
        }
        if (queryTable) {
            m_db.BindInt64(&queryTable, 1, queryId);
            m_db.BindInt64(&queryTable, 2, crc);
            m_db.Step(&queryTable, 0);
            m_db.Reset(&queryTable);
        }
        // The rows inserted so far stay. The select for new statements leaves out whatever is
        // already in the query table, so the next refresh takes up the rest.
        if (IsFileBusy()) {
            ok = 0;
            break;
        }
    }
    m_db.Finalize(&replaced);
    m_db.Finalize(&queryTable);
    return ok;
}

// Chooses among the lock, performance_schema and process-list texts, and within the last two among
// ranged, full and newest-only. The order of the arguments must match the placeholders of each
// text, as nothing checks it. The caller binds the range afterwards, the end first, and just when
// m_wholeSession is 0. sortColumn must already be a checked name.
int RealtimeProfilerData::BuildQueryViewSql(int view, const char* sortColumn, qxString& out) {
    const char* id = m_tableId.GetText();
    const char* order = m_sortOrder.GetText();
    // Without a configuration manager a statement counts as slow above 10 seconds.
    const int slow = g_ConfigMgr ? g_ConfigMgr->GetRtSlowQueryTime() : 10;
    const bool ranged = !m_wholeSession;
    if (view == kLockedQueries || view == kLockingQueries) {
        // Both texts want the query table first and the group table second; the same id names
        // both. The tails then follow in SQL order: range, grouping, sort.
        out.Sprintf(view == kLockedQueries ? kLockView7 : kLockView9, id, id);
        if (ranged) out.Append(kLockRange);
        out.Append(kLockGroup);
        out.AddSprintf(kOrderBy, sortColumn, order);
        return 1;
    }
    const bool slowView = view == kSlowQueries;
    if (m_runningMode == 2) {
        if (ranged) {
            if (slowView) out.Sprintf(kPsSlowRange, slow, sortColumn, order);
            else out.Sprintf(kPsQueriesRange, sortColumn, order);
        } else if (m_retrieveAll) {
            out.Sprintf(kPsQueriesAll, slowView ? "temp_slowqueries" : "temp_queries",
                        sortColumn, order);
        } else {
            // The timestamp fills a %d placeholder, which takes an int, so it is converted here.
            out.Sprintf(kPsQueriesNew, slowView ? "temp_slowqueries" : "temp_queries",
                        static_cast<int>(m_lastTimestamp));
        }
        return 1;
    }
    if (ranged) {
        // Here the slow limit sits between the two table ids, because it is tested in the inner
        // select that reads the query table, ahead of the group table.
        if (slowView) out.Sprintf(kPlSlowRange, id, slow, id, sortColumn, order);
        else out.Sprintf(kPlQueriesRange, id, id, sortColumn, order);
    } else if (m_retrieveAll) {
        out.Sprintf(slowView ? kPlSlowAll : kPlQueriesAll, id, id, sortColumn, order);
    } else {
        out.Sprintf(slowView ? kPlSlowNew : kPlQueriesNew, id, id, id);
    }
    return 1;
}

// The sort column is one of the view's own column names (found by preparing the view once);
// column receives the view's spelling. 0 for anything else.
int RealtimeProfilerData::ResolveSortColumn(int view, qxString& column) {
    const char* wanted = m_sortColumn.GetText();
    if (!*wanted) return 0;
    qxString sql;
    // The view is built with id as its sort column, since every view has one. Preparing it is
    // enough to learn the column names; the statement is never run.
    BuildQueryViewSql(view, "id", sql);
    sqlite3_stmt* stmt = nullptr;
    if (!m_db.Prepare(&stmt, sql)) return 0;
    int found = 0;
    for (int c = 0; c < m_db.GetColumnCount(&stmt) && !found; ++c) {
        const char* name = m_db.GetColumnName(&stmt, c);
        // The request's text is only compared, never used: "total" finds "Total", and the view's
        // own spelling goes into the SQL.
        if (name && IsName(name, wanted)) {
            // Copied, because the name belongs to the statement that is finalized below.
            column.SetAs(name);
            found = 1;
        }
    }
    m_db.Finalize(&stmt);
    return found;
}

// Runs a query view from start to end for both outputs: checks the sort column, refreshes the
// identities, prepares, binds, writes each row through WriteQueryRow and marks the aggregates as
// read. For JSON the result goes into m_body; for CSV the caller must pass a string and both
// separators. It returns 0 when nothing or not everything was written, and sets a FAILURE status
// only for an unknown sort column.
int RealtimeProfilerData::GetAllQueriesDetailsAsJson(int view, int outputMode, qxString* csv, const char* separator,
                                                     const char* terminator) {
    m_bodyKind.SetAs("JSON");
    // The newest-only texts have no ORDER BY. They are used when no range is given and
    // retrieve-all is off, and never for the lock views, so just the remaining views need a valid
    // sort column.
    const bool sorted = !m_wholeSession || m_retrieveAll || view == kLockedQueries || view == kLockingQueries;
    qxString column("id"), sql;
    if (sorted && !ResolveSortColumn(view, column)) {
        qxLogError(kSource, __LINE__, -1, m_server.name.GetText(),
                   "GetAllQueriesDetailsAsJson: Unable to Prepare SQLite query: no such sort column");
        m_status.SetAs("FAILURE");
        m_bodyKind.Clear();
        m_body.SetAs(kUnknownSortColumn);
        return 0;
    }
    // Every view of a process-list session (ranged or whole, shown, sorted or exported) reads
    // its statements through their identities: the statements recorded since the last view get
    // theirs first, so a range or a freshly loaded session never misses them.
    if (m_runningMode != 2 && (!RefreshIdentities(view) || IsFileBusy())) return 0;
    BuildQueryViewSql(view, column.GetText(), sql);
    sqlite3_stmt* stmt = nullptr;
    if (!m_db.Prepare(&stmt, sql)) {
        Log(__LINE__, "GetAllQueriesDetailsAsJson: Unable to Prepare SQLite query %s", sql.GetText());
        return 0;
    }
    // Each ranged query text has its upper bound first, so the end is value 1 and the start value
    // 2. Swapped, the test would match almost nothing.
    if (!m_wholeSession) {
        m_db.BindInt64(&stmt, 1, m_endTime);
        m_db.BindInt64(&stmt, 2, m_startTime);
    }
    // The first step comes before any output, so an error here leaves the body empty instead of
    // half a list.
    if (!m_db.Step(&stmt, 0)) {
        Log(__LINE__, "GetAllQueriesDetailsAsJson: Unable to Step SQLite query %s", sql.GetText());
        m_db.Finalize(&stmt);
        return 0;
    }
    if (IsFileBusy()) {
        m_db.Finalize(&stmt);
        return 0;
    }
    const bool json = outputMode == kJsonOutput;
    qxString& out = json ? m_body : *csv;
    std::unique_ptr<qxCsvWriter> csvWriter;
    if (!json) csvWriter.reset(new qxCsvWriter(out, separator, terminator));
    // The bracket or the heading line comes before the first row, so a view without rows still
    // gives a valid list or a file with its headings.
    if (m_db.GetColumnCount(&stmt) > 0) {
        if (json) out.Append("[");
        else WriteCsvHeader(&stmt, *csvWriter);
    }
    // Lives outside the loop on purpose: WriteQueryRow clears it at the first row without a
    // digest, and it stays cleared for the rows that follow.
    int digestFlag = 1;
    int row = 0;
    int ok = 1;
    while (m_db.GetLastResult() == SQLITE_ROW) {
        if (json) out.Append(row ? ", {" : " {");
        ++row;
        qxString example;
        if (m_runningMode != 2 && (view == kQueries || view == kSlowQueries)) {
            const int digestColumn = m_db.GetColumnIndex(&stmt, "digest");
            // In a process-list session a statement with a digest has its raw text in
            // examplequery. An example that is not empty tells WriteQueryRow to take the raw text
            // from there instead of from orgquery.
            if (digestColumn >= 0 && sqlite3_column_type(stmt, digestColumn) != SQLITE_NULL) {
                const char* text = m_db.GetText(&stmt, "examplequery");
                example.SetAs(text ? text : "");
            }
        }
        // On a stop WriteQueryRow has already replaced the body with an empty list, so ok must
        // become 0 to keep the closing bracket off.
        if (!WriteQueryRow(&stmt, view, outputMode, out, csvWriter.get(), digestFlag, example)) {
            ok = 0;
            break;
        }
        if (json) out.Append("}");
        else csvWriter->EndRecord();
        if (!m_db.Step(&stmt, 0)) {
            Log(__LINE__, "GetAllQueriesDetailsAsJson: Unable to Step SQLite query %s", sql.GetText());
            ok = 0;
            break;
        }
    }
    m_db.Finalize(&stmt);
    if (ok && json && m_db.GetColumnCount(&stmt) >= 0) out.Append("]");
    // Must come after the rows are read: both the refresh and the newest-only texts choose by
    // is_read = 0 and would find nothing if the flag were set earlier. The lock views do not use
    // the flag.
    if (m_runningMode != 2 && (view == kQueries || view == kSlowQueries)) ResetQueriesStatusFlag(view);
    return ok;
}

// Writes the columns of the current row. In JSON, one statement becomes up to three members: the
// normalised query, the raw orgquery and the Explain flag that tells the page whether to offer
// EXPLAIN. CSV takes the same columns but follows CsvHeaderOf and FormatCsvValue. It returns 0
// only when the file became busy during JSON output.
int RealtimeProfilerData::WriteQueryRow(sqlite3_stmt** stmt, int view, int outputMode, qxString& out,
                                        qxCsvWriter* csv, int& digestFlag, const qxString& example) {
    const bool json = outputMode == kJsonOutput;
    const bool queryView = view == kQueries || view == kSlowQueries;
    const bool psMode = m_runningMode == 2;
    const int limit = GetQueryTruncationLimit();
    if (psMode && queryView) {
        const char* digest = m_db.GetText(stmt, "digest");
        if (!digest || !*digest) digestFlag = 0;
    }
    // Set when the raw statement is handled at the query column: a performance_schema row without
    // a digest has it in query itself, and a process-list row with an example gets it from there.
    // The orgquery column is then skipped, so that orgquery and Explain are not written twice.
    const bool rawInQuery = queryView && ((psMode && !digestFlag) || (!psMode && example.GetLength()));
    qxString host;
    bool holdHost = false;
    bool first = true;
    const int columns = m_db.GetColumnCount(stmt);
    // Explain and orgquery of one statement text (raw): the flag, and the text itself only for
    // users who may see literals.
    auto writeRaw = [&](const char* raw, const char* explainOn) {
        qxString cut, stripped;
        CutTo(SkipBlanks(raw), limit, cut);
        // The flag can be decided on another text than the one shown. For a process-list row with
        // an example, the example is shown while the query column decides whether it can be
        // explained.
        stripped.SetAs(explainOn ? explainOn : cut.GetText());
        const int explain = IsSelectQuery(stripped, m_is563, 1, static_cast<int>(stripped.GetLength()) + 1);
        qxString shown;
        // The recorded text goes out only to users who may see literals; others get its normalised
        // form under the same name.
        if (m_showLiterals) shown.SetAs(cut);
        else NormalizeQuery(cut.GetText(), shown, limit);
        shown.EscapeJSON();
        shown.EscapeHTML(1);
        out.AddSprintf("%s\"Explain\":\"%d\", \"orgquery\":\"%s\"", first ? "" : ", ", explain, shown.GetText());
        first = false;
    };
    for (int c = 0; c < columns; ++c) {
        // Asked before each column. The partly written body is replaced as a whole, so the page
        // never receives a broken list. A CSV export does not stop here.
        if (json && IsFileBusy()) {
            m_body.SetAs("[]");
            return 0;
        }
        const char* name = m_db.GetColumnName(stmt, c);
        const char* text = m_db.GetText(stmt, c);
        qxString value(text ? text : "");
        // Held back until the user column, so a view must list host before user. Host "web1" and
        // user "app" then become the single value "app@web1".
        if (IsName(name, "host")) {
            host.SetAs(value);
            holdHost = true;
            continue;
        }
        if (IsName(name, "user") && holdHost) value.Append("@").Append(host);
        if (!json) {
            // The same rule that wrote the headings decides here, which keeps the cells under
            // their headings.
            if (!CsvHeaderOf(name)) continue;
            qxString cell;
            if (IsName(name, "query")) cell.SetAs(SkipBlanks(value.GetText()));
            else FormatCsvValue(name, value.GetText(), IsNumberColumn(name), cell);
            csv->Field(cell);
            continue;
        }
        if (IsName(name, "digest")) continue;
        if (IsName(name, "query")) {
            if (rawInQuery) {
                if (psMode) {
                    qxString stripped(SkipBlanks(value.GetText()));
                    IsSelectQuery(stripped, 0, 1, static_cast<int>(stripped.GetLength()) + 1);
                    writeRaw(value.GetText(), nullptr);
                    qxString normalised;
                    NormalizeQuery(stripped.GetText(), normalised, limit);
                    // Without a digest the query column holds the statement as it ran, so it is
                    // normalised here, whatever the user's rights; the raw form has just been
                    // written as orgquery if they allow it.
                    value.SetAs(normalised);
                } else {
                    // Shows the example and decides the Explain flag on the row's query text.
                    writeRaw(example.GetText(), value.GetText());
                }
            }
            value.EscapeJSON();
            value.EscapeHTML(1);
            out.AddSprintf("%s\"query\":\"%s\"", first ? "" : ", ", value.GetText());
            first = false;
            continue;
        }
        if (IsName(name, "orgquery")) {
            if (rawInQuery) continue;
            writeRaw(value.GetText(), nullptr);
            continue;
        }
        if (IsName(name, "examplequery")) continue;
        // The joined value gets the name the other views use for the account, so the page reads
        // one name in every case.
        qxString member(IsName(name, "user") ? "user_host" : name);
        member.EscapeJSON();
        value.EscapeJSON();
        out.AddSprintf("%s\"%s\":\"%s\"", first ? "" : ", ", member.GetText(), value.GetText());
        first = false;
    }
    return 1;
}

void RealtimeProfilerData::WriteCsvHeader(sqlite3_stmt** stmt, qxCsvWriter& csv) {
    // The time cells are this machine's local time; their heading names its zone once, so the
    // cells stay plain times a spreadsheet reads ("First Seen (America/New_York)").
    qxString zone;
    AppendLocalZoneLabel(static_cast<int64_t>(time(nullptr)), zone);
    for (int c = 0; c < m_db.GetColumnCount(stmt); ++c) {
        const char* name = m_db.GetColumnName(stmt, c);
        // A null heading marks a column that is left out; WriteQueryRow skips its cells by the
        // same call.
        const char* header = CsvHeaderOf(name);
        if (!header) continue;
        if (IsName(name, "firstseen") || IsName(name, "lastseen")) {
            qxString text;
            text.Sprintf("%s (%s)", header, zone.GetText());
            csv.Field(text);
        } else {
            csv.Field(header);
        }
    }
    csv.EndRecord();
}

// Turns one database text into a cell for reading: durations, local times and shortened counts,
// and other texts unchanged. The order of the tests matters where a name could fit twice: times
// are settled before isNumber is looked at.
void RealtimeProfilerData::FormatCsvValue(const char* column, const char* value, int isNumber, qxString& out) {
    if (IsName(column, "Total") || IsName(column, "Avg") || IsName(column, "Max")) {
        const double seconds = atof(value);
        // Zero is written plainly and not as a duration. An empty or non-numeric text also reads
        // as 0 and ends up here.
        if (seconds == 0) out.SetAs("0");
        else FormatDuration(seconds, out);
    } else if (IsName(column, "User_Host")) {
        out.SetAs(value);
    } else if (IsName(column, "firstseen") || IsName(column, "lastseen")) {
        // Local time of this machine, whose zone the column's heading names.
        const int64_t seconds = strtoll(value, nullptr, 10);
        FormatLocalTime(seconds, " %b  %d, %y %X", out);
    } else if (IsName(column, "Query")) {
        out.SetAs(SkipBlanks(value));
    } else if (isNumber) {
        // strtoll stops at the decimal point, so a count that SQLite's TOTAL returned as "12.0" is
        // read as 12.
        FormatWithUnits(static_cast<double>(strtoll(value, nullptr, 10)), out, 1000);
    } else {
        out.SetAs(value);
    }
}

// Sets the flag on the whole aggregate table, not just on the rows that were written. A failure is
// logged and does not change the reply.
void RealtimeProfilerData::ResetQueriesStatusFlag(int view) {
    const char* sql =
        view == kQueries ? "UPDATE [temp_aggr_queries] SET is_read = 1" : "UPDATE [temp_aggr_slowqueries] SET is_read = 1";
    sqlite3_stmt* stmt = nullptr;
    if (!m_db.Prepare(&stmt, sql) || !m_db.Step(&stmt, 0))
        Log(__LINE__, "ResetQueriesStatusFlag: Unable to Step SQLite query %s", sql);
    m_db.Finalize(&stmt);
}

// Rewrites a query view in another order. A type that is not one of the four query views falls
// back to the queries view, so the page gets a list rather than an error.
int RealtimeProfilerData::SortingColumn() {
    m_bodyKind.SetAs("JSON");
    if (!PrepareMemoryConnection()) return 0;
    if (!ReadViewParameters()) return 0;
    // Zero makes the newest-only text of a performance_schema session return its rows from the
    // start, should the page ask for it while sorting.
    m_lastTimestamp = 0;
    const int view = ViewOfType(Param("_type"), kQueries);
    return GetAllQueriesDetailsAsJson(view == kQueries || view == kSlowQueries || view == kLockedQueries ||
                                              view == kLockingQueries
                                          ? view
                                          : kQueries,
                                      kJsonOutput, nullptr, "", "");
}

// Builds the whole file in memory and sends it itself instead of through the usual reply. Sorting
// and range come from the same parameters as the view on the page. A malformed range or a type
// without a CSV form gives an empty file.
int RealtimeProfilerData::ExportAsCSV() {
    m_bodyKind.SetAs("JSON");
    if (!PrepareMemoryConnection()) return 0;
    const int rangeOk = ReadViewParameters();
    m_lastTimestamp = 0;
    qxString separator, terminator, file;
    GetCsvSeparators(separator, terminator);
    const int view = ViewOfType(Param("_type"), -1);
    // Only a failure with a status, which means an unknown sort column, goes back as a reply
    // instead of a file.
    if (rangeOk && (view == kQueries || view == kSlowQueries || view == kLockedQueries || view == kLockingQueries) &&
        !GetAllQueriesDetailsAsJson(view, kCsvOutput, &file, separator.GetText(), terminator.GetText()) &&
        m_status.EqualsNoCase("FAILURE"))
        return 0;  // the reason goes in the reply envelope
    qxString name, headers;
    // For a server named db1 and the type Queries the file name starts as "db1_Queries".
    name.Sprintf("%s_%s", m_server.name.GetText(), Param("_type"));
    DispositionHeaders(name.GetText(), ".csv", headers);
    m_request->SendResponse(file.GetText(), static_cast<int>(file.GetLength()), "text/csv", headers.GetText(), 0, -1);
    // The response has gone out, so this flag keeps the usual reply from being sent after it.
    m_replySent = 1;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// EXPLAIN

int RealtimeProfilerData::GetQueryUsingId(const char* id, const char* db, const char* userHost, qxString& out,
                                          const char* tab) {
    // Finds the statement text behind a view row. A malformed id or a row that does not exist
    // gives 1 with an empty text, and 0 means the database failed. The caller therefore has to
    // look at the text and not just at the result.
    out.Clear();
    if (!PrepareMemoryConnection()) return 0;
    const bool psTab = m_runningMode == 2 && atoi(tab) == 1;
    int64_t rowId = 0;
    if (!ParseInt64(id, &rowId)) return 1;
    qxString sql;
    if (psTab) sql.SetAs(kQueryByIdDigest);
    else sql.Sprintf(kQueryById, m_tableId.GetText(), m_tableId.GetText());
    sqlite3_stmt* stmt = nullptr;
    if (!m_db.Prepare(&stmt, sql)) {
        Log(__LINE__, "GetQueryUsingId: Unable to prepare SQLite query %s", sql.GetText());
        return 0;
    }
    m_db.BindInt64(&stmt, 1, rowId);
    m_db.BindText(&stmt, 2, db);
    // The digest text has two placeholders; just the group lookup also needs the account.
    if (!psTab) m_db.BindText(&stmt, 3, userHost);
    if (!m_db.Step(&stmt, 0)) {
        Log(__LINE__, "GetQueryUsingId: Unable to Step SQLite query %s", sql.GetText());
        m_db.Finalize(&stmt);
        return 0;
    }
    if (m_db.GetLastResult() == SQLITE_ROW) {
        const char* query = m_db.GetText(&stmt, "query");
        const char* example = m_db.GetText(&stmt, "examplequery");
        const bool tab1 = atoi(tab) == 1;
        if (psTab) {
            const char* digest = m_db.GetText(&stmt, "digest");
            // With a digest the query column holds the normalised statement, which cannot be run,
            // so the example is taken. Without one the query column is the statement itself.
            out.SetAs(digest && *digest && example ? example : (query ? query : ""));
        } else if (tab1 && example && *example) {
            out.SetAs(example);
        } else {
            out.SetAs(query ? query : "");
        }
    }
    m_db.Finalize(&stmt);
    return 1;
}

// Lists which threads were seen running the row's statements, each with the exact text it ran, the
// latest first and 16 at most. A bad id or a database error leaves the list empty, and
// ExplainQuery then goes on with the stored text.
void RealtimeProfilerData::RecordedThreadsOfRow(const char* id, const char* db, const char* userHost,
                                                std::vector<std::pair<uint64_t, std::string>>& threads) {
    threads.clear();
    int64_t rowId = 0;
    if (!ParseInt64(id, &rowId) || !PrepareMemoryConnection()) return;
    qxString sql;
    sql.Sprintf(kThreadsOfRow, m_tableId.GetText(), m_tableId.GetText());
    sqlite3_stmt* stmt = nullptr;
    if (!m_db.Prepare(&stmt, sql)) {
        Log(__LINE__, "RecordedThreadsOfRow: Unable to prepare SQLite query %s", sql.GetText());
        return;
    }
    m_db.BindInt64(&stmt, 1, rowId);
    m_db.BindText(&stmt, 2, db);
    m_db.BindText(&stmt, 3, userHost);
    while (m_db.Step(&stmt, 0) && m_db.GetLastResult() == SQLITE_ROW) {
        const int64_t thread = m_db.GetInt64(&stmt, 0);
        const char* query = m_db.GetText(&stmt, 1);
        // Rows without a usable thread id or text are dropped. The text is copied into the pair,
        // because the next step replaces the statement's buffer.
        if (thread > 0 && query) threads.emplace_back(static_cast<uint64_t>(thread), query);
    }
    m_db.Finalize(&stmt);
}

// Asks the server for the plan of a statement that is still running. It returns 1 with the plan in
// the body, 0 for a final refusal or failure with the status set, and -1 when no thread gave an
// answer, so the caller should try the stored text. The threads are tried in the order given, and
// the first one that still runs the row's statement decides.
int RealtimeProfilerData::ExplainRecordedThread(const std::vector<std::pair<uint64_t, std::string>>& threads,
                                                const char* db, const char* account,
                                                const QueryExplainOptions& options) {
    qxMysql mysql(m_server.name.GetText(), 0);
    qxString failure;
    if (!ConnectForExplain(mysql, m_server, options, failure)) return -1;
    for (const auto& recorded : threads) {
        qxString running, database, user, refusal;
        const char* refused = ProcessListMgr::ReadThreadStatement(mysql, recorded.first, running, database, user, refusal);
        // The result has three forms: null when the thread could not be read at all, an empty text
        // when it was read, and otherwise a reason. Null ends the attempt; a reason just moves on
        // to the next thread.
        if (!refused) return -1;
        qxString statement;
        // The recorded text may hold several statements, so it is reduced to its first before it
        // is compared with what the thread runs now.
        FirstStatement(recorded.second.c_str(), statement);
        // Another statement now (or none), or another database or account: not this row's.
        if (*refused || running.Compare(statement.GetText()) != 0 || database.Compare(db) != 0 ||
            user.Compare(account) != 0)
            continue;
        // The process-list page's filter in front: a statement we read as the server does, of
        // the kinds explained, naming none of the server's own schemas, whose account the server
        // confirms may read what it names.
        qxString text;
        const char* filtered = ExplainRefusal(running.GetText(), options.allowDataChanging, text);
        if (!*filtered) filtered = SystemSchemaRefusal("", database.GetText());
        // Needs the text that ExplainRefusal filled in, so it has to come last. Each check runs
        // only while the earlier ones have found nothing to refuse.
        if (!*filtered) filtered = ConfirmAccountMayRead(mysql, user.GetText(), database.GetText(), text.GetText());
        if (*filtered) {
            m_status.SetAs("FAILURE");
            RefuseExplain(m_server, options, filtered, m_body);
            // Returns 0 and not -1: with -1 the caller would go on to explain the same refused
            // statement from its stored text.
            return 0;
        }
        qxString plan;
        const QueryExplainResult result = ExplainRunningThread(mysql, m_server, recorded.first, options, plan);
        if (result == QueryExplainResult::Refused) return -1;  // no plan to show (yet, or any more)
        if (result == QueryExplainResult::Failed) {
            m_status.SetAs("FAILURE");
            // After a failure plan holds the server's message, not a plan.
            m_body.SetAs(plan);
            return 0;
        }
        // The plan is the row's statement's only while the thread still runs it.
        qxString again, againDatabase, againUser, againRefusal;
        refused = ProcessListMgr::ReadThreadStatement(mysql, recorded.first, again, againDatabase, againUser, againRefusal);
        // The thread may have moved on between the check and the plan. Statement, database and
        // account must all be unchanged, or the plan is dropped as belonging to something else.
        if (!refused || *refused || again.Compare(running.GetText()) != 0 ||
            againDatabase.Compare(database.GetText()) != 0 || againUser.Compare(user.GetText()) != 0)
            return -1;
        m_body.SetAs(plan);
        if (result == QueryExplainResult::Json) m_bodyKind.SetAs("JSON");
        return 1;
    }
    // Reached when none of the threads still runs the row's statement.
    return -1;
}

// Handles the EXPLAIN request in stages: refuse a performance_schema session, find the statement,
// require a known account, try the threads seen running it, and at last explain the stored text.
// The account must be set in the options before either way of explaining, as both check the right
// to read against it.
int RealtimeProfilerData::ExplainQuery() {
    QueryExplainOptions options;
    // MySQL explains INSERT, UPDATE, DELETE and REPLACE from 5.6.3 on; on an older server just
    // SELECT statements pass.
    options.allowDataChanging = m_is563;
    options.logSource = kSource;
    // Performance Schema keeps the statements the server refused, and a digest's example may be
    // any account's: never explained.
    if (m_runningMode == 2) {
        m_status.SetAs("FAILURE");
        RefuseExplain(m_server, options, kExplainPerformanceSchema, m_body);
        return 0;
    }
    qxString text;
    // The result is not looked at, because a database error and an unknown row both leave the text
    // empty and get the same answer.
    GetQueryUsingId(Param("_id"), Param("_db"), Param("_userhost"), text, Param("_tab"));
    if (!text.GetLength()) {
        qxLogError(kSource, __LINE__, -1, m_server.name.GetText(), "ExplainQuery: Query Not Found");
        m_status.SetAs("FAILURE");
        m_body.SetAs("Query Not Found");
        return 0;
    }
    qxString first;
    // Just the first statement of the text is explained, so nothing after a separator reaches the
    // server.
    FirstStatement(text.GetText(), first);
    // The process list shows a statement before the server has checked its privileges: it is
    // explained only when the server confirms that its account (the row's user and host, which
    // found the row) may read what it names.
    qxString account;
    AccountUserOf(Param("_userhost"), account);
    // Without a user name there is no account whose rights could be checked, so the request is
    // refused here.
    if (!account.GetLength()) {
        m_status.SetAs("FAILURE");
        RefuseExplain(m_server, options, kExplainThreadAccountUnknown, m_body);
        return 0;
    }
    options.account = account.GetText();
    // A statement that a thread the recording saw still runs is asked of the server by that
    // thread (nothing of it is sent again); any other is a stored statement.
    std::vector<std::pair<uint64_t, std::string>> threads;
    RecordedThreadsOfRow(Param("_id"), Param("_db"), Param("_userhost"), threads);
    if (!threads.empty()) {
        const int done = ExplainRecordedThread(threads, Param("_db"), account.GetText(), options);
        if (done >= 0) return done;
        // The attempt may have left a partial reply, and the stored text has to start with an
        // empty one.
        m_body.Clear();
        m_status.Clear();
        m_bodyKind.Clear();
    }
    // The body receives either the plan or the reason there is none; the result tells which, and
    // whether the plan is JSON or plain text.
    switch (ExplainStatement(m_server, Param("_db"), first.GetText(), options, m_body)) {
    case QueryExplainResult::Json: m_bodyKind.SetAs("JSON"); return 1;
    case QueryExplainResult::Text: return 1;
    default: m_status.SetAs("FAILURE"); return 0;
    }
}
