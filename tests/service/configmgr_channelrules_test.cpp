// Slack and PagerDuty notification rules of ConfigMgr.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/historymgr.h"
#include "tests/registry/registry_test_util.h"
#include "tests/service/configmgr_fixture.h"

namespace {

using regtest::Count;
using regtest::Exec;
using regtest::Rows;
using regtest::Value;
using Table = std::vector<std::vector<std::string>>;

// Saves, deletes and reloads Slack and PagerDuty rules through ConfigMgr and checks that the table
// rows and the manager's in-memory map stay in step. A rule text holds entries split by ";" with
// fields split by "|": channel, URL and alert type for Slack, key and alert type for PagerDuty.
// The helpers flatten a map into strings, so that one comparison covers numbering, order and
// targets. The insert-failure switch belongs to the class and not to one manager, so TearDown
// clears it. The last test covers the data collection switch, which works through global pointers.
class ChannelRulesTest : public cfgtest::ConfigMgrFixture {
protected:
    void TearDown() override {
        ConfigMgr::SetRuleInsertFailForTest(0);
        cfgtest::ConfigMgrFixture::TearDown();
    }
    std::vector<std::string> Keys(const NotificationRuleMap& map) {
        std::vector<std::string> keys;
        for (const auto& item : map) keys.push_back(item.first + "=" + item.second.channel + item.second.target);
        return keys;
    }
    std::vector<std::string> SlackKeys() {
        NotificationRuleMap map;
        Cfg().CopySlackRules(map);
        return Keys(map);
    }
    std::string Json() {
        qxString out;
        Cfg().GetSlackRulesJson(out);
        return out.GetText();
    }
    // The key is pasted into the SQL unquoted, so it has to be a plain literal.
    std::string Pref(const char* key) {
        return Value(PrefsPath(), std::string("SELECT pref_value FROM pref_master WHERE pref_key = '") + key + "'");
    }
};

TEST_F(ChannelRulesTest, RuleTextGivesRowsWithParsedAlertTypes) {
    ConfigMgr& cfg = Cfg();
    // Five pieces besides the empty one, and two rows. The blank before c1 is trimmed and the
    // unknown type "bogus" is read as All. The empty piece between the semicolons, the entry with
    // a blank channel and c3, which has no alert type, are dropped without failing the save.
    ASSERT_EQ(cfg.SaveSlackRule(" c1|http://127.0.0.1/hook1|Critical; c2|https://127.0.0.1/hook2|bogus ;; |x|All;"
                                "c3|http://127.0.0.1/hook3",
                                "Ops", 1),
              1);
    // The type is stored as a number: Critical is 2, and "bogus" became 1, the value for All. The
    // URL has to be an encrypted blob.
    EXPECT_EQ(Rows(PrefsPath(), "SELECT rulename, channelname, alerttype, typeof(webhookurl) FROM slack_details "
                                "ORDER BY id"),
              (Table{{"Ops", "c1", "2", "blob"}, {"Ops", "c2", "1", "blob"}}));
    EXPECT_EQ(SlackKeys(), (std::vector<std::string>{"1=c1http://127.0.0.1/hook1", "2=c2https://127.0.0.1/hook2"}));
    EXPECT_EQ(Pref("Is_send_to_slack"), "1");
    EXPECT_EQ(cfg.IsSendToSlack(), 1);
    // The JSON shows a fixed mask in place of the URL and turns the type number back into its
    // name. The objects are joined by commas with no brackets around them.
    EXPECT_EQ(Json(),
              "{ \"Rule\": \"Ops\", \"Channel\": \"c1\", \"URL\": \"xxxxxxxxx\", \"AlertType\": \"Critical\" },"
              "{ \"Rule\": \"Ops\", \"Channel\": \"c2\", \"URL\": \"xxxxxxxxx\", \"AlertType\": \"All\" }");

    // Loaded again by a fresh manager, decrypted.
    m_cfg.reset();
    ASSERT_EQ(Cfg().RetrieveSlackInfo(), 1);
    EXPECT_EQ(SlackKeys(), (std::vector<std::string>{"1=c1http://127.0.0.1/hook1", "2=c2https://127.0.0.1/hook2"}));
}

TEST_F(ChannelRulesTest, SwitchValuesDecideWhatIsSaved) {
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.SaveSlackRule("c1|http://127.0.0.1/a|All", "Ops", 1), 1);
    // Slack switch 0: rows untouched, switch stored.
    ASSERT_EQ(cfg.SaveSlackRule("c9|http://127.0.0.1/z|All", "Ops", 0), 1);
    // Both counts are needed: c1 is still there, and c9 was not added beside it.
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM slack_details WHERE channelname = 'c1'"), 1);
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM slack_details"), 1);
    EXPECT_EQ(Pref("Is_send_to_slack"), "0");
    // Slack switch 2 replaces the rule.
    ASSERT_EQ(cfg.SaveSlackRule("c2|http://127.0.0.1/b|Warning", "Ops", 2), 1);
    EXPECT_EQ(Rows(PrefsPath(), "SELECT channelname, alerttype FROM slack_details"), (Table{{"c2", "3"}}));
    // PagerDuty switch 1 replaces, 2 stores the switch only.
    ASSERT_EQ(cfg.SavePagerDutyRule("key-one-1234|Other", "Ops", 1), 1);
    // Returns 1 although the new key is not written. The row checked below still has type 4, from
    // the "Other" of the first save.
    ASSERT_EQ(cfg.SavePagerDutyRule("key-two-5678|All", "Ops", 2), 1);
    EXPECT_EQ(Rows(PrefsPath(), "SELECT rulename, alerttype FROM pager_duty_details"), (Table{{"Ops", "4"}}));
    EXPECT_EQ(Pref("Is_send_to_pagerduty"), "2");
    EXPECT_EQ(cfg.IsSendToPagerDuty(), 2);
    qxString json;
    cfg.GetPagerDutyRulesJson(json);
    EXPECT_STREQ(json.GetText(), "{ \"Rule\": \"Ops\", \"Key\": \"xxxxxxxxx\", \"AlertType\": \"Other\" }");
    // Both switches stand at 2 here, so a value other than 1 counts as enabled too.
    EXPECT_EQ(cfg.IsAnyNotificationChannelEnabled(), 1);
}

