// The process-list page over HTTP against the loopback MariaDB: a signed-in administrator (and
// users with fewer rights) list the server's sessions through the saved select, validate and
// save selects, explain what a thread runs, kill and change the refresh interval. The general
// log of the MariaDB peer shows what reached the server.
#include "sniff/processlistmgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "registry/configlist.h"
#include "registry/connectiondetails.h"
#include "service/configmgr.h"
#include "sniff/queryexplain.h"
#include "tests/common/jsontest.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/sniff/mysql_session.h"
#include "tests/web/user_test_util.h"

namespace {

using namespace usertest;
using sniftest::Session;

const char kKill[] = "<div title = 'Kill thread' class='killthread'></div>";
const char kKillShow[] =
    "<div title = 'Kill thread' class='killthread'></div><div title = 'Show query' class='showquery'></div>";
const char kAll[] =
    "<div title = 'Kill thread' class='killthread'></div><div title = 'Show query' class='showquery'></div>"
    "<div title = 'Explain query' class='explainquery'></div>";

// A value as the reply carries it: &, < and > as entities.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// A select of columns texts of size bytes each (all held at once for the one row).
std::string WideSelect(int columns, int size) {
    std::string sql = "SELECT ";
    for (int i = 0; i < columns; ++i)
        sql += (i ? ", " : "") + std::string("printf('%.*c', ") + std::to_string(size) + ", 'x') AS c" + std::to_string(i);
    return sql;
}

std::string Page(const std::string& action, Fields fields = {}) {
    return ActionForm("ProcessListMgr", action, std::move(fields));
}

using qvtest::ParseJson;

std::string FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "0";
}

// What the MariaDB peer's general log received after offset.
std::string GeneralLogSince(const std::string& offset) {
    std::ifstream in(qvtest::Peer("MARIADB_GENERAL_LOG"), std::ios::binary);
    in.seekg(std::stoll(offset));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ProcessListPage : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PEER("mariadb");
        ASSERT_FALSE(t.admin.empty());
        ASSERT_EQ(m_root.Error(), "");
        for (const char* sql : {
                 "CREATE DATABASE IF NOT EXISTS qv_pl",
                 "CREATE TABLE IF NOT EXISTS qv_pl.t (id INT PRIMARY KEY, v INT)",
                 "INSERT IGNORE INTO qv_pl.t VALUES (1, 1), (2, 2)",
                 "CREATE TABLE IF NOT EXISTS qv_pl.w (n INT)",
                 "CREATE FUNCTION IF NOT EXISTS qv_pl.qv_write() RETURNS INT MODIFIES SQL DATA "
                 "BEGIN INSERT INTO qv_pl.w VALUES (1); RETURN 1; END",
             })
            ASSERT_TRUE(m_root.Run(sql)) << sql;
        AddServer("db1", "web");
        AddServer("hidden", "db");
    }
    void AddServer(const char* name, const char* tags) {
        ConnectionDetails r;
        r.name.SetAs(name);
        r.tags.SetAs(tags);
        r.SetSetting(2, "127.0.0.1");
        r.SetSetting(8, qvtest::Peer("MARIADB_PORT").c_str());
        r.SetSetting(6, qvtest::Peer("MARIADB_USER").c_str());
        r.SetSetting(7, qvtest::Peer("MARIADB_PASSWORD").c_str());
        ASSERT_EQ(1, g_ConfigMgr->Add(r)) << name;
    }
    std::string Raw(const std::string& session, const std::string& form) {
        return t.env.Post(form, "Cookie: " + session + "\r\n");
    }
    // The envelope of an action on db1 (or the server given).
    std::string Act(const std::string& session, const std::string& action, Fields fields = {},
                    const char* server = "db1") {
        fields.insert(fields.begin(), {"_servername", server});
        return t.As(session, Page(action, fields));
    }
    std::string Admin(const std::string& action, Fields fields = {}) { return Act(t.admin, action, std::move(fields)); }
    // The RESPONSE of a plain-text reply, as the page reads it.
    std::string Text(const std::string& envelope) { return ParseJson(envelope)["RESPONSE"].asString(); }
    // The rows of db1's list (header first) as the administrator gets them.
    Json::Value List(const std::string& session) {
        const std::string envelope = Act(session, "GetProcessList");
        EXPECT_EQ("SUCCESS", Status(envelope)) << envelope;
        return ParseJson(envelope)["RESPONSE"];
    }
    static const Json::Value* RowOf(const Json::Value& rows, unsigned long id) {
        for (const Json::Value& row : rows)
            if (row["Id"].asString() == std::to_string(id)) return &row;
        return nullptr;
    }
    // Waits until the statement runs on the session's thread.
    // The session runs a statement (holding the text, when given: a session running several
    // statements is between them at times).
    bool Running(unsigned long id, const std::string& holding = "") {
        return qvtest::WaitUntil([&] {
            return m_root.Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id) +
                                 " AND COMMAND = 'Query'" +
                                 (holding.empty() ? "" : " AND INFO LIKE '%" + holding + "%'")) ==
                   std::vector<std::string>{"1"};
        });
    }
    // Running and in its execution (a plan exists): sleeping in SLEEP().
    bool Sleeping(unsigned long id) {
        return qvtest::WaitUntil([&] {
            return m_root.Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id) +
                                 " AND STATE = 'User sleep'") == std::vector<std::string>{"1"};
        });
    }
    void End(Session& session) {
        m_root.Run("KILL " + std::to_string(session.Id()));
        session.Join();
    }
    std::string SignIn(const char* name, int permissions, int tabs, const char* address, int id) {
        FixtureUser user{name, QuickHash("pw")};
        user.allowedTags = "web";
        user.permissions = permissions;
        user.tabs = tabs;
        user.userId = id;
        const std::string session = t.SignIn(user, "pw", address);
        EXPECT_FALSE(session.empty()) << name;
        return session;
    }

    AdminEnv t;
    Session m_root{qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD")};
};

