// The events store behind the alerts page and its upkeep: retention of a server's events file,
// deleting one counter's events everywhere, the closed-by-user state, the paged alert list, one
// alert's details, closing and reopening, and the time texts.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "alerts/eventdbmgr.h"
#include "src/qxsqlite.h"
#include "tests/alerts/notify_fixture.h"

namespace {

using notifytest::Exec;
using notifytest::kCounter;
using notifytest::kGroup;
using notifytest::Query;

// 2026-12-13 15:00:00 UTC, a Sunday.
constexpr int64_t kNow = 1797174000;
// Stands in for the clock inside EventDBMgr, so that "minutes ago" texts, retention cuts and close
// stamps come out as fixed values that the tests can compare exactly.
int64_t FixedNow() { return kNow; }

// Gives each test a listed server with directory id 0001 and a clock stopped at kNow. Row writes
// events straight into the server's file, past the notifier's own logic, so a test can set up
// states by hand. Filter builds the query for the alert list and Parse turns the answer back into
// cells. The tests then compare the answers with the rows they wrote or with plain SQL on the same
// file.
class EventQueries : public notifytest::NotifyFixture {
protected:
    void SetUp() override {
        notifytest::NotifyFixture::SetUp();
        // The clock hook is static state of EventDBMgr, not of this fixture: it holds for whatever
        // runs in the process until it is set again.
        EventDBMgr::SetClockForTest(&FixedNow);
        // Set before the server goes into the list: the calls that take "0001" instead of a
        // connection record find the server by this id.
        m_server.directoryId.SetAs("0001");
        ASSERT_EQ(1, Cfg().GetConfigListForTest().AddEntry(m_server));
    }
    void TearDown() override {
        // Gives the clock back before the base fixture goes down, so that a later test in the same
        // process does not run at kNow.
        EventDBMgr::SetClockForTest(nullptr);
        notifytest::NotifyFixture::TearDown();
    }
    // One event row (with its master rows).
    void Row(int gid, int cid, int64_t first, int64_t last, int down, int type, int64_t ignored = 0,
             const std::string& grp = "", const std::string& name = "") {
        const std::string g = std::to_string(gid), c = std::to_string(cid);
        const std::string group = grp.empty() ? "Group " + g : grp, counter = name.empty() ? "Counter " + c : name;
        // Makes an SQL text literal by doubling each single quote: it's becomes 'it''s'. Group and
        // counter names may thus hold an apostrophe without ending the literal early.
        auto q = [](const std::string& t) {
            std::string out = "'";
            for (char ch : t) out += ch == '\'' ? std::string("''") : std::string(1, ch);
            return out + "'";
        };
        // The master rows are replaced, so Row can be called again for the same counter, while the
        // event itself is a plain insert and adds one more row each time. The value is 95 in every
        // row; tests that need another one update it afterwards. A failed ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE(Exec(EventsPath(), "INSERT OR REPLACE INTO group_master (group_id, grp) VALUES (" + g + "," +
                                           q(group) + ");INSERT OR REPLACE INTO counter_master (group_id, counter_id, "
                                           "name) VALUES (" + g + "," + c + "," + q(counter) +
                                           ");INSERT INTO events (first_seen, last_seen, down_count, group_id, "
                                           "counter_id, type, value, ignored_timestamp) VALUES (" +
                                           std::to_string(first) + "," + std::to_string(last) + "," +
                                           std::to_string(down) + "," + g + "," + c + "," + std::to_string(type) +
                                           ",'95'," + std::to_string(ignored) + ")"));
    }
    // The widest query a test can start from: newest first, with "all" at both ends for no time
    // limit and no alert type set. Tests then narrow single members.
    EventFilter Filter(int rows = 10, int page = 1) {
        EventFilter f;
        f.serverName = "db1";
        f.rows = rows;
        f.page = page;
        f.sortColumn = "first_seen";
        f.sortOrder = "DESC";
        f.startTime = "all";
        f.endTime = "all";
        return f;
    }
    // The list's JSON parsed; "records", "page", "total" and each row's 16 members.
    struct List {
        std::string total, page, records;
        std::vector<std::vector<std::string>> rows;
    };
    List Parse(const qxString& text) {
        List out;
        Json::Value doc;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(text.GetText());
        // EXPECT and not ASSERT, because gtest's ASSERT can only return from a void function. A
        // text that does not parse therefore still yields a List, with empty members.
        EXPECT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << text.GetText() << errors;
        out.total = doc["total"].asString();
        out.page = doc["page"].asString();
        out.records = doc["records"].asString();
        for (const Json::Value& row : doc["data"]) {
            std::vector<std::string> cells;
            for (const Json::Value& cell : row) cells.push_back(cell.asString());
            // Checked for each row, because the tests address cells by number up to 15; a member
            // added or dropped in the middle would shift the ones behind it.
            EXPECT_EQ(16u, cells.size());
            out.rows.push_back(cells);
        }
        return out;
    }
};