TEST_F(ChannelRulesTest, DeleteRenumbersAndKeyOrderIsTextOrder) {
    ConfigMgr& cfg = Cfg();
    std::string text;
    for (int i = 1; i <= 11; ++i) text += "c" + std::to_string(i) + "|http://127.0.0.1/h|All;";
    // This rule takes key "1", so entry cN of the next rule gets key N+1: c1 is "2" and c9 is
    // "10".
    ASSERT_EQ(cfg.SaveSlackRule("x|http://127.0.0.1/x|All", "First", 1), 1);
    ASSERT_EQ(cfg.SaveSlackRule(text.c_str(), "Big", 1), 1);
    std::vector<std::string> keys = SlackKeys();
    ASSERT_EQ(keys.size(), 12u);
    EXPECT_EQ(keys[0], "1=xhttp://127.0.0.1/x");
    // The keys are strings, so "10", "11" and "12" sort between "1" and "2".
    EXPECT_EQ(keys[1], "10=c9http://127.0.0.1/h");
    EXPECT_EQ(keys[2], "11=c10http://127.0.0.1/h");
    EXPECT_EQ(keys[3], "12=c11http://127.0.0.1/h");
    EXPECT_EQ(keys[4], "2=c1http://127.0.0.1/h");
    std::string json = Json();
    // The JSON follows the map's order as well, so c9 is listed before c1.
    EXPECT_LT(json.find("\"c9\""), json.find("\"c1\""));

    // Deleting key "1" leaves c9, c10, c11, c1, c2 up to c8 in text order. Numbered afresh they
    // become 1 to 11, so c10 gets "2", c6 gets "9" and c7 gets "10". Sorted as text again, "10"
    // comes second, which puts c7 at index 1 and c10 at index 3.
    ASSERT_EQ(cfg.DeleteSlackRule("First"), 1);
    keys = SlackKeys();
    ASSERT_EQ(keys.size(), 11u);
    // Renumbered from "1" in the map's (text) order: "10" (c9), "11", "12", "2" (c1), ...
    EXPECT_EQ(keys[0], "1=c9http://127.0.0.1/h");
    EXPECT_EQ(keys[1], "10=c7http://127.0.0.1/h");
    EXPECT_EQ(keys[3], "2=c10http://127.0.0.1/h");
    EXPECT_EQ(keys[10], "9=c6http://127.0.0.1/h");
    // With fewer than ten rows the order is kept.
    ASSERT_EQ(cfg.DeleteSlackRule("Big"), 1);
    ASSERT_EQ(cfg.SaveSlackRule("a|http://127.0.0.1/a|All;b|http://127.0.0.1/b|All", "A", 1), 1);
    ASSERT_EQ(cfg.SaveSlackRule("c|http://127.0.0.1/c|All", "C", 1), 1);
    // The name in another letter case deletes the rule from table and map alike.
    ASSERT_EQ(cfg.DeleteSlackRule("a"), 1);
    EXPECT_EQ(SlackKeys(), (std::vector<std::string>{"1=chttp://127.0.0.1/c"}));
    EXPECT_EQ(Rows(PrefsPath(), "SELECT channelname FROM slack_details"), (Table{{"c"}}));
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM slack_details WHERE rulename = 'First'"), 0);
}

