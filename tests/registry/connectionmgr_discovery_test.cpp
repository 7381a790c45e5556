// Replica and cluster discovery: the pure pieces (tags, cluster addresses, the expanded map,
// host resolution), the Galera registration and tests on the MySQL-protocol stub's canned
// answers, and the replica walk over the loopback replication tree (A <- B <- D, A <- C and
// the pair E <-> F, all on one port).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/connectiondetails.h"
#include "registry/connectionmgr.h"
#include "service/configmgr.h"
#include "src/qxmysql.h"
#include "src/qxsshsession.h"
#include "src/qxutil.h"
#include "tests/common/mysqlstub.h"
#include "tests/common/tempdir.h"
#include "tests/common/testenv.h"
#include "tests/registry/connectionmgr_test_util.h"

namespace {

using namespace cmtest;

// Tags are compared whole and without regard to case: "prod" is added beside "production", while
// "PROD" is dropped because "prod" is there already. The tags already held keep their order and
// spelling, and the new ones follow. A tag repeated in the added list goes in once, so "a" plus "b
// b a" gives "a b".
TEST(ConnectionMgrDiscovery, MergeTagsTakesWholeTagsOnce) {
    struct Case {
        const char* have;
        const char* add;
        const char* expected;
    } cases[] = {
        {"production", "prod", "production prod"},
        {"prod web", "PROD", "prod web"},
        {"", "prod web", "prod web"},
        {"a", "b b a", "a b"},
        {"web", "", "web"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.have) + " + " + c.add);
        EXPECT_EQ(c.expected, ConnectionMgr::MergeTags(c.have, c.add));
    }
}

