// Result arrays read back from a script context: alert records, the JSON of the whole array
// in the short and long forms with the alert status, the delimited monitors report, chart
// pieces, one element with its time, and merging two arrays by name.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "counters/countersarray.h"
#include "registry/connectiondetails.h"
#include "src/qxjscontext.h"
#include "src/qxthread.h"
#include "tests/counters/counters_fixture.h"

namespace counterstest {
namespace {

// Builds counter and chart arrays in a script context and checks what CountersArray and
// MergeCounterJsonByName make of them. The fixture evaluates one script whose globals are the test
// arrays. A test looks an array up by name, wraps it in a CountersArray and calls a reader, then
// checks the filled record, the wrapper's own text or its last error. A later call on the same
// wrapper replaces that text, so the tests read it between calls. JSON results go through a real
// parser, so broken quoting shows up as a parse failure.
void Ignore(qxJSContext*, const char*, const qxJSErrorReport*) {}

// A parse failure is recorded together with the offending text, but the test goes on with whatever
// value the reader left. Callers that index into the result therefore check its size with an
// ASSERT first where the shape matters.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
    return value;
}

// The four monitors differ on purpose: a value that is a function, a separator with an empty
// value, a name and a value holding double quotes plus an Uptime, and a plain one. Several tests
// depend on these positions and on the count of four, so a new element belongs in an array of its
// own. The functions that throw do no harm when the script is evaluated; they fail only when a
// reader calls them.
const char kMonitors[] = R"(
var _ALL_COUNTERS = [
  {Group: "Connections", GID: 2, GSeq: 2000, Name: "Connection usage", CID: 1, CSeq: 1000,
   Value: function () { return "95"; }, Warning: "75", Critical: "90", AlertCondition: "Critical",
   Catalog: "MySQL", SendStatusInfo: "yes", MailAlert: "Yes", DocText: "doc"},
  {Group: "Connections", GID: 2, GSeq: 2000, Name: "<!-- Separator -->", CID: 3, CSeq: 1500, Value: ""},
  {Group: "Connections", GID: 2, GSeq: 2000, Name: "Aborted \"quoted\"", CID: 2, CSeq: 2000,
   Value: "say \"1\"", AlertCondition: "None", Uptime: "3600"},
  {Group: "Managed", GID: 4, GSeq: 4000, Name: "Managed one", CID: 1, CSeq: 1000, Value: "MGD"}
];
var _CHARTS = [
  {Group: "Dashboard MySQL", GID: 23, Name: "Connections", CID: 1, SeriesCaption: ["Connected", "say \"x\""],
   SeriesValues: ["3", "4"], Uptime: "100", Caption: "c"}
];
var _LOWER = [{value: "lower", uptime: "1", SendStatusInfo: "no"}];
var _OTHERS = [
  {GID: 5, CID: 1, Value: "7", DocText: function () { throw new Error("not an alert field"); }},
  {GID: 5, CID: 2, Value: function () { throw new Error("broken value"); }}
];
var _NOT_ARRAY = 5;
)";

// Adds a script runtime, a context and a server record to the base fixture. The server's directory
// is the test's private one, so databases opened for it stay inside what the base class removes.
class CountersArrayTest : public CountersTest {
protected:
    void SetUp() override {
        CountersTest::SetUp();
        // The manager must be up before the conversions, because a delta element converted for a
        // server is evaluated again as a counter and does not just show its script value.
        Start();
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 5000));
        // The context is created on the runtime and keeps using it, so the runtime has to come
        // first. Script errors go to Ignore, since several tests provoke them.
        m_cx.reset(new qxJSContext(m_runtime.get(), Ignore, nullptr));
        ASSERT_EQ(1, m_cx->EvaluateScript(kMonitors, -1, "fixture", 1, nullptr));
        m_server.name.SetAs("db1");
        m_server.directoryPath.SetAs(m_dir.c_str());
    }
    // Tears down in the reverse order of SetUp: the context before the runtime it lives on, and
    // only then the base class, which destroys the manager, puts the previous log back and removes
    // the directory.
    void TearDown() override {
        m_cx.reset();
        m_runtime.reset();
        CountersTest::TearDown();
    }
    // Looks the global up on each call, so after a script has been evaluated again it returns the
    // new array and not the earlier one.
    qxJSValue Array(const char* name) { return m_cx->LookupProperty(m_cx->GetGlobalObject(), name); }

    // Declared before the context so that default destruction, which runs in reverse order of
    // declaration, also drops the context first.
    std::unique_ptr<qxJSRuntime> m_runtime;
    std::unique_ptr<qxJSContext> m_cx;
    ConnectionDetails m_server;
};

