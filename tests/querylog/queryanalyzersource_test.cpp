// The query-analyzer source helpers that need no peer: log times and durations, the read and row
// windows, the log-table statements, the user/host filter and the pattern cache.
#include "sniff/queryanalyzersource.h"

#include <clocale>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/scopedenv.h"

namespace {

class Source : public QueryAnalyzerSource {};

struct Filter {
    AnalyzerFilter f;
    Filter(const char* users, int byUser, const char* hosts, int byHost) {
        f.filterUser.SetAs(users);
        f.byUser = byUser;
        f.filterHost.SetAs(hosts);
        f.byHost = byHost;
    }
};

TEST(QueryAnalyzerSource, ParseLogTime) {
    qvtest::ScopedEnv env;
    setlocale(LC_ALL, "C");
    const struct {
        const char* tz;
        const char* text;
        int iso, utc;
        bool ok;
        const char* out;
    } cases[] = {
        // ISO with "Z" and a fraction is UTC whatever the flag says.
        {"America/New_York", "2024-12-12T10:00:00.123456Z", 1, 0, true, "1733997600"},
        {"America/New_York", "# Time: 2024-12-12T10:00:00Z", 1, 1, true, "1733997600"},
        {"UTC", "-x 2024-12-12T10:00:00Z", 1, 0, true, "1733997600"},  // the year of the ISO form
        // An offset of the writer's zone (log_timestamps=SYSTEM) names the same instant.
        {"UTC", "# Time: 2024-12-12T15:30:00.123456+05:30", 1, 1, true, "1733997600"},
        {"Asia/Kolkata", "2024-12-12T05:00:00-0500", 1, 0, true, "1733997600"},
        {"UTC", "2024-12-12T10:00:00+00:00", 1, 1, true, "1733997600"},
        // The short layout in the zone the flag selects; blank-padded hours.
        {"America/New_York", "241212 10:00:00", 1, 1, true, "1733997600"},
        {"America/New_York", "241212 10:00:00", 1, 0, true, "1734015600"},
        {"UTC", "241212  9:00:00", 1, 1, true, "1733994000"},
        // Two-digit years: 38 is 2038, 39 is 1939 (before the epoch: refused).
        {"UTC", "380101 00:00:00", 1, 1, true, "2145916800"},
        {"UTC", "390101 00:00:00", 1, 1, false, ""},
        // Runs of digits (the table readers), local time across the spring DST change.
        {"America/New_York", "2024-03-10 01:30:00", 0, 0, true, "1710052200"},
        {"America/New_York", "2024-03-10 03:30:00", 0, 0, true, "1710055800"},
        {"America/New_York", "2024-12-12 10:00:00", 0, 1, true, "1733997600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.text);
        env.Set("TZ", c.tz);
        tzset();
        Source source;
        qxString out("stale");
        qxString text(c.text);
        EXPECT_EQ(c.ok, source.ParseLogTime(text, out, c.iso, c.utc));
        EXPECT_STREQ(c.out, out.GetText());
    }
    env.Restore();
    tzset();
}

TEST(QueryAnalyzerSource, TimeToSeconds) {
    const struct {
        const char* text;
        int seconds;
        const char* out;
    } cases[] = {
        {"01:02:03.5", 3723, "3723.5"},
        {"00:00:10", 10, "10"},
        {"1:00:00.000123", 3600, "3600.000123"},
        {"838:59:59", 3020399, "3020399"},
    };
    for (const auto& c : cases) {
        Source source;
        qxString out;
        EXPECT_EQ(c.seconds, source.TimeToSeconds(qxString(c.text), out)) << c.text;
        EXPECT_STREQ(c.out, out.GetText()) << c.text;
    }
}

TEST(QueryAnalyzerSource, ReadAndRowWindows) {
    const struct {
        const char* limit;
        int64_t size, start;
    } reads[] = {{"all", 1000, 0}, {"ALL", 1000, 0}, {"100", 1000, 900}, {"1000", 1000, 0}, {"5000", 1000, 0}};
    for (const auto& c : reads) {
        Source source;
        AnalyzerFilter f;
        f.readLimit.SetAs(c.limit);
        int64_t start = -1, end = -1;
        EXPECT_EQ(1, source.GetReadWindow(f, c.size, &start, &end));
        EXPECT_EQ(c.start, start) << c.limit;
        EXPECT_EQ(c.size, end) << c.limit;
    }
    const struct {
        const char* limit;
        int64_t rows, offset, answer;
    } rows[] = {{"all", 25, 0, 0}, {"10", 25, 15, 10}, {"25", 25, 0, 25}, {"30", 25, 0, 30}};
    for (const auto& c : rows) {
        Source source;
        AnalyzerFilter f;
        f.rowLimit.SetAs(c.limit);
        int64_t offset = -1;
        EXPECT_EQ(c.answer, source.GetRowWindow(f, c.rows, &offset)) << c.limit;
        EXPECT_EQ(c.offset, offset) << c.limit;
    }
}

TEST(QueryAnalyzerSource, LogTableStatements) {
    Source source;
    AnalyzerFilter f;
    qxString where("unchanged");
    f.startTime.SetAs("All");
    source.BuildTimeFilter(1, f, where);
    EXPECT_STREQ("unchanged", where.GetText());
    f.startTime.SetAs("1700000000");
    f.endTime.SetAs("1700003600");
    source.BuildTimeFilter(1, f, where);
    EXPECT_STREQ(" WHERE UNIX_TIMESTAMP(`start_time`) > 1700000000 AND UNIX_TIMESTAMP(`start_time`) < 1700003600",
                 where.GetText());
    source.BuildTimeFilter(0, f, where);
    EXPECT_STREQ(" WHERE UNIX_TIMESTAMP(`event_time`) > 1700000000 AND UNIX_TIMESTAMP(`event_time`) < 1700003600",
                 where.GetText());
    // A time that is not a number never reaches the statement.
    f.startTime.SetAs("1 OR 1=1");
    source.BuildTimeFilter(0, f, where);
    EXPECT_EQ(std::string::npos, std::string(where.GetText()).find("OR 1=1"));

    const std::string blanks(48, ' ');
    qxString out;
    source.BuildLogTableSelect(out, qxString(" WHERE x"), 15, 10000, 1);
    EXPECT_EQ("SELECT `start_time`, `user_host`, `query_time`, `lock_time`," + blanks +
                  "`rows_sent`, `rows_examined`, `db`, `sql_text` FROM `mysql`.`slow_log`  WHERE x "
                  "ORDER BY `start_time`, `thread_id` LIMIT 15, 10000",
              out.GetText());
    source.BuildLogTableSelect(out, qxString(""), 9000000000LL, 5, 0);
    EXPECT_EQ("SELECT `event_time`, `user_host`, `thread_id`, `server_id`," + blanks +
                  "`command_type`, `argument` FROM `mysql`.`general_log` ORDER BY `event_time`, `thread_id` "
                  "LIMIT 9000000000, 5",
              out.GetText());
}

TEST(QueryAnalyzerSource, UserHostFilter) {
    const char* app = "app_rw[app_rw] @ web1.example [10.0.0.5]";
    const char* root = "root[root] @ localhost [127.0.0.1]";
    const struct {
        const char* text;
        const char* users;
        int byUser;
        const char* hosts;
        int byHost;
        bool passes;
    } cases[] = {
        {app, "app*", 1, "", 0, true},
        {root, "app*", 1, "", 0, false},
        {app, "app*", 0, "", 0, false},
        {root, "app*", 0, "", 0, true},
        {root, " nobody , ROOT ", 1, "", 0, true},  // items trimmed, compared ignoring case
        {root, "", 0, "", 0, true},
        {"root @ localhost", "", 0, "", 0, false},  // no "[": never passes
        {"root @ localhost", "root", 0, "", 0, false},
        {app, "", 0, "10.0.0.5", 1, true},     // the address alone matches
        {app, "", 0, "WEB1.example", 1, true},  // the host, any case
        {app, "", 0, "web*", 0, false},
        {app, "", 0, "10.0.0.*", 1, true},
        {app, "app*", 1, "db*", 1, false},
        // Only "*" is special in an item.
        {"u[a+b] @ h [1.1.1.1]", "a+b", 1, "", 0, true},
        {"u[aab] @ h [1.1.1.1]", "a+b*", 1, "", 0, false},
        {"u[a+bc] @ h [1.1.1.1]", "a+b*", 1, "", 0, true},
        {"u[x] @ h [1.1.1.1]", "(x)*", 1, "", 0, false},
        {"u[(x)1] @ h [1.1.1.1]", "(x)*", 1, "", 0, true},
        {"u[x1] @ h [1.1.1.1]", "x[1]*", 1, "", 0, false},
        {"u[axb] @ h [1.1.1.1]", "a.b*", 1, "", 0, false},
        {"u[a.bc] @ h [1.1.1.1]", "a.b*", 1, "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " users=" + c.users + " hosts=" + c.hosts);
        Source source;
        EXPECT_EQ(c.passes, source.MatchUserHostFilter(qxString(c.text), Filter(c.users, c.byUser, c.hosts, c.byHost).f));
    }

    // Many wildcards against a long text: one wildcard run, answered at once.
    Source source;
    const std::string user(10240, 'u');
    EXPECT_TRUE(source.MatchUserHostFilter(qxString(("x[" + user + "] @ h [1.1.1.1]").c_str()),
                                           Filter(std::string(200, '*').c_str(), 1, "", 0).f));
}

// The monitoring account's own statements are left out when asked: its user exactly as MySQL
// compares names, in the slow log's "user[user] @ host [ip]" and the general log's "user@host".
TEST(QueryAnalyzerSource, MonitoringAccountIsHidden) {
    const struct {
        const char* text;
        const char* hidden;
        bool hides;
    } cases[] = {
        {"qv_mon[qv_mon] @ localhost [127.0.0.1]", "qv_mon", true},
        {"qv_mon[qv_mon] @ localhost [127.0.0.1]", "", false},  // not asked
        {"qv_monitor[qv_monitor] @ h [1.1.1.1]", "qv_mon", false},
        {"QV_MON[QV_MON] @ h [1.1.1.1]", "qv_mon", false},  // another account
        {"app[app] @ qv_mon [1.1.1.1]", "qv_mon", false},     // a host of that name
        {"qv_mon@localhost", "qv_mon", true},
        {"qv_mon2@localhost", "qv_mon", false},
        {"qv_mon", "qv_mon", true},
        {"", "qv_mon", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " hiding " + c.hidden);
        AnalyzerFilter f;
        f.hideUser.SetAs(c.hidden);
        EXPECT_EQ(c.hides, QueryAnalyzerSource::IsHiddenUser(c.text, strlen(c.text), f));
        // The user/host filter leaves the hidden account out whatever its lists say.
        if (strchr(c.text, '[')) {
            Source source;
            EXPECT_EQ(!c.hides, source.MatchUserHostFilter(qxString(c.text), f));
        }
    }
}

TEST(QueryAnalyzerSource, PatternsCompileOncePerSource) {
    Source source;
    const int64_t before = QueryAnalyzerSource::GetCompileCountForTest();
    int vector[QueryAnalyzerSource::kOutputVectorSize];
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(1, source.RegexExec(qxString("Query_time: 1.5"), qxString("Query_time: [0-9.]+"), vector, 2049));
        EXPECT_EQ(0, source.RegexExec(qxString("nothing"), qxString("Query_time: [0-9.]+"), vector, 2049));
    }
    const Filter filter("app*, web*", 1, "10.*", 1);
    const AnalyzerFilter& f = filter.f;
    for (int i = 0; i < 50; ++i) source.MatchUserHostFilter(qxString("app[app] @ h [10.1.1.1]"), f);
    EXPECT_EQ(before + 4, QueryAnalyzerSource::GetCompileCountForTest());

    // A pattern that does not compile answers -1 with the message, every time.
    EXPECT_EQ(-1, source.RegexExec(qxString("x"), qxString("(unclosed"), vector, 0));
    EXPECT_NE(std::string::npos, std::string(source.GetErrorText()).find("PCRE compilation failed at offset"));

    qxString out;
    EXPECT_EQ(1, source.ExtractMatch(qxString("# Query_time: 1.500  Lock_time: 0.000123"),
                                     qxString("Lock_time: [0-9.]+"), qxString("[0-9.]+"), out));
    EXPECT_STREQ("0.000123", out.GetText());
    EXPECT_EQ(0, source.ExtractMatch(qxString("# Query_time: 1.5"), qxString("Lock_time: [0-9.]+"),
                                     qxString("[0-9.]+"), out));
    EXPECT_STREQ("", out.GetText());
}

}  // namespace