TEST_F(EventQueries, TimeTexts) {
    struct Case {
        int64_t t;
        const char* expected;
    };
    // Half minutes go to the even number: 30 s is 0.5 and reads 0, 90 s is 1.5 and reads 2. The
    // form changes with age: the time alone within the day, month and day after three days, and
    // the year as well after 400 days, which lead from 2026-12-13 back to 2025-11-08.
    const Case cases[] = {
        {kNow - 90, "14:58 (2 minutes ago)"},
        {kNow - 30, "14:59 (0 minutes ago)"},
        {kNow - 60, "14:59 (1 minute ago)"},
        {kNow - 3 * 3600 - 5 * 60, "11:55 (3 hours ago)"},
        {kNow - 86400 * 3, "Dec 10, 15:00  (3 days ago)"},
        {kNow - 86400 * 400, "Nov  08, 25 15:00 (1 year ago)"},
        {kNow + 600, "15:10 (0 minutes )"},
    };
    for (const Case& c : cases) {
        qxString out;
        EXPECT_TRUE(EventDBMgr::FormatTimeAgo(c.t, out));
        EXPECT_EQ(c.expected, std::string(out.GetText())) << c.t;
    }
    // Time 0 stands for "no time": the call returns false and leaves the caller's text as it was,
    // which the preset "kept" makes visible.
    qxString untouched("kept");
    EXPECT_FALSE(EventDBMgr::FormatTimeAgo(0, untouched));
    EXPECT_STREQ("kept", untouched.GetText());
}

TEST_F(EventQueries, RetentionGateAndPass) {
    // Seven days before kNow, the same 604800 seconds as the purging_limit below. The rows are
    // placed just before or after this cut to show which of their times decides.
    const int64_t cut = kNow - 604800;
    Row(2, 1, cut - 5000, cut - 100, 0, 1);           // Stable, old: deleted
    Row(2, 2, cut - 5000, cut - 100, -1, 3);          // closed, old: deleted
    Row(2, 3, cut - 5000, kNow - 10, 4, 3, cut - 10);  // open, user-closed long ago: kept, still Closed
    Row(2, 4, cut - 5000, kNow - 10, 4, 3);           // open: kept, first_seen clamped
    Row(2, 5, cut + 10, cut + 20, -1, 3);              // closed, young: kept
    m_server.purging_limit = 604800;
    m_server.capture_interval = 300;

    // 2016 collections make a week; the calls counter must reach an hour's worth as well.
    int collections = 2015, cycles = 0;
    // 2015 rounds are one short of 604800 / 300 = 2016, so no number of calls starts a pass. The
    // calls do not raise the collections themselves, or the second of these twenty would have got
    // through.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(EventDBMgr::CleanEventDatabase(m_server, &collections, &cycles));
    EXPECT_EQ("5", Query(EventsPath(), "SELECT COUNT(*) FROM events")[0][0]);
    collections = 2016;
    cycles = 10;
    // With 300 s between collections an hour is 12 calls. This one takes cycles from 10 to 11 and
    // leaves the file alone although the collections are due; the next one reaches 12 and runs the
    // pass.
    ASSERT_TRUE(EventDBMgr::CleanEventDatabase(m_server, &collections, &cycles));
    EXPECT_EQ("5", Query(EventsPath(), "SELECT COUNT(*) FROM events")[0][0]) << "11 calls are not an hour";
    ASSERT_TRUE(EventDBMgr::CleanEventDatabase(m_server, &collections, &cycles));
    EXPECT_EQ(0, collections);
    // The call count starts again at 1, not at 0, while the collections go back to 0.
    EXPECT_EQ(1, cycles);

    EXPECT_EQ("3", Query(EventsPath(), "SELECT COUNT(*) FROM events")[0][0]);
    // The open rows 3 and 4 began 5000 s before the cut and now begin no earlier than it; row 5
    // began 10 s after it and needs no change.
    EXPECT_EQ("0", Query(EventsPath(), "SELECT COUNT(*) FROM events WHERE first_seen < " + std::to_string(cut))[0][0]);
    EXPECT_EQ("0", Query(EventsPath(), "SELECT COUNT(*) FROM events WHERE down_count <= 0 AND last_seen < " +
                                           std::to_string(cut))[0][0]);
    // Row 3 was closed at cut - 10. If only first_seen moved up to the cut, that close would lie
    // before the opening and no longer count, so the alert the user had closed would show as open
    // again.
    EXPECT_EQ(0, EventDBMgr::GetCounterAlertState(m_server, 2, 3, nullptr)) << "a user's close survives the clamp";
    EXPECT_EQ(1, EventDBMgr::GetCounterAlertState(m_server, 2, 4, nullptr));

    // purging_limit 0: never anything, and the counters stay.
    m_server.purging_limit = 0;
    // Both counts are far beyond their gates here, so only the limit of 0 can hold the pass back.
    // The unchanged 99 shows that such a call is not even counted.
    collections = 99999, cycles = 99;
    EXPECT_TRUE(EventDBMgr::CleanEventDatabase(m_server, &collections, &cycles));
    EXPECT_EQ(99, cycles);
}

TEST_F(EventQueries, RetentionFailureKeepsTheFile) {
    // Stable and last seen at second 200, so a working pass would delete it; finding it at the end
    // shows that the failed pass changed nothing.
    Row(2, 1, 100, 200, 0, 1);
    m_server.purging_limit = 604800;
    m_server.capture_interval = 300;
    // The file refuses the delete: the pass rolls back as a whole.
    ASSERT_TRUE(Exec(EventsPath(), "CREATE TRIGGER no_delete BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, "
                                   "'refused'); END"));
    // Past both gates, 2016 collections and 12 calls, so the very first call attempts the pass.
    int collections = 5000, cycles = 100;
    EXPECT_FALSE(EventDBMgr::CleanEventDatabase(m_server, &collections, &cycles));
    EXPECT_EQ(5000, collections) << "only a finished pass resets the rounds";
    // The call count restarts after a failure as well. With the collections still due, it alone
    // keeps the next calls from trying again at once on a file that has just refused.
    EXPECT_EQ(1, cycles);
    EXPECT_TRUE(LogHas("CleanEventDatabase: Delete failed")) << LogText();
    EXPECT_EQ("1", Query(EventsPath(), "SELECT COUNT(*) FROM events")[0][0]);
}

