// The JSON of counters and groups (every output parsed) and the chart id lists and keys.
#include <string>

#include <json/json.h>
#include <gtest/gtest.h>

#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

Json::Value Parse(const std::string& text) {
    Json::Value parsed;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, parsed)) << text;
    return parsed;
}

// A chart counter of group 23; current gives it a ChartValue.
Counter* Chart(int id, int current) {
    auto* counter = new Counter(23, ("chart " + std::to_string(id)).c_str());
    counter->SetId(id);
    counter->AddProperty(new CounterProperty(19, 1, "SeriesCaption", "[\"a\", \"b\"]"));
    counter->AddProperty(new CounterProperty(20, 1, "SeriesValues", "[1, 2]"));
    if (current) counter->AddProperty(new CounterProperty(21, 0, "ChartValue", "Current"));
    return counter;
}

using JsonTest = CountersTest;

TEST_F(JsonTest, ManagerArrays) {
    CounterMgr* mgr = Start();
    qxString out("stale");
    ASSERT_EQ(1, mgr->GetCountersOfTypeAsJson(out, 0));
    Json::Value monitors = Parse(out.GetText());
    ASSERT_TRUE(monitors.isArray());
    ASSERT_EQ(7u, monitors.size()) << out.GetText();
    for (const Json::Value& monitor : monitors) {
        EXPECT_TRUE(monitor.isObject());
        EXPECT_TRUE(monitor.isMember("GID") && monitor.isMember("Group") && monitor.isMember("CID"));
        EXPECT_FALSE(monitor.isMember("Value") || monitor.isMember("Warning") || monitor.isMember("Enable"))
            << "the short form";
    }
    EXPECT_EQ("Connections", monitors[1]["Group"].asString());
    EXPECT_EQ("Connection usage", monitors[1]["Name"].asString());
    EXPECT_EQ("Yes", monitors[1]["MailAlert"].asString());
    mgr->DisableGroup(3);
    ASSERT_EQ(1, mgr->GetCountersOfTypeAsJson(out, 0));
    EXPECT_EQ(5u, Parse(out.GetText()).size());

    ASSERT_EQ(1, mgr->GetGroupsAsJson(out, 2));
    EXPECT_EQ("[{\"GID\":1,\"GSeq\":1000,\"Group\":\"Availability\",\"IsEnable\":1},"
              "{\"GID\":2,\"GSeq\":2000,\"Group\":\"Connections\",\"IsEnable\":1},"
              "{\"GID\":3,\"GSeq\":3000,\"Group\":\"Queries\",\"IsEnable\":0},"
              "{\"GID\":4,\"GSeq\":4000,\"Group\":\"Host\",\"IsEnable\":1}]",
              std::string(out.GetText()));
    ASSERT_EQ(1, mgr->GetGroupsAsJson(out, 0));
    EXPECT_EQ("[{\"GID\":3,\"GSeq\":3000,\"Group\":\"Queries\"}]", std::string(out.GetText()));

    ASSERT_EQ(1, mgr->GetChartsAsJson(out, 1, 2));
    EXPECT_EQ("[{\"CID\":1,\"CSeq\":1000,\"Counter\":\"Connections\",\"GID\":23,\"SeriesCaption\":\"Connected, Running\","
              "\"IsEnable\":1},{\"CID\":1,\"CSeq\":1000,\"Counter\":\"CPU usage\",\"GID\":24,\"SeriesCaption\":\"Busy\","
              "\"IsEnable\":1}]",
              std::string(out.GetText()));
    Parse(out.GetText());
    ASSERT_EQ(1, mgr->GetChartsAsJson(out, 0, 2));
    Json::Value all = Parse(out.GetText());
    EXPECT_EQ(13u, all.size()) << "every counter of every group, one array";
    EXPECT_EQ(std::string::npos, std::string(out.GetText()).find(",,"));
}

