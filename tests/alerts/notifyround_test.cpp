// The senders inside whole notifier rounds: a Critical "Connection usage" from the round's own
// evaluation reaches Slack once, and a channel that fails raises the notification-failed flag
// (moving the last change time the reply envelope reports) until a round delivers again.
#include <string>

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

}  // namespace
