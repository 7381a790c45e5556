// The JSON of counters and groups (every output parsed) and the chart id lists and keys.
#include <string>

#include <json/json.h>
#include <gtest/gtest.h>

#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

// A parse failure is recorded with the whole text, but the test runs on with whatever was parsed,
// so callers assert the type or size before they index into the result.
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
    // The caption holds quotes and brackets of its own, so it comes back unchanged from the JSON
    // only if the writer escapes it.
    counter->AddProperty(new CounterProperty(19, 1, "SeriesCaption", "[\"a\", \"b\"]"));
    counter->AddProperty(new CounterProperty(20, 1, "SeriesValues", "[1, 2]"));
    // A chart built with 0 has no ChartValue property at all, rather than one with another value.
    if (current) counter->AddProperty(new CounterProperty(21, 0, "ChartValue", "Current"));
    return counter;
}

using JsonTest = CountersTest;

TEST_F(JsonTest, ManagerArrays) {
    CounterMgr* mgr = Start();
    // Old text in the buffer shows that the call replaces it: had it been appended to, "stale["
    // would not parse.
    qxString out("stale");
    ASSERT_EQ(1, mgr->GetCountersOfTypeAsJson(out, 0));
    Json::Value monitors = Parse(out.GetText());
    ASSERT_TRUE(monitors.isArray());
    // The count comes from the shipped definitions, so a new monitor there does not break this
    // check, though the fixed positions and names below still depend on that data.
    const unsigned shippedMonitors = std::stoul(Value(
        ShippedDef(), "SELECT COUNT(*) FROM counter_master JOIN group_master USING (group_id) WHERE group_type = 0"));
    ASSERT_EQ(shippedMonitors, monitors.size()) << out.GetText();
    for (const Json::Value& monitor : monitors) {
        EXPECT_TRUE(monitor.isObject());
        EXPECT_TRUE(monitor.isMember("GID") && monitor.isMember("Group") && monitor.isMember("CID"));
        EXPECT_FALSE(monitor.isMember("Value") || monitor.isMember("Warning") || monitor.isMember("Enable"))
            << "the short form";
    }
    // Groups in the text order of their keys: "1", "10", "11", "12", "2" ...
    EXPECT_EQ("Availability", monitors[0]["Group"].asString());
    // The three monitors of group 1 take indexes 0 to 2, so index 3 is the first of group 10.
    EXPECT_EQ("Replication", monitors[3]["Group"].asString());
    // Without this flag the checks inside the loop would pass unnoticed if no monitor had the
    // name.
    bool usage = false;
    for (const Json::Value& monitor : monitors)
        if (monitor["Name"].asString() == "Connection usage") {
            usage = true;
            EXPECT_EQ("Connections", monitor["Group"].asString());
            EXPECT_EQ("Yes", monitor["MailAlert"].asString());
        }
    EXPECT_TRUE(usage);
    mgr->DisableGroup(3);
    ASSERT_EQ(1, mgr->GetCountersOfTypeAsJson(out, 0));
    EXPECT_EQ(shippedMonitors - 3, Parse(out.GetText()).size()) << "the three counters of Queries gone";

    // With 2 the list takes enabled and disabled groups and tells them apart by IsEnable; with 0,
    // further down, it holds just the disabled ones and drops that member. The comparison is on
    // exact text, so member order and spacing count too.
    ASSERT_EQ(1, mgr->GetGroupsAsJson(out, 2));
    EXPECT_EQ("[{\"GID\":1,\"GSeq\":1000,\"Group\":\"Availability\",\"IsEnable\":1},"
              "{\"GID\":10,\"GSeq\":10000,\"Group\":\"Replication\",\"IsEnable\":1},"
              "{\"GID\":11,\"GSeq\":11000,\"Group\":\"Security\",\"IsEnable\":1},"
              "{\"GID\":12,\"GSeq\":12000,\"Group\":\"Error log\",\"IsEnable\":1},"
              "{\"GID\":2,\"GSeq\":2000,\"Group\":\"Connections\",\"IsEnable\":1},"
              "{\"GID\":3,\"GSeq\":3000,\"Group\":\"Queries\",\"IsEnable\":0},"
              "{\"GID\":4,\"GSeq\":4000,\"Group\":\"Host\",\"IsEnable\":1},"
              "{\"GID\":6,\"GSeq\":6000,\"Group\":\"InnoDB\",\"IsEnable\":1},"
              "{\"GID\":7,\"GSeq\":7000,\"Group\":\"Query cache\",\"IsEnable\":1},"
              "{\"GID\":8,\"GSeq\":8000,\"Group\":\"Locks\",\"IsEnable\":1},"
              "{\"GID\":9,\"GSeq\":9000,\"Group\":\"Temporary tables, sorts and files\",\"IsEnable\":1}]",
              std::string(out.GetText()));
    ASSERT_EQ(1, mgr->GetGroupsAsJson(out, 0));
    EXPECT_EQ("[{\"GID\":3,\"GSeq\":3000,\"Group\":\"Queries\"}]", std::string(out.GetText()));

    ASSERT_EQ(1, mgr->GetChartsAsJson(out, 1, 2));
    const std::string charts = out.GetText();
    EXPECT_EQ(0u, charts.find("[{\"CID\":1,\"CSeq\":1000,\"Counter\":\"Connections\",\"GID\":23,"
                              "\"SeriesCaption\":\"Connected, Running\",\"IsEnable\":1},"
                              "{\"CID\":10,\"CSeq\":10000,\"Counter\":\"Replication lag\",\"GID\":23,"))
        << charts;
    // CID 1 appears under GID 23 and again under GID 24: a counter id is unique only within its
    // group, which is why keys join both ids.
    EXPECT_NE(std::string::npos, charts.find("{\"CID\":1,\"CSeq\":1000,\"Counter\":\"CPU usage\",\"GID\":24,"
                                             "\"SeriesCaption\":\"Busy\",\"IsEnable\":1}"))
        << charts;
    EXPECT_EQ(18u, Parse(out.GetText()).size()) << "the twelve MySQL and six system charts";
    ASSERT_EQ(1, mgr->GetChartsAsJson(out, 0, 2));
    Json::Value all = Parse(out.GetText());
    EXPECT_EQ(std::stoul(Value(ShippedDef(), "SELECT COUNT(*) FROM counter_master")), all.size())
        << "every counter of every group, one array";
    // Two commas in a row would mean a separator written for an empty element. The search also
    // covers the counters' own texts, so one containing ",," would fail here.
    EXPECT_EQ(std::string::npos, std::string(out.GetText()).find(",,"));
}

