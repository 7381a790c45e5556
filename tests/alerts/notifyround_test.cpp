// The senders inside whole notifier rounds: a Critical "Connection usage" from the round's own
// evaluation reaches Slack once, and a channel that fails raises the notification-failed flag
// (moving the last change time the reply envelope reports) until a round delivers again.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "alerts/eventmgr.h"
#include "counters/countermgr.h"
#include "tests/alerts/notifier_fixture.h"
#include "tests/common/buildpaths.h"
#include "tests/common/testenv.h"

namespace {

using notifiertest::Value;

const char kCritical[] =
    "_ALL_COUNTERS = [{GID:'2', CID:'1', Group:'Connections', Name:'Connection usage', Value:'95', "
    "AlertCondition:'Critical', Critical:'90', Warning:'75', MailAlert:'Yes', Catalog:'MySQL'}];";

class NotifyRound : public notifiertest::NotifierFixture {
protected:
    void SetUp() override {
        NotifierFixture::SetUp();
        ASSERT_EQ(1, CounterMgr::GetInstance()->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                                           (ConfigDir() + "/Counters.def").c_str()));
        m_test = qvtest::UniqueName("notifyround");
        AddDb1([&](ConnectionDetails& r) {
            r.issend_slack = 1;
            r.slack_rulename.SetAs("ops");
            r.notify_down_count = 1;
            r.notify_back_up = 1;
        });
        CounterMgr::SetEvaluationScriptForTest(kCritical, "all");
    }
    std::string m_test;
};

TEST_F(NotifyRound, AFailedChannelRaisesTheFlagAndADeliveryClearsIt) {
    QV_REQUIRE_PEER("http");
    ASSERT_TRUE(qvtest::SetHttpRules(m_test, R"([{"method":"POST","path":"/bad","status":400,"body":"invalid_payload"},
                                                 {"method":"POST","path":"/ok","body":"ok"}])"));
    ASSERT_EQ(1, Cfg().SaveSlackRule(("#ops|" + qvtest::HttpUrl(m_test, false, "/bad") + "|All").c_str(), "ops", 1));
    Cfg().SetNotificationFailed(0);
    Cfg().SetLastNotificationChangeTime(1000);
    qxString before;
    Cfg().GetLastNotificationChangeTs(before);

    Round();
    EXPECT_EQ(1, Cfg().IsNotificationFailed());
    qxString after;
    Cfg().GetLastNotificationChangeTs(after);
    EXPECT_STRNE(before.GetText(), after.GetText());
    EXPECT_TRUE(LogHas("SendSlackMessage: Sending Message Failed For Rule ops -- invalid_payload")) << LogText();
    EXPECT_EQ("", Value(Events(), "SELECT alert_cnt FROM events WHERE group_id = 2 AND counter_id = 1"));

    // The hook answers again: the next round delivers the still open event once and clears the flag.
    ASSERT_EQ(1, Cfg().SaveSlackRule(("#ops|" + qvtest::HttpUrl(m_test, false, "/ok") + "|All").c_str(), "ops", 1));
    Round();
    EXPECT_EQ(0, Cfg().IsNotificationFailed());
    EXPECT_EQ("{\"SLACK\":1}", Value(Events(), "SELECT alert_cnt FROM events WHERE group_id = 2 AND counter_id = 1"));
    Round();
    size_t okPosts = 0;
    for (const std::string& line : qvtest::HttpRecord(m_test))
        if (line.find("\"path\": \"/ok\"") != std::string::npos) ++okPosts;
    EXPECT_EQ(1u, okPosts);
}

// An edit of the server while its round runs: the round works on the copy it took at its start,
// so a recovery in that round always takes the Stable step (and its back-to-normal notice) and
// never closes the event straight away, whichever side of the round the edit falls on.
TEST_F(NotifyRound, AnEditDuringTheRoundNeverClosesARecoveryWithoutItsStableStep) {
    Round();
    ASSERT_EQ("1,3,95", Current(2, 1));
    CounterMgr::SetEvaluationScriptForTest(
        "_ALL_COUNTERS = [{GID:'1', CID:'1', Group:'Availability', Name:'Connected', Value:'Yes', "
        "AlertCondition:'None', MailAlert:'Yes', Catalog:'MySQL'}, "
        "{GID:'2', CID:'1', Group:'Connections', Name:'Connection usage', Value:'20', "
        "AlertCondition:'None', Critical:'90', Warning:'75', MailAlert:'Yes', Catalog:'MySQL'}];",
        "all");
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        ASSERT_TRUE(notifiertest::Exec(Events(), "DELETE FROM events; INSERT INTO events (first_seen, last_seen, "
                                                 "down_count, group_id, counter_id, type, value) VALUES (1000, 2000, 3, "
                                                 "2, 1, 3, '95')"));
        std::atomic<bool> roundOver{false};
        std::atomic<int> edits{0};
        std::thread editor([&]() {
            // Edits until the round is over, the first one at once: some fall before the round
            // takes its copy, the others while it evaluates and writes.
            do {
                ConnectionDetails record;
                if (!g_ConfigMgr->GetConnectionDetails("db1", record)) break;
                record.tags.SetAs(("edit" + std::to_string(i) + "_" + std::to_string(edits.load())).c_str());
                if (g_ConfigMgr->EditConnection(record, "db1", 1)) ++edits;
            } while (!roundOver.load());
        });
        Round();
        roundOver = true;
        editor.join();
        EXPECT_GE(edits.load(), 1);
        EXPECT_EQ("0,1,20", Current(2, 1)) << "a recovery takes the Stable step";
        if (HasFailure()) break;
    }
    ConnectionDetails after;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db1", after));
    EXPECT_EQ(1, after.issend_slack);
    EXPECT_EQ(1, after.notify_back_up);
    EXPECT_EQ(1, after.notify_down_count);
}

}  // namespace
