// Dashboards: the shipped "Overview", creating, editing, resizing and deleting dashboards of the
// user, the list texts, the sizes JSON, the chart keys, refused changes that leave file and
// memory as they were, and the removal of an obsolete copy of "Overview" from old user files.
#include <string>

#include <json/json.h>
#include <gtest/gtest.h>

#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

class DashboardsTest : public CountersTest {
protected:
    std::string Masters() {
        std::string out;
        for (const auto& row : Query(m_user, "SELECT id, dashboard_name, mysql_charts, system_charts, "
                                             "multiserver_height_width FROM dashboard_master ORDER BY id"))
            out += row[0] + ":" + row[1] + ":" + row[2] + ":" + row[3] + ":" + row[4] + ";";
        return out;
    }
    std::string SingleRows() {
        std::string out;
        for (const auto& row : Query(m_user, "SELECT id, dashboard_id, chart_group_id, chart_id, height, width FROM "
                                             "dashboard_singleview ORDER BY id"))
            out += row[0] + ":" + row[1] + ":" + row[2] + "_" + row[3] + ":" + row[4] + "x" + row[5] + ";";
        return out;
    }
    static std::string Sizes(CounterMgr* mgr, const char* name) {
        qxString out("untouched");
        mgr->GetDashboardDimensionsJson(name, out);
        return out.GetText();
    }
    static std::string List(CounterMgr* mgr, int userOnly) {
        qxString out;
        mgr->GetDashboardList(out, userOnly);
        return out.GetText();
    }
};

TEST_F(DashboardsTest, ShippedOverviewTakesOnlyListedCharts) {
    // A shipped file whose Overview also has a row for a chart it does not list.
    std::string tree = (m_dir / "tree").string();
    CopyTree(tree);
    WriteText(tree + "/dashboards.txt", "dashboard: 1\nname: Overview\nmysql_charts: 1\nsystem_charts: 1\n"
                                        "multiserver: 300,400\nchart: 1 23 1 320 430\nchart: 2 24 1 250 400\n"
                                        "\ndashboard: 2\nname: Empty\nmultiserver: 100,200\n");
    std::string shipped = BuildShipped(tree, "shipped.def");
    Exec(shipped, "INSERT INTO dashboard_singleview VALUES (3, 1, 23, 9, 100, 100)");
    CounterMgr* mgr = Start(shipped);
    EXPECT_EQ("{\"multimode\":\"300,400\",\"singlemode\":[\"23_1,320,430\",\"24_1,250,400\"]}", Sizes(mgr, "overview"));
    EXPECT_EQ("{\"multimode\":\"100,200\",\"singlemode\":[]}", Sizes(mgr, "Empty"));
    EXPECT_EQ("untouched", Sizes(mgr, "Nope"));
    EXPECT_EQ(1, Count("Dashboard not found"));
    EXPECT_EQ("\"Empty:0\",\"Overview:0\"", List(mgr, 0));
    EXPECT_EQ("", List(mgr, 1));
}

// The sizes of the shipped "Overview": every chart 320 by 430 but 23_1 (keys in text order).
std::string ShippedOverview(const std::string& firstChart) {
    std::string out = "{\"multimode\":\"300,400\",\"singlemode\":[\"23_1," + firstChart + "\"";
    for (const char* key : {"23_10", "23_11", "23_12", "23_2", "23_3", "23_4", "23_5", "23_6", "23_7", "23_8", "23_9",
                            "24_1", "24_2", "24_3", "24_4", "24_5", "24_6"})
        out += std::string(",\"") + key + ",320,430\"";
    return out + "]}";
}