// This overload of CleanEventDatabase takes only a group and a counter and goes through the listed
// servers itself. A failure on one of them is logged and makes the result false, but does not end
// the loop.
TEST_F(EventQueries, CounterFormDeletesOnEveryServerAndGoesOnPastAFailure) {
    // Three listed servers: the second's file refuses the delete, the third must still be done.
    Row(2, 7, 100, 200, 1, 3);
    // Counter 8 of the same group is the control: it must survive on each server, which shows that
    // the delete goes by both ids and not by the group alone.
    Row(2, 8, 100, 200, 1, 3);
    std::vector<std::string> paths = {EventsPath()};
    for (const char* id : {"0002", "0003"}) {
        ConnectionDetails other;
        other.name.SetAs((std::string("db") + id).c_str());
        other.directoryId.SetAs(id);
        other.directoryPath.SetAs((DataDir() + "/" + id).c_str());
        std::filesystem::create_directories(DataDir() + "/" + id);
        const std::string path = DataDir() + "/" + id + "/events.data";
        qxSQLite db;
        ASSERT_EQ(1, db.Open(path.c_str(), 1, 300000));
        // The files for 0002 and 0003 are new, so their tables have to exist before the insert and
        // the trigger below.
        ASSERT_EQ(1, CreateEventTables(db, 0));
        db.Close();
        ASSERT_TRUE(Exec(path, "INSERT INTO events (first_seen, last_seen, down_count, group_id, counter_id, type) "
                               "VALUES (1,2,1,2,7,3),(1,2,1,2,8,3)"));
        ASSERT_EQ(1, Cfg().GetConfigListForTest().AddEntry(other));
        paths.push_back(path);
    }
    // The refusing file is the second of three, so the result shows both that the first was done
    // and that the third was still reached.
    ASSERT_TRUE(Exec(paths[1], "CREATE TRIGGER no_delete BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, "
                               "'refused'); END"));
    EXPECT_FALSE(EventDBMgr::CleanEventDatabase(2, 7));
    // The counter ids expected in each file, in the order of paths: 7 is gone from the first and
    // the third, and both remain where the delete was refused.
    const std::vector<std::string> left = {"8", "7,8", "8"};
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string ids;
        for (const auto& r : Query(paths[i], "SELECT counter_id FROM events ORDER BY counter_id"))
            ids += (ids.empty() ? "" : ",") + r[0];
        EXPECT_EQ(left[i], ids) << paths[i];
    }
    EXPECT_TRUE(LogHas("CleanEventDatabase: Unable to execute SQLite statement -- ")) << LogText();
}

// The state is 0 only for an open row whose close is not older than its opening; the other rows
// here give 1. The notion of "closed by the user" is thus worked out from down_count, first_seen
// and ignored_timestamp together, not stored as a flag.
TEST_F(EventQueries, CounterAlertState) {
    struct Case {
        const char* label;
        int64_t first;
        int down;
        int64_t ignored;
        int expected;
    };
    // A close at 1500 covers an alert that opened at 1000, while one at 900 belongs to an earlier
    // alert and must not silence the new one. The Stable row gives 1 although its stamp would fit,
    // since down_count 0 means that nothing is open.
    const Case cases[] = {
        {"open, not closed", 1000, 2, 0, 1},
        {"open, closed by the user after it opened", 1000, 2, 1500, 0},
        {"open, a close from before it opened", 1000, 2, 900, 1},
        {"Stable row is not open", 1000, 0, 1500, 1},
    };
    // One counter id for each case, because the rows stay in the file and an earlier case would
    // otherwise answer for a later one.
    int cid = 10;
    for (const Case& c : cases) {
        Row(2, cid, c.first, 2000, c.down, 3, c.ignored);
        EXPECT_EQ(c.expected, EventDBMgr::GetCounterAlertState(m_server, 2, cid, nullptr)) << c.label;
        qxSQLite db;
        ASSERT_EQ(1, db.Open(EventsPath().c_str(), 1, 300000));
        // The second overload works on a connection the caller has already opened and takes the
        // ids as text; both must agree for each case.
        EXPECT_EQ(c.expected, EventDBMgr::GetCounterAlertState(db, "2", std::to_string(cid).c_str())) << c.label;
        ++cid;
    }
    EXPECT_EQ(1, EventDBMgr::GetCounterAlertState(m_server, 9, 9, nullptr)) << "no row";
    ConnectionDetails missing;
    missing.name.SetAs("gone");
    missing.directoryPath.SetAs("/nonexistent/dir");
    // A file that cannot be opened gives 0, the same value as an alert closed by the user. Only
    // the log tells the two apart, whereas a counter without a row gives 1.
    EXPECT_EQ(0, EventDBMgr::GetCounterAlertState(missing, 2, 10, nullptr));
    EXPECT_TRUE(LogHas("GetCounterAlertState: Unable to open SQLite DB")) << LogText();
}