TEST_F(CountersArrayTest, NotAnArrayAndIndexOutOfRange) {
    CountersArray none(m_cx.get(), Array("_NOT_ARRAY"));
    // A value that is no array gives length -1, which tells it apart from an array without
    // elements.
    EXPECT_EQ(-1, none.GetLength());
    CounterAlertInfo record;
    EXPECT_FALSE(none.GetCounterAlertInfo(1, record, nullptr));
    EXPECT_STREQ("Empty Array!", none.GetError().GetText());
    // The calls run while the table is being initialised, in the order written; ok holds what each
    // returned.
    struct {
        const char* name;
        bool ok;
    } calls[] = {
        {"convert", none.ConvertToJSONText(0, 0, 0, CountersArray::kJson, nullptr, nullptr, nullptr, nullptr, 0,
                                           nullptr, 0, 0, 0)},
        {"counter", none.AppendCounterJSON(0, 0, 0, 0, 0, 0, nullptr, 0)},
        {"chart", none.AppendChartJSON(0, nullptr, 0)},
    };
    for (const auto& call : calls) {
        EXPECT_FALSE(call.ok) << call.name;
        EXPECT_STREQ("Empty Array!", none.GetError().GetText()) << call.name;
    }

    CountersArray all(m_cx.get(), Array("_ALL_COUNTERS"));
    ASSERT_EQ(4, all.GetLength());
    // GetCounterAlertInfo counts from 1: with four elements 4 is the last valid index and 5 is out
    // of range.
    EXPECT_TRUE(all.GetCounterAlertInfo(4, record, nullptr));
    EXPECT_STREQ("Managed one", record.Name.GetText());
    EXPECT_FALSE(all.GetCounterAlertInfo(5, record, nullptr));
    EXPECT_STREQ("Index out of range!!", all.GetError().GetText());
    // AppendCounterJSON counts from 0, so here 4 is already one past the end, although the same
    // number was valid for the alert record above.
    EXPECT_FALSE(all.AppendCounterJSON(4, 0, 0, 0, 0, 0, nullptr, 0));
    EXPECT_STREQ("Index out of range!!", all.GetError().GetText());
    // An event signalled beforehand makes the read of an existing element fail, so false can mean
    // a stop as well as a bad index.
    qxEvent stop;
    stop.Signal();
    EXPECT_FALSE(all.GetCounterAlertInfo(1, record, &stop));
}