TEST_F(ChannelRulesTest, NamesAndLookupsOfRules) {
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.SaveSlackRule("a|http://127.0.0.1/a|All;b|http://127.0.0.1/b|Critical", "Ops", 1), 1);
    ASSERT_EQ(cfg.SaveSlackRule("c|http://127.0.0.1/c|All", "DevOps", 1), 1);
    qxString names;
    cfg.GetSlackRuleNames(names);
    // Ops has two rows but is listed once.
    EXPECT_STREQ(names.GetText(), "\"Ops\",\"DevOps\"");
    // A string that already holds names is added to, not replaced. "OPS" there counts as Ops
    // whatever the letter case, so only DevOps is appended.
    qxString again("\"OPS\"");
    cfg.GetSlackRuleNames(again);
    EXPECT_STREQ(again.GetText(), "\"OPS\",\"DevOps\"");
    // Names are escaped: a quote, a backslash and a comma stay inside one name.
    ASSERT_EQ(cfg.SaveSlackRule("d|http://127.0.0.1/d|All", "a\"b\\\",\"c", 1), 1);
    qxString odd;
    cfg.GetSlackRuleNames(odd);
    // The name itself contains quote, comma, quote, the very sequence that separates two names.
    // Only the escaping keeps it from reading as two.
    EXPECT_STREQ(odd.GetText(), "\"Ops\",\"DevOps\",\"a\\\"b\\\\\\\",\\\"c\"");
    // This lookup respects letter case, while GetSlackRuleRows below finds the same rule as "ops".
    EXPECT_EQ(cfg.HasSlackRule("ops"), 0);
    EXPECT_EQ(cfg.HasSlackRule("Ops"), 1);
    NotificationRuleMap rows;
    cfg.GetSlackRuleRows("ops", rows);
    // Rows picked for one rule are numbered from "0", unlike the manager's own map, which starts
    // at "1".
    EXPECT_EQ(Keys(rows), (std::vector<std::string>{"0=ahttp://127.0.0.1/a", "1=bhttp://127.0.0.1/b"}));
}