TEST_F(DashboardsTest, CreateListResizeAndDelete) {
    CounterMgr* mgr = Start();
    ASSERT_EQ(1, mgr->CreateDashboard("Mine", "1", "1"));
    EXPECT_EQ("1000:Mine:1:1:300,400;", Masters());
    EXPECT_EQ("1000:1000:23_1:320x430;1001:1000:24_1:320x430;", SingleRows());
    const std::string mine = "{\"multimode\":\"300,400\",\"singlemode\":[\"23_1,320,430\",\"24_1,320,430\"]}";
    EXPECT_EQ(mine, Sizes(mgr, "Mine"));
    EXPECT_EQ("\"Mine:1\",\"Overview:0\",\"Performance Metrics:0\"", List(mgr, 0));
    EXPECT_EQ("Mine", List(mgr, 1));
    EXPECT_EQ(1, mgr->IsDashboardExists("MINE"));

    // Kept over a restart.
    mgr = Start();
    EXPECT_EQ(mine, Sizes(mgr, "Mine"));

    // A name the user file already has is refused; a name only the shipped file has is taken.
    EXPECT_EQ(0, mgr->CreateDashboard("mine", "1", ""));
    EXPECT_EQ("1000:Mine:1:1:300,400;", Masters());
    ASSERT_EQ(1, mgr->CreateDashboard("Ops \"A\"", "", "1"));
    EXPECT_EQ("\"Mine:1\",\"Ops \\\"A\\\":1\",\"Overview:0\",\"Performance Metrics:0\"", List(mgr, 0));
    Json::Value parsed;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse("[" + List(mgr, 0) + "]", parsed));
    EXPECT_EQ("Ops \"A\":1", parsed[1].asString());
    EXPECT_EQ("Mine,Ops \"A\"", List(mgr, 1));

    // Resizing a chart of a user dashboard and its multi-server size.
    ASSERT_EQ(1, mgr->StoreDashBoardResizePref("Mine", "200", "500", 1, "24_1"));
    ASSERT_EQ(1, mgr->StoreDashBoardResizePref("Mine", "310", "410", 0, ""));
    const std::string resized = "{\"multimode\":\"310,410\",\"singlemode\":[\"23_1,320,430\",\"24_1,200,500\"]}";
    EXPECT_EQ(resized, Sizes(mgr, "Mine"));
    mgr = Start();
    EXPECT_EQ(resized, Sizes(mgr, "Mine"));

    // Deleting a user dashboard; a shipped one is kept, also after a restart.
    EXPECT_EQ(1, mgr->RemoveDashboard("Ops \"A\""));
    EXPECT_EQ(0, mgr->IsDashboardExists("Ops \"A\""));
    EXPECT_EQ(0, mgr->RemoveDashboard("Overview"));
    EXPECT_EQ(1, Count("RemoveDashboard: the shipped dashboard Overview is kept"));
    EXPECT_EQ(1, mgr->IsDashboardExists("Overview"));
    mgr = Start();
    EXPECT_EQ("\"Mine:1\",\"Overview:0\",\"Performance Metrics:0\"", List(mgr, 0));
    EXPECT_EQ("1000:Mine:1:1:310,410;", Masters());
}

TEST_F(DashboardsTest, NewRowIdsFollowTheLargestOnes) {
    CounterMgr* mgr = Start();
    CounterMgr::DestroyInstance();
    Exec(m_user, "INSERT INTO dashboard_master VALUES (1003, 'Old', '', '', '300,400');"
                 "INSERT INTO dashboard_singleview (id, dashboard_id, chart_group_id, chart_id, height, width) "
                 "VALUES (1010, 1003, 23, 1, 320, 430)");
    mgr = Start();
    ASSERT_EQ(1, mgr->CreateDashboard("New", "5, 7", "2"));
    EXPECT_EQ("1003:Old:::300,400;1004:New:5, 7:2:300,400;", Masters());
    EXPECT_EQ("1010:1003:23_1:320x430;1011:1004:23_5:320x430;1012:1004:23_7:320x430;1013:1004:24_2:320x430;",
              SingleRows());
}

TEST_F(DashboardsTest, EditingAndResizingTheShippedOverview) {
    CounterMgr* mgr = Start();
    // Resizing one chart writes a user row with the shipped row's id.
    ASSERT_EQ(1, mgr->StoreDashBoardResizePref("Overview", "150", "250", 1, "23_1"));
    EXPECT_EQ("1:1:23_1:150x250;", SingleRows());
    EXPECT_EQ("", Masters());
    mgr = Start();
    EXPECT_EQ(ShippedOverview("150,250"), Sizes(mgr, "Overview"));

    // Editing writes a user master row with the shipped id, which the next start loads; the
    // shipped rows keep their ids and a new chart gets the next one.
    ASSERT_EQ(1, mgr->EditDashBoard("Overview", "Overview", "1", "1", "280,380", "23_1:111,222; 24_1:333,444"));
    EXPECT_EQ("1:Overview:1:1:280,380;", Masters());
    EXPECT_EQ("1:1:23_1:111x222;2:1:24_1:333x444;", SingleRows());
    const std::string edited = "{\"multimode\":\"280,380\",\"singlemode\":[\"23_1,111,222\",\"24_1,333,444\"]}";
    EXPECT_EQ(edited, Sizes(mgr, "Overview"));
    mgr = Start();
    EXPECT_EQ(edited, Sizes(mgr, "Overview"));
    EXPECT_EQ("\"Overview:0\",\"Performance Metrics:0\"", List(mgr, 0));
}

