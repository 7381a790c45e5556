// The custom-object record: comma lists, integer properties with their missing values, the
// property lookups and copies taken while another thread rewrites the object.
#include "collect/udo.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Checks the custom-object record through its own setters and getters, without a server or a file.
// The first three tests walk tables: each row builds a fresh Udo, sets at most one property and
// compares one or two computed answers, with a null pointer meaning that the property is left
// unset. The remaining tests separate an empty property from a missing one, show that a copy is
// independent of its source, and take copies while a second thread keeps writing to the source.
struct AppliesCase {
    const char* servers;  // null: property missing
    const char* server;
    int expected;
};

TEST(UdoTest, AppliesToServerTrimsPiecesAndIgnoresCase) {
    // Whole trimmed pieces are compared, so "db" does not match " db1 , DB2 " although it begins
    // both names. An empty or missing list, like the word all, applies to any server, while an
    // empty server name does not match a list that names one.
    const AppliesCase cases[] = {
        {" db1 , DB2 ", "DB1", 1}, {" db1 , DB2 ", "db2", 1}, {" db1 , DB2 ", "db3", 0},
        {" db1 , DB2 ", "db", 0},  {"ALL", "any", 1},         {"all", "any", 1},
        {"", "any", 1},            {nullptr, "any", 1},       {"db1,", "db1", 1},
        {",db1", "db1", 1},        {"db1", "", 0},
    };
    for (const AppliesCase& c : cases) {
        Udo udo;
        if (c.servers) udo.SetProperty("servers", c.servers);
        qxString server(c.server);
        EXPECT_EQ(c.expected, udo.AppliesToServer(server))
            << "servers '" << (c.servers ? c.servers : "(missing)") << "' server '" << c.server << "'";
    }
}

struct KeyCase {
    const char* keyColumns;  // null: missing
    int count;
    const char* column;
    int isKey;
};

TEST(UdoTest, KeyColumnsCountPiecesAsTheyStand) {
    // Inner and leading empty pieces count, a trailing one does not: "a,,b" gives 3 and ",a" gives
    // 2, but "a," gives 1. The lookup still trims and ignores case, so " host " answers for HOST.
    const KeyCase cases[] = {
        {"host, port", 2, "PORT", 1}, {"host, port", 2, "host", 1}, {"host, port", 2, "por", 0},
        {"a,", 1, "a", 1},            {"a,,b", 3, "b", 1},          {",a", 2, "a", 1},
        {"", 0, "", 0},               {nullptr, 0, "host", 0},      {" host ", 1, "HOST", 1},
    };
    for (const KeyCase& c : cases) {
        Udo udo;
        if (c.keyColumns) udo.SetProperty("keyColumns", c.keyColumns);
        const char* shown = c.keyColumns ? c.keyColumns : "(missing)";
        EXPECT_EQ(c.count, udo.GetKeyColumnCount()) << shown;
        EXPECT_EQ(c.isKey, udo.IsKeyColumn(c.column)) << shown << " column " << c.column;
    }
}

struct IntCase {
    const char* name;
    const char* value;  // null: missing
    int expected;
};

TEST(UdoTest, IntegerPropertiesReadWithAtoiAndTheirMissingValues) {
    // atoi skips leading blanks and stops at the first character that is no digit: " 60s" reads as
    // 60, "abc" and "yes" as 0. A missing interval is -1, which keeps it apart from a text that
    // reads as 0; a missing enabled is plain 0.
    const IntCase cases[] = {
        {"enabled", nullptr, 0},
        {"enabled", "1", 1},
        {"enabled", "yes", 0},
        {"collectionInterval", "abc", 0},
        {"collectionInterval", nullptr, -1},
        {"collectionInterval", " 60s", 60},
        {"purgingInterval", nullptr, -1},
        {"purgingInterval", "2592000", 2592000},
    };
    for (const IntCase& c : cases) {
        Udo udo;
        if (c.value) udo.SetProperty(c.name, c.value);
        std::string name = c.name;
        int got = name == "enabled"              ? udo.IsEnabled()
                  : name == "collectionInterval" ? udo.GetCollectionInterval()
                                                 : udo.GetPurgingInterval();
        EXPECT_EQ(c.expected, got) << c.name << " = " << (c.value ? c.value : "(missing)");
    }
    Udo udo;
    // SetEnabled stores into the same property list that GetProperty reads, and the lookup ignores
    // the case of the name.
    udo.SetEnabled(1);
    qxString text;
    EXPECT_EQ(1, udo.GetProperty("Enabled", text));
    EXPECT_STREQ("1", text.GetText());
}

