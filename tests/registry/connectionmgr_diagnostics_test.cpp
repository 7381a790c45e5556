// The downloads of one server: the diagnostics report (golden text, durations, switches, no
// secrets), the long-running-query CSV and its count, and the refusals of both downloads.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "counters/countermgr.h"
#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "tests/common/buildpaths.h"
#include "tests/common/csvtest.h"
#include "tests/common/scopedenv.h"
#include "tests/registry/connectionmgr_test_util.h"
#include "tests/registry/registry_test_util.h"

namespace {

using namespace cmtest;

// The same strings that FillRecord stores as settings. A value changed in one place only would
// make the search for it pass without proving anything.
const char* const kSecrets[] = {"db.secret.example", "monitor_user", "Pa55-secret", "ssh.secret.example",
                                "ssh_user", "Tunnel-pw", "KEY-secret", "Passphrase-secret"};

// The fixture server of the golden report: an SSH tunnel with a key, a slow log to TABLE, a
// performance_schema sniffer watching long queries, every alert switch off.
void FillRecord(ConnectionDetails& r, const char* name) {
    // Fills the caller's record in place. Tests take it as the base line and then overwrite the
    // fields they are about, so a changed value here also changes the golden text.
    r.name.SetAs(name);
    // The comma and the double quotes check that the report prints tags as they are. AddServer
    // replaces this value.
    r.tags.SetAs("web,\"q\"");
    r.notify_server_restart = 1;
    // Settings 2, 6, 7, 10, 11, 13, 15 and 16 receive the strings listed in kSecrets; the report
    // must show none of them.
    r.SetSetting(2, "db.secret.example");
    r.SetSetting(6, "monitor_user");
    r.SetSetting(7, "Pa55-secret");
    r.SetSetting(9, "1");
    r.SetSetting(10, "ssh.secret.example");
    r.SetSetting(11, "ssh_user");
    r.SetSetting(12, "1");
    r.SetSetting(13, "Tunnel-pw");
    r.SetSetting(15, "KEY-secret");
    r.SetSetting(16, "Passphrase-secret");
    r.SetSetting(107, "12");
    r.is_sshneeded = 1;
    r.server_os.SetAs("Linux");
    r.same_as_tunnel = 1;
    r.system_connect_timeout = 20;
    r.is_capture = 1;
    r.capture_interval = 300;
    r.purging_limit = 86400;
    // 1700000000 is Nov 14, 2023, 22:13:20 UTC. The time zone test below relies on this value.
    r.base_time = 1700000000;
    r.slowQueryLog.slowquery_logstatus = 1;
    r.slowQueryLog.slowquery_destination.SetAs("TABLE");
    r.slowQueryLog.slowquery_logpath.SetAs("/var/log/slow.log");
    r.slowQueryLog.slowquery_longquerytime.SetAs("90");
    r.generalQueryLog.generalquery_logdestination.SetAs("TABLE");
    r.sniffer.sniffer_status = 1;
    r.sniffer.sniffer_is_processlist = 2;
    r.sniffer.sniffer_interval = 5;
    r.sniffer.sniffer_user.SetAs("app");
    r.sniffer.sniffer_host.SetAs("10.0.0.%");
    r.sniffer.sniffer_timetaken = 1;
    r.sniffer.sniffer_query.SetAs("SELECT");
    // AddServer overwrites this switch, because it decides which message an empty long-query log
    // gets.
    r.sniffer.sniffer_ismonitor_longquery = 1;
    r.sniffer.sniffer_longquery_time = 60;
    r.sniffer.sniffer_ismonitor_lockedquery = 1;
    r.sniffer.sniffer_longquery_action = 3;
    r.sniffer.sniffer_ignoreuser.SetAs("root");
    r.sniffer.sniffer_ignorehost.SetAs("localhost");
    r.sniffer.ignore_queries.SetAs("SHOW");
    r.errorlog_status = 1;
    r.errfileread_directorsftp = 2;
    r.mysqlerr_logpath.SetAs("error.log");
    r.group_configuration.SetAs("3,4");
    r.realtimemode = 0;
}

// Times in UTC and the shipped counter groups for the group names.
class Downloads : public ::testing::Test {
protected:
    // The C library takes over a changed TZ reliably after tzset, so the two calls belong together
    // wherever a test switches zones. The counter definitions must be loaded before a report can
    // turn group numbers into names.
    void SetUp() override {
        m_tz.Set("TZ", "UTC");
        tzset();
        ASSERT_TRUE(t.env.Ok()) << t.env.Error();
        m_userDef = t.env.ConfigDir() + "/Counters.def";
        ASSERT_EQ(1, CounterMgr::GetInstance()->Initialize((std::string(QV_BINARY_DIR) + "/res/Counters.def").c_str(),
                                                           m_userDef.c_str()));
    }
    // Gives the process its former zone back; without tzset the C library could go on using the
    // test's.
    void TearDown() override {
        m_tz.Restore();
        tzset();
    }
    // A listed server from the fixture record; its directory.
    std::string AddServer(const char* name, int longQueryMonitor = 1, const char* tags = "web") {
        ConnectionDetails record;
        FillRecord(record, name);
        // "web" is the tag the restricted users of these tests may see; another tag hides the
        // server from them.
        record.tags.SetAs(tags);
        record.sniffer.sniffer_ismonitor_longquery = longQueryMonitor;
        EXPECT_EQ(1, g_ConfigMgr->Add(record)) << name;
        return record.directoryPath.GetText();
    }
    // Returns the whole HTTP reply, headers included, where t.Admin and t.As are used to read
    // envelopes. An empty session sends no cookie at all.
    std::string Raw(const std::string& session, const std::string& form) {
        return t.env.Post(form, session.empty() ? "" : "Cookie: " + session + "\r\n");
    }
    // Keeps the line end of the last header, so a search for "\r\nConnection: close\r\n" also
    // works when that header comes last. Without a blank line the sum wraps from npos to 1 and a
    // single character is left, so header checks fail.
    static std::string Head(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }

