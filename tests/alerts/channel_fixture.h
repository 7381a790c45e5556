// The channel tests' fixture: the notification fixture with the loopback peers as the channels
// (SMTP sink, snmptrapd, the HTTP stand-in as Slack webhooks and PagerDuty endpoint), a data
// volume that reads as nearly full on demand, and readers of what each peer received.
#pragma once

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/channeldetails.h"
#include "src/qxjson.h"
#include "src/qxthread.h"
#include "tests/alerts/notify_fixture.h"
#include "tests/common/testenv.h"

namespace notifytest {

// Decodes form-encoded text in one pass: "a%2Bb+c" gives "a+b c", because a decoded character goes
// straight to the output and its plus sign is not turned into a space again.
inline std::string UrlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must lie inside the text: "%41" at the very end still decodes to "A" (0
        // + 2 < 3), while a cut-off "%4" or a "%zz" falls through and is kept as it stands, so
        // std::stoi sees two valid hex digits.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // The loop's own increment steps over the percent sign, so two more skip its digits.
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// A quoted-printable body back to its text.
inline std::string QpDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            // A soft line break: the encoder put "=" and CRLF there to keep lines short, so all
            // three characters vanish and the split line is joined again.
            i += 2;
        } else if (i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            // An equals sign that starts neither a soft break nor a hex pair is kept, so a
            // malformed body still shows up in a failed comparison.
            out += text[i];
        }
    }
    return out;
}

inline std::vector<std::string> MailsTo(const std::string& address) { return qvtest::SinkMailsTo(address); }

// The bodies of the record's posts.
inline std::vector<std::string> Posts(const std::string& test, const std::string& path) {
    std::vector<std::string> bodies;
    for (const std::string& line : qvtest::HttpRecord(test)) {
        qxJson json;
        qxString p, body;
        // Record lines that do not parse, or lack a path or body, are passed over without failing
        // the test; the bodies keep the record's order.
        if (json.Parse(line.c_str()) && json.GetString("path", p) && json.GetString("body", body) &&
            p.GetText() == path)
            bodies.push_back(body.GetText());
    }
    return bodies;
}

// The bodies of the posts to path that the stand-in answered with status.
inline std::vector<std::string> Answered(const std::string& test, const std::string& path, int status) {
    std::vector<std::string> bodies;
    for (const std::string& line : qvtest::HttpRecord(test)) {
        qxJson json;
        qxString p, body;
        int32_t answered = 0;
        if (json.Parse(line.c_str()) && json.GetString("path", p) && json.GetString("body", body) &&
            json.GetInt("status", answered) && p.GetText() == path && answered == status)
            bodies.push_back(body.GetText());
    }
    return bodies;
}

// A loopback port nothing listens on.
inline int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
    // getsockname then tells which. The socket is bound but not put into listening, and is closed
    // before the port is returned.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The traps of snmptrapd's log holding marker: each as its (OID, text) variables in order.