// The scheme is required. Everything from the question mark on is cut off as options, blanks
// around an entry are trimmed, and a port stays attached to its host, so " node-b:4567" comes back
// as "node-b:4567". An address with only the scheme gives no entries, which is how a bootstrapping
// node looks.
TEST(ConnectionMgrDiscovery, ClusterAddressEntries) {
    struct Case {
        const char* value;
        std::vector<std::string> hosts;
    } cases[] = {
        {"gcomm://", {}},
        {"", {}},
        {"10.0.0.1,10.0.0.2", {}},  // no scheme: no entries
        {"gcomm://10.0.0.1,10.0.0.2,10.0.0.3?pc.wait_prim=no", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"gcomm:// node-a , node-b:4567", {"node-a", "node-b:4567"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh vector for each case, so these checks do not show whether the parser clears or
        // extends a list that already has entries.
        std::vector<std::string> hosts;
        ConnectionMgr::ParseClusterAddress(c.value, hosts);
        EXPECT_EQ(c.hosts, hosts);
    }
}

// The three calls share one map, which remembers the servers whose replicas were listed before.
// The host list is filtered in place, and the result is 1 when nothing remains to be expanded and
// 0 otherwise. This is what stops a walk over servers that replicate from each other.
TEST(ConnectionMgrDiscovery, ExpandedHostsEndRings) {
    ConnectionMgr::ExpandedMap expanded;
    qxString hosts("10.1.0.2,10.1.0.3");
    EXPECT_EQ(0, ConnectionMgr::FilterVisitedSlaves(expanded, "10.1.0.1", hosts));
    EXPECT_STREQ("10.1.0.2,10.1.0.3", hosts.GetText());
    // The replica of 10.1.0.2 is the first master again: nothing remains.
    qxString back("10.1.0.1");
    EXPECT_EQ(1, ConnectionMgr::FilterVisitedSlaves(expanded, "10.1.0.2", back));
    EXPECT_STREQ("", back.GetText());
    qxString mixed("10.1.0.1,10.1.0.4");
    EXPECT_EQ(0, ConnectionMgr::FilterVisitedSlaves(expanded, "10.1.0.3", mixed));
    EXPECT_STREQ("10.1.0.4", mixed.GetText());
}

TEST(ConnectionMgrDiscovery, ResolveHostAddress) {
    qxString local("localhost");
    EXPECT_EQ(1, ConnectionMgr::ResolveHostAddress(local));
    EXPECT_STREQ("127.0.0.1", local.GetText());
    qxString unknown("no-such-host.invalid");
    EXPECT_EQ(0, ConnectionMgr::ResolveHostAddress(unknown));
    EXPECT_STREQ("no-such-host.invalid", unknown.GetText());
    qxString any("0.0.0.0");
    EXPECT_EQ(0, ConnectionMgr::ResolveHostAddress(any));
    EXPECT_STREQ("0.0.0.0", any.GetText());
}

// A rules file for the stub.
std::string Rules(const qvtest::TempDir& dir, const std::string& json) { return dir.Write("rules.json", json); }

// Builds one stub rule that answers a matching statement with a single name and value row, the
// shape SHOW VARIABLES returns. The arguments are pasted into the JSON without escaping, so they
// must not contain quotes or backslashes. Callers join several rules with ", " and add the square
// brackets themselves.
std::string VariableRule(const std::string& match, const std::string& name, const std::string& value) {
    return "{\"match\": \"" + match + "\", \"columns\": [\"Variable_name\", \"Value\"], \"rows\": [[\"" + name +
           "\", \"" + value + "\"]]}";
}

// One login for all stub tests. Later checks look for this same user and password in the records
// derived from a master, so a change here has to be repeated in those expectations.
void StubParams(qxMysqlParams& params, int port) {
    params.SetHost("127.0.0.1");
    params.SetPort(port);
    params.SetUser("monitor");
    params.SetPassword("Stub-pw-1");
    params.SetConnectTimeout(5);
}

// The stored master record the registrations start from.
void StubMaster(ConnectionDetails& master, int port) {
    // The tag matters as much as the login: nodes found through this record are expected to carry
    // "cluster" as well.
    master.name.SetAs("galera-1");
    master.tags.SetAs("cluster");
    StubParams(master.mysql, port);
}

// The result has three values: 1 when the address list covers the cluster, 2 when the server
// answered but the list is empty or too short, and 0 when the address could not be read. With
// three addresses and a cluster size of 5 the count is still 3, and the message carries the
// warning. The message is empty only for result 1.
TEST(ConnectionMgrDiscovery, GaleraTestAndEmptyAddress) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir;
    struct Case {
        const char* what;
        std::string rules;
        int result;
        int count;
        const char* message;
    } cases[] = {
        {"bootstrapping node",
         "[" + VariableRule("wsrep_cluster_address", "wsrep_cluster_address", "gcomm://") + "]", 2, 0,
         "wsrep_cluster_address is empty, cannot get cluster info."},
        {"fewer addresses than nodes",
         "[" + VariableRule("wsrep_cluster_address", "wsrep_cluster_address", "gcomm://10.0.0.1,10.0.0.2,10.0.0.3") +
             ", " + VariableRule("wsrep_cluster_size", "wsrep_cluster_size", "5") + "]",
         2, 3,
         "There are only 3 IPs specified in wsrep_cluster_address but the cluster size is 5, Qorval might not be able "
         "to register all nodes in cluster."},
        {"every node named",
         "[" + VariableRule("wsrep_cluster_address", "wsrep_cluster_address", "gcomm://10.0.0.1,10.0.0.2?x=y") + ", " +
             VariableRule("wsrep_cluster_size", "wsrep_cluster_size", "2") + "]",
         1, 2, ""},
        {"statement refused", "[{\"match\": \"wsrep_cluster_address\", \"error\": [1227, \"Access denied\"]}]", 0, 0,
         "Unable to retrieve cluster info."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts its own stub, because the rules are handed over on its command line.
        // The rules file is written under the same name each time.
        qvtest::MysqlStub stub("10.6.12-MariaDB", "3.1", "ok", {"--rules", Rules(dir, c.rules)});
        ASSERT_TRUE(stub.Ready());
        qxMysqlParams params;
        StubParams(params, stub.Port());
        qxMysql connection(nullptr, "stub", 0);
        ASSERT_EQ(1, connection.Connect(params));
        // Starting at -1 shows that the count is written in every case, also when the statement is
        // refused and 0 is expected.
        int count = -1;
        qxString message;
        EXPECT_EQ(c.result, ConnectionMgr::TestGaleraNodes(connection, count, message));
        EXPECT_EQ(c.count, count);
        EXPECT_STREQ(c.message, message.GetText());
    }

    // Registering from a bootstrapping node adds nothing.
    qvtest::MysqlStub stub("10.6.12-MariaDB", "3.1", "ok", {"--rules", Rules(dir, cases[0].rules)});
    ASSERT_TRUE(stub.Ready());
    ConnectionDetails master;
    StubMaster(master, stub.Port());
    ConnectionMgr mgr(nullptr, 0);
    mgr.RegisterAllGaleraNodes(master, master.mysql);
    EXPECT_TRUE(t.env.Logged("connectionmgr", "RegisterAllGaleraNodes: wsrep_cluster_address is empty."));
    // The master record was only passed in, never added to the list, so zero means that neither it
    // nor any other node was registered.
    EXPECT_EQ(0, g_ConfigMgr->GetConnectionCount());
}

// 25 addresses: the starting server is skipped, so is a node registered already, and the rest
// are added with the starting server's port, never more than twenty at once.
TEST(ConnectionMgrDiscovery, GaleraNodesInBatches) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir;
    // Nodes on addresses where nothing listens: each is named after its address.
    std::string address = "gcomm://127.0.0.1";
    // The starting server and these 24 make 25 entries. The port 4567 belongs to the cluster
    // address only: the nodes must be stored with the MySQL port of the starting server, which is
    // checked below.
    for (int i = 1; i <= 24; ++i) address += ",127.0.9." + std::to_string(i) + ":4567";
    qvtest::MysqlStub stub(
        "10.6.12-MariaDB", "3.1", "ok",
        {"--rules", Rules(dir, "[" + VariableRule("wsrep_cluster_address", "wsrep_cluster_address", address) + ", " +
                                   VariableRule("wsrep_provider_options", "wsrep_provider_options",
                                                "gmcast.listen_addr = tcp://127.0.0.1:4567; base_port = 4567") +
                                   "]")});
    ASSERT_TRUE(stub.Ready());
    ConnectionDetails master;
    StubMaster(master, stub.Port());

    // This node has to carry the stub's port as well as a listed address, because a server counts
    // as registered only when both match.
    ConnectionDetails known;
    known.name.SetAs("known-node");
    known.mysql.SetHost("127.0.9.5");
    known.mysql.SetPort(stub.Port());
    ASSERT_EQ(1, g_ConfigMgr->Add(known));

    // The observer is called from the node threads, so the lock guards the counters and the name
    // list. The lambda holds references to these locals, which is why the observer is taken away
    // before they go out of scope.
    std::mutex lock;
    std::condition_variable arrived;
    int adds = 0, most = 0;
    std::vector<std::string> names;
    ConnectionMgr::SetAddObserverForTest([&](const char* name) {
        std::unique_lock<std::mutex> hold(lock);
        // The number of live threads is sampled on each add and the highest value kept. Since the
        // first twenty callers are held back below, a larger batch would have more than twenty
        // threads alive at the same time.
        most = std::max(most, ConnectionMgr::LiveNodeThreadsForTest());
        names.push_back(name);
        ++adds;
        // The first batch waits until all twenty are in: a batch that is too big shows here.
        arrived.notify_all();
        // Waiting releases the lock, so the other threads can enter and count themselves. The
        // twentieth add makes the condition true and frees the first batch; adds 21 to 23 find it
        // true at once and do not wait. With smaller batches the condition could not be met in
        // time, and the waits would end only at the time limit.
        arrived.wait_for(hold, std::chrono::seconds(60), [&] { return adds >= 20; });
    });
    ConnectionMgr mgr(nullptr, 0);
    mgr.RegisterAllGaleraNodes(master, master.mysql);
    ConnectionMgr::SetAddObserverForTest(nullptr);

    // 25 addresses less the starting server and the node known already leave 23.
    EXPECT_EQ(23, adds);
    EXPECT_LE(most, 20);
    // The 23 new nodes and the one added by hand. The starting server is not among them, since
    // this test never puts it in the list.
    EXPECT_EQ(24, g_ConfigMgr->GetConnectionCount());
    // Registration returns only after its threads have ended. The checks of the list and of the
    // names, made without the lock, rely on that.
    EXPECT_EQ(0, ConnectionMgr::LiveNodeThreadsForTest());
    ConnectionDetails node;
    ASSERT_EQ(1, g_ConfigMgr->GetConnectionDetails("127.0.9.24", node));
    EXPECT_EQ(stub.Port(), node.mysql.GetPort());
    EXPECT_STREQ("monitor", node.mysql.GetUser());
    EXPECT_STREQ("cluster", node.tags.GetText());
    // Cluster nodes are peers, so registering them must not switch replication monitoring on.
    EXPECT_EQ(0, node.is_repl);
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "127.0.0.1"));
    // The same address with another port is a different server, so two servers on one machine can
    // both be registered.
    EXPECT_EQ(1, ConnectionMgr::IsNodeRegistered("127.0.9.24", stub.Port()));
    EXPECT_EQ(0, ConnectionMgr::IsNodeRegistered("127.0.9.24", stub.Port() + 1));
}