TEST_F(ProcessListPage, ListsSessionsWithTheirButtons) {
    Session idle(qvtest::Peer("MARIADB_APP_USER"), qvtest::Peer("MARIADB_APP_PASSWORD"));
    Session sleeper(qvtest::Peer("MARIADB_APP_USER"), qvtest::Peer("MARIADB_APP_PASSWORD"));
    Session updater(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    ASSERT_EQ(idle.Error() + sleeper.Error() + updater.Error(), "");
    const std::string select = "SELECT SLEEP(20), '\"<b>é'";
    sleeper.Start({"SET NAMES utf8mb4", select});
    updater.Start({"UPDATE qv_pl.t SET v = v WHERE SLEEP(20) = 0"});
    ASSERT_TRUE(Running(sleeper.Id(), "SLEEP("));
    ASSERT_TRUE(Running(updater.Id()));

    const std::string raw = Raw(t.admin, Page("GetProcessList", {{"_servername", "db1"}}));
    EXPECT_NE(std::string::npos, raw.find("charset=utf-8")) << raw;
    const Json::Value rows = ParseJson(Body(raw))["RESPONSE"];
    ASSERT_TRUE(rows.isArray());
    ASSERT_GE(rows.size(), 4u);
    // The header: the default select's columns, each with an empty value.
    EXPECT_EQ(rows[0].getMemberNames().size(), 9u);
    for (const char* column : {"Id", "User", "Host", "Db", "Command", "Time", "State", "Info", "Action"})
        EXPECT_EQ(rows[0][column], Json::Value("")) << column;
    long long previous = LLONG_MAX;
    for (Json::ArrayIndex i = 1; i < rows.size(); ++i) {
        for (const std::string& name : rows[i].getMemberNames()) EXPECT_TRUE(rows[i][name].isString()) << name;
        const long long time = std::stoll(rows[i]["Time"].asString());
        EXPECT_LE(time, previous) << "Time descending";
        previous = time;
    }

    const Json::Value* idleRow = RowOf(rows, idle.Id());
    const Json::Value* sleepRow = RowOf(rows, sleeper.Id());
    const Json::Value* updateRow = RowOf(rows, updater.Id());
    ASSERT_TRUE(idleRow && sleepRow && updateRow);
    EXPECT_EQ((*idleRow)["Command"].asString(), "Sleep");
    EXPECT_EQ((*idleRow)["Action"].asString(), Escaped(kKill));
    EXPECT_EQ((*idleRow)["Db"].asString(), "(NULL)");
    EXPECT_EQ((*idleRow)["Info"].asString(), "(NULL)");
    EXPECT_EQ((*sleepRow)["Action"].asString(), Escaped(kAll));
    EXPECT_EQ((*updateRow)["Action"].asString(), Escaped(kAll));
    // Info arrives HTML-escaped, every character intact.
    EXPECT_EQ((*sleepRow)["Info"].asString(), "SELECT SLEEP(20), '\"&lt;b&gt;é'");
    EXPECT_EQ((*updateRow)["Info"].asString(), "UPDATE qv_pl.t SET v = v WHERE SLEEP(20) = 0");
    End(sleeper);
    End(updater);
}

TEST_F(ProcessListPage, RightsAndLiterals) {
    const std::string viewer = SignIn("viewer", 0, 511, "127.0.0.61", 80);
    const std::string noTab = SignIn("notab", 31, 511 & ~8, "127.0.0.62", 81);
    Session sleeper(qvtest::Peer("MARIADB_APP_USER"), qvtest::Peer("MARIADB_APP_PASSWORD"));
    sleeper.Start({"SELECT SLEEP(20), PASSWORD('s3cret'), 'lit42'"});
    ASSERT_TRUE(Running(sleeper.Id()));

    // Without show-literals the statement comes normalised; nobody sees the password.
    const Json::Value* own = nullptr;
    const Json::Value viewerRows = List(viewer);
    own = RowOf(viewerRows, sleeper.Id());
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)["Info"].asString().find("lit42"), std::string::npos) << (*own)["Info"].asString();
    EXPECT_EQ((*own)["Action"].asString(), Escaped(kAll)) << "buttons follow the server's text";
    const Json::Value adminRows = List(t.admin);
    own = RowOf(adminRows, sleeper.Id());
    ASSERT_TRUE(own);
    EXPECT_NE((*own)["Info"].asString().find("lit42"), std::string::npos);
    for (const Json::Value* rows : {&viewerRows, &adminRows})
        EXPECT_EQ(Json::FastWriter().write(*rows).find("s3cret"), std::string::npos);

    const Fields kill = {{"threadid", std::to_string(sleeper.Id())}};
    struct Action {
        const char* name;
        Fields fields;
    } actions[] = {
        {"GetProcessList", {}},
        {"ValidateSelectQuery", {{"_selectquery", "SELECT * FROM processlist"}}},
        {"SaveSelectQuery", {{"_selectquery", "SELECT * FROM processlist"}}},
        {"GetSelectQuery", {}},
        {"ExplainQuery", kill},
        {"KillThread", kill},
        {"SetRefreshInterval", {{"_interval", "1"}, {"_intervalunit", "Minute(s)"}}},
    };
    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        // A hidden server is answered as an unknown one; no process-list tab: "Permission denied".
        EXPECT_EQ(Act(viewer, a.name, a.fields, "nosuch"), Act(viewer, a.name, a.fields, "hidden"));
        EXPECT_EQ("FAILURE", Status(Act(viewer, a.name, a.fields, "hidden")));
        const std::string refused = Act(noTab, a.name, a.fields);
        EXPECT_EQ("FAILURE", Status(refused));
        EXPECT_EQ("\"Permission denied\"", Response(refused));
    }
    // Validating and saving the select, the refresh interval and killing need their rights.
    for (const Action& a : {actions[1], actions[2], actions[5], actions[6]}) {
        EXPECT_EQ("\"Permission denied\"", Response(Act(viewer, a.name, a.fields))) << a.name;
    }
    EXPECT_TRUE(Running(sleeper.Id())) << "not killed";
    End(sleeper);
}