TEST_F(EventQueries, ListPagesAndRows) {
    qxString out;
    // Compared as plain text, because the empty answer has its array under "first_seen" while
    // Parse reads the rows from "data". Page and total are 0 here, not 1.
    ASSERT_TRUE(EventDBMgr::GetAllEventDetails(Filter(), out));
    EXPECT_STREQ("{\"total\":\"0\", \"page\":\"0\", \"records\":\"0\",\"first_seen\":[]}", out.GetText());

    // 25 rows: open, user-closed and Stable ones; a group name with markup.
    for (int i = 1; i <= 25; ++i) {
        // i % 3 picks the state: 0 is Stable (8 rows), 1 is open but closed by the user (9 rows),
        // 2 is open (8 rows).
        const int down = i % 3 == 0 ? 0 : 2;
        const int64_t ignored = i % 3 == 1 ? kNow - 100 : 0;
        // A higher i means a later first_seen, so row 25 is the newest. Odd rows are Critical and
        // even ones Warning, in the Stable rows too. Rows 1 to 20 are in group 2, the last five in
        // group 3.
        Row(i <= 20 ? 2 : 3, i, kNow - 1000 + i, kNow - 90, down, i % 2 ? 3 : 2, ignored,
            i <= 20 ? "" : "<b>Grp</b>");
    }
    struct PageCase {
        int page;
        const char* expectPage;
        size_t rows;
    };
    // 25 rows at 10 a page make pages of 10, 10 and 5. A page outside 1 to 3 is moved to the
    // nearest one: 5 gives page 3 and its five rows, 0 gives page 1.
    for (const PageCase& c : {PageCase{1, "1", 10}, PageCase{3, "3", 5}, PageCase{5, "3", 5}, PageCase{0, "1", 10}}) {
        ASSERT_TRUE(EventDBMgr::GetAllEventDetails(Filter(10, c.page), out));
        List list = Parse(out);
        EXPECT_EQ("3", list.total);
        EXPECT_EQ("25", list.records);
        EXPECT_EQ(c.expectPage, list.page) << c.page;
        EXPECT_EQ(c.rows, list.rows.size()) << c.page;
    }

    // Newest first: row 25 (Stable? 25 % 3 = 1: open and user-closed), then 24 (Stable), 23 (open).
    ASSERT_TRUE(EventDBMgr::GetAllEventDetails(Filter(3, 1), out));
    List list = Parse(out);
    ASSERT_EQ(3u, list.rows.size());
    const std::vector<std::string>& closed = list.rows[0];
    EXPECT_EQ("<i class='no-hover-auto-pointer m-poly critical-event' title='Critical'></i>", closed[0]);
    EXPECT_EQ("<b>Grp</b> - Counter 25", closed[1]) << "names arrive as text";
    // first_seen is kNow - 975, that is 14:43:45 and 16.25 minutes back.
    EXPECT_EQ("14:43 (16 minutes ago)", closed[2]);
    // The handler gets the group, the counter and a number that is 1 for the first row of the page
    // and 3 for the third, as the close handler of row 23 below shows. A row closed by the user
    // offers to open the alert, an open one to close it.
    EXPECT_NE(std::string::npos, closed[3].find("Qorval.Events.OpenEventAlert(event,3,25,1);"));
    EXPECT_NE(std::string::npos, closed[3].find("Closed on 14:58 (2 minutes ago)</span>"));
    // Group, counter, state, first seen, value, threshold (none for a counter the set lacks), level,
    // last seen and closed on as Unix seconds, unit (none for a counter the set lacks), level crossed,
    // no recovery owed.
    EXPECT_EQ((std::vector<std::string>{"3", "25", "0", std::to_string(kNow - 975), "95", "", "3",
                                        std::to_string(kNow - 90), std::to_string(kNow - 100), "", "3", ""}),
              std::vector<std::string>(closed.begin() + 4, closed.end()));
    EXPECT_EQ("<span class='open'>Last seen on &nbsp;</span><span>14:58 (2 minutes ago)</span>", list.rows[1][3]);
    // The state cell has three values: 1 for open, 0 for open but closed by the user, -1 for a row
    // that has ended or is Stable.
    EXPECT_EQ("-1", list.rows[1][6]);
    EXPECT_EQ(std::to_string(kNow - 90), list.rows[1][11]);
    EXPECT_EQ("0", list.rows[1][12]) << "never closed";
    // An ended row shows the Stable mark whatever level its alert had reached (here Warning).
    EXPECT_EQ("<i class='no-hover-auto-pointer m-circle stable-event' title='Stable'></i>", list.rows[1][0]);
    // The level cell says 1 for a Stable row although the stored type is 2; cell 14 keeps the
    // level the alert had crossed, so both facts reach the page.
    EXPECT_EQ("1", list.rows[1][10]);
    EXPECT_EQ("2", list.rows[1][14]);
    EXPECT_NE(std::string::npos, list.rows[2][3].find("title='Close alert' onclick='Qorval.Events.CloseEventAlert(event,3,23,3);'"));
    EXPECT_EQ("1", list.rows[2][6]);

    // The type filters select the table's rows.
    struct FilterCase {
        const char* type;
        const char* sub;
        const char* where;
    };
    // Each condition is run as plain SQL and its count compared with the list's "records". By the
    // rows above, Open gives 4 Critical and 4 Warning, Closed gives 5 and 4, Stable 8 and no
    // filter 25. The lower-case "open" must work like "Open", and Stable ignores the level, since
    // a Stable row no longer has one to choose by.
    const FilterCase filters[] = {
        {"Open", "Critical", "down_count > 0 AND ignored_timestamp = 0 AND type = 3"},
        {"Open", "Warning", "down_count > 0 AND ignored_timestamp = 0 AND type = 2"},
        {"open", "", "down_count > 0 AND ignored_timestamp = 0"},
        {"Closed", "Critical", "down_count > 0 AND first_seen <= ignored_timestamp AND type = 3"},
        {"Closed", "Warning", "down_count > 0 AND first_seen <= ignored_timestamp AND type = 2"},
        {"Closed", "", "down_count > 0 AND first_seen <= ignored_timestamp"},
        {"Stable", "Critical", "down_count <= 0"},
        {"", "", "1"},
    };
    for (const FilterCase& c : filters) {
        EventFilter f = Filter(100);
        f.alertType = c.type;
        f.subAlertType = c.sub;
        ASSERT_TRUE(EventDBMgr::GetAllEventDetails(f, out));
        EXPECT_EQ(Query(EventsPath(), std::string("SELECT COUNT(*) FROM events WHERE ") + c.where)[0][0],
                  Parse(out).records)
            << c.type << "/" << c.sub;
    }

    // The time frame: events wholly inside it.
    EventFilter timed = Filter(100);
    // Row 10 has first_seen kNow - 990, exactly the start, and counts as inside, so rows 10 to 25
    // remain: 16. The bare count of GetEventCount below has to agree with the list.
    timed.startTime = std::to_string(kNow - 990);
    timed.endTime = std::to_string(kNow);
    ASSERT_TRUE(EventDBMgr::GetAllEventDetails(timed, out));
    EXPECT_EQ("16", Parse(out).records);
    qxSQLite db;
    ASSERT_EQ(1, db.Open(EventsPath().c_str(), 1, 300000));
    EXPECT_EQ(16, EventDBMgr::GetEventCount(timed, db));

    // Every allowed sort column in either order and case; grp sorts by name next.
    for (const char* column : {"first_seen", "LAST_SEEN", "grp", "name", "Type", "down_count"}) {
        for (const char* order : {"asc", "DESC"}) {
            EventFilter f = Filter(30);
            f.sortColumn = column;
            f.sortOrder = order;
            ASSERT_TRUE(EventDBMgr::GetAllEventDetails(f, out)) << column << " " << order;
            EXPECT_EQ(25u, Parse(out).rows.size());
        }
    }
    // Names sort as text. "<" comes before "G", so the five rows of "<b>Grp</b>" fill places 0 to
    // 4 and group 2 starts at 5. Within it "Counter 10" follows "Counter 1" directly, ahead of
    // "Counter 2".
    EventFilter byGroup = Filter(30);
    byGroup.sortColumn = "grp";
    byGroup.sortOrder = "ASC";
    ASSERT_TRUE(EventDBMgr::GetAllEventDetails(byGroup, out));
    list = Parse(out);
    EXPECT_EQ("<b>Grp</b> - Counter 21", list.rows[0][1]);
    EXPECT_EQ("Group 2 - Counter 1", list.rows[5][1]);
    EXPECT_EQ("Group 2 - Counter 10", list.rows[6][1]);
}