TEST_F(JsonTest, OneCounterAndEscaping) {
    CounterMgr* mgr = Start();
    qxString out("kept");
    EXPECT_EQ(0, mgr->GetCounterDetailsAsJson(99, 1, out));
    EXPECT_STREQ("kept", out.GetText());
    EXPECT_EQ(1, Count("GetCounterDetailsAsJson: Group with ID 99 not found"));

    qxDictionary table(0, qxDictionary::DeleteEntry);
    table.Insert("Value", new qxString("QvValue(function () { return \"a\\\\b\"; })"));
    table.Insert("DocText", new qxString("say \"hi\" \\ <b>"));
    table.Insert("Enabled", new qxString("1"));
    ASSERT_EQ(1, mgr->SaveCounterToGroup(table, "Odd \"group\"", "Odd \"name\" \\", 0, 0));
    CounterGroup* group = mgr->GetGroupByName("Odd \"group\"");
    ASSERT_NE(nullptr, group);
    int id = group->FindCounterIdByName("Odd \"name\" \\");
    out.Clear();
    ASSERT_EQ(1, mgr->GetCounterDetailsAsJson(group->GetId(), id, out));
    Json::Value counter = Parse("{" + std::string(out.GetText()) + "}");
    EXPECT_EQ("Odd \"group\"", counter["Group"].asString());
    EXPECT_EQ(0, counter["Type"].asInt());
    EXPECT_EQ("Odd \"name\" \\", counter["Name"].asString());
    EXPECT_EQ("1", counter["Enable"].asString());
    EXPECT_EQ("QvValue(function () { return \"a\\\\b\"; })", counter["Value"].asString());
    EXPECT_EQ("say \"hi\" \\ <b>", counter["DocText"].asString());

    ASSERT_EQ(1, mgr->GetCountersOfTypeAsJson(out, 0));
    Json::Value monitors = Parse(out.GetText());
    ASSERT_EQ(8u, monitors.size());
    const Json::Value& mine = monitors[1];  // group key "1001" comes after "1"
    EXPECT_EQ("Odd \"name\" \\", mine["Name"].asString());
    EXPECT_FALSE(mine.isMember("Value"));
    EXPECT_EQ("say \"hi\" \\ <b>", mine["DocText"].asString());
}

TEST_F(JsonTest, ChartListsAndKeys) {
    CounterGroup group(23, "Charts \"x\"");
    group.SetType(1);
    group.SetSequence(1000);
    for (int id = 1; id <= 150; ++id) group.AddCounter(Chart(id, id % 2));

    // The kind filter: odd ids are Current charts.
    qxString ids;
    CounterGroup small(23, "Small");
    small.AddCounter(Chart(3, 1));
    small.AddCounter(Chart(4, 0));
    small.AddCounter(Chart(5, 1));
    small.GetCounterIdList(ids, 1, 1);
    EXPECT_STREQ("3,5", ids.GetText());
    ids.Clear();
    small.GetCounterIdList(ids, 1, 0);
    EXPECT_STREQ("4", ids.GetText());
    ids.Clear();
    small.GetCounterIdList(ids, 0, 0);
    EXPECT_STREQ("3,4,5", ids.GetText());

    struct Case {
        const char* list;
        int delta;
        const char* keys;
    } cases[] = {
        {"5,99,6", 0, "23_5"},
        {"5,99,6", 1, "23_6"},
        {"3, 99 ,5", 0, "23_3,23_5"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        CounterGroup both(23, "Both");
        both.AddCounter(Chart(3, 1));
        both.AddCounter(Chart(5, 1));
        both.AddCounter(Chart(6, 0));
        qxDictionary keys(0, qxDictionary::DeleteEntry);
        both.CollectListedChartCounterKeys(c.delta, c.list, keys);
        std::string got;
        for (qxDictionaryIterator it(keys); !it.IsEnd(); it.Next())
            got += std::string(got.empty() ? "" : ",") + it.GetKey()->GetText();
        EXPECT_EQ(c.keys, got);
    }
    qxDictionary keys(0, qxDictionary::DeleteEntry);
    small.CollectChartCounterKeys(0, keys);
    EXPECT_EQ(2, keys.Count());

    // Every listed chart of a long list, in table order, SeriesValues left out.
    std::string list;
    for (int id = 150; id >= 1; --id) list += std::to_string(id) + (id > 1 ? ", " : "");
    qxString charts("[");
    group.GetChartsAsJson(list.c_str(), charts);
    charts.Add("]");
    Json::Value parsed = Parse(charts.GetText());
    ASSERT_EQ(150u, parsed.size());
    EXPECT_EQ("1", parsed[0]["C"].asString());
    EXPECT_EQ("Charts \"x\"", parsed[0]["Group"].asString());
    EXPECT_EQ(23, parsed[0]["G"].asInt());
    EXPECT_EQ("[\"a\", \"b\"]", parsed[0]["SeriesCaption"].asString());
    EXPECT_FALSE(parsed[0].isMember("SeriesValues"));
}

}  // namespace
}  // namespace counterstest