TEST_F(ProcessListPage, SavedSelectRunsSafely) {
    EXPECT_EQ(Text(Admin("GetDefaultSelectQuery")), "SELECT * \r\nFROM processlist \r\nORDER BY time DESC");
    EXPECT_EQ(Text(Admin("GetProposedSelectQuery")),
              "SELECT * \r\nFROM processlist \r\nWHERE Command = 'Query' OR Command = 'Execute' \r\nAND info <> "
              "'SHOW FULL PROCESSLIST' \r\nORDER BY time DESC");
    EXPECT_EQ(Text(Admin("GetSelectQuery")), ProcessListMgr::kDefaultSelectQuery);
    EXPECT_EQ(List(t.admin)[0].size(), 9u) << "the default select";

    qvtest::TempDir dir("qv_plselect");
    struct Case {
        std::string sql;
        std::string error;  // part of the FAILURE text; "" for success
    } cases[] = {
        {"SELECT Id, Info FROM processlist WHERE Time > 1", ""},
        {"SELECT count(*) AS n FROM processlist; -- counted", ""},
        {"SELECT nosuch FROM processlist", "no such column: nosuch"},
        {"SELECT 1; DELETE FROM processlist", "Only one statement"},
        {"ATTACH DATABASE '" + dir.path + "/x' AS x", "not authorized"},
        {"VACUUM INTO '" + dir.path + "/y'", "Only a SELECT"},
        {"PRAGMA writable_schema = 1", "not authorized"},
        {"INSERT INTO processlist (Id) VALUES (1)", "not authorized"},
        {"SELECT * FROM sqlite_temp_master", "prohibited"},
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", "interrupted"},
        {"", "Invalid query!"},
        // The page keys a row by column name: one name twice would hide a column.
        {"SELECT 'x' AS Info, * FROM processlist", "The column name 'Info' is used twice"},
        {"SELECT Id AS a, User AS A FROM processlist", "is used twice"},
        // Memory: no text past 1 MB, no more than 64 MB of SQLite's memory for one select.
        {"SELECT zeroblob(500000000)", "string or blob too big"},
        {"SELECT length(printf('%.*c', 1000000, 'x')) AS n", ""},
        {WideSelect(100, 900000), "The select needs more than 64 MB of memory."},
        {WideSelect(20, 900000), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::string reply = Admin("ValidateSelectQuery", {{"_selectquery", c.sql}});
        if (c.error.empty()) {
            EXPECT_EQ("SUCCESS", Status(reply)) << reply;
            EXPECT_EQ("1", Text(reply));
        } else {
            EXPECT_EQ("FAILURE", Status(reply)) << reply;
            EXPECT_NE(std::string::npos, Text(reply).find(c.error)) << reply;
        }
    }
    EXPECT_FALSE(std::ifstream(dir.path + "/x").good());
    EXPECT_FALSE(std::ifstream(dir.path + "/y").good());

    // Saving checks the select as validating does: a refused one is not kept.
    const std::string none = "SELECT Id, User, Info FROM processlist WHERE 0";
    EXPECT_EQ(Text(Admin("SaveSelectQuery", {{"_selectquery", none}})), "1");
    for (const char* refused : {"SELECT nosuch FROM processlist", "SELECT 'x' AS Info, * FROM processlist",
                                "SELECT zeroblob(500000000)"}) {
        const std::string reply = Admin("SaveSelectQuery", {{"_selectquery", refused}});
        EXPECT_EQ("FAILURE", Status(reply)) << refused;
        EXPECT_NE("1", Text(reply)) << refused;
    }
    EXPECT_EQ(Text(Admin("GetSelectQuery")), none);
    EXPECT_EQ(Response(Admin("GetProcessList")), "[{\"Id\":\"\", \"User\":\"\", \"Info\":\"\"}]");
    // SQLite's printf gives up at the length limit (NULL): half a gigabyte is never made.
    const std::string wide = "SELECT length(printf('%.*c', 500000000, 'x')) AS n, "
                             "length(printf('%.*c', 1000, 'x')) AS m FROM processlist LIMIT 1";
    EXPECT_EQ(Text(Admin("SaveSelectQuery", {{"_selectquery", wide}})), "1");
    const Json::Value lengths = List(t.admin);
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_EQ(lengths[1]["n"].asString(), "");
    EXPECT_EQ(lengths[1]["m"].asString(), "1000");
    // A select kept from before these checks fails when the list runs, with the same text.
    ConnectionDetails record;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db1", record));
    ASSERT_TRUE(g_ConfigMgr->SetProcessListQuery(record, "SELECT 'x' AS Info, * FROM processlist"));
    const std::string failed = Admin("GetProcessList");
    EXPECT_EQ("FAILURE", Status(failed));
    EXPECT_NE(std::string::npos, Text(failed).find("The column name 'Info' is used twice")) << failed;
}

// Whatever a client runs and whatever a select calls its columns, no value reaches the page as
// markup.
TEST_F(ProcessListPage, EveryValueIsEscaped) {
    Session client(qvtest::Peer("MARIADB_APP_USER"), qvtest::Peer("MARIADB_APP_PASSWORD"));
    ASSERT_EQ(client.Error(), "");
    const std::string payload = "<img src=x onerror=alert(1)>&";
    client.Start({"SELECT '" + payload + "', SLEEP(20)"});
    ASSERT_TRUE(Running(client.Id()));
    EXPECT_EQ(Text(Admin("SaveSelectQuery", {{"_selectquery", "SELECT Id, Info AS Note, Info || User AS Both, "
                                                              "'<b>' AS \"<i>\" FROM processlist"}})),
              "1");
    const Json::Value rows = List(t.admin);
    const Json::Value* row = RowOf(rows, client.Id());
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["Note"].asString(), Escaped("SELECT '" + payload + "', SLEEP(20)"));
    EXPECT_EQ((*row)["Both"].asString(), Escaped("SELECT '" + payload + "', SLEEP(20)" + qvtest::Peer("MARIADB_APP_USER")));
    EXPECT_EQ((*row)["<i>"].asString(), "&lt;b&gt;");
    const std::string raw = Body(Raw(t.admin, Page("GetProcessList", {{"_servername", "db1"}})));
    EXPECT_EQ(raw.find("<img"), std::string::npos) << raw;
    End(client);
}