// A process-list rule of the stub with the given rows (Id, User, Host, db, Command).
std::string ProcessList(const std::string& rows) {
    // The rows are pasted in as JSON, each in its own brackets, so an unquoted null reaches the
    // client as a NULL column.
    return "[{\"match\": \"SHOW FULL PROCESSLIST\", \"columns\": [\"Id\", \"User\", \"Host\", \"db\", \"Command\"], "
           "\"rows\": [" + rows + "]}]";
}

// The stub's process list: only "Binlog Dump" rows count; unreachable replicas are reported one
// per line; the discovery connection never sends the password in the clear.
TEST(ConnectionMgrDiscovery, ProcessListOnTheStub) {
    qvtest::TempDir dir;
    struct Case {
        const char* what;
        std::string rows;
        int count;
        const char* hosts;
        const char* message;
    } cases[] = {
        {"GTID dump and a query",
         "[1, \"repl\", \"127.0.8.2:40001\", null, \"Binlog Dump GTID\"], [2, \"app\", \"127.0.8.3:40002\", null, "
         "\"Query\"]",
         0, "", "127.0.0.1 does not seem to have any active slaves!"},
        {"two dumps",
         "[1, \"repl\", \"127.0.8.2:40001\", null, \"Binlog Dump\"], [2, \"repl\", \"127.0.8.3:40002\", null, "
         "\"binlog dump\"]",
         2, "127.0.8.2,127.0.8.3", "Unable to connect to slave - 127.0.8.2\nUnable to connect to slave - 127.0.8.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::MysqlStub stub("8.0.36", "3.1", "ok", {"--rules", Rules(dir, ProcessList(c.rows))});
        ASSERT_TRUE(stub.Ready());
        qxMysqlParams params;
        StubParams(params, stub.Port());
        qxString hosts;
        EXPECT_EQ(c.count, ConnectionMgr::FindSlaves(params, hosts));
        EXPECT_STREQ(c.hosts, hosts.GetText());
        qxString message;
        // This takes the same parameters as the search and finds the replicas itself before it
        // tries them. The message is either one line per replica that failed, with no line break
        // at the end, or the note that there are none.
        ConnectionMgr::TestReplicationSlaves(params, message);
        EXPECT_STREQ(c.message, message.GetText());
    }

    qxMysqlParams params;
    qxString hosts;
    const std::string twoDumps = ProcessList(cases[1].rows);
    const std::string record = dir.path + "/logins";
    // This stub holds the same two dump rows but asks the client to switch to the clear text
    // password plugin. The client has to give up the login instead, so the search finds nothing
    // although the rows are there.
    qvtest::MysqlStub clear("8.0.36", "3.1", "ok",
                            {"--rules", Rules(dir, twoDumps), "--record", record, "--ask-plugin", "mysql_clear_password"});
    ASSERT_TRUE(clear.Ready());
    StubParams(params, clear.Port());
    EXPECT_EQ(0, ConnectionMgr::FindSlaves(params, hosts));
    // The recorded login shows that the client did reach the stub. Without this check, a missing
    // password in the record could simply mean that no connection was made.
    EXPECT_NE(std::string::npos, qvtest::ReadStubRecord(record).find("login monitor"));
    EXPECT_EQ(std::string::npos, qvtest::ReadStubRecord(record).find("Stub-pw-1"));
}

// ---------------------------------------------------------------- the replication tree

struct Tree {
    int port = qvtest::PeerPort("MARIADB_TREE_PORT");
    std::string user = qvtest::Peer("MARIADB_TREE_USER");
    std::string password = qvtest::Peer("MARIADB_TREE_PASSWORD");
    void Params(qxMysqlParams& params, const char* host) const {
        params.SetHost(host);
        params.SetPort(port);
        params.SetUser(user.c_str());
        params.SetPassword(password.c_str());
        params.SetConnectTimeout(5);
    }
    // The fields the server form posts for one of the tree's servers. The collection settings are
    // filled in so that tests can check that found replicas take them over from the start server.
    // Tests append further fields to ask for registration or for replication monitoring.
    Fields Form(const std::string& name, const std::string& host, const std::string& tags) const {
        return {{"name", name},
                {"host", host},
                {"port", std::to_string(port)},
                {"username", user},
                {"password", password},
                {"sql_password_unmasked", "1"},
                {"connection_type", "0"},
                {"mysql_connect_timeout", "5"},
                {"captureenabled", "1"},
                {"collection_time", "2"},
                {"collection_unit", "Minute(s)"},
                {"tags", tags}};
    }
};

// A copy of the listed server (empty when none).
struct Listed : ConnectionDetails {
    // The record is read once, at construction. After an edit a new Listed is needed to see the
    // change. The result of the lookup is not checked, so tests that could miss the server first
    // make sure that its name is not empty.
    explicit Listed(const std::string& name) { g_ConfigMgr->GetConnectionDetails(name.c_str(), *this); }
};

// The listed server whose host is the address ("" when none).
std::string NameAt(const std::string& host) {
    // Compares the stored text of the host and resolves nothing, so a server saved as
    // "replica-b.test" is not found under 127.0.0.2. The first match wins.
    for (int i = 0; i < g_ConfigMgr->GetConnectionCount(); ++i) {
        ConnectionDetails record;
        g_ConfigMgr->GetConnectionDetailsByIndex(i, record);
        if (host == record.mysql.GetHost()) return record.name.GetText();
    }
    return "";
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The log texts searched here cannot overlap themselves.
int CountOf(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Gives one invented name the address of replica B and leaves every other name to the normal
// resolver. With it a server can be stored by name while the walk meets it by address.
int ResolveTestNames(qxString& host, qxString& error) {
    if (host.EqualsNoCase("replica-b.test")) {
        host.SetAs("127.0.0.2");
        return 1;
    }
    return ResolveHostToIPv4(host, error);
}

// A server that replicates from nobody is a success with an empty list; 0 is kept for a server
// that cannot be reached. Each named connection adds its own entry, so two connections to the same
// master give the same address twice.
TEST(ConnectionMgrDiscovery, MasterHosts) {
    QV_REQUIRE_PEER("mariadb-tree");
    QV_REQUIRE_PEER("mariadb");
    Tree tree;
    struct Case {
        const char* what;
        std::string host;
        int port;
        std::string user, password;
        int result;
        const char* hosts;
    } cases[] = {
        {"replica B", "127.0.0.2", tree.port, tree.user, tree.password, 1, "127.0.0.1"},
        {"replica D", "127.0.0.4", tree.port, tree.user, tree.password, 1, "127.0.0.2"},
        {"two named connections", "127.0.0.1", qvtest::PeerPort("MARIADB_REPLICA_PORT"),
         qvtest::Peer("MARIADB_REPLICA_USER"), qvtest::Peer("MARIADB_REPLICA_PASSWORD"), 1, "127.0.0.1,127.0.0.1"},
        {"no replica", "127.0.0.1", qvtest::PeerPort("MARIADB_PORT"), qvtest::Peer("MARIADB_USER"),
         qvtest::Peer("MARIADB_PASSWORD"), 1, ""},
        {"refused", "127.0.0.1", 1, "x", "y", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxMysqlParams params;
        params.SetHost(c.host.c_str());
        params.SetPort(c.port);
        params.SetUser(c.user.c_str());
        params.SetPassword(c.password.c_str());
        params.SetConnectTimeout(5);
        // Old content in the output must be gone in every case, also when the connection fails.
        qxString hosts("stale");
        EXPECT_EQ(c.result, ConnectionMgr::GetMasterHosts(params, hosts));
        EXPECT_STREQ(c.hosts, hosts.GetText());
    }
}

TEST(ConnectionMgrDiscovery, RegisterTheTreeFromTheForm) {
    QV_REQUIRE_PEER("mariadb-tree");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Tree tree;
    ConnectionMgr::SetResolverForTest(ResolveTestNames);
    // B is monitored already under a name that resolves to its address.
    Fields known = tree.Form("b-known", "replica-b.test", "production");
    ASSERT_EQ("\"Connection b-known creation successful\"", Response(t.Admin(Servers("Create", known))));

    // The connection test first: every replica answers; C has none.
    Fields test = tree.Form("tree-a", "127.0.0.1", "prod web");
    // These fields ask the connection test to try the replicas too. It must only report: the count
    // of added servers at the end of this test would rise if it registered any.
    test.push_back({"testFromReplicationPage", "1"});
    test.push_back({"register_all_slaves", "on"});
    const std::string tested = Response(t.Admin(Servers("TestMySQLConnection", test)));
    EXPECT_NE(std::string::npos, tested.find("Slave connections are successful!")) << tested;
    Fields testC = test;
    Set(testC, "host", "127.0.0.3");
    const std::string testedC = Response(t.Admin(Servers("TestMySQLConnection", testC)));
    EXPECT_NE(std::string::npos, testedC.find("127.0.0.3 does not seem to have any active slaves!")) << testedC;

    Fields form = tree.Form("tree-a", "127.0.0.1", "prod web");
    form.push_back({"register_all_slaves", "on"});
    ASSERT_EQ("\"Connection tree-a creation successful\"", Response(t.Admin(Servers("Create", form))));
    ConnectionMgr::SetResolverForTest(nullptr);

    // B is updated, not added again: whole tags, its master, replication on.
    EXPECT_EQ("b-known", NameAt("replica-b.test"));
    // No second record may exist under the address. That would mean that B had been taken for a
    // new server.
    EXPECT_EQ("", NameAt("127.0.0.2"));
    Listed b("b-known");
    // The start server's "prod web" is merged into "production" by whole tags, so "prod" is added
    // although it is the beginning of a tag that B has.
    EXPECT_STREQ("production prod web", b.tags.GetText());
    EXPECT_STREQ("127.0.0.1", b.master_server.GetText());
    EXPECT_EQ(1, b.is_repl);

    // C and D are new, with A's credentials, port, tags and collection; C shares the host name
    // with A's other servers, so it is named after its address where the name is taken.
    const Listed a("tree-a");
    // Each pair is a replica and the master it should list. D replicates from B, not from A, so it
    // is found only if the walk goes on through B even though B is monitored already.
    for (const auto& expected : std::vector<std::pair<std::string, std::string>>{{"127.0.0.3", "127.0.0.1"},
                                                                                 {"127.0.0.4", "127.0.0.2"}}) {
        SCOPED_TRACE(expected.first);
        const std::string name = NameAt(expected.first);
        ASSERT_NE("", name);
        Listed r(name);
        EXPECT_STREQ(expected.second.c_str(), r.master_server.GetText());
        EXPECT_EQ(1, r.is_repl);
        EXPECT_EQ(tree.port, r.mysql.GetPort());
        EXPECT_EQ(tree.user, r.mysql.GetUser());
        EXPECT_EQ(tree.password, r.mysql.GetPassword());
        EXPECT_STREQ("prod web", r.tags.GetText());
        EXPECT_EQ(a.capture_interval, r.capture_interval);
        EXPECT_EQ(1, r.is_capture);
        // The settings are copied from A, but the data directory, the lock and the managers must
        // be the replica's own. If they were copied along, two servers would work on the same
        // objects.
        EXPECT_STRNE(a.directoryPath.GetText(), r.directoryPath.GetText());
        EXPECT_NE(a.collectionLock, r.collectionLock);
        EXPECT_NE(nullptr, r.eventMgr);
        EXPECT_NE(a.eventMgr, r.eventMgr);
        EXPECT_NE(nullptr, r.cacheMgr);
    }
    const std::string log = t.env.Log();
    EXPECT_EQ(4, CountOf(log, "Added '"));  // b-known, tree-a, C and D
    EXPECT_NE(std::string::npos, log.find("found through 'tree-a' (127.0.0.1)"));
    // The log gives the resolved address beside the name, although the record itself still holds
    // the host name.
    EXPECT_NE(std::string::npos, log.find("Replica 'b-known' (127.0.0.2) is monitored already"));
}

// A found replica's host figures come from its own host: the master's system login went to the
// master's own machine, so the replica's goes to the replica's, also when the master reads no
// log as a local file. A login that names another machine is kept.
TEST(ConnectionMgrDiscovery, FoundReplicaReadsItsOwnHost) {
    QV_REQUIRE_PEER("mariadb-tree");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Tree tree;
    struct Case {
        const char* what;
        const char* masterSystem;  // the master's host_system
        int localErrorLog;         // the master reads its error log as a local file
        const char* expected;      // the replica's host_system
    } cases[] = {
        {"the master's own host", "127.0.0.1", 0, "127.0.0.2"},
        {"the master's own host by name", "localhost", 0, "127.0.0.2"},
        {"the master's own host, a local error log", "127.0.0.1", 1, "127.0.0.2"},
        {"another machine", "127.0.0.9", 0, "127.0.0.9"},
        {"another machine, a local error log", "127.0.0.9", 1, "127.0.0.9"},
        {"no host login", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionDetails master;
        tree.Params(master.mysql, "127.0.0.1");
        master.name.SetAs("tree-a");
        master.is_sshneeded = 1;
        master.server_os.SetAs("linux");
        master.host_system.SetAs(c.masterSystem);
        master.username_system.SetAs("monitor");
        master.authtype_system = 2;
        master.port_system = 22;
        master.errorlog_status = c.localErrorLog;
        master.errfileread_directorsftp = c.localErrorLog;
        ConnectionDetails found;
        found.mysql.SetHost("127.0.0.2");  // replica B
        found.mysql.SetPort(tree.port);
        ConnectionMgr mgr(nullptr, 0);
        mgr.SetLocalFileRight(1);
        // The derivation connects to the found server, so this case needs the real replica B. The
        // log is printed when it fails.
        ASSERT_EQ(1, mgr.DeriveReplicaRecord(master, found, 1)) << t.env.Log();
        EXPECT_STREQ(c.expected, found.host_system.GetText());
        // The SSH switch and the system user are inherited in each case, also when there is no
        // system host to go with them.
        EXPECT_EQ(1, found.is_sshneeded);
        EXPECT_STREQ("monitor", found.username_system.GetText());
        // Two cases start with the master's flag at 1, and the found record still ends at 0:
        // reading the error log as a local file is not inherited.
        EXPECT_EQ(0, found.errfileread_directorsftp);
    }
}

// The tree's servers run on one machine and report the same host name, while the names in the list
// have to differ. Which replica gets the host name depends on the order of registration, so the
// test counts the names instead of tying them to addresses.
TEST(ConnectionMgrDiscovery, DistinctNamesForOneHostName) {
    QV_REQUIRE_PEER("mariadb-tree");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Tree tree;
    Fields form = tree.Form("tree-a", "127.0.0.1", "prod");
    form.push_back({"register_all_slaves", "on"});
    ASSERT_EQ("\"Connection tree-a creation successful\"", Response(t.Admin(Servers("Create", form))));
    EXPECT_EQ(4, g_ConfigMgr->GetConnectionCount());
    std::vector<std::string> names;
    for (const char* host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) names.push_back(NameAt(host));
    qxMysqlParams params;
    tree.Params(params, "127.0.0.2");
    qxMysql connection(nullptr, "b", 0);
    ASSERT_EQ(1, connection.Connect(params));
    qxString hostname;
    // The order matters: a row can be fetched only after the result is stored. The chain stops at
    // the first step that fails.
    ASSERT_EQ(1, connection.Query("SELECT @@hostname") && connection.StoreResult() && connection.FetchRow());
    hostname.SetAs(connection.GetValue(0));
    connection.FreeResult();
    // The first replica takes the host name; the others, whose host name is taken, their address.
    EXPECT_EQ(1, std::count(names.begin(), names.end(), std::string(hostname.GetText())));
    // Searching backwards from position 0 is a test for the beginning of the string, so this
    // counts the names that are loopback addresses.
    EXPECT_EQ(2, std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("127.0.0.", 0) == 0; }));
    EXPECT_EQ(4, CountOf(t.env.Log(), "Added '"));
}

// E has F as its replica, and F has E. After F is added the walk meets E again and has to stop,
// which leaves exactly two servers. Without the record of expanded servers it would go round for
// ever.
TEST(ConnectionMgrDiscovery, MasterMasterPairEndsTheWalk) {
    QV_REQUIRE_PEER("mariadb-tree");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Tree tree;
    Fields form = tree.Form("pair-e", "127.0.0.5", "pair");
    form.push_back({"register_all_slaves", "on"});
    ASSERT_EQ("\"Connection pair-e creation successful\"", Response(t.Admin(Servers("Create", form))));
    EXPECT_EQ(2, g_ConfigMgr->GetConnectionCount());
    Listed f(NameAt("127.0.0.6"));
    EXPECT_STREQ("127.0.0.5", f.master_server.GetText());
}

// Credentials of a TLS or tunnelled start server go to a replica only over a channel that is
// verified: a certificate naming the replica's address, an SSH host key known already.
TEST(ConnectionMgrDiscovery, OnlyVerifiedChannels) {
    QV_REQUIRE_PEER("mariadb-tree");
    QV_REQUIRE_PEER("ssh");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Tree tree;
    std::string ca;
    // The text of the CA certificate is loaded here, because the TLS settings below are given the
    // certificate itself and not a path.
    ASSERT_TRUE(qvtest::ReadFile(qvtest::Peer("CA_CERT"), &ca));
    ConnectionMgr mgr(nullptr, 0);

    ConnectionDetails tls;
    tls.name.SetAs("tls-a");
    tree.Params(tls.mysql, "127.0.0.1");
    tls.SetSettingInt(9, 2);
    tls.mysql.GetSslSettings()->SetCACert(ca.c_str());
    // Both start servers are put in the list directly instead of through the form, so the walk
    // runs only when the test calls it.
    ASSERT_EQ(1, g_ConfigMgr->Add(tls));
    mgr.RegisterReplicationSlaves(Listed("tls-a"));
    // Only the start server is listed. The replica was found, as the log line shows, but was not
    // added.
    EXPECT_EQ(1, g_ConfigMgr->GetConnectionCount());
    EXPECT_NE(std::string::npos, t.env.Log().find("127.0.0.2 port " + std::to_string(tree.port) +
                                                  " was not registered: no verified TLS connection"));

    qvtest::TempDir dir;
    // The path lies in a new temporary directory where no file exists yet, so no host key is known
    // when the walk begins. The normal path is restored once the walk is over, before the
    // directory goes away.
    qxSshSession::SetKnownHostsPathForTest((dir.path + "/known_hosts").c_str());
    ConnectionDetails tunnel;
    tunnel.name.SetAs("tunnel-a");
    tree.Params(tunnel.mysql, "127.0.0.1");
    tunnel.SetSettingInt(9, 1);
    tunnel.SetSetting(10, "127.0.0.1");
    tunnel.SetSetting(11, qvtest::Peer("SSH_PASSWORD_USER").c_str());
    tunnel.SetSettingInt(12, 0);
    tunnel.SetSetting(13, qvtest::Peer("SSH_PASSWORD").c_str());
    tunnel.SetSettingInt(17, qvtest::PeerPort("SSH_PORT"));
    ASSERT_EQ(1, g_ConfigMgr->Add(tunnel));
    mgr.RegisterReplicationSlaves(Listed("tunnel-a"));
    qxSshSession::SetKnownHostsPathForTest(nullptr);
    // The two start servers and no replica.
    EXPECT_EQ(2, g_ConfigMgr->GetConnectionCount());
    EXPECT_NE(std::string::npos, t.env.Log().find("the SSH host key of 127.0.0.2 port " + qvtest::Peer("SSH_PORT") +
                                                  " is not known yet"));
}

// A derived record: the master's settings, the found server's own name and log locations.
TEST(ConnectionMgrDiscovery, DerivedRecord) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir;
    struct Case {
        const char* what;
        std::string hostnameRow;
        const char* name;
    } cases[] = {
        {"NULL host name", "[\"hostname\", null]", "127.0.0.1"},
        {"empty host name", "[\"hostname\", \"\"]", "127.0.0.1"},
        {"host name", "[\"hostname\", \"db-b.example\"]", "db-b.example"},
    };
    // A host name that is NULL or empty cannot serve as a name, so the record falls back to its
    // address. The three cases differ in nothing else.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rules =
            "[{\"match\": \"LIKE 'hostname'\", \"columns\": [\"Variable_name\", \"Value\"], \"rows\": [" + c.hostnameRow +
            "]}, " + VariableRule("log_output", "log_output", "FILE") + ", " +
            VariableRule("slow_query_log_file", "slow_query_log_file", "/var/log/mysql/b-slow.log") + "]";
        qvtest::MysqlStub stub("10.6.12-MariaDB", "3.1", "ok", {"--rules", Rules(dir, rules)});
        ASSERT_TRUE(stub.Ready());
        ConnectionDetails master;
        StubMaster(master, stub.Port());
        // The master's values from here on differ from what the found server reports or already
        // has. Each check below can therefore tell whether a value was copied, read from the
        // server, kept or cleared.
        master.name.SetAs("db-a");
        master.directoryPath.SetAs("/nonexistent/0001");
        master.master_server.SetAs("10.1.1.1");
        master.capture_interval = 120;
        master.is_capture = 1;
        master.slowQueryLog.slowquery_logstatus = 1;
        master.slowQueryLog.slowquery_logpath.SetAs("/var/log/mysql/a-slow.log");
        master.slowQueryLog.slowquery_longquerytime.SetAs("3.5");
        master.auditlog_status = 1;
        master.audit_logpath.SetAs("/var/log/mysql/a-audit.log");
        ConnectionDetails record;
        // The host and the replication master are set before the derivation and must survive it.
        // The port is left out on purpose, as it has to come from the master.
        record.mysql.SetHost("127.0.0.1");
        record.master_server.SetAs("127.0.0.9");
        ConnectionMgr mgr(nullptr, 0);
        ASSERT_EQ(1, mgr.DeriveReplicaRecord(master, record, 0));
        EXPECT_STREQ(c.name, record.name.GetText());
        EXPECT_STREQ("", record.directoryPath.GetText());
        EXPECT_STREQ("127.0.0.9", record.master_server.GetText());
        EXPECT_EQ(1, record.is_repl);
        EXPECT_EQ(stub.Port(), record.mysql.GetPort());
        EXPECT_STREQ("Stub-pw-1", record.mysql.GetPassword());
        EXPECT_STREQ("cluster", record.tags.GetText());
        EXPECT_EQ(120, record.capture_interval);
        EXPECT_EQ(1, record.is_capture);
        EXPECT_EQ(1, record.slowQueryLog.slowquery_logstatus);
        // The path is the one the found server reports, while the query time limit below is copied
        // from the master. Reading a-slow.log here would look for the wrong server's file.
        EXPECT_STREQ("/var/log/mysql/b-slow.log", record.slowQueryLog.slowquery_logpath.GetText());
        EXPECT_STREQ("3.5", record.slowQueryLog.slowquery_longquerytime.GetText());
        // No rule of the stub describes an audit log, so the master's setting is switched off and
        // its path cleared rather than passed on to a server that may have none.
        EXPECT_EQ(0, record.auditlog_status);
        EXPECT_STREQ("", record.audit_logpath.GetText());
        // Deriving a record gives it no collection lock.
        EXPECT_EQ(nullptr, record.collectionLock);
    }
}

// The cluster from the server form on the stub's answers: the test counts the nodes, the add
// registers the two other nodes with the form's port and skips one registered already.
TEST(ConnectionMgrDiscovery, GaleraFromTheForm) {
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    qvtest::TempDir dir;
    qvtest::MysqlStub stub(
        "10.6.12-MariaDB", "3.1", "ok",
        {"--rules", Rules(dir, "[" + VariableRule("wsrep_cluster_address", "wsrep_cluster_address",
                                                  "gcomm://127.0.0.1,127.0.9.2,127.0.9.3,127.0.9.4") +
                                   ", " + VariableRule("wsrep_cluster_size", "wsrep_cluster_size", "4") + "]")});
    ASSERT_TRUE(stub.Ready());
    Fields form = MySqlForm("node-1", std::to_string(stub.Port()), "monitor", "Stub-pw-1");
    // The form is reused for the add below and keeps this field, so the add has to work with the
    // test field still present.
    form.push_back({"testGaleraNodes", "1"});
    const std::string tested = Response(t.Admin(Servers("TestMySQLConnection", form)));
    EXPECT_NE(std::string::npos, tested.find("Qorval detected a total of 4 nodes in cluster.")) << tested;

    Fields known = MySqlForm("node-4", std::to_string(stub.Port()), "monitor", "Stub-pw-1");
    // Nothing has to answer at this address: the server is created all the same and then counts as
    // a registered node.
    Set(known, "host", "127.0.9.4");
    ASSERT_EQ("\"Connection node-4 creation successful\"", Response(t.Admin(Servers("Create", known))));
    form.push_back({"register_all_galera_nodes", "on"});
    ASSERT_EQ("\"Connection node-1 creation successful\"", Response(t.Admin(Servers("Create", form))));
    // node-4 and node-1 from the form, and the two nodes found through node-1.
    EXPECT_EQ(4, g_ConfigMgr->GetConnectionCount());
    for (const char* host : {"127.0.9.2", "127.0.9.3"}) {
        SCOPED_TRACE(host);
        // The lookup is by name. It succeeds because these nodes give no host name and are listed
        // under their address.
        Listed node(host);
        EXPECT_EQ(stub.Port(), node.mysql.GetPort());
        EXPECT_STREQ("web", node.tags.GetText());
    }
    EXPECT_EQ("node-4", NameAt("127.0.9.4"));
}

// A replica added or edited with replication monitoring on lists the server it replicates from.
TEST(ConnectionMgrDiscovery, AddAndEditReadTheMasters) {
    // D replicates from B, so the new record lists 127.0.0.2. The edit then moves the same record
    // to B's address, and its master has to become A's 127.0.0.1. A list kept from before the edit
    // would fail the last check.
    QV_REQUIRE_PEER("mariadb-tree");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Tree tree;
    Fields form = tree.Form("tree-d", "127.0.0.4", "prod");
    form.push_back({"replenabled", "1"});
    ASSERT_EQ("\"Connection tree-d creation successful\"", Response(t.Admin(Servers("Create", form))));
    EXPECT_STREQ("127.0.0.2", Listed("tree-d").master_server.GetText());
    EXPECT_EQ(1, Listed("tree-d").is_repl);

    Fields edit = tree.Form("tree-d2", "127.0.0.2", "prod");
    edit.push_back({"replenabled", "1"});
    // The old name tells the edit which record to change, since the form carries the new name.
    edit.push_back({"name_old", "tree-d"});
    edit.push_back({"ismysqlpwdchanged", "1"});
    ASSERT_EQ("\"Connection tree-d2 was successfully edited\"", Response(t.Admin(Servers("Edit", edit))));
    EXPECT_STREQ("127.0.0.1", Listed("tree-d2").master_server.GetText());
}

// A cluster whose nodes are the tree's B and C: the stub answers for the first node beside them
// on the same port, so the other nodes are registered and named from the real servers.
TEST(ConnectionMgrDiscovery, GaleraNodesAreRealServers) {
    QV_REQUIRE_PEER("mariadb-tree");
    AdminEnv t;
    ASSERT_TRUE(t.env.Ok()) << t.env.Error();
    Tree tree;
    qvtest::TempDir dir;
    // Options after the stub's own: the address and port of the first node.
    qvtest::MysqlStub stub(
        "10.6.12-MariaDB", "3.1", "ok",
        {"--rules",
         Rules(dir, "[" +
                        VariableRule("wsrep_cluster_address", "wsrep_cluster_address",
                                     "gcomm://127.0.0.7:4567,127.0.0.2:4567,127.0.0.3:4567?pc.wait_prim=no") +
                        ", " + VariableRule("wsrep_cluster_size", "wsrep_cluster_size", "3") + ", " +
                        VariableRule("wsrep_provider_options", "wsrep_provider_options",
                                     "gmcast.listen_addr = tcp://127.0.0.7:4567; gcache.size = 128M") +
                        "]"),
         "--host", "127.0.0.7", "--port", std::to_string(tree.port)});
    ASSERT_TRUE(stub.Ready());

    // C is registered beforehand under its own name, which leaves B as the only node for the walk
    // to add.
    Fields c = tree.Form("node-c", "127.0.0.3", "galera");
    ASSERT_EQ("\"Connection node-c creation successful\"", Response(t.Admin(Servers("Create", c))));
    Fields form = tree.Form("node-1", "127.0.0.7", "galera");
    form.push_back({"testGaleraNodes", "1"});
    const std::string tested = Response(t.Admin(Servers("TestMySQLConnection", form)));
    EXPECT_NE(std::string::npos, tested.find("Qorval detected a total of 3 nodes in cluster.")) << tested;
    form.push_back({"register_all_galera_nodes", "on"});
    ASSERT_EQ("\"Connection node-1 creation successful\"", Response(t.Admin(Servers("Create", form))));

    // node-c, node-1 and B.
    EXPECT_EQ(3, g_ConfigMgr->GetConnectionCount());
    EXPECT_EQ("node-c", NameAt("127.0.0.3"));
    const std::string b = NameAt("127.0.0.2");
    ASSERT_NE("", b);
    Listed node(b);
    EXPECT_EQ(tree.port, node.mysql.GetPort());
    // B does replicate from A in the tree, but it was found as a cluster node here, so replication
    // monitoring stays off.
    EXPECT_EQ(0, node.is_repl);
    EXPECT_STREQ("galera", node.tags.GetText());
    // Named after the real server's host name.
    qxMysqlParams params;
    tree.Params(params, "127.0.0.2");
    qxMysql connection(nullptr, "b", 0);
    ASSERT_EQ(1, connection.Connect(params));
    ASSERT_EQ(1, connection.Query("SELECT @@hostname") && connection.StoreResult() && connection.FetchRow());
    // The host name is still free, because node-c and node-1 took their names from the form. B
    // therefore gets it and not its address.
    EXPECT_EQ(std::string(connection.GetValue(0)), b);
    connection.FreeResult();
    EXPECT_NE(std::string::npos, t.env.Log().find("Registered cluster node '" + b + "' (127.0.0.2 port " +
                                                  std::to_string(tree.port) + "), found through 'node-1'"));
}

}  // namespace
