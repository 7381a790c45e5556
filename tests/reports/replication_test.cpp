// The replication topology: replicas and masters laid out as a tree (roots, levels, several
// parents, orphans, cycles, table form), the status rows of MySQL 8.4 and of many channels, the
// watchdog that kills a status statement which does not answer, stopped and unreachable servers,
// and the rights (Replication tab, servers by tag). The servers are MySQL-protocol stubs with
// canned answers, the loopback MariaDB with its replica of two named connections, and the
// replication tree's instances.
#include <signal.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "registry/connectiondetails.h"
#include "reports/replication.h"
#include "service/configmgr.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/ports.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/reports/reports_test_util.h"
#include "tests/web/user_test_util.h"

namespace {

using usertest::AdminEnv;
using usertest::FixtureUser;
using usertest::QuickHash;
using usertest::Response;
using usertest::Status;

const char kNotRegistered[] = "Master server not registered with Qorval";

std::string Form(const std::string& action) {
    return usertest::Form({{"_object", "Replication"}, {"_action", action}});
}

// One server of the reply, its parents named.
struct Node {
    int level = -1;
    std::vector<std::string> parents;  // "null" for a root
    int leaf = -1;
    int type = -1;
    std::string available;
    std::string error;
    std::string data;
    std::string otherData;
    std::vector<Json::Value> rows;  // s_data
};

struct Topology {
    int records = -1;
    std::vector<std::string> order;  // servers in reply order
    std::map<std::string, Node> nodes;
    std::string parseError;
};

Topology Parse(const std::string& body) {
    Topology t;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
        t.parseError = errors + " in " + body;
        return t;
    }
    t.records = root["records"].asInt();
    std::map<std::string, std::string> byRow;
    for (const Json::Value& row : root["rows"]) byRow[row["alignment_info"]["row_id"].asString()] = row["server"].asString();
    for (const Json::Value& row : root["rows"]) {
        const std::string name = row["server"].asString();
        t.order.push_back(name);
        Node& n = t.nodes[name];
        const Json::Value& a = row["alignment_info"];
        n.level = std::stoi(a["level_id"].asString());
        n.leaf = std::stoi(a["is_leaf"].asString());
        n.type = std::stoi(a["server_type"].asString());
        std::string parents = a["parent_id"].asString();
        for (size_t start = 0; start <= parents.size();) {
            size_t end = parents.find(',', start);
            if (end == std::string::npos) end = parents.size();
            const std::string id = parents.substr(start, end - start);
            n.parents.push_back(id == "null" ? id : byRow[id]);
            start = end + 1;
        }
        n.available = row["connection"]["available"].asString();
        n.error = row["connection"]["error"].asString();
        n.data = row["m_data"].asString();
        n.otherData = row["m_otherdata"].asString();
        for (const Json::Value& s : row["s_data"])
            if (!s.empty()) n.rows.push_back(s);
    }
    return t;
}

// A status row that names a master at 127.0.0.1:port.
std::string StatusRow(int port, const std::string& channel) {
    return "[\"127.0.0.1\", \"" + std::to_string(port) + "\", \"Yes\", \"" + channel + "\"]";
}

// Canned answers of a stub: its status rows (none: not a replica) and its binary-log file.
std::string StubRules(const std::vector<std::string>& rows, const std::string& file) {
    std::string joined;
    for (const std::string& r : rows) joined += (joined.empty() ? "" : ", ") + r;
    return "[{\"match\": \"SLAVE STATUS\", \"columns\": [\"Master_Host\", \"Master_Port\", \"Slave_IO_Running\", "
           "\"Connection_name\"], \"rows\": [" + joined + "]},"
           " {\"match\": \"MASTER STATUS\", \"columns\": [\"File\", \"Position\", \"Executed_Gtid_Set\"], \"rows\": "
           "[[\"" + file + "\", \"4\", \"0-1-" + file + "\"]]}]";
}

// Lists a server reached on a loopback address and port.
void AddAt(const std::string& name, const std::string& host, int port, int replica, const std::string& user = "mon",
           const std::string& password = "pw", const std::string& tags = "") {
    reporttest::AddServer(name, port, user, password, 0, tags, [&](ConnectionDetails& r) {
        r.mysql.SetHost(host.c_str());
        r.is_repl = replica;
    });
}