// EXPLAIN takes a thread id: the plan is the one that thread executes, asked of the server by
// the id ("SHOW EXPLAIN FOR"); nothing of the statement is sent again, and a statement text of
// the request never reaches the server. The server's error texts stay in the log.
TEST_F(ProcessListPage, ExplainTakesWhatAThreadRuns) {
    ASSERT_TRUE(m_root.Run("CREATE USER IF NOT EXISTS 'qv_pl_victim'@'localhost' IDENTIFIED BY 'Victim-pw-1'"));
    const std::string hash =
        m_root.Column("SELECT SUBSTR(authentication_string, 2, 20) FROM mysql.user WHERE User = 'qv_pl_victim'")[0];
    ASSERT_EQ(hash.size(), 20u);

    // A thread in qv_pl: its plan names the table of that database.
    const std::string logStart = FileSize(qvtest::Peer("MARIADB_GENERAL_LOG"));
    Session reader(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    reader.Start({"USE qv_pl", "SELECT SLEEP(20) AS qx67_plan_marker FROM t WHERE id = 1"});
    ASSERT_TRUE(Sleeping(reader.Id()));
    const std::string plan = Admin("ExplainQuery", {{"threadid", std::to_string(reader.Id())}});
    EXPECT_EQ("SUCCESS", Status(plan)) << plan;
    const std::string body = Response(plan);
    EXPECT_EQ(body.rfind("[{\"ProcessList\":[{\"id\":\"1\",\"select_type\":\"SIMPLE\",\"table\":\"t\"", 0), 0u) << body;
    EXPECT_NE(std::string::npos, body.find("]}, {\"Warnings\":[")) << body;
    EXPECT_EQ(body.substr(body.size() - 21), ", {\"IsMySQL57\":\"1\" }]") << body;
    // The server was asked by the thread's id; the statement itself was not sent again.
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return GeneralLogSince(logStart).find("SHOW EXPLAIN FOR " + std::to_string(reader.Id())) != std::string::npos;
    }));
    const std::string sent = GeneralLogSince(logStart);
    const size_t once = sent.find("qx67_plan_marker");
    ASSERT_NE(once, std::string::npos) << sent;
    EXPECT_EQ(sent.find("qx67_plan_marker", once + 1), std::string::npos) << sent;

    // The extraction through the server's error text, as a request's statement: refused before
    // anything is sent.
    const std::string extraction =
        "SELECT * FROM information_schema.tables WHERE 1=ExtractValue(1,CONCAT(0x7e,(SELECT "
        "SUBSTR(authentication_string,1,30) FROM mysql.user WHERE User='qv_pl_victim')))";
    const std::string refusedStart = FileSize(qvtest::Peer("MARIADB_GENERAL_LOG"));
    struct Case {
        Fields fields;
        const char* text;  // part of the FAILURE text
    } refused[] = {
        {{{"query", extraction}, {"db", "mysql"}}, "The statement to explain is chosen by its thread id."},
        {{{"query", extraction}, {"threadid", "1 OR 1"}}, "chosen by its thread id"},
        {{{"threadid", ""}}, "chosen by its thread id"},
        {{{"threadid", "99999999"}}, "Thread 99999999 is not on the server any more."},
        {{{"threadid", std::to_string(m_root.Id())}, {"query", extraction}}, "runs no statement that can be explained"},
    };
    for (const Case& c : refused) {
        const std::string reply = Admin("ExplainQuery", c.fields);
        EXPECT_EQ("FAILURE", Status(reply)) << reply;
        EXPECT_NE(std::string::npos, Text(reply).find(c.text)) << reply;
        EXPECT_EQ(std::string::npos, reply.find(hash)) << reply;
    }
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return GeneralLogSince(refusedStart).find("SHOW FULL PROCESSLIST") != std::string::npos;
    }));
    // The extraction names this test's own account; other tests explain extractions of theirs.
    EXPECT_EQ(GeneralLogSince(refusedStart).find("qv_pl_victim"), std::string::npos);

    // A statement on a temporary table of the thread's own, which no other connection could
    // explain: the server shows the plan that thread runs.
    Session hidden(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    hidden.Start({"CREATE TEMPORARY TABLE qv_pl.qv_tmp_only_mine (id INT)", "INSERT INTO qv_pl.qv_tmp_only_mine VALUES (1)",
                  "SELECT SLEEP(20) FROM qv_pl.qv_tmp_only_mine"});
    ASSERT_TRUE(Sleeping(hidden.Id()));
    const std::string own = Admin("ExplainQuery", {{"threadid", std::to_string(hidden.Id())}});
    EXPECT_EQ("SUCCESS", Status(own)) << own;
    EXPECT_NE(Response(own).find("\"table\":\"qv_tmp_only_mine\""), std::string::npos) << own;

    // A SELECT calling a writing function: its plan, and the function ran once, by its own
    // thread; the plan ran nothing again.
    Session writer(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    writer.Start({"SELECT SLEEP(20), qv_pl.qv_write() FROM qv_pl.t WHERE id = 1"});
    ASSERT_TRUE(Sleeping(writer.Id()));
    const std::string w = m_root.Column("SELECT COUNT(*) FROM qv_pl.w")[0];
    const std::string written = Admin("ExplainQuery", {{"threadid", std::to_string(writer.Id())}});
    EXPECT_EQ("SUCCESS", Status(written)) << written;
    EXPECT_EQ(m_root.Column("SELECT COUNT(*) FROM qv_pl.w")[0], w) << "the explain ran the function again";

    // A SELECT waiting for a table lock has no plan yet: a plain reason, not the server's words.
    Session locker(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    ASSERT_TRUE(locker.Run("LOCK TABLES qv_pl.t WRITE"));
    Session waiter(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    waiter.Start({"SELECT v FROM qv_pl.t WHERE id = 2"});
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return m_root.Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                             std::to_string(waiter.Id()) + " AND STATE LIKE 'Waiting for table%'") ==
               std::vector<std::string>{"1"};
    }));
    const std::string waiting = Admin("ExplainQuery", {{"threadid", std::to_string(waiter.Id())}});
    EXPECT_EQ("FAILURE", Status(waiting)) << waiting;
    EXPECT_EQ(Text(waiting), "Explain query failed!<br/>Error: 0, Thread " + std::to_string(waiter.Id()) +
                                 " is not running a statement whose plan the server can show.");
    ASSERT_TRUE(locker.Run("UNLOCK TABLES"));
    EXPECT_EQ(waiter.Join(), 0);

    const std::string unknown = Act(t.admin, "ExplainQuery", {{"threadid", std::to_string(reader.Id())}}, "nosuch");
    EXPECT_EQ("FAILURE", Status(unknown));
    EXPECT_EQ("Error: No connection found!", Text(unknown));
    End(reader);
    End(hidden);
    End(writer);
    m_root.Run("DROP USER IF EXISTS 'qv_pl_victim'@'localhost'");
}