// A column name or a sort direction cannot be bound as an SQL parameter, so these texts have to
// match a fixed list before they become part of a statement. A refused query returns false, writes
// a line to the log and leaves the output alone.
TEST_F(EventQueries, ListRefusesTextsOutsideItsLists) {
    Row(2, 1, kNow - 100, kNow - 50, 2, 3);
    struct Case {
        const char* label;
        const char* column;
        const char* order;
        const char* start;
        const char* end;
        int rows;
    };
    // "value" is a real column of the events table and is still refused: what counts is the list
    // of sortable columns, not the table. Each case has one bad member and keeps the others valid,
    // so that no other check can be the one that refuses it.
    const Case cases[] = {
        {"column with SQL", "first_seen; DROP TABLE events", "ASC", "all", "all", 10},
        {"unknown column", "value", "ASC", "all", "all", 10},
        {"order", "name", "ASC, (SELECT 1)", "all", "all", 10},
        {"start time", "name", "ASC", "1 OR 1=1", "20", 10},
        {"end time", "name", "ASC", "10", "-5", 10},
        {"empty time", "name", "ASC", "", "all", 10},
        {"rows 0", "name", "ASC", "all", "all", 0},
        {"rows below 0", "name", "ASC", "all", "all", -3},
    };
    for (const Case& c : cases) {
        EventFilter f = Filter(c.rows);
        f.sortColumn = c.column;
        f.sortOrder = c.order;
        f.startTime = c.start;
        f.endTime = c.end;
        qxString out("untouched");
        EXPECT_FALSE(EventDBMgr::GetAllEventDetails(f, out)) << c.label;
        EXPECT_STREQ("untouched", out.GetText()) << c.label;
    }
    // One log line for each of the eight cases. The unknown server is tried only after this count,
    // so its outcome cannot change the number.
    EXPECT_EQ(8, CountInLog("GetAllEventDetails: the ")) << LogText();
    // The table still exists and holds its row, so the DROP TABLE in the first case never reached
    // the database.
    EXPECT_EQ("1", Query(EventsPath(), "SELECT COUNT(*) FROM events")[0][0]);
    EventFilter unknown = Filter();
    unknown.serverName = "nobody";
    qxString out;
    EXPECT_FALSE(EventDBMgr::GetAllEventDetails(unknown, out));
}