    qvtest::ScopedEnv m_tz;
    AdminEnv t;
    std::string m_userDef;
};

TEST_F(Downloads, ReportMatchesTheGoldenText) {
    ConnectionDetails record;
    FillRecord(record, "diag \"one\"");
    // The report is built straight from the record: no server is added and no request is sent.
    qxString report;
    ConnectionMgr::BuildDiagnostics(record, report);
    const std::string text = report.GetText();
    // Compares every byte, so a change of wording, order or line ends in the report needs the same
    // change in the fixture.
    EXPECT_EQ(regtest::FixtureText("diagnostics.txt"), text);
    for (const char* secret : kSecrets) EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    // Ten banner lines of 73 characters.
    size_t at = 0;
    // Each pass measures up to the next line end and then steps over its two characters: the first
    // line fills 0 to 72, its end takes 73 and 74, and the second starts at 75.
    for (int i = 0; i < 10; ++i) {
        size_t end = text.find("\r\n", at);
        EXPECT_EQ(73u, end - at) << "banner line " << i;
        at = end + 2;
    }
}

TEST_F(Downloads, DurationsAndSwitchesPrintAsWords) {
    // 300 seconds are five whole minutes and 86400 one whole day. 90 is no whole number of minutes
    // and stays in seconds, and so does 0.
    struct Case {
        int interval;
        const char* text;
    } durations[] = {{300, "5 minute(s)"}, {90, "90 second(s)"}, {86400, "1 day(s)"}, {0, "0 second(s)"}};
    for (const Case& c : durations) {
        ConnectionDetails record;
        FillRecord(record, "d");
        record.capture_interval = c.interval;
        qxString report;
        ConnectionMgr::BuildDiagnostics(record, report);
        // The line ends on both sides pin the whole line, so neither extra text after the unit nor
        // a longer label can slip through.
        EXPECT_NE(std::string::npos,
                  std::string(report.GetText()).find(std::string("\r\nData Collection Interval = ") + c.text + "\r\n"))
            << c.interval;
    }
    // Collection off: no interval, retention or base time; a general log to FILE brings the
    // read mode; an alert switch brings the notification lines; no groups, an empty list.
    ConnectionDetails record;
    FillRecord(record, "d");
    record.is_capture = 0;
    record.generalQueryLog.generalquery_logstatus = 1;
    // Written in lower case, unlike "TABLE" in the fixture record, and still treated as a log
    // file.
    record.generalQueryLog.generalquery_logdestination.SetAs("file");
    record.generalQueryLog.generalquery_logpath.SetAs("/var/log/general.log");
    // One alert switch is enough to bring the notification lines; the count of 3 appears in them
    // as "3 time(s)".
    record.issend_slack = 1;
    record.notify_down_count = 3;
    record.group_configuration.SetAs("");
    qxString report;
    ConnectionMgr::BuildDiagnostics(record, report);
    const std::string text = report.GetText();
    // The blank line directly after the "No" shows that the interval and the retention are left
    // out too.
    EXPECT_NE(std::string::npos, text.find("\r\nCollect Data from this server = No\r\n\r\n"));
    EXPECT_EQ(std::string::npos, text.find("Base Time"));
    EXPECT_NE(std::string::npos, text.find("\r\nRead File From = SFTP\r\nSlow Query Log Enabled = Yes\r\n"));
    EXPECT_NE(std::string::npos, text.find("\r\nGeneral Query Log Path = /var/log/general.log\r\n"));
    EXPECT_NE(std::string::npos, text.find("\r\nSend notification when alert-able = 3 time(s)\r\nNotify when stable = No\r\n"));
    // The label stays although the list is empty.
    EXPECT_NE(std::string::npos, text.find("\r\nDisable Groups = \r\n"));
    // The base time is the service's, its zone named.
    m_tz.Set("TZ", "Asia/Kolkata");
    tzset();
    ConnectionDetails based;
    FillRecord(based, "d");
    based.is_capture = 1;
    based.base_time = 1700000000;
    qxString basedReport;
    ConnectionMgr::BuildDiagnostics(based, basedReport);
    m_tz.Set("TZ", "UTC");
    tzset();
    // 22:13:20 UTC plus five and a half hours is 03:43:20 on the next day, so the date and the
    // weekday move as well. The two blanks after the equals sign are part of the format.
    EXPECT_NE(std::string::npos,
              std::string(basedReport.GetText()).find("\r\nBase Time =  Wed Nov 15,2023 03:43:20 AM UTC+05:30\r\n"))
        << basedReport.GetText();
}

TEST_F(Downloads, DiagnosticsDownload) {
    AddServer("diag-1");
    const std::string reply = Raw(t.admin, Servers("GetDiagnostics", {{"_servername", "diag-1"}}));
    const std::string head = Head(reply);
    EXPECT_EQ(0u, reply.find("HTTP/1.")) << reply;
    EXPECT_NE(std::string::npos, head.find("Content-type: text/plain")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nContent-Disposition: attachment; filename=\"diag-1.txt\"\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nConnection: close\r\n")) << head;
    // The encoded file name is sent just for names that the plain one cannot hold, as in the
    // second half of this test.
    EXPECT_EQ(std::string::npos, head.find("filename*"));
    const std::string body = usertest::Body(reply);
    EXPECT_EQ(0u, body.find("*****")) << body.substr(0, 200);
    EXPECT_NE(std::string::npos, body.find("\r\nName = diag-1\r\n"));
    // The text is the body itself; it must not be wrapped in the JSON envelope that other actions
    // answer with.
    EXPECT_EQ(std::string::npos, body.find("\"STATUS\""));
    // Exactly one reply: the bytes after the body are none.
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t at = reply.find("HTTP/1."); at != std::string::npos; at = reply.find("HTTP/1.", at + 1)) ++n;
        return n;
    }());

    // A name with a double quote: a plain file name without it, and the whole name encoded.
    AddServer("a\"b/c");
    const std::string quoted = Head(Raw(t.admin, Servers("GetDiagnostics", {{"_servername", "a\"b/c"}})));
    EXPECT_NE(std::string::npos,
              quoted.find("Content-Disposition: attachment; filename=\"abc.txt\"; filename*=UTF-8''a%22b%2Fc.txt\r\n"))
        << quoted;
}