// The filter in front of the server's answer: the thread's account (as the server records it)
// must be confirmed to read what the statement names, and the statement must read as the server
// reads it. What the thread calls is no reason to refuse: the plan runs nothing again.
TEST_F(ProcessListPage, ExplainHoldsTheThreadsAccountToItsRights) {
    for (const char* sql : {
             "DROP USER IF EXISTS 'qv_pl_low'@'%'",
             "CREATE DATABASE IF NOT EXISTS qv_pl_low",
             "CREATE TABLE IF NOT EXISTS qv_pl_low.own (id INT PRIMARY KEY, s VARCHAR(40))",
             "INSERT IGNORE INTO qv_pl_low.own VALUES (1, 'mine')",
             "CREATE OR REPLACE FUNCTION qv_pl_low.pass(n INT) RETURNS INT DETERMINISTIC SQL SECURITY INVOKER "
             "RETURN n",
             "CREATE OR REPLACE VIEW qv_pl_low.v AS SELECT id FROM qv_pl_low.own",
             "CREATE DATABASE IF NOT EXISTS qv_pl_priv",
             "CREATE TABLE IF NOT EXISTS qv_pl_priv.secret (id INT PRIMARY KEY, s VARCHAR(40))",
             "INSERT IGNORE INTO qv_pl_priv.secret VALUES (1, 'TOPSECRET-7f3a')",
             "CREATE USER 'qv_pl_low'@'%' IDENTIFIED BY 'Low-pw-42'",
             "GRANT SELECT, EXECUTE ON qv_pl_low.* TO 'qv_pl_low'@'%'",
             "GRANT SELECT ON qv_pl_priv.* TO 'qv_pl_low'@'%'",
         })
        ASSERT_TRUE(m_root.Run(sql)) << sql;
    struct Case {
        const char* statement;
        const char* refusal;  // "" when explained
    } cases[] = {
        {"SELECT SLEEP(20) FROM qv_pl_low.own WHERE id = 1", ""},
        // The grant is taken back while the statement runs (as a refused statement shows while
        // the server parses it): the account may not read the table any more.
        {"SELECT SLEEP(20) FROM qv_pl_priv.secret WHERE id = 1 AND s LIKE 'T%'", kExplainAccountNotConfirmed},
        {"SELECT pass(SLEEP(20)) FROM own", ""},
        {"SELECT SLEEP(20) FROM v", ""},
        {"SELECT SLEEP(20) FROM own WHERE s <> '\xc3\xa9t\xc3\xa9'", ""},
        {"SELECT SLEEP(20) /*!, 1 */ FROM own", kExplainUnreadable},
    };
    std::vector<std::unique_ptr<Session>> threads;
    for (const Case& c : cases) {
        threads.emplace_back(new Session("qv_pl_low", "Low-pw-42"));
        ASSERT_EQ(threads.back()->Error(), "");
        threads.back()->Start({"SET NAMES utf8mb4", "USE qv_pl_low", c.statement});
        ASSERT_TRUE(Sleeping(threads.back()->Id())) << c.statement;
    }
    ASSERT_TRUE(m_root.Run("REVOKE SELECT ON qv_pl_priv.* FROM 'qv_pl_low'@'%'"));
    for (size_t i = 0; i < threads.size(); ++i) {
        SCOPED_TRACE(cases[i].statement);
        const std::string reply = Admin("ExplainQuery", {{"threadid", std::to_string(threads[i]->Id())}});
        if (!*cases[i].refusal) {
            EXPECT_EQ("SUCCESS", Status(reply)) << reply;
            EXPECT_NE(reply.find("\"table\":\"own\""), std::string::npos) << reply;
        } else {
            EXPECT_EQ("FAILURE", Status(reply)) << reply;
            EXPECT_EQ(Text(reply), std::string("Explain query failed!<br/>Error: 0, ") + cases[i].refusal);
        }
        End(*threads[i]);
    }
    m_root.Run("DROP USER IF EXISTS 'qv_pl_low'@'%'");
}