TEST_F(EventQueries, CloseAndReopen) {
    Row(2, 1, kNow - 500, kNow - 400, 0, 1);  // an older Stable row of the same counter
    Row(2, 1, kNow - 300, kNow - 60, 2, 3);
    Row(2, 2, kNow - 300, kNow - 60, 2, 2);
    qxString text;
    // "0" closes the alert by stamping the current time into ignored_timestamp and returns that
    // time as text; "1" takes the stamp away again. down_count is not touched, so the alert goes
    // on counting while it is closed.
    ASSERT_TRUE(EventDBMgr::EnableOrIgnoreAlert("0001", 2, 1, "0", text));
    EXPECT_STREQ("15:00 (0 minutes ago)", text.GetText());
    // Before the bar stands the stamp of the open row, after it that of the older Stable row of
    // the same counter, which must stay 0: closing applies to the open row only.
    EXPECT_EQ(std::to_string(kNow) + "|0",
              Query(EventsPath(), "SELECT ignored_timestamp, (SELECT ignored_timestamp FROM events WHERE down_count = 0) "
                                  "FROM events WHERE counter_id = 1 AND down_count = 2")[0][0] +
                  "|" + Query(EventsPath(), "SELECT ignored_timestamp FROM events WHERE down_count = 0")[0][0]);
    EXPECT_EQ(0, EventDBMgr::GetCounterAlertState(m_server, 2, 1, nullptr));
    // Emptied first, so that the empty text afterwards shows that reopening returns no time.
    text.Clear();
    ASSERT_TRUE(EventDBMgr::EnableOrIgnoreAlert("0001", 2, 1, "1", text));
    EXPECT_STREQ("", text.GetText());
    EXPECT_EQ(1, EventDBMgr::GetCounterAlertState(m_server, 2, 1, nullptr));
    EXPECT_FALSE(EventDBMgr::EnableOrIgnoreAlert("9999", 2, 1, "0", text));

    // All of the server: close, close again, reopen, reopen again; one counter only.
    qxString message;
    // Group 0 and counter 0 mean all alerts of the server; the fourth argument is 0 to close and 1
    // to open.
    ASSERT_TRUE(EventDBMgr::OpenOrCloseAlerts(m_server, 0, 0, 0, message));
    EXPECT_STREQ("", message.GetText());
    // Two of the three rows carry the stamp: the Stable one is left out here as well.
    EXPECT_EQ("2", Query(EventsPath(), "SELECT COUNT(*) FROM events WHERE ignored_timestamp = " +
                                           std::to_string(kNow))[0][0]);
    ASSERT_TRUE(EventDBMgr::OpenOrCloseAlerts(m_server, 0, 0, 0, message));
    // Having nothing to do is not a failure: the call returns true and only the message says so.
    EXPECT_STREQ("There are no open events to close", message.GetText());
    // The message is cleared before each call that should leave it empty, since the text of the
    // call before would otherwise still be in it.
    message.Clear();
    ASSERT_TRUE(EventDBMgr::OpenOrCloseAlerts(m_server, 2, 2, 1, message));
    EXPECT_STREQ("", message.GetText());
    EXPECT_EQ(1, EventDBMgr::GetCounterAlertState(m_server, 2, 2, nullptr));
    EXPECT_EQ(0, EventDBMgr::GetCounterAlertState(m_server, 2, 1, nullptr));
    ASSERT_TRUE(EventDBMgr::OpenOrCloseAlerts(m_server, 0, 0, 1, message));
    message.Clear();
    ASSERT_TRUE(EventDBMgr::OpenOrCloseAlerts(m_server, 0, 0, 1, message));
    EXPECT_STREQ("There are no closed events to open", message.GetText());
}

TEST_F(EventQueries, ThresholdOfTheLevelReached) {
    // "Connection usage" of the shipped definitions warns at "75" and is critical at "90": the
    // list and the details name the threshold of the alert's own level.
    // A Stable row (type 1) names the threshold its alert had crossed: the notification flags it
    // keeps say which level went out (Critical first), on any channel.
    struct Case {
        // The stored type, which is also what the level cell shows; level is the word the details
        // give for it. The defaults below describe an open row for which no notice has gone out.
        int type;
        const char* level;
        const char* threshold;
        int down = 2;
        const char* criticalSent = "";
        const char* warningSent = "";
        const char* crossed = nullptr;  // the row's last element; null: the type
    };
    // The type decides first: 2 gives 75 and 3 gives 90. With type 1 the sent flags decide: with
    // both present the Critical one wins and gives 90, and an empty object counts as not sent, so
    // "{}" beside a Warning flag gives 75. Without flags there is no threshold and the crossed
    // level is 0. The thresholds keep the quotes they have in the counter's definition.
    const Case cases[] = {
        {2, "Warning", "\"75\""},
        {3, "Critical", "\"90\""},
        {1, "None", "", 2, "", "", "0"},
        {1, "None", "\"90\"", 0, "{\"SNMP\":1}", "{\"SMTP\":1}", "3"},
        {1, "None", "\"75\"", 0, "{}", "{\"PAGERDUTY\":1}", "2"},
        {1, "None", "\"75\"", -1, "", "{\"SLACK\":1}", "2"},
        {1, "None", "", 0, "", "", "0"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Exec(EventsPath(), "DELETE FROM events"));
        Row(kGroup, kCounter, kNow - 300, kNow - 60, c.down, c.type, 0, "Connections", "Connection usage");
        // 81 lies between the two thresholds, yet the Critical row must still name 90: the
        // threshold follows the stored level and is not worked out again from the value.
        ASSERT_TRUE(Exec(EventsPath(), std::string("UPDATE events SET value = '81', critical_sent = '") + c.criticalSent +
                                           "', warning_sent = '" + c.warningSent + "'"));
        qxString out;
        ASSERT_TRUE(EventDBMgr::GetAllEventDetails(Filter(), out));
        List list = Parse(out);
        ASSERT_EQ(1u, list.rows.size()) << c.level;
        EXPECT_EQ("81", list.rows[0][8]) << c.level;
        EXPECT_EQ(c.threshold, list.rows[0][9]) << c.level;
        EXPECT_EQ(std::to_string(c.type), list.rows[0][10]) << c.level;
        // The action cell's times as Unix seconds (last seen; not closed) and the value's unit.
        EXPECT_EQ(std::to_string(kNow - 60), list.rows[0][11]) << c.level;
        EXPECT_EQ("0", list.rows[0][12]) << c.level;
        EXPECT_EQ("%", list.rows[0][13]) << c.level;
        EXPECT_EQ(c.crossed ? c.crossed : std::to_string(c.type), list.rows[0].at(14)) << c.level;

        // The details find their row by group, counter and first_seen, so the last argument has to
        // be the exact second written by Row above.
        ASSERT_TRUE(EventDBMgr::GetEventDetails("0001", kGroup, kCounter, kNow - 300, out));
        Json::Value doc;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(out.GetText());
        ASSERT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << out.GetText();
        EXPECT_EQ(c.level, doc[0]["Type"].asString());
        // The default lets a missing Threshold and an empty one pass alike; the list, by contrast,
        // always has the cell.
        EXPECT_EQ(c.threshold, doc[0].get("Threshold", "").asString()) << c.level;
        EXPECT_EQ("%", doc[0].get("Unit", "").asString()) << c.level;
        EXPECT_EQ(std::to_string(kNow - 60), doc[0].get("LastSeen", "").asString()) << c.level;
        // ignored_timestamp is 0 in these rows, and the details then leave the member out instead
        // of giving a zero time, whereas the list shows "0".
        EXPECT_FALSE(doc[0].isMember("ClosedOn")) << c.level;
    }
    // A value the store does not have reads "(n/a)" in the list.
    ASSERT_TRUE(Exec(EventsPath(), "UPDATE events SET value = ''"));
    qxString out;
    ASSERT_TRUE(EventDBMgr::GetAllEventDetails(Filter(), out));
    EXPECT_EQ("(n/a)", Parse(out).rows.at(0)[8]);
}