TEST_F(CountersArrayTest, AlertRecord) {
    CountersArray all(m_cx.get(), Array("_ALL_COUNTERS"));
    CounterAlertInfo record;
    // The first monitor has no Uptime. The preset text shows that a property missing from the
    // element leaves the record's field as it was, so a caller reusing a record can see values
    // from an earlier element.
    record.Uptime.SetAs("kept");
    ASSERT_TRUE(all.GetCounterAlertInfo(1, record, nullptr));
    EXPECT_STREQ("2", record.GID.GetText());
    EXPECT_STREQ("1", record.CID.GetText());
    EXPECT_STREQ("95", record.Value.GetText());  // the function's result
    EXPECT_STREQ("Critical", record.AlertCondition.GetText());
    EXPECT_STREQ("90", record.Critical.GetText());
    EXPECT_STREQ("MySQL", record.Catalog.GetText());
    // The text "yes" becomes the number 1 here, and "no" becomes 0 below.
    EXPECT_EQ(1, record.SendStatusInfo);
    EXPECT_STREQ("kept", record.Uptime.GetText());
    EXPECT_TRUE(all.EvaluateElement(0));

    // Names are compared exactly: lower-case properties are not copied.
    CountersArray lower(m_cx.get(), Array("_LOWER"));
    // The same record is used again: "95" is left from the previous read because "value" does not
    // match Value, while SendStatusInfo, spelled exactly, does change from 1 to 0.
    ASSERT_TRUE(lower.GetCounterAlertInfo(1, record, nullptr));
    EXPECT_STREQ("95", record.Value.GetText());
    EXPECT_STREQ("kept", record.Uptime.GetText());
    EXPECT_EQ(0, record.SendStatusInfo);

    // Only the record's properties are read: a failing property outside it leaves the record
    // whole (and is never called); a failing one inside it fails the element.
    CountersArray others(m_cx.get(), Array("_OTHERS"));
    CounterAlertInfo other;
    ASSERT_TRUE(others.GetCounterAlertInfo(1, other, nullptr));
    EXPECT_STREQ("7", other.Value.GetText());
    qxJSObject first = m_cx->LookupElement(Array("_OTHERS").GetObject(), 0).GetObject();
    // The property still holds its function, which the test takes as the sign that it was not
    // called.
    EXPECT_EQ(qxJSTYPE_FUNCTION, m_cx->GetPropertyType(first, "DocText"));
    EXPECT_FALSE(others.GetCounterAlertInfo(2, other, nullptr));
}

// A round's mode keeps the counters with an Uptime (1) or without one (0): an element the mode
// drops gets its Uptime read and nothing else; its value function is never called, so a broken
// one does not fail the read.
TEST_F(CountersArrayTest, ARoundsUptimeFilterReadsNoFurtherThanTheUptime) {
    const char kRound[] = R"(
var _ROUND = [
  {GID: 6, CID: 1, Uptime: "600", Value: function () { return "1"; }},
  {GID: 6, CID: 2, Value: function () { return "2"; }},
  {GID: 6, CID: 3, Uptime: "", Value: function () { return "3"; }},
  {GID: 6, CID: 4, Uptime: function () { return 60; }, Value: function () { return "4"; }},
  {GID: 6, CID: 5, Uptime: "5", Value: function () { throw new Error("broken delta value"); }}
];)";
    // Elements count from 1, and withUptime -1 switches the filter off. An empty Uptime counts as
    // none, so element 3 is kept by mode 0 and dropped by mode 1. Element 4 has a function there:
    // it is called, gives 60, and so mode 0 drops the element. A dropped element still returns
    // true. Element 5 shows the difference: mode 0 drops it before its broken value is reached and
    // succeeds, mode 1 calls the value and fails.
    const struct {
        int element;
        int withUptime;
        bool ok;
        bool read;  // the whole record read (the value function called)
        const char* uptime;
    } cases[] = {
        {1, 0, true, false, "600"}, {1, 1, true, true, "600"}, {1, -1, true, true, "600"},
        {2, 0, true, true, ""},     {2, 1, true, false, ""},
        {3, 0, true, true, ""},     {3, 1, true, false, ""},
        {4, 0, true, false, "60"},  {4, 1, true, true, "60"},
        {5, 0, true, false, "5"},   {5, 1, false, false, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "element " << c.element << " withUptime " << c.withUptime);
        // Evaluated anew for each case, so a function called in one case is back in place for the
        // next.
        ASSERT_EQ(1, m_cx->EvaluateScript(kRound, -1, "round", 1, nullptr));
        CountersArray round(m_cx.get(), Array("_ROUND"));
        CounterAlertInfo record;
        EXPECT_EQ(c.ok, round.GetCounterAlertInfo(c.element, record, nullptr, c.withUptime));
        EXPECT_STREQ(c.uptime, record.Uptime.GetText());
        // LookupElement counts from 0, hence the minus one.
        qxJSObject element = m_cx->LookupElement(Array("_ROUND").GetObject(), c.element - 1).GetObject();
        // The value functions return their element's own number as text, so element 4 must give
        // "4". After a failed read only the Uptime is checked, as neither branch applies.
        if (c.read) {
            EXPECT_STREQ(std::to_string(c.element).c_str(), record.Value.GetText());
            EXPECT_STREQ("6", record.GID.GetText());
        } else if (c.ok) {
            EXPECT_STREQ("", record.Value.GetText());
            EXPECT_STREQ("", record.GID.GetText());
            EXPECT_EQ(qxJSTYPE_FUNCTION, m_cx->GetPropertyType(element, "Value"));
        }
    }
}