TEST_F(DashboardsTest, RefusedChangesLeaveFileAndMemory) {
    CounterMgr* mgr = Start();
    ASSERT_EQ(1, mgr->CreateDashboard("Mine", "1", "1"));
    ASSERT_EQ(1, mgr->CreateDashboard("Other", "1", ""));
    const std::string masters = Masters(), rows = SingleRows();

    // Renaming onto another user dashboard's name.
    EXPECT_EQ(0, mgr->EditDashBoard("Mine", "other", "1", "1", "300,400", "23_1:320,430"));
    EXPECT_EQ(1, Count("EditDashBoard: the name other is another dashboard's"));
    EXPECT_EQ(masters, Masters());
    EXPECT_EQ(rows, SingleRows());
    EXPECT_EQ("\"Mine:1\",\"Other:1\",\"Overview:0\",\"Performance Metrics:0\"", List(mgr, 0));
    EXPECT_EQ(0, mgr->EditDashBoard("Missing", "x", "", "", "", ""));
    EXPECT_EQ(0, mgr->StoreDashBoardResizePref("Missing", "1", "1", 0, ""));

    // A single-view write that fails takes the master row with it.
    Exec(m_user, "CREATE TRIGGER no_rows BEFORE INSERT ON dashboard_singleview BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(0, mgr->CreateDashboard("Third", "1", ""));
    EXPECT_EQ(masters, Masters());
    EXPECT_EQ(0, mgr->IsDashboardExists("Third"));
    // An edit whose rows fail keeps the old master row and rows.
    EXPECT_EQ(0, mgr->EditDashBoard("Mine", "Renamed", "1", "", "1,1", "23_1:5,5"));
    EXPECT_EQ(masters, Masters());
    EXPECT_EQ(rows, SingleRows());
    EXPECT_EQ(1, mgr->IsDashboardExists("Mine"));
    Exec(m_user, "DROP TRIGGER no_rows");
    EXPECT_EQ(1, mgr->CreateDashboard("Third", "1", "")) << "the name stayed free";
}

TEST_F(DashboardsTest, OldUserFilesLoseTheirCopyOfOverviewOnce) {
    Start();
    CounterMgr::DestroyInstance();
    const std::string copy = "INSERT INTO dashboard_master VALUES (1, 'Overview', '1', '', '10,10');"
                             "INSERT INTO dashboard_singleview VALUES (1, 1, 23, 1, 10, 10)";
    Exec(m_user, "DELETE FROM app_version;" + copy);
    CounterMgr* mgr = Start();
    EXPECT_EQ("", Masters());
    EXPECT_EQ("", SingleRows());
    EXPECT_EQ(ShippedOverview("320,430"), Sizes(mgr, "Overview"));
    // Once the file is resolved, a user's own edit of Overview stays.
    CounterMgr::DestroyInstance();
    Exec(m_user, copy);
    mgr = Start();
    EXPECT_EQ("{\"multimode\":\"10,10\",\"singlemode\":[\"23_1,10,10\"]}", Sizes(mgr, "Overview"));
}

TEST_F(DashboardsTest, ChartKeysOfADashboard) {
    CounterMgr* mgr = Start();
    ASSERT_EQ(1, mgr->CreateDashboard("Mine", "1, 99", "1"));
    struct Case {
        const char* name;
        int delta;
        const char* given;
        int system;
        const char* keys;
        const char* list;
    } cases[] = {
        {"MySQL side, Current", 0, "", 0, "23_1", "1, 99"},
        {"MySQL side, Delta", 1, "", 0, "", "1, 99"},
        {"system side, Delta", 1, "", 1, "24_1", "1"},
        {"the caller's list wins", 0, "99", 0, "", "99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxDictionary keys(0, qxDictionary::DeleteEntry);
        qxString list(c.given);
        EXPECT_EQ(1, c.system ? mgr->GetDashboardSystemCharts(c.delta, "mine", keys, list)
                              : mgr->GetDashboardMySQLCharts(c.delta, "mine", keys, list));
        std::string got;
        for (qxDictionaryIterator it(keys); !it.IsEnd(); it.Next()) got += it.GetKey()->GetText();
        EXPECT_EQ(c.keys, got);
        EXPECT_STREQ(c.list, list.GetText());
    }
    qxDictionary keys(0, qxDictionary::DeleteEntry);
    qxString list;
    EXPECT_EQ(0, mgr->GetDashboardMySQLCharts(0, "nope", keys, list));
}

}  // namespace
}  // namespace counterstest