struct Stubs {
    qvtest::TempDir dir{"qv-repl"};
    std::vector<std::unique_ptr<qvtest::MysqlStub>> stubs;
    int Start(const std::string& name, const std::string& rules, const std::string& version = "5.7.44",
              std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"--rules", dir.Write((name + ".json").c_str(), rules)});
        stubs.emplace_back(new qvtest::MysqlStub(version, "3.1", "ok", options));
        EXPECT_TRUE(stubs.back()->Ready()) << name;
        return stubs.back()->Port();
    }
};

struct Timings {
    explicit Timings(uint32_t watchdogMs, int connectSeconds = 10, int readSeconds = 60) {
        Replication::Timing t;
        t.watchdogMs = watchdogMs;
        t.connectSeconds = connectSeconds;
        t.readSeconds = readSeconds;
        Replication::SetTimingForTest(&t);
    }
    ~Timings() { Replication::SetTimingForTest(nullptr); }
};

TEST(Replication, TreeOfStubs) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    EXPECT_EQ("{\"records\": 0, \"rows\": []}", Response(t.Admin(Form("GetSlaveData"))));

    Stubs s;
    const int m1 = s.Start("m1", StubRules({}, "m1-bin.000001"));
    const int m2 = s.Start("m2", StubRules({StatusRow(m1, "")}, "m2-bin.000002"));
    const int multi = s.Start("multi", StubRules({StatusRow(m1, "one"), StatusRow(m2, "two")}, "x-bin.000003"));
    const int lone = s.Start("lone", StubRules({StatusRow(1, "")}, "lone-bin.000004"));
    // The pair: p's answers name q once q listens (the stub reads its rules again).
    const int p = s.Start("p", StubRules({}, "p-bin.000005"));
    const int q = s.Start("q", StubRules({StatusRow(p, "")}, "q-bin.000006"));
    ASSERT_TRUE(qvtest::WriteFileAtomic(s.dir.path + "/p.json", StubRules({StatusRow(q, "")}, "p-bin.000005")));
    AddAt("m1", "127.0.0.1", m1, 0);
    AddAt("m2", "127.0.0.1", m2, 1);
    AddAt("x \"multi\"", "127.0.0.1", multi, 1);
    AddAt("lone", "127.0.0.1", lone, 1);
    AddAt("gone", "127.0.0.1", qvtest::FreeLoopbackPort(), 1);
    AddAt("p", "127.0.0.1", p, 1);
    AddAt("q", "127.0.0.1", q, 1);

    for (int pool : {0, 1}) {
        SCOPED_TRACE(pool ? "one thread" : "default pool");
        Replication::SetPoolSizeForTest(pool);
        const std::string reply = t.Admin(Form("GetSlaveData"));
        ASSERT_EQ("SUCCESS", Status(reply)) << reply;
        const Topology topo = Parse(Response(reply));
        ASSERT_EQ("", topo.parseError);
        EXPECT_EQ(7, topo.records);
        const auto& n = topo.nodes;
        ASSERT_EQ(7u, n.size()) << Response(reply);
        // The master that is no replica is a root of type 1 with its binary-log status.
        EXPECT_EQ(0, n.at("m1").level);
        EXPECT_EQ(std::vector<std::string>{"null"}, n.at("m1").parents);
        EXPECT_EQ(1, n.at("m1").type);
        EXPECT_EQ("File: m1-bin.000001 Position: 4", n.at("m1").data);
        EXPECT_EQ(" Executed_Gtid_Set: 0-1-m1-bin.000001", n.at("m1").otherData);
        EXPECT_TRUE(n.at("m1").rows.empty());
        EXPECT_EQ(1, n.at("m2").level);
        EXPECT_EQ(std::vector<std::string>{"m1"}, n.at("m2").parents);
        EXPECT_EQ(0, n.at("m2").leaf);
        // Two masters: both parents, the larger depth, each row paired with its master's name.
        const Node& x = n.at("x \"multi\"");
        EXPECT_EQ(2, x.level);
        EXPECT_EQ((std::vector<std::string>{"m2", "m1"}), x.parents);
        EXPECT_EQ(1, x.leaf);
        ASSERT_EQ(2u, x.rows.size());
        EXPECT_EQ("m1", x.rows[0]["master_name"].asString());
        EXPECT_EQ("one", x.rows[0]["Connection_name"].asString());
        EXPECT_EQ("m2", x.rows[1]["master_name"].asString());
        EXPECT_EQ(std::to_string(m2), x.rows[1]["Master_Port"].asString());
        // A master that is not registered: an orphan naming it so.
        EXPECT_EQ(std::vector<std::string>{"null"}, n.at("lone").parents);
        EXPECT_EQ(1, n.at("lone").leaf);
        ASSERT_EQ(1u, n.at("lone").rows.size());
        EXPECT_EQ(kNotRegistered, n.at("lone").rows[0]["master_name"].asString());
        // Unreachable: its error, an orphan.
        EXPECT_EQ("no", n.at("gone").available);
        EXPECT_NE("", n.at("gone").error);
        EXPECT_EQ(std::vector<std::string>{"null"}, n.at("gone").parents);
        // The pair replicating both ways is laid out once each, without looping.
        EXPECT_EQ((std::vector<std::string>{"null", "q"}), n.at("p").parents);
        EXPECT_EQ(std::vector<std::string>{"p"}, n.at("q").parents);
    }
    Replication::SetPoolSizeForTest(0);

    // The table form: each server once, first status row only.
    const Topology table = Parse(Response(t.Admin(Form("GetSlaveTableData"))));
    ASSERT_EQ("", table.parseError);
    EXPECT_EQ(7u, table.order.size());
    ASSERT_EQ(1u, table.nodes.at("x \"multi\"").rows.size());
    EXPECT_EQ("one", table.nodes.at("x \"multi\"").rows[0]["Connection_name"].asString());
    EXPECT_EQ(std::vector<std::string>{"m1"}, table.nodes.at("x \"multi\"").parents);
    // Any other action answers nothing.
    EXPECT_EQ("\"\"", Response(t.Admin(Form("GetSlaveDatas"))));
}

