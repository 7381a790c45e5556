// Folding slow-log and general-log entries into the fill table: the edge cases of the fold as
// tables, both ways of writing (each entry at once, and the in-memory map flushed at the end),
// failures, and secrets that never reach a column.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "querylog/populatefromgeneralquerylog.h"
#include "querylog/populatefromslowquerylog.h"
#include "src/qxlogger.h"
#include "src/qxnormalize.h"
#include "tests/common/testenv.h"
#include "tests/querylog/querylog_test_util.h"

namespace {

using qltest::Page;

// Feeds hand-filled log entries to the slow-log and general-log sources and reads the resulting
// table back with SQL, so no log file or server is involved. Each test makes a page with a fill
// table, points a source at that page's work database and table name, sets a filter, fills the
// source's own entry and folds it. FinishFold has to come before the table is read, because
// entries may still be held in memory until then. The flush limit decides when rows are written
// and must not change what they contain.
class Fold : public qltest::WorkDbFixture {
protected:
    // A fresh fill table "f1" in session A.
    std::unique_ptr<Page> NewTable(const char* action, int include) {
        // The page parameter has to agree with the filter's includeUserHost: tests that group by
        // account set both, the others neither.
        auto page = std::make_unique<Page>(std::string("_sessionid=f1") + (include ? "&_includeuserhostinfo=true" : ""),
                                           "A");
        page->MakeFillTable(action);
        return page;
    }
};

// One slow-log entry as a table row. In lockTime and the row counts, -1 stands for a value the log
// did not report, which differs from a reported 0.
struct Slow {
    int64_t time;
    const char* query;
    const char* db;
    const char* user;
    double queryTime, lockTime;
    int64_t rowsSent, rowsExamined, rowsAffected;
    int mergePasses;  // -1: the entry had no plan fields
};

// Fills the source's single entry anew for each element and folds it, using the same text as query
// and as example. It does not call FinishFold, so the caller must. A failed ASSERT_TRUE here
// returns from this helper only, and the calling test goes on.
void FoldSlow(PopulateFromSlowQueryLog& source, const AnalyzerFilter& filter, const std::vector<Slow>& entries) {
    for (const Slow& e : entries) {
        SlowLogEntry& entry = source.Entry();
        // Entry() hands out the same object each time. Without the reset, an entry with
        // mergePasses -1, which skips the plan block below, could keep the plan values of the one
        // before it.
        entry.Reset();
        entry.entryTime.Sprintf("%lld", static_cast<long long>(e.time));
        entry.db.SetAs(e.db);
        entry.userHost.SetAs(e.user);
        entry.exampleQuery.SetAs(e.query);
        entry.queryTime = e.queryTime;
        entry.lockTime = e.lockTime;
        entry.rowsSent = e.rowsSent;
        entry.rowsExamined = e.rowsExamined;
        entry.rowsAffected = e.rowsAffected;
        // Zero counts as a plan with no merge passes, and only a negative value leaves the plan
        // out. Every flag is zeroed first, so that file sort and merge passes are the only ones
        // that can be nonzero.
        if (e.mergePasses >= 0) {
            for (int& p : entry.plan) p = 0;
            entry.plan[SlowLogEntry::kFileSort] = 1;
            entry.plan[SlowLogEntry::kMergePasses] = e.mergePasses;
        }
        ASSERT_TRUE(source.UpdateOrInsertIntoSQLite(qxString(e.query), filter)) << source.GetErrorText();
    }
}

const char* const kU1 = "app[app] @ web [10.0.0.1]";
const char* const kU2 = "ops[ops] @ web [10.0.0.2]";

// Entries of every edge case together: the rows they give are checked column by column below.
const std::vector<Slow> kSlowEntries = {
    // Letter case only: one row, times summed, the larger maximum; newest first.
    {300, "SELECT * FROM t WHERE a = ?", "a", kU1, 2.0, 0.000123, 5, 50, -1, -1},
    {100, "select * from t where a = ?", "a", kU2, 3.5, 0.5, -1, 10, 4, -1},
    {200, "SELECT * FROM T WHERE A = ?", "a", kU1, 1.0, -1, 1, -1, -1, -1},
    // The same text under another database is its own row.
    {150, "SELECT * FROM t WHERE a = ?", "b", kU1, 7.0, 0.25, 2, 2, 3, -1},
    // Plan fields: flags and merge passes; a first entry without rows affected.
    {120, "UPDATE t SET x = ?", "a", kU1, 1.0, 0.0, 0, 9, -1, 2},
    {130, "UPDATE t SET x = ?", "a", kU2, 1.0, 0.0, 0, 1, 6, 3},
};

TEST_F(Fold, SlowLogEdgeCasesBothWays) {
    // Each entry at once, past a flush limit of two keys, and once at the end.
    std::string dumps[3];
    // The six entries have three identities when accounts are ignored. A limit of 2 is therefore
    // exceeded partway through and later entries meet rows already written, while 100000 is never
    // reached and leaves all writing to FinishFold.
    for (int way = 0; way < 3; ++way) {
        auto page = NewTable("ParseSQLog", 0);
        PopulateFromSlowQueryLog source;
        source.SetTargetDb(&(*page)->GetWorkDb());
        source.SetWorkTableName(qxString("f1"));
        source.SetFlushKeys(way == 0 ? 0 : way == 1 ? 2 : 100000);
        AnalyzerFilter filter;
        filter.noTimeLimit = 1;
        FoldSlow(source, filter, kSlowEntries);
        ASSERT_TRUE(source.FinishFold(filter)) << source.GetErrorText();
        dumps[way] = page->Dump("f1");

        // Identity is the query text without regard to letter case, plus the database: three
        // SELECTs under "a", one under "b" and two UPDATEs make three rows.
        EXPECT_EQ("3", page->Value("SELECT COUNT(*) FROM f1"));
        const std::string a = " FROM f1 WHERE Query = 'SELECT * FROM t WHERE a = ?' AND Db = 'a'";
        EXPECT_EQ("3", page->Value("SELECT Count" + a));
        // Despite its name, the column holds a running sum in this table: 2.0 + 3.5 + 1.0 = 6.5.
        EXPECT_EQ("6.5", page->Value("SELECT Average_Time" + a));
        EXPECT_EQ("3.5", page->Value("SELECT Max_Time" + a));
        // Unreported values are left out of the sums instead of being added as -1: lock time is
        // 0.000123 + 0.5, rows sent 5 + 1, rows examined 50 + 10.
        EXPECT_EQ("0.500123", page->Value("SELECT Lock_time" + a));
        EXPECT_EQ("6", page->Value("SELECT Average_Rows_Sent" + a));
        EXPECT_EQ("60", page->Value("SELECT Average_Rows_Examined" + a));
        EXPECT_EQ("4", page->Value("SELECT rows_affected" + a));  // "not reported" gave way
        // The entries arrive as 300, 100, 200, so the two times have to be the minimum and
        // maximum, not the first and last to arrive.
        EXPECT_EQ("100", page->Value("SELECT First_Seen" + a));
        EXPECT_EQ("300", page->Value("SELECT Last_Seen" + a));
        EXPECT_EQ("", page->Value("SELECT is_file_sort" + a));  // no plan fields: NULL
        EXPECT_EQ("", page->Value("SELECT merge_passes" + a));
        // The row covers both accounts but shows one, here that of the entry at 300, which is both
        // the first folded and the newest.
        EXPECT_EQ(kU1, page->Value("SELECT User_Host" + a));
        const std::string b = " FROM f1 WHERE Db = 'b'";
        EXPECT_EQ("1", page->Value("SELECT Count" + b));
        EXPECT_EQ("7", page->Value("SELECT Average_Time" + b));  // INTEGER affinity keeps whole reals as integers
        const std::string u = " FROM f1 WHERE Query = 'UPDATE t SET x = ?'";
        // Merge passes add up, 2 + 3 = 5, while the file sort flag stays 1 after two entries that
        // both set it. Rows affected starts as unreported and takes the 6 of the second entry.
        EXPECT_EQ("2", page->Value("SELECT Count" + u));
        EXPECT_EQ("1", page->Value("SELECT is_file_sort" + u));
        EXPECT_EQ("5", page->Value("SELECT merge_passes" + u));
        EXPECT_EQ("6", page->Value("SELECT rows_affected" + u));
    }
    EXPECT_EQ(dumps[0], dumps[1]) << "flushes past the limit give the table of per-entry folding";
    EXPECT_EQ(dumps[0], dumps[2]) << "one flush at the end gives the table of per-entry folding";
}

TEST_F(Fold, SlowLogGroupsByUserAndHost) {
    auto page = NewTable("ParseSQLog", 1);
    PopulateFromSlowQueryLog source;
    source.SetTargetDb(&(*page)->GetWorkDb());
    source.SetWorkTableName(qxString("f1"));
    AnalyzerFilter filter;
    filter.noTimeLimit = 1;
    filter.includeUserHost = 1;
    FoldSlow(source, filter, kSlowEntries);
    ASSERT_TRUE(source.FinishFold(filter));
    // With the account in the identity, the three SELECTs under "a" split in two: the entries at
    // 300 and 200 belong to kU1, the one at 100 to kU2.
    EXPECT_EQ("2", page->Value("SELECT Count FROM f1 WHERE Db = 'a' AND User_Host = '" + std::string(kU1) +
                               "' AND Query LIKE 'SELECT%'"));
    // This account's only SELECT was written in lower case. SQLite's LIKE ignores ASCII case by
    // default, so the pattern still matches it and keeps out the account's UPDATE row.
    EXPECT_EQ("1", page->Value("SELECT Count FROM f1 WHERE Db = 'a' AND User_Host = '" + std::string(kU2) +
                               "' AND Query LIKE 'SELECT%'"));
}

TEST_F(Fold, TimeFrameBoundsAreInclusive) {
    // The frame is 100 to 200. An empty count means that no row was stored at all, and inFrame is
    // a flag, not a counter: two entries inside still give 1. The last case repeats times outside
    // the frame with the limit switched off, and both are counted.
    const struct {
        int noTimeLimit;
        std::vector<int64_t> times;
        const char* count;
        int inFrame;
    } cases[] = {
        {0, {100, 200}, "2", 1}, {0, {99, 201}, "", 0}, {0, {99, 150}, "1", 1}, {1, {99, 201}, "2", 1},
    };
    for (const auto& c : cases) {
        auto page = NewTable("ParseSQLog", 0);
        PopulateFromSlowQueryLog slow;
        slow.SetTargetDb(&(*page)->GetWorkDb());
        slow.SetWorkTableName(qxString("f1"));
        AnalyzerFilter filter;
        filter.noTimeLimit = c.noTimeLimit;
        filter.startTime.SetAs("100");
        filter.endTime.SetAs("200");
        std::vector<Slow> entries;
        // All entries share one text, so whatever passes the filter ends up in the Count of a
        // single row.
        for (int64_t t : c.times) entries.push_back({t, "SELECT ?", "", kU1, 1.0, 0, 0, 0, 0, -1});
        FoldSlow(slow, filter, entries);
        ASSERT_TRUE(slow.FinishFold(filter));
        EXPECT_EQ(c.count, page->Value("SELECT Count FROM f1")) << c.times[0];
        EXPECT_EQ(c.inFrame, slow.GetInTimeFrame()) << c.times[0];

        // The general log keeps the same bounds.
        auto general = NewTable("ParseGQLog", 0);
        PopulateFromGeneralQueryLog gen;
        gen.SetTargetDb(&(*general)->GetWorkDb());
        gen.SetWorkTableName(qxString("f1"));
        for (int64_t t : c.times) {
            gen.Entry().entryTime.Sprintf("%lld", static_cast<long long>(t));
            gen.Entry().statement.SetAs("SELECT ?");
            // An entry outside the frame is skipped and still returns true; false is kept for
            // failures.
            ASSERT_TRUE(gen.InsertOrCount(filter));
        }
        ASSERT_TRUE(gen.FinishFold(filter));
        EXPECT_EQ(c.count, general->Value("SELECT Count FROM f1")) << c.times[0];
        EXPECT_EQ(c.inFrame, gen.GetInTimeFrame());
    }
}

TEST_F(Fold, GeneralLogCountsPerIdentity) {
    for (int include = 0; include < 2; ++include) {
        for (size_t flushKeys : {size_t(0), size_t(100000)}) {
            SCOPED_TRACE("include " + std::to_string(include) + " flush " + std::to_string(flushKeys));
            auto page = NewTable("ParseGQLog", include);
            PopulateFromGeneralQueryLog source;
            source.SetTargetDb(&(*page)->GetWorkDb());
            source.SetWorkTableName(qxString("f1"));
            source.SetFlushKeys(flushKeys);
            AnalyzerFilter filter;
            filter.noTimeLimit = 1;
            filter.includeUserHost = include;
            const struct {
                int64_t time;
                const char* user;
                const char* query;
            } entries[] = {{500, kU1, "SELECT 1"}, {400, kU2, "select 1"}, {600, kU1, "SELECT 1"}};
            for (const auto& e : entries) {
                // Every field this test uses is overwritten on each pass, so the entry needs no
                // reset between statements.
                source.Entry().entryTime.Sprintf("%lld", static_cast<long long>(e.time));
                source.Entry().userHost.SetAs(e.user);
                source.Entry().statement.SetAs(e.query);
                source.Entry().exampleQuery.SetAs(e.query);
                ASSERT_TRUE(source.InsertOrCount(filter));
            }
            ASSERT_TRUE(source.FinishFold(filter));
            // By account, the entries at 500 and 600 fold into one row and the one at 400 stands
            // alone. Without accounts all three fold together, and the later time 600 does not
            // move Last_Seen, unlike in the slow log, where the newest time wins.
            if (include) {
                EXPECT_EQ("2", page->Value("SELECT Count FROM f1 WHERE User_Host = '" + std::string(kU1) + "'"));
                EXPECT_EQ("1", page->Value("SELECT Count FROM f1 WHERE User_Host = '" + std::string(kU2) + "'"));
            } else {
                EXPECT_EQ("3", page->Value("SELECT Count FROM f1"));
                EXPECT_EQ("500", page->Value("SELECT Last_Seen FROM f1"));  // the first entry's time
                EXPECT_EQ("SELECT 1", page->Value("SELECT ExampleQuery FROM f1"));
            }
        }
    }
}

TEST_F(Fold, AFailedWriteStopsTheFold) {
    qxLogger log("test");
    const std::string logPath = ConfigDir() + "/fold.log";
    log.SetPath(logPath.c_str());
    g_MainLog = &log;
    auto page = NewTable("ParseSQLog", 0);
    PopulateFromSlowQueryLog slow;
    slow.SetServerName(qxString("db-7"));
    slow.SetTargetDb(&(*page)->GetWorkDb());
    slow.SetWorkTableName(qxString("f1"));
    // With a limit of 0 each entry is written at once, so the failure shows in the call that folds
    // the entry and not later in FinishFold.
    slow.SetFlushKeys(0);
    AnalyzerFilter filter;
    filter.noTimeLimit = 1;
    // This first fold succeeds, which shows the setup is sound and ties the later failure to the
    // dropped table.
    FoldSlow(slow, filter, {{1, "SELECT 1", "", kU1, 1, 0, 0, 0, 0, -1}});
    ASSERT_TRUE(page->Exec("DROP TABLE f1"));
    slow.Entry().entryTime.SetAs("2");
    EXPECT_FALSE(slow.UpdateOrInsertIntoSQLite(qxString("SELECT 2"), filter));
    EXPECT_NE(std::string::npos, std::string(slow.GetErrorText()).find("no such table")) << slow.GetErrorText();
    g_MainLog = nullptr;
    const std::string logged = qvtest::ReadFile(logPath);
    // The logged line has to identify the source, the server given to SetServerName, and the
    // failing step along with SQLite's own reason. The error text above is checked for the reason
    // only.
    EXPECT_NE(std::string::npos, logged.find("populatefromslowquerylog")) << logged;
    EXPECT_NE(std::string::npos, logged.find("db-7")) << logged;
    EXPECT_NE(std::string::npos, logged.find("ErrCode:-1")) << logged;
    EXPECT_NE(std::string::npos, logged.find("ErrMsg:UpdateOrInsertIntoSQLite: Unable to execute SQLite statement -- "))
        << logged;
    EXPECT_NE(std::string::npos, logged.find("no such table: f1")) << logged;

    // The general-log source writes to the same dropped table, and only its return value and error
    // text are checked.
    PopulateFromGeneralQueryLog gen;
    gen.SetTargetDb(&(*page)->GetWorkDb());
    gen.SetWorkTableName(qxString("f1"));
    gen.SetFlushKeys(0);
    gen.Entry().entryTime.SetAs("1");
    gen.Entry().statement.SetAs("SELECT 1");
    EXPECT_FALSE(gen.InsertOrCount(filter));
    EXPECT_NE(std::string::npos, std::string(gen.GetErrorText()).find("no such table")) << gen.GetErrorText();
}

TEST_F(Fold, SecretsNeverReachAColumn) {
    const char* statements[] = {"CREATE USER 'u'@'%' IDENTIFIED BY 'Secr3t!'",
                                "SET PASSWORD FOR u = PASSWORD('Secr3t!')",
                                "GRANT SELECT ON *.* TO u IDENTIFIED BY 'Secr3t!'"};
    // With keep at 0 the query is normalized before folding; with 1 the raw statement is passed
    // in, so the fold itself must keep the password out of the query column. The example text is
    // raw in both passes.
    for (int keep = 0; keep < 2; ++keep) {
        auto page = NewTable("ParseSQLog", 0);
        PopulateFromSlowQueryLog slow;
        slow.SetTargetDb(&(*page)->GetWorkDb());
        slow.SetWorkTableName(qxString("f1"));
        AnalyzerFilter filter;
        filter.noTimeLimit = 1;
        for (const char* s : statements) {
            qxString query;
            if (keep)
                query.SetAs(s);
            else
                NormalizeQuery(s, strlen(s), query, 10000);
            slow.Entry().Reset();
            slow.Entry().entryTime.SetAs("1");
            slow.Entry().exampleQuery.SetAs(s);
            ASSERT_TRUE(slow.UpdateOrInsertIntoSQLite(query, filter));
        }
        ASSERT_TRUE(slow.FinishFold(filter));
        // The row count comes first because a search for the password would also find nothing in a
        // table whose statements had been dropped. The dump then covers the whole table, not just
        // the text columns.
        EXPECT_EQ("3", page->Value("SELECT COUNT(*) FROM f1"));
        EXPECT_EQ(std::string::npos, page->Dump("f1").find("Secr3t!")) << page->Dump("f1");

        auto general = NewTable("ParseGQLog", 0);
        PopulateFromGeneralQueryLog gen;
        gen.SetTargetDb(&(*general)->GetWorkDb());
        gen.SetWorkTableName(qxString("f1"));
        for (const char* s : statements) {
            gen.Entry().entryTime.SetAs("1");
            // This source receives both statement and example raw, so nothing outside the fold has
            // removed the password beforehand.
            gen.Entry().statement.SetAs(s);
            gen.Entry().exampleQuery.SetAs(s);
            ASSERT_TRUE(gen.InsertOrCount(filter));
        }
        ASSERT_TRUE(gen.FinishFold(filter));
        EXPECT_EQ("3", general->Value("SELECT COUNT(*) FROM f1"));
        EXPECT_EQ(std::string::npos, general->Dump("f1").find("Secr3t!"));
    }
}

}  // namespace
