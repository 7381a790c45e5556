// The query analyzer's work database: one connection per web session in its analyzer slot, the
// two table layouts with their keys, checked identifiers, totals, pages and result statements.
#include "querylog/showproblemsql.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/querylog/querylog_test_util.h"

namespace {

using qltest::Page;

// Both fixtures add nothing to the shared base; the two names only sort the tests into separate
// suites, so a change to the base's setup reaches every test here.
class WorkDb : public qltest::WorkDbFixture {};
class WorkDbFigures : public qltest::WorkDbFixture {};

// The pages sit in unique_ptrs so that the test can end each request at a chosen point. Destroying
// a Page drops its hold on the session's connection, which the closing checks depend on.
TEST_F(WorkDb, OneConnectionPerSessionClosedWithTheSession) {
    auto a1 = std::make_unique<Page>("_sessionid=run1", "A");
    ASSERT_EQ(1, (*a1)->AttachWorkDb());
    struct stat st {};
    ASSERT_EQ(0, stat((ConfigDir() + "/loganalyzer").c_str(), &st));
    // The mask strips the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    // 0 is OFF in SQLite: writes are not synced to disk, so a power loss can cost the file's
    // contents. That fits work data, not data that must last.
    EXPECT_EQ("0", a1->Value("PRAGMA synchronous"));
    ASSERT_EQ(1, (*a1)->SetWorkTableName());
    ASSERT_EQ(1, (*a1)->CreateFillTable(qxString("ParseSQLog"), 0));

    // The session's next request takes the same connection; another session has its own and
    // does not see the first one's tables under the same task key.
    auto a2 = std::make_unique<Page>("_sessionid=run1", "A");
    ASSERT_EQ(1, (*a2)->AttachWorkDb());
    // Equal handles mean one shared sqlite3 connection. Temporary tables are visible only on the
    // connection that made them, so a later request finds this session's tables only if it gets
    // the same handle.
    EXPECT_EQ((*a1)->GetWorkDb().GetHandle(), (*a2)->GetWorkDb().GetHandle());
    Page b("_sessionid=run1", "B");
    ASSERT_EQ(1, b->AttachWorkDb());
    EXPECT_NE((*a1)->GetWorkDb().GetHandle(), b->GetWorkDb().GetHandle());
    // The work table carries the task key as its name and is registered in sqlite_temp_master.
    // Session B uses the same key without a clash because each connection has its own temp schema.
    EXPECT_EQ("1", a2->Value("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'run1'"));
    EXPECT_EQ("0", b.Value("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'run1'"));
    // The main schema stays empty: work tables are temporary and never become part of the
    // loganalyzer file, which all sessions have in common.
    EXPECT_EQ("0", a2->Value("SELECT COUNT(*) FROM sqlite_master"));

    // Removing the session leaves the connection to the requests that still hold it; the last
    // one closes it.
    std::weak_ptr<qxSQLiteDB> slot = g_SessionMgr->GetSessionSlot(qxString("A"), SessionMgr::kAnalyzerSlot);
    a2.reset();
    ASSERT_EQ(1, g_SessionMgr->RemoveSession(qxString("A")));
    // The weak_ptr watches the connection without owning it, so expired() turns true exactly when
    // the last shared owner lets go. Here the session and a2 are gone, and a1 alone keeps it open.
    EXPECT_FALSE(slot.expired());
    EXPECT_EQ("1", a1->Value("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'run1'"));
    a1.reset();
    EXPECT_TRUE(slot.expired());
}

// name type notnull default pk, one line per column.
std::string TableInfo(Page& page, const std::string& table) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    const std::string sql = "PRAGMA table_info([" + table + "])";
    // A failed prepare returns "?", which can match no expected layout, while a table that does
    // not exist prepares well and gives an empty string. SQLite leaves stmt null on failure, so
    // there is nothing to finalize.
    if (sqlite3_prepare_v2(page->GetWorkDb().GetHandle(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "?";
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 1; i <= 5; ++i) {
            // A column without a default gives a null pointer, written as "-". An empty-string
            // default comes back as the SQL text '' with its quotes, so the two cases stay
            // distinct.
            const unsigned char* t = sqlite3_column_text(stmt, i);
            out += (i > 1 ? " " : "") + std::string(t ? reinterpret_cast<const char*>(t) : "-");
        }
        out += "\n";
    }
    sqlite3_finalize(stmt);
    return out;
}

// Turns the column list into the text TableInfo gives. With the user host in the key, "User_Host
// TEXT 0 - 0" becomes "User_Host TEXT 0 - 3", the third key column after CRC and Db. The loop
// copies each string, so the caller's list is unchanged, and replacing one character works because
// pk is a single digit at the end.
std::string Expected(const std::vector<std::string>& columns, bool userHostKey) {
    std::string out;
    for (std::string c : columns) {
        const std::string name = c.substr(0, c.find(' '));
        if (userHostKey && name == "User_Host") c.back() = '3';
        out += c + "\n";
    }
    return out;
}

// Creates both tables for each parse mode and compares every column, in order, with a literal
// list. Adding, renaming or moving a column in the product code means changing the matching list
// here.
TEST_F(WorkDb, LayoutsAndKeys) {
    // Layout Q, used for parsed logs and for sniffer mode 1. Db is NOT NULL with '' as its
    // default, so a row inserted without a schema still has a definite key value; SQLite treats
    // NULLs in a unique key as different from each other.
    const std::vector<std::string> q = {
        "CRC INTEGER 1 0 1", "Snapshot_Query_Id INTEGER 0 - 0", "User_Host TEXT 0 - 0", "Count INTEGER 0 - 0",
        "First_Seen INTEGER 0 - 0", "Last_Seen INTEGER 0 - 0", "Max_Time INTEGER 0 - 0", "Min_Time INTEGER 0 - 0",
        "Connection_Id INTEGER 0 0 0", "Average_Time INTEGER 0 - 0", "Query TEXT 0 - 0", "ExampleQuery TEXT 0 - 0",
        "IsExplain INTEGER 0 0 0", "Average_Rows_Sent INTEGER 0 - 0", "Average_Rows_Examined INTEGER 0 - 0",
        "Lock_time INTEGER 0 - 0", "Percent_query_occurance INTEGER 0 - 0", "Command TEXT 0 - 0",
        "Db TEXT 1 '' 2", "is_file_sort INTEGER 0 - 0", "is_file_sort_disk INTEGER 0 - 0",
        "is_full_join INTEGER 0 - 0", "is_full_scan INTEGER 0 - 0", "is_priority_queue INTEGER 0 - 0",
        "is_temp_table INTEGER 0 - 0", "is_temp_table_disk INTEGER 0 - 0", "merge_passes INTEGER 0 - 0",
        "rows_affected INTEGER 0 - 0", "Users INTEGER 0 - 0"};
    // Layout P, used here for sniffer mode 2. Its key is also CRC then Db, but neither is NOT
    // NULL, and it has separate Total_Time and Average_Time columns where layout Q has just
    // Average_Time.
    std::vector<std::string> p = {"CRC INTEGER 0 - 1", "Snapshot_Query_Id INTEGER 0 - 0", "User_Host TEXT 0 - 0"};
    for (const char* c : {"Count", "Error_Count", "Warning_Count", "First_Seen", "Last_Seen"})
        p.push_back(std::string(c) + " INTEGER 0 - 0");
    p.push_back("Connection_Id INTEGER 0 0 0");
    for (const char* c : {"Total_Time", "Average_Time", "Max_Time", "Min_Time", "Lock_Time"})
        p.push_back(std::string(c) + " INTEGER 0 - 0");
    p.push_back("Query TEXT 0 - 0");
    p.push_back("Db TEXT 0 - 2");  // declared "Text"
    p.push_back("IsExplain INTEGER 0 - 0");
    p.push_back("ExampleQuery TEXT 0 - 0");
    for (const char* c : {"Rows_Sent", "Rows_Affected", "Rows_Examined", "Percent_query_occurance", "Disk_Tables",
                          "Mem_Tables", "Full_Join", "Full_Range_Join", "Range", "Range_Check", "Scan", "Merge_Passes",
                          "Sort_Range", "Sort_Rows", "Sort_Scan", "No_Index_Used", "No_Good_Index_Used"})
        p.push_back(std::string(c) + " INTEGER 0 - 0");

    // The sniffer mode decides the layout only for Sniffer and WayBack: ParseSQLog with mode 2
    // still gets layout Q, while Sniffer moves from Q to P between modes 1 and 2. The include
    // column varies the key independently of that.
    const struct {
        const char* action;
        int snifferMode;
        int include;
        bool layoutP;
    } cases[] = {{"ParseSQLog", 2, 0, false}, {"ParseGQLog", 0, 1, false}, {"Sniffer", 1, 0, false},
                 {"Sniffer", 2, 0, true},     {"WayBack", 2, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " include " + std::to_string(c.include));
        // Index names are per connection: each case runs in a session of its own.
        g_SessionMgr->RemoveSession(qxString("L"));
        g_SessionMgr->AddSession(qxString("L"), time(nullptr), 1, qxString("lee"));
        // The task key is built from the case, for example "tParseGQLog1", and keeps to letters
        // and digits because SetWorkTableName uses it as a table name.
        Page page(std::string("_sessionid=t") + c.action + std::to_string(c.include) +
                      (c.include ? "&_includeuserhostinfo=true" : "") + "&_parsemode=" + c.action,
                  "L");
        ASSERT_EQ(1, page->AttachWorkDb());
        ASSERT_EQ(1, page->SetWorkTableName());
        page->SetIncludeUserHost(1);
        // The decision must be made before the tables are created, since it settles whether
        // User_Host joins their key. Stopping here keeps a wrong decision from showing up as a
        // confusing layout difference.
        ASSERT_EQ(c.include, page->GetIncludeUserHost());
        ASSERT_EQ(1, page->DropWorkTables());
        ASSERT_EQ(1, page->CreateFillTable(qxString(c.action), c.snifferMode));
        const int kind = c.layoutP ? 2 : 0;
        ASSERT_EQ(1, page->CreateViewTable(kind, c.snifferMode));
        // The view table has the fill table's name with "temp_" in front, and the same columns and
        // key.
        const std::string fill = page->GetTableName().GetText();
        std::string expected = Expected(c.layoutP ? p : q, c.include);
        EXPECT_EQ(expected, TableInfo(page, fill));
        EXPECT_EQ(expected, TableInfo(page, "temp_" + fill));
        // The inner query sorts the names so that the joined text is stable. The NOT LIKE filter
        // leaves out the sqlite_autoindex entries SQLite makes by itself for a primary key.
        EXPECT_EQ("average_time_idx,count_idx",
                  page.Value("SELECT group_concat(name) FROM (SELECT name FROM sqlite_temp_master WHERE type = "
                             "'index' AND tbl_name = '" + fill + "' AND name NOT LIKE 'sqlite_%' ORDER BY name)"));
        // The view has no named index of its own. group_concat over no rows is NULL, which Value
        // gives as an empty string.
        EXPECT_EQ("", page.Value("SELECT group_concat(name) FROM sqlite_temp_master WHERE type = 'index' AND "
                                 "tbl_name = 'temp_" + fill + "' AND name NOT LIKE 'sqlite_%'"));
        // A second run under the same key starts from empty tables.
        ASSERT_TRUE(page.Exec("INSERT INTO [" + fill + "]([CRC], [Count]) VALUES(1, 1)"));
        ASSERT_EQ(1, page->DropWorkTables());
        ASSERT_EQ(1, page->CreateFillTable(qxString(c.action), c.snifferMode));
        EXPECT_EQ("0", page.Value("SELECT COUNT(*) FROM [" + fill + "]"));
    }
}

// The rows show three rules. A request for "true" is enough when parsing a log, whatever the
// sniffer mode. For Sniffer it counts in mode 1 but not in 0 or 2. WayBack in mode 1 includes the
// user host even when the request says "false", but in mode 2 "false" holds.
TEST_F(WorkDb, IncludeUserHostDecision) {
    const struct {
        const char* info;
        const char* mode;
        int snifferMode;
        int expected;
    } cases[] = {
        {"true", "Sniffer", 1, 1},    {"TRUE", "Sniffer", 2, 0},   {"true", "Sniffer", 0, 0},
        {"true", "ParseSQLog", 2, 1}, {"true", "WayBack", 0, 1},   {"false", "WayBack", 1, 1},
        {"false", "WayBack", 2, 0},   {"false", "ParseGQLog", 1, 0}, {"", "Sniffer", 1, 0},
    };
    for (const auto& c : cases) {
        Page page(std::string("_includeuserhostinfo=") + c.info + "&_parsemode=" + c.mode, "A");
        page->SetIncludeUserHost(c.snifferMode);
        EXPECT_EQ(c.expected, page->GetIncludeUserHost()) << c.info << " " << c.mode << " " << c.snifferMode;
    }
}

TEST_F(WorkDb, RequestTextsAreChecked) {
    // The second id decodes to "x]; DROP TABLE y; --", whose bracket would end a quoted [name] and
    // let the rest run as SQL. The two long ids stand on either side of the 64-character limit.
    const struct {
        const char* id;
        int valid;
    } ids[] = {{"a1_B2", 1},
               {"x%5D%3B%20DROP%20TABLE%20y%3B%20--", 0},
               {"", 0},
               {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1},
               {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0},
               {"a-b", 0}};
    for (const auto& c : ids) {
        SCOPED_TRACE(c.id);
        // A fresh session starts with an empty analyzer slot. Without this, the connection opened
        // for an earlier valid id would still be there and the slot check for a refused id would
        // fail.
        g_SessionMgr->RemoveSession(qxString("C"));
        g_SessionMgr->AddSession(qxString("C"), time(nullptr), 1, qxString("carol"));
        Page page(std::string("_action=Paging&_servername=s1&_sessionid=") + c.id, "C");
        page->HandlePermittedAction();
        // A refused id says why.
        EXPECT_STREQ(c.valid ? "" : R"(The analysis key _sessionid must be 1 to 64 letters, digits or "_".)",
                     page->m_body.GetText());
        // A refused id ends the request before the work database is even opened.
        EXPECT_EQ(c.valid == 1, g_SessionMgr->GetSessionSlot(qxString("C"), SessionMgr::kAnalyzerSlot) != nullptr);
    }

    // The request's text is matched without regard to case, and the statement gets the known
    // spelling, so "ROWSSENT" gives [rowssent]. If either the column or the direction is unknown,
    // the whole sort falls back to [Count] DESC; a valid Avg is not kept beside a bad direction.
    const struct {
        const char* column;
        const char* order;
        const char* tail;
    } sorts[] = {
        {"avg", "asc", " ORDER BY [Avg] ASC"},
        {"ROWSSENT", "Desc", " ORDER BY [rowssent] DESC"},
        {"Max", "DESC", " ORDER BY [Max] DESC"},
        {"Bogus", "ASC", " ORDER BY [Count] DESC"},
        {"Avg", "DESC%3B%20DROP%20TABLE%20x", " ORDER BY [Count] DESC"},
        {"Avg%5D%20--", "ASC", " ORDER BY [Count] DESC"},
        {"Query%20Occurrence", "ASC", " ORDER BY [Count] DESC"},  // computed columns are not offered
        {"", "", " ORDER BY [Count] DESC"},
    };
    for (const auto& c : sorts) {
        Page page(std::string("_sessionid=s1&_sortcolumn=") + c.column + "&_sortorder=" + c.order, "A");
        // Building a statement needs the table name but no open database, so no work database is
        // attached here.
        page->SetWorkTableName();
        qxString sql;
        page->BuildFirstOutputSql(0, 0, 10.0, 0.0, 60, sql);
        const std::string text = sql.GetText();
        // The size is checked first because the subtraction below is unsigned: a text shorter than
        // the tail would wrap to a huge offset and make substr throw.
        ASSERT_GT(text.size(), strlen(c.tail));
        EXPECT_EQ(c.tail, text.substr(text.size() - strlen(c.tail))) << c.column << " " << c.order;
    }
    // [Db] is a column of the slow log read from the table and from the file ("Schema:").
    Page page("_sessionid=s1&_sortcolumn=db&_sortorder=asc", "A");
    page->SetWorkTableName();
    qxString sql;
    ASSERT_EQ(1, page->BuildPageSql(qxString("ParseSQLog"), 0, 1, ShowProblemSQL::kModePage, 1, 0, 0, 0, 10, sql));
    EXPECT_NE(std::string::npos, std::string(sql.GetText()).find("ORDER BY [Db] ASC LIMIT 0, 10"));
    ASSERT_EQ(1, page->BuildPageSql(qxString("ParseSQLog"), 0, 0, ShowProblemSQL::kModePage, 1, 0, 0, 0, 10, sql));
    EXPECT_NE(std::string::npos, std::string(sql.GetText()).find("ORDER BY [Db] ASC LIMIT 0, 10"));
    // An unknown parse mode is reported as 0, so callers must check the result before running the
    // statement.
    EXPECT_EQ(0, page->BuildPageSql(qxString("Other"), 0, 0, ShowProblemSQL::kModePage, 1, 0, 0, 0, 10, sql));

    int64_t crc = 0;
    // The whole text must be a number; "12 OR 1=1" is refused rather than cut down to 12. The
    // accepted value comes back through crc, apart from the SQL, and 4294967295 shows that it
    // needs more than a signed 32-bit integer.
    EXPECT_EQ(0, page->BuildDetailsSql(qxString("12 OR 1=1"), 1.0, sql, &crc));
    EXPECT_EQ(1, page->BuildDetailsSql(qxString("4294967295"), 1.0, sql, &crc));
    EXPECT_EQ(4294967295LL, crc);
}

TEST_F(WorkDb, ExplainLookupByIdentity) {
    Page page("_sessionid=e1&_parsemode=ParseSQLog", "A");
    ASSERT_EQ(1, page->AttachWorkDb());
    ASSERT_EQ(1, page->SetWorkTableName());
    ASSERT_EQ(1, page->CreateFillTable(qxString("ParseSQLog"), 0));
    // Query holds the form with placeholders and ExampleQuery a real statement, so the text
    // returned tells which column was read. Db is omitted and takes its '' default.
    ASSERT_TRUE(page.Exec("INSERT INTO [e1]([CRC], [Query], [ExampleQuery]) VALUES(4294967295, 'SELECT ?', 'SELECT 7')"));
    ASSERT_EQ(1, page->CreateViewTable(0, 0));
    qxString out;
    // With a second argument of 0, replaceLiterals chooses the column: 1 gives the example, 0 the
    // placeholder form. A second argument of 1 gives the example even while replaceLiterals is 0.
    page->GetFilter().replaceLiterals = 1;
    ASSERT_EQ(1, page->GetQueryUsingId(qxString("4294967295"), 0, out));
    EXPECT_STREQ("SELECT 7", out.GetText());
    page->GetFilter().replaceLiterals = 0;
    ASSERT_EQ(1, page->GetQueryUsingId(qxString("4294967295"), 0, out));
    EXPECT_STREQ("SELECT ?", out.GetText());
    ASSERT_EQ(1, page->GetQueryUsingId(qxString("4294967295"), 1, out));
    EXPECT_STREQ("SELECT 7", out.GetText());
    // A CRC with no row is still a success, but out must be emptied: it holds "SELECT 7" from the
    // call before. A malformed id, by contrast, returns 0.
    ASSERT_EQ(1, page->GetQueryUsingId(qxString("5"), 1, out));
    EXPECT_STREQ("", out.GetText());
    EXPECT_EQ(0, page->GetQueryUsingId(qxString("12 OR 1=1"), 1, out));
}

TEST_F(WorkDb, PageCounts) {
    // For 25 records at 10 a page, page 3 starts at (3 - 1) * 10 = 20 and holds 25 - 20 = 5 rows.
    // Page 0 is treated as page 1, 20 records make exactly 2 pages, and no records still count as
    // one page.
    const struct {
        int64_t records;
        int rows, page;
        int64_t offset, onPage, pages;
    } cases[] = {
        {0, 10, 1, 0, 0, 1}, {25, 10, 3, 20, 5, 3}, {25, 10, 0, 0, 10, 3}, {25, 10, 1, 0, 10, 3},
        {20, 10, 2, 10, 10, 2}, {25, 10, 4, 30, -5, 1},
    };
    for (const auto& c : cases) {
        // Starting from -1 shows that each output is really written, since 0 is a valid result for
        // offset and onPage.
        int64_t offset = -1, onPage = -1, pages = -1;
        ShowProblemSQL::GetPageCounts(c.records, c.rows, c.page, &offset, &onPage, &pages);
        EXPECT_EQ(c.offset, offset) << c.records << "/" << c.page;
        EXPECT_EQ(c.onPage, onPage) << c.records << "/" << c.page;
        EXPECT_EQ(c.pages, pages) << c.records << "/" << c.page;
    }
}

TEST_F(WorkDb, TotalsAndRates) {
    Page page("_sessionid=r1&_starttime=1000&_endtime=1060", "A");
    ASSERT_EQ(1, page->AttachWorkDb());
    ASSERT_EQ(1, page->SetWorkTableName());
    ASSERT_EQ(1, page->CreateFillTable(qxString("ParseSQLog"), 0));
    ASSERT_EQ(1, page->CreateViewTable(0, 0));
    double total = -1;
    // An SQL sum over an empty table is NULL, so the total of an empty view has to come out as 0
    // with success, not as an error or the old -1.
    ASSERT_EQ(1, page->GetQueryTotal(&total));
    EXPECT_EQ(0.0, total);

    ASSERT_TRUE(page.Exec("INSERT INTO [temp_r1]([CRC], [Count], [Average_Time], [First_Seen], [Last_Seen], [Query]) "
                          "VALUES(1, 90, 30, 500, 800, 'q1'), (2, 10, 10, 700, 900, 'q2')"));
    ASSERT_EQ(1, page->GetQueryTotal(&total));
    EXPECT_EQ(100.0, total);
    int64_t span = 0;
    // Kind 0 takes the span from the request, 1060 - 1000 = 60 seconds. Kind 1 ignores those times
    // and uses the data: latest Last_Seen 900 minus earliest First_Seen 500 gives 400.
    ASSERT_EQ(1, page->GetTimeSpan(0, &span));
    EXPECT_EQ(60, span);
    ASSERT_EQ(1, page->GetTimeSpan(1, &span));
    EXPECT_EQ(400, span);
    double grand = 0;
    ASSERT_EQ(1, page->GetGrandTotalTime("Average_Time", &grand));
    EXPECT_EQ(40.0, grand);

    // Executions per second over the span, not integer division; a span of 0 gives NULL.
    qxString sql;
    // For CRC 1 the rate is 90 / 60 = 1.5, where integer division would give 1. Its share of
    // executions is 90 / 100 = 90.0 percent and its share of time 30 / 40 = 75.0 percent.
    page->BuildFirstOutputSql(2, 0, total, grand, 60, sql);
    EXPECT_EQ("1.5", page.Value("SELECT [QPS] FROM (" + std::string(sql.GetText()) + ") WHERE [CRC] = 1"));
    EXPECT_EQ("90.0", page.Value("SELECT [Query Occurrence] FROM (" + std::string(sql.GetText()) + ") WHERE [CRC] = 1"));
    EXPECT_EQ("75.0", page.Value("SELECT [GTT] FROM (" + std::string(sql.GetText()) + ") WHERE [CRC] = 1"));
    page->BuildFirstOutputSql(2, 0, total, grand, 0, sql);
    EXPECT_EQ("", page.Value("SELECT [QPS] FROM (" + std::string(sql.GetText()) + ") WHERE [CRC] = 1"));

    // The totals in one pass, kept for the later reads of this view only.
    ShowProblemSQL::ViewTotals totals;
    ASSERT_EQ(1, page->ComputeViewTotals(0, &totals));
    EXPECT_EQ(100.0, totals.total);
    EXPECT_EQ(40.0, totals.grand);
    EXPECT_EQ(2, totals.records);
    EXPECT_EQ(400, page->SpanOf(1, totals));
    EXPECT_EQ(60, page->SpanOf(0, totals));
    ASSERT_EQ(1, page->SaveViewTotals(0, totals));
    // After this change the live sum is 1 + 1 = 2, so a later reading of 100 can only come from
    // the saved totals.
    ASSERT_TRUE(page.Exec("UPDATE [temp_r1] SET [Count] = 1"));
    ShowProblemSQL::ViewTotals kept;
    ASSERT_EQ(1, page->GetViewTotals(0, &kept));
    EXPECT_EQ(100.0, kept.total);
    EXPECT_EQ(500, kept.first);
    EXPECT_EQ(2, kept.records);
    // Once the view is made again, its totals are computed anew.
    ASSERT_EQ(1, page->CreateViewTable(0, 0));
    ASSERT_EQ(1, page->GetViewTotals(0, &kept));
    // The rows outlive the second CreateViewTable call; only the saved totals are dropped. The new
    // sum is therefore 1 + 1 = 2, not 0.
    EXPECT_EQ(2.0, kept.total);
}

TEST_F(WorkDb, EveryResultStatementRunsOnItsLayout) {
    // The golden text of the shortest statement; the others must at least run on their layout.
    Page page("_sessionid=g1", "A");
    ASSERT_EQ(1, page->AttachWorkDb());
    ASSERT_EQ(1, page->SetWorkTableName());
    qxString sql;
    page->BuildFirstOutputSql(1, 0, 10.0, 0.0, 60, sql);
    // A row seen from more than one user shows a count such as "3 users" in place of a single
    // host. The total of 10 is written into the SQL as a literal.
    EXPECT_STREQ("SELECT [Count] as [count], ROUND(([Count]/10.000000) * 100, 3) AS [Query Occurrence], "
                 "CASE WHEN [Users] > 1 THEN [Users] || ' users' ELSE [User_Host] END AS [user_host], [Query] as [query], [ExampleQuery] as [orgquery], [CRC] FROM [temp_g1] ORDER BY [Count] "
                 "DESC",
                 sql.GetText());

    // More golden texts: the slow log's first output, the sniffed data's (layout Q) with its time
    // share and rate, a sorted page of the general log, and the details statement.
    page->BuildFirstOutputSql(0, 0, 10.0, 0.0, 60, sql);
    // The factor 1.0 forces real division, and the CASE without ELSE gives NULL for a count of 0.
    // SQLite's two-argument MAX returns NULL if either side is NULL, so both sides are wrapped in
    // IFNULL.
    EXPECT_STREQ(
        "SELECT [Average_Time] AS [Total], (CASE WHEN [Count] > 0 THEN [Average_Time] * 1.0 / [Count] END) AS [Avg], MAX(IFNULL([Max_Time], 0), "
        "IFNULL(CASE WHEN [Count] > 0 THEN [Average_Time] * 1.0 / [Count] END, 0)) AS [Max], "
        "[Average_Rows_Sent]/[Count] AS [rowssent], [Average_Rows_Examined]/[Count] AS [rowsexamined], [Lock_time] AS "
        "[locktime], [First_Seen] AS [firstseen], [Last_Seen] AS [lastseen], [rows_affected] as rowsaffected, "
        "[is_file_sort], [is_file_sort_disk], [is_full_join], [is_full_scan], [is_priority_queue], [is_temp_table], "
        "[is_temp_table_disk], [merge_passes], [Count] as [count], ROUND(([Count]/10.000000) * 100, 3) AS [Query "
        "Occurrence], CASE WHEN [Users] > 1 THEN [Users] || ' users' ELSE [User_Host] END AS [user_host], [Query] as [query], [ExampleQuery] as [orgquery], "
        "[IsExplain] as "
        "[Explain], [Db] as [db], [CRC] FROM [temp_g1] ORDER BY [Count] DESC",
        sql.GetText());
    page->BuildFirstOutputSql(2, 0, 10.0, 40.0, 60, sql);
    // Kind 2 adds GTT, the row's share of the grand total time 40, and QPS, its count over the
    // 60-second span. Both numbers are arguments written into the text.
    EXPECT_STREQ(
        "SELECT [Average_Time] AS [Total], [Snapshot_Query_Id], (CASE WHEN [Count] > 0 THEN [Average_Time] * 1.0 / [Count] END) AS [Avg], MAX(IFNULL([Max_Time], 0), "
        "IFNULL(CASE WHEN [Count] > 0 THEN [Average_Time] * 1.0 / [Count] END, 0)) AS [Max], "
        "[Min_Time] AS [Min], [Count] as [count], ROUND(([Count]/10.000000) * 100, 3) AS [Query Occurrence], "
        "[First_Seen] AS [firstseen], ROUND(([Average_Time]/40.000000) * 100, 2) AS [GTT], ROUND([Count] * 1.0 / 60, 2) "
        "AS [QPS], [Last_Seen] AS [lastseen], [User_Host] as [user_host], [Query] as[query], [Db] as [db], "
        "[ExampleQuery] as [orgquery], [IsExplain] as [Explain], [CRC] FROM [temp_g1] ORDER BY [Count] DESC",
        sql.GetText());
    // The last two numbers are the offset and the row count, which end up as LIMIT 20, 10.
    ASSERT_EQ(1, page->BuildPageSql(qxString("ParseGQLog"), 0, 0, ShowProblemSQL::kModeSort, 10.0, 0, 0, 20, 10, sql));
    EXPECT_STREQ("SELECT [Query], [Count], ROUND(([Count]/10.000000) * 100, 3) AS [Query Occurrence], "
                 "CASE WHEN [Users] > 1 THEN [Users] || ' users' ELSE [User_Host] END AS [User_Host], [CRC] FROM [temp_g1] ORDER BY [Count] DESC LIMIT 20, 10",
                 sql.GetText());
    int64_t detailsCrc = 0;
    ASSERT_EQ(1, page->BuildDetailsSql(qxString("42"), 10.0, sql, &detailsCrc));
    // The CRC is left as a bound parameter, so whoever runs this statement must bind the value
    // returned in detailsCrc.
    EXPECT_STREQ("SELECT [Count], [Average_Time] AS Total_Time, CASE WHEN [Count] > 0 THEN [Average_Time] * 1.0 / "
                 "[Count] END AS [Average_Time], [Query], "
                 "[ExampleQuery], [Average_Rows_Sent]/[Count] AS [Average_Rows_Sent], [Average_Rows_Examined]/[Count] "
                 "AS [Average_Rows_Examined], ROUND(([Count]/10.000000) * 100, 3) AS [Query_Occurence_Percent], "
                 "[First_Seen], [Last_Seen], [Max_Time] AS [Max], [Lock_time], "
                 "CASE WHEN [Users] > 1 THEN [Users] || ' users' ELSE [User_Host] END AS [User_Host], [Command] FROM [temp_g1] "
                 "WHERE [CRC] = ?",
                 sql.GetText());

    for (int layoutP = 0; layoutP < 2; ++layoutP) {
        SCOPED_TRACE(layoutP ? "layout P" : "layout Q");
        // The tables are dropped because both passes use the same names with different columns.
        ASSERT_EQ(1, page->DropWorkTables());
        ASSERT_EQ(1, page->CreateFillTable(qxString("Sniffer"), layoutP ? 2 : 1));
        ASSERT_EQ(1, page->CreateViewTable(2, layoutP ? 2 : 1));
        ASSERT_TRUE(page.Exec("INSERT INTO [temp_g1]([CRC], [Count], [Query], [Db]) VALUES(7, 3, 'q', 'd')"));
        std::vector<std::string> statements;
        if (layoutP) {
            // Performance_schema data: the time share comes from [Total_Time].
            ASSERT_TRUE(page.Exec("UPDATE [temp_g1] SET [Total_Time] = 12, [Average_Time] = 4"));
            double grand = 0;
            ASSERT_EQ(1, page->GetGrandTotalTime("Total_Time", &grand));
            EXPECT_EQ(12.0, grand);
            page->BuildFirstOutputSql(2, 1, 3, 1, 60, sql);
            statements.push_back(sql.GetText());
            page->BuildFirstOutputSql(3, 1, 3, 1, 60, sql);
            statements.push_back(sql.GetText());
            page->BuildPageSql(qxString("Sniffer"), 2, 0, ShowProblemSQL::kModeSort, 3, 1, 60, 0, 10, sql);
            statements.push_back(sql.GetText());
        } else {
            for (int kind = 0; kind < 4; ++kind) {
                page->BuildFirstOutputSql(kind, 0, 3, 1, 60, sql);
                statements.push_back(sql.GetText());
            }
            for (const char* mode : {"ParseGQLog", "ParseSQLog", "Sniffer", "WayBack"})
                for (int type = 0; type < 2; ++type) {
                    // The loop value serves both as the kind and as the third argument, so each
                    // parse mode is tried with both set to 0 and both set to 1.
                    page->BuildPageSql(qxString(mode), type, type, ShowProblemSQL::kModeExport, 3, 1, 60, 0, 10, sql);
                    statements.push_back(sql.GetText());
                }
            int64_t crc = 0;
            page->BuildDetailsSql(qxString("7"), 3, sql, &crc);
            // Value takes plain SQL text with no bindings, so the placeholder is replaced by the
            // CRC of the inserted row.
            statements.push_back(std::string(sql.GetText()).replace(std::string(sql.GetText()).find('?'), 1, "7"));
        }
        // Preparing a statement makes SQLite resolve its tables and columns, so a column the
        // layout lacks fails here. The values returned are not compared.
        for (const std::string& s : statements) EXPECT_NE("(prepare failed)", page.Value(s)) << s;
    }
}

}  // namespace