// A master whose binary-log status answers no row writes no binary log: the reply says so (the
// cause of its replicas' error 1236). One that answers a file, or refuses the statement, does
// not (a refusal tells nothing).
TEST(Replication, BinaryLogOffIsSaid) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Stubs s;
    const std::string noLog = "[{\"match\": \"SLAVE STATUS\", \"columns\": [\"Master_Host\"], \"rows\": []},"
                              " {\"match\": \"MASTER STATUS\", \"columns\": [\"File\", \"Position\"], \"rows\": []}]";
    const std::string refused = "[{\"match\": \"SLAVE STATUS\", \"columns\": [\"Master_Host\"], \"rows\": []},"
                                " {\"match\": \"MASTER STATUS\", \"error\": [1227, \"Access denied\"]}]";
    const int off = s.Start("off", noLog);
    const int on = s.Start("on", StubRules({}, "on-bin.000001"));
    const int denied = s.Start("denied", refused);
    const int replica = s.Start("r", StubRules({StatusRow(off, "")}, "r-bin.000002"));
    const int second = s.Start("r2", StubRules({StatusRow(on, "")}, "r2-bin.000003"));
    const int third = s.Start("r3", StubRules({StatusRow(denied, "")}, "r3-bin.000004"));
    AddAt("off", "127.0.0.1", off, 0);
    AddAt("on", "127.0.0.1", on, 0);
    AddAt("denied", "127.0.0.1", denied, 0);
    AddAt("r", "127.0.0.1", replica, 1);
    AddAt("r2", "127.0.0.1", second, 1);
    AddAt("r3", "127.0.0.1", third, 1);
    for (const char* action : {"GetSlaveData", "GetSlaveTableData"}) {
        SCOPED_TRACE(action);
        const std::string body = Response(t.Admin(Form(action)));
        Json::Value root;
        std::istringstream in(body);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) << body;
        std::map<std::string, Json::Value> rows;
        for (const Json::Value& row : root["rows"]) rows[row["server"].asString()] = row;
        ASSERT_EQ(1u, rows.count("off")) << body;
        EXPECT_EQ("off", rows["off"]["binlog"].asString()) << body;
        EXPECT_EQ("", rows["off"]["m_data"].asString());
        EXPECT_FALSE(rows["on"].isMember("binlog")) << body;
        EXPECT_EQ("File: on-bin.000001 Position: 4", rows["on"]["m_data"].asString());
        ASSERT_EQ(1u, rows.count("denied")) << body;
        EXPECT_FALSE(rows["denied"].isMember("binlog")) << body;
        EXPECT_FALSE(rows["r"].isMember("binlog")) << body;
    }
}