// A row that ended looks ended, whether or not a notice was due: under the "Stable" filter it
// shows the Stable mark, the value that ended it and the round that found it, and the threshold
// of the level its alert had reached when the row still knows it. Rows go through the events
// store round by round, as the notifier writes them.
TEST_F(EventQueries, AnEndedRowLooksEnded) {
    const int64_t firstRound = kNow - 1000;
    struct Case {
        const char* label;
        int type;  // the alert's level
        int badRounds;
        const char* mailAlert;
        int notifyBackUp;
        int quietRounds;
        const char* threshold;  // the list's threshold of the level reached
        // The first four cases end at once: the counter sends no mail, 2 bad rounds are below the
        // 3 required, or the back-up notice is off. Such a row keeps its type and so its level.
        // The last two owe a notice and pass through Stable, which sets the type to 1; with no
        // sent flags the level cannot be recovered, hence "0".
        const char* crossed;
    } cases[] = {
        {"no mail for the counter", 3, 4, "No", 1, 1, "\"90\"", "3"},
        {"no mail for the counter, a later quiet round", 3, 4, "No", 1, 2, "\"90\"", "3"},
        {"the count not reached", 2, 2, "Yes", 1, 1, "\"75\"", "2"},
        {"notify-when-stable off", 3, 3, "Yes", 0, 1, "\"90\"", "3"},
        // Stable with no notice sent yet (no flags): the level is not known any more.
        {"Stable", 3, 3, "Yes", 1, 1, "", "0"},
        {"Stable, then closed", 3, 3, "Yes", 1, 2, "", "0"},
    };
    m_server.notify_down_count = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(Exec(EventsPath(), "DELETE FROM events"));
        m_server.notify_back_up = c.notifyBackUp;
        EventsConnection kept;
        int64_t when = firstRound;
        // Runs one notifier round with this counter as its only record, all rounds through the
        // same kept connection. The time moves on by 60 s after each, so every round has its own
        // second.
        auto round = [&](int alerting, const char* value) {
            CounterAlertInfo r;
            notifytest::FillAlertRecord(r, kGroup, kCounter, "Connections", "Connection usage", alerting, c.type, value);
            r.MailAlert.SetAs(c.mailAlert);
            EventDBMgr::EventRecords part{&r, 1, 1, when};
            bool ok = false;
            ASSERT_TRUE(EventDBMgr::UpdateEventTables(m_server, &part, 1, nullptr, kept, &ok));
            when += 60;
        };
        for (int i = 0; i < c.badRounds; ++i) round(1, "96");
        // The time of the first quiet round, taken before round() moves the clock on. A second
        // quiet round sends 13 one minute later, and the row must still show 12 and this time.
        const int64_t ended = when;
        round(0, "12");
        // Starts at 1 because the first quiet round has already run above; with quietRounds 1
        // nothing more happens.
        for (int i = 1; i < c.quietRounds; ++i) round(0, "13");
        kept.Close();

        EventFilter open = Filter();
        open.alertType = "Open";
        qxString out;
        ASSERT_TRUE(EventDBMgr::GetAllEventDetails(open, out));
        EXPECT_EQ("0", Parse(out).records);
        EventFilter stable = Filter();
        stable.alertType = "Stable";
        ASSERT_TRUE(EventDBMgr::GetAllEventDetails(stable, out));
        List list = Parse(out);
        // Exactly one row: all rounds of a case go into the same event, and a further quiet round
        // does not add another.
        ASSERT_EQ(1u, list.rows.size());
        const std::vector<std::string>& row = list.rows[0];
        EXPECT_EQ("<i class='no-hover-auto-pointer m-circle stable-event' title='Stable'></i>", row[0]);
        EXPECT_EQ("-1", row[6]);
        EXPECT_NE(std::string::npos, row[3].find("Last seen on")) << row[3];
        EXPECT_EQ("12", row[8]) << "the value that ended it";
        EXPECT_EQ(c.threshold, row[9]);
        EXPECT_EQ("1", row[10]);
        EXPECT_EQ(std::to_string(ended), row[11]) << "the round that ended it";
        EXPECT_EQ(c.crossed, row[14]);

        // Found by the time of the first bad round: the later rounds move last_seen but leave
        // first_seen, which identifies the event.
        ASSERT_TRUE(EventDBMgr::GetEventDetails("0001", kGroup, kCounter, firstRound, out));
        Json::Value doc;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(out.GetText());
        ASSERT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << out.GetText();
        EXPECT_EQ("None", doc[0]["Type"].asString()) << "as a Stable row's";
        EXPECT_EQ("12", doc[0]["Value"].asString());
        EXPECT_EQ(std::to_string(ended), doc[0]["LastSeen"].asString());
    }

    // Sorted by type, an ended row goes with the Stable ones: an open Warning comes first.
    Row(3, 9, kNow - 100, kNow - 50, 2, 2);
    EventFilter byType = Filter();
    byType.sortColumn = "type";
    byType.sortOrder = "DESC";
    qxString out;
    ASSERT_TRUE(EventDBMgr::GetAllEventDetails(byType, out));
    List list = Parse(out);
    ASSERT_EQ(2u, list.rows.size());
    EXPECT_EQ("2", list.rows[0][10]);
    EXPECT_EQ("1", list.rows[1][10]);
}