namespace {

// The average is the total over the count and the maximum is never below it, for each kind of
// row: a slow-log row, a process-list row in whole seconds and a Performance Schema row whose
// merged maximum stayed 0.
TEST_F(WorkDbFigures, AveragesAndMaximaArePossible) {
    Page page("_sessionid=f1&_sortcolumn=Avg&_sortorder=DESC", "A");
    ASSERT_EQ(1, page->AttachWorkDb());
    ASSERT_EQ(1, page->SetWorkTableName());
    // Slow log: 3 / 2 = 1.5, and the stored maximum 2 stands. Process list: 1 / 4 = 0.25, which
    // integer division would turn into 0. Performance schema: 434 / 2 = 217.0 replaces the stored
    // maximum of 0. With no executions the average is NULL and the maximum 0, with no division by
    // zero.
    const struct {
        const char* name;
        int kind;
        int layoutP;
        const char* insert;
        const char* avg;
        const char* max;
    } cases[] = {
        {"slow log", 0, 0, "INSERT INTO [temp_f1]([CRC], [Count], [Average_Time], [Max_Time], [Db]) VALUES(1, 2, 3, 2, 'd')",
         "1.5", "2"},
        {"process list", 2, 0,
         "INSERT INTO [temp_f1]([CRC], [Count], [Average_Time], [Max_Time], [Db]) VALUES(1, 4, 1, 1, 'd')", "0.25", "1"},
        {"performance schema", 2, 1,
         "INSERT INTO [temp_f1]([CRC], [Count], [Total_Time], [Average_Time], [Max_Time], [Db]) VALUES(1, 2, 434, 434, "
         "0, 'd')",
         "217.0", "217.0"},
        {"no executions", 2, 1,
         "INSERT INTO [temp_f1]([CRC], [Count], [Total_Time], [Max_Time], [Db]) VALUES(1, 0, 0, 0, 'd')", "", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from new tables: the layout may change, and every row uses CRC 1 with
        // Db 'd', which would collide on the primary key.
        ASSERT_EQ(1, page->DropWorkTables());
        ASSERT_EQ(1, page->CreateFillTable(qxString(c.kind == 2 ? "Sniffer" : "ParseSQLog"), c.layoutP ? 2 : 1));
        ASSERT_EQ(1, page->CreateViewTable(c.kind, c.layoutP ? 2 : 1));
        ASSERT_TRUE(page.Exec(c.insert));
        qxString sql;
        page->BuildFirstOutputSql(c.kind, c.layoutP, 1, 1, 60, sql);
        // Sorting by the computed Avg must be in force, not the [Count] fallback, so that the
        // statement run below also proves the alias can be ordered by.
        EXPECT_NE(std::string::npos, std::string(sql.GetText()).find("ORDER BY [Avg] DESC")) << sql.GetText();
        EXPECT_EQ(c.avg, page.Value(std::string("SELECT IFNULL([Avg], '') FROM (") + sql.GetText() + ")"));
        EXPECT_EQ(c.max, page.Value(std::string("SELECT [Max] FROM (") + sql.GetText() + ")"));
    }
}

}  // namespace