// Levels come from the links, whatever the names' order: a chain whose replicas sort before
// their master is drawn from the master down, and a pair replicating both ways heads a group of
// its own (its first member at level 0) instead of hanging at the depth the walk met it.
TEST(Replication, LevelsFollowTheLinks) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Stubs s;
    const int top = s.Start("z-top", StubRules({}, "z.000001"));
    const int mid = s.Start("a-mid", StubRules({StatusRow(top, "")}, "a.000001"));
    const int low = s.Start("b-low", StubRules({StatusRow(mid, "")}, "b.000001"));
    const int leaf = s.Start("c-leaf", StubRules({StatusRow(low, "")}, "c.000001"));
    const int j = s.Start("j-pair", StubRules({}, "j.000001"));
    const int k = s.Start("k-pair", StubRules({StatusRow(j, "")}, "k.000001"));
    ASSERT_TRUE(qvtest::WriteFileAtomic(s.dir.path + "/j-pair.json", StubRules({StatusRow(k, "")}, "j.000001")));
    const int hang = s.Start("l-hang", StubRules({StatusRow(k, "")}, "l.000001"));
    AddAt("z-top", "127.0.0.1", top, 0);
    AddAt("a-mid", "127.0.0.1", mid, 1);
    AddAt("b-low", "127.0.0.1", low, 1);
    AddAt("c-leaf", "127.0.0.1", leaf, 1);
    AddAt("j-pair", "127.0.0.1", j, 1);
    AddAt("k-pair", "127.0.0.1", k, 1);
    AddAt("l-hang", "127.0.0.1", hang, 1);

    const struct {
        const char* name;
        int level;
        std::vector<std::string> parents;
    } expected[] = {
        {"z-top", 0, {"null"}},           {"a-mid", 1, {"z-top"}},  {"b-low", 2, {"a-mid"}},
        {"c-leaf", 3, {"b-low"}},         {"j-pair", 0, {"null", "k-pair"}}, {"k-pair", 1, {"j-pair"}},
        {"l-hang", 2, {"k-pair"}},
    };
    for (const char* action : {"GetSlaveData", "GetSlaveTableData"}) {
        const Topology topo = Parse(Response(t.Admin(Form(action))));
        ASSERT_EQ("", topo.parseError) << action;
        ASSERT_EQ(7u, topo.nodes.size()) << action;
        // Each tree's rows follow its root: the chain first, then the pair and what hangs off it.
        std::vector<std::string> order;
        for (const auto& e : expected) order.push_back(e.name);
        EXPECT_EQ(order, topo.order) << action;
        for (const auto& e : expected) {
            const Node& node = topo.nodes.at(e.name);
            EXPECT_EQ(e.level, node.level) << action << " " << e.name;
            // The table form lists each server once, under its first parent.
            std::vector<std::string> parents = e.parents;
            if (std::string(action) == "GetSlaveTableData") parents.resize(1);
            EXPECT_EQ(parents, node.parents) << action << " " << e.name;
        }
    }
}

