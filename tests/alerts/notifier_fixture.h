// The notifier tests' fixture: the collector fixture's ConfigMgr and listed server "db1" (its
// directory 0001), an application object with its script heaps, the counter manager, and
// readers of the server's events.data.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "alerts/eventmgr.h"
#include "counters/countermgr.h"
#include "service/app.h"
#include "tests/collect/collect_fixture.h"

namespace notifiertest {

using collecttest::Exec;
using collecttest::Query;
using collecttest::Rows;
using collecttest::Value;

class NotifierFixture : public collecttest::CollectorFixture {
protected:
    void SetUp() override {
        CollectorFixture::SetUp();
        m_app = std::make_unique<App>();
        ASSERT_EQ(1, m_app->Init());
        g_AppRef = new App*(m_app.get());
        CounterMgr::CreateInstance();
    }
    // The resource pack beside the program (its "js/init.js") and the default counters.
    void UseDefaultCounters() {
        std::filesystem::create_directory_symlink(std::string(QV_BINARY_DIR) + "/res", m_root + "/app/res");
        ASSERT_EQ(1, CounterMgr::GetInstance()->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                                           (ConfigDir() + "/Counters.def").c_str()));
    }
    void TearDown() override {
        EventMgr::SetRoundHookForTest(nullptr);
        EventMgr::SetSenderObserverForTest(nullptr);
        EventMgr::SetStopPointForTest(0);
        EventMgr::SetDestroyWaitForTest(0);
        CounterMgr::SetEvaluationScriptForTest(nullptr, nullptr);
        if (m_server.eventMgr) m_server.eventMgr->WaitForRound(60000);
        CollectorFixture::TearDown();  // the notifiers go with the server list
        EventMgr::StopAllRounds(60000);
        CounterMgr::DestroyInstance();
        delete g_AppRef;
        g_AppRef = nullptr;
        m_app.reset();
    }

    // Lists "db1" (directory 0001) with the settings that configure gives it.
    void AddDb1(const std::function<void(ConnectionDetails&)>& configure = nullptr) {
        AddServer("0001", "db1", configure, m_server);
        ASSERT_NE(nullptr, m_server.eventMgr);
    }
    EventMgr& Notifier() { return *m_server.eventMgr; }

    // One whole round: Start, then the wait for its end.
    void Round() {
        ASSERT_EQ(1, Notifier().Start());
        ASSERT_EQ(1, Notifier().WaitForRound(60000)) << "the round did not end";
    }

    std::string Events() const { return ServerDir("0001") + "/events.data"; }
    std::string Cache() const { return ServerDir("0001") + "/cache.data"; }
    // "down_count,type,value" of the counter's current row ("" when it has none).
    std::string Current(int gid, int cid) const {
        Rows rows = Query(Events(), "SELECT down_count, type, value FROM events WHERE group_id = " +
                                        std::to_string(gid) + " AND counter_id = " + std::to_string(cid) +
                                        " ORDER BY last_seen DESC, id DESC LIMIT 1");
        return rows.empty() ? "" : rows[0][0] + "," + rows[0][1] + "," + rows[0][2];
    }
    long long Count(const std::string& sql) const {
        const std::string v = Value(Events(), sql);
        return v.empty() ? -1 : std::stoll(v);
    }

    std::unique_ptr<App> m_app;
    ConnectionDetails m_server;
};

}  // namespace notifiertest