// The server's notes quote the statement with its literals: users without the show-literals
// right get the plan without them.
TEST_F(ProcessListPage, ExplainHidesLiteralsWithoutTheRight) {
    const std::string viewer = SignIn("viewer", 0, 511, "127.0.0.63", 82);
    Session client(qvtest::Peer("MARIADB_USER"), qvtest::Peer("MARIADB_PASSWORD"));
    client.Start({"SELECT SLEEP(20), v FROM qv_pl.t WHERE id = 1 OR CONCAT(v, 'x') = '4111111111111111'"});
    ASSERT_TRUE(Sleeping(client.Id()));
    const Fields thread = {{"threadid", std::to_string(client.Id())}};
    const std::string admin = Admin("ExplainQuery", thread);
    ASSERT_EQ("SUCCESS", Status(admin)) << admin;
    // The rewritten statement (note 1003) comes to nobody, the right or not.
    EXPECT_EQ(std::string::npos, admin.find("4111111111111111")) << admin;
    EXPECT_EQ(ParseJson(Response(admin))[1]["Warnings"].size(), 0u) << admin;
    const std::string hidden = Act(viewer, "ExplainQuery", thread);
    ASSERT_EQ("SUCCESS", Status(hidden)) << hidden;
    EXPECT_EQ(std::string::npos, hidden.find("4111111111111111")) << hidden;
    const Json::Value reply = ParseJson(Response(hidden));
    EXPECT_EQ(reply[0]["ProcessList"].size(), 1u) << hidden;
    EXPECT_EQ(reply[1]["Warnings"].size(), 0u) << hidden;
    End(client);
}