// Canned answers of a stub with a server_id, the replicas it lists and status rows naming an
// unregistered address with the given Master_Server_Id ("0": none).
std::string IdRules(const std::string& id, const std::vector<std::string>& listed,
                    const std::vector<std::string>& masterIds) {
    std::string hosts, rows;
    for (const std::string& r : listed) hosts += (hosts.empty() ? "" : ", ") + ("[\"" + r + "\", \"10.0.0.9\", \"3306\", \"" + id + "\"]");
    for (const std::string& m : masterIds)
        rows += (rows.empty() ? "" : ", ") + ("[\"10.0.0.1\", \"1\", \"Yes\", \"" + m + "\"]");
    return "[{\"match\": \"@@server_id\", \"columns\": [\"@@server_id\"], \"rows\": [[\"" + id + "\"]]},"
           " {\"match\": \"SLAVE HOSTS\", \"columns\": [\"Server_id\", \"Host\", \"Port\", \"Master_id\"], \"rows\": [" +
           hosts + "]},"
           " {\"match\": \"SLAVE STATUS\", \"columns\": [\"Master_Host\", \"Master_Port\", \"Slave_IO_Running\", "
           "\"Master_Server_Id\"], \"rows\": [" + rows + "]},"
           " {\"match\": \"MASTER STATUS\", \"columns\": [\"File\", \"Position\"], \"rows\": [[\"b.000001\", \"4\"]]}]";
}

// Rows whose host and port name no registered server: linked by Master_Server_Id when one
// server has it, by the master's list of replicas when several share it or the row has none,
// and left unregistered when nothing decides.
TEST(Replication, MastersFoundByServerIdAndReplicaLists) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Stubs s;
    AddAt("m1", "127.0.0.1", s.Start("m1", IdRules("7", {"11"}, {})), 0);
    AddAt("m2", "127.0.0.1", s.Start("m2", IdRules("7", {"13"}, {})), 0);
    AddAt("m3", "127.0.0.1", s.Start("m3", IdRules("9", {}, {})), 0);
    AddAt("r1", "127.0.0.1", s.Start("r1", IdRules("11", {}, {"7"})), 1);
    AddAt("r2", "127.0.0.1", s.Start("r2", IdRules("12", {}, {"7"})), 1);
    AddAt("r3", "127.0.0.1", s.Start("r3", IdRules("13", {}, {"0"})), 1);
    AddAt("r4", "127.0.0.1", s.Start("r4", IdRules("14", {}, {"9"})), 1);
    const Topology topo = Parse(Response(t.Admin(Form("GetSlaveData"))));
    ASSERT_EQ("", topo.parseError);
    const struct {
        const char* replica;
        const char* master;  // null: not registered
    } cases[] = {{"r1", "m1"}, {"r2", nullptr}, {"r3", "m2"}, {"r4", "m3"}};
    for (const auto& c : cases) {
        const Node& node = topo.nodes.at(c.replica);
        ASSERT_EQ(1u, node.rows.size()) << c.replica;
        EXPECT_EQ(c.master ? c.master : kNotRegistered, node.rows[0]["master_name"].asString()) << c.replica;
        EXPECT_EQ(std::vector<std::string>{c.master ? c.master : "null"}, node.parents) << c.replica;
    }
    // The masters are laid out with their binary-log status, asked for once.
    for (const char* master : {"m1", "m2", "m3"}) EXPECT_EQ("File: b.000001 Position: 4", topo.nodes.at(master).data);
}

