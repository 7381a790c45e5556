// CounterMgr: the dashboard list texts, the dashboard lookup and the instance's life.
#include "counters/countermgr.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/qxlogger.h"
#include "tests/common/testenv.h"
#include "tests/counters/counters_fixture.h"

namespace fs = std::filesystem;

namespace {

using Dashboards = std::vector<std::pair<std::string, int>>;

class CounterMgrTest : public counterstest::CountersTest {
protected:
    void SetUp() override {
        counterstest::CountersTest::SetUp();
        m_counters = CounterMgr::CreateInstance();
    }

    CounterMgr* m_counters = nullptr;
};

TEST_F(CounterMgrTest, DashboardListTexts) {
    struct Case {
        const char* name;
        Dashboards dashboards;
        int namesOnly;
        const char* text;
    } cases[] = {
        {"none", {}, 0, ""},
        {"none, names", {}, 1, ""},
        {"one", {{"MySQL", 3}}, 0, "\"MySQL:3\""},
        {"key order", {{"b", 0}, {"a", 2}, {"c", 3}}, 0, "\"a:2\",\"b:0\",\"c:3\""},
        {"key order ignores case", {{"b", 1}, {"A", 2}}, 0, "\"A:2\",\"b:1\""},
        {"names, zero in the middle", {{"b", 0}, {"a", 2}, {"c", 3}}, 1, "a,,c"},
        {"names, zero first", {{"a", 0}, {"b", 1}}, 1, ",b"},
        {"names, zero last", {{"a", 1}, {"b", 0}}, 1, "a,"},
        {"names, all zero", {{"a", 0}, {"b", 0}, {"c", 0}}, 1, ",,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_counters->SetDashboardsForTest(c.dashboards);
        qxString out("x");
        EXPECT_EQ(1, m_counters->GetDashboardList(out, c.namesOnly));
        EXPECT_EQ(std::string("x") + c.text, out.GetText()) << "the list is appended";
    }
}

TEST_F(CounterMgrTest, DashboardLookupIgnoresCaseAndLogsAMiss) {
    m_counters->SetDashboardsForTest({{"Replication", 4}});
    EXPECT_EQ(1, m_counters->IsDashboardExists("REPLICATION"));
    EXPECT_EQ("", Log());
    EXPECT_EQ(0, m_counters->IsDashboardExists("Replicatio"));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("] countermgr(")) << log;
    EXPECT_NE(std::string::npos, log.find(") ErrCode:-1 ErrMsg:Dashboard not found\n")) << log;
}

// Each caller holds its own reference to the helper-functions text; there is none yet.
TEST_F(CounterMgrTest, NoHelperFunctionsYet) {
    EXPECT_EQ(0, m_counters->IsGenericFunctionsReady());
    EXPECT_EQ(nullptr, m_counters->GetHelperFunctionsScript());
    qxString unresolved("stale");
    m_counters->GetUnResolvedCounters(unresolved);
    EXPECT_STREQ("", unresolved.GetText());
}

// Created on the start-up path; a first use after the stop routine destroyed it is a fault
// in debug builds.
TEST(CounterMgrInstance, FirstUseAfterStartUpIsAFault) {
    CounterMgr* created = CounterMgr::CreateInstance();
    EXPECT_EQ(created, CounterMgr::CreateInstance());
    EXPECT_EQ(created, CounterMgr::GetInstance());
    EXPECT_EQ(1, created->Initialize());
    CounterMgr::DestroyInstance();
    EXPECT_DEBUG_DEATH(CounterMgr::GetInstance(), "CounterMgr used before start-up created it");
    CounterMgr::DestroyInstance();
}

}  // namespace