TEST_F(Downloads, RefusedDownloadsAnswerAFailure) {
    AddServer("web-one");
    // Its tag "db" is outside the viewer's "web", so the server exists but is not visible to that
    // user.
    AddServer("hidden", 1, "db");
    FixtureUser viewer{"viewer", QuickHash("viewer pw")};
    viewer.allowedTags = "web";
    viewer.userId = 60;
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.31");
    ASSERT_FALSE(session.empty());
    // A hidden server must get the same words as an unknown one; a different text would tell the
    // viewer that it exists.
    struct Case {
        const char* who;
        std::string session;
        const char* server;
    } cases[] = {{"admin, unknown", t.admin, "nosuch"}, {"viewer, not visible", session, "hidden"}};
    for (const Case& c : cases) {
        for (const char* action : {"GetDiagnostics", "LongRunningQueryLog", "GetLongRunningQueryCount"}) {
            SCOPED_TRACE(std::string(c.who) + " " + action);
            // The downloads are read as envelopes here, because a refusal comes in that form and
            // not as a file.
            const std::string envelope = t.As(c.session, Servers(action, {{"_servername", c.server}}));
            EXPECT_EQ("FAILURE", Status(envelope)) << envelope;
            EXPECT_EQ("\"Connection with name '" + std::string(c.server) + "' not found\"", Response(envelope));
        }
    }
}