TEST(Replication, MySQL84NamesAndElevenChannels) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Stubs s;
    std::string rows;
    for (int i = 1; i <= 11; ++i)
        rows += std::string(i > 1 ? ", " : "") + "[\"127.0.0.1\", \"1\", \"Yes\", \"ch" + std::to_string(i) + "\"]";
    const std::string record = s.dir.path + "/record.txt";
    const int port = s.Start(
        "r84",
        "[{\"match\": \"REPLICA STATUS\", \"columns\": [\"Source_Host\", \"Source_Port\", \"Replica_IO_Running\", "
        "\"Channel_Name\"], \"rows\": [" + rows + "]},"
        " {\"match\": \"BINARY LOG STATUS\", \"columns\": [\"File\", \"Position\", \"Executed_Gtid_Set\"], \"rows\": "
        "[[\"binlog.000003\", \"157\", \"3e11fa47:1-5\"]]}]",
        "8.4.0", {"--record", record, "--record-queries"});
    AddAt("r84", "127.0.0.1", port, 1);
    const Topology topo = Parse(Response(t.Admin(Form("GetSlaveData"))));
    ASSERT_EQ("", topo.parseError);
    const Node& n = topo.nodes.at("r84");
    EXPECT_EQ("File: binlog.000003 Position: 157", n.data);
    ASSERT_EQ(11u, n.rows.size());
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("ch" + std::to_string(i + 1), n.rows[i]["Channel_Name"].asString());
        EXPECT_EQ("127.0.0.1", n.rows[i]["Master_Host"].asString());
        EXPECT_EQ("Yes", n.rows[i]["Slave_IO_Running"].asString());
        EXPECT_FALSE(n.rows[i].isMember("Source_Host"));
        EXPECT_EQ(kNotRegistered, n.rows[i]["master_name"].asString());
    }
    const std::string sent = qvtest::ReadStubRecord(record);
    EXPECT_NE(std::string::npos, sent.find("query SHOW REPLICA STATUS\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("query SHOW BINARY LOG STATUS\n")) << sent;
    // The table form reads the first channel only.
    const Topology table = Parse(Response(t.Admin(Form("GetSlaveTableData"))));
    ASSERT_EQ(1u, table.nodes.at("r84").rows.size());
    EXPECT_EQ("ch1", table.nodes.at("r84").rows[0]["Channel_Name"].asString());
}

TEST(Replication, WatchdogKillsAStatementThatDoesNotAnswer) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Timings timing(300);
    struct Case {
        const char* what;
        const char* basedir;
        const char* kill;
    } cases[] = {
        {"plain server", "/usr", "query Kill QUERY 2\n"},
        {"Amazon RDS", "/rdsdbbin/mysql", "query CALL mysql.rds_kill(2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stubs s;
        const std::string record = s.dir.path + "/record.txt";
        const int port = s.Start("hang",
                                 std::string("[{\"match\": \"REPLICA STATUS\", \"hang\": true},"
                                             " {\"match\": \"basedir\", \"columns\": [\"Variable_name\", \"Value\"], "
                                             "\"rows\": [[\"basedir\", \"") + c.basedir + "\"]]}]",
                                 "8.4.0", {"--record", record, "--record-queries"});
        AddAt("hang", "127.0.0.1", port, 1);
        const Topology topo = Parse(Response(t.Admin(Form("GetSlaveData"))));
        ASSERT_EQ("", topo.parseError);
        EXPECT_EQ("no", topo.nodes.at("hang").available);
        EXPECT_EQ("Query execution was interrupted", topo.nodes.at("hang").error);
        // The kill names the status connection (the stub's first, id 2) and comes on a second one.
        const std::string sent = qvtest::ReadStubRecord(record);
        const size_t status = sent.find("query SHOW REPLICA STATUS\n");
        const size_t kill = sent.find(c.kill);
        ASSERT_NE(std::string::npos, kill) << sent;
        EXPECT_LT(status, kill) << sent;
        ASSERT_EQ(1, g_ConfigMgr->RemoveConnection("hang"));
    }
}

TEST(Replication, StoppedReplicaStillAnswers) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Timings timing(300, 1, 2);
    Stubs s;
    const int port = s.Start("stopped", StubRules({}, "s-bin.000001"));
    AddAt("stopped", "127.0.0.1", port, 1);
    ASSERT_EQ(0, kill(s.stubs.back()->Pid(), SIGSTOP));
    const std::string reply = t.Admin(Form("GetSlaveData"));
    kill(s.stubs.back()->Pid(), SIGCONT);
    const Topology topo = Parse(Response(reply));
    ASSERT_EQ("", topo.parseError);
    EXPECT_EQ("no", topo.nodes.at("stopped").available);
    EXPECT_NE("", topo.nodes.at("stopped").error);
}