TEST_F(CountersArrayTest, ShortAndLongJson) {
    CountersArray all(m_cx.get(), Array("_ALL_COUNTERS"));
    // The short form keeps an object for the separator, which gives four. The time passed here
    // comes back as the text of AST.
    ASSERT_EQ(1, all.ConvertToJSONText(1700000000, m_server, 0, nullptr));
    std::string text = all.GetText().GetText();
    Json::Value shortForm = Parse(text);
    ASSERT_EQ(4u, shortForm.size());
    const Json::Value& first = shortForm[0];
    for (const char* key : {"G", "C", "V", "Cr", "Wa", "Ca", "AS", "AC", "AST"}) EXPECT_TRUE(first.isMember(key)) << key;
    EXPECT_FALSE(first.isMember("AlertCondition"));
    EXPECT_EQ("95", first["V"].asString());
    EXPECT_EQ("1700000000", first["AST"].asString());
    EXPECT_NE(std::string::npos, text.find(", \"AS\":\"1\", \"AC\":\"Critical\""));
    // A delta element (it has an Uptime) of the current walk shows the value of the last interval:
    // the mode-1 evaluation of the counter with its ids, here without stores "(n/a)".
    EXPECT_EQ("(n/a)", shortForm[2]["V"].asString());
    // The separator carries no alert status time even though its object is present.
    EXPECT_FALSE(shortForm[1].isMember("AST"));
    // Without a server the element's own value stands, escaped.
    ASSERT_TRUE(all.ConvertToJSONText(0, 0, 0, CountersArray::kJson, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                      0, 0, 0));
    EXPECT_EQ("say \"1\"", Parse(all.GetText().GetText())[2]["V"].asString());

    // The 1 among the last arguments selects the long form with spelled-out keys. Dropping the
    // separator shifts what follows: the quoted counter is at index 2 in the short form and at
    // index 1 here.
    ASSERT_TRUE(all.ConvertToJSONText(0, 0, 0, CountersArray::kJson, nullptr, nullptr, nullptr, &m_server, 0, nullptr,
                                      1, 0, 0));
    Json::Value longForm = Parse(all.GetText().GetText());
    ASSERT_EQ(3u, longForm.size());  // the separator leaves no object
    for (const char* key : {"GroupName", "CounterName", "AlertStatus", "AlertCondition", "Value"})
        EXPECT_TRUE(longForm[0].isMember(key)) << key;
    for (const char* key : {"GID", "CID", "DocText", "MailAlert", "GSeq"}) EXPECT_FALSE(longForm[0].isMember(key)) << key;
    EXPECT_EQ("Aborted \"quoted\"", longForm[1]["CounterName"].asString());

    // An events database that cannot be opened fails the conversion.
    ConnectionDetails missing;
    missing.name.SetAs("gone");
    // SQLite creates a missing file but not a missing directory, so this path reliably fails to
    // open. The log is new for each test, which makes the count of one exact.
    missing.directoryPath.SetAs((m_dir / "no" / "such").c_str());
    EXPECT_EQ(0, all.ConvertToJSONText(0, missing, 0, nullptr));
    EXPECT_EQ(1, Count("ConvertToJSONText: Unable to open SQLite DB - "));
}

