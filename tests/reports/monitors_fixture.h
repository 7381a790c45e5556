// The fixture of the monitors and trend tests: the administrator's session, the build's counter
// scripts, a script heap of the test's own for every evaluation, and servers on the loopback
// MariaDB collected at chosen times.
#pragma once

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/cachemgr.h"
#include "collect/populatemysql.h"
#include "counters/countergroup.h"
#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "src/qxjscontext.h"
#include "tests/collect/collect_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"
#include "tests/reports/reports_test_util.h"
#include "tests/web/user_test_util.h"
#include "web/objectbase.h"

namespace monitorstest {

using usertest::Fields;

// A collection time well in the past: no collection of the tests comes due meanwhile.
constexpr int64_t kPast = 1765000000;

inline std::atomic<int64_t>& Now() {
    static std::atomic<int64_t> now{0};
    return now;
}
inline int64_t TestClock() { return Now().load(); }

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int CountOf(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class MonitorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
        ASSERT_TRUE(t.env.UseDashboards({}));
        reporttest::UseBuildScriptFiles();
        m_runtime.reset(qxJSRuntime::Create(64u << 20, 10000));
        ObjectBase::SetScriptRuntimeForTest(m_runtime.get());
        CacheMgr::SetRuntimeForTest(m_runtime.get());
        PopulateMySQL::SetClockForTest(TestClock);
    }
    void TearDown() override {
        PopulateMySQL::SetClockForTest(nullptr);
        CacheMgr::SetRuntimeForTest(nullptr);
        ObjectBase::SetScriptRuntimeForTest(nullptr);
        m_runtime.reset();
    }

    // Lists a server on the loopback MariaDB and collects once at each of times (the first
    // collection keeps no trend sample). Its directory path.
    std::string AddServer(const std::string& name, const std::vector<int64_t>& times, const char* tags = "",
                          const std::function<void(ConnectionDetails&)>& adjust = nullptr) {
        const std::string dir = reporttest::AddServer(
            name, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"), 1,
            tags, [&](ConnectionDetails& r) {
                r.capture_interval = 60;
                if (adjust) adjust(r);
                r.cacheMgr = new CacheMgr(r);  // as the server list's add gives every server
            });
        ConnectionDetails listed;
        EXPECT_EQ(1, g_ConfigMgr->GetConnectionDetails(name.c_str(), listed));
        // No cache evaluation runs, as after a collection thread's first round.
        for (qxEvent* gate : listed.cacheGates)
            if (gate) gate->Signal();
        if (!times.empty()) {
            qxEvent stop;
            PopulateMySQL collector(listed);
            EXPECT_EQ(1, collector.CreateConfigTables(&stop)) << t.env.Log();
            for (int64_t at : times) {
                Now().store(at);
                EXPECT_EQ(1, collector.Populate()) << t.env.Log();
            }
        }
        return dir;
    }
    // count collections a minute apart, the last one at end.
    static std::vector<int64_t> Minutes(int count, int64_t end) {
        std::vector<int64_t> times;
        for (int i = count - 1; i >= 0; --i) times.push_back(end - 60 * i);
        return times;
    }
    // The id of a default counter.
    static std::pair<int, int> CounterOf(const char* group, const char* counter) {
        CounterGroup* g = CounterMgr::GetInstance()->GetGroupByName(group);
        EXPECT_NE(nullptr, g) << group;
        if (!g) return {0, 0};
        return {g->GetId(), g->FindCounterIdByName(counter)};
    }
    std::string Call(const char* object, const std::string& action, Fields fields = {}) {
        return t.Admin(usertest::ActionForm(object, action, std::move(fields)));
    }

    usertest::AdminEnv t;
    std::unique_ptr<qxJSRuntime> m_runtime;
};

}  // namespace monitorstest