TEST(Replication, Rights) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Stubs s;
    const int master = s.Start("master", StubRules({}, "m-bin.000001"));
    const int seen = s.Start("seen", StubRules({StatusRow(master, "")}, "s-bin.000002"));
    const int hidden = s.Start("hidden", StubRules({StatusRow(master, "")}, "h-bin.000003"));
    AddAt("secret master", "127.0.0.1", master, 0, "mon", "pw", "batch");
    AddAt("seen", "127.0.0.1", seen, 1, "mon", "pw", "web");
    AddAt("hidden", "127.0.0.1", hidden, 1, "mon", "pw", "batch");

    FixtureUser viewer{"viewer", QuickHash("viewer pw")};
    viewer.allowedTags = "web";
    viewer.userId = 64;
    const std::string session = t.SignIn(viewer, "viewer pw", "127.0.0.26");
    ASSERT_FALSE(session.empty());
    // A hidden replica is not listed; a hidden master reads as not registered.
    const Topology topo = Parse(Response(t.As(session, Form("GetSlaveData"))));
    ASSERT_EQ("", topo.parseError);
    EXPECT_EQ(std::vector<std::string>{"seen"}, topo.order);
    ASSERT_EQ(1u, topo.nodes.at("seen").rows.size());
    EXPECT_EQ(kNotRegistered, topo.nodes.at("seen").rows[0]["master_name"].asString());

    // Without the Replication tab nothing is read.
    FixtureUser noTab{"notab", QuickHash("notab pw")};
    noTab.tabs = 511 & ~64;
    noTab.userId = 65;
    const std::string other = t.SignIn(noTab, "notab pw", "127.0.0.27");
    ASSERT_FALSE(other.empty());
    for (const char* action : {"GetSlaveData", "GetSlaveTableData"}) {
        const std::string reply = t.As(other, Form(action));
        EXPECT_EQ("FAILURE", Status(reply)) << action;
        EXPECT_EQ("Permission denied", reporttest::Text(reply)) << action;
    }
}

TEST(Replication, LoopbackMariaDBAndReplicationTree) {
    QV_REQUIRE_PEER("mariadb");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string user = qvtest::Peer("MARIADB_TREE_USER"), password = qvtest::Peer("MARIADB_TREE_PASSWORD");
    const int tree = qvtest::PeerPort("MARIADB_TREE_PORT");
    // Each tree replica reaches its master through a relay on the master's address (ports after
    // the tree's): a master is registered at the address and port its replicas name.
    AddAt("A", "127.0.0.1", tree + 1, 0, user, password);
    AddAt("B", "127.0.0.2", tree + 3, 1, user, password);
    AddAt("C", "127.0.0.3", tree, 1, user, password);
    AddAt("D", "127.0.0.4", tree, 1, user, password);
    AddAt("E", "127.0.0.5", tree + 5, 1, user, password);
    AddAt("F", "127.0.0.6", tree + 4, 1, user, password);
    // The replica with two named connections: one to the main MariaDB, one never started.
    AddAt("main", "127.0.0.1", qvtest::PeerPort("MARIADB_PORT"), 0, qvtest::Peer("MARIADB_USER"),
          qvtest::Peer("MARIADB_PASSWORD"));
    AddAt("named", "127.0.0.1", qvtest::PeerPort("MARIADB_REPLICA_PORT"), 1, qvtest::Peer("MARIADB_REPLICA_USER"),
          qvtest::Peer("MARIADB_REPLICA_PASSWORD"));

    const Topology topo = Parse(Response(t.Admin(Form("GetSlaveData"))));
    ASSERT_EQ("", topo.parseError);
    const auto& n = topo.nodes;
    ASSERT_EQ(8u, n.size());
    for (const auto& item : n) EXPECT_EQ("yes", item.second.available) << item.first << ": " << item.second.error;
    EXPECT_EQ(1, n.at("A").type);
    EXPECT_EQ(std::vector<std::string>{"B"}, n.at("D").parents);
    EXPECT_EQ(2, n.at("D").level);
    EXPECT_EQ(std::vector<std::string>{"A"}, n.at("B").parents);
    EXPECT_EQ(1, n.at("B").level);
    EXPECT_NE("", n.at("B").data);  // its own binary log
    // C's master is reached through a relay that no server is registered at: its
    // Master_Server_Id names A.
    EXPECT_EQ(std::vector<std::string>{"A"}, n.at("C").parents);
    EXPECT_EQ("A", n.at("C").rows.at(0)["master_name"].asString());
    // The pair replicating both ways: the first one a root that also hangs under the other.
    EXPECT_EQ((std::vector<std::string>{"null", "F"}), n.at("E").parents);
    EXPECT_EQ(std::vector<std::string>{"E"}, n.at("F").parents);
    // Two named connections: two rows, the started one under the main MariaDB.
    const Node& named = n.at("named");
    ASSERT_EQ(2u, named.rows.size());
    std::map<std::string, std::string> masters;
    for (const Json::Value& row : named.rows) masters[row["Connection_name"].asString()] = row["master_name"].asString();
    EXPECT_EQ("main", masters[qvtest::Peer("MARIADB_REPLICA_CONNECTION")]);
    EXPECT_EQ(kNotRegistered, masters[qvtest::Peer("MARIADB_REPLICA_SPARE_CONNECTION")]);
    bool underMain = false;
    for (const std::string& parent : named.parents) underMain = underMain || parent == "main";
    EXPECT_TRUE(underMain);
}

