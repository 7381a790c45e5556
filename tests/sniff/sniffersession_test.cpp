// The sniffer's own MariaDB session (settings, reconnect after a kill, stop) and the row filters
// over real and synthetic process-list rows.
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sniff/performanceschemasniffer.h"
#include "sniff/processlistsniffer.h"
#include "src/qxthread.h"
#include "tests/common/testenv.h"
#include "tests/sniff/sniffer_fixture.h"
#include "tests/sniff/mysql_session.h"

namespace {

using namespace std::chrono_literals;

// The filter cases further down spell these account names as literals, and the pattern "qv_*"
// relies on the shared prefix, so a rename has to be carried into those tables as well.
const char kAppUser[] = "qv_app";
const char kReportUser[] = "qv_report";

// An empty peer setting falls back to a fixed default. The accounts are made with CREATE USER IF
// NOT EXISTS, which leaves an existing account's password alone, so on a server that already has
// the account this value must match the password it was created with.
std::string AppPassword() {
    std::string p = qvtest::Peer("MARIADB_APP_PASSWORD");
    return p.empty() ? "Qv-app-pw1" : p;
}
std::string ReportPassword() {
    std::string p = qvtest::Peer("MARIADB_REPORT_PASSWORD");
    return p.empty() ? "Qv-report-pw1" : p;
}

using sniftest::Session;

// Points the fixture's record at the MariaDB peer and gives the tests two views of one server: the
// sniffer's own session, and separate sessions that observe it or kill it.
class SnifferSessionTest : public sniftest::SnifferFixture {
protected:
    // The base set-up runs first, so the connection and the threshold are laid over whatever it
    // leaves in m_record. With a threshold of 0 a row whose Time is 0 still passes, so a test that
    // wants a time filter sets its own.
    void SetUp() override {
        sniftest::SnifferFixture::SetUp();
        Direct(m_record, qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
        m_record.sniffer.sniffer_timetaken = 0;
    }
    // Each call opens a new session owned by the caller. A failed connect shows up in Error(),
    // which is why callers compare it with "" before going on.
    std::unique_ptr<Session> Admin() {
        return std::unique_ptr<Session>(new Session(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD")));
    }
    // The accepted rows of a statement's result on the sniffer's session, by Id.
    std::set<std::string> Accepted(Sniffer& sniffer, const std::string& sql) {
        std::set<std::string> ids;
        // EXPECT rather than ASSERT, because a fatal gtest assertion can't be used in a function
        // that returns a value.
        EXPECT_EQ(sniffer.ExecuteAndStoreResult(sql.c_str(), 1, 1), 1) << sql << LogText();
        qxMysql& mysql = sniffer.GetMysql();
        const int idColumn = mysql.GetColumnIndex("Id");
        // The filter judges the row fetched last, so fetching and accepting have to alternate. A
        // NULL Id goes in as an empty string, and rows sharing an Id collapse into one entry of
        // the set.
        while (mysql.FetchRow())
            if (sniffer.AcceptProcessListRow()) ids.insert(mysql.GetValue(idColumn) ? mysql.GetValue(idColumn) : "");
        // The ids are held as std::string copies by now, so they outlive the result.
        mysql.FreeResult();
        return ids;
    }
    // Counts over the whole log so far, so callers compare with an earlier count or expect a
    // running total. The search moves on by one character, so overlapping hits count too: "aa"
    // occurs twice in "aaa".
    int Occurrences(const std::string& text) {
        const std::string log = LogText();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

TEST_F(SnifferSessionTest, OwnSessionSettingsReconnectAfterAKillAndSilentStop) {
    QV_REQUIRE_PEER("mariadb");
    // Declared before the sniffer, which is given its address, so that it is destroyed after the
    // sniffer.
    qxEvent stop;
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, &stop), 1);
    const unsigned long first = sniffer.GetMysql().GetThreadId();
    ASSERT_NE(first, 0u) << LogText();
    auto admin = Admin();
    ASSERT_EQ(admin->Error(), "");
    // Asks the server through another connection, which shows that the id belongs to a live
    // session of the configured user and is not just a number on the client side.
    EXPECT_EQ(admin->Column("SELECT USER FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(first)),
              std::vector<std::string>{qvtest::Peer("MARIADB_USER")});

    ASSERT_EQ(sniffer.ExecuteAndStoreResult("SELECT @@session.sql_mode, @@session.character_set_client", 1, 1), 1);
    ASSERT_EQ(sniffer.GetMysql().FetchRow(), 1);
    EXPECT_STREQ(sniffer.GetMysql().GetValue(0), "");
    const std::string names = sniffer.GetMysql().GetValue(1);
    // Both are names of the same three-byte character set; which one is reported depends on the
    // server.
    EXPECT_TRUE(names == "utf8" || names == "utf8mb3") << names;
    sniffer.GetMysql().FreeResult();

    // Killed: the next statement reconnects once and answers.
    ASSERT_TRUE(admin->Run("KILL " + std::to_string(first)));
    // The second argument allows the retry and the third asks for a stored result. The KILL has
    // taken the connection away, so an answer of 42 can come only from the retry.
    ASSERT_EQ(sniffer.ExecuteAndStoreResult("SELECT 42", 1, 1), 1) << LogText();
    ASSERT_EQ(sniffer.GetMysql().FetchRow(), 1);
    EXPECT_STREQ(sniffer.GetMysql().GetValue(0), "42");
    sniffer.GetMysql().FreeResult();
    // The changed id proves that a new connection was made. It is also the one the next KILL must
    // name, since the first no longer exists.
    const unsigned long second = sniffer.GetMysql().GetThreadId();
    EXPECT_NE(second, first);

    // A retried statement without a result set, asked without store.
    ASSERT_TRUE(admin->Run("KILL " + std::to_string(second)));
    // DO returns no rows, so success here can't depend on a result set being present, and there is
    // nothing to free afterwards.
    EXPECT_EQ(sniffer.ExecuteAndStoreResult("DO 1", 1, 0), 1) << LogText();

    // The retried statement fails as well: logged once.
    const int before = Occurrences("ExecuteAndStoreResult: Query execution failed");
    // The id is read afresh because the retry of DO 1 replaced the connection that `second` named.
    ASSERT_TRUE(admin->Run("KILL " + std::to_string(sniffer.GetMysql().GetThreadId())));
    // The first attempt fails on the killed connection and the second on the unknown table. Two
    // failures must still add a single log line.
    EXPECT_EQ(sniffer.ExecuteAndStoreResult("SELECT * FROM no_such_schema.no_such_table", 1, 1), 0);
    EXPECT_EQ(Occurrences("ExecuteAndStoreResult: Query execution failed"), before + 1);

    // Stopping: 0 and nothing logged.
    const std::string log = LogText();
    stop.Signal();
    EXPECT_EQ(sniffer.ExecuteAndStoreResult("SELECT 1", 1, 1), 0);
    // Comparing the whole log catches a message of any wording, which counting one known text
    // would miss.
    EXPECT_EQ(LogText(), log);
}

// The server shows a TCP client as address and port but a socket client as localhost, so the same
// accounts connect both ways. One TCP session runs a statement while the other three stay idle,
// and idle sessions are expected to be rejected in every case.
TEST_F(SnifferSessionTest, FiltersOverRealAndSyntheticProcessListRows) {
    QV_REQUIRE_PEER("mariadb");
    auto admin = Admin();
    ASSERT_EQ(admin->Error(), "");
    for (const auto& user : {std::make_pair(std::string(kAppUser), AppPassword()),
                             std::make_pair(std::string(kReportUser), ReportPassword())})
        ASSERT_TRUE(admin->Run("CREATE USER IF NOT EXISTS '" + user.first + "'@'%' IDENTIFIED BY '" + user.second + "'"));
    const std::string socket = qvtest::Peer("MARIADB_SOCKET");
    Session appTcp(kAppUser, AppPassword()), appSocket(kAppUser, AppPassword(), socket);
    Session reportTcp(kReportUser, ReportPassword()), reportSocket(kReportUser, ReportPassword(), socket);
    for (Session* s : {&appTcp, &appSocket, &reportTcp, &reportSocket}) ASSERT_EQ(s->Error(), "");
    // Read before the thread starts, since from then on that thread is using appTcp, and a client
    // connection must not be used by two threads at once.
    const std::string sleeper = std::to_string(appTcp.Id());
    // The cases below need this statement to be still running. Once the sleep ends the session
    // turns idle, and each case expecting the sleeper would fail.
    std::thread sleeping([&] { appTcp.Run("SELECT SLEEP(5)"); });
    // A failed ASSERT returns from the test early, and destroying a std::thread that is still
    // joinable ends the process. This destructor joins on every way out, and KILL QUERY cuts the
    // sleep short without closing the connection, so the join needn't wait for the full five
    // seconds.
    struct Join {
        std::thread& t;
        Session& admin;
        std::string id;
        ~Join() {
            admin.Run("KILL QUERY " + id);
            t.join();
        }
    } join{sleeping, *admin, sleeper};
    // Waits up to 500 times 10 ms for the server to list the statement, because starting the
    // thread doesn't mean the query has arrived. If it is not seen, the loop simply ends and the
    // cases report the failure.
    for (int i = 0; i < 500; ++i) {
        if (admin->Column("SELECT INFO FROM information_schema.PROCESSLIST WHERE ID = " + sleeper) ==
            std::vector<std::string>{"SELECT SLEEP(5)"})
            break;
        std::this_thread::sleep_for(10ms);
    }
    // Limits the comparison to sessions of this test, so other connections on a shared server
    // can't upset the result.
    std::set<std::string> ours = {sleeper, std::to_string(appSocket.Id()), std::to_string(reportTcp.Id()),
                                  std::to_string(reportSocket.Id())};

    struct Case {
        const char* host;
        const char* user;
        const char* query;
        int timetaken;
        int setOwn;
        bool sleeperAccepted;
        bool ownAccepted;
    } cases[] = {
        {"", "", "", 0, 1, true, false},
        {"", "qv_report", "", 0, 1, false, false},
        {"", "qv_*", "", 0, 1, true, false},
        {"127.0.0.1*", "nobody", "", 0, 1, true, false},  // the host alone passes
        {"localhost", "qv_app", "", 0, 1, false, false},  // the host alone rejects
        {"", "", "select", 0, 1, true, false},
        {"", "", "update|delete", 0, 1, false, false},
        {"", "", "", 3600, 1, false, false},
        {"", "", "", 0, 0, true, true},  // the same statement of another session is kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + "/" + c.user + "/" + c.query + "/" + std::to_string(c.timetaken));
        // The filters go into m_record before CreateConfigTables receives it, and each case builds
        // a fresh sniffer so that nothing carries over from the one before.
        m_record.sniffer.sniffer_host.SetAs(c.host);
        m_record.sniffer.sniffer_user.SetAs(c.user);
        m_record.sniffer.sniffer_query.SetAs(c.query);
        m_record.sniffer.sniffer_timetaken = c.timetaken;
        ProcessListSniffer sniffer;
        ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
        const std::string own = std::to_string(sniffer.GetMysql().GetThreadId());
        // SHOW FULL PROCESSLIST lists the session that runs it. Without this id the sniffer's own
        // row passes the filters, as the last case expects.
        if (c.setOwn) sniffer.SetOwnConnectionId(static_cast<int>(sniffer.GetMysql().GetThreadId()));
        std::set<std::string> accepted = Accepted(sniffer, "SHOW FULL PROCESSLIST");
        std::set<std::string> expected;
        if (c.sleeperAccepted) expected.insert(sleeper);
        if (c.ownAccepted) expected.insert(own);
        std::set<std::string> seen;
        for (const std::string& id : accepted)
            if (ours.count(id) || id == own) seen.insert(id);
        EXPECT_EQ(seen, expected);
    }
}

// Synthetic rows: one SELECT per row shape, through the sniffer's own session.
TEST_F(SnifferSessionTest, FilterEdgeCasesOnSyntheticRows) {
    QV_REQUIRE_PEER("mariadb");
    // Column aliases make a one-row SELECT look like a process-list row. The threshold is
    // inclusive: with 2, a Time of 2 passes and 1 does not. In "db+1, a(b" the comma separates two
    // patterns and + and ( are plain characters, so 'db+1' passes and 'dbb1' does not. A NULL Host
    // matters only when a host filter is set, whereas a NULL Command, Time, State or Info rejects
    // the row. Kind 2 passes over the time and statement filters.
    struct Case {
        const char* host;
        const char* user;
        const char* query;
        int timetaken;
        int kind;
        const char* row;  // the select list of one row
        int accepted;
    } cases[] = {
        {"10.0.*", "", "", 2, 1, "1 Id, 'u' User, '10.0.3.4:51234' Host, 'Query' Command, 2 Time, '' State, 'SELECT 1' Info", 1},
        {"10.0.*", "", "", 2, 1, "1 Id, 'u' User, '10.1.3.4:51234' Host, 'Query' Command, 2 Time, '' State, 'SELECT 1' Info", 0},
        {"*.example.com", "", "", 0, 1, "1 Id, 'u' User, 'db.example.com' Host, 'Query' Command, 0 Time, '' State, 'x' Info", 1},
        {"db+1, a(b", "", "", 0, 1, "1 Id, 'u' User, 'dbb1' Host, 'Query' Command, 0 Time, '' State, 'x' Info", 0},
        {"db+1, a(b", "", "", 0, 1, "1 Id, 'u' User, 'db+1' Host, 'Query' Command, 0 Time, '' State, 'x' Info", 1},
        {"db+1, a(b", "", "", 0, 1, "1 Id, 'u' User, 'a(b' Host, 'Query' Command, 0 Time, '' State, 'x' Info", 1},
        {"", "", "", 0, 1, "1 Id, 'u' User, NULL Host, 'Query' Command, 0 Time, '' State, 'x' Info", 1},
        {"h", "", "", 0, 1, "1 Id, 'u' User, NULL Host, 'Query' Command, 0 Time, '' State, 'x' Info", 0},
        {"", "app", "", 0, 1, "1 Id, NULL User, 'h' Host, 'Query' Command, 0 Time, '' State, 'x' Info", 0},
        {"", "", "", 2, 1, "1 Id, 'u' User, 'h' Host, 'Query' Command, 1 Time, '' State, 'x' Info", 0},
        {"", "", "", 2, 2, "1 Id, 'u' User, 'h' Host, 'Query' Command, 1 Time, '' State, 'x' Info", 1},  // ignored
        {"", "", "", 0, 1, "1 Id, 'u' User, 'h' Host, 'Sleep' Command, 0 Time, '' State, 'x' Info", 0},
        {"", "", "", 0, 1, "1 Id, 'u' User, 'h' Host, 'query' Command, 0 Time, '' State, 'x' Info", 1},
        {"", "", "", 0, 1, "1 Id, 'u' User, 'h' Host, 'Execute' Command, 0 Time, '' State, 'x' Info", 1},
        {"", "", "", 0, 1, "1 Id, 'u' User, 'h' Host, NULL Command, 0 Time, '' State, 'x' Info", 0},
        {"", "", "", 0, 1, "1 Id, 'u' User, 'h' Host, 'Query' Command, NULL Time, '' State, 'x' Info", 0},
        {"", "", "", 0, 1, "1 Id, 'u' User, 'h' Host, 'Query' Command, 0 Time, NULL State, 'x' Info", 0},
        {"", "", "", 0, 1, "1 Id, 'u' User, 'h' Host, 'Query' Command, 0 Time, '' State, NULL Info", 0},
        {"", "", "select", 0, 1, "1 Id, 'u' User, 'h' Host, 'Query' Command, 0 Time, '' State, '   SELECT 1' Info", 1},
        {"", "", "select", 0, 1, "1 Id, 'u' User, 'h' Host, 'Query' Command, 0 Time, '' State, 'UPDATE t SET a = 1' Info", 0},
        {"", "", "update|delete", 0, 1, "1 Id, 'u' User, 'h' Host, 'Query' Command, 0 Time, '' State, 'DELETE FROM t' Info", 1},
        {"", "", "select", 0, 2, "1 Id, 'u' User, 'h' Host, 'Query' Command, 0 Time, '' State, 'UPDATE t SET a = 1' Info", 1},
        // The proxy's columns.
        {"", "", "select", 3, 0, "'Query' Command, 3 Query_time, 'SELECT 1' Query", 1},
        {"", "", "select", 3, 0, "'Query' Command, 2 Query_time, 'SELECT 1' Query", 0},
        {"", "", "select", 3, 0, "'Query' Command, 3 Query_time, 'UPDATE t' Query", 0},
        // Only the columns a result has are looked at.
        {"", "", "", 0, 1, "'Query' Command", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + "/" + c.user + "/" + c.query + ": " + c.row);
        m_record.sniffer.sniffer_host.SetAs(c.host);
        m_record.sniffer.sniffer_user.SetAs(c.user);
        m_record.sniffer.sniffer_query.SetAs(c.query);
        m_record.sniffer.sniffer_timetaken = c.timetaken;
        // The cast gives both branches of the conditional a common pointer type. Kind 0 marks rows
        // with the proxy's column names and still uses the process-list sniffer and mode.
        std::unique_ptr<Sniffer> sniffer(c.kind == 2 ? static_cast<Sniffer*>(new PerformanceSchemaSniffer)
                                                     : new ProcessListSniffer);
        ASSERT_EQ(sniffer->CreateConfigTables(m_record, c.kind == 0 ? Sniffer::kModeProcessList : c.kind, nullptr), 1);
        ASSERT_EQ(sniffer->ExecuteAndStoreResult((std::string("SELECT ") + c.row).c_str(), 1, 1), 1) << LogText();
        ASSERT_EQ(sniffer->GetMysql().FetchRow(), 1);
        EXPECT_EQ(sniffer->AcceptProcessListRow(), c.accepted);
        sniffer->GetMysql().FreeResult();
    }
}

TEST_F(SnifferSessionTest, ARunawayStatementPatternRejectsTheRowAndLogsOncePerRound) {
    QV_REQUIRE_PEER("mariadb");
    // Nested repeats make a backtracking matcher try a number of splits that roughly doubles with
    // each further 'a' once the match fails at the end.
    m_record.sniffer.sniffer_query.SetAs("(a+)+$");
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    // The closing "!" is what makes the match fail, after 40 letters that can be split in a huge
    // number of ways. The plain 'aaaa' of row 3 matches at once, which shows that the pattern
    // itself is usable.
    const std::string runaway = std::string(40, 'a') + "!";
    // The first SELECT names the columns for the whole union, so the later ones need no aliases
    // for Accepted to find Id.
    const std::string sql = "SELECT 1 Id, 'Query' Command, '' State, '" + runaway + "' Info UNION ALL SELECT 2, 'Query', '', '" +
                            runaway + "' UNION ALL SELECT 3, 'Query', '', 'aaaa'";
    // The count runs over the whole log: two runaway rows add one line in round 1, and the total
    // of 2 after round 2 shows that the message is allowed again in a new round.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(sniffer.BeginRound(), 1);
        std::set<std::string> accepted = Accepted(sniffer, sql);
        EXPECT_EQ(accepted, std::set<std::string>{"3"});
        EXPECT_EQ(sniffer.EndRound(), 1);
        EXPECT_EQ(Occurrences("gave up at its match limit"), round);
    }
}

TEST_F(SnifferSessionTest, TheProfilerSkipsItsOwnStatementsOnItsOwnConnectionOnly) {
    QV_REQUIRE_PEER("mariadb");
    ProcessListSniffer sniffer;
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, nullptr), 1);
    // The id is compared with the row's Id column, so a made-up number serves. 77 plays the
    // sniffer's own connection and 78 another client sending the same text.
    sniffer.SetOwnConnectionId(77);
    // The lower-case entry with a version comment inside shows that recognition doesn't hang on
    // one exact spelling. The last entry comes from the class itself, so the test follows a change
    // of that statement.
    const std::string own[] = {"SHOW FULL PROCESSLIST", "show /*!50002 GLOBAL*/ status", "SHOW OPEN TABLES",
                               Sniffer::kProfilerDataLocksStatement};
    for (const std::string& statement : own) {
        std::string quoted;
        // The statement is placed inside a quoted SQL literal, so quotes and backslashes need a
        // backslash in front. This relies on the session's empty sql_mode, since
        // NO_BACKSLASH_ESCAPES would turn that backslash into ordinary text.
        for (char c : statement) {
            if (c == '\'' || c == '\\') quoted += '\\';
            quoted += c;
        }
        for (int id : {77, 78}) {
            const std::string sql = "SELECT " + std::to_string(id) + " Id, 'Query' Command, '" + quoted + "' Info";
            ASSERT_EQ(sniffer.ExecuteAndStoreResult(sql.c_str(), 1, 1), 1) << LogText();
            ASSERT_EQ(sniffer.GetMysql().FetchRow(), 1);
            EXPECT_EQ(sniffer.AcceptProfilerRow(), id == 77 ? 0 : 1) << statement << " from " << id;
            sniffer.GetMysql().FreeResult();
        }
    }
}

}  // namespace

namespace {

TEST_F(SnifferSessionTest, ASessionThatCouldNotConnectAtTheStartConnectsOnItsFirstStatement) {
    QV_REQUIRE_PEER("mariadb");
    qxEvent stop;
    stop.Signal();  // the start's connect gives up at once
    ProcessListSniffer sniffer;
    // Set-up is expected to succeed without a server connection, leaving the connect to a later
    // statement.
    ASSERT_EQ(sniffer.CreateConfigTables(m_record, Sniffer::kModeProcessList, &stop), 1);
    // Needed before any statement, because a signalled stop makes ExecuteAndStoreResult return 0
    // whatever the connection.
    stop.Reset();
    EXPECT_EQ(sniffer.ExecuteAndStoreResult("SELECT 7", 0, 1), 0);  // without retry: no connect
    // Has to follow the call without retry: this one connects, and after it the other could no
    // longer show that a missing connection is left alone.
    ASSERT_EQ(sniffer.ExecuteAndStoreResult("SELECT 7", 1, 1), 1) << LogText();
    ASSERT_EQ(sniffer.GetMysql().FetchRow(), 1);
    EXPECT_STREQ(sniffer.GetMysql().GetValue(0), "7");
    sniffer.GetMysql().FreeResult();
}

}  // namespace
