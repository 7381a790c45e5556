// Every notification channel switched on but pointed at a closed loopback port (mail, SNMP
// trap, one Slack and one PagerDuty rule named "rule"), for tests that watch which senders run
// rather than what arrives.
#pragma once

#include <gtest/gtest.h>

#include "service/configmgr.h"

namespace qvtest {

inline void EnableDeadChannels(ConfigMgr& cfg) {
    SmtpDetails smtp;
    smtp.host.SetAs("127.0.0.1");
    smtp.port = 1;
    smtp.from_email.SetAs("qorval@example.invalid");
    smtp.is_email_notification = 1;
    ASSERT_EQ(1, cfg.SetSmtpDetails(smtp));
    SnmpDetails snmp;
    snmp.snmp_target.SetAs("127.0.0.1");
    snmp.snmp_port = 1;
    snmp.is_snmp_notification = 1;
    ASSERT_EQ(1, cfg.SetSnmpDetails(snmp));
    ASSERT_EQ(1, cfg.SaveSlackRule("c|http://127.0.0.1:1/hook|All", "rule", 1));
    ASSERT_EQ(1, cfg.SavePagerDutyRule("key|All", "rule", 1));
}

}  // namespace qvtest