TEST_F(ChannelRulesTest, FailedSaveLeavesTableAndMapAsBefore) {
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.SaveSlackRule("old|http://127.0.0.1/old|All", "Ops", 1), 1);
    // A save replaces the rows the rule had, so a failure part of the way through has to bring
    // back "old" and leave none of n1, n2 and n3 behind.
    ConfigMgr::SetRuleInsertFailForTest(2);
    EXPECT_EQ(cfg.SaveSlackRule("n1|http://127.0.0.1/1|All;n2|http://127.0.0.1/2|All;n3|http://127.0.0.1/3|All",
                                "Ops", 1),
              0);
    EXPECT_EQ(Rows(PrefsPath(), "SELECT channelname FROM slack_details"), (Table{{"old"}}));
    EXPECT_EQ(SlackKeys(), (std::vector<std::string>{"1=oldhttp://127.0.0.1/old"}));
    // Only http and https webhooks.
    EXPECT_EQ(cfg.SaveSlackRule("n1|file:///etc/passwd|All", "Ops", 1), 0);
    EXPECT_EQ(cfg.SaveSlackRule("n1|gopher://127.0.0.1/|All", "Ops", 1), 0);
    EXPECT_EQ(SlackKeys(), (std::vector<std::string>{"1=oldhttp://127.0.0.1/old"}));
}

TEST_F(ChannelRulesTest, MaskedValuePostedBackKeepsTheStoredOne) {
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.SaveSlackRule("c|http://127.0.0.1/secret-hook|All", "Ops", 1), 1);
    ASSERT_EQ(cfg.SavePagerDutyRule("service-key-abcd|All", "Ops", 1), 1);
    // The form an older page showed (the mask and four characters) is read as the mask too.
    ASSERT_EQ(cfg.SaveSlackRule("c|xxxxxxxxxhook|Critical", "Ops", 1), 1);
    ASSERT_EQ(cfg.SavePagerDutyRule("xxxxxxxxx|Warning", "Ops", 1), 1);
    NotificationRuleMap slack;
    cfg.GetSlackRuleRows("Ops", slack);
    // The size has to be checked before slack["0"], since indexing a map with a missing key
    // inserts an empty entry.
    ASSERT_EQ(slack.size(), 1u);
    EXPECT_EQ(slack["0"].target, "http://127.0.0.1/secret-hook");
    EXPECT_EQ(slack["0"].alertType, 2);
    NotificationRuleMap pd;
    cfg.GetPagerDutyRuleRows("Ops", pd);
    ASSERT_EQ(pd.size(), 1u);
    EXPECT_EQ(pd["0"].target, "service-key-abcd");
    EXPECT_EQ(pd["0"].alertType, 3);
}

// Every mask looks the same, so a mask stands for a stored row of its own rule: the one with the
// entry's channel and alert type first, else the next row not yet taken. Another rule's secret
// is never taken, and a mask with nothing left to stand for fails the save.
TEST_F(ChannelRulesTest, MasksStandForTheRowsOfTheirOwnRule) {
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.SaveSlackRule("a|http://127.0.0.1/a|All;b|http://127.0.0.1/b|Critical;c|http://127.0.0.1/c|All",
                                "Ops", 1),
              1);
    ASSERT_EQ(cfg.SaveSlackRule("x|http://127.0.0.1/x|All", "Other", 1), 1);
    // The page lists b before a here: channel and type pick the row; the renamed channel c2
    // takes what is left.
    ASSERT_EQ(cfg.SaveSlackRule("b|xxxxxxxxx|Critical;a|xxxxxxxxx|All;c2|xxxxxxxxx|All", "OPS", 1), 1);
    NotificationRuleMap rows;
    cfg.GetSlackRuleRows("ops", rows);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(Keys(rows), (std::vector<std::string>{"0=bhttp://127.0.0.1/b", "1=ahttp://127.0.0.1/a",
                                                    "2=c2http://127.0.0.1/c"}));
    // The rule was saved as "OPS" over "Ops". No row keeps the old spelling, so the replaced rows
    // were found regardless of letter case.
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM slack_details WHERE rulename = 'Ops'"), 0);
    // Four masks for three rows: refused, table and map as they were.
    EXPECT_EQ(cfg.SaveSlackRule("a|xxxxxxxxx|All;b|xxxxxxxxx|All;c|xxxxxxxxx|All;d|xxxxxxxxx|All", "Ops", 1), 0);
    EXPECT_TRUE(LogHas("InsertIntoSlackDetails: a masked webhook URL has no stored value in this rule")) << LogText();
    // A new rule cannot borrow another rule's key through the mask.
    ASSERT_EQ(cfg.SavePagerDutyRule("key-of-other|All", "Other", 1), 1);
    EXPECT_EQ(cfg.SavePagerDutyRule("xxxxxxxxx|All", "New", 1), 0);
    NotificationRuleMap pd;
    cfg.GetPagerDutyRuleRows("New", pd);
    EXPECT_TRUE(pd.empty());
    // Three rows of OPS and one of Other: the refused save neither removed nor added a row.
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM slack_details"), 4);
    EXPECT_EQ(Count(PrefsPath(), "SELECT COUNT(*) FROM pager_duty_details"), 1);
}