// The last member of a row names the channels whose recovery the row still waits for (a Stable
// row) or never delivered (an ended row); empty for an open row, a row that owes nothing and a
// row from before the record (NULL).
TEST_F(EventQueries, ARowSaysWhichRecoveryItStillOwes) {
    const struct {
        // In the stored record 1 means that the channel still owes its recovery and 0 that it does
        // not. The text depends on down_count: at 0 it promises another try at every round, at -1
        // it says that the recovery was not delivered. The channels come in a fixed order, so SNMP
        // before SMTP in the record still reads "Mail, SNMP trap".
        int down;
        const char* owed;  // nullptr: NULL
        const char* expected;
    } cases[] = {
        {0, R"({"SLACK":1,"PAGERDUTY":1,"SMTP":0})",
         "Recovery not yet delivered on Slack, PagerDuty; sent again at every round"},
        {0, R"({"SMTP":0,"SNMP":0})", ""},
        {0, "{}", ""},
        {0, nullptr, ""},
        {-1, R"({"SMTP":1})", "Recovery not delivered on Mail"},
        {-1, R"({"SNMP":1,"SMTP":1})", "Recovery not delivered on Mail, SNMP trap"},
        {-1, R"({"SMTP":0})", ""},
        {2, R"({"SMTP":1})", ""},
    };
    int gid = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.down) + " " + (c.owed ? c.owed : "NULL"));
        ASSERT_TRUE(Exec(EventsPath(), "DELETE FROM events"));
        Row(++gid, 1, kNow - 100, kNow - 50, c.down, c.down > 0 ? 3 : 1);
        // The NULL case skips the update and keeps what the insert in Row left, since that insert
        // does not name the column.
        if (c.owed) ASSERT_TRUE(Exec(EventsPath(), std::string("UPDATE events SET recovery_owed = '") + c.owed + "'"));
        qxString out;
        ASSERT_TRUE(EventDBMgr::GetAllEventDetails(Filter(), out));
        const List list = Parse(out);
        ASSERT_EQ(1u, list.rows.size());
        EXPECT_EQ(c.expected, list.rows[0][15]);
    }
}

TEST_F(EventQueries, Details) {
    // "Connection usage" of the shipped definitions: its properties come from the counter set.
    Row(kGroup, kCounter, kNow - 300, kNow - 60, 2, 3, kNow - 30, "Conn<b>", "Connection usage");
    qxString out;
    ASSERT_TRUE(EventDBMgr::GetEventDetails("0001", kGroup, kCounter, kNow - 300, out));
    Json::Value doc;
    {
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(out.GetText());
        ASSERT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << out.GetText();
    }
    const std::string text = out.GetText();
    std::vector<std::string> order;
    // The quotes are part of each search text: without the closing one, Group would also be found
    // in GroupID. The positions must rise from one key to the next, which a parsed document could
    // not show, so the raw text is searched.
    for (const char* key : {"\"Group\"", "\"Name\"", "\"AdviceText\"", "\"Type\"", "\"MailAlert\"", "\"Threshold\"",
                            "\"Value\"", "\"ClosedTime\"", "\"IgnoredTimestamp\"", "\"GroupID\"", "\"CounterID\""}) {
        const size_t at = text.find(key);
        EXPECT_NE(std::string::npos, at) << key << " in " << text;
        order.push_back(std::to_string(at));
    }
    // The positions were stored as text and are turned back into numbers here, because as text 100
    // would sort before 99.
    for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(std::stoul(order[i - 1]), std::stoul(order[i])) << text;
    EXPECT_EQ("Conn<b>", doc[0]["Group"].asString());
    EXPECT_EQ("Critical", doc[0]["Type"].asString());
    EXPECT_EQ("Connection usage", doc[0]["Name"].asString());
    EXPECT_EQ("14:59 (0 minutes ago)", doc[0]["IgnoredTimestamp"].asString());
    // The ids are written as strings and end the object, and the object ends the array.
    EXPECT_NE(std::string::npos, text.find("\"GroupID\":\"2\",\"CounterID\":\"1\"}]"));

    // "(n/a)" is left out; an unknown first_seen gives the empty object; an unknown server fails.
    ASSERT_TRUE(Exec(EventsPath(), "UPDATE events SET value = '(N/A)'"));
    ASSERT_TRUE(EventDBMgr::GetEventDetails("0001", kGroup, kCounter, kNow - 300, out));
    EXPECT_EQ(std::string::npos, std::string(out.GetText()).find("\"Value\""));
    // No event began at second 12. A known server without such an event is still a success, with
    // an empty object in the array; only the unknown server below makes the call fail.
    ASSERT_TRUE(EventDBMgr::GetEventDetails("0001", kGroup, kCounter, 12, out));
    EXPECT_STREQ("[{}]", out.GetText());
    EXPECT_FALSE(EventDBMgr::GetEventDetails("0042", kGroup, kCounter, kNow - 300, out));
}

}  // namespace