// The tree registered at the addresses and port its members listen on, as a user adds them:
// every replica reaches its master through a relay (another port), so no status row names a
// registered host and port, and the masters are found by their server_id.
TEST(Replication, TreeLinkedByServerIdThroughRelays) {
    QV_REQUIRE_PEER("mariadb");
    if (qvtest::Peer("MARIADB_TREE_PORT").empty()) GTEST_SKIP() << "the replication tree is not in peers.env";
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    const std::string user = qvtest::Peer("MARIADB_TREE_USER"), password = qvtest::Peer("MARIADB_TREE_PASSWORD");
    const int tree = qvtest::PeerPort("MARIADB_TREE_PORT");
    const struct {
        const char* name;
        const char* address;
        int replica;
    } members[] = {{"A", "MARIADB_TREE_A", 0}, {"B", "MARIADB_TREE_B", 1}, {"C", "MARIADB_TREE_C", 1},
                   {"D", "MARIADB_TREE_D", 1}, {"E", "MARIADB_TREE_PAIR_E", 1}, {"F", "MARIADB_TREE_PAIR_F", 1}};
    for (const auto& m : members) AddAt(m.name, qvtest::Peer(m.address), tree, m.replica, user, password);

    for (const char* action : {"GetSlaveData", "GetSlaveTableData"}) {
        const Topology topo = Parse(Response(t.Admin(Form(action))));
        ASSERT_EQ("", topo.parseError) << action;
        const auto& n = topo.nodes;
        ASSERT_EQ(6u, n.size()) << action;
        struct Expected {
            const char* name;
            std::vector<std::string> parents;
            int level;
            const char* master;  // of its status row
        } expected[] = {
            {"A", {"null"}, 0, nullptr},  {"B", {"A"}, 1, "A"},           {"C", {"A"}, 1, "A"},
            {"D", {"B"}, 2, "B"},         {"E", {"null", "F"}, -1, "F"}, {"F", {"E"}, 1, "E"},
        };
        // The pair: the first a root that also hangs under the other (the table form lists each
        // server once, under its first parent).
        if (std::string(action) == "GetSlaveTableData") expected[4].parents = {"null"};
        for (const Expected& e : expected) {
            const Node& node = n.at(e.name);
            EXPECT_EQ("yes", node.available) << action << " " << e.name << ": " << node.error;
            EXPECT_EQ(e.parents, node.parents) << action << " " << e.name;
            if (e.level >= 0) {
                EXPECT_EQ(e.level, node.level) << action << " " << e.name;
            }
            if (!e.master) continue;
            ASSERT_EQ(1u, node.rows.size()) << action << " " << e.name;
            EXPECT_EQ(e.master, node.rows[0]["master_name"].asString()) << action << " " << e.name;
        }
        EXPECT_EQ(1, n.at("A").type) << action;
        EXPECT_NE("", n.at("A").data) << action << ": the master's binary log";
    }
}

}  // namespace