inline std::vector<std::vector<std::pair<std::string, std::string>>> TrapsWith(const std::string& marker) {
    std::vector<std::vector<std::pair<std::string, std::string>>> traps;
    std::ifstream in(qvtest::Peer("SNMPTRAP_FILE"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(marker) == std::string::npos) continue;
        std::vector<std::pair<std::string, std::string>> vars;
        size_t start = 0;
        // The bound includes line.size() so that a line ending in a tab gets one last, empty
        // field; the break below ends the loop when no tab is left.
        while (start <= line.size()) {
            size_t tab = line.find('\t', start);
            std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            size_t eq = field.find(" = STRING: ");
            if (eq != std::string::npos) {
                // 11 is the length of " = STRING: ". A field such as `OID = STRING: "disk"` gives
                // the pair (OID, disk); variables of other types have no such separator and are
                // left out.
                std::string value = field.substr(eq + 11);
                // The size check keeps a value that is a single quote character from counting as
                // both its opening and closing quote.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                vars.emplace_back(field.substr(0, eq), value);
            }
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // Added even when no STRING variable was found, so the number of entries equals the number
        // of matching lines.
        traps.push_back(vars);
    }
    return traps;
}

// The traps with the marker once there are at least count of them (the trap daemon writes its
// file a little after the trap arrives; up to 15 s), else those there are then.
inline std::vector<std::vector<std::pair<std::string, std::string>>> TrapsWith(const std::string& marker,
                                                                               size_t count) {
    // The wait's result is dropped on purpose: on a timeout the caller gets the shorter list and
    // its own checks report what is missing.
    qvtest::WaitUntil([&] { return TrapsWith(marker).size() >= count; }, 15);
    return TrapsWith(marker);
}

// The directory MeasureLowData reports as nearly full, or null for none. It is a global because
// the hook is a plain function without access to the fixture. It does not own the string: it
// points at the fixture's m_lowDir, and TearDown clears it before that member is destroyed.
inline std::string* g_lowDir = nullptr;

// Stands in for the disk measurement: the chosen directory has 1 of 100000 free (0.001 %), any
// other 90000 (90 %). The path must match g_lowDir exactly. The differing device numbers make the
// low directory look like a volume of its own.
inline int MeasureLowData(const char* dir, DiskInfo& out, uint64_t& device) {
    const bool low = g_lowDir && *g_lowDir == dir;
    out.total.SetAs("100000");
    out.free.SetAs(low ? "1" : "90000");
    out.available.SetAs(out.free.GetText());
    device = low ? 2 : 1;
    return 1;
}
// Ignores the requested interval and returns once stop is signalled, polling it in short waits, so
// no further round is started by time passing.
inline int WaitForStop(qxEvent* stop, uint32_t) {
    while (!stop->Wait(20)) {
    }
    return 1;
}
inline int NoNotice(int, int, qxEvent*) { return 1; }

// SetUp switches Slack and PagerDuty on for m_server and names their rules "ops" and "pd", but
// does not save those rules: a test calls UseSlack or UsePagerDuty for that, and UseSmtp or
// UseSnmp for the other channels. The Use helpers assert inside void functions, so a failure there
// leaves the helper but not the test that called it.
class ChannelFixture : public NotifyFixture {
protected:
    void SetUp() override {
        NotifyFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it has to be
        // checked here before going on with a half-built fixture.
        if (HasFatalFailure()) return;
        m_test = qvtest::UniqueName("notify");
        m_rcpt = m_test + "@example.test";
        m_server.to_email.SetAs(m_rcpt.c_str());
        m_server.issend_slack = 1;
        m_server.slack_rulename.SetAs("ops");
        m_server.issend_pagerduty = 1;
        m_server.pager_duty_rulename.SetAs("pd");
        WriteIni(qvtest::HttpUrl(m_test, false, "/events/ok"));
        // The path picks the answer, so a test chooses success or a kind of failure by the URL it
        // configures. /slack/ok and /slack/OK differ just in the letter case of the reply.
        ASSERT_TRUE(qvtest::SetHttpRules(m_test, R"([
            {"method":"POST","path":"/slack/ok","body":"ok"},
            {"method":"POST","path":"/slack/OK","body":"OK"},
            {"method":"POST","path":"/slack/bad","status":400,"body":"invalid_payload"},
            {"method":"POST","path":"/slack/empty","body":""},
            {"method":"POST","path":"/events/ok","body":{"status":"success"}},
            {"method":"POST","path":"/events/bad","status":400,"body":{"status":"invalid event","message":"Event object is invalid"}},
            {"method":"POST","path":"/events/nostatus","body":{"message":"who knows"}},
            {"method":"POST","path":"/v2/enqueue","status":202,"body":{"status":"success","message":"Event processed"}}])"));
    }
    void TearDown() override {
        // The monitoring is stopped first because it uses the hooks and g_lowDir, which the next
        // two lines take away. m_cfg may still be null when SetUp failed early.
        if (m_cfg) m_cfg->StopDiskMonitoring();
        ConfigMgr::SetDiskWatchHooksForTest(nullptr);
        g_lowDir = nullptr;
        NotifyFixture::TearDown();
    }
    // Replaces the whole file, so a second call leaves a single URL. Binary mode keeps the CRLF
    // line ends as written.
    void WriteIni(const std::string& pagerDutyUrl) {
        std::ofstream ini(ConfigDir() + "/Qorval.ini", std::ios::binary | std::ios::trunc);
        ini << "[GENERAL]\r\nPagerDuty_events_url=" << pagerDutyUrl << "\r\n";
    }
    void UseSmtp() {
        SmtpDetails smtp;
        smtp.host.SetAs("127.0.0.1");
        smtp.port = qvtest::PeerPort("SMTP_PORT");
        smtp.from_email.SetAs("qorval@example.test");
        smtp.encryption.SetAs("notls");
        smtp.is_email_notification = 1;
        ASSERT_EQ(1, Cfg().SetSmtpDetails(smtp));
    }
    void UseSnmp() {
        SnmpDetails snmp;
        snmp.snmp_target.SetAs("127.0.0.1");
        snmp.snmp_port = qvtest::PeerPort("SNMPTRAP_PORT");
        snmp.snmp_community.SetAs(qvtest::Peer("SNMPTRAP_COMMUNITY").c_str());
        snmp.snmp_version = 2;
        snmp.snmp_format.SetAs("[$NAME]: [$VALUE]");
        snmp.is_snmp_notification = 1;
        ASSERT_EQ(1, Cfg().SetSnmpDetails(snmp));
    }
    // The Slack rule "ops": an All row and a Critical row, at these paths of the stand-in.
    void UseSlack(const std::string& allPath, const std::string& criticalPath) {
        // Rows are joined by ";" and their fields by "|": channel, URL, level. With both paths
        // given the text reads "#ops-all|<url>|All;#ops-crit|<url>|Critical"; an empty
        // criticalPath leaves just the All row.
        std::string rows = "#ops-all|" + qvtest::HttpUrl(m_test, false, allPath) + "|All";
        if (!criticalPath.empty()) rows += ";#ops-crit|" + qvtest::HttpUrl(m_test, false, criticalPath) + "|Critical";
        ASSERT_EQ(1, Cfg().SaveSlackRule(rows.c_str(), "ops", 1));
    }
    void UsePagerDuty(const std::string& key = "k1") {
        ASSERT_EQ(1, Cfg().SavePagerDutyRule((key + "|All").c_str(), "pd", 1));
    }
    // All four channels: the SMTP sink, snmptrapd, Slack's All row at /slack/ok, PagerDuty.
    void UseEveryChannel() {
        UseSmtp();
        UseSnmp();
        UseSlack("/slack/ok", "");
        UsePagerDuty();
    }
    // The data directory's volume reads as nearly full; waits until the watch says so.
    void LowDataDisk() {
        // Kept in a member because g_lowDir holds its address for the rest of the test. Directory
        // and hooks are both in place before the monitoring thread starts, so its measurements
        // come from MeasureLowData.
        m_lowDir = DataDir();
        g_lowDir = &m_lowDir;
        DiskWatchHooks hooks;
        hooks.measure = MeasureLowData;
        hooks.wait = WaitForStop;
        hooks.notify = NoNotice;
        ConfigMgr::SetDiskWatchHooksForTest(&hooks);
        ASSERT_EQ(1, Cfg().SetFreeDiskThreshold(1));
        ASSERT_EQ(1, Cfg().StartQorvalDiskMonitoringThread());
        ASSERT_TRUE(qvtest::WaitUntil([&] { return Cfg().IsDataDirDiskLow() == 1; }, 15));
    }
    // The one mail sent to this test's recipient. No mail and several mails both give "", so a
    // duplicate fails a content check just as a missing mail does.
    std::string Mail() {
        std::vector<std::string> mails = MailsTo(m_rcpt);
        return mails.size() == 1 ? mails[0] : "";
    }

    std::string m_test;
    std::string m_rcpt;
    std::string m_lowDir;
};

}  // namespace notifytest