TEST_F(ChannelRulesTest, LegacyPlainRowsAndOddAlertTypesLoad) {
    // Called for its effect on the file: the INSERT below needs both tables to exist.
    Cfg();
    Exec(PrefsPath(), "INSERT INTO slack_details (rulename, channelname, webhookurl, alerttype) VALUES "
                      "('Ops', 'c', 'http://127.0.0.1/plain', 9);"
                      "INSERT INTO pager_duty_details (rulename, key, alerttype) VALUES ('Ops', 'plainkey', 3);");
    // The rows were written behind the manager's back, so a new one has to read them from the
    // file.
    m_cfg.reset();
    ConfigMgr& cfg = Cfg();
    ASSERT_EQ(cfg.RetrieveSlackInfo(), 1);
    ASSERT_EQ(cfg.RetrievePagerDutyInfo(), 1);
    NotificationRuleMap slack;
    cfg.CopySlackRules(slack);
    ASSERT_EQ(slack.size(), 1u);
    EXPECT_EQ(slack["1"].target, "http://127.0.0.1/plain");
    // 9 is no known alert type and loads as 1, the value for All; the 3 in the PagerDuty row is
    // kept.
    EXPECT_EQ(slack["1"].alertType, 1);
    NotificationRuleMap pd;
    cfg.CopyPagerDutyRules(pd);
    EXPECT_EQ(pd["1"].target, "plainkey");
    EXPECT_EQ(pd["1"].alertType, 3);
}

TEST_F(ChannelRulesTest, UnreadableTableFailsTheLoad) {
    ConfigMgr& cfg = Cfg();
    Exec(PrefsPath(), "DROP TABLE slack_details");
    // This load does not create a missing table as the mail, SNMP and LDAP loads do; it reports 0.
    EXPECT_EQ(cfg.RetrieveSlackInfo(), 0);
    EXPECT_TRUE(LogHas("RetrieveSlackInfo: Unable to prepare SQLite statement")) << LogText();
}

TEST_F(ChannelRulesTest, AllDataCollectionSwitchStopsAndStartsTheCollectors) {
    ConfigMgr& cfg = Cfg();
    ConfigMgr* savedCfg = g_ConfigMgr;
    HistoryMgr* savedHistory = g_HistoryMgr;
    // The switch is tested with the global pointers set to this test's objects, so both earlier
    // values are saved first and put back at the end.
    g_ConfigMgr = &cfg;
    {
        HistoryMgr history;
        g_HistoryMgr = &history;
        // The argument means stop: 1 halts the collectors and 0 starts them again.
        EXPECT_EQ(cfg.SetAllDataCollection(1), 1);
        EXPECT_EQ(history.IsStopped(), 1);
        EXPECT_EQ(CountInLog("Data collection stopped for all servers!"), 1);
        EXPECT_EQ(cfg.SetAllDataCollection(0), 1);
        EXPECT_EQ(history.IsStopped(), 0);
        EXPECT_EQ(CountInLog("Data collection started for all servers!"), 1);
        // The collectors were started again just above, so they are stopped while history and the
        // global pointer to it are still valid. The pointer is put back before the block ends, or
        // it would be left pointing at a destroyed object.
        history.StopAll();
        g_HistoryMgr = savedHistory;
    }
    // Put back only after history has been destroyed, so the global manager stays valid for the
    // whole life of the collectors.
    g_ConfigMgr = savedCfg;
}

}  // namespace