TEST_F(ProcessListPage, KillsOnlyAWholeThreadId) {
    Session sleeper(qvtest::Peer("MARIADB_APP_USER"), qvtest::Peer("MARIADB_APP_PASSWORD"));
    sleeper.Start({"SELECT SLEEP(20)"});
    ASSERT_TRUE(Running(sleeper.Id()));
    const std::string id = std::to_string(sleeper.Id());

    const std::string logStart = FileSize(qvtest::Peer("MARIADB_GENERAL_LOG"));
    for (const char* bad : {"1 OR 1", "-1", "", "abc", "99999999999999999999999"}) {
        const std::string reply = Admin("KillThread", {{"threadid", bad}});
        EXPECT_EQ("FAILURE", Status(reply)) << bad;
    }
    for (const char* sent : {"Kill 1 OR 1", "Kill -1", "Kill abc", "Kill 99999999999999999999999"})
        EXPECT_EQ(GeneralLogSince(logStart).find(sent), std::string::npos) << sent;

    EXPECT_EQ(Text(Admin("KillThread", {{"threadid", id}})), "Thread (id:" + id + ") killed successfully!");
    EXPECT_NE(sleeper.Join(), 0) << "the statement was killed";
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        return m_root.Column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id)[0] == "0";
    }));
    // A kill that worked is a message of the log, not an error line.
    EXPECT_NE(t.env.Log().find("Msg:Thread (id:" + id + ") killed successfully by Qorval-user 'admin'!\n"),
              std::string::npos)
        << t.env.Log();
    EXPECT_EQ(t.env.Log().find("ErrMsg:Thread (id:" + id + ")"), std::string::npos) << t.env.Log();

    // A server flagged as RDS kills through the RDS procedure.
    ASSERT_TRUE(m_root.Run("CREATE TABLE IF NOT EXISTS qv_pl.rds_kill_calls (id BIGINT)"));
    ASSERT_TRUE(m_root.Run("CREATE OR REPLACE PROCEDURE mysql.rds_kill(IN thread BIGINT) BEGIN INSERT INTO "
                           "qv_pl.rds_kill_calls VALUES (thread); KILL thread; END"));
    ConnectionDetails record;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db1", record));
    g_ConfigMgr->GetConfigListForTest().SetPlatform(record, 1, "/rdsdbbin/mysql");
    Session rdsSleeper(qvtest::Peer("MARIADB_APP_USER"), qvtest::Peer("MARIADB_APP_PASSWORD"));
    rdsSleeper.Start({"SELECT SLEEP(20)"});
    ASSERT_TRUE(Running(rdsSleeper.Id()));
    const std::string rdsId = std::to_string(rdsSleeper.Id());
    EXPECT_EQ(Text(Admin("KillThread", {{"threadid", rdsId}})), "Thread (id:" + rdsId + ") killed successfully!");
    EXPECT_NE(rdsSleeper.Join(), 0);
    EXPECT_EQ(m_root.Column("SELECT id FROM qv_pl.rds_kill_calls WHERE id = " + rdsId).size(), 1u);
    m_root.Run("DROP PROCEDURE mysql.rds_kill");
}