TEST(UdoTest, EmptyPropertyIsFoundButNotGot) {
    Udo udo;
    udo.SetProperty("sql", "");
    // The output starts with old text so that the test can tell a cleared output from an untouched
    // one.
    qxString out("stale");
    EXPECT_EQ(0, udo.GetProperty("sql", out));
    EXPECT_STREQ("", out.GetText());
    qxString name("SQL"), found("stale");
    EXPECT_EQ(1, udo.FindProperty(name, found));
    EXPECT_STREQ("", found.GetText());

    // For a name that was never set, FindProperty leaves the output alone and GetProperty empties
    // it. Only FindProperty's result tells missing from empty.
    qxString missing("metricType"), untouched("kept");
    EXPECT_EQ(0, udo.FindProperty(missing, untouched));
    EXPECT_STREQ("kept", untouched.GetText());
    EXPECT_EQ(0, udo.GetProperty("metricType", untouched));
    EXPECT_STREQ("", untouched.GetText());
}

TEST(UdoTest, CopyHoldsItsOwnValuesAndAnUnsetChangedMark) {
    Udo udo;
    udo.SetId(12);
    udo.SetName("sizes");
    udo.SetMd5("0123456789abcdef0123456789abcdef");
    udo.SetLastStartTime(1700000000);
    udo.SetProperty("sql", "SELECT 1");
    udo.MarkChanged();

    Udo copy(udo);
    udo.SetProperty("sql", "SELECT 2");
    udo.SetName("renamed");

    qxString text;
    EXPECT_EQ(12, copy.GetId());
    copy.GetName(text);
    EXPECT_STREQ("sizes", text.GetText());
    copy.GetMd5(text);
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", text.GetText());
    EXPECT_EQ(1700000000, copy.GetLastStartTime());
    copy.GetProperty("sql", text);
    EXPECT_STREQ("SELECT 1", text.GetText());
    // The changed mark belongs to the source object alone: it was set before the copy was made,
    // yet the copy starts without it.
    EXPECT_EQ(0, copy.IsChanged());
    EXPECT_EQ(1, udo.IsChanged());
    udo.ClearChanged();
    EXPECT_EQ(0, udo.IsChanged());
}

// A writer rewrites the object while copies are taken: every copied value is whole (one
// generation's text, never part of two), and of two properties set in order the copy never holds
// the later one's newer value with the earlier one's older value.
TEST(UdoTest, CopyTakenDuringRewriteHoldsWholeValues) {
    // Each text repeats a single letter, so a value mixed from both equals neither of them.
    const std::string longA(4000, 'a'), longB(4000, 'b');
    Udo udo;
    udo.SetProperty("sql", longA.c_str());
    udo.SetProperty("collectionInterval", "0");
    udo.SetProperty("purgingInterval", "0");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 3000; ++i) {
            std::string g = std::to_string(i);
            udo.SetProperty("sql", (i % 2 ? longB : longA).c_str());
            // The order matters to the check below. After generation 6, a copy may hold 7 here and
            // still 6 for purgingInterval, but 6 here with 7 there would mean that the later write
            // was seen without the earlier one.
            udo.SetProperty("collectionInterval", g.c_str());
            udo.SetProperty("purgingInterval", g.c_str());
        }
        done = true;
    });
    int torn = 0, copies = 0;
    // The second condition guarantees at least one copy even if the writer finishes before the
    // loop starts.
    while (!done.load() || copies == 0) {
        Udo copy(udo);
        qxString sql;
        copy.GetProperty("sql", sql);
        std::string text = sql.GetText();
        if (text != longA && text != longB) ++torn;
        if (copy.GetPurgingInterval() > copy.GetCollectionInterval()) ++torn;
        ++copies;
    }
    // A std::thread destroyed while still joinable ends the process, so no assertion that returns
    // early may stand between its start and this join.
    writer.join();
    EXPECT_EQ(0, torn) << copies << " copies";
}

}  // namespace