TEST_F(CountersArrayTest, DelimitedReport) {
    CountersArray all(m_cx.get(), Array("_ALL_COUNTERS"));
    qxString rows;
    // With delimiters given, the report goes into the rows argument. The header is followed by two
    // rows for four elements: neither the separator nor "Managed one" appears. Quotes inside a
    // field are doubled, so say "1" becomes "say ""1""".
    ASSERT_TRUE(all.ConvertToJSONText(0, 0, 0, 0, ",", "\r\n", &rows, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_STREQ("Group,Name,Value,\"Status\"\r\n"
                 "\"Connections\",\"Connection usage\",\"95\",\"Critical\"\r\n"
                 "\"Connections\",\"Aborted \"\"quoted\"\"\",\"say \"\"1\"\"\",\"None\",\"Uptime:\"\"3600\"\r\n",
                 rows.GetText());
}

TEST_F(CountersArrayTest, ChartAndCounterPieces) {
    CountersArray charts(m_cx.get(), Array("_CHARTS"));
    ASSERT_TRUE(charts.AppendChartJSON(0, nullptr, 0));
    // A chart piece is a run of members without the enclosing braces, left for the caller to add;
    // they are added here so that it parses.
    Json::Value piece = Parse("{" + std::string(charts.GetText().GetText()) + "}");
    EXPECT_TRUE(piece["SV"].isArray());
    EXPECT_EQ("100", piece["U"].asString());
    EXPECT_EQ(2u, piece.size());
    // The ids of the element just converted stay on the wrapper and are read from there, as the
    // short piece holds only SV and U.
    EXPECT_EQ(1, charts.GetLastCID());
    EXPECT_EQ(23, charts.GetLastGID());
    ASSERT_TRUE(charts.AppendChartJSON(0, nullptr, 1));
    piece = Parse("{" + std::string(charts.GetText().GetText()) + "}");
    EXPECT_EQ("Connections", piece["ChartName"].asString());
    EXPECT_EQ("say \"x\"", piece["SeriesNames"][1].asString());
    EXPECT_FALSE(piece.isMember("Caption"));

    CountersArray all(m_cx.get(), Array("_ALL_COUNTERS"));
    ASSERT_TRUE(all.AppendCounterJSON(2, 1700000123, 0, 0, 0, 0, nullptr, 0));
    std::string text = all.GetText().GetText();
    // 18 is the length of the expected ending: 4 for the quoted key, 1 for the colon, 12 for the
    // quoted ten-digit time and 1 for the brace. The long key is 7 characters longer, which gives
    // 25 below.
    EXPECT_EQ("\"TS\":\"1700000123\"}", text.substr(text.size() - 18));
    Parse(text);
    ASSERT_TRUE(all.AppendCounterJSON(2, 1700000123, 0, 0, 0, 0, nullptr, 1));
    text = all.GetText().GetText();
    EXPECT_EQ("\"Timestamp\":\"1700000123\"}", text.substr(text.size() - 25));
    // The fifth argument suppresses the time. The check also relies on the text starting afresh,
    // since the first call's TS would otherwise still be found.
    ASSERT_TRUE(all.AppendCounterJSON(2, 1700000123, 0, 0, 1, 0, nullptr, 0));
    EXPECT_EQ(std::string::npos, std::string(all.GetText().GetText()).find("TS"));
}

TEST_F(CountersArrayTest, MergeByName) {
    qxString target(R"([{"GroupName":"A","CounterName":"x","Value":"1"},{"GroupName":"B","CounterName":"y","Value":"2"}])");
    // Objects are matched by group and counter name together. B/y is in both and takes the new
    // value 9, A/x stays as it was, and C/z is not added because the target has no such entry, so
    // the size remains 2.
    ASSERT_TRUE(MergeCounterJsonByName(
        &target, R"([{"GroupName":"B","CounterName":"y","Value":"9"},{"GroupName":"C","CounterName":"z","Value":"3"}])"));
    Json::Value merged = Parse(target.GetText());
    ASSERT_EQ(2u, merged.size());
    EXPECT_EQ("1", merged[0]["Value"].asString());
    EXPECT_EQ("9", merged[1]["Value"].asString());
    EXPECT_FALSE(MergeCounterJsonByName(&target, "not json"));
    EXPECT_FALSE(MergeCounterJsonByName(nullptr, "[]"));
}

}  // namespace
}  // namespace counterstest