TEST_F(ProcessListPage, RefreshIntervalAndDisplaySettings) {
    EXPECT_EQ(Text(Admin("SetRefreshInterval", {{"_interval", "5"}, {"_intervalunit", "Minute(s)"}})),
              "Refresh interval for the server db1 changed successfully!");
    ConnectionDetails record;
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db1", record));
    EXPECT_EQ(record.query_capture_interval, 300);
    EXPECT_EQ(Rows(std::string(record.directoryPath.GetText()) + "/connection.data",
                   "SELECT value FROM server_names WHERE key = 'query_capture_interval'"),
              std::vector<std::string>{"300"});
    for (const Fields& bad : {Fields{{"_interval", "abc"}, {"_intervalunit", "Minute(s)"}},
                              Fields{{"_interval", "0"}, {"_intervalunit", "Minute(s)"}},
                              Fields{{"_interval", "5"}, {"_intervalunit", "Week(s)"}}}) {
        EXPECT_EQ("FAILURE", Status(Admin("SetRefreshInterval", bad))) << bad[0].second << bad[1].second;
    }
    ASSERT_TRUE(g_ConfigMgr->GetConnectionDetails("db1", record));
    EXPECT_EQ(record.query_capture_interval, 300);

    ProcesslistPreferences prefs;
    prefs.criticalTime = 30;
    prefs.criticalColor.SetAs("#ff0000\"}, {\"x");
    prefs.warning1Color.SetAs("#ffaa00");
    prefs.warning2Color.SetAs("#ffee00");
    ASSERT_TRUE(g_ConfigMgr->UpdateProcesslistPreferences(prefs));
    const std::string envelope = Admin("GetProcesslistConfigInfo");
    const Json::Value reply = ParseJson(envelope);
    EXPECT_EQ(reply["RESPONSE"], Json::Value(""));
    EXPECT_EQ(reply["ProcessListCriticalTime"], Json::Value("30"));
    EXPECT_EQ(reply["ProcessListCriticalColor"], Json::Value("#ff0000\"}, {\"x"));
    EXPECT_EQ(reply["ProcessListAutoAdjustHeight"], Json::Value("1"));
    const char* const order[] = {"\"RESPONSE\"", "\"ProcessListCriticalTime\"", "\"ProcessListWarning1Time\"",
                                 "\"ProcessListWarning2Time\"", "\"ProcessListCriticalColor\"",
                                 "\"ProcessListWarning1Color\"", "\"ProcessListWarning2Color\"",
                                 "\"ProcessListAutoAdjustHeight\"", "\"ProcessListTruncatedQuery\""};
    size_t at = 0;
    for (const char* key : order) {
        const size_t found = envelope.find(key, at);
        EXPECT_NE(found, std::string::npos) << key << " in order in " << envelope;
        at = found == std::string::npos ? at : found;
    }
}

// The buttons of a row by command, statement and server version.
TEST(ProcessListButtons, FollowCommandAndStatement) {
    struct Case {
        const char* command;
        const char* info;
        int is563;
        const char* buttons;
        const char* stored;
    } cases[] = {
        {"Sleep", "(NULL)", 1, kKill, "(NULL)"},
        {"Connect", "(NULL)", 1, kKill, "(NULL)"},
        {"Connect", "SELECT 1", 1, kAll, "SELECT 1"},
        {"Query", "/* tag */ SELECT 1", 1, kAll, " SELECT 1"},
        {"Query", "UPDATE t SET a = 1", 1, kAll, "UPDATE t SET a = 1"},
        {"Query", "UPDATE t SET a = 1", 0, kKillShow, "UPDATE t SET a = 1"},
        {"Execute", "select 1", 0, kAll, "select 1"},
        {"Prepare", "SELECT 1", 0, kKillShow, "SELECT 1"},
        {"Query", "SHOW FULL PROCESSLIST", 1, kKillShow, "SHOW FULL PROCESSLIST"},
        {"Binlog Dump", "(NULL)", 1, kKill, "(NULL)"},
    };
    for (const Case& c : cases) {
        qxString info(c.info);
        EXPECT_STREQ(ProcessListMgr::RowButtons(c.command, info, c.is563), c.buttons) << c.command << " " << c.info;
        EXPECT_STREQ(info.GetText(), c.stored);
    }
}

}  // namespace