TEST_F(Downloads, LongRunningQueryExportAndCount) {
    std::string dir = AddServer("lrq");
    // No sniffer file (the sniffer never ran): nothing recorded, nothing logged, no file made;
    // the export fails.
    const std::string none = t.Admin(Servers("GetLongRunningQueryCount", {{"_servername", "lrq"}}));
    EXPECT_EQ("SUCCESS", Status(none)) << none;
    EXPECT_EQ("\"No long running queries are recorded.\"", Response(none));
    // A server whose sniffer never ran is an ordinary state, so asking for the count must leave no
    // trace in the log.
    EXPECT_EQ(std::string::npos, t.env.Log().find("GetLongRunningQueryCount")) << t.env.Log();
    EXPECT_EQ("FAILURE", Status(t.Admin(Servers("LongRunningQueryLog", {{"_servername", "lrq"}}))));
    // Checked after both requests, so it holds for the count and the export.
    EXPECT_FALSE(std::filesystem::exists(dir + "/sniffer.data"));
    // A file that is no database is a fault.
    {
        // The stream is a temporary: it is closed at the end of this statement, so the bytes are
        // on disk before the request reads them.
        std::ofstream(dir + "/sniffer.data") << "not a database";
        const std::string broken = t.Admin(Servers("GetLongRunningQueryCount", {{"_servername", "lrq"}}));
        EXPECT_EQ("FAILURE", Status(broken)) << broken;
        // Clears the path for the fixture database made next.
        std::filesystem::remove(dir + "/sniffer.data");
    }

    regtest::MakeFromFixture(dir + "/sniffer.data", "sniffer_7_04_longquery.sql");
    // The export below has two rows, yet the answer is "1": it tells that there is something to
    // download and is not the number of rows.
    EXPECT_EQ("\"1\"", Response(t.Admin(Servers("GetLongRunningQueryCount", {{"_servername", "lrq"}}))));
    const std::string reply = Raw(t.admin, Servers("LongRunningQueryLog", {{"_servername", "lrq"}}));
    const std::string head = Head(reply);
    EXPECT_NE(std::string::npos, head.find("Content-type: text/csv")) << head;
    EXPECT_NE(std::string::npos, head.find("filename=\"lrq_LongQueryLog.csv\"\r\nConnection: close\r\n")) << head;
    // The time cells are plain times a spreadsheet reads; the headings name the zone once.
    const std::string header =
        "\"Thread ID\",\"User\",\"Host\",\"Db\",\"Start Time (UTC)\",\"Time\",\"Query\",\"State\",\"Action\","
        "\"Action Taken At (UTC)\"\r\n";
    // Every cell is quoted, numbers included, and a quote inside the statement is doubled. The
    // time cells start with a blank. The second row shows "(n/a)" for its host and for the time of
    // its action.
    EXPECT_EQ(header +
                  "\"41\",\"app\",\"10.0.0.5\",\"shop\",\" Nov  14, 23 22:13:20\",\"75\","
                  "\"SELECT * FROM t WHERE name = \"\"x\"\" AND a = 'y'\",\"Sending data\",\"Killed\","
                  "\" Nov  14, 23 22:14:40\"\r\n"
                  "\"42\",\"batch\",\"(n/a)\",\"shop\",\" Nov  14, 23 22:15:00\",\"300\",\"UPDATE big SET n = n + 1\","
                  "\"Updating\",\"Notified\",\"(n/a)\"\r\n",
              usertest::Body(reply));
    // In a zone of its own the cells are that zone's times and the headings name it.
    m_tz.Set("TZ", "Asia/Kolkata");
    tzset();
    const std::string kolkata = usertest::Body(Raw(t.admin, Servers("LongRunningQueryLog", {{"_servername", "lrq"}})));
    m_tz.Set("TZ", "UTC");
    tzset();
    // A prefix check: the headings and the first row up to its duration are enough to show the
    // shift.
    EXPECT_EQ(0u, kolkata.find("\"Thread ID\",\"User\",\"Host\",\"Db\",\"Start Time (Asia/Kolkata)\",\"Time\",\"Query\","
                               "\"State\",\"Action\",\"Action Taken At (Asia/Kolkata)\"\r\n\"41\",\"app\",\"10.0.0.5\","
                               "\"shop\",\" Nov  15, 23 03:43:20\",\"75\","))
        << kolkata;
    EXPECT_EQ(std::string::npos, kolkata.find("UTC")) << kolkata;

    // An empty log: the header alone; then another separator and a terminator stored as its
    // escape.
    regtest::Exec(dir + "/sniffer.data", "DELETE FROM long_query_log");
    EXPECT_EQ(header, usertest::Body(Raw(t.admin, Servers("LongRunningQueryLog", {{"_servername", "lrq"}}))));
    ASSERT_EQ(1, g_ConfigMgr->UpdatePreference("csv_field_separator", ";"));
    // The preference holds two characters, a backslash and an n. The export has to turn them into
    // a real line feed, as the end of the expected header shows.
    ASSERT_EQ(1, g_ConfigMgr->UpdatePreference("csv_line_terminator", "\\n"));
    EXPECT_EQ("\"Thread ID\";\"User\";\"Host\";\"Db\";\"Start Time (UTC)\";\"Time\";\"Query\";\"State\";\"Action\";"
              "\"Action Taken At (UTC)\"\n",
              usertest::Body(Raw(t.admin, Servers("LongRunningQueryLog", {{"_servername", "lrq"}}))));

    // An empty log: why, by the long-query switch.
    EXPECT_EQ("\"No long running queries are recorded.\"",
              Response(t.Admin(Servers("GetLongRunningQueryCount", {{"_servername", "lrq"}}))));
    // The same emptied log as for "lrq", with the monitoring switch at 0 as the one setting that
    // differs, so the other message can come from the switch alone.
    std::string off = AddServer("lrq-off", 0);
    regtest::MakeFromFixture(off + "/sniffer.data", "sniffer_7_04_longquery.sql");
    regtest::Exec(off + "/sniffer.data", "DELETE FROM long_query_log");
    EXPECT_EQ("\"Long running query monitoring is not enabled for this server.\"",
              Response(t.Admin(Servers("GetLongRunningQueryCount", {{"_servername", "lrq-off"}}))));
}