TEST_F(JsonTest, OneCounterAndEscaping) {
    CounterMgr* mgr = Start();
    qxString out("kept");
    // An unknown group returns 0, leaves the buffer as it was and logs one message.
    EXPECT_EQ(0, mgr->GetCounterDetailsAsJson(99, 1, out));
    EXPECT_STREQ("kept", out.GetText());
    EXPECT_EQ(1, Count("GetCounterDetailsAsJson: Group with ID 99 not found"));

    qxDictionary table(0, qxDictionary::DeleteEntry);
    // After C++ unescaping the value holds two backslashes between a and b. The JSON has to carry
    // four for the parser to give two back.
    table.Insert("Value", new qxString("QvValue(function () { return \"a\\\\b\"; })"));
    table.Insert("DocText", new qxString("say \"hi\" \\ <b>"));
    table.Insert("Enabled", new qxString("1"));
    ASSERT_EQ(1, mgr->SaveCounterToGroup(table, "Odd \"group\"", "Odd \"name\" \\", 0, 0));
    // The save created the group, as no shipped one has this name; its id and the counter's are
    // looked up by name because the save returns just a status.
    CounterGroup* group = mgr->GetGroupByName("Odd \"group\"");
    ASSERT_NE(nullptr, group);
    int id = group->FindCounterIdByName("Odd \"name\" \\");
    out.Clear();
    ASSERT_EQ(1, mgr->GetCounterDetailsAsJson(group->GetId(), id, out));
    // The details call writes the members without the enclosing braces, so they are added before
    // parsing.
    Json::Value counter = Parse("{" + std::string(out.GetText()) + "}");
    EXPECT_EQ("Odd \"group\"", counter["Group"].asString());
    EXPECT_EQ(0, counter["Type"].asInt());
    EXPECT_EQ("Odd \"name\" \\", counter["Name"].asString());
    // The property saved as "Enabled" is read back as "Enable", and as a string, whereas Type is a
    // number.
    EXPECT_EQ("1", counter["Enable"].asString());
    EXPECT_EQ("QvValue(function () { return \"a\\\\b\"; })", counter["Value"].asString());
    EXPECT_EQ("say \"hi\" \\ <b>", counter["DocText"].asString());

    ASSERT_EQ(1, mgr->GetCountersOfTypeAsJson(out, 0));
    Json::Value monitors = Parse(out.GetText());
    ASSERT_EQ(std::stoul(Value(ShippedDef(), "SELECT COUNT(*) FROM counter_master JOIN group_master "
                                             "USING (group_id) WHERE group_type = 0")) + 1,
              monitors.size());
    // The group key "1001" comes after "1" and "10" (its three and six monitors).
    const Json::Value& mine = monitors[9];
    EXPECT_EQ("Odd \"name\" \\", mine["Name"].asString());
    // The short form drops Value but keeps DocText.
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
    // A 0 in the second argument switches the kind filter off, so the last argument no longer
    // matters and 3 and 5 are listed as well.
    small.GetCounterIdList(ids, 0, 0);
    EXPECT_STREQ("3,4,5", ids.GetText());

    struct Case {
        const char* list;
        // 0 selects the Current charts and 1 the others, the reverse of the last argument of
        // GetCounterIdList. From "5,99,6", 0 gives 23_5 and 1 gives 23_6; 99 is not in the group
        // and is skipped.
        int delta;
        const char* keys;
    } cases[] = {
        {"5,99,6", 0, "23_5"},
        {"5,99,6", 1, "23_6"},
        {"3, 99 ,5", 0, "23_3,23_5"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        // The first two cases share a list, so the trace alone does not tell which delta failed.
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
    // Of charts 3, 4 and 5, delta 0 keeps 3 and 5.
    small.CollectChartCounterKeys(0, keys);
    EXPECT_EQ(2, keys.Count());

    // Every listed chart of a long list, in table order, SeriesValues left out.
    std::string list;
    // The list runs down from 150 to 1 while the output starts with chart 1, which proves that the
    // list's order is not used.
    for (int id = 150; id >= 1; --id) list += std::to_string(id) + (id > 1 ? ", " : "");
    // The group's method adds bare elements to the text, so the caller supplies the brackets,
    // unlike the manager's method of the same name.
    qxString charts("[");
    group.GetChartsAsJson(list.c_str(), charts);
    charts.Add("]");
    Json::Value parsed = Parse(charts.GetText());
    ASSERT_EQ(150u, parsed.size());
    EXPECT_EQ("1", parsed[0]["C"].asString());
    EXPECT_EQ("Charts \"x\"", parsed[0]["Group"].asString());
    EXPECT_EQ(23, parsed[0]["G"].asInt());
    // The caption stays one string that looks like an array; it is not embedded as a JSON array.
    EXPECT_EQ("[\"a\", \"b\"]", parsed[0]["SeriesCaption"].asString());
    EXPECT_FALSE(parsed[0].isMember("SeriesValues"));
}

}  // namespace
}  // namespace counterstest