// The long-running-query log is the Process list page's: a user without that page gets neither
// the file nor its count; a user with it sees the statements as the process list shows them,
// their literals only with the show-literals right, and never a password clause's secret.
TEST_F(Downloads, LongRunningQueryLogFollowsTheProcessListRights) {
    std::string dir = AddServer("lrq");
    regtest::MakeFromFixture(dir + "/sniffer.data", "sniffer_7_04_longquery.sql");
    // The doubled quotes are SQL's way to write one quote inside a string. The first statement
    // gets a text and a number literal, the second a password clause, and both belong to rows that
    // the export shows.
    regtest::Exec(dir + "/sniffer.data",
                  "UPDATE query_master SET query = 'SELECT * FROM pay WHERE card = ''card-4111111111111111'' AND n = 42'"
                  " WHERE id = 1; UPDATE query_master SET query = 'ALTER USER u IDENTIFIED BY ''Pw-secret-9'''"
                  " WHERE id = 2");
    // Bit 8 of tabs is the Process list page and permission 16 the right to see literals. 511 & ~8
    // is 503, the other eight pages, so "allbutlist" shows that the literals right does not stand
    // in for the page. "lister" sees ? for literals, the number 42 included; "literal" sees them,
    // but the password remains '***'.
    struct Case {
        const char* name;
        int tabs;
        int permissions;
        const char* first;   // the first row's Query cell; null: refused
        const char* second;  // the second row's
    } cases[] = {
        {"nopage", 0, 0, nullptr, nullptr},
        {"allbutlist", 511 & ~8, 16, nullptr, nullptr},
        {"lister", 8, 0, "SELECT * FROM pay WHERE card = ? AND n = ?", "ALTER USER u IDENTIFIED BY ?"},
        {"literal", 8, 16, "SELECT * FROM pay WHERE card = 'card-4111111111111111' AND n = 42",
         "ALTER USER u IDENTIFIED BY '***'"},
    };
    int address = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureUser user{c.name, QuickHash("pw")};
        user.tabs = c.tabs;
        user.permissions = c.permissions;
        // Makes the server visible to each of these users, so a refusal comes from the page right
        // and reads "Permission denied", not "not found".
        user.allowedTags = "web";
        const std::string session = t.SignIn(user, "pw", ("127.0.0." + std::to_string(address++)).c_str());
        ASSERT_FALSE(session.empty());
        const std::string reply = Raw(session, Servers("LongRunningQueryLog", {{"_servername", "lrq"}}));
        const std::string count = t.As(session, Servers("GetLongRunningQueryCount", {{"_servername", "lrq"}}));
        // Placed before the branch, so it covers refused and allowed users alike.
        EXPECT_EQ(std::string::npos, reply.find("Pw-secret-9")) << reply;
        if (!c.first) {
            EXPECT_EQ("FAILURE", Status(usertest::Body(reply))) << reply;
            EXPECT_EQ("\"Permission denied\"", Response(usertest::Body(reply)));
            EXPECT_EQ(std::string::npos, reply.find("card-4111")) << reply;
            EXPECT_EQ("FAILURE", Status(count)) << count;
            EXPECT_EQ("\"Permission denied\"", Response(count));
            // A refusal is an envelope and must not reach the CSV checks below.
            continue;
        }
        EXPECT_EQ("\"1\"", Response(count));
        const std::vector<csvtest::Record> records = csvtest::ExpectMatchesHeader(usertest::Body(reply));
        // Record 0 is the header, so three records mean two rows. Fatal, because rows 1 and 2 are
        // read next.
        ASSERT_EQ(3u, records.size()) << reply;
        EXPECT_EQ(c.first, csvtest::Field(records, 1, "Query"));
        EXPECT_EQ(c.second, csvtest::Field(records, 2, "Query"));
    }
}

// What the monitored server and its clients wrote (user, host, database, statement) reaches
// the export as text a spreadsheet does not run; every row has the header's columns.
TEST_F(Downloads, LongRunningQueryExportIsSafeToOpen) {
    std::string dir = AddServer("lrq");
    regtest::MakeFromFixture(dir + "/sniffer.data", "sniffer_7_04_longquery.sql");
    // A spreadsheet can take a cell that starts with =, @, - or + as a formula. The update puts
    // one of each into the cells: three into the first exported row and the plus sign into the
    // second row's statement.
    regtest::Exec(dir + "/sniffer.data",
                  "UPDATE query_snapshot SET user = '=HYPERLINK(\"http://x\")', host = '@h', db = '-2+3' "
                  "WHERE pkeyid = 10; UPDATE query_master SET query = '+cmd' WHERE id = 2");
    const std::string body = usertest::Body(Raw(t.admin, Servers("LongRunningQueryLog", {{"_servername", "lrq"}})));
    const std::vector<csvtest::Record> records = csvtest::ExpectMatchesHeader(body);
    ASSERT_EQ(3u, records.size()) << body;
    // The apostrophe is put in front and the rest stays unchanged, so the original text can still
    // be read in full.
    EXPECT_EQ("'=HYPERLINK(\"http://x\")", csvtest::Field(records, 1, "User"));
    EXPECT_EQ("'@h", csvtest::Field(records, 1, "Host"));
    EXPECT_EQ("'-2+3", csvtest::Field(records, 1, "Db"));
    EXPECT_EQ("'+cmd", csvtest::Field(records, 2, "Query"));
    // Plain numbers stay numbers.
    EXPECT_EQ("300", csvtest::Field(records, 2, "Time"));
}

}  // namespace
